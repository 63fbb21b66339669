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
