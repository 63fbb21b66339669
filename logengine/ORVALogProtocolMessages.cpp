// The log protocol's message catalogue: record encoders of classes 1, 2, 3, 16, 32 and 112, the
// class-96 service messages, and the decoders of 3/2, 96/1-4 and 112.
#include "ORVALogProtocolMessages.h"

#include "ORVALogProtocolBody.h"
#include "ORVASimulationEvents.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>

using logproto::arrayCount;
using logproto::arrayData;
using logproto::convertWords;
using logproto::floatWordOf;
using logproto::kLogProtocolBodySource;
using logproto::loadWord;
using logproto::resolveConversion;
using logproto::storeWord;
using logproto::stripClassHeader;
using logproto::wordOf;

namespace {

// ---- encoder frame -------------------------------------------------------------------------

bool recordArguments(const int32_t* conversionType, const LogRecordDescriptor* d, const uint8_t* buffer,
                     const int32_t* capacity) {
    // The order of the tests matters: d and d->record are proved non-null before the next pointer
    // is read through them. The agent is not tested here. Encoders that read d->w(i) call this
    // first, so a null descriptor ends as a traced -1.
    if (conversionType == nullptr || d == nullptr || buffer == nullptr || capacity == nullptr ||
        d->record == nullptr || d->record->source == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return false;
    }
    return true;
}

// The payload must already lie at the start of buffer, converted, when this is called. Narrowing
// it to int32_t loses nothing, because callers have compared it with *capacity or hold it as an
// int32_t already. The log code's parts are passed separately, while the record itself supplies
// the rest.
int32_t frame(ProtocolAgentNode* agent, uint8_t logClass, int32_t code, const LogRecordDescriptor* d,
              uint8_t* buffer, int64_t payload, int32_t* capacity, int32_t* conversionType) {
    return wrapLogRecordMessage(agent, logClass, code, d->record, buffer, static_cast<int32_t>(payload), capacity,
                                conversionType);
}

// A payload of plain words, all converted.
int32_t encodeWords(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d, uint8_t* buffer,
                    int32_t* capacity, uint8_t logClass, int32_t code, std::initializer_list<uint32_t> words) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The size is worked out and compared before the first write, so a refused message leaves the
    // buffer untouched. The list {1, value} needs 8 bytes; a capacity of 7 gives -1.
    const int64_t payload = 4 * static_cast<int64_t>(words.size());
    if (payload > *capacity) return -1;
    // The conversion type is in/out: it is resolved through the pointer first and read back by
    // value for convertWords below. Reading it earlier could use an unresolved setting.
    if (!resolveConversion(conversionType)) return -1;
    int64_t at = 0;
    for (uint32_t w : words) {
        storeWord(buffer + at, w);
        at += 4;
    }
    // Conversion works in place on the bytes, so it has to follow the loop that stores the words
    // in host order. Converting before storing would be overwritten.
    if (!convertWords(buffer, payload, *conversionType)) return -1;
    return frame(agent, logClass, code, d, buffer, payload, capacity, conversionType);
}

// A word list {count, words}.
int32_t encodeWordList(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                       uint8_t* buffer, int32_t* capacity, uint8_t logClass, int32_t code,
                       std::initializer_list<uint32_t> words) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The list writer gets a copy of the capacity by pointer, so whatever it does with that copy,
    // frame still receives the caller's own figure for the whole message.
    int32_t room = *capacity;
    // The count travels separately from the words. For an empty list, as class 2 code 24 sends,
    // the writer is given 0 and a null pointer instead of the begin() of an empty list.
    const int32_t payload = writeLogWordList(static_cast<int32_t>(words.size()), words.size() > 0 ? words.begin() : nullptr,
                                             buffer, &room, conversionType);
    if (payload == -1) return -1;
    return frame(agent, logClass, code, d, buffer, payload, capacity, conversionType);
}

// An item list.
int32_t encodeItems(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d, uint8_t* buffer,
                    int32_t* capacity, uint8_t logClass, int32_t code, const LogItemDescriptor* items, int32_t count) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // As in encodeWordList, the item writer works on a copy, and the caller's capacity is kept for
    // the framing step.
    int32_t room = *capacity;
    const int32_t payload = writeLogItemList(items, count, buffer, &room, conversionType);
    if (payload == -1) return -1;
    return frame(agent, logClass, code, d, buffer, payload, capacity, conversionType);
}

// A text item: its bytes with the NUL. A text with no NUL within the capacity could not fit.
bool textItem(const char* text, int32_t capacity, LogItemDescriptor* item) {
    if (text == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return false;
    }
    // The scan stops at the capacity, so an unterminated text is not read beyond it. With a
    // capacity of 8, seven characters give n = 7 and an item of 8 bytes; eight characters give n =
    // 8 and are refused. A capacity of zero or less gives 0 >= 0 and is refused too.
    const size_t n = capacity > 0 ? strnlen(text, static_cast<size_t>(capacity)) : 0;
    if (n >= static_cast<size_t>(capacity > 0 ? capacity : 0)) return false;
    *item = LogItemDescriptor::block(static_cast<int32_t>(n + 1), text);
    return true;
}

// A block item of a length and bytes from the descriptor. A negative length is refused: -4 would
// otherwise send the pointer itself as an inline value.
bool blockItem(const LogWord& length, const LogWord& bytes, LogItemDescriptor* item) {
    // A length of 0 is accepted, whatever the pointer is, and yields an empty block. The refusal
    // of a negative length is silent here, unlike the null text in textItem, which is traced.
    const int32_t n = length.asInt();
    if (n < 0) return false;
    *item = LogItemDescriptor::block(n, bytes.asText());
    return true;
}

// A row payload: head words {first, n[, extra]}, then n rows of `outSize` bytes made from the
// array's `elementSize`-byte elements by `writeRow`, of which the first `convertedBytes` bytes
// are numbers.
struct RowLayout {
    // First head word: 3 in the layout that has an extra word, 2 in those without one. It has to
    // be chosen together with hasExtra, because encodeRows does not derive one from the other.
    uint32_t first;
    // Decides whether the head is 12 bytes or 8, and so where the first row starts.
    bool hasExtra;
    uint32_t extra;
    // Stride through the source array. encodeRows refuses an array whose own elementSize differs,
    // since its rows would then be read at wrong offsets.
    int32_t elementSize;
    // Stride in the message. It may differ from elementSize, as for the CTG samples, whose writer
    // rebuilds the row.
    int32_t outSize;
    // Length of the numeric prefix of a written row. Named entries use 4, so that the bytes behind
    // their first word go out unconverted; purely numeric rows use the whole row size.
    int32_t convertedBytes;
    // Fills one output row in host order; encodeRows converts the row afterwards, so a writer must
    // not convert anything itself.
    void (*writeRow)(uint8_t* out, const uint8_t* element, int32_t outSize);
};

// Copies outSize bytes, not elementSize, so a layout using this writer needs elements at least as
// long as its output rows.
void copyRow(uint8_t* out, const uint8_t* element, int32_t outSize) {
    std::memcpy(out, element, static_cast<size_t>(outSize));
}

// {second, FHR, MHR, UA}: UA is the element's byte behind the three words, alone in the low byte.
void ctgRow(uint8_t* out, const uint8_t* element, int32_t) {
    std::memcpy(out, element, 12);
    // Widening the single byte to a full word lets the whole 16-byte row be converted as four
    // words. A flags byte of 0x05 becomes the word 0x00000005, and none of the element's bytes
    // after it are sent.
    storeWord(out + 12, element[offsetof(LogCtgSample, flags)]);
}

int32_t encodeRows(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d, uint8_t* buffer,
                   int32_t* capacity, uint8_t logClass, int32_t code, ORVAArray* array, const RowLayout& layout) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    const int32_t n = arrayCount(array);
    const uint8_t* rows = arrayData(array, layout.elementSize);
    // Missing rows matter only when n is above 0, and the element size is compared only when there
    // is an array. An existing array with no elements therefore gives a message of head words
    // alone, with n = 0.
    if (n < 0 || (n > 0 && rows == nullptr) || (array != nullptr && array->elementSize != layout.elementSize)) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    const int64_t head = layout.hasExtra ? 12 : 8;
    // The product is formed in 64 bits because n comes from the array: 200,000,000 rows of 16
    // bytes exceed an int32_t and would wrap past the capacity test. For a normal case, 3 rows of
    // 16 behind an 8-byte head need 56 bytes.
    const int64_t payload = head + static_cast<int64_t>(n) * layout.outSize;
    if (payload > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    storeWord(buffer, layout.first);
    storeWord(buffer + 4, static_cast<uint32_t>(n));
    if (layout.hasExtra) storeWord(buffer + 8, layout.extra);
    // The head is converted apart from the rows, because a row may end in bytes that must stay as
    // they are. One conversion over the whole payload would scramble the text of named entries.
    if (!convertWords(buffer, head, *conversionType)) return -1;
    for (int64_t i = 0; i < n; ++i) {
        // Source and destination advance by their own strides. With a 12-byte head and 16-byte
        // output rows, row 2 starts at byte 12 + 2 * 16 = 44.
        uint8_t* out = buffer + head + i * layout.outSize;
        layout.writeRow(out, rows + i * layout.elementSize, layout.outSize);
        if (!convertWords(out, layout.convertedBytes, *conversionType)) return -1;
    }
    return frame(agent, logClass, code, d, buffer, payload, capacity, conversionType);
}

// The code of a shared entry, from the record's log code: -1 (trace) when the class differs or
// `accepts` refuses it.
int32_t codeOfRecord(const LogRecordDescriptor* d, uint8_t logClass, bool (*accepts)(int32_t)) {
    if (d == nullptr || d->record == nullptr) return -1;  // recordArguments traces
    // The log code holds the class in its top byte and the message code in the lower 24 bits:
    // 0x1000000E is class 16, code 14. Going through uint32_t keeps the shift free of sign
    // extension for classes of 128 and above.
    const auto logCode = static_cast<uint32_t>(d->record->code);
    const auto code = static_cast<int32_t>(logCode & 0xFFFFFFu);
    // accepts runs only once the class matches, so its argument is a code of that class. The
    // masked code cannot be negative, which keeps -1 free as the failure value.
    if ((logCode >> 24) != logClass || !accepts(code)) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    return code;
}

}  // namespace

// ---- class 1 -------------------------------------------------------------------------------

int32_t encodeLogClass1Msg1(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    // encodeRows makes the same check, but the layout and the array argument are read from d
    // before it is entered, so the check has to come here as well. The other row encoders follow
    // the same pattern.
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The one layout here with an extra head word: the message starts {3, n, w(1)} and the pairs
    // follow from byte 12. The array comes from w(2), as w(1) is taken by that extra word.
    const RowLayout layout{3, true, wordOf(d->w(1)), LOG_PHYSIOLOGY_PAIR_SIZE, LOG_PHYSIOLOGY_PAIR_SIZE,
                           LOG_PHYSIOLOGY_PAIR_SIZE, copyRow};
    return encodeRows(agent, conversionType, d, buffer, capacity, LOG_CLASS_PATIENT_DATA, 1, d->w(2).asArray(), layout);
}

int32_t encodeLogClass1Msg2(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // Elements are read at the size of the C++ structure but sent as 16 bytes, which is why this
    // layout needs ctgRow instead of copyRow.
    const RowLayout layout{2, false, 0, sizeof(LogCtgSample), 16, 16, ctgRow};
    return encodeRows(agent, conversionType, d, buffer, capacity, LOG_CLASS_PATIENT_DATA, 2, d->w(1).asArray(), layout);
}

int32_t encodeLogClass1Msg3(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // Rows are seven words of 4 bytes, all converted. Two samples make 8 + 2 * 28 = 64 bytes of
    // payload.
    const RowLayout layout{2, false, 0, sizeof(LogCtgVitalSigns), 28, 28, copyRow};
    return encodeRows(agent, conversionType, d, buffer, capacity, LOG_CLASS_PATIENT_DATA, 3, d->w(1).asArray(), layout);
}

int32_t encodeLogClass1Msg4(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // Four words per row, converted in full. The array must have been built with elements of
    // sizeof(LogNeckTractionSample), or encodeRows refuses it.
    const RowLayout layout{2, false, 0, sizeof(LogNeckTractionSample), 16, 16, copyRow};
    return encodeRows(agent, conversionType, d, buffer, capacity, LOG_CLASS_PATIENT_DATA, 4, d->w(1).asArray(), layout);
}

// ---- class 2 -------------------------------------------------------------------------------
namespace {

// These four sets share no code, so a class 2 record fits one shared encoder at most. Codes 8, 19,
// 23, 24 and 25 have encoders of their own, and 14 is in none of the sets. A code added here must
// stay out of the other sets.
bool isClass2Value(int32_t c) { return (c >= 1 && c <= 7) || c == 11; }
bool isClass2ValueBlock(int32_t c) { return c == 9 || c == 10 || c == 12 || c == 13; }
bool isClass2VariableList(int32_t c) { return c == 15 || c == 16 || c == 20 || c == 22; }
bool isClass2VariableValue(int32_t c) { return c == 17 || c == 18 || c == 21; }

}  // namespace

int32_t encodeLogClass2Value(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // One function serves eight codes, so the code is taken from the record instead of being
    // fixed. A record of another class or with a code outside the set is refused before anything
    // is written.
    const int32_t code = codeOfRecord(d, LOG_CLASS_APPLICATION, isClass2Value);
    if (code == -1) return -1;
    return encodeWordList(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, code, {wordOf(d->w(1))});
}

int32_t encodeLogClass2Msg8(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The message code is fixed at 8 here; the code inside the record is not compared with it, so
    // choosing the right encoder is up to the caller.
    return encodeWordList(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, 8,
                          {wordOf(d->w(1)), wordOf(d->w(2))});
}

int32_t encodeLogClass2ValueBlock(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                                  uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    const int32_t code = codeOfRecord(d, LOG_CLASS_APPLICATION, isClass2ValueBlock);
    if (code == -1) return -1;
    // The descriptor holds the value in w(1), the block's length in w(2) and its bytes in w(3). In
    // the message the value comes first as an inline word, then the block.
    const int32_t n = d->w(2).asInt();
    const char* bytes = d->w(3).asText();
    if (n <= 0 || bytes == nullptr) {  // an empty block has no message
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    const LogItemDescriptor items[2] = {LogItemDescriptor::inlineWord(wordOf(d->w(1))),
                                        LogItemDescriptor::block(n, bytes)};
    return encodeItems(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, code, items, 2);
}

int32_t encodeLogClass2VariableList(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                                    uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    const int32_t code = codeOfRecord(d, LOG_CLASS_APPLICATION, isClass2VariableList);
    if (code == -1) return -1;
    // Only the first 4 bytes of a named entry are converted; the remaining bytes are copied as
    // they stand, since changing their byte order would garble them.
    const RowLayout layout{2, false, 0, LOG_NAMED_ENTRY_SIZE, LOG_NAMED_ENTRY_SIZE, 4, copyRow};
    return encodeRows(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, code, d->w(1).asArray(),
                      layout);
}

int32_t encodeLogClass2VariableValue(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                                     uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    const int32_t code = codeOfRecord(d, LOG_CLASS_APPLICATION, isClass2VariableValue);
    if (code == -1) return -1;
    const char* name = d->w(3).asText();
    if (name == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // The name field has a fixed size, so the payload does not depend on the name: 12 bytes of
    // words plus 32 make 44.
    constexpr int64_t payload = 12 + LOG_NAME_FIELD;
    if (payload > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    // The leading 3 covers the two numbers and the name that follow. Both numbers go through
    // floatWordOf, unlike the plain wordOf of encodeLogClass2Value.
    storeWord(buffer, 3);
    storeWord(buffer + 4, floatWordOf(d->w(1)));
    storeWord(buffer + 8, floatWordOf(d->w(2)));
    // Conversion stops at the 12 bytes of words; the name behind them is text and has no byte
    // order.
    if (!convertWords(buffer, 12, *conversionType)) return -1;
    // A name of 32 characters or more keeps its first 31 and a terminator; the rest of the field
    // is zero, so no stale bytes of the buffer travel.
    const size_t n = strnlen(name, LOG_NAME_FIELD - 1);
    // Clearing must come before the copy. As n is at most 31, the last byte of the field stays
    // zero and the name is terminated: a name of 5 characters is followed by 27 zero bytes.
    std::memset(buffer + 12, 0, LOG_NAME_FIELD);
    std::memcpy(buffer + 12, name, n);
    return frame(agent, LOG_CLASS_APPLICATION, code, d, buffer, payload, capacity, conversionType);
}

int32_t encodeLogClass2Msg19(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    LogItemDescriptor items[2] = {LogItemDescriptor::inlineWord(wordOf(d->w(1))), {}};
    const int32_t n = d->w(2).asInt();
    const char* bytes = d->w(3).asText();
    // The block is optional here. A length of zero or less, or a null pointer, drops it and sends
    // a list of one item, where encodeLogClass2ValueBlock would refuse the record.
    const int32_t count = n > 0 && bytes != nullptr ? 2 : 1;
    if (count == 2) items[1] = LogItemDescriptor::block(n, bytes);
    return encodeItems(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, 19, items, count);
}

int32_t encodeLogClass2Msg23(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    return encodeWordList(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, 23,
                          {wordOf(d->w(1)), wordOf(d->w(2))});
}

int32_t encodeLogClass2Msg24(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    // Nothing is read from d before encodeWordList makes its own check, so none is needed here.
    // The message is an empty word list inside the record's frame.
    return encodeWordList(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, 24, {});
}

int32_t encodeLogClass2Msg25(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    return encodeWordList(agent, conversionType, d, buffer, capacity, LOG_CLASS_APPLICATION, 25, {wordOf(d->w(1))});
}

// ---- class 3 -------------------------------------------------------------------------------

int32_t encodeLogClass3Msg1(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The first value goes through floatWordOf and the second is sent as the word it is, so the
    // two must not be swapped. The third slot stays empty until the text has been measured.
    LogItemDescriptor items[3] = {LogItemDescriptor::inlineWord(floatWordOf(d->w(1))),
                                  LogItemDescriptor::inlineWord(wordOf(d->w(2))), {}};
    // This bounds the text alone by the capacity. Whether text, values and list overhead fit
    // together is decided later by writeLogItemList, whose -1 is passed on.
    if (!textItem(d->w(3).asText(), *capacity, &items[2])) return -1;
    return encodeItems(agent, conversionType, d, buffer, capacity, LOG_CLASS_TEXT, 1, items, 3);
}

int32_t encodeLogClass3Msg2(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The message order differs from the descriptor order: w(1), w(2), the text of w(3), the block
    // of w(5) and w(6), then the value w(4), then the block of w(7) and w(8). decodeLogClass3Msg2
    // walks the items in this same order, so a change here needs one there.
    LogItemDescriptor items[6] = {LogItemDescriptor::inlineWord(floatWordOf(d->w(1))),
                                  LogItemDescriptor::inlineWord(wordOf(d->w(2))),
                                  {},
                                  {},
                                  LogItemDescriptor::inlineWord(wordOf(d->w(4))),
                                  {}};
    if (!textItem(d->w(3).asText(), *capacity, &items[2])) return -1;
    // Both lengths are tested before any encoding starts, so a negative one leaves the buffer
    // unwritten.
    if (!blockItem(d->w(5), d->w(6), &items[3]) || !blockItem(d->w(7), d->w(8), &items[5])) return -1;
    return encodeItems(agent, conversionType, d, buffer, capacity, LOG_CLASS_TEXT, 2, items, 6);
}

int32_t encodeLogClass3Msg3(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                            uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    LogItemDescriptor item{};
    if (!textItem(d->w(1).asText(), *capacity, &item)) return -1;
    return encodeItems(agent, conversionType, d, buffer, capacity, LOG_CLASS_TEXT, 3, &item, 1);
}

// ---- class 16 ------------------------------------------------------------------------------
namespace {

// The shapes follow the simulator events' payload kinds: one value or two.
bool isClass16Value(int32_t c) { return simEventKind(c) == SIM_EVENT_KIND_VALUE && c != 2 && c != 5; }
// These four codes are taken by number without asking simEventKind. The generic set below starts
// at 14, so the two pair encoders do not overlap.
bool isClass16Pair(int32_t c) { return c >= 6 && c <= 9; }
// Follows the event table: a code from 14 up is accepted as soon as simEventKind reports it as a
// pair, with no change needed here.
bool isClass16Generic(int32_t c) { return c >= 14 && simEventKind(c) == SIM_EVENT_KIND_PAIR; }

// The CPR report's integer values (1-based positions among its 35), from the report's own layout.
static_assert(LOG_CPR_VALUE_COUNT * 4 == sizeof(SimCPRReportBody));
// Turns a byte offset into a 1-based word position: offset 0 gives 1 and offset 36 gives 10. It
// relies on the report consisting of 4-byte values, which the size assertion above supports.
constexpr int cprPosition(size_t offset) { return static_cast<int>(offset / 4) + 1; }
constexpr int kCprIntegers[] = {
    cprPosition(offsetof(SimCPRReportBody, sessionNumber)), cprPosition(offsetof(SimCPRReportBody, reportNumber)),
    cprPosition(offsetof(SimCPRReportBody, compressions60)), cprPosition(offsetof(SimCPRReportBody, ventilations60)),
    cprPosition(offsetof(SimCPRReportBody, compressions)),   cprPosition(offsetof(SimCPRReportBody, ventilations))};
// Pins the positions that go over the wire. Moving one of these fields within the report structure
// then stops the build instead of silently sending an integer as a float, or the reverse.
static_assert(kCprIntegers[0] == 1 && kCprIntegers[1] == 3 && kCprIntegers[2] == 10 && kCprIntegers[3] == 13 &&
              kCprIntegers[4] == 25 && kCprIntegers[5] == 32);

bool cprIsInteger(int position) {
    for (int p : kCprIntegers)
        if (p == position) return true;
    return false;
}

}  // namespace

int32_t encodeLogClass16Msg1(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The leading 2 is the number of values behind it, giving a payload of 12 bytes. Class 16
    // messages put this count into the word list themselves, because encodeWords adds none.
    return encodeWords(agent, conversionType, d, buffer, capacity, LOG_CLASS_SIMULATION, 1,
                       {2, floatWordOf(d->w(1)), floatWordOf(d->w(2))});
}

int32_t encodeLogClass16Msg2(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // Code 2 is kept out of isClass16Value because its value goes through floatWordOf, whereas the
    // shared encoder sends the word unchanged.
    return encodeWords(agent, conversionType, d, buffer, capacity, LOG_CLASS_SIMULATION, 2, {1, floatWordOf(d->w(1))});
}

int32_t encodeLogClass16Msg5(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    return encodeWords(agent, conversionType, d, buffer, capacity, LOG_CLASS_SIMULATION, 5, {1, wordOf(d->w(1))});
}

int32_t encodeLogClass16Msg29(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                              uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // One count word and 35 values: 4 + 4 * 35 = 144 bytes, whatever the record contains.
    constexpr int64_t payload = 4 + 4 * LOG_CPR_VALUE_COUNT;
    if (payload > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    storeWord(buffer, LOG_CPR_VALUE_COUNT);
    // Word 0 of the payload is the count, so i serves both as the 1-based position and as the word
    // index: value 10 lies at byte 40. Starting at 0 would overwrite the count and shift the
    // integer positions.
    for (int i = 1; i <= LOG_CPR_VALUE_COUNT; ++i) {
        // The shared request record holds LOG_WRITE_REQUEST_WORDS values; a value it has no room
        // for is sent as 0 rather than read past the record.
        const LogWord w = i <= LOG_WRITE_REQUEST_WORDS ? d->w(i) : LogWord{};
        // The six count-like positions are sent as integers and the others as float words. The
        // choice depends on the position alone, since a LogWord is read here without any type of
        // its own.
        storeWord(buffer + 4 * i, cprIsInteger(i) ? static_cast<uint32_t>(w.asInt()) : floatWordOf(w));
    }
    if (!convertWords(buffer, payload, *conversionType)) return -1;
    return frame(agent, LOG_CLASS_SIMULATION, 29, d, buffer, payload, capacity, conversionType);
}

int32_t encodeLogClass16Value(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                              uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    const int32_t code = codeOfRecord(d, LOG_CLASS_SIMULATION, isClass16Value);
    if (code == -1) return -1;
    return encodeWords(agent, conversionType, d, buffer, capacity, LOG_CLASS_SIMULATION, code, {1, wordOf(d->w(1))});
}

int32_t encodeLogClass16PairEvent(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                                  uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The code is validated against the 6 to 9 set before it is written into the message, so a
    // record of the generic range is refused here even though its payload would look the same.
    const int32_t code = codeOfRecord(d, LOG_CLASS_SIMULATION, isClass16Pair);
    if (code == -1) return -1;
    return encodeWords(agent, conversionType, d, buffer, capacity, LOG_CLASS_SIMULATION, code,
                       {2, wordOf(d->w(1)), wordOf(d->w(2))});
}

int32_t encodeLogClass16GenericEvent(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                                     uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // Same payload as encodeLogClass16PairEvent, with the code accepted by event kind instead of
    // by a fixed range.
    const int32_t code = codeOfRecord(d, LOG_CLASS_SIMULATION, isClass16Generic);
    if (code == -1) return -1;
    return encodeWords(agent, conversionType, d, buffer, capacity, LOG_CLASS_SIMULATION, code,
                       {2, wordOf(d->w(1)), wordOf(d->w(2))});
}

// ---- class 32 ------------------------------------------------------------------------------
namespace {

// Codes 1 and 12 are left out because they have encoders with other payload shapes.
bool isClass32Value(int32_t c) {
    return c == 2 || c == 4 || c == 7 || c == 10 || c == 257 || c == 258 || c == 261;
}

}  // namespace

int32_t encodeLogClass32Msg1(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // Reading starts at w(2): this encoder does not send w(1). The two blocks take their length
    // and bytes from w(3), w(4) and from w(5), w(6), and either may be empty.
    LogItemDescriptor items[3] = {LogItemDescriptor::inlineWord(floatWordOf(d->w(2))), {}, {}};
    if (!blockItem(d->w(3), d->w(4), &items[1]) || !blockItem(d->w(5), d->w(6), &items[2])) return -1;
    return encodeItems(agent, conversionType, d, buffer, capacity, LOG_CLASS_SCENARIO, 1, items, 3);
}

int32_t encodeLogClass32Msg12(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                              uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // Same entry layout as encodeLogClass2VariableList, with the first word of an entry converted
    // and the rest copied. The array is in w(2) here, not in w(1).
    const RowLayout layout{2, false, 0, LOG_NAMED_ENTRY_SIZE, LOG_NAMED_ENTRY_SIZE, 4, copyRow};
    return encodeRows(agent, conversionType, d, buffer, capacity, LOG_CLASS_SCENARIO, 12, d->w(2).asArray(), layout);
}

int32_t encodeLogClass32Value(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                              uint8_t* buffer, int32_t* capacity) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    const int32_t code = codeOfRecord(d, LOG_CLASS_SCENARIO, isClass32Value);
    if (code == -1) return -1;
    return encodeWords(agent, conversionType, d, buffer, capacity, LOG_CLASS_SCENARIO, code, {1, wordOf(d->w(2))});
}

// ---- class 112 -----------------------------------------------------------------------------

int32_t encodeLogClass112Message(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                                 uint8_t* buffer, int32_t* capacity, int32_t code) {
    if (!recordArguments(conversionType, d, buffer, capacity)) return -1;
    // The code comes from the caller, not from the record, so it is checked here: this function
    // can also be called directly, without the two wrappers below.
    if (code != 1 && code != 2) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    LogItemDescriptor item{};
    if (!blockItem(d->w(1), d->w(2), &item)) return -1;
    return encodeItems(agent, conversionType, d, buffer, capacity, LOG_CLASS_EXTERNAL, code, &item, 1);
}

int32_t encodeLogClass112Msg1(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                              uint8_t* buffer, int32_t* capacity) {
    return encodeLogClass112Message(agent, conversionType, d, buffer, capacity, 1);
}

int32_t encodeLogClass112Msg2(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* d,
                              uint8_t* buffer, int32_t* capacity) {
    return encodeLogClass112Message(agent, conversionType, d, buffer, capacity, 2);
}

// ---- class 96 ------------------------------------------------------------------------------

int32_t encodeLogServiceMessage(ProtocolAgentNode* agent, int32_t* conversionType, const LogServiceDescriptor* d,
                                uint8_t* buffer, int32_t* capacity, int32_t code) {
    // Service messages carry no log record, so recordArguments does not apply and the code is
    // checked along with the pointers. The agent is again left untested.
    if (conversionType == nullptr || d == nullptr || buffer == nullptr || capacity == nullptr ||
        (code != LOG_SERVICE_REGISTER && code != LOG_SERVICE_UNREGISTER && code != LOG_SERVICE_REGISTER_REPLY)) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // Stays 0 for unregister and the register reply, whose payload is just the 4-byte subscriber
    // id. Only a registration carries a data block.
    int32_t l = 0;
    if (code == LOG_SERVICE_REGISTER) {
        if (d->data == nullptr) {
            CS_ARGCHECK_TRACE(kLogProtocolBodySource);
            return -1;
        }
        // The block's first word is its own length in bytes, counting that word too. It is read
        // before conversion, so the caller must supply it in host order; memcpy makes no demand on
        // the alignment of d->data.
        std::memcpy(&l, d->data, sizeof l);
        if (l < LOG_DATA_BLOCK_MIN) {  // the block's two words are converted
            CS_ARGCHECK_TRACE(kLogProtocolBodySource);
            return -1;
        }
    }
    // A registration with a block of 40 bytes needs 4 + 40 = 44. The sum is made in 64 bits, so a
    // length close to INT32_MAX cannot wrap and pass the test below.
    const int64_t payload = 4 + static_cast<int64_t>(l);
    if (payload > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    storeWord(buffer, static_cast<uint32_t>(d->subscriberId));
    if (l > 0) std::memmove(buffer + 4, d->data, static_cast<size_t>(l));
    // With a block, 12 bytes are words: the subscriber id and the block's first two words. The
    // rest of the block goes out as supplied. Without a block there is the id alone.
    if (!convertWords(buffer, l > 0 ? 12 : 4, *conversionType)) return -1;
    // The plain wrapper is used instead of frame, because there is no record from which a stamp or
    // key could be taken.
    return wrapLogMessage(agent, LOG_CLASS_SERVICE, code, buffer, static_cast<int32_t>(payload), capacity,
                          *conversionType);
}

int32_t encodeLogClass96Msg1(ProtocolAgentNode* agent, int32_t* conversionType, const LogServiceDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    return encodeLogServiceMessage(agent, conversionType, d, buffer, capacity, LOG_SERVICE_REGISTER);
}

int32_t encodeLogClass96Msg2(ProtocolAgentNode* agent, int32_t* conversionType, const LogServiceDescriptor* d,
                             uint8_t* buffer, int32_t* capacity) {
    return encodeLogServiceMessage(agent, conversionType, d, buffer, capacity, LOG_SERVICE_UNREGISTER);
}

int32_t encodeLogClass96Msg257(ProtocolAgentNode* agent, int32_t* conversionType, const LogServiceDescriptor* d,
                               uint8_t* buffer, int32_t* capacity) {
    return encodeLogServiceMessage(agent, conversionType, d, buffer, capacity, LOG_SERVICE_REGISTER_REPLY);
}

int32_t encodeLogClassListReply(ProtocolAgentNode* agent, int32_t* conversionType,
                                const LogClassListReplyDescriptor* d, uint8_t* buffer, int32_t* capacity) {
    if (conversionType == nullptr || d == nullptr || buffer == nullptr || capacity == nullptr ||
        d->record == nullptr || d->patientId == LOG_NO_ID) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    int32_t n = 0;
    const uint8_t* classes = nullptr;
    // A count of LOG_NO_ID marks a reply without a class list: n stays 0 and the array is not
    // looked at. With any other count, the number sent comes from the array and the descriptor's
    // own figure is ignored.
    if (d->count != LOG_NO_ID) {
        n = arrayCount(d->classes);
        classes = arrayData(d->classes, 1);
        if (n < 1 || classes == nullptr) {  // a reply needs at least one accepted class
            CS_ARGCHECK_TRACE(kLogProtocolBodySource);
            return -1;
        }
    }
    // Three head words and one byte per class: 3 classes give 15 bytes. decodeLogClassList demands
    // exactly this length, so padding must not be added.
    const int64_t payload = 12 + static_cast<int64_t>(n);
    if (payload > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    int32_t subscriberId;
    // The record is untyped here, and the subscriber id is taken from its bytes 4 to 7. The record
    // must be at least 8 bytes long and keep the id at that offset.
    std::memcpy(&subscriberId, static_cast<const uint8_t*>(d->record) + 4, sizeof subscriberId);
    storeWord(buffer, static_cast<uint32_t>(subscriberId));
    storeWord(buffer + 4, static_cast<uint32_t>(d->patientId));
    // The third word is either the class count or LOG_NO_ID itself, which is how a receiver tells
    // the reply without a list apart.
    storeWord(buffer + 8, static_cast<uint32_t>(d->count == LOG_NO_ID ? LOG_NO_ID : n));
    if (n > 0) std::memcpy(buffer + 12, classes, static_cast<size_t>(n));
    // The class list consists of single bytes and needs no conversion, so only the three head
    // words are converted.
    if (!convertWords(buffer, 12, *conversionType)) return -1;
    return wrapLogMessage(agent, LOG_CLASS_SERVICE, LOG_SERVICE_SUBSCRIBE_REPLY, buffer, static_cast<int32_t>(payload),
                          capacity, *conversionType);
}

int32_t encodeLogClass96Msg259(ProtocolAgentNode* agent, int32_t* conversionType, const LogClassListReplyDescriptor* d,
                               uint8_t* buffer, int32_t* capacity) {
    return encodeLogClassListReply(agent, conversionType, d, buffer, capacity);
}

// ---- decoders ------------------------------------------------------------------------------
namespace {

// Steps through a received payload of `length` bytes; every step is checked against it.
struct Cursor {
    // Not const, because the words are converted in place: after decoding, the message itself
    // holds host-order values.
    uint8_t* data;
    int64_t length;
    // Offset of the next unread byte. It moves only after a step has passed its check, so a failed
    // step leaves it where it was.
    int64_t at = 0;
    int conversionType;

    // Converts the next `bytes` bytes of words in place and steps over them.
    bool words(int64_t bytes) {
        // The bounds test stands first so that convertWords is not reached for bytes outside the
        // payload. Words already stepped over must not be passed again, as they would be converted
        // a second time.
        if (at + bytes > length || !convertWords(data + at, bytes, conversionType)) return false;
        at += bytes;
        return true;
    }
    // The offset counts from the payload's start, not from at, and is not checked. It must point
    // to a word that words() has already stepped over, otherwise the value is unconverted or out
    // of bounds.
    int32_t wordAt(int64_t offset) const { return static_cast<int32_t>(loadWord(data + offset)); }
    // Steps over the n bytes that a length word (already converted) counts; they must lie
    // within the payload.
    bool skipBlock(int32_t n) {
        // The sum is 64-bit because at is, so a length near INT32_MAX cannot wrap round the test.
        // With 10 bytes left, n = 10 passes, n = 11 fails and n = 0 moves nothing.
        if (n < 0 || at + n > length) return false;
        at += n;
        return true;
    }
    // The stamp and the key at the payload's start.
    bool frame() {
        if (length < LOG_DATA_BLOCK_MIN) return false;
        const int32_t stamp = decodeLogRecordStamp(data, static_cast<int32_t>(length), conversionType);
        if (stamp == -1) return false;
        // The stamp decoder returns the number of bytes it took, and the key starts right behind
        // them. That is why the stamp has to be decoded first.
        at = stamp;
        // The remaining length is checked before the key decoder sees it, so that the fixed
        // advance by LOG_RECORD_KEY_SIZE below cannot leave the payload.
        if (length - at < LOG_RECORD_KEY_SIZE) return false;
        if (decodeLogRecordKey(data + at, static_cast<int32_t>(length - at), conversionType) == -1) return false;
        at += LOG_RECORD_KEY_SIZE;
        return true;
    }
};

}  // namespace

int decodeLogClass96Msg1(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    // Runs before the cursor is set up, so that m->data and the length are both taken after the
    // class header has been dealt with. The other decoders keep the same order.
    const int32_t length = stripClassHeader(m);
    if (length == -1) return -1;
    Cursor c{m->data, length, 0, conversionType};
    // Mirrors encodeLogServiceMessage: the subscriber id and the block's first two words are
    // converted, the rest of the block is left alone.
    if (!c.words(12)) return -1;
    const int32_t l = c.wordAt(4);
    // The block's length counts from byte 4, behind the subscriber id. A payload of 44 bytes holds
    // a block of up to 40; a smaller l is accepted and leaves bytes after the block.
    if (l < LOG_DATA_BLOCK_MIN || 4 + static_cast<int64_t>(l) > length) return -1;
    return length;
}

int decodeLogClass96Msg2(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    const int32_t length = stripClassHeader(m);
    if (length == -1) return -1;
    Cursor c{m->data, length, 0, conversionType};
    // The subscriber id is the sole word needed. A payload shorter than 4 bytes fails, and a
    // longer one is accepted with its further bytes unconverted.
    return c.words(4) ? length : -1;
}

int decodeLogClassList(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    const int32_t length = stripClassHeader(m);
    if (length == -1) return -1;
    Cursor c{m->data, length, 0, conversionType};
    if (!c.words(12)) return -1;
    const int32_t n = c.wordAt(8);
    // The marker for no class list is tested before n is used as a count. Such a message must end
    // right after the three head words.
    if (n == LOG_NO_ID) return length == 12 ? length : -1;
    // The length must match exactly, not merely suffice: n = 3 needs 15 bytes, and 14 or 16 are
    // refused. A count of 0 with 12 bytes passes here.
    return n >= 0 && 12 + static_cast<int64_t>(n) == length ? length : -1;
}

int decodeLogClass112Message(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    const int32_t length = stripClassHeader(m);
    if (length == -1) return -1;
    Cursor c{m->data, length, 0, conversionType};
    if (!c.frame() || !c.words(8)) return -1;
    // The second of the two words just converted is the block's length, and it lies 4 bytes before
    // the cursor. The argument is evaluated before skipBlock moves at, so it reads the right word.
    return c.skipBlock(c.wordAt(c.at - 4)) ? length : -1;
}

int decodeLogClass3Msg2(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    const int32_t length = stripClassHeader(m);
    if (length == -1) return -1;
    Cursor c{m->data, length, 0, conversionType};
    // The stamp and key come first and set the cursor; the offsets after them are relative to
    // where they end.
    if (!c.frame()) return -1;
    if (!c.words(12)) return -1;                                   // count, #1, #2
    // A length word has to be converted before it is read, and skipped before the next one can be
    // found. No padding is stepped over: a block of 5 bytes puts the next length word 5 bytes on,
    // possibly unaligned.
    if (!c.words(4) || !c.skipBlock(c.wordAt(c.at - 4))) return -1;  // the name
    if (!c.words(4) || !c.skipBlock(c.wordAt(c.at - 4))) return -1;  // the first block
    // Eight bytes are converted because an inline value precedes the length word; the value is
    // stepped over and the length is again the last 4 bytes.
    if (!c.words(8) || !c.skipBlock(c.wordAt(c.at - 4))) return -1;  // #4, the second block
    return length;
}
