/*
 * Checks the functions that decode the payload of a scenario event message into a record. Each
 * test chains calls on a Payload to lay out the bytes, takes a message that points at them,
 * decodes it and compares the fields, then expects -1 for input of a wrong size or content. A
 * message only borrows the bytes, so its Payload must outlive it. Records with texts or arrays are
 * also input: the caller sets their buffers before the call.
 */
#include "ScenarioEventConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace scenario_event_conversion_test {

namespace {

using Bytes = std::vector<uint8_t>;

// A payload as a validator leaves it: host-order words, texts as they came.
class Payload {
public:
    // Appends the four bytes as they lie in memory, with no swap, and returns the object, so the
    // order of the chained calls is the order in the payload.
    Payload& word(int32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
    // Keeps the bit pattern instead of converting the number: 1.5f is appended as 0x3FC00000, not
    // as 1.
    Payload& real(float f) {
        int32_t v;
        std::memcpy(&v, &f, 4);
        return word(v);
    }
    // The size is a minimum, not a limit: text("a", 32) appends one letter and 31 zeros, while
    // text("Sept") appends four bytes without a terminator.
    Payload& text(const std::string& s, size_t size = 0) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        if (size > s.size()) bytes.insert(bytes.end(), size - s.size(), '\0');
        return *this;
    }
    // Pointer and length are taken at the time of the call. After the bytes change, a new message
    // is needed: an old one keeps the old length, and growth may move the bytes.
    ORVADataXBarMessage message() { return ORVADataXBarMessage{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())}; }
    Bytes bytes;
};

}  // namespace

TEST(ScenarioEventConversion, OpenAndReferencePairEvents) {
    Payload open;
    // The tag comes before the database id here, so 7 must land in requestTag and 42 in
    // databaseId.
    open.word(7).word(42).word(0x102).word(5).word(1);
    ORVADataXBarMessage m = open.message();
    SceScenarioResultRecord r{};
    ASSERT_EQ(decodeSceEvent2(&m, &r), 0);
    EXPECT_EQ(r.databaseId, 42);
    EXPECT_EQ(r.requestTag, 7);
    EXPECT_EQ(r.scenarioRef, 0x102);
    EXPECT_EQ(r.patientRef, 5);
    EXPECT_EQ(r.flag, 1);

    Payload close;
    close.word(0x102).word(1);
    ORVADataXBarMessage c = close.message();
    // Both decoders take the same two words; fields this payload does not carry must be filled
    // with SCE_NONE, or -1 for the tag.
    for (auto decode : {decodeSceEvent10, decodeSceRefPairEvent}) {
        SceScenarioResultRecord pair{};
        ASSERT_EQ(decode(&c, &pair), 0);
        EXPECT_EQ(pair.databaseId, SCE_NONE);
        EXPECT_EQ(pair.requestTag, -1);
        EXPECT_EQ(pair.scenarioRef, 0x102);
        EXPECT_EQ(pair.patientRef, SCE_NONE);
        EXPECT_EQ(pair.flag, 1);
    }
    // Sizes the validators would refuse are refused here too.
    EXPECT_EQ(decodeSceEvent2(&c, &r), -1);
    EXPECT_EQ(decodeSceEvent10(&m, &r), -1);

    // Load {tag, patient, loaded, ref}: no stored scenario, database id 0.
    Payload load;
    load.word(9).word(5).word(1).word(0x103);
    ORVADataXBarMessage l = load.message();
    ASSERT_EQ(decodeSceEvent3(&l, &r), 0);
    EXPECT_EQ(r.databaseId, 0);
    EXPECT_EQ(r.requestTag, 9);
    EXPECT_EQ(r.scenarioRef, 0x103);
    EXPECT_EQ(r.patientRef, 5);
    EXPECT_EQ(r.flag, 1);
    // The load has 16 bytes: both a longer payload (20) and a shorter one (8) are refused.
    EXPECT_EQ(decodeSceEvent3(&m, &r), -1);
    EXPECT_EQ(decodeSceEvent3(&c, &r), -1);

    Payload pause;
    pause.word(0x102).word(1).word(0);
    ORVADataXBarMessage p = pause.message();
    ScePauseRecord pr{};
    ASSERT_EQ(decodeSceEvent258(&p, &pr), 0);
    EXPECT_EQ(pr.scenarioRef, 0x102);
    EXPECT_EQ(pr.patientRef, SCE_NONE);
    EXPECT_EQ(pr.pauseValue, 1);
    EXPECT_EQ(pr.done, 0);
    EXPECT_EQ(decodeSceEvent258(&c, &pr), -1);

    EXPECT_EQ(decodeSceEvent2(nullptr, &r), -1);
    EXPECT_EQ(decodeSceEvent2(&m, nullptr), -1);
}

TEST(ScenarioEventConversion, MedicalConditionTextIsCopiedOrPointedTo) {
    Payload named;
    // The second word selects the meaning of the third: 1 makes it the length of the text that
    // follows, 0 a condition id.
    named.word(0x102).word(1).word(4).text("Sept");
    ORVADataXBarMessage m = named.message();

    char small[3];
    // textLength goes in as the buffer's capacity and comes out as the text's length; 3 bytes
    // cannot take the 4 of "Sept".
    SceMedicalConditionRecord tooSmall{0, 0, 0, sizeof small, small};
    EXPECT_EQ(decodeSceEvent262(&m, &tooSmall), -1);

    // With no buffer given, text points into the payload, past three words at byte 12, and is
    // valid only while those bytes are.
    SceMedicalConditionRecord pointed{};
    ASSERT_EQ(decodeSceEvent262(&m, &pointed), 0);
    EXPECT_EQ(pointed.scenarioRef, 0x102);
    EXPECT_EQ(pointed.patientRef, SCE_NONE);
    EXPECT_EQ(pointed.conditionId, SCE_NONE);
    EXPECT_EQ(pointed.textLength, 4);
    EXPECT_EQ(pointed.text, reinterpret_cast<char*>(named.bytes.data() + 12));

    char buffer[16] = {};
    SceMedicalConditionRecord copied{0, 0, 0, sizeof buffer, buffer};
    ASSERT_EQ(decodeSceEvent262(&m, &copied), 0);
    EXPECT_EQ(copied.textLength, 4);
    EXPECT_EQ(std::string(buffer, 4), "Sept");

    Payload byId;
    byId.word(0x102).word(0).word(17);
    ORVADataXBarMessage i = byId.message();
    SceMedicalConditionRecord idRecord{};
    ASSERT_EQ(decodeSceEvent262(&i, &idRecord), 0);
    EXPECT_EQ(idRecord.conditionId, 17);
    EXPECT_EQ(idRecord.textLength, 0);

    // Flag 2, and a text length the payload does not hold, are refused.
    Payload bad;
    bad.word(0x102).word(2).word(0);
    ORVADataXBarMessage b = bad.message();
    EXPECT_EQ(decodeSceEvent262(&b, &idRecord), -1);
    Payload longer;
    longer.word(0x102).word(1).word(400).text("Sept");
    ORVADataXBarMessage l = longer.message();
    EXPECT_EQ(decodeSceEvent262(&l, &pointed), -1);
}

TEST(ScenarioEventConversion, StateChangeTexts) {
    Payload empty;
    empty.word(0x102).word(0x08010000).word(0x08020000).real(1500.0f).real(250.5f).word(0).word(0);
    ORVADataXBarMessage e = empty.message();
    SceStateChangeRecord r{};
    ASSERT_EQ(decodeSceEvent11(&e, &r), 0);
    EXPECT_EQ(r.scenarioRef, 0x102);
    EXPECT_EQ(r.patientRef, SCE_NONE);
    EXPECT_EQ(r.leftStateId, 0x08010000);
    EXPECT_EQ(r.enteredStateId, 0x08020000);
    EXPECT_FLOAT_EQ(r.scenarioTime, 1500.0f);
    EXPECT_FLOAT_EQ(r.stateTime, 250.5f);
    EXPECT_EQ(r.leftNameLength, 0);
    EXPECT_EQ(r.enteredNameLength, 0);

    Payload named;
    // Texts are not padded: five words and a length take 24 bytes, "Start" ends at 29, so the
    // second length is read from an unaligned offset.
    named.word(0x102).word(1).word(2).real(0).real(0).word(5).text("Start").word(3).text("End");
    ORVADataXBarMessage n = named.message();
    SceStateChangeRecord pointed{};
    ASSERT_EQ(decodeSceEvent11(&n, &pointed), 0);
    EXPECT_EQ(std::string(pointed.leftName, 5), "Start");
    EXPECT_EQ(std::string(pointed.enteredName, 3), "End");

    char left[5], entered[2];
    SceStateChangeRecord copied{};
    copied.leftName = left;
    copied.leftNameLength = sizeof left;
    copied.enteredName = entered;
    copied.enteredNameLength = sizeof entered;
    EXPECT_EQ(decodeSceEvent11(&n, &copied), -1);  // "End" does not fit in 2 bytes
    // The left name is copied before the entered one is refused, so a failed decode can leave
    // buffers already written.
    EXPECT_EQ(std::string(left, 5), "Start");

    Payload third;
    // One word more than two empty names need, 32 bytes instead of 28: trailing data is refused.
    third.word(0x102).word(1).word(2).real(0).real(0).word(0).word(0).word(0);
    ORVADataXBarMessage t = third.message();
    EXPECT_EQ(decodeSceEvent11(&t, &r), -1);
}

TEST(ScenarioEventConversion, CustomVariablesAndScenarioList) {
    ORVAArray variables{};
    ASSERT_EQ(initORVAArrayOf<SceCustomVariableEntry>(&variables, 2, 2), 0);
    Payload none;
    none.word(0x102).word(0);
    ORVADataXBarMessage n = none.message();
    SceCustomVariableRecord r{0, 0, &variables};
    ASSERT_EQ(decodeSceEvent12(&n, &r), 0);
    EXPECT_EQ(variables.getCount(&variables), 0);

    Payload two;
    // Each entry is a float and a 32-byte name, 36 bytes, so the payload has 8 + 2 * 36 = 80.
    two.word(0x102).word(2).real(1.5f).text("a", 32).real(-2.0f).text("b", 32);
    ORVADataXBarMessage t = two.message();
    ASSERT_EQ(decodeSceEvent12(&t, &r), 0);
    ASSERT_EQ(variables.getCount(&variables), 2);
    EXPECT_FLOAT_EQ(orvaArrayAt<SceCustomVariableEntry>(&variables, 1)->value, -2.0f);
    EXPECT_STREQ(orvaArrayAt<SceCustomVariableEntry>(&variables, 1)->name, "b");

    // A null array is accepted and the scenario reference still decoded, whereas an array that was
    // never initialised is an error.
    SceCustomVariableRecord noArray{0, 0, nullptr};
    ASSERT_EQ(decodeSceEvent12(&t, &noArray), 0);
    EXPECT_EQ(noArray.scenarioRef, 0x102);
    ORVAArray uninitialised{};
    SceCustomVariableRecord noInsert{0, 0, &uninitialised};
    EXPECT_EQ(decodeSceEvent12(&t, &noInsert), -1);
    two.bytes.pop_back();
    ORVADataXBarMessage shorter = two.message();
    EXPECT_EQ(decodeSceEvent12(&shorter, &r), -1);
    freeORVAArray(&variables);

    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<SceScenarioListEntry>(&list, 32, 16), 0);
    Payload reply;
    // After the count, each entry takes four words and a 128-byte name, 144 bytes, 292 in all.
    reply.word(2).word(0x10200).word(42).word(5).word(2).text("First", 128);
    reply.word(0x10300).word(43).word(5).word(1).text("Second", 128);
    ORVADataXBarMessage l = reply.message();
    SceScenarioListRecord lr{0, &list};
    ASSERT_EQ(copySceScenarioList(&l, &lr), 0);
    EXPECT_EQ(lr.count, 2);
    ASSERT_EQ(list.getCount(&list), 2);
    EXPECT_EQ(orvaArrayAt<SceScenarioListEntry>(&list, 0)->scenarioRef, 0x10200);
    EXPECT_STREQ(orvaArrayAt<SceScenarioListEntry>(&list, 1)->name, "Second");
    reply.bytes.resize(reply.bytes.size() - 1);
    ORVADataXBarMessage shortList = reply.message();
    EXPECT_EQ(copySceScenarioList(&shortList, &lr), -1);
    SceScenarioListRecord noList{0, nullptr};
    // This message still carries the full length of 292, so the refusal comes from the null array,
    // which the variables' decoder accepts.
    EXPECT_EQ(copySceScenarioList(&l, &noList), -1);
    freeORVAArray(&list);
}

}  // namespace scenario_event_conversion_test
