// Races at the two ends of a patient's log, on a running Pellamar driven over its UI port:
// - scenario opens sent at the same moment as the stop of a patient never started: the scenario
//   engine may accept an open before it sees the stop, and its report of that open (event 2) may
//   reach the log engine after the core service's stop event (276), the two having different
//   senders. Every open accepted has its open row and its close row, in that order, at the
//   patient's time 0, in the database and at a `log` follower of the patient (a log engine once
//   dropped such an open's row, which waited for a patient it no longer listed, and the follower
//   then missed the scenario's close row too);
// - a `log` follower begun at the same moment as the patient's `start`: it shows the start row,
//   or says that the patient had started when its subscription took effect (the log engine sends
//   a row as it writes it, never again).
// Twenty rounds each, a new patient a round, on one service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace never_started_race_log_system_test {

using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
constexpr int kRounds = 20;
constexpr int32_t kRestingAdult = 6;
constexpr int32_t kOneBolus = 91;
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kOpenCode = 0x20000002, kCloseCode = 0x2000000A, kPatientStopCode = 0x2000005;
const char* const kOpen = "0x20000002";
const char* const kClose = "0x2000000A";
const char* const kPatientStart = "0x02000002";
const char* const kStartedBefore = "had started when the subscription took effect";

struct Row {
    std::string logCode, patient;
    double patientTime = 0.0;
};

// The follower's record lines: class, code, log code, patient, patient time, system time, bytes.
std::vector<Row> rowsOf(const std::string& out) {
    std::vector<Row> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        if (line.empty() || line[0] == '#' || f.size() != 7 || f[0] == "class") continue;
        rows.push_back({f[2], f[3], std::stod(f[4])});
    }
    return rows;
}

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// Starts `log <patient>` in the background; returns once it has subscribed (its "# subscriber"
// line), or at once when `waitForSubscription` is false.
std::future<systemtest::ToolRun> follow(int32_t base, const std::string& idText, const std::string& tag,
                                        bool waitForSubscription) {
    auto follower =
        std::async(std::launch::async, [base, idText, tag] { return systemtest::runTool(base, "log " + idText, tag); });
    const std::string outFile = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
    for (auto deadline = steady_clock::now() + kAnswer; waitForSubscription && steady_clock::now() < deadline &&
                                                        systemtest::slurp(outFile).find("# subscriber") == std::string::npos;)
        std::this_thread::sleep_for(milliseconds(50));
    return follower;
}

void connect(instructor::InstructorClient& c, int32_t base) {
    std::string error;
    ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
}

void endService(pellamartest::PellamarProcess& p) {
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace

TEST(NeverStartedRaceLog, ScenarioOpensSentWithTheStopHaveTheirOpenAndCloseRowsInOrderAtTheFollowerToo) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 153, kStartup));
    // One connection for each request of the race, made beforehand: the requests leave together.
    instructor::InstructorClient main, opener[2], stopper;
    ASSERT_NO_FATAL_FAILURE(connect(main, base));
    ASSERT_NO_FATAL_FAILURE(connect(opener[0], base));
    ASSERT_NO_FATAL_FAILURE(connect(opener[1], base));
    ASSERT_NO_FATAL_FAILURE(connect(stopper, base));
    int lateOpens = 0, acceptedTotal = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = main.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        const int32_t patient = *id;
        const std::string idText = hexId(patient);
        ASSERT_TRUE(stopper.subscribeEvents(patient));
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        const std::string tag = "never-started-race-" + std::to_string(round);
        auto follower = follow(base, idText, tag, true);

        std::promise<void> go;
        std::shared_future<void> released = go.get_future().share();
        std::future<int32_t> opens[2];
        for (int i = 0; i < 2; ++i) {
            opens[i] = std::async(std::launch::async, [&, i, released] {
                released.wait();
                auto opened = opener[i].scenarioOpen(patient, kOneBolus, 1000 * round + i, kAnswer);
                int32_t ref = instructor::NO_ID, valid = 0;
                return opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1
                           ? ref
                           : instructor::NO_ID;
            });
        }
        // The stop leaves 0 to 4.75 ms after the opens, a round's own (an open reported after
        // the stop was seen with 1 to 5 ms): the orders in which the engines hear them vary.
        auto stop = std::async(std::launch::async, [&, released] {
            released.wait();
            std::this_thread::sleep_for(microseconds(250 * round));
            return stopper.stop(patient, kAnswer).has_value();
        });
        go.set_value();
        int accepted = 0;
        for (auto& o : opens) accepted += o.get() != instructor::NO_ID ? 1 : 0;
        ASSERT_TRUE(stop.get()) << "the stop was not answered\n" << p.output();
        acceptedTotal += accepted;

        ASSERT_EQ(follower.wait_for(seconds(180)), std::future_status::ready) << "the follower did not end";
        const systemtest::ToolRun followed = follower.get();
        EXPECT_EQ(followed.code, 5) << followed.out << followed.err;

        // The database: each accepted open's row and its close row, an open before each close.
        const std::string sql = "SELECT id, code, value_b FROM log_message WHERE id > " + std::to_string(before) +
                                " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
        std::vector<std::vector<std::string>> rows;
        auto count = [&rows](int32_t code) {
            int n = 0;
            for (const auto& r : rows) n += r[1] == std::to_string(code) ? 1 : 0;
            return n;
        };
        for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline;) {
            if (auto got = pellamartest::queryRows(kDatabase, sql)) rows = *got;
            if (count(kCloseCode) >= accepted && count(kPatientStopCode) == 1) break;
            std::this_thread::sleep_for(milliseconds(200));
        }
        std::string dump;
        for (const auto& r : rows) dump += r[0] + " " + r[1] + " " + r[2] + "\n";
        EXPECT_EQ(count(kOpenCode), accepted) << "an accepted open has no open row\n" << dump << p.output();
        EXPECT_EQ(count(kCloseCode), accepted) << dump;
        EXPECT_EQ(count(kPatientStopCode), 1) << dump;
        int open = 0;
        bool afterStop = false;
        for (const auto& r : rows) {
            EXPECT_EQ(std::stod(r[2]), 0.0) << "a row not at the never-started patient's time 0\n" << dump;
            afterStop = afterStop || r[1] == std::to_string(kPatientStopCode);
            if (r[1] == std::to_string(kOpenCode)) {
                ++open;
                lateOpens += afterStop ? 1 : 0;
            }
            if (r[1] == std::to_string(kCloseCode)) {
                EXPECT_GT(open--, 0) << "a close row before its open row\n" << dump;
            }
        }

        // The follower: the same rows, in the same order.
        int shownOpen = 0, opensShown = 0, closesShown = 0;
        for (const Row& r : rowsOf(followed.out)) {
            EXPECT_EQ(r.patient, idText) << followed.out;
            if (r.logCode == kOpen) ++shownOpen, ++opensShown;
            if (r.logCode == kClose) {
                ++closesShown;
                EXPECT_GT(shownOpen--, 0) << "a close row before its open row\n" << followed.out;
            }
        }
        EXPECT_EQ(opensShown, accepted) << "the follower missed an open row\n" << followed.out << followed.err << dump;
        EXPECT_EQ(closesShown, accepted) << "the follower missed a close row\n" << followed.out << followed.err << dump;
        if (HasFailure()) break;
    }
    // How often the race went the way that once lost rows (an open reported after the stop).
    std::printf("%d of %d accepted opens were reported after the patient's stop\n", lateOpens, acceptedTotal);
    main.close();
    opener[0].close();
    opener[1].close();
    stopper.close();
    endService(p);
}

TEST(NeverStartedRaceLog, AFollowerBegunWithTheStartShowsTheStartRowOrSaysThePatientHadStarted) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 154, kStartup));
    instructor::InstructorClient client;
    ASSERT_NO_FATAL_FAILURE(connect(client, base));
    int said = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = client.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        const std::string idText = hexId(*id);
        // Odd rounds: the follower and the start leave together. Even rounds: the follower has
        // subscribed before the start, and must show the start row.
        const bool together = round % 2 == 1;
        const std::string tag = "follow-with-start-" + std::to_string(round);
        auto follower = follow(base, idText, tag, !together);
        auto started = client.start(*id, kAnswer);
        ASSERT_TRUE(started && *started == 1) << p.output();
        // The follower has subscribed and rows of the running patient have reached it.
        const std::string outFile = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
        for (auto deadline = steady_clock::now() + kAnswer;
             steady_clock::now() < deadline && rowsOf(systemtest::slurp(outFile)).size() < 3;)
            std::this_thread::sleep_for(milliseconds(50));
        ASSERT_TRUE(client.subscribeEvents(*id));
        ASSERT_TRUE(client.stop(*id, kAnswer)) << p.output();
        ASSERT_EQ(follower.wait_for(seconds(180)), std::future_status::ready) << "the follower did not end";
        const systemtest::ToolRun followed = follower.get();
        EXPECT_EQ(followed.code, 5) << followed.out << followed.err;
        const std::vector<Row> rows = rowsOf(followed.out);
        ASSERT_FALSE(rows.empty()) << followed.out << followed.err;
        size_t starts = 0;
        for (const Row& r : rows) starts += r.logCode == kPatientStart ? 1 : 0;
        const bool saysStartedBefore = followed.out.find(kStartedBefore) != std::string::npos;
        said += saysStartedBefore ? 1 : 0;
        if (!together) {
            EXPECT_FALSE(saysStartedBefore) << followed.out;
            EXPECT_EQ(starts, 1u) << "the follower subscribed before the start and has no start row\n" << followed.out;
        } else if (!saysStartedBefore) {
            EXPECT_EQ(starts, 1u) << "the follower neither shows the start row nor says the patient had started\n"
                                  << followed.out;
        }
        // Shown, the start row is the first row of the patient's life the follower shows.
        if (starts == 1) {
            EXPECT_EQ(rows.front().logCode, kPatientStart) << followed.out;
        }
        if (HasFailure()) break;
    }
    std::printf("%d of %d followers begun with the start said the patient had started\n", said, kRounds / 2);
    client.close();
    endService(p);
}

}  // namespace never_started_race_log_system_test
