// Application protocol events: bodies, decoder rules, encoders and the event-encoder table.
#include "ORVAApplicationProtocol.h"

#include "AppProtoTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace apptest;

namespace {

// Wraps the body in a category 3 leaf message and runs the decoder its table row names. The result
// is the decoder's own: the body length it accepted, 0 for no action, or -1 for a refusal. -100
// means the table has no such row, so a lookup failure cannot pass for a refusal. With keep, the
// caller also gets the buffer as the decoder left it.
int decodeEvent(int code, const Bytes& body, int ec = 0, LeafMessage* keep = nullptr) {
    const MessageEntry* row = findRow(3, code);
    if (row == nullptr) return -100;
    LeafMessage m(3, uint16_t(code), body);
    int result = row->decoder(const_cast<MessageEntry*>(row), &m.message, ec);
    if (keep != nullptr) {
        *keep = m;
        // The copy owns its bytes, but its message still points into m, which dies on return, so
        // the pointer is moved to the copy's own buffer.
        keep->message.data = keep->data.data();
    }
    return result;
}

// {name[32], four words, n words}
Bytes record36(const char* name, uint32_t n, size_t valuesSent) {
    // The count n and the values really sent are separate, so a record can claim more than it
    // holds: n = 0x40000000 with no values is a 48-byte record. The values are 100, 101 and so on.
    Bytes r = text(name, 32) + words({1, 2, 3, n});
    for (size_t i = 0; i < valuesSent; ++i) r = r + word(uint32_t(100 + i));
    return r;
}

// Some codes need an exact length (273 takes 12 bytes), others a minimum (48 accepts 20), and
// counted ones must match their count: one entry makes 12 + 36 = 48 bytes for event 30 and 12 + 40
// = 52 for event 31.
TEST(AppProtocolEventDecoders, Rules) {
    struct Case {
        const char* what;
        int code;
        Bytes body;
        int expected;
    };
    // Wrapping counts are chosen to look right in 32 bits: for event 30, 36 x 0x40000000 is a
    // multiple of 2^32, so a wrapped size would be 0 and the 12-byte body would seem to fit. Event
    // 36 differs from the other counted events: a count of 0 or less ends after the 8-byte head,
    // and bytes behind the last record are accepted and included in the result.
    const std::vector<Case> cases = {
        {"273 exact", 273, zeros(12), 12},
        {"273 short", 273, zeros(8), -1},
        {"274 exact", 274, zeros(8), 8},
        {"279 long", 279, zeros(16), -1},
        {"280 n=3", 280, words({1, 2, 3}) + text("abc"), 15},
        {"280 n=0", 280, words({1, 2, 0}), 12},
        {"280 n too big", 280, words({1, 2, 4}) + text("abc"), -1},
        {"280 negative n", 280, words({1, 2, 0xFFFFFFFF}), -1},
        {"27 eleven bytes", 27, zeros(11), -1},
        {"48 longer", 48, zeros(20), 20},
        {"48 short", 48, zeros(11), -1},
        {"49", 49, zeros(4), 4},
        {"50 short", 50, zeros(7), -1},
        {"30 one id", 30, words({1, 5, 1}) + zeros(36), 48},
        {"30 mode 65537", 30, words({1, 65537, 1}) + zeros(36), -1},
        {"30 negative mode", 30, words({1, 0xFFFFFFFF, 0}), -1},
        {"30 wrong length", 30, words({1, 5, 1}) + zeros(37), -1},
        {"30 count that wraps", 30, words({1, 5, 0x40000000}), -1},
        {"31 one value", 31, words({1, 0, 1}) + zeros(40), 52},
        {"31 with 36-byte entry", 31, words({1, 0, 1}) + zeros(36), -1},
        {"32 with text", 32, words({1, 2, 3, 4}) + text("x") + Bytes{0}, 18},
        {"32 no text", 32, words({1, 2, 3, 4}), -1},
        {"33 kind 0", 33, words({1, 0, 9}), 12},
        {"33 kind 0 long", 33, words({1, 0, 9}) + Bytes{0}, -1},
        {"33 kind 1 n=5", 33, words({1, 1, 5}) + text("abcde"), 17},
        {"33 kind 1 n=5 short", 33, words({1, 1, 5}) + text("abcd"), -1},
        {"33 kind 1 negative n", 33, words({1, 1, 0xFFFFFFF4}), -1},
        {"33 kind 2", 33, words({1, 2, 0}), -1},
        {"34", 34, zeros(12), 12},
        {"35 text", 35, words({1}) + text("a"), 5},
        {"35 no text", 35, words({1}), -1},
        {"272 anything", 272, zeros(3), 0},
        {"282 exact", 282, zeros(144), 144},
        {"282 short", 282, zeros(143), -1},
        {"36 count 0", 36, words({1, 0}), 8},
        {"36 negative count", 36, words({1, 0xFFFFFFFF}), 8},
        {"36 short head", 36, words({1}), -1},
        {"36 one record", 36, words({1, 1}) + record36("HR", 2, 2), 8 + 48 + 8},
        {"36 trailing bytes", 36, words({1, 1}) + record36("HR", 0, 0) + zeros(5), 8 + 48 + 5},
        {"36 two records", 36, words({1, 2}) + record36("HR", 1, 1) + record36("RR", 0, 0), 8 + 52 + 48},
        {"36 second record runs past the end", 36, words({1, 2}) + record36("HR", 1, 1) + record36("RR", 3, 2), -1},
        {"36 fewer records than counted", 36, words({1, 2}) + record36("HR", 0, 0) + zeros(47), -1},
        {"36 negative n", 36, words({1, 1}) + record36("HR", 0xFFFFFFFF, 0), -1},
        // 4 x 0x40000000 wraps to 0 in 32 bits: the record must not pass as empty.
        {"36 n that wraps", 36, words({1, 1}) + record36("HR", 0x40000000, 0), -1},
    };
    // EXPECT lets the remaining rows run after a failure, and the label names the row because many
    // share a code.
    for (const Case& c : cases) EXPECT_EQ(decodeEvent(c.code, c.body), c.expected) << c.what;
}

TEST(AppProtocolEventDecoders, Event36ConvertsBehindTheNames) {
    // Only a placeholder; decodeEvent overwrites it with the message it decoded.
    LeafMessage m(0, 0, {});
    ASSERT_EQ(decodeEvent(36, words({7, 2}) + record36("HR", 1, 1) + record36("RR", 0, 0), 0, &m), 108);
    // The decoded body starts at the front of the buffer, so offsets count from the body and not
    // from the leaf header. The first record begins at 8: name to 40, four words to 56, one value
    // at 56. It is 52 bytes long, which puts the second record at 60 and the end at 108. The names
    // must come through unswapped while the words around them are converted.
    const uint8_t* b = m.data.data();
    EXPECT_EQ(hostWord(b), 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), "HR");
    EXPECT_EQ(hostWord(b + 8 + 32), 1);
    EXPECT_EQ(hostWord(b + 8 + 44), 1);
    EXPECT_EQ(hostWord(b + 8 + 48), 100);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 60), "RR");
    EXPECT_EQ(hostWord(b + 60 + 32), 1);
}

// ---- encoders -----------------------------------------------------------------------------

struct Encoded {
    // Total size with the 12-byte header, 0 when there is nothing to encode, -1 on refusal.
    int32_t result;
    // Element code after the call: a request of -1 comes back as 0, the code the encoder chose.
    int32_t ec;
    // Stays empty unless the result is positive.
    Bytes message;
};

// Capacity is only what the encoder is told; the buffer behind it keeps its full size. The 0xEE
// fill makes a byte the encoder skipped stand out from a written zero.
Encoded encode(AppProtoEventEncoder encoder, const void* source, int32_t ec = -1,
               int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE) {
    Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0xEE);
    int32_t room = capacity;
    // A braced list is evaluated from left to right, so ec is read after the encoder has updated
    // it. As arguments of an ordinary function call the order would not be guaranteed.
    Encoded e{encoder(nullptr, &ec, source, buffer.data(), &room), ec, {}};
    if (e.result > 0) e.message.assign(buffer.begin(), buffer.begin() + e.result);
    return e;
}

// Needs a successful encode: on an empty message the start would lie beyond the end.
Bytes bodyOf(const Encoded& e) { return Bytes(e.message.begin() + APP_HEADER_SIZE, e.message.end()); }

// The total is header 12, three words 12 and 127 data bytes, so 151. The same 128-byte block that
// 280 and 281 refuse goes through event 27. A length of 0 is refused by the encoder of 28, and a
// null data pointer by that of 27.
TEST(AppProtocolEventEncoders, Event280CarriesAtMost127Bytes) {
    const Bytes data(128, 0x5A);
    AppEventBlock block{0x00010002, 9, 127, data.data()};
    Encoded e = encode(appProtoEncodeEvent280, &block);
    ASSERT_EQ(e.result, 12 + 12 + 127);
    EXPECT_EQ(e.ec, 0);
    EXPECT_EQ(e.message, hostHeader(3, 280, 151) + words({0x00010002, 9, 127}) + Bytes(127, 0x5A));
    block.length = 128;
    EXPECT_EQ(encode(appProtoEncodeEvent280, &block).result, -1);
    EXPECT_EQ(encode(appProtoEncodeEvent281, &block).result, -1);
    EXPECT_EQ(encode(appProtoEncodeEvent27, &block).result, 12 + 12 + 128);  // no limit on 27
    block.length = 0;
    EXPECT_EQ(encode(appProtoEncodeEvent28, &block).result, -1);
    block = AppEventBlock{1, 2, 3, nullptr};
    EXPECT_EQ(encode(appProtoEncodeEvent27, &block).result, -1);
}

// The name fills all 128 bytes without a terminator and must travel whole, so it cannot be copied
// as a C string. With the four words before it the body is 16 + 128 = 144 bytes, the exact length
// the decoder of 282 demands.
TEST(AppProtocolEventEncoders, Event282CarriesItsNameAfterFourWords) {
    AppEventPatientName p{};
    p.first = 0x00010002;
    for (int i = 0; i < 128; ++i) p.name[i] = char('A' + i % 26);
    p.word = 11;
    p.flag = 1;
    p.last = 13;
    Encoded e = encode(appProtoEncodeEvent282, &p);
    ASSERT_EQ(e.result, 12 + 144);
    EXPECT_EQ(bodyOf(e), words({0x00010002, 11, 1, 13}) + Bytes(p.name, p.name + 128));
}

TEST(AppProtocolEventEncoders, GoldenBodies) {
    // The triple refers to its middle word by address, so this variable must outlive the encode
    // calls.
    const int32_t middle = 0x0A0B0C0D;
    // One source serves several events that pick different words from it: 274 and 26 send the
    // first and third, 50 the first two, 49 only the first.
    const AppEventWords three{{1, 2, 3}};
    const AppEventTriple triple{1, &middle, 3};
    const AppEventSpeed speed{1, 2.5f, 3};
    const AppEventValue value{1, 9};
    const AppEventText text32{{1, 2, 3, 4}, "alarm"};
    // Event 35 sends just the first word before its text; the zeros never reach the message.
    const AppEventText text35{{1, 0, 0, 0}, "note"};
    // The speed travels as the bit pattern of the float, not as a rounded integer: 2.5 is sent as
    // 0x40200000.
    uint32_t speedBits;
    std::memcpy(&speedBits, &speed.speed, 4);
    struct Case {
        int code;
        AppProtoEventEncoder encoder;
        const void* source;
        Bytes body;
    };
    // Event 33 gets a 0 between its two words, the kind whose body the decoder requires to be
    // exactly 12 bytes. The text events send their terminating zero as part of the body.
    const std::vector<Case> cases = {
        {273, appProtoEncodeEvent273, &triple, words({1, 0x0A0B0C0D, 3})},
        {34, appProtoEncodeEvent34, &triple, words({1, 0x0A0B0C0D, 3})},
        {274, appProtoEncodeEvent274, &three, words({1, 3})},
        {26, appProtoEncodeEvent26, &three, words({1, 3})},
        {275, appProtoEncodeEvent275, &three, words({1, 2, 3})},
        {48, appProtoEncodeEvent48, &three, words({1, 2, 3})},
        {49, appProtoEncodeEvent49, &three, words({1})},
        {50, appProtoEncodeEvent50, &three, words({1, 2})},
        {279, appProtoEncodeEvent279, &speed, words({1, speedBits, 3})},
        {33, appProtoEncodeEvent33, &value, words({1, 0, 9})},
        {32, appProtoEncodeEvent32, &text32, words({1, 2, 3, 4}) + text("alarm") + Bytes{0}},
        {35, appProtoEncodeEvent35, &text35, words({1}) + text("note") + Bytes{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Encoded e = encode(c.encoder, c.source);
        ASSERT_EQ(e.result, int32_t(12 + c.body.size()));
        EXPECT_EQ(e.ec, 0);
        EXPECT_EQ(e.message, hostHeader(3, uint16_t(c.code), uint32_t(e.result)) + c.body);
        // and its own decoder accepts it
        EXPECT_EQ(decodeEvent(c.code, c.body), int(c.body.size()));
    }
    // Element code 2 when asked for.
    Encoded e = encode(appProtoEncodeEvent275, &three, 2);
    EXPECT_EQ(e.ec, 2);
    EXPECT_EQ(bodyOf(e), words({1, 2, 3}, 2));
    // Missing pointers and room.
    const AppEventTriple noMiddle{1, nullptr, 3};
    EXPECT_EQ(encode(appProtoEncodeEvent273, &noMiddle).result, -1);
    const AppEventText noText{{1, 2, 3, 4}, nullptr};
    EXPECT_EQ(encode(appProtoEncodeEvent32, &noText).result, -1);
    EXPECT_EQ(encode(appProtoEncodeEvent274, nullptr).result, -1);
    // Four words, "alarm" and its zero make 16 + 5 + 1 = 22 bytes, one more than the room offered.
    EXPECT_EQ(encode(appProtoEncodeEvent32, &text32, -1, 21).result, -1);  // 22-byte body
}

// Each entry is 40 bytes, two words and a 32-byte name. Only the words may be byte-swapped, and
// the entry count, 2, is written as the third word of the head.
TEST(AppProtocolEventEncoders, VariableListsAreConvertedAsTheDecoderReadsThem) {
    ORVAArray entries{};
    initORVAArrayOf<AppProtoNamedValue>(&entries, 2, 0);
    AppProtoNamedValue a{7, 70, "HR"}, b{8, 80, "RR"};
    // Index -1 appends: HR, inserted first, also comes first in the encoded body.
    entries.insert(&entries, -1, &a);
    entries.insert(&entries, -1, &b);
    AppEventVariables source{0x00010002, 4, &entries};
    Encoded e = encode(appProtoEncodeEvent31, &source);
    ASSERT_EQ(e.result, 12 + 12 + 80);
    EXPECT_EQ(bodyOf(e), words({0x00010002, 4, 2, 7, 70}) + text("HR", 32) + words({8, 80}) + text("RR", 32));
    LeafMessage m(0, 0, {});
    ASSERT_EQ(decodeEvent(31, bodyOf(e), 0, &m), 92);
    // Head 12, first entry 40, then one word: this is the second word of RR, back in host order.
    EXPECT_EQ(hostWord(m.data.data() + 12 + 40 + 4), 80);
    // event 30 needs entries of 36 bytes: an array of 40-byte entries is refused
    EXPECT_EQ(encode(appProtoEncodeEvent30, &source).result, -1);
    entries.clear(&entries);
    EXPECT_EQ(encode(appProtoEncodeEvent31, &source).result, -1);  // empty list
    freeORVAArray(&entries);
}

// Records {name[32], four words, n words} written by the list itself.
struct VariableRecords {
    // The callbacks reach the records through context, which points at this object. It must
    // therefore not be copied or moved once built, and must live as long as a source refers to its
    // list.
    AppProtoSerialisingList list{};
    std::vector<Bytes> records;  // host order
    explicit VariableRecords(std::vector<Bytes> r) : records(std::move(r)) {
        list.context = this;
        list.count = [](const AppProtoSerialisingList* l) {
            return int32_t(static_cast<VariableRecords*>(l->context)->records.size());
        };
        // Summed in 64 bits, so the total cannot wrap before the encoder compares it with its
        // room.
        list.serialisedSize = [](const AppProtoSerialisingList* l) {
            int64_t n = 0;
            for (const Bytes& r : static_cast<VariableRecords*>(l->context)->records) n += int64_t(r.size());
            return n;
        };
        // Writes record i and returns its size, or -1 if i is past the end or the record does not
        // fit in the room left. The index must not be negative.
        list.write = [](const AppProtoSerialisingList* l, int32_t i, uint8_t* out, int32_t room) -> int32_t {
            auto* self = static_cast<VariableRecords*>(l->context);
            if (i >= int32_t(self->records.size())) return -1;
            const Bytes& r = self->records[size_t(i)];
            if (int32_t(r.size()) > room) return -1;
            std::memcpy(out, r.data(), r.size());
            return int32_t(r.size());
        };
    }
};

// The records go in little-endian and must come out big-endian with their names untouched. Their
// sizes differ, 48 + 8 = 56 and 48, so the encoder has to step by each record's own count.
TEST(AppProtocolEventEncoders, Event36IsEncodedAsItsDecoderWalksIt) {
    VariableRecords records({text("HR", 32) + words({1, 2, 3, 2}, 2) + words({100, 101}, 2),
                             text("RR", 32) + words({4, 5, 6, 0}, 2)});
    AppProtoSerialisedSource source{0x00010002, &records.list};
    Encoded e = encode(appProtoEncodeEvent36, &source);
    ASSERT_EQ(e.result, 12 + 8 + 56 + 48);
    EXPECT_EQ(bodyOf(e), words({0x00010002, 2}) + record36("HR", 2, 0) + words({100, 101}) + text("RR", 32) +
                             words({4, 5, 6, 0}));
    // 8 + 56 + 48: the decoder walks the whole encoded body and leaves nothing over.
    EXPECT_EQ(decodeEvent(36, bodyOf(e)), 112);

    // The encoder refuses an empty list, although the decoder accepts a count of 0.
    VariableRecords none({});
    AppProtoSerialisedSource empty{1, &none.list};
    EXPECT_EQ(encode(appProtoEncodeEvent36, &empty).result, -1);
    EXPECT_EQ(encode(appProtoEncodeEvent36, &source, -1, 100).result, -1);  // 112 + 8 > 100
}

// Compares position by position, because the table is not sorted by code: 281 is followed by 26,
// and 272 comes near the end. A new event has to be added here at the same place as in the table.
TEST(AppProtocolEventEncoders, TableInStoredOrder) {
    int32_t n = 0;
    const AppEventEncoderEntry* table = appProtoEventEncoderTable(&n);
    const std::vector<std::pair<int32_t, AppProtoEventEncoder>> expected = {
        {273, appProtoEncodeEvent273}, {274, appProtoEncodeEvent274}, {275, appProtoEncodeEvent275},
        {276, appProtoEncodeEvent276}, {277, appProtoEncodeEvent277}, {278, appProtoEncodeEvent278},
        {279, appProtoEncodeEvent279}, {280, appProtoEncodeEvent280}, {281, appProtoEncodeEvent281},
        {26, appProtoEncodeEvent26},   {27, appProtoEncodeEvent27},   {28, appProtoEncodeEvent28},
        {30, appProtoEncodeEvent30},   {48, appProtoEncodeEvent48},   {49, appProtoEncodeEvent49},
        {50, appProtoEncodeEvent50},   {31, appProtoEncodeEvent31},   {32, appProtoEncodeEvent32},
        {33, appProtoEncodeEvent33},   {34, appProtoEncodeEvent34},   {35, appProtoEncodeEvent35},
        {272, appProtoNoAction},       {282, appProtoEncodeEvent282},
    };
    // Must be an ASSERT, since the loop uses n to index the expected list.
    ASSERT_EQ(n, int32_t(expected.size()));
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(table[i].code, expected[size_t(i)].first) << i;
        EXPECT_EQ(table[i].encoder, expected[size_t(i)].second) << i;
        if (table[i].code != 272) {
            EXPECT_NE(findRow(3, table[i].code), nullptr);
        }
        // Event 36 has an encoder and a decoder but no entry in this table, so its encoder is
        // reached by direct call, as in the test above.
        EXPECT_NE(table[i].code, 36);
    }
    // 272 encodes nothing.
    EXPECT_EQ(encode(table[21].encoder, nullptr).result, 0);
}

}  // namespace
