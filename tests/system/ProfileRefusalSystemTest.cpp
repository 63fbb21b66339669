// A stored profile with values a patient refuses, opened with pellamar-instructor against a
// running Pellamar: the profile is refused whole. The tool says so and exits 6, no patient is
// opened from it, and the service's log names each refused value and the profile. The same
// profile with its values in range opens, and the patient carries the stored values.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace profile_refusal_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo keeps its profiles
constexpr int32_t kRestingAdultProfile = 6;       // its reflex rows are copied into the test's profiles

std::string sql(const std::string& statement) {
    auto rows = pellamartest::queryRows(kDatabase, statement);
    if (!rows) return "<failed>";
    return rows->empty() || (*rows)[0].empty() ? "<none>" : (*rows)[0][0];
}

// A profile row of its own (a unique name) holding PATIENT_WEIGHT 70 and the given PEEP and SF,
// with the resting adult's reflex rows; removed again with everything it holds.
class StoredProfile {
public:
    StoredProfile(const std::string& tag, float peep, float sf) {
        name_ = "Profile refusal test " + tag + " " + std::to_string(::getpid()) + "-" +
                std::to_string(steady_clock::now().time_since_epoch().count());
        if (sql("INSERT INTO patient (name, drug_list_id, patient_type) VALUES ('" + name_ + "', 0, 1)") != "<none>")
            return;
        const std::string id = sql("SELECT MAX(id) FROM patient WHERE name = '" + name_ + "'");
        if (id == "<none>" || id == "<failed>" || id == "<NULL>") return;
        id_ = std::atoi(id.c_str());
        const std::string values = "INSERT INTO patient_parameter (patient_id, name, value, changed) VALUES (" + id +
                                   ", 'PATIENT_WEIGHT', 70, 0), (" + id + ", 'PEEP', " + std::to_string(peep) +
                                   ", 1), (" + id + ", 'SF', " + std::to_string(sf) + ", 1)";
        const std::string reflex = "INSERT INTO patient_reflex (patient_id, kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, "
                                   "p11, p12) SELECT " + id + ", kind, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 "
                                   "FROM patient_reflex WHERE patient_id = " + std::to_string(kRestingAdultProfile);
        if (sql(values) != "<none>" || sql(reflex) != "<none>") id_ = 0;
    }
    ~StoredProfile() {
        if (name_.empty()) return;
        const std::string of = "(SELECT id FROM patient WHERE name = '" + name_ + "')";
        sql("DELETE FROM patient_parameter WHERE patient_id IN " + of);
        sql("DELETE FROM patient_reflex WHERE patient_id IN " + of);
        sql("DELETE FROM patient WHERE name = '" + name_ + "'");
    }
    StoredProfile(const StoredProfile&) = delete;
    StoredProfile& operator=(const StoredProfile&) = delete;

    int32_t id() const { return id_; }  // 0 when the rows could not be made
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int32_t id_ = 0;
};

class ProfileRefusalSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 97, seconds(180)));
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
    // The patients opened from stored profile `profile`.
    std::vector<int32_t> patientsOf(int32_t profile) {
        std::vector<int32_t> out;
        auto list = client.listPatients(kAnswer);
        EXPECT_TRUE(list) << "no patient list\n" << p.output();
        if (!list) return out;
        for (const instructor::ListEntry& e : *list)
            if (e.words[0] == profile) out.push_back(e.id);  // the profile's id whole
        return out;
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    int32_t base = 0;
    instructor::InstructorClient client;
};

TEST_F(ProfileRefusalSystem, AProfileWithRefusedValuesIsRefusedWholeAndTheToolSaysSo) {
    // PEEP 1000 cmH2O and SF 50 are far outside what a patient takes.
    StoredProfile refused("refused", 1000.0f, 50.0f);
    ASSERT_GT(refused.id(), 0) << "the profile rows could not be made";
    const std::string profile = std::to_string(refused.id());

    const systemtest::ToolRun run = systemtest::runTool(base, "open " + profile, "profile-refused");
    EXPECT_EQ(run.code, 6) << run.out << run.err;
    EXPECT_NE(run.err.find("refused: no patient was opened from profile " + profile +
                           ": the core service has no such profile or refused it whole"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "") << "a patient id was printed";
    EXPECT_TRUE(patientsOf(refused.id()).empty()) << "a patient was opened from the refused profile";
    // The log names each value refused, once, and the profile refused with who asked.
    EXPECT_TRUE(p.waitForLine("Refused value of PEEP (profile)", kAnswer)) << p.output();
    EXPECT_TRUE(p.waitForLine("Profile " + profile + " (\"" + refused.name() + "\") refused", kAnswer))
        << p.output();

    // The same profile with its values in range opens, and the patient holds them.
    StoredProfile taken("taken", 5.0f, 0.02f);
    ASSERT_GT(taken.id(), 0) << "the profile rows could not be made";
    const systemtest::ToolRun opened = systemtest::runTool(base, "open " + std::to_string(taken.id()), "profile-taken");
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err << p.output();
    const std::vector<int32_t> patients = patientsOf(taken.id());
    ASSERT_EQ(patients.size(), 1u) << p.output();
    auto values = client.subscribe(patients[0], {"PEEP"}, 120000, kAnswer);
    ASSERT_TRUE(values && values->size() == 1) << p.output();
    EXPECT_FLOAT_EQ((*values)[0].value, 5.0f);
}

}  // namespace

}  // namespace profile_refusal_system_test
