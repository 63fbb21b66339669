// Helpers of the simulator-link tests: a host stand-in on 127.0.0.1 and bounded waits.
#pragma once

#include "DavozHost.h"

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
