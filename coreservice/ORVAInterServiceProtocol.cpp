/*
 * Frames messages between services with a 32-byte header that carries a six-word address, and
 * keeps the table of reply slots on which a requester waits for its answer. Outgoing,
 * wrapXServiceMessage folds a generic header into a sub-header, has the agent's wrap put the large
 * header in front, then patches the address in. Incoming, protocolAgentUnwrapXService announces
 * the record, and xServiceUnwrap lifts the address into it, rebuilds the generic header and hands
 * the message to the child. A slot goes through allocate, wait, read and release on the
 * requester's side, with write and then signal from the replying side. The slot id travels in
 * address word 5, which ties a reply to its request.
 */
#include "ORVAInterServiceProtocol.h"

#include "CSLog.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr const char* kInterServiceProtocolSource = "ORVAInterServiceProtocol";
// The six address words follow the generic 8-byte header: 8 + 6 * 4 gives the 32-byte header.
constexpr int32_t kAddressOffset = PROTOCOL_HEADER_SIZE;
// Header, then at least the carried level's sub-header.
constexpr int32_t kMinimumMessage = XSERVICE_HEADER_SIZE + PROTOCOL_SUBHEADER_SIZE;
// A slot id holds the table index in its low 16 bits and the generation above them: generation 3
// at index 5 is 0x30005, or 196613.
constexpr int32_t kSlotIndexMask = 0xFFFF;
constexpr uint32_t kGenerationLimit = 0x7FFF;  // keeps slot ids positive

// Goes through memcpy because fields in a message buffer need not be aligned. No byte order is
// changed here, so callers convert first.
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

void writeAddress(uint8_t* p, const AddressBlock& a) {
    for (int i = 0; i < 6; ++i) store32(p + 4 * i, a.word[i]);
}
void readAddress(const uint8_t* p, AddressBlock* a) {
    for (int i = 0; i < 6; ++i) a->word[i] = load32(p + 4 * i);
}
AddressBlock unsetAddress() {
    AddressBlock a;
    for (uint32_t& w : a.word) w = XSERVICE_ADDRESS_UNSET;
    return a;
}

// Converts the 32-byte header and then the chain of 4-byte sub-headers behind it. Length, next
// protocol and code are compared in host order, so the header is converted before the checks on
// the way in and after them on the way out. A null agent skips the id check. On -1 the buffer may
// already be partly converted.
int headerWalk(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode, bool toHost) {
    if (buffer == nullptr || length <= 0) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    if (length < XSERVICE_HEADER_SIZE) return -1;  // never read past what arrived
    if (toHost && xServiceHeaderToHost(buffer, elementCode) != 0) return -1;
    if (agent != nullptr && buffer[0] != agent->id) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    if (static_cast<int32_t>(load32(buffer + 4)) != length || buffer[1] == PROTOCOL_ID_NONE ||
        load16(buffer + 2) != PROTOCOL_CODE_NONE)
        return -1;
    if (!toHost && xServiceHeaderToNetwork(buffer, elementCode) != 0) return -1;
    // Visits whole sub-headers only: with length 40 it takes offsets 32 and 36, then stops. The
    // 64-bit sum keeps the test from overflowing for a length near INT32_MAX.
    for (int32_t offset = XSERVICE_HEADER_SIZE; static_cast<int64_t>(offset) + PROTOCOL_SUBHEADER_SIZE <= length;
         offset += PROTOCOL_SUBHEADER_SIZE) {
        uint8_t* p = buffer + offset;
        uint8_t subId;
        if (toHost) {
            if (protocolSubHeaderToHost(p, elementCode) != 0) return -1;
            subId = p[1];
        } else {
            // Read before the conversion here and after it in the other branch, so that both see
            // the id in host form.
            subId = p[1];
            if (protocolSubHeaderToNetwork(p, elementCode) != 0) return -1;
        }
        // No further protocol follows, so the remaining bytes are payload and must keep their
        // order. Running out of length before such a mark also counts as success.
        if (subId == PROTOCOL_ID_NONE) break;
    }
    return 0;
}

// ---- reply slots (all under the pool lock) ------------------------------------------------

class PoolLock {
public:
    // Locks through the table's own hook, which uses the recursive mutex that
    // xServiceReplyPoolInit installed. The guard must end before that mutex is taken out of the
    // table, since the destructor unlocks the same way.
    explicit PoolLock(XServiceReplyPool* pool) : pool_(pool) { pool_->table.lockTable(&pool_->table); }
    ~PoolLock() { pool_->table.unlockTable(&pool_->table); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    XServiceReplyPool* pool_;
};

bool poolReady(XServiceReplyPool* pool) { return pool != nullptr && pool->table.getResourceRecord != nullptr; }

// The record of the slot index that `slotId` names, whether or not its generation matches.
ReplySlot* slotRecord(XServiceReplyPool* pool, int32_t slotId) {
    // Without this test the mask would turn -1 into index 65535.
    if (slotId < 0) return nullptr;
    return static_cast<ReplySlot*>(pool->table.getResourceRecord(&pool->table, slotId & kSlotIndexMask));
}

// The slot that `slotId` names exactly: in use and of the same generation.
ReplySlot* liveSlot(XServiceReplyPool* pool, int32_t slotId) {
    ReplySlot* slot = slotRecord(pool, slotId);
    // A stale id fails here: once index 5 is handed out again under a new generation, 0x30005 no
    // longer equals the id stored in the record. A null event marks a slot that nobody owns.
    return slot != nullptr && slot->id == slotId && slot->event != nullptr ? slot : nullptr;
}

// Returns a slot to its unowned state and ends its event, so no thread may still be waiting on it.
// The id becomes -1, which no id handed out by xServiceReplySlotAllocate can equal. Also accepts a
// slot that has no event.
int resetSlot(ReplySlot* slot) {
    if (slot == nullptr) return -1;
    if (slot->event != nullptr) {
        destroyORVAEvent(slot->event);
        delete slot->event;
        slot->event = nullptr;
    }
    slot->id = -1;
    std::memset(slot->socketAddress, 0, sizeof slot->socketAddress);
    std::memset(slot->data, 0, sizeof slot->data);
    slot->length = 0;
    slot->address = unsetAddress();
    slot->timeout = -1;
    slot->filled = 0;
    return 0;
}

}  // namespace

// ---- agent --------------------------------------------------------------------------------

int initInterServiceProtocolAgent(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    ProtocolAgentDescriptor d{XSERVICE_PROTOCOL_ID, 0, 0, context, 1};
    int result = protocolAgentInit(agent, &d);
    // Set after protocolAgentInit, so that these hooks are the ones that stand.
    agent->wrap = xServiceWrap;
    agent->unwrap = xServiceUnwrap;
    agent->toHost = xServiceAgentHeaderToHost;
    agent->toNetwork = xServiceAgentHeaderToNetwork;
    return result;
}

// Puts this level's header in front of `length` bytes, moving them up inside the same buffer. On
// entry `*capacity` is the size of the buffer. As the top of the tree it writes the full header,
// converts it and returns the new total, also left in `*capacity`. Below a parent it writes a
// sub-header plus the address and lets the parent finish.
int xServiceWrap(ProtocolAgentNode* agent, uint8_t childId, uint16_t code, uint8_t* buffer, int32_t length,
                 int32_t* capacity, int elementCode) {
    if (agent == nullptr || buffer == nullptr || capacity == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    // Asks for at least one free byte; the real room for the header is tested in each branch
    // below. An empty payload is accepted, but the child must already be registered with the
    // agent.
    if (length < 0 || *capacity <= length || agent->id != XSERVICE_PROTOCOL_ID || childId == PROTOCOL_ID_NONE ||
        code != PROTOCOL_CODE_NONE || !protocolAgentHasChild(agent, childId))
        return -1;
    // Always unset here: insertXServiceMessageAddress writes the real address afterwards.
    const AddressBlock address = unsetAddress();
    const int64_t room = static_cast<int64_t>(*capacity) - length;
    // The parent's 8-byte header replaces the 4-byte sub-header, a net gain of 4. A payload of 100
    // bytes thus becomes 128 here and 132 after the parent, the same as 100 + 32 at the top.
    constexpr int32_t kGrowth = XSERVICE_HEADER_SIZE - (PROTOCOL_HEADER_SIZE - PROTOCOL_SUBHEADER_SIZE);  // 28

    if (agent->parent != nullptr) {
        if (agent->parent->wrap == nullptr) {
            CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
            return -1;
        }
        // Covers this level's 28 bytes; the parent receives the unchanged capacity for its own
        // part.
        if (room < kGrowth) return -1;
        // The parent folds the sub-header into its 8-byte header, which yields the 32-byte one.
        std::memmove(buffer + kGrowth, buffer, static_cast<size_t>(length));
        buffer[0] = 0;
        buffer[1] = childId;
        store16(buffer + 2, PROTOCOL_CODE_NONE);
        writeAddress(buffer + PROTOCOL_SUBHEADER_SIZE, address);
        return agent->parent->wrap(agent->parent, XSERVICE_PROTOCOL_ID, PROTOCOL_CODE_NONE, buffer, length + kGrowth,
                                   capacity, elementCode);
    }

    if (room < XSERVICE_HEADER_SIZE) return -1;
    std::memmove(buffer + XSERVICE_HEADER_SIZE, buffer, static_cast<size_t>(length));
    const int32_t total = length + XSERVICE_HEADER_SIZE;
    buffer[0] = XSERVICE_PROTOCOL_ID;
    buffer[1] = childId;
    store16(buffer + 2, PROTOCOL_CODE_NONE);
    // The length field counts the header itself. It has to be in place, in host order, before
    // toNetwork runs, because headerWalk compares it with the length it is given.
    store32(buffer + 4, static_cast<uint32_t>(total));
    writeAddress(buffer + kAddressOffset, address);
    *capacity = total;
    if (agent->toNetwork != nullptr) agent->toNetwork(agent, buffer, total, elementCode);
    return total;
}

namespace {
// The record that protocolAgentUnwrapXService is unwrapping on this thread.
thread_local const ORVADataXBarMessage* tTypedRecord = nullptr;
}  // namespace

// Entry point for a caller that owns an XServiceMessage and unwraps it through a tree whose top
// may be another protocol. The record is announced by its address, which xServiceUnwrap compares
// with the pointer that reaches it, so the levels between must pass the same record on.
int protocolAgentUnwrapXService(ProtocolAgentNode* top, XServiceMessage* message, int elementCode) {
    if (top == nullptr || top->unwrap == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    const ORVADataXBarMessage* outer = tTypedRecord;  // a handler may unwrap another message
    tTypedRecord = &message->message;
    const int result = top->unwrap(top, &message->message, elementCode);
    tTypedRecord = outer;
    return result;
}

// Strips this level in place: the address goes into the caller's record, the rest becomes a
// generic message for the child. `message->data` keeps its position and `message->length` shrinks
// by 28. A buffer that got as far as the child has lost its original header and cannot be
// unwrapped again.
int xServiceUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode) {
    if (agent == nullptr || message == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    // Called as the top of its tree, the caller hands this operation its own record type. Below
    // a parent, the record came through a generic level and must have been announced as an
    // XServiceMessage, or the address block would land past the end of a plain record.
    if (agent->parent != nullptr && message != tTypedRecord) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    // Relies on the plain record sitting at the very start of XServiceMessage; with another member
    // in front, the address would be written to the wrong place.
    auto* x = reinterpret_cast<XServiceMessage*>(message);
    uint8_t* d = message->data;
    const int32_t length = message->length;
    // At least 36 bytes, the 32-byte header and one sub-header, so that the count of the memmove
    // below cannot become negative.
    if (length < kMinimumMessage) return -1;
    // Conversion belongs to the top of the tree. Below a parent the bytes are taken to be in host
    // order already, and converting them again would undo that.
    if (agent->parent == nullptr && agent->toHost != nullptr) agent->toHost(agent, d, length, elementCode);
    if (d[0] != agent->id) return -1;
    // The length field must be the message's own before anything below trusts it, and the
    // code must be the no-code mark, as the header conversion requires.
    if (static_cast<int32_t>(load32(d + 4)) != length || load16(d + 2) != PROTOCOL_CODE_NONE) return -1;
    // Must come before the memmove below, which writes over the address bytes.
    readAddress(d + kAddressOffset, &x->address);
    ProtocolAgentNode* child = protocolAgentFindChild(agent, d[1]);
    if (child == nullptr || child->unwrap == nullptr) return -1;

    // Rebuild the carried level's 8-byte header from its sub-header.
    const uint8_t carried = d[1];
    // Saved now because the memmove can reach the sub-header at offset 32 when the body is long.
    const uint8_t subId = d[XSERVICE_HEADER_SIZE + 1];
    const uint16_t subCode = load16(d + XSERVICE_HEADER_SIZE + 2);
    // The loss is 32 - 8 + 4 = 28 bytes. A message of 100 becomes 72: the 8-byte header and the 64
    // bytes that followed the sub-header.
    const int32_t newLength = length - (XSERVICE_HEADER_SIZE - PROTOCOL_HEADER_SIZE + PROTOCOL_SUBHEADER_SIZE);
    std::memmove(d + PROTOCOL_HEADER_SIZE, d + kMinimumMessage, static_cast<size_t>(length - kMinimumMessage));
    d[0] = carried;
    d[1] = subId;
    store16(d + 2, subCode);
    store32(d + 4, static_cast<uint32_t>(newLength));
    message->length = newLength;
    return child->unwrap(child, message, elementCode);
}

int xServiceAgentHeaderToHost(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode) {
    return headerWalk(agent, buffer, length, elementCode, true);
}

int xServiceAgentHeaderToNetwork(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode) {
    return headerWalk(agent, buffer, length, elementCode, false);
}

// Converts the generic header and then the address as 32-bit words. The caller vouches for 32
// readable and writable bytes, as no length is passed.
int xServiceHeaderToHost(void* header, int elementCode) {
    if (header == nullptr || elementCode < 0) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    if (protocolHeaderToHost(p, elementCode) != 0) return -1;
    return protocolArrayToHost32(p + kAddressOffset, XSERVICE_ADDRESS_SIZE, elementCode);
}

int xServiceHeaderToNetwork(void* header, int elementCode) {
    if (header == nullptr || elementCode < 0) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    if (protocolHeaderToNetwork(p, elementCode) != 0) return -1;
    return protocolArrayToNetwork32(p + kAddressOffset, XSERVICE_ADDRESS_SIZE, elementCode);
}

// ---- messages and addresses ---------------------------------------------------------------

int wrapXServiceMessage(ProtocolAgentNode* agent, XServiceMessage* message, int flag) {
    if (agent == nullptr || message == nullptr || message->message.data == nullptr || message->message.length <= 0) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    if (agent->id != XSERVICE_PROTOCOL_ID || flag != 0 || agent->wrap == nullptr) return -1;
    uint8_t* d = message->message.data;
    const int32_t length = message->message.length;
    if (length < PROTOCOL_HEADER_SIZE || length > PROTOCOL_MESSAGE_BUFFER_SIZE) return -1;

    // The generic header {P, S, C, length} becomes the sub-header {0, S, C}.
    const uint8_t protocol = d[0];
    const uint8_t subId = d[1];
    const uint16_t code = load16(d + 2);
    // The body moves down by 4 bytes, because a sub-header has no length field. The total comes
    // from the record, and the old length field is not consulted.
    std::memmove(d + PROTOCOL_SUBHEADER_SIZE, d + PROTOCOL_HEADER_SIZE,
                 static_cast<size_t>(length - PROTOCOL_HEADER_SIZE));
    d[0] = 0;
    d[1] = subId;
    store16(d + 2, code);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int total = agent->wrap(agent, protocol, PROTOCOL_CODE_NONE, d, length - PROTOCOL_SUBHEADER_SIZE, &capacity, 0);
    if (total == -1) return -1;
    message->message.length = total;
    // Has to follow the wrap, which fills the address with unset marks. This agent's header must
    // be the outermost one, because the address is patched at the start of the data.
    return insertXServiceMessageAddress(agent, 0, message, &message->address);
}

// Replaces the address in a message that is already wrapped and in network order.
int insertXServiceMessageAddress(ProtocolAgentNode* agent, int elementCode, XServiceMessage* message,
                                 const AddressBlock* address) {
    if (agent == nullptr || message == nullptr || message->message.data == nullptr || address == nullptr ||
        elementCode < 0 || elementCode > PROTOCOL_ELEMENT_CODE_MAX) {
        CSLOG(com_kelmo::CSLOG_ERROR, kInterServiceProtocolSource) << "insertXServiceMessageAddress failed, invalid arguments";
        return -1;
    }
    if (message->message.length < XSERVICE_HEADER_SIZE) {
        CSLOG(com_kelmo::CSLOG_ERROR, kInterServiceProtocolSource)
            << "insertXServiceMessageAddress failed, data length too small (" << message->message.length << ")";
        return -1;
    }
    // Works on a copy, so that a refused protocol id leaves the message as it was.
    uint8_t header[XSERVICE_HEADER_SIZE];
    std::memcpy(header, message->message.data, sizeof header);
    xServiceHeaderToHost(header, elementCode);
    if (setXServiceMessageAddress(agent, header, address) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kInterServiceProtocolSource)
            << "insertXServiceMessageAddress failed, unable to do setXServiceMessageAddress";
        return -1;
    }
    xServiceHeaderToNetwork(header, elementCode);
    std::memcpy(message->message.data, header, sizeof header);
    return 0;
}

// Writes the address into a header in host order; the caller converts before and after, as
// insertXServiceMessageAddress does. The header must have room for 32 bytes.
int setXServiceMessageAddress(ProtocolAgentNode* agent, void* header, const AddressBlock* address) {
    if (agent == nullptr || header == nullptr || address == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    auto* h = static_cast<uint8_t*>(header);
    if (h[0] != agent->id) {
        CSLOG(com_kelmo::CSLOG_ERROR, kInterServiceProtocolSource) << "Message header protocol (" << static_cast<int>(h[0])
                                               << ") doesn't match the agent protocol ("
                                               << static_cast<int>(agent->id) << ")";
        return -1;
    }
    writeAddress(h + kAddressOffset, *address);
    return 0;
}

// Reads the address back under the same conditions: 32 bytes, in host order, with this agent's
// protocol id.
int getXServiceMessageAddress(ProtocolAgentNode* agent, const void* header, AddressBlock* address) {
    if (agent == nullptr || header == nullptr || address == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    auto* h = static_cast<const uint8_t*>(header);
    if (h[0] != agent->id) return -1;
    readAddress(h + kAddressOffset, address);
    return 0;
}

// Exchanges the two halves of an address, as needed to send an answer back: {1,2,3,4,5,6} becomes
// {4,5,6,1,2,3}. The same object for both is refused, because the loop would overwrite word 0
// before copying it to word 3.
int swapXServiceAddress(AddressBlock* destination, const AddressBlock* source) {
    if (destination == nullptr || source == nullptr || destination == source) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        destination->word[i] = source->word[i + 3];
        destination->word[i + 3] = source->word[i];
    }
    return 0;
}

int resetXServiceAddress(AddressBlock* address) {
    if (address == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    *address = unsetAddress();
    return 0;
}

// Picks an id from word 1 or word 3, depending on which of words 1 and 4 are set. With both set,
// selector 0 gives word 3 and selector 1 gives word 1. With neither set, word 3 is the answer for
// either selector, even if it is unset itself. With word 1 alone set to 7, selector 1 gives 7 and
// selector 0 gives -1. With word 4 alone set, the result is -1.
int32_t selectXServiceAddressId(const AddressBlock* address, int selector) {
    if (address == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    if (selector != 0 && selector != 1) return -1;
    const bool w1Set = address->word[1] != XSERVICE_ADDRESS_UNSET;
    const bool w4Set = address->word[4] != XSERVICE_ADDRESS_UNSET;
    const auto w1 = static_cast<int32_t>(address->word[1]);
    const auto w3 = static_cast<int32_t>(address->word[3]);
    if (w4Set) {
        if (!w1Set) return -1;
        return selector == 0 ? w3 : w1;
    }
    if (!w1Set) return w3;
    return selector == 0 ? -1 : w1;
}

// ---- reply slots --------------------------------------------------------------------------

int xServiceReplyPoolInit(XServiceReplyPool* pool, int32_t capacity) {
    if (pool == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    if (capacity < 0) capacity = XSERVICE_REPLY_POOL_CAPACITY;
    // The index has to fit the 16 bits that a slot id leaves for it, so the maximum must not be
    // raised beyond 65536.
    if (capacity == 0 || capacity > XSERVICE_REPLY_POOL_MAX_CAPACITY) return -1;
    // Fails before the mutex is created, so there is nothing to undo.
    if (initORVAResourceTable(&pool->table, capacity, 0, capacity, 4, static_cast<int32_t>(sizeof(ReplySlot)),
                              nullptr) != 0)
        return -1;
    initORVARecursiveMutex(&pool->lock);
    pool->table.setLock(&pool->table, &pool->lock);
    pool->generation = 0;
    pool->allocate = xServiceReplySlotAllocate;
    pool->release = xServiceReplySlotRelease;
    pool->read = xServiceReplySlotRead;
    pool->write = xServiceReplySlotWrite;
    pool->signal = xServiceReplySlotSignal;
    pool->wait = xServiceReplySlotWait;
    return 0;
}

// Ends the events of all slots, those still owned included, so no thread may be waiting on or
// using the pool any more. Later steps run even if an earlier one failed, and the results are
// combined with |.
int xServiceReplyPoolFree(XServiceReplyPool* pool) {
    if (!poolReady(pool)) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    int result = 0;
    {
        // The inner block lets the lock go before the mutex is detached from the table and
        // destroyed.
        PoolLock held(pool);
        const int32_t n = pool->table.getSlotCount(&pool->table);
        for (int32_t i = 0; i < n; ++i) {
            auto* slot = static_cast<ReplySlot*>(pool->table.getResourceRecord(&pool->table, i));
            if (slot != nullptr) result |= resetSlot(slot);
        }
    }
    pool->table.setLock(&pool->table, nullptr);
    result |= freeORVAResourceTable(&pool->table);
    destroyORVARecursiveMutex(&pool->lock);
    pool->allocate = nullptr;
    pool->release = nullptr;
    pool->read = nullptr;
    pool->write = nullptr;
    pool->signal = nullptr;
    pool->wait = nullptr;
    return result;
}

// Takes a slot for one request and returns the id to send along in the address. Gives -1 when the
// table has no free record or the event cannot be made. The caller owns the slot until it calls
// xServiceReplySlotRelease, also after a timeout.
int32_t xServiceReplySlotAllocate(XServiceReplyPool* pool, int32_t timeoutUs) {
    if (!poolReady(pool)) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    PoolLock held(pool);
    const int32_t index = pool->table.acquireORVAResource(&pool->table, nullptr);
    if (index < 0) return -1;
    auto* slot = static_cast<ReplySlot*>(pool->table.getResourceRecord(&pool->table, index));
    auto* event = new (std::nothrow) ORVAEvent{};
    if (slot == nullptr || event == nullptr || initORVAEvent(event) != 0) {
        delete event;
        // Gives the index back, or the pool would lose one slot with each failure.
        pool->table.releaseORVAResource(&pool->table, index);
        return -1;
    }
    // Must precede the assignment of the new event, since the reset destroys whatever event the
    // slot holds.
    resetSlot(slot);
    slot->event = event;
    setORVAEventValue(event, 0);
    // Runs from 1 to 0x7FFF and then back to 1, as 0x7FFF % 0x7FFF + 1 is 1. The counter is shared
    // by the whole pool and is never 0 in an id, so the smallest id is 0x10000.
    pool->generation = pool->generation % kGenerationLimit + 1;
    slot->id = static_cast<int32_t>((pool->generation << 16) | static_cast<uint32_t>(index));
    // Zero or a negative value selects the default timeout.
    slot->timeout = timeoutUs > 0 ? timeoutUs : XSERVICE_REPLY_TIMEOUT_US;
    return slot->id;
}

// For the slot's owner, once it has finished with the data that a read pointed it to. From here on
// the id is dead, and a late reply that carries it is dropped by xServiceReplySlotWrite.
int xServiceReplySlotRelease(XServiceReplyPool* pool, int32_t slotId) {
    if (!poolReady(pool)) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    PoolLock held(pool);
    ReplySlot* slot = liveSlot(pool, slotId);
    if (slot == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    // With | rather than ||, both calls run whatever the other returns.
    return resetSlot(slot) | pool->table.releaseORVAResource(&pool->table, slotId & kSlotIndexMask);
}

// Copies a reply into the slot but wakes nobody; xServiceReplySlotSignal does that afterwards.
// Returns the stored length, so 0 is success for an empty reply.
int32_t xServiceReplySlotWrite(XServiceReplyPool* pool, int32_t slotId, const XServiceMessage* message) {
    if (!poolReady(pool) || message == nullptr || message->message.length < 0 ||
        message->message.length > XSERVICE_REPLY_DATA_SIZE ||
        (message->message.length > 0 && message->message.data == nullptr)) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    PoolLock held(pool);
    // Looks the record up without matching the generation, so that a late reply reaches the
    // warning below instead of being reported as a bad argument.
    ReplySlot* slot = slotRecord(pool, slotId);
    if (slot == nullptr || slot->event == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    // Only the reply to the pending request may fill the slot: a late reply for an earlier
    // owner of the slot, a reply that names another slot, or a second reply is dropped.
    if (slot->id != slotId || message->address.word[5] != static_cast<uint32_t>(slotId) || slot->filled != 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kInterServiceProtocolSource)
            << "Reply dropped: slot " << slotId << " (reply addressed to " << message->address.word[5]
            << ") does not await it";
        return -1;
    }
    // A non-null address must point to at least as many bytes as the slot's socketAddress holds.
    if (message->message.address != nullptr)
        std::memcpy(slot->socketAddress, message->message.address, sizeof slot->socketAddress);
    else
        std::memset(slot->socketAddress, 0, sizeof slot->socketAddress);
    if (message->message.length > 0)
        std::memcpy(slot->data, message->message.data, static_cast<size_t>(message->message.length));
    slot->length = message->message.length;
    slot->address = message->address;
    // Refuses further writes until the slot is released.
    slot->filled = 1;
    return slot->length;
}

// On entry `message.length` is the largest reply the caller accepts; on success it is the stored
// length. A slot not yet filled reads as length 0 with an unset address, so read after a
// successful wait.
int32_t xServiceReplySlotRead(XServiceReplyPool* pool, int32_t slotId, XServiceMessage* message) {
    if (!poolReady(pool) || message == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    PoolLock held(pool);
    ReplySlot* slot = liveSlot(pool, slotId);
    if (slot == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    if (slot->length > message->message.length) return -1;
    message->message.length = slot->length;
    message->address = slot->address;
    // Points into the slot instead of copying, so the data must be used or copied before the slot
    // is released.
    message->message.data = slot->data;
    if (message->message.address != nullptr)
        std::memcpy(message->message.address, slot->socketAddress, sizeof slot->socketAddress);
    return slot->length;
}

int xServiceReplySlotSignal(XServiceReplyPool* pool, int32_t slotId) {
    if (!poolReady(pool)) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    // Held throughout, so that the owner cannot release the slot and destroy the event in the
    // middle of the signal. The event's lock is taken inside the pool lock; the wait never holds
    // both, so the two cannot block each other.
    PoolLock held(pool);
    ReplySlot* slot = liveSlot(pool, slotId);
    if (slot == nullptr) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    // The value stays 1 until release, so a signal given before the wait still ends it.
    lockORVAExclusive(slot->event);
    setORVAEventValue(slot->event, 1);
    broadcastORVAEvent(slot->event);
    unlockORVAExclusive(slot->event);
    return 0;
}

// Blocks until the slot is signalled or its timeout runs out. Returns 0 when signalled,
// ORVA_WAIT_TIMEOUT when too late, -1 for an id that is not live, or the error of the event wait.
// The slot stays allocated in each case.
int xServiceReplySlotWait(XServiceReplyPool* pool, int32_t slotId) {
    if (!poolReady(pool)) {
        CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
        return -1;
    }
    ORVAEvent* event;
    int32_t timeoutUs;
    {
        // The pool lock covers just the lookup. Holding it during the wait would keep
        // xServiceReplySlotWrite and xServiceReplySlotSignal out, and the reply could never
        // arrive.
        PoolLock held(pool);
        ReplySlot* slot = liveSlot(pool, slotId);
        if (slot == nullptr) {
            CS_ARGCHECK_TRACE(kInterServiceProtocolSource);
            return -1;
        }
        // The slot (and its event) stays valid: only its owner, the caller, releases it.
        event = slot->event;
        timeoutUs = slot->timeout;
    }
    // Counts in whole milliseconds: 2500 us gives 2 ms, and anything below 1000 us gives none, so
    // that only a signal already given succeeds.
    const int64_t deadlineMs = getORVAMonotonicMs() + timeoutUs / 1000;
    int result = 0;
    lockORVAExclusive(event);
    // The value decides, not the wake-up: a wake-up without it goes round again with the time that
    // remains, and a signal given before this point ends the loop at once.
    while (getORVAEventValue(event) != 1) {
        const int64_t remainingMs = deadlineMs - getORVAMonotonicMs();
        if (remainingMs <= 0) {
            result = ORVA_WAIT_TIMEOUT;
            break;
        }
        const int64_t us = std::min<int64_t>(remainingMs * 1000, INT32_MAX);
        int r = waitORVAEventUs(event, static_cast<int32_t>(us));
        // A timeout of the single wait is not final. The loop looks at the value once more, so a
        // signal that came at the last moment still counts.
        if (r != 0 && r != ORVA_WAIT_TIMEOUT) {
            result = r;
            break;
        }
    }
    unlockORVAExclusive(event);
    return result;
}
