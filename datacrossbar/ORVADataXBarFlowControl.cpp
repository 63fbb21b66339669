#include "ORVADataXBarFlowControl.h"

#include "CSLog.h"
#include "ORVADataXBar.h"
#include "ORVADataXBarTxRxAgent.h"
#include "ORVAPhyFrame.h"
#include "ORVARateLimit.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>
#include <cstring>

namespace {

const char* const kDataXBarFlowControlSource = "ORVADataXBarFlowControl";

struct MutexHold {
    ORVARecursiveMutex* m;
    explicit MutexHold(ORVARecursiveMutex* mutex) : m(mutex) { lockORVARecursiveMutex(m); }
    ~MutexHold() { unlockORVARecursiveMutex(m); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
};

typedef std::shared_ptr<ORVADataXBarConnection> ConnectionRef;
typedef std::shared_ptr<ORVADataXBarConnectionHandshake> HandshakeRef;

bool ready(const ORVADataXBarFlowControl* f) { return f != nullptr && f->lock != nullptr && f->handshakeLock != nullptr; }

// Ids run 0, 1, 2, ... up to the table size, then on from the last one issued to the next free
// one, round the table. An id given back is the last to be issued again: a late reply or refusal
// for a connection that ended (its client closed while its session was being opened) finds no
// connection rather than reaching the next client's.
template <typename T>
int32_t takeId(std::vector<std::shared_ptr<T>>& slots, int32_t& next) {
    const int32_t size = static_cast<int32_t>(slots.size());
    for (int32_t k = 0; k < size; ++k) {
        const int32_t id = (next + k) % size;
        if (!slots[static_cast<size_t>(id)]) {
            next = (id + 1) % size;
            return id;
        }
    }
    return -1;
}

// Flow-control lock held.
ORVADataXBarConnection* connectionOf(ORVADataXBarFlowControl* f, int32_t id) {
    if (id < 0 || id >= static_cast<int32_t>(f->connections.size())) return nullptr;
    return f->connections[static_cast<size_t>(id)].get();
}
ORVADataXBarDestination* destinationOf(ORVADataXBarFlowControl* f, int32_t id) {
    if (id < 0 || id >= static_cast<int32_t>(f->destinations.size())) return nullptr;
    return f->destinations[static_cast<size_t>(id)].get();
}

// Handshake lock held.
HandshakeRef handshakeOf(ORVADataXBarFlowControl* f, int32_t connection) {
    for (const HandshakeRef& h : f->handshakes) {
        if (h && h->connection == connection) return h;
    }
    return nullptr;
}
bool removeHandshake(ORVADataXBarFlowControl* f, int32_t connection) {
    for (HandshakeRef& h : f->handshakes) {
        if (h && h->connection == connection) {
            h.reset();
            return true;
        }
    }
    return false;
}

void signalHandshake(ORVADataXBarConnectionHandshake* h, int32_t value) {
    lockORVAExclusive(&h->event);
    setORVAEventValue(&h->event, value);
    broadcastORVAEvent(&h->event);
    unlockORVAExclusive(&h->event);
}

// Flow-control lock held: the route a connection's messages take.
int resolveRoute(ORVADataXBarFlowControl* f, const ORVADataXBarConnection* c, ORVADataXBarRoute* out) {
    ORVADataXBarNetwork* network = getORVADataXBarNetwork(f->crossbar);
    if (network == nullptr) return -1;
    if ((c->flags & ORVA_CONNECTION_EXPLICIT_ROUTE) != 0) {
        std::vector<ORVADataXBarRoute> routes;
        collectORVADataXBarRoutes(network, c->route.destination, &routes);
        for (const ORVADataXBarRoute& r : routes) {
            if (r.nextHop == c->route.nextHop && r.pathId == c->route.pathId) {
                *out = r;
                return 0;
            }
        }
        return -1;
    }
    return findORVADataXBarRoute(network, c->remote, out) == 0 ? 0 : -1;
}

// The connection's deliver operation: into queue 0 of the owner's channel.
int deliverToOwner(ORVADataXBarConnection* c, int32_t, ORVADataXBarMessage* message) {
    readLockORVARWLock(&c->ownerLock);
    ORVAPhyChannel* channel = c->ownerChannel;
    const int rc = channel != nullptr ? writeORVAPhyChannel(channel, 0, message) : -1;
    readUnlockORVARWLock(&c->ownerLock);
    if (channel != nullptr) c->life = ORVA_CONNECTION_LIFE;
    return rc;
}

// The connection's fetch operation: the next message of the owner's channel. The read may block
// on the owner's channel, so the owner lock is held only to take the channel and announce the
// fetch; an owner change interrupts the read and waits for the count to fall (drainFetches).
//
// While the read waits on the empty channel, it reads the path the connection's data last came
// in on itself (a helper of the path), and when it sleeps, it sleeps in a poll of that path's
// socket: the answer then goes from the socket into this channel on this thread, with no
// hand-off from the path's receive pump (whose wake-up would come on top of this thread's).
int lookOnPath(void* context) {
    auto* help = static_cast<ORVAPhyPathHelp*>(context);
    if (help->path == nullptr && beginORVAPhyPathHelp(help->phy, help->handle.pathId, help) != 0) return -1;
    const int r = helpORVAPhyPathReceive(help);
    if (r < 0) endORVAPhyPathHelp(help);
    return r;
}
int pathSocket(void* context) {
    auto* help = static_cast<ORVAPhyPathHelp*>(context);
    if (help->path == nullptr && beginORVAPhyPathHelp(help->phy, help->handle.pathId, help) != 0) return -1;
    const int fd = getORVAPhyPathHelpDescriptor(help);
    if (fd < 0) endORVAPhyPathHelp(help);
    return fd;
}
void endLookOnPath(void* context) { endORVAPhyPathHelp(static_cast<ORVAPhyPathHelp*>(context)); }

int fetchFromOwner(ORVADataXBarConnection* c, int32_t, ORVADataXBarMessage* message) {
    readLockORVARWLock(&c->ownerLock);
    ORVAPhyChannel* channel = c->ownerChannel;
    if (channel != nullptr) c->fetching.fetch_add(1);
    readUnlockORVARWLock(&c->ownerLock);
    if (channel == nullptr) {
        if (message != nullptr) message->length = 0;
        return -1;
    }
    ORVAPhyPathHelp help;
    help.phy = c->phy;
    help.handle.pathId = c->inPath.load(std::memory_order_relaxed);
    const ORVAPhyChannelHelper helper{lookOnPath, endLookOnPath, &help, pathSocket};
    const int rc = readORVAPhyChannelHelped(channel, 0, message, help.phy != nullptr && help.handle.pathId >= 0 ? &helper : nullptr);
    c->fetching.fetch_sub(1);
    return rc;
}

// After the owner channel of a connection was replaced (under the owner lock): interrupts the
// reads still waiting in the old channel until no fetch is left in it. No flow-control lock
// may be held: a delivery on another thread needs it. Each fetch announced itself before the
// channel was replaced and leaves at its next interrupt, so this ends.
void drainFetches(ORVADataXBarConnection* c, ORVAPhyChannel* old) {
    if (old == nullptr) return;
    while (c->fetching.load() > 0) {
        interruptORVAPhyChannel(old);
        sleepORVAUs(200);
    }
}

// A received message that does not come from where its connection says: counted and refused.
int refuseORVADataXBarMessage(ORVADataXBarFlowControl* f) {
    countORVALoss(&f->refused, kDataXBarFlowControlSource, "a received message's addressing did not match its connection");
    return -1;
}

int32_t wordAt(const uint8_t* p, int32_t index) {
    int32_t w;
    std::memcpy(&w, p + index * 4, 4);
    return w;
}

int handleRequest(ORVADataXBarFlowControl* f, int32_t connection, const uint8_t* payload, int32_t length);
void sayUnansweredClientClose(ORVADataXBarFlowControl* f, int32_t connection, int32_t pathId, uint32_t generation,
                              uint32_t ipv4, uint16_t port);
int handleAccept(ORVADataXBarFlowControl* f, const uint8_t* payload, int32_t length);
int handleDisconnectOrKeepAlive(ORVADataXBarFlowControl* f, int32_t connection, const uint8_t* payload,
                                int32_t length, bool disconnect);

}  // namespace

// ---- life ---------------------------------------------------------------------------------

int initORVADataXBarFlowControl(ORVADataXBarFlowControl* flow, const ORVADataXBarFlowControlSettings* settings) {
    if (flow == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    const ORVADataXBarFlowControlSettings s = settings != nullptr ? *settings : ORVADataXBarFlowControlSettings{};
    if (initORVARecursiveMutex(&flow->lock) != 0) return -1;
    if (initORVARecursiveMutex(&flow->handshakeLock) != 0) {
        destroyORVARecursiveMutex(&flow->lock);
        flow->lock = nullptr;
        return -1;
    }
    const ORVAPhyChannelSettings cs{0, 0, 0, 0, ORVA_CHANNEL_MODE_BOTH, ORVA_CHANNEL_BLOCKING, 1000000};
    if (initORVAPhyChannel(&flow->channel, &cs) != 0) {
        releaseORVAPhyChannel(&flow->channel);
        destroyORVARecursiveMutex(&flow->handshakeLock);
        destroyORVARecursiveMutex(&flow->lock);
        flow->lock = flow->handshakeLock = nullptr;
        return -1;
    }
    const int32_t destinations = s.destinationMaximum > 0
                                     ? s.destinationMaximum
                                     : (s.destinationCapacity > 0 ? s.destinationCapacity : ORVA_FLOW_DESTINATIONS);
    const int32_t connections =
        s.connectionMaximum > 0
            ? s.connectionMaximum
            : ORVA_FLOW_CONNECTIONS_PER_DESTINATION *
                  (s.destinationCapacity > 0 ? s.destinationCapacity : ORVA_FLOW_DESTINATIONS);
    flow->ownAddress = s.ownAddress;
    flow->crossbar = s.crossbar;
    flow->destinations.assign(static_cast<size_t>(destinations), nullptr);
    flow->destinationsIssued = 0;
    flow->connections.assign(static_cast<size_t>(connections), nullptr);
    flow->connectionsIssued = 0;
    flow->peerMemos.assign(static_cast<size_t>(connections), ORVADataXBarConnectionPeerMemo{});
    flow->handshakes.assign(ORVA_FLOW_HANDSHAKES, nullptr);
    getORVATime(&flow->lastKeepAlive);
    flow->write = writeORVADataXBarFlowControl;
    flow->read = readORVADataXBarFlowControl;
    flow->procedure = nullptr;
    flow->receiveThread = flow->transmitThread = flow->housekeepingThread = nullptr;
    flow->running.store(1);
    return 0;
}

int startORVADataXBarFlowControl(ORVADataXBarFlowControl* flow) {
    if (!ready(flow)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    ORVAThreadProc p = flow->procedure;
    if (flow->rateLimitWake == 0) {
        flow->rateLimitWake = addORVASenderRateLimitWake(
            [](void* f) { wakeORVAStopSleepForWork(&static_cast<ORVADataXBarFlowControl*>(f)->stopSleep); }, flow);
    }
    if (startORVANamedThread(&flow->receiveThread, p ? p : runORVADataXBarFlowControlReceive, flow, "xbar-flow-rx") != 0) return -1;
    if (startORVANamedThread(&flow->transmitThread, p ? p : runORVADataXBarFlowControlTransmit, flow, "xbar-flow-tx") != 0) return -1;
    if (startORVANamedThread(&flow->housekeepingThread, p ? p : runORVADataXBarFlowControlHousekeeper, flow,
                             "xbar-flow-house") != 0) {
        return -1;
    }
    return 0;
}

int stopORVADataXBarFlowControl(ORVADataXBarFlowControl* flow) {
    if (flow == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    // No wake reaches the flow once it is stopping (nor after its release).
    removeORVASenderRateLimitWake(flow->rateLimitWake);
    flow->rateLimitWake = 0;
    if (flow->running.exchange(0) == 0) return 0;
    wakeORVAStopSleep(&flow->stopSleep);
    if (flow->channel.wake != nullptr) wakeORVAPhyChannel(&flow->channel);
    joinORVAThread(flow->receiveThread);
    joinORVAThread(flow->transmitThread);
    joinORVAThread(flow->housekeepingThread);
    // Its housekeeper says held-back lines only once their windows end, and no longer runs:
    // what the limits still hold back (whatever window it is in) is said now, not lost at exit.
    flushORVASenderRateLimits(true);
    return 0;
}

int releaseORVADataXBarFlowControl(ORVADataXBarFlowControl* flow) {
    if (flow == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    int rc = stopORVADataXBarFlowControl(flow);
    if (flow->lock != nullptr) {
        MutexHold hold(&flow->lock);
        if (flow->handshakeLock != nullptr) {
            MutexHold inner(&flow->handshakeLock);
            flow->handshakes.clear();
        }
        flow->connections.clear();
        flow->destinations.clear();
    }
    if (flow->handshakeLock != nullptr) rc |= destroyORVARecursiveMutex(&flow->handshakeLock) != 0 ? 0 : -1;
    if (flow->lock != nullptr) rc |= destroyORVARecursiveMutex(&flow->lock) != 0 ? 0 : -1;
    flow->lock = flow->handshakeLock = nullptr;
    if (flow->channel.read != nullptr) rc |= releaseORVAPhyChannel(&flow->channel);
    closeORVAThread(flow->receiveThread);
    closeORVAThread(flow->transmitThread);
    closeORVAThread(flow->housekeepingThread);
    flow->receiveThread = flow->transmitThread = flow->housekeepingThread = nullptr;
    flow->write = flow->read = nullptr;
    return rc;
}

// ---- connections --------------------------------------------------------------------------

int32_t createORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t destination, int32_t localValue,
                                     int32_t peerValue) {
    if (!ready(flow)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    // The destination record for (own address, destination), found or made.
    int32_t destinationId = -1;
    for (const auto& d : flow->destinations) {
        if (d && d->source == flow->ownAddress && d->destination == destination) destinationId = d->id;
    }
    bool madeDestination = false;
    if (destinationId < 0) {
        destinationId = takeId(flow->destinations, flow->destinationsIssued);
        if (destinationId < 0) return -1;
        auto d = std::make_shared<ORVADataXBarDestination>();
        d->id = destinationId;
        d->source = flow->ownAddress;
        d->destination = destination;
        d->connections.reserve(ORVA_FLOW_CONNECTIONS_PER_DESTINATION);
        flow->destinations[static_cast<size_t>(destinationId)] = d;
        madeDestination = true;
    }
    ORVADataXBarDestination* d = destinationOf(flow, destinationId);
    auto undoDestination = [&] {
        if (madeDestination) flow->destinations[static_cast<size_t>(destinationId)].reset();
    };
    if (static_cast<int32_t>(d->connections.size()) >= ORVA_FLOW_CONNECTIONS_PER_DESTINATION) {
        undoDestination();
        return -1;
    }
    const int32_t id = takeId(flow->connections, flow->connectionsIssued);
    if (id < 0) {
        undoDestination();
        return -1;
    }
    MutexHold handshakeHold(&flow->handshakeLock);
    auto slot = std::find(flow->handshakes.begin(), flow->handshakes.end(), nullptr);
    if (slot == flow->handshakes.end() || handshakeOf(flow, id)) {
        undoDestination();
        return -1;
    }
    auto c = std::make_shared<ORVADataXBarConnection>();
    c->flags = ORVA_CONNECTION_FRAMED;
    c->requestedServiceType = ORVA_DEFAULT_SERVICE_TYPE;
    c->id = id;
    c->destinationId = destinationId;
    c->remote = destination;
    c->peerConnection = -1;
    c->localValue = localValue;
    c->peerValue = peerValue;
    c->deliver = deliverToOwner;
    c->fetch = fetchFromOwner;
    c->phy = flow->crossbar != nullptr ? &flow->crossbar->phy : nullptr;
    c->ownerId = -1;
    c->ownerChannel = nullptr;
    initORVARWLock(&c->ownerLock);
    c->up = 0;
    c->life = ORVA_CONNECTION_LIFE;
    c->unroutable = 0;
    flow->connections[static_cast<size_t>(id)] = c;
    if (static_cast<size_t>(id) < flow->peerMemos.size())
        flow->peerMemos[static_cast<size_t>(id)] = ORVADataXBarConnectionPeerMemo{destination, 0, 0, false};
    d->connections.insert(std::upper_bound(d->connections.begin(), d->connections.end(), id), id);
    auto h = std::make_shared<ORVADataXBarConnectionHandshake>();
    h->connection = id;
    initORVAEvent(&h->event);
    setORVAEventValue(&h->event, 0);
    h->state.store(ORVA_FLOW_CREATED);
    getORVATime(&h->time);
    *slot = h;
    // The housekeeper may be asleep with nothing to keep: the new record is its work now.
    wakeORVAStopSleepForWork(&flow->stopSleep);
    return id;
}

int closeORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    int32_t handle = -1;
    ConnectionRef keep;
    ORVAPhyChannel* old = nullptr;
    // A UI client's connection that closes with no session and no request of its taken up yet
    // (its client left right after sending, or the service ends): looked at once the lock is let go.
    bool unanswered = false;
    int32_t clientPath = -1;
    uint32_t clientGeneration = 0, clientIPv4 = 0;
    uint16_t clientPort = 0;
    {
        MutexHold hold(&flow->lock);
        ORVADataXBarConnection* c = connectionOf(flow, connection);
        if (c == nullptr) {
            CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
            return -1;
        }
        if (c->closed == 0) {
            unanswered = c->nudePeerIPv4 != 0 && c->clientPathId >= 0 && c->ownerId == -1 && !c->nudeRequested;
            clientPath = c->clientPathId;
            clientGeneration = c->clientGeneration;
            clientIPv4 = c->nudePeerIPv4;
            clientPort = c->nudePeerPort;
            c->closed = 1;
            ORVADataXBarDestination* d = destinationOf(flow, c->destinationId);
            if (d != nullptr) {
                auto at = std::find(d->connections.begin(), d->connections.end(), connection);
                if (at != d->connections.end()) d->connections.erase(at);
                if (d->connections.empty()) removeORVADataXBarDestination(flow, d->source, d->destination);
            }
        }
        {
            MutexHold handshakeHold(&flow->handshakeLock);
            removeHandshake(flow, connection);
        }
        if (c->ownerId != -1) {
            // The record stays until its owner lets go (its stop clears the owner and
            // disconnects the connection).
            handle = c->ownerId;
        } else {
            writeLockORVARWLock(&c->ownerLock);
            old = c->ownerChannel;
            c->ownerChannel = nullptr;
            writeUnlockORVARWLock(&c->ownerLock);
            resetORVARWLockReaders(&c->ownerLock);
            keep = flow->connections[static_cast<size_t>(connection)];
            flow->connections[static_cast<size_t>(connection)].reset();
        }
    }
    if (unanswered) sayUnansweredClientClose(flow, connection, clientPath, clientGeneration, clientIPv4, clientPort);
    if (keep) {
        // A reader waiting for this connection's next message would wait for nothing.
        drainFetches(keep.get(), old);
        return 0;
    }
    // Outside the flow-control lock: the service's close takes the service's own locks.
    return closeORVADataXBarSession(flow->crossbar, handle);
}

int closeORVADataXBarConnectionOf(ORVADataXBarFlowControl* flow, int32_t connection, int32_t destination) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    {
        MutexHold hold(&flow->lock);
        const ORVADataXBarConnection* c = connectionOf(flow, connection);
        if (c == nullptr || c->remote != destination) return 0;
    }
    return closeORVADataXBarConnection(flow, connection);
}

int disconnectORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    int32_t handle = -1;
    {
        MutexHold hold(&flow->lock);
        ORVADataXBarConnection* c = connectionOf(flow, connection);
        if (c == nullptr) return 0;
        handle = c->ownerId;
        if (handle == -1) {
            sendORVADataXBarDisconnect(flow, connection);
            closeORVADataXBarConnection(flow, connection);
            return 0;
        }
    }
    return closeORVADataXBarSession(flow->crossbar, handle);
}

int disconnectORVADataXBarOwnedConnection(ORVADataXBarFlowControl* flow, int32_t connection, int32_t ownerId) {
    if (!ready(flow) || connection < 0 || ownerId == -1) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    ConnectionRef keep;
    ORVAPhyChannel* old = nullptr;
    {
        // One hold of the lock from the owner check to the close: a session's opener that marks
        // the connection as its session's (setORVADataXBarConnectionOwnerId, late on a loaded
        // machine) finds it either still owned (the same owner) or gone, never let go and open.
        MutexHold hold(&flow->lock);
        ORVADataXBarConnection* c = connectionOf(flow, connection);
        if (c == nullptr) return -1;
        if (c->ownerId != ownerId) return -2;
        keep = flow->connections[static_cast<size_t>(connection)];
        writeLockORVARWLock(&c->ownerLock);
        old = c->ownerChannel;
        c->ownerId = -1;
        c->ownerChannel = nullptr;
        writeUnlockORVARWLock(&c->ownerLock);
        sendORVADataXBarDisconnect(flow, connection);
        closeORVADataXBarConnection(flow, connection);
    }
    // The owner may free its channel once this returns: no fetch may still be in it.
    drainFetches(keep.get(), old);
    return 0;
}

int removeORVADataXBarDestination(ORVADataXBarFlowControl* flow, int32_t source, int32_t destination) {
    if (!ready(flow)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    std::vector<int32_t> ids;
    {
        MutexHold hold(&flow->lock);
        auto it = std::find_if(flow->destinations.begin(), flow->destinations.end(), [&](const auto& d) {
            return d && d->source == source && d->destination == destination;
        });
        if (it == flow->destinations.end()) return -1;
        ids = (*it)->connections;
        it->reset();
    }
    int rc = 0;
    for (int32_t id : ids) rc |= closeORVADataXBarConnection(flow, id);
    return rc;
}

int setORVADataXBarFlowControlOwner(ORVADataXBarFlowControl* flow, int32_t connection,
                                    const ORVADataXBarConnectionOwner* owner) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    ConnectionRef c;
    ORVAPhyChannel* old = nullptr;
    ORVAPhyChannel* now = nullptr;
    {
        MutexHold hold(&flow->lock);
        if (connectionOf(flow, connection) == nullptr) return -1;
        c = flow->connections[static_cast<size_t>(connection)];
        writeLockORVARWLock(&c->ownerLock);
        old = c->ownerChannel;
        c->ownerId = owner != nullptr ? owner->ownerId : -1;
        c->ownerChannel = owner != nullptr ? owner->channel : nullptr;
        now = c->ownerChannel;
        writeUnlockORVARWLock(&c->ownerLock);
    }
    // The old owner may free its channel once this returns: no fetch may still be in it.
    if (old != now) drainFetches(c.get(), old);
    return 0;
}

int setORVADataXBarConnectionOwnerId(ORVADataXBarFlowControl* flow, int32_t connection, int32_t ownerId) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr) return -1;
    writeLockORVARWLock(&c->ownerLock);
    c->ownerId = ownerId;
    writeUnlockORVARWLock(&c->ownerLock);
    return 0;
}

int markORVADataXBarNudePending(ORVADataXBarFlowControl* flow, int32_t connection, int32_t pathId,
                                uint32_t generation, uint32_t ipv4, uint16_t port) {
    if (!ready(flow) || connection < 0 || pathId < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    {
        MutexHold hold(&flow->lock);
        ORVADataXBarConnection* c = connectionOf(flow, connection);
        if (c == nullptr) return -1;
        c->nudePathId = pathId;
        c->nudeGeneration = generation;
        c->clientPathId = pathId;
        c->clientGeneration = generation;
        c->nudePeerIPv4 = ipv4;
        c->nudePeerPort = port;
        if (static_cast<size_t>(connection) < flow->peerMemos.size()) {
            flow->peerMemos[static_cast<size_t>(connection)].ipv4 = ipv4;
            flow->peerMemos[static_cast<size_t>(connection)].port = port;
        }
        getORVATime(&c->nudeAccepted);
        c->nudeOrder = ++flow->nudeTaken;
    }
    // Its session-request time-out is the housekeeper's work now.
    wakeORVAStopSleepForWork(&flow->stopSleep);
    return 0;
}

int32_t countORVADataXBarNudePending(ORVADataXBarFlowControl* flow, uint32_t ipv4) {
    if (!ready(flow)) return 0;
    MutexHold hold(&flow->lock);
    int32_t n = 0;
    for (const ConnectionRef& c : flow->connections) {
        if (c && c->closed == 0 && c->nudePathId >= 0 && c->ownerId == -1 && !c->nudeRequested &&
            c->nudePeerIPv4 == ipv4) {
            ++n;
        }
    }
    return n;
}

int32_t getORVADataXBarConnectionOwnerId(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow) || connection < 0) return -1;
    MutexHold hold(&flow->lock);
    const ORVADataXBarConnection* c = connectionOf(flow, connection);
    return c == nullptr || c->closed != 0 ? -1 : c->ownerId;
}

int32_t getORVADataXBarConnectionPeer(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    ORVADataXBarDestination* d = c != nullptr ? destinationOf(flow, c->destinationId) : nullptr;
    if (d == nullptr || c->closed != 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    return d->destination;
}

int getORVADataXBarConnectionFramed(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow) || connection < 0) return -1;
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr) return -1;
    return (c->flags & ORVA_CONNECTION_FRAMED) != 0 ? 1 : 0;
}

bool getORVADataXBarConnectionPeerMemo(ORVADataXBarFlowControl* flow, int32_t connection,
                                       ORVADataXBarConnectionPeerMemo* out) {
    if (!ready(flow) || connection < 0 || out == nullptr) return false;
    MutexHold hold(&flow->lock);
    if (static_cast<size_t>(connection) >= flow->peerMemos.size()) return false;
    *out = flow->peerMemos[static_cast<size_t>(connection)];
    if (const ORVADataXBarConnection* c = connectionOf(flow, connection)) {
        out->remote = c->remote;
        if (c->nudePeerIPv4 != 0) {
            out->ipv4 = c->nudePeerIPv4;
            out->port = c->nudePeerPort;
        }
    }
    return out->remote != -1 || out->ipv4 != 0;
}

int32_t getORVADataXBarConnectionPeerValue(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow) || connection < 0) return -1;
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    return c != nullptr ? c->peerValue : -1;
}

int describeORVADataXBarConnection(ORVADataXBarFlowControl* flow, void* routedHeader, int32_t connection) {
    if (!ready(flow) || routedHeader == nullptr || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    // A closed UI client's connection sends nothing: its local service address may be a new
    // client's by now (a late reply of the old session would reach that client).
    if (c->closed != 0 && (c->flags & ORVA_CONNECTION_NUDE) != 0) return -1;
    ORVADataXBarRoutedHeader r{};
    r.messageClass = ORVA_CLASS_DATA;
    r.pathId = -1;
    r.framed = (c->flags & ORVA_CONNECTION_FRAMED) != 0 ? 1 : 0;
    // The destination record's two addresses (kept in the connection too, so that a connection
    // whose record went with its last sibling can still send its disconnect).
    r.source = flow->ownAddress;
    r.destination = c->remote;
    r.sourceConnection = connection;
    r.destinationConnection = c->peerConnection;
    r.elementCode = ORVA_ELEMENT_32;
    r.addressAttached = 0;
    std::memcpy(routedHeader, &r, sizeof r);
    return 0;
}

int setORVADataXBarConnectionSetting(ORVADataXBarFlowControl* flow, int32_t connection, int32_t code,
                                     const void* value) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    auto setBit = [&](int32_t bit) {
        uint8_t on = 0;
        if (value != nullptr) std::memcpy(&on, value, 1);
        c->flags = on == 1 ? (c->flags | bit) : (c->flags & ~bit);
        return 0;
    };
    switch (code) {
        case ORVA_SETTING_FRAMED:
            return setBit(ORVA_CONNECTION_FRAMED);
        case ORVA_SETTING_PERSISTENT:
            return setBit(ORVA_CONNECTION_PERSISTENT);
        case ORVA_SETTING_NUDE:
            return setBit(ORVA_CONNECTION_NUDE);
        case ORVA_SETTING_ROUTE:
            if (value == nullptr) {
                c->flags &= ~ORVA_CONNECTION_EXPLICIT_ROUTE;
            } else {
                std::memcpy(&c->route, value, sizeof c->route);
                c->flags |= ORVA_CONNECTION_EXPLICIT_ROUTE;
            }
            return 0;
        case ORVA_SETTING_SERVICE_TYPE:
            if (value != nullptr) {
                std::memcpy(&c->requestedServiceType, value, sizeof c->requestedServiceType);
                c->flags |= ORVA_CONNECTION_SERVICE_TYPE;
            }
            return 0;
        default:
            return -1;
    }
}

int getORVADataXBarConnectionSetting(ORVADataXBarFlowControl* flow, int32_t connection, int32_t code, void* out,
                                     int32_t outSize) {
    if (!ready(flow) || connection < 0 || out == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr) return -1;
    if (code == ORVA_SETTING_NUDE && outSize >= 1) {
        const uint8_t v = static_cast<uint8_t>(c->flags & ORVA_CONNECTION_NUDE);
        std::memcpy(out, &v, 1);
        return 0;
    }
    if (code == ORVA_SETTING_SERVICE_TYPE && outSize >= 4) {
        std::memcpy(out, &c->requestedServiceType, 4);
        return 0;
    }
    return -1;
}

int setORVADataXBarHandshakeState(ORVADataXBarFlowControl* flow, int32_t connection, int32_t state) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    MutexHold handshakeHold(&flow->handshakeLock);
    HandshakeRef h = handshakeOf(flow, connection);
    if (!h) return -1;
    if (h->state.load() != state) getORVATime(&h->time);
    h->state.store(state);
    if (state == ORVA_FLOW_ACCEPTED || state == ORVA_FLOW_UP) {
        if (ORVADataXBarConnection* c = connectionOf(flow, connection)) c->up = 1;
    }
    return 0;
}

int32_t getORVADataXBarHandshakeState(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow)) return -1;
    MutexHold handshakeHold(&flow->handshakeLock);
    HandshakeRef h = handshakeOf(flow, connection);
    return h ? h->state.load() : -1;
}

int waitORVADataXBarConnection(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow) || connection < 0) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    HandshakeRef h;
    {
        MutexHold handshakeHold(&flow->handshakeLock);
        h = handshakeOf(flow, connection);
    }
    if (!h) return -1;
    ORVADeadline deadline;
    makeORVADeadline(&deadline, ORVA_FLOW_HANDSHAKE_US);
    int result = ORVA_WAIT_TIMEOUT;
    lockORVAExclusive(&h->event);
    // The accept may have come before this wait began: its value is already there. Spurious
    // wake-ups go round again until the deadline.
    for (;;) {
        const int32_t value = getORVAEventValue(&h->event);
        const int32_t state = h->state.load();
        if (value == ORVA_FLOW_ACCEPT_RECEIVED || state == ORVA_FLOW_ACCEPT_RECEIVED || state == ORVA_FLOW_UP) {
            result = 0;
            break;
        }
        if (value == ORVA_FLOW_FAILED) break;
        if (waitORVAEventUntil(&h->event, &deadline) == ORVA_WAIT_TIMEOUT) {
            if (getORVAEventValue(&h->event) == ORVA_FLOW_ACCEPT_RECEIVED) result = 0;
            break;
        }
    }
    unlockORVAExclusive(&h->event);
    if (result != 0) setORVADataXBarHandshakeState(flow, connection, ORVA_FLOW_FAILED);
    return result;
}

// ---- messages -----------------------------------------------------------------------------

int wrapORVADataXBarMessage(ORVADataXBarFlowControl* flow, ORVADataXBarMessage* message) {
    if (!ready(flow) || message == nullptr || message->data == nullptr || message->length < ORVA_FLOW_HEADER_BYTES) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    ORVADataXBarMessageHeader flowHeader;
    std::memcpy(&flowHeader, message->data, sizeof flowHeader);
    ORVADataXBarRoutedHeader r;
    if (describeORVADataXBarConnection(flow, &r, flowHeader.connection) != 0) return -1;
    r.messageClass = flowHeader.one;
    r.elementCode = flowHeader.elementCode;
    r.addressAttached = flowHeader.addressFollows == 1 ? 1 : 0;
    if (message->address != nullptr && r.addressAttached == 0) {
        ORVAAddressRecord a{};
        if (getORVAAddressRecord(message->address, &a) != 0) return -1;
        uint8_t* body = message->data + ORVA_FLOW_HEADER_BYTES;
        std::memmove(body + ORVA_ADDRESS_RECORD_BYTES, body,
                     static_cast<size_t>(message->length - ORVA_FLOW_HEADER_BYTES));
        std::memcpy(body, &a.ipv4, 4);
        std::memcpy(body + 4, &a.port, 2);
        r.addressAttached = 1;
        message->length += ORVA_ADDRESS_RECORD_BYTES;
    }
    constexpr int32_t grow = ORVA_ROUTED_HEADER_BYTES - ORVA_FLOW_HEADER_BYTES;
    std::memmove(message->data + ORVA_ROUTED_HEADER_BYTES, message->data + ORVA_FLOW_HEADER_BYTES,
                 static_cast<size_t>(message->length - ORVA_FLOW_HEADER_BYTES));
    std::memcpy(message->data, &r, sizeof r);
    message->length += grow;
    return message->length;
}

int unwrapORVADataXBarMessage(ORVADataXBarMessage* message) {
    if (message == nullptr || message->data == nullptr || message->length < ORVA_ROUTED_HEADER_BYTES) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, message->data, sizeof r);
    const ORVADataXBarMessageHeader flowHeader{r.destinationConnection, r.elementCode, r.addressAttached,
                                               r.messageClass};
    std::memmove(message->data + ORVA_FLOW_HEADER_BYTES, message->data + ORVA_ROUTED_HEADER_BYTES,
                 static_cast<size_t>(message->length - ORVA_ROUTED_HEADER_BYTES));
    std::memcpy(message->data, &flowHeader, sizeof flowHeader);
    message->length -= ORVA_ROUTED_HEADER_BYTES - ORVA_FLOW_HEADER_BYTES;
    return message->length;
}

int writeORVADataXBarFlowControl(ORVADataXBarFlowControl* flow, int32_t queue, ORVADataXBarMessage* message) {
    if (!ready(flow) || message == nullptr || message->data == nullptr || (queue != 0 && queue != 1)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    if (queue == 1) {
        if (message->length < ORVA_FLOW_HEADER_BYTES) return -1;
        ORVADataXBarMessageHeader flowHeader;
        std::memcpy(&flowHeader, message->data, sizeof flowHeader);
        if (flowHeader.connection < 0) return -1;
        // Wrapped and routed on the caller's thread, as control messages are: no hand-off to
        // the transmit thread, and a connection's data and control leave in the order they
        // were written. A message without route or agent is counted as unroutable; the call
        // still reports the queued length, as the queue did.
        MutexHold hold(&flow->lock);
        if (connectionOf(flow, flowHeader.connection) == nullptr) return -1;
        if (wrapORVADataXBarMessage(flow, message) < 0) return -1;
        routeORVADataXBarMessage(flow, message);
        return message->length;
    }
    if (message->length < ORVA_ROUTED_HEADER_BYTES) return -1;
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, message->data, sizeof r);
    if (r.destinationConnection < -1) return refuseORVADataXBarMessage(flow);
    if (r.destinationConnection == -1 && r.messageClass == ORVA_CLASS_CONTROL) {
        // A control message from another node names its sender in its payload; it is taken
        // only from that sender (a neighbour's frame cannot speak for another node).
        const int32_t skip = ORVA_ROUTED_HEADER_BYTES + (r.addressAttached == 1 ? ORVA_ADDRESS_RECORD_BYTES : 0);
        if (message->length >= skip + 8) {
            int32_t sender;
            std::memcpy(&sender, message->data + skip + 4, 4);
            if (sender != r.source) return refuseORVADataXBarMessage(flow);
        }
    }
    {
        MutexHold hold(&flow->lock);
        if (r.destinationConnection >= 0) {
            ORVADataXBarConnection* c = connectionOf(flow, r.destinationConnection);
            if (c == nullptr) return refuseORVADataXBarMessage(flow);
            // Data and control for a connection come only from the connection's own remote: a
            // frame naming another node's (or another client's) connection is refused.
            if (r.source != c->remote || c->closed != 0) return refuseORVADataXBarMessage(flow);
            if (r.messageClass == ORVA_CLASS_DATA && c->up == 1 && c->deliver != nullptr) {
                if (r.pathId >= 0) c->inPath.store(r.pathId, std::memory_order_relaxed);
                if (unwrapORVADataXBarMessage(message) < 0) return -1;
                const int rc = c->deliver(c, 0, message);
                if (rc < 0) countORVALoss(&flow->drops, kDataXBarFlowControlSource, "a connection's owner did not take a message");
                return rc;
            }
        }
    }
    const int rc = writeORVAPhyChannel(&flow->channel, 0, message);
    if (rc < 0) countORVALoss(&flow->drops, kDataXBarFlowControlSource, "the flow-control queue refused a message");
    return rc;
}

int readORVADataXBarFlowControl(ORVADataXBarFlowControl* flow, int32_t queue, ORVADataXBarMessage* message) {
    if (!ready(flow) || message == nullptr || message->data == nullptr || (queue != 0 && queue != 1)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    const int length = readORVAPhyChannel(&flow->channel, queue, message);
    if (length < 0 || queue == 1) return length;
    return unwrapORVADataXBarMessage(message);
}

int sendORVADataXBarConnectionMessage(ORVADataXBarFlowControl* flow, int32_t connection, int32_t queue,
                                      ORVADataXBarMessage* message) {
    if (!ready(flow) || connection < 0 || message == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    if (queue == 1) return flow->write != nullptr ? flow->write(flow, 1, message) : -1;
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr || c->deliver == nullptr) return -1;
    return c->deliver(c, 0, message);
}

int receiveORVADataXBarConnectionMessage(ORVADataXBarFlowControl* flow, int32_t connection, int32_t queue,
                                         ORVADataXBarMessage* message) {
    if (!ready(flow) || connection < 0 || message == nullptr) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    ConnectionRef c;
    {
        MutexHold hold(&flow->lock);
        if (connection < static_cast<int32_t>(flow->connections.size())) {
            c = flow->connections[static_cast<size_t>(connection)];
        }
    }
    if (!c || c->fetch == nullptr) return -1;
    // The fetch may block on the owner's channel: no flow-control lock is held meanwhile.
    return c->fetch(c.get(), queue, message);
}

int routeORVADataXBarMessage(ORVADataXBarFlowControl* flow, ORVADataXBarMessage* message) {
    if (!ready(flow) || message == nullptr || message->data == nullptr || message->length < ORVA_ROUTED_HEADER_BYTES) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, message->data, sizeof r);
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, r.sourceConnection);
    if (c == nullptr) return -1;
    ORVADataXBarRoute route{};
    int written = 0;
    if (resolveRoute(flow, c, &route) == 0) {
        if (route.pathId != -1) {
            r.pathId = route.pathId;
            std::memcpy(message->data, &r, sizeof r);
        }
        ORVADataXBarContext* x = flow->crossbar;
        written = x != nullptr ? writeORVADataXBarTxRxAgentOf(&x->agents, flow->ownAddress, route.nextHop, message) : 0;
    }
    if (written > 0) {
        c->unroutable = 0;
        return 0;
    }
    ++c->unroutable;
    // A keep-alive that finds no route is not a lost message of the caller's.
    if (r.messageClass != ORVA_CLASS_DATA) return -1;
    // Its session ended: the connection closed, or, for a UI client, its path ended in order (the
    // client left) before the connection's close came.
    const ORVAPhyPathHandle client{c->clientPathId, c->clientGeneration};
    const bool ended = c->closed != 0 || (client.pathId >= 0 &&
                                          hasORVAPhyPathEndedInOrder(getORVADataXBarPhy(flow->crossbar), &client) == 1);
    if (ended) {
        flow->afterEnd.count.fetch_add(1, std::memory_order_relaxed);
    } else {
        countORVALoss(&flow->unroutable, kDataXBarFlowControlSource, "no route or agent");
    }
    return -1;
}

int sendORVADataXBarControlMessage(ORVADataXBarFlowControl* flow, int32_t connection, const int32_t* payload,
                                   int32_t payloadBytes) {
    if (!ready(flow) || connection < 0 || payloadBytes < 0 || (payloadBytes > 0 && payload == nullptr)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    uint8_t buffer[ORVA_ROUTED_HEADER_BYTES + ORVA_ADDRESS_RECORD_BYTES + 64];
    if (payloadBytes > 64) return -1;
    const ORVADataXBarMessageHeader flowHeader{connection, ORVA_ELEMENT_32, 0, ORVA_CLASS_CONTROL};
    std::memcpy(buffer, &flowHeader, sizeof flowHeader);
    if (payloadBytes > 0) std::memcpy(buffer + ORVA_FLOW_HEADER_BYTES, payload, static_cast<size_t>(payloadBytes));
    ORVADataXBarMessage m{nullptr, buffer, ORVA_FLOW_HEADER_BYTES + payloadBytes};
    MutexHold hold(&flow->lock);
    if (wrapORVADataXBarMessage(flow, &m) < 0) return -1;
    ORVADataXBarRoutedHeader r;
    std::memcpy(&r, buffer, sizeof r);
    r.destinationConnection = -1;
    r.messageClass = ORVA_CLASS_CONTROL;
    std::memcpy(buffer, &r, sizeof r);
    return routeORVADataXBarMessage(flow, &m);
}

namespace {

// Flow-control lock held by the caller of each builder.
bool hasRoute(ORVADataXBarFlowControl* f, ORVADataXBarConnection* c) {
    ORVADataXBarRoute route{};
    return resolveRoute(f, c, &route) == 0;
}

}  // namespace

int sendORVADataXBarRequest(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow)) return -1;
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr || !hasRoute(flow, c)) return -1;
    const int32_t type = (c->flags & ORVA_CONNECTION_SERVICE_TYPE) != 0 ? c->requestedServiceType : -1;
    const int32_t payload[5] = {ORVA_CONTROL_REQUEST, flow->ownAddress, connection, c->localValue, type};
    return sendORVADataXBarControlMessage(flow, connection, payload, sizeof payload);
}

int sendORVADataXBarAccept(ORVADataXBarFlowControl* flow, int32_t connection, int32_t requesterConnection) {
    if (!ready(flow)) return -1;
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr || !hasRoute(flow, c)) return -1;
    const ORVADataXBarDestination* d = destinationOf(flow, c->destinationId);
    const int32_t payload[7] = {ORVA_CONTROL_ACCEPT,
                                flow->ownAddress,
                                connection,
                                c->localValue,
                                d != nullptr ? d->destination : -1,
                                requesterConnection != -1 ? requesterConnection : c->peerConnection,
                                c->peerValue};
    return sendORVADataXBarControlMessage(flow, connection, payload, sizeof payload);
}

int sendORVADataXBarDisconnect(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow)) return -1;
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    // A closed UI client's connection names a local service address that a new client may have
    // been given by now: nothing is sent on it (the disconnect would end that client's session).
    // A closed connection to another node still tells its peer.
    if (c == nullptr || (c->closed != 0 && (c->flags & ORVA_CONNECTION_NUDE) != 0) || !hasRoute(flow, c) ||
        c->peerConnection == -1) {
        return -1;
    }
    const int32_t payload[5] = {ORVA_CONTROL_DISCONNECT, flow->ownAddress, connection, c->remote, c->peerConnection};
    return sendORVADataXBarControlMessage(flow, connection, payload, sizeof payload);
}

int sendORVADataXBarKeepAlive(ORVADataXBarFlowControl* flow, int32_t connection) {
    if (!ready(flow)) return -1;
    MutexHold hold(&flow->lock);
    ORVADataXBarConnection* c = connectionOf(flow, connection);
    if (c == nullptr || !hasRoute(flow, c)) return -1;
    if ((c->flags & ORVA_CONNECTION_FRAMED) != 0 &&
        (c->peerConnection != -1 || (c->flags & ORVA_CONNECTION_NUDE) != 0)) {
        const int32_t payload[5] = {ORVA_CONTROL_KEEPALIVE, flow->ownAddress, connection, c->remote,
                                    c->peerConnection};
        return sendORVADataXBarControlMessage(flow, connection, payload, sizeof payload);
    }
    // Nothing for the wire; the agent still counts it as traffic, which keeps the route alive.
    return sendORVADataXBarControlMessage(flow, connection, nullptr, 0);
}

int dispatchORVADataXBarControl(ORVADataXBarFlowControl* flow, int32_t connection, const uint8_t* payload,
                                int32_t length) {
    if (!ready(flow) || payload == nullptr || length < 4) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    switch (wordAt(payload, 0)) {
        case ORVA_CONTROL_REQUEST:
            return handleRequest(flow, connection, payload, length);
        case ORVA_CONTROL_ACCEPT:
            return handleAccept(flow, payload, length);
        case ORVA_CONTROL_DISCONNECT:
            return handleDisconnectOrKeepAlive(flow, connection, payload, length, true);
        case ORVA_CONTROL_KEEPALIVE:
            return handleDisconnectOrKeepAlive(flow, connection, payload, length, false);
        default:
            return -1;
    }
}

namespace {

// Ends a UI client's TCP path as its own close would: the socket is shut down, so the path's pump
// finds its end and the crossbar lets go of the client's address, agent and connection
// (onPathEnded).
// Nothing is touched when the slot was released (or reused) since the connection was accepted.
void endNudePath(ORVADataXBarFlowControl* f, int32_t pathId, uint32_t generation) {
    ORVAPhy* phy = f->crossbar != nullptr ? &f->crossbar->phy : nullptr;
    if (phy == nullptr || pathId < 0 || phy->paths.lockTable == nullptr) return;
    const ORVAPhyPathHandle handle{pathId, generation};
    phy->paths.lockTable(&phy->paths);
    if (ORVAPhyPath* p = getORVAPhyPathByHandle(phy, &handle)) {
        // Both ways: the client reads its end at once, and the path's pump finds the end too.
        const int socket = p->socket.socket.load();
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    }
    phy->paths.unlockTable(&phy->paths);
}

// What a UI client's path has had from its client (read by the path's reader, or waiting in its
// socket): kNudeSilent nothing, kNudePartial part of a frame only, kNudeWhole a whole frame (its
// request, which a loaded program may not have handled yet). kNudeSilent when the slot was
// released (or reused) since the connection was accepted.
enum NudeHeard { kNudeSilent = 0, kNudePartial = 1, kNudeWhole = 2 };

NudeHeard nudePathHeard(ORVADataXBarFlowControl* f, int32_t pathId, uint32_t generation) {
    ORVAPhy* phy = f->crossbar != nullptr ? &f->crossbar->phy : nullptr;
    if (phy == nullptr || pathId < 0 || phy->paths.lockTable == nullptr) return kNudeSilent;
    const ORVAPhyPathHandle handle{pathId, generation};
    NudeHeard heard = kNudeSilent;
    phy->paths.lockTable(&phy->paths);
    if (ORVAPhyPath* p = getORVAPhyPathByHandle(phy, &handle)) {
        const uint8_t read = p->heard.load();
        heard = read >= 2 ? kNudeWhole : (read == 1 ? kNudePartial : kNudeSilent);
        int waiting = 0;
        const int socket = p->socket.socket.load();
        if (heard != kNudeWhole && socket >= 0 && ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0) {
            // Bytes its reader has not taken yet. With nothing read before them they are a whole
            // frame when the socket holds all the length its header gives; anything else is part
            // of one (or a frame its reader will find broken).
            heard = kNudePartial;
            uint8_t header[ORVA_PHY_WIRE_SHORT_HEADER];
            if (read == 0 && waiting >= ORVA_PHY_WIRE_SHORT_HEADER &&
                ::recv(socket, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof header)) {
                const uint32_t total = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                       (uint32_t{header[2]} << 8) | uint32_t{header[3]};
                if (total >= ORVA_PHY_WIRE_SHORT_HEADER && total <= static_cast<uint32_t>(waiting)) heard = kNudeWhole;
            }
        }
    }
    phy->paths.unlockTable(&phy->paths);
    return heard;
}

void refuseSessionRequest(ORVADataXBarFlowControl* f, int32_t c, int32_t senderConnection) {
    int32_t pathId = -1;
    uint32_t generation = 0;
    {
        MutexHold hold(&f->lock);
        ORVADataXBarConnection* record = connectionOf(f, c);
        if (record == nullptr || record->closed != 0) return;
        record->peerConnection = senderConnection;
        pathId = record->nudePathId;
        generation = record->nudeGeneration;
        record->nudePathId = -1;
    }
    sendORVADataXBarDisconnect(f, c);
    closeORVADataXBarConnection(f, c);
    // A UI client has nothing more to do on its connection: its path ends too.
    if (pathId >= 0) endNudePath(f, pathId, generation);
}

// UI clients' connections that did not ask for their session in time are closed, their paths
// ended; one WARNING per 10 s says so, with the number held back.
int closeIdleNudeConnections(ORVADataXBarFlowControl* flow) {
    struct Idle {
        int32_t connection;
        int32_t pathId;
        uint32_t generation;
        uint32_t ipv4;
        uint16_t port;
    };
    std::vector<Idle> silent;
    {
        MutexHold hold(&flow->lock);
        for (const ConnectionRef& c : flow->connections) {
            if (!c || c->closed != 0 || c->nudePathId < 0) continue;
            if (c->ownerId != -1) {
                c->nudePathId = -1;  // a session owns it: no longer waiting
                continue;
            }
            if (c->nudeRequested) continue;  // asked in time; its session is being opened
            if (hasORVAElapsedUs(&c->nudeAccepted, ORVA_NUDE_SESSION_REQUEST_US) != 1) continue;
            silent.push_back({c->id, c->nudePathId, c->nudeGeneration, c->nudePeerIPv4, c->nudePeerPort});
        }
    }
    // The time to ask is the client's, not the program's lateness: a client whose whole request
    // came (read by its path, or waiting in its socket) has asked, and its request is on its way
    // through a loaded program. It gets ORVA_NUDE_HEARD_REQUEST_US before it is closed all the
    // same (frames that never make a request do not hold a connection for ever). Part of a frame
    // is no request: such a connection has the same time to ask as a silent one.
    std::vector<Idle> idle;
    for (const Idle& i : silent) {
        if (nudePathHeard(flow, i.pathId, i.generation) == kNudeWhole) {
            bool late = false;
            MutexHold hold(&flow->lock);
            if (ORVADataXBarConnection* c = connectionOf(flow, i.connection))
                late = hasORVAElapsedUs(&c->nudeAccepted, ORVA_NUDE_HEARD_REQUEST_US) == 1;
            if (!late) continue;
        }
        MutexHold hold(&flow->lock);
        ORVADataXBarConnection* c = connectionOf(flow, i.connection);
        if (c == nullptr || c->closed != 0 || c->nudePathId != i.pathId || c->ownerId != -1 || c->nudeRequested)
            continue;
        c->nudePathId = -1;
        // Said below as closed for its silence; its close is not said again as unanswered.
        if (static_cast<size_t>(i.connection) < flow->peerMemos.size())
            flow->peerMemos[static_cast<size_t>(i.connection)].sessionSaid = true;
        idle.push_back(i);
    }
    // Per sender address: a few WARNINGs per 10 s each, the rest counted ("[N more]").
    static ORVASenderRateLimit warning(kDataXBarFlowControlSource);
    for (const Idle& i : idle) {
        endNudePath(flow, i.pathId, i.generation);
        closeORVADataXBarConnection(flow, i.connection);
        const std::string address = std::to_string(i.ipv4 >> 24) + "." + std::to_string((i.ipv4 >> 16) & 0xFF) + "." +
                                    std::to_string((i.ipv4 >> 8) & 0xFF) + "." + std::to_string(i.ipv4 & 0xFF);
        const std::string line = "Closed the UI client connection from " + address + ":" + std::to_string(i.port) +
                                 ": no session request within " +
                                 std::to_string(ORVA_NUDE_SESSION_REQUEST_US / 1000000) + " s";
        int64_t heldBack = 0;
        if (warning.due(address, line, &heldBack)) {
            com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kDataXBarFlowControlSource, __LINE__, 0);
            entry.stream() << line;
            if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
        }
    }
    // What every per-sender limit of the process held back is said once its sender's window is over.
    flushORVASenderRateLimits();
    return 0;
}

// A UI client's connection closed before any request of its was taken up and with no session
// (no flow-control lock held): when its client had sent a whole frame that its path read, and the
// path did not fail on this side (a bad frame is said where it was found), its close is said once,
// as an unanswered request: a client that sends its request and resets at once can have its
// frames dropped with its path before they reach the service. The memo's mark keeps the request,
// should it still come, from being said again (and this line from following its refusal).
void sayUnansweredClientClose(ORVADataXBarFlowControl* f, int32_t connection, int32_t pathId, uint32_t generation,
                              uint32_t ipv4, uint16_t port) {
    ORVAPhy* phy = f->crossbar != nullptr ? &f->crossbar->phy : nullptr;
    if (phy == nullptr || pathId < 0 || phy->paths.lockTable == nullptr) return;
    bool spoke = false;
    const ORVAPhyPathHandle handle{pathId, generation};
    phy->paths.lockTable(&phy->paths);
    if (const ORVAPhyPath* p = getORVAPhyPathByHandle(phy, &handle)) spoke = p->heard.load() >= 2 && p->failed.load() == 0;
    phy->paths.unlockTable(&phy->paths);
    if (!spoke) return;
    {
        MutexHold hold(&f->lock);
        if (static_cast<size_t>(connection) >= f->peerMemos.size()) return;
        ORVADataXBarConnectionPeerMemo& memo = f->peerMemos[static_cast<size_t>(connection)];
        // The id issued again meanwhile: its memo is the new connection's.
        if (memo.ipv4 != ipv4 || memo.port != port || connectionOf(f, connection) != nullptr) return;
        if (memo.sessionSaid) return;
        memo.sessionSaid = true;
    }
    const std::string peer = std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
                             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF) + ":" +
                             std::to_string(port);
    const std::string line = "Session request from " + peer + " (connection " + std::to_string(connection) +
                             ") not answered: its connection closed before the request was taken up";
    // Per sender address: a few lines per 10 s each, the rest counted ("[N more]").
    static ORVASenderRateLimit limit(kDataXBarFlowControlSource);
    int64_t heldBack = 0;
    if (limit.due(orvaSenderOf(peer), line, &heldBack)) {
        com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kDataXBarFlowControlSource, __LINE__, 0);
        entry.stream() << line;
        if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
    }
}

// Flow-control lock held. Marks connection `c`'s session request as answered or refused and
// said; true when it already was (a repeat of the request, said once with the first).
bool markSessionSaid(ORVADataXBarFlowControl* f, int32_t c) {
    if (c < 0 || static_cast<size_t>(c) >= f->peerMemos.size()) return false;
    ORVADataXBarConnectionPeerMemo& memo = f->peerMemos[static_cast<size_t>(c)];
    const bool was = memo.sessionSaid;
    memo.sessionSaid = true;
    return was;
}

}  // namespace

int evictORVADataXBarNudeWaiting(ORVADataXBarFlowControl* flow, const uint32_t* ipv4, ORVANudeEvicted* evicted) {
    if (!ready(flow)) return 0;
    struct Waiting {
        uint64_t order;
        int32_t connection;
        int32_t pathId;
        uint32_t generation;
        uint32_t ipv4;
        uint16_t port;
    };
    std::vector<Waiting> waiting;
    {
        MutexHold hold(&flow->lock);
        for (const ConnectionRef& c : flow->connections) {
            if (c && c->closed == 0 && c->nudePathId >= 0 && c->ownerId == -1 && !c->nudeRequested &&
                (ipv4 == nullptr || c->nudePeerIPv4 == *ipv4)) {
                waiting.push_back(
                    {c->nudeOrder, c->id, c->nudePathId, c->nudeGeneration, c->nudePeerIPv4, c->nudePeerPort});
            }
        }
    }
    std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) { return a.order < b.order; });
    // The oldest that has sent nothing, else the oldest that has sent part of a frame only; one
    // whose whole request came is spared (its request may be on its way). The path table is
    // looked at without the flow-control lock (the order the housekeeper keeps).
    std::vector<std::pair<Waiting, NudeHeard>> candidates;
    for (const Waiting& w : waiting) {
        const NudeHeard heard = nudePathHeard(flow, w.pathId, w.generation);
        if (heard != kNudeWhole) candidates.emplace_back(w, heard);
    }
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const std::pair<Waiting, NudeHeard>& c) { return c.second == kNudeSilent; });
    for (const auto& [w, heard] : candidates) {
        {
            MutexHold hold(&flow->lock);
            ORVADataXBarConnection* c = connectionOf(flow, w.connection);
            if (c == nullptr || c->closed != 0 || c->nudePathId != w.pathId || c->nudeGeneration != w.generation ||
                c->ownerId != -1 || c->nudeRequested)
                continue;  // taken by a session, asked, or gone meanwhile
            c->nudePathId = -1;
        }
        endNudePath(flow, w.pathId, w.generation);
        closeORVADataXBarConnection(flow, w.connection);
        if (evicted != nullptr) *evicted = ORVANudeEvicted{w.ipv4, w.port, heard != kNudeSilent};
        return 1;
    }
    return 0;
}

int evictORVADataXBarNudeSilent(ORVADataXBarFlowControl* flow, uint32_t ipv4, uint16_t* port) {
    ORVANudeEvicted evicted{};
    if (evictORVADataXBarNudeWaiting(flow, &ipv4, &evicted) != 1) return 0;
    if (port != nullptr) *port = evicted.port;
    return 1;
}

namespace {

int handleRequest(ORVADataXBarFlowControl* f, int32_t connection, const uint8_t* payload, int32_t length) {
    if (length != ORVA_CONTROL_REQUEST_BYTES) return -1;
    const int32_t sender = wordAt(payload, 1);
    const int32_t senderConnection = wordAt(payload, 2);
    const int32_t senderValue = wordAt(payload, 3);
    const int32_t serviceType = wordAt(payload, 4);
    int32_t c = connection;
    if (c == -1) {
        c = createORVADataXBarConnection(f, sender, -1, -1);
        if (c < 0) return -1;
    }
    // A connection holds one session. A request repeated on a connection that already has its
    // session with that service (a client that asks again because its answer was late) is
    // answered again; one for another service is refused. Neither makes a second agent.
    const int32_t type = serviceType == -1 ? ORVA_DEFAULT_SERVICE_TYPE : serviceType;
    int32_t owner = -1;
    bool closedBeforeStart = false;
    {
        MutexHold hold(&f->lock);
        ORVADataXBarConnection* record = connectionOf(f, c);
        // Closed before its request came to be handled (its client closed at once; the close was
        // taken on the path's thread first). A connection that has its session ends as sessions do.
        // A request repeated on a connection whose first request was answered or refused (its
        // refusal said by whoever refused it) is the same session's: said once, with the first.
        if (record == nullptr || record->closed != 0) {
            closedBeforeStart = record == nullptr || record->ownerId == -1;
            if (!closedBeforeStart || markSessionSaid(f, c)) return -1;
        } else {
            record->nudeRequested = true;
            owner = record->ownerId;
        }
        if (owner != -1 && getORVASessionServiceType(owner) == type) {
            record->peerConnection = senderConnection;
            record->peerValue = senderValue;
            record->up = 1;
        }
    }
    if (closedBeforeStart) {
        // Nothing can be sent to the client any more; the refusal is said, named by the address
        // and port its connection was accepted from (a few lines per 10 s per sender address,
        // the rest counted).
        static ORVASenderRateLimit closedEarly(kDataXBarFlowControlSource);
        const std::string peer = describeORVADataXBarConnectionPeer(f->crossbar, c);
        std::ostringstream line;
        line << "Session request for service " << type << " from " << peer << " (connection " << c
             << ") refused: the session's connection closed before its agent started";
        int64_t heldBack = 0;
        if (closedEarly.due(orvaSenderOf(peer), line.str(), &heldBack)) {
            com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kDataXBarFlowControlSource, __LINE__, 0);
            entry.stream() << line.str();
            if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
        }
        return -1;
    }
    if (owner != -1) {
        if (getORVASessionServiceType(owner) != type) {
            // A UI client's request carries no address of its own (-1): it is named by its
            // connection here and its own connection number. The session it has goes on: the
            // protocol's only refusal (a disconnect) would end that session too.
            // Named by its address too (a client can repeat it as fast as it likes: a few lines
            // per 10 s per sender address, the rest counted).
            static ORVASenderRateLimit secondSession(kDataXBarFlowControlSource);
            const std::string peer = describeORVADataXBarConnectionPeer(f->crossbar, c);
            std::ostringstream line;
            line << "Session request for service " << type << " from " << peer << " (";
            if (sender != -1) line << com_kelmo::csHexId(static_cast<uint32_t>(sender)) << ", ";
            line << "connection " << c << ", its connection " << senderConnection << ") refused: the connection "
                 << "already has a session with service " << getORVASessionServiceType(owner) << ", which goes on";
            int64_t heldBack = 0;
            if (secondSession.due(orvaSenderOf(peer), line.str(), &heldBack)) {
                com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kDataXBarFlowControlSource, __LINE__, 0);
                entry.stream() << line.str();
                if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
            }
            return -1;
        }
        setORVADataXBarHandshakeState(f, c, ORVA_FLOW_ACCEPTED);
        if (sendORVADataXBarAccept(f, c, senderConnection) != 0) setORVADataXBarHandshakeState(f, c, ORVA_FLOW_REQUEST_HANDLED);
        return 0;
    }
    setORVADataXBarConnectionSetting(f, c, ORVA_SETTING_SERVICE_TYPE, &serviceType);
    const int32_t opened = openORVADataXBarSession(f->crossbar, serviceType, c);
    // Held while the node registers its services: unanswered and not marked answered, so that
    // the client's repeat of the request is handled afresh.
    if (opened == ORVA_SESSION_NOT_OFFERED_YET) {
        bool first = false;
        {
            MutexHold hold(&f->lock);
            if (static_cast<size_t>(c) < f->peerMemos.size()) {
                first = !f->peerMemos[static_cast<size_t>(c)].heldSaid;
                f->peerMemos[static_cast<size_t>(c)].heldSaid = true;
            }
        }
        // Said once for the connection, as INFO: nothing was refused.
        if (first)
            CSLOG(com_kelmo::CSLOG_INFO, kDataXBarFlowControlSource)
                << "Session request for service " << type << " from "
                << describeORVADataXBarConnectionPeer(f->crossbar, c) << " (connection " << c
                << ") held: the service is starting (not offered yet); the request is answered when it comes again "
                   "once the service is offered";
        return 0;
    }
    if (opened < 0) {
        // A refused session is told at once: the protocol's refusal (a disconnect naming the
        // requester's connection), then the connection is closed. The service that refused it
        // logged the WARNING with its cause; a repeat of the request finds it said.
        {
            MutexHold hold(&f->lock);
            markSessionSaid(f, c);
        }
        refuseSessionRequest(f, c, senderConnection);
        return -1;
    }
    // The peer's ids are stored and the connection marked up before the accept leaves, so that
    // data the requester sends as soon as it reads the accept finds the connection up.
    {
        MutexHold hold(&f->lock);
        // Answered (or, its client having left while its agent started, refused and said by the
        // service): a repeat of the request after the close is not said again.
        markSessionSaid(f, c);
        ORVADataXBarConnection* record = connectionOf(f, c);
        if (record == nullptr) return -1;
        record->peerConnection = senderConnection;
        record->peerValue = senderValue;
        record->up = 1;
    }
    setORVADataXBarHandshakeState(f, c, ORVA_FLOW_ACCEPTED);
    if (sendORVADataXBarAccept(f, c, senderConnection) != 0) {
        setORVADataXBarHandshakeState(f, c, ORVA_FLOW_REQUEST_HANDLED);
    }
    return 0;
}

int handleAccept(ORVADataXBarFlowControl* f, const uint8_t* payload, int32_t length) {
    if (length != ORVA_CONTROL_ACCEPT_BYTES) return -1;
    const int32_t sender = wordAt(payload, 1);
    const int32_t senderConnection = wordAt(payload, 2);
    const int32_t senderValue = wordAt(payload, 3);
    const int32_t destination = wordAt(payload, 4);
    const int32_t requester = wordAt(payload, 5);
    if (destination != f->ownAddress) return -1;
    MutexHold hold(&f->lock);
    ORVADataXBarConnection* c = connectionOf(f, requester);
    if (c == nullptr || c->closed != 0) return -1;
    const ORVADataXBarDestination* d = destinationOf(f, c->destinationId);
    if (d == nullptr || d->destination != sender) return -1;
    MutexHold handshakeHold(&f->handshakeLock);
    HandshakeRef h = handshakeOf(f, requester);
    if (!h || h->state.load() != ORVA_FLOW_REQUEST_SENT) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    c->peerConnection = senderConnection;
    c->peerValue = senderValue;
    setORVADataXBarHandshakeState(f, requester, ORVA_FLOW_ACCEPT_RECEIVED);
    signalHandshake(h.get(), ORVA_FLOW_ACCEPT_RECEIVED);
    return 0;
}

int handleDisconnectOrKeepAlive(ORVADataXBarFlowControl* f, int32_t connection, const uint8_t* payload,
                                int32_t length, bool disconnect) {
    if (length != ORVA_CONTROL_DISCONNECT_BYTES) return -1;
    const int32_t sender = wordAt(payload, 1);
    const int32_t senderConnection = wordAt(payload, 2);
    const int32_t destination = wordAt(payload, 3);
    const int32_t peerConnection = wordAt(payload, 4);
    const int32_t target = peerConnection != -1 ? peerConnection : connection;
    if (target < 0) return -1;
    // A message delivered to connection C acts on C alone: naming another connection in the
    // payload would let one peer close or keep alive another's connection.
    if (connection != -1 && target != connection) return -1;
    {
        MutexHold hold(&f->lock);
        ORVADataXBarConnection* c = connectionOf(f, target);
        if (c == nullptr || c->closed != 0) return -1;
        if (connection == -1) {
            const ORVADataXBarDestination* d = destinationOf(f, c->destinationId);
            if (d == nullptr || d->source != destination || d->destination != sender || c->id != peerConnection ||
                c->peerConnection != senderConnection) {
                return -1;
            }
        }
        if (!disconnect) {
            c->life = ORVA_CONNECTION_LIFE;
            return 0;
        }
    }
    return closeORVADataXBarConnection(f, target);
}

}  // namespace

// ---- housekeeping -------------------------------------------------------------------------

int runORVADataXBarFlowControlHousekeeping(ORVADataXBarFlowControl* flow) {
    if (!ready(flow)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    enum Action { SEND_REQUEST, SEND_ACCEPT, CLOSE };
    std::vector<std::pair<Action, HandshakeRef>> actions;
    {
        MutexHold handshakeHold(&flow->handshakeLock);
        for (HandshakeRef& h : flow->handshakes) {
            if (!h) continue;
            int32_t state = h->state.load();
            if (hasORVAElapsedUs(&h->time, ORVA_FLOW_HANDSHAKE_US) == 1) {
                if (state == ORVA_FLOW_CONNECTING || state == ORVA_FLOW_REQUEST_SENT) {
                    signalHandshake(h.get(), ORVA_FLOW_FAILED);  // the waiting connect fails
                } else if (state != ORVA_FLOW_FAILED) {
                    state = ORVA_FLOW_FAILED;
                    h->state.store(state);
                    getORVATime(&h->time);
                }
            }
            switch (state) {
                case ORVA_FLOW_CONNECTING:
                    // Marked sent before it leaves, so that an accept coming back at once finds
                    // state 3; a failed send goes back to 1 keeping its time.
                    h->state.store(ORVA_FLOW_REQUEST_SENT);
                    actions.emplace_back(SEND_REQUEST, h);
                    break;
                case ORVA_FLOW_REQUEST_HANDLED:
                    actions.emplace_back(SEND_ACCEPT, h);
                    break;
                case ORVA_FLOW_ACCEPTED:
                case ORVA_FLOW_UP:
                    h.reset();
                    break;
                case ORVA_FLOW_FAILED:
                    actions.emplace_back(CLOSE, h);
                    h.reset();
                    break;
                default:
                    break;
            }
        }
    }
    // The handshake lock is released: sending and closing take the flow-control lock first.
    int rc = closeIdleNudeConnections(flow);
    for (const auto& [action, h] : actions) {
        const int32_t id = h->connection;
        if (action == CLOSE) {
            rc |= closeORVADataXBarConnection(flow, id);
            continue;
        }
        if (action == SEND_REQUEST) {
            const int sent = sendORVADataXBarRequest(flow, id);
            MutexHold hold(&flow->lock);
            MutexHold handshakeHold(&flow->handshakeLock);
            if (handshakeOf(flow, id) == h && h->state.load() == ORVA_FLOW_REQUEST_SENT) {
                if (sent == 0) {
                    getORVATime(&h->time);
                } else {
                    h->state.store(ORVA_FLOW_CONNECTING);
                }
            }
            continue;
        }
        // SEND_ACCEPT
        if (sendORVADataXBarAccept(flow, id, -1) == 0) {
            MutexHold hold(&flow->lock);
            MutexHold handshakeHold(&flow->handshakeLock);
            if (handshakeOf(flow, id) == h && h->state.load() == ORVA_FLOW_REQUEST_HANDLED) {
                setORVADataXBarHandshakeState(flow, id, ORVA_FLOW_ACCEPTED);
            }
        }
    }
    if (hasORVAElapsedUs(&flow->lastKeepAlive, ORVA_FLOW_KEEPALIVE_US) == 1) {
        rc |= runORVADataXBarKeepAlivePass(flow);
        getORVATime(&flow->lastKeepAlive);
        rc |= runORVADataXBarLifePass(flow);
    }
    return rc;
}

int runORVADataXBarKeepAlivePass(ORVADataXBarFlowControl* flow) {
    if (!ready(flow)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    MutexHold hold(&flow->lock);
    for (const ConnectionRef& c : flow->connections) {
        if (!c || c->closed != 0) continue;
        {
            MutexHold handshakeHold(&flow->handshakeLock);
            if (handshakeOf(flow, c->id)) continue;
        }
        sendORVADataXBarKeepAlive(flow, c->id);
    }
    return 0;
}

int runORVADataXBarLifePass(ORVADataXBarFlowControl* flow) {
    if (!ready(flow)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    std::vector<int32_t> expired;
    {
        MutexHold hold(&flow->lock);
        for (const ConnectionRef& c : flow->connections) {
            if (!c || c->closed != 0) continue;
            {
                MutexHold handshakeHold(&flow->handshakeLock);
                if (handshakeOf(flow, c->id)) continue;
            }
            if ((c->flags & ORVA_CONNECTION_PERSISTENT) == 0) {
                c->life -= 1;
            } else if (c->unroutable > 0) {
                c->life -= 4;
            }
            if (c->life < 1) expired.push_back(c->id);
        }
    }
    int rc = 0;
    for (int32_t id : expired) rc |= closeORVADataXBarConnection(flow, id);
    return rc;
}

int32_t nextORVADataXBarFlowControlHousekeepingUs(ORVADataXBarFlowControl* flow) {
    if (!ready(flow)) {
        CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
        return -1;
    }
    {
        MutexHold handshakeHold(&flow->handshakeLock);
        for (const HandshakeRef& h : flow->handshakes) {
            if (h) return ORVA_FLOW_HOUSEKEEPING_US;
        }
    }
    bool open = false;
    {
        MutexHold hold(&flow->lock);
        for (const ConnectionRef& c : flow->connections) {
            if (!c || c->closed != 0) continue;
            // A UI client waiting for its session request: its time-out is looked at every pass.
            if (c->nudePathId >= 0 && c->ownerId == -1) return ORVA_FLOW_HOUSEKEEPING_US;
            open = true;
        }
    }
    // Refusals or closes held back by a per-sender limit are said when their window ends: the
    // pass that says them comes then (a window's first held line wakes this sleep to look again).
    const int64_t flushUs = orvaSenderRateLimitsNextFlushUs();
    const bool held = flushUs >= 0;
    const int32_t heldUs = static_cast<int32_t>(std::min<int64_t>(flushUs, INT32_MAX));
    if (!open) return held ? heldUs : -1;
    int elapsed = 0;
    getORVAElapsedUs(&flow->lastKeepAlive, &elapsed);
    // A wall clock set back makes the elapsed time negative: at most one period is slept, and
    // the pass itself decides from the clock, as it always did.
    if (elapsed < 0) elapsed = 0;
    const int32_t next = elapsed >= ORVA_FLOW_KEEPALIVE_US ? 0 : ORVA_FLOW_KEEPALIVE_US - elapsed;
    return held ? std::min(next, heldUs) : next;
}

// ---- threads ------------------------------------------------------------------------------

uint32_t runORVADataXBarFlowControlReceive(void* argument) {
    auto* flow = static_cast<ORVADataXBarFlowControl*>(argument);
    if (!ready(flow)) return 0;
    std::vector<uint8_t> buffer(ORVA_FLOW_BUFFER_BYTES);
    while (flow->running.load() == 1) {
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_FLOW_READ_CAPACITY};
        const int length = flow->read(flow, 0, &m);
        if (length < ORVA_FLOW_HEADER_BYTES) continue;
        ORVADataXBarMessageHeader h;
        std::memcpy(&h, buffer.data(), sizeof h);
        if (h.one != ORVA_CLASS_CONTROL) continue;  // data for a connection that is not up
        const int32_t skip = ORVA_FLOW_HEADER_BYTES + (h.addressFollows == 1 ? ORVA_ADDRESS_RECORD_BYTES : 0);
        if (length <= skip) {
            CS_ARGCHECK_TRACE(kDataXBarFlowControlSource);
            continue;
        }
        dispatchORVADataXBarControl(flow, h.connection, buffer.data() + skip, length - skip);
    }
    return 0;
}

uint32_t runORVADataXBarFlowControlTransmit(void* argument) {
    auto* flow = static_cast<ORVADataXBarFlowControl*>(argument);
    if (!ready(flow)) return 0;
    std::vector<uint8_t> buffer(ORVA_FLOW_BUFFER_BYTES);
    while (flow->running.load() == 1) {
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_FLOW_READ_CAPACITY};
        if (flow->read(flow, 1, &m) >= ORVA_ROUTED_HEADER_BYTES) routeORVADataXBarMessage(flow, &m);
    }
    return 0;
}

uint32_t runORVADataXBarFlowControlHousekeeper(void* argument) {
    auto* flow = static_cast<ORVADataXBarFlowControl*>(argument);
    if (!ready(flow)) return 0;
    while (flow->running.load() == 1) {
        runORVADataXBarFlowControlHousekeeping(flow);
        // A connection created after this look wakes the sleep (or, made before the sleep
        // begins, ends it at once): no handshake waits for a housekeeper asleep.
        sleepORVAUntilWork(&flow->stopSleep, flow->running, nextORVADataXBarFlowControlHousekeepingUs(flow));
    }
    return 0;
}
