// Transmit/receive agents driven by their operations (no threads): header conversions,
// addressing of received messages, traffic counting and ageing, the housekeeping pass; and the
// order in which the table's release stops agents that run threads.
#include "ORVADataXBarNetwork.h"
#include "ORVADataXBarTxRxAgent.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace orva_data_x_bar_tx_rx_agent_test {

namespace {

constexpr int32_t kSelf = 5 << 16;
constexpr int32_t kPeer = 7 << 16;

// A crossbar with a phy and a network, and records for local services.
struct FakeCrossbar {
    ORVAPhy phy{};
    ORVADataXBarNetwork network{};
    ORVADataXBarTxRxAgentTable table{};
    std::map<int32_t, std::vector<int32_t>> records;
    std::vector<std::pair<int32_t, int32_t>> closes;
    std::vector<int32_t> released;
};

FakeCrossbar* fake(ORVADataXBarContext* c) { return reinterpret_cast<FakeCrossbar*>(c); }

const ORVADataXBarCrossbarOps kOps = {
    [](ORVADataXBarContext* c) { return &fake(c)->phy; },
    [](ORVADataXBarContext* c) { return &fake(c)->network; },
    [](ORVADataXBarContext* c) { return &fake(c)->table; },
    nullptr,
    nullptr,
    [](ORVADataXBarContext* c, int32_t local, int32_t destination) {
        fake(c)->closes.emplace_back(local, destination);
        ORVADataXBarRoute r{};
        if (hasORVADataXBarNeighbor(&fake(c)->network, destination) &&
            findORVADataXBarRoute(&fake(c)->network, destination, &r) == 0) {
            return 0;
        }
        const int32_t slot = findORVADataXBarTxRxAgentSlot(&fake(c)->table, local, destination);
        return slot < 0 ? 0 : removeORVADataXBarTxRxAgent(&fake(c)->table, slot);
    },
    nullptr,
    [](ORVADataXBarContext* c, int32_t, int32_t address, int32_t record[5]) {
        auto it = fake(c)->records.find(address);
        if (it == fake(c)->records.end()) return -1;
        std::memcpy(record, it->second.data(), 5 * sizeof(int32_t));
        return 0;
    },
    [](ORVADataXBarContext* c, int32_t address) {
        fake(c)->released.push_back(address);
        return 0;
    },
};

ORVAPhyMessageHeader phyHeader(int32_t kind, int32_t path, uint8_t framed, int32_t src, int32_t dst, int32_t srcConn,
                               int32_t dstConn) {
    ORVAPhyMessageHeader h{};
    h.frameKind = kind;
    h.elementCode = 2;
    h.pathId = path;
    h.framed = framed;
    h.addressing[0] = src;
    h.addressing[1] = dst;
    h.addressing[2] = srcConn;
    h.addressing[3] = dstConn;
    return h;
}

class TxRxAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initORVAPhy(&x.phy), 0);
        const ORVADataXBarNetworkSettings s{kSelf, 4, &x.phy, 32, 64, 81920, 64};
        ASSERT_EQ(initORVADataXBarNetwork(&x.network, &s), 0);
        ref = {reinterpret_cast<ORVADataXBarContext*>(&x), &kOps};
        ASSERT_EQ(initORVADataXBarTxRxAgentTable(&x.table, &ref), 0);
    }
    void TearDown() override {
        releaseORVADataXBarTxRxAgentTable(&x.table);
        releaseORVADataXBarNetwork(&x.network);
        releaseORVAPhy(&x.phy);
    }
    ORVADataXBarTxRxAgent* makeAgent(int32_t neighbor) {
        ORVADataXBarTxRxAgent* a = acquireORVADataXBarTxRxAgent(&x.table, kSelf, neighbor);
        const ORVADataXBarTxRxAgentSettings s{kSelf, neighbor, ref};
        EXPECT_EQ(initORVADataXBarTxRxAgent(a, &s), 0);
        return a;
    }
    // Puts a received message (phy form, body of `bodyWords` words) into the agent's queue 0
    // and reads it back through the agent.
    int receive(ORVADataXBarTxRxAgent* a, const ORVAPhyMessageHeader& h, ORVADataXBarRoutedHeader* out) {
        std::vector<uint8_t> in(44, 0);
        std::memcpy(in.data(), &h, sizeof h);
        ORVADataXBarMessage w{nullptr, in.data(), 44};
        EXPECT_EQ(writeORVAPhyChannel(&a->channel, 0, &w), 44);
        std::vector<uint8_t> buf(ORVA_PHY_BUFFER_SIZE);
        ORVADataXBarMessage m{nullptr, buf.data(), 10238};
        const int r = a->read(a, 0, &m);
        std::memcpy(out, buf.data(), sizeof *out);
        return r;
    }
    void makePathAndNeighbour() {
        for (int32_t id = 9; id <= 12; ++id) ASSERT_EQ(allocateORVAPhyPath(&x.phy, -1, nullptr), id);
        ASSERT_EQ(addORVADataXBarNeighborLocked(&x.network, kPeer, 4, 12), 1);
    }
    FakeCrossbar x;
    ORVADataXBarCrossbarRef ref{};
};

TEST(RoutedHeaderTest, ConvertsBetweenPhyAndRoutedForms) {
    struct Case {
        int32_t kind;
        int expectFrom;
        int32_t messageClass;
    };
    for (const Case c : {Case{0, 0, 1}, Case{3, 0, 0}, Case{1, -1, 0}, Case{2, -1, 0}}) {
        ORVAPhyMessageHeader h = phyHeader(c.kind, 12, 1, kPeer, kSelf, 3, 4);
        h.addressAttached = 1;
        uint8_t buf[36];
        std::memcpy(buf, &h, sizeof h);
        ASSERT_EQ(fromORVAPhyMessageHeader(buf, buf), c.expectFrom) << c.kind;
        if (c.expectFrom != 0) continue;
        ORVADataXBarRoutedHeader r;
        std::memcpy(&r, buf, sizeof r);
        EXPECT_EQ(r.messageClass, c.messageClass);
        EXPECT_EQ(r.pathId, 12);
        EXPECT_EQ(r.framed, 0);
        EXPECT_EQ(r.source, kPeer);
        EXPECT_EQ(r.destination, kSelf);
        EXPECT_EQ(r.sourceConnection, 3);
        EXPECT_EQ(r.destinationConnection, 4);
        EXPECT_EQ(r.addressAttached, 1);
        r.framed = 1;
        std::memcpy(buf, &r, sizeof r);
        ASSERT_EQ(toORVAPhyMessageHeader(buf, buf), 0);
        ORVAPhyMessageHeader back;
        std::memcpy(&back, buf, sizeof back);
        EXPECT_EQ(back.frameKind, c.kind);
        EXPECT_EQ(back.framed, 1);
        EXPECT_EQ(back.addressing[3], 4);
    }
    ORVADataXBarRoutedHeader noPath{1, -1, 0, {}, kSelf, kPeer, 1, 2, 2, 0, {}};
    ORVADataXBarRoutedHeader badClass{2, 12, 0, {}, kSelf, kPeer, 1, 2, 2, 0, {}};
    uint8_t out[36] = {};
    EXPECT_EQ(toORVAPhyMessageHeader(&noPath, out), -1);
    EXPECT_EQ(toORVAPhyMessageHeader(&badClass, out), -1);
}

TEST_F(TxRxAgentTest, HeaderOnlyMessageCountsAsSentButIsNotQueued) {
    ORVADataXBarTxRxAgent* a = makeAgent(kPeer);
    ORVADataXBarRoutedHeader h{1, 12, 1, {}, kSelf, kPeer, 1, 2, 2, 0, {}};
    uint8_t buf[36];
    std::memcpy(buf, &h, sizeof h);
    ORVADataXBarMessage m{nullptr, buf, 36};
    EXPECT_EQ(a->write(a, 1, &m), 36);
    auto t = snapshotORVADataXBarTraffic(&a->traffic);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].remote, kPeer);
    EXPECT_EQ(t[0].pathId, 12);
    EXPECT_EQ(t[0].sent, 1);
    std::vector<uint8_t> out(ORVA_PHY_BUFFER_SIZE);
    ORVADataXBarMessage r{nullptr, out.data(), 10238};
    a->channel.blocking = ORVA_CHANNEL_NONBLOCKING;
    EXPECT_EQ(readORVAPhyChannel(&a->channel, 1, &r), -1);

    // Queue 0 is not for writers; another queue value is an argument fault.
    EXPECT_EQ(a->write(a, 0, &m), -1);
    EXPECT_EQ(a->write(a, 2, &m), -1);
}

TEST_F(TxRxAgentTest, MessageWithBodyIsQueuedInPhyForm) {
    ORVADataXBarTxRxAgent* a = makeAgent(kPeer);
    ORVADataXBarRoutedHeader h{0, 12, 1, {}, kSelf, kPeer, 1, 2, 2, 0, {}};
    uint8_t buf[40] = {};
    std::memcpy(buf, &h, sizeof h);
    ORVADataXBarMessage m{nullptr, buf, 40};
    EXPECT_EQ(a->write(a, 1, &m), 40);
    std::vector<uint8_t> out(ORVA_PHY_BUFFER_SIZE);
    ORVASocketAddress address{};
    ORVADataXBarMessage r{&address, out.data(), 10238};
    ASSERT_EQ(a->read(a, 1, &r), 40);
    EXPECT_EQ(r.address, nullptr);  // connection traffic has no socket address
    ORVAPhyMessageHeader p;
    std::memcpy(&p, out.data(), sizeof p);
    EXPECT_EQ(p.frameKind, 3);
    EXPECT_EQ(p.pathId, 12);
    EXPECT_EQ(p.framed, 1);
    EXPECT_EQ(p.addressing[1], kPeer);

    h.pathId = -1;  // no path chosen: cannot be sent
    std::memcpy(buf, &h, sizeof h);
    EXPECT_EQ(a->write(a, 1, &m), -1);
}

TEST_F(TxRxAgentTest, ReceivedMessageFromANodeIsCountedAndConverted) {
    ORVADataXBarTxRxAgent* a = makeAgent(kPeer);
    ORVADataXBarRoutedHeader r{};
    EXPECT_EQ(receive(a, phyHeader(0, 12, 1, kPeer, kSelf, 3, 4), &r), 44);
    EXPECT_EQ(r.messageClass, 1);
    EXPECT_EQ(r.source, kPeer);
    EXPECT_EQ(r.destinationConnection, 4);
    auto t = snapshotORVADataXBarTraffic(&a->traffic);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].received, 1);
    EXPECT_EQ(receive(a, phyHeader(0, 12, 1, kPeer, kSelf, 3, 4), &r), 44);
    EXPECT_EQ(snapshotORVADataXBarTraffic(&a->traffic)[0].received, 2);
    // A short-form frame is no connection traffic.
    EXPECT_EQ(receive(a, phyHeader(1, 12, 1, kPeer, kSelf, 3, 4), &r), -1);
}

TEST_F(TxRxAgentTest, NudeClientMessageGetsTheServiceAddressing) {
    const int32_t service = kSelf | 3;
    ORVADataXBarTxRxAgent* a = makeAgent(service);
    x.records[service] = {3, service, 0, 42, 1};
    ORVADataXBarRoutedHeader r{};
    ASSERT_EQ(receive(a, phyHeader(0, 12, 1, -1, -1, -1, -1), &r), 44);
    EXPECT_EQ(r.source, service);
    EXPECT_EQ(r.destination, kSelf);
    EXPECT_EQ(r.destinationConnection, 42);
    // A UI client is not trusted with addressing: one that names another node and another
    // connection still speaks only as its own service, to its own connection. The same holds
    // for control frames (kind 3).
    for (int32_t kind : {0, 3}) {
        ASSERT_EQ(receive(a, phyHeader(kind, 12, 1, kPeer, kSelf | 7, 1, 9), &r), 44) << kind;
        EXPECT_EQ(r.source, service);
        EXPECT_EQ(r.destination, kSelf);
        EXPECT_EQ(r.destinationConnection, 42);
    }
    // The framed flag must match the record's in-use flag; without a record nothing passes.
    EXPECT_EQ(receive(a, phyHeader(0, 12, 0, -1, -1, -1, -1), &r), -1);
    x.records.erase(service);
    EXPECT_EQ(receive(a, phyHeader(0, 12, 1, -1, -1, -1, -1), &r), -1);
}

TEST_F(TxRxAgentTest, LocalGroupMessageTakesItsDestinationFromTheAttachedAddress) {
    const int32_t group = (0x81 << 8) | kSelf;
    ORVADataXBarTxRxAgent* a = makeAgent(group);
    ORVAPhyMessageHeader h = phyHeader(0, 12, 1, kSelf, group, 1, 2);
    h.addressAttached = 1;
    uint8_t buf[46] = {};
    std::memcpy(buf, &h, sizeof h);
    const uint32_t ip = 0x7F000001;
    const uint16_t port = 4567;
    std::memcpy(buf + 36, &ip, 4);
    std::memcpy(buf + 40, &port, 2);
    std::memcpy(buf + 42, "body", 4);
    ORVASocketAddress address{};
    ORVADataXBarMessage m{&address, buf, 46};
    ASSERT_EQ(takeORVADataXBarGroupAddress(a, &m), 0);
    EXPECT_EQ(m.length, 40);
    EXPECT_EQ(std::memcmp(buf + 36, "body", 4), 0);
    ORVAAddressRecord rec{};
    ASSERT_EQ(getORVAAddressRecord(&address, &rec), 0);
    EXPECT_EQ(rec.ipv4, ip);
    EXPECT_EQ(rec.port, port);
    // Without the attached address it cannot be sent.
    h.addressAttached = 0;
    std::memcpy(buf, &h, sizeof h);
    ORVADataXBarMessage bare{&address, buf, 40};
    EXPECT_EQ(takeORVADataXBarGroupAddress(a, &bare), -1);
}

TEST_F(TxRxAgentTest, IdleTrafficRecordGoesAndHousekeepingClosesTheAgent) {
    ORVADataXBarTxRxAgent* a = makeAgent(kPeer);
    makePathAndNeighbour();
    for (int i = 0; i < 3; ++i) ageORVADataXBarNetwork(&x.network);
    // The first message of a key is reported at once: route and neighbour are renewed.
    ASSERT_EQ(countORVADataXBarTraffic(&a->traffic, kPeer, 12, false), 0);
    EXPECT_EQ(snapshotORVADataXBarRoutes(&x.network)[0].life, ORVA_ROUTE_LIFE);
    EXPECT_EQ(snapshotORVADataXBarNeighbors(&x.network)[0].life, ORVA_NEIGHBOR_LIFE);
    auto age = [&](int32_t secondsBack) {
        lockORVARecursiveMutex(&a->traffic.mutex);
        for (auto& r : a->traffic.records) r.lastReport.seconds -= secondsBack;
        unlockORVARecursiveMutex(&a->traffic.mutex);
        return ageORVADataXBarTraffic(&a->traffic);
    };
    EXPECT_EQ(age(1), 1);  // not due yet
    EXPECT_EQ(snapshotORVADataXBarTraffic(&a->traffic)[0].received, 1);
    EXPECT_EQ(age(7), 1);  // due: reported, counts cleared
    EXPECT_EQ(snapshotORVADataXBarTraffic(&a->traffic)[0].received, 0);
    EXPECT_EQ(age(7), 0);  // a period without traffic: removed

    // A young agent is left alone even without traffic (its handshake may still run).
    ORVADataXBarTxRxAgent* young = makeAgent(9 << 16);
    EXPECT_EQ(runORVADataXBarTxRxHousekeepingPass(&x.table), 0);
    EXPECT_TRUE(x.closes.empty());
    a->started.seconds -= 7;
    young->started.seconds -= 7;
    // The young one's neighbour is unknown: it goes at the first pass that asks.
    EXPECT_EQ(runORVADataXBarTxRxHousekeepingPass(&x.table), 0);
    EXPECT_EQ(findORVADataXBarTxRxAgentSlot(&x.table, kSelf, 9 << 16), -1);
    x.closes.erase(std::remove(x.closes.begin(), x.closes.end(), std::make_pair(kSelf, 9 << 16)), x.closes.end());
    // The agent has no traffic left: housekeeping asks the crossbar to close it, which keeps
    // it while the neighbour still has a route, and removes it once the neighbour is gone.
    ASSERT_EQ(x.closes.size(), 1u);
    EXPECT_EQ(x.closes[0], std::make_pair(kSelf, kPeer));
    EXPECT_GE(findORVADataXBarTxRxAgentSlot(&x.table, kSelf, kPeer), 0);
    ASSERT_EQ(removeORVADataXBarNeighbor(&x.network, kPeer), 0);
    EXPECT_EQ(runORVADataXBarTxRxHousekeepingPass(&x.table), 0);
    EXPECT_EQ(x.closes.size(), 2u);
    EXPECT_EQ(findORVADataXBarTxRxAgentSlot(&x.table, kSelf, kPeer), -1);
}

// The table's release with one agent per client (128, as the program's sessions): every agent
// is told to stop before any is waited for, so the wake-ups of their threads overlap instead of
// adding up one after another. Each agent's two threads run a procedure that, once its own
// agent is told, waits until every thread of every agent has been told as well: a release that
// joins one agent before it tells the next leaves the first agent's threads waiting for a stop
// that only comes after their own join, and they give up (after a deadline that a loaded
// machine meets many times over when the order is right).
struct StopGathering {
    int32_t threads = 0;
    std::atomic<int32_t> noticed{0};      // threads whose agent was told to stop
    std::atomic<int32_t> sawEveryone{0};  // threads that saw every thread told before they left
    std::atomic<bool> gaveUp{false};
};
StopGathering* gGathering = nullptr;

uint32_t waitForEveryAgentTold(void* argument) {
    auto* agent = static_cast<ORVADataXBarTxRxAgent*>(argument);
    StopGathering& g = *gGathering;
    while (agent->running.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g.noticed.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g.noticed.load() < g.threads && !g.gaveUp.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            g.gaveUp.store(true);  // the others leave at once: one wait shows the order
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g.noticed.load() == g.threads) g.sawEveryone.fetch_add(1);
    return 0;
}

TEST_F(TxRxAgentTest, ReleaseTellsEveryAgentToStopBeforeItWaitsForAny) {
    constexpr int32_t kAgents = 128;
    StopGathering gathering;
    gathering.threads = 2 * kAgents;
    gGathering = &gathering;
    for (int32_t i = 0; i < kAgents; ++i) {
        ORVADataXBarTxRxAgent* a = makeAgent((100 + i) << 16);
        ASSERT_NE(a, nullptr);
        a->procedure = waitForEveryAgentTold;
        ASSERT_EQ(startORVADataXBarTxRxAgent(a), 0);
    }
    EXPECT_EQ(releaseORVADataXBarTxRxAgentTable(&x.table), 0);
    gGathering = nullptr;
    EXPECT_FALSE(gathering.gaveUp.load()) << "an agent was waited for before every agent was told to stop";
    EXPECT_EQ(gathering.noticed.load(), 2 * kAgents);
    EXPECT_EQ(gathering.sawEveryone.load(), 2 * kAgents);
    // Every agent is gone with its threads.
    for (int32_t i = 0; i < kAgents; ++i) EXPECT_EQ(findORVADataXBarTxRxAgentSlot(&x.table, kSelf, (100 + i) << 16), -1);
    ASSERT_EQ(initORVADataXBarTxRxAgentTable(&x.table, &ref), 0);  // for the fixture's own release
}

}  // namespace

}  // namespace orva_data_x_bar_tx_rx_agent_test
