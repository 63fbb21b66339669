// ORVADataXBar: the object a node holds to talk to other services and nodes. It owns the
// service table, flow control, the transmit/receive agents, the connection agent, the network
// (neighbours and routes), the phy with its paths, and the node's address pools. A node creates
// it, opens its daemons, starts it and sends and receives by connection id; connections are made
// by connectORVADataXBar, by the daemons when peers connect, and by the group openers.
//
// Locks: the crossbar's parts keep their own (service table, flow control, agent table,
// network, phy). The address pools and the multicast group records, which the daemons' threads
// and the agents' release change, are guarded by the pool lock, taken innermost.
#pragma once

#include "ORVADataXBarConnectionAgent.h"
#include "ORVADataXBarCrossbarOps.h"
#include "ORVADataXBarFlowControl.h"
#include "ORVADataXBarNetwork.h"
#include "ORVADataXBarTxRxAgent.h"
#include "ORVAPhy.h"
#include "ORVAResourcePool.h"
#include "ORVAService.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

constexpr int32_t ORVA_LOCAL_SERVICES = 256;
constexpr int32_t ORVA_LOCAL_GROUPS = 128;
constexpr int32_t ORVA_MULTICAST_GROUPS = 128;
constexpr int32_t ORVA_NODE_NAME_SIZE = 128;
constexpr int32_t ORVA_ATTACHED_LIFE_US = 24000000;
// Largest payload of a send: 10202 bytes; 10186 on a framed connection (the wire frame header
// is 32 bytes and a frame holds at most 10218).
constexpr int32_t ORVA_XBAR_MAX_PAYLOAD = ORVA_PHY_MAX_FRAME - ORVA_FLOW_HEADER_BYTES;
constexpr int32_t ORVA_XBAR_MAX_FRAMED_PAYLOAD = ORVA_PHY_MAX_FRAME - ORVA_PHY_WIRE_LONG_HEADER;
constexpr uint16_t ORVA_XBAR_GROUP_BASE_PORT = 55549;
constexpr int32_t ORVA_NULL_NODE_TYPE = 7;

// Record of a local service slot: {slot, address, agent word, connection id, in use}.
struct ORVADataXBarServiceRecord {
    int32_t slot;
    int32_t address;
    int32_t agentWord;  // slot of the transmit/receive agent for (node, address), or -1
    int32_t connection;
    int32_t inUse;
};
// Record of a local group: {index, address, agent word, connection id, in use, 0, 0}.
struct ORVADataXBarLocalGroupRecord {
    int32_t index;
    int32_t address;
    int32_t agentWord;
    int32_t connection;
    int32_t inUse;
    int32_t reserved[2];
};
// Record of a multicast group, ordered by address.
struct ORVADataXBarMulticastGroupRecord {
    int32_t index;
    int32_t address;
    int32_t agentWord;   // -1 until opened
    int32_t connection;  // -1 until opened
    int32_t open;
    uint32_t groupIPv4;  // host order
    uint32_t interfaceIPv4;
    uint16_t port;
};

struct ORVADataXBarContext {
    // service table (its records are ORVAService pointers) and its lock
    ORVAResourceTable serviceTable{};
    ORVARecursiveMutex serviceTableLock = nullptr;
    ORVADataXBarFlowControl flowControl;
    ORVADataXBarTxRxAgentTable agents;
    ORVADataXBarConnectionAgent connectionAgent;
    ORVADataXBarNetwork network;
    ORVAPhy phy{};
    // address pools and multicast tables, under poolLock
    std::mutex poolLock;
    ORVAResourcePool localServices{};
    ORVAResourcePool localGroups{};
    ORVAResourcePool multicastIndexes{};
    ORVASortedArray multicastGroups{};
    uint32_t groupBaseIPv4 = 0;  // host order
    uint16_t groupBasePort = 0;
    uint32_t interfaceIPv4 = 0;
    uint8_t multicastEnabled = 0;
    ORVADataXBarAddress nodeAddress = 0;
    int32_t nodeType = 0;
    char nodeName[ORVA_NODE_NAME_SIZE] = {};
    ORVADataXBarCrossbarRef ref{};
    uint8_t initialised = 0;
    // Set by the node while it registers its services (its listeners may run already): a session
    // request for a service not offered yet is then held, unanswered, for the client to repeat,
    // not refused. Cleared once the node offers all it will.
    std::atomic<uint8_t> servicesStarting{0};
};

struct ORVADataXBarInitArgs {
    ORVADataXBarAddress nodeAddress;  // non-zero; bit 31 and bits 0-15 clear
    int32_t nodeType;
    char nodeName[ORVA_NODE_NAME_SIZE];
    uint32_t groupBaseIPv4;  // host order; multicast is enabled when its lowest byte is not 0
    uint16_t groupBasePort;
    uint32_t interfaceIPv4;  // host order; 0 for all interfaces
};

// Argument of openORVADataXBarDaemon and advertiseORVADataXBarDaemon.
struct ORVADataXBarDaemonAddress {
    int32_t kind;  // must be 0
    int32_t reserved0;  // must be 0
    uint32_t ipv4;  // host order
    int32_t reserved1;
    uint16_t port;
};
struct ORVADataXBarDaemonSettings {
    int32_t slot;  // 0..8
    char name[128];
    ORVAThreadProc procedure;  // non-null
    void* user;  // kept in the daemon path's owner field
};

struct ORVADataXBarConnectOptions {
    int32_t routeKind;  // -1 any, 0..2
    int32_t flags;      // bit 0: store the route in the connection; bit 0 or 2: always make a path
    int32_t reserved0;
    int32_t reserved1;
    int32_t serviceType;  // -1 none: the peer opens its session with this type
};

struct ORVADataXBarGroupOptions {
    uint32_t groupIPv4;
    uint16_t port;
    uint32_t interfaceIPv4;
};

// ---- life ---------------------------------------------------------------------------------
ORVADataXBarContext* newORVADataXBar();
// Frees a context made by newORVADataXBar (release it first); null is ignored.
void deleteORVADataXBar(ORVADataXBarContext* crossbar);
int initORVADataXBar(ORVADataXBarContext* crossbar, const ORVADataXBarInitArgs* args);
int startORVADataXBar(ORVADataXBarContext* crossbar);
int waitORVADataXBar(ORVADataXBarContext* crossbar);
// Stops every thread of the crossbar (phy, network, connection agent, agents, flow control),
// then releases the parts, the pools, the service table and the multicast tables.
int releaseORVADataXBar(ORVADataXBarContext* crossbar);

// ---- accessors ----------------------------------------------------------------------------
ORVADataXBarAddress getORVADataXBarNodeAddress(ORVADataXBarContext* crossbar);
const char* getORVADataXBarName(ORVADataXBarContext* crossbar);
int32_t getORVADataXBarNodeType(ORVADataXBarContext* crossbar);
ORVADataXBarNetwork* getORVADataXBarNetwork(ORVADataXBarContext* crossbar);
ORVADataXBarFlowControl* getORVADataXBarFlowControl(ORVADataXBarContext* crossbar);
ORVAPhy* getORVADataXBarPhy(ORVADataXBarContext* crossbar);
int32_t getORVADataXBarNeighborType(ORVADataXBarContext* crossbar, ORVADataXBarAddress address);
ORVADataXBarTxRxAgent* findORVADataXBarTxRxAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress local,
                                                 ORVADataXBarAddress destination);
ORVAPhyChannel* getORVADataXBarSignallingReceiver(ORVADataXBarContext* crossbar, int32_t slot);

// ---- daemons ------------------------------------------------------------------------------
int openORVADataXBarTCPDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4, uint16_t port);
int advertiseORVADataXBarTCPDaemon(ORVADataXBarContext* crossbar, const uint32_t* ipv4);
int openORVADataXBarUDPSignallingDaemon(ORVADataXBarContext* crossbar, const uint32_t* group, uint16_t port,
                                        const uint32_t* interfaceIPv4);
int openORVADataXBarDaemon(ORVADataXBarContext* crossbar, const ORVADataXBarDaemonAddress* address,
                           const ORVADataXBarDaemonSettings* settings);
int advertiseORVADataXBarDaemon(ORVADataXBarContext* crossbar, const ORVADataXBarDaemonAddress* address,
                                const int32_t* slot);
// Accept callback of the inter-node TCP daemon: the path goes to the connection agent.
int acceptORVADataXBarNodePath(ORVAPhyDaemon* daemon, int32_t pathId, int32_t reserved);

// ---- paths and agents ---------------------------------------------------------------------
int bindORVADataXBarPathToAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress destination, int32_t pathId);
int bindORVADataXBarPathToConnectionAgent(ORVADataXBarContext* crossbar, int32_t pathId);
int addORVADataXBarConnectionAgentPath(ORVADataXBarContext* crossbar, const ORVADataXBarPendingPath* record);
int openORVADataXBarTxRxAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress local, ORVADataXBarAddress destination);
int closeORVADataXBarTxRxAgent(ORVADataXBarContext* crossbar, ORVADataXBarAddress local, ORVADataXBarAddress destination);
int32_t attachORVADataXBarPath(ORVADataXBarContext* crossbar, ORVADataXBarAddress address, int32_t pathId);

// ---- address pools ------------------------------------------------------------------------
ORVADataXBarAddress allocateORVADataXBarService(ORVADataXBarContext* crossbar);
int releaseORVADataXBarService(ORVADataXBarContext* crossbar, ORVADataXBarAddress address);
int setORVADataXBarServiceRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                 const ORVADataXBarServiceRecord* record);
int getORVADataXBarServiceRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                 ORVADataXBarServiceRecord* record);
ORVADataXBarAddress allocateORVADataXBarLocalGroup(ORVADataXBarContext* crossbar);
int releaseORVADataXBarLocalGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress address);
int setORVADataXBarLocalGroupRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                    const ORVADataXBarLocalGroupRecord* record);
int getORVADataXBarLocalGroupRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                    ORVADataXBarLocalGroupRecord* record);
ORVADataXBarAddress allocateORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar);
int releaseORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress address);
ORVADataXBarAddress createORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar);
int deleteORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress address);
int getORVADataXBarMulticastGroupRecord(ORVADataXBarContext* crossbar, ORVADataXBarAddress address,
                                        ORVADataXBarMulticastGroupRecord* record);

// ---- connections --------------------------------------------------------------------------
int32_t connectORVADataXBar(ORVADataXBarContext* crossbar, const ORVADataXBarAddress* destination,
                            const ORVADataXBarConnectOptions* options);
int disconnectORVADataXBar(ORVADataXBarContext* crossbar, int32_t connection);
// Who is at the other end of a connection, for a log line: "a.b.c.d:port (0x<crossbar
// address>)" when the route to the peer runs over a socket, else the crossbar address alone; a
// UI client's address and port with its crossbar address (or "connection <id>") once its route
// is gone; its last known peer once the connection's record is gone (until the id is issued
// again); "connection <id>" only for an id never issued.
std::string describeORVADataXBarConnectionPeer(ORVADataXBarContext* crossbar, int32_t connection);
// True when the client at the other end of a connection has left: the connection, its route or its
// path is gone, or the socket its route runs over was closed or shut down by the peer (seen before
// the crossbar's own reader has got to it). Never blocks; false for a route that runs over no socket.
bool orvaDataXBarConnectionPeerGone(ORVADataXBarContext* crossbar, int32_t connection);
// The owner of a connection lets go of it and closes it in one step (see
// disconnectORVADataXBarOwnedConnection): 0 done, -1 no such connection, -2 not `ownerId`'s.
int disconnectORVADataXBarOwned(ORVADataXBarContext* crossbar, int32_t connection, int32_t ownerId);
int setORVADataXBarConnectionOwner(ORVADataXBarContext* crossbar, int32_t connection,
                                   const ORVADataXBarConnectionOwner* owner);
int32_t openORVADataXBarMulticastGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress* group,
                                       const ORVADataXBarGroupOptions* options);
// record: word 2 the IPv4 (host order), word 3's low 16 bits the port.
int32_t openORVADataXBarUDPGroup(ORVADataXBarContext* crossbar, ORVADataXBarAddress* address, const int32_t* record);

// ---- messages -----------------------------------------------------------------------------
int sendORVADataXBarMessage(ORVADataXBarContext* crossbar, int32_t connection, int32_t elementCode,
                            ORVADataXBarMessage* message);
int receiveORVADataXBarMessage(ORVADataXBarContext* crossbar, int32_t connection, int32_t* elementCode,
                               ORVADataXBarMessage* message);
int receiveORVADataXBarChannelMessage(ORVADataXBarContext* crossbar, ORVAPhyChannel* channel, int32_t* connection,
                                      int32_t* elementCode, ORVADataXBarMessage* message);

int forEachORVADataXBarPath(ORVADataXBarContext* crossbar, ORVAPhyPathVisitor* visitor);

// ---- loss ---------------------------------------------------------------------------------
// The crossbar's counts of lost messages since it was created (0), -1 for a null argument.
int getORVADataXBarLossCounters(ORVADataXBarContext* crossbar, ORVADataXBarLossCounters* out);

extern const ORVADataXBarCrossbarOps orvaDataXBarOps;
