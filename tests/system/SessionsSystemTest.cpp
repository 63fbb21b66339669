// The core service under many and misbehaving instructor clients, driven over its real UI port:
// a client that repeats its session request, clients that vanish (killed) in bursts, 128 at once
// and one more, a SIGTERM while clients are attached; and the start-up's checks of its settings.
//
// The service's own account of itself comes from its status line (SIGUSR1): its application
// agents, its event subscribers and the crossbar's lost-message totals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

namespace sessions_system_test {

using namespace std::chrono_literals;

namespace {

constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr auto kAnswer = 30s;

std::string groupFor(int32_t base) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".69";
}

bool haveDatabase() {
    const char* port = std::getenv("PELLAMAR_DB_PORT");
    return port != nullptr && *port != '\0';
}

struct Status {
    int64_t applicationAgents = -1;
    int64_t subscribers = -1;
    int64_t unroutable = -1;
};

int64_t numberAfter(const std::string& line, const std::string& label) {
    const size_t at = line.find(label);
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + label.size()));
}

// Asks the running service for its status line and reads it.
std::optional<Status> statusOf(pellamartest::PellamarProcess& p) {
    const size_t from = p.lines().size();
    p.signal(SIGUSR1);
    const auto at = p.waitForLine("Core Service status:", 30s, from);
    if (!at) return {};
    const std::string line = p.lines()[*at];
    return Status{numberAfter(line, "application agents "), numberAfter(line, "event subscribers "),
                  numberAfter(line, "no route or agent ")};
}

// Polls the status until `done` holds (its last reading returned), or nothing at the deadline.
std::optional<Status> statusWhen(pellamartest::PellamarProcess& p, const std::function<bool(const Status&)>& done,
                                 std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto s = statusOf(p);
        if (s && done(*s)) return s;
        std::this_thread::sleep_for(200ms);
    }
    return {};
}

// A started service on a free port base of 127.0.0.1, its group derived from the base.
struct RunningService {
    pellamartest::PellamarProcess process;
    int32_t base = 0;

    bool start() {
        base = pellamartest::freePortBase();
        if (base == 0) return false;
        return process.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip",
                              groupFor(base)}) &&
               pellamartest::startedAndReady(process, 180s);
    }
    uint16_t uiPort() const { return static_cast<uint16_t>(base + 57); }
};

// The instructor program as a killable child: `watch` subscribes the patient's variable and
// events and prints a line per value until it is killed.
class WatchProcess {
public:
    bool start(uint16_t port, int32_t patient) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        const std::string portText = std::to_string(port);
        const std::string patientText = std::to_string(patient);
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::execl(INSTRUCTOR_PROGRAM, INSTRUCTOR_PROGRAM, "--port", portText.c_str(), "--timeout", "60", "--csv",
                    "watch", patientText.c_str(), "HR", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
        return true;
    }
    // True once the client printed a value (its session and subscriptions are in place).
    bool waitForValue(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd f{output_, POLLIN, 0};
            if (::poll(&f, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            text_.append(buffer, static_cast<size_t>(n));
            // The header line, then a value line "seconds,patient,HR,value".
            if (text_.find(",HR,") != std::string::npos) return true;
        }
        return false;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    const std::string& text() const { return text_; }
    ~WatchProcess() {
        kill();
        if (output_ >= 0) ::close(output_);
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
};

// A running patient of the service, opened and started by `client`.
std::optional<int32_t> runningPatient(instructor::InstructorClient& client) {
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    if (!patient || *patient == instructor::NO_ID) return {};
    auto started = client.start(*patient, kAnswer);
    if (!started || *started != 1) return {};
    return patient;
}

TEST(Sessions, RepeatedSessionRequestIsAnsweredAgainOnTheSameAgent) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", s.uiPort(), kAnswer, &error)) << error;
    const int32_t connection = client.sessionConnection();
    for (int repeat = 2; repeat <= 5; ++repeat) {
        auto again = client.repeatSessionRequest(kAnswer);
        ASSERT_TRUE(again.has_value()) << "request " << repeat << " was not answered\n" << s.process.output();
        EXPECT_EQ(*again, connection) << "request " << repeat << " named another connection";
    }
    auto status = statusOf(s.process);
    ASSERT_TRUE(status.has_value()) << s.process.output();
    EXPECT_EQ(status->applicationAgents, 1) << "one connection, one agent\n" << s.process.output();
    // The session still works, and a new client is served beside it.
    EXPECT_TRUE(client.listPatients(kAnswer).has_value());
    instructor::InstructorClient second;
    ASSERT_TRUE(second.connect("127.0.0.1", s.uiPort(), kAnswer, &error)) << error;
    EXPECT_TRUE(second.listPatients(kAnswer).has_value());
    client.close();
    second.close();
    EXPECT_TRUE(statusWhen(s.process, [](const Status& st) { return st.applicationAgents == 0; }, 30s))
        << "the agents outlived their connections\n" << s.process.output();

    s.process.signal(SIGTERM);
    auto code = s.process.waitExit(60s);
    ASSERT_TRUE(code.has_value()) << s.process.output();
    EXPECT_EQ(*code, 0) << s.process.output();
}

// 150 watch clients in bursts of 30, each killed once it saw its first value; after each burst
// the agents and the event subscriptions are back where they started. Events published after
// the last burst reach the live client and no address that is gone: the lost-message count
// stays as it was. A SIGTERM with a burst still attached ends the service with exit 0 (the
// service itself turns a shutdown longer than its bound into exit 1).
TEST(Sessions, KilledClientsLeaveNoAgentsNoSubscriptionsAndNoLostMessages) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    instructor::InstructorClient control;
    std::string error;
    ASSERT_TRUE(control.connect("127.0.0.1", s.uiPort(), kAnswer, &error)) << error;
    auto patient = runningPatient(control);
    ASSERT_TRUE(patient.has_value()) << s.process.output();
    ASSERT_TRUE(control.subscribeEvents(*patient));
    auto before = statusWhen(s.process, [](const Status& st) { return st.subscribers > 0; }, 30s);
    ASSERT_TRUE(before.has_value()) << "the control client's subscription is not seen\n" << s.process.output();
    ASSERT_EQ(before->applicationAgents, 1);

    constexpr int kBursts = 5;
    constexpr int kPerBurst = 30;
    for (int burst = 0; burst < kBursts; ++burst) {
        std::vector<std::unique_ptr<WatchProcess>> clients;
        for (int i = 0; i < kPerBurst; ++i) {
            clients.push_back(std::make_unique<WatchProcess>());
            ASSERT_TRUE(clients.back()->start(s.uiPort(), *patient));
        }
        for (auto& c : clients) ASSERT_TRUE(c->waitForValue(90s)) << "burst " << burst << ": " << c->text();
        auto peak = statusOf(s.process);
        ASSERT_TRUE(peak.has_value());
        EXPECT_EQ(peak->applicationAgents, 1 + kPerBurst) << "burst " << burst;
        for (auto& c : clients) c->kill();
        auto after = statusWhen(
            s.process,
            [&](const Status& st) {
                return st.applicationAgents == before->applicationAgents && st.subscribers == before->subscribers;
            },
            60s);
        ASSERT_TRUE(after.has_value()) << "burst " << burst << " left agents or subscriptions behind\n"
                                       << s.process.output();
    }

    auto settled = statusOf(s.process);
    ASSERT_TRUE(settled.has_value());
    // Events published now (pause and resume) reach the live client; with subscribers of killed
    // clients still listed they would be sent to addresses that are gone.
    for (bool pause : {true, false, true, false}) ASSERT_TRUE(control.pause(*patient, pause, kAnswer).has_value());
    auto last = statusOf(s.process);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->unroutable, settled->unroutable) << s.process.output();
    EXPECT_EQ(last->applicationAgents, before->applicationAgents);

    // A last burst stays attached through the SIGTERM.
    std::vector<std::unique_ptr<WatchProcess>> attached;
    for (int i = 0; i < kPerBurst; ++i) {
        attached.push_back(std::make_unique<WatchProcess>());
        ASSERT_TRUE(attached.back()->start(s.uiPort(), *patient));
    }
    for (auto& c : attached) ASSERT_TRUE(c->waitForValue(90s)) << c->text();
    s.process.signal(SIGTERM);
    auto code = s.process.waitExit(60s);
    ASSERT_TRUE(code.has_value()) << "no end after SIGTERM\n" << s.process.output();
    EXPECT_EQ(*code, 0) << s.process.output();
    EXPECT_FALSE(s.process.waitForLine("did not end within", 0ms)) << s.process.output();
}

TEST(Sessions, HundredTwentyEightServedAtOnceTheNextRefusedByAddress) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    std::vector<std::unique_ptr<instructor::InstructorClient>> clients;
    std::string error;
    for (int i = 0; i < 128; ++i) {
        clients.push_back(std::make_unique<instructor::InstructorClient>());
        ASSERT_TRUE(clients.back()->connect("127.0.0.1", s.uiPort(), kAnswer, &error))
            << "client " << i << ": " << error << "\n" << s.process.output();
    }
    for (size_t i = 0; i < clients.size(); i += 16)
        EXPECT_TRUE(clients[i]->listPatients(kAnswer).has_value()) << "client " << i << " not served";
    auto full = statusOf(s.process);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->applicationAgents, 128);

    instructor::InstructorClient extra;
    EXPECT_FALSE(extra.connect("127.0.0.1", s.uiPort(), 20s, &error)) << "a 129th session was opened";
    EXPECT_TRUE(s.process.waitForLine("refused a session from 127.0.0.1:", 30s)) << s.process.output();
    EXPECT_TRUE(s.process.waitForLine("all 128 agents are in use", 0ms));

    // A slot given back is taken by the next client.
    clients.front()->close();
    ASSERT_TRUE(statusWhen(s.process, [](const Status& st) { return st.applicationAgents == 127; }, 30s));
    instructor::InstructorClient next;
    ASSERT_TRUE(next.connect("127.0.0.1", s.uiPort(), kAnswer, &error)) << error;
    EXPECT_TRUE(next.listPatients(kAnswer).has_value());

    s.process.signal(SIGTERM);
    auto code = s.process.waitExit(60s);
    ASSERT_TRUE(code.has_value()) << s.process.output();
    EXPECT_EQ(*code, 0) << s.process.output();
}

// ---- the start-up's checks -------------------------------------------------------------------

struct StartupCase {
    const char* name;
    std::vector<std::string> args;  // beside -simtype valdo, -serip 127.0.0.1 and the group
    int occupiedTcpOffset;          // a TCP port of the base held by the test; 0 none
    bool databaseDown;
    int exitCode;
    std::string error;    // the ERROR's text; "<port>" stands for the occupied port
    bool keepsRunning;    // the step does not stop the start-up: the ERROR comes before it runs
};

// Printed by its name: the case's bytes (pointers among them) would change the test's listing at
// every build.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupChecks : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupChecks, FailingStepNamedWithItsCause) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    const StartupCase& c = GetParam();
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    std::vector<std::string> args{"-simtype", "valdo", "-serip", "127.0.0.1", "-grpip", groupFor(base),
                                  "-portbase", std::to_string(base)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int held = -1;
    std::string error = c.error;
    if (c.occupiedTcpOffset != 0) {
        held = pellamartest::bindLoopback(SOCK_STREAM, static_cast<uint16_t>(base + c.occupiedTcpOffset));
        ASSERT_GE(held, 0);
        const size_t at = error.find("<port>");
        if (at != std::string::npos) error.replace(at, 6, std::to_string(base + c.occupiedTcpOffset));
    }
    std::vector<std::pair<std::string, const char*>> environment;
    std::string closedPort;
    if (c.databaseDown) {
        const int probe = pellamartest::bindLoopback(SOCK_STREAM, 0);
        ASSERT_GE(probe, 0);
        sockaddr_in a{};
        socklen_t length = sizeof a;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(probe);  // nobody listens there now
        closedPort = std::to_string(ntohs(a.sin_port));
        environment = {{"PELLAMAR_DB_PORT", closedPort.c_str()}, {"PELLAMAR_DB_SOCKET", nullptr},
                       {"PELLAMAR_DB_CONNECT_TIMEOUT", "2"}};
    }
    pellamartest::PellamarProcess p;
    ASSERT_TRUE(p.start(args, environment));
    auto line = p.waitForLine(error, 60s);
    EXPECT_TRUE(line.has_value()) << "expected: " << error << "\n" << p.output();
    if (line) {
        EXPECT_NE(p.lines()[*line].find("|ERROR"), std::string::npos) << p.lines()[*line];
    }
    if (c.keepsRunning) {
        auto running = p.waitForLine("Core Service started and running", 60s);
        ASSERT_TRUE(running.has_value()) << p.output();
        const std::string ready = pellamartest::waitUntilReady(p, 60s);
        EXPECT_EQ(ready, "") << p.output();
        if (line) {
            EXPECT_LT(*line, *running) << "the failed step must be named before the start-up says it runs";
        }
        p.signal(SIGTERM);
    }
    auto code = p.waitExit(60s);
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, c.exitCode) << p.output();
    if (!c.keepsRunning) {
        EXPECT_FALSE(p.waitForLine("Core Service started and running", 0ms).has_value()) << p.output();
    }
    if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupChecks,
    ::testing::Values(
        StartupCase{"port base past the top", {"-portbase", "65470"}, 0, false, 1,
                    "Start-up step 'port settings' failed: port base 65470 puts the info desk port (UDP) at 65540, "
                    "outside 1..65535",
                    false},
        StartupCase{"inter-core-service port taken", {}, 60, false, 1,
                    "Start-up step 'port check' failed: inter-core-service port <port> (TCP) on 127.0.0.1 is not free: "
                    "Address already in use",
                    false},
        StartupCase{"non-multicast group", {"-grpip", "10.1.2.3"}, 0, false, 1,
                    "Start-up step 'multicast group' failed: -grpip 10.1.2.3 is not a multicast address", false},
        StartupCase{"database down", {}, 0, true, 1, "Database Service (Quorvane_Valdo) is not ready. Can't connect",
                    false},
        StartupCase{"UI client port taken", {}, 57, false, 1,
                    "Start-up step 'UI-client listener' failed: UI-client port <port> (TCP) on 127.0.0.1 is not "
                    "free: Address already in use",
                    false},
        StartupCase{"RHM port taken", {"-rhmip", "127.0.0.1"}, 80, false, 0,
                    "Start-up step 'RHM server' failed: RHM port <port> (TCP) on 127.0.0.1 is not free: Address "
                    "already in use",
                    true}),
    [](const ::testing::TestParamInfo<StartupCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace

namespace {

// The info desk's rule comes from the environment: 1 serves patient-changing commands (said at
// the start), 0 or nothing keeps it read-only, anything else is refused and keeps it read-only.
TEST(InfoDeskSetting, ReadFromTheEnvironment) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    const std::string serves = "PELLAMAR_INFO_DESK_SERVES_CHANGES=1: the info desk serves patient-changing commands";
    const std::string refused = "PELLAMAR_INFO_DESK_SERVES_CHANGES is neither 0 nor 1";
    struct Case {
        const char* value;  // null: not set
        bool servesLine;
        bool refusedLine;
    } cases[] = {{nullptr, false, false}, {"0", false, false}, {"1", true, false}, {"yes", false, true}};
    for (const Case& c : cases) {
        const int32_t base = pellamartest::freePortBase();
        ASSERT_NE(base, 0);
        pellamartest::PellamarProcess p;
        ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip",
                             groupFor(base)},
                            {{"PELLAMAR_INFO_DESK_SERVES_CHANGES", c.value}}));
        ASSERT_EQ(pellamartest::waitUntilReady(p, 180s), "") << p.output();
        // Both lines come before the start-up ends.
        EXPECT_EQ(p.waitForLine(serves, 0ms).has_value(), c.servesLine) << (c.value ? c.value : "unset");
        EXPECT_EQ(p.waitForLine(refused, 0ms).has_value(), c.refusedLine) << (c.value ? c.value : "unset");
        p.signal(SIGTERM);
        auto code = p.waitExit(60s);
        ASSERT_TRUE(code.has_value()) << p.output();
        EXPECT_EQ(*code, 0) << p.output();
    }
}

}  // namespace

namespace {

// Core services on one host, all with one id and one port base, each on its own loopback address
// (so their listeners do not collide and their groups share the group port): one on another
// group hears nothing of the others; a second one on the same group is named in an ERROR by
// both, with the inter-core-service address it advertises (logged once: see the network's unit
// test).
TEST(CoreServiceGroups, OtherGroupsAreNotHeardASecondServiceWithOurIdOnOursIsAnError) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = groupFor(base);
    const std::string otherGroup = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".70";
    auto start = [&](pellamartest::PellamarProcess& p, const char* address, const std::string& onGroup) {
        return p.start({"-simtype", "valdo", "-csid", "69", "-portbase", std::to_string(base), "-serip", address,
                        "-grpip", onGroup}) &&
               pellamartest::startedAndReady(p, 180s);
    };
    const std::string error = "Another core service with our id 69 (0x45) is on the group, at ";
    const std::string icsPort = ":" + std::to_string(base + 60);
    pellamartest::PellamarProcess first, elsewhere, second;
    ASSERT_TRUE(start(first, "127.0.0.1", group)) << first.output();
    ASSERT_TRUE(start(elsewhere, "127.0.0.2", otherGroup)) << elsewhere.output();
    ASSERT_TRUE(start(second, "127.0.0.3", group)) << second.output();

    EXPECT_TRUE(first.waitForLine(error + "127.0.0.3" + icsPort, kAnswer)) << first.output();
    EXPECT_TRUE(second.waitForLine(error + "127.0.0.1" + icsPort, kAnswer)) << second.output();
    // By now the one on the other group has had the first's announcements (every 2 s) for
    // longer than the second took to hear them: it heard none.
    EXPECT_FALSE(elsewhere.waitForLine("Another core service", 0ms)) << elsewhere.output();
}

}  // namespace

namespace {

// The names of a process's threads, from /proc.
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A running service's threads say what they are (top -H, gdb, sanitizer reports): an
// application's agent, the engines' gateways, the crossbar's.
TEST(ThreadNames, TheServiceThreadsCarryTheirRole) {
    ASSERT_TRUE(haveDatabase()) << "The system tests need the private MariaDB that scripts/test starts.";
    RunningService s;
    ASSERT_TRUE(s.start()) << s.process.output();
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", s.uiPort(), kAnswer, &error)) << error;
    std::vector<std::string> names;
    auto has = [&](const std::string& prefix, const std::string& suffix) {
        for (const std::string& n : names)
            if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    };
    // Each thread names itself once it runs, some time after the start-up (or the connect) that
    // started it: each name is waited for on its own, up to a deadline a loaded machine meets.
    auto namesWithin = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            names = threadNames(s.process.pid());
            if (done() || std::chrono::steady_clock::now() >= deadline) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    auto all = [&] {
        std::string text;
        for (const std::string& n : names) text += n + " ";
        return text;
    };
    EXPECT_TRUE(namesWithin([&] { return has("agent3.", "-rx"); })) << "the session's agent\n" << all();
    EXPECT_TRUE(namesWithin([&] { return has("gateway16-rx", ""); })) << "the scenario engine's gateway\n" << all();
    EXPECT_TRUE(namesWithin([&] { return has("gateway17-rx", ""); })) << "the simulation engine's gateway\n" << all();
    EXPECT_TRUE(namesWithin([&] { return has("xbar-conn-rx", ""); })) << all();
    // The core data manager's, the scenario engine's and the log engine's own threads.
    for (const char* role : {"cdm-watcher", "scenario-msg", "scenario-main", "log-housekeep", "log-rx"})
        EXPECT_TRUE(namesWithin([&] { return has(role, ""); })) << role << "\n" << all();
    // Every thread but the main one says what it is: none carries the program's name once each
    // has named itself (a thread just started carries it until then).
    EXPECT_TRUE(namesWithin([&] { return std::count(names.begin(), names.end(), std::string("Pellamar")) == 1; }))
        << all();
}

}  // namespace

}  // namespace sessions_system_test
