#include "ORVAPhy.h"

#include "CSLog.h"
#include "ORVARateLimit.h"
#include "ORVAByteOrder.h"
#include "ORVAPhyFrame.h"
#include "ORVAPhy_UDP.h"
#include "ORVASpinGate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* kPhySource = "ORVAPhy";
constexpr int32_t kInterfaceCapacity = 32;
constexpr int32_t kMaxInterfaces = 20;
constexpr int32_t kDaemonPassUs = 1000000;
constexpr int32_t kDaemonSleepStepUs = 50000;
// The step instead while an accept loop waits for a slot (roomWanted): every ended connection
// it waits for costs it this much at most, not a whole step.
constexpr int32_t kRoomSleepStepUs = 200;
// How long a stream reader polls its socket for the next frame before it blocks in recv. A
// request is mostly answered within this time; catching the answer awake saves the wake-up of a
// sleeping thread, the largest single cost of a hand-off. The poll runs once per frame read
// (not again while the stream stays idle), holds no lock of ours, and only while mayORVASpin
// allows it for the path's running average of the gaps: an idle or slow stream, or a busy
// machine where frames come late, makes the reader block at once as before.
constexpr int32_t kStreamPollUs = 100;

// ---- transport rows -----------------------------------------------------------------------
int tcpInit(ORVAPhyPath* p, void* a) { return initORVAPhyTCPSocket(&p->socket, static_cast<const ORVAPhyPathSettings*>(a)); }
int tcpOpen(ORVAPhyPath* p, void* a) { return openORVAPhyTCPSocket(&p->socket, static_cast<const ORVASocketAddress*>(a)); }
int tcpRecv(ORVAPhyPath* p, void* a) { return recvORVAPhyTCPSocket(&p->socket, static_cast<ORVADataXBarMessage*>(a)); }
int tcpSend(ORVAPhyPath* p, void* a) { return sendORVAPhyTCPSocket(&p->socket, static_cast<ORVADataXBarMessage*>(a)); }
int tcpClose(ORVAPhyPath* p, void*) { return closeORVAPhyTCPSocket(&p->socket); }
int tcpReadFrame(ORVAPhyPath* p, void* a) {
    const int read = readORVAPhyStreamFrame(p, static_cast<ORVADataXBarMessage*>(a));
    if (read > 0) p->heard.store(2);
    return read;
}
int udpInit(ORVAPhyPath* p, void* a) { return initORVAPhyUDPSocket(&p->socket, static_cast<const ORVAPhyPathSettings*>(a)); }
int udpOpen(ORVAPhyPath* p, void*) { return openORVAPhyUDPSocket(&p->socket); }
int udpRecv(ORVAPhyPath* p, void* a) { return recvORVAPhyUDPSocket(&p->socket, static_cast<ORVADataXBarMessage*>(a)); }
int udpSend(ORVAPhyPath* p, void* a) { return sendORVAPhyUDPSocket(&p->socket, static_cast<ORVADataXBarMessage*>(a)); }
int udpClose(ORVAPhyPath* p, void*) { return closeORVAPhyUDPSocket(&p->socket); }

bool trafficState(int32_t s) { return s == ORVA_PATH_OPENED || s == ORVA_PATH_ACTIVE; }

void setOperations(ORVAPhyPath* p, int32_t transport) {
    const ORVAPhyTransport& t = orvaPhyTransports[transport];
    p->initSocket = t.initSocket;
    p->open = t.open;
    p->receive = t.receive;
    p->send = t.send;
    p->close = t.close;
    p->readFrame = t.readFrame;
    p->readAhead = t.receive == tcpRecv ? 1 : 0;
    p->readAheadStart = p->readAheadEnd = 0;
}

// Every member to its empty value (the table hands out zero bytes; a zero socket would be fd 0).
void resetPath(ORVAPhyPath* p) {
    setOperations(p, ORVA_TRANSPORT_NONE);
    p->socket = ORVAPhyTCPSocket{};
    p->socket.transport = ORVA_TRANSPORT_NONE;
    p->pathId = -1;
    p->state.store(ORVA_PATH_ALLOCATED);
    p->failed.store(0);
    p->sendPump.store(nullptr);
    p->receivePump.store(nullptr);
    p->uplink.store(nullptr);
    p->ownReceiveChannel = nullptr;
    p->uplinkLock = nullptr;
    p->uplinkFixed.store(0);
    p->ownSendQueue = nullptr;
    p->sendQueue.store(nullptr);
    p->running.store(0);
    p->closing.store(0);
    p->sendBusy.store(0);
    p->sendPending.store(0);
    p->rawAhead.store(0);
    p->recentGapUs.store(0);
    p->readTurn.store(0);
    p->heard.store(0);
    p->readAhead = 0;
    p->readAheadStart = p->readAheadEnd = 0;
    p->owner = nullptr;
}

// True when the calling thread is one of the path's pumps (a pump that ends its own path).
bool onPumpOf(const ORVAPhyPath* p) {
    const uint32_t self = getORVAThreadId(nullptr);
    const ORVAThreadHandle r = p->receivePump.load();
    const ORVAThreadHandle s = p->sendPump.load();
    return (r != nullptr && getORVAThreadId(&r) == self) || (s != nullptr && getORVAThreadId(&s) == self);
}

bool pumpsRunning(const ORVAPhyPath* p) {
    return p->running.load() == 1 && (p->receivePump.load() != nullptr || p->sendPump.load() != nullptr);
}

ORVAPhyPath* tableRecord(ORVAPhy* phy, int32_t id) {
    if (phy == nullptr || id < 0 || id >= ORVA_PHY_PATHS || phy->paths.getResourceRecord == nullptr) return nullptr;
    return static_cast<ORVAPhyPath*>(phy->paths.getResourceRecord(&phy->paths, id));
}

bool threadEnded(ORVAThreadHandle h) {
    uint32_t code;
    return h == nullptr || getORVAThreadExitCode(h, &code) == 0;
}

// The reading turn of a path (ORVAPhyPath::readTurn), held for a scope. The path whose turn
// this thread holds, so a close made on the way (by a delivery on the reader's own thread) does
// not wait for itself; a hold nested for another path puts the outer one back when it ends.
thread_local const ORVAPhyPath* tTurnHeld = nullptr;
// The path this thread helps now (between its begin and end), if any.
thread_local const ORVAPhyPath* tHelping = nullptr;

class TurnHold {
public:
    // wait: until the holder's look or frame is over (only where the receive pump could be
    // joined as well: the holder may need any lock a delivery takes); otherwise at once or not.
    TurnHold(ORVAPhyPath* path, bool wait) : path_(path), outer_(tTurnHeld) {
        if (tTurnHeld == path) {
            held_ = true;  // this thread's own, given back by whoever took it
            return;
        }
        for (;;) {
            int32_t free = 0;
            if (path->readTurn.compare_exchange_strong(free, 1)) {
                held_ = taken_ = true;
                tTurnHeld = path;
                return;
            }
            if (!wait) return;
            std::this_thread::yield();
        }
    }
    ~TurnHold() {
        if (!taken_) return;
        tTurnHeld = outer_;
        path_->readTurn.store(0);
    }
    TurnHold(const TurnHold&) = delete;
    TurnHold& operator=(const TurnHold&) = delete;
    bool held() const { return held_; }

private:
    ORVAPhyPath* path_;
    const ORVAPhyPath* outer_;
    bool held_ = false;
    bool taken_ = false;
};

// A pump whose path is being read by helpers sleeps in steps of this length, and keeps off for
// this long after the last help ended.
constexpr int32_t kHelpedSleepUs = 20;
constexpr int64_t kHelpGraceNs = 20000;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool helpedLately(const ORVAPhyPath* path) {
    if (path->helpers.load() > 0) return true;
    const int64_t end = path->helpEndNs.load(std::memory_order_relaxed);
    return end != 0 && steadyNs() - end < kHelpGraceNs;
}

// A received frame into the path's uplink, under the uplink lock (against an uplink change):
// false when the path has no uplink any more.
bool deliverUp(ORVAPhy* phy, ORVAPhyPath* path, ORVADataXBarMessage* m) {
    lockORVARecursiveMutex(path->uplinkLock);
    ORVAPhyChannel* up = path->uplink.load();
    if (up != nullptr && writeORVAPhyChannel(up, 0, m) < 0) {
        countORVALoss(&phy->drops, kPhySource, "the uplink refused a received frame");
    }
    unlockORVARecursiveMutex(path->uplinkLock);
    return up != nullptr;
}

// After a pump's loop: one direction's end ends the other. The stop wakes and joins the other
// pump (joining oneself returns at once) and closes the path once both are out of the socket.
void finishPump(ORVAPhy* phy, ORVAPhyPath* path) { stopORVAPhyPath(phy, path->pathId); }

// A stream path (a TCP socket read through its read-ahead buffer): its receive pump and its
// helpers read it by looks (lookAtStreamPath) and sleep in polls of the socket between them.
bool streamPath(const ORVAPhyPath* p) { return p->receive == tcpRecv && p->readAhead != 0; }
int lookAtStreamPath(ORVAPhy* phy, ORVAPhyPath* p, int32_t pathId);

// Wakes a stream's receive pump asleep while helpers poll its socket (the last one ended, or
// the path is stopping or closing).
void openHelpGate(ORVAPhyPath* p) {
    p->helpGate.fetch_add(1);
    p->helpGate.notify_all();
}

// A stream's receive pump while helpers sleep in polls of its socket: asleep until the last one
// ends or the path stops or closes. The gate is raised after each of those changes, so a change
// made after the look below ends the wait.
void waitWhilePolled(ORVAPhyPath* path) {
    for (;;) {
        const uint32_t seen = path->helpGate.load();
        if (path->pollingHelpers.load() == 0 || path->running.load() != 1 || path->closing.load() != 0) return;
        path->helpGate.wait(seen);
    }
}

// The receive pump of a stream path: asleep until the socket is readable (a stop or close shuts
// the socket down, which ends the wait), then one look with the reading turn held, which
// delivers every whole frame the socket held. Never asleep inside a receive with the turn held,
// so a thread that waits for a frame of this path can always read it itself (helpers); while
// one does, the pump sleeps until the last helper ends.
void pumpStream(ORVAPhy* phy, ORVAPhyPath* path) {
    while (path->running.load() == 1 && path->closing.load() == 0 && trafficState(path->state.load())) {
        if (path->pollingHelpers.load() > 0) {
            waitWhilePolled(path);
            continue;
        }
        // Helpers that only watch for a short while (and one that has just taken its message,
        // which is mostly back for the next within a short grace): the pump keeps off the
        // socket in short sleeps, as no helper tells it when it ends; the next frame's sender
        // then wakes nobody, or only the helper (a pump asleep in a poll of the socket would be
        // woken as well).
        if (helpedLately(path)) {
            sleepORVAUs(kHelpedSleepUs);
            continue;
        }
        const bool readable = waitORVAPhyUDPReadable(&path->socket, ORVA_PHY_UDP_IDLE_WAIT_MS);
        if (path->running.load() != 1 || path->closing.load() != 0) break;
        if (!readable || path->helpers.load() > 0) continue;
        const TurnHold turn(path, false);
        if (!turn.held()) {
            sleepORVAUs(kHelpedSleepUs);
            continue;
        }
        const int r = lookAtStreamPath(phy, path, path->pathId);
        if (r < 0) {
            // The stream ended or broke (marked so by the look), or the path lost its socket or
            // its uplink: the pump ends and stops the path.
            markORVAPhyPathBroken(path);
            break;
        }
        // Readable and nothing taken: a frame is being written to the socket (the look leaves
        // it alone meanwhile), or another reader took the bytes. Offer the processor once.
        if (r == 0) std::this_thread::yield();
    }
}

uint32_t runReceivePump(void* argument) {
    auto* path = static_cast<ORVAPhyPath*>(argument);
    auto* phy = static_cast<ORVAPhy*>(path->owner);
    if (phy == nullptr) return 0;
    ORVAPhyChannel* uplink = path->uplink.load();
    if (uplink != nullptr && uplink->write != nullptr && streamPath(path)) {
        pumpStream(phy, path);
    } else if (uplink != nullptr && uplink->write != nullptr) {
        // One socket address for the loop's life: received datagrams report their sender in it.
        auto* address = static_cast<ORVASocketAddress*>(std::calloc(1, sizeof(ORVASocketAddress)));
        std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
        while (path->running.load() == 1 && path->closing.load() == 0 && trafficState(path->state.load())) {
            // A thread waiting for a frame of this path reads it itself meanwhile (a helper):
            // the pump sleeps, in short steps, while there is one and for a short grace after
            // the last (a helper that has just taken its message is mostly back for the next
            // within it), and while another reader holds the turn. It makes no look of its own
            // then: a look of the pump's would hold the turn when the helper comes back, and a
            // spinning pump would take a processor the helpers need.
            if (helpedLately(path)) {
                sleepORVAUs(kHelpedSleepUs);
                continue;
            }
            if (path->socket.transport == ORVA_TRANSPORT_UDP) {
                // Sleep until a datagram is there instead of waking at every receive time-out;
                // the read turn is not held meanwhile.
                const bool readable = waitORVAPhyUDPReadable(&path->socket, ORVA_PHY_UDP_IDLE_WAIT_MS);
                if (path->running.load() != 1 || path->closing.load() != 0) break;
                if (!readable) continue;
            }
            const TurnHold turn(path, false);
            if (!turn.held()) {
                sleepORVAUs(kHelpedSleepUs);
                continue;
            }
            std::memset(buffer.data(), 0, buffer.size());
            ORVADataXBarMessage m{address, buffer.data(), ORVA_PHY_BUFFER_SIZE};
            const int r = receiveORVAPhyFrame(phy, path->pathId, &m);
            if (r <= 0) continue;
            if (!deliverUp(phy, path, &m)) break;
        }
        std::free(address);
    }
    finishPump(phy, path);
    return 0;
}

// The rest of a frame whose beginning is already on the stream (see sendAtOnce). Nothing
// else can follow it until it has gone whole: when it cannot, the stream is broken.
void sendRestOfFrame(ORVAPhyPath* path, ORVADataXBarMessage* rest) {
    orvaSetSocketError(0);
    if (sendORVAPhyTCPRest(&path->socket, rest) < 0) {
        markORVAPhyPathBroken(path);
        return;
    }
    markORVAPhyPathActive(path);
}

uint32_t runSendPump(void* argument) {
    auto* path = static_cast<ORVAPhyPath*>(argument);
    auto* phy = static_cast<ORVAPhy*>(path->owner);
    if (phy == nullptr) return 0;
    ORVAPhyChannel* queue = path->sendQueue.load();
    if (queue == nullptr) return 0;
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    while (path->running.load() == 1 && path->closing.load() == 0 && trafficState(path->state.load())) {
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_SEND_USABLE};
        if (readORVAPhyChannel(queue, 1, &m) > 0) {
            // A caller's direct send may be writing: the stream takes one frame at a time.
            while (path->sendBusy.exchange(1) != 0) std::this_thread::yield();
            if (path->rawAhead.load() > 0) {
                sendRestOfFrame(path, &m);
                path->rawAhead.fetch_sub(1);
            } else {
                sendORVAPhyFrame(phy, path->pathId, &m);
            }
            path->sendPending.fetch_sub(1);
            path->sendBusy.store(0);
        }
    }
    finishPump(phy, path);
    return 0;
}

// The phy's two entry points for the upper layers.
int phyReceive(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message) {
    ORVAPhyPath* path = getORVAPhyPath(phy, pathId);
    if (path == nullptr || message == nullptr || path->running.load() != 1) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (path->uplink.load() == nullptr) return receiveORVAPhyFrame(phy, pathId, message);
    lockORVARecursiveMutex(path->uplinkLock);
    const int r = readORVAPhyChannel(path->uplink.load(), 0, message);
    unlockORVARecursiveMutex(path->uplinkLock);
    return r;
}

// A frame sent at once on the caller's thread, on a TCP path whose queue is empty and whose
// send pump is not writing (sendBusy held by the caller). Returns the frame length when it
// went, or went in part and its rest was queued for the pump (-1: the stream broke), and 0
// when the socket had no room for any of it, so the caller queues it for the pump as before.
// Table lock held: the socket is not closed meanwhile, and no other caller queues a frame
// before the rest of this one.
int sendAtOnce(ORVAPhyPath* path, ORVAPhyChannel* queue, const ORVADataXBarMessage* message) {
    thread_local std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    if (message->length > ORVA_PHY_SEND_USABLE) return 0;
    std::memcpy(buffer.data(), message->data, static_cast<size_t>(message->length));
    ORVADataXBarMessage m{nullptr, buffer.data(), message->length};
    if (encodeORVAPhyFrame(&m, nullptr) < 0) return -1;
    const int s = path->socket.socket.load();
    if (s < 0) return -1;
    const int first = orvaSendNow(s, m.data, m.length);
    if (first < 0 && orvaGetSocketError() == ORVA_SOCKET_ERROR_TIMEOUT) return 0;
    if (first < 0) {
        if (getORVALastSocketError() == ORVA_ERROR_RESET) markORVAPhyPathBroken(path);
        return -1;
    }
    if (first < m.length) {
        // The socket took part of the frame (a peer that reads slowly filled it): the rest
        // goes to the head of the queue, already encoded, and the pump writes it as the
        // socket drains. This thread does not wait for the peer with the table lock held.
        ORVADataXBarMessage rest{nullptr, m.data + first, m.length - first};
        path->rawAhead.fetch_add(1);
        path->sendPending.fetch_add(1);
        if (writeORVAPhyChannel(queue, 1, &rest) < 0) {
            path->rawAhead.fetch_sub(1);
            path->sendPending.fetch_sub(1);
            orvaSetSocketError(ORVA_SOCKET_ERROR_RESET);
            markORVAPhyPathBroken(path);
            return -1;
        }
    }
    markORVAPhyPathActive(path);
    return message->length;
}

int phySend(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message) {
    if (pathId == -1) pathId = getORVAPhyMessagePath(message);
    // Under the table lock, which the close of a path and the release of its slot hold too: the
    // socket is not closed (and its number reused) and the send queue not freed in the middle
    // of this call; a send after the close finds the path closed.
    phy->paths.lockTable(&phy->paths);
    ORVAPhyPath* path = getORVAPhyPath(phy, pathId);
    if (path == nullptr || message == nullptr || path->running.load() != 1) {
        // A path that ended in order (its peer left: a session's normal end) takes nothing more:
        // frames still on their way to it are counted, not warned of. One that failed on this
        // side, or never was, lost them.
        const bool inOrder = message != nullptr && pathId >= 0 && pathId < ORVA_PHY_PATHS &&
                             (path != nullptr ? path->failed.load() == 0 : phy->endedInOrder[pathId].load() == 1);
        phy->paths.unlockTable(&phy->paths);
        CS_ARGCHECK_TRACE(kPhySource);
        if (inOrder) {
            phy->afterEnd.count.fetch_add(1, std::memory_order_relaxed);
        } else if (message != nullptr) {
            countORVALoss(&phy->noPath, kPhySource, "its path is gone");
        }
        return -1;
    }
    ORVAPhyChannel* queue = path->sendQueue.load();
    int rc = 0;
    if (queue != nullptr) {
        // Nothing waiting for the pump and the pump not writing: the frame goes at once,
        // without waking the pump. Otherwise (or when the socket is full) it is queued behind
        // the others; the pump sends it.
        const bool mine = path->sendBusy.exchange(1) == 0;
        if (mine && path->socket.transport == ORVA_TRANSPORT_TCP && queue == path->ownSendQueue &&
            path->sendPending.load() == 0 && path->closing.load() == 0 && trafficState(path->state.load())) {
            rc = sendAtOnce(path, queue, message);
        }
        if (rc == 0) {
            path->sendPending.fetch_add(1);
            rc = writeORVAPhyChannel(queue, 1, message);
            if (rc < 0) {
                path->sendPending.fetch_sub(1);
                path->failed.store(1);
                countORVALoss(&phy->drops, kPhySource, "a send queue refused a frame");
            }
        }
        if (mine) path->sendBusy.store(0);
    } else {
        // Without a send queue the caller's thread uses the socket itself.
        rc = sendORVAPhyFrame(phy, pathId, message);
    }
    phy->paths.unlockTable(&phy->paths);
    return rc;
}

int compareInterfaces(const void* a, const void* b) {
    const auto* x = static_cast<const ORVAPhyNetworkInterface*>(a);
    const auto* y = static_cast<const ORVAPhyNetworkInterface*>(b);
    return x->ipv4 < y->ipv4 ? -1 : (x->ipv4 > y->ipv4 ? 1 : 0);
}

void putHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A path's stop in two halves, so that the phy's stop can tell every path before it waits
// for any: the running flag cleared and the pumps woken (false when the path was not running),
// then the pumps joined and the socket closed.
bool tellPathToStop(ORVAPhyPath* p);
int finishPathStop(ORVAPhy* phy, int32_t pathId, ORVAPhyPath* p);

}  // namespace

const ORVAPhyTransport orvaPhyTransports[3] = {
    {tcpInit, tcpOpen, tcpRecv, tcpSend, tcpClose, tcpReadFrame},
    {udpInit, udpOpen, udpRecv, udpSend, udpClose, udpRecv},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- phy lifecycle ------------------------------------------------------------------------

int initORVAPhy(ORVAPhy* phy) {
    if (phy == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (initORVAResourceTable(&phy->paths, ORVA_PHY_PATHS, 0, ORVA_PHY_PATHS, 4,
                              static_cast<int32_t>(sizeof(ORVAPhyPath)), nullptr) != 0) {
        return -1;
    }
    if (initORVARecursiveMutex(&phy->pathsLock) != 0) {
        freeORVAResourceTable(&phy->paths);
        return -1;
    }
    phy->paths.setLock(&phy->paths, &phy->pathsLock);
    for (auto& d : phy->daemons) {
        d.slotId = -1;
        d.path = nullptr;
        d.running.store(0);
        d.threads[0] = d.threads[1] = nullptr;
        d.sendChannel = nullptr;
        d.receiver = nullptr;
        d.accept = nullptr;
        d.acceptContext = nullptr;
    }
    for (int32_t i = 0; i < ORVA_PHY_DAEMONS; ++i) {
        const int32_t id = phy->paths.acquireORVAResource(&phy->paths, nullptr);
        ORVAPhyPath* p = tableRecord(phy, id);
        if (id != i || p == nullptr) {
            destroyORVARecursiveMutex(&phy->pathsLock);
            freeORVAResourceTable(&phy->paths);
            return -1;
        }
        resetPath(p);  // reserved for a daemon: path id -1
    }
    std::memset(&phy->options, 0, sizeof phy->options);
    if (initORVASortedArray(&phy->interfaces, kInterfaceCapacity, 0,
                            static_cast<int32_t>(sizeof(ORVAPhyNetworkInterface)), compareInterfaces) != 0 ||
        initORVARecursiveMutex(&phy->interfacesLock) != 0) {
        if (phy->interfaces.release != nullptr) freeORVASortedArray(&phy->interfaces);
        destroyORVARecursiveMutex(&phy->pathsLock);
        freeORVAResourceTable(&phy->paths);
        return -1;
    }
    phy->interfaces.setLock(&phy->interfaces, &phy->interfacesLock);
    phy->send = phySend;
    phy->receive = phyReceive;
    phy->daemonProcedure = runORVAPhyCommunicationDaemon;
    phy->daemonThread = nullptr;
    phy->running.store(1);
    return 0;
}

int startORVAPhy(ORVAPhy* phy) {
    if (phy == nullptr || phy->daemonProcedure == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    int rc = 0;
    for (int32_t slot = 0; slot < ORVA_PHY_DAEMONS; ++slot) rc |= startORVAPhyDaemon(phy, slot);
    rc |= startORVANamedThread(&phy->daemonThread, phy->daemonProcedure, phy, "xbar-daemon");
    return rc;
}

int waitORVAPhy(ORVAPhy* phy) {
    if (phy == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    return joinORVAThread(phy->daemonThread);
}

int stopORVAPhy(ORVAPhy* phy) {
    if (phy == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    phy->running.store(0);
    wakeORVAStopSleep(&phy->daemonSleep);
    joinORVAThread(phy->daemonThread);  // no daemon starts or reaping from here on
    int rc = 0;
    for (int32_t slot = 0; slot < ORVA_PHY_DAEMONS; ++slot) rc |= stopORVAPhyDaemon(phy, slot);
    // Every path is told to stop (its socket shut down, its queue woken) before any pump is
    // waited for: the pumps of all the clients wake together, where stopping one path after
    // another would add up one wake-up latency per path. Then each told path's pumps are
    // joined and its socket closed.
    // A slot released and given to a new path meanwhile (its generation moved on) is not the
    // path that was told.
    std::vector<std::pair<int32_t, uint32_t>> told;
    for (int32_t id = 0; id < ORVA_PHY_PATHS; ++id) {
        ORVAPhyPath* p = getORVAPhyPath(phy, id);
        if (p == nullptr) continue;
        const uint32_t generation = phy->generations[id].load();
        if (tellPathToStop(p)) told.emplace_back(id, generation);
    }
    for (const auto& [id, generation] : told) {
        ORVAPhyPath* p = getORVAPhyPath(phy, id);
        if (p != nullptr && phy->generations[id].load() == generation) finishPathStop(phy, id, p);
    }
    for (int32_t id = 0; id < ORVA_PHY_PATHS; ++id) {
        ORVAPhyPath* p = getORVAPhyPath(phy, id);
        if (p == nullptr) continue;
        // Pumps that ended by themselves may still be on their way out.
        joinORVAThread(p->receivePump.load());
        joinORVAThread(p->sendPump.load());
    }
    return rc;
}

int releaseORVAPhy(ORVAPhy* phy) {
    if (phy == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    int rc = stopORVAPhy(phy);
    for (int32_t id = 0; id < ORVA_PHY_PATHS; ++id) {
        if (getORVAPhyPath(phy, id) != nullptr) rc |= releaseORVAPhyPath(phy, id);
    }
    for (auto& d : phy->daemons) {
        deleteORVAPhyChannel(d.sendChannel);
        d.sendChannel = nullptr;
        d.slotId = -1;
        d.path = nullptr;
    }
    rc |= freeORVAResourceTable(&phy->paths);
    rc |= destroyORVARecursiveMutex(&phy->pathsLock) != 0 ? 0 : -1;
    std::memset(&phy->options, 0, sizeof phy->options);
    if (phy->interfaces.release != nullptr) rc |= freeORVASortedArray(&phy->interfaces);
    rc |= destroyORVARecursiveMutex(&phy->interfacesLock) != 0 ? 0 : -1;
    rc |= closeORVAThread(phy->daemonThread);
    phy->daemonThread = nullptr;
    return rc;
}

uint32_t runORVAPhyCommunicationDaemon(void* argument) {
    auto* phy = static_cast<ORVAPhy*>(argument);
    if (phy == nullptr) return 0;
    for (uint64_t pass = 0; phy->running.load() == 1; ++pass) {
        if (pass % 5 == 0) {
            refreshORVAPhyNetworkInterfaces(phy);
            // Daemon records are filled under the table lock (they may be defined after the
            // start), so they are read under it too.
            phy->paths.lockTable(&phy->paths);
            for (int32_t slot = 0; slot < ORVA_PHY_DAEMONS && phy->running.load() == 1; ++slot) {
                ORVAPhyDaemon& d = phy->daemons[slot];
                if (d.slotId < 0 || d.running.load() != 0) continue;
                if (startORVAPhyDaemon(phy, slot) == 0) {
                    CSLOG(com_kelmo::CSLOG_INFO, kPhySource) << "Communication Daemon [" << d.name << "] has started ...";
                }
            }
            phy->paths.unlockTable(&phy->paths);
        }
        // One second between passes. Ended paths are reaped as soon as a path stops (its stop
        // wakes this thread), so a client that left frees what it held within a moment. A path
        // whose own pump stopped it is reapable only once that pump has returned: while one is
        // left stopped, the daemon looks again every short step; otherwise it sleeps until the
        // next pass, a path's stop or its own stop.
        const auto passEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(kDaemonPassUs);
        while (phy->running.load() == 1) {
            reapORVAPhyPaths(phy);
            auto until = passEnd;
            if (countStoppedPaths(phy) > 0) {
                const int32_t step = phy->roomWanted.load() > 0 ? kRoomSleepStepUs : kDaemonSleepStepUs;
                until = std::min(until, std::chrono::steady_clock::now() + std::chrono::microseconds(step));
            }
            std::unique_lock<std::mutex> hold(phy->daemonSleep.lock);
            phy->daemonSleep.condition.wait_until(
                hold, until, [phy] { return phy->running.load() != 1 || phy->reapWanted.load() != 0; });
            phy->reapWanted.store(0);
            if (std::chrono::steady_clock::now() >= passEnd) break;
        }
    }
    return 0;
}

namespace {
// A release of the path that held `generation` in the slot; -1 when that one is gone already.
int releasePathOfGeneration(ORVAPhy* phy, int32_t pathId, uint32_t generation);
}  // namespace

int32_t countStoppedPaths(ORVAPhy* phy) {
    if (phy == nullptr || phy->paths.lockTable == nullptr) return 0;
    int32_t stopped = 0;
    phy->paths.lockTable(&phy->paths);
    for (int32_t id = 0; id < ORVA_PHY_PATHS; ++id) {
        const ORVAPhyPath* p = getORVAPhyPath(phy, id);
        if (p != nullptr && p->state.load() == ORVA_PATH_STOPPED) ++stopped;
    }
    phy->paths.unlockTable(&phy->paths);
    return stopped;
}

int reapORVAPhyPaths(ORVAPhy* phy) {
    if (phy == nullptr || phy->paths.lockTable == nullptr) return -1;
    // A pump that stopped its own path may still be returning; such a path waits for a later pass.
    auto due = [phy](int32_t id) {
        ORVAPhyPath* p = getORVAPhyPath(phy, id);
        return p != nullptr && p->state.load() == ORVA_PATH_STOPPED && threadEnded(p->receivePump.load()) &&
               threadEnded(p->sendPump.load());
    };
    std::vector<int32_t> ended;
    phy->paths.lockTable(&phy->paths);
    for (int32_t id = 0; id < ORVA_PHY_PATHS; ++id) {
        if (due(id)) ended.push_back(id);
    }
    phy->paths.unlockTable(&phy->paths);
    if (ended.empty()) return 0;
    // The owner is told without the table's lock: what it takes down stops paths (stopped
    // already, so that returns at once) and takes locks of its own.
    if (phy->pathEnded != nullptr) {
        for (int32_t id : ended) phy->pathEnded(phy->owner, id);
    }
    // Each release takes the reading turn and then the table lock itself: holding the table lock
    // across it would take the two the other way round from a release made by another thread
    // (the path's owner may release it on its own at the same moment). The generation read with
    // the check keeps this pass from releasing a slot that was released and given out again.
    int released = 0;
    for (int32_t id : ended) {
        phy->paths.lockTable(&phy->paths);
        const bool still = due(id);
        const uint32_t generation = phy->generations[id].load();
        phy->paths.unlockTable(&phy->paths);
        if (still && releasePathOfGeneration(phy, id, generation) == 0) ++released;
    }
    return released;
}

int refreshORVAPhyNetworkInterfaces(ORVAPhy* phy) {
    if (phy == nullptr || phy->interfaces.insert == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    const int probe = orvaSocket(SOCK_DGRAM);
    if (probe < 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kPhySource) << "Unable to create socket for network interface list.";
        return -1;
    }
    int rc = 0;
    phy->interfaces.lockArray(&phy->interfaces);
    phy->interfaces.clear(&phy->interfaces);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        rc = -1;
    } else {
        int32_t n = 0;
        for (ifaddrs* i = list; i != nullptr && n < kMaxInterfaces; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            ++n;
            ORVAPhyNetworkInterface e{};
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            e.ipv4 = ntohl(a->sin_addr.s_addr);
            inet_ntop(AF_INET, &a->sin_addr, e.text, sizeof e.text);
            if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
                putHost32(e.extra, ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
            }
            // ifa_broadaddr and ifa_dstaddr share storage in glibc (ifa_ifu).
            if (i->ifa_broadaddr != nullptr && i->ifa_broadaddr->sa_family == AF_INET) {
                putHost32(e.extra + 4, ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr));
            }
            putHost32(e.extra + 8, if_nametoindex(i->ifa_name));
            e.up = (i->ifa_flags & IFF_UP) != 0 ? 1 : 0;
            // One entry per address: a second interface with the same address is not listed.
            if (phy->interfaces.find(&phy->interfaces, &e, nullptr) < 0) {
                rc |= phy->interfaces.insert(&phy->interfaces, &e);
            }
        }
        freeifaddrs(list);
    }
    phy->interfaces.unlockArray(&phy->interfaces);
    orvaCloseSocket(probe);
    return rc;
}

int forEachORVAPhyNetworkInterface(ORVAPhy* phy, ORVAPhyPathVisitor* visitor) {
    if (phy == nullptr || visitor == nullptr || visitor->visit == nullptr || phy->interfaces.getAt == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    int rc = 0;
    phy->interfaces.lockArray(&phy->interfaces);
    const int32_t n = phy->interfaces.getCount(&phy->interfaces);
    for (int32_t i = 0; i < n; ++i) {
        const auto* e = static_cast<const ORVAPhyNetworkInterface*>(phy->interfaces.getAt(&phy->interfaces, i));
        if (e != nullptr) rc |= visitor->visit(visitor, -1, e);
    }
    phy->interfaces.unlockArray(&phy->interfaces);
    return rc;
}

int startORVAPhyDaemon(ORVAPhy* phy, int32_t slot) {
    if (phy == nullptr || slot < 0 || slot >= ORVA_PHY_DAEMONS) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    ORVAPhyDaemon& d = phy->daemons[slot];
    if (d.slotId < 0) return 0;
    if (d.running.load() != 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPhySource) << "Communication Daemon [" << d.name << "] is already running !";
        return 0;
    }
    if (slot == ORVA_PHY_SLOT_TCP || slot == ORVA_PHY_SLOT_NUDE_CLIENT) return startORVAPhyTCPDaemon(&d);
    if (slot == ORVA_PHY_SLOT_SIGNALLING) return startORVAPhySignallingDaemon(&d);
    CSLOG(com_kelmo::CSLOG_INFO, kPhySource) << "Start Communication Daemon [" << d.name << "]";
    if (d.procedure == nullptr || d.path == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    d.running.store(1);
    const bool tcp = d.path->socket.transport == ORVA_TRANSPORT_TCP;
    const bool udp = d.path->socket.transport == ORVA_TRANSPORT_UDP;
    if (tcp || udp) {
        // The daemon's own name (its first 15 characters) names its threads.
        if (startORVANamedThread(&d.threads[0], d.procedure, &d, d.name) != 0) {
            d.running.store(0);
            return -1;
        }
        if (udp && startORVANamedThread(&d.threads[1], d.procedure, &d, d.name) != 0) {
            stopORVAPhyDaemon(phy, slot);
            return -1;
        }
    }
    return 0;
}

int stopORVAPhyDaemon(ORVAPhy* phy, int32_t slot) {
    if (phy == nullptr || slot < 0 || slot >= ORVA_PHY_DAEMONS) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    ORVAPhyDaemon& d = phy->daemons[slot];
    if (d.running.exchange(0) == 0) return 0;
    if (d.path != nullptr) wakeORVAPhySocket(&d.path->socket);
    if (d.sendChannel != nullptr) wakeORVAPhyChannel(d.sendChannel);
    joinORVAThread(d.threads[0]);
    joinORVAThread(d.threads[1]);
    closeORVAThread(d.threads[0]);
    if (d.threads[1] != d.threads[0]) closeORVAThread(d.threads[1]);
    d.threads[0] = d.threads[1] = nullptr;
    return 0;
}

// ---- paths --------------------------------------------------------------------------------

int allocateORVAPhyPath(ORVAPhy* phy, int32_t slot, const ORVAPhyPath* settings) {
    if (phy == nullptr || slot < -1 || slot >= ORVA_PHY_PATHS || phy->paths.lockTable == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (settings != nullptr && settings->socket.transport != ORVA_TRANSPORT_TCP &&
        settings->socket.transport != ORVA_TRANSPORT_UDP) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    phy->paths.lockTable(&phy->paths);
    int32_t id = slot;
    ORVAPhyPath* p = nullptr;
    if (slot == -1) {
        id = phy->paths.acquireORVAResource(&phy->paths, nullptr);
        p = tableRecord(phy, id);
    } else {
        p = tableRecord(phy, slot);
        if (p == nullptr || p->pathId >= 0) p = nullptr;
    }
    if (p == nullptr) {
        phy->paths.unlockTable(&phy->paths);
        if (slot != -1) {
            CS_ARGCHECK_TRACE(kPhySource);
        }
        return -1;
    }
    resetPath(p);
    phy->endedInOrder[id].store(0);
    if (settings != nullptr) {
        p->socket = settings->socket;
        setOperations(p, settings->socket.transport);
        p->owner = phy;
        p->running.store(1);
    }
    p->pathId = id;
    phy->paths.unlockTable(&phy->paths);
    return id;
}

int initORVAPhyPath(ORVAPhy* phy, int32_t pathId, const ORVAPhyPathSettings* settings) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr || settings == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (p->initSocket == nullptr) {
        if (settings->transport < 0 || settings->transport > ORVA_TRANSPORT_NONE) {
            CS_ARGCHECK_TRACE(kPhySource);
            return -1;
        }
        setOperations(p, settings->transport);
    }
    if (p->initSocket == nullptr) return -1;
    const int rc = p->initSocket(p, const_cast<ORVAPhyPathSettings*>(settings));
    if (rc != 0) return rc;
    p->state.store(ORVA_PATH_INITIALISED);
    p->sendPump.store(nullptr);
    p->receivePump.store(nullptr);
    if (settings->ownSendQueue == 1) {
        ORVAPhyChannelSettings s{};
        s.mode = ORVA_CHANNEL_MODE_QUEUE1;
        s.blocking = ORVA_CHANNEL_BLOCKING;
        p->ownSendQueue = newORVAPhyChannel(&s);
        p->sendQueue.store(p->ownSendQueue);
    }
    p->ownReceiveChannel = newORVAPhyChannel(nullptr);
    p->uplink.store(p->ownReceiveChannel);
    p->uplinkLock = new ORVARecursiveMutex{};
    initORVARecursiveMutex(p->uplinkLock);
    p->uplinkFixed.store(0);
    p->running.store(1);
    p->owner = phy;
    return rc;
}

int openORVAPhyPath(ORVAPhy* phy, int32_t pathId, void* argument) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr || p->open == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    const int rc = p->open(p, argument);
    if (rc == 0) p->state.store(ORVA_PATH_OPENED);
    return rc;
}

namespace {

int closePath(ORVAPhyPath* p, void* argument) {
    const int32_t before = p->state.load();
    if (before == ORVA_PATH_CLOSED) return -1;
    const int rc = p->close != nullptr ? p->close(p, argument) : -1;
    if (before == ORVA_PATH_ALLOCATED || rc == 0 || before == ORVA_PATH_BROKEN) {
        p->state.store(ORVA_PATH_CLOSED);
        return 0;
    }
    return -1;
}

}  // namespace

int closeORVAPhyPath(ORVAPhy* phy, int32_t pathId, void* argument) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr) return -1;
    // Closing under running pumps would free the descriptor number while a pump may still use
    // it: shut the socket down and let the pumps end; their stop joins and then closes.
    if (pumpsRunning(p) && !onPumpOf(p)) {
        p->closing.store(1);
        wakeORVAPhySocket(&p->socket);
        interruptORVAPhyChannel(p->sendQueue.load());
        openHelpGate(p);
        return 0;
    }
    // A thread may be reading the socket for a waiting owner (helpORVAPhyPathReceive), or the
    // receive pump when the caller is the send pump: the descriptor goes only once nobody reads
    // it. Taken before the table lock, which a reader's delivery may need. When another thread
    // reads now, the close is left to the path's stop or release, which wait for the reader.
    const TurnHold turn(p, false);
    if (!turn.held()) {
        p->closing.store(1);
        wakeORVAPhySocket(&p->socket);
        openHelpGate(p);
        return 0;
    }
    // Other threads send on a path's socket (the phy's send operation, under the table lock):
    // its socket is closed under the same lock.
    phy->paths.lockTable(&phy->paths);
    const int rc = closePath(p, argument);
    phy->paths.unlockTable(&phy->paths);
    return rc;
}

int stopORVAPhyPath(ORVAPhy* phy, int32_t pathId) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (!tellPathToStop(p)) return 0;
    return finishPathStop(phy, pathId, p);
}

namespace {

bool tellPathToStop(ORVAPhyPath* p) {
    if (p->running.exchange(0) == 0) return false;
    // Wake a receive blocked on the socket (or a stream's pump asleep while it is helped) and a
    // send pump waiting on its queue. The socket is shut down, not closed: the descriptor goes
    // only once both pumps are joined (finishPathStop).
    wakeORVAPhySocket(&p->socket);
    openHelpGate(p);
    wakeORVAPhyChannel(p->sendQueue.load());
    return true;
}

int finishPathStop(ORVAPhy* phy, int32_t pathId, ORVAPhyPath* p) {
    joinORVAThread(p->receivePump.load());
    joinORVAThread(p->sendPump.load());
    {
        // The pumps are out of the socket now, and a helper's look (with its delivery) ends
        // before the close: closing it cannot pull it from under a send or recv. Helpers that
        // come later find the path stopped.
        const TurnHold turn(p, true);
        if (p->state.load() != ORVA_PATH_CLOSED) closeORVAPhyPath(phy, pathId, nullptr);
        p->state.store(ORVA_PATH_STOPPED);
    }
    // The communication daemon reaps it (at once, or once a pump that stopped its own path has
    // returned). Set under the sleep's lock, so a daemon about to sleep cannot miss it.
    {
        const std::lock_guard<std::mutex> hold(phy->daemonSleep.lock);
        phy->reapWanted.store(1);
    }
    phy->daemonSleep.condition.notify_all();
    return 0;
}

}  // namespace

int releaseORVAPhyPath(ORVAPhy* phy, int32_t pathId) {
    if (getORVAPhyPath(phy, pathId) == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    return releasePathOfGeneration(phy, pathId, phy->generations[pathId].load());
}

namespace {

int releasePathOfGeneration(ORVAPhy* phy, int32_t pathId, uint32_t generation) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr) return -1;
    // Pumps are joined before the table lock is taken: a pump looks its path up under it. So
    // are the helpers waited for (none begins on a stopped path; one that began before finds it
    // stopped at its next look and ends), and then the reading turn: the slot's record is
    // cleared below, their count and turn with it.
    if (pumpsRunning(p) && !onPumpOf(p)) stopORVAPhyPath(phy, pathId);
    const int32_t mine = tHelping == p ? 1 : 0;  // a release on the way of this thread's own help
    while (p->helpers.load() > mine && !onPumpOf(p)) std::this_thread::yield();
    const TurnHold turn(p, true);
    phy->paths.lockTable(&phy->paths);
    // Two threads may release one path at once (its owner, and the reaper of ended paths): the
    // one that comes second finds it released, or its slot given to a new path, and leaves it.
    if (phy->generations[pathId].load() != generation || p->pathId < 0 || p->state.load() == ORVA_PATH_RELEASED) {
        phy->paths.unlockTable(&phy->paths);
        return -1;
    }
    const int32_t s = p->state.load();
    if (s != ORVA_PATH_CLOSED && s != ORVA_PATH_STOPPED) closeORVAPhyPath(phy, pathId, nullptr);
    phy->endedInOrder[pathId].store(p->failed.load() == 0 ? 1 : 0);
    p->pathId = -1;
    p->socket = ORVAPhyTCPSocket{};
    setOperations(p, ORVA_TRANSPORT_NONE);
    p->state.store(ORVA_PATH_RELEASED);
    p->uplink.store(nullptr);
    deleteORVAPhyChannel(p->ownReceiveChannel);
    p->ownReceiveChannel = nullptr;
    deleteORVAPhyChannel(p->ownSendQueue);
    p->ownSendQueue = nullptr;
    p->sendQueue.store(nullptr);
    if (p->uplinkLock != nullptr) {
        destroyORVARecursiveMutex(p->uplinkLock);
        delete p->uplinkLock;
        p->uplinkLock = nullptr;
    }
    closeORVAThread(p->receivePump.exchange(nullptr));
    closeORVAThread(p->sendPump.exchange(nullptr));
    phy->generations[pathId].fetch_add(1);
    int rc = 0;
    // Daemon slots stay reserved for their daemon; the others go back to the table, whose
    // zeroed record is then marked free again.
    if (pathId >= ORVA_PHY_DAEMONS) {
        rc = phy->paths.releaseORVAResource(&phy->paths, pathId);
        resetPath(p);
    }
    phy->paths.unlockTable(&phy->paths);
    if (pathId >= ORVA_PHY_DAEMONS) {
        // An accept loop waiting for room takes the slot at once.
        {
            const std::lock_guard<std::mutex> hold(phy->roomSleep.lock);
            phy->roomFreed.fetch_add(1);
        }
        phy->roomSleep.condition.notify_all();
    }
    return rc;
}

}  // namespace

int setORVAPhyPathUplink(ORVAPhy* phy, int32_t pathId, const ORVAPhyPathUplink* uplink) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr || uplink == nullptr || p->uplinkLock == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (p->uplinkFixed.load() != 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPhySource) << "Access denied! Can not change the communication path's uplink";
        return -1;
    }
    lockORVARecursiveMutex(p->uplinkLock);
    if (uplink->uplink != nullptr) p->uplink.store(uplink->uplink);
    // A fixed uplink keeps its lock until the path is released: a running pump may hold it.
    if (uplink->fix != 0) p->uplinkFixed.store(1);
    unlockORVARecursiveMutex(p->uplinkLock);
    return 0;
}

int startORVAPhyPathPumps(ORVAPhy* phy, int32_t pathId) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    // Under the table lock, so the reaper never sees one pump started and the other not yet.
    phy->paths.lockTable(&phy->paths);
    ORVAThreadHandle h = nullptr;
    char rx[16], tx[16];
    std::snprintf(rx, sizeof rx, "path%d-rx", pathId);
    std::snprintf(tx, sizeof tx, "path%d-tx", pathId);
    int rc = startORVANamedThread(&h, runReceivePump, p, rx);
    p->receivePump.store(h);
    if (rc == 0) {
        h = nullptr;
        rc = startORVANamedThread(&h, runSendPump, p, tx);
        p->sendPump.store(h);
    }
    phy->paths.unlockTable(&phy->paths);
    return rc;
}

int sendORVAPhyFrame(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message) {
    if (message == nullptr) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (pathId == -1) pathId = getORVAPhyMessagePath(message);
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr || p->send == nullptr || !trafficState(p->state.load())) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (encodeORVAPhyFrame(message, nullptr) < 0) return -1;
    orvaSetSocketError(0);
    const int rc = p->send(p, message);
    if (rc < 0) {
        const int error = getORVALastSocketError();
        if (error == ORVA_ERROR_RESET) markORVAPhyPathBroken(p);
        // The frame is gone: nothing retransmits it.
        if (error == ORVA_ERROR_TIMEOUT) {
            p->failed.store(1);
            countORVALoss(&phy->sendTimeouts, kPhySource, "send time-out");
        }
    } else {
        markORVAPhyPathActive(p);
    }
    return rc;
}

int receiveORVAPhyFrame(ORVAPhy* phy, int32_t pathId, ORVADataXBarMessage* message) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    if (p == nullptr || message == nullptr || message->data == nullptr || p->readFrame == nullptr ||
        !trafficState(p->state.load())) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    if (message->length > ORVA_PHY_BUFFER_SIZE) message->length = ORVA_PHY_BUFFER_SIZE;
    orvaSetSocketError(0);
    int r = p->readFrame(p, message);
    if (r == 0 && p->socket.transport == ORVA_TRANSPORT_UDP) {
        // UDP has no end of stream: a read of nothing is an empty datagram, which anyone on the
        // port or group may send. It is dropped alone, as a datagram of a bad length is. A stop
        // or close, whose shutdown also reads as nothing, clears the path's running flag or sets
        // its closing flag before it wakes the socket, and the pumps end on those.
        return -1;
    }
    if (r == -1) {
        if (getORVALastSocketError() == ORVA_ERROR_RESET) markORVAPhyPathBroken(p);
    } else if (p->state.load() == ORVA_PATH_OPENED) {
        markORVAPhyPathActive(p);
    } else if (r == 0) {
        int32_t expected = ORVA_PATH_ACTIVE;
        p->state.compare_exchange_strong(expected, ORVA_PATH_BROKEN);
    }
    if (r <= 0) return r;
    message->length = r;
    if (p->socket.transport == ORVA_TRANSPORT_UDP) {
        // One datagram is one frame: one whose length is out of range is dropped alone.
        const uint32_t total = orva_bytes::loadBE32(message->data);
        if (r < ORVA_PHY_WIRE_SHORT_HEADER || r > ORVA_PHY_MAX_FRAME || total < 16 || total > ORVA_PHY_MAX_FRAME) {
            return -1;
        }
    }
    return decodeORVAPhyFrame(message, pathId);
}

// ---- frames from a stream -----------------------------------------------------------------

int readORVAPhyExact(ORVADataXBarMessage* destination, ORVAPhyPath* path, int32_t count) {
    if (path == nullptr || path->receive == nullptr || count < 1 || count > ORVA_PHY_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    uint8_t buffer[ORVA_PHY_BUFFER_SIZE];
    int32_t got = 0;
    while (got < count) {
        if (path->state.load() == ORVA_PATH_CLOSED || path->running.load() == 0 || path->closing.load() != 0) return -1;
        ORVADataXBarMessage m{nullptr, buffer + got, count - got};
        const int n = path->receive(path, &m);
        if (n > 0) {
            got += n;
        } else if (n == 0) {
            return 0;  // the peer closed with bytes missing
        } else if (getORVALastSocketError() != ORVA_ERROR_TIMEOUT) {
            return -1;
        }
    }
    if (destination != nullptr && destination->data != nullptr) std::memcpy(destination->data, buffer, static_cast<size_t>(count));
    return count;
}

namespace {

// The first bytes of the next frame, polled for without blocking on a TCP path's own socket
// for up to kStreamPollUs, into `into` (room for `room` bytes, at least 1): the count taken,
// kNothingPolled when nothing came in that time (the caller then blocks as usual), 0 when the
// peer closed, -1 on a socket error other than "nothing yet" (the error stays recorded, as a
// blocking read would leave it). Other receive operations (test streams, UDP) are not polled:
// kNothingPolled at once.
constexpr int32_t kNothingPolled = 1 << 30;
// The poll gave way to a helper (a thread waiting for a frame of this path now reads it): the
// reader reports "nothing yet" (a receive time-out) and comes back later.
constexpr int32_t kStepAside = kNothingPolled + 1;
// One look at a stream socket without waiting: the count received, 0 when the peer closed,
// kNothingPolled when nothing is there yet, -1 on another error (recorded as the socket error).
int32_t lookAtStream(int s, uint8_t* into, int32_t room) {
    ssize_t n;
    do {
        n = ::recv(s, into, static_cast<size_t>(room), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingPolled;
    orvaSetSocketError(errno == ECONNRESET || errno == EPIPE || errno == ECONNABORTED ? ORVA_SOCKET_ERROR_RESET : errno);
    return -1;
}

int32_t pollStreamBytes(ORVAPhyPath* path, uint8_t* into, int32_t room) {
    if (path->receive != tcpRecv || !mayORVASpin(path->recentGapUs.load(std::memory_order_relaxed), kStreamPollUs)) {
        return kNothingPolled;
    }
    const ORVASpinning spinning;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kStreamPollUs);
    ORVASpinPacer pacer;
    do {
        if (path->running.load() == 0 || path->closing.load() != 0) return kNothingPolled;
        if (path->helpers.load() > 0) return kStepAside;
        const int s = path->socket.socket.load();
        if (s < 0) return kNothingPolled;
        // Each look is one non-blocking receive, which takes the socket's lock: a send on the
        // same socket that finds it held sleeps until the look ends, and the look then pays
        // for waking it. So no look is made while a frame is being written to this socket (by
        // the owner's send at once or by the send pump; sendBusy), and the rest of the time a
        // look and the receive are one system call. Nothing there: paced as the channel's
        // watch is (a poller that never offered its processor would hold up, for the whole
        // budget, the very thread whose message it waits for when the two share one).
        if (path->sendBusy.load(std::memory_order_relaxed) != 0) {
            pacer.between();
            continue;
        }
        const int32_t n = lookAtStream(s, into, room);
        if (n != kNothingPolled) return n;
        pacer.between();
    } while (std::chrono::steady_clock::now() < until);
    return kNothingPolled;
}

// The running average of the gaps before a frame's first bytes, which gates the poll.
void noteStreamGap(ORVAPhyPath* path, std::chrono::steady_clock::time_point start) {
    orvaNoteSpinWait(&path->recentGapUs, start, kStreamPollUs);
}

// The header's first bytes: polled for, else read blocking as before. As readORVAPhyExact:
// the count in hand (below 16 when the rest must still be read), 0 or -1.
int32_t pollStreamHeader(ORVAPhyPath* path, uint8_t* header) {
    const auto start = std::chrono::steady_clock::now();
    int32_t r = pollStreamBytes(path, header, ORVA_PHY_WIRE_SHORT_HEADER);
    if (r == kStepAside) {
        orvaSetSocketError(ORVA_SOCKET_ERROR_TIMEOUT);
        return -1;
    }
    if (r == kNothingPolled) {
        ORVADataXBarMessage h{nullptr, header, ORVA_PHY_WIRE_SHORT_HEADER};
        r = readORVAPhyExact(&h, path, ORVA_PHY_WIRE_SHORT_HEADER);
    }
    noteStreamGap(path, start);
    return r;
}

bool readableState(const ORVAPhyPath* path) {
    return path->state.load() != ORVA_PATH_CLOSED && path->running.load() != 0 && path->closing.load() == 0;
}

// Moves the bytes not yet taken to the front of the read-ahead buffer.
void compactReadAhead(ORVAPhyPath* path) {
    const int32_t held = path->readAheadEnd - path->readAheadStart;
    if (path->readAheadStart > 0 && held > 0) {
        std::memmove(path->readAheadBytes, path->readAheadBytes + path->readAheadStart, static_cast<size_t>(held));
    }
    path->readAheadStart = 0;
    path->readAheadEnd = held;
}

// Adds the bytes `got` (a receive's or a poll's result) to the read-ahead buffer: the result to
// pass on (0 peer closed, -1 error), or 1 when bytes were added.
int takeIntoReadAhead(ORVAPhyPath* path, int32_t got) {
    if (got <= 0) return got;
    const int32_t room = ORVA_PHY_READ_AHEAD - path->readAheadEnd;
    if (got > room) {
        // A receive operation that reports more than it was given room for: nothing it wrote
        // can be trusted any more.
        orvaSetSocketError(ORVA_SOCKET_ERROR_RESET);
        path->failed.store(1);
        markORVAPhyPathBroken(path);
        return -1;
    }
    path->readAheadEnd += got;
    uint8_t nothing = 0;
    path->heard.compare_exchange_strong(nothing, 1);  // the peer has spoken; its frame may not be whole yet
    return 1;
}

// One blocking receive into the read-ahead buffer's free end (after compacting it), repeated
// while the receive times out, as readORVAPhyExact does: 1 when bytes came, 0 when the peer
// closed, -1 on an error or once the path is closing.
int fillReadAhead(ORVAPhyPath* path) {
    compactReadAhead(path);
    for (;;) {
        if (!readableState(path)) return -1;
        ORVADataXBarMessage m{nullptr, path->readAheadBytes + path->readAheadEnd, ORVA_PHY_READ_AHEAD - path->readAheadEnd};
        const int n = path->receive(path, &m);
        if (n != -1 || getORVALastSocketError() != ORVA_ERROR_TIMEOUT) return takeIntoReadAhead(path, n < -1 ? -1 : n);
    }
}

// A frame of impossible length closes its connection: said naming the peer's address and port,
// per sender address (a peer can repeat it with every new connection: a few lines per 10 s, the
// rest counted and said as "[N more]").
void logBadFrameLength(const ORVAPhyPath* path, uint32_t total) {
    static ORVASenderRateLimit limit(kPhySource);
    const uint32_t ip = path->socket.peerIPv4;
    std::string peer;
    if (ip != 0) {
        peer = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
               "." + std::to_string(ip & 0xFF) + ":" + std::to_string(path->socket.peerPort);
    } else {
        peer = "path " + std::to_string(path->pathId) + " (no peer address)";
    }
    const std::string line = "Frame length " + std::to_string(total) + " from " + peer +
                             " out of range, closing the connection";
    int64_t heldBack = 0;
    if (!limit.due(orvaSenderOf(peer), line, &heldBack)) return;
    com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kPhySource, __LINE__, 0);
    entry.stream() << line;
    if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
}

// The total length of the frame whose header the read-ahead buffer holds (whole): -1, and the
// path broken, when it is out of range - the rest of that frame cannot be found again in the
// stream.
int32_t heldFrameLength(ORVAPhyPath* path) {
    const int32_t total = static_cast<int32_t>(orva_bytes::loadBE32(path->readAheadBytes + path->readAheadStart));
    if (!isORVAPhyStreamFrameLengthInRange(path->readAheadBytes + path->readAheadStart)) {
        logBadFrameLength(path, static_cast<uint32_t>(total));
        path->readAheadStart = path->readAheadEnd = 0;
        orvaSetSocketError(ORVA_SOCKET_ERROR_RESET);
        path->failed.store(1);
        markORVAPhyPathBroken(path);
        return -1;
    }
    return total;
}

// Whether the read-ahead buffer holds the next frame whole, or a header that breaks the path.
bool frameHeld(const ORVAPhyPath* path) {
    const int32_t held = path->readAheadEnd - path->readAheadStart;
    if (held < ORVA_PHY_WIRE_SHORT_HEADER) return false;
    const int32_t total = static_cast<int32_t>(orva_bytes::loadBE32(path->readAheadBytes + path->readAheadStart));
    return !isORVAPhyStreamFrameLengthInRange(path->readAheadBytes + path->readAheadStart) || held >= total;
}

// Copies the held frame of `total` bytes out (up to capacity) and takes it from the buffer.
int takeHeldFrame(ORVAPhyPath* path, ORVADataXBarMessage* message, int32_t capacity, int32_t total) {
    const int32_t kept = total > capacity ? capacity : total;
    std::memcpy(message->data, path->readAheadBytes + path->readAheadStart, static_cast<size_t>(kept));
    path->readAheadStart += total;
    if (path->readAheadStart == path->readAheadEnd) path->readAheadStart = path->readAheadEnd = 0;
    path->heard.store(2);
    message->length = kept;
    return kept;
}

// readORVAPhyStreamFrame through the path's read-ahead buffer. A frame already held whole costs
// no receive; otherwise one receive usually brings the header, the body and whatever frames
// followed them. Results and path states as the unbuffered reader's.
int readBufferedStreamFrame(ORVAPhyPath* path, ORVADataXBarMessage* message, int32_t capacity) {
    if (!readableState(path)) return -1;
    if (path->readAheadStart < 0 || path->readAheadEnd < path->readAheadStart || path->readAheadEnd > ORVA_PHY_READ_AHEAD) {
        path->readAheadStart = path->readAheadEnd = 0;
    }
    if (path->readAheadEnd - path->readAheadStart < ORVA_PHY_WIRE_SHORT_HEADER) {
        // The next frame's header is not all here: wait for it (poll first where allowed).
        const auto start = std::chrono::steady_clock::now();
        compactReadAhead(path);
        int r;
        const int32_t polled = pollStreamBytes(path, path->readAheadBytes + path->readAheadEnd, ORVA_PHY_READ_AHEAD - path->readAheadEnd);
        if (polled == kStepAside) {
            orvaSetSocketError(ORVA_SOCKET_ERROR_TIMEOUT);
            return -1;
        }
        if (polled == kNothingPolled) {
            r = fillReadAhead(path);
        } else {
            r = takeIntoReadAhead(path, polled);
        }
        noteStreamGap(path, start);
        if (r <= 0) return r;
        while (path->readAheadEnd - path->readAheadStart < ORVA_PHY_WIRE_SHORT_HEADER) {
            r = fillReadAhead(path);
            if (r <= 0) return r;
        }
    } else {
        noteStreamGap(path, std::chrono::steady_clock::now());  // the frame was here already
    }
    const int32_t total = heldFrameLength(path);
    if (total < 0) return -1;
    while (path->readAheadEnd - path->readAheadStart < total) {
        const int r = fillReadAhead(path);
        if (r <= 0) return r;
    }
    return takeHeldFrame(path, message, capacity, total);
}

}  // namespace

// Whether the stream frame whose first 16 bytes `header` holds has a length that can be read: a
// header length word of at least the short header's 16 bytes, and a total from that header's
// length to the largest frame. After a frame shorter than its own header (or one that gives no
// header length) where the next frame starts is not known: its bytes would be read as a frame of
// whatever length they hold, and the line would name that length rather than this frame's.
bool isORVAPhyStreamFrameLengthInRange(const uint8_t* header) {
    const uint32_t total = orva_bytes::loadBE32(header);
    const uint32_t headerLength = orva_bytes::loadBE32(header + 4);
    return total >= static_cast<uint32_t>(ORVA_PHY_WIRE_SHORT_HEADER) && total <= static_cast<uint32_t>(ORVA_PHY_MAX_FRAME) &&
           headerLength >= static_cast<uint32_t>(ORVA_PHY_WIRE_SHORT_HEADER) && headerLength <= total;
}

int readORVAPhyStreamFrame(ORVAPhyPath* path, ORVADataXBarMessage* message) {
    if (path == nullptr || message == nullptr || message->data == nullptr || message->length < ORVA_PHY_WIRE_SHORT_HEADER) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    message->address = nullptr;  // a stream reports no sender
    const int32_t capacity = message->length;
    if (path->readAhead != 0) return readBufferedStreamFrame(path, message, capacity);
    uint8_t header[ORVA_PHY_WIRE_SHORT_HEADER];
    const int32_t early = pollStreamHeader(path, header);
    if (early <= 0) return early;
    int r = early;
    if (early < ORVA_PHY_WIRE_SHORT_HEADER) {
        ORVADataXBarMessage h{nullptr, header + early, ORVA_PHY_WIRE_SHORT_HEADER - early};
        r = readORVAPhyExact(&h, path, ORVA_PHY_WIRE_SHORT_HEADER - early);
        if (r <= 0) return r;
    }
    const int32_t total = static_cast<int32_t>(orva_bytes::loadBE32(header));
    if (!isORVAPhyStreamFrameLengthInRange(header)) {
        // The rest of this frame cannot be found again in the stream: the connection is broken.
        logBadFrameLength(path, static_cast<uint32_t>(total));
        orvaSetSocketError(ORVA_SOCKET_ERROR_RESET);
        path->failed.store(1);
        markORVAPhyPathBroken(path);
        return -1;
    }
    const int32_t kept = total > capacity ? capacity : total;
    if (kept > ORVA_PHY_WIRE_SHORT_HEADER) {
        ORVADataXBarMessage body{nullptr, message->data + ORVA_PHY_WIRE_SHORT_HEADER, kept - ORVA_PHY_WIRE_SHORT_HEADER};
        r = readORVAPhyExact(&body, path, kept - ORVA_PHY_WIRE_SHORT_HEADER);
        if (r <= 0) return r;
    }
    if (total > kept) {
        r = readORVAPhyExact(nullptr, path, total - kept);
        if (r <= 0) return r;
    }
    std::memcpy(message->data, header, sizeof header);
    message->length = kept;
    return kept;
}

// ---- reading a path on a waiting thread ---------------------------------------------------

int beginORVAPhyPathHelp(ORVAPhy* phy, int32_t pathId, ORVAPhyPathHelp* help) {
    if (help == nullptr) return -1;
    help->path = nullptr;
    help->polling = false;
    if (phy == nullptr || pathId < 0 || pathId >= ORVA_PHY_PATHS || phy->paths.lockTable == nullptr) return -1;
    phy->paths.lockTable(&phy->paths);
    ORVAPhyPath* p = tableRecord(phy, pathId);
    const bool can = p != nullptr && p->pathId >= 0 && p->receive == tcpRecv && p->readAhead != 0 &&
                     p->uplinkLock != nullptr && p->receivePump.load() != nullptr && p->running.load() == 1 &&
                     p->closing.load() == 0 && trafficState(p->state.load());
    if (can) {
        p->helpers.fetch_add(1);
        help->phy = phy;
        help->handle = ORVAPhyPathHandle{pathId, phy->generations[pathId].load()};
        help->path = p;
        tHelping = p;
    }
    phy->paths.unlockTable(&phy->paths);
    return can ? 0 : -1;
}

namespace {

// One look at a stream path, reading turn held: what the socket holds now, taken without
// waiting, and every whole frame delivered into the path's uplink. The frames delivered (0:
// none), -1 once the path can no longer be read (the stream ended or broke, which marks it
// broken; no socket or no uplink).
int lookAtStreamPath(ORVAPhy* phy, ORVAPhyPath* p, int32_t pathId) {
    if (!frameHeld(p)) {
        // As the poll's look: none while a frame is being written to the socket.
        if (p->sendBusy.load(std::memory_order_relaxed) != 0) return 0;
        const int s = p->socket.socket.load();
        if (s < 0) return -1;
        compactReadAhead(p);
        const int32_t n = lookAtStream(s, p->readAheadBytes + p->readAheadEnd, ORVA_PHY_READ_AHEAD - p->readAheadEnd);
        if (n == kNothingPolled) return 0;
        if (n == 0) {
            // The peer closed: the pump then ends the path.
            markORVAPhyPathBroken(p);
            return -1;
        }
        if (n < 0) {
            if (getORVALastSocketError() == ORVA_ERROR_RESET) markORVAPhyPathBroken(p);
            return -1;
        }
        if (takeIntoReadAhead(p, n) <= 0) return -1;
    }
    thread_local std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    int delivered = 0;
    while (frameHeld(p)) {
        const int32_t total = heldFrameLength(p);
        if (total < 0) return -1;
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_BUFFER_SIZE};
        takeHeldFrame(p, &m, ORVA_PHY_BUFFER_SIZE, total);
        if (p->state.load() == ORVA_PATH_OPENED) markORVAPhyPathActive(p);
        if (decodeORVAPhyFrame(&m, pathId) <= 0) continue;
        if (!deliverUp(phy, p, &m)) return -1;
        ++delivered;
        if (p->running.load() != 1 || p->closing.load() != 0) break;  // stopped on the way
    }
    return delivered;
}

}  // namespace

int helpORVAPhyPathReceive(ORVAPhyPathHelp* help) {
    ORVAPhyPath* p = help != nullptr ? help->path : nullptr;
    if (p == nullptr) return -1;
    const TurnHold turn(p, false);
    if (!turn.held()) return 0;
    // With the turn held, the path is not closed under this look: a stop or release waits for
    // it, and one made before finds the path stopped here.
    if (help->phy->generations[help->handle.pathId].load() != help->handle.generation || p->running.load() != 1 ||
        p->closing.load() != 0 || !trafficState(p->state.load())) {
        return -1;
    }
    return lookAtStreamPath(help->phy, p, help->handle.pathId);
}

int getORVAPhyPathHelpDescriptor(ORVAPhyPathHelp* help) {
    ORVAPhyPath* p = help != nullptr ? help->path : nullptr;
    if (p == nullptr || help->phy->generations[help->handle.pathId].load() != help->handle.generation ||
        p->running.load() != 1 || p->closing.load() != 0 || !trafficState(p->state.load())) {
        return -1;
    }
    if (!help->polling) {
        help->polling = true;
        p->pollingHelpers.fetch_add(1);
    }
    return p->socket.socket.load();
}

void endORVAPhyPathHelp(ORVAPhyPathHelp* help) {
    if (help == nullptr || help->path == nullptr) return;
    help->path->helpEndNs.store(steadyNs(), std::memory_order_relaxed);
    const bool lastPoller = help->polling && help->path->pollingHelpers.fetch_sub(1) == 1;
    help->polling = false;
    // The gate is opened while this help still counts: the path's release waits for the helpers
    // to reach zero before it clears or reuses the slot, so the gate is never written after.
    if (lastPoller) openHelpGate(help->path);
    help->path->helpers.fetch_sub(1);
    if (tHelping == help->path) tHelping = nullptr;
    help->path = nullptr;
}

// ---- daemon records and lookups -----------------------------------------------------------

ORVAPhyDaemon* getORVAPhyDaemon(ORVAPhy* phy, int32_t slot) {
    if (phy == nullptr || slot < 0 || slot >= ORVA_PHY_DAEMONS) return nullptr;
    return &phy->daemons[slot];
}

ORVAPhyPath* getORVAPhyPathUserData(ORVAPhyDaemon* daemon) { return daemon == nullptr ? nullptr : daemon->path; }

ORVAPhyPath* getORVAPhyPath(ORVAPhy* phy, int32_t pathId) {
    if (phy == nullptr || pathId < 0 || pathId >= ORVA_PHY_PATHS || phy->paths.lockTable == nullptr) return nullptr;
    // The lookup itself runs under the table lock, against a reaper releasing the slot.
    phy->paths.lockTable(&phy->paths);
    ORVAPhyPath* p = tableRecord(phy, pathId);
    if (p != nullptr && p->pathId < 0) p = nullptr;
    phy->paths.unlockTable(&phy->paths);
    return p;
}

int hasORVAPhyPathEndedInOrder(ORVAPhy* phy, const ORVAPhyPathHandle* handle) {
    if (phy == nullptr || handle == nullptr || handle->pathId < 0 || handle->pathId >= ORVA_PHY_PATHS ||
        phy->paths.lockTable == nullptr) {
        return 0;
    }
    const int32_t id = handle->pathId;
    phy->paths.lockTable(&phy->paths);
    const ORVAPhyPath* p = tableRecord(phy, id);
    const uint32_t generation = phy->generations[id].load();
    int ended = 0;
    if (p != nullptr && p->pathId >= 0) {
        // Still held: by this path, whose stream ended (its pumps may not have seen to its stop
        // yet), or which was stopped or closed; or by a later one.
        const int32_t state = p->state.load();
        const bool over = p->running.load() != 1 || p->closing.load() != 0 || state == ORVA_PATH_BROKEN ||
                          state == ORVA_PATH_CLOSED || state == ORVA_PATH_STOPPED;
        if (generation == handle->generation) ended = over && p->failed.load() == 0 ? 1 : 0;
    } else if (generation == handle->generation + 1) {
        ended = phy->endedInOrder[id].load();  // released, and the slot not given again
    }
    phy->paths.unlockTable(&phy->paths);
    return ended;
}

int getORVAPhyPathHandle(ORVAPhy* phy, int32_t pathId, ORVAPhyPathHandle* handle) {
    if (phy == nullptr || handle == nullptr || pathId < 0 || pathId >= ORVA_PHY_PATHS || phy->paths.lockTable == nullptr) {
        return -1;
    }
    phy->paths.lockTable(&phy->paths);
    ORVAPhyPath* p = tableRecord(phy, pathId);
    const bool found = p != nullptr && p->pathId >= 0;
    if (found) *handle = ORVAPhyPathHandle{pathId, phy->generations[pathId].load()};
    phy->paths.unlockTable(&phy->paths);
    return found ? 0 : -1;
}

ORVAPhyPath* getORVAPhyPathByHandle(ORVAPhy* phy, const ORVAPhyPathHandle* handle) {
    if (phy == nullptr || handle == nullptr || handle->pathId < 0 || handle->pathId >= ORVA_PHY_PATHS ||
        phy->paths.lockTable == nullptr) {
        return nullptr;
    }
    phy->paths.lockTable(&phy->paths);
    ORVAPhyPath* p = tableRecord(phy, handle->pathId);
    if (p != nullptr && (p->pathId < 0 || phy->generations[handle->pathId].load() != handle->generation)) p = nullptr;
    phy->paths.unlockTable(&phy->paths);
    return p;
}

int closeORVAPhyPathHandle(ORVAPhy* phy, const ORVAPhyPathHandle* handle) {
    if (phy == nullptr || phy->paths.lockTable == nullptr) return -1;
    // Check and close under one hold of the table lock (recursive; both take it again): a
    // release and a reuse of the slot in between would have the close hit the slot's new path.
    phy->paths.lockTable(&phy->paths);
    const int rc = getORVAPhyPathByHandle(phy, handle) == nullptr ? -1 : closeORVAPhyPath(phy, handle->pathId, nullptr);
    phy->paths.unlockTable(&phy->paths);
    return rc;
}

int32_t getORVAPhyPathTransport(ORVAPhy* phy, int32_t pathId) {
    ORVAPhyPath* p = getORVAPhyPath(phy, pathId);
    return p == nullptr ? ORVA_TRANSPORT_NONE : p->socket.transport;
}

int getORVAPhyDaemonAnnouncements(ORVAPhy* phy, uint8_t* buffer, int32_t* size) {
    if (phy == nullptr || buffer == nullptr || size == nullptr || *size < 0) {
        CS_ARGCHECK_TRACE(kPhySource);
        return -1;
    }
    int32_t written = 0;
    int entries = 0;
    // The daemon records are filled and cleared under the path table lock (opening a daemon
    // while the network timer announces them); read them under it too.
    const bool locked = phy->paths.lockTable != nullptr;
    if (locked) phy->paths.lockTable(&phy->paths);
    const int rc = [&]() -> int {
        for (auto& d : phy->daemons) {
            if (d.slotId < 0) continue;
            if (d.path == nullptr) return -1;
            uint32_t ipv4;
            uint32_t port;
            if (d.advertised.transport == ORVA_TRANSPORT_TCP) {
                ipv4 = d.advertised.ownIPv4;
                port = d.advertised.ownPort;
            } else if (d.advertised.transport == ORVA_TRANSPORT_UDP) {
                ipv4 = d.advertised.peerIPv4;
                port = d.advertised.peerPort;
            } else {
                continue;
            }
            if (written + 16 > *size) return -1;
            putHost32(buffer + written, static_cast<uint32_t>(d.slotId));
            putHost32(buffer + written + 4, 16);
            putHost32(buffer + written + 8, ipv4);
            putHost32(buffer + written + 12, port);
            written += 16;
            ++entries;
        }
        return 0;
    }();
    if (locked) phy->paths.unlockTable(&phy->paths);
    if (rc != 0) return rc;
    *size = written;
    return entries;
}
