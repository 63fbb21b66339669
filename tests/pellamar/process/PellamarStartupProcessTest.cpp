// Pellamar as a process: -version, the start-up against the private MariaDB (its lines in their
// order, the two TCP listeners, an instructor application's session), the orderly end on
// SIGTERM, the bind failure, the choice of the database with the server down or partial, and the
// simulation engine's simulator chosen by an edition option.
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace pellamar_startup_process_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

// Generous: the start-up pauses 5 s by design, and sanitizer builds on a shared machine are slow.
constexpr auto kStartup = seconds(180);
constexpr auto kEnd = seconds(90);

std::string dottedGroup(int32_t base) {
    // A multicast group of this test's own (the signalling port is fixed).
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".77";
}

bool tcpConnects(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

void requireDatabase() {
    const char* port = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(port != nullptr && *port != '\0')
        << "No database server: these tests need the private MariaDB with the development schema. "
           "Run them through scripts/test, or source scripts/db.sh and call pellamar_db_start <dir> before ctest.";
}

std::vector<std::string> baseArgs(int32_t base) {
    return {"-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", dottedGroup(base)};
}

bool hasLevel(const std::vector<std::string>& lines, const char* level) {
    for (const std::string& l : lines)
        if (l.find(std::string("|") + level) != std::string::npos) return true;
    return false;
}

TEST(PellamarProcess, VersionAlonePrintsTheVersionAndNothingElse) {
    PellamarProcess p;
    ASSERT_TRUE(p.start({"-version"}));
    EXPECT_EQ(p.waitExit(seconds(60)), 0);
    EXPECT_EQ(p.lines(), std::vector<std::string>{"4.1.63"});
}

TEST(PellamarProcess, StartsServesAnApplicationAndEndsInOrderOnSigterm) {
    requireDatabase();
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    std::vector<std::string> args{"-simtype", "valdo"};
    for (const std::string& a : baseArgs(base)) args.push_back(a);
    PellamarProcess p;
    ASSERT_TRUE(p.start(args));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));

    // The start-up's lines in their order.
    const std::string server = "Server IP address                      : 127.0.0.1 : " + std::to_string(base + 60);
    const std::string nude = "Nude Client Server IP address          : 127.0.0.1 : " + std::to_string(base + 57);
    size_t at = 0;
    for (const std::string& text :
         {std::string("Pellamar Version                       : 4.1.63"),
          std::string("Validated Override for Database           : 'Quorvane_Valdo'"),
          "Multicast group IP address             : " + dottedGroup(base) + " : 55558", server, nude,
          // The drug manager's load runs in the core service's start.
          std::string("LoadSystemsDrug pattype = 3 total barcode 3"),
          // The simulation engine serves the database's active simulator type.
          std::string("Initializing Quorvane Adult Manikin Simulation Engine"),
          std::string("Simulation Engine Control Initialized Successfully"),
          std::string("Simulation Engine Control Started Successfully sime = "),
          std::string("Core Service started and running...")}) {
        auto found = p.waitForLine(text, seconds(1), at);
        ASSERT_TRUE(found) << "missing or out of order: " << text << "\n" << p.output();
        at = *found + 1;
    }
    EXPECT_FALSE(p.waitForLine("Drug Manager is not part of this build", seconds(0))) << p.output();
    EXPECT_FALSE(p.waitForLine("Scenario Engine is not part of this build", seconds(0))) << p.output();
    EXPECT_FALSE(p.waitForLine("Simulation Engine is not part of this build", seconds(0))) << p.output();
    EXPECT_TRUE(tcpConnects(static_cast<uint16_t>(base + 60))) << "inter-core-service port";
    EXPECT_TRUE(tcpConnects(static_cast<uint16_t>(base + 57))) << "UI-client port";

    {
        // An instructor application's session request (service type 3) is accepted.
        instructor::InstructorClient client;
        std::string error;
        ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), seconds(30), &error)) << error;
        EXPECT_GE(client.sessionConnection(), 0);
        // The patient list answers once its command is carried out; until then it is not answered.
        auto missing = p.waitForLine("Application commands not part of this build:", seconds(1));
        const bool listServed =
            !missing || p.lines()[*missing].find(" GetPatientList,") == std::string::npos;
        auto patients = client.listPatients(seconds(listServed ? 30 : 3));
        EXPECT_EQ(patients.has_value(), listServed);
        if (patients) {
            for (const auto& e : *patients) EXPECT_EQ(e.id >> 16, 1) << "patients of core service 1 only";
        }
    }

    const size_t before = p.lines().size();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(kEnd), 0) << p.output();
    EXPECT_TRUE(p.waitForLine("SIGTERM received: Core Service shutting down...", seconds(1), before));
    EXPECT_TRUE(p.waitForLine("Core Service stopped", seconds(1), before));
    EXPECT_FALSE(p.waitForLine("Core Service shutdown left", seconds(0))) << p.output();
    EXPECT_FALSE(p.waitForLine("did not end within", seconds(0))) << p.output();
    EXPECT_FALSE(hasLevel(p.lines(), "ERROR")) << p.output();
}

TEST(PellamarProcess, SigintEndsItInOrderToo) {
    requireDatabase();
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    std::vector<std::string> args{"-simtype", "valdo"};
    for (const std::string& a : baseArgs(base)) args.push_back(a);
    PellamarProcess p;
    ASSERT_TRUE(p.start(args));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(kEnd), 0) << p.output();
    EXPECT_TRUE(p.waitForLine("SIGINT received: Core Service shutting down...", seconds(0)));
    EXPECT_TRUE(p.waitForLine("Core Service stopped", seconds(0)));
    EXPECT_FALSE(p.waitForLine("Core Service shutdown left", seconds(0))) << p.output();
    EXPECT_FALSE(p.waitForLine("did not end within", seconds(0))) << p.output();
}

TEST(PellamarProcess, ATakenInterCoreServicePortEndsTheStartUpBeforeAnythingBinds) {
    requireDatabase();
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const int taken = bindLoopback(SOCK_STREAM, static_cast<uint16_t>(base + 60));
    ASSERT_GE(taken, 0);
    std::vector<std::string> args{"-simtype", "valdo"};
    for (const std::string& a : baseArgs(base)) args.push_back(a);
    PellamarProcess p;
    ASSERT_TRUE(p.start(args));
    EXPECT_EQ(p.waitExit(kStartup), 1) << p.output();
    ::close(taken);
    EXPECT_TRUE(p.waitForLine("Start-up step 'port check' failed: inter-core-service port " + std::to_string(base + 60),
                              seconds(1)))
        << p.output();
    // The check comes before the first listener: none of the listeners' lines came.
    EXPECT_FALSE(p.waitForLine("Multicast group IP address", seconds(0))) << p.output();
    EXPECT_FALSE(p.waitForLine("Server IP address", seconds(0))) << p.output();
    EXPECT_FALSE(p.waitForLine("Core Service started and running...", seconds(0)));
}

// A part of the core service that cannot start ends the start-up in that step, and the step's
// line names the part and its own cause. Here the general service's info desk port, free at the
// start-up's port check and taken by another program during the crossbar's pause (the program
// binds it only after that pause). Should the program bind it first (this thread was late), the
// run is ended and tried again.
TEST(PellamarProcess, APartOfTheCoreServiceThatDidNotStartIsNamedWithItsCause) {
    requireDatabase();
    bool taken = false;
    for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const int32_t base = freePortBase();
        ASSERT_NE(base, 0);
        const std::string desk = std::to_string(base + 70);
        std::vector<std::string> args{"-simtype", "valdo"};
        for (const std::string& a : baseArgs(base)) args.push_back(a);
        PellamarProcess p;
        ASSERT_TRUE(p.start(args));
        ASSERT_TRUE(p.waitForLine("Nude Client Server IP address", kStartup)) << p.output();
        const int held = bindLoopback(SOCK_DGRAM, static_cast<uint16_t>(base + 70));
        taken = held >= 0;
        if (!taken) {
            p.signal(SIGTERM);
            EXPECT_TRUE(p.waitExit(kEnd).has_value()) << p.output();
            continue;
        }
        EXPECT_EQ(p.waitExit(kStartup), 1) << p.output();
        ::close(held);
        EXPECT_TRUE(p.waitForLine("Start-up step 'core service start' failed: the general service did not start: "
                                  "info desk port " + desk + " (UDP) could not be opened: bind to UDP 127.0.0.1:" +
                                      desk + " failed: " + std::strerror(EADDRINUSE),
                                  seconds(1)))
            << p.output();
        EXPECT_FALSE(p.waitForLine("Core Service started and running...", seconds(0))) << p.output();
    }
    EXPECT_TRUE(taken) << "the program bound its info desk port before this test could, five times";
}

// The service's TCP listeners, each with the port (base + offset) it listens on, the step that
// names it when its port is taken, the words that name the port there, and how the run ends:
// without its inter-core-service or UI-client listener the start-up ends with exit 1; without
// its RHM server the service runs on (ended here by SIGTERM, exit 0).
struct ListenerCase {
    const char* what;
    int32_t offset;
    const char* step;
    const char* words;
    int exitCode;
};

const ListenerCase kListeners[] = {
    {"inter-core-service", 60, "port check", "inter-core-service port", 1},
    {"UI-client", 57, "UI-client listener", "UI-client port", 1},
    {"RHM", 80, "RHM server", "RHM port", 0},
};

void PrintTo(const ListenerCase& c, std::ostream* os) { *os << c.what; }

std::string listenerCaseName(const ::testing::TestParamInfo<ListenerCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

std::string stepLine(const ListenerCase& c, int32_t base) {
    return std::string("Start-up step '") + c.step + "' failed: " + c.words + " " + std::to_string(base + c.offset) +
           " (TCP) on ";
}

// Ends a run that goes on as the case says: exit 1 by itself, or running until SIGTERM.
void expectEnd(PellamarProcess& p, const ListenerCase& c) {
    if (c.exitCode == 0) {
        ASSERT_TRUE(p.waitForLine("Core Service started and running...", kStartup)) << p.output();
        p.signal(SIGTERM);
    }
    EXPECT_EQ(p.waitExit(c.exitCode == 0 ? kEnd : kStartup), c.exitCode) << p.output();
}

class PellamarTakenListenerPort : public ::testing::TestWithParam<ListenerCase> {};

// A port held by another program's listener from before the start.
TEST_P(PellamarTakenListenerPort, HeldBeforeTheStartIsAFailedStep) {
    requireDatabase();
    const ListenerCase& c = GetParam();
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const int held = bindLoopback(SOCK_STREAM, static_cast<uint16_t>(base + c.offset));
    ASSERT_GE(held, 0);
    std::vector<std::string> args{"-simtype", "valdo"};
    for (const std::string& a : baseArgs(base)) args.push_back(a);
    PellamarProcess p;
    ASSERT_TRUE(p.start(args));
    expectEnd(p, c);
    ::close(held);
    const auto failed = p.waitForLine(stepLine(c, base), seconds(1));
    ASSERT_TRUE(failed) << p.output();
    EXPECT_NE(p.lines()[*failed].find(std::string(" is not free: ") + std::strerror(EADDRINUSE)), std::string::npos)
        << p.lines()[*failed];
    // Named before the start-up says it runs, or in its place.
    const auto running = p.waitForLine("Core Service started and running...", seconds(0));
    EXPECT_EQ(running.has_value(), c.exitCode == 0) << p.output();
    if (running) {
        EXPECT_LT(*failed, *running);
    }
}

INSTANTIATE_TEST_SUITE_P(EachListener, PellamarTakenListenerPort, ::testing::ValuesIn(kListeners), listenerCaseName);

// A port taken after the start-up's own look at it and before its listener binds: the look
// passes (the holder is bound with address reuse and not yet listening), and the holder
// listens once the look is past. The listener's own bind fails, and the start-up names it as
// the step's failure all the same. The RHM server's listener binds some seconds after its step
// looked; should it still have come first (this thread was late), the run is tried again.
TEST(PellamarProcess, ARHMPortTakenAfterTheStepLookedIsAFailedStep) {
    requireDatabase();
    const ListenerCase& c = kListeners[2];
    ASSERT_STREQ(c.what, "RHM");
    bool taken = false;
    for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const int32_t base = freePortBase();
        ASSERT_NE(base, 0);
        const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(holder, 0);
        const int one = 1;
        ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(static_cast<uint16_t>(base + c.offset));
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        std::vector<std::string> args{"-simtype", "valdo"};
        for (const std::string& arg : baseArgs(base)) args.push_back(arg);
        PellamarProcess p;
        ASSERT_TRUE(p.start(args));
        ASSERT_TRUE(p.waitForLine("Simulation Engine Control Initialized Successfully", kStartup)) << p.output();
        taken = ::listen(holder, 4) == 0;
        if (!taken) {
            ::close(holder);
            p.signal(SIGTERM);
            EXPECT_TRUE(p.waitExit(kEnd).has_value()) << p.output();
            continue;
        }
        expectEnd(p, c);
        ::close(holder);
        const auto failed = p.waitForLine(stepLine(c, base), seconds(1));
        ASSERT_TRUE(failed) << p.output();
        EXPECT_NE(p.lines()[*failed].find(std::string(" is not free: ") + std::strerror(EADDRINUSE)), std::string::npos)
            << p.lines()[*failed];
        const auto running = p.waitForLine("Core Service started and running...", seconds(0));
        ASSERT_TRUE(running) << p.output();
        EXPECT_LT(*failed, *running) << p.output();
    }
    EXPECT_TRUE(taken) << "the RHM server listened before this test could, five times";
}

struct DatabaseCase {
    const char* what;
    std::vector<std::string> options;
    bool serverDown;
    std::vector<std::string> lines;  // in this order
    int exitCode;                    // 0: started, then ended by SIGTERM
    const char* absent;              // a line that must not come
};

// Printed and named by what it tries: the case's bytes (pointers among them) would change the
// test's listing at every build.
void PrintTo(const DatabaseCase& c, std::ostream* os) { *os << c.what; }

std::string databaseCaseName(const ::testing::TestParamInfo<DatabaseCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class PellamarDatabaseChoice : public ::testing::TestWithParam<DatabaseCase> {};

TEST_P(PellamarDatabaseChoice, ChoosesOrRefusesTheDatabase) {
    requireDatabase();
    const DatabaseCase& c = GetParam();
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    std::vector<std::string> args = c.options;
    for (const std::string& a : baseArgs(base)) args.push_back(a);
    std::vector<std::pair<std::string, const char*>> env;
    std::string closedPort;
    if (c.serverDown) {
        // A port on which nothing listens: every connection is refused at once.
        const int s = bindLoopback(SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        closedPort = std::to_string(ntohs(a.sin_port));
        env = {{"PELLAMAR_DB_HOST", "127.0.0.1"}, {"PELLAMAR_DB_PORT", closedPort.c_str()},
               {"PELLAMAR_DB_SOCKET", nullptr}, {"PELLAMAR_DB_CONNECT_TIMEOUT", "2"}};
    }
    PellamarProcess p;
    ASSERT_TRUE(p.start(args, env));
    if (c.exitCode == 0) {
        ASSERT_TRUE(pellamartest::isReady(p, kStartup));
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(kEnd), 0) << p.output();
    } else {
        EXPECT_EQ(p.waitExit(kStartup), c.exitCode) << p.output();
    }
    size_t at = 0;
    for (const std::string& text : c.lines) {
        auto found = p.waitForLine(text, seconds(1), at);
        ASSERT_TRUE(found) << "missing or out of order: " << text << "\n" << p.output();
        at = *found + 1;
    }
    if (c.absent != nullptr) {
        EXPECT_FALSE(p.waitForLine(c.absent, seconds(0))) << p.output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PellamarDatabaseChoice,
    ::testing::Values(
        // No server: type 0 is taken, and the start-up ends where it needs the active simulator.
        DatabaseCase{"server down", {}, true,
                     {"Determined Database                    : 'Quorvane'", "Nude Client Server IP address",
                      "Could not determine active simulator"},
                     1, "Core Service started and running..."},
        // A database the server does not hold ends the start-up before the crossbar.
        DatabaseCase{"partial: no database for the type", {"-simtype", "tqp"}, false,
                     {"Platform set to 7", "Database Service (Quorvane_TQP) is not ready."}, 1,
                     "Multicast group IP address"},
        // Both databases of the ZEP family are there.
        DatabaseCase{"-zep with both databases", {"-zep"}, false,
                     {"Parallel ZEP Edition", "Validated Override for Database           : 'Quorvane'",
                      "Core Service started and running..."},
                     0, "is not ready"},
        // An edition option chooses the simulation engine's simulator: the database's active
        // type, an inactive one over the active (WARNING), or a kind the database does not list.
        DatabaseCase{"-tq: the active type", {"-simtype", "valdo", "-tq"}, false,
                     {"ORVAman Edition", "Initializing Quorvane Adult Manikin Simulation Engine",
                      "Simulation Engine Control Initialized Successfully",
                      "Simulation Engine Control Started Successfully sime = ", "Core Service started and running..."},
                     0, "Overriding"},
        DatabaseCase{"-dorvic: an inactive type", {"-simtype", "valdo", "-dorvic"}, false,
                     {"Dorvic Edition", "Overriding database simulator type Quorvane Adult Manikin with Valdo Trainer",
                      "Simulation Engine Control Started Successfully sime = ", "Core Service started and running..."},
                     0, "Initializing "},
        DatabaseCase{"-qvx: a kind the database does not list", {"-simtype", "valdo", "-qvx"}, false,
                     {"Pinnet Edition", "Overriding Simulation Engine type: 4",
                      "Simulation Engine Control Started Successfully sime = ", "Core Service started and running..."},
                     0, "Initializing "}),
    databaseCaseName);

}  // namespace

}  // namespace pellamar_startup_process_test
