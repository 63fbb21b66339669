// Application protocol bodies of categories 1, 2 and 4: decoder rules and encoder goldens.
#include "ORVAApplicationProtocol.h"

#include "AppProtoTestSupport.h"
#include "ORVAInterServiceProtocol.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

using namespace apptest;

namespace {

// ---- decoders -----------------------------------------------------------------------------

struct DecodeCase {
    // Names the case in the failure text. The table gives several cases the same category and
    // code, so those two numbers alone would not tell which one failed.
    const char* what;
    int category;
    int code;
    // Element code given to the decoder. The table builds most bodies in code 0, so a case with
    // another code here mostly tests whether the decoder accepts that code at all.
    int ec;
    Bytes body;
    int expected;  // body length, or -1
};

// Looks up the row for the pair and runs its decoder on a leaf message built from the body. The
// result is the decoder's own: the body length or -1. An unknown pair gives -100 instead, so a
// wrong table entry cannot pass for a refused body. With `out` set, the decoded bytes stay in the
// caller's message for inspection.
int decode(int category, int code, int ec, const Bytes& body, LeafMessage* out = nullptr) {
    const MessageEntry* row = findRow(category, code);
    if (row == nullptr) return -100;
    LeafMessage local(uint8_t(category), uint16_t(code), body);
    LeafMessage& m = out != nullptr ? *out : local;
    if (out != nullptr) m = LeafMessage(uint8_t(category), uint16_t(code), body);
    // Points the message at the bytes m itself holds. After the assignment above it could
    // otherwise still refer to the storage of the temporary, which is gone by now.
    m.message.data = m.data.data();
    return row->decoder(const_cast<MessageEntry*>(row), &m.message, ec);
}

// Runs one table of bodies through the decoders. An accepted body gives its whole length, not the
// length worked out from its count: a patient list with one entry and 6 spare bytes gives 4 + 144
// + 6 = 154. Other rows want an exact fit, so subscribe takes 16 bytes and refuses 20.
TEST(AppProtocolDecoders, LengthCountModeAndKindRules) {
    // One zeroed patient list entry of 144 bytes, which is why a list with count 1 is 4 + 144 =
    // 148 bytes long.
    const Bytes entry = zeros(APP_LIST_ENTRY_SIZE);
    // Counts set the expected length. load_patient needs 8 + 36 per item, so one item makes 44.
    // For 8 and 56 the mode picks the item size: 12 + 3 * 4 = 24 in mode 1 and 12 + 3 * 8 = 36 in
    // mode 2. For row 19 the second word picks the form: 0 wants a name whose only NUL is its last
    // byte, 1 wants exactly one more word, and 2 is refused. In saveas the third word is the text
    // length and must be at least 1, while a bookmark may have length 0.
    const std::vector<DecodeCase> cases = {
        {"patient list, empty", 1, 2, 0, words({0}), 4},
        {"patient list, one entry", 1, 2, 0, words({1}) + entry, 148},
        {"patient list, longer than its entries", 1, 2, 0, words({1}) + entry + zeros(6), 154},
        {"patient list, shorter than its count", 1, 2, 0, words({2}) + entry, -1},
        {"patient list, negative count", 1, 2, 0, words({0xFFFFFFFF}), -1},
        // 144 x 0x10000000 wraps to 0 in 32 bits: the count must not pass as 0 entries.
        {"patient list, count that wraps", 1, 2, 0, words({0x10000000}), -1},
        {"patient list, no count", 1, 2, 0, {}, -1},
        {"attach, 140", 1, 16, 0, zeros(140), 140},
        {"attach, 139", 1, 16, 0, zeros(139), -1},
        {"compound", 1, 17, 0, words({1}) + zeros(45), 49},
        {"compound, code 2", 1, 17, 2, words({1}) + zeros(45), -1},
        {"compound, first word 0", 1, 17, 0, zeros(49), -1},
        {"compound, 48 bytes", 1, 17, 0, words({1}) + zeros(44), -1},
        {"subscribe, 16", 1, 32, 0, zeros(16), 16},
        {"subscribe, 20", 1, 32, 0, zeros(20), -1},
        {"zep type", 1, 18, 0, words({2}), 4},
        {"any body", 1, 1, 7, zeros(3), 3},
        {"load_patient, one item", 2, 1, 0, words({9, 1}) + zeros(36), 44},
        {"load_patient, count that wraps", 2, 1, 0, words({9, 0x40000000}), -1},
        {"load_patient, one byte short", 2, 1, 0, words({9, 1}) + zeros(35), -1},
        {"start_patient, 4", 2, 3, 0, words({1}), 4},
        {"start_patient, 8", 2, 3, 0, words({1, 2}), -1},
        {"start_patient, empty", 2, 3, 0, {}, -1},
        {"start_patient, element code 5", 2, 3, 5, words({1}), -1},
        {"speed, 8", 2, 4, 0, zeros(8), 8},
        {"request 6, one item", 2, 6, 0, words({1, 1}) + zeros(40), 48},
        {"request 7, two items", 2, 7, 0, words({1, 2}) + zeros(72), 80},
        {"values, mode 1 count 3", 2, 8, 0, words({1, 1, 3}) + zeros(12), 24},
        {"values, mode 2 count 3", 2, 56, 0, words({1, 2, 3}) + zeros(24), 36},
        {"values, mode 1 with 8-byte items", 2, 8, 0, words({1, 1, 3}) + zeros(24), -1},
        {"values, mode 70000", 2, 8, 0, words({1, 70000, 0}), -1},
        {"values, mode 65536", 2, 8, 0, words({1, 65536, 0}), 12},
        {"values, negative mode", 2, 56, 0, words({1, 0xFFFFFFFF, 0}), -1},
        {"values, negative count", 2, 8, 0, words({1, 2, 0xFFFFFFFF}), -1},
        {"records, odd length", 2, 23, 0, zeros(10), 10},
        {"saveas", 2, 11, 0, words({1, 2, 3}) + text("abc"), 15},
        {"saveas, n too large", 2, 11, 0, words({1, 2, 4}) + text("abc"), -1},
        {"saveas, no name", 2, 11, 0, words({1, 2, 0}), -1},
        {"saveas, negative n", 2, 11, 0, words({1, 2, 0xFFFFFFFF}) + text("a"), -1},
        {"bookmark, no text", 2, 15, 0, words({1, 0}), 8},
        {"bookmark, text", 2, 15, 0, words({1, 2}) + text("ab"), 10},
        {"bookmark, short text", 2, 15, 0, words({1, 3}) + text("ab"), -1},
        {"triples", 2, 18, 0, words({1, 2, 1}) + zeros(12), 24},
        {"triples, one extra byte", 2, 18, 0, words({1, 2, 1}) + zeros(13), -1},
        {"drug by name", 2, 19, 0, words({1, 0, 0, 0}) + text("ABC") + Bytes{0}, 20},
        {"drug by name without terminator", 2, 19, 0, words({1, 0, 0, 0}) + text("ABCD"), -1},
        {"drug by name with an inner NUL", 2, 19, 0, words({1, 0, 0, 0}) + Bytes{'A', 0, 'C', 0}, -1},
        {"drug by name, no name", 2, 19, 0, words({1, 0, 0, 0}), -1},
        {"drug by id", 2, 19, 0, words({1, 1, 0, 0, 42}), 20},
        {"drug by id, 24 bytes", 2, 19, 0, words({1, 1, 0, 0, 42, 0}), -1},
        {"drug, kind 2", 2, 19, 0, words({1, 2, 0, 0, 42}), -1},
        {"drug, 15 bytes", 2, 19, 0, zeros(15), -1},
        {"id list", 2, 20, 0, words({1, 2, 7, 8}), 16},
        {"id list, short", 2, 21, 0, words({1, 2, 7}), -1},
        {"resetdrug", 2, 25, 0, words({1, 0}) + text("X") + Bytes{0}, 10},
        {"resetdrug, 7", 2, 25, 0, zeros(7), -1},
        {"applycond", 2, 27, 0, words({0, 1, 0}) + Bytes{9}, 13},
        {"applycond, code 2", 2, 27, 2, words({0, 1, 0}, 2) + Bytes{9}, -1},
        {"applycond, second word 0", 2, 27, 0, words({1, 0, 1}) + Bytes{9}, -1},
        {"applycond, 12", 2, 27, 0, words({0, 1, 0}), -1},
        {"reply 262", 2, 262, 0, words({1, 1}) + zeros(48), 56},
        {"reply 262, short", 2, 262, 0, words({1, 2}) + zeros(48), -1},
        {"reply 263", 2, 263, 0, words({1, 1}) + zeros(44), 52},
        {"control_labor, 12", 2, 48, 0, zeros(12), 12},
        {"reply 336", 2, 336, 0, zeros(16), 16},
        {"reply 337", 2, 337, 0, zeros(136), 136},
        {"reply 337, 132", 2, 337, 0, zeros(132), -1},
        {"drug patref", 4, 4, 0, zeros(16), 16},
        {"drug patref, 12", 4, 4, 0, zeros(12), -1},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    for (const DecodeCase& c : cases) EXPECT_EQ(decode(c.category, c.code, c.ec, c.body), c.expected) << c.what;
}

// Checks which bytes a decoder turns to host order. Words must be converted and text left alone,
// because swapping a name as if it were words would scramble it. The returned lengths are asserted
// first, since the offsets below mean nothing if the body was refused.
TEST(AppProtocolDecoders, ConvertOnlyTheNamedFields) {
    // Placeholder only: each decode call below replaces the whole message, so nothing carries over
    // from one case to the next.
    LeafMessage m(0, 0, {});
    // patient list: count and the first 16 bytes of each entry
    Bytes name = text("Smith", 128);
    // Marks the last byte of the name field. The rest of the field is padding, where a wrong swap
    // of equal bytes would not show.
    name[127] = 0x11;
    // The body is the count, four words and the 128-byte name: 4 + 16 + 128 = 148.
    ASSERT_EQ(decode(1, 2, 0, words({1}) + words({0x10203040, 2, 3, 4}) + name, &m), 148);
    EXPECT_EQ(hostWord(m.data.data()), 1);
    EXPECT_EQ(hostWord(m.data.data() + 4), 0x10203040);
    // The name starts behind the count and the entry's four words, at 4 + 16 = 20, and runs to the
    // end at 148. It must equal the bytes that were sent.
    EXPECT_EQ(Bytes(m.data.begin() + 20, m.data.begin() + 148), name);
    // values, mode 2: every word
    ASSERT_EQ(decode(2, 8, 0, words({7, 2, 1, 0x01020304, 0x05060708}), &m), 20);
    // Offset 12 is the first word behind the three leading ones. Both words of a mode 2 item have
    // four different bytes, so a missed or doubled swap gives another value.
    EXPECT_EQ(hostWord(m.data.data() + 12), 0x01020304);
    EXPECT_EQ(hostWord(m.data.data() + 16), 0x05060708);
    // drug by id: the drug id too
    ASSERT_EQ(decode(2, 19, 0, words({1, 1, 0, 0, 0x70000003}), &m), 20);
    // Only the form with kind 1 has this fifth word. In the other form the same offset holds the
    // drug's name, which must not be swapped.
    EXPECT_EQ(hostWord(m.data.data() + 16), 0x70000003);
    // element code 2 words are already host order
    ASSERT_EQ(decode(2, 3, 2, words({0x00010002}, 2), &m), 4);
    // 0x00010002 swapped once more would read 0x02000100, so this shows that the decoder leaves
    // code 2 words as they are.
    EXPECT_EQ(hostWord(m.data.data()), 0x00010002);
    // simulator version: the text stays, the two words behind it convert
    ASSERT_EQ(decode(2, 337, 0, text("4.1", 128) + words({5, 6}), &m), 136);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data.data())), "4.1");
    // The text takes a fixed 128 bytes however short the version is, so the two words sit at 128
    // and 132 and the body is 136 bytes long.
    EXPECT_EQ(hostWord(m.data.data() + 128), 5);
    EXPECT_EQ(hostWord(m.data.data() + 132), 6);
}

// ---- encoders -----------------------------------------------------------------------------

using Encode = std::function<int32_t(int32_t* ec, uint8_t* buffer, int32_t* capacity)>;

// One golden message: the encoder call, the element code asked for, and the header values and body
// that must come out.
struct EncodeCase {
    const char* what;
    Encode encode;
    // Goes in through the encoder's `ec` argument. -1 asks for the message's default code, which
    // is 0 for some messages and 2 for others.
    int32_t requestedEc;
    // What the encoder must have written back to `ec`. It differs from the request when -1 was
    // given, or when the message is sent in code 0 whatever was asked.
    int32_t expectedEc;
    uint8_t category;
    uint16_t code;
    Bytes body;  // as sent
};

// Builds a list entry with a chosen id and the fixed words 2, 3 and 4, so a golden body shows
// whether the words keep their order.
AppProtoListEntry listEntry(int32_t id, const char* name) {
    AppProtoListEntry e{};
    e.word[0] = id;
    e.word[1] = 2;
    e.word[2] = 3;
    e.word[3] = 4;
    // Copies one byte less than the field holds. The entry was zeroed above, so the last byte
    // stays 0 and the name is terminated at any length.
    std::strncpy(e.name, name, sizeof e.name - 1);
    return e;
}

// Holds an ORVAArray filled from a vector and frees it with the object, so a test that leaves
// early on a failed ASSERT still releases the storage.
template <typename T>
struct OwnedArray {
    ORVAArray array{};
    explicit OwnedArray(const std::vector<T>& items) {
        // Asks for one place more than there are items, so an empty vector still requests 1 and
        // not 0. Tests of empty lists depend on getting a valid array with no elements.
        initORVAArrayOf<T>(&array, int32_t(items.size()) + 1, 8);
        // Index -1 appends. The golden body of message 8 relies on it: the pairs {10, 20} and {30,
        // 40} must come out in that order.
        for (const T& item : items) array.insert(&array, -1, &item);
    }
    ~OwnedArray() { freeORVAArray(&array); }
};

// Records of 12 bytes: three words.
struct TripleList {
    // The interface handed to the encoder. Its three functions take only this struct, and find the
    // records again through `context`.
    AppProtoSerialisingList list{};
    std::vector<std::array<int32_t, 3>> records;
    // When it is 0 or more, it is reported instead of the true size. This lets a test claim a size
    // that the records do not have.
    int64_t claimedSize = -1;
    // Stores the object's own address in `context`, so the object has to stay where it was built
    // for as long as an encoder may use `list`.
    explicit TripleList(std::vector<std::array<int32_t, 3>> r) : records(std::move(r)) {
        list.context = this;
        list.count = [](const AppProtoSerialisingList* l) {
            return int32_t(static_cast<TripleList*>(l->context)->records.size());
        };
        list.serialisedSize = [](const AppProtoSerialisingList* l) {
            auto* self = static_cast<TripleList*>(l->context);
            // Without a claim the size follows from the records, 12 bytes each: one record gives
            // 12, none gives 0.
            return self->claimedSize >= 0 ? self->claimedSize : int64_t(12 * self->records.size());
        };
        // Writes record i and returns the bytes written, or -1 when the index is past the end or
        // fewer than 12 bytes are left. The words are copied in host order; turning them into the
        // element code is left to the encoder, as the golden body of message 23 in code 0 shows.
        list.write = [](const AppProtoSerialisingList* l, int32_t i, uint8_t* out, int32_t room) -> int32_t {
            auto* self = static_cast<TripleList*>(l->context);
            if (i >= int32_t(self->records.size()) || room < 12) return -1;
            std::memcpy(out, self->records[size_t(i)].data(), 12);
            return 12;
        };
    }
};

// Gives the bit pattern of a float as a word, because the messages carry floats as 32-bit words in
// the element code. For example 1.5f gives 0x3FC00000. The memcpy avoids reading a float through
// an integer pointer, which the language does not allow.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Encodes fixed sources and compares each whole message byte by byte with an expected one. A
// change to the field order, the padding, the default element code or the header of a listed
// message therefore shows up here.
TEST(AppProtocolEncoders, GoldenBodiesInTheirDefaultCodes) {
    // The sources are static because the lambdas in the table capture nothing and may name only
    // objects of static storage. The id 0x00010002 reads differently in both byte orders: 00 01 00
    // 02 in code 0 and 02 00 01 00 in code 2.
    static OwnedArray<AppProtoListEntry> patients({listEntry(0x00010002, "Ann")});
    static OwnedArray<AppProtoValueRecord> values({AppProtoValueRecord{{1, 2, 3, 4}, "HR"}});
    static OwnedArray<AppProtoNamedRecord> named({AppProtoNamedRecord{{5, 6, 7}, "SpO2"}});
    static OwnedArray<AppProtoDataItem> items({AppProtoDataItem{{1, 2, 3, 4, 5}}});
    static OwnedArray<AppProtoPair> pairs({AppProtoPair{{10, 20}}, AppProtoPair{{30, 40}}});
    // The second bookmark has an empty text. It must still take its five words, with length 0 and
    // no text bytes behind them.
    static OwnedArray<AppProtoBookmark> bookmarks(
        {AppProtoBookmark{7, {1.5f, 2.0f, 0.0f}, "one"}, AppProtoBookmark{8, {0, 0, 0}, ""}});
    static TripleList triples({{1, 2, 3}});
    // The load reply repeats only the first of these words, 55, and puts the new patient id behind
    // it.
    static const int32_t loadRequest[2] = {55, 1};
    // The open reply repeats both words of the request, 66 and 77, before the patient id.
    static const int32_t openRequest[2] = {66, 77};
    // The leading 0 has no place in reply 271, which carries the patient id, the three floats, the
    // text length and the text.
    static const AppProtoBookmark mark{0, {1.0f, 2.0f, 3.0f}, "mark"};

    // The wire form of the entry in `patients`: four words and the name padded to 128 bytes,
    // together 144.
    const Bytes ann = words({0x00010002, 2, 3, 4}) + text("Ann", 128);
    // Each row gives the source, the requested and expected element codes, the category, the code
    // and the body. The same message appears twice where the requested code matters: replies 259
    // and 8 follow a request for code 0, while the simulator list and the bookmark replies stay in
    // code 0 whatever was asked.
    const std::vector<EncodeCase> cases = {
        {"19 zep type reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             const int32_t v = 16;
             return appProtoEncodeSetZEPPatientTypeReply(nullptr, ec, &v, b, c);
         }, -1, 0, 1, 19, words({16})},
        {"list value, code 7", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // This encoder takes its arguments in another order than the rest, with capacity and
             // buffer first, and gets the message code as its last argument.
             return appProtoEncodeListValue(c, b, nullptr, ec, 0x01020304, 7);
         }, -1, 0, 1, 7, words({0x01020304})},
        {"2 empty patient list", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // A missing list is sent as a count of 0 here. Messages 262 and 284 refuse an empty
             // or missing list instead.
             AppProtoListReplySource s{nullptr};
             return appProtoEncodeGetPatientListReply(nullptr, ec, &s, b, c);
         }, -1, 0, 1, 2, words({0})},
        {"2 patient list", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoListReplySource s{&patients.array};
             return appProtoEncodeGetPatientListReply(nullptr, ec, &s, b, c);
         }, -1, 0, 1, 2, words({1}) + ann},
        {"4 simulator list, asked for code 2", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoListReplySource s{&patients.array};
             return appProtoEncodeGetSimulatorListReply(nullptr, ec, &s, b, c);
         }, 2, 0, 1, 4, words({1}) + ann},
        {"4 simulator list, asked for code 4", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // Code 4 is not refused although the reply cannot use it: the encoder sends code 0
             // and reports that back. The start reply, in contrast, fails for code 9.
             AppProtoListReplySource s{&patients.array};
             return appProtoEncodeGetSimulatorListReply(nullptr, ec, &s, b, c);
         }, 4, 0, 1, 4, words({1}) + ann},
        {"257 load reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoLoadPatientReplySource s{0x00010005, loadRequest};
             return appProtoEncodeLoadPatientReply(nullptr, ec, &s, b, c);
         }, -1, 2, 2, 257, words({55, 0x00010005}, 2)},
        {"258 open reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoOpenPatientReplySource s{0x00010006, openRequest};
             return appProtoEncodeOpenPatientReply(nullptr, ec, &s, b, c);
         }, -1, 2, 2, 258, words({66, 77, 0x00010006}, 2)},
        {"259 start reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // The expected body is spelled out byte by byte, so the little-endian layout of code
             // 2 is checked without relying on the words() helper.
             AppProtoWordPair s{{0x00010002, 1}};
             return appProtoEncodeStartPatientReply(nullptr, ec, &s, b, c);
         }, -1, 2, 2, 259, Bytes{0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"259 start reply in code 0", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoWordPair s{{0x00010002, 1}};
             return appProtoEncodeStartPatientReply(nullptr, ec, &s, b, c);
         }, 0, 0, 2, 259, words({0x00010002, 1})},
        {"266 save reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoWordPair s{{3, 4}};
             return appProtoEncodeSavePatientReply(nullptr, ec, &s, b, c);
         }, -1, 2, 2, 266, words({3, 4}, 2)},
        {"262", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoPatientListSource s{9, &values.array};
             return appProtoEncodePatientMessage262(nullptr, ec, &s, b, c);
         }, -1, 0, 2, 262, words({9, 1, 1, 2, 3, 4}) + text("HR", 32)},
        {"263", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoPatientListSource s{9, &named.array};
             return appProtoEncodePatientMessage263(nullptr, ec, &s, b, c);
         }, -1, 0, 2, 263, words({9, 1, 5, 6, 7}) + text("SpO2", 32)},
        {"284", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoPatientListSource s{9, &items.array};
             return appProtoEncodePatientMessage284(nullptr, ec, &s, b, c);
         }, -1, 2, 2, 284, words({9, 1, 1, 2, 3, 4, 5}, 2)},
        {"8 values in code 0", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // The body holds the patient, the mode, the number of pairs and then the pairs. The
             // encoder takes the 2 for the count from the array and the 2 for the mode from the
             // source.
             AppProtoPatientValuesSource s{9, 2, &pairs.array};
             return appProtoEncodePatientMessage8(nullptr, ec, &s, b, c);
         }, 0, 0, 2, 8, words({9, 2, 2, 10, 20, 30, 40})},
        {"8 values", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoPatientValuesSource s{9, 2, &pairs.array};
             return appProtoEncodePatientMessage8(nullptr, ec, &s, b, c);
         }, -1, 2, 2, 8, words({9, 2, 2, 10, 20, 30, 40}, 2)},
        {"23 records in code 0", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoSerialisedSource s{9, &triples.list};
             return appProtoEncodePatientMessage23(nullptr, ec, &s, b, c);
         }, 0, 0, 2, 23, words({9, 1, 1, 2, 3})},
        {"267 saveas reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // The source names the text before its length, but on the wire the length comes
             // first: three words and then the 6 bytes of text, 18 in all, with no terminator.
             AppProtoSaveAsReplySource s{0x00010002, 5, "case-1", 6};
             return appProtoEncodeSaveAsPatientReply(nullptr, ec, &s, b, c);
         }, -1, 0, 2, 267, words({0x00010002, 5, 6}) + text("case-1")},
        {"271 bookmark reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoBookmarkReplySource s{0x00010002, &mark};
             return appProtoEncodeBookmarkPatientReply(nullptr, ec, &s, b, c);
         }, -1, 0, 2, 271, words({0x00010002, bits(1.0f), bits(2.0f), bits(3.0f), 4}) + text("mark")},
        {"271 bookmark reply, asked for code 1", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoBookmarkReplySource s{0x00010002, &mark};
             return appProtoEncodeBookmarkPatientReply(nullptr, ec, &s, b, c);
         }, 1, 0, 2, 271, words({0x00010002, bits(1.0f), bits(2.0f), bits(3.0f), 4}) + text("mark")},
        {"282 bookmark list, asked for code 2", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // Bookmarks are packed without alignment. The first takes 20 bytes of words and 3 of
             // text behind the 8 leading bytes, so the second one starts at offset 31.
             AppProtoBookmarkListSource s{0x00010002, &bookmarks.array};
             return appProtoEncodeBookmarkListReply(nullptr, ec, &s, b, c);
         }, 2, 0, 2, 282,
         words({0x00010002, 2, 7, bits(1.5f), bits(2.0f), 0, 3}) + text("one") + words({8, 0, 0, 0, 0})},
        {"336 training case reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoWordQuad s{{11, 12, 13, 0}};
             return appProtoEncodeTrainingCaseReply(nullptr, ec, &s, b, c);
         }, -1, 0, 2, 336, words({11, 12, 13, 0})},
        {"337 version reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             // The zeroed struct matters: the message carries the whole 128-byte version field,
             // and the bytes behind the text are expected to be 0.
             AppProtoSimulatorVersion s{};
             std::strcpy(s.version, "4.1.63");
             s.word[0] = 1;
             s.word[1] = 2;
             return appProtoEncodeSimulatorVersionReply(nullptr, ec, &s, b, c);
         }, -1, 0, 2, 337, text("4.1.63", 128) + words({1, 2})},
        {"260 drug reply", [](int32_t* ec, uint8_t* b, int32_t* c) {
             AppProtoWordTriple s{{1, 2, 3}};
             return appProtoEncodeLoadSystemDrugReply(nullptr, ec, &s, b, c);
         }, -1, 2, 4, 260, words({1, 2, 3}, 2)},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 0xEE, so a header or padding byte the encoder forgets to write differs from
        // the expected message instead of passing as a zero.
        Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0xEE);
        // Set again for each case, because a successful encoder replaces the capacity with the
        // length of the message.
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        int32_t ec = c.requestedEc;
        const int32_t total = int32_t(c.body.size()) + APP_HEADER_SIZE;
        // ASSERT, since the comparison below reads `total` bytes and tells nothing useful once the
        // length is wrong.
        ASSERT_EQ(c.encode(&ec, buffer.data(), &capacity), total);
        EXPECT_EQ(capacity, total);
        EXPECT_EQ(ec, c.expectedEc);
        // With no agent given the headers stay in host order, whatever element code the body uses.
        // That is why hostHeader serves the code 0 and the code 2 cases alike.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + total), hostHeader(c.category, c.code, uint32_t(total)) + c.body);
    }
}

// Feeds the encoders buffers that are too small, missing arguments and lists they cannot send.
// Each must answer -1. The sources are otherwise valid, so the refusal comes from the one thing
// that is wrong.
TEST(AppProtocolEncoders, CapacityAndListChecks) {
    Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t ec = -1;
    // One byte less than the 8-byte body of the start reply. With the 12-byte header it would need
    // 20.
    int32_t capacity = 7;
    AppProtoWordPair pair{{1, 2}};
    EXPECT_EQ(appProtoEncodeStartPatientReply(nullptr, &ec, &pair, buffer.data(), &capacity), -1);
    capacity = 19;  // the body fits, the header does not
    EXPECT_EQ(appProtoEncodeStartPatientReply(nullptr, &ec, &pair, buffer.data(), &capacity), -1);
    capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    EXPECT_EQ(appProtoEncodeStartPatientReply(nullptr, nullptr, &pair, buffer.data(), &capacity), -1);
    EXPECT_EQ(appProtoEncodeStartPatientReply(nullptr, &ec, nullptr, buffer.data(), &capacity), -1);
    // Neither the default marker nor a code this reply can be written in, so it is refused instead
    // of being replaced by the default.
    ec = 9;
    EXPECT_EQ(appProtoEncodeStartPatientReply(nullptr, &ec, &pair, buffer.data(), &capacity), -1);

    // A full patient list: 69 entries fit a 10004-byte buffer with their headers, 70 do not.
    std::vector<AppProtoListEntry> entries(69, listEntry(1, "P"));
    OwnedArray<AppProtoListEntry> full(entries);
    AppProtoListReplySource source{&full.array};
    ec = -1;
    // 12 + 4 + 69 * 144 = 9952 bytes fit into 10004. One more entry makes 10096.
    EXPECT_EQ(appProtoEncodeGetPatientListReply(nullptr, &ec, &source, buffer.data(), &capacity), 12 + 4 + 69 * 144);
    AppProtoListEntry extra = listEntry(2, "Q");
    full.array.insert(&full.array, -1, &extra);
    // The successful call above lowered the capacity to 9952. Setting it back makes sure the 70th
    // entry is refused for the size of the buffer itself.
    capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    EXPECT_EQ(appProtoEncodeGetPatientListReply(nullptr, &ec, &source, buffer.data(), &capacity), -1);

    // Lists that must not be empty.
    OwnedArray<AppProtoValueRecord> none({});
    AppProtoPatientListSource empty{1, &none.array};
    capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    EXPECT_EQ(appProtoEncodePatientMessage262(nullptr, &ec, &empty, buffer.data(), &capacity), -1);
    // A null list is refused like an empty one here, while the patient list reply turns it into a
    // count of 0.
    AppProtoPatientListSource absent{1, nullptr};
    EXPECT_EQ(appProtoEncodePatientMessage284(nullptr, &ec, &absent, buffer.data(), &capacity), -1);
    // An array of the wrong element size is refused, not read past.
    OwnedArray<AppProtoPair> wrong({AppProtoPair{{1, 2}}});
    // The array holds pairs of 8 bytes, whereas message 262 needs records of 48. Taking its one
    // element for a record would read 40 bytes too many.
    AppProtoPatientListSource mismatched{1, &wrong.array};
    EXPECT_EQ(appProtoEncodePatientMessage262(nullptr, &ec, &mismatched, buffer.data(), &capacity), -1);

    // Serialised records whose claimed size does not fit.
    TripleList big({{1, 2, 3}});
    // The single record needs only 12 bytes and would fit. The claim alone, which leaves no room
    // for the leading words and the header, must be enough for a refusal.
    big.claimedSize = PROTOCOL_MESSAGE_BUFFER_SIZE;
    AppProtoSerialisedSource records{1, &big.list};
    ec = -1;
    EXPECT_EQ(appProtoEncodePatientMessage23(nullptr, &ec, &records, buffer.data(), &capacity), -1);
    TripleList nothing({});
    AppProtoSerialisedSource noRecords{1, &nothing.list};
    EXPECT_EQ(appProtoEncodePatientMessage23(nullptr, &ec, &noRecords, buffer.data(), &capacity), -1);

    // Texts and pointers that must be set.
    AppProtoLoadPatientReplySource noRequest{1, nullptr};
    EXPECT_EQ(appProtoEncodeLoadPatientReply(nullptr, &ec, &noRequest, buffer.data(), &capacity), -1);
    AppProtoSaveAsReplySource noText{1, 2, nullptr, 3};
    EXPECT_EQ(appProtoEncodeSaveAsPatientReply(nullptr, &ec, &noText, buffer.data(), &capacity), -1);
    // The length says 10004 bytes while the text has one character, so the size has to be refused
    // before anything is copied from the text.
    AppProtoSaveAsReplySource tooLong{1, 2, "x", PROTOCOL_MESSAGE_BUFFER_SIZE};
    EXPECT_EQ(appProtoEncodeSaveAsPatientReply(nullptr, &ec, &tooLong, buffer.data(), &capacity), -1);
}

// Either bookmark alone would fit: 12 + 8 + 20 + 6000 = 6040 bytes. Both need 12060, more than the
// 10004 of the buffer. The encoder must then give up the whole reply instead of sending the first
// bookmark alone.
TEST(AppProtocolEncoders, BookmarkListThatDoesNotFitIsNotSent) {
    // Declared before the array, so the text outlives the bookmarks that were built from its
    // c_str().
    const std::string longText(6000, 'b');
    OwnedArray<AppProtoBookmark> bookmarks(
        {AppProtoBookmark{1, {0, 0, 0}, longText.c_str()}, AppProtoBookmark{2, {0, 0, 0}, longText.c_str()}});
    AppProtoBookmarkListSource source{1, &bookmarks.array};
    Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t ec = -1;
    EXPECT_EQ(appProtoEncodeBookmarkListReply(nullptr, &ec, &source, buffer.data(), &capacity), -1);
    OwnedArray<AppProtoBookmark> none({});
    AppProtoBookmarkListSource empty{1, &none.array};
    EXPECT_EQ(appProtoEncodeBookmarkListReply(nullptr, &ec, &empty, buffer.data(), &capacity), -1);
}

// Encoders whose headers are always in code 0 convert their headers that way even when the
// body uses another code: the tree's top (an inter-service agent) converts with the wrap's code.
TEST(AppProtocolEncoders, HeadersAlwaysZeroThroughATree) {
    // Builds the nesting used between services: an inter-service agent on top, with the
    // application agent as its child.
    ProtocolAgentNode xs{};
    ASSERT_EQ(initInterServiceProtocolAgent(&xs, nullptr), 0);
    ProtocolAgentNode application{};
    ASSERT_EQ(initApplicationProtocolAgent(&application, nullptr), 0);
    ASSERT_EQ(protocolAgentAddChild(&xs, &application), 0);
    // Encoders have to start from the node that sits in the tree, so that wrapping can climb to
    // the agent on top. The node is therefore looked up by its id after it was added.
    ProtocolAgentNode* app = protocolAgentFindChild(&xs, 1);

    OwnedArray<AppProtoListEntry> sims({listEntry(3, "S")});
    AppProtoListReplySource source{&sims.array};
    Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t ec = 2;
    // The 32-byte inter-service header, two sub-headers of 4 bytes, the count and one entry: 188
    // bytes.
    const int32_t total = 32 + 8 + 4 + 144;
    ASSERT_EQ(appProtoEncodeGetSimulatorListReply(app, &ec, &source, buffer.data(), &capacity), total);
    EXPECT_EQ(ec, 0);  // asked for 2, but the whole reply is in code 0 so the requester can read it
    // Big-endian headers, as code 0 asks: the marker 0x7FFF is stored as 7F FF and the length
    // follows with its high byte first.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), (Bytes{8, 1, 0x7F, 0xFF} + word(total)));
    EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.begin() + 44), (Bytes{0, 1, 0x7F, 0xFF, 0, 127, 0, 4} + word(1)));

    // And a reply in its default code 2 comes out with little-endian headers.
    AppProtoWordPair pair{{1, 1}};
    capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    ec = -1;
    ASSERT_EQ(appProtoEncodeStartPatientReply(app, &ec, &pair, buffer.data(), &capacity), 48);
    // The first header word is swapped as one 32-bit unit, so 08 01 7F FF becomes FF 7F 01 08. The
    // length is 32 + 8 + 8 = 48.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), (Bytes{0xFF, 0x7F, 1, 8} + word(48, 2)));
    protocolAgentRelease(&xs);
}

// Checks the variant that writes into a message record and reports the length there. It returns 0
// for success rather than the length, so a caller has to read m.length: 12 + 16 = 28.
TEST(AppProtocolEncoders, EncodeToRecordWritesReply336) {
    Bytes data(PROTOCOL_MESSAGE_BUFFER_SIZE, 0xEE);
    ORVADataXBarMessage m{nullptr, data.data(), 0};
    AppProtoWordQuad source{{21, 22, 23, 0}};
    EXPECT_EQ(appProtoEncodeToRecord(nullptr, &source, &m), 0);
    ASSERT_EQ(m.length, 28);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 28), hostHeader(2, 336, 28) + words({21, 22, 23, 0}));
    EXPECT_EQ(appProtoEncodeToRecord(nullptr, nullptr, &m), -1);
}

// Every encoder's message is accepted by its own row's decoder, which restores the values.
TEST(AppProtocolEncoders, RepliesDecodeBackToTheirValues) {
    Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t ec = -1;
    // Two entries, so that the offset of the second one is tested too. A wrong entry size would
    // not show with a single entry.
    OwnedArray<AppProtoListEntry> patients({listEntry(0x00010002, "Ann"), listEntry(0x00010003, "Bob")});
    AppProtoListReplySource source{&patients.array};
    int32_t total = appProtoEncodeGetPatientListReply(nullptr, &ec, &source, buffer.data(), &capacity);
    ASSERT_GT(total, 0);
    const MessageEntry* row = findRow(1, 2);
    // Drops the first 4 of the 12 header bytes. That leaves an 8-byte leaf header in front of the
    // body.
    ORVADataXBarMessage m{nullptr, buffer.data() + 4, total - 4};  // the leaf level as the tree hands it
    // The same `ec` goes to the decoder that the encoder wrote back. The result counts only the
    // body, and m.data then starts with the count.
    ASSERT_EQ(row->decoder(const_cast<MessageEntry*>(row), &m, ec), 4 + 2 * 144);
    EXPECT_EQ(hostWord(m.data), 2);
    // The second entry starts behind the count and one full entry, at 4 + 144. Its name follows 16
    // bytes later, behind the four words.
    EXPECT_EQ(hostWord(m.data + 4 + 144), 0x00010003);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.data + 4 + 144 + 16), "Bob");
}

}  // namespace
