// A refusal a peer can repeat as fast as it likes (a full table, too many connections from one
// address, connections that never ask for a session, refused publications) is logged with a
// bound: ORVARateLimitedWarning gives one line per period for one cause; ORVASenderRateLimit
// gives each sender (its address, whatever connection it came by) a few lines per window of one
// cause. What is held back is counted, never dropped: its count is said in the sender's next line,
// or by flushORVASenderRateLimits() when the sender's window ends ("[N more]"): whoever flushes
// sleeps until orvaSenderRateLimitsNextFlushUs() and is woken by the wake it registered when a
// window first holds a line back, so the count comes when its window ends, not at a later pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Per-sender bound of one cause's WARNINGs. `source` is the log source its flushed lines carry
// (a string with static storage). At most `senders` senders are told apart (the rest share one
// entry, "other senders"), so that a flood of addresses cannot grow it. `more` is what the flushed
// line's bracket counts ("[N more]" by default; a string with static storage). Thread-safe. Every
// instance is listed for flushORVASenderRateLimits() while it lives.
class ORVASenderRateLimit {
public:
    explicit ORVASenderRateLimit(const char* source, size_t linesPerWindow = 3,
                                 std::chrono::milliseconds window = std::chrono::seconds(10), size_t senders = 256,
                                 const char* more = "more");
    ~ORVASenderRateLimit();
    ORVASenderRateLimit(const ORVASenderRateLimit&) = delete;
    ORVASenderRateLimit& operator=(const ORVASenderRateLimit&) = delete;

    // True when this occurrence of `sender` is to be logged; `heldBack` then receives how many of
    // the sender's were held back and not yet said (to be said in this line as "[N more]"). False:
    // held back; `line` (the text it would have logged) is kept to be said by flush().
    bool due(const std::string& sender, const std::string& line, int64_t* heldBack);
    // The senders whose window is over with occurrences held back: the last held line of each
    // and how many were held back (that one included); their counts start again from 0.
    std::vector<std::pair<std::string, int64_t>> takeHeld(bool all = false);
    // When the earliest window holding occurrences back ends (the flush then has it to say);
    // none while nothing is held.
    std::optional<std::chrono::steady_clock::time_point> flushDue();
    const char* source() const { return source_; }
    const char* more() const { return more_; }
    bool holds();  // whether any sender has occurrences held back

private:
    struct Sender {
        std::chrono::steady_clock::time_point windowStart{};
        size_t lines = 0;
        int64_t held = 0;
        std::string lastHeld;
    };
    const char* source_;
    const char* more_;
    size_t linesPerWindow_;
    std::chrono::milliseconds window_;
    size_t maxSenders_;
    std::mutex lock_;
    std::map<std::string, Sender> senders_;
};

// The sender part of a peer's description: "10.1.2.3:4567 (0x...)" gives "10.1.2.3" (every
// connection of an address is one sender); a description without a port is kept whole.
inline std::string orvaSenderOf(const std::string& peer) {
    const size_t colon = peer.find(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// The clock of every ORVASenderRateLimit: the monotonic clock, or a test's driven one (null
// restores the monotonic clock).
using ORVARateLimitClock = std::chrono::steady_clock::time_point (*)();
void setORVARateLimitClock(ORVARateLimitClock clock);

// Logs, as WARNINGs, what every ORVASenderRateLimit held back of senders whose window is over
// (`all`: of every sender, as at the end of the program): "<last held line> [N more]". Called by
// the crossbar's housekeeping about once a second.
void flushORVASenderRateLimits(bool all = false);
// Whether any limit holds occurrences back (a flush will have something to say).
bool orvaSenderRateLimitsHold();
// Microseconds until the earliest window holding occurrences back ends, 0 when one has ended
// already, -1 while nothing is held.
int64_t orvaSenderRateLimitsNextFlushUs();
// Whoever calls flushORVASenderRateLimits registers how it is woken: `wake(argument)` is called
// (from the thread of the occurrence, with no limit's lock held) each time a sender's window holds
// its first occurrence back, so that its sleep is cut to the window's end. The token removes it;
// once removeORVASenderRateLimitWake returns, the wake is not running and is not called again.
int addORVASenderRateLimitWake(void (*wake)(void*), void* argument);
void removeORVASenderRateLimitWake(int token);
