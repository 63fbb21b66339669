// The mannequin's wound and chest components:
//   BleedingControl (2)         hemorrhage channels: bleeding rates to the mannequin, blood loss,
//                               pain and treatment stage to the patient, limb tourniquet flags
//   EyeControl (5)              pupils and blinks, automatic blink from the vital signs
//   LCWMControl (6, 516)        lung and chest wall: compressions, airway pressure and
//                               intubation to the patient; capnography, lung-sound and
//                               distension flags to the mannequin
//   NeedleChestTubeControl (7)  needle decompression and chest tubes, draining the pleural
//                               air every 120 ms on its own thread
//
// Values that the mannequin reports and that reach a patient variable are passed on only when
// they are finite; a non-finite report leaves the patient's value as it was.
#pragma once

#include "ORVASEControlComponent.h"

#include <cstdint>
#include <vector>

struct ORVASimulationEngine;
struct SEKindCode;

// Float to int32 toward zero, saturated at the int32 range; NaN gives 0.
int32_t seSaturatingInt(float value);

// ---- shared by the kinds above ----------------------------------------------------------------
// A component record with its setup and release (and thread procedure, or null); null when out
// of memory.
SEControlComponent* createSETraumaComponent(int (*setup)(SEControlComponent*, ORVASimulationEngine*),
                                            int (*release)(SEControlComponent*),
                                            void (*thread)(SEControlComponent*));
// The head of every setup: display name and kind, IO descriptor, place in the engine's array.
// 0, or -1 (the IO released again when the array refused the component).
int beginSETraumaSetup(SEControlComponent* component, ORVASimulationEngine* engine, const SEKindCode& kind,
                       int32_t inputs, int32_t outputs, SEControlComponentCallback inputChanged);
// Adds an input (direction 0) or output (1) by alias. The framework's result: the new count, or
// -1 when the item could not be added. When only the patient refused to exchange it, the item
// still takes its place in the set (it is then exchanged with the mannequin alone), so that the
// fixed positions of the items after it stay right; the result is -1 all the same.
int32_t addSETraumaItem(SEControlComponent* component, const char* alias, int32_t direction);
// Releases the IO and clears the operations; safe to call twice.
int releaseSETraumaComponent(SEControlComponent* component);
// True when the component's sets hold at least the given numbers of items.
bool hasSETraumaIO(const SEControlComponentIO* io, size_t inputs, size_t outputs);

// ---- BleedingControl ----------------------------------------------------------------------------
constexpr int32_t BLEEDING_FIXED_INPUTS = 2;    // MAP, FLUSH
constexpr int32_t BLEEDING_FIXED_OUTPUTS = 9;   // BL .. HEMCTRL_RIGHTLEG
constexpr int32_t BLEEDING_CHANNEL_INPUTS = 5;  // HEMEN, HEMTYPE, HEMSIZE, HEMLOC, HW_HEMCTRL
constexpr int32_t BLEEDING_CHANNEL_OUTPUTS = 4; // HEMCTRL, HW_HEMRATE, HW_HEMTYPE, HW_HEMLOC
constexpr int32_t BLEEDING_LOCATION_NONE = 127;

struct BleedingChannel {
    int32_t index;        // position in the channel list
    char name[32];        // "CH<n>"
    int32_t firstInput;   // position of HEMEN_CH<n> in the input set
    int32_t firstOutput;  // position of HEMCTRL_CH<n> in the output set
};

SEControlComponent* createBleedingControl();
int setupBleedingControl(SEControlComponent* component, ORVASimulationEngine* engine);
int addBleedingControlChannel(SEControlComponent* component, const char* channelName);
int releaseBleedingControl(SEControlComponent* component);
int bleedingControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);
// The channels of a set-up component, or null.
const std::vector<BleedingChannel>* getBleedingChannels(SEControlComponent* component);

// The bleed-rate table: the rate for the first band whose MAP limit is at or above `map`, at
// type and size 0..3 (another type or size: 0). False (rate untouched) when no band matches:
// MAP above 500 or not a number.
bool lookUpBleedingRate(float map, int32_t type, int32_t size, float* rate);
// The pain table at type and size 0..3; 0 for any other type or size.
float lookUpBleedingPain(int32_t type, int32_t size);

// ---- EyeControl -------------------------------------------------------------------------------
SEControlComponent* createEyeControl();
int setupEyeControl(SEControlComponent* component, ORVASimulationEngine* engine);
int releaseEyeControl(SEControlComponent* component);
int eyeControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);
// 1 when the eye blinks by itself: SAO2 >= 75 %, BLOCKADE <= 30 %, RR x VTN >= 1500; else 0.
float eyeAutomaticBlink(float sao2, float blockade, float rr, float vtn);

// ---- LCWMControl ------------------------------------------------------------------------------
SEControlComponent* createLCWMControl();
int setupLCWMControl(SEControlComponent* component, ORVASimulationEngine* engine);
int releaseLCWMControl(SEControlComponent* component);
int lcwmControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);

// ---- NeedleChestTubeControl -------------------------------------------------------------------
constexpr int32_t NEEDLE_DRAIN_PERIOD_US = 120000;
constexpr float NEEDLE_DRAIN_PER_TICK = 65.4f;  // ml of pleural air per 120 ms through a needle

SEControlComponent* createNeedleChestTubeControl();
int setupNeedleChestTubeControl(SEControlComponent* component, ORVASimulationEngine* engine);
int releaseNeedleChestTubeControl(SEControlComponent* component);
int needleChestTubeInputChanged(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);
// One 120 ms drain of both sides (the thread's cycle; tests call it as a step). Takes the
// component array's lock (the input set belongs to the array thread) and then the component's
// mutex (the output set is shared with the input-changed callback). 0, or -1 for a component
// without its complete IO.
int stepNeedleChestTubeDrain(SEControlComponent* component);
void needleChestTubeThread(SEControlComponent* component);
