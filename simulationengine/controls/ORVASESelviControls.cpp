// SelviPassiveControl (the 94-item relay) and SelviActiveControl (the breath sound at the head).
// The passive handler runs on the component array's thread; the active control's state is its
// thread's (or a test driving the steps) alone.
#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEQUDSelviControls.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEngineDataIdentifier.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <thread>

namespace {

const char* const kSESelviControlsSource = "ORVASEControlComponent";
constexpr int32_t kActiveCycleUs = 10000;
constexpr float kHoldOffSeconds = 10.0f;

// The order fixes the slots: input i is relayed to output i, whose name passiveOutput derives from
// this entry. Items 71 to 84 run from the hardware to the patient, the others from the patient to
// the hardware.
const char* const kPassiveInputs[94] = {
    "MSEIZURES", "DROOPY_EYE_LID_LEFT", "DROOPY_EYE_LID_RIGHT", "TEETH_BRK_THRESHOLD", "SNDID_SPEECH",
    "SNDVOL_SPEECHVOICE", "EYEBML", "EYEBMR", "EYESBSPD", "PUPIL_DIAMETER_LEFT", "PUPIL_DIAMETER_RIGHT",
    "REACTIVE_PUPILS_LEFT", "REACTIVE_PUPILS_RIGHT", "LIGHT_REACTIVITY_SPEED_LEFT", "LIGHT_REACTIVITY_SPEED_RIGHT", "VAL",
    "VAR", "FRC", "HRCLK_F", "ABP_SYNC", "SBP", "DBP", "PULEN_CAROTID", "PULSTR_CAROTID", "PULDEF_CAROTID",
    "PULEN_PEDAL_L", "PULEN_PEDAL_R", "PULSTR_PEDAL_L", "PULSTR_PEDAL_R", "PULDEF_PEDAL_L", "PULDEF_PEDAL_R",
    "PULEN_RADIAL_L", "PULEN_RADIAL_R", "PULSTR_RADIAL_L", "PULSTR_RADIAL_R", "PULDEF_RADIAL_L", "PULDEF_RADIAL_R",
    "PULEN_BRACHIAL_L", "PULEN_BRACHIAL_R", "PULSTR_BRACHIAL_L", "PULSTR_BRACHIAL_R", "PULDEF_BRACHIAL_L",
    "PULDEF_BRACHIAL_R", "SNDID_HR_AORTIC", "SNDID_HR_AORTIC_VOL", "SNDID_HR_PULMONIC", "SNDID_HR_PULMONIC_VOL",
    "SNDID_HR_TRICUSPID", "SNDID_HR_TRICUSPID_VOL", "SNDID_HR_MITRAL", "SNDID_HR_MITRAL_VOL", "SNDID_BR_POS_UL",
    "SNDID_BR_POS_UL_VOL", "SNDID_BR_POS_LL", "SNDID_BR_POS_LL_VOL", "SNDID_BR_POS_UR", "SNDID_BR_POS_UR_VOL",
    "SNDID_BR_POS_LR", "SNDID_BR_POS_LR_VOL", "SNDID_BR_ANT_UL", "SNDID_BR_ANT_UL_VOL", "SNDID_BR_ANT_LL",
    "SNDID_BR_ANT_LL_VOL", "SNDID_BR_ANT_UR", "SNDID_BR_ANT_UR_VOL", "SNDID_BR_ANT_LR", "SNDID_BR_ANT_LR_VOL",
    "SNDID_BR_BRONC_LEFT", "SNDID_BR_BRONC_LEFT_VOL", "SNDID_BR_BRONC_RIGHT", "SNDID_BR_BRONC_RIGHT_VOL",
    "HW_POWERSTATE", "HW_BATTERY_A", "HW_BATTERY_B", "HW_SYSTEM_SHUTDOWN", "HW_TEETH_BROKEN", "HW_DEFIB", "HW_PACING",
    "HW_PULDETECT_CAROTID", "HW_PULDETECT_PEDAL_L", "HW_PULDETECT_PEDAL_R", "HW_PULDETECT_RADIAL_L",
    "HW_PULDETECT_RADIAL_R", "HW_PULDETECT_BRACHIAL_L", "HW_PULDETECT_BRACHIAL_R", "SNDID_BOWELLU", "SNDVOL_BOWELLU",
    "SNDID_BOWELLL", "SNDVOL_BOWELLL", "SNDID_BOWELRU", "SNDVOL_BOWELRU", "SNDID_BOWELRL", "SNDVOL_BOWELRL",
    "PULSE_INTENSITY"};
// These limits are positions in the table above, so an item inserted before or inside the hardware
// block shifts them.
constexpr int kHardwareFirst = 71;  // inputs 71 to 84 are hardware items
constexpr int kHardwareLast = 84;

// Slot order as in enum ActiveInput; setup adds the aliases in this order.
const char* const kActiveInputs[7] = {"PATIENT_TIME", "SNDID_BREATH_HEAD", "MSEIZURES", "VTN", "INTUBATION", "PM", "TIN"};
enum ActiveInput { IN_PATIENT_TIME = 0, IN_BREATH_SOUND, IN_SEIZURES, IN_VTN, IN_INTUBATION, IN_PM, IN_TIN };

// The output of passive input i: "HW_" + the alias, the hardware items without their "HW_", and
// the two exceptions.
std::string passiveOutput(int i) {
    // Examples: SBP gives HW_SBP, and HW_PACING gives PACING. The exceptions are tested first
    // because HW_BATTERY_A lies in the hardware range and would otherwise become BATTERY_A.
    const std::string alias = kPassiveInputs[i];
    if (alias == "SNDVOL_SPEECHVOICE") return "HW_SNDVOL_THROAT";
    if (alias == "HW_BATTERY_A") return "BATTERY";
    if (i >= kHardwareFirst && i <= kHardwareLast) return alias.substr(3);
    return "HW_" + alias;
}

// The input's index serves as the output's index, which holds only because setup adds both lists
// in the same order. The value is handed on as it comes, without a test for finite numbers. Output
// 94, the delivery mode, has no input and is never reached from here.
int relayInput(SEControlComponentIO* io, int32_t index, int32_t, float value) {
    return setSEControlComponentOutput(io, index, SEP_NO_PATIENT, value);
}

// Shared by both components; the active one deletes its private state first. The outputs are
// cleared before the IO they belong to is released, and only if a patient is attached. The
// component itself is not deleted here.
int releaseSelvi(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSESelviControlsSource);
        return -1;
    }
    if (c->io.sep != nullptr) clearSEControlComponentOutputs(&c->io);
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

// Must run before the IO descriptor is built, which takes displayName. Both copies stop one byte
// short of the buffer, so the last byte has to be zero already for a long name to end properly.
void nameComponent(SEControlComponent* c, const SEKindCode& kind, ORVASimulationEngine* engine) {
    std::strncpy(c->displayName, kind.name, sizeof c->displayName - 1);
    c->kind.code = kind.code;
    std::strncpy(c->kind.name, kind.name, sizeof c->kind.name - 1);
    c->engine = engine;
}

// The active control's state: the hold-off left (s) and the patient time last seen (ms).
struct SelviActiveState {
    float holdOff = 0.0f;
    float lastPatientTime = 0.0f;
};
SelviActiveState* activeState(SEControlComponent* c) {
    return c == nullptr ? nullptr : static_cast<SelviActiveState*>(c->privateData);
}
// The cycle indexes seven inputs and one output without further checks, so the sizes are tested
// here first.
bool activeReady(SEControlComponent* c) {
    return activeState(c) != nullptr && c->io.sep != nullptr && c->io.inputs.values.size() == 7 &&
           c->io.outputs.values.size() == 1;
}

// Begin reads the inputs for the first cycle, and each later cycle works on the reading taken
// after the sleep. The loop runs until threadFlag is no longer 1.
void activeThread(SEControlComponent* c) {
    if (beginSESelviActiveControl(c) != 0) return;
    while (c->threadFlag.load() == 1) {
        cycleSESelviActiveControl(c);
        std::this_thread::sleep_for(std::chrono::microseconds(kActiveCycleUs));
        processSEControlComponentInputs(&c->io);
    }
    endSESelviActiveControl(c);
}

// The cycle works on the private state, so the thread must have ended before this is called.
int releaseSelviActive(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSESelviControlsSource);
        return -1;
    }
    delete activeState(c);
    c->privateData = nullptr;
    return releaseSelvi(c);
}

}  // namespace

SEControlComponent* createSelviPassiveControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    // The null test comes first so that the init call never sees a null component; deleting null
    // afterwards does nothing.
    if (c == nullptr || initSEControlComponent(c) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSESelviControlsSource) << "failed";
        delete c;
        return nullptr;
    }
    // No thread procedure is set, because the relay does all its work in the input handler.
    c->setup = setupSelviPassiveControl;
    c->release = releaseSelvi;
    return c;
}

int setupSelviPassiveControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSESelviControlsSource);
        return -1;
    }
    nameComponent(c, SE_KIND_SELVI_PASSIVE, engine);
    // One more output than inputs: the extra one is HW_DELIVERY_MODE, which is written at set-up
    // and not relayed.
    const SEControlComponentDescriptor d{c->displayName, 94, 95, relayInput, nullptr, getORVASimulationEnginePatient(engine),
                                         c};
    if (initSEControlComponentIO(&c->io, &d) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSESelviControlsSource) << "Failed";
        return -1;
    }
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSESelviControlsSource) << "Failed";
        // The engine did not take the IO, so it is released here before the failure is returned.
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    c->id = id;
    c->io.id = id;
    for (const char* alias : kPassiveInputs) {
        if (addSEControlComponentInputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSESelviControlsSource) << "Error adding an input for SelviPassiveControl: " << alias;
            return -1;
        }
    }
    // Outputs 0 to 93 must be added in the order of the inputs, since relayInput uses one index
    // for both; the delivery mode comes last so that it shifts none of them.
    for (int i = 0; i < 95; ++i) {
        const std::string alias = i < 94 ? passiveOutput(i) : std::string("HW_DELIVERY_MODE");
        if (addSEControlComponentOutputByAlias(c, alias.c_str()) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSESelviControlsSource) << "Error adding an output for SelviPassiveControl: " << alias;
            return -1;
        }
    }
    const SEDataItem* mode = findSEDataItemByAlias("HW_DELIVERY_MODE");
    // No input feeds this item, so its value is written to the patient directly. If the alias is
    // not found or has no binding, the write is left out and set-up still succeeds.
    if (mode != nullptr && mode->binding != nullptr) writeSEPatientItemByName(c, mode->binding->name, 6.0f);
    return 0;
}

// Returns null if either allocation fails, and deletes the component when only the state could not
// be allocated. From then on the state belongs to the component and goes in releaseSelviActive.
SEControlComponent* createSelviActiveControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    auto* s = new (std::nothrow) SelviActiveState;
    if (s == nullptr) {
        delete c;
        return nullptr;
    }
    initSEControlComponent(c);
    c->privateData = s;
    c->setup = setupSelviActiveControl;
    c->release = releaseSelviActive;
    c->threadProcedure = activeThread;
    return c;
}

int setupSelviActiveControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSESelviControlsSource);
        return -1;
    }
    nameComponent(c, SE_KIND_SELVI_ACTIVE, engine);
    // No input handler is given, because the thread reads the inputs itself between cycles.
    const SEControlComponentDescriptor d{c->displayName, 7, 1, nullptr, nullptr, getORVASimulationEnginePatient(engine), c};
    if (initSEControlComponentIO(&c->io, &d) != 0) return -1;
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    c->id = id;
    c->io.id = id;
    for (const char* alias : kActiveInputs) {
        if (addSEControlComponentInputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSESelviControlsSource) << "Error adding an input for SelviActiveControl: " << alias;
            return -1;
        }
    }
    if (addSEControlComponentOutputByAlias(c, "HW_SNDID_BREATH_HEAD") == -1) {
        CSLOG(seSetupFailureLevel(engine), kSESelviControlsSource) << "Error adding an output for SelviActiveControl: HW_SNDID_BREATH_HEAD";
        return -1;
    }
    return 0;
}

int beginSESelviActiveControl(SEControlComponent* c) {
    if (!activeReady(c)) {
        CS_ARGCHECK_TRACE(kSESelviControlsSource);
        return -1;
    }
    SelviActiveState* s = activeState(c);
    detachSEControlComponentIOProcessing(&c->io);
    // The sound slot starts silent. The hold-off starts at 0, so the first cycle may already let
    // the sound play if its other conditions hold.
    c->io.outputs.values[0] = 0.0f;
    processSEControlComponentInputs(&c->io);
    *s = SelviActiveState{};
    s->lastPatientTime = c->io.inputs.values[IN_PATIENT_TIME];
    return 0;
}

// Works out the mute state afresh in each cycle from the current inputs; only the hold-off and the
// patient time carry over. The hold-off is brought up to date first, because the mute decision
// uses it.
int cycleSESelviActiveControl(SEControlComponent* c) {
    if (!activeReady(c)) {
        CS_ARGCHECK_TRACE(kSESelviControlsSource);
        return -1;
    }
    SelviActiveState* s = activeState(c);
    const float* in = c->io.inputs.values.data();
    // Each cycle with a pressure of 3 or more sets the full 10 s again, so the time runs only once
    // the pressure has dropped. If the last such cycle is at 20000 ms, a cycle at 20010 ms leaves
    // 9.99 s and the hold-off ends at about 30000 ms.
    if (in[IN_PM] >= 3.0f) {
        s->holdOff = kHoldOffSeconds;
    } else if (s->holdOff > 0.0f) {
        // Only patient time that went forward runs the hold-off down (paused: none; a rewind or a
        // value that is not finite: none).
        const float elapsed = (in[IN_PATIENT_TIME] - s->lastPatientTime) / 1000.0f;
        if (std::isfinite(elapsed) && elapsed > 0.0f) s->holdOff -= elapsed;
    }
    // The comparisons are written as "not greater" so that NaN in VTN or TIN mutes; a NaN in the
    // intubation or seizure input differs from 0 and mutes as well. A VTN of exactly 1 is still
    // muted.
    const bool mute = !(in[IN_VTN] > 1.0f) || !(in[IN_TIN] > 0.0f) || in[IN_INTUBATION] != 0.0f || s->holdOff > 0.0f ||
                      in[IN_SEIZURES] != 0.0f;
    const float sound = in[IN_BREATH_SOUND];
    // Muting sends sound 0. A sound number that is not finite is treated the same way and does not
    // reach the hardware.
    c->io.outputs.values[0] = mute || !std::isfinite(sound) ? 0.0f : sound;
    // The time is also taken over after a rewind, so counting goes on from the new position. From
    // 25000 back to 5000 ms nothing is taken off, and the next cycle at 5010 ms takes off 0.01 s.
    if (std::isfinite(in[IN_PATIENT_TIME])) s->lastPatientTime = in[IN_PATIENT_TIME];
    return writeSEControlComponentOutputs(&c->io);
}

int endSESelviActiveControl(SEControlComponent* c) {
    if (!activeReady(c)) {
        CS_ARGCHECK_TRACE(kSESelviControlsSource);
        return -1;
    }
    return writeSEControlComponentOutputs(&c->io);
}

// The last subtraction can overshoot, so the result may be slightly below 0: 0.004 s left less a
// 0.01 s step gives -0.006. Treat 0 or less as no hold-off.
float getSESelviBreathHoldOff(SEControlComponent* c) {
    SelviActiveState* s = activeState(c);
    return s == nullptr ? 0.0f : s->holdOff;
}
