// The instructor tool owns what its request makes, against a running Pellamar: an `open` ended by
// Ctrl-C or SIGTERM after its request left stops the patient it opened (nobody would be told of
// it otherwise), a training case ended so stops the patient it opened too, and a `start` ended so
// says what it did. The tool is held at that moment by its
// test hook (PELLAMAR_INSTRUCTOR_HOLD_AFTER_SEND: "# <request> sent", then it waits for the
// signal), so the signal comes after the request, before the answer is read, every time. A
// `watch` of a patient of a core service this one has no connection to says that the patient is
// not mirrored for want of that connection, not that nobody has it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace instructor_owns_its_requests_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;
constexpr int32_t kStateRunning = 5;
constexpr int32_t kStateStopped = 9;

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// The tool started as a child process with the hold hook set: its pid and its output files.
struct HeldTool {
    pid_t pid = -1;
    std::string out, err;

    // Starts `pellamar-instructor --portbase <base> --timeout 30 <words...>`.
    bool start(int32_t base, const std::vector<std::string>& words, const std::string& tag) {
        const std::string stem = ::testing::TempDir() + tag + "-" + std::to_string(::getpid());
        out = stem + ".out";
        err = stem + ".err";
        std::vector<std::string> argv = {INSTRUCTOR_PROGRAM, "--portbase", std::to_string(base), "--timeout", "30"};
        argv.insert(argv.end(), words.begin(), words.end());
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) ::_exit(127);
            ::setenv("PELLAMAR_INSTRUCTOR_HOLD_AFTER_SEND", "1", 1);
            std::vector<char*> raw;
            for (std::string& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        return true;
    }
    // Waits until standard error holds `text` (or the time is up).
    bool said(const std::string& text, milliseconds limit) const {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            if (systemtest::slurp(err).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return systemtest::slurp(err).find(text) != std::string::npos;
    }
    // The exit code once it ended (128 + n for a signal it died of), nothing when it did not end
    // in time (it is then killed).
    std::optional<int> wait(milliseconds limit) {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return std::nullopt;
    }
    ~HeldTool() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!out.empty()) std::remove(out.c_str());
        if (!err.empty()) std::remove(err.c_str());
    }
};

class InstructorOwnsItsRequestsSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 94, seconds(180)));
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
    // The service's own patients that are not stopped, by id.
    std::set<int32_t> livePatients() {
        std::set<int32_t> live;
        auto list = client.listPatients(kAnswer);
        EXPECT_TRUE(list) << "the patient list was not answered\n" << p.output();
        if (!list) return live;
        for (const instructor::ListEntry& e : *list)
            if (e.words[1] != kStateStopped) live.insert(e.id);
        return live;
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    int32_t base = 0;
    instructor::InstructorClient client;
};

}  // namespace

// Ctrl-C and SIGTERM alike: the open's patient is stopped again before the tool ends with the
// signal's status, and the service holds no patient it did not hold before.
TEST_F(InstructorOwnsItsRequestsSystem, AnOpenInterruptedAfterItsRequestLeftStopsThePatientItOpened) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const std::set<int32_t> before = livePatients();
        HeldTool tool;
        ASSERT_TRUE(tool.start(base, {"open", std::to_string(kRestingAdultProfile)}, "owned-open"));
        ASSERT_TRUE(tool.said("# OpenPatient sent", kAnswer)) << systemtest::slurp(tool.err);
        ::kill(tool.pid, sig);
        const std::optional<int> code = tool.wait(seconds(90));
        const std::string err = systemtest::slurp(tool.err), out = systemtest::slurp(tool.out);
        ASSERT_TRUE(code) << "the tool did not end\n" << err;
        EXPECT_EQ(*code, 128 + sig) << "out: " << out << "\nerr: " << err;
        EXPECT_NE(err.find("which this open had opened from profile 6, was stopped again"), std::string::npos) << err;
        // The effect: no patient is left that nobody was told of.
        EXPECT_EQ(livePatients(), before) << "out: " << out << "\nerr: " << err << "\n" << p.output();
    }
}

// A training case opens and starts its patient: interrupted after its request left, it stops that
// patient again as an open does.
TEST_F(InstructorOwnsItsRequestsSystem, ATrainingCaseInterruptedAfterItsRequestLeftStopsItsPatient) {
    constexpr int kTrainingCase = 3;  // the development data's case that opens, applies and starts
    const std::set<int32_t> before = livePatients();
    HeldTool tool;
    ASSERT_TRUE(tool.start(base, {"training-case", std::to_string(kTrainingCase)}, "owned-case"));
    ASSERT_TRUE(tool.said("# run training case sent", kAnswer)) << systemtest::slurp(tool.err);
    ::kill(tool.pid, SIGTERM);
    const std::optional<int> code = tool.wait(seconds(90));
    const std::string err = systemtest::slurp(tool.err), out = systemtest::slurp(tool.out);
    ASSERT_TRUE(code) << "the tool did not end\n" << err;
    EXPECT_EQ(*code, 143) << "out: " << out << "\nerr: " << err;
    EXPECT_NE(err.find("which training case 3 had opened, was stopped again"), std::string::npos) << err;
    EXPECT_EQ(livePatients(), before) << "out: " << out << "\nerr: " << err << "\n" << p.output();
}

// A start interrupted after its request left made nothing new: it says what it did, on standard
// output as a start does, and the patient list agrees.
TEST_F(InstructorOwnsItsRequestsSystem, AStartInterruptedAfterItsRequestLeftSaysWhatItDid) {
    const auto opened = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
    HeldTool tool;
    ASSERT_TRUE(tool.start(base, {"start", hexId(*opened)}, "owned-start"));
    ASSERT_TRUE(tool.said("# start_patient sent", kAnswer)) << systemtest::slurp(tool.err);
    ::kill(tool.pid, SIGINT);
    const std::optional<int> code = tool.wait(seconds(90));
    const std::string err = systemtest::slurp(tool.err), out = systemtest::slurp(tool.out);
    ASSERT_TRUE(code) << "the tool did not end\n" << err;
    EXPECT_EQ(*code, 130) << "out: " << out << "\nerr: " << err;
    EXPECT_EQ(out, hexId(*opened) + " started\n") << err;
    auto list = client.listPatients(kAnswer);
    ASSERT_TRUE(list) << p.output();
    std::optional<int32_t> state;
    for (const instructor::ListEntry& e : *list)
        if (e.id == *opened) state = e.words[1];
    EXPECT_EQ(state, std::optional<int32_t>(kStateRunning)) << p.output();
}

// A patient of a core service this one has no connection to (none runs with that id, as none is
// known yet right after a start-up): the watch says it is not mirrored for want of a connection,
// as the service's WARNING does, and ends refused at once.
TEST_F(InstructorOwnsItsRequestsSystem, AWatchOfAPatientOfACoreServiceWithoutConnectionSaysItIsNotMirrored) {
    constexpr int32_t kNobody = 0x3D << 16;
    const size_t from = p.lines().size();
    const systemtest::ToolRun r = systemtest::runTool(base, "watch " + hexId(kNobody) + " HR", "unmirrored-watch");
    EXPECT_EQ(r.code, 1) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_NE(r.err.find("refused: watch: patient " + hexId(kNobody) +
                         " is not mirrored: no connection to core service 61 (0x003D)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("refused: the subscription: the core service has no patient"), std::string::npos) << r.err;
    EXPECT_TRUE(p.waitForLine("Patient " + hexId(kNobody) + " not mirrored: core service ", kAnswer, from))
        << p.output();
}

}  // namespace instructor_owns_its_requests_system_test
