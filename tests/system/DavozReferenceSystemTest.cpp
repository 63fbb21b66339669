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
#include <cstdio>
#include <memory>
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

// A thread that announces `perAddress` hosts (registrar ports without a registrar) from each of
// the loopback addresses 127.0.0.<first>.. (another machine each), over and over, until stopped.
// They are named as simulators of the same kind as the real hosts, so that their references
// sort before a later host's in the service's list.
class Flood {
public:
    Flood(const std::string& group, uint16_t port, int first, int addresses, int perAddress, int total = -1)
        : thread_([=, this] {
              std::vector<std::unique_ptr<davozhost::Announcer>> announcers;
              for (int a = 0; a < addresses; ++a) {
                  announcers.push_back(std::make_unique<davozhost::Announcer>(group, port, "127.0.0.1"));
                  announcers.back()->setSource("127.0.0." + std::to_string(first + a));
              }
              while (running_.load()) {
                  int sent = 0;
                  for (int a = 0; a < addresses && running_.load(); ++a) {
                      const std::string host = "127.0.0." + std::to_string(first + a);
                      for (int i = 0; i < perAddress && (total < 0 || sent < total); ++i, ++sent) {
                          announcers[a]->setAnnouncement(host + ":" + std::to_string(41000 + i),
                                                         "VALDO-FLOOD-" + std::to_string(first + a) + "-" + std::to_string(i), "");
                          announcers[a]->announceOnce();
                      }
                  }
                  std::this_thread::sleep_for(milliseconds(300));
              }
          }) {}
    ~Flood() {
        running_.store(false);
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

bool listed(const std::vector<instructor::SimulatorEntry>& list, const std::string& name, int32_t* ref = nullptr,
            int32_t* status = nullptr) {
    for (const auto& e : list) {
        if (e.name != name) continue;
        if (ref != nullptr) *ref = e.ref;
        if (status != nullptr) *status = e.status;
        return true;
    }
    return false;
}

std::string hex(int32_t reference) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(reference));
    return text;
}

// One test's own ports and groups: a free port base, a free discovery port, and the service's and
// the hosts' groups 239.<base>.<first> and .<first + 1>, so that tests side by side never meet.
struct DavozRig {
    int32_t base = 0;
    uint16_t discoveryPort = 0;
    std::string group;
    std::string davozGroup;
};

void makeRig(DavozRig* rig, int firstGroupByte) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    rig->base = freePortBase();
    ASSERT_NE(rig->base, 0);
    rig->discoveryPort = freeUdpPort();
    ASSERT_NE(rig->discoveryPort, 0);
    const std::string tail = std::to_string((rig->base >> 8) & 0xFF) + "." + std::to_string(rig->base & 0xFF);
    rig->group = "239." + tail + "." + std::to_string(firstGroupByte);
    rig->davozGroup = "239." + tail + "." + std::to_string(firstGroupByte + 1);
}

}  // namespace

TEST(DavozReferenceSystem, AGoneHostLeavesNoRowToAttachAndAFloodingAddressCannotBlankTheList) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 91));
    const int32_t base = rig.base;
    const uint16_t discoveryPort = rig.discoveryPort;
    const std::string& group = rig.group;
    const std::string& davozGroup = rig.davozGroup;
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
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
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
    EXPECT_NE(davoz_system_rig::oneAttachRefusal(p, *refA, *patient, "refused: no simulator is listed under it"), "") << p.output();

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// The references wrap for real: an attached host dies, the registrar watchdog detaches it and its
// reference goes back; 126 hosts on other addresses take the others, and a new host gets the
// dead one's reference. An instructor still showing the old row attaches by the old name:
// refused, and the refusal names both; by the new name it reaches the new host.
TEST(DavozReferenceSystem, AWrappedReferenceAttachesOnlyTheSimulatorNamedInTheRow) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 93));
    const int32_t base = rig.base;
    const uint16_t discoveryPort = rig.discoveryPort;
    const std::string& group = rig.group;
    const std::string& davozGroup = rig.davozGroup;
    const std::string nameA = "VALDO-A77-" + std::to_string(base), nameE = "VALDO-E77-" + std::to_string(base);

    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.group = davozGroup;
    options.announcePort = discoveryPort;
    options.description = nameA;
    options.announceIntervalMs = 200;
    auto hostA = std::make_unique<davozhost::DavozHost>(options);
    ASSERT_TRUE(hostA->start());
    davozhost::HostProcess* processA = hostA->process("DA_PROCESS");
    ASSERT_NE(processA, nullptr);

    PellamarProcess p;
    const std::string port = std::to_string(discoveryPort);
    ASSERT_TRUE(p.start({"-simtype", "wvn", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group},
                        {{"PELLAMAR_DAVOZ_GROUP", davozGroup.c_str()},
                         {"PELLAMAR_DAVOZ_PORT", port.c_str()},
                         {"PELLAMAR_DAVOZ_HOST_AGE_S", "3"},
                         {"PELLAMAR_DAVOZ_REGISTRAR_DEAD_S", "3"}}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    const auto refA = referenceOf(p, nameA);
    ASSERT_TRUE(refA) << p.output();

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    auto started = client.start(*patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    ASSERT_TRUE(client.send(1, 16, attachBody(*refA, *patient, 1, nameA)));
    ASSERT_TRUE(processA->waitFor([processA] { return !processA->receivedNamed("PATIENT_STATE").empty(); }, 30000))
        << p.output();

    // A dies; nobody detaches it: the registrar watchdog does, and its reference goes back.
    hostA.reset();
    ASSERT_TRUE(p.waitForLine("Simulator [" + nameA + "] is DEAD quitting", seconds(60))) << p.output();
    ASSERT_TRUE(p.waitForLine("Remove Simulator (" + std::to_string(*refA) + ")", seconds(60))) << p.output();

    // 126 hosts on 127.0.0.2-9 take every other reference (slot 0 is never handed out)...
    const int before = count(p, "Add DAVOZ Simulator (");
    Flood flood(davozGroup, discoveryPort, 2, 8, 16, 126);
    const auto end = steady_clock::now() + seconds(90);
    while (count(p, "Add DAVOZ Simulator (") < before + 126 && steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(count(p, "Add DAVOZ Simulator ("), before + 126) << p.output();
    // ... and the next new host is given A's: the reference given back longest ago.
    options.description = nameE;
    davozhost::DavozHost hostE(options);
    ASSERT_TRUE(hostE.start());
    davozhost::HostProcess* processE = hostE.process("DA_PROCESS");
    ASSERT_NE(processE, nullptr);
    const auto refE = referenceOf(p, nameE);
    ASSERT_TRUE(refE) << p.output();
    ASSERT_EQ(*refE, *refA) << "the references did not wrap\n" << p.output();

    // The old row, its old name: refused, and the refusal says what the reference names now.
    ASSERT_TRUE(client.send(1, 16, attachBody(*refA, *patient, 1, nameA)));
    EXPECT_TRUE(p.waitForLine("refused: simulator " + hex(*refA) + " is now " + nameE + ", not " + nameA, seconds(30)))
        << p.output();
    {
        // One WARNING names who asked, the simulator, the patient and the reason.
        const std::string out = p.output();
        const size_t at = out.find("refused: simulator " + hex(*refA) + " is now " + nameE);
        ASSERT_NE(at, std::string::npos) << out;
        const size_t lineStart = out.rfind('\n', at) + 1;
        const std::string line = out.substr(lineStart, out.find('\n', at) - lineStart);
        EXPECT_NE(line.find("Refused request from application "), std::string::npos) << line;
        EXPECT_NE(line.find("Attach of simulator " + hex(*refA) + " to patient " + hex(*patient)),
                  std::string::npos)
            << line;
        EXPECT_EQ(out.find("the request was not carried out"), std::string::npos) << out;
    }
    auto list = client.listSimulators(kAnswer);
    ASSERT_TRUE(list) << p.output();
    int32_t status = -1;
    ASSERT_TRUE(listed(*list, nameE, nullptr, &status)) << "E is not in the reply";
    EXPECT_EQ(status, 0) << "E was attached by the old row";
    EXPECT_TRUE(processE->receivedNamed("PATIENT_STATE").empty());

    // By the name listed now, the attach reaches E.
    ASSERT_TRUE(client.send(1, 16, attachBody(*refE, *patient, 1, nameE)));
    EXPECT_TRUE(processE->waitFor([processE] { return !processE->receivedNamed("PATIENT_STATE").empty(); }, 30000))
        << p.output();

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// Hosts flooding from five addresses fill more than one reply: a new real host is in every reply
// once it has been heard. From eight addresses they would hold every reference: a new real host
// still gets one, from the address holding the most, and is listed. A listed host without a
// registrar is not attached.
TEST(DavozReferenceSystem, ANewHostIsListedWhateverSetOfAddressesFloodsTheList) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 95));
    const int32_t base = rig.base;
    const uint16_t discoveryPort = rig.discoveryPort;
    const std::string& group = rig.group;
    const std::string& davozGroup = rig.davozGroup;
    const std::string nameF = "VALDO-F77-" + std::to_string(base), nameG = "VALDO-G77-" + std::to_string(base);

    PellamarProcess p;
    const std::string port = std::to_string(discoveryPort);
    ASSERT_TRUE(p.start({"-simtype", "wvn", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group},
                        {{"PELLAMAR_DAVOZ_GROUP", davozGroup.c_str()},
                         {"PELLAMAR_DAVOZ_PORT", port.c_str()},
                         {"PELLAMAR_DAVOZ_HOST_AGE_S", "3"}}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    instructor::InstructorClient first, second;
    std::string error;
    ASSERT_TRUE(first.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    ASSERT_TRUE(second.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;

    // Five addresses, 16 hosts each: 80 rows, more than one reply holds.
    auto flood = std::make_unique<Flood>(davozGroup, discoveryPort, 2, 5, kPerAddressLimit);
    auto end = steady_clock::now() + seconds(90);
    while (count(p, "Add DAVOZ Simulator (") < 5 * kPerAddressLimit && steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(200));
    ASSERT_GE(count(p, "Add DAVOZ Simulator ("), 5 * kPerAddressLimit) << p.output();
    auto list = first.listSimulators(kAnswer);
    ASSERT_TRUE(list) << p.output();
    ASSERT_LT(list->size(), 5u * kPerAddressLimit) << "the flood fits one reply: it shows nothing";

    davozhost::HostOptions options;
    options.bind = "127.0.0.10";
    options.group = davozGroup;
    options.announcePort = discoveryPort;
    options.description = nameF;
    options.announceIntervalMs = 500;
    davozhost::DavozHost hostF(options);
    ASSERT_TRUE(hostF.start());
    ASSERT_TRUE(referenceOf(p, nameF)) << p.output();
    // Heard once: in every reply, to every instructor.
    for (int i = 0; i < 6; ++i) {
        auto reply = (i % 2 == 0 ? first : second).listSimulators(kAnswer);
        ASSERT_TRUE(reply) << p.output();
        EXPECT_TRUE(listed(*reply, nameF)) << "reply " << i << " of " << reply->size() << " rows left F out";
    }

    // A flooding host has no registrar: attaching it is refused, not shown attached.
    auto patient = first.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    auto started = first.start(*patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    list = first.listSimulators(kAnswer);
    ASSERT_TRUE(list) << p.output();
    instructor::SimulatorEntry fake;
    for (const auto& e : *list)
        if (e.name.rfind("VALDO-FLOOD-", 0) == 0) fake = e;
    ASSERT_FALSE(fake.name.empty());
    first.subscribeEvents(*patient);
    bool sent = false;
    auto event = first.attachSimulator(fake.ref, *patient, true, fake.name, duration_cast<milliseconds>(kAnswer), &sent);
    ASSERT_TRUE(sent);
    if (event) {
        int32_t success = -1;
        event->integer(12, &success);
        EXPECT_EQ(success, 0) << "an attach to a host without a registrar was reported done";
    }
    EXPECT_NE(davoz_system_rig::oneAttachRefusal(p, fake.ref, *patient, ": its registrar does not answer"), "") << p.output();
    list = first.listSimulators(kAnswer);
    ASSERT_TRUE(list) << p.output();
    int32_t status = -1;
    if (listed(*list, fake.name, nullptr, &status)) {
        EXPECT_NE(status, 17) << "the host without a registrar is shown attached";
    }

    // Three addresses more: 128 flooding hosts, more than there are references. A new real host
    // still gets one and is listed.
    auto more = std::make_unique<Flood>(davozGroup, discoveryPort, 7, 3, kPerAddressLimit);
    end = steady_clock::now() + seconds(90);
    while (count(p, "no simulator reference left") == 0 && steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(200));
    ASSERT_GE(count(p, "no simulator reference left"), 1) << "the references did not run out\n" << p.output();
    options.bind = "127.0.0.11";
    options.description = nameG;
    davozhost::DavozHost hostG(options);
    ASSERT_TRUE(hostG.start());
    ASSERT_TRUE(referenceOf(p, nameG)) << p.output();
    for (int i = 0; i < 4; ++i) {
        auto reply = (i % 2 == 0 ? first : second).listSimulators(kAnswer);
        ASSERT_TRUE(reply) << p.output();
        EXPECT_TRUE(listed(*reply, nameG)) << "reply " << i << " of " << reply->size() << " rows left G out";
    }
    more.reset();
    flood.reset();

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace davoz_reference_system_test
