// A follower of a patient's log (pellamar-instructor log) sees the patient's scenario rows as they
// come: each scenario's open, start, stop and close, with their times, besides the patient's own
// rows. The scenarios' end rows come after the patient's stop (the scenario engine ends them one
// by one, the log engine writes them at the stop time): the follower waits for them before it
// ends with the stop (exit 5). The real Pellamar, its log engine and scenario engine, driven over
// the UI port.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace instructor_log_follow_system_test {

using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
constexpr int32_t kRestingAdult = 6;
constexpr int32_t kOneBolus = 91;  // a scenario that gives one bolus and rests
constexpr int kScenarios = 20;  // the scenario engine holds 20: every one owes its end rows

// The log codes of a scenario's life and of the patient's stop, as the follower prints them.
const char* const kOpen = "0x20000002";
const char* const kStart = "0x20000101";
const char* const kStop = "0x20000105";
const char* const kClose = "0x2000000A";
const char* const kPatientStart = "0x02000002";
const char* const kPatientStop = "0x02000005";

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

}  // namespace

TEST(InstructorLogFollow, TheFollowerSeesEveryScenarioRowOfItsPatientAndTheEndRowsItsStopOwes) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 151, kStartup));
    instructor::InstructorClient client;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, client, base, kRestingAdult, kAnswer, &id, &idText));

    const std::string tag = "log-follow";
    const std::string outFile = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
    auto follower = std::async(std::launch::async, [base, idText, tag] {
        return systemtest::runTool(base, "log " + idText, tag);
    });
    for (auto deadline = steady_clock::now() + kAnswer;
         steady_clock::now() < deadline && systemtest::slurp(outFile).find("# subscriber") == std::string::npos;)
        std::this_thread::sleep_for(milliseconds(100));
    ASSERT_NE(systemtest::slurp(outFile).find("# subscriber"), std::string::npos) << "the follower did not subscribe";

    std::vector<int32_t> refs;
    for (int i = 0; i < kScenarios; ++i) {
        auto opened = client.scenarioOpen(id, kOneBolus, 100 + i, kAnswer);
        ASSERT_TRUE(opened) << p.output();
        int32_t ref = instructor::NO_ID;
        ASSERT_TRUE(opened->integer(8, &ref) && ref != instructor::NO_ID) << p.output();
        auto started = client.scenarioStart(ref, kAnswer);
        int32_t done = 0;
        ASSERT_TRUE(started && started->integer(4, &done) && done == 1) << p.output();
        refs.push_back(ref);
    }
    // The scenarios' rows reach the follower while the patient runs, before any stop.
    for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline;) {
        size_t starts = 0;
        for (const Row& r : rowsOf(systemtest::slurp(outFile))) starts += r.logCode == kStart ? 1 : 0;
        if (starts >= size_t(kScenarios)) break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    const std::vector<Row> whileRunning = rowsOf(systemtest::slurp(outFile));
    size_t startsWhileRunning = 0;
    for (const Row& r : whileRunning) startsWhileRunning += r.logCode == kStart ? 1 : 0;
    EXPECT_EQ(startsWhileRunning, size_t(kScenarios)) << "the scenarios' start rows did not reach the follower as they "
                                                         "came\n" << systemtest::slurp(outFile);
    ASSERT_TRUE(client.subscribeEvents(id));
    ASSERT_TRUE(client.stop(id, kAnswer)) << p.output();

    ASSERT_EQ(follower.wait_for(seconds(180)), std::future_status::ready) << "the follower did not end";
    const systemtest::ToolRun followed = follower.get();
    EXPECT_EQ(followed.code, 5) << followed.out << followed.err;
    const std::vector<Row> rows = rowsOf(followed.out);
    std::map<std::string, size_t> count;
    double stopTime = -1.0;
    for (const Row& r : rows) {
        ++count[r.logCode];
        EXPECT_EQ(r.patient, idText) << "a row of another patient was shown\n" << followed.out;
        if (r.logCode == kPatientStop) stopTime = r.patientTime;
    }
    for (const char* code : {kOpen, kStart, kStop, kClose})
        EXPECT_EQ(count[code], size_t(kScenarios)) << "log code " << code << "\n" << followed.out << followed.err;
    ASSERT_GE(stopTime, 0.0) << "no stop row of the patient\n" << followed.out;
    EXPECT_GT(stopTime, 0.0);
    // Every scenario's end rows carry the patient's stop time, and come after its stop row.
    bool afterStop = false;
    for (const Row& r : rows) {
        if (r.logCode == kPatientStop) afterStop = true;
        if (r.logCode != kStop && r.logCode != kClose) continue;
        EXPECT_TRUE(afterStop) << "an end row before the patient's stop\n" << followed.out;
        EXPECT_NEAR(r.patientTime, stopTime, 1.0) << followed.out;
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A patient opened and never started, with scenarios opened for it, then stopped: the scenario
// engine closes those scenarios after the stop and the log engine writes their close rows (at
// time 0, the patient never ran). The follower prints them too before it ends with the stop,
// though the engine may list the scenarios no more when the stop is seen.
TEST(InstructorLogFollow, ANeverStartedPatientsOpenedScenariosCloseRowsReachItsFollower) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 151, kStartup));
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto id = client.openFromProfile(kRestingAdult, kAnswer);
    ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(*id));
    const std::string idText = text;

    const std::string tag = "log-never-started";
    const std::string outFile = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
    auto follower = std::async(std::launch::async, [base, idText, tag] {
        return systemtest::runTool(base, "log " + idText, tag);
    });
    for (auto deadline = steady_clock::now() + kAnswer;
         steady_clock::now() < deadline && systemtest::slurp(outFile).find("# subscriber") == std::string::npos;)
        std::this_thread::sleep_for(milliseconds(100));
    ASSERT_NE(systemtest::slurp(outFile).find("# subscriber"), std::string::npos) << "the follower did not subscribe";
    constexpr size_t kOpened = 2;
    for (size_t i = 0; i < kOpened; ++i) {
        auto opened = client.scenarioOpen(*id, kOneBolus, 700 + static_cast<int32_t>(i), kAnswer);
        int32_t ref = instructor::NO_ID;
        ASSERT_TRUE(opened && opened->integer(8, &ref) && ref != instructor::NO_ID) << p.output();
    }
    // A patient not started has no patient time: its open rows are kept until its start or its
    // stop, and written (at time 0) with the stop.
    ASSERT_TRUE(client.subscribeEvents(*id));
    ASSERT_TRUE(client.stop(*id, kAnswer)) << p.output();

    ASSERT_EQ(follower.wait_for(seconds(180)), std::future_status::ready) << "the follower did not end";
    const systemtest::ToolRun followed = follower.get();
    EXPECT_EQ(followed.code, 5) << followed.out << followed.err;
    std::map<std::string, size_t> count;
    bool afterStop = false;
    for (const Row& r : rowsOf(followed.out)) {
        ++count[r.logCode];
        EXPECT_EQ(r.patient, idText) << followed.out;
        afterStop = afterStop || r.logCode == kPatientStop;
        if (r.logCode != kClose) continue;
        EXPECT_TRUE(afterStop) << "a close row before the patient's stop\n" << followed.out;
        EXPECT_EQ(r.patientTime, 0.0) << followed.out;
    }
    EXPECT_EQ(count[kOpen], kOpened) << followed.out << followed.err;
    EXPECT_EQ(count[kPatientStop], 1u) << followed.out << followed.err;
    EXPECT_EQ(count[kClose], kOpened) << "the opened scenarios' close rows did not reach the follower\n"
                                      << followed.out << followed.err;
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A stopped patient's id is handed out again at once (the ids wrap): every life under it has its
// own follower, and each follower shows exactly its life's rows, its scenario's end rows
// included (they come after the stop, once the next life may already run), and none of another
// life's.
TEST(InstructorLogFollow, EachLifeOfAReusedIdIsFollowedWithExactlyItsOwnRows) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 151, kStartup));
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    // Patients opened and stopped until the ids wrap and the first one's comes back.
    auto first = client.openFromProfile(kRestingAdult, kAnswer);
    ASSERT_TRUE(first && *first != instructor::NO_ID) << p.output();
    const int32_t reused = *first;
    // A stop is answered by the patient's stop event.
    ASSERT_TRUE(client.subscribeEvents(reused));
    ASSERT_TRUE(client.stop(reused, kAnswer)) << p.output();
    bool wrapped = false;
    for (int i = 0; i < 100 && !wrapped; ++i) {
        auto id = client.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        wrapped = *id == reused;
        if (wrapped) break;
        ASSERT_TRUE(client.subscribeEvents(*id));
        ASSERT_TRUE(client.stop(*id, kAnswer)) << p.output();
    }
    ASSERT_TRUE(wrapped) << "the first patient's id did not come back";
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(reused));
    const std::string idText = text;

    constexpr int kLives = 5;
    std::vector<std::future<systemtest::ToolRun>> followers;
    for (int life = 0; life < kLives; ++life) {
        if (life > 0) {
            // At once after the last life's stop: the same id again.
            auto id = client.openFromProfile(kRestingAdult, kAnswer);
            ASSERT_TRUE(id && *id == reused) << "life " << life << ": the id was not reused\n" << p.output();
        }
        const std::string tag = "log-reuse-" + std::to_string(life);
        const std::string outFile = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
        followers.push_back(std::async(std::launch::async, [base, idText, tag] {
            return systemtest::runTool(base, "log " + idText, tag);
        }));
        for (auto deadline = steady_clock::now() + kAnswer;
             steady_clock::now() < deadline && systemtest::slurp(outFile).find("# subscriber") == std::string::npos;)
            std::this_thread::sleep_for(milliseconds(50));
        ASSERT_NE(systemtest::slurp(outFile).find("# subscriber"), std::string::npos) << "life " << life;
        auto started = client.start(reused, kAnswer);
        ASSERT_TRUE(started && *started == 1) << p.output();
        auto opened = client.scenarioOpen(reused, kOneBolus, 500 + life, kAnswer);
        int32_t ref = instructor::NO_ID;
        ASSERT_TRUE(opened && opened->integer(8, &ref) && ref != instructor::NO_ID) << p.output();
        auto scenarioStarted = client.scenarioStart(ref, kAnswer);
        int32_t done = 0;
        ASSERT_TRUE(scenarioStarted && scenarioStarted->integer(4, &done) && done == 1) << p.output();
        ASSERT_TRUE(client.stop(reused, kAnswer)) << p.output();
    }

    for (int life = 0; life < kLives; ++life) {
        ASSERT_EQ(followers[life].wait_for(seconds(180)), std::future_status::ready) << "life " << life;
        const systemtest::ToolRun followed = followers[life].get();
        const std::string shown = "life " + std::to_string(life) + "\n" + followed.out + followed.err;
        EXPECT_EQ(followed.code, 5) << shown;
        const std::vector<Row> rows = rowsOf(followed.out);
        std::map<std::string, size_t> count;
        double stopTime = -1.0;
        for (const Row& r : rows) {
            ++count[r.logCode];
            if (r.logCode == kPatientStop) stopTime = r.patientTime;
        }
        // One life: one start and one stop of the patient, its one scenario's start, stop and close.
        for (const char* code : {kPatientStart, kPatientStop, kStart, kStop, kClose})
            EXPECT_EQ(count[code], 1u) << "log code " << code << ", " << shown;
        ASSERT_GE(stopTime, 0.0) << shown;
        // Nothing before the life's start (another life's end rows), the end rows after its stop
        // at its stop time.
        ASSERT_FALSE(rows.empty()) << shown;
        bool afterStart = false, afterStop = false;
        for (const Row& r : rows) {
            afterStart = afterStart || r.logCode == kPatientStart;
            afterStop = afterStop || r.logCode == kPatientStop;
            if (r.logCode != kStop && r.logCode != kClose) continue;
            EXPECT_TRUE(afterStart && afterStop) << "an end row out of its life\n" << shown;
            EXPECT_NEAR(r.patientTime, stopTime, 1e-3) << shown;
        }
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace instructor_log_follow_system_test
