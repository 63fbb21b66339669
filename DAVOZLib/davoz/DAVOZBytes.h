// Little-endian reads and writes for DAVOZ frames and values: every number on a DAVOZ wire is
// low byte first. A checked call touches nothing and returns false when offset + width does not
// fit in `size`; the unchecked forms are for code that has already checked the span.
// Readers of received values (event ids, channel numbers, integers, floats) decode the value
// bytes exactly as they came off the wire with these helpers.
#pragma once

#include "ORVAByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace davoz {

inline uint16_t loadLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t loadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void storeLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline float loadLEFloat(const uint8_t* p) {
    const uint32_t bits = loadLE32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline void storeLEFloat(uint8_t* p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    storeLE32(p, bits);
}

inline bool readLE16(const uint8_t* data, size_t size, size_t offset, uint16_t* out) {
    if (data == nullptr || out == nullptr || !orva_bytes::fits(size, offset, 2)) return false;
    *out = loadLE16(data + offset);
    return true;
}
inline bool readLE32(const uint8_t* data, size_t size, size_t offset, uint32_t* out) {
    if (data == nullptr || out == nullptr || !orva_bytes::fits(size, offset, 4)) return false;
    *out = loadLE32(data + offset);
    return true;
}
inline bool readLEFloat(const uint8_t* data, size_t size, size_t offset, float* out) {
    if (data == nullptr || out == nullptr || !orva_bytes::fits(size, offset, 4)) return false;
    *out = loadLEFloat(data + offset);
    return true;
}
inline bool writeLE16(uint8_t* data, size_t size, size_t offset, uint16_t v) {
    if (data == nullptr || !orva_bytes::fits(size, offset, 2)) return false;
    storeLE16(data + offset, v);
    return true;
}
inline bool writeLE32(uint8_t* data, size_t size, size_t offset, uint32_t v) {
    if (data == nullptr || !orva_bytes::fits(size, offset, 4)) return false;
    storeLE32(data + offset, v);
    return true;
}

}  // namespace davoz
