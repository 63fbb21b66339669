// The inter-service protocol (id 8): the envelope in which services send each other the
// messages of the other protocols, with an address block that says which service, agent and
// request a message comes from and goes to. Its agent is a ProtocolAgentNode whose wrap, unwrap
// and byte-order operations are the ones below.
//
// Header (32 bytes, host record layout; the wire layout follows the element code):
//   0  id 8 | 1  carried protocol id (never 127) | 2  code 0x7FFF | 4  total length
//   8  AddressBlock, six 32-bit words
// then the carried message's sub-headers, starting with the carried protocol's own level:
//   {8, 1, 0x7FFF, length} {address block} {0, 2, 0x7FFF} {0, 127, 3} body
//
// Reply slots: a requester allocates a slot, puts its id into word 2 of the request's address
// block and waits; the answering service swaps the triples, so the id comes back in word 5; the
// receiver writes the reply into that slot and signals it. A slot id is the slot's index (low 16
// bits) with a generation above it, so a late reply for a slot that was freed and reused is told
// apart from the reply the new owner waits for.
#pragma once

#include "ORVAArray.h"
#include "ORVAProtocolAgent.h"
#include "ORVAResourcePool.h"
#include "ORVASync.h"

#include <cstdint>

constexpr uint8_t XSERVICE_PROTOCOL_ID = 8;
constexpr int32_t XSERVICE_HEADER_SIZE = 32;
constexpr int32_t XSERVICE_ADDRESS_SIZE = 24;
constexpr uint32_t XSERVICE_ADDRESS_UNSET = 0xFFFFFFFFu;
constexpr int32_t XSERVICE_REPLY_TIMEOUT_US = 6000000;
constexpr int32_t XSERVICE_REPLY_POOL_CAPACITY = 8;
constexpr int32_t XSERVICE_REPLY_DATA_SIZE = PROTOCOL_MESSAGE_BUFFER_SIZE;
// Slot ids carry the index in their low 16 bits, so a pool holds at most this many slots.
constexpr int32_t XSERVICE_REPLY_POOL_MAX_CAPACITY = 0xFFFF;

// Two triples: words 0-2 and words 3-5. A request that expects an answer carries its reply-slot
// id in word 2; the answer, addressed by exchanging the triples, carries it in word 5.
struct AddressBlock {
    uint32_t word[6];
};

// The crossbar's message record, then the address block that unwrap fills and wrapping and
// reply slots read, then a value word this protocol neither reads nor writes.
// A tree that holds an inter-service agent must be given XServiceMessage records to unwrap.
struct XServiceMessage {
    ORVADataXBarMessage message;
    AddressBlock address;
    uint32_t value;
};

// One pending reply. The event is created when the slot is allocated and destroyed when it is
// released; `filled` says a reply has been stored (a second one is dropped).
struct ReplySlot {
    int32_t id;                  // slot id (index | generation << 16); -1 when free
    uint8_t socketAddress[16];   // the reply's peer socket address; zero when none
    uint8_t data[XSERVICE_REPLY_DATA_SIZE];
    int32_t length;
    AddressBlock address;
    ORVAEvent* event;            // value 1 once signalled
    int32_t timeout;             // microseconds; -1 when reset
    int32_t filled;
};

struct XServiceReplyPool;
typedef int32_t (*XServiceReplyAllocate)(XServiceReplyPool* pool, int32_t timeoutUs);
typedef int (*XServiceReplyRelease)(XServiceReplyPool* pool, int32_t slotId);
typedef int32_t (*XServiceReplyRead)(XServiceReplyPool* pool, int32_t slotId, XServiceMessage* message);
typedef int32_t (*XServiceReplyWrite)(XServiceReplyPool* pool, int32_t slotId, const XServiceMessage* message);
typedef int (*XServiceReplySignal)(XServiceReplyPool* pool, int32_t slotId);
typedef int (*XServiceReplyWait)(XServiceReplyPool* pool, int32_t slotId);

// A resource table of ReplySlot records (no keys), its six operations, and the lock that the
// table and the slot operations share.
struct XServiceReplyPool {
    ORVAResourceTable table;
    XServiceReplyAllocate allocate;
    XServiceReplyRelease release;
    XServiceReplyRead read;
    XServiceReplyWrite write;
    XServiceReplySignal signal;
    XServiceReplyWait wait;
    ORVARecursiveMutex lock;
    uint32_t generation;  // of the last allocation; held under `lock`
};

// ---- agent --------------------------------------------------------------------------------
int initInterServiceProtocolAgent(ProtocolAgentNode* agent, void* context);
int xServiceWrap(ProtocolAgentNode* agent, uint8_t childId, uint16_t code, uint8_t* buffer, int32_t length,
                 int32_t* capacity, int elementCode);
// `message` must be an XServiceMessage.
int xServiceUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode);
int xServiceAgentHeaderToHost(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode);
int xServiceAgentHeaderToNetwork(ProtocolAgentNode* agent, uint8_t* buffer, int32_t length, int elementCode);
// The 8-byte part and the six address words of a 32-byte header.
int xServiceHeaderToHost(void* header, int elementCode);
int xServiceHeaderToNetwork(void* header, int elementCode);

// Unwraps `message` through any tree (`top` may be a fan-out agent or the inter-service agent
// itself). A tree whose inter-service level sits below a fan-out top must be entered here: that
// level stores the address block behind the message record only for a record announced this
// way, so a plain ORVADataXBarMessage handed to the fan-out top is refused, never written past.
int protocolAgentUnwrapXService(ProtocolAgentNode* top, XServiceMessage* message, int elementCode);

// ---- messages and addresses ---------------------------------------------------------------
// `message` holds a message wrapped by the carried protocol's own tree, in a 10004-byte buffer.
int wrapXServiceMessage(ProtocolAgentNode* agent, XServiceMessage* message, int flag);
int insertXServiceMessageAddress(ProtocolAgentNode* agent, int elementCode, XServiceMessage* message,
                                 const AddressBlock* address);
int setXServiceMessageAddress(ProtocolAgentNode* agent, void* header, const AddressBlock* address);
int getXServiceMessageAddress(ProtocolAgentNode* agent, const void* header, AddressBlock* address);
int swapXServiceAddress(AddressBlock* destination, const AddressBlock* source);
int resetXServiceAddress(AddressBlock* address);
int32_t selectXServiceAddressId(const AddressBlock* address, int selector);

// ---- reply slots --------------------------------------------------------------------------
int xServiceReplyPoolInit(XServiceReplyPool* pool, int32_t capacity);
int xServiceReplyPoolFree(XServiceReplyPool* pool);
int32_t xServiceReplySlotAllocate(XServiceReplyPool* pool, int32_t timeoutUs);
int xServiceReplySlotRelease(XServiceReplyPool* pool, int32_t slotId);
int32_t xServiceReplySlotWrite(XServiceReplyPool* pool, int32_t slotId, const XServiceMessage* message);
int32_t xServiceReplySlotRead(XServiceReplyPool* pool, int32_t slotId, XServiceMessage* message);
int xServiceReplySlotSignal(XServiceReplyPool* pool, int32_t slotId);
int xServiceReplySlotWait(XServiceReplyPool* pool, int32_t slotId);
