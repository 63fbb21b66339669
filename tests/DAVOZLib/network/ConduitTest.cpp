#include "../DAVOZTestSupport.h"
#include "../../datacrossbar/MulticastProbe.h"
#include "DatagramConduit.h"
#include "LogCapture.h"
#include "StreamConduit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace davoz;

namespace {

// Reads from a conduit until `want` bytes came or about two seconds passed.
std::string readFor(DataConduit& c, size_t want, int chunk = 4096) {
    std::string got;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    for (int i = 0; i < 2000 && got.size() < want; ++i) {
        const int n = c.Read(buffer.data(), chunk);
        if (n > 0) {
            got.append(buffer.data(), static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return got;
}

// A port on 127.0.0.1 that nothing listens on (taken from the system, then given back).
uint16_t freePort(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

// A listening server and a client connected to it, both accepted.
struct StreamPair {
    StreamConduit server{0};
    std::unique_ptr<StreamConduit> client;
    StreamPair() {
        server.SetBindAddress("127.0.0.1");
        EXPECT_TRUE(server.Open(nullptr));
        EXPECT_TRUE(server.IsServer());
        EXPECT_NE(server.GetPort(), 0);
        client = std::make_unique<StreamConduit>(server.GetPort());
        EXPECT_TRUE(client->Open("127.0.0.1"));
        EXPECT_FALSE(client->IsConnected());  // the flag as it was; this call connects
        EXPECT_TRUE(client->IsConnected());
        EXPECT_FALSE(server.IsConnected());  // accepts the waiting client
        EXPECT_TRUE(server.IsConnected());
    }
};

}  // namespace

TEST(StreamConduit, WritesWithinTheDelayGoOutTogetherAndAFullBufferAtOnce) {
    StepClock clock;
    DiagnosticCapture diagnostics;
    StreamPair p;
    EXPECT_EQ(diagnostics.count("StreamConduit: Accepting new connection on socket "), 1);
    const std::string ten = "0123456789";
    EXPECT_EQ(p.client->Write(ten.data(), 10), 10);
    clock.advance(1);
    EXPECT_EQ(p.client->Write(ten.data(), 10), 10);
    EXPECT_EQ(p.client->Write(ten.data(), 10), 10);
    char buffer[600];
    for (int i = 0; i < 20; ++i) {  // nothing has been sent yet
        ASSERT_EQ(p.server.Read(buffer, sizeof buffer), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    clock.advance(1);
    p.client->Flush();
    int first = 0;
    for (int i = 0; i < 2000 && first == 0; ++i) {
        first = p.server.Read(buffer, sizeof buffer);
        if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(first, 30);  // one send of all three writes

    // 512 bytes fill the send buffer: they go at once, with no time passing.
    const std::string big(600, 'x');
    EXPECT_EQ(p.client->Write(big.data(), 600), 512);
    EXPECT_EQ(readFor(p.server, 512).size(), 512u);
}

TEST(StreamConduit, SmallReadsHandOutOneReceiveInOrder) {
    StreamPair p;
    p.server.SetWriteDelay(0);
    std::string sent;
    for (int i = 0; i < 100; ++i) sent.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(p.server.Write(sent.data(), 100), 100);
    std::string got = readFor(*p.client, 1, 1);
    for (int i = 1; i < 100; ++i) {
        char c;
        ASSERT_EQ(p.client->Read(&c, 1), 1) << i;
        got.push_back(c);
    }
    EXPECT_EQ(got, sent);
}

TEST(StreamConduit, PeerThatClosesClosesTheClientConduit) {
    StreamPair p;
    EXPECT_GE(p.client->GetSocket(), 0);
    EXPECT_STREQ(p.client->GetPeerAddressText(), "127.0.0.1");
    EXPECT_EQ(p.server.GetPeerAddressText(), nullptr);
    EXPECT_STREQ(p.client->GetHostText(), "127.0.0.1");
    p.server.CloseClient();
    char buffer[16];
    for (int i = 0; i < 2000 && p.client->GetSocket() >= 0; ++i) {
        p.client->Read(buffer, sizeof buffer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(p.client->GetSocket(), -1);
    EXPECT_FALSE(p.client->IsConnected());
}

TEST(StreamConduit, AHostThatCannotBeResolvedFailsTheOpen) {
    StreamConduit c(1);
    EXPECT_FALSE(c.Open(""));
    EXPECT_EQ(c.GetSocket(), -1);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_TRUE(c.SetBindAddress("127.0.0.1"));
    EXPECT_FALSE(c.SetBindAddress("not an address"));
    EXPECT_STREQ(c.GetBindAddressText(), "127.0.0.1");
}

TEST(StreamConduit, AnAdoptedSocketCarriesBytes) {
    StreamConduit server(0);
    server.SetBindAddress("127.0.0.1");
    ASSERT_TRUE(server.Open(nullptr));
    const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.GetPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server.IsConnected();
    StreamConduit adopted(0);
    ASSERT_TRUE(adopted.AdoptSocket(raw));
    EXPECT_EQ(adopted.GetSocket(), raw);
    adopted.SetWriteDelay(0);
    EXPECT_EQ(adopted.Write("ping", 4), 4);
    EXPECT_EQ(readFor(server, 4), "ping");
}

TEST(PersistentStreamConduit, RetriesEveryFiveSecondsAndReconnects) {
    StepClock clock;
    DiagnosticCapture diagnostics;
    const uint16_t port = freePort(SOCK_STREAM);
    PersistentStreamConduit client(port);
    ASSERT_TRUE(client.Open("127.0.0.1"));
    char c;
    for (int i = 0; i < 120; ++i) {  // 12 s with nobody listening
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.Read(&c, 1), 0);
        EXPECT_EQ(client.Write("x", 1), 0);
        clock.advance(100);
    }
    const std::string retry = "PersistentStreamConduit: Retrying connection attempt to 127.0.0.1\n";
    EXPECT_EQ(diagnostics.count(retry), 2);

    StreamConduit server(port);
    server.SetBindAddress("127.0.0.1");
    ASSERT_TRUE(server.Open(nullptr));
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = client.IsConnected();
        clock.advance(100);
    }
    ASSERT_TRUE(up);
    server.IsConnected();  // accept
    server.SetWriteDelay(0);
    ASSERT_EQ(server.Write("hi", 2), 2);
    EXPECT_EQ(readFor(client, 2), "hi");

    // The server drops the client: the conduit notices, and opens again after the interval.
    server.CloseClient();
    for (int i = 0; i < 2000 && client.GetSocket() >= 0; ++i) {
        client.Read(&c, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(client.IsConnected());
    up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = client.IsConnected();
        clock.advance(100);
    }
    ASSERT_TRUE(up);
    EXPECT_EQ(diagnostics.count(retry), 3);
    server.IsConnected();
    client.SetWriteDelay(0);
    ASSERT_EQ(client.Write("again", 5), 5);
    EXPECT_EQ(readFor(server, 5), "again");
}

// A peer that takes every connection and closes it at once: the conduit opens again once per
// retry interval, counted from the attempt that made the connection, not on every poll; the
// WARNING is said when it begins, then at most once a minute with the count held back.
TEST(PersistentStreamConduit, APeerThatClosesAtOnceIsOpenedAgainOncePerIntervalAndSaidOncePerMinute) {
    StepClock clock;
    DiagnosticCapture diagnostics;
    LogCapture log;
    StreamConduit server(0);
    server.SetBindAddress("127.0.0.1");
    ASSERT_TRUE(server.Open(nullptr));
    PersistentStreamConduit client(server.GetPort());
    ASSERT_TRUE(client.Open("127.0.0.1"));
    int accepted = 0;
    // Polls the client until the server took a connection and the client saw it closed (the
    // server closes each one as it takes it); at most ~2 s of real time.
    const auto takeAndClose = [&] {
        char c;
        bool took = false;
        for (int i = 0; i < 2000; ++i) {
            client.IsConnected();
            client.Read(&c, 1);
            // Accepts only a connection that waits (the server's accept would block).
            pollfd waiting{server.GetSocket(), POLLIN, 0};
            if (!took && ::poll(&waiting, 1, 0) > 0) {
                server.IsConnected();
                took = true;
                ++accepted;
                server.CloseClient();
            }
            if (took && client.GetSocket() < 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    const std::string retry = "PersistentStreamConduit: Retrying connection attempt to 127.0.0.1\n";
    const std::string warning = "127.0.0.1:" + std::to_string(server.GetPort()) + " closed the connection within 5 s";
    ASSERT_TRUE(takeAndClose());
    EXPECT_EQ(log.count(warning), 1);
    // The clock stands: however often the client is polled, no new attempt.
    char c;
    for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.Read(&c, 1), 0);
    }
    EXPECT_EQ(diagnostics.count(retry), 0);
    clock.advance(4900);
    client.IsConnected();
    EXPECT_EQ(diagnostics.count(retry), 0);
    // Each further 5 s: one attempt, one connection, closed again; the WARNING held back.
    for (int round = 1; round <= 11; ++round) {
        SCOPED_TRACE(round);
        clock.advance(100);
        ASSERT_TRUE(takeAndClose());
        EXPECT_EQ(diagnostics.count(retry), round);
        EXPECT_EQ(accepted, round + 1);
        clock.advance(4900);
    }
    EXPECT_EQ(log.count(warning), 1);
    // A minute after the first: said again, with the closes held back since.
    clock.advance(100);
    ASSERT_TRUE(takeAndClose());
    EXPECT_EQ(log.count(warning), 2);
    EXPECT_TRUE(log.contains("(11 more such closes since the last warning")) << ::testing::PrintToString(log.lines());
}

TEST(DatagramConduit, ServerAnswersWhoeverSentLast) {
    DatagramConduit server(0);
    server.SetBindAddress("127.0.0.1");
    ASSERT_TRUE(server.Open(nullptr));
    EXPECT_TRUE(server.IsConnected());
    server.SetWriteDelay(0);
    DatagramConduit one(server.GetPort()), two(server.GetPort());
    ASSERT_TRUE(one.Open("127.0.0.1"));
    ASSERT_TRUE(two.Open("127.0.0.1"));
    EXPECT_TRUE(one.IsConnected());
    one.SetWriteDelay(0);
    two.SetWriteDelay(0);

    ASSERT_EQ(one.Write("one", 3), 3);
    EXPECT_EQ(readFor(server, 3), "one");
    ASSERT_EQ(server.Write("r1", 2), 2);
    EXPECT_EQ(readFor(one, 2), "r1");

    ASSERT_EQ(two.Write("two", 3), 3);
    EXPECT_EQ(readFor(server, 3), "two");
    ASSERT_EQ(server.Write("r2", 2), 2);
    EXPECT_EQ(readFor(two, 2), "r2");
    char c;
    EXPECT_EQ(one.Read(&c, 1), 0);

    EXPECT_FALSE(one.IsShared());
}

TEST(MulticastConduit, MembersOnThisMachineHearTheGroup) {
    const uint16_t port = freePort(SOCK_DGRAM);
    if (!multicastOnLoopbackWorks(0xE0070707u, port)) GTEST_SKIP() << "no multicast on the loopback interface";
    MulticastConduit listener(port), speaker(port);
    listener.SetBindAddress("127.0.0.1");
    speaker.SetBindAddress("127.0.0.1");
    ASSERT_TRUE(listener.Open("224.7.7.7"));
    ASSERT_TRUE(speaker.Open("224.7.7.7"));
    EXPECT_TRUE(listener.IsShared());
    EXPECT_STREQ(listener.GetGroupText(), "224.7.7.7");
    EXPECT_STREQ(listener.GetPeerAddressText(), "224.7.7.7");
    speaker.SetWriteDelay(0);
    ASSERT_EQ(speaker.Write("host", 4), 4);
    EXPECT_EQ(readFor(listener, 4), "host");
    EXPECT_EQ(readFor(speaker, 4), "host");  // loopback on: the sender hears itself
    EXPECT_TRUE(listener.Close());
    EXPECT_EQ(listener.GetGroupText(), nullptr);
    EXPECT_FALSE(listener.Close());
}
