// How late a plain timer of the test process itself runs right now.
//
// A thread sleeps a short step again and again and keeps, for every sleep, when it began, when it
// ended and how much longer than asked it took. A deadline the program under test keeps on the
// same machine can be missed by as much through the machine alone (its processors, its scheduler);
// a check that subtracts this from what it saw holds the program to its own part: load does not
// excuse a deadline the program does not keep, and does not fail one it keeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace pellamartest {

class RunDelay {
public:
    using Clock = std::chrono::steady_clock;

    explicit RunDelay(std::chrono::microseconds step = std::chrono::milliseconds(5)) : step_(step) {
        thread_ = std::thread([this] { run(); });
    }
    ~RunDelay() {
        stop_.store(true);
        thread_.join();
    }
    RunDelay(const RunDelay&) = delete;
    RunDelay& operator=(const RunDelay&) = delete;

    // The most one sleep of the timer overran its step, of the sleeps that overlap [from, to]
    // (the one in progress at `to` counted as far as it has come by the call).
    std::chrono::microseconds worstBetween(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard<std::mutex> hold(lock_);
        std::chrono::microseconds worst{0};
        for (const Sleep& s : sleeps_) {
            if (s.end < from || s.begin > to) continue;
            worst = std::max(worst, s.late);
        }
        // A sleep that has not ended yet is late by as much as it has run past its step.
        const auto now = Clock::now();
        if (sleeping_ && current_ <= to) {
            const auto running = std::chrono::duration_cast<std::chrono::microseconds>(now - current_) - step_;
            worst = std::max(worst, running);
        }
        return worst;
    }

    // Sleeps measured so far (a check may insist the timer ran at all).
    size_t sleeps() const {
        std::lock_guard<std::mutex> hold(lock_);
        return sleeps_.size();
    }

private:
    struct Sleep {
        Clock::time_point begin, end;
        std::chrono::microseconds late;
    };

    void run() {
        while (!stop_.load()) {
            const auto begin = Clock::now();
            {
                std::lock_guard<std::mutex> hold(lock_);
                current_ = begin;
                sleeping_ = true;
            }
            std::this_thread::sleep_for(step_);
            const auto end = Clock::now();
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(end - begin) - step_;
            std::lock_guard<std::mutex> hold(lock_);
            sleeps_.push_back({begin, end, std::max(late, std::chrono::microseconds{0})});
            sleeping_ = false;
        }
    }

    const std::chrono::microseconds step_;
    mutable std::mutex lock_;
    std::vector<Sleep> sleeps_;
    Clock::time_point current_ = Clock::now();  // the beginning of the sleep in progress
    bool sleeping_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: started once every member above is made
};

}  // namespace pellamartest
