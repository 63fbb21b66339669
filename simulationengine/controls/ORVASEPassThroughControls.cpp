// Pass-through components: each input is copied to the output paired with it by name when it
// changes (the pair table is the component's private data).
//   AirwayControl (1)        airway complications to the mannequin
//   ECGControl (3)           the four electrode signals to the mannequin
//   SystemMonitorControl (10) mannequin sensors to the patient, settings to the mannequin
//   GNXControl (513)         the GNX product's 99 exchanged items
// None has a thread.
#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASimulationEngine.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const char* const kSEPassThroughControlsSource = "ORVASEControlComponent";

// The pairs of a pass-through component: output index by input index (-1: the input's output
// was refused). Kept as the component's private data from setup to release.
using PairMap = std::vector<int32_t>;

PairMap* pairsOf(SEControlComponentIO* io) {
    return io == nullptr || io->owner == nullptr ? nullptr : static_cast<PairMap*>(io->owner->privateData);
}

int copyInputToOutput(SEControlComponentIO* io, int32_t index, int32_t, float value) {
    const PairMap* pairs = pairsOf(io);
    if (pairs == nullptr || index < 0 || static_cast<size_t>(index) >= pairs->size()) return -1;
    const int32_t output = (*pairs)[static_cast<size_t>(index)];
    if (output < 0) return 0;
    return setSEControlComponentOutput(io, output, SEP_NO_PATIENT, value);
}

int releasePassThrough(SEControlComponent* component) {
    if (component == nullptr) {
        CS_ARGCHECK_TRACE(kSEPassThroughControlsSource);
        return -1;
    }
    delete static_cast<PairMap*>(component->privateData);
    component->privateData = nullptr;
    const int result = releaseSEControlComponentIO(&component->io);
    component->setup = nullptr;
    component->release = nullptr;
    component->threadProcedure = nullptr;
    return result;
}

int releaseGNX(SEControlComponent* component) {
    if (component == nullptr) {
        CS_ARGCHECK_TRACE(kSEPassThroughControlsSource);
        return -1;
    }
    if (component->io.sep != nullptr) clearSEControlComponentOutputs(&component->io);
    return releasePassThrough(component);
}

SEControlComponent* createWith(int (*setup)(SEControlComponent*, ORVASimulationEngine*),
                               int (*release)(SEControlComponent*)) {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    initSEControlComponent(c);
    c->setup = setup;
    c->release = release;
    return c;
}

int beginSetup(SEControlComponent* c, ORVASimulationEngine* engine, const SEKindCode& kind, int32_t inputs,
               int32_t outputs, SEControlComponentCallback inputChanged) {
    return beginSEControlComponentSetup(c, engine, kind, inputs, outputs, inputChanged);
}

// Adds the aliases pair by pair: input k pairs with output k by name (outputs beyond the inputs
// are fed by the component itself). A pair whose input or output is refused is left out with one
// WARNING, and every other input keeps its own output, whatever its place in the set. Gives 0
// (-1 only when the pair table cannot be allocated).
int addAliases(SEControlComponent* c, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
               const char* kindName) {
    auto* pairs = new (std::nothrow) PairMap;
    if (pairs == nullptr) return -1;
    delete static_cast<PairMap*>(c->privateData);
    c->privateData = pairs;
    // The adds give the set's new count: the item's index is one less.
    auto addInput = [c](const std::string& alias) {
        const int32_t n = addSEControlComponentInputByAlias(c, alias.c_str());
        return n == -1 ? -1 : n - 1;
    };
    auto addOutput = [c](const std::string& alias) {
        const int32_t n = addSEControlComponentOutputByAlias(c, alias.c_str());
        return n == -1 ? -1 : n - 1;
    };
    for (size_t k = 0; k < outputs.size(); ++k) {
        int32_t input = -1;
        if (k < inputs.size()) {
            input = addInput(inputs[k]);
            // Refused because the patient being attached was stopped: the rest would be too.
            if (input == -1 && isSEAttachCutShort(c->engine)) break;
            if (input == -1) {
                CSLOG(com_kelmo::CSLOG_WARNING, kSEPassThroughControlsSource) << kindName << ": " << inputs[k] << " -> " << outputs[k]
                                                         << " left out: its input " << inputs[k] << " was refused";
                continue;
            }
            if (static_cast<size_t>(input) >= pairs->size()) pairs->resize(static_cast<size_t>(input) + 1, -1);
        }
        const int32_t output = addOutput(outputs[k]);
        if (output == -1) {
            if (isSEAttachCutShort(c->engine)) break;
            if (input >= 0) {
                CSLOG(com_kelmo::CSLOG_WARNING, kSEPassThroughControlsSource) << kindName << ": " << inputs[k] << " -> " << outputs[k]
                                                         << " left out: its output " << outputs[k] << " was refused";
            }
            continue;
        }
        if (input >= 0) (*pairs)[static_cast<size_t>(input)] = output;
    }
    return 0;
}

const std::vector<std::string> kAirwayIn{"TONGUE", "LARYN", "BRONCHOCCL", "BRONCHOCCR", "PHAROCC"};
const std::vector<std::string> kAirwayOut{"HW_TONGUE", "HW_LARYN", "HW_BRONCHOCCL", "HW_BRONCHOCCR", "HW_PHAROCC"};
const std::vector<std::string> kECGIn{"ECGRA", "ECGLA", "ECGC", "ECGLL"};
const std::vector<std::string> kECGOut{"HW_ECGRA", "HW_ECGLA", "HW_ECGC", "HW_ECGLL"};
const std::vector<std::string> kMonitorIn{"HW_BATTERY", "HW_POWERSTATE", "HW_DEFIB",    "HW_PACING",
                                          "HW_SPO2PROBE", "SPHINCTER",   "CONVULSIONS", "PATIENTGENDER"};
const std::vector<std::string> kMonitorOut{"BATTERY",   "POWERSTATE",   "DEFIB",          "PACING",
                                           "SPO2PROBE", "HW_SPHINCTER", "HW_CONVULSIONS", "HW_PATIENTGENDER"};

const std::vector<std::string> kGNXIn{
    "UA_SCRIPT_SOUND", "MSEIZURES", "DROOPY_EYE_LID_LEFT", "DROOPY_EYE_LID_RIGHT", "TEETH_BRK_THRESHOLD",
    "SNDID_SPEECH", "SNDVOL_SPEECHVOICE", "EYEBML", "EYEBMR", "EYESBSPD", "PUPIL_DIAMETER_LEFT",
    "PUPIL_DIAMETER_RIGHT", "REACTIVE_PUPILS_LEFT", "REACTIVE_PUPILS_RIGHT", "LIGHT_REACTIVITY_SPEED_LEFT",
    "LIGHT_REACTIVITY_SPEED_RIGHT", "VAL", "VAR", "FRC", "HRCLK_F", "ABP_SYNC", "SBP", "DBP", "PULEN_CAROTID",
    "PULSTR_CAROTID", "PULDEF_CAROTID", "PULEN_PEDAL_L", "PULEN_PEDAL_R", "PULSTR_PEDAL_L", "PULSTR_PEDAL_R",
    "PULDEF_PEDAL_L", "PULDEF_PEDAL_R", "PULEN_RADIAL_L", "PULEN_RADIAL_R", "PULSTR_RADIAL_L", "PULSTR_RADIAL_R",
    "PULDEF_RADIAL_L", "PULDEF_RADIAL_R", "PULEN_BRACHIAL_L", "PULEN_BRACHIAL_R", "PULSTR_BRACHIAL_L",
    "PULSTR_BRACHIAL_R", "PULDEF_BRACHIAL_L", "PULDEF_BRACHIAL_R", "SNDID_HR_AORTIC", "SNDID_HR_AORTIC_VOL",
    "SNDID_HR_PULMONIC", "SNDID_HR_PULMONIC_VOL", "SNDID_HR_TRICUSPID", "SNDID_HR_TRICUSPID_VOL", "SNDID_HR_MITRAL",
    "SNDID_HR_MITRAL_VOL", "SNDID_HR_FETAL_VOL", "SNDID_HR_FETAL_LOC", "SNDID_BR_POS_UL", "SNDID_BR_POS_UL_VOL",
    "SNDID_BR_POS_LL", "SNDID_BR_POS_LL_VOL", "SNDID_BR_POS_UR", "SNDID_BR_POS_UR_VOL", "SNDID_BR_POS_LR",
    "SNDID_BR_POS_LR_VOL", "SNDID_BR_ANT_UL", "SNDID_BR_ANT_UL_VOL", "SNDID_BR_ANT_LL", "SNDID_BR_ANT_LL_VOL",
    "SNDID_BR_ANT_UR", "SNDID_BR_ANT_UR_VOL", "SNDID_BR_ANT_LR", "SNDID_BR_ANT_LR_VOL", "SNDID_BR_BRONC_LEFT",
    "SNDID_BR_BRONC_LEFT_VOL", "SNDID_BR_BRONC_RIGHT", "SNDID_BR_BRONC_RIGHT_VOL",
    // 74-89: the mannequin's states
    "HW_BATTERY_FETUS", "HW_POWERSTATE_FETUS", "HW_POWERSTATE", "HW_BATTERY_A", "HW_BATTERY_B", "HW_SYSTEM_SHUTDOWN",
    "HW_TEETH_BROKEN", "HW_DEFIB", "HW_PACING", "HW_PULDETECT_CAROTID", "HW_PULDETECT_PEDAL_L",
    "HW_PULDETECT_PEDAL_R", "HW_PULDETECT_RADIAL_L", "HW_PULDETECT_RADIAL_R", "HW_PULDETECT_BRACHIAL_L",
    "HW_PULDETECT_BRACHIAL_R",
    // 90-98
    "SNDID_BOWELLU", "SNDVOL_BOWELLU", "SNDID_BOWELLL", "SNDVOL_BOWELLL", "SNDID_BOWELRU", "SNDVOL_BOWELRU",
    "SNDID_BOWELRL", "SNDVOL_BOWELRL", "PULSE_INTENSITY"};

// Output k from input k: patient items gain "HW_", the mannequin's states lose it; two
// exceptions; output 99 has no input.
std::vector<std::string> gnxOutputs() {
    std::vector<std::string> out;
    for (size_t k = 0; k < kGNXIn.size(); ++k) {
        const std::string& in = kGNXIn[k];
        if (k == 6) {
            out.push_back("HW_SNDVOL_THROAT");
        } else if (k == 77) {
            out.push_back("BATTERY");
        } else if (k >= 74 && k <= 89) {
            out.push_back(in.substr(3));
        } else {
            out.push_back("HW_" + in);
        }
    }
    out.push_back("HW_SNDID_HR_FETAL");
    return out;
}

}  // namespace

// ---- Airway -----------------------------------------------------------------------------------
SEControlComponent* createAirwayControl() { return createWith(setupAirwayControl, releasePassThrough); }
int setupAirwayControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSetup(c, engine, SE_KIND_AIRWAY, 5, 5, copyInputToOutput) != 0) return -1;
    return addAliases(c, kAirwayIn, kAirwayOut, "AirwayControl");
}

// ---- ECG --------------------------------------------------------------------------------------
SEControlComponent* createECGControl() { return createWith(setupECGControl, releasePassThrough); }
int setupECGControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSetup(c, engine, SE_KIND_ECG, 4, 4, copyInputToOutput) != 0) return -1;
    return addAliases(c, kECGIn, kECGOut, "ECGControl");
}

// ---- System monitor ---------------------------------------------------------------------------
SEControlComponent* createSystemMonitorControl() { return createWith(setupSystemMonitorControl, releasePassThrough); }
int setupSystemMonitorControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSetup(c, engine, SE_KIND_SYSTEM_MONITOR, 8, 8, copyInputToOutput) != 0) return -1;
    addAliases(c, kMonitorIn, kMonitorOut, "SystemMonitorControl");
    // The probe reads as attached; then every output takes its input's current value.
    writeSEPatientItemByName(c, "HW_SPO2PROBE", 1.0f);
    processSEControlComponentInputs(&c->io);
    if (const PairMap* pairs = pairsOf(&c->io)) {
        for (size_t i = 0; i < pairs->size() && i < c->io.inputs.values.size(); ++i) {
            const int32_t output = (*pairs)[i];
            if (output >= 0 && static_cast<size_t>(output) < c->io.outputs.values.size())
                c->io.outputs.values[static_cast<size_t>(output)] = c->io.inputs.values[i];
        }
    }
    writeSEControlComponentOutputs(&c->io);
    return 0;
}

// ---- GNX --------------------------------------------------------------------------------------
SEControlComponent* createGNXControl() { return createWith(setupGNXControl, releaseGNX); }
int setupGNXControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSetup(c, engine, SE_KIND_GNX, 99, 100, copyInputToOutput) != 0) return -1;
    if (addAliases(c, kGNXIn, gnxOutputs(), "GNXControl") != 0) return -1;
    writeSEPatientItemByName(c, "HW_SNDID_HR_FETAL", 1.0f);
    return 0;
}
