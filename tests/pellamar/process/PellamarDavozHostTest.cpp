// A running Pellamar on the development database whose active simulator type runs DAVOZ host
// processes ("-simtype wvn"), with the DAVOZ host stand-in (registrar, DA_PROCESS and DEFIB)
// announcing itself on a test group of the loopback interface: the adaptor starts on the group
// and port the settings give, discovers the host, and an instructor's attach of the simulator
// to a started patient connects the control processes, which then hear the patient's state; a
// process the registrar drops is discarded alone, and the detach frees the simulator again.
#include "DavozHost.h"
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellamar_davoz_host_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int32_t kDiscoveryKindValdo = 3;    // the description names a VALDO

// A UDP port of 127.0.0.1 free right now; 0 when none was handed out.
uint16_t freeUdpPort() {
    const int s = bindLoopback(SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The simulator list's entry of `reference` (GetSimulatorList: words {patient, state, value}),
// nothing when the list was not answered or does not hold it.
std::optional<instructor::ListEntry> simulatorEntry(instructor::InstructorClient& client, int32_t reference) {
    if (!client.send(1, 3, {})) return {};
    auto reply = client.waitFor([](const instructor::AppMessage& m) { return m.category == 1 && m.code == 4; }, kAnswer);
    std::vector<instructor::ListEntry> list;
    if (!reply || !instructor::decodeList(*reply, &list)) return {};
    for (const auto& entry : list)
        if (entry.id == reference) return entry;
    return {};
}

// The entry's state once it is `state`, polling for up to 30 s; the last state seen otherwise.
int32_t waitForState(instructor::InstructorClient& client, int32_t reference, int32_t state) {
    int32_t seen = -1;
    const auto deadline = steady_clock::now() + seconds(30);
    while (steady_clock::now() < deadline) {
        if (auto entry = simulatorEntry(client, reference)) seen = entry->words[1];
        if (seen == state) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return seen;
}

std::vector<uint8_t> attachBody(int32_t reference, int32_t patient, int32_t flag, const std::string& name) {
    // {simulator reference, patient, flag (1 attach, 0 detach), name[128]}
    std::vector<uint8_t> body = instructor::wordsBody({reference, patient, flag});
    body.resize(140, 0);
    std::copy(name.begin(), name.end(), body.begin() + 12);
    return body;
}

// Pellamar ended with SIGTERM: exit 0 and no thread left behind.
void endPellamar(PellamarProcess& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    EXPECT_FALSE(p.waitForLine("still running after the shutdown", seconds(0))) << p.output();
}

TEST(PellamarDavozHost, DiscoveryOnTheSetGroupThenAttachToAStartedPatient) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const uint16_t discoveryPort = freeUdpPort();
    ASSERT_NE(discoveryPort, 0);
    const std::string tail = std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF);
    const std::string group = "239." + tail + ".77";
    const std::string davozGroup = "239." + tail + ".78";

    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.group = davozGroup;
    options.announcePort = discoveryPort;
    options.announceInterface = "127.0.0.1";
    options.description = "VALDO test host";
    options.announceIntervalMs = 200;
    davozhost::DavozHost host(options);
    ASSERT_TRUE(host.start());

    PellamarProcess p;
    const std::string port = std::to_string(discoveryPort);
    ASSERT_TRUE(p.start({"-simtype", "wvn", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group},
                        {{"PELLAMAR_DAVOZ_GROUP", davozGroup.c_str()}, {"PELLAMAR_DAVOZ_PORT", port.c_str()}}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    EXPECT_TRUE(p.waitForLine("DAVOZ discovery group " + davozGroup + ":" + port, seconds(0))) << p.output();
    EXPECT_TRUE(p.waitForLine("Started DAVOZ Adaptor for Wevan Trainer", seconds(0))) << p.output();
    EXPECT_TRUE(p.waitForLine("CSHA Listener is running ....", seconds(0))) << p.output();
    // Engine kind 0: the simulator's own processes run it, not the simulation engine.
    EXPECT_FALSE(p.waitForLine("Simulation Engine", seconds(0))) << p.output();

    // Discovery: the host becomes a simulator of core service 1, kind VALDO, bit 7 set, a slot
    // of its own; its address line names the registrar.
    auto added = p.waitForLine("Add DAVOZ Simulator (", seconds(60));
    ASSERT_TRUE(added) << p.output();
    const std::string addLine = p.lines()[*added];
    const std::string opening = "Add DAVOZ Simulator (";
    const size_t digits = addLine.find(opening) + opening.size();
    const size_t closing = addLine.find(')', digits);
    ASSERT_NE(closing, std::string::npos) << addLine;
    const std::string number = addLine.substr(digits, closing - digits);
    ASSERT_TRUE(!number.empty() && number.size() < 10 && number.find_first_not_of("0123456789") == std::string::npos)
        << addLine;
    const int32_t reference = std::stoi(number);
    EXPECT_EQ(reference >> 16, 1) << reference;
    EXPECT_EQ((reference >> 12) & 0xF, kDiscoveryKindValdo) << reference;
    EXPECT_EQ(reference & 0x80, 0x80) << reference;
    EXPECT_GE(reference & 0x7F, 1) << reference;
    const std::string address = "[VALDO test host][" + std::to_string(reference) + "] 127.0.0.1: " +
                                std::to_string(host.registrar().port());
    EXPECT_TRUE(p.waitForLine(address, seconds(10))) << p.output();
    // Heard again and again: listed once. Not judged after a stretch of wall time: the host sends
    // ten more announcements after the first Add line was read, and the count is taken then and
    // again once the program has answered a simulator list asked for after them.
    const int sentAtAdd = host.announcer()->sent();
    const auto announced = std::chrono::steady_clock::now() + seconds(60);
    while (host.announcer()->sent() < sentAtAdd + 10 && std::chrono::steady_clock::now() < announced)
        std::this_thread::sleep_for(milliseconds(50));
    ASSERT_GE(host.announcer()->sent(), sentAtAdd + 10) << "the host did not announce itself again";
    auto adds = [&p] {
        int n = 0;
        for (const std::string& line : p.lines()) n += line.find("Add DAVOZ Simulator (") != std::string::npos;
        return n;
    };
    EXPECT_EQ(adds(), 1) << p.output();

    if (auto line = p.waitForLine("Application commands not part of this build:", seconds(0))) {
        const std::string missing = p.lines()[*line] + ",";
        for (const char* command : {"OpenPatient", "start_patient", "attach_detach_simulator_to_patient"}) {
            if (missing.find(std::string(" ") + command + ",") != std::string::npos) {
                endPellamar(p);
                GTEST_SKIP() << "the running core service does not carry out " << command << " in this build";
            }
        }
    }

    // Attach: the instructor's request {simulator reference, patient, 1, name[128]} for a
    // started patient. The registrar is connected, both published processes get a connection
    // and hear the running patient's state (PATIENT_STATE 0: running at speed 1).
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto listed = simulatorEntry(client, reference);
    ASSERT_TRUE(listed) << "the simulator is not in GetSimulatorList's answer\n" << p.output();
    EXPECT_EQ(listed->words[0], instructor::NO_ID);  // no patient
    EXPECT_EQ(listed->words[1], 0);                  // discovered
    EXPECT_EQ(listed->name, "VALDO test host");
    EXPECT_EQ(adds(), 1) << p.output();

    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID);
    auto started = client.start(*patient, kAnswer);
    ASSERT_TRUE(started) << "start_patient was not answered";
    ASSERT_EQ(*started, 1);
    ASSERT_TRUE(client.send(1, 16, attachBody(reference, *patient, 1, "VALDO test host")));

    for (const char* processName : {"DA_PROCESS", "DEFIB"}) {
        davozhost::HostProcess* process = host.process(processName);
        ASSERT_NE(process, nullptr);
        const bool heard = process->waitFor([process] { return !process->receivedNamed("PATIENT_STATE").empty(); },
                                            60000);
        ASSERT_TRUE(heard) << processName << " never heard PATIENT_STATE\n" << p.output();
        const auto states = process->receivedNamed("PATIENT_STATE");
        EXPECT_EQ(states.front().packet.number(), 0.0f) << processName;
    }
    EXPECT_TRUE(p.waitForLine("simulator [VALDO test host] 127.0.0.1 : " + std::to_string(host.registrar().port()) +
                                  " is available",
                              seconds(10)))
        << p.output();
    for (const char* processName : {"DA_PROCESS", "DEFIB"})
        EXPECT_TRUE(p.waitForLine(std::string("Simulation Control Process [") + processName + "] CONNECTED", seconds(10)))
            << p.output();
    EXPECT_EQ(waitForState(client, reference, 17), 17) << p.output();
    listed = simulatorEntry(client, reference);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->words[0], *patient);
    EXPECT_FALSE(p.waitForLine("is already in use", seconds(0))) << p.output();

    // The registrar no longer publishes DEFIB: its connection alone is discarded; DA_PROCESS
    // stays connected and the simulator stays attached.
    host.registrar().unpublish("HOST_REGISTRAR", host.process("DEFIB")->address());
    EXPECT_TRUE(p.waitForLine("Simulation Control Process [DEFIB] DISCONNECTED", seconds(30))) << p.output();
    EXPECT_FALSE(p.waitForLine("Simulation Control Process [DA_PROCESS] DISCONNECTED", seconds(2))) << p.output();
    EXPECT_FALSE(p.waitForLine("remove simulator service agent", seconds(0))) << p.output();
    EXPECT_EQ(waitForState(client, reference, 17), 17) << p.output();

    // Detach: DA_PROCESS disconnected, the agent removed, and the simulator (still announcing)
    // listed again without a patient, ready for the next attach.
    ASSERT_TRUE(client.send(1, 16, attachBody(reference, *patient, 0, "VALDO test host")));
    EXPECT_TRUE(p.waitForLine("remove simulator service agent", seconds(30))) << p.output();
    EXPECT_TRUE(p.waitForLine("Simulation Control Process [DA_PROCESS] DISCONNECTED", seconds(10))) << p.output();
    EXPECT_EQ(waitForState(client, reference, 0), 0) << p.output();
    listed = simulatorEntry(client, reference);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->words[0], instructor::NO_ID);
    client.close();

    endPellamar(p);
    EXPECT_TRUE(p.waitForLine("CSHA Listener is quitting ....", seconds(0))) << p.output();
    host.stop();
}

}  // namespace

}  // namespace pellamar_davoz_host_test
