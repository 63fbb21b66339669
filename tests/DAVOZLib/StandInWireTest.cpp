// The host stand-in's frame codec and the library's are written apart; each must read what the
// other writes.
#include "DAVOZFrame.h"
#include "DavozWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace davoz;

namespace {

// One packet as plain fields, before size, checksum and stuffing are added, so both codecs can be
// fed from and checked against the same data.
struct Case {
    uint16_t sequence;
    std::string name;
    uint8_t type;
    std::vector<uint8_t> value;
};

// Several cases put 0x0A, the byte that ends a frame, where a codec could take it for the end. The
// unstuffed total is 6 + name + 1 + value + 1 bytes: "XY" gives 6 + 2 + 1 + 0 + 1 = 10 and has
// sequence 10 too, "N" with its one value byte also gives 10, and "EVT" gives 501 before stuffing.
std::vector<Case> cases() {
    return {
        {1, "PING", 0, {}},
        {8, "HR", 2, {0x00, 0x00, 0x90, 0x42}},
        {10, "XY", 0, {}},                        // total 10: the size byte is a newline
        {255, "hcr", 1, {0x0A, 0x00}},            // a newline in the value
        {9, "TEXT", 3, {'a', 0x0A, 0x0A, 'b', 0}},
        {1, "EVT", 0, std::vector<uint8_t>(490, 0x0A)},
        {12, "N", 0, {0x0A}},
    };
}

}  // namespace

TEST(StandInWire, LibraryFramesReadByTheStandIn) {
    davozhost::FrameReader reader;
    std::vector<uint8_t> stream;
    for (const Case& c : cases()) {
        std::vector<uint8_t> frame(DAVOZ_MAX_FRAME);
        const int n = buildDAVOZFrame(frame.data(), DAVOZ_MAX_FRAME, c.sequence, c.name.c_str(), c.type,
                                      c.value.empty() ? nullptr : c.value.data(), static_cast<uint16_t>(c.value.size()));
        if (n == 0) continue;  // too long once stuffed: the library does not send it
        stream.insert(stream.end(), frame.begin(), frame.begin() + n);
    }
    // One byte at a time, as a slow link would deliver it.
    std::vector<davozhost::WirePacket> got;
    // The reader has to keep a half-received frame between calls; the inner loop drains it after
    // each byte.
    for (uint8_t b : stream) {
        reader.feed(&b, 1);
        davozhost::WirePacket p;
        while (reader.next(&p)) got.push_back(p);
    }
    EXPECT_EQ(reader.dropped(), 0u);
    // k counts packets, not cases: a case the library refused to build left nothing in the stream,
    // so the build is repeated below to skip the same ones.
    size_t k = 0;
    for (const Case& c : cases()) {
        std::vector<uint8_t> probe(DAVOZ_MAX_FRAME);
        if (buildDAVOZFrame(probe.data(), DAVOZ_MAX_FRAME, c.sequence, c.name.c_str(), c.type,
                            c.value.empty() ? nullptr : c.value.data(), static_cast<uint16_t>(c.value.size())) == 0) {
            continue;
        }
        ASSERT_LT(k, got.size());
        EXPECT_EQ(got[k].sequence, c.sequence) << c.name;
        EXPECT_EQ(got[k].name, c.name);
        EXPECT_EQ(got[k].type, c.type) << c.name;
        EXPECT_EQ(got[k].value, c.value) << c.name;
        ++k;
    }
    EXPECT_EQ(k, got.size());
}

// The reverse direction, one frame at a time. The closing byte-for-byte check pins the layout
// itself: "PING" takes 6 + 4 + 1 + 0 + 1 = 12 bytes, the 0x0C in second place.
TEST(StandInWire, StandInFramesReadByTheLibrary) {
    for (const Case& c : cases()) {
        const std::vector<uint8_t> frame = davozhost::encodeFrame(c.sequence, c.name, c.type, c.value);
        ASSERT_FALSE(frame.empty()) << c.name;
        if (frame.size() > static_cast<size_t>(DAVOZ_MAX_FRAME)) continue;  // beyond a connection's buffer
        std::vector<uint8_t> held = frame;
        const DAVOZFrameScan scan = scanDAVOZFrame(held.data(), held.size(), false);
        ASSERT_EQ(scan.status, DAVOZ_FRAME_OK) << c.name;
        // The scan reports the length with stuffing, so it must span the whole encoded frame.
        EXPECT_EQ(static_cast<size_t>(scan.stuffedLength), frame.size());
        DAVOZFrameFields f{};
        ASSERT_TRUE(unstuffDAVOZFrame(held.data(), scan, &f));
        EXPECT_EQ(f.sequence, c.sequence);
        EXPECT_EQ(std::string(f.name), c.name);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(std::vector<uint8_t>(f.value, f.value + f.valueSize), c.value);
    }
    // The golden "PING" frame, written by the stand-in.
    EXPECT_EQ(davozhost::encodeFrame(1, "PING", 0, {}),
              (std::vector<uint8_t>{0x45, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x50, 0x49, 0x4E, 0x47, 0x00, 0x0A}));
}

TEST(StandInWire, StandInReaderDropsBrokenFramesAndKeepsGoing) {
    davozhost::FrameReader reader;
    std::vector<uint8_t> bad = davozhost::encodeFrame(1, "BAD", 0, {1, 2, 3});
    // Flipping one bit here leaves the size and the closing newline intact, so only the checksum
    // can give the frame away.
    bad[0] ^= 0x01;  // checksum
    const std::vector<uint8_t> good = davozhost::encodeFrame(1, "GOOD", 0, {});
    std::vector<uint8_t> stream{'g', 'a', 'r', 'b', 'a', 'g', 'e', 0x0A};
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), good.begin(), good.end());
    reader.feed(stream.data(), stream.size());
    davozhost::WirePacket p;
    ASSERT_TRUE(reader.next(&p));
    EXPECT_EQ(p.name, "GOOD");
    EXPECT_FALSE(reader.next(&p));
    // Drops are counted per discarded stretch, not per byte: the garbage line is one, the broken
    // frame the other.
    EXPECT_EQ(reader.dropped(), 2u);
}
