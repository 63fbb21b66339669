// Flow control, the crossbar's checks and its address pools, on a crossbar that is initialised
// but not started: the tests call the handlers and the housekeeping passes themselves.
#include "ORVADataXBar.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"
#include "ORVARateLimit.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace orva_data_x_bar_flow_control_test {

namespace {

constexpr int32_t kNode = 9 << 16;
constexpr int32_t kPeer = 7 << 16;

int32_t sessions = 0;
int openOp(ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) { return sessions++; }
int32_t closes = 0;
int closeOp(ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) {
    ++closes;
    return 0;
}

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(init(0xEF00007B), 0);
        flow = getORVADataXBarFlowControl(x);
    }
    void TearDown() override {
        releaseORVAService(&service, nullptr);
        releaseORVADataXBar(x);
        deleteORVADataXBar(x);
    }
    int init(uint32_t groupBase) {
        ORVADataXBarInitArgs args{};
        args.nodeAddress = kNode;
        args.nodeType = 4;
        args.groupBaseIPv4 = groupBase;
        args.groupBasePort = ORVA_XBAR_GROUP_BASE_PORT;
        args.interfaceIPv4 = 0x7F000001;
        return initORVADataXBar(x, &args);
    }
    ORVADataXBarConnection* record(int32_t id) {
        return id >= 0 && id < static_cast<int32_t>(flow->connections.size()) ? flow->connections[id].get() : nullptr;
    }
    int32_t destinations() {
        int32_t n = 0;
        for (const auto& d : flow->destinations) n += d != nullptr ? 1 : 0;
        return n;
    }
    void ageHandshake(int32_t id) {
        lockORVARecursiveMutex(&flow->handshakeLock);
        for (auto& h : flow->handshakes) {
            if (h && h->connection == id) h->time.seconds -= 6;
        }
        unlockORVARecursiveMutex(&flow->handshakeLock);
    }
    void registerDefaultService() {
        ServiceDescriptor d{};
        d.serviceId = 2;
        d.agentRecordSize = 4;
        d.crossbar = x;
        ASSERT_EQ(initORVAService(&service, &d), 0);
        service.openSession = openOp;
        service.closeSession = closeOp;
        ASSERT_EQ(registerORVADataXBarService(x, 2, &service), 2);
    }
    ORVADataXBarContext* x = newORVADataXBar();
    ORVADataXBarFlowControl* flow = nullptr;
    ORVAService service{};
};

TEST(XBarInitTest, NodeAddressMustBeANodeId) {
    for (int32_t bad : {0, kNode | 1, kNode | 0x8000, static_cast<int32_t>(0x80000000u | kNode)}) {
        ORVADataXBarContext* x = newORVADataXBar();
        ORVADataXBarInitArgs args{};
        args.nodeAddress = bad;
        EXPECT_EQ(initORVADataXBar(x, &args), -1) << bad;
        deleteORVADataXBar(x);
    }
    EXPECT_EQ(getORVADataXBarNodeType(nullptr), 7);
    EXPECT_EQ(getORVADataXBarNodeAddress(nullptr), -1);
}

TEST_F(FlowTest, ConnectionsToOneDestinationShareItsRecord) {
    const int32_t a = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const int32_t b = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(destinations(), 1);
    EXPECT_EQ(getORVADataXBarConnectionPeer(flow, a), kPeer);
    EXPECT_EQ(getORVADataXBarHandshakeState(flow, a), ORVA_FLOW_CREATED);
    EXPECT_EQ(closeORVADataXBarConnection(flow, a), 0);
    EXPECT_EQ(destinations(), 1);
    EXPECT_EQ(getORVADataXBarHandshakeState(flow, a), -1);  // its handshake record went too
    EXPECT_EQ(closeORVADataXBarConnection(flow, b), 0);
    EXPECT_EQ(destinations(), 0);
    EXPECT_EQ(closeORVADataXBarConnection(flow, b), -1);
}

// Once the table has been used round, an id given back is not the next one issued while another
// is free: a late refusal for a client that closed must not reach the client that came next.
TEST_F(FlowTest, AnIdGivenBackIsIssuedAgainOnlyAfterTheOthersFree) {
    // A table of eight, so that it is used round at once (no connection exists yet).
    lockORVARecursiveMutex(&flow->lock);
    flow->connections.assign(8, nullptr);
    flow->connectionsIssued = 0;
    unlockORVARecursiveMutex(&flow->lock);
    std::vector<int32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(createORVADataXBarConnection(flow, kPeer, -1, -1));
    ASSERT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(createORVADataXBarConnection(flow, kPeer, -1, -1), -1) << "the table is full";
    ASSERT_EQ(closeORVADataXBarConnection(flow, 2), 0);
    ASSERT_EQ(closeORVADataXBarConnection(flow, 5), 0);
    const int32_t first = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(first, 0);
    ASSERT_EQ(closeORVADataXBarConnection(flow, first), 0);
    const int32_t second = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first) << "the id just given back was issued again while another was free";
    for (int32_t id = 0; id < 8; ++id) closeORVADataXBarConnection(flow, id);
    EXPECT_EQ(destinations(), 0);
}

TEST_F(FlowTest, Settings) {
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const int32_t type = 3;
    EXPECT_EQ(setORVADataXBarConnectionSetting(flow, c, 3, &type), -1);
    EXPECT_EQ(setORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_SERVICE_TYPE, nullptr), 0);
    int32_t out = 0;
    EXPECT_EQ(getORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_SERVICE_TYPE, &out, 4), 0);
    EXPECT_EQ(out, 2);  // unchanged
    EXPECT_EQ(record(c)->flags & ORVA_CONNECTION_SERVICE_TYPE, 0);
    EXPECT_EQ(setORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_SERVICE_TYPE, &type), 0);
    EXPECT_EQ(getORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_SERVICE_TYPE, &out, 4), 0);
    EXPECT_EQ(out, 3);
    const uint8_t on = 1;
    uint8_t nude = 0;
    EXPECT_EQ(setORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_NUDE, &on), 0);
    EXPECT_EQ(getORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_NUDE, &nude, 1), 0);
    EXPECT_EQ(nude, ORVA_CONNECTION_NUDE);
    EXPECT_EQ(getORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_NUDE, &nude, 0), -1);
    EXPECT_EQ(getORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_FRAMED, &nude, 1), -1);
}

TEST_F(FlowTest, SendRefusesWhatCannotTravel) {
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    std::vector<uint8_t> payload(ORVA_XBAR_MAX_PAYLOAD + 1, 1);
    ORVASocketAddress address{};
    const uint32_t ip = 0x7F000001;
    fillORVASocketAddress(&address, &ip, 5000);
    struct Case {
        bool framed;
        bool withAddress;
        int32_t length;
        bool accepted;
    } cases[] = {
        {false, false, 10202, true}, {false, false, 10203, false}, {false, true, 10196, true},
        {false, true, 10197, false}, {true, false, 10186, true},   {true, false, 10187, false},
    };
    for (const Case& k : cases) {
        const uint8_t framed = k.framed ? 1 : 0;
        setORVADataXBarConnectionSetting(flow, c, ORVA_SETTING_FRAMED, &framed);
        ORVADataXBarMessage m{k.withAddress ? &address : nullptr, payload.data(), k.length};
        const int rc = sendORVADataXBarMessage(x, c, ORVA_ELEMENT_BYTES, &m);
        EXPECT_EQ(rc > 0, k.accepted) << k.length << (k.withAddress ? " with address" : "");
    }
    ORVADataXBarMessage none{nullptr, payload.data(), 0};
    EXPECT_EQ(sendORVADataXBarMessage(x, c, -1, &none), -1);
    ORVADataXBarMessage one{nullptr, payload.data(), 1};
    EXPECT_EQ(sendORVADataXBarMessage(x, c + 1, -1, &one), -1);  // no such connection
}

TEST_F(FlowTest, ReceiveIntoTooSmallABufferLosesTheMessage) {
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_NONBLOCKING, 0};
    ORVAPhyChannel* channel = newORVAPhyChannel(&cs);
    const ORVADataXBarConnectionOwner owner{-1, channel};
    ASSERT_EQ(setORVADataXBarConnectionOwner(x, c, &owner), 0);
    auto deliver = [&](const char* text) {
        std::vector<uint8_t> b(ORVA_FLOW_HEADER_BYTES + std::strlen(text));
        const ORVADataXBarMessageHeader h{c, ORVA_ELEMENT_BYTES, 0, ORVA_CLASS_DATA};
        std::memcpy(b.data(), &h, sizeof h);
        std::memcpy(b.data() + sizeof h, text, std::strlen(text));
        ORVADataXBarMessage m{nullptr, b.data(), static_cast<int32_t>(b.size())};
        return sendORVADataXBarConnectionMessage(flow, c, 0, &m);
    };
    ASSERT_GT(deliver("abcdefgh"), 0);
    ASSERT_GT(deliver("xyz"), 0);
    char small[4];
    int32_t code = -1;
    ORVADataXBarMessage m{nullptr, reinterpret_cast<uint8_t*>(small), 4};
    EXPECT_EQ(receiveORVADataXBarMessage(x, c, &code, &m), -1);
    m.length = 4;
    EXPECT_EQ(receiveORVADataXBarMessage(x, c, &code, &m), 3);  // the first one is gone
    EXPECT_EQ(std::memcmp(small, "xyz", 3), 0);
    EXPECT_EQ(code, ORVA_ELEMENT_BYTES);
    setORVADataXBarConnectionOwner(x, c, nullptr);
    deleteORVAPhyChannel(channel);
}

TEST_F(FlowTest, RequestOpensDefaultSessionOnANewConnection) {
    registerDefaultService();
    sessions = 4;
    const int32_t request[5] = {ORVA_CONTROL_REQUEST, kPeer, 31, 55, -1};
    EXPECT_EQ(dispatchORVADataXBarControl(flow, -1, reinterpret_cast<const uint8_t*>(request), 20), 0);
    int32_t c = -1;
    for (auto& r : flow->connections) {
        if (r) c = r->id;
    }
    ASSERT_GE(c, 0);
    EXPECT_EQ(getORVADataXBarConnectionPeer(flow, c), kPeer);
    EXPECT_EQ(record(c)->ownerId, (2 << 24) | 4);
    EXPECT_EQ(record(c)->peerConnection, 31);
    EXPECT_EQ(record(c)->peerValue, 55);
    // No route to the peer here: the accept could not leave, the housekeeping sends it later.
    EXPECT_EQ(getORVADataXBarHandshakeState(flow, c), ORVA_FLOW_REQUEST_HANDLED);
    // Wrong sizes are dropped.
    EXPECT_EQ(dispatchORVADataXBarControl(flow, -1, reinterpret_cast<const uint8_t*>(request), 16), -1);
}

// A session that takes longer to open than a UI client has to ask for it (an agent's start on a
// loaded machine): the housekeeping that passes meanwhile neither closes the connection nor counts
// it against its address, since the client asked in time.
struct SlowGrant {
    ORVADataXBarFlowControl* flow = nullptr;
    int32_t connection = -1;
    bool openAfterPass = false;
    int32_t pendingDuringGrant = -1;
};
SlowGrant* g_slowGrant = nullptr;
int slowOpenOp(ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) {
    SlowGrant& g = *g_slowGrant;
    lockORVARecursiveMutex(&g.flow->lock);
    g.flow->connections[static_cast<size_t>(g.connection)]->nudeAccepted.seconds -= 4;
    unlockORVARecursiveMutex(&g.flow->lock);
    runORVADataXBarFlowControlHousekeeping(g.flow);
    lockORVARecursiveMutex(&g.flow->lock);
    const auto& c = g.flow->connections[static_cast<size_t>(g.connection)];
    g.openAfterPass = c != nullptr && c->closed == 0;
    unlockORVARecursiveMutex(&g.flow->lock);
    g.pendingDuringGrant = countORVADataXBarNudePending(g.flow, 0x7F000001);
    return sessions++;
}

TEST_F(FlowTest, AUiClientWhoseSessionTakesLongToOpenIsNotClosedForNotAsking) {
    registerDefaultService();
    service.openSession = slowOpenOp;
    sessions = 4;
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(c, 0);
    ASSERT_EQ(markORVADataXBarNudePending(flow, c, 3, 1, 0x7F000001, 40000), 0);
    ASSERT_EQ(countORVADataXBarNudePending(flow, 0x7F000001), 1);
    SlowGrant grant{flow, c};
    g_slowGrant = &grant;
    const int32_t request[5] = {ORVA_CONTROL_REQUEST, kPeer, 31, 55, -1};
    EXPECT_EQ(dispatchORVADataXBarControl(flow, c, reinterpret_cast<const uint8_t*>(request), 20), 0);
    g_slowGrant = nullptr;
    EXPECT_TRUE(grant.openAfterPass) << "closed while its session was being opened";
    EXPECT_EQ(grant.pendingDuringGrant, 0);
    ASSERT_NE(record(c), nullptr);
    EXPECT_EQ(record(c)->closed, 0);
    EXPECT_EQ(record(c)->ownerId, (2 << 24) | 4);

    // One that never asks is still closed once its time is up.
    const int32_t silent = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_EQ(markORVADataXBarNudePending(flow, silent, 4, 1, 0x7F000001, 40001), 0);
    record(silent)->nudeAccepted.seconds -= 4;
    ASSERT_EQ(runORVADataXBarFlowControlHousekeeping(flow), 0);
    EXPECT_TRUE(record(silent) == nullptr || record(silent)->closed != 0);
    EXPECT_EQ(countORVADataXBarNudePending(flow, 0x7F000001), 0);
    ASSERT_NE(record(c), nullptr);
    EXPECT_EQ(record(c)->closed, 0);
}

// A refusal or close said after its client left still names the client: a UI client's address and
// port while its record lives, once its record is gone, and until the id is issued to another
// connection (then that one's peer). Only an id never issued is named by its number alone.
TEST_F(FlowTest, AConnectionsPeerIsNamedEvenOnceItsRecordIsGone) {
    EXPECT_EQ(describeORVADataXBarConnectionPeer(x, 17), "connection 17");
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(c, 0);
    ASSERT_EQ(markORVADataXBarNudePending(flow, c, 3, 1, 0x7F000002, 40000), 0);
    const std::string named = "127.0.0.2:40000 (0x00070000)";
    EXPECT_EQ(describeORVADataXBarConnectionPeer(x, c), named);
    ASSERT_EQ(closeORVADataXBarConnection(flow, c), 0);
    ASSERT_EQ(record(c), nullptr);
    EXPECT_EQ(describeORVADataXBarConnectionPeer(x, c), named) << "a gone client is named by its number only";
    // A peer that is no UI client keeps its crossbar address.
    const int32_t core = createORVADataXBarConnection(flow, kPeer + (1 << 16), -1, -1);
    ASSERT_GE(core, 0);
    ASSERT_EQ(closeORVADataXBarConnection(flow, core), 0);
    EXPECT_EQ(describeORVADataXBarConnectionPeer(x, core), "0x00080000");
    // Named as every address is written: eight upper-case hexadecimal digits.
    const int32_t lettered = createORVADataXBarConnection(flow, 0xAB << 16, -1, -1);
    ASSERT_GE(lettered, 0);
    ASSERT_EQ(closeORVADataXBarConnection(flow, lettered), 0);
    EXPECT_EQ(describeORVADataXBarConnectionPeer(x, lettered), "0x00AB0000");
}

// A client that repeats its request on its connection (as a UI client does until it hears the
// accept) is answered again by the session it has; a request for another service on it is
// refused. Neither opens a second session.
TEST_F(FlowTest, RequestRepeatedOnAConnectionKeepsItsOneSession) {
    registerDefaultService();
    sessions = 4;
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(c, 0);
    int32_t request[5] = {ORVA_CONTROL_REQUEST, kPeer, 31, 55, -1};
    const auto* p = reinterpret_cast<const uint8_t*>(request);
    ASSERT_EQ(dispatchORVADataXBarControl(flow, c, p, 20), 0);
    ASSERT_EQ(sessions, 5);
    ASSERT_EQ(record(c)->ownerId, (2 << 24) | 4);
    struct Case {
        int32_t serviceType;
        int32_t senderConnection;
        int result;
    } cases[] = {{-1, 31, 0}, {2, 31, 0}, {-1, 32, 0}, {3, -1, -1}, {-1, 31, 0}};
    for (const Case& k : cases) {
        request[2] = k.senderConnection;
        request[4] = k.serviceType;
        EXPECT_EQ(dispatchORVADataXBarControl(flow, c, p, 20), k.result) << k.serviceType;
        EXPECT_EQ(sessions, 5) << "a second session for service " << k.serviceType;
        EXPECT_EQ(record(c)->ownerId, (2 << 24) | 4);
        if (k.result == 0) {
            EXPECT_EQ(record(c)->peerConnection, k.senderConnection);
        }
    }
}

TEST_F(FlowTest, AcceptCompletesOnlyAWaitingRequestFromItsDestination) {
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    int32_t accept[7] = {ORVA_CONTROL_ACCEPT, kPeer, 12, 66, kNode, c, 0};
    const auto* p = reinterpret_cast<const uint8_t*>(accept);
    EXPECT_EQ(dispatchORVADataXBarControl(flow, -1, p, 28), -1);  // state 0, not 3
    ASSERT_EQ(setORVADataXBarHandshakeState(flow, c, ORVA_FLOW_REQUEST_SENT), 0);
    accept[1] = kPeer + (1 << 16);
    EXPECT_EQ(dispatchORVADataXBarControl(flow, -1, p, 28), -1);  // another sender
    accept[1] = kPeer;
    accept[4] = kNode + (1 << 16);
    EXPECT_EQ(dispatchORVADataXBarControl(flow, -1, p, 28), -1);  // for another node
    accept[4] = kNode;
    EXPECT_EQ(dispatchORVADataXBarControl(flow, -1, p, 28), 0);
    EXPECT_EQ(getORVADataXBarHandshakeState(flow, c), ORVA_FLOW_ACCEPT_RECEIVED);
    EXPECT_EQ(record(c)->peerConnection, 12);
    // The accept came before the wait began: the wait succeeds at once.
    EXPECT_EQ(waitORVADataXBarConnection(flow, c), 0);
}

TEST_F(FlowTest, HousekeepingEndsHandshakesThatTakeTooLong) {
    const int32_t idle = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const int32_t connecting = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_EQ(setORVADataXBarHandshakeState(flow, connecting, ORVA_FLOW_CONNECTING), 0);
    ageHandshake(idle);
    ageHandshake(connecting);
    EXPECT_EQ(runORVADataXBarFlowControlHousekeeping(flow), 0);
    // State 0 for 5 s: failed, removed and closed in the same pass.
    EXPECT_EQ(record(idle), nullptr);
    // A connect's request that found no route: its waiter is told to give up.
    EXPECT_EQ(waitORVADataXBarConnection(flow, connecting), ORVA_WAIT_TIMEOUT);
    EXPECT_EQ(getORVADataXBarHandshakeState(flow, connecting), ORVA_FLOW_FAILED);
    EXPECT_EQ(runORVADataXBarFlowControlHousekeeping(flow), 0);
    EXPECT_EQ(record(connecting), nullptr);
    EXPECT_EQ(destinations(), 0);
}

TEST_F(FlowTest, LifeRunsOutAfterEightSilentPasses) {
    const int32_t plain = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const int32_t persistent = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const int32_t unroutable = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const uint8_t on = 1;
    setORVADataXBarConnectionSetting(flow, persistent, ORVA_SETTING_PERSISTENT, &on);
    setORVADataXBarConnectionSetting(flow, unroutable, ORVA_SETTING_PERSISTENT, &on);
    for (int32_t c : {plain, persistent, unroutable}) setORVADataXBarHandshakeState(flow, c, ORVA_FLOW_UP);
    runORVADataXBarFlowControlHousekeeping(flow);  // the handshake records go (state 7)
    record(unroutable)->unroutable = 1;
    // A persistent connection loses 4 per pass while its messages find no route, else nothing.
    runORVADataXBarLifePass(flow);
    runORVADataXBarLifePass(flow);
    EXPECT_EQ(record(unroutable), nullptr);  // 8 - 4 - 4
    for (int pass = 2; pass < 7; ++pass) runORVADataXBarLifePass(flow);
    ASSERT_NE(record(plain), nullptr);
    EXPECT_EQ(record(plain)->life, 1);
    runORVADataXBarLifePass(flow);
    EXPECT_EQ(record(plain), nullptr);
    ASSERT_NE(record(persistent), nullptr);
    EXPECT_EQ(record(persistent)->life, ORVA_CONNECTION_LIFE);
}

TEST_F(FlowTest, ConnectToAnUnknownDestinationMakesNoConnection) {
    const ORVADataXBarConnectOptions options{-1, 0, 0, 0, 3};
    const int32_t unknown = kPeer;
    EXPECT_EQ(connectORVADataXBar(x, &unknown, &options), -1);
    EXPECT_EQ(destinations(), 0);
    const ORVADataXBarConnectOptions badKind{3, 0, 0, 0, 3};
    EXPECT_EQ(connectORVADataXBar(x, &unknown, &badKind), -1);
    EXPECT_EQ(getORVADataXBarNeighborType(x, unknown), -1);
}

TEST_F(FlowTest, AddressPools) {
    // Local services: node | slot, slot 1 onwards; 255 in all.
    std::vector<int32_t> taken;
    for (int i = 0; i < 255; ++i) taken.push_back(allocateORVADataXBarService(x));
    EXPECT_EQ(taken.front(), kNode | 1);
    EXPECT_EQ(taken.back(), kNode | 255);
    EXPECT_EQ(allocateORVADataXBarService(x), -1);
    EXPECT_EQ(releaseORVADataXBarService(x, kNode | 7), 0);
    EXPECT_EQ(releaseORVADataXBarService(x, kNode), -1);  // the node itself
    EXPECT_EQ(allocateORVADataXBarService(x), kNode | 7);
    ORVADataXBarServiceRecord r{};
    EXPECT_EQ(getORVADataXBarServiceRecord(x, kNode | 7, &r), 0);
    EXPECT_EQ(r.address, kNode | 7);

    EXPECT_EQ(allocateORVADataXBarLocalGroup(x), ((1 | 0x80) << 8) | kNode);

    // Multicast groups: the first uses the group base + 1 and the base port + 1.
    const int32_t group = createORVADataXBarMulticastGroup(x);
    EXPECT_EQ(group, (1 << 8) | kNode);
    ORVADataXBarMulticastGroupRecord g{};
    ASSERT_EQ(getORVADataXBarMulticastGroupRecord(x, group, &g), 0);
    EXPECT_EQ(g.groupIPv4, 0xEF00007Cu);  // 239.0.0.124
    EXPECT_EQ(g.port, ORVA_XBAR_GROUP_BASE_PORT + 1);
    EXPECT_EQ(g.agentWord, -1);
    EXPECT_EQ(g.connection, -1);
    EXPECT_EQ(deleteORVADataXBarMulticastGroup(x, group), 0);
    EXPECT_EQ(getORVADataXBarMulticastGroupRecord(x, group, &g), -1);
}

TEST(XBarMulticastTest, GroupCallsFailWhenTheGroupBaseEndsInZero) {
    ORVADataXBarContext* x = newORVADataXBar();
    ORVADataXBarInitArgs args{};
    args.nodeAddress = kNode;
    args.groupBaseIPv4 = 0xEF000000;
    ASSERT_EQ(initORVADataXBar(x, &args), 0);
    EXPECT_EQ(allocateORVADataXBarMulticastGroup(x), -1);
    EXPECT_EQ(createORVADataXBarMulticastGroup(x), -1);
    int32_t group = -1;
    EXPECT_EQ(openORVADataXBarMulticastGroup(x, &group, nullptr), -1);
    EXPECT_EQ(releaseORVADataXBar(x), 0);
    deleteORVADataXBar(x);
}

}  // namespace

// ---- robustness: no lock across a blocking read; received addressing checked ----------------

namespace {

// Runs `work` on its own thread; true when it finished within the bound (a freeze fails the
// test instead of hanging it: the thread is then left detached).
bool finishesWithin(std::function<void()> work, std::chrono::seconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([work, done] {
        work();
        done->set_value();
    }).detach();
    return f.wait_for(bound) == std::future_status::ready;
}

}  // namespace

// What the housekeeper has to look at decides how long it sleeps: its period while a handshake
// is kept, until the keep-alive pass falls due while only open connections are, and no time-out
// while there is nothing.
TEST_F(FlowTest, TheHousekeepersSleepFollowsWhatItKeeps) {
    EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), -1);
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(c, 0);
    EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), ORVA_FLOW_HOUSEKEEPING_US);
    ASSERT_EQ(setORVADataXBarHandshakeState(flow, c, ORVA_FLOW_UP), 0);
    EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), ORVA_FLOW_HOUSEKEEPING_US);  // until a pass drops it
    ASSERT_EQ(runORVADataXBarFlowControlHousekeeping(flow), 0);
    ASSERT_EQ(getORVADataXBarHandshakeState(flow, c), -1);
    struct Case {
        const char* name;
        int32_t lastPassAgoSeconds;  // negative: the wall clock was set back since the pass
        int32_t least, most;         // the sleep, microseconds
    };
    const Case cases[] = {
        {"keep-alive pass just made", 0, 1, ORVA_FLOW_KEEPALIVE_US},
        {"keep-alive pass due", 6, 0, 0},
        {"keep-alive pass long overdue", 3600, 0, 0},
        {"wall clock set back", -3600, ORVA_FLOW_KEEPALIVE_US, ORVA_FLOW_KEEPALIVE_US},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        getORVATime(&flow->lastKeepAlive);
        flow->lastKeepAlive.seconds -= k.lastPassAgoSeconds;
        const int32_t us = nextORVADataXBarFlowControlHousekeepingUs(flow);
        EXPECT_GE(us, k.least);
        EXPECT_LE(us, k.most);
    }
    // A second connection's handshake brings the period back.
    const int32_t second = createORVADataXBarConnection(flow, kPeer + (1 << 16), -1, -1);
    ASSERT_GE(second, 0);
    EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), ORVA_FLOW_HOUSEKEEPING_US);
    ASSERT_EQ(closeORVADataXBarConnection(flow, second), 0);
    ASSERT_EQ(closeORVADataXBarConnection(flow, c), 0);
    EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), -1);
}

// The running housekeeper, asleep with nothing to keep, is woken by each new connection: a
// handshake that outlives its 5 s is failed and closed by it, which needs a pass. After each
// such close nothing is left, so it sleeps with no time-out again; a connection that did not
// wake it would wait for ever (here: the 60 s deadline). Its stop then ends that sleep.
TEST_F(FlowTest, ANewConnectionWakesTheIdleHousekeeperAndItsStopEndsIt) {
    ASSERT_EQ(startORVADataXBarFlowControl(flow), 0);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
        ASSERT_GE(c, 0);
        ageHandshake(c);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (getORVADataXBarConnectionFramed(flow, c) != -1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(getORVADataXBarConnectionFramed(flow, c), -1) << "the housekeeper did not close the connection";
    }
    EXPECT_TRUE(finishesWithin([this] { stopORVADataXBarFlowControl(flow); }, std::chrono::seconds(60)))
        << "the stop did not end the housekeeper's sleep";
}

namespace {
std::atomic<int64_t> g_limitNowNs{0};
std::chrono::steady_clock::time_point limitNow() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_limitNowNs.load()));
}
}  // namespace

// Lines a per-sender limit held back are said when their window ends: the housekeeper's sleep
// ends then, with or without open connections (a driven clock: the window is 10 s; the keep-alive
// pass is not due for 5 s, and nothing is kept without the connection).
TEST_F(FlowTest, TheHousekeepersSleepEndsWhenAHeldWindowEnds) {
    flushORVASenderRateLimits(true);
    g_limitNowNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count());
    setORVARateLimitClock(limitNow);
    ORVASenderRateLimit limit("FlowTest", 1, std::chrono::seconds(10));
    int64_t held = 0;
    ASSERT_TRUE(limit.due("10.0.0.1", "refused", &held));
    ASSERT_FALSE(limit.due("10.0.0.1", "refused", &held));
    g_limitNowNs.fetch_add(9500000000);  // 500 ms of the window left
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    ASSERT_GE(c, 0);
    ASSERT_EQ(setORVADataXBarHandshakeState(flow, c, ORVA_FLOW_UP), 0);
    ASSERT_EQ(runORVADataXBarFlowControlHousekeeping(flow), 0);
    struct Case {
        const char* name;
        bool open;
    };
    for (const Case& k : {Case{"an open connection", true}, Case{"nothing open", false}}) {
        SCOPED_TRACE(k.name);
        if (!k.open) {
            ASSERT_EQ(closeORVADataXBarConnection(flow, c), 0);
        }
        getORVATime(&flow->lastKeepAlive);
        EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), 500000);
    }
    g_limitNowNs.fetch_add(500000000);
    EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), 0);
    flushORVASenderRateLimits();
    EXPECT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), -1);
    setORVARateLimitClock(nullptr);
}

// The running housekeeper, asleep with nothing to keep, is woken when a window first holds a line
// back, and says it when the window ends (a real 200 ms window; the deadline is generous: an
// unwoken sleep has no time-out and never says it).
TEST_F(FlowTest, TheIdleHousekeeperSaysAHeldLineWhenItsWindowEnds) {
    flushORVASenderRateLimits(true);
    LogCapture log;
    ORVASenderRateLimit limit("FlowTest", 1, std::chrono::milliseconds(200));
    ASSERT_EQ(startORVADataXBarFlowControl(flow), 0);
    ASSERT_EQ(nextORVADataXBarFlowControlHousekeepingUs(flow), -1);
    int64_t held = 0;
    ASSERT_TRUE(limit.due("10.0.0.2", "first refusal", &held));
    ASSERT_FALSE(limit.due("10.0.0.2", "held refusal", &held));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log.contains("held refusal") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.contains("held refusal")) << "the held line was not said";
    EXPECT_TRUE(finishesWithin([this] { stopORVADataXBarFlowControl(flow); }, std::chrono::seconds(60)));
}

// What the limits still hold back when the crossbar stops is said at its stop, with its count,
// whatever is left of its window (an hour here: its housekeeper would never have said it).
TEST_F(FlowTest, ItsStopSaysWhatTheLimitsStillHoldBack) {
    flushORVASenderRateLimits(true);
    LogCapture log;
    ORVASenderRateLimit limit("FlowTest", 1, std::chrono::hours(1));
    ASSERT_EQ(startORVADataXBarFlowControl(flow), 0);
    int64_t held = 0;
    ASSERT_TRUE(limit.due("10.0.0.3", "said refusal", &held));
    for (const char* line : {"held refusal 1", "held refusal 2", "held refusal 3"})
        ASSERT_FALSE(limit.due("10.0.0.3", line, &held));
    EXPECT_FALSE(log.contains("held refusal 3"));
    EXPECT_TRUE(finishesWithin([this] { stopORVADataXBarFlowControl(flow); }, std::chrono::seconds(60)));
    EXPECT_TRUE(log.contains("held refusal 3 [2 more]")) << "the held lines were not said at the stop";
    EXPECT_FALSE(limit.holds());
}

// A data message of a connection that finds no route is lost and said, unless its UI client's
// path has ended in order (the client left, its session ending): that is counted apart, with no
// WARNING. A client whose path still runs, or failed on this side, lost it.
TEST_F(FlowTest, AMessageForAClientThatLeftIsNoLossAndOneWithNoRouteIs) {
    ORVAPhy* phy = getORVADataXBarPhy(x);
    ASSERT_NE(phy, nullptr);
    struct Case {
        const char* name;
        bool client;  // a UI client's connection, with a path of its own
        bool ended;   // that path stopped
        bool failed;  // that path failed on this side first
        bool loss;
    };
    const Case cases[] = {
        {"no route, no client path", false, false, false, true},
        {"its client's path runs", true, false, false, true},
        {"its client left", true, true, false, false},
        {"its client's path failed", true, true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
        ASSERT_GE(c, 0);
        int32_t path = -1;
        if (k.client) {
            path = allocateORVAPhyPath(phy, -1, nullptr);
            const ORVAPhyPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
            ASSERT_EQ(initORVAPhyPath(phy, path, &settings), 0);
            ORVAPhyPathHandle handle{};
            ASSERT_EQ(getORVAPhyPathHandle(phy, path, &handle), 0);
            ASSERT_EQ(markORVADataXBarNudePending(flow, c, path, handle.generation, 0x7F000001, 5000), 0);
            if (k.failed) getORVAPhyPath(phy, path)->failed.store(1);
            if (k.ended) {
                ASSERT_EQ(stopORVAPhyPath(phy, path), 0);
            }
        }
        std::vector<uint8_t> bytes(ORVA_ROUTED_HEADER_BYTES + 8, 0);
        ORVADataXBarRoutedHeader r{};
        r.messageClass = ORVA_CLASS_DATA;
        r.pathId = -1;
        r.source = kNode;
        r.destination = kPeer;
        r.sourceConnection = c;
        r.destinationConnection = -1;
        std::memcpy(bytes.data(), &r, sizeof r);
        ORVADataXBarMessage m{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())};
        const uint64_t lost = flow->unroutable.count.load(), after = flow->afterEnd.count.load();
        EXPECT_EQ(routeORVADataXBarMessage(flow, &m), -1);
        EXPECT_EQ(flow->unroutable.count.load() - lost, k.loss ? 1u : 0u);
        EXPECT_EQ(flow->afterEnd.count.load() - after, k.loss ? 0u : 1u);
        ASSERT_EQ(closeORVADataXBarConnection(flow, c), 0);
        if (path >= 0) {
            ASSERT_EQ(releaseORVAPhyPath(phy, path), 0);
        }
    }
}

// A UI client's connection that closes before any request of its was taken up is said once when
// a whole frame of its had been read (its reset can take the frame with its path), whether or not
// the request still comes after the close; a silent client, one that sent part of a frame only,
// one whose path failed on this side (said where it failed) or one whose session was opened is
// not said by the close. Each case has an address of its own (the lines are limited per address).
TEST_F(FlowTest, AClientThatLeftBeforeItsRequestWasTakenUpIsSaidOnce) {
    registerDefaultService();
    flushORVASenderRateLimits(true);
    LogCapture log;
    ORVAPhy* phy = getORVADataXBarPhy(x);
    ASSERT_NE(phy, nullptr);
    struct Case {
        const char* name;
        uint8_t heard;      // 0 nothing, 1 part of a frame, 2 a whole frame read by its path
        bool failed;        // its path failed on this side
        bool takenBefore;   // its request was taken up (its session opened) before the close
        bool requestAfter;  // its request comes to be handled after the close
        int lines;          // lines naming the client
    };
    const Case cases[] = {
        {"silent, left", 0, false, false, false, 0},
        {"part of a frame, left", 1, false, false, false, 0},
        {"a whole frame read, left before it was taken up", 2, false, false, false, 1},
        {"a whole frame, its path failed on this side", 2, true, false, false, 0},
        {"a whole frame, its request handled after the close", 2, false, false, true, 1},
        {"nothing read yet, its request handled after the close", 0, false, false, true, 1},
        {"its request taken up and its session opened first", 2, false, true, false, 0},
    };
    const int32_t request[5] = {ORVA_CONTROL_REQUEST, kPeer, 31, 55, -1};
    const auto* bytes = reinterpret_cast<const uint8_t*>(request);
    uint32_t address = 0x7F000010;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++address;
        const std::string who = "127.0.0." + std::to_string(address & 0xFF) + ":5000 ";
        const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
        ASSERT_GE(c, 0);
        const int32_t path = allocateORVAPhyPath(phy, -1, nullptr);
        const ORVAPhyPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
        ASSERT_EQ(initORVAPhyPath(phy, path, &settings), 0);
        ORVAPhyPathHandle handle{};
        ASSERT_EQ(getORVAPhyPathHandle(phy, path, &handle), 0);
        ASSERT_EQ(markORVADataXBarNudePending(flow, c, path, handle.generation, address, 5000), 0);
        getORVAPhyPath(phy, path)->heard.store(k.heard);
        if (k.failed) getORVAPhyPath(phy, path)->failed.store(1);
        if (k.takenBefore) {
            ASSERT_EQ(dispatchORVADataXBarControl(flow, c, bytes, 20), 0);
            ASSERT_NE(record(c), nullptr);
            ASSERT_NE(record(c)->ownerId, -1);
        }
        ASSERT_EQ(closeORVADataXBarConnection(flow, c), 0);
        if (k.requestAfter) {
            EXPECT_EQ(dispatchORVADataXBarControl(flow, c, bytes, 20), -1);
        }
        EXPECT_EQ(log.count(who), k.lines) << ::testing::PrintToString(log.lines());
        if (k.lines == 1 && !k.requestAfter) {
            EXPECT_EQ(log.count(who + "(connection " + std::to_string(c) +
                                ") not answered: its connection closed before the request was taken up"),
                      1);
        }
        ASSERT_EQ(releaseORVAPhyPath(phy, path), 0);
    }
}

TEST_F(FlowTest, AnOwnerChangeWhileItsReaderWaitsFreezesNothing) {
    // A reader blocks in the owner channel of a connection; then the owner goes away (detach,
    // or an owner-less close) and an unrelated connection is made. Holding the owner lock across
    // the read made the first call wait for the reader and the second for the flow-control lock.
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "detach");
        const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
        ASSERT_GE(c, 0);
        const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_BLOCKING, 0};
        ORVAPhyChannel* channel = newORVAPhyChannel(&cs);
        const ORVADataXBarConnectionOwner owner{-1, channel};
        ASSERT_EQ(setORVADataXBarConnectionOwner(x, c, &owner), 0);
        std::atomic<int> readResult{1};
        std::thread reader([&] {
            uint8_t b[64];
            ORVADataXBarMessage m{nullptr, b, sizeof b};
            int32_t code = -1;
            readResult = receiveORVADataXBarMessage(x, c, &code, &m);
        });
        // The reader is inside the channel once it has announced its fetch.
        ORVADataXBarConnection* r = record(c);
        ASSERT_NE(r, nullptr);
        for (int i = 0; i < 2000 && r->fetching.load() == 0; ++i) sleepORVAUs(1000);
        ASSERT_EQ(r->fetching.load(), 1);
        int32_t other = -1;
        const bool finished = finishesWithin(
            [&] {
                if (close) {
                    closeORVADataXBarConnection(flow, c);
                } else {
                    setORVADataXBarConnectionOwner(x, c, nullptr);
                }
                other = createORVADataXBarConnection(flow, kPeer + (1 << 16), -1, -1);
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(finished) << "owner change or connection creation froze";
        EXPECT_GE(other, 0);
        reader.join();
        EXPECT_EQ(readResult.load(), -1);  // woken with nothing
        // The channel is the old owner's again: freeing it now is safe (ASan would say).
        deleteORVAPhyChannel(channel);
        if (!close) closeORVADataXBarConnection(flow, c);
        closeORVADataXBarConnection(flow, other);
    }
}


// An owner that ends lets go of its connection and closes it in one step, and only a connection it
// still owns: an id that has another owner now is left as it is, and no session's close is asked
// for on the owner's behalf. Once it has, a session's opener marking the connection late finds
// nothing to make a session's again. Also when the client's close came first (the record kept
// for its owner, the session's close asked for once).
TEST_F(FlowTest, AnOwnersCloseTouchesOnlyAConnectionItStillOwns) {
    registerDefaultService();
    constexpr int32_t kOwner = (2 << 24) | 5;
    constexpr int32_t kOther = (2 << 24) | 6;
    for (bool clientClosedFirst : {false, true}) {
        SCOPED_TRACE(clientClosedFirst ? "the client closed first" : "the owner ends first");
        const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
        ASSERT_GE(c, 0);
        const ORVADataXBarConnectionOwner owner{kOwner, nullptr};
        ASSERT_EQ(setORVADataXBarConnectionOwner(x, c, &owner), 0);
        const int32_t before = closes;
        if (clientClosedFirst) {
            EXPECT_EQ(closeORVADataXBarConnection(flow, c), 0);
            EXPECT_EQ(closes, before + 1);
            ASSERT_NE(record(c), nullptr);  // kept for its owner
        }
        EXPECT_EQ(disconnectORVADataXBarOwned(x, c, kOther), -2);
        ASSERT_NE(record(c), nullptr) << "another owner's connection was closed";
        EXPECT_EQ(record(c)->ownerId, kOwner);
        EXPECT_EQ(disconnectORVADataXBarOwned(x, c, kOwner), 0);
        EXPECT_EQ(record(c), nullptr);
        EXPECT_EQ(closes, before + (clientClosedFirst ? 1 : 0)) << "the owner's own close asked for a session's close";
        EXPECT_EQ(setORVADataXBarConnectionOwnerId(flow, c, kOwner), -1);
        EXPECT_EQ(record(c), nullptr);
        EXPECT_EQ(disconnectORVADataXBarOwned(x, c, kOwner), -1);
    }
}

namespace {

// A received message as an agent hands it to flow control: routed header, then the body.
std::vector<uint8_t> received(int32_t cls, int32_t source, int32_t destination, int32_t destinationConnection,
                              const std::vector<int32_t>& body) {
    ORVADataXBarRoutedHeader r{};
    r.messageClass = cls;
    r.pathId = 12;
    r.source = source;
    r.destination = destination;
    r.sourceConnection = 3;
    r.destinationConnection = destinationConnection;
    r.elementCode = ORVA_ELEMENT_32;
    std::vector<uint8_t> b(sizeof r + body.size() * 4);
    std::memcpy(b.data(), &r, sizeof r);
    if (!body.empty()) std::memcpy(b.data() + sizeof r, body.data(), body.size() * 4);
    return b;
}

int writeReceived(ORVADataXBarFlowControl* flow, std::vector<uint8_t> b) {
    ORVADataXBarMessage m{nullptr, b.data(), static_cast<int32_t>(b.size())};
    return writeORVADataXBarFlowControl(flow, 0, &m);
}

}  // namespace

TEST_F(FlowTest, ReceivedMessagesAreTakenOnlyFromTheirConnectionsRemote) {
    const int32_t c = createORVADataXBarConnection(flow, kPeer, -1, -1);
    const int32_t victim = createORVADataXBarConnection(flow, kPeer + (1 << 16), -1, -1);
    for (int32_t id : {c, victim}) ASSERT_EQ(setORVADataXBarHandshakeState(flow, id, ORVA_FLOW_UP), 0);
    record(victim)->peerConnection = 5;
    const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_NONBLOCKING, 0};
    ORVAPhyChannel* channel = newORVAPhyChannel(&cs);
    const ORVADataXBarConnectionOwner owner{-1, channel};
    ASSERT_EQ(setORVADataXBarConnectionOwner(x, victim, &owner), 0);
    const int32_t other = kPeer + (1 << 16);
    ORVADataXBarLossCounters before{};
    ASSERT_EQ(getORVADataXBarLossCounters(x, &before), 0);

    // Data for the victim's connection from its own remote is delivered; from another sender
    // (kPeer speaking for the victim's peer) it is refused and counted.
    EXPECT_GT(writeReceived(flow, received(ORVA_CLASS_DATA, other, kNode, victim, {1, 2})), 0);
    EXPECT_EQ(writeReceived(flow, received(ORVA_CLASS_DATA, kPeer, kNode, victim, {1, 2})), -1);
    // Control messages likewise: a keep-alive or a disconnect from the wrong sender, one naming
    // the victim in its payload while addressed to connection c, and one from another node
    // whose payload names a sender other than the frame's source.
    const std::vector<int32_t> disconnectVictim = {ORVA_CONTROL_DISCONNECT, other, 5, kNode, victim};
    EXPECT_EQ(writeReceived(flow, received(ORVA_CLASS_CONTROL, kPeer, kNode, victim, disconnectVictim)), -1);
    EXPECT_EQ(writeReceived(flow, received(ORVA_CLASS_CONTROL, kPeer, kNode, -1, disconnectVictim)), -1);
    const std::vector<int32_t> viaC = {ORVA_CONTROL_DISCONNECT, kPeer, 5, kNode, victim};
    EXPECT_EQ(dispatchORVADataXBarControl(flow, c, reinterpret_cast<const uint8_t*>(viaC.data()), 20), -1);
    ASSERT_NE(record(victim), nullptr);
    EXPECT_EQ(record(victim)->closed, 0);
    ORVADataXBarLossCounters after{};
    ASSERT_EQ(getORVADataXBarLossCounters(x, &after), 0);
    EXPECT_EQ(after.refused - before.refused, 3u);

    // The victim's own peer may still close it.
    EXPECT_EQ(dispatchORVADataXBarControl(flow, -1, reinterpret_cast<const uint8_t*>(disconnectVictim.data()), 20),
              0);
    EXPECT_EQ(record(victim), nullptr);
    deleteORVAPhyChannel(channel);
}

}  // namespace orva_data_x_bar_flow_control_test
