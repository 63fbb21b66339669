// Opening a database scenario through the engine's EDIT command. Needs the private MariaDB with
// the development schema (scripts/test starts it); scenario 90 lives in the database of
// simulator type 2.
#include "DbConnection.h"
#include "DbInternal.h"
#include "ScenarioEngineSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace scenario_engine_database_test {

using scetest::Command;
using scetest::RecordingGateway;
using scetest::Reply;

namespace {

constexpr unsigned kValdoDatabase = 2;
constexpr int32_t kCsid = 1 << 16;
constexpr int32_t kPatient = 7;

struct EngineDeleter {
    void operator()(ScenarioEngine* e) const { freeScenarioEngine(e); }
};

class EngineDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbdetail::resetSimulatorState();
        const char* port = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(port != nullptr && db_testDatabase(kValdoDatabase))
            << "No database server: these tests need the private MariaDB with the development schema.";
        db_setSimulatorType(nullptr, kValdoDatabase);
        engine.reset(allocScenarioEngine());
        const ScenarioPatientGateway g = gateway.gateway();
        ASSERT_EQ(setupScenarioEngine(engine.get(), kCsid, &g), 0);
    }
    void TearDown() override { dbdetail::resetSimulatorState(); }
    std::vector<Reply> open(int32_t tag, int32_t id, int32_t patient) {
        EXPECT_EQ(scetest::handleNow(engine.get(),
                                     Command(SCE_CLASS_EDIT, CMD_OPEN_SCENARIO).word(tag).word(id).word(patient).build()),
                  0);
        return scetest::takeReplies(engine.get());
    }
    RecordingGateway gateway;
    std::unique_ptr<ScenarioEngine, EngineDeleter> engine;
};

}  // namespace

TEST_F(EngineDatabaseTest, OpeningADatabaseScenarioAnswersWithItsObjectsAndTheOpenEvent) {
    std::vector<Reply> r = open(0x55, 90, kPatient);
    ASSERT_EQ(r.size(), 2u);
    const int32_t ref = (1 << 8) | kCsid;

    // EDIT 258: tag, database id, reference, patient, then the object tree of two states.
    const Reply& objects = r[0];
    EXPECT_EQ(objects.messageClass(), SCE_CLASS_EDIT);
    EXPECT_EQ(objects.code(), SCE_REPLY_OPENED_OBJECTS);
    EXPECT_EQ(objects.word(4), static_cast<int32_t>(objects.size()));
    EXPECT_EQ(objects.payload(0), 0x55);
    EXPECT_EQ(objects.payload(1), 90);
    EXPECT_EQ(objects.payload(2), ref);
    EXPECT_EQ(objects.payload(3), kPatient);
    EXPECT_EQ(objects.payload(4), ref);
    EXPECT_EQ(objects.payload(5), 2);
    EXPECT_EQ(objects.payload(6), 0x08000000);
    EXPECT_EQ(objects.payload(7), 0x04000000);
    EXPECT_EQ(std::string(objects.bytes.begin() + 72, objects.bytes.begin() + 80), "Start   ");
    EXPECT_EQ(objects.word(72 + 128), 0x08010000);
    const int32_t events = objects.word(72 + 132);
    const int32_t transitions = objects.word(72 + 136);
    EXPECT_EQ(events, 2);
    EXPECT_EQ(objects.word(72 + 140), 0x0A010100);  // the condition group comes first
    const Scenario* s = engine->slots[0].scenario;
    size_t expected = 40 + 16 + 8;
    for (int32_t i = 0; i < s->stateCount; ++i) {
        expected += 148 + 4 * static_cast<size_t>(s->states[i].eventCount + s->states[i].transitionCount);
    }
    EXPECT_EQ(objects.size(), expected);
    EXPECT_EQ(transitions, s->states[0].transitionCount);
    EXPECT_EQ(std::string(s->name), "Parsed by the engine");
    EXPECT_EQ(s->databaseId, 90);

    // The Open event: tag, database id, reference, patient, valid.
    const Reply& opened = r[1];
    EXPECT_EQ(opened.messageClass(), SCE_CLASS_EVENT);
    EXPECT_EQ(opened.code(), SCE_EVENT_OPEN);
    ASSERT_EQ(opened.size(), 60u);
    EXPECT_EQ(opened.payload(0), 0x55);
    EXPECT_EQ(opened.payload(1), 90);
    EXPECT_EQ(opened.payload(2), ref);
    EXPECT_EQ(opened.payload(3), kPatient);
    EXPECT_EQ(opened.payload(4), 1);

    // The new patient's clocks were subscribed first, then the scenario's variables.
    ASSERT_GE(gateway.subscriptions.size(), 2u);
    EXPECT_EQ(gateway.subscriptions[0], "PATIENT_TIME@7");
    EXPECT_EQ(gateway.subscriptions[1], "PATIENT_SYSTEMTIME@7");

    // The opened scenario has its clock: a scheduler with the "SCE Timer". Speed changes (event
    // 279 with w2 = 1) reach the schedulers of the patient's scenarios that are not stopped.
    Scenario* opened90 = engine->slots[0].scenario;
    ASSERT_NE(opened90->sceTimer, nullptr);
    EXPECT_EQ(opened90->sceTimer->period, 504000);
    EXPECT_EQ(opened90->sceTimer->phase, 10000);
    EXPECT_EQ(std::string(opened90->sceTimer->name), "SCE Timer");
    auto speed = [&](int32_t patient, float factor, int32_t apply) {
        uint32_t bits;
        std::memcpy(&bits, &factor, 4);
        return scetest::handleNow(engine.get(), Command(3, 279, 1).word(patient).word(bits).word(apply).build());
    };
    const float before = getSchedulerSpeedFactor(&opened90->scheduler);
    ASSERT_EQ(speed(kPatient, 3.0f, 0), 0);
    EXPECT_EQ(getSchedulerSpeedFactor(&opened90->scheduler), before) << "w2 = 0";
    ASSERT_EQ(speed(kPatient + 1, 3.0f, 1), 0);
    EXPECT_EQ(getSchedulerSpeedFactor(&opened90->scheduler), before) << "another patient";
    ASSERT_EQ(speed(kPatient, 3.0f, 1), 0);
    EXPECT_EQ(getSchedulerSpeedFactor(&opened90->scheduler), 3.0f);
    ASSERT_EQ(stopScheduler(&opened90->scheduler), 0);
    ASSERT_EQ(speed(kPatient, 5.0f, 1), 0);
    EXPECT_EQ(getSchedulerSpeedFactor(&opened90->scheduler), 3.0f) << "a stopped scheduler keeps its factor";
    EXPECT_TRUE(scetest::takeReplies(engine.get()).empty());

    // A second open of the same scenario gets the next reference; an unknown id is refused.
    r = open(0x56, 90, kPatient);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].payload(2), (2 << 8) | kCsid);
    r = open(0x57, 999, kPatient);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), SCE_EVENT_OPEN);
    EXPECT_EQ(r[0].payload(2), SCE_NONE);
    EXPECT_EQ(r[0].payload(4), 0);

    // Close sends the Close event; 20 open scenarios refuse the 21st.
    r = scetest::takeReplies(engine.get());
    EXPECT_TRUE(r.empty());
    ASSERT_EQ(scetest::handleNow(engine.get(), Command(SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO).word(ref).build()), 0);
    r = scetest::takeReplies(engine.get());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), SCE_EVENT_CLOSE);
    EXPECT_EQ(r[0].payload(1), 1);
    for (int i = 0; i < 19; ++i) ASSERT_EQ(open(i, 90, kPatient).size(), 2u) << i;
    EXPECT_EQ(engine->slotCount, 20);
    r = open(0x99, 90, kPatient);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload(2), SCE_NONE);
    EXPECT_EQ(r[0].payload(4), 0);
}

// A database id is read whole: an id whose low 16 bits name scenario 90 is no scenario of the
// database and is refused (the Open event with no reference), never opened as 90.
TEST_F(EngineDatabaseTest, AnIdIsReadWholeAndOneTheDatabaseDoesNotHoldIsRefused) {
    struct IdCase {
        const char* what;
        int32_t id;
    };
    const IdCase refused[] = {
        {"90 plus 65536", 90 + 65536},
        {"90 in the low half, all bits above set", static_cast<int32_t>(0xFFFF005Au)},
        {"90 in the low half, the sign bit above", static_cast<int32_t>(0x8000005Au)},
        {"90 in the low half of the largest id", 0x7FFF005A},
        {"the low half 0xFFFF, which a cut read as -1", 0x0000FFFF},
        {"0: the id of a scenario loaded from its form", 0},
        {"a negative id", -90},
    };
    for (const IdCase& c : refused) {
        SCOPED_TRACE(c.what);
        const std::vector<Reply> r = open(0x60, c.id, kPatient);
        ASSERT_EQ(r.size(), 1u) << "an open was answered with objects";
        EXPECT_EQ(r[0].code(), SCE_EVENT_OPEN);
        EXPECT_EQ(r[0].payload(1), c.id) << "the Open event carries the id as asked";
        EXPECT_EQ(r[0].payload(2), SCE_NONE);
        EXPECT_EQ(r[0].payload(4), 0);
    }
    EXPECT_EQ(engine->slotCount, 0) << "a refused id left a scenario open";
    // The scenario itself opens and keeps its id.
    const std::vector<Reply> r = open(0x61, 90, kPatient);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].payload(1), 90);
    EXPECT_EQ(r[1].payload(4), 1);
    ASSERT_EQ(engine->slotCount, 1);
    EXPECT_EQ(engine->slots[0].scenario->databaseId, 90);
}

}  // namespace scenario_engine_database_test
