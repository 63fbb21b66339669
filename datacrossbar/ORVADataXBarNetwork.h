// ORVADataXBarNetwork: what a node knows about the nodes, local services and groups it can
// reach. Two tables: the neighbours (one record per reachable address, with the phy paths that
// lead to it and the daemons it announced) and the routes (destination, next hop, path, hops,
// life). Three threads: one takes received announcements from the signalling daemon, one sends
// this node's announcements, one runs the announcement timers and the ageing of both tables.
//
// Locks: the route lock comes before the neighbour lock wherever both are held. Every public
// call that changes a table takes the locks it needs; the calls marked "caller holds" are for
// code that already holds them (dispatch, ageing).
#pragma once

#include "ORVADataXBarMessage.h"
#include "ORVAPhyChannel.h"
#include "ORVASync.h"
#include "ORVATime.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct ORVAPhy;

constexpr int32_t ORVA_NEIGHBOR_PATHS = 32;
constexpr int32_t ORVA_NEIGHBOR_DAEMON_SLOTS = 9;
constexpr int32_t ORVA_ROUTE_LIFE = 8;              // ageing passes
constexpr int32_t ORVA_NEIGHBOR_LIFE = 6;           // ageing passes of a fresh neighbour
constexpr int32_t ORVA_NETWORK_AGEING_US = 2000000;  // one ageing pass every 2 s
constexpr int32_t ORVA_NODE_INFO_PERIOD_US = 2000000;
constexpr int32_t ORVA_NEIGHBOR_LIST_PERIOD_US = 5000000;
constexpr int32_t ORVA_ROUTE_LIST_PERIOD_US = 10000000;
constexpr int32_t ORVA_ROUTE_TRANSPORT_NONE = 2;  // the route's path does not exist

struct ORVADataXBarNeighbor {
    int32_t address = -1;
    int32_t type = 7;       // announced node type, or the address class 3, 5 or 6
    int32_t life = -1;      // ageing passes left
    int32_t lifeReset = ORVA_NEIGHBOR_LIFE;
    // One daemon block per slot 0..8 ({slot, 16, IPv4, port}, host order); slots 5 and 6 have
    // none. Word 0 is -1 while nothing was announced for the slot.
    int32_t daemons[ORVA_NEIGHBOR_DAEMON_SLOTS][4];
    int32_t pathCount = 0;
    int32_t paths[ORVA_NEIGHBOR_PATHS];
    // The phy slot generation of each path when it was entered: a slot released and given to
    // another connection since then is no longer this neighbour's path (ORVAPhyPathHandle).
    uint32_t generations[ORVA_NEIGHBOR_PATHS] = {};
};

struct ORVADataXBarRoute {
    int32_t destination;
    int32_t nextHop;
    int32_t pathId;
    int32_t hops;
    int32_t life;
    int32_t transport;  // 0 TCP, 1 UDP, 2 no such path
};

struct ORVADataXBarNetworkSettings {
    int32_t ownAddress;
    int32_t nodeType;
    ORVAPhy* phy;
    int32_t neighborCapacity;  // 32
    int32_t routeCapacity;     // 64
    int32_t channelBytes;      // 81920
    int32_t channelRecords;    // 64
};

struct ORVADataXBarNetwork {
    int32_t ownAddress = 0;
    int32_t nodeType = 0;
    std::vector<ORVADataXBarNeighbor> neighbors;  // sorted by address
    ORVARWLock neighborLock;
    std::vector<ORVADataXBarRoute> routes;  // sorted by (destination, next hop, path id)
    ORVARWLock routeLock;
    // Queue 0: announcements received (the signalling daemon writes them); queue 1: this
    // node's announcements to send.
    ORVAPhyChannel channel;
    // Touched by the timer thread only (and by the tests that drive it).
    ORVATimeValue lastNodeInfo{}, lastNeighborList{}, lastRouteList{}, lastAgeing{};
    std::mutex announcementPathsLock;
    std::vector<int32_t> announcementPaths;  // at most 8
    ORVAThreadProc procedure = nullptr;      // null: the three default procedures
    ORVAThreadHandle receiveThread = nullptr, sendThread = nullptr, timerThread = nullptr;
    std::atomic<uint8_t> running{0};
    ORVAStopSleep stopSleep;  // the timer thread's sleep, cut short by the stop
    ORVAPhy* phy = nullptr;
};

// ---- life ---------------------------------------------------------------------------------
int initORVADataXBarNetwork(ORVADataXBarNetwork* network, const ORVADataXBarNetworkSettings* settings);
int startORVADataXBarNetwork(ORVADataXBarNetwork* network);
// Clears the running flag, wakes the receive and send threads and joins all three (0 at once
// when nothing runs). The program never stops its network; tests create and release several.
int stopORVADataXBarNetwork(ORVADataXBarNetwork* network);
// Stops the threads, then frees both tables, the channel and the path list.
int releaseORVADataXBarNetwork(ORVADataXBarNetwork* network);
// Adds a path that announcements are sent on and returns the channel whose queue 0 takes the
// announcements received there; null for a negative path id or when 8 paths are registered.
ORVAPhyChannel* registerORVADataXBarAnnouncementPath(ORVADataXBarNetwork* network, int32_t pathId);

// ---- neighbours ---------------------------------------------------------------------------
// lock 1: takes the route lock, then the neighbour lock, for the neighbour and its direct
// route. 1 new neighbour, 2 new path of a known neighbour, 0 renewed, -1 failure (also for a
// 33rd path of one neighbour).
int addORVADataXBarNeighbor(ORVADataXBarNetwork* network, int32_t address, int32_t type, int32_t pathId, int lock);
inline int addORVADataXBarNeighborLocked(ORVADataXBarNetwork* network, int32_t address, int32_t type, int32_t pathId) {
    return addORVADataXBarNeighbor(network, address, type, pathId, 1);
}
// Life in ageing passes = microseconds / 2,000,000 (the counter and its reset value).
int setORVADataXBarNeighborLife(ORVADataXBarNetwork* network, int32_t address, int32_t microseconds);
// Removes the neighbour's routes and the routes through it, closes its paths above 8.
int removeORVADataXBarNeighbor(ORVADataXBarNetwork* network, int32_t address);
bool hasORVADataXBarNeighbor(ORVADataXBarNetwork* network, int32_t address);
bool hasORVADataXBarNeighborPath(ORVADataXBarNetwork* network, int32_t address, int32_t pathId);
// Copies the neighbour's announced block for a daemon slot (16 bytes) into destination when it
// was announced and *size is large enough; *size becomes the block's size. 0, else -1.
int getORVADataXBarNeighborInfo(ORVADataXBarNetwork* network, int32_t address, int32_t slot, void* destination,
                                int32_t* size);
int getORVADataXBarNetworkNeighborType(ORVADataXBarNetwork* network, int32_t address);
// Caller holds the neighbour lock for writing. Entries are host-order words.
int storeORVADataXBarNeighborInfo(ORVADataXBarNetwork* network, int32_t address, int32_t entryCount,
                                  const uint8_t* entries, int32_t length);
// A copy of the neighbour table (under the read lock).
std::vector<ORVADataXBarNeighbor> snapshotORVADataXBarNeighbors(ORVADataXBarNetwork* network);

// ---- routes -------------------------------------------------------------------------------
// lock 1: route write lock, and the neighbour read lock for the next-hop check. 1 inserted, 0
// renewed or ignored (a route to this node or over a daemon path), -1 refused.
int addORVADataXBarRoute(ORVADataXBarNetwork* network, const ORVADataXBarRoute* route, int lock);
// Removes the exact route; closes its path when the destination is a neighbour.
int removeORVADataXBarRoute(ORVADataXBarNetwork* network, const ORVADataXBarRoute* route);
int removeORVADataXBarRoutesOf(ORVADataXBarNetwork* network, int32_t address);
int findORVADataXBarRoute(ORVADataXBarNetwork* network, int32_t destination, ORVADataXBarRoute* out);
// All routes of the destination in table order; their number.
int collectORVADataXBarRoutes(ORVADataXBarNetwork* network, int32_t destination, std::vector<ORVADataXBarRoute>* out);
int findORVADataXBarRouteByTransport(ORVADataXBarNetwork* network, int32_t destination, int32_t transport,
                                     ORVADataXBarRoute* out);
// Traffic report {address, -1, path id}: renews the route over that path and the neighbour
// behind it. 1 both renewed, 0 path or route missing, -1 the next hop is no neighbour.
int refreshORVADataXBarRoute(ORVADataXBarNetwork* network, const ORVADataXBarRoute* report);
std::vector<ORVADataXBarRoute> snapshotORVADataXBarRoutes(ORVADataXBarNetwork* network);

// ---- announcements and timers -------------------------------------------------------------
// Acts on one received announcement payload (host-order words) that came in on pathId. Takes
// the route lock, then the neighbour lock. 0 acted on or ignored, -1 refused.
int dispatchORVADataXBarAnnouncement(ORVADataXBarNetwork* network, int32_t pathId, const uint8_t* payload,
                                     int32_t length);
// Builders of this node's announcements (caller holds the route and neighbour locks): the
// internal message length in buffer, 0 when there is nothing to announce, -1 on failure.
int buildORVADataXBarNodeInfo(ORVADataXBarNetwork* network, uint8_t* buffer, int32_t capacity);
int buildORVADataXBarNeighborList(ORVADataXBarNetwork* network, uint8_t* buffer, int32_t capacity);
int buildORVADataXBarRouteList(ORVADataXBarNetwork* network, uint8_t* buffer, int32_t capacity);
// One pass of the timer thread: queues the announcements that are due, then ages the tables
// when 2 s have passed since the last ageing pass.
int runORVADataXBarNetworkTimerPass(ORVADataXBarNetwork* network);
// One ageing pass of both tables.
int ageORVADataXBarNetwork(ORVADataXBarNetwork* network);

// Thread procedures (argument: the network).
uint32_t runORVADataXBarNetworkReceive(void* network);
uint32_t runORVADataXBarNetworkSend(void* network);
uint32_t runORVADataXBarNetworkTimer(void* network);
