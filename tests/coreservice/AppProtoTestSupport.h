// Byte builders and message helpers shared by the application protocol tests.
#pragma once

#include "ORVAApplicationProtocol.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace apptest {

using Bytes = std::vector<uint8_t>;

// A 32-bit value as it travels with element code 0 (big-endian) or 2 (little-endian).
inline Bytes word(uint32_t v, int ec = 0) {
    if (ec == 2) return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes words(std::initializer_list<uint32_t> vs, int ec = 0) {
    Bytes out;
    for (uint32_t v : vs) {
        Bytes w = word(v, ec);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}
inline Bytes text(const std::string& s, size_t size = 0) {
    Bytes out(s.begin(), s.end());
    if (size > out.size()) out.resize(size, 0);
    return out;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 12-byte application header in the host record layout (what appProtoPrependHeader writes).
inline Bytes hostHeader(uint8_t category, uint16_t code, uint32_t total) {
    return Bytes{1, category, 0xFF, 0x7F} + word(total, 2) + Bytes{0, 127, uint8_t(code), uint8_t(code >> 8)};
}
// The same header on the wire with element code 0.
inline Bytes wireHeader(uint8_t category, uint16_t code, uint32_t total) {
    return Bytes{1, category, 0x7F, 0xFF} + word(total) + Bytes{0, 127, uint8_t(code >> 8), uint8_t(code)};
}

inline int32_t hostWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A leaf message {category, 127, code, length} + body as a decoder is handed it, in a buffer of
// exactly that size.
struct LeafMessage {
    Bytes data;
    ORVADataXBarMessage message{};
    LeafMessage(uint8_t category, uint16_t code, const Bytes& body) {
        data = Bytes{category, 127, uint8_t(code), uint8_t(code >> 8)} + word(uint32_t(8 + body.size()), 2) + body;
        message.data = data.data();
        message.length = static_cast<int32_t>(data.size());
    }
    Bytes body() const { return Bytes(data.begin(), data.begin() + message.length); }
};

inline const MessageEntry* findRow(int32_t category, int32_t code) {
    int32_t n = 0;
    const MessageEntry* t = appProtoCommandTable(category, &n);
    for (int32_t i = 0; i < n; ++i)
        if (t[i].code == code) return &t[i];
    return nullptr;
}

}  // namespace apptest
