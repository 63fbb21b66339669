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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"
#include "RunDelay.h"
#include "SanitizerBuild.h"
#include "ServiceReady.h"

namespace session_churn_system_test {

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Counts, not times: a slow machine takes longer over them and proves as much.
constexpr int64_t kRawSessionsPerThread = kThreadSanitizer ? 50 : kAddressSanitizer ? 150 : 1000;
constexpr size_t kToolStepsPerLoop = kThreadSanitizer ? 4 : kAddressSanitizer ? 8 : 40;
constexpr auto kAnswer = 30s;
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
            !pellamartest::startedAndReady(process, 180s)) {
            return false;
        }
        return true;
    }
    uint16_t uiPort() const { return static_cast<uint16_t>(base + 57); }

    // SIGTERM, then the exit code and how long the end took from when the service took it.
    pellamartest::Ending terminate() { return pellamartest::terminateAndMeasure(process); }
};

// The end's bound as the program promises it: 5 s of its own time from taking SIGTERM (the wall
// time less what its threads waited for a processor, which it measures and says; exit 1 and an
// ERROR past it, which the exit code checks), and as the test saw it within the promise and the
// slack a loaded machine needs (either process left unscheduled).
// A start-up ended by the signal ends at its next step, before its parts run: it says no measure,
// and its wall time (by its own stamps) is held to the bound (`started` false).
void expectEndWithinItsBound(const pellamartest::Ending& end, pellamartest::PellamarProcess& p, bool started = true) {
    EXPECT_FALSE(p.waitForLine("did not end within", 0ms)) << p.output();
    ASSERT_TRUE(end.programSeconds.has_value()) << "no stamped line of the end\n" << p.output();
    if (started) {
        ASSERT_TRUE(end.ownSeconds.has_value()) << "the program did not say how long its end took\n" << p.output();
        EXPECT_LE(*end.ownSeconds, *end.programSeconds + 0.5) << "its own time is part of its wall time\n" << p.output();
    }
    const double own = started ? *end.ownSeconds : *end.programSeconds;
    EXPECT_LE(own, std::chrono::duration<double>(pellamartest::kShutdownPromise).count()) << p.output();
    EXPECT_LE(end.seen, pellamartest::kShutdownPromise + pellamartest::kShutdownLoadSlack) << p.output();
}

// ---- a raw client: the crossbar's frames written and read by hand ----------------------------

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The session request of an application (control frame, element code 2, {0, 0, 1, 5, service}).
std::vector<uint8_t> sessionRequest(int32_t service = 3) {
    std::vector<uint8_t> f;
    const std::vector<int32_t> payload{0, 0, 1, 5, service};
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

// The local port of a connected socket (0 when it cannot be read).
uint16_t localPortOf(int s) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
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
    // The local port of each waiting client that was refused: its refusal is looked for in the
    // service's log by that port, never by any refusal's line.
    std::mutex refusedLock;
    std::vector<uint16_t> refusedPorts;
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
                    switch (answerOf(c, kAnswer)) {
                        case Answer::Accepted: ++accepted; break;
                        case Answer::Refused: {
                            ++refused;
                            std::lock_guard<std::mutex> g(refusedLock);
                            refusedPorts.push_back(localPortOf(c));
                            break;
                        }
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
    // Every session whose client waits for its answer is accepted: a client that asked and
    // waited is never refused, whatever the clients around it do. Each refusal is shown with
    // its own reason, the service's WARNING naming that client's address and port.
    EXPECT_EQ(refused.load(), 0) << refused.load() << " waiting clients refused of "
                                 << accepted.load() + refused.load() << " answered";
    for (uint16_t port : refusedPorts) {
        const std::string own = " refused a session from 127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(s.process.waitForLine(own, 10s)) << "no reason in the log for the refused client at port " << port
                                                     << "\n" << s.process.output();
    }
    EXPECT_EQ(unanswered.load(), 0) << s.process.output();
    EXPECT_EQ(failedConnects.load(), 0);
    // A session's normal end is no WARNING (once two per session, thousands in a churn).
    size_t endWarnings = 0;
    for (const std::string& line : s.process.lines())
        if (line.find("WARNING") != std::string::npos && line.find("remove agent") != std::string::npos) ++endWarnings;
    EXPECT_EQ(endWarnings, 0u) << "sessions' ends logged as WARNINGs";
    EXPECT_GT(accepted.load(), 0);
    const Counts end = countsBackTo(s.process.pid(), start, 40s);
    EXPECT_LE(end.threads, start.threads) << "threads outlived their sessions: " << threadNamesOf(s.process.pid())
                                      << "\nat the start: " << startNames;
    EXPECT_LE(end.descriptors, start.descriptors) << "descriptors outlived their sessions";

    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
    expectEndWithinItsBound(ending, s.process);
    std::printf("raw churn: %lld sessions opened, %lld answered with an accept, %lld with a refusal\n",
                static_cast<long long>(opened.load()), static_cast<long long>(accepted.load()),
                static_cast<long long>(refused.load()));
}

// Clients that each send their session request and close their connection at once, one after
// the other: whichever way the race of a client's close with its agent's start goes, each client
// is accounted for in the log: its session answered and ended (the session's end, said once), or
// refused with its cause ("the session's connection closed before its agent started", or its
// agent's connection found closed), or not answered (its connection closed before its request was
// taken up), named by its address and port or counted in a later line of the same address
// ("[N more]"). None is left unsaid.
TEST(SessionChurn, ClientsThatCloseRightAfterTheirRequestAreEachAccountedFor) {
    constexpr int kClients = kThreadSanitizer ? 60 : 300;
    // A client whose session was never answered, as the log names it.
    const std::vector<std::string> unanswered = {"the session's connection closed before its agent started",
                                                 "its connection is closed or gone",
                                                 "its connection closed before the request was taken up"};
    const std::string ended = "Application Service session ended: agent ";
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    const size_t from = s.process.lines().size();
    for (int i = 0; i < kClients; ++i) {
        const int c = connectTo(s.uiPort());
        ASSERT_GE(c, 0) << "client " << i;
        ASSERT_TRUE(sendAll(c, sessionRequest())) << "client " << i;
        ::close(c);
    }
    // Every client said by the time the held-back counts are (within about a second of the
    // address's 10 s window being over, and the ended sessions' agents dropped): a deadline a
    // loaded machine meets.
    long long sessionsEnded = 0, refusalsNamed = 0, refusalsCounted = 0;
    std::vector<std::string> otherWarnings;
    for (const auto countedBy = std::chrono::steady_clock::now() + 90s;;) {
        sessionsEnded = refusalsNamed = refusalsCounted = 0;
        otherWarnings.clear();
        const auto lines = s.process.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.find(ended) != std::string::npos) {
                ++sessionsEnded;
                continue;
            }
            if (line.find("WARNING") == std::string::npos ||
                (line.find("refused") == std::string::npos && line.find("not answered") == std::string::npos))
                continue;
            const bool cause = std::any_of(unanswered.begin(), unanswered.end(),
                                           [&](const std::string& c) { return line.find(c) != std::string::npos; });
            if (!cause || line.find(" from 127.0.0.1:") == std::string::npos) {
                otherWarnings.push_back(line);
                continue;
            }
            ++refusalsNamed;
            const size_t bracket = line.rfind(" [");
            if (bracket != std::string::npos && line.find(" more]", bracket) != std::string::npos)
                refusalsCounted += std::strtoll(line.c_str() + bracket + 2, nullptr, 10);
        }
        if (sessionsEnded + refusalsNamed + refusalsCounted >= kClients ||
            std::chrono::steady_clock::now() >= countedBy)
            break;
        std::this_thread::sleep_for(200ms);
    }
    std::string others;
    for (const std::string& line : otherWarnings) others += line + "\n";
    EXPECT_EQ(sessionsEnded + refusalsNamed + refusalsCounted, kClients)
        << sessionsEnded << " sessions ended, " << refusalsNamed << " refusals named, " << refusalsCounted
        << " counted\n" << s.process.output();
    EXPECT_TRUE(otherWarnings.empty()) << "clients refused for another cause:\n" << others;
    std::printf("%d clients closing at once: %lld sessions answered and ended, %lld refusals named, %lld counted\n",
                kClients, sessionsEnded, refusalsNamed, refusalsCounted);

    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
}

// The process's state letter in /proc (T: stopped), or '?'.
char processState(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return '?';
    char line[512] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(line, ')');
    return n > 0 && close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// Stops (SIGSTOP) or continues (SIGCONT) the process and waits until it is (not) stopped.
bool holdProcess(pid_t pid, bool stop) {
    if (::kill(pid, stop ? SIGSTOP : SIGCONT) != 0) return false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if ((processState(pid) == 'T') == stop) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The connections waiting in the accept queue of the process's listening socket on `port` (-1 when
// it is not found): 0 once the service has taken every connection made to it.
int acceptQueueOf(pid_t pid, uint16_t port) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/net/tcp").c_str(), "r");
    if (f == nullptr) return -1;
    char line[512];
    int queued = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0, tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %x:%x %x:%x %x %x:%x", &local, &localPort, &remote, &remotePort, &state, &tx,
                        &rx) == 7 &&
            localPort == port && state == 0x0A) {
            queued = static_cast<int>(rx);
        }
    }
    std::fclose(f);
    return queued;
}

// A full table of 128 held sessions, and rounds of eight held clients leaving while eight others ask.
// The state of each round is made while the service is held still (SIGSTOP), so that it can take
// none of it in until it all lies before it at once: the two asking clients are connected first
// and taken by the service (its accept queue empty), then, held still, the eight held clients close
// their connections and the eight others send their session requests. Let go on (SIGCONT), the
// service finds the requests on connections it already has, and the closes, which it learns of
// only through its readers and its housekeeping, behind them. Never more than 128 sessions are
// asked for, so each waiting client is accepted: the slots of clients that have left come back
// without any client's doing and are waited for (counted as in use, they refused the waiting
// clients). The accepted clients are held for the next rounds, and the table is filled again after
// each, so that it is full at every round.
TEST(SessionChurn, WaitingClientsBesideAFullTableOfHeldSessionsAreNeverRefused) {
    constexpr int kHeld = 128;
    constexpr int kRounds = kThreadSanitizer ? 3 : 10;
    constexpr int kLeaving = 8;
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) {
        const int c = connectTo(s.uiPort());
        ASSERT_GE(c, 0);
        ASSERT_TRUE(sendAll(c, sessionRequest()));
        ASSERT_EQ(answerOf(c, kAnswer), Answer::Accepted) << "held session " << i << "\n" << s.process.output();
        held.push_back(c);
    }
    const size_t from = s.process.lines().size();
    const pid_t pid = s.process.pid();
    int64_t accepted = 0, refused = 0, unanswered = 0;
    std::vector<uint16_t> refusedPorts;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<int> waiting;
        for (int k = 0; k < kLeaving; ++k) {
            const int c = connectTo(s.uiPort());
            ASSERT_GE(c, 0) << "round " << round;
            waiting.push_back(c);
        }
        bool taken = false;
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;
             !taken && std::chrono::steady_clock::now() < deadline;) {
            taken = acceptQueueOf(pid, s.uiPort()) == 0;
            if (!taken) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(taken) << "the service did not take the asking clients' connections";
        ASSERT_TRUE(holdProcess(pid, true)) << "the service could not be held still";
        for (int k = 0; k < kLeaving; ++k) {
            // The oldest held sessions leave (a client's close, seen by the service only later).
            ::close(held.front());
            held.erase(held.begin());
        }
        size_t asked = 0;
        for (int c : waiting) asked += sendAll(c, sessionRequest()) ? 1 : 0;
        ASSERT_TRUE(holdProcess(pid, false)) << "the service could not be let go on";
        ASSERT_EQ(asked, waiting.size()) << "round " << round;
        for (int c : waiting) {
            switch (answerOf(c, kAnswer)) {
                case Answer::Accepted:
                    ++accepted;
                    held.push_back(c);
                    continue;
                case Answer::Refused:
                    ++refused;
                    refusedPorts.push_back(localPortOf(c));
                    break;
                default: ++unanswered; break;
            }
            ::close(c);
        }
        // Full again for the next round, whatever this one's answers were.
        while (held.size() < static_cast<size_t>(kHeld)) {
            const int c = connectTo(s.uiPort());
            ASSERT_GE(c, 0);
            ASSERT_TRUE(sendAll(c, sessionRequest()));
            ASSERT_EQ(answerOf(c, kAnswer), Answer::Accepted) << "a session in place of a refused one\n" << s.process.output();
            held.push_back(c);
        }
    }

    ASSERT_FALSE(s.process.waitExit(0ms).has_value()) << "the service ended\n" << s.process.output();
    EXPECT_EQ(refused, 0) << refused << " waiting clients refused of " << accepted + refused << " answered, with at most "
                          << kHeld << " connected";
    // The service's own words for the first few refused (the others are counted in its "[N more]").
    for (size_t i = 0; i < refusedPorts.size() && i < 3; ++i) {
        const std::string own = "127.0.0.1:" + std::to_string(refusedPorts[i]);
        const auto line = s.process.waitForLine(own, 5s, from);
        ADD_FAILURE() << "refused waiting client at port " << refusedPorts[i] << ": "
                      << (line ? s.process.lines()[*line] : std::string("(no line)"));
    }
    EXPECT_EQ(unanswered, 0) << s.process.output();
    EXPECT_EQ(accepted, kRounds * kLeaving);
    // Still whole: once the held clients leave, a new client is answered as before.
    for (int c : held) ::close(c);
    const int after = connectTo(s.uiPort());
    ASSERT_GE(after, 0);
    ASSERT_TRUE(sendAll(after, sessionRequest()));
    EXPECT_EQ(answerOf(after, kAnswer), Answer::Accepted) << s.process.output();
    ::close(after);

    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
    expectEndWithinItsBound(ending, s.process);
    std::printf("beside a full table of %d held sessions, %d rounds: %lld waiting clients accepted, %lld refused\n",
                kHeld, kRounds, static_cast<long long>(accepted), static_cast<long long>(refused));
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
    // Per patient, the pause steps under way (from before the pause is sent until its resume is
    // answered) and how many have begun: the window in which the patient may be paused.
    struct PauseWindow {
        std::atomic<int> underWay{0};
        std::atomic<int64_t> begun{0};
    };
    std::vector<PauseWindow> pauses(patients.size());
    auto loop = [&](int which) {
        const size_t shared = static_cast<size_t>(which) % patients.size();
        const std::string patient = hexId(patients[shared]);
        PauseWindow& window = pauses[shared];
        // A pause and its resume are one step: a loop never ends with its patient paused (a watch
        // of the loop that shares the patient would then wait for values for ever).
        const std::vector<std::vector<std::vector<std::string>>> steps{
            {{"patients"}},
            {{"pause", patient}, {"resume", patient}},
            {{"speed", patient, "1"}},
            {{"watch", patient, "HR", "--period-ms", "120", "--count", "8"}}};
        for (size_t step = 0; step < kToolStepsPerLoop; ++step) {
            const auto& commands = steps[(static_cast<size_t>(which) + step) % steps.size()];
            const bool pausing = commands.front().front() == "pause";
            if (pausing) {
                ++window.underWay;
                ++window.begun;
            }
            for (const auto& args : commands) {
                // Whether a pause of this patient was under way, or began, while the command ran.
                const int underWayBefore = window.underWay.load();
                const int64_t begunBefore = window.begun.load();
                const ToolResult r = runTool(s.base, args);
                const bool paused = underWayBefore > 0 || window.begun.load() != begunBefore;
                ++runs;
                // A refusal with its reason is an answer, but only the one refusal a loop can meet:
                // a speed change while the loop that shares the patient has paused it is refused
                // (a paused patient keeps its speed), and says so for that patient and that speed.
                // A refusal of any other command, of a speed while no pause of the patient was
                // under way, or with other words, fails.
                if (r.code == 1 && args[0] == "speed" && paused &&
                    r.output.find("refused: patient " + patient + " kept its speed: speed 1 was refused (event 279, "
                                  "success 0)") != std::string::npos) {
                    ++refusals;
                } else if (r.code != 0) {
                    std::lock_guard<std::mutex> g(failuresLock);
                    failures.push_back(args[0] + " exited " + std::to_string(r.code) +
                                       (args[0] == "speed" && !paused ? " with no pause of its patient under way" : "") +
                                       ": " + r.output);
                }
            }
            if (pausing) --window.underWay;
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
    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
    expectEndWithinItsBound(ending, s.process);
}

// Connections of another host (127.0.0.2) that never ask for a session: the service holds at most
// 64 of them, the next is refused at once and named in a WARNING, the held ones are closed once
// their time to ask ran out (3 s), and an instructor is served throughout. The refusals and
// closes are said in a few WARNINGs (a few of each kind per 10 s, the rest counted), not one each.
//
// The bound is reached by connections opened one after another, each once the service has taken
// the one before (its descriptors show it), so that none waits in the kernel's listen queue. A
// service that takes them more slowly than 64 in their 3 s closes the first before the 65th
// comes: that try is said and made again with fresh connections, as often as the deadline allows;
// the bound is checked whatever the machine, never skipped.
TEST(SessionLimits, IdleConnectionsDoNotLockAnInstructorOut) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    const Counts start = settledCounts(s.process.pid());
    const size_t from = s.process.lines().size();
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + 180s;
    // The 65th takes the place of the oldest, which the service closes and says so.
    const std::string refusal = "closed the oldest silent connection from 127.0.0.2";
    std::vector<int> idle;
    // Whether the service closed one of the held connections: the service sends nothing on them,
    // so one that reads is closed (its time to ask ran out, or it gave way to the 65th). Once the
    // first is closed this try cannot hold 65 at once any more.
    auto oneClosed = [&idle] {
        std::vector<pollfd> fds;
        for (int c : idle) fds.push_back(pollfd{c, POLLIN | POLLRDHUP, 0});
        return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
    };
    bool bounded = false;
    int tries = 0;
    while (!bounded && std::chrono::steady_clock::now() < deadline) {
        ++tries;
        for (int c : idle) ::close(c);
        idle.clear();
        countsBackTo(s.process.pid(), start, 30s);
        const int before = countsOf(s.process.pid()).descriptors;
        bool lost = false;
        for (int i = 0; i < 80 && !bounded && !lost; ++i) {
            const int c = connectTo(s.uiPort(), "127.0.0.2");
            if (c < 0) continue;
            idle.push_back(c);
            const auto taken = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < taken) {
                if (s.process.waitForLine(refusal, 0ms, from)) {
                    bounded = true;
                    break;
                }
                if (oneClosed()) {
                    lost = true;
                    break;
                }
                if (countsOf(s.process.pid()).descriptors >= before + static_cast<int>(idle.size())) break;
                std::this_thread::sleep_for(1ms);
            }
        }
        // The oldest closed for the 65th: its WARNING may still be on its way through a loaded machine.
        if (!bounded) bounded = s.process.waitForLine(refusal, idle.size() >= 65 ? 15s : 2s, from).has_value();
        if (!bounded) std::printf("try %d: the service took fewer than 65 of 127.0.0.2's connections within their 3 s\n", tries);
    }
    ASSERT_TRUE(bounded) << "the 65th idle connection of one address never took the oldest one's place (" << tries
                         << " tries)\n" << s.process.output();
    EXPECT_FALSE(s.process.waitForLine("refused a connection from 127.0.0.2", 0ms, from)) << s.process.output();
    EXPECT_TRUE(s.process.waitForLine("have not asked for their session yet (at most 64)", 0ms, from))
        << s.process.output();
    // An instructor is served while the others are held.
    for (int i = 0; i < 5; ++i) {
        const ToolResult r = runTool(s.base, {"patients"});
        EXPECT_EQ(r.code, 0) << "run " << i << ": " << r.output << s.process.output();
    }
    // The service keeps none of them beyond their time to ask: its descriptors and threads are
    // back where they were.
    const Counts end = countsBackTo(s.process.pid(), start, 60s);
    EXPECT_LE(end.descriptors, start.descriptors) << "idle connections kept\n" << s.process.output();
    EXPECT_LE(end.threads, start.threads) << "idle connections kept\n" << s.process.output();
    for (int c : idle) ::close(c);
    EXPECT_TRUE(s.process.waitForLine("no session request within 3 s", 0ms, from)) << s.process.output();
    // A few WARNINGs of each kind (refusals, closes) per address in 10 s at most (three named and
    // one that counts the rest), over the time the tries took.
    const auto tookSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const size_t allowed = 2 * 4 * (static_cast<size_t>(tookSeconds.count()) / 10 + 2);
    size_t warnings = 0;
    const auto lines = s.process.lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find("127.0.0.2") != std::string::npos) ++warnings;
    EXPECT_LE(warnings, allowed) << "a WARNING per refusal\n" << s.process.output();
    // And an instructor is still served.
    const ToolResult after = runTool(s.base, {"patients"});
    EXPECT_EQ(after.code, 0) << after.output;

    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
}

// A client that connects and closes at once, again and again (a shell loop that opens
// /dev/tcp and closes it), from several threads, and clients that close after part of a request
// (a few bytes of a frame header, or a line of another protocol); and holders that each keep 64 connections open
// that never ask, opening a new one whenever the service closes one: a silent one on the
// instructors' own address, 127.0.0.1, one there whose connections send part of a frame, and
// silent ones on 127.0.3.2, .3 and .4 (together more than every path of the service). Meanwhile
// polite instructors (the real tool, and raw clients that ask and wait) are each answered within
// their time-out: the closed connections leave the listen queue at once instead of holding the
// polite ones behind them (none is given a path, an agent or a session), and at the per-address bound or with every path in use a new
// connection takes the place of the oldest waiting one instead of being refused. The service says
// the drops per sender address in a few lines per 10 s (the rest counted) and is whole after it.
//
// Counts, not times: the polite requests are a fixed number, each held to its own time-out; the
// flood and the holder run until they are done, however long a loaded machine takes.
TEST(SessionLimits, AConnectAndCloseFloodAndHoldersOfSeveralAddressesLockNoInstructorOut) {
    constexpr int kToolRuns = kThreadSanitizer ? 3 : kAddressSanitizer ? 5 : 10;
    constexpr int kRawRequests = kThreadSanitizer ? 5 : kAddressSanitizer ? 10 : 30;
    constexpr int kFloodThreads = 10;
    // Of them, these close after part of a request (six bytes of a frame header, an HTTP line, in
    // turn): together more than a loaded service makes paths and agents for.
    constexpr int kHalfSentThreads = 4;
    constexpr size_t kHeld = 64;
    constexpr int64_t kFloodedFirst = 20000;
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
    const size_t from = s.process.lines().size();
    const auto began = std::chrono::steady_clock::now();

    std::atomic<bool> running{true};
    std::atomic<int64_t> flooded{0};
    const std::vector<uint8_t> headerPart = {0, 0, 0, 0x20, 0, 1};
    const std::string httpLine = "GET / HTTP/1.0\r\n\r\n";
    auto flood = [&](int i) {
        std::vector<uint8_t> part;
        if (i < kHalfSentThreads && i % 2 == 0) part = headerPart;
        if (i < kHalfSentThreads && i % 2 == 1) part.assign(httpLine.begin(), httpLine.end());
        while (running.load()) {
            const int c = connectTo(s.uiPort());
            if (c >= 0) {
                if (!part.empty()) sendAll(c, part);
                ::close(c);
                ++flooded;
            }
            // About a shell loop's pace each (a loaded machine makes it slower): together far more
            // than a loaded service makes paths and agents for, far less than it drops.
            std::this_thread::sleep_for(1ms);
        }
    };
    // Holders: silent ones of the polite clients' own address and of three others (together more
    // than every path of the service), and one of the polite clients' address whose connections
    // send part of a frame. Each re-opens what the service closes.
    struct Holder {
        const char* from;  // nullptr: 127.0.0.1
        size_t partial;    // bytes of a frame each connection sends (0: none)
    };
    const std::vector<Holder> holders = {{nullptr, 0}, {"127.0.3.2", 0}, {"127.0.3.3", 0}, {"127.0.3.4", 0},
                                         {nullptr, 3}};
    std::atomic<size_t> holdersFull{0};
    std::atomic<int64_t> reopened{0};
    auto hold = [&](Holder h) {
        std::vector<int> held;
        bool wasFull = false;
        const std::vector<uint8_t> part = [&] {
            std::vector<uint8_t> f = sessionRequest();
            f.resize(h.partial);
            return f;
        }();
        while (running.load()) {
            while (held.size() < kHeld && running.load()) {
                const int c = connectTo(s.uiPort(), h.from);
                if (c < 0) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                if (!part.empty()) sendAll(c, part);
                held.push_back(c);
            }
            if (!wasFull && held.size() == kHeld) {
                wasFull = true;
                ++holdersFull;
            }
            std::vector<pollfd> fds;
            for (const int c : held) fds.push_back(pollfd{c, POLLIN | POLLRDHUP, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::vector<int> kept;
            for (const pollfd& f : fds) {
                uint8_t bytes[256];
                // Keep-alives are read and ignored; a close is answered with a new connection.
                if (f.revents != 0 && ::recv(f.fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0) {
                    ::close(f.fd);
                    ++reopened;
                } else {
                    kept.push_back(f.fd);
                }
            }
            held.swap(kept);
        }
        for (const int c : held) ::close(c);
    };
    std::vector<std::thread> floods;
    static_assert(kHalfSentThreads >= 2 && kFloodThreads > kHalfSentThreads);
    for (int i = 0; i < kFloodThreads; ++i) floods.emplace_back(flood, i);
    std::vector<std::thread> holding;
    for (const Holder& h : holders) holding.emplace_back(hold, h);
    struct Stop {
        std::atomic<bool>& running;
        std::vector<std::thread>& floods;
        std::vector<std::thread>& holding;
        ~Stop() {
            running.store(false);
            for (std::thread& t : floods)
                if (t.joinable()) t.join();
            for (std::thread& t : holding)
                if (t.joinable()) t.join();
        }
    } stop{running, floods, holding};

    // All are under way before the first polite client comes: each holder has had its 64 open
    // and the flood has made far more connections than the listen queue holds.
    const auto underWay = std::chrono::steady_clock::now() + 120s;
    while ((holdersFull.load() < holders.size() || flooded.load() < kFloodedFirst) &&
           std::chrono::steady_clock::now() < underWay)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(holdersFull.load(), holders.size()) << "the holders could not open their connections\n" << s.process.output();
    ASSERT_GE(flooded.load(), kFloodedFirst) << "the flood did not get under way";

    // Polite clients, one after the other, each held to its own time-out.
    int toolFailures = 0;
    for (int i = 0; i < kToolRuns; ++i) {
        const ToolResult r = runTool(s.base, {"patients"});
        if (r.code != 0 && ++toolFailures <= 3) ADD_FAILURE() << "tool run " << i << " (exit " << r.code << "): " << r.output;
    }
    // A raw client waits as the tool does (10 s for its answer), and must have it within half of
    // that: a client queued behind a flood that drains only as fast as it fills is answered late
    // long before it is not answered at all.
    constexpr auto kRawTimeOut = 10s;
    constexpr auto kRawPromptly = kRawTimeOut / 2;
    int rawFailures = 0;
    std::chrono::milliseconds longestRaw{0};
    for (int i = 0; i < kRawRequests; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const int c = connectTo(s.uiPort());
        Answer a = Answer::Closed;
        if (c >= 0 && sendAll(c, sessionRequest())) a = answerOf(c, kRawTimeOut);
        if (c >= 0) ::close(c);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        longestRaw = std::max(longestRaw, took);
        if (a != Answer::Accepted && ++rawFailures <= 3)
            ADD_FAILURE() << "raw request " << i << " was " << (a == Answer::None ? "not answered within 10 s"
                                                               : a == Answer::Refused ? "refused" : "closed");
        else if (a == Answer::Accepted && took > kRawPromptly && ++rawFailures <= 3)
            ADD_FAILURE() << "raw request " << i << " was answered only after " << took.count() << " ms";
    }
    std::printf("the longest raw request took %lld ms\n", static_cast<long long>(longestRaw.count()));
    EXPECT_EQ(toolFailures, 0) << toolFailures << " of " << kToolRuns << " tool runs failed\n";
    EXPECT_EQ(rawFailures, 0) << rawFailures << " of " << kRawRequests << " raw requests were not accepted, or late";
    const int64_t floodedDuring = flooded.load();
    running.store(false);
    for (std::thread& t : floods) t.join();
    for (std::thread& t : holding) t.join();
    std::printf("flood: %lld connections closed at once in %lld ms, the holder re-opened %lld while %d tool runs and "
                "%d raw requests were served\n",
                static_cast<long long>(floodedDuring),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began).count()),
                static_cast<long long>(reopened.load()), kToolRuns, kRawRequests);
    ASSERT_FALSE(s.process.waitExit(0ms).has_value()) << "the service ended under the flood\n" << s.process.output();

    // The flood is said: its drops named by address and cause, a few lines per 10 s, the rest counted.
    EXPECT_TRUE(s.process.waitForLine("its client had closed it before it was accepted", 30s, from)) << s.process.output();
    EXPECT_TRUE(s.process.waitForLine("its client closed it after part of a request", 30s, from)) << s.process.output();
    EXPECT_FALSE(s.process.waitForLine("refused a connection from 127.0.0.1", 0ms, from))
        << "a connection of the holder's address was refused instead of taking a waiting one's place";
    EXPECT_FALSE(s.process.waitForLine("paths are in use and none may be closed for it", 0ms, from))
        << "a connection was refused for a full path table while connections were waiting";
    const auto tookSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const size_t allowed = 2 * 4 * (static_cast<size_t>(tookSeconds.count()) / 10 + 2);  // two causes
    size_t dropLines = 0, counted = 0;
    const auto lines = s.process.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find("dropped a connection from 127.0.0.1:") == std::string::npos) continue;
        ++dropLines;
        const size_t bracket = lines[i].rfind(" [");
        if (bracket != std::string::npos && lines[i].find(" more]", bracket) != std::string::npos) ++counted;
    }
    EXPECT_LE(dropLines, allowed) << "a line per dropped connection";
    // What was held back is counted once the address's 10 s window is over ("[N more]").
    bool countSaid = counted > 0;
    for (const auto countBy = std::chrono::steady_clock::now() + 40s;
         !countSaid && std::chrono::steady_clock::now() < countBy; std::this_thread::sleep_for(200ms)) {
        const auto now = s.process.lines();
        for (size_t i = from; i < now.size() && !countSaid; ++i)
            countSaid = now[i].find("dropped a connection from 127.0.0.1:") != std::string::npos &&
                        now[i].find(" more]") != std::string::npos;
    }
    EXPECT_TRUE(countSaid) << "the drops held back were never counted\n" << s.process.output();
    std::printf("%zu lines said the drops, %zu of them with a count\n", dropLines, counted);

    // Whole after it: its threads and descriptors back, a polite instructor served, a clean end.
    const Counts end = countsBackTo(s.process.pid(), start, 60s);
    EXPECT_LE(end.threads, start.threads) << threadNamesOf(s.process.pid());
    EXPECT_LE(end.descriptors, start.descriptors);
    const ToolResult after = runTool(s.base, {"patients"});
    EXPECT_EQ(after.code, 0) << after.output;
    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
    expectEndWithinItsBound(ending, s.process);
}

// 128 sessions in use: the 129th client is told at once (the protocol's refusal), not left to
// time out, and the service names it in a WARNING; the instructor tool as the 129th client ends
// with its exit status for a refusal.
//
// The promise is 1 s from the request reaching the service: the service's WARNING says how long
// the refused client waited by its own clock, which must be within the promise whatever the
// load. The test's own view, from the request's sending to the refusal's reading (the service
// ready: its 128 sessions open and its threads held still), is held to the promise too, less what
// the machine itself withheld then: each hand-off on the request's way and back (the crossbar's
// receive, the service's handshake, the crossbar's transmit, the test's read) may wake as late as
// the worst plain timer of the test process in that stretch, with 500 ms more for what such a
// timer does not show (a lock whose holder waits, a page brought in). So a refusal the program
// holds back anywhere on its way fails, however loaded the machine, and a loaded machine alone
// does not. A client left to its own time-out is told apart within 15 s in all. Further refusals
// of the same address are held to the same, and said in a few WARNINGs per 10 s, the rest counted
// ("[N more]"), never dropped.
TEST(SessionLimits, TheHundredTwentyNinthClientIsToldWithinASecond) {
    constexpr auto kRefusalPromise = 1s;
    constexpr auto kRefusalLoadSlack = 14s;
    constexpr auto kUncountedSlack = 500ms;
    constexpr int kHandOffs = 4;
    pellamartest::RunDelay machine;
    // What the machine withheld from the way of a request sent at `from` and answered at `to`.
    auto machinesPart = [&](std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(kHandOffs * machine.worstBetween(from, to));
    };
    // How long the program took over a refusal: the time seen less what the machine took from it.
    auto programsPart = [](std::chrono::milliseconds seen, std::chrono::milliseconds load) {
        return seen > load ? seen - load : 0ms;
    };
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
    // Ready: the 128 sessions' threads and descriptors held still.
    settledCounts(s.process.pid());
    const int extra = connectTo(s.uiPort());
    ASSERT_GE(extra, 0);
    const size_t from = s.process.lines().size();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(extra, sessionRequest()));
    const Answer answer = answerOf(extra, kRefusalPromise + kRefusalLoadSlack);
    const auto answered = std::chrono::steady_clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked);
    const auto load = machinesPart(asked, answered);
    EXPECT_TRUE(answer == Answer::Refused || answer == Answer::Closed)
        << (answer == Answer::Accepted ? "a 129th session was opened" : "no answer: left to time out");
    EXPECT_LT(took, kRefusalPromise + kRefusalLoadSlack) << "the refusal came late";
    EXPECT_LE(programsPart(took, load), kRefusalPromise + kUncountedSlack)
        << "the refusal came " << took.count() << " ms after the request, " << load.count()
        << " ms of it the machine's (its timers' worst lateness then, once per hand-off)";
    // The WARNING names this client (the first such refusal is said at once) and how long the
    // program kept it waiting: within the promise by the program's own clock.
    const std::string own = " refused a session from 127.0.0.1:" + std::to_string(localPortOf(extra));
    const auto line = s.process.waitForLine(own, 30s, from);
    ASSERT_TRUE(line) << s.process.output();
    const std::string said = s.process.lines()[*line];
    EXPECT_NE(said.find("all 128 agents are in use"), std::string::npos) << said;
    const size_t after = said.find("(after ");
    ASSERT_NE(after, std::string::npos) << "the refusal does not say how long the client waited: " << said;
    const long long waitedMs = std::strtoll(said.c_str() + after + 7, nullptr, 10);
    EXPECT_LE(waitedMs, std::chrono::duration_cast<std::chrono::milliseconds>(kRefusalPromise).count())
        << "the program kept the 129th client waiting: " << said;
    ::close(extra);
    std::printf("the 129th client was refused after %lld ms (%lld ms of it the machine's; %lld ms "
                "by the program's clock)\n",
                static_cast<long long>(took.count()), static_cast<long long>(load.count()), waitedMs);

    // Twelve more refused clients of the same address: each is refused, a few named one by one,
    // the others counted in a later WARNING of the same cause ("[N more]"), none dropped.
    constexpr int kMore = 12;
    for (int i = 0; i < kMore; ++i) {
        const int c = connectTo(s.uiPort());
        ASSERT_GE(c, 0);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(sendAll(c, sessionRequest()));
        const Answer a = answerOf(c, kRefusalPromise + kRefusalLoadSlack);
        const auto told = std::chrono::steady_clock::now();
        const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(told - sent);
        const auto taken = machinesPart(sent, told);
        EXPECT_TRUE(a == Answer::Refused || a == Answer::Closed) << "refused client " << i;
        EXPECT_LE(programsPart(seen, taken), kRefusalPromise + kUncountedSlack)
            << "refused client " << i << " told after " << seen.count() << " ms, " << taken.count()
            << " ms of it the machine's";
        ::close(c);
    }
    // The held-back count is said once the address's window of 10 s is over: every refusal is
    // named or counted by then (a deadline a loaded machine meets).
    int named = 0;
    long long held = 0;
    const auto countedBy = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        named = 0;
        held = 0;
        const auto lines = s.process.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find("agents are in use") == std::string::npos) continue;
            ++named;
            const size_t bracket = lines[i].rfind(" [");
            if (bracket != std::string::npos && lines[i].find(" more]", bracket) != std::string::npos)
                held += std::strtoll(lines[i].c_str() + bracket + 2, nullptr, 10);
        }
        if (named + held >= 1 + kMore || std::chrono::steady_clock::now() >= countedBy) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LE(named, 5) << "a WARNING per refusal of one address\n" << s.process.output();
    EXPECT_EQ(named + held, 1 + kMore) << "refusals neither named nor counted\n" << s.process.output();

    // The tool as the 129th client: its exit status is the refusal's (1), never success nor "nothing
    // answers" (4), and it says why.
    const ToolResult tool = runTool(s.base, {"patients"});
    EXPECT_EQ(tool.code, 1) << tool.output << s.process.output();
    EXPECT_NE(tool.output.find("refused"), std::string::npos) << tool.output;
    for (int c : sessions) ::close(c);

    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
    expectEndWithinItsBound(ending, s.process);
}

// Clients that send a frame of impossible length: each connection is closed, and each is said
// naming the client's address and port, a few per 10 s for one address and the rest counted
// ("[N more]"), never dropped.
TEST(SessionLimits, AFrameOfImpossibleLengthIsSaidNamingItsSender) {
    constexpr int kClients = 6;
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    const size_t from = s.process.lines().size();
    std::vector<uint16_t> ports;
    for (int i = 0; i < kClients; ++i) {
        const int c = connectTo(s.uiPort());
        ASSERT_GE(c, 0);
        ports.push_back(localPortOf(c));
        std::vector<uint8_t> frame;
        put32(frame, 0x7FFFFFFFu);  // the frame's total length
        for (int w = 0; w < 7; ++w) put32(frame, 0);
        ASSERT_TRUE(sendAll(c, frame));
        EXPECT_EQ(answerOf(c, kAnswer), Answer::Closed) << "client " << i;
        ::close(c);
    }
    const std::string what = "Frame length 2147483647 from 127.0.0.1:";
    EXPECT_TRUE(s.process.waitForLine(what + std::to_string(ports[0]) + " out of range, closing the connection", kAnswer,
                                      from))
        << s.process.output();
    // Every one named or counted once the address's window is over.
    int named = 0;
    long long held = 0;
    for (const auto countedBy = std::chrono::steady_clock::now() + 60s;;) {
        named = 0;
        held = 0;
        const auto lines = s.process.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(what) == std::string::npos) continue;
            ++named;
            const size_t bracket = lines[i].rfind(" [");
            if (bracket != std::string::npos && lines[i].find(" more]", bracket) != std::string::npos)
                held += std::strtoll(lines[i].c_str() + bracket + 2, nullptr, 10);
        }
        if (named + held >= kClients || std::chrono::steady_clock::now() >= countedBy) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(named, kClients) << "a WARNING per bad frame of one address";
    EXPECT_EQ(named + held, kClients) << "bad frames neither named nor counted\n" << s.process.output();
    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
}

// What a client can repeat with every connection it opens (a frame of impossible length, a session
// request for a service that is not offered): each client is said naming its address and port,
// with the length its frame said (unsigned, as on the wire), a few per 10 s for one address and the
// rest counted ("[N more]"), never dropped.
TEST(SessionLimits, RepeatedRefusalsOfOneAddressAreSaidAndCounted) {
    constexpr int kClients = 8;
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        std::string said;  // the line up to the client's port
        std::string after;  // the rest of the line
        Answer answer;  // what the client hears
    };
    // 32 bytes: the length word, the header length word, zeros.
    auto lengthOnly = [](uint32_t total, uint32_t headerLength = 0) {
        std::vector<uint8_t> f;
        put32(f, total);
        put32(f, headerLength);
        for (int w = 0; w < 6; ++w) put32(f, 0);
        return f;
    };
    const std::vector<Case> cases = {
        {"a length with its top bit set", lengthOnly(0xFFFFFFFFu), "Frame length 4294967295 from 127.0.0.1:",
         " out of range, closing the connection", Answer::Closed},
        {"a length below the header", lengthOnly(8), "Frame length 8 from 127.0.0.1:",
         " out of range, closing the connection", Answer::Closed},
        // Shorter than the frame's own header, or with no header length: the bytes after it would
        // be read as a frame of length 0.
        {"a length of 16 and no header length", lengthOnly(16), "Frame length 16 from 127.0.0.1:",
         " out of range, closing the connection", Answer::Closed},
        {"a length of 31 and no header length", lengthOnly(31), "Frame length 31 from 127.0.0.1:",
         " out of range, closing the connection", Answer::Closed},
        {"a length of 20 below its 32-byte header", lengthOnly(20, 32), "Frame length 20 from 127.0.0.1:",
         " out of range, closing the connection", Answer::Closed},
        {"a length past the largest frame", lengthOnly(10219), "Frame length 10219 from 127.0.0.1:",
         " out of range, closing the connection", Answer::Closed},
        {"a service that is not offered", sessionRequest(77), "Session request for service 77 from 127.0.0.1:",
         " refused: no such service is offered", Answer::Refused},
    };
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const size_t from = s.process.lines().size();
        std::vector<uint16_t> ports;
        for (int i = 0; i < kClients; ++i) {
            const int c = connectTo(s.uiPort());
            ASSERT_GE(c, 0);
            ports.push_back(localPortOf(c));
            ASSERT_TRUE(sendAll(c, k.frame));
            EXPECT_EQ(answerOf(c, kAnswer), k.answer) << "client " << i;
            ::close(c);
        }
        // The first client named by its port (a connection's description may follow it).
        EXPECT_TRUE(s.process.waitForLine(k.said + std::to_string(ports[0]), kAnswer, from)) << s.process.output();
        int named = 0;
        long long held = 0;
        for (const auto countedBy = std::chrono::steady_clock::now() + 60s;;) {
            named = 0;
            held = 0;
            const auto lines = s.process.lines();
            for (size_t i = from; i < lines.size(); ++i) {
                if (lines[i].find(k.said) == std::string::npos) continue;
                ++named;
                EXPECT_NE(lines[i].find(k.after), std::string::npos) << lines[i];
                const size_t bracket = lines[i].rfind(" [");
                if (bracket != std::string::npos && lines[i].find(" more]", bracket) != std::string::npos)
                    held += std::strtoll(lines[i].c_str() + bracket + 2, nullptr, 10);
            }
            if (named + held >= kClients || std::chrono::steady_clock::now() >= countedBy) break;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_LT(named, kClients) << "a WARNING per client of one address";
        EXPECT_EQ(named + held, kClients) << "clients neither named nor counted\n" << s.process.output();
    }
    const pellamartest::Ending ending = s.terminate();
    ASSERT_TRUE(ending.code.has_value()) << s.process.output();
    EXPECT_EQ(*ending.code, 0) << s.process.output();
}

// A SIGTERM 0.2 s after the start ends the start-up at its next step: exit 0 within the 5 s bound
// (measured from when the program took the signal),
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
    ASSERT_TRUE(p.waitForLine("Pellamar built", 60s)) << p.output();
    const pellamartest::Ending ending = pellamartest::terminateAndMeasure(p);
    ASSERT_TRUE(ending.code.has_value()) << p.output();
    EXPECT_EQ(*ending.code, 0) << p.output();
    expectEndWithinItsBound(ending, p, false);
    EXPECT_FALSE(p.waitForLine("Core Service started and running", 0ms)) << p.output();
}

}  // namespace

}  // namespace session_churn_system_test
