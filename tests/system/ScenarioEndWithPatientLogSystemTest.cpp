// Scenarios that end with their patient, on a running Pellamar driven over its UI port: three
// stored scenarios run on a patient when the instructor stops it. The scenario engine ends each
// (stopped with cause 2, then closed) after the patient's stop; the session log holds the
// patient's stop row and, for each scenario, its stop and its close row, all with the patient's
// time (the log engine once forgot the patient on its stop and wrote the scenarios' rows at time
// 0, or lost one of them). Twenty rounds, a new patient each, on one service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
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
constexpr int32_t kPatientOpen = 0x2000001;  // never logged: an open is at the patient's time 0
constexpr int32_t kStart = 0x20000101, kStop = 0x20000105, kClose = 0x2000000A, kPatientStop = 0x2000005,
                  kPatientStart = 0x2000002;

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

// Opens `n` stored scenarios on the patient and starts each; their start rows are logged.
void startScenarios(instructor::InstructorClient& client, pellamartest::PellamarProcess& p, int32_t patient, int n,
                    int64_t before) {
    for (int i = 0; i < n; ++i) {
        auto opened = client.scenarioOpen(patient, kScenario, 0x60 + i, kAnswer);
        ASSERT_TRUE(opened) << "no Open event for scenario " << i << "\n" << p.output();
        const int32_t ref = wordOf(*opened, 2);
        ASSERT_NE(ref, instructor::NO_ID) << "scenario " << i << "\n" << p.output();
        ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << "scenario " << i << "\n" << p.output();
    }
    const Rows running = rowsOf(patient, before, [n](const Rows& r) { return count(r, kStart) >= size_t(n); });
    ASSERT_EQ(count(running, kStart), static_cast<size_t>(n)) << dump(running);
}

double timeOf(const Rows& rows, int32_t code) {
    for (const auto& r : rows)
        if (r[1] == std::to_string(code)) return std::stod(r[3]);
    return -1.0;
}

// Every stop (cause 2) and close row of the patient's `n` scenarios is there, each at the
// patient's stop time (its time does not move once it stopped).
void expectEndRowsAtTheStopTime(const Rows& rows, int n, double stoppedAt) {
    EXPECT_EQ(count(rows, kStop, "2"), static_cast<size_t>(n)) << "a scenario's end was not logged\n" << dump(rows);
    EXPECT_EQ(count(rows, kClose, "1"), static_cast<size_t>(n)) << "a scenario's close was not logged\n" << dump(rows);
    for (const auto& r : rows) {
        if (!(r[1] == std::to_string(kStop) && r[2] == "2") && r[1] != std::to_string(kClose)) continue;
        EXPECT_NEAR(std::stod(r[3]), stoppedAt, 1.0) << "row " << r[0] << " is not at the patient's stop time\n"
                                                     << dump(rows);
    }
}

// As many scenarios as the engine holds, all running when their patient stops (the engine once
// ended them a second or so each, longer than a fixed wait of the log engine covered): every one
// gets its stop and its close row at the patient's stop time.
TEST(ScenarioEndWithPatientLog, EveryScenarioTheEngineHoldsGetsItsEndRowsAtThePatientsStopTime) {
    constexpr int kMany = 20;  // the scenario engine's maximum
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 92, base, patient));
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(startScenarios(client, p, patient, kMany, before));
    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    const Rows rows = rowsOf(patient, before, [](const Rows& r) {
        return count(r, kPatientStop) >= 1 && count(r, kStop, "2") >= size_t(kMany) && count(r, kClose, "1") >= size_t(kMany);
    });
    ASSERT_EQ(count(rows, kPatientStop), 1u) << dump(rows);
    const double stoppedAt = timeOf(rows, kPatientStop);
    EXPECT_GT(stoppedAt, 0.0) << dump(rows);
    expectEndRowsAtTheStopTime(rows, kMany, stoppedAt);
    EXPECT_EQ(p.output().find("has sent no end of its scenarios"), std::string::npos) << p.output();
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// While the scenario engine ends a stopped patient's many running scenarios, another patient's
// scenario open is answered at once (the engine once ended them one a second on the thread that
// answers every client, so the open waited a quarter of a minute and a tool with a shorter
// time-out said "refused" of an open that was done); the stopped patient's end rows all come.
TEST(ScenarioEndWithPatientLog, AnotherPatientsOpenIsAnsweredAtOnceWhileAStoppedPatientsScenariosEnd) {
    constexpr int kMany = 15;
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 96, base, patient));
    auto other = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(other && *other != instructor::NO_ID) << p.output();
    auto started = client.start(*other, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(startScenarios(client, p, patient, kMany, before));
    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    // The engine has begun to end them: the first end row is there.
    const Rows ending = rowsOf(patient, before, [](const Rows& r) { return count(r, kStop, "2") >= 1; });
    ASSERT_GE(count(ending, kStop, "2"), 1u) << dump(ending);
    const auto asked = steady_clock::now();
    auto opened = client.scenarioOpen(*other, kScenario, 0x7E, kAnswer);
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - asked);
    ASSERT_TRUE(opened) << "no Open event\n" << p.output();
    EXPECT_NE(wordOf(*opened, 2), instructor::NO_ID) << p.output();
    EXPECT_LT(waited, seconds(5)) << "the open waited " << waited.count() << " ms for another patient's end";
    const Rows rows = rowsOf(patient, before, [](const Rows& r) {
        return count(r, kPatientStop) >= 1 && count(r, kStop, "2") >= size_t(kMany) && count(r, kClose, "1") >= size_t(kMany);
    });
    ASSERT_EQ(count(rows, kPatientStop), 1u) << dump(rows);
    expectEndRowsAtTheStopTime(rows, kMany, timeOf(rows, kPatientStop));
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A patient stopped with running scenarios, and at once a new patient opened that takes the same
// id and started: the new patient's rows carry its own time, which runs, not the stopped
// patient's; the old scenarios' late stop and close rows carry the stopped patient's time and are
// all written before the new patient's first row.
TEST(ScenarioEndWithPatientLog, ANewPatientUnderAReusedIdIsLoggedAtItsOwnTime) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 93, base, patient));
    // The service hands out new ids until its table is full, then reuses the lowest free one:
    // the table is filled (patients opened until one is refused) and emptied again but for the
    // patient under test, which has the lowest id.
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        // A full table refuses the open with a WARNING and no reply.
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << "no second patient could be opened\n" << p.output();
    for (int32_t other : others) {
        ASSERT_GT(other, patient);
        ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    }
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(startScenarios(client, p, patient, kScenarios, before));
    // A `log` follower of the patient: it follows this life and ends at its stop (exit 5), never
    // shown a row of the new patient that takes the id after it.
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%08X", static_cast<uint32_t>(patient));
    const std::string followTag = "reused-id-follow";
    const std::string followOut = ::testing::TempDir() + followTag + "-" + std::to_string(::getpid()) + ".out";
    auto follower = std::async(std::launch::async, [base, idText, followTag] {
        return systemtest::runTool(base, std::string("log ") + idText, followTag);
    });
    for (auto deadline = steady_clock::now() + seconds(60);
         steady_clock::now() < deadline && systemtest::slurp(followOut).find("# subscriber") == std::string::npos;)
        std::this_thread::sleep_for(milliseconds(100));
    ASSERT_NE(systemtest::slurp(followOut).find("# subscriber"), std::string::npos) << "the follower did not subscribe";
    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    // At once (its scenarios are still ending): a new patient, until the stopped one's id comes
    // back (another id given first is stopped again).
    std::optional<int32_t> opened;
    for (int i = 0; i < 8; ++i) {
        opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
        ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
        if (*opened == patient) break;
        ASSERT_TRUE(client.stop(*opened, kAnswer)) << p.output();
    }
    ASSERT_EQ(*opened, patient) << "the stopped patient's id did not come back: nothing to show\n" << p.output();
    ASSERT_TRUE(client.subscribeEvents(patient));
    auto started = client.start(patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    // The new patient runs: its bookmarks' times (ms) move on, by 1.5 s of its time at least.
    auto first = client.bookmark(patient, "first", kAnswer);
    ASSERT_TRUE(first) << p.output();
    std::optional<instructor::BookmarkEntry> later;
    for (int n = 0; n < 240; ++n) {  // a name each (a name taken is refused)
        later = client.bookmark(patient, "later-" + std::to_string(n), kAnswer);
        ASSERT_TRUE(later) << p.output();
        if (later->physiologyTime >= first->physiologyTime + 1500.0f) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    ASSERT_GE(later->physiologyTime, first->physiologyTime + 1.0f) << "the new patient's time did not move";
    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();

    const Rows rows = rowsOf(patient, before, [](const Rows& r) {
        return count(r, kPatientStop) >= 2 && count(r, kStop, "2") >= size_t(kScenarios) &&
               count(r, kClose, "1") >= size_t(kScenarios);
    });
    ASSERT_EQ(count(rows, kPatientStop), 2u) << dump(rows);
    // The two lives: the old one's stop row, then the new one's start, and its stop row.
    double oldStop = -1.0, newStart = -1.0, newStop = -1.0;
    for (const auto& r : rows) {
        const double t = std::stod(r[3]);
        if (r[1] == std::to_string(kPatientStop)) (oldStop < 0.0 ? oldStop : newStop) = t;
        if (r[1] == std::to_string(kPatientStart) && oldStop >= 0.0 && newStart < 0.0) newStart = t;
    }
    ASSERT_GE(newStart, 0.0) << "no start row of the new patient\n" << dump(rows);
    EXPECT_GE(newStop - newStart, 1000.0) << "the new patient's rows do not follow its time\n" << dump(rows);
    EXPECT_NE(newStart, oldStop) << "the new patient's start is at the stopped patient's time\n" << dump(rows);
    EXPECT_NE(newStop, oldStop) << "the new patient's stop is at the stopped patient's time\n" << dump(rows);
    expectEndRowsAtTheStopTime(rows, kScenarios, oldStop);
    // Every row of the old life is written before the first row of the new one: a reader of the
    // log (by row id) never finds the old scenarios' ends inside the new patient's life.
    int64_t newStartId = -1;
    bool pastOldStop = false;
    for (const auto& r : rows) {
        if (r[1] == std::to_string(kPatientStop) && !pastOldStop) pastOldStop = true;
        if (r[1] == std::to_string(kPatientStart) && pastOldStop && newStartId < 0) newStartId = std::stoll(r[0]);
    }
    for (const auto& r : rows) {
        const bool oldLife = (r[1] == std::to_string(kStop) && r[2] == "2") || r[1] == std::to_string(kClose);
        if (!oldLife) continue;
        EXPECT_LT(std::stoll(r[0]), newStartId) << "row " << r[0] << " of the old life follows the new patient's start row "
                                                << newStartId << "\n" << dump(rows);
    }
    // No open row under the id: not the new patient's (at its time 0), nor one at the old time.
    EXPECT_EQ(count(rows, kPatientOpen), 0u) << "a patient-open row was logged\n" << dump(rows);

    // The follower ended at the old patient's stop; every row it printed after that stop row is the
    // old life's (at its stop time), none of the new patient (its open, its start, its own time).
    ASSERT_EQ(follower.wait_for(seconds(120)), std::future_status::ready) << "the follower did not end";
    const systemtest::ToolRun followed = follower.get();
    EXPECT_EQ(followed.code, 5) << followed.out << followed.err;
    std::istringstream lines(followed.out);
    bool afterStop = false;
    double followedStop = -1.0;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        if (f.size() != 7 || line[0] == '#' || f[0] == "class") continue;
        const double t = std::stod(f[4]);
        if (afterStop) {
            EXPECT_NE(f[2], "0x02000001") << "the follower was shown the new patient's open\n" << followed.out;
            EXPECT_NE(f[2], "0x02000002") << "the follower was shown the new patient's start\n" << followed.out;
            EXPECT_NEAR(t, followedStop, 1.0) << "the follower was shown a row of another time: " << line << "\n"
                                              << followed.out;
        }
        if (f[2] == "0x02000005" && !afterStop) {
            afterStop = true;
            followedStop = t;
        }
    }
    EXPECT_TRUE(afterStop) << "the follower was not shown the patient's stop row\n" << followed.out;
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A patient paused with running scenarios, left paused, then stopped: its clock stands from the
// pause, so its stop row and every scenario's stop and close row carry the time the patient
// showed while paused (within one time update), not a later one.
TEST(ScenarioEndWithPatientLog, APausedPatientsStopRowsCarryTheTimeItShowedWhilePaused) {
    constexpr float kOneUpdateMs = 120.0f;  // the patient's time is heard every 120 ms
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 87, base, patient));
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(startScenarios(client, p, patient, kScenarios, before));
    // It has run a while (its time well away from 0) when it is paused.
    std::optional<instructor::BookmarkEntry> running;
    for (int n = 0; n < 240; ++n) {  // a name each (a name taken is refused)
        running = client.bookmark(patient, "running-" + std::to_string(n), kAnswer);
        ASSERT_TRUE(running) << p.output();
        if (running->physiologyTime >= 2000.0f) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    ASSERT_GE(running->physiologyTime, 2000.0f) << "the patient's time did not move";
    ASSERT_TRUE(client.pause(patient, true, kAnswer)) << p.output();
    // What the paused patient shows, and that it stands: a bookmark now and one a while later.
    auto shown = client.bookmark(patient, "paused", kAnswer);
    ASSERT_TRUE(shown) << p.output();
    std::this_thread::sleep_for(seconds(3));  // the clock must not move meanwhile
    auto later = client.bookmark(patient, "paused-later", kAnswer);
    ASSERT_TRUE(later) << p.output();
    ASSERT_NEAR(later->physiologyTime, shown->physiologyTime, kOneUpdateMs) << "the paused patient's clock moved";
    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    const Rows rows = rowsOf(patient, before, [](const Rows& r) {
        return count(r, kPatientStop) >= 1 && count(r, kStop, "2") >= size_t(kScenarios) &&
               count(r, kClose, "1") >= size_t(kScenarios);
    });
    ASSERT_EQ(count(rows, kPatientStop), 1u) << dump(rows);
    const double stoppedAt = timeOf(rows, kPatientStop);
    EXPECT_NEAR(stoppedAt, shown->physiologyTime, kOneUpdateMs) << "the stop row is not at the paused time\n"
                                                                << dump(rows);
    EXPECT_EQ(count(rows, kStop, "2"), static_cast<size_t>(kScenarios)) << dump(rows);
    EXPECT_EQ(count(rows, kClose, "1"), static_cast<size_t>(kScenarios)) << dump(rows);
    for (const auto& r : rows) {
        if (!(r[1] == std::to_string(kStop) && r[2] == "2") && r[1] != std::to_string(kClose)) continue;
        EXPECT_NEAR(std::stod(r[3]), shown->physiologyTime, kOneUpdateMs)
            << "row " << r[0] << " is not at the paused time\n" << dump(rows);
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// An orderly end (SIGTERM) with two running patients, three running scenarios each: the service
// stops the patients while its engines still run; every patient's stop row and every scenario's
// stop and close row is written, at the patient's stop time, before the process ends.
TEST(ScenarioEndWithPatientLog, SigtermWritesEveryEndRowOfRunningPatientsAndScenarios) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, first = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 94, base, first));
    auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
    const int32_t second = *opened;
    ASSERT_TRUE(client.subscribeEvents(second));
    auto started = client.start(second, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0);
    for (int32_t patient : {first, second}) {
        SCOPED_TRACE("patient " + std::to_string(patient));
        ASSERT_NO_FATAL_FAILURE(startScenarios(client, p, patient, kScenarios, before));
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(120));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
    for (int32_t patient : {first, second}) {
        SCOPED_TRACE("patient " + std::to_string(patient));
        // The process has ended: the rows are all there, or never will be.
        const Rows rows = rowsOf(patient, before, [](const Rows&) { return true; });
        ASSERT_EQ(count(rows, kPatientStop), 1u) << "no stop row of the patient\n" << dump(rows) << p.output();
        const double stoppedAt = timeOf(rows, kPatientStop);
        EXPECT_GT(stoppedAt, 0.0) << dump(rows);
        expectEndRowsAtTheStopTime(rows, kScenarios, stoppedAt);
    }
    EXPECT_EQ(p.output().find("not logged within"), std::string::npos) << p.output();
}

// A patient stopped within its first fraction of a second, on a running Pellamar driven over its
// UI port: started, three stored scenarios opened and started at once, a bookmark, then the stop.
// The log engine hears a patient's time only every 120 ms; a patient stopped before the first of
// those once had all its rows written at time 0 and its scenarios' open rows dropped. Every row
// of each life is there, each at the patient's own time (only what the start brings is at
// time 0). Ten lives, a new patient each, on one service.
namespace early_stop {

// The start, the stop, the database and the count of scenarios are the rounds' above.
constexpr int kLives = 10;
constexpr int32_t kQuickScenario = 91;
constexpr int32_t kBookmark = 0x2000009, kScenarioOpen = 0x20000002, kScenarioStart = 0x20000101, kScenarioStop = 0x20000105,
                  kScenarioClose = 0x2000000A;
// Rows of what happens as the patient starts, at its time 0: the start, and the simulator's SpO2
// probe event as the simulation engine takes the patient on.
constexpr int32_t kAtTheStart[] = {kPatientStart, 0x10000004};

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

}  // namespace early_stop

TEST(EarlyStopLog, APatientStoppedInItsFirstSecondHasEveryRowAtItsOwnTime) {
    using namespace early_stop;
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
        // Past its first tick (12 ms of patient time): until then the patient's time is 0, and what
        // a life stopped within it logged is rightly at time 0. Still well within its first second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < kScenarios; ++i) {
            auto scenario = client.scenarioOpen(patient, kQuickScenario, 0x60 + i, kAnswer);
            ASSERT_TRUE(scenario) << "no Open event\n" << p.output();
            const int32_t ref = wordOf(*scenario, 2);
            ASSERT_NE(ref, instructor::NO_ID) << p.output();
            ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        }
        ASSERT_TRUE(client.bookmark(patient, "early" + std::to_string(life), kAnswer)) << p.output();
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();

        const Rows rows = rowsOf(patient, before, complete);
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


// A training case opens its scenarios before it starts its patient: a patient opened, three
// stored scenarios opened on it (none started), and the patient never started. Its life ends
// one of the two ways below; either way the log keeps each scenario's open row, the patient's
// stop row and each scenario's close row (result 1: closed unstarted), all at the patient's
// time 0 (it never ran), the opens before the stop (a log engine once dropped the opens, which
// waited for a time that never came, saying "LE 3 event record(s) ... dropped").
namespace never_started {

constexpr int32_t kScenarioOpen = 0x20000002;

enum class End { InstructorStop, Sigterm };

void expectEveryRowOfTheNeverStartedPatient(End end) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, running = 0;
    ASSERT_NO_FATAL_FAILURE(
        pellamartest::startRestingAdult(p, launched, client, end == End::InstructorStop ? 142 : 143, base, running));
    auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
    const int32_t patient = *opened;
    ASSERT_TRUE(client.subscribeEvents(patient));
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0);
    for (int i = 0; i < kScenarios; ++i) {
        auto scenario = client.scenarioOpen(patient, kScenario, 0x60 + i, kAnswer);
        ASSERT_TRUE(scenario) << "no Open event for scenario " << i << "\n" << p.output();
        ASSERT_NE(wordOf(*scenario, 2), instructor::NO_ID) << "scenario " << i << "\n" << p.output();
    }
    auto full = [](const Rows& r) {
        return count(r, kScenarioOpen) >= size_t(kScenarios) && count(r, kPatientStop) >= 1 &&
               count(r, kClose, "1") >= size_t(kScenarios);
    };
    Rows rows;
    if (end == End::InstructorStop) {
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
        rows = rowsOf(patient, before, full);
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(120));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
    // After the process has ended the rows are all there, or never will be.
    if (end == End::Sigterm) rows = rowsOf(patient, before, [](const Rows&) { return true; });

    EXPECT_EQ(count(rows, kScenarioOpen), static_cast<size_t>(kScenarios)) << "a scenario's open was not logged\n"
                                                                           << dump(rows) << p.output();
    ASSERT_EQ(count(rows, kPatientStop), 1u) << "no stop row of the patient\n" << dump(rows) << p.output();
    EXPECT_EQ(count(rows, kClose, "1"), static_cast<size_t>(kScenarios)) << "a scenario's close was not logged\n"
                                                                         << dump(rows) << p.output();
    // Never started, never ran: no start row, no scenario's start or stop.
    EXPECT_EQ(count(rows, kPatientStart), 0u) << dump(rows);
    EXPECT_EQ(count(rows, kStart), 0u) << dump(rows);
    EXPECT_EQ(count(rows, kStop), 0u) << dump(rows);
    int64_t stopRow = -1;
    for (const auto& r : rows)
        if (r[1] == std::to_string(kPatientStop)) stopRow = std::stoll(r[0]);
    for (const auto& r : rows) {
        EXPECT_EQ(std::stod(r[3]), 0.0) << "row " << r[0] << " is not at the never-started patient's time 0\n"
                                        << dump(rows);
        if (r[1] == std::to_string(kScenarioOpen)) {
            EXPECT_LT(std::stoll(r[0]), stopRow) << "an open row follows the patient's stop row\n" << dump(rows);
        }
    }
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%08X", static_cast<uint32_t>(patient));
    EXPECT_EQ(p.output().find(std::string("of patient ") + idText + " dropped"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("not logged within"), std::string::npos) << p.output();
}

}  // namespace never_started

TEST(NeverStartedPatientLog, ItsScenariosOpenAndCloseRowsAreWrittenWhenTheInstructorStopsIt) {
    never_started::expectEveryRowOfTheNeverStartedPatient(never_started::End::InstructorStop);
}

TEST(NeverStartedPatientLog, ItsScenariosOpenAndCloseRowsAreWrittenAtSigterm) {
    never_started::expectEveryRowOfTheNeverStartedPatient(never_started::End::Sigterm);
}

}  // namespace

}  // namespace scenario_end_with_patient_log_system_test
