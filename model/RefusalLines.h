// The limit on a patient's refusal WARNINGs. Every refused value is said, with its cause, its
// variable and value and the patient; a client repeating refused values cannot flood the log:
// per patient and key (the variable or drug and the cause), at most REFUSAL_LINES_PER_KEY lines in
// one window of REFUSAL_LINE_WINDOW_MS; the refusals past that are counted, and the next line let
// through for that key says how many were not ("[N more not logged]"). When no later refusal of
// the key comes, the owner's periodic work says them once the window is over (takeHeld: the last
// held line, with the count of the others). Another variable's or cause's refusal has its own key,
// so it is never held back by these.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace com_kelmo::model {

constexpr int32_t REFUSAL_LINES_PER_KEY = 5;
constexpr int64_t REFUSAL_LINE_WINDOW_MS = 10000;
// Keys kept per patient; beyond it the new keys share one (a client naming ever new drugs).
constexpr size_t REFUSAL_LINE_KEYS = 4096;

class RefusalLineLimit {
public:
    // True when a line for `key` may be written at `nowMs` (a steady clock); then *held is the
    // number of refusals of that key not logged since its last line (0 when none). False: held
    // back, and `line` (the text that would have been written) and its log `source` (a string with
    // static storage) kept for takeHeld.
    bool admit(const std::string& key, int64_t nowMs, int64_t* held, const std::string& line = std::string(),
               const char* source = nullptr) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = keys_.find(key);
        if (it == keys_.end()) {
            it = keys_.emplace(keys_.size() < REFUSAL_LINE_KEYS ? key : std::string("*"), State{}).first;
        }
        State& s = it->second;
        if (s.lines == 0 || nowMs - s.windowStart >= REFUSAL_LINE_WINDOW_MS || nowMs < s.windowStart) {
            s.windowStart = nowMs;
            s.lines = 0;
        }
        if (s.lines >= REFUSAL_LINES_PER_KEY) {
            if (s.held++ == 0) {
                holding_.fetch_add(1, std::memory_order_relaxed);
                if (s.windowStart + REFUSAL_LINE_WINDOW_MS < nextDue_.load(std::memory_order_relaxed))
                    nextDue_.store(s.windowStart + REFUSAL_LINE_WINDOW_MS, std::memory_order_relaxed);
            }
            s.lastHeld = line;
            s.lastSource = source;
            return false;
        }
        ++s.lines;
        *held = s.held;
        if (s.held > 0) holding_.fetch_sub(1, std::memory_order_relaxed);
        s.held = 0;
        s.lastHeld.clear();
        return true;
    }

    // A held-back refusal: the last line held of its key, and how many were held (it included).
    struct Held {
        std::string line;
        const char* source = nullptr;
        int64_t count = 0;
    };
    // The keys with refusals held back whose window is over at `nowMs` (`all`: every such key, as
    // when the patient ends): their counts start again from 0, and the line said for them opens
    // the key's next window.
    std::vector<Held> takeHeld(int64_t nowMs, bool all = false) {
        std::vector<Held> out;
        if (holding_.load(std::memory_order_relaxed) == 0) return out;
        // Nothing falls due before the earliest window's end (the keys are looked at only then;
        // a clock that went back looks at once).
        const int64_t due = nextDue_.load(std::memory_order_relaxed);
        if (!all && nowMs < due && due - nowMs <= REFUSAL_LINE_WINDOW_MS) return out;
        std::lock_guard<std::mutex> guard(mutex_);
        int64_t next = INT64_MAX;
        for (auto& [key, s] : keys_) {
            if (s.held == 0) continue;
            if (!all && nowMs - s.windowStart < REFUSAL_LINE_WINDOW_MS && nowMs >= s.windowStart) {
                next = std::min(next, s.windowStart + REFUSAL_LINE_WINDOW_MS);
                continue;
            }
            out.push_back(Held{std::move(s.lastHeld), s.lastSource, s.held});
            holding_.fetch_sub(1, std::memory_order_relaxed);
            s.held = 0;
            s.lastHeld.clear();
            s.windowStart = nowMs;
            s.lines = 1;
        }
        nextDue_.store(next, std::memory_order_relaxed);
        return out;
    }
    // Whether any key holds refusals back (cheap: the model thread asks at every tick).
    bool holds() const { return holding_.load(std::memory_order_relaxed) != 0; }

private:
    struct State {
        int64_t windowStart = 0;
        int32_t lines = 0;
        int64_t held = 0;
        std::string lastHeld;
        const char* lastSource = nullptr;
    };
    std::mutex mutex_;
    std::atomic<int64_t> holding_{0};  // keys with held > 0
    // The earliest end of a window with refusals held back (INT64_MAX: none known); lowered under
    // mutex_ by admit, set by takeHeld.
    std::atomic<int64_t> nextDue_{INT64_MAX};
    std::map<std::string, State> keys_;
};

}  // namespace com_kelmo::model
