// A mirrored patient whose owner dies and comes back at once: two core services on one multicast
// group, the owner (B) killed with SIGKILL and started again before the watcher's side (A) could
// forget it as silent. A's mirror of the old run ends once the new run's announcements show a new
// run, with A's own line; A's subscribers and the instructor tool's watch on A hear the stop and
// never receive the old run's last values again as new ones.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace mirror_owner_restart_system_test {

using namespace std::chrono_literals;

namespace {

constexpr auto kStartup = 180s;
constexpr auto kAnswer = 30s;
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of the development database
constexpr int kExitPatientStopped = 5;       // the instructor tool's watch: the patient stopped
// Once the owner's new run announces (a pass of 2 s each), A's next pass ends the mirror: the
// bound adds passes and room for a loaded machine.
constexpr auto kPromptly = 3 * 2s + 6s;
constexpr const char* kRunning = "Core Service started and running";
// Updates already on their way when the owner died may still arrive this long after.
constexpr auto kInFlight = 3s;

std::string groupFor(int32_t base, int last) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + "." + std::to_string(last);
}

std::string hex(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
    return text;
}

// The instructor tool run to its end, but never past `limit` seconds (killed then: status 137).
systemtest::ToolRun runToolWithin(int32_t base, const std::string& arguments, const std::string& tag, int limit) {
    const std::string stem = ::testing::TempDir() + tag + "-" + std::to_string(::getpid());
    const std::string command = "timeout -s KILL " + std::to_string(limit) + " " + INSTRUCTOR_PROGRAM + " --portbase " +
                                std::to_string(base) + systemtest::timeoutUnlessGiven(arguments, 30) + arguments + " >" +
                                stem + ".out 2>" + stem + ".err";
    systemtest::ToolRun r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = systemtest::slurp(stem + ".out");
    r.err = systemtest::slurp(stem + ".err");
    std::remove((stem + ".out").c_str());
    std::remove((stem + ".err").c_str());
    return r;
}

bool isStopOf(const instructor::AppMessage& m, int32_t patient) {
    int32_t id = 0;
    return m.protocol == 1 && m.category == 3 && m.code == 276 && m.integer(0, &id) && id == patient;
}

bool isUpdateOf(const instructor::AppMessage& m, int32_t patient) {
    std::vector<instructor::VariableUpdate> list;
    if (!(m.protocol == 1 && m.category == 2 && m.code == 8 && instructor::decodeUpdates(m, &list))) return false;
    for (const auto& u : list)
        if (u.patientId == patient) return true;
    return false;
}

struct MirrorOwnerRestart : ::testing::Test {
    // A watches; B owns the patient. `again` is B's second run.
    pellamartest::PellamarProcess a, b, again;
    int32_t baseA = 0, baseB = 0;
    std::string group;
    static constexpr int32_t kIdA = 0x2B, kIdB = 0x2C;

    std::vector<std::string> argsOfB() const {
        return {"-simtype", "valdo", "-csid", std::to_string(kIdB), "-portbase", std::to_string(baseB),
                "-serip", "127.0.0.1", "-grpip", group};
    }

    void SetUp() override {
        const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0') << "No database server: the system tests need the private MariaDB.";
        baseA = pellamartest::freePortBase();
        ASSERT_NE(baseA, 0);
        group = groupFor(baseA, 71);
        ASSERT_TRUE(a.start({"-simtype", "valdo", "-csid", std::to_string(kIdA), "-portbase", std::to_string(baseA),
                             "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_TRUE(pellamartest::isReady(a, kStartup));
        baseB = pellamartest::freePortBase();
        ASSERT_NE(baseB, 0);
        ASSERT_NE(baseB, baseA);
        ASSERT_TRUE(b.start(argsOfB()));
        ASSERT_TRUE(pellamartest::isReady(b, kStartup));
    }

    bool connect(instructor::InstructorClient& c, int32_t base) {
        std::string error;
        const bool ok = c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // A patient of B, opened from the resting profile and started.
    int32_t startedPatientOfB(instructor::InstructorClient& onB) {
        auto id = onB.openFromProfile(kRestingAdultProfile, kAnswer);
        if (!id || *id == instructor::NO_ID) return instructor::NO_ID;
        auto started = onB.start(*id, kAnswer);
        return started && *started == 1 ? *id : instructor::NO_ID;
    }

    // A subscribes B's patient until B's announcements made B known to A (before, A refuses).
    bool subscribeOnA(instructor::InstructorClient& c, int32_t patient) {
        const auto deadline = std::chrono::steady_clock::now() + kStartup;
        while (std::chrono::steady_clock::now() < deadline) {
            auto granted = c.subscribe(patient, {"HR"}, 120000, 10s);
            if (granted && !granted->empty()) return true;
        }
        return false;
    }
};

TEST_F(MirrorOwnerRestart, OwnerKilledAndStartedAgainAtOnceEndsTheMirrorWithoutRepeatingItsValues) {
    instructor::InstructorClient onB, onA;
    ASSERT_TRUE(connect(onB, baseB));
    const int32_t patient = startedPatientOfB(onB);
    ASSERT_NE(patient, instructor::NO_ID) << b.output();
    ASSERT_EQ(patient & 0xFFFF0000, kIdB << 16);
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_TRUE(onA.subscribeEvents(patient));
    ASSERT_TRUE(subscribeOnA(onA, patient)) << "--- A\n" << a.output() << "--- B\n" << b.output();
    ASSERT_TRUE(onA.waitFor([patient](const instructor::AppMessage& m) { return isUpdateOf(m, patient); }, 60s))
        << a.output();

    // The tool's watch on A, until the patient's stop ends it; its first value says it follows.
    const std::string tag = "restarted-owner-watch";
    const std::string outFile = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
    systemtest::ToolRun watch;
    std::thread watcher([&] { watch = runToolWithin(baseA, "--csv watch " + hex(patient) + " HR", tag, 120); });
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{watcher};
    const auto following = std::chrono::steady_clock::now() + 60s;
    while (systemtest::slurp(outFile).find(",HR,") == std::string::npos && std::chrono::steady_clock::now() < following)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(systemtest::slurp(outFile).find(",HR,"), std::string::npos) << a.output();

    const size_t from = a.lines().size();
    onB.close();
    b.signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(b.waitExit(60s));
    // B runs again at once, with the same id, ports and group: A keeps hearing a core service 44.
    ASSERT_TRUE(again.start(argsOfB()));

    // What A sends after B died: the updates already on their way, then the stop, then nothing.
    std::optional<std::chrono::steady_clock::time_point> lastValue, stop, ready;
    while (!stop && std::chrono::steady_clock::now() < killed + kStartup) {
        if (!ready && again.waitForLine(kRunning, 0ms)) ready = std::chrono::steady_clock::now();
        auto m = onA.next(1s);
        if (!m) continue;
        if (isStopOf(*m, patient)) stop = std::chrono::steady_clock::now();
        if (isUpdateOf(*m, patient)) lastValue = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(stop) << "A's subscriber was never told that the mirror of the dead run stopped\n--- A\n" << a.output();
    // Either B's new run came up in time and its announcements, showing a new run, ended the
    // mirror; or it came up late and A had forgotten B as silent first.
    if (ready && *ready < *stop) {
        EXPECT_LT(*stop - *ready, kPromptly) << "the mirror outlived its owner's run by far\n" << a.output();
    }
    if (lastValue) {
        EXPECT_LT(*lastValue - killed, kInFlight) << "A repeated the dead run's values as new\n" << a.output();
    }
    // A's own line says why: the new run's announcements, or, had it come up late, the silence.
    // The new run's readiness is looked at between the messages A sends, so it may be seen after
    // the stop although it came first: then either line says why.
    const bool anew = ready && *ready < *stop;
    const std::string stopped = "Mirrored patient " + hex(patient) + " stopped: its owner ";
    EXPECT_TRUE(a.waitForLine(stopped + (anew ? "restarted" : ""), 10s, from)) << a.output();
    EXPECT_TRUE(a.waitForLine(stopped + "restarted", 0s, from) || a.waitForLine(stopped + "fell silent", 0s, from))
        << a.output();
    auto after = onA.waitFor([patient](const instructor::AppMessage& m) { return isUpdateOf(m, patient); }, 3s);
    EXPECT_FALSE(after) << "A sent a value of the patient after its stop\n" << a.output();

    watcher.join();
    EXPECT_EQ(watch.code, kExitPatientStopped) << "out: " << watch.out << "\nerr: " << watch.err;
    EXPECT_NE(watch.err.find("patient " + hex(patient) + " stopped"), std::string::npos) << watch.err;
    EXPECT_TRUE(pellamartest::isReady(again, kStartup)) << again.output();
    EXPECT_TRUE(ready || again.waitForLine(kRunning, kAnswer)) << again.output();
}

}  // namespace

}  // namespace mirror_owner_restart_system_test
