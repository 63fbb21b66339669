/*
 * Keeps a node's view of its data crossbar network: a table of neighbours sorted by address and a
 * table of routes sorted by destination, next hop and path. The receive thread decodes
 * announcements from channel queue 0 into both tables; the timer thread ages the tables and queues
 * this node's own announcements on queue 1, which the send thread copies to the registered paths.
 * Code that needs both locks takes the route lock before the neighbour lock; the reverse order
 * could deadlock. A network is initialised, started, stopped and released in that order, and
 * release also performs the stop.
 */
#include "ORVADataXBarNetwork.h"

#include "CSLog.h"
#include "ORVADataXBarAnnouncement.h"
#include "ORVAPhy.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

const char* const kDataXBarNetworkSource = "ORVADataXBarNetwork";

// Bytes of a daemon entry by slot number. A size of 0 (slots 5 and 6) marks a slot that is neither
// stored from an announcement nor handed out.
constexpr int32_t kDaemonBlockSize[ORVA_NEIGHBOR_DAEMON_SLOTS] = {16, 16, 16, 16, 16, 0, 0, 16, 16};
constexpr int32_t kMaxAnnouncementPaths = 8;
constexpr int32_t kBufferBytes = ORVA_PHY_BUFFER_SIZE;
constexpr int32_t kAnnouncementCapacity = 10236;  // read capacity of both queues
constexpr int32_t kDaemonAnnouncementRoom = 10208;

// RAII holds of the two reader/writer locks.
struct WriteHold {
    ORVARWLock* rw;
    explicit WriteHold(ORVARWLock* l) : rw(l) { writeLockORVARWLock(rw); }
    ~WriteHold() { writeUnlockORVARWLock(rw); }
};
struct ReadHold {
    ORVARWLock* rw;
    explicit ReadHold(ORVARWLock* l) : rw(l) { readLockORVARWLock(rw); }
    ~ReadHold() { readUnlockORVARWLock(rw); }
};

// Order and identity of a route: destination, then next hop, then path. Hops, life and transport
// take no part, so two routes that differ only in hops are the same entry, while the same next hop
// over two paths gives two entries. Lookups by binary search depend on the table staying in this
// order.
bool routeLess(const ORVADataXBarRoute& a, const ORVADataXBarRoute& b) {
    if (a.destination != b.destination) return a.destination < b.destination;
    if (a.nextHop != b.nextHop) return a.nextHop < b.nextHop;
    return a.pathId < b.pathId;
}

// ---- table access; the caller holds the lock of the table it touches -----------------------

ORVADataXBarNeighbor* findNeighbor(ORVADataXBarNetwork* n, int32_t address) {
    auto it = std::lower_bound(n->neighbors.begin(), n->neighbors.end(), address,
                               [](const ORVADataXBarNeighbor& x, int32_t a) { return x.address < a; });
    return it != n->neighbors.end() && it->address == address ? &*it : nullptr;
}

// The generation of a path's slot now; one that matches no slot when there is no such path.
uint32_t generationOf(ORVADataXBarNetwork* n, int32_t pathId) {
    ORVAPhyPathHandle h{pathId, 0};
    return getORVAPhyPathHandle(n->phy, pathId, &h) == 0 ? h.generation : UINT32_MAX;
}

// Closes the i-th path of a neighbour when its slot still holds that path.
void closeNeighborPath(ORVADataXBarNetwork* n, const ORVADataXBarNeighbor* nb, int32_t i) {
    // Ids below ORVA_PHY_DAEMONS are left open here, even when a neighbour was learned over them.
    // For the others the generation noted when the path was added goes into the handle, so a slot
    // that has since been given to another path is not meant.
    if (nb->paths[i] < ORVA_PHY_DAEMONS) return;
    const ORVAPhyPathHandle h{nb->paths[i], nb->generations[i]};
    closeORVAPhyPathHandle(n->phy, &h);
}

bool neighborHasPath(const ORVADataXBarNeighbor* nb, int32_t pathId) {
    for (int32_t i = 0; i < nb->pathCount; ++i) {
        if (nb->paths[i] == pathId) return true;
    }
    return false;
}

// Routes of one destination: [first, last).
std::pair<std::vector<ORVADataXBarRoute>::iterator, std::vector<ORVADataXBarRoute>::iterator>
routesOf(ORVADataXBarNetwork* n, int32_t destination) {
    auto first = std::lower_bound(n->routes.begin(), n->routes.end(), destination,
                                  [](const ORVADataXBarRoute& r, int32_t d) { return r.destination < d; });
    auto last = std::find_if(first, n->routes.end(), [&](const ORVADataXBarRoute& r) { return r.destination != destination; });
    return {first, last};
}

// Drops the routes to the address as well as those that pass through it as next hop. Paths are not
// closed here; removeNeighborUnlocked does that for the neighbour's own paths.
void removeRoutesOfUnlocked(ORVADataXBarNetwork* n, int32_t address) {
    n->routes.erase(std::remove_if(n->routes.begin(), n->routes.end(),
                                   [&](const ORVADataXBarRoute& r) {
                                       return r.destination == address || r.nextHop == address;
                                   }),
                    n->routes.end());
}

// Route lock held for writing; takes the neighbour lock for its check unless the caller holds
// it already (neighborHeld).
int addRouteUnlocked(ORVADataXBarNetwork* n, const ORVADataXBarRoute* route, bool neighborHeld) {
    // A route to this node itself, or over an id below ORVA_PHY_DAEMONS, is ignored without being
    // an error, so lists from neighbours that name this node need no filtering by the caller.
    if (route->destination == n->ownAddress || route->pathId < ORVA_PHY_DAEMONS) return 0;
    auto pos = std::lower_bound(n->routes.begin(), n->routes.end(), *route, routeLess);
    // lower_bound gives the first entry not less than the route; if the route is not less than
    // that entry either, the keys are equal. Only the life is renewed then: the hops and transport
    // of the stored entry stay as they were first learned.
    if (pos != n->routes.end() && !routeLess(*route, *pos)) {
        pos->life = ORVA_ROUTE_LIFE;
        return 0;
    }
    bool ok;
    if (neighborHeld) {
        const ORVADataXBarNeighbor* hop = findNeighbor(n, route->nextHop);
        ok = hop != nullptr && neighborHasPath(hop, route->pathId);
    } else {
        ReadHold h(&n->neighborLock);
        const ORVADataXBarNeighbor* hop = findNeighbor(n, route->nextHop);
        ok = hop != nullptr && neighborHasPath(hop, route->pathId);
    }
    if (!ok) return -1;
    // pos is still valid because the route lock has been held since the search, and inserting
    // there keeps the table sorted.
    n->routes.insert(pos, *route);
    return 1;
}

// Both locks held for writing.
int addNeighborUnlocked(ORVADataXBarNetwork* n, int32_t address, int32_t type, int32_t pathId) {
    int result;
    bool newPath;
    ORVADataXBarNeighbor* nb = findNeighbor(n, address);
    if (nb != nullptr) {
        // Being heard renews the life before the path is looked at, so a neighbour whose path
        // table is full still stays alive although the call returns -1.
        nb->life = nb->lifeReset;
        newPath = !neighborHasPath(nb, pathId);
        if (newPath) {
            if (nb->pathCount >= ORVA_NEIGHBOR_PATHS) return -1;
            nb->generations[nb->pathCount] = generationOf(n, pathId);
            nb->paths[nb->pathCount++] = pathId;
        }
        result = newPath ? 2 : 0;
    } else {
        ORVADataXBarNeighbor fresh;
        fresh.address = address;
        fresh.type = type;
        // A -1 in the first word of a block means that nothing is stored for that slot;
        // getORVADataXBarNeighborInfo tests exactly that word.
        for (auto& block : fresh.daemons) std::fill(std::begin(block), std::end(block), -1);
        std::fill(std::begin(fresh.paths), std::end(fresh.paths), -1);
        fresh.paths[0] = pathId;
        fresh.generations[0] = generationOf(n, pathId);
        fresh.pathCount = 1;
        fresh.life = fresh.lifeReset;
        auto pos = std::lower_bound(n->neighbors.begin(), n->neighbors.end(), address,
                                    [](const ORVADataXBarNeighbor& x, int32_t a) { return x.address < a; });
        n->neighbors.insert(pos, fresh);
        newPath = true;
        result = 1;
    }
    // The direct route comes after the neighbour record holds the path, since addRouteUnlocked
    // refuses a route whose next hop lacks it. Destination and next hop are the same address, with
    // one hop, and the transport is that of the path.
    if (newPath && pathId >= ORVA_PHY_DAEMONS) {
        const ORVADataXBarRoute direct{address, address, pathId, 1, ORVA_ROUTE_LIFE,
                                       getORVAPhyPathTransport(n->phy, pathId)};
        addRouteUnlocked(n, &direct, true);
    }
    return result;
}

// Both locks held for writing.
int removeNeighborUnlocked(ORVADataXBarNetwork* n, int32_t address) {
    removeRoutesOfUnlocked(n, address);
    auto it = std::lower_bound(n->neighbors.begin(), n->neighbors.end(), address,
                               [](const ORVADataXBarNeighbor& x, int32_t a) { return x.address < a; });
    if (it == n->neighbors.end() || it->address != address) return -1;
    for (int32_t i = 0; i < it->pathCount; ++i) closeNeighborPath(n, &*it, i);
    n->neighbors.erase(it);
    return 0;
}

bool pathExists(ORVADataXBarNetwork* n, int32_t pathId) { return getORVAPhyPath(n->phy, pathId) != nullptr; }

// A length of 0 (nothing to announce) or below (a failed build) is passed straight back, so the
// result of a build function can be given as the length. Queue 1 is the one the send thread reads.
int queueAnnouncement(ORVADataXBarNetwork* n, uint8_t* buffer, int32_t length) {
    if (length <= 0) return length;
    ORVADataXBarMessage m{nullptr, buffer, length};
    return writeORVAPhyChannel(&n->channel, 1, &m) < 0 ? -1 : 0;
}

// A node info that names this node as its announcer but carries daemon entries this node never
// announced comes from another node that was given our address (on one host, our own
// announcements come back word for word over the loopback; another core service with our id
// advertises its own inter-core-service port). Logged once as an ERROR naming the address that
// node advertises.
constexpr size_t kOwnNodeInfoKept = 4;

struct OwnNodeInfo {
    std::vector<std::vector<uint8_t>> sent;  // the daemon entries of the last few distinct node infos
    bool reported = false;                   // the ERROR was logged
};
// By network, kept beside its record (init and release erase its entry); the builder of node
// infos (timer thread) and the dispatcher (receive thread) meet under this lock.
std::mutex g_ownNodeInfoLock;
std::map<const ORVADataXBarNetwork*, OwnNodeInfo> g_ownNodeInfo;

// Keeps up to four distinct entry blocks, in the order they were first seen, so that an older
// announcement arriving late over the loopback is still recognised after the entries changed. A
// fifth distinct block pushes out the oldest; a repeated one changes nothing and does not move up.
void rememberOwnNodeInfo(ORVADataXBarNetwork* n, const uint8_t* entries, int32_t bytes) {
    std::vector<uint8_t> info(entries, entries + bytes);
    std::lock_guard<std::mutex> g(g_ownNodeInfoLock);
    auto& kept = g_ownNodeInfo[n].sent;
    if (std::find(kept.begin(), kept.end(), info) != kept.end()) return;
    if (kept.size() >= kOwnNodeInfoKept) kept.erase(kept.begin());
    kept.push_back(std::move(info));
}

// Reads the address word at byte 8 from its top byte down and the port at byte 12: the word
// 0x01020304 gives the parts 1, 2, 3 and 4, joined by dots and followed by a colon and the port.
std::string describeEntryAddress(const uint8_t* entry) {
    const auto ipv4 = static_cast<uint32_t>(loadORVAHostWord(entry, 8));
    const auto port = static_cast<uint32_t>(loadORVAHostWord(entry, 12));
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFFu) + "." +
           std::to_string((ipv4 >> 8) & 0xFFu) + "." + std::to_string(ipv4 & 0xFFu) + ":" + std::to_string(port);
}

// Called for announcements that carry this node's address. The whole entry block is compared with
// the kept ones: an equal one is taken as this node's own echo, any other triggers the single
// report. Runs with the route lock held, so g_ownNodeInfoLock comes after the table locks in the
// lock order.
void checkOwnAddressAnnouncement(ORVADataXBarNetwork* n, const ORVADataXBarAnnouncementView& a) {
    if (a.type != ORVA_ANNOUNCE_NODE_INFO) return;
    std::unique_lock<std::mutex> g(g_ownNodeInfoLock);
    OwnNodeInfo& own = g_ownNodeInfo[n];
    if (own.reported) return;
    const std::vector<uint8_t> info(a.entries, a.entries + a.entryBytes);
    if (std::find(own.sent.begin(), own.sent.end(), info) != own.sent.end()) return;
    // Entries of 16 bytes {slot, 16, IPv4, port}: the inter-core-service (TCP) entry names the
    // other node best; the first entry this node does not announce itself otherwise.
    std::string where;
    for (int32_t i = 0; i + 16 <= a.entryBytes; i += 16) {
        const uint8_t* entry = a.entries + i;
        if (loadORVAHostWord(entry, 4) != 16) continue;
        const std::string address = describeEntryAddress(entry);
        if (loadORVAHostWord(entry, 0) == ORVA_PHY_SLOT_TCP) {
            where = address;
            break;
        }
        bool ours = false;
        for (const auto& sent : own.sent) {
            for (size_t j = 0; j + 16 <= sent.size() && !ours; j += 16) ours = describeEntryAddress(sent.data() + j) == address;
        }
        if (!ours && where.empty()) where = address;
    }
    // Set while the lock is still held, so the message appears once; the unlock comes before the
    // logging, and the reference into the map is not used after it.
    own.reported = true;
    g.unlock();
    // The id is the upper half of the 32-bit address: 0x00070000 shifted right by 16 gives 7,
    // printed as "7 (0x7)".
    const unsigned ownId = static_cast<unsigned>(n->ownAddress) >> 16;
    char id[32];
    std::snprintf(id, sizeof id, "%u (0x%X)", ownId, ownId);
    CSLOG(com_kelmo::CSLOG_ERROR, kDataXBarNetworkSource)
        << "Another core service with our id " << id << " is on the group, at "
        << (where.empty() ? std::string("an unknown address") : where)
        << ": its announcements are ignored; every core service on a group needs its own id";
}

// Sleeps `us` or until the stop; false once the network is no longer running.
bool sleepWhileRunning(ORVADataXBarNetwork* n, int32_t us) { return sleepORVAWhileRunning(&n->stopSleep, n->running, us); }

}  // namespace

// ---- life ---------------------------------------------------------------------------------

int initORVADataXBarNetwork(ORVADataXBarNetwork* network, const ORVADataXBarNetworkSettings* settings) {
    if (network == nullptr || settings == nullptr || settings->phy == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    initORVARWLock(&network->neighborLock);
    initORVARWLock(&network->routeLock);
    ORVAPhyChannelSettings cs{};
    cs.queueBytes = settings->channelBytes > 0 ? settings->channelBytes : 81920;
    cs.queueGrowth = cs.queueBytes / 2;
    cs.recordCapacity = settings->channelRecords > 0 ? settings->channelRecords : 64;
    cs.recordGrowth = cs.recordCapacity / 2;
    cs.mode = ORVA_CHANNEL_MODE_BOTH;
    cs.blocking = ORVA_CHANNEL_BLOCKING;
    cs.timeoutUs = 1000000;
    if (initORVAPhyChannel(&network->channel, &cs) != 0) {
        releaseORVAPhyChannel(&network->channel);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_ownNodeInfoLock);
        // Entries are keyed by the record's address in memory, so a new network placed where an
        // earlier one lived would otherwise inherit its kept node infos and its "reported" mark.
        g_ownNodeInfo.erase(network);
    }
    network->ownAddress = settings->ownAddress;
    network->nodeType = settings->nodeType;
    network->neighbors.clear();
    network->neighbors.reserve(settings->neighborCapacity > 0 ? settings->neighborCapacity : 32);
    network->routes.clear();
    network->routes.reserve(settings->routeCapacity > 0 ? settings->routeCapacity : 64);
    network->announcementPaths.clear();
    network->announcementPaths.reserve(kMaxAnnouncementPaths);
    ORVATimeValue now{};
    getORVATime(&now);
    // All periods count from now, so the first announcements and the first ageing come one full
    // period after the initialisation.
    network->lastNodeInfo = network->lastNeighborList = network->lastRouteList = network->lastAgeing = now;
    network->procedure = nullptr;
    network->receiveThread = network->sendThread = network->timerThread = nullptr;
    // Must be 1 before the threads start, because their loops test it first and would return at
    // once.
    network->running.store(1);
    network->phy = settings->phy;
    return 0;
}

int startORVADataXBarNetwork(ORVADataXBarNetwork* network) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    // A procedure set between init, which clears it, and this call replaces the body of all three
    // threads. When a later thread fails to start, the result is -1 and those already started keep
    // running until a stop.
    ORVAThreadProc p = network->procedure;
    if (startORVANamedThread(&network->receiveThread, p ? p : runORVADataXBarNetworkReceive, network, "xbar-net-rx") != 0) return -1;
    if (startORVANamedThread(&network->sendThread, p ? p : runORVADataXBarNetworkSend, network, "xbar-net-tx") != 0) return -1;
    if (startORVANamedThread(&network->timerThread, p ? p : runORVADataXBarNetworkTimer, network, "xbar-net-timer") != 0) return -1;
    return 0;
}

int stopORVADataXBarNetwork(ORVADataXBarNetwork* network) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    // The exchange lets one caller do the stopping; a later or concurrent call returns 0 at once,
    // possibly before the threads have ended. The flag is cleared before the wakes, so a woken
    // loop sees 0 and leaves. None of the three threads may call this, since it joins them.
    if (network->running.exchange(0) == 0) return 0;
    wakeORVAStopSleep(&network->stopSleep);
    wakeORVAPhyChannel(&network->channel);
    joinORVAThread(network->receiveThread);
    joinORVAThread(network->sendThread);
    joinORVAThread(network->timerThread);
    return 0;
}

int releaseORVADataXBarNetwork(ORVADataXBarNetwork* network) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    // The threads must have ended before the tables are emptied and the channel is released, as
    // they use both. Results are joined with |=, so one -1 makes the whole result negative while
    // the remaining steps are still carried out.
    int rc = stopORVADataXBarNetwork(network);
    {
        WriteHold r(&network->routeLock);
        WriteHold nb(&network->neighborLock);
        network->routes.clear();
        network->routes.shrink_to_fit();
        network->neighbors.clear();
        network->neighbors.shrink_to_fit();
    }
    {
        std::lock_guard<std::mutex> g(network->announcementPathsLock);
        network->announcementPaths.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_ownNodeInfoLock);
        g_ownNodeInfo.erase(network);
    }
    rc |= releaseORVAPhyChannel(&network->channel);
    rc |= closeORVAThread(network->receiveThread);
    rc |= closeORVAThread(network->sendThread);
    rc |= closeORVAThread(network->timerThread);
    network->receiveThread = network->sendThread = network->timerThread = nullptr;
    network->phy = nullptr;
    return rc;
}

// Adds the path to those the send thread serves and returns the network's channel, or null when
// eight are registered already. There is no check for duplicates: a path registered twice uses two
// places and is sent each announcement twice.
ORVAPhyChannel* registerORVADataXBarAnnouncementPath(ORVADataXBarNetwork* network, int32_t pathId) {
    if (network == nullptr || pathId < 0) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(network->announcementPathsLock);
    if (static_cast<int32_t>(network->announcementPaths.size()) >= kMaxAnnouncementPaths) return nullptr;
    network->announcementPaths.push_back(pathId);
    return &network->channel;
}

// ---- neighbours ---------------------------------------------------------------------------

int addORVADataXBarNeighbor(ORVADataXBarNetwork* network, int32_t address, int32_t type, int32_t pathId, int lock) {
    if (network == nullptr || pathId < 0) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    if (lock != 1) return addNeighborUnlocked(network, address, type, pathId);
    WriteHold r(&network->routeLock);
    WriteHold nb(&network->neighborLock);
    return addNeighborUnlocked(network, address, type, pathId);
}

int setORVADataXBarNeighborLife(ORVADataXBarNetwork* network, int32_t address, int32_t microseconds) {
    if (network == nullptr || microseconds <= 0) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    WriteHold nb(&network->neighborLock);
    ORVADataXBarNeighbor* n = findNeighbor(network, address);
    if (n == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    // Life is counted in ageing passes, with the fraction cut off: two and a half periods give 2.
    // The same count becomes the value to which later announcements renew the life. Less than one
    // period gives 0, and the neighbour goes at the next pass.
    n->life = n->lifeReset = microseconds / ORVA_NETWORK_AGEING_US;
    return 0;
}

int removeORVADataXBarNeighbor(ORVADataXBarNetwork* network, int32_t address) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    WriteHold r(&network->routeLock);
    WriteHold nb(&network->neighborLock);
    return removeNeighborUnlocked(network, address);
}

bool hasORVADataXBarNeighbor(ORVADataXBarNetwork* network, int32_t address) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return false;
    }
    ReadHold nb(&network->neighborLock);
    return findNeighbor(network, address) != nullptr;
}

bool hasORVADataXBarNeighborPath(ORVADataXBarNetwork* network, int32_t address, int32_t pathId) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return false;
    }
    ReadHold nb(&network->neighborLock);
    const ORVADataXBarNeighbor* n = findNeighbor(network, address);
    return n != nullptr && neighborHasPath(n, pathId);
}

// On entry *size is the room at destination, on success the bytes copied. An unknown neighbour, a
// slot without a block size, a block not announced or too little room all give -1 and leave *size
// unchanged.
int getORVADataXBarNeighborInfo(ORVADataXBarNetwork* network, int32_t address, int32_t slot, void* destination,
                                int32_t* size) {
    if (network == nullptr || destination == nullptr || size == nullptr || slot < 0 ||
        slot >= ORVA_NEIGHBOR_DAEMON_SLOTS) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    ReadHold nb(&network->neighborLock);
    const ORVADataXBarNeighbor* n = findNeighbor(network, address);
    const int32_t blockSize = kDaemonBlockSize[slot];
    if (n == nullptr || blockSize == 0 || n->daemons[slot][0] == -1 || *size < blockSize) return -1;
    std::memcpy(destination, n->daemons[slot], static_cast<size_t>(blockSize));
    *size = blockSize;
    return 0;
}

int getORVADataXBarNetworkNeighborType(ORVADataXBarNetwork* network, int32_t address) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    ReadHold nb(&network->neighborLock);
    const ORVADataXBarNeighbor* n = findNeighbor(network, address);
    if (n == nullptr) {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kDataXBarNetworkSource) << "Unknown neighbor " << address;
        return -1;
    }
    return n->type;
}

// Takes no lock itself: the caller holds the neighbour lock for writing, as
// dispatchORVADataXBarAnnouncement does.
int storeORVADataXBarNeighborInfo(ORVADataXBarNetwork* network, int32_t address, int32_t entryCount,
                                  const uint8_t* entries, int32_t length) {
    if (network == nullptr || (entryCount > 0 && entries == nullptr)) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    ORVADataXBarNeighbor* n = findNeighbor(network, address);
    if (n == nullptr) return -1;
    // Every slot is emptied first, so a daemon that the neighbour no longer announces disappears
    // instead of keeping its old block.
    for (auto& block : n->daemons) block[0] = -1;
    int64_t offset = 0;
    for (int32_t i = 0; i < entryCount; ++i) {
        const int64_t left = static_cast<int64_t>(length) - offset;
        // The slot and length words need 8 bytes. The first entry that does not fit ends the loop,
        // the earlier ones stay and the result is still 0. With three entries of 16 bytes in a
        // length of 40, two are stored; for the third 8 bytes are left, its length of 16 exceeds
        // them and the loop ends.
        if (left < 8) break;
        const int32_t slot = loadORVAHostWord(entries, offset);
        const int32_t entryLength = loadORVAHostWord(entries, offset + 4);
        if (slot < 0 || slot >= ORVA_NEIGHBOR_DAEMON_SLOTS || entryLength <= 0 || entryLength > left) break;
        if (kDaemonBlockSize[slot] == 0 || kDaemonBlockSize[slot] != entryLength) break;
        // The copy includes the slot word at the start of the entry. As it is never negative here,
        // it replaces the -1 that marked the block as empty.
        std::memcpy(n->daemons[slot], entries + offset, static_cast<size_t>(entryLength));
        offset += entryLength;
    }
    return 0;
}

// Returns a copy made under the lock, so the caller can walk it without holding anything, though
// the table may have moved on meanwhile.
std::vector<ORVADataXBarNeighbor> snapshotORVADataXBarNeighbors(ORVADataXBarNetwork* network) {
    if (network == nullptr) return {};
    ReadHold nb(&network->neighborLock);
    return network->neighbors;
}

// ---- routes -------------------------------------------------------------------------------

int addORVADataXBarRoute(ORVADataXBarNetwork* network, const ORVADataXBarRoute* route, int lock) {
    if (network == nullptr || route == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    // Without lock 1 the caller must hold the route lock for writing and the neighbour lock as
    // well, because the check of the next hop then reads the neighbours without locking.
    if (lock != 1) return addRouteUnlocked(network, route, true);
    WriteHold r(&network->routeLock);
    return addRouteUnlocked(network, route, false);
}

namespace {
// Route lock held for writing; the neighbour lock not held.
int removeRouteUnlocked(ORVADataXBarNetwork* n, const ORVADataXBarRoute* route) {
    auto pos = std::lower_bound(n->routes.begin(), n->routes.end(), *route, routeLess);
    if (pos == n->routes.end() || routeLess(*route, *pos)) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    {
        // Only a path the neighbour still holds in the same slot generation is closed.
        ReadHold nb(&n->neighborLock);
        if (const ORVADataXBarNeighbor* neighbor = findNeighbor(n, route->destination)) {
            for (int32_t i = 0; i < neighbor->pathCount; ++i) {
                if (neighbor->paths[i] == route->pathId) closeNeighborPath(n, neighbor, i);
            }
        }
    }
    n->routes.erase(pos);
    return 0;
}
}  // namespace

int removeORVADataXBarRoute(ORVADataXBarNetwork* network, const ORVADataXBarRoute* route) {
    if (network == nullptr || route == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    WriteHold r(&network->routeLock);
    return removeRouteUnlocked(network, route);
}

int removeORVADataXBarRoutesOf(ORVADataXBarNetwork* network, int32_t address) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    WriteHold r(&network->routeLock);
    removeRoutesOfUnlocked(network, address);
    return 0;
}

// Gives the first route in table order, which is the one with the lowest next hop and then the
// lowest path id; hops are not compared.
int findORVADataXBarRoute(ORVADataXBarNetwork* network, int32_t destination, ORVADataXBarRoute* out) {
    if (network == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    ReadHold r(&network->routeLock);
    auto [first, last] = routesOf(network, destination);
    if (first == last) return -1;
    *out = *first;
    return 0;
}

// Replaces the content of out and returns the number of routes. An unknown destination is no error
// here: it gives 0 and an empty vector.
int collectORVADataXBarRoutes(ORVADataXBarNetwork* network, int32_t destination, std::vector<ORVADataXBarRoute>* out) {
    if (network == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    ReadHold r(&network->routeLock);
    auto [first, last] = routesOf(network, destination);
    out->assign(first, last);
    return static_cast<int>(out->size());
}

// Direct routes carry the transport of their path, while routes learned from neighbour and route
// lists are stored with transport 0, so a search for another transport finds only routes added
// with it.
int findORVADataXBarRouteByTransport(ORVADataXBarNetwork* network, int32_t destination, int32_t transport,
                                     ORVADataXBarRoute* out) {
    if (network == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    ReadHold r(&network->routeLock);
    auto [first, last] = routesOf(network, destination);
    for (auto it = first; it != last; ++it) {
        if (it->transport == transport) {
            *out = *it;
            return 0;
        }
    }
    return -1;
}

// Renews the life of the first route to the destination over the reported path, and that of its
// next hop. Returns 1 when both were renewed, 0 when the path or route is unknown, and -1 when the
// next hop is no longer a neighbour. It never adds a route.
int refreshORVADataXBarRoute(ORVADataXBarNetwork* network, const ORVADataXBarRoute* report) {
    if (network == nullptr || report == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    if (!pathExists(network, report->pathId)) return 0;
    WriteHold r(&network->routeLock);
    auto [first, last] = routesOf(network, report->destination);
    auto it = std::find_if(first, last, [&](const ORVADataXBarRoute& x) { return x.pathId == report->pathId; });
    if (it == last) return 0;
    it->life = ORVA_ROUTE_LIFE;
    WriteHold nb(&network->neighborLock);
    ORVADataXBarNeighbor* hop = findNeighbor(network, it->nextHop);
    if (hop == nullptr) return -1;
    hop->life = hop->lifeReset;
    return 1;
}

std::vector<ORVADataXBarRoute> snapshotORVADataXBarRoutes(ORVADataXBarNetwork* network) {
    if (network == nullptr) return {};
    ReadHold r(&network->routeLock);
    return network->routes;
}

// ---- announcements ------------------------------------------------------------------------

int dispatchORVADataXBarAnnouncement(ORVADataXBarNetwork* network, int32_t pathId, const uint8_t* payload,
                                     int32_t length) {
    if (network == nullptr || payload == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    ORVADataXBarAnnouncementView a{};
    const int decoded = decodeORVADataXBarAnnouncement(payload, length, &a);
    if (decoded < 0) return -1;
    if (decoded > 0) return 0;
    WriteHold r(&network->routeLock);
    // This node's own announcements stop here, before the neighbour lock is taken; otherwise it
    // would become its own neighbour.
    if (a.announcer == network->ownAddress) {
        checkOwnAddressAnnouncement(network, a);
        return 0;
    }
    WriteHold nb(&network->neighborLock);
    switch (a.type) {
    case ORVA_ANNOUNCE_NODE_INFO:
        // The neighbour must exist before its entries are stored, as the store only looks it up.
        // When no room is left for the path, the entries are not stored either.
        if (addNeighborUnlocked(network, a.announcer, a.nodeType, pathId) < 0) return -1;
        return storeORVADataXBarNeighborInfo(network, a.announcer, a.count, a.entries, a.entryBytes) < 0 ? -1 : 0;
    case ORVA_ANNOUNCE_NEIGHBOR_LIST:
        for (int32_t i = 0; i < a.count; ++i) {
            // Whatever the announcer lists as its neighbour is two hops from here with the
            // announcer as next hop. Such routes are refused until a node info has made the
            // announcer a neighbour on this same path, so a list that arrives earlier has no
            // effect.
            const ORVADataXBarRoute route{loadORVAHostWord(a.entries, 4LL * i), a.announcer, pathId, 2,
                                          ORVA_ROUTE_LIFE, 0};
            addRouteUnlocked(network, &route, true);
        }
        return 0;
    case ORVA_ANNOUNCE_ROUTE_LIST:
        for (int32_t i = 0; i < a.count; ++i) {
            const int32_t hops = loadORVAHostWord(a.entries, 8LL * i + 4);
            // A hop count that cannot grow by one is no usable route.
            if (hops < 0 || hops == INT32_MAX) continue;
            // One hop is added for the way to the announcer: a destination it reaches in 2 hops is
            // stored with 3.
            const ORVADataXBarRoute route{loadORVAHostWord(a.entries, 8LL * i), a.announcer, pathId, hops + 1,
                                          ORVA_ROUTE_LIFE, 0};
            addRouteUnlocked(network, &route, true);
        }
        return 0;
    default:
        return 0;
    }
}

// Returns the length written, 0 when there are no daemon entries to announce and a negative value
// on failure. The entries are remembered before the message goes out, so an echo of it is
// recognised whenever it arrives.
int buildORVADataXBarNodeInfo(ORVADataXBarNetwork* network, uint8_t* buffer, int32_t capacity) {
    if (network == nullptr || buffer == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    uint8_t entries[kDaemonAnnouncementRoom];
    int32_t size = kDaemonAnnouncementRoom;
    const int count = getORVAPhyDaemonAnnouncements(network->phy, entries, &size);
    if (count <= 0) return count < 0 ? -1 : 0;
    rememberOwnNodeInfo(network, entries, size);
    return writeORVADataXBarNodeInfo(buffer, capacity, 0, network->ownAddress, network->nodeType, count, entries, size);
}

// Reads the table without locking, so the caller holds the neighbour lock. The list is cut to what
// fits after 24 bytes: a capacity of 10236 leaves 10212 bytes, room for 2553 addresses of 4 bytes.
int buildORVADataXBarNeighborList(ORVADataXBarNetwork* network, uint8_t* buffer, int32_t capacity) {
    if (network == nullptr || buffer == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    if (network->neighbors.empty()) return 0;
    std::vector<int32_t> addresses;
    const size_t room = static_cast<size_t>(std::max(0, capacity - 24)) / 4;
    for (const auto& n : network->neighbors) {
        if (addresses.size() >= room) break;
        addresses.push_back(n.address);
    }
    return writeORVADataXBarNeighborList(buffer, capacity, 0, network->ownAddress, addresses.data(),
                                         static_cast<int32_t>(addresses.size()));
}

// The caller holds the route lock. Each destination is sent once as a pair of address and hops, so
// three routes to one destination give one pair with the hops of the first. A capacity of 10236
// has room for 1276 pairs of 8 bytes.
int buildORVADataXBarRouteList(ORVADataXBarNetwork* network, uint8_t* buffer, int32_t capacity) {
    if (network == nullptr || buffer == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    if (network->routes.empty()) return 0;
    std::vector<int32_t> pairs;
    const size_t room = static_cast<size_t>(std::max(0, capacity - 24)) / 8;
    for (size_t i = 0; i < network->routes.size() && pairs.size() / 2 < room; ++i) {
        const auto& r = network->routes[i];
        // The first route of each destination in table order names it.
        if (i > 0 && network->routes[i - 1].destination == r.destination) continue;
        pairs.push_back(r.destination);
        pairs.push_back(r.hops);
    }
    return writeORVADataXBarRouteList(buffer, capacity, 0, network->ownAddress, pairs.data(),
                                      static_cast<int32_t>(pairs.size() / 2));
}

// The three announcements are built and queued under both locks because the build functions read
// the tables without locking. One buffer serves them in turn. Each timestamp is renewed even when
// queueing failed, so the next try comes a full period later.
int runORVADataXBarNetworkTimerPass(ORVADataXBarNetwork* network) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    std::vector<uint8_t> buffer(kBufferBytes);
    int rc = 0;
    {
        WriteHold r(&network->routeLock);
        WriteHold nb(&network->neighborLock);
        if (hasORVAElapsedUs(&network->lastNodeInfo, ORVA_NODE_INFO_PERIOD_US) == 1) {
            rc |= queueAnnouncement(network, buffer.data(), buildORVADataXBarNodeInfo(network, buffer.data(), kAnnouncementCapacity));
            getORVATime(&network->lastNodeInfo);
        }
        if (hasORVAElapsedUs(&network->lastNeighborList, ORVA_NEIGHBOR_LIST_PERIOD_US) == 1) {
            rc |= queueAnnouncement(network, buffer.data(),
                                    buildORVADataXBarNeighborList(network, buffer.data(), kAnnouncementCapacity));
            getORVATime(&network->lastNeighborList);
        }
        if (hasORVAElapsedUs(&network->lastRouteList, ORVA_ROUTE_LIST_PERIOD_US) == 1) {
            rc |= queueAnnouncement(network, buffer.data(),
                                    buildORVADataXBarRouteList(network, buffer.data(), kAnnouncementCapacity));
            getORVATime(&network->lastRouteList);
        }
    }
    // Stands outside the block above because ageORVADataXBarNetwork takes both locks itself.
    if (hasORVAElapsedUs(&network->lastAgeing, ORVA_NETWORK_AGEING_US) == 1) {
        getORVATime(&network->lastAgeing);
        rc |= ageORVADataXBarNetwork(network);
    }
    return rc;
}

// Neighbours are aged first, losing paths whose handle no longer resolves, then routes. In that
// order a route over a path just dropped is removed in the same pass.
int ageORVADataXBarNetwork(ORVADataXBarNetwork* network) {
    if (network == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarNetworkSource);
        return -1;
    }
    {
        // Removing a neighbour removes its routes too: both locks, routes first.
        WriteHold r(&network->routeLock);
        WriteHold nb(&network->neighborLock);
        for (size_t i = 0; i < network->neighbors.size();) {
            ORVADataXBarNeighbor& n = network->neighbors[i];
            // A counter at 1 or below (a life set below one pass) ends here.
            if (n.life-- <= 1) {
                removeNeighborUnlocked(network, n.address);
                continue;
            }
            // Moves the surviving paths to the front together with their generations: of paths 20,
            // 21 and 22 with 21 gone, 20, 22 and -1 remain and the count is 2. A neighbour left
            // without paths stays until its life runs out.
            int32_t kept = 0;
            for (int32_t k = 0; k < n.pathCount; ++k) {
                const ORVAPhyPathHandle h{n.paths[k], n.generations[k]};
                if (getORVAPhyPathByHandle(network->phy, &h) != nullptr) {
                    n.generations[kept] = n.generations[k];
                    n.paths[kept++] = n.paths[k];
                }
            }
            for (int32_t k = kept; k < n.pathCount; ++k) n.paths[k] = -1;
            n.pathCount = kept;
            ++i;
        }
    }
    // The neighbour lock is free again at this point, because the path check and
    // removeRouteUnlocked below each take it for reading. The route lock is still taken first.
    WriteHold r(&network->routeLock);
    for (size_t i = 0; i < network->routes.size();) {
        ORVADataXBarRoute& route = network->routes[i];
        const bool spent = route.life-- <= 1;
        if (spent || !hasORVADataXBarNeighborPath(network, route.nextHop, route.pathId)) {
            // The copy keeps the search key apart from the table element that the call erases. For
            // a spent direct route the call also closes the path while its neighbour still holds
            // it.
            const ORVADataXBarRoute copy = route;
            removeRouteUnlocked(network, &copy);
            continue;
        }
        ++i;
    }
    return 0;
}

// ---- threads ------------------------------------------------------------------------------

uint32_t runORVADataXBarNetworkReceive(void* argument) {
    auto* network = static_cast<ORVADataXBarNetwork*>(argument);
    if (network == nullptr) return 0;
    std::vector<uint8_t> buffer(kBufferBytes);
    while (network->running.load() == 1) {
        ORVADataXBarMessage m{nullptr, buffer.data(), kAnnouncementCapacity};
        const int length = readORVAPhyChannel(&network->channel, 0, &m);
        if (length < ORVA_PHY_SHORT_HEADER_BYTES) continue;
        ORVAPhyShortMessageHeader h;
        std::memcpy(&h, buffer.data(), sizeof h);
        if (h.frameKind != ORVA_ANNOUNCE_FRAME_KIND) continue;
        dispatchORVADataXBarAnnouncement(network, h.pathId, buffer.data() + ORVA_PHY_SHORT_HEADER_BYTES,
                                         length - ORVA_PHY_SHORT_HEADER_BYTES);
    }
    return 0;
}

uint32_t runORVADataXBarNetworkSend(void* argument) {
    auto* network = static_cast<ORVADataXBarNetwork*>(argument);
    if (network == nullptr) return 0;
    std::vector<uint8_t> message(kBufferBytes);
    std::vector<uint8_t> copy(kBufferBytes);
    while (network->running.load() == 1) {
        ORVADataXBarMessage m{nullptr, message.data(), kAnnouncementCapacity};
        const int length = readORVAPhyChannel(&network->channel, 1, &m);
        if (length <= 0) continue;
        std::vector<int32_t> paths;
        {
            std::lock_guard<std::mutex> g(network->announcementPathsLock);
            // The list is copied so that the lock is not held during the sends, and a registration
            // need not wait for them. A path registered meanwhile gets the next announcement.
            paths = network->announcementPaths;
        }
        ORVAPhy* phy = network->phy;
        for (int32_t pathId : paths) {
            if (pathId == -1 || phy == nullptr || phy->send == nullptr) continue;
            // The send may encode in place; every path gets the message as it was queued.
            std::memcpy(copy.data(), message.data(), static_cast<size_t>(length));
            ORVADataXBarMessage out{nullptr, copy.data(), length};
            phy->send(phy, pathId, &out);
        }
    }
    return 0;
}

// Wakes once a second, so the announcement and ageing periods are checked in steps of a second.
// The result of a pass is not used: a failed one does not end the thread. The stop cuts the sleep
// short.
uint32_t runORVADataXBarNetworkTimer(void* argument) {
    auto* network = static_cast<ORVADataXBarNetwork*>(argument);
    if (network == nullptr) return 0;
    while (sleepWhileRunning(network, 1000000)) runORVADataXBarNetworkTimerPass(network);
    return 0;
}
