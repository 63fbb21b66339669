// Two whole crossbars on 127.0.0.1 in one process: a connect asking for service type 3 opens a
// session on the other node, the largest messages flow both ways, a disconnect closes the
// session, and a plain TCP client on the UI-client port talks to its own service address.
#include "XBarTestCrossbar.h"

#include "LogCapture.h"
#include "RunDelay.h"
#include "SanitizerBuild.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orva_data_x_bar_pair_test {

using namespace xbartest;

namespace {

std::vector<uint8_t> pattern(int32_t n, uint8_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Receives on a connection with a bounded number of timed reads.
int receiveBounded(ORVADataXBarContext* x, int32_t connection, std::vector<uint8_t>* out, int32_t* code) {
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    for (int i = 0; i < 200; ++i) {
        ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
        const int n = receiveORVADataXBarMessage(x, connection, code, &m);
        if (n >= 0) {
            out->assign(buffer.begin(), buffer.begin() + n);
            return n;
        }
    }
    return -1;
}

// ---- a plain TCP client speaking frames ---------------------------------------------------

void put32(std::vector<uint8_t>& b, uint32_t v) {
    const uint32_t n = htonl(v);
    const auto* p = reinterpret_cast<const uint8_t*>(&n);
    b.insert(b.end(), p, p + 4);
}
uint32_t get32(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return ntohl(n);
}

struct Frame {
    uint32_t kind = 0, code = 0;
    uint32_t addressing[4] = {};
    std::vector<uint8_t> body;
};

std::vector<uint8_t> encode(uint32_t kind, uint32_t code, const int32_t addressing[4], const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b;
    put32(b, static_cast<uint32_t>(32 + body.size()));
    put32(b, 32);
    put32(b, kind);
    put32(b, code);
    for (int i = 0; i < 4; ++i) put32(b, static_cast<uint32_t>(addressing[i]));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

bool readExact(int s, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{s, POLLIN, 0};
        if (::poll(&pf, 1, 20000) <= 0) return false;
        const ssize_t r = ::recv(s, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The next frame of the given kind (keep-alives and others are skipped).
bool readFrame(int s, uint32_t kind, Frame* f) {
    for (int i = 0; i < 20; ++i) {
        uint8_t head[32];
        if (!readExact(s, head, 16)) return false;
        const uint32_t total = get32(head), hdr = get32(head + 4);
        if (hdr != 32 || total < 32 || total > 10218) return false;
        if (!readExact(s, head + 16, 16)) return false;
        f->kind = get32(head + 8);
        f->code = get32(head + 12);
        for (int w = 0; w < 4; ++w) f->addressing[w] = get32(head + 16 + 4 * w);
        f->body.assign(total - 32, 0);
        if (!f->body.empty() && !readExact(s, f->body.data(), f->body.size())) return false;
        if (f->kind != kind) continue;
        if (kind == 3 && f->body.size() >= 4 && get32(f->body.data()) == 3) continue;  // keep-alive
        return true;
    }
    return false;
}

// A plain TCP connection to `port` on the loopback address; -1 if it cannot be made.
int connectLoopback(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

class PairTest : public ::testing::Test {
protected:
    void SetUp() override {
        ownGroup(&group, &port);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(a.init(51, group, port, false));
        ASSERT_TRUE(b.init(52, group, port, true));
        ASSERT_TRUE(service.init(b.x, 3));
        ASSERT_EQ(startORVADataXBar(a.x), 0);
        ASSERT_EQ(startORVADataXBar(b.x), 0);
        ASSERT_TRUE(waitFor([&] { return a.knowsDaemonOf(b); }));
    }
    void TearDown() override {
        // Release stops every thread of both crossbars; the service goes after its crossbar.
        EXPECT_EQ(releaseORVADataXBar(a.x), 0);
        releaseORVADataXBar(b.x);
        deleteORVADataXBar(a.x);
        deleteORVADataXBar(b.x);
        a.x = b.x = nullptr;
        service.release();
        if (channelA != nullptr) deleteORVAPhyChannel(channelA);
    }
    int32_t connectA() {
        const ORVADataXBarConnectOptions options{-1, 0, 0, 0, 3};
        const int32_t destination = b.address;
        const int32_t c = connectORVADataXBar(a.x, &destination, &options);
        if (c < 0) return c;
        const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_TIMED, 100000};
        channelA = newORVAPhyChannel(&cs);
        const ORVADataXBarConnectionOwner owner{-1, channelA};
        setORVADataXBarConnectionOwner(a.x, c, &owner);
        return c;
    }
    uint32_t group = 0;
    uint16_t port = 0;
    TestCrossbar a, b;
    TestService service;
    ORVAPhyChannel* channelA = nullptr;
};

TEST_F(PairTest, ConnectOpensSessionMessagesFlowBothWaysAndDisconnectClosesIt) {
    const int32_t connA = connectA();
    ASSERT_GE(connA, 0);

    // B's service opened one session for type 3; its handle names the agent and owns B's end.
    ASSERT_TRUE(waitFor([&] { return service.opens().size() == 1; }));
    const ORVASessionRequest open = service.opens()[0];
    EXPECT_EQ(open.serviceType, 3);
    const int32_t connB = open.connection;
    ASSERT_TRUE(waitFor([&] { return b.ownerOf(connB) == ((3 << 24) | open.agentIndex); }));
    EXPECT_EQ(getORVADataXBarConnectionPeer(getORVADataXBarFlowControl(a.x), connA), b.address);
    EXPECT_EQ(getORVADataXBarConnectionPeer(getORVADataXBarFlowControl(b.x), connB), a.address);

    // The largest payload goes A -> B, unchanged.
    std::vector<uint8_t> big = pattern(ORVA_XBAR_MAX_FRAMED_PAYLOAD, 1);
    ORVADataXBarMessage m{nullptr, big.data(), static_cast<int32_t>(big.size())};
    ASSERT_GT(sendORVADataXBarMessage(a.x, connA, ORVA_ELEMENT_BYTES, &m), 0);
    std::vector<uint8_t> got;
    int32_t code = -1;
    ASSERT_EQ(receiveBounded(b.x, connB, &got, &code), ORVA_XBAR_MAX_FRAMED_PAYLOAD);
    EXPECT_EQ(code, ORVA_ELEMENT_BYTES);
    EXPECT_EQ(got, big);

    // ... and B -> A as 32-bit elements (10186 bytes are no multiple of 4: sent unconverted).
    std::vector<uint8_t> back = pattern(ORVA_XBAR_MAX_FRAMED_PAYLOAD, 9);
    ORVADataXBarMessage r{nullptr, back.data(), static_cast<int32_t>(back.size())};
    ASSERT_GT(sendORVADataXBarMessage(b.x, connB, -1, &r), 0);
    ASSERT_EQ(receiveBounded(a.x, connA, &got, &code), ORVA_XBAR_MAX_FRAMED_PAYLOAD);
    EXPECT_EQ(code, ORVA_ELEMENT_32);
    EXPECT_EQ(got, back);

    // Numbers sent as 32-bit elements arrive as the same numbers.
    std::vector<int32_t> words = {1, -2, 0x01020304, 70000};
    ORVADataXBarMessage w{nullptr, reinterpret_cast<uint8_t*>(words.data()), 16};
    ASSERT_GT(sendORVADataXBarMessage(a.x, connA, ORVA_ELEMENT_32, &w), 0);
    ASSERT_EQ(receiveBounded(b.x, connB, &got, &code), 16);
    EXPECT_EQ(std::memcmp(got.data(), words.data(), 16), 0);

    // One byte more is refused before anything is queued.
    std::vector<uint8_t> tooBig(ORVA_XBAR_MAX_FRAMED_PAYLOAD + 1, 0);
    ORVADataXBarMessage t{nullptr, tooBig.data(), static_cast<int32_t>(tooBig.size())};
    EXPECT_EQ(sendORVADataXBarMessage(a.x, connA, ORVA_ELEMENT_BYTES, &t), -1);

    // A's disconnect reaches B: its session is closed with the type and index it was opened
    // with, and B's end of the connection goes.
    EXPECT_EQ(disconnectORVADataXBar(a.x, connA), 0);
    EXPECT_FALSE(a.hasConnection(connA));
    ASSERT_TRUE(waitFor([&] { return service.closes().size() == 1; }));
    EXPECT_EQ(service.closes()[0].serviceType, 3);
    EXPECT_EQ(service.closes()[0].agentIndex, open.agentIndex);
    EXPECT_TRUE(waitFor([&] { return !b.hasConnection(connB); }));
    EXPECT_EQ(countORVAServiceAgents(&service.service), 0);
}

TEST_F(PairTest, NudeClientExchangesFramesWithItsOwnServiceAddress) {
    const int s = connectLoopback(b.nudePort);
    ASSERT_GE(s, 0);

    // A request for service type 3; the client names no addresses (-1), the agent fills them in.
    constexpr int32_t kClientConnection = 77;
    const int32_t controlAddressing[4] = {-1, -1, kClientConnection, -1};
    std::vector<uint8_t> request;
    for (int32_t w : {0, 0, kClientConnection, 5, 3}) put32(request, static_cast<uint32_t>(w));
    ASSERT_TRUE(waitFor([&] { return b.connectionCount() == 1; }));  // registered on accept
    const std::vector<uint8_t> frame = encode(3, 2, controlAddressing, request);
    ASSERT_EQ(::send(s, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));

    Frame accept;
    ASSERT_TRUE(readFrame(s, 3, &accept));
    ASSERT_EQ(accept.body.size(), 28u);
    EXPECT_EQ(get32(accept.body.data()), 1u);                                  // accept
    EXPECT_EQ(static_cast<int32_t>(get32(accept.body.data() + 20)), kClientConnection);
    const int32_t serviceAddress = static_cast<int32_t>(accept.addressing[1]);
    EXPECT_EQ(static_cast<int32_t>(accept.addressing[0]), b.address);
    EXPECT_EQ(serviceAddress & ~0xFF, b.address);  // node | slot
    EXPECT_GE(serviceAddress & 0xFF, 1);
    const int32_t nudeConnection = static_cast<int32_t>(accept.addressing[2]);
    EXPECT_EQ(static_cast<int32_t>(get32(accept.body.data() + 16)), serviceAddress);
    EXPECT_EQ(getORVADataXBarNeighborType(b.x, serviceAddress), ORVA_ADDRESS_CLASS_SERVICE);

    ASSERT_TRUE(waitFor([&] { return service.opens().size() == 1; }));
    EXPECT_EQ(service.opens()[0].connection, nudeConnection);
    uint8_t nude = 0;
    EXPECT_EQ(getORVADataXBarConnectionSetting(getORVADataXBarFlowControl(b.x), nudeConnection, ORVA_SETTING_NUDE,
                                               &nude, 1),
              0);
    EXPECT_EQ(nude, ORVA_CONNECTION_NUDE);

    // Data from the client reaches the session; the answer comes back addressed to the client.
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    const int32_t dataAddressing[4] = {-1, -1, kClientConnection, -1};
    const std::vector<uint8_t> data = encode(0, 0, dataAddressing, hello);
    ASSERT_EQ(::send(s, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::vector<uint8_t> got;
    int32_t code = -1;
    ASSERT_EQ(receiveBounded(b.x, nudeConnection, &got, &code), 5);
    EXPECT_EQ(got, hello);

    std::vector<uint8_t> world = {'w', 'o', 'r', 'l', 'd', '!'};
    ORVADataXBarMessage m{nullptr, world.data(), static_cast<int32_t>(world.size())};
    ASSERT_GT(sendORVADataXBarMessage(b.x, nudeConnection, ORVA_ELEMENT_BYTES, &m), 0);
    Frame answer;
    ASSERT_TRUE(readFrame(s, 0, &answer));
    EXPECT_EQ(answer.body, world);
    EXPECT_EQ(static_cast<int32_t>(answer.addressing[0]), b.address);
    EXPECT_EQ(static_cast<int32_t>(answer.addressing[1]), serviceAddress);
    EXPECT_EQ(static_cast<int32_t>(answer.addressing[2]), nudeConnection);
    EXPECT_EQ(static_cast<int32_t>(answer.addressing[3]), kClientConnection);
    ::close(s);
}

// ---- UI clients that misbehave --------------------------------------------------------------

// A plain TCP client on B's UI-client port that has opened its session (request, accept).
struct NudeClient {
    int s = -1;
    int32_t serviceAddress = -1;
    int32_t connection = -1;  // B's flow-control connection of this client
    bool open(const TestCrossbar& b, int32_t clientConnection) {
        s = connectLoopback(b.nudePort);
        if (s < 0) return false;
        const int32_t addressing[4] = {-1, -1, clientConnection, -1};
        std::vector<uint8_t> request;
        for (int32_t w : {0, 0, clientConnection, 5, 3}) put32(request, static_cast<uint32_t>(w));
        return sendFrame(3, 2, addressing, request) && readAccept();
    }
    bool sendFrame(uint32_t kind, uint32_t code, const int32_t addressing[4], const std::vector<uint8_t>& body) {
        return sendRaw(encode(kind, code, addressing, body));
    }
    bool sendRaw(const std::vector<uint8_t>& bytes) {
        return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool readAccept() {
        Frame accept;
        if (!readFrame(s, 3, &accept) || accept.body.size() != 28) return false;
        serviceAddress = static_cast<int32_t>(accept.addressing[1]);
        connection = static_cast<int32_t>(accept.addressing[2]);
        return true;
    }
    // True once the node has closed this connection (end of stream or reset), within 20 s (or by
    // `deadline`).
    bool closedByPeer(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                        std::chrono::seconds(20)) {
        uint8_t b[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pf{s, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t r = ::recv(s, b, sizeof b, 0);
            if (r <= 0) return true;  // keep-alives may come first
        }
    }
    ~NudeClient() {
        if (s >= 0) ::close(s);
    }
};

uint16_t localPortOf(int s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// Whether the node has ended this connection, whatever it sent before (read and dropped).
bool endedByNode(int s) {
    uint8_t bytes[4096];
    for (;;) {
        const ssize_t r = ::recv(s, bytes, sizeof bytes, MSG_DONTWAIT);
        if (r > 0) continue;
        return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

// Whether the node has closed this connection already (its end of stream or reset is there); a
// keep-alive waiting to be read is no close.
bool closedNow(int s) {
    pollfd p{s, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    uint8_t byte = 0;
    return ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Sets the time at which every connection of `ipv4` still waiting for its session request was
// taken, under the flow control's lock (the housekeeper closes one once its time to ask has run
// from there).
void setTimeToAskFrom(ORVADataXBarFlowControl* f, uint32_t ipv4, const ORVATimeValue& taken) {
    lockORVARecursiveMutex(&f->lock);
    for (const auto& c : f->connections) {
        if (c && c->closed == 0 && c->nudePathId >= 0 && c->ownerId == -1 && !c->nudeRequested && c->nudePeerIPv4 == ipv4)
            c->nudeAccepted = taken;
    }
    unlockORVARecursiveMutex(&f->lock);
}

// Connections of one address that never ask for their session: the node holds at most 64 of
// them; one more takes the place of the oldest, which the node closes at once (with a WARNING
// that names both and says why), and the held ones are closed once their time to ask (3 s) has
// run out.
//
// The bound is reached by connections opened one after another, each once the node has taken
// the one before, however long a loaded machine takes over them: while they are opened, the test
// keeps their time to ask from running (it sets their taken time an hour ahead, again and again,
// so each new one is held too), and lets it run from the moment the 65th was refused. The time-out
// is then checked as it is: every held one is closed once it has run out, no later than a second
// past it beyond what the machine itself delayed a plain timer of this process meanwhile.
TEST_F(PairTest, ConnectionsOfOneAddressThatNeverAskAreBoundedAndTheOldestGivesWayToTheNext) {
    LogCapture log;
    auto plain = [&] { return connectLoopback(b.nudePort); };
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(b.x);
    const auto pending = [&] { return countORVADataXBarNudePending(flow, kLoopback); };
    ASSERT_TRUE(waitFor([&] { return pending() == 0; }));
    std::atomic<bool> holding{true};
    std::thread holder([&] {
        while (holding.load()) {
            ORVATimeValue ahead{};
            getORVATime(&ahead);
            ahead.seconds += 3600;
            setTimeToAskFrom(flow, kLoopback, ahead);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<int> idle;
    // One deadline for taking all 64 (a loaded machine's pace), below CTest's limit of the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < ORVA_NUDE_PENDING_PER_ADDRESS; ++i) {
        const int s = plain();
        ASSERT_GE(s, 0);
        idle.push_back(s);
        while (pending() < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (pending() < i + 1) break;
    }
    const int held = pending();
    EXPECT_EQ(held, ORVA_NUDE_PENDING_PER_ADDRESS) << "the node did not hold the connections opened one by one";
    std::string gaveWay;
    if (held == ORVA_NUDE_PENDING_PER_ADDRESS) {
        const int next = plain();
        ASSERT_GE(next, 0);
        // The oldest is closed for it; the next is held in its place: still 64.
        NudeClient oldest;
        oldest.s = idle.front();
        gaveWay = "closed the oldest silent connection from 127.0.0.1:" + std::to_string(localPortOf(oldest.s)) +
                  " for a new one from 127.0.0.1:" + std::to_string(localPortOf(next));
        EXPECT_TRUE(oldest.closedByPeer());
        idle.erase(idle.begin());  // closed with `oldest`
        idle.push_back(next);
        EXPECT_TRUE(waitFor([&] { return log.contains(gaveWay) && pending() == ORVA_NUDE_PENDING_PER_ADDRESS; }))
            << pending() << " held";
        for (size_t i = 0; i < idle.size(); ++i) EXPECT_FALSE(closedNow(idle[i])) << "held connection " << i;
    }
    holding.store(false);
    holder.join();
    // The machine's own delay from here on: how late a plain timer of this process runs.
    pellamartest::RunDelay machine;
    const auto asking = std::chrono::steady_clock::now();  // not later than the time set below
    ORVATimeValue now{};
    getORVATime(&now);
    setTimeToAskFrom(flow, kLoopback, now);
    // The address's first such close: its WARNING is not held back.
    EXPECT_FALSE(gaveWay.empty());
    EXPECT_TRUE(log.contains(gaveWay + ": 64 connections of that address have not asked for their session yet (at most 64)"));
    EXPECT_FALSE(log.contains("refused a connection from 127.0.0.1"));
    // The held ones go once their time to ask has run out: each close is seen when it comes (all
    // of them watched at once), within one deadline below CTest's limit so that a slow run fails
    // with this test's own message.
    const auto timeToAsk = std::chrono::microseconds(ORVA_NUDE_SESSION_REQUEST_US);
    const auto closesBy = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::optional<std::chrono::steady_clock::time_point>> closedAt(idle.size());
    for (size_t left = idle.size(); left > 0 && std::chrono::steady_clock::now() < closesBy;) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < idle.size(); ++i) {
            if (closedAt[i]) continue;
            fds.push_back(pollfd{idle[i], POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        const auto seen = std::chrono::steady_clock::now();
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            uint8_t bytes[4096];
            if (::recv(fds[k].fd, bytes, sizeof bytes, 0) > 0) continue;  // keep-alives may come first
            closedAt[which[k]] = seen;
            --left;
        }
    }
    // Each close's lateness past its time to ask, less what the machine itself withheld right
    // then: a sleep of the node's housekeeper and one of this test's watch may each be as late as
    // the worst plain timer of that stretch. What is left is the node's: one housekeeping pass
    // (120 ms) and the work of closing 64 connections, well within a second.
    const auto programsAllowance = std::chrono::seconds(1);
    int open = 0, late = 0;
    std::chrono::microseconds worstProgramsPart{0}, worstMachine{0};
    for (size_t i = 0; i < idle.size(); ++i) {
        NudeClient one;
        one.s = idle[i];  // closed with the client
        if (!closedAt[i]) {
            ++open;
            continue;
        }
        const auto lateness = std::chrono::duration_cast<std::chrono::microseconds>(*closedAt[i] - asking) - timeToAsk;
        const auto delay = machine.worstBetween(asking, *closedAt[i]);
        const auto programsPart = lateness - 2 * delay;
        worstMachine = std::max(worstMachine, delay);
        worstProgramsPart = std::max(worstProgramsPart, programsPart);
        if (programsPart > programsAllowance) {
            if (++late <= 3)
                ADD_FAILURE() << "held connection " << i << " closed " << lateness.count() / 1000
                              << " ms after its time to ask ran out; the machine's timers ran up to "
                              << delay.count() / 1000 << " ms late then";
        }
    }
    EXPECT_EQ(open, 0) << open << " held connections were not closed";
    EXPECT_EQ(late, 0) << late << " held connections were closed later than their time to ask allows";
    std::printf("closes: the node's part of the worst lateness %lld ms, the machine's delay up to %lld ms\n",
                static_cast<long long>(worstProgramsPart.count() / 1000), static_cast<long long>(worstMachine.count() / 1000));
    EXPECT_TRUE(waitFor([&] { return pending() == 0; }));
    // Each was closed for its time to ask, and says so: named in a WARNING or counted in one of
    // the same cause ("[N more]"; what the address's window held back is said once it is over).
    // Closed by anything else (a keep-alive's end, the node's stop), they are not.
    const std::string cause = "no session request within 3 s";
    auto said = [&] {
        long long n = 0;
        for (const std::string& line : log.lines()) {
            if (line.find("Closed the UI client connection from 127.0.0.1") == std::string::npos ||
                line.find(cause) == std::string::npos)
                continue;
            ++n;
            const size_t bracket = line.rfind(" [");
            if (bracket != std::string::npos && line.find(" more]", bracket) != std::string::npos)
                n += std::strtoll(line.c_str() + bracket + 2, nullptr, 10);
        }
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return said() >= static_cast<long long>(idle.size()); }, 60000000))
        << said() << " of " << idle.size() << " closes said for their time to ask";
}

// How many of `ipv4`'s connections waiting for their session request the node's paths have read
// bytes from (bytes still in a socket do not count here: a reader may be taking them out right
// then, which the test does not wait on).
int32_t heardPending(ORVADataXBarContext* x, uint32_t ipv4) {
    ORVADataXBarFlowControl* f = getORVADataXBarFlowControl(x);
    std::vector<int32_t> paths;
    lockORVARecursiveMutex(&f->lock);
    for (const auto& c : f->connections)
        if (c && c->closed == 0 && c->nudePathId >= 0 && c->ownerId == -1 && !c->nudeRequested && c->nudePeerIPv4 == ipv4)
            paths.push_back(c->nudePathId);
    unlockORVARecursiveMutex(&f->lock);
    int32_t n = 0;
    x->phy.paths.lockTable(&x->phy.paths);
    for (const int32_t id : paths) {
        const ORVAPhyPath* p = getORVAPhyPath(&x->phy, id);
        if (p == nullptr) continue;
        if (p->heard.load() != 0) ++n;
    }
    x->phy.paths.unlockTable(&x->phy.paths);
    return n;
}

// Keeps the time to ask of every connection of `addresses` still waiting for its session request
// set to `taken()`, again and again, until it is destroyed.
class AskTimeHolder {
public:
    AskTimeHolder(ORVADataXBarFlowControl* f, std::vector<uint32_t> addresses,
                  std::function<ORVATimeValue()> taken)
        : flow_(f), addresses_(std::move(addresses)), taken_(std::move(taken)), thread_([this] { run(); }) {}
    ~AskTimeHolder() {
        holding_.store(false);
        thread_.join();
    }
    // From now on, `taken()` gives the time set.
    void change(std::function<ORVATimeValue()> taken) {
        std::lock_guard<std::mutex> hold(lock_);
        taken_ = std::move(taken);
    }
    static ORVATimeValue secondsFromNow(int64_t seconds) {
        ORVATimeValue t{};
        getORVATime(&t);
        t.seconds += seconds;
        return t;
    }

private:
    void run() {
        while (holding_.load()) {
            ORVATimeValue t{};
            {
                std::lock_guard<std::mutex> hold(lock_);
                t = taken_();
            }
            for (const uint32_t a : addresses_) setTimeToAskFrom(flow_, a, t);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ORVADataXBarFlowControl* flow_;
    std::vector<uint32_t> addresses_;
    std::mutex lock_;
    std::function<ORVATimeValue()> taken_;
    std::atomic<bool> holding_{true};
    std::thread thread_;
};

// The first `n` bytes of a real session request: part of a frame, never a whole one.
std::vector<uint8_t> partOfARequest(size_t n) {
    const int32_t addressing[4] = {-1, -1, 7, -1};
    std::vector<uint8_t> request;
    for (int32_t w : {0, 0, 7, 5, 3}) put32(request, static_cast<uint32_t>(w));
    std::vector<uint8_t> frame = encode(3, 2, addressing, request);
    frame.resize(n);
    return frame;
}

// Every length a part of a frame's header can have (1 byte up to one short of a whole header).
size_t partialLength(size_t i) { return 1 + i % (ORVA_PHY_WIRE_SHORT_HEADER - 1); }

// At the bound, the oldest connection that has sent nothing gives way to the new one; when every
// held one has sent something but none a whole request, the oldest with part of a frame gives
// way. A new connection is not refused for the bound. Their time to ask is kept from running
// meanwhile, as above.
TEST_F(PairTest, AtTheBoundSilentConnectionsGiveWayFirstThenThoseWithPartOfAFrame) {
    LogCapture log;
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(b.x);
    const auto pending = [&] { return countORVADataXBarNudePending(flow, kLoopback); };
    ASSERT_TRUE(waitFor([&] { return pending() == 0; }));
    AskTimeHolder holder(flow, {kLoopback}, [] { return AskTimeHolder::secondsFromNow(3600); });
    const auto speak = [&](int s, size_t n) {
        const std::vector<uint8_t> part = partOfARequest(n);
        return ::send(s, part.data(), part.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(part.size());
    };
    // The two oldest have sent part of a frame; the rest are silent.
    constexpr size_t kSpoken = 2;
    std::vector<int> held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < ORVA_NUDE_PENDING_PER_ADDRESS; ++i) {
        const int s = connectLoopback(b.nudePort);
        ASSERT_GE(s, 0);
        held.push_back(s);
        if (held.size() <= kSpoken) {
            ASSERT_TRUE(speak(s, partialLength(held.size() * 7)));
        }
        while (pending() < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (pending() < i + 1) break;
    }
    ASSERT_EQ(pending(), ORVA_NUDE_PENDING_PER_ADDRESS) << "the node did not hold the connections opened one by one";
    ASSERT_TRUE(waitFor([&] { return heardPending(b.x, kLoopback) == static_cast<int32_t>(kSpoken); }));
    // The oldest silent one gives way, not the older ones that sent part of a frame.
    const int next = connectLoopback(b.nudePort);
    ASSERT_GE(next, 0);
    {
        NudeClient silent;
        silent.s = held[kSpoken];
        const std::string gaveWay = "closed the oldest silent connection from 127.0.0.1:" +
                                    std::to_string(localPortOf(silent.s)) + " for a new one from 127.0.0.1:" +
                                    std::to_string(localPortOf(next));
        EXPECT_TRUE(silent.closedByPeer());
        EXPECT_TRUE(waitFor([&] { return log.contains(gaveWay); })) << gaveWay;
    }
    held.erase(held.begin() + kSpoken);  // closed with `silent`
    held.push_back(next);
    EXPECT_TRUE(waitFor([&] { return pending() == ORVA_NUDE_PENDING_PER_ADDRESS; })) << pending() << " held";
    for (size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(closedNow(held[i])) << "held connection " << i;
    // Now every held one sends part of a frame (each length a header's part can have): the
    // oldest of them gives way to the next.
    for (size_t i = kSpoken; i < held.size(); ++i) ASSERT_TRUE(speak(held[i], partialLength(i))) << i;
    ASSERT_TRUE(waitFor([&] { return heardPending(b.x, kLoopback) == ORVA_NUDE_PENDING_PER_ADDRESS; }));
    const int last = connectLoopback(b.nudePort);
    ASSERT_GE(last, 0);
    {
        NudeClient oldest;
        oldest.s = held.front();
        const std::string gaveWay = "closed the oldest connection with part of a request from 127.0.0.1:" +
                                    std::to_string(localPortOf(oldest.s)) + " for a new one from 127.0.0.1:" +
                                    std::to_string(localPortOf(last)) +
                                    ": 64 connections of that address have not asked for their session yet (at most 64)";
        EXPECT_TRUE(oldest.closedByPeer());
        EXPECT_TRUE(waitFor([&] { return log.contains(gaveWay); })) << gaveWay;
    }
    held.erase(held.begin());
    held.push_back(last);
    EXPECT_TRUE(waitFor([&] { return pending() == ORVA_NUDE_PENDING_PER_ADDRESS; })) << pending() << " held";
    EXPECT_FALSE(log.contains("refused a connection from 127.0.0.1"));
    for (size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(closedNow(held[i])) << "held connection " << i;
    for (const int s : held) ::close(s);
}

// Part of a frame is no session request: a connection that sent only that (each length a
// header's part can have) is closed once the time to ask has run out, as a silent one is, not
// given the longer allowance of a whole request on its way. The test keeps their taken time ten
// seconds back (past the time to ask, well within the longer allowance) until they are closed.
TEST_F(PairTest, ConnectionsThatSentPartOfAFrameHaveTheTimeToAskOfSilentOnes) {
    LogCapture log;
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(b.x);
    const auto pending = [&] { return countORVADataXBarNudePending(flow, kLoopback); };
    ASSERT_TRUE(waitFor([&] { return pending() == 0; }));
    static_assert(ORVA_NUDE_HEARD_REQUEST_US > 10000000 && ORVA_NUDE_SESSION_REQUEST_US < 10000000);
    AskTimeHolder holder(flow, {kLoopback}, [] { return AskTimeHolder::secondsFromNow(3600); });
    std::vector<int> spoken;
    for (size_t i = 0; i + 1 < static_cast<size_t>(ORVA_PHY_WIRE_SHORT_HEADER); ++i) {
        const int s = connectLoopback(b.nudePort);
        ASSERT_GE(s, 0);
        spoken.push_back(s);
        ASSERT_TRUE(waitFor([&] { return pending() == static_cast<int32_t>(spoken.size()); }));
        const std::vector<uint8_t> part = partOfARequest(partialLength(i));
        ASSERT_EQ(::send(s, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    ASSERT_TRUE(waitFor([&] { return heardPending(b.x, kLoopback) == static_cast<int32_t>(spoken.size()); }));
    holder.change([] { return AskTimeHolder::secondsFromNow(-10); });
    const auto closesBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t i = 0; i < spoken.size(); ++i) {
        NudeClient one;
        one.s = spoken[i];
        EXPECT_TRUE(one.closedByPeer(closesBy))
            << "connection with " << partialLength(i) << " bytes of a frame";
    }
    EXPECT_TRUE(waitFor([&] { return pending() == 0; }));
    // Each was closed for its time to ask (not by the keep-alive pass or anything else), and says
    // so: named in a WARNING or counted in one of the same cause ("[N more]").
    auto said = [&] {
        long long n = 0;
        for (const std::string& line : log.lines()) {
            if (line.find("Closed the UI client connection from 127.0.0.1") == std::string::npos ||
                line.find("no session request within 3 s") == std::string::npos)
                continue;
            ++n;
            const size_t bracket = line.rfind(" [");
            if (bracket != std::string::npos && line.find(" more]", bracket) != std::string::npos)
                n += std::strtoll(line.c_str() + bracket + 2, nullptr, 10);
        }
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return said() >= static_cast<long long>(spoken.size()); }, 60000000))
        << said() << " of " << spoken.size() << " closes said for their time to ask";
}

// A plain TCP connection to `port` on the loopback address from the local address `from`; -1 if
// it cannot be made.
int connectLoopbackFrom(uint32_t from, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Silent connections spread over three addresses, each below its own bound, fill every path of
// the node: a new connection from any address then takes the place of the oldest connection
// still waiting for its session request, whatever its address, and a client that asks politely
// has its session. Their time to ask is kept from running meanwhile.
TEST_F(PairTest, WhenEveryPathIsInUseANewConnectionTakesThePlaceOfTheOldestWaitingOne) {
    LogCapture log;
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(b.x);
    const std::vector<uint32_t> holders = {0x7F000302u, 0x7F000303u, 0x7F000304u};  // 127.0.3.2 - .4
    std::vector<uint32_t> all = holders;
    all.push_back(kLoopback);
    const auto pending = [&] {
        int32_t n = 0;
        for (const uint32_t a : holders) n += countORVADataXBarNudePending(flow, a);
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return pending() == 0; }));
    AskTimeHolder holder(flow, all, [] { return AskTimeHolder::secondsFromNow(3600); });
    const std::string full = "paths of the crossbar are in use";
    std::vector<int> held;
    // Opened one by one, each once the node has taken the one before, until the node says its
    // paths are all in use (three addresses' bounds hold more than the whole table).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!log.contains(full) && held.size() < 3u * ORVA_NUDE_PENDING_PER_ADDRESS &&
           std::chrono::steady_clock::now() < deadline) {
        // Counted before the connect: the node may have taken it by the time connect returns.
        const int32_t before = pending();
        const int s = connectLoopbackFrom(holders[held.size() % holders.size()], b.nudePort);
        ASSERT_GE(s, 0) << "cannot connect from 127.0.3.x";
        held.push_back(s);
        while (pending() <= before && !log.contains(full) && !closedNow(s) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(closedNow(s) && !log.contains(full)) << "connection " << held.size() << " was closed at once";
    }
    ASSERT_TRUE(log.contains(full)) << held.size() << " connections held, and the paths are not all in use";
    // The one that found the table full took the place of the first one opened.
    {
        NudeClient oldest;
        oldest.s = held.front();
        EXPECT_TRUE(oldest.closedByPeer());
        const std::string gaveWay = "closed the oldest silent connection from 127.0.3.2:" +
                                    std::to_string(localPortOf(oldest.s)) + " for a new one from 127.0.3." +
                                    std::to_string((held.size() - 1) % holders.size() + 2) + ":" +
                                    std::to_string(localPortOf(held.back())) + ": all " +
                                    std::to_string(ORVA_PHY_PATHS) + " " + full;
        EXPECT_TRUE(log.contains(gaveWay)) << gaveWay;
    }
    held.erase(held.begin());
    EXPECT_FALSE(closedNow(held.back()));
    // A polite client of another host has its session: the next oldest gives way to it.
    NudeClient polite;
    ASSERT_TRUE(polite.open(b, 11)) << "a session request found no room";
    {
        NudeClient second;
        second.s = held.front();
        EXPECT_TRUE(second.closedByPeer());
    }
    held.erase(held.begin());
    EXPECT_FALSE(log.contains("refused a connection"));
    for (size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(closedNow(held[i])) << "held connection " << i;
    for (const int s : held) ::close(s);
}

// Silent connections from several addresses fill every path of the node, and many more wait in
// its listen queue behind them (reopened by their holders as fast as the node closes them, they
// would keep it so). Each one the node takes from the queue takes the place of the oldest waiting
// connection, and the next is taken as soon as that one's path is free: a client that asks
// politely behind them all is answered within its usual time, once the ones ahead of it have all
// been taken. Counted: every one queued ahead of it, and the polite one, ended one held connection.
TEST_F(PairTest, WithEveryPathInUseTheConnectionsQueuedAheadGiveWayAndAPoliteClientIsAnswered) {
    LogCapture log;
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(b.x);
    const std::vector<uint32_t> holders = {0x7F000402u, 0x7F000403u, 0x7F000404u, 0x7F000405u};  // 127.0.4.2 - .5
    std::vector<uint32_t> all = holders;
    all.push_back(kLoopback);
    const auto pending = [&] {
        int32_t n = 0;
        for (const uint32_t a : holders) n += countORVADataXBarNudePending(flow, a);
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return pending() == 0; }));
    AskTimeHolder holder(flow, all, [] { return AskTimeHolder::secondsFromNow(3600); });
    const std::string full = "paths of the crossbar are in use";
    std::vector<int> held;
    struct Closer {
        std::vector<int>& sockets;
        ~Closer() {
            for (const int s : sockets) ::close(s);
        }
    } closer{held};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!log.contains(full) && held.size() < holders.size() * ORVA_NUDE_PENDING_PER_ADDRESS &&
           std::chrono::steady_clock::now() < deadline) {
        // Counted before the connect: the node may have taken it by the time connect returns.
        const int32_t before = pending();
        const int s = connectLoopbackFrom(holders[held.size() % holders.size()], b.nudePort);
        ASSERT_GE(s, 0) << "cannot connect from 127.0.4.x";
        held.push_back(s);
        while (pending() <= before && !log.contains(full) && !closedNow(s) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(log.contains(full)) << held.size() << " connections held, and the paths are not all in use";
    // Queued at once, without waiting for the node to take any of them: they wait in the listen
    // queue ahead of the polite client.
    // Under ThreadSanitizer each connection's threads start many times slower: fewer queue ahead.
    constexpr size_t kQueuedAhead = kThreadSanitizer ? 300 : 3000;
    const size_t filled = held.size();
    for (size_t i = 0; i < kQueuedAhead; ++i) {
        const int s = connectLoopbackFrom(holders[i % holders.size()], b.nudePort);
        ASSERT_GE(s, 0) << "cannot queue connection " << i;
        held.push_back(s);
    }
    // Its request is sent at once; its answer comes once the node has taken every connection
    // queued ahead of it. The deadline is a generous one for a loaded two-core machine: what it
    // checks is that each connection queued ahead gives way and the polite one is answered, not
    // how fast (a node that waits for a pass of its housekeeping per connection it ends may still
    // finish within it on an idle machine).
    NudeClient polite;
    polite.s = connectLoopback(b.nudePort);
    ASSERT_GE(polite.s, 0);
    {
        const int32_t addressing[4] = {-1, -1, 11, -1};
        std::vector<uint8_t> request;
        for (int32_t w : {0, 0, 11, 5, 3}) put32(request, static_cast<uint32_t>(w));
        ASSERT_TRUE(polite.sendFrame(3, 2, addressing, request));
    }
    pollfd answer{polite.s, POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 150000), 1) << "no answer to a session request queued behind " << kQueuedAhead
                                            << " connections";
    EXPECT_TRUE(polite.readAccept()) << "the session request queued behind " << kQueuedAhead
                                     << " connections was not accepted";
    const auto closedHeld = [&] {
        size_t n = 0;
        for (const int s : held) n += endedByNode(s) ? 1 : 0;
        return n;
    };
    // Everything queued ahead was taken before the polite one; each took the place of one.
    EXPECT_TRUE(waitFor([&] { return closedHeld() >= kQueuedAhead + 1; }))
        << closedHeld() << " held connections ended for " << kQueuedAhead + 1 << " newer ones ("
        << filled << " held before)";
    EXPECT_FALSE(log.contains("refused a connection"));
}

TEST_F(PairTest, MessagesKeepTheirOrderWhetherTheReaderOrThePumpTakesThemOffThePath) {
    // A waiting read of A's takes B's messages off the path itself; while A is away between
    // reads the path's pump takes them. Mixed so, every message comes, in the order B sent it.
    const int32_t connA = connectA();
    ASSERT_GE(connA, 0);
    ASSERT_TRUE(waitFor([&] { return service.opens().size() == 1; }));
    const int32_t connB = service.opens()[0].connection;
    ASSERT_TRUE(waitFor([&] { return b.ownerOf(connB) != -1; }));
    constexpr int32_t kCount = 2000;
    std::thread sender([&] {
        for (int32_t i = 0; i < kCount; ++i) {
            std::vector<uint8_t> payload(100, 0);
            std::memcpy(payload.data(), &i, 4);
            ORVADataXBarMessage m{nullptr, payload.data(), static_cast<int32_t>(payload.size())};
            if (sendORVADataXBarMessage(b.x, connB, ORVA_ELEMENT_BYTES, &m) <= 0) return;
            if (i % 64 == 0) sleepORVAUs(200);  // bursts and gaps
        }
    });
    int32_t next = 0;
    bool inOrder = true;
    for (int32_t n = 0; n < kCount; ++n) {
        std::vector<uint8_t> got;
        int32_t code = -1;
        if (receiveBounded(a.x, connA, &got, &code) != 100) break;
        int32_t sequence;
        std::memcpy(&sequence, got.data(), 4);
        if (sequence != next) inOrder = false;
        next = sequence + 1;
        if (n % 10 == 0) sleepORVAUs(300);  // away: the pump reads meanwhile
    }
    sender.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next, kCount);
}

TEST_F(PairTest, UiClientCannotSpeakForAnotherConnection) {
    const int32_t connA = connectA();
    ASSERT_GE(connA, 0);
    ASSERT_TRUE(waitFor([&] { return service.opens().size() == 1; }));
    const int32_t connB = service.opens()[0].connection;

    NudeClient client;
    ASSERT_TRUE(waitFor([&] { return b.connectionCount() == 1; }));
    ASSERT_TRUE(client.open(b, 77));
    ASSERT_TRUE(waitFor([&] { return service.opens().size() == 2; }));

    // Data, then a disconnect, written as if A's connection sent them to B's session of A.
    const std::vector<uint8_t> forged = {'f', 'o', 'r', 'g', 'e', 'd'};
    const int32_t asA[4] = {a.address, b.address, connA, connB};
    ASSERT_TRUE(client.sendFrame(0, 0, asA, forged));
    std::vector<uint8_t> disconnect;
    for (int32_t w : {ORVA_CONTROL_DISCONNECT, a.address, connA, b.address, connB}) {
        put32(disconnect, static_cast<uint32_t>(w));
    }
    ASSERT_TRUE(client.sendFrame(3, 2, asA, disconnect));

    // The data reaches the client's own session, never A's.
    std::vector<uint8_t> got;
    int32_t code = -1;
    ASSERT_EQ(receiveBounded(b.x, client.connection, &got, &code), static_cast<int>(forged.size()));
    EXPECT_EQ(got, forged);
    uint8_t none[64];
    ORVADataXBarMessage m{nullptr, none, sizeof none};
    EXPECT_EQ(receiveORVADataXBarMessage(b.x, connB, &code, &m), -1);
    // A's session on B is untouched and still carries A's messages.
    EXPECT_TRUE(b.hasConnection(connB));
    EXPECT_TRUE(service.closes().empty() || service.closes()[0].connection != connB);
    std::vector<uint8_t> real = {'r', 'e', 'a', 'l'};
    ORVADataXBarMessage r{nullptr, real.data(), static_cast<int32_t>(real.size())};
    ASSERT_GT(sendORVADataXBarMessage(a.x, connA, ORVA_ELEMENT_BYTES, &r), 0);
    ASSERT_EQ(receiveBounded(b.x, connB, &got, &code), 4);
    EXPECT_EQ(got, real);
}

TEST_F(PairTest, ServiceWhoseConnectionIsGoneReleasesCleanly) {
    NudeClient client;
    ASSERT_TRUE(client.open(b, 60));
    ASSERT_EQ(disconnectORVADataXBar(b.x, client.connection), 0);
    ASSERT_TRUE(waitFor([&] { return !b.hasConnection(client.connection); }));
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&b.x->agents, b.address, client.serviceAddress);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(removeORVADataXBarTxRxAgent(&b.x->agents, slot), 0);
    ORVADataXBarServiceRecord gone{};
    EXPECT_NE(getORVADataXBarServiceRecord(b.x, client.serviceAddress, &gone), 0);
}

TEST_F(PairTest, ReleasingAGoneClientsServiceLeavesTheClientNowHoldingItsConnectionId) {
    NudeClient first;
    ASSERT_TRUE(first.open(b, 61));
    const int32_t staleId = first.connection;
    // The client's connection ends (its session let go of it) while its service address, agent
    // and service record are still there.
    ASSERT_EQ(disconnectORVADataXBar(b.x, staleId), 0);
    ASSERT_TRUE(waitFor([&] { return !b.hasConnection(staleId); }));

    // Once every id has been handed out, the flow control takes the lowest free one: the next
    // client gets the id the first one's service record still names.
    ORVADataXBarFlowControl* f = getORVADataXBarFlowControl(b.x);
    lockORVARecursiveMutex(&f->lock);
    f->connectionsIssued = static_cast<int32_t>(f->connections.size());
    unlockORVARecursiveMutex(&f->lock);
    NudeClient second;
    ASSERT_TRUE(second.open(b, 62));
    ASSERT_EQ(second.connection, staleId);
    ASSERT_NE(second.serviceAddress, first.serviceAddress);
    ORVADataXBarServiceRecord stale{};
    ASSERT_EQ(getORVADataXBarServiceRecord(b.x, first.serviceAddress, &stale), 0);
    ASSERT_EQ(stale.connection, staleId);

    // The first client's agent goes (as at shutdown): its service is released with nothing of
    // its own left to close, and the second client's connection stays.
    const int32_t slot = findORVADataXBarTxRxAgentSlot(&b.x->agents, b.address, first.serviceAddress);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(removeORVADataXBarTxRxAgent(&b.x->agents, slot), 0);
    EXPECT_NE(getORVADataXBarServiceRecord(b.x, first.serviceAddress, &stale), 0);
    EXPECT_TRUE(b.hasConnection(second.connection));
    const std::vector<uint8_t> hello = {'s', 't', 'i', 'l', 'l'};
    const int32_t addressing[4] = {-1, -1, 62, -1};
    ASSERT_TRUE(second.sendFrame(0, 0, addressing, hello));
    std::vector<uint8_t> got;
    int32_t code = -1;
    ASSERT_EQ(receiveBounded(b.x, second.connection, &got, &code), static_cast<int>(hello.size()));
    EXPECT_EQ(got, hello);

    // The second client's own service still closes its own connection at the crossbar's release.
    EXPECT_EQ(releaseORVADataXBar(b.x), 0);
    deleteORVADataXBar(b.x);
    b.x = nullptr;
    EXPECT_TRUE(second.closedByPeer());
}

// A stream on a node's inter-node port that never finishes the handshake: one peer leaves at
// once (its path stops, the reaper releases the slot, the pending record stays), another is
// still waiting when the node ends. Neither makes the crossbar's release report a failure.
TEST_F(PairTest, HandshakesLeftUnfinishedByTheirPeersDoNotFailTheRelease) {
    ORVADataXBarConnectionAgent* agent = &b.x->connectionAgent;
    ORVAPhy* phy = getORVADataXBarPhy(b.x);
    auto pending = [&] { return snapshotORVADataXBarPendingPaths(agent); };
    // The records must not expire during the test: their expiry is not what it is about.
    auto keepPending = [&] {
        lockORVARecursiveMutex(&agent->mutex);
        for (auto& p : agent->pending) p.life = 1000000;
        unlockORVARecursiveMutex(&agent->mutex);
    };
    auto connectRaw = [&] {
        const int s = connectLoopback(b.tcpPort);
        EXPECT_GE(s, 0);
        return s;
    };
    auto livePending = [&] {
        int n = 0;
        for (const auto& p : pending()) n += getORVAPhyPath(phy, p.pathId) != nullptr ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(pending().empty());

    const int left = connectRaw();
    ASSERT_TRUE(waitFor([&] { return pending().size() == 1; }));
    keepPending();
    const int32_t leftPath = pending()[0].pathId;
    ::close(left);
    ASSERT_TRUE(waitFor([&] { return getORVAPhyPath(phy, leftPath) == nullptr; }));
    ASSERT_EQ(pending().size(), 1u);

    const int waiting = connectRaw();
    ASSERT_TRUE(waitFor([&] { return livePending() == 1; }));
    keepPending();

    EXPECT_EQ(releaseORVADataXBar(b.x), 0);
    deleteORVADataXBar(b.x);
    b.x = nullptr;
    ::close(waiting);
}

TEST_F(PairTest, MalformedFramesCloseOnlyTheirOwnConnection) {
    // Each client breaks the stream its own way; a well-behaved client beside them goes on.
    NudeClient good;
    ASSERT_TRUE(good.open(b, 40));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto header = [](uint32_t total, uint32_t headerLength) {
        std::vector<uint8_t> v;
        put32(v, total);
        put32(v, headerLength);
        put32(v, 0);
        put32(v, 0);
        return v;
    };
    const std::vector<Case> cases = {
        {"length below a header", header(15, 16)},
        {"length above the stream limit", header(10219, 16)},
        {"negative length", header(0x80000000u, 32)},
        {"zero length", header(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NudeClient bad;
        ASSERT_TRUE(bad.open(b, 41));
        ASSERT_TRUE(bad.sendRaw(c.bytes));
        EXPECT_TRUE(bad.closedByPeer());
    }
    const std::vector<uint8_t> hello = {'s', 't', 'i', 'l', 'l'};
    const int32_t none[4] = {-1, -1, 40, -1};
    ASSERT_TRUE(good.sendFrame(0, 0, none, hello));
    std::vector<uint8_t> got;
    int32_t code = -1;
    ASSERT_EQ(receiveBounded(b.x, good.connection, &got, &code), 5);
    EXPECT_EQ(got, hello);
}

}  // namespace

}  // namespace orva_data_x_bar_pair_test
