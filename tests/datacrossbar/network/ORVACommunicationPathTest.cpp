/*
 * Runs communication paths against each other over real loopback TCP: a listening path on its own
 * thread accepts a client path, and framed 32-bit words travel both ways. Each end pairs a path
 * with one channel, whose queue 1 feeds the send pump and whose queue 0 holds what the receive
 * pump read. A path must be initialised and hold a connected socket before its channel is linked
 * and its pumps start; teardown runs stop, close, release, then channel. The remaining tests check
 * how a server reports that it could not listen.
 */
#include "LogCapture.h"
#include "NetworkSupport.h"
#include "ORVACommunicationPath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// One connection end as the service using these paths keeps it: the path and one channel of
// its own (two queues, timed reads) linked as both uplink and send queue.
struct Connection {
    ORVAPhyPath path{};
    ORVAPhyChannel* channel = nullptr;

    // Call this only once the path has its socket, because it starts the pumps. A failed ASSERT
    // leaves just this helper, so the caller carries on with the failure recorded.
    void link() {
        ORVAPhyChannelSettings s{};
        s.blocking = ORVA_CHANNEL_TIMED;
        s.timeoutUs = 100000;
        channel = newORVAPhyChannel(&s);
        const ORVACommunicationPathLinks links{channel, channel, 0};
        ASSERT_EQ(setORVACommunicationPathLinks(&path, &links), 0);
        ASSERT_EQ(startORVACommunicationPath(&path), 0);
    }
    void send(const std::vector<uint32_t>& words) {
        std::vector<uint8_t> buf(10004);
        std::memcpy(buf.data(), words.data(), words.size() * 4);
        // The header is added in place, so n is the framed length: three words are 12 payload
        // bytes plus the header. The buffer is far larger than the payload to leave room for it.
        const int n = addORVACommunicationPathHeader(buf.data(), 10004, static_cast<int32_t>(words.size() * 4), 2);
        ORVADataXBarMessage m{nullptr, buf.data(), n};
        ASSERT_EQ(writeORVAPhyChannel(channel, 1, &m), n);
    }
    // Returns the first frame's words, or an empty vector when nothing came. With 100 ms timed
    // reads, 50 empty tries give up after about 5 s.
    std::vector<uint32_t> receive() {
        std::vector<uint8_t> buf(ORVA_PHY_BUFFER_SIZE);
        for (int tries = 0; tries < 50; ++tries) {
            ORVADataXBarMessage m{nullptr, buf.data(), ORVA_PHY_BUFFER_SIZE};
            const int n = readORVAPhyChannel(channel, 0, &m);
            if (n <= 0) continue;
            int32_t code = -1;
            const int payload = removeORVACommunicationPathHeader(buf.data(), ORVA_PHY_BUFFER_SIZE, n, &code);
            // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
            // returns a value.
            EXPECT_EQ(code, 2);
            std::vector<uint32_t> words(static_cast<size_t>(payload) / 4);
            std::memcpy(words.data(), buf.data(), words.size() * 4);
            return words;
        }
        return {};
    }
    // Stop first: the stop wakes the receive pump, and the pumps close the socket themselves
    // (closing it under a pump that is inside recv would race for the descriptor).
    void end() {
        stopORVACommunicationPath(&path);
        // Pumps that saw the peer go have already closed the path, so the close is made only if
        // that has not happened.
        if (path.state.load() != ORVA_PATH_CLOSED) closeORVACommunicationPath(&path, nullptr);
        releaseORVACommunicationPath(&path);
        // Deleted last because the path's links still point at this channel until the release.
        deleteORVAPhyChannel(channel);
    }
};

// The accept side: onAccept finds this object through the listening path's owner. `lock` guards
// `accepted`, which the accept callback fills while the test polls count().
struct Server {
    ORVAPhyPath listening{};
    ORVACommunicationPathServerArgs args{};
    ORVAThreadHandle thread = nullptr;
    std::mutex lock;
    std::vector<Connection*> accepted;

    static int onAccept(ORVAPhyPath* listening, int32_t socket, int32_t) {
        auto* self = static_cast<Server*>(listening->owner);
        auto* c = new Connection;
        const ORVACommunicationPathSettings client{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
        initORVACommunicationPath(&c->path, &client);
        // The accepted socket is already connected, so the path is marked opened by hand instead
        // of being opened.
        c->path.state.store(ORVA_PATH_OPENED);
        updateORVAPhySocketAddresses(&c->path.socket, socket);
        c->link();
        // Published only after link(), so whoever sees the new count finds a connection with its
        // pumps started.
        std::lock_guard<std::mutex> g(self->lock);
        self->accepted.push_back(c);
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return accepted.size();
    }
};

TEST(CommunicationPathPair, ServerAndClientExchangeMessages) {
    LogCapture log;
    const uint16_t port = freeLoopbackPort(SOCK_STREAM);
    Server server;
    const ORVACommunicationPathSettings listen{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    ASSERT_EQ(initORVACommunicationPath(&server.listening, &listen), 0);
    ASSERT_EQ(setORVAPhySocketAddress(&server.listening.socket, &kLoopback, port), 0);
    server.listening.owner = &server;
    server.args = {&server.listening, Server::onAccept};
    ASSERT_EQ(startORVAThread(&server.thread,
                              [](void* a) -> uint32_t {
                                  runORVACommunicationPathTCPServer(a);
                                  return 0;
                              },
                              &server.args),
              0);
    // Connecting before the server listens would be refused, so the client waits for this state.
    ASSERT_TRUE(waitFor([&] { return server.listening.state.load() == ORVA_PATH_OPENED; }, 5000));

    Connection client;
    ASSERT_EQ(initORVACommunicationPathTCPClient(&client.path, &kLoopback, port), 0);
    ASSERT_EQ(openORVACommunicationPath(&client.path, nullptr), 0);
    client.link();
    ASSERT_TRUE(waitFor([&] { return server.count() == 1; }, 5000));
    // Read without the lock: the only client has been accepted, so nothing more is appended.
    Connection* peer = server.accepted[0];
    EXPECT_EQ(peer->path.socket.peerPort, client.path.socket.ownPort);

    client.send({1, 2, 0xDEADBEEF});
    EXPECT_EQ(peer->receive(), (std::vector<uint32_t>{1, 2, 0xDEADBEEF}));
    peer->send({42});
    EXPECT_EQ(client.receive(), (std::vector<uint32_t>{42}));
    EXPECT_EQ(client.path.state.load(), ORVA_PATH_ACTIVE);

    // The client goes away: the peer's pumps see the reset, close the path and stop.
    client.end();
    EXPECT_TRUE(waitFor([&] { return peer->path.state.load() == ORVA_PATH_CLOSED && peer->path.running.load() == 0; }, 5000))
        << "state " << peer->path.state.load() << ", running " << int(peer->path.running.load());

    // Stopping the listening path wakes its accept and ends the server loop.
    EXPECT_EQ(stopORVACommunicationPath(&server.listening), 0);
    // After the join no accept can run, so the checks and the loop below need no lock.
    joinORVAThread(server.thread);
    closeORVAThread(server.thread);
    EXPECT_EQ(server.listening.socket.socket.load(), -1);
    releaseORVACommunicationPath(&server.listening);
    for (Connection* c : server.accepted) {
        c->end();
        delete c;
    }
}

// A server whose port another listener holds ends at once and says so on its path, where the
// one who started its thread looks for the outcome.
TEST(CommunicationPathPair, ListeningOnAHeldPortMarksThePathBroken) {
    LogCapture log;
    const uint16_t port = freeLoopbackPort(SOCK_STREAM);
    // Address reuse does not let two sockets listen on one port, so the server's bind still fails.
    const int held = holdLoopbackPort(port);
    ASSERT_GE(held, 0);
    ORVAPhyPath listening{};
    const ORVACommunicationPathSettings listen{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    ASSERT_EQ(initORVACommunicationPath(&listening, &listen), 0);
    ASSERT_EQ(setORVAPhySocketAddress(&listening.socket, &kLoopback, port), 0);
    ORVACommunicationPathServerArgs args{&listening, nullptr};
    // Called on the test's own thread, since a failed open returns at once; no accept callback is
    // needed because no connection gets that far.
    EXPECT_EQ(runORVACommunicationPathTCPServer(&args), nullptr);
    ::close(held);
    EXPECT_EQ(listening.state.load(), ORVA_PATH_BROKEN);
    EXPECT_TRUE(log.contains("Socket bind failed"));
    EXPECT_TRUE(log.contains("Open TCPServer Communication Daemon path failed ..."));
    releaseORVACommunicationPath(&listening);
}

// No address is set after the init, so the open has no port to listen on and must fail with the
// same log line as a held port.
TEST(CommunicationPathPair, ListeningWithoutPortFails) {
    LogCapture log;
    ORVAPhyPath listening{};
    const ORVACommunicationPathSettings listen{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    ASSERT_EQ(initORVACommunicationPath(&listening, &listen), 0);
    ORVACommunicationPathServerArgs args{&listening, nullptr};
    EXPECT_EQ(runORVACommunicationPathTCPServer(&args), nullptr);
    EXPECT_TRUE(log.contains("Open TCPServer Communication Daemon path failed ..."));
    EXPECT_EQ(runORVACommunicationPathTCPServer(nullptr), nullptr);
    releaseORVACommunicationPath(&listening);
}

}  // namespace
