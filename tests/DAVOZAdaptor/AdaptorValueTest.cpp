// The adaptor interface's conversions between DAVOZ packets or events and the flat value record.
#include "DAVOZEvent.h"
#include "DAVOZPacket.h"
#include "ORVAHIDEPAdaptorInterface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace davoz;

namespace {

// A value record that is initialised and freed around each use.
struct Value {
    // The conversions below leave name and value pointers that point into this record's own text,
    // so such a pointer is good only while this Value lives and its record has not been refilled
    // or reset.
    DAVOZValueRecord record;
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function it
    // stands in and does not compile in a constructor.
    Value() { EXPECT_EQ(haiInitValueRecord(&record), 0); }
    // Freeing here also covers a test body that a failed ASSERT leaves early.
    ~Value() { haiFreeValueRecord(&record); }
    DAVOZValueRecord* operator->() { return &record; }
    DAVOZValueRecord* get() { return &record; }
    // The argument list is a C-style object: its functions are pointers held in the list, and the
    // list itself has to be passed as their first argument.
    int32_t argumentCount() { return record.arguments.getCount(&record.arguments); }
    // The pointer leads to the list's own entry, not to a copy, so writing through it changes the
    // record. The tests check argumentCount() before they dereference the result.
    DAVOZValueArgument* argument(int32_t i) {
        return static_cast<DAVOZValueArgument*>(record.arguments.get(&record.arguments, i));
    }
    // Value pointers must lie inside the record's own text area.
    bool inText(const char* p) { return p >= record.text && p < record.text + sizeof record.text; }
};

}  // namespace

// A packet without a type is sorted by its name alone, while the value type depends on whether it
// carries bytes: none gives NONE, some give TEXT, even for unprintable ones as in RAW.
TEST(AdaptorValue, PacketsWithoutTypedValueGetTheirKindByName) {
    struct Case {
        const char* name;
        const char* data;  // null: no value bytes
        int32_t kind;
        int32_t valueType;
    };
    // Note that "+VAR" lands on the same kind as "VLIST-". The data must hold no zero byte, as its
    // size is taken with strlen below.
    const Case cases[] = {
        {"^VAR", nullptr, DAVOZ_VALUE_AUTOUPDATE, DAVOZ_VALUE_TYPE_NONE},
        {"VLIST+", "HOST_REGISTRAR", DAVOZ_VALUE_LIST_ADD, DAVOZ_VALUE_TYPE_TEXT},
        {"VLIST-", nullptr, DAVOZ_VALUE_LIST_DROP, DAVOZ_VALUE_TYPE_NONE},
        {"+VAR", "x", DAVOZ_VALUE_LIST_DROP, DAVOZ_VALUE_TYPE_TEXT},
        {"vlist-", nullptr, DAVOZ_VALUE_PACKET, DAVOZ_VALUE_TYPE_NONE},  // names compare exactly
        {"RESET", nullptr, DAVOZ_VALUE_PACKET, DAVOZ_VALUE_TYPE_NONE},
        {"RAW", "\x01\x02\x03", DAVOZ_VALUE_PACKET, DAVOZ_VALUE_TYPE_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size leaves out the terminating NUL, so "HOST_REGISTRAR" goes in as 14 bytes. Null
        // data must not reach strlen.
        const uint16_t size = c.data != nullptr ? static_cast<uint16_t>(std::strlen(c.data)) : 0;
        DAVOZPacket packet(c.name, DAVOZ_TYPE_NONE, c.data, size);
        Value value;
        ASSERT_EQ(haiPacketToValue(&packet, value.get()), 0);
        EXPECT_EQ(value->kind, c.kind);
        // This compares addresses, not characters: the name has to start at the very beginning of
        // the text area.
        EXPECT_EQ(value->name, value->text);
        EXPECT_STREQ(value->name, c.name);
        EXPECT_EQ(value->nameLength, static_cast<int32_t>(std::strlen(c.name)));
        EXPECT_EQ(value->valueType, c.valueType);
        if (c.data != nullptr) {
            ASSERT_TRUE(value.inText(value->value.bytes));
            EXPECT_EQ(value->valueSize, size);
            EXPECT_EQ(std::string(value->value.bytes, size), std::string(c.data, size));
            // For "VLIST+" the name takes offsets 0 to 5 and the NUL offset 6, so the value begins
            // at offset 7.
            EXPECT_EQ(value->value.bytes, value->name + value->nameLength + 1);  // right after the NUL
        } else {
            // A missing value is a null pointer with size 0, not a pointer to an empty text, so
            // readers have to check before they dereference it.
            EXPECT_EQ(value->valueSize, 0);
            EXPECT_EQ(value->value.bytes, nullptr);
        }
    }
}

TEST(AdaptorValue, TypedPacketsBecomeNamedValuesAndGoBackTheSame) {
    Value integer, number, text;
    // The packet starts without a type; SetInt gives it both the value and the integer type that
    // the conversion then sees.
    DAVOZPacket i("PULSE_ON", DAVOZ_TYPE_NONE, nullptr, 0);
    i.SetInt(300);
    DAVOZPacket f("BP_AB", 12.5f);
    DAVOZPacket t("SOUND", "heart_normal");
    ASSERT_EQ(haiPacketToValue(&i, integer.get()), 0);
    ASSERT_EQ(haiPacketToValue(&f, number.get()), 0);
    ASSERT_EQ(haiPacketToValue(&t, text.get()), 0);

    EXPECT_EQ(integer->kind, DAVOZ_VALUE_NAMED);
    EXPECT_EQ(integer->valueType, DAVOZ_VALUE_TYPE_INT);
    // For an integer valueSize is negative and no byte count. Code that copies valueSize bytes has
    // to look at valueType first.
    EXPECT_EQ(integer->valueSize, -4);
    EXPECT_EQ(integer->value.integer, 300);
    EXPECT_EQ(number->valueType, DAVOZ_VALUE_TYPE_FLOAT);
    // Exact comparison is fine here because 12.5 has an exact binary form and passes through no
    // arithmetic.
    EXPECT_EQ(number->value.number, 12.5f);
    EXPECT_EQ(text->valueType, DAVOZ_VALUE_TYPE_TEXT);
    EXPECT_STREQ(text->value.bytes, "heart_normal");
    // The text was copied into the record, so it does not depend on the packet's memory.
    EXPECT_TRUE(text.inText(text->value.bytes));

    // And back into packets of the same type and value.
    std::unique_ptr<DAVOZPacket> back(haiValueToPacket(number.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->GetName(), "BP_AB");
    EXPECT_EQ(back->GetType(), DAVOZ_TYPE_FLOAT);
    EXPECT_EQ(back->GetFloat(), 12.5f);
    // Each call returns a new packet that the caller owns; reset deletes the previous one.
    back.reset(haiValueToPacket(text.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetType(), DAVOZ_TYPE_STRING);
    EXPECT_STREQ(back->GetString(), "heart_normal");
    back.reset(haiValueToPacket(integer.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetType(), DAVOZ_TYPE_INT);
    EXPECT_EQ(back->GetInt(), 300);
}

// One hand-filled record serves the whole test, and each step changes just the fields it is about.
// The order matters, since later steps rely on what earlier ones left behind.
TEST(AdaptorValue, ValueToPacketByKindAndType) {
    static const char bytes[] = "\x10\x20\x30\x40";
    // Raw bytes (type 4) go out as a packet without a typed value.
    Value raw;
    std::strcpy(raw->text, "BLOCK");
    // name is a pointer, so filling text alone is not enough; it has to be aimed at the text and
    // nameLength set to match.
    raw->name = raw->text;
    raw->nameLength = 5;
    raw->kind = DAVOZ_VALUE_NAMED;
    raw->valueType = DAVOZ_VALUE_TYPE_RAW;
    // On the way to a packet the value bytes may lie outside the record's text area, as this
    // static array does.
    raw->value.bytes = bytes;
    raw->valueSize = 4;
    std::unique_ptr<DAVOZPacket> packet(haiValueToPacket(raw.get()));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->GetType(), DAVOZ_TYPE_NONE);
    // ASSERT, so that memcmp does not read past the end of a shorter packet.
    ASSERT_EQ(packet->GetSize(), 4);
    EXPECT_EQ(std::memcmp(packet->GetData(), bytes, 4), 0);

    // Kinds 2 to 6 make a packet without value, with the bytes when there are some.
    for (int32_t kind = DAVOZ_VALUE_AUTOUPDATE; kind <= 6; ++kind) {
        raw->kind = kind;
        raw->valueType = DAVOZ_VALUE_TYPE_TEXT;
        packet.reset(haiValueToPacket(raw.get()));
        ASSERT_NE(packet, nullptr) << kind;
        EXPECT_EQ(packet->GetSize(), 4) << kind;
    }
    // Kinds 0, 1 and 8, and an unknown value type of kind 7, make none.
    for (const int32_t kind : std::vector<int32_t>{DAVOZ_VALUE_INVALID, DAVOZ_VALUE_NOTHING, DAVOZ_VALUE_EVENT, 9}) {
        // The record still has the TEXT type and four bytes that gave packets in the loop above,
        // so the null result can come from the kind alone.
        raw->kind = kind;
        EXPECT_EQ(haiValueToPacket(raw.get()), nullptr) << kind;
    }
    // The loop left kind 9 behind, which is refused by itself. Without going back to NAMED the
    // unknown value type would not be what is tested.
    raw->kind = DAVOZ_VALUE_NAMED;
    raw->valueType = 9;
    EXPECT_EQ(haiValueToPacket(raw.get()), nullptr);
    EXPECT_EQ(haiValueToPacket(nullptr), nullptr);
}

TEST(AdaptorValue, EventsBecomeEventValuesAndGoBackIntoTheSameWireForm) {
    auto* arguments = new DAVOZEventArgumentList();
    auto* site = new DAVOZEventArgument();
    site->SetName("SITE");
    site->SetString("CAROTID_L");
    // This argument is deliberately given no name, unlike its two neighbours.
    auto* energy = new DAVOZEventArgument();
    energy->SetFloat(200.0f);
    auto* count = new DAVOZEventArgument();
    count->SetName("N");
    count->SetInt(-3);
    arguments->Append(site);
    arguments->Append(energy);
    arguments->Append(count);
    DAVOZEvent event(6301, arguments);

    Value value;
    // Success is 1 here, whereas haiPacketToValue returns 0, so the two results cannot be checked
    // the same way.
    ASSERT_EQ(haiEventToValue(&event, value.get()), 1);
    EXPECT_EQ(value->kind, DAVOZ_VALUE_EVENT);
    EXPECT_STREQ(value->name, "EVT");
    EXPECT_EQ(value->nameLength, 3);
    EXPECT_EQ(value->valueType, DAVOZ_VALUE_TYPE_INT);
    // The event id travels as the record's own integer value under the fixed name "EVT"; the
    // arguments go into the separate list.
    EXPECT_EQ(value->value.integer, 6301);
    ASSERT_EQ(value.argumentCount(), 3);
    EXPECT_STREQ(value.argument(0)->name, "SITE");
    EXPECT_EQ(value.argument(0)->valueType, DAVOZ_VALUE_TYPE_TEXT);
    EXPECT_STREQ(value.argument(0)->value.bytes, "CAROTID_L");
    // Argument texts share the record's single text area, which is why several of them together
    // can overflow it.
    EXPECT_TRUE(value.inText(value.argument(0)->value.bytes));
    // An unnamed argument still gets a name pointer that strlen can read. What the name holds is
    // left open; its length just has to agree.
    EXPECT_EQ(value.argument(1)->nameLength, static_cast<int32_t>(std::strlen(value.argument(1)->name)));
    EXPECT_EQ(value.argument(1)->valueType, DAVOZ_VALUE_TYPE_FLOAT);
    EXPECT_EQ(value.argument(1)->value.number, 200.0f);
    EXPECT_EQ(value.argument(2)->valueType, DAVOZ_VALUE_TYPE_INT);
    EXPECT_EQ(value.argument(2)->value.integer, -3);

    // Back to an event, then to the "EVT" packet: the same bytes as the original event's packet.
    std::unique_ptr<DAVOZEvent> back(haiValueToEvent(value.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetId(), 6301);
    // Both packets come from the same builder, so a difference in the bytes can come only from the
    // id or from the arguments' names, types, values or order.
    std::unique_ptr<DAVOZPacket> a(DAVOZEventManager::BuildEventPacket(event.GetId(), event.GetArguments()));
    std::unique_ptr<DAVOZPacket> b(DAVOZEventManager::BuildEventPacket(back->GetId(), back->GetArguments()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->GetSize(), b->GetSize());
    EXPECT_EQ(std::memcmp(a->GetData(), b->GetData(), a->GetSize()), 0);

    // An event without arguments.
    DAVOZEvent bare(1013, nullptr);
    Value empty;
    EXPECT_EQ(haiEventToValue(&bare, empty.get()), 1);
    EXPECT_EQ(empty->kind, DAVOZ_VALUE_EVENT);
    EXPECT_STREQ(empty->name, "EVT");
    EXPECT_EQ(empty->value.integer, 1013);
    EXPECT_EQ(empty.argumentCount(), 0);

    // Only kind 8 makes an event; an argument of unknown type makes none.
    value->kind = DAVOZ_VALUE_NAMED;
    EXPECT_EQ(haiValueToEvent(value.get()), nullptr);
    value->kind = DAVOZ_VALUE_EVENT;
    // The change is made in place to the middle argument. The two good ones around it do not save
    // the event: it is refused as a whole, not built with one argument fewer.
    value.argument(1)->valueType = 7;
    EXPECT_EQ(haiValueToEvent(value.get()), nullptr);
}

TEST(AdaptorValue, NothingIsWrittenPastTheTextArea) {
    // A name that alone fills the area, and a value whose bytes do not fit after a long name.
    const std::string longName(DAVOZ_VALUE_TEXT_BYTES, 'N');
    // The name has as many characters as the area has bytes, which leaves no room for its NUL.
    DAVOZPacket tooLong(longName.c_str(), DAVOZ_TYPE_NONE, nullptr, 0);
    Value a;
    EXPECT_EQ(haiPacketToValue(&tooLong, a.get()), -1);

    const std::string name(9000, 'n');
    const std::vector<uint8_t> bytes(2000, 0xAB);
    // 9000 name bytes, a NUL and 2000 value bytes make 11001, more than the 10004 there are,
    // although each part would fit alone.
    DAVOZPacket big(name.c_str(), DAVOZ_TYPE_NONE, bytes.data(), static_cast<uint16_t>(bytes.size()));
    Value b;
    EXPECT_EQ(haiPacketToValue(&big, b.get()), -1);

    // Exactly full is accepted: name, NUL and value bytes make 10004.
    const std::string fits(DAVOZ_VALUE_TEXT_BYTES - 1 - 2000, 'f');
    // The name is 8003 long, and 8003 + 1 + 2000 = 10004. No byte is left for a NUL after the
    // value, so value bytes have to be read by valueSize and not as a C string.
    DAVOZPacket full(fits.c_str(), DAVOZ_TYPE_NONE, bytes.data(), static_cast<uint16_t>(bytes.size()));
    Value c;
    ASSERT_EQ(haiPacketToValue(&full, c.get()), 0);
    EXPECT_EQ(c->valueSize, 2000);
    // The last byte shows that the copy ran to its end. The cast is needed where char is signed,
    // as 0xAB would otherwise compare as -85.
    EXPECT_EQ(static_cast<uint8_t>(c->value.bytes[1999]), 0xAB);

    // Event argument texts that together overflow the area.
    auto* arguments = new DAVOZEventArgumentList();
    const std::string text(4000, 't');
    // Two texts take a little over 8000 bytes and fit; the third would bring the total above
    // 12000.
    for (int i = 0; i < 3; ++i) {
        auto* argument = new DAVOZEventArgument();
        argument->SetString(text.c_str());
        arguments->Append(argument);
    }
    DAVOZEvent event(7, arguments);
    Value d;
    // A refusal does not undo what was already stored, so -1 does not mean that the record is
    // empty.
    EXPECT_EQ(haiEventToValue(&event, d.get()), -1);
    EXPECT_EQ(d.argumentCount(), 2);  // the two that fit were listed before the refusal
}

TEST(AdaptorValue, ResetEmptiesTheRecordAndMissingArgumentsAreRefused) {
    Value value;
    DAVOZEvent bare(5, nullptr);
    auto* arguments = new DAVOZEventArgumentList();
    auto* one = new DAVOZEventArgument();
    one->SetInt(1);
    arguments->Append(one);
    DAVOZEvent event(5, arguments);
    ASSERT_EQ(haiEventToValue(&event, value.get()), 1);
    ASSERT_EQ(value.argumentCount(), 1);
    // Reset empties the record but keeps it usable: the argument list still answers getCount
    // afterwards, and the destructor frees the record later.
    ASSERT_EQ(haiResetValueRecord(value.get()), 0);
    EXPECT_EQ(value->kind, 0);
    EXPECT_EQ(value->name, nullptr);
    EXPECT_EQ(value->nameLength, 0);
    EXPECT_EQ(value->valueType, 0);
    EXPECT_EQ(value.argumentCount(), 0);
    EXPECT_EQ(value->text[0], '\0');

    EXPECT_EQ(haiInitValueRecord(nullptr), -1);
    EXPECT_EQ(haiResetValueRecord(nullptr), -1);
    EXPECT_EQ(haiFreeValueRecord(nullptr), -1);
    // The other argument is a valid record, so the refusal is due to the null source alone. The
    // calls below that pass value.get() work the same way.
    EXPECT_EQ(haiPacketToValue(nullptr, value.get()), -1);
    EXPECT_EQ(haiPacketRecordToValue(nullptr, value.get()), -1);
    EXPECT_EQ(haiEventToValue(nullptr, value.get()), -1);
    EXPECT_EQ(haiEventToValue(&bare, nullptr), -1);
    EXPECT_EQ(haiValueToEvent(nullptr), nullptr);
    // Functions that return a pointer report refusal with null, those that return a number with
    // -1.
    EXPECT_EQ(haiCreateClient(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(haiReleaseClient(nullptr), -1);
    EXPECT_EQ(haiGetClientState(nullptr), -1);
    EXPECT_EQ(haiWatchClient(nullptr), -1);
    EXPECT_EQ(haiSendValue(nullptr, value.get()), -1);
    EXPECT_EQ(haiReceiveValue(nullptr, value.get()), -1);
    EXPECT_EQ(haiListRegistrarHosts(nullptr, "HOST_REGISTRAR", nullptr), -1);
    EXPECT_EQ(haiCreateListener(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(haiJoinListenerGroup(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(haiListListenerHosts(nullptr, nullptr), -1);
    EXPECT_EQ(haiReleaseListener(nullptr), -1);
}
