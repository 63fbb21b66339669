// The first watchers of a mirror: two Pellamar processes A and B on one multicast group; clients on
// B subscribe a patient of A that B does not mirror yet. Ten clients asking at the same moment, while
// the mirror is being opened, are all served, round after round (a fresh patient each round,
// stopped at the round's end so that its mirror on B goes). A patient that A does not have is refused by
// A at once, with a WARNING naming who asked, what and why, and B gives its client the refusal
// reply (262 of no entry) within a second of asking A, not after its reply slot's time-out. Its
// control subscription (2/7) is answered by B with the reply of no entry too (263), with B's
// refusal said, and the instructor tool's change of it on B ends refused from that answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "ORVAPeriodRule.h"
#include "PellamarProcess.h"

namespace mirror_first_watchers_system_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartup = 180s;
constexpr auto kAnswer = 30s;
// Generous on a loaded machine: a value of the watched variable reaches each watcher within this.
constexpr auto kServed = 90s;
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of the development database
constexpr int kWatchers = 10;
constexpr int kRounds = 20;
// B's answer to a refused subscription is due within a second of asking A; the slack is the
// machine's (a loaded one delays threads by whole scheduling periods), far below the 5 s that
// B's reply slot waits when A says nothing.
constexpr auto kRefusalDue = 1s;
constexpr auto kSlack = 2s;
constexpr int kExitRefused = 1;  // the instructor tool: the core service refused the command

std::string groupFor(int32_t base, int last) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + "." + std::to_string(last);
}

std::string hex(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
    return text;
}

int32_t startedPatient(instructor::InstructorClient& client) {
    auto id = client.openFromProfile(kRestingAdultProfile, kAnswer);
    if (!id || *id == instructor::NO_ID) return instructor::NO_ID;
    auto started = client.start(*id, kAnswer);
    return started && *started == 1 ? *id : instructor::NO_ID;
}

bool isReplyOf(const instructor::AppMessage& m, int32_t patient, int32_t code = 262) {
    int32_t id = 0;
    return m.protocol == 1 && m.category == 2 && m.code == code && m.integer(0, &id) && id == patient;
}

// A patient id as the refusal lines of a core service write it ("0x002B00EE").
// A core service as every line names it: its core-service id in decimal, then in four hex digits.
std::string serviceText(int32_t csid) {
    char text[24];
    std::snprintf(text, sizeof text, "%d (0x%04X)", csid, static_cast<unsigned>(csid));
    return text;
}

std::string refusalHex(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
    return text;
}

// What one watcher saw: the reply to its subscription and whether a value of its variable came.
struct Watch {
    bool connected = false;
    bool replied = false;
    int32_t granted = -1;  // entries of the reply
    int32_t handle = -1;
    bool valued = false;
};

struct MirrorFirstWatchers : ::testing::Test {
    pellamartest::PellamarProcess a, b;
    int32_t baseA = 0, baseB = 0;
    static constexpr int32_t kIdA = 0x2B, kIdB = 0x2C;

    void SetUp() override {
        const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
            << "No database server: the system tests need the private MariaDB that scripts/test starts.";
        baseA = pellamartest::freePortBase();
        ASSERT_NE(baseA, 0);
        const std::string group = groupFor(baseA, 71);
        ASSERT_TRUE(a.start({"-simtype", "valdo", "-csid", std::to_string(kIdA), "-portbase", std::to_string(baseA),
                             "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_TRUE(pellamartest::isReady(a, kStartup));
        baseB = pellamartest::freePortBase();
        ASSERT_NE(baseB, 0);
        ASSERT_NE(baseB, baseA);
        ASSERT_TRUE(b.start({"-simtype", "valdo", "-csid", std::to_string(kIdB), "-portbase", std::to_string(baseB),
                             "-serip", "127.0.0.1", "-grpip", group}));
        ASSERT_TRUE(pellamartest::isReady(b, kStartup));
    }

    bool connect(instructor::InstructorClient& c, int32_t base) {
        std::string error;
        const bool ok = c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // A probe patient of A subscribed on B until B answers with its variable: B then knows A (a
    // subscription before A's announcements reached B is refused by B itself).
    void makeBKnowA(instructor::InstructorClient& onA) {
        const int32_t probe = startedPatient(onA);
        ASSERT_NE(probe, instructor::NO_ID) << a.output();
        instructor::InstructorClient c;
        ASSERT_TRUE(connect(c, baseB));
        const auto deadline = Clock::now() + kStartup;
        std::optional<std::vector<instructor::SubscribedVariable>> granted;
        while (!(granted && !granted->empty()) && Clock::now() < deadline)
            granted = c.subscribe(probe, {"HR"}, 120000, 10s);
        ASSERT_TRUE(granted && !granted->empty()) << "--- A\n" << a.output() << "--- B\n" << b.output();
    }

    std::string both() { return "--- A\n" + a.output() + "--- B\n" + b.output(); }
};

// Ten clients on B, connected beforehand, send their subscription of A's new patient at the same
// moment; each must get a reply granting HR and then a value of it. 20 rounds, a fresh patient
// each; the round's patient is stopped on A afterwards, so B's mirror of it closes.
TEST_F(MirrorFirstWatchers, TenFirstWatchersOnBAreAllServedRoundAfterRound) {
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));

    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int32_t patient = startedPatient(onA);
        ASSERT_NE(patient, instructor::NO_ID) << both();
        ASSERT_TRUE(onA.subscribeEvents(patient));  // its stop is answered by its event

        std::vector<instructor::InstructorClient> clients(kWatchers);
        std::vector<Watch> watches(kWatchers);
        for (int i = 0; i < kWatchers; ++i) watches[static_cast<size_t>(i)].connected = connect(clients[static_cast<size_t>(i)], baseB);
        // Every client is connected before any asks: they ask while B opens the mirror.
        std::mutex gate;
        std::condition_variable opened;
        bool go = false;
        std::vector<std::thread> threads;
        for (int i = 0; i < kWatchers; ++i) {
            threads.emplace_back([&, i] {
                Watch& w = watches[static_cast<size_t>(i)];
                instructor::InstructorClient& c = clients[static_cast<size_t>(i)];
                {
                    std::unique_lock<std::mutex> g(gate);
                    opened.wait(g, [&] { return go; });
                }
                if (!w.connected || !c.send(2, 6, instructor::subscribeBody(patient, {"HR"}, 120000))) return;
                auto reply = c.waitFor([patient](const instructor::AppMessage& m) { return isReplyOf(m, patient); },
                                       kServed);
                int32_t id = 0;
                std::vector<instructor::SubscribedVariable> granted;
                if (!reply || !instructor::decodeSubscribeReply(*reply, &id, &granted)) return;
                w.replied = true;
                w.granted = static_cast<int32_t>(granted.size());
                if (granted.size() != 1u || granted[0].name != "HR") return;
                w.handle = granted[0].handle;
                auto value = c.waitFor(
                    [patient, handle = w.handle](const instructor::AppMessage& m) {
                        std::vector<instructor::VariableUpdate> list;
                        if (m.protocol != 1 || m.category != 2 || m.code != 8 || !instructor::decodeUpdates(m, &list))
                            return false;
                        for (const auto& u : list)
                            if (u.patientId == patient && u.handle == handle) return true;
                        return false;
                    },
                    kServed);
                w.valued = value.has_value();
            });
        }
        {
            std::lock_guard<std::mutex> g(gate);
            go = true;
        }
        opened.notify_all();
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < kWatchers; ++i) {
            const Watch& w = watches[static_cast<size_t>(i)];
            EXPECT_TRUE(w.connected && w.replied && w.granted == 1 && w.valued)
                << "watcher " << i << " of patient " << hex(patient) << ": connected " << w.connected << ", replied "
                << w.replied << ", entries " << w.granted << ", handle " << w.handle << ", a value came " << w.valued;
        }
        // The round's patient goes on A while B's watchers still follow it: B's mirror goes with
        // it, and B's watchers leave after. (Closing them first makes B give the subscription back
        // to A at the moment A stops the patient: WatchersOnBLeavingAsAStopsThePatientDoNotHangA.)
        EXPECT_TRUE(onA.stop(patient, kAnswer)) << a.output();
        for (auto& c : clients) c.close();
    }
    if (HasFailure()) ADD_FAILURE() << both();
}

// B's last watchers of a mirror leave at the moment A stops the patient: B gives its subscription
// back to A while A's stop runs. A's stop completes (its stop event comes) and A keeps answering,
// round after round; B's watchers close just before the stop, or on another thread at the same
// moment. (A stop that held the patient's lock while it waited for the agent carrying B's
// give-back, itself waiting for that lock, hung A's session.)
TEST_F(MirrorFirstWatchers, WatchersOnBLeavingAsAStopsThePatientDoNotHangA) {
    // Far beyond a stop's time on a loaded machine, far below "for ever".
    constexpr auto kStopDue = 60s;
    constexpr int kLeavers = 2;
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));

    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int32_t patient = startedPatient(onA);
        ASSERT_NE(patient, instructor::NO_ID) << both();
        ASSERT_TRUE(onA.subscribeEvents(patient));  // its stop is answered by its event

        std::vector<instructor::InstructorClient> clients(kLeavers);
        for (auto& c : clients) {
            ASSERT_TRUE(connect(c, baseB));
            // B mirrors the patient for its watchers: its subscription on A is made.
            auto granted = c.subscribe(patient, {"HR"}, 120000, kServed);
            ASSERT_TRUE(granted && granted->size() == 1u) << both();
        }
        const auto stopped = Clock::now();
        std::optional<instructor::AppMessage> stop;
        if (round % 2 == 0) {
            for (auto& c : clients) c.close();
            stop = onA.stop(patient, kStopDue);
        } else {
            std::thread leave([&] {
                for (auto& c : clients) c.close();
            });
            stop = onA.stop(patient, kStopDue);
            leave.join();
        }
        ASSERT_TRUE(stop) << "A's stop of " << hex(patient) << " did not complete within "
                          << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stopped).count()
                          << " s\n"
                          << both();
        // A keeps answering its client once the stop is over.
        auto list = onA.listPatients(kAnswer);
        ASSERT_TRUE(list) << "A no longer answers after the stop of " << hex(patient) << "\n" << both();
        for (const auto& entry : *list) EXPECT_NE(entry.id, patient) << "the stopped patient is still listed";
    }
    if (HasFailure()) ADD_FAILURE() << both();
}

// B neither hears the events of A's patient nor logs it unless it mirrors it: the tool's events
// and log of A's running patient on B are refused at once, saying the core service its id names
// (A's id) to follow it at, and B's own, while B's own patients are followed as ever.
TEST_F(MirrorFirstWatchers, EventsAndLogOfAsPatientOnBSayWhereToFollowIt) {
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << both();
    for (const std::string command : {"events", "log"}) {
        SCOPED_TRACE(command);
        const systemtest::ToolRun r =
            systemtest::runTool(baseB, "--timeout 20 " + command + " " + hex(patient) + " --count 1", "another-" + command);
        EXPECT_EQ(r.code, kExitRefused) << r.out << r.err;
        char toolId[16];
        std::snprintf(toolId, sizeof toolId, "0x%08X", static_cast<unsigned>(patient));  // as the tool writes ids
        char said[160];  // A's core-service id as the owner, B's as the one asked
        std::snprintf(said, sizeof said,
                      "no patient %s; its id names core service %d (0x%04X), not this one (%d): follow it at core "
                      "service %d, if one runs with that id\n",
                      toolId, kIdA, static_cast<unsigned>(kIdA), kIdB, kIdA);
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
}

// A patient id of A that A does not have: A refuses B's subscription at once (one WARNING naming
// the asking core service, the patient and why), and B answers its client with the reply of no
// entry within a second of asking A, the first time (B opens the mirror's connection) and again.
TEST_F(MirrorFirstWatchers, APatientANeverHadIsRefusedByAAtOnceAndBAnswersWithinASecond) {
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));
    const int32_t missing = (kIdA << 16) | 0xEE;  // slot 0xEE: never given by A in this test

    instructor::InstructorClient onB;
    ASSERT_TRUE(connect(onB, baseB));
    // Who (B, and the agent of its connection), what and why.
    const std::string refusedOnA = "Subscription (2/6) of patient " + refusalHex(missing) +
                                   " refused to core service " + serviceText(kIdB) + " (agent ";
    const std::string why = "): no such patient here";
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask == 0 ? "first ask (B opens the mirror)" : "second ask");
        const size_t fromA = a.lines().size();
        // The moment A's refusal is seen: A refuses as it reads B's request, so B asked A before.
        std::optional<Clock::time_point> refusedAt;
        std::thread seen([&] {
            if (a.waitForLine(refusedOnA, kServed, fromA)) refusedAt = Clock::now();
        });
        const auto sent = Clock::now();
        ASSERT_TRUE(onB.send(2, 6, instructor::subscribeBody(missing, {"HR"}, 120000)));
        auto reply = onB.waitFor([missing](const instructor::AppMessage& m) { return isReplyOf(m, missing); }, kServed);
        const auto answered = Clock::now();
        seen.join();
        ASSERT_TRUE(refusedAt) << "A did not say that it refused the patient\n" << both();
        ASSERT_TRUE(reply) << "B's client got no reply to its refused subscription\n" << both();
        int32_t id = 0;
        std::vector<instructor::SubscribedVariable> granted;
        ASSERT_TRUE(instructor::decodeSubscribeReply(*reply, &id, &granted));
        EXPECT_TRUE(granted.empty()) << "B granted " << granted.size() << " variable(s) of a patient A does not have";
        // B asked A before A refused; B's answer follows A's refusal within a second (slack added).
        const auto sinceRefusal = std::chrono::duration_cast<std::chrono::milliseconds>(answered - *refusedAt);
        EXPECT_LT(sinceRefusal, kRefusalDue + kSlack) << "B answered " << sinceRefusal.count() << " ms after A refused";
        if (ask == 1) {
            // The mirror's connection exists now: B asks A as soon as it reads the request.
            const auto sinceSent = std::chrono::duration_cast<std::chrono::milliseconds>(answered - sent);
            EXPECT_LT(sinceSent, kRefusalDue + kSlack) << "B answered " << sinceSent.count() << " ms after the ask";
        }
        const std::vector<std::string> linesA = a.lines();
        size_t said = 0;
        for (size_t i = fromA; i < linesA.size(); ++i) {
            if (linesA[i].find(refusedOnA) == std::string::npos) continue;
            ++said;
            EXPECT_NE(linesA[i].find(why), std::string::npos) << linesA[i];
            EXPECT_NE(linesA[i].find("|WARNING|"), std::string::npos) << linesA[i];
        }
        EXPECT_EQ(said, 1u) << "A's refusal was not said exactly once\n" << a.output();
    }
    // The instructor tool's watch on B says the refusal and ends with its status, from B's reply
    // rather than at the end of its own time-out (60 s).
    const auto toolStarted = Clock::now();
    const systemtest::ToolRun r = systemtest::runTool(baseB, "--csv watch " + hex(missing) + " HR --count 1", "missing-watch");
    const auto toolTook = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - toolStarted);
    EXPECT_EQ(r.code, kExitRefused) << "out: " << r.out << "\nerr: " << r.err;
    char toolId[16];
    std::snprintf(toolId, sizeof toolId, "0x%08X", static_cast<unsigned>(missing));  // as the tool writes ids
    EXPECT_NE(r.err.find(std::string("the core service has no patient ") + toolId), std::string::npos) << r.err;
    EXPECT_LT(toolTook, 45s) << "the tool waited for its own time-out";
    // A known patient is still served on B after the refusals.
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << a.output();
    auto granted = onB.subscribe(patient, {"HR"}, 120000, kServed);
    EXPECT_TRUE(granted && granted->size() == 1u) << both();
}

// The control subscription (2/7) of a patient id of A that A does not have: A refuses it, and B
// answers its client with the control reply of no entry (263, count 0, the patient as reference)
// rather than leaving it waiting, and says its refusal once: a WARNING naming the client, the
// request (the patient, the name) and why (A refused it). The instructor tool's change of that
// patient on B ends refused (exit 1) from B's answer: not as an unknown variable, not at the end
// of its own time-out (60 s).
TEST_F(MirrorFirstWatchers, AControlSubscriptionOfAPatientANeverHadIsAnsweredByBWithNoEntry) {
    // Far below the tool's own time-out (60 s), far above its few round trips on a loaded machine.
    constexpr auto kToolDue = 20s;
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));
    const int32_t missing = (kIdA << 16) | 0xED;  // slot 0xED: never given by A in this test

    instructor::InstructorClient onB;
    ASSERT_TRUE(connect(onB, baseB));
    const std::string why = "(2/7): the patient's owner, core service " + serviceText(kIdA) + ", refused it";
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask == 0 ? "first ask (B opens the mirror)" : "second ask");
        const size_t fromB = b.lines().size();
        ASSERT_TRUE(onB.send(2, 7, instructor::controlSubscribeBody(missing, {"HR_FACTOR"})));
        auto reply = onB.waitFor([missing](const instructor::AppMessage& m) { return isReplyOf(m, missing, 263); },
                                 kServed);
        ASSERT_TRUE(reply) << "B's client got no reply to its refused control subscription\n" << both();
        int32_t id = 0;
        std::vector<instructor::SubscribedVariable> granted;
        ASSERT_TRUE(instructor::decodeControlReply(*reply, &id, &granted)) << reply->body.size() << " bytes";
        EXPECT_EQ(id, missing);
        EXPECT_TRUE(granted.empty()) << "B granted " << granted.size() << " control(s) of a patient A does not have";
        // B's refusal: who asked (its application), what (the patient and the name) and why.
        ASSERT_TRUE(b.waitForLine(why, kAnswer, fromB)) << "B did not say why it refused\n" << b.output();
        const std::vector<std::string> linesB = b.lines();
        size_t said = 0;
        for (size_t i = fromB; i < linesB.size(); ++i) {
            if (linesB[i].find(why) == std::string::npos) continue;
            ++said;
            EXPECT_NE(linesB[i].find("|WARNING|"), std::string::npos) << linesB[i];
            EXPECT_NE(linesB[i].find("Refused request from application "), std::string::npos) << linesB[i];
            EXPECT_NE(linesB[i].find("the request was for patient " + refusalHex(missing)), std::string::npos)
                << linesB[i];
            EXPECT_NE(linesB[i].find("\"HR_FACTOR\""), std::string::npos) << linesB[i];
        }
        EXPECT_EQ(said, 1u) << "B's refusal was not said exactly once\n" << b.output();
    }
    // The tool asks for the control handles of HR_FACTOR (and of HR, which every patient carries):
    // a reply of no entry refuses the patient itself.
    const auto toolStarted = Clock::now();
    const systemtest::ToolRun r = systemtest::runTool(baseB, "set " + hex(missing) + " HR_FACTOR 1.5", "missing-set");
    const auto toolTook = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - toolStarted);
    EXPECT_EQ(r.code, kExitRefused) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown variable"), std::string::npos) << r.err;
    EXPECT_LT(toolTook, kToolDue) << "the tool waited for its own time-out";
    // A known patient's controls are still granted on B after the refusals.
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << a.output();
    auto handles = onB.controlHandles(patient, {"HR_FACTOR"}, kServed);
    ASSERT_TRUE(handles) << both();
    ASSERT_EQ(handles->size(), 1u) << both();
    EXPECT_EQ(handles->front().name, "HR_FACTOR");
    if (HasFailure()) ADD_FAILURE() << both();
}

// Two watchers on B of one variable of A's patient at different periods: the second, slower one
// does not slow the first (B once passed each watcher's period on to A, whose one subscription of
// the variable for B then took the last period asked), and each is granted its own period.
TEST_F(MirrorFirstWatchers, ASlowerSecondWatcherOnBDoesNotSlowTheFirst) {
    constexpr int32_t kFast = 120000, kSlow = 2400000;  // µs
    constexpr int kValues = 20;
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << both();
    instructor::InstructorClient fast, slow;
    ASSERT_TRUE(connect(fast, baseB));
    ASSERT_TRUE(connect(slow, baseB));
    const auto valueOf = [patient](int32_t handle) {
        return [patient, handle](const instructor::AppMessage& m) {
            std::vector<instructor::VariableUpdate> list;
            if (m.protocol != 1 || m.category != 2 || m.code != 8 || !instructor::decodeUpdates(m, &list)) return false;
            for (const auto& u : list)
                if (u.patientId == patient && u.handle == handle) return true;
            return false;
        };
    };
    auto grantedFast = fast.subscribe(patient, {"HR"}, kFast, kAnswer);
    ASSERT_TRUE(grantedFast && grantedFast->size() == 1u) << both();
    EXPECT_EQ((*grantedFast)[0].period, kFast);
    ASSERT_TRUE(fast.waitFor(valueOf((*grantedFast)[0].handle), kServed)) << both();
    auto grantedSlow = slow.subscribe(patient, {"HR"}, kSlow, kAnswer);
    ASSERT_TRUE(grantedSlow && grantedSlow->size() == 1u) << both();
    EXPECT_GE((*grantedSlow)[0].period, 1200000) << "the slower watcher was not granted its own period";
    ASSERT_TRUE(slow.waitFor(valueOf((*grantedSlow)[0].handle), kServed)) << both();
    // The first watcher's next values come at its own period: twenty of them take about 2.4 s,
    // not the 17 s or more that the slower period (as the owner's groups grant it) gives (a
    // generous bound for a loaded machine).
    const auto began = Clock::now();
    for (int i = 0; i < kValues; ++i)
        ASSERT_TRUE(fast.waitFor(valueOf((*grantedFast)[0].handle), kServed)) << "value " << i << "\n" << both();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    RecordProperty("fast_values_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 8s) << "the first watcher's " << kValues << " values took " << took.count()
                        << " ms: it follows the slower watcher's period";
    if (HasFailure()) ADD_FAILURE() << both();
}

// A watcher's first value of a periodic subscription comes as promptly on B, through the mirror,
// as on A itself, whatever the period: at once, not when the period's group next falls due at A
// and then at B (up to 72 s later). Then the values follow no faster than the granted period.
// The periods asked: every group period of the rule, one between each two of them, and the
// largest periodic word (INT_MAX - 1; INT_MAX itself means "kept only"). Each period is watched
// on a fresh patient of A, on A and on B at the same moment, so that no faster watcher of an
// earlier case has B's subscription at A run at its own period. The values are counted against
// the patient's own clock (PATIENT_SYSTEMTIME, watched with them): a loaded machine's late ticks
// are made up by the patient at once, and their values then come faster than wall time.
TEST_F(MirrorFirstWatchers, TheFirstValueOfEveryPeriodComesOnBAsPromptlyAsOnA) {
    // Far below the longer periods (6 s to 72 s), far above a round trip on a loaded machine.
    constexpr auto kFirstDue = 4s;
    // How long the values are counted after the first one.
    constexpr auto kFollow = 3s;
    constexpr auto kJitter = 500ms;
    std::vector<int64_t> periods;
    for (int32_t g = 0; g < ORVA_PERIOD_GROUPS; ++g) {
        periods.push_back(kORVAPeriodGroups[g]);
        if (g + 1 < ORVA_PERIOD_GROUPS) periods.push_back((int64_t{kORVAPeriodGroups[g]} + kORVAPeriodGroups[g + 1]) / 2);
    }
    periods.push_back(INT_MAX - 1);
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));

    struct Path {
        const char* name;
        int32_t base;
        instructor::InstructorClient client;
        int32_t handle = -1;
        int32_t granted = 0;
        Clock::time_point asked;
        std::vector<Clock::time_point> arrivals;
        int32_t clockHandle = -1;
        int32_t clockPeriod = 0;
        std::vector<float> clock;  // PATIENT_SYSTEMTIME (ms) as it came
    };
    for (const int64_t period : periods) {
        SCOPED_TRACE("period " + std::to_string(period) + " us");
        const int32_t patient = startedPatient(onA);
        ASSERT_NE(patient, instructor::NO_ID) << both();
        ASSERT_TRUE(onA.subscribeEvents(patient));  // its stop is answered by its event
        Path paths[2] = {{"A", baseA, {}, -1, 0, {}, {}, -1, 0, {}}, {"B (mirror)", baseB, {}, -1, 0, {}, {}, -1, 0, {}}};
        for (Path& p : paths) ASSERT_TRUE(connect(p.client, p.base));
        for (Path& p : paths) {
            p.asked = Clock::now();
            ASSERT_TRUE(p.client.send(
                2, 6, instructor::subscribeBody(patient, {"HR", "PATIENT_SYSTEMTIME"}, static_cast<int32_t>(period))));
        }
        for (Path& p : paths) {
            SCOPED_TRACE(p.name);
            auto reply = p.client.waitFor([patient](const instructor::AppMessage& m) { return isReplyOf(m, patient); },
                                          kServed);
            int32_t id = 0;
            std::vector<instructor::SubscribedVariable> granted;
            ASSERT_TRUE(reply && instructor::decodeSubscribeReply(*reply, &id, &granted)) << both();
            ASSERT_EQ(granted.size(), 2u) << both();
            for (const auto& g : granted) {
                if (g.name == "HR") {
                    p.handle = g.handle;
                    p.granted = g.period;
                } else {
                    p.clockHandle = g.handle;
                    p.clockPeriod = g.period;
                }
            }
            ASSERT_GT(p.granted, 0) << both();
            ASSERT_GT(p.clockPeriod, 0) << both();
        }
        // Both paths grant alike, by the rule.
        EXPECT_EQ(paths[1].granted, paths[0].granted);
        EXPECT_EQ(paths[0].granted, orvaGrantPeriod(std::max<int64_t>(period, paths[0].granted)));
        // Arrivals of the watched value on both paths, stamped as they are read, until each path
        // has followed its first value for kFollow (or its first value is overdue).
        const auto readUntil = [&](const Path& p) {
            return p.arrivals.empty() ? p.asked + kFirstDue + kFollow : p.arrivals.front() + kFollow;
        };
        for (;;) {
            bool open = false;
            for (Path& p : paths) {
                if (Clock::now() >= readUntil(p)) continue;
                open = true;
                auto m = p.client.next(5ms);
                if (!m) continue;
                const auto at = Clock::now();
                std::vector<instructor::VariableUpdate> list;
                if (m->protocol != 1 || m->category != 2 || m->code != 8 || !instructor::decodeUpdates(*m, &list))
                    continue;
                for (const auto& u : list) {
                    if (u.patientId != patient) continue;
                    if (u.handle == p.handle) p.arrivals.push_back(at);
                    if (u.handle == p.clockHandle && !p.arrivals.empty()) p.clock.push_back(u.value);
                }
            }
            if (!open) break;
        }
        for (const Path& p : paths) {
            SCOPED_TRACE(p.name);
            ASSERT_FALSE(p.arrivals.empty()) << "no value within " << (kFirstDue + kFollow).count() << " s\n" << both();
            const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(p.arrivals.front() - p.asked);
            RecordProperty(std::string(p.name[0] == 'A' ? "a" : "b") + "_first_ms_" + std::to_string(period),
                           static_cast<int>(first.count()));
            EXPECT_LT(first, kFirstDue) << "the first value came " << first.count() << " ms after the subscription (granted "
                                        << p.granted << " us)";
            // No faster than the granted period: the values after the first one number at most
            // one per period of the span they came in, and one more for the group's own phase (the
            // first value comes at once, the group when it is due). The span is the patient's
            // (its clock from the first value on, give or take a period of the clock at each end),
            // or the wall time between the first and the last arrival with kJitter for a reader
            // that was itself late, whichever is longer: a patient making up late ticks sends the
            // values of its own time at once, and a late reader reads several at once (both far
            // below the ten times as many values a 12 ms group brings in place of a 120 ms one).
            const auto wallSpan =
                std::chrono::duration_cast<std::chrono::microseconds>(p.arrivals.back() - p.arrivals.front() + kJitter);
            int64_t patientSpanUs = 0;
            if (p.clock.size() >= 2u) {
                const auto [low, high] = std::minmax_element(p.clock.begin(), p.clock.end());
                patientSpanUs = static_cast<int64_t>((*high - *low) * 1000.0f) + 2 * int64_t{p.clockPeriod};
            }
            const int64_t span = std::max<int64_t>(wallSpan.count(), patientSpanUs);
            const int64_t allowed = 2 + span / p.granted;
            RecordProperty(std::string(p.name[0] == 'A' ? "a" : "b") + "_patient_span_us_" + std::to_string(period),
                           static_cast<int>(std::min<int64_t>(patientSpanUs, INT_MAX)));
            EXPECT_LE(static_cast<int64_t>(p.arrivals.size()), allowed)
                << p.arrivals.size() << " values in " << wallSpan.count() - std::chrono::microseconds(kJitter).count()
                << " us of wall time and " << patientSpanUs << " us of the patient's (" << p.clock.size()
                << " readings of its clock) at a granted period of " << p.granted << " us";
        }
        EXPECT_TRUE(onA.stop(patient, kAnswer)) << a.output();
        for (Path& p : paths) p.client.close();
    }
    if (HasFailure()) ADD_FAILURE() << both();
}

// A watch on B of a running patient of A, each next watcher asking at the moment its predecessor,
// B's last watcher of the patient, leaves: B's give-back of the predecessor's variables and the next
// watcher's subscription at A cross. Each watcher must get its first values, each of A's once and
// in order. (The give-back once reached A after the next subscription and took its variables
// away at A: the watcher got the first value, at times twice, and then none. B also gave a new
// watcher the value of A's answer and then the same value again from A's next update, or from
// its own next period while A's next value was late.) Counted over the rounds: watchers that got
// a value twice in a row which A's own watcher never got twice in a row (a starved engine may
// leave the patient's value unchanged for a few periods, and A then sends it again itself), and
// watchers left without their values.
TEST_F(MirrorFirstWatchers, ANextWatcherAskingAsTheLastOneLeavesGetsEachOwnerValueOnce) {
    constexpr int kRoundsHere = 63;  // three sweeps of the offsets
    constexpr int kValues = 3;
    // Far beyond three values at 120 ms on a loaded machine; a watcher whose values stopped
    // waits this long once.
    constexpr auto kValuesDue = 20s;
    instructor::InstructorClient onA;
    ASSERT_TRUE(connect(onA, baseA));
    ASSERT_NO_FATAL_FAILURE(makeBKnowA(onA));
    const int32_t patient = startedPatient(onA);
    ASSERT_NE(patient, instructor::NO_ID) << both();
    // Subscribes MAP and reads the first kValues values of it (fewer when they stop coming).
    const auto firstValues = [&](instructor::InstructorClient& c, std::vector<float>* values) {
        auto reply = c.waitFor([patient](const instructor::AppMessage& m) { return isReplyOf(m, patient); }, kServed);
        int32_t id = 0;
        std::vector<instructor::SubscribedVariable> granted;
        if (!reply || !instructor::decodeSubscribeReply(*reply, &id, &granted) || granted.size() != 1u) return false;
        const int32_t handle = granted[0].handle;
        const auto deadline = Clock::now() + kValuesDue;
        while (values->size() < static_cast<size_t>(kValues) && Clock::now() < deadline) {
            auto m = c.next(100ms);
            std::vector<instructor::VariableUpdate> list;
            if (!m || m->protocol != 1 || m->category != 2 || m->code != 8 || !instructor::decodeUpdates(*m, &list))
                continue;
            for (const auto& u : list)
                if (u.patientId == patient && u.handle == handle && values->size() < static_cast<size_t>(kValues))
                    values->push_back(u.value);
        }
        return true;
    };
    // A's own watcher of the variable at the same period, all along: the values A sends twice in
    // a row by itself.
    std::atomic<bool> done{false};
    std::vector<float> onOwner;
    instructor::InstructorClient ownerWatch;
    ASSERT_TRUE(connect(ownerWatch, baseA));
    std::thread owner([&] {
        if (!ownerWatch.send(2, 6, instructor::subscribeBody(patient, {"MAP"}, 120000))) return;
        auto reply = ownerWatch.waitFor([patient](const instructor::AppMessage& m) { return isReplyOf(m, patient); }, kServed);
        int32_t id = 0;
        std::vector<instructor::SubscribedVariable> granted;
        if (!reply || !instructor::decodeSubscribeReply(*reply, &id, &granted) || granted.size() != 1u) return;
        while (!done.load()) {
            auto m = ownerWatch.next(100ms);
            std::vector<instructor::VariableUpdate> list;
            if (!m || m->protocol != 1 || m->category != 2 || m->code != 8 || !instructor::decodeUpdates(*m, &list))
                continue;
            for (const auto& u : list)
                if (u.patientId == patient && u.handle == granted[0].handle) onOwner.push_back(u.value);
        }
    });
    struct Stop {  // ends A's watcher on every way out of the test
        std::atomic<bool>& done;
        std::thread& owner;
        void now() {
            done = true;
            if (owner.joinable()) owner.join();
        }
        ~Stop() { now(); }
    } stopOwner{done, owner};
    std::vector<std::vector<float>> rounds;
    int repeated = 0, stalled = 0;
    std::string examples;
    auto previous = std::make_unique<instructor::InstructorClient>();
    ASSERT_TRUE(connect(*previous, baseB));
    {
        ASSERT_TRUE(previous->send(2, 6, instructor::subscribeBody(patient, {"MAP"}, 120000)));
        std::vector<float> values;
        ASSERT_TRUE(firstValues(*previous, &values)) << both();
    }
    for (int round = 0; round < kRoundsHere; ++round) {
        auto next = std::make_unique<instructor::InstructorClient>();
        ASSERT_TRUE(connect(*next, baseB));
        // The predecessor leaves on its own thread as the next one asks: the leave runs from 10 ms
        // before the ask to 10 ms after it, a step of 1 ms each round, so that the crossing of
        // B's give-back and the next subscription is met whatever either takes on this machine.
        const int offsetMs = round % 21 - 10;
        std::thread leave([&previous, offsetMs] {
            if (offsetMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
            previous->close();
        });
        if (offsetMs < 0) std::this_thread::sleep_for(std::chrono::milliseconds(-offsetMs));
        const bool sent = next->send(2, 6, instructor::subscribeBody(patient, {"MAP"}, 120000));
        leave.join();
        ASSERT_TRUE(sent);
        std::vector<float> values;
        ASSERT_TRUE(firstValues(*next, &values)) << "round " << round << ": no reply\n" << both();
        rounds.push_back(values);
        previous = std::move(next);
    }
    stopOwner.now();
    std::set<float> ownerRepeats;  // what A itself sent twice in a row
    for (size_t i = 1; i < onOwner.size(); ++i)
        if (onOwner[i] == onOwner[i - 1]) ownerRepeats.insert(onOwner[i]);
    ASSERT_GT(onOwner.size(), static_cast<size_t>(kValues)) << "A's own watcher got no values\n" << both();
    for (size_t round = 0; round < rounds.size(); ++round) {
        const std::vector<float>& values = rounds[round];
        std::string line = "round " + std::to_string(round) + ":";
        for (float v : values) line += " " + std::to_string(v);
        bool again = false;  // a value that came twice in a row where A sent it once
        for (size_t i = 1; i < values.size(); ++i)
            again = again || (values[i] == values[i - 1] && ownerRepeats.count(values[i]) == 0);
        if (again) ++repeated;
        if (values.size() < static_cast<size_t>(kValues)) ++stalled;
        if (again || values.size() < static_cast<size_t>(kValues))
            examples += line + (values.size() < static_cast<size_t>(kValues) ? " (then nothing)\n" : "\n");
    }
    RecordProperty("first_repeated", repeated);
    RecordProperty("stalled", stalled);
    EXPECT_EQ(repeated, 0) << repeated << " of " << kRoundsHere << " watchers got a value twice";
    EXPECT_EQ(stalled, 0) << stalled << " of " << kRoundsHere << " watchers got fewer than " << kValues
                          << " values within " << kValuesDue.count() << " s";
    if (HasFailure()) ADD_FAILURE() << examples << both();
}

}  // namespace
}  // namespace mirror_first_watchers_system_test
