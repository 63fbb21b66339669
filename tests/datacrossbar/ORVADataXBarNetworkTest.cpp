// Neighbour and route tables, announcements and ageing, driven by direct calls (no threads, no
// sockets): the phy only provides path records.
#include "CSLog.h"
#include "LogCapture.h"
#include "ORVADataXBarAnnouncement.h"
#include "ORVADataXBarNetwork.h"
#include "ORVAPhy.h"
#include "ORVAPhy_TCP.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orva_data_x_bar_network_test {

namespace {

// The node number sits in the upper 16 bits: the duplicate-id test below expects 5 << 16 to be
// logged as id 5 (0x5).
constexpr int32_t kSelf = 5 << 16;
constexpr int32_t kA = 7 << 16;
constexpr int32_t kD = 9 << 16;

// Builds an announcement payload from 32-bit words in host byte order, four bytes a word, so that
// a test can write a message as a plain list of numbers.
std::vector<uint8_t> words(std::initializer_list<int32_t> w) {
    std::vector<uint8_t> out(w.size() * 4);
    std::memcpy(out.data(), std::data(w), out.size());
    return out;
}

// Gives each test a fresh phy and a network built on it. The network keeps working with the phy
// through the pointer in its settings, so the phy is set up first and released last.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initORVAPhy(&phy), 0);
        // The first two values are this node's id and its type; both come back as the first words
        // after the message type in the node info that the timer pass queues.
        const ORVADataXBarNetworkSettings s{kSelf, 4, &phy, 32, 64, 81920, 64};
        ASSERT_EQ(initORVADataXBarNetwork(&net, &s), 0);
    }
    void TearDown() override {
        releaseORVADataXBarNetwork(&net);
        releaseORVAPhy(&phy);
    }
    // A path record in slot `id` (TCP, no socket); slots are handed out in order, so the ones
    // below it are taken too.
    // With init false the path stays in state 0, which a close turns into 6 without a socket.
    void makePath(int32_t id, bool init = true) {
        // Starting at -1 forces at least one allocation. Calls must use rising ids: makePath(12)
        // followed by makePath(13) costs one more slot, while the reverse order gets a slot above
        // 12 and fails the check after the loop. A failed ASSERT here leaves only this helper, not
        // the calling test.
        int32_t got = -1;
        while (got >= 0 ? got < id : true) {
            got = allocateORVAPhyPath(&phy, -1, nullptr);
            ASSERT_GE(got, 0);
        }
        ASSERT_EQ(got, id);
        if (!init) return;
        const ORVAPhyPathSettings tcp{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
        ASSERT_EQ(initORVAPhyPath(&phy, id, &tcp), 0);
    }
    std::vector<ORVADataXBarRoute> routes() { return snapshotORVADataXBarRoutes(&net); }
    // Hands over a payload as if it had arrived on pathId. The result is 0 for an announcement
    // that was taken or deliberately ignored and -1 for a malformed one.
    int dispatch(int32_t pathId, const std::vector<uint8_t>& payload) {
        return dispatchORVADataXBarAnnouncement(&net, pathId, payload.data(), static_cast<int32_t>(payload.size()));
    }
    ORVAPhy phy{};
    ORVADataXBarNetwork net{};
};

// Compares the raw bytes, so all fields count, including life and hops. This holds only while the
// struct has no padding.
bool sameRoute(const ORVADataXBarRoute& a, const ORVADataXBarRoute& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(NetworkTest, NeighbourOverADaemonPathGetsNoRouteOverAConnectionPathADirectOne) {
    // The result tells what was new: 1 for a new neighbour, 2 for a further path of a known one, 0
    // when both were known. Path 2 belongs to a daemon, so the neighbour is recorded without a
    // route.
    EXPECT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 2), 1);
    EXPECT_TRUE(routes().empty());
    makePath(12);
    EXPECT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 2);
    ASSERT_EQ(routes().size(), 1u);
    const ORVADataXBarRoute r = routes()[0];
    // A direct route names the neighbour as both destination and next hop, counts 1 hop and starts
    // with the full life of 8 passes.
    EXPECT_TRUE(sameRoute(r, ORVADataXBarRoute{kA, kA, 12, 1, 8, 0}))
        << r.destination << " " << r.nextHop << " " << r.pathId << " " << r.hops << " " << r.life << " " << r.transport;
    EXPECT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 0);
    EXPECT_TRUE(hasORVADataXBarNeighborPath(&net, kA, 12));
    EXPECT_FALSE(hasORVADataXBarNeighborPath(&net, kA, 13));
}

TEST_F(NetworkTest, AThirtyThirdPathOfOneNeighbourIsRefused) {
    // The first call returns 1 and the later ones 2, hence the check for >= 0. The ids run up from
    // 100 and stay below 200, so 200 is a new path when the table is full.
    for (int32_t p = 0; p < ORVA_NEIGHBOR_PATHS; ++p) ASSERT_GE(addORVADataXBarNeighborLocked(&net, kA, 4, 100 + p), 0);
    EXPECT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 200), -1);
    EXPECT_FALSE(hasORVADataXBarNeighborPath(&net, kA, 200));
    EXPECT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 100), 0);  // a known path still renews
}

TEST_F(NetworkTest, LookupTakesTheSmallestNextHopAndCollectsAllInOrder) {
    const int32_t hop2 = 2 << 16, hop3 = 3 << 16;
    makePath(20);
    makePath(21);
    // The larger next hop goes in first, so the order expected below cannot come from the order of
    // insertion.
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, hop3, 4, 20), 1);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, hop2, 4, 21), 1);
    // The route over hop2 has 3 hops and the one over hop3 only 2. Lookup still has to return
    // hop2, which shows that the next hop's id decides and not the hop count.
    const ORVADataXBarRoute via3{kD, hop3, 20, 2, 8, 0}, via2{kD, hop2, 21, 3, 8, 0};
    EXPECT_EQ(addORVADataXBarRoute(&net, &via3, 1), 1);
    EXPECT_EQ(addORVADataXBarRoute(&net, &via2, 1), 1);
    EXPECT_EQ(addORVADataXBarRoute(&net, &via2, 1), 0);  // renewed, not doubled
    ORVADataXBarRoute r{};
    ASSERT_EQ(findORVADataXBarRoute(&net, kD, &r), 0);
    EXPECT_EQ(r.nextHop, hop2);
    std::vector<ORVADataXBarRoute> all;
    ASSERT_EQ(collectORVADataXBarRoutes(&net, kD, &all), 2);
    EXPECT_EQ(all[0].nextHop, hop2);
    EXPECT_EQ(all[1].nextHop, hop3);
    // Both routes to kD carry transport 0, so a search for transport 1 finds nothing although the
    // destination is known.
    EXPECT_EQ(findORVADataXBarRouteByTransport(&net, kD, 1, &r), -1);
    EXPECT_EQ(findORVADataXBarRoute(&net, kA, &r), -1);

    // Refused: a next hop that is no neighbour or lacks the path; ignored: to this node, daemon path.
    const ORVADataXBarRoute noHop{kD, kA, 20, 2, 8, 0}, wrongPath{kD, hop3, 21, 2, 8, 0};
    const ORVADataXBarRoute toSelf{kSelf, hop3, 20, 2, 8, 0}, overDaemon{kD, hop3, 8, 2, 8, 0};
    // kA was never added as a neighbour. In wrongPath, path 21 does exist but belongs to hop2, so
    // hop3 cannot be reached over it.
    EXPECT_EQ(addORVADataXBarRoute(&net, &noHop, 1), -1);
    EXPECT_EQ(addORVADataXBarRoute(&net, &wrongPath, 1), -1);
    // An ignored route returns 0, the same as a renewed one, so only the route count at the end
    // proves that nothing was stored.
    EXPECT_EQ(addORVADataXBarRoute(&net, &toSelf, 1), 0);
    EXPECT_EQ(addORVADataXBarRoute(&net, &overDaemon, 1), 0);
    EXPECT_EQ(routes().size(), 4u);  // two direct routes and the two to kD
}

struct LifeCase {
    int32_t lifeUs;  // 0: the fresh neighbour's life
    // The neighbour must survive one pass fewer than this and be gone after the pass with this
    // number.
    int passesUntilGone;
};

class NeighbourLifeTest : public NetworkTest, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(NeighbourLifeTest, SilentNeighbourGoesWithItsRoutesAtTheLastPass) {
    makePath(12, false);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 1);
    if (GetParam().lifeUs > 0) {
        ASSERT_EQ(setORVADataXBarNeighborLife(&net, kA, GetParam().lifeUs), 0);
    }
    // Keep the route alive by reports so that only the neighbour's own life decides.
    for (int pass = 1; pass < GetParam().passesUntilGone; ++pass) {
        // With 12 passes the loop runs 11 times and refills the route after passes 4 and 8. The
        // route then still has 5 of its 8 passes left, so its disappearance in the final pass can
        // only follow from the neighbour's removal.
        ASSERT_EQ(ageORVADataXBarNetwork(&net), 0);
        ASSERT_TRUE(hasORVADataXBarNeighbor(&net, kA)) << "pass " << pass;
        if (pass % 4 == 0) {
            // A route is renewed by traffic; that renews the neighbour too, so renew directly.
            writeLockORVARWLock(&net.routeLock);
            net.routes[0].life = ORVA_ROUTE_LIFE;
            writeUnlockORVARWLock(&net.routeLock);
        }
    }
    ASSERT_EQ(ageORVADataXBarNetwork(&net), 0);
    EXPECT_FALSE(hasORVADataXBarNeighbor(&net, kA));
    EXPECT_TRUE(routes().empty());
    // Its connection path was closed.
    EXPECT_EQ(getORVAPhyPath(&phy, 12)->state.load(), ORVA_PATH_CLOSED);
}

// A fresh neighbour lasts 6 passes. 24000000 us lasts 12, which makes a pass worth 2 seconds, and
// 1000000 us is less than one pass but still counts as one.
INSTANTIATE_TEST_SUITE_P(Lives, NeighbourLifeTest,
                         ::testing::Values(LifeCase{0, 6}, LifeCase{24000000, 12}, LifeCase{1000000, 1}));

TEST_F(NetworkTest, TrafficReportRenewsRouteAndNeighbour) {
    makePath(12);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 1);
    // Five passes are one short of the six that remove a fresh neighbour, and they bring the route
    // down from 8 to 3, so both renewals are visible.
    for (int i = 0; i < 5; ++i) ageORVADataXBarNetwork(&net);
    // A report needs only destination and path; the next hop of -1 and the zero life are not taken
    // over into the route.
    const ORVADataXBarRoute report{kA, -1, 12, 0, 0, 0};
    EXPECT_EQ(refreshORVADataXBarRoute(&net, &report), 1);
    EXPECT_EQ(routes()[0].life, ORVA_ROUTE_LIFE);
    EXPECT_EQ(snapshotORVADataXBarNeighbors(&net)[0].life, ORVA_NEIGHBOR_LIFE);
    // The first names a path that kA does not have, the second a destination without a route.
    // Neither renews anything.
    const ORVADataXBarRoute noPath{kA, -1, 40, 0, 0, 0}, noRoute{kD, -1, 12, 0, 0, 0};
    EXPECT_EQ(refreshORVADataXBarRoute(&net, &noPath), 0);
    EXPECT_EQ(refreshORVADataXBarRoute(&net, &noRoute), 0);
}

TEST_F(NetworkTest, RouteWhoseNextHopLostItsPathGoesAtTheNextPass) {
    makePath(12);
    makePath(13);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 1);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 13), 2);
    ASSERT_EQ(routes().size(), 2u);
    // The path is released in the phy behind the network's back. The tables still name it until
    // the ageing pass compares them with the phy.
    ASSERT_EQ(releaseORVAPhyPath(&phy, 13), 0);
    ASSERT_EQ(ageORVADataXBarNetwork(&net), 0);
    ASSERT_EQ(routes().size(), 1u);
    EXPECT_EQ(routes()[0].pathId, 12);
    // The route over path 12 loses just the one pass, while the one over 13 went with plenty of
    // life left.
    EXPECT_EQ(routes()[0].life, ORVA_ROUTE_LIFE - 1);
    EXPECT_FALSE(hasORVADataXBarNeighborPath(&net, kA, 13));
}

TEST_F(NetworkTest, ListsAddRoutesOnlyOverConnectionPaths) {
    makePath(12);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 1);
    // A type 3 payload is type, sender, count, then pairs of destination and hops. Over daemon
    // path 2 it is accepted but adds no route.
    EXPECT_EQ(dispatch(2, words({3, kA, 1, kD, 1})), 0);
    EXPECT_EQ(routes().size(), 1u);
    EXPECT_EQ(dispatch(12, words({3, kA, 1, kD, 1})), 0);
    ORVADataXBarRoute r{};
    ASSERT_EQ(findORVADataXBarRoute(&net, kD, &r), 0);
    // The sender's 1 hop to kD becomes 2 here, because the step to the sender is added.
    EXPECT_TRUE(sameRoute(r, ORVADataXBarRoute{kD, kA, 12, 2, 8, 0}));
    const int32_t kE = 11 << 16;
    // A type 1 payload lists bare neighbour ids. Each is one hop from the sender and so two from
    // here; our own id in the list is skipped.
    EXPECT_EQ(dispatch(12, words({1, kA, 2, kE, kSelf})), 0);
    ASSERT_EQ(findORVADataXBarRoute(&net, kE, &r), 0);
    EXPECT_EQ(r.hops, 2);
    EXPECT_EQ(findORVADataXBarRoute(&net, kSelf, &r), -1);
}

TEST_F(NetworkTest, NodeInfoMakesANeighbourAndStoresItsDaemons) {
    // After type, node, node type and count come the daemon entries: slot, size in bytes, address,
    // port. The size of 16 covers all four words, its own included.
    EXPECT_EQ(dispatch(2, words({0, kA, 4, 2, 0, 16, 0x7F000001, 5000, 2, 16, 0x01020304, 55558})), 0);
    EXPECT_EQ(getORVADataXBarNetworkNeighborType(&net, kA), 4);
    int32_t block[4];
    int32_t size = 16;
    ASSERT_EQ(getORVADataXBarNeighborInfo(&net, kA, 0, block, &size), 0);
    EXPECT_EQ(block[2], 0x7F000001);
    EXPECT_EQ(block[3], 5000);
    // One byte less than the block needs is refused rather than filled in part. The size is passed
    // by pointer, so it is set again before each call.
    size = 15;
    EXPECT_EQ(getORVADataXBarNeighborInfo(&net, kA, 2, block, &size), -1);
    size = 16;
    EXPECT_EQ(getORVADataXBarNeighborInfo(&net, kA, 1, block, &size), -1);  // never announced
    EXPECT_TRUE(routes().empty());
    // Its own node info is ignored.
    EXPECT_EQ(dispatch(2, words({0, kSelf, 4, 0})), 0);
    EXPECT_FALSE(hasORVADataXBarNeighbor(&net, kSelf));
}

TEST_F(NetworkTest, DaemonEntriesAreCopiedUntilTheFirstBadOne) {
    struct Case {
        const char* name;
        std::vector<uint8_t> entries;
        bool slot0, slot1;
    };
    // An entry is checked against its slot, its size and the bytes left, and the first failure
    // ends the copying. In "longer than what is left" the second entry claims 16 bytes but only 12
    // remain, so slot 0 is kept and slot 1 stays empty.
    const Case cases[] = {
        {"both good", words({0, 16, 1, 1, 1, 16, 2, 2}), true, true},
        {"negative slot", words({0, 16, 1, 1, -1, 16, 2, 2}), true, false},
        {"slot without block", words({5, 16, 1, 1, 1, 16, 2, 2}), false, false},
        {"slot past the table", words({9, 16, 1, 1}), false, false},
        {"wrong size", words({0, 8, 1, 1, 1, 16, 2, 2}), false, false},
        {"longer than what is left", words({0, 16, 1, 1, 1, 16, 2}), true, false},
        {"zero length", words({0, 0, 1, 1}), false, false},
    };
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 2), 1);
    // All cases share one neighbour. The first fills slot 1 and the second expects it empty, so
    // each store has to drop the blocks of the previous one.
    for (const auto& c : cases) {
        // The store relies on its caller holding the neighbour lock; the lock is given back before
        // the lookups below.
        writeLockORVARWLock(&net.neighborLock);
        storeORVADataXBarNeighborInfo(&net, kA, 2, c.entries.data(), static_cast<int32_t>(c.entries.size()));
        writeUnlockORVARWLock(&net.neighborLock);
        int32_t block[4];
        int32_t size = 16;
        EXPECT_EQ(getORVADataXBarNeighborInfo(&net, kA, 0, block, &size) == 0, c.slot0) << c.name;
        size = 16;
        EXPECT_EQ(getORVADataXBarNeighborInfo(&net, kA, 1, block, &size) == 0, c.slot1) << c.name;
    }
}

TEST_F(NetworkTest, MalformedAnnouncementsAreRefusedWhole) {
    makePath(12);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
    };
    // The wrapping counts are picked so that a 32-bit product looks right: 0x40000001 * 4 wraps to
    // 4, exactly the one id present, and 0x10000001 * 16 wraps to 16, exactly the one entry
    // present. A count of 3 ids needs 12 bytes, which fits the 16-byte payload only if the 12
    // header bytes are wrongly included.
    const Case cases[] = {
        {"empty", {}},
        {"type only", words({3})},
        {"route list without count", words({3, kA})},
        {"node info without count", words({0, kA, 4})},
        {"negative count", words({3, kA, -1, kD, 1})},
        {"one pair too many", words({3, kA, 2, kD, 1})},
        {"count covering the header words", words({1, kA, 3, kD})},
        {"count that wraps in 32 bits", words({1, kA, 0x40000001, kD})},
        {"huge count", words({3, kA, 0x7FFFFFFF, kD, 1})},
        {"node info entry missing", words({0, kA, 4, 1, 0, 16, 1})},
        {"node info huge count", words({0, kA, 4, 0x10000001, 0, 16, 1, 1})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch(12, c.payload), -1) << c.name;
        ORVADataXBarAnnouncementView v{};
        EXPECT_EQ(decodeORVADataXBarAnnouncement(c.payload.data(), static_cast<int32_t>(c.payload.size()), &v), -1)
            << c.name;
    }
    // The direct route and the neighbour from the setup are still the only entries, so no refused
    // message was applied in part.
    EXPECT_EQ(routes().size(), 1u);
    EXPECT_EQ(snapshotORVADataXBarNeighbors(&net).size(), 1u);
    // Type 2 and unknown types are ignored, not refused.
    EXPECT_EQ(dispatch(12, words({2, kA, 1, kD})), 0);
    EXPECT_EQ(dispatch(12, words({77})), 0);
}

TEST_F(NetworkTest, TimerPassQueuesDueAnnouncementsInTheirFormat) {
    const uint32_t loopback = 0x7F000001;
    // This daemon supplies the single entry expected in the node info: slot 0, 16 bytes, loopback
    // address, port 40001.
    ASSERT_EQ(openORVAPhyTCPDaemon(&phy, 0, nullptr, &loopback, 40001), 0);
    makePath(12);
    makePath(13);
    // kB is smaller than kA but is added after it, so the sorted order in the queued lists differs
    // from the order of arrival.
    const int32_t kB = 3 << 16;
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kA, 4, 12), 1);
    ASSERT_EQ(addORVADataXBarNeighborLocked(&net, kB, 4, 13), 1);
    ASSERT_EQ(dispatch(12, words({3, kA, 1, kD, 3})), 0);
    ASSERT_EQ(dispatch(13, words({3, kB, 1, kD, 1})), 0);  // via kB (smaller) with 2 hops

    // Moving the last send times back makes all three announcements due at once, without waiting
    // in the test.
    net.lastNodeInfo.seconds -= 11;
    net.lastNeighborList.seconds -= 11;
    net.lastRouteList.seconds -= 11;
    ASSERT_EQ(runORVADataXBarNetworkTimerPass(&net), 0);

    std::vector<uint8_t> buf(ORVA_PHY_BUFFER_SIZE);
    std::vector<std::vector<int32_t>> got;
    for (;;) {
        ORVADataXBarMessage m{nullptr, buf.data(), 10236};
        const int len = readORVAPhyChannel(&net.channel, 1, &m);
        if (len <= 0) break;
        // The read returns a length in bytes; the message is compared as 32-bit words.
        std::vector<int32_t> w(static_cast<size_t>(len) / 4);
        std::memcpy(w.data(), buf.data(), w.size() * 4);
        got.push_back(w);
        if (got.size() == 3) break;
    }
    ASSERT_EQ(got.size(), 3u);
    // From the fourth word on, each message has the payload layout that dispatch reads: type 0 for
    // node info, 1 for the neighbour list, 3 for the route list.
    EXPECT_EQ(got[0], (std::vector<int32_t>{2, 2, 0, 0, kSelf, 4, 1, 0, 16, 0x7F000001, 40001}));
    EXPECT_EQ(got[1], (std::vector<int32_t>{2, 2, 0, 1, kSelf, 2, kB, kA}));
    // kD appears once although two routes lead there. The one over kB wins with 1 + 1 = 2 hops;
    // the one over kA would have given 3 + 1 = 4.
    EXPECT_EQ(got[2], (std::vector<int32_t>{2, 2, 0, 3, kSelf, 3, kB, 1, kA, 1, kD, 2}));
}

// Our own node info comes back over the loopback word for word and is ignored quietly; one
// with our address but daemon entries we never announced is another node given our id: one
// ERROR naming the address it advertises, however often it announces, and never a neighbour.
TEST_F(NetworkTest, AnotherNodeWithOurAddressIsNamedInOneError) {
    const uint32_t loopback = 0x7F000001;
    ASSERT_EQ(openORVAPhyTCPDaemon(&phy, 0, nullptr, &loopback, 40001), 0);
    // The node info has to go out first, so that the network has announced entries to compare the
    // incoming ones with.
    net.lastNodeInfo.seconds -= 11;
    ASSERT_EQ(runORVADataXBarNetworkTimerPass(&net), 0);
    LogCapture log;
    EXPECT_EQ(dispatch(2, words({0, kSelf, 4, 1, 0, 16, 0x7F000001, 40001})), 0);
    EXPECT_EQ(log.count("Another core service"), 0);
    // Only the address differs from our own entry. Three arrivals must still leave a single line
    // in the log.
    for (int repeat = 0; repeat < 3; ++repeat) {
        EXPECT_EQ(dispatch(2, words({0, kSelf, 4, 1, 0, 16, 0x7F000003, 40001})), 0);
    }
    EXPECT_EQ(log.count("Another core service with our id 5 (0x5) is on the group, at 127.0.0.3:40001"), 1)
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(hasORVADataXBarNeighbor(&net, kSelf));
}

TEST_F(NetworkTest, UnknownNeighbourTypeIsTraced) {
    LogCapture log;
    // The filter is not part of the fixture, so it is set back to zero below; otherwise it would
    // stay in force for the tests that follow.
    com_kelmo::setTraceFilter(0x80, 0);
    EXPECT_EQ(getORVADataXBarNetworkNeighborType(&net, kA), -1);
    com_kelmo::setTraceFilter(0, 0);
    EXPECT_TRUE(log.contains("Unknown neighbor " + std::to_string(kA)));
}

TEST_F(NetworkTest, AnnouncementPathsAreLimitedToEight) {
    // All eight paths share the network's one channel. Id 8 is the first past the limit and gets a
    // null pointer, as does a negative id.
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(registerORVADataXBarAnnouncementPath(&net, i), &net.channel);
    EXPECT_EQ(registerORVADataXBarAnnouncementPath(&net, 8), nullptr);
    EXPECT_EQ(registerORVADataXBarAnnouncementPath(&net, -1), nullptr);
}

}  // namespace

}  // namespace orva_data_x_bar_network_test
