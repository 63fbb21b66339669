// The connection agent runs the node handshake on every fresh TCP path between two nodes. The
// opening side sends a hello, the accepting side records the sender as a neighbour, opens its
// transmit/receive agent, answers with an acknowledgement and binds the path to that agent;
// the opening side does the same when the acknowledgement comes. A path whose handshake has not
// finished after five expiry passes (about five seconds) is closed.
//
// Handshake message: short phy header {1, 2, path id} and five 32-bit words {type (0 hello,
// 1 acknowledgement), sender address, sender node type, 0, 0}; on the wire a kind-1 frame of 36
// bytes with every word big-endian.
//
// Locks: the pending mutex (recursive) is held by add, remove, dispatch and the expiry pass;
// the handlers run inside the dispatch's hold and take the network's locks and the agent
// table's lock inside it.
#pragma once

#include "ORVADataXBarCrossbarOps.h"
#include "ORVAPhyChannel.h"
#include "ORVASync.h"
#include "ORVATime.h"

#include <atomic>
#include <cstdint>
#include <vector>

constexpr int32_t ORVA_HANDSHAKE_HELLO = 0;
constexpr int32_t ORVA_HANDSHAKE_ACK = 1;
constexpr int32_t ORVA_HANDSHAKE_FRAME_KIND = 1;
constexpr int32_t ORVA_HANDSHAKE_PAYLOAD_BYTES = 20;
constexpr int32_t ORVA_HANDSHAKE_MESSAGE_BYTES = 32;  // short header + payload
constexpr int32_t ORVA_PENDING_LIFE = 5;              // expiry passes

// Handshake states of a pending path.
constexpr int32_t ORVA_PENDING_TO_START = 0;
constexpr int32_t ORVA_PENDING_HELLO_SENT = 1;
constexpr int32_t ORVA_PENDING_ACCEPTED = 2;

struct ORVADataXBarPendingPath {
    int32_t pathId;
    int32_t peer;      // the node expected at the other end; 0 on the accepting side
    int32_t reserved;  // kept, not read (the crossbar passes 7)
    int32_t state;
    int32_t life;      // expiry passes left
    // Set by add: the generation of the path's slot when the record was entered, and whether
    // the path was in the phy's table then. The record outlives its path when the peer drops
    // the stream (the pumps stop it, the reaper releases the slot, another path may take it);
    // with these the record never closes or answers for a later path in the same slot.
    uint32_t generation = 0;
    uint8_t tracked = 0;
};

struct ORVADataXBarConnectionAgentSettings {
    int32_t localAddress;
    int32_t nodeType;
    int32_t pendingCapacity;  // 0 or less: 32
    int32_t pendingGrowth;    // 0 or less: 16
    ORVADataXBarCrossbarRef crossbar;
};

struct ORVADataXBarConnectionAgent {
    int32_t localAddress = 0;
    int32_t nodeType = 0;
    std::vector<ORVADataXBarPendingPath> pending;
    ORVARecursiveMutex mutex = nullptr;
    ORVATimeValue lastExpiry{};  // timer thread only
    ORVAPhyChannel channel{};    // queue 0: what the paths in handshake receive
    ORVAThreadProc procedure = nullptr;  // null: the default receive and timer procedures
    ORVAThreadHandle receiveThread = nullptr, timerThread = nullptr;
    std::atomic<uint8_t> running{0};
    ORVAStopSleep stopSleep;  // the timer thread's sleep, cut short by the stop
    ORVADataXBarCrossbarRef crossbar{};
};

// A handshake payload taken apart.
struct ORVADataXBarHandshake {
    int32_t type;
    int32_t sender;
    int32_t nodeType;
};

// Takes apart a received handshake payload (host-order words, as the phy leaves them): 0, or
// -1 when it is shorter than the five words or its type is neither 0 nor 1.
int decodeORVADataXBarHandshake(const uint8_t* payload, int32_t length, ORVADataXBarHandshake* out);
// True for an address a node can claim as its own: non-zero, bit 31 and bits 0-15 clear.
bool isORVADataXBarNodeAddress(int32_t address);

int initORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent, const ORVADataXBarConnectionAgentSettings* settings);
int startORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent);
// Clears the running flag, wakes the receive thread and joins both threads. Tests only.
int stopORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent);
// Stops the threads, closes the path of every pending record, frees the table and the channel.
// A record whose path is already closed, stopped or released (its slot perhaps serving another
// path now) has nothing to close and counts 0; -1 only when a close of its live path fails.
int releaseORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent);
ORVAPhyChannel* getORVADataXBarConnectionAgentChannel(ORVADataXBarConnectionAgent* agent);

// Enters a copy of the record with the path's slot generation. Records left by an earlier path
// of the same slot (released since) are dropped: the slot's frames are the new path's now.
int addORVADataXBarPendingPath(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record);
int removeORVADataXBarPendingPath(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record);
std::vector<ORVADataXBarPendingPath> snapshotORVADataXBarPendingPaths(ORVADataXBarConnectionAgent* agent);

int sendORVADataXBarHello(ORVADataXBarConnectionAgent* agent, int32_t pathId);
int sendORVADataXBarHelloAck(ORVADataXBarConnectionAgent* agent, int32_t pathId);
// Builds the internal handshake message (32 bytes) into buffer; its length or -1.
int writeORVADataXBarHandshake(uint8_t* buffer, int32_t capacity, int32_t type, int32_t pathId, int32_t sender,
                               int32_t nodeType);

// Acts on one handshake payload received on pathId. 1 handshake step completed, -1 dropped.
int dispatchORVADataXBarHandshake(ORVADataXBarConnectionAgent* agent, int32_t pathId, const uint8_t* payload,
                                  int32_t length);
int handleORVADataXBarHello(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record,
                            const ORVADataXBarHandshake* hello);
int handleORVADataXBarHelloAck(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record,
                               const ORVADataXBarHandshake* ack);
// One expiry pass: every pending record loses one life; a spent one has its path closed (when
// that path is still the record's own) and is removed. The number of records removed.
int expireORVADataXBarPendingPaths(ORVADataXBarConnectionAgent* agent);

uint32_t runORVADataXBarConnectionAgentReceive(void* agent);
uint32_t runORVADataXBarConnectionAgentTimer(void* agent);
