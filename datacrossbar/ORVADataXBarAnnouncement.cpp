/*
 * Writes the three kinds of announcement message into a caller's buffer and takes a received
 * payload apart again. The writers share one course: check the arguments, work out the whole
 * length in 64 bits, compare it with the capacity, and only then write header, fixed words and
 * entries. The decoder starts behind the phy header and hands back a view that points into the
 * payload, so the view is good only as long as the payload is. No state is kept between calls.
 */
#include "ORVADataXBarAnnouncement.h"

#include "ORVADataXBarMessage.h"

#include <cstring>

namespace {

void putWord(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// Returns the header's size so that the writer places its payload straight behind it.
int writeHeader(uint8_t* buffer, int32_t pathId) {
    const ORVAPhyShortMessageHeader h{ORVA_ANNOUNCE_FRAME_KIND, ORVA_ANNOUNCE_ELEMENT_CODE, pathId};
    std::memcpy(buffer, &h, sizeof h);
    return ORVA_PHY_SHORT_HEADER_BYTES;
}

}  // namespace

// Copied with memcpy because the offset need not be aligned for an int32_t.
int32_t loadORVAHostWord(const uint8_t* p, int64_t offset) {
    int32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

int decodeORVADataXBarAnnouncement(const uint8_t* payload, int32_t length, ORVADataXBarAnnouncementView* out) {
    // The type word must be there before it is read; the rest is checked once the type has given
    // the layout.
    if (payload == nullptr || out == nullptr || length < 4) return -1;
    *out = ORVADataXBarAnnouncementView{};
    out->type = loadORVAHostWord(payload, 0);
    int64_t head;        // bytes in front of the entries
    int64_t entrySize;
    switch (out->type) {
    case ORVA_ANNOUNCE_NODE_INFO:
        head = 16;
        entrySize = ORVA_DAEMON_ENTRY_BYTES;
        break;
    case ORVA_ANNOUNCE_NEIGHBOR_LIST:
        head = 12;
        entrySize = 4;
        break;
    case ORVA_ANNOUNCE_ROUTE_LIST:
        head = 12;
        entrySize = 8;
        break;
    default:
        return 1;
    }
    if (static_cast<int64_t>(length) < head) return -1;
    out->announcer = loadORVAHostWord(payload, 4);
    if (out->type == ORVA_ANNOUNCE_NODE_INFO) out->nodeType = loadORVAHostWord(payload, 8);
    // The count is the last word in front of the entries: offset 12 in a node info, 8 in the two
    // lists.
    const int32_t count = loadORVAHostWord(payload, head - 4);
    if (count < 0) return -1;
    // A neighbour list with count 3 needs 12 + 3 * 4 = 24 bytes: 23 are refused, and bytes beyond
    // 24 are left out of the view. In 32 bits a count of 0x40000000 would wrap and pass.
    const int64_t need = head + static_cast<int64_t>(count) * entrySize;
    if (need > static_cast<int64_t>(length)) return -1;
    out->count = count;
    out->entries = payload + head;
    out->entryBytes = static_cast<int32_t>(need - head);
    return 0;
}

int writeORVADataXBarNodeInfo(uint8_t* buffer, int32_t capacity, int32_t pathId, int32_t node, int32_t nodeType,
                              int32_t entryCount, const uint8_t* entries, int32_t entryBytes) {
    if (buffer == nullptr || entryCount < 0 || entryBytes < 0 || (entryBytes > 0 && entries == nullptr)) return -1;
    // 12 bytes of header and four payload words; two daemon entries of 16 bytes give 28 + 32 = 60.
    const int64_t total = 28 + static_cast<int64_t>(entryBytes);
    if (total > capacity) return -1;
    uint8_t* p = buffer + writeHeader(buffer, pathId);
    putWord(p, ORVA_ANNOUNCE_NODE_INFO);
    putWord(p + 4, node);
    putWord(p + 8, nodeType);
    putWord(p + 12, entryCount);
    if (entryBytes > 0) std::memcpy(p + 16, entries, static_cast<size_t>(entryBytes));
    return static_cast<int32_t>(total);
}

int writeORVADataXBarNeighborList(uint8_t* buffer, int32_t capacity, int32_t pathId, int32_t node,
                                  const int32_t* addresses, int32_t count) {
    if (buffer == nullptr || count < 0 || (count > 0 && addresses == nullptr)) return -1;
    // 12 bytes of header and three payload words; three neighbours give 24 + 12 = 36.
    const int64_t total = 24 + 4 * static_cast<int64_t>(count);
    if (total > capacity) return -1;
    uint8_t* p = buffer + writeHeader(buffer, pathId);
    putWord(p, ORVA_ANNOUNCE_NEIGHBOR_LIST);
    putWord(p + 4, node);
    putWord(p + 8, count);
    if (count > 0) std::memcpy(p + 12, addresses, 4 * static_cast<size_t>(count));
    return static_cast<int32_t>(total);
}

int writeORVADataXBarRouteList(uint8_t* buffer, int32_t capacity, int32_t pathId, int32_t node,
                               const int32_t* pairs, int32_t count) {
    if (buffer == nullptr || count < 0 || (count > 0 && pairs == nullptr)) return -1;
    const int64_t total = 24 + 8 * static_cast<int64_t>(count);
    if (total > capacity) return -1;
    uint8_t* p = buffer + writeHeader(buffer, pathId);
    putWord(p, ORVA_ANNOUNCE_ROUTE_LIST);
    putWord(p + 4, node);
    putWord(p + 8, count);
    if (count > 0) std::memcpy(p + 12, pairs, 8 * static_cast<size_t>(count));
    return static_cast<int32_t>(total);
}
