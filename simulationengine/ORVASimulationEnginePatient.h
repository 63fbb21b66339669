// The simulation-engine patient (log source "ORVASimulationEnginePatient"): the engine's image
// of the attached patient in the mannequin's vocabulary. One item per bound SE data row, each
// with a value, a change flag and an origin word:
//   change flag  0 unchanged, 1 changed, 2 forced
//   origin       0 written inside the engine (components, data controllers, HW_RESET,
//                HW_PATSPEED), 0x7FFFFFFF written on behalf of the core service (never sent
//                back), -1 written by a setup command (keeps the change flag)
// It owns the engine's scheduler with three 12 ms timers (slot 0 "SEP Publication Timer" at
// 10 ms, slot 1 "SEP ComponentArray Timer" at 6 ms, slot 2 "SEP DataController Timer" at 2 ms)
// and the publication thread, which on every tick sends the published items the engine changed
// to the patient as one CHANGE list, and every 100th tick polls HW_SYSTEM_SHUTDOWN.
//
// Locks: the item store's recursive mutex guards values, flags and origins (multi-item reads hold
// it across the items, writes take it per item); the publication list has its own recursive
// mutex. Order: store before list, never the other way.
#pragma once

#include "ORVAArray.h"
#include "ORVASimulationEngineDataIdentifier.h"
#include "ORVASync.h"
#include "ORVATime.h"
#include "Scheduler.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ORVASimulationEngine;

constexpr int32_t SEP_NO_PATIENT = 0x7FFFFFFF;
constexpr int32_t SEP_ORIGIN_ENGINE = 0;
constexpr int32_t SEP_ORIGIN_CORE = 0x7FFFFFFF;
constexpr int32_t SEP_ORIGIN_SETUP = -1;
constexpr int32_t SEP_MIN_CAPACITY = 1024;
constexpr int32_t SEP_TIMER_PERIOD_US = 12000;
constexpr int32_t SEP_PUBLICATION_TIMER_SLOT = 0;
constexpr int32_t SEP_COMPONENT_TIMER_SLOT = 1;
constexpr int32_t SEP_DATACONTROLLER_TIMER_SLOT = 2;
constexpr int32_t SEP_SHUTDOWN_POLL_TICKS = 100;  // 1.2 s
// The timers keep their 12 ms grid: after a late wake-up of the scheduler every interval that
// fell due expires back to back, up to this much lag (real microseconds); beyond it the lag is
// let slip with one WARNING. Tick consumers that are late run once for all the ticks they missed.
constexpr int32_t SEP_CATCH_UP_LIMIT_US = 1000000;
// While nothing uses the ticks (no patient attached, no peer's data controller), the scheduler
// is paused and looks at the clock this seldom (real microseconds); a use resumes it at once.
constexpr int32_t SEP_PAUSED_WAIT_US = 1000000;
constexpr int32_t SEP_UPDATE_REQUEST_WORD = 5;    // the request word of the engine's CHANGE lists

// Reset states (HW_RESET is 0.0 for 16 and 17, 1.0 otherwise).
constexpr int32_t SEP_STATE_CREATED = 1;
constexpr int32_t SEP_STATE_RUNNING_ALT = 16;
constexpr int32_t SEP_STATE_ATTACHED = 17;
constexpr int32_t SEP_STATE_STARTED = 19;
constexpr int32_t SEP_STATE_PAUSED = 21;
constexpr int32_t SEP_STATE_DETACHED = 23;

struct SEPatientCreateRecord {
    int32_t sepId;
    int32_t coreServiceId;
    char name[128];        // shorter than 128 characters
    char secondName[256];  // shorter than 256 characters
    int32_t capacity;      // at least 1024 are used
    ORVASimulationEngine* engine;
};

// Data-info record of one item: its SEPID, its kind (2, 3 or 48) and a copy of its SE data row.
struct SEPatientDataInfo {
    int32_t sepId;
    int32_t kind;
    SEDataItem row;
};

struct SEPatientPublication {
    int32_t index;  // the patient variable's identifier index
    int32_t sepId;
};

// One entry of the CHANGE list handed to csGatewayUpdate.
struct SEPatientUpdateEntry {
    int32_t index;
    float value;
};
static_assert(sizeof(SEPatientUpdateEntry) == 8);

struct ORVASimulationEnginePatient {
    int32_t sepId = 0;
    int32_t coreServiceId = 0;

    // Publication list (sorted by identifier index) and the batch of one tick.
    std::vector<SEPatientPublication> publications;
    std::recursive_mutex publicationLock;
    ORVAArray updateBatch{};  // of SEPatientUpdateEntry; touched by the publication tick only

    std::atomic<int32_t> patientId{SEP_NO_PATIENT};
    std::atomic<int32_t> agentAddress{-1};
    char name[128] = {};
    char secondName[256] = {};

    // Data-info table: bound name -> SEPID; records by SEPID. Written at engine init only.
    std::map<std::string, int32_t> infoByName;
    std::vector<SEPatientDataInfo> info;
    int32_t capacity = 0;

    // Item store (slot = SEPID).
    std::vector<float> values;
    std::vector<int32_t> flags;
    std::vector<int32_t> origins;
    // 1 for an item some control component writes (one of its outputs, marked when the output
    // is added and kept for the engine's life: the module's components are the same at every
    // attach). No peer may publish such an item.
    std::vector<uint8_t> componentDriven;
    mutable std::recursive_mutex storeLock;

    SchedulerTimer* publicationTimer = nullptr;
    Scheduler scheduler{};
    ORVAEvent tickEvent{};
    std::atomic<int32_t> resetState{SEP_STATE_CREATED};
    ORVASimulationEngine* engine = nullptr;
    ORVAThreadHandle schedulerThread = nullptr;
    std::thread publicationThread;
    std::atomic<uint8_t> running{0};
    // Read by component threads without a lock.
    std::atomic<float> speed{0.0f};
    // Who needs the ticks: data controllers holding them, and an attached patient. Only with
    // `ticksOnDemand` is the scheduler paused while neither does.
    std::mutex tickDemandLock;
    int32_t tickHolders = 0;     // under tickDemandLock
    bool ticksOnDemand = false;  // under tickDemandLock
    // How the tick and delivery threads are raised; null: the system's calls (tests replace them).
    std::atomic<const ORVAPriorityCalls*> priorityCalls{nullptr};
    std::atomic<bool> priorityWarned{false};  // the fallback is logged once
    int32_t shutdownStep = 0;  // publication thread only
    int32_t tickCount = 0;     // publication thread only
    bool created = false;
    bool schedulerReady = false;
};

// ---- life cycle -----------------------------------------------------------------------------
int createSEPatient(ORVASimulationEnginePatient* sep, const SEPatientCreateRecord* record);
// Stops the threads when they run, wakes tick waiters, frees the tables and the scheduler.
int destroySEPatient(ORVASimulationEnginePatient* sep);
// running = 1, the scheduler thread, the publication thread, reset state 19.
int startSEPatientPublication(ORVASimulationEnginePatient* sep);
// Clears running, stops the scheduler and joins both threads. Safe when never started.
int stopSEPatientPublication(ORVASimulationEnginePatient* sep);

// With `onDemand`, the scheduler runs only while a patient is attached or a tick holder is
// registered (see holdSEPatientTicks), and is paused otherwise; without, it always runs.
int setSEPatientTicksOnDemand(ORVASimulationEnginePatient* sep, bool onDemand);
// A consumer of the ticks that no attachment implies (a peer's data controller) registers while
// it waits on them.
int holdSEPatientTicks(ORVASimulationEnginePatient* sep);
int releaseSEPatientTicks(ORVASimulationEnginePatient* sep);
// True while the scheduler's timers run (false while paused for want of a user).
bool areSEPatientTicksRunning(ORVASimulationEnginePatient* sep);
// The threads that carry a tick to a peer's socket are part of the tick: the scheduler, the
// publication and component-array threads (they hold timer and tick event locks the scheduler
// and the data controllers wait on), each data controller and its path's send pump. They get
// real-time round-robin priority, so busy threads elsewhere can neither delay a 12 ms delivery
// by whole periods nor hold a lock it waits on. They block between ticks.
// Where the process may not raise them, they run at the best level it may give, and the first
// such thread logs one WARNING. `tid` 0 is the caller. Returns the ORVA_PRIORITY_* level reached.
int raiseSEPatientDeliveryThread(ORVASimulationEnginePatient* sep, uint32_t tid);

// ---- items ----------------------------------------------------------------------------------
int32_t registerSEPatientItem(ORVASimulationEnginePatient* sep, const SEDataItem* row);
// SEPID, 0 when an item of the row's bound name exists, -1.
int32_t addSEPatientDataDataInfo(ORVASimulationEnginePatient* sep, const SEDataItem* row);
// The data-info record (its first field is the SEPID), or null.
const SEPatientDataInfo* findSEPatientItem(ORVASimulationEnginePatient* sep, const char* boundName);
int32_t countSEPatientItems(ORVASimulationEnginePatient* sep);
int readSEPatientItems(ORVASimulationEnginePatient* sep, int32_t n, const int32_t* sepIds, float* values,
                       int32_t* changeFlags);
int writeSEPatientItems(ORVASimulationEnginePatient* sep, int32_t n, const int32_t* sepIds, const float* values,
                        int32_t origin);
int forceSEPatientItems(ORVASimulationEnginePatient* sep, int32_t n, const int32_t* sepIds, const float* values);
// Single-item access; SEPID 0x7FFFFFFF is refused. `changeFlag` below 0 keeps the flag,
// `origin` below -1 keeps the origin.
int setSEPatientItemValue(ORVASimulationEnginePatient* sep, int32_t sepId, float value, int32_t changeFlag,
                          int32_t origin);
int getSEPatientItemValue(ORVASimulationEnginePatient* sep, float* value, int32_t sepId, int32_t* changeFlag,
                          int32_t* origin = nullptr);
std::recursive_mutex* getSEPatientStoreLock(ORVASimulationEnginePatient* sep);

// ---- subscriptions and publications (through the engine) ------------------------------------
int32_t subscribeSEPatientItem(ORVASimulationEnginePatient* sep, const char* boundName, int32_t* period);
int32_t publishSEPatientItem(ORVASimulationEnginePatient* sep, const char* boundName, int32_t* period);
// Enters {index, SEPID} unless the index is listed. 0 added, 1 present, -1.
int addSEPatientPublication(ORVASimulationEnginePatient* sep, int32_t index, int32_t sepId);
int32_t countSEPatientPublications(ORVASimulationEnginePatient* sep);
int clearSEPatientPublications(ORVASimulationEnginePatient* sep);

// True for the items the engine itself writes (HW_RESET, HW_PATSPEED, HW_SHUTDOWN_NOW, and
// HW_FLUSH of the core service's flush command): no peer may publish them. HW_SYSTEM_SHUTDOWN is
// the mannequin's own report of its shutdown and not among them.
bool isSEPatientEngineItem(const char* boundName);
// Marks the item as written by a control component (an output); -1 for an unknown SEPID.
int markSEPatientItemComponentDriven(ORVASimulationEnginePatient* sep, int32_t sepId);
// True once a control component has added the item as one of its outputs.
bool isSEPatientItemComponentDriven(const ORVASimulationEnginePatient* sep, int32_t sepId);

// ---- state ----------------------------------------------------------------------------------
int setSEPatientResetState(ORVASimulationEnginePatient* sep, int32_t state);
int32_t getSEPatientResetState(ORVASimulationEnginePatient* sep);  // 0 for no SEP
int setSEPatientSpeed(ORVASimulationEnginePatient* sep, float value);  // writes HW_PATSPEED
float getSEPatientSpeed(ORVASimulationEnginePatient* sep);
int setSEPatientAttachment(ORVASimulationEnginePatient* sep, int32_t patientId, int32_t agentAddress);

// ---- the publication tick -------------------------------------------------------------------
// What the publication thread does after each tick of its timer: count, signal, poll the
// shutdown item every 100th tick, and publish the changed items when a patient is attached.
// Tests drive it directly in place of the scheduler.
int sePatientPublicationTick(ORVASimulationEnginePatient* sep);
int signalSEPatientTick(ORVASimulationEnginePatient* sep);
int pollSEPatientShutdown(ORVASimulationEnginePatient* sep);
int requestSCEStop(ORVASimulationEnginePatient* sep);
