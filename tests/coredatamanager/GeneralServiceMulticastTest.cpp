// Two general services on real crossbars in one process, announcing on a multicast group of the
// test's own on the loopback interface: each sees the other's patients through its receive
// thread. Skipped with a message where the loopback interface carries no multicast.
#include "../datacrossbar/MulticastProbe.h"
#include "CSFailureCause.h"
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVADataXBar.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace gsfake;

// Held in host byte order: socket calls wrap it in htonl, while the crossbar arguments and the
// service endpoints take it as it is.
constexpr uint32_t kLoopback = 0x7F000001;

// Binds to port 0 so the system picks an unused port, then reads the choice back with getsockname.
// The socket is closed before returning, which leaves the number for the service to bind itself. A
// failed bind or getsockname gives 0.
uint16_t freePort(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

ORVADataXBarContext* newCrossbar(int32_t id) {
    ORVADataXBarContext* x = newORVADataXBar();
    ORVADataXBarInitArgs args{};
    // The id fills the upper 16 bits: 21 becomes 0x150000, the number the peer keys and the
    // patient reference 0x150001 are built on.
    args.nodeAddress = id << 16;
    args.nodeType = 4;
    std::snprintf(args.nodeName, sizeof args.nodeName, "general service node %d", id);
    args.groupBaseIPv4 = 0xEF00007B;
    args.groupBasePort = ORVA_XBAR_GROUP_BASE_PORT;
    args.interfaceIPv4 = kLoopback;
    // The steps run in this order and stop at the first failure; the caller then gets null, which
    // both tests assert against before creating a service.
    if (x == nullptr || initORVADataXBar(x, &args) != 0 || startORVADataXBar(x) != 0) {
        deleteORVADataXBar(x);
        return nullptr;
    }
    return x;
}

void releaseCrossbar(ORVADataXBarContext* x) {
    if (x == nullptr) return;
    releaseORVADataXBar(x);
    deleteORVADataXBar(x);
}

TEST(GeneralServiceMulticast, PeersOnTheGroupSeeEachOthersPatients) {
    const uint16_t port = freePort(SOCK_DGRAM);
    // The port's two bytes become the middle of a 239.x.y.91 address: port 40000 (0x9C40) gives
    // 239.156.64.91. Runs with different ports therefore use different groups.
    const uint32_t group = 0xEF000000u | (static_cast<uint32_t>(port) << 8) | 91u;
    ASSERT_NE(port, 0);
    if (!multicastOnLoopbackWorks(group, port)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work in this environment";
    }
    auto* a = new FakeCore();
    auto* b = new FakeCore();
    a->crossbar = newCrossbar(21);
    b->crossbar = newCrossbar(22);
    ASSERT_NE(a->crossbar, nullptr);
    ASSERT_NE(b->crossbar, nullptr);
    const uint16_t deskA = freePort(SOCK_DGRAM), deskB = freePort(SOCK_DGRAM);
    // Housekeeping passes are driven by the test; the threads' own come once an hour.
    ASSERT_TRUE(a->create(21, false, group, port, deskA, 2000000000));
    ASSERT_TRUE(b->create(22, false, group, port, deskB, 2000000000));
    // Set between create and start, so that the group endpoint is already on loopback when the
    // start opens it.
    a->gs.endpoints[0].interfaceIpv4 = kLoopback;
    b->gs.endpoints[0].interfaceIpv4 = kLoopback;
    PatientInfoEntry p = patient(0x150001, "Anna");
    ASSERT_EQ(cdgsAddPatient(&a->gs, &p), 0);
    ASSERT_EQ(cdgsStart(&a->gs), 0);
    ASSERT_EQ(cdgsStart(&b->gs), 0);

    bool seen = false;
    // Up to 100 rounds with a pause of 100000 in each, ending as soon as B lists exactly Anna.
    // Only A's housekeeping is driven, and B must learn of her without a pass of its own.
    for (int i = 0; i < 100 && !seen; ++i) {
        cdgsHousekeeping(&a->gs);
        sleepORVAUs(100000);
        seen = remotePatients(&b->gs) == std::vector<int32_t>{0x150001};
    }
    EXPECT_TRUE(seen);
    PeerCoreServiceRecord peer{};
    // Both halves of the key are A's node address, 21 << 16. The lookup returns 0 when the peer is
    // known and -1 when it is not, as the search for A in its own table shows below.
    ASSERT_EQ(findPeerCoreService(&b->gs, PeerKey{0x150000, 0x150000}, &peer), 0);
    EXPECT_STREQ(peer.name, "CoreService_150000");
    EXPECT_EQ(peer.endpoints[0].port, port);
    EXPECT_EQ(peer.endpoints[1].port, deskA);
    // A heard its own announcements and ignored them.
    EXPECT_TRUE(remotePatients(&a->gs).empty());
    PeerCoreServiceRecord self{};
    EXPECT_EQ(findPeerCoreService(&a->gs, PeerKey{0x150000, 0x150000}, &self), -1);

    // Both services are stopped and destroyed before either crossbar is released, because each
    // core still points at its crossbar until then.
    EXPECT_EQ(cdgsStop(&a->gs), 0);
    EXPECT_EQ(cdgsStop(&b->gs), 0);
    EXPECT_EQ(cdgsDestroy(&a->gs), 0);
    EXPECT_EQ(cdgsDestroy(&b->gs), 0);
    releaseCrossbar(a->crossbar);
    releaseCrossbar(b->crossbar);
    delete a;
    delete b;
}

TEST(GeneralServiceMulticast, InfoDeskPortInUseFailsTheStart) {
    const uint16_t port = freePort(SOCK_DGRAM);
    // Ends in 92 where the other test uses 91, so the two groups differ even if the system hands
    // out the same port twice.
    const uint32_t group = 0xEF000000u | (static_cast<uint32_t>(port) << 8) | 92u;
    if (!multicastOnLoopbackWorks(group, port)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work in this environment";
    }
    // Stays open until the end of the test, keeping the port occupied while the service tries to
    // bind it.
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int32_t deskPort = ntohs(at.sin_port);

    LogCapture log;
    auto* core = new FakeCore();
    core->crossbar = newCrossbar(23);
    ASSERT_NE(core->crossbar, nullptr);
    ASSERT_TRUE(core->create(23, false, group, port, deskPort, 2000000000));
    EXPECT_EQ(cdgsStart(&core->gs), -1);
    EXPECT_GE(core->gs.endpoints[0].slot, 0);  // the group was opened first
    EXPECT_TRUE(log.contains("Port in use (" + std::to_string(deskPort) + "). Cannot setup communications."));
    // The cause a caller names: the port, and the system's own words for the bind that failed.
    const std::string cause = com_kelmo::csTakeFailureCause();
    const std::string deskText = std::to_string(deskPort);
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix. The address after it is left open, and the next check resumes at the colon before
    // the port.
    EXPECT_EQ(cause.rfind("info desk port " + deskText + " (UDP) could not be opened: bind to UDP ", 0), 0u) << cause;
    EXPECT_NE(cause.find(":" + deskText + " failed: " + std::strerror(EADDRINUSE)), std::string::npos) << cause;
    // Destroyed without a stop, since the start failed.
    EXPECT_EQ(cdgsDestroy(&core->gs), 0);
    releaseCrossbar(core->crossbar);
    delete core;
    ::close(taken);
}

}  // namespace
