// DorvicSoundControl (265): the sounds of the Dorvic mannequin's head. For each sound location
// (BREATH, SPEECH, VOICE, SCREAM, TRAUMA in the Dorvic module) an identifier and a volume; one of
// them becomes the active sound that the data-exchange control hands to the player. Breath and
// state follow every input change; scream and trauma sounds are drawn again every 5 to 15 s on
// the component's 120 ms thread. It also raises MEDICS when the patient's condition calls for help.
//
// Identifiers are 32-bit integers carried bit for bit in the float slots; -1 means no sound.
// Top four bits: 0 breath, 1 scream, 2 script (speech, voice), 8/9 trauma with pain, 10 trauma
// without located pain.
#include "CSLog.h"
#include "ORVASEDorvicInternal.h"

#include "StartupSettings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

namespace {

using dorvic::CycleLock;
using dorvic::IOPlaces;

// The order is a contract: these values are the logical places addInput hands out, so they must
// match kFixedInputs entry for entry. soundInputChanged also relies on the ranges: the two flows
// come first, FN to PULDETECT are the state inputs, and HW_SNDREADY closes the fixed places before
// those of the locations.
enum SoundIn {
    FESBL, FESBR, FN, BLOCKADE, SBP, MEDICS_IN, LOCONSC, PAINTYPE, PAINLOC, PAINLEVEL, TREATSTAGE, PNEUMOLEVEL,
    UAOBSTLEVEL, INTUBATION, PM, NEEDLESTATEL, NEEDLESTATER, PULDETECT, HW_SNDREADY
};
const char* const kFixedInputs[SE_DORVIC_SOUND_FIXED_INPUTS] = {
    "FESBL",      "FESBR",       "FN",          "BLOCKADE",   "SBP",        "MEDICS",       "LOCONSC",
    "PAINTYPE",   "PAINLOC",     "PAINLEVEL",   "TREATSTAGE", "PNEUMOLEVEL", "UAOBSTLEVEL", "INTUBATION",
    "PM",         "NEEDLESTATEL", "NEEDLESTATER", "PULDETECT", "HW_SNDREADY"};
// Bound to kFixedOutputs in the same way as SoundIn to its table. MEDICS is read as well as
// written by this control, hence the two enumerators for one alias.
enum SoundOut { ACTIVE_ID, ACTIVE_VOL, ACTIVE_EN, MEDICS_OUT };
const char* const kFixedOutputs[SE_DORVIC_SOUND_FIXED_OUTPUTS] = {"HW_SNDID_ACTIVE", "HW_SNDVOL_ACTIVE",
                                                                  "HW_SNDEN_ACTIVE", "MEDICS"};

constexpr int32_t kCycleUs = 120000;

struct Location {
    int32_t index;
    char name[32];
    int32_t idInput;   // logical input place; the volume input follows it
    int32_t idOutput;  // logical output place; the volume output follows it
};

struct SoundState {
    dorvic::PrivateHead head{SE_KIND_DORVIC_SOUND.code, dorvic::defaultEnvironment()};
    IOPlaces places;
    std::vector<Location> locations;
    int64_t screamStartUs = 0;
    int64_t traumaStartUs = 0;
    int32_t screamPeriodMs = 0;
    int32_t traumaPeriodMs = 0;
    int32_t phase = 2;          // 1 inspiring, 0 expiring, 2 no flow
    float lastPneumo = 0.0f;
    float obstruction = 0.0f;   // d = max(0, UAOBSTLEVEL - 0.2)
    int32_t treatLevel = 0;     // 2 above 0.8, 1 above 0.2, else 0
    int32_t needleState = 0;    // 1 needle in, 2 removed after relief, 0 otherwise
    int32_t pressureState = 0;  // 1 ventilated, 2 after ventilation, 0 obstructed
    int32_t pulseFlag = 0;
    // Stays 1 from the moment MEDICS is raised until the condition behind it ends, so one episode
    // raises it a single time.
    float medicsLatch = 0.0f;
};

SoundState* stateOf(SEControlComponent* c) {
    // The kind code is what vouches for the cast below; a component of another kind gives null
    // here, which the callers answer with -1.
    if (c == nullptr || c->privateData == nullptr || c->kind.code != SE_KIND_DORVIC_SOUND.code) return nullptr;
    return static_cast<SoundState*>(c->privateData);
}

float in(SEControlComponent* c, const SoundState* s, int32_t k) { return dorvic::input(c, s->places, k); }

// Gives a writable reference even for a place that does not exist: the write then lands in a
// per-thread scratch value that is zeroed at the next such call. Callers can therefore assign
// without testing the place first.
float& out(SoundState* s, int32_t k) {
    thread_local float nowhere = 0.0f;
    if (k < 0 || k >= static_cast<int32_t>(s->places.out.size())) {
        nowhere = 0.0f;
        return nowhere;
    }
    return s->places.out[static_cast<size_t>(k)];
}

// Locations are optional, so a null result is normal and callers must test it. The pointer leads
// into the vector and holds until that reallocates.
const Location* find(const SoundState* s, const char* name) {
    for (const Location& l : s->locations)
        if (std::strcmp(l.name, name) == 0) return &l;
    return nullptr;
}

// Ids are compared as integers because the bit pattern of -1 is a NaN when read as a float, and a
// NaN differs even from itself.
int32_t idOf(SoundState* s, const Location* l) { return seDorvicFloatToBits(out(s, l->idOutput)); }
void setId(SoundState* s, const Location* l, int32_t id) { out(s, l->idOutput) = seDorvicBitsToFloat(id); }
float& volumeOf(SoundState* s, const Location* l) { return out(s, l->idOutput + 1); }

int32_t treatLevelOf(float stage) { return stage > 0.8f ? 2 : (stage > 0.2f ? 1 : 0); }

// Silence of the speech, voice, scream and trauma locations.
bool silent(SEControlComponent* c, const SoundState* s) {
    // The breath has its own test in breathUpdate, which leaves INTUBATION out: an intubated
    // patient can still have a breath sound while these locations are mute.
    return in(c, s, HW_SNDREADY) != 1.0f || in(c, s, INTUBATION) != 0.0f || in(c, s, BLOCKADE) == 100.0f;
}

void breathUpdate(SEControlComponent* c, SoundState* s) {
    // Both flows are summed, so opposite ones cancel: 0.3 and -0.1 give 0.2, which is inspiring.
    // The band of 0.0001 on either side of zero counts as no flow.
    const float f = in(c, s, FESBL) + in(c, s, FESBR);
    s->phase = f > 0.0001f ? 1 : (f < -0.0001f ? 0 : 2);
    int32_t id = SE_DORVIC_NO_SOUND;
    if (in(c, s, HW_SNDREADY) == 1.0f && in(c, s, BLOCKADE) != 100.0f) {
        bool decided = false;
        // With an obstruction, ventilation or d of 0.8 and more (UAOBSTLEVEL from 1.0) silences
        // the breath. A partial one without ventilation gives id 2: UAOBSTLEVEL 0.5 makes d 0.3.
        // What is left undecided falls through to the ids by phase.
        if (s->obstruction > 0.001f) {
            if (in(c, s, PM) > 0.001f || s->obstruction >= 0.8f) {
                id = SE_DORVIC_NO_SOUND;
                s->phase = 0;
                decided = true;
            } else if (s->pressureState == 0) {
                id = 2;  // obstructed breathing
                s->phase = 1;
                decided = true;
            }
        }
        if (!decided) id = s->phase == 1 ? 1 : (s->phase == 0 ? 3 : SE_DORVIC_NO_SOUND);
    }
    if (const Location* breath = find(s, "BREATH")) setId(s, breath, id);
}

void screamUpdate(SEControlComponent* c, SoundState* s, const Location* l) {
    if (silent(c, s)) {
        setId(s, l, SE_DORVIC_NO_SOUND);
        return;
    }
    int32_t number = -1;
    // Treatment level 1 decides before the pain level is looked at, so it gives a scream even at
    // PAINLEVEL 0. Level 2 takes the other branch and needs pain.
    if (s->treatLevel == 1) {
        const float p = in(c, s, PAINLOC);
        number = p == 0.0f || p == 1.0f || p == 2.0f || p == 3.0f ? 3 : 1;
    } else if (in(c, s, PAINLEVEL) > 0.0f) {
        number = dorvic::rollHalf(s->head) ? 2 : 1;
    }
    // The kind goes into the top four bits and the number below it: number 3 gives 0x10000003.
    const int32_t id = number < 0 ? SE_DORVIC_NO_SOUND : static_cast<int32_t>((1u << 28) | uint32_t(number));
    setId(s, l, id);
    std::printf("\t\tGet Scream ID %x\n", static_cast<unsigned>(id));
}

void traumaUpdate(SEControlComponent* c, SoundState* s, const Location* l) {
    const float painLevel = in(c, s, PAINLEVEL);
    const float pneumo = in(c, s, PNEUMOLEVEL);
    const int32_t painKind = in(c, s, PAINTYPE) == 1.0f ? 8 : 9;
    const int32_t painAt = seDorvicWholePart(in(c, s, PAINLOC));
    // A kind still at -1 after the choice below means neither pain nor pneumothorax, and so no
    // sound.
    int32_t kind = -1;
    int32_t p = 0;
    auto withPain = [&] { kind = painKind, p = painAt; };
    auto withoutPain = [&] { kind = 10, p = 4; };
    if (painLevel > 0.0f && pneumo <= 0.0f) {
        withPain();
    } else if (painLevel <= 0.0f) {
        if (pneumo > 0.0f) withoutPain();
    } else if (painLevel > 0.0f && pneumo > 0.0f) {
        // With both pain and pneumothorax the kind is random until MEDICS is set. After that the
        // order of the tests matters: treatment level 1 wins over a needle in place, and the 0.6
        // limit counts when neither applies. For example, treatLevel 0, needleState 0 and
        // PNEUMOLEVEL 0.7 give the sound without pain.
        if (in(c, s, MEDICS_IN) == 0.0f) {
            if (dorvic::rollHalf(s->head)) withPain(); else withoutPain();
        } else if (s->treatLevel == 1) {
            withPain();
        } else if (s->needleState == 1) {
            withoutPain();
        } else if (pneumo < 0.6f) {
            withPain();
        } else {
            withoutPain();
        }
    }
    int32_t id = SE_DORVIC_NO_SOUND;
    if (kind >= 0) {
        // The state bits differ in meaning by kind: kind 10 carries the needle state, kinds 8 and
        // 9 the treatment level.
        id = buildSEDorvicTraumaId(kind, in(c, s, SBP), in(c, s, FN), kind == 10 ? s->needleState : s->treatLevel,
                                   seDorvicWholePart(in(c, s, MEDICS_IN)), p);
    }
    setId(s, l, silent(c, s) ? SE_DORVIC_NO_SOUND : id);
}

void scriptUpdate(SEControlComponent* c, SoundState* s, const Location* l) {
    if (silent(c, s)) {
        setId(s, l, SE_DORVIC_NO_SOUND);
        return;
    }
    // The script number keeps to the 28 bits below the kind.
    const int32_t number = seDorvicWholePart(in(c, s, l->idInput));
    const int32_t id = number > 0 ? static_cast<int32_t>((2u << 28) | (uint32_t(number) & 0x0FFFFFFFu))
                                  : SE_DORVIC_NO_SOUND;
    setId(s, l, id);
    std::printf("\t\tGet Script ID %x\n", static_cast<unsigned>(id));
}

// Sets one location's id by the rule its name selects and then takes its volume from the input.
// Names other than BREATH, SCREAM and TRAUMA count as scripted. Nothing is written to the patient
// here; the caller's selection does that.
int locationUpdate(SEControlComponent* c, SoundState* s, int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(s->locations.size())) return -1;
    const Location* l = &s->locations[static_cast<size_t>(index)];
    if (std::strcmp(l->name, "BREATH") == 0) {
        breathUpdate(c, s);
    } else if (std::strcmp(l->name, "SCREAM") == 0) {
        screamUpdate(c, s, l);
    } else if (std::strcmp(l->name, "TRAUMA") == 0) {
        traumaUpdate(c, s, l);
    } else {
        scriptUpdate(c, s, l);
    }
    volumeOf(s, l) = in(c, s, l->idInput + 1);
    return 0;
}

// Changes ids and leaves volumes alone. The result reaches the patient items with the next
// selection.
void reset(SoundState* s) {
    for (const char* name : {"SCREAM", "TRAUMA", "SPEECH", "BREATH"}) {
        if (const Location* l = find(s, name)) setId(s, l, SE_DORVIC_NO_SOUND);
    }
}

int stateUpdate(SEControlComponent* c, SoundState* s) {
    int result = 0;
    s->treatLevel = treatLevelOf(in(c, s, TREATSTAGE));
    // The first 0.2 of UAOBSTLEVEL counts as a clear airway, so 0.15 gives 0 and 0.5 gives 0.3.
    // breathUpdate and selection work on this reduced value.
    s->obstruction = maxFloat(0.0f, in(c, s, UAOBSTLEVEL) - 0.2f);
    // Ventilation is tested first and so hides an obstruction. PM going from 0.5 to 0 with a clear
    // airway moves the state from 1 to 2; with an obstructed one it goes to 0. State 2 is reached
    // from 1 alone.
    if (in(c, s, PM) > 0.001f) {
        s->pressureState = 1;
    } else if (s->obstruction >= 0.001f) {
        s->pressureState = 0;
    } else if (s->pressureState == 1) {
        s->pressureState = 2;
    }
    const float pneumo = in(c, s, PNEUMOLEVEL);
    // A needle on either side gives 1 whatever the pneumothorax does. Without a needle, a
    // pneumothorax of 0.001 or more clears the state, and below that the step from 1 to 2 happens
    // once, with the sound set below.
    if (in(c, s, NEEDLESTATEL) == 1.0f || in(c, s, NEEDLESTATER) == 1.0f) {
        s->needleState = 1;
    } else if (pneumo >= 0.001f) {
        s->needleState = 0;
    } else if (s->needleState == 1) {
        // The needle came out after the pneumothorax was relieved: the trauma sound at once.
        if (const Location* trauma = find(s, "TRAUMA")) {
            // Built while needleState is still 1, so the id carries 1; the move to 2 follows after
            // the block.
            const int32_t id = buildSEDorvicTraumaId(10, in(c, s, SBP), in(c, s, FN), s->needleState,
                                                     seDorvicWholePart(in(c, s, MEDICS_IN)), 4);
            setId(s, trauma, id);
            out(s, ACTIVE_ID) = seDorvicBitsToFloat(id);
            out(s, ACTIVE_VOL) = volumeOf(s, trauma);
            out(s, ACTIVE_EN) = 1.0f;
            // Written at once because soundInputChanged runs selection next, which fills the
            // active outputs anew and may put another sound there.
            result = dorvic::writeOutputs(c, s->places);
        }
        s->needleState = 2;
    }
    s->lastPneumo = pneumo;
    s->pulseFlag = getSEDorvicEFieldFlag() != 0 && in(c, s, PULDETECT) != 0.0f ? 1 : 0;
    return result;
}

// Chooses the active sound and the medics request, then writes every output.
int selection(SEControlComponent* c, SoundState* s) {
    const Location* speech = find(s, "SPEECH");
    const Location* scream = find(s, "SCREAM");
    const Location* trauma = find(s, "TRAUMA");
    const Location* breath = find(s, "BREATH");
    if (speech != nullptr) {
        // Scream and trauma take the speech volume here, in place of the one locationUpdate read
        // from their own inputs.
        if (trauma != nullptr) volumeOf(s, trauma) = volumeOf(s, speech);
        if (scream != nullptr) volumeOf(s, scream) = volumeOf(s, speech);
    }
    // The breath is the starting point; a candidate that passes the tests further down replaces
    // it. Without a BREATH location the start is no sound at volume 0.
    out(s, ACTIVE_ID) = breath != nullptr ? out(s, breath->idOutput) : seDorvicBitsToFloat(SE_DORVIC_NO_SOUND);
    out(s, ACTIVE_VOL) = breath != nullptr ? volumeOf(s, breath) : 0.0f;
    out(s, ACTIVE_EN) = 1.0f;

    const Location* candidate = nullptr;
    switch (seDorvicWholePart(in(c, s, LOCONSC))) {
        case 0:
        case 1:
        case 2:
            if (scream != nullptr && trauma != nullptr) {
                if (idOf(s, trauma) == SE_DORVIC_NO_SOUND) {
                    candidate = scream;
                } else if (idOf(s, scream) == SE_DORVIC_NO_SOUND) {
                    candidate = trauma;
                } else {
                    // Drawn again at each selection, so while both have an id the choice can
                    // differ from one cycle to the next.
                    candidate = dorvic::rollHalf(s->head) ? scream : trauma;
                }
            } else if (scream != nullptr || trauma != nullptr) {
                candidate = scream != nullptr ? scream : trauma;
            } else {
                candidate = speech;
            }
            // A chosen scream or trauma that has no id or no volume gives way to speech.
            if (candidate != nullptr && (idOf(s, candidate) == SE_DORVIC_NO_SOUND || volumeOf(s, candidate) == 0.0f)) {
                candidate = speech;
            }
            break;
        case 3:
            candidate = speech;
            break;
        case 4:
            out(s, ACTIVE_ID) = -1.0f;  // the float, not the integer -1
            out(s, ACTIVE_VOL) = 0.0f;
            out(s, ACTIVE_EN) = 0.0f;
            break;
        default:
            break;
    }
    const float d = s->obstruction;
    // A candidate needs an id, no ventilation, no intubation and an airway that is open enough.
    // With d at 0.3 and no PM, stateUpdate has set pressureState to 0, so the candidate is turned
    // down and the breath stays. At LOCONSC 4 there is no candidate, which keeps the sound
    // disabled.
    if (candidate != nullptr && idOf(s, candidate) != SE_DORVIC_NO_SOUND &&
        seDorvicFloatToBits(volumeOf(s, candidate)) != SE_DORVIC_NO_SOUND && in(c, s, PM) <= 0.001f &&
        in(c, s, INTUBATION) == 0.0f && d < 0.8f && (d <= 0.001f || s->pressureState != 0)) {
        out(s, ACTIVE_ID) = out(s, candidate->idOutput);
        out(s, ACTIVE_VOL) = volumeOf(s, candidate);
        out(s, ACTIVE_EN) = 1.0f;
    }
    // With a SPEECH location its volume replaces the one set above, whichever sound was chosen. At
    // LOCONSC 4 it is ACTIVE_EN at 0 that marks the sound as off.
    if (speech != nullptr) out(s, ACTIVE_VOL) = volumeOf(s, speech);

    const bool callForHelp = s->treatLevel != 0 || s->needleState == 1 || s->pressureState == 1 || s->pulseFlag == 1;
    // The first pass with a reason to call writes 1; later passes copy the MEDICS input back, so a
    // value changed elsewhere is kept. The latch clears when the last reason goes, and a new
    // reason can then raise MEDICS again.
    if (callForHelp && s->medicsLatch != 1.0f) {
        s->medicsLatch = 1.0f;
        out(s, MEDICS_OUT) = 1.0f;
    } else {
        out(s, MEDICS_OUT) = in(c, s, MEDICS_IN);
        if (!callForHelp) s->medicsLatch = 0.0f;
    }
    return dorvic::writeOutputs(c, s->places);
}

int soundInputChanged(SEControlComponentIO* io, int32_t index, int32_t, float value) {
    SoundState* s = io != nullptr ? stateOf(io->owner) : nullptr;
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    SEControlComponent* c = io->owner;
    CycleLock lock(c);
    const int32_t logical = dorvic::logicalInput(s->places, index);
    int result = 0;
    if (logical == FESBL || logical == FESBR) {
        const Location* breath = find(s, "BREATH");
        if (breath != nullptr) {
            result = locationUpdate(c, s, breath->index);
        } else {
            // Without a BREATH location the phase still follows the flow.
            breathUpdate(c, s);
        }
    } else if (logical == HW_SNDREADY) {
        if (value == 0.0f) {
            reset(s);
        } else if (value == 1.0f) {
            // A player (re)started: the breath and the scripted speech and voice it lost are set
            // again from the current inputs; scream and trauma come with their next draw.
            for (const Location& l : s->locations) {
                if (std::strcmp(l.name, "SCREAM") != 0 && std::strcmp(l.name, "TRAUMA") != 0)
                    result |= locationUpdate(c, s, l.index);
            }
        }
    } else if (logical >= FN && logical < SE_DORVIC_SOUND_FIXED_INPUTS) {
        result = stateUpdate(c, s);
    } else if (logical >= SE_DORVIC_SOUND_FIXED_INPUTS) {
        // A location owns two neighbouring inputs, id and volume, and the halving maps both to it:
        // offsets 2 and 3 both give location 1.
        result = locationUpdate(c, s, (logical - SE_DORVIC_SOUND_FIXED_INPUTS) / 2);
    }
    // The results are 0 or -1, so OR keeps a failure of either step, and selection runs even after
    // a failed update.
    return result | selection(c, s);
}

void soundThread(SEControlComponent* c) {
    beginDorvicSoundControl(c);
    while (c->threadFlag.load() == 1) {
        stepDorvicSoundControl(c);
        // The sleep comes on top of the step's own time, so a cycle is slightly longer than 120
        // ms. A cleared thread flag is noticed after the sleep.
        std::this_thread::sleep_for(std::chrono::microseconds(kCycleUs));
    }
}

int releaseSound(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    delete stateOf(c);
    c->privateData = nullptr;
    return dorvic::releaseComponentIO(c);
}

}  // namespace

// One flag for the process: the start-up's "-noefield" clears it, and event notification reads
// the same setting for its palpation events.
void setSEDorvicEFieldFlag(uint8_t on) { g_startupSettings.efieldDetection = on != 0; }
uint8_t getSEDorvicEFieldFlag() { return g_startupSettings.efieldDetection ? 1 : 0; }

int32_t buildSEDorvicTraumaId(int32_t kind, float sbp, float fn, int32_t state, int32_t medics, int32_t painLocation) {
    // Valid kinds are 0 to 2 and 8 to 10. With 10 as the highest, the top four bits cannot all be
    // set, so a built id cannot be mistaken for -1.
    if (kind < 0 || (kind >= 3 && kind <= 7) || kind > 10) return SE_DORVIC_NO_SOUND;
    uint32_t id = uint32_t(kind) << 28;
    if (sbp < 80.0f) {
        id |= 1u << 25;
    } else if (sbp >= 80.0f && sbp < 100.0f) {
        id |= 1u << 24;
    }
    if (fn > 20.0f && fn <= 35.0f) {
        id |= 1u << 20;
    } else if (fn > 35.0f) {
        id |= 1u << 21;
    }
    // Pain location lands at bit 8, medics at bit 12 and state at bit 16. Kind 10 with SBP 90, FN
    // 25, state 1, medics 1 and location 4 gives 0xA1111400. The fields are four bits apart, so
    // values above 15 would run into the next field.
    const uint32_t bytes = ((((uint32_t(state) & 0xFFu) << 4) | (uint32_t(medics) & 0xFFu)) << 4) |
                           (uint32_t(painLocation) & 0xFFu);
    id |= bytes << 8;
    // Kinds 8 to 10 set the top bit and come out negative. Test ids against SE_DORVIC_NO_SOUND,
    // not by their sign.
    return static_cast<int32_t>(id);
}

SEControlComponent* createDorvicSoundControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    initSEControlComponent(c);
    auto* s = new (std::nothrow) SoundState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    // Reserving the room up front keeps the vector from moving its locations, and so the pointers
    // from find valid, up to this count.
    s->locations.reserve(SE_DORVIC_SOUND_MAX_LOCATIONS);
    c->privateData = s;
    c->setup = setupDorvicSoundControl;
    c->release = releaseSound;
    c->threadProcedure = soundThread;
    return c;
}

int setupDorvicSoundControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || c->privateData == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    if (dorvic::beginSetup(c, engine, SE_KIND_DORVIC_SOUND, 2, 2, soundInputChanged) != 0) return -1;
    auto* s = static_cast<SoundState*>(c->privateData);
    // The fixed places must be added before the first location, whose places are counted from the
    // fixed totals. A refused alias keeps its logical place and reads as 0, so setup goes on.
    for (const char* alias : kFixedInputs) dorvic::addInput(c, &s->places, alias);
    for (const char* alias : kFixedOutputs) dorvic::addOutput(c, &s->places, alias);
    return 0;
}

int addDorvicSoundControlLocation(SEControlComponent* c, const SEDorvicLocationEntry* entry) {
    SoundState* s = stateOf(c);
    if (s == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    Location l{};
    l.index = static_cast<int32_t>(s->locations.size());
    const size_t length = strnlen(entry->name, sizeof entry->name);
    // Cuts the name to 31 characters; the zeroed struct supplies the terminator.
    std::memcpy(l.name, entry->name, length < sizeof l.name - 1 ? length : sizeof l.name - 1);
    l.idInput = SE_DORVIC_SOUND_FIXED_INPUTS + 2 * l.index;
    l.idOutput = SE_DORVIC_SOUND_FIXED_OUTPUTS + 2 * l.index;
    try {
        s->locations.push_back(l);
    } catch (...) {
        return -1;
    }
    const std::string name(l.name);
    // Speech and voice share one volume input and one volume output, while their ids stay
    // separate.
    const bool throat = name == "SPEECH" || name == "VOICE";
    dorvic::addInput(c, &s->places, ("SNDID_" + name).c_str());
    dorvic::addInput(c, &s->places, throat ? "SNDVOL_SPEECHVOICE" : ("SNDVOL_" + name).c_str());
    dorvic::addOutput(c, &s->places, ("HW_SNDID_" + name).c_str());
    const int32_t last = dorvic::addOutput(c, &s->places, throat ? "HW_SNDVOL_THROAT" : ("HW_SNDVOL_" + name).c_str());
    // The result reflects the volume output alone; a refusal of the three aliases before it is not
    // reported.
    return last == -1 ? -1 : 0;
}

int beginDorvicSoundControl(SEControlComponent* c) {
    SoundState* s = stateOf(c);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    CycleLock lock(c);
    s->screamStartUs = s->traumaStartUs = dorvic::nowUs(s->head);
    // A period of 0 has already elapsed, so the first step draws scream and trauma at once and
    // then sets their real periods.
    s->screamPeriodMs = s->traumaPeriodMs = 0;
    s->medicsLatch = 0.0f;
    s->phase = 2;
    s->treatLevel = s->needleState = s->pressureState = 0;
    out(s, ACTIVE_ID) = -1.0f;
    out(s, ACTIVE_VOL) = 0.0f;
    out(s, ACTIVE_EN) = 1.0f;
    out(s, MEDICS_OUT) = 0.0f;
    reset(s);
    return 0;
}

int stepDorvicSoundControl(SEControlComponent* c) {
    SoundState* s = stateOf(c);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    CycleLock lock(c);
    // Runs one location's timer: when the period is over it picks the next one, updates the
    // location and restarts the clock. A uniform value of 0.25 gives 7500 ms. Scream and trauma
    // have separate timers and drift apart.
    auto redraw = [&](const char* name, int64_t* startUs, int32_t* periodMs) {
        if (!dorvic::elapsedMs(s->head, *startUs, *periodMs)) return;
        *periodMs = static_cast<int32_t>(5000.0f + 10000.0f * dorvic::uniform(s->head));
        if (const Location* l = find(s, name)) locationUpdate(c, s, l->index);
        *startUs = dorvic::nowUs(s->head);
    };
    redraw("SCREAM", &s->screamStartUs, &s->screamPeriodMs);
    redraw("TRAUMA", &s->traumaStartUs, &s->traumaPeriodMs);
    return selection(c, s);
}
