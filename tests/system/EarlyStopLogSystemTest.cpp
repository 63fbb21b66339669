// A patient stopped within its first fraction of a second, on a running Pellamar driven over its
// UI port: started, three stored scenarios opened and started at once, a bookmark, then the stop.
// The log engine hears a patient's time only every 120 ms; a patient stopped before the first of
// those once had all its rows written at time 0 and its scenarios' open rows dropped. Every row
// of each life is there, each at the patient's own time (only what the start brings is at
// time 0). Ten lives, a new patient each, on one service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace early_stop_log_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int kLives = 10;
constexpr int kScenarios = 3;
constexpr int32_t kScenario = 91;
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kPatientStart = 0x2000002, kPatientStop = 0x2000005, kBookmark = 0x2000009,
                  kScenarioOpen = 0x20000002, kScenarioStart = 0x20000101, kScenarioStop = 0x20000105,
                  kScenarioClose = 0x2000000A;
// Rows of what happens as the patient starts, at its time 0: the start, and the simulator's SpO2
// probe event as the simulation engine takes the patient on.
constexpr int32_t kAtTheStart[] = {kPatientStart, 0x10000004};

using Rows = std::vector<std::vector<std::string>>;  // {id, code, c4, value_b}

size_t count(const Rows& rows, int32_t code) {
    size_t n = 0;
    for (const auto& r : rows) n += r[1] == std::to_string(code) ? 1 : 0;
    return n;
}

// What each life owes: the code and how many rows of it.
struct Owed {
    int32_t code;
    size_t n;
};
const Owed kOwed[] = {
    {kPatientStart, 1},         {kScenarioOpen, kScenarios},  {kScenarioStart, kScenarios},
    {kScenarioStop, kScenarios}, {kScenarioClose, kScenarios}, {kBookmark, 1},
    {kPatientStop, 1},
};

bool complete(const Rows& rows) {
    for (const Owed& o : kOwed)
        if (count(rows, o.code) < o.n) return false;
    return true;
}

Rows rowsOf(int32_t patient, int64_t after) {
    const std::string sql = "SELECT id, code, c4, value_b FROM log_message WHERE id > " + std::to_string(after) +
                            " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
    Rows rows;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        if (auto got = queryRows(kDatabase, sql)) rows = *got;
        if (complete(rows)) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return rows;
}

std::string dump(const Rows& rows) {
    std::string s;
    for (const auto& r : rows) s += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
    return s;
}

int32_t wordOf(const instructor::AppMessage& m, size_t index) {
    int32_t v = -1;
    return m.integer(4 * index, &v) ? v : -1;
}

TEST(EarlyStopLog, APatientStoppedInItsFirstSecondHasEveryRowAtItsOwnTime) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 141, base, patient));
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
        ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
        patient = *opened;
        ASSERT_TRUE(client.subscribeEvents(patient));
        auto started = client.start(patient, kAnswer);
        ASSERT_TRUE(started && *started == 1) << p.output();
        for (int i = 0; i < kScenarios; ++i) {
            auto scenario = client.scenarioOpen(patient, kScenario, 0x60 + i, kAnswer);
            ASSERT_TRUE(scenario) << "no Open event\n" << p.output();
            const int32_t ref = wordOf(*scenario, 2);
            ASSERT_NE(ref, instructor::NO_ID) << p.output();
            ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        }
        ASSERT_TRUE(client.bookmark(patient, "early" + std::to_string(life), kAnswer)) << p.output();
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();

        const Rows rows = rowsOf(patient, before);
        for (const Owed& o : kOwed)
            EXPECT_EQ(count(rows, o.code), o.n) << "rows of code " << o.code << "\n" << dump(rows);
        // Only what the start brings happened at the patient's time 0.
        for (const auto& r : rows) {
            bool atStart = false;
            for (int32_t code : kAtTheStart) atStart = atStart || r[1] == std::to_string(code);
            if (atStart) continue;
            EXPECT_GT(std::stod(r[3]), 0.0) << "row " << r[0] << " is at time 0\n" << dump(rows);
        }
        // The next life starts at once: what this one logged is looked at before it.
        auto next = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
        ASSERT_TRUE(next && *next != instructor::NO_ID) << p.output();
        patient = *next;
        ASSERT_TRUE(client.subscribeEvents(patient));
        auto again = client.start(patient, kAnswer);
        ASSERT_TRUE(again && *again == 1) << p.output();
        if (HasFailure()) break;
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace

}  // namespace early_stop_log_system_test
