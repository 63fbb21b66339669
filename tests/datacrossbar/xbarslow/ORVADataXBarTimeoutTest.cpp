// A connect whose peer never answers fails after the 5 s handshake time-out, and its
// connection is closed. Takes about 5 s.
#include "../xbar/XBarTestCrossbar.h"

#include <gtest/gtest.h>

using namespace xbartest;

namespace {

TEST(XBarTimeoutTest, SilentPeerFailsTheConnectAfterTheHandshakeTimeOut) {
    uint32_t group = 0;
    uint16_t port = 0;
    ownGroup(&group, &port);
    TestCrossbar a, b;
    ASSERT_TRUE(a.init(61, group, port, false));
    ASSERT_TRUE(b.init(62, group, port, false));
    TestService service;
    ASSERT_TRUE(service.init(b.x, 3));
    ASSERT_EQ(startORVADataXBar(a.x), 0);
    ASSERT_EQ(startORVADataXBar(b.x), 0);
    // B is there (announcements, node handshake) but its flow control never answers.
    EXPECT_EQ(stopORVADataXBarFlowControl(getORVADataXBarFlowControl(b.x)), 0);
    ASSERT_TRUE(waitFor([&] { return a.knowsDaemonOf(b); }));

    ORVATimeValue started{};
    getORVATime(&started);
    const ORVADataXBarConnectOptions options{-1, 0, 0, 0, 3};
    const int32_t destination = b.address;
    EXPECT_EQ(connectORVADataXBar(a.x, &destination, &options), -1);
    int elapsedMs = 0;
    getORVAElapsedMs(&started, &elapsedMs);
    EXPECT_GE(elapsedMs, 4000);  // the wait lasts its 5 s; nothing answered early
    EXPECT_EQ(a.connectionCount(), 0);
    EXPECT_TRUE(service.opens().empty());

    a.release();
    b.release();
    service.release();
}

}  // namespace
