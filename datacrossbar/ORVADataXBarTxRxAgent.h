// Transmit/receive agents: one per pair (local address, neighbour address) that exchanges
// connection traffic. Every phy path to the neighbour has its uplink bound to the agent's
// channel; the receive thread checks and completes the addressing of what arrives, counts it,
// and hands it to flow control (addressed to this node) or forwards it to the next hop's agent.
// Flow control and forwarding agents write to queue 1; the transmit thread hands each message
// to the phy for the path named in its header. Counted traffic renews the routes it used.
//
// Locks: the table lock (recursive) guards the slots and is held while another agent is looked
// up and written to, so that an agent is never written to once it has left its slot; an
// agent's traffic mutex is taken inside it and before the network's locks. Agents are stopped
// and released only after they have left the table and the table lock has been released.
#pragma once

#include "ORVADataXBarLoss.h"

#include "ORVADataXBarCrossbarOps.h"
#include "ORVADataXBarMessage.h"
#include "ORVAPhyChannel.h"
#include "ORVASync.h"
#include "ORVATime.h"

#include <atomic>
#include <cstdint>
#include <vector>

// One per neighbour: room for 128 UI clients besides the node's other neighbours.
constexpr int32_t ORVA_TXRX_AGENTS = 192;
constexpr int32_t ORVA_TRAFFIC_PERIOD_US = 6000000;
constexpr int32_t ORVA_TXRX_HOUSEKEEPING_US = 2000000;
constexpr int32_t ORVA_ROUTED_HEADER_BYTES = 36;

// The header of a message inside flow control and the agents (host order, never on the wire);
// the same size as the long phy header it is converted from and to, in place.
struct ORVADataXBarRoutedHeader {
    int32_t messageClass;  // 1 data (phy frame kind 0), 0 control (kind 3)
    int32_t pathId;        // -1: not chosen yet
    uint8_t framed;        // 1: sent with a wire header
    uint8_t pad0[3];
    int32_t source;
    int32_t destination;
    int32_t sourceConnection;
    int32_t destinationConnection;  // -1 while not known
    int32_t elementCode;
    uint8_t addressAttached;  // 1: a 6-byte address record follows the header
    uint8_t pad1[3];
};
static_assert(sizeof(ORVADataXBarRoutedHeader) == ORVA_ROUTED_HEADER_BYTES);

// Conversions in place between the long phy header and the routed header (both 36 bytes; the
// pointers may name the same buffer). -1 for a frame kind other than 0/3, a class other than
// 0/1, or (to phy) a path id of -1.
int fromORVAPhyMessageHeader(const void* phyHeader, void* routedHeader);
int toORVAPhyMessageHeader(const void* routedHeader, void* phyHeader);

struct ORVADataXBarTrafficRecord {
    int32_t remote;
    int32_t pathId;
    int32_t received;
    int32_t sent;
    ORVATimeValue lastReport;
};

struct ORVADataXBarTxRxAgent;

struct ORVADataXBarTrafficTable {
    std::vector<ORVADataXBarTrafficRecord> records;  // sorted by (path id, remote)
    ORVARecursiveMutex mutex = nullptr;
    int32_t periodUs = ORVA_TRAFFIC_PERIOD_US;
    ORVADataXBarTxRxAgent* agent = nullptr;
};

struct ORVADataXBarTxRxAgent {
    int32_t slotId = -1;
    int32_t localAddress = 0;
    int32_t neighborAddress = 0;
    ORVAPhyChannel channel{};  // queue 0 received, queue 1 to send
    ORVADataXBarTrafficTable traffic;
    int (*write)(ORVADataXBarTxRxAgent* agent, int32_t queue, ORVADataXBarMessage* message) = nullptr;
    int (*read)(ORVADataXBarTxRxAgent* agent, int32_t queue, ORVADataXBarMessage* message) = nullptr;
    int (*forward)(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* message) = nullptr;
    ORVAThreadProc procedure = nullptr;  // null: the default receive and transmit procedures
    ORVAThreadHandle receiveThread = nullptr, transmitThread = nullptr;
    std::atomic<uint8_t> running{0};
    ORVADataXBarCrossbarRef crossbar{};
    // Set by init. The housekeeping leaves an agent without traffic alone for one report
    // period after this, so that an agent opened for a handshake in progress is not closed
    // before its first message.
    ORVATimeValue started{};
};

struct ORVADataXBarTxRxAgentSettings {
    int32_t localAddress;
    int32_t neighborAddress;
    ORVADataXBarCrossbarRef crossbar;
};

struct ORVADataXBarTxRxAgentTable {
    ORVADataXBarTxRxAgent* slots[ORVA_TXRX_AGENTS] = {};  // owned; null when free
    ORVARecursiveMutex lock = nullptr;
    ORVAThreadProc procedure = nullptr;  // housekeeping; null: the default loop
    ORVAThreadHandle housekeepingThread = nullptr;
    std::atomic<uint8_t> running{0};
    ORVAStopSleep stopSleep;  // the housekeeper's sleep, cut short by the stop
    ORVADataXBarCrossbarRef crossbar{};
    // Received frames refused by an agent's addressing check or header conversion.
    ORVALossCounter refused;
};

// ---- table --------------------------------------------------------------------------------
int initORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table, const ORVADataXBarCrossbarRef* crossbar);
int startORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table);
// Stops the housekeeping thread (0 at once when it does not run). Tests only; the program's
// table runs until the process ends.
int stopORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table);
// Stops the housekeeping, removes every agent, destroys the lock. Every agent is taken out of
// its slot and told to stop before any agent's threads are joined, so their wake-ups overlap.
int releaseORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table);
int findORVADataXBarTxRxAgentSlot(ORVADataXBarTxRxAgentTable* table, int32_t local, int32_t neighbor);
// A fresh agent record in a free slot under the key (slot id filled in); null when the table
// is full or the pair has an agent already. The caller initialises and starts it.
ORVADataXBarTxRxAgent* acquireORVADataXBarTxRxAgent(ORVADataXBarTxRxAgentTable* table, int32_t local, int32_t neighbor);
ORVADataXBarTxRxAgent* getORVADataXBarTxRxAgent(ORVADataXBarTxRxAgentTable* table, int32_t slot);
// Takes the agent out of its slot, then stops and releases it and frees the record.
int removeORVADataXBarTxRxAgent(ORVADataXBarTxRxAgentTable* table, int32_t slot);
// Transmits a message through the pair's agent (transmitORVADataXBarTxRxMessage) while holding
// the table lock, so the agent is not removed meanwhile. Its result; 0 when the pair has no
// agent (the message is dropped), -1 on bad arguments.
int writeORVADataXBarTxRxAgentOf(ORVADataXBarTxRxAgentTable* table, int32_t local, int32_t neighbor,
                                 ORVADataXBarMessage* message);
// One housekeeping pass: ages the traffic of every agent under the table lock, then, with the
// lock released, asks the crossbar to close the agents whose traffic tables are empty (agents
// started less than one report period ago excepted).
int runORVADataXBarTxRxHousekeepingPass(ORVADataXBarTxRxAgentTable* table);
uint32_t runORVADataXBarTxRxHousekeeping(void* table);

// ---- agent --------------------------------------------------------------------------------
int initORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent, const ORVADataXBarTxRxAgentSettings* settings);
int startORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent);
int stopORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent);
int releaseORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent);
ORVAPhyChannel* getORVADataXBarTxRxAgentChannel(ORVADataXBarTxRxAgent* agent);

// The default operations (what init installs).
int writeORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, int32_t queue, ORVADataXBarMessage* message);
// What the transmit thread does with a message written to queue 1, done at once on the
// caller's thread: converted to the phy form, its group address taken, handed to the phy's send
// operation and counted as sent. The message length, 36 for a header without body (counted
// only), -1 when it cannot be sent. The message itself is not changed.
int transmitORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* message);
// The consumer a started agent installs on queue 0 of its channel: a frame written there by a
// path's receive pump is checked, counted and delivered (or forwarded) at once on the pump's
// thread. Its length, or -1 when it was refused or the agent is stopped.
int consumeORVADataXBarTxRxMessage(void* agent, ORVADataXBarMessage* message);
int readORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, int32_t queue, ORVADataXBarMessage* message);
int forwardORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* message);
int checkORVADataXBarTxRxAddressing(void* phyHeader, ORVADataXBarTxRxAgent* agent);
int takeORVADataXBarGroupAddress(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* message);

// ---- traffic ------------------------------------------------------------------------------
// capacity, growth and period of 0 or less take 32, 16 and 6,000,000 microseconds.
int initORVADataXBarTrafficTable(ORVADataXBarTrafficTable* table, ORVADataXBarTxRxAgent* agent, int32_t capacity,
                                 int32_t growth, int32_t periodUs);
int freeORVADataXBarTrafficTable(ORVADataXBarTrafficTable* table);
// Counts one message for the key (remote, path id); a new key is reported at once.
int countORVADataXBarTraffic(ORVADataXBarTrafficTable* table, int32_t remote, int32_t pathId, bool sent);
int reportORVADataXBarTraffic(ORVADataXBarTrafficTable* table, const ORVADataXBarTrafficRecord* record);
// The records left, or -1 when the last report or removal of the pass failed.
int ageORVADataXBarTraffic(ORVADataXBarTrafficTable* table);
std::vector<ORVADataXBarTrafficRecord> snapshotORVADataXBarTraffic(ORVADataXBarTrafficTable* table);

// Thread procedures (argument: the agent).
uint32_t runORVADataXBarTxRxReceive(void* agent);
uint32_t runORVADataXBarTxRxTransmit(void* agent);
