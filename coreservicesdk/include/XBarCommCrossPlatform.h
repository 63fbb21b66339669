// XBarCommCrossPlatform: the data crossbar's portable socket layer. The crossbar calls sockets
// only through these names; on Linux they are thin wrappers over POSIX sockets.
//
// Error reporting: every wrapper that fails records the failure in a per-thread "last socket
// error" before returning -1, so a caller may log before it asks for the error. A connection
// reset (ECONNRESET, EPIPE) is reported as ORVA_SOCKET_ERROR_RESET and a time-out of a socket
// with a receive or send time-out (EAGAIN/EWOULDBLOCK) as ORVA_SOCKET_ERROR_TIMEOUT; any other
// failure as its errno value.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

typedef int ORVASocket;
typedef struct sockaddr_in ORVASocketAddress;  // 16 bytes, family AF_INET
constexpr ORVASocket ORVA_INVALID_SOCKET = -1;

constexpr int ORVA_SOCKET_ERROR_RESET = 10054;
constexpr int ORVA_SOCKET_ERROR_TIMEOUT = 10060;

namespace xbar_comm_detail {
inline thread_local int lastSocketError = 0;
inline int record(int err) {
    if (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) {
        lastSocketError = ORVA_SOCKET_ERROR_RESET;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
        lastSocketError = ORVA_SOCKET_ERROR_TIMEOUT;
    } else {
        lastSocketError = err;
    }
    return -1;
}
}  // namespace xbar_comm_detail

// The calling thread's last socket failure (0 when none has been recorded).
inline int orvaGetSocketError() { return xbar_comm_detail::lastSocketError; }
inline void orvaSetSocketError(int code) { xbar_comm_detail::lastSocketError = code; }

// type: SOCK_STREAM or SOCK_DGRAM. The socket is close-on-exec.
inline ORVASocket orvaSocket(int type) {
    int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return xbar_comm_detail::record(errno);
    return s;
}

// Closes the socket; 0 or -1.
inline int orvaCloseSocket(ORVASocket s) {
    if (::close(s) != 0) return xbar_comm_detail::record(errno);
    return 0;
}

// Shuts the receiving side down so that a thread blocked in recv, recvfrom or accept on this
// socket wakes; the socket stays open. Used before a close and by the stop of a pump. Only the
// receiving side: no FIN is sent, so a close with linger 0 still resets the connection. The
// result is ignored by callers (an unconnected UDP socket answers ENOTCONN yet still wakes).
inline int orvaShutdownSocket(ORVASocket s) { return ::shutdown(s, SHUT_RD); }

inline int orvaBind(ORVASocket s, const ORVASocketAddress* a) {
    if (::bind(s, reinterpret_cast<const sockaddr*>(a), sizeof *a) != 0) {
        return xbar_comm_detail::record(errno);
    }
    return 0;
}
inline int orvaListen(ORVASocket s, int backlog) {
    if (::listen(s, backlog) != 0) return xbar_comm_detail::record(errno);
    return 0;
}
inline int orvaConnect(ORVASocket s, const ORVASocketAddress* a) {
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<const sockaddr*>(a), sizeof *a);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return xbar_comm_detail::record(errno);
    return 0;
}
// Blocks until a connection arrives; the new socket, or -1. `peer` (when given) receives the
// address accept reports, which stays right even once the peer has reset the connection.
inline ORVASocket orvaAccept(ORVASocket s, ORVASocketAddress* peer = nullptr) {
    int c;
    do {
        socklen_t length = sizeof(ORVASocketAddress);
        c = ::accept4(s, reinterpret_cast<sockaddr*>(peer), peer != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) return xbar_comm_detail::record(errno);
    return c;
}

// One send call (never raises SIGPIPE); bytes sent or -1.
inline int orvaSend(ORVASocket s, const void* data, int length) {
    ssize_t n;
    do {
        n = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return xbar_comm_detail::record(errno);
    return static_cast<int>(n);
}
// As orvaSend, but never waits for room in the socket's buffer: what fits now, or -1 with the
// time-out error when nothing does.
inline int orvaSendNow(ORVASocket s, const void* data, int length) {
    ssize_t n;
    do {
        n = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return xbar_comm_detail::record(errno);
    return static_cast<int>(n);
}
// Sends all `length` bytes, continuing after partial sends; `length`, or -1 when a call fails
// (bytes already sent are then lost to the peer, who sees a broken stream).
inline int orvaSendAll(ORVASocket s, const void* data, int length) {
    const char* p = static_cast<const char*>(data);
    int done = 0;
    while (done < length) {
        int n = orvaSend(s, p + done, length - done);
        if (n < 0) return -1;
        if (n == 0) return xbar_comm_detail::record(EPIPE);
        done += n;
    }
    return length;
}
inline int orvaRecv(ORVASocket s, void* data, int capacity) {
    ssize_t n;
    do {
        n = ::recv(s, data, static_cast<size_t>(capacity), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return xbar_comm_detail::record(errno);
    return static_cast<int>(n);
}
inline int orvaSendTo(ORVASocket s, const void* data, int length, const ORVASocketAddress* to) {
    ssize_t n;
    do {
        n = ::sendto(s, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(to), sizeof *to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return xbar_comm_detail::record(errno);
    return static_cast<int>(n);
}
// `from` may be null (the sender is then discarded).
inline int orvaRecvFrom(ORVASocket s, void* data, int capacity, ORVASocketAddress* from) {
    socklen_t len = sizeof(ORVASocketAddress);
    ssize_t n;
    do {
        n = ::recvfrom(s, data, static_cast<size_t>(capacity), 0, reinterpret_cast<sockaddr*>(from),
                       from != nullptr ? &len : nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return xbar_comm_detail::record(errno);
    return static_cast<int>(n);
}

inline int orvaSetSocketOption(ORVASocket s, int level, int name, const void* value, int size) {
    if (::setsockopt(s, level, name, value, static_cast<socklen_t>(size)) != 0) {
        return xbar_comm_detail::record(errno);
    }
    return 0;
}
inline int orvaSetSocketInt(ORVASocket s, int level, int name, int value) {
    return orvaSetSocketOption(s, level, name, &value, sizeof value);
}
// Receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) time-out in milliseconds.
inline int orvaSetSocketTimeoutMs(ORVASocket s, int name, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return orvaSetSocketOption(s, SOL_SOCKET, name, &tv, sizeof tv);
}

inline int orvaGetSocketName(ORVASocket s, ORVASocketAddress* out) {
    socklen_t len = sizeof *out;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(out), &len) != 0) {
        return xbar_comm_detail::record(errno);
    }
    return 0;
}
inline int orvaGetPeerName(ORVASocket s, ORVASocketAddress* out) {
    socklen_t len = sizeof *out;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(out), &len) != 0) {
        return xbar_comm_detail::record(errno);
    }
    return 0;
}
