// The log engine's actions on the events it hears as gateway 19: application events (category 3
// of the application protocol), scenario events (class 4 of the scenario protocol) and simulator
// events (class 3 of the simulation protocol). Each action reads the event's payload with the
// protocol's own copy or converter, fills a record and its values and hands them to the log
// generator under the event's log code; a few also keep the general service's lists and the
// patient manager in step. No event is answered: every action leaves the message empty.
//
// Every action runs on the general service's receive thread.
#include "ORVALogEventActions.h"

#include "CSLog.h"
#include "ORVAAppEventCopies.h"
#include "ORVAApplicationProtocol.h"
#include "ORVASimulationEvents.h"
#include "ORVASimulationProtocol.h"
#include "ScenarioEventConversion.h"
#include "ScenarioProtocol.h"

#include <chrono>
#include <cmath>
#include <climits>
#include <cstring>
#include <vector>

namespace {

const char* const kLogEventActionsSource = "ORVALEGSEvtProtoAction";
constexpr uint32_t kScenarioEngineTop = 0x10;
constexpr uint32_t kSimulationEngineTop = 0x11;

// What every action starts from.
struct EventCall {
    ORVALogEngineGeneralService* service;
    ORVALogEngine* engine;
    XServiceMessage* message;  // the dispatch hands the inter-service record
    const uint8_t* payload;
    int32_t length;
};

bool begin(MessageEntry* row, void* context, ORVADataXBarMessage* m, EventCall* call) {
    auto* s = static_cast<ORVALogEngineGeneralService*>(context);
    if (row == nullptr || s == nullptr || m == nullptr || m->data == nullptr || m->length < 0 || s->engine == nullptr) {
        CS_ARGCHECK_TRACE(kLogEventActionsSource);
        if (m != nullptr) m->length = 0;
        return false;
    }
    *call = EventCall{s, s->engine, reinterpret_cast<XServiceMessage*>(m), m->data, m->length};
    return true;
}

int refused(ORVADataXBarMessage* m) {
    m->length = 0;
    return -1;
}

int finished(ORVADataXBarMessage* m, int result) {
    m->length = 0;
    return result;
}

int generate(const EventCall& call, const LogHeader& header, int32_t code, int32_t patientRef, int32_t logRef,
             LogRecordDescriptor* d) {
    LogRecord record{};
    record.refA = patientRef;
    record.refB = logRef;
    d->record = &record;
    const int result = generateLogRecord(getLogEngineGenerator(call.engine), &header, code, d);
    d->record = nullptr;
    return result;
}

LogHeader headerOf(const EventCall& call) { return LogHeader{INT_MAX, call.message->address}; }

// An application event carries the address of the application agent (service type 3, in the top
// byte of words 0 and 3) whose request caused it. An application that has not registered with the
// log engine has no source data; the core service carried out its request, so the row is logged
// with the core service as its source rather than lost. Other unknown sources stay refused.
constexpr uint32_t kApplicationAgentTop = 0x03;
LogHeader appHeaderOf(const EventCall& call) {
    LogHeader header = headerOf(call);
    std::vector<uint8_t> registered;
    const AddressBlock& a = header.address;
    // An event of the core service's own act (its orderly end stops the patients) names no sender:
    // the core service is its source.
    bool unset = true;
    for (uint32_t w : a.word) unset = unset && w == XSERVICE_ADDRESS_UNSET;
    if (unset) {
        header.address = logBuiltinAddress(0);
        return header;
    }
    if ((a.word[0] >> 24) == kApplicationAgentTop && (a.word[3] >> 24) == kApplicationAgentTop &&
        getLogSourceData(call.service, &header, &registered) < 0)
        header.address = logBuiltinAddress(0);
    return header;
}

int32_t patientLogRef(const EventCall& call, int32_t patientId) {
    return getLEGSPatientLogRef(call.service, patientId);
}

// ---- application events -------------------------------------------------------------------

// 277, 278 and 26: {ref, value} -> {value}.
int patientValueEvent(MessageEntry* row, void* context, ORVADataXBarMessage* m, int32_t code) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEventPatientRef(call.payload, call.length, &w) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[2]);
    return finished(m, generate(call, appHeaderOf(call), code, w.word[0], patientLogRef(call, w.word[0]), &d));
}

int onApp273(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEvent34Body(call.payload, call.length, &w) != 0) return refused(m);
    if (w.word[2] == 1 && w.word[0] != INT_MAX) {
        // A patient added under the id of a stopped patient whose scenarios still owe their end:
        // the old life ends here, before any row of the new one, so that the new patient's rows
        // (this one included, at its time 0) never carry the old patient's frozen time. The old
        // life's log followers leave the id: what comes under it from now on is the new
        // patient's, while the old scenarios' late rows (their stop and close) still reach them.
        ORVALogEnginePatient* manager = getLogEnginePatientManager(call.engine);
        std::lock_guard<std::recursive_mutex> hold(manager->lock);
        if (finishLEGSEndedLife(call.service, w.word[0]) == 1)
            setAsideLogPatientSubscriptions(&call.service->subscribers, w.word[0],
                                            getLEGSScenariosOfPatient(call.service, w.word[0]));
        // An earlier patient of the id stopped before it started: it takes no more late opens.
        finishLEGSUnstartedEnd(call.service, w.word[0]);
        // Nor does one that ran: what comes under the id from now on is the new patient's.
        forgetLEEndedLifeTimes(manager, w.word[0]);
        // While an earlier life of the id still owes rows, the new patient's rows wait behind
        // them from here on, its stop's too if it stops before it starts (the hold is the id's
        // until a record logs it).
        if (findLEPatient(manager, w.word[0]) == nullptr) holdLEGSNewLife(call.service, w.word[0]);
    }
    refreshLEGSPatientList(call.service);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[2]);
    return finished(m, generate(call, appHeaderOf(call), 0x2000001, w.word[0], w.word[1], &d));
}

int onApp274(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEventPatientRef(call.payload, call.length, &w) != 0) return refused(m);
    ORVALogEnginePatient* manager = getLogEnginePatientManager(call.engine);
    std::lock_guard<std::recursive_mutex> hold(manager->lock);
    if (w.word[0] != INT_MAX) {
        // A stopped patient's id taken by a new patient: the old life's record ends here, the new
        // patient gets its own (with its own time), the old scenarios' late rows their old times.
        // The new life's rows, this start first, wait until the old life's owed rows are written.
        finishLEGSEndedLife(call.service, w.word[0]);
        addLogEnginePatient(manager, w.word[0]);
        holdLEGSNewLife(call.service, w.word[0]);
    }
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[2]);
    return finished(m, generate(call, appHeaderOf(call), 0x2000002, w.word[0], patientLogRef(call, w.word[0]), &d));
}

int onApp275(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEventPauseState(call.payload, call.length, &w) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[2]);
    const int32_t code = w.word[1] == 1 ? 0x2000003 : 0x2000004;
    return finished(m, generate(call, appHeaderOf(call), code, w.word[0], patientLogRef(call, w.word[0]), &d));
}

int onApp276(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEventPatientRef(call.payload, call.length, &w) != 0) return refused(m);
    const int32_t ref = w.word[0];
    if (ref != INT_MAX) {
        // A patient stopped within its first time period has sent no time yet: its time at the
        // stop is asked for now, so that its rows, this stop's first, carry it. One whose last
        // update is still on its way takes the time it stopped at.
        ORVALogEnginePatient* manager = getLogEnginePatientManager(call.engine);
        std::lock_guard<std::recursive_mutex> hold(manager->lock);
        if (hearLEPatientTimeNow(manager, ref) == 0) takeLEPatientStopTime(manager, ref);
    }
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[2]);
    int result = generate(call, appHeaderOf(call), 0x2000005, ref, patientLogRef(call, ref), &d);
    refreshLEGSPatientList(call.service);
    if (ref != INT_MAX) {
        // The scenario engine ends the patient's open scenarios after this event (their stop and
        // close): the patient, its time with it, is kept until the last close has come. A patient
        // this engine never logged (stopped before it started) has no time to keep: it is let go
        // at once, so that what waited for its start is settled now.
        bool logged = false;
        {
            ORVALogEnginePatient* manager = getLogEnginePatientManager(call.engine);
            std::lock_guard<std::recursive_mutex> hold(manager->lock);
            logged = findLEPatient(manager, ref) != nullptr;
        }
        if (logged && !getLEGSScenariosOfPatient(call.service, ref).empty()) {
            std::lock_guard<std::mutex> ending(call.service->endingLock);
            call.service->endingPatients[ref] =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(LEGS_ENDING_PATIENT_WAIT_MS);
        } else if (!logged) {
            // Never started: its opened scenarios are closed by the scenario engine after this
            // event, and an open it accepted before the stop may still be reported after it: the
            // followers stay on the id for those rows.
            result = forgetLEGSUnstartedPatient(call.service, ref);
        } else {
            // A started patient with no scenario open: nothing is owed after this event.
            result = forgetLEGSPatient(call.service, ref, true);
        }
    }
    return finished(m, result);
}

int onApp277(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return patientValueEvent(r, c, m, 0x2000006); }
int onApp278(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return patientValueEvent(r, c, m, 0x2000007); }
int onApp26(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return patientValueEvent(r, c, m, 0x200000B); }

int onApp279(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventSpeed s{};
    if (copyAppEventSpeed(call.payload, call.length, &s) != 0) {
        // A speed that is not a number (NaN, an infinity) was refused like 0 or -1 and is logged
        // like them: {ref, speed, value}, the speed written as no value.
        if (call.payload == nullptr || call.length < 12) return refused(m);
        std::memcpy(&s.reference, call.payload, 4);
        std::memcpy(&s.speed, call.payload + 4, 4);
        std::memcpy(&s.value, call.payload + 8, 4);
        if (std::isfinite(s.speed)) return refused(m);
    }
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(s.value);
    d.w(2) = LogWord::ofFloat(s.speed);
    return finished(m, generate(call, appHeaderOf(call), 0x2000008, s.reference, patientLogRef(call, s.reference), &d));
}

// 280 and 281: {ref, value, n, data}; the data stay in the message for the write.
int blockEvent(MessageEntry* row, void* context, ORVADataXBarMessage* m, int32_t code) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventBlockCopy b{};
    if (copyAppEventDataBlock(call.payload, call.length, &b) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(b.value);
    d.w(2) = LogWord::ofInt(b.length);
    if (b.length > 0) d.w(3) = LogWord::ofText(reinterpret_cast<const char*>(b.data));
    return finished(m, generate(call, appHeaderOf(call), code, b.reference, -1, &d));
}
int onApp280(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return blockEvent(r, c, m, 0x2000009); }
int onApp281(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return blockEvent(r, c, m, 0x200000A); }

// 27 and 28 are heard and not logged.
int onAppAccepted(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    return finished(m, 0);
}

int onApp30(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    ORVAArray entries{};
    if (initORVAArrayOf<ChangeNotificationItem>(&entries, 64, 32) != 0) return refused(m);
    AppEventVariableListCopy v{0, 0, 0, &entries};
    if (copyAppEventVariableList(call.payload, call.length, &v) != 0) {
        freeORVAArray(&entries);
        return refused(m);
    }
    normaliseEngineAddress(&call.message->address);
    const int32_t code = v.mode == APP_CHANGE_MODE_OVERRIDE ? 0x2000010
                         : v.mode == APP_CHANGE_MODE_RESET  ? 0x2000014
                                                            : 0x200000F;
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofArray(&entries);
    const int result = generate(call, appHeaderOf(call), code, v.reference, patientLogRef(call, v.reference), &d);
    freeORVAArray(&entries);
    return finished(m, result);
}

int onApp31(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    ORVAArray entries{};
    if (initORVAArrayOf<ChangeNotificationItemWithDuration>(&entries, 64, 32) != 0) return refused(m);
    AppEventVariableListCopy v{0, 0, 0, &entries};
    if (copyAppEventVariableValueList(call.payload, call.length, &v) != 0) {
        freeORVAArray(&entries);
        return refused(m);
    }
    normaliseEngineAddress(&call.message->address);
    const int32_t code = v.mode == APP_CHANGE_MODE_OVERRIDE ? 0x2000012 : 0x2000011;
    const int32_t logRef = patientLogRef(call, v.reference);
    int result = 0;
    for (int32_t i = 0; i < entries.count; ++i) {
        const auto* e = orvaArrayAt<ChangeNotificationItemWithDuration>(&entries, i);
        LogRecordDescriptor d{};
        d.w(1) = LogWord::ofFloat(e->value);
        d.w(2) = LogWord::ofFloat(static_cast<float>(e->duration));
        d.w(3) = LogWord::ofText(e->name);  // ends inside its field (the copy saw to it)
        result = generate(call, appHeaderOf(call), code, v.reference, logRef, &d);
    }
    freeORVAArray(&entries);
    return finished(m, result);
}

int onApp32(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    std::vector<char> text(LOG_MESSAGE_BUFFER_SIZE);
    AppEventTextCopy t{};
    t.buffer = text.data();
    t.capacity = static_cast<int32_t>(text.size());
    if (copyAppEvent32Body(call.payload, call.length, &t) != 0) return refused(m);
    normaliseEngineAddress(&call.message->address);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofFloatBits(t.word[3]);  // the dose travels as a float's bits
    d.w(2) = LogWord::ofInt(t.word[2]);         // the route
    d.w(3) = LogWord::ofText(t.text);
    return finished(m, generate(call, appHeaderOf(call), 0x3000001, t.word[0], patientLogRef(call, t.word[0]), &d));
}

int onApp33(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventBlockCopy b{};
    if (copyAppEvent33Block(call.payload, call.length, &b) != 0) return refused(m);
    int32_t kind;
    std::memcpy(&kind, call.payload + 4, sizeof kind);  // the copy checked the body's words
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(kind == 0 ? b.value : b.length);
    d.w(2) = LogWord::ofInt(b.length);
    if (b.length > 0) d.w(3) = LogWord::ofText(reinterpret_cast<const char*>(b.data));
    return finished(m, generate(call, appHeaderOf(call), 0x2000013, b.reference, patientLogRef(call, b.reference), &d));
}

int onApp34(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEvent34Body(call.payload, call.length, &w) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[2]);
    return finished(m, generate(call, appHeaderOf(call), 0x200000B, w.word[0], w.word[1], &d));
}

int onApp35(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    std::vector<char> text(LOG_MESSAGE_BUFFER_SIZE);
    AppEventTextCopy t{};
    t.buffer = text.data();
    t.capacity = static_cast<int32_t>(text.size());
    if (copyAppEvent35Text(call.payload, call.length, &t) != 0) return refused(m);
    normaliseEngineAddress(&call.message->address);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofText(t.text);
    return finished(m, generate(call, appHeaderOf(call), 0x3000003, t.word[0], patientLogRef(call, t.word[0]), &d));
}

int onApp48(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEvent48Body(call.payload, call.length, &w) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[1]);
    d.w(2) = LogWord::ofInt(w.word[2]);
    return finished(m, generate(call, appHeaderOf(call), 0x2000017, w.word[0], patientLogRef(call, w.word[0]), &d));
}

int onApp49(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    int32_t ref = 0;
    if (copyAppEvent49PatientRef(call.payload, call.length, &ref) != 0) return refused(m);
    LogRecordDescriptor d{};
    return finished(m, generate(call, appHeaderOf(call), 0x2000018, ref, patientLogRef(call, ref), &d));
}

int onApp50(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    AppEventWords w{};
    if (copyAppEvent50Body(call.payload, call.length, &w) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(w.word[1]);
    return finished(m, generate(call, appHeaderOf(call), 0x2000019, w.word[0], patientLogRef(call, w.word[0]), &d));
}

const ProtocolOverride kApplicationActions[] = {
    {273, onApp273}, {274, onApp274}, {275, onApp275}, {276, onApp276}, {277, onApp277}, {278, onApp278},
    {279, onApp279}, {280, onApp280}, {281, onApp281}, {26, onApp26},   {27, onAppAccepted}, {28, onAppAccepted},
    {30, onApp30},   {31, onApp31},   {32, onApp32},   {33, onApp33},   {34, onApp34},   {35, onApp35},
    {48, onApp48},   {49, onApp49},   {50, onApp50}};
static_assert(std::size(kApplicationActions) == 21);

// ---- scenario events ----------------------------------------------------------------------

ORVADataXBarMessage payloadOf(const EventCall& call) {
    return ORVADataXBarMessage{nullptr, const_cast<uint8_t*>(call.payload), call.length};
}

int32_t corePart(int32_t reference) { return static_cast<int32_t>(static_cast<uint32_t>(reference) & 0xFFFF0000u); }

// Scenario events are sent by the scenario engine alone, from its gateway registration (not the
// built-in address its subscriber is kept under) to whichever application sent it the last
// command: their source is the engine's own subscriber, never a lookup of that address.
LogHeader scenarioEngineHeader(const EventCall& call) {
    return LogHeader{getScenarioEngineSubscriberId(&call.service->subscribers), call.message->address};
}

int onSce2(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    SceScenarioResultRecord r{};
    const ORVADataXBarMessage p = payloadOf(call);
    if (decodeSceEvent2(&p, &r) != 0) return refused(m);
    if (r.flag == 1) {
        const LEGSScenarioInfo info{0, corePart(r.scenarioRef), corePart(r.scenarioRef), r.scenarioRef, r.patientRef,
                                    r.databaseId};
        addLEGSScenarioInfo(call.service, &info);
        // Accepted before its patient's stop and heard once the patient's record is gone: the
        // scenario's end rows, which the scenario engine sends next, carry the time the life ended.
        float ended[2] = {0.0f, 0.0f};
        if (!isLEGSPatientListed(call.service, r.patientRef) && !isLEGSUnstartedEnd(call.service, r.patientRef) &&
            getLEEndedLifeTimes(getLogEnginePatientManager(call.engine), r.patientRef, ended)) {
            std::lock_guard<std::mutex> ending(call.service->endingLock);
            call.service->endedLifeScenarios.try_emplace(r.scenarioRef, std::array<float, 2>{ended[0], ended[1]});
        }
    }
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(r.databaseId);
    d.w(2) = LogWord::ofInt(r.flag);
    const int32_t logRef = getLEGSScenarioPatientRef(call.service, r.scenarioRef);
    return finished(m, generate(call, scenarioEngineHeader(call), 0x20000002, r.databaseId, logRef, &d));
}

// Load: a scenario sent by an application in its serialized form. It is registered as an
// opened one is (its later events are then logged under its patient) and logged with the open's
// code; it has no stored scenario, so its database id is 0.
int onSce3(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    SceScenarioResultRecord r{};
    const ORVADataXBarMessage p = payloadOf(call);
    if (decodeSceEvent3(&p, &r) != 0) return refused(m);
    if (r.flag == 1 && r.scenarioRef != SCE_NONE) {
        const LEGSScenarioInfo info{0, corePart(r.scenarioRef), corePart(r.scenarioRef), r.scenarioRef, r.patientRef,
                                    r.databaseId};
        addLEGSScenarioInfo(call.service, &info);
    }
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(r.databaseId);
    d.w(2) = LogWord::ofInt(r.flag);
    // A refused load names no scenario: its row goes under the patient the load was for.
    return finished(m, generate(call, scenarioEngineHeader(call), 0x20000002, r.databaseId, r.patientRef, &d));
}

// 10, 257 and 261: {scenario reference, word}; Close also forgets the scenario when done.
int scenarioPairEvent(MessageEntry* row, void* context, ORVADataXBarMessage* m, int32_t code, bool close) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    SceScenarioResultRecord r{};
    const ORVADataXBarMessage p = payloadOf(call);
    if ((close ? decodeSceEvent10(&p, &r) : decodeSceRefPairEvent(&p, &r)) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(getLEGSScenarioId(call.service, r.scenarioRef));
    d.w(2) = LogWord::ofInt(r.flag);
    const int32_t patient = getLEGSScenarioPatientRef(call.service, r.scenarioRef);
    float ended[2] = {0.0f, 0.0f};
    int result = 0;
    if (getLEGSEndedLifeTimes(call.service, r.scenarioRef, ended)) {
        LogRecord record{};
        record.refA = r.scenarioRef;
        record.refB = patient;
        d.record = &record;
        const LogHeader header = scenarioEngineHeader(call);
        result = generateLogRecordAt(getLogEngineGenerator(call.engine), &header, code, &d, ended);
        d.record = nullptr;
        renewLEGSHeldLife(call.service, patient);
    } else {
        result = generate(call, scenarioEngineHeader(call), code, r.scenarioRef, patient, &d);
    }
    // The scenario engine goes on ending the stopped patient's scenarios: the patient waits on.
    renewLEGSEndingPatient(call.service, patient);
    if (close && r.flag == 1) {
        removeLEGSScenarioInfo(call.service, r.scenarioRef);
        // The last row an ended life owed: the new life under its id, held behind it, goes on.
        releaseLEGSHeldLife(call.service, patient, false);
        // The last close of a stopped patient's scenarios: the patient is let go now.
        bool ending = false;
        {
            std::lock_guard<std::mutex> hold(call.service->endingLock);
            ending = call.service->endingPatients.count(patient) == 1;
        }
        if (ending && getLEGSScenariosOfPatient(call.service, patient).empty())
            result |= forgetLEGSPatient(call.service, patient);
    }
    return finished(m, result);
}
int onSce10(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return scenarioPairEvent(r, c, m, 0x2000000A, true); }
int onSce257(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return scenarioPairEvent(r, c, m, 0x20000101, false); }
int onSce261(MessageEntry* r, void* c, ORVADataXBarMessage* m) { return scenarioPairEvent(r, c, m, 0x20000105, false); }

int onSce11(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    SceStateChangeRecord r{};  // texts pointed at inside the message, with their lengths
    const ORVADataXBarMessage p = payloadOf(call);
    if (decodeSceEvent11(&p, &r) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(getLEGSScenarioId(call.service, r.scenarioRef));
    d.w(2) = LogWord::ofFloat(r.stateTime);
    d.w(3) = LogWord::ofInt(r.leftNameLength);
    d.w(4) = LogWord::ofText(r.leftName);
    d.w(5) = LogWord::ofInt(r.enteredNameLength);
    d.w(6) = LogWord::ofText(r.enteredName);
    return finished(m, generate(call, scenarioEngineHeader(call), 0x20000001, r.scenarioRef,
                                getLEGSScenarioPatientRef(call.service, r.scenarioRef), &d));
}

int onSce12(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    ORVAArray entries{};
    if (initORVAArrayOf<SceCustomVariableEntry>(&entries, 64, 32) != 0) return refused(m);
    SceCustomVariableRecord r{0, 0, &entries};
    const ORVADataXBarMessage p = payloadOf(call);
    if (decodeSceEvent12(&p, &r) != 0) {
        freeORVAArray(&entries);
        return refused(m);
    }
    // The names go to the database as texts: each ends inside its field.
    for (int32_t i = 0; i < entries.count; ++i) orvaArrayAt<SceCustomVariableEntry>(&entries, i)->name[31] = '\0';
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(getLEGSScenarioId(call.service, r.scenarioRef));
    d.w(2) = LogWord::ofArray(&entries);
    const int result = generate(call, scenarioEngineHeader(call), 0x2000000C, r.scenarioRef,
                                getLEGSScenarioPatientRef(call.service, r.scenarioRef), &d);
    freeORVAArray(&entries);
    return finished(m, result);
}

int onSce258(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    ScePauseRecord r{};
    const ORVADataXBarMessage p = payloadOf(call);
    if (decodeSceEvent258(&p, &r) != 0) return refused(m);
    LogRecordDescriptor d{};
    d.w(1) = LogWord::ofInt(getLEGSScenarioId(call.service, r.scenarioRef));
    d.w(2) = LogWord::ofInt(r.done);
    const int32_t code = r.pauseValue == 1 ? 0x20000102 : 0x20000004;
    return finished(m, generate(call, scenarioEngineHeader(call), code, r.scenarioRef,
                                getLEGSScenarioPatientRef(call.service, r.scenarioRef), &d));
}

int onSce262(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    SceMedicalConditionRecord r{};
    const ORVADataXBarMessage p = payloadOf(call);
    if (decodeSceEvent262(&p, &r) != 0) return refused(m);
    const int32_t patient = r.patientRef != INT_MAX ? r.patientRef : getLEGSScenarioPatientRef(call.service, r.scenarioRef);
    LogRecordDescriptor d{};
    if (r.conditionId == INT_MAX && r.textLength > 0) {  // by name
        d.w(1) = LogWord::ofInt(r.textLength);
        d.w(2) = LogWord::ofInt(r.textLength);
        d.w(3) = LogWord::ofText(r.text);
    } else {
        d.w(1) = LogWord::ofInt(r.conditionId);
        d.w(2) = LogWord::ofInt(0);
    }
    return finished(m, generate(call, scenarioEngineHeader(call), 0x2000013, patient, patientLogRef(call, patient), &d));
}

const ProtocolOverride kScenarioActions[] = {{2, onSce2},     {3, onSce3},     {10, onSce10},   {11, onSce11},   {12, onSce12},
                                             {257, onSce257}, {258, onSce258}, {261, onSce261}, {262, onSce262}};
static_assert(std::size(kScenarioActions) == 9);

// ---- simulator events ---------------------------------------------------------------------

// The CPR report's words that are counts; the others are floats.
bool cprWordIsInteger(int32_t index) {
    return index == 0 || index == 2 || index == 9 || index == 12 || index == 24 || index == 31;
}

int onSimulatorEvent(MessageEntry* row, void* context, ORVADataXBarMessage* m) {
    EventCall call;
    if (!begin(row, context, m, &call)) return -1;
    const int32_t code = row->code;
    const SimEventKind kind = simEventKind(code);
    const int32_t expected = kind == SIM_EVENT_KIND_VALUE     ? SIM_EVENT_VALUE_LENGTH
                             : kind == SIM_EVENT_KIND_PAIR    ? SIM_EVENT_PAIR_LENGTH
                             : kind == SIM_EVENT_KIND_CPR_REPORT ? SIM_EVENT_CPR_REPORT_LENGTH
                                                                 : -1;
    if (expected < 0 || call.length != expected) return refused(m);
    int32_t words[SIM_EVENT_CPR_REPORT_LENGTH / 4];
    std::memcpy(words, call.payload, static_cast<size_t>(expected));
    auto asFloat = [&words](int32_t i) {
        float f;
        std::memcpy(&f, &words[i], sizeof f);
        return f;
    };
    LogRecordDescriptor d{};
    const int32_t values = expected / 4 - 2;
    for (int32_t i = 0; i < values; ++i) {
        const bool isFloat = code == SIM_EVENT_PACING || code == SIM_EVENT_DEFIBRILLATION ||
                             (kind == SIM_EVENT_KIND_CPR_REPORT && !cprWordIsInteger(i));
        d.w(i + 1) = isFloat ? LogWord::ofFloat(asFloat(i + 2)) : LogWord::ofInt(words[i + 2]);
    }
    return finished(m, generate(call, headerOf(call), 0x10000000 + code, words[0], words[1], &d));
}

// Overrides every row of a protocol's event agent with onLogEngineEvent, then the listed rows
// with their actions.
int installActions(ProtocolAgentNode* events, int32_t count, const ProtocolOverride* actions) {
    if (events == nullptr) return -1;
    if (protocolAgentOverrideAllActions(events, onLogEngineEvent) != 0) return -1;
    return protocolAgentOverrideMessageActions(events, count, actions);
}

// A protocol agent of `id` with one event-class child built by `initEvents`.
int addEventProtocol(ProtocolAgentNode* top, void* context, uint8_t id, int (*initEvents)(ProtocolAgentNode*, void*),
                     uint8_t eventClass, int32_t count, const ProtocolOverride* actions) {
    ProtocolAgentNode protocol{};
    const ProtocolAgentDescriptor descriptor{id, -1, -1, context, 0};
    if (protocolAgentInit(&protocol, &descriptor) != 0) return -1;
    ProtocolAgentNode events{};
    if (initEvents(&events, context) != 0 || protocolAgentAddChild(&protocol, &events) != 0 ||
        protocolAgentAddChild(top, &protocol) != 0) {
        protocolAgentRelease(&protocol);
        return -1;
    }
    ProtocolAgentNode* live = protocolAgentFindChild(protocolAgentFindChild(top, id), eventClass);
    return installActions(live, count, actions);
}

}  // namespace

void normaliseEngineAddress(AddressBlock* address) {
    if (address == nullptr) return;
    const uint32_t top0 = address->word[0] >> 24;
    const uint32_t top3 = address->word[3] >> 24;
    if (top0 == top3 && (top0 == kScenarioEngineTop || top0 == kSimulationEngineTop)) {
        address->word[0] = address->word[3] = top0 << 24;
    }
}

int32_t getScenarioEngineSubscriberId(LogSubscriberRegistry* registry) {
    if (registry == nullptr) return INT_MAX;
    const AddressBlock address = logBuiltinAddress(16);
    std::lock_guard<std::recursive_mutex> hold(registry->lock);  // the record is read under it
    const LogSubscriber* s = findLogSubscriber(&address, INT_MAX, registry);
    return s == nullptr ? INT_MAX : s->id;
}

int onLogEngineEvent(MessageEntry*, void* context, ORVADataXBarMessage* m) {
    auto* s = static_cast<ORVALogEngineGeneralService*>(context);
    if (s == nullptr || s->engine == nullptr || m == nullptr) {
        CS_ARGCHECK_TRACE(kLogEventActionsSource);
        return -1;
    }
    // The event agents' rows have no action of their own: the event is heard and not logged.
    m->length = 0;
    return 0;
}

int initLEGSEventProtocolAgents(ORVALogEngineGeneralService* s) {
    if (s == nullptr || !s->treeBuilt) {
        CS_ARGCHECK_TRACE(kLogEventActionsSource);
        return -1;
    }
    std::vector<ProtocolOverride> simulation;
    int32_t n = 0;
    const MessageEntry* rows = simEventMessageTable(&n);
    for (int32_t i = 0; rows != nullptr && i < n; ++i) simulation.push_back({rows[i].code, onSimulatorEvent});
    if (addEventProtocol(&s->agentTree, s, APP_PROTOCOL_ID, appProtoInitEventAgent, APP_CATEGORY_EVENT,
                         static_cast<int32_t>(std::size(kApplicationActions)), kApplicationActions) != 0 ||
        addEventProtocol(&s->agentTree, s, SCE_PROTOCOL_ID, initSceProtoEventAgent, SCE_CLASS_EVENT,
                         static_cast<int32_t>(std::size(kScenarioActions)), kScenarioActions) != 0 ||
        addEventProtocol(&s->agentTree, s, SIM_PROTOCOL_ID, initSimProtoEventAgent, SIM_CLASS_EVENT,
                         static_cast<int32_t>(simulation.size()), simulation.data()) != 0) {
        return -1;
    }
    return 0;
}
