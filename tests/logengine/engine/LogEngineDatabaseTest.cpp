// Through the private database server (scripts/db.sh).
#include "DbTestSupport.h"
#include "LogEngineTestSupport.h"

#include <chrono>
#include <climits>
#include <shared_mutex>
#include <thread>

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
