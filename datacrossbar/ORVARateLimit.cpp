/*
 * Limits how many lines each sender may log per time window, and later reports what was held back.
 * An occurrence goes through due(), which either lets it out or counts it and keeps its text; the
 * first one held wakes the registered flushers, which can ask when the next window ends and then
 * flush. Living limits are kept in one list. The list's lock is taken before a limit's own lock,
 * never after it, and due() releases its lock before it calls the wakes, which run under the wake
 * list's lock.
 */
#include "ORVARateLimit.h"

#include "CSLog.h"

#include <algorithm>
#include <atomic>

namespace {

// The living limits, for the flush. Made on first use, so it outlives every limit made after it
// (a function-local static limit is made after the list its constructor enters).
struct LimitList {
    // Also keeps a limit alive during a flush: its destructor needs this lock to leave the list.
    std::mutex lock;
    std::vector<ORVASenderRateLimit*> limits;
};

LimitList& limitList() {
    static LimitList list;
    return list;
}

const std::string kOtherSenders = "(other senders)";

std::atomic<ORVARateLimitClock> g_clock{nullptr};

std::chrono::steady_clock::time_point now() {
    const ORVARateLimitClock clock = g_clock.load();
    return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

// The flushers' wakes. Called under this lock, so that a removed wake is never running.
struct Wake {
    int token;
    void (*wake)(void*);
    void* argument;
};
struct WakeList {
    std::mutex lock;
    std::vector<Wake> wakes;
    int next = 1;
};

WakeList& wakeList() {
    static WakeList list;
    return list;
}

// A wake must not add or remove wakes itself: it runs with this lock held, and std::mutex cannot
// be taken twice by one thread.
void wakeFlushers() {
    WakeList& list = wakeList();
    std::lock_guard<std::mutex> g(list.lock);
    for (const Wake& w : list.wakes) w.wake(w.argument);
}

}  // namespace

// The floors matter: with 0 lines nothing would ever be let out directly, and with 1 sender the
// shared entry, which is never erased, would fill the map for good and no sender could get its own
// entry again.
ORVASenderRateLimit::ORVASenderRateLimit(const char* source, size_t linesPerWindow, std::chrono::milliseconds window,
                                         size_t senders, const char* more)
    : source_(source != nullptr ? source : "RateLimit"),
      more_(more != nullptr ? more : "more"),
      linesPerWindow_(std::max<size_t>(1, linesPerWindow)),
      window_(window),
      maxSenders_(std::max<size_t>(2, senders)) {
    LimitList& list = limitList();
    std::lock_guard<std::mutex> g(list.lock);
    list.limits.push_back(this);
}

ORVASenderRateLimit::~ORVASenderRateLimit() {
    LimitList& list = limitList();
    std::lock_guard<std::mutex> g(list.lock);
    std::erase(list.limits, this);
}

// With 3 lines per 10 s, five occurrences at once give true three times, then false twice; the
// next one after the window gives true with heldBack 2, if no flush came between. heldBack is
// written only on true.
bool ORVASenderRateLimit::due(const std::string& sender, const std::string& line, int64_t* heldBack) {
    bool firstHeld = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        const auto now = ::now();
        auto it = senders_.find(sender);
        if (it == senders_.end()) {
            if (senders_.size() >= maxSenders_) {
                // Full: senders with nothing to say whose window is over make room; failing that, the
                // new sender shares the entry of the others.
                std::erase_if(senders_, [&](const auto& s) {
                    return s.first != kOtherSenders && s.second.held == 0 && now - s.second.windowStart >= window_;
                });
            }
            const std::string& key = senders_.size() >= maxSenders_ ? kOtherSenders : sender;
            it = senders_.try_emplace(key).first;
            // A shared entry already in use keeps its window; restarting it for each newcomer
            // would mean that it never ends under a steady flow.
            if (it->second.lines == 0 && it->second.held == 0) it->second.windowStart = now;
        }
        Sender& s = it->second;
        // The held count stays as it is, so the first line of the new window carries it.
        if (now - s.windowStart >= window_) {
            s.windowStart = now;
            s.lines = 0;
        }
        if (s.lines >= linesPerWindow_) {
            firstHeld = s.held == 0;
            ++s.held;
            s.lastHeld = line;
        } else {
            ++s.lines;
            if (heldBack != nullptr) *heldBack = s.held;
            s.held = 0;
            s.lastHeld.clear();
            return true;
        }
    }
    // The window's first line held back: its flusher sleeps until the window ends.
    if (firstHeld) wakeFlushers();
    return false;
}

std::vector<std::pair<std::string, int64_t>> ORVASenderRateLimit::takeHeld(bool all) {
    std::vector<std::pair<std::string, int64_t>> out;
    std::lock_guard<std::mutex> g(lock_);
    const auto now = ::now();
    for (auto& [sender, s] : senders_) {
        if (s.held == 0 || (!all && now - s.windowStart < window_)) continue;
        out.emplace_back(std::move(s.lastHeld), s.held);
        s.held = 0;
        s.lastHeld.clear();
        // The flushed line is this window's last: the sender's next occurrence opens a new one.
        s.windowStart = now;
        // The flushed line uses up one of the new window: with 3 per window, two more go out
        // before lines are held again.
        s.lines = 1;
    }
    return out;
}

void flushORVASenderRateLimits(bool all) {
    struct Held {
        const char* source;
        const char* more;
        std::pair<std::string, int64_t> line;
    };
    // Collected under the lock and logged after it, so that writing the log does not block limits
    // being made or destroyed. The source and more pointers may outlive their limit here, hence
    // their static storage.
    std::vector<Held> lines;
    {
        LimitList& list = limitList();
        std::lock_guard<std::mutex> g(list.lock);
        for (ORVASenderRateLimit* limit : list.limits)
            for (auto& held : limit->takeHeld(all)) lines.push_back({limit->source(), limit->more(), std::move(held)});
    }
    // The line said stands for itself: the bracket counts the others held back with it.
    for (const Held& held : lines) {
        com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, held.source, __LINE__, 0);
        entry.stream() << held.line.first;
        // The count includes the line just written: 5 held gives "[4 more]", and 1 gives no
        // bracket.
        if (held.line.second > 1) entry.stream() << " [" << held.line.second - 1 << " " << held.more << "]";
    }
}

bool ORVASenderRateLimit::holds() {
    std::lock_guard<std::mutex> g(lock_);
    return std::any_of(senders_.begin(), senders_.end(), [](const auto& s) { return s.second.held > 0; });
}

bool orvaSenderRateLimitsHold() {
    LimitList& list = limitList();
    std::lock_guard<std::mutex> g(list.lock);
    return std::any_of(list.limits.begin(), list.limits.end(), [](ORVASenderRateLimit* l) { return l->holds(); });
}

// Uses the same boundary as takeHeld: at exactly this time the window counts as over, so a flusher
// that sleeps until then finds its line.
std::optional<std::chrono::steady_clock::time_point> ORVASenderRateLimit::flushDue() {
    std::lock_guard<std::mutex> g(lock_);
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& [sender, s] : senders_) {
        if (s.held == 0) continue;
        const auto end = s.windowStart + window_;
        if (!due || end < *due) due = end;
    }
    return due;
}

int64_t orvaSenderRateLimitsNextFlushUs() {
    std::optional<std::chrono::steady_clock::time_point> due;
    {
        LimitList& list = limitList();
        std::lock_guard<std::mutex> g(list.lock);
        for (ORVASenderRateLimit* limit : list.limits) {
            const auto d = limit->flushDue();
            if (d && (!due || *d < *due)) due = d;
        }
    }
    if (!due) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*due - now()).count();
    return std::max<int64_t>(0, left);
}

void setORVARateLimitClock(ORVARateLimitClock clock) { g_clock.store(clock); }

int addORVASenderRateLimitWake(void (*wake)(void*), void* argument) {
    if (wake == nullptr) return 0;
    WakeList& list = wakeList();
    std::lock_guard<std::mutex> g(list.lock);
    const int token = list.next++;
    list.wakes.push_back({token, wake, argument});
    return token;
}

// Taking the lock waits for wakes in progress, so the argument may be freed once this returns. A
// token that is not listed, such as 0, removes nothing.
void removeORVASenderRateLimitWake(int token) {
    WakeList& list = wakeList();
    std::lock_guard<std::mutex> g(list.lock);
    std::erase_if(list.wakes, [token](const Wake& w) { return w.token == token; });
}
