// The DAVOZ frame: how one packet travels on a DAVOZ connection.
//
//   offset     bytes  field
//   0          1      checksum: sum modulo 256 of bytes 1 .. total-1
//   1          2      total = n + s + 8, low byte first (8 .. 510 when sent)
//   3          2      sequence number, low byte first (0 ack, 1 unacknowledged, 8..255 acknowledged)
//   5          1      value type in bits 0-6; bit 7 set when s > 0
//   6          n + 1  name and its NUL
//   7 + n      s      value bytes
//   total - 1  1      newline 0x0A
//
// Stuffing: every 0x0A at offsets 0 .. total-2 is sent twice; the final newline once. Total and
// checksum count the unstuffed bytes. Offsets above are those of the unstuffed frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace davoz {

constexpr uint8_t DAVOZ_FRAME_END = 0x0A;
constexpr int DAVOZ_FRAME_OVERHEAD = 8;     // checksum, total, sequence, type, NUL, newline
constexpr int DAVOZ_MAX_FRAME = 511;         // largest stuffed frame a connection holds
constexpr int DAVOZ_MAX_SENT_TOTAL = 510;    // largest total a sender builds

constexpr uint16_t DAVOZ_SEQUENCE_ACK = 0;
constexpr uint16_t DAVOZ_SEQUENCE_UNACKNOWLEDGED = 1;
constexpr uint16_t DAVOZ_SEQUENCE_FIRST = 8;
constexpr uint16_t DAVOZ_SEQUENCE_LAST = 255;

// Builds the stuffed frame of one packet into buffer[0, capacity). Returns the stuffed length, or
// 0 when total would be 511 or more or not below the capacity, or when the stuffed frame does not
// fit. A null name counts as the empty name; a null value as no value.
int buildDAVOZFrame(uint8_t* buffer, int capacity, uint16_t sequence, const char* name, int32_t type,
                    const void* value, uint16_t valueSize);

enum DAVOZFrameStatus {
    DAVOZ_FRAME_INCOMPLETE = 0,  // wait for more bytes
    DAVOZ_FRAME_OK = 1,
    DAVOZ_FRAME_BAD_SIZE = 2,       // total field below 8 or above 511
    DAVOZ_FRAME_MISSING_END = 3,    // the last byte is not the newline, or a single newline comes early
    DAVOZ_FRAME_BAD_CHECKSUM = 4,
    DAVOZ_FRAME_BAD_NAME = 5,       // the name's NUL does not lie inside the frame
};

struct DAVOZFrameScan {
    int status;        // a DAVOZFrameStatus
    int total;         // unstuffed length (from the size field, for OK and the size checks)
    int stuffedLength; // bytes of the held data the frame takes (OK only)
    int sizeField;     // the size field as read (also for BAD_SIZE)
};

// Looks for a frame at the start of `held`. `bufferFull` says that no more bytes can arrive
// before some are consumed: an incomplete frame is then reported as MISSING_END. A newline that
// is not doubled before the frame's last byte also gives MISSING_END at once, since a stuffed
// frame never holds one. Reads nothing outside held[0, count).
DAVOZFrameScan scanDAVOZFrame(const uint8_t* held, size_t count, bool bufferFull);

// The parts of an unstuffed frame. The name and the value point into the frame.
struct DAVOZFrameFields {
    uint16_t sequence;
    int32_t type;
    const char* name;
    const uint8_t* value;  // null when the value is empty
    uint16_t valueSize;
};

// Unstuffs the frame that scanDAVOZFrame reported OK in place (the unstuffed frame then occupies
// held[0, total)), checks that the name ends inside the frame, replaces the closing newline by a
// NUL (so a text value always ends within the frame) and fills `out`. False for BAD_NAME.
bool unstuffDAVOZFrame(uint8_t* held, const DAVOZFrameScan& scan, DAVOZFrameFields* out);

// Number of bytes a resynchronisation drops: up to and including the first newline, all when
// there is none.
size_t davozResyncLength(const uint8_t* held, size_t count);

}  // namespace davoz
