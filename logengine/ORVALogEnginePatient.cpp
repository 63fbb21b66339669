// The log engine's patient manager; see ORVALogEnginePatient.h for the locks.
#include "ORVALogEnginePatient.h"
#include "Platform.h"

#include "CSLog.h"
#include "DbLog.h"
#include "ORVALogEngine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

const char* const LE_CTG_VARIABLE_NAMES[LE_CTG_VARIABLE_COUNT] = {
    "CTG_CLK",   "CTG_FHR",    "CTG_MHR",     "CTG_UA",      "CTG_VSCLK",    "CTG_VSSYS",   "CTG_VSDIA",
    "CTG_VSMEAN", "CTG_VSSPO2", "CTG_VSPULSE", "CTG_VSPROBE", "NECKT_CLOCK", "NECKT_FORCE"};

namespace {

const char* const kLogEnginePatientSource = "ORVALogEnginePatient";
constexpr int32_t kOutputCapacity = 256;
constexpr int32_t kPhysiologyCode = 0x1000001;
constexpr int32_t kCtgCode = 0x1000002;
constexpr int32_t kVitalSignCode = 0x1000003;
constexpr int32_t kNeckTractionCode = 0x1000004;
constexpr int32_t kRefusedKind = 4;

struct PhysiologyPair {
    float value;
    int32_t id;
};
static_assert(sizeof(PhysiologyPair) == 8);

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Half away from zero, then into the int range; false for a value that is not finite (a setter
// then stores nothing).
bool roundValue(float x, int32_t* out) {
    if (!std::isfinite(x)) return false;
    const double r = x >= 0.0f ? std::floor(double(x) + 0.5) : std::ceil(double(x) - 0.5);
    *out = static_cast<int32_t>(std::clamp(r, double(INT_MIN), double(INT_MAX)));
    return true;
}
bool roundByte(float x, uint8_t* out) {
    int32_t v;
    if (!roundValue(x, &v)) return false;
    *out = static_cast<uint8_t>(v);  // truncated to the byte
    return true;
}

// Appends to a patient's row buffer (its lock held by the caller); a full buffer refuses the row.
template <typename Row>
void appendRow(LEPatient* p, std::vector<Row>& rows, const Row& row) {
    if (static_cast<int32_t>(rows.size()) >= LE_ROW_BUFFER_LIMIT) {
        if (p->droppedRows.fetch_add(1) == 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
                << "LE rows of patient " << com_kelmo::csHexId(p->patientId) << " dropped: the buffer of " << LE_ROW_BUFFER_LIMIT
                << " rows is full";
        }
        return;
    }
    rows.push_back(row);
}

// Says how many event records of the patient were dropped because it kept as many as it may
// while its time was not heard, once that is over (its time heard, or the patient gone).
void sayDroppedKept(LEPatient* p) {
    const int64_t dropped = p->droppedKept.exchange(0);
    if (dropped <= 0) return;
    CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
        << "LE " << dropped << " event record(s) of patient " << com_kelmo::csHexId(p->patientId)
        << " dropped in all while its time was not heard: " << LE_KEPT_RECORD_LIMIT << " were kept already";
}

int patientTimesOf(ORVALogEngine* engine, int32_t reference, float* systemTime, float* patientTime) {
    float times[2] = {0.0f, 0.0f};
    if (reference == INT_MAX || reference < 0) {
        *systemTime = *patientTime = 0.0f;
        return 0;
    }
    const int result = getLEPatientTimes(getLogEnginePatientManager(engine), reference, times);
    *systemTime = times[0];
    *patientTime = times[1];
    return result;
}

void releasePatient(ORVALogEnginePatient* m, LEPatient* p, int* result) {
    LogEngineCoreLink* link = getLogEngineCoreLink(m->engine);
    if (p->requestHandle != -1) {
        *result |= link != nullptr ? link->closePatientSession(p->requestHandle) : -1;
        p->requestHandle = -1;
    }
    p->values = nullptr;
    p->valueCount = 0;
}

void workerMain(ORVALogEnginePatient* m) {
    platform::setCurrentThreadName("log-patient");
    m->usageMarkMs = monotonicMs();
    if (m->writeUsage != nullptr) m->writeUsage("ACTIVITY", "SCE_TOTAL_TIME", 0.0f, 0);
    const auto stopped = [m] { return m->running.load() != 1; };
    std::unique_lock<std::mutex> hold(m->wakeLock);
    while (m->running.load() == 1) {
        if (countLogEnginePatients(m) == 0) {
            // Nothing to log: asleep until a patient is added (its add wakes this) or the stop.
            m->wake.wait(hold, [m] { return m->running.load() != 1 || countLogEnginePatients(m) > 0; });
            if (m->running.load() != 1) break;
            m->usageMarkMs = monotonicMs();  // idle time is not counted
        } else if (m->wake.wait_for(hold, std::chrono::microseconds(LE_WORKER_PAUSE_US), stopped)) {
            break;
        }
        // The rounds take the manager's lock; the wake lock is never held across it.
        hold.unlock();
        runLogEnginePatientRound(m, monotonicMs());
        hold.lock();
    }
}

// Puts a held patient's round record behind what the patient keeps (the caller holds orderLock
// and patientsLock): false when the queue is full, and the record is written at once, out of
// order rather than lost.
bool keepHeldRoundRecord(LEPatient* p, LEKeptRecord&& record) {
    std::lock_guard<std::mutex> hold(p->keptLock);
    if (static_cast<int32_t>(p->kept.size()) >= 2 * LE_KEPT_RECORD_LIMIT) return false;
    p->kept.push_back(std::move(record));
    return true;
}

// The record of a patient round: the header {sourceId, no address} and the patient's refs. The
// caller holds orderLock (and patientsLock, shared). A patient held behind an earlier life of
// its id that still owes rows writes nothing: the record waits with its event records, in the
// order they came, stamped with the patient's times now, and is written with them, at those
// times, when the hold goes (holdLEPatientRecords), or handed on with them when the life ends
// first (endLogEnginePatientLife). Its data (values, samples) is copied as it is now.
int generatePatientRecord(ORVALogEnginePatient* m, LEPatient* p, int32_t code, LogRecordDescriptor* d) {
    ORVALogEngine* e = m->engine;
    LogRecord record{};
    record.refA = p->patientId;
    record.refB = getLEGSPatientLogRef(getEngineGeneralService(e), p->patientId);
    d->record = &record;
    const LogHeader header{getLogEngineSourceId(e), AddressBlock{}};
    int result = 0;
    bool kept = false;
    if (p->held.load()) {
        // The times writeLogRecord would read now (getLEPatientTimes, without its lock: held).
        const float times[2] = {p->systemTimeSlot.load() >= 0 ? p->systemTime.load() : 0.0f,
                                p->patientTimeSlot.load() >= 0 ? p->patientTime.load() : 0.0f};
        LEKeptRecord waiting;
        kept = keepLogRecordAt(getLogEngineGenerator(e), &header, code, d, times, &waiting) == 0 &&
               keepHeldRoundRecord(p, std::move(waiting));
        if (!kept && p->roundRowsAhead.fetch_add(1) == 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
                << "LE rows of patient " << com_kelmo::csHexId(p->patientId)
                << " written ahead of an earlier life's rows: no more can wait for them (" << 2 * LE_KEPT_RECORD_LIMIT
                << " records)";
        }
    }
    if (!kept) result = generateLogRecord(getLogEngineGenerator(e), &header, code, d);
    d->record = nullptr;
    return result;
}

// Counts the rows of a failed write as lost and reports the first failure of a burst.
void noteWrite(ORVALogEnginePatient* m, bool failed, int32_t rows) {
    if (!failed) {
        m->lossReported = false;
        return;
    }
    m->lostRecords.fetch_add(rows);
    if (!m->lossReported) {
        m->lossReported = true;
        CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
            << "LE patient rows lost: a write failed after its buffer was emptied (" << m->lostRecords.load()
            << " rows lost so far)";
    }
}

// What every round needs: -2 to do nothing (no patient), -1 to fail, else 0.
int roundReady(ORVALogEnginePatient* m, bool physiology) {
    if (m == nullptr || m->engine == nullptr || !m->listsReady) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    if (countLogEnginePatients(m) == 0) return -2;
    if (getEngineGeneralService(m->engine) == nullptr || getLogEngineGenerator(m->engine) == nullptr) return -1;
    if (getLogEngineSourceId(m->engine) == INT_MAX) return physiology ? -2 : -1;
    return 0;
}

}  // namespace

ORVALogEnginePatient::~ORVALogEnginePatient() {
    stopLogEnginePatientManager(this);
    if (listsReady) {
        freeORVAArray(&physiologyList);
        freeORVAArray(&ctgList);
        freeORVAArray(&vsList);
        freeORVAArray(&ntList);
    }
}

int initLogEnginePatientManager(ORVALogEnginePatient* m, ORVALogEngine* engine, int32_t interval) {
    if (m == nullptr || engine == nullptr || m->listsReady || interval <= 0) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    m->engine = engine;
    m->physiologyInterval = interval;
    m->variableNames.clear();
    m->variableNames.reserve(64);
    if (initORVAArray(&m->physiologyList, kOutputCapacity, 0, sizeof(PhysiologyPair)) != 0) return -1;
    if (initORVAArray(&m->ctgList, kOutputCapacity, 0, sizeof(LogCtgSample)) != 0 ||
        initORVAArray(&m->vsList, kOutputCapacity, 0, sizeof(LogCtgVitalSigns)) != 0 ||
        initORVAArray(&m->ntList, kOutputCapacity, 0, sizeof(LogNeckTractionSample)) != 0) {
        freeORVAArray(&m->physiologyList);
        freeORVAArray(&m->ctgList);
        freeORVAArray(&m->vsList);
        freeORVAArray(&m->ntList);
        return -1;
    }
    m->listsReady = true;
    m->writeUsage = db_writeUsageLog;
    engine->patientTimes = patientTimesOf;
    return 0;
}

int startLogEnginePatientManager(ORVALogEnginePatient* m, void*) {
    if (m == nullptr || !m->listsReady) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    if (m->running.exchange(1) == 1) return 0;
    CSLOG(com_kelmo::CSLOG_INFO, kLogEnginePatientSource) << "Starting Log Engine Patient Manager";
    m->worker = std::thread(workerMain, m);
    return 0;
}

int stopLogEnginePatientManager(ORVALogEnginePatient* m) {
    if (m == nullptr) return -1;
    m->running.store(0);
    {
        // Under the wake lock: a worker that saw `running` set is already waiting, or sees it clear.
        const std::lock_guard<std::mutex> hold(m->wakeLock);
    }
    m->wake.notify_all();
    if (m->worker.joinable() && m->worker.get_id() != std::this_thread::get_id()) {
        m->worker.join();
        CSLOG(com_kelmo::CSLOG_INFO, kLogEnginePatientSource) << "Log Engine Patient Manager stopped";
    }
    return 0;
}

int releaseLogEnginePatientManager(ORVALogEnginePatient* m) {
    if (m == nullptr) return -1;
    stopLogEnginePatientManager(m);
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    std::vector<int32_t> ids;
    {
        // Nothing more comes: no hold is kept, what waited for one is written.
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        std::lock_guard<std::mutex> held(m->pendingLock);
        m->heldIds.clear();
        for (const auto& [id, p] : m->patients) {
            p->held.store(false);
            ids.push_back(id);
        }
    }
    int result = 0;
    for (int32_t id : ids) result |= removeLogEnginePatient(m, id);
    // Patients that never started: what was kept for them goes (one WARNING each).
    std::vector<int32_t> waiting;
    {
        std::lock_guard<std::mutex> hold(m->pendingLock);
        for (const auto& [id, records] : m->pending) waiting.push_back(id);
    }
    for (int32_t id : waiting) removeLogEnginePatient(m, id);
    return result;
}

int addLogEnginePatientVariableName(ORVALogEnginePatient* m, const char* name) {
    if (m == nullptr || name == nullptr || findLogEngineDataIdentifier(name) == nullptr) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    std::array<char, 32> entry{};
    std::strncpy(entry.data(), name, entry.size() - 1);
    m->variableNames.push_back(entry);
    return 0;
}

int32_t countLogEnginePatients(ORVALogEnginePatient* m) {
    if (m == nullptr) return 0;
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    return static_cast<int32_t>(m->patients.size());
}

LEPatient* findLEPatient(ORVALogEnginePatient* m, int32_t patientId) {
    if (m == nullptr || patientId == INT_MAX) return nullptr;
    auto it = m->patients.find(patientId);
    return it == m->patients.end() ? nullptr : it->second.get();
}

const LEPatientVariable* findLEPatientVariable(const LEPatient* p, const char* name) {
    if (p == nullptr || name == nullptr) return nullptr;
    for (const LEPatientVariable& v : p->variables) {
        if (std::strncmp(v.name, name, sizeof v.name) == 0) return &v;
    }
    return nullptr;
}

int getLEPatientTimes(ORVALogEnginePatient* m, int32_t patientId, float times[2]) {
    if (m == nullptr || times == nullptr || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    times[0] = times[1] = 0.0f;
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    const LEPatient* p = findLEPatient(m, patientId);
    if (p == nullptr) return 0;
    if (p->systemTimeSlot.load() >= 0) times[0] = p->systemTime.load();
    if (p->patientTimeSlot.load() >= 0) times[1] = p->patientTime.load();
    return 0;
}

// ---- adding and removing patients ------------------------------------------------------------
namespace {

constexpr int32_t kLeftOpenCode = 0x20000002;  // a scenario's open or load

// How the records left by a patient that stops before its time was heard are settled.
enum class LeftTime {
    NeverStarted,  // stopped before it started: every record at its time, 0
    NeverRan,      // started, and stopped still at time 0: its scenarios' opens at 0
    Unknown,       // ran, at a time no one can tell now
};

// The records a patient kept when it stops before they could be written (the caller holds
// orderLock): the stamped ones are written, with the times they were given. The others would have
// been written at the patient's time, which never came: those of a patient that never started (a
// training case's scenarios opened, then the patient stopped) are written at its time, 0, which is
// the whole of its life. A started patient stopped before its first step (its time at the stop,
// kept by the core service, is 0) never ran either: its scenarios' opens are written at 0 as
// theirs are, before its stop and their closes, which waited behind them; its other records keep
// the rule of a time of 0. Those of a started patient whose time at its stop is not known are
// dropped with one WARNING.
// With `carry`, the records to write are moved there instead, each stamped with the times it is
// to be written with.
void writeLeftRecords(ORVALogEnginePatient* m, int32_t patientId, std::vector<LEKeptRecord>* left,
                      const char* why, LeftTime time, std::vector<LEKeptRecord>* carry = nullptr) {
    int32_t dropped = 0;
    const auto write = [m, carry](LEKeptRecord& r) {
        if (carry == nullptr) {
            generateKeptLogRecord(getLogEngineGenerator(m->engine), &r);
        } else {
            r.exact = true;
            carry->push_back(std::move(r));
        }
    };
    for (LEKeptRecord& r : *left) {
        const bool atZero =
            time == LeftTime::NeverStarted || (time == LeftTime::NeverRan && r.code == kLeftOpenCode);
        if (r.stamped) {
            write(r);
        } else if (time == LeftTime::NeverRan && !atZero) {
            continue;  // the rule of a time of 0: nothing is lost, the patient never had another
        } else if (atZero) {
            r.stamped = true;
            r.systemTime = 0.0f;
            r.patientTime = 0.0f;
            write(r);
        } else {
            ++dropped;
        }
    }
    if (dropped > 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
            << "LE " << dropped << " event record(s) of patient " << com_kelmo::csHexId(patientId)
            << " dropped: they waited for its time, and " << why;
    }
    left->clear();
}

// Puts records that a held life of the id left (each stamped with the times it is written with)
// ahead of anything kept for the id: they reach the id's next record when it is added, or are
// written when the hold is let go (the caller holds orderLock).
void handOnToId(ORVALogEnginePatient* m, int32_t patientId, std::vector<LEKeptRecord>&& carried) {
    if (carried.empty()) return;
    std::lock_guard<std::mutex> hold(m->pendingLock);
    std::vector<LEKeptRecord>& next = m->pending[patientId];
    carried.insert(carried.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    next = std::move(carried);
}

bool isIdHeld(ORVALogEnginePatient* m, int32_t patientId) {
    std::lock_guard<std::mutex> hold(m->pendingLock);
    return m->heldIds.count(patientId) != 0;
}

int addPatientVariable(LEPatient* p, const LogEngineIdentifierRow* row) {
    if (row == nullptr || row->entry == nullptr) return -1;
    if (row->entry->kind == kRefusedKind) return -1;
    if (findLEPatientVariable(p, row->name) != nullptr) return 0;
    if (static_cast<int32_t>(p->variables.size()) >= LE_PATIENT_VARIABLE_CAPACITY) return -1;
    LEPatientVariable v{};
    v.slot = static_cast<int32_t>(p->variables.size());
    v.kind = row->entry->kind;
    v.tableIndex = row->index;
    v.id = -1;
    std::memcpy(v.name, row->name, sizeof v.name);
    if (std::strcmp(v.name, "PATIENT_TIME") == 0) p->patientTimeSlot.store(v.slot);
    if (std::strcmp(v.name, "PATIENT_SYSTEMTIME") == 0) p->systemTimeSlot.store(v.slot);
    p->variables.push_back(v);
    return 0;
}

// Whether the life of the patient that `p` logs has stopped: the core service keeps the times of
// each stop by id and life, before the stop is announced (and before the patient is destroyed).
bool patientLifeStopped(LogEngineCoreLink* link, const LEPatient* p) {
    float times[2] = {0.0f, 0.0f};
    return link->stoppedPatientTimes(p->patientId, p->life.load(), times) == 0;
}

// What subscribePatientVariable gives when the core service refused the variable because the
// patient was stopped meanwhile (nothing is said then; the caller says it once).
constexpr int kSubscriptionPatientStopped = -2;

// 0 when subscribed; -1 when refused for a running patient (an ERROR);
// kSubscriptionPatientStopped when refused because the patient's life stopped meanwhile: the
// stop reached the core service while this engine set the patient up, the normal end of a patient
// stopped right after its start, no fault.
int subscribePatientVariable(LogEngineCoreLink* link, LEPatient* p, LEPatientVariable* v) {
    const bool time = v->slot == p->patientTimeSlot.load() || v->slot == p->systemTimeSlot.load();
    LogVariableRequest request{};
    request.period = time ? LE_TIME_PERIOD_US : p->physiologyInterval * 1000;
    std::memcpy(request.name, v->name, sizeof request.name);
    std::vector<LogVariableResult> results;
    if (link->subscribeVariables(p->requestHandle, p->patientId, {request}, &results) == -1 || results.empty() ||
        results[0].id < 0) {
        if (patientLifeStopped(link, p)) return kSubscriptionPatientStopped;
        CSLOG(com_kelmo::CSLOG_ERROR, kLogEnginePatientSource) << "addLogEngineCoreServiceSubscription [" << v->name << "] Failed";
        return -1;
    }
    v->id = results[0].id;
    if (v->slot == p->patientTimeSlot.load()) p->patientTimeId.store(v->id);
    if (v->slot == p->systemTimeSlot.load()) p->systemTimeId.store(v->id);
    return 0;
}

int subscribeCtgVariables(LogEngineCoreLink* link, LEPatient* p) {
    std::vector<LogVariableRequest> requests(LE_CTG_VARIABLE_COUNT);
    for (int32_t i = 0; i < LE_CTG_VARIABLE_COUNT; ++i) {
        requests[i] = LogVariableRequest{};
        std::strncpy(requests[i].name, LE_CTG_VARIABLE_NAMES[i], sizeof requests[i].name - 1);
    }
    std::vector<LogVariableResult> results;
    if (link->subscribeVariables(p->requestHandle, p->patientId, requests, &results) == -1 ||
        results.size() != static_cast<size_t>(LE_CTG_VARIABLE_COUNT)) {
        return -1;
    }
    for (int32_t i = 0; i < LE_CTG_VARIABLE_COUNT; ++i) p->ctgIds[i].store(results[i].id);
    // The current values of the samples and vital signs; the clocks and the force wait for
    // their next change. Updates may already arrive: the rows are changed under their lock.
    std::lock_guard<std::mutex> rows(p->rowLock);
    setLEPatientCtgFhr(p, results[LE_CTG_FHR].value);
    setLEPatientCtgMhr(p, results[LE_CTG_MHR].value);
    setLEPatientCtgUa(p, results[LE_CTG_UA].value);
    setLEPatientVsSystolic(p, results[LE_CTG_VSSYS].value);
    setLEPatientVsDiastolic(p, results[LE_CTG_VSDIA].value);
    setLEPatientVsMean(p, results[LE_CTG_VSMEAN].value);
    setLEPatientVsSpo2(p, results[LE_CTG_VSSPO2].value);
    setLEPatientVsPulse(p, results[LE_CTG_VSPULSE].value);
    setLEPatientVsProbe(p, results[LE_CTG_VSPROBE].value);
    return 0;
}

}  // namespace

int addLogEnginePatient(ORVALogEnginePatient* m, int32_t patientId) {
    LogEngineCoreLink* link = m == nullptr ? nullptr : getLogEngineCoreLink(m->engine);
    if (m == nullptr || patientId == INT_MAX || patientId < 0 || link == nullptr) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    const uint32_t life = ++m->startsHeard[patientId];
    {
        // A new life of the id: what comes from now on is no longer the ended one's.
        std::lock_guard<std::mutex> hold(m->pendingLock);
        m->endedLives.erase(patientId);
    }
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        if (LEPatient* known = findLEPatient(m, patientId); known != nullptr) {
            known->life.store(life);  // a start refused, or asked again: the same record goes on
            return 0;                 // logged already
        }
    }
    auto p = std::make_unique<LEPatient>();
    p->patientId = patientId;
    p->life.store(life);
    p->physiologyInterval = m->physiologyInterval;
    p->manager = m;
    for (auto& id : p->ctgIds) id.store(-1);
    p->variables.reserve(LE_PATIENT_VARIABLE_CAPACITY);
    p->ctgRows.reserve(6);
    p->vsRows.reserve(6);
    p->ntRows.reserve(6);
    LEPatient* patient = p.get();
    // Entered before the session opens: the core service's first updates find it. The records
    // kept while it was not logged become its own, in the same step: no record of it finds
    // neither.
    {
        std::unique_lock<std::shared_mutex> write(m->patientsLock);
        std::lock_guard<std::mutex> hold(m->pendingLock);
        if (auto it = m->pending.find(patientId); it != m->pending.end()) {
            patient->kept = std::move(it->second);
            m->pending.erase(it);
        }
        // An id held behind an earlier life's owed rows holds the new record from its start.
        patient->held.store(m->heldIds.count(patientId) != 0);
        m->patients.emplace(patientId, std::move(p));
    }
    {
        // The worker sleeps while no patient is logged; it looks at the map under the wake lock.
        const std::lock_guard<std::mutex> hold(m->wakeLock);
    }
    m->wake.notify_all();
    std::atomic<float>* values = nullptr;
    int32_t handle = link->openPatientSession(m->engine, patientId, LE_SESSION_VALUE_COUNT, &values);
    // Asked after the open: a life whose stop is not kept yet had not stopped when the session
    // opened, so the session is its own. One whose stop is kept is gone, and a session that
    // opened is a later life's under the same id (this engine is behind by a whole life): it is
    // closed before any of its values is asked for.
    float stopped[2] = {0.0f, 0.0f};
    const bool gone = link->stoppedPatientTimes(patientId, life, stopped) == 0 && std::isfinite(stopped[0]) &&
                      std::isfinite(stopped[1]);
    if (gone && handle >= 0) {
        link->closePatientSession(handle);
        handle = -1;
        values = nullptr;
    }
    if (gone && stopped[1] > 0.0f) {
        // Its start was heard after its stop (this engine was behind with its events): the
        // patient ran and is gone. It stays logged, with no session, at the time it stopped at,
        // so that its rows carry that time and none is dropped as if it had never run.
        for (const auto& name : m->variableNames) addPatientVariable(patient, findLogEngineDataIdentifier(name.data()));
        setLEPatientSystemTime(patient, stopped[0]);
        setLEPatientTime(patient, stopped[1]);
        return -1;
    }
    if (gone) {
        // Heard after its stop, at which its time was 0: it never ran. It stays logged, with no
        // session and no time, so that its rows keep their place among the id's lives (held
        // behind an earlier life that still owes rows) and its scenarios' opens are written at
        // its time, 0, when it goes.
        for (const auto& name : m->variableNames) addPatientVariable(patient, findLogEngineDataIdentifier(name.data()));
        return -1;
    }
    if (handle < 0) {
        // Not logged after all: what it kept waits again for a start.
        std::unique_lock<std::shared_mutex> write(m->patientsLock);
        {
            std::lock_guard<std::mutex> hold(m->pendingLock);
            std::lock_guard<std::mutex> kept(patient->keptLock);
            if (!patient->kept.empty()) m->pending[patientId] = std::move(patient->kept);
        }
        m->patients.erase(patientId);
        return -1;
    }
    patient->requestHandle = handle;
    patient->values = values;
    patient->valueCount = values != nullptr ? LE_SESSION_VALUE_COUNT : 0;
    int result = values != nullptr ? 0 : -1;
    for (const auto& name : m->variableNames) {
        result |= addPatientVariable(patient, findLogEngineDataIdentifier(name.data()));
    }
    for (LEPatientVariable& v : patient->variables) {
        if (v.kind == kRefusedKind) continue;
        const int subscribed = subscribePatientVariable(link, patient, &v);
        if (subscribed == kSubscriptionPatientStopped) {
            // The rest would be refused alike. The patient stays logged: its stop, heard next,
            // writes its rows with the times the core service kept from the stop.
            CSLOG(com_kelmo::CSLOG_INFO, kLogEnginePatientSource)
                << "Patient " << com_kelmo::csHexId(patientId)
                << " was stopped while the log engine subscribed to its values; the rest of its subscriptions are left off";
            return -1;
        }
        result |= subscribed;
    }
    result |= subscribeCtgVariables(link, patient);
    return result;  // the patient stays logged whatever the subscriptions gave
}

namespace {
// removeLogEnginePatient; with `carryHeld`, a patient held behind an earlier life of its id that
// still owes rows leaves its records to the id's next life instead of writing them (see
// endLogEnginePatientLife).
int removePatient(ORVALogEnginePatient* m, int32_t patientId, bool carryHeld);
}  // namespace

int removeLogEnginePatient(ORVALogEnginePatient* m, int32_t patientId) { return removePatient(m, patientId, false); }

int endLogEnginePatientLife(ORVALogEnginePatient* m, int32_t patientId) { return removePatient(m, patientId, true); }

namespace {
int removePatient(ORVALogEnginePatient* m, int32_t patientId, bool carryHeld) {
    if (m == nullptr || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    LEPatient* p;
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        p = findLEPatient(m, patientId);
    }
    if (p == nullptr) {
        // Stopped before it was ever logged: the records kept for its start go. While its id is
        // held behind an earlier life's owed rows they are settled (at its time, 0) and wait on
        // for the hold, ahead of what the id's next life keeps.
        std::lock_guard<std::mutex> order(m->orderLock);
        std::vector<LEKeptRecord> left;
        bool held = false;
        {
            std::lock_guard<std::mutex> hold(m->pendingLock);
            held = m->heldIds.count(patientId) != 0;
            if (auto it = m->pending.find(patientId); it != m->pending.end()) {
                left = std::move(it->second);
                m->pending.erase(it);
            }
        }
        std::vector<LEKeptRecord> carried;
        writeLeftRecords(m, patientId, &left, "it stopped before it started", LeftTime::NeverStarted,
                         held ? &carried : nullptr);
        handOnToId(m, patientId, std::move(carried));
        return -1;
    }
    int result = 0;
    // A life that ran and ends before its first time update still has its time: asked for
    // while its session is open.
    hearLEPatientTimeNow(m, patientId);
    // One whose time is still not heard tells, by the times the core service kept from its stop,
    // whether it ever ran. Asked before orderLock is taken: the core service is never called
    // under it.
    LeftTime leftTime = LeftTime::Unknown;
    if (LogEngineCoreLink* link = getLogEngineCoreLink(m->engine); link != nullptr && !p->timeHeard.load()) {
        float stopped[2] = {-1.0f, -1.0f};
        if (link->stoppedPatientTimes(patientId, p->life.load(), stopped) == 0 && std::isfinite(stopped[0]) &&
            stopped[1] == 0.0f)
            leftTime = LeftTime::NeverRan;
    }
    sayDroppedKept(p);
    // Closed first: no update reaches the patient once it is erased.
    releasePatient(m, p, &result);
    std::lock_guard<std::mutex> order(m->orderLock);
    std::vector<LEKeptRecord> left;
    // A held life whose id is taken again before the earlier life's owed rows came: its rows go
    // behind those rows as the new life's do, ahead of the new life's (they are handed to it with
    // what was kept for its start). Any other life that ends writes what it kept, whatever it
    // waited for.
    const bool carry = p->held.load() && (carryHeld || isIdHeld(m, patientId));
    std::vector<LEKeptRecord> carried;
    p->held.store(false);
    if (p->timeHeard.load() && !carry) {
        writeLEKeptRecordsOf(m, patientId);  // with its times, while it is still logged
    } else {
        std::lock_guard<std::mutex> hold(p->keptLock);
        left = std::move(p->kept);
        p->kept.clear();
        if (p->timeHeard.load()) {
            for (LEKeptRecord& r : left) {
                if (r.stamped && (r.exact || r.patientTime != 0.0f)) continue;
                r.stamped = true;
                r.systemTime = p->systemTime.load();
                r.patientTime = p->patientTime.load();
            }
        }
    }
    {
        // The times the life ended at stay for its rows that are still on their way.
        std::unique_lock<std::shared_mutex> write(m->patientsLock);
        std::lock_guard<std::mutex> hold(m->pendingLock);
        if (p->timeHeard.load())
            m->endedLives[patientId] = {p->systemTime.load(), p->patientTime.load()};
        else if (leftTime == LeftTime::NeverRan)
            m->endedLives[patientId] = {0.0f, 0.0f};
        else
            m->endedLives.erase(patientId);
        m->patients.erase(patientId);
    }
    writeLeftRecords(m, patientId, &left, "it stopped before its time was heard", leftTime, carry ? &carried : nullptr);
    handOnToId(m, patientId, std::move(carried));
    return result;
}
}  // namespace

int hearLEPatientTimeNow(ORVALogEnginePatient* m, int32_t patientId) {
    LogEngineCoreLink* link = m == nullptr ? nullptr : getLogEngineCoreLink(m->engine);
    if (link == nullptr) return 0;
    LEPatient* p;
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        p = findLEPatient(m, patientId);
    }
    // Under manager->lock the patient is not removed meanwhile; the core service is asked with
    // no patient lock held (its updates take patientsLock).
    if (p == nullptr || p->timeHeard.load()) return 0;
    const int32_t slots[2] = {p->systemTimeSlot.load(), p->patientTimeSlot.load()};
    std::vector<LogVariableRequest> requests;
    for (int32_t slot : slots) {
        if (slot < 0 || slot >= static_cast<int32_t>(p->variables.size())) continue;
        LogVariableRequest request{};
        request.period = LE_TIME_PERIOD_US;
        std::memcpy(request.name, p->variables[static_cast<size_t>(slot)].name, sizeof request.name);
        requests.push_back(request);
    }
    std::vector<LogVariableResult> results;
    float systemTime = 0.0f, patientTime = 0.0f;
    if (p->requestHandle >= 0 && !requests.empty() &&
        link->subscribeVariables(p->requestHandle, patientId, requests, &results) != -1) {
        for (const LogVariableResult& r : results) {
            if (r.id < 0 || !std::isfinite(r.value)) continue;
            if (strncmp(r.name, "PATIENT_TIME", sizeof r.name) == 0) patientTime = r.value;
            if (strncmp(r.name, "PATIENT_SYSTEMTIME", sizeof r.name) == 0) systemTime = r.value;
        }
    } else {
        // No session to ask, or the patient is gone already: its stop is heard after the core
        // service destroyed it. The core service kept the times it stopped at.
        float stopped[2] = {0.0f, 0.0f};
        if (link->stoppedPatientTimes(patientId, p->life.load(), stopped) == 0 && std::isfinite(stopped[0]) &&
            std::isfinite(stopped[1])) {
            systemTime = stopped[0];
            patientTime = stopped[1];
        }
    }
    // A time of 0 is no time heard: the patient has not run, and the rule of a time of 0 stays.
    // A real update that came meanwhile is newer and stays.
    if (!(patientTime > 0.0f) || p->timeHeard.load()) return 0;
    setLEPatientSystemTime(p, systemTime);
    setLEPatientTime(p, patientTime);
    return 1;
}

int hearLEPatientTimeWhenFull(ORVALogEnginePatient* m, int32_t patientId) {
    if (m == nullptr || patientId < 0 || patientId == INT_MAX) return 0;
    // manager->lock keeps the patient from being removed while its session is asked.
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        LEPatient* p = findLEPatient(m, patientId);
        if (p == nullptr || p->timeHeard.load()) return 0;
        std::lock_guard<std::mutex> kept(p->keptLock);
        if (static_cast<int32_t>(p->kept.size()) < LE_KEPT_RECORD_LIMIT) return 0;
    }
    return hearLEPatientTimeNow(m, patientId);
}

int takeLEPatientStopTime(ORVALogEnginePatient* m, int32_t patientId) {
    LogEngineCoreLink* link = m == nullptr ? nullptr : getLogEngineCoreLink(m->engine);
    if (link == nullptr) return 0;
    LEPatient* p;
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        p = findLEPatient(m, patientId);
    }
    // Under manager->lock the patient is not removed meanwhile; the core service is asked with
    // no patient lock held.
    if (p == nullptr) return 0;
    float stopped[2] = {0.0f, 0.0f};
    if (link->stoppedPatientTimes(patientId, p->life.load(), stopped) != 0 || !std::isfinite(stopped[0]) ||
        !std::isfinite(stopped[1]) || !(stopped[1] > 0.0f))
        return 0;
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    // Only a time later than the one heard: the time of a stopped patient does not go back.
    std::lock_guard<std::mutex> rows(p->rowLock);
    if (!p->timeHeard.load() || stopped[1] < p->patientTime.load()) return 0;
    setLEPatientSystemTime(p, stopped[0]);
    setLEPatientTime(p, stopped[1]);
    p->timeFinal.store(true);
    return 1;
}

// ---- records kept until a patient's time is heard ----------------------------------------------
int keepLEPatientRecord(ORVALogEnginePatient* m, int32_t patientId, LEKeptRecord&& record) {
    if (m == nullptr) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    LEPatient* p = findLEPatient(m, patientId);
    if (p == nullptr) return -1;
    std::lock_guard<std::mutex> hold(p->keptLock);
    // A time heard as 0 drops the record. A time heard since the caller read 0 keeps it: the
    // worker writes it with that time.
    if (p->timeHeard.load() && p->patientTime.load() == 0.0f) return -1;
    if (static_cast<int32_t>(p->kept.size()) >= LE_KEPT_RECORD_LIMIT) {
        if (p->droppedKept.fetch_add(1) == 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
                << "LE event records of patient " << com_kelmo::csHexId(patientId) << " dropped: " << LE_KEPT_RECORD_LIMIT
                << " are kept already until its time is heard (how many, once it is heard or the patient goes)";
        }
        return -1;
    }
    p->kept.push_back(std::move(record));
    return 0;
}

int keepLEPendingRecord(ORVALogEnginePatient* m, int32_t patientId, LEKeptRecord&& record) {
    if (m == nullptr) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    if (patientId < 0 || patientId == INT_MAX) return -1;
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    if (findLEPatient(m, patientId) != nullptr) return -1;
    std::lock_guard<std::mutex> hold(m->pendingLock);
    auto it = m->pending.find(patientId);
    const bool full = it == m->pending.end()
                          ? static_cast<int32_t>(m->pending.size()) >= LE_PENDING_PATIENT_LIMIT
                          : static_cast<int32_t>(it->second.size()) >= LE_KEPT_RECORD_LIMIT;
    if (full) {
        if (m->droppedPending.fetch_add(1) == 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
                << "LE event records of patient " << com_kelmo::csHexId(patientId) << " dropped: no more are kept for patients "
                << "that have not started (" << LE_KEPT_RECORD_LIMIT << " a patient, " << LE_PENDING_PATIENT_LIMIT
                << " patients)";
        }
        return -1;
    }
    m->pending[patientId].push_back(std::move(record));
    return 0;
}

int holdLEPatientRecords(ORVALogEnginePatient* m, int32_t patientId, bool held) {
    if (m == nullptr) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    if (patientId < 0 || patientId == INT_MAX) return -1;
    // Under the order lock: no record of the patient is being written or kept meanwhile, so none
    // slips past the hold, and what was kept goes before any record that comes after the let-go.
    std::lock_guard<std::mutex> order(m->orderLock);
    std::vector<LEKeptRecord> due;
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        LEPatient* p = findLEPatient(m, patientId);
        {
            std::lock_guard<std::mutex> hold(m->pendingLock);
            if (held) m->heldIds.insert(patientId);
            else m->heldIds.erase(patientId);
            if (p != nullptr) p->held.store(held);
            if (held) return 0;
            if (p == nullptr) {
                // No record logs the id: of what is kept for it, the records that waited for
                // nothing but the hold go now; the rest (and what is behind it) waits for the start.
                auto it = m->pending.find(patientId);
                if (it == m->pending.end()) return 0;
                std::vector<LEKeptRecord>& kept = it->second;
                const auto end = std::find_if(kept.begin(), kept.end(), [](const LEKeptRecord& r) { return !r.stamped; });
                due.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(end));
                kept.erase(kept.begin(), end);
                if (kept.empty()) m->pending.erase(it);
            }
        }
    }
    if (!due.empty()) {
        for (LEKeptRecord& r : due) generateKeptLogRecord(getLogEngineGenerator(m->engine), &r);
        return 0;
    }
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        LEPatient* p = findLEPatient(m, patientId);
        if (p == nullptr) return 0;
        std::lock_guard<std::mutex> hold(p->keptLock);
        // Records kept because its time was not heard yet wait on for it (the worker writes them);
        // records that waited only for the hold go now.
        if (!p->timeHeard.load()) {
            bool onlyExact = true;
            for (const LEKeptRecord& r : p->kept) onlyExact = onlyExact && r.exact;
            if (!onlyExact) return 0;
        }
        due = std::move(p->kept);
        p->kept.clear();
    }
    for (LEKeptRecord& r : due) generateKeptLogRecord(getLogEngineGenerator(m->engine), &r);
    return 0;
}

bool getLEEndedLifeTimes(ORVALogEnginePatient* m, int32_t patientId, float times[2]) {
    if (m == nullptr || times == nullptr) return false;
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    if (findLEPatient(m, patientId) != nullptr) return false;
    std::lock_guard<std::mutex> hold(m->pendingLock);
    auto it = m->endedLives.find(patientId);
    if (it == m->endedLives.end()) return false;
    times[0] = it->second[0];
    times[1] = it->second[1];
    return true;
}

void forgetLEEndedLifeTimes(ORVALogEnginePatient* m, int32_t patientId) {
    if (m == nullptr) return;
    std::lock_guard<std::mutex> hold(m->pendingLock);
    m->endedLives.erase(patientId);
}

bool isLEPatientHeld(ORVALogEnginePatient* m, int32_t patientId) {
    if (m == nullptr) return false;
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    if (const LEPatient* p = findLEPatient(m, patientId); p != nullptr) return p->held.load();
    std::lock_guard<std::mutex> hold(m->pendingLock);
    return m->heldIds.count(patientId) != 0;
}

bool hasLEKeptRecords(ORVALogEnginePatient* m, int32_t patientId) {
    return countLEKeptRecords(m, patientId) > 0 || countLEPendingRecords(m, patientId) > 0;
}

int queueLEPatientRecord(ORVALogEnginePatient* m, int32_t patientId, LEKeptRecord&& record) {
    if (m == nullptr) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    std::vector<LEKeptRecord>* queue = nullptr;
    std::unique_lock<std::mutex> hold;
    LEPatient* p = findLEPatient(m, patientId);
    if (p != nullptr) {
        hold = std::unique_lock<std::mutex>(p->keptLock);
        queue = &p->kept;
    } else {
        hold = std::unique_lock<std::mutex>(m->pendingLock);
        auto it = m->pending.find(patientId);
        if (it != m->pending.end()) queue = &it->second;
        // An id held with no record logging it: its records wait with the id.
        else if (m->heldIds.count(patientId) != 0) queue = &m->pending[patientId];
    }
    const bool held = p != nullptr ? p->held.load() : m->heldIds.count(patientId) != 0;
    if (queue == nullptr || (queue->empty() && !held)) return -1;
    // Past the limit the record is written at once: out of order rather than lost.
    if (static_cast<int32_t>(queue->size()) >= 2 * LE_KEPT_RECORD_LIMIT) return -1;
    // Behind records that wait for nothing but their order (an earlier life's, handed on), a
    // record waits for nothing else either: it keeps the times it was given.
    if (record.stamped && !record.exact)
        record.exact = std::all_of(queue->begin(), queue->end(), [](const LEKeptRecord& r) { return r.exact; });
    queue->push_back(std::move(record));
    return 0;
}

int32_t writeLEKeptRecordsOf(ORVALogEnginePatient* m, int32_t patientId) {
    if (m == nullptr || m->engine == nullptr) return 0;
    std::vector<LEKeptRecord> due;
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        LEPatient* p = findLEPatient(m, patientId);
        if (p == nullptr || !p->timeHeard.load()) return 0;
        sayDroppedKept(p);
        if (p->held.load()) return 0;
        std::lock_guard<std::mutex> hold(p->keptLock);
        due = std::move(p->kept);
        p->kept.clear();
    }
    for (LEKeptRecord& r : due) generateKeptLogRecord(getLogEngineGenerator(m->engine), &r);
    return static_cast<int32_t>(due.size());
}

int32_t writeLEKeptRecords(ORVALogEnginePatient* m) {
    if (m == nullptr || m->engine == nullptr) return 0;
    {
        // Most rounds find nothing to write: they leave the order lock to the event records.
        bool any = false;
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        for (auto& [id, p] : m->patients) {
            if (!p->timeHeard.load()) continue;
            sayDroppedKept(p.get());
            if (p->held.load()) continue;
            std::lock_guard<std::mutex> hold(p->keptLock);
            any = any || !p->kept.empty();
        }
        if (!any) return 0;
    }
    // Under the order lock: no event record of these patients is written or kept meanwhile, so
    // none overtakes the records written here.
    std::lock_guard<std::mutex> order(m->orderLock);
    std::vector<LEKeptRecord> due;
    {
        std::shared_lock<std::shared_mutex> read(m->patientsLock);
        for (auto& [id, p] : m->patients) {
            if (!p->timeHeard.load() || p->held.load()) continue;
            std::lock_guard<std::mutex> hold(p->keptLock);
            for (LEKeptRecord& r : p->kept) due.push_back(std::move(r));
            p->kept.clear();
        }
    }
    // Written with no patient lock held: a patient removed meanwhile has no time, and the rule of
    // a time of 0 drops its records as it would have at once.
    for (LEKeptRecord& r : due) generateKeptLogRecord(getLogEngineGenerator(m->engine), &r);
    return static_cast<int32_t>(due.size());
}

int32_t countLEKeptRecords(ORVALogEnginePatient* m, int32_t patientId) {
    if (m == nullptr) return 0;
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    LEPatient* p = findLEPatient(m, patientId);
    if (p == nullptr) return 0;
    std::lock_guard<std::mutex> hold(p->keptLock);
    return static_cast<int32_t>(p->kept.size());
}

int32_t countLEPendingRecords(ORVALogEnginePatient* m, int32_t patientId) {
    if (m == nullptr) return 0;
    std::lock_guard<std::mutex> hold(m->pendingLock);
    auto it = m->pending.find(patientId);
    return it == m->pending.end() ? 0 : static_cast<int32_t>(it->second.size());
}

// ---- setters ---------------------------------------------------------------------------------
void setLEPatientTime(LEPatient* p, float value) {
    if (p == nullptr || !std::isfinite(value)) return;
    p->patientTime.store(value);
    p->timeHeard.store(true);  // after the time: whoever sees it set reads the time heard
}
void setLEPatientSystemTime(LEPatient* p, float value) {
    if (p != nullptr && std::isfinite(value)) p->systemTime.store(value);
}

void setLEPatientCtgFhr(LEPatient* p, float value) {
    uint8_t b;
    if (p == nullptr || p->ctgRow.second < 0 || !roundByte(value, &b)) return;
    p->currentFhr = b;
    if (p->lastCtgClock >= 0) p->ctgRow.fhr[p->lastCtgClock % 4] = b;
}
void setLEPatientCtgMhr(LEPatient* p, float value) {
    uint8_t b;
    if (p == nullptr || p->ctgRow.second < 0 || !roundByte(value, &b)) return;
    p->currentMhr = b;
    if (p->lastCtgClock >= 0) p->ctgRow.mhr[p->lastCtgClock % 4] = b;
}
void setLEPatientCtgUa(LEPatient* p, float value) {
    int32_t v;
    if (p != nullptr && roundValue(value, &v)) p->ctgRow.ua = v;
}

void setLEPatientCtgClock(LEPatient* p, float value) {
    int32_t clock;
    if (p == nullptr || !roundValue(value, &clock)) return;
    const int32_t second = clock / 4;
    const int32_t quarter = clock % 4;
    if (p->lastCtgClock >= 0 && clock != p->lastCtgClock + 1) {
        CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
            << "LE/CTG missed a sample of data from " << p->lastCtgClock << " to " << clock;
    }
    if (clock >= 0 && second != p->ctgRow.second) {
        if (second != p->ctgRow.second + 1 && p->ctgRow.second != -1) {
            CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource)
                << "LE/CTG missed a whole second from " << p->ctgRow.second << " to " << second;
        }
        if (p->ctgRow.second >= 0) {
            std::lock_guard<std::mutex> hold(p->ctgLock);
            appendRow(p, p->ctgRows, p->ctgRow);
        }
        std::memset(p->ctgRow.fhr, 0xFF, sizeof p->ctgRow.fhr);
        std::memset(p->ctgRow.mhr, 0xFF, sizeof p->ctgRow.mhr);
    }
    p->ctgRow.second = second;
    p->lastCtgClock = clock;
    if (clock >= 0) {
        p->ctgRow.fhr[quarter] = p->currentFhr;
        p->ctgRow.mhr[quarter] = p->currentMhr;
    }
    if (p->vsRow.clock >= 0 && p->vsRow.clock < clock) {
        std::lock_guard<std::mutex> hold(p->vsLock);
        appendRow(p, p->vsRows, p->vsRow);
        p->vsRow.clock = -1;
    }
}

void setLEPatientVsClock(LEPatient* p, float value) {
    int32_t clock;
    if (p == nullptr || !roundValue(value, &clock)) return;
    if (clock >= 0 && clock != p->vsRow.clock && p->vsRow.clock >= 0) {
        std::lock_guard<std::mutex> hold(p->vsLock);
        appendRow(p, p->vsRows, p->vsRow);
    }
    p->vsRow.clock = clock;
}

#define LE_VS_SETTER(name, field)                                  \
    void name(LEPatient* p, float value) {                         \
        int32_t v;                                                 \
        if (p != nullptr && roundValue(value, &v)) p->vsRow.field = v; \
    }
LE_VS_SETTER(setLEPatientVsSystolic, systolic)
LE_VS_SETTER(setLEPatientVsDiastolic, diastolic)
LE_VS_SETTER(setLEPatientVsMean, mean)
LE_VS_SETTER(setLEPatientVsSpo2, spo2)
LE_VS_SETTER(setLEPatientVsPulse, pulse)
LE_VS_SETTER(setLEPatientVsProbe, probe)
#undef LE_VS_SETTER

void setLEPatientNecktClock(LEPatient* p, float value) {
    int32_t index;
    if (p == nullptr || !roundValue(value, &index)) return;
    const int32_t second = index / 10;
    if (index >= 0 && second != p->ntRow.second && p->ntRow.second >= 0) {
        {
            std::lock_guard<std::mutex> hold(p->ntLock);
            appendRow(p, p->ntRows, p->ntRow);
        }
        std::memset(p->ntRow.force, 0xFF, sizeof p->ntRow.force);
    }
    p->ntIndex = index;
    p->ntRow.second = second;
    if (index >= 0) p->ntRow.force[index - 10 * second] = p->currentForce;
}

void setLEPatientNecktForce(LEPatient* p, float value) {
    uint8_t b;
    if (p == nullptr || p->ntRow.second < 0 || !roundByte(value, &b)) return;
    p->currentForce = b;
    if (p->ntIndex >= 0) p->ntRow.force[p->ntIndex % 10] = b;
}

int onLogEngineVariableUpdate(ORVALogEngine* engine, int32_t patientId, int32_t variableId, int32_t, float value) {
    ORVALogEnginePatient* m = getLogEnginePatientManager(engine);
    if (m == nullptr) {
        CS_ARGCHECK_TRACE(kLogEnginePatientSource);
        return -1;
    }
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    LEPatient* p = findLEPatient(m, patientId);
    if (p == nullptr || variableId < 0) return p == nullptr ? -1 : 0;
    if (variableId == p->patientTimeId.load() || variableId == p->systemTimeId.load()) {
        // Under the row lock: the stop's final time (takeLEPatientStopTime) is never overwritten
        // by an update that read the mark before it was set.
        std::lock_guard<std::mutex> rows(p->rowLock);
        if (p->timeFinal.load()) return 0;
        if (variableId == p->patientTimeId.load()) setLEPatientTime(p, value);
        else setLEPatientSystemTime(p, value);
        return 0;
    }
    static void (*const setters[LE_CTG_VARIABLE_COUNT])(LEPatient*, float) = {
        setLEPatientCtgClock,    setLEPatientCtgFhr,      setLEPatientCtgMhr,     setLEPatientCtgUa,
        setLEPatientVsClock,     setLEPatientVsSystolic,  setLEPatientVsDiastolic, setLEPatientVsMean,
        setLEPatientVsSpo2,      setLEPatientVsPulse,     setLEPatientVsProbe,    setLEPatientNecktClock,
        setLEPatientNecktForce};
    for (int32_t i = 0; i < LE_CTG_VARIABLE_COUNT; ++i) {
        if (variableId == p->ctgIds[i].load()) {
            // The CTG, vital-sign and neck-traction variables arrive from more than one thread
            // (the session's receive thread and the core service's update thread): the current
            // rows they build are changed under the patient's row lock.
            std::lock_guard<std::mutex> rows(p->rowLock);
            setters[i](p, value);
            return 0;
        }
    }
    return 0;
}

// ---- the worker's rounds ---------------------------------------------------------------------
int processLEPMPatientDataLog(ORVALogEnginePatient* m) {
    const int ready = roundReady(m, true);
    if (ready != 0) return ready == -2 ? 0 : -1;
    int result = 0;
    // Under the order lock: a patient's hold is not let go meanwhile (see generatePatientRecord).
    std::lock_guard<std::mutex> order(m->orderLock);
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    for (auto& [id, p] : m->patients) {
        const float now = p->patientTime.load();
        if (p->nextPhysiologyMark < 0.0f) {
            p->nextPhysiologyMark = 0.0f;
        } else if (now - p->nextPhysiologyMark >= static_cast<float>(m->physiologyInterval)) {
            p->nextPhysiologyMark += static_cast<float>(m->physiologyInterval);
        } else {
            continue;
        }
        if (p->values == nullptr) continue;
        // One pair per identifier row, so that each value stands at its row's position; a row
        // this patient does not log gives {0, -1}.
        m->physiologyList.clear(&m->physiologyList);
        PhysiologyPair pairs[LOG_ENGINE_IDENTIFIER_COUNT];
        for (auto& pair : pairs) pair = PhysiologyPair{0.0f, -1};
        int32_t subscribed = 0;
        for (const LEPatientVariable& v : p->variables) {
            if (v.id < 0 || v.id >= p->valueCount || v.tableIndex < 0 || v.tableIndex >= LOG_ENGINE_IDENTIFIER_COUNT)
                continue;
            pairs[v.tableIndex] = PhysiologyPair{p->values[v.id].load(), v.id};
            ++subscribed;
        }
        if (subscribed == 0) continue;
        for (const auto& pair : pairs) m->physiologyList.insert(&m->physiologyList, -1, &pair);
        LogRecordDescriptor d{};
        d.w(1) = LogWord::ofInt(0);
        d.w(2) = LogWord::ofArray(&m->physiologyList);
        const int r = generatePatientRecord(m, p.get(), kPhysiologyCode, &d);
        if (r == -1 || lastLogStoreResult() == -1) {
            CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource) << "LE/PDATA Log failed to save physiology data data!";
        }
        result |= r;
    }
    return result;
}

namespace {

// Moves a patient's buffered rows into the output list under their lock, then writes them.
template <typename Row, typename Convert>
int writeRows(ORVALogEnginePatient* m, LEPatient* p, std::mutex& lock, std::vector<Row>& rows, ORVAArray* list,
              int32_t code, const char* failure, Convert convert) {
    int32_t taken = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (rows.empty()) return 0;
        list->clear(list);
        for (const Row& row : rows) {
            auto out = convert(row);
            if (!out.first) continue;
            if (list->insert(list, -1, &out.second) == 0) ++taken;
        }
        rows.clear();
    }
    if (taken == 0) return 0;
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofArray(list);
    const int r = generatePatientRecord(m, p, code, &d);
    const bool failed = r == -1 || lastLogStoreResult() == -1;
    if (failed) CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource) << failure;
    noteWrite(m, failed, taken);
    return r;
}

uint32_t packBigEndian(const uint8_t b[4]) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

template <typename Each>
int eachPatient(ORVALogEnginePatient* m, Each each) {
    const int ready = roundReady(m, false);
    if (ready != 0) return ready == -2 ? 0 : -1;
    int result = 0;
    // Under the order lock: a patient's hold is not let go meanwhile (see generatePatientRecord).
    std::lock_guard<std::mutex> order(m->orderLock);
    std::shared_lock<std::shared_mutex> read(m->patientsLock);
    for (auto& [id, p] : m->patients) result |= each(p.get());
    return result;
}

}  // namespace

int processLEPMPatientCTGTracings(ORVALogEnginePatient* m) {
    return eachPatient(m, [m](LEPatient* p) {
        return writeRows(m, p, p->ctgLock, p->ctgRows, &m->ctgList, kCtgCode, "LE/CTG Log failed to save CTG data!",
                         [](const LECtgRow& r) {
                             LogCtgSample s{r.second, packBigEndian(r.fhr), packBigEndian(r.mhr),
                                            static_cast<uint8_t>(r.ua)};
                             return std::make_pair(true, s);
                         });
    });
}

int processLEPMPatientCTGVitalSigns(ORVALogEnginePatient* m) {
    return eachPatient(m, [m](LEPatient* p) {
        return writeRows(m, p, p->vsLock, p->vsRows, &m->vsList, kVitalSignCode,
                         "LE/CTGVS Log failed to save CTG VS data!", [](const LEVitalSignRow& r) {
                             const bool any = r.systolic > 0 || r.diastolic > 0 || r.mean > 0 || r.spo2 > 0 ||
                                              r.pulse > 0 || r.probe > 0;
                             LogCtgVitalSigns s{{r.clock, r.diastolic, r.systolic, r.mean, r.spo2, r.pulse, r.probe}};
                             return std::make_pair(any, s);
                         });
    });
}

int processLEPMPatientNeckTractions(ORVALogEnginePatient* m) {
    return eachPatient(m, [m](LEPatient* p) {
        return writeRows(m, p, p->ntLock, p->ntRows, &m->ntList, kNeckTractionCode,
                         "LE/NT Log failed to save neck traction data!", [](const LENeckTractionRow& r) {
                             LogNeckTractionSample s{};
                             s.word0 = r.second;
                             std::memcpy(s.bytes, r.force, sizeof s.bytes);
                             return std::make_pair(true, s);
                         });
    });
}

bool logEnginePatientUsageStep(ORVALogEnginePatient* m, int64_t nowMs) {
    if (m == nullptr) return false;
    if (countLogEnginePatients(m) == 0) {
        m->usageMarkMs = nowMs;  // idle time is not counted
        return false;
    }
    const int64_t elapsed = nowMs - m->usageMarkMs;
    if (elapsed <= LE_USAGE_PERIOD_MS) return false;
    if (m->writeUsage != nullptr) {
        m->writeUsage("ACTIVITY", "SCE_TOTAL_TIME", static_cast<float>(double(elapsed) / 3600000.0), 0);
    }
    m->usageMarkMs = nowMs;
    return true;
}

const std::array<LEPatientRowKind, LE_PATIENT_ROW_KIND_COUNT> LE_PATIENT_ROW_KINDS = {{
    {kPhysiologyCode, processLEPMPatientDataLog, "processLEPMPatientDataLog"},
    {kCtgCode, processLEPMPatientCTGTracings, "processLEPMPatientCTGTracings"},
    {kVitalSignCode, processLEPMPatientCTGVitalSigns, "processLEPMPatientCTGVitalSigns"},
    {kNeckTractionCode, processLEPMPatientNeckTractions, "processLEPMPatientNeckTractions"},
}};

void runLogEnginePatientRound(ORVALogEnginePatient* m, int64_t nowMs) {
    if (m == nullptr) return;
    logEnginePatientUsageStep(m, nowMs);
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    for (const LEPatientRowKind& kind : LE_PATIENT_ROW_KINDS) {
        if (kind.round(m) == -1) CSLOG(com_kelmo::CSLOG_WARNING, kLogEnginePatientSource) << "Error in " << kind.name;
    }
    writeLEKeptRecords(m);
}
