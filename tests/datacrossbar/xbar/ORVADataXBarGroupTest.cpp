// Two whole crossbars on 127.0.0.1 in one process exchanging messages over group connections:
// a multicast group that both open on the same group IPv4 and port, and UDP groups whose
// messages name their destination socket address and report their sender's.
#include "../MulticastProbe.h"
#include "ORVAPhyFrame.h"
#include "XBarTestCrossbar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace xbartest;

namespace {

std::vector<uint8_t> pattern(int32_t n, uint8_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 11);
    return v;
}

// The next message of a connection, with a bounded number of timed reads (the owner channel
// waits 100 ms per read). `from`, when given, receives the sender's socket address.
int receiveBounded(ORVADataXBarContext* x, int32_t connection, std::vector<uint8_t>* out, int32_t* code,
                   ORVASocketAddress* from = nullptr) {
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    for (int i = 0; i < 200; ++i) {
        ORVADataXBarMessage m{from, buffer.data(), static_cast<int32_t>(buffer.size())};
        const int n = receiveORVADataXBarMessage(x, connection, code, &m);
        if (n >= 0) {
            out->assign(buffer.begin(), buffer.begin() + n);
            return n;
        }
    }
    return -1;
}

class GroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ownGroup(&signallingGroup, &signallingPort);
        ASSERT_NE(signallingPort, 0);
        if (!multicastOnLoopbackWorks(signallingGroup, signallingPort)) {
            GTEST_SKIP() << "multicast on the loopback interface does not work in this environment";
        }
        ASSERT_TRUE(a.init(61, signallingGroup, signallingPort, false));
        ASSERT_TRUE(b.init(62, signallingGroup, signallingPort, false));
        ASSERT_EQ(startORVADataXBar(a.x), 0);
        ASSERT_EQ(startORVADataXBar(b.x), 0);
    }
    void TearDown() override {
        // Release stops every thread of both crossbars, the group paths' pumps among them.
        for (TestCrossbar* node : {&a, &b}) {
            if (node->x != nullptr) {
                EXPECT_EQ(releaseORVADataXBar(node->x), 0);
            }
        }
        deleteORVADataXBar(a.x);
        deleteORVADataXBar(b.x);
        a.x = b.x = nullptr;
        for (ORVAPhyChannel* c : channels) deleteORVAPhyChannel(c);
    }
    // Gives the connection an owner channel, which is where its received messages go.
    void own(TestCrossbar& node, int32_t connection) {
        const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_TIMED, 100000};
        ORVAPhyChannel* channel = newORVAPhyChannel(&cs);
        ASSERT_NE(channel, nullptr);
        channels.push_back(channel);
        const ORVADataXBarConnectionOwner owner{-1, channel};
        ASSERT_EQ(setORVADataXBarConnectionOwner(node.x, connection, &owner), 0);
    }
    uint32_t signallingGroup = 0;
    uint16_t signallingPort = 0;
    TestCrossbar a, b;
    std::vector<ORVAPhyChannel*> channels;
};

TEST_F(GroupTest, MulticastGroupCarriesMessagesBetweenNodesAndBackToTheSender) {
    uint32_t dataGroup = 0;
    uint16_t dataPort = 0;
    ownGroup(&dataGroup, &dataPort);
    ASSERT_NE(dataPort, 0);
    const ORVADataXBarGroupOptions options{dataGroup, dataPort, kLoopback};

    // Each node creates a group of its own (-1) on the same group IPv4 and port.
    ORVADataXBarAddress groupA = -1, groupB = -1;
    const int32_t connA = openORVADataXBarMulticastGroup(a.x, &groupA, &options);
    ASSERT_GE(connA, 0);
    const int32_t connB = openORVADataXBarMulticastGroup(b.x, &groupB, &options);
    ASSERT_GE(connB, 0);
    EXPECT_EQ(getORVADataXBarAddressClass(a.address, groupA), ORVA_ADDRESS_CLASS_MULTICAST);
    EXPECT_EQ(groupA & ~0x7F00, a.address);
    EXPECT_EQ(groupB & ~0x7F00, b.address);
    EXPECT_EQ(getORVADataXBarNeighborType(a.x, groupA), ORVA_ADDRESS_CLASS_MULTICAST);
    ORVADataXBarMulticastGroupRecord r{};
    ASSERT_EQ(getORVADataXBarMulticastGroupRecord(b.x, groupB, &r), 0);
    EXPECT_EQ(r.connection, connB);
    EXPECT_EQ(r.open, 1);
    EXPECT_EQ(r.groupIPv4, dataGroup);
    EXPECT_EQ(r.port, dataPort);
    // An open group is not opened twice.
    ORVADataXBarAddress again = groupA;
    EXPECT_EQ(openORVADataXBarMulticastGroup(a.x, &again, &options), -1);
    own(a, connA);
    own(b, connB);

    // A -> group: B hears it, and so does A (multicast loopback), as the same numbers.
    const std::vector<int16_t> values = {1, -2, 0x0102, 30000};
    ORVADataXBarMessage m{nullptr, reinterpret_cast<uint8_t*>(const_cast<int16_t*>(values.data())), 8};
    ASSERT_GT(sendORVADataXBarMessage(a.x, connA, ORVA_ELEMENT_16, &m), 0);
    std::vector<uint8_t> got;
    int32_t code = -1;
    ASSERT_EQ(receiveBounded(b.x, connB, &got, &code), 8);
    EXPECT_EQ(code, ORVA_ELEMENT_16);
    EXPECT_EQ(std::memcmp(got.data(), values.data(), 8), 0);
    ASSERT_EQ(receiveBounded(a.x, connA, &got, &code), 8);
    EXPECT_EQ(std::memcmp(got.data(), values.data(), 8), 0);

    // B -> group with the largest payload a framed connection takes: A gets it unchanged.
    const std::vector<uint8_t> big = pattern(ORVA_XBAR_MAX_FRAMED_PAYLOAD, 3);
    ORVADataXBarMessage bigMessage{nullptr, const_cast<uint8_t*>(big.data()), static_cast<int32_t>(big.size())};
    ASSERT_GT(sendORVADataXBarMessage(b.x, connB, ORVA_ELEMENT_BYTES, &bigMessage), 0);
    ASSERT_EQ(receiveBounded(a.x, connA, &got, &code), ORVA_XBAR_MAX_FRAMED_PAYLOAD);
    EXPECT_EQ(code, ORVA_ELEMENT_BYTES);
    EXPECT_EQ(got, big);
    ASSERT_EQ(receiveBounded(b.x, connB, &got, &code), ORVA_XBAR_MAX_FRAMED_PAYLOAD);
    EXPECT_EQ(got, big);

    // A short burst from B arrives at A whole and in the order it was sent.
    for (int32_t i = 0; i < 10; ++i) {
        const std::vector<uint8_t> p = pattern(100 + i, static_cast<uint8_t>(i));
        ORVADataXBarMessage s{nullptr, const_cast<uint8_t*>(p.data()), static_cast<int32_t>(p.size())};
        ASSERT_GT(sendORVADataXBarMessage(b.x, connB, ORVA_ELEMENT_BYTES, &s), 0);
    }
    for (int32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(receiveBounded(a.x, connA, &got, &code), 100 + i);
        EXPECT_EQ(got, pattern(100 + i, static_cast<uint8_t>(i)));
    }
}

TEST_F(GroupTest, UdpGroupsSendToNamedAddressesAndReportTheSender) {
    const uint16_t portA = freePort(SOCK_DGRAM);
    const uint16_t portB = freePort(SOCK_DGRAM);
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);
    const int32_t recordA[4] = {0, 0, static_cast<int32_t>(kLoopback), portA};
    const int32_t recordB[4] = {0, 0, static_cast<int32_t>(kLoopback), portB};
    ORVADataXBarAddress groupA = -1, groupB = -1;
    const int32_t connA = openORVADataXBarUDPGroup(a.x, &groupA, recordA);
    ASSERT_GE(connA, 0);
    const int32_t connB = openORVADataXBarUDPGroup(b.x, &groupB, recordB);
    ASSERT_GE(connB, 0);
    EXPECT_EQ(getORVADataXBarAddressClass(a.address, groupA), ORVA_ADDRESS_CLASS_LOCAL_GROUP);
    EXPECT_EQ(getORVADataXBarNeighborType(b.x, groupB), ORVA_ADDRESS_CLASS_LOCAL_GROUP);
    ORVADataXBarLocalGroupRecord r{};
    ASSERT_EQ(getORVADataXBarLocalGroupRecord(b.x, groupB, &r), 0);
    EXPECT_EQ(r.connection, connB);
    EXPECT_EQ(r.inUse, 1);
    own(a, connA);
    own(b, connB);

    // A -> B's socket address; B's receive reports A's socket as the sender.
    ORVASocketAddress toB{};
    ASSERT_EQ(fillORVASocketAddress(&toB, &kLoopback, portB), 0);
    const std::vector<uint8_t> hello = pattern(1000, 5);
    ORVADataXBarMessage m{&toB, const_cast<uint8_t*>(hello.data()), static_cast<int32_t>(hello.size())};
    ASSERT_GT(sendORVADataXBarMessage(a.x, connA, ORVA_ELEMENT_BYTES, &m), 0);
    std::vector<uint8_t> got;
    int32_t code = -1;
    ORVASocketAddress from{};
    ASSERT_EQ(receiveBounded(b.x, connB, &got, &code, &from), 1000);
    EXPECT_EQ(code, ORVA_ELEMENT_BYTES);
    EXPECT_EQ(got, hello);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), kLoopback);
    EXPECT_EQ(ntohs(from.sin_port), portA);

    // B answers to the address it was given, as 32-bit numbers, with the largest payload that
    // travels with an address.
    const int32_t withAddress = ORVA_XBAR_MAX_FRAMED_PAYLOAD - ORVA_ADDRESS_RECORD_BYTES;
    std::vector<int32_t> words(static_cast<size_t>(withAddress / 4));
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<int32_t>(i * 65537) - 7;
    const int32_t answerBytes = static_cast<int32_t>(words.size() * 4);
    ORVADataXBarMessage answer{&from, reinterpret_cast<uint8_t*>(words.data()), answerBytes};
    ASSERT_GT(sendORVADataXBarMessage(b.x, connB, ORVA_ELEMENT_32, &answer), 0);
    ORVASocketAddress back{};
    ASSERT_EQ(receiveBounded(a.x, connA, &got, &code, &back), answerBytes);
    EXPECT_EQ(code, ORVA_ELEMENT_32);
    EXPECT_EQ(std::memcmp(got.data(), words.data(), static_cast<size_t>(answerBytes)), 0);
    EXPECT_EQ(ntohl(back.sin_addr.s_addr), kLoopback);
    EXPECT_EQ(ntohs(back.sin_port), portB);

    // One byte more than travels with an address is refused before anything is queued.
    std::vector<uint8_t> tooBig(static_cast<size_t>(withAddress + 1), 0);
    ORVADataXBarMessage t{&from, tooBig.data(), static_cast<int32_t>(tooBig.size())};
    EXPECT_EQ(sendORVADataXBarMessage(b.x, connB, ORVA_ELEMENT_BYTES, &t), -1);
}

}  // namespace
