// Nodes on 127.0.0.1 that find each other on a multicast group on the loopback interface,
// complete the node handshake over TCP and exchange routed messages, directly and through a
// node in the middle. Every wait is bounded and generous.
#include "ORVAPhy_UDP.h"
#include "XBarTestNode.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int32_t kWaitUs = 20000000;  // announcements come every 2 s; a busy machine is slow

int32_t nodeAddress(int32_t id) { return id << 16; }

bool hasDirectRoute(XBarTestNode& n, int32_t neighbor) {
    ORVADataXBarRoute r{};
    return findORVADataXBarRoute(&n.network, neighbor, &r) == 0 && r.nextHop == neighbor && r.hops == 1 &&
           r.pathId >= ORVA_PHY_DAEMONS && r.transport == ORVA_TRANSPORT_TCP;
}

class NodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A group and port of their own, so that other tests' nodes on this host are not heard.
        port = freeTestUdpPort();
        ASSERT_NE(port, 0);
        group = 0xEF000000u | (static_cast<uint32_t>(port) << 8) | 77u;
    }
    void TearDown() override {
        for (auto& n : nodes) n->release();
    }
    XBarTestNode& add(int32_t id, bool signalling) {
        nodes.push_back(std::make_unique<XBarTestNode>());
        XBarTestNode& n = *nodes.back();
        EXPECT_TRUE(n.init(nodeAddress(id), signalling ? group : 0, port, true));
        return n;
    }
    // a opens a TCP path to b (b must be a neighbour of a by its node info) and both finish
    // the handshake.
    void link(XBarTestNode& a, XBarTestNode& b) {
        ASSERT_GE(a.connectTo(b.address), 0);
        ASSERT_TRUE(waitForCondition([&] { return hasDirectRoute(a, b.address) && hasDirectRoute(b, a.address); }, kWaitUs));
        ASSERT_TRUE(waitForCondition([&] { return a.hasAgent(b.address) && b.hasAgent(a.address); }, kWaitUs));
        ASSERT_TRUE(waitForCondition([&] { return snapshotORVADataXBarPendingPaths(&a.connection).empty() &&
                                                  snapshotORVADataXBarPendingPaths(&b.connection).empty(); },
                                     kWaitUs));
    }
    uint32_t group = 0;
    uint16_t port = 0;
    std::vector<std::unique_ptr<XBarTestNode>> nodes;
};

TEST_F(NodesTest, TwoNodesMeetShakeHandsAndExchangeMessages) {
    XBarTestNode& a = add(41, true);
    XBarTestNode& b = add(42, true);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());

    // The node info says who the other is and where its inter-node daemon listens.
    ASSERT_TRUE(waitForCondition([&] { return hasORVADataXBarNeighbor(&a.network, b.address) &&
                                              hasORVADataXBarNeighbor(&b.network, a.address); },
                                 kWaitUs));
    EXPECT_EQ(getORVADataXBarNetworkNeighborType(&a.network, b.address), 4);
    int32_t block[4] = {};
    int32_t size = sizeof block;
    ASSERT_TRUE(waitForCondition([&] { size = sizeof block;
                                       return getORVADataXBarNeighborInfo(&a.network, b.address, 0, block, &size) == 0; },
                                 kWaitUs));
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 16);
    EXPECT_EQ(static_cast<uint32_t>(block[2]), 0x7F000001u);
    EXPECT_EQ(block[3], b.tcpPort);
    // Heard over the signalling path only: no route yet.
    ORVADataXBarRoute r{};
    EXPECT_NE(findORVADataXBarRoute(&a.network, b.address, &r), 0);

    link(a, b);

    ASSERT_GT(a.sendRouted(b.address, {1, 2, 3}), 0);
    ORVADataXBarRoutedHeader h{};
    std::vector<int32_t> body;
    ASSERT_TRUE(b.receiveDelivered(&h, &body, kWaitUs));
    EXPECT_EQ(h.source, a.address);
    EXPECT_EQ(h.destination, b.address);
    EXPECT_EQ(h.messageClass, 1);
    EXPECT_EQ(body, (std::vector<int32_t>{1, 2, 3}));

    ASSERT_GT(b.sendRouted(a.address, {7}), 0);
    ASSERT_TRUE(a.receiveDelivered(&h, &body, kWaitUs));
    EXPECT_EQ(h.source, b.address);
    EXPECT_EQ(body, (std::vector<int32_t>{7}));

    // Both sides counted the traffic on their agents.
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&a.agents, a.address, b.address);
    auto traffic = snapshotORVADataXBarTraffic(&getORVADataXBarTxRxAgent(&a.agents, slot)->traffic);
    ASSERT_FALSE(traffic.empty());
}

TEST_F(NodesTest, MessagesOfAThirdNodeAreForwardedThroughTheMiddleOne) {
    XBarTestNode& a = add(51, true);
    XBarTestNode& b = add(52, true);
    XBarTestNode& c = add(53, true);
    for (auto& n : nodes) ASSERT_TRUE(n->start());
    ASSERT_TRUE(waitForCondition([&] { return hasORVADataXBarNeighbor(&a.network, b.address) &&
                                              hasORVADataXBarNeighbor(&c.network, b.address); },
                                 kWaitUs));
    link(a, b);
    link(c, b);

    // C learns the way to A from B's route list, taken as arriving over C's path to B (lists
    // that come over the signalling path add no routes).
    ORVADataXBarRoute toB{};
    ASSERT_EQ(findORVADataXBarRoute(&c.network, b.address, &toB), 0);
    std::vector<uint8_t> list(ORVA_PHY_BUFFER_SIZE);
    int length;
    {
        writeLockORVARWLock(&b.network.routeLock);
        length = buildORVADataXBarRouteList(&b.network, list.data(), 10236);
        writeUnlockORVARWLock(&b.network.routeLock);
    }
    ASSERT_GT(length, ORVA_PHY_SHORT_HEADER_BYTES);
    ASSERT_EQ(dispatchORVADataXBarAnnouncement(&c.network, toB.pathId, list.data() + ORVA_PHY_SHORT_HEADER_BYTES,
                                               length - ORVA_PHY_SHORT_HEADER_BYTES),
              0);
    ORVADataXBarRoute toA{};
    ASSERT_EQ(findORVADataXBarRoute(&c.network, a.address, &toA), 0);
    EXPECT_EQ(toA.nextHop, b.address);
    EXPECT_EQ(toA.hops, 2);

    ASSERT_GT(c.sendRouted(a.address, {11, 12}), 0);
    ORVADataXBarRoutedHeader h{};
    std::vector<int32_t> body;
    ASSERT_TRUE(a.receiveDelivered(&h, &body, kWaitUs));
    EXPECT_EQ(h.source, c.address);
    EXPECT_EQ(h.destination, a.address);
    EXPECT_EQ(body, (std::vector<int32_t>{11, 12}));
    // Nothing of it stayed with B.
    EXPECT_FALSE(b.receiveDelivered(&h, &body, 200000));
}

TEST_F(NodesTest, CreateAndReleaseWithoutTrafficIsClean) {
    for (int round = 0; round < 2; ++round) {
        XBarTestNode n;
        ASSERT_TRUE(n.init(nodeAddress(60 + round), group, port, true));
        ASSERT_TRUE(n.start());
        n.release();
    }
}

}  // namespace
