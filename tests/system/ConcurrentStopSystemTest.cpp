// Two instructors stopping one patient at the same moment, on a running Pellamar driven over its
// UI port by two pellamar-instructor processes started together: the patient is stopped once.
// Exactly one tool says "stopped" and exits 0; the other says that the patient was already
// stopped and exits 1 (the core service did not carry out its stop). The session log holds
// exactly one stop row of the patient, and a third client watching the patient's events gets
// exactly one stop event.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

extern char** environ;

namespace concurrent_stop_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo logs
constexpr int32_t kStopRow = 0x2000005;          // the log's row of event 276
constexpr int32_t kStartRow = 0x2000002;         // the log's row of event 274
constexpr int kRounds = 20;

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// A tool process started without waiting for it: its pid and where its output goes.
struct Spawned {
    pid_t pid = -1;
    std::string stem;
};

Spawned spawnTool(int32_t base, const std::string& arguments, const std::string& tag) {
    Spawned s;
    s.stem = ::testing::TempDir() + tag + "-" + std::to_string(::getpid());
    const std::string command = std::string(INSTRUCTOR_PROGRAM) + " --portbase " + std::to_string(base) +
                                systemtest::timeoutUnlessGiven(arguments, 60) + arguments + " >" + s.stem + ".out 2>" + s.stem + ".err";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&s.pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) s.pid = -1;
    return s;
}

systemtest::ToolRun finish(const Spawned& s) {
    systemtest::ToolRun r;
    if (s.pid <= 0) return r;
    int status = 0;
    if (::waitpid(s.pid, &status, 0) == s.pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.out = systemtest::slurp(s.stem + ".out");
    r.err = systemtest::slurp(s.stem + ".err");
    std::remove((s.stem + ".out").c_str());
    std::remove((s.stem + ".err").c_str());
    return r;
}

// The ids of the log rows of `code` under `patient` after row `after` (patient ids are issued
// again by every run of the service, and the database outlives the runs).
std::vector<int64_t> rowIds(int32_t patient, int32_t code, int64_t after) {
    std::vector<int64_t> ids;
    const std::string sql = "SELECT id FROM log_message WHERE id > " + std::to_string(after) + " AND ref = '" +
                            std::to_string(patient) + "' AND code = " + std::to_string(code) + " ORDER BY id";
    if (auto rows = queryRows(kDatabase, sql))
        for (const auto& r : *rows) ids.push_back(std::stoll(r[0]));
    return ids;
}

// Waits (generous deadline) until `patient` has at least one row of `code`; its rows then.
std::vector<int64_t> waitRows(int32_t patient, int32_t code, int64_t after) {
    std::vector<int64_t> ids;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        ids = rowIds(patient, code, after);
        if (!ids.empty()) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return ids;
}

class ConcurrentStopSystem : public ::testing::Test {
protected:
    void SetUp() override {
        // The database is up before the service: the rows before its first patient are known.
        const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
            << "No database server: the system tests need the private MariaDB that scripts/test starts.";
        opened = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(opened, 0);
        pellamartest::startRestingAdult(p, launched, client, 97, base, patient);
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    // Opens, watches and starts a new resting adult; its id (NO_ID on failure, said).
    // `opened` is then the last log row before it was opened.
    int32_t openStarted() {
        opened = pellamartest::lastRowId(kDatabase, "log_message");
        EXPECT_GE(opened, 0);
        auto id = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
        EXPECT_TRUE(id && *id != instructor::NO_ID) << p.output();
        if (!id || *id == instructor::NO_ID) return instructor::NO_ID;
        EXPECT_TRUE(client.subscribeEvents(*id));
        auto started = client.start(*id, kAnswer);
        EXPECT_TRUE(started && *started == 1) << p.output();
        return *id;
    }

    pellamartest::PellamarProcess p;
    int32_t base = 0;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t patient = instructor::NO_ID;
    int64_t opened = -1;  // the last log row before the latest patient was opened
};

TEST_F(ConcurrentStopSystem, TwoToolsStoppingOnePatientAtOnceStopItOnceAndOneIsToldItWasAlreadyStopped) {
    int32_t current = patient;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", patient " + hexId(current));
        const int64_t since = opened;  // the rows of this patient come after it
        // The patient's start row is in: its time is known to the log.
        ASSERT_FALSE(waitRows(current, kStartRow, since).empty()) << p.output();
        const Spawned first = spawnTool(base, "stop " + hexId(current), "stop-a");
        const Spawned second = spawnTool(base, "stop " + hexId(current), "stop-b");
        const systemtest::ToolRun a = finish(first);
        const systemtest::ToolRun b = finish(second);
        const std::string said = "tool a: " + std::to_string(a.code) + " [" + a.out + "][" + a.err + "]\ntool b: " +
                                 std::to_string(b.code) + " [" + b.out + "][" + b.err + "]";
        const std::string stopped = hexId(current) + " stopped\n";
        const int saidStopped = (a.code == 0 && a.out == stopped ? 1 : 0) + (b.code == 0 && b.out == stopped ? 1 : 0);
        EXPECT_EQ(saidStopped, 1) << "exactly one tool must say it stopped the patient\n" << said;
        const systemtest::ToolRun& loser = a.code == 0 ? b : a;
        EXPECT_EQ(loser.code, 1) << said;
        EXPECT_EQ(loser.out, "") << said;
        EXPECT_NE(loser.err.find("refused: stop_patient: patient " + hexId(current) + " was already stopped"),
                  std::string::npos)
            << said;

        // The watching client gets the patient's stop event.
        const auto isStop = [current](const instructor::AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 3 && m.code == 276 && m.integer(0, &id) && id == current;
        };
        EXPECT_TRUE(client.waitFor(isStop, kAnswer).has_value()) << "the watcher got no stop event\n" << said;
        // The stop row, and after it the next patient opened and started and its start row in:
        // every row and event about this patient's stops has come by then.
        const std::vector<int64_t> stops = waitRows(current, kStopRow, since);
        ASSERT_FALSE(stops.empty()) << "no stop row\n" << said << "\n" << p.output();
        const int32_t next = openStarted();
        ASSERT_NE(next, instructor::NO_ID);
        ASSERT_FALSE(waitRows(next, kStartRow, opened).empty()) << p.output();
        EXPECT_EQ(rowIds(current, kStopRow, since).size(), 1u) << "stop rows of one patient\n" << said;
        EXPECT_FALSE(client.waitFor(isStop, milliseconds(0)).has_value())
            << "the watcher got a second stop event of the patient\n" << said;
        current = next;
    }
}

}  // namespace

}  // namespace concurrent_stop_system_test
