/*
 * Puts message bodies inside nested protocol headers, takes them out again and converts header and
 * array fields between host and wire byte order. Agents form a tree whose children and message
 * rows live by value in sorted tables. Wrapping starts at the agent that owns the message and
 * climbs the parent links, adding one level at a time. Unwrapping starts at the top and folds
 * levels away until a row's decoder and action can run. Byte order is converted once, at the top
 * agent, so the levels below work in host layout. Both directions work in place in the caller's
 * buffer.
 */
#include "ORVAProtocolAgent.h"

#include "CSLog.h"

#include <bit>
#include <cstdarg>
#include <cstring>

// The field helpers copy raw bytes in and out of integers, and element code 0 relies on a swap
// changing the order. On a big-endian host both would produce different bytes.
static_assert(std::endian::native == std::endian::little, "the host record layouts assume a little-endian host");

namespace {

constexpr const char* kProtocolAgentSource = "ORVAProtocolAgent";

// ---- value conversions by element code ----------------------------------------------------
// Each returns false for a code that has no such conversion.
bool convertWord(uint32_t* v, int elementCode) {
    switch (elementCode) {
        case 0:
        case 3:
            *v = __builtin_bswap32(*v);
            return true;
        case 1:
            *v = (*v >> 16) | (*v << 16);
            return true;
        case 2:
        case 4:
            return true;
        default:
            return false;
    }
}

// Used for body values only. The 16-bit code field of a header is converted as part of its first
// word, so headers still work with element code 2 although this function refuses it.
bool convertHalf(uint16_t* v, int elementCode) {
    switch (elementCode) {
        case 0:
        case 3:
            *v = __builtin_bswap16(*v);
            return true;
        case 1:
        case 4:
            return true;
        default:
            return false;  // 2 has no 16-bit form; above 4 is unknown
    }
}

// The first-word helpers check this before they touch the buffer, which lets them ignore the
// result of convertWord.
bool validCode(int elementCode) { return elementCode >= 0 && elementCode <= PROTOCOL_ELEMENT_CODE_MAX; }

// Copies through memcpy because fields can sit at any byte offset in a message; a cast pointer
// could be misaligned and would break the aliasing rules.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// The first word of a header or sub-header travels as the integer id << 24 | sub-id << 16 | code;
// code 4 keeps the host record's bytes as they are.
int firstWordToNetwork(uint8_t* p, int elementCode) {
    if (!validCode(elementCode)) return -1;
    if (elementCode == 4) return 0;
    // Example for {8, 1, 0x7FFF}: w is 0x08017FFF. Element code 0 stores the bytes 08 01 7F FF,
    // code 1 stores 01 08 FF 7F and code 2 stores FF 7F 01 08.
    uint32_t w = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | load16(p + 2);
    convertWord(&w, elementCode);
    store32(p, w);
    return 0;
}

int firstWordToHost(uint8_t* p, int elementCode) {
    if (!validCode(elementCode)) return -1;
    if (elementCode == 4) return 0;
    uint32_t w = load32(p);
    convertWord(&w, elementCode);
    // The inverse of the packing above: the casts cut off the higher bits, so 0x08017FFF gives id
    // 8, sub-id 1 and code 0x7FFF.
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    store16(p + 2, static_cast<uint16_t>(w));
    return 0;
}

// Host-layout fields of an 8-byte header.
struct HeaderView {
    uint8_t id;
    uint8_t subId;
    uint16_t code;
    int32_t length;
};
// Valid only while the header is in host layout. A length with its top bit set becomes negative
// here, so it can't equal a received length, which callers require to be positive.
HeaderView readHeader(const uint8_t* p) {
    return HeaderView{p[0], p[1], load16(p + 2), static_cast<int32_t>(load32(p + 4))};
}
void writeHeader(uint8_t* p, uint8_t id, uint8_t subId, uint16_t code, int32_t length) {
    p[0] = id;
    p[1] = subId;
    store16(p + 2, code);
    store32(p + 4, static_cast<uint32_t>(length));
}
// A sub-header has no id of its own, so byte 0 is zero. The level it belongs to is named by the
// sub-id of the header or sub-header before it.
void writeSubHeader(uint8_t* p, uint8_t subId, uint16_t code) {
    p[0] = 0;
    p[1] = subId;
    store16(p + 2, code);
}
// A level names either a message code (leaf) or a child protocol (inner). A header with both or
// neither matches neither test, and the byte-order walk and unwrap refuse it.
bool isLeaf(const HeaderView& h) { return h.subId == PROTOCOL_ID_NONE && h.code != PROTOCOL_CODE_NONE; }
bool isInner(const HeaderView& h) { return h.subId != PROTOCOL_ID_NONE && h.code == PROTOCOL_CODE_NONE; }

// ---- tables -------------------------------------------------------------------------------
int compareChildren(const void* a, const void* b) {
    // Ids compare as signed bytes, so 127 is the largest and 128..255 sort first.
    return static_cast<int>(static_cast<int8_t>(static_cast<const ProtocolAgentNode*>(a)->id)) -
           static_cast<int>(static_cast<int8_t>(static_cast<const ProtocolAgentNode*>(b)->id));
}

int compareRows(const void* a, const void* b) {
    // A three-way compare instead of a subtraction: any two 32-bit codes order correctly.
    int32_t x = static_cast<const MessageEntry*>(a)->code;
    int32_t y = static_cast<const MessageEntry*>(b)->code;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A zeroed table has no getCount, so that pointer marks whether the table was set up. countOf then
// reports 0 and the loops over such a table do nothing.
bool tableReady(ORVASortedArray* table) { return table->getCount != nullptr; }

int32_t countOf(ORVASortedArray* table) { return tableReady(table) ? table->getCount(table) : 0; }

ProtocolAgentNode* childAt(ProtocolAgentNode* agent, int32_t index) {
    return orvaSortedAt<ProtocolAgentNode>(&agent->children, index);
}
MessageEntry* rowAt(ProtocolAgentNode* agent, int32_t index) {
    return orvaSortedAt<MessageEntry>(&agent->messages, index);
}

// The parent and owner links of `agent`'s children and rows, after `agent` itself moved.
void relink(ProtocolAgentNode* agent) {
    // One level is enough: when an agent is moved, its children and rows stay in their own tables
    // and only their back pointers to the agent go stale.
    int32_t n = countOf(&agent->children);
    for (int32_t i = 0; i < n; ++i) {
        ProtocolAgentNode* c = childAt(agent, i);
        if (c != nullptr) c->parent = agent;
    }
    n = countOf(&agent->messages);
    for (int32_t i = 0; i < n; ++i) {
        MessageEntry* r = rowAt(agent, i);
        if (r != nullptr) r->owner = agent;
    }
}

// Example: after {8, 1, 0x7FFF, 22} the walk starts at offset 8, converts {0, 127, 3} and stops,
// so the 10 body bytes from offset 12 stay untouched. Running out of bytes before a leaf still
// returns 0. The 64-bit sum keeps the bound check from overflowing.
int walkSubHeaders(uint8_t* buffer, int32_t length, int32_t offset, int elementCode, bool toHost) {
    // Stops after the leaf's sub-header, or when fewer than 4 bytes remain.
    while (static_cast<int64_t>(offset) + PROTOCOL_SUBHEADER_SIZE <= length) {
        uint8_t* p = buffer + offset;
        uint8_t subId;
        // The sub-id can only be read in host layout, so it is taken after the conversion on the
        // way in and before it on the way out.
        if (toHost) {
            if (firstWordToHost(p, elementCode) != 0) return -1;
            subId = p[1];
        } else {
            subId = p[1];
            if (firstWordToNetwork(p, elementCode) != 0) return -1;
        }
        if (subId == PROTOCOL_ID_NONE) break;
        offset += PROTOCOL_SUBHEADER_SIZE;
    }
    return 0;
}

// Declared early because the function below compares a child's operations with these two to tell
// the generic walk from a child's own one.
int toHostOperation(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode);
int toNetworkOperation(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode);

// Below a fan-out top, a child whose level has a header layout of its own (the inter-service
// level: a 32-byte header with an address block before its sub-headers) converts its message
// itself; the generic walk would take the address words for sub-headers.
ProtocolAgentNode* ownHeaderChild(ProtocolAgentNode* agent, const uint8_t* buffer, int elementCode, bool toHost) {
    if (agent == nullptr || agent->id != PROTOCOL_ID_NONE) return nullptr;
    // Works on a copy of the first word, so the buffer is still unconverted when the child's own
    // operation or the generic walk takes it over. Converting it here would convert it twice.
    uint8_t first[4];
    std::memcpy(first, buffer, sizeof first);
    if (toHost && firstWordToHost(first, elementCode) != 0) return nullptr;
    ProtocolAgentNode* child = protocolAgentFindChild(agent, first[0]);
    if (child == nullptr) return nullptr;
    ProtocolHeaderOperation own = toHost ? child->toHost : child->toNetwork;
    // A child using the generic operations gets no special handling; the walk in progress already
    // covers its layout.
    if (own == nullptr || own == toHostOperation || own == toNetworkOperation) return nullptr;
    return child;
}

// Accepts a null agent, in which case the id isn't checked and no child can take over. A fan-out
// top likewise accepts any id in the header.
int headerWalk(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode, bool toHost) {
    if (buffer == nullptr || length <= 0) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    if (length < PROTOCOL_HEADER_SIZE) return -1;  // never read past what arrived
    if (ProtocolAgentNode* child = ownHeaderChild(agent, buffer, elementCode, toHost)) {
        return toHost ? child->toHost(child, buffer, length, elementCode)
                      : child->toNetwork(child, buffer, length, elementCode);
    }
    // Incoming headers must be converted before their fields mean anything, so a message refused
    // further down has already had its header changed in place.
    if (toHost && protocolHeaderToHost(buffer, elementCode) != 0) return -1;
    HeaderView h = readHeader(buffer);
    if (agent != nullptr && agent->id != PROTOCOL_ID_NONE && h.id != agent->id) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    // The header must state exactly the number of bytes at hand; a shorter or a longer message is
    // refused.
    if (h.length != length) return -1;
    if (!isLeaf(h) && !isInner(h)) return -1;
    // Outgoing headers are checked first and converted last, so a refused message keeps its host
    // layout. The view h is a copy and stays readable after the conversion.
    if (!toHost && protocolHeaderToNetwork(buffer, elementCode) != 0) return -1;
    if (isLeaf(h)) return 0;
    return walkSubHeaders(buffer, length, PROTOCOL_HEADER_SIZE, elementCode, toHost);
}

int toHostOperation(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode) {
    return protocolAgentHeaderToHost(agent, buffer, length, elementCode);
}
int toNetworkOperation(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode) {
    return protocolAgentHeaderToNetwork(agent, buffer, length, elementCode);
}

template <bool (*convert)(uint16_t*, int)>
int arrayOf16(void* values, int32_t byteCount, int elementCode) {
    // The size is in bytes, not elements, and an odd or empty range is an error.
    if (values == nullptr || byteCount <= 0 || byteCount % 2 != 0) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(values);
    for (int32_t i = 0; i < byteCount; i += 2) {
        uint16_t v = load16(p + i);
        // Success depends only on the element code, so an unsupported code fails on the first
        // element, before anything is stored. The array is either fully converted or unchanged.
        if (!convert(&v, elementCode)) return -1;
        store16(p + i, v);
    }
    return 0;
}

int arrayOf32(void* values, int32_t byteCount, int elementCode) {
    if (values == nullptr || byteCount <= 0 || byteCount % 4 != 0) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(values);
    for (int32_t i = 0; i < byteCount; i += 4) {
        uint32_t v = load32(p + i);
        if (!convertWord(&v, elementCode)) return -1;
        store32(p + i, v);
    }
    return 0;
}

}  // namespace

// ---- byte order ---------------------------------------------------------------------------

int protocolWordToNetwork(void* value, int elementCode) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    uint32_t v = load32(static_cast<uint8_t*>(value));
    if (!convertWord(&v, elementCode)) return -1;
    store32(static_cast<uint8_t*>(value), v);
    return 0;
}
// The conversion undoes itself, so both directions share one body. Calling it twice on the same
// value restores the original.
int protocolWordToHost(void* value, int elementCode) { return protocolWordToNetwork(value, elementCode); }

int protocolHalfToNetwork(void* value, int elementCode) {
    if (value == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    uint16_t v = load16(static_cast<uint8_t*>(value));
    if (!convertHalf(&v, elementCode)) return -1;
    store16(static_cast<uint8_t*>(value), v);
    return 0;
}
int protocolHalfToHost(void* value, int elementCode) { return protocolHalfToNetwork(value, elementCode); }

int protocolArrayToNetwork32(void* values, int32_t byteCount, int elementCode) {
    return arrayOf32(values, byteCount, elementCode);
}
int protocolArrayToHost32(void* values, int32_t byteCount, int elementCode) {
    return arrayOf32(values, byteCount, elementCode);
}
int protocolArrayToNetwork16(void* values, int32_t byteCount, int elementCode) {
    return arrayOf16<convertHalf>(values, byteCount, elementCode);
}
int protocolArrayToHost16(void* values, int32_t byteCount, int elementCode) {
    return arrayOf16<convertHalf>(values, byteCount, elementCode);
}

int protocolHeaderToNetwork(void* header, int elementCode) {
    if (header == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    // The two words are converted differently: the first is packed from three fields, while the
    // length at offset 4 is a plain 32-bit value. A bad element code fails here, before either is
    // written.
    if (firstWordToNetwork(p, elementCode) != 0) return -1;
    return protocolWordToNetwork(p + 4, elementCode);
}

int protocolHeaderToHost(void* header, int elementCode) {
    if (header == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    if (firstWordToHost(p, elementCode) != 0) return -1;
    return protocolWordToHost(p + 4, elementCode);
}

int protocolSubHeaderToNetwork(void* subHeader, int elementCode) {
    if (subHeader == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    return firstWordToNetwork(static_cast<uint8_t*>(subHeader), elementCode);
}

int protocolSubHeaderToHost(void* subHeader, int elementCode) {
    if (subHeader == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    return firstWordToHost(static_cast<uint8_t*>(subHeader), elementCode);
}

int protocolAgentHeaderToHost(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode) {
    return headerWalk(agent, buffer, length, elementCode, true);
}

int protocolAgentHeaderToNetwork(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode) {
    return headerWalk(agent, buffer, length, elementCode, false);
}

// ---- message records ----------------------------------------------------------------------

int protocolMessageCopy(ORVADataXBarMessage* destination, const ORVADataXBarMessage* source) {
    if (destination == nullptr || source == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    destination->address = source->address;
    // Only the pointer is copied, so both records then refer to the same bytes. Stripping or
    // unwrapping through one changes the data the other sees, while the other's length stays as it
    // was.
    destination->data = source->data;
    destination->length = source->length;
    return 0;
}

int protocolMessageCopyBack(ORVADataXBarMessage* destination, const ORVADataXBarMessage* source) {
    return protocolMessageCopy(destination, source);
}

int protocolMessageStripHeader(ORVADataXBarMessage* message) {
    if (message == nullptr || message->data == nullptr || message->length < PROTOCOL_HEADER_SIZE) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    auto* d = reinterpret_cast<uint8_t*>(message->data);
    // The data pointer stays put and the body slides down over the header, so a 20-byte message
    // becomes 12 bytes at the same address. The ranges overlap, which rules out memcpy.
    std::memmove(d, d + PROTOCOL_HEADER_SIZE, static_cast<size_t>(message->length - PROTOCOL_HEADER_SIZE));
    message->length -= PROTOCOL_HEADER_SIZE;
    return 0;
}

// The owner link isn't touched. With the code set to none, lookups can't ask for this row.
int protocolMessageEntryReset(MessageEntry* entry) {
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    entry->code = PROTOCOL_CODE_NONE;
    entry->decoder = nullptr;
    entry->action = nullptr;
    entry->overrideAction = nullptr;
    return 0;
}

// ---- agents -------------------------------------------------------------------------------

int protocolAgentInit(ProtocolAgentNode* agent, const ProtocolAgentDescriptor* descriptor) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    agent->context = nullptr;
    agent->parent = nullptr;
    agent->id = PROTOCOL_ID_NONE;
    int32_t childCapacity = 8;
    int32_t messageCapacity = 8;
    bool byteOrder = false;
    if (descriptor != nullptr) {
        agent->id = descriptor->id;
        // A negative capacity means the default of 8 is kept; zero is passed on as given.
        if (descriptor->childCapacity >= 0) childCapacity = descriptor->childCapacity;
        if (descriptor->messageCapacity >= 0) messageCapacity = descriptor->messageCapacity;
        agent->context = descriptor->context;
        byteOrder = descriptor->byteOrder == 1;
    }
    // Both tables are zeroed first, so that one that doesn't get set up reads as not ready.
    agent->children = ORVASortedArray{};
    agent->messages = ORVASortedArray{};
    initORVASortedArrayOf<ProtocolAgentNode>(&agent->children, childCapacity, 8, compareChildren);
    int result = initORVASortedArrayOf<MessageEntry>(&agent->messages, messageCapacity, 8, compareRows);
    if (result != 0) freeORVASortedArray(&agent->children);
    agent->wrap = protocolAgentWrap;
    agent->unwrap = protocolAgentUnwrap;
    // Without the byte-order flag both operations stay null, and wrap and unwrap then leave the
    // message in host layout.
    agent->toHost = byteOrder ? toHostOperation : nullptr;
    agent->toNetwork = byteOrder ? toNetworkOperation : nullptr;
    return result;
}

int protocolAgentRelease(ProtocolAgentNode* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    if (!tableReady(&agent->children)) return 0;
    int result = 0;
    int32_t n = countOf(&agent->children);
    // Children are released before their table, since they are stored inside it. A failure is
    // collected in the result and doesn't stop the rest from being released.
    for (int32_t i = 0; i < n; ++i) {
        ProtocolAgentNode* c = childAt(agent, i);
        result |= c == nullptr ? -1 : protocolAgentRelease(c);
    }
    result |= freeORVASortedArray(&agent->children);
    if (tableReady(&agent->messages)) {
        n = countOf(&agent->messages);
        for (int32_t i = 0; i < n; ++i) result |= protocolMessageEntryReset(rowAt(agent, i));
        result |= freeORVASortedArray(&agent->messages);
    }
    agent->wrap = nullptr;
    agent->unwrap = nullptr;
    agent->toNetwork = nullptr;
    agent->toHost = nullptr;
    agent->context = nullptr;
    return result;
}

int protocolAgentDestroy(ProtocolAgentNode* agent) { return protocolAgentRelease(agent); }

ProtocolAgentNode* protocolAgentFindChild(ProtocolAgentNode* agent, uint8_t id) {
    if (agent == nullptr || id == PROTOCOL_ID_NONE || !tableReady(&agent->children)) return nullptr;
    // The comparison reads only the id, so a key with nothing else set is enough. The result
    // points into the table, so adding another child can make it stale.
    ProtocolAgentNode key{};
    key.id = id;
    return orvaSortedByKey(&agent->children, key);
}

MessageEntry* protocolAgentFindMessage(ProtocolAgentNode* agent, uint16_t code) {
    if (agent == nullptr || code == PROTOCOL_CODE_NONE || !tableReady(&agent->messages)) return nullptr;
    MessageEntry key{};
    key.code = code;
    return orvaSortedByKey(&agent->messages, key);
}

bool protocolAgentHasChild(ProtocolAgentNode* agent, uint8_t id) { return protocolAgentFindChild(agent, id) != nullptr; }

bool protocolAgentHasMessage(ProtocolAgentNode* agent, uint16_t code) {
    return protocolAgentFindMessage(agent, code) != nullptr;
}

int protocolAgentAddChild(ProtocolAgentNode* parent, ProtocolAgentNode* child) {
    if (parent == nullptr || child == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    if (child->id == PROTOCOL_ID_NONE || protocolAgentHasChild(parent, child->id) || !tableReady(&parent->children))
        return -1;
    // Set before the insert so that the stored copy carries both links. Only the child itself
    // takes over the parent's context; agents already below it keep theirs.
    child->parent = parent;
    child->context = parent->context;
    // The tree uses the stored copy, not the caller's record, so later changes must go to the
    // agent found by id. Since children point back at the parent, a top agent must stay at its
    // address while the tree is in use.
    int result = parent->children.insert(&parent->children, child);
    if (result != 0) return -1;
    // The insert may have moved every child: point their children and rows at the new places.
    int32_t n = countOf(&parent->children);
    for (int32_t i = 0; i < n; ++i) {
        ProtocolAgentNode* c = childAt(parent, i);
        if (c != nullptr) relink(c);
    }
    return result;
}

int protocolAgentAddMessage(ProtocolAgentNode* agent, const MessageEntry* entry) {
    if (agent == nullptr || entry == nullptr || entry->code == PROTOCOL_CODE_NONE || entry->decoder == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    if (!tableReady(&agent->messages)) return -1;
    // A non-negative index means the code is already present; a second row for the same code is
    // refused.
    if (agent->messages.find(&agent->messages, entry, nullptr) >= 0) return -1;
    int result = agent->messages.insert(&agent->messages, entry);
    if (result != 0) return -1;
    // The row is looked up again because the insert keeps the table sorted, so its place isn't
    // known, and the owner must be set on the stored row.
    auto* stored = orvaSortedByKey(&agent->messages, *entry);
    if (stored == nullptr) return -1;
    stored->owner = agent;
    return result;
}

ProtocolAgentNode* protocolAgentFindByPath(ProtocolAgentNode* top, int id, ...) {
    if (top == nullptr || static_cast<uint8_t>(id) == PROTOCOL_ID_NONE) return nullptr;
    ProtocolAgentNode* agent = protocolAgentFindChild(top, static_cast<uint8_t>(id));
    va_list ids;
    va_start(ids, id);
    while (agent != nullptr) {
        // The ids arrive as int through the variable arguments, and the list must end with
        // PROTOCOL_ID_NONE, as in (top, 8, 1, PROTOCOL_ID_NONE). A missing child ends the loop
        // early without reading further arguments.
        auto next = static_cast<uint8_t>(va_arg(ids, int));
        if (next == PROTOCOL_ID_NONE) break;
        agent = protocolAgentFindChild(agent, next);
    }
    va_end(ids);
    return agent;
}

int protocolAgentOverrideMessageActions(ProtocolAgentNode* agent, int32_t count, const ProtocolOverride* list) {
    if (agent == nullptr || list == nullptr || count <= 0) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    if (countOf(&agent->messages) < count) return -1;
    for (int32_t i = 0; i < count; ++i) {
        MessageEntry* row = protocolAgentFindMessage(agent, static_cast<uint16_t>(list[i].code));
        if (row == nullptr) {
            CS_ARGCHECK_TRACE(kProtocolAgentSource);
            return -1;
        }
        // A null action removes the override, so the row's own action applies again. If a later
        // code isn't found, the overrides set before it remain.
        row->overrideAction = list[i].action;
    }
    return 0;
}

int protocolAgentOverrideAllActions(ProtocolAgentNode* agent, ProtocolAction action) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    int32_t n = countOf(&agent->messages);
    for (int32_t i = 0; i < n; ++i) {
        MessageEntry* row = rowAt(agent, i);
        if (row == nullptr) {
            CS_ARGCHECK_TRACE(kProtocolAgentSource);
            return -1;
        }
        row->overrideAction = action;
    }
    return 0;
}

int protocolAgentOverrideAllActionsRecursive(ProtocolAgentNode* agent, ProtocolAction action) {
    // Sets the action on this agent's rows first, then on those of its direct children, one level
    // down.
    if (protocolAgentOverrideAllActions(agent, action) != 0) return -1;
    int32_t n = countOf(&agent->children);
    for (int32_t i = 0; i < n; ++i) {
        ProtocolAgentNode* c = childAt(agent, i);
        if (c == nullptr) {
            CS_ARGCHECK_TRACE(kProtocolAgentSource);
            return -1;
        }
        if (protocolAgentOverrideAllActions(c, action) != 0) return -1;
    }
    return 0;
}

// ---- wrap and unwrap ----------------------------------------------------------------------

int protocolAgentWrap(ProtocolAgentNode* agent, uint8_t childId, uint16_t code, uint8_t* buffer, int32_t length,
                      int32_t* capacity, int elementCode) {
    if (agent == nullptr || buffer == nullptr || capacity == nullptr) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    // On entry *capacity is the buffer size and must exceed the length. It is changed only by the
    // top agent, on success, to the final message length.
    if (length < 0 || *capacity <= length) return -1;
    if (childId == PROTOCOL_ID_NONE && code == PROTOCOL_CODE_NONE) return -1;
    if (code != PROTOCOL_CODE_NONE && !protocolAgentHasMessage(agent, code)) return -1;
    if (childId != PROTOCOL_ID_NONE && !protocolAgentHasChild(agent, childId)) return -1;
    const int64_t room = static_cast<int64_t>(*capacity) - length;

    // Each agent below the top adds 4 bytes and passes the message up. Example: 10 body bytes sent
    // as code 3 by agent 1 below top agent 8 grow to 14 with {0, 127, 3}, then to 22 with {8, 1,
    // 0x7FFF, 22}.
    if (agent->parent != nullptr) {
        if (agent->parent->wrap == nullptr) {
            CS_ARGCHECK_TRACE(kProtocolAgentSource);
            return -1;
        }
        if (room < PROTOCOL_SUBHEADER_SIZE) return -1;
        std::memmove(buffer + PROTOCOL_SUBHEADER_SIZE, buffer, static_cast<size_t>(length));
        writeSubHeader(buffer, childId, code);
        return agent->parent->wrap(agent->parent, agent->id, PROTOCOL_CODE_NONE, buffer,
                                   length + PROTOCOL_SUBHEADER_SIZE, capacity, elementCode);
    }

    if (room < PROTOCOL_HEADER_SIZE) return -1;
    int32_t newLength;
    if (agent->id == PROTOCOL_ID_NONE) {
        // A fan-out top agent has no level of its own: the child's sub-header becomes the header.
        if (length < PROTOCOL_SUBHEADER_SIZE) return -1;
        // Read before the move, which overwrites part of the sub-header. Example: child 5 hands up
        // 14 bytes starting with {0, 127, 3}; the result is {5, 127, 3, 18}, the same as if agent
        // 5 were the top itself.
        uint8_t subId = buffer[1];
        uint16_t subCode = load16(buffer + 2);
        std::memmove(buffer + PROTOCOL_HEADER_SIZE, buffer + PROTOCOL_SUBHEADER_SIZE,
                     static_cast<size_t>(length - PROTOCOL_SUBHEADER_SIZE));
        newLength = length + (PROTOCOL_HEADER_SIZE - PROTOCOL_SUBHEADER_SIZE);
        writeHeader(buffer, childId, subId, subCode, newLength);
    } else {
        std::memmove(buffer + PROTOCOL_HEADER_SIZE, buffer, static_cast<size_t>(length));
        newLength = length + PROTOCOL_HEADER_SIZE;
        writeHeader(buffer, agent->id, childId, code, newLength);
    }
    *capacity = newLength;
    // Runs last, because the walk checks the length field against the whole message and reads the
    // fields in host layout.
    if (agent->toNetwork != nullptr) agent->toNetwork(agent, buffer, newLength, elementCode);
    return newLength;
}

int protocolAgentUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode) {
    if (message == nullptr || agent == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kProtocolAgentSource);
        return -1;
    }
    auto* d = reinterpret_cast<uint8_t*>(message->data);
    const int32_t length = message->length;
    // Only the top agent converts. A child gets a header rebuilt in host layout, and a second
    // conversion would scramble it.
    if (agent->parent == nullptr && agent->toHost != nullptr) agent->toHost(agent, d, length, elementCode);

    if (agent->id == PROTOCOL_ID_NONE) {
        ProtocolAgentNode* child = protocolAgentFindChild(agent, d[0]);
        // A protocol with no agent here yields 0, so the message is skipped rather than reported
        // as an error; malformed headers yield -1.
        if (child == nullptr || child->unwrap == nullptr) return 0;
        return child->unwrap(child, message, elementCode);
    }

    if (length < PROTOCOL_HEADER_SIZE) return -1;
    HeaderView h = readHeader(d);
    if (h.id != agent->id || h.length != length) return -1;

    if (isInner(h)) {
        if (length < PROTOCOL_HEADER_SIZE + PROTOCOL_SUBHEADER_SIZE) return -1;
        ProtocolAgentNode* child = protocolAgentFindChild(agent, h.subId);
        if (child == nullptr || child->unwrap == nullptr) return 0;
        // Fold the first sub-header into the header, so the child sees its own 8-byte header.
        uint8_t subId = d[PROTOCOL_HEADER_SIZE + 1];
        uint16_t subCode = load16(d + PROTOCOL_HEADER_SIZE + 2);
        int32_t newLength = length - PROTOCOL_SUBHEADER_SIZE;
        // Example: {8, 1, 0x7FFF, 22} {0, 127, 3} and 10 body bytes become {1, 127, 3, 18} and the
        // same body, now at offset 8. The sub-header fields are saved first because this move
        // overwrites them. The message is changed in place, so it can't be unwrapped again from
        // the top.
        std::memmove(d + PROTOCOL_HEADER_SIZE, d + PROTOCOL_HEADER_SIZE + PROTOCOL_SUBHEADER_SIZE,
                     static_cast<size_t>(length - PROTOCOL_HEADER_SIZE - PROTOCOL_SUBHEADER_SIZE));
        writeHeader(d, h.subId, subId, subCode, newLength);
        message->length = newLength;
        return child->unwrap(child, message, elementCode);
    }
    if (!isLeaf(h)) return -1;

    MessageEntry* row = protocolAgentFindMessage(agent, h.code);
    if (row == nullptr || row->decoder == nullptr) return -1;
    // The decoder gets the message with its 8-byte header still in front, in host layout; the body
    // hasn't been converted, hence the element code. Only -1 stops here, and other results go on
    // to the action.
    int decoded = row->decoder(row, message, elementCode);
    if (decoded == -1) return -1;
    // An override replaces the row's own action rather than running before it. With neither set,
    // the decoder's result is returned.
    if (row->overrideAction != nullptr) return row->overrideAction(row, agent->context, message);
    if (row->action != nullptr) return row->action(row, agent->context, message);
    return decoded;
}
