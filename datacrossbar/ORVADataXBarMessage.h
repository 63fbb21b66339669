// Crossbar addresses, session handles, the message record every crossbar send, receive and
// queue call takes, and the headers a message carries on its way through the phy and onto the
// wire.
#pragma once

#include "XBarCommCrossPlatform.h"

#include <cstdint>

// ---- addresses ----------------------------------------------------------------------------
// bit 31 always 0; bits 16-30 node id; bit 15 set = local group; bits 8-14 group index;
// bits 0-7 service slot (0 = the node itself). A node's own address is node id << 16.
typedef int32_t ORVADataXBarAddress;

constexpr int32_t ORVA_NO_ID = 0x7FFFFFFF;

// Address classes (neighbour kinds), tested in this order against the node's own address.
constexpr int32_t ORVA_ADDRESS_CLASS_SERVICE = 3;      // a service of this node
constexpr int32_t ORVA_ADDRESS_CLASS_MULTICAST = 5;    // a multicast group of some node
constexpr int32_t ORVA_ADDRESS_CLASS_LOCAL_GROUP = 6;  // a local (UDP) group of this node

// The class of `address` seen from the node whose own address is `node`: 3, 6 or 5, or -1 when
// the address is no destination.
int32_t getORVADataXBarAddressClass(ORVADataXBarAddress node, ORVADataXBarAddress address);

// Address forms a node issues (no range checks: the pools that hand out slot and index do).
inline ORVADataXBarAddress makeORVADataXBarServiceAddress(ORVADataXBarAddress node, int32_t slot) {
    return node | (slot & 0xFF);
}
inline ORVADataXBarAddress makeORVADataXBarLocalGroupAddress(ORVADataXBarAddress node, int32_t index) {
    return (((index & 0x7F) | 0x80) << 8) | node;
}
inline ORVADataXBarAddress makeORVADataXBarMulticastAddress(ORVADataXBarAddress node, int32_t index) {
    return ((index & 0x7F) << 8) | node;
}

// ---- session handles ----------------------------------------------------------------------
// (service type << 24) | (agent index & 0xFFFF); the agent index is below 32768.
constexpr int32_t ORVA_DEFAULT_SERVICE_TYPE = 2;
inline int32_t makeORVASessionHandle(int32_t serviceType, int32_t agentIndex) {
    return static_cast<int32_t>((static_cast<uint32_t>(serviceType) << 24) |
                                (static_cast<uint32_t>(agentIndex) & 0xFFFFu));
}
inline int32_t getORVASessionServiceType(int32_t handle) { return handle >> 24; }
inline int32_t getORVASessionAgentIndex(int32_t handle) {
    return static_cast<int16_t>(static_cast<uint16_t>(handle & 0xFFFF));
}

// ---- the message record -------------------------------------------------------------------
struct ORVADataXBarMessage {
    ORVASocketAddress* address;  // peer or destination (UDP); null for connection traffic
    uint8_t* data;               // headers first, then the body
    int32_t length;              // capacity on input to a read, else the valid bytes
};

// An address record {IPv4, port}, both in host order; packed as 6 bytes in a buffer.
struct ORVAAddressRecord {
    uint32_t ipv4;
    uint16_t port;
};
constexpr int32_t ORVA_ADDRESS_RECORD_BYTES = 6;

// ---- sizes --------------------------------------------------------------------------------
constexpr int32_t ORVA_PHY_BUFFER_SIZE = 10240;       // every receive buffer of the phy
constexpr int32_t ORVA_PHY_MAX_FRAME = 10218;         // largest frame on a stream
constexpr int32_t ORVA_PHY_SEND_USABLE = 10238;       // usable bytes of a send pump buffer
constexpr int32_t ORVA_PHY_SIGNAL_SEND_USABLE = 10236;

// ---- element codes ------------------------------------------------------------------------
constexpr int32_t ORVA_ELEMENT_BYTES = 0;
constexpr int32_t ORVA_ELEMENT_16 = 1;
constexpr int32_t ORVA_ELEMENT_32 = 2;  // default of the send calls
constexpr int32_t ORVA_ELEMENT_RAW3 = 3;
constexpr int32_t ORVA_ELEMENT_HOST = 4;  // numbers as the host holds them

// ---- phy message header (host order, at the start of every buffer inside the phy) --------
// Short form, frame kinds 1 and 2: {kind, element code, path id}, body at 12.
struct ORVAPhyShortMessageHeader {
    int32_t frameKind;
    int32_t elementCode;
    int32_t pathId;
};
// Long form, frame kinds 0 and 3: body at 36, or at 42 when a sender address record follows.
struct ORVAPhyMessageHeader {
    int32_t frameKind;
    int32_t elementCode;
    int32_t pathId;
    uint8_t framed;  // 1: sent and received with a wire header; 0: raw body only
    uint8_t pad0[3];
    int32_t addressing[4];    // carried unchanged; meaning given by the transmit/receive agents
    uint8_t addressAttached;  // 1: a 6-byte address record {IPv4, port} follows at 36
    uint8_t pad1[3];
};
static_assert(sizeof(ORVAPhyShortMessageHeader) == 12);
static_assert(sizeof(ORVAPhyMessageHeader) == 36);
constexpr int32_t ORVA_PHY_SHORT_HEADER_BYTES = 12;
constexpr int32_t ORVA_PHY_LONG_HEADER_BYTES = 36;
constexpr int32_t ORVA_PHY_LONG_HEADER_ADDRESS_BYTES = 42;

// ---- wire frame header (every word big-endian) --------------------------------------------
// {total length incl. header, header length 16 | 32, kind 0..3, element code,
//  addressing words 0-3 (kinds 0 and 3 only)}.
struct ORVAPhyFrameHeader {
    uint32_t totalLength;
    uint32_t headerLength;
    uint32_t frameKind;
    uint32_t elementCode;
    uint32_t addressing[4];
};
static_assert(sizeof(ORVAPhyFrameHeader) == 32);
constexpr int32_t ORVA_PHY_WIRE_SHORT_HEADER = 16;
constexpr int32_t ORVA_PHY_WIRE_LONG_HEADER = 32;

// ---- crossbar message header (host order; never on the wire) ------------------------------
// {connection id, element code, address-follows flag, constant 1}; when the flag is 1 a
// 6-byte address record follows.
struct ORVADataXBarMessageHeader {
    int32_t connection;
    int32_t elementCode;
    int32_t addressFollows;
    int32_t one;
};
static_assert(sizeof(ORVADataXBarMessageHeader) == 16);
