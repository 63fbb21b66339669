// The DAVOZ link of a running Pellamar ("-simtype wvn") never leads an instructor to the wrong
// mannequin and cannot be blanked by one host: an attached host whose registrar names a process
// on another host has that process refused; once the host is gone and detached, its row and its
// reference go, so that an attach under the old reference is refused with a reason; one address
// announcing 80 registrar ports gets only its share of the list, said once, and the simulator
// list still answers every instructor. Hosts age by 3 s here (PELLAMAR_DAVOZ_HOST_AGE_S).
#include "DavozHost.h"
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace davoz_reference_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int kFloodPorts = 80;
constexpr int kPerAddressLimit = 16;  // DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER

uint16_t freeUdpPort() {
    const int s = bindLoopback(SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

std::vector<uint8_t> attachBody(int32_t reference, int32_t patient, int32_t flag, const std::string& name) {
    std::vector<uint8_t> body = instructor::wordsBody({reference, patient, flag});
    body.resize(140, 0);
    std::copy(name.begin(), name.end(), body.begin() + 12);
    return body;
}

// The reference of the "[name][N] 127.0.0.1: port" line that follows "Add DAVOZ Simulator (N)".
std::optional<int32_t> referenceOf(PellamarProcess& p, const std::string& name) {
    auto line = p.waitForLine("[" + name + "][", seconds(60));
    if (!line) return {};
    const std::string text = p.lines()[*line];
    const size_t open = text.find("[" + name + "][") + name.size() + 3;
    const size_t close = text.find(']', open);
    if (close == std::string::npos) return {};
    return std::stoi(text.substr(open, close - open));
}

int count(PellamarProcess& p, const std::string& text) {
    int n = 0;
    for (const std::string& line : p.lines()) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace

TEST(DavozReferenceSystem, AGoneHostLeavesNoRowToAttachAndAFloodingAddressCannotBlankTheList) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const uint16_t discoveryPort = freeUdpPort();
    ASSERT_NE(discoveryPort, 0);
    const std::string tail = std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF);
    const std::string group = "239." + tail + ".91";
    const std::string davozGroup = "239." + tail + ".92";
    // Names unique to this run: the simulator list is per process, the log is searched by name.
    const std::string name = "VALDO-A77-" + std::to_string(base);

    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.group = davozGroup;
    options.announcePort = discoveryPort;
    options.announceInterface = "127.0.0.1";
    options.description = name;
    options.announceIntervalMs = 200;
    auto hostA = std::make_unique<davozhost::DavozHost>(options);
    // The registrar also names a process on another host (the port of its own DA_PROCESS there).
    davozhost::HostProcess* own = hostA->process("DA_PROCESS");
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(hostA->start());
    hostA->registrar().addEntry("127.0.0.2:" + std::to_string(own->port()), "DA_PROCESS_ELSEWHERE", own->port());

    PellamarProcess p;
    const std::string port = std::to_string(discoveryPort);
    ASSERT_TRUE(p.start({"-simtype", "wvn", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group},
                        {{"PELLAMAR_DAVOZ_GROUP", davozGroup.c_str()},
                         {"PELLAMAR_DAVOZ_PORT", port.c_str()},
                         {"PELLAMAR_DAVOZ_HOST_AGE_S", "3"}}));
    ASSERT_TRUE(p.waitForLine("Core Service started and running...", kStartup)) << p.output();
    const auto refA = referenceOf(p, name);
    ASSERT_TRUE(refA) << p.output();

    // A attached to a started patient: its own process is served, the other host's refused.
    instructor::InstructorClient first, second;
    std::string error;
    ASSERT_TRUE(first.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    ASSERT_TRUE(second.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = first.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    auto started = first.start(*patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    ASSERT_TRUE(first.send(1, 16, attachBody(*refA, *patient, 1, name)));
    ASSERT_TRUE(own->waitFor([own] { return !own->receivedNamed("PATIENT_STATE").empty(); }, 30000)) << p.output();
    EXPECT_TRUE(p.waitForLine("process [DA_PROCESS_ELSEWHERE] at 127.0.0.2 : " + std::to_string(own->port()) +
                                  " refused: the registrar at 127.0.0.1 may only name processes on its own host",
                              seconds(30)))
        << p.output();

    // A goes away altogether; once it is off the list it is detached (as its dead registrar would
    // have it after a minute): its row and its reference go.
    hostA.reset();
    EXPECT_TRUE(p.waitForLine("Simulator (" + std::to_string(*refA) + ") is off ID list , but it is connected",
                              seconds(30)))
        << p.output();
    ASSERT_TRUE(first.send(1, 16, attachBody(*refA, *patient, 0, name)));
    EXPECT_TRUE(p.waitForLine("Remove Simulator (" + std::to_string(*refA) + ")", seconds(30))) << p.output();

    // One address announces 80 registrar ports, over and over, while both instructors ask.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        davozhost::Announcer announcer(davozGroup, discoveryPort, "127.0.0.1");
        while (flooding.load()) {
            for (int i = 0; i < kFloodPorts && flooding.load(); ++i) {
                announcer.setAnnouncement("127.0.0.1:" + std::to_string(40000 + i), "FLOOD-" + std::to_string(i), "");
                announcer.announceOnce();
            }
            std::this_thread::sleep_for(milliseconds(300));
        }
    });
    EXPECT_TRUE(p.waitForLine("refused: that address announces " + std::to_string(kPerAddressLimit) + " hosts already",
                              seconds(30)))
        << p.output();
    // Wait until the flood's share is listed, then every instructor is answered.
    std::optional<std::vector<instructor::SimulatorEntry>> lists[2];
    const auto end = steady_clock::now() + seconds(30);
    int flooded = 0;
    while (flooded < kPerAddressLimit && steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(200));
        lists[0] = first.listSimulators(kAnswer);
        ASSERT_TRUE(lists[0]) << "GetSimulatorList not answered\n" << p.output();
        flooded = 0;
        for (const auto& e : *lists[0]) flooded += e.name.rfind("FLOOD-", 0) == 0;
    }
    EXPECT_EQ(flooded, kPerAddressLimit);
    lists[1] = second.listSimulators(kAnswer);
    ASSERT_TRUE(lists[1]) << "GetSimulatorList not answered\n" << p.output();
    flooding.store(false);
    flood.join();
    EXPECT_EQ(count(p, "refused: that address announces"), 1) << p.output();
    for (const auto& list : lists) {
        for (const auto& e : *list) {
            EXPECT_NE(e.name, name) << "the gone host is still listed";
            // A reference the list still shows names the host listed under it, never the gone one.
            if (e.ref == *refA) {
                EXPECT_EQ(e.name.rfind("FLOOD-", 0), 0u) << e.name;
            }
        }
    }

    // An instructor who still shows the old row attaches it: refused, and the refusal says why.
    ASSERT_TRUE(first.send(1, 16, attachBody(*refA, *patient, 1, name)));
    EXPECT_TRUE(p.waitForLine("Attach of simulator " + std::to_string(*refA) + " to patient " + std::to_string(*patient) +
                                  " refused: no simulator is listed under it",
                              seconds(30)))
        << p.output();

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace davoz_reference_system_test
