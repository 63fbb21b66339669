// A refusal a peer can repeat as fast as it likes (a full table, too many connections from one
// address, connections that never ask for a session) is logged as one WARNING per period: the
// ones held back meanwhile are counted and said in the next. One gate per cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

class ORVARateLimitedWarning {
public:
    explicit ORVARateLimitedWarning(std::chrono::milliseconds period = std::chrono::seconds(10)) : period_(period) {}
    // True when this occurrence is to be logged; `heldBack` then receives how many were not
    // logged since the last one.
    bool due(int64_t* heldBack) {
        std::lock_guard<std::mutex> g(lock_);
        const auto now = std::chrono::steady_clock::now();
        if (logged_ && now - last_ < period_) {
            ++held_;
            return false;
        }
        if (heldBack != nullptr) *heldBack = held_;
        held_ = 0;
        last_ = now;
        logged_ = true;
        return true;
    }

private:
    std::mutex lock_;
    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point last_{};
    int64_t held_ = 0;
    bool logged_ = false;
};
