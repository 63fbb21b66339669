// The Dorvic product's own control components:
//   DorvicAirwayControl (257)   airway obstruction commands, anxiety, pneumothorax and upper-airway levels
//   DorvicEyeControl (261)      lids, gaze, pupils and redness of both eyes; the consciousness category
//   DorvicLCWMControl (262)     airway pressure and intubation to the patient, lungs and chest wall to the mannequin
//   DorvicSoundControl (265)    breath, speech, voice, scream and trauma sounds; the active sound; the medics request
//   DorvicXControl (267)        the eye and sound player's shared block
//
// Every component keeps its place of each input and output by the order in which it adds its
// aliases ("logical" positions); an alias the framework refuses leaves its place empty (reads 0,
// writes go nowhere) instead of moving every later place down.
//
// Concurrency (sound, eye and data-exchange controls, which have a thread of their own): the
// input-changed handler runs on the component array's thread with the array lock held; the
// component's own cycle takes the array lock and then the component mutex, so the two never run
// at once and the cycle reads the inputs the array thread writes under the same lock. Private
// state and output values are only touched under the component mutex.
#pragma once

#include "ORVASEControlComponent.h"

#include <cstdint>
#include <string>
#include <vector>

struct ORVASimulationEngine;

// Clock and random source of a component with a thread: wall-clock microseconds since 1970 and a
// uniform draw in [0, 1]. Tests replace them; the defaults read the system clock and orvaRand.
struct SEDorvicEnvironment {
    int64_t (*nowUs)(void* context);
    float (*uniform)(void* context);
    void* context;
};
// Sets the clock and random source of a Dorvic sound, eye or data-exchange control; -1 for any
// other component.
int setSEDorvicEnvironment(SEControlComponent* component, const SEDorvicEnvironment* environment);

// Whole part of a patient or peer value, saturated to the 32-bit range; NaN gives 0.
int32_t seDorvicWholePart(float value);
// A 32-bit integer carried bit for bit in a float slot, and back.
float seDorvicBitsToFloat(int32_t bits);
int32_t seDorvicFloatToBits(float value);

// ---- sound control (265) ------------------------------------------------------------------------
constexpr int32_t SE_DORVIC_SOUND_FIXED_INPUTS = 19;
constexpr int32_t SE_DORVIC_SOUND_FIXED_OUTPUTS = 4;
constexpr int32_t SE_DORVIC_SOUND_MAX_LOCATIONS = 16;
constexpr int32_t SE_DORVIC_NO_SOUND = -1;

// One entry of a sound location list: {location name, 32-bit word 0}.
struct SEDorvicLocationEntry {
    char name[32];
    int32_t word;
};

// The process-wide e-field flag as the sound control reads it: the start-up setting that
// "-noefield" clears (set before the engine attaches a patient).
void setSEDorvicEFieldFlag(uint8_t on);
uint8_t getSEDorvicEFieldFlag();

// The trauma identifier: kind << 28 with the pressure, rate and state bits; -1 for kinds below 0,
// 3 to 7 and above 10.
int32_t buildSEDorvicTraumaId(int32_t kind, float sbp, float fn, int32_t state, int32_t medics, int32_t painLocation);

SEControlComponent* createDorvicSoundControl();
int setupDorvicSoundControl(SEControlComponent* component, ORVASimulationEngine* engine);
int addDorvicSoundControlLocation(SEControlComponent* component, const SEDorvicLocationEntry* entry);
// The thread's start (timers, state, first outputs) and one 120 ms cycle without its sleep.
int beginDorvicSoundControl(SEControlComponent* component);
int stepDorvicSoundControl(SEControlComponent* component);

// ---- airway (257) and lung and chest wall (262) ----------------------------------------------------
SEControlComponent* createDorvicAirwayControl();
int setupDorvicAirwayControl(SEControlComponent* component, ORVASimulationEngine* engine);
SEControlComponent* createDorvicLCWMControl();
int setupDorvicLCWMControl(SEControlComponent* component, ORVASimulationEngine* engine);

// ---- eye control (261) ----------------------------------------------------------------------------
// The consciousness category 0 (awake) to 4 from oxygen saturation (%) and mean pressure (mmHg).
int32_t seDorvicConsciousnessCategory(float sao2, float map);
SEControlComponent* createDorvicEyeControl();
int setupDorvicEyeControl(SEControlComponent* component, ORVASimulationEngine* engine);
int beginDorvicEyeControl(SEControlComponent* component);
int stepDorvicEyeControl(SEControlComponent* component);

// ---- data exchange (267) and its shared block ------------------------------------------------------
// Block layout (host byte order), shared with the eye and sound player.
constexpr int32_t SE_DORVIC_BLOCK_SIZE = 76;
constexpr int32_t SE_DORVIC_BLOCK_COMMANDS = 0;     // 15 floats: the control's inputs in order
constexpr int32_t SE_DORVIC_BLOCK_HEARTBEAT = 60;   // int32 seconds, int32 microseconds since 1970 UTC
constexpr int32_t SE_DORVIC_BLOCK_SOUNDREADY = 68;  // float, written by the player
constexpr int32_t SE_DORVIC_BLOCK_RUNFLAG = 72;     // byte: 1 running, 0 paused
constexpr int32_t SE_DORVIC_COMMAND_COUNT = 15;
constexpr const char* SE_DORVIC_BLOCK_DEFAULT_NAME = "dorvicXControlSHM";
// The environment setting that names the block (two engines on one host each need their own; the
// player reads the same setting).
constexpr const char* SE_DORVIC_BLOCK_ENVIRONMENT = "PELLAMAR_DORVIC_BLOCK";

// The name under which the next data-exchange controls create their block (a setting: the one
// set here, else PELLAMAR_DORVIC_BLOCK when set and not empty, else "dorvicXControlSHM"). Names of
// 512 characters or more are refused (-1).
int setSEDorvicBlockName(const char* name);
std::string getSEDorvicBlockName();

// Null when the block cannot be created, mapped or has the wrong size.
SEControlComponent* createDorvicXControl();
int setupDorvicXControl(SEControlComponent* component, ORVASimulationEngine* engine);
// One 100 ms heartbeat cycle without its sleep.
int stepDorvicXControl(SEControlComponent* component);
// The mapped block of a data-exchange control, or null.
void* getDorvicXControlBlock(SEControlComponent* component);

// ---- entrance adders of the Dorvic module ----------------------------------------------------------
// The simple adders: the setup's result, or 1 when it returned 0; below 0 on failure.
int addDorvicAirwayControlEntrance(ORVASimulationEngine* engine);
int addDorvicEyeControlEntrance(ORVASimulationEngine* engine);
int addDorvicLCWMControlEntrance(ORVASimulationEngine* engine);
int addDorvicXControlEntrance(ORVASimulationEngine* engine);
// The sound control with one location per list entry: -1 when setup fails (the component is
// released); otherwise the OR of the setup's and the locations' results, 1 when that is 0.
int addDorvicSoundControlEntrance(ORVASimulationEngine* engine, const std::vector<SEDorvicLocationEntry>* locations);
// The Dorvic location list (BREATH, SPEECH, VOICE, SCREAM, TRAUMA) given to the sound adder.
int addDorvicSoundLocations(ORVASimulationEngine* engine);
