// Sessions that no churn can break, driven over the running service's real UI port: raw clients
// that open an application session and close at once, as fast as they can; eight loops of the
// instructor tool against patients running scenarios; idle connections that never ask for a
// session; the 129th session. Each ends with the service alive, every request answered, its
// threads and descriptors back where they were, and a SIGTERM that ends it with exit 0 within
// the 5 s shutdown bound.
//
// A plain build churns for 30 s and loops the tool for 60 s (on the tree they were written
// against, the raw churn killed the service within 2-5 s, the tool loops within about 20 s); an
// AddressSanitizer build runs 15 s and 20 s, a ThreadSanitizer build 8 s and 10 s (its reports,
// which PellamarProcess turns into failures, need no long run).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"

namespace session_churn_system_test {

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Counts, not times: a slow machine takes longer over them and proves as much.
constexpr int64_t kRawSessionsPerThread = kThreadSanitizer ? 50 : kAddressSanitizer ? 150 : 1000;
constexpr size_t kToolStepsPerLoop = kThreadSanitizer ? 4 : kAddressSanitizer ? 8 : 40;
constexpr auto kAnswer = 30s;
constexpr auto kShutdownBound = 5s;
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int32_t kScenario = 90;             // a stored scenario of the Valdo database

bool haveDatabase() {
    const char* port = std::getenv("PELLAMAR_DB_PORT");
    return port != nullptr && *port != '\0';
}

std::string groupFor(int32_t base) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".71";
}

int countEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// The names of a process's threads, for a failure's message.
std::string threadNamesOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string all;
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) return all;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((tasks + "/" + e->d_name + "/comm").c_str(), "r");
        if (f == nullptr) continue;
        char name[32] = {};
        if (std::fgets(name, sizeof name, f) != nullptr) {
            std::string n(name);
            if (!n.empty() && n.back() == '\n') n.pop_back();
            all += n + " ";
        }
        std::fclose(f);
    }
    ::closedir(d);
    return all;
}

struct Counts {
    int threads = -1;
    int descriptors = -1;
};

Counts countsOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return Counts{countEntries(proc + "/task"), countEntries(proc + "/fd")};
}

// The counts once they held still for 4 s (threads the service starts some seconds after its
// start-up, with its first patient or its first session, are in them), at most 40 s.
Counts settledCounts(pid_t pid) {
    Counts last = countsOf(pid);
    auto stableSince = std::chrono::steady_clock::now();
    const auto deadline = stableSince + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        const Counts now = countsOf(pid);
        if (now.threads != last.threads || now.descriptors != last.descriptors) {
            last = now;
            stableSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stableSince >= 4s) {
            break;
        }
    }
    return last;
}

// Polls until the process's threads and descriptors are back to `start` (or fewer); the last
// reading.
Counts countsBackTo(pid_t pid, const Counts& start, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Counts now = countsOf(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        now = countsOf(pid);
        if (now.threads <= start.threads && now.descriptors <= start.descriptors) return now;
        std::this_thread::sleep_for(200ms);
    }
    return now;
}

// A started service on a free port base of 127.0.0.1.
struct RunningService {
    pellamartest::PellamarProcess process;
    int32_t base = 0;

    bool start() {
        base = pellamartest::freePortBase();
        if (base == 0) return false;
        if (!process.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip",
                            groupFor(base)}) ||
            !process.waitForLine("Core Service started and running", 180s).has_value()) {
            return false;
        }
        // The simulation engine's RHM server opens some seconds after the start-up: its thread
        // is in the start counts.
        process.waitForLine("RHM Server] has started", 30s);
        return true;
    }
    uint16_t uiPort() const { return static_cast<uint16_t>(base + 57); }

    // SIGTERM, then the exit code and how long the end took.
    std::pair<std::optional<int>, std::chrono::milliseconds> terminate() {
        const auto from = std::chrono::steady_clock::now();
        process.signal(SIGTERM);
        auto code = process.waitExit(60s);
        return {code, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)};
    }
};

// ---- a raw client: the crossbar's frames written and read by hand ----------------------------

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The session request of an application (control frame, element code 2, {0, 0, 1, 5, 3}).
std::vector<uint8_t> sessionRequest() {
    std::vector<uint8_t> f;
    const std::vector<int32_t> payload{0, 0, 1, 5, 3};
    put32(f, 32 + 4 * static_cast<uint32_t>(payload.size()));
    put32(f, 32);
    put32(f, 3);
    put32(f, 2);
    for (int32_t w : {-1, -1, 1, -1}) put32(f, static_cast<uint32_t>(w));
    for (int32_t w : payload) put32(f, static_cast<uint32_t>(w));
    return f;
}

// A TCP connection to the UI port, from `from` (0: any address), or -1.
int connectTo(uint16_t port, const char* from = nullptr) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(s);
            return -1;
        }
    }
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool sendAll(int s, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes before the deadline.
bool readExact(int s, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd f{s, POLLIN, 0};
        if (::poll(&f, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t r = ::recv(s, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

enum class Answer { Accepted, Refused, Closed, None };

// The service's answer to a session request: its accept, its refusal (a disconnect), the
// connection closed without either, or nothing before the time-out.
Answer answerOf(int s, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint8_t header[32];
        if (!readExact(s, header, sizeof header, deadline))
            return std::chrono::steady_clock::now() >= deadline ? Answer::None : Answer::Closed;
        const uint32_t total = get32(header);
        if (total < 32 || total > 10218) return Answer::Closed;
        std::vector<uint8_t> payload(total - 32);
        if (!payload.empty() && !readExact(s, payload.data(), payload.size(), deadline)) return Answer::Closed;
        if (get32(header + 8) != 3 || payload.size() < 4) continue;  // not a control message
        const uint32_t control = get32(payload.data());
        if (control == 1) return payload.size() == 28 ? Answer::Accepted : Answer::Refused;
        if (control == 2) return Answer::Refused;
        // keep-alives: read on
    }
}

// ---- the tool ------------------------------------------------------------------------------

struct ToolResult {
    int code = -1;
    std::string output;
};

// pellamar-instructor with a 10 s bound on each wait; its exit code and output.
ToolResult runTool(int32_t base, const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const std::string portBase = std::to_string(base);
    std::vector<std::string> all{INSTRUCTOR_PROGRAM, "--portbase", portBase, "--timeout", "10"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execv(INSTRUCTOR_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ToolResult r;
    // A run that outlives every wait it may make (a watch that gets no value waits on) is ended.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool killed = false;
    for (;;) {
        pollfd f{out[0], POLLIN, 0};
        if (::poll(&f, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            r.output.append(buffer, static_cast<size_t>(n));
        }
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
            r.output += "\n(ended after 30 s)";
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
    return r;
}

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// ---- the tests -----------------------------------------------------------------------------

// Raw clients open an application session and close their connection at once (or as soon as
// the answer came), as fast as they can, from two threads. A disconnect that raced an agent's
// start once freed the agent while it was being started and aborted the service.
TEST(SessionChurn, RawSessionsOpenedAndClosedAtOnceLeaveTheServiceWhole) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    // One polite session first: whatever the first session starts for good is in the start counts.
    {
        const int c = connectTo(s.uiPort());
        ASSERT_GE(c, 0);
        ASSERT_TRUE(sendAll(c, sessionRequest()));
        ASSERT_EQ(answerOf(c, kAnswer), Answer::Accepted) << s.process.output();
        ::close(c);
    }
    const Counts start = settledCounts(s.process.pid());
    const std::string startNames = threadNamesOf(s.process.pid());

    std::atomic<int64_t> opened{0}, accepted{0}, refused{0}, unanswered{0}, failedConnects{0};
    auto loop = [&](int which) {
        for (int64_t i = 0; i < kRawSessionsPerThread; ++i) {
            const int c = connectTo(s.uiPort());
            if (c < 0) {
                ++failedConnects;
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (sendAll(c, sessionRequest())) {
                ++opened;
                // Every other session waits for its answer: each must be an accept.
                if ((i + which) % 2 == 1) {
                    switch (answerOf(c, 10s)) {
                        case Answer::Accepted: ++accepted; break;
                        case Answer::Refused: ++refused; break;
                        default: ++unanswered; break;
                    }
                }
            }
            ::close(c);
        }
    };
    std::thread first(loop, 0), second(loop, 1);
    first.join();
    second.join();

    ASSERT_FALSE(s.process.waitExit(0ms).has_value()) << "the service ended under the churn\n" << s.process.output();
    EXPECT_GT(opened.load(), kRawSessionsPerThread) << "too few sessions to mean anything";
    // Every session is answered. A refusal must come with its reason in the service's log, and
    // stay rare: a start that finds its connection already gone is refused (about one session in
    // several thousand of this churn, although its client still waited).
    if (refused.load() > 0) {
        EXPECT_NE(s.process.output().find(" refused a session from "), std::string::npos)
            << refused.load() << " refused without a reason in the log\n" << s.process.output();
        EXPECT_LE(refused.load() * 1000, accepted.load() + refused.load())
            << refused.load() << " refused of " << accepted.load() + refused.load() << " answered\n"
            << s.process.output();
    }
    EXPECT_EQ(unanswered.load(), 0) << s.process.output();
    EXPECT_EQ(failedConnects.load(), 0);
    EXPECT_GT(accepted.load(), 0);
    const Counts end = countsBackTo(s.process.pid(), start, 40s);
    EXPECT_LE(end.threads, start.threads) << "threads outlived their sessions: " << threadNamesOf(s.process.pid())
                                      << "\nat the start: " << startNames;
    EXPECT_LE(end.descriptors, start.descriptors) << "descriptors outlived their sessions";

    auto [code, took] = s.terminate();
    ASSERT_TRUE(code.has_value()) << s.process.output();
    EXPECT_EQ(*code, 0) << s.process.output();
    EXPECT_LE(took, kShutdownBound + 1s) << s.process.output();
    std::printf("raw churn: %lld sessions opened, %lld answered with an accept, %lld with a refusal\n",
                static_cast<long long>(opened.load()), static_cast<long long>(accepted.load()),
                static_cast<long long>(refused.load()));
}

// Eight loops of the instructor tool (patients, pause and resume, speed, a watch of about a
// second) against four patients that run scenarios: every command answered with exit 0.
TEST(SessionChurn, EightToolLoopsAgainstPatientsRunningScenariosAreAllAnswered) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    instructor::InstructorClient control;
    std::string error;
    ASSERT_TRUE(control.connect("127.0.0.1", s.uiPort(), kAnswer, &error)) << error;
    std::vector<int32_t> patients;
    for (int i = 0; i < 4; ++i) {
        auto id = control.openFromProfile(kRestingAdultProfile, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << s.process.output();
        auto started = control.start(*id, kAnswer);
        ASSERT_TRUE(started && *started == 1) << s.process.output();
        auto opened = control.scenarioOpen(*id, kScenario, 0x60 + i, kAnswer);
        ASSERT_TRUE(opened) << "no Open event\n" << s.process.output();
        int32_t ref = 0;
        ASSERT_TRUE(opened->integer(8, &ref));
        ASSERT_TRUE(control.scenarioStart(ref, kAnswer)) << s.process.output();
        patients.push_back(*id);
    }
    // A first round of every command: what the commands start for good is in the start counts.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"patients"}, {"watch", hexId(patients[0]), "HR", "--period-ms", "120", "--count", "2"}}) {
        const ToolResult r = runTool(s.base, args);
        ASSERT_EQ(r.code, 0) << r.output << s.process.output();
    }
    const Counts start = settledCounts(s.process.pid());
    const std::string startNames = threadNamesOf(s.process.pid());

    std::atomic<int64_t> runs{0}, refusals{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto loop = [&](int which) {
        const std::string patient = hexId(patients[static_cast<size_t>(which) % patients.size()]);
        // A pause and its resume are one step: a loop never ends with its patient paused (a watch
        // of the loop that shares the patient would then wait for values for ever).
        const std::vector<std::vector<std::vector<std::string>>> steps{
            {{"patients"}},
            {{"pause", patient}, {"resume", patient}},
            {{"speed", patient, "1"}},
            {{"watch", patient, "HR", "--period-ms", "120", "--count", "8"}}};
        for (size_t step = 0; step < kToolStepsPerLoop; ++step) {
            for (const auto& args : steps[(static_cast<size_t>(which) + step) % steps.size()]) {
                const ToolResult r = runTool(s.base, args);
                ++runs;
                // A refusal with its reason is an answer (a speed change while the loop that
                // shares the patient has paused it is refused, and says so).
                if (r.code == 1 && r.output.find("refused: ") != std::string::npos) {
                    ++refusals;
                } else if (r.code != 0) {
                    std::lock_guard<std::mutex> g(failuresLock);
                    failures.push_back(args[0] + " exited " + std::to_string(r.code) + ": " + r.output);
                }
            }
        }
    };
    std::vector<std::thread> loops;
    for (int i = 0; i < 8; ++i) loops.emplace_back(loop, i);
    for (auto& t : loops) t.join();

    ASSERT_FALSE(s.process.waitExit(0ms).has_value()) << "the service ended under the tool loops\n"
                                                      << s.process.output();
    std::string said;
    for (size_t i = 0; i < failures.size() && i < 10; ++i) said += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs.load() << " commands failed:\n"
                                  << said << s.process.output();
    std::printf("tool loops: %lld commands, %lld refused with a reason\n", static_cast<long long>(runs.load()),
                static_cast<long long>(refusals.load()));
    const Counts end = countsBackTo(s.process.pid(), start, 40s);
    EXPECT_LE(end.threads, start.threads) << "threads outlived their sessions: " << threadNamesOf(s.process.pid())
                                      << "\nat the start: " << startNames;
    EXPECT_LE(end.descriptors, start.descriptors) << "descriptors outlived their sessions";

    control.close();
    auto [code, took] = s.terminate();
    ASSERT_TRUE(code.has_value()) << s.process.output();
    EXPECT_EQ(*code, 0) << s.process.output();
    EXPECT_LE(took, kShutdownBound + 1s) << s.process.output();
}

// 200 connections of another host (127.0.0.2) that never ask for a session: those past the
// per-address bound are closed at once, the rest once their time to ask ran out (3 s), and an
// instructor is served throughout. The refusals are said in a few WARNINGs, not one each. Whether
// the bound is met depends on how fast the service takes the connections (a service that takes
// fewer than 64 in 3 s closes each in its time and refuses none): the crossbar's own test holds
// the bound; here a refusal, when there is one, must name the address.
TEST(SessionLimits, IdleConnectionsDoNotLockAnInstructorOut) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    const Counts start = settledCounts(s.process.pid());
    const size_t from = s.process.lines().size();
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int c = connectTo(s.uiPort(), "127.0.0.2");
        if (c >= 0) idle.push_back(c);
        // Paced a little, so that the service's accept keeps up (connections the kernel drops
        // from a full listen queue never reach the service, and say nothing about it).
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(idle.size(), 150u) << "the idle connections could not be made";
    for (int i = 0; i < 5; ++i) {
        const ToolResult r = runTool(s.base, {"patients"});
        EXPECT_EQ(r.code, 0) << "run " << i << ": " << r.output << s.process.output();
        std::this_thread::sleep_for(500ms);
    }
    // The service keeps none of them beyond their time to ask (3 s) and a margin: its
    // descriptors and threads are back where they were. (Not every client reads an end: a
    // connection the kernel dropped from a full listen queue looks open to its client, but the
    // service never had it.)
    const Counts end = countsBackTo(s.process.pid(), start, 10s);
    EXPECT_LE(end.descriptors, start.descriptors) << "idle connections kept\n" << s.process.output();
    EXPECT_LE(end.threads, start.threads) << "idle connections kept\n" << s.process.output();
    for (int c : idle) ::close(c);
    EXPECT_TRUE(s.process.waitForLine("no session request within 3 s", 0ms, from)) << s.process.output();
    if (s.process.waitForLine("have not asked for their session yet", 0ms, from)) {
        EXPECT_TRUE(s.process.waitForLine("refused a connection from 127.0.0.2", 0ms, from)) << s.process.output();
    }
    size_t warnings = 0;
    const auto lines = s.process.lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find("127.0.0.2") != std::string::npos) ++warnings;
    EXPECT_LE(warnings, 6u) << "a WARNING per refusal\n" << s.process.output();
    // And an instructor is still served.
    const ToolResult after = runTool(s.base, {"patients"});
    EXPECT_EQ(after.code, 0) << after.output;

    const auto code = s.terminate().first;
    ASSERT_TRUE(code.has_value()) << s.process.output();
    EXPECT_EQ(*code, 0) << s.process.output();
}

// 128 sessions in use: the 129th client is told at once (the protocol's refusal), not left to
// time out, and the service names it in a WARNING.
TEST(SessionLimits, TheHundredTwentyNinthClientIsToldWithinASecond) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    std::vector<int> sessions;
    for (int i = 0; i < 128; ++i) {
        const int c = connectTo(s.uiPort());
        ASSERT_GE(c, 0);
        ASSERT_TRUE(sendAll(c, sessionRequest()));
        ASSERT_EQ(answerOf(c, kAnswer), Answer::Accepted) << "session " << i << "\n" << s.process.output();
        sessions.push_back(c);
    }
    const int extra = connectTo(s.uiPort());
    ASSERT_GE(extra, 0);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(extra, sessionRequest()));
    const Answer answer = answerOf(extra, 10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(answer == Answer::Refused || answer == Answer::Closed) << "a 129th session was opened";
    EXPECT_LT(took, 1s) << "the refusal came late";
    EXPECT_TRUE(s.process.waitForLine("all 128 agents are in use", 10s)) << s.process.output();
    ::close(extra);
    for (int c : sessions) ::close(c);

    const auto code = s.terminate().first;
    ASSERT_TRUE(code.has_value()) << s.process.output();
    EXPECT_EQ(*code, 0) << s.process.output();
}

// A SIGTERM 0.2 s after the start ends the start-up at its next step: exit 0 within the 5 s bound,
// and the service never says it runs. The signal goes once the program has written its first line
// too (a sanitizer build on a loaded machine may not have reached its own code 0.2 s after the
// start, and a signal before that ends any program).
TEST(StartupSignals, SigtermJustAfterTheStartEndsTheStartUpWithExitZero) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    pellamartest::PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip",
                         groupFor(base)}));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(p.waitForLine("Pellamar built", 30s)) << p.output();
    const auto from = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    auto code = p.waitExit(30s);
    const auto took = std::chrono::steady_clock::now() - from;
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
    EXPECT_LE(took, kShutdownBound) << p.output();
    EXPECT_FALSE(p.waitForLine("Core Service started and running", 0ms)) << p.output();
}

}  // namespace

}  // namespace session_churn_system_test
