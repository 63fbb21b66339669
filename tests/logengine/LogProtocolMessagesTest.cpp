// The log protocol's message catalogue: golden encodings, payload rules, every record code
// through the tree, the class-96 messages and the decoders' length rules.
#include "LogCapture.h"
#include "LogProtoTestSupport.h"

#include "ORVAArray.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace logtest;

namespace {

// An ORVA array of T that frees itself.
template <typename T>
struct Array {
    // A LogWord made from this array refers to it by address, so the wrapper has to live until the
    // encoder has run.
    ORVAArray array{};
    Array() { initORVAArrayOf<T>(&array, 4, 4); }
    ~Array() { freeORVAArray(&array); }
    // Position -1 appends, so rows are sent in the order in which they were added.
    void add(const T& v) { array.insert(&array, -1, &v); }
};

// The bytes stay empty when the result is not positive, so a failed run cannot match an expected
// message by way of old buffer contents.
struct Encoded {
    int32_t result;
    Bytes bytes;
};
// Runs a record encoder on SampleRecord into a zeroed buffer of `capacity` bytes.
Encoded run(LogEncoder encoder, SampleRecord& s, int type, ProtocolAgentNode* agent = nullptr,
            int32_t capacity = LOG_MESSAGE_BUFFER_SIZE) {
    // The buffer is shared by all runs and cleared before each one. The bytes are copied out into
    // the result, so an earlier result survives the next run.
    static uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    // The encoder writes through both pointers, so it gets local copies and the caller's type and
    // capacity stay unchanged.
    int32_t conversion = type;
    int32_t room = capacity;
    const int32_t r = encoder(agent, &conversion, &s.descriptor, buffer, &room);
    return {r, r > 0 ? slice(buffer, 0, size_t(r)) : Bytes{}};
}
// Takes off the header, stamp and key, 48 bytes together. After a failed run the unsigned
// subtraction wraps to a huge number, which no expected size equals.
size_t payloadOf(const Encoded& e) { return e.bytes.size() - 12 - 24 - 12; }

// One code per class, in both conversion types, byte for byte.
TEST(LogProtocolGolden, OneCodePerClassInTypesZeroAndFour) {
    for (int t : {0, 4}) {
        SCOPED_TRACE(t);
        {  // class 1 code 3: one CTG vital-sign row
            SampleRecord s;
            Array<LogCtgVitalSigns> rows;
            rows.add(LogCtgVitalSigns{{12, 60, 110, 80, 97, 72, 1}});
            s.w(1) = LogWord::ofArray(&rows.array);
            // The leading 2 counts the parts that follow, the row count and the rows. Then come 1
            // for one row and its seven words, with no separate byte length for the rows.
            EXPECT_EQ(run(encodeLogClass1Msg3, s, t).bytes, sampleMessage(1, 3, t, words({2, 1, 12, 60, 110, 80, 97, 72, 1}, t)));
        }
        {  // class 2 code 8: the speed as a float and a word
            SampleRecord s;
            s.w(1) = LogWord::ofFloat(2.0f);
            s.w(2) = LogWord::ofInt(-3);
            // A leading count of 2, then the float's bit pattern and -3 as 0xFFFFFFFD. Both go
            // through the same word conversion.
            EXPECT_EQ(run(encodeLogClass2Msg8, s, t).bytes,
                      sampleMessage(2, 8, t, words({2, bits(2.0f), 0xFFFFFFFD}, t)));
        }
        {  // class 3 code 1: float, word, text
            SampleRecord s;
            s.w(1) = LogWord::ofInt(5);  // "as a float"
            s.w(2) = LogWord::ofInt(9);
            s.w(3) = LogWord::ofText("Epi");
            // The integer 5 leaves as the bits of 5.0f. The text is sent as its length 4, closing
            // zero included, followed by its bytes.
            EXPECT_EQ(run(encodeLogClass3Msg1, s, t).bytes,
                      sampleMessage(3, 1, t, words({3, bits(5.0f), 9, 4}, t) + text("Epi")));
        }
        {  // class 16 code 1: pacing, two floats
            SampleRecord s;
            s.w(1) = LogWord::ofFloat(-1.0f);
            s.w(2) = LogWord::ofFloat(70.5f);
            EXPECT_EQ(run(encodeLogClass16Msg1, s, t).bytes,
                      sampleMessage(16, 1, t, words({2, bits(-1.0f), bits(70.5f)}, t)));
        }
        {  // class 32 code 258 through the shared value entry: #1 is not sent
            SampleRecord s;
            // The shared entry serves several codes and takes the one to send from the record, so
            // the code has to be set before the run.
            s.code(32, 258);
            s.w(1) = LogWord::ofInt(0x10100);
            s.w(2) = LogWord::ofInt(6);
            EXPECT_EQ(run(encodeLogClass32Value, s, t).bytes, sampleMessage(32, 258, t, words({1, 6}, t)));
        }
        {  // class 112 code 1: one text block
            SampleRecord s;
            s.w(1) = LogWord::ofInt(3);
            s.w(2) = LogWord::ofText("ok");
            EXPECT_EQ(run(encodeLogClass112Msg1, s, t).bytes, sampleMessage(112, 1, t, words({1, 3}, t) + text("ok")));
        }
        {  // class 96 code 1: header and payload only
            // The block's first word is its own length in bytes, 12. The message is 12 header
            // bytes, the id and the whole block, 28 in all.
            const int32_t block[3] = {12, 4, 0x44434241};
            const LogServiceDescriptor d{block, LOG_NO_ID};
            uint8_t buffer[64] = {};
            int32_t capacity = sizeof buffer;
            int32_t conversion = t;
            ASSERT_EQ(encodeLogClass96Msg1(nullptr, &conversion, &d, buffer, &capacity), 28);
            // The id and the block's first two words are converted. The rest of the block travels
            // as raw bytes, so 0x44434241 appears as it lies in little-endian memory: A, B, C, D.
            EXPECT_EQ(slice(buffer, 0, 28), (header(96, 1, 28) + words({LOG_NO_ID, 12, 4}, t) + Bytes{'A', 'B', 'C', 'D'}));
        }
    }
}

TEST(LogProtocolClass2, PayloadSizesOfTheSmallMessages) {
    {  // 24: the single word 0
        SampleRecord s;
        Encoded e = run(encodeLogClass2Msg24, s, 0);
        ASSERT_GT(e.result, 0);
        EXPECT_EQ(Bytes(e.bytes.end() - 4, e.bytes.end()), words({0}));
        EXPECT_EQ(payloadOf(e), 4u);
    }
    {  // 19 without a block: count 1, 8 bytes
        SampleRecord s;
        s.w(1) = LogWord::ofInt(77);
        Encoded e = run(encodeLogClass2Msg19, s, 0);
        // Without a block there is no zero length word either: the count drops to 1 and the
        // payload is the count and the value.
        EXPECT_EQ(payloadOf(e), 8u);
        EXPECT_EQ(Bytes(e.bytes.end() - 8, e.bytes.end()), words({1, 77}));
    }
    {  // 19 with a 5-byte block: count 2, 17 bytes
        SampleRecord s;
        s.w(1) = LogWord::ofInt(5);
        s.w(2) = LogWord::ofInt(5);
        s.w(3) = LogWord::ofText("Pain");
        Encoded e = run(encodeLogClass2Msg19, s, 0);
        // Count, value and block length take 12 bytes, and "Pain" with its closing zero takes 5.
        EXPECT_EQ(payloadOf(e), 17u);
        EXPECT_EQ(Bytes(e.bytes.end() - 17, e.bytes.end()), words({2, 5, 5}) + text("Pain"));
    }
    {  // 9 with a block; with an empty block it cannot be encoded
        SampleRecord s;
        s.code(2, 9);
        s.w(1) = LogWord::ofInt(1);
        s.w(2) = LogWord::ofInt(3);
        s.w(3) = LogWord::ofText("ab");
        Encoded e = run(encodeLogClass2ValueBlock, s, 0);
        EXPECT_EQ(Bytes(e.bytes.end() - 15, e.bytes.end()), words({2, 1, 3}) + text("ab"));
        // The text is still set, so the length of 0 alone decides. This encoder refuses an empty
        // block, while code 19 simply leaves it out.
        s.w(2) = LogWord::ofInt(0);
        EXPECT_EQ(run(encodeLogClass2ValueBlock, s, 0).result, -1);
    }
}

// The name field has a fixed width and no length word. At most 31 characters are kept so that the
// last byte stays zero: a name of 32 loses its final character.
TEST(LogProtocolClass2, VariableNameFieldIsThirtyTwoBytes) {
    struct Case {
        std::string name;
        std::string sent;
    } cases[] = {
        {"HR", "HR"},
        {std::string(31, 'a'), std::string(31, 'a')},
        {std::string(32, 'b'), std::string(31, 'b')},
        {std::string(40, 'c'), std::string(31, 'c')},
    };
    for (const Case& c : cases) {
        SampleRecord s;
        s.code(2, 17);
        s.w(1) = LogWord::ofFloat(36.5f);
        s.w(2) = LogWord::ofInt(21);  // the variable id, sent as a float
        s.w(3) = LogWord::ofText(c.name.c_str());
        Encoded e = run(encodeLogClass2VariableValue, s, 0);
        // The count, the two floats and the 32-byte name field make 44 for every name length.
        ASSERT_EQ(payloadOf(e), 44u) << c.name;
        Bytes field = text(c.sent);
        // The unused tail of the field must be zero, not left over from memory behind the name.
        field.resize(32, 0);
        EXPECT_EQ(Bytes(e.bytes.end() - 44, e.bytes.end()), words({3, bits(36.5f), bits(21.0f)}) + field) << c.name;
    }
}

TEST(LogProtocolClass16, CprReportIs144BytesWithItsIntegerWords) {
    SampleRecord s;
    // The loop stops at the size of the request record, which may hold fewer than the 35 values of
    // the report. Six positions are set as integers and the others as floats, so a value sent in
    // the wrong form has a different bit pattern.
    for (int i = 1; i <= LOG_WRITE_REQUEST_WORDS && i <= 35; ++i)
        s.w(i) = (i == 1 || i == 3 || i == 10 || i == 13 || i == 25 || i == 32) ? LogWord::ofInt(i * 100)
                                                                                   : LogWord::ofFloat(i + 0.5f);
    Encoded e = run(encodeLogClass16Msg29, s, 0);
    // The count word and 35 values of 4 bytes. Word 0 is the count, so value n lies at byte 4 * n,
    // and value 32 with its 3200 at byte 128.
    ASSERT_EQ(payloadOf(e), 144u);
    const Bytes payload(e.bytes.end() - 144, e.bytes.end());
    EXPECT_EQ(slice(payload.data(), 0, 4), words({35}));
    EXPECT_EQ(slice(payload.data(), 4, 4), words({100}));
    EXPECT_EQ(slice(payload.data(), 8, 4), words({bits(2.5f)}));
    EXPECT_EQ(slice(payload.data(), 4 * 32, 4), words({3200}));
    EXPECT_EQ(slice(payload.data(), 4 * 34, 4), words({bits(34.5f)}));
    // The 35th value travels once the shared request record has room for it.
    EXPECT_EQ(slice(payload.data(), 4 * 35, 4), words({LOG_WRITE_REQUEST_WORDS >= 35 ? bits(35.5f) : 0u}));
}

TEST(LogProtocolClass1, RowsFromTheirArrays) {
    {  // physiology: {3, n, #1} and {value, id} pairs
        SampleRecord s;
        struct Pair {
            float value;
            int32_t id;
        };
        // The encoder reads the elements by their layout, so this local type has to match it: the
        // float first, then the id.
        Array<Pair> pairs;
        pairs.add({80.0f, 3});
        pairs.add({1.25f, 4});
        s.w(1) = LogWord::ofInt(0);
        s.w(2) = LogWord::ofArray(&pairs.array);
        Encoded e = run(encodeLogClass1Msg1, s, 0);
        // The payload starts at byte 48. The 3 counts the pair count, the first value and the
        // pairs, and the pair count of 2 is taken from the array.
        EXPECT_EQ(Bytes(e.bytes.begin() + 48, e.bytes.end()), words({3, 2, 0, bits(80.0f), 3, bits(1.25f), 4}));
    }
    {  // CTG: UA alone in the fourth word, whatever the padding holds
        SampleRecord s;
        Array<LogCtgSample> rows;
        LogCtgSample row;
        // Fills the padding behind the flags with a visible pattern. If the encoder copied the row
        // as a whole, the last word would hold EE bytes beside the 0x21.
        std::memset(&row, 0xEE, sizeof row);
        row.word0 = 2;
        row.word1 = 0x8C8D8E8F;
        row.word2 = 0xFFFFFFFF;
        row.flags = 0x21;
        rows.add(row);
        s.w(1) = LogWord::ofArray(&rows.array);
        Encoded e = run(encodeLogClass1Msg2, s, 0);
        EXPECT_EQ(Bytes(e.bytes.begin() + 48, e.bytes.end()), words({2, 1, 2, 0x8C8D8E8F, 0xFFFFFFFF, 0x21}));
    }
    {  // an empty list is sent; a missing one or one of another element size is refused
        SampleRecord s;
        Array<LogNeckTractionSample> rows;
        s.w(1) = LogWord::ofArray(&rows.array);
        // The count word and a row count of 0.
        EXPECT_EQ(payloadOf(run(encodeLogClass1Msg4, s, 0)), 8u);
        s.w(1) = LogWord{};
        EXPECT_EQ(run(encodeLogClass1Msg4, s, 0).result, -1);
        // This list is empty too, so the refusal shows that the element size is checked even when
        // there is no row to read.
        Array<LogCtgVitalSigns> wrong;
        s.w(1) = LogWord::ofArray(&wrong.array);
        EXPECT_EQ(run(encodeLogClass1Msg4, s, 0).result, -1);
    }
}

TEST(LogProtocolRefusals, MissingTextsAndBadArgumentsGiveTheTrace) {
    TraceOn trace;
    LogCapture log;
    // "Takes" in a label means that a shared encoder is handed a code it does not serve. Code 6 is
    // a pair event in class 16, so the 2/6 row shows that the class is checked together with the
    // code.
    struct Case {
        const char* what;
        LogEncoder encoder;
        std::function<void(SampleRecord&)> fill;
    } cases[] = {
        {"3/1 without text", encodeLogClass3Msg1, [](SampleRecord&) {}},
        {"3/2 without name", encodeLogClass3Msg2, [](SampleRecord&) {}},
        {"3/3 without text", encodeLogClass3Msg3, [](SampleRecord&) {}},
        {"2/17 without name", encodeLogClass2VariableValue, [](SampleRecord& s) { s.code(2, 17); }},
        {"2/15 without list", encodeLogClass2VariableList, [](SampleRecord& s) { s.code(2, 15); }},
        {"2/x takes 2/8", encodeLogClass2Value, [](SampleRecord& s) { s.code(2, 8); }},
        {"16/value takes 16/2", encodeLogClass16Value, [](SampleRecord& s) { s.code(16, 2); }},
        {"16/generic takes 16/29", encodeLogClass16GenericEvent, [](SampleRecord& s) { s.code(16, 29); }},
        {"16/pair takes 2/6", encodeLogClass16PairEvent, [](SampleRecord& s) { s.code(2, 6); }},
        {"32/value takes 32/12", encodeLogClass32Value, [](SampleRecord& s) { s.code(32, 12); }},
        {"112/1 block without bytes", encodeLogClass112Msg1, [](SampleRecord& s) { s.w(1) = LogWord::ofInt(4); }},
        {"no data block", encodeLogClass2Msg25, [](SampleRecord& s) { s.record.source = nullptr; }},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the count of 1 below means that one failed call leaves exactly
        // one trace, however many layers pass the -1 on.
        log.clear();
        SampleRecord s;
        c.fill(s);
        EXPECT_EQ(run(c.encoder, s, 0).result, -1) << c.what;
        EXPECT_EQ(log.count(kArgTrace), 1) << c.what;
    }
}

TEST(LogProtocolRefusals, NoTraceForWhatDoesNotFitOrIsNegative) {
    TraceOn trace;
    LogCapture log;
    SampleRecord s;
    s.w(1) = LogWord::ofInt(3);
    s.w(2) = LogWord::ofText("ok");
    // The payload is 4 for the count, 4 for the length and 3 for "ok" with its closing zero.
    // Eleven bytes behind the 48 fixed ones just fit, and ten do not.
    EXPECT_EQ(run(encodeLogClass112Msg1, s, 0, nullptr, 12 + 24 + 12 + 11).result, 59);
    EXPECT_EQ(run(encodeLogClass112Msg1, s, 0, nullptr, 12 + 24 + 12 + 10).result, -1);
    // A block length of -4 would send the pointer as a value: refused.
    s.w(1) = LogWord::ofInt(LOG_ITEM_INLINE);
    EXPECT_EQ(run(encodeLogClass112Msg1, s, 0).result, -1);
    SampleRecord t;
    t.w(3) = LogWord::ofText("Morphine");
    // The length that belongs to the text in value 6. As in the class-112 case, -4 is the marker
    // for an inline value and must not get through as a block length.
    t.w(5) = LogWord::ofInt(-4);
    t.w(6) = LogWord::ofText("mg");
    EXPECT_EQ(run(encodeLogClass3Msg2, t, 0).result, -1);
    // Conversion types outside 0-4 fail in the byte-order functions.
    SampleRecord u;
    EXPECT_EQ(run(encodeLogClass2Msg24, u, 5).result, -1);
    // Covers all the refusals above. Size limits, negative lengths and unknown conversion types
    // give -1 silently, so the caller has to look at the result.
    EXPECT_EQ(log.count(kArgTrace), 0);
}

// Every record code: its encoder through the tree (which needs the row) and back through the
// tree's row decoder.
TEST(LogProtocolCatalogue, EveryRecordCodeEncodesThroughTheTreeAndIsAccepted) {
    Array<LogNamedValue> named;
    named.add(LogNamedValue{1.0f, "HR"});
    // Groups the codes by the encoder that serves them. A code with its own encoder, such as 2/8
    // or 16/29, must not be listed under a shared one, which would refuse it.
    struct Row {
        uint8_t logClass;
        std::vector<int32_t> codes;
        LogEncoder encoder;
    } rows[] = {
        {1, {1}, encodeLogClass1Msg1},  {1, {2}, encodeLogClass1Msg2},   {1, {3}, encodeLogClass1Msg3},
        {1, {4}, encodeLogClass1Msg4},  {2, {1, 2, 3, 4, 5, 6, 7, 11}, encodeLogClass2Value},
        {2, {8}, encodeLogClass2Msg8},  {2, {9, 10, 12, 13}, encodeLogClass2ValueBlock},
        {2, {15, 16, 20, 22}, encodeLogClass2VariableList},             {2, {17, 18, 21}, encodeLogClass2VariableValue},
        {2, {19}, encodeLogClass2Msg19}, {2, {23}, encodeLogClass2Msg23}, {2, {24}, encodeLogClass2Msg24},
        {2, {25}, encodeLogClass2Msg25}, {3, {1}, encodeLogClass3Msg1},   {3, {2}, encodeLogClass3Msg2},
        {3, {3}, encodeLogClass3Msg3},   {16, {1}, encodeLogClass16Msg1}, {16, {2}, encodeLogClass16Msg2},
        {16, {5}, encodeLogClass16Msg5}, {16, {29}, encodeLogClass16Msg29},
        {16, {3, 4, 10, 11, 12, 13, 27}, encodeLogClass16Value},         {16, {6, 7, 8, 9}, encodeLogClass16PairEvent},
        {16, {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 30}, encodeLogClass16GenericEvent},
        {32, {1}, encodeLogClass32Msg1}, {32, {12}, encodeLogClass32Msg12},
        {32, {2, 4, 7, 10, 257, 258, 261}, encodeLogClass32Value},      {112, {1}, encodeLogClass112Msg1},
        {112, {2}, encodeLogClass112Msg2},
    };
    StandAloneTree tree;
    int total = 0;
    for (const Row& r : rows) {
        for (int32_t code : r.codes) {
            SCOPED_TRACE(std::to_string(r.logClass) + "/" + std::to_string(code));
            SampleRecord s;
            s.code(r.logClass, code);
            // Values that satisfy every shape: words, texts, empty blocks and lists of the
            // element sizes each code reads.
            s.w(1) = LogWord::ofInt(2);
            // For codes that send a block, this value is its length, and 2 matches "x" with its
            // closing zero. The zeros in values 5 and 7 stand for empty blocks, which need no
            // bytes.
            s.w(2) = LogWord::ofInt(2);
            s.w(3) = LogWord::ofText("x");
            s.w(4) = LogWord::ofText("y");
            s.w(5) = LogWord::ofInt(0);
            s.w(7) = LogWord::ofInt(0);
            // The arrays stay empty, since the element size is enough for the encoders to accept
            // them. They are declared outside the conditions below because the record keeps their
            // addresses until the run.
            Array<LogCtgSample> ctg;
            Array<LogCtgVitalSigns> vs;
            Array<LogNeckTractionSample> nt;
            struct Pair {
                float v;
                int32_t id;
            };
            Array<Pair> phys;
            if (r.logClass == 1 && code == 1) s.w(2) = LogWord::ofArray(&phys.array);
            if (r.logClass == 1 && code > 1)
                s.w(1) = LogWord::ofArray(code == 2 ? &ctg.array : code == 3 ? &vs.array : &nt.array);
            if (r.logClass == 2 && (code == 15 || code == 16 || code == 20 || code == 22))
                s.w(1) = LogWord::ofArray(&named.array);
            if (r.logClass == 3 && code == 3) s.w(1) = LogWord::ofText("t");
            // Code 32/12 expects its list in value 2, whereas the class-2 list codes expect it in
            // value 1.
            if (r.logClass == 32 && code == 12) s.w(2) = LogWord::ofArray(&named.array);
            if (r.logClass == 112) s.w(2) = LogWord::ofText("z");
            Encoded e = run(r.encoder, s, 0, &tree.agent);
            // More than the 48 fixed bytes, so there is always some payload.
            ASSERT_GT(e.result, 48);
            // This comparison has to come before the unwrap, which converts words inside the same
            // bytes.
            EXPECT_EQ(Bytes(e.bytes.begin(), e.bytes.begin() + 48),
                      header(r.logClass, uint16_t(code), uint32_t(e.result)) +
                          sampleStampAndKey(r.logClass, uint16_t(code), 0));
            ORVADataXBarMessage m{nullptr, e.bytes.data(), e.result};
            EXPECT_GE(tree.agent.unwrap(&tree.agent, &m, 0), 0);
            ++total;
        }
    }
    // The sum, 72, matches the rows per class that the tree holds, without the six of class 96. A
    // code missing from the list above or entered twice changes it.
    EXPECT_EQ(total, 4 + 24 + 3 + 30 + 9 + 2);
}

TEST(LogProtocolClass96, ServiceMessagesAndReplies) {
    uint8_t buffer[64];
    int32_t capacity;
    int32_t conversion = LOG_CONVERSION_DEFAULT;
    {  // 2 and 257 send the id alone; the block pointer is not needed
        const LogServiceDescriptor d{nullptr, 0x10003};
        // The encoder replaces the capacity with the message length, so it is set anew before the
        // next message. Otherwise a longer one would be measured against the 16 bytes of this one.
        capacity = sizeof buffer;
        ASSERT_EQ(encodeLogClass96Msg2(nullptr, &conversion, &d, buffer, &capacity), 16);
        // The default type has been replaced by 0 in this variable, and the later calls in this
        // test go on with that value.
        EXPECT_EQ(conversion, 0);
        EXPECT_EQ(slice(buffer, 0, 16), header(96, 2, 16) + words({0x10003}));
        capacity = sizeof buffer;
        ASSERT_EQ(encodeLogClass96Msg257(nullptr, &conversion, &d, buffer, &capacity), 16);
        EXPECT_EQ(slice(buffer, 0, 16), header(96, 257, 16) + words({0x10003}));
    }
    const int32_t record[2] = {0, 0x10003};  // the second word is the subscriber id
    {  // 259 for all classes: 12 bytes
        const LogClassListReplyDescriptor d{record, 0x10005, LOG_NO_ID, nullptr};
        capacity = sizeof buffer;
        // LOG_NO_ID in the place of the count stands for all classes. No class bytes follow and no
        // array is needed, so the payload is three words.
        ASSERT_EQ(encodeLogClass96Msg259(nullptr, &conversion, &d, buffer, &capacity), 24);
        EXPECT_EQ(slice(buffer, 0, 24), header(96, 259, 24) + words({0x10003, 0x10005, LOG_NO_ID}));
    }
    {  // 259 with the accepted classes 2 and 16
        Array<uint8_t> classes;
        classes.add(2);
        classes.add(16);
        const LogClassListReplyDescriptor d{record, 0x10005, 2, &classes.array};
        capacity = sizeof buffer;
        // The 24 bytes of the form above plus one byte for each of the two classes.
        ASSERT_EQ(encodeLogClass96Msg259(nullptr, &conversion, &d, buffer, &capacity), 26);
        EXPECT_EQ(slice(buffer, 0, 26), (header(96, 259, 26) + words({0x10003, 0x10005, 2}) + Bytes{2, 16}));
    }
    TraceOn trace;
    LogCapture log;
    {  // no accepted class, or no patient: no reply
        Array<uint8_t> empty;
        // A count of 0 is not the same as "all classes": there is nothing to confirm, so the
        // encoder refuses it even though the array exists.
        const LogClassListReplyDescriptor none{record, 0x10005, 0, &empty.array};
        capacity = sizeof buffer;
        EXPECT_EQ(encodeLogClass96Msg259(nullptr, &conversion, &none, buffer, &capacity), -1);
        const LogClassListReplyDescriptor noPatient{record, LOG_NO_ID, LOG_NO_ID, nullptr};
        EXPECT_EQ(encodeLogClass96Msg259(nullptr, &conversion, &noPatient, buffer, &capacity), -1);
        // Registration without a data block, or with a block shorter than its two words.
        const LogServiceDescriptor noBlock{nullptr, LOG_NO_ID};
        EXPECT_EQ(encodeLogClass96Msg1(nullptr, &conversion, &noBlock, buffer, &capacity), -1);
        // The length word claims 4 bytes, which does not cover the block's second word.
        const int32_t tiny[2] = {4, 4};
        const LogServiceDescriptor shortBlock{tiny, LOG_NO_ID};
        EXPECT_EQ(encodeLogClass96Msg1(nullptr, &conversion, &shortBlock, buffer, &capacity), -1);
        // One trace each for the empty class list, the missing patient, the missing block and the
        // short block.
        EXPECT_EQ(log.count(kArgTrace), 4);
    }
}

TEST(LogProtocolDecoders, ClassNinetySixLengthRules) {
    // Expected is the payload length or -1. For code 1 the payload must hold 4 + L bytes: L = 10
    // needs 14, and L = 12 needs 16 where 12 are given. Codes 3 and 4 need exactly 12 + n bytes
    // for n classes, so one byte more is refused like one byte less. LOG_NO_ID as the count means
    // no class bytes, but other negative counts are errors.
    struct Case {
        const char* what;
        int32_t code;
        Bytes payload;
        int expected;
    } cases[] = {
        {"register", 1, words({LOG_NO_ID, 8, 4}), 12},
        {"register with further bytes", 1, words({LOG_NO_ID, 10, 4}) + Bytes{1, 2}, 14},
        {"register, 11 bytes", 1, Bytes(11, 0), -1},
        {"register, L = 4", 1, words({LOG_NO_ID, 4, 4}), -1},
        {"register, L past the payload", 1, words({LOG_NO_ID, 12, 4}), -1},
        {"register, L = INT_MAX", 1, words({LOG_NO_ID, 0x7FFFFFFF, 4}), -1},
        {"unregister", 2, words({LOG_NO_ID}), 4},
        {"unregister, 3 bytes", 2, Bytes(3, 0), -1},
        {"unregister, empty", 2, Bytes{}, -1},
        {"subscribe all, 12 bytes", 3, words({1, 2, LOG_NO_ID}), 12},
        {"subscribe all, 13 bytes", 3, words({1, 2, LOG_NO_ID}) + Bytes{1}, -1},
        {"subscribe 2, 14 bytes", 3, words({1, 2, 2}) + Bytes{2, 16}, 14},
        {"subscribe 2, 13 bytes", 3, words({1, 2, 2}) + Bytes{2}, -1},
        {"subscribe 2, 15 bytes", 3, words({1, 2, 2}) + Bytes{2, 16, 32}, -1},
        {"subscribe -1", 3, words({1, 2, 0xFFFFFFFF}), -1},
        {"subscribe 0x80000001", 3, words({1, 2, 0x80000001}) + Bytes{1}, -1},
        {"unsubscribe none", 4, words({1, 2, 0}), 12},
        {"unsubscribe, 11 bytes", 4, Bytes(11, 0), -1},
    };
    for (const Case& c : cases) {
        LeafMessage m(96, uint16_t(c.code), c.payload);
        // The decoder is taken from the class table, so this also checks that the right decoder is
        // entered for each code.
        const MessageEntry* row = findRow(96, c.code);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->decoder(const_cast<MessageEntry*>(row), &m.message, 0), c.expected) << c.what;
    }
    {  // the words come out in host order
        LeafMessage m(96, 1, words({LOG_NO_ID, 10, 4}) + Bytes{1, 2});
        ASSERT_EQ(decodeLogClass96Msg1(nullptr, &m.message, 0), 14);
        // The id and the block's first two words are converted and the two bytes behind them are
        // untouched.
        EXPECT_EQ(m.payload(), (words({LOG_NO_ID, 10, 4}, 4) + Bytes{1, 2}));
    }
}

TEST(LogProtocolDecoders, RelayedRecordTravelsUnchanged) {
    // The DAVOZ side's class-3 code-2 record: encoded on its own, then its key and payload relayed.
    SampleRecord inner;
    inner.w(1) = LogWord::ofFloat(10.0f);
    inner.w(2) = LogWord::ofInt(1);
    inner.w(3) = LogWord::ofText("Atropine");
    inner.w(4) = LogWord::ofInt(3);
    inner.w(5) = LogWord::ofInt(3);
    inner.w(6) = LogWord::ofText("mg");
    inner.w(7) = LogWord::ofInt(0);
    Encoded direct = run(encodeLogClass3Msg2, inner, 0);
    ASSERT_GT(direct.result, 0);
    // Skips the 12-byte header and the 24-byte stamp. What remains begins with the inner key, the
    // form that the rewrap call expects.
    const Bytes relayed(direct.bytes.begin() + 36, direct.bytes.end());  // key and payload

    SampleRecord outer;
    outer.w(1) = LogWord::ofInt(int32_t(relayed.size()));
    // The relayed bytes are not a text and contain zeros. The length in value 1 decides how much
    // is sent, and the pointer must stay valid until the run.
    outer.w(2) = LogWord::ofText(reinterpret_cast<const char*>(relayed.data()));
    Encoded e = run(encodeLogClass112Msg2, outer, 0);
    ASSERT_GT(e.result, 0);
    EXPECT_EQ(Bytes(e.bytes.end() - long(relayed.size()), e.bytes.end()), relayed);

    // On receipt only the outer stamp, key, count and length are converted.
    LeafMessage m(112, 2, Bytes(e.bytes.begin() + 12, e.bytes.end()));
    ASSERT_EQ(decodeLogClass112Message(nullptr, &m.message, 0), int(e.bytes.size() - 12));
    const Bytes payload = m.payload();
    // Stamp and key, 36 bytes, are now in host order, followed by the count and the block length
    // up to byte 44.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 36), sampleStampAndKey(112, 2, 4));
    EXPECT_EQ(Bytes(payload.begin() + 36, payload.begin() + 44), words({1, uint32_t(relayed.size())}, 4));
    // The inner key and payload stay in network order. Converting them here as well would swap
    // them twice once the inner message is decoded.
    EXPECT_EQ(Bytes(payload.begin() + 44, payload.end()), relayed);

    // And the relayed bytes, rewrapped with a stamp, are the class-3 code-2 message again.
    uint8_t buffer[LOG_MESSAGE_BUFFER_SIZE] = {};
    std::memcpy(buffer, relayed.data(), relayed.size());
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t total = rewrapLogRecordMessage(nullptr, 0, &inner.record, buffer, int32_t(relayed.size()), &capacity);
    // Equal to the directly encoded message because the stamp is rebuilt from the same record and
    // the key is taken over from the relayed bytes.
    EXPECT_EQ(slice(buffer, 0, size_t(total)), direct.bytes);
    // As the class agent hands it to its decoder: {3, 127, 2, length - 4} then the payload.
    ORVADataXBarMessage again{nullptr, buffer + 4, total - 4};
    buffer[4] = 3;
    buffer[5] = 127;
    buffer[6] = 2;
    buffer[7] = 0;
    const int32_t classLength = total - 4;
    // Copied as raw bytes because this length is read in host order. It counts the 8-byte class
    // header and the payload, which is the total less 4.
    std::memcpy(buffer + 8, &classLength, 4);
    EXPECT_EQ(decodeLogClass3Msg2(nullptr, &again, 0), total - 12);
}

TEST(LogProtocolDecoders, BlocksAndItemsMustLieWithinThePayload) {
    // 112: a block length past the message, negative, or a stamp or key cut short.
    const Bytes frame = sampleStampAndKey(112, 1, 0);
    struct Case {
        const char* what;
        Bytes payload;
        int expected;
    } cases[] = {
        {"exact", frame + words({1, 2}) + Bytes{'a', 0}, 46},
        {"shorter block", frame + words({1, 1}) + Bytes{'a', 0}, 46},
        {"block one byte past", frame + words({1, 3}) + Bytes{'a', 0}, -1},
        {"block INT_MAX", frame + words({1, 0x7FFFFFFF}) + Bytes{'a', 0}, -1},
        {"block negative", frame + words({1, 0xFFFFFFFE}) + Bytes{'a', 0}, -1},
        {"no count", frame, -1},
        {"half a key", Bytes(frame.begin(), frame.begin() + 30), -1},
        {"empty", Bytes{}, -1},
    };
    for (const Case& c : cases) {
        LeafMessage m(112, 1, c.payload);
        EXPECT_EQ(decodeLogClass112Message(nullptr, &m.message, 0), c.expected) << c.what;
    }
    // 3/2: every proper prefix of a good message is refused.
    SampleRecord s;
    s.w(3) = LogWord::ofText("Name");
    s.w(5) = LogWord::ofInt(2);
    s.w(6) = LogWord::ofText("a");
    s.w(7) = LogWord::ofInt(3);
    s.w(8) = LogWord::ofText("bc");
    Encoded e = run(encodeLogClass3Msg2, s, 0);
    const Bytes payload(e.bytes.begin() + 12, e.bytes.end());
    // Cuts the message at each possible byte, inside words and texts as well as between them, and
    // ends with the full length, which alone is accepted.
    for (size_t n = 0; n <= payload.size(); ++n) {
        // A fresh copy for each length, since the decoder may already have converted words before
        // it finds the end.
        LeafMessage m(3, 2, Bytes(payload.begin(), payload.begin() + long(n)));
        EXPECT_EQ(decodeLogClass3Msg2(nullptr, &m.message, 0), n == payload.size() ? int(n) : -1) << n;
    }
}

TEST(LogProtocolDecoders, NullDataAndNegativeLengthsGiveTheTrace) {
    TraceOn trace;
    LogCapture log;
    uint8_t byte = 0;
    // The length of 12 is plausible, so the null pointer is the sole fault. In the next message it
    // is the other way round: a valid pointer with a negative length.
    ORVADataXBarMessage noData{nullptr, nullptr, 12};
    ORVADataXBarMessage negative{nullptr, &byte, -1};
    for (ProtocolDecoder decoder : {decodeLogClass96Msg1, decodeLogClass96Msg2, decodeLogClassList,
                                    decodeLogClass112Message, decodeLogClass3Msg2}) {
        EXPECT_EQ(decoder(nullptr, &noData, 0), -1);
        EXPECT_EQ(decoder(nullptr, &negative, 0), -1);
    }
    // Five decoders with two bad messages each, and one trace per call.
    EXPECT_EQ(log.count(kArgTrace), 10);
    // Too short for the class header: -1 without a trace.
    log.clear();
    // The pointer and the length are valid in themselves, the message is just too short. That
    // counts as bad input and not as a wrong call, so no trace is written.
    ORVADataXBarMessage tiny{nullptr, &byte, 1};
    EXPECT_EQ(decodeLogClass96Msg2(nullptr, &tiny, 0), -1);
    EXPECT_EQ(log.count(kArgTrace), 0);
}

}  // namespace
