// Frame codec of the phy: element-order conversion of bodies, the in-place encoding of a phy
// message into its wire frame and back, the crossbar message header, and socket addresses.
// Every function returns 0 (or a length) on success and -1 on failure, with the argument-check
// trace for a null or out-of-range argument.
#pragma once

#include "ORVADataXBarMessage.h"

// Converts a body of `length` bytes in place to (hostToNet) or from (netToHost) big-endian
// order in 16-bit (code 1) or 32-bit (code 2) elements. Codes 0, 3 and 4 succeed unchanged;
// any other code, or a length that is not a positive multiple of the element size, gives -1
// and leaves the bytes as they are.
int hostToNetORVAElements(uint8_t* data, int32_t length, int32_t elementCode);
int netToHostORVAElements(uint8_t* data, int32_t length, int32_t elementCode);

// Turns a buffer that starts with a phy message header into wire form in place and returns the
// new length (kinds 1/2: +4; kinds 0/3 framed: -4; kinds 0/3 raw: the bare body). The path id
// of a long header is stored in *pathId when given. A frame that would exceed 10218 bytes is
// refused (the receiving stream reader would refuse it). Kinds 1 and 2 need 4 bytes of room
// behind the message.
int encodeORVAPhyFrame(ORVADataXBarMessage* message, int32_t* pathId);

// Turns a received wire frame into a phy message in place and returns the new length; pathId
// is written into the phy header (callers pass 0 when there is no path). A header length that
// is not a multiple of 4, is shorter than the kind needs or runs past the received bytes is
// refused. The buffer must have room for length + 10 bytes (a kind 0/3 frame grows by 4, and
// by 6 more when the message's socket address is attached); lengths above 10230 are refused so
// that a 10240-byte receive buffer is always enough.
int decodeORVAPhyFrame(ORVADataXBarMessage* message, int32_t pathId);

// The path id of a long-form message (kinds 0 and 3), else -1.
int getORVAPhyMessagePath(const ORVADataXBarMessage* message);

// Moves the payload up by 16 bytes and writes {0, code (2 for -1), 0, 1}; returns the new
// length. The caller guarantees 16 bytes of room.
int addORVADataXBarMessageHeader(ORVADataXBarMessage* message, int32_t elementCode);
// Strips the 16-byte header (and the 6-byte address record that follows when its flag is 1,
// filling the message's socket address from it when there is one); the payload length.
int removeORVADataXBarMessageHeader(int32_t* elementCode, ORVADataXBarMessage* message);

// Zeroes the socket address and fills family AF_INET, port and IPv4 in network order.
int fillORVASocketAddress(ORVASocketAddress* address, const uint32_t* ipv4, uint16_t port);
// Allocates a zeroed socket address (calloc; the caller frees it with free) when *address is
// null, then fills it.
int setORVAPhyMessageAddress(ORVASocketAddress** address, const uint32_t* ipv4, uint16_t port);
// Reads a socket address back into an address record in host order; -1 for another family.
int getORVAAddressRecord(const ORVASocketAddress* address, ORVAAddressRecord* out);
