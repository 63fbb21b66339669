// The RHM server over loopback: the engine on the stand-in core service with its scheduler
// running, a crossbar daemon on 127.0.0.1 and a free port, and mannequin stand-ins connecting as
// the mannequin's modules do. Bounds are generous; nothing asserts a precise time.
#include "RHMTestSupport.h"

#include "LogCapture.h"
#include "ORVAByteOrder.h"
#include "ORVADataXBar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>
#include <memory>
#include <thread>

using namespace setest;
using namespace rhmtest;

namespace {

constexpr int kWaitMs = 5000;

struct RHMServer {
    EngineFixture f{0, true};
    uint16_t port = 0;
    bool up = false;

    RHMServer() {
        ORVADataXBarContext* xbar = newORVADataXBar();
        ORVADataXBarInitArgs args{};
        args.nodeAddress = kCoreServiceId << 16;
        args.nodeType = 4;
        std::snprintf(args.nodeName, sizeof args.nodeName, "rhmtest");
        if (initORVADataXBar(xbar, &args) != 0 || coreServiceSetDataXBar(f.cs, xbar, true) != 0) {
            deleteORVADataXBar(xbar);
            return;
        }
        port = freePort();
        const uint32_t loopback = 0x7F000001;
        if (startORVASimulationEngineRHMService(f.engine, &loopback, port) != 0) return;
        // The crossbar is not started here: its daemon is started at once instead of by the
        // communication daemon's next pass.
        up = startORVAPhyDaemon(getORVADataXBarPhy(xbar), RHM_DAEMON_SLOT) == 0;
    }
    ORVAService* service() { return &f.engine->generalService.rhmService; }
    // Connects once the daemon listens, and reads the first heartbeat's controller id.
    bool connect(mannequin::Client& c, uint32_t* controller = nullptr) {
        for (int i = 0; i < 100; ++i) {
            if (c.connect("127.0.0.1", port, 1000)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        uint32_t id = 0;
        if (!c.connected() || !c.learnControllerId(&id, kWaitMs)) return false;
        if (controller != nullptr) *controller = id;
        return true;
    }
    bool waitAgents(int32_t n) {
        for (int i = 0; i < 500 && countRHMAgents(service()) != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return countRHMAgents(service()) == n;
    }
};

bool versionAnswered(mannequin::Client& c, uint32_t controller) {
    mannequin::Received r;
    std::string version;
    return c.sendVersion(controller) &&
           c.receiveCode(2, mannequin::SIM_VERSION_REPLY, &r, kWaitMs) == 1 &&
           r.versionReply(nullptr, &version, nullptr, nullptr) && version == "4.1.63";
}

}  // namespace

TEST(RHMServer, APeerSubscribesPublishesAndGetsHeartbeatsAndChanges) {
    LogCapture log;
    RHMServer s;
    ASSERT_TRUE(s.up);
    mannequin::Client c;
    uint32_t controller = 0;
    ASSERT_TRUE(s.connect(c, &controller));
    EXPECT_EQ(controller, uint32_t(s.f.sep->coreServiceId));
    EXPECT_TRUE(log.contains("RHM peer 127.0.0.1:")) << "the accepted peer's address is logged";
    EXPECT_TRUE(versionAnswered(c, controller));

    const std::vector<std::string> skip{"HW_RESET", "HW_PATSPEED", "HW_FLUSH", "HW_SYSTEM_SHUTDOWN", "HW_SHUTDOWN_NOW"};
    const std::string local = itemOfKind(s.f.sep, 48, skip);
    std::vector<std::string> skip2 = skip;
    skip2.push_back(local);
    const std::string sensor = itemOfKind(s.f.sep, 48, skip2);
    ASSERT_FALSE(local.empty());
    ASSERT_FALSE(sensor.empty());

    mannequin::Received r;
    std::vector<mannequin::SubscribeGrant> grants;
    ASSERT_TRUE(c.sendSubscribe(controller, {{local, 0, 0, 0}, {"NO_SUCH_ITEM"}, {"HW_PATSPEED", 500000, 0, 100}}));
    ASSERT_EQ(c.receiveCode(2, mannequin::SIM_SUBSCRIBE_REPLY, &r, kWaitMs), 1);
    ASSERT_TRUE(r.subscribeReply(nullptr, &grants));
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].name, local);
    EXPECT_EQ(grants[0].period, 12000u);
    EXPECT_EQ(grants[1].period, 120000u);
    std::vector<mannequin::PublishGrant> published;
    ASSERT_TRUE(c.sendPublish(controller, {{sensor, 0, 0}}));
    ASSERT_EQ(c.receiveCode(2, mannequin::SIM_PUBLISH_REPLY, &r, kWaitMs), 1);
    ASSERT_TRUE(r.publishReply(nullptr, &published));
    ASSERT_EQ(published.size(), 1u);

    // The peer's value reaches the engine's item on a following tick.
    ASSERT_TRUE(c.sendValues(controller, {mannequin::valueEntry(published[0].id, 42.5f)}));
    bool arrived = false;
    for (int i = 0; i < 500 && !arrived; ++i) {
        arrived = s.f.item(sensor.c_str()) == 42.5f;
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(arrived);

    // An engine write of the subscribed item arrives as a change, led by the reset entry.
    s.f.write(local.c_str(), 7.0f);
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        std::vector<mannequin::ValueEntry> e;
        if (c.receiveCode(2, mannequin::SIM_VALUES, &r, kWaitMs) != 1 || !r.values(nullptr, &e)) break;
        if (e.size() < 2) continue;  // a heartbeat
        EXPECT_EQ(e[0].id, 0u);
        EXPECT_EQ(e[0].scale, 1);
        for (size_t k = 1; k < e.size(); ++k) changed = changed || (e[k].id == grants[0].id && e[k].value() == 7.0f);
    }
    EXPECT_TRUE(changed);

    // Heartbeats: one a second, each only the reset entry (1: no patient attached).
    const auto start = std::chrono::steady_clock::now();
    int heartbeats = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3500)) {
        std::vector<mannequin::ValueEntry> e;
        if (c.receive(&r, 200) == 1 && r.values(nullptr, &e) && e.size() == 1) {
            ++heartbeats;
            EXPECT_EQ(e[0].word, 1u);
        }
    }
    EXPECT_GE(heartbeats, 2);
    EXPECT_LE(heartbeats, 6);

    // A peer's setup command and event are dropped; the connection goes on.
    std::vector<uint8_t> flush;
    mannequin::putWord(&flush, 0);
    mannequin::putWord(&flush, 1);
    const float flushBefore = s.f.item("HW_FLUSH");
    ASSERT_TRUE(c.send(4, CMD_FLUSH, flush));
    std::vector<uint8_t> event;
    for (uint32_t w : {uint32_t(kCoreServiceId), uint32_t(kPatient), 1u}) mannequin::putWord(&event, w);
    ASSERT_TRUE(c.send(3, 5, event));
    EXPECT_TRUE(versionAnswered(c, controller));
    EXPECT_EQ(s.f.item("HW_FLUSH"), flushBefore);
    EXPECT_FALSE(log.contains("Acts on Setup command CMD_FLUSH"));
}

TEST(RHMServer, ANinthPeerIsClosedAndADisconnectFreesTheSlot) {
    RHMServer s;
    ASSERT_TRUE(s.up);
    std::vector<std::unique_ptr<mannequin::Client>> peers;
    uint32_t controller = 0;
    for (int i = 0; i < RHM_MAX_AGENTS; ++i) {
        peers.push_back(std::make_unique<mannequin::Client>());
        ASSERT_TRUE(s.connect(*peers.back(), &controller)) << "peer " << i;
    }
    EXPECT_EQ(countRHMAgents(s.service()), RHM_MAX_AGENTS);
    LogCapture log;
    mannequin::Client ninth;
    for (int i = 0; i < 100 && !ninth.connect("127.0.0.1", s.port, 1000); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ninth.waitClosed(kWaitMs));
    EXPECT_TRUE(log.contains("refused and closed"));
    for (auto& p : peers) EXPECT_TRUE(versionAnswered(*p, controller)) << "the eight keep working";

    // One leaves: its slot is free, the INFO line names its index, the next peer gets in.
    peers[3]->close();
    EXPECT_TRUE(s.waitAgents(RHM_MAX_AGENTS - 1));
    EXPECT_TRUE(log.contains("RHM simulation engine session ended: agent "));
    mannequin::Client next;
    EXPECT_TRUE(s.connect(next));
    EXPECT_TRUE(s.waitAgents(RHM_MAX_AGENTS));
}

TEST(RHMServer, AMalformedMessageClosesOnlyItsConnection) {
    RHMServer s;
    ASSERT_TRUE(s.up);
    mannequin::Client bystander;
    uint32_t controller = 0;
    ASSERT_TRUE(s.connect(bystander, &controller));
    std::vector<uint8_t> nameless = mannequin::subscribePayload(controller, {{"X"}});
    std::memset(nameless.data() + 8 + 12, 'A', 32);
    std::vector<uint8_t> huge = mannequin::valuesPayload(controller, {mannequin::valueEntry(0, 1.0f)});
    orva_bytes::storeBE32(huge.data() + 8, 0x7FFFFFFF);
    auto badFrameLength = mannequin::frame(2, mannequin::SIM_VERSION, mannequin::versionPayload(controller));
    orva_bytes::storeBE32(badFrameLength.data(), 8);  // below any frame: the stream cannot be read on
    auto badSimLength = mannequin::frame(2, mannequin::SIM_VERSION, mannequin::versionPayload(controller));
    orva_bytes::storeBE32(badSimLength.data() + 36, 4000);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"frame length", badFrameLength},
        {"simulation length", badSimLength},
        {"huge count", mannequin::frame(2, mannequin::SIM_VALUES, huge)},
        {"name without a terminator", mannequin::frame(2, mannequin::SIM_SUBSCRIBE, nameless)},
        {"element code", mannequin::frame(2, mannequin::SIM_VERSION, mannequin::versionPayload(controller), 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        mannequin::Client peer;
        ASSERT_TRUE(s.connect(peer));
        ASSERT_TRUE(peer.sendRaw(c.bytes));
        EXPECT_TRUE(peer.waitClosed(kWaitMs));
        EXPECT_TRUE(s.waitAgents(1)) << "its agent is removed";
        EXPECT_TRUE(versionAnswered(bystander, controller));
    }
}

TEST(RHMServer, StoppingTheEngineStopsItsPeers) {
    auto s = std::make_unique<RHMServer>();
    ASSERT_TRUE(s->up);
    mannequin::Client c;
    ASSERT_TRUE(s->connect(c));
    EXPECT_EQ(stopORVASimulationEngine(s->f.engine), 0);
    EXPECT_EQ(countRHMAgents(s->service()), 0);
    EXPECT_TRUE(c.waitClosed(kWaitMs));
    s.reset();
}

// The command-line stand-in against the server: it learns the controller id, gets the version,
// subscribes, publishes the script's item, plays the script and prints what it receives.
TEST(RHMServer, TheCommandLineStandInPlaysItsScript) {
    RHMServer s;
    ASSERT_TRUE(s.up);
    const std::vector<std::string> skip{"HW_RESET", "HW_PATSPEED", "HW_FLUSH", "HW_SYSTEM_SHUTDOWN", "HW_SHUTDOWN_NOW"};
    const std::string sensor = itemOfKind(s.f.sep, 48, skip);
    ASSERT_FALSE(sensor.empty());
    const std::string script = ::testing::TempDir() + "/mannequin_script.txt";
    {
        FILE* out = std::fopen(script.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fprintf(out, "at 200 set %s 3.5\n", sensor.c_str());
        std::fclose(out);
    }
    // The daemon may take a moment to listen: a client of our own connects first.
    mannequin::Client first;
    ASSERT_TRUE(s.connect(first));
    const std::string command = std::string(MANNEQUIN_PROGRAM) + " --port " + std::to_string(s.port) +
                                " --subscribe HW_PATSPEED:0:0:100 --script " + script + " --seconds 2";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) output += line;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(output.find("controller " + std::to_string(s.f.sep->coreServiceId)), std::string::npos) << output;
    EXPECT_NE(output.find("version 4.1.63"), std::string::npos) << output;
    EXPECT_NE(output.find("subscribed HW_PATSPEED id 1 period 12000"), std::string::npos) << output;
    EXPECT_NE(output.find("published " + sensor + " id 0"), std::string::npos) << output;
    EXPECT_NE(output.find("sent " + sensor + "=3.5"), std::string::npos) << output;
    EXPECT_NE(output.find("heartbeat reset=1"), std::string::npos) << output;
    EXPECT_EQ(s.f.item(sensor.c_str()), 3.5f);
}

// A connected module's data controller waits on the engine's timers, so they run while it is
// connected even with no patient attached, and sleep again once it has gone.
TEST(RHMServer, AConnectedPeerKeepsTheEngineTimersRunning) {
    RHMServer s;
    ASSERT_TRUE(s.up);
    auto waitRunning = [&](bool running) {
        for (int i = 0; i < 500 && areSEPatientTicksRunning(s.f.sep) != running; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return areSEPatientTicksRunning(s.f.sep) == running;
    };
    EXPECT_TRUE(waitRunning(false)) << "running with no patient and no peer";
    {
        mannequin::Client peer;
        uint32_t controller = 0;
        ASSERT_TRUE(s.connect(peer, &controller));
        EXPECT_TRUE(waitRunning(true)) << "paused while a peer is connected";
        EXPECT_TRUE(versionAnswered(peer, controller));
        peer.close();
        EXPECT_TRUE(s.waitAgents(0));
    }
    EXPECT_TRUE(waitRunning(false)) << "still running after the peer left";
}

namespace {
// The names of the threads raised since the test began, read while each thread runs: a tid read
// later may belong to a thread that has ended, or to another thread by then.
std::mutex g_raisedLock;
std::vector<std::string> g_raised;  // under g_raisedLock
std::string threadName(uint32_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}
int recordRaise(uint32_t tid, int) {
    const std::string name = threadName(tid);
    std::lock_guard<std::mutex> hold(g_raisedLock);
    g_raised.push_back(name);
    return 0;
}
constexpr ORVAPriorityCalls kRecordingCalls{recordRaise, nullptr};
bool raisedAll(const std::vector<std::string>& wanted) {
    std::lock_guard<std::mutex> hold(g_raisedLock);
    for (const std::string& w : wanted)
        if (std::find(g_raised.begin(), g_raised.end(), w) == g_raised.end()) return false;
    return true;
}
}  // namespace

// A peer's deliveries are part of the engine's tick: its data controller and the send pump of
// its connection are raised like the engine's tick threads (which may be raised as well, in any
// order).
TEST(RHMServer, APeersDeliveryThreadsAreRaised) {
    {
        std::lock_guard<std::mutex> hold(g_raisedLock);
        g_raised.clear();
    }
    RHMServer s;
    ASSERT_TRUE(s.up);
    s.f.sep->priorityCalls.store(&kRecordingCalls);
    mannequin::Client peer;
    uint32_t controller = 0;
    ASSERT_TRUE(s.connect(peer, &controller));
    const std::vector<std::string> wanted{"cpath-tx", "rhm-data"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!raisedAll(wanted) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(raisedAll(wanted)) << [] {
        std::lock_guard<std::mutex> hold(g_raisedLock);
        std::string all;
        for (const std::string& n : g_raised) all += n + " ";
        return all;
    }();
    peer.close();
    EXPECT_TRUE(s.waitAgents(0));
}
