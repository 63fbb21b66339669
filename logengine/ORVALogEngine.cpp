#include "ORVALogEngine.h"
#include "Platform.h"

#include "CSLog.h"
#include "DbLog.h"
#include "ORVAArray.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceGateway.h"
#include "ORVADataIdentifier.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

const char* const kLogEngineSource = "ORVALogEngine";
const char* const kGeneratorSource = "ORVALogGenerator";

// ---- data-identifier table ---------------------------------------------------------------------
const char* const kIdentifierNames[LOG_ENGINE_IDENTIFIER_COUNT] = {
    "PATIENT_TIME", "PATIENT_SYSTEMTIME", "MAP", "BP_SYS", "BP_DIA", "DPA", "SPA", "CVP_NUM", "INT_PCWP",
    "ART_TEMP", "RRPM", "ppO2lung", "ppCO2lung", "ppN2lung", "ppCO2vp", "SAO2", "ppO2ap", "ppO2vp", "ppCO2ap",
    "PH", "vt", "HRPM", "HEMOGLOBIN", "HEMATOCRIT", "BODY_TEMP", "CARDIAC_OUTPUT", "ppISOlung", "ppSEVlung",
    "ppENFlung", "ppHALlung", "ICP_NUM", "ppN2Olung", "CSPINE_ANGLE_X", "CSPINE_ANGLE_Y", "CBPP",
    "LEFT_IPL_VOL", "RIGHT_IPL_VOL", "BLOCKADE", "ISCHEMIC_INDEX", "PHAD_F", "PHPL_F", "PADCO2_F", "PPLCO2_F",
    "PADO2_F", "PPLO2_F", "CADO2_F", "CPLO2_F", "CADBE_F", "CPLBE_F", "HR_F", "IUP_F"};

std::mutex g_identifierLock;  // building and indexing; readers use the tables once indexed
LogEngineIdentifierRow g_rows[LOG_ENGINE_IDENTIFIER_COUNT];
std::unique_ptr<DataIdentifierEntryCopy[]> g_entries;
LogEngineDataIdentifier g_dbRows[LOG_ENGINE_IDENTIFIER_COUNT];
std::map<std::string, int32_t> g_nameIndex;
std::atomic<int> g_rowCount{0};

// ---- encoder tables --------------------------------------------------------------------------
struct EncoderRow {
    int32_t code;
    LogEncoder encoder;
};
std::vector<EncoderRow> g_encoders[LOG_CLASS_COUNT];
std::once_flag g_encodersSorted;

void buildEncoderTables() {
    auto add = [](int classIndex, std::initializer_list<int32_t> codes, LogEncoder e) {
        for (int32_t c : codes) g_encoders[classIndex].push_back({c, e});
    };
    add(0, {1}, encodeLogClass1Msg1);
    add(0, {2}, encodeLogClass1Msg2);
    add(0, {3}, encodeLogClass1Msg3);
    add(0, {4}, encodeLogClass1Msg4);
    add(1, {1, 2, 3, 4, 5, 6, 7, 11}, encodeLogClass2Value);
    add(1, {8}, encodeLogClass2Msg8);
    add(1, {9, 10, 12, 13}, encodeLogClass2ValueBlock);
    add(1, {15, 16, 20, 22}, encodeLogClass2VariableList);
    add(1, {17, 18, 21}, encodeLogClass2VariableValue);
    add(1, {19}, encodeLogClass2Msg19);
    add(1, {23}, encodeLogClass2Msg23);
    add(1, {24}, encodeLogClass2Msg24);
    add(1, {25}, encodeLogClass2Msg25);
    add(2, {1}, encodeLogClass3Msg1);
    add(2, {2}, encodeLogClass3Msg2);
    add(2, {3}, encodeLogClass3Msg3);
    add(3, {1}, encodeLogClass16Msg1);
    add(3, {2}, encodeLogClass16Msg2);
    add(3, {5}, encodeLogClass16Msg5);
    add(3, {29}, encodeLogClass16Msg29);
    add(3, {3, 4, 10, 11, 12, 13, 27}, encodeLogClass16Value);
    add(3, {6, 7, 8, 9}, encodeLogClass16PairEvent);
    add(3, {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 30}, encodeLogClass16GenericEvent);
    add(4, {1}, encodeLogClass32Msg1);
    add(4, {12}, encodeLogClass32Msg12);
    add(4, {2, 4, 7, 10, 257, 258, 261}, encodeLogClass32Value);
    add(6, {1}, encodeLogClass112Msg1);
    add(6, {2}, encodeLogClass112Msg2);
    for (auto& table : g_encoders) {
        std::sort(table.begin(), table.end(), [](const EncoderRow& a, const EncoderRow& b) { return a.code < b.code; });
    }
}

int classIndex(int32_t logClass) {
    for (int i = 0; i < LOG_CLASS_COUNT; ++i) {
        if (LOG_CLASSES[i] == logClass) return i;
    }
    return -1;
}

// ---- generator's receive thread ----------------------------------------------------------------
void generatorReceive(ORVALogGenerator* g) {
    platform::setCurrentThreadName("log-generator");
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    while (g->running.load() == 1) {
        for (int i = 0; i < 1024; ++i) {
            std::fill(buffer.begin(), buffer.end(), 0);
            ORVADataXBarMessage m{nullptr, buffer.data(), LOG_MESSAGE_BUFFER_SIZE};
            if (readORVAPhyChannel(&g->endpoint, 0, &m) <= 0) break;
        }
        // The stop wakes the pause, so it is not kept waiting for a whole round.
        const int32_t pauseMs = std::clamp<int32_t>(g->roundPauseMs.load(), 1, 2000000);
        if (!sleepORVAWhileRunning(&g->roundSleep, g->running, pauseMs * 1000)) break;
    }
}

// ---- the core service link ---------------------------------------------------------------------
// The engine whose patient manager receives the sessions' value changes. The core service's
// change callback carries no user data; one log engine serves a process.
std::atomic<ORVALogEngine*> g_sessionEngine{nullptr};

void sessionValueChanged(void*, int32_t patientId, int32_t index, float, float value) {
    ORVALogEngine* engine = g_sessionEngine.load();
    if (engine != nullptr) onLogEngineVariableUpdate(engine, patientId, index, 0, value);
}

// The address under which the gateway's session `handle` subscribes: the gateway kind in the
// top byte, the session's agent slot below.
int32_t sessionAddress(int32_t handle) { return (LOG_ENGINE_GATEWAY_KIND << 24) | (handle & 0xFFFF); }

}  // namespace

// The gateways' patient record as the engine keeps it: the reference is the patient's profile
// reference (INT_MAX without one), its low 16 bits the profile id.
LEGSPatientEntry legsEntryFromPatientRecord(const PatientListRecord& r) {
    LEGSPatientEntry e{};
    e.coreServicePart = static_cast<int32_t>(static_cast<uint32_t>(r.id) & 0xFFFF0000u);
    e.patientId = r.id;
    e.reference = r.profileRef;
    e.referenceLow = static_cast<int32_t>(static_cast<uint32_t>(r.profileRef) & 0xFFFFu);
    std::memcpy(e.name, r.name, sizeof e.name);
    e.name[sizeof e.name - 1] = '\0';
    return e;
}

namespace {

class CoreServiceLink : public LogEngineCoreLink {
public:
    explicit CoreServiceLink(ORVACoreService* cs) : cs_(cs) {}
    int32_t coreServiceId() override { return coreServiceGetId(cs_); }
    int32_t addGateway(const ComponentGatewayRecord& record) override { return coreServiceAddGateway(cs_, &record); }
    int deliver(int32_t gatewayId, XServiceMessage* message, const std::vector<AddressBlock>& targets,
                std::vector<LogDeliveryResult>* results) override {
        LogDeliveryTargets t{static_cast<int32_t>(targets.size()), targets.data()};
        results->assign(targets.size(), LogDeliveryResult{});
        LogDeliveryResults r{static_cast<int32_t>(results->size()), 0, results->data()};
        int result = csGatewayPatientDataRequest(cs_, gatewayId, nullptr, message, &t, &r);
        results->resize(static_cast<size_t>(std::clamp(r.count, 0, r.capacity)));
        return result;
    }

    int patients(int32_t gatewayId, std::vector<LEGSPatientEntry>* out) override {
        ORVAArray list{};
        if (initORVAArray(&list, 16, 8, static_cast<int32_t>(sizeof(PatientListRecord))) != 0) return -1;
        int result = csGatewayPatientRequest(cs_, gatewayId, nullptr, &list);
        out->clear();
        for (int32_t i = 0; result != -1 && list.elementSize == static_cast<int32_t>(sizeof(PatientListRecord)) &&
                            i < list.count; ++i) {
            PatientListRecord r;
            std::memcpy(&r, list.get(&list, i), sizeof r);
            out->push_back(legsEntryFromPatientRecord(r));
        }
        freeORVAArray(&list);
        return result == -1 ? -1 : 0;
    }

    int32_t openPatientSession(ORVALogEngine* engine, int32_t patientId, int32_t count,
                               std::atomic<float>** values) override {
        g_sessionEngine.store(engine);
        const ORVASessionContext context{GATEWAY_SESSION_CONTEXT, nullptr};
        const GatewaySessionRequest request{LOG_ENGINE_GATEWAY_KIND, -1, patientId, count, values, sessionValueChanged, nullptr};
        return coreServiceRequestPeerObject(cs_, LOG_ENGINE_GATEWAY_KIND, &context,
                                            reinterpret_cast<const ORVASessionRequest*>(&request));
    }

    int closePatientSession(int32_t handle) override {
        const ORVASessionContext context{GATEWAY_SESSION_CONTEXT, nullptr};
        const ORVASessionRequest request{LOG_ENGINE_GATEWAY_KIND, handle & 0xFFFF, -1, -1};
        return coreServiceReleasePeerObject(cs_, handle, &context, &request) == -1 ? -1 : 0;
    }

    int subscribeVariables(int32_t handle, int32_t patientId, const std::vector<LogVariableRequest>& requests,
                           std::vector<LogVariableResult>* results) override {
        ORVAArray names{}, granted{};
        const int32_t n = static_cast<int32_t>(requests.size());
        if (initORVAArrayOf<LogVariableRequest>(&names, n > 0 ? n : 1, 0) != 0) return -1;
        if (initORVAArrayOf<LogVariableResult>(&granted, n > 0 ? n : 1, 8) != 0) {
            freeORVAArray(&names);
            return -1;
        }
        int result = 0;
        for (const LogVariableRequest& r : requests) result |= names.insert(&names, -1, &r);
        if (result == 0) {
            result = csGatewaySubscribeVariables(cs_, sessionAddress(handle), nullptr, patientId, &names, &granted);
        }
        results->clear();
        for (int32_t i = 0; result != -1 && i < granted.count; ++i) {
            LogVariableResult e;
            std::memcpy(&e, granted.get(&granted, i), sizeof e);
            results->push_back(e);
        }
        freeORVAArray(&names);
        freeORVAArray(&granted);
        return result == -1 ? -1 : 0;
    }

    int stoppedPatientTimes(int32_t patientId, uint32_t life, float times[2]) override {
        return csGatewayStoppedPatientTimes(cs_, patientId, life, times);
    }

private:
    ORVACoreService* cs_;
};

}  // namespace

std::unique_ptr<LogEngineCoreLink> makeLogEngineCoreServiceLink(ORVACoreService* coreService) {
    if (coreService == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return nullptr;
    }
    return std::make_unique<CoreServiceLink>(coreService);
}

// ---- data-identifier table ---------------------------------------------------------------------
int getLogEngineDataIdentifierCount() { return g_rowCount.load(); }
const LogEngineDataIdentifier* getLogEngineDataIdentifierTable() { return g_dbRows; }
const LogEngineIdentifierRow* getLogEngineIdentifierRows() { return g_rows; }

const LogEngineIdentifierRow* findLogEngineDataIdentifier(const char* name) {
    if (name == nullptr || g_rowCount.load() == 0) return nullptr;
    if (strnlen(name, LOG_NAME_LIMIT) >= static_cast<size_t>(LOG_NAME_LIMIT)) return nullptr;
    std::lock_guard<std::mutex> hold(g_identifierLock);
    auto it = g_nameIndex.find(name);
    return it == g_nameIndex.end() ? nullptr : &g_rows[it->second];
}

int buildLogEngineDataIdentifiers() {
    if (dataIdentifierInit() != 0) return -1;
    auto entries = std::make_unique<DataIdentifierEntryCopy[]>(LOG_ENGINE_IDENTIFIER_COUNT);
    for (int i = 0; i < LOG_ENGINE_IDENTIFIER_COUNT; ++i) {
        DataIdentifierEntryCopy& e = entries[i];
        e = DataIdentifierEntryCopy{};
        const DataIdentifierEntry* found = dataIdentifierFindByName(kIdentifierNames[i]);
        e.id = found != nullptr ? found->id : -1;
        e.kind = found != nullptr ? found->kind : 0;
        std::strncpy(e.name, kIdentifierNames[i], sizeof e.name - 1);
    }
    std::lock_guard<std::mutex> hold(g_identifierLock);
    if (g_entries == nullptr) g_entries = std::move(entries);
    return 0;
}

int indexLogEngineDataIdentifiers() {
    std::lock_guard<std::mutex> hold(g_identifierLock);
    if (g_entries == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return -1;
    }
    g_nameIndex.clear();
    for (int i = 0; i < LOG_ENGINE_IDENTIFIER_COUNT; ++i) {
        g_rows[i] = LogEngineIdentifierRow{};
        g_rows[i].index = i;
        std::strncpy(g_rows[i].name, kIdentifierNames[i], sizeof g_rows[i].name - 1);
        g_rows[i].entry = &g_entries[i];
        g_dbRows[i] = LogEngineDataIdentifier{g_entries[i].id, g_rows[i].name};
        g_nameIndex.emplace(g_rows[i].name, i);
    }
    g_rowCount.store(LOG_ENGINE_IDENTIFIER_COUNT);
    return 0;
}

float ceilFloat(float x) { return std::ceil(x); }

// ---- generator ---------------------------------------------------------------------------------
int initORVALogGenerator(ORVALogGenerator* g, ORVALogEngine* engine) {
    if (g == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kGeneratorSource);
        return -1;
    }
    std::call_once(g_encodersSorted, buildEncoderTables);
    g->engine = engine;
    g->running.store(0);
    g->roundPauseMs.store(30000);
    ORVAPhyChannelSettings settings{102400, 51200, 1024, 512, 0, ORVA_CHANNEL_BLOCKING, 1000000};
    if (initORVAPhyChannel(&g->endpoint, &settings) != 0) return -1;
    g->agent = ProtocolAgentNode{};
    if (initLogProtocolAgent(&g->agent, g) != 0) {
        releaseORVAPhyChannel(&g->endpoint);
        return -1;
    }
    g->agentBuilt = true;
    return 0;
}

int startORVALogGenerator(ORVALogGenerator* g) {
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kGeneratorSource);
        return -1;
    }
    if (g->running.exchange(1) == 1) return 0;
    CSLOG(com_kelmo::CSLOG_INFO, kGeneratorSource) << "Starting the log generator...";
    g->thread = std::thread(generatorReceive, g);
    return 0;
}

int stopORVALogGenerator(ORVALogGenerator* g) {
    CSLOG(com_kelmo::CSLOG_INFO, kGeneratorSource) << "Stopping the log generator...";
    if (g == nullptr || g->running.exchange(0) == 0) return 0;
    wakeORVAStopSleep(&g->roundSleep);
    int result = wakeORVAPhyChannel(&g->endpoint) == -1 ? -1 : 0;
    if (g->thread.joinable()) g->thread.join();
    CSLOG(com_kelmo::CSLOG_INFO, kGeneratorSource) << "Log generator stopped";
    return result;
}

int releaseORVALogGenerator(ORVALogGenerator* g) {
    if (g == nullptr) return -1;
    int result = stopORVALogGenerator(g);
    g->roundPauseMs.store(30000);
    result |= releaseORVAPhyChannel(&g->endpoint);
    if (g->agentBuilt) result |= protocolAgentRelease(&g->agent);
    g->agentBuilt = false;
    return result;
}

int fillLogDateTime(LogTime* out) {
    if (out == nullptr) return -1;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return -1;
    out->year = static_cast<uint16_t>(local.tm_year + 1900);
    out->month = static_cast<int8_t>(local.tm_mon + 1);
    out->day = static_cast<int8_t>(local.tm_mday);
    out->hour = static_cast<int8_t>(local.tm_hour);
    out->minute = static_cast<int8_t>(local.tm_min);
    out->second = static_cast<int8_t>(local.tm_sec);
    return 0;
}

LogEncoder findLogEncoder(int32_t logClass, int32_t code) {
    std::call_once(g_encodersSorted, buildEncoderTables);
    int i = classIndex(logClass);
    if (i < 0) return nullptr;
    const auto& table = g_encoders[i];
    auto it = std::lower_bound(table.begin(), table.end(), code,
                               [](const EncoderRow& r, int32_t c) { return r.code < c; });
    return it != table.end() && it->code == code ? it->encoder : nullptr;
}

int32_t getLogRecordReference(int32_t logClass, int32_t, const LogRecord* record) {
    if (record == nullptr) return LOG_NO_ID;
    switch (logClass) {
        case 1: case 2: case 3: case 112: return record->refA;
        case 16: case 32: return record->refB;
        default: return LOG_NO_ID;
    }
}

namespace {
thread_local int t_lastStoreResult = 0;
}

int lastLogStoreResult() { return t_lastStoreResult; }

namespace {

// A copy of the record and its words that owns what they point at; false when a word cannot be
// copied. A text is copied up to its NUL, within LOG_MESSAGE_BUFFER_SIZE bytes.
bool copyKeptRecord(const LogRecord& record, const uint8_t* data, int32_t length, const LogRecordDescriptor& d,
                    LEKeptRecord* out) {
    out->code = record.code;
    out->refA = record.refA;
    out->refB = record.refB;
    out->source.assign(data, data + length);
    for (int i = 0; i < LOG_WRITE_REQUEST_WORDS; ++i) {
        LogWord w = d.words[i];
        if (w.kind == LogWord::TEXT && w.text != nullptr) {
            const size_t n = strnlen(w.text, LOG_MESSAGE_BUFFER_SIZE - 1);
            auto text = std::make_unique<char[]>(n + 1);
            std::memcpy(text.get(), w.text, n);
            text[n] = '\0';
            w.text = text.get();
            out->texts.push_back(std::move(text));
        } else if (w.kind == LogWord::ARRAY && w.array != nullptr) {
            ORVAArray* from = w.array;
            std::unique_ptr<ORVAArray, LEKeptRecord::ArrayRelease> copy(new ORVAArray{});
            if (initORVAArray(copy.get(), std::max(from->count, 1), 0, from->elementSize) != 0) {
                copy.release();  // nothing to free: the initialisation failed
                return false;
            }
            for (int32_t k = 0; k < from->count; ++k) {
                if (copy->insert(copy.get(), -1, from->get(from, k)) != 0) return false;
            }
            w.array = copy.get();
            out->arrays.push_back(std::move(copy));
        }
        out->words[static_cast<size_t>(i)] = w;
    }
    return true;
}

// The codes whose records are not logged at a patient time of 0.
bool droppedAtTimeZero(int32_t code) {
    switch (static_cast<uint32_t>(code)) {
        case 0x2000001: case 0x200000F: case 0x2000010: case 0x2000011: case 0x20000002:
            return true;
        default:
            return false;
    }
}
constexpr int32_t kScenarioOpenCode = 0x20000002;  // an open or a load
constexpr int32_t kPatientDataClass = 1;            // the patient manager's own rounds

// The times and the write of a record whose data block is in place: `times` {system, patient}
// are the record's own (a kept record stamped when its event came), or null to read the
// patient's now and drop the record at a patient time of 0 where its code says so.
int writeLogRecord(ORVALogGenerator* g, int32_t logClass, int32_t code, LogRecordDescriptor* d, const float* times) {
    ORVALogEngine* engine = g->engine;
    LogRecord* record = d->record;
    const int32_t reference = getLogRecordReference(logClass, code, record);
    if (reference == LOG_NO_ID) return -1;
    float systemTime = 0.0f, patientTime = 0.0f;
    if (times != nullptr) {
        systemTime = times[0];
        patientTime = times[1];
    } else if (engine->patientTimes != nullptr &&
               engine->patientTimes(engine, reference, &systemTime, &patientTime) == -1) {
        return -1;
    }
    if (times == nullptr && patientTime == 0.0f && droppedAtTimeZero(code)) return 0;
    record->valueA = systemTime;
    record->valueB = patientTime;
    fillLogDateTime(&record->time);
    t_lastStoreResult = db_writeLogRecord(d);

    LogEncoder encoder = findLogEncoder(logClass, code & 0xFFFFFF);
    if (encoder == nullptr) return 0;
    uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE];
    int32_t type = LOG_CONVERSION_HOST;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    if (encoder(nullptr, &type, d, buffer, &capacity) > 0) {
        ORVADataXBarMessage m{nullptr, buffer, capacity};
        writeORVAPhyChannel(&g->endpoint, 0, &m);
    }
    type = LOG_CONVERSION_NETWORK;
    capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t total = encoder(nullptr, &type, d, buffer, &capacity);
    if (total <= 0) return -1;
    // A scenario's row (its first reference names it; an open's names the stored scenario) goes
    // to its own life's followers, also when a new patient has taken the id meanwhile.
    const bool ofScenario = (logClass == 16 || logClass == 32) && code != kScenarioOpenCode;
    return publishLogMessage(&engine->generalService, reference, logClass, buffer, total,
                             ofScenario ? record->refA : LOG_NO_ID);
}

// An event record whose data block (`length` bytes) is in place. A patient's event records are
// written in the order of their events: the records it kept until its time was heard go first
// once it is; a record the rule of a time of 0 would drop is kept with its patient whose time
// has not been heard yet (or, for a scenario's open or load, with a patient the core service
// lists that has not started: a training case opens its scenarios before it starts its patient;
// one reported after such a patient's stop is written at once, at its time 0); any other record of a patient that keeps records waits behind them, stamped with its times, as
// does every record of a patient held while an earlier life of its id still owes rows.
int completeEventRecord(ORVALogGenerator* g, int32_t logClass, int32_t code, LogRecordDescriptor* d, int32_t length) {
    ORVALogEngine* engine = g->engine;
    ORVALogEnginePatient* m = getLogEnginePatientManager(engine);
    LogRecord* record = d->record;
    const int32_t reference = getLogRecordReference(logClass, code, record);
    if (reference == LOG_NO_ID) return -1;
    // A patient that keeps as many records as it may until its time is heard learns its time now
    // (the core service is never asked under orderLock): what it kept is then written below, and
    // this record is not dropped for want of room.
    hearLEPatientTimeWhenFull(m, reference);
    std::lock_guard<std::mutex> order(m->orderLock);
    writeLEKeptRecordsOf(m, reference);
    float times[2] = {0.0f, 0.0f};
    if (engine->patientTimes != nullptr && engine->patientTimes(engine, reference, &times[0], &times[1]) == -1) {
        return -1;
    }
    const bool dropped = times[1] == 0.0f && droppedAtTimeZero(code);
    const bool keeps = hasLEKeptRecords(m, reference);
    const bool held = isLEPatientHeld(m, reference);
    if (!dropped && !keeps && !held) return writeLogRecord(g, logClass, code, d, times);
    LEKeptRecord kept;
    if (!copyKeptRecord(*record, static_cast<const uint8_t*>(record->source), length, *d, &kept)) {
        return dropped ? 0 : writeLogRecord(g, logClass, code, d, times);
    }
    if (dropped) {
        if (keepLEPatientRecord(m, reference, std::move(kept)) != 0 && code == kScenarioOpenCode) {
            if (isLEGSPatientListed(&engine->generalService, reference)) {
                keepLEPendingRecord(m, reference, std::move(kept));
            } else if (isLEGSUnstartedEnd(&engine->generalService, reference)) {
                // An open the scenario engine accepted before the patient's stop, reported after
                // it: the patient never ran, its time is 0 for the whole of its life. While its id
                // is held behind an earlier life's owed rows, the open waits behind them too.
                if (held) {
                    kept.stamped = true;
                    kept.exact = true;
                    kept.systemTime = times[0];
                    kept.patientTime = times[1];
                    if (queueLEPatientRecord(m, reference, std::move(kept)) == 0) return 0;
                }
                return writeLogRecord(g, logClass, code, d, times);
            } else if (float ended[2]; getLEEndedLifeTimes(m, reference, ended)) {
                // The same for a patient that started: its record went at its stop, no later
                // patient has taken the id; the open is its life's, at the time that life ended.
                return writeLogRecord(g, logClass, code, d, ended);
            }
        }
        return 0;
    }
    kept.stamped = true;
    kept.exact = !keeps;  // it waits for the hold alone
    kept.systemTime = times[0];
    kept.patientTime = times[1];
    if (queueLEPatientRecord(m, reference, std::move(kept)) == 0) return 0;
    return writeLogRecord(g, logClass, code, d, times);
}

}  // namespace

void LEKeptRecord::ArrayRelease::operator()(ORVAArray* array) const {
    freeORVAArray(array);
    delete array;
}

int generateKeptLogRecord(ORVALogGenerator* g, LEKeptRecord* kept) {
    t_lastStoreResult = 0;
    if (g == nullptr || kept == nullptr || g->engine == nullptr || kept->source.size() < sizeof(int32_t)) {
        CS_ARGCHECK_TRACE(kGeneratorSource);
        return -1;
    }
    LogRecord record{};
    record.source = kept->source.data();
    record.refA = kept->refA;
    record.refB = kept->refB;
    record.code = kept->code;
    LogRecordDescriptor d{};
    d.record = &record;
    for (int i = 0; i < LOG_WRITE_REQUEST_WORDS; ++i) d.words[i] = kept->words[static_cast<size_t>(i)];
    const int32_t logClass = static_cast<int32_t>(static_cast<uint32_t>(kept->code) >> 24);
    if (!kept->stamped) return writeLogRecord(g, logClass, kept->code, &d, nullptr);
    // A stamped record is written whatever its time. One that came before its patient's time was
    // heard takes the time heard since, as the records it waited behind do.
    float times[2] = {kept->systemTime, kept->patientTime};
    ORVALogEngine* engine = g->engine;
    float now[2] = {0.0f, 0.0f};
    if (times[1] == 0.0f && !kept->exact && engine->patientTimes != nullptr &&
        engine->patientTimes(engine, getLogRecordReference(logClass, kept->code, &record), &now[0], &now[1]) == 0 &&
        now[1] != 0.0f) {
        times[0] = now[0];
        times[1] = now[1];
    }
    return writeLogRecord(g, logClass, kept->code, &d, times);
}

namespace {
// Checks the arguments and puts the record's data block (its own, or the registration data of
// its source) into `data`: its length, or -1.
int32_t placeDataBlock(ORVALogGenerator* g, const LogHeader* header, int32_t code, LogRecordDescriptor* d,
                       uint8_t (&data)[LOG_MESSAGE_BUFFER_SIZE]) {
    t_lastStoreResult = 0;
    if (g == nullptr || header == nullptr || d == nullptr || d->record == nullptr || code < 0 ||
        g->engine == nullptr) {
        CS_ARGCHECK_TRACE(kGeneratorSource);
        return -1;
    }
    LogRecord* record = d->record;
    record->code = code;
    int32_t length = 0;
    const uint8_t* source = static_cast<const uint8_t*>(record->source);
    std::vector<uint8_t> registered;
    if (source != nullptr) {
        std::memcpy(&length, source, sizeof length);
    } else {
        length = getLogSourceData(&g->engine->generalService, header, &registered);
        if (length >= LOG_DATA_BLOCK_MIN && length < LOG_MESSAGE_BUFFER_SIZE) source = registered.data();
    }
    if (source == nullptr || length < LOG_DATA_BLOCK_MIN || length >= LOG_MESSAGE_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kGeneratorSource);
        return -1;
    }
    std::memcpy(data, source, static_cast<size_t>(length));
    record->source = data;
    return length;
}

int generateRecord(ORVALogGenerator* g, const LogHeader* header, int32_t code, LogRecordDescriptor* d,
                   const float* times) {
    uint8_t data[LOG_MESSAGE_BUFFER_SIZE];
    const int32_t length = placeDataBlock(g, header, code, d, data);
    if (length < 0) return -1;
    ORVALogEngine* engine = g->engine;
    const int32_t logClass = static_cast<int32_t>(static_cast<uint32_t>(code) >> 24);
    if (logClass == kPatientDataClass) return writeLogRecord(g, logClass, code, d, nullptr);
    if (times != nullptr) {
        // A row of a patient's life that has ended: its times are that life's, whatever the
        // patient now logged under the same id holds or keeps.
        std::lock_guard<std::mutex> order(getLogEnginePatientManager(engine)->orderLock);
        return writeLogRecord(g, logClass, code, d, times);
    }
    return completeEventRecord(g, logClass, code, d, length);
}
}  // namespace

int generateLogRecord(ORVALogGenerator* g, const LogHeader* header, int32_t code, LogRecordDescriptor* d) {
    return generateRecord(g, header, code, d, nullptr);
}

int keepLogRecordAt(ORVALogGenerator* g, const LogHeader* header, int32_t code, LogRecordDescriptor* d,
                    const float times[2], LEKeptRecord* kept) {
    if (times == nullptr || kept == nullptr) {
        CS_ARGCHECK_TRACE(kGeneratorSource);
        return -1;
    }
    uint8_t data[LOG_MESSAGE_BUFFER_SIZE];
    const int32_t length = placeDataBlock(g, header, code, d, data);
    const void* given = d != nullptr && d->record != nullptr ? d->record->source : nullptr;
    int result = -1;
    if (length >= 0) {
        *kept = LEKeptRecord{};
        if (copyKeptRecord(*d->record, data, length, *d, kept)) {
            kept->stamped = true;
            kept->exact = true;
            kept->systemTime = times[0];
            kept->patientTime = times[1];
            result = 0;
        }
        d->record->source = given;  // the caller's block again: `data` goes with this call
    }
    return result;
}

int generateLogRecordAt(ORVALogGenerator* g, const LogHeader* header, int32_t code, LogRecordDescriptor* d,
                        const float times[2]) {
    if (times == nullptr) {
        CS_ARGCHECK_TRACE(kGeneratorSource);
        return -1;
    }
    return generateRecord(g, header, code, d, times);
}

// ---- engine ----------------------------------------------------------------------------------
ORVALogEngine* allocORVALogEngine() { return new (std::nothrow) ORVALogEngine(); }

int initORVALogEngine(ORVALogEngine* engine, const LogEngineSettings* settings) {
    if (engine == nullptr || settings == nullptr || engine->initialised) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return -1;
    }
    engine->coreServiceId = settings->coreServiceId;
    engine->coreServiceId2 = settings->coreServiceId2;
    engine->coreLink.reset();
    engine->gatewayKind = LOG_ENGINE_GATEWAY_KIND;
    engine->protocolId = LOG_PROTOCOL_ID;
    engine->gatewayId.store(-1);
    engine->sourceId.store(LOG_NO_ID);
    ORVAPhyChannelSettings channel{10240, 5120, 32, 16, 2, ORVA_CHANNEL_BLOCKING, 1000000};
    if (initORVAPhyChannel(&engine->endpoint, &channel) != 0) return -1;
    if (initORVALogEngineGeneralService(&engine->generalService, engine->coreServiceId, &engine->endpoint, engine) != 0) {
        releaseORVAPhyChannel(&engine->endpoint);
        return -1;
    }
    if (initORVALogGenerator(&engine->generator, engine) != 0) {
        releaseORVALogEngineGeneralService(&engine->generalService);
        releaseORVAPhyChannel(&engine->endpoint);
        return -1;
    }
    if (initLogEnginePatientManager(&engine->patientManager, engine, settings->physiologyInterval) != 0) {
        releaseORVALogGenerator(&engine->generator);
        releaseORVALogEngineGeneralService(&engine->generalService);
        releaseORVAPhyChannel(&engine->endpoint);
        return -1;
    }
    engine->initialised = true;
    // Its result does not change the engine's: a row the core service does not know is only
    // not logged.
    addLogEngineDataIdentifiers(engine);
    return 0;
}

int addLogEngineDataIdentifiers(ORVALogEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return -1;
    }
    // The identifier table, and the database layer's view of it: until it is handed over, the
    // patient-values write is refused.
    if (buildLogEngineDataIdentifiers() != 0 || indexLogEngineDataIdentifiers() != 0) return -1;
    db_setLogEngineIdentifierTable(getLogEngineDataIdentifierCount, getLogEngineDataIdentifierTable);
    int result = 0;
    const LogEngineIdentifierRow* rows = getLogEngineIdentifierRows();
    for (int32_t i = 0; i < getLogEngineDataIdentifierCount(); ++i) {
        if (rows[i].entry != nullptr) result |= addLogEnginePatientVariableName(&engine->patientManager, rows[i].name);
    }
    return result;
}

ORVALogEnginePatient* getLogEnginePatientManager(ORVALogEngine* engine) {
    return engine == nullptr ? nullptr : &engine->patientManager;
}

int attachORVALogEngineCoreService(ORVALogEngine* engine, std::unique_ptr<LogEngineCoreLink> link) {
    if (engine == nullptr || link == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return -1;
    }
    engine->coreLink = std::move(link);
    engine->coreServiceId = engine->coreLink->coreServiceId();
    setLEGSCoreServiceId(&engine->generalService, engine->coreServiceId);
    return 0;
}

int startORVALogEngine(ORVALogEngine* engine) {
    if (engine == nullptr || !engine->initialised) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return -1;
    }
    if (startORVALogEngineGeneralService(&engine->generalService) != 0) return -1;
    if (startORVALogGenerator(&engine->generator) != 0) return -1;
    if (startLogEnginePatientManager(&engine->patientManager, nullptr) != 0) return -1;
    if (engine->coreLink == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return -1;
    }
    ComponentGatewayRecord record{};
    record.kind = LOG_ENGINE_GATEWAY_KIND;
    record.protocolId = LOG_PROTOCOL_ID;
    record.eventClass = 127;
    record.phy = &engine->endpoint;
    std::strncpy(record.name, LOG_ENGINE_GATEWAY_NAME, sizeof record.name - 1);
    ORVAArray protocols{};
    if (initORVAArray(&protocols, 16, 0, 1) != 0) return -1;
    for (uint8_t id : {uint8_t{1}, uint8_t{3}, uint8_t{4}}) protocols.insert(&protocols, protocols.count, &id);
    record.acceptedProtocols = &protocols;
    const int32_t id = engine->coreLink->addGateway(record);
    freeORVAArray(&protocols);
    if (id == -1) return -1;
    engine->gatewayId.store(id);
    setLEGSGatewayId(&engine->generalService, id);
    return 0;
}

ORVALogEngineGeneralService* getEngineGeneralService(ORVALogEngine* engine) {
    return engine == nullptr ? nullptr : &engine->generalService;
}
ORVALogGenerator* getLogEngineGenerator(ORVALogEngine* engine) { return engine == nullptr ? nullptr : &engine->generator; }
LogEngineCoreLink* getLogEngineCoreLink(ORVALogEngine* engine) {
    return engine == nullptr ? nullptr : engine->coreLink.get();
}
int32_t getLogEngineSourceId(ORVALogEngine* engine) { return engine == nullptr ? LOG_NO_ID : engine->sourceId.load(); }
int setLogEngineSourceId(ORVALogEngine* engine, int32_t id) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kLogEngineSource);
        return -1;
    }
    engine->sourceId.store(id);
    return 0;
}
