// Simulator discovery on a multicast group on the loopback interface, and the split of registrar
// entry names.
#include "SimulatorDiscovery.h"

#include "../datacrossbar/MulticastProbe.h"
#include "DavozHost.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace com_kelmo::calibration;

namespace {

// Checks that listening on a multicast group offers only simulators announced by numeric address,
// that silence gives an empty list, and that the two text parsers accept and refuse the right
// forms. The discovery tests take a fresh port from `freeUdpPort`, so that announcements on other
// ports stay out of the result. Group, interface and window are set before `listSimulators`, which
// blocks for the whole window.
uint16_t freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind; `getsockname` then reads
    // it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

TEST(SimulatorDiscovery, ListensThroughTheWindowAndOffersDottedAddressesOnly) {
    const uint16_t port = freeUdpPort();
    if (!multicastOnLoopbackWorks(0xE0070707u, port)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work here (no multicast route on lo)";
    }
    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.group = "224.7.7.7";
    options.announcePort = port;
    options.announceInterface = "127.0.0.1";
    options.description = "Stand-in simulator";
    // Must be well below the listening window: at 500 ms, a window of 1500 ms leaves room for
    // about three repeats after the missed first announcement.
    options.announceIntervalMs = 500;
    davozhost::DavozHost host(options);
    // A second host announcing itself by name: not offered.
    davozhost::Announcer named("224.7.7.7", port, "127.0.0.1");
    named.setAnnouncement("simhost:28999", "Named host", "");
    ASSERT_TRUE(named.start(500));

    SimulatorDiscovery discovery;
    // The defaults are checked here, before the setters below replace them.
    EXPECT_EQ(discovery.getGroup(), "224.7.7.7");
    EXPECT_EQ(discovery.getPort(), 28995);
    EXPECT_EQ(discovery.getWindowMs(), 2500);
    discovery.setGroup("224.7.7.7", port);
    discovery.setInterface("127.0.0.1");
    discovery.setWindowMs(1500);
    ASSERT_TRUE(host.start());  // its first announcement goes out now, before the listener joins
    const auto t0 = std::chrono::steady_clock::now();
    const SimulatorList found = discovery.listSimulators();
    // Finding a simulator early must not cut the listening short.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // One entry, although the host announces itself repeatedly during the window and the named
    // host announces too.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getName(), "Stand-in simulator");
    EXPECT_EQ(found[0]->getHost(), "127.0.0.1");
    // The port offered is the registrar's, not the one the announcements are sent to.
    EXPECT_EQ(found[0]->getPort(), host.registrar().port());
    named.stop();
}

TEST(SimulatorDiscovery, NothingAnnouncedGivesAnEmptyList) {
    SimulatorDiscovery discovery;
    discovery.setGroup("224.7.7.7", freeUdpPort());
    discovery.setInterface("127.0.0.1");
    discovery.setWindowMs(200);
    EXPECT_TRUE(discovery.listSimulators().empty());
}

TEST(SimulatorDiscovery, DottedQuads) {
    struct Case {
        const char* text;
        bool dotted;
    };
    // Besides the count of parts and the limit of 255, these cover a trailing blank, an empty part
    // and a part of four digits, refused although its value is only 1.
    const Case cases[] = {
        {"127.0.0.1", true}, {"10.1.2.255", true}, {"0.0.0.0", true}, {"simhost", false},
        {"1.2.3", false},    {"1.2.3.4.5", false}, {"256.1.1.1", false}, {"1.2.3.4 ", false},
        {"", false},         {"1..2.3", false},    {"a.b.c.d", false},   {"0001.2.3.4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDottedQuad(c.text), c.dotted) << c.text;
}

TEST(SimulatorDiscovery, RegistrarEntrySplit) {
    struct Case {
        std::string name;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // Declared before the table, which keeps a pointer into its characters. Its 200 characters
    // show that a long host name comes back whole.
    const std::string longHost(200, 'h');
    // The entry is split at the colon and the port ends at the first comma, if there is one. Ports
    // run from 1 to 65535, so 0 and 65536 are both refused.
    const Case cases[] = {
        {"127.0.0.1:30001", true, "127.0.0.1", 30001},
        {"127.0.0.1:30001,DA_PROCESS,more", true, "127.0.0.1", 30001},
        {"192.168.100.200:65535,the rest of a name far longer than thirty-two bytes", true, "192.168.100.200", 65535},
        {longHost + ":28999", true, longHost.c_str(), 28999},
        {"127.0.0.1", false, "", 0},        // no port
        {"127.0.0.1:", false, "", 0},       // empty port
        {"127.0.0.1:,5", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:12ab", false, "", 0},
        {":28999", false, "", 0},           // no host
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        // Marker values that no row expects as a result: a refused entry must leave both outputs
        // as they were.
        std::string host = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(splitRegistrarEntry(c.name, &host, &port), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, 7);
        }
    }
}

}  // namespace
