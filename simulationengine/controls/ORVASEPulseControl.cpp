// PulseControl (8): see ORVASEPulseControl.h.
#include "ORVASEPulseControl.h"

#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEControlSlots.h"
#include "ORVASimulationEngine.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// Turns cuff, blood pressure, tourniquet and palpation inputs into pulse drive, palpation and
// Korotkoff outputs. An entrance adder creates the component, sets it up with its fixed items,
// then appends pulse sites, each owning a block of six inputs and four outputs. After that the
// input-changed callback does the work: it maps the changed index to a site or a fixed item,
// recomputes the outputs that branch covers in memory and writes the output set once. Everything
// is addressed by position, so the order in which slots are added must match the index arithmetic.
const char* const kSEPulseControlSource = "ORVASEControlComponent";

const char* const kFixedInputs[PULSE_FIXED_INPUTS] = {"HW_CUFFL",        "HW_CUFFR",         "SBP",
                                                      "DBP",             "ABP_SYNC",         "HEMCTRL_LEFTARM",
                                                      "HEMCTRL_RIGHTARM", "HEMCTRL_LEFTLEG", "HEMCTRL_RIGHTLEG"};
const char* const kFixedOutputs[PULSE_FIXED_OUTPUTS] = {"HW_KSOUNDL", "HW_KSOUNDR",  "CUFFL",
                                                        "CUFFR",      "HW_ABP_SYNC", "PULDETECT"};
// These must keep the order of kFixedInputs. Left and right also have to stay neighbours, because
// the right tourniquet is read as the left index plus one.
enum { IN_CUFFL = 0, IN_CUFFR, IN_SBP, IN_DBP, IN_ABP_SYNC, IN_HEM_LEFTARM, IN_HEM_RIGHTARM, IN_HEM_LEFTLEG,
       IN_HEM_RIGHTLEG };
// Same order as kFixedOutputs. The cuff outputs are adjacent in the same left-right order as the
// cuff inputs, which the callback uses to copy them by offset.
enum { OUT_KSOUNDL = 0, OUT_KSOUNDR, OUT_CUFFL, OUT_CUFFR, OUT_ABP_SYNC, OUT_PULDETECT };

// Korotkoff phases by the fraction of the way from diastolic to systolic pressure; the first
// row that holds it wins (bounds inclusive).
const struct {
    int32_t phase;
    // Neighbouring rows share a bound, so row order settles ties: a fraction of exactly 0.8 is
    // phase 1, not 2.
    float low, high;
} kPhases[5] = {{1, 0.8f, 1.0f}, {2, 0.55f, 0.8f}, {3, 0.25f, 0.55f}, {4, 0.0f, 0.25f}, {5, -0.05f, 0.0f}};

// Gives null again once release has cleared privateData, which makes a late callback or site add
// fail its argument check.
PulseControlState* stateOf(SEControlComponent* c) {
    return c == nullptr ? nullptr : static_cast<PulseControlState*>(c->privateData);
}

// The site's limb tourniquets: inputs of the left and right control, or -1 for none.
int32_t limbControl(const char* site) {
    // Compares the bare site name, as stored without the _L or _R suffix.
    if (std::strcmp(site, "BRACHIAL") == 0 || std::strcmp(site, "RADIAL") == 0) return IN_HEM_LEFTARM;
    if (std::strcmp(site, "POPLITEAL") == 0 || std::strcmp(site, "TIBIAL") == 0 || std::strcmp(site, "PEDAL") == 0)
        return IN_HEM_LEFTLEG;
    // FEMORAL and CAROTID end up here, so no tourniquet input stops their drive.
    return -1;
}

// Recomputes one site's four outputs from the current inputs, without writing them out; the
// callback does that afterwards. The drive starts from the pressure test, and the later steps can
// only set it to zero, so any single block is enough to stop a side.
int updatePulseSite(PulseControlState* s, SEControlComponentIO* io, int32_t i) {
    if (i < 0 || i >= static_cast<int32_t>(s->sites.size())) {
        CS_ARGCHECK_TRACE(kSEPulseControlSource);
        return -1;
    }
    const PulseSite& site = s->sites[static_cast<size_t>(i)];
    const float* in = io->inputs.values.data();
    float* out = io->outputs.values.data();
    const int32_t b = site.firstInput;
    const int32_t o = site.firstOutput;
    // Palpation sensors back to the patient.
    out[o + 0] = in[b + 2];
    out[o + 1] = in[b + 3];
    // Bit 0 is the left sensor and bit 1 the right, so both sides felt gives 3.
    const uint32_t bits = (in[b + 2] == 1.0f ? 1u : 0u) | (in[b + 3] == 1.0f ? 2u : 0u);
    // The integer's bytes are copied unconverted into the float slot: a reader must take the bits
    // back out, as the slot does not hold 3.0f for the value 3.
    std::memcpy(&out[OUT_PULDETECT], &bits, sizeof bits);
    // Drive while the systolic pressure reaches the site's limit.
    const float sbp = in[IN_SBP];
    // The limit itself still passes: with a limit of 80, a systolic pressure of 80 drives the
    // pulse and 79 gives 0.
    out[o + 2] = in[b + 4] <= sbp ? in[b + 0] : 0.0f;
    out[o + 3] = in[b + 5] <= sbp ? in[b + 1] : 0.0f;
    // Cuff occlusion.
    if (i == s->radial) {
        // The radial pulse stops when the cuff on its side is above systolic pressure; at equal
        // pressure it stays.
        if (sbp < in[IN_CUFFL]) out[o + 2] = 0.0f;
        if (sbp < in[IN_CUFFR]) out[o + 3] = 0.0f;
    }
    if (i == s->brachial) {
        // The brachial pulse is cut by a fixed threshold held in the state, whatever the systolic
        // pressure is.
        if (in[IN_CUFFL] > s->brachialOcclusion) out[o + 2] = 0.0f;
        if (in[IN_CUFFR] > s->brachialOcclusion) out[o + 3] = 0.0f;
    }
    // Tourniquets: each side by its own control.
    const int32_t limb = limbControl(site.name);
    if (limb != -1) {
        if (in[limb] == 1.0f) out[o + 2] = 0.0f;
        if (in[limb + 1] == 1.0f) out[o + 3] = 0.0f;
    }
    return 0;
}

void updateKorotkoffSounds(SEControlComponentIO* io) {
    const float* in = io->inputs.values.data();
    float* out = io->outputs.values.data();
    out[OUT_KSOUNDL] = static_cast<float>(korotkoffPhase(in[IN_CUFFL], in[IN_SBP], in[IN_DBP]));
    out[OUT_KSOUNDR] = static_cast<float>(korotkoffPhase(in[IN_CUFFR], in[IN_SBP], in[IN_DBP]));
}

void dropComponent(SEControlComponent* c) {
    // An id of -1 means setup never registered the component, so it can be freed outright. Once
    // registered it is only released, which clears its state and items but does not delete the
    // object.
    if (c->id == -1) {
        freeSEControlComponent(c);
    } else if (c->release != nullptr) {
        c->release(c);
    }
}

}  // namespace

// With 120 over 80, a cuff at 100 gives (100 - 80) / 40 = 0.5, phase 3. A cuff at 130 gives 1.25,
// which no row holds, so the result is 0, as it is for a fraction that is not a number.
int32_t korotkoffPhase(float cuff, float sbp, float dbp) {
    // Equal pressures would divide by zero below.
    if (sbp == dbp) return 0;
    const float f = (cuff - dbp) / (sbp - dbp);
    for (const auto& row : kPhases)
        if (row.low <= f && f <= row.high) return row.phase;
    return 0;
}

SEControlComponent* createPulseControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    auto* s = new (std::nothrow) PulseControlState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    initSEControlComponent(c);
    // Reserving may throw even though both allocations above do not, so both objects are freed
    // here before the component owns the state.
    try {
        s->sites.reserve(16);
    } catch (...) {
        delete s;
        delete c;
        return nullptr;
    }
    // From here the component owns the state, and releasePulseControl deletes it.
    c->privateData = s;
    c->setup = setupPulseControl;
    c->release = releasePulseControl;
    return c;
}

PulseControlState* getPulseControlState(SEControlComponent* component) { return stateOf(component); }

// Needs a component from createPulseControl, since the state must already exist. On failure the
// component is left to the caller, which tells from its id how far setup got.
int setupPulseControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr || stateOf(c) == nullptr) {
        CS_ARGCHECK_TRACE(kSEPulseControlSource);
        return -1;
    }
    std::strncpy(c->displayName, SE_KIND_PULSE.name, sizeof c->displayName - 1);
    c->kind.code = SE_KIND_PULSE.code;
    std::strncpy(c->kind.name, SE_KIND_PULSE.name, sizeof c->kind.name - 1);
    c->engine = engine;
    const SEControlComponentDescriptor d{c->displayName, PULSE_FIXED_INPUTS, PULSE_FIXED_OUTPUTS,
                                         pulseControlInputChanged, nullptr, getORVASimulationEnginePatient(engine), c};
    if (initSEControlComponentIO(&c->io, &d) != 0) return -1;
    // The items must be initialised before they are registered. If registration fails they are
    // released here and the id stays unset.
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    c->id = id;
    c->io.id = id;
    // The callback knows the fixed items by position: without all of them it cannot work.
    for (const char* alias : kFixedInputs) {
        // Slots are appended in array order, which is what makes the IN_ and OUT_ positions valid.
        if (addSEControlSlotByAlias(c, alias, 0) != 0) {
            CSLOG(seSetupFailureLevel(engine), kSEPulseControlSource) << "Error adding an input for PulseControl: " << alias;
            return -1;
        }
    }
    for (const char* alias : kFixedOutputs) {
        if (addSEControlSlotByAlias(c, alias, 1) != 0) {
            CSLOG(seSetupFailureLevel(engine), kSEPulseControlSource) << "Error adding an output for PulseControl: " << alias;
            return -1;
        }
    }
    return 0;
}

int releasePulseControl(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSEPulseControlSource);
        return -1;
    }
    delete stateOf(c);
    c->privateData = nullptr;
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

// Adds a site completely or not at all. Site 2, for example, needs exactly 21 inputs and 14
// outputs to be present beforehand.
int addPulseControlSite(SEControlComponent* c, const char* name, int32_t sides) {
    PulseControlState* s = stateOf(c);
    if (s == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kSEPulseControlSource);
        return -1;
    }
    // A name that is too long is refused rather than cut, because the tourniquet lookup compares
    // the stored name in full.
    if (std::strlen(name) >= sizeof(PulseSite::name)) return -1;
    const auto index = static_cast<int32_t>(s->sites.size());
    const size_t inputsBefore = c->io.inputs.sepIds.size();
    const size_t outputsBefore = c->io.outputs.sepIds.size();
    // Site i owns inputs from 9 + 6i and outputs from 6 + 4i: refused when an earlier slot is
    // missing.
    if (inputsBefore != static_cast<size_t>(PULSE_FIXED_INPUTS + 6 * index) ||
        outputsBefore != static_cast<size_t>(PULSE_FIXED_OUTPUTS + 4 * index))
        return -1;
    PulseSite site{};
    site.index = index;
    std::strncpy(site.name, name, sizeof site.name - 1);
    site.firstInput = PULSE_FIXED_INPUTS + 6 * index;
    site.firstOutput = PULSE_FIXED_OUTPUTS + 4 * index;
    const std::string n(name);
    // Unless there are two sides, left and right get the same alias, so the site still fills six
    // inputs and four outputs and the layout holds.
    const std::string left = sides == 2 ? n + "_L" : n;
    const std::string right = sides == 2 ? n + "_R" : n;
    const std::string inputs[6] = {"PULEN_" + left,        "PULEN_" + right,  "HW_PULDETECT_" + left,
                                   "HW_PULDETECT_" + right, "PULDEF_" + left, "PULDEF_" + right};
    const std::string outputs[4] = {"PULDETECT_" + left, "PULDETECT_" + right, "HW_PULEN_" + left,
                                    "HW_PULEN_" + right};
    bool complete = true;
    // After the first refusal the && skips the remaining adds, and the rollback below removes
    // those already made.
    for (const std::string& alias : inputs) complete = complete && addSEControlSlotByAlias(c, alias.c_str(), 0) == 0;
    for (const std::string& alias : outputs) complete = complete && addSEControlSlotByAlias(c, alias.c_str(), 1) == 0;
    if (!complete) {
        // The slots of the following sites must stay where their index puts them.
        truncateSEControlSet(&c->io.inputs, inputsBefore);
        truncateSEControlSet(&c->io.outputs, outputsBefore);
        return -1;
    }
    try {
        // The site is stored only after its slots exist, so updatePulseSite can index them without
        // a size check of its own.
        s->sites.push_back(site);
    } catch (...) {
        truncateSEControlSet(&c->io.inputs, inputsBefore);
        truncateSEControlSet(&c->io.outputs, outputsBefore);
        return -1;
    }
    // The cuff rules find their site by these indices, which are recorded only once the site is
    // stored.
    if (n == "RADIAL") s->radial = index;
    if (n == "BRACHIAL") s->brachial = index;
    return 0;
}

int pulseControlInputChanged(SEControlComponentIO* io, int32_t k, int32_t, float v) {
    SEControlComponent* c = io != nullptr ? io->owner : nullptr;
    PulseControlState* s = stateOf(c);
    if (s == nullptr || k < 0 || io->inputs.values.size() < static_cast<size_t>(PULSE_FIXED_INPUTS) ||
        io->outputs.values.size() < static_cast<size_t>(PULSE_FIXED_OUTPUTS)) {
        CS_ARGCHECK_TRACE(kSEPulseControlSource);
        return -1;
    }
    int result = 0;
    float* out = io->outputs.values.data();
    if (k >= PULSE_FIXED_INPUTS) {
        // Integer division finds the owning site: input 17 gives (17 - 9) / 6 = 1, whose block
        // starts at 15.
        result |= updatePulseSite(s, io, (k - PULSE_FIXED_INPUTS) / 6);
    } else if (k == IN_SBP || k == IN_DBP) {
        // Every site compares its limits with the systolic pressure, so all are recomputed.
        for (int32_t i = 0; i < static_cast<int32_t>(s->sites.size()); ++i) result |= updatePulseSite(s, io, i);
        updateKorotkoffSounds(io);
    } else if (k == IN_ABP_SYNC) {
        out[OUT_ABP_SYNC] = v;
    } else {
        // k can serve as the offset because IN_CUFFL is 0: input 1 goes to OUT_CUFFL + 1, the
        // right cuff.
        if (k == IN_CUFFL || k == IN_CUFFR) out[OUT_CUFFL + k] = v;
        result |= updatePulseSite(s, io, s->radial);
        result |= updatePulseSite(s, io, s->brachial);
        updateKorotkoffSounds(io);
    }
    writeSEControlComponentOutputs(io);
    return result;
}

// ---- entrance adders ----------------------------------------------------------------------------

int addPulseControlEntrance(ORVASimulationEngine* engine, const std::vector<SEPulseSiteEntry>* sites) {
    if (engine == nullptr || sites == nullptr) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    SEControlComponent* c = createPulseControl();
    if (c == nullptr) {
        CS_ARGCHECK_TRACE("ORVASEControlComponentEntrance");
        return -1;
    }
    int result = c->setup(c, engine);
    if (result == -1) {
        dropComponent(c);
        return -1;
    }
    for (const SEPulseSiteEntry& entry : *sites) {
        // The entry's name may fill its array without a terminator; the extra zeroed byte
        // guarantees one.
        char name[sizeof entry.name + 1] = {};
        std::memcpy(name, entry.name, sizeof entry.name);
        // Entries without a positive side count are skipped and do not count as failures.
        if (entry.sides > 0) result |= addPulseControlSite(c, name, entry.sides);
    }
    return result == 0 ? 1 : result;
}

namespace {
// The list can be local because addPulseControlEntrance only reads it during the call.
int addSites(ORVASimulationEngine* engine, std::initializer_list<SEPulseSiteEntry> entries) {
    std::vector<SEPulseSiteEntry> list;
    try {
        list.reserve(32);
        list.assign(entries);
    } catch (...) {
        return -1;
    }
    return addPulseControlEntrance(engine, &list);
}
}  // namespace

// List order gives the site index: RADIAL is site 4 here, with inputs from 33 and outputs from 22.
int addORVAmanPulseSites(ORVASimulationEngine* engine) {
    return addSites(engine, {{"POPLITEAL", 2},
                             {"TIBIAL", 2},
                             {"PEDAL", 2},
                             {"FEMORAL", 2},
                             {"RADIAL", 2},
                             {"BRACHIAL", 2},
                             {"CAROTID", 1}});
}

// Here RADIAL is site 2, so its slots differ from the other list; code must use the recorded
// index, not a fixed one.
int addDorvicPulseSites(ORVASimulationEngine* engine) {
    return addSites(engine, {{"PEDAL", 2}, {"FEMORAL", 2}, {"RADIAL", 2}, {"CAROTID", 1}});
}
