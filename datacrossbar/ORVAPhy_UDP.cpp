/*
 * Opens, uses and closes UDP sockets through a socket record, and runs two threads that carry
 * signalling messages over a multicast group. The socket type in the record chooses the behaviour:
 * a multicast member binds to its group, a receiver to its own address, and a sender stays
 * unbound. A path's addresses must be in its record before it is opened, because opening reads
 * them. The signalling daemon takes two calls: one fills the slot and its send channel, the next
 * opens the path and starts both pumps, which run while the daemon's running flag is 1.
 */
#include "ORVAPhy_UDP.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVAPhy.h"
#include "ORVAPhyFrame.h"

#include <poll.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kPhyUDPSource = "ORVAPhy_UDP";

std::string dottedPort(uint32_t ipv4, uint16_t port) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr a{htonl(ipv4)};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// Keeps `what` with the system's words for `error` as this thread's failure cause; gives -1.
int socketFailed(const std::string& what, int error) {
    com_kelmo::csSetFailureCause(what + ": " + std::strerror(error));
    return -1;
}

// Joining and leaving build the same request here, because the system drops a membership only for
// the group and interface pair it was joined with. The record keeps host byte order and the socket
// option wants network order.
ip_mreq membership(const ORVAPhyTCPSocket* record) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(record->peerIPv4);
    m.imr_interface.s_addr = htonl(record->ownIPv4);
    return m;
}

int openMulticastMember(ORVAPhyTCPSocket* record) {
    if (record->peerPort == 0) return -1;
    const int s = orvaSocket(SOCK_DGRAM);
    if (s < 0) {
        // errno is copied first, since logging and building the text may change it before strerror
        // reads it.
        const int error = errno;
        CSLOG(com_kelmo::CSLOG_ERROR, kPhyUDPSource) << "orvaSocket failed";
        return socketFailed("no UDP socket for group " + dottedPort(record->peerIPv4, record->peerPort), error);
    }
    orvaSetSocketTimeoutMs(s, SO_RCVTIMEO, 3);
    // Has to precede the bind to take effect: it lets several members on one host bind the same
    // group and port.
    orvaSetSocketInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    record->socket.store(s);
    // Bound to the group's own address, not to all addresses: the socket then receives only
    // what is sent to its group, and services on one host that use different groups on the
    // same port do not hear each other.
    ORVASocketAddress group{};
    fillORVASocketAddress(&group, &record->peerIPv4, record->peerPort);
    const std::string groupText = "group " + dottedPort(record->peerIPv4, record->peerPort);
    if (orvaBind(s, &group) != 0) {
        const int error = errno;
        CSLOG(com_kelmo::CSLOG_ERROR, kPhyUDPSource) << "Socket bind failed";
        return socketFailed("bind to " + groupText + " failed", error);
    }
    // Binding alone only filters what arrives; the membership is what makes the host receive the
    // group's traffic on that interface.
    ip_mreq m = membership(record);
    if (orvaSetSocketOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        const int error = errno;
        return socketFailed("membership of " + groupText + " on interface " + dottedPort(record->ownIPv4, 0) +
                                " refused",
                            error);
    }
    const unsigned char loop = 1;
    if (orvaSetSocketOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        const int error = errno;
        return socketFailed("loopback of " + groupText + " refused", error);
    }
    // The membership above covers receiving only; this picks the interface for outgoing group
    // datagrams. An ownIPv4 of 0 leaves the choice to the system.
    in_addr itf{};
    itf.s_addr = htonl(record->ownIPv4);
    if (orvaSetSocketOption(s, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) != 0) {
        const int error = errno;
        return socketFailed("interface of " + groupText + " refused", error);
    }
    return 0;
}

}  // namespace

int initORVAPhyUDPSocket(ORVAPhyTCPSocket* record, const ORVAPhyPathSettings* settings) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    record->reset(ORVA_TRANSPORT_UDP, settings != nullptr ? settings->socketType : ORVA_SOCKET_UDP_SENDER);
    return 0;
}

// Each type stores its descriptor in the record as soon as it has one, so after a -1 the record
// may still hold a socket that closeORVAPhyUDPSocket has to release.
int openORVAPhyUDPSocket(ORVAPhyTCPSocket* record) {
    if (record == nullptr || record->transport != ORVA_TRANSPORT_UDP) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    switch (record->socketType) {
        case ORVA_SOCKET_UDP_MULTICAST:
            return openMulticastMember(record);
        case ORVA_SOCKET_UDP_RECEIVER: {
            // Binding port 0 would make the system pick a free port that no peer knows, so it is
            // refused.
            if (record->ownPort == 0) {
                com_kelmo::csSetFailureCause("a UDP receiver needs a port, and was given 0");
                return -1;
            }
            const std::string own = dottedPort(record->ownIPv4, record->ownPort);
            const int s = orvaSocket(SOCK_DGRAM);
            if (s < 0) {
                const int error = errno;
                CSLOG(com_kelmo::CSLOG_ERROR, kPhyUDPSource) << "orvaSocket failed";
                return socketFailed("no UDP socket for " + own, error);
            }
            record->socket.store(s);
            ORVASocketAddress a{};
            fillORVASocketAddress(&a, &record->ownIPv4, record->ownPort);
            if (orvaBind(s, &a) != 0) {
                const int error = errno;
                CSLOG(com_kelmo::CSLOG_ERROR, kPhyUDPSource) << "Socket bind failed";
                return socketFailed("bind to UDP " + own + " failed", error);
            }
            return 0;
        }
        case ORVA_SOCKET_UDP_SENDER: {
            const int s = orvaSocket(SOCK_DGRAM);
            if (s < 0) {
                CSLOG(com_kelmo::CSLOG_ERROR, kPhyUDPSource) << "orvaSocket failed";
                return -1;
            }
            record->socket.store(s);
            // The own address is a by-product: if either lookup fails, ownIPv4 keeps its value and
            // the open still succeeds.
            ORVASocketAddress a{};
            ORVAAddressRecord r{};
            if (orvaGetSocketName(s, &a) == 0 && getORVAAddressRecord(&a, &r) == 0) record->ownIPv4 = r.ipv4;
            return 0;
        }
        default:
            return -1;
    }
}

// The message's own address wins over the record's peer. The result is that of orvaSendTo, or -1
// when an argument, the socket or a destination is lacking; a length of 0 is refused, so empty
// datagrams are never sent.
int sendORVAPhyUDPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message) {
    if (record == nullptr || message == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    // Read once, so the check and the send use the same descriptor number even if a close swaps in
    // -1 meanwhile.
    const int s = record->socket.load();
    if (s < 0) return -1;
    if (message->address != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &message->address->sin_addr, text, sizeof text);
        std::printf("UDP send To destination = [%s : %d]\n", text, ntohs(message->address->sin_port));
        std::fflush(stdout);
        return orvaSendTo(s, message->data, message->length, message->address);
    }
    // A multicast member's peer is its group, so a message without an address goes to the whole
    // group; a peer with either half 0 counts as unset.
    if (record->peerIPv4 == 0 || record->peerPort == 0) return -1;
    ORVASocketAddress to{};
    fillORVASocketAddress(&to, &record->peerIPv4, record->peerPort);
    return orvaSendTo(s, message->data, message->length, &to);
}

int recvORVAPhyUDPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message) {
    if (record == nullptr || message == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    const int s = record->socket.load();
    if (s < 0) return -1;
    if (message->address == nullptr) return orvaRecvFrom(s, message->data, message->length, nullptr);
    const int n = orvaRecvFrom(s, message->data, message->length, message->address);
    // This happens even when the receive failed, and it changes the caller's message, so a caller
    // that reuses it must set the pointer again.
    if (record->socketType != ORVA_SOCKET_UDP_RECEIVER) message->address = nullptr;
    return n;
}

int closeORVAPhyUDPSocket(ORVAPhyTCPSocket* record) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    // The exchange lets just one of several concurrent closers get the descriptor; the others see
    // -1 and leave, so a number the system has since reused is not closed by mistake.
    const int s = record->socket.exchange(-1);
    if (s < 0) return -1;
    if (record->socketType == ORVA_SOCKET_UDP_MULTICAST) {
        ip_mreq m = membership(record);
        orvaSetSocketOption(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    orvaShutdownSocket(s);
    return orvaCloseSocket(s);
}

// ---- paths and the signalling daemon ------------------------------------------------------

namespace {

// Allocates a free path, initialises it with `settings`, lets `setup` fill the socket record
// and opens it; the path id, or -1 with the path released.
template <typename Setup>
int openUDPPath(ORVAPhy* phy, const ORVAPhyPathSettings& settings, Setup setup) {
    const int32_t id = allocateORVAPhyPath(phy, -1, nullptr);
    if (id < 0) {
        com_kelmo::csSetFailureCause("every path of the crossbar's physical layer is in use");
        return -1;
    }
    ORVAPhyPath* p = getORVAPhyPath(phy, id);
    // The conditions run left to right and stop at the first failure. The addresses go in between
    // initialising and opening, since the open binds to what the record then holds.
    if (initORVAPhyPath(phy, id, &settings) != 0 || setup(&p->socket) != 0 || openORVAPhyPath(phy, id, nullptr) != 0) {
        releaseORVAPhyPath(phy, id);
        return -1;
    }
    return id;
}

}  // namespace

int openORVAPhyUDPReceiverPath(ORVAPhy* phy, const uint32_t* ipv4, uint16_t port) {
    if (phy == nullptr || ipv4 == nullptr) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    return openUDPPath(phy, {ORVA_TRANSPORT_UDP, ORVA_SOCKET_UDP_RECEIVER, 0},
                       [&](ORVAPhyTCPSocket* r) { return setORVAPhySocketAddress(r, ipv4, port); });
}

int openORVAPhyMulticastPath(ORVAPhy* phy, const uint32_t* group, uint16_t port, const uint32_t* interfaceIPv4) {
    if (phy == nullptr || group == nullptr || interfaceIPv4 == nullptr) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    return openUDPPath(phy, {ORVA_TRANSPORT_UDP, ORVA_SOCKET_UDP_MULTICAST, 1}, [&](ORVAPhyTCPSocket* r) {
        // The interface becomes the own address, with port 0 because a member binds to the group's
        // port, which is the peer's.
        if (setORVAPhySocketAddress(r, interfaceIPv4, 0) != 0) return -1;
        return setORVAPhyPeerAddress(r, group, port);
    });
}

// Prepares a daemon without opening its socket; startORVAPhySignallingDaemon does that. The path
// id equals the slot number, so daemon 2 uses path 2. The receiver is left null here and has to be
// set before the start, or the receive pump returns at once. An earlier daemon's pumps on this
// slot must have ended, because its channel is deleted and its thread handles are cleared.
int openORVAPhySignallingDaemon(ORVAPhy* phy, int32_t slot, const char* name, const uint32_t* group, uint16_t port,
                                const uint32_t* interfaceIPv4) {
    if (phy == nullptr || slot < 0 || slot >= ORVA_PHY_DAEMONS || group == nullptr || interfaceIPv4 == nullptr) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    ORVAPhyPath settings{};
    const ORVAPhyPathSettings member{ORVA_TRANSPORT_UDP, ORVA_SOCKET_UDP_MULTICAST, 0};
    initORVAPhyUDPSocket(&settings.socket, &member);
    if (setORVAPhySocketAddress(&settings.socket, interfaceIPv4, 0) != 0 ||
        setORVAPhyPeerAddress(&settings.socket, group, port) != 0) {
        return -1;
    }
    ORVAPhyChannelSettings cs{};
    cs.mode = ORVA_CHANNEL_MODE_QUEUE1;
    cs.blocking = ORVA_CHANNEL_BLOCKING;
    ORVAPhyChannel* channel = newORVAPhyChannel(&cs);
    if (channel == nullptr) return -1;
    // The record is filled under the table lock: the communication daemon may be reading it.
    phy->paths.lockTable(&phy->paths);
    // Any result but the requested slot counts as failure, and the channel, not yet handed to
    // anyone, is deleted here.
    if (allocateORVAPhyPath(phy, slot, &settings) != slot) {
        phy->paths.unlockTable(&phy->paths);
        deleteORVAPhyChannel(channel);
        return -1;
    }
    ORVAPhyDaemon& d = phy->daemons[slot];
    d.slotId = slot;
    if (name != nullptr) {
        std::snprintf(d.name, sizeof d.name, "%s", name);
    } else {
        std::snprintf(d.name, sizeof d.name, "UDP Signalling Daemon Process %d", slot);
    }
    d.path = getORVAPhyPath(phy, slot);
    d.running.store(0);
    d.procedure = nullptr;
    d.threads[0] = d.threads[1] = nullptr;
    d.receiver = nullptr;
    deleteORVAPhyChannel(d.sendChannel);
    d.sendChannel = channel;
    d.path->sendQueue.store(channel);
    d.advertiseAllowed = *interfaceIPv4 == 0 ? 1 : 0;
    d.advertised = d.path->socket;
    phy->paths.unlockTable(&phy->paths);
    return slot;
}

int startORVAPhySignallingDaemon(ORVAPhyDaemon* daemon) {
    ORVAPhyPath* path = daemon != nullptr ? daemon->path : nullptr;
    auto* phy = path != nullptr ? static_cast<ORVAPhy*>(path->owner) : nullptr;
    if (phy == nullptr) {
        CS_ARGCHECK_TRACE(kPhyUDPSource);
        return -1;
    }
    if (openORVAPhyPath(phy, path->pathId, nullptr) != 0) return -1;
    // Set before the threads start, because a pump that finds anything but 1 leaves its loop at
    // once.
    daemon->running.store(1);
    if (startORVANamedThread(&daemon->threads[0], runORVAPhySignallingSendPump, daemon, "signalling-tx") != 0) {
        daemon->running.store(0);
        return -1;
    }
    if (startORVANamedThread(&daemon->threads[1], runORVAPhySignallingReceivePump, daemon, "signalling-rx") != 0) {
        // The send pump already runs and may be blocked on its channel: the flag goes down first,
        // the wake makes it look at the flag, and only after the join is the handle closed.
        daemon->running.store(0);
        wakeORVAPhyChannel(daemon->sendChannel);
        joinORVAThread(daemon->threads[0]);
        closeORVAThread(daemon->threads[0]);
        daemon->threads[0] = nullptr;
        return -1;
    }
    return 0;
}

uint32_t runORVAPhySignallingSendPump(void* argument) {
    auto* d = static_cast<ORVAPhyDaemon*>(argument);
    ORVAPhyPath* path = d != nullptr ? d->path : nullptr;
    auto* phy = path != nullptr ? static_cast<ORVAPhy*>(path->owner) : nullptr;
    if (phy == nullptr || d->sendChannel == nullptr) return 0;
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    while (d->running.load() == 1) {
        // Built anew for each message, so that no length or pointer left by the last one shortens
        // or redirects the next.
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_SIGNAL_SEND_USABLE};
        if (readORVAPhyChannel(d->sendChannel, 1, &m) > 0) sendORVAPhyFrame(phy, path->pathId, &m);
    }
    return 0;
}

bool waitORVAPhyUDPReadable(const ORVAPhyTCPSocket* record, int32_t timeoutMs) {
    if (record == nullptr) return true;
    pollfd p{};
    p.fd = record->socket.load();
    if (p.fd < 0) return true;
    p.events = POLLIN;
    // poll gives 0 only on time-out, 1 when the socket is readable or has an error, and -1 on
    // failure; the last two both send the caller on to its receive, which can report the cause.
    return ::poll(&p, 1, timeoutMs) != 0;
}

uint32_t runORVAPhySignallingReceivePump(void* argument) {
    auto* d = static_cast<ORVAPhyDaemon*>(argument);
    ORVAPhyPath* path = d != nullptr ? d->path : nullptr;
    auto* phy = path != nullptr ? static_cast<ORVAPhy*>(path->owner) : nullptr;
    if (phy == nullptr || d->receiver == nullptr) return 0;
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE);
    while (d->running.load() == 1) {
        const bool readable = waitORVAPhyUDPReadable(&path->socket, ORVA_PHY_UDP_IDLE_WAIT_MS);
        // A stop can come during the wait, so the flag is read again before a receive is tried on
        // a socket that may be closed.
        if (d->running.load() != 1) break;
        if (!readable) continue;
        ORVADataXBarMessage m{nullptr, buffer.data(), ORVA_PHY_BUFFER_SIZE};
        const int r = receiveORVAPhyFrame(phy, path->pathId, &m);
        if (r > 0) {
            writeORVAPhyChannel(d->receiver, 0, &m);
        } else if (path->state.load() != ORVA_PATH_OPENED && path->state.load() != ORVA_PATH_ACTIVE) {
            sleepORVAUs(10000);  // the socket is gone; wait for the stop without spinning
        }
    }
    return 0;
}
