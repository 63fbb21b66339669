// The training-case runner against the private database and a fake scenario engine: every status
// of reply 2/336, what is left of the patient after each, the scenario requests in order, the
// pause before the first scenario, and the reply's words in network order.
#include "DrugDatabaseSupport.h"
#include "LogCapture.h"
#include "DataIdentifier.h"
#include "ModelWiring.h"
#include "PatientPhysiology.h"
#include "PhysiologyRanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <functional>

namespace {

using namespace drugdb;

class TrainingCaseRunnerTest : public DrugDatabaseTest {
public:
    void SetUp() override {
        DrugDatabaseTest::SetUp();
        services.replyTimeoutUs = 3000000;  // generous: only the silent engine waits it out
        services.scenarioPauseUs = 1;  // 0 would mean the default second
    }
    // Runs case T for user U; {result, T, U, patient, status} of the reply.
    struct Reply {
        int result;
        int32_t word[4];
    };
    Reply run(int32_t trainingCase, int32_t user) {
        Reply r{};
        r.result = call(appActionRunTrainingCase, 2, 80, {trainingCase, user});
        engine.join();
        if (x.message.length == 28) {
            for (int i = 0; i < 4; ++i) r.word[i] = replyWord(i);
        } else {
            r.word[3] = -100 - x.message.length;
        }
        return r;
    }
    // A training case of this test: profile P (or NULL), custom key, scenarios, baseline value.
    int32_t trainingCase(const std::string& profile, const std::string& key, const std::vector<int32_t>& scenarios,
                         const std::string& baselineValue = "", const std::string& refname = "HR") {
        const int32_t id = uniqueId();
        const std::string tc = std::to_string(id);
        insert("INSERT INTO training_case (id, name, patient_id, custom_drug_key) VALUES (" + tc + ", 'Test case', " +
                   profile + ", " + key + ")",
               "DELETE FROM training_case WHERE id = " + tc);
        for (int32_t s : scenarios)
            insert("INSERT INTO training_case_scenario (tc_id, scenario_id) VALUES (" + tc + ", " + std::to_string(s) + ")",
                   "DELETE FROM training_case_scenario WHERE tc_id = " + tc);
        if (!baselineValue.empty())
            insert("INSERT INTO training_case_baseline (tc_id, refname, value) VALUES (" + tc + ", '" + refname + "', " +
                       baselineValue + ")",
                   "DELETE FROM training_case_baseline WHERE tc_id = " + tc);
        cleanup.push_back("DELETE FROM training_case_run WHERE tc_id = " + tc);
        return id;
    }
};

TEST_F(TrainingCaseRunnerTest, StartsTheCaseWithItsScenariosInOrder) {
    ASSERT_EQ(loadPlugin(), 0);
    LogCapture log;
    // The development case 1: profile 1, scenarios 1 and 2 (a NULL and a -1 row are skipped);
    // user 2 has no custom drug list (its key is NULL).
    const Reply r = run(1, 2);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(x.message.length, 28);
    EXPECT_EQ(r.word[0], 1);
    EXPECT_EQ(r.word[1], 2);
    EXPECT_EQ(r.word[3], TRAINING_CASE_STARTED);
    const int32_t patient = r.word[2];
    EXPECT_EQ(livePatients(), std::vector<int32_t>{patient});
    EXPECT_EQ(cmpGetState(cdmFindPatient(cdm, patient)), int32_t(PATIENT_STATE_RUNNING));
    EXPECT_EQ(engine.opened, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(engine.started, engine.answered);
    ASSERT_EQ(engine.started.size(), 2u);
    EXPECT_EQ(queryOne("SELECT COUNT(*) FROM training_case_run WHERE tc_id = 1 AND request_id = 2 AND patient_id = " +
                       std::to_string(patient)),
              "1");
    cleanup.push_back("DELETE FROM training_case_run WHERE tc_id = 1 AND request_id = 2");
    EXPECT_TRUE(log.contains("Sending training case Reply"));
    EXPECT_EQ(patientDrugId(patient, 101), 0);  // the drug manager knows the opened patient
    EXPECT_EQ(csaStopPatient(&cs, &header, patient), 0);
}

TEST_F(TrainingCaseRunnerTest, RunOverTheWireThroughTheRegisteredHandler) {
    // The request as an application sends it: body words in network order behind the header.
    const int32_t tc = trainingCase("1", "NULL", {});
    buffer.assign(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    const uint8_t body[8] = {uint8_t(tc >> 24), uint8_t(tc >> 16), uint8_t(tc >> 8), uint8_t(tc), 0, 0, 0, 2};
    std::memcpy(buffer.data(), body, sizeof body);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t total = appProtoPrependHeader(2, 80, buffer.data(), 8, &capacity);
    x = XServiceMessage{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), total};
    EXPECT_EQ(protocolAgentUnwrap(&app, &x.message, 0), 0);
    ASSERT_EQ(x.message.length, 28);
    uint16_t code;
    std::memcpy(&code, buffer.data() + 10, 2);
    EXPECT_EQ(code, 336);
    EXPECT_EQ(replyWord(0), tc);
    EXPECT_EQ(replyWord(1), 2);
    EXPECT_EQ(replyWord(3), TRAINING_CASE_STARTED);
    ASSERT_EQ(livePatients(), std::vector<int32_t>{replyWord(2)});
    EXPECT_EQ(csaStopPatient(&cs, &header, replyWord(2)), 0);
}

TEST_F(TrainingCaseRunnerTest, UsersCustomDrugListBecomesThePatientsDrugSetOne) {
    ASSERT_EQ(loadPlugin(), 0);
    // The user id names the row whose custom key the database gives: list 5 (recognition 201).
    const int32_t user = trainingCase("NULL", "5.7", {});
    const int32_t tc = trainingCase("1", "NULL", {});
    const Reply r = run(tc, user);
    ASSERT_EQ(r.word[3], TRAINING_CASE_STARTED);
    EXPECT_EQ(patientDrugId(r.word[2], 201), 1 << 28);
    EXPECT_TRUE(engine.opened.empty());
    EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
}

// A user's custom list id is read whole: one past 65535 is refused with its cause (never read
// as the list its low 16 bits name), while a list within the range that holds no drug (the
// database keeps lists only as their drugs) is a list, and the case starts on it.
TEST_F(TrainingCaseRunnerTest, ACustomListIdIsReadWholeAndAListOfNoDrugIsAList) {
    ASSERT_EQ(loadPlugin(), 0);
    struct Case {
        const char* what;
        const char* key;
        int32_t status;
        const char* logged;  // "" for nothing to look for
    };
    const Case cases[] = {
        {"list 5", "5", TRAINING_CASE_STARTED, ""},
        {"list 12, of no drug", "12.9", TRAINING_CASE_STARTED, ""},
        {"the largest list id", "65535", TRAINING_CASE_STARTED, ""},
        {"65541: list 5 in its low 16 bits", "65541", TRAINING_CASE_CUSTOM_DRUGS_FAILED,
         "Failed to load user custom drug file 65541 for training case id {T}: Refused drug list 65541 of patient "
         "type "},
        {"65536: list 0 in its low 16 bits", "65536", TRAINING_CASE_CUSTOM_DRUGS_FAILED,
         "a drug list id is a whole number from 0 to 65535"},
        // An id is said as the unsigned word it is, never as a negative number.
        {"a negative list id", "-2", TRAINING_CASE_CUSTOM_DRUGS_FAILED, "Refused drug list 4294967294 of patient type "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t user = trainingCase("NULL", c.key, {});
        const int32_t tc = trainingCase("1", "NULL", {});
        LogCapture log;
        const Reply r = run(tc, user);
        ASSERT_EQ(r.word[3], c.status);
        if (c.status == TRAINING_CASE_STARTED) {
            // List 5's drug is the patient's; no other list brings it.
            EXPECT_EQ(patientDrugId(r.word[2], 201), std::string(c.key) == "5" ? 1 << 28 : -1);
            EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
        } else {
            EXPECT_TRUE(livePatients().empty());
        }
        if (c.logged[0] != '\0') {
            std::string logged = c.logged;
            const size_t at = logged.find("{T}");
            if (at != std::string::npos) logged.replace(at, 3, std::to_string(tc));
            EXPECT_TRUE(log.contains(logged)) << logged;
            EXPECT_TRUE(log.contains("a drug list id is a whole number from 0 to 65535"));
        }
    }
}

TEST_F(TrainingCaseRunnerTest, WithoutScenariosThereIsNoPause) {
    services.scenarioPauseUs = 30000000;  // a pause would hold the run for 30 s
    const int32_t tc = trainingCase("1", "NULL", {});
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = run(tc, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(r.word[3], TRAINING_CASE_STARTED);
    EXPECT_NE(r.word[2], 0);
    EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
    // With scenarios the pause comes first (a sleep lasts at least as long as asked).
    services.scenarioPauseUs = 300000;
    const int32_t withScenario = trainingCase("1", "NULL", {1});
    const auto t1 = std::chrono::steady_clock::now();
    const Reply s = run(withScenario, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(300));
    EXPECT_EQ(s.word[3], TRAINING_CASE_STARTED);
    EXPECT_EQ(csaStopPatient(&cs, &header, s.word[2]), 0);
}

// The failures, each with what is left of the patient.
TEST_F(TrainingCaseRunnerTest, StatusTable) {
    enum Left { None, Stopped };  // a failed run never leaves an opened patient
    struct Case {
        const char* what;
        int32_t status;
        Left left;
        std::function<void(TrainingCaseRunnerTest*, int32_t& tc, int32_t& user)> arrange;
    };
    static CSTrainingCaseDatabase noScenarioList{};
    noScenarioList.getTrainingCaseScenarios = [](int32_t, std::vector<TrainingCaseScenario>*) { return false; };
    static CSTrainingCaseDatabase refusesRun{};
    refusesRun.startTrainingCase = [](int32_t, int32_t, int32_t) { return false; };
    const Case cases[] = {
        {"no patient profile", TRAINING_CASE_OPEN_FAILED, None, [](auto*, int32_t& tc, int32_t&) { tc = 2; }},
        {"no such training case", TRAINING_CASE_OPEN_FAILED, None, [](auto*, int32_t& tc, int32_t&) { tc = 999999999; }},
        {"scenario list unreadable", TRAINING_CASE_NO_SCENARIO_LIST, None,
         [](auto* t, int32_t&, int32_t&) { t->services.database = &noScenarioList; }},
        {"profile cannot be opened (incomplete reflex rows)", TRAINING_CASE_OPEN_FAILED, None,
         [](auto* t, int32_t& tc, int32_t&) { tc = t->trainingCase("4", "NULL", {1}); }},
        {"opened patient has no physiology", TRAINING_CASE_NO_PHYSIOLOGY, None,
         [](auto* t, int32_t&, int32_t&) {
             t->services.openPatientFromProfile = [](const CSDrugCommandServices*, const CSRequestHeader*, int32_t) {
                 return int32_t(kIdBase | 0x77);
             };
         }},
        {"custom drug key unreadable", TRAINING_CASE_CUSTOM_DRUGS_FAILED, Stopped,
         [](auto* t, int32_t&, int32_t& user) { user = t->trainingCase("NULL", "1e300", {}); }},
        // 1e300 is no float: a value refused, not a baseline the database failed to give.
        {"baseline value no float", TRAINING_CASE_BASELINE_REFUSED, Stopped,
         [](auto* t, int32_t& tc, int32_t&) { tc = t->trainingCase("1", "NULL", {1}, "1e300"); }},
        {"scenario engine silent", TRAINING_CASE_SCENARIO_OPEN_FAILED, Stopped,
         [](auto* t, int32_t&, int32_t&) { t->engine.mode = FakeScenarioEngine::Silent; }},
        {"patient stopped while scenarios opened", TRAINING_CASE_START_FAILED, Stopped,
         [](auto* t, int32_t& tc, int32_t&) {
             tc = t->trainingCase("1", "NULL", {1});
             t->engine.mode = FakeScenarioEngine::StopPatientBeforeAnswering;
         }},
        {"scenario start not sent", TRAINING_CASE_SCENARIO_START_FAILED, Stopped,
         [](auto* t, int32_t&, int32_t&) { t->engine.mode = FakeScenarioEngine::RefuseStarts; }},
        {"run not registered", TRAINING_CASE_NOT_REGISTERED, Stopped,
         [](auto* t, int32_t&, int32_t&) { t->services.database = &refusesRun; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t tc = 1, user = 2;
        services.database = nullptr;
        services.openPatientFromProfile = nullptr;
        engine.mode = FakeScenarioEngine::Answer;
        c.arrange(this, tc, user);
        LogCapture log;
        const Reply r = run(tc, user);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.word[0], tc);
        EXPECT_EQ(r.word[1], user);
        EXPECT_EQ(r.word[2], 0);  // no patient id unless the run started
        EXPECT_EQ(r.word[3], c.status);
        const std::vector<int32_t> left = livePatients();
        switch (c.left) {
            case None:
            case Stopped:
                EXPECT_TRUE(left.empty());
                break;
        }
        if (c.status == TRAINING_CASE_SCENARIO_OPEN_FAILED) {
            EXPECT_TRUE(log.contains("Failed to open scenarios"));
        }
    }
}

// A baseline of a model input that a model's output also writes (a heart rate, a blood pressure,
// the position) is held as given, as an instructor's set of it is: written unforced, the first run
// of its model would write over it. Every member of the class of the case's patient type, each
// from a stored row without its override flag.
TEST_F(TrainingCaseRunnerTest, ABaselineOfAnInputThatAnOutputAlsoWritesIsHeldAsGiven) {
    namespace model = com_kelmo::model;
    int32_t type = -1;
    {
        const int32_t tc = trainingCase("1", "NULL", {});
        const Reply r = run(tc, 2);
        ASSERT_EQ(r.word[3], TRAINING_CASE_STARTED);
        ORVACoreManagerPatient* patient = cdmFindPatient(cdm, r.word[2]);
        ASSERT_NE(patient, nullptr);
        type = static_cast<PatientPhysiologyRecord*>(patient->physiology)->type;
        EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
    }
    const auto members = model::getInstructorInputsOfOutputs(type);
    ASSERT_GE(members.size(), 20u);
    for (const auto& m : members) {
        model::VariableRange range{};
        ASSERT_TRUE(model::findVariableRange(m.name, &range)) << m.name;
        // A value well inside the range the patient type takes, away from the usual resting values.
        const float wanted = range.whole ? range.max : range.min + 0.63f * (range.max - range.min);
        const float value = model::clampIdentifierValue(type, m.index, wanted);
        SCOPED_TRACE(std::string(m.name) + " " + model::exactNumberText(value));
        const int32_t tc = trainingCase("1", "NULL", {}, model::exactNumberText(value), m.name);
        LogCapture log;
        const Reply r = run(tc, 2);
        ASSERT_EQ(r.word[3], TRAINING_CASE_STARTED);
        ORVACoreManagerPatient* patient = cdmFindPatient(cdm, r.word[2]);
        ASSERT_NE(patient, nullptr);
        PatientDataAttributes attributes{};
        EXPECT_EQ(cdmtest::storeValue(patient, m.name, &attributes), value);
        EXPECT_EQ(attributes.flag, 2) << "the baseline is not held: its model would write over it";
        EXPECT_TRUE(log.contains(std::string("Baseline for refname ") + m.name + " of patient ")) << "no line said it";
        EXPECT_EQ(log.count("not written"), 0);
        EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
    }
}

// The one baseline record the fake database gives (a value no stored row can hold: NaN, inf).
BaselineEntry g_givenBaseline{};

// Every class of baseline refusal, each with the status of the reply and the words of the
// patient's WARNING and of the runner's line: a stored value that is no float, NaN and the
// infinities, a value outside its variable's range and a value between two whole numbers of a
// flag's or an enumeration's range (one variable of each class of the program's range table),
// an identifier outside its range, and a name the patient has no variable of (skipped, the case
// runs).
TEST_F(TrainingCaseRunnerTest, EveryClassOfBaselineRefusalHasItsStatusAndSaysItsCause) {
    namespace model = com_kelmo::model;
    struct Case {
        std::string what;
        std::string refname;
        std::string stored;  // the SQL value of the row; empty: the fake database gives `value`
        float value;
        int32_t status;
        std::string warning;  // "Refused value of <refname> (baseline): " + this
    };
    std::vector<Case> cases = {
        {"stored value beyond float range", "HR", "1e300", 0.0f, TRAINING_CASE_BASELINE_REFUSED,
         "the stored value '1e300' is no float"},
        {"stored value below float range", "BODY_TEMP", "-3.5e38", 0.0f, TRAINING_CASE_BASELINE_REFUSED,
         "the stored value '-3.5e38' is no float"},
        {"NaN", "HR", "", std::numeric_limits<float>::quiet_NaN(), TRAINING_CASE_BASELINE_REFUSED,
         "nan is not a finite number"},
        {"inf", "HR", "", std::numeric_limits<float>::infinity(), TRAINING_CASE_BASELINE_REFUSED,
         "inf is not a finite number"},
        {"-inf", "BODY_TEMP", "", -std::numeric_limits<float>::infinity(), TRAINING_CASE_BASELINE_REFUSED,
         "-inf is not a finite number"},
        {"identifier outside its range", "PEEP", "1000", 1000.0f, TRAINING_CASE_BASELINE_REFUSED,
         "1000 is outside its plausible range 0..50"},
        {"unknown variable", "NO_SUCH_VARIABLE", "5", 5.0f, TRAINING_CASE_STARTED, ""},
        // Not overridden, a value the models compute every tick would be recomputed at once.
        {"plain baseline of a value computed every tick", "MAP", "90", 90.0f, TRAINING_CASE_BASELINE_REFUSED,
         "90 is not taken: MAP is computed every tick (by the model, or from what the mannequin measures): it is "
         "never set; override it to hold a value"},
    };
    // One variable of each class of the range table: a value past its top, and for a class of
    // whole numbers one half way between its two lowest.
    std::set<model::VariableClass> classes;
    for (const model::VariableRangeRow& row : model::variableRangeRows()) {
        model::VariableRange range{};
        if (!classes.insert(row.what).second || !model::findVariableRange(row.name, &range)) continue;
        const float above = range.max + std::max(1.0f, range.max - range.min);
        const std::string className = model::variableClassName(row.what);
        cases.push_back({className + " above its range", row.name, model::exactNumberText(above), above,
                         TRAINING_CASE_BASELINE_REFUSED, model::exactNumberText(above) + " is outside its range"});
        if (range.whole && range.max - range.min >= 1.0f) {
            const float between = range.min + 0.5f;
            cases.push_back({className + " between two whole numbers", row.name, model::exactNumberText(between),
                             between, TRAINING_CASE_BASELINE_REFUSED,
                             model::exactNumberText(between) + " is not a whole number of its range " +
                                 model::exactNumberText(range.min) + ".." + model::exactNumberText(range.max)});
        }
    }
    ASSERT_GE(classes.size(), 10u) << "the range table has fewer classes than it should";
    static CSTrainingCaseDatabase givesOneValue{};
    givesOneValue.getBaseline = [](int32_t, std::vector<BaselineEntry>* baseline, std::vector<std::string>*) {
        baseline->push_back(g_givenBaseline);
        return 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + ": " + c.refname + " " + c.stored);
        int32_t tc = 0;
        services.database = nullptr;
        if (c.stored.empty()) {
            tc = trainingCase("1", "NULL", {});
            g_givenBaseline = BaselineEntry{};
            std::memcpy(g_givenBaseline.refname, c.refname.data(), std::min(c.refname.size(), sizeof g_givenBaseline.refname));
            g_givenBaseline.value = c.value;
            services.database = &givesOneValue;
        } else {
            tc = trainingCase("1", "NULL", {}, c.stored, c.refname);
        }
        LogCapture log;
        const Reply r = run(tc, 2);
        services.database = nullptr;
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.word[3], c.status);
        const std::string asker = "; asked for by training case " + std::to_string(tc);
        if (c.status == TRAINING_CASE_STARTED) {
            EXPECT_TRUE(log.contains("Baseline for refname " + c.refname + " skipped: the patient has no such variable"));
            EXPECT_EQ(log.count("Refused value of " + c.refname), 0);
            EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
            continue;
        }
        EXPECT_EQ(r.word[2], 0);
        EXPECT_TRUE(livePatients().empty());
        // The patient's WARNING: the variable, the value (or the stored text) and why, who asked.
        const std::string head = "Refused value of " + c.refname + " (baseline): " + c.warning;
        int warnings = 0, runnerLines = 0;
        for (const std::string& line : log.lines()) {
            if (line.find(head) != std::string::npos) {
                ++warnings;
                EXPECT_NE(line.find(asker), std::string::npos) << line;
            }
            // The runner's line names the same cause, never another.
            if (line.find("Baseline for refname " + c.refname + " of patient ") != std::string::npos) {
                ++runnerLines;
                EXPECT_NE(line.find(c.warning.substr(0, c.warning.find(" plausible"))), std::string::npos) << line;
                EXPECT_NE(line.find("the training case is not started"), std::string::npos) << line;
                EXPECT_EQ(line.find("stored value is none"), std::string::npos) << line;
                EXPECT_EQ(line.find("outside the variable's plausible range"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(warnings, 1) << head;
        EXPECT_EQ(runnerLines, 1);
    }
}


// An overridden baseline of a state its model writes over at every run whether forced or not (no
// override holds it: the states integrated every tick, the fluids' vethv) is refused as an
// instructor's override of it is, with status 12 and its cause said; an overridden baseline of a
// value an override holds (a slower model's state, an output) is taken and held. Every member of
// each class of the case's patient type, from the program's own list of values computed every
// tick; and a case whose profile holds such a state's row marked changed, or a clock's row, is
// refused with status 11 and opens no patient.
TEST_F(TrainingCaseRunnerTest, AnOverriddenBaselineOrAProfileRowThatNoOverrideHoldsIsRefused) {
    namespace model = com_kelmo::model;
    int32_t type = -1;
    {
        const int32_t tc = trainingCase("1", "NULL", {});
        const Reply r = run(tc, 2);
        ASSERT_EQ(r.word[3], TRAINING_CASE_STARTED);
        ORVACoreManagerPatient* patient = cdmFindPatient(cdm, r.word[2]);
        ASSERT_NE(patient, nullptr);
        type = static_cast<PatientPhysiologyRecord*>(patient->physiology)->type;
        EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
    }
    struct Member {
        std::string name;
        float value;
        bool held;
    };
    std::vector<Member> members;
    bool heldSeen = false;
    for (const int32_t index : model::getComputedEveryTick(type)) {
        const model::DataIdentifier* row = model::getPatientIdentifier(type, index);
        const char* name = row == nullptr ? nullptr : row->binding != nullptr ? row->binding->name : row->name;
        model::VariableRange range{};
        if (name == nullptr || strnlen(name, DATA_IDENTIFIER_NAME_LENGTH) >= sizeof(BaselineEntry::refname) ||
            model::findIdentifierIndex(name) != index || !model::findVariableRange(name, &range) || range.clock)
            continue;
        const bool held = model::overrideHoldsComputed(model::computedEveryTickKind(type, index));
        // Every member no override holds; of those it holds, the first few (the class is large).
        if (held && heldSeen && members.size() % 16 != 0) continue;
        heldSeen = heldSeen || held;
        float value = model::clampIdentifierValue(type, index, range.min + 0.5f * (range.max - range.min));
        if (range.whole) value = std::round(value);
        members.push_back({name, value, held});
    }
    ASSERT_TRUE(std::any_of(members.begin(), members.end(), [](const Member& m) { return !m.held; }));
    ASSERT_TRUE(std::any_of(members.begin(), members.end(), [](const Member& m) { return m.held; }));
    for (const Member& m : members) {
        SCOPED_TRACE(m.name + " " + model::exactNumberText(m.value));
        const int32_t tc = trainingCase("1", "NULL", {});
        insert("INSERT INTO training_case_baseline (tc_id, refname, value, override_on) VALUES (" + std::to_string(tc) +
                   ", '" + m.name + "', " + model::exactNumberText(m.value) + ", 1)",
               "DELETE FROM training_case_baseline WHERE tc_id = " + std::to_string(tc));
        LogCapture log;
        const Reply r = run(tc, 2);
        if (m.held) {
            ASSERT_EQ(r.word[3], TRAINING_CASE_STARTED);
            ORVACoreManagerPatient* patient = cdmFindPatient(cdm, r.word[2]);
            ASSERT_NE(patient, nullptr);
            PatientDataAttributes attributes{};
            EXPECT_EQ(cdmtest::storeValue(patient, m.name.c_str(), &attributes), m.value);
            EXPECT_EQ(attributes.flag, 2);
            EXPECT_EQ(log.count("Refused value of " + m.name), 0);
            EXPECT_EQ(csaStopPatient(&cs, &header, r.word[2]), 0);
            continue;
        }
        EXPECT_EQ(r.word[3], TRAINING_CASE_BASELINE_REFUSED);
        EXPECT_EQ(r.word[2], 0);
        EXPECT_TRUE(livePatients().empty());
        EXPECT_EQ(log.count("Refused value of " + m.name + " (baseline): " + model::exactNumberText(m.value) +
                            " is not taken: " + m.name),
                  1);
        EXPECT_EQ(log.count("it is never overridden"), 2) << "the patient's WARNING and the runner's line";
        EXPECT_EQ(log.count("the training case is not started"), 1);
    }

    // The case's profile: the development profile 1 with one row of its own.
    const std::string unheld = std::find_if(members.begin(), members.end(), [](const Member& m) { return !m.held; })->name;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{unheld, "1"}, {"PATIENT_TIME", "1000"}}) {
        SCOPED_TRACE("profile row " + name + " " + value);
        const std::string profileName = "Case profile " + std::to_string(uniqueId());
        insert("INSERT INTO patient (name, drug_list_id, patient_type) SELECT '" + profileName +
                   "', drug_list_id, patient_type FROM patient WHERE id = 1",
               "DELETE FROM patient WHERE name = '" + profileName + "'");
        const std::string profile = queryOne("SELECT MAX(id) FROM patient WHERE name = '" + profileName + "'");
        insert("INSERT INTO patient_parameter (patient_id, name, value, changed) SELECT " + profile +
                   ", name, value, changed FROM patient_parameter WHERE patient_id = 1",
               "DELETE FROM patient_parameter WHERE patient_id = " + profile);
        insert("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + profile + ", '" + name +
                   "', " + value + ", 1)",
               "DELETE FROM patient_parameter WHERE patient_id = " + profile);
        insert("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) SELECT " +
                   profile + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 FROM patient_reflex WHERE patient_id = 1",
               "DELETE FROM patient_reflex WHERE patient_id = " + profile);
        const int32_t tc = trainingCase(profile, "NULL", {});
        LogCapture log;
        const Reply r = run(tc, 2);
        EXPECT_EQ(r.word[3], TRAINING_CASE_PROFILE_REFUSED);
        EXPECT_EQ(r.word[2], 0);
        EXPECT_TRUE(livePatients().empty());
        EXPECT_EQ(log.count("Refused value of " + name + " (profile): "), 1);
        EXPECT_EQ(log.count("(refused: " + name + " " + value + " (marked changed)"), 1);
    }
}

}  // namespace
