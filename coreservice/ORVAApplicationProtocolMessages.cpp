// Application protocol bodies of categories 1 (lists and attach), 2 (patient commands, replies
// and patient data) and 4 (drugs): the decoder rules and the encoders.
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

// Validates and converts received bodies for lists, patient commands and drugs, and builds the
// replies and data messages sent back. Most decoders are one line that hands sizes or a ListRule
// to a shared helper, which strips the header, checks the length and converts words in place; they
// return the body length or -1. The encoders settle the element code, check the room, store and
// convert the fields in the caller's buffer and finish with wrapCategory. Some replies are fixed
// to code 0, and there the body, the headers and the code handed back must agree.
constexpr int32_t kModeMax = 65536;

// Exactly `exact` bytes; `convertBytes` converted from `convertOffset`.
int decodeExact(ORVADataXBarMessage* m, int ec, int32_t exact, int32_t convertOffset, int32_t convertBytes) {
    int32_t len = stripHeader(m);
    // The exact length is established before any conversion, so the converted range is inside the
    // body as long as the caller's offset and byte count stay within `exact`.
    if (len != exact) return -1;
    if (!convertWords(m->data + convertOffset, convertBytes, ec)) return -1;
    return len;
}

// At least `minimum` bytes (more than `minimum - 1`); the first `convertBytes` converted.
int decodeAtLeast(ORVADataXBarMessage* m, int ec, int32_t minimum, int32_t convertBytes) {
    int32_t len = stripHeader(m);
    // This also catches a negative result of stripHeader. `minimum` must not be smaller than
    // `convertBytes`, or the conversion could run past the body.
    if (len < minimum) return -1;
    if (!convertWords(m->data, convertBytes, ec)) return -1;
    return len;
}

// Describes a counted list for decodeList. The two indexes must be below headWords, and
// itemConvert must not exceed itemSize, because only headWords and itemSize enter the length
// check. For example {2, 1, -1, 36, 4, true} means two head words with the count in the second, no
// mode, and 36-byte items whose first 4 bytes are converted.
struct ListRule {
    int32_t headWords;    // converted head words
    int32_t countIndex;   // which head word is the count
    int32_t modeIndex;    // which head word is a mode of 0..65536, or -1
    int32_t itemSize;     // bytes per item
    int32_t itemConvert;  // converted bytes at the start of each item
    bool exact;           // length must be head + count x item (else at least that)
};

// A counted list: head words, then count items. Count and length are compared in 64 bits; a
// negative count is refused.
int decodeList(ORVADataXBarMessage* m, int ec, const ListRule& rule) {
    int32_t len = stripHeader(m);
    if (len < 0) return -1;
    const int64_t head = 4 * static_cast<int64_t>(rule.headWords);
    if (len < head) return -1;
    uint8_t* d = m->data;
    // The head is converted as a whole first, since the mode and the count are read from it next.
    if (!convertWords(d, head, ec)) return -1;
    if (rule.modeIndex >= 0) {
        int32_t mode = loadWord(d + 4 * rule.modeIndex);
        if (mode < 0 || mode > kModeMax) return -1;
    }
    int32_t count = loadWord(d + 4 * rule.countIndex);
    if (count < 0) return -1;
    const int64_t need = head + static_cast<int64_t>(count) * rule.itemSize;
    // With a head of 8 and three 36-byte items `need` is 116. An exact rule accepts only 116, the
    // other kind also accepts more and leaves the surplus unconverted. Either way the items in the
    // loop below lie inside the body.
    if (rule.exact ? need != len : need > len) return -1;
    for (int64_t i = 0; i < count; ++i)
        if (!convertWords(d + head + i * rule.itemSize, rule.itemConvert, ec)) return -1;
    return len;
}

}  // namespace

// ---- generic rules ------------------------------------------------------------------------

int appProtoDecodeAnyBody(MessageEntry*, ORVADataXBarMessage* m, int) { return stripHeader(m); }
// The WordsN rules take bodies of precisely N bytes, all of them words. A longer body is refused,
// not cut.
int appProtoDecodeWords4(MessageEntry*, ORVADataXBarMessage* m, int ec) { return decodeExact(m, ec, 4, 0, 4); }
int appProtoDecodeWords8(MessageEntry*, ORVADataXBarMessage* m, int ec) { return decodeExact(m, ec, 8, 0, 8); }
int appProtoDecodeWords12(MessageEntry*, ORVADataXBarMessage* m, int ec) { return decodeExact(m, ec, 12, 0, 12); }
int appProtoDecodeWords16(MessageEntry*, ORVADataXBarMessage* m, int ec) { return decodeExact(m, ec, 16, 0, 16); }
// The AtLeastN rules convert the first N bytes and leave whatever follows untouched, which suits a
// fixed head with data of free length behind it.
int appProtoDecodeAtLeast4(MessageEntry*, ORVADataXBarMessage* m, int ec) { return decodeAtLeast(m, ec, 4, 4); }
int appProtoDecodeAtLeast8(MessageEntry*, ORVADataXBarMessage* m, int ec) { return decodeAtLeast(m, ec, 8, 8); }
int appProtoDecodeAtLeast12(MessageEntry*, ORVADataXBarMessage* m, int ec) { return decodeAtLeast(m, ec, 12, 12); }

// Sets no minimum length and does not insist on a multiple of four: of a 10-byte body the first 8
// bytes are converted, and 10 is still returned.
int appProtoDecodeWordsAnyLength(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    if (len < 0) return -1;
    // Whole words only: trailing bytes are left as they came.
    if (!convertWords(m->data, len - len % 4, ec)) return -1;
    return len;
}

// Refuses whatever arrives, without stripping the header or looking at the body.
int appProtoDecodeRefuse(MessageEntry*, ORVADataXBarMessage*, int) { return -1; }

// ---- category 1 ---------------------------------------------------------------------------

int appProtoDecodePatientList(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    // The count is the only head word. The rule is not exact, so bytes behind the last entry are
    // tolerated, and 16 bytes of an entry are converted.
    return decodeList(m, ec, ListRule{1, 0, -1, APP_LIST_ENTRY_SIZE, 16, false});
}

// Three words followed by 128 bytes that are kept as they came.
int appProtoDecodeAttachSimulator(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeExact(m, ec, 140, 0, 12);
}

// Accepts element code 0 only. The words sit in two groups, bytes 0 to 7 and 40 to 47; the 32
// bytes between them and those from 48 on are not converted. At least one byte must follow the
// second group, and a first word of 0 is refused.
int appProtoDecodeCompoundPatient(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    if (ec != 0) return -1;
    int32_t len = stripHeader(m);
    if (len <= 48) return -1;
    uint8_t* d = m->data;
    if (!convertWords(d, 8, ec) || !convertWords(d + 40, 8, ec)) return -1;
    if (loadWord(d) == 0) return -1;
    return len;
}

// ---- category 2 ---------------------------------------------------------------------------

int appProtoDecodeNamedIdList(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    // An item is one converted word and 32 bytes left alone. An empty list of just the 8 head
    // bytes passes.
    return decodeList(m, ec, ListRule{2, 1, -1, 36, 4, true});
}

// As the list above, but two words are converted at the start of an item, which makes it 40 bytes
// long.
int appProtoDecodeNamedValueList(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeList(m, ec, ListRule{2, 1, -1, 40, 8, true});
}

int appProtoDecodePatientValues(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    if (len < 12) return -1;
    uint8_t* d = m->data;
    if (!convertWords(d, 12, ec)) return -1;
    int32_t mode = loadWord(d + 4);
    int32_t count = loadWord(d + 8);
    if (mode < 0 || mode > kModeMax || count < 0) return -1;
    // The mode decides the item size. Three items need 12 + 12 = 24 bytes in mode 1 and 12 + 24 =
    // 36 in another mode. The items consist of words throughout, so everything behind the head is
    // converted in one go.
    const int64_t item = mode == 1 ? 4 : 8;
    if (12 + item * count != len) return -1;
    if (!convertWords(d + 12, len - 12, ec)) return -1;
    return len;
}

int appProtoDecodeSaveAsPatient(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    // A bare head is refused, so together with the length comparison below n is at least 1. Five
    // bytes of text make a body of 17.
    if (len <= 12) return -1;
    if (!convertWords(m->data, 12, ec)) return -1;
    int32_t n = loadWord(m->data + 8);
    if (n < 0 || 12 + static_cast<int64_t>(n) != len) return -1;
    return len;
}

int appProtoDecodeBookmarkPatient(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    if (len < 8) return -1;
    if (!convertWords(m->data, 8, ec)) return -1;
    int32_t n = loadWord(m->data + 4);
    // Here n may be 0, which leaves the 8 head bytes as the whole body; n = 5 needs 13.
    if (n < 0 || 8 + static_cast<int64_t>(n) != len) return -1;
    return len;
}

// Three head words with the count in the last of them, then items of three words that are
// converted completely.
int appProtoDecodeTripleList(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeList(m, ec, ListRule{3, 2, -1, 12, 12, true});
}

// The second word chooses how the drug is given, and the length rule follows from it. The four
// head words are converted in both forms; a name is never converted. Values other than 0 and 1 are
// refused.
int appProtoDecodeDrugPatient(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    int32_t len = stripHeader(m);
    if (len < 16) return -1;
    uint8_t* d = m->data;
    if (!convertWords(d, 16, ec)) return -1;
    switch (loadWord(d + 4)) {
    case 1:  // a drug id
        if (len != 20) return -1;
        if (!convertWords(d + 16, 4, ec)) return -1;
        return len;
    case 0: {  // a drug name: exactly one NUL, at the end
        if (len <= 16 || d[len - 1] != 0) return -1;
        // The scan is bounded by the body. The name "abc" gives 17 + 3 = 20 bytes. A NUL inside
        // the name stops the count early: four bytes holding "a", NUL, "b", NUL give 18 instead of
        // 20 and are refused. An empty name is accepted with 17 bytes.
        const size_t text = strnlen(reinterpret_cast<const char*>(d + 16), static_cast<size_t>(len - 16));
        if (17 + static_cast<int64_t>(text) != len) return -1;
        return len;
    }
    default:
        return -1;
    }
}

// Items are single words, so a count of 3 needs a body of 8 + 12 = 20 bytes.
int appProtoDecodeIdList(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeList(m, ec, ListRule{2, 1, -1, 4, 4, true});
}

// Accepts element code 0 only, wants at least one byte behind the three words and refuses a second
// word of 0. The bytes behind the words are passed on unconverted.
int appProtoDecodeApplyCondition(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    if (ec != 0) return -1;
    int32_t len = stripHeader(m);
    if (len <= 12) return -1;
    if (!convertWords(m->data, 12, ec)) return -1;
    if (loadWord(m->data + 4) == 0) return -1;
    return len;
}

// The layout that message 262 is encoded with: four converted words per 48-byte item, the other 32
// bytes left alone.
int appProtoDecodeValueRecordList(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeList(m, ec, ListRule{2, 1, -1, 48, 16, true});
}

// The layout that message 263 is encoded with, one word shorter per item than the rule above.
int appProtoDecodeNamedRecordList(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    return decodeList(m, ec, ListRule{2, 1, -1, 44, 12, true});
}

int appProtoDecodeSimulatorVersion(MessageEntry*, ORVADataXBarMessage* m, int ec) {
    // The words are at the end here: 128 unconverted bytes come first, then two words, together
    // 136.
    return decodeExact(m, ec, 136, 128, 8);
}

// ---- encoders -----------------------------------------------------------------------------
namespace {

// Checks pointers and leaves the element code alone. Resolving it is left to the callers because
// they use different fallbacks.
bool argumentsPresent(const void* source, const uint8_t* buffer, const int32_t* capacity, const int32_t* ec) {
    if (source == nullptr || buffer == nullptr || capacity == nullptr || ec == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return false;
    }
    return true;
}

// A body of `n` words: resolve, check room, write, convert, wrap.
int32_t encodeWords(uint8_t category, int32_t code, int32_t fallback, ProtocolAgentNode* agent, int32_t* ec,
                    const int32_t* words, int32_t n, uint8_t* buffer, int32_t* capacity) {
    // Reply encoders turn a null source into null `words` and rely on this check to report it.
    if (!argumentsPresent(words, buffer, capacity, ec)) return -1;
    if (!resolveElementCode(ec, fallback)) return -1;
    if (!bodyFits(capacity, 4 * n)) return -1;
    for (int32_t i = 0; i < n; ++i) storeWord(buffer + 4 * i, words[i]);
    // The words are stored first and converted once as a block. *ec may be read here because
    // resolveElementCode has already succeeded on it.
    if (!convertWords(buffer, 4 * n, *ec)) return -1;
    return wrapCategory(category, 4 * n, capacity, buffer, agent, code, *ec);
}

// Count word, then the array's entries each with its first `convert` bytes converted.
int32_t encodeEntries(uint8_t* out, ORVAArray* entries, int32_t count, int32_t size, int32_t convert, int ec) {
    // `out` points at the first entry; the count word is stored by the caller, who must also have
    // checked the room for count x size bytes. Conversion works on the copy, so the source array
    // keeps its values.
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* e = arrayElement(entries, i, size);
        if (e == nullptr) return -1;
        std::memcpy(out + static_cast<int64_t>(i) * size, e, static_cast<size_t>(size));
        if (!convertWords(out + static_cast<int64_t>(i) * size, convert, ec)) return -1;
    }
    return 0;
}

int32_t encodeListReply(int32_t code, bool headersZero, ProtocolAgentNode* agent, int32_t* ec,
                        const AppProtoListReplySource* source, uint8_t* buffer, int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, ec)) return -1;
    // A reply whose headers always travel in code 0 carries its body in code 0 too and hands 0
    // back: a body in 1, 2 or 4 under code-0 headers could not be read by the requester.
    if (headersZero) {
        *ec = 0;
    } else if (!resolveElementCode(ec, 0)) {
        return -1;
    }
    // An empty list is a valid reply here: count 0 and a body of 4 bytes.
    const int32_t count = arrayCount(source->entries);
    const int64_t body = 4 + static_cast<int64_t>(APP_LIST_ENTRY_SIZE) * count;
    if (!bodyFits(capacity, body)) return -1;
    storeWord(buffer, count);
    if (!convertWords(buffer, 4, *ec)) return -1;
    if (encodeEntries(buffer + 4, source->entries, count, APP_LIST_ENTRY_SIZE, 16, *ec) != 0) return -1;
    return wrapCategory(APP_CATEGORY_LIST, static_cast<int32_t>(body), capacity, buffer, agent, code,
                        headersZero ? 0 : *ec);
}

// Reference, count, then a non-empty list of fixed-size entries.
int32_t encodePatientList(int32_t code, int32_t fallback, int32_t size, int32_t convert, ProtocolAgentNode* agent,
                          int32_t* ec, const AppProtoPatientListSource* source, uint8_t* buffer, int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, ec)) return -1;
    if (!resolveElementCode(ec, fallback)) return -1;
    const int32_t count = arrayCount(source->entries);
    // Unlike the list replies, these messages are not sent without entries.
    if (count == 0) return -1;
    const int64_t body = 8 + static_cast<int64_t>(size) * count;
    if (!bodyFits(capacity, body)) return -1;
    storeWord(buffer, source->reference);
    storeWord(buffer + 4, count);
    if (!convertWords(buffer, 8, *ec)) return -1;
    // The 8 head bytes are already converted and the entries start behind them, so no byte is
    // converted twice.
    if (encodeEntries(buffer + 8, source->entries, count, size, convert, *ec) != 0) return -1;
    return wrapCategory(APP_CATEGORY_PATIENT, static_cast<int32_t>(body), capacity, buffer, agent, code, *ec);
}

}  // namespace

// Sends a single word in category 1 under the given code. `value` is a parameter of this function,
// and its address is good for the call because encodeWords copies the word into the buffer.
int32_t appProtoEncodeListValue(int32_t* capacity, uint8_t* buffer, ProtocolAgentNode* agent, int32_t* elementCode,
                                int32_t value, int32_t code) {
    if (capacity == nullptr || buffer == nullptr || elementCode == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    if (*capacity < 4) return -1;
    return encodeWords(APP_CATEGORY_LIST, code, 0, agent, elementCode, &value, 1, buffer, capacity);
}

// The value is read here to be passed on, so its pointer has to be checked before the call.
int32_t appProtoEncodeSetZEPPatientTypeReply(ProtocolAgentNode* agent, int32_t* elementCode, const int32_t* value,
                                             uint8_t* buffer, int32_t* capacity) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    return appProtoEncodeListValue(capacity, buffer, agent, elementCode, *value, 19);
}

int32_t appProtoEncodeGetPatientListReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                          const AppProtoListReplySource* source, uint8_t* buffer,
                                          int32_t* capacity) {
    // false lets the requested element code stand for both the body and the headers, once it has
    // been resolved.
    return encodeListReply(2, false, agent, elementCode, source, buffer, capacity);
}

int32_t appProtoEncodeGetSimulatorListReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                            const AppProtoListReplySource* source, uint8_t* buffer,
                                            int32_t* capacity) {
    // true forces code 0 on the body and the headers and writes 0 back through elementCode,
    // whatever the caller had put there.
    return encodeListReply(4, true, agent, elementCode, source, buffer, capacity);
}

int32_t appProtoEncodeLoadPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                       const AppProtoLoadPatientReplySource* source, uint8_t* buffer,
                                       int32_t* capacity) {
    if (source == nullptr || source->request == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    // The first word of the request is sent back in front of the new id. The request pointer must
    // still be valid at this point; it is not needed after the call.
    const int32_t words[2] = {source->request[0], source->newPatientId};
    return encodeWords(APP_CATEGORY_PATIENT, 257, 2, agent, elementCode, words, 2, buffer, capacity);
}

int32_t appProtoEncodeOpenPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                       const AppProtoOpenPatientReplySource* source, uint8_t* buffer,
                                       int32_t* capacity) {
    if (source == nullptr || source->request == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    // Two words of the request are returned here, ahead of the new id, where the load reply
    // returns one.
    const int32_t words[3] = {source->request[0], source->request[1], source->newPatientId};
    return encodeWords(APP_CATEGORY_PATIENT, 258, 2, agent, elementCode, words, 3, buffer, capacity);
}

int32_t appProtoEncodeStartPatientReply(ProtocolAgentNode* agent, int32_t* elementCode, const AppProtoWordPair* source,
                                        uint8_t* buffer, int32_t* capacity) {
    // A null source is passed on as null, not as the address of a member in it, so that
    // encodeWords can trace and refuse it.
    return encodeWords(APP_CATEGORY_PATIENT, 259, 2, agent, elementCode, source == nullptr ? nullptr : source->word,
                       2, buffer, capacity);
}

int32_t appProtoEncodeSavePatientReply(ProtocolAgentNode* agent, int32_t* elementCode, const AppProtoWordPair* source,
                                       uint8_t* buffer, int32_t* capacity) {
    return encodeWords(APP_CATEGORY_PATIENT, 266, 2, agent, elementCode, source == nullptr ? nullptr : source->word,
                       2, buffer, capacity);
}

int32_t appProtoEncodePatientMessage262(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoPatientListSource* source, uint8_t* buffer,
                                        int32_t* capacity) {
    // Entries are 48 bytes with 16 converted. Both numbers must stay equal to those in
    // appProtoDecodeValueRecordList.
    return encodePatientList(262, 0, 48, 16, agent, elementCode, source, buffer, capacity);
}

int32_t appProtoEncodePatientMessage263(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoPatientListSource* source, uint8_t* buffer,
                                        int32_t* capacity) {
    // Entries are 44 bytes with 12 converted, matching appProtoDecodeNamedRecordList.
    return encodePatientList(263, 0, 44, 12, agent, elementCode, source, buffer, capacity);
}

int32_t appProtoEncodePatientMessage284(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoPatientListSource* source, uint8_t* buffer,
                                        int32_t* capacity) {
    // Size and conversion are both 20, so these entries consist of words only.
    return encodePatientList(284, 2, 20, 20, agent, elementCode, source, buffer, capacity);
}

int32_t appProtoEncodePatientMessage8(ProtocolAgentNode* agent, int32_t* elementCode,
                                      const AppProtoPatientValuesSource* source, uint8_t* buffer,
                                      int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, elementCode)) return -1;
    if (!resolveElementCode(elementCode, 2)) return -1;
    const int32_t count = arrayCount(source->pairs);
    if (count == 0) return -1;
    const int64_t body = 12 + 8 * static_cast<int64_t>(count);
    if (!bodyFits(capacity, body)) return -1;
    storeWord(buffer, source->reference);
    storeWord(buffer + 4, source->mode);
    storeWord(buffer + 8, count);
    // The entries are copied with 0 bytes to convert because the next step converts the whole
    // body, head included. Converting them here as well would apply the conversion twice.
    if (encodeEntries(buffer + 12, source->pairs, count, 8, 0, *elementCode) != 0) return -1;
    if (!convertWords(buffer, body, *elementCode)) return -1;
    return wrapCategory(APP_CATEGORY_PATIENT, static_cast<int32_t>(body), capacity, buffer, agent, 8, *elementCode);
}

// The records are written by the list's own callbacks and may turn out fewer than announced. The
// head is therefore filled in after the loop with the number really written, and the body ends at
// the last record, not at the announced total.
int32_t appProtoEncodePatientMessage23(ProtocolAgentNode* agent, int32_t* elementCode,
                                       const AppProtoSerialisedSource* source, uint8_t* buffer, int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, elementCode)) return -1;
    const AppProtoSerialisingList* list = source->list;
    if (list == nullptr || list->count == nullptr || list->serialisedSize == nullptr || list->write == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    if (!resolveElementCode(elementCode, 2)) return -1;
    const int32_t count = list->count(list);
    if (count <= 0) return -1;
    const int64_t total = list->serialisedSize(list);
    if (total < 0 || !bodyFits(capacity, total + 8)) return -1;
    int64_t position = 8;
    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t room = *capacity - position;
        if (room < 0) return -1;
        int32_t size = list->write(list, i, buffer + position, static_cast<int32_t>(room));
        // -1 ends the list early and keeps the records written so far; another negative size, or
        // one larger than the room offered, fails the whole message.
        if (size == -1) break;
        if (size < 0 || size > room) return -1;
        position += size;
        ++written;
    }
    storeWord(buffer, source->reference);
    storeWord(buffer + 4, written);
    // Everything up to `position` is converted in one pass, so the callbacks must leave their
    // words unconverted. Event 36 differs: it converts record by record to leave the names out.
    if (!convertWords(buffer, position, *elementCode)) return -1;
    return wrapCategory(APP_CATEGORY_PATIENT, static_cast<int32_t>(position), capacity, buffer, agent, 23,
                        *elementCode);
}

int32_t appProtoEncodeSaveAsPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                         const AppProtoSaveAsReplySource* source, uint8_t* buffer,
                                         int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, elementCode)) return -1;
    // The text needs no terminator, since its length is given. A length of 0 is allowed as long as
    // the pointer is set.
    if (source->text == nullptr || source->textLength < 0) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    if (!resolveElementCode(elementCode, 0)) return -1;
    const int64_t body = 12 + static_cast<int64_t>(source->textLength);
    if (!bodyFits(capacity, body)) return -1;
    storeWord(buffer, source->patientId);
    storeWord(buffer + 4, source->value);
    storeWord(buffer + 8, source->textLength);
    if (!convertWords(buffer, 12, *elementCode)) return -1;
    // The text is copied as bytes behind the converted head. Five bytes of text give a body of 12
    // + 5 = 17.
    std::memcpy(buffer + 12, source->text, static_cast<size_t>(source->textLength));
    return wrapCategory(APP_CATEGORY_PATIENT, static_cast<int32_t>(body), capacity, buffer, agent, 267,
                        *elementCode);
}

namespace {
// {three floats, n, n bytes of text}: 16 + n bytes at `out`, converted. -1 when it does not fit
// in `room` bytes.
int64_t writeBookmark(uint8_t* out, int64_t room, const AppProtoBookmark* b, int ec) {
    const int64_t n = static_cast<int64_t>(std::strlen(b->text));
    // The fit is tested before anything is written, and the upper limit keeps the cast of n below
    // from changing its value. The text "abc" takes 16 + 3 = 19 bytes; its terminating NUL is not
    // sent.
    if (n > INT32_MAX || 16 + n > room) return -1;
    for (int i = 0; i < 3; ++i) storeFloat(out + 4 * i, b->value[i]);
    storeWord(out + 12, static_cast<int32_t>(n));
    if (!convertWords(out, 16, ec)) return -1;
    std::memcpy(out + 16, b->text, static_cast<size_t>(n));
    return 16 + n;
}
}  // namespace

int32_t appProtoEncodeBookmarkPatientReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                           const AppProtoBookmarkReplySource* source, uint8_t* buffer,
                                           int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, elementCode)) return -1;
    if (source->bookmark == nullptr || source->bookmark->text == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    *elementCode = 0;  // headers go in code 0, so the body must too (as reply 282)
    // Makes sure the patient id fits, and that the room passed to writeBookmark below is not
    // negative.
    if (*capacity < 4) return -1;
    storeWord(buffer, source->patientId);
    if (!convertWords(buffer, 4, *elementCode)) return -1;
    const int64_t size = writeBookmark(buffer + 4, *capacity - 4, source->bookmark, *elementCode);
    if (size < 0) return -1;
    // The size returned by writeBookmark leaves out the patient id, so its 4 bytes are added. The
    // last argument has to stay 0 to agree with the code the body was converted in.
    return wrapCategory(APP_CATEGORY_PATIENT, static_cast<int32_t>(4 + size), capacity, buffer, agent, 271, 0);
}

int32_t appProtoEncodeBookmarkListReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                        const AppProtoBookmarkListSource* source, uint8_t* buffer,
                                        int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, elementCode)) return -1;
    *elementCode = 0;  // this reply is always sent in network order
    const int32_t count = arrayCount(source->bookmarks);
    // A list without bookmarks is refused. The 8 bytes are the patient id and the count.
    if (count == 0 || *capacity < 8) return -1;
    storeWord(buffer, source->patientId);
    storeWord(buffer + 4, count);
    if (!convertWords(buffer, 8, 0)) return -1;
    // The total size is not known beforehand because the texts differ in length, so room is
    // checked bookmark by bookmark. One bookmark with the text "abc" ends at 8 + 4 + 19 = 31, and
    // a following one would start there, off a four-byte boundary.
    int64_t position = 8;
    for (int32_t i = 0; i < count; ++i) {
        const auto* b = reinterpret_cast<const AppProtoBookmark*>(
            arrayElement(source->bookmarks, i, static_cast<int32_t>(sizeof(AppProtoBookmark))));
        if (b == nullptr || b->text == nullptr) {
            CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
            return -1;
        }
        // Checked before the id is stored; writeBookmark checks only its own part, which starts
        // behind the id.
        if (*capacity - position < 4) return -1;
        storeWord(buffer + position, b->id);
        if (!convertWords(buffer + position, 4, 0)) return -1;
        position += 4;
        const int64_t size = writeBookmark(buffer + position, *capacity - position, b, 0);
        if (size < 0) return -1;
        position += size;
    }
    return wrapCategory(APP_CATEGORY_PATIENT, static_cast<int32_t>(position), capacity, buffer, agent, 282, 0);
}

int32_t appProtoEncodeTrainingCaseReply(ProtocolAgentNode* agent, int32_t* elementCode, const AppProtoWordQuad* source,
                                        uint8_t* buffer, int32_t* capacity) {
    return encodeWords(APP_CATEGORY_PATIENT, 336, 0, agent, elementCode, source == nullptr ? nullptr : source->word,
                       4, buffer, capacity);
}

int32_t appProtoEncodeSimulatorVersionReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                            const AppProtoSimulatorVersion* source, uint8_t* buffer,
                                            int32_t* capacity) {
    if (!argumentsPresent(source, buffer, capacity, elementCode)) return -1;
    if (!resolveElementCode(elementCode, 0)) return -1;
    if (!bodyFits(capacity, 136)) return -1;
    // The version text is copied as a complete fixed-size field, bypassing conversion. The two
    // words then go to offsets 128 and 132, where appProtoDecodeSimulatorVersion converts them.
    std::memcpy(buffer, source->version, sizeof source->version);
    storeWord(buffer + 128, source->word[0]);
    storeWord(buffer + 132, source->word[1]);
    if (!convertWords(buffer + 128, 8, *elementCode)) return -1;
    return wrapCategory(APP_CATEGORY_PATIENT, 136, capacity, buffer, agent, 337, *elementCode);
}

int32_t appProtoEncodeLoadSystemDrugReply(ProtocolAgentNode* agent, int32_t* elementCode,
                                          const AppProtoWordTriple* source, uint8_t* buffer, int32_t* capacity) {
    // Goes out in the drug category, unlike the patient replies with the same structure; the
    // fallback code is 2.
    return encodeWords(APP_CATEGORY_DRUG, 260, 2, agent, elementCode, source == nullptr ? nullptr : source->word, 3,
                       buffer, capacity);
}

// Encodes the four-word reply and puts it into an existing message. It returns the element code,
// not the length, which is found in message->length; -1 means failure. message->data must have
// room for the encoded reply, headers included.
int appProtoEncodeToRecord(ProtocolAgentNode* agent, const AppProtoWordQuad* source, ORVADataXBarMessage* message) {
    if (source == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE] = {};
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t elementCode = 0;
    int32_t length = appProtoEncodeTrainingCaseReply(agent, &elementCode, source, buffer, &capacity);
    if (length < 0) return -1;
    // Reached only after the encoding has succeeded in the local buffer, so a failure leaves the
    // message's data and length as they were.
    std::memcpy(message->data, buffer, static_cast<size_t>(length));
    message->length = length;
    return elementCode;
}
