// SoundControl (kind 9): the patient's sound selections (sound id and volume per body location)
// to the mannequin's sound hardware; the breath sounds of a lung side are silenced while its
// intrapleural volume marks a collapsed lung (above 500). No thread: everything happens in the
// input callback, on the component-array thread.
//
// Inputs  0 VIPLL, 1 VIPLR; per location i from 2 + 2i: SNDID_<loc>, SNDVOL_<loc>.
// Outputs 0 HW_VIPLL, 1 HW_VIPLR; per location i from 2 + 2i: HW_SNDID_<loc>, HW_SNDVOL_<loc>.
// SPEECH and VOICE share one volume: SNDVOL_SPEECHVOICE and HW_SNDVOL_SPEECHVOICE.
#pragma once

#include "ORVASEControlComponent.h"
#include "ORVASEControlComponentEntrance.h"

#include <cstdint>
#include <vector>

struct ORVASimulationEngine;

constexpr float SOUND_COLLAPSED_LUNG_VOLUME = 500.0f;

struct SoundLocation {
    int32_t index;
    char name[32];
    int32_t firstInput;   // 2 + 2 x index
    int32_t firstOutput;  // 2 + 2 x index
};

struct SoundControlState {
    std::vector<SoundLocation> locations;
};

SEControlComponent* createSoundControl();
int setupSoundControl(SEControlComponent* component, ORVASimulationEngine* engine);
int releaseSoundControl(SEControlComponent* component);
int addSoundControlLocation(SEControlComponent* component, const SESoundLocationEntry* entry);
int soundControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);
SoundControlState* getSoundControlState(SEControlComponent* component);
