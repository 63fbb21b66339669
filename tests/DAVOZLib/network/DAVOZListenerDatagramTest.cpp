// The discovery listener on a real UDP socket (127.0.0.1): a backlog of announcements and junk is
// drained in one poll, an announcement must name the host it came from unless that host is
// allowed, and junk raises a bounded number of diagnostic lines.
#include "../DAVOZTestSupport.h"
#include "LogCapture.h"
#include "DAVOZListener.h"
#include "DatagramConduit.h"
#include "DavozWire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace davoz;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

struct DatagramListener : ::testing::Test {
    std::unique_ptr<DatagramConduit> conduit;
    std::unique_ptr<DAVOZListener> listener;
    int sender = -1;
    sockaddr_in to{};

    void SetUp() override {
        conduit = std::make_unique<DatagramConduit>(0);
        ASSERT_TRUE(conduit->SetBindAddress("127.0.0.1"));
        ASSERT_TRUE(conduit->Open(nullptr));
        listener = std::make_unique<DAVOZListener>(conduit.get());
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
        // A receive buffer large enough for every backlog below.
        const int size = 1 << 20;
        ::setsockopt(conduit->GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(conduit->GetPort());
    }
    void TearDown() override {
        listener.reset();
        if (sender >= 0) ::close(sender);
        for (const auto& [host, s] : senders) ::close(s);
    }
    void send(const std::vector<uint8_t>& bytes, int from = -1) {
        const int s = from >= 0 ? from : sender;
        ASSERT_EQ(::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    // A socket whose datagrams come from 127.0.0.<host>.
    int senderOn(int host) {
        for (const auto& [h, s] : senders)
            if (h == host) return s;
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
        if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
        senders.emplace_back(host, s);
        return s;
    }
    void announce(const std::string& address, const std::string& description, int from = -1) {
        using davozhost::EventArgument;
        const std::vector<uint8_t> body =
            davozhost::encodeEvent(DAVOZ_ANNOUNCE_EVENT, {EventArgument::text(address), EventArgument::text(description)});
        send(davozhost::encodeFrame(1, "EVT", 0, body), from);
    }
    std::vector<std::pair<int, int>> senders;  // 127.0.0.<host>, socket
    bool listed(const std::string& address) { return listener->GetHosts()->FindHost(address.c_str()) != nullptr; }
};

}  // namespace

// 40 hosts (on three addresses, each within the per-address limit) announce between two polls,
// each behind 2 KB of junk: one poll lists all of them, and the junk's diagnostics stay within
// the limit.
TEST_F(DatagramListener, OnePollDrainsABacklogOfAnnouncementsAndJunk) {
    DiagnosticCapture diagnostics;
    const std::vector<uint8_t> junk(2048, 0x5A);
    auto hostOf = [](int i) { return "127.0.0." + std::to_string(1 + i % 3) + ":" + std::to_string(20000 + i); };
    for (int i = 0; i < 40; ++i) {
        const int from = senderOn(1 + i % 3);
        ASSERT_GE(from, 0);
        send(junk, from);
        announce(hostOf(i), "host " + std::to_string(i), from);
    }
    listener->Poll();
    EXPECT_EQ(listener->GetHosts()->GetCount(), 40);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(listed(hostOf(i))) << i;
    EXPECT_FALSE(conduit->HasInput());
    // Every resynchronisation may say so, but one kind of line goes out at most 20 times in 10 s.
    EXPECT_LE(diagnostics.count("Resyncing"), 20);
}

// The announcement's host must be where it came from (127.0.0.1 here); another host is taken
// only when the allow-list names it, and refusals are counted with one WARNING.
TEST_F(DatagramListener, ARegistrarOnAnotherHostIsRefusedUnlessAllowed) {
    LogCapture log;
    announce("127.0.0.1:7000", "ours");
    announce("10.9.8.7:7001", "elsewhere");
    announce("simulator.example:7002", "by name");
    listener->Poll();
    EXPECT_TRUE(listed("127.0.0.1:7000"));
    EXPECT_FALSE(listed("10.9.8.7:7001"));
    EXPECT_FALSE(listed("simulator.example:7002"));
    EXPECT_EQ(listener->GetRefusedCount(), 2u);
    EXPECT_EQ(log.count("refused: the registrar is not the announcing host"), 1);

    listener->SetAllowedRegistrars({0x0A090807u});
    announce("10.9.8.7:7001", "elsewhere");
    listener->Poll();
    EXPECT_TRUE(listed("10.9.8.7:7001"));
}

// One address may have DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER hosts listed: the rest of its
// announcements are refused with one WARNING, hosts it already has stay fresh, and another
// address still gets its hosts listed.
TEST_F(DatagramListener, OneAddressGetsAtMostItsShareOfTheHostList) {
    LogCapture log;
    const int flood = DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER + 20;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < flood; ++i) announce("127.0.0.1:" + std::to_string(21000 + i), "port " + std::to_string(i));
        listener->Poll();
    }
    EXPECT_EQ(listener->GetHosts()->GetCount(), DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER);
    for (int i = 0; i < DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER; ++i) EXPECT_TRUE(listed("127.0.0.1:" + std::to_string(21000 + i))) << i;
    EXPECT_FALSE(listed("127.0.0.1:" + std::to_string(21000 + flood - 1)));
    // Past the limit, or past the address's budget of announcements a second: none is taken.
    EXPECT_EQ(listener->GetRefusedCount() + listener->GetCutCount(), 40u);
    EXPECT_GE(listener->GetRefusedCount(), 20u);
    EXPECT_EQ(log.count("refused: that address announces " + std::to_string(DAVOZ_LISTENER_MAX_HOSTS_PER_SENDER) +
                        " hosts already"),
              1);
    const int other = senderOn(2);
    ASSERT_GE(other, 0);
    announce("127.0.0.2:7000", "another host", other);
    listener->Poll();
    EXPECT_TRUE(listed("127.0.0.2:7000"));
}

// One address sending far more announcements than a host does (a flood of 400 between two polls,
// 16 hosts over and over) is cut at its budget of DAVOZ_LISTENER_ANNOUNCEMENTS_PER_SENDER a
// second: the rest is read and dropped before it is taken, said with one WARNING however long it
// lasts within 10 s, and a host of another address announcing in the middle of it is listed.
TEST_F(DatagramListener, AFloodFromOneAddressIsCutAtItsBudgetAndCostsAnotherAddressNothing) {
    LogCapture log;
    const int flood = senderOn(3);
    const int other = senderOn(2);
    ASSERT_GE(flood, 0);
    ASSERT_GE(other, 0);
    constexpr int kFlood = 400;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFlood; ++i) {
            announce("127.0.0.3:" + std::to_string(23000 + i % 16), "fast " + std::to_string(i % 16), flood);
            if (i == kFlood / 2) announce("127.0.0.2:" + std::to_string(7000 + round), "real host", other);
        }
        listener->Poll();
        EXPECT_FALSE(conduit->HasInput()) << "the socket was not drained";
        EXPECT_TRUE(listed("127.0.0.2:" + std::to_string(7000 + round))) << round;
    }
    // Both rounds fell in one or two budget windows: at most twice the budget was taken.
    EXPECT_GE(listener->GetCutCount(), static_cast<uint64_t>(2 * kFlood - 2 * DAVOZ_LISTENER_ANNOUNCEMENTS_PER_SENDER));
    EXPECT_EQ(log.count("DAVOZ announcements from 127.0.0.3 cut: more than " +
                        std::to_string(DAVOZ_LISTENER_ANNOUNCEMENTS_PER_SENDER) + " a second"),
              1);
    EXPECT_EQ(log.count("DAVOZ announcements from 127.0.0.2 cut"), 0);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(listed("127.0.0.3:" + std::to_string(23000 + i))) << i;
}
