// A form built by the database's scenario procedures parses into the records the rows describe.
// Needs the private MariaDB with the development schema (scripts/test starts it); scenario 90
// of its fixtures lives in the database of simulator type 2, the rows no scenario may hold in
// the loader's test database.
#include "DbConnection.h"
#include "DbInternal.h"
#include "DbScenario.h"
#include "ScenarioForm.h"
#include "ScenarioTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace scenario_form_database_test {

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
    EXPECT_EQ(field(start.events[1].statement.variable, 32), "BP_SYS");
    EXPECT_FLOAT_EQ(start.events[1].statement.value, 100.0f);
    ASSERT_EQ(start.transitionCount, 1);
    EXPECT_EQ(start.transitions[0].condition.compare, COMPARE_GREATER);
    EXPECT_TRUE(scenarioFieldEquals(start.transitions[0].trueTarget, sc->states[1].name, SCENARIO_NAME_SIZE));
    // No ELSE: the state waits for its condition instead of entering itself again (and giving
    // its bolus again) every half second.
    EXPECT_EQ(field(start.transitions[0].elseTarget, 128), "");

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
    EXPECT_EQ(vars.calls.size(), 8u);  // HR, Adrenaline, BP_SYS and HR again, each subscribed and published
}

// Every scenario of every simulator database loads, parses, and is read to its last byte: walking
// the states again from the first one ends exactly at the end of the form, so the counts the
// procedures announce are the objects the loader wrote (a count short of them would leave bytes
// unread, one past them would read a tag of the wrong kind).
TEST_F(ScenarioDatabaseTest, EveryDevelopmentScenarioLoadsAndParses) {
    struct Database {
        unsigned type;
        std::map<int, int> statesById;  // every scenario the database lists, with its state count
    };
    const std::vector<Database> databases = {
        {17, {{1, 5}, {2, 1}, {3, 1}}},
        {3, {{1, 5}, {2, 1}, {3, 1}}},
        {9, {{1, 5}, {2, 1}, {3, 1}}},
        {kValdoDatabase, {{1, 5}, {2, 1}, {3, 1}, {90, 2}, {91, 1}}},
    };
    for (const Database& database : databases) {
        SCOPED_TRACE("simulator type " + std::to_string(database.type));
        ASSERT_TRUE(db_testDatabase(database.type));
        // From the start-up state: once a type is chosen, choosing 17 keeps it.
        dbdetail::resetSimulatorState();
        db_setSimulatorType(nullptr, database.type);
        ASSERT_EQ(db_getCurrentSimulatorType(), static_cast<int>(database.type));
        ORVAArray list{};
        ASSERT_EQ(initORVAArrayOf<ScenarioListEntry>(&list, 8, 8), 0);
        EXPECT_EQ(db_getScenarioList(0, &list), 0);
        std::set<int> listed;
        for (int i = 0; i < list.count; ++i) listed.insert(orvaArrayAt<ScenarioListEntry>(&list, i)->id);
        freeORVAArray(&list);
        ASSERT_EQ(listed.size(), database.statesById.size());

        for (const auto& [id, states] : database.statesById) {
            SCOPED_TRACE("scenario " + std::to_string(id));
            ASSERT_EQ(listed.count(id), 1u);
            OwnedBlob loaded;
            ScenarioHeader header{};
            ASSERT_EQ(db_loadScenario(id, &header, &loaded.blob), 0);
            EXPECT_EQ(header.id, id);
            RecordingVariables vars;
            OwnedScenario sc;
            ScenarioForm form = scenarioFormOf(loaded.blob);
            LogCapture log;
            ASSERT_EQ(populateScenario(&vars.service, &form, 0x20001, sc.get()), states);
            EXPECT_FALSE(log.contains("refused"));
            EXPECT_EQ(sc->stateCount, states);

            int32_t cursor = 8;
            for (int32_t r = 0; r < states; ++r) {
                ASSERT_EQ(parseScenarioState(&vars.service, sc.get(), &form, &cursor, r, 0x20001), 0)
                    << "state " << r;
            }
            EXPECT_EQ(cursor, loaded.blob.length);
        }
    }
}

// Scenario 1 of the full coverage: every state, group, statement and transition where its rows
// put them.
TEST_F(ScenarioDatabaseTest, TheFullCoverageScenarioParsesIntoItsRows) {
    OwnedBlob loaded;
    ASSERT_EQ(db_loadScenario(1, nullptr, &loaded.blob), 0);
    RecordingVariables vars;
    OwnedScenario sc;
    ScenarioForm form = scenarioFormOf(loaded.blob);
    ASSERT_EQ(populateScenario(&vars.service, &form, 7, sc.get()), 5);

    const ScenarioState& start = sc->states[0];
    ASSERT_EQ(start.eventCount, 3 + 11);
    ASSERT_EQ(start.transitionCount, 3);
    // Groups first, in group order, each with its commands (the row without one is not counted).
    const struct {
        const char* text;
        int32_t conditionId;
        std::vector<int32_t> operators;
    } groups[] = {
        {"HR > 100", 2, {OPERATOR_SET, OPERATOR_INFUSION, OPERATOR_BOLUS, OPERATOR_RESET}},
        {"Apnoea  ", 1, {OPERATOR_CALL, OPERATOR_ONSET, OPERATOR_RESET}},
        {"O'Brien check   ", 0, {}},
    };
    for (int g = 0; g < 3; ++g) {
        SCOPED_TRACE(groups[g].text);
        const ScenarioEvent& group = start.events[g];
        EXPECT_EQ(group.ref, 0x0A010000u | uint32_t(g + 1) << 8);
        EXPECT_EQ(field(group.text, sizeof group.text), groups[g].text);
        EXPECT_EQ(group.conditionId, groups[g].conditionId);
        ASSERT_EQ(group.childCount, static_cast<int32_t>(groups[g].operators.size()));
        for (int32_t c = 0; c < group.childCount; ++c) {
            EXPECT_EQ(group.children[c].statement.op, groups[g].operators[c]);
        }
    }
    EXPECT_EQ(field(start.events[0].children[3].statement.variable, 32), "SAO2");
    EXPECT_EQ(start.events[1].children[1].statement.mode, 3);
    EXPECT_FLOAT_EQ(start.events[1].children[1].statement.duration, 30.0f);

    const int32_t events[] = {OPERATOR_SET, OPERATOR_INFUSION, OPERATOR_BOLUS, OPERATOR_INCREMENT,
                              OPERATOR_CALL, OPERATOR_ONSET, OPERATOR_ACCUMULATE, OPERATOR_ACCUMULATE,
                              OPERATOR_ASSIGN, OPERATOR_ASSIGN, OPERATOR_ACCUMULATE};
    for (int e = 0; e < 11; ++e) {
        EXPECT_EQ(start.events[3 + e].ref, 0x06010000u | uint32_t(3 + e + 1) << 8) << e;
        EXPECT_EQ(start.events[3 + e].statement.op, events[e]) << e;
    }
    EXPECT_EQ(start.events[3 + 7].statement.accumulateSource, 1);  // from the patient variable
    EXPECT_EQ(field(start.events[3 + 7].statement.variable, 32), "it's fine");
    EXPECT_EQ(start.events[3 + 8].statement.assignSource, 3);      // the constant
    EXPECT_FLOAT_EQ(start.events[3 + 8].statement.value, 3.0f);

    EXPECT_EQ(start.transitions[0].condition.compare, COMPARE_GREATER);
    EXPECT_EQ(start.transitions[1].condition.nature, SCENARIO_NATURE_CUSTOM);
    EXPECT_TRUE(scenarioFieldEquals(start.transitions[1].trueTarget, sc->states[1].name, SCENARIO_NAME_SIZE));
    EXPECT_EQ(start.transitions[2].condition.compare, COMPARE_LESS_EQUAL);
    EXPECT_TRUE(scenarioFieldEquals(start.transitions[2].elseTarget, sc->states[2].name, SCENARIO_NAME_SIZE));

    EXPECT_EQ(sc->states[1].eventCount, 0);
    EXPECT_EQ(sc->states[1].transitionCount, 0);

    const ScenarioState& end = sc->states[2];
    EXPECT_EQ(field(end.name, 128), "Recovery's end  ");
    ASSERT_EQ(end.eventCount, 2);
    ASSERT_EQ(end.events[0].childCount, 1);
    EXPECT_EQ(std::string(end.events[0].children[0].statement.variable, 32), "A_VARIABLE_NAME_OF_FORTY_CHARACT");
    EXPECT_EQ(field(end.events[1].statement.target, 128), "A scenario text that is longer than thirty-two bytes");
    ASSERT_EQ(end.transitionCount, 1);
    EXPECT_TRUE(scenarioFieldEquals(end.transitions[0].trueTarget, start.name, SCENARIO_NAME_SIZE));
    EXPECT_TRUE(scenarioFieldEquals(end.transitions[0].elseTarget, end.name, SCENARIO_NAME_SIZE));

    // Every CALL of the scenario names one of its states.
    auto named = [&](const char* target) {
        for (int32_t i = 0; i < sc->stateCount; ++i)
            if (scenarioFieldEquals(sc->states[i].name, target, SCENARIO_NAME_SIZE)) return true;
        return false;
    };
    for (int32_t i = 0; i < sc->stateCount; ++i) {
        const ScenarioState& st = sc->states[i];
        for (int32_t e = 0; e < st.eventCount; ++e) {
            const ScenarioEvent& ev = st.events[e];
            if (ev.statement.op == OPERATOR_CALL || ev.statement.op == OPERATOR_GOTO) {
                EXPECT_TRUE(named(ev.statement.target)) << ev.statement.target;
            }
            for (int32_t c = 0; c < ev.childCount; ++c) {
                const ScenarioOperator& child = ev.children[c].statement;
                if (child.op == OPERATOR_CALL || child.op == OPERATOR_GOTO) {
                    EXPECT_TRUE(named(child.target)) << child.target;
                }
            }
        }
    }

    std::vector<std::string> customs;
    for (int32_t i = 0; i < sc->customCount; ++i) customs.push_back(field(sc->customVariables[i].name, 32));
    EXPECT_EQ(customs, (std::vector<std::string>{"counter", "score", "note", "score2", "label", "total"}));
}

// Rows no scenario may hold (the loader's test database): the forms they give are refused, and
// nothing is read past them.
TEST_F(ScenarioDatabaseTest, LoadedFormsTheParserMustRefuse) {
    dbdetail::setDatabaseOverride("PellamarTest_Scenarios");
    struct Reset {
        ~Reset() { dbdetail::setDatabaseOverride(nullptr); }
    } reset;
    // 1: lone tag words of command and event kinds the loader does not write. 3: GOTO targets of
    // 200 and 199 characters, longer than a state name can be.
    for (int id : {1, 3}) {
        SCOPED_TRACE("scenario " + std::to_string(id));
        OwnedBlob loaded;
        ASSERT_EQ(db_loadScenario(id, nullptr, &loaded.blob), 0)
            << "No PellamarTest_Scenarios database: start the server with scripts/db.sh";
        ScenarioForm form = scenarioFormOf(loaded.blob);
        RecordingVariables vars;
        OwnedScenario sc;
        LogCapture log;
        EXPECT_EQ(populateScenario(&vars.service, &form, 1, sc.get()), -1);
        EXPECT_EQ(sc->states, nullptr);
        EXPECT_EQ(sc->customCount, 0);
        EXPECT_TRUE(vars.calls.empty());
        EXPECT_TRUE(log.contains("Serialized scenario refused at byte "));
    }
}

}  // namespace scenario_form_database_test
