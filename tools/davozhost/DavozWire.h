// The DAVOZ wire as the host stand-in speaks it, written for the stand-in alone so that it and
// the library check each other: frame encoder and parser, event payloads and the handful of
// value layouts the stand-in sends and reads.
//
// Frame (offsets before stuffing): checksum (sum of bytes 1..total-1, modulo 256), total (16-bit),
// sequence (16-bit), type (bits 0-6; bit 7 when a value follows), name, NUL, value, newline.
// Numbers are low byte first. Every 0x0A before the closing newline is sent twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace davozhost {

struct WirePacket {
    uint16_t sequence = 0;
    uint8_t type = 0;
    std::string name;
    std::vector<uint8_t> value;

    // The value up to its first NUL, as text.
    std::string text() const;
    // A type-2 value (4 bytes) or a type-1 value (2 bytes) as a number; 0 otherwise.
    float number() const;
};

// The stuffed frame, or an empty vector when total would exceed 510.
std::vector<uint8_t> encodeFrame(uint16_t sequence, const std::string& name, uint8_t type,
                                 const std::vector<uint8_t>& value);

// Collects bytes and hands out whole frames. Broken frames (bad size, checksum, a lone newline,
// a name without NUL) are dropped up to the next newline and counted.
class FrameReader {
public:
    void feed(const uint8_t* bytes, size_t length);
    bool next(WirePacket* out);
    size_t dropped() const { return dropped_; }
    size_t held() const { return buffer_.size(); }

private:
    void resync();
    std::vector<uint8_t> buffer_;
    size_t dropped_ = 0;
};

// Value layouts.
std::vector<uint8_t> floatValue(float f);
std::vector<uint8_t> intValue(int16_t v);
std::vector<uint8_t> textValue(const std::string& text);

// An event argument: type and raw value bytes (as they go into the entry).
struct EventArgument {
    uint8_t type;
    std::vector<uint8_t> value;
    static EventArgument text(const std::string& t) { return {3, textValue(t)}; }
    static EventArgument number(float f) { return {2, floatValue(f)}; }
    static EventArgument integer(int16_t v) { return {1, intValue(v)}; }
};
std::vector<uint8_t> encodeEvent(uint16_t id, const std::vector<EventArgument>& arguments);
// False when the payload is shorter than 4 bytes; stops at the first entry that does not fit.
bool decodeEvent(const std::vector<uint8_t>& payload, uint16_t* id, std::vector<EventArgument>* arguments);

}  // namespace davozhost
