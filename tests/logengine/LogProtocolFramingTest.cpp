// Log protocol framing: header, stamp, key, counted lists, rewrap, the stamp and key decoders and
// the agent tree.
#include "LogCapture.h"
#include "LogProtoTestSupport.h"

#include <gtest/gtest.h>

#include <climits>

using namespace logtest;

namespace {

// Capacity is both input and output: it brings in the room in the buffer and, on success, takes
// back the length written. A refused call leaves it as it was, so the caller can tell the two
// cases apart by the result alone.
TEST(LogProtocolHeader, PrependWritesTheHostOrderHeaderAndChecksTheCapacity) {
    uint8_t buffer[32] = {0xA1, 0xA2, 0xA3};
    int32_t capacity = 15;  // exactly 3 + 12
    // The three payload bytes lie at the start of the buffer and must move up by 12 to make room
    // for the header, so the check compares the header followed by A1 A2 A3.
    ASSERT_EQ(prependLogMessageHeader(96, 259, buffer, 3, &capacity), 15);
    EXPECT_EQ(capacity, 15);
    EXPECT_EQ(slice(buffer, 0, 15), (header(96, 259, 15) + Bytes{0xA1, 0xA2, 0xA3}));

    uint8_t untouched[32] = {0xA1, 0xA2, 0xA3};
    capacity = 14;
    // One byte too few, since 3 + 12 = 15. The refusal has to come before the payload is moved, or
    // the first byte would no longer be A1.
    EXPECT_EQ(prependLogMessageHeader(96, 259, untouched, 3, &capacity), -1);
    EXPECT_EQ(untouched[0], 0xA1);
    EXPECT_EQ(capacity, 14);
}

TEST(LogProtocolFrame, RecordMessageIsHeaderStampKeyAndPayload) {
    // 12 + (8 + 16) + 12 + n bytes, for both conversion types; the header stays in host order.
    for (int type : {0, 4}) {
        SampleRecord s;
        uint8_t buffer[128] = {};
        const Bytes payload = {1, 2, 3, 4, 5};
        // The payload goes in at offset 0. Each layer is then put in front of what is already
        // there: first the key, then the stamp, last the header.
        std::memcpy(buffer, payload.data(), payload.size());
        int32_t capacity = sizeof buffer;
        int32_t conversion = type;
        const int32_t total = wrapLogRecordMessage(nullptr, 2, 9, &s.record, buffer, 5, &capacity, &conversion);
        ASSERT_EQ(total, 12 + 8 + 16 + 12 + 5) << type;
        EXPECT_EQ(capacity, total);
        // The capacity now equals the total of 53, and so does the length of the slice. The
        // expected message is built for the same conversion type, so a word left unconverted in
        // the stamp or key shows up here.
        EXPECT_EQ(slice(buffer, 0, size_t(total)), sampleMessage(2, 9, type, payload)) << type;
    }
}

TEST(LogProtocolFrame, ConversionMinusOneBecomesZero) {
    SampleRecord s;
    uint8_t buffer[128] = {7};
    int32_t capacity = sizeof buffer;
    // The conversion type is passed by pointer and the default is replaced in the caller's
    // variable, so later calls with that variable run with type 0.
    int32_t conversion = LOG_CONVERSION_DEFAULT;
    const int32_t total = wrapLogRecordMessage(nullptr, 2, 9, &s.record, buffer, 1, &capacity, &conversion);
    EXPECT_EQ(conversion, 0);
    EXPECT_EQ(slice(buffer, 0, size_t(total)), sampleMessage(2, 9, 0, Bytes{7}));
}

TEST(LogProtocolFrame, YearIsSixteenBitsAndTheTimeBytesAreNeverSwapped) {
    for (int type : {0, 4}) {
        SampleRecord s;
        uint8_t buffer[64] = {0};
        int32_t capacity = sizeof buffer;
        int32_t conversion = type;
        // The stamp step takes 4 bytes already in the buffer and returns 28: the two-word data
        // block (8), 16 further stamp bytes and those 4.
        ASSERT_EQ(prependLogRecordStamp(&s.record, buffer, 4, &capacity, &conversion), 8 + 16 + 4);
        // The time follows the 8-byte data block. The year 0x07EA goes out as 07 EA in type 0 and
        // as EA 07 in type 4, while the six bytes behind it are the same in both types.
        EXPECT_EQ(slice(buffer, 8, 8), type == 0 ? (Bytes{0x07, 0xEA, 3, 14, 15, 9, 26, 0})
                                                 : (Bytes{0xEA, 0x07, 3, 14, 15, 9, 26, 0}));
    }
}

// Class and code are judged as signed 8-bit and 16-bit numbers. 0x7F and 0x7FFF are the largest
// accepted values, while 0x80 and 0x8000 would be negative and give -1. An accepted call returns
// 16, the 12-byte key plus 4 payload bytes. Zero is allowed for both.
TEST(LogProtocolFrame, KeyRefusesNegativeClassesAndCodes) {
    SampleRecord s;
    struct Case {
        int32_t logClass, code, expected;
    } cases[] = {{0x7F, 0x7FFF, 16}, {0x80, 1, -1}, {0xFF, 1, -1}, {2, 0x8000, -1}, {2, 0xFFFF, -1}, {0, 0, 16}};
    for (const Case& c : cases) {
        uint8_t buffer[32] = {1, 2, 3, 4};
        int32_t capacity = sizeof buffer;
        int32_t conversion = 0;
        EXPECT_EQ(prependLogRecordKey(c.logClass, c.code, &s.record, 4, buffer, &capacity, &conversion), c.expected)
            << c.logClass << "/" << c.code;
    }
}

TEST(LogProtocolFrame, EveryLayerIsMeasuredAgainstTheCapacityGiven) {
    // 5 payload bytes need 53 in all; 52 fails in the header step, after key and stamp were written.
    SampleRecord s;
    // The array is larger than both capacities under test, so the limit that counts is the number
    // passed in and the refused call still writes inside the array.
    uint8_t buffer[64] = {};
    int32_t capacity = 53;
    int32_t conversion = 0;
    EXPECT_EQ(wrapLogRecordMessage(nullptr, 2, 9, &s.record, buffer, 5, &capacity, &conversion), 53);
    capacity = 52;
    EXPECT_EQ(wrapLogRecordMessage(nullptr, 2, 9, &s.record, buffer, 5, &capacity, &conversion), -1);
}

// A record without a usable data block is an error of the caller and is traced once per call. An
// overlong message, by contrast, is merely refused with -1.
TEST(LogProtocolFrame, DataBlockMustBeSetAndHoldItsTwoWords) {
    TraceOn trace;
    LogCapture log;
    SampleRecord s;
    uint8_t buffer[64] = {};
    int32_t capacity = sizeof buffer;
    int32_t conversion = 0;
    s.record.source = nullptr;
    EXPECT_EQ(wrapLogRecordMessage(nullptr, 2, 9, &s.record, buffer, 4, &capacity, &conversion), -1);
    EXPECT_EQ(log.count(kArgTrace), 1);
    // A block whose length word says 4 would have its "second word" read past its end.
    s.block[0] = 4;
    s.record.source = s.block;
    // The stamp step is called directly here, so the refusal and its trace come from that step
    // itself and not from the wrapper around it.
    EXPECT_EQ(prependLogRecordStamp(&s.record, buffer, 4, &capacity, &conversion), -1);
    EXPECT_EQ(log.count(kArgTrace), 2);
}

// The two agents differ in one point: with a null agent no message table is asked, so code 14 is
// framed like any other, while the tree looks for a row in class 2 and refuses a code that has
// none.
TEST(LogProtocolFrame, ThroughTheAgentACodeNeedsItsRow) {
    SampleRecord s;
    StandAloneTree tree;
    for (ProtocolAgentNode* agent : {static_cast<ProtocolAgentNode*>(nullptr), &tree.agent}) {
        for (int32_t code : {13, 14}) {
            uint8_t buffer[64] = {9};
            int32_t capacity = sizeof buffer;
            int32_t conversion = 0;
            const int32_t total = wrapLogRecordMessage(agent, 2, code, &s.record, buffer, 1, &capacity, &conversion);
            if (agent != nullptr && code == 14) {
                EXPECT_EQ(total, -1);  // class 2 has no code 14
            } else {
                // One payload byte plus the fixed 48 bytes of header, stamp and key.
                ASSERT_EQ(total, 49);
                // Through a parentless top the result is the same top-level form.
                EXPECT_EQ(slice(buffer, 0, 49), sampleMessage(2, uint16_t(code), 0, Bytes{9}));
            }
        }
    }
}

TEST(LogProtocolFrame, UnderTheInterServiceAgentTheClassLevelFollowsTheEnvelope) {
    NestedTree tree;
    uint8_t buffer[128] = {0xCC, 0xDD, 0xEE, 0xFF};
    int32_t capacity = sizeof buffer;
    const int32_t total = wrapLogMessage(tree.log(), 96, 257, buffer, 4, &capacity, 0);
    // The 32 bytes are the envelope. The three fours are the class level, the message level and
    // the payload.
    ASSERT_EQ(total, 32 + 4 + 4 + 4);
    // The inter-service agent converts its own header; the levels behind it are converted as
    // sub-headers (id << 24 | sub-id << 16 | code, big-endian).
    EXPECT_EQ(buffer[0], 8);
    // The first sub-header names class 96 with 0x7FFF in its code field. The second holds sub-id
    // 127 and the code 257, which is 0x0101 and so shows as 01 01. The payload bytes are not
    // converted.
    EXPECT_EQ(slice(buffer, 32, 12), (Bytes{0, 96, 0x7F, 0xFF, 0, 127, 0x01, 0x01, 0xCC, 0xDD, 0xEE, 0xFF}));
}

TEST(LogProtocolFrame, RewrapTurnsARelayedKeyIntoAWholeMessage) {
    SampleRecord s;
    // The relayed bytes already start with a key. Its first word 0x03000002 holds class 3 in the
    // top byte and code 2 in the low half, and the new header takes both from there.
    const Bytes relayed = words({0x3000002, 0x10005, 7}) + Bytes{0xAB, 0xCD};
    uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE] = {};
    std::memcpy(buffer, relayed.data(), relayed.size());
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t total = rewrapLogRecordMessage(nullptr, 0, &s.record, buffer, int32_t(relayed.size()), &capacity);
    // The total is 50 and not 62: the 14 relayed bytes include their own 12-byte key, so no second
    // key is put in front.
    ASSERT_EQ(total, 12 + 24 + 14);
    EXPECT_EQ(slice(buffer, 0, size_t(total)), sampleMessage(3, 2, 0, Bytes{0xAB, 0xCD}));

    // Fewer bytes than a key, a negative conversion type, no data block: refused.
    capacity = LOG_MESSAGE_BUFFER_SIZE;
    EXPECT_EQ(rewrapLogRecordMessage(nullptr, 0, &s.record, buffer, 11, &capacity), -1);
    // The type is passed by value here and -1 is refused, unlike in the wrap call, which turns -1
    // into 0 for its caller.
    EXPECT_EQ(rewrapLogRecordMessage(nullptr, -1, &s.record, buffer, 12, &capacity), -1);
    s.record.source = nullptr;
    EXPECT_EQ(rewrapLogRecordMessage(nullptr, 0, &s.record, buffer, 12, &capacity), -1);
}

TEST(LogProtocolFrame, StampAndKeyDecodersCheckEveryLength) {
    const Bytes good = sampleStampAndKey(2, 9, 0);
    {
        // The decoders convert in place, so they get a copy and the encoded original stays usable
        // for the cut-off cases below.
        Bytes b = good;
        // The result is the number of bytes the stamp takes up, 8 for the block plus 16. It is
        // also the offset at which the key starts.
        ASSERT_EQ(decodeLogRecordStamp(b.data(), int32_t(b.size()), 0), 24);
        ASSERT_EQ(decodeLogRecordKey(b.data() + 24, int32_t(b.size() - 24), 0), 12);
        EXPECT_EQ(b, sampleStampAndKey(2, 9, 4));  // host order now
    }
    // L, the first word, is the block's own length in bytes, and the stamp needs L + 16 bytes.
    // With L = 12 that is 28, past the 24 given. With L = -16 the sum is 0 and would pass a plain
    // comparison, and with INT_MAX it would overflow, so L has to be checked before it is added. L
    // = 4 is too short for the block's two words.
    struct Case {
        const char* what;
        Bytes bytes;
    } stamps[] = {
        {"7 bytes", Bytes(good.begin(), good.begin() + 7)},
        {"23 bytes", Bytes(good.begin(), good.begin() + 23)},
        {"L = 4", words({4, 4}) + Bytes(16, 0)},
        {"L negative", words({0xFFFFFFF0u, 4}) + Bytes(16, 0)},
        {"L = INT_MAX", words({0x7FFFFFFF, 4}) + Bytes(16, 0)},
        {"L past the end", words({12, 4}) + Bytes(16, 0)},
    };
    for (Case& c : stamps) EXPECT_EQ(decodeLogRecordStamp(c.bytes.data(), int32_t(c.bytes.size()), 0), -1) << c.what;
    Bytes key = words({1, 2, 3});
    EXPECT_EQ(decodeLogRecordKey(key.data(), 11, 0), -1);
    EXPECT_EQ(decodeLogRecordKey(key.data(), 12, 5), -1);  // no conversion type 5
}

TEST(LogProtocolLists, WordListsAreCountedAndConverted) {
    uint8_t buffer[16] = {};
    const uint32_t values[3] = {1, 0x01020304, 0xFFFFFFFF};
    int32_t capacity = 16;
    int32_t conversion = 0;
    // Four bytes for the count and three times four for the values, which is why 15 bytes fail
    // below.
    ASSERT_EQ(writeLogWordList(3, values, buffer, &capacity, &conversion), 16);
    EXPECT_EQ(slice(buffer, 0, 16), words({3, 1, 0x01020304, 0xFFFFFFFF}));
    capacity = 15;
    EXPECT_EQ(writeLogWordList(3, values, buffer, &capacity, &conversion), -1);
    capacity = 16;
    // An empty list is valid and consists of its count alone, so the null pointer is not read.
    // With a count of 1 the same pointer is refused.
    EXPECT_EQ(encodeLogWordList(0, nullptr, buffer, &capacity, &conversion), 4);
    EXPECT_EQ(encodeLogWordList(1, nullptr, buffer, &capacity, &conversion), -1);
    EXPECT_EQ(encodeLogWordList(-1, values, buffer, &capacity, &conversion), -1);
}

TEST(LogProtocolLists, ItemListsMixInlineValuesAndBlocks) {
    const char name[] = "ab";
    const LogItemDescriptor items[3] = {LogItemDescriptor::inlineWord(0x11223344), LogItemDescriptor::block(3, name),
                                        LogItemDescriptor::block(0, nullptr)};
    uint8_t buffer[64] = {};
    // Count word 4, inline value 4, block 4 + 3 with its length word, empty block 4 for a length
    // of 0. The string's closing zero is part of the 3 bytes.
    int32_t capacity = 4 + 4 + 7 + 4;
    int32_t conversion = LOG_CONVERSION_DEFAULT;
    ASSERT_EQ(writeLogItemList(items, 3, buffer, &capacity, &conversion), 19);
    EXPECT_EQ(conversion, 0);
    EXPECT_EQ(slice(buffer, 0, 19), (words({3, 0x11223344, 3}) + Bytes{'a', 'b', 0} + words({0})));
    capacity = 18;
    EXPECT_EQ(writeLogItemList(items, 3, buffer, &capacity, &conversion), -1);
}

TEST(LogProtocolLists, ItemListRefusals) {
    TraceOn trace;
    LogCapture log;
    uint8_t buffer[64];
    int32_t capacity = sizeof buffer;
    int32_t conversion = 0;
    // A negative length other than -4 is refused before anything is written.
    std::memset(buffer, 0x5A, sizeof buffer);
    const LogItemDescriptor bad[2] = {LogItemDescriptor::inlineWord(1), LogItemDescriptor::block(-1, "x")};
    // The faulty item is the second one, yet not even the count has been written: the lengths of
    // the whole list are checked first.
    EXPECT_EQ(writeLogItemList(bad, 2, buffer, &capacity, &conversion), -1);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(log.count(kArgTrace), 0);
    // A positive length without bytes: the trace, with the items before it written.
    const LogItemDescriptor missing[2] = {LogItemDescriptor::inlineWord(1), LogItemDescriptor::block(2, nullptr)};
    // Here the fault is found while writing, so the count 2 and the first value 1 are already in
    // the buffer. After -1 the buffer contents must not be used.
    EXPECT_EQ(writeLogItemList(missing, 2, buffer, &capacity, &conversion), -1);
    EXPECT_EQ(slice(buffer, 0, 8), words({2, 1}));
    EXPECT_EQ(log.count(kArgTrace), 1);
    // No items.
    EXPECT_EQ(writeLogItemList(missing, 0, buffer, &capacity, &conversion), -1);
    // Zero items are refused and traced, whereas a word list with a count of zero is accepted.
    EXPECT_EQ(log.count(kArgTrace), 2);
}

TEST(LogProtocolTree, TopAgentNineHoldsTheSevenClassesWithTheirRows) {
    StandAloneTree tree;
    EXPECT_EQ(tree.agent.id, LOG_PROTOCOL_ID);
    EXPECT_EQ(tree.agent.toHost, nullptr);
    EXPECT_EQ(tree.agent.toNetwork, nullptr);
    EXPECT_EQ(tree.agent.children.getCount(&tree.agent.children), 7);
    struct Expect {
        uint8_t logClass;
        int32_t rows;
        // Codes that must not have a row. They lie beside or between codes in use, so a table that
        // runs one entry too far or fills a gap is noticed.
        std::vector<int32_t> missing;
    } expected[] = {{1, 4, {0, 5}},         {2, 24, {14, 26}}, {3, 3, {4}},         {16, 30, {31}},
                    {32, 9, {3, 5, 259}}, {96, 6, {5, 258}}, {112, 2, {3}}};
    for (const Expect& e : expected) {
        ProtocolAgentNode* agent = tree.classAgent(e.logClass);
        ASSERT_NE(agent, nullptr) << int(e.logClass);
        EXPECT_EQ(agent->messages.getCount(&agent->messages), e.rows) << int(e.logClass);
        EXPECT_EQ(agent->parent, &tree.agent);
        for (int32_t code : e.missing) EXPECT_FALSE(protocolAgentHasMessage(agent, uint16_t(code))) << code;
        int32_t n = 0;
        const MessageEntry* rows = logProtocolMessageTable(e.logClass, &n);
        for (int32_t i = 0; i < n; ++i) {
            MessageEntry* row = protocolAgentFindMessage(agent, uint16_t(rows[i].code));
            ASSERT_NE(row, nullptr);
            // The rows are looked up by code through the agent, and each must point back to the
            // agent that holds it.
            EXPECT_EQ(row->owner, agent);
        }
    }
    ProtocolAgentNode scratch{};
    // Class 4 is not part of the protocol, so neither an agent nor a table exists for it. The
    // table lookup accepts a null count pointer in that case.
    EXPECT_EQ(initLogProtocolClassAgent(&scratch, nullptr, 4), -1);
    EXPECT_EQ(logProtocolMessageTable(4, nullptr), nullptr);
}

// A test action that records what a class-96 request brought.
struct Seen {
    int calls = 0;
    void* context = nullptr;
    Bytes payload;
};
// The action is a plain function and can carry no state of its own, so it reports through this
// global. Each block below resets it first, or the call counts would add up.
Seen g_seen;
int recordAction(MessageEntry*, void* context, ORVADataXBarMessage* m) {
    ++g_seen.calls;
    g_seen.context = context;
    // The bytes are copied because the message points into a buffer that belongs to the calling
    // block.
    g_seen.payload.assign(m->data, m->data + m->length);
    // An unusual result, so that its return from unwrap proves that the action's own value was
    // passed up through the agents.
    return 42;
}

TEST(LogProtocolTree, ClassNinetySixRequestIsDispatchedToItsAction) {
    int context = 0;
    const Bytes request = words({LOG_NO_ID, 0x10005, 2}) + Bytes{2, 16};
    const ProtocolOverride overrides[1] = {{LOG_SERVICE_SUBSCRIBE, recordAction}};

    // The stand-alone form, as a log client sends it.
    {
        g_seen = Seen{};
        StandAloneTree tree(&context);
        ASSERT_EQ(protocolAgentOverrideMessageActions(tree.classAgent(96), 1, overrides), 0);
        Bytes message = header(96, 3, uint32_t(12 + request.size())) + request;
        ORVADataXBarMessage m{nullptr, message.data(), int32_t(message.size())};
        EXPECT_EQ(tree.agent.unwrap(&tree.agent, &m, 0), 42);
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.context, &context);
        // The action sees the payload without the header and with its three words already in host
        // order. The class bytes 2 and 16 are single bytes and stay as they are.
        EXPECT_EQ(g_seen.payload, (words({LOG_NO_ID, 0x10005, 2}, 4) + Bytes{2, 16}));
    }
    // The general service's form: inside an inter-service message.
    {
        g_seen = Seen{};
        NestedTree tree(&context);
        ASSERT_EQ(protocolAgentOverrideMessageActions(protocolAgentFindChild(tree.log(), 96), 1, overrides), 0);
        uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE] = {};
        std::memcpy(buffer, request.data(), request.size());
        int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
        // The 32-byte envelope, two sub-headers of 4 bytes and the 14 request bytes.
        ASSERT_EQ(wrapLogMessage(tree.log(), 96, 3, buffer, int32_t(request.size()), &capacity, 0), 32 + 8 + 14);
        XServiceMessage m{};
        // The capacity serves as the message length, which works because the wrap call has
        // replaced the buffer size with the total of 54.
        m.message = {nullptr, buffer, capacity};
        EXPECT_EQ(tree.top.unwrap(&tree.top, &m.message, 0), 42);
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.payload, (words({LOG_NO_ID, 0x10005, 2}, 4) + Bytes{2, 16}));
    }
    // A request whose count does not match its bytes never reaches the action.
    {
        g_seen = Seen{};
        StandAloneTree tree(&context);
        ASSERT_EQ(protocolAgentOverrideMessageActions(tree.classAgent(96), 1, overrides), 0);
        // The count promises 3 class bytes but 2 follow. The header length fits the bytes really
        // sent, so the refusal comes from the payload check.
        const Bytes shortRequest = words({LOG_NO_ID, 0x10005, 3}) + Bytes{2, 16};
        Bytes message = header(96, 3, uint32_t(12 + shortRequest.size())) + shortRequest;
        ORVADataXBarMessage m{nullptr, message.data(), int32_t(message.size())};
        EXPECT_EQ(tree.agent.unwrap(&tree.agent, &m, 0), -1);
        EXPECT_EQ(g_seen.calls, 0);
    }
}

}  // namespace
