// scripts/run itself, started as a newcomer starts it, on the programs this build made
// (PELLAMAR_RUN_BUILT: nothing installed or built) and on a port base of the test's own, with
// the test's own multicast group given as an option (the other defaults, -simtype valdo and
// -serip 127.0.0.1, must stay). Each run starts in a session of its own (its process group):
// what is left of a run afterwards is any process of that group, or any process naming the run's
// folder (build/.../run/<pid>).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace scripts_run_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartup = 240s;  // a database made anew, then Pellamar's start-up (180 s at most)
constexpr auto kEnd = 90s;

std::string buildDir() {
    std::string binary = PELLAMAR_BINARY;  // <build>/pellamar/Pellamar
    binary = binary.substr(0, binary.rfind('/'));
    return binary.substr(0, binary.rfind('/'));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One scripts/run: its pid (the leader of its own process group) and its output's file.
class ScriptRun {
public:
    ScriptRun(int32_t base, const std::string& tag) : base_(base) {
        output_ = ::testing::TempDir() + "scripts-run-" + tag + "-" + std::to_string(::getpid()) + ".log";
        const std::string script = std::string(PELLAMAR_SOURCE_DIR) + "/scripts/run";
        const std::string built = buildDir();
        const std::string baseText = std::to_string(base);
        // The group is named after the base, as the other system tests name theirs.
        const std::string group =
            "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".7";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("PELLAMAR_RUN_BUILT", built.c_str(), 1);
            ::execl("/bin/bash", "bash", script.c_str(), "-portbase", baseText.c_str(), "-grpip", group.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ScriptRun() {
        if (!ended_ && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    int32_t base() const { return base_; }
    std::string output() const { return readFile(output_); }

    bool waitForText(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            if (ended()) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Its exit status (128 + signal when a signal ended it); -1 while it runs past the limit.
    int waitEnd(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (ended()) return status_;
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    bool ended() {
        if (ended_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return ended_;
    }

private:
    int32_t base_ = 0;
    pid_t pid_ = -1;
    std::string output_;
    bool ended_ = false;
    int status_ = -1;
};

// The processes left of a run: of its process group, or naming its folder.
std::vector<std::string> leftOf(pid_t run) {
    std::vector<std::string> left;
    const std::string folder = "/run/" + std::to_string(run) + "/";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return {"/proc unreadable"};
    while (dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readFile("/proc/" + name + "/stat");
        std::string cmdline = readFile("/proc/" + name + "/cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, pgid = 0;
        fields >> state >> ppid >> pgid;
        if (state == "Z") continue;
        if (pgid == run || cmdline.find(folder) != std::string::npos) left.push_back(name + " " + cmdline);
    }
    ::closedir(proc);
    return left;
}

bool nothingLeft(pid_t run, std::vector<std::string>* left) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        *left = leftOf(run);
        if (left->empty()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// The how-to's commands, as printed: the words after "$c" of each "[run]   $c ..." line.
std::vector<std::string> howTo(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("[run]   $c ");
        if (at == std::string::npos) continue;
        std::string command = line.substr(at + 11);
        const size_t comment = command.find(" #");
        if (comment != std::string::npos) command.erase(comment);
        lines.push_back(command);
    }
    return lines;
}

int32_t freeBase() {
    const int32_t base = pellamartest::freePortBase();
    EXPECT_NE(base, 0) << "no free port base";
    return base;
}

TEST(ScriptsRunSystem, TheHowToWorksAndASecondRunInTheCheckoutLeavesTheFirstServing) {
    ScriptRun first(freeBase(), "first");
    ASSERT_TRUE(first.waitForText("From a second terminal", kStartup)) << first.output();
    const std::string started = first.output();
    // An option given keeps the other defaults; the how-to names the base given.
    EXPECT_NE(started.find("-simtype valdo"), std::string::npos) << started;
    EXPECT_NE(started.find("-serip 127.0.0.1"), std::string::npos) << started;
    EXPECT_EQ(started.find("no such service is offered"), std::string::npos)
        << "the readiness check asked for a session before the service offered it\n" << started;
    const std::vector<std::string> commands = howTo(started);
    ASSERT_EQ(commands.size(), 7u) << started;
    for (const std::string& c : commands) {
        SCOPED_TRACE(c);
        EXPECT_NE(c.find("--portbase " + std::to_string(first.base())), std::string::npos);
        const size_t base = c.find("--portbase ");
        const std::string words = c.substr(c.find(' ', base + 11) + 1);
        const systemtest::ToolRun r = systemtest::runTool(first.base(), words, "scripts-run-howto");
        EXPECT_EQ(r.code, 0) << r.out << r.err << first.output();
    }

    // A second run on another base: its own database; once it ended, the first still opens a
    // patient (its database) and lists it.
    {
        ScriptRun second(freeBase(), "second");
        ASSERT_TRUE(second.waitForText("From a second terminal", kStartup)) << second.output();
        ASSERT_EQ(::kill(-second.pid(), SIGINT), 0);
        EXPECT_EQ(second.waitEnd(kEnd), 0) << second.output();
        std::vector<std::string> left;
        EXPECT_TRUE(nothingLeft(second.pid(), &left)) << joined(left);
    }
    // A second run on the same base (a second terminal by mistake) refuses at once, naming the
    // running one.
    {
        ScriptRun again(first.base(), "again");
        EXPECT_EQ(again.waitEnd(kEnd), 1) << again.output();
        const std::string said = again.output();
        EXPECT_NE(said.find("already serves port base " + std::to_string(first.base())), std::string::npos) << said;
        EXPECT_EQ(said.find("[db] MariaDB"), std::string::npos) << "a database was started\n" << said;
    }
    const systemtest::ToolRun opened = systemtest::runTool(first.base(), "open 6", "scripts-run-open");
    EXPECT_EQ(opened.code, 0) << opened.err << first.output();
    const systemtest::ToolRun listed = systemtest::runTool(first.base(), "patients", "scripts-run-list");
    EXPECT_NE(listed.out.find(opened.out.substr(0, 10)), std::string::npos) << listed.out;

    ASSERT_EQ(::kill(-first.pid(), SIGINT), 0);
    EXPECT_EQ(first.waitEnd(kEnd), 0) << first.output();
    std::vector<std::string> left;
    EXPECT_TRUE(nothingLeft(first.pid(), &left)) << joined(left);
}

TEST(ScriptsRunSystem, ASignalAtAnyMomentLeavesNoProcessOfTheRun) {
    struct Case {
        int signal;
        std::chrono::milliseconds after;
        bool group;  // Ctrl-C reaches the terminal's process group; SIGTERM the script alone
    };
    for (const Case& c : {Case{SIGINT, 1000ms, true}, Case{SIGINT, 3000ms, true}, Case{SIGTERM, 4000ms, false},
                          Case{SIGINT, 6000ms, true}}) {
        SCOPED_TRACE(std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
                     std::to_string(c.after.count()) + " ms");
        ScriptRun run(freeBase(), "signal");
        std::this_thread::sleep_for(c.after);
        ASSERT_EQ(::kill(c.group ? -run.pid() : run.pid(), c.signal), 0);
        const int status = run.waitEnd(kEnd);
        EXPECT_NE(status, -1) << run.output();
        std::vector<std::string> left;
        EXPECT_TRUE(nothingLeft(run.pid(), &left)) << joined(left) << run.output();
        // The script says when it took the signal; nothing starts after that line.
        const std::string said = run.output();
        const size_t taken = said.find(": ending what this run started");
        EXPECT_NE(taken, std::string::npos) << said;
        if (taken == std::string::npos) continue;
        EXPECT_EQ(said.find("[run] Pellamar starts", taken), std::string::npos) << said;
        EXPECT_EQ(said.find("From a second terminal", taken), std::string::npos) << said;
        EXPECT_EQ(said.find("[db] MariaDB on", taken), std::string::npos) << said;
        // Before Pellamar runs the script ends with 128 + the signal; once it runs, with its code.
        if (said.rfind("[run] Pellamar starts", taken) == std::string::npos) {
            EXPECT_EQ(status, 128 + c.signal) << said;
        }
    }
}

}  // namespace scripts_run_test
