// Log protocol framing: the header, the record stamp and key, the counted lists, the class row
// tables and the agent tree.
#include "ORVALogProtocol.h"

#include "ORVAApplicationProtocol.h"
#include "ORVALogProtocolBody.h"
#include "ORVALogProtocolMessages.h"

#include <cstring>
#include <initializer_list>

using logproto::convertWords;
using logproto::dataBlockLength;
using logproto::floatBits;
using logproto::kLogProtocolBodySource;
using logproto::knownConversion;
using logproto::loadWord;
using logproto::resolveConversion;
using logproto::storeWord;

// ---- header --------------------------------------------------------------------------------

int initLogMessageHeader(void* header, int32_t logClass, int32_t code) {
    if (header == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    const uint16_t noCode = PROTOCOL_CODE_NONE;
    const auto leafCode = static_cast<uint16_t>(code);
    p[0] = LOG_PROTOCOL_ID;
    p[1] = static_cast<uint8_t>(logClass);
    // Bytes 4 to 7, the length, keep whatever they held, which after a prepend's move is old
    // payload. A caller must store the length itself, as prependLogMessageHeader does right after
    // this call.
    std::memcpy(p + 2, &noCode, sizeof noCode);
    p[8] = 0;
    p[9] = PROTOCOL_ID_NONE;
    std::memcpy(p + 10, &leafCode, sizeof leafCode);
    return 0;
}

// A 40-byte payload needs *capacity of at least 52 and gives 52. On failure neither the buffer nor
// *capacity has been changed.
int32_t prependLogMessageHeader(int32_t logClass, int32_t code, uint8_t* buffer, int32_t payloadLength,
                                int32_t* capacity) {
    if (buffer == nullptr || capacity == nullptr || payloadLength < 0) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // Added in 64 bits, so a payloadLength close to INT32_MAX cannot wrap to a negative total and
    // slip past the capacity check.
    const int64_t total = static_cast<int64_t>(payloadLength) + LOG_HEADER_SIZE;
    if (total > *capacity) return -1;
    // The payload has to move before the header is written over its first bytes. Source and target
    // overlap once it is longer than 12 bytes, hence memmove.
    std::memmove(buffer + LOG_HEADER_SIZE, buffer, static_cast<size_t>(payloadLength));
    initLogMessageHeader(buffer, logClass, code);
    storeWord(buffer + 4, static_cast<uint32_t>(total));
    *capacity = static_cast<int32_t>(total);
    return *capacity;
}

int32_t wrapLogMessage(ProtocolAgentNode* agent, int32_t logClass, int32_t code, uint8_t* buffer,
                       int32_t payloadLength, int32_t* capacity, int conversionType) {
    if (buffer == nullptr || capacity == nullptr || *capacity < 1) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // conversionType plays no part on this path, because the header stays in host order.
    if (agent == nullptr) return prependLogMessageHeader(logClass, code, buffer, payloadLength, capacity);
    // The agent passed in must be the top agent, since the class is looked up as its child. The
    // class agent found there then supplies the wrap that writes the header levels.
    ProtocolAgentNode* classAgent = protocolAgentFindByPath(agent, static_cast<uint8_t>(logClass), PROTOCOL_ID_NONE);
    if (classAgent == nullptr || classAgent->wrap == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    if (classAgent->wrap(classAgent, PROTOCOL_ID_NONE, static_cast<uint16_t>(code), buffer, payloadLength, capacity,
                         conversionType) == -1)
        return -1;
    // The length comes from *capacity, which the wrap has replaced with the total. The wrap's own
    // result serves just to detect failure.
    return *capacity;
}

// ---- record frame --------------------------------------------------------------------------

int32_t prependLogRecordKey(int32_t logClass, int32_t code, const LogRecord* record, int32_t payloadLength,
                            uint8_t* buffer, int32_t* capacity, int32_t* conversionType) {
    if (record == nullptr || buffer == nullptr || capacity == nullptr || conversionType == nullptr ||
        payloadLength <= 0) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // The test looks at the low 8 and 16 bits as signed values: class 112 passes while 128 turns
    // into -128 and is refused, and code 0x8000 turns into -32768. These are the same bits logCode
    // keeps below.
    if (static_cast<int8_t>(logClass) < 0 || static_cast<int16_t>(code) < 0) return -1;
    const int64_t total = static_cast<int64_t>(payloadLength) + LOG_RECORD_KEY_SIZE;
    if (total > *capacity) return -1;
    // Resolved before the move, so an unknown type leaves the buffer as it was. The type written
    // back is the one the outer layers must use too.
    if (!resolveConversion(conversionType)) return -1;
    std::memmove(buffer + LOG_RECORD_KEY_SIZE, buffer, static_cast<size_t>(payloadLength));
    storeWord(buffer, static_cast<uint32_t>(logCode(static_cast<uint8_t>(logClass), code)));
    storeWord(buffer + 4, static_cast<uint32_t>(record->refA));
    storeWord(buffer + 8, static_cast<uint32_t>(record->refB));
    // Converts just the 12 key bytes. The payload behind them must already be in its wire form
    // when it arrives here.
    if (!convertWords(buffer, LOG_RECORD_KEY_SIZE, *conversionType)) return -1;
    *capacity = static_cast<int32_t>(total);
    return *capacity;
}

// Puts the data block and the 16 stamp bytes in front of what the buffer holds. With a block of L
// = 12 and 20 bytes already there, the payload moves up by 28 and the result is 48.
int32_t prependLogRecordStamp(const LogRecord* record, uint8_t* buffer, int32_t payloadLength, int32_t* capacity,
                              int32_t* conversionType) {
    if (record == nullptr || record->source == nullptr || buffer == nullptr || capacity == nullptr ||
        conversionType == nullptr || payloadLength <= 0) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // A block shorter than its own two words would be read past its end.
    const int32_t l = dataBlockLength(record);
    if (l < LOG_DATA_BLOCK_MIN) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    const int64_t stampLength = static_cast<int64_t>(l) + LOG_RECORD_STAMP_SIZE;
    const int64_t total = static_cast<int64_t>(payloadLength) + stampLength;
    if (total > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    std::memmove(buffer + stampLength, buffer, static_cast<size_t>(payloadLength));
    std::memmove(buffer, record->source, static_cast<size_t>(l));
    // From here on the length word in the buffer may be in wire order, so the code goes on with l,
    // taken from the record. Block bytes after the first 8 are copied unconverted.
    if (!convertWords(buffer, LOG_DATA_BLOCK_MIN, *conversionType)) return -1;

    // The offsets below follow LogRecordStamp. L need not be a multiple of 4, so s can be
    // unaligned and is filled by memcpy and single bytes, not through a struct pointer.
    uint8_t* s = buffer + l;
    const LogTime& t = record->time;
    std::memcpy(s, &t.year, sizeof t.year);
    s[2] = static_cast<uint8_t>(t.month);
    s[3] = static_cast<uint8_t>(t.day);
    s[4] = static_cast<uint8_t>(t.hour);
    s[5] = static_cast<uint8_t>(t.minute);
    s[6] = static_cast<uint8_t>(t.second);
    s[7] = 0;
    storeWord(s + 8, floatBits(record->valueA));
    storeWord(s + 12, floatBits(record->valueB));
    // The year is converted as a 16-bit value and the two floats as words. The bytes from month to
    // the zero have no byte order and stay as written.
    if (protocolHalfToNetwork(s, *conversionType) != 0 || !convertWords(s + 8, 8, *conversionType)) return -1;
    *capacity = static_cast<int32_t>(total);
    return *capacity;
}

// Builds from the inside out, each layer taking the length returned by the one before. A payload
// of 8 bytes becomes 20 with the key, 48 with the stamp of a 12-byte data block and 60 with the
// plain header. An empty payload is refused by the key step.
int32_t wrapLogRecordMessage(ProtocolAgentNode* agent, int32_t logClass, int32_t code, const LogRecord* record,
                             uint8_t* buffer, int32_t payloadLength, int32_t* capacity, int32_t* conversionType) {
    if (record == nullptr || record->source == nullptr || buffer == nullptr || capacity == nullptr ||
        conversionType == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    if (*conversionType == LOG_CONVERSION_DEFAULT) *conversionType = LOG_CONVERSION_NETWORK;
    // Each layer is measured against the capacity the caller gave, not the length so far.
    const int32_t given = *capacity;
    // The layer functions overwrite their capacity argument with the new length, so room is reset
    // to given before each one. *capacity itself changes only once all three have succeeded.
    int32_t room = given;
    const int32_t keyed = prependLogRecordKey(logClass, code, record, payloadLength, buffer, &room, conversionType);
    if (keyed == -1) return -1;
    room = given;
    const int32_t stamped = prependLogRecordStamp(record, buffer, keyed, &room, conversionType);
    if (stamped == -1) return -1;
    room = given;
    if (wrapLogMessage(agent, logClass, code, buffer, stamped, &room, *conversionType) == -1) return -1;
    *capacity = room;
    return room;
}

// The key is already in the buffer, so it is not written again. Without an agent, 20 bytes
// including the key and a data block of 8 give 20 + 24 + 12 = 56.
int32_t rewrapLogRecordMessage(ProtocolAgentNode* agent, int32_t conversionType, const LogRecord* record,
                               uint8_t* buffer, int32_t length, int32_t* capacity) {
    // A negative type, -1 included, is refused here: the key was converted before it arrived, so
    // there is no type left to choose.
    if (conversionType < 0 || record == nullptr || record->source == nullptr || buffer == nullptr ||
        capacity == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    if (length < LOG_RECORD_KEY_SIZE) return -1;
    // Works on a copy of the first word. The key in the buffer must stay converted, as it is sent
    // on in that form.
    uint32_t first = loadWord(buffer);
    if (protocolWordToHost(&first, conversionType) != 0) return -1;
    const auto logClass = static_cast<int32_t>(first >> 24);
    const auto code = static_cast<int32_t>(first & 0xFFFFu);
    const int32_t given = *capacity;
    int32_t room = given;
    // The stamp function takes the type by pointer and may write to it, so it gets a local copy.
    int32_t type = conversionType;
    const int32_t stamped = prependLogRecordStamp(record, buffer, length, &room, &type);
    if (stamped == -1) return -1;
    room = given;
    if (wrapLogMessage(agent, logClass, code, buffer, stamped, &room, conversionType) == -1) return -1;
    *capacity = room;
    return room;
}

// The result is also the offset from buffer at which the key starts. Call it once per message: the
// conversions are their own inverse, so a second pass would turn the fields back to wire order.
int32_t decodeLogRecordStamp(uint8_t* buffer, int32_t available, int conversionType) {
    if (buffer == nullptr || available <= 0) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    if (available < LOG_DATA_BLOCK_MIN) return -1;
    // The length word must be in host order before it can be read. If a later check fails, these 8
    // bytes stay converted.
    if (!convertWords(buffer, LOG_DATA_BLOCK_MIN, conversionType)) return -1;
    const auto l = static_cast<int32_t>(loadWord(buffer));
    // L comes from the message, so it is checked before it is used as an offset. The sum is taken
    // in 64 bits so that a huge L cannot wrap; L = 8 needs 24 available bytes.
    if (l < LOG_DATA_BLOCK_MIN || static_cast<int64_t>(l) + LOG_RECORD_STAMP_SIZE > available) return -1;
    uint8_t* s = buffer + l;
    if (protocolHalfToHost(s, conversionType) != 0 || !convertWords(s + 8, 8, conversionType)) return -1;
    return l + LOG_RECORD_STAMP_SIZE;
}

// Expects buffer to point behind the stamp, at the offset decodeLogRecordStamp returned. The
// payload starts 12 bytes further on.
int32_t decodeLogRecordKey(uint8_t* buffer, int32_t available, int conversionType) {
    if (buffer == nullptr || available <= 0) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    if (available < LOG_RECORD_KEY_SIZE) return -1;
    if (!convertWords(buffer, LOG_RECORD_KEY_SIZE, conversionType)) return -1;
    return LOG_RECORD_KEY_SIZE;
}

// ---- counted lists -------------------------------------------------------------------------

int32_t writeLogWordList(int32_t count, const uint32_t* words, uint8_t* buffer, int32_t* capacity,
                         int32_t* conversionType) {
    if (buffer == nullptr || capacity == nullptr || conversionType == nullptr || count < 0 ||
        (words == nullptr && count != 0)) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // Computed in 64 bits because 4 * count leaves the 32-bit range from a count of 0x20000000 on.
    // Three words give a length of 16.
    const int64_t length = 4 + 4 * static_cast<int64_t>(count);
    if (length > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    storeWord(buffer, static_cast<uint32_t>(count));
    if (count > 0) std::memcpy(buffer + 4, words, static_cast<size_t>(count) * 4);
    // The count and the words are converted in one pass, in the buffer, so the caller's array is
    // left unchanged.
    if (!convertWords(buffer, length, *conversionType)) return -1;
    *capacity = static_cast<int32_t>(length);
    return *capacity;
}

int32_t encodeLogWordList(int32_t count, const uint32_t* words, uint8_t* buffer, int32_t* capacity,
                          int32_t* conversionType) {
    return writeLogWordList(count, words, buffer, capacity, conversionType);
}

// Makes two passes: the first measures and checks the lengths, the second writes. An inline word,
// a block of 5 bytes and an empty block take 4 + 4 + 9 + 4 = 21 bytes.
int32_t writeLogItemList(const LogItemDescriptor* items, int32_t count, uint8_t* buffer, int32_t* capacity,
                         int32_t* conversionType) {
    if (items == nullptr || buffer == nullptr || capacity == nullptr || conversionType == nullptr || count <= 0) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    int64_t length = 4;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t n = items[i].length;
        // After this pass LOG_ITEM_INLINE is the one negative length the writing loop can meet, so
        // there a length can be used as a size once the inline case is handled.
        if (n < 0 && n != LOG_ITEM_INLINE) return -1;
        length += 4 + (n > 0 ? n : 0);
    }
    if (length > *capacity) return -1;
    if (!resolveConversion(conversionType)) return -1;
    storeWord(buffer, static_cast<uint32_t>(count));
    // The count and each length word are converted one by one, because the block bytes between
    // them must not be converted.
    if (!convertWords(buffer, 4, *conversionType)) return -1;
    int64_t at = 4;
    for (int32_t i = 0; i < count; ++i) {
        const LogItemDescriptor& item = items[i];
        if (item.length == LOG_ITEM_INLINE) {
            storeWord(buffer + at, item.value);
            if (!convertWords(buffer + at, 4, *conversionType)) return -1;
            at += 4;
            continue;
        }
        if (item.length > 0 && item.bytes == nullptr) {
            CS_ARGCHECK_TRACE(kLogProtocolBodySource);
            return -1;
        }
        storeWord(buffer + at, static_cast<uint32_t>(item.length));
        if (!convertWords(buffer + at, 4, *conversionType)) return -1;
        at += 4;
        // Block bytes go in unconverted and without padding, so after a 5-byte block the next word
        // sits at an unaligned offset.
        if (item.length > 0) std::memmove(buffer + at, item.bytes, static_cast<size_t>(item.length));
        at += item.length;
    }
    *capacity = static_cast<int32_t>(length);
    return *capacity;
}

// ---- row tables ----------------------------------------------------------------------------
namespace {

constexpr ProtocolDecoder kAccept = appProtoNoAction;

// Up to 32 rows: the capacity every class agent is made with.
struct ClassTable {
    MessageEntry rows[32];
    int32_t count = 0;
    // The caller must keep a table within its 32 rows. The fullest one, simulation, has 26 + 4 =
    // 30.
    void add(int32_t code, ProtocolDecoder decoder) { rows[count++] = MessageEntry{code, nullptr, decoder, nullptr, nullptr}; }
    void accept(std::initializer_list<int32_t> codes) {
        for (int32_t c : codes) add(c, kAccept);
    }
    void acceptRange(int32_t first, int32_t last) {
        for (int32_t c = first; c <= last; ++c) add(c, kAccept);
    }
};

// The actions of the rows that act (3/2, 96/1-4, 112/1-2) belong to the log engine's general
// service, which installs them on its own tree; rows here only decode.
struct Tables {
    ClassTable patientData, application, text, simulation, scenario, service, external;
    Tables() {
        patientData.acceptRange(1, 4);
        application.acceptRange(1, 13);
        // Code 14 is left out and so has no row, which makes wrapping it through the class agent
        // fail.
        application.acceptRange(15, 25);
        text.accept({1, 3});
        text.add(2, decodeLogClass3Msg2);
        simulation.acceptRange(1, 26);
        // Rows keep the order in which they are added, so 27 comes after 28 and 29 in the table
        // and in the agent built from it.
        simulation.accept({28, 29, 27, 30});
        scenario.accept({1, 2, 4, 7, 10, 12, 257, 258, 261});
        service.add(LOG_SERVICE_REGISTER, decodeLogClass96Msg1);
        service.add(LOG_SERVICE_UNREGISTER, decodeLogClass96Msg2);
        service.add(LOG_SERVICE_SUBSCRIBE, decodeLogClassList);
        service.add(LOG_SERVICE_UNSUBSCRIBE, decodeLogClassList);
        service.accept({LOG_SERVICE_REGISTER_REPLY, LOG_SERVICE_SUBSCRIBE_REPLY});
        external.add(1, decodeLogClass112Message);
        external.add(2, decodeLogClass112Message);
    }
    const ClassTable* of(int32_t logClass) const {
        switch (logClass) {
            case LOG_CLASS_PATIENT_DATA: return &patientData;
            case LOG_CLASS_APPLICATION: return &application;
            case LOG_CLASS_TEXT: return &text;
            case LOG_CLASS_SIMULATION: return &simulation;
            case LOG_CLASS_SCENARIO: return &scenario;
            case LOG_CLASS_SERVICE: return &service;
            case LOG_CLASS_EXTERNAL: return &external;
            default: return nullptr;
        }
    }
};

// Built on the first call, which C++ makes safe between threads, and const afterwards. Row
// pointers taken from it therefore stay valid while the program runs.
const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

const MessageEntry* logProtocolMessageTable(int32_t logClass, int32_t* count) {
    const ClassTable* t = tables().of(logClass);
    // An unknown class sets the count to 0, so a loop over the rows does nothing even if the null
    // result is not checked.
    if (count != nullptr) *count = t != nullptr ? t->count : 0;
    return t != nullptr ? t->rows : nullptr;
}

// ---- agent tree ----------------------------------------------------------------------------

int initLogProtocolClassAgent(ProtocolAgentNode* agent, void* context, int32_t logClass) {
    int32_t count = 0;
    const MessageEntry* rows = logProtocolMessageTable(logClass, &count);
    if (rows == nullptr) return -1;
    const ProtocolAgentDescriptor descriptor{static_cast<uint8_t>(logClass), 0, 32, context, 0};
    if (protocolAgentInit(agent, &descriptor) != 0) return -1;
    int result = 0;
    // Goes on after a failed add, so a nonzero result can leave an agent with part of its rows.
    // The caller then has to release it, as initLogProtocolAgent does.
    for (int32_t i = 0; i < count; ++i) result |= protocolAgentAddMessage(agent, &rows[i]);
    return result;
}

int initLogProtocolAgent(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    // The child capacity is LOG_CLASS_COUNT and the row capacity 0: messages have their rows in
    // the class agents, not at the top. A new class needs both that count and LOG_CLASSES
    // extended.
    const ProtocolAgentDescriptor descriptor{LOG_PROTOCOL_ID, LOG_CLASS_COUNT, 0, context, 0};
    if (protocolAgentInit(agent, &descriptor) != 0) return -1;
    int result = 0;
    for (uint8_t logClass : LOG_CLASSES) {
        // The tree keeps a copy of the record; a record that was not added is released here, or
        // its tables would be lost.
        ProtocolAgentNode scratch{};
        // If the class agent cannot be set up, the add is skipped. After a successful add scratch
        // must not be released, because the tree's copy now uses the same tables.
        if (initLogProtocolClassAgent(&scratch, context, logClass) != 0 ||
            (result = protocolAgentAddChild(agent, &scratch)) != 0) {
            protocolAgentRelease(&scratch);
            // Also releases the class agents added in earlier rounds, so the caller is not left
            // with a partial tree.
            protocolAgentRelease(agent);
            return -1;
        }
    }
    return result;
}
