/*
 * Turns named, typed values into checksummed, newline-ended byte frames and back. encodeFrame
 * builds the plain frame, sums it and only then doubles its inner newlines; FrameReader::next
 * undoes this in reverse order. Bytes from feed stay in buffer_ until a whole frame can be cut
 * from the front, and one feed can bring several frames, so next is called until it returns false.
 * The value helpers and encodeEvent make bytes for a frame's value; number, text and decodeEvent
 * read them back.
 */
#include "DavozWire.h"

#include <cstring>

namespace davozhost {

namespace {
constexpr uint8_t kNewline = 0x0A;
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void putLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
}  // namespace

std::string WirePacket::text() const {
    size_t n = 0;
    while (n < value.size() && value[n] != 0) ++n;
    return std::string(value.begin(), value.begin() + static_cast<long>(n));
}

// Bytes past the expected width are ignored. For type 2, 00 00 80 3F gives the bits 0x3F800000,
// which is 1.0; for type 1, FF FF passes through int16_t and becomes -1, not 65535.
float WirePacket::number() const {
    if (type == 2 && value.size() >= 4) {
        uint32_t bits = static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
                        static_cast<uint32_t>(value[2]) << 16 | static_cast<uint32_t>(value[3]) << 24;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (type == 1 && value.size() >= 2) return static_cast<float>(static_cast<int16_t>(le16(value.data())));
    return 0.0f;
}

std::vector<uint8_t> encodeFrame(uint16_t sequence, const std::string& name, uint8_t type,
                                 const std::vector<uint8_t>& value) {
    // The 8 is checksum 1, total 2, sequence 2, type 1, NUL 1 and newline 1. It counts bytes
    // before stuffing, so the returned vector can be longer than total.
    const size_t total = name.size() + value.size() + 8;
    if (total > 510) return {};
    std::vector<uint8_t> plain;
    plain.reserve(total);
    plain.push_back(0);
    putLe16(plain, static_cast<uint16_t>(total));
    putLe16(plain, sequence);
    plain.push_back(static_cast<uint8_t>((type & 0x7F) | (value.empty() ? 0 : 0x80)));
    plain.insert(plain.end(), name.begin(), name.end());
    plain.push_back(0);
    plain.insert(plain.end(), value.begin(), value.end());
    plain.push_back(kNewline);
    unsigned sum = 0;
    // Starts at 1 because byte 0 receives the result. The closing newline is part of the sum, and
    // next adds up the same range.
    for (size_t i = 1; i < plain.size(); ++i) sum += plain[i];
    plain[0] = static_cast<uint8_t>(sum & 0xFF);
    std::vector<uint8_t> stuffed;
    stuffed.reserve(total + 8);
    // Header bytes are stuffed too. Sequence 0, name "A", type 1 and the one value byte 0x0A give
    // total 10, so the low length byte and the value byte are both doubled and 12 bytes go out.
    for (size_t i = 0; i < plain.size(); ++i) {
        stuffed.push_back(plain[i]);
        if (plain[i] == kNewline && i + 1 < plain.size()) stuffed.push_back(kNewline);
    }
    return stuffed;
}

void FrameReader::feed(const uint8_t* bytes, size_t length) { buffer_.insert(buffer_.end(), bytes, bytes + length); }

// Removes at least one byte whenever buffer_ is not empty, so the retry loop in next cannot spin
// on the same data. With no newline held, the whole buffer goes.
void FrameReader::resync() {
    ++dropped_;
    size_t i = 0;
    while (i < buffer_.size() && buffer_[i] != kNewline) ++i;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(i < buffer_.size() ? i + 1 : i));
}

bool FrameReader::next(WirePacket* out) {
    for (;;) {
        if (buffer_.empty()) return false;
        // Each attempt decodes again from the front of buffer_: pos counts stuffed bytes,
        // plain.size() unstuffed ones. Nothing is erased before the frame is complete, so
        // returning to wait loses nothing.
        std::vector<uint8_t> plain;
        size_t pos = 0;
        size_t total = 0;
        bool broken = false;
        bool wait = false;
        // Unstuff until `total` bytes are known; the closing newline is the one byte taken alone.
        while (!broken && !wait) {
            // Position, not content, marks the closing newline. A value ending in 0x0A puts three
            // in a row on the wire: the first two are one data byte, the third closes the frame.
            // Taking it alone also avoids waiting for a following byte.
            if (total != 0 && plain.size() == total - 1) {
                if (pos >= buffer_.size()) {
                    wait = true;
                } else if (buffer_[pos] != kNewline) {
                    broken = true;
                } else {
                    plain.push_back(kNewline);
                    ++pos;
                    break;
                }
                continue;
            }
            if (pos >= buffer_.size()) {
                wait = true;
                continue;
            }
            const uint8_t b = buffer_[pos];
            if (b == kNewline) {
                // The second half of the pair may arrive with the next feed, so this is not yet an
                // error.
                if (pos + 1 >= buffer_.size()) {
                    wait = true;
                    continue;
                }
                if (buffer_[pos + 1] != kNewline) {
                    broken = true;
                    continue;
                }
                pos += 2;
            } else {
                ++pos;
            }
            plain.push_back(b);
            if (plain.size() == 3) {
                total = le16(plain.data() + 1);
                // The lower bound also keeps total - 7 in the NUL search from wrapping around.
                if (total < 8 || total > 511) broken = true;
            }
        }
        if (wait) return false;
        if (broken) {
            resync();
            continue;
        }
        unsigned sum = 0;
        for (size_t i = 1; i < plain.size(); ++i) sum += plain[i];
        // Covers index 6 up to total - 2, leaving out the closing newline. With the smallest
        // total, 8, that is one byte, which must be the NUL of an empty name.
        const void* nul = std::memchr(plain.data() + 6, 0, total - 7);
        if ((sum & 0xFF) != plain[0] || nul == nullptr) {
            resync();
            continue;
        }
        // Erases pos bytes rather than total, since doubled newlines take more room in buffer_
        // than in plain.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(pos));
        const size_t nameEnd = static_cast<size_t>(static_cast<const uint8_t*>(nul) - plain.data());
        out->sequence = le16(plain.data() + 3);
        out->type = plain[5] & 0x7F;
        out->name.assign(reinterpret_cast<const char*>(plain.data() + 6), nameEnd - 6);
        out->value.assign(plain.begin() + static_cast<long>(nameEnd + 1), plain.begin() + static_cast<long>(total - 1));
        return true;
    }
}

std::vector<uint8_t> floatValue(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
            static_cast<uint8_t>(bits >> 24)};
}

std::vector<uint8_t> intValue(int16_t v) {
    const uint16_t u = static_cast<uint16_t>(v);
    return {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
}

// The NUL is stored as part of the value, so even an empty text yields one byte and encodeFrame
// sets the value bit for it.
std::vector<uint8_t> textValue(const std::string& text) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Each entry is type, size, then the bytes. One integer argument 5 gives the id, 01 00 for the
// count, then 01 02 05 00: 8 bytes in all.
std::vector<uint8_t> encodeEvent(uint16_t id, const std::vector<EventArgument>& arguments) {
    std::vector<uint8_t> out;
    putLe16(out, id);
    putLe16(out, static_cast<uint16_t>(arguments.size()));
    for (const EventArgument& a : arguments) {
        out.push_back(a.type);
        out.push_back(static_cast<uint8_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
    }
    return out;
}

bool decodeEvent(const std::vector<uint8_t>& payload, uint16_t* id, std::vector<EventArgument>* arguments) {
    if (payload.size() < 4) return false;
    *id = le16(payload.data());
    const uint16_t count = le16(payload.data() + 2);
    arguments->clear();
    size_t at = 4;
    // The count is only an upper limit: a payload announcing 2 entries but holding 1 yields one
    // argument and still returns true.
    for (uint16_t i = 0; i < count && at + 2 <= payload.size(); ++i) {
        const size_t size = payload[at + 1];
        if (at + 2 + size > payload.size()) break;
        arguments->push_back({payload[at], std::vector<uint8_t>(payload.begin() + static_cast<long>(at + 2),
                                                                payload.begin() + static_cast<long>(at + 2 + size))});
        at += 2 + size;
    }
    return true;
}

}  // namespace davozhost
