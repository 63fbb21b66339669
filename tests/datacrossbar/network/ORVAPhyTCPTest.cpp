#include "LogCapture.h"
#include "NetworkSupport.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Accepted paths are recorded; with `startPumps` their pumps start at once.
struct AcceptLog {
    std::atomic<int32_t> last{-1};
    std::atomic<int> count{0};
    bool startPumps = true;
    std::mutex lock;
    std::vector<int32_t> all;  // every accepted path, in order
    std::vector<uint16_t> peerPorts;  // their peers' ports, as accepted
};

int acceptPath(ORVAPhyDaemon* daemon, int32_t pathId, int32_t) {
    auto* log = static_cast<AcceptLog*>(daemon->acceptContext);
    auto* phy = static_cast<ORVAPhy*>(daemon->path->owner);
    // The peer's port as accepted, read before the pumps start: a connection whose client has
    // already shut its side ends as soon as its pump reads the end, and its path is given back.
    const ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    const uint16_t peerPort = p != nullptr ? p->socket.peerPort : 0;
    if (log->startPumps) startORVAPhyPathPumps(phy, pathId);
    {
        std::lock_guard<std::mutex> g(log->lock);
        log->all.push_back(pathId);
        log->peerPorts.push_back(peerPort);
    }
    log->last = pathId;
    ++log->count;
    return 0;
}

class TcpPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initORVAPhy(client), 0);
        ASSERT_EQ(initORVAPhy(server), 0);
        port = freeLoopbackPort(SOCK_STREAM);
    }
    void TearDown() override {
        EXPECT_EQ(releaseORVAPhy(client), 0);
        EXPECT_EQ(releaseORVAPhy(server), 0);
        delete client;
        delete server;
    }
    void startServer() {
        ASSERT_EQ(openORVAPhyTCPDaemon(server, 0, nullptr, &kLoopback, port), 0);
        ORVAPhyDaemon* d = getORVAPhyDaemon(server, 0);
        d->accept = acceptPath;
        d->acceptContext = &accepted;
        ASSERT_EQ(startORVAPhy(server), 0);
        ASSERT_TRUE(waitFor([&] { return d->path->state.load() == ORVA_PATH_OPENED; }, 5000));
    }
    // A client path to a server whose accepted path has no pumps yet (nothing reads it):
    // *out the client's path, *in the server's.
    void connectToAServerNotReading(int32_t* out, int32_t* in) {
        accepted.startPumps = false;
        startServer();
        *out = openORVAPhyTCPClientPath(client, &kLoopback, port);
        ASSERT_GE(*out, ORVA_PHY_DAEMONS);
        ASSERT_TRUE(waitFor([&] { return accepted.count.load() == 1; }, 5000));
        *in = accepted.last.load();
    }
    // A long-form framed message {kind 0, code 2, words 1..4} with `words` 32-bit words of body.
    static std::vector<uint8_t> longMessage(int words) {
        std::vector<uint8_t> m(ORVA_PHY_BUFFER_SIZE, 0);
        ORVAPhyMessageHeader h{};
        h.frameKind = 0;
        h.elementCode = 2;
        h.framed = 1;
        for (int i = 0; i < 4; ++i) h.addressing[i] = i + 1;
        std::memcpy(m.data(), &h, sizeof h);
        for (int i = 0; i < words; ++i) {
            const int32_t v = 1000 + i;
            std::memcpy(m.data() + 36 + 4 * i, &v, 4);
        }
        m.resize(36 + 4 * static_cast<size_t>(words));
        return m;
    }
    // Reads one message for `pathId` through the phy's receive operation (bounded wait).
    static int receive(ORVAPhy* phy, int32_t pathId, std::vector<uint8_t>& buffer) {
        int n = -1;
        waitFor([&] {
            ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
            n = phy->receive(phy, pathId, &m);
            return n > 0;
        }, 5000);
        return n;
    }
    LogCapture log;
    ORVAPhy* client = new ORVAPhy{};
    ORVAPhy* server = new ORVAPhy{};
    AcceptLog accepted;
    uint16_t port = 0;
};

TEST_F(TcpPair, FramedMessagesBothWays) {
    startServer();
    const int32_t out = openORVAPhyTCPClientPath(client, &kLoopback, port);
    ASSERT_GE(out, ORVA_PHY_DAEMONS);
    EXPECT_EQ(getORVAPhyPath(client, out)->state.load(), ORVA_PATH_OPENED);
    EXPECT_EQ(getORVAPhyPath(client, out)->socket.peerPort, port);
    ASSERT_EQ(startORVAPhyPathPumps(client, out), 0);
    ASSERT_TRUE(waitFor([&] { return accepted.count.load() == 1; }, 5000));
    const int32_t in = accepted.last.load();
    EXPECT_EQ(getORVAPhyPath(server, in)->socket.peerIPv4, kLoopback);

    // Client to server: kind 0 with its addressing words.
    auto msg = longMessage(5);
    ORVADataXBarMessage m{nullptr, msg.data(), static_cast<int32_t>(msg.size())};
    ASSERT_EQ(client->send(client, out, &m), 56);
    std::vector<uint8_t> got(ORVA_PHY_BUFFER_SIZE);
    ASSERT_EQ(receive(server, in, got), 56);
    ORVAPhyMessageHeader h;
    std::memcpy(&h, got.data(), sizeof h);
    EXPECT_EQ(h.frameKind, 0);
    EXPECT_EQ(h.elementCode, 2);
    EXPECT_EQ(h.pathId, in);
    EXPECT_EQ(h.addressing[3], 4);
    EXPECT_EQ(h.addressAttached, 0);
    EXPECT_EQ(std::memcmp(got.data() + 36, msg.data() + 36, 20), 0);

    // Server to client: a short-form kind 2 message, then a large one.
    for (int words : {3, 2500}) {
        std::vector<uint8_t> reply(ORVA_PHY_BUFFER_SIZE, 0);
        const int32_t head[3] = {2, 2, in};
        std::memcpy(reply.data(), head, 12);
        for (int i = 0; i < words; ++i) std::memcpy(reply.data() + 12 + 4 * i, &i, 4);
        ORVADataXBarMessage r{nullptr, reply.data(), 12 + 4 * words};
        ASSERT_EQ(server->send(server, in, &r), 12 + 4 * words);
        ASSERT_EQ(receive(client, out, got), 12 + 4 * words);
        int32_t back[3];
        std::memcpy(back, got.data(), 12);
        EXPECT_EQ(back[0], 2);
        EXPECT_EQ(back[2], out);
        EXPECT_EQ(std::memcmp(got.data() + 12, reply.data() + 12, 4 * static_cast<size_t>(words)), 0);
    }
    EXPECT_EQ(getORVAPhyPath(client, out)->state.load(), ORVA_PATH_ACTIVE);
}

TEST_F(TcpPair, PeerResetBreaksThePathAndItsSlotIsReaped) {
    accepted.startPumps = false;
    startServer();
    const int32_t out = openORVAPhyTCPClientPath(client, &kLoopback, port);
    ASSERT_GE(out, 0);
    ASSERT_TRUE(waitFor([&] { return accepted.count.load() == 1; }, 5000));
    const int32_t in = accepted.last.load();
    ORVAPhyPath* p = getORVAPhyPath(server, in);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state.load(), ORVA_PATH_OPENED);

    // The client's close resets the connection (linger 0).
    ASSERT_EQ(releaseORVAPhyPath(client, out), 0);
    std::vector<uint8_t> buf(ORVA_PHY_BUFFER_SIZE);
    ASSERT_TRUE(waitFor([&] {
        ORVADataXBarMessage m{nullptr, buf.data(), ORVA_PHY_BUFFER_SIZE};
        receiveORVAPhyFrame(server, in, &m);
        return p->state.load() == ORVA_PATH_BROKEN;
    }, 5000));
    EXPECT_EQ(getORVALastSocketError(), ORVA_ERROR_RESET);

    // Its pumps end at once, stop the path, and the communication daemon frees the slot.
    ASSERT_EQ(startORVAPhyPathPumps(server, in), 0);
    EXPECT_TRUE(waitFor([&] { return getORVAPhyPath(server, in) == nullptr; }, 10000));
}

TEST_F(TcpPair, PumpsEndWhenThePeerGoesAway) {
    startServer();
    const int32_t out = openORVAPhyTCPClientPath(client, &kLoopback, port);
    ASSERT_GE(out, 0);
    ASSERT_EQ(startORVAPhyPathPumps(client, out), 0);
    ASSERT_TRUE(waitFor([&] { return accepted.count.load() == 1; }, 5000));
    const int32_t in = accepted.last.load();
    // The server side drops the connection: the client's pumps see it and stop its path.
    ORVAPhyPath* p = getORVAPhyPath(client, out);
    stopORVAPhyPath(server, in);
    closeORVAPhyPath(server, in, nullptr);
    EXPECT_TRUE(waitFor([&] { return p->state.load() == ORVA_PATH_STOPPED || getORVAPhyPath(client, out) == nullptr; }, 10000));
}

TEST_F(TcpPair, DaemonDefinedAfterStartIsStartedByTheCommunicationDaemon) {
    ORVAPhyDaemon* d = getORVAPhyDaemon(server, 0);
    d->accept = acceptPath;
    d->acceptContext = &accepted;
    ASSERT_EQ(startORVAPhy(server), 0);
    ASSERT_EQ(openORVAPhyTCPDaemon(server, 0, nullptr, &kLoopback, port), 0);
    EXPECT_TRUE(waitFor([&] { return log.contains("Communication Daemon [TCP Daemon Process 0] has started ..."); }, 8000));
    ASSERT_TRUE(waitFor([&] { return d->path->state.load() == ORVA_PATH_OPENED; }, 5000));
    EXPECT_GE(openORVAPhyTCPClientPath(client, &kLoopback, port), 0);
    EXPECT_TRUE(waitFor([&] { return accepted.count.load() == 1; }, 5000));
    EXPECT_EQ(startORVAPhyDaemon(server, 0), 0);
    EXPECT_TRUE(log.contains("Communication Daemon [TCP Daemon Process 0] is already running !"));
}

// A daemon whose port another listener holds: its thread's bind fails, and its path says so
// (the start-up waits on that for the daemon's outcome) instead of staying as it was opened.
TEST_F(TcpPair, ADaemonWhosePortIsHeldSaysItsFailureOnItsPath) {
    const int held = holdLoopbackPort(port);
    ASSERT_GE(held, 0);
    ASSERT_EQ(openORVAPhyTCPDaemon(server, 0, nullptr, &kLoopback, port), 0);
    ORVAPhyDaemon* d = getORVAPhyDaemon(server, 0);
    const int32_t before = d->path->state.load();
    EXPECT_LT(before, ORVA_PATH_OPENED);
    ASSERT_EQ(startORVAPhy(server), 0);
    EXPECT_TRUE(waitFor([&] { return d->path->state.load() == ORVA_PATH_BROKEN; }, 10000))
        << "state " << d->path->state.load();
    ::close(held);
    EXPECT_TRUE(log.contains("Socket bind failed"));
    EXPECT_TRUE(log.contains("Open TCP Daemon path failed ..."));
}

TEST_F(TcpPair, AcceptedPathWithoutCallbackIsClosed) {
    ASSERT_EQ(openORVAPhyTCPDaemon(server, 0, nullptr, &kLoopback, port), 0);
    ASSERT_EQ(startORVAPhy(server), 0);
    ORVAPhyDaemon* d = getORVAPhyDaemon(server, 0);
    ASSERT_TRUE(waitFor([&] { return d->path->state.load() == ORVA_PATH_OPENED; }, 5000));
    const int32_t out = openORVAPhyTCPClientPath(client, &kLoopback, port);
    ASSERT_GE(out, 0);
    ORVAPhyPath* p = getORVAPhyPath(client, out);
    p->state.store(ORVA_PATH_ACTIVE);
    std::vector<uint8_t> buf(64);
    EXPECT_TRUE(waitFor([&] {
        ORVADataXBarMessage m{nullptr, buf.data(), 64};
        receiveORVAPhyFrame(client, out, &m);
        return p->state.load() == ORVA_PATH_BROKEN;
    }, 5000));
}

TEST_F(TcpPair, ConnectToNothingFails) {
    EXPECT_EQ(openORVAPhyTCPClientPath(client, &kLoopback, port), -1);
    EXPECT_TRUE(log.contains("Socket connect failed"));
    EXPECT_EQ(getORVAPhyPath(client, ORVA_PHY_DAEMONS), nullptr);  // the path was released
    EXPECT_EQ(client->paths.getUsedCount(&client->paths), ORVA_PHY_DAEMONS);
}


TEST_F(TcpPair, FramesFromEachSenderArriveInTheirOrder) {
    // Frames go at once while the socket has room and queue behind each other when it has not;
    // either way each sender's frames arrive in the order it gave them.
    startServer();
    const int32_t out = openORVAPhyTCPClientPath(client, &kLoopback, port);
    ASSERT_GE(out, ORVA_PHY_DAEMONS);
    const int small = 4096;
    ::setsockopt(getORVAPhyPath(client, out)->socket.socket.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(startORVAPhyPathPumps(client, out), 0);
    ASSERT_TRUE(waitFor([&] { return accepted.count.load() == 1; }, 5000));
    const int32_t in = accepted.last.load();
    constexpr int kPerSender = 1500;
    auto sender = [&](int32_t who) {
        for (int32_t i = 0; i < kPerSender; ++i) {
            auto msg = longMessage(64);
            std::memcpy(msg.data() + 36, &who, 4);
            std::memcpy(msg.data() + 40, &i, 4);
            ORVADataXBarMessage m{nullptr, msg.data(), static_cast<int32_t>(msg.size())};
            if (client->send(client, out, &m) <= 0) return;
        }
    };
    std::thread first(sender, 1), second(sender, 2);
    // A frame the socket does not take within the send time-out is dropped and counted (nothing
    // retransmits): every frame arrives in order or is counted lost, none comes out of turn.
    int32_t last[3] = {-1, -1, -1};
    std::vector<uint8_t> got(ORVA_PHY_BUFFER_SIZE);
    bool inOrder = true;
    uint64_t received = 0;
    for (int n = 0; n < 2 * kPerSender; ++n) {
        if (receive(server, in, got) <= 0) break;
        int32_t who, i;
        std::memcpy(&who, got.data() + 36, 4);
        std::memcpy(&i, got.data() + 40, 4);
        if (who < 1 || who > 2 || i <= last[who]) inOrder = false;
        if (who >= 1 && who <= 2) last[who] = i;
        ++received;
    }
    first.join();
    second.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received + client->sendTimeouts.count.load(), static_cast<uint64_t>(2 * kPerSender));
}

TEST_F(TcpPair, AFrameTheSocketTakesInPartIsFinishedByThePumpBeforeTheNext) {
    // The server does not read yet: the client's socket fills, and a frame sent at once goes out
    // in part. Its caller returns at once (it does not wait for the peer with the table lock
    // held); the pump writes the rest first, and every frame arrives whole and in order once
    // the server reads.
    int32_t out = -1, in = -1;
    ASSERT_NO_FATAL_FAILURE(connectToAServerNotReading(&out, &in));
    // A send buffer a few frames long (a very small one takes the frame that fills it whole).
    const int sendBuffer = 65536;
    ::setsockopt(getORVAPhyPath(client, out)->socket.socket.load(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    ASSERT_EQ(startORVAPhyPathPumps(client, out), 0);
    ORVAPhyPath* p = getORVAPhyPath(client, out);

    constexpr int kWords = 2501;  // frames of about 10 KB
    auto frame = [](int32_t sequence) {
        auto msg = longMessage(kWords);
        for (int i = 0; i < kWords; ++i) {
            const int32_t v = sequence * 7919 + i;
            std::memcpy(msg.data() + 36 + 4 * i, &v, 4);
        }
        return msg;
    };
    int32_t sent = 0;
    while (sent < 200 && p->sendPending.load() == 0) {
        auto msg = frame(sent);
        ORVADataXBarMessage m{nullptr, msg.data(), static_cast<int32_t>(msg.size())};
        ASSERT_EQ(client->send(client, out, &m), static_cast<int>(msg.size()));
        ++sent;
    }
    ASSERT_EQ(p->rawAhead.load(), 1) << "the socket filled without taking a frame in part";
    // The reader comes later than one send time-out (30 ms): the rest must not be given up as a
    // whole frame would be, while the peer is still within the wait of a frame under way (~1 s).
    sleepORVAUs(100000);

    ASSERT_EQ(startORVAPhyPathPumps(server, in), 0);
    std::vector<uint8_t> got(ORVA_PHY_BUFFER_SIZE);
    for (int32_t n = 0; n < sent; ++n) {
        ASSERT_EQ(receive(server, in, got), 36 + 4 * kWords) << "frame " << n;
        const auto expected = frame(n);
        ASSERT_EQ(std::memcmp(got.data() + 36, expected.data() + 36, 4 * static_cast<size_t>(kWords)), 0) << "frame " << n;
    }
    EXPECT_TRUE(waitFor([&] { return p->sendPending.load() == 0 && p->rawAhead.load() == 0; }, 5000));
    EXPECT_EQ(p->state.load(), ORVA_PATH_ACTIVE);
    EXPECT_EQ(client->sendTimeouts.count.load(), 0u);
}

TEST_F(TcpPair, SendTimeOutsAreCountedAndLogged) {
    // The server never reads: the client's send pump fills the socket and runs into its send
    // time-outs, each of which loses a frame.
    int32_t out = -1, in = -1;
    ASSERT_NO_FATAL_FAILURE(connectToAServerNotReading(&out, &in));
    const int small = 4096;
    ::setsockopt(getORVAPhyPath(client, out)->socket.socket.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(getORVAPhyPath(server, in)->socket.socket.load(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(startORVAPhyPathPumps(client, out), 0);
    // Frames until the first time-out. A slow machine may still be queueing when the pump, about
    // a second of time-outs later, gives the stream up (the path is then gone and a send refused):
    // a refusal is right only once a time-out was counted.
    for (int i = 0; i < 3000 && client->sendTimeouts.count.load() == 0; ++i) {
        auto msg = longMessage(16);
        ORVADataXBarMessage m{nullptr, msg.data(), static_cast<int32_t>(msg.size())};
        if (client->send(client, out, &m) <= 0) {
            ASSERT_GT(client->sendTimeouts.count.load(), 0u) << "send " << i << " refused before any time-out";
            break;
        }
    }
    // The count goes up before its line is written.
    ASSERT_TRUE(waitFor([&] { return client->sendTimeouts.count.load() > 0; }, 30000));
    EXPECT_TRUE(waitFor([&] { return log.contains("Crossbar lost a message: send time-out"); }, 5000));
}

namespace {

// A send operation that holds the pump inside it until released, and notes whether the path's
// descriptor was taken from under it.
struct HeldSend {
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    std::atomic<bool> descriptorKept{true};
};
HeldSend held;
int holdingSend(ORVAPhyPath* p, void* argument) {
    const int fd = p->socket.socket.load();
    held.entered = 1;
    while (!held.release.load()) sleepORVAUs(1000);
    if (p->socket.socket.load() != fd) held.descriptorKept = false;
    return sendORVAPhyTCPSocket(&p->socket, static_cast<ORVADataXBarMessage*>(argument));
}

}  // namespace

TEST_F(TcpPair, ClosingAPathWhileItsPumpSendsKeepsTheDescriptorUntilThePumpsHaveEnded) {
    startServer();
    const int32_t out = openORVAPhyTCPClientPath(client, &kLoopback, port);
    ASSERT_GE(out, ORVA_PHY_DAEMONS);
    ORVAPhyPath* p = getORVAPhyPath(client, out);
    p->send = holdingSend;
    ASSERT_EQ(startORVAPhyPathPumps(client, out), 0);
    ORVAPhyPathHandle handle{};
    ASSERT_EQ(getORVAPhyPathHandle(client, out, &handle), 0);
    // Queued for the send pump (as the phy's send queues a frame behind others).
    auto msg = longMessage(4);
    ORVADataXBarMessage m{nullptr, msg.data(), static_cast<int32_t>(msg.size())};
    p->sendPending.fetch_add(1);
    ASSERT_GT(writeORVAPhyChannel(p->sendQueue.load(), 1, &m), 0);
    ASSERT_TRUE(waitFor([&] { return held.entered.load() == 1; }, 5000));

    // Another thread (the network's ageing, a handshake expiry) closes the path while the send
    // pump is inside its send: the descriptor must outlive the send.
    const int fd = p->socket.socket.load();
    EXPECT_EQ(closeORVAPhyPath(client, out, nullptr), 0);
    EXPECT_EQ(p->socket.socket.load(), fd);
    held.release = true;
    EXPECT_TRUE(waitFor([&] { return p->state.load() == ORVA_PATH_STOPPED; }, 10000));
    EXPECT_TRUE(held.descriptorKept.load());
    EXPECT_EQ(p->socket.socket.load(), -1);
    uint32_t code = 0;
    EXPECT_TRUE(waitFor([&] { return getORVAThreadExitCode(p->sendPump.load(), &code) == 0; }, 5000));
    EXPECT_TRUE(waitFor([&] { return getORVAThreadExitCode(p->receivePump.load(), &code) == 0; }, 5000));

    // Once released, the slot's old handle finds nothing, also after the slot is taken again.
    ASSERT_EQ(releaseORVAPhyPath(client, out), 0);
    EXPECT_EQ(getORVAPhyPathByHandle(client, &handle), nullptr);
    std::vector<int32_t> taken;
    while (taken.empty() || (taken.back() != out && taken.back() >= 0)) {
        taken.push_back(allocateORVAPhyPath(client, -1, nullptr));
    }
    ASSERT_EQ(taken.back(), out);
    EXPECT_EQ(getORVAPhyPathByHandle(client, &handle), nullptr);
    EXPECT_EQ(closeORVAPhyPathHandle(client, &handle), -1);
    EXPECT_EQ(getORVAPhyPath(client, out)->state.load(), ORVA_PATH_ALLOCATED);  // untouched
    for (int32_t id : taken) releaseORVAPhyPath(client, id);
}

}  // namespace

namespace {

// The phy's stop with many clients (one path each): every path is told to stop (its socket shut
// down) before any pump is waited for, so the wake-ups of their pumps overlap instead of adding
// up one path after another. Each server path's receive pump is held inside the delivery of one
// frame until every one of the paths has been told: a stop that joins one path's pumps before
// it tells the next leaves the first pump waiting for a stop that only comes after its own join,
// and it gives up (after a deadline that a loaded machine meets many times over when the order
// is right).
struct StopGathering {
    std::vector<ORVAPhyPath*> paths;
    std::atomic<int> delivering{0};  // pumps inside the delivery
    std::atomic<int> sawEveryone{0};  // pumps that saw every path told before they went on
    std::atomic<bool> gaveUp{false};
    bool everyoneTold() const {
        for (const ORVAPhyPath* p : paths) {
            if (p->running.load() != 0) return false;
        }
        return true;
    }
};

int holdUntilEveryPathTold(void* context, ORVADataXBarMessage* m) {
    auto* g = static_cast<StopGathering*>(context);
    g->delivering.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g->everyoneTold() && !g->gaveUp.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            g->gaveUp.store(true);  // the others go on at once: one wait shows the order
            break;
        }
        sleepORVAUs(1000);
    }
    if (g->everyoneTold()) g->sawEveryone.fetch_add(1);
    return m->length;
}

TEST_F(TcpPair, StopTellsEveryPathBeforeItWaitsForAnyPump) {
    constexpr int kClients = 32;
    startServer();
    std::vector<int32_t> outs;
    for (int i = 0; i < kClients; ++i) {
        outs.push_back(openORVAPhyTCPClientPath(client, &kLoopback, port));
        ASSERT_GE(outs.back(), ORVA_PHY_DAEMONS);
    }
    ASSERT_TRUE(waitFor([&] { return accepted.count.load() == kClients; }, 30000));
    StopGathering gathering;
    {
        std::lock_guard<std::mutex> g(accepted.lock);
        for (int32_t in : accepted.all) {
            ORVAPhyPath* p = getORVAPhyPath(server, in);
            ASSERT_NE(p, nullptr);
            gathering.paths.push_back(p);
            setORVAPhyChannelConsumer(p->ownReceiveChannel, holdUntilEveryPathTold, &gathering);
        }
    }
    // One frame from each client: every server pump is then held inside its delivery.
    auto msg = longMessage(1);
    for (int32_t out : outs) {
        std::vector<uint8_t> copy = msg;
        ORVADataXBarMessage m{nullptr, copy.data(), static_cast<int32_t>(copy.size())};
        ASSERT_GT(client->send(client, out, &m), 0);
    }
    ASSERT_TRUE(waitFor([&] { return gathering.delivering.load() == kClients; }, 30000));

    EXPECT_EQ(stopORVAPhy(server), 0);
    EXPECT_FALSE(gathering.gaveUp.load()) << "a path's pumps were waited for before every path was told to stop";
    EXPECT_EQ(gathering.sawEveryone.load(), kClients);
    // Every path's pumps are joined and its socket closed.
    for (ORVAPhyPath* p : gathering.paths) {
        EXPECT_EQ(p->running.load(), 0);
        EXPECT_EQ(p->state.load(), ORVA_PATH_STOPPED);
    }
}

// What reached an uplink, and on which thread. A delivery made while `holdHelper` is set and on
// `helper`'s thread stops inside the uplink until `release`, and notes whether the path's
// descriptor stayed open meanwhile.
struct UplinkLog {
    std::mutex lock;
    std::vector<std::pair<std::thread::id, int32_t>> frames;  // (thread, sequence word)
    std::thread::id helper;
    ORVAPhyPath* path = nullptr;
    std::atomic<bool> holdHelper{false};
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    std::atomic<bool> descriptorKept{true};
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
};

int logUplink(void* context, ORVADataXBarMessage* m) {
    auto* log = static_cast<UplinkLog*>(context);
    int32_t sequence = -1;
    if (m->length >= 40) std::memcpy(&sequence, m->data + 36, 4);
    {
        std::lock_guard<std::mutex> g(log->lock);
        log->frames.emplace_back(std::this_thread::get_id(), sequence);
    }
    if (log->holdHelper.load() && std::this_thread::get_id() == log->helper) {
        const int fd = log->path->socket.socket.load();
        log->held = 1;
        while (!log->release.load()) sleepORVAUs(1000);
        if (log->path->socket.socket.load() != fd || ::fcntl(fd, F_GETFD) == -1) log->descriptorKept = false;
    }
    return m->length;
}

// A long-form message carrying `sequence` as its first body word, in wire form.
std::vector<uint8_t> wireFrame(int32_t sequence) {
    std::vector<uint8_t> m(ORVA_PHY_BUFFER_SIZE, 0);
    ORVAPhyMessageHeader h{};
    h.frameKind = 0;
    h.elementCode = 2;
    h.framed = 1;
    std::memcpy(m.data(), &h, sizeof h);
    std::memcpy(m.data() + 36, &sequence, 4);
    ORVADataXBarMessage w{nullptr, m.data(), 36 + 4 * 8};
    const int n = encodeORVAPhyFrame(&w, nullptr);
    m.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return m;
}

}  // namespace

class HelpedPath : public TcpPair {
protected:
    // Client path `out` to the server's accepted path `in`, both pumped; what reaches the
    // server's uplink is logged. The test's thread is the helper.
    void SetUp() override {
        TcpPair::SetUp();
        startServer();
        out = openORVAPhyTCPClientPath(client, &kLoopback, port);
        ASSERT_GE(out, ORVA_PHY_DAEMONS);
        ASSERT_EQ(startORVAPhyPathPumps(client, out), 0);
        ASSERT_TRUE(waitFor([&] { return accepted.count.load() == 1; }, 5000));
        in = accepted.last.load();
        path = getORVAPhyPath(server, in);
        ASSERT_NE(path, nullptr);
        uplinks.path = path;
        uplinks.helper = std::this_thread::get_id();
        setORVAPhyChannelConsumer(path->ownReceiveChannel, logUplink, &uplinks);
        fd = getORVAPhyPath(client, out)->socket.socket.load();
    }
    void TearDown() override {
        endORVAPhyPathHelp(&help);
        TcpPair::TearDown();
    }
    // Raw bytes onto the client's stream (nothing else writes it in these tests), under the
    // table lock as the phy's own sends: the client's pump may close the socket once the
    // server's end goes.
    void put(const uint8_t* bytes, size_t count) const {
        client->paths.lockTable(&client->paths);
        const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
        client->paths.unlockTable(&client->paths);
        ASSERT_EQ(sent, static_cast<ssize_t>(count));
    }
    // Looks until `count` frames reached the uplink in all (bounded): the frames this thread's
    // looks delivered.
    int lookUntil(size_t count) {
        int delivered = 0;
        waitFor([&] {
            const int r = helpORVAPhyPathReceive(&help);
            if (r > 0) delivered += r;
            return uplinks.count() >= count || r < 0;
        }, 5000);
        return delivered;
    }
    // Begins the help. A read the pump began before (it may wait in a receive) ends with the
    // first frame after it, which is delivered by one or the other: from then on the pump
    // keeps off. That frame is logged as sequence -1.
    void beginHelp() {
        ASSERT_EQ(beginORVAPhyPathHelp(server, in, &help), 0);
        const auto first = wireFrame(-1);
        put(first.data(), first.size());
        lookUntil(1);
        ASSERT_EQ(uplinks.count(), 1u);
        std::lock_guard<std::mutex> g(uplinks.lock);
        uplinks.frames.clear();
    }
    int32_t out = -1, in = -1;
    int fd = -1;
    ORVAPhyPath* path = nullptr;
    ORVAPhyPathHelp help;
    UplinkLog uplinks;
};

TEST_F(HelpedPath, AWaitingThreadReadsThePathItselfAndThePumpTakesOverAfterIt) {
    ASSERT_NO_FATAL_FAILURE(beginHelp());
    // Three frames in one write (one receive takes them all), then one in two pieces: the look
    // that finds half a frame delivers nothing, and the piece after it completes the frame.
    std::vector<uint8_t> three;
    for (int32_t s = 0; s < 3; ++s) {
        const auto f = wireFrame(s);
        three.insert(three.end(), f.begin(), f.end());
    }
    put(three.data(), three.size());
    EXPECT_EQ(lookUntil(3), 3);
    const auto split = wireFrame(3);
    put(split.data(), 20);
    EXPECT_TRUE(waitFor([&] { return path->readAheadEnd - path->readAheadStart == 20 || helpORVAPhyPathReceive(&help) != 0; }, 5000));
    EXPECT_EQ(uplinks.count(), 3u);
    put(split.data() + 20, split.size() - 20);
    EXPECT_EQ(lookUntil(4), 1);
    // Done helping: the pump reads the next frame on its own thread.
    endORVAPhyPathHelp(&help);
    const auto last = wireFrame(4);
    put(last.data(), last.size());
    ASSERT_TRUE(waitFor([&] { return uplinks.count() == 5; }, 5000));
    std::lock_guard<std::mutex> g(uplinks.lock);
    for (int32_t s = 0; s < 5; ++s) {
        EXPECT_EQ(uplinks.frames[static_cast<size_t>(s)].second, s);
        EXPECT_EQ(uplinks.frames[static_cast<size_t>(s)].first == uplinks.helper, s < 4) << "frame " << s;
    }
    EXPECT_EQ(path->state.load(), ORVA_PATH_ACTIVE);
}

TEST_F(HelpedPath, AFrameLengthOutOfRangeBreaksThePathAndEndsTheHelp) {
    ASSERT_NO_FATAL_FAILURE(beginHelp());
    const uint8_t bad[16] = {0, 0, 0, 5};  // a total of 5 bytes: below any header
    put(bad, sizeof bad);
    int r = 0;
    EXPECT_TRUE(waitFor([&] { return (r = helpORVAPhyPathReceive(&help)) != 0; }, 5000));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(uplinks.count(), 0u);
    EXPECT_TRUE(waitFor([&] { return path->state.load() >= ORVA_PATH_BROKEN; }, 5000));
    // A broken or released path is not helped again.
    endORVAPhyPathHelp(&help);
    EXPECT_EQ(beginORVAPhyPathHelp(server, in, &help), -1);
    EXPECT_EQ(helpORVAPhyPathReceive(&help), -1);
}

TEST_F(HelpedPath, ReleasingAPathWaitsUntilAHelperHasDeliveredWhatItRead) {
    ASSERT_NO_FATAL_FAILURE(beginHelp());
    uplinks.holdHelper = true;
    std::atomic<int> looked{0};
    std::atomic<bool> released{false};
    std::thread helper([&] {
        uplinks.helper = std::this_thread::get_id();
        const auto f = wireFrame(7);
        put(f.data(), f.size());
        waitFor([&] { return helpORVAPhyPathReceive(&help) != 0; }, 5000);
        // Looking on, as a waiting read does, until the path is gone (the release waits for
        // the help to end).
        waitFor([&] { return (looked = helpORVAPhyPathReceive(&help)) < 0; }, 10000);
        endORVAPhyPathHelp(&help);
    });
    ASSERT_TRUE(waitFor([&] { return uplinks.held.load() == 1; }, 5000));
    std::thread releaser([&] {
        releaseORVAPhyPath(server, in);
        released = true;
    });
    // The helper is inside its delivery: the release stops the pumps, then waits for it.
    sleepORVAUs(100000);
    EXPECT_FALSE(released.load());
    uplinks.release = true;
    releaser.join();
    helper.join();
    EXPECT_TRUE(released.load());
    EXPECT_TRUE(uplinks.descriptorKept.load());
    EXPECT_EQ(looked.load(), -1);
    EXPECT_EQ(getORVAPhyPath(server, in), nullptr);
}

// Connections a server has not accepted yet queue in the kernel as far as it lets them: a burst
// of connects from one host (200 here, none accepted) each completes, so a burst never makes the
// kernel drop the connects of other clients until their retry, seconds later. With the old queue
// of 32 the 34th connect and every later one hang.
TEST(TcpServerQueue, ABurstOfConnectsIsQueuedWhole) {
    ORVAPhyTCPSocket server;
    const ORVAPhyPathSettings s{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    ASSERT_EQ(initORVAPhyTCPSocket(&server, &s), 0);
    const uint16_t port = freeLoopbackPort(SOCK_STREAM);
    ASSERT_EQ(setORVAPhySocketAddress(&server, &kLoopback, port), 0);
    ASSERT_EQ(openORVAPhyTCPSocket(&server, nullptr), 0);
    constexpr int kBurst = 200;
    std::vector<int> clients;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(kLoopback);
    at.sin_port = htons(port);
    for (int i = 0; i < kBurst; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(c, 0);
        const int r = ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
        clients.push_back(c);
    }
    // Connected: writable with no pending error.
    const auto connected = [&] {
        int n = 0;
        for (const int c : clients) {
            pollfd p{c, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
                ::getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                ++n;
        }
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return connected() == kBurst; }, 20000)) << connected() << " of " << kBurst << " connected";
    for (const int c : clients) ::close(c);
    closeORVAPhyTCPSocket(&server);
}

namespace {

// A blocking loopback client of `port`, or -1.
int connectClient(uint16_t port) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(kLoopback);
    at.sin_port = htons(port);
    if (::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(c);
        return -1;
    }
    return c;
}

uint16_t localPortOf(int s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// Closes with a reset (linger on, time 0).
void resetClose(int s) {
    linger l{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(s);
}

// The kernel's state of the server's end of the connection from clientPort to serverPort on
// 127.0.0.1, as /proc/net/tcp lists it (0x08: close-wait); -1 when it is not listed (a reset
// removed it).
int serverSideState(uint16_t serverPort, uint16_t clientPort) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return -2;
    char line[512];
    int state = -1;
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, st = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, " %*d: %x:%x %x:%x %x", &localAddress, &localPort, &remoteAddress, &remotePort, &st) != 5)
            continue;
        if (localPort == serverPort && remotePort == clientPort) state = static_cast<int>(st);
    }
    std::fclose(f);
    return state;
}

}  // namespace

// A just-accepted connection counts as gone only when its client closed it (end of stream or a
// reset) with nothing sent before: a client that sent its request and then closed its side, or
// that is simply open, is kept, and what it sent is still there to be read.
TEST(TcpPeerGone, OnlyAClientThatClosedWithNothingSentIsGone) {
    enum class Does { StaysSilent, SendsAndStays, Closes, Resets, SendsThenCloses, SendsThenShutsItsSide };
    struct Case {
        const char* name;
        Does does;
        bool gone;
    };
    const Case cases[] = {
        {"stays silent", Does::StaysSilent, false},
        {"sends and stays", Does::SendsAndStays, false},
        {"closes", Does::Closes, true},
        {"resets", Does::Resets, true},
        {"sends then closes", Does::SendsThenCloses, false},
        {"sends then shuts its side", Does::SendsThenShutsItsSide, false},
    };
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listening, 16), 0);
    const uint16_t port = localPortOf(listening);
    const uint8_t request[4] = {1, 2, 3, 4};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int c = connectClient(port);
        ASSERT_GE(c, 0);
        const int s = ::accept(listening, nullptr, nullptr);
        ASSERT_GE(s, 0);
        const bool sends = k.does == Does::SendsAndStays || k.does == Does::SendsThenCloses ||
                           k.does == Does::SendsThenShutsItsSide;
        if (sends) {
            ASSERT_EQ(::send(c, request, sizeof request, MSG_NOSIGNAL), 4);
        }
        int client = c;
        if (k.does == Does::Closes || k.does == Does::SendsThenCloses) {
            ::close(client);
            client = -1;
        } else if (k.does == Does::Resets) {
            resetClose(client);
            client = -1;
        } else if (k.does == Does::SendsThenShutsItsSide) {
            ::shutdown(client, SHUT_WR);
        }
        // What the client did has reached the server's end (bytes, its end of stream, its reset).
        if (k.does != Does::StaysSilent) {
            const short wanted = k.does == Does::SendsAndStays ? POLLIN : POLLRDHUP;
            ASSERT_TRUE(waitFor([&] {
                pollfd p{s, static_cast<short>(POLLIN | POLLRDHUP), 0};
                return ::poll(&p, 1, 0) == 1 && (p.revents & (wanted | POLLHUP | POLLERR)) != 0;
            }, 10000));
        }
        EXPECT_EQ(isORVAPhyTCPPeerGone(s), k.gone);
        // Asking twice tells the same and takes nothing from the stream.
        EXPECT_EQ(isORVAPhyTCPPeerGone(s), k.gone);
        if (sends) {
            uint8_t got[8] = {};
            EXPECT_EQ(::recv(s, got, sizeof got, MSG_DONTWAIT), 4);
            EXPECT_EQ(std::memcmp(got, request, 4), 0);
        }
        ::close(s);
        if (client >= 0) ::close(client);
    }
    ::close(listening);
    EXPECT_TRUE(isORVAPhyTCPPeerGone(-1));
}

// A just-accepted connection counts as gone after part of a frame only when its client has ended
// its sending side (end of stream or a reset) and what it sent is no whole frame: part of a header,
// a header of impossible length (a line of another protocol), a header whose frame is not all
// there. A client still open, one that sent nothing, and one whose whole frame came before its end
// (a request, then the close of its side) are not, and nothing is taken from the stream.
TEST(TcpPeerGone, OnlyAClientThatEndedAfterPartOfAFrameIsGoneMidFrame) {
    enum class Ends { Stays, ShutsItsSide, Closes, Resets };
    auto frame = [](uint32_t total, uint32_t headerLength, size_t sent) {
        std::vector<uint8_t> f(std::max<size_t>(total, 16), 0);
        for (int i = 0; i < 4; ++i) {
            f[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (24 - 8 * i));
            f[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(headerLength >> (24 - 8 * i));
        }
        f.resize(sent);
        return f;
    };
    const std::string http = "GET / HTTP/1.0\r\n\r\n";
    const std::vector<uint8_t> httpLine(http.begin(), http.end());
    std::vector<uint8_t> wholeAndMore = frame(32, 16, 32);
    for (const uint8_t b : frame(48, 16, 6)) wholeAndMore.push_back(b);
    struct Case {
        const char* name;
        std::vector<uint8_t> sent;
        Ends ends;
        bool goneMidFrame;
    };
    const Case cases[] = {
        {"part of a header, then stays", frame(32, 16, 6), Ends::Stays, false},
        {"part of a header, then shuts its side", frame(32, 16, 6), Ends::ShutsItsSide, true},
        {"part of a header, then closes", frame(32, 16, 6), Ends::Closes, true},
        {"part of a header, then resets", frame(32, 16, 6), Ends::Resets, true},
        {"a header without its body, then closes", frame(64, 16, 16), Ends::Closes, true},
        {"a line of another protocol, then closes", httpLine, Ends::Closes, true},
        {"a header of impossible length, then closes", frame(0x7FFFFFFFu, 16, 32), Ends::Closes, true},
        {"a whole frame, then shuts its side", frame(32, 16, 32), Ends::ShutsItsSide, false},
        {"a whole frame, then closes", frame(32, 16, 32), Ends::Closes, false},
        {"a whole frame and part of the next, then closes", wholeAndMore, Ends::Closes, false},
        {"nothing, then closes", {}, Ends::Closes, false},
        {"nothing, then resets", {}, Ends::Resets, false},
    };
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listening, 16), 0);
    const uint16_t port = localPortOf(listening);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int c = connectClient(port);
        ASSERT_GE(c, 0);
        const int s = ::accept(listening, nullptr, nullptr);
        ASSERT_GE(s, 0);
        if (!k.sent.empty()) {
            ASSERT_EQ(::send(c, k.sent.data(), k.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.sent.size()));
        }
        int client = c;
        if (k.ends == Ends::Closes) {
            ::close(client);
            client = -1;
        } else if (k.ends == Ends::Resets) {
            resetClose(client);
            client = -1;
        } else if (k.ends == Ends::ShutsItsSide) {
            ::shutdown(client, SHUT_WR);
        }
        // What the client did has reached the server's end (its bytes, then its end or reset).
        ASSERT_TRUE(waitFor([&] {
            pollfd p{s, static_cast<short>(POLLIN | POLLRDHUP), 0};
            if (::poll(&p, 1, 0) != 1) return false;
            if (k.ends == Ends::Stays) {
                int waiting = 0;
                return ::ioctl(s, FIONREAD, &waiting) == 0 && waiting == static_cast<int>(k.sent.size());
            }
            return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        }, 10000));
        EXPECT_EQ(isORVAPhyTCPPeerGoneMidFrame(s), k.goneMidFrame);
        // Asking twice tells the same and takes nothing from the stream.
        EXPECT_EQ(isORVAPhyTCPPeerGoneMidFrame(s), k.goneMidFrame);
        if (k.ends != Ends::Resets && !k.sent.empty()) {
            std::vector<uint8_t> got(k.sent.size() + 8);
            EXPECT_EQ(::recv(s, got.data(), got.size(), MSG_DONTWAIT), static_cast<ssize_t>(k.sent.size()));
        }
        ::close(s);
        if (client >= 0) ::close(client);
    }
    ::close(listening);
    EXPECT_FALSE(isORVAPhyTCPPeerGoneMidFrame(-1));
}

// Connections whose clients closed them (end of stream, reset) while they waited in the listen
// queue, with nothing sent or after part of a frame, are dropped by the accept loop: never handed
// to the accept callback, each said naming its sender and why. The live ones queued around them,
// and one whose whole frame came before its client shut its side, are accepted in their order. The
// loop is held at its first connection (the path table is locked) until the kernel shows the
// others' ends.
TEST_F(TcpPair, ConnectionsClosedBeforeTheirAcceptAreDroppedAndSaid) {
    startServer();
    getORVAPhyDaemon(server, 0)->dropClosedAtAccept.store(true);  // as the UI-client port's daemon
    server->paths.lockTable(&server->paths);
    const int first = connectClient(port);
    const int closes = connectClient(port);
    const int resets = connectClient(port);
    const int halfSent = connectClient(port);
    const int whole = connectClient(port);
    const int last = connectClient(port);
    const bool connected = first >= 0 && closes >= 0 && resets >= 0 && halfSent >= 0 && whole >= 0 && last >= 0;
    const uint16_t firstPort = connected ? localPortOf(first) : 0, closesPort = connected ? localPortOf(closes) : 0,
                   resetsPort = connected ? localPortOf(resets) : 0, halfSentPort = connected ? localPortOf(halfSent) : 0,
                   wholePort = connected ? localPortOf(whole) : 0, lastPort = connected ? localPortOf(last) : 0;
    bool ended = false;
    if (connected) {
        ::close(closes);
        resetClose(resets);
        // Six bytes of a header that announces a 32-byte frame, then the close.
        const uint8_t part[6] = {0, 0, 0, 32, 0, 0};
        ::send(halfSent, part, sizeof part, MSG_NOSIGNAL);
        ::close(halfSent);
        uint8_t frame[32] = {};
        frame[3] = 32;
        frame[7] = 16;
        ::send(whole, frame, sizeof frame, MSG_NOSIGNAL);
        ::shutdown(whole, SHUT_WR);
        ended = waitFor([&] {
            return serverSideState(port, closesPort) == 0x08 && serverSideState(port, resetsPort) == -1 &&
                   serverSideState(port, halfSentPort) == 0x08 && serverSideState(port, wholePort) == 0x08;
        }, 10000);
    }
    server->paths.unlockTable(&server->paths);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(ended) << "the kernel did not show the clients' ends";
    ASSERT_TRUE(waitFor([&] { return accepted.count.load() >= 3; }, 10000));
    // Whatever else was still to come has come by the time a connection opened now is accepted.
    const int probe = connectClient(port);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(waitFor([&] { return accepted.count.load() >= 4; }, 10000));
    std::vector<uint16_t> ports;
    {
        std::lock_guard<std::mutex> g(accepted.lock);
        ports = accepted.peerPorts;
    }
    const std::vector<uint16_t> expected{firstPort, wholePort, lastPort, localPortOf(probe)};
    EXPECT_EQ(ports, expected) << "closed connections were handed on, or live ones lost";
    for (const uint16_t gone : {closesPort, resetsPort})
        EXPECT_TRUE(log.contains("dropped a connection from 127.0.0.1:" + std::to_string(gone) +
                                 ": its client had closed it before it was accepted"))
            << gone;
    EXPECT_TRUE(log.contains("dropped a connection from 127.0.0.1:" + std::to_string(halfSentPort) +
                             ": its client closed it after part of a request"));
    for (const uint16_t live : {firstPort, wholePort, lastPort})
        EXPECT_FALSE(log.contains("dropped a connection from 127.0.0.1:" + std::to_string(live) + ":")) << live;
    for (const int c : {first, whole, last, probe}) ::close(c);
}
