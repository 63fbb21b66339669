// Through the private database server (scripts/db.sh).
#include "DbTestSupport.h"
#include "LogEngineTestSupport.h"
#include "ORVASimulationEvents.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <utility>

using namespace logtest;

namespace {

// Waits until `done` holds, up to a minute: the engine's worker and the database server share a
// loaded machine with the rest of the suite, and rows can take seconds to land under a sanitizer.
template <typename Done>
bool eventually(Done done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// What the core service does with a message for the gateway: queue it on the engine's endpoint.
void deliverToEngine(TestEngine& t, Bytes message) {
    ASSERT_FALSE(message.empty());
    ORVADataXBarMessage m{nullptr, message.data(), int32_t(message.size())};
    ASSERT_GT(writeORVAPhyChannel(&t.engine->endpoint, 0, &m), 0);
}

Bytes waitForReply(TestEngine& t) {
    Bytes reply;
    eventually([&] { return !(reply = t.sent()).empty(); });
    return reply;
}

TEST_F(DbServerTest, LogEnginePatientValuesAreWrittenOnceTheEngineHandedOverItsTable) {
    db_setLogEngineIdentifierTable(nullptr, nullptr);
    ORVAArray values{};
    initORVAArrayOf<float>(&values, 51, 0);
    for (int i = 0; i < 51; ++i) {
        float v = i == 26 ? 76.0f : float(i);
        values.insert(&values, -1, &v);
    }
    const int ref = uniqueId();
    int32_t source[2] = {8, 0};
    LogRecord record{};
    record.source = source;
    record.time = {2026, 1, 2, 3, 4, 5};
    record.refA = ref;
    record.code = 0x01000001;
    LogWriteRequest request{};
    request.record = &record;
    request.w(2) = LogWord::ofArray(&values);
    EXPECT_EQ(db_writeLogRecord(&request), -1);  // refused: no table yet
    {
        TestEngine t;
        ASSERT_EQ(db_writeLogRecord(&request), 0);
    }
    const std::string stored = queryOne("SELECT vals FROM log_parameter WHERE ref = '" + std::to_string(ref) + "'");
    // Values from index 2 on; the partial pressures ppISOlung (26) and ppSEVlung (27) in percent
    // of an atmosphere, found by the engine's names.
    EXPECT_EQ(stored.rfind("2.0000,3.0000,", 0), 0u) << stored;
    EXPECT_NE(stored.find(",25.0000,10.0000,3.5526,"), std::string::npos) << stored;
    freeORVAArray(&values);
    db_setLogEngineIdentifierTable(nullptr, nullptr);
}

// A client registers over class 96 and subscribes to class 112 of a patient; a class-112 code-1
// text arrives; the database holds the message row with the text as sent, and the client is sent
// the record. The client's registration then runs out after 15 ageing rounds; on the way, an
// unregister from another address is refused.
TEST_F(DbServerTest, LogEngineClientRegistersSubscribesAndReceivesAStoredText) {
    TestEngine t;
    ASSERT_EQ(startORVALogEngine(t.engine), 0);
    const AddressBlock client = clientAddress(0x03000031);
    const int32_t patient = 0x00050002;

    deliverToEngine(t, registerRequest(client, INT_MAX, 7));
    const int32_t id = lastWord(waitForReply(t));
    ASSERT_NE(id, INT_MAX);
    ASSERT_NE(id, -2);
    deliverToEngine(t, classListRequest(client, 3, id, patient, 1, {112}));
    const Bytes subscribed = waitForReply(t);
    ASSERT_FALSE(subscribed.empty());
    EXPECT_EQ(subscribed.back(), 112);

    const int32_t sourceCode = uniqueId();
    const std::string text = "O'Brien's \"quote\" \\ and; DROP TABLE log_message; --";
    SampleRecord s;
    s.block[1] = sourceCode;
    s.record.refA = patient;
    s.code(112, 1);
    s.w(1) = LogWord::ofInt(int32_t(text.size()));
    s.w(2) = LogWord::ofText(text.c_str());
    deliverToEngine(t, clientMessage(client, [&](ProtocolAgentNode* log, uint8_t* b, int32_t* cap) {
        int32_t type = 0;
        return encodeLogClass112Msg1(log, &type, &s.descriptor, b, cap);
    }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(t.core.lock);
        return !t.core.deliveries.empty();
    }));
    ASSERT_EQ(stopORVALogEngineGeneralService(t.service), 0);  // ageing is driven below

    const std::string where = " FROM log_message WHERE source_id = '" + std::to_string(sourceCode) + "'";
    EXPECT_EQ(queryOne("SELECT c4" + where), text);
    EXPECT_EQ(queryOne("SELECT code" + where), std::to_string(0x70000001));
    EXPECT_EQ(queryOne("SELECT ref" + where), std::to_string(patient));

    {
        std::lock_guard<std::mutex> hold(t.core.lock);
        ASSERT_EQ(t.core.deliveries.size(), 1u);
        const Delivery& d = t.core.deliveries[0];
        ASSERT_EQ(d.targets.size(), 1u);
        EXPECT_TRUE(logAddressEqual(d.targets[0], replyForm(client)));
        // header, data block, stamp, key, {1, n}, the text
        ASSERT_EQ(d.message.size(), 12 + 8 + 16 + 12 + 8 + text.size());
        EXPECT_EQ(d.message[0], LOG_PROTOCOL_ID);
        EXPECT_EQ(d.message[1], LOG_CLASS_EXTERNAL);
        EXPECT_EQ(slice(d.message.data(), 12, 8), words({8, uint32_t(sourceCode)}));
        EXPECT_EQ(Bytes(d.message.end() - long(text.size()), d.message.end()), Bytes(text.begin(), text.end()));
    }

    const AddressBlock forger = clientAddress(0x03000032);
    EXPECT_EQ(dispatch(t, unregisterRequest(forger, id)), -1);
    ASSERT_NE(findLogSubscriber(nullptr, id, t.registry()), nullptr);
    // Renewed now, so the rounds the housekeeping thread ran while it was up do not count.
    ASSERT_EQ(dispatch(t, registerRequest(client, id, 7)), 0);
    EXPECT_EQ(lastWord(t.sent()), id);
    for (int round = 1; round <= 14; ++round) ageLogSubscribers(t.registry());
    ASSERT_NE(findLogSubscriber(nullptr, id, t.registry()), nullptr);
    EXPECT_EQ(findLogClassSubscribers(t.registry(), patient, 112).size(), 1u);
    ageLogSubscribers(t.registry());
    EXPECT_EQ(findLogSubscriber(nullptr, id, t.registry()), nullptr);
    EXPECT_TRUE(findLogClassSubscribers(t.registry(), patient, 112).empty());
    db_setLogEngineIdentifierTable(nullptr, nullptr);
}

}  // namespace

namespace {

std::string countRows(const std::string& table, const std::string& where) {
    return queryOne("SELECT COUNT(*) FROM " + table + " WHERE " + where);
}

// A patient started by event 274 is logged: its physiology, CTG and neck-traction values reach
// their tables through the running worker; pause, resume and stop, and a scenario opened and
// closed on it, reach the message table with their codes.
TEST_F(DbServerTest, LogEngineLogsAStartedPatientAndItsEvents) {
    TestEngine t;
    EventSender sender;
    ASSERT_EQ(startORVALogEngine(t.engine), 0);
    const uint32_t patient = static_cast<uint32_t>(uniqueId());
    const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
    const std::string ref = "ref = '" + std::to_string(patient) + "'";
    const std::string intRef = "ref = " + std::to_string(patient);
    const AddressBlock core = logBuiltinAddress(0);
    // The scenario engine's events as the running engine sends them: from its gateway registration
    // to the application whose command it handled last (an instructor's agent that never
    // registered with the log engine), not from the built-in address the log engine keeps for it.
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    // The agent of an instructor that gave a drug (its event: {patient, 0, route, dose bits}); it has
    // not registered with the log engine, so its rows name the core service as their source.
    const AddressBlock instructor{{0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload, const AddressBlock& from) {
        deliverToEngine(t, sender.message(protocol, eventClass, code, payload, from));
    };

    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
    ASSERT_TRUE(eventually([&] { return countLogEnginePatients(t.manager()) == 1; }));
    // The patient is listed before its subscriptions are made; updates of variables it has not
    // subscribed yet are not its own and are dropped, so wait for the last one (NECKT_FORCE).
    ASSERT_TRUE(eventually([&] {
        std::shared_lock<std::shared_mutex> read(t.manager()->patientsLock);
        const LEPatient* p = findLEPatient(t.manager(), int32_t(patient));
        return p != nullptr && p->ctgIds[LE_CTG_VARIABLE_COUNT - 1].load() >= 0;
    }));
    auto update = [&](const char* name, float value) {
        ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf(name), 0, value), 0) << name;
    };
    update("PATIENT_TIME", 1000.0f);
    update("PATIENT_SYSTEMTIME", 2000.0f);
    for (int clock = 0; clock <= 4; ++clock) {
        update("CTG_CLK", float(clock));
        update("CTG_FHR", 140.0f);
    }
    for (int index = 0; index <= 10; ++index) {
        update("NECKT_CLOCK", float(index));
        update("NECKT_FORCE", float(index));
    }
    EXPECT_TRUE(eventually([&] { return countRows("log_parameter", ref) != "0"; }));
    EXPECT_TRUE(eventually([&] { return countRows("log_ctg", intRef) == "1"; }));
    EXPECT_EQ(queryOne("SELECT w1 FROM log_ctg WHERE " + intRef), std::to_string(0x8C8C8C8Cu));
    EXPECT_TRUE(eventually([&] { return countRows("log_neck_traction", intRef) == "1"; }));
    EXPECT_EQ(queryOne("SELECT bytes FROM log_neck_traction WHERE " + intRef), "00010203040506070809");

    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 275, words({patient, 1, 1}), core);
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 275, words({patient, 0, 1}), core);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 2, words({1, 42, scenario, patient, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 257, words({scenario, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 258, words({scenario, 1, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 258, words({scenario, 0, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 261, words({scenario, 1}), scenarioEngine);
    send(SCE_PROTOCOL_ID, SCE_CLASS_EVENT, 10, words({scenario, 1}), scenarioEngine);
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 32, words({patient, 0, 3, bits(0.5f)}) + text("Adrenaline"), instructor);
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 276, words({patient, 1}), core);
    ASSERT_TRUE(eventually([&] { return countLogEnginePatients(t.manager()) == 0; }));
    // code -> the row: its source code (0: the core service, 3: the scenario engine) and its first
    // two values. A scenario's rows carry the done or valid word and its id; the drug's row its
    // dose as the float given and its route.
    struct Row {
        int32_t code;
        const char* source;
        const char* c4;
        const char* c5;
    };
    const std::vector<Row> expected = {
        {0x2000002, "0", "1", ""},          {0x2000003, "0", "1", ""},  {0x2000004, "0", "1", ""},
        {0x20000002, "3", "1", "42"},       {0x20000101, "3", "1", "42"}, {0x20000102, "3", "1", "42"},
        {0x20000004, "3", "1", "42"},       {0x20000105, "3", "1", "42"}, {0x2000000A, "3", "1", "42"},
        {0x3000001, "0", "0.500000", "3"}, {0x2000005, "0", "1", ""},
    };
    for (const Row& row : expected) {
        const std::string where = "code = '" + std::to_string(row.code) + "' AND " + ref;
        EXPECT_TRUE(eventually([&] { return countRows("log_message", where) == "1"; })) << std::hex << row.code;
        EXPECT_EQ(queryOne("SELECT source_id FROM log_message WHERE " + where), row.source) << std::hex << row.code;
        EXPECT_EQ(queryOne("SELECT c4 FROM log_message WHERE " + where), row.c4) << std::hex << row.code;
        EXPECT_EQ(queryOne("SELECT c5 FROM log_message WHERE " + where), row.c5) << std::hex << row.code;
    }
}

}  // namespace

namespace {

// Values no event carries by chance: an int whose float would print as a different text, and a
// float whose bit pattern read as an int (or whose int conversion) would print differently too.
constexpr uint32_t kInt = 123456;
constexpr uint32_t kInt2 = 654321;
constexpr float kFloat = 37.25f;
constexpr float kFloat2 = 0.5f;

// A name in its 32-byte field, as event 30, 12 and the published rows carry it.
Bytes nameField(const std::string& name) {
    Bytes out(name.begin(), name.end());
    out.resize(32, 0);
    return out;
}
// A counted item of a published item list: its length and its bytes.
Bytes counted(const Bytes& bytes) { return word(uint32_t(bytes.size())) + bytes; }
Bytes chars(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The message's log class (byte 1) and code (bytes 10 and 11), as the generator leaves them.
std::pair<int, int> classAndCode(const Bytes& m) {
    return m.size() < 12 ? std::pair<int, int>{-1, -1} : std::pair<int, int>{m[1], m[10] | m[11] << 8};
}
bool endsWith(const Bytes& m, const Bytes& tail) {
    return m.size() >= tail.size() && std::equal(tail.begin(), tail.end(), m.end() - std::ptrdiff_t(tail.size()));
}

// Every event kind the log engine logs into the message table, fed through its event actions
// with distinctive values: the row written by the database layer holds each value in its column
// as the kind of number it is (a float printed as a float, an int as an int, never the bits of
// one read as the other), and the record published to a subscriber of the patient carries the
// same values (its payload in network order).
TEST_F(DbServerTest, LogEngineEventRowsAndPublishedRecordsCarryTheValuesGiven) {
    TestEngine t;
    EventSender sender;
    const uint32_t patient = static_cast<uint32_t>(uniqueId());
    const uint32_t scenario = 0x00050100u | (patient & 0xFF) << 8;
    constexpr uint32_t scenarioId = 4242;
    const uint32_t simulator = 0x00050009u;
    const AddressBlock core = logBuiltinAddress(0);
    const AddressBlock scenarioEngine{{0x10000002u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x03000007u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    const AddressBlock simulationEngine{{0x11000005u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x11000009u, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    const AddressBlock client = clientAddress(0x03000031);
    const int32_t data[2] = {8, 7};
    const int32_t id = registerLogSubscriber(t.registry(), LOG_NO_ID, &client, data);
    const LogClassSubscriber entry{id, client};
    for (int32_t c : {2, 3, 16, 32}) subscribeLogPatientClass(t.registry(), &entry, int32_t(patient), c);
    auto send = [&](uint8_t protocol, uint8_t eventClass, uint16_t code, const Bytes& payload, const AddressBlock& from) {
        return dispatch(t, sender.message(protocol, eventClass, code, payload, from));
    };
    send(APP_PROTOCOL_ID, APP_CATEGORY_EVENT, 274, words({patient, 1}), core);
    ASSERT_EQ(onLogEngineVariableUpdate(t.engine, int32_t(patient), t.idOf("PATIENT_TIME"), 0, 1000.0f), 0);
    const std::string ref = "ref = '" + std::to_string(patient) + "'";
    auto lastId = [] { return queryOne("SELECT IFNULL(MAX(id), 0) FROM log_message"); };

    struct Case {
        std::string what;
        uint8_t protocol;
        uint8_t eventClass;
        uint16_t event;
        Bytes payload;
        AddressBlock from;
        int32_t code;            // log code of the row
        std::string row;         // source|c4|c5|c6|c7|c8
        int publishedClass;
        Bytes publishedPayload;  // the published record's payload, network order
    };
    const uint8_t A = APP_PROTOCOL_ID, E = APP_CATEGORY_EVENT, S = SCE_PROTOCOL_ID, SE = SCE_CLASS_EVENT,
                  M = SIM_PROTOCOL_ID, ME = SIM_CLASS_EVENT;
    const std::string i1 = std::to_string(kInt), i2 = std::to_string(kInt2), f1 = "37.250000", f2 = "0.500000";
    const std::string sid = std::to_string(scenarioId);
    std::vector<Case> cases = {
        {"273 list changed", A, E, 273, words({patient, 77, kInt}), core, 0x2000001, "0|" + i1 + "||||", 2,
         words({1, kInt})},
        {"274 started", A, E, 274, words({patient, kInt}), core, 0x2000002, "0|" + i1 + "||||", 2, words({1, kInt})},
        {"275 paused", A, E, 275, words({patient, 1, kInt}), core, 0x2000003, "0|" + i1 + "||||", 2, words({1, kInt})},
        {"275 resumed", A, E, 275, words({patient, 0, kInt2}), core, 0x2000004, "0|" + i2 + "||||", 2,
         words({1, kInt2})},
        {"277", A, E, 277, words({patient, kInt}), core, 0x2000006, "0|" + i1 + "||||", 2, words({1, kInt})},
        {"278", A, E, 278, words({patient, kInt}), core, 0x2000007, "0|" + i1 + "||||", 2, words({1, kInt})},
        {"279 speed", A, E, 279, words({patient, bits(kFloat), kInt}), core, 0x2000008, "0|" + i1 + "|" + f1 + "|||",
         2, words({2, kInt, bits(kFloat)})},
        {"280 bookmark", A, E, 280, words({patient, kInt, 5}) + chars("abcde"), core, 0x2000009,
         "0|" + i1 + "|abcde|||", 2, words({2, kInt}) + counted(chars("abcde"))},
        {"281 rewind", A, E, 281, words({patient, kInt, 5}) + chars("abcde"), core, 0x200000A,
         "0|" + i1 + "|abcde|||", 2, words({2, kInt}) + counted(chars("abcde"))},
        {"26", A, E, 26, words({patient, kInt}), core, 0x200000B, "0|" + i1 + "||||", 2, words({1, kInt})},
        {"34", A, E, 34, words({patient, 77, kInt2}), core, 0x200000B, "0|" + i2 + "||||", 2, words({1, kInt2})},
        {"30 change", A, E, 30, words({patient, 0, 1}) + word(bits(kFloat)) + nameField("HR"), simulationEngine,
         0x200000F, "4|" + f1 + "|HR|||", 2, words({2, 1, bits(kFloat)}) + nameField("HR")},
        {"30 override", A, E, 30, words({patient, 2, 1}) + word(bits(kFloat2)) + nameField("CO"), simulationEngine,
         0x2000010, "4|" + f2 + "|CO|||", 2, words({2, 1, bits(kFloat2)}) + nameField("CO")},
        {"30 reset", A, E, 30, words({patient, 3, 1}) + word(bits(kFloat)) + nameField("HR"), simulationEngine,
         0x2000014, "4|" + f1 + "|HR|||", 2, words({2, 1, bits(kFloat)}) + nameField("HR")},
        // The duration (ms) is logged as a number of the record's float field.
        {"31 change over a duration", A, E, 31, words({patient, 0, 1, bits(kFloat), kInt}) + nameField("CO"),
         simulationEngine, 0x2000011, "4|" + f1 + "|123456.000000|CO||", 2,
         words({3, bits(kFloat), bits(float(kInt))}) + nameField("CO")},
        {"31 override over a duration", A, E, 31, words({patient, 2, 1, bits(kFloat2), kInt2}) + nameField("HR"),
         simulationEngine, 0x2000012, "4|" + f2 + "|654321.000000|HR||", 2,
         words({3, bits(kFloat2), bits(float(kInt2))}) + nameField("HR")},
        {"32 drug given", A, E, 32, words({patient, 0, 5, bits(kFloat)}) + text("Atropine"), simulationEngine,
         0x3000001, "4|" + f1 + "|5|Atropine||", 3, words({3, bits(kFloat), 5}) + counted(text("Atropine"))},
        {"33 kind 0", A, E, 33, words({patient, 0, kInt}), core, 0x2000013, "0|" + i1 + "|" + i1 + "|||", 2,
         words({1, kInt})},
        {"33 kind 1", A, E, 33, words({patient, 1, 5}) + chars("abcde"), core, 0x2000013, "0|abcde|5|||", 2,
         words({2, 5}) + counted(chars("abcde"))},
        {"35 drug reset", A, E, 35, words({patient}) + text("Heparin"), simulationEngine, 0x3000003,
         "4|Heparin||||", 3, words({1}) + counted(text("Heparin"))},
        {"48", A, E, 48, words({patient, kInt, kInt2}), core, 0x2000017, "0|" + i2 + "|" + i1 + "|||", 2,
         words({2, kInt, kInt2})},
        {"49", A, E, 49, words({patient}), core, 0x2000018, "0|||||", 2, words({0})},
        {"50", A, E, 50, words({patient, kInt}), core, 0x2000019, "0|" + i1 + "||||", 2, words({1, kInt})},
        {"scenario 2 opened", S, SE, 2, words({1, scenarioId, scenario, patient, 1}), scenarioEngine, 0x20000002,
         "3|1|" + sid + "|||", 32, words({1, 1})},
        {"scenario 257 started", S, SE, 257, words({scenario, 1}), scenarioEngine, 0x20000101, "3|1|" + sid + "|||",
         32, words({1, 1})},
        {"scenario 11 state change", S, SE, 11,
         words({scenario, 1, 2, bits(1000.0f), bits(kFloat), 4}) + chars("Idle") + word(3) + chars("Run"),
         scenarioEngine, 0x20000001, "3|" + f1 + "|Idle|Run|" + sid + "|", 32,
         words({3, bits(kFloat)}) + counted(chars("Idle")) + counted(chars("Run"))},
        {"scenario 12 custom variable", S, SE, 12, words({scenario, 1, bits(kFloat2)}) + nameField("SCORE"),
         scenarioEngine, 0x2000000C, "3|" + f2 + "|SCORE|" + sid + "||", 32,
         words({2, 1, bits(kFloat2)}) + nameField("SCORE")},
        {"scenario 262 condition by name", S, SE, 262, words({scenario, 1, 6}) + chars("Sepsis"), scenarioEngine,
         0x2000013, "3|Sepsis|6|||", 2, words({2, 6}) + counted(chars("Sepsis"))},
        {"scenario 262 condition by id", S, SE, 262, words({scenario, 0, kInt}), scenarioEngine, 0x2000013,
         "3|" + i1 + "|" + i1 + "|||", 2, words({1, kInt})},
        {"scenario 258 paused", S, SE, 258, words({scenario, 1, 1}), scenarioEngine, 0x20000102,
         "3|1|" + sid + "|||", 32, words({1, 1})},
        {"scenario 258 resumed", S, SE, 258, words({scenario, 0, 1}), scenarioEngine, 0x20000004,
         "3|1|" + sid + "|||", 32, words({1, 1})},
        {"scenario 261 stopped", S, SE, 261, words({scenario, 1}), scenarioEngine, 0x20000105, "3|1|" + sid + "|||",
         32, words({1, 1})},
        {"scenario 10 closed", S, SE, 10, words({scenario, 1}), scenarioEngine, 0x2000000A, "3|1|" + sid + "|||", 32,
         words({1, 1})},
    };
    // Simulator events: 1 carries two floats, 2 one float, the others one or two ints; 29, the
    // CPR report, is checked above.
    for (int32_t code = SIM_EVENT_FIRST; code <= SIM_EVENT_LAST; ++code) {
        const SimEventKind kind = simEventKind(code);
        const std::string what = "simulator " + std::to_string(code);
        const uint32_t a = kInt + uint32_t(code), b = kInt2 + uint32_t(code);
        const std::string ia = std::to_string(a), ib = std::to_string(b);
        if (code == SIM_EVENT_PACING) {
            cases.push_back({what, M, ME, uint16_t(code), words({simulator, patient, bits(kFloat2), bits(kFloat)}), core,
                             0x10000000 + code, "0|" + f2 + "|" + f1 + "|||", 16,
                             words({2, bits(kFloat2), bits(kFloat)})});
        } else if (code == SIM_EVENT_DEFIBRILLATION) {
            cases.push_back({what, M, ME, uint16_t(code), words({simulator, patient, bits(kFloat)}), core,
                             0x10000000 + code, "0|" + f1 + "||||", 16, words({1, bits(kFloat)})});
        } else if (kind == SIM_EVENT_KIND_VALUE) {
            cases.push_back({what, M, ME, uint16_t(code), words({simulator, patient, a}), core, 0x10000000 + code,
                             "0|" + ia + "||||", 16, words({1, a})});
        } else if (kind == SIM_EVENT_KIND_PAIR) {
            cases.push_back({what, M, ME, uint16_t(code), words({simulator, patient, a, b}), core, 0x10000000 + code,
                             "0|" + ia + "|" + ib + "|||", 16, words({2, a, b})});
        }
    }
    // Event 276 last: it ends the patient's logging.
    cases.push_back({"276 stopped", A, E, 276, words({patient, kInt}), core, 0x2000005, "0|" + i1 + "||||", 2,
                     words({1, kInt})});

    // Simulator event 29, the CPR report: 35 values, six of them counts (positions 1, 3, 10, 13,
    // 25 and 32), the others floats; the row goes to the CPR table in its own order, positions 11
    // and 30 as whole percentages, the patient time (1000) after the reference.
    {
        auto isCount = [](int n) { return n == 1 || n == 3 || n == 10 || n == 13 || n == 25 || n == 32; };
        auto valueAt = [&](int n) { return isCount(n) ? uint32_t(kInt + n) : bits(n == 11 || n == 30 ? 0.37f : n + 0.25f); };
        Bytes report = words({simulator, patient});
        Bytes published = word(35);
        for (int n = 1; n <= 35; ++n) {
            report = report + word(valueAt(n));
            published = published + word(valueAt(n));
        }
        auto column = [&](int n) {
            if (isCount(n)) return std::to_string(kInt + n);
            if (n == 11 || n == 30) return std::string("37");
            char b[32];
            std::snprintf(b, sizeof b, "%f", n + 0.25f);
            return std::string(b);
        };
        std::string vals = "1000.000000";
        for (int n : {1, 3, 9, 7, 6, 8, 12, 5, 11, 10, 13, 14, 15, 17, 18, 19, 21, 20, 22, 23, 24, 26, 27, 28, 29,
                      30, 33, 25, 32, 34, 31})
            vals += "," + column(n);
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.deliveries.clear();
        }
        const std::string where = "ref = " + std::to_string(patient);
        ASSERT_EQ(queryOne("SELECT COUNT(*) FROM log_cpr WHERE " + where), "0");
        send(SIM_PROTOCOL_ID, SIM_CLASS_EVENT, SIM_EVENT_CPR_REPORT, report, core);
        EXPECT_EQ(queryOne("SELECT vals FROM log_cpr WHERE " + where), vals);
        std::lock_guard<std::mutex> hold(t.core.lock);
        ASSERT_EQ(t.core.deliveries.size(), 1u);
        EXPECT_EQ(classAndCode(t.core.deliveries[0].message), std::make_pair(16, 29));
        EXPECT_TRUE(endsWith(t.core.deliveries[0].message, published));
    }

    const std::string columns =
        "CONCAT_WS('|', source_id, IFNULL(c4, '<NULL>'), IFNULL(c5, '<NULL>'), IFNULL(c6, '<NULL>'), "
        "IFNULL(c7, '<NULL>'), IFNULL(c8, '<NULL>'))";
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            t.core.deliveries.clear();
        }
        const std::string before = lastId();
        send(c.protocol, c.eventClass, c.event, c.payload, c.from);
        const std::string where = ref + " AND id > " + before;
        ASSERT_EQ(queryOne("SELECT COUNT(*) FROM log_message WHERE " + where), "1") << c.what;
        EXPECT_EQ(queryOne("SELECT code FROM log_message WHERE " + where), std::to_string(c.code)) << c.what;
        EXPECT_EQ(queryOne("SELECT " + columns + " FROM log_message WHERE " + where), c.row) << c.what;
        std::vector<Delivery> deliveries;
        {
            std::lock_guard<std::mutex> hold(t.core.lock);
            deliveries = t.core.deliveries;
        }
        ASSERT_EQ(deliveries.size(), 1u) << c.what;
        EXPECT_EQ(classAndCode(deliveries[0].message), std::make_pair(c.publishedClass, c.code & 0xFFFF)) << c.what;
        EXPECT_TRUE(endsWith(deliveries[0].message, c.publishedPayload))
            << c.what << ": published " << testing::PrintToString(deliveries[0].message);
    }
}

}  // namespace
