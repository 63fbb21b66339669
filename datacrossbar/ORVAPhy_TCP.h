// TCP transport of the phy: the socket record every path carries (the UDP transport uses the
// same record), its socket operations, the TCP daemons that listen on a phy daemon slot, and
// outgoing TCP client paths.
#pragma once

#include "ORVADataXBarMessage.h"

#include <atomic>
#include <cstdint>

struct ORVAPhy;
struct ORVAPhyDaemon;

// Transports and socket types.
constexpr int32_t ORVA_TRANSPORT_TCP = 0;
constexpr int32_t ORVA_TRANSPORT_UDP = 1;
constexpr int32_t ORVA_TRANSPORT_NONE = 2;
constexpr int32_t ORVA_SOCKET_TCP_SERVER = 0;
constexpr int32_t ORVA_SOCKET_TCP_CLIENT = 1;
constexpr int32_t ORVA_SOCKET_UDP_MULTICAST = 2;
constexpr int32_t ORVA_SOCKET_UDP_RECEIVER = 3;
constexpr int32_t ORVA_SOCKET_UDP_SENDER = 4;

// Mapped socket errors (also what a path's callers test for).
constexpr int ORVA_ERROR_RESET = 32;    // connection reset: the path is broken
constexpr int ORVA_ERROR_TIMEOUT = 11;  // receive time-out: read again

// Settings of a path and of its socket record: {transport (the "kind" of a communication
// path), socket type, own-send-queue flag}. The socket record's init reads the socket type.
struct ORVAPhyPathSettings {
    int32_t transport;
    int32_t socketType;
    uint8_t ownSendQueue;
};

// The socket record of a path. Addresses and ports in host order. `socket` is atomic because a
// stopping thread may read it (to wake a blocked receive) while a pump closes it.
struct ORVAPhyTCPSocket {
    int32_t transport;
    int32_t socketType;
    uint32_t ownIPv4;
    uint32_t peerIPv4;
    uint16_t ownPort;
    uint16_t peerPort;
    std::atomic<int32_t> socket{-1};

    ORVAPhyTCPSocket() = default;
    // A record of that transport and socket type with no addresses and no socket.
    void reset(int32_t transport_, int32_t socketType_) {
        transport = transport_;
        socketType = socketType_;
        ownIPv4 = 0;
        peerIPv4 = 0;
        ownPort = 0;
        peerPort = 0;
        socket.store(-1);
    }
    ORVAPhyTCPSocket(const ORVAPhyTCPSocket& o) { *this = o; }
    ORVAPhyTCPSocket& operator=(const ORVAPhyTCPSocket& o) {
        transport = o.transport;
        socketType = o.socketType;
        ownIPv4 = o.ownIPv4;
        peerIPv4 = o.peerIPv4;
        ownPort = o.ownPort;
        peerPort = o.peerPort;
        socket.store(o.socket.load());
        return *this;
    }
};
static_assert(std::atomic<int32_t>::is_always_lock_free);

// ---- socket record ------------------------------------------------------------------------
int initORVAPhyTCPSocket(ORVAPhyTCPSocket* record, const ORVAPhyPathSettings* settings);
int setORVAPhySocketAddress(ORVAPhyTCPSocket* record, const uint32_t* ipv4, uint16_t port);
int setORVAPhyPeerAddress(ORVAPhyTCPSocket* record, const uint32_t* ipv4, uint16_t port);
// Client, multicast-member and sender records: stores `socket` when it is not -1 and reads the
// local (and, unless both peer fields are set, the peer) name into the record. 0 when the
// lookups made succeeded, non-zero otherwise; -1 for other types.
int updateORVAPhySocketAddresses(ORVAPhyTCPSocket* record, int32_t socket);
// Server: bind and listen (the bind or listen result). Client: connect to the peer, binding
// first to `localAddress` when it is given with a non-zero address (the connect result).
int openORVAPhyTCPSocket(ORVAPhyTCPSocket* record, const ORVASocketAddress* localAddress);
// Blocks for one connection on a server record; the new socket with its options, or -1. The
// peer address accept gave goes to `peerIPv4`/`peerPort` (host order) when they are given.
int acceptORVAPhyTCPSocket(ORVAPhyTCPSocket* record, uint32_t* peerIPv4 = nullptr, uint16_t* peerPort = nullptr);
// Whether the peer of a just-accepted connection has already closed it, so that no work is worth
// spending on it: its end of stream (FIN) or a reset is there and no byte waits before it. A peer
// that sent bytes and then closed its sending side is not gone: what it sent is read and answered
// as on any connection (it may still read the answer). Never blocks.
bool isORVAPhyTCPPeerGone(int socket);
// Whether the peer of a just-accepted connection has closed its sending side (its end of stream
// or a reset is there) after bytes that are not a whole frame: part of a header, part of a frame,
// or a header of impossible length. Such a connection can never ask for anything, so no work is
// worth spending on it either. A whole frame before the end (a request, then the close of the
// sending side) is not such a connection, nor one whose peer may still send. Never blocks and
// takes nothing from the stream.
bool isORVAPhyTCPPeerGoneMidFrame(int socket);
// Writes the whole message or fails: a partial send is continued; when it cannot be completed
// the stream is unusable and the failure is reported as a reset.
int sendORVAPhyTCPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message);
// The rest of a frame whose beginning is already on the stream: waits for room as a frame
// under way does, also when none of it goes at first, since it cannot be dropped; the length,
// or -1 (a time-out then counts as a reset: the stream is out of step).
int sendORVAPhyTCPRest(ORVAPhyTCPSocket* record, ORVADataXBarMessage* rest);
// One recv of up to the message's capacity; sets the message's address to null.
int recvORVAPhyTCPSocket(ORVAPhyTCPSocket* record, ORVADataXBarMessage* message);
// Shuts the socket down (waking a blocked receive or accept) and closes it; -1 when none.
int closeORVAPhyTCPSocket(ORVAPhyTCPSocket* record);
// Wakes a thread blocked on the record's socket without closing it (0, or -1 without socket).
int wakeORVAPhySocket(ORVAPhyTCPSocket* record);
// The last socket error of this thread: reset -> 32, time-out -> 11 (also stored in errno);
// other codes unchanged.
int getORVALastSocketError();

// ---- daemons and client paths -------------------------------------------------------------
int openORVAPhyTCPDaemon(ORVAPhy* phy, int32_t slot, const char* name, const uint32_t* ipv4, uint16_t port);
int advertiseORVAPhyTCPDaemon(ORVAPhy* phy, int32_t slot, const uint32_t* ipv4);
int startORVAPhyTCPDaemon(ORVAPhyDaemon* daemon);
// The accept loop (thread procedure; argument: the daemon record).
uint32_t runORVAPhyTCPDaemon(void* daemon);
int openORVAPhyTCPClientPath(ORVAPhy* phy, const uint32_t* peerIPv4, uint16_t peerPort);
