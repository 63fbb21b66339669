// Simulation protocol: the value word, headers and class wraps, class 2 encoders, the decoders
// of classes 2 and 4, the class tables and the agent tree.
#include "ORVASimulationProtocol.h"

#include "ORVAApplicationProtocol.h"
#include "ORVASESimProtoAction.h"
#include "ORVASimulationEvents.h"
#include "ORVASimulationProtocolBody.h"

#include <cmath>
#include <cstring>
#include <iterator>

using simproto::arrayCount;
using simproto::arrayData;
using simproto::convertWords;
using simproto::kSimulationProtocolBodySource;
using simproto::loadWord;
using simproto::resolveConversion;
using simproto::storeWord;
using simproto::stripHeader;

// ---- the value word -----------------------------------------------------------------------

uint32_t simProtoValueWord(int32_t scale, float value) {
    // Scale 0 sends the float's bit pattern; any other scale sends a signed integer truncated
    // toward zero. With scale 100, 1.5 becomes 150 and -1.5 becomes -150, word 0xFFFFFF6A. The
    // receiver must know the scale, since the word does not tell which form it has.
    uint32_t bits;
    if (scale == 0) {
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    // The product in single precision, as the peers compute it; converting a value outside the
    // int32 range is undefined, so it saturates (NaN carries no number: 0).
    const float product = static_cast<float>(scale) * value;
    int32_t scaled;
    // NaN is tested first because it fails both comparisons and would reach the cast. The upper
    // bound is 2^31 because INT32_MAX has no exact float, and from 2^31 on the cast is undefined.
    if (std::isnan(product))
        scaled = 0;
    else if (product >= 2147483648.0f)
        scaled = INT32_MAX;
    else if (product <= -2147483648.0f)
        scaled = INT32_MIN;
    else
        scaled = static_cast<int32_t>(product);
    return static_cast<uint32_t>(scaled);
}

// Inverse of simProtoValueWord for the same scale. The word is read as signed before dividing, so
// 0xFFFFFF6A with scale 100 gives -1.5; unsigned it would be about 42.9 million. Fractions cut off
// on encoding do not come back, and integers beyond 2^24 may be rounded.
float simProtoValueFromWord(int32_t scale, uint32_t word) {
    if (scale == 0) {
        float value;
        std::memcpy(&value, &word, sizeof value);
        return value;
    }
    return static_cast<float>(static_cast<int32_t>(word)) / static_cast<float>(scale);
}

// ---- headers and wraps --------------------------------------------------------------------

int simProtoSetHeader(void* header, int32_t simClass, int32_t code) {
    if (header == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    // Fills two four-byte groups: protocol id, class and the no-code mark at 0 to 3, and the leaf
    // code's group at 8 to 11. Bytes 4 to 7 stay untouched for simProtoPrependHeader, which puts
    // the total length there. Both codes are stored in 16 bits and host byte order, so a code
    // above 65535 loses its upper bits.
    auto* p = static_cast<uint8_t*>(header);
    const uint16_t noCode = PROTOCOL_CODE_NONE;
    const auto leafCode = static_cast<uint16_t>(code);
    p[0] = SIM_PROTOCOL_ID;
    p[1] = static_cast<uint8_t>(simClass);
    std::memcpy(p + 2, &noCode, sizeof noCode);
    p[8] = 0;
    p[9] = PROTOCOL_ID_NONE;
    std::memcpy(p + 10, &leafCode, sizeof leafCode);
    return 0;
}

int32_t simProtoPrependHeader(int32_t simClass, int32_t code, uint8_t* buffer, int32_t payloadLength,
                              int32_t* capacity) {
    if (buffer == nullptr || capacity == nullptr || payloadLength < 0) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    // Summed in 64 bits, so a payload length near INT32_MAX cannot overflow past the capacity
    // test. A 16-byte payload gives 28, the header included, and that figure is also stored in the
    // header.
    const int64_t total = static_cast<int64_t>(payloadLength) + SIM_HEADER_SIZE;
    if (total > *capacity) return -1;
    // The payload moves up before the header is written over its first 12 bytes; the two ranges
    // overlap whenever it is longer than 12, hence memmove.
    std::memmove(buffer + SIM_HEADER_SIZE, buffer, static_cast<size_t>(payloadLength));
    simProtoSetHeader(buffer, simClass, code);
    storeWord(buffer + 4, static_cast<uint32_t>(total));
    *capacity = static_cast<int32_t>(total);
    return *capacity;
}

namespace {

int32_t wrapClass(uint8_t simClass, ProtocolAgentNode* agent, int32_t code, int conversionType, uint8_t* buffer,
                  int32_t payloadLength, int32_t* capacity) {
    if (buffer == nullptr || capacity == nullptr || *capacity <= 0) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    if (agent == nullptr) return simProtoPrependHeader(simClass, code, buffer, payloadLength, capacity);
    ProtocolAgentNode* classAgent = protocolAgentFindByPath(agent, simClass, PROTOCOL_ID_NONE);
    if (classAgent == nullptr || classAgent->wrap == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    // The result of wrap is tested only for -1; the length reported is what it left in *capacity,
    // which callers must therefore not read as the buffer size again.
    if (classAgent->wrap(classAgent, PROTOCOL_ID_NONE, static_cast<uint16_t>(code), buffer, payloadLength, capacity,
                         conversionType) == -1)
        return -1;
    return *capacity;
}

}  // namespace

int32_t simProtoWrapDataMessage(ProtocolAgentNode* agent, int32_t code, int conversionType, uint8_t* buffer,
                                int32_t payloadLength, int32_t* capacity) {
    return wrapClass(SIM_CLASS_DATA, agent, code, conversionType, buffer, payloadLength, capacity);
}

int32_t simProtoWrapEventMessage(ProtocolAgentNode* agent, int32_t code, int conversionType, uint8_t* buffer,
                                 int32_t payloadLength, int32_t* capacity) {
    return wrapClass(SIM_CLASS_EVENT, agent, code, conversionType, buffer, payloadLength, capacity);
}

// ---- class 2 encoders ---------------------------------------------------------------------
namespace {

// How one list message is laid out: head words (the count last), entries of `entrySize` bytes of
// which the first `entryWords` bytes are numbers.
struct ListLayout {
    int32_t code;
    // Includes the count word, so the head array given to encodeList holds headBytes / 4 - 1
    // values.
    int32_t headBytes;
    int32_t entrySize;
    // Counted from the start of the entry; the bytes after these are copied unconverted.
    int32_t entryNumberBytes;
    // A reply may list nothing (every item of the request refused): the peer still gets its
    // answer, {controller id, 0}. A request or a values message always lists something.
    bool mayBeEmpty = false;
};

// Checks the list and the payload size before writing, lays out head, count and entries in host
// order, converts them in place and wraps the result. The caller must have run encoderArguments
// first, since the pointers are used unchecked.
int32_t encodeList(const ListLayout& layout, ProtocolAgentNode* agent, int32_t* conversionType, const uint32_t* head,
                   ORVAArray* list, uint8_t* buffer, int32_t* capacity) {
    const int32_t n = arrayCount(list);
    const uint8_t* entries = arrayData(list, layout.entrySize);
    // The smallest accepted count is 0 for the replies and 1 for SIM_VALUES. The entries pointer
    // matters only when there is something to copy, so an empty reply passes with none.
    if (n < (layout.mayBeEmpty ? 0 : 1) || (n > 0 && entries == nullptr)) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    // The count is widened before multiplying, so a huge list cannot wrap to a small size and slip
    // under the capacity. Only the payload is measured; the wrap tests for header room.
    const int64_t payload = layout.headBytes + static_cast<int64_t>(n) * layout.entrySize;
    if (*capacity <= 0 || payload > *capacity) return -1;
    if (!resolveConversion(conversionType)) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    // The last head word is the count and comes from the list itself, never from head: a two-word
    // head is head[0] followed by n.
    const int32_t headWords = layout.headBytes / 4;
    for (int32_t i = 0; i < headWords - 1; ++i) storeWord(buffer + 4 * i, head[i]);
    storeWord(buffer + 4 * (headWords - 1), static_cast<uint32_t>(n));
    if (n > 0) std::memcpy(buffer + layout.headBytes, entries, static_cast<size_t>(n) * layout.entrySize);

    if (!convertWords(buffer, layout.headBytes, *conversionType)) return -1;
    // Entries are converted one by one because bytes that are not numbers may follow each one's
    // leading words; one pass over the whole payload would reorder those too.
    for (int64_t i = 0; i < n; ++i)
        if (!convertWords(buffer + layout.headBytes + i * layout.entrySize, layout.entryNumberBytes, *conversionType))
            return -1;
    return simProtoWrapDataMessage(agent, layout.code, *conversionType, buffer, static_cast<int32_t>(payload),
                                   capacity);
}

bool encoderArguments(const int32_t* conversionType, const void* source, const uint8_t* buffer,
                      const int32_t* capacity) {
    if (conversionType == nullptr || source == nullptr || buffer == nullptr || capacity == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return false;
    }
    return true;
}

}  // namespace

int32_t encodeSimValues(ProtocolAgentNode* agent, int32_t* conversionType, const SimValuesSource* source,
                        uint8_t* buffer, int32_t* capacity) {
    if (!encoderArguments(conversionType, source, buffer, capacity)) return -1;
    // The reserved word is sent as given, while decodeSimValues refuses a message in which it is
    // not zero.
    const uint32_t head[2] = {source->controllerId, source->reserved};
    // Every word of SIM_VALUES is a number: the entries are converted whole.
    return encodeList({SIM_VALUES, SIM_VALUES_HEAD, SIM_VALUES_ENTRY, SIM_VALUES_ENTRY}, agent, conversionType, head,
                      source->entries, buffer, capacity);
}

int32_t encodeSimSubscribeReply(ProtocolAgentNode* agent, int32_t* conversionType,
                                const SimSubscribeReplySource* source, uint8_t* buffer, int32_t* capacity) {
    if (!encoderArguments(conversionType, source, buffer, capacity)) return -1;
    const uint32_t head[1] = {source->controllerId};
    // The 20 must equal the figure in decodeSimSubscribeReply, or one side would convert bytes the
    // other leaves alone. The final true allows the empty list.
    return encodeList({SIM_SUBSCRIBE_REPLY, SIM_SUBSCRIBE_REPLY_HEAD, SIM_SUBSCRIBE_REPLY_ENTRY, 20, true}, agent,
                      conversionType, head, source->entries, buffer, capacity);
}

int32_t encodeSimPublishReply(ProtocolAgentNode* agent, int32_t* conversionType, const SimPublishReplySource* source,
                              uint8_t* buffer, int32_t* capacity) {
    if (!encoderArguments(conversionType, source, buffer, capacity)) return -1;
    const uint32_t head[1] = {source->controllerId};
    // The 16 is paired in the same way with decodeSimPublishReply.
    return encodeList({SIM_PUBLISH_REPLY, SIM_PUBLISH_REPLY_HEAD, SIM_PUBLISH_REPLY_ENTRY, 16, true}, agent,
                      conversionType, head, source->entries, buffer, capacity);
}

int32_t encodeSimVersionReply(ProtocolAgentNode* agent, int32_t* conversionType, const SimVersionReply* source,
                              uint8_t* buffer, int32_t* capacity) {
    if (!encoderArguments(conversionType, source, buffer, capacity)) return -1;
    if (*capacity <= 0 || *capacity < SIM_VERSION_REPLY_LENGTH) return -1;
    if (!resolveConversion(conversionType)) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    // The struct is copied as it lies in memory, so its layout is the wire layout: a number at 0,
    // text from 4 to 131, numbers at 132 and 136.
    std::memcpy(buffer, source, SIM_VERSION_REPLY_LENGTH);
    if (!convertWords(buffer, 4, *conversionType) || !convertWords(buffer + 132, 8, *conversionType)) return -1;
    return simProtoWrapDataMessage(agent, SIM_VERSION_REPLY, *conversionType, buffer, SIM_VERSION_REPLY_LENGTH,
                                   capacity);
}

// ---- decoders -----------------------------------------------------------------------------
namespace {

// A counted list: `headBytes` of head words, converted, whose last is the count n; the payload
// must be exactly head + n x entry (64-bit arithmetic, n not negative); then the first
// `entryNumberBytes` of every entry are converted.
int decodeList(ORVADataXBarMessage* m, int conversionType, int32_t headBytes, int32_t entrySize,
               int32_t entryNumberBytes) {
    // A negative strip result falls under headBytes too, so one test covers both a failed strip
    // and a payload too short for its count.
    const int32_t length = stripHeader(m);
    if (length < headBytes) return -1;
    uint8_t* d = m->data;
    if (!convertWords(d, headBytes, conversionType)) return -1;
    // The count can be read only now: before the conversion it is still in wire order.
    const auto n = static_cast<int32_t>(loadWord(d + headBytes - 4));
    // Equality, not a minimum, keeps the loop inside the payload and rejects trailing bytes. With
    // an 8-byte head and 16-byte entries, n = 2 is accepted at 40 bytes only.
    if (n < 0 || headBytes + static_cast<int64_t>(n) * entrySize != length) return -1;
    for (int64_t i = 0; i < n; ++i)
        if (!convertWords(d + headBytes + i * entrySize, entryNumberBytes, conversionType)) return -1;
    return 0;
}

// A payload of whole words, all converted; exactly `exact` bytes unless exact is -1.
int decodeWords(ORVADataXBarMessage* m, int conversionType, int32_t exact) {
    const int32_t length = stripHeader(m);
    // All length tests come before the conversion, so a payload refused here is left in wire
    // order.
    if (length < 0 || (exact >= 0 && length != exact) || length % 4 != 0) return -1;
    return convertWords(m->data, length, conversionType) ? 0 : -1;
}

// Item id lists: every word a number; length exactly 8 + 4n.
int decodeItemIdList(ORVADataXBarMessage* m, int conversionType) {
    // Relies on decodeWords leaving m->length as the payload length without the header. The second
    // test guards the read of the count at offset 4, as decodeWords with -1 accepts even an empty
    // payload.
    if (decodeWords(m, conversionType, -1) != 0 || m->length < SIM_ITEM_ID_HEAD) return -1;
    const auto n = static_cast<int32_t>(loadWord(m->data + 4));
    // Three ids need exactly 8 + 3 x 4 = 20 bytes. On a mismatch the words have already been
    // converted, so a refused message must not be decoded again.
    if (n < 0 || SIM_ITEM_ID_HEAD + static_cast<int64_t>(n) * SIM_ITEM_ID_ENTRY != m->length) return -1;
    return 0;
}

}  // namespace

int decodeSimSubscribe(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    // Only the first 12 bytes of an entry are converted; what follows stays as received.
    return decodeList(m, conversionType, SIM_SUBSCRIBE_HEAD, SIM_SUBSCRIBE_ENTRY, 12);
}

int decodeSimPublish(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    return decodeList(m, conversionType, SIM_PUBLISH_HEAD, SIM_PUBLISH_ENTRY, 8);
}

int decodeSimValues(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    if (decodeWords(m, conversionType, -1) != 0 || m->length < SIM_VALUES_HEAD) return -1;
    if (loadWord(m->data + 4) != 0) return -1;  // the reserved word
    const auto n = static_cast<int32_t>(loadWord(m->data + 8));
    if (n < 0 || SIM_VALUES_HEAD + static_cast<int64_t>(n) * SIM_VALUES_ENTRY != m->length) return -1;
    return 0;
}

int decodeSimSubscribeReply(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    return decodeList(m, conversionType, SIM_SUBSCRIBE_REPLY_HEAD, SIM_SUBSCRIBE_REPLY_ENTRY, 20);
}

int decodeSimPublishReply(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    return decodeList(m, conversionType, SIM_PUBLISH_REPLY_HEAD, SIM_PUBLISH_REPLY_ENTRY, 16);
}

int decodeSimUnsubscribe(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    return decodeItemIdList(m, conversionType);
}

int decodeSimUnpublish(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    return decodeItemIdList(m, conversionType);
}

int decodeSimVersionRequest(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    return decodeWords(m, conversionType, SIM_VERSION_LENGTH);
}

int decodeSimVersionReply(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    if (stripHeader(m) != SIM_VERSION_REPLY_LENGTH) return -1;
    // The version text between the words is bytes.
    if (!convertWords(m->data, 4, conversionType) || !convertWords(m->data + 132, 8, conversionType)) return -1;
    return 0;
}

int decodeSimFlushCommand(MessageEntry*, ORVADataXBarMessage* m, int conversionType) {
    return decodeWords(m, conversionType, SIM_FLUSH_LENGTH);
}

// ---- tables and agents --------------------------------------------------------------------
namespace {

// The casts pick the appProtoNoAction that fits each pointer type. Rows with kNotDecoded use none
// of the length checks above.
const ProtocolDecoder kNotDecoded = static_cast<ProtocolDecoder>(appProtoNoAction);
const ProtocolAction kNoAction = static_cast<ProtocolAction>(appProtoNoAction);
const ProtocolAction kConsume = appProtoConsumeMessage;

#define ROW(code, decoder, action) MessageEntry{code, nullptr, decoder, action, nullptr}

const MessageEntry kClass1Table[] = {
    ROW(SIM_GENERAL_MESSAGE, kNotDecoded, kConsume),
};

const MessageEntry kDataTable[] = {
    ROW(SIM_SUBSCRIBE, decodeSimSubscribe, kNoAction),
    ROW(SIM_PUBLISH, decodeSimPublish, kNoAction),
    ROW(SIM_VALUES, decodeSimValues, kConsume),
    ROW(SIM_SUBSCRIBE_REPLY, decodeSimSubscribeReply, kConsume),
    ROW(SIM_PUBLISH_REPLY, decodeSimPublishReply, kConsume),
    ROW(SIM_UNSUBSCRIBE, decodeSimUnsubscribe, kNoAction),
    ROW(SIM_UNPUBLISH, decodeSimUnpublish, kNoAction),
    ROW(SIM_VERSION, decodeSimVersionRequest, kConsume),
    ROW(SIM_VERSION_REPLY, decodeSimVersionReply, kConsume),
};

// Codes 1 to 6, 257 and 261 are accepted and acted on by nobody.
const MessageEntry kSetupTable[] = {
    ROW(1, kNotDecoded, nullptr),   ROW(2, kNotDecoded, nullptr),
    ROW(3, kNotDecoded, nullptr),   ROW(4, kNotDecoded, nullptr),
    ROW(5, kNotDecoded, nullptr),   ROW(6, kNotDecoded, nullptr),
    ROW(CMD_FLUSH, decodeSimFlushCommand, onSimFlushCommand),
    ROW(257, kNotDecoded, nullptr), ROW(261, kNotDecoded, nullptr),
};

#undef ROW

// Initialises a class agent and adds every row; one failed row makes the result -1.
int initClassAgent(ProtocolAgentNode* agent, void* context, uint8_t simClass, int32_t messageCapacity) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    ProtocolAgentDescriptor d{simClass, 0, messageCapacity, context, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    int32_t count = 0;
    const MessageEntry* table = simProtoMessageTable(simClass, &count);
    int result = table == nullptr ? -1 : 0;
    // OR keeps an earlier failure while the remaining rows are still added. A failure here leaves
    // the agent initialised, so the caller must release it, as initSimulationProtocolAgent does
    // with its scratch node.
    for (int32_t i = 0; i < count; ++i) result |= protocolAgentAddMessage(agent, &table[i]);
    return result == 0 ? 0 : -1;
}

}  // namespace

// An unknown class gives null and a count of 0. The rows are static, so callers may keep the
// pointer but must not free it.
const MessageEntry* simProtoMessageTable(int32_t simClass, int32_t* count) {
    const MessageEntry* table = nullptr;
    int32_t n = 0;
    switch (simClass) {
        case SIM_CLASS_GENERAL:
            table = kClass1Table;
            n = static_cast<int32_t>(std::size(kClass1Table));
            break;
        case SIM_CLASS_DATA:
            table = kDataTable;
            n = static_cast<int32_t>(std::size(kDataTable));
            break;
        case SIM_CLASS_EVENT:
            table = simEventMessageTable(&n);
            break;
        case SIM_CLASS_SETUP:
            table = kSetupTable;
            n = static_cast<int32_t>(std::size(kSetupTable));
            break;
        default:
            break;
    }
    if (count != nullptr) *count = n;
    return table;
}

// Initial message capacities are each class's highest code.
int initSimProtoClass1Agent(ProtocolAgentNode* agent, void* context) {
    return initClassAgent(agent, context, SIM_CLASS_GENERAL, 3);
}
int initSimProtoDataAgent(ProtocolAgentNode* agent, void* context) {
    return initClassAgent(agent, context, SIM_CLASS_DATA, 262);
}
int initSimProtoEventAgent(ProtocolAgentNode* agent, void* context) {
    return initClassAgent(agent, context, SIM_CLASS_EVENT, 30);
}
int initSimProtoSetupAgent(ProtocolAgentNode* agent, void* context) {
    return initClassAgent(agent, context, SIM_CLASS_SETUP, 261);
}

// Builds the root and then one child per class. The result is all or nothing: a failed class tears
// the root down again, so after -1 the caller has no tree to use or release.
int initSimulationProtocolAgent(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    ProtocolAgentDescriptor d{SIM_PROTOCOL_ID, 5, 0, context, 1};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    int (*const builders[])(ProtocolAgentNode*, void*) = {initSimProtoClass1Agent, initSimProtoDataAgent,
                                                            initSimProtoEventAgent, initSimProtoSetupAgent};
    for (auto build : builders) {
        // A fresh zeroed node for each class, because after a successful add the previous one's
        // tables belong to the tree and it must be neither reused nor released.
        ProtocolAgentNode scratch{};
        // A class that was not added still owns its tables; one that was added is a template whose
        // tables now belong to the copy in the tree.
        if (build(&scratch, context) != 0 || protocolAgentAddChild(agent, &scratch) != 0) {
            // Scratch is released on its own because it never reached the tree; the classes added
            // earlier are reached only through the root.
            protocolAgentRelease(&scratch);
            protocolAgentRelease(agent);
            return -1;
        }
    }
    return 0;
}
