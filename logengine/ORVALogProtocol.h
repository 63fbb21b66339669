// The log protocol (protocol id 9): the form in which the log engine publishes every session-log
// record to its subscribers, and in which other components send it records and requests.
//
// Classes (one class agent each, below the top agent of id 9):
//   1 patient data  2 application events  3 texts and named values  16 simulation events
//   32 scenario events  96 log service  112 external and relayed records
// A log code is class << 24 | code (0x2000003 = class 2, code 3).
//
// Top-level form (what the encoders build without an agent, or through a tree whose top agent
// has no parent), always in host byte order:
//   0 protocol 9 | 1 class | 2 0x7FFF | 4 total length | 8 0 | 9 127 | 10 code
// Inside an inter-service message the class level follows the 32-byte envelope as {0, class,
// 0x7FFF}, then {0, 127, code}; the envelope's agent converts those headers, never this protocol.
//
// Behind the header a record message (every class but 96) carries:
//   stamp    the record's data block (L bytes: int32 L, int32 source code, further bytes), then
//            LogRecordStamp (16 bytes: year, month .. second, 0, systemTime, patientTime)
//   key      LogRecordKey (12 bytes: log code, patientRef, logRef)
//   payload  per class and code (ORVALogProtocolMessages.h)
// Class 96 messages carry their payload right behind the header.
//
// Conversion types (the protocol agents' element codes): 0 and 3 each 32-bit word to or from
// network order, 1 the two 16-bit halves of each word exchanged, 2 and 4 as the host holds them
// (2 has no 16-bit form, so a stamp, whose year is a 16-bit value, cannot be converted by it).
// Encoders take the type by pointer: -1 means "not chosen" and becomes 0, written back.
//
// The records. `LogRecord` (LogTypes.h) is the one record the log engine fills and the database
// layer stores. Its fields, by their roles here:
//   source  the data block (first int32 its length L, this word included; second the source code)
//   time    the local date and time of generation
//   valueA  systemTime (PATIENT_SYSTEMTIME)      valueB  patientTime (PATIENT_TIME)
//   refA    patientRef                           refB    logRef
//   code    the log code
// `LogRecordDescriptor` (= LogWriteRequest) carries the record and the message's values #1, #2,
// ... as tagged words: w(1) is #1.
//
// Failures return -1. Null pointers, a missing data block, a missing class agent and similar bad
// arguments log the argument-check trace "Invalid or null argument/variable" (source
// "ORVALogProtocol"); a result that does not fit the capacity, and a received message shorter
// than its layers, fail without a trace. A failed prepend may leave the layers written so far.
//
// Concurrency: every function touches only the caller's buffers and records. A tree is built
// before its owner sends or receives and is only read afterwards.
#pragma once

#include "LogTypes.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

constexpr uint8_t LOG_PROTOCOL_ID = 9;
constexpr uint8_t LOG_CLASS_PATIENT_DATA = 1;
constexpr uint8_t LOG_CLASS_APPLICATION = 2;
constexpr uint8_t LOG_CLASS_TEXT = 3;
constexpr uint8_t LOG_CLASS_SIMULATION = 16;
constexpr uint8_t LOG_CLASS_SCENARIO = 32;
constexpr uint8_t LOG_CLASS_SERVICE = 96;
constexpr uint8_t LOG_CLASS_EXTERNAL = 112;
constexpr int32_t LOG_CLASS_COUNT = 7;
// The classes in the order the tree adds them.
constexpr uint8_t LOG_CLASSES[LOG_CLASS_COUNT] = {1, 2, 3, 16, 32, 96, 112};

constexpr int32_t LOG_HEADER_SIZE = 12;
constexpr int32_t LOG_RECORD_KEY_SIZE = 12;
constexpr int32_t LOG_RECORD_STAMP_SIZE = 16;        // behind the data block
constexpr int32_t LOG_DATA_BLOCK_MIN = 8;            // a data block holds at least L and the source code
constexpr int32_t LOG_MESSAGE_BUFFER_SIZE = 10004;   // every message buffer of the system
constexpr int32_t LOG_NO_ID = 0x7FFFFFFF;            // INT_MAX: no subscriber, no patient, all classes

constexpr int32_t LOG_CONVERSION_DEFAULT = -1;       // encoders: choose (0)
constexpr int32_t LOG_CONVERSION_NETWORK = 0;        // big-endian words: what subscribers receive
constexpr int32_t LOG_CONVERSION_HOST = 4;           // host order: the generator's own endpoint

// The log code of (class, code): class in the top byte, the code as 16 bits.
constexpr int32_t logCode(uint8_t logClass, int32_t code) {
    return static_cast<int32_t>((static_cast<uint32_t>(logClass) << 24) | (static_cast<uint32_t>(code) & 0xFFFFu));
}

using LogRecordDescriptor = LogWriteRequest;

// ---- wire records (host layout) ------------------------------------------------------------
struct LogMessageHeader {
    uint8_t protocolId;  // 9
    uint8_t logClass;
    uint16_t classCode;  // 0x7FFF
    int32_t length;      // 12 + what follows
    uint8_t reserved;    // 0
    uint8_t subId;       // 127
    uint16_t code;       // the code within the class
};
// The fixed part of a record stamp; on the wire the record's data block comes first.
struct LogRecordStamp {
    uint16_t year;
    uint8_t month;  // 1-12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t zero;
    float systemTime;
    float patientTime;
};
struct LogRecordKey {
    int32_t logCode;
    int32_t patientRef;
    int32_t logRef;
};
static_assert(sizeof(LogMessageHeader) == LOG_HEADER_SIZE);
static_assert(sizeof(LogRecordStamp) == LOG_RECORD_STAMP_SIZE);
static_assert(sizeof(LogRecordKey) == LOG_RECORD_KEY_SIZE);

// One item of an item list: `length` >= 0 writes the length word and that many bytes from
// `bytes`; LOG_ITEM_INLINE writes the 4-byte `value` alone (converted).
constexpr int32_t LOG_ITEM_INLINE = -4;
struct LogItemDescriptor {
    int32_t length;
    const void* bytes;
    uint32_t value;

    static LogItemDescriptor inlineWord(uint32_t v) { return {LOG_ITEM_INLINE, nullptr, v}; }
    static LogItemDescriptor block(int32_t n, const void* p) { return {n, p, 0}; }
};

// ---- header --------------------------------------------------------------------------------
// Fills the 12-byte header in host order, all but the length. 0, or -1 for no header.
int initLogMessageHeader(void* header, int32_t logClass, int32_t code);
// Moves the payload up 12 bytes and writes the header with total length payloadLength + 12,
// which is returned and stored through `capacity`; -1 (no trace) when it exceeds *capacity.
int32_t prependLogMessageHeader(int32_t logClass, int32_t code, uint8_t* buffer, int32_t payloadLength,
                                int32_t* capacity);
// Without an agent: prependLogMessageHeader. With the log protocol's top agent: through the
// class agent's wrap, which fails for a code that has no row there; under a parentless top the
// result is the same 12-byte header, under an inter-service agent the envelope form. The total
// length (also in *capacity), or -1.
int32_t wrapLogMessage(ProtocolAgentNode* agent, int32_t logClass, int32_t code, uint8_t* buffer,
                       int32_t payloadLength, int32_t* capacity, int conversionType);

// ---- record frame --------------------------------------------------------------------------
// Each moves what the buffer holds up and writes its layer in front; the new length is returned
// and stored through `capacity`. The conversion type -1 becomes 0.
// The key: class below 0x80 and code below 0x8000 (as signed values), payloadLength > 0.
int32_t prependLogRecordKey(int32_t logClass, int32_t code, const LogRecord* record, int32_t payloadLength,
                            uint8_t* buffer, int32_t* capacity, int32_t* conversionType);
// The stamp: the record's data block (L >= 8 bytes, its first two words converted) and the
// date, time and the two patient times.
int32_t prependLogRecordStamp(const LogRecord* record, uint8_t* buffer, int32_t payloadLength, int32_t* capacity,
                              int32_t* conversionType);
// Key, stamp and header around a payload at the buffer's start; each layer is checked against
// the capacity as given. The total length, or -1.
int32_t wrapLogRecordMessage(ProtocolAgentNode* agent, int32_t logClass, int32_t code, const LogRecord* record,
                             uint8_t* buffer, int32_t payloadLength, int32_t* capacity, int32_t* conversionType);
// A buffer of `length` bytes that begins with a converted LogRecordKey (a relayed record) made
// whole: the record's stamp and then the header of the key's class and code are prepended. The
// total length, or -1 (also for fewer than 12 bytes).
int32_t rewrapLogRecordMessage(ProtocolAgentNode* agent, int32_t conversionType, const LogRecord* record,
                               uint8_t* buffer, int32_t length, int32_t* capacity);
// Convert a received stamp or key in place to host order. The stamp: 8 bytes, then L + 16 bytes
// with 8 <= L; result L + 16. The key: 12 bytes; result 12. -1 when the bytes are too few.
int32_t decodeLogRecordStamp(uint8_t* buffer, int32_t available, int conversionType);
int32_t decodeLogRecordKey(uint8_t* buffer, int32_t available, int conversionType);

// ---- counted lists -------------------------------------------------------------------------
// A word list: count n >= 0, then n words; all converted. `words` may be null only for n = 0.
// The list's length (4 + 4n), or -1 when it does not fit *capacity.
int32_t writeLogWordList(int32_t count, const uint32_t* words, uint8_t* buffer, int32_t* capacity,
                         int32_t* conversionType);
int32_t encodeLogWordList(int32_t count, const uint32_t* words, uint8_t* buffer, int32_t* capacity,
                          int32_t* conversionType);
// An item list: count n > 0, then the items. An item length below 0 other than -4 is refused
// before anything is written; so is a list that does not fit *capacity. A positive length with
// no bytes gives the trace and -1 (the items before it are written). The list's length, or -1.
int32_t writeLogItemList(const LogItemDescriptor* items, int32_t count, uint8_t* buffer, int32_t* capacity,
                         int32_t* conversionType);

// ---- agent tree ----------------------------------------------------------------------------
// The row table of a class in the order its rows are added, its count through `count`; null
// for any other class.
const MessageEntry* logProtocolMessageTable(int32_t logClass, int32_t* count);
// A zeroed record initialised as the class agent (child capacity 0, row capacity 32, no header
// conversion) with every row of its table: the OR of the adds. -1 without trace for an unknown
// class.
int initLogProtocolClassAgent(ProtocolAgentNode* agent, void* context, int32_t logClass);
// The top agent (id 9, no header conversion) with the seven class agents. 0, or -1 after
// releasing whatever was built.
int initLogProtocolAgent(ProtocolAgentNode* agent, void* context);
