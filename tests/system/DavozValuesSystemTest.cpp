// A running Pellamar ("-simtype wvn") sends a started patient's values to the DAVOZ host stand-in
// attached to it: the stand-in's control process asks for every patient variable the translator
// passes through unchanged for its simulator kind ("^VAR" at 50 per second); for some eight
// seconds the values flow while the instructor overrides up to 60 of the variables that hold
// still, all in one command every half second. The last values set are held: the stand-in's last
// value of each is the patient's value as the UI port reads it. Then the instructor pauses the
// patient, and the last value the stand-in received of every variable is the patient's current
// value (within one sample step for a variable that moves on its own). Values go only on change,
// so a value that the link dropped stays stale and shows here; and no send is reported FAILED.
#include "DavozHost.h"
#include "InstructorClient.h"
#include "ORVACoreServiceDAVOZAdaptor.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVAPatientDataController.h"
#include "PellamarProcess.h"
#include "ORVASimulationEngineDataIdentifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace davoz_values_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr float kRequestsPerSecond = 50.0f;
constexpr auto kFlow = seconds(6);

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

// The reference of the "Add DAVOZ Simulator (N)" line for `name`.
std::optional<int32_t> referenceOf(PellamarProcess& p, const std::string& name) {
    auto line = p.waitForLine("[" + name + "][", seconds(60));
    if (!line) return {};
    const std::string text = p.lines()[*line];
    const size_t open = text.find("[" + name + "][") + name.size() + 3;
    const size_t close = text.find(']', open);
    if (close == std::string::npos) return {};
    return std::stoi(text.substr(open, close - open));
}

std::vector<uint8_t> autoUpdateRequest(float rate, const std::string& name) {
    std::vector<uint8_t> b(4 + name.size() + 1, 0);
    std::memcpy(b.data(), &rate, 4);  // little-endian on the wire and here
    std::memcpy(b.data() + 4, name.data(), name.size());
    return b;
}

// Names whose value the translator changes on the way to a simulator of this kind (its value
// rules); the test compares values one to one and leaves them out.
bool leftOut(const std::string& name) {
    for (const char* part : {"SND", "SOUND", "_VOL", "VOLUME", "PUPIL", "BLINK", "EYESBM", "FESB", "PERFUSION",
                             "HEMORRHAGE", "HEMSIZE", "BLCN", "SPEECH", "PATIENT_GENDER"})
        if (name.find(part) != std::string::npos) return true;
    return name == "PCC";
}

// Patient variables of the engine's table (kinds 2 and 3) that the translator sends under their
// own name and unchanged to a simulator of `kind`: no name map row either way, no preset value,
// no value rule.
std::vector<std::string> passThroughCandidates(int32_t kind) {
    std::vector<std::string> names;
    if (buildSEDataTables() != 0 || bindSEDataTable() != 0) return names;
    std::set<std::string> seen;
    for (const SEDataItem& row : g_seDataTable) {
        if (row.binding == nullptr || (row.binding->kind != 2 && row.binding->kind != 3)) continue;
        const std::string name(row.binding->name, strnlen(row.binding->name, sizeof row.binding->name));
        if (name.empty() || name.size() > 31 || name.rfind("HW_", 0) == 0 || !seen.insert(name).second) continue;
        // A name without a row comes back unchanged.
        char toHardware[CSHA_TRANSLATOR_NAME_BYTES] = {}, toPatient[CSHA_TRANSLATOR_NAME_BYTES] = {};
        float preset = 0.0f;
        if (translatorHardwareName(name.c_str(), toHardware, kind) != 0 || name != toHardware ||
            translatorPatientName(name.c_str(), toPatient, kind) != 0 || name != toPatient ||
            translatorDefaultValue(name.c_str(), &preset, kind) == 0 || leftOut(name))
            continue;
        names.push_back(name);
    }
    return names;
}

// The patient's current values of `names` over the UI port (a subscription's reply carries them),
// in batches that fit one request.
std::optional<std::map<std::string, float>> patientValues(instructor::InstructorClient& client, int32_t patient,
                                                          const std::vector<std::string>& names) {
    std::map<std::string, float> values;
    for (size_t from = 0; from < names.size(); from += 20) {
        const std::vector<std::string> part(names.begin() + from, names.begin() + std::min(names.size(), from + 20));
        auto reply = client.subscribe(patient, part, 1000000, kAnswer);
        if (!reply) return {};
        for (const auto& v : *reply) values[v.name] = v.value;
    }
    return values;
}

// What the stand-in received of a variable: its last float value and the largest step between
// two values received one after the other.
struct Received {
    float last = 0.0f;
    float largestStep = 0.0f;
    int count = 1;  // values received
};
std::map<std::string, Received> lastReceived(davozhost::HostProcess& process) {
    std::map<std::string, Received> out;
    for (const auto& r : process.received()) {
        if (r.packet.type != 2) continue;
        const float v = r.packet.number();
        auto [it, first] = out.try_emplace(r.packet.name, Received{v, 0.0f});
        if (!first) {
            ++it->second.count;
            if (std::isfinite(v) && std::isfinite(it->second.last))
                it->second.largestStep = std::max(it->second.largestStep, std::fabs(v - it->second.last));
            it->second.last = v;
        }
    }
    return out;
}

// The patient's values are published on change, sampled at the rate asked for, and a value is
// sent again only once it moved by more than the publication's threshold relative to the value
// last sent. A variable that moves between samples (a waveform) may therefore stand up to one
// sample step away from the step the pause stopped on; one that holds still must be equal (up
// to the threshold and float rounding), and so must one the instructor sets.
bool matches(float patient, const Received& received, bool movesOnItsOwn) {
    if (std::isnan(patient) || std::isnan(received.last)) return std::isnan(patient) && std::isnan(received.last);
    const float tolerance = std::fabs(received.last) * PDC_DEFAULT_THRESHOLD +
                            (movesOnItsOwn ? received.largestStep : 0.0f) +
                            1e-6f * std::max(1.0f, std::max(std::fabs(patient), std::fabs(received.last)));
    return std::fabs(patient - received.last) <= tolerance;
}

// The variables whose last received value does not match the patient's, with both values.
std::string mismatches(const std::map<std::string, float>& patient, const std::map<std::string, Received>& received,
                       const std::set<std::string>& overridden) {
    std::ostringstream out;
    for (const auto& [name, value] : patient) {
        auto it = received.find(name);
        if (it == received.end()) out << name << ": patient " << value << ", nothing received\n";
        else if (!matches(value, it->second, overridden.count(name) == 0))
            out << name << ": patient " << value << ", received " << it->second.last << " (largest step "
                << it->second.largestStep << ")\n";
    }
    return out.str();
}

int count(PellamarProcess& p, const std::string& text) {
    int n = 0;
    for (const std::string& line : p.lines()) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace

TEST(DavozValuesSystem, EveryLastValueSentToAnAttachedSimulatorIsThePausedPatientsValue) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const uint16_t discoveryPort = freeUdpPort();
    ASSERT_NE(discoveryPort, 0);
    const std::string tail = std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF);
    const std::string group = "239." + tail + ".89";
    const std::string davozGroup = "239." + tail + ".90";

    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.group = davozGroup;
    options.announcePort = discoveryPort;
    options.announceInterface = "127.0.0.1";
    options.description = "VALDO values host";
    options.announceIntervalMs = 200;
    davozhost::DavozHost host(options);
    ASSERT_TRUE(host.start());
    davozhost::HostProcess* process = host.process("DA_PROCESS");
    ASSERT_NE(process, nullptr);

    PellamarProcess p;
    const std::string port = std::to_string(discoveryPort);
    ASSERT_TRUE(p.start({"-simtype", "wvn", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group},
                        {{"PELLAMAR_DAVOZ_GROUP", davozGroup.c_str()}, {"PELLAMAR_DAVOZ_PORT", port.c_str()}}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    const auto reference = referenceOf(p, "VALDO values host");
    ASSERT_TRUE(reference) << p.output();

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    client.subscribeEvents(*patient);
    auto started = client.start(*patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();

    // The variables: those the patient carries of the ones passed through unchanged.
    const auto candidates = passThroughCandidates(CSHA_KIND_VALDO);
    auto carried = client.variableNames(*patient, candidates, kAnswer);
    ASSERT_TRUE(carried) << p.output();
    const std::vector<std::string> names(carried->begin(), carried->end());
    ASSERT_GE(names.size(), 60u) << "of " << candidates.size() << " candidates";
    std::cout << "[ values    ] " << names.size() << " variables at " << kRequestsPerSecond << " per second\n";

    ASSERT_TRUE(client.send(1, 16, attachBody(*reference, *patient, 1, "VALDO values host")));
    ASSERT_TRUE(process->waitFor([process] { return !process->receivedNamed("PATIENT_STATE").empty(); }, 60000))
        << p.output();

    // Every variable asked for; each is answered with its value at once.
    for (const auto& name : names) process->sendPacket("^VAR", 0, autoUpdateRequest(kRequestsPerSecond, name));
    ASSERT_TRUE(process->waitFor(
        [&] {
            const auto last = lastReceived(*process);
            for (const auto& name : names)
                if (last.count(name) == 0) return false;
            return true;
        },
        60000))
        << p.output();

    // The values flow while the patient runs. Every half second the instructor overrides the
    // variables that hold still (up to 60) with new values in one command: the translator gets
    // them in one batch, a burst of frames well beyond the connection's 512-byte buffer, next to
    // the variables that move on their own.
    // To tell the variables that move from the others: at least two seconds, and until two
    // seconds' worth of samples of the busiest variable have arrived (a loaded machine delivers
    // them later, and a variable that moves must have had the time to show it).
    const auto watchFrom = steady_clock::now();
    ASSERT_TRUE(process->waitFor(
        [&] {
            if (steady_clock::now() - watchFrom < seconds(2)) return false;
            int busiest = 0;
            for (const auto& [name, received] : lastReceived(*process)) busiest = std::max(busiest, received.count);
            return busiest >= static_cast<int>(2 * kRequestsPerSecond);
        },
        120000))
        << "the values did not flow\n"
        << p.output();
    std::vector<std::string> still;
    for (const auto& [name, received] : lastReceived(*process))
        if (received.largestStep == 0.0f && std::isfinite(received.last) && still.size() < 60) still.push_back(name);
    std::map<std::string, float> initial;
    for (const auto& [name, received] : lastReceived(*process)) initial[name] = received.last;
    // One set of control handles for every round (names the instructor may not set get none).
    const auto handles = client.controlHandles(*patient, still, kAnswer);
    ASSERT_TRUE(handles) << p.output();
    still.clear();
    for (const auto& h : *handles)
        if (initial.count(h.name) != 0) still.push_back(h.name);
    ASSERT_FALSE(still.empty());
    auto overrideBody = [&](float steps) {
        std::vector<std::pair<int32_t, instructor::NamedValue>> items;
        for (const auto& h : *handles) {
            if (initial.count(h.name) == 0) continue;
            const float v = initial[h.name];
            items.push_back({h.handle, {h.name, v + std::max(std::fabs(v) * 0.01f, 0.01f) * steps, 0}});
        }
        return instructor::controlBody(*patient, instructor::MODE_OVERRIDE, items, false);
    };
    int rounds = 0;
    for (const auto flowEnd = steady_clock::now() + kFlow; steady_clock::now() < flowEnd; ++rounds) {
        ASSERT_TRUE(client.send(2, 8, overrideBody(static_cast<float>(rounds % 3 + 1))));
        std::this_thread::sleep_for(milliseconds(500));
    }
    // The last round sets values none of the earlier ones did. The patient holds them (those of
    // them it keeps), so the stand-in must end with exactly them: a value of that round that the
    // link lost is stale on the stand-in for good.
    ASSERT_TRUE(client.send(2, 8, overrideBody(4.0f)));
    ASSERT_TRUE(client.waitFor(
        [&](const instructor::AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 3 && m.code == 30 && m.integer(0, &id) && id == *patient;
        },
        kAnswer))
        << p.output();
    {
        std::map<std::string, float> held;
        for (const auto& name : still) {
            const float v = initial[name];
            held[name] = v + std::max(std::fabs(v) * 0.01f, 0.01f) * 4.0f;
        }
        std::string stale = "not compared";
        const auto deadline = steady_clock::now() + seconds(30);
        while (!stale.empty() && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(500));
            const auto current = patientValues(client, *patient, still);
            ASSERT_TRUE(current) << p.output();
            // Only the variables that hold the value set (the patient's own rules move some).
            std::map<std::string, float> expected;
            for (const auto& [name, value] : *current)
                if (matches(value, Received{held[name], 0.0f}, false)) expected[name] = value;
            EXPECT_FALSE(expected.empty());
            stale = mismatches(expected, lastReceived(*process), {still.begin(), still.end()});
        }
        EXPECT_EQ(stale, "") << p.output();
    }
    {
        std::map<std::string, std::set<float>> seen;
        for (const auto& r : process->received())
            if (r.packet.type == 2) seen[r.packet.name].insert(r.packet.number());
        size_t changing = 0;
        for (const auto& name : names) changing += seen[name].size() >= 2;
        EXPECT_GE(changing, 20u) << "too few variables changed while the patient ran";
        std::cout << "[ values    ] " << changing << " variables changed (" << still.size() << " overridden in "
                  << rounds << " rounds), " << process->received().size() << " packets received\n";
    }

    // Paused: the patient's values hold, and the stand-in's last values are those values. The
    // values are read again while waiting, in case one moved as the pause took hold. The last
    // model step before the pause is not sampled for the simulator, so a variable that moves on
    // its own may stand one sample step away.
    ASSERT_TRUE(client.pause(*patient, true, kAnswer)) << p.output();
    std::string difference = "not compared";
    const auto deadline = steady_clock::now() + seconds(30);
    while (steady_clock::now() < deadline) {
        const auto current = patientValues(client, *patient, names);
        ASSERT_TRUE(current) << p.output();
        ASSERT_EQ(current->size(), names.size());
        std::this_thread::sleep_for(milliseconds(500));
        difference = mismatches(*current, lastReceived(*process), {});
        if (difference.empty()) break;
    }
    EXPECT_EQ(difference, "") << p.output();
    EXPECT_EQ(count(p, "FAILED"), 0) << p.output();

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    host.stop();
}

}  // namespace davoz_values_system_test
