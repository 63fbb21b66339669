// The simulator list of a running Pellamar as an instructor sees it: the core service's own
// simulator (the one that runs its patients) is neither attached to a patient nor detached from
// one, and the tool says so as it is; with more announcing addresses than one reply holds rows,
// every address, and every host of it, comes back within the replies the rule states.
#include "DavozSystemRig.h"
#include "InstructorToolRun.h"
#include "RestingAdultSession.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

namespace simulator_list_system_test {

using namespace pellamartest;
using namespace davoz_system_rig;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int kReplyRows = 69;  // what one simulator list reply holds

}  // namespace

// Attach and detach of the core service's own simulator are refused and change nothing: the tool
// exits 1 (no event 282 comes), the row keeps its state and patient, the refusal names who asked,
// the simulator and the patient.
TEST(SimulatorListSystem, TheServicesOwnSimulatorIsRefusedAndLeftAsItWas) {
    PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(startRestingAdult(p, launched, client, 131, base, patient));
    auto list = client.listSimulators(kAnswer);
    ASSERT_TRUE(list && !list->empty()) << p.output();
    // The own simulator: the row whose reference is a core service's (bit 7 clear).
    std::optional<instructor::SimulatorEntry> own;
    for (const auto& e : *list)
        if ((e.ref & 0x80) == 0) own = e;
    ASSERT_TRUE(own) << p.output();
    // The detach first: the own simulator shows the running patient attached (the engine drives
    // it), which a detach that acted would change.
    for (const bool attach : {false, true}) {
        SCOPED_TRACE(attach ? "attach" : "detach");
        const systemtest::ToolRun run =
            systemtest::runTool(base,
                                std::string("--timeout 5 ") + (attach ? "attach " : "detach ") + hexWord(own->ref) + " " +
                                    hexWord(patient) + " \"" + own->name + "\"",
                                "own-simulator");
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_EQ(run.out.find("attached to"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("detached from"), std::string::npos) << run.out;
        auto after = client.listSimulators(kAnswer);
        ASSERT_TRUE(after) << p.output();
        int32_t status = -1;
        ASSERT_TRUE(listed(*after, own->name, nullptr, &status)) << p.output();
        EXPECT_EQ(status, own->status) << "the refused " << (attach ? "attach" : "detach") << " changed the row";
        const std::string said = std::string(attach ? "Attach" : "Detach") + " of simulator " + hexWord(own->ref) +
                                 (attach ? " to" : " from") + " patient " + hexWord(patient) + " refused: simulator " +
                                 hexWord(own->ref) + " is this core service's own simulator";
        auto line = p.waitForLine(said, kAnswer);
        EXPECT_TRUE(line) << p.output();
        if (line) {
            EXPECT_NE(p.lines()[*line].find("Refused request from application "), std::string::npos) << p.lines()[*line];
        }
        EXPECT_EQ(count(p, said), 1) << p.output();
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// A detach acts only on a simulator attached to the patient it names, under the name listed now:
// from another patient, under another name, or of a simulator attached to none, the tool exits 1,
// the host keeps its attachment (until the right detach), and one WARNING names who asked, the
// simulator, the patient and the cause.
TEST(SimulatorListSystem, ARefusedDetachChangesNothingAndSaysItsCause) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 137));
    const std::string name = "VALDO-D11-" + std::to_string(rig.base);
    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.group = rig.davozGroup;
    options.announcePort = rig.discoveryPort;
    options.description = name;
    options.announceIntervalMs = 200;
    davozhost::DavozHost host(options);
    ASSERT_TRUE(host.start());
    davozhost::HostProcess* process = host.process("DA_PROCESS");
    ASSERT_NE(process, nullptr);

    PellamarProcess p;
    ASSERT_TRUE(startWithDavoz(p, rig));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    const auto ref = referenceOf(p, name);
    ASSERT_TRUE(ref) << p.output();
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(rig.base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(6, kAnswer);  // "Resting Adult" of db/fixtures.sql
    ASSERT_TRUE(patient && *patient != instructor::NO_ID) << p.output();
    auto other = client.openFromProfile(6, kAnswer);
    ASSERT_TRUE(other && *other != instructor::NO_ID) << p.output();
    auto started = client.start(*patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << p.output();

    const auto tool = [&](const std::string& command, int32_t to, const std::string& given, const char* tag) {
        return systemtest::runTool(rig.base,
                                   "--timeout 5 " + command + " " + hexWord(*ref) + " " + hexWord(to) +
                                       (given.empty() ? std::string() : " \"" + given + "\""),
                                   tag);
    };
    // Detached before it is attached: refused.
    const auto refusedDetach = [&](int32_t to, const std::string& given, const std::string& cause) {
        SCOPED_TRACE(cause);
        const int before = count(p, "Detach of simulator " + hexWord(*ref) + " from patient " + hexWord(to) + " refused: " + cause);
        const systemtest::ToolRun run = tool("detach", to, given, "refused-detach");
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_EQ(run.out.find("detached from"), std::string::npos) << run.out;
        const std::string said = "Detach of simulator " + hexWord(*ref) + " from patient " + hexWord(to) + " refused: " + cause;
        const auto end = steady_clock::now() + kAnswer;
        while (count(p, said) == before && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(count(p, said), before + 1) << p.output();
        for (const std::string& line : p.lines()) {
            if (line.find(said) == std::string::npos) continue;
            EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
            EXPECT_NE(line.find("Refused request from application "), std::string::npos) << line;
        }
        EXPECT_EQ(count(p, "the request was not carried out"), 0) << p.output();
    };
    ASSERT_NO_FATAL_FAILURE(refusedDetach(*patient, "", "it is not attached to a patient"));

    const systemtest::ToolRun attached = tool("attach", *patient, name, "detach-attach");
    ASSERT_EQ(attached.code, 0) << attached.out << attached.err << p.output();
    ASSERT_TRUE(process->waitFor([process] { return !process->receivedNamed("PATIENT_STATE").empty(); }, 30000))
        << p.output();

    ASSERT_NO_FATAL_FAILURE(refusedDetach(*other, "", "it is attached to patient " + hexWord(*patient) + ", not to this one"));
    ASSERT_NO_FATAL_FAILURE(refusedDetach(*other, name, "it is attached to patient " + hexWord(*patient) + ", not to this one"));
    ASSERT_NO_FATAL_FAILURE(refusedDetach(*patient, "WRONG", "simulator " + hexWord(*ref) + " is now " + name + ", not WRONG"));
    // Still attached to its patient.
    auto list = client.listSimulators(kAnswer);
    ASSERT_TRUE(list) << p.output();
    int32_t status = -1;
    ASSERT_TRUE(listed(*list, name, nullptr, &status)) << p.output();
    EXPECT_EQ(status, 17) << "a refused detach changed the row";
    for (const auto& e : *list) {
        if (e.name == name) {
            EXPECT_EQ(e.patientId, *patient);
        }
    }

    // Its own patient, its name: detached.
    const systemtest::ToolRun detached = tool("detach", *patient, name, "detach-right");
    EXPECT_EQ(detached.code, 0) << detached.out << detached.err << p.output();
    EXPECT_NE(detached.out.find("detached from"), std::string::npos) << detached.out;

    // `events` of the patient shows a simulator's attach and detach (event 282 names the
    // simulator first, the patient second). Its first event is looked for while the simulator is
    // attached and detached again (an event given before its subscription is not its to see);
    // past the deadline the patient's stop ends it, and the check below fails.
    auto events = std::async(std::launch::async, [&] {
        return systemtest::runTool(rig.base, "events " + hexWord(*patient) + " --count 1", "events-282");
    });
    const auto until = steady_clock::now() + seconds(90);
    while (events.wait_for(milliseconds(0)) != std::future_status::ready && steady_clock::now() < until) {
        tool("attach", *patient, name, "events-attach");
        tool("detach", *patient, name, "events-detach");
    }
    if (events.wait_for(milliseconds(0)) != std::future_status::ready) client.stop(*patient, kAnswer);
    const systemtest::ToolRun followed = events.get();
    EXPECT_EQ(followed.code, 0) << followed.out << followed.err;
    EXPECT_NE(followed.out.find("app,282," + hexWord(*ref) + ","), std::string::npos) << followed.out;

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

// 80 addresses announce one host each besides F's address, which announces two (F and G): 81
// addresses for 69 rows. Every address is in one of any ceil(81 / 69) = 2 consecutive replies,
// F and G each in one of any 4.
TEST(SimulatorListSystem, MoreAddressesThanRowsEveryHostComesBackWithinTheStatedReplies) {
    DavozRig rig;
    ASSERT_NO_FATAL_FAILURE(makeRig(&rig, 133));
    const std::string tag = std::to_string(rig.base);
    const std::string nameF = "VALDO-F-" + tag, nameG = "VALDO-G-" + tag;
    PellamarProcess p;
    ASSERT_TRUE(startWithDavoz(p, rig));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(rig.base + 57), kAnswer, &error)) << error;

    // F and G from 127.0.0.10; one host from each of 127.0.0.20 .. 127.0.0.99.
    davozhost::Announcer f(rig.davozGroup, rig.discoveryPort, "127.0.0.1"), g(rig.davozGroup, rig.discoveryPort, "127.0.0.1");
    f.setSource("127.0.0.10");
    g.setSource("127.0.0.10");
    f.setAnnouncement("127.0.0.10:41000", nameF, "");
    g.setAnnouncement("127.0.0.10:41001", nameG, "");
    // Announces F and G every 300 ms until it goes.
    struct Pair {
        Pair(davozhost::Announcer& a, davozhost::Announcer& b) : f(a), g(b) {}
        davozhost::Announcer& f;
        davozhost::Announcer& g;
        std::atomic<bool> running{true};
        std::thread thread{[this] {
            while (running.load()) {
                f.announceOnce();
                g.announceOnce();
                std::this_thread::sleep_for(milliseconds(300));
            }
        }};
        ~Pair() {
            running.store(false);
            thread.join();
        }
    };
    auto pair = std::make_unique<Pair>(f, g);
    constexpr int kFloodAddresses = 80;
    auto flood = std::make_unique<Flood>(rig.davozGroup, rig.discoveryPort, 20, kFloodAddresses, 1);

    // Every host listed (the union of replies holds F and the 80 others, and G when the rule
    // lists it), and the list steady: no host added for ten replies.
    std::set<std::string> seen;
    size_t steadyFor = 0;
    const auto warm = [&] {
        if (seen.count(nameF) == 0) return false;
        return std::count_if(seen.begin(), seen.end(), [](const std::string& n) { return n.rfind("VALDO-FLOOD-", 0) == 0; }) ==
               kFloodAddresses;
    };
    auto end = steady_clock::now() + seconds(120);
    while (steady_clock::now() < end && (!warm() || steadyFor < 10)) {
        auto reply = client.listSimulators(kAnswer);
        if (!reply) break;
        const size_t before = seen.size();
        for (const auto& e : *reply)
            if (e.name.rfind("VALDO-FLOOD-", 0) == 0 || e.name == nameF || e.name == nameG) seen.insert(e.name);
        steadyFor = seen.size() == before ? steadyFor + 1 : 0;
        std::this_thread::sleep_for(milliseconds(200));
    }
    ASSERT_TRUE(warm()) << p.output();
    seen.insert(nameG);

    // 24 consecutive replies: the last reply each host was in.
    std::map<std::string, int> last;
    std::map<std::string, int> longestGap;
    constexpr int kReplies = 24;
    for (int r = 0; r < kReplies; ++r) {
        auto reply = client.listSimulators(kAnswer);
        ASSERT_TRUE(reply) << p.output();
        EXPECT_EQ(static_cast<int>(reply->size()), kReplyRows);
        for (const auto& e : *reply) {
            if (seen.count(e.name) == 0) continue;
            const int previous = last.count(e.name) != 0 ? last[e.name] : -1;
            longestGap[e.name] = std::max(longestGap[e.name], r - previous);
            last[e.name] = r;
        }
    }
    flood.reset();
    pair.reset();
    for (const std::string& name : seen) {
        SCOPED_TRACE(name);
        ASSERT_EQ(last.count(name), 1u) << "never listed in " << kReplies << " replies";
        const int bound = name == nameF || name == nameG ? 4 : 2;
        EXPECT_LE(std::max(longestGap[name], kReplies - last[name]), bound);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace simulator_list_system_test
