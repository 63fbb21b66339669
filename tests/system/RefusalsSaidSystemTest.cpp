// Every refusal is said with its true cause, as the core service's log shows it to whoever reads
// it while an instructor works: the real Pellamar (-simtype valdo, the private database) driven
// over its UI port by pellamar-instructor and by a client that sends what the tool would not (a NaN
// dose). Each refusal names the patient as the tools write it (0x%08X), the variable or drug and
// the value; a second refused value of the same variable is said too. Training cases write and log
// a baseline of a variable no model computes, and refuse one whose stored value is no float with
// status 12; a profile whose drug row is refused is refused whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace refusals_said_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(60);
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kRestingAdult = 6;

std::string sql(const std::string& statement) {
    auto rows = pellamartest::queryRows(kDatabase, statement);
    if (!rows) return "<failed>";
    return rows->empty() || (*rows)[0].empty() ? "<none>" : (*rows)[0][0];
}

std::string hex(int32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(id));
    return b;
}

// A training case of its own on the resting adult, with baseline rows whose values are SQL texts
// (so a value no float holds can be stored); removed again.
class StoredTrainingCase {
public:
    explicit StoredTrainingCase(const std::vector<std::pair<std::string, std::string>>& baseline) {
        const std::string next = sql("SELECT GREATEST(COALESCE(MAX(id), 0), 9100) + 1 FROM training_case");
        if (next == "<none>" || next == "<failed>") return;
        const int32_t id = std::atoi(next.c_str());
        if (sql("INSERT INTO training_case (id, name, description, patient_id, custom_drug_key) VALUES (" +
                std::to_string(id) + ", 'Refusal test " + std::to_string(::getpid()) + "', NULL, " +
                std::to_string(kRestingAdult) + ", NULL)") != "<none>")
            return;
        id_ = id;
        for (const auto& [name, value] : baseline) {
            if (sql("INSERT INTO training_case_baseline (tc_id, refname, value, onset, override_on, operation) VALUES (" +
                    std::to_string(id) + ", '" + name + "', " + value + ", 0, 0, 0)") != "<none>")
                ok_ = false;
        }
    }
    ~StoredTrainingCase() {
        if (id_ == 0) return;
        sql("DELETE FROM training_case_baseline WHERE tc_id = " + std::to_string(id_));
        sql("DELETE FROM training_case_run WHERE tc_id = " + std::to_string(id_));
        sql("DELETE FROM training_case WHERE id = " + std::to_string(id_));
    }
    StoredTrainingCase(const StoredTrainingCase&) = delete;
    StoredTrainingCase& operator=(const StoredTrainingCase&) = delete;
    int32_t id() const { return ok_ ? id_ : 0; }

private:
    int32_t id_ = 0;
    bool ok_ = true;
};

// The resting adult's profile with one more row (a drug's level); removed again.
class ProfileWithRow {
public:
    ProfileWithRow(const std::string& variable, const std::string& value) {
        name_ = "Refusal test profile " + std::to_string(::getpid());
        if (sql("INSERT INTO patient (name, drug_list_id, patient_type) SELECT '" + name_ +
                "', drug_list_id, patient_type FROM patient WHERE id = " + std::to_string(kRestingAdult)) !=
            "<none>")
            return;
        const std::string id = sql("SELECT MAX(id) FROM patient WHERE name = '" + name_ + "'");
        if (id == "<none>" || id == "<failed>") return;
        const std::string of = std::to_string(kRestingAdult);
        if (sql("INSERT INTO patient_parameter (patient_id, name, value, changed) SELECT " + id +
                ", name, value, changed FROM patient_parameter WHERE patient_id = " + of + " AND name <> '" +
                variable + "'") != "<none>" ||
            sql("INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + id + ", '" + variable +
                "', " + value + ", 1)") != "<none>" ||
            sql("INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12) SELECT " +
                id + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 FROM patient_reflex WHERE patient_id = " +
                of) != "<none>")
            return;
        id_ = std::atoi(id.c_str());
    }
    ~ProfileWithRow() {
        const std::string of = "(SELECT id FROM patient WHERE name = '" + name_ + "')";
        sql("DELETE FROM patient_parameter WHERE patient_id IN " + of);
        sql("DELETE FROM patient_reflex WHERE patient_id IN " + of);
        sql("DELETE FROM patient WHERE name = '" + name_ + "'");
    }
    ProfileWithRow(const ProfileWithRow&) = delete;
    ProfileWithRow& operator=(const ProfileWithRow&) = delete;
    int32_t id() const { return id_; }

private:
    std::string name_;
    int32_t id_ = 0;
};

class RefusalsSaid : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 89, seconds(180)));
        launched = true;
        std::string error;
        ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    systemtest::ToolRun tool(const std::string& arguments) { return systemtest::runTool(base, arguments, "refusals-said"); }
    // Opened from the resting adult and, when `start`, started.
    int32_t openPatient(bool start) {
        auto id = client.openFromProfile(kRestingAdult, kAnswer);
        EXPECT_TRUE(id && *id != instructor::NO_ID) << p.output();
        if (!id || *id == instructor::NO_ID) return instructor::NO_ID;
        if (start) {
            auto started = client.start(*id, kAnswer);
            EXPECT_TRUE(started && *started == 1) << p.output();
        }
        return *id;
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    int32_t base = 0;
    instructor::InstructorClient client;
};

TEST_F(RefusalsSaid, EachRefusedValueIsSaidWithItsCausePatientVariableAndValue) {
    const int32_t id = openPatient(true);
    ASSERT_NE(id, instructor::NO_ID);
    const std::string P = hex(id);
    // Two refused values of one variable, a variable no model computes, a negative dose: each
    // refused (exit 1) and each said in the service's log with the patient, variable and value;
    // the requester's refusal line says the true cause.
    const struct {
        std::string arguments;
        std::string said;  // the patient's refusal line
        std::string why;   // the request's refusal line
    } cases[] = {
        {"set " + P + " PEEP 1000", "Refused value of PEEP (instructor): 1000 is outside its plausible range 0..50; patient " + P,
         "value of PEEP refused: 1000 is outside its range 0..50; patient " + P},
        {"set " + P + " PEEP 2000", "Refused value of PEEP (instructor): 2000 is outside its plausible range 0..50; patient " + P,
         "value of PEEP refused: 2000 is outside its range 0..50; patient " + P},
        {"set " + P + " SPEECHVOICE_VOL 1e30",
         "Refused value of SPEECHVOICE_VOL (instructor): 1e+30 is outside its range 0..100 (sound volume, %); patient " + P,
         "value of SPEECHVOICE_VOL refused: 1e+30 is outside its range 0..100 (sound volume, %); patient " + P},
        {"ramp " + P + " BODY_TEMP 60 1000",
         "Refused value of BODY_TEMP (instructor): 60 is outside its range 15..45 (temperature, deg C); patient " + P,
         "value of BODY_TEMP refused: 60 is outside its range 15..45"},
        {"override " + P + " CERVIX_DILATION 11",
         "Refused value of CERVIX_DILATION (instructor): 11 is outside its range 0..10 (cervix dilation, cm); patient " + P,
         "value of CERVIX_DILATION refused: 11 is outside its range 0..10"},
        {"drug " + P + " Adrenaline -5", "Refused dose of Adrenaline: -5 is not a finite number from 0 to 1e+06; patient " + P,
         "dose -5 of Adrenaline is not a finite number from 0 to 1e+06; patient " + P},
        // A refused speed: the requester's line says the speed given and the range, not "the
        // request was not carried out"; every time, as a second one shows.
        {"speed " + P + " 1e-7", "Refused speed 1e-07 for patient " + P + ": a speed must be a number from 0.1 to 50",
         "speed_patient (2/4): Refused speed 1e-07 for patient " + P + ": a speed must be a number from 0.1 to 50"},
        {"speed " + P + " -3", "Refused speed -3 for patient " + P + ": a speed must be a number from 0.1 to 50",
         "speed_patient (2/4): Refused speed -3 for patient " + P},
        // A reset of a drug the patient has not: named, with the patient.
        {"drug-reset " + P + " Nodrug", "Refused reset of drug Nodrug: the patient has no drug named \"Nodrug\"",
         "resetdrug_patient (2/25): Refused reset of drug Nodrug: the patient has no drug named \"Nodrug\" (none of "
         "its drug list); patient " + P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const systemtest::ToolRun r = tool(c.arguments);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(p.waitForLine(c.said, kAnswer)) << p.output();
        EXPECT_TRUE(p.waitForLine(c.why, kAnswer)) << p.output();
    }
    EXPECT_EQ(p.output().find("no subscription of the patient, or a bad list"), std::string::npos) << p.output();

    // A NaN and an infinite dose, as a client sends them (the tool does not): the cause is the dose.
    for (float dose : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_TRUE(client.send(2, 19, instructor::drugBody(id, "Adrenaline", dose, 0)));
    }
    EXPECT_TRUE(p.waitForLine("dose nan of Adrenaline is not a finite number from 0 to 1e+06; patient " + P, kAnswer))
        << p.output();
    EXPECT_TRUE(p.waitForLine("dose inf of Adrenaline is not a finite number from 0 to 1e+06; patient " + P, kAnswer))
        << p.output();
    EXPECT_EQ(p.output().find("unknown drug, or a dose or route refused"), std::string::npos) << p.output();

    // A speed that is no number, as a client sends it (the tool does not): said with its value.
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The body's words in network byte order, as the tool sends them.
        uint32_t words[2] = {static_cast<uint32_t>(id), 0};
        std::memcpy(&words[1], &nan, 4);
        std::vector<uint8_t> body(8);
        for (int w = 0; w < 2; ++w)
            for (int b = 0; b < 4; ++b) body[static_cast<size_t>(4 * w + b)] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
        EXPECT_TRUE(client.send(2, 4, body));
    }
    EXPECT_TRUE(p.waitForLine("Refused speed nan for patient " + P + ": a speed must be a number from 0.1 to 50", kAnswer))
        << p.output();
    EXPECT_EQ(p.output().find("speed_patient (2/4): the request was not carried out"), std::string::npos) << p.output();
}

// An event subscription is the client's, not a patient's: a client that subscribes events again
// for a second patient (as the tools do, one subscription per patient they follow) is subscribed
// already. Its request is done, with no refusal said, and the events of both patients reach it.
TEST_F(RefusalsSaid, ASecondEventSubscriptionOfOneClientIsDoneNotRefused) {
    const int32_t first = openPatient(true);
    const int32_t second = openPatient(true);
    ASSERT_NE(first, instructor::NO_ID);
    ASSERT_NE(second, instructor::NO_ID);
    ASSERT_TRUE(client.subscribeEvents(first));
    ASSERT_TRUE(client.subscribeEvents(second));
    // Each stop is answered by the patient's stop event, which only an event subscriber gets.
    EXPECT_TRUE(client.stop(first, kAnswer)) << p.output();
    EXPECT_TRUE(client.stop(second, kAnswer)) << p.output();
    // The stops were acted on after both subscriptions (one connection, in order): a refusal of
    // the second would stand in the log before this line.
    ASSERT_TRUE(p.waitForLine("Stopping log activity recording (patient id = " + hex(second) + ")", kAnswer))
        << p.output();
    const std::string out = p.output();
    EXPECT_EQ(out.find("subscribe events (1/32)"), std::string::npos) << out;
}

TEST_F(RefusalsSaid, ADoseForAPatientNotStartedSaysItsState) {
    const int32_t id = openPatient(false);
    ASSERT_NE(id, instructor::NO_ID);
    const systemtest::ToolRun r = tool("drug " + hex(id) + " Adrenaline 5");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(p.waitForLine(
        "patient " + hex(id) + " is not started (opened, not running): start it before giving Adrenaline", kAnswer))
        << p.output();
}

TEST_F(RefusalsSaid, ABaselineOfAMannequinVariableIsWrittenAndOneThatIsNoFloatIsRefused) {
    {
        StoredTrainingCase trainingCase(std::vector<std::pair<std::string, std::string>>{{"BODY_TEMP", "37"}, {"SPEECHVOICE_VOL", "40"}});
        ASSERT_GT(trainingCase.id(), 0) << "the training case rows could not be made";
        const systemtest::ToolRun r = tool("training-case " + std::to_string(trainingCase.id()));
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("status 1"), std::string::npos) << r.out;
        EXPECT_TRUE(p.waitForLine("Baseline for refname BODY_TEMP of patient", kAnswer)) << p.output();
        const std::string log = p.output();
        EXPECT_EQ(log.find("not written"), std::string::npos) << log;
        EXPECT_NE(log.find("written: 37"), std::string::npos) << log;
        EXPECT_NE(log.find("written: 40"), std::string::npos) << log;
    }
    {
        StoredTrainingCase trainingCase(std::vector<std::pair<std::string, std::string>>{{"BODY_TEMP", "1e300"}});
        ASSERT_GT(trainingCase.id(), 0) << "the training case rows could not be made";
        const systemtest::ToolRun r = tool("training-case " + std::to_string(trainingCase.id()));
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("status 12"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(p.waitForLine("Baseline for refname BODY_TEMP of patient", kAnswer)) << p.output();
        EXPECT_NE(p.output().find("Refused value of BODY_TEMP (baseline): the stored value '1e300' is no float"),
                  std::string::npos)
            << p.output();
        EXPECT_EQ(p.output().find("Failed to load baseline"), std::string::npos) << p.output();
    }
}

TEST_F(RefusalsSaid, AProfileWithARefusedDrugRowIsRefusedWhole) {
    ProfileWithRow profile("Adrenaline", "1e30");
    ASSERT_GT(profile.id(), 0) << "the profile rows could not be made";
    const systemtest::ToolRun r = tool("open " + std::to_string(profile.id()));
    EXPECT_EQ(r.code, 6) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "a patient id was printed";
    EXPECT_TRUE(p.waitForLine("Refused value of Adrenaline (profile): 1e+30 is outside its plausible range", kAnswer))
        << p.output();
}

}  // namespace

}  // namespace refusals_said_system_test
