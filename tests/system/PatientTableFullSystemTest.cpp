// Opens refused for a full patient table, and pauses and resumes of patients that are not the
// core service's own, against a running Pellamar: each is answered at once as refused, and the
// service's log names who asked and the true cause.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace patient_table_full_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;
// More opens than any patient table holds: the test ends its loop at the first refusal.
constexpr int kMostOpens = 300;

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// A core service as every line names it: its core-service id (the node id's upper half) in
// decimal, then in four hex digits.
std::string serviceText(int32_t nodeId) {
    const unsigned id = static_cast<uint32_t>(nodeId) >> 16;
    char text[24];
    std::snprintf(text, sizeof text, "%u (0x%04X)", id, id);
    return text;
}

class PatientTableFullSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 93, seconds(180)));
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

    pellamartest::PellamarProcess p;
    bool launched = false;
    int32_t base = 0;
    instructor::InstructorClient client;
};

}  // namespace

TEST_F(PatientTableFullSystem, AnOpenRefusedForAFullTableIsLoggedWithItsCauseAndOpensOnceOneIsStopped) {
    std::vector<int32_t> opened;
    bool refused = false;
    for (int i = 0; i < kMostOpens && !refused; ++i) {
        const auto id = client.openFromProfile(kRestingAdultProfile, kAnswer);
        ASSERT_TRUE(id) << "open " << i << " was not answered\n" << p.output();
        if (*id == instructor::NO_ID) {
            refused = true;
        } else {
            opened.push_back(*id);
        }
    }
    ASSERT_TRUE(refused) << "no open was refused after " << opened.size() << " patients";
    ASSERT_FALSE(opened.empty()) << p.output();
    EXPECT_TRUE(p.waitForLine("Refused profile " + std::to_string(kRestingAdultProfile) + ", asked for by 0x", kAnswer))
        << p.output();
    // The WARNING names the limit that held it: the table full of the service's own patients.
    EXPECT_TRUE(p.waitForLine("no patient id is free: the patient table is full: the core service holds " +
                                  std::to_string(opened.size()) + " patients of its own, its most (" +
                                  std::to_string(opened.size()) + ")",
                              kAnswer))
        << opened.size() << " opened\n" << p.output();
    // The tool's refusal names that cause too (the answer alone names none): the limit, not the
    // profile.
    const systemtest::ToolRun tool =
        systemtest::runTool(base, "open " + std::to_string(kRestingAdultProfile), "patient-table-full-open");
    EXPECT_EQ(tool.code, 6) << tool.out << tool.err;
    EXPECT_NE(tool.err.find("refused: no patient was opened from profile 6: the core service's patient table is full: "
                            "it holds " + std::to_string(opened.size()) + " patients of its own, its most (" +
                            std::to_string(opened.size()) + "): a stop frees one's id"),
              std::string::npos)
        << tool.err;
    EXPECT_EQ(tool.err.find("no such profile"), std::string::npos) << tool.err;
    // The table, not the profile, refused it: once a patient is stopped the same profile opens.
    ASSERT_TRUE(client.subscribeEvents(opened.back())) << p.output();
    ASSERT_TRUE(client.stop(opened.back(), kAnswer)) << p.output();
    const auto again = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(again) << p.output();
    EXPECT_NE(*again, instructor::NO_ID) << p.output();
}

TEST_F(PatientTableFullSystem, APauseOrResumeOfAPatientNotItsOwnIsAnsweredAtOnceWithItsCause) {
    const int32_t own = client.sessionNode();
    ASSERT_NE(own, instructor::NO_ID);
    const int32_t otherService = static_cast<int32_t>((static_cast<uint32_t>(own) & 0xFFFF0000u) + 0x001E0000u);
    struct Case {
        int32_t patient;
        bool pause;
        std::string cause;  // in the refusal line, after who asked
    };
    const std::vector<Case> cases = {
        {otherService, true, "the patient belongs to core service " + serviceText(otherService) + ": only its own core service pauses it"},
        {otherService, false, "the patient belongs to core service " + serviceText(otherService) + ": only its own core service resumes it"},
        // A refused resume is logged as the resume it was.
        {5, true,
         "the core service has no patient 0x00000005, and no core service has: the id's upper half 0 (0x0000) is no "
         "core-service id (1 to 32767)"},
        {static_cast<int32_t>(0xFFFF0001u), true, "the core service has no patient 0xFFFF0001"},
        {static_cast<int32_t>(0xFFFF0001u), false, "the core service has no patient 0xFFFF0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hexId(c.patient) + (c.pause ? " pause" : " resume"));
        const auto event = client.pause(c.patient, c.pause, kAnswer);
        ASSERT_TRUE(event) << "no answer\n" << p.output();
        int32_t patient = 0;
        int32_t success = -1;
        EXPECT_TRUE(event->integer(0, &patient) && patient == c.patient);
        EXPECT_TRUE(event->integer(8, &success) && success == 0) << success;
        // The refusal names the state it asked for, as the chain's event of a refused one does.
        int32_t state = -1;
        EXPECT_TRUE(event->integer(4, &state) && state == (c.pause ? 1 : 0)) << state;
        EXPECT_TRUE(p.waitForLine(std::string(c.pause ? "pause_patient (2/5): " : "pause_patient (2/5, resume): ") + c.cause + "; the request was for patient " + hexId(c.patient),
                                  kAnswer))
            << p.output();
    }
}

// A refused pause and a refused resume of a patient opened and not started: each is written as a
// log row under its own code (pause 0x2000003, resume 0x2000004) with success 0, as a refused reset
// is written under the reset's.
TEST_F(PatientTableFullSystem, ARefusedPauseAndARefusedResumeAreLoggedUnderTheirOwnCodes) {
    const std::string database = "Quorvane_Valdo";  // where -simtype valdo logs
    const auto id = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.subscribeEvents(*id)) << p.output();
    const int64_t before = pellamartest::lastRowId(database, "log_message");
    ASSERT_GE(before, 0);
    for (const bool pause : {true, false}) {
        const auto event = client.pause(*id, pause, kAnswer);
        ASSERT_TRUE(event) << p.output();
        int32_t success = -1;
        EXPECT_TRUE(event->integer(8, &success) && success == 0) << success;
    }
    const std::string sql = "SELECT code, c4 FROM log_message WHERE id > " + std::to_string(before) +
                            " AND code IN (" + std::to_string(0x2000003) + ", " + std::to_string(0x2000004) +
                            ") AND ref = '" + std::to_string(*id) + "' ORDER BY id";
    std::vector<std::vector<std::string>> rows;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline && rows.size() < 2;) {
        if (auto got = pellamartest::queryRows(database, sql)) rows = *got;
        if (rows.size() < 2) std::this_thread::sleep_for(milliseconds(500));
    }
    ASSERT_EQ(rows.size(), 2u) << p.output();
    EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(0x2000003), "0"})) << "the refused pause's row";
    EXPECT_EQ(rows[1], (std::vector<std::string>{std::to_string(0x2000004), "0"})) << "the refused resume's row";
}

}  // namespace patient_table_full_system_test
