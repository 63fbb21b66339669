/*
 * Turns a new path between two nodes into a neighbour by a handshake of two messages. Each path
 * waits as a record in the pending table: the side that starts sends a hello and waits for the
 * acknowledgement, the accepting side waits for the hello and answers it. The receive thread takes
 * messages from the agent's channel and finds the record by path id; a completed handshake records
 * the neighbour, binds the path to the agent of the node pair and removes the record. The timer
 * thread counts the remaining records down and closes their paths when they run out. Both threads
 * share the table under one recursive mutex.
 */
#include "ORVADataXBarConnectionAgent.h"

#include "CSLog.h"
#include "ORVADataXBarNetwork.h"
#include "ORVAPhy.h"

#include <algorithm>
#include <cstring>

namespace {

const char* const kDataXBarConnectionAgentSource = "ORVADataXBarConnectionAgent";

constexpr int32_t kBufferBytes = ORVA_PHY_BUFFER_SIZE;
constexpr int32_t kReadCapacity = 10236;
constexpr int32_t kExpiryUs = 1000000;

// Holds the mutex for a scope. The mutex has to be recursive: the dispatcher keeps it while a
// handler calls the remove function, which locks it again.
struct MutexHold {
    ORVARecursiveMutex* m;
    explicit MutexHold(ORVARecursiveMutex* mutex) : m(mutex) { lockORVARecursiveMutex(m); }
    ~MutexHold() { unlockORVARecursiveMutex(m); }
};

// Looked up through the crossbar's operations on each use, not stored. Null when the reference is
// empty, as it is after release, so callers check the result.
ORVAPhy* phyOf(const ORVADataXBarConnectionAgent* a) {
    return a->crossbar.ops && a->crossbar.ops->getPhy ? a->crossbar.ops->getPhy(a->crossbar.context) : nullptr;
}
ORVADataXBarNetwork* networkOf(const ORVADataXBarConnectionAgent* a) {
    return a->crossbar.ops && a->crossbar.ops->getNetwork ? a->crossbar.ops->getNetwork(a->crossbar.context) : nullptr;
}

// Returns what the phy's send returns; the hello handler counts only a result above 0 as sent.
// Without a phy the result is -1.
int sendHandshake(ORVADataXBarConnectionAgent* agent, int32_t type, int32_t pathId) {
    ORVAPhy* phy = phyOf(agent);
    if (phy == nullptr || phy->send == nullptr) return -1;
    std::vector<uint8_t> buffer(kBufferBytes, 0);
    const int length = writeORVADataXBarHandshake(buffer.data(), kBufferBytes, type, pathId, agent->localAddress,
                                                  agent->nodeType);
    ORVADataXBarMessage m{nullptr, buffer.data(), length};
    return phy->send(phy, pathId, &m);
}

// The neighbour is recorded over the path (route, then neighbour lock) and the path bound to
// the pair's agent; the accepting side opens the agent and answers in between.
int recordNeighbor(ORVADataXBarConnectionAgent* agent, int32_t pathId, const ORVADataXBarHandshake* h) {
    ORVADataXBarNetwork* network = networkOf(agent);
    if (network == nullptr) return -1;
    return addORVADataXBarNeighborLocked(network, h->sender, h->nodeType, pathId) < 0 ? -1 : 0;
}

// Closes the path a pending record was entered for. 0 when nothing of it is left to close:
// the record named no path, its slot was released since (and may hold another path now), or
// the path is closed or stopped already (the phy stops every path before the crossbar releases
// this agent). Otherwise the close's result: a failing close of a live path stays -1.
int closePendingPath(ORVAPhy* phy, const ORVADataXBarPendingPath& record) {
    if (phy == nullptr || record.tracked == 0 || phy->paths.lockTable == nullptr) return 0;
    // The id alone names a slot, which may be reused; the generation noted when the record was
    // entered tells whether it is still the same path.
    const ORVAPhyPathHandle handle{record.pathId, record.generation};
    // The table lock (recursive; the close takes it again) keeps the slot from being released
    // and handed out between the check and the close, so the slot's id still names this path.
    phy->paths.lockTable(&phy->paths);
    int rc = 0;
    if (ORVAPhyPath* path = getORVAPhyPathByHandle(phy, &handle); path != nullptr) {
        const int32_t state = path->state.load();
        if (state != ORVA_PATH_CLOSED && state != ORVA_PATH_STOPPED) rc = closeORVAPhyPath(phy, record.pathId, nullptr);
    }
    phy->paths.unlockTable(&phy->paths);
    return rc;
}

bool sleepWhileRunning(ORVADataXBarConnectionAgent* a, int32_t us) {
    return sleepORVAWhileRunning(&a->stopSleep, a->running, us);
}

}  // namespace

// A node address keeps bit 31 and the low 16 bits clear: 0x00030000 passes, while 0x00030001,
// 0x80030000 and 0 do not.
bool isORVADataXBarNodeAddress(int32_t address) {
    return address != 0 && (static_cast<uint32_t>(address) & 0x8000FFFFu) == 0;
}

// Reads the first three words and ignores what follows them. On failure `out` is left as it was.
int decodeORVADataXBarHandshake(const uint8_t* payload, int32_t length, ORVADataXBarHandshake* out) {
    if (payload == nullptr || out == nullptr || length < ORVA_HANDSHAKE_PAYLOAD_BYTES) return -1;
    int32_t w[3];
    std::memcpy(w, payload, sizeof w);
    if (w[0] != ORVA_HANDSHAKE_HELLO && w[0] != ORVA_HANDSHAKE_ACK) return -1;
    *out = ORVADataXBarHandshake{w[0], w[1], w[2]};
    return 0;
}

int writeORVADataXBarHandshake(uint8_t* buffer, int32_t capacity, int32_t type, int32_t pathId, int32_t sender,
                               int32_t nodeType) {
    if (buffer == nullptr || capacity < ORVA_HANDSHAKE_MESSAGE_BYTES) return -1;
    // The first three words are the short phy header, which the receive thread strips before
    // decoding; type, sender and node type are then the three words the decoder reads.
    const int32_t words[8] = {ORVA_HANDSHAKE_FRAME_KIND, 2, pathId, type, sender, nodeType, 0, 0};
    std::memcpy(buffer, words, sizeof words);
    return ORVA_HANDSHAKE_MESSAGE_BYTES;
}

// Must succeed before the start function is called. Null settings stand for default ones. If the
// channel cannot be made, the mutex is destroyed again, so a failed call leaves neither behind.
int initORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent, const ORVADataXBarConnectionAgentSettings* settings) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    const ORVADataXBarConnectionAgentSettings s = settings != nullptr ? *settings : ORVADataXBarConnectionAgentSettings{};
    if (initORVARecursiveMutex(&agent->mutex) != 0) return -1;
    agent->pending.clear();
    // Only reserves room; the table grows past this number when more paths wait.
    agent->pending.reserve(s.pendingCapacity > 0 ? s.pendingCapacity : 32);
    ORVAPhyChannelSettings cs{1024, 512, 32, 16, ORVA_CHANNEL_MODE_QUEUE0, ORVA_CHANNEL_BLOCKING, 1000000};
    if (initORVAPhyChannel(&agent->channel, &cs) != 0) {
        releaseORVAPhyChannel(&agent->channel);
        destroyORVARecursiveMutex(&agent->mutex);
        return -1;
    }
    agent->localAddress = s.localAddress;
    agent->nodeType = s.nodeType;
    agent->crossbar = s.crossbar;
    // Counting from now makes the first expiry pass come no sooner than one second after this
    // call.
    getORVATime(&agent->lastExpiry);
    // Null selects the two built-in thread functions. A procedure set between this call and the
    // start replaces both of them.
    agent->procedure = nullptr;
    agent->receiveThread = agent->timerThread = nullptr;
    // Set before any thread exists, because both loops end as soon as they read anything but 1.
    agent->running.store(1);
    return 0;
}

int startORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    ORVAThreadProc p = agent->procedure;
    if (startORVANamedThread(&agent->receiveThread, p ? p : runORVADataXBarConnectionAgentReceive, agent, "xbar-conn-rx") != 0) return -1;
    if (startORVANamedThread(&agent->timerThread, p ? p : runORVADataXBarConnectionAgentTimer, agent, "xbar-conn-timer") != 0) return -1;
    return 0;
}

// The exchange lets one caller do the stopping; a later or concurrent call returns 0 at once,
// without waiting for the threads to end.
int stopORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    if (agent->running.exchange(0) == 0) return 0;
    // The flag is cleared before the wakes, so a thread roused from its sleep or its channel read
    // finds 0 and leaves its loop. Woken first, it could go back to waiting and hold up the joins.
    wakeORVAStopSleep(&agent->stopSleep);
    wakeORVAPhyChannel(&agent->channel);
    joinORVAThread(agent->receiveThread);
    joinORVAThread(agent->timerThread);
    return 0;
}

// Stops the threads before it touches what they use, then closes the paths still waiting for a
// handshake. The phy is looked up at the start because the crossbar reference is cleared at the
// end. A close that fails makes the result non-zero but does not cut the release short.
int releaseORVADataXBarConnectionAgent(ORVADataXBarConnectionAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    stopORVADataXBarConnectionAgent(agent);
    int rc = 0;
    ORVAPhy* phy = phyOf(agent);
    if (agent->mutex != nullptr) {
        // The hold ends with this block, as the mutex must be unlocked before it is destroyed
        // below.
        MutexHold hold(&agent->mutex);
        for (const auto& p : agent->pending) rc |= closePendingPath(phy, p);
        agent->pending.clear();
        agent->pending.shrink_to_fit();
    }
    if (agent->mutex != nullptr) destroyORVARecursiveMutex(&agent->mutex);
    agent->mutex = nullptr;
    releaseORVAPhyChannel(&agent->channel);
    closeORVAThread(agent->receiveThread);
    closeORVAThread(agent->timerThread);
    agent->receiveThread = agent->timerThread = nullptr;
    agent->crossbar = ORVADataXBarCrossbarRef{};
    return rc;
}

ORVAPhyChannel* getORVADataXBarConnectionAgentChannel(ORVADataXBarConnectionAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return nullptr;
    }
    return &agent->channel;
}

// Enters a path in one of two states: to start, which sends the hello and becomes hello sent, or
// accepted, which waits for the peer's hello. A record handed in with another state is refused.
// The table gets a copy; life, tracked and generation are set here, whatever the caller put in
// them.
int addORVADataXBarPendingPath(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record) {
    if (agent == nullptr || record == nullptr || agent->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    ORVADataXBarPendingPath copy = *record;
    if (copy.state != ORVA_PENDING_TO_START && copy.state != ORVA_PENDING_ACCEPTED) return -1;
    ORVAPhyPathHandle handle{};
    // Notes which path holds the slot now. If the id gives no handle, the record is untracked and
    // its expiry closes nothing.
    copy.tracked = getORVAPhyPathHandle(phyOf(agent), copy.pathId, &handle) == 0 ? 1 : 0;
    copy.generation = copy.tracked == 1 ? handle.generation : 0;
    if (copy.state == ORVA_PENDING_TO_START) {
        // A failed hello still enters the record: the path is closed when it expires.
        sendORVADataXBarHello(agent, copy.pathId);
        copy.state = ORVA_PENDING_HELLO_SENT;
    }
    // Counted in passes of the timer thread, not in units of time.
    copy.life = ORVA_PENDING_LIFE;
    MutexHold hold(&agent->mutex);
    // A record of an earlier path in this slot (its stream ended, the slot was released and
    // handed to this path) would otherwise take this path's handshake messages and, when it
    // expired, close this path.
    std::erase_if(agent->pending, [&](const ORVADataXBarPendingPath& p) {
        return p.pathId == copy.pathId && (p.tracked != copy.tracked || p.generation != copy.generation);
    });
    agent->pending.push_back(copy);
    return 0;
}

// Matches by path id and peer and takes out the first record found. The handlers treat -1, no such
// record, as a failed handshake.
int removeORVADataXBarPendingPath(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record) {
    if (agent == nullptr || record == nullptr || agent->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    MutexHold hold(&agent->mutex);
    auto it = std::find_if(agent->pending.begin(), agent->pending.end(), [&](const ORVADataXBarPendingPath& p) {
        return p.pathId == record->pathId && p.peer == record->peer;
    });
    if (it == agent->pending.end()) return -1;
    agent->pending.erase(it);
    return 0;
}

// Returns a copy made under the mutex, so the caller can walk it without the lock; it may be out
// of date by then.
std::vector<ORVADataXBarPendingPath> snapshotORVADataXBarPendingPaths(ORVADataXBarConnectionAgent* agent) {
    if (agent == nullptr || agent->mutex == nullptr) return {};
    MutexHold hold(&agent->mutex);
    return agent->pending;
}

int sendORVADataXBarHello(ORVADataXBarConnectionAgent* agent, int32_t pathId) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    return sendHandshake(agent, ORVA_HANDSHAKE_HELLO, pathId);
}

int sendORVADataXBarHelloAck(ORVADataXBarConnectionAgent* agent, int32_t pathId) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    return sendHandshake(agent, ORVA_HANDSHAKE_ACK, pathId);
}

// Accepting side of the handshake, called by the dispatcher with the mutex held. Returns 1 once
// the peer is acknowledged and the record removed, otherwise -1. A failure before the removal
// leaves the record in the table, so a repeated hello can try again and the timer can still close
// the path in the end.
int handleORVADataXBarHello(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record,
                            const ORVADataXBarHandshake* hello) {
    if (agent == nullptr || record == nullptr || hello == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    // Only a node address can be a neighbour over a node path; this node's own address, zero
    // or an address with the reserved bits set would corrupt the tables.
    if (!isORVADataXBarNodeAddress(hello->sender) || hello->sender == agent->localAddress) return -1;
    const ORVADataXBarCrossbarRef& c = agent->crossbar;
    if (c.ops == nullptr || c.ops->openTxRxAgent == nullptr || c.ops->bindPathToAgent == nullptr) return -1;
    // Failing to record the neighbour skips the opening of the agent but does not end the
    // handshake here; the bind below decides whether it goes on.
    if (recordNeighbor(agent, record->pathId, hello) == 0) c.ops->openTxRxAgent(c.context, agent->localAddress, hello->sender);
    // Bound before the acknowledgement leaves: the peer sends its first message (a connection
    // request) as soon as it reads the acknowledgement, and a frame arriving while the path
    // still led to this agent would be lost.
    if (c.ops->bindPathToAgent(c.context, hello->sender, record->pathId) != 0) return -1;
    // The send has to report more than 0; a result of 0 counts as failure too, and the record
    // stays.
    if (sendORVADataXBarHelloAck(agent, record->pathId) <= 0) return -1;
    if (removeORVADataXBarPendingPath(agent, record) != 0) return -1;
    return 1;
}

// Starting side of the handshake. It opens no agent itself, and each step must succeed before the
// next: neighbour, binding, removal. After a failed step the record is still pending, and its life
// keeps running.
int handleORVADataXBarHelloAck(ORVADataXBarConnectionAgent* agent, const ORVADataXBarPendingPath* record,
                               const ORVADataXBarHandshake* ack) {
    if (agent == nullptr || record == nullptr || ack == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    // The starting side knows whom it called: on a path entered for 0x00030000, an acknowledgement
    // from 0x00040000 is refused before the network tables are touched.
    if (ack->sender != record->peer) return -1;
    const ORVADataXBarCrossbarRef& c = agent->crossbar;
    if (c.ops == nullptr || c.ops->bindPathToAgent == nullptr) return -1;
    if (recordNeighbor(agent, record->pathId, ack) != 0) return -1;
    if (c.ops->bindPathToAgent(c.context, ack->sender, record->pathId) != 0) return -1;
    if (removeORVADataXBarPendingPath(agent, record) != 0) return -1;
    return 1;
}

// Returns 1 when the message completed a handshake, else -1. A type that does not fit the record's
// state, such as a hello where an acknowledgement is due, changes nothing and the record goes on
// waiting.
int dispatchORVADataXBarHandshake(ORVADataXBarConnectionAgent* agent, int32_t pathId, const uint8_t* payload,
                                  int32_t length) {
    if (agent == nullptr || payload == nullptr || agent->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    // Held until the handler returns, so the timer cannot expire the record and close the path
    // halfway through a handshake. The network's and the phy's locks are taken inside this one; a
    // thread that holds one of those must not wait for this mutex.
    MutexHold hold(&agent->mutex);
    auto it = std::find_if(agent->pending.begin(), agent->pending.end(),
                           [&](const ORVADataXBarPendingPath& p) { return p.pathId == pathId; });
    if (it == agent->pending.end()) return -1;
    ORVADataXBarHandshake h{};
    if (decodeORVADataXBarHandshake(payload, length, &h) != 0) return -1;
    const ORVADataXBarPendingPath record = *it;  // the handlers remove it from the table
    if (record.state == ORVA_PENDING_HELLO_SENT && h.type == ORVA_HANDSHAKE_ACK) {
        return handleORVADataXBarHelloAck(agent, &record, &h);
    }
    if (record.state == ORVA_PENDING_ACCEPTED && h.type == ORVA_HANDSHAKE_HELLO) {
        return handleORVADataXBarHello(agent, &record, &h);
    }
    return -1;
}

// One pass of the countdown; returns how many records ran out, which may be 0.
int expireORVADataXBarPendingPaths(ORVADataXBarConnectionAgent* agent) {
    if (agent == nullptr || agent->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarConnectionAgentSource);
        return -1;
    }
    ORVAPhy* phy = phyOf(agent);
    MutexHold hold(&agent->mutex);
    int removed = 0;
    for (size_t i = 0; i < agent->pending.size();) {
        // A record with life 3 goes to 2, then 1, and is removed on the third pass.
        if (--agent->pending[i].life <= 0) {
            // The result is not used: the record goes even if the close fails, so a path gets one
            // attempt here.
            closePendingPath(phy, agent->pending[i]);
            agent->pending.erase(agent->pending.begin() + static_cast<std::ptrdiff_t>(i));
            ++removed;
            // The erase moved the next record into position i, so the index stays; advancing it
            // would skip that record's countdown for this pass.
            continue;
        }
        ++i;
    }
    return removed;
}

uint32_t runORVADataXBarConnectionAgentReceive(void* argument) {
    auto* agent = static_cast<ORVADataXBarConnectionAgent*>(argument);
    if (agent == nullptr) return 0;
    std::vector<uint8_t> buffer(kBufferBytes);
    while (agent->running.load() == 1) {
        std::fill(buffer.begin(), buffer.end(), 0);
        ORVADataXBarMessage m{nullptr, buffer.data(), kReadCapacity};
        const int length = readORVAPhyChannel(&agent->channel, 0, &m);
        // Covers negative results as well as messages too short to hold the header. It also leads
        // back to the loop condition, where a stop is noticed.
        if (length < ORVA_PHY_SHORT_HEADER_BYTES) continue;
        ORVAPhyShortMessageHeader h;
        std::memcpy(&h, buffer.data(), sizeof h);
        if (h.frameKind != ORVA_HANDSHAKE_FRAME_KIND) continue;
        // The result is ignored: a message with no matching record, or one that cannot be decoded,
        // is dropped and the loop reads on.
        dispatchORVADataXBarHandshake(agent, h.pathId, buffer.data() + ORVA_PHY_SHORT_HEADER_BYTES,
                                      length - ORVA_PHY_SHORT_HEADER_BYTES);
    }
    return 0;
}

// Passes are at least one second apart, and further if a sleep ends just before the second is up,
// since the check then fails and another full sleep follows. A record entered right before a pass
// loses its first count at once, so life 3 can be over after little more than two seconds.
uint32_t runORVADataXBarConnectionAgentTimer(void* argument) {
    auto* agent = static_cast<ORVADataXBarConnectionAgent*>(argument);
    if (agent == nullptr) return 0;
    while (agent->running.load() == 1) {
        if (hasORVAElapsedUs(&agent->lastExpiry, kExpiryUs) == 1) {
            // Stamped before the pass, so the time spent closing paths counts towards the next
            // interval.
            getORVATime(&agent->lastExpiry);
            expireORVADataXBarPendingPaths(agent);
        }
        sleepWhileRunning(agent, kExpiryUs);
    }
    return 0;
}
