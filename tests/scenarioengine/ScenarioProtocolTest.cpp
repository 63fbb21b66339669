/*
 * Checks the scenario message code at both ends: encoders that put a 12-byte host-order header
 * before a payload, and validators that test a received payload's size and turn its words into
 * host order. Expected bytes are assembled by hand with be, raw and hostHeader and compared with
 * what the encoders return. Tree links the scenario agent to its INFO and EVENT class agents, so
 * encoding and dispatch can also be run through registered rows. In the dispatch test the handler
 * leaves its payload in g_handled, which has to be reset beforehand, and decodeSceEvent12 then
 * reads that copy.
 */
#include "ScenarioEventConversion.h"
#include "ScenarioProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace scenario_protocol_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting makes the byte order independent of the host: 0x10005 becomes 00 01 00 05. Negative
// counts are passed as their unsigned pattern, so 0xFFFFFFFF stands for -1.
Bytes be(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t v : words) {
        out.push_back(uint8_t(v >> 24));
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    return out;
}
// The left operand is a copy that gets extended, so the caller's vectors stay as they were. Bytes
// is a std::vector, so argument-dependent lookup would search std only; this operator is found
// because its callers sit in the enclosing namespace.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Without a size the text goes in at its exact length and with no terminator, which suits
// length-prefixed texts. A larger size pads with zero bytes, so raw("Shock", 6) is one byte longer
// than raw("Shock"). A smaller size never cuts the text.
Bytes raw(const std::string& s, size_t size = 0) {
    Bytes out(s.begin(), s.end());
    if (size > out.size()) out.resize(size, 0);
    return out;
}

// The 12-byte top-level header in host order.
Bytes hostHeader(uint8_t messageClass, uint16_t code, int32_t total) {
    // Byte 8 keeps the zero from this fill. The total at offset 4 counts these 12 bytes as well,
    // so a 4-byte payload needs a total of 16.
    Bytes h(12, 0);
    h[0] = SCE_PROTOCOL_ID;
    h[1] = messageClass;
    uint16_t none = 0x7FFF;
    std::memcpy(&h[2], &none, 2);
    std::memcpy(&h[4], &total, 4);
    h[9] = 127;
    std::memcpy(&h[10], &code, 2);
    return h;
}

// Copies the bytes instead of casting the pointer because an offset need not be a multiple of 4;
// the second StateChange count is read at offset 27.
int32_t hostWordAt(const uint8_t* p, size_t offset) {
    int32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

// The scenario-protocol agent (id 3) with its INFO and EVENT class agents; handlers record the
// payload they were handed.
struct Tree {
    ProtocolAgentNode top{};
    Tree() {
        ProtocolAgentDescriptor d{SCE_PROTOCOL_ID, -1, -1, this, 0};
        protocolAgentInit(&top, &d);
        ProtocolAgentNode info{}, event{};
        // A non-fatal check is needed here: gtest's ASSERT macros return from the enclosing
        // function and cannot be used in a constructor.
        EXPECT_EQ(initSceProtoInfoAgent(&info, nullptr), 0);
        EXPECT_EQ(initSceProtoEventAgent(&event, nullptr), 0);
        protocolAgentAddChild(&top, &info);
        protocolAgentAddChild(&top, &event);
    }
    // Releasing in the destructor also covers tests that leave early through a failed ASSERT.
    ~Tree() { protocolAgentRelease(&top); }
    ProtocolAgentNode* child(uint8_t id) { return protocolAgentFindChild(&top, id); }
};

struct Handled {
    int calls = 0;
    Bytes payload;
};
// Global because recordPayload is a plain function and makes no use of its context argument. Calls
// add up until a test assigns a fresh Handled.
Handled g_handled;
int recordPayload(MessageEntry*, void*, ORVADataXBarMessage* m) {
    g_handled.calls += 1;
    // The bytes are copied, so the test can look at them after dispatch has returned, whatever
    // becomes of the message buffer.
    g_handled.payload.assign(m->data, m->data + m->length);
    return 0;
}

// A leaf message as the class agent's decoder sees it: the 8-byte header, then the payload.
int runValidator(ProtocolDecoder decoder, const Bytes& payload, Bytes* converted, int conversion = 0) {
    // These header bytes are the same for all validators and hold no real length. Acceptance
    // therefore rests on the length in the message struct, not on a size read from the header.
    Bytes message = Bytes{4, 127, 0, 1, 0, 0, 0, 0} + payload;
    ORVADataXBarMessage m{nullptr, message.data(), static_cast<int32_t>(message.size())};
    int result = decoder(nullptr, &m, conversion);
    // The decoder moves m past the header in place, so data and length are read back from m and
    // not from message. The copy is made before the local buffer goes away, and a length of zero
    // or less gives an empty result instead of a reversed range.
    if (converted != nullptr) converted->assign(m.data, m.data + (m.length > 0 ? m.length : 0));
    return result;
}

}  // namespace

TEST(ScenarioProtocol, GetScenarioListGoldenBytesWithAndWithoutAgent) {
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t conversion = SCE_CONVERSION_DEFAULT;
    int32_t length = sizeof buffer;
    // This request has no payload, so a null source is accepted here, unlike in the command
    // encoders below. The length goes in as the buffer capacity and comes back as the size
    // written, which is why it is set again before further calls.
    ASSERT_EQ(encodeSceGetScenarioList(nullptr, &conversion, nullptr, buffer, &length), 12);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(conversion, 0);  // this encoder's default
    EXPECT_EQ(Bytes(buffer, buffer + 12), hostHeader(1, 1, 12));

    // Through the agent tree the levels give the same 12 bytes.
    Tree tree;
    uint8_t viaAgent[64];
    conversion = 0;
    length = sizeof viaAgent;
    ASSERT_EQ(encodeSceGetScenarioList(&tree.top, &conversion, nullptr, viaAgent, &length), 12);
    EXPECT_EQ(Bytes(viaAgent, viaAgent + 12), hostHeader(1, 1, 12));

    // One byte less than the header needs.
    length = 11;
    EXPECT_EQ(encodeSceGetScenarioList(nullptr, &conversion, nullptr, buffer, &length), -1);
}

TEST(ScenarioProtocol, CommandEncodersWriteTheirPayloadsBigEndian) {
    uint8_t buffer[256];
    const SceStartPatientSource start{0x10005};
    const SceResetPatientSource reset{0x10005, 1};
    // Only the third and first fields reach the wire, in that order: 7 and then 42, followed by
    // the source's first field, 0x10005. The zero fields are not sent.
    const SceOpenScenarioRecord record{42, 0, 7};
    const SceOpenScenarioSource open{0x10005, 0, &record};
    // Only the second value, 0x50200, is sent. The two fields differ so that a mix-up would show
    // in the payload.
    const SceStartScenarioSource run{0x10005, 0x50200};
    struct Case {
        const char* what;
        int32_t (*encode)(ProtocolAgentNode*, int32_t*, const void*, uint8_t*, int32_t*);
        const void* source;
        uint8_t messageClass;
        uint16_t code;
        Bytes payload;
        // The first payload word as a number, needed for the host-order pass because the payload
        // bytes above are big-endian.
        int32_t firstWord;
    };
    const Case cases[] = {
        {"start patient", encodeSceStartPatient, &start, 1, 6, be({0x10005}), 0x10005},
        {"reset patient", encodeSceResetPatient, &reset, 1, 7, be({0x10005, 1}), 0x10005},
        {"open scenario", encodeSceOpenScenario, &open, 2, 2, be({7, 42, 0x10005}), 7},
        {"start scenario", encodeSceStartScenario, &run, 3, 1, be({0x50200}), 0x50200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t conversion = 0;
        int32_t length = sizeof buffer;
        // Gives 16, 20, 24 and 16 bytes for the four rows.
        const int32_t total = 12 + static_cast<int32_t>(c.payload.size());
        ASSERT_EQ(c.encode(nullptr, &conversion, c.source, buffer, &length), total);
        // Conversion 0 affects the payload only. On a little-endian host a start patient message
        // holds its total as 10 00 00 00 but its patient as 00 01 00 05.
        EXPECT_EQ(Bytes(buffer, buffer + total), hostHeader(c.messageClass, c.code, total) + c.payload);

        // The default conversion (2) leaves the words in host order and is stored back.
        conversion = SCE_CONVERSION_DEFAULT;
        length = sizeof buffer;
        ASSERT_EQ(c.encode(nullptr, &conversion, c.source, buffer, &length), total);
        EXPECT_EQ(conversion, 2);
        // Offset 12 is the first byte after the header.
        EXPECT_EQ(hostWordAt(buffer, 12), c.firstWord);

        // Capacity below the payload: -1 and nothing written; a conversion type above 4: -1.
        std::memset(buffer, 0xEE, sizeof buffer);
        conversion = 0;
        // For start patient this is 3 bytes against a 4-byte payload. The 0xEE fill makes a stray
        // write to the first byte visible.
        length = static_cast<int32_t>(c.payload.size()) - 1;
        EXPECT_EQ(c.encode(nullptr, &conversion, c.source, buffer, &length), -1);
        EXPECT_EQ(buffer[0], 0xEE);
        // One byte below the full message, 15 of 16 for start patient. Only the return value is
        // checked here, not the buffer contents.
        length = static_cast<int32_t>(c.payload.size()) + 11;  // payload fits, header does not
        EXPECT_EQ(c.encode(nullptr, &conversion, c.source, buffer, &length), -1);
        conversion = 5;
        length = sizeof buffer;
        EXPECT_EQ(c.encode(nullptr, &conversion, c.source, buffer, &length), -1);
        // Back to a valid conversion, so that in the calls below the null argument is the reason
        // for the refusal.
        conversion = 0;
        EXPECT_EQ(c.encode(nullptr, &conversion, nullptr, buffer, &length), -1);
        EXPECT_EQ(c.encode(nullptr, nullptr, c.source, buffer, &length), -1);
        EXPECT_EQ(c.encode(nullptr, &conversion, c.source, nullptr, &length), -1);
    }
    // The open request is refused without its scenario record.
    const SceOpenScenarioSource noRecord{0x10005, 0, nullptr};
    int32_t conversion = 0;
    int32_t length = sizeof buffer;
    EXPECT_EQ(encodeSceOpenScenario(nullptr, &conversion, &noRecord, buffer, &length), -1);

    // With the agent, a code that is no row of the class agent cannot be wrapped: the INFO agent
    // has no row for CMD_SCE_START_PATIENT; EDIT and EXECUTION have no agent here at all.
    Tree tree;
    length = sizeof buffer;
    // The same source was encoded without an agent above, so it is the tree that causes this
    // refusal. Passing a null agent skips the row lookup.
    EXPECT_EQ(encodeSceStartPatient(&tree.top, &conversion, &start, buffer, &length), -1);
    length = sizeof buffer;
    EXPECT_EQ(encodeSceOpenScenario(&tree.top, &conversion, &open, buffer, &length), -1);
}

TEST(ScenarioProtocol, HeaderHelpers) {
    uint8_t header[12];
    ASSERT_EQ(initSceMessageHeader(header, 4, 262), 0);
    // A header on its own has a total of 12, its own size.
    EXPECT_EQ(Bytes(header, header + 12), hostHeader(4, 262, 12));
    EXPECT_EQ(initSceMessageHeader(nullptr, 4, 262), -1);

    // The payload starts out at the front of the buffer. Prepending moves it up by 12 bytes to
    // make room, so the capacity must cover the payload plus the header: 4 + 12 = 16.
    uint8_t buffer[20] = {1, 2, 3, 4};
    int32_t length = 16;
    ASSERT_EQ(prependSceMessageHeader(3, 5, 4, buffer, &length), 16);
    EXPECT_EQ(Bytes(buffer, buffer + 16), hostHeader(3, 5, 16) + (Bytes{1, 2, 3, 4}));
    length = 15;
    EXPECT_EQ(prependSceMessageHeader(3, 5, 4, buffer, &length), -1);
    length = 20;
    // The capacity of 20 would be ample, so it is the negative payload size that is refused.
    EXPECT_EQ(prependSceMessageHeader(3, 5, -1, buffer, &length), -1);
}

TEST(ScenarioProtocol, AgentsHoldTheirRows) {
    Tree tree;
    ProtocolAgentNode* info = tree.child(SCE_CLASS_INFO);
    ProtocolAgentNode* event = tree.child(SCE_CLASS_EVENT);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(event, nullptr);
    for (uint16_t code : {1, 2, 3, 4, 5, 257, 258, 259, 260, 261}) EXPECT_TRUE(protocolAgentHasMessage(info, code));
    // Codes 6 and 7 are the start and reset patient commands: they have encoders in class 1 but no
    // row in this agent. 262 belongs to the EVENT class.
    for (uint16_t code : {6, 7, 262}) EXPECT_FALSE(protocolAgentHasMessage(info, code));
    EXPECT_EQ(protocolAgentFindMessage(info, 257)->decoder, &validateSceScenarioList);
    EXPECT_EQ(protocolAgentFindMessage(info, 258)->decoder, &sceAcceptUnchanged);
    // Codes 10, 257 and 261 share one validator because their payloads have the same shape, two
    // words. The other rows each have their own.
    const std::pair<uint16_t, ProtocolDecoder> eventRows[] = {
        {1, validateSceStateEvent},          {2, validateSceOpenEvent},          {3, validateSceLoadEvent},
        {10, validateSceTwoWordEvent},       {257, validateSceTwoWordEvent},
        {261, validateSceTwoWordEvent},      {11, validateSceStateChangeEvent},
        {12, validateSceCustomVariableEvent}, {258, validateScePauseEvent},
        {262, validateSceMedicalConditionEvent}};
    for (const auto& [code, decoder] : eventRows) {
        MessageEntry* row = protocolAgentFindMessage(event, code);
        // Fatal, because the row is dereferenced right below.
        ASSERT_NE(row, nullptr) << code;
        EXPECT_EQ(row->decoder, decoder) << code;
        // A new row has a decoder but no handler. The dispatch test installs one with
        // protocolAgentOverrideMessageActions.
        EXPECT_EQ(row->action, nullptr);
        EXPECT_EQ(row->overrideAction, nullptr);
    }
    EXPECT_EQ(initSceProtoInfoAgent(nullptr, nullptr), -1);
    EXPECT_EQ(initSceProtoEventAgent(nullptr, nullptr), -1);
}

// Sizes are strict for the fixed events: State takes 16 bytes, Open 20, Load 16, the two-word
// events 8 and Pause 12, and the tested sizes above or below are refused. The scenario list is
// looser and allows bytes after its last entry.
TEST(ScenarioProtocol, ValidatorTable) {
    struct Case {
        const char* what;
        ProtocolDecoder validator;
        Bytes payload;
        // An accepted payload makes the validator return the payload size without the header; a
        // refused one gives -1.
        bool accepted;
    };
    // A list entry is four words and a 128-byte name, 144 bytes, so one entry with the leading
    // count takes 148. The wrapping count 0x0E38E38F times 144 leaves 112 in 32 bits, which would
    // seem to fit the 144-byte payload; the size check must therefore not multiply in 32 bits
    // unguarded.
    const Bytes name = raw("Scenario", 128);
    // StateChange is five words and two length-prefixed texts that must end exactly at the
    // payload's end: 28 bytes when both are empty, 24 + 3 + 4 + 2 = 33 with "abc" and "xy".
    // Medical condition depends on its second word: flag 1 needs exactly 12 + t bytes, so 17 for
    // "Shock", while flag 0 needs exactly 12 and its third word is an id, not a length. Custom
    // variable is 8 bytes and 36 per entry, so two entries need 80.
    const std::vector<Case> cases = {
        {"list of 0 entries", validateSceScenarioList, be({0}), true},
        {"list of 1 entry", validateSceScenarioList, be({1, 0x100, 42, 5, 2}) + name, true},
        {"list longer than its entries", validateSceScenarioList, be({1, 0x100, 42, 5, 2}) + name + be({0}), true},
        {"list one byte short", validateSceScenarioList, be({1, 0x100, 42, 5, 2}) + raw("", 127), false},
        {"list with a negative count", validateSceScenarioList, be({0xFFFFFFFF}), false},
        {"list with a count that wraps", validateSceScenarioList, be({0x0E38E38F}) + raw("", 140), false},
        {"list without its count", validateSceScenarioList, Bytes{0, 0, 0}, false},
        {"State of 16", validateSceStateEvent, be({1, 2, 3, 4}), true},
        {"State of 12", validateSceStateEvent, be({1, 2, 3}), false},
        {"State of 20", validateSceStateEvent, be({1, 2, 3, 4, 5}), false},
        {"Open of 20", validateSceOpenEvent, be({7, 42, 0x102, 5, 1}), true},
        {"Open of 16", validateSceOpenEvent, be({7, 42, 0x102, 5}), false},
        {"Load of 16", validateSceLoadEvent, be({7, 5, 1, 0x102}), true},
        {"Load of 12", validateSceLoadEvent, be({7, 5, 1}), false},
        {"Close of 8", validateSceTwoWordEvent, be({0x102, 1}), true},
        {"Close of 9", validateSceTwoWordEvent, be({0x102, 1}) + Bytes{0}, false},
        {"Pause of 12", validateScePauseEvent, be({0x102, 1, 1}), true},
        {"Pause of 8", validateScePauseEvent, be({0x102, 1}), false},
        {"StateChange with two empty texts", validateSceStateChangeEvent, be({1, 2, 3, 4, 5, 0, 0}), true},
        {"StateChange with two texts", validateSceStateChangeEvent,
         be({1, 2, 3, 4, 5, 3}) + raw("abc") + be({2}) + raw("xy"), true},
        {"StateChange with a third block", validateSceStateChangeEvent, be({1, 2, 3, 4, 5, 0, 0, 0}), false},
        {"StateChange without its second block", validateSceStateChangeEvent, be({1, 2, 3, 4, 5, 0}), false},
        {"StateChange with a text past the end", validateSceStateChangeEvent, be({1, 2, 3, 4, 5, 0, 9}) + raw("abc"),
         false},
        {"StateChange with a negative text length", validateSceStateChangeEvent, be({1, 2, 3, 4, 5, 0xFFFFFFFC, 0}),
         false},
        {"StateChange of 19", validateSceStateChangeEvent, be({1, 2, 3, 4}) + Bytes{0, 0, 0}, false},
        {"Apply Medicalcond flag 1, t = 5, 17 bytes", validateSceMedicalConditionEvent, be({0x102, 1, 5}) + raw("Shock"),
         true},
        {"Apply Medicalcond flag 1, t = 5, 18 bytes", validateSceMedicalConditionEvent,
         be({0x102, 1, 5}) + raw("Shock", 6), false},
        {"Apply Medicalcond flag 1 without its length", validateSceMedicalConditionEvent, be({0x102, 1}), false},
        {"Apply Medicalcond flag 1, negative length", validateSceMedicalConditionEvent, be({0x102, 1, 0xFFFFFFFF}),
         false},
        {"Apply Medicalcond flag 0, 12 bytes", validateSceMedicalConditionEvent, be({0x102, 0, 17}), true},
        {"Apply Medicalcond flag 0, 16 bytes", validateSceMedicalConditionEvent, be({0x102, 0, 17, 0}), false},
        {"Apply Medicalcond flag 2", validateSceMedicalConditionEvent, be({0x102, 2, 0}), false},
        {"Custom variable, count 2, 80 bytes", validateSceCustomVariableEvent,
         be({0x102, 2, 0x3FC00000}) + raw("a", 32) + be({0x40000000}) + raw("b", 32), true},
        {"Custom variable, count 2, 79 bytes", validateSceCustomVariableEvent,
         be({0x102, 2, 0x3FC00000}) + raw("a", 32) + be({0x40000000}) + raw("b", 31), false},
        {"Custom variable, count 0", validateSceCustomVariableEvent, be({0x102, 0}), true},
        {"Custom variable, negative count", validateSceCustomVariableEvent, be({0x102, 0xFFFFFFFF}), false},
        {"Custom variable of 4 bytes", validateSceCustomVariableEvent, be({0x102}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes converted;
        const int result = runValidator(c.validator, c.payload, &converted);
        EXPECT_EQ(result, c.accepted ? static_cast<int>(c.payload.size()) : -1);
        if (c.accepted) {
            EXPECT_EQ(converted.size(), c.payload.size());  // the header is gone
            // The first word is always converted to host order.
            EXPECT_EQ(hostWordAt(converted.data(), 0), static_cast<int32_t>(uint32_t(c.payload[0]) << 24 |
                                                                           uint32_t(c.payload[1]) << 16 |
                                                                           uint32_t(c.payload[2]) << 8 |
                                                                           c.payload[3]));
        }
        // An unknown conversion type refuses every payload.
        EXPECT_EQ(runValidator(c.validator, c.payload, nullptr, 5), -1);
    }
    // A message shorter than the header, and a null message.
    Bytes tiny{4, 127, 0};
    // Taking the 8-byte header off 3 bytes would give a length of -5, so the size must be checked
    // before the message is advanced.
    ORVADataXBarMessage m{nullptr, tiny.data(), 3};
    EXPECT_EQ(validateSceTwoWordEvent(nullptr, &m, 0), -1);
    EXPECT_EQ(validateSceTwoWordEvent(nullptr, nullptr, 0), -1);
}

TEST(ScenarioProtocol, ValidatorsConvertExactlyTheirWords) {
    Bytes converted;
    const Bytes name = raw("Scenario", 128);
    ASSERT_GE(runValidator(validateSceScenarioList, be({1, 0x100, 42, 5, 2}) + name, &converted), 0);
    const int32_t expected[] = {1, 0x100, 42, 5, 2};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hostWordAt(converted.data(), 4 * i), expected[i]);
    // The name begins after the count and the four entry words, 4 + 16 = 20. Its zero padding ends
    // the string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&converted[20])), "Scenario");  // names untouched

    // A medical condition of flag 0 has its condition id converted too.
    ASSERT_GE(runValidator(validateSceMedicalConditionEvent, be({0x102, 0, 17}), &converted), 0);
    // Offset 8 is the third word, which under flag 1 would be the text length.
    EXPECT_EQ(hostWordAt(converted.data(), 8), 17);

    // Custom variables: the value word of each entry, not the name.
    ASSERT_GE(runValidator(validateSceCustomVariableEvent, be({0x102, 1, 0x3FC00000}) + raw("abcd", 32), &converted),
              0);
    // The value travels as a float's bit pattern, 0x3FC00000 for 1.5, so the converted word is
    // copied into a float and not cast from an integer.
    float value;
    std::memcpy(&value, &converted[8], 4);
    EXPECT_FLOAT_EQ(value, 1.5f);
    EXPECT_EQ(converted[12], 'a');

    // StateChange: the five words and both counts; the texts stay as they came.
    ASSERT_GE(runValidator(validateSceStateChangeEvent, be({1, 2, 3, 4, 5, 3}) + raw("abc") + be({2}) + raw("xy"),
                           &converted),
              0);
    EXPECT_EQ(hostWordAt(converted.data(), 20), 3);
    // The second count follows the first text directly, at 24 + 3 = 27. There is no padding, so
    // the validator has to convert a word that is not aligned.
    EXPECT_EQ(hostWordAt(converted.data(), 27), 2);
    EXPECT_EQ(converted[24], 'a');
}

TEST(ScenarioProtocol, AnEventDispatchedThroughTheTreeReachesItsHandlerOnlyWhenValid) {
    Tree tree;
    ProtocolOverride handler{SCE_EVENT_CUSTOM_VARIABLE, recordPayload};
    ASSERT_EQ(protocolAgentOverrideMessageActions(tree.child(SCE_CLASS_EVENT), 1, &handler), 0);

    auto message = [](const Bytes& payload) {
        // Like the encoders' output, this has a host-order header and a big-endian payload. The
        // total for one entry is 12 + 44 = 56.
        Bytes m = hostHeader(SCE_CLASS_EVENT, SCE_EVENT_CUSTOM_VARIABLE, static_cast<int32_t>(12 + payload.size()));
        return m + payload;
    };
    g_handled = Handled{};
    Bytes good = message(be({0x102, 1, 0x40400000}) + raw("score", 32));
    ORVADataXBarMessage m{nullptr, good.data(), static_cast<int32_t>(good.size())};
    // Dispatch goes from the scenario agent to the EVENT agent, on to the row for the code,
    // through its validator and then to the handler, which gets the payload with both headers
    // removed.
    EXPECT_EQ(protocolAgentUnwrap(&tree.top, &m, 0), 0);
    ASSERT_EQ(g_handled.calls, 1);

    // The converter then reads the validated payload.
    ORVAArray entries{};
    ASSERT_EQ(initORVAArrayOf<SceCustomVariableEntry>(&entries, 4, 4), 0);
    // The recorded words are already in host order, so the converter is given them as they are. It
    // would misread bytes taken straight from the wire.
    ORVADataXBarMessage payload{nullptr, g_handled.payload.data(), static_cast<int32_t>(g_handled.payload.size())};
    // The record only points at the array; the test creates it before decoding and frees it
    // afterwards.
    SceCustomVariableRecord record{0, 0, &entries};
    ASSERT_EQ(decodeSceEvent12(&payload, &record), 0);
    EXPECT_EQ(record.scenarioRef, 0x102);
    ASSERT_EQ(entries.getCount(&entries), 1);
    EXPECT_FLOAT_EQ(orvaArrayAt<SceCustomVariableEntry>(&entries, 0)->value, 3.0f);
    EXPECT_STREQ(orvaArrayAt<SceCustomVariableEntry>(&entries, 0)->name, "score");
    freeORVAArray(&entries);

    // One byte short: the validator refuses and the handler never runs.
    Bytes bad = message(be({0x102, 1, 0x40400000}) + raw("score", 31));
    // The payload is 43 bytes where one entry needs 44.
    ORVADataXBarMessage b{nullptr, bad.data(), static_cast<int32_t>(bad.size())};
    EXPECT_EQ(protocolAgentUnwrap(&tree.top, &b, 0), -1);
    EXPECT_EQ(g_handled.calls, 1);
}

TEST(ScenarioProtocol, CodeTableNamesEveryCode) {
    int32_t count = 0;
    const SceCodeInfo* table = sceProtocolCodeTable(&count);
    ASSERT_EQ(count, 36);
    EXPECT_STREQ(findSceCodeInfo(1, 1)->name, "CMD_GET_SCENARIO_LIST");
    EXPECT_STREQ(findSceCodeInfo(2, 6)->name, "CMD_MODIFY_SCENARIO");
    EXPECT_EQ(findSceCodeInfo(4, 262)->direction, SCE_EVENT);
    EXPECT_EQ(findSceCodeInfo(1, 257)->direction, SCE_REPLY);
    // A pair that is not in the table gives null, so callers need a check before using the result.
    EXPECT_EQ(findSceCodeInfo(4, 4), nullptr);
    // Compares each row with the one before it, by class and then by code. The comparison is
    // strict, so a duplicate pair fails as well as a misplaced one.
    for (int32_t i = 1; i < count; ++i) {
        const bool ordered = table[i - 1].messageClass < table[i].messageClass ||
                             (table[i - 1].messageClass == table[i].messageClass && table[i - 1].code < table[i].code);
        EXPECT_TRUE(ordered) << i;
    }
}

}  // namespace scenario_protocol_test
