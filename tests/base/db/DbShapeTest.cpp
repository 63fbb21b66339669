// Every reading operation against procedures that answer with the wrong shape (the test database
// of db/test_shapes.sql): a narrow, wide, NULL or not-a-number row fails the operation with one
// ERROR naming the procedure, never a read past the row.
#include "DbDrug.h"
#include "DbPatient.h"
#include "DbScenario.h"
#include "DbTestSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* const SHAPES_DATABASE = "PellamarTest_Shapes";

// The modes live in one table of the server: only this one test may change them, or tests running
// side by side under ctest would change each other's shapes.
class DbShapeTest : public DbServerTest {
protected:
    void SetUp() override {
        DbServerTest::SetUp();
        if (HasFatalFailure()) return;
        dbdetail::setDatabaseOverride(SHAPES_DATABASE);
        ASSERT_EQ(queryOne("SELECT COUNT(*) FROM shape_mode WHERE proc = ''"), "0")
            << "No " << SHAPES_DATABASE << " database: start the server with scripts/db.sh";
    }
    void TearDown() override {
        queryOne("DELETE FROM shape_mode");
        dbdetail::setDatabaseOverride(nullptr);
        DbServerTest::TearDown();
    }
    static void setMode(const std::string& procedure, int mode) {
        ASSERT_NE(queryOne("REPLACE INTO shape_mode (proc, mode) VALUES ('" + procedure + "', " +
                           std::to_string(mode) + ")"),
                  "<error>");
    }
};

// ERROR lines that name the procedure.
int errorsNaming(const LogCapture& capture, const std::string& procedure) {
    int n = 0;
    for (const std::string& line : capture.lines()) {
        if (line.find("ERROR") != std::string::npos && line.find(procedure + " ") != std::string::npos) ++n;
    }
    return n;
}

int loadPatient() {
    PatientProfileRecord profile{};
    ReflexParameters reflex{};
    ORVAArray drugs{};
    db_initPatientProfile(&profile);
    db_initPatientDrugStateList(&drugs);
    int result = db_loadPatient(1, &profile, &reflex, &drugs);
    if (result == 0 && (profile.variables.count != 1 || drugs.count != 1 || reflex.kind2[0] != 25.0f)) result = -50;
    db_freePatientProfile(&profile);
    db_freePatientDrugStateList(&drugs);
    return result;
}

int loadDrugStates() {
    ORVAArray drugs{};
    db_initPatientDrugStateList(&drugs);
    int result = db_loadPatientDrugStates(1, &drugs);
    if (result == 0 && drugs.count != 1) result = -50;
    freeORVAArray(&drugs);
    return result;
}

int saveAsNew() {
    PatientProfileRecord profile{};
    db_initPatientProfile(&profile);
    profile.id = 1;
    int result = db_savePatientAsNew(&profile, nullptr);
    db_freePatientProfile(&profile);
    return result;
}

int childBirth() {
    ORVAArray settings{};
    initORVAArrayOf<ChildBirthSetting>(&settings, 4, 4);
    int result = db_loadChildBirthSettings(1, &settings);
    freeORVAArray(&settings);
    return result;
}

int baseline() {
    std::vector<BaselineEntry> entries;
    return db_getBaseline(1, &entries);
}

int drugs(int systemId) {
    ORVAArray records{};
    initORVAArrayOf<DrugRecord>(&records, 4, 4);
    int result = db_loadDrugs(0, systemId, &records);
    if (result == 0 && records.count != 1) result = -50;
    freeORVAArray(&records);
    return result;
}

int recognition(int systemId) {
    ORVAArray entries{};
    initORVAArrayOf<DrugRecognitionEntry>(&entries, 4, 4);
    int result = db_loadDrugRecognition(0, systemId, &entries);
    freeORVAArray(&entries);
    return result;
}

int customKey() {
    int key = 0;
    return db_getCustomDrugKey(0, 1, &key) == 0 ? key : -100;
}

int scenarioList() {
    ORVAArray list{};
    initORVAArrayOf<ScenarioListEntry>(&list, 4, 4);
    int result = db_getScenarioList(0, &list);
    freeORVAArray(&list);
    return result;
}

int loadScenario() {
    ScenarioBlob blob{};
    int result = db_loadScenario(1, nullptr, &blob);
    std::free(blob.buffer);
    return result;
}

int simulatorTypes() {
    std::vector<SimulatorTypeRecord> list;
    return db_getSimulatorTypes(&list, true) ? static_cast<int>(list.size()) : -1;
}

int trainingCaseScenarios() {
    std::vector<TrainingCaseScenario> list;
    return db_getTrainingCaseScenarios(1, &list) ? static_cast<int>(list.size()) : -1;
}

struct ShapeCase {
    const char* procedure;
    std::function<int()> run;
    int expected[5];      // by mode: good, narrow, wide, NULL, 'nan'
    const char* refused;  // the modes that must log the ERROR naming the procedure
};

// Every case runs in this one test (see the fixture).
TEST_F(DbShapeTest, EveryReadingOperationRefusesWrongShapes) {
    const ShapeCase cases[] = {
        {"SIMULATOR_TYPE", simulatorTypes, {1, -1, -1, -1, -1}, "1234"},
        // A NULL drug list or patient type is read as absent.
        {"api_PATIENT_LOAD", loadPatient, {0, -1, -1, 0, -1}, "124"},
        {"api_PATIENT_LOAD_PHYSIOLOGY", loadPatient, {0, -1, -1, -1, -1}, "1234"},
        {"api_PATIENT_PCA_LOAD", loadPatient, {0, -1, -1, -1, -1}, "1234"},
        {"api_PATIENT_PDA_LOAD", loadPatient, {0, -1, -1, -1, -1}, "1234"},
        {"api_PATIENT_PDA_LOAD", loadDrugStates, {0, -1, -1, -1, -1}, "1234"},
        // One column cannot be narrowed: mode 1 is the good shape there.
        {"api_CREATE_NEW_PATIENT_FROM_REF", saveAsNew, {42, 42, -1, -1, -1}, "234"},
        {"api_GET_CHILD_BIRTH_SETTINGS", childBirth, {0, -1, -1, -1, -1}, "1234"},
        {"api_GET_BASELINE", baseline, {0, -1, -1, -1, -1}, "1234"},
        {"api_DRUG_MST_LOAD", [] { return drugs(-1); }, {0, -1, -1, -1, -1}, "1234"},
        {"api_DRUG_SYSTEM_LOAD", [] { return drugs(5); }, {0, -1, -1, -1, -1}, "1234"},
        {"api_LOAD_DRUG_RECOGNITION", [] { return recognition(-1); }, {0, -1, -1, -1, -1}, "1234"},
        {"api_LOAD_DRUG_RECOGNITIONSYSTEM", [] { return recognition(5); }, {0, -1, -1, -1, -1}, "1234"},
        // A NULL key is no key (-1).
        {"api_GET_CUSTOM_DRUG_KEY", customKey, {12, 12, -100, -1, -100}, "24"},
        {"api_SCENARIO_LIST", scenarioList, {0, -1, -1, -1, -1}, "1234"},
        {"api_SCENARIO_LOAD", loadScenario, {0, -1, -1, -1, -1}, "1234"},
        {"api_STATE_CONDITION_COMMAND_LOAD", loadScenario, {0, -1, -1, -1, -1}, "1234"},
        {"api_STATE_EVENT_LOAD", loadScenario, {0, -1, -1, -1, -1}, "1234"},
        {"api_STATE_TRANSITION_LOAD", loadScenario, {0, -1, -1, -1, -1}, "1234"},
        // A NULL stored patient is no patient (-1); a NULL scenario id skips the row.
        {"api_SCE_LIST", [] { return db_getSceList(1); }, {5, -1, -1, -1, -1}, "124"},
        {"api_GET_TRAINING_CASE_SCENARIOS", trainingCaseScenarios, {1, -1, -1, 0, -1}, "124"},
    };
    for (const ShapeCase& c : cases) {
        for (int mode = 0; mode < 5; ++mode) {
            setMode(c.procedure, mode);
            LogCapture capture;
            EXPECT_EQ(c.run(), c.expected[mode]) << c.procedure << " mode " << mode;
            bool refused = std::string(c.refused).find(char('0' + mode)) != std::string::npos;
            EXPECT_EQ(errorsNaming(capture, c.procedure), refused ? 1 : 0) << c.procedure << " mode " << mode;
        }
        setMode(c.procedure, 0);
        db_setSimulatorType(nullptr, 17);
    }

    // The message of each kind of mismatch.
    const struct {
        int mode;
        const char* text;
    } messages[] = {
        {1, "api_STATE_EVENT_LOAD returned 3 columns where 10 are expected"},
        {2, "api_STATE_EVENT_LOAD returned 11 columns where 10 are expected"},
        {3, "api_STATE_EVENT_LOAD row 1: column 2 is NULL where a number is expected"},
        {4, "api_STATE_EVENT_LOAD row 1: column 2 is not a finite number"},
    };
    for (const auto& c : messages) {
        setMode("api_STATE_EVENT_LOAD", c.mode);
        LogCapture capture;
        ScenarioBlob blob{};
        EXPECT_EQ(db_loadScenario(1, nullptr, &blob), -1);
        std::free(blob.buffer);
        EXPECT_TRUE(capture.contains(c.text)) << c.text;
    }
}

}  // namespace
