/*
 * Exercises UDP signalling and UDP paths over the loopback interface with real sockets. A shared
 * builder makes a 44-byte message in memory, which the tests either write to a daemon's send
 * channel or encode and send themselves. Received frames are then checked by return length, header
 * fields and body values at fixed offsets. Tests that depend on multicast skip themselves where
 * the environment does not support it.
 */
#include "../MulticastProbe.h"
#include "LogCapture.h"
#include "NetworkSupport.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"
#include "ORVAPhy_UDP.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A long-form framed message {kind 0, code 1} with a body of 16-bit values.
std::vector<uint8_t> signalMessage(uint16_t first) {
    // 36 bytes of header followed by four 16-bit values, 44 bytes in all; the offsets used by the
    // tests rely on this layout.
    std::vector<uint8_t> m(36 + 8, 0);
    ORVAPhyMessageHeader h{};
    h.frameKind = 0;
    h.elementCode = 1;
    h.framed = 1;
    h.addressing[0] = 0x00050000;
    std::memcpy(m.data(), &h, sizeof h);
    for (uint16_t i = 0; i < 4; ++i) {
        // The sum is computed as int, so the cast narrows it back to 16 bits; first = 0x1234 gives
        // 0x1234 to 0x1237.
        const uint16_t v = static_cast<uint16_t>(first + i);
        std::memcpy(m.data() + 36 + 2 * i, &v, 2);
    }
    return m;
}

TEST(Signalling, TwoNodesHearEachOtherAndThemselves) {
    LogCapture log;
    const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
    // Probing before any node is created means the skip has nothing to release.
    if (!multicastOnLoopbackWorks(ORVA_SIGNALLING_GROUP, port)) {
        GTEST_SKIP() << "multicast on the loopback interface does not work in this environment";
    }
    const uint32_t group = ORVA_SIGNALLING_GROUP;
    ORVAPhy* phys[2] = {new ORVAPhy{}, new ORVAPhy{}};
    ORVAPhyChannelSettings timed{};
    timed.blocking = ORVA_CHANNEL_TIMED;
    timed.timeoutUs = 100000;
    ORVAPhyChannel* heard[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(initORVAPhy(phys[i]), 0);
        ASSERT_EQ(openORVAPhySignallingDaemon(phys[i], 2, "UDP Signalling Daemon", &group, port, &kLoopback), 2);
        heard[i] = newORVAPhyChannel(&timed);
        // The receiver is attached before the start, so the channel is in place once the node
        // runs.
        getORVAPhyDaemon(phys[i], 2)->receiver = heard[i];
        ASSERT_EQ(startORVAPhy(phys[i]), 0);  // both bind the same group and port
    }
    auto msg = signalMessage(0x1234);
    ORVADataXBarMessage m{nullptr, msg.data(), static_cast<int32_t>(msg.size())};
    // Only node 0 sends, and the result counts the in-memory message, 36 + 8, not the encoded
    // frame.
    ASSERT_EQ(writeORVAPhyChannel(getORVAPhyDaemon(phys[0], 2)->sendChannel, 1, &m), 44);

    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> got(ORVA_PHY_BUFFER_SIZE);
        int n = -1;
        // Delivery is asynchronous, so timed reads are repeated; with a 100000 microsecond
        // timeout, 50 tries wait about 5 seconds at most.
        for (int tries = 0; tries < 50 && n <= 0; ++tries) {
            ORVADataXBarMessage r{nullptr, got.data(), ORVA_PHY_BUFFER_SIZE};
            n = readORVAPhyChannel(heard[i], 0, &r);
        }
        ASSERT_EQ(n, 44) << "node " << i;
        ORVAPhyMessageHeader h;
        std::memcpy(&h, got.data(), sizeof h);
        EXPECT_EQ(h.pathId, 2);
        EXPECT_EQ(h.addressing[0], 0x00050000);
        // With no address attached, the body starts right at offset 36, so offset 36 + 6 holds the
        // fourth value, 0x1234 + 3.
        EXPECT_EQ(h.addressAttached, 0);
        uint16_t v;
        std::memcpy(&v, got.data() + 36 + 6, 2);
        EXPECT_EQ(v, 0x1237);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(releaseORVAPhy(phys[i]), 0);
        // The daemon was given this channel as its receiver, so the channel is deleted only after
        // its node has been released.
        deleteORVAPhyChannel(heard[i]);
        delete phys[i];
    }
}

TEST(UdpPaths, BoundReceiverReportsItsSender) {
    LogCapture log;
    ORVAPhy* phy = new ORVAPhy{};
    ASSERT_EQ(initORVAPhy(phy), 0);
    const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
    const int32_t rx = openORVAPhyUDPReceiverPath(phy, &kLoopback, port);
    ASSERT_GE(rx, 0);
    ORVAPhyPath* p = getORVAPhyPath(phy, rx);
    EXPECT_EQ(p->socket.socketType, ORVA_SOCKET_UDP_RECEIVER);
    EXPECT_EQ(p->ownSendQueue, nullptr);

    // Without a destination and with no peer set, a bound receiver cannot send.
    std::vector<uint8_t> raw = {1, 2, 3, 4};
    ORVADataXBarMessage none{nullptr, raw.data(), 4};
    EXPECT_EQ(sendORVAPhyUDPSocket(&p->socket, &none), -1);

    // A sender socket sends a framed datagram to it; the print names the destination.
    ORVAPhyTCPSocket sender;
    initORVAPhyUDPSocket(&sender, nullptr);
    ASSERT_EQ(openORVAPhyUDPSocket(&sender), 0);
    auto msg = signalMessage(7);
    ORVADataXBarMessage m{nullptr, msg.data(), static_cast<int32_t>(msg.size())};
    // Encoding turns the 44 bytes into a 40-byte frame and updates m to describe it, which is why
    // the send below also returns 40.
    ASSERT_EQ(encodeORVAPhyFrame(&m, nullptr), 40);
    ORVASocketAddress to{};
    fillORVASocketAddress(&to, &kLoopback, port);
    m.address = &to;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendORVAPhyUDPSocket(&sender, &m), 40);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("UDP send To destination = [127.0.0.1 : " + std::to_string(port) + "]\n"), std::string::npos);

    ORVASocketAddress from{};
    std::vector<uint8_t> got(ORVA_PHY_BUFFER_SIZE);
    ORVADataXBarMessage r{&from, got.data(), ORVA_PHY_BUFFER_SIZE};
    // The sender's 4-byte IP and 2-byte port sit between header and body, moving the first body
    // value from offset 36 to 42.
    ASSERT_EQ(receiveORVAPhyFrame(phy, rx, &r), 36 + 6 + 8);
    ORVAPhyMessageHeader h;
    std::memcpy(&h, got.data(), sizeof h);
    EXPECT_EQ(h.addressAttached, 1);
    uint32_t ip;
    uint16_t sport;
    std::memcpy(&ip, got.data() + 36, 4);
    std::memcpy(&sport, got.data() + 40, 2);
    EXPECT_EQ(ip, kLoopback);
    // The test chooses no port for the sender, so it can only check that one was reported.
    EXPECT_NE(sport, 0);
    uint16_t v;
    std::memcpy(&v, got.data() + 42, 2);
    EXPECT_EQ(v, 7);

    // A datagram whose length word is out of range is dropped alone.
    uint8_t bad[20] = {0, 0, 0x27, 0xEB, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0};  // claims 10219
    // These bytes skip the encoder so that the false length reaches the receiver unchanged.
    ORVADataXBarMessage b{&to, bad, 20};
    testing::internal::CaptureStdout();
    sendORVAPhyUDPSocket(&sender, &b);
    testing::internal::GetCapturedStdout();
    // Rebuilding r offers the full buffer again, whatever the previous receive left in it.
    r = {&from, got.data(), ORVA_PHY_BUFFER_SIZE};
    EXPECT_EQ(receiveORVAPhyFrame(phy, rx, &r), -1);
    EXPECT_EQ(p->state.load(), ORVA_PATH_ACTIVE);

    // So is an empty datagram, which anyone may send to the port: UDP has no end of stream,
    // and the path goes on to read the next frame.
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    // kLoopback is in host byte order, so a raw socket call needs the conversion.
    dest.sin_addr.s_addr = htonl(kLoopback);
    dest.sin_port = htons(port);
    // Here 0 means success: a datagram with no payload was sent.
    ASSERT_EQ(::sendto(sender.socket.load(), "", 0, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest), 0);
    r = {&from, got.data(), ORVA_PHY_BUFFER_SIZE};
    EXPECT_EQ(receiveORVAPhyFrame(phy, rx, &r), -1);
    EXPECT_EQ(p->state.load(), ORVA_PATH_ACTIVE);
    msg = signalMessage(9);
    // The earlier encode changed m and msg now holds new contents, so the message must be
    // described afresh before encoding.
    m = {nullptr, msg.data(), static_cast<int32_t>(msg.size())};
    ASSERT_EQ(encodeORVAPhyFrame(&m, nullptr), 40);
    m.address = &to;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendORVAPhyUDPSocket(&sender, &m), 40);
    testing::internal::GetCapturedStdout();
    r = {&from, got.data(), ORVA_PHY_BUFFER_SIZE};
    ASSERT_EQ(receiveORVAPhyFrame(phy, rx, &r), 36 + 6 + 8);
    std::memcpy(&v, got.data() + 42, 2);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(p->state.load(), ORVA_PATH_ACTIVE);

    EXPECT_EQ(closeORVAPhyUDPSocket(&sender), 0);
    // A second close of the same socket is reported as -1.
    EXPECT_EQ(closeORVAPhyUDPSocket(&sender), -1);
    EXPECT_EQ(releaseORVAPhy(phy), 0);
    delete phy;
}

TEST(UdpPaths, MulticastPathClosesOnce) {
    LogCapture log;
    ORVAPhy* phy = new ORVAPhy{};
    ASSERT_EQ(initORVAPhy(phy), 0);
    const uint32_t group = ORVA_SIGNALLING_GROUP;
    const int32_t id = openORVAPhyMulticastPath(phy, &group, freeLoopbackPort(SOCK_DGRAM), &kLoopback);
    if (id < 0) {
        // GTEST_SKIP returns from the test at once, so the cleanup has to come first.
        releaseORVAPhy(phy);
        delete phy;
        GTEST_SKIP() << "joining a multicast group on the loopback interface is not possible here";
    }
    ORVAPhyPath* p = getORVAPhyPath(phy, id);
    EXPECT_NE(p->ownSendQueue, nullptr);
    EXPECT_EQ(closeORVAPhyPath(phy, id, nullptr), 0);
    // p is still read after the close, so a path's entry must stay valid until the whole phy is
    // released.
    EXPECT_EQ(p->state.load(), ORVA_PATH_CLOSED);
    EXPECT_EQ(p->socket.socket.load(), -1);
    EXPECT_EQ(closeORVAPhyPath(phy, id, nullptr), -1);
    EXPECT_EQ(releaseORVAPhy(phy), 0);
    delete phy;
}

}  // namespace
