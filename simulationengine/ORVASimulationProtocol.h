// The simulation protocol (protocol id 4): the simulation engine's wire.
//   class 1  one message nothing acts on (code 3)
//   class 2  SE item exchange between the engine's RHM service and the mannequin's modules:
//            subscribe, publish, values, unsubscribe, unpublish, version; replies = code + 256
//   class 3  simulator events 1 to 30 (ORVASimulationEvents.h)
//   class 4  setup commands to the engine (code 7 CMD_FLUSH, ORVASESimProtoAction.h)
//
// Stand-alone form (RHM connections; the protocol agent is the top of its tree), 12 bytes:
//   0 protocol 4 | 1 class | 2 0x7FFF | 4 total length (header included) | 8 0 | 9 127 | 10 code
// Nested form (core-service side; the protocol agent is a child of an inter-service agent):
//   the 32-byte inter-service header, {0, class, 0x7FFF}, {0, 127, code}, then the payload.
//
// Payloads: every 32-bit word is big-endian on the wire (conversion type 0); floats travel as
// their IEEE-754 bit pattern; names and texts are byte strings, never converted. Every length is
// exact: the count read from a payload must account for every byte of it (compared in 64-bit
// arithmetic), so no count can make a reader step past the bytes that arrived.
//
// Encoders: (agent or null, conversion type in-out, source, buffer, capacity in-out) -> total
// length (also left in *capacity), or -1. A conversion type of -1 becomes 0 and is written back.
// Too little capacity for the payload leaves the buffer untouched; room for the payload but not
// for the headers fails in the wrap, after the payload was written. Without an agent a 12-byte
// stand-alone header is prepended in host order; with the protocol agent the class agent wraps
// it through the tree, whose top converts the headers.
//
// Decoders: message-row decoders (row, message, conversion type): they remove the leaf's 8-byte
// header, so that the message holds the payload alone, convert its numeric words to host order
// and check its length. 0, or -1 (no log) when the payload breaks its rule.
//
// Concurrency: encoders and decoders touch only the caller's buffer and records. A tree is built
// before its owner receives and only read afterwards.
#pragma once

#include "ORVAArray.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

constexpr uint8_t SIM_PROTOCOL_ID = 4;
constexpr uint8_t SIM_CLASS_GENERAL = 1;
constexpr uint8_t SIM_CLASS_DATA = 2;
constexpr uint8_t SIM_CLASS_EVENT = 3;
constexpr uint8_t SIM_CLASS_SETUP = 4;
constexpr int32_t SIM_HEADER_SIZE = 12;           // stand-alone header
constexpr int32_t SIM_NESTED_SUBHEADERS_SIZE = 8;  // class and leaf sub-headers below an envelope
constexpr int32_t SIM_CONVERSION_DEFAULT = -1;     // encoders: use conversion type 0
constexpr int32_t SIM_NAME_LENGTH = 32;

// Class 1.
constexpr int32_t SIM_GENERAL_MESSAGE = 3;
// Class 2.
constexpr int32_t SIM_SUBSCRIBE = 1;
constexpr int32_t SIM_PUBLISH = 2;
constexpr int32_t SIM_VALUES = 3;
constexpr int32_t SIM_UNSUBSCRIBE = 4;
constexpr int32_t SIM_UNPUBLISH = 5;
constexpr int32_t SIM_VERSION = 6;
constexpr int32_t SIM_SUBSCRIBE_REPLY = 257;
constexpr int32_t SIM_PUBLISH_REPLY = 258;
constexpr int32_t SIM_VERSION_REPLY = 262;
// Class 4.
constexpr int32_t CMD_FLUSH = 7;

// Exact payload lengths: fixed head + count x entry.
constexpr int32_t SIM_SUBSCRIBE_HEAD = 8, SIM_SUBSCRIBE_ENTRY = 44;
constexpr int32_t SIM_PUBLISH_HEAD = 8, SIM_PUBLISH_ENTRY = 40;
constexpr int32_t SIM_VALUES_HEAD = 12, SIM_VALUES_ENTRY = 12;
constexpr int32_t SIM_ITEM_ID_HEAD = 8, SIM_ITEM_ID_ENTRY = 4;
constexpr int32_t SIM_SUBSCRIBE_REPLY_HEAD = 8, SIM_SUBSCRIBE_REPLY_ENTRY = 52;
constexpr int32_t SIM_PUBLISH_REPLY_HEAD = 8, SIM_PUBLISH_REPLY_ENTRY = 48;
constexpr int32_t SIM_VERSION_LENGTH = 8;
constexpr int32_t SIM_VERSION_REPLY_LENGTH = 140;
constexpr int32_t SIM_FLUSH_LENGTH = 8;

// ---- payload entries (host layout; the numeric words lead, the name follows) --------------
// SIM_SUBSCRIBE entry. `period` 0 asks for `fallbackPeriod`, 0x7FFFFFFF for none; `scale` 0 sends
// values as floats, otherwise as scaled integers.
struct SimSubscribeEntry {
    uint32_t period;
    uint32_t fallbackPeriod;
    int32_t scale;
    char name[SIM_NAME_LENGTH];
};
struct SimPublishEntry {
    uint32_t period;
    int32_t scale;
    char name[SIM_NAME_LENGTH];
};
// SIM_VALUES entry. Item id 0 is HW_RESET, subscription 0 of every data controller.
struct SimValueEntry {
    uint32_t itemId;
    int32_t scale;
    uint32_t valueWord;  // simProtoValueWord(scale, value)
};
struct SimSubscribeReplyEntry {
    uint32_t itemId;
    uint32_t period;  // as granted
    uint32_t fallbackPeriod;
    int32_t scale;
    uint32_t valueWord;  // current value
    char name[SIM_NAME_LENGTH];
};
struct SimPublishReplyEntry {
    uint32_t itemId;
    uint32_t period;
    int32_t scale;
    uint32_t valueWord;
    char name[SIM_NAME_LENGTH];
};
struct SimVersionReply {
    uint32_t controllerId;
    char version[128];  // "4.1.63", NUL-padded
    uint32_t word1;     // 1
    uint32_t word2;     // 1
};
static_assert(sizeof(SimSubscribeEntry) == SIM_SUBSCRIBE_ENTRY && sizeof(SimPublishEntry) == SIM_PUBLISH_ENTRY);
static_assert(sizeof(SimValueEntry) == SIM_VALUES_ENTRY);
static_assert(sizeof(SimSubscribeReplyEntry) == SIM_SUBSCRIBE_REPLY_ENTRY);
static_assert(sizeof(SimPublishReplyEntry) == SIM_PUBLISH_REPLY_ENTRY);
static_assert(sizeof(SimVersionReply) == SIM_VERSION_REPLY_LENGTH);

// ---- encoder sources ----------------------------------------------------------------------
// Lists are ORVA arrays whose element size must be the entry's; a missing or empty list fails.
struct SimValuesSource {
    uint32_t controllerId;
    uint32_t reserved;     // 0
    ORVAArray* entries;    // of SimValueEntry
};
struct SimSubscribeReplySource {
    uint32_t controllerId;
    ORVAArray* entries;    // of SimSubscribeReplyEntry
};
struct SimPublishReplySource {
    uint32_t controllerId;
    ORVAArray* entries;    // of SimPublishReplyEntry
};

// ---- the value word -----------------------------------------------------------------------
// scale 0: the float's bit pattern. Otherwise the signed integer scale x value (float product),
// truncated toward zero and saturated at the int32 range; NaN gives 0.
uint32_t simProtoValueWord(int32_t scale, float value);
// The value a word carries: word / scale in float for a scale other than 0, else the float bits.
float simProtoValueFromWord(int32_t scale, uint32_t word);

// ---- headers and wraps --------------------------------------------------------------------
// The 12-byte stand-alone header in host order, all but the length. 0, or -1 for no header.
int simProtoSetHeader(void* header, int32_t simClass, int32_t code);
// Moves the payload up 12 bytes and writes the header with total length payload + 12, which is
// returned and stored through `capacity`; -1 (buffer untouched) when it exceeds *capacity.
int32_t simProtoPrependHeader(int32_t simClass, int32_t code, uint8_t* buffer, int32_t payloadLength,
                              int32_t* capacity);
// Wraps a class 2 (or class 3) payload: through the class agent below `agent` (the protocol
// agent of id 4, at the top or below an inter-service agent), or with simProtoPrependHeader when
// `agent` is null. Total length, or -1.
int32_t simProtoWrapDataMessage(ProtocolAgentNode* agent, int32_t code, int conversionType, uint8_t* buffer,
                                int32_t payloadLength, int32_t* capacity);
int32_t simProtoWrapEventMessage(ProtocolAgentNode* agent, int32_t code, int conversionType, uint8_t* buffer,
                                 int32_t payloadLength, int32_t* capacity);

// ---- class 2 encoders ---------------------------------------------------------------------
int32_t encodeSimValues(ProtocolAgentNode* agent, int32_t* conversionType, const SimValuesSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimSubscribeReply(ProtocolAgentNode* agent, int32_t* conversionType,
                                const SimSubscribeReplySource* source, uint8_t* buffer, int32_t* capacity);
int32_t encodeSimPublishReply(ProtocolAgentNode* agent, int32_t* conversionType, const SimPublishReplySource* source,
                              uint8_t* buffer, int32_t* capacity);
int32_t encodeSimVersionReply(ProtocolAgentNode* agent, int32_t* conversionType, const SimVersionReply* source,
                              uint8_t* buffer, int32_t* capacity);

// ---- decoders -----------------------------------------------------------------------------
int decodeSimSubscribe(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);       // 8 + 44n
int decodeSimPublish(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);         // 8 + 40n
int decodeSimValues(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);          // 12 + 12n, word 1 = 0
int decodeSimSubscribeReply(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);  // 8 + 52n
int decodeSimPublishReply(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);    // 8 + 48n
int decodeSimUnsubscribe(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);     // 8 + 4n
int decodeSimUnpublish(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);       // 8 + 4n
int decodeSimVersionRequest(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);  // 8
int decodeSimVersionReply(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);    // 140
int decodeSimFlushCommand(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);    // 8

// ---- agent tree ---------------------------------------------------------------------------
// The class tables in the order their rows are added; count through `count`. Null for a class
// other than 1 to 4.
const MessageEntry* simProtoMessageTable(int32_t simClass, int32_t* count);
// Each initialises a zeroed agent record as its class agent (id = class, no children, header
// conversion off) and adds every row of its table. 0, or -1 when the init or any row failed.
int initSimProtoClass1Agent(ProtocolAgentNode* agent, void* context);
int initSimProtoDataAgent(ProtocolAgentNode* agent, void* context);
int initSimProtoEventAgent(ProtocolAgentNode* agent, void* context);
int initSimProtoSetupAgent(ProtocolAgentNode* agent, void* context);
// The protocol agent (id 4, header conversion on) with the four classes as children. 0, or -1
// after releasing whatever was built.
int initSimulationProtocolAgent(ProtocolAgentNode* agent, void* context);
