// Loopback ports for programs the tests start: drawn below the kernel's ephemeral range, so that
// no outgoing connection (ours, the database's, another test's) can take a port between the probe
// and the program's own bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace pellamartest {

constexpr uint32_t kLoopback = 0x7F000001u;

// A socket bound to 127.0.0.1:port of the given type (listening for TCP); -1 when taken.
inline int bindLoopback(int type, uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(s, 4) != 0)) {
        ::close(s);
        return -1;
    }
    return s;
}

// [low, high): ports below the ephemeral range, where only listeners live, and below the ports
// our scripts' database servers take (20000 and up, scripts/db.sh): a test's scripts/run starts
// one of those after another test drew its base, and could take a port of that base before its
// program binds it.
inline std::pair<int32_t, int32_t> listenPortRange() {
    constexpr int32_t kDatabaseServers = 20000;
    int32_t low = 5000;
    int32_t high = kDatabaseServers;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int first = 0, last = 0;
        if (std::fscanf(f, "%d %d", &first, &last) == 2 && first > low + 1000 && first < high) high = first;
        std::fclose(f);
    }
    return {low, high};
}

// Draws a base in [low, high - span] at random whose ports base + each of `offsets` (with their
// socket types) can be bound right now, and whose span does not meet one this program already
// handed out (that one may not be bound yet); 0 when none was found. Left are races with other
// programs' listeners, which the random draw over some 15,000 ports keeps rare: a test that
// starts a program still checks that it came up.
inline int32_t drawPortBase(const std::vector<std::pair<int, int32_t>>& offsets, int32_t span) {
    const auto [low, high] = listenPortRange();
    static std::mutex drawing;
    const std::lock_guard<std::mutex> held(drawing);
    static std::mt19937 draw(static_cast<uint32_t>(::getpid()) * 2654435761u ^
                             static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static std::vector<std::pair<int32_t, int32_t>> given;  // [first, last] of each base handed out
    std::uniform_int_distribution<int32_t> pick(low, high - span - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int32_t base = pick(draw);
        bool free = true;
        for (const auto& [first, last] : given) {
            if (base <= last && base + span >= first) free = false;
        }
        for (const auto& [type, offset] : offsets) {
            if (!free) break;
            const int s = bindLoopback(type, static_cast<uint16_t>(base + offset));
            if (s < 0) free = false;
            else ::close(s);
        }
        if (free) {
            given.emplace_back(base, base + span);
            return base;
        }
    }
    return 0;
}

// One TCP port for a program to listen on; 0 when none was found.
inline uint16_t drawListenPort() { return static_cast<uint16_t>(drawPortBase({{SOCK_STREAM, 0}}, 0)); }

}  // namespace pellamartest
