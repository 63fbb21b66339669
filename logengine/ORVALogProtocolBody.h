// Helpers shared by the log protocol's framing, encoders and decoders (internal). Fields are read
// and written with memcpy: payloads sit at any alignment in the caller's buffer.
#pragma once

#include "CSLog.h"
#include "ORVAArray.h"
#include "ORVALogProtocol.h"

#include <cstdint>
#include <cstring>

namespace logproto {

constexpr const char* kLogProtocolBodySource = "ORVALogProtocol";

inline uint32_t loadWord(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}

inline bool knownConversion(int conversionType) {
    return conversionType >= 0 && conversionType <= PROTOCOL_ELEMENT_CODE_MAX;
}

// Converts `bytes` bytes of 32-bit words in place (the conversions are their own inverse).
// Nothing to convert is success for a known type.
inline bool convertWords(uint8_t* p, int64_t bytes, int conversionType) {
    if (!knownConversion(conversionType)) return false;
    if (bytes == 0) return true;
    if (bytes < 0 || bytes > INT32_MAX || bytes % 4 != 0) return false;
    return protocolArrayToHost32(p, static_cast<int32_t>(bytes), conversionType) == 0;
}

// The conversion type an encoder works with: -1 becomes 0 (written back). False for a type no
// conversion knows.
inline bool resolveConversion(int32_t* conversionType) {
    if (*conversionType == LOG_CONVERSION_DEFAULT) *conversionType = LOG_CONVERSION_NETWORK;
    return knownConversion(*conversionType);
}

// The data block's length word L, or -1 when there is no block.
inline int32_t dataBlockLength(const LogRecord* record) {
    if (record == nullptr || record->source == nullptr) return -1;
    int32_t l;
    std::memcpy(&l, record->source, sizeof l);
    return l;
}

// ---- descriptor words ------------------------------------------------------------------------
// #n as a 32-bit word: an integer as it is, a float as its bit pattern, anything else 0.
inline uint32_t wordOf(const LogWord& w) {
    if (w.kind == LogWord::FLOAT) return floatBits(w.f);
    if (w.kind == LogWord::INT) return static_cast<uint32_t>(w.i);
    return 0;
}
// #n as a float's bits (an integer converts to the float of its value).
inline uint32_t floatWordOf(const LogWord& w) { return floatBits(w.asFloat()); }

// Count of an initialised array, -1 for none.
inline int32_t arrayCount(ORVAArray* array) {
    if (array == nullptr || array->getCount == nullptr) return -1;
    return array->getCount(array);
}
// The contiguous elements of an array of `elementSize`-byte elements, or null.
inline const uint8_t* arrayData(ORVAArray* array, int32_t elementSize) {
    if (array == nullptr || array->getData == nullptr || array->elementSize != elementSize) return nullptr;
    return static_cast<const uint8_t*>(array->getData(array));
}

// Removes the 8-byte class header of a received message: the payload length, or -1 (the trace
// for a missing message or data, none for a message shorter than the header).
inline int32_t stripClassHeader(ORVADataXBarMessage* message) {
    if (message == nullptr || message->data == nullptr || message->length < 0) {
        CS_ARGCHECK_TRACE(kLogProtocolBodySource);
        return -1;
    }
    if (message->length < PROTOCOL_HEADER_SIZE) return -1;
    if (protocolMessageStripHeader(message) != 0) return -1;
    return message->length;
}

}  // namespace logproto
