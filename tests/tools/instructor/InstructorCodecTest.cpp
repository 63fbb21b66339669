// What the instructor client puts on the wire and how it reads what comes back: request bytes,
// and bodies whose counts or lengths do not hold what they claim.
#include "InstructorClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace instructor;

namespace {

using Bytes = std::vector<uint8_t>;

// Pushes the most significant byte first, the order in which the request bodies are compared
// below: 120000 (0x0001D4C0) goes in as 00 01 D4 C0.
void put32(Bytes& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(v >> shift));
}
// Copies the float's bit pattern instead of converting its value, so that put32 can write it as a
// word: 1.5f becomes 0x3FC00000, while a cast would give 1.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
// Builds the message directly, without parseAppMessage, so the decoder tests do not depend on
// frame parsing. The body is taken by value, which lets a test pass its own buffer and go on
// damaging it afterwards. Element code 0 goes with the big-endian words that put32 writes.
AppMessage message(int32_t category, int32_t code, Bytes body, int32_t elementCode = 0) {
    AppMessage m;
    m.category = category;
    m.code = code;
    m.elementCode = elementCode;
    m.body = std::move(body);
    return m;
}
// One list record of 144 bytes: the id, the words 1, 2 and 3, then a 128-byte name. Copying at
// most 127 characters into a zeroed field leaves the last byte as a NUL.
Bytes entry(int32_t id, const char* name) {
    Bytes b;
    put32(b, static_cast<uint32_t>(id));
    for (int i = 0; i < 3; ++i) put32(b, static_cast<uint32_t>(i + 1));
    char field[128] = {};
    std::strncpy(field, name, sizeof field - 1);
    b.insert(b.end(), field, field + sizeof field);
    return b;
}

TEST(InstructorCodec, RequestsCarryTheApplicationHeadersAndBigEndianWords) {
    // start_patient (category 2, code 3) for patient 0x00010002
    const Bytes start = encodeRequest(2, 3, wordsBody({0x00010002}));
    // The total in bytes 4 to 7 counts the header too: 12 + 4 = 16. The code sits in bytes 10 and
    // 11, and the body starts at byte 12.
    const Bytes expected{1, 2, 0x7F, 0xFF, 0, 0, 0, 16, 0, 127, 0, 3, 0x00, 0x01, 0x00, 0x02};
    EXPECT_EQ(start, expected);
    // A code above 255 keeps both bytes.
    const Bytes reply = encodeRequest(2, 259, {});
    // 259 is 1 * 256 + 3, so the high byte 1 comes first. Keeping only the low byte would turn the
    // request into code 3.
    EXPECT_EQ(reply[10], 1);
    EXPECT_EQ(reply[11], 3);

    // drug_patient: {patient, kind 0, route, dose} then the name with its NUL: 17 + length.
    const Bytes drug = drugBody(0x00010002, "Adrenaline", 1.5f, 2);
    ASSERT_EQ(drug.size(), 17u + 10u);
    Bytes head;
    // The route goes before the dose on the wire, although drugBody takes the dose first. Swapping
    // the two words would still give the right size, so the order has to be compared here.
    for (uint32_t w : {0x00010002u, 0u, 2u, bits(1.5f)}) put32(head, w);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), drug.begin()));
    EXPECT_EQ(std::string(drug.begin() + 16, drug.end() - 1), "Adrenaline");
    EXPECT_EQ(drug.back(), 0);

    // Subscription of code 6: {patient, count, count x {period, batch 0, name[32]}}; a name of
    // 32 characters or more keeps its terminator.
    const std::string longName(40, 'X');
    const Bytes sub = subscribeBody(7, {"HR", longName}, 120000);
    // A record is 4 + 4 + 32 = 40 bytes behind the 8-byte head, so the first starts at 8 with its
    // name at 16, and the second starts at 48 with its name at 56.
    ASSERT_EQ(sub.size(), 8u + 2 * 40u);
    EXPECT_EQ(sub[7], 2);
    EXPECT_EQ(sub[9], 0x01);  // 120000 = 0x0001D4C0
    EXPECT_EQ(sub[10], 0xD4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sub.data() + 16)), "HR");
    // This is byte 87, the last of the body. Without a NUL here, reading the name as a C string
    // would run past the buffer.
    EXPECT_EQ(sub[48 + 8 + 31], 0) << "the long name is cut to 31 characters";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sub.data() + 56)), std::string(31, 'X'));
}

TEST(InstructorCodec, ListsAreReadOnlyAsFarAsTheBodyHoldsThem) {
    Bytes body;
    put32(body, 2);
    Bytes a = entry(0x00010000, "Standard Man");
    Bytes b = entry(0x00010001, "O'Brien, Mother");
    body.insert(body.end(), a.begin(), a.end());
    body.insert(body.end(), b.begin(), b.end());
    std::vector<ListEntry> list;
    ASSERT_TRUE(decodeList(message(1, 2, body), &list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 0x00010000);
    EXPECT_EQ(list[0].words[2], 3);
    EXPECT_EQ(list[1].name, "O'Brien, Mother");

    // A case replaces the count word of the good body and then drops cut bytes from its end.
    struct Refused {
        const char* what;
        uint32_t count;
        size_t cut;
    };
    // With records of 144 bytes, 0x01C71C72 of them take 4294967328 bytes, which is 32 in 32-bit
    // arithmetic. The 288 bytes present would satisfy that, so the length check must not multiply
    // in 32 bits.
    for (const Refused& r : {Refused{"one byte short", 2, 1}, Refused{"a negative count", 0xFFFFFFFFu, 0},
                             Refused{"a count whose size wraps 32 bits", 0x01C71C72u, 0},
                             Refused{"the largest count", 0x7FFFFFFFu, 0}}) {
        // A fresh copy per case keeps one case's damage out of the next.
        Bytes bad = body;
        bad[0] = static_cast<uint8_t>(r.count >> 24);
        bad[1] = static_cast<uint8_t>(r.count >> 16);
        bad[2] = static_cast<uint8_t>(r.count >> 8);
        bad[3] = static_cast<uint8_t>(r.count);
        bad.resize(bad.size() - r.cut);
        EXPECT_FALSE(decodeList(message(1, 2, bad), &list)) << r.what;
    }
    EXPECT_FALSE(decodeList(message(1, 2, {0, 0}), &list)) << "no count at all";
    std::vector<ListEntry> empty;
    // A count of zero is a valid answer and differs from a refusal: the call succeeds and gives no
    // entries.
    EXPECT_TRUE(decodeList(message(1, 2, {0, 0, 0, 0}), &empty));
    EXPECT_TRUE(empty.empty());
}

TEST(InstructorCodec, AttachRequestsAreOneHundredFortyBytesWithTheNameTerminated) {
    // {simulator reference, patient, flag, name[128]}: what the core service takes, and nothing else.
    const Bytes attach = attachBody(0x000110A3, 0x00010000, true, "VALDO host");
    // Three words and the fixed name field: 12 + 128 = 140, whatever the length of the name.
    ASSERT_EQ(attach.size(), 140u);
    Bytes head;
    for (uint32_t w : {0x000110A3u, 0x00010000u, 1u}) put32(head, w);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), attach.begin()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(attach.data() + 12)), "VALDO host");
    // The flag is the third word, bytes 8 to 11, so its low byte is at 11.
    EXPECT_EQ(attachBody(1, 2, false, "")[11], 0) << "detach carries flag 0";
    const Bytes longName = attachBody(1, 2, true, std::string(200, 'N'));
    ASSERT_EQ(longName.size(), 140u);
    EXPECT_EQ(longName.back(), 0) << "a name of 128 characters or more is cut and keeps its NUL";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(longName.data() + 12)), std::string(127, 'N'));
}

TEST(InstructorCodec, SimulatorListsGiveStatusPatientAndValueAndRefuseShortBodies) {
    // An entry {ref, patient, status, value (float bits), name[128]}.
    auto simulator = [](int32_t ref, int32_t patient, int32_t status, float value, const char* name) {
        Bytes b;
        for (uint32_t w : {static_cast<uint32_t>(ref), static_cast<uint32_t>(patient),
                           static_cast<uint32_t>(status), bits(value)})
            put32(b, w);
        char field[128] = {};
        std::strncpy(field, name, sizeof field - 1);
        b.insert(b.end(), field, field + sizeof field);
        return b;
    };
    Bytes body;
    put32(body, 2);
    for (const Bytes& e : {simulator(0x000110A3, NO_ID, 0, -1.0f, "VALDO host"),
                           simulator(0x000110A4, 0x00010000, 17, 2.5f, "second")})
        body.insert(body.end(), e.begin(), e.end());
    std::vector<SimulatorEntry> list;
    ASSERT_TRUE(decodeSimulatorList(message(1, 4, body), &list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ref, 0x000110A3);
    EXPECT_EQ(list[0].patientId, NO_ID);
    EXPECT_EQ(list[0].status, 0);
    // Exact comparison is right here, because the value travels as its bit pattern and no
    // arithmetic touches it.
    EXPECT_EQ(list[0].value, -1.0f);
    EXPECT_EQ(list[0].name, "VALDO host");
    EXPECT_EQ(list[1].patientId, 0x00010000);
    EXPECT_EQ(list[1].status, 17);
    EXPECT_EQ(list[1].value, 2.5f);

    // A count the body does not hold, a body cut inside the last name, or no count: refused,
    // and the list handed in is left as it was (no half-read entries).
    struct Refused {
        const char* what;
        uint32_t count;
        size_t keep;
    };
    // The good body is 4 + 2 * 144 = 292 bytes. Keeping 291 loses only the last byte of a name
    // field, a count of 3 would need 436, and 0x80000000 is negative when read as a signed word.
    for (const Refused& r : {Refused{"cut inside the last name", 2, body.size() - 1},
                             Refused{"one entry more than sent", 3, body.size()},
                             Refused{"a negative count", 0x80000000u, body.size()},
                             Refused{"the count alone, short", 1, 3}}) {
        Bytes bad(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(r.keep));
        // The case that keeps three bytes has no fourth count byte, so the loop also stops at the
        // end of the body.
        for (int i = 0; i < 4 && i < static_cast<int>(bad.size()); ++i)
            bad[static_cast<size_t>(i)] = static_cast<uint8_t>(r.count >> (24 - 8 * i));
        std::vector<SimulatorEntry> kept = list;
        EXPECT_FALSE(decodeSimulatorList(message(1, 4, bad), &kept)) << r.what;
        EXPECT_EQ(kept.size(), 2u) << r.what;
    }
}

TEST(InstructorCodec, SubscriptionRepliesAndUpdates) {
    Bytes reply;
    put32(reply, 0x00010000);
    put32(reply, 1);
    // The record is {handle, period, a word 0, value bits} and a 32-byte name, 48 bytes in all.
    for (uint32_t w : {5u, 120000u, 0u, bits(72.5f)}) put32(reply, w);
    char name[32] = "HR";
    reply.insert(reply.end(), name, name + sizeof name);
    int32_t patient = 0;
    std::vector<SubscribedVariable> vars;
    ASSERT_TRUE(decodeSubscribeReply(message(2, 262, reply), &patient, &vars));
    EXPECT_EQ(patient, 0x00010000);
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0].handle, 5);
    EXPECT_EQ(vars[0].period, 120000);
    EXPECT_FLOAT_EQ(vars[0].value, 72.5f);
    EXPECT_EQ(vars[0].name, "HR");
    // The lost byte is only a NUL behind "HR", but the name field has a fixed width, so the record
    // no longer fits.
    reply.pop_back();
    EXPECT_FALSE(decodeSubscribeReply(message(2, 262, reply), &patient, &vars)) << "a record cut short";

    // Code 8: {patient, mode, count, count x {handle, value}}; mode 1 carries handles only.
    Bytes updates;
    for (uint32_t w : {0x00010000u, 0u, 2u, 5u, bits(80.0f), 6u, bits(93.25f)}) put32(updates, w);
    std::vector<VariableUpdate> list;
    ASSERT_TRUE(decodeUpdates(message(2, 8, updates), &list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].handle, 6);
    EXPECT_FLOAT_EQ(list[1].value, 93.25f);
    // The pairs carry no patient of their own; the decoder copies it from the head.
    EXPECT_EQ(list[1].patientId, 0x00010000);
    // The head takes 12 bytes and the two pairs 16. With 24 bytes left, the second handle is
    // present but its value is not.
    updates.resize(updates.size() - 4);
    EXPECT_FALSE(decodeUpdates(message(2, 8, updates), &list)) << "count 2 with one and a half pairs";
    Bytes handles;
    // Three handles take 12 bytes. A decoder that asked for 8 bytes per entry in this mode too
    // would refuse the message instead of returning an empty list.
    for (uint32_t w : {1u, 1u, 3u, 5u, 6u, 7u}) put32(handles, w);
    EXPECT_TRUE(decodeUpdates(message(2, 8, handles), &list));
    EXPECT_TRUE(list.empty()) << "mode 1 has no values to show";
}

TEST(InstructorCodec, ReceivedMessagesAreCheckedAgainstTheirFrame) {
    Bytes m = encodeRequest(3, 276, wordsBody({0x00010000, 1}));
    auto parsed = parseAppMessage(m.data(), m.size(), 0);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->category, 3);
    EXPECT_EQ(parsed->code, 276);
    int32_t id = 0;
    EXPECT_TRUE(parsed->integer(0, &id));
    EXPECT_EQ(id, 0x00010000);
    EXPECT_FALSE(parsed->integer(5, &id)) << "a word that runs past the body";

    // A frame longer than the message is fine (padding); the message longer than the frame,
    // another protocol, a short header or an unknown element code are not.
    Bytes padded = m;
    // The total inside still says 20 while the frame now has 28 bytes; the header decides where
    // the message ends.
    padded.resize(m.size() + 8, 0);
    EXPECT_TRUE(parseAppMessage(padded.data(), padded.size(), 0).has_value());
    EXPECT_FALSE(parseAppMessage(m.data(), m.size() - 1, 0).has_value());
    Bytes other = m;
    other[0] = 8;
    EXPECT_FALSE(parseAppMessage(other.data(), other.size(), 0).has_value());
    EXPECT_FALSE(parseAppMessage(m.data(), 11, 0).has_value());
    EXPECT_FALSE(parseAppMessage(m.data(), m.size(), 5).has_value());
    Bytes tooShortLength = m;
    // Changes the low byte of the total from 20 to 4. Taking off the 12 header bytes would then
    // give a negative body length.
    tooShortLength[7] = 4;  // a total below the 12-byte header
    EXPECT_FALSE(parseAppMessage(tooShortLength.data(), tooShortLength.size(), 0).has_value());

    // Element code 4: numbers as the sender holds them (little-endian).
    Bytes little{1, 3, 0xFF, 0x7F, 16, 0, 0, 0, 0, 127, 0x14, 0x01, 0x02, 0x00, 0x01, 0x00};
    auto host = parseAppMessage(little.data(), little.size(), 4);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->code, 276);
    // No byte order is passed here, so the parsed message has to remember the element code it was
    // received with.
    EXPECT_TRUE(host->integer(0, &id));
    EXPECT_EQ(id, 0x00010002);
}

TEST(InstructorCodec, TextsComeBackWholeWhatEverUnitsTheFrameWasTurnedIn) {
    // A name as the crossbar delivers it in element code 2: turned in 4-byte units.
    Bytes swapped{'n', 'a', 't', 'S', 'd', 'r', 'a', 'd', 'n', 'a', 'M', ' ', 'x', 0, 0, 0};
    EXPECT_EQ(message(1, 2, swapped, 2).text(0, 16), "Standard Man");
    // Here the units are two bytes: "tS" turns back into "St", "na" into "an".
    Bytes halves{'t', 'S', 'n', 'a', 'a', 'd', 'd', 'r', 'M', ' ', 'n', 'a', 0, 0, 0, 0};
    EXPECT_EQ(message(1, 2, halves, 1).text(0, 16), "Standard Man");
    Bytes plain{'S', 't', 'a', 'n', 'd', 0, 'x', 'y'};
    EXPECT_EQ(message(1, 2, plain, 0).text(0, 8), "Stand") << "cut at the first NUL";
    // Bytes 4 to 11 are asked for and the body has 8. The result is empty, not the "d" that stands
    // at byte 4.
    EXPECT_EQ(message(1, 2, plain, 0).text(4, 8), "") << "a block past the body is empty";
}

}  // namespace
