// Trees with an inter-service level below a fan-out top, as the service agents build them.
#include "ORVAApplicationProtocol.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVAProtocolAgent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Tree {
    ProtocolAgentNode top{};
    Tree() {
        ProtocolAgentDescriptor d{127, -1, -1, nullptr, 1};
        protocolAgentInit(&top, &d);
        ProtocolAgentNode inter{};
        initInterServiceProtocolAgent(&inter, nullptr);
        ProtocolAgentNode application{};
        initApplicationProtocolAgent(&application, nullptr);
        protocolAgentAddChild(&inter, &application);
        protocolAgentAddChild(&top, &inter);
    }
    ~Tree() { protocolAgentRelease(&top); }
};

// An application event (category 3, code 273, two body words) wrapped in the inter-service
// protocol with a known address block, in network order as it travels in element code 0.
Bytes wireMessage() {
    ProtocolAgentNode xs{};
    initInterServiceProtocolAgent(&xs, nullptr);
    ProtocolAgentNode application{};
    initApplicationProtocolAgent(&application, nullptr);
    protocolAgentAddChild(&xs, &application);
    Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    const uint32_t body[2] = {0x00010002, 7};
    std::memcpy(buffer.data(), body, sizeof body);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t length = appProtoPrependHeader(3, 273, buffer.data(), sizeof body, &capacity);
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), length};
    x.address = AddressBlock{{0x03000001, 0x11, 0x22, 0x02000004, 0x33, 0x44}};
    const int wrapped = wrapXServiceMessage(&xs, &x, 0);
    protocolAgentRelease(&xs);
    if (wrapped != 0) return {};
    buffer.resize(static_cast<size_t>(x.message.length));
    return buffer;
}

TEST(FanOutTree, HeaderWalkLeavesTheAddressBlockToTheInterServiceLevel) {
    Tree tree;
    const Bytes wire = wireMessage();
    ASSERT_EQ(wire.size(), 32u + 4u + 4u + 8u) << "header, address, two sub-headers, body";
    ProtocolAgentNode* inter = protocolAgentFindChild(&tree.top, XSERVICE_PROTOCOL_ID);
    ASSERT_NE(inter, nullptr);
    Bytes viaInter = wire, viaTop = wire;
    ASSERT_EQ(xServiceAgentHeaderToHost(inter, viaInter.data(), int32_t(viaInter.size()), 0), 0);
    ASSERT_EQ(protocolAgentHeaderToHost(&tree.top, viaTop.data(), int32_t(viaTop.size()), 0), 0);
    EXPECT_EQ(viaTop, viaInter);
    ASSERT_EQ(protocolAgentHeaderToNetwork(&tree.top, viaTop.data(), int32_t(viaTop.size()), 0), 0);
    EXPECT_EQ(viaTop, wire) << "and back";
}

TEST(FanOutTree, OnlyAnnouncedRecordsReachTheInterServiceLevel) {
    Tree tree;
    const Bytes wire = wireMessage();
    ASSERT_FALSE(wire.empty());

    // A plain crossbar record followed by other data: refused, nothing written behind it.
    struct {
        ORVADataXBarMessage message;
        uint8_t after[sizeof(AddressBlock) + 4];
    } plain;
    std::memset(plain.after, 0xCC, sizeof plain.after);
    Bytes buffer = wire;
    buffer.resize(PROTOCOL_MESSAGE_BUFFER_SIZE);
    plain.message = ORVADataXBarMessage{nullptr, buffer.data(), int32_t(wire.size())};
    EXPECT_EQ(tree.top.unwrap(&tree.top, &plain.message, 0), -1);
    for (uint8_t b : plain.after) ASSERT_EQ(b, 0xCC);

    // The same bytes as an XServiceMessage through the typed entry: the address arrives.
    buffer = wire;
    buffer.resize(PROTOCOL_MESSAGE_BUFFER_SIZE);
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), int32_t(wire.size())};
    // (The event's own decoder then judges the body; what counts here is the address.)
    protocolAgentUnwrapXService(&tree.top, &x, 0);
    EXPECT_EQ(x.address.word[0], 0x03000001u);
    EXPECT_EQ(x.address.word[3], 0x02000004u);
}

}  // namespace
