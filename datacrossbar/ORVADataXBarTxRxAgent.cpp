/*
 * Carries routed messages between the crossbar and the phy layer through agents, each serving one
 * pair of local and neighbour address. A received frame is checked, counted and given a routed
 * header, then goes to flow control or, for another destination, out through the agent of the next
 * hop. Outgoing messages take the reverse conversion and leave through the phy's send, on the
 * transmit thread or the caller's own. The counted traffic renews routes and neighbours in the
 * network, and the housekeeping thread has agents closed that carry none. An agent is acquired,
 * initialised, then started, and other threads send through it only while its running flag reads
 * 1.
 */
#include "ORVADataXBarTxRxAgent.h"

#include "CSLog.h"
#include "ORVADataXBarNetwork.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

const char* const kDataXBarTxRxAgentSource = "ORVADataXBarTxRxAgent";

constexpr int32_t kBufferBytes = ORVA_PHY_BUFFER_SIZE;
// The longest message an agent handles: the threads offer this as the read capacity, and a direct
// transmit refuses anything longer, although the buffers themselves have kBufferBytes.
constexpr int32_t kReadCapacity = 10238;

// RAII hold of a recursive mutex handle slot.
struct MutexHold {
    ORVARecursiveMutex* m;
    // The handle slot must hold an initialised mutex, so each function here tests it for null
    // before it builds a hold.
    explicit MutexHold(ORVARecursiveMutex* mutex) : m(mutex) { lockORVARecursiveMutex(m); }
    ~MutexHold() { unlockORVARecursiveMutex(m); }
};

// Null when the crossbar has no operations or offers no phy, so callers test the result before
// they use it.
ORVAPhy* phyOf(const ORVADataXBarTxRxAgent* a) {
    return a->crossbar.ops && a->crossbar.ops->getPhy ? a->crossbar.ops->getPhy(a->crossbar.context) : nullptr;
}
ORVADataXBarNetwork* networkOf(const ORVADataXBarCrossbarRef& c) {
    return c.ops && c.ops->getNetwork ? c.ops->getNetwork(c.context) : nullptr;
}
// The receive thread and the channel consumer ask this before they handle a message, because the
// code that delivers to flow control calls the operation without testing the pointer.
bool hasFlowControl(const ORVADataXBarTxRxAgent* a) {
    return a->crossbar.ops != nullptr && a->crossbar.ops->writeFlowControl != nullptr;
}

// The header is copied out rather than read through a cast pointer, since message data is a plain
// byte buffer. The copy also lets callers overwrite the header in place afterwards.
ORVAPhyMessageHeader loadPhyHeader(const void* p) {
    ORVAPhyMessageHeader h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// Table lock held.
int findSlotUnlocked(ORVADataXBarTxRxAgentTable* t, int32_t local, int32_t neighbor) {
    // At most one slot can match, because acquireORVADataXBarTxRxAgent refuses a pair that is
    // already in the table.
    for (int32_t i = 0; i < ORVA_TXRX_AGENTS; ++i) {
        const ORVADataXBarTxRxAgent* a = t->slots[i];
        if (a != nullptr && a->localAddress == local && a->neighborAddress == neighbor) return i;
    }
    return -1;
}

// Records are sorted by path id first and remote second, so (9, 4) comes before (9, 7) and both
// before (10, 1). The key pair is (path id, remote), the reverse of the order in which a record's
// fields are initialised.
bool trafficKeyLess(const ORVADataXBarTrafficRecord& r, std::pair<int32_t, int32_t> key) {
    return r.pathId != key.first ? r.pathId < key.first : r.remote < key.second;
}

// Stops every phy path whose uplink is this agent's channel, so that no pump writes into the
// channel once it is released.
void stopPathsBoundTo(ORVAPhy* phy, ORVAPhyChannel* channel) {
    if (phy == nullptr) return;
    // The scan begins behind the daemon paths, which are therefore left running whatever their
    // uplink is.
    for (int32_t id = ORVA_PHY_DAEMONS; id < ORVA_PHY_PATHS; ++id) {
        ORVAPhyPath* p = getORVAPhyPath(phy, id);
        if (p != nullptr && p->uplink.load() == channel) stopORVAPhyPath(phy, id);
    }
}

// The first half of an agent's stop: its running flag cleared and its threads woken, nothing
// waited for. False when it was not running (stopped already, or by another thread).
bool tellAgentToStop(ORVADataXBarTxRxAgent* agent, int* rc) {
    // The exchange lets exactly one caller see the old value 1. That caller alone goes on to wake
    // and join the threads, so two stops at the same time cannot both join them.
    if (agent->running.exchange(0) == 0) return false;
    // A pump still inside the consumer finds running 0; the agent's record lives until its
    // release has stopped the paths bound to it.
    setORVAPhyChannelConsumer(&agent->channel, nullptr, nullptr);
    *rc |= wakeORVAPhyChannel(&agent->channel);
    return true;
}

// The second half: its threads joined (no lock held).
int joinAgentThreads(ORVADataXBarTxRxAgent* agent) {
    // The second thread is joined even when the first join fails, and the failure is kept in the
    // result.
    int rc = joinORVAThread(agent->receiveThread);
    rc |= joinORVAThread(agent->transmitThread);
    return rc;
}

}  // namespace

// ---- header conversions -------------------------------------------------------------------

int fromORVAPhyMessageHeader(const void* phyHeader, void* routedHeader) {
    if (phyHeader == nullptr || routedHeader == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // Working from a copy allows both arguments to point to the same buffer, which is how the
    // receive path calls this.
    const ORVAPhyMessageHeader h = loadPhyHeader(phyHeader);
    if (h.frameKind != 0 && h.frameKind != 3) return -1;
    ORVADataXBarRoutedHeader r{};
    // Frame kind 0 becomes message class 1 and frame kind 3 becomes class 0; other kinds were
    // refused above, with the output untouched. toORVAPhyMessageHeader applies the same pairs the
    // other way round.
    r.messageClass = h.frameKind == 0 ? 1 : 0;
    r.pathId = h.pathId;
    // The frame's own framed flag is not carried over; forwardORVADataXBarTxRxMessage sets it to 1
    // when the message has to leave the node again.
    r.framed = 0;
    r.source = h.addressing[0];
    r.destination = h.addressing[1];
    r.sourceConnection = h.addressing[2];
    r.destinationConnection = h.addressing[3];
    r.elementCode = h.elementCode;
    r.addressAttached = h.addressAttached;
    std::memcpy(routedHeader, &r, sizeof r);
    return 0;
}

// The inverse of fromORVAPhyMessageHeader, except that it passes the framed flag on. A path id of
// -1 or a class other than 0 and 1 gives -1 and leaves the output as it was. Both pointers may
// name the same buffer, because the input is copied first.
int toORVAPhyMessageHeader(const void* routedHeader, void* phyHeader) {
    if (routedHeader == nullptr || phyHeader == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, routedHeader, sizeof r);
    if (r.pathId == -1 || (r.messageClass != 0 && r.messageClass != 1)) return -1;
    ORVAPhyMessageHeader h{};
    h.frameKind = r.messageClass == 1 ? 0 : 3;
    h.elementCode = r.elementCode;
    h.pathId = r.pathId;
    h.framed = r.framed;
    // The order of these four words is fixed for the whole agent: source, destination, source
    // connection, destination connection. The traffic counting reads word 0 on received frames and
    // word 1 on sent ones.
    h.addressing[0] = r.source;
    h.addressing[1] = r.destination;
    h.addressing[2] = r.sourceConnection;
    h.addressing[3] = r.destinationConnection;
    h.addressAttached = r.addressAttached;
    std::memcpy(phyHeader, &h, sizeof h);
    return 0;
}

// ---- traffic ------------------------------------------------------------------------------

int initORVADataXBarTrafficTable(ORVADataXBarTrafficTable* table, ORVADataXBarTxRxAgent* agent, int32_t capacity,
                                 int32_t growth, int32_t periodUs) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    (void)growth;  // the vector grows by itself
    table->records.clear();
    // A capacity or period of zero or less selects the default, which is what
    // initORVADataXBarTxRxAgent relies on when it passes zeros.
    table->records.reserve(capacity > 0 ? capacity : 32);
    table->periodUs = periodUs > 0 ? periodUs : ORVA_TRAFFIC_PERIOD_US;
    table->agent = agent;
    return initORVARecursiveMutex(&table->mutex) == 0 ? 0 : -1;
}

// The records are dropped without taking the mutex, so nothing may count into the table any more
// when this is called. A second call finds no mutex and returns 0.
int freeORVADataXBarTrafficTable(ORVADataXBarTrafficTable* table) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    table->records.clear();
    table->records.shrink_to_fit();
    table->periodUs = -1;
    if (table->mutex == nullptr) return 0;
    // The destroy call's result is read the other way round from the init call's: nonzero counts
    // as success and zero as failure.
    return destroyORVARecursiveMutex(&table->mutex) != 0 ? 0 : -1;
}

// Turns a refresh result into plain success or failure. A missing path or route (0) is success
// like a full renewal (1), and only a next hop that is no neighbour gives -1. Counting and ageing
// call this with the traffic mutex held, so that mutex comes before any lock of the network.
int reportORVADataXBarTraffic(ORVADataXBarTrafficTable* table, const ORVADataXBarTrafficRecord* record) {
    if (table == nullptr || record == nullptr || table->agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    ORVADataXBarNetwork* network = networkOf(table->agent->crossbar);
    if (network == nullptr) return -1;
    // The next hop is -1 because a traffic record knows only the remote address and the path; the
    // network finds the route from those two.
    const ORVADataXBarRoute report{record->remote, -1, record->pathId, 0, 0, 0};
    return refreshORVADataXBarRoute(network, &report) < 0 ? -1 : 0;
}

// Counts one message. The first one for a new pair of path and remote is reported to the network
// at once, so its route is renewed without waiting for a period to pass; later ones only raise a
// counter until the ageing pass reports them.
int countORVADataXBarTraffic(ORVADataXBarTrafficTable* table, int32_t remote, int32_t pathId, bool sent) {
    if (table == nullptr || table->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    MutexHold hold(&table->mutex);
    const auto key = std::make_pair(pathId, remote);
    // One search serves both cases: it finds the existing record, or the position where a new one
    // keeps the vector sorted.
    auto it = std::lower_bound(table->records.begin(), table->records.end(), key, trafficKeyLess);
    if (it != table->records.end() && it->pathId == pathId && it->remote == remote) {
        ++(sent ? it->sent : it->received);
        return 0;
    }
    ORVADataXBarTrafficRecord fresh{remote, pathId, 0, 0, {}};
    getORVATime(&fresh.lastReport);
    ++(sent ? fresh.sent : fresh.received);
    // The record stays in the table even when the report below fails. Its count is then still 1,
    // so the ageing pass reports it again once the period is over.
    table->records.insert(it, fresh);
    return reportORVADataXBarTraffic(table, &fresh);
}

// Returns the number of records left, where 0 tells the housekeeping pass that the agent carries
// no traffic. If the last record that was due could not be reported the result is -1, which does
// not count as idle.
int ageORVADataXBarTraffic(ORVADataXBarTrafficTable* table) {
    if (table == nullptr || table->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    MutexHold hold(&table->mutex);
    int last = 0;
    for (size_t i = 0; i < table->records.size();) {
        ORVADataXBarTrafficRecord& r = table->records[i];
        if (hasORVAElapsedUs(&r.lastReport, table->periodUs) != 1) {
            ++i;
            continue;
        }
        getORVATime(&r.lastReport);
        // A record goes only after a whole period without messages. With 3 sent, the first pass
        // that finds it due reports it and sets the counters to 0; if nothing follows, the next
        // pass that finds it due sees 0 and 0 and erases it.
        if (r.received == 0 && r.sent == 0) {
            // The index stays where it is, because the erase moves the next record into this
            // position.
            table->records.erase(table->records.begin() + static_cast<std::ptrdiff_t>(i));
            last = 0;
            continue;
        }
        last = reportORVADataXBarTraffic(table, &r);
        // The counters are cleared only after a successful report. After a failure they stay above
        // zero, so the record is not taken for a quiet one and is reported again when it is next
        // due.
        if (last == 0) r.received = r.sent = 0;
        ++i;
    }
    return last < 0 ? -1 : static_cast<int>(table->records.size());
}

std::vector<ORVADataXBarTrafficRecord> snapshotORVADataXBarTraffic(ORVADataXBarTrafficTable* table) {
    if (table == nullptr || table->mutex == nullptr) return {};
    MutexHold hold(&table->mutex);
    // The copy is complete before the hold is released, so the caller gets a consistent table and
    // needs no lock to read it.
    return table->records;
}

// ---- agent --------------------------------------------------------------------------------

int initORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent, const ORVADataXBarTxRxAgentSettings* settings) {
    if (agent == nullptr || settings == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // An agent of the table got its addresses from acquireORVADataXBarTxRxAgent under the table's
    // lock, and other threads read them under it from then on: they are written here only for an
    // agent that is in no table yet (never for one the table holds, so never without its lock).
    if (agent->localAddress != settings->localAddress) agent->localAddress = settings->localAddress;
    if (agent->neighborAddress != settings->neighborAddress) agent->neighborAddress = settings->neighborAddress;
    agent->crossbar = settings->crossbar;
    ORVAPhyChannelSettings cs{81920, 40960, 64, 32, ORVA_CHANNEL_MODE_BOTH, ORVA_CHANNEL_BLOCKING, 1000000};
    if (initORVAPhyChannel(&agent->channel, &cs) != 0) {
        releaseORVAPhyChannel(&agent->channel);
        return -1;
    }
    // The threads read and forward through these pointers, so a replacement takes effect there.
    // The consumer path uses only the forward pointer: it repeats the steps of the read in
    // dispatchReceived, and a change to one must be made in the other.
    agent->write = writeORVADataXBarTxRxMessage;
    agent->read = readORVADataXBarTxRxMessage;
    agent->forward = forwardORVADataXBarTxRxMessage;
    // Null selects the default receive and transmit procedures. Another procedure set before the
    // start runs on both threads, and no channel consumer is installed then.
    agent->procedure = nullptr;
    agent->receiveThread = agent->transmitThread = nullptr;
    // The housekeeping pass measures an agent's age from here, so that a new agent without traffic
    // is not closed straight away.
    getORVATime(&agent->started);
    // The table keeps a pointer back to the agent, through which its reports reach the network, so
    // the agent must stay at the same address from here on.
    if (initORVADataXBarTrafficTable(&agent->traffic, agent, 0, 0, 0) != 0) {
        releaseORVAPhyChannel(&agent->channel);
        return -1;
    }
    // Last: an agent already in the table is used by other threads once this reads 1.
    agent->running.store(1);
    return 0;
}

// Needs an initialised agent, since the default threads end at once when running is not 1. If the
// second thread cannot be started the result is -1 and the first one goes on until the agent is
// stopped.
int startORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    ORVAThreadProc p = agent->procedure;
    char rx[16], tx[16];
    std::snprintf(rx, sizeof rx, "txrx%d-rx", agent->slotId);
    std::snprintf(tx, sizeof tx, "txrx%d-tx", agent->slotId);
    if (startORVANamedThread(&agent->receiveThread, p ? p : runORVADataXBarTxRxReceive, agent, rx) != 0) return -1;
    if (startORVANamedThread(&agent->transmitThread, p ? p : runORVADataXBarTxRxTransmit, agent, tx) != 0) return -1;
    // With the default threads, frames from the agent's paths are taken on the pump's thread
    // (no hand-off to the receive thread, which then serves only what is already queued).
    if (p == nullptr) setORVAPhyChannelConsumer(&agent->channel, consumeORVADataXBarTxRxMessage, agent);
    return 0;
}

// Joins the agent's threads, so it must not be called from one of them. A call that finds the
// agent already stopped returns 0 at once and does not wait for a join that another caller still
// has under way.
int stopORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    int rc = 0;
    if (!tellAgentToStop(agent, &rc)) return 0;
    return rc | joinAgentThreads(agent);
}

// The order matters: the threads end first, then the paths that feed the channel, and only then
// are the channel and the counters freed, because up to that point a thread or a pump may still
// use them. The agent's own memory is left to the caller.
int releaseORVADataXBarTxRxAgent(ORVADataXBarTxRxAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    int rc = stopORVADataXBarTxRxAgent(agent);
    const ORVADataXBarCrossbarRef& c = agent->crossbar;
    stopPathsBoundTo(phyOf(agent), &agent->channel);
    // Only an agent for a local service gives an address back. One whose neighbour is this node's
    // own address is left out, since that address must outlive the agent.
    if (getORVADataXBarAddressClass(agent->localAddress, agent->neighborAddress) == ORVA_ADDRESS_CLASS_SERVICE &&
        agent->neighborAddress != agent->localAddress) {
        // The neighbour entry goes before the service address is given back: a new client that
        // gets the address at once registers its own entry, which this release must not remove.
        if (ORVADataXBarNetwork* network = networkOf(c)) removeORVADataXBarNeighbor(network, agent->neighborAddress);
        if (c.ops && c.ops->releaseService) rc |= c.ops->releaseService(c.context, agent->neighborAddress);
    }
    rc |= releaseORVAPhyChannel(&agent->channel);
    rc |= freeORVADataXBarTrafficTable(&agent->traffic);
    rc |= closeORVAThread(agent->receiveThread);
    rc |= closeORVAThread(agent->transmitThread);
    agent->receiveThread = agent->transmitThread = nullptr;
    return rc;
}

// The channel is a member of the agent, so the pointer is valid only as long as the agent itself.
ORVAPhyChannel* getORVADataXBarTxRxAgentChannel(ORVADataXBarTxRxAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return nullptr;
    }
    return &agent->channel;
}

// Queues a message for the transmit thread. Only queue 1 is accepted, as queue 0 holds received
// frames. The header is converted inside the caller's buffer, so after the call that buffer no
// longer starts with a routed header.
int writeORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, int32_t queue, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr || (queue != 0 && queue != 1)) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    if (queue == 0 || message->length < ORVA_ROUTED_HEADER_BYTES) return -1;
    ORVADataXBarRoutedHeader r;
    // The routed header is saved before the conversion overwrites it, because the counting below
    // needs its destination and path.
    std::memcpy(&r, message->data, sizeof r);
    const int converted = toORVAPhyMessageHeader(message->data, message->data);
    // This case comes before the test of the conversion, so a bare header returns its own size
    // even when it names no path; it is just not counted then.
    if (message->length == ORVA_ROUTED_HEADER_BYTES) {
        // A header without body: nothing to send, but it counts as traffic on its path.
        if (r.pathId >= 0) countORVADataXBarTraffic(&agent->traffic, r.destination, r.pathId, true);
        return ORVA_ROUTED_HEADER_BYTES;
    }
    if (converted != 0) return -1;
    // The message is not counted here; the transmit thread does that once the phy has taken it.
    return writeORVAPhyChannel(&agent->channel, 1, message);
}

// Sends on the caller's thread without going through the channel. The result is the length the
// caller passed in, even when an address record was taken out of the body on the way, and -1 when
// the message was not sent.
int transmitORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr ||
        message->length < ORVA_ROUTED_HEADER_BYTES || message->length > kReadCapacity) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // The write's conversion and the transmit thread's steps on the caller's thread, into a
    // buffer of the thread's own (the phy encodes in place; the caller's stays as it was).
    thread_local std::vector<uint8_t> buffer(kBufferBytes);
    std::memcpy(buffer.data(), message->data, static_cast<size_t>(message->length));
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, buffer.data(), sizeof r);
    const int converted = toORVAPhyMessageHeader(buffer.data(), buffer.data());
    if (message->length == ORVA_ROUTED_HEADER_BYTES) {
        if (r.pathId >= 0) countORVADataXBarTraffic(&agent->traffic, r.destination, r.pathId, true);
        return ORVA_ROUTED_HEADER_BYTES;
    }
    if (converted != 0) return -1;
    // Room for the target of a local group message, which takeORVADataXBarGroupAddress fills in.
    // For the other address classes that call sets the message's address pointer to null instead.
    ORVASocketAddress address{};
    ORVADataXBarMessage m{&address, buffer.data(), message->length};
    if (takeORVADataXBarGroupAddress(agent, &m) != 0) return -1;
    ORVAPhy* phy = phyOf(agent);
    if (phy == nullptr || phy->send == nullptr) return -1;
    // A result of zero is a failure too, so the counting below sees only messages the phy
    // accepted.
    if (phy->send(phy, -1, &m) <= 0) return -1;
    if (r.pathId >= 0) countORVADataXBarTraffic(&agent->traffic, r.destination, r.pathId, true);
    return message->length;
}

// Must run before a received frame is counted or converted, because it can replace the source
// address that both steps use. Frames of a remote node pass unchanged.
int checkORVADataXBarTxRxAddressing(void* phyHeader, ORVADataXBarTxRxAgent* agent) {
    if (phyHeader == nullptr || agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    ORVAPhyMessageHeader h = loadPhyHeader(phyHeader);
    if (h.frameKind != 0 && h.frameKind != 3) return -1;
    const int32_t cls = getORVADataXBarAddressClass(agent->localAddress, agent->neighborAddress);
    if (cls != ORVA_ADDRESS_CLASS_SERVICE && cls != ORVA_ADDRESS_CLASS_MULTICAST && cls != ORVA_ADDRESS_CLASS_LOCAL_GROUP) {
        return 0;  // a remote node: its frames carry their own addressing
    }
    // Local services (UI clients), multicast groups and local groups are not nodes that take
    // part in the handshake: whatever addressing their frames carry, it is replaced below by
    // what this node's own record of the neighbour says.
    int32_t record[5];
    const ORVADataXBarCrossbarRef& c = agent->crossbar;
    if (c.ops == nullptr || c.ops->getAddressRecord == nullptr ||
        c.ops->getAddressRecord(c.context, cls, agent->neighborAddress, record) != 0) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // Framing that differs from the record is refused rather than corrected. The header field is
    // one byte, so only the low byte of the word is compared: a record word of 0x101 matches a
    // framed value of 1.
    if (h.framed != static_cast<uint8_t>(record[4] & 0xFF)) return -1;
    // With 12 in record word 1 and 5 in word 3, the frame leaves here with source 12, this node as
    // destination and destination connection 5. Word 2, the source connection, stays as the frame
    // brought it.
    h.addressing[0] = record[1];
    h.addressing[1] = agent->localAddress;
    h.addressing[3] = record[3];
    std::memcpy(phyHeader, &h, sizeof h);
    return 0;
}

// Expects a message in phy form. For a local group it moves the target address from the start of
// the body into the message's address; for the other classes an attached address is an error and
// the address pointer is cleared.
int takeORVADataXBarGroupAddress(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr || message->length < ORVA_ROUTED_HEADER_BYTES) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    ORVAPhyMessageHeader h = loadPhyHeader(message->data);
    if (getORVADataXBarAddressClass(agent->localAddress, agent->neighborAddress) == ORVA_ADDRESS_CLASS_LOCAL_GROUP) {
        if (message->address == nullptr || h.addressAttached != 1 ||
            message->length < ORVA_PHY_LONG_HEADER_ADDRESS_BYTES) {
            CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
            return -1;
        }
        uint32_t ipv4;
        uint16_t port;
        // The address record follows the long header directly, with the IPv4 address in its first
        // 4 bytes and the port in the next 2.
        std::memcpy(&ipv4, message->data + ORVA_PHY_LONG_HEADER_BYTES, 4);
        std::memcpy(&port, message->data + ORVA_PHY_LONG_HEADER_BYTES + 4, 2);
        if (fillORVASocketAddress(message->address, &ipv4, port) != 0) return -1;
        // The body moves forward over the address record. Source and target can overlap, which is
        // why this is a memmove.
        std::memmove(message->data + ORVA_PHY_LONG_HEADER_BYTES, message->data + ORVA_PHY_LONG_HEADER_ADDRESS_BYTES,
                     static_cast<size_t>(message->length - ORVA_PHY_LONG_HEADER_ADDRESS_BYTES));
        message->length -= ORVA_ADDRESS_RECORD_BYTES;
        h.addressAttached = 0;  // the body now starts right behind the header
        std::memcpy(message->data, &h, sizeof h);
        return 0;
    }
    if (h.addressAttached == 1) return -1;
    message->address = nullptr;
    return 0;
}

// Queue 0 gives a received message in routed form, queue 1 one in phy form that is ready for the
// phy. The length returned for queue 1 is the one after an address record was removed. An empty
// result from the channel also ends as -1.
int readORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, int32_t queue, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr || (queue != 0 && queue != 1)) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    const int length = readORVAPhyChannel(&agent->channel, queue, message);
    if (length < 0) return -1;
    if (length < ORVA_PHY_LONG_HEADER_BYTES) return -1;  // no long header: nothing an agent carries
    if (queue == 1) return takeORVADataXBarGroupAddress(agent, message) == 0 ? message->length : -1;
    if (checkORVADataXBarTxRxAddressing(message->data, agent) != 0) {
        ORVADataXBarTxRxAgentTable* table = agent->crossbar.ops && agent->crossbar.ops->getTxRxAgentTable
                                                ? agent->crossbar.ops->getTxRxAgentTable(agent->crossbar.context)
                                                : nullptr;
        if (table != nullptr) countORVALoss(&table->refused, kDataXBarTxRxAgentSource, "a received frame failed the addressing check");
        return -1;
    }
    const ORVAPhyMessageHeader h = loadPhyHeader(message->data);
    // Word 0 is the source, already replaced by the addressing check for services and groups, so
    // the traffic is counted for the address this node has on record.
    if (h.pathId >= 0) countORVADataXBarTraffic(&agent->traffic, h.addressing[0], h.pathId, false);
    if (fromORVAPhyMessageHeader(message->data, message->data) != 0) return -1;
    return length;
}

// Sends a message that is not for this node on to its next hop. If the route to 20 has next hop 7
// and path 12, the header gets path 12 and the agent for neighbour 7 sends the message, not the
// one that received it. No route gives -1, and no running agent for the next hop gives 0.
int forwardORVADataXBarTxRxMessage(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr || message->length < ORVA_ROUTED_HEADER_BYTES) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    ORVADataXBarNetwork* network = networkOf(agent->crossbar);
    ORVADataXBarTxRxAgentTable* table = agent->crossbar.ops && agent->crossbar.ops->getTxRxAgentTable
                                            ? agent->crossbar.ops->getTxRxAgentTable(agent->crossbar.context)
                                            : nullptr;
    if (network == nullptr || table == nullptr) return -1;
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, message->data, sizeof r);
    ORVADataXBarRoute route{};
    if (findORVADataXBarRoute(network, r.destination, &route) != 0 || route.pathId == -1) return -1;
    r.pathId = route.pathId;
    // Forwarded messages leave with their frame, so the next node on a stream reads a frame.
    r.framed = 1;
    std::memcpy(message->data, &r, sizeof r);
    return writeORVADataXBarTxRxAgentOf(table, agent->localAddress, route.nextHop, message);
}

namespace {

// A received message (phy form) for this agent: checked and converted as the read operation
// does, then to flow control or forwarded, as the receive thread does.
int dispatchReceived(ORVADataXBarTxRxAgent* agent, ORVADataXBarMessage* m) {
    const int32_t length = m->length;
    if (length < ORVA_PHY_LONG_HEADER_BYTES) return -1;
    if (checkORVADataXBarTxRxAddressing(m->data, agent) != 0) {
        ORVADataXBarTxRxAgentTable* table = agent->crossbar.ops && agent->crossbar.ops->getTxRxAgentTable
                                                ? agent->crossbar.ops->getTxRxAgentTable(agent->crossbar.context)
                                                : nullptr;
        if (table != nullptr) countORVALoss(&table->refused, kDataXBarTxRxAgentSource, "a received frame failed the addressing check");
        return -1;
    }
    const ORVAPhyMessageHeader h = loadPhyHeader(m->data);
    // Counted before the conversion and before delivery, so the path is renewed even when the
    // message cannot be forwarded afterwards.
    if (h.pathId >= 0) countORVADataXBarTraffic(&agent->traffic, h.addressing[0], h.pathId, false);
    if (fromORVAPhyMessageHeader(m->data, m->data) != 0) return -1;
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, m->data, sizeof r);
    if (r.destination == agent->localAddress) {
        agent->crossbar.ops->writeFlowControl(agent->crossbar.context, 0, m);
    } else {
        // The result is not looked at: a message without a route or next-hop agent is dropped, and
        // the frame still counts as consumed.
        agent->forward(agent, m);
    }
    return length;
}

}  // namespace

// Called by the channel on the pump's thread with the agent as context. It refuses the message
// while the agent is not running, which covers a pump that got in just before the stop removed the
// consumer.
int consumeORVADataXBarTxRxMessage(void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<ORVADataXBarTxRxAgent*>(context);
    if (agent == nullptr || message == nullptr || message->data == nullptr || agent->running.load() != 1 ||
        !hasFlowControl(agent)) {
        return -1;
    }
    return dispatchReceived(agent, message);
}

// Ends at once when the crossbar has no phy or no flow control, so a started agent may have no
// receive thread at work.
uint32_t runORVADataXBarTxRxReceive(void* argument) {
    auto* agent = static_cast<ORVADataXBarTxRxAgent*>(argument);
    if (agent == nullptr || phyOf(agent) == nullptr || !hasFlowControl(agent)) return 0;
    std::vector<uint8_t> buffer(kBufferBytes);
    while (agent->running.load() == 1) {
        // Cleared before each read, so that a short message is not followed by bytes of the one
        // before.
        std::fill(buffer.begin(), buffer.end(), 0);
        ORVADataXBarMessage m{nullptr, buffer.data(), kReadCapacity};
        const int length = agent->read(agent, 0, &m);
        // Failed, refused and empty reads all come back here, and the loop tests the running flag
        // again. This is how the wake-up of a stop ends the thread.
        if (length <= 0) continue;
        ORVADataXBarRoutedHeader r;
        std::memcpy(&r, buffer.data(), sizeof r);
        if (r.destination == agent->localAddress) {
            agent->crossbar.ops->writeFlowControl(agent->crossbar.context, 0, &m);
        } else {
            agent->forward(agent, &m);
        }
    }
    return 0;
}

uint32_t runORVADataXBarTxRxTransmit(void* argument) {
    auto* agent = static_cast<ORVADataXBarTxRxAgent*>(argument);
    if (agent == nullptr || phyOf(agent) == nullptr || !hasFlowControl(agent)) return 0;
    ORVASocketAddress* address = nullptr;
    const uint32_t any = 0;
    // The address record is allocated once for the life of the thread and freed after the loop.
    if (setORVAPhyMessageAddress(&address, &any, 0) != 0) return 0;
    std::vector<uint8_t> buffer(kBufferBytes);
    while (agent->running.load() == 1) {
        std::fill(buffer.begin(), buffer.end(), 0);
        // The message is built anew in each round, because a read changes it:
        // takeORVADataXBarGroupAddress may set its address to null and shorten its length. The
        // thread's own pointer keeps the record for the next round.
        ORVADataXBarMessage m{address, buffer.data(), kReadCapacity};
        const int length = agent->read(agent, 1, &m);
        if (length <= 0) continue;
        // The header is read before the send, since the phy encodes in place and the buffer cannot
        // be relied on afterwards.
        const ORVAPhyMessageHeader h = loadPhyHeader(buffer.data());
        ORVAPhy* phy = phyOf(agent);
        if (phy == nullptr || phy->send == nullptr) continue;
        if (phy->send(phy, -1, &m) > 0 && h.pathId >= 0) {
            countORVADataXBarTraffic(&agent->traffic, h.addressing[1], h.pathId, true);
        }
    }
    std::free(address);
    return 0;
}

// ---- table --------------------------------------------------------------------------------

int initORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table, const ORVADataXBarCrossbarRef* crossbar) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    if (initORVARecursiveMutex(&table->lock) != 0) return -1;
    std::fill(std::begin(table->slots), std::end(table->slots), nullptr);
    table->procedure = runORVADataXBarTxRxHousekeeping;
    table->housekeepingThread = nullptr;
    // The reference is copied, so the caller's need not outlive this call. Without one the table
    // works with empty operations, and housekeeping then finds idle agents but closes none.
    table->crossbar = crossbar != nullptr ? *crossbar : ORVADataXBarCrossbarRef{};
    // Set here and not at the start, because the housekeeping loop ends as soon as it reads
    // anything but 1.
    table->running.store(1);
    return 0;
}

int startORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    return startORVANamedThread(&table->housekeepingThread,
                                table->procedure ? table->procedure : runORVADataXBarTxRxHousekeeping, table,
                                "txrx-house");
}

// Ends the housekeeping thread only; the agents stay in their slots and keep running. The flag is
// cleared before the wake-up, so the thread finds it 0 when its sleep is cut short. A second call
// returns 0.
int stopORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    if (table->running.exchange(0) == 0) return 0;
    wakeORVAStopSleep(&table->stopSleep);
    return joinORVAThread(table->housekeepingThread);
}

int releaseORVADataXBarTxRxAgentTable(ORVADataXBarTxRxAgentTable* table) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // Housekeeping ends first, so that no pass asks for an agent to be closed while the slots are
    // being emptied.
    int rc = stopORVADataXBarTxRxAgentTable(table);
    // Every agent leaves its slot and is told to stop before any of them is waited for: the
    // wake-ups of all their threads overlap, where stopping one agent after another would add
    // up one wake-up latency per agent (two threads each, one agent per client). Then each is
    // joined, released (its paths stopped, its service address given back) and freed, with
    // the table lock not held.
    std::vector<ORVADataXBarTxRxAgent*> taken;
    if (table->lock != nullptr) {  // none after an earlier release
        MutexHold hold(&table->lock);
        for (ORVADataXBarTxRxAgent*& slot : table->slots) {
            if (slot == nullptr) continue;
            taken.push_back(slot);
            slot = nullptr;
        }
    }
    std::vector<bool> told(taken.size(), false);
    for (size_t i = 0; i < taken.size(); ++i) {
        // Only an initialised agent has a channel and threads (as removeORVADataXBarTxRxAgent).
        if (taken[i]->channel.write != nullptr) told[i] = tellAgentToStop(taken[i], &rc);
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        ORVADataXBarTxRxAgent* agent = taken[i];
        if (agent->channel.write != nullptr) {
            // The join has to happen here: the stop inside the release finds running already 0 and
            // returns without waiting, so the channel would otherwise be freed under threads that
            // still read it.
            if (told[i]) rc |= joinAgentThreads(agent);
            rc |= releaseORVADataXBarTxRxAgent(agent);
        }
        delete agent;
    }
    rc |= destroyORVARecursiveMutex(&table->lock) != 0 ? 0 : -1;
    rc |= closeORVAThread(table->housekeepingThread);
    table->housekeepingThread = nullptr;
    return rc;
}

// The lock is released on return, so the slot number can be out of date by the time the caller
// uses it.
int findORVADataXBarTxRxAgentSlot(ORVADataXBarTxRxAgentTable* table, int32_t local, int32_t neighbor) {
    if (table == nullptr || table->lock == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    MutexHold hold(&table->lock);
    return findSlotUnlocked(table, local, neighbor);
}

// Puts a new agent into the lowest free slot, or returns null when the pair is already present or
// the table is full. The table owns the agent. Others can find it at once, but
// writeORVADataXBarTxRxAgentOf passes it over until its initialisation has set running to 1.
ORVADataXBarTxRxAgent* acquireORVADataXBarTxRxAgent(ORVADataXBarTxRxAgentTable* table, int32_t local, int32_t neighbor) {
    if (table == nullptr || table->lock == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return nullptr;
    }
    MutexHold hold(&table->lock);
    if (findSlotUnlocked(table, local, neighbor) >= 0) return nullptr;
    for (int32_t i = 0; i < ORVA_TXRX_AGENTS; ++i) {
        if (table->slots[i] != nullptr) continue;
        auto* agent = new ORVADataXBarTxRxAgent{};
        agent->slotId = i;
        agent->localAddress = local;
        agent->neighborAddress = neighbor;
        table->slots[i] = agent;
        return agent;
    }
    return nullptr;
}

// The pointer is not protected after the return: the agent is deleted when its slot is removed, so
// the caller has to rule that out while using it.
ORVADataXBarTxRxAgent* getORVADataXBarTxRxAgent(ORVADataXBarTxRxAgentTable* table, int32_t slot) {
    if (table == nullptr || table->lock == nullptr || slot < 0 || slot >= ORVA_TXRX_AGENTS) return nullptr;
    MutexHold hold(&table->lock);
    return table->slots[slot];
}

// Must not be called with the table lock held or from one of the agent's threads. It joins those
// threads, and a receive thread that is forwarding a message may itself be waiting for the table
// lock.
int removeORVADataXBarTxRxAgent(ORVADataXBarTxRxAgentTable* table, int32_t slot) {
    if (table == nullptr || table->lock == nullptr || slot < 0 || slot >= ORVA_TXRX_AGENTS) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    ORVADataXBarTxRxAgent* agent;
    {
        MutexHold hold(&table->lock);
        // Reading and clearing the slot under one hold means that of two removals at the same time
        // only one gets the agent and deletes it; the other finds null and returns -1.
        agent = table->slots[slot];
        table->slots[slot] = nullptr;
    }
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // Out of the table: nobody finds it any more, so it can be stopped without the lock.
    int rc = 0;
    if (agent->channel.write != nullptr) {
        rc |= stopORVADataXBarTxRxAgent(agent);
        rc |= releaseORVADataXBarTxRxAgent(agent);
    }
    delete agent;
    return rc;
}

// Returns the length sent, 0 when there is no running agent for the pair, and -1 on failure.
int writeORVADataXBarTxRxAgentOf(ORVADataXBarTxRxAgentTable* table, int32_t local, int32_t neighbor,
                                 ORVADataXBarMessage* message) {
    if (table == nullptr || table->lock == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // Held through the whole send. An agent has to leave its slot under this lock before it is
    // stopped and deleted, so it cannot vanish while it transmits; in return, other users of the
    // table wait until the send is done.
    MutexHold hold(&table->lock);
    const int32_t slot = findSlotUnlocked(table, local, neighbor);
    if (slot < 0) return 0;
    ORVADataXBarTxRxAgent* agent = table->slots[slot];
    if (agent->running.load() != 1) return 0;  // not initialised yet
    return transmitORVADataXBarTxRxMessage(agent, message);
}

int runORVADataXBarTxRxHousekeepingPass(ORVADataXBarTxRxAgentTable* table) {
    if (table == nullptr || table->lock == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarTxRxAgentSource);
        return -1;
    }
    // Idle agents are only noted under the lock and closed after it is released, because closing
    // one can mean joining a thread that is waiting for this lock.
    std::vector<std::pair<int32_t, int32_t>> idle;
    {
        MutexHold hold(&table->lock);
        for (ORVADataXBarTxRxAgent* agent : table->slots) {
            if (agent == nullptr || agent->running.load() != 1) continue;
            // The ageing comes first in the condition because it must run for each running agent:
            // it also sends the periodic reports that keep routes alive. The age test then spares
            // an agent younger than one traffic period that has not carried anything yet.
            if (ageORVADataXBarTraffic(&agent->traffic) == 0 &&
                hasORVAElapsedUs(&agent->started, agent->traffic.periodUs) == 1) {
                idle.emplace_back(agent->localAddress, agent->neighborAddress);
            }
        }
    }
    const ORVADataXBarCrossbarRef& c = table->crossbar;
    int rc = 0;
    for (const auto& [local, neighbor] : idle) {
        // The agent is named by its addresses and not by slot or pointer, since it may have been
        // removed and its slot reused after the lock was released.
        if (c.ops != nullptr && c.ops->closeTxRxAgent != nullptr) rc |= c.ops->closeTxRxAgent(c.context, local, neighbor);
    }
    return rc;
}

uint32_t runORVADataXBarTxRxHousekeeping(void* argument) {
    auto* table = static_cast<ORVADataXBarTxRxAgentTable*>(argument);
    if (table == nullptr) return 0;
    while (table->running.load() == 1) {
        // The result is not needed: an agent that could not be closed and is still idle is found
        // again by the next pass.
        runORVADataXBarTxRxHousekeepingPass(table);
        sleepORVAWhileRunning(&table->stopSleep, table->running, ORVA_TXRX_HOUSEKEEPING_US);
    }
    return 0;
}
