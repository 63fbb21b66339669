// Big-endian reads and writes with explicit offsets and length checks: the one set of helpers
// every decoder and encoder of outside bytes uses. A checked call touches nothing and returns
// false when offset + width does not fit in `size`; otherwise it reads or writes and returns
// true. The unchecked load/store forms are for code that has already checked the whole span.
// Floats travel as the big-endian bytes of their IEEE-754 single-precision bit pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orva_bytes {

// True when [offset, offset + width) lies inside a buffer of `size` bytes (no overflow).
inline bool fits(size_t size, size_t offset, size_t width) {
    return offset <= size && width <= size - offset;
}

// ---- unchecked ----------------------------------------------------------------------------
inline uint16_t loadBE16(const uint8_t* p) {
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}
inline uint32_t loadBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void storeBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline float loadBEFloat(const uint8_t* p) {
    uint32_t bits = loadBE32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline void storeBEFloat(uint8_t* p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    storeBE32(p, bits);
}

// ---- checked reads ------------------------------------------------------------------------
inline bool readBE16(const uint8_t* data, size_t size, size_t offset, uint16_t* out) {
    if (data == nullptr || out == nullptr || !fits(size, offset, 2)) return false;
    *out = loadBE16(data + offset);
    return true;
}
inline bool readBE32(const uint8_t* data, size_t size, size_t offset, uint32_t* out) {
    if (data == nullptr || out == nullptr || !fits(size, offset, 4)) return false;
    *out = loadBE32(data + offset);
    return true;
}
inline bool readBE32(const uint8_t* data, size_t size, size_t offset, int32_t* out) {
    uint32_t v;
    if (out == nullptr || !readBE32(data, size, offset, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}
inline bool readBEFloat(const uint8_t* data, size_t size, size_t offset, float* out) {
    if (data == nullptr || out == nullptr || !fits(size, offset, 4)) return false;
    *out = loadBEFloat(data + offset);
    return true;
}

// ---- checked writes -----------------------------------------------------------------------
inline bool writeBE16(uint8_t* data, size_t size, size_t offset, uint16_t v) {
    if (data == nullptr || !fits(size, offset, 2)) return false;
    storeBE16(data + offset, v);
    return true;
}
inline bool writeBE32(uint8_t* data, size_t size, size_t offset, uint32_t v) {
    if (data == nullptr || !fits(size, offset, 4)) return false;
    storeBE32(data + offset, v);
    return true;
}
inline bool writeBEFloat(uint8_t* data, size_t size, size_t offset, float v) {
    if (data == nullptr || !fits(size, offset, 4)) return false;
    storeBEFloat(data + offset, v);
    return true;
}

// ---- in-place element order ---------------------------------------------------------------
// Converts `count` consecutive 16- or 32-bit elements between host and big-endian order (the
// operation is its own inverse). The caller has checked that count * width bytes are there.
inline void swapElementsBE16(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i, p += 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        storeBE16(p, v);
    }
}
inline void swapElementsBE32(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i, p += 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        storeBE32(p, v);
    }
}

}  // namespace orva_bytes
