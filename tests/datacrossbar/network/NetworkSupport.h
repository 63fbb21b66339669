// Helpers of the crossbar's socket tests: free loopback ports and bounded waits.
#pragma once

#include "ORVATime.h"
#include "XBarCommCrossPlatform.h"

#include <cstdint>

constexpr uint32_t kLoopback = 0x7F000001;

// A port that was free a moment ago on 127.0.0.1 (type SOCK_STREAM or SOCK_DGRAM).
inline uint16_t freeLoopbackPort(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Another program's listener on 127.0.0.1:`port` (with address reuse, as ours bind); -1 when
// the port could not be taken.
inline int holdLoopbackPort(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Polls `done` every 10 ms until it holds or `ms` milliseconds have passed.
template <typename F>
bool waitFor(F done, int ms) {
    const int64_t end = getORVAMonotonicMs() + ms;
    while (!done()) {
        if (getORVAMonotonicMs() > end) return false;
        sleepORVAUs(10000);
    }
    return true;
}
