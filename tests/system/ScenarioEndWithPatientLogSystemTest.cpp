// Scenarios that end with their patient, on a running Pellamar driven over its UI port: three
// stored scenarios run on a patient when the instructor stops it. The scenario engine ends each
// (stopped with cause 2, then closed) after the patient's stop; the session log holds the
// patient's stop row and, for each scenario, its stop and its close row, all with the patient's
// time (the log engine once forgot the patient on its stop and wrote the scenarios' rows at time
// 0, or lost one of them). Twenty rounds, a new patient each, on one service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace scenario_end_with_patient_log_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int kRounds = 20;
constexpr int kScenarios = 3;
constexpr int32_t kScenario = 90;  // a stored scenario whose first state waits
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kStart = 0x20000101, kStop = 0x20000105, kClose = 0x2000000A, kPatientStop = 0x2000005;

using Rows = std::vector<std::vector<std::string>>;  // {id, code, c4, value_b}

Rows rowsOf(int32_t patient, int64_t after, const std::function<bool(const Rows&)>& complete) {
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

size_t count(const Rows& rows, int32_t code, const char* c4 = nullptr) {
    size_t n = 0;
    for (const auto& r : rows) n += r[1] == std::to_string(code) && (c4 == nullptr || r[2] == c4) ? 1 : 0;
    return n;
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

TEST(ScenarioEndWithPatientLog, EveryStopAndCloseRowIsWrittenWithThePatientsTime) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 91, base, patient));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
            patient = *opened;
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        for (int i = 0; i < kScenarios; ++i) {
            auto opened = client.scenarioOpen(patient, kScenario, 0x60 + i, kAnswer);
            ASSERT_TRUE(opened) << "no Open event\n" << p.output();
            const int32_t ref = wordOf(*opened, 2);
            ASSERT_NE(ref, instructor::NO_ID) << p.output();
            ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        }
        // Their starts are logged (the scenarios run) before the patient stops.
        const Rows running = rowsOf(patient, before, [](const Rows& r) { return count(r, kStart) >= kScenarios; });
        ASSERT_EQ(count(running, kStart), static_cast<size_t>(kScenarios)) << dump(running);
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();

        const Rows rows = rowsOf(patient, before, [](const Rows& r) {
            return count(r, kPatientStop) >= 1 && count(r, kStop, "2") >= kScenarios && count(r, kClose, "1") >= kScenarios;
        });
        ASSERT_EQ(count(rows, kPatientStop), 1u) << dump(rows);
        EXPECT_EQ(count(rows, kStop, "2"), static_cast<size_t>(kScenarios)) << "a scenario's end was not logged\n"
                                                                          << dump(rows);
        EXPECT_EQ(count(rows, kClose, "1"), static_cast<size_t>(kScenarios)) << "a scenario's close was not logged\n"
                                                                           << dump(rows);
        double stoppedAt = 0.0;
        for (const auto& r : rows)
            if (r[1] == std::to_string(kPatientStop)) stoppedAt = std::stod(r[3]);
        EXPECT_GT(stoppedAt, 0.0) << dump(rows);
        for (const auto& r : rows) {
            if (!(r[1] == std::to_string(kStop) && r[2] == "2") && !(r[1] == std::to_string(kClose))) continue;
            EXPECT_GE(std::stod(r[3]), stoppedAt) << "row " << r[0] << " has not the patient's time\n" << dump(rows);
        }
        if (HasFailure()) break;
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace

}  // namespace scenario_end_with_patient_log_system_test
