// The log engine's patient manager: for every logged patient a session with the core service's
// gateway service of the log engine (kind 19), subscriptions to the logged variables and to the
// CTG and neck-traction variables, and the rows collected from their updates. While a patient is
// logged, a worker writes every 20 ms the due physiology record and the buffered CTG, CTG
// vital-sign and neck-traction rows through the log generator, and keeps the usage counter of
// session time; while none is, it sleeps until one is added.
//
// Locks:
//   lock           the manager's lock: the worker holds it for each set of rounds; the event
//                  actions hold it while they add or remove a patient.
//   patientsLock   guards the patient map itself: shared by readers (value updates, patient
//                  times), exclusive while a patient is inserted or erased. Never held across a
//                  database write or a call into the core service.
//   ctgLock, vsLock, ntLock (per patient)
//                  guard the row buffers; the setters append under them, the worker copies and
//                  empties under them.
//   rowLock (per patient)
//                  guards the current rows (ctgRow, vsRow, ntRow and the clocks and samples they
//                  are built from): every setter runs under it, whichever thread delivers the
//                  update. Taken before ctgLock, vsLock or ntLock, never after.
//   keptLock (per patient)
//                  guards the event records kept until the patient's time is heard; taken
//                  under patientsLock (shared), never held across a database write.
//   pendingLock    guards the records kept for patients that are not logged yet (`pending`);
//                  taken under patientsLock (either way), never held across a database write.
//   orderLock      keeps the event records of a patient in the order of their events: held by
//                  the log generator while it decides whether an event record is written or
//                  kept and while it writes it, by whoever writes kept records, and by each of
//                  the worker's rounds (a held patient's round records are kept, see
//                  LE_PATIENT_ROW_KINDS). Taken after `lock`, before patientsLock; held across
//                  the writes.
#pragma once

#include "LogTypes.h"
#include "ORVAArray.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

struct ORVALogEngine;

constexpr int32_t LE_PATIENT_VARIABLE_CAPACITY = 256;
constexpr int32_t LE_ROW_BUFFER_LIMIT = 256;       // rows a patient buffers between two rounds
constexpr int32_t LE_SESSION_VALUE_COUNT = 128;    // values of the patient's session
constexpr int32_t LE_TIME_PERIOD_US = 120000;      // PATIENT_TIME and PATIENT_SYSTEMTIME
constexpr int32_t LE_WORKER_PAUSE_US = 20000;
constexpr int64_t LE_USAGE_PERIOD_MS = 60000;
constexpr uint8_t LE_NO_SAMPLE = 0xFF;
constexpr int32_t LE_KEPT_RECORD_LIMIT = 64;       // event records a patient keeps until its time is heard
constexpr int32_t LE_PENDING_PATIENT_LIMIT = 32;   // patients not logged yet that keep records

// The CTG and neck-traction variables, in subscription order.
enum LECtgVariable : int32_t {
    LE_CTG_CLK, LE_CTG_FHR, LE_CTG_MHR, LE_CTG_UA, LE_CTG_VSCLK, LE_CTG_VSSYS, LE_CTG_VSDIA, LE_CTG_VSMEAN,
    LE_CTG_VSSPO2, LE_CTG_VSPULSE, LE_CTG_VSPROBE, LE_NECKT_CLOCK, LE_NECKT_FORCE, LE_CTG_VARIABLE_COUNT
};
extern const char* const LE_CTG_VARIABLE_NAMES[LE_CTG_VARIABLE_COUNT];

struct LECtgRow {
    int32_t second;
    uint8_t fhr[4];
    uint8_t mhr[4];
    int32_t ua;
};
struct LEVitalSignRow {
    int32_t clock;
    int32_t systolic;
    int32_t diastolic;
    int32_t mean;
    int32_t spo2;
    int32_t pulse;
    int32_t probe;
};
struct LENeckTractionRow {
    int32_t second;
    uint8_t force[10];
    uint8_t reserved[2];
};
static_assert(sizeof(LECtgRow) == 16 && sizeof(LEVitalSignRow) == 28 && sizeof(LENeckTractionRow) == 16);

// A logged variable of a patient.
struct LEPatientVariable {
    int32_t slot;
    int32_t kind;        // the identifier's kind word
    int32_t tableIndex;  // row of the log engine's identifier table
    int32_t id;          // the id the core service granted, -1 until subscribed
    char name[32];
};

// What the core service is asked for one variable, and what it answers (the id is the index of
// the variable's value in the session's value array).
struct LogVariableRequest {
    int32_t period;  // µs
    int32_t word;
    char name[32];
};
struct LogVariableResult {
    int32_t id;
    int32_t period;  // granted
    int32_t word;
    float value;     // current value
    char name[32];
};
static_assert(sizeof(LogVariableRequest) == 40 && sizeof(LogVariableResult) == 48);

struct ORVALogEnginePatient;

// An event record kept for a patient whose PATIENT_TIME has not been heard yet (see
// keepLEPatientRecord), or kept behind such records so that the patient's rows stay in the order
// of their events (queueLEPatientRecord). It owns everything its words point at; moving it moves
// no text or array.
struct LEKeptRecord {
    struct ArrayRelease {
        void operator()(ORVAArray* array) const;
    };
    // A record that waits only for the records before it carries the times it was given when its
    // event came, and is written with them whatever they are (with its patient's time heard
    // since, where its own was 0); the others are stamped when they are written.
    bool stamped = false;
    // A stamped record that waited only because its patient was held (holdLEPatientRecords): it
    // is written with exactly the times it was given, 0 included, as it would have been at once.
    bool exact = false;
    float systemTime = 0.0f;
    float patientTime = 0.0f;
    int32_t code = 0;
    int32_t refA = 0;
    int32_t refB = 0;
    std::vector<uint8_t> source;  // the record's data block, its length first
    std::array<LogWord, LOG_WRITE_REQUEST_WORDS> words{};
    std::vector<std::unique_ptr<char[]>> texts;                    // what the TEXT words point at
    std::vector<std::unique_ptr<ORVAArray, ArrayRelease>> arrays;  // what the ARRAY words point at
};

struct LEPatient {
    int32_t patientId = 0;
    // The life of the id this record logs: the number of start events of the id heard up to its
    // own (set under manager->lock). The core service counts the starts it announces the same
    // way, and keeps a stopped patient's times by id and life.
    std::atomic<uint32_t> life{0};
    int32_t requestHandle = -1;
    int32_t physiologyInterval = 5000;
    std::vector<LEPatientVariable> variables;
    // Set while the patient is added, when the core service may already deliver updates.
    std::atomic<int32_t> patientTimeSlot{-1}, patientTimeId{-1}, systemTimeSlot{-1}, systemTimeId{-1};
    std::atomic<float> patientTime{0.0f};
    std::atomic<float> systemTime{0.0f};
    // Set by the first PATIENT_TIME update of the session. Until then patientTime reads 0 even
    // when the patient runs (the time is delivered every 120 ms): the event records that a time
    // of 0 would drop are kept in `kept` instead, and the worker writes them once it is set.
    std::atomic<bool> timeHeard{false};
    // Set at the patient's stop once it took the time the core service kept from the stop: an
    // update still on its way (older) no longer moves the time its remaining rows carry. Set, and
    // tested before a time update is stored, under rowLock.
    std::atomic<bool> timeFinal{false};
    std::mutex keptLock;
    std::vector<LEKeptRecord> kept;       // under keptLock, in arrival order
    // Records not kept because `kept` was full while the time was not heard: said at the first,
    // and counted in one WARNING once the time is heard or the patient goes.
    std::atomic<int64_t> droppedKept{0};
    std::atomic<int64_t> roundRowsAhead{0};  // round records written while held: `kept` was full
    // Set while an earlier life of the patient's id still owes rows: its event records and the
    // worker's round records (values, CTG, vital signs, neck traction) wait in `kept` (none is
    // written) until the hold is let go, so that no row of this life comes before a row of that
    // one. Let go under orderLock.
    std::atomic<bool> held{false};
    float nextPhysiologyMark = -1.0f;  // the worker's

    std::mutex rowLock;
    LECtgRow ctgRow{-1, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, 255};
    std::vector<LECtgRow> ctgRows;
    std::mutex ctgLock;
    int32_t lastCtgClock = -1;
    uint8_t currentFhr = LE_NO_SAMPLE, currentMhr = LE_NO_SAMPLE;

    LEVitalSignRow vsRow{0, -1, -1, -1, -1, -1, -1};
    std::vector<LEVitalSignRow> vsRows;
    std::mutex vsLock;

    LENeckTractionRow ntRow{-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0}};
    int32_t ntIndex = -1;
    uint8_t currentForce = LE_NO_SAMPLE;
    std::vector<LENeckTractionRow> ntRows;
    std::mutex ntLock;

    std::array<std::atomic<int32_t>, LE_CTG_VARIABLE_COUNT> ctgIds;  // -1 until subscribed
    // The session's values by variable id, handed over by the core service when the session
    // opened (null until then); they stay valid until the session is closed.
    std::atomic<float>* values = nullptr;
    int32_t valueCount = 0;
    std::atomic<int64_t> droppedRows{0};  // rows refused because a buffer was full
    ORVALogEnginePatient* manager = nullptr;
};

typedef int (*LEUsageWriter)(const char* category, const char* item, float value, int count);

struct ORVALogEnginePatient {
    std::map<int32_t, std::unique_ptr<LEPatient>> patients;
    std::shared_mutex patientsLock;
    std::recursive_mutex lock;
    int32_t physiologyInterval = 5000;
    std::vector<std::array<char, 32>> variableNames;
    // the worker's output lists, reused each round (256 entries, no growth)
    ORVAArray physiologyList{};  // {float value, int32 id}, one per identifier row
    ORVAArray ctgList{};         // LogCtgSample
    ORVAArray vsList{};          // LogCtgVitalSigns
    ORVAArray ntList{};          // LogNeckTractionSample
    bool listsReady = false;
    std::thread worker;
    std::atomic<int32_t> running{0};
    // The worker sleeps on `wake` while no patient is logged and between its rounds; an added
    // patient and the stop notify it (after taking wakeLock, so no notification is lost).
    // Taken after `lock` (an add holds it), before patientsLock; never held across a round.
    std::mutex wakeLock;
    std::condition_variable wake;
    ORVALogEngine* engine = nullptr;
    // Session-time usage: the time counted from (ms, monotonic), and the writer (the database's
    // usage log; tests give their own).
    int64_t usageMarkMs = 0;
    LEUsageWriter writeUsage = nullptr;
    // Event records of patients that are not logged yet (a training case opens its scenarios
    // before it starts its patient), by patient id, in arrival order: handed to the patient when
    // it is added, dropped (one WARNING) when it stops first. Under pendingLock.
    std::mutex pendingLock;
    std::map<int32_t, std::vector<LEKeptRecord>> pending;
    // Ids held while an earlier life of the id still owes rows (holdLEPatientRecords): the hold
    // is the id's, not only its record's. A life that has no record (its start not heard yet,
    // its session refused, or stopped before it started) keeps its event records in `pending`
    // behind the hold, and a record added for the id is held from the start. Under pendingLock.
    std::set<int32_t> heldIds;
    std::atomic<int64_t> droppedPending{0};  // records not kept because a limit was reached
    std::mutex orderLock;
    // The start events heard of each id (addLogEnginePatient counts them), under `lock`.
    std::map<int32_t, uint32_t> startsHeard;
    // The times {system, patient} at which the last life of an id ended, from its removal until
    // the id's next start is heard: a scenario's open that the scenario engine accepted before
    // that life's stop and reported after its record went is that life's row. Under pendingLock.
    std::map<int32_t, std::array<float, 2>> endedLives;
    // Records lost to failed writes: counted always, reported once per burst of failures.
    std::atomic<int64_t> lostRecords{0};
    bool lossReported = false;

    ORVALogEnginePatient() = default;
    ORVALogEnginePatient(const ORVALogEnginePatient&) = delete;
    ORVALogEnginePatient& operator=(const ORVALogEnginePatient&) = delete;
    ~ORVALogEnginePatient();
};

int initLogEnginePatientManager(ORVALogEnginePatient* manager, ORVALogEngine* engine, int32_t interval);
int startLogEnginePatientManager(ORVALogEnginePatient* manager, void* reserved);
// Clears `running` and joins the worker; 0 also when it never ran.
int stopLogEnginePatientManager(ORVALogEnginePatient* manager);
// Stops the worker and removes every patient (closing their sessions).
int releaseLogEnginePatientManager(ORVALogEnginePatient* manager);
int addLogEnginePatientVariableName(ORVALogEnginePatient* manager, const char* name);

// The caller holds manager->lock and calls it for every start event heard (refused ones too):
// each call counts a start of the id, and the patient logged is that life of the id (a patient
// logged already becomes it). An added patient takes over the records kept for it while it
// was not logged. A patient that stopped already (its start heard after its stop: the core service
// kept the times of that life's stop) is logged without a session, at the time it stopped at,
// when that time is above 0; no session of a later life of the id is kept for it (-1 all the
// same). A subscription refused because the patient's life stopped meanwhile (the core service
// keeps that stop's times) ends its subscriptions with one INFO (-1; it stays logged, for its
// stop's rows); one refused for a patient that was not stopped is an ERROR. A removed patient's
// kept records are written when its time was heard; of the others, and of the records of a
// patient that was never logged, the stamped ones are written and the rest dropped with one
// WARNING (-1 all the same for a patient that was not logged).
int addLogEnginePatient(ORVALogEnginePatient* manager, int32_t patientId);
int removeLogEnginePatient(ORVALogEnginePatient* manager, int32_t patientId);
// removeLogEnginePatient for a life that ends because a new patient takes its id. A life held
// (holdLEPatientRecords) while an earlier life of the id still owes rows does not write what it
// kept: those records, each with the times it is written with, are kept for the id's next life
// ahead of anything kept for it (they reach its record when it is added), so that they follow the
// earlier life's owed rows and precede the new life's. removeLogEnginePatient does the same for a
// life whose id is still held, and for the records kept for a held id that is not logged.
int endLogEnginePatientLife(ORVALogEnginePatient* manager, int32_t patientId);
// The caller holds manager->lock. A logged patient whose PATIENT_TIME has not been heard yet
// (it came every LE_TIME_PERIOD_US, and a patient stopped within the first period never sent
// one) asks its session for its current times now, or, when it has no session or the session
// cannot answer (the patient is gone: its stop is heard after the core service destroyed it), the
// core service for the times it stopped at: a patient that ran has a time above 0, and its kept
// records are written with it. 1 when a time was heard so, 0 otherwise (not logged, heard
// already, or a time of 0: a patient that never ran).
int hearLEPatientTimeNow(ORVALogEnginePatient* manager, int32_t patientId);
// Takes manager->lock; the caller holds neither orderLock nor patientsLock. A logged patient
// whose time has not been heard and that keeps LE_KEPT_RECORD_LIMIT records already asks for its
// time now (hearLEPatientTimeNow): its first update comes a whole LE_TIME_PERIOD_US after its
// session opened, and a burst of requests within that period would otherwise overflow what it
// keeps. Once its time is heard nothing more is kept for it, and what it kept is written at that
// time. 1 when a time was heard so, 0 otherwise (the list is not full, or the patient has not run:
// its time is 0, and what does not fit is dropped and counted).
int hearLEPatientTimeWhenFull(ORVALogEnginePatient* manager, int32_t patientId);
// The caller holds manager->lock, at the patient's stop. A logged patient whose time was heard
// takes the time the core service kept from its stop when that is later: the last update before
// the stop may still be on its way (it comes every LE_TIME_PERIOD_US), and the stop's rows carry
// the time the patient stopped at. 1 when the time was taken, 0 otherwise.
int takeLEPatientStopTime(ORVALogEnginePatient* manager, int32_t patientId);
int32_t countLogEnginePatients(ORVALogEnginePatient* manager);

// {systemTime, patientTime} of a logged patient (0 for a time whose variable is unknown; both 0
// when the patient is not logged): 0; -1 for a null pointer, a negative id or INT_MAX.
int getLEPatientTimes(ORVALogEnginePatient* manager, int32_t patientId, float times[2]);

// Keeps an event record of a logged patient whose PATIENT_TIME has not been heard since its
// session opened (or heard since the caller read 0): 0 when kept, -1 when not (the patient is
// not logged, its time was heard as 0, or it keeps LE_KEPT_RECORD_LIMIT records already: see
// hearLEPatientTimeWhenFull; the first such drop is said at once, and how many there were once
// the time is heard or the patient goes); the record is left as it was when it is not kept. A
// patient removed before its time is heard writes the stamped records it kept and drops the
// others with one WARNING.
int keepLEPatientRecord(ORVALogEnginePatient* manager, int32_t patientId, LEKeptRecord&& record);
// Keeps an event record of a patient that is not logged yet, until it is added (its records are
// then kept by it as if they had come after its start) or stopped (removeLogEnginePatient: the
// stamped ones are written, the others dropped with one WARNING). 0 when kept; -1 when the
// patient is logged, keeps LE_KEPT_RECORD_LIMIT records already, or LE_PENDING_PATIENT_LIMIT
// other patients keep records (the record is left as it was).
int keepLEPendingRecord(ORVALogEnginePatient* manager, int32_t patientId, LEKeptRecord&& record);
// The times at which the last life of an id ended when its record is gone and no later start of
// the id has been heard: true with {system, patient} in `times`; false otherwise (and for a life
// whose time at its end is not known).
bool getLEEndedLifeTimes(ORVALogEnginePatient* manager, int32_t patientId, float times[2]);
// Forgets them: a new patient has taken the id.
void forgetLEEndedLifeTimes(ORVALogEnginePatient* manager, int32_t patientId);
// Whether the patient, logged or not yet, keeps records.
bool hasLEKeptRecords(ORVALogEnginePatient* manager, int32_t patientId);
// Holds (true) or lets go (false) of the records of an id: while held, every event record of the
// id is kept (queueLEPatientRecord), as is every record of the worker's rounds (at the times of
// its round), and none is written, by the patient logged under it or,
// while none is, with the records kept for the id (`pending`); a record that ends while held
// hands what it kept on to the id (see endLogEnginePatientLife). The let-go writes what was kept,
// in order, at once (of records kept for an id that is not logged, those that wait for nothing
// but the hold). The caller holds neither orderLock nor patientsLock. 0, or -1 for a bad id.
int holdLEPatientRecords(ORVALogEnginePatient* manager, int32_t patientId, bool held);
bool isLEPatientHeld(ORVALogEnginePatient* manager, int32_t patientId);
// Puts a stamped record behind the records the patient keeps (or that are kept for the id while
// no patient is logged under it), so that it is written after them: 0 when queued; -1 when the
// patient keeps none and its id is not held (the caller writes the record now) or is full.
int queueLEPatientRecord(ORVALogEnginePatient* manager, int32_t patientId, LEKeptRecord&& record);
// Hands the kept records of every patient whose time has been heard and that is not held to the
// log generator, in the order they were kept, under orderLock (patientsLock and keptLock are let go first): the number
// handed over.
int32_t writeLEKeptRecords(ORVALogEnginePatient* manager);
// The same for one patient; the caller holds orderLock.
int32_t writeLEKeptRecordsOf(ORVALogEnginePatient* manager, int32_t patientId);
// Records kept by a logged patient, and by a patient that is not logged yet.
int32_t countLEKeptRecords(ORVALogEnginePatient* manager, int32_t patientId);
int32_t countLEPendingRecords(ORVALogEnginePatient* manager, int32_t patientId);

// Valid while the caller holds manager->lock or patientsLock (shared), or is the thread that
// delivers the patient's updates (the patient is not erased before its session is closed).
LEPatient* findLEPatient(ORVALogEnginePatient* manager, int32_t patientId);
const LEPatientVariable* findLEPatientVariable(const LEPatient* patient, const char* name);

// Value setters; each rounds half away from zero and truncates to its field.
void setLEPatientTime(LEPatient* p, float value);
void setLEPatientSystemTime(LEPatient* p, float value);
void setLEPatientCtgClock(LEPatient* p, float value);
void setLEPatientCtgFhr(LEPatient* p, float value);
void setLEPatientCtgMhr(LEPatient* p, float value);
void setLEPatientCtgUa(LEPatient* p, float value);
void setLEPatientVsClock(LEPatient* p, float value);
void setLEPatientVsSystolic(LEPatient* p, float value);
void setLEPatientVsDiastolic(LEPatient* p, float value);
void setLEPatientVsMean(LEPatient* p, float value);
void setLEPatientVsSpo2(LEPatient* p, float value);
void setLEPatientVsPulse(LEPatient* p, float value);
void setLEPatientVsProbe(LEPatient* p, float value);
void setLEPatientNecktClock(LEPatient* p, float value);
void setLEPatientNecktForce(LEPatient* p, float value);

// The core service's callback for a changed variable of a logged patient: routes the value by
// variable id to the patient's setter (an unknown id is ignored). 0, or -1 when the engine is
// null or the patient is not logged.
int onLogEngineVariableUpdate(ORVALogEngine* engine, int32_t patientId, int32_t variableId, int32_t reserved,
                              float value);

// One round of each kind (the caller holds manager->lock): 0 or -1.
int processLEPMPatientDataLog(ORVALogEnginePatient* manager);
int processLEPMPatientCTGTracings(ORVALogEnginePatient* manager);
int processLEPMPatientCTGVitalSigns(ORVALogEnginePatient* manager);
int processLEPMPatientNeckTractions(ORVALogEnginePatient* manager);
// The rows the worker writes for a patient, one kind a round, in the order of its rounds: the
// log code, the round, and the name its failure is reported under. While a patient is held
// (holdLEPatientRecords), every round keeps the patient's record with its event records instead
// of writing it, stamped with the patient's times of the round; each round takes orderLock.
struct LEPatientRowKind {
    int32_t code;
    int (*round)(ORVALogEnginePatient* manager);
    const char* name;
};
constexpr size_t LE_PATIENT_ROW_KIND_COUNT = 4;
extern const std::array<LEPatientRowKind, LE_PATIENT_ROW_KIND_COUNT> LE_PATIENT_ROW_KINDS;
// The worker's step after its sleep: the usage counter at `nowMs` (monotonic), then the rounds
// of LE_PATIENT_ROW_KINDS and the kept records (writeLEKeptRecords) under the manager's lock.
void runLogEnginePatientRound(ORVALogEnginePatient* manager, int64_t nowMs);
// The usage counter alone: writes the hours since the mark once a minute has passed while a
// patient is logged; with none the mark follows the clock. True when it wrote.
bool logEnginePatientUsageStep(ORVALogEnginePatient* manager, int64_t nowMs);
