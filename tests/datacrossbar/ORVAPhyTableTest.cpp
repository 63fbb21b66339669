#include "FakeStream.h"
#include "LogCapture.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"
#include "ORVAPhy_UDP.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

namespace {

class PhyTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(initORVAPhy(phy), 0); }
    void TearDown() override {
        EXPECT_EQ(releaseORVAPhy(phy), 0);
        delete phy;
    }
    int32_t clientPath() {
        const int32_t id = allocateORVAPhyPath(phy, -1, nullptr);
        const ORVAPhyPathSettings client{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
        EXPECT_EQ(initORVAPhyPath(phy, id, &client), 0);
        return id;
    }
    LogCapture log;
    ORVAPhy* phy = new ORVAPhy{};
};

TEST_F(PhyTable, DaemonSlotsAreReservedAndPathsComeAfterThem) {
    for (int32_t slot = 0; slot < ORVA_PHY_DAEMONS; ++slot) {
        EXPECT_EQ(getORVAPhyPath(phy, slot), nullptr);
        EXPECT_EQ(getORVAPhyDaemon(phy, slot)->slotId, -1);
    }
    EXPECT_EQ(allocateORVAPhyPath(phy, -1, nullptr), 9);
    EXPECT_EQ(allocateORVAPhyPath(phy, -1, nullptr), 10);
    EXPECT_EQ(getORVAPhyPathTransport(phy, 9), ORVA_TRANSPORT_NONE);
    EXPECT_EQ(getORVAPhyPathTransport(phy, 200), ORVA_TRANSPORT_NONE);
    EXPECT_EQ(allocateORVAPhyPath(phy, 9, nullptr), -1);    // holds a path
    EXPECT_EQ(allocateORVAPhyPath(phy, 128, nullptr), -1);  // no such slot
    EXPECT_EQ(allocateORVAPhyPath(nullptr, -1, nullptr), -1);
}

TEST_F(PhyTable, InitialisedPathHasItsChannelsAndOperations) {
    const int32_t id = clientPath();
    ORVAPhyPath* p = getORVAPhyPath(phy, id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state.load(), ORVA_PATH_INITIALISED);
    EXPECT_EQ(p->socket.transport, ORVA_TRANSPORT_TCP);
    EXPECT_EQ(p->socket.socketType, ORVA_SOCKET_TCP_CLIENT);
    EXPECT_EQ(p->socket.socket.load(), -1);
    EXPECT_EQ(p->readFrame, orvaPhyTransports[0].readFrame);
    EXPECT_EQ(p->uplink.load(), p->ownReceiveChannel);
    EXPECT_EQ(p->sendQueue.load(), p->ownSendQueue);
    EXPECT_EQ(p->ownSendQueue->mode, 1);
    EXPECT_EQ(p->ownSendQueue->blocking, 1);
    EXPECT_EQ(p->owner, phy);
    // Traffic needs state 2 or 3.
    uint8_t buf[64] = {};
    ORVADataXBarMessage m{nullptr, buf, 64};
    EXPECT_EQ(sendORVAPhyFrame(phy, id, &m), -1);
    EXPECT_EQ(receiveORVAPhyFrame(phy, id, &m), -1);
}

TEST_F(PhyTable, FixedUplinkRefusesLaterChanges) {
    const int32_t id = clientPath();
    ORVAPhyChannel* mine = newORVAPhyChannel(nullptr);
    const ORVAPhyPathUplink fix{mine, 0, 1};
    EXPECT_EQ(setORVAPhyPathUplink(phy, id, &fix), 0);
    EXPECT_EQ(getORVAPhyPath(phy, id)->uplink.load(), mine);
    EXPECT_NE(getORVAPhyPath(phy, id)->uplinkLock, nullptr);  // kept for the pumps
    const ORVAPhyPathUplink change{nullptr, 0, 0};
    EXPECT_EQ(setORVAPhyPathUplink(phy, id, &change), -1);
    EXPECT_TRUE(log.contains("Access denied! Can not change the communication path's uplink"));
    releaseORVAPhyPath(phy, id);
    deleteORVAPhyChannel(mine);
}

TEST_F(PhyTable, ReaperReleasesStoppedPathsOnly) {
    const int32_t stopped = clientPath();
    const int32_t running = clientPath();
    EXPECT_EQ(stopORVAPhyPath(phy, stopped), 0);
    EXPECT_EQ(getORVAPhyPath(phy, stopped)->state.load(), ORVA_PATH_STOPPED);
    EXPECT_EQ(stopORVAPhyPath(phy, stopped), 0);  // not running any more: nothing to do
    EXPECT_EQ(reapORVAPhyPaths(phy), 1);
    EXPECT_EQ(getORVAPhyPath(phy, stopped), nullptr);
    EXPECT_NE(getORVAPhyPath(phy, running), nullptr);
    EXPECT_EQ(reapORVAPhyPaths(phy), 0);
    EXPECT_EQ(countStoppedPaths(phy), 0);
}

// A frame for a path that is gone: lost, and said (counted as "its path is gone", the first with
// a WARNING), unless the path ended in order (its peer left, or its owner closed it), which is a
// session's normal end and no loss to warn about (counted apart).
TEST_F(PhyTable, AFrameForAPathThatEndedInOrderIsNoLossAndOneThatFailedIs) {
    struct Case {
        const char* name;
        bool failed;   // a send on it timed out before it ended
        bool release;  // released after its stop (else only stopped)
        bool inOrder;
    };
    const Case cases[] = {
        {"stopped by its owner", false, false, true},
        {"ended and released", false, true, true},
        {"failed on this side, stopped", true, false, false},
        {"failed on this side, released", true, true, false},
    };
    uint8_t bytes[64] = {};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int32_t id = clientPath();
        ASSERT_GE(id, 0);
        if (k.failed) getORVAPhyPath(phy, id)->failed.store(1);
        ASSERT_EQ(stopORVAPhyPath(phy, id), 0);
        if (k.release) {
            ASSERT_EQ(releaseORVAPhyPath(phy, id), 0);
        }
        const uint64_t lost = phy->noPath.count.load(), after = phy->afterEnd.count.load();
        ORVADataXBarMessage m{nullptr, bytes, sizeof bytes};
        EXPECT_EQ(phy->send(phy, id, &m), -1);
        EXPECT_EQ(phy->noPath.count.load() - lost, k.inOrder ? 0u : 1u);
        EXPECT_EQ(phy->afterEnd.count.load() - after, k.inOrder ? 1u : 0u);
        if (!k.release) {
            ASSERT_EQ(releaseORVAPhyPath(phy, id), 0);
        }
    }
    // A slot that never held a path: a loss too. Its WARNING came with the first loss.
    const uint64_t lost = phy->noPath.count.load();
    ORVADataXBarMessage m{nullptr, bytes, sizeof bytes};
    EXPECT_EQ(phy->send(phy, ORVA_PHY_PATHS - 1, &m), -1);
    EXPECT_EQ(phy->noPath.count.load() - lost, 1u);
    EXPECT_EQ(log.count("Crossbar lost a message: its path is gone"), 1);
}

// Waits for `done` with a generous deadline (the machine is shared): true when it came.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The running daemon reaps what stops: a path stopped by another thread, and a path stopped by
// its own pump once that pump has returned (never before: its record is still in use). The
// phy's stop then ends the daemon.
TEST_F(PhyTable, TheDaemonReapsStoppedPathsAndEndsAtThePhysStop) {
    ASSERT_EQ(startORVAPhy(phy), 0);
    const int32_t kept = clientPath();
    const int32_t stopped = clientPath();
    ASSERT_EQ(stopORVAPhyPath(phy, stopped), 0);
    EXPECT_TRUE(eventually([&] { return getORVAPhyPath(phy, stopped) == nullptr; })) << "not reaped";

    // A pump that stops its own path and then lingers.
    struct Pump {
        ORVAPhy* phy;
        int32_t path;
        std::atomic<bool> stopped{false};
        std::atomic<bool> leave{false};
    };
    Pump pump{phy, clientPath()};
    ASSERT_GE(pump.path, 0);
    ORVAThreadHandle handle = nullptr;
    ASSERT_EQ(startORVAThread(&handle,
                              [](void* argument) -> uint32_t {
                                  auto* self = static_cast<Pump*>(argument);
                                  // Stands in for the receive pump before it stops its path.
                                  while (getORVAPhyPath(self->phy, self->path)->receivePump.load() == nullptr) {
                                      std::this_thread::yield();
                                  }
                                  stopORVAPhyPath(self->phy, self->path);
                                  self->stopped = true;
                                  while (!self->leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  return 0;
                              },
                              &pump),
              0);
    getORVAPhyPath(phy, pump.path)->receivePump.store(handle);
    ASSERT_TRUE(eventually([&] { return pump.stopped.load(); }));
    // Stopped, its pump still running: the daemon keeps it.
    EXPECT_EQ(countStoppedPaths(phy), 1);
    EXPECT_NE(getORVAPhyPath(phy, pump.path), nullptr);
    pump.leave = true;
    EXPECT_TRUE(eventually([&] { return getORVAPhyPath(phy, pump.path) == nullptr; })) << "not reaped after its pump";
    EXPECT_EQ(countStoppedPaths(phy), 0);
    EXPECT_NE(getORVAPhyPath(phy, kept), nullptr);
    EXPECT_EQ(stopORVAPhy(phy), 0);  // joins the daemon, woken from its sleep
}

TEST_F(PhyTable, CloseRules) {
    const int32_t id = clientPath();
    ORVAPhyPath* p = getORVAPhyPath(phy, id);
    EXPECT_EQ(closeORVAPhyPath(phy, id, nullptr), -1);  // no socket, not broken
    p->state.store(ORVA_PATH_BROKEN);
    EXPECT_EQ(closeORVAPhyPath(phy, id, nullptr), 0);
    EXPECT_EQ(p->state.load(), ORVA_PATH_CLOSED);
    EXPECT_EQ(closeORVAPhyPath(phy, id, nullptr), -1);
    EXPECT_EQ(closeORVAPhyPath(phy, 100, nullptr), -1);
}

TEST_F(PhyTable, ReceiveDecodesAndTracksTheState) {
    // A path reading a fake stream: a frame, then the peer's end.
    const int32_t id = clientPath();
    ORVAPhyPath* p = getORVAPhyPath(phy, id);
    FakeStream stream;
    p->receive = FakeStream::receive;
    p->close = FakeStream::close;
    p->state.store(ORVA_PATH_OPENED);
    void* savedOwner = p->owner;
    p->owner = &stream;
    stream.appendFrame(20, 16, 1, 2, 0);
    orva_bytes::storeBE32(stream.bytes.data() + 16, 0xCAFEF00D);
    std::vector<uint8_t> buf(ORVA_PHY_BUFFER_SIZE);
    ORVADataXBarMessage m{nullptr, buf.data(), 99999};
    EXPECT_EQ(receiveORVAPhyFrame(phy, id, &m), 16);
    EXPECT_EQ(p->state.load(), ORVA_PATH_ACTIVE);
    int32_t word[4];
    std::memcpy(word, buf.data(), 16);
    EXPECT_EQ(word[0], 1);
    EXPECT_EQ(word[1], 2);
    EXPECT_EQ(word[2], id);
    EXPECT_EQ(static_cast<uint32_t>(word[3]), 0xCAFEF00Du);
    m = {nullptr, buf.data(), ORVA_PHY_BUFFER_SIZE};
    EXPECT_EQ(receiveORVAPhyFrame(phy, id, &m), 0);
    EXPECT_EQ(p->state.load(), ORVA_PATH_BROKEN);
    p->owner = savedOwner;
    p->receive = orvaPhyTransports[0].receive;
    p->close = orvaPhyTransports[0].close;
}

TEST_F(PhyTable, TcpDaemonSlotAndAdvertisedAddress) {
    const uint32_t any = 0;
    const uint32_t given = 0x7F000001;
    const uint32_t advertised = 0x0A000005;
    EXPECT_EQ(openORVAPhyTCPDaemon(phy, 0, nullptr, &any, 55560), 0);
    EXPECT_STREQ(getORVAPhyDaemon(phy, 0)->name, "TCP Daemon Process 0");
    EXPECT_EQ(openORVAPhyTCPDaemon(phy, 0, nullptr, &any, 55561), -1);  // slot in use
    EXPECT_EQ(advertiseORVAPhyTCPDaemon(phy, 0, &advertised), 0);
    EXPECT_EQ(openORVAPhyTCPDaemon(phy, 4, "Nude Client TCP Daemon Process", &given, 55557), 4);
    EXPECT_EQ(advertiseORVAPhyTCPDaemon(phy, 4, &advertised), -1);  // bound to a given address
    EXPECT_EQ(openORVAPhyTCPDaemon(phy, 1, nullptr, &any, 0), -1);   // a server needs a port
    EXPECT_EQ(openORVAPhyTCPDaemon(phy, 9, nullptr, &any, 1), -1);
    const uint32_t group = ORVA_SIGNALLING_GROUP;
    EXPECT_EQ(openORVAPhySignallingDaemon(phy, 2, "UDP Signalling Daemon", &group, 55558, &given), 2);
    EXPECT_EQ(openORVAPhySignallingDaemon(phy, 3, nullptr, &group, 0, &given), -1);  // group port needed

    uint8_t buffer[64];
    int32_t size = sizeof buffer;
    ASSERT_EQ(getORVAPhyDaemonAnnouncements(phy, buffer, &size), 3);
    EXPECT_EQ(size, 48);
    uint32_t w[12];
    std::memcpy(w, buffer, 48);
    const uint32_t expected[12] = {0, 16, advertised, 55560, 2, 16, group, 55558, 4, 16, given, 55557};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(w[i], expected[i]) << i;
    size = 40;
    EXPECT_EQ(getORVAPhyDaemonAnnouncements(phy, buffer, &size), -1);
}

TEST_F(PhyTable, SocketRecordChecks) {
    ORVAPhyTCPSocket server;
    const ORVAPhyPathSettings s{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    initORVAPhyTCPSocket(&server, &s);
    EXPECT_EQ(openORVAPhyTCPSocket(&server, nullptr), -1);
    EXPECT_TRUE(log.contains("Server must have a specified port"));
    ORVAPhyTCPSocket client;
    initORVAPhyTCPSocket(&client, nullptr);
    EXPECT_EQ(client.socketType, ORVA_SOCKET_TCP_CLIENT);
    EXPECT_EQ(openORVAPhyTCPSocket(&client, nullptr), -1);
    EXPECT_TRUE(log.contains("Client path must have a specified port"));
    uint8_t b[4] = {1, 2, 3, 4};
    ORVADataXBarMessage m{nullptr, b, 4};
    EXPECT_EQ(sendORVAPhyTCPSocket(&client, &m), -1);
    EXPECT_TRUE(log.contains("Socket is not defined!"));
    EXPECT_EQ(closeORVAPhyTCPSocket(&client), -1);

    ORVAPhyTCPSocket member;
    const ORVAPhyPathSettings ms{ORVA_TRANSPORT_UDP, ORVA_SOCKET_UDP_MULTICAST, 0};
    initORVAPhyUDPSocket(&member, &ms);
    EXPECT_EQ(openORVAPhyUDPSocket(&member), -1);  // no group port
    EXPECT_EQ(member.socket.load(), -1);
    ORVAPhyTCPSocket sender;
    initORVAPhyUDPSocket(&sender, nullptr);
    EXPECT_EQ(sender.socketType, ORVA_SOCKET_UDP_SENDER);
}

TEST_F(PhyTable, InterfaceListHasTheLoopback) {
    ASSERT_EQ(refreshORVAPhyNetworkInterfaces(phy), 0);
    struct Seen {
        ORVAPhyPathVisitor v;
        std::vector<std::string> texts;
        bool loopbackUp = false;
    } seen{};
    seen.v.visit = [](ORVAPhyPathVisitor* v, int32_t id, const ORVAPhyNetworkInterface* e) {
        auto* s = reinterpret_cast<Seen*>(v);
        s->texts.push_back(e->text);
        if (e->ipv4 == 0x7F000001 && e->up == 1 && id == -1) s->loopbackUp = true;
        return 0;
    };
    EXPECT_EQ(forEachORVAPhyNetworkInterface(phy, &seen.v), 0);
    EXPECT_TRUE(seen.loopbackUp);
    EXPECT_NE(std::find(seen.texts.begin(), seen.texts.end(), "127.0.0.1"), seen.texts.end());
    // Refreshing again does not duplicate entries.
    const size_t before = seen.texts.size();
    seen.texts.clear();
    refreshORVAPhyNetworkInterfaces(phy);
    forEachORVAPhyNetworkInterface(phy, &seen.v);
    EXPECT_EQ(seen.texts.size(), before);
}

// The wait of an idle UDP receive pump: false only when its time passed with nothing to read
// (the pump then skips its receive), true once a datagram is there, and ended by the shutdown a
// stop or close makes, however long it was to last.
TEST(PhyUDPWait, ReadyDatagramTimeOutAndShutdown) {
    ORVAPhyTCPSocket none;
    EXPECT_TRUE(waitORVAPhyUDPReadable(&none, 60000));  // no socket: at once, the receive says why
    EXPECT_TRUE(waitORVAPhyUDPReadable(nullptr, 60000));

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
    ORVAPhyTCPSocket record;
    record.socket.store(fd);

    EXPECT_FALSE(waitORVAPhyUDPReadable(&record, 1));
    const char datagram[] = "tick";
    ASSERT_EQ(::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
              static_cast<ssize_t>(sizeof datagram));
    EXPECT_TRUE(waitORVAPhyUDPReadable(&record, 60000));
    EXPECT_TRUE(waitORVAPhyUDPReadable(&record, 1));  // still there until it is read
    char into[16];
    ASSERT_EQ(::recv(fd, into, sizeof into, 0), static_cast<ssize_t>(sizeof datagram));
    EXPECT_FALSE(waitORVAPhyUDPReadable(&record, 1));

    std::atomic<int> waited{-1};
    std::thread pump([&] { waited = waitORVAPhyUDPReadable(&record, 60000) ? 1 : 0; });
    wakeORVAPhySocket(&record);  // what stopORVAPhyPath and closeORVAPhyPath do
    pump.join();                 // returns at once; a wait the shutdown missed would last a minute
    EXPECT_EQ(waited.load(), 1);
    ::close(fd);
}

}  // namespace
