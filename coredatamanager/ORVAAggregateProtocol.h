// ORVAAggregateProtocol (log source "ORVAAggregateProtocol"): protocol 7, with which a peer core
// service packs several protocol messages into one crossbar message. Its agent tops every
// core-service agent's tree: a received message is either an aggregate, split here and handed
// message by message to the children, or a message of one of the children, passed on as it is.
//
// Aggregate on the wire (header and count in the order the element code names; only codes 0
// and 4 are taken):
//   0 id 7 | 1 sub-id 127 | 2 code 1 | 4 total length (header included) | 8 count | 12 messages
// Each contained message starts with its own 8-byte header {id, sub-id, code, length}; its
// length covers the whole contained message.
//
// The children are detached from the aggregate agent (no parent link), so their own wrap writes
// final headers: nothing this core service sends passes through an aggregate level.
#pragma once

#include "ORVAInterServiceProtocol.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

constexpr uint8_t AGGREGATE_PROTOCOL_ID = 7;
constexpr uint16_t AGGREGATE_CODE = 1;
constexpr int32_t AGGREGATE_HEADER_SIZE = 12;

// {id 7, child capacity (0 when negative), one code, context, byte-order flag 1}, the code-1 row
// with aggregateProtocolSplit as decoder and the unwrap and wrap below. 0 / -1.
int initAggregateProtocolAgent(ProtocolAgentNode* agent, int32_t childCapacity, void* context);
// Adds `child` (id 0..126) and detaches the live copy from the aggregate agent. 0 / -1.
int aggregateProtocolAddChild(ProtocolAgentNode* aggregate, ProtocolAgentNode* child);
// The entry of every message that reaches a core-service agent. `message` must be the
// ORVADataXBarMessage at the front of an XServiceMessage (the children store address blocks).
int aggregateProtocolUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode);
// The code-1 decoder: delivers each contained message to its protocol's child in a buffer of
// its own; the OR of the children's results, -1 on a malformed aggregate or contained message.
int aggregateProtocolSplit(MessageEntry* row, ORVADataXBarMessage* message, int elementCode);
// Builds an aggregate of the messages (each already carrying its own 8-byte header in wire
// order for `elementCode`) into `buffer`; the total length or -1 when they do not fit.
int32_t aggregateProtocolBuild(const ORVADataXBarMessage* messages, int32_t count, uint8_t* buffer, int32_t capacity,
                               int elementCode);
