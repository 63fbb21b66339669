// scripts/run itself, started as a newcomer starts it, on the programs this build made
// (PELLAMAR_RUN_BUILT: nothing installed or built) and on a port base of the test's own, with
// the test's own multicast group given as an option (the other defaults, -simtype valdo and
// -serip 127.0.0.1, must stay), or with the group the script takes for that base. Each run starts in a session of its own (its process group):
// what is left of a run afterwards is any process of that group, or any process naming the run's
// folder (build/.../run/<pid>).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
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
    // `piped`: its output goes into a pipe this test reads (a terminal, or `| tee`), which the test
    // may close (the terminal gone) while the run goes on. `groupGiven`: false leaves -grpip out.
    ScriptRun(int32_t base, const std::string& tag, const std::vector<std::string>& more = {}, bool piped = false,
              bool groupGiven = true)
        : base_(base) {
        output_ = ::testing::TempDir() + "scripts-run-" + tag + "-" + std::to_string(::getpid()) + ".log";
        const std::string script = std::string(PELLAMAR_SOURCE_DIR) + "/scripts/run";
        const std::string built = buildDir();
        const std::string baseText = std::to_string(base);
        // The group is named after the base, as the other system tests name theirs.
        const std::string group =
            "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".7";
        int ends[2] = {-1, -1};
        if (piped && ::pipe(ends) != 0) ends[0] = ends[1] = -1;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            // As a shell starts it: SIGPIPE as the system's default and no signal blocked (this
            // test program's may differ, and a signal ignored when bash starts cannot be trapped).
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The reading end is the test's alone: once it closes it, the pipe is broken.
            if (piped) ::close(ends[0]);
            const int fd = piped ? ends[1] : ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("PELLAMAR_RUN_BUILT", built.c_str(), 1);
            std::vector<std::string> words{"bash", script, "-portbase", baseText};
            if (groupGiven) words.insert(words.end(), {"-grpip", group});
            words.insert(words.end(), more.begin(), more.end());
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv("/bin/bash", argv.data());
            ::_exit(127);
        }
        if (piped) {
            ::close(ends[1]);
            reader_ = ends[0];
            ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~ScriptRun() {
        closeReader();
        if (!ended_ && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    int32_t base() const { return base_; }
    std::string output() {
        if (reader_ < 0) return piped_.empty() ? readFile(output_) : piped_;
        char b[4096];
        for (ssize_t n; (n = ::read(reader_, b, sizeof b)) > 0;) piped_.append(b, static_cast<size_t>(n));
        return piped_;
    }
    // The reading end goes: every later write of the run meets a broken pipe.
    void closeReader() {
        if (reader_ < 0) return;
        output();
        ::close(reader_);
        reader_ = -1;
    }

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
    int reader_ = -1;
    std::string piped_;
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
        EXPECT_EQ(second.waitEnd(kEnd), 130) << second.output();
        std::vector<std::string> left;
        EXPECT_TRUE(nothingLeft(second.pid(), &left)) << joined(left);
    }
    // A second run on the same base (a second terminal by mistake), or on a base whose ports
    // overlap the first's (its base + 60 is the first's UI-client port, or its RHM port),
    // refuses at once, naming the running one with the base it serves.
    for (const int32_t offset : {0, -3, 20}) {
        SCOPED_TRACE("a second run on base " + std::to_string(first.base() + offset));
        ScriptRun again(first.base() + offset, "again");
        EXPECT_EQ(again.waitEnd(kEnd), 1) << again.output();
        const std::string said = again.output();
        EXPECT_NE(said.find("already serves port base " + std::to_string(first.base()) + ":"), std::string::npos)
            << said;
        EXPECT_NE(said.find("--portbase " + std::to_string(first.base()) + " patients"), std::string::npos) << said;
        EXPECT_EQ(said.find("[db] MariaDB"), std::string::npos) << "a database was started\n" << said;
        // Each port it holds names it the same way, with its run folder; the kernel's reserved
        // ports are no remedy against a run of this checkout and are not offered.
        EXPECT_NE(said.find("is held by: a Pellamar of this checkout (pid "), std::string::npos) << said;
        EXPECT_NE(said.find(", run folder " + buildDir() + "/run/" + std::to_string(first.pid()) +
                            ") serving port base " + std::to_string(first.base())),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("ip_local_reserved_ports"), std::string::npos) << said;
    }
    const systemtest::ToolRun opened = systemtest::runTool(first.base(), "open 6", "scripts-run-open");
    EXPECT_EQ(opened.code, 0) << opened.err << first.output();
    const systemtest::ToolRun listed = systemtest::runTool(first.base(), "patients", "scripts-run-list");
    EXPECT_NE(listed.out.find(opened.out.substr(0, 10)), std::string::npos) << listed.out;

    // Ctrl-C once Pellamar runs: the script's status is the signal's.
    ASSERT_EQ(::kill(-first.pid(), SIGINT), 0);
    EXPECT_EQ(first.waitEnd(kEnd), 130) << first.output();
    std::vector<std::string> left;
    EXPECT_TRUE(nothingLeft(first.pid(), &left)) << joined(left);
}

// The multicast group a run started Pellamar on, from the line that says so ("" when none).
std::string groupOf(const std::string& output) {
    static const std::regex given(R"re(\[run\] Pellamar starts \([^)]* -grpip ([0-9.]+))re");
    std::smatch m;
    return std::regex_search(output, m, given) ? m[1].str() : std::string();
}

// The ids of the patients a run's service lists.
std::vector<std::string> patientsOf(int32_t base) {
    const systemtest::ToolRun r = systemtest::runTool(base, "patients", "scripts-run-apart-list");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0x", 0) == 0) ids.push_back(line.substr(0, line.find(' ')));
    return ids;
}

// Two runs on two bases, given neither -grpip nor -csid, are two simulators apart: each on its
// base's own group of the organisation-local range (the same base always the same group), neither
// hears the other as a core service with its id, and each lists only the patients opened on it.
// A third run given the first's group (an explicit -grpip replaces that default only; the id
// stays 1) is heard by the first: by then the second had had the first's announcements for
// longer, and heard none.
TEST(ScriptsRunSystem, TwoRunsOnTwoBasesAreApartUnlessGivenOneGroup) {
    ScriptRun a(freeBase(), "apart-a", {}, false, false);
    ASSERT_TRUE(a.waitForText("From a second terminal", kStartup)) << a.output();
    ScriptRun b(freeBase(), "apart-b", {}, false, false);
    ASSERT_TRUE(b.waitForText("From a second terminal", kStartup)) << b.output();
    ASSERT_NE(a.base(), b.base());
    // The group the script's own rule gives a base (a multiple of 128 ends in 128).
    auto groupFor = [](int32_t base) {
        return "239." + std::to_string(192 + base / 16384) + "." + std::to_string(base / 128 % 128) + "." +
               std::to_string(base % 128 == 0 ? 128 : base % 128);
    };
    for (ScriptRun* run : {&a, &b}) {
        SCOPED_TRACE("base " + std::to_string(run->base()));
        EXPECT_EQ(groupOf(run->output()), groupFor(run->base())) << run->output();
    }

    for (const char* words : {"open 6", "open 6"}) {
        const systemtest::ToolRun r = systemtest::runTool(a.base(), words, "scripts-run-apart-open");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    const systemtest::ToolRun opened = systemtest::runTool(b.base(), "open 6", "scripts-run-apart-open");
    EXPECT_EQ(opened.code, 0) << opened.out << opened.err;
    EXPECT_EQ(patientsOf(a.base()), (std::vector<std::string>{"0x00010000", "0x00010001"}));
    EXPECT_EQ(patientsOf(b.base()), (std::vector<std::string>{"0x00010000"}));

    const std::string group = groupFor(a.base());
    ScriptRun together(freeBase(), "apart-together", {"-grpip", group}, false, false);
    ASSERT_TRUE(together.waitForText("From a second terminal", kStartup)) << together.output();
    EXPECT_EQ(groupOf(together.output()), group) << together.output();
    const std::string heard = "Another core service with our id 1 (0x1) is on the group, at 127.0.0.1:";
    EXPECT_TRUE(a.waitForText(heard + std::to_string(together.base() + 60), kEnd)) << a.output();
    const std::string first = a.output();
    EXPECT_EQ(first.find(heard + std::to_string(b.base() + 60)), std::string::npos) << first;
    const std::string second = b.output();
    EXPECT_EQ(second.find("Another core service with our id"), std::string::npos) << second;

    for (ScriptRun* run : {&together, &b, &a}) {
        ASSERT_EQ(::kill(-run->pid(), SIGINT), 0);
        EXPECT_EQ(run->waitEnd(kEnd), 130) << run->output();
        std::vector<std::string> left;
        EXPECT_TRUE(nothingLeft(run->pid(), &left)) << joined(left);
    }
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
        // Whenever the signal came (before Pellamar runs, or once it runs and ended in order),
        // the script ends with 128 + the signal.
        EXPECT_EQ(status, 128 + c.signal) << said;
    }
}

// A run whose script alone is killed (SIGKILL: no trap runs) leaves its Pellamar serving on its
// database. A later run on its base is refused, naming that Pellamar and how to end what is left
// of the run. A later run on another base (here of the one other simulator type of the
// development databases whose patients run in hardware hosts, with no simulation engine and no
// RHM port) leaves that folder alone, says so in the same words, and prints its own how-to, each
// line of which works. Its Pellamar killed outright too, the next run ends the database server
// left alone in the folder and removes the folder, saying so.
TEST(ScriptsRunSystem, ARunWhoseScriptWasKilledKeepsItsDatabaseAndAWvnRunPrintsItsHowTo) {
    ScriptRun killed(freeBase(), "killed");
    ASSERT_TRUE(killed.waitForText("From a second terminal", kStartup)) << killed.output();
    const std::string folder = buildDir() + "/run/" + std::to_string(killed.pid());
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.waitEnd(kEnd), 128 + SIGKILL);
    // What is left of it (its group: Pellamar, its output's copies, its database) is ended on any
    // way out of the test, a failed check's too.
    struct EndLeft {
        pid_t group;
        std::string folder;
        ~EndLeft() {
            ::kill(-group, SIGKILL);
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } endLeft{killed.pid(), folder};
    // What lives on of it: its Pellamar and the database server of its folder.
    std::string pellamar, database;
    for (const std::string& p : leftOf(killed.pid())) {
        const std::string pid = p.substr(0, p.find(' '));
        if (p.find("/pellamar/Pellamar ") != std::string::npos) pellamar = pid;
        if (p.find(" --datadir=" + folder + "/") != std::string::npos && p.find("mariadbd") != std::string::npos)
            database = pid;
    }
    ASSERT_FALSE(pellamar.empty()) << joined(leftOf(killed.pid()));
    ASSERT_FALSE(database.empty()) << joined(leftOf(killed.pid()));

    // A run on its base ends at once, naming that Pellamar with its run folder and the base it
    // serves, and how to end it and its database server. A later run on another base (below)
    // leaves the folder, naming the same.
    {
        ScriptRun again(killed.base(), "again-killed");
        EXPECT_EQ(again.waitEnd(kEnd), 1) << again.output();
        const std::string named = again.output();
        EXPECT_NE(named.find("A Pellamar of this checkout (pid " + pellamar + ", run folder " + folder +
                             ") already serves port base " + std::to_string(killed.base()) + ":"),
                  std::string::npos)
            << named;
        EXPECT_NE(named.find("End them with: kill " + pellamar + "; then kill " + database), std::string::npos)
            << named;
        EXPECT_EQ(named.find("[db] MariaDB"), std::string::npos) << "a database was started\n" << named;
    }

    {
        ScriptRun wvn(freeBase(), "wvn", {"-simtype", "wvn"});
        ASSERT_TRUE(wvn.waitForText("From a second terminal", kStartup)) << wvn.output();
        const std::string said = wvn.output();
        // The folder is named with what lives on of its run: its Pellamar, not a copy of its output.
        EXPECT_NE(said.find(folder + " belongs to a run whose script has ended: left as it is; its Pellamar (pid " +
                            pellamar + ", port base " + std::to_string(killed.base()) + ") and its database server (pid " +
                            database + ") live on. End them with: kill " + pellamar + "; then kill " + database),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("it runs no simulation engine for -simtype wvn, so it has no RHM port"), std::string::npos)
            << said;
        // No line of the run speaks of an RHM port it waits for: it has none.
        const size_t starts = said.find("[run] Pellamar starts");
        ASSERT_NE(starts, std::string::npos) << said;
        EXPECT_EQ(said.substr(starts, said.find('\n', starts) - starts).find("RHM"), std::string::npos) << said;
        const std::vector<std::string> commands = howTo(said);
        ASSERT_EQ(commands.size(), 5u) << said;
        for (const std::string& c : commands) {
            SCOPED_TRACE(c);
            const size_t base = c.find("--portbase ");
            ASSERT_NE(base, std::string::npos);
            const std::string words = c.substr(c.find(' ', base + 11) + 1);
            const systemtest::ToolRun r = systemtest::runTool(wvn.base(), words, "scripts-run-wvn");
            EXPECT_EQ(r.code, 0) << r.out << r.err << wvn.output();
        }
        ASSERT_EQ(::kill(-wvn.pid(), SIGINT), 0);
        EXPECT_EQ(wvn.waitEnd(kEnd), 130) << wvn.output();
    }
    // The killed run's Pellamar still opens a patient from its own database (its folder kept).
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/mariadb")) << folder;
    const systemtest::ToolRun opened = systemtest::runTool(killed.base(), "open 6", "scripts-run-killed-open");
    EXPECT_EQ(opened.code, 0) << opened.out << opened.err;

    // Its Pellamar killed outright as well, only the database server of its folder lives on: the
    // next run ends it and removes the folder, saying so in one line.
    ::kill(std::stoi(pellamar), SIGKILL);
    const auto deadline = Clock::now() + kEnd;
    while (Clock::now() < deadline && leftOf(killed.pid()).size() > 1) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(leftOf(killed.pid()).size(), 1u) << joined(leftOf(killed.pid()));
    {
        // Another test's run that starts meanwhile in this build folder may end the server and
        // remove the folder first (every run clears what earlier runs left); the line is then its.
        const bool stillThere = std::filesystem::exists(folder + "/mariadb") && ::kill(std::stoi(database), 0) == 0;
        ScriptRun next(freeBase(), "after-killed");
        ASSERT_TRUE(next.waitForText("From a second terminal", kStartup)) << next.output();
        if (stillThere) {
            EXPECT_NE(next.output().find("[run] ended the database server (pid " + database +
                                         ") left by an earlier run in " + folder + "\n"),
                      std::string::npos)
                << next.output();
        }
        ASSERT_EQ(::kill(-next.pid(), SIGINT), 0);
        EXPECT_EQ(next.waitEnd(kEnd), 130) << next.output();
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    std::vector<std::string> left;
    EXPECT_TRUE(nothingLeft(killed.pid(), &left)) << joined(left);
}

// A run whose output's reader went away (its terminal closed, or `scripts/run | head`) goes on:
// Pellamar keeps answering instructors though its log lines meet a broken pipe (the run's own
// copy of them is still written), and a SIGTERM to the script still ends everything it started,
// with 143, though its own lines about it meet the broken pipe too.
TEST(ScriptsRunSystem, ARunWhoseOutputsReaderWentAwayServesOnAndEndsWhole) {
    ScriptRun run(freeBase(), "piped", {}, true);
    ASSERT_TRUE(run.waitForText("From a second terminal", kStartup)) << run.output();
    run.closeReader();
    // Each session writes log lines; the third answer comes from a Pellamar still running.
    for (const char* words : {"open 6", "patients", "patients"}) {
        SCOPED_TRACE(words);
        const systemtest::ToolRun r = systemtest::runTool(run.base(), words, "scripts-run-piped");
        EXPECT_EQ(r.code, 0) << r.out << r.err << run.output();
    }
    const std::string copy = readFile(buildDir() + "/run/" + std::to_string(run.pid()) + "/pellamar.log");
    EXPECT_NE(copy.find("OpenPatient"), std::string::npos) << "the run's copy of the log stopped\n" << copy.size();
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.waitEnd(kEnd), 143);
    std::vector<std::string> left;
    EXPECT_TRUE(nothingLeft(run.pid(), &left)) << joined(left);
}

// The options Pellamar itself reads (its command line's source) and every simulator type code it
// knows are taken; any other word, a -simtype it does not know, an option without its value or
// with a value Pellamar would not read ends the script at once with exit 2, naming the word and
// the accepted forms, before anything starts.
// A closed connection whose local end was the port (a client bound to it, as any program's
// outgoing connection in the ephemeral range is), left in TIME-WAIT: Linux refuses Pellamar's
// listener that port until the kernel lets the connection go, so the script names it as the
// holder before anything starts, with what to do.
TEST(ScriptsRunSystem, AClosedConnectionInTimeWaitOnAPortIsNamedBeforeAnythingStarts) {
    const int32_t base = freeBase();
    const int port = base + 60;
    auto address = [](int p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        return a;
    };
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = address(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof any;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own = address(port);
    ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << std::strerror(errno);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The client's end closes first: it is the one left in TIME-WAIT.
    ::close(client);
    char none;
    ASSERT_EQ(::read(accepted, &none, 1), 0);
    ::close(accepted);
    ::close(listener);

    ScriptRun run(base, "time-wait");
    EXPECT_EQ(run.waitEnd(kEnd), 1) << run.output();
    const std::string said = run.output();
    EXPECT_NE(said.find("port " + std::to_string(port) + " (inter-core-service TCP port, base + 60) is held by: a "
                        "closed connection to 127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + " in TIME-WAIT"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("scripts/run -portbase "), std::string::npos) << said;
    EXPECT_EQ(said.find("[db]"), std::string::npos) << "a database was started\n" << said;
    // Holders are joined by "; " alone: a holder's own text keeps its single spaces.
    EXPECT_NE(said.find("it frees itself; wait a minute"), std::string::npos) << said;
    EXPECT_EQ(said.find(";  "), std::string::npos) << said;
}

// The closed sessions of an earlier Pellamar on the same ports (connections its listener, which
// binds with address reuse, accepted and then closed first, left in TIME-WAIT) hold nothing:
// Pellamar's listener binds over them, so a run started at once on the same base starts.
TEST(ScriptsRunSystem, ClosedConnectionsThatAskedForReuseDoNotHoldThePort) {
    const int32_t base = freeBase();
    const int port = base + 57;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    for (int i = 0; i < 3; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        const int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        // The service's end closes first, as it does to a refused or idle client: that end, on
        // the port, is the one left in TIME-WAIT.
        ::close(accepted);
        char none;
        ASSERT_EQ(::read(client, &none, 1), 0);
        ::close(client);
    }
    ::close(listener);
    std::string look;
    if (FILE* ss = ::popen(("ss -Hnt state time-wait '( sport = :" + std::to_string(port) + " )'").c_str(), "r")) {
        char b[512];
        for (size_t n; (n = std::fread(b, 1, sizeof b, ss)) > 0;) look.append(b, n);
        ::pclose(ss);
    }
    ASSERT_NE(look.find(":" + std::to_string(port)), std::string::npos) << "no connection was left in TIME-WAIT\n" << look;

    ScriptRun run(base, "reused-time-wait");
    ASSERT_TRUE(run.waitForText("From a second terminal", kStartup)) << run.output();
    EXPECT_EQ(run.output().find("in TIME-WAIT"), std::string::npos) << run.output();
    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    EXPECT_EQ(run.waitEnd(kEnd), 130) << run.output();
}

// Ctrl-C reaches the run's whole process group, the copies of Pellamar's output among them:
// Pellamar's own lines about its orderly stop still reach the terminal.
TEST(ScriptsRunSystem, CtrlCToTheWholeGroupKeepsPellamarsLinesAboutItsStop) {
    ScriptRun run(freeBase(), "ctrl-c-lines");
    ASSERT_TRUE(run.waitForText("From a second terminal", kStartup)) << run.output();
    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    EXPECT_EQ(run.waitEnd(kEnd), 130) << run.output();
    EXPECT_TRUE(run.waitForText("Core Service shutdown ended in", 10s)) << run.output();
}

// Pellamar reads an address part with leading zeros as its decimal number (127.0.0.010 is
// 127.0.0.10, where it listens): the script waits for it and prints its how-to at that address.
TEST(ScriptsRunSystem, AnAddressWithLeadingZerosIsUsedAsPellamarReadsIt) {
    ScriptRun run(freeBase(), "leading-zeros", {"-serip", "127.0.0.010"});
    ASSERT_TRUE(run.waitForText("From a second terminal", kStartup)) << run.output();
    const std::string said = run.output();
    EXPECT_NE(said.find("[run] Pellamar answers instructors on 127.0.0.10:" + std::to_string(run.base() + 57) + ";"),
              std::string::npos)
        << said;
    const std::vector<std::string> commands = howTo(said);
    ASSERT_FALSE(commands.empty()) << said;
    for (const std::string& c : commands) EXPECT_NE(c.find("--host 127.0.0.10 "), std::string::npos) << c;
    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    EXPECT_EQ(run.waitEnd(kEnd), 130) << run.output();
}

// A start-up step that fails once the database runs (the RHM server given an address this
// machine does not have) ends the run at once, well within the script's readiness wait: the
// step's line is said and nothing of the run is left.
TEST(ScriptsRunSystem, AFailedStartUpStepEndsTheRunAtOnce) {
    ScriptRun run(freeBase(), "failed-step", {"-rhmip", "192.0.2.1"});
    EXPECT_EQ(run.waitEnd(kEnd), 1) << run.output();
    EXPECT_NE(run.output().find("[run] Pellamar did not start: Start-up step 'RHM server' failed: address 192.0.2.1 "
                                "is not an address of this machine (" + std::string(std::strerror(EADDRNOTAVAIL)) + ")"),
              std::string::npos)
        << run.output();
    // The advice names the address option, not another port base.
    EXPECT_NE(run.output().find("[run] Give -rhmip an address of this machine"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("is not free"), std::string::npos) << run.output();
    std::vector<std::string> left;
    EXPECT_TRUE(nothingLeft(run.pid(), &left)) << joined(left);
}

TEST(ScriptsRunSystem, EveryOptionPellamarHasIsTakenAndAnyOtherWordIsRefusedAtOnce) {
    const std::string source = readFile(std::string(PELLAMAR_SOURCE_DIR) + "/coreservice/CoreApplication.cpp");
    std::vector<std::string> options, codes;
    const std::regex option(R"re(std::strcmp\(arg, "(-[a-z]+)"\) == 0)re");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), option); it != std::sregex_iterator(); ++it)
        options.push_back((*it)[1]);
    const size_t table = source.find("kSimulatorCodes[] = {");
    ASSERT_NE(table, std::string::npos);
    const std::string rows = source.substr(table, source.find("};", table) - table);
    const std::regex code(R"re(\{"([a-z]+)", [0-9]+\})re");
    for (auto it = std::sregex_iterator(rows.begin(), rows.end(), code); it != std::sregex_iterator(); ++it)
        codes.push_back((*it)[1]);
    ASSERT_GE(options.size(), 20u) << "the option names were not found in CoreApplication.cpp";
    ASSERT_GE(codes.size(), 16u);

    const int32_t base = freeBase();
    // A script run to its end within kEnd: its status and output.
    auto refused = [&](std::vector<std::string> words, const std::string& tag) {
        ScriptRun run(base, tag, words);
        const int status = run.waitEnd(kEnd);
        return std::pair<int, std::string>{status, run.output()};
    };
    // A value Pellamar reads, for each option that takes one.
    auto valueOf = [](const std::string& o) -> std::string {
        if (o == "-csid") return "2";
        if (o == "-csname" || o == "-trace") return "7";
        if (o == "-portbase") return "20000";
        if (o == "-simtype") return "valdo";
        if (o == "-grpip") return "239.1.2.3";
        if (o.find("ip") != std::string::npos) return "127.0.0.1";
        return "";
    };
    // Each option and code is taken: the word refused is the one after it.
    std::vector<std::vector<std::string>> taken;
    for (const std::string& o : options) {
        const std::string v = valueOf(o);
        taken.push_back(v.empty() ? std::vector<std::string>{o} : std::vector<std::string>{o, v});
    }
    taken.push_back({"-portbase", "020000"});  // decimal with a leading zero, as Pellamar reads it
    for (std::string c : codes) {
        taken.push_back({"-simtype", c});
        for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        taken.push_back({"-simtype", c});
    }
    for (std::vector<std::string> words : taken) {
        SCOPED_TRACE(words[0] + (words.size() > 1 ? " " + words[1] : ""));
        words.push_back("-notanoption");
        const auto [status, said] = refused(words, "taken");
        EXPECT_EQ(status, 2) << said;
        // The run gives -portbase and -grpip itself: given again, they are refused as twice given.
        const bool twice = words[0] == "-portbase" || words[0] == "-grpip";
        EXPECT_NE(said.find(twice ? words[0] + " is given twice" : "unknown option '-notanoption'"), std::string::npos)
            << said;
    }
    struct Mistake {
        std::vector<std::string> words;
        std::string named;
    };
    const std::vector<Mistake> mistakes = {
        {{"-portbase=35000"}, "unknown option '-portbase=35000'"},
        {{"-bogus"}, "unknown option '-bogus'"},
        {{"portbase", "35000"}, "unknown option 'portbase'"},
        {{"-simtype", "nosuch"}, "-simtype 'nosuch' is no simulator type"},
        {{"-simtype"}, "-simtype needs a value after it"},
        {{"-csname", "-noefield"}, "-csname needs a value after it"},
        {{"-serip", "localhost"}, "-serip takes an IPv4 address"},
        {{"-rhmip", "10.0.0.255"}, "-rhmip takes an IPv4 address"},
        {{"-csid", "40000"}, "-csid takes a whole number from 1 to 32767, not '40000'"},
    };
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(m.words[0]);
        const auto [status, said] = refused(m.words, "mistake");
        EXPECT_EQ(status, 2) << said;
        EXPECT_NE(said.find(m.named), std::string::npos) << said;
        // The accepted forms, all of them.
        for (const std::string& o : options) EXPECT_NE(said.find(" " + o + " "), std::string::npos) << o << "\n" << said;
        for (const std::string& c : codes) EXPECT_NE(said.find(" " + c), std::string::npos) << c << "\n" << said;
        EXPECT_EQ(said.find("[db]"), std::string::npos) << "a database was started\n" << said;
        EXPECT_EQ(said.find("[run] Pellamar starts"), std::string::npos) << said;
    }
}

}  // namespace scripts_run_test
