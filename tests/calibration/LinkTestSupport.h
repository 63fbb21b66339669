// Helpers of the simulator-link tests: a host stand-in on 127.0.0.1 and bounded waits.
#pragma once

#include "DavozHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

inline davozhost::HostOptions loopbackSimulator() {
    davozhost::HostOptions options;
    options.bind = "127.0.0.1";
    options.processes = {"DA_PROCESS", "DEFIB"};
    return options;
}

// Polls `done` every 10 ms until it holds or `ms` passed; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A UDP port free on 127.0.0.1 at the time of the call.
inline uint16_t freeUdpPortForLink() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}
