// A form built by the database's scenario procedures parses into the records the rows describe.
// Needs the private MariaDB with the development schema (scripts/test starts it); scenario 90
// of its fixtures lives in the database of simulator type 2.
#include "DbConnection.h"
#include "DbInternal.h"
#include "DbScenario.h"
#include "ScenarioForm.h"
#include "ScenarioTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using scetest::field;
using scetest::OwnedScenario;
using scetest::RecordingVariables;

namespace {

constexpr unsigned kValdoDatabase = 2;

class ScenarioDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbdetail::resetSimulatorState();
        const char* port = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(port != nullptr && db_testDatabase(kValdoDatabase))
            << "No database server: these tests need the private MariaDB with the development schema. "
               "Run them through scripts/test, or source scripts/db.sh and call "
               "pellamar_db_start <dir> before ctest.";
        db_setSimulatorType(nullptr, kValdoDatabase);
    }
    void TearDown() override { dbdetail::resetSimulatorState(); }
};

struct OwnedBlob {
    ScenarioBlob blob{};
    ~OwnedBlob() { std::free(blob.buffer); }
};

}  // namespace

TEST_F(ScenarioDatabaseTest, AFormLoadedByTheScenarioProceduresParses) {
    OwnedBlob loaded;
    ScenarioHeader header{};
    ASSERT_EQ(db_loadScenario(90, &header, &loaded.blob), 0);
    EXPECT_STREQ(header.name, "Parsed by the engine");

    RecordingVariables vars;
    OwnedScenario sc;
    ScenarioForm form = scenarioFormOf(loaded.blob);
    ASSERT_EQ(populateScenario(&vars.service, &form, 0x20001, sc.get()), 2);

    const ScenarioState& start = sc->states[0];
    EXPECT_EQ(start.id, 0x08010000u);
    EXPECT_EQ(field(start.name, 128), "Start   ");
    ASSERT_EQ(start.eventCount, 2);
    // The condition group comes first, as a medical-condition event with its two commands.
    const ScenarioEvent& group = start.events[0];
    EXPECT_EQ(group.ref, 0x0A010100u);
    EXPECT_EQ(field(group.text, sizeof group.text), "Apnoea  ");
    EXPECT_EQ(group.conditionId, 42);
    ASSERT_EQ(group.childCount, 2);
    EXPECT_EQ(group.children[0].ref, 0x06010101u);
    EXPECT_EQ(group.children[0].statement.op, OPERATOR_SET);
    EXPECT_EQ(field(group.children[0].statement.variable, 32), "HR");
    EXPECT_FLOAT_EQ(group.children[0].statement.value, 80.0f);
    EXPECT_EQ(group.children[1].statement.op, OPERATOR_BOLUS);
    EXPECT_EQ(group.children[1].statement.doseKind, 1);
    EXPECT_FLOAT_EQ(group.children[1].statement.value, 0.5f);
    EXPECT_EQ(start.events[1].ref, 0x06010200u);
    EXPECT_EQ(field(start.events[1].statement.variable, 32), "SBP");
    EXPECT_FLOAT_EQ(start.events[1].statement.value, 100.0f);
    ASSERT_EQ(start.transitionCount, 1);
    EXPECT_EQ(start.transitions[0].condition.compare, COMPARE_GREATER);
    EXPECT_TRUE(scenarioFieldEquals(start.transitions[0].trueTarget, sc->states[1].name, SCENARIO_NAME_SIZE));
    EXPECT_TRUE(scenarioFieldEquals(start.transitions[0].elseTarget, start.name, SCENARIO_NAME_SIZE));

    const ScenarioState& recov = sc->states[1];
    EXPECT_EQ(field(recov.name, 128), "Recov   ");
    ASSERT_EQ(recov.eventCount, 1);
    EXPECT_EQ(recov.events[0].statement.op, OPERATOR_INCREMENT);
    ASSERT_EQ(recov.transitionCount, 1);
    EXPECT_EQ(recov.transitions[0].condition.nature, SCENARIO_NATURE_CUSTOM);
    EXPECT_EQ(recov.transitions[0].condition.compare, COMPARE_GREATER_EQUAL);
    EXPECT_EQ(field(recov.transitions[0].elseTarget, 128), "Start   ");
    ASSERT_EQ(sc->customCount, 1);
    EXPECT_EQ(field(sc->customVariables[0].name, 32), "score");
    EXPECT_EQ(vars.calls.size(), 8u);  // HR, Adrenaline, SBP and HR again, each subscribed and published
}

TEST_F(ScenarioDatabaseTest, LoadedFormsTheParserMustRefuse) {
    OwnedBlob growing;
    ASSERT_EQ(db_loadScenario(3, nullptr, &growing.blob), 0);
    ScenarioForm form = scenarioFormOf(growing.blob);
    RecordingVariables vars;
    OwnedScenario sc;
    // Scenario 3 announces no state (its header count is 0): accepted with no states, and its
    // 200-character GOTO target after the count is never read.
    EXPECT_EQ(populateScenario(&vars.service, &form, 1, sc.get()), 0);

    // Scenario 1 carries command and event kinds that leave a lone tag word: refused, not read past.
    OwnedBlob full;
    ASSERT_EQ(db_loadScenario(1, nullptr, &full.blob), 0);
    ScenarioForm fullForm = scenarioFormOf(full.blob);
    OwnedScenario sc1;
    LogCapture log;
    EXPECT_EQ(populateScenario(&vars.service, &fullForm, 1, sc1.get()), -1);
    EXPECT_EQ(sc1->states, nullptr);
    EXPECT_TRUE(log.contains("Serialized scenario refused at byte "));
}
