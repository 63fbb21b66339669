// The instructor's commands against the core service's own codecs: every request body the client
// writes is run through the decoder the service registers for its code, and every reply or event
// the client reads is built by the service's own encoder. A client that agreed only with itself
// would fail here.
#include "InstructorClient.h"
#include "ORVAApplicationProtocol.h"
#include "ORVAArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace instructor;

namespace {

using Bytes = std::vector<uint8_t>;
using Decoder = int (*)(MessageEntry*, ORVADataXBarMessage*, int);

// Reads a word in host order, as the service's decoders leave it. The copy avoids an unaligned
// access; at + 4 must lie within the buffer, which is not checked here.
int32_t hostWord(const Bytes& b, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
// Same terms as hostWord. The four bytes are taken as a float's bit pattern, not converted from an
// integer.
float hostFloat(const Bytes& b, size_t at) {
    float v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
// The service's records keep a float value in an integer field, so its bits have to be stored
// there: 1.5f is 0x3FC00000.
int32_t bitsOf(float f) {
    int32_t v = 0;
    std::memcpy(&v, &f, sizeof v);
    return v;
}

// Runs the service's decoder over a body as the category agent hands it on (an 8-byte header in
// front, element code 0); the decoded body in host order, or nothing when the decoder refused.
std::optional<Bytes> serviceDecodes(Decoder decoder, const Bytes& body) {
    Bytes buffer(8, 0);
    buffer.insert(buffer.end(), body.begin(), body.end());
    // The message only points into buffer, which therefore has to outlive the decoder call. Its
    // length includes the 8 header bytes.
    ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
    MessageEntry row{};
    const int n = decoder(&row, &m, 0);
    // Only a negative result is a refusal. Zero would give an empty body, which a caller can tell
    // from no body.
    if (n < 0) return {};
    return Bytes(buffer.begin(), buffer.begin() + n);
}

// The loop below checks the first word of the decoded body before it calls check, so a new case
// has to use patient 0x10000.
struct RequestCase {
    const char* what;
    Bytes body;
    Decoder decoder;
    std::function<void(const Bytes&)> check;  // reads the decoded body
};

TEST(InstructorCommandCodec, TheServiceDecodesEveryRequestBodyTheClientWrites) {
    // The third member is the duration of a ramp in milliseconds; it reaches the wire only when
    // controlBody gets true as its last argument.
    NamedValue hr{"HR_FACTOR", 1.5f, 0};
    NamedValue ramp{"FIO2", 0.6f, 30000};
    const std::vector<RequestCase> cases = {
        {"control handles (2/7)", controlSubscribeBody(0x10000, {"HR_FACTOR", "HR"}), appProtoDecodeNamedIdList,
         [](const Bytes& d) {
             EXPECT_EQ(hostWord(d, 0), 0x10000);
             EXPECT_EQ(hostWord(d, 4), 2);
             EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + 12), "HR_FACTOR");
             EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + 48), "HR");
         }},
        {"change (2/8)", controlBody(0x10000, MODE_CHANGE, {{7, hr}}, false), appProtoDecodePatientValues,
         [](const Bytes& d) {
             EXPECT_EQ(hostWord(d, 4), 0);
             EXPECT_EQ(hostWord(d, 8), 1);
             EXPECT_EQ(hostWord(d, 12), 7);
             EXPECT_FLOAT_EQ(hostFloat(d, 16), 1.5f);
         }},
        {"override (2/8)", controlBody(0x10000, MODE_OVERRIDE, {{7, hr}}, false), appProtoDecodePatientValues,
         [](const Bytes& d) { EXPECT_EQ(hostWord(d, 4), 2); }},
        {"reset a variable (2/8)", controlBody(0x10000, MODE_RESET, {{7, hr}, {9, hr}}, false),
         appProtoDecodePatientValues, [](const Bytes& d) {
             EXPECT_EQ(hostWord(d, 4), 3);
             EXPECT_EQ(hostWord(d, 8), 2);
             EXPECT_EQ(hostWord(d, 20), 9);
         }},
        {"fluids (2/8)", controlBody(0x10000, MODE_FLUIDS, {{3, hr}}, false), appProtoDecodePatientValues,
         [](const Bytes& d) { EXPECT_EQ(hostWord(d, 4), 0x10000); }},
        {"ramp (2/18)", controlBody(0x10000, MODE_CHANGE, {{5, ramp}}, true), appProtoDecodeTripleList,
         [](const Bytes& d) {
             EXPECT_EQ(hostWord(d, 8), 1);
             EXPECT_EQ(hostWord(d, 12), 5);
             EXPECT_FLOAT_EQ(hostFloat(d, 16), 0.6f);
             EXPECT_EQ(hostWord(d, 20), 30000);
         }},
        {"save as (2/11)", saveAsBody(0x10000, -1, "After shock"), appProtoDecodeSaveAsPatient,
         [](const Bytes& d) {
             EXPECT_EQ(hostWord(d, 4), -1);
             EXPECT_EQ(hostWord(d, 8), 11);
             EXPECT_EQ(std::string(d.begin() + 12, d.end()), "After shock");
         }},
        {"bookmark (2/15)", bookmarkBody(0x10000, "before the drug"), appProtoDecodeBookmarkPatient,
         [](const Bytes& d) {
             EXPECT_EQ(hostWord(d, 4), 15);
             EXPECT_EQ(std::string(d.begin() + 8, d.end()), "before the drug");
         }},
        {"reset one drug (2/25)", resetDrugBody(0x10000, "Adrenaline"), appProtoDecodeAtLeast8,
         [](const Bytes& d) {
             EXPECT_EQ(hostWord(d, 4), 0);
             EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + 8), "Adrenaline");
             EXPECT_EQ(d.back(), 0);
         }},
        {"reset every drug (2/25)", resetDrugBody(0x10000, ""), appProtoDecodeAtLeast8,
         [](const Bytes& d) {
             EXPECT_EQ(d.size(), 8u);
             EXPECT_EQ(hostWord(d, 4), NO_ID);
         }},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = serviceDecodes(c.decoder, c.body);
        // Stops the test at a refused body, since the lines below read through the optional.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(hostWord(*decoded, 0), 0x10000);
        c.check(*decoded);
    }
}

TEST(InstructorCommandCodec, NamesAreCutToTheirFieldAndBodiesKeepTheirDeclaredLengths) {
    const std::string longName(40, 'X');
    const Bytes control = controlSubscribeBody(1, {longName});
    // The field keeps its 32 bytes although the name has 40 characters, so the body is 8 + 36 = 44
    // and its last byte, 43, is the NUL.
    ASSERT_EQ(control.size(), 8u + 36u);
    EXPECT_EQ(control[8 + 4 + 31], 0) << "the name field keeps its NUL";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(control.data() + 12)), std::string(31, 'X'));
    // A saved name's count is what follows it, whatever its length.
    for (const std::string& name : std::vector<std::string>{"a", "Ward 3, bed 2", std::string(127, 'n')}) {
        auto decoded = serviceDecodes(appProtoDecodeSaveAsPatient, saveAsBody(1, -1, name));
        ASSERT_TRUE(decoded.has_value()) << name.size();
        EXPECT_EQ(hostWord(*decoded, 8), static_cast<int32_t>(name.size()));
    }
}

// ---- replies and events built by the service's encoders --------------------------------------

// The message the client reads from an encoder's output: the encoder (without an agent) writes
// the 12-byte header in host order; the body behind it travels as encoded.
AppMessage fromEncoder(int32_t category, const Bytes& buffer, int32_t total, int32_t elementCode) {
    AppMessage m;
    m.protocol = 1;
    m.category = category;
    // The low byte comes first in the header: 7 and 1 give 7 + 256 = 263.
    m.code = buffer[10] | (buffer[11] << 8);
    m.elementCode = elementCode;
    m.body.assign(buffer.begin() + 12, buffer.begin() + total);
    return m;
}

// The encoder gets these entries through an untyped array, so the order and width of the members
// must match the layout it reads: 12 bytes of numbers and then the name, 44 in all.
struct NamedRecord {  // an entry of reply 263
    int32_t handle;
    int32_t period;
    float value;
    char name[32];
};

TEST(InstructorCommandCodec, ControlHandlesAreReadFromTheServiceReply) {
    ORVAArray entries{};
    ASSERT_EQ(initORVAArrayOf<NamedRecord>(&entries, 4, 4), 0);
    NamedRecord a{12, 0, 1.0f, "HR_FACTOR"};
    NamedRecord b{13, 120000, 72.5f, "HR"};
    // Index -1 adds at the end; the checks below rely on handle 12 coming out before 13.
    entries.insert(&entries, -1, &a);
    entries.insert(&entries, -1, &b);
    const AppProtoPatientListSource source{0x10000, &entries};
    Bytes buffer(10004);
    // Both are passed by pointer. The capacity has to match the size of the buffer, and the
    // element code that comes back goes into the message, so the client reads the body in the byte
    // order the encoder reports.
    int32_t capacity = 10004, ec = -1;
    const int32_t total = appProtoEncodePatientMessage263(nullptr, &ec, &source, buffer.data(), &capacity);
    // The reply is already in buffer by now. Freeing before the assertion releases the array even
    // when the assertion ends the test.
    freeORVAArray(&entries);
    ASSERT_GT(total, 0);
    const AppMessage m = fromEncoder(2, buffer, total, ec);
    ASSERT_EQ(m.code, 263);
    int32_t patient = 0;
    std::vector<SubscribedVariable> handles;
    ASSERT_TRUE(decodeControlReply(m, &patient, &handles));
    EXPECT_EQ(patient, 0x10000);
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0].handle, 12);
    EXPECT_EQ(handles[0].name, "HR_FACTOR");
    EXPECT_EQ(handles[1].handle, 13);
    EXPECT_EQ(handles[1].period, 120000);
    EXPECT_FLOAT_EQ(handles[1].value, 72.5f);
    EXPECT_EQ(handles[1].name, "HR");
    // Cut anywhere, the reply is refused rather than read past its end.
    for (size_t cut = 1; cut <= m.body.size(); cut += 5) {
        AppMessage shorter = m;
        shorter.body.resize(m.body.size() - cut);
        EXPECT_FALSE(decodeControlReply(shorter, &patient, &handles)) << cut;
    }
}

TEST(InstructorCommandCodec, BookmarksAreReadFromTheServiceReplies) {
    // Reply 271: the service puts the bookmark id's bits in the first of its three floats.
    const int32_t bookmarkId = 0x10003;
    AppProtoBookmark one{};
    // Assigning the id would convert it: 0x10003 as a float has the bits 0x47800180. Copying keeps
    // the id readable as an integer on the other side.
    std::memcpy(&one.value[0], &bookmarkId, sizeof(float));
    one.value[1] = 1500.0f;
    one.value[2] = 1625.0f;
    one.text = "before the drug";
    const AppProtoBookmarkReplySource reply{0x10000, &one};
    Bytes buffer(10004);
    int32_t capacity = 10004, ec = -1;
    int32_t total = appProtoEncodeBookmarkPatientReply(nullptr, &ec, &reply, buffer.data(), &capacity);
    ASSERT_GT(total, 0);
    AppMessage m = fromEncoder(2, buffer, total, ec);
    BookmarkEntry b;
    ASSERT_TRUE(decodeBookmark(m, &b));
    EXPECT_EQ(b.patientId, 0x10000);
    EXPECT_EQ(b.id, bookmarkId);
    EXPECT_FLOAT_EQ(b.physiologyTime, 1500.0f);
    EXPECT_FLOAT_EQ(b.timerTime, 1625.0f);
    EXPECT_EQ(b.name, "before the drug");
    // The name has its length in front, so one missing character leaves the body shorter than it
    // claims.
    m.body.pop_back();
    EXPECT_FALSE(decodeBookmark(m, &b));

    // Reply 282: {patient, count, per bookmark {id, three floats, n, name}}.
    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<AppProtoBookmark>(&list, 4, 4), 0);
    // In the list the id has a field of its own and all three floats are times: the first is the
    // physiology time and the third the restored time. In reply 271 the first float was the id and
    // the second the physiology time, so the two replies cannot share one mapping.
    AppProtoBookmark first{0x10001, {10.0f, 11.0f, 0.0f}, "a"};
    AppProtoBookmark second{0x10002, {20.0f, 21.0f, 5.0f}, "second one"};
    list.insert(&list, -1, &first);
    list.insert(&list, -1, &second);
    const AppProtoBookmarkListSource source{0x10000, &list};
    // The calls before received pointers to both variables, so they are set again rather than
    // trusted to hold their first values.
    capacity = 10004;
    ec = -1;
    total = appProtoEncodeBookmarkListReply(nullptr, &ec, &source, buffer.data(), &capacity);
    freeORVAArray(&list);
    ASSERT_GT(total, 0);
    m = fromEncoder(2, buffer, total, ec);
    std::vector<BookmarkEntry> read;
    ASSERT_TRUE(decodeBookmarkList(m, &read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].id, 0x10001);
    EXPECT_EQ(read[0].name, "a");
    EXPECT_EQ(read[1].id, 0x10002);
    EXPECT_FLOAT_EQ(read[1].physiologyTime, 20.0f);
    EXPECT_FLOAT_EQ(read[1].restoredTime, 5.0f);
    EXPECT_EQ(read[1].name, "second one");
    // The cut stays below the body size, so at least one byte is left. Steps of 3 again reach all
    // four positions within a word.
    for (size_t cut = 1; cut < m.body.size(); cut += 3) {
        AppMessage shorter = m;
        shorter.body.resize(m.body.size() - cut);
        EXPECT_FALSE(decodeBookmarkList(shorter, &read)) << cut;
    }

    // A refused list is answered by 282 with count -1: a refusal, never a list (of none or more),
    // and only that count is one.
    EXPECT_FALSE(isBookmarkListRefusal(m));
    AppMessage refusal = m;
    refusal.body = wordsBody({0x10000, -1});
    EXPECT_TRUE(isBookmarkListRefusal(refusal));
    // The list decoder returns false for a refusal and for a damaged body alike. The client needs
    // isBookmarkListRefusal to tell the two apart.
    EXPECT_FALSE(decodeBookmarkList(refusal, &read));
    // A count of 0 is a list without bookmarks, and the other negative counts are malformed. A
    // test for "below 1" or "below 0" would take some of them for a refusal.
    for (const int32_t count : {0, -2, INT32_MIN}) {
        AppMessage other = refusal;
        other.body = wordsBody({0x10000, count});
        EXPECT_FALSE(isBookmarkListRefusal(other)) << count;
    }
    AppMessage shortBody = refusal;
    // Six bytes end in the middle of the count, so there is no whole word to compare with -1.
    shortBody.body.resize(6);
    EXPECT_FALSE(isBookmarkListRefusal(shortBody));
    AppMessage otherCode = refusal;
    otherCode.code = 281;
    EXPECT_FALSE(isBookmarkListRefusal(otherCode));
}

TEST(InstructorCommandCodec, TrainingCaseReplyIsReadFromTheServiceEncoder) {
    // Four different values, so that two fields read in the wrong order would show.
    const AppProtoWordQuad quad{{4, 17, 0x10000, 7}};
    Bytes buffer(10004);
    int32_t capacity = 10004, ec = -1;
    const int32_t total = appProtoEncodeTrainingCaseReply(nullptr, &ec, &quad, buffer.data(), &capacity);
    ASSERT_GT(total, 0);
    AppMessage m = fromEncoder(2, buffer, total, ec);
    TrainingCaseReply r;
    ASSERT_TRUE(decodeTrainingCaseReply(m, &r));
    EXPECT_EQ(r.caseId, 4);
    EXPECT_EQ(r.userId, 17);
    EXPECT_EQ(r.patientId, 0x10000);
    EXPECT_EQ(r.status, 7);
    // The reply has a fixed size and is refused when it is longer, too, not only when it is short.
    m.body.push_back(0);
    EXPECT_FALSE(decodeTrainingCaseReply(m, &r));
}

TEST(InstructorCommandCodec, VariableEventsAreReadFromTheServiceEncoders) {
    // Event 30 {patient, mode, count, {value bits, name[32]}}; event 31 adds a duration.
    ORVAArray changed{};
    ASSERT_EQ(initORVAArrayOf<AppProtoNamedId>(&changed, 2, 2), 0);
    // The integer member carries the bits of the value here. Writing 1.5f into it directly would
    // store 1.
    AppProtoNamedId hr{bitsOf(1.5f), "HR_FACTOR"};
    changed.insert(&changed, -1, &hr);
    AppEventVariables source{0x10000, 2, &changed};
    Bytes buffer(10004);
    int32_t capacity = 10004, ec = 0;
    int32_t total = appProtoEncodeEvent30(nullptr, &ec, &source, buffer.data(), &capacity);
    freeORVAArray(&changed);
    ASSERT_GT(total, 0);
    AppMessage m = fromEncoder(3, buffer, total, ec);
    ASSERT_EQ(m.code, 30);
    int32_t patient = 0, mode = 0;
    std::vector<VariableEventEntry> entries;
    ASSERT_TRUE(decodeVariableEvent(m, &patient, &mode, &entries));
    EXPECT_EQ(patient, 0x10000);
    EXPECT_EQ(mode, 2);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "HR_FACTOR");
    EXPECT_FLOAT_EQ(entries[0].value, 1.5f);

    ORVAArray ramps{};
    ASSERT_EQ(initORVAArrayOf<AppProtoNamedValue>(&ramps, 2, 2), 0);
    // The duration stands between the value and the name, so the name starts 4 bytes later than in
    // event 30.
    AppProtoNamedValue fio2{bitsOf(0.6f), 30000, "FIO2"};
    ramps.insert(&ramps, -1, &fio2);
    source = AppEventVariables{0x10000, 0, &ramps};
    capacity = 10004;
    ec = 0;
    total = appProtoEncodeEvent31(nullptr, &ec, &source, buffer.data(), &capacity);
    freeORVAArray(&ramps);
    ASSERT_GT(total, 0);
    m = fromEncoder(3, buffer, total, ec);
    // One decoder reads both events and has to pick the record layout from the message itself. It
    // also replaces what entries held: one entry is expected, not the old one and the new one.
    ASSERT_TRUE(decodeVariableEvent(m, &patient, &mode, &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "FIO2");
    EXPECT_FLOAT_EQ(entries[0].value, 0.6f);
    EXPECT_EQ(entries[0].durationMs, 30000);
    // A count that the body does not hold is refused.
    m.body[11] = 2;
    EXPECT_FALSE(decodeVariableEvent(m, &patient, &mode, &entries));
}

// ---- the scenario engine's read-back ----------------------------------------------------------

Bytes bigWords(std::initializer_list<int32_t> ws) { return wordsBody(ws); }

// A state as the engine's object tree lists it: {kind, 0x04000000, name[128], id, events,
// transitions, the events' and transitions' references}.
Bytes treeState(int32_t kind, const std::string& name, int32_t id, int32_t events, int32_t transitions) {
    Bytes b = bigWords({kind, 0x04000000});
    Bytes field(128, 0);
    std::memcpy(field.data(), name.data(), name.size());
    b.insert(b.end(), field.begin(), field.end());
    const Bytes counts = bigWords({id, events, transitions});
    b.insert(b.end(), counts.begin(), counts.end());
    for (int32_t i = 0; i < events + transitions; ++i) {
        // The references only have to take up their space; the tests look at the counts and not at
        // these values.
        const Bytes ref = bigWords({0x06000000 | i});
        b.insert(b.end(), ref.begin(), ref.end());
    }
    return b;
}

TEST(InstructorCommandCodec, ScenarioReadBackListsItsStates) {
    AppMessage m;
    m.protocol = SCENARIO_PROTOCOL;
    m.category = 2;
    m.code = 259;
    // Six words, 24 bytes: the scenario reference stands in the third and fifth, the patient in
    // the fourth, and the number of states in the last.
    m.body = bigWords({0, 0, 0x1105, 0x10000, 0x1105, 2});
    const Bytes start = treeState(0x08000000, "Start", 0x08010000, 2, 1);
    const Bytes recov = treeState(0x08000000, "Recov", 0x08020000, 1, 0);
    m.body.insert(m.body.end(), start.begin(), start.end());
    m.body.insert(m.body.end(), recov.begin(), recov.end());
    ScenarioTree tree;
    ASSERT_TRUE(decodeScenarioTree(m, &tree));
    EXPECT_EQ(tree.ref, 0x1105);
    EXPECT_EQ(tree.patientId, 0x10000);
    ASSERT_EQ(tree.states.size(), 2u);
    EXPECT_EQ(tree.states[0].name, "Start");
    EXPECT_EQ(tree.states[0].id, 0x08010000);
    EXPECT_EQ(tree.states[0].eventCount, 2);
    EXPECT_EQ(tree.states[0].transitionCount, 1);
    EXPECT_EQ(tree.states[1].name, "Recov");
    // A state count or a reference count past the body is refused.
    for (size_t cut : {size_t{4}, recov.size() - 10, recov.size() + 1}) {
        AppMessage shorter = m;
        shorter.body.resize(m.body.size() - cut);
        EXPECT_FALSE(decodeScenarioTree(shorter, &tree)) << cut;
    }
}

// A tree too long for one reply comes in parts that repeat the head and the whole count: the parts
// together give the states in order; a part of another scenario or count does not join them.
TEST(InstructorCommandCodec, ScenarioReadBackInPartsJoinsItsStates) {
    // total is the count for the whole tree and not the number of states in this part, so the two
    // may differ.
    auto part = [](int32_t ref, int32_t total, const std::vector<Bytes>& states) {
        AppMessage m;
        m.protocol = SCENARIO_PROTOCOL;
        m.category = 2;
        m.code = 259;
        m.body = bigWords({0, 0, ref, 0x10000, ref, total});
        for (const Bytes& b : states) m.body.insert(m.body.end(), b.begin(), b.end());
        return m;
    };
    const Bytes a = treeState(0x08000000, "A", 0x08010000, 1, 0);
    const Bytes b = treeState(0x08000000, "B", 0x08020000, 0, 1);
    const Bytes c = treeState(0x08000000, "C", 0x08030000, 0, 0);
    ScenarioTree tree;
    int32_t total = 0;
    ASSERT_TRUE(decodeScenarioTreePart(part(0x1105, 3, {a, b}), &total, &tree));
    EXPECT_EQ(total, 3);
    // The same tree is passed to this refused call, and the next part still has to bring it to
    // three states. A refusal must therefore leave the states collected so far alone.
    EXPECT_FALSE(decodeScenarioTree(part(0x1105, 3, {a, b}), &tree)) << "a part is not a whole tree";
    // total still holds the 3 from the first part, and the tree its reference; a following part is
    // compared with both. Both variables have to be carried unchanged from call to call.
    ASSERT_TRUE(decodeScenarioTreePart(part(0x1105, 3, {c}), &total, &tree));
    ASSERT_EQ(tree.states.size(), 3u);
    EXPECT_EQ(tree.states[0].name, "A");
    EXPECT_EQ(tree.states[1].name, "B");
    EXPECT_EQ(tree.states[2].id, 0x08030000);
    EXPECT_EQ(tree.ref, 0x1105);

    // second is the part offered after a good first part with the states A and B.
    struct Case {
        const char* what;
        AppMessage second;
    };
    const std::vector<Case> refused = {
        {"another scenario", part(0x1205, 3, {c})},
        {"another count", part(0x1105, 4, {c})},
        {"more states than the count", part(0x1105, 3, {b, c})},
    };
    for (const Case& r : refused) {
        // A new tree and count per case, with the first part accepted again, so that a refusal can
        // only come from the second part.
        ScenarioTree joined;
        int32_t count = 0;
        ASSERT_TRUE(decodeScenarioTreePart(part(0x1105, 3, {a, b}), &count, &joined));
        EXPECT_FALSE(decodeScenarioTreePart(r.second, &count, &joined)) << r.what;
    }
}

}  // namespace
