/*
 * Moves messages between one socket and two in-process channels, with one thread for each
 * direction. Initialisation fills the record with a transport's functions, and open, send and
 * close go through those pointers, while receive reads stream frames directly. A state word tells
 * whether traffic may flow: sends and receives check it first and then move it on to active or
 * broken. The running flag is cleared by an atomic exchange, so exactly one party, a pump or a
 * stop, does the waking and joining. The listener loop and the in-place adding and removing of the
 * 32-byte header complete the set.
 */
#include "ORVACommunicationPath.h"

#include "CSLog.h"
#include "ORVAByteOrder.h"
#include "ORVAPhyFrame.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kCommunicationPathSource = "ORVACommunicationPath";

// The two states in which frames may flow. Send, receive and both pump loops use this one test, so
// leaving these states also ends the pumps.
bool trafficState(int32_t s) { return s == ORVA_PATH_OPENED || s == ORVA_PATH_ACTIVE; }

// Direction 0 sends, 1 receives.
uint32_t runPump(int direction, ORVAPhyPath* path) {
    if (path == nullptr) return 0;
    // Sampled once before the buffers are set up. A path that is running but not open skips the
    // loop and still goes through the shutdown block at the end.
    const bool allowed = path->running.load() == 1 && trafficState(path->state.load());
    if (direction == 0) {
        ORVAPhyChannel* queue = path->sendQueue.load();
        // Without a queue the thread ends at once and leaves the running flag and the other pump
        // alone, so a send queue has to be in place before the start.
        if (queue == nullptr) return 0;
        std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
        bool go = allowed;
        while (go) {
            // Cleared on each round so that a short message leaves no bytes of a longer earlier
            // one behind it.
            std::memset(buffer.data(), 0, buffer.size());
            ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_SEND_USABLE};
            // The send's result is not looked at here: a reset is marked on the path by the send
            // itself, and the state test below then ends the loop.
            if (readORVAPhyChannel(queue, 1, &m) > 0) sendORVACommunicationPath(path, &m);
            go = path->running.load() == 1 && trafficState(path->state.load());
        }
    } else {
        if (path->uplink.load() == nullptr) return 0;
        ORVASocketAddress* address = nullptr;
        const uint32_t zero = 0;
        // Allocates one address record that the messages of this loop share. The pump owns it and
        // frees it after the loop.
        if (setORVAPhyMessageAddress(&address, &zero, 0) != 0) return 0;
        std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
        bool go = allowed;
        while (go) {
            std::memset(buffer.data(), 0, buffer.size());
            ORVADataXBarMessage m{address, buffer.data(), ORVA_PHY_BUFFER_SIZE};
            if (receiveORVACommunicationPath(path, &m) > 0 && path->uplink.load() != nullptr) {
                // The uplink can be exchanged while the pump runs, so it is loaded again under its
                // lock, and an exchange waits until the write has ended.
                lockORVARecursiveMutex(path->uplinkLock);
                writeORVAPhyChannel(path->uplink.load(), 0, &m);
                unlockORVARecursiveMutex(path->uplinkLock);
            }
            go = path->running.load() == 1 && trafficState(path->state.load());
        }
        std::free(address);
    }
    // One direction's end ends the other: the pump that ends first clears the running flag,
    // wakes and joins the other, and then closes the path, so the socket is never closed under
    // the other pump's send or recv. A pump ended by a stop leaves the close to its caller.
    if (path->running.exchange(0) == 1) {
        wakeORVAPhySocket(&path->socket);
        wakeORVAPhyChannel(path->sendQueue.load());
        ORVAThreadHandle other = direction == 0 ? path->receivePump.load() : path->sendPump.load();
        joinORVAThread(other);
        // Read after the join, when the other pump can no longer change the state.
        const int32_t s = path->state.load();
        if (s != ORVA_PATH_CLOSED && path->close != nullptr) {
            // A broken path counts as closed even when its close call reports a failure; otherwise
            // a failed close leaves the state as it was.
            if (path->close(path, nullptr) == 0 || s == ORVA_PATH_BROKEN) path->state.store(ORVA_PATH_CLOSED);
        }
    }
    return 0;
}

}  // namespace

int initORVACommunicationPath(ORVAPhyPath* path, const ORVACommunicationPathSettings* settings) {
    // The transport is an index into the table of transports below, so a value outside the range
    // must be stopped here.
    if (path == nullptr || settings == nullptr || settings->transport < ORVA_TRANSPORT_TCP ||
        settings->transport > ORVA_TRANSPORT_UDP) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    path->socket = ORVAPhyTCPSocket{};
    path->pathId = -1;
    path->state.store(0);
    path->running.store(0);
    path->uplinkFixed.store(0);
    path->owner = nullptr;
    const ORVAPhyTransport& t = orvaPhyTransports[settings->transport];
    path->initSocket = t.initSocket;
    path->open = t.open;
    path->receive = t.receive;
    path->send = t.send;
    path->close = t.close;
    path->readFrame = nullptr;  // the receive below reads frames itself
    // Only TCP, a byte stream without frame borders, reads ahead. Equal start and end offsets mean
    // that nothing is buffered yet.
    path->readAhead = settings->transport == ORVA_TRANSPORT_TCP ? 1 : 0;
    path->readAheadStart = path->readAheadEnd = 0;
    // The socket step comes before the queue and the lock are allocated, so its failure returns
    // with nothing of this call's to free.
    if (path->initSocket(path, const_cast<ORVACommunicationPathSettings*>(settings)) != 0) return -1;
    path->state.store(ORVA_PATH_INITIALISED);
    path->sendPump.store(nullptr);
    path->receivePump.store(nullptr);
    path->ownSendQueue = nullptr;
    path->sendQueue.store(nullptr);
    // ownSendQueue records ownership and sendQueue the queue in use. Without an own queue,
    // sendQueue stays null until setORVACommunicationPathLinks lends one.
    if (settings->ownSendQueue == 1) {
        ORVAPhyChannelSettings s{};
        s.mode = ORVA_CHANNEL_MODE_QUEUE1;
        s.blocking = ORVA_CHANNEL_BLOCKING;
        path->ownSendQueue = newORVAPhyChannel(&s);
        path->sendQueue.store(path->ownSendQueue);
    }
    path->uplink.store(nullptr);
    path->ownReceiveChannel = nullptr;
    // Allocated by each initialisation and freed only by the release, so a record must be released
    // before it is initialised again.
    path->uplinkLock = new ORVARecursiveMutex{};
    initORVARecursiveMutex(path->uplinkLock);
    path->running.store(1);
    return 0;
}

// The client gets no send queue of its own, so one must be lent before the pumps start. Connecting
// is left to openORVACommunicationPath, which needs the peer address set here.
int initORVACommunicationPathTCPClient(ORVAPhyPath* path, const uint32_t* ipv4, uint16_t port) {
    const ORVACommunicationPathSettings client{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
    if (ipv4 == nullptr || initORVACommunicationPath(path, &client) != 0) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    return setORVAPhyPeerAddress(&path->socket, ipv4, port);
}

int openORVACommunicationPath(ORVAPhyPath* path, void* argument) {
    if (path == nullptr || path->open == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    const int rc = path->open(path, argument);
    // Until this store, send and receive refuse the path; a failed open leaves the previous state
    // standing.
    if (rc == 0) path->state.store(ORVA_PATH_OPENED);
    return rc;
}

int sendORVACommunicationPath(ORVAPhyPath* path, ORVADataXBarMessage* message) {
    if (path == nullptr || message == nullptr || path->send == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    if (!trafficState(path->state.load())) return -1;
    // The last error is kept per thread and survives successful calls. Without this reset, an old
    // connection reset could be taken for the outcome of this send.
    orvaSetSocketError(0);
    const int rc = path->send(path, message);
    if (rc < 0) {
        // Only a reset breaks the path. After a time-out, for example, the state stays as it was
        // and the caller may send again.
        if (getORVALastSocketError() == ORVA_ERROR_RESET) markORVAPhyPathBroken(path);
    } else {
        markORVAPhyPathActive(path);
    }
    return rc;
}

int receiveORVACommunicationPath(ORVAPhyPath* path, ORVADataXBarMessage* message) {
    if (path == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    if (!trafficState(path->state.load())) return -1;
    orvaSetSocketError(0);
    // Goes straight to the stream reader and not through the receive pointer of the transport
    // table.
    const int r = readORVAPhyStreamFrame(path, message);
    if (r != -1) {
        message->length = r;
        // On a path just opened, a first result of 0 or more makes it active. Once active, a
        // result of 0 is the peer's close and makes it broken.
        if (path->state.load() == ORVA_PATH_OPENED) {
            markORVAPhyPathActive(path);
        } else if (r == 0) {
            // The exchange succeeds only from active, so a close made by another thread in the
            // meantime is not overwritten with broken.
            int32_t expected = ORVA_PATH_ACTIVE;
            path->state.compare_exchange_strong(expected, ORVA_PATH_BROKEN);
        }
    } else if (getORVALastSocketError() == ORVA_ERROR_RESET) {
        markORVAPhyPathBroken(path);
    }
    return r;
}

int closeORVACommunicationPath(ORVAPhyPath* path, void* argument) {
    if (path == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    if (path->state.load() == ORVA_PATH_CLOSED || path->close == nullptr) return -1;
    // Remembered before the close call: a path that was broken ends as closed whatever that call
    // returns, though the caller still gets its result.
    const int32_t before = path->state.load();
    const int rc = path->close(path, argument);
    if (rc == 0 || before == ORVA_PATH_BROKEN) path->state.store(ORVA_PATH_CLOSED);
    return rc;
}

int startORVACommunicationPath(ORVAPhyPath* path) {
    if (path == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    path->running.store(1);
    ORVAThreadHandle h = nullptr;
    if (startORVANamedThread(&h, runORVACommunicationPathReceivePump, path, "cpath-rx") != 0) return -1;
    path->receivePump.store(h);
    h = nullptr;
    // When this start fails, the receive pump is already running and its handle is stored, which
    // is what a later stop needs to wake and join it.
    if (startORVANamedThread(&h, runORVACommunicationPathSendPump, path, "cpath-tx") != 0) return -1;
    path->sendPump.store(h);
    return 0;
}

int stopORVACommunicationPath(ORVAPhyPath* path) {
    if (path == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    // Whoever turns the flag from 1 to 0 does the waking and joining. A stop that finds 0, after
    // an earlier stop or a pump's own end, returns at once and joins nothing.
    if (path->running.exchange(0) == 0) return 0;
    int rc = 0;
    // A receive (or a server loop's accept) blocked on the socket wakes; so does the send pump.
    wakeORVAPhySocket(&path->socket);
    ORVAPhyChannel* queue = path->sendQueue.load();
    if (queue != nullptr) rc |= wakeORVAPhyChannel(queue);
    rc |= joinORVAThread(path->receivePump.load());
    rc |= joinORVAThread(path->sendPump.load());
    return rc;
}

int releaseORVACommunicationPath(ORVAPhyPath* path) {
    if (path == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    const int32_t s = path->state.load();
    // A path already closed or stopped is not closed a second time.
    if (s != ORVA_PATH_CLOSED && s != ORVA_PATH_STOPPED && path->close != nullptr) {
        if (path->close(path, nullptr) == 0 || s == ORVA_PATH_BROKEN) path->state.store(ORVA_PATH_CLOSED);
    }
    path->pathId = -1;
    path->socket = ORVAPhyTCPSocket{};
    path->initSocket = path->open = path->receive = path->send = path->close = path->readFrame = nullptr;
    deleteORVAPhyChannel(path->ownReceiveChannel);
    path->ownReceiveChannel = nullptr;
    // A lent queue stays with its lender: only the path's own queue is deleted below, and the
    // pointer in use is cleared first if it is that queue.
    if (path->sendQueue.load() == path->ownSendQueue) path->sendQueue.store(nullptr);
    deleteORVAPhyChannel(path->ownSendQueue);
    path->ownSendQueue = nullptr;
    if (path->uplinkLock != nullptr) {
        destroyORVARecursiveMutex(path->uplinkLock);
        delete path->uplinkLock;
        path->uplinkLock = nullptr;
    }
    // The exchange leaves null behind, so a handle is taken out and closed once, even if the
    // release is called again.
    closeORVAThread(path->receivePump.exchange(nullptr));
    closeORVAThread(path->sendPump.exchange(nullptr));
    return 0;
}

int setORVACommunicationPathLinks(ORVAPhyPath* path, const ORVACommunicationPathLinks* links) {
    if (path == nullptr || links == nullptr) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    // Refused before initialisation, after release and once the uplink is fixed. The fixing blocks
    // the whole call, so a send queue to be lent must come in the same call as the fix or before
    // it.
    if (path->uplinkLock == nullptr || path->uplinkFixed.load() != 0) return -1;
    if (links->uplink != nullptr) {
        lockORVARecursiveMutex(path->uplinkLock);
        path->uplink.store(links->uplink);
        // Fixed for good; the lock itself lives on until release (a pump may hold it).
        if (links->fix != 0) path->uplinkFixed.store(1);
        unlockORVARecursiveMutex(path->uplinkLock);
    }
    if (links->sendQueue != nullptr) {
        // A send queue, own or lent, is not replaced once set. The uplink given in the same call
        // has already been stored when this refuses.
        if (path->sendQueue.load() != nullptr) {
            CS_ARGCHECK_TRACE(kCommunicationPathSource);
            return -1;
        }
        path->sendQueue.store(links->sendQueue);
    }
    return 0;
}

uint32_t runORVACommunicationPathSendPump(void* path) { return runPump(0, static_cast<ORVAPhyPath*>(path)); }
uint32_t runORVACommunicationPathReceivePump(void* path) { return runPump(1, static_cast<ORVAPhyPath*>(path)); }

// The argument record is read again for each accepted socket, so it must outlive the loop, not
// just the thread's start.
void* runORVACommunicationPathTCPServer(void* argument) {
    auto* args = static_cast<ORVACommunicationPathServerArgs*>(argument);
    if (args == nullptr || args->listening == nullptr) return nullptr;
    ORVAPhyPath* listening = args->listening;
    if (openORVAPhyTCPSocket(&listening->socket, nullptr) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kCommunicationPathSource) << "Open TCPServer Communication Daemon path failed ...";
        // Said on the path: whoever started the server waits for the listener's outcome.
        listening->state.store(ORVA_PATH_BROKEN);
        return nullptr;
    }
    listening->state.store(ORVA_PATH_OPENED);
    listening->running.store(1);
    int32_t backoffUs = 0;
    while (listening->running.load() == 1) {
        const int s = acceptORVAPhyTCPSocket(&listening->socket);
        if (s < 0) {
            // Repeated accept failures wait 10, 20, 40, 80, 160, 320 and 640 ms, then 500 ms each
            // time. This keeps a lasting error from turning the loop into a busy one; a success
            // starts the series anew.
            backoffUs = backoffUs == 0 ? 10000 : (backoffUs >= 500000 ? 500000 : backoffUs * 2);
            // The flag is looked at again so that a stop, which wakes the accept with an error,
            // does not have to sit through the pause.
            if (listening->running.load() == 1) sleepORVAUs(backoffUs);
            continue;
        }
        backoffUs = 0;
        if (args->accept != nullptr) {
            // The handler takes over the socket; the loop does not close it, whatever the handler
            // returns.
            args->accept(listening, s, 0);
        } else {
            orvaShutdownSocket(s);
            orvaCloseSocket(s);
        }
    }
    // The loop closes its own listener after its last accept, so the descriptor does not go away
    // under a blocked call of this thread.
    closeORVAPhyTCPSocket(&listening->socket);
    return nullptr;
}

int addORVACommunicationPathHeader(uint8_t* buffer, int32_t capacity, int32_t length, int32_t elementCode) {
    // The buffer must hold the payload plus 32 bytes: with a capacity of 100, a length of 68
    // passes and 69 is refused. Subtracting from the capacity avoids an overflow that adding to a
    // large length could cause.
    if (buffer == nullptr || capacity < 0 || length < 0 || capacity - ORVA_COMMUNICATION_PATH_HEADER_BYTES < length) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    // The payload moves up within the same buffer, so the ranges may overlap and memmove is
    // required.
    std::memmove(buffer + ORVA_COMMUNICATION_PATH_HEADER_BYTES, buffer, static_cast<size_t>(length));
    const uint32_t words[8] = {static_cast<uint32_t>(length + ORVA_COMMUNICATION_PATH_HEADER_BYTES),
                               static_cast<uint32_t>(ORVA_COMMUNICATION_PATH_HEADER_BYTES),
                               0,
                               static_cast<uint32_t>(elementCode),
                               0xFFFFFFFFu,
                               0xFFFFFFFFu,
                               0xFFFFFFFFu,
                               0xFFFFFFFFu};
    // The header words are stored big-endian: total length, header length, 0, element code, then
    // four words of -1. The payload after them is converted according to the same element code.
    for (int i = 0; i < 8; ++i) orva_bytes::storeBE32(buffer + 4 * i, words[i]);
    (void)hostToNetORVAElements(buffer + ORVA_COMMUNICATION_PATH_HEADER_BYTES, length, elementCode);
    return length + ORVA_COMMUNICATION_PATH_HEADER_BYTES;
}

int removeORVACommunicationPathHeader(uint8_t* buffer, int32_t capacity, int32_t length, int32_t* elementCode) {
    // A message shorter than its header, or longer than its buffer, is refused.
    if (buffer == nullptr || capacity < 0 || length < ORVA_COMMUNICATION_PATH_HEADER_BYTES || length > capacity) {
        CS_ARGCHECK_TRACE(kCommunicationPathSource);
        return -1;
    }
    // The element code is the fourth header word, at byte 12. The length words are not read; the
    // caller's length decides.
    const int32_t code = static_cast<int32_t>(orva_bytes::loadBE32(buffer + 12));
    if (elementCode != nullptr) *elementCode = code;
    // A message of 100 bytes leaves 68 bytes of payload, moved to the front of the same buffer and
    // then converted to host order; a bare header gives 0.
    const int32_t payload = length - ORVA_COMMUNICATION_PATH_HEADER_BYTES;
    std::memmove(buffer, buffer + ORVA_COMMUNICATION_PATH_HEADER_BYTES, static_cast<size_t>(payload));
    (void)netToHostORVAElements(buffer, payload, code);
    return payload;
}
