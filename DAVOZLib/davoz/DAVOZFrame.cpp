#include "DAVOZFrame.h"

#include "DAVOZBytes.h"

#include <cstring>

namespace davoz {

int buildDAVOZFrame(uint8_t* buffer, int capacity, uint16_t sequence, const char* name, int32_t type,
                    const void* value, uint16_t valueSize) {
    if (buffer == nullptr || capacity <= 0) return 0;
    if (name == nullptr) name = "";
    if (value == nullptr) valueSize = 0;
    const int64_t n = static_cast<int64_t>(std::strlen(name));
    const int64_t s = valueSize;
    const int64_t total = n + s + DAVOZ_FRAME_OVERHEAD;
    if (total >= DAVOZ_MAX_FRAME || total >= capacity) return 0;

    storeLE16(buffer + 1, static_cast<uint16_t>(total));
    storeLE16(buffer + 3, sequence);
    buffer[5] = static_cast<uint8_t>((type & 0x7F) | (s > 0 ? 0x80 : 0));
    std::memcpy(buffer + 6, name, static_cast<size_t>(n) + 1);
    if (s > 0) std::memcpy(buffer + total - s - 1, value, static_cast<size_t>(s));
    buffer[total - 1] = DAVOZ_FRAME_END;
    uint32_t sum = 0;
    for (int64_t i = 1; i < total; ++i) sum += buffer[i];
    buffer[0] = static_cast<uint8_t>(sum);

    // Double every newline before the final one. Count first, then move the bytes once from
    // the back, so a frame that would not fit is refused without touching the buffer twice.
    int64_t doubled = 0;
    for (int64_t i = 0; i < total - 1; ++i) doubled += buffer[i] == DAVOZ_FRAME_END;
    const int64_t stuffed = total + doubled;
    if (stuffed > capacity) return 0;
    int64_t to = stuffed - 1;
    buffer[to--] = DAVOZ_FRAME_END;
    for (int64_t from = total - 2; from >= 0; --from) {
        buffer[to--] = buffer[from];
        if (buffer[from] == DAVOZ_FRAME_END) buffer[to--] = DAVOZ_FRAME_END;
    }
    return static_cast<int>(stuffed);
}

namespace {
// Walks the stuffed bytes, giving each counted (unstuffed) byte: a newline that follows a counted
// newline is a stuffing byte and is skipped.
struct Unstuffer {
    const uint8_t* held;
    size_t count;
    size_t at = 0;
    bool pendingPair = false;

    // Next counted byte; false when the held bytes end first.
    bool next(uint8_t* out) {
        while (at < count) {
            const uint8_t c = held[at++];
            if (pendingPair && c == DAVOZ_FRAME_END) {
                pendingPair = false;
                continue;
            }
            pendingPair = c == DAVOZ_FRAME_END;
            *out = c;
            return true;
        }
        return false;
    }
};
}  // namespace

DAVOZFrameScan scanDAVOZFrame(const uint8_t* held, size_t count, bool bufferFull) {
    DAVOZFrameScan scan{DAVOZ_FRAME_INCOMPLETE, 0, 0, 0};
    if (held == nullptr) return scan;
    Unstuffer walk{held, count};
    // A newline inside a frame is always doubled; a single one before the frame's last byte ends
    // the frame early, so what was taken for a frame is garbage. Telling them apart needs the
    // next byte: without it, wait.
    enum { NEXT_OK, NEXT_WAIT, NEXT_LONE };
    auto checkNewline = [&](uint8_t c) {
        if (c != DAVOZ_FRAME_END) return NEXT_OK;
        if (walk.at >= count) return NEXT_WAIT;
        return held[walk.at] == DAVOZ_FRAME_END ? NEXT_OK : NEXT_LONE;
    };
    auto stop = [&](int why) {
        scan.status = why == NEXT_LONE || bufferFull ? DAVOZ_FRAME_MISSING_END : DAVOZ_FRAME_INCOMPLETE;
        return scan;
    };
    uint8_t head[3];
    for (uint8_t& b : head) {
        if (!walk.next(&b)) return stop(NEXT_WAIT);
        if (const int why = checkNewline(b); why != NEXT_OK) return stop(why);
    }
    const int size = loadLE16(head + 1);
    scan.sizeField = size;
    if (size > DAVOZ_MAX_FRAME || size < DAVOZ_FRAME_OVERHEAD) {
        scan.status = DAVOZ_FRAME_BAD_SIZE;
        return scan;
    }
    scan.total = size;
    uint32_t sum = head[1] + head[2];
    uint8_t c = head[2];
    for (int k = 3; k < size; ++k) {
        if (!walk.next(&c)) return stop(NEXT_WAIT);
        if (k < size - 1) {
            if (const int why = checkNewline(c); why != NEXT_OK) return stop(why);
        }
        sum += c;
    }
    if (c != DAVOZ_FRAME_END) {
        scan.status = DAVOZ_FRAME_MISSING_END;
        return scan;
    }
    if (static_cast<uint8_t>(sum) != head[0]) {
        scan.status = DAVOZ_FRAME_BAD_CHECKSUM;
        return scan;
    }
    scan.status = DAVOZ_FRAME_OK;
    scan.stuffedLength = static_cast<int>(walk.at);
    return scan;
}

bool unstuffDAVOZFrame(uint8_t* held, const DAVOZFrameScan& scan, DAVOZFrameFields* out) {
    if (held == nullptr || out == nullptr || scan.status != DAVOZ_FRAME_OK) return false;
    const int total = scan.total;
    Unstuffer walk{held, static_cast<size_t>(scan.stuffedLength)};
    for (int k = 0; k < total; ++k) {
        uint8_t c;
        if (!walk.next(&c)) return false;
        held[k] = c;  // k never passes the read position, so in place is safe
    }
    // The name runs from offset 6 to its NUL, which must come before the closing newline.
    const void* nul = std::memchr(held + 6, 0, static_cast<size_t>(total - 1 - 6));
    if (nul == nullptr) return false;
    const int nameLength = static_cast<int>(static_cast<const uint8_t*>(nul) - (held + 6));
    const int valueSize = total - nameLength - DAVOZ_FRAME_OVERHEAD;
    held[total - 1] = 0;
    out->sequence = loadLE16(held + 3);
    out->type = held[5] & 0x7F;
    out->name = reinterpret_cast<const char*>(held + 6);
    out->valueSize = static_cast<uint16_t>(valueSize);
    out->value = valueSize > 0 ? held + 7 + nameLength : nullptr;
    return true;
}

size_t davozResyncLength(const uint8_t* held, size_t count) {
    if (held == nullptr) return 0;
    const void* nl = std::memchr(held, DAVOZ_FRAME_END, count);
    return nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - held) + 1 : count;
}

}  // namespace davoz
