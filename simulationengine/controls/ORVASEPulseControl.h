// PulseControl (kind 8): the palpable pulses, the arm cuffs and the Korotkoff phases. For each
// pulse site it decides whether the hardware pulse is driven (the patient's pulse setting, the
// systolic pressure, cuff occlusion, tourniquets) and mirrors the hardware's palpation sensors
// back to the patient; it passes the cuff pressures from the hardware to the patient and gives
// the Korotkoff phase under each cuff. No thread: everything happens in the input callback, on
// the component-array thread.
//
// Inputs  0 HW_CUFFL, 1 HW_CUFFR, 2 SBP, 3 DBP, 4 ABP_SYNC, 5..8 HEMCTRL_LEFTARM, _RIGHTARM,
//         _LEFTLEG, _RIGHTLEG; then per site i from 9 + 6i: PULEN_<s>_L/_R, HW_PULDETECT_<s>_L/_R,
//         PULDEF_<s>_L/_R.
// Outputs 0 HW_KSOUNDL, 1 HW_KSOUNDR, 2 CUFFL, 3 CUFFR, 4 HW_ABP_SYNC, 5 PULDETECT (bits 0 and 1
//         of the last updated site's sensors, as raw bits in the float slot); then per site from
//         6 + 4i: PULDETECT_<s>_L/_R, HW_PULEN_<s>_L/_R.
// A site with one side has no "_L"/"_R" suffix and takes each of its items twice.
#pragma once

#include "ORVASEControlComponent.h"

#include <cstdint>
#include <vector>

struct ORVASimulationEngine;

constexpr int32_t PULSE_FIXED_INPUTS = 9;
constexpr int32_t PULSE_FIXED_OUTPUTS = 6;
constexpr float PULSE_BRACHIAL_OCCLUSION = 10.0f;

struct PulseSite {
    int32_t index;
    char name[32];
    int32_t firstInput;   // 9 + 6 x index
    int32_t firstOutput;  // 6 + 4 x index
};

struct PulseControlState {
    std::vector<PulseSite> sites;
    int32_t radial = -1;
    int32_t brachial = -1;
    float brachialOcclusion = PULSE_BRACHIAL_OCCLUSION;
};

// The Korotkoff phase (1..5) for the fraction f = (cuff - DBP) / (SBP - DBP), 0 when none
// matches (also for SBP = DBP and values that are not numbers).
int32_t korotkoffPhase(float cuff, float sbp, float dbp);

SEControlComponent* createPulseControl();
int setupPulseControl(SEControlComponent* component, ORVASimulationEngine* engine);
int releasePulseControl(SEControlComponent* component);
int addPulseControlSite(SEControlComponent* component, const char* name, int32_t sides);
int pulseControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);
PulseControlState* getPulseControlState(SEControlComponent* component);
