/*
 * Packs several protocol messages behind one 12-byte header and takes such packages apart again on
 * receipt. A received message enters at the unwrap, which goes by the protocol id in its first
 * byte: a package is led to the split through the row registered at initialisation, and other ids
 * go straight to the child found for them. The split walks the contained messages in order and
 * hands each to its child in a scratch buffer. Children can be added only after the agent is
 * initialised, and the unwrap refuses an agent that has a parent. Building needs no agent or tree.
 */
#include "ORVAAggregateProtocol.h"

#include "CSLog.h"

#include <cstring>
#include <vector>

namespace {

constexpr const char* kAggregateProtocolSource = "ORVAAggregateProtocol";

// Copied rather than read through a cast pointer, because a contained message can start at any
// byte offset.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

int initAggregateProtocolAgent(ProtocolAgentNode* agent, int32_t childCapacity, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kAggregateProtocolSource);
        return -1;
    }
    const ProtocolAgentDescriptor d{AGGREGATE_PROTOCOL_ID, childCapacity < 0 ? 0 : childCapacity, 1, context, 1};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    agent->unwrap = aggregateProtocolUnwrap;
    // The standard wrap stays installed: nothing is sent through it, since every child is
    // detached and writes its own final headers.
    const MessageEntry row{AGGREGATE_CODE, nullptr, aggregateProtocolSplit, nullptr, nullptr};
    if (protocolAgentAddMessage(agent, &row) != 0) {
        // The node is already initialised at this point, so it is released before reporting
        // failure.
        protocolAgentRelease(agent);
        return -1;
    }
    return 0;
}

int aggregateProtocolAddChild(ProtocolAgentNode* aggregate, ProtocolAgentNode* child) {
    if (aggregate == nullptr || child == nullptr || aggregate->id != AGGREGATE_PROTOCOL_ID || child->id > 126) {
        CS_ARGCHECK_TRACE(kAggregateProtocolSource);
        return -1;
    }
    // Taken before the add, so that the lookup of the live node does not depend on `child`
    // afterwards.
    const uint8_t id = child->id;
    if (protocolAgentAddChild(aggregate, child) != 0) return -1;
    ProtocolAgentNode* live = protocolAgentFindChild(aggregate, id);
    if (live == nullptr) {
        CS_ARGCHECK_TRACE(kAggregateProtocolSource);
        return -1;
    }
    live->parent = nullptr;
    return 0;
}

int aggregateProtocolUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode) {
    if (agent == nullptr || agent->parent != nullptr || message == nullptr || message->data == nullptr ||
        message->length <= 0) {
        CS_ARGCHECK_TRACE(kAggregateProtocolSource);
        return -1;
    }
    if (message->length < PROTOCOL_HEADER_SIZE) return -1;
    // Only this copy is converted. The message keeps its wire order because the unwrap called next
    // converts the header in place, and a second conversion would swap it back.
    uint8_t header[PROTOCOL_HEADER_SIZE];
    std::memcpy(header, message->data, sizeof header);
    if (protocolHeaderToHost(header, elementCode) != 0) return -1;
    if (header[0] == AGGREGATE_PROTOCOL_ID) return protocolAgentUnwrap(agent, message, elementCode);
    ProtocolAgentNode* child = protocolAgentFindChild(agent, header[0]);
    if (child == nullptr || child->unwrap == nullptr) return -1;
    return child->unwrap(child, message, elementCode);
}

int aggregateProtocolSplit(MessageEntry* row, ORVADataXBarMessage* message, int elementCode) {
    if (row == nullptr || row->owner == nullptr || message == nullptr || message->data == nullptr ||
        message->length <= 0 || (elementCode != 0 && elementCode != 4)) {
        CS_ARGCHECK_TRACE(kAggregateProtocolSource);
        return -1;
    }
    const uint8_t* d = message->data;
    // Held in 64 bits, as is the offset below, so that offset plus a hostile or damaged length
    // cannot overflow in the bounds checks.
    const int64_t length = message->length;
    // The unwrap turned the 8-byte header to host order in place.
    if (length < AGGREGATE_HEADER_SIZE || d[0] != AGGREGATE_PROTOCOL_ID || d[1] != PROTOCOL_ID_NONE ||
        static_cast<int32_t>(load32(d + 4)) != length) {
        return -1;
    }
    // The count lies behind the 8-byte header, so it is still in wire order here.
    uint32_t countWord = load32(d + 8);
    if (protocolWordToHost(&countWord, elementCode) != 0) return -1;
    const int32_t count = static_cast<int32_t>(countWord);
    if (count <= 0) return 0;

    ProtocolAgentNode* agent = row->owner;
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    int result = 0;
    int64_t offset = AGGREGATE_HEADER_SIZE;
    // With contained lengths 20 and 12 in a total of 44, the offsets are 12 and 32 and the walk
    // ends at 44. A malformed entry ends the walk with -1, but the messages before it have already
    // been delivered.
    for (int32_t i = 0; i < count; ++i) {
        if (offset + PROTOCOL_HEADER_SIZE > length) return -1;
        uint8_t header[PROTOCOL_HEADER_SIZE];
        std::memcpy(header, d + offset, sizeof header);
        if (protocolHeaderToHost(header, elementCode) != 0) return -1;
        const int64_t inner = static_cast<int32_t>(load32(header + 4));
        // A contained message shorter than its own header would never move the walk on.
        if (inner < PROTOCOL_HEADER_SIZE || inner > PROTOCOL_MESSAGE_BUFFER_SIZE || offset + inner > length) return -1;
        ProtocolAgentNode* child = protocolAgentFindChild(agent, header[0]);
        // A message whose id has no child is stepped over without affecting the result, whereas
        // the unwrap answers -1 for one that arrives on its own.
        if (child != nullptr && child->unwrap != nullptr) {
            // The buffer is shared by all contained messages, so it is cleared lest a short one be
            // followed by the remains of a longer one.
            std::memset(buffer.data(), 0, buffer.size());
            std::memcpy(buffer.data(), d + offset, static_cast<size_t>(inner));
            // Each contained message travels in a record of its own kind, so a child that
            // stores an address block writes it into this record.
            XServiceMessage x{};
            x.message = ORVADataXBarMessage{message->address, buffer.data(), static_cast<int32_t>(inner)};
            // A failing child does not stop the walk; its -1 has all bits set, so the combined
            // result stays -1.
            result |= protocolAgentUnwrapXService(child, &x, elementCode);
        }
        offset += inner;
    }
    return result;
}

int32_t aggregateProtocolBuild(const ORVADataXBarMessage* messages, int32_t count, uint8_t* buffer, int32_t capacity,
                               int elementCode) {
    if (buffer == nullptr || count < 0 || (count > 0 && messages == nullptr) || capacity < AGGREGATE_HEADER_SIZE) {
        CS_ARGCHECK_TRACE(kAggregateProtocolSource);
        return -1;
    }
    // The sum is completed and compared with the capacity before anything is written, so a package
    // that does not fit leaves the buffer untouched. A count of 0 gives a bare 12-byte header.
    int64_t total = AGGREGATE_HEADER_SIZE;
    for (int32_t i = 0; i < count; ++i) {
        if (messages[i].data == nullptr || messages[i].length < PROTOCOL_HEADER_SIZE) return -1;
        total += messages[i].length;
    }
    if (total > capacity) return -1;
    int64_t offset = AGGREGATE_HEADER_SIZE;
    for (int32_t i = 0; i < count; ++i) {
        std::memcpy(buffer + offset, messages[i].data, static_cast<size_t>(messages[i].length));
        offset += messages[i].length;
    }
    buffer[0] = AGGREGATE_PROTOCOL_ID;
    buffer[1] = PROTOCOL_ID_NONE;
    const uint16_t code = AGGREGATE_CODE;
    std::memcpy(buffer + 2, &code, sizeof code);
    const int32_t length = static_cast<int32_t>(total);
    std::memcpy(buffer + 4, &length, sizeof length);
    uint32_t countWord = static_cast<uint32_t>(count);
    std::memcpy(buffer + 8, &countWord, sizeof countWord);
    if (protocolHeaderToNetwork(buffer, elementCode) != 0 || protocolWordToNetwork(buffer + 8, elementCode) != 0)
        return -1;
    return length;
}
