// Simulation protocol: golden messages of class 2, decoder rules, the value word, header and
// capacity edges, and the agent tree.
#include "ORVASESimProtoAction.h"
#include "ORVASimulationProtocol.h"

#include "CSLog.h"
#include "LogCapture.h"
#include "SimProtoTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace simulation_protocol_test {

using namespace simtest;

namespace {

// Filled by capturePayload and cleared by the golden loop before each message. An element holds
// the payload alone, since the headers are gone by the time an action runs.
std::vector<Bytes> g_captured;

int capturePayload(MessageEntry*, void*, ORVADataXBarMessage* m) {
    g_captured.emplace_back(m->data, m->data + m->length);
    return 0;
}

// Unwraps a wire message through `top`; the message record keeps what the dispatch left.
struct Received {
    // An own copy of the wire bytes, because message.data points into it and the payload is
    // converted in place. A copied Received would still point at the bytes of the first one.
    Bytes data;
    ORVADataXBarMessage message{};
    int result = -1;
    Received(ProtocolAgentNode* top, const Bytes& wire, int conversionType = 0) : data(wire) {
        message.data = data.data();
        message.length = int32_t(data.size());
        // The unwrap also updates message: the tree tests read its length to tell a consumed
        // message (0) from one left for later actions.
        result = protocolAgentUnwrap(top, &message, conversionType);
    }
};

// Owns an ORVAArray in the form the encoders read and the list readers fill. The destructor frees
// it, so a source or target that points at array must not outlive the List.
template <typename T>
struct List {
    ORVAArray array{};
    explicit List(std::initializer_list<T> items = {}) {
        initORVAArrayOf<T>(&array, 4, 4);
        // Index -1 appends, so the elements keep the order of the initializer list.
        for (const T& t : items) array.insert(&array, -1, &t);
    }
    ~List() { freeORVAArray(&array); }
    int32_t count() { return array.getCount(&array); }
    // The element pointer is used without a check, so the tests ASSERT the count before they read
    // an element.
    T& at(int32_t i) { return *orvaArrayAt<T>(&array, i); }
};

// Needed around every count of kArgTrace. The destructor sets the filter to 0, not to an earlier
// value, so two of these must not be nested.
struct TraceOn {
    TraceOn() { com_kelmo::setTraceFilter(0x80, 0); }
    ~TraceOn() { com_kelmo::setTraceFilter(0, 0); }
};
constexpr const char* kArgTrace = "Invalid or null argument/variable";

// 36.79 at scale 10 gives the value word 367. The {} zeroes the whole name field, so the bytes
// behind "HR" match the padding in the golden text.
SimSubscribeReplyEntry subscribeReplyEntry() {
    SimSubscribeReplyEntry e{1, 12000, 100000, 10, simProtoValueWord(10, 36.79f), {}};
    std::strcpy(e.name, "HR");
    return e;
}
// The value is stored as the raw bits of 1.5, the form that goes with scale 0, and the golden
// check reads it back with that scale.
SimPublishReplyEntry publishReplyEntry() {
    SimPublishReplyEntry e{2, 0, 0, bits(1.5f), {}};
    std::strcpy(e.name, "HW_DEFIB");
    return e;
}

// Every class 2 message as it travels on an RHM connection (stand-alone, conversion type 0).
// Messages the engine sends are encoded and compared; every message is received through a
// stand-alone tree and checked as the engine's readers see it.
TEST(SimProtocolGolden, EveryDataMessageStandAlone) {
    // wire serves both directions, as the expected output of encode and as the input of the
    // receiving tree, so the same layout mistake in encoder and decoder cannot cancel out.
    struct Case {
        const char* what;
        uint16_t code;
        Bytes wire;
        std::function<int32_t(ProtocolAgentNode*, uint8_t*, int32_t*)> encode;  // null: not sent by the engine
        std::function<void(const Bytes&)> check;                                // on the received payload
    };
    // The sizes in the headers can be recomputed: 12 header bytes, then the head, then the
    // entries. Subscribe has an 8-byte head and one entry of 12 + 32 bytes, 64 in all; publish has
    // two entries of 8 + 32 bytes, 100 in all.
    const std::vector<Case> cases = {
        {"subscribe", SIM_SUBSCRIBE,
         wireHeader(2, 1, 64) + words({7, 1}) + words({12000, 100000, 10}) + text("HR", 32), nullptr,
         [](const Bytes& p) {
             List<SimSubscribeEntry> list;
             SimSubscribeListTarget t{0, &list.array};
             ASSERT_EQ(readSimSubscribeList(p.data(), int32_t(p.size()), &t), 0);
             EXPECT_EQ(t.controllerId, 7u);
             ASSERT_EQ(list.count(), 1);
             EXPECT_EQ(list.at(0).period, 12000u);
             EXPECT_EQ(list.at(0).fallbackPeriod, 100000u);
             EXPECT_EQ(list.at(0).scale, 10);
             EXPECT_STREQ(list.at(0).name, "HR");
         }},
        {"publish", SIM_PUBLISH,
         wireHeader(2, 2, 100) + words({7, 2}) + words({0, 0}) + text("HW_DEFIB", 32) + words({12000, 100}) +
             text("HW_PACING", 32),
         nullptr,
         [](const Bytes& p) {
             List<SimPublishEntry> list;
             SimPublishListTarget t{0, &list.array};
             ASSERT_EQ(readSimPublishList(p.data(), int32_t(p.size()), &t), 0);
             ASSERT_EQ(list.count(), 2);
             EXPECT_STREQ(list.at(0).name, "HW_DEFIB");
             EXPECT_EQ(list.at(1).period, 12000u);
             EXPECT_EQ(list.at(1).scale, 100);
             EXPECT_STREQ(list.at(1).name, "HW_PACING");
         }},
        {"values", SIM_VALUES, wireHeader(2, 3, 48) + words({7, 0, 2}) + words({0, 1, 1}) + words({12, 10, 367}),
         [](ProtocolAgentNode* agent, uint8_t* buffer, int32_t* capacity) {
             // The head of this message has three words with the entry count last, and an entry
             // has three words, so the size is 12 + 12 + 2 * 12 = 48. The value 1.0 at scale 1
             // becomes 1, and 36.79 at scale 10 becomes 367.
             List<SimValueEntry> entries({{0, 1, simProtoValueWord(1, 1.0f)}, {12, 10, simProtoValueWord(10, 36.79f)}});
             SimValuesSource s{7, 0, &entries.array};
             int32_t ct = SIM_CONVERSION_DEFAULT;
             return encodeSimValues(agent, &ct, &s, buffer, capacity);
         },
         [](const Bytes& p) {
             List<SimValueElement> list;
             SimValueListTarget t{0, 0, &list.array};
             ASSERT_EQ(readSimValueList(p.data(), int32_t(p.size()), &t), 0);
             EXPECT_EQ(t.changeMode, SIM_CHANGE_MODE_CHANGE);
             ASSERT_EQ(list.count(), 2);
             EXPECT_EQ(list.at(0).itemId, 0u);
             EXPECT_EQ(list.at(0).value, 1.0f);
             EXPECT_EQ(list.at(1).itemId, 12u);
             EXPECT_EQ(list.at(1).zero, 0u);
             // The reader divides 367 by the scale 10; the 0.09 cut off by the encoder does not
             // come back.
             EXPECT_FLOAT_EQ(list.at(1).value, 36.7f);
         }},
        {"unsubscribe", SIM_UNSUBSCRIBE, wireHeader(2, 4, 32) + words({7, 3, 1, 2, 3}), nullptr,
         [](const Bytes& p) {
             List<uint32_t> list;
             SimItemIdListTarget t{0, &list.array};
             ASSERT_EQ(readSimItemIdList(p.data(), int32_t(p.size()), &t), 0);
             ASSERT_EQ(list.count(), 3);
             EXPECT_EQ(list.at(2), 3u);
         }},
        {"unpublish", SIM_UNPUBLISH, wireHeader(2, 5, 24) + words({7, 1, 9}), nullptr,
         [](const Bytes& p) {
             // The same reader as for unsubscribe, because both payloads are a controller id, a
             // count and plain item ids.
             List<uint32_t> list;
             SimItemIdListTarget t{0, &list.array};
             ASSERT_EQ(readSimItemIdList(p.data(), int32_t(p.size()), &t), 0);
             ASSERT_EQ(list.count(), 1);
             EXPECT_EQ(list.at(0), 9u);
         }},
        {"version", SIM_VERSION, wireHeader(2, 6, 20) + words({1, 2}), nullptr,
         [](const Bytes& p) {
             ASSERT_EQ(p.size(), 8u);
             EXPECT_EQ(hostWord(p.data() + 4), 2u);
         }},
        {"subscribe reply", SIM_SUBSCRIBE_REPLY,
         wireHeader(2, 0x101, 72) + words({7, 1}) + words({1, 12000, 100000, 10, 367}) + text("HR", 32),
         [](ProtocolAgentNode* agent, uint8_t* buffer, int32_t* capacity) {
             List<SimSubscribeReplyEntry> entries({subscribeReplyEntry()});
             SimSubscribeReplySource s{7, &entries.array};
             int32_t ct = SIM_CONVERSION_DEFAULT;
             return encodeSimSubscribeReply(agent, &ct, &s, buffer, capacity);
         },
         [](const Bytes& p) {
             ASSERT_EQ(p.size(), 60u);
             // Skips the 8-byte head and four words of the entry to reach its value word. The name
             // follows at 8 + 20 = 28.
             EXPECT_EQ(hostWord(p.data() + 8 + 16), 367u);
             EXPECT_STREQ(reinterpret_cast<const char*>(p.data() + 28), "HR");
         }},
        {"publish reply", SIM_PUBLISH_REPLY,
         wireHeader(2, 0x102, 68) + words({7, 1}) + words({2, 0, 0, bits(1.5f)}) + text("HW_DEFIB", 32),
         [](ProtocolAgentNode* agent, uint8_t* buffer, int32_t* capacity) {
             List<SimPublishReplyEntry> entries({publishReplyEntry()});
             SimPublishReplySource s{7, &entries.array};
             int32_t ct = SIM_CONVERSION_DEFAULT;
             return encodeSimPublishReply(agent, &ct, &s, buffer, capacity);
         },
         [](const Bytes& p) {
             ASSERT_EQ(p.size(), 56u);
             // Offset 20 is the 8-byte head plus three words. This entry has one word fewer before
             // its name than a subscribe reply entry, so it takes 48 bytes and not 52.
             EXPECT_EQ(simProtoValueFromWord(0, hostWord(p.data() + 20)), 1.5f);
         }},
        {"version reply", SIM_VERSION_REPLY,
         wireHeader(2, 0x106, 152) + word(7) + text("4.1.63", 128) + words({1, 1}),
         [](ProtocolAgentNode* agent, uint8_t* buffer, int32_t* capacity) {
             SimVersionReply r{7, {}, 1, 1};
             // The initializer has zeroed the version field, which is sent at its full 128 bytes.
             // The payload is therefore 4 + 128 + 8 = 140 bytes however short the text is.
             std::strcpy(r.version, "4.1.63");
             int32_t ct = SIM_CONVERSION_DEFAULT;
             return encodeSimVersionReply(agent, &ct, &r, buffer, capacity);
         },
         [](const Bytes& p) {
             ASSERT_EQ(p.size(), 140u);
             EXPECT_EQ(hostWord(p.data()), 7u);
             EXPECT_STREQ(reinterpret_cast<const char*>(p.data() + 4), "4.1.63");
             EXPECT_EQ(hostWord(p.data() + 136), 1u);
         }},
    };

    StandAloneTree sender;
    StandAloneTree receiver;
    ProtocolAgentNode* data = protocolAgentFindChild(&receiver.agent, SIM_CLASS_DATA);
    ASSERT_NE(data, nullptr);
    // The default action would consume SIM_VALUES. Overriding all actions of the class lets the
    // test see each decoded payload.
    ASSERT_EQ(protocolAgentOverrideAllActions(data, capturePayload), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The golden vector's own length field must be its size.
        ASSERT_EQ(uint32_t(c.wire[4]) << 24 | uint32_t(c.wire[5]) << 16 | uint32_t(c.wire[6]) << 8 | c.wire[7],
                  c.wire.size());
        // Values and the three replies have an encoder; the other five messages test the receiving
        // side alone.
        if (c.encode) {
            uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE] = {};
            int32_t capacity = sizeof buffer;
            const int32_t n = c.encode(&sender.agent, buffer, &capacity);
            ASSERT_EQ(n, int32_t(c.wire.size()));
            // On success capacity changes from the room available to the size used, so a caller
            // must set it again before the next message.
            EXPECT_EQ(capacity, n);
            EXPECT_EQ(Bytes(buffer, buffer + n), c.wire);
        }
        g_captured.clear();
        Received r(&receiver.agent, c.wire);
        ASSERT_EQ(r.result, 0);
        ASSERT_EQ(g_captured.size(), 1u);
        // An ASSERT inside a check leaves only that lambda, so the loop still goes on to the next
        // message.
        c.check(g_captured[0]);
    }
}

// Without an agent the 12-byte header is written in host order; with one, the tree converts it.
TEST(SimProtocolHeaders, PrependAndWrap) {
    uint8_t header[12] = {};
    ASSERT_EQ(simProtoSetHeader(header, 2, 262), 0);
    // Compared through memcmp as host-order values, so the test holds on a host of either byte
    // order.
    const uint16_t noCode = 0x7FFF, code = 262;
    EXPECT_EQ(header[0], 4);
    EXPECT_EQ(header[1], 2);
    EXPECT_EQ(std::memcmp(header + 2, &noCode, 2), 0);
    EXPECT_EQ(header[8], 0);
    EXPECT_EQ(header[9], 127);
    EXPECT_EQ(std::memcmp(header + 10, &code, 2), 0);

    // A payload of exactly capacity - 12 gets its header; one byte more fails, buffer untouched.
    Bytes buffer(64, 0xAB);
    for (int i = 0; i < 20; ++i) buffer[i] = uint8_t(i);
    int32_t capacity = 32;
    ASSERT_EQ(simProtoPrependHeader(2, 3, buffer.data(), 20, &capacity), 32);
    EXPECT_EQ(capacity, 32);
    EXPECT_EQ(hostWord(buffer.data() + 4), 32u);
    // The old and new places of the payload overlap in bytes 12 to 19. A plain forward copy would
    // write byte 0 over byte 12 before that one was read; the rising pattern would show the loss.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(buffer[12 + i], uint8_t(i));
    EXPECT_EQ(buffer[32], 0xAB);

    Bytes untouched(64, 0xCD);
    Bytes copy = untouched;
    capacity = 32;
    // 21 + 12 = 33 is one byte over. The room must be checked before the payload is moved, since a
    // refused call has to leave both buffer and capacity as they were.
    EXPECT_EQ(simProtoPrependHeader(2, 3, untouched.data(), 21, &capacity), -1);
    EXPECT_EQ(untouched, copy);
    EXPECT_EQ(capacity, 32);

    TraceOn trace;
    LogCapture log;
    capacity = 0;
    // A capacity of 0 counts as a bad argument, even with an empty payload and a valid buffer.
    EXPECT_EQ(simProtoWrapDataMessage(nullptr, 3, 0, buffer.data(), 0, &capacity), -1);
    EXPECT_EQ(simProtoWrapDataMessage(nullptr, 3, 0, nullptr, 0, &capacity), -1);
    EXPECT_EQ(log.count(kArgTrace), 2);
    // An agent without the class below it cannot wrap: traced.
    ProtocolAgentNode bare{};
    ProtocolAgentDescriptor d{SIM_PROTOCOL_ID, 5, 0, nullptr, 1};
    ASSERT_EQ(protocolAgentInit(&bare, &d), 0);
    capacity = 64;
    log.clear();
    // A null agent is allowed and gives a host-order header, so this failure comes from the class
    // missing below the agent, not from the way the call is made.
    EXPECT_EQ(simProtoWrapDataMessage(&bare, 3, 0, buffer.data(), 8, &capacity), -1);
    EXPECT_EQ(log.count(kArgTrace), 1);
    protocolAgentRelease(&bare);
}

TEST(SimProtocolEncoders, ValuesCapacityListAndConversion) {
    List<SimValueEntry> one({{12, 10, 367}});
    SimValuesSource source{7, 0, &one.array};

    // Capacity: 23 leaves the buffer untouched; 24 to 35 write the payload but fail the header;
    // 36 gives the 36-byte message with its 24-byte payload.
    for (int32_t cap = 20; cap <= 36; ++cap) {
        SCOPED_TRACE(cap);
        Bytes buffer(64, 0xEE);
        int32_t capacity = cap;
        int32_t ct = SIM_CONVERSION_DEFAULT;
        const int32_t n = encodeSimValues(nullptr, &ct, &source, buffer.data(), &capacity);
        if (cap < 24) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(buffer, Bytes(64, 0xEE));
            // The default conversion type is resolved to 0 only once the payload fits, so ct tells
            // how far a failed call got: still -1 here, already 0 from capacity 24 upwards.
            EXPECT_EQ(ct, -1);
        } else if (cap < 36) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 24), words({7, 0, 1, 12, 10, 367}));
            EXPECT_EQ(ct, 0);
        } else {
            ASSERT_EQ(n, 36);
            EXPECT_EQ(ct, 0);
            EXPECT_EQ(hostWord(buffer.data() + 4), 36u);
            EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.begin() + 36), words({7, 0, 1, 12, 10, 367}));
        }
    }

    // Conversion type 2 sends host words.
    uint8_t buffer[64];
    int32_t capacity = 64;
    int32_t ct = 2;
    ASSERT_EQ(encodeSimValues(nullptr, &ct, &source, buffer, &capacity), 36);
    // Offset 20 in the payload is its sixth word, the value of the entry. It reads as 367 without
    // a swap because type 2 leaves the payload in host order.
    EXPECT_EQ(hostWord(buffer + 12 + 20), 367u);

    // Missing or empty lists, lists of another element size and missing arguments: traced.
    TraceOn trace;
    LogCapture log;
    List<SimValueEntry> empty;
    // Three uint32_t take 12 bytes, just as much as one value entry, so comparing total sizes
    // would let this list through. The element size itself has to be checked.
    List<uint32_t> wrongSize({1, 2, 3});
    SimValuesSource bad[] = {{7, 0, &empty.array}, {7, 0, nullptr}, {7, 0, &wrongSize.array}};
    for (SimValuesSource& s : bad) {
        capacity = 64;
        ct = 0;
        EXPECT_EQ(encodeSimValues(nullptr, &ct, &s, buffer, &capacity), -1);
    }
    capacity = 64;
    EXPECT_EQ(encodeSimValues(nullptr, nullptr, &source, buffer, &capacity), -1);
    EXPECT_EQ(encodeSimValues(nullptr, &ct, nullptr, buffer, &capacity), -1);
    EXPECT_EQ(encodeSimValues(nullptr, &ct, &source, nullptr, &capacity), -1);
    // Three bad lists and three null arguments, with one trace each.
    EXPECT_EQ(log.count(kArgTrace), 6);
    // An unknown conversion type is refused.
    ct = 5;
    EXPECT_EQ(encodeSimValues(nullptr, &ct, &source, buffer, &capacity), -1);
}

TEST(SimProtocolEncoders, RepliesLeaveNamesUnconverted) {
    List<SimSubscribeReplyEntry> two({subscribeReplyEntry(), subscribeReplyEntry()});
    SimSubscribeReplySource source{9, &two.array};
    uint8_t buffer[256] = {};
    int32_t capacity = sizeof buffer;
    int32_t ct = 0;
    // An entry is 52 bytes, five words and a 32-byte name, so two make 104. The conversion must
    // pass over the first name and start again at the words of the second entry, at offset 72.
    // Swapped as a word, "HR" would begin with a zero byte and read as empty.
    ASSERT_EQ(encodeSimSubscribeReply(nullptr, &ct, &source, buffer, &capacity), 12 + 8 + 104);
    const Bytes entry = words({1, 12000, 100000, 10, 367}) + text("HR", 32);
    EXPECT_EQ(Bytes(buffer + 12, buffer + 20), words({9, 2}));
    EXPECT_EQ(Bytes(buffer + 20, buffer + 72), entry);
    EXPECT_EQ(Bytes(buffer + 72, buffer + 124), entry);
    // The version reply needs its 140 bytes.
    SimVersionReply r{7, "4.1.63", 1, 1};
    capacity = 139;
    EXPECT_EQ(encodeSimVersionReply(nullptr, &ct, &r, buffer, &capacity), -1);
}

TEST(SimProtocolValueWord, ScaleCases) {
    // The word is scale times value, truncated toward zero and clamped to the int32 range; scale 0
    // passes the float bits through. The field is unsigned, so negative results are written as
    // casts.
    struct Case {
        int32_t scale;
        float value;
        uint32_t word;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The row for 0.7 depends on float arithmetic: 0.7f lies slightly below 0.7, but its product
    // with 10 rounds to exactly 7 as a float. In double it would stay below 7 and truncate to 6.
    // The large, infinite and NaN rows need a test before the cast, because converting such a
    // float to an integer is undefined in C++.
    const Case cases[] = {
        {10, 36.79f, 367},
        {0, 36.79f, bits(36.79f)},
        {1, 1.0f, 1},
        {10, 0.7f, 7},
        {3, -2.9f, uint32_t(-8)},  // -8.7 truncated toward zero
        {-4, -2.5f, 10},
        {1000, 1e7f, uint32_t(INT32_MAX)},  // saturated
        {-1000, 1e7f, uint32_t(INT32_MIN)},
        {1, inf, uint32_t(INT32_MAX)},
        {1, -inf, uint32_t(INT32_MIN)},
        {1, std::nanf(""), 0},
        {1, 2147483520.0f, 2147483520u},  // the largest float below 2^31 still fits
    };
    for (const Case& c : cases) EXPECT_EQ(simProtoValueWord(c.scale, c.value), c.word) << c.scale << " " << c.value;

    // Reading back divides the word, taken as signed, by the scale: -7 at scale 2 gives -3.5.
    // Scale 0 needs a path of its own, which returns the bits as a float and avoids a division by
    // zero.
    EXPECT_FLOAT_EQ(simProtoValueFromWord(10, 367), 36.7f);
    EXPECT_EQ(simProtoValueFromWord(-4, 10), -2.5f);
    EXPECT_EQ(simProtoValueFromWord(0, bits(36.79f)), 36.79f);
    EXPECT_EQ(simProtoValueFromWord(2, uint32_t(-7)), -3.5f);
}

TEST(SimProtocolDecoders, LengthRules) {
    struct Case {
        const char* what;
        int32_t simClass;
        int32_t code;
        Bytes payload;
        int expected;
    };
    // bytes is the size of the whole payload. The 8-byte head is taken off it, so it must not be
    // less than 8.
    auto subscribe = [](uint32_t n, size_t bytes) { return words({7, n}) + zeros(bytes - 8); };
    // The length must be exactly the head plus n entries, so subscribe with n = 2 needs 8 + 2 * 44
    // = 96. The wrapping counts would pass a 32-bit product: 0x40000001 * 44 wraps to 44, and 8 +
    // 44 is the 52 bytes given. Likewise 0x40000001 * 12 wraps to 12 for values, and 0x40000002 *
    // 4 to 8 for unsubscribe.
    const std::vector<Case> cases = {
        {"subscribe n=2 exact", 2, 1, subscribe(2, 96), 0},
        {"subscribe n=2 short", 2, 1, subscribe(2, 95), -1},
        {"subscribe n=2 long", 2, 1, subscribe(2, 97), -1},
        {"subscribe n=0", 2, 1, words({7, 0}), 0},
        {"subscribe negative n", 2, 1, words({7, 0xFFFFFFFF}), -1},
        {"subscribe n that wraps in 32 bits", 2, 1, subscribe(0x40000001, 52), -1},
        {"subscribe head cut", 2, 1, word(7), -1},
        {"publish n=1", 2, 2, words({7, 1}) + zeros(40), 0},
        {"publish n=1 short", 2, 2, words({7, 1}) + zeros(36), -1},
        {"values n=1", 2, 3, words({7, 0, 1, 12, 10, 367}), 0},
        {"values reserved 1", 2, 3, words({7, 1, 1, 12, 10, 367}), -1},
        {"values reserved -1", 2, 3, words({7, 0xFFFFFFFF, 1, 12, 10, 367}), -1},
        {"values n=2 one entry", 2, 3, words({7, 0, 2, 12, 10, 367}), -1},
        {"values n that wraps", 2, 3, words({7, 0, 0x40000001, 12, 10, 367}), -1},
        {"values odd length", 2, 3, words({7, 0, 1, 12, 10, 367}) + zeros(1), -1},
        {"values head only", 2, 3, words({7, 0, 0}), 0},
        {"values head cut", 2, 3, words({7, 0}), -1},
        {"subscribe reply n=1", 2, 257, words({7, 1}) + zeros(52), 0},
        {"subscribe reply n=1 long", 2, 257, words({7, 1}) + zeros(56), -1},
        {"publish reply n=1", 2, 258, words({7, 1}) + zeros(48), 0},
        {"publish reply n=1 as subscribe reply", 2, 258, words({7, 1}) + zeros(52), -1},
        {"unsubscribe n=2", 2, 4, words({7, 2, 1, 2}), 0},
        {"unsubscribe n=2 short", 2, 4, words({7, 2, 1}), -1},
        {"unsubscribe n that wraps", 2, 4, words({7, 0x40000002, 1, 2}), -1},
        {"unpublish n=0", 2, 5, words({7, 0}), 0},
        {"unpublish 15 bytes", 2, 5, words({7, 2, 1}) + zeros(3), -1},
        {"version 8", 2, 6, words({1, 2}), 0},
        {"version 12", 2, 6, words({1, 2, 3}), -1},
        {"version reply 140", 2, 262, zeros(140), 0},
        {"version reply 8", 2, 262, zeros(8), -1},
        {"flush 8", 4, 7, words({0, 1}), 0},
        {"flush 12", 4, 7, words({0, 1, 2}), -1},
        {"flush 4", 4, 7, words({0}), -1},
    };
    for (const Case& c : cases) {
        const MessageEntry* row = findRow(c.simClass, c.code);
        ASSERT_NE(row, nullptr) << c.what;
        LeafMessage m(uint8_t(c.simClass), uint16_t(c.code), c.payload);
        EXPECT_EQ(row->decoder(const_cast<MessageEntry*>(row), &m.message, 0), c.expected) << c.what;
        if (c.expected == 0) {
            // After a successful decode the length counts the payload alone; the leaf header in
            // front of it is no longer included.
            EXPECT_EQ(m.message.length, int32_t(c.payload.size())) << c.what;
        }
    }
    // A message too short to hold its leaf header.
    Bytes tiny(7, 0);
    ORVADataXBarMessage m{nullptr, tiny.data(), 7};
    EXPECT_EQ(decodeSimValues(nullptr, &m, 0), -1);
}

TEST(SimProtocolDecoders, ConvertNumbersNotNames) {
    // 0xFFFFFFFC is a scale of -4, to show that the sign survives the conversion. The name spans
    // several words, so swapping it would turn "PULE" into "ELUP".
    const Bytes payload = words({7, 1}) + words({12000, 100000, 0xFFFFFFFC}) + text("PULEN_RADIAL_L", 32);
    LeafMessage m(2, 1, payload);
    ASSERT_EQ(decodeSimSubscribe(nullptr, &m.message, 0), 0);
    const Bytes host = m.payload();
    EXPECT_EQ(hostWord(host.data()), 7u);
    EXPECT_EQ(hostWord(host.data() + 8), 12000u);
    EXPECT_EQ(int32_t(hostWord(host.data() + 16)), -4);
    EXPECT_STREQ(reinterpret_cast<const char*>(host.data() + 20), "PULEN_RADIAL_L");

    // Conversion type 2 converts nothing; an unknown one is refused.
    LeafMessage same(2, 6, words({1, 2}));
    ASSERT_EQ(decodeSimVersionRequest(nullptr, &same.message, 2), 0);
    EXPECT_EQ(same.payload(), words({1, 2}));
    LeafMessage unknown(2, 6, words({1, 2}));
    EXPECT_EQ(decodeSimVersionRequest(nullptr, &unknown.message, 7), -1);
}

TEST(SimProtocolTree, ShapeTablesAndDefaultActions) {
    // Only the address of this variable matters: each class node must hold the same context
    // pointer that the tree was given.
    int context = 0;
    StandAloneTree tree(&context);
    EXPECT_EQ(tree.agent.id, SIM_PROTOCOL_ID);
    EXPECT_NE(tree.agent.toHost, nullptr);  // the protocol agent converts the headers
    // Row counts for the classes 1 to 4, so class c is found at index c - 1.
    const int32_t expectedRows[] = {1, 9, 30, 9};
    for (uint8_t c = 1; c <= 4; ++c) {
        ProtocolAgentNode* child = protocolAgentFindChild(&tree.agent, c);
        ASSERT_NE(child, nullptr) << int(c);
        EXPECT_EQ(child->context, &context);
        // The class nodes have no header converter of their own, since their parent already
        // converts the headers.
        EXPECT_EQ(child->toHost, nullptr);
        EXPECT_EQ(child->parent, &tree.agent);
        int32_t n = 0;
        const MessageEntry* table = simProtoMessageTable(c, &n);
        EXPECT_EQ(n, expectedRows[c - 1]);
        EXPECT_EQ(child->messages.getCount(&child->messages), n);
        for (int32_t i = 0; i < n; ++i) {
            // The row is looked up in the node, not in the table: registration must have set the
            // node as its owner and kept the decoder from the table.
            MessageEntry* row = protocolAgentFindMessage(child, uint16_t(table[i].code));
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->owner, child);
            EXPECT_EQ(row->decoder, table[i].decoder);
        }
    }
    EXPECT_FALSE(protocolAgentHasChild(&tree.agent, 5));
    EXPECT_EQ(simProtoMessageTable(5, nullptr), nullptr);
    // Class 2 table order.
    int32_t n = 0;
    const MessageEntry* data = simProtoMessageTable(2, &n);
    // The replies 257 and 258 stand between 3 and 4. The lookups above go by code and would not
    // notice a changed order.
    const int32_t order[] = {1, 2, 3, 257, 258, 4, 5, 6, 262};
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(data[i].code, order[i]);

    // SIM_VALUES is consumed; SIM_SUBSCRIBE is left as decoded for the RHM actions.
    Received values(&tree.agent, wireHeader(2, 3, 36) + words({7, 0, 1, 12, 10, 367}));
    EXPECT_EQ(values.result, 0);
    EXPECT_EQ(values.message.length, 0);
    Received subscribe(&tree.agent, wireHeader(2, 1, 20) + words({7, 0}));
    EXPECT_EQ(subscribe.result, 0);
    EXPECT_EQ(subscribe.message.length, 8);
    // Class 1 code 3 is consumed; an unknown class 2 code is refused.
    Received general(&tree.agent, wireHeader(1, 3, 16) + word(5));
    EXPECT_EQ(general.result, 0);
    EXPECT_EQ(general.message.length, 0);
    Received unknown(&tree.agent, wireHeader(2, 7, 12));
    // Code 7 exists in class 4 but not in class 2, so the lookup must stay within the class named
    // in the header.
    EXPECT_EQ(unknown.result, -1);
    // A length field that disagrees with the message is refused.
    Received lying(&tree.agent, wireHeader(2, 6, 24) + words({1, 2}));
    // The header claims 24 bytes, but 12 + 8 = 20 were passed.
    EXPECT_EQ(lying.result, -1);
}

TEST(SimProtocolTree, SetupCommandsBeforeAnyAction) {
    EngineServicesScope scope;
    FakeEngine engine;
    // The flush action looks this name up and writes to the id it finds; 42 comes back as sepId in
    // the last checks.
    engine.items["HW_FLUSH"] = 42;
    NestedTree tree(&engine);
    LogCapture log;
    // Builds a class 4 message in the nested form: 32 bytes of header, 8 of sub-headers, then the
    // payload. The length word covers all three parts, and the code is split with its high byte
    // first.
    auto nested = [](uint16_t code, const Bytes& payload) {
        const uint32_t total = uint32_t(32 + 8 + payload.size());
        return Bytes{8, 4, 0x7F, 0xFF} + word(total) + Bytes(24, 0xFF) + Bytes{0, 4, 0x7F, 0xFF} +
               Bytes{0, 127, uint8_t(code >> 8), uint8_t(code)} + payload;
    };
    // Code 3 is accepted and nothing acts on it.
    XServiceMessage m3{};
    // Kept in a named vector because the message stores a pointer into it, so the bytes must live
    // until the unwrap has returned.
    Bytes b3 = nested(3, words({1, 2}));
    m3.message = {nullptr, b3.data(), int32_t(b3.size())};
    EXPECT_EQ(tree.top.unwrap(&tree.top, &m3.message, 0), 0);
    // Code 7 with a 12-byte payload is refused by its decoder: no action, no log line.
    XServiceMessage m7{};
    Bytes b7 = nested(7, words({0, 1, 0}));
    m7.message = {nullptr, b7.data(), int32_t(b7.size())};
    EXPECT_EQ(tree.top.unwrap(&tree.top, &m7.message, 0), -1);
    EXPECT_EQ(log.count("CMD_FLUSH"), 0);
    // The decoder runs before the action, so a command with a bad length causes no write to the
    // engine.
    EXPECT_TRUE(engine.writes.empty());
    // The proper command reaches the flush action with the general service as its context.
    XServiceMessage ok{};
    Bytes bok = nested(7, words({0, 1}));
    ok.message = {nullptr, bok.data(), int32_t(bok.size())};
    EXPECT_EQ(tree.top.unwrap(&tree.top, &ok.message, 0), 0);
    EXPECT_EQ(log.count("Simulation Engine Service Acts on Setup command CMD_FLUSH"), 1);
    // An ASSERT, because the next checks read writes[0]. The count of 1 also shows that the two
    // earlier messages wrote nothing.
    ASSERT_EQ(engine.writes.size(), 1u);
    EXPECT_EQ(engine.writes[0].sepId, 42);
    EXPECT_EQ(engine.writes[0].value, 1.0f);
    EXPECT_EQ(engine.writes[0].origin, -1);
}

}  // namespace

}  // namespace simulation_protocol_test
