// SoundControl (9): see ORVASESoundControl.h.
#include "ORVASESoundControl.h"

#include "CSLog.h"
#include "ORVASEControlSlots.h"
#include "ORVASimulationEngine.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// Carries the patient's sound selection to the mannequin by position: input k feeds output k.
// Setup claims positions 0 and 1 for the two intrapleural volumes, and each location added
// afterwards appends an id and a volume on both sides, so setup must come first. A change then
// enters through the input callback, which copies it across or, for a breath location on a
// collapsed side, holds it back. Outputs 0 and 1 also serve as the memory of the last volumes,
// from which later changes learn whether a side is collapsed.
const char* const kSESoundControlSource = "ORVASEControlComponent";

enum { SIDE_LEFT = 0, SIDE_RIGHT = 1 };

// Null for a missing component and for a released one alike, so callers need one check for both.
SoundControlState* stateOf(SEControlComponent* c) {
    return c == nullptr ? nullptr : static_cast<SoundControlState*>(c->privateData);
}

// The lung side whose breath sounds a location carries, or -1.
int breathSide(const char* location) {
    // Names match exactly and by case; a location that yields -1 is never muted.
    if (std::strcmp(location, "BREATHLU") == 0 || std::strcmp(location, "BREATHLL") == 0) return SIDE_LEFT;
    if (std::strcmp(location, "BREATHRU") == 0 || std::strcmp(location, "BREATHRL") == 0) return SIDE_RIGHT;
    return -1;
}

// Exactly 500 still counts as not collapsed, and so does NaN, because the comparison is then
// false.
bool collapsed(float intrapleuralVolume) { return intrapleuralVolume > SOUND_COLLAPSED_LUNG_VOLUME; }

// Silences (mute) or restores the breath locations of one side, then writes all outputs.
int applyBreathSoundMute(SoundControlState* s, SEControlComponentIO* io, int side, bool mute) {
    const float* in = io->inputs.values.data();
    float* out = io->outputs.values.data();
    for (const SoundLocation& location : s->locations) {
        if (breathSide(location.name) != side) continue;
        if (mute) {
            // Only the sound id is zeroed.
            out[location.firstOutput] = 0.0f;  // the volume keeps its value
        } else {
            // Restoring reads the input set instead of a saved copy, so a selection held back
            // during the collapse appears now.
            out[location.firstOutput] = in[location.firstInput];
            out[location.firstOutput + 1] = in[location.firstInput + 1];
        }
    }
    // Runs even when no location matched: the callback only stores the new volume in the output
    // set and relies on this write to send it.
    return writeSEControlComponentOutputs(io);
}

// An id of -1 means the component never reached the engine's array, so it is freed here. Otherwise
// the array still holds the record, and only its contents are released.
void dropComponent(SEControlComponent* c) {
    if (c->id == -1) {
        freeSEControlComponent(c);
    } else if (c->release != nullptr) {
        c->release(c);
    }
}

}  // namespace

SEControlComponent* createSoundControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    auto* s = new (std::nothrow) SoundControlState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    initSEControlComponent(c);
    // reserve can throw; both objects are still owned here and are deleted before returning null.
    try {
        s->locations.reserve(16);
    } catch (...) {
        delete s;
        delete c;
        return nullptr;
    }
    // From here the component owns the state, and releaseSoundControl deletes it.
    c->privateData = s;
    c->setup = setupSoundControl;
    c->release = releaseSoundControl;
    return c;
}

SoundControlState* getSoundControlState(SEControlComponent* component) { return stateOf(component); }

int setupSoundControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr || stateOf(c) == nullptr) {
        CS_ARGCHECK_TRACE(kSESoundControlSource);
        return -1;
    }
    if (beginSEControlComponentSetup(c, engine, SE_KIND_SOUND, 2, 2, soundControlInputChanged) != 0) return -1;
    // The callback knows the volumes by position: without all four items it cannot work.
    const char* const items[4][2] = {{"VIPLL", nullptr}, {"VIPLR", nullptr}, {nullptr, "HW_VIPLL"}, {nullptr, "HW_VIPLR"}};
    for (const auto& item : items) {
        // The filled column gives the direction: {"VIPLL", nullptr} is an input (0), {nullptr,
        // "HW_VIPLL"} an output (1).
        const int32_t direction = item[0] != nullptr ? 0 : 1;
        const char* alias = item[direction];
        if (addSEControlSlotByAlias(c, alias, direction) != 0) {
            CSLOG(seSetupFailureLevel(engine), kSESoundControlSource)
                << "Error adding an " << (direction == 0 ? "input" : "output") << " for SoundControl: " << alias;
            return -1;
        }
    }
    return 0;
}

int releaseSoundControl(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSESoundControlSource);
        return -1;
    }
    // Deleting null does nothing, so a second release gets past this point. With privateData
    // cleared, a late callback is refused by its state check. The record itself is not freed.
    delete stateOf(c);
    c->privateData = nullptr;
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

// Adds all four slots and the list entry, or none of them, so the list and both sets stay in step.
// Returns 0, or -1 on refusal.
int addSoundControlLocation(SEControlComponent* c, const SESoundLocationEntry* entry) {
    SoundControlState* s = stateOf(c);
    if (s == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kSESoundControlSource);
        return -1;
    }
    // strnlen stops at the array's end if the name has no terminator.
    const std::string name(entry->name, strnlen(entry->name, sizeof entry->name));
    // At most 31 characters, leaving room for the terminator that the zeroed record below
    // supplies.
    if (name.size() >= sizeof(SoundLocation::name)) return -1;
    const auto index = static_cast<int32_t>(s->locations.size());
    const size_t inputsBefore = c->io.inputs.sepIds.size();
    // The counts are kept for the check and for undoing a partial addition. The location with
    // index 3, for example, needs exactly 8 inputs and 8 outputs present.
    const size_t outputsBefore = c->io.outputs.sepIds.size();
    // Location i owns inputs and outputs from 2 + 2i: refused when an earlier slot is missing.
    if (inputsBefore != static_cast<size_t>(2 + 2 * index) || outputsBefore != static_cast<size_t>(2 + 2 * index))
        return -1;
    SoundLocation location{};
    location.index = index;
    std::memcpy(location.name, name.c_str(), name.size());
    location.firstInput = 2 + 2 * index;
    location.firstOutput = 2 + 2 * index;
    const bool sharedVolume = name == "SPEECH" || name == "VOICE";
    const std::string volume = sharedVolume ? "SPEECHVOICE" : name;
    // Id before volume is what makes even positions ids and odd ones volumes. The chain stops at
    // the first failure; VOICE asks for SNDID_VOICE and SNDVOL_SPEECHVOICE.
    const bool complete = addSEControlSlotByAlias(c, ("SNDID_" + name).c_str(), 0) == 0 &&
                          addSEControlSlotByAlias(c, ("SNDVOL_" + volume).c_str(), 0) == 0 &&
                          addSEControlSlotByAlias(c, ("HW_SNDID_" + name).c_str(), 1) == 0 &&
                          addSEControlSlotByAlias(c, ("HW_SNDVOL_" + volume).c_str(), 1) == 0;
    bool added = false;
    if (complete) {
        // Growing the list can throw; the slots just added are then removed too.
        try {
            s->locations.push_back(location);
            added = true;
        } catch (...) {
        }
    }
    if (!added) {
        // The slots of the following locations must stay where their index puts them.
        truncateSEControlSet(&c->io.inputs, inputsBefore);
        truncateSEControlSet(&c->io.outputs, outputsBefore);
        return -1;
    }
    return 0;
}

// Handles one changed input; -1 when the state is gone or the position belongs to no location.
int soundControlInputChanged(SEControlComponentIO* io, int32_t k, int32_t, float v) {
    SEControlComponent* c = io != nullptr ? io->owner : nullptr;
    SoundControlState* s = stateOf(c);
    if (s == nullptr || k < 0 || io->outputs.values.size() < 2) {
        CS_ARGCHECK_TRACE(kSESoundControlSource);
        return -1;
    }
    float* out = io->outputs.values.data();
    // The volume is stored before muting or restoring, so later location changes see the new lung
    // state. With k = 1 and v = 600, output 1 becomes 600 and the right side is muted.
    if (k == 0 || k == 1) {
        out[k] = v;
        return applyBreathSoundMute(s, io, k == 0 ? SIDE_LEFT : SIDE_RIGHT, collapsed(v));
    }
    // Integer division maps both slots of a location to it: k = 8 and k = 9 give index 3.
    const int32_t index = (k - 2) / 2;
    if (index >= static_cast<int32_t>(s->locations.size())) {
        CS_ARGCHECK_TRACE(kSESoundControlSource);
        return -1;
    }
    const int side = breathSide(s->locations[static_cast<size_t>(index)].name);
    // While the side is collapsed, neither a new id nor a new volume is copied to the outputs; the
    // side is muted again instead.
    if (side != -1 && collapsed(out[side == SIDE_LEFT ? 0 : 1])) return applyBreathSoundMute(s, io, side, true);
    return setSEControlComponentOutput(io, k, SEP_NO_PATIENT, v);
}

// ---- entrance adders ----------------------------------------------------------------------------

int addSoundControlEntrance(ORVASimulationEngine* engine, const std::vector<SESoundLocationEntry>* locations) {
    if (engine == nullptr || locations == nullptr) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    SEControlComponent* c = createSoundControl();
    if (c == nullptr) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    int result = c->setup(c, engine);
    if (result == -1) {
        dropComponent(c);
        return -1;
    }
    // A failed location turns the result into -1 without stopping the loop. The component stays
    // with the locations that succeeded, and the next one takes the failed one's index.
    for (const SESoundLocationEntry& entry : *locations) result |= addSoundControlLocation(c, &entry);
    return result == 0 ? 1 : result;
}

int addORVAmanSoundLocations(ORVASimulationEngine* engine) {
    // The order fixes the positions: HEART has index 0 and slots 2 and 3, BREATHLU index 6 and
    // slots 14 and 15.
    static const char* const kLocations[12] = {"HEART",    "STRIDOR",  "BOWELLU",  "BOWELLL", "BOWELRU", "BOWELRL",
                                               "BREATHLU", "BREATHLL", "BREATHRU", "BREATHRL", "SPEECH", "VOICE"};
    std::vector<SESoundLocationEntry> list;
    try {
        list.reserve(32);
        for (const char* name : kLocations) {
            SESoundLocationEntry entry{};
            // Copying one byte less than the zeroed array holds keeps the name terminated.
            std::strncpy(entry.name, name, sizeof entry.name - 1);
            list.push_back(entry);
        }
    } catch (...) {
        return -1;
    }
    return addSoundControlEntrance(engine, &list);
}
