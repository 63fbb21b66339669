// EyeControl (5) and LCWMControl (6; 516 for the GNX and Selvi products). Neither has a thread
// or private state: both act in their input-changed callbacks on the component-array thread.
#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASETraumaControls.h"
#include "ORVASimulationEngine.h"

#include <cmath>

namespace {

// Computes mannequin outputs from patient values, and a few patient values from mannequin
// readings, for the eyes and for the lungs and chest wall. Each setup registers its inputs and
// outputs by alias in table order, so the index constants must match the tables. A changed input
// reaches the control's callback, which recalculates only the affected entries of the output array
// and then has the outputs written. Nothing is remembered between calls except the input and
// output arrays in the IO block.
const char* const kSEEyeLungControlsSource = "ORVASEControlComponent";

// ---- eyes -------------------------------------------------------------------------------------
constexpr int32_t kEyeInputs = 10;
constexpr int32_t kEyeOutputs = 6;
// EYESBSPD and HW_EYESBSPD appear twice, once for each side.
const char* const kEyeIn[kEyeInputs] = {"EYESPDL", "EYEBML", "EYESBSPD", "EYESPDR", "EYEBMR",
                                        "EYESBSPD", "SAO2",   "VTN",      "RR",      "BLOCKADE"};
// Same order as the first six inputs, so an input index from 0 to 5 is also the index of its
// output. The callback and updateEyeBlink both depend on this.
const char* const kEyeOut[kEyeOutputs] = {"HW_EYESPDL", "HW_EYEBML", "HW_EYESBSPD",
                                          "HW_EYESPDR", "HW_EYEBMR", "HW_EYESBSPD"};
// Positions in kEyeIn; reordering that table means changing these too. The values from EYE_SAO2
// upwards must stay last, since the callback tests for them with a single comparison.
enum : int32_t { EYE_BML = 1, EYE_BMR = 4, EYE_SAO2 = 6, EYE_VTN = 7, EYE_RR = 8, EYE_BLOCKADE = 9 };
// Blink mode that asks for the calculated value; other modes are passed to the mannequin as they
// are.
constexpr float kBlinkAutomatic = 2.0f;

// modeIndex is EYE_BML or EYE_BMR and selects both the mode input and the output of the same eye.
void updateEyeBlink(SEControlComponentIO* io, int32_t modeIndex) {
    const float* in = io->inputs.values.data();
    const float mode = in[modeIndex];
    io->outputs.values[static_cast<size_t>(modeIndex)] =
        mode == kBlinkAutomatic ? eyeAutomaticBlink(in[EYE_SAO2], in[EYE_BLOCKADE], in[EYE_RR], in[EYE_VTN]) : mode;
}

// ---- lung and chest wall ----------------------------------------------------------------------
constexpr int32_t kLungInputs = 11;
constexpr int32_t kLungOutputs = 10;
// The last six entries form two groups of three in the same order, left then right, so
// updateLCWMSide can serve both with an offset.
const char* const kLungIn[kLungInputs] = {"CO2EN", "ETCO2", "HW_CCDEPTH", "HW_PM", "HW_INTUBATION", "FESBL",
                                          "FAL",   "VIPLL", "FESBR",      "FAR",   "VIPLR"};
const char* const kLungOut[kLungOutputs] = {"PCC",     "PM",  "INTUBATION",    "HW_CO2EN", "HW_FESBL",
                                            "HW_FAL",  "HW_CWDISTENTL", "HW_FESBR", "HW_FAR", "HW_CWDISTENTR"};
enum : int32_t {
    LUNG_IN_ETCO2 = 1,
    LUNG_IN_CCDEPTH = 2,
    LUNG_IN_PM = 3,
    LUNG_IN_INTUBATION = 4,
    LUNG_IN_LEFT = 5,   // FESBL, FAL, VIPLL
    LUNG_IN_RIGHT = 8,  // FESBR, FAR, VIPLR
};
enum : int32_t {
    LUNG_OUT_PCC = 0,
    LUNG_OUT_PM = 1,
    LUNG_OUT_INTUBATION = 2,
    LUNG_OUT_CO2EN = 3,
    LUNG_OUT_LEFT = 4,   // HW_FESBL, HW_FAL, HW_CWDISTENTL
    LUNG_OUT_RIGHT = 7,  // HW_FESBR, HW_FAR, HW_CWDISTENTR
};
// A depth of 1.5 gives a PCC of 60.
constexpr float kCompressionScale = 40.0f;   // PCC per unit of compression depth
constexpr float kCapnographyETCO2 = 15.0f;   // mmHg end-tidal CO2 from which the sensor shows CO2
constexpr float kDistensionVolume = 500.0f;  // ml of pleural air above which the chest wall bulges

// A mannequin value bound for the patient: only a finite one replaces the output.
void fromMannequin(float* output, float value) {
    if (std::isfinite(value)) *output = value;
}

void updateLCWMAirwayOutputs(SEControlComponentIO* io) {
    const float* in = io->inputs.values.data();
    float* out = io->outputs.values.data();
    // The limit itself counts: 15 switches the output to 1, 14.9 to 0. A value that is not a
    // number also gives 0.
    out[LUNG_OUT_CO2EN] = in[LUNG_IN_ETCO2] >= kCapnographyETCO2 ? 1.0f : 0.0f;
    fromMannequin(&out[LUNG_OUT_PM], in[LUNG_IN_PM]);
}

// Both sides share this code: the left maps inputs 5 to 7 onto outputs 4 to 6, the right inputs 8
// to 10 onto outputs 7 to 9.
void updateLCWMSide(SEControlComponentIO* io, bool right) {
    const float* in = io->inputs.values.data() + (right ? LUNG_IN_RIGHT : LUNG_IN_LEFT);
    float* out = io->outputs.values.data() + (right ? LUNG_OUT_RIGHT : LUNG_OUT_LEFT);
    out[0] = in[0];  // FESB: breath-sound flag
    out[1] = in[1];  // FA
    // Strictly above the limit: 500 leaves the chest wall flat, 501 makes it bulge.
    out[2] = in[2] > kDistensionVolume ? 1.0f : 0.0f;
}

}  // namespace

float eyeAutomaticBlink(float sao2, float blockade, float rr, float vtn) {
    // All three conditions must hold. With sao2 97, blockade 0, rr 12 and vtn 500 the product is
    // 6000 and the eye blinks; rr 3 with vtn 400 gives 1200 and it does not. An input that is not
    // a number fails its comparison and gives 0.
    return sao2 >= 75.0f && blockade <= 30.0f && rr * vtn >= 1500.0f ? 1.0f : 0.0f;
}

// ---- EyeControl -------------------------------------------------------------------------------
SEControlComponent* createEyeControl() { return createSETraumaComponent(setupEyeControl, releaseEyeControl, nullptr); }

// Adds the items in table order and stops at the first one that fails, because the callback finds
// values purely by position.
int setupEyeControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSETraumaSetup(c, engine, SE_KIND_EYE, kEyeInputs, kEyeOutputs, eyeControlInputChanged) != 0) return -1;
    for (const char* alias : kEyeIn) {
        if (addSETraumaItem(c, alias, 0) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSEEyeLungControlsSource) << "Error adding an input for EyeControl: " << alias;
            return -1;
        }
    }
    for (const char* alias : kEyeOut) {
        if (addSETraumaItem(c, alias, 1) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSEEyeLungControlsSource) << "Error adding an output for EyeControl: " << alias;
            return -1;
        }
    }
    return 0;
}

int releaseEyeControl(SEControlComponent* c) { return releaseSETraumaComponent(c); }

int eyeControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t, float value) {
    // The array sizes are checked before any access, because the code below indexes the arrays
    // without further tests.
    if (io == nullptr || io->owner == nullptr || !hasSETraumaIO(io, kEyeInputs, kEyeOutputs) || index < 0 ||
        index >= kEyeInputs) {
        CS_ARGCHECK_TRACE(kSEEyeLungControlsSource);
        return -1;
    }
    int result = 0;
    // A change in one of the vital values affects both eyes, but only those in automatic mode get
    // a recalculated blink; the others are set to their mode again.
    if (index >= EYE_SAO2) {
        updateEyeBlink(io, EYE_BML);
        updateEyeBlink(io, EYE_BMR);
    } else if (index == EYE_BML || index == EYE_BMR) {
        // A new mode concerns its own eye only.
        updateEyeBlink(io, index);
    } else {
        // Pupil and the remaining eye inputs, 0, 2, 3 and 5, are copied unchanged to the output
        // with the same index.
        result = setSEControlComponentOutput(io, index, SEP_NO_PATIENT, value);
    }
    writeSEControlComponentOutputs(io);
    return result;
}

// ---- LCWMControl ------------------------------------------------------------------------------
SEControlComponent* createLCWMControl() {
    return createSETraumaComponent(setupLCWMControl, releaseLCWMControl, nullptr);
}

int setupLCWMControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSETraumaSetup(c, engine, SE_KIND_LCWM, kLungInputs, kLungOutputs, lcwmControlInputChanged) != 0) {
        return -1;
    }
    // The tables are walked in order, which gives each item the index its LUNG_ constant names.
    for (const char* alias : kLungIn) addSETraumaItem(c, alias, 0);
    for (const char* alias : kLungOut) addSETraumaItem(c, alias, 1);
    // No compression and no airway pressure until the mannequin reports them.
    writeSEPatientItemByName(c, "HW_CCDEPTH", 0.0f);
    writeSEPatientItemByName(c, "HW_PM", 0.0f);
    return 0;
}

int releaseLCWMControl(SEControlComponent* c) { return releaseSETraumaComponent(c); }

// Each input belongs to one group of outputs, and only that group is recalculated; the other
// outputs keep their earlier values.
int lcwmControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t, float value) {
    if (io == nullptr || io->owner == nullptr || !hasSETraumaIO(io, kLungInputs, kLungOutputs) || index < 0 ||
        index >= kLungInputs) {
        CS_ARGCHECK_TRACE(kSEEyeLungControlsSource);
        return -1;
    }
    float* out = io->outputs.values.data();
    if (index == 0 || index == LUNG_IN_ETCO2 || index == LUNG_IN_PM) {
        updateLCWMAirwayOutputs(io);
    } else if (index == LUNG_IN_CCDEPTH) {
        // A reading that is infinite or not a number stays so after scaling and is ignored,
        // leaving the previous PCC in place.
        fromMannequin(&out[LUNG_OUT_PCC], kCompressionScale * value);
    } else if (index == LUNG_IN_INTUBATION) {
        fromMannequin(&out[LUNG_OUT_INTUBATION], value);
    } else {
        // Indexes 5 to 7 are the left side and 8 to 10 the right. One changed value refreshes all
        // three outputs of its side.
        updateLCWMSide(io, index >= LUNG_IN_RIGHT);
    }
    writeSEControlComponentOutputs(io);
    return 0;
}
