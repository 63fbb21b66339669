/*
 * Checks the value rules of packets and the frame format that carries them as bytes. A frame is
 * built from a sequence number, a name, a type and a value, with newline bytes doubled. The
 * scanner finds the end of a frame in a buffer and judges its size, end and checksum; unstuffing
 * then needs that scan result to take the fields out. The packet classes hold the same kind of
 * names, types and low-byte-first values and convert between integers, floats and text.
 */
#include "DAVOZBytes.h"
#include "DAVOZFrame.h"
#include "DAVOZPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace davoz;

namespace {

// Takes two hex digits and skips one separator, so "0a 0b" gives 10 and 11. The condition amounts
// to i < text.size(), which lets the last pair stand without a space after it.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size() + 1; i += 3) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> build(uint16_t sequence, const char* name, int32_t type, const std::vector<uint8_t>& value,
                           int capacity = DAVOZ_MAX_FRAME) {
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    // The builder returns the stuffed length, or 0 when it refuses, so a refusal comes back as an
    // empty vector.
    const int n = buildDAVOZFrame(buffer.data(), capacity, sequence, name, type, value.empty() ? nullptr : value.data(),
                                  static_cast<uint16_t>(value.size()));
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

}  // namespace

// Before stuffing, a frame is a checksum byte, the total size and the sequence in two bytes each
// with the low byte first, a type byte, the name with its NUL, the value and a closing newline.
// For PING the total is 1 + 2 + 2 + 1 + 5 + 0 + 1 = 12, or 0x0c. The checksum is the sum of the
// bytes after it modulo 256: here 0x145, so 0x45.
TEST(DAVOZFrame, StuffedFramesMatchTheirWireBytes) {
    struct Case {
        const char* what;
        uint16_t sequence;
        const char* name;
        int32_t type;
        std::vector<uint8_t> value;
        const char* wire;
    };
    // Total and checksum describe the frame before doubling: AB has a total of 10 although 11
    // bytes are sent. When there is a value, bit 7 of the type byte is set, so type 1 becomes
    // 0x81.
    const Case cases[] = {
        {"PING, no stuffing", 1, "PING", 0, {}, "45 0c 00 01 00 00 50 49 4e 47 00 0a"},
        {"total 10: its low byte doubled", 1, "AB", 0, {}, "98 0a 0a 00 01 00 00 41 42 00 0a"},
        {"checksum 0x0A doubled", 1, "AYZ", 0, {}, "0a 0a 0b 00 01 00 00 41 59 5a 00 0a"},
        {"sequence 10 doubled", 10, "Y", 0, {}, "76 09 00 0a 0a 00 00 59 00 0a"},
        {"value byte 0x0A doubled, bit 7 marks a value", 8, "X", 1, {0x0a, 0x00}, "00 0b 00 08 00 81 58 00 0a 0a 00 0a"},
        {"acknowledgement of 10", 0, "hcr", 1, {0x0a, 0x00}, "df 0d 00 00 00 81 68 63 72 00 0a 0a 00 0a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> frame = build(c.sequence, c.name, c.type, c.value);
        EXPECT_EQ(frame, hex(c.wire));
        // And back: the scanner finds it whole, and unstuffing gives the fields.
        std::vector<uint8_t> held = frame;
        held.push_back(0x45);  // the start of a next frame is not part of this one
        const DAVOZFrameScan scan = scanDAVOZFrame(held.data(), held.size(), false);
        ASSERT_EQ(scan.status, DAVOZ_FRAME_OK);
        // The scanned length includes the doubled newlines, because that is how far a reader must
        // move on to reach the next frame.
        EXPECT_EQ(scan.stuffedLength, static_cast<int>(frame.size()));
        DAVOZFrameFields f{};
        ASSERT_TRUE(unstuffDAVOZFrame(held.data(), scan, &f));
        EXPECT_EQ(f.sequence, c.sequence);
        EXPECT_STREQ(f.name, c.name);
        EXPECT_EQ(f.type, c.type);
        ASSERT_EQ(f.valueSize, c.value.size());
        // An empty vector may return a null pointer, which memcmp must not be given.
        if (!c.value.empty()) {
            EXPECT_EQ(0, std::memcmp(f.value, c.value.data(), c.value.size()));
        }
    }
}

// A frame has 8 bytes besides the name without its NUL and the value, so 502 of those give a total
// of 510, the largest the builder makes.
TEST(DAVOZFrame, NameAndValueOf502BytesAreSentAnd503Refused) {
    const std::string name(500, 'N');
    EXPECT_EQ(build(1, name.c_str(), 0, std::vector<uint8_t>(2, 'v')).size(), 510u);
    EXPECT_EQ(build(1, name.c_str(), 0, std::vector<uint8_t>(3, 'v')).size(), 0u);
    // The same totals with the name alone.
    EXPECT_EQ(build(1, std::string(502, 'N').c_str(), 0, {}).size(), 510u);
    EXPECT_EQ(build(1, std::string(503, 'N').c_str(), 0, {}).size(), 0u);
    // A buffer that the total does not stay below, or that the stuffed frame overflows.
    EXPECT_EQ(build(1, "PING", 0, {}, 12).size(), 0u);
    // The capacity has to exceed the total before stuffing: 12 was too small for these 12 bytes,
    // and 13 is enough.
    EXPECT_EQ(build(1, "PING", 0, {}, 13).size(), 12u);
    EXPECT_EQ(build(1, "AB", 0, {}, 11).size(), 11u);  // total 10 and stuffed 11 both fit
    // The newline in the name and the size byte of 10 are both doubled, which turns 10 bytes into
    // 12.
    EXPECT_EQ(build(1, "A\n", 0, {}, 11).size(), 0u);  // total 10 fits, stuffed 12 does not
    EXPECT_EQ(build(1, "A\n", 0, {}, 12).size(), 12u);
}

// The third argument tells the scanner that the buffer is full: a frame that is still short can
// then not be completed and counts as missing its end instead of incomplete. A newline followed by
// a different byte is an end mark, so finding one before the announced size is reached is an
// error. A newline in the last held position leaves the question open.
TEST(DAVOZFrame, ScannerRefusesWhatIsNotAFrame) {
    std::vector<uint8_t> ping = hex("45 0c 00 01 00 00 50 49 4e 47 00 0a");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool full;
        int status;
    };
    std::vector<uint8_t> badSum = ping;
    badSum[0] = 0x46;
    std::vector<uint8_t> noEnd = ping;
    // This makes the checksum wrong as well, so the expected status shows that a missing end takes
    // precedence over a bad sum.
    noEnd[11] = 0x0b;
    // Sizes 7 and 512 are refused outright, while 8 and 511 get past the size check.
    const Case cases[] = {
        {"whole frame", ping, false, DAVOZ_FRAME_OK},
        {"short of one byte", std::vector<uint8_t>(ping.begin(), ping.end() - 1), false, DAVOZ_FRAME_INCOMPLETE},
        {"short of one byte, buffer full", std::vector<uint8_t>(ping.begin(), ping.end() - 1), true, DAVOZ_FRAME_MISSING_END},
        {"bad checksum", badSum, false, DAVOZ_FRAME_BAD_CHECKSUM},
        {"last byte not a newline", noEnd, false, DAVOZ_FRAME_MISSING_END},
        {"size 7", hex("00 07 00 01 00 00 00 0a"), false, DAVOZ_FRAME_BAD_SIZE},
        {"size 512", hex("00 00 02 01 00 00 00 0a"), false, DAVOZ_FRAME_BAD_SIZE},
        {"size 511 not yet held", hex("00 ff 01 01 00 00 41 42"), false, DAVOZ_FRAME_INCOMPLETE},
        {"single newline inside the span of size 511", hex("00 ff 01 01 00 00 0a 41"), false, DAVOZ_FRAME_MISSING_END},
        {"newline as the last held byte: its pair may follow", hex("00 ff 01 01 00 00 41 0a"), false, DAVOZ_FRAME_INCOMPLETE},
        {"single newline in the size", hex("00 0a 01 00 00 00 00 41"), false, DAVOZ_FRAME_MISSING_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scanDAVOZFrame(c.bytes.data(), c.bytes.size(), c.full).status, c.status);
    }
    // A well-summed frame whose name runs into the newline is refused when unstuffed.
    std::vector<uint8_t> unnamed = hex("00 08 00 01 00 00 41 0a");
    uint32_t sum = 0;
    // The sum starts after the checksum byte: 8 + 1 + 0x41 + 0x0a = 0x54. With that in place the
    // scanner accepts the frame, since it does not look for the NUL of the name; unstuffing has to
    // refuse it.
    for (size_t i = 1; i < unnamed.size(); ++i) sum += unnamed[i];
    unnamed[0] = static_cast<uint8_t>(sum);
    const DAVOZFrameScan scan = scanDAVOZFrame(unnamed.data(), unnamed.size(), false);
    ASSERT_EQ(scan.status, DAVOZ_FRAME_OK);
    DAVOZFrameFields f{};
    EXPECT_FALSE(unstuffDAVOZFrame(unnamed.data(), scan, &f));
    // Both inputs are counted whole: the PING frame through its closing newline, and three bytes
    // that hold no newline.
    EXPECT_EQ(davozResyncLength(ping.data(), ping.size()), ping.size());
    const uint8_t garbage[] = {1, 2, 3};
    EXPECT_EQ(davozResyncLength(garbage, 3), 3u);
}

// A null pointer or a size of 0 makes the packet one of type none, whatever type was asked for.
// Text counts its NUL, so hello has size 6, and a refused SetString keeps the old value.
TEST(DAVOZPacket, ConstructorsAndSetDataFollowTheValueRules) {
    const uint8_t two[] = {5, 0};
    DAVOZPacket noBytes("n", DAVOZ_TYPE_INT, nullptr, 2);
    EXPECT_EQ(noBytes.GetType(), DAVOZ_TYPE_NONE);
    EXPECT_EQ(noBytes.GetSize(), 0);
    DAVOZPacket zeroSize("n", DAVOZ_TYPE_INT, two, 0);
    EXPECT_EQ(zeroSize.GetType(), DAVOZ_TYPE_NONE);
    EXPECT_EQ(zeroSize.GetData(), nullptr);

    DAVOZPacket text("t", "hello");
    EXPECT_EQ(text.GetType(), DAVOZ_TYPE_STRING);
    EXPECT_EQ(text.GetSize(), 6);
    EXPECT_STREQ(text.GetString(), "hello");
    // The cast makes the bare null select the text constructor.
    DAVOZPacket nullText("t", static_cast<const char*>(nullptr));
    EXPECT_EQ(nullText.GetType(), DAVOZ_TYPE_NONE);
    EXPECT_FALSE(text.SetString(nullptr));
    EXPECT_STREQ(text.GetString(), "hello");

    DAVOZPacket f("f", 2.5f);
    EXPECT_EQ(f.GetType(), DAVOZ_TYPE_FLOAT);
    EXPECT_EQ(f.GetSize(), 4);
    EXPECT_EQ(loadLEFloat(f.GetData()), 2.5f);  // low byte first, as sent

    // The record follows the name and the value.
    const DAVOZPacketRecord* r = f.GetRecord();
    // The record was taken before the rename and still shows the new name, so it reflects the
    // packet's current state and is not a snapshot.
    f.SetName("renamed");
    EXPECT_STREQ(r->name, "renamed");
    EXPECT_EQ(r->data, f.GetData());

    DAVOZPacket copy(r);
    EXPECT_STREQ(copy.GetName(), "renamed");
    EXPECT_EQ(copy.GetFloat(), 2.5f);
    // A packet made from a record gets its own copy of the bytes.
    EXPECT_NE(copy.GetData(), f.GetData());
    DAVOZPacket empty(static_cast<const DAVOZPacketRecord*>(nullptr));
    EXPECT_EQ(empty.GetName(), nullptr);
    EXPECT_EQ(empty.GetType(), DAVOZ_TYPE_NONE);

    DAVOZEventArgument arg;
    EXPECT_STREQ(arg.GetName(), "arg");
    HCPacket hc("#HCDATA", 0, two, 2);
    EXPECT_EQ(hc.GetChannel(), 0);
    hc.SetChannel(7);
    EXPECT_EQ(hc.GetChannel(), 7);
}

// Integers are read from 4 bytes if there are 4, from the first 2 if there are 2 or 3, and as 0
// from a single byte; {0x02, 0x01} is 0x0102, or 258. Floats need 4 bytes; as integers they lose
// their fraction, saturate, and give 0 for NaN. Text yields its leading number, and untyped bytes
// yield 0.
TEST(DAVOZPacket, GettersDecodeLowByteFirstAndConvertBetweenTypes) {
    struct Case {
        const char* what;
        int32_t type;
        std::vector<uint8_t> value;
        int32_t asInt;
        float asFloat;
    };
    const Case cases[] = {
        {"int of 2 bytes", DAVOZ_TYPE_INT, {0x02, 0x01}, 0x0102, 258.0f},
        {"negative int of 2 bytes", DAVOZ_TYPE_INT, {0xfe, 0xff}, -2, -2.0f},
        {"int of 3 bytes reads 2", DAVOZ_TYPE_INT, {0x02, 0x01, 0x7f}, 0x0102, 258.0f},
        {"int of 4 bytes", DAVOZ_TYPE_INT, {0x04, 0x03, 0x02, 0x01}, 0x01020304, 16909060.0f},
        {"int of 1 byte", DAVOZ_TYPE_INT, {0x09}, 0, 0.0f},
        {"float", DAVOZ_TYPE_FLOAT, {0x00, 0x00, 0xc0, 0x3f}, 1, 1.5f},
        {"negative float truncates toward zero", DAVOZ_TYPE_FLOAT, {0x00, 0x00, 0x20, 0xc0}, -2, -2.5f},
        {"float of 3 bytes", DAVOZ_TYPE_FLOAT, {0x00, 0x00, 0xc0}, 0, 0.0f},
        {"NaN float", DAVOZ_TYPE_FLOAT, {0x00, 0x00, 0xc0, 0x7f}, 0, NAN},
        {"huge float saturates", DAVOZ_TYPE_FLOAT, {0xff, 0xff, 0x7f, 0x7f}, 2147483647, 3.40282347e38f},
        {"text with trailing letters", DAVOZ_TYPE_STRING, {'1', '2', 'a', 'b', 0}, 12, 12.0f},
        {"text beyond 32 bits saturates", DAVOZ_TYPE_STRING, {'9', '9', '9', '9', '9', '9', '9', '9', '9', '9', '9', 0}, 2147483647, 99999999999.0f},
        {"text without its NUL", DAVOZ_TYPE_STRING, {'4', '2'}, 42, 42.0f},
        {"raw bytes", DAVOZ_TYPE_NONE, {1, 2, 3, 4}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record carries the exact number of bytes, so text without a NUL has to end at its
        // size.
        const DAVOZPacketRecord record{"v", c.type, c.value.data(), static_cast<uint16_t>(c.value.size())};
        DAVOZPacket p(&record);
        EXPECT_EQ(p.GetInt(), c.asInt);
        // NaN does not compare equal even to itself, so it needs its own check.
        if (std::isnan(c.asFloat)) {
            EXPECT_TRUE(std::isnan(p.GetFloat()));
        } else {
            EXPECT_FLOAT_EQ(p.GetFloat(), c.asFloat);
        }
    }
}

// SetInt stores the low 16 bits in two bytes and GetInt extends the sign: -3 is held as 0xFD, 0xFF
// and reads back as -3, while 0x12345 loses its top digit.
TEST(DAVOZPacket, LocallySetValuesReadBackAsSet) {
    DAVOZPacket p("v", DAVOZ_TYPE_NONE, nullptr, 0);
    EXPECT_TRUE(p.SetInt(0x1234));
    EXPECT_EQ(p.GetInt(), 0x1234);
    EXPECT_EQ(p.GetData()[0], 0x34);  // low byte first on the wire
    EXPECT_TRUE(p.SetInt(-3));
    EXPECT_EQ(p.GetInt(), -3);
    EXPECT_TRUE(p.SetInt(0x12345));  // only the low 16 bits travel
    EXPECT_EQ(p.GetInt(), 0x2345);
    EXPECT_TRUE(p.SetFloat(-7.25f));
    EXPECT_EQ(p.GetFloat(), -7.25f);
    EXPECT_EQ(p.GetInt(), -7);
}

// GetString converts the packet itself, not just the result: afterwards the type is string and the
// size covers the text with its NUL, 2 for "5" and 9 for "0.500000". Code that needs the number
// must read it first.
TEST(DAVOZPacket, GetStringTurnsNumbersIntoText) {
    DAVOZPacket i("i", DAVOZ_TYPE_NONE, nullptr, 0);
    i.SetInt(5);
    EXPECT_STREQ(i.GetString(), "5");
    EXPECT_EQ(i.GetType(), DAVOZ_TYPE_STRING);
    EXPECT_EQ(i.GetSize(), 2);

    DAVOZPacket f("f", 0.5f);
    EXPECT_STREQ(f.GetString(), "0.500000");
    EXPECT_EQ(f.GetSize(), 9);
    // The largest float needs 46 characters in "%f"; it is converted whole.
    DAVOZPacket big("big", 3.40282347e38f);
    // 39 digits, the point and 6 decimals make up the 46 characters.
    EXPECT_STREQ(big.GetString(), "340282346638528859811704183484516925440.000000");

    DAVOZPacket none("none", DAVOZ_TYPE_NONE, nullptr, 0);
    EXPECT_EQ(none.GetString(), nullptr);
    EXPECT_EQ(none.GetType(), DAVOZ_TYPE_NONE);
    const uint8_t raw[] = {'a', 'b'};
    DAVOZPacket rawPacket("raw", DAVOZ_TYPE_NONE, raw, 2);
    // Bytes of type none are not taken for text: the result is null and the value stays as it was.
    EXPECT_EQ(rawPacket.GetString(), nullptr);
    EXPECT_EQ(rawPacket.GetSize(), 2);
    EXPECT_EQ(none.GetFloat(), 0.0f);
}
