/*
 * Rewrites messages in place between a host layout, whose header holds host-order words, and the
 * big-endian frame sent on the wire. Encoding reads the kind word to choose the short form (1, 2)
 * or the long form (0, 3), then moves the body and writes the new header, or sends the body bare;
 * decoding does the reverse and can add the sender's address. Both finish their checks before the
 * first write, so a -1 from either leaves the message unchanged. Other functions add or strip a
 * message header, classify addresses and convert socket addresses to and from host-order records.
 */
#include "ORVAPhyFrame.h"

#include "CSLog.h"
#include "ORVAByteOrder.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPhyFrameSource = "ORVAPhy";

// Longest message the decoder takes, so that the +10 bytes of a kind 0/3 frame fit a
// receive buffer.
constexpr int32_t kMaxDecodeLength = ORVA_PHY_BUFFER_SIZE - 10;

// Serves both directions, because reversing bytes is its own inverse. A 16- or 32-bit code needs a
// positive length of whole elements: 6 bytes pass as three 16-bit elements but give -1 as 32-bit
// ones, with the data untouched. Encode and decode ignore that result, so such a body passes
// through unconverted.
int convertElements(uint8_t* data, int32_t length, int32_t elementCode) {
    switch (elementCode) {
        case ORVA_ELEMENT_BYTES:
        case ORVA_ELEMENT_RAW3:
        case ORVA_ELEMENT_HOST:
            return 0;
        case ORVA_ELEMENT_16:
            if (data == nullptr || length <= 0 || length % 2 != 0) return -1;
            orva_bytes::swapElementsBE16(data, static_cast<size_t>(length) / 2);
            return 0;
        case ORVA_ELEMENT_32:
            if (data == nullptr || length <= 0 || length % 4 != 0) return -1;
            orva_bytes::swapElementsBE32(data, static_cast<size_t>(length) / 4);
            return 0;
        default:
            return -1;
    }
}

// Copies the bytes because a message buffer need not be aligned for an int32_t.
int32_t loadHost32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// The first matching test wins. With node 0x00010000, address 0x00010005 differs only in the low
// byte and is a service, 0x00018100 has bit 15 set and is a local group, and 0x00010100 has it
// clear and is multicast. The node's own address counts as a service.
int32_t getORVADataXBarAddressClass(ORVADataXBarAddress node, ORVADataXBarAddress address) {
    const uint32_t n = static_cast<uint32_t>(node);
    const uint32_t a = static_cast<uint32_t>(address);
    if ((a & 0xFFFFFF00u) == n) return ORVA_ADDRESS_CLASS_SERVICE;
    const uint32_t group = (a >> 8) & 0xFFu;
    if ((a & 0xFFFF00FFu) == n && group != 0 && (a & 0x8000u) != 0) {
        return ORVA_ADDRESS_CLASS_LOCAL_GROUP;
    }
    // This test ignores the node, so a multicast address gets the same class for another node
    // unless an earlier test matches.
    if ((a & 0xFFu) == 0 && (a & 0x80000000u) == 0 && group != 0 && (a & 0x8000u) == 0 &&
        (a & 0x7FFF0000u) != 0) {
        return ORVA_ADDRESS_CLASS_MULTICAST;
    }
    return -1;
}

int hostToNetORVAElements(uint8_t* data, int32_t length, int32_t elementCode) {
    return convertElements(data, length, elementCode);
}

int netToHostORVAElements(uint8_t* data, int32_t length, int32_t elementCode) {
    return convertElements(data, length, elementCode);
}

// Returns the new length, which may be 0 for an unframed message that is only a header. *pathId is
// written for kinds 0 and 3 alone; for 1 and 2 the caller's value stays, so set it beforehand.
int encodeORVAPhyFrame(ORVADataXBarMessage* message, int32_t* pathId) {
    if (message == nullptr || message->data == nullptr || message->length < ORVA_PHY_SHORT_HEADER_BYTES) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    uint8_t* d = message->data;
    const int32_t kind = loadHost32(d);
    const int32_t code = loadHost32(d + 4);
    if (kind < 0 || kind > 3) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }

    if (kind == 1 || kind == 2) {
        const int32_t body = message->length - ORVA_PHY_SHORT_HEADER_BYTES;
        const int32_t total = body + ORVA_PHY_WIRE_SHORT_HEADER;
        if (total > ORVA_PHY_MAX_FRAME) {
            CS_ARGCHECK_TRACE(kPhyFrameSource);
            return -1;
        }
        // The body must reach its wire position first: the four words stored next cover bytes 0 to
        // 15 and could overwrite its start. The ranges may overlap, hence memmove.
        std::memmove(d + ORVA_PHY_WIRE_SHORT_HEADER, d + ORVA_PHY_SHORT_HEADER_BYTES, static_cast<size_t>(body));
        orva_bytes::storeBE32(d, static_cast<uint32_t>(total));
        orva_bytes::storeBE32(d + 4, static_cast<uint32_t>(ORVA_PHY_WIRE_SHORT_HEADER));
        orva_bytes::storeBE32(d + 8, static_cast<uint32_t>(kind));
        orva_bytes::storeBE32(d + 12, static_cast<uint32_t>(code));
        (void)hostToNetORVAElements(d + ORVA_PHY_WIRE_SHORT_HEADER, body, code);
        message->length = total;
        return total;
    }

    // The entry check proved only a short header, since the kind was not yet known.
    if (message->length < ORVA_PHY_LONG_HEADER_BYTES) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    ORVAPhyMessageHeader h;
    // Keeps the header in a local copy, because the moves and stores below overwrite it in the
    // buffer while its path and addressing are still needed.
    std::memcpy(&h, d, sizeof h);
    const int32_t body = message->length - ORVA_PHY_LONG_HEADER_BYTES;
    // An unframed message loses its header entirely: the converted body alone goes out, and the
    // path survives only through *pathId.
    if (h.framed == 0) {
        std::memmove(d, d + ORVA_PHY_LONG_HEADER_BYTES, static_cast<size_t>(body));
        (void)hostToNetORVAElements(d, body, code);
        message->length = body;
        if (pathId != nullptr) *pathId = h.pathId;
        return body;
    }
    const int32_t total = body + ORVA_PHY_WIRE_LONG_HEADER;
    if (total > ORVA_PHY_MAX_FRAME) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    std::memmove(d + ORVA_PHY_WIRE_LONG_HEADER, d + ORVA_PHY_LONG_HEADER_BYTES, static_cast<size_t>(body));
    orva_bytes::storeBE32(d, static_cast<uint32_t>(total));
    orva_bytes::storeBE32(d + 4, static_cast<uint32_t>(ORVA_PHY_WIRE_LONG_HEADER));
    orva_bytes::storeBE32(d + 8, static_cast<uint32_t>(kind));
    orva_bytes::storeBE32(d + 12, static_cast<uint32_t>(code));
    for (int i = 0; i < 4; ++i) {
        orva_bytes::storeBE32(d + 16 + 4 * i, static_cast<uint32_t>(h.addressing[i]));
    }
    (void)hostToNetORVAElements(d + ORVA_PHY_WIRE_LONG_HEADER, body, code);
    message->length = total;
    if (pathId != nullptr) *pathId = h.pathId;
    return total;
}

// The path is the caller's argument, not something read from the frame. A non-null
// message->address must already hold the sender when kind 0 or 3 is decoded.
int decodeORVAPhyFrame(ORVADataXBarMessage* message, int32_t pathId) {
    if (message == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    const int32_t length = message->length;
    if (length < ORVA_PHY_WIRE_SHORT_HEADER || length > kMaxDecodeLength) return -1;
    uint8_t* d = message->data;
    const uint32_t headerLength = orva_bytes::loadBE32(d + 4);
    const uint32_t kind = orva_bytes::loadBE32(d + 8);
    const int32_t code = static_cast<int32_t>(orva_bytes::loadBE32(d + 12));
    // The kind is unsigned here, so a word with its top bit set is refused too.
    if (kind > 3) return -1;
    // The header must lie inside the received bytes and end on a word boundary.
    if (headerLength % 4 != 0 || headerLength > static_cast<uint32_t>(length)) return -1;
    // The cast cannot overflow, as the header length was just bounded by the received length. The
    // body starts where the frame says: a header length of 40 in 60 bytes leaves a body of 20, and
    // header words beyond the known ones are skipped.
    const int32_t hdr = static_cast<int32_t>(headerLength);
    const int32_t body = length - hdr;
    uint8_t* bodyStart = d + hdr;

    if (kind == 1 || kind == 2) {
        if (hdr < ORVA_PHY_WIRE_SHORT_HEADER) return -1;
        (void)netToHostORVAElements(bodyStart, body, code);
        std::memmove(d + ORVA_PHY_SHORT_HEADER_BYTES, bodyStart, static_cast<size_t>(body));
        ORVAPhyShortMessageHeader h{static_cast<int32_t>(kind), code, pathId};
        std::memcpy(d, &h, sizeof h);
        message->length = body + ORVA_PHY_SHORT_HEADER_BYTES;
        return message->length;
    }

    if (hdr < ORVA_PHY_WIRE_LONG_HEADER) return -1;
    ORVAPhyMessageHeader h{};
    h.frameKind = static_cast<int32_t>(kind);
    h.elementCode = code;
    h.pathId = pathId;
    h.framed = 1;
    for (int i = 0; i < 4; ++i) h.addressing[i] = static_cast<int32_t>(orva_bytes::loadBE32(d + 16 + 4 * i));
    int32_t start = ORVA_PHY_LONG_HEADER_BYTES;
    ORVAAddressRecord sender{};
    // An address that is not AF_INET fails the whole decode, so this runs before the buffer is
    // touched.
    if (message->address != nullptr) {
        if (getORVAAddressRecord(message->address, &sender) != 0) return -1;
        h.addressAttached = 1;
        start = ORVA_PHY_LONG_HEADER_ADDRESS_BYTES;
    }
    (void)netToHostORVAElements(bodyStart, body, code);
    // With an address attached the body can move up, so the buffer needs room beyond the received
    // bytes. The header is copied afterwards, once its place is free.
    std::memmove(d + start, bodyStart, static_cast<size_t>(body));
    std::memcpy(d, &h, sizeof h);
    // Stores the host-order address and port as 4 and 2 bytes, field by field, which keeps any
    // struct padding out of the message.
    if (h.addressAttached != 0) {
        std::memcpy(d + ORVA_PHY_LONG_HEADER_BYTES, &sender.ipv4, 4);
        std::memcpy(d + ORVA_PHY_LONG_HEADER_BYTES + 4, &sender.port, 2);
    }
    message->length = body + start;
    return message->length;
}

// Kinds 1 and 2 give -1 even though decoding stores a path in their header as well.
int getORVAPhyMessagePath(const ORVADataXBarMessage* message) {
    if (message == nullptr || message->data == nullptr || message->length < ORVA_PHY_LONG_HEADER_BYTES) {
        return -1;
    }
    const int32_t kind = loadHost32(message->data);
    if (kind != 0 && kind != 3) return -1;
    return loadHost32(message->data + 8);
}

// The buffer must have room for the added header. A length of 0 is accepted and yields a header
// alone.
int addORVADataXBarMessageHeader(ORVADataXBarMessage* message, int32_t elementCode) {
    if (message == nullptr || message->data == nullptr || message->length < 0) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    std::memmove(message->data + sizeof(ORVADataXBarMessageHeader), message->data,
                 static_cast<size_t>(message->length));
    ORVADataXBarMessageHeader h{0, elementCode == -1 ? ORVA_ELEMENT_32 : elementCode, 0, 1};
    std::memcpy(message->data, &h, sizeof h);
    message->length += static_cast<int32_t>(sizeof h);
    return message->length;
}

// *elementCode is already written when a later address check fails, so ignore it after a -1.
int removeORVADataXBarMessageHeader(int32_t* elementCode, ORVADataXBarMessage* message) {
    constexpr int32_t kHeader = static_cast<int32_t>(sizeof(ORVADataXBarMessageHeader));
    if (message == nullptr || message->data == nullptr || message->length < kHeader) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    ORVADataXBarMessageHeader h;
    std::memcpy(&h, message->data, sizeof h);
    if (elementCode != nullptr) *elementCode = h.elementCode;
    int32_t strip = kHeader;
    if (h.addressFollows == 1) {
        strip += ORVA_ADDRESS_RECORD_BYTES;
        if (message->length < strip) {
            CS_ARGCHECK_TRACE(kPhyFrameSource);
            return -1;
        }
        // With no address to fill, the record is still stripped and the sender is lost.
        if (message->address != nullptr) {
            ORVAAddressRecord r{};
            std::memcpy(&r.ipv4, message->data + kHeader, 4);
            std::memcpy(&r.port, message->data + kHeader + 4, 2);
            if (fillORVASocketAddress(message->address, &r.ipv4, r.port) != 0) return -1;
        }
    } else {
        // Null tells the caller that no sender came with the message. The pointer is not freed, so
        // its owner needs another copy of it.
        message->address = nullptr;
    }
    // The length shrinks first because the new value is the number of bytes to move.
    message->length -= strip;
    std::memmove(message->data, message->data + strip, static_cast<size_t>(message->length));
    return message->length;
}

// Takes the address and port in host order; getORVAAddressRecord is the inverse.
int fillORVASocketAddress(ORVASocketAddress* address, const uint32_t* ipv4, uint16_t port) {
    if (address == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(*ipv4);
    return 0;
}

// Reuses *address, or allocates it when null; that memory comes from calloc and must be released
// with free. Since ipv4 is checked first, filling cannot fail after the allocation.
int setORVAPhyMessageAddress(ORVASocketAddress** address, const uint32_t* ipv4, uint16_t port) {
    if (address == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kPhyFrameSource);
        return -1;
    }
    if (*address == nullptr) {
        *address = static_cast<ORVASocketAddress*>(std::calloc(1, sizeof(ORVASocketAddress)));
        if (*address == nullptr) return -1;
    }
    return fillORVASocketAddress(*address, ipv4, port);
}

int getORVAAddressRecord(const ORVASocketAddress* address, ORVAAddressRecord* out) {
    if (address == nullptr || out == nullptr || address->sin_family != AF_INET) return -1;
    out->ipv4 = ntohl(address->sin_addr.s_addr);
    out->port = ntohs(address->sin_port);
    return 0;
}
