// Scenario records (log source "ScenarioRecords"): the in-memory form of a scenario that every
// part of the scenario engine works on, the object references that name its objects on the
// wire, the operator, comparison, kind and nature codes, the status code the list replies send,
// and the array growth rules.
//
// Ownership: the engine owns each Scenario; a Scenario owns its state array and its custom
// variables; a state owns its event array, its executed flags and its transition array; a
// medical-condition event owns its child statements and their executed flags. All arrays are
// plain zero-filled heap blocks (calloc) released by freeScenarioContents / freeScenarioEvent.
//
// Text fields hold their text NUL-terminated when it is shorter than the field; a text that
// fills its field exactly (a 32-byte variable name, a 128-byte counted text) has no terminator.
// Compare and copy them with the bounded helpers below.
#pragma once

#include "ORVASync.h"
#include "ORVATime.h"
#include "Scheduler.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// ---- codes --------------------------------------------------------------------------------
// Operators (`ScenarioOperator::op`).
constexpr int32_t OPERATOR_SET = 0x9010001;
constexpr int32_t OPERATOR_ONSET = 0x9010002;
constexpr int32_t OPERATOR_BOLUS = 0x9010003;
constexpr int32_t OPERATOR_INFUSION = 0x9010004;
constexpr int32_t OPERATOR_RESET = 0x9010005;
constexpr int32_t OPERATOR_CALL = 0x9010006;
constexpr int32_t OPERATOR_GOTO = 0x9010007;
constexpr int32_t OPERATOR_ACCUMULATE = 0x9020001;
constexpr int32_t OPERATOR_INCREMENT = 0x9020002;
constexpr int32_t OPERATOR_ASSIGN = 0x9020003;

// Comparison operators (`ScenarioCondition::compare`); v the variable, c the constant.
constexpr int32_t COMPARE_EQUAL = 0x9000001;          // v = c; STATE_TIME, SCENARIO_TIME: c <= v <= c + 1
constexpr int32_t COMPARE_NOT_EQUAL = 0x9000002;
constexpr int32_t COMPARE_GREATER = 0x9000003;
constexpr int32_t COMPARE_GREATER_EQUAL = 0x9000004;
constexpr int32_t COMPARE_LESS = 0x9000005;
constexpr int32_t COMPARE_LESS_EQUAL = 0x9000006;
constexpr int32_t COMPARE_CONSTANT_TRUE = 0x9000007;  // c != 0, no variable read
constexpr int32_t COMPARE_NO_VARIABLE = 0x9000008;    // first four bytes of the name are zero
constexpr int32_t COMPARE_ALWAYS = 0x9000009;
constexpr int32_t COMPARE_ALWAYS_2 = 0x900000A;       // a second code for "always"

// Object kinds (bits 24-31 of a reference; also the tag kinds of the serialized form).
constexpr uint32_t SCENARIO_KIND_PATIENT_VARIABLE = 1;
constexpr uint32_t SCENARIO_KIND_CUSTOM_VARIABLE = 2;
constexpr uint32_t SCENARIO_KIND_VALUE = 3;
constexpr uint32_t SCENARIO_KIND_TEXT = 4;
constexpr uint32_t SCENARIO_KIND_CONDITION = 5;
constexpr uint32_t SCENARIO_KIND_STATEMENT = 6;
constexpr uint32_t SCENARIO_KIND_TRANSITION = 7;
constexpr uint32_t SCENARIO_KIND_STATE = 8;
constexpr uint32_t SCENARIO_KIND_MEDICAL = 10;  // medical-condition object (a state) or event
constexpr uint32_t SCENARIO_KIND_SCENARIO = 11;

// Variable natures (`nature` fields).
constexpr int32_t SCENARIO_NATURE_NONE = 0;
constexpr int32_t SCENARIO_NATURE_PATIENT = 1;
constexpr int32_t SCENARIO_NATURE_CUSTOM = 2;

// Change modes of SET and ONSET (`mode`).
constexpr int32_t SCENARIO_MODE_UPDATE = 0;
constexpr int32_t SCENARIO_MODE_OVERRIDE = 1;
constexpr int32_t SCENARIO_MODE_OVERRIDE_RESET = 2;
constexpr int32_t SCENARIO_MODE_DELTA = 3;

// Sources of the assign and accumulate operators.
constexpr int32_t SCENARIO_SOURCE_PATIENT = 1;   // the patient variable `variable`
constexpr int32_t SCENARIO_SOURCE_CONSTANT = 3;  // the constant `value`

// Status codes of the list replies.
constexpr int32_t SCENARIO_STATUS_OPENED = 1;
constexpr int32_t SCENARIO_STATUS_RUNNING = 2;
constexpr int32_t SCENARIO_STATUS_PAUSED = 3;
constexpr int32_t SCENARIO_STATUS_ENDED = 4;
constexpr int32_t SCENARIO_STATUS_OTHER = 255;

// Field sizes.
constexpr size_t SCENARIO_NAME_SIZE = 128;       // scenario, state and target names
constexpr size_t SCENARIO_EVENT_TEXT_SIZE = 132; // a medical condition's name
constexpr size_t SCENARIO_VARIABLE_SIZE = 32;    // patient, drug and custom variable names

// Growth blocks and limits.
constexpr int32_t SCENARIO_STATE_BLOCK = 16;
constexpr int32_t SCENARIO_EVENT_BLOCK = 32;       // events and their executed flags
constexpr int32_t SCENARIO_TRANSITION_BLOCK = 16;
constexpr int32_t SCENARIO_CALL_DEPTH_MAX = 200;

// ---- references ---------------------------------------------------------------------------
// bits 24-31 kind | 16-23 state number | 8-15 object number in the state | 0-7 child number.
// Numbers given at load are index + 1.
constexpr uint32_t makeScenarioRef(uint32_t kind, uint32_t state, uint32_t object, uint32_t child) {
    return (kind & 0xFFu) << 24 | (state & 0xFFu) << 16 | (object & 0xFFu) << 8 | (child & 0xFFu);
}
constexpr uint32_t scenarioRefKind(uint32_t ref) { return ref >> 24; }
constexpr uint32_t scenarioRefState(uint32_t ref) { return (ref >> 16) & 0xFFu; }
constexpr uint32_t scenarioRefObject(uint32_t ref) { return (ref >> 8) & 0xFFu; }
constexpr uint32_t scenarioRefChild(uint32_t ref) { return ref & 0xFFu; }
// The scenario reference: (open counter << 8) | the core-service id already shifted left 16.
constexpr int32_t makeScenarioReference(int32_t openCounter, int32_t csid) {
    return static_cast<int32_t>((static_cast<uint32_t>(openCounter) << 8) | static_cast<uint32_t>(csid));
}

// ---- records ------------------------------------------------------------------------------
// Statement fields, used by statement events and by the child statements of a medical-condition
// event.
struct ScenarioOperator {
    int32_t op;          // operator code (OPERATOR_*)
    int32_t nature;      // SCENARIO_NATURE_*: patient, custom, or none (CALL and GOTO)
    int32_t mode;        // SET and ONSET: SCENARIO_MODE_*
    int32_t doseKind;    // BOLUS and INFUSION
    char variable[SCENARIO_VARIABLE_SIZE];    // patient variable or drug
    char customName[SCENARIO_VARIABLE_SIZE];  // custom variable
    float value;         // amount, target value or constant
    char target[SCENARIO_NAME_SIZE];          // target state of CALL and GOTO
    float duration;      // ONSET: seconds to reach the value
    int32_t reserved1[2];
    int32_t assignSource;      // SCENARIO_SOURCE_* of ASSIGN
    int32_t accumulateSource;  // SCENARIO_SOURCE_* of ACCUMULATE
    int32_t reserved2[4];
};

struct ScenarioEvent {
    uint32_t ref;        // kind 6 statement (or child statement), kind 10 medical-condition event
    char text[SCENARIO_EVENT_TEXT_SIZE];  // the medical condition's name
    ScenarioOperator statement;
    int32_t conditionId;     // medical-condition events
    int32_t childCount;
    ScenarioEvent* children;  // childCount entries, exactly sized
    int32_t* childExecuted;   // one flag per child
};

struct ScenarioCondition {
    char variable[SCENARIO_VARIABLE_SIZE];  // empty for the constant operators
    int32_t nature;    // SCENARIO_NATURE_PATIENT or SCENARIO_NATURE_CUSTOM
    int32_t compare;   // COMPARE_*
    float constant;
    int32_t reserved[7];
    int32_t valueTag;  // 3 once parsed
};

struct ScenarioTransition {
    uint32_t ref;  // kind 7
    ScenarioCondition condition;
    char trueTarget[SCENARIO_NAME_SIZE];  // state to go to when the condition holds; empty: none
    char elseTarget[SCENARIO_NAME_SIZE];  // when it does not; only a state's last transition keeps one
};

struct ScenarioState {
    char name[SCENARIO_NAME_SIZE];
    uint32_t id;                 // kind 8 state, kind 10 medical-condition object
    int32_t eventsCreated;       // its low byte numbers added events
    int32_t transitionsCreated;  // its low byte numbers added transitions
    int32_t eventCount;
    ScenarioEvent* events;
    int32_t* eventExecuted;      // one flag per event: 1 once run since the state was entered
    int32_t reserved;
    int32_t transitionCount;     // always 0 for a medical-condition object
    ScenarioTransition* transitions;
    int32_t conditionId;         // medical-condition object: the condition's id
    // Allocated elements of `events` (and flags of `eventExecuted`) and of `transitions`. Kept
    // here because after a shrink the capacity can no longer be told from the count alone.
    int32_t eventCapacity;
    int32_t transitionCapacity;
};

struct ScenarioCustomVariable {
    char name[SCENARIO_VARIABLE_SIZE];
    float value;  // 0.0 when created
};

// A scenario. Holds locks and the scheduler: create it value-initialised (new Scenario{}),
// never with memset or calloc.
struct Scenario {
    char name[SCENARIO_NAME_SIZE];  // NUL-terminated; empty for one loaded from a serialized form
    int32_t reference;   // makeScenarioReference
    int32_t requestTag;  // word 0 of the load or open command; echoed, never interpreted
    int32_t stateCounter;  // number of the next added state
    int32_t databaseId;  // 0 for a scenario loaded from a serialized form
    char text[SCENARIO_NAME_SIZE];  // never filled by this engine; sent in the file list
    int32_t patientRef;  // 0 once closed
    int32_t callStack[SCENARIO_CALL_DEPTH_MAX];  // unused entries hold -1
    int32_t callDepth;
    ORVARecursiveMutex mFlagExecuteMutex;  // guards started, hold, ScenarioHasPaused, idle, completed
    ORVAEvent wakeEvent;  // the execution thread waits on it between evaluations
    int32_t pendingSignals;  // guarded by wakeEvent's lock
    ScenarioCustomVariable* customVariables;  // customCount entries, exactly sized
    int32_t customCount;
    int32_t started;
    int32_t hold;
    int32_t ScenarioHasPaused;
    int32_t idle;
    int32_t completed;
    int32_t currentState;  // index into `states`
    int32_t stateCount;
    ScenarioState* states;
    SchedulerTimer* sceTimer;  // "SCE Timer", null until opened
    Scheduler scheduler;
    ORVAThreadHandle schedulerThread;
    float lastPatientTime;  // PATIENT_TIME (ms) at the last time update
    float scenarioTime;     // patient-time ms since start, advanced only while running
    float stateTime;        // patient-time ms since the current state was entered
    int32_t stateCapacity;  // allocated elements of `states`
    // Set by a stop, cleared by a start (both under mFlagExecuteMutex): an execution thread still
    // waiting for `started` when the stop comes ends instead of waiting for ever.
    int32_t stopRequested;
    // The data record of the patient's session, set by the start on the main loop (null when the
    // patient has no session): the execution thread asks it whether the patient has ended before
    // each statement. It stays valid until the session is closed, which waits for this thread.
    void* patientData;
    // The start's Start event on its way to the log, under startLock (startWake tells of each
    // change): a start clears startAnnounced, writes its Start event and then sets it, with the
    // count of that event (startEventCount: ScenarioEngine::messagesWritten, 0 when none could be
    // written). The execution thread acts only once the core service has handed that event on
    // (waitStartHandedOn), so that no row of what the scenario does comes before its start row;
    // startWaiting is 1 while it waits. A stop or a close counts startWakes up, so that a wait
    // looks at the scenario's flags at once.
    std::mutex startLock;
    std::condition_variable startWake;
    int32_t startAnnounced;
    int32_t startWaiting;
    uint32_t startWakes;
    uint64_t startEventCount;
};

// ---- functions ----------------------------------------------------------------------------
// Releases the custom variables, every state slot's flags, events (freeScenarioEvent) and
// transitions, the state array, `mFlagExecuteMutex` and `wakeEvent`. The record itself stays;
// its pointers and counts are left null and 0. Null: argument trace.
void freeScenarioContents(Scenario* scenario);
// Releases a medical-condition event's child statements and flags; nothing for an event with
// no children.
void freeScenarioEvent(ScenarioEvent* event);
// Releases a state's events (with their children), executed flags and transitions and sets its
// counts and capacities to 0; the state's name and id stay.
void freeScenarioState(ScenarioState* state);
// Sets eventCount, transitionCount and conditionId of every state slot of the capacity to 0.
void clearScenarioStateCounts(Scenario* scenario);

// The status code of the list replies; the caller holds mFlagExecuteMutex. 255 for null.
int32_t scenarioStatusCode(const Scenario* scenario);

// Capacity of an array loaded with `count` elements in blocks of `block`: (count / block + 1) x block.
int32_t scenarioLoadCapacity(int32_t count, int32_t block);
// Growth rules of the editing commands, on an array of `elementSize`-byte elements with
// `*capacity` allocated. Before adding to an array holding `count` elements: grows to count +
// one block (new part zero-filled) when count is a multiple of the block (0 included), or when
// the array is full. After deleting down to
// `count`: shrinks to exactly `count` when that is a multiple of the block. 0, or -1 when the
// memory cannot be had (array and capacity unchanged).
int growScenarioArray(void** array, int32_t* capacity, int32_t count, int32_t block, size_t elementSize);
int shrinkScenarioArray(void** array, int32_t* capacity, int32_t count, int32_t block, size_t elementSize);

// Bounded text helpers for the fixed text fields.
size_t scenarioFieldLength(const char* field, size_t size);
// True when the two fields of `size` bytes hold the same text (up to a NUL or the field's end).
bool scenarioFieldEquals(const char* a, const char* b, size_t size);
