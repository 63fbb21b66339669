// The DAVOZ link of a running Pellamar ("-simtype wvn") against two DAVOZ host stand-ins on a test
// group of the loopback interface, with junk datagrams and a stranger's announcement on the
// group: both hosts are listed and the stranger refused with a WARNING; a host that falls silent
// is removed; an attached simulator whose announcements pause past the ageing keeps its
// reference and stays attached, and its control process heard "RESET" before the patient's state.
// The hosts age by 3 s here (PELLAMAR_DAVOZ_HOST_AGE_S) instead of the default 20 s, so that the
// gaps stay short.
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

namespace davoz_link_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int32_t kAttached = 17;

uint16_t freeUdpPort() {
    const int s = bindLoopback(SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

std::optional<instructor::ListEntry> simulatorEntry(instructor::InstructorClient& client, int32_t reference) {
    if (!client.send(1, 3, {})) return {};
    auto reply = client.waitFor([](const instructor::AppMessage& m) { return m.category == 1 && m.code == 4; }, kAnswer);
    std::vector<instructor::ListEntry> list;
    if (!reply || !instructor::decodeList(*reply, &list)) return {};
    for (const auto& entry : list)
        if (entry.id == reference) return entry;
    return {};
}

std::vector<uint8_t> attachBody(int32_t reference, int32_t patient, int32_t flag, const std::string& name) {
    std::vector<uint8_t> body = instructor::wordsBody({reference, patient, flag});
    body.resize(140, 0);
    std::copy(name.begin(), name.end(), body.begin() + 12);
    return body;
}

// The reference of the "Add DAVOZ Simulator (N)" line followed by the address line of `name`.
std::optional<int32_t> referenceOf(PellamarProcess& p, const std::string& name, uint16_t port) {
    const std::string tail = "] 127.0.0.1: " + std::to_string(port);
    auto line = p.waitForLine("[" + name + "][", seconds(60));
    if (!line) return {};
    const std::string text = p.lines()[*line];
    const size_t open = text.find("[" + name + "][") + name.size() + 3;
    const size_t close = text.find(']', open);
    if (close == std::string::npos || text.find(tail) == std::string::npos) return {};
    return std::stoi(text.substr(open, close - open));
}

int count(PellamarProcess& p, const std::string& text) {
    int n = 0;
    for (const std::string& line : p.lines()) n += line.find(text) != std::string::npos;
    return n;
}

// Junk datagrams (2 KB of one byte) to the group from the loopback interface until stopped.
class JunkSender {
public:
    JunkSender(const std::string& group, uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        in_addr itf{};
        itf.s_addr = htonl(INADDR_LOOPBACK);
        ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        ::inet_pton(AF_INET, group.c_str(), &to_.sin_addr);
        thread_ = std::thread([this] {
            const std::vector<uint8_t> junk(2048, 0x5A);
            while (running_) {
                ::sendto(socket_, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
                std::this_thread::sleep_for(milliseconds(50));
            }
        });
    }
    ~JunkSender() {
        running_ = false;
        thread_.join();
        ::close(socket_);
    }

private:
    int socket_ = -1;
    sockaddr_in to_{};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace

TEST(DavozLinkSystem, DiscoveryListsHostsRefusesStrangersAndAnAttachedSimulatorKeepsItsReference) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const uint16_t discoveryPort = freeUdpPort();
    ASSERT_NE(discoveryPort, 0);
    const std::string tail = std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF);
    const std::string group = "239." + tail + ".87";
    const std::string davozGroup = "239." + tail + ".88";

    auto hostOptions = [&](const std::string& description) {
        davozhost::HostOptions options;
        options.bind = "127.0.0.1";
        options.group = davozGroup;
        options.announcePort = discoveryPort;
        options.announceInterface = "127.0.0.1";
        options.description = description;
        options.announceIntervalMs = 200;
        return options;
    };
    davozhost::DavozHost hostA(hostOptions("VALDO host A"));
    davozhost::DavozHost hostB(hostOptions("VALDO host B"));
    ASSERT_TRUE(hostA.start());
    ASSERT_TRUE(hostB.start());
    // A stranger on this host announces a registrar elsewhere.
    davozhost::Announcer stranger(davozGroup, discoveryPort, "127.0.0.1");
    stranger.setAnnouncement("10.1.2.3:5555", "VALDO elsewhere", "");
    ASSERT_TRUE(stranger.start(200));
    JunkSender junk(davozGroup, discoveryPort);

    PellamarProcess p;
    const std::string port = std::to_string(discoveryPort);
    ASSERT_TRUE(p.start({"-simtype", "wvn", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group},
                        {{"PELLAMAR_DAVOZ_GROUP", davozGroup.c_str()},
                         {"PELLAMAR_DAVOZ_PORT", port.c_str()},
                         {"PELLAMAR_DAVOZ_HOST_AGE_S", "3"}}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));

    // Both hosts listed despite the junk; the stranger refused.
    const auto refA = referenceOf(p, "VALDO host A", hostA.registrar().port());
    const auto refB = referenceOf(p, "VALDO host B", hostB.registrar().port());
    ASSERT_TRUE(refA && refB) << p.output();
    EXPECT_TRUE(p.waitForLine("naming [10.1.2.3:5555] refused: the registrar is not the announcing host", seconds(30)))
        << p.output();
    EXPECT_FALSE(p.waitForLine("VALDO elsewhere", seconds(0))) << p.output();
    stranger.stop();

    // Host B falls silent: removed once it has aged.
    hostB.announcer()->stop();
    EXPECT_TRUE(p.waitForLine("Remove Simulator (" + std::to_string(*refB) + ")", seconds(60))) << p.output();

    // Host A attached to a started patient.
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    auto started = client.start(*patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    ASSERT_TRUE(client.send(1, 16, attachBody(*refA, *patient, 1, "VALDO host A")));
    davozhost::HostProcess* process = hostA.process("DA_PROCESS");
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->waitFor([process] { return !process->receivedNamed("PATIENT_STATE").empty(); }, 60000))
        << p.output();
    {
        // "RESET" went before the pushed state.
        const auto received = process->received();
        size_t reset = received.size(), state = received.size();
        for (size_t i = 0; i < received.size(); ++i) {
            if (received[i].packet.name == "RESET" && reset == received.size()) reset = i;
            if (received[i].packet.name == "PATIENT_STATE" && state == received.size()) state = i;
        }
        EXPECT_LT(reset, state);
    }
    auto entry = simulatorEntry(client, *refA);
    ASSERT_TRUE(entry) << p.output();
    EXPECT_EQ(entry->words[1], kAttached);

    // A's announcements pause past the ageing, then come back: the same reference, still
    // attached, no second simulator for it.
    const int addsBefore = count(p, "Add DAVOZ Simulator (");
    hostA.announcer()->stop();
    EXPECT_TRUE(p.waitForLine("is off ID list , but it is connected", seconds(60))) << p.output();
    ASSERT_TRUE(hostA.announcer()->start(200));
    EXPECT_TRUE(p.waitForLine("DAVOZ Simulator (" + std::to_string(*refA) + ") heard again while connected", seconds(60)))
        << p.output();
    EXPECT_EQ(count(p, "Add DAVOZ Simulator ("), addsBefore) << p.output();
    entry = simulatorEntry(client, *refA);
    ASSERT_TRUE(entry) << p.output();
    EXPECT_EQ(entry->words[1], kAttached);
    EXPECT_EQ(entry->words[0], *patient);

    // The detach under the kept reference frees it.
    ASSERT_TRUE(client.send(1, 16, attachBody(*refA, *patient, 0, "VALDO host A")));
    EXPECT_TRUE(p.waitForLine("remove simulator service agent", seconds(30))) << p.output();

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    hostA.stop();
    hostB.stop();
}

}  // namespace davoz_link_system_test
