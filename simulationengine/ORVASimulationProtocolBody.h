// Payload helpers shared by the simulation protocol's encoders, decoders and readers (internal).
// Fields are read and written with memcpy: payloads sit at any alignment in the caller's buffer.
#pragma once

#include "ORVAArray.h"
#include "ORVAProtocolAgent.h"
#include "CSLog.h"

#include <cstdint>
#include <cstring>

namespace simproto {

constexpr const char* kSimulationProtocolBodySource = "ORVASimulationProtocol";

inline uint32_t loadWord(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Converts `bytes` bytes of 32-bit words in place (the conversions are their own inverse).
// Nothing to convert is success for a known type.
inline bool convertWords(uint8_t* p, int64_t bytes, int conversionType) {
    if (conversionType < 0 || conversionType > PROTOCOL_ELEMENT_CODE_MAX) return false;
    if (bytes == 0) return true;
    if (bytes < 0 || bytes > INT32_MAX || bytes % 4 != 0) return false;
    return protocolArrayToHost32(p, static_cast<int32_t>(bytes), conversionType) == 0;
}

// Removes the leaf's 8-byte header: the payload length, or -1.
inline int32_t stripHeader(ORVADataXBarMessage* message) {
    if (message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    if (message->length < PROTOCOL_HEADER_SIZE) return -1;
    if (protocolMessageStripHeader(message) != 0) return -1;
    return message->length;
}

// The conversion type an encoder works with: -1 becomes 0 (written back). False for a type no
// conversion knows.
inline bool resolveConversion(int32_t* conversionType) {
    if (*conversionType == -1) *conversionType = 0;
    return *conversionType >= 0 && *conversionType <= PROTOCOL_ELEMENT_CODE_MAX;
}

// Count of an initialised array, 0 otherwise.
inline int32_t arrayCount(ORVAArray* array) {
    if (array == nullptr || array->getCount == nullptr) return 0;
    int32_t n = array->getCount(array);
    return n < 0 ? 0 : n;
}

// The contiguous elements of a list of `elementSize`-byte elements, or null.
inline const uint8_t* arrayData(ORVAArray* array, int32_t elementSize) {
    if (array == nullptr || array->getData == nullptr || array->elementSize != elementSize) return nullptr;
    return static_cast<const uint8_t*>(array->getData(array));
}

}  // namespace simproto
