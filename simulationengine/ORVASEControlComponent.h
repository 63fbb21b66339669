// Control components (log source "ORVASEControlComponent"): each behaviour of the mannequin is a
// component with three operations (thread procedure, setup, release) and an IO part whose inputs
// and outputs are items of the simulation-engine patient, added by SE item name. The component
// array keeps the engine's components (at most 32, keyed by display name) and runs one thread
// that on every "SEP ComponentArray Timer" tick reads each component's inputs and reports the
// changed ones to its input-changed callback.
//
// Concurrency: components are added and freed only while the array thread is stopped (attach
// compiles before it starts the array, detach stops it before freeing). The array thread
// processes inputs under the array's recursive mutex; a component's own thread runs beside it
// and takes the component's mutex where it shares state with its callback. Item values are
// guarded by the patient's item store.
#pragma once

#include "ORVASimulationEnginePatient.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ORVASimulationEngine;
struct SEControlComponent;
struct SEControlComponentIO;

constexpr int32_t SE_COMPONENT_NAME_LENGTH = 128;
constexpr int32_t SE_COMPONENT_ARRAY_CAPACITY = 32;
constexpr int32_t SE_COMPONENT_MAX_INPUTS = 128;
constexpr int32_t SE_COMPONENT_SET_MIN_CAPACITY = 16;

// (IO, index in its set, SEPID, value) -> result.
typedef int (*SEControlComponentCallback)(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);

struct SEControlComponentSet {
    std::vector<int32_t> sepIds;
    std::vector<float> values;
    std::vector<int32_t> flags;  // 1 when added; inputs: the item's change flag after each read
    SEControlComponentCallback callback = nullptr;
};

struct SEControlComponentDescriptor {
    const char* displayName;
    int32_t inputs;
    int32_t outputs;
    SEControlComponentCallback inputChanged;
    SEControlComponentCallback outputCallback;  // stored, never called by the framework
    ORVASimulationEnginePatient* sep;
    SEControlComponent* owner;
};

struct SEControlComponentIO {
    int32_t id = -1;
    char name[SE_COMPONENT_NAME_LENGTH] = {};
    SEControlComponentSet inputs;
    SEControlComponentSet outputs;
    int (*process)(SEControlComponentIO* io) = nullptr;  // null: not processed by the array thread
    ORVASimulationEnginePatient* sep = nullptr;
    SEControlComponent* owner = nullptr;
};

struct SEComponentKind {
    int32_t code;
    char name[SE_COMPONENT_NAME_LENGTH];
};

struct SEControlComponent {
    int32_t id = -1;
    char displayName[SE_COMPONENT_NAME_LENGTH] = {};
    SEComponentKind kind{};
    void* privateData = nullptr;
    SEControlComponentIO io;
    std::atomic<uint8_t> threadFlag{0};
    void (*threadProcedure)(SEControlComponent* component) = nullptr;
    int (*setup)(SEControlComponent* component, ORVASimulationEngine* engine) = nullptr;
    int (*release)(SEControlComponent* component) = nullptr;
    std::thread thread;
    ORVASimulationEngine* engine = nullptr;
    // Shared by the input callback and the component's own thread.
    std::mutex mutex;
};

struct SEControlComponentArray {
    std::map<std::string, int32_t> byName;  // display name -> slot
    std::array<SEControlComponentIO*, SE_COMPONENT_ARRAY_CAPACITY> slots{};
    int32_t capacity = SE_COMPONENT_ARRAY_CAPACITY;
    std::recursive_mutex lock;
    SchedulerTimer* timer = nullptr;
    void (*threadProcedure)(SEControlComponentArray* array) = nullptr;
    std::thread thread;
    std::atomic<uint8_t> running{0};
    ORVASimulationEngine* engine = nullptr;
};

struct SEControlComponentArrayInit {
    int32_t capacity;  // below 1: 32; at most 32
    SchedulerTimer* timer;
    ORVASimulationEngine* engine;
};

// ---- component record -------------------------------------------------------------------------
int initSEControlComponent(SEControlComponent* component);
// Runs the release operation, then frees the record (allocated with new).
int freeSEControlComponent(SEControlComponent* component);
int startSEControlComponentThread(SEControlComponent* component);
int stopSEControlComponentThread(SEControlComponent* component);

// ---- IO ---------------------------------------------------------------------------------------
int initSEControlComponentIO(SEControlComponentIO* io, const SEControlComponentDescriptor* descriptor);
int releaseSEControlComponentIO(SEControlComponentIO* io);
int32_t addSEControlComponentInputByAlias(SEControlComponent* component, const char* itemName);
int32_t addSEControlComponentOutputByAlias(SEControlComponent* component, const char* itemName);
int32_t addSEControlComponentInOut(const char* boundName, SEControlComponent* component, int32_t direction);
int32_t addSEControlComponentIOItem(SEControlComponentIO* io, int32_t sepId, float value, int32_t direction);
int processSEControlComponentInputs(SEControlComponentIO* io);
int writeSEControlComponentOutputs(SEControlComponentIO* io);
int writeSEControlComponentOutputRange(SEControlComponentIO* io, int32_t count, int32_t first);
int setSEControlComponentOutput(SEControlComponentIO* io, int32_t index, int32_t sepId, float value);
int clearSEControlComponentOutputs(SEControlComponentIO* io);
float* getSEControlComponentInputValues(SEControlComponentIO* io);
float* getSEControlComponentOutputValues(SEControlComponentIO* io);
bool isSEControlComponentInputForced(SEControlComponentIO* io, int32_t index);
void writeSEPatientItemByName(SEControlComponent* component, const char* boundName, float value);
// Takes the IO out of the array thread's processing (components that read their inputs on their
// own thread).
int detachSEControlComponentIOProcessing(SEControlComponentIO* io);

// ---- array ------------------------------------------------------------------------------------
int initSEControlComponentArray(SEControlComponentArray* array, const SEControlComponentArrayInit* init);
int32_t addSEControlComponent(ORVASimulationEngine* engine, SEControlComponentIO* io);
int32_t addSEControlComponentToArray(SEControlComponentArray* array, SEControlComponentIO* io);
int startSEControlComponentArray(SEControlComponentArray* array);
int stopSEControlComponentArray(SEControlComponentArray* array);
int freeSEControlComponentArrayComponents(SEControlComponentArray* array);
int32_t countSEControlComponents(SEControlComponentArray* array);
// The component whose display name is `name`, or null. Valid until the components are freed.
SEControlComponent* findSEControlComponent(SEControlComponentArray* array, const char* name);
// One pass of the array thread: every slot's process operation, in slot order, under the lock.
int runSEControlComponentArrayPass(SEControlComponentArray* array);
void seControlComponentArrayThread(SEControlComponentArray* array);
