// The log and scenario protocols as the instructor client writes and reads them: requests with
// the engine's protocol byte, log records and scenario lists read only as far as they hold.
#include "InstructorClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace instructor_engine_codec_test {

using namespace instructor;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v as four bytes, highest first, whatever the host's byte order: 0x00010007 becomes 00 01
// 00 07.
void put32(Bytes& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(v >> shift));
}
// Copies the float's bit pattern into an integer, so that put32 can write it as a big-endian word;
// a cast would convert the value instead.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// A record as the log engine publishes it (big-endian words): data block {L, source code,
// extra}, stamp {date and time, system time, patient time}, key {log code, patient, log ref},
// payload.
Bytes logRecord(int32_t l, int32_t source, float systemTime, float patientTime, int32_t code, int32_t patient,
                const Bytes& payload) {
    Bytes b;
    put32(b, static_cast<uint32_t>(l));
    put32(b, static_cast<uint32_t>(source));
    // The length l counts the two words above as well, so 12 adds four filler bytes and 8 or less
    // adds none. After the data block come 16 bytes of stamp and 12 of key, which makes a record l
    // + 28 bytes plus its payload when l is at least 8.
    for (int32_t i = 8; i < l; ++i) b.push_back(0xAB);
    b.insert(b.end(), {0x07, 0xEA, 12, 13, 2, 30, 0, 0});
    put32(b, bits(systemTime));
    put32(b, bits(patientTime));
    put32(b, static_cast<uint32_t>(code));
    put32(b, static_cast<uint32_t>(patient));
    put32(b, static_cast<uint32_t>(patient + 7));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(InstructorEngineCodec, EngineRequestsCarryTheirProtocolByte) {
    const Bytes log = encodeEngineRequest(LOG_PROTOCOL, 96, 1, wordsBody({NO_ID, 8, LOG_SOURCE_APPLICATION}));
    // A header of 12 bytes, then the three words of the body. Byte 7 holds the whole length, 12 +
    // 12 = 24, and byte 11 the code.
    const Bytes expected{9, 96, 0x7F, 0xFF, 0, 0, 0, 24, 0, 127, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 8, 0, 0, 0, 7};
    EXPECT_EQ(log, expected);
    const Bytes scenario = encodeEngineRequest(SCENARIO_PROTOCOL, 2, 10, wordsBody({0x102}));
    EXPECT_EQ(scenario[0], 3);
    EXPECT_EQ(scenario[1], 2);
    EXPECT_EQ(scenario[11], 10);
    // The application's own requests keep protocol 1.
    EXPECT_EQ(encodeRequest(2, 3, {})[0], 1);

    // Replies of both engines parse with their protocol; any other protocol does not.
    for (int32_t protocol : {1, 3, 9}) {
        // Only the protocol differs between these messages and the refused ones below, so it alone
        // decides whether they parse.
        Bytes m = encodeEngineRequest(protocol, 4, 2, wordsBody({1}));
        auto parsed = parseAppMessage(m.data(), m.size(), 0);
        ASSERT_TRUE(parsed.has_value()) << protocol;
        EXPECT_EQ(parsed->protocol, protocol);
    }
    for (int32_t protocol : {0, 2, 8, 127}) {
        Bytes m = encodeEngineRequest(protocol, 4, 2, wordsBody({1}));
        EXPECT_FALSE(parseAppMessage(m.data(), m.size(), 0).has_value()) << protocol;
    }
}

TEST(InstructorEngineCodec, LogRecordsAreReadOnlyAsFarAsTheyHold) {
    AppMessage m;
    m.protocol = LOG_PROTOCOL;
    m.category = 2;
    m.code = 2;
    // With a length of 12 the stamp starts one word later than in the shortest record; a decoder
    // that assumed a block of 8 bytes would read filler as the date and both times from the wrong
    // place.
    m.body = logRecord(12, 0, 5.5f, 1.25f, 0x2000002, 0x10000, {1, 2, 3});
    LogRecordView r;
    ASSERT_TRUE(decodeLogRecord(m, &r));
    EXPECT_EQ(r.logClass, 2);
    EXPECT_EQ(r.sourceCode, 0);
    EXPECT_FLOAT_EQ(r.systemTime, 5.5f);
    EXPECT_FLOAT_EQ(r.patientTime, 1.25f);
    EXPECT_EQ(r.logCode, 0x2000002);
    EXPECT_EQ(r.patientRef, 0x10000);
    EXPECT_EQ(r.logRef, 0x10007);
    EXPECT_EQ(r.payload, (Bytes{1, 2, 3}));

    struct Case {
        const char* what;
        int32_t protocol, logClass, l;
        size_t cut;  // bytes taken off the end
        bool ok;
    };
    // Cutting 3 bytes removes just the payload and leaves 36 bytes, the shortest record that
    // holds; one more takes the last byte of the key. The length 0x7FFFFFF0 plus the 28 bytes that
    // follow a data block exceeds a signed 32-bit integer, so a bounds check summed in that type
    // would overflow.
    const Case cases[] = {
        {"no payload", LOG_PROTOCOL, 1, 8, 3, true},
        {"a data block shorter than its two words", LOG_PROTOCOL, 1, 4, 0, false},
        {"a negative data block length", LOG_PROTOCOL, 1, -8, 0, false},
        {"a data block longer than the body", LOG_PROTOCOL, 1, 0x7FFFFFF0, 0, false},
        {"the key cut short", LOG_PROTOCOL, 1, 8, 3 + 1, false},
        {"a class-96 service message", LOG_PROTOCOL, 96, 8, 0, false},
        {"another protocol", SCENARIO_PROTOCOL, 1, 8, 0, false},
    };
    for (const Case& c : cases) {
        AppMessage x;
        x.protocol = c.protocol;
        x.category = c.logClass;
        // Lengths outside 8 to 64 are built as 8, since 0x7FFFFFF0 would have logRecord append
        // about two billion filler bytes.
        x.body = logRecord(c.l < 8 || c.l > 64 ? 8 : c.l, 7, 0.0f, 0.0f, 0x1000001, 1, {9, 9, 9});
        if (c.l < 8 || c.l > 64) {  // the length word says what the case says, the body stays small
            Bytes w;
            put32(w, static_cast<uint32_t>(c.l));
            std::copy(w.begin(), w.end(), x.body.begin());
        }
        x.body.resize(x.body.size() - c.cut);
        EXPECT_EQ(decodeLogRecord(x, &r), c.ok) << c.what;
    }
}

TEST(InstructorEngineCodec, ScenarioListsAreReadOnlyAsFarAsTheBodyHoldsThem) {
    Bytes body;
    put32(body, 2);
    for (int32_t i = 0; i < 2; ++i) {
        // An entry is four words and a name field of 128 bytes, 144 in all, so this body is 4 + 2
        // x 144 = 292 bytes.
        for (int32_t w : {0x101 + i, 90 + i, 0x10000, 1}) put32(body, static_cast<uint32_t>(w));
        char name[128] = {};
        // The array starts zeroed and the copy leaves its last byte alone, so the name always ends
        // in a zero.
        std::strncpy(name, i == 0 ? "Parsed by the engine" : "Second", sizeof name - 1);
        body.insert(body.end(), name, name + sizeof name);
    }
    AppMessage m;
    m.protocol = SCENARIO_PROTOCOL;
    m.category = 1;
    m.code = 257;
    m.body = body;
    std::vector<ScenarioEntry> list;
    ASSERT_TRUE(decodeScenarioList(m, &list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ref, 0x101);
    EXPECT_EQ(list[1].databaseId, 91);
    EXPECT_EQ(list[0].patientId, 0x10000);
    EXPECT_EQ(list[0].name, "Parsed by the engine");
    EXPECT_EQ(list[1].name, "Second");

    AppMessage cut = m;
    cut.body.pop_back();
    EXPECT_FALSE(decodeScenarioList(cut, &list)) << "the last entry cut short";
    AppMessage negative = m;
    // The count becomes 0xFF000002, which is below zero when read as signed.
    negative.body[0] = 0xFF;
    EXPECT_FALSE(decodeScenarioList(negative, &list)) << "a negative count";
    AppMessage huge = m;
    // The count becomes 0x7F000002, still positive; multiplied by 144 bytes an entry it no longer
    // fits in 32 bits.
    huge.body[0] = 0x7F;
    EXPECT_FALSE(decodeScenarioList(huge, &list)) << "a count far past the body";
    AppMessage app = m;
    app.protocol = 1;
    EXPECT_FALSE(decodeScenarioList(app, &list)) << "an application list is no scenario list";
    AppMessage empty = m;
    // A count of zero is a valid list. The vector is the one the earlier calls filled, so no old
    // entry may remain in it.
    empty.body = Bytes{0, 0, 0, 0};
    ASSERT_TRUE(decodeScenarioList(empty, &list));
    EXPECT_TRUE(list.empty());
}

}  // namespace

}  // namespace instructor_engine_codec_test
