// Application protocol events (category 3): decoder rules, encoders and the event-encoder table
// through which the publisher finds the encoder of an event code.
#include "ORVAApplicationProtocol.h"

#include "ORVAApplicationProtocolBody.h"

#include <cstring>

using appproto::arrayCount;
using appproto::arrayElement;
using appproto::bodyFits;
using appproto::convertWords;
using appproto::kApplicationProtocolBodySource;
using appproto::loadWord;
using appproto::resolveElementCode;
using appproto::storeFloat;
using appproto::storeWord;
using appproto::stripHeader;
using appproto::wrapCategory;

namespace {

// Checks and converts received event bodies and builds the bodies of outgoing events. A decoder
// strips the header, checks the remaining length against the layout, converts the word fields in
// place in the message and returns the body length, or -1 to refuse. An encoder checks its
// arguments and the room in the caller's buffer, stores the fields, converts the words and ends in
// wrapCategory, whose result it returns. The table at the end pairs event codes with encoders that
// share one signature. Both directions must agree on which bytes are words, because names and
// texts travel unconverted.
constexpr int32_t kModeMax = 65536;
constexpr int32_t kNameSize = 32;
constexpr int32_t kRecordHead = kNameSize + 16;  // event 36: name and four words
constexpr int32_t kShortBlockLimit = 128;        // events 280 and 281 carry fewer bytes

// Events 30 and 31: three head words, mode in range, count entries whose first `convert`
// bytes are converted; the length must match exactly.
int decodeVariables(ORVADataXBarMessage* m, int ec, int32_t entrySize, int32_t convert) {
    int32_t len = stripHeader(m);
    // A negative result from stripHeader fails this test too, so no separate check is needed.
    if (len < 12) return -1;
    uint8_t* d = m->data;
    if (!convertWords(d, 12, ec)) return -1;
    // The head words can be read only after the conversion above, which works in place; before it
    // they are still in the sender's representation.
    int32_t mode = loadWord(d + 4);
    int32_t count = loadWord(d + 8);
    if (mode < 0 || mode > kModeMax || count < 0) return -1;
    // With 36-byte entries and a count of 2 the length must be 12 + 72 = 84. The product is taken
    // in 64 bits so that a huge count cannot wrap round to a matching length, and equality here is
    // what keeps the loop below inside the body.
    if (12 + static_cast<int64_t>(entrySize) * count != len) return -1;
    for (int64_t i = 0; i < count; ++i)
        if (!convertWords(d + 12 + i * entrySize, convert, ec)) return -1;
    return len;
}

}  // namespace

// ---- decoders -----------------------------------------------------------------------------

int appProtoDecodeEventBlock(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    if (len < 12) return -1;
    if (!convertWords(m->data, 12, ec)) return -1;
    int32_t n = loadWord(m->data + 8);
    // The third head word counts the bytes behind the head: n = 5 needs a body of 17 bytes, and n
    // = 0 a bare head of 12. Those bytes are left unconverted.
    if (n < 0 || 12 + static_cast<int64_t>(n) != len) return -1;
    return len;
}

// Only the first 4 bytes of an entry are converted here, against 8 for event 31; the rest of the
// entry stays as it came.
int appProtoDecodeEvent30(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeVariables(m, ec, static_cast<int32_t>(sizeof(AppProtoNamedId)), 4);
}

int appProtoDecodeEvent31(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeVariables(m, ec, static_cast<int32_t>(sizeof(AppProtoNamedValue)), 8);
}

// Reference, count, then count records {name[32], four words (the fourth n), n words}. Every
// record must lie wholly inside the body; bytes after the count-th record are allowed.
int appProtoDecodeEvent36(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    if (len < 8) return -1;
    uint8_t* d = m->data;
    if (!convertWords(d, 8, ec)) return -1;
    int32_t count = loadWord(d + 4);
    // A zero or negative count is accepted and ends the decoding here, so whoever reads the body
    // must not take the count as positive.
    if (count <= 0) return len;
    int64_t position = 8;
    for (int32_t i = 0; i < count; ++i) {
        // The fixed part must fit before it is touched, because n is read from its last word. The
        // loop starts at 8, behind the reference and the count.
        if (len - position < kRecordHead) return -1;
        uint8_t* record = d + position;
        if (!convertWords(record + kNameSize, 16, ec)) return -1;
        int32_t n = loadWord(record + kNameSize + 12);
        const int64_t values = 4 * static_cast<int64_t>(n);
        // With n = 2 the record takes 48 + 8 = 56 bytes, so a single record starting at 8 ends at
        // 64. The sum is in 64 bits, so a large n fails here instead of wrapping.
        if (n < 0 || position + kRecordHead + values > len) return -1;
        if (!convertWords(record + kRecordHead, values, ec)) return -1;
        position += kRecordHead + values;
    }
    return len;
}

int appProtoDecodeEvent32(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    // At least one byte must follow the four words. The encoder meets this even for an empty text,
    // since it sends the terminating NUL: 16 + 1 = 17.
    if (len <= 16) return -1;
    if (!convertWords(m->data, 16, ec)) return -1;
    return len;
}

int appProtoDecodeEvent33(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    if (len < 12) return -1;
    uint8_t* d = m->data;
    if (!convertWords(d, 12, ec)) return -1;
    // The second word selects the form. 0 is a bare head of 12 bytes, 1 adds as many bytes as the
    // third word says, and other values are refused. Event 33's encoder stores 0, so it produces
    // the 12-byte form.
    switch (loadWord(d + 4)) {
    case 0:
        return len == 12 ? len : -1;
    case 1: {
        int32_t n = loadWord(d + 8);
        if (n < 0 || 12 + static_cast<int64_t>(n) != len) return -1;
        return len;
    }
    default:
        return -1;
    }
}

int appProtoDecodeEvent35(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    // One word and at least one byte of text, the same rule as event 32 with a shorter head.
    if (len <= 4) return -1;
    if (!convertWords(m->data, 4, ec)) return -1;
    return len;
}

int appProtoDecodeEvent282(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    // The body has a fixed size: four converted words and 128 bytes that are left as they came.
    if (len != 144) return -1;
    if (!convertWords(m->data, 16, ec)) return -1;
    return len;
}

// ---- encoders -----------------------------------------------------------------------------
namespace {

bool eventArguments(const void* source, const uint8_t* buffer, const int32_t* capacity, int32_t* ec) {
    if (source == nullptr || buffer == nullptr || capacity == nullptr || ec == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return false;
    }
    // The element code is resolved through the pointer, so callers must read *ec only after this
    // function has succeeded.
    return resolveElementCode(ec, 0);
}

// The body already written at the start of `buffer` (`convert` bytes of words from its start):
// convert and wrap as category 3.
int32_t finishEvent(int32_t code, ProtocolAgentNode* agent, int32_t ec, uint8_t* buffer, int32_t* capacity,
                    int64_t body, int64_t convert) {
    // The first `convert` bytes must still be as storeWord or storeFloat left them. Parts that a
    // caller has already converted have to lie behind them, or they would be converted twice.
    if (!convertWords(buffer, convert, ec)) return -1;
    return wrapCategory(APP_CATEGORY_EVENT, static_cast<int32_t>(body), capacity, buffer, agent, code, ec);
}

int32_t encodeEventWords(int32_t code, ProtocolAgentNode* agent, int32_t* ec, const int32_t* words, int32_t n,
                         uint8_t* buffer, int32_t* capacity) {
    // A null `words` is caught here, which lets callers pass on the null that wordsOf returns for
    // a null source.
    if (!eventArguments(words, buffer, capacity, ec)) return -1;
    if (!bodyFits(capacity, 4 * n)) return -1;
    for (int32_t i = 0; i < n; ++i) storeWord(buffer + 4 * i, words[i]);
    return finishEvent(code, agent, *ec, buffer, capacity, 4 * n, 4 * n);
}

// Passes null through instead of forming a member address from it, so that the argument check
// further on can report it.
const int32_t* wordsOf(const void* source) {
    return source == nullptr ? nullptr : static_cast<const AppEventWords*>(source)->word;
}

int32_t encodeEventText(int32_t code, int32_t words, ProtocolAgentNode* agent, int32_t* ec, const void* source,
                        uint8_t* buffer, int32_t* capacity) {
    if (!eventArguments(source, buffer, capacity, ec)) return -1;
    const auto* s = static_cast<const AppEventText*>(source);
    if (s->text == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    // The terminating NUL is part of the body. With four words and the text "abc" the body is 16 +
    // 4 = 20 bytes, of which only the first 16 are converted.
    const int64_t text = static_cast<int64_t>(std::strlen(s->text)) + 1;
    const int64_t body = 4 * words + text;
    if (!bodyFits(capacity, body)) return -1;
    for (int32_t i = 0; i < words; ++i) storeWord(buffer + 4 * i, s->word[i]);
    std::memcpy(buffer + 4 * words, s->text, static_cast<size_t>(text));
    return finishEvent(code, agent, *ec, buffer, capacity, body, 4 * words);
}

int32_t encodeVariables(int32_t code, int32_t entrySize, int32_t convert, ProtocolAgentNode* agent, int32_t* ec,
                        const void* source, uint8_t* buffer, int32_t* capacity) {
    if (!eventArguments(source, buffer, capacity, ec)) return -1;
    const auto* s = static_cast<const AppEventVariables*>(source);
    const int32_t count = arrayCount(s->entries);
    // An event without entries is not sent at all, although decodeVariables would accept a count
    // of 0.
    if (count == 0) return -1;
    const int64_t body = 12 + static_cast<int64_t>(entrySize) * count;
    if (!bodyFits(capacity, body)) return -1;
    storeWord(buffer, s->reference);
    storeWord(buffer + 4, s->mode);
    storeWord(buffer + 8, count);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* e = arrayElement(s->entries, i, entrySize);
        // A missing element abandons the event. The buffer may be partly written by then, so its
        // contents mean nothing after -1.
        if (e == nullptr) return -1;
        uint8_t* out = buffer + 12 + static_cast<int64_t>(i) * entrySize;
        std::memcpy(out, e, static_cast<size_t>(entrySize));
        // The entry's id (and value) travel converted, as the decoder reads them.
        if (!convertWords(out, convert, *ec)) return -1;
    }
    // Only the 12 head bytes are left to convert, since the entries were converted one by one in
    // the loop.
    return finishEvent(code, agent, *ec, buffer, capacity, body, 12);
}

}  // namespace

// Sends the first and the third word of the source and skips the second. The words are picked out
// before encodeEventWords runs its own check, hence the null test here.
int32_t appProtoEncodeEventPair(int32_t code, ProtocolAgentNode* agent, int32_t* elementCode, const void* source,
                                uint8_t* buffer, int32_t* capacity) {
    const int32_t* w = wordsOf(source);
    if (w == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    const int32_t words[2] = {w[0], w[2]};
    return encodeEventWords(code, agent, elementCode, words, 2, buffer, capacity);
}

// The middle word is reached through a pointer in the source, so both the source and that pointer
// must be present before the three words can be gathered into consecutive order.
int32_t appProtoEncodeEventTriple(int32_t code, ProtocolAgentNode* agent, int32_t* elementCode, const void* source,
                                  uint8_t* buffer, int32_t* capacity) {
    const auto* s = static_cast<const AppEventTriple*>(source);
    if (s == nullptr || s->middle == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    const int32_t words[3] = {s->reference, *s->middle, s->value};
    return encodeEventWords(code, agent, elementCode, words, 3, buffer, capacity);
}

// Three head words followed by raw data, the shape appProtoDecodeEventBlock verifies. The stored
// length is that of the data alone: 5 bytes of data give a body of 17. Empty data is refused here,
// while the decoder would take it.
int32_t appProtoEncodeEventBlock(int32_t code, ProtocolAgentNode* agent, int32_t* elementCode, const void* source,
                                 uint8_t* buffer, int32_t* capacity) {
    if (!eventArguments(source, buffer, capacity, elementCode)) return -1;
    const auto* s = static_cast<const AppEventBlock*>(source);
    if (s->data == nullptr || s->length <= 0) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    const int64_t body = 12 + static_cast<int64_t>(s->length);
    if (!bodyFits(capacity, body)) return -1;
    storeWord(buffer, s->reference);
    storeWord(buffer + 4, s->value);
    storeWord(buffer + 8, s->length);
    std::memcpy(buffer + 12, s->data, static_cast<size_t>(s->length));
    return finishEvent(code, agent, *elementCode, buffer, capacity, body, 12);
}

// Gives the encoders the one signature that the table needs. The number is pasted into the
// function name only, so a body has to repeat it for the call it makes, and the two must match.
#define EVENT_ENCODER(code) \
    int32_t appProtoEncodeEvent##code(ProtocolAgentNode* agent, int32_t* elementCode, const void* source, \
                                      uint8_t* buffer, int32_t* capacity)

EVENT_ENCODER(273) { return appProtoEncodeEventTriple(273, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(34) { return appProtoEncodeEventTriple(34, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(274) { return appProtoEncodeEventPair(274, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(276) { return appProtoEncodeEventPair(276, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(277) { return appProtoEncodeEventPair(277, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(278) { return appProtoEncodeEventPair(278, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(26) { return appProtoEncodeEventPair(26, agent, elementCode, source, buffer, capacity); }
// Unlike the pair encoder, this sends consecutive words from the start of the source, the second
// one included; the number before `buffer` says how many.
EVENT_ENCODER(275) { return encodeEventWords(275, agent, elementCode, wordsOf(source), 3, buffer, capacity); }
EVENT_ENCODER(48) { return encodeEventWords(48, agent, elementCode, wordsOf(source), 3, buffer, capacity); }
EVENT_ENCODER(49) { return encodeEventWords(49, agent, elementCode, wordsOf(source), 1, buffer, capacity); }
EVENT_ENCODER(50) { return encodeEventWords(50, agent, elementCode, wordsOf(source), 2, buffer, capacity); }
EVENT_ENCODER(27) { return appProtoEncodeEventBlock(27, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(28) { return appProtoEncodeEventBlock(28, agent, elementCode, source, buffer, capacity); }

EVENT_ENCODER(279) {
    if (!eventArguments(source, buffer, capacity, elementCode)) return -1;
    const auto* s = static_cast<const AppEventSpeed*>(source);
    if (!bodyFits(capacity, 12)) return -1;
    storeWord(buffer, s->reference);
    // The float takes the place of a word and is converted with its neighbours, since finishEvent
    // is told to convert all 12 bytes.
    storeFloat(buffer + 4, s->speed);
    storeWord(buffer + 8, s->value);
    return finishEvent(279, agent, *elementCode, buffer, capacity, 12, 12);
}

EVENT_ENCODER(280) {
    const auto* s = static_cast<const AppEventBlock*>(source);
    // Up to 127 bytes of data pass, giving a body of at most 139. A null source is let through on
    // purpose of this test, because the block encoder reports it.
    if (s != nullptr && s->length >= kShortBlockLimit) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    return appProtoEncodeEventBlock(280, agent, elementCode, source, buffer, capacity);
}

EVENT_ENCODER(281) {
    const auto* s = static_cast<const AppEventBlock*>(source);
    if (s != nullptr && s->length >= kShortBlockLimit) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    return appProtoEncodeEventBlock(281, agent, elementCode, source, buffer, capacity);
}

EVENT_ENCODER(30) {
    return encodeVariables(30, static_cast<int32_t>(sizeof(AppProtoNamedId)), 4, agent, elementCode, source, buffer,
                           capacity);
}

EVENT_ENCODER(31) {
    return encodeVariables(31, static_cast<int32_t>(sizeof(AppProtoNamedValue)), 8, agent, elementCode, source,
                           buffer, capacity);
}

// The list serialises its own records through callbacks. The head is stored last because the
// number of records is known only when the loop ends: with a count of 3 and a third write
// returning -1, the count word becomes 2 and the body ends behind the second record.
EVENT_ENCODER(36) {
    if (!eventArguments(source, buffer, capacity, elementCode)) return -1;
    const auto* s = static_cast<const AppProtoSerialisedSource*>(source);
    const AppProtoSerialisingList* list = s->list;
    if (list == nullptr || list->count == nullptr || list->serialisedSize == nullptr || list->write == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    const int32_t count = list->count(list);
    if (count <= 0) return -1;
    const int64_t total = list->serialisedSize(list);
    if (total < 0 || !bodyFits(capacity, total + 8)) return -1;
    int64_t position = 8;
    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t room = *capacity - position;
        if (room < 0) return -1;
        // The callback is given the room left in the whole buffer, not a share of the announced
        // total, and the size it returns is checked against that room before being used.
        int32_t size = list->write(list, i, buffer + position, static_cast<int32_t>(room));
        if (size == -1) break;
        if (size < kNameSize || size > room) return -1;
        // Everything behind the record's name is words.
        if (!convertWords(buffer + position + kNameSize, size - kNameSize, *elementCode)) return -1;
        position += size;
        ++written;
    }
    storeWord(buffer, s->reference);
    storeWord(buffer + 4, written);
    // Just the 8 head bytes remain to be converted; the records were done in the loop, leaving out
    // their names.
    return finishEvent(36, agent, *elementCode, buffer, capacity, position, 8);
}

EVENT_ENCODER(32) { return encodeEventText(32, 4, agent, elementCode, source, buffer, capacity); }
EVENT_ENCODER(35) { return encodeEventText(35, 1, agent, elementCode, source, buffer, capacity); }

EVENT_ENCODER(33) {
    if (!eventArguments(source, buffer, capacity, elementCode)) return -1;
    const auto* s = static_cast<const AppEventValue*>(source);
    // The 0 in the middle is the form selector that appProtoDecodeEvent33 switches on.
    const int32_t words[3] = {s->reference, 0, s->value};
    return encodeEventWords(33, agent, elementCode, words, 3, buffer, capacity);
}

EVENT_ENCODER(282) {
    if (!eventArguments(source, buffer, capacity, elementCode)) return -1;
    const auto* s = static_cast<const AppEventPatientName*>(source);
    if (!bodyFits(capacity, 144)) return -1;
    storeWord(buffer, s->first);
    storeWord(buffer + 4, s->word);
    storeWord(buffer + 8, s->flag);
    storeWord(buffer + 12, s->last);
    // The name is copied as a whole fixed-size field and stays outside the 16 bytes that are
    // converted.
    std::memcpy(buffer + 16, s->name, sizeof s->name);
    return finishEvent(282, agent, *elementCode, buffer, capacity, 144, 16);
}

#undef EVENT_ENCODER

// ---- the event-encoder table --------------------------------------------------------------
namespace {
// The rows are not sorted by code, so a lookup has to compare codes row by row. Code 272 is
// present but leads to appProtoNoAction in place of an encoder from this group.
const AppEventEncoderEntry kEventEncoders[] = {
    {273, appProtoEncodeEvent273}, {274, appProtoEncodeEvent274}, {275, appProtoEncodeEvent275},
    {276, appProtoEncodeEvent276}, {277, appProtoEncodeEvent277}, {278, appProtoEncodeEvent278},
    {279, appProtoEncodeEvent279}, {280, appProtoEncodeEvent280}, {281, appProtoEncodeEvent281},
    {26, appProtoEncodeEvent26},   {27, appProtoEncodeEvent27},   {28, appProtoEncodeEvent28},
    {30, appProtoEncodeEvent30},   {48, appProtoEncodeEvent48},   {49, appProtoEncodeEvent49},
    {50, appProtoEncodeEvent50},   {31, appProtoEncodeEvent31},   {32, appProtoEncodeEvent32},
    {33, appProtoEncodeEvent33},   {34, appProtoEncodeEvent34},   {35, appProtoEncodeEvent35},
    {272, appProtoNoAction},       {282, appProtoEncodeEvent282},
};
// Fixes the number of rows; adding or removing one requires changing this figure as well.
static_assert(sizeof(kEventEncoders) / sizeof(kEventEncoders[0]) == 23);
}  // namespace

// The count is optional and a null pointer skips it. The table has static storage, so the returned
// pointer stays valid and must not be freed.
const AppEventEncoderEntry* appProtoEventEncoderTable(int32_t* count) {
    if (count != nullptr) *count = static_cast<int32_t>(sizeof(kEventEncoders) / sizeof(kEventEncoders[0]));
    return kEventEncoders;
}
