// Body helpers shared by the application protocol's decoders and encoders (internal).
// Fields are read and written with memcpy: bodies sit at any alignment in the caller's buffer.
#pragma once

#include "ORVAApplicationProtocol.h"
#include "CSLog.h"

#include <cstdint>
#include <cstring>

namespace appproto {

constexpr const char* kApplicationProtocolBodySource = "ORVAApplicationProtocol";

inline int32_t loadWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeWord(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }
inline void storeFloat(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }

// Converts `bytes` bytes of 32-bit words in place (either direction: the conversions are their
// own inverse). Nothing to convert is success; a count that is not whole words fails.
inline bool convertWords(uint8_t* p, int64_t bytes, int elementCode) {
    if (bytes == 0) return elementCode >= 0 && elementCode <= PROTOCOL_ELEMENT_CODE_MAX;
    if (bytes < 0 || bytes > INT32_MAX) return false;
    return protocolArrayToHost32(p, static_cast<int32_t>(bytes), elementCode) == 0;
}

// Removes the leaf header: the body length, or -1 when the message cannot hold a header.
inline int32_t stripHeader(ORVADataXBarMessage* message) {
    if (message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return -1;
    }
    if (message->length < PROTOCOL_HEADER_SIZE) return -1;
    if (protocolMessageStripHeader(message) != 0) return -1;
    return message->length;
}

// Resolves the element code an encoder works with: -1 becomes `fallback` (written back).
// False for a null pointer (with the trace) or a code no conversion knows.
inline bool resolveElementCode(int32_t* elementCode, int32_t fallback) {
    if (elementCode == nullptr) {
        CS_ARGCHECK_TRACE(kApplicationProtocolBodySource);
        return false;
    }
    if (*elementCode == APP_ELEMENT_CODE_DEFAULT) *elementCode = fallback;
    return *elementCode >= 0 && *elementCode <= PROTOCOL_ELEMENT_CODE_MAX;
}

// True when a body of `bodyBytes` fits the output buffer described by `capacity`.
inline bool bodyFits(const int32_t* capacity, int64_t bodyBytes) {
    return capacity != nullptr && *capacity > 0 && bodyBytes >= 0 && bodyBytes <= *capacity;
}

// Wraps a body of `category` through the category's wrap operation.
int32_t wrapCategory(uint8_t category, int32_t bodyLength, int32_t* capacity, uint8_t* buffer,
                     ProtocolAgentNode* agent, int32_t code, int elementCode);

// Number of elements in an optional array (0 when absent or never initialised).
inline int32_t arrayCount(ORVAArray* array) {
    if (array == nullptr || array->getCount == nullptr) return 0;
    int32_t n = array->getCount(array);
    return n < 0 ? 0 : n;
}
// Element `index` of an array whose element size must be `size`; null otherwise.
inline const uint8_t* arrayElement(ORVAArray* array, int32_t index, int32_t size) {
    if (array == nullptr || array->get == nullptr || array->elementSize != size) return nullptr;
    return static_cast<const uint8_t*>(array->get(array, index));
}

}  // namespace appproto
