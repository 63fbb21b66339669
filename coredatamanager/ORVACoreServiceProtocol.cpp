/*
 * Builds and reads the messages that carry peer announcements and information lists between core
 * services. Outgoing, a builder leaves room in front of the records, lets the general service
 * export them, writes the head, converts the payload to network order and only then wraps it with
 * the protocol header. Incoming, the category-2 table pairs a code with its decoder and handler;
 * the decoders check lengths, strip the header and convert in place. The byte-order mode chosen by
 * the builder must reach the receiver, since both directions convert with it. Builders work inside
 * the caller's buffer: *capacity is the room on entry and the message length on success.
 */
#include "ORVACoreServiceProtocol.h"

#include "CSLog.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVAPeerInformation.h"

#include <cstring>

namespace {

constexpr const char* kCoreServiceProtocolSource = "ORVACoreServiceProtocol";

// Copies bytes because a word's place in a byte buffer need not be aligned for int32_t. The value
// stays in host order; the payload conversion turns it later.
void store32(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }
int32_t load32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The category-2 rows: decoder and handler by code.
struct Category2Row {
    int32_t code;
    ProtocolDecoder decoder;
    ProtocolAction handler;
};
// Codes 3, 4 and 6 have the decoder that does nothing, so their messages keep their header and
// byte order, whereas codes 2, 5 and 7 are checked, stripped and converted. Codes 2 to 7 all share
// one handler.
const Category2Row kCategory2[] = {
    {1, csProtoDecodeWords, cdgsOnPeerAnnouncement},   {2, csProtoDecodeInfoList, cdgsOnPeerInfoList},
    {3, csProtoDecodeNothing, cdgsOnPeerInfoList},     {4, csProtoDecodeNothing, cdgsOnPeerInfoList},
    {5, csProtoDecodeInfoList, cdgsOnPeerInfoList},    {6, csProtoDecodeNothing, cdgsOnPeerInfoList},
    {7, csProtoDecodeInfoList, cdgsOnPeerInfoList},
};

// Converts the 12-byte head and the leading words of each of `count` records.
int convertInfoPayload(uint8_t* payload, int32_t count, const InfoListKindRow* row, int mode, bool toHost) {
    int r = toHost ? protocolArrayToHost32(payload, CSPROTO_HEAD_SIZE, mode)
                   : protocolArrayToNetwork32(payload, CSPROTO_HEAD_SIZE, mode);
    if (r != 0) return -1;
    for (int32_t i = 0; i < count; ++i) {
        // Records lie a full recordSize apart although only their first convertedBytes are turned;
        // the bytes after those travel unchanged. The product is formed in 64 bits so that a large
        // count cannot overflow the offset.
        uint8_t* rec = payload + CSPROTO_HEAD_SIZE + static_cast<int64_t>(i) * row->recordSize;
        r = toHost ? protocolArrayToHost32(rec, row->convertedBytes, mode)
                   : protocolArrayToNetwork32(rec, row->convertedBytes, mode);
        // A failure here leaves the head and the earlier records already converted, so the buffer
        // must not be used after -1.
        if (r != 0) return -1;
    }
    return 0;
}

}  // namespace

// ---- agents -------------------------------------------------------------------------------

int initCoreServiceProtocolCategory1(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    // No children and room for six codes, which the loop below fills exactly.
    const ProtocolAgentDescriptor d{CSPROTO_CATEGORY_1, 0, 6, context, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    int result = 0;
    for (int32_t code = 1; code <= 6; ++code) {
        // A row with a decoder but no handler: the code is known to the agent and nothing is done
        // with the message.
        const MessageEntry row{code, nullptr, csProtoDecodeNothing, nullptr, nullptr};
        result |= protocolAgentAddMessage(agent, &row);
    }
    // The loop goes on after a failed row and collects the results, so one release here cleans up
    // whichever row failed.
    if (result != 0) protocolAgentRelease(agent);
    return result;
}

int initCoreServiceProtocolCategory2(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    // The 7 is the number of rows in kCategory2; a code added to the table needs this raised too.
    const ProtocolAgentDescriptor d{CSPROTO_CATEGORY_2, 0, 7, context, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    int result = 0;
    for (const Category2Row& r : kCategory2) {
        const MessageEntry row{r.code, nullptr, r.decoder, r.handler, nullptr};
        result |= protocolAgentAddMessage(agent, &row);
    }
    if (result != 0) protocolAgentRelease(agent);
    return result;
}

int initCoreServiceProtocolAgent(ProtocolAgentNode* agent, ORVACoreDataGeneralService* generalService) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    const ProtocolAgentDescriptor d{CSPROTO_ID, 3, 0, generalService, 1};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    // The categories are built in local nodes and then added to the agent. A node whose add failed
    // is still ours and is released here; once added, it goes with the parent, which is why the
    // later failure paths release only `agent` and not c1.
    ProtocolAgentNode c1{};
    ProtocolAgentNode c2{};
    if (initCoreServiceProtocolCategory1(&c1, generalService) != 0) {
        protocolAgentRelease(agent);
        return -1;
    }
    if (protocolAgentAddChild(agent, &c1) != 0) {
        protocolAgentRelease(&c1);
        protocolAgentRelease(agent);
        return -1;
    }
    if (initCoreServiceProtocolCategory2(&c2, generalService) != 0) {
        protocolAgentRelease(agent);
        return -1;
    }
    if (protocolAgentAddChild(agent, &c2) != 0) {
        protocolAgentRelease(&c2);
        protocolAgentRelease(agent);
        return -1;
    }
    return 0;
}

// ---- headers and wraps --------------------------------------------------------------------

int csProtoInitHeader(void* header, int32_t category, int32_t code) {
    // The category is stored in one byte and the code in two, so larger values would be cut off
    // silently; they are refused before anything is written.
    if (header == nullptr || category < 0 || category > 255 || code < 0 || code > 0xFFFF) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    // Bytes 0 to 7 are the protocol header and bytes 8 to 11 the sub-header with the code. Bytes 4
    // to 7, the total length, are not written here; the caller has to store them, as
    // csProtoPrependHeader does.
    p[0] = CSPROTO_ID;
    p[1] = static_cast<uint8_t>(category);
    const uint16_t none = PROTOCOL_CODE_NONE;
    std::memcpy(p + 2, &none, 2);
    p[8] = 0;
    p[9] = PROTOCOL_ID_NONE;
    const auto c = static_cast<uint16_t>(code);
    std::memcpy(p + 10, &c, 2);
    return 0;
}

int32_t csProtoPrependHeader(uint8_t* buffer, int32_t length, int32_t* capacity, int32_t category, int32_t code) {
    if (buffer == nullptr || capacity == nullptr || length < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    // Summed in 64 bits so that a length near INT32_MAX cannot wrap and pass the check. A 40-byte
    // payload gives 52 and needs a capacity of at least 52.
    const int64_t total = static_cast<int64_t>(length) + CSPROTO_HEADER_SIZE;
    if (total > *capacity) return -1;
    // Source and destination overlap whenever the payload is longer than the header, so memcpy
    // would not do. The payload must be moved before the header is written over its first bytes.
    std::memmove(buffer + CSPROTO_HEADER_SIZE, buffer, static_cast<size_t>(length));
    if (csProtoInitHeader(buffer, category, code) != 0) return -1;
    store32(buffer + 4, static_cast<int32_t>(total));
    *capacity = static_cast<int32_t>(total);
    return static_cast<int32_t>(total);
}

int32_t csProtoWrap(uint8_t* buffer, int32_t length, int32_t* capacity, ProtocolAgentNode* agent, int32_t code,
                    int mode) {
    if (buffer == nullptr || capacity == nullptr || *capacity <= 0) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    // Without an agent the header stays in host order and `mode` is not used; the caller has to
    // convert it before sending.
    if (agent == nullptr) return csProtoPrependHeader(buffer, length, capacity, CSPROTO_CATEGORY_2, code);
    ProtocolAgentNode* category = protocolAgentFindChild(agent, CSPROTO_CATEGORY_2);
    if (category == nullptr || category->wrap == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    // The wrap reports the final length through *capacity; its return value is used only for its
    // sign.
    const int r = category->wrap(category, PROTOCOL_ID_NONE, static_cast<uint16_t>(code), buffer, length, capacity,
                                 mode);
    return r < 0 ? -1 : *capacity;
}

// ---- builders -----------------------------------------------------------------------------

int32_t csProtoEncodePeerAnnouncement(ProtocolAgentNode* agent, int32_t* mode, const CSProtoPeerSource* source,
                                      uint8_t* buffer, int32_t* capacity) {
    if (agent == nullptr || mode == nullptr || source == nullptr || source->generalService == nullptr ||
        buffer == nullptr || capacity == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    if (*capacity < CSPROTO_HEAD_SIZE) return -1;
    // Written back because the caller has to send the mode along with the message.
    if (*mode == CSPROTO_MODE_DEFAULT) *mode = 2;
    // `room` goes in as the free bytes behind the head and comes back as the bytes the endpoint
    // records take; the name is placed straight after them.
    int32_t room = *capacity - CSPROTO_HEAD_SIZE;
    const int32_t count = cdgsExportEndpoints(source->generalService, buffer + CSPROTO_HEAD_SIZE, &room);
    if (count < 0) return -1;
    store32(buffer, source->nodeAddress);
    store32(buffer + 4, source->nodeId);
    store32(buffer + 8, count);
    int64_t length = CSPROTO_HEAD_SIZE + static_cast<int64_t>(room);
    // The name without its terminator, padded with zero bytes to whole words.
    const char* name = source->generalService->name;
    const size_t nameLength = strnlen(name, CDGS_NAME_SIZE - 1);
    // Rounds up to whole words, because the payload is converted in 32-bit units. A 5-character
    // name gives (5 + 3) / 4 * 4 = 8, so three zero bytes follow it; 8 characters give 8 and no
    // padding; an empty name takes no space.
    const int64_t padded = (static_cast<int64_t>(nameLength) + 3) / 4 * 4;
    // Room for the wrap's header too, so the final message fits the caller's buffer.
    if (length + padded + CDGS_RUN_TRAILER_SIZE + CSPROTO_HEADER_SIZE > *capacity) return -1;
    std::memcpy(buffer + length, name, nameLength);
    std::memset(buffer + length + nameLength, 0, static_cast<size_t>(padded - static_cast<int64_t>(nameLength)));
    length += padded;
    // The run trailer: peers learn from it that this is a new run of the core service.
    const uint64_t run = cdgsRunNumber();
    // The 64-bit run number is sent as two words, low half first. A run of 0x100000002 is stored
    // as 2 and then 1.
    const int32_t trailer[4] = {0, CDGS_RUN_MARK, static_cast<int32_t>(static_cast<uint32_t>(run)),
                                static_cast<int32_t>(static_cast<uint32_t>(run >> 32))};
    std::memcpy(buffer + length, trailer, sizeof trailer);
    length += CDGS_RUN_TRAILER_SIZE;
    // Covers the head, endpoints, name and trailer alike, so the characters of the name are turned
    // as words too and read correctly only after the receiver's conversion with the same mode. It
    // must come before the wrap, which shifts the payload.
    if (protocolArrayToNetwork32(buffer, static_cast<int32_t>(length), *mode) != 0) return -1;
    // *capacity still holds the caller's full room at this point; the wrap replaces it with the
    // length of the finished message.
    return csProtoWrap(buffer, static_cast<int32_t>(length), capacity, agent, CSPROTO_CODE_PEER, *mode);
}

int32_t csProtoEncodeInfoList(int32_t code, ProtocolAgentNode* agent, int32_t* mode,
                              const CSProtoInfoListSource* source, uint8_t* buffer, int32_t* capacity) {
    // Negative for a code that has no information list, which is refused together with missing
    // arguments.
    const int32_t kind = cdgsInfoKindOfCode(code);
    if (kind < 0 || agent == nullptr || mode == nullptr || source == nullptr || source->list == nullptr ||
        buffer == nullptr || capacity == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    const InfoListKindRow* row = cdgsInfoKindRow(kind);
    // An empty list still needs the 12-byte head and the 12-byte header, so 24 bytes is the
    // smallest message.
    if (*capacity < CSPROTO_HEAD_SIZE + CSPROTO_HEADER_SIZE) return -1;
    if (*mode == CSPROTO_MODE_DEFAULT) *mode = 0;
    // Leave room for the header the wrap puts in front.
    int32_t room = *capacity - CSPROTO_HEAD_SIZE - CSPROTO_HEADER_SIZE;
    // As with the endpoints, `room` changes its meaning here: free bytes before the call, bytes
    // used by the records after it. The wrap below takes its payload length from it.
    const int32_t count = cdgsExportInfoList(source->list, buffer + CSPROTO_HEAD_SIZE, &room);
    if (count < 0) return -1;
    store32(buffer, source->nodeAddress);
    store32(buffer + 4, source->nodeId);
    store32(buffer + 8, count);
    if (convertInfoPayload(buffer, count, row, *mode, false) != 0) return -1;
    return csProtoWrap(buffer, CSPROTO_HEAD_SIZE + room, capacity, agent, code, *mode);
}

// ---- decoders -----------------------------------------------------------------------------

int csProtoDecodeNothing(MessageEntry*, ORVADataXBarMessage*, int) { return 0; }

// Decodes a payload made up wholly of 32-bit words, in place. On success the message starts at the
// head {nodeAddress, nodeId, count}, and the result is the payload length, at least 12. The record
// count is not looked at here.
int csProtoDecodeWords(MessageEntry* row, ORVADataXBarMessage* message, int mode) {
    if (row == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    if (message->length < PROTOCOL_HEADER_SIZE + CSPROTO_HEAD_SIZE) return -1;
    // The conversion works on whole words, so a payload with one to three odd bytes at its end is
    // refused before the message is changed.
    if ((message->length - PROTOCOL_HEADER_SIZE) % 4 != 0) return -1;
    if (protocolMessageStripHeader(message) != 0) return -1;
    // Stripping has moved data and length to the payload, so the header is neither converted nor
    // counted.
    if (protocolArrayToHost32(message->data, message->length, mode) != 0) return -1;
    return message->length;
}

int csProtoDecodeInfoList(MessageEntry* row, ORVADataXBarMessage* message, int mode) {
    if (row == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceProtocolSource);
        return -1;
    }
    // The code of the table row, not anything in the payload, decides the record size.
    const int32_t kind = cdgsInfoKindOfCode(row->code);
    if (kind < 0) return -1;
    const InfoListKindRow* kr = cdgsInfoKindRow(kind);
    if (message->length < PROTOCOL_HEADER_SIZE + CSPROTO_HEAD_SIZE) return -1;
    const int32_t payload = message->length - PROTOCOL_HEADER_SIZE;
    // Check the count against the length before anything is converted or stripped.
    uint8_t head[CSPROTO_HEAD_SIZE];
    // The count is read from a converted copy, so a message refused by the checks below is left as
    // it arrived, header and byte order included.
    std::memcpy(head, message->data + PROTOCOL_HEADER_SIZE, sizeof head);
    if (protocolArrayToHost32(head, CSPROTO_HEAD_SIZE, mode) != 0) return -1;
    const int32_t count = load32(head + 8);
    if (count < 0) return -1;
    // The length must match exactly: with 100-byte records a count of 3 needs a payload of 3 * 100
    // + 12 = 312 bytes, and 311 or 313 is refused. The 64-bit product keeps a huge count from
    // wrapping to a fitting value.
    if (static_cast<int64_t>(count) * kr->recordSize + CSPROTO_HEAD_SIZE != payload) return -1;
    if (protocolMessageStripHeader(message) != 0) return -1;
    // The head is converted once more here, this time in the message itself, since only the copy
    // was turned above.
    if (convertInfoPayload(message->data, count, kr, mode, true) != 0) return -1;
    return message->length;
}
