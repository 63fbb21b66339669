// The training-case runner against the private database and a fake scenario engine: every status
// of reply 2/336, what is left of the patient after each, the scenario requests in order, the
// pause before the first scenario, and the reply's words in network order.
#include "DrugDatabaseSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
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
                         const std::string& baselineValue = "") {
        const int32_t id = uniqueId();
        const std::string tc = std::to_string(id);
        insert("INSERT INTO training_case (id, name, patient_id, custom_drug_key) VALUES (" + tc + ", 'Test case', " +
                   profile + ", " + key + ")",
               "DELETE FROM training_case WHERE id = " + tc);
        for (int32_t s : scenarios)
            insert("INSERT INTO training_case_scenario (tc_id, scenario_id) VALUES (" + tc + ", " + std::to_string(s) + ")",
                   "DELETE FROM training_case_scenario WHERE tc_id = " + tc);
        if (!baselineValue.empty())
            insert("INSERT INTO training_case_baseline (tc_id, refname, value) VALUES (" + tc + ", 'HR', " +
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
        {"a negative list id", "-2", TRAINING_CASE_CUSTOM_DRUGS_FAILED, "Refused drug list -2 of patient type "},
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

}  // namespace
