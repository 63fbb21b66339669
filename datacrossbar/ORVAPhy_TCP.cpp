#include "ORVAPhy_TCP.h"

#include "CSLog.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"
#include "ORVARateLimit.h"
#include "ORVATime.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kPhyTCPSource = "ORVAPhy_TCP";
// A server's queue of connections not yet accepted: as long as the kernel allows
// (net.core.somaxconn). A short queue (32) let one host's burst of connects fill it, and the kernel
// then drops every other client's connect until its retry (1, 3, 7 s later): instructors waited
// seconds for a session while far fewer than the service's sessions were held.
constexpr int kServerListenBacklog = SOMAXCONN;

// A send that made progress and then timed out is retried this many times (send time-out
// 30 ms each, about one second in all) before the stream is given up: a peer that has not read
// for that long is treated as gone, and a queue-less path's sender holds the path table lock.
constexpr int kPartialSendRetries = 33;

void setNoDelay(int s, bool listening) {
    if (orvaSetSocketInt(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Unable to disable Nagle algorithm for send coalescing";
    } else if (listening) {
        CSLOG(com_kelmo::CSLOG_INFO, kPhyTCPSource) << "Nagle algorithm for send coalescing disabled";
    }
}

// Options of accepted and outgoing sockets: receive time-out 1 ms, send time-out 30 ms,
// linger on with time 0 (a close resets the connection), no delay.
void applyConnectionOptions(int s) {
    orvaSetSocketTimeoutMs(s, SO_RCVTIMEO, 1);
    orvaSetSocketTimeoutMs(s, SO_SNDTIMEO, 30);
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    orvaSetSocketOption(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    setNoDelay(s, false);
}

}  // namespace

int initORVAPhyTCPSocket(ORVAPhyTCPSocket* record, const ORVAPhyPathSettings* settings) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    record->reset(ORVA_TRANSPORT_TCP, settings != nullptr ? settings->socketType : ORVA_SOCKET_TCP_CLIENT);
    return 0;
}

int setORVAPhySocketAddress(ORVAPhyTCPSocket* record, const uint32_t* ipv4, uint16_t port) {
    if (record == nullptr || ipv4 == nullptr ||
        (record->transport != ORVA_TRANSPORT_TCP && record->transport != ORVA_TRANSPORT_UDP) ||
        (record->socketType == ORVA_SOCKET_TCP_SERVER && port == 0)) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    record->ownIPv4 = *ipv4;
    record->ownPort = port;
    return 0;
}

int setORVAPhyPeerAddress(ORVAPhyTCPSocket* record, const uint32_t* ipv4, uint16_t port) {
    if (record == nullptr || ipv4 == nullptr ||
        (record->transport != ORVA_TRANSPORT_TCP && record->transport != ORVA_TRANSPORT_UDP) ||
        (record->socketType == ORVA_SOCKET_UDP_MULTICAST && port == 0)) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    record->peerIPv4 = *ipv4;
    record->peerPort = port;
    return 0;
}

int updateORVAPhySocketAddresses(ORVAPhyTCPSocket* record, int32_t socket) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    const int32_t t = record->socketType;
    if (t != ORVA_SOCKET_TCP_CLIENT && t != ORVA_SOCKET_UDP_MULTICAST && t != ORVA_SOCKET_UDP_SENDER) return -1;
    if (socket != -1) record->socket.store(socket);
    const int s = record->socket.load();
    int failures = 0;
    ORVAAddressRecord r{};
    if (record->ownPort == 0 || record->ownIPv4 == 0) {
        ORVASocketAddress a{};
        if (orvaGetSocketName(s, &a) == 0 && getORVAAddressRecord(&a, &r) == 0) {
            record->ownIPv4 = r.ipv4;
            record->ownPort = r.port;
        } else {
            ++failures;
        }
    }
    if (record->peerIPv4 != 0 && record->peerPort != 0) return failures;
    ORVASocketAddress p{};
    if (orvaGetPeerName(s, &p) == 0 && getORVAAddressRecord(&p, &r) == 0) {
        record->peerIPv4 = r.ipv4;
        record->peerPort = r.port;
    } else {
        ++failures;
    }
    return failures;
}

int openORVAPhyTCPSocket(ORVAPhyTCPSocket* record, const ORVASocketAddress* localAddress) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    if (record->transport != ORVA_TRANSPORT_TCP) {
        CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Type is neither TCP nor TCP_SERVER";
        return -1;
    }
    if (record->socketType == ORVA_SOCKET_TCP_SERVER) {
        if (record->ownPort == 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Server must have a specified port";
            return -1;
        }
        const int s = orvaSocket(SOCK_STREAM);
        if (s < 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "orvaSocket failed";
            return -1;
        }
        orvaSetSocketInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
        setNoDelay(s, true);
        record->socket.store(s);
        ORVASocketAddress a{};
        fillORVASocketAddress(&a, &record->ownIPv4, record->ownPort);
        if (orvaBind(s, &a) != 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Socket bind failed";
            return -1;
        }
        if (orvaListen(s, kServerListenBacklog) != 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Socket listen failed";
            return -1;
        }
        return 0;
    }
    if (record->socketType == ORVA_SOCKET_TCP_CLIENT) {
        if (record->peerPort == 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Client path must have a specified port";
            return -1;
        }
        const int s = orvaSocket(SOCK_STREAM);
        if (s < 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "orvaSocket failed";
            return -1;
        }
        applyConnectionOptions(s);
        record->socket.store(s);
        if (localAddress != nullptr && localAddress->sin_addr.s_addr != 0) {
            if (orvaBind(s, localAddress) != 0) {
                CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Socket bind failed";
                return -1;
            }
        }
        ORVASocketAddress peer{};
        fillORVASocketAddress(&peer, &record->peerIPv4, record->peerPort);
        if (orvaConnect(s, &peer) != 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Socket connect failed";
            return -1;
        }
        updateORVAPhySocketAddresses(record, -1);
        return 0;
    }
    CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Type is neither TCP nor TCP_SERVER";
    return -1;
}

namespace {

// One connection of a server record, without the connection options yet; -1 when none.
int acceptBare(ORVAPhyTCPSocket* record, uint32_t* peerIPv4, uint16_t* peerPort) {
    if (record == nullptr || record->transport != ORVA_TRANSPORT_TCP || record->socketType != ORVA_SOCKET_TCP_SERVER) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    const int listening = record->socket.load();
    if (listening < 0) return -1;
    ORVASocketAddress peer{};
    const int s = orvaAccept(listening, &peer);
    if (s < 0) return -1;
    ORVAAddressRecord r{};
    if (getORVAAddressRecord(&peer, &r) == 0) {
        if (peerIPv4 != nullptr) *peerIPv4 = r.ipv4;
        if (peerPort != nullptr) *peerPort = r.port;
    }
    return s;
}

// Closes with a reset: the client's end goes at once (no time-wait of its port on its host).
void resetClose(int s) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    orvaSetSocketOption(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    orvaCloseSocket(s);
}

}  // namespace

int acceptORVAPhyTCPSocket(ORVAPhyTCPSocket* record, uint32_t* peerIPv4, uint16_t* peerPort) {
    const int s = acceptBare(record, peerIPv4, peerPort);
    if (s >= 0) applyConnectionOptions(s);
    return s;
}

bool isORVAPhyTCPPeerGone(int socket) {
    if (socket < 0) return true;
    uint8_t byte = 0;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;  // bytes wait: the peer has asked (a close behind them changes nothing)
    if (n == 0) return true;  // end of stream and nothing before it
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;  // reset, or no connection left
}

bool isORVAPhyTCPPeerGoneMidFrame(int socket) {
    if (socket < 0) return false;
    // The peer's end first, then what waits before it: bytes that come after the look belong to a
    // peer that has not ended yet, and one that has not ended may still finish its frame.
    pollfd look{socket, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&look, 1, 0) != 1 || (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    int waiting = 0;
    if (::ioctl(socket, FIONREAD, &waiting) != 0 || waiting <= 0) return false;  // nothing sent: not this case
    uint8_t header[ORVA_PHY_WIRE_SHORT_HEADER];
    if (waiting < ORVA_PHY_WIRE_SHORT_HEADER) return true;  // part of a header
    if (::recv(socket, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof header)) {
        return false;
    }
    if (!isORVAPhyStreamFrameLengthInRange(header)) return true;  // no frame can follow such a header
    const uint32_t total = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                           uint32_t{header[3]};
    return total > static_cast<uint32_t>(waiting);  // part of a frame
}

namespace {

// begun: the bytes continue a frame whose beginning is already on the stream, so none of them
// can be dropped cleanly either.
int sendStreamBytes(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message, bool begun) {
    if (record == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    const int s = record->socket.load();
    if (s < 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Socket is not defined!";
        return -1;
    }
    if (message->data == nullptr || message->length <= 0) return -1;
    const int32_t length = message->length;
    int32_t done = 0;
    int retries = 0;
    while (done < length) {
        const int n = orvaSend(s, message->data + done, length - done);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && orvaGetSocketError() == ORVA_SOCKET_ERROR_TIMEOUT) {
            // Nothing written yet: drop this frame cleanly, the stream is intact.
            if (done == 0 && !begun) return -1;
            if (++retries <= kPartialSendRetries) continue;
        }
        // Part of a frame is on the wire and the rest cannot follow: the stream can no longer
        // be read in step, so the connection counts as reset.
        if (done > 0 || begun) orvaSetSocketError(ORVA_SOCKET_ERROR_RESET);
        return -1;
    }
    return length;
}

}  // namespace

int sendORVAPhyTCPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message) {
    return sendStreamBytes(record, message, false);
}

int sendORVAPhyTCPRest(ORVAPhyTCPSocket* record, ORVADataXBarMessage* rest) { return sendStreamBytes(record, rest, true); }

int recvORVAPhyTCPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message) {
    if (record == nullptr || message == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    message->address = nullptr;
    const int s = record->socket.load();
    if (s < 0) return -1;
    return orvaRecv(s, message->data, message->length);
}

int closeORVAPhyTCPSocket(ORVAPhyTCPSocket* record) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    const int s = record->socket.exchange(-1);
    if (s < 0) return -1;
    orvaShutdownSocket(s);
    return orvaCloseSocket(s);
}

int wakeORVAPhySocket(ORVAPhyTCPSocket* record) {
    if (record == nullptr) return -1;
    const int s = record->socket.load();
    if (s < 0) return -1;
    orvaShutdownSocket(s);
    return 0;
}

int getORVALastSocketError() {
    int e = orvaGetSocketError();
    if (e == ORVA_SOCKET_ERROR_RESET) {
        e = ORVA_ERROR_RESET;
        errno = e;
    } else if (e == ORVA_SOCKET_ERROR_TIMEOUT) {
        e = ORVA_ERROR_TIMEOUT;
        errno = e;
    }
    return e;
}

namespace {

std::string dottedAddress(uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Connections whose client had closed them before they were accepted (a connect-and-close flood
// leaves thousands in the listen queue), with nothing sent or after part of a frame only (a flood
// of half-sent requests): each is closed at once, with no path, agent or session made for it, and
// said per sender address and cause (a few lines per 10 s each, the rest counted, "[N more]").
enum class DropCause { ClosedBeforeAccept, ClosedMidRequest };

void sayDropped(const char* daemonName, uint32_t ipv4, uint16_t port, DropCause cause) {
    static ORVASenderRateLimit closedBeforeAccept(kPhyTCPSource);
    static ORVASenderRateLimit closedMidRequest(kPhyTCPSource);
    ORVASenderRateLimit& limit = cause == DropCause::ClosedMidRequest ? closedMidRequest : closedBeforeAccept;
    const std::string address = dottedAddress(ipv4);
    const std::string line = std::string(daemonName) + " dropped a connection from " + address + ":" +
                             std::to_string(port) +
                             (cause == DropCause::ClosedMidRequest ? ": its client closed it after part of a request"
                                                                   : ": its client had closed it before it was accepted");
    int64_t heldBack = 0;
    if (!limit.due(orvaSenderOf(address), line, &heldBack)) return;
    com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kPhyTCPSource, __LINE__, 0);
    entry.stream() << line;
    if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
}

// A connection accepted while every path slot was in use and nothing could be ended for it is
// closed at once, said per sender address (a few lines per 10 s, the rest counted, "[N more]").
void sayNoPath(const char* daemonName, uint32_t ipv4, uint16_t port) {
    static ORVASenderRateLimit noPath(kPhyTCPSource);
    const std::string address = dottedAddress(ipv4);
    const std::string line = std::string(daemonName) + " refused a connection from " + address + ":" +
                             std::to_string(port) + ": all " + std::to_string(ORVA_PHY_PATHS) +
                             " paths are in use and none may be closed for it";
    int64_t heldBack = 0;
    if (!noPath.due(orvaSenderOf(address), line, &heldBack)) return;
    com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kPhyTCPSource, __LINE__, 0);
    entry.stream() << line;
    if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
}

// How long the accept loop waits for the slot of a connection ended to make room for a new one.
constexpr int kRoomWaitMs = 2000;
// The longest single wait within it (a release wakes it sooner).
constexpr int kRoomStepMs = 20;

}  // namespace

// ---- daemons ------------------------------------------------------------------------------

int openORVAPhyTCPDaemon(ORVAPhy* phy, int32_t slot, const char* name, const uint32_t* ipv4, uint16_t port) {
    if (phy == nullptr || slot < 0 || slot >= ORVA_PHY_DAEMONS || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    ORVAPhyPath settings{};
    const ORVAPhyPathSettings server{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    initORVAPhyTCPSocket(&settings.socket, &server);
    if (setORVAPhySocketAddress(&settings.socket, ipv4, port) != 0) return -1;
    // The record is filled under the table lock: the communication daemon may be reading it.
    phy->paths.lockTable(&phy->paths);
    if (allocateORVAPhyPath(phy, slot, &settings) != slot) {
        phy->paths.unlockTable(&phy->paths);
        return -1;
    }
    ORVAPhyDaemon& d = phy->daemons[slot];
    d.slotId = slot;
    if (name != nullptr) {
        std::snprintf(d.name, sizeof d.name, "%s", name);
    } else {
        std::snprintf(d.name, sizeof d.name, "TCP Daemon Process %d", slot);
    }
    d.path = getORVAPhyPath(phy, slot);
    d.running.store(0);
    d.procedure = runORVAPhyTCPDaemon;
    d.threads[0] = d.threads[1] = nullptr;
    d.receiver = nullptr;
    d.advertised = d.path->socket;
    d.advertiseAllowed = *ipv4 == 0 ? 1 : 0;
    phy->paths.unlockTable(&phy->paths);
    return slot;
}

int advertiseORVAPhyTCPDaemon(ORVAPhy* phy, int32_t slot, const uint32_t* ipv4) {
    ORVAPhyDaemon* d = getORVAPhyDaemon(phy, slot);
    if (d == nullptr || ipv4 == nullptr || d->slotId < 0 || d->advertiseAllowed == 0 || d->path == nullptr ||
        d->path->socket.transport != ORVA_TRANSPORT_TCP || d->path->socket.socketType != ORVA_SOCKET_TCP_SERVER) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    const ORVAPhyPathSettings server{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_SERVER, 0};
    initORVAPhyTCPSocket(&d->advertised, &server);
    d->advertised.ownIPv4 = *ipv4;
    d->advertised.ownPort = d->path->socket.ownPort;
    return 0;
}

int startORVAPhyTCPDaemon(ORVAPhyDaemon* daemon) {
    if (daemon == nullptr || daemon->procedure == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    daemon->running.store(1);
    ORVAThreadHandle t = nullptr;
    if (startORVANamedThread(&t, daemon->procedure, daemon, daemon->name) != 0) {
        daemon->running.store(0);
        return -1;
    }
    daemon->threads[0] = daemon->threads[1] = t;
    return 0;
}

uint32_t runORVAPhyTCPDaemon(void* argument) {
    auto* d = static_cast<ORVAPhyDaemon*>(argument);
    ORVAPhyPath* listening = d != nullptr ? d->path : nullptr;
    auto* phy = listening != nullptr ? static_cast<ORVAPhy*>(listening->owner) : nullptr;
    if (listening == nullptr || phy == nullptr) return 0;
    if (openORVAPhyTCPSocket(&listening->socket, nullptr) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kPhyTCPSource) << "Open TCP Daemon path failed ...";
        // Said on the path: whoever started the daemon waits for the listener's outcome.
        listening->state.store(ORVA_PATH_BROKEN);
        return 0;
    }
    listening->state.store(ORVA_PATH_OPENED);
    int32_t backoffUs = 0;
    while (d->running.load() == 1) {
        uint32_t peerIPv4 = 0;
        uint16_t peerPort = 0;
        const int s = acceptBare(&listening->socket, &peerIPv4, &peerPort);
        if (s < 0) {
            // A failing accept (no descriptors left, a woken socket) must not spin.
            backoffUs = backoffUs == 0 ? 10000 : (backoffUs >= 500000 ? 500000 : backoffUs * 2);
            if (d->running.load() == 1) sleepORVAUs(backoffUs);
            continue;
        }
        backoffUs = 0;
        // A client that connected and closed at once, or closed after part of a frame (which can
        // never become a request), costs one accept and a few looks here, not a path, an agent and
        // their threads: a burst of them drains from the listen queue in a moment, and the clients
        // queued behind it are reached.
        if (d->dropClosedAtAccept.load()) {
            const bool closed = isORVAPhyTCPPeerGone(s);
            if (closed || isORVAPhyTCPPeerGoneMidFrame(s)) {
                resetClose(s);
                sayDropped(d->name, peerIPv4, peerPort, closed ? DropCause::ClosedBeforeAccept : DropCause::ClosedMidRequest);
                continue;
            }
        }
        applyConnectionOptions(s);
        int32_t id = allocateORVAPhyPath(phy, -1, nullptr);
        if (id < 0 && d->makeRoom != nullptr) {
            // Said before the end is made, so the communication daemon looks for the ended path
            // in short steps from its first look on.
            phy->roomWanted.fetch_add(1);
            if (d->makeRoom(d, peerIPv4, peerPort) == 1) {
                // A connection was ended for this one: its slot comes back once its pump has seen
                // the end and the daemon has released it, which wakes this loop. Connections
                // queued behind this one wait for it, so it waits for the release, not for a
                // fixed step.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoomWaitMs);
                while (id < 0 && d->running.load() == 1 && std::chrono::steady_clock::now() < until) {
                    // Read before the look: a release made after it ends the wait below at once.
                    const uint64_t seen = phy->roomFreed.load();
                    id = allocateORVAPhyPath(phy, -1, nullptr);
                    if (id >= 0) break;
                    // A short bound as well: the daemon's stop does not wake this wait.
                    std::unique_lock<std::mutex> hold(phy->roomSleep.lock);
                    phy->roomSleep.condition.wait_until(
                        hold, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoomStepMs)),
                        [phy, seen] { return phy->roomFreed.load() != seen; });
                }
            }
            phy->roomWanted.fetch_sub(1);
        }
        if (id < 0) {
            // No free path slot: nothing would ever read or close this connection. Closed at
            // once, and said.
            orvaShutdownSocket(s);
            orvaCloseSocket(s);
            sayNoPath(d->name, peerIPv4, peerPort);
            continue;
        }
        const ORVAPhyPathSettings client{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
        if (initORVAPhyPath(phy, id, &client) != 0) {
            releaseORVAPhyPath(phy, id);
            orvaShutdownSocket(s);
            orvaCloseSocket(s);
            continue;
        }
        ORVAPhyPath* p = getORVAPhyPath(phy, id);
        p->state.store(ORVA_PATH_OPENED);
        // The peer as accept gave it: a peer that reset the connection at once has no name left
        // for getpeername to find.
        if (peerIPv4 != 0 && peerPort != 0) setORVAPhyPeerAddress(&p->socket, &peerIPv4, peerPort);
        updateORVAPhySocketAddresses(&p->socket, s);
        if (d->accept != nullptr) {
            d->accept(d, id, 0);
        } else {
            releaseORVAPhyPath(phy, id);
        }
    }
    closeORVAPhyTCPSocket(&listening->socket);
    return 0;
}

int openORVAPhyTCPClientPath(ORVAPhy* phy, const uint32_t* peerIPv4, uint16_t peerPort) {
    if (phy == nullptr || peerIPv4 == nullptr) {
        CS_ARGCHECK_TRACE(kPhyTCPSource);
        return -1;
    }
    const int32_t id = allocateORVAPhyPath(phy, -1, nullptr);
    if (id < 0) return -1;
    const ORVAPhyPathSettings client{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 1};
    ORVAPhyPath* p = getORVAPhyPath(phy, id);
    ORVASocketAddress* local = phy->options.local.sin_addr.s_addr != 0 ? &phy->options.local : nullptr;
    if (initORVAPhyPath(phy, id, &client) != 0 || setORVAPhyPeerAddress(&p->socket, peerIPv4, peerPort) != 0 ||
        openORVAPhyPath(phy, id, local) != 0) {
        releaseORVAPhyPath(phy, id);
        return -1;
    }
    return id;
}
