// Announcements a node sends on the signalling group: node info (type 0), neighbour list
// (type 1) and route list (type 3). On the wire they are frames of kind 2 with element code 2,
// so the phy has turned every payload word into host order by the time a payload reaches the
// network; inside the node a message is the short phy header {2, 2, path id} and the payload.
//
// Payloads (32-bit words):
//   0 node info:       0, node address, node type, n, n entries {daemon slot, 16, IPv4, port}
//   1 neighbour list:  1, node address, n, n neighbour addresses
//   3 route list:      3, node address, n, n pairs {destination, hop count}
// Type 2 is not used.
#pragma once

#include <cstdint>

constexpr int32_t ORVA_ANNOUNCE_NODE_INFO = 0;
constexpr int32_t ORVA_ANNOUNCE_NEIGHBOR_LIST = 1;
constexpr int32_t ORVA_ANNOUNCE_ROUTE_LIST = 3;
constexpr int32_t ORVA_ANNOUNCE_FRAME_KIND = 2;
constexpr int32_t ORVA_ANNOUNCE_ELEMENT_CODE = 2;
constexpr int32_t ORVA_DAEMON_ENTRY_BYTES = 16;

// A payload taken apart. `entries` points into the decoded payload (host-order words); for a
// node info it holds `count` entries of 16 bytes, for a neighbour list `count` addresses, for
// a route list `count` pairs.
struct ORVADataXBarAnnouncementView {
    int32_t type;
    int32_t announcer;
    int32_t nodeType;  // node info only, else 0
    int32_t count;
    const uint8_t* entries;
    int32_t entryBytes;  // count * entry size
};

// Takes apart a received payload of `length` bytes. The count is checked, in 64-bit
// arithmetic, against the whole payload (type, address, node type and count words included)
// before anything behind it is read. 0 when the payload is a well-formed announcement of type
// 0, 1 or 3; 1 for a type this node does not act on (2 or unknown; `type` is set); -1 for a
// payload that is too short or whose count is negative or does not fit.
int decodeORVADataXBarAnnouncement(const uint8_t* payload, int32_t length, ORVADataXBarAnnouncementView* out);

// Writers of the internal messages (short header {2, 2, pathId} + payload) into `buffer` of
// `capacity` bytes. Each returns the message length (28 + entry bytes, 24 + 4n, 24 + 8n), or -1
// when it does not fit or an argument is invalid.
int writeORVADataXBarNodeInfo(uint8_t* buffer, int32_t capacity, int32_t pathId, int32_t node, int32_t nodeType,
                              int32_t entryCount, const uint8_t* entries, int32_t entryBytes);
int writeORVADataXBarNeighborList(uint8_t* buffer, int32_t capacity, int32_t pathId, int32_t node,
                                  const int32_t* addresses, int32_t count);
// `pairs` holds count pairs {destination, hop count}.
int writeORVADataXBarRouteList(uint8_t* buffer, int32_t capacity, int32_t pathId, int32_t node,
                               const int32_t* pairs, int32_t count);

// Host-order word at byte offset `offset`; the caller has checked the span.
int32_t loadORVAHostWord(const uint8_t* p, int64_t offset);
