/*
 * Checks how phy frames, crossbar messages, addresses, session handles and raw bytes are laid out,
 * by comparing results with bytes and lengths written out by hand. Encoding and decoding both work
 * in place: a message holds a pointer and a length, and the header in front of the body is swapped
 * for one of another size, which moves the body. Because of that, tests give their buffers spare
 * room and save or rewrite bytes that an earlier call has changed. Host-side headers are in host
 * byte order, while frames on the wire are big-endian.
 */
#include "ORVAByteOrder.h"
#include "ORVAPhyFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds the expected wire image one byte at a time, so the comparison holds on a host of either
// byte order.
std::vector<uint8_t> be(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) orva_bytes::storeBE32(out.data() + 4 * i++, w);
    return out;
}

// Copies with memcpy because an offset need not be aligned; the caller must leave four bytes from
// `offset` on.
void putHost(std::vector<uint8_t>& buf, size_t offset, int32_t v) { std::memcpy(buf.data() + offset, &v, 4); }
int32_t getHost(const std::vector<uint8_t>& buf, size_t offset) {
    int32_t v;
    std::memcpy(&v, buf.data() + offset, 4);
    return v;
}

// A long-form phy message {kind, code, path, framed, words} with `body` behind it.
std::vector<uint8_t> longMessage(int32_t kind, int32_t code, int32_t path, uint8_t framed,
                                 const std::vector<uint8_t>& body, size_t room = 64) {
    // `room` is slack for in-place growth: with a 100-byte body the buffer has 36 + 100 + 64 = 200
    // bytes, enough for the 142 that decoding with a sender yields.
    std::vector<uint8_t> buf(ORVA_PHY_LONG_HEADER_BYTES + body.size() + room, 0xEE);
    ORVAPhyMessageHeader h{};
    h.frameKind = kind;
    h.elementCode = code;
    h.pathId = path;
    h.framed = framed;
    // 0x01020304 has four different bytes, so a wrong byte order shows; -1 and 0x7FFFFFFF check
    // that the sign and the extreme value survive.
    h.addressing[0] = 0x01020304;
    h.addressing[1] = -1;
    h.addressing[2] = 7;
    h.addressing[3] = 0x7FFFFFFF;
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + sizeof h, body.data(), body.size());
    return buf;
}

TEST(ORVAPhyFrame, ShortKindEncodesToGoldenBytes) {
    // 20-byte payload as kind 1, code 2: 36 bytes on the wire, five big-endian words.
    std::vector<uint8_t> buf(64, 0);
    // The host-side short header takes 12 bytes: kind at 0, code at 4, path id at 8. With the
    // 20-byte payload that gives the length of 32 passed below.
    putHost(buf, 0, 1);
    putHost(buf, 4, 2);
    // Path id 17 does not travel: the wire header holds total length, header length, kind and
    // code. Decoding therefore puts its own argument, 9, in this place.
    putHost(buf, 8, 17);
    const uint32_t words[5] = {0x11223344, 0x55667788, 1, 0xFFFFFFFE, 0x80000000};
    std::memcpy(buf.data() + 12, words, sizeof words);
    ORVADataXBarMessage m{nullptr, buf.data(), 32};

    // The 12-byte header becomes a 16-byte one, so 32 grows to 36 and the payload moves up by four
    // bytes.
    ASSERT_EQ(encodeORVAPhyFrame(&m, nullptr), 36);
    EXPECT_EQ(m.length, 36);
    std::vector<uint8_t> expected = be({0x24, 0x10, 1, 2, 0x11223344, 0x55667788, 1, 0xFFFFFFFE, 0x80000000});
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 36), expected);

    // And back: a short header with the receiving path's id and the words in host order.
    ASSERT_EQ(decodeORVAPhyFrame(&m, 9), 32);
    EXPECT_EQ(getHost(buf, 0), 1);
    EXPECT_EQ(getHost(buf, 4), 2);
    EXPECT_EQ(getHost(buf, 8), 9);
    EXPECT_EQ(std::memcmp(buf.data() + 12, words, sizeof words), 0);
}

TEST(ORVAPhyFrame, RawLongMessageGoesOutAsBareBody) {
    std::vector<uint8_t> body = {1, 2, 3, 4, 5};
    // Codes 0 and 3 both leave the body's bytes as they are, so the same expected body serves for
    // both.
    for (int32_t code : {0, 3}) {
        auto buf = longMessage(3, code, 4, 0, body);
        ORVADataXBarMessage m{nullptr, buf.data(), static_cast<int32_t>(ORVA_PHY_LONG_HEADER_BYTES + body.size())};
        int32_t path = -1;
        // With `framed` at 0 the 36-byte header is dropped and nothing replaces it: 41 bytes in, 5
        // out. The path id would be lost with it, so it is handed back through the second
        // argument.
        ASSERT_EQ(encodeORVAPhyFrame(&m, &path), 5) << code;
        EXPECT_EQ(path, 4);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), body);
    }
}

TEST(ORVAPhyFrame, FramedLongMessageRoundTripsWithAndWithoutSender) {
    std::vector<uint8_t> body(100);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
    auto buf = longMessage(0, 0, 12, 1, body);
    ORVADataXBarMessage m{nullptr, buf.data(), 136};
    int32_t path = -1;
    // The 36-byte host header gives way to a 32-byte wire header: 136 - 36 + 32 = 132.
    ASSERT_EQ(encodeORVAPhyFrame(&m, &path), 132);
    EXPECT_EQ(path, 12);
    auto head = be({132, 32, 0, 0, 0x01020304, 0xFFFFFFFF, 7, 0x7FFFFFFF});
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 32), head);
    // Decoding overwrites the buffer, so the frame is saved here for the second decode below.
    const std::vector<uint8_t> wire(buf.begin(), buf.begin() + 132);

    // No sender (TCP): 36-byte header, flag 0, 136 bytes.
    ORVADataXBarMessage tcp{nullptr, buf.data(), 132};
    // The path id comes from the argument, so 5 is expected here and not the sender's 12.
    ASSERT_EQ(decodeORVAPhyFrame(&tcp, 5), 136);
    ORVAPhyMessageHeader h;
    std::memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.frameKind, 0);
    EXPECT_EQ(h.pathId, 5);
    EXPECT_EQ(h.framed, 1);
    EXPECT_EQ(h.addressAttached, 0);
    EXPECT_EQ(h.addressing[1], -1);
    EXPECT_EQ(h.addressing[3], 0x7FFFFFFF);
    EXPECT_EQ(std::memcmp(buf.data() + 36, body.data(), body.size()), 0);

    // With a sender (bound UDP receiver): 142 bytes, flag 1, address record at 36.
    std::copy(wire.begin(), wire.end(), buf.begin());
    ORVASocketAddress from{};
    const uint32_t ip = 0x7F000001;
    ASSERT_EQ(fillORVASocketAddress(&from, &ip, 55558), 0);
    ORVADataXBarMessage udp{&from, buf.data(), 132};
    // The address record adds four bytes of IP and two of port: 36 + 6 + 100 = 142. The body then
    // starts at 42.
    ASSERT_EQ(decodeORVAPhyFrame(&udp, 2), 142);
    std::memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.addressAttached, 1);
    // The record holds IP and port in host order, so they compare directly with the values given
    // to fillORVASocketAddress.
    uint32_t gotIp;
    uint16_t gotPort;
    std::memcpy(&gotIp, buf.data() + 36, 4);
    std::memcpy(&gotPort, buf.data() + 40, 2);
    EXPECT_EQ(gotIp, ip);
    EXPECT_EQ(gotPort, 55558);
    EXPECT_EQ(std::memcmp(buf.data() + 42, body.data(), body.size()), 0);
}

// Kind 0 needs a 32-byte header and kind 1 a 16-byte one, so a header length of 16 is refused for
// the first and 12 for the second.
TEST(ORVAPhyFrame, DecoderRefusesBadHeaders) {
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"kind above 3", be({16, 16, 4, 0})},
        {"short header for kind 1", be({16, 12, 1, 0})},
        {"short header for kind 0", be({32, 16, 0, 0, 0, 0, 0, 0})},
        {"header length past the data", be({20, 24, 1, 0, 0})},
        {"header length not a multiple of 4", be({20, 18, 1, 0, 0})},
        {"fewer than 16 bytes", {0, 0, 0, 12, 0, 0, 0, 12}},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> buf = c.frame;
        // The buffer gets 16 extra bytes but the message keeps the frame's own length. A 24-byte
        // header in a 20-byte frame must thus be refused by the length, although the memory behind
        // it exists.
        buf.resize(buf.size() + 16);
        ORVADataXBarMessage m{nullptr, buf.data(), static_cast<int32_t>(c.frame.size())};
        EXPECT_EQ(decodeORVAPhyFrame(&m, 0), -1) << c.what;
    }
    EXPECT_EQ(decodeORVAPhyFrame(nullptr, 0), -1);
}

TEST(ORVAPhyFrame, EncoderRefusesWhatNoReceiverWouldTake) {
    std::vector<uint8_t> buf(10300, 0);
    putHost(buf, 0, 2);
    putHost(buf, 4, 0);
    // The short header grows by four bytes in encoding, so a length of maximum - 4 lands exactly
    // on the limit and maximum - 3 goes one byte over.
    ORVADataXBarMessage ok{nullptr, buf.data(), ORVA_PHY_MAX_FRAME - 4};  // 10218 on the wire
    EXPECT_EQ(encodeORVAPhyFrame(&ok, nullptr), ORVA_PHY_MAX_FRAME);
    // The successful encode left the frame's total length at offset 0, so the kind has to be
    // written again.
    putHost(buf, 0, 2);
    ORVADataXBarMessage big{nullptr, buf.data(), ORVA_PHY_MAX_FRAME - 3};
    EXPECT_EQ(encodeORVAPhyFrame(&big, nullptr), -1);
    putHost(buf, 0, 4);
    ORVADataXBarMessage badKind{nullptr, buf.data(), 20};
    EXPECT_EQ(encodeORVAPhyFrame(&badKind, nullptr), -1);
}

TEST(ORVAPhyFrame, ElementConversionTable) {
    struct Case {
        int32_t code;
        std::vector<uint8_t> in;
        int result;
        std::vector<uint8_t> out;
    };
    // Takes the bytes of 0x0102 as this host stores them, for example {2, 1} on a little-endian
    // machine; the converted form is {1, 2} on every host.
    const uint16_t h16 = 0x0102;
    uint8_t host16[2];
    std::memcpy(host16, &h16, 2);
    const uint32_t h32 = 0x01020304;
    uint8_t host32[4];
    std::memcpy(host32, &h32, 4);
    Case cases[] = {
        {1, {host16[0], host16[1]}, 0, {0x01, 0x02}},
        {2, {host32[0], host32[1], host32[2], host32[3]}, 0, {1, 2, 3, 4}},
        {1, {1, 2, 3}, -1, {1, 2, 3}},          // odd body stays unconverted
        {2, {1, 2, 3, 4, 5, 6}, -1, {1, 2, 3, 4, 5, 6}},
        {0, {1, 2, 3}, 0, {1, 2, 3}},
        {3, {1, 2, 3, 4}, 0, {1, 2, 3, 4}},
        {4, {1, 2, 3, 4}, 0, {1, 2, 3, 4}},
        {5, {1, 2, 3, 4}, -1, {1, 2, 3, 4}},
        {-1, {1, 2}, -1, {1, 2}},
    };
    // Each row runs in both directions with the same expected result. Where the result is -1, `in`
    // equals `out`, which shows that a refused conversion leaves the bytes alone.
    for (auto& c : cases) {
        auto bytes = c.in;
        EXPECT_EQ(hostToNetORVAElements(bytes.data(), static_cast<int32_t>(bytes.size()), c.code), c.result) << c.code;
        EXPECT_EQ(bytes, c.out) << c.code;
        EXPECT_EQ(netToHostORVAElements(bytes.data(), static_cast<int32_t>(bytes.size()), c.code), c.result);
        EXPECT_EQ(bytes, c.in) << c.code;
    }
    // Zero bytes are refused too, although zero is a multiple of the element size.
    uint8_t none[4] = {};
    EXPECT_EQ(hostToNetORVAElements(none, 0, 2), -1);
}

// Three bytes cannot be split into 16-bit elements, yet the frame still goes through: 12 + 3
// becomes 16 + 3 and back, with the body untouched both ways.
TEST(ORVAPhyFrame, OddBodyTravelsUnconverted) {
    std::vector<uint8_t> buf(64, 0);
    putHost(buf, 0, 2);
    putHost(buf, 4, 1);
    const uint8_t body[3] = {0xA1, 0xB2, 0xC3};
    std::memcpy(buf.data() + 12, body, 3);
    ORVADataXBarMessage m{nullptr, buf.data(), 15};
    ASSERT_EQ(encodeORVAPhyFrame(&m, nullptr), 19);
    EXPECT_EQ(std::memcmp(buf.data() + 16, body, 3), 0);
    ASSERT_EQ(decodeORVAPhyFrame(&m, 0), 15);
    EXPECT_EQ(std::memcmp(buf.data() + 12, body, 3), 0);
}

// The node sits above bit 16, a group in bits 8 to 15 and a further number in the low byte. Group
// 0x81 under the own node gives class 6, group 3 under node 7 gives class 5. Another node without
// a group, a group together with a low byte, or node 0 gives -1.
TEST(ORVAPhyFrame, AddressClassesOfNodeFive) {
    const ORVADataXBarAddress node = 5 << 16;
    struct Case {
        ORVADataXBarAddress address;
        int32_t cls;
    } cases[] = {
        {(5 << 16) | 3, 3},
        {5 << 16, 3},
        {(5 << 16) | (0x81 << 8), 6},
        {(7 << 16) | (3 << 8), 5},
        {7 << 16, -1},
        {(7 << 16) | 3, -1},
        {(5 << 16) | (0x81 << 8) | 1, -1},
        {3 << 8, -1},
        {makeORVADataXBarLocalGroupAddress(node, 2), 6},
        {makeORVADataXBarMulticastAddress(node, 9), 5},
    };
    for (auto& c : cases) {
        EXPECT_EQ(getORVADataXBarAddressClass(node, c.address), c.cls) << std::hex << c.address;
    }
}

// The service type fills the top byte and the agent index the low 16 bits. Both are read back as
// signed numbers, so 0xFFFF returns as -1 and 0x80 as -128.
TEST(ORVAPhyFrame, SessionHandles) {
    EXPECT_EQ(makeORVASessionHandle(2, 5), 0x02000005);
    EXPECT_EQ(getORVASessionServiceType(0x02000005), 2);
    EXPECT_EQ(getORVASessionAgentIndex(0x02000005), 5);
    EXPECT_EQ(getORVASessionAgentIndex(makeORVASessionHandle(3, 0xFFFF)), -1);
    EXPECT_EQ(getORVASessionServiceType(makeORVASessionHandle(0x80, 1)), -128);
}

TEST(ORVAPhyFrame, CrossbarMessageHeader) {
    std::vector<uint8_t> buf(64, 0);
    const uint8_t payload[4] = {9, 8, 7, 6};
    std::memcpy(buf.data(), payload, 4);
    ORVADataXBarMessage m{nullptr, buf.data(), 4};
    // A 16-byte header goes in front of the four payload bytes, and an element code of -1 is
    // stored as 2.
    ASSERT_EQ(addORVADataXBarMessageHeader(&m, -1), 20);
    ORVADataXBarMessageHeader h;
    std::memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.connection, 0);
    EXPECT_EQ(h.elementCode, 2);
    EXPECT_EQ(h.addressFollows, 0);
    EXPECT_EQ(h.one, 1);
    int32_t code = -5;
    ORVASocketAddress sa{};
    // Starts from a non-null address so that the null expected after the call proves it was
    // cleared, as no address record follows the header.
    m.address = &sa;
    ASSERT_EQ(removeORVADataXBarMessageHeader(&code, &m), 4);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(m.address, nullptr);
    EXPECT_EQ(std::memcmp(buf.data(), payload, 4), 0);

    // With an address record following: the socket address is filled from it.
    ORVADataXBarMessageHeader withAddr{33, 1, 1, 1};
    std::memcpy(buf.data(), &withAddr, sizeof withAddr);
    const uint32_t ip = 0x0A000001;
    const uint16_t port = 4242;
    std::memcpy(buf.data() + 16, &ip, 4);
    std::memcpy(buf.data() + 20, &port, 2);
    std::memcpy(buf.data() + 22, payload, 4);
    // Both fields are set afresh because the last call changed them. The length is 16 header bytes
    // + 6 address bytes + 4 payload bytes = 26.
    m = {&sa, buf.data(), 26};
    ASSERT_EQ(removeORVADataXBarMessageHeader(&code, &m), 4);
    EXPECT_EQ(code, 1);
    // The record is in host order but a socket address holds network order, hence the conversion
    // before comparing.
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), ip);
    EXPECT_EQ(ntohs(sa.sin_port), port);
    // Ten bytes cannot hold the 16-byte header.
    m = {nullptr, buf.data(), 10};
    EXPECT_EQ(removeORVADataXBarMessageHeader(&code, &m), -1);
}

TEST(ORVAByteOrder, CheckedReadsAndWritesStayInBounds) {
    uint8_t b[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    uint32_t v = 0;
    EXPECT_TRUE(orva_bytes::readBE32(b, 6, 2, &v));
    EXPECT_EQ(v, 0x56789ABCu);
    EXPECT_FALSE(orva_bytes::readBE32(b, 6, 3, &v));
    // Adding 4 to SIZE_MAX - 1 wraps round to 2, so a plain `offset + 4 <= size` test would let
    // this read through.
    EXPECT_FALSE(orva_bytes::readBE32(b, 6, SIZE_MAX - 1, &v));
    uint16_t s = 0;
    EXPECT_TRUE(orva_bytes::readBE16(b, 6, 4, &s));
    EXPECT_EQ(s, 0x9ABC);
    EXPECT_FALSE(orva_bytes::writeBE16(b, 6, 5, 1));
    // 1.0f is 0x3F800000 in IEEE 754 single precision, which gives the two leading bytes checked
    // next.
    EXPECT_TRUE(orva_bytes::writeBEFloat(b, 6, 0, 1.0f));
    EXPECT_EQ(b[0], 0x3F);
    EXPECT_EQ(b[1], 0x80);
    float f = 0;
    EXPECT_TRUE(orva_bytes::readBEFloat(b, 6, 0, &f));
    EXPECT_EQ(f, 1.0f);
}

}  // namespace
