// The node handshake driven by calls: hello and acknowledgement on a path whose send queue the
// test reads, the state table, the sender checks and the expiry of pending paths.
#include "ORVADataXBarConnectionAgent.h"
#include "ORVADataXBarNetwork.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"
#include "FakeStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr int32_t kSelf = 5 << 16;
constexpr int32_t kPeer = 7 << 16;

struct FakeCrossbar {
    ORVAPhy phy{};
    ORVADataXBarNetwork network{};
    std::vector<std::pair<int32_t, int32_t>> opened;
    std::vector<std::pair<int32_t, int32_t>> bound;
};
FakeCrossbar* fake(ORVADataXBarContext* c) { return reinterpret_cast<FakeCrossbar*>(c); }

const ORVADataXBarCrossbarOps kOps = {
    [](ORVADataXBarContext* c) { return &fake(c)->phy; },
    [](ORVADataXBarContext* c) { return &fake(c)->network; },
    nullptr,
    nullptr,
    [](ORVADataXBarContext* c, int32_t local, int32_t destination) {
        fake(c)->opened.emplace_back(local, destination);
        return 1;
    },
    nullptr,
    [](ORVADataXBarContext* c, int32_t destination, int32_t pathId) {
        if (!hasORVADataXBarNeighborPath(&fake(c)->network, destination, pathId)) return -1;
        fake(c)->bound.emplace_back(destination, pathId);
        return 0;
    },
    nullptr,
    nullptr,
};

std::vector<uint8_t> payload(int32_t type, int32_t sender, int32_t nodeType) {
    const int32_t w[5] = {type, sender, nodeType, 0, 0};
    std::vector<uint8_t> out(sizeof w);
    std::memcpy(out.data(), w, sizeof w);
    return out;
}

class ConnectionAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initORVAPhy(&x.phy), 0);
        const ORVADataXBarNetworkSettings s{kSelf, 4, &x.phy, 32, 64, 81920, 64};
        ASSERT_EQ(initORVADataXBarNetwork(&x.network, &s), 0);
        const ORVADataXBarConnectionAgentSettings cs{kSelf, 4, 0, 0, {reinterpret_cast<ORVADataXBarContext*>(&x), &kOps}};
        ASSERT_EQ(initORVADataXBarConnectionAgent(&agent, &cs), 0);
        // A TCP path with its own send queue and no pumps: what is sent stays in the queue.
        path = allocateORVAPhyPath(&x.phy, -1, nullptr);
        ASSERT_GE(path, ORVA_PHY_DAEMONS);
        const ORVAPhyPathSettings tcp{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
        ASSERT_EQ(initORVAPhyPath(&x.phy, path, &tcp), 0);
        getORVAPhyPath(&x.phy, path)->sendQueue.load()->blocking = ORVA_CHANNEL_NONBLOCKING;
    }
    void TearDown() override {
        releaseORVADataXBarConnectionAgent(&agent);
        releaseORVADataXBarNetwork(&x.network);
        releaseORVAPhy(&x.phy);
    }
    // The next message sent on the path (internal form), or empty.
    std::vector<uint8_t> sent() {
        std::vector<uint8_t> buf(ORVA_PHY_BUFFER_SIZE);
        ORVADataXBarMessage m{nullptr, buf.data(), 10238};
        const int n = readORVAPhyChannel(getORVAPhyPath(&x.phy, path)->sendQueue.load(), 1, &m);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    int dispatch(const std::vector<uint8_t>& p) {
        return dispatchORVADataXBarHandshake(&agent, path, p.data(), static_cast<int32_t>(p.size()));
    }
    FakeCrossbar x;
    ORVADataXBarConnectionAgent agent{};
    int32_t path = -1;
};

TEST_F(ConnectionAgentTest, HelloOfNodeFiveReadsOnTheWireAsExpected) {
    const ORVADataXBarPendingPath record{path, kPeer, 7, ORVA_PENDING_TO_START, 0};
    ASSERT_EQ(addORVADataXBarPendingPath(&agent, &record), 0);
    auto pending = snapshotORVADataXBarPendingPaths(&agent);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].state, ORVA_PENDING_HELLO_SENT);
    EXPECT_EQ(pending[0].life, 5);

    std::vector<uint8_t> msg = sent();
    ASSERT_EQ(msg.size(), 32u);
    msg.resize(64);
    ORVADataXBarMessage m{nullptr, msg.data(), 32};
    ASSERT_EQ(encodeORVAPhyFrame(&m, nullptr), 36);
    const uint8_t expected[] = {0, 0, 0, 0x24, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 2,
                                0, 0, 0, 0,    0, 5, 0, 0,    0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(msg.data(), expected, sizeof expected), 0);
}

TEST_F(ConnectionAgentTest, AcceptingSideRecordsTheNeighbourAnswersAndBinds) {
    const ORVADataXBarPendingPath record{path, 0, 7, ORVA_PENDING_ACCEPTED, 0};
    ASSERT_EQ(addORVADataXBarPendingPath(&agent, &record), 0);
    EXPECT_TRUE(sent().empty());  // the accepting side waits for the hello
    EXPECT_EQ(dispatch(payload(ORVA_HANDSHAKE_HELLO, kPeer, 4)), 1);
    EXPECT_TRUE(hasORVADataXBarNeighborPath(&x.network, kPeer, path));
    EXPECT_EQ(getORVADataXBarNetworkNeighborType(&x.network, kPeer), 4);
    ORVADataXBarRoute r{};
    ASSERT_EQ(findORVADataXBarRoute(&x.network, kPeer, &r), 0);
    EXPECT_EQ(r.pathId, path);
    ASSERT_EQ(x.opened.size(), 1u);
    EXPECT_EQ(x.opened[0], std::make_pair(kSelf, kPeer));
    ASSERT_EQ(x.bound.size(), 1u);
    EXPECT_EQ(x.bound[0], std::make_pair(kPeer, path));
    const std::vector<uint8_t> ack = sent();
    ASSERT_EQ(ack.size(), 32u);
    int32_t w[8];
    std::memcpy(w, ack.data(), sizeof w);
    EXPECT_EQ(w[0], ORVA_HANDSHAKE_FRAME_KIND);
    EXPECT_EQ(w[3], ORVA_HANDSHAKE_ACK);
    EXPECT_EQ(w[4], kSelf);
    EXPECT_TRUE(snapshotORVADataXBarPendingPaths(&agent).empty());
}

TEST_F(ConnectionAgentTest, AcceptingSideRefusesSendersNoNodeCouldBe) {
    const ORVADataXBarPendingPath record{path, 0, 7, ORVA_PENDING_ACCEPTED, 0};
    ASSERT_EQ(addORVADataXBarPendingPath(&agent, &record), 0);
    for (const int32_t sender : {kSelf, 0, static_cast<int32_t>(0x80070000u), kPeer | 1, kPeer | 0x8000}) {
        EXPECT_EQ(dispatch(payload(ORVA_HANDSHAKE_HELLO, sender, 4)), -1) << sender;
    }
    EXPECT_TRUE(snapshotORVADataXBarNeighbors(&x.network).empty());
    EXPECT_TRUE(x.opened.empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(snapshotORVADataXBarPendingPaths(&agent).size(), 1u);
}

TEST_F(ConnectionAgentTest, MessagesThatDoNotFitTheStateAreDropped) {
    const ORVADataXBarPendingPath opened{path, kPeer, 7, ORVA_PENDING_TO_START, 0};
    ASSERT_EQ(addORVADataXBarPendingPath(&agent, &opened), 0);
    sent();
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
    };
    std::vector<uint8_t> shortAck = payload(ORVA_HANDSHAKE_ACK, kPeer, 4);
    shortAck.resize(12);
    const Case cases[] = {
        {"hello while waiting for the acknowledgement", payload(ORVA_HANDSHAKE_HELLO, kPeer, 4)},
        {"acknowledgement from another node", payload(ORVA_HANDSHAKE_ACK, 9 << 16, 4)},
        {"unknown type", payload(2, kPeer, 4)},
        {"short payload", shortAck},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatch(c.payload), -1) << c.name;
    auto pending = snapshotORVADataXBarPendingPaths(&agent);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].state, ORVA_PENDING_HELLO_SENT);
    EXPECT_TRUE(x.bound.empty());
    // A path without pending record is not the agent's business.
    const auto ack = payload(ORVA_HANDSHAKE_ACK, kPeer, 4);
    EXPECT_EQ(dispatchORVADataXBarHandshake(&agent, path + 1, ack.data(), 20), -1);
    // The right acknowledgement completes it.
    EXPECT_EQ(dispatch(ack), 1);
    EXPECT_TRUE(hasORVADataXBarNeighborPath(&x.network, kPeer, path));
    EXPECT_EQ(x.bound.size(), 1u);
    EXPECT_TRUE(x.opened.empty());  // the opening side opened its agent before connecting
    EXPECT_TRUE(snapshotORVADataXBarPendingPaths(&agent).empty());
}

TEST_F(ConnectionAgentTest, UnfinishedHandshakeClosesThePathAfterFivePasses) {
    // A path in state 0 closes without a socket, so the close is visible in its state.
    const int32_t idle = allocateORVAPhyPath(&x.phy, -1, nullptr);
    const ORVADataXBarPendingPath record{idle, 0, 7, ORVA_PENDING_ACCEPTED, 0};
    ASSERT_EQ(addORVADataXBarPendingPath(&agent, &record), 0);
    const ORVADataXBarPendingPath bad{idle, 0, 7, 3, 0};
    EXPECT_EQ(addORVADataXBarPendingPath(&agent, &bad), -1);
    for (int pass = 1; pass < ORVA_PENDING_LIFE; ++pass) {
        EXPECT_EQ(expireORVADataXBarPendingPaths(&agent), 0) << pass;
    }
    EXPECT_EQ(getORVAPhyPath(&x.phy, idle)->state.load(), ORVA_PATH_ALLOCATED);
    EXPECT_EQ(expireORVADataXBarPendingPaths(&agent), 1);
    EXPECT_EQ(getORVAPhyPath(&x.phy, idle)->state.load(), ORVA_PATH_CLOSED);
    EXPECT_TRUE(snapshotORVADataXBarPendingPaths(&agent).empty());
    EXPECT_EQ(removeORVADataXBarPendingPath(&agent, &record), -1);
}

// A pending record outlives its path when the peer drops the stream during the handshake: the
// path's pumps stop it, the reaper releases the slot and the next path may take that slot. The
// record must then close nothing (and report nothing) at the agent's release or expiry, and
// must never touch the slot's new path.
enum class PathFate { Released, ReleasedAndSlotReused, Stopped, Live, LiveWithoutSocket };

struct PendingBench {
    FakeCrossbar x;
    ORVADataXBarConnectionAgent agent{};
    FakeStream stream;  // the reader and close of whichever path a case attaches it to
    bool agentReleased = false;

    PendingBench() {
        EXPECT_EQ(initORVAPhy(&x.phy), 0);
        const ORVADataXBarNetworkSettings s{kSelf, 4, &x.phy, 32, 64, 81920, 64};
        EXPECT_EQ(initORVADataXBarNetwork(&x.network, &s), 0);
        const ORVADataXBarConnectionAgentSettings cs{kSelf, 4, 0, 0, {reinterpret_cast<ORVADataXBarContext*>(&x), &kOps}};
        EXPECT_EQ(initORVADataXBarConnectionAgent(&agent, &cs), 0);
    }
    ~PendingBench() {
        if (!agentReleased) releaseORVADataXBarConnectionAgent(&agent);
        releaseORVADataXBarNetwork(&x.network);
        releaseORVAPhy(&x.phy);
    }
    int32_t newTcpPath() {
        const int32_t id = allocateORVAPhyPath(&x.phy, -1, nullptr);
        const ORVAPhyPathSettings tcp{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
        EXPECT_EQ(initORVAPhyPath(&x.phy, id, &tcp), 0);
        return id;
    }
    // A new path in slot `wanted`, once the table hands that slot out again (bounded: the
    // table cycles through its slots).
    int32_t newTcpPathIn(int32_t wanted) {
        for (int32_t i = 0; i < 2 * ORVA_PHY_PATHS; ++i) {
            const int32_t id = newTcpPath();
            if (id == wanted || id < 0) return id;
            releaseORVAPhyPath(&x.phy, id);
        }
        return -1;
    }
    // A connected path reading the fake stream, which holds one 100-byte frame.
    void connect(int32_t id) {
        stream.appendFrame(100, 16, 1, 0, 0x3C);
        stream.attach(getORVAPhyPath(&x.phy, id), ORVA_PATH_OPENED);
    }
    int release() {
        agentReleased = true;
        return releaseORVADataXBarConnectionAgent(&agent);
    }
};

// The frame the path gives, or -1 (a closed, stopped or released path gives none).
int readFrame(ORVAPhy* phy, int32_t id) {
    std::vector<uint8_t> buf(ORVA_PHY_BUFFER_SIZE);
    ORVADataXBarMessage m{nullptr, buf.data(), static_cast<int32_t>(buf.size())};
    ORVAPhyPath* p = getORVAPhyPath(phy, id);
    return p == nullptr ? -1 : readORVAPhyStreamFrame(p, &m);
}

TEST(ConnectionAgentRelease, ClosesOnlyAPendingRecordsOwnLivePath) {
    struct Case {
        const char* name;
        PathFate fate;
        int result;      // of the agent's release
        int closeCalls;  // on the path the fake stream serves
    };
    const Case cases[] = {
        {"path released, slot free", PathFate::Released, 0, 0},
        {"path released, slot taken by a new path", PathFate::ReleasedAndSlotReused, 0, 0},
        {"path stopped (the phy stops its paths before this release)", PathFate::Stopped, 0, 0},
        {"live path is closed", PathFate::Live, 0, 1},
        {"live path whose close fails", PathFate::LiveWithoutSocket, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingBench b;
        const int32_t path = b.newTcpPath();
        ASSERT_GE(path, ORVA_PHY_DAEMONS);
        if (c.fate == PathFate::Live) b.connect(path);
        if (c.fate == PathFate::LiveWithoutSocket) getORVAPhyPath(&b.x.phy, path)->state.store(ORVA_PATH_OPENED);
        const ORVADataXBarPendingPath record{path, 0, 7, ORVA_PENDING_ACCEPTED, 0};
        ASSERT_EQ(addORVADataXBarPendingPath(&b.agent, &record), 0);

        int32_t reused = -1;
        if (c.fate == PathFate::Released || c.fate == PathFate::ReleasedAndSlotReused) {
            ASSERT_EQ(releaseORVAPhyPath(&b.x.phy, path), 0);
        }
        if (c.fate == PathFate::ReleasedAndSlotReused) {
            reused = b.newTcpPathIn(path);
            ASSERT_EQ(reused, path);
            b.connect(reused);
        }
        if (c.fate == PathFate::Stopped) {
            ASSERT_EQ(stopORVAPhyPath(&b.x.phy, path), 0);
        }

        EXPECT_EQ(b.release(), c.result);
        EXPECT_EQ(b.stream.closeCalls, c.closeCalls);
        if (c.fate == PathFate::Live) {
            EXPECT_EQ(getORVAPhyPath(&b.x.phy, path)->state.load(), ORVA_PATH_CLOSED);
        }
        if (c.fate == PathFate::ReleasedAndSlotReused) {
            // The slot's new path is still open and still carries its data.
            EXPECT_EQ(getORVAPhyPath(&b.x.phy, reused)->state.load(), ORVA_PATH_OPENED);
            EXPECT_EQ(readFrame(&b.x.phy, reused), 100);
        }
    }
}

TEST(ConnectionAgentRelease, ARecordOfAReleasedPathNeverActsForTheSlotsNextPath) {
    // Expiry: the spent record of the gone path leaves the slot's new path open.
    {
        PendingBench b;
        const int32_t path = b.newTcpPath();
        const ORVADataXBarPendingPath record{path, 0, 7, ORVA_PENDING_ACCEPTED, 0};
        ASSERT_EQ(addORVADataXBarPendingPath(&b.agent, &record), 0);
        ASSERT_EQ(releaseORVAPhyPath(&b.x.phy, path), 0);
        const int32_t reused = b.newTcpPathIn(path);
        ASSERT_EQ(reused, path);
        b.connect(reused);
        int removed = 0;
        for (int pass = 0; pass < ORVA_PENDING_LIFE; ++pass) removed += expireORVADataXBarPendingPaths(&b.agent);
        EXPECT_EQ(removed, 1);
        EXPECT_TRUE(snapshotORVADataXBarPendingPaths(&b.agent).empty());
        EXPECT_EQ(b.stream.closeCalls, 0);
        EXPECT_EQ(getORVAPhyPath(&b.x.phy, reused)->state.load(), ORVA_PATH_OPENED);
        EXPECT_EQ(readFrame(&b.x.phy, reused), 100);
    }
    // Entry of the new path: the old record goes, so the handshake and the expiry are the new
    // path's own (the old record, found first, used to take the hello; the new one then expired
    // and closed the finished path).
    {
        PendingBench b;
        const int32_t path = b.newTcpPath();
        const ORVADataXBarPendingPath old{path, 0, 7, ORVA_PENDING_ACCEPTED, 0};
        ASSERT_EQ(addORVADataXBarPendingPath(&b.agent, &old), 0);
        ASSERT_EQ(expireORVADataXBarPendingPaths(&b.agent), 0);  // the old record is one pass older
        ASSERT_EQ(releaseORVAPhyPath(&b.x.phy, path), 0);
        const int32_t reused = b.newTcpPathIn(path);
        ASSERT_EQ(reused, path);
        b.connect(reused);
        ASSERT_EQ(addORVADataXBarPendingPath(&b.agent, &old), 0);
        const auto pending = snapshotORVADataXBarPendingPaths(&b.agent);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].life, ORVA_PENDING_LIFE);
        EXPECT_EQ(b.release(), 0);
        EXPECT_EQ(b.stream.closeCalls, 1);  // the new path's own record closes it
    }
}

TEST_F(ConnectionAgentTest, ThreadsStartAndStop) {
    ASSERT_EQ(startORVADataXBarConnectionAgent(&agent), 0);
    EXPECT_EQ(stopORVADataXBarConnectionAgent(&agent), 0);
    EXPECT_EQ(stopORVADataXBarConnectionAgent(&agent), 0);
}

}  // namespace
