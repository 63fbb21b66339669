// Copies of application event bodies: words, modes, blocks, texts, lists and the refusals of
// bodies that break their rules. Bodies are built in host order, as the decoders leave them;
// the round-trip test runs the real encoders and decoders in front of the copies.
#include "ORVAAppEventCopies.h"

#include "AppProtoTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace apptest;

namespace {

// Words in host order, as a decoder leaves them.
Bytes host(std::initializer_list<int32_t> vs) {
    // The bytes stay in whatever order this machine stores an int32_t, so a copy that reads words
    // natively gets the same numbers back on any host.
    Bytes out;
    for (int32_t v : vs) {
        uint8_t b[4];
        // Copying bytes avoids any alignment or aliasing question between the int32_t and the byte
        // buffer.
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}
// Carries the float's bit pattern as one word without converting the number: 2.5f becomes the word
// 0x40200000, not 2.
Bytes hostFloat(float f) {
    int32_t v;
    std::memcpy(&v, &f, 4);
    return host({v});
}
// The copies take signed 32-bit lengths, so the vector's unsigned size is narrowed here once
// instead of in each call.
int32_t len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// Besides being the largest int32_t, this is what the copies report in a field the body does not
// supply: the middle word of a patient reference and the value of a kind 1 block of event 33.
constexpr int32_t kMax = 0x7FFFFFFF;

// Passes one null at a time to each copy: first the body, then the result. A copy that touched
// either before checking it would crash here instead of returning -1.
TEST(AppEventCopies, NullArgumentsAreRefused) {
    // 256 bytes are more than the 144 of the longest fixed layout tested below, so a refusal for
    // shortness cannot stand in for the null check in the fixed-size copies.
    const Bytes body = zeros(256);
    AppEventWords w{};
    AppEventSpeed s{};
    AppEventBlockCopy b{};
    AppEventPatientName p{};
    AppEventVariableListCopy v{};
    AppEventTextCopy t{};
    int32_t ref = 0;
    // The copies differ in their result types, so each lambda hides its own behind one signature.
    // The bool picks between the address of the matching local above and null. The locals are
    // captured by reference and outlive the table.
    const std::vector<std::pair<const char*, std::function<int(const void*, bool)>>> copies = {
        {"PatientRef", [&](const void* d, bool o) { return copyAppEventPatientRef(d, 256, o ? &w : nullptr); }},
        {"PauseState", [&](const void* d, bool o) { return copyAppEventPauseState(d, 256, o ? &w : nullptr); }},
        {"Speed", [&](const void* d, bool o) { return copyAppEventSpeed(d, 256, o ? &s : nullptr); }},
        {"DataBlock", [&](const void* d, bool o) { return copyAppEventDataBlock(d, 256, o ? &b : nullptr); }},
        {"PatientRecord", [&](const void* d, bool o) { return copyAppEventPatientRecord(d, 256, o ? &p : nullptr); }},
        {"VariableList", [&](const void* d, bool o) { return copyAppEventVariableList(d, 256, o ? &v : nullptr); }},
        {"VariableValueList",
         [&](const void* d, bool o) { return copyAppEventVariableValueList(d, 256, o ? &v : nullptr); }},
        {"32", [&](const void* d, bool o) { return copyAppEvent32Body(d, 256, o ? &t : nullptr); }},
        {"33", [&](const void* d, bool o) { return copyAppEvent33Block(d, 256, o ? &b : nullptr); }},
        {"34", [&](const void* d, bool o) { return copyAppEvent34Body(d, 256, o ? &w : nullptr); }},
        {"35", [&](const void* d, bool o) { return copyAppEvent35Text(d, 256, o ? &t : nullptr); }},
        {"48", [&](const void* d, bool o) { return copyAppEvent48Body(d, 256, o ? &w : nullptr); }},
        {"49", [&](const void* d, bool o) { return copyAppEvent49PatientRef(d, 256, o ? &ref : nullptr); }},
        {"50", [&](const void* d, bool o) { return copyAppEvent50Body(d, 256, o ? &w : nullptr); }},
    };
    for (const auto& [name, copy] : copies) {
        EXPECT_EQ(copy(nullptr, true), -1) << name << " without body";
        EXPECT_EQ(copy(body.data(), false), -1) << name << " without result";
    }
}

// Runs the copies that yield three plain words through one table, then checks the negative length
// and event 49, whose result is a bare int32_t and does not fit the table.
TEST(AppEventCopies, WordBodies) {
    using Copy = int (*)(const void*, int32_t, AppEventWords*);
    struct Case {
        const char* what;
        Copy copy;
        Bytes body;
        int expected;
        // Compared only when expected is 0; refused rows leave it empty.
        AppEventWords result;
    };
    // A patient reference has two body words that land in word 0 and word 2, so {7, 1} reads as
    // {7, kMax, 1}. Event 50 also has two, but they fill words 0 and 1 and the third becomes 0.
    // Extra bytes after the needed words are ignored. The rows ending in zeros(3) are one byte
    // short of a full word. Pause accepts only 0 and 1 as its middle word.
    const std::vector<Case> cases = {
        {"ref started", copyAppEventPatientRef, host({7, 1}), 0, {{7, kMax, 1}}},
        {"ref longer body", copyAppEventPatientRef, host({7, 1, 99}), 0, {{7, kMax, 1}}},
        {"ref short", copyAppEventPatientRef, host({7}) + zeros(3), -1, {}},
        {"pause state 1", copyAppEventPauseState, host({7, 1, 1}), 0, {{7, 1, 1}}},
        {"pause state 0", copyAppEventPauseState, host({7, 0, 5}), 0, {{7, 0, 5}}},
        {"pause state 2", copyAppEventPauseState, host({7, 2, 1}), -1, {}},
        {"pause state -1", copyAppEventPauseState, host({7, -1, 1}), -1, {}},
        {"pause short", copyAppEventPauseState, host({7, 1}), -1, {}},
        {"34 three words", copyAppEvent34Body, host({7, 3, -4}), 0, {{7, 3, -4}}},
        {"34 short", copyAppEvent34Body, host({7, 3}), -1, {}},
        {"48 three words", copyAppEvent48Body, host({7, 8, 9}), 0, {{7, 8, 9}}},
        {"48 longer body", copyAppEvent48Body, host({7, 8, 9, 10}), 0, {{7, 8, 9}}},
        {"48 short", copyAppEvent48Body, host({7, 8}) + zeros(3), -1, {}},
        {"50 two words", copyAppEvent50Body, host({7, 8}), 0, {{7, 8, 0}}},
        {"50 short", copyAppEvent50Body, host({7}), -1, {}},
    };
    for (const Case& c : cases) {
        // The -5 filler appears in no expected result, so a word that the copy forgets to write
        // shows up. The 0 in event 50's third word must therefore be written by the copy itself.
        AppEventWords out{{-5, -5, -5}};
        EXPECT_EQ(c.copy(c.body.data(), len(c.body), &out), c.expected) << c.what;
        // Nothing is checked in the result after a refusal, so callers should not read these tests
        // as a promise about its contents then.
        if (c.expected != 0) continue;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out.word[i], c.result.word[i]) << c.what << " word " << i;
    }

    AppEventWords out{};
    // Compared as an unsigned size, -8 would look huge and pass a minimum-length check, so the
    // comparison has to stay signed. The temporary body lives until the end of the full
    // expression, which keeps data() valid during the call.
    EXPECT_EQ(copyAppEventPatientRef(host({7, 1}).data(), -8, &out), -1);  // a negative length
    int32_t ref = 0;
    EXPECT_EQ(copyAppEvent49PatientRef(host({42}).data(), 4, &ref), 0);
    EXPECT_EQ(ref, 42);
    // Three of the four bytes needed for the single word.
    EXPECT_EQ(copyAppEvent49PatientRef(host({42}).data(), 3, &ref), -1);
}

// The layout is reference, speed, value: three words, 12 bytes. NaN and both infinities are
// refused even when the length is right, while zero is an ordinary speed.
TEST(AppEventCopies, SpeedIsCopiedWhenFinite) {
    struct Case {
        float speed;
        int32_t length;
        int expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {2.5f, 12, 0}, {0.0f, 12, 0}, {2.5f, 11, -1}, {std::nanf(""), 12, -1}, {inf, 12, -1}, {-inf, 12, -1},
    };
    for (const Case& c : cases) {
        // The real body is 12 bytes in each case; only the length passed to the copy varies, so
        // the row with 11 claims one byte less than is there.
        const Bytes body = host({9}) + hostFloat(c.speed) + host({1});
        AppEventSpeed out{};
        EXPECT_EQ(copyAppEventSpeed(body.data(), c.length, &out), c.expected) << c.speed << " " << c.length;
        if (c.expected != 0) continue;
        EXPECT_EQ(out.reference, 9);
        // Exact comparison is right here because the bits are copied and no arithmetic is done on
        // them.
        EXPECT_EQ(out.speed, c.speed);
        EXPECT_EQ(out.value, 1);
    }
}

// Covers the two block layouts, and for both the choice between copying the data into the caller's
// buffer and returning a pointer into the body.
TEST(AppEventCopies, DataBlocks) {
    using Copy = int (*)(const void*, int32_t, AppEventBlockCopy*);
    struct Case {
        const char* what;
        Copy copy;
        Bytes body;
        int32_t capacity;  // -1: no buffer
        int expected;
        int32_t value;
        std::string data;
    };
    // Event 280 has a 12-byte head of reference, value and length, and the body must be exactly 12
    // + length bytes: 15 for "abc". With length kMax - 8, adding 12 in 32 bits would wrap to a
    // negative number, so the check must not overflow. In event 33 the second word is the kind:
    // with 0 the third word is the value and the body ends there, with 1 it is the data length and
    // the value is reported as kMax. Kind 2 is refused.
    const std::vector<Case> cases = {
        {"280 pointed at", copyAppEventDataBlock, host({4, 6, 3}) + text("abc"), -1, 0, 6, "abc"},
        {"280 copied", copyAppEventDataBlock, host({4, 6, 3}) + text("abc"), 3, 0, 6, "abc"},
        {"280 buffer too small", copyAppEventDataBlock, host({4, 6, 3}) + text("abc"), 2, -1, 0, ""},
        {"280 empty", copyAppEventDataBlock, host({4, 6, 0}), 8, 0, 6, ""},
        {"280 length beyond body", copyAppEventDataBlock, host({4, 6, 4}) + text("abc"), -1, -1, 0, ""},
        {"280 length short of body", copyAppEventDataBlock, host({4, 6, 2}) + text("abc"), -1, -1, 0, ""},
        {"280 negative length", copyAppEventDataBlock, host({4, 6, -1}) + text("abc"), -1, -1, 0, ""},
        {"280 huge length", copyAppEventDataBlock, host({4, 6, kMax - 8}) + text("abc"), -1, -1, 0, ""},
        {"280 no head", copyAppEventDataBlock, host({4, 6}), -1, -1, 0, ""},
        {"33 kind 0", copyAppEvent33Block, host({4, 0, 77}), 8, 0, 77, ""},
        {"33 kind 0 longer", copyAppEvent33Block, host({4, 0, 77}) + text("x"), 8, -1, 0, ""},
        {"33 kind 1 pointed at", copyAppEvent33Block, host({4, 1, 2}) + text("xy"), -1, 0, kMax, "xy"},
        {"33 kind 1 copied", copyAppEvent33Block, host({4, 1, 2}) + text("xy"), 2, 0, kMax, "xy"},
        {"33 kind 1 buffer too small", copyAppEvent33Block, host({4, 1, 2}) + text("xy"), 1, -1, 0, ""},
        {"33 kind 1 length mismatch", copyAppEvent33Block, host({4, 1, 3}) + text("xy"), -1, -1, 0, ""},
        {"33 kind 2", copyAppEvent33Block, host({4, 2, 0}), -1, -1, 0, ""},
    };
    for (const Case& c : cases) {
        // The largest capacity in the table is 8, so the stated capacity lies within these 16
        // bytes. The 0xEE filler cannot be mistaken for the expected letters if a copy leaves the
        // buffer untouched.
        Bytes buffer(16, 0xEE);
        AppEventBlockCopy out{};
        // With capacity -1 the result keeps its null buffer and zero capacity, which is how a
        // caller asks for a pointer into the body.
        if (c.capacity >= 0) {
            out.buffer = buffer.data();
            out.capacity = c.capacity;
        }
        EXPECT_EQ(c.copy(c.body.data(), len(c.body), &out), c.expected) << c.what;
        if (c.expected != 0) continue;
        EXPECT_EQ(out.reference, 4) << c.what;
        EXPECT_EQ(out.value, c.value) << c.what;
        // An ASSERT, because the length is used below to read from out.data; a wrong one must end
        // the test before that read.
        ASSERT_EQ(out.length, static_cast<int32_t>(c.data.size())) << c.what;
        // An empty block reports a null data pointer even when the caller supplied a buffer, so
        // callers must look at the length first.
        if (c.data.empty()) {
            EXPECT_EQ(out.data, nullptr) << c.what;
            continue;
        }
        // Copied into the caller's buffer when it gave one, else a pointer into the body.
        EXPECT_EQ(out.data, c.capacity >= 0 ? buffer.data() : c.body.data() + 12) << c.what;
        // The block carries no terminator, so the string is built from pointer and length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.length), c.data) << c.what;
    }
}

// Four words and a 128-byte name make 144 bytes, the least that is accepted; longer bodies pass
// and the rest is ignored. The flag, third on the wire, may only be 0 or 1.
TEST(AppEventCopies, PatientRecordIsTheAttachRecord) {
    struct Case {
        int32_t flag;
        int32_t length;
        int expected;
    };
    // The body built below has 152 bytes, so the row with length 150 still describes memory that
    // exists.
    for (const Case& c : std::vector<Case>{{1, 144, 0}, {0, 144, 0}, {0, 150, 0}, {2, 144, -1}, {-1, 144, -1},
                                           {1, 143, -1}}) {
        // A name that fills its whole field: the copy ends it inside the field.
        const Bytes body = host({11, 22, c.flag, 33}) + Bytes(128, 'n') + zeros(8);
        AppEventPatientName out{};
        EXPECT_EQ(copyAppEventPatientRecord(body.data(), c.length, &out), c.expected) << c.flag << " " << c.length;
        if (c.expected != 0) continue;
        EXPECT_EQ(out.first, 11);
        EXPECT_EQ(out.word, 22);
        EXPECT_EQ(out.flag, c.flag);
        EXPECT_EQ(out.last, 33);
        // Reading the name as a C string depends on the terminator: of the 128 letters sent, 127
        // remain and the last place holds the NUL.
        EXPECT_EQ(std::string(out.name), std::string(127, 'n'));
    }
}

// ---- variable lists ------------------------------------------------------------------------

Bytes entry30(float value, const std::string& name) { return hostFloat(value) + text(name, 32); }
// The duration sits between value and name, which makes an entry 4 + 4 + 32 = 40 bytes, against 36
// for event 30.
Bytes entry31(float value, int32_t duration, const std::string& name) {
    return hostFloat(value) + host({duration}) + text(name, 32);
}

// The mode word on the wire is translated, not passed through, and the two events accept different
// sets: wire mode 3 is valid for event 30 and refused for event 31.
TEST(AppEventCopies, VariableListModes) {
    struct Case {
        int32_t wire;
        int expected30;  // reported mode, or -1
        int expected31;
    };
    // Wire 0 is reported as 1 and 0x10000 as 4, while 2 and 3 keep their numbers. The wire values
    // 1 and 4 are refused although both exist as reported modes, so the two numberings must not be
    // mixed up.
    const std::vector<Case> cases = {
        {0, 1, 1}, {2, 2, 2}, {3, 3, -1}, {0x10000, 4, 4}, {1, -1, -1}, {4, -1, -1}, {-1, -1, -1}, {0x10001, -1, -1},
    };
    for (const Case& c : cases) {
        const Bytes b30 = host({5, c.wire, 1}) + entry30(1.5f, "HR");
        const Bytes b31 = host({5, c.wire, 1}) + entry31(1.5f, 100, "HR");
        // No list is attached, so only the head results matter; the body still needs an entry that
        // matches its count.
        AppEventVariableListCopy out{};
        const int r30 = copyAppEventVariableList(b30.data(), len(b30), &out);
        // Folds return code and mode into one number, with -1 standing for a refusal, so a single
        // comparison covers both.
        EXPECT_EQ(r30 == 0 ? out.mode : -1, c.expected30) << "30 wire mode " << c.wire;
        // Cleared so that the mode left by the event 30 call cannot pass for a result of the event
        // 31 call.
        out = {};
        const int r31 = copyAppEventVariableValueList(b31.data(), len(b31), &out);
        EXPECT_EQ(r31 == 0 ? out.mode : -1, c.expected31) << "31 wire mode " << c.wire;
    }
}

// Entries go behind whatever the caller's list already holds, and the list stays owned by the
// caller, who frees it.
TEST(AppEventCopies, VariableListEntriesAreAppended) {
    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<ChangeNotificationItem>(&list, 1, 1), 0);
    const ChangeNotificationItem earlier{9.0f, "kept"};
    // Index -1 appends. This item must still be at position 0 after the copy.
    ASSERT_EQ(list.insert(&list, -1, &earlier), 0);
    // The second name fills all 32 bytes without a NUL, to show that the copy ends it itself. Body
    // size: 12 + 2 * 36 = 84 bytes.
    const Bytes body = host({5, 2, 2}) + entry30(80.5f, "HR") + hostFloat(-3.0f) + Bytes(32, 'x');
    AppEventVariableListCopy out{0, 0, 0, &list};
    ASSERT_EQ(copyAppEventVariableList(body.data(), len(body), &out), 0);
    EXPECT_EQ(out.reference, 5);
    EXPECT_EQ(out.mode, 2);
    // The count is the number of entries in the body, not the size of the list, which is 3 with
    // the earlier item.
    EXPECT_EQ(out.count, 2);
    ASSERT_EQ(list.getCount(&list), 3);
    EXPECT_STREQ(orvaArrayAt<ChangeNotificationItem>(&list, 0)->name, "kept");
    EXPECT_EQ(orvaArrayAt<ChangeNotificationItem>(&list, 1)->value, 80.5f);
    EXPECT_STREQ(orvaArrayAt<ChangeNotificationItem>(&list, 1)->name, "HR");
    EXPECT_EQ(orvaArrayAt<ChangeNotificationItem>(&list, 2)->value, -3.0f);
    EXPECT_EQ(std::string(orvaArrayAt<ChangeNotificationItem>(&list, 2)->name), std::string(31, 'x'));
    freeORVAArray(&list);

    ORVAArray durations{};
    ASSERT_EQ(initORVAArrayOf<ChangeNotificationItemWithDuration>(&durations, 4, 4), 0);
    const Bytes body31 = host({6, 0x10000, 1}) + entry31(0.25f, 5000, "FIO2");
    // The same result object is reused; assigning a fresh one clears the old head and swaps in the
    // list whose element type has a duration.
    out = {0, 0, 0, &durations};
    ASSERT_EQ(copyAppEventVariableValueList(body31.data(), len(body31), &out), 0);
    EXPECT_EQ(out.mode, 4);
    ASSERT_EQ(durations.getCount(&durations), 1);
    const auto* item = orvaArrayAt<ChangeNotificationItemWithDuration>(&durations, 0);
    EXPECT_EQ(item->value, 0.25f);
    EXPECT_EQ(item->duration, 5000);
    EXPECT_STREQ(item->name, "FIO2");
    freeORVAArray(&durations);
}

// A list body must be exactly 12 + count * entry size bytes, and the target list must have the
// matching element size and working operations. A refusal must leave the list as it was.
TEST(AppEventCopies, VariableListBodyRules) {
    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<ChangeNotificationItem>(&list, 4, 4), 0);
    ORVAArray wrongSize{};
    ASSERT_EQ(initORVAArrayOf<ChangeNotificationItemWithDuration>(&wrongSize, 4, 4), 0);
    // Only the element size is set, so it passes the size check while its function pointers are
    // null. The copy has to test those before calling them.
    ORVAArray noOperations{};
    noOperations.elementSize = sizeof(ChangeNotificationItem);
    struct Case {
        const char* what;
        Bytes body;
        ORVAArray* list;
        int expected;
    };
    // The wrapping count is 0x2AAAAAAB: times 36 it gives 25769803788, which cut to 32 bits is 12,
    // just the number of bytes that follow the head. Only a check done in a wider type, or by
    // division, refuses it. The last row has a 40-byte entry where event 30 needs 36. A missing
    // list is no error: the head is still read.
    const std::vector<Case> cases = {
        {"no list", host({5, 0, 1}) + entry30(1, "A"), nullptr, 0},
        {"empty", host({5, 0, 0}), &list, 0},
        {"count beyond body", host({5, 0, 2}) + entry30(1, "A"), &list, -1},
        {"count short of body", host({5, 0, 1}) + entry30(1, "A") + zeros(36), &list, -1},
        {"negative count", host({5, 0, -1}), &list, -1},
        {"count that wraps 32 bits", host({5, 0, 0x2AAAAAAB}) + zeros(12), &list, -1},
        {"short head", host({5, 0}), &list, -1},
        {"list of the wrong element", host({5, 0, 1}) + entry30(1, "A"), &wrongSize, -1},
        {"list without operations", host({5, 0, 1}) + entry30(1, "A"), &noOperations, -1},
        {"31 entry size on 30", host({5, 0, 1}) + entry31(1, 2, "A"), &list, -1},
    };
    for (const Case& c : cases) {
        AppEventVariableListCopy out{0, 0, 0, c.list};
        EXPECT_EQ(copyAppEventVariableList(c.body.data(), len(c.body), &out), c.expected) << c.what;
    }
    EXPECT_EQ(list.getCount(&list), 0);  // nothing appended from a refused body
    freeORVAArray(&list);
    // The list without operations was never initialised and owns no storage, so it is not freed.
    freeORVAArray(&wrongSize);
}

// ---- texts ---------------------------------------------------------------------------------

TEST(AppEventCopies, Texts) {
    using Copy = int (*)(const void*, int32_t, AppEventTextCopy*);
    struct Case {
        const char* what;
        Copy copy;
        Bytes body;
        int32_t capacity;  // -1: no buffer
        int expected;
        std::vector<int32_t> words;
        std::string text;
    };
    // Event 32 has four words, the second of which must be 0, then the text; event 35 has one
    // word, and the other three are reported as 0. The text ends at the first NUL or at the end of
    // the body, and at least one byte must follow the head, so a lone NUL is a valid empty text. A
    // buffer needs room for the terminator: "Atropine" has 8 letters, so capacity 9 fits and 8 is
    // refused.
    const std::vector<Case> cases = {
        {"32 copied", copyAppEvent32Body, host({3, 0, 10, 20}) + text("Atropine") + Bytes{0}, 16, 0, {3, 0, 10, 20},
         "Atropine"},
        {"32 exactly fits", copyAppEvent32Body, host({3, 0, 10, 20}) + text("Atropine") + Bytes{0}, 9, 0,
         {3, 0, 10, 20}, "Atropine"},
        {"32 buffer too small", copyAppEvent32Body, host({3, 0, 10, 20}) + text("Atropine") + Bytes{0}, 8, -1, {}, ""},
        {"32 pointed at", copyAppEvent32Body, host({3, 0, 10, 20}) + text("Atropine") + Bytes{0}, -1, 0,
         {3, 0, 10, 20}, "Atropine"},
        {"32 text without NUL", copyAppEvent32Body, host({3, 0, 10, 20}) + text("Epi"), 16, 0, {3, 0, 10, 20}, "Epi"},
        {"32 text stops at NUL", copyAppEvent32Body, host({3, 0, 10, 20}) + text("Epi") + Bytes{0} + text("junk"), 16,
         0, {3, 0, 10, 20}, "Epi"},
        {"32 kind 1", copyAppEvent32Body, host({3, 1, 10, 20}) + text("Epi") + Bytes{0}, 16, -1, {}, ""},
        {"32 no text", copyAppEvent32Body, host({3, 0, 10, 20}), 16, -1, {}, ""},
        {"35 copied", copyAppEvent35Text, host({3}) + text("Heparin") + Bytes{0}, 16, 0, {3, 0, 0, 0}, "Heparin"},
        {"35 empty text", copyAppEvent35Text, host({3}) + Bytes{0}, 16, 0, {3, 0, 0, 0}, ""},
        {"35 no text", copyAppEvent35Text, host({3}), 16, -1, {}, ""},
        {"35 no room for the NUL", copyAppEvent35Text, host({3}) + text("x"), 1, -1, {}, ""},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // With no zero bytes in the buffer beforehand, the terminator checked below can only come
        // from the copy.
        std::memset(buffer, 'Z', sizeof buffer);
        AppEventTextCopy out{};
        if (c.capacity >= 0) {
            out.buffer = buffer;
            out.capacity = c.capacity;
        }
        EXPECT_EQ(c.copy(c.body.data(), len(c.body), &out), c.expected) << c.what;
        if (c.expected != 0) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out.word[i], c.words[i]) << c.what << " word " << i;
        ASSERT_EQ(out.textLength, static_cast<int32_t>(c.text.size())) << c.what;
        // Built with the length because a text pointed at inside the body need not be followed by
        // a NUL.
        EXPECT_EQ(std::string(out.text, out.textLength), c.text) << c.what;
        if (c.capacity >= 0) {
            EXPECT_EQ(out.text, buffer) << c.what;
            EXPECT_EQ(buffer[c.text.size()], '\0') << c.what;
        } else {
            // The offset 16 is event 32's head, and the only row without a buffer is for that
            // event. A row of this sort for event 35 would need offset 4.
            EXPECT_EQ(out.text, reinterpret_cast<const char*>(c.body.data()) + 16) << c.what;
        }
    }
}

// ---- what the encoders send is what the copies read ----------------------------------------

// Encodes with element code 0 (network order) and decodes with the event's row, giving the body
// in host order as the receivers see it.
Bytes throughTheWire(AppProtoEventEncoder encoder, int32_t code, const void* source) {
    // Each failure on the way returns an empty body, which the copies refuse as too short, so it
    // surfaces as a failed ASSERT in the calling test.
    Bytes buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t room = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t ec = 0;
    const int32_t total = encoder(nullptr, &ec, source, buffer.data(), &room);
    // The total includes the header, so this catches both encoder errors and messages without a
    // body.
    if (total <= APP_HEADER_SIZE) return {};
    const Bytes body(buffer.begin() + APP_HEADER_SIZE, buffer.begin() + total);
    // The code must belong to the encoder passed in, since it alone selects the decoder that puts
    // the words back into host order.
    const MessageEntry* row = findRow(APP_CATEGORY_EVENT, code);
    if (row == nullptr) return {};
    LeafMessage m(APP_CATEGORY_EVENT, uint16_t(code), body);
    if (row->decoder(const_cast<MessageEntry*>(row), &m.message, 0) < 0) return {};
    // Read only after the decoder has run, because it converts the message's body in place.
    return m.body();
}

// Ties both ends together: a layout change in an encoder, a decoder or a copy alone breaks one of
// these round trips.
TEST(AppEventCopies, ReadTheBodiesTheEncodersWrite) {
    const AppEventWords started{{21, 0, 1}};
    Bytes b = throughTheWire(appProtoEncodeEvent274, 274, &started);
    AppEventWords words{};
    ASSERT_EQ(copyAppEventPatientRef(b.data(), len(b), &words), 0);
    EXPECT_EQ(words.word[0], 21);
    // The 0 given as middle word is not sent: the copy finds the 1 right behind the reference and
    // fills the gap with kMax.
    EXPECT_EQ(words.word[1], kMax);
    EXPECT_EQ(words.word[2], 1);

    const AppEventWords paused{{21, 1, 1}};
    b = throughTheWire(appProtoEncodeEvent275, 275, &paused);
    ASSERT_EQ(copyAppEventPauseState(b.data(), len(b), &words), 0);
    // The result object still held kMax here from the previous copy, so this also shows that the
    // word was overwritten.
    EXPECT_EQ(words.word[1], 1);

    const AppEventSpeed speed{21, 0.5f, 1};
    b = throughTheWire(appProtoEncodeEvent279, 279, &speed);
    AppEventSpeed speedOut{};
    ASSERT_EQ(copyAppEventSpeed(b.data(), len(b), &speedOut), 0);
    EXPECT_EQ(speedOut.reference, 21);
    EXPECT_EQ(speedOut.speed, 0.5f);
    EXPECT_EQ(speedOut.value, 1);

    AppEventPatientName attach{};
    attach.first = 3;
    attach.word = 21;
    attach.flag = 1;
    attach.last = 1;
    std::strcpy(attach.name, "Bed 2 mannequin");
    b = throughTheWire(appProtoEncodeEvent282, 282, &attach);
    AppEventPatientName attachOut{};
    ASSERT_EQ(copyAppEventPatientRecord(b.data(), len(b), &attachOut), 0);
    EXPECT_EQ(attachOut.first, 3);
    EXPECT_EQ(attachOut.word, 21);
    EXPECT_EQ(attachOut.flag, 1);
    EXPECT_EQ(attachOut.last, 1);
    EXPECT_STREQ(attachOut.name, "Bed 2 mannequin");

    const uint8_t data[] = {1, 2, 3, 4, 5};
    const AppEventBlock block{21, 8, 5, data};
    b = throughTheWire(appProtoEncodeEvent280, 280, &block);
    // No buffer is set, so data will point into b and is valid only until b is assigned again for
    // the next event. The comparison must come before that.
    AppEventBlockCopy blockOut{};
    ASSERT_EQ(copyAppEventDataBlock(b.data(), len(b), &blockOut), 0);
    EXPECT_EQ(blockOut.value, 8);
    ASSERT_EQ(blockOut.length, 5);
    EXPECT_EQ(std::memcmp(blockOut.data, data, 5), 0);

    const AppEventValue value{21, 64};
    b = throughTheWire(appProtoEncodeEvent33, 33, &value);
    blockOut = {};
    ASSERT_EQ(copyAppEvent33Block(b.data(), len(b), &blockOut), 0);
    // Event 33 built from a plain value arrives as kind 0: the value comes through and there is no
    // data.
    EXPECT_EQ(blockOut.value, 64);
    EXPECT_EQ(blockOut.length, 0);

    const AppEventText drug{{21, 0, 5, 6}, "Adrenaline"};
    b = throughTheWire(appProtoEncodeEvent32, 32, &drug);
    char text[32];
    AppEventTextCopy textOut{};
    textOut.buffer = text;
    textOut.capacity = sizeof text;
    ASSERT_EQ(copyAppEvent32Body(b.data(), len(b), &textOut), 0);
    EXPECT_EQ(textOut.word[2], 5);
    EXPECT_EQ(textOut.word[3], 6);
    EXPECT_STREQ(text, "Adrenaline");

    // Event 30 as the core data manager publishes it: the entry's first word is the value.
    ORVAArray sent{};
    ASSERT_EQ(initORVAArrayOf<AppProtoNamedId>(&sent, 2, 2), 0);
    AppProtoNamedId entry{};
    const float hr = 72.0f;
    // The id field is an integer, so the float's bits are placed in it unchanged: 72.0f travels as
    // 0x42900000. Assigning the number would send the integer 72, which reads back as a tiny
    // float.
    std::memcpy(&entry.id, &hr, 4);
    std::strcpy(entry.name, "HR");
    ASSERT_EQ(sent.insert(&sent, -1, &entry), 0);
    const AppEventVariables changes{21, 3, &sent};
    b = throughTheWire(appProtoEncodeEvent30, 30, &changes);
    // The encoded body has its own bytes, so the source list can go before the copy runs.
    freeORVAArray(&sent);
    ORVAArray received{};
    ASSERT_EQ(initORVAArrayOf<ChangeNotificationItem>(&received, 2, 2), 0);
    AppEventVariableListCopy listOut{0, 0, 0, &received};
    ASSERT_EQ(copyAppEventVariableList(b.data(), len(b), &listOut), 0);
    // Mode 3 went in with the changes above and must come out as the reset mode after encoding and
    // translation.
    EXPECT_EQ(listOut.mode, APP_CHANGE_MODE_RESET);
    ASSERT_EQ(received.getCount(&received), 1);
    EXPECT_EQ(orvaArrayAt<ChangeNotificationItem>(&received, 0)->value, 72.0f);
    EXPECT_STREQ(orvaArrayAt<ChangeNotificationItem>(&received, 0)->name, "HR");
    freeORVAArray(&received);
}

}  // namespace
