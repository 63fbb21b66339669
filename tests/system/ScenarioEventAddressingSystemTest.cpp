// Who gets a scenario's events, over the running service's UI port: the application that
// commands the scenario (and subscribed its patient's scenario events too), an application that
// only subscribed them, and one that only opened another patient. The commander and the
// subscriber get each event once; the one that only opened a patient gets none (the engine once
// addressed every later event to the sender of its newest message, whoever that was).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"

namespace scenario_event_addressing_system_test {

using namespace std::chrono_literals;

namespace {

constexpr auto kAnswer = 30s;
constexpr int32_t kRestingAdultProfile = 6;
constexpr int32_t kScenario = 90;  // a stored scenario of the Valdo database; its first state waits

using Message = std::pair<int32_t, std::vector<uint8_t>>;  // code, body

struct Collected {
    int scenarioEvents = 0;
    std::vector<Message> messages;  // in the order they came
};

// The scenario-protocol messages `c` receives until it has `wanted` of them (or `deadline`
// passes). With `wanted` 0: those already arrived.
Collected collect(instructor::InstructorClient& c, int wanted, std::chrono::steady_clock::duration deadline) {
    Collected out;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (wanted == 0 || (out.scenarioEvents < wanted && std::chrono::steady_clock::now() < until)) {
        auto m = c.next(wanted == 0 ? 200ms : 100ms);
        if (!m) {
            if (wanted == 0) break;
            continue;
        }
        if (m->protocol != instructor::SCENARIO_PROTOCOL) continue;
        ++out.scenarioEvents;
        out.messages.emplace_back(m->code, m->body);
    }
    return out;
}

// The messages `a` got twice in a row that `b`, which is sent the same events, got once: `b`
// had it away from the ends of what it collected (where a second copy may lie outside), and
// not twice in a row. The engine may send one state report twice on purpose (its state did
// not move between two reports on a loaded machine, or its timer stood for two seconds): then
// both have it twice; an event delivered twice to one application shows here.
int deliveredTwice(const Collected& a, const Collected& b) {
    int twice = 0;
    for (size_t i = 1; i < a.messages.size(); ++i) {
        if (a.messages[i] != a.messages[i - 1]) continue;
        bool inside = false, repeated = false;
        for (size_t j = 1; j + 1 < b.messages.size(); ++j) {
            if (b.messages[j] != a.messages[i]) continue;
            inside = true;
            repeated = repeated || b.messages[j - 1] == b.messages[j] || b.messages[j + 1] == b.messages[j];
        }
        if (inside && !repeated) ++twice;
    }
    return twice;
}

TEST(ScenarioEventAddressing, CommanderAndSubscriberGetEachEventOnceAnOnlookerNone) {
    const char* db = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(db != nullptr && *db != '\0') << "The system tests need the private MariaDB that scripts/test starts.";
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    pellamartest::PellamarProcess p;
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".73";
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(p, 180s));
    const uint16_t port = static_cast<uint16_t>(base + 57);
    std::string error;

    // The commander: opens and starts a patient and a scenario on it, and subscribes the
    // patient's scenario events as well.
    instructor::InstructorClient commander;
    ASSERT_TRUE(commander.connect("127.0.0.1", port, kAnswer, &error)) << error;
    auto patient = commander.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    auto started = commander.start(*patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();
    ASSERT_TRUE(commander.subscribeEventKinds(*patient, 3));
    // A subscriber of the patient's scenario events that commands nothing.
    instructor::InstructorClient subscriber;
    ASSERT_TRUE(subscriber.connect("127.0.0.1", port, kAnswer, &error)) << error;
    ASSERT_TRUE(subscriber.subscribeEventKinds(*patient, 3));
    ASSERT_TRUE(subscriber.listPatients(kAnswer));  // the subscription is taken up

    auto opened = commander.scenarioOpen(*patient, kScenario, 0x75, kAnswer);
    ASSERT_TRUE(opened) << "no Open event\n" << p.output();
    int32_t ref = 0;
    ASSERT_TRUE(opened->integer(8, &ref));
    ASSERT_TRUE(commander.scenarioStart(ref, kAnswer)) << p.output();

    // The onlooker opens a patient of its own after the commander's last command, and nothing else.
    instructor::InstructorClient onlooker;
    ASSERT_TRUE(onlooker.connect("127.0.0.1", port, kAnswer, &error)) << error;
    auto other = onlooker.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(other && *other != instructor::NO_ID) << p.output();

    // The running scenario reports its state every half second or so: eight messages on the
    // commander and on the subscriber (the subscriber's first are the open and start events the
    // commander took as its replies); the onlooker would have had its share by then.
    Collected onCommander, onSubscriber, onOnlooker;
    std::thread a([&] { onCommander = collect(commander, 8, kAnswer); });
    onSubscriber = collect(subscriber, 8, kAnswer);
    a.join();
    onOnlooker = collect(onlooker, 0, kAnswer);
    EXPECT_EQ(onCommander.scenarioEvents, 8) << "the commander heard too little of its scenario\n" << p.output();
    EXPECT_EQ(onSubscriber.scenarioEvents, 8) << "the subscriber heard too little\n" << p.output();
    EXPECT_EQ(deliveredTwice(onCommander, onSubscriber), 0) << "the commander got events twice";
    EXPECT_EQ(deliveredTwice(onSubscriber, onCommander), 0) << "the subscriber got events twice";
    EXPECT_EQ(onOnlooker.scenarioEvents, 0) << "an application that only opened a patient got scenario events";

    commander.close();
    subscriber.close();
    onlooker.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(60s);
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// The application address a session of `c` holds, as the scenario engine names it: a close of a
// scenario reference nobody holds is refused with a WARNING naming the requester (its answer, the
// close event with done 0, is taken here). 0 when no such line came.
uint32_t addressOf(instructor::InstructorClient& c, pellamartest::PellamarProcess& p) {
    constexpr int32_t kNobodysScenario = 0x7FFF0000;
    const std::string said = "Scenario has already been closed OR Scenario memory has been de-allocated. "
                             "(requested by application 0x";
    const size_t from = p.lines().size();
    if (!c.scenarioClose(kNobodysScenario, kAnswer)) return 0;
    auto at = p.waitForLine(said, kAnswer, from);
    if (!at) return 0;
    const std::vector<std::string> lines = p.lines();
    if (*at >= lines.size()) return 0;
    const std::string& line = lines[*at];
    const size_t hex = line.find(said) + said.size();
    return static_cast<uint32_t>(std::strtoul(line.substr(hex, 8).c_str(), nullptr, 16));
}

// A commander that leaves: its scenario runs on, and its address is issued again. Sessions are
// opened one after another (each closed again) until one holds the commander's old address; that
// one stays, and gets none of the scenario's events, while a subscriber of the patient's scenario
// events keeps getting them (the witness that events still come while the onlooker listens).
TEST(ScenarioEventAddressing, ALeftCommandersEventsReachNoLaterSession) {
    const char* db = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(db != nullptr && *db != '\0') << "The system tests need the private MariaDB that scripts/test starts.";
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    pellamartest::PellamarProcess p;
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".74";
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(p, 180s));
    const uint16_t port = static_cast<uint16_t>(base + 57);
    std::string error;

    int32_t patient = 0;
    uint32_t commanderAddress = 0;
    {
        instructor::InstructorClient commander;
        ASSERT_TRUE(commander.connect("127.0.0.1", port, kAnswer, &error)) << error;
        commanderAddress = addressOf(commander, p);
        ASSERT_NE(commanderAddress, 0u) << "the commander's address was not named\n" << p.output();
        auto opened = commander.openFromProfile(kRestingAdultProfile, kAnswer);
        ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
        patient = *opened;
        auto started = commander.start(patient, kAnswer);
        ASSERT_TRUE(started && *started == 1) << p.output();
        auto scenario = commander.scenarioOpen(patient, kScenario, 0x76, kAnswer);
        ASSERT_TRUE(scenario) << "no Open event\n" << p.output();
        int32_t ref = 0;
        ASSERT_TRUE(scenario->integer(8, &ref));
        ASSERT_TRUE(commander.scenarioStart(ref, kAnswer)) << p.output();
        // The commander hears its running scenario before it leaves.
        ASSERT_TRUE(commander.waitFor([](const instructor::AppMessage& m) { return m.protocol == instructor::SCENARIO_PROTOCOL; },
                                      kAnswer))
            << p.output();
        commander.close();
    }
    instructor::InstructorClient witness;
    ASSERT_TRUE(witness.connect("127.0.0.1", port, kAnswer, &error)) << error;
    ASSERT_TRUE(witness.subscribeEventKinds(patient, 3));
    ASSERT_TRUE(witness.listPatients(kAnswer));

    // The service issues new addresses up to its table's size, then reuses the one given back
    // longest ago: the commander's comes back within a table's worth of sessions.
    std::unique_ptr<instructor::InstructorClient> onlooker;
    int sessions = 0;
    for (; sessions < 600 && !onlooker; ++sessions) {
        auto c = std::make_unique<instructor::InstructorClient>();
        ASSERT_TRUE(c->connect("127.0.0.1", port, kAnswer, &error)) << "session " << sessions << ": " << error << "\n"
                                                                   << p.output();
        const uint32_t address = addressOf(*c, p);
        ASSERT_NE(address, 0u) << "session " << sessions << ": its address was not named\n" << p.output();
        if (address == commanderAddress) {
            onlooker = std::move(c);
        } else {
            c->close();
        }
    }
    ASSERT_TRUE(onlooker) << "no session held the commander's old address 0x" << std::hex << commanderAddress << " in "
                          << std::dec << sessions << " sessions";
    // Three of the scenario's events reach the witness after the onlooker came: the onlooker
    // would have had them by then.
    while (witness.next(0ms)) {
    }
    while (onlooker->next(0ms)) {
    }
    for (int heard = 0; heard < 3; ++heard) {
        ASSERT_TRUE(witness.waitFor([](const instructor::AppMessage& m) { return m.protocol == instructor::SCENARIO_PROTOCOL; },
                                    kAnswer))
            << "the scenario's subscriber heard " << heard << " events after the onlooker came\n" << p.output();
    }
    int scenarioEvents = 0;
    while (auto m = onlooker->next(200ms)) {
        if (m->protocol == instructor::SCENARIO_PROTOCOL) ++scenarioEvents;
    }
    EXPECT_EQ(scenarioEvents, 0) << "the session that holds the commander's old address 0x" << std::hex
                                 << commanderAddress << std::dec << " (session " << sessions
                                 << ") got events of a scenario it never commanded";
    onlooker->close();
    witness.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(60s);
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace

}  // namespace scenario_event_addressing_system_test
