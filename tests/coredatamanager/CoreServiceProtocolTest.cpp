// The core-service protocol: golden bytes of the messages a core service sends (codes 1, 2, 5
// and 7 in byte-order modes 0 and 2), the decoders' refusals, and a patient list carried from
// one general service's builder through another's tree into its remote list.
#include "GeneralServiceFake.h"
#include "ORVACoreServiceProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace gsfake;

namespace {

// Lays the word out most significant byte first, so 0x7F000001 becomes 7F 00 00 01 on any host.
// The shifts keep the expected bytes independent of the code under test.
std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
// Picks the expected layout of one word: mode 0 is big-endian, and every other value gives
// little-endian, which is the host's own form on a little-endian machine.
std::vector<uint8_t> w32(uint32_t v, int mode) { return mode == 0 ? be32(v) : le32(v); }
void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// The 12-byte header as it leaves the general service's tree: mode 0 big-endian; mode 2 keeps
// each word as the host holds it, the first word being id << 24 | category << 16 | 0x7FFF.
std::vector<uint8_t> header(uint32_t length, uint16_t code, int mode) {
    // Three words make up the header. For code 1 the last is 0x007F0001: 00 7F 00 01 in mode 0 and
    // 01 00 7F 00 in mode 2. The length counts these 12 bytes as well as the payload.
    std::vector<uint8_t> h;
    append(h, w32((2u << 24) | (2u << 16) | 0x7FFFu, mode));
    append(h, w32(length, mode));
    append(h, w32((127u << 16) | code, mode));
    return h;
}

class ProtocolTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running on a core that was not created.
    void SetUp() override { ASSERT_TRUE(core.create(2, false)); }
    ProtocolAgentNode* agent() { return protocolAgentFindChild(&core.gs.topAgent, CSPROTO_ID); }
    FakeCore core;
};

TEST_F(ProtocolTest, PeerAnnouncementGoldenBytesInModesTwoAndZero) {
    EXPECT_STREQ(core.gs.name, "CoreService_20000");  // the initial name of the core service with id 2
    // A slot set to a non-negative number is what makes an endpoint count as open; these two
    // produce the two records of the announcement. Without them the count is 0, as the padding
    // test shows.
    core.gs.endpoints[0].slot = 4;  // both endpoints open
    core.gs.endpoints[1].slot = 5;
    for (int mode : {2, 0}) {
        SCOPED_TRACE(mode);
        uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
        int32_t capacity = sizeof buffer;
        // The default resolves to mode 2 for an announcement, whereas the information lists
        // resolve it to mode 0. An explicit 0 must be kept as passed.
        int32_t m = mode == 2 ? CSPROTO_MODE_DEFAULT : 0;  // -1 selects mode 2 and writes it back
        const CSProtoPeerSource source{0x20000, 0x20000, &core.gs};
        const int32_t length = csProtoEncodePeerAnnouncement(agent(), &m, &source, buffer, &capacity);
        EXPECT_EQ(m, mode);
        // 12 header + 12 head + 2 records + "CoreService_20000" (17 bytes, padded to 20) + the
        // run trailer.
        ASSERT_EQ(length, 12 + 12 + 32 + 20 + CDGS_RUN_TRAILER_SIZE);
        // The capacity goes in as the size of the buffer and comes back as the number of bytes
        // written.
        EXPECT_EQ(capacity, length);
        std::vector<uint8_t> expected = header(92, 1, mode);
        // The whole payload is converted word by word: the name's bytes too.
        std::vector<uint32_t> words = {0x20000, 0x20000, 2, 0, 16, CDGS_GROUP_IPV4, CDGS_GROUP_PORT,
                                       1,       16,      0x7F000001, 55570};
        for (uint32_t w : words) append(expected, w32(w, mode));
        // The array is longer than the text, so the language fills the last three bytes with
        // zeros, the same padding the encoder must send.
        const char name[20] = "CoreService_20000";
        for (int i = 0; i < 20; i += 4) {
            uint32_t w;
            // Loading the characters as a host word makes the name follow the same conversion as
            // numbers. On a little-endian host 'C' is the low byte, so mode 0 sends it last and
            // mode 2 restores the original order.
            std::memcpy(&w, name + i, 4);
            append(expected, w32(w, mode == 0 ? 0 : 2));
        }
        // The run trailer: a zero word, the mark, the run number's low and high words.
        const uint64_t run = cdgsRunNumber();
        ASSERT_NE(run, 0u);
        for (uint32_t w : {0u, static_cast<uint32_t>(CDGS_RUN_MARK), static_cast<uint32_t>(run),
                           static_cast<uint32_t>(run >> 32)})
            append(expected, w32(w, mode));
        // These checks look at the expected bytes themselves, so an error in the helpers cannot
        // hide behind an equal error in the encoder.
        if (mode == 0) {
            // Spot checks of the big-endian form: "Core" travels as "eroC" in mode 0.
            EXPECT_EQ(std::vector<uint8_t>(expected.begin(), expected.begin() + 4),
                      (std::vector<uint8_t>{0x02, 0x02, 0x7F, 0xFF}));
            EXPECT_EQ(expected[56], 'e');
        } else {
            EXPECT_EQ(std::vector<uint8_t>(expected.begin(), expected.begin() + 4),
                      (std::vector<uint8_t>{0xFF, 0x7F, 0x02, 0x02}));
            EXPECT_EQ(expected[56], 'C');
        }
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);
    }
}

TEST_F(ProtocolTest, NamePaddingAndAnnouncementWithoutOpenEndpoints) {
    struct Case {
        const char* name;
        int32_t nameBytes;
    };
    // Names are padded up to a multiple of four: 12 characters need nothing, 13 grow to 16 and 1
    // grows to 4. The 12-character name therefore has no terminator of its own.
    for (const Case& c : {Case{"ABCDEFGHIJKL", 12}, Case{"ABCDEFGHIJKLM", 16}, Case{"A", 4}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cdgsSetServiceName(&core.gs, c.name), 0);
        uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
        int32_t capacity = sizeof buffer;
        int32_t mode = 2;
        const CSProtoPeerSource source{0x20000, 0x20000, &core.gs};
        const int32_t length = csProtoEncodePeerAnnouncement(agent(), &mode, &source, buffer, &capacity);
        // No endpoint is open: count 0, only the name and the run trailer.
        ASSERT_EQ(length, 24 + c.nameBytes + CDGS_RUN_TRAILER_SIZE);
        // Offset 20 is the 12-byte header plus two head words. Mode 2 leaves words in host order,
        // so the count can be copied out without conversion.
        int32_t count;
        std::memcpy(&count, buffer + 20, 4);
        EXPECT_EQ(count, 0);
        const size_t n = std::strlen(c.name);
        EXPECT_EQ(std::memcmp(buffer + 24, c.name, n), 0);
        for (int32_t i = static_cast<int32_t>(n); i < c.nameBytes; ++i) EXPECT_EQ(buffer[24 + i], 0);
        // A reader of the name stops at the trailer's zero word; the run number reads back.
        EXPECT_EQ(strnlen(reinterpret_cast<const char*>(buffer + 24), static_cast<size_t>(c.nameBytes + 16)), n);
        // The reader gets everything after the endpoint records, name included, and must find the
        // trailer at the end of it.
        EXPECT_EQ(cdgsRunNumberOf(buffer + 24, c.nameBytes + CDGS_RUN_TRAILER_SIZE), cdgsRunNumber());
    }
    // The longest accepted name is 127 characters; 128 is refused.
    std::string tooLong(128, 'x');
    EXPECT_EQ(cdgsSetServiceName(&core.gs, tooLong.c_str()), -1);
    EXPECT_EQ(cdgsSetServiceName(&core.gs, tooLong.substr(0, 127).c_str()), 0);
}

// The bytes after an announcement's endpoint records: a run number only from a whole trailer.
TEST(PeerRunTrailer, ReadOnlyFromAWholeTrailerAfterTheName) {
    // Packs the words in host order, the form in which the run number reader takes them.
    auto tail = [](std::vector<int32_t> words) {
        std::vector<uint8_t> bytes(words.size() * 4);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    };
    const int32_t name = 0x41424344;  // "DCBA": a name of four bytes, no padding
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t run;
    };
    // The run number is joined from its low and high words: 7 and 1 give 2^32 + 7. Each refused
    // tail lacks one part of the trailer or has it wrong, and 0 stands for "no run number", which
    // is why a real run number must not be 0.
    const std::vector<Case> cases = {
        {"trailer", tail({name, 0, CDGS_RUN_MARK, 7, 1}), (1ull << 32) | 7u},
        {"a name alone (a peer without trailer)", tail({name, 0x45}), 0},
        {"another mark", tail({name, 0, CDGS_RUN_MARK + 1, 7, 1}), 0},
        {"no zero word before the mark", tail({name, 1, CDGS_RUN_MARK, 7, 1}), 0},
        {"cut short", tail({CDGS_RUN_MARK, 7, 1}), 0},
        {"nothing", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty tail is passed as a null pointer with size 0, and the reader must answer 0 for
        // it.
        EXPECT_EQ(cdgsRunNumberOf(c.bytes.empty() ? nullptr : c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.run);
    }
}

TEST_F(ProtocolTest, InformationListGoldenBytesForCodesTwoFiveAndSeven) {
    PatientInfoEntry p = patient(0x20003, "Anna");
    ASSERT_EQ(cdgsAddPatient(&core.gs, &p), 0);
    SimulatorInfoEntry s{};
    // The 8 is the entry's time to live and the last word its own id. Of the head, only the id
    // appears in the encoded record.
    s.head = InfoEntryHead{8, 0x20000, 0x20000, 0x20085};
    std::snprintf(s.name, sizeof s.name, "Sim");
    s.status = 17;
    s.patientId = 0x20003;
    ASSERT_EQ(cdgsAddSimulator(&core.gs, &s), 0);
    ScenarioInfoEntry sc{};
    sc.head = InfoEntryHead{8, 0x20000, 0x20000, 0x20007};
    // Three different values make a swapped word visible: the record carries word2 first, then the
    // id, then word1 and word3.
    sc.word1 = 11;
    sc.word2 = 22;
    sc.word3 = 33;
    std::snprintf(sc.name, sizeof sc.name, "Sepsis");
    ASSERT_EQ(cdgsAddInfo(&core.gs, 5, &sc), 0);

    struct Case {
        int32_t code;
        int32_t kind;
        std::vector<uint32_t> words;  // the converted leading words of the one record
        const char* name;
    };
    const Case cases[] = {{2, 0, {0x20003}, "Anna"},
                          {5, 3, {0x20085, 17, 0x20003}, "Sim"},
                          {7, 5, {22, 0x20007, 11, 33}, "Sepsis"}};
    for (const Case& c : cases) {
        for (int mode : {0, 2}) {
            SCOPED_TRACE(::testing::Message() << "code " << c.code << " mode " << mode);
            uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
            int32_t capacity = sizeof buffer;
            // Here the default must resolve to mode 0, the opposite of the peer announcement.
            int32_t m = mode == 0 ? CSPROTO_MODE_DEFAULT : 2;  // -1 selects mode 0
            const CSProtoInfoListSource source{0x20000, 0x20000, cdgsLocalList(&core.gs, c.kind)};
            const int32_t length = csProtoEncodeInfoList(c.code, agent(), &m, &source, buffer, &capacity);
            EXPECT_EQ(m, mode);
            const int32_t record = cdgsInfoKindRow(c.kind)->recordSize;
            ASSERT_EQ(length, 12 + 12 + record);  // one patient: 156 bytes
            std::vector<uint8_t> expected = header(static_cast<uint32_t>(length), static_cast<uint16_t>(c.code), mode);
            for (uint32_t w : {0x20000u, 0x20000u, 1u}) append(expected, w32(w, mode));
            for (uint32_t w : c.words) append(expected, w32(w, mode));
            // The name fills the rest of the record: 132 - 4 = 128 bytes for a patient. Unlike the
            // announcement's name it is not converted, so its bytes are the same in both modes.
            std::vector<uint8_t> name(static_cast<size_t>(record) - 4 * c.words.size(), 0);
            std::memcpy(name.data(), c.name, std::strlen(c.name));
            append(expected, name);
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);
        }
    }
    EXPECT_EQ(cdgsInfoKindRow(0)->recordSize, 132);
}

// A message as the category agent hands it to its decoder: {2, 127, code, length} then payload.
std::vector<uint8_t> collapsed(uint16_t code, const std::vector<uint32_t>& head, int32_t extraBytes) {
    // The collapsed header is 8 bytes with code and length little-endian, while the head words
    // stay big-endian for the decoder to convert. One patient gives a length of 8 + 12 + 132 =
    // 152.
    std::vector<uint8_t> m = {2, 127};
    m.push_back(static_cast<uint8_t>(code));
    m.push_back(static_cast<uint8_t>(code >> 8));
    const uint32_t length = 8 + 4 * static_cast<uint32_t>(head.size()) + static_cast<uint32_t>(extraBytes);
    append(m, le32(length));
    for (uint32_t w : head) append(m, be32(w));
    // The resize adds zero-filled record bytes and makes the real size equal the length field, so
    // a refusal comes from the count or the payload size and not from a false length.
    m.resize(length, 0);
    return m;
}

TEST(CoreServiceProtocolDecoders, RefuseBadLengthsAndCounts) {
    struct Case {
        const char* what;
        int32_t code;
        std::vector<uint32_t> head;
        int32_t extra;
        bool accepted;
    };
    // The payload must be exactly 12 bytes plus count times the record size: 132 for a patient,
    // 140 for a simulator. The wrapping count is 65075262; times 132 it is 8589934584, beyond 32
    // bits, with no record bytes present.
    const Case cases[] = {
        {"one patient", 2, {0x20000, 0x20000, 1}, 132, true},
        {"no patient", 2, {0x20000, 0x20000, 0}, 0, true},
        {"one byte short", 2, {0x20000, 0x20000, 1}, 131, false},
        {"one byte long", 2, {0x20000, 0x20000, 1}, 133, false},
        {"negative count", 2, {0x20000, 0x20000, 0xFFFFFFFF}, 0, false},
        {"count wrapping 32 bits", 2, {0x20000, 0x20000, 0x80000000u / 33}, 0, false},
        {"head cut short", 2, {0x20000, 0x20000}, 0, false},
        {"two simulators", 5, {0x20000, 0x20000, 2}, 280, true},
        {"scenario count off", 7, {0x20000, 0x20000, 2}, 144, false},
        {"huge count", 7, {0x20000, 0x20000, 0x7FFFFFFF}, 144, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = collapsed(static_cast<uint16_t>(c.code), c.head, c.extra);
        // One decoder serves codes 2, 5 and 7, whose records differ in size.
        MessageEntry row{c.code, nullptr, csProtoDecodeInfoList, nullptr, nullptr};
        ORVADataXBarMessage m{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())};
        const int r = csProtoDecodeInfoList(&row, &m, 0);
        if (c.accepted) {
            // The result is the payload size without the 8-byte header, 144 for one patient. The
            // payload now starts at the front of the buffer, so the count, third of the head
            // words, is found at offset 8 instead of 16.
            EXPECT_EQ(r, static_cast<int>(bytes.size()) - 8);
            int32_t count;
            std::memcpy(&count, bytes.data() + 8, 4);  // host order after the decode
            EXPECT_EQ(count, static_cast<int32_t>(c.head[2]));
        } else {
            EXPECT_EQ(r, -1);
        }
    }
    // Code 1: a payload under 12 bytes or not whole words is refused.
    struct WordsCase {
        std::vector<uint32_t> head;
        int32_t extra;
    };
    // The first case has only 8 payload bytes; the others have 13, 14 and 15, enough for the head
    // but not a multiple of four.
    for (const WordsCase& c : {WordsCase{{0x20000, 0x20000}, 0}, WordsCase{{0x20000, 0x20000, 0}, 1},
                               WordsCase{{0x20000, 0x20000, 0}, 2}, WordsCase{{0x20000, 0x20000, 0}, 3}}) {
        std::vector<uint8_t> bytes = collapsed(1, c.head, c.extra);
        MessageEntry row{1, nullptr, csProtoDecodeWords, nullptr, nullptr};
        ORVADataXBarMessage m{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())};
        EXPECT_EQ(csProtoDecodeWords(&row, &m, 0), -1) << bytes.size();
    }
}

TEST(CoreServiceProtocolTree, PatientListReachesThePeersRemoteListAndBadOnesChangeNothing) {
    FakeCore a, b;
    ASSERT_TRUE(a.create(2, false));
    ASSERT_TRUE(b.create(3, false));
    PatientInfoEntry p1 = patient(0x20001, "One"), p2 = patient(0x20002, "Two");
    ASSERT_EQ(cdgsAddPatient(&a.gs, &p1), 0);
    ASSERT_EQ(cdgsAddPatient(&a.gs, &p2), 0);
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t capacity = sizeof buffer;
    // The encoder replaces the default with mode 0, and the same variable then tells the receiver
    // how to read the bytes.
    int32_t mode = CSPROTO_MODE_DEFAULT;
    const CSProtoInfoListSource source{a.gs.nodeAddress, a.gs.nodeId, cdgsLocalList(&a.gs, 0)};
    const int32_t length = csProtoEncodeInfoList(2, protocolAgentFindChild(&a.gs.topAgent, 2), &mode, &source, buffer,
                                                 &capacity);
    ASSERT_EQ(length, 12 + 12 + 2 * 132);

    // Cut one byte short (the length field follows): refused, nothing stored.
    std::vector<uint8_t> shortened(buffer, buffer + length - 1);
    // Rewriting the length to 287 keeps the header true to the shortened message. What remains
    // wrong is the payload: 275 bytes where two patients need 12 + 264 = 276.
    const uint32_t shortLength = static_cast<uint32_t>(length - 1);
    const std::vector<uint8_t> l = be32(shortLength);
    std::memcpy(shortened.data() + 4, l.data(), 4);
    cdgsReceiveGroupMessage(&b.gs, mode, shortened.data(), static_cast<int32_t>(shortened.size()), nullptr);
    EXPECT_TRUE(remotePatients(&b.gs).empty());

    cdgsReceiveGroupMessage(&b.gs, mode, buffer, length, nullptr);
    EXPECT_EQ(remotePatients(&b.gs), (std::vector<int32_t>{0x20001, 0x20002}));
    // Index 1 is the second patient, since the list keeps the order of the message.
    auto* e = static_cast<PatientInfoEntry*>(infoListGetAt(cdgsRemoteList(&b.gs, 0), 1));
    EXPECT_STREQ(e->name, "Two");
    // The record carries only id and name, so the time to live is supplied on the receiving side,
    // and the owner comes from the message head.
    EXPECT_EQ(e->head.timeToLive, 8);
    EXPECT_EQ(e->head.ownerId, 0x20000);

    // A category-1 message is accepted and does nothing.
    std::vector<uint8_t> c1 = {2, 1, 0x7F, 0xFF, 0, 0, 0, 24, 0, 127, 0, 2};
    // Apart from the category byte this is a well-formed patient list with count 0. Accepting it
    // must not empty the list received before.
    for (uint32_t w : {0x20000u, 0x20000u, 0u}) append(c1, be32(w));
    EXPECT_EQ(cdgsReceiveGroupMessage(&b.gs, 0, c1.data(), static_cast<int32_t>(c1.size()), nullptr), 0);
    EXPECT_EQ(remotePatients(&b.gs).size(), 2u);
}

}  // namespace
