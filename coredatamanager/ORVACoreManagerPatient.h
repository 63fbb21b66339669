// ORVACoreManagerPatient (log source "ORVACoreManagerPatient"): the core service's view of one
// patient. It lives in place in the core data manager's patient table and holds the patient's
// identity and state, its variable store, its ramps, the link to its physiology record, the
// timer that paces it and the data-change event on which the data agents wait.
//
// An active patient (kind 1) runs a tick thread on the ticks of the physiology's 12 ms external
// data timer (ramps, then due inputs into the physiology, then due outputs out of it and
// PATIENT_SYSTEMTIME), and a drug-state thread every 120 ms. Remote (2)
// and passive (5) patients run only their own scheduler with the "CMP Timer".
//
// Concurrency: the core-service actions serialise on the patient's lock (held by the core data
// manager's lock table); the patient object does not take it. Start, stop and release are
// called by the core data manager under its mutex.
#pragma once
#include "ORVAApplicationProtocolHandlers.h"
#include "PatientRecords.h"
#include "ORVADataControlGroup.h"
#include "ORVAPatientVariables.h"
#include "ORVASync.h"
#include "ORVATime.h"
#include "ORVAWakeWord.h"
#include "PatientPhysiology.h"
#include "Scheduler.h"

#include <atomic>
#include <climits>
#include <map>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct ORVACoreDataManager;
struct PatientBookmark;
struct PatientBookmarkTable;

using PatientPhysiologyRecord = com_kelmo::model::PatientPhysiology;

enum PatientKind : int32_t { PATIENT_KIND_ACTIVE = 1, PATIENT_KIND_REMOTE = 2, PATIENT_KIND_PASSIVE = 5 };
enum PatientState : int32_t {
    PATIENT_STATE_CREATED = 1,
    PATIENT_STATE_OPENED = 3,
    PATIENT_STATE_RUNNING = 5,
    PATIENT_STATE_PAUSED = 7,
    PATIENT_STATE_STOPPED = 9,
    PATIENT_STATE_NONE = 11,  // what cmpGetState gives for no patient
};
constexpr int32_t PATIENT_NO_ID = INT32_MAX;
constexpr int32_t PATIENT_NAME_LENGTH = 128;
constexpr int32_t PATIENT_DESCRIPTION_LENGTH = 256;
constexpr float PATIENT_MAX_SESSION_SECONDS = 86400.0f;
constexpr int32_t PATIENT_RAMP_CAPACITY = 256;
constexpr int32_t PATIENT_DRUG_STATE_PERIOD_US = 120000;
constexpr int32_t CMP_TIMER_PERIOD_US = 12000;
constexpr int32_t CMP_TIMER_PHASE_US = 10000;

// Filled by the core data manager's creators, read by cmpInit.
struct PatientCreationRecord {
    int32_t slot;
    int32_t kind;
    int32_t id;
    char name[PATIENT_NAME_LENGTH];
    char description[PATIENT_DESCRIPTION_LENGTH];
    float maxSessionSeconds;
    int32_t valueCapacity;  // 0: the store's default size
    ORVACoreDataManager* cdm;
};

// What cmpGetPatientInfo hands out.
struct PatientInfo {
    int32_t slot;
    int32_t id;
    int32_t kind;
    SchedulerTimer* timer;
    ORVAEvent* dataChange;
};

// One data agent's sleep on the ticks of a patient with a tick thread. The agent arms it with
// the next tick on which one of its groups falls due and sleeps on `word`; the tick thread,
// once it has read that tick (or a later one), disarms it and wakes the word once. Whatever
// else changes what the agent must do (its stop, a subscription or change of its party, the
// patient's state) moves the same word. `armed` and `wakeAt` are stored before the agent looks
// at lastTickRead again, and the tick thread stores lastTickRead before it looks at them (all
// sequentially consistent), so a due tick is never slept through.
struct PatientTickReader {
    std::atomic<int32_t> wakeAt{0};
    std::atomic<uint8_t> armed{0};  // 1: wake once the tick read reaches wakeAt
    ORVAWakeWord* word = nullptr;
};

struct ORVACoreManagerPatient {
    int32_t slot = -1;
    int32_t id = PATIENT_NO_ID;
    int32_t kind = 0;
    char name[PATIENT_NAME_LENGTH] = {};
    char description[PATIENT_DESCRIPTION_LENGTH] = {};
    float maxSessionSeconds = 0.0f;
    ORVATimeValue createdAt{};
    PatientVariableStore variables;
    DataControlGroup controlGroup{};
    bool controlGroupStarted = false;
    // The patient's clock (cmpPatientClockTick) at the control group's last pass (its start
    // before the first); guarded by the control group's mutex.
    int32_t controlGroupTick = 0;
    PatientPhysiologyRecord* physiology = nullptr;
    SchedulerTimer* timer = nullptr;
    Scheduler* scheduler = nullptr;  // own scheduler (remote and passive patients)
    ORVAEvent dataChange;            // value counts the sets of new values
    bool dataChangeReady = false;
    // The tick thread's mark for the data agents (see cmpSignalTickRead): the last tick whose
    // values it has read and written, and when (steady clock, microseconds).
    std::atomic<int32_t> lastTickRead{0};
    std::atomic<int64_t> lastTickReadAtUs{0};
    // The agents asleep on this patient's ticks; the tick thread walks them after each read.
    std::mutex tickReadersMutex;
    std::vector<PatientTickReader*> tickReaders;
    std::atomic<int32_t> state{0};
    // A mirror: 1 once its owner sent values that its data agents have not yet been told of (set
    // by the owner's answers and updates, taken by the mirror's core-service agent each tick). A
    // mirror whose owner sends nothing publishes nothing, so last values are not repeated as new.
    std::atomic<uint8_t> ownerSent{0};
    // A mirror: the owner's updates of each variable (by variable index) counted, each value
    // and its count written and read together under the mutex (cmpSetOwnerValue,
    // cmpReadOwnerValue). A periodic subscriber of the mirror is sent a value only when the
    // owner sent one since the last it was sent: each of the owner's values once, never the
    // mirror's last value again because the owner's next one is late.
    std::mutex ownerUpdatesMutex;
    std::map<int32_t, uint32_t> ownerUpdates;
    // The life of the id this record is: the number of start events (274) announced for the id
    // when the last one was announced for this record; 0 while none was (opened, not started).
    // The log engine counts the starts it hears of the id the same way, so the times kept from
    // this record's stop are found by the life it heard of, not by a later life's.
    std::atomic<uint32_t> life{0};
    int32_t systemTimeIndex = -1;
    PatientBookmark* currentBookmark = nullptr;  // the PatientZero bookmark once started
    PatientBookmarkTable* bookmarks = nullptr;   // made by cmpInit, released by cmpRelease
    // The rows of the patient's stored profile that name nothing the patient has, as stored: a
    // save writes them back unchanged, so no row of a profile is lost by saving it. Set once by
    // the open from the profile, before the patient is listed; read by saves; cleared by
    // cmpInit and cmpRelease.
    std::vector<ProfileVariable> keptProfileRows;
    ORVACoreDataManager* cdm = nullptr;
    ORVARWLock* lock = nullptr;      // in the core data manager's lock table
    std::thread tickThread;  // inputs, then outputs, on each tick of `timer`
    std::thread drugStateThread;
    ORVAThreadHandle schedulerThread = nullptr;
    std::atomic<uint8_t> running{0};
    // Wakes the drug-state thread's 120 ms pause early when the patient stops.
    std::mutex pauseMutex;
    std::condition_variable pauseCondition;
    bool initialised = false;
};

int cmpInit(ORVACoreManagerPatient* patient, const PatientCreationRecord* record);
int cmpSetPhysiology(ORVACoreManagerPatient* patient, PatientPhysiologyRecord* physiology);
int cmpStart(ORVACoreManagerPatient* patient);
int cmpStop(ORVACoreManagerPatient* patient);
int cmpRelease(ORVACoreManagerPatient* patient);

int32_t cmpGetPatientRef(ORVACoreManagerPatient* patient);   // INT_MAX for null
int32_t cmpGetPatientSlot(ORVACoreManagerPatient* patient);  // -1 for null
int32_t cmpGetState(ORVACoreManagerPatient* patient);        // 11 for null
int cmpSetState(ORVACoreManagerPatient* patient, int32_t state);
void cmpGetPatientInfo(ORVACoreManagerPatient* patient, PatientInfo* out);
float cmpGetSpeed(ORVACoreManagerPatient* patient);
float cmpGetPatientTimeMs(ORVACoreManagerPatient* patient);
int cmpSignalDataChange(ORVACoreManagerPatient* patient);
// A mirror's value from its owner, with its flag (as cmpSetVariableValue, the tag kept).
// `update`: an update of the owner's, counted; an answer's value of the moment is the value a
// new subscriber starts from, not an update for the subscribers there already. 0 or -1.
int cmpSetOwnerValue(ORVACoreManagerPatient* patient, int32_t variableIndex, float value, int32_t changeFlag,
                     bool update);
// A mirror's value, its flag and the count of the owner's updates of it, read together. 0 or -1.
int cmpReadOwnerValue(ORVACoreManagerPatient* patient, int32_t variableIndex, float* value, int32_t* changeFlag,
                      uint32_t* updates);
// The data agents' tick. An active patient's tick thread, once per tick and after it has read
// the tick's outputs and written PATIENT_SYSTEMTIME, stores the tick (and its time) in
// lastTickRead and wakes the registered readers whose armed tick it has reached: nothing else
// moves lastTickRead, so an agent wakes only on ticks where it has work due, not on every tick
// nor on every data change (the data-change event also follows stops, a mirror's cycles and
// other parties' signals). Only an active patient has the tick thread (cmpHasTickThread); the
// agents of other patients follow the timer and the data-change event.
bool cmpHasTickThread(const ORVACoreManagerPatient* patient);  // false for null
int cmpSignalTickRead(ORVACoreManagerPatient* patient, int32_t tick);
// A reader is added by its agent's worker before its first look and removed before the worker
// ends; the patient outlives its agents. -1 for a null argument.
int cmpAddTickReader(ORVACoreManagerPatient* patient, PatientTickReader* reader);
int cmpRemoveTickReader(ORVACoreManagerPatient* patient, PatientTickReader* reader);
// Wakes every registered reader without a new tick (a change of the patient's state). -1 for
// null.
int cmpWakeTickReaders(ORVACoreManagerPatient* patient);
int cmpSetLock(ORVACoreManagerPatient* patient, ORVARWLock* lock);
int cmpReadLock(ORVACoreManagerPatient* patient);
int cmpReadUnlock(ORVACoreManagerPatient* patient);
int cmpWriteLock(ORVACoreManagerPatient* patient);
int cmpWriteUnlock(ORVACoreManagerPatient* patient);
int cmpStartControlGroup(ORVACoreManagerPatient* patient);
int cmpStopControlGroup(ORVACoreManagerPatient* patient);
// The control group's pass at the patient's clock `tick` (cmpPatientClockTick): its ramps move
// by every patient tick since the last pass (none when the clock stood or went back, a rewind),
// so a pass that covers several patient ticks (a high speed, a late pass) loses none, and a
// ramp keeps to the patient's time when the model runs behind its timer or lets ticks slip.
// dcgAdvance's result; -1 for null or a group not started.
int cmpTickControlGroup(ORVACoreManagerPatient* patient, uint32_t tick);
// The patient's own clock in ticks of its timer's period: the model's PATIENT_TIME (ms; the model
// counts it at every tick it computes) over the period, rounded; -1 without a physiology or when
// it cannot be read.
int32_t cmpPatientClockTick(ORVACoreManagerPatient* patient);
// The patient ticks since the control group's last pass, which its next pass carries (0 when the
// clock stood or cannot be read). Called under dcgLock.
int32_t cmpTicksSinceControlGroupPass(ORVACoreManagerPatient* patient);

// The pacing of the tick thread for a timer period and a physiology speed factor: the scaled
// period t = period / speed (a speed that is not positive or not finite counts as 1) and the
// first wait for a tick, t + t / 4, in microseconds. Once that has passed without a tick the
// patient is paused: the thread sleeps until a tick or its stop wakes it, not polling.
struct PatientTickWaits {
    int32_t scaledPeriodUs;
    int32_t firstWaitUs;
};
PatientTickWaits cmpTickWaits(int32_t periodUs, float speed);
// elapsedTicks accounting of one wake-up: + (tick - lastTick) when the count moved forward,
// else + 1 (a restarted timer).
int64_t cmpAdvanceElapsedTicks(int64_t elapsed, int32_t lastTick, int32_t tick);
