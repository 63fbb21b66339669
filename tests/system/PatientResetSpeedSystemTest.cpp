// A patient's reset and speed on a running Pellamar, as the instructor and the session log see
// them: after a reset the patient list shows the state the reset left the patient in (paused for
// flags 0, running for flags 1), and a speed change is announced and logged with the speed in
// the event's second word and the success in its third.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace patient_reset_speed_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo logs
constexpr int32_t kSpeedLogCode = 0x2000008;      // the log's record of event 279
constexpr int32_t kRunning = 5;
constexpr int32_t kPaused = 7;

class PatientResetSpeedSystem : public ::testing::Test {
protected:
    void SetUp() override {
        int32_t base = 0;
        pellamartest::startRestingAdult(p, launched, client, 84, base, patient);
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    // The patient's state in the patient list; -1 when it is not listed or no list came.
    int32_t listedState() {
        auto list = client.listPatients(kAnswer);
        if (!list) return -1;
        for (const instructor::ListEntry& e : *list)
            if (e.id == patient) return e.words[1];
        return -1;
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t patient = instructor::NO_ID;
};

TEST_F(PatientResetSpeedSystem, TheListShowsTheStateEachResetLeavesThePatientIn) {
    ASSERT_EQ(listedState(), kRunning) << p.output();
    struct Case {
        const char* what;
        int32_t flags;
        int32_t state;
    };
    for (const Case& c : {Case{"flags 0 pause the patient", 0, kPaused}, Case{"flags 1 keep it running", 1, kRunning},
                          Case{"flags 0 again, from running", 0, kPaused}}) {
        SCOPED_TRACE(c.what);
        auto reset = client.resetPatient(patient, c.flags, kAnswer);
        ASSERT_TRUE(reset) << "no reset event\n" << p.output();
        int32_t success = 0;
        EXPECT_TRUE(reset->integer(4, &success));
        EXPECT_EQ(success, 1);
        EXPECT_EQ(listedState(), c.state);
    }
    // A resume from the paused reset shows the patient running again.
    ASSERT_TRUE(client.pause(patient, false, kAnswer)) << p.output();
    EXPECT_EQ(listedState(), kRunning);
}

TEST_F(PatientResetSpeedSystem, ASpeedChangeIsAnnouncedAndLoggedWithItsSpeed) {
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0);
    auto event = client.speed(patient, 2.0f, kAnswer);
    ASSERT_TRUE(event) << "no speed event\n" << p.output();
    int32_t ref = 0, success = 0;
    float speed = 0.0f;
    ASSERT_TRUE(event->integer(0, &ref) && event->real(4, &speed) && event->integer(8, &success));
    EXPECT_EQ(ref, patient);
    EXPECT_EQ(speed, 2.0f);
    EXPECT_EQ(success, 1);
    auto list = client.listPatients(kAnswer);
    ASSERT_TRUE(list);
    for (const instructor::ListEntry& e : *list)
        if (e.id == patient) {
            float listed = 0.0f;
            std::memcpy(&listed, &e.words[2], sizeof listed);
            EXPECT_EQ(listed, 2.0f) << "the list's speed";
        }

    // The log engine reads the same body: its row holds the success and the speed.
    const std::string sql = "SELECT c4, c5 FROM log_message WHERE id > " + std::to_string(before) +
                            " AND code = " + std::to_string(kSpeedLogCode) + " AND ref = '" + std::to_string(patient) +
                            "' ORDER BY id";
    std::vector<std::vector<std::string>> rows;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline && rows.empty();) {
        if (auto got = queryRows(kDatabase, sql)) rows = *got;
        if (rows.empty()) std::this_thread::sleep_for(milliseconds(500));
    }
    ASSERT_EQ(rows.size(), 1u) << p.output();
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "2.000000");
}

}  // namespace

}  // namespace patient_reset_speed_system_test
