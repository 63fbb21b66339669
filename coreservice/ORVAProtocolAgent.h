// Protocol agents: the one mechanism that builds and takes apart the nested protocol levels of
// every message the core service exchanges.
//
// A message of protocols P1 (outer) ... Pn (inner) with code C reads, in host record layout:
//   header     {P1, P2, 0x7FFF, total length}          8 bytes
//   sub-headers {0, P3, 0x7FFF} ... {0, Pn, 0x7FFF}    4 bytes each
//   leaf        {0, 127, C}                             4 bytes
//   body
// A single-level message is {P1, 127, C, length} followed by the body. In the host record the
// first word is {id byte, sub-id byte, code as a host 16-bit value} and the length a host 32-bit
// value; the element code names how these (and the body's numbers) are laid out on the wire.
//
// An agent is a node of a tree. Its children are held by value in a sorted array, so adding a
// child copies the caller's record (a template only): the live child is found again with
// protocolAgentFindChild. Wrap climbs from the innermost agent to the top writing one header per
// level; unwrap walks down from the top agent, folding one sub-header per level, and dispatches
// the leaf's row (decoder, then override or action).
//
// Agents take no locks: a tree is built before any message reaches it and only read afterwards;
// wrap and unwrap change nothing but the caller's buffer.
#pragma once

#include "ORVAArray.h"
#include "ORVADataXBarMessage.h"

#include <cstdint>

constexpr uint8_t PROTOCOL_ID_NONE = 127;       // no id: leaf marker, or a top agent that fans out
constexpr uint16_t PROTOCOL_CODE_NONE = 0x7FFF;  // no code: inner levels and empty rows
constexpr int32_t PROTOCOL_HEADER_SIZE = 8;
constexpr int32_t PROTOCOL_SUBHEADER_SIZE = 4;
constexpr int32_t PROTOCOL_MESSAGE_BUFFER_SIZE = 10004;  // every message buffer of the core service
constexpr int PROTOCOL_ELEMENT_CODE_MAX = 4;

struct ProtocolAgentNode;
struct MessageEntry;

// Converts and checks the body in place: -1 on failure, else the dispatch result when no
// handler runs.
typedef int (*ProtocolDecoder)(MessageEntry* entry, ORVADataXBarMessage* message, int elementCode);
// A handler: answers in place and returns the dispatch result (the reply's element code).
typedef int (*ProtocolAction)(MessageEntry* entry, void* context, ORVADataXBarMessage* message);
typedef int (*ProtocolWrapOperation)(ProtocolAgentNode* agent, uint8_t childId, uint16_t code, uint8_t* buffer,
                                     int32_t length, int32_t* capacity, int elementCode);
typedef int (*ProtocolUnwrapOperation)(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode);
// Byte-order conversion of the headers of a whole message (not its body).
typedef int (*ProtocolHeaderOperation)(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode);

// One row of an agent's message table, and the row format of every protocol's static table.
struct MessageEntry {
    int32_t code;                  // 0x7FFF marks an empty row
    ProtocolAgentNode* owner;      // null in static tables; the agent's live copy once added
    ProtocolDecoder decoder;
    ProtocolAction action;
    ProtocolAction overrideAction;  // when set, runs instead of `action`
};

struct ProtocolAgentNode {
    uint8_t id;                        // protocol of this level; 127 for a fan-out top agent
    ORVASortedArray children;          // ProtocolAgentNode by value, by id as signed bytes
    ORVASortedArray messages;          // MessageEntry by value, by code
    ProtocolAgentNode* parent;         // null at the top agent
    ProtocolWrapOperation wrap;
    ProtocolUnwrapOperation unwrap;
    ProtocolHeaderOperation toNetwork;  // null unless the descriptor asked for byte order
    ProtocolHeaderOperation toHost;
    void* context;                      // handed to every action; copied from the parent on add
};

struct ProtocolAgentDescriptor {
    uint8_t id;
    int32_t childCapacity;    // negative: 8
    int32_t messageCapacity;  // negative: 8
    void* context;
    uint8_t byteOrder;        // 1: install the to-network and to-host operations
};

// ---- agents -------------------------------------------------------------------------------
// A null descriptor gives id 127, capacities 8, no context and no byte-order operations.
int protocolAgentInit(ProtocolAgentNode* agent, const ProtocolAgentDescriptor* descriptor);
int protocolAgentRelease(ProtocolAgentNode* agent);
int protocolAgentDestroy(ProtocolAgentNode* agent);
// Copies `child` into the parent; `child` stays a template and must not be released afterwards.
int protocolAgentAddChild(ProtocolAgentNode* parent, ProtocolAgentNode* child);
int protocolAgentAddMessage(ProtocolAgentNode* agent, const MessageEntry* entry);
ProtocolAgentNode* protocolAgentFindChild(ProtocolAgentNode* agent, uint8_t id);
MessageEntry* protocolAgentFindMessage(ProtocolAgentNode* agent, uint16_t code);
bool protocolAgentHasChild(ProtocolAgentNode* agent, uint8_t id);
bool protocolAgentHasMessage(ProtocolAgentNode* agent, uint16_t code);
// protocolAgentFindByPath(top, id1, id2, ..., 127): the list must end with 127.
ProtocolAgentNode* protocolAgentFindByPath(ProtocolAgentNode* top, int id, ...);

struct ProtocolOverride {
    int32_t code;  // taken as 16 bits
    ProtocolAction action;
};
int protocolAgentOverrideMessageActions(ProtocolAgentNode* agent, int32_t count, const ProtocolOverride* list);
int protocolAgentOverrideAllActions(ProtocolAgentNode* agent, ProtocolAction action);
int protocolAgentOverrideAllActionsRecursive(ProtocolAgentNode* agent, ProtocolAction action);

// The generic operations that protocolAgentInit installs.
int protocolAgentWrap(ProtocolAgentNode* agent, uint8_t childId, uint16_t code, uint8_t* buffer, int32_t length,
                      int32_t* capacity, int elementCode);
int protocolAgentUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode);
int protocolAgentHeaderToHost(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode);
int protocolAgentHeaderToNetwork(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode);

// ---- message records ----------------------------------------------------------------------
int protocolMessageCopy(ORVADataXBarMessage* destination, const ORVADataXBarMessage* source);
int protocolMessageCopyBack(ORVADataXBarMessage* destination, const ORVADataXBarMessage* source);
int protocolMessageStripHeader(ORVADataXBarMessage* message);
int protocolMessageEntryReset(MessageEntry* entry);

// ---- byte order by element code -----------------------------------------------------------
// Codes 0 and 3 big-endian; 1 middle-endian 32-bit (high half first, halves little-endian) and
// host 16-bit; 2 host 32-bit, 16-bit refused; 4 host; above 4 (or negative) refused. Values may
// lie at any alignment. Conversions are their own inverse, but use the named direction.
int protocolWordToNetwork(void* value, int elementCode);
int protocolWordToHost(void* value, int elementCode);
int protocolHalfToNetwork(void* value, int elementCode);
int protocolHalfToHost(void* value, int elementCode);
int protocolArrayToNetwork32(void* values, int32_t byteCount, int elementCode);
int protocolArrayToHost32(void* values, int32_t byteCount, int elementCode);
int protocolArrayToNetwork16(void* values, int32_t byteCount, int elementCode);
int protocolArrayToHost16(void* values, int32_t byteCount, int elementCode);
// 8-byte header: first word and length.
int protocolHeaderToNetwork(void* header, int elementCode);
int protocolHeaderToHost(void* header, int elementCode);
// 4-byte sub-header: first word only.
int protocolSubHeaderToNetwork(void* subHeader, int elementCode);
int protocolSubHeaderToHost(void* subHeader, int elementCode);
