// The limit on a patient's refusal WARNINGs. Every refused value is said, with its cause, its
// variable and value and the patient; a client repeating refused values cannot flood the log:
// per patient and key (the variable or drug and the cause), at most REFUSAL_LINES_PER_KEY lines in
// one window of REFUSAL_LINE_WINDOW_MS; the refusals past that are counted, and the next line let
// through for that key says how many were not ("[N more not logged]"). Another variable's or
// cause's refusal has its own key, so it is never held back by these.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace com_kelmo::model {

constexpr int32_t REFUSAL_LINES_PER_KEY = 5;
constexpr int64_t REFUSAL_LINE_WINDOW_MS = 10000;
// Keys kept per patient; beyond it the new keys share one (a client naming ever new drugs).
constexpr size_t REFUSAL_LINE_KEYS = 4096;

class RefusalLineLimit {
public:
    // True when a line for `key` may be written at `nowMs` (a steady clock); then *held is the
    // number of refusals of that key not logged since its last line (0 when none).
    bool admit(const std::string& key, int64_t nowMs, int64_t* held) {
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
            ++s.held;
            return false;
        }
        ++s.lines;
        *held = s.held;
        s.held = 0;
        return true;
    }

private:
    struct State {
        int64_t windowStart = 0;
        int32_t lines = 0;
        int64_t held = 0;
    };
    std::mutex mutex_;
    std::map<std::string, State> keys_;
};

}  // namespace com_kelmo::model
