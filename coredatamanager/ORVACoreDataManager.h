// ORVACoreDataManager (log source "ORVACoreDataManager"): the registry one core service keeps of
// its patients. It owns the patient objects (in place, in a fixed-capacity table keyed by id),
// the physiology records of the patients this core service computes, a lock per patient that
// outlives the patient object, the table of known variables (name -> core-service data
// identifier) and the data subscription table of the physiology-bound identifiers. It runs the
// expired-session watcher that stops active patients whose PATIENT_TIME reached their maximum
// session time.
//
// Ids: a local patient's id is the id base (core-service id << 16) with its physiology slot in
// bits 0..7; INT_MAX means no patient; negative ids are invalid. A patient's slot in the patient
// table equals its entry's slot in the lock table.
//
// Concurrency: the manager's recursive mutex guards the patient, physiology and lock tables (and
// is held by creation, destruction and the watcher's scan). Per-patient serialisation uses the
// lock-table entry's ORVARWLock; a waiter mutex keeps an entry alive while a caller is inside a
// lock call for its id or holds its lock. Lock order: manager mutex, then waiter mutex; the
// variable table's mutex is taken alone.
#pragma once
#include "ORVAApplicationProtocolHandlers.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVADataSubscription.h"
#include "ORVASync.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr int32_t CDM_DEFAULT_PATIENTS = 32;
constexpr int32_t CDM_MAX_PATIENTS = 256;  // a physiology slot fits the id's low byte
constexpr int32_t CDM_DEFAULT_VARIABLES = 2048;
constexpr int32_t CDM_DEFAULT_SUBSCRIPTIONS = 256;
constexpr int32_t CDM_WATCH_PERIOD_US = 1000000;

struct CoreDataManagerInit {
    int32_t idBase;                // core-service id << 16
    int32_t patientCapacity;       // patient and lock tables; 32 when not positive
    int32_t physiologyCapacity;    // physiology table; 32 when not positive
    int32_t variableCapacity;      // initial variable table size; 2048 when not positive
    int32_t subscriptionCapacity;  // data subscription table; 256 when not positive
    void* coreService;             // the owning core service
};

// Key entry of the variable table.
struct VariableKeyEntry {
    int32_t slot;
    char name[DATA_IDENTIFIER_NAME_LENGTH];            // the variable's name (the identifier row's)
    int32_t identifierId;
    char identifierName[DATA_IDENTIFIER_NAME_LENGTH];  // the core-service data identifier's name
};

// Record of the variable table: the slot and a copy of the identifier record. Records never move
// and are never removed while the manager lives.
struct VariableRecord {
    int32_t slot;
    CoreServiceIdentifierRecord identifier;
};

// Owner part of the manager's data subscription records.
struct CdmSubscriptionRecord {
    SubscriptionRecord common;
    int32_t code;            // physiology identifier code (-1: the physiology does not know it)
    int32_t word1;           // -1
    int32_t word2;           // -1
    int32_t identifierKind;
};

enum PatientLockPhase : int32_t { PATIENT_LOCK = 1, PATIENT_UNLOCK = 2 };
enum PatientLockMode : int32_t { PATIENT_LOCK_SHARED = 1, PATIENT_LOCK_EXCLUSIVE = 2 };

struct PatientLockRequest {
    int32_t id;
    int32_t phase;  // PatientLockPhase, 0 nothing
    int32_t mode;   // PatientLockMode, 0 nothing
};

// Lock context of a core-service action.
struct CSLockContext {
    const CSRequestHeader* header;
    PatientLockRequest request;
};

// Services the manager calls on its neighbours. A null member means the neighbour is missing.
struct CoreDataManagerServices {
    void* context;
    // Opens and starts the data agent that mirrors a remote patient from its owner (owner id
    // base = id & 0xFFFF0000). 0 or -1. Null: there is no general service and no remote patient
    // can be created.
    int (*openRemotePatientAgent)(void* context, ORVACoreDataManager* cdm, int32_t ownerIdBase, int32_t id,
                                  int32_t slot, ORVACoreManagerPatient* patient);
    // Stops a patient (the watcher's stop); called with the patient's exclusive lock held.
    // Null: cdmStopLocalPatient.
    int (*stopPatient)(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id);
};

struct CdmLockEntry {
    int32_t id = PATIENT_NO_ID;
    bool used = false;
    ORVARWLock lock;
    int32_t writers = 0;  // holders of the exclusive lock (0 or 1); under the waiter mutex
    std::thread::id writer;  // the thread holding it exclusively; only it may release it
    int32_t readers = 0;  // holders of the shared lock; under the waiter mutex
};

struct CdmPatientKey {
    int32_t id = PATIENT_NO_ID;
    int32_t kind = 0;
    bool used = false;
};

// Slots handed out after the highest used so far until the maximum is reached; only then are
// released slots reused, lowest first.
struct CdmSlotTable {
    std::vector<uint8_t> used;
    int32_t everUsed = 0;
    // With `alsoFree`, only a slot that is free in that table too (in the same order).
    int32_t acquire(const CdmSlotTable* alsoFree = nullptr);
    // Takes that very slot; false when it is taken or out of range.
    bool acquireAt(int32_t slot);
    void release(int32_t slot);
};

struct ORVACoreDataManager {
    int32_t idBase = 0;
    // Variable table.
    std::recursive_mutex variableMutex;
    int32_t variableCapacity = 0;  // the table never holds more (2 x the initial size)
    std::unique_ptr<VariableRecord[]> variables;
    std::vector<VariableKeyEntry> variableKeys;
    int32_t variableCount = 0;
    std::map<std::string, int32_t, std::less<>> variablesByName;
    std::map<std::string, int32_t, std::less<>> variablesByIdentifierName;
    std::map<int32_t, int32_t> variablesByIdentifierId;
    // Data subscription table of the physiology-bound identifiers.
    DataSubscriptionTable subscriptions{};
    bool subscriptionsReady = false;
    // Physiology, patient and lock tables, guarded by `mutex`.
    int32_t physiologyCapacity = 0;
    CdmSlotTable physiologySlots;
    std::vector<PatientPhysiologyRecord*> physiology;
    int32_t patientCapacity = 0;
    CdmSlotTable patientSlots;
    std::vector<CdmPatientKey> patientKeys;
    std::unique_ptr<ORVACoreManagerPatient[]> patients;
    std::recursive_mutex mutex;
    CdmSlotTable lockSlots;
    std::unique_ptr<CdmLockEntry[]> locks;
    std::mutex waiterMutex;
    std::map<int32_t, int32_t> waiters;  // id -> callers inside a lock call
    void* coreService = nullptr;
    CoreDataManagerServices services{};
    // The patient operations' neighbours (chain steps, drug manager, activity recording); null:
    // each call only logs a trace. Owned by the caller, which keeps it alive while the manager lives.
    const struct CdmPatientOpsServices* patientOps = nullptr;
    // Mirrors being opened (cdmCreateRemotePatient), guarded by `openingMutex`: a second caller
    // for the same id waits on `opened` until the first has its mirror (or has given up), so it
    // never finds a mirror whose owner's agent is not there yet. The connect to the owner is made
    // without the lock.
    std::mutex openingMutex;
    std::condition_variable opened;
    std::vector<int32_t> opening;
    // Patients being stopped (stopPatientLocked), guarded by `openingMutex` as well: one stop of
    // a patient at a time. A mirror's stop publishes and drops its agents before it takes the
    // patient's write lock, so a second stop of the same patient (its owner's connection ending
    // while this service shuts down) would work on a patient the first is destroying.
    std::vector<int32_t> stopping;
    // The last {PATIENT_SYSTEMTIME, PATIENT_TIME} of the patients stopped last, by id and life
    // (at most CDM_STOPPED_TIMES_KEPT, the oldest forgotten first), guarded by
    // `stoppedTimesLock`: the engines hear a stop after the patient is gone, and a log engine
    // that had not heard the patient's time yet writes the patient's rows with these. An id is
    // given again: a log engine behind by a whole life of it asks for the life it heard of.
    // `startsAnnounced` counts the start events announced for each id (under the same lock).
    struct StoppedTimes {
        int32_t id;
        uint32_t life;
        std::array<float, 2> times;
    };
    std::mutex stoppedTimesLock;
    std::deque<StoppedTimes> stoppedTimes;
    std::map<int32_t, uint32_t> startsAnnounced;
    // The ids of this core service whose patient a stop has ended (under `stoppedTimesLock`): a
    // request that comes for such an id once it is gone is refused as "stopped", not as a
    // patient never heard of. An id given again is found in the table first.
    std::set<int32_t> stoppedIds;
    // Expired-session watcher.
    std::thread watcher;
    std::mutex watcherMutex;
    std::condition_variable watcherWake;
    bool watcherStop = false;
    bool initialised = false;
};

ORVACoreDataManager* allocORVACoreDataManager();
int cdmInit(ORVACoreDataManager* cdm, const CoreDataManagerInit* init);
// Releases everything (the watcher is stopped and joined first) and frees the manager; OR of
// the results. No other thread may use the manager.
int cdmDestroy(ORVACoreDataManager* cdm);
int cdmSetServices(ORVACoreDataManager* cdm, const CoreDataManagerServices* services);

ORVACoreManagerPatient* cdmFindPatient(ORVACoreDataManager* cdm, int32_t id);
PatientPhysiologyRecord* cdmGetPatientPhysiology(ORVACoreDataManager* cdm, int32_t id);
int cdmSetPatientState(ORVACoreDataManager* cdm, int32_t id, int32_t state);
bool cdmIsLocalPatientId(const ORVACoreDataManager* cdm, int32_t id);

// ---- variables ------------------------------------------------------------------------------
VariableRecord* cdmGetVariableRecord(ORVACoreDataManager* cdm, int32_t slot);
VariableRecord* cdmFindVariable(ORVACoreDataManager* cdm, const char* name);
VariableRecord* cdmFindVariableByIdentifier(ORVACoreDataManager* cdm, const char* identifierName);
// The entry stays valid for the manager's life (the table is filled at initialisation only).
CdmSubscriptionRecord* cdmFindDataSubscription(ORVACoreDataManager* cdm, const char* identifierName);
int cdmAddVariable(ORVACoreDataManager* cdm, const VariableKeyEntry* key);  // 1 added, 0 present, -1
// Enters the registry's identifiers with these ids; result of the last addition, 0 for none.
int cdmAddVariables(ORVACoreDataManager* cdm, const int32_t* identifierIds, int32_t count);
// Subscribes a physiology-bound identifier in the manager's table with its model's period.
// Called while the variable table is built (cdmInit): a later subscription may move the entries
// that cdmFindDataSubscription handed out.
int32_t cdmSubscribeVariable(ORVACoreDataManager* cdm, const char* identifierName);
int cdmBuildVariableTable(ORVACoreDataManager* cdm);
int32_t cdmCountVariables(ORVACoreDataManager* cdm);

// ---- patients -----------------------------------------------------------------------------
int32_t cdmCreatePatient(ORVACoreDataManager* cdm, PatientPhysiologyRecord* physiology);
int32_t cdmCreateRemotePatient(ORVACoreDataManager* cdm, int32_t id);
int cdmDestroyPatient(ORVACoreDataManager* cdm, int32_t id);
// A start event (274) is about to be announced for the id, whether the start succeeded or not:
// the id's start count goes up by one and `patient` (null when the id has none) becomes that
// life of the id. The number of the life (1 for the id's first).
uint32_t cdmCountPatientStart(ORVACoreDataManager* cdm, int32_t id, ORVACoreManagerPatient* patient);
// The times a stopped patient had at its stop ({PATIENT_SYSTEMTIME, PATIENT_TIME}, as its value
// store held them), kept by id and life: a patient whose start was never announced has no life
// and nothing is kept (0 all the same). The lookup: 0, or -1 when no stop of that life of the id
// is remembered (or an argument is null).
constexpr size_t CDM_STOPPED_TIMES_KEPT = 64;
int cdmRememberStoppedPatientTimes(ORVACoreDataManager* cdm, ORVACoreManagerPatient* patient);
int cdmStoppedPatientTimes(ORVACoreDataManager* cdm, int32_t id, uint32_t life, float times[2]);
// The watcher's stop when no stop operation is installed: stops the physiology, sets state 9,
// raises the data-change event and destroys the patient. 0 when already stopped.
int cdmStopLocalPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id);

// ---- locks ----------------------------------------------------------------------------------
int cdmReadLockPatient(ORVACoreDataManager* cdm, int32_t id);
int cdmReadUnlockPatient(ORVACoreDataManager* cdm, int32_t id);
int cdmWriteLockPatient(ORVACoreDataManager* cdm, int32_t id);
int cdmWriteUnlockPatient(ORVACoreDataManager* cdm, int32_t id);
int32_t cdmCountLockWaiters(ORVACoreDataManager* cdm, int32_t id);
// Applies a lock request of a core-service action on the manager's patient locks.
bool cdmApplyObjectLock(ORVACoreDataManager* cdm, const PatientLockRequest* request, const CSRequestHeader* header);
void initCSLockContext(CSLockContext* context, const CSRequestHeader* header, int32_t id, int32_t mode);
void copyCSRequestHeader(CSRequestHeader* destination, const CSRequestHeader* source, const uint32_t* value);

// ---- watcher --------------------------------------------------------------------------------
int cdmStartSessionWatcher(ORVACoreDataManager* cdm);
// One pass of the watcher (what the thread does every second).
void cdmWatchSessions(ORVACoreDataManager* cdm);
