// The log protocol's message catalogue: the encoder of every record code, the class-96 service
// messages, and the row decoders that do work of their own.
//
// Record payloads (behind header, stamp and key; "word" = 32-bit value converted by the
// conversion type, "float" = IEEE single converted like a word, bytes as they stand, texts with
// their NUL). #n is the descriptor's word w(n).
//   class 1   1 physiology       word 3, word n, word #1, n pairs {float value, int32 id}   #2: array of 8-byte pairs
//             2 CTG samples      word 2, word n, n rows {second, FHR, MHR, UA (low byte)}  #1: array of LogCtgSample
//             3 CTG vital signs  word 2, word n, n rows of seven words                    #1: array of LogCtgVitalSigns
//             4 neck traction    word 2, word n, n rows of 16 bytes as four words         #1: array of LogNeckTractionSample
//   class 2   1-7, 11            word list {#1}
//             8, 23              word list {#1, #2}
//             9, 10, 12, 13      item list {#1}, {#2 bytes from #3}                     #2 above 0
//             15, 16, 20, 22     word 2, word n, n entries {word id, name[32]}             #1: array of 36-byte entries
//             17, 18, 21         word 3, float #1, float #2, name[32] from the text #3
//             19                 item list {#1} and, when #2 > 0 and #3 is set, {#2 bytes from #3}
//             24                 the single word 0
//             25                 word list {#1}
//   class 3   1                  item list {float #1}, {word #2}, {text #3}
//             2                  item list {float #1}, {word #2}, {text #3}, {#5 bytes from #6}, {word #4}, {#7 bytes from #8}
//             3                  item list {text #1}
//   class 16  1                  word 2, float #1, float #2
//             2                  word 1, float #1
//             3-5, 10-13, 27     word 1, word #1
//             6-9, 14-26, 28, 30 word 2, word #1, word #2
//             29                 word 35, the CPR report's 35 values (integers where the report has them)
//   class 32  1                  item list {float #2}, {#3 bytes from #4}, {#5 bytes from #6}
//             2, 4, 7, 10, 257, 258, 261   word 1, word #2
//             12                 word 2, word n, n entries {word, name[32]}                #2: array of 36-byte entries
//   class 112 1, 2               item list {#1 bytes from #2}
// Class 96 (header and payload only):
//   1 register {id, data block (L bytes, its first two words converted)}; 2 unregister {id};
//   3 subscribe / 4 unsubscribe {id, patient, n or INT_MAX, n class bytes};
//   257 register reply {id}; 259 subscribe reply {id, patient, n or INT_MAX, n classes}.
//
// A word value is the tagged word's 32 bits: an integer as it is, a float as its bit pattern. A
// float value is the word read as a float (an integer converts). Texts must be set; a text of
// 32 characters or more in a name field is cut to 31 and a terminating 0.
//
// Encoders: (agent or null, conversion type in/out, descriptor, buffer, capacity in / total
// length out) -> the total length or -1. The payload is written at the buffer's start, then
// framed (wrapLogRecordMessage, or wrapLogMessage for class 96) through the agent or without
// one. Entries that serve several codes take the code from the record's log code and refuse a
// code that is not theirs.
//
// Decoders: (row, message, conversion type), called by the class agent with the 8-byte class
// header in front of the payload. They strip it, convert in place to host order and check that
// every count and length lies within the payload; the result is the payload length, or -1.
#pragma once

#include "ORVALogProtocol.h"

#include <cstdint>

typedef int32_t (*LogEncoder)(ProtocolAgentNode* agent, int32_t* conversionType, const LogRecordDescriptor* descriptor,
                              uint8_t* buffer, int32_t* capacity);

constexpr int32_t LOG_NAME_FIELD = 32;
constexpr int32_t LOG_NAMED_ENTRY_SIZE = 36;      // {word, name[32]}
constexpr int32_t LOG_PHYSIOLOGY_PAIR_SIZE = 8;   // {float value, int32 id}
constexpr int32_t LOG_CPR_VALUE_COUNT = 35;

// ---- class 1 -------------------------------------------------------------------------------
int32_t encodeLogClass1Msg1(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass1Msg2(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass1Msg3(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass1Msg4(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
// ---- class 2 -------------------------------------------------------------------------------
int32_t encodeLogClass2Value(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2Msg8(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2ValueBlock(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2VariableList(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2VariableValue(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2Msg19(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2Msg23(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2Msg24(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass2Msg25(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
// ---- class 3 -------------------------------------------------------------------------------
int32_t encodeLogClass3Msg1(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass3Msg2(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass3Msg3(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
// ---- class 16 ------------------------------------------------------------------------------
int32_t encodeLogClass16Msg1(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass16Msg2(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass16Msg5(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass16Msg29(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass16Value(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass16PairEvent(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass16GenericEvent(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
// ---- class 32 ------------------------------------------------------------------------------
int32_t encodeLogClass32Msg1(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass32Msg12(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass32Value(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
// ---- class 112 -----------------------------------------------------------------------------
int32_t encodeLogClass112Message(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*,
                                 int32_t code);
int32_t encodeLogClass112Msg1(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass112Msg2(ProtocolAgentNode*, int32_t*, const LogRecordDescriptor*, uint8_t*, int32_t*);

// ---- class 96 ------------------------------------------------------------------------------
constexpr int32_t LOG_SERVICE_REGISTER = 1;
constexpr int32_t LOG_SERVICE_UNREGISTER = 2;
constexpr int32_t LOG_SERVICE_SUBSCRIBE = 3;
constexpr int32_t LOG_SERVICE_UNSUBSCRIBE = 4;
constexpr int32_t LOG_SERVICE_REGISTER_REPLY = 257;
constexpr int32_t LOG_SERVICE_SUBSCRIBE_REPLY = 259;

// Codes 1, 2 and 257. `data` is the registration data block (int32 L, int32 source code, further
// bytes; L bytes in all); code 1 needs it, the others send the id alone.
struct LogServiceDescriptor {
    const void* data;
    int32_t subscriberId;
};
// Code 259. `record`'s second int32 is the subscriber id; `count` INT_MAX answers "all classes"
// (no list), any other value sends the classes of `classes` (an ORVA array of 1-byte classes).
struct LogClassListReplyDescriptor {
    const void* record;
    int32_t patientId;  // must not be INT_MAX
    int32_t count;
    ORVAArray* classes;
};
int32_t encodeLogServiceMessage(ProtocolAgentNode* agent, int32_t* conversionType, const LogServiceDescriptor* descriptor,
                                uint8_t* buffer, int32_t* capacity, int32_t code);
int32_t encodeLogClass96Msg1(ProtocolAgentNode*, int32_t*, const LogServiceDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass96Msg2(ProtocolAgentNode*, int32_t*, const LogServiceDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClass96Msg257(ProtocolAgentNode*, int32_t*, const LogServiceDescriptor*, uint8_t*, int32_t*);
int32_t encodeLogClassListReply(ProtocolAgentNode* agent, int32_t* conversionType,
                                const LogClassListReplyDescriptor* descriptor, uint8_t* buffer, int32_t* capacity);
int32_t encodeLogClass96Msg259(ProtocolAgentNode*, int32_t*, const LogClassListReplyDescriptor*, uint8_t*, int32_t*);

// ---- decoders ------------------------------------------------------------------------------
// 96/1: {id, L, source code, L - 8 further bytes}: 8 <= L and 4 + L <= the payload.
int decodeLogClass96Msg1(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
// 96/2: at least the id.
int decodeLogClass96Msg2(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
// 96/3 and 96/4: exactly 12 bytes for n = INT_MAX, else exactly 12 + n (n >= 0).
int decodeLogClassList(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
// 112/1 and 112/2: stamp, key, {count, block length n}, n bytes within the payload (not converted).
int decodeLogClass112Message(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
// 3/2: stamp, key, then the six items, each within the payload.
int decodeLogClass3Msg2(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
