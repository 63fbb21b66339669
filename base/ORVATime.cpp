/*
 * Does arithmetic on wall-clock values, counts monotonic milliseconds, runs threads behind
 * reference-counted handles, and adds small float, text and random helpers. The elapsed, until and
 * deadline functions take the current time from getORVATime and mostly build on the add and diff
 * functions. A started thread shares one heap record with its handle: the starter waits there
 * until the thread has published its id, and joins wait there for its end. The monotonic start and
 * the random state are process-wide atomics.
 */
#include "ORVATime.h"

#include "Platform.h"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace {

// Saturates instead of wrapping, so a gap too long for 32 bits still compares as very long and
// keeps its sign.
int32_t clampToInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The seconds are widened before the multiplication; in 32 bits it would overflow from 2148
// seconds on.
int64_t toUs(const ORVATimeValue& t) { return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds; }

}  // namespace

int getORVATime(ORVATimeValue* out) {
    if (out == nullptr) return -1;
    int64_t us = platform::wallClockUs();
    out->seconds = static_cast<int32_t>(us / 1000000);
    out->microseconds = static_cast<int32_t>(us % 1000000);
    return 0;
}

namespace {
// Set on the first call; the static initialiser below makes that call before main.
std::atomic<int64_t> g_monotonicStartNs{-1};
}  // namespace

// Threads racing on the first call settle on one start: the exchange succeeds only while the value
// is still -1, and the reload gives a loser the winner's start.
int64_t getORVAMonotonicMs() {
    int64_t start = g_monotonicStartNs.load(std::memory_order_acquire);
    int64_t now = platform::monotonicNs();
    if (start < 0) {
        int64_t expected = -1;
        g_monotonicStartNs.compare_exchange_strong(expected, now);
        start = g_monotonicStartNs.load();
    }
    return (now - start) / 1000000;
}

namespace {
struct MonotonicStarter {
    MonotonicStarter() { getORVAMonotonicMs(); }
} g_monotonicStarter;
}  // namespace

// b minus a, so positive when b is later. The limit is reached after about 35 minutes: a gap of
// one hour, 3,600,000,000 us, comes out as 2,147,483,647.
int diffORVATimeUs(const ORVATimeValue* a, const ORVATimeValue* b, int* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    *out = clampToInt32(toUs(*b) - toUs(*a));
    return 0;
}

int diffORVATimeMs(const ORVATimeValue* a, const ORVATimeValue* b, int* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    // The microsecond difference is truncated toward zero on its own before it joins the seconds:
    // from 1.900000 to 3.100000 gives 2000 - 800 = 1200.
    int64_t ms = (static_cast<int64_t>(b->seconds) - a->seconds) * 1000 +
                 (static_cast<int64_t>(b->microseconds) - a->microseconds) / 1000;
    *out = clampToInt32(ms);
    return 0;
}

int addORVATimeUs(const ORVATimeValue* t, int32_t us, ORVATimeValue* out) {
    if (t == nullptr || out == nullptr) return -1;
    // Both inputs are read into locals before anything is stored, so `out` may be the same object
    // as `t`.
    int64_t micro = static_cast<int64_t>(t->microseconds) + us;
    int64_t sec = t->seconds;
    if (micro < 0) {
        // Rounds the borrow up to whole seconds so that the microseconds end in 0..999999. For
        // 200000 plus -1500000, micro is -1300000, borrow is 2, and the result is 700000 with two
        // seconds taken off.
        int64_t borrow = (-micro + 999999) / 1000000;
        micro += borrow * 1000000;
        sec -= borrow;
    } else if (micro > 999999) {
        sec += micro / 1000000;
        micro %= 1000000;
    }
    out->seconds = static_cast<int32_t>(sec);
    out->microseconds = static_cast<int32_t>(micro);
    return 0;
}

// Positive while t + us lies ahead, negative once it has passed.
int getORVATimeUntilUs(const ORVATimeValue* t, int32_t us, int* out) {
    if (t == nullptr || out == nullptr) return -1;
    ORVATimeValue target{}, now{};
    addORVATimeUs(t, us, &target);
    getORVATime(&now);
    return diffORVATimeUs(&now, &target, out);
}

int getORVAElapsedUs(const ORVATimeValue* t, int* out) {
    if (t == nullptr || out == nullptr) return -1;
    ORVATimeValue now{};
    getORVATime(&now);
    return diffORVATimeUs(t, &now, out);
}

int getORVAElapsedMs(const ORVATimeValue* t, int* out) {
    if (t == nullptr || out == nullptr) return -1;
    ORVATimeValue now{};
    getORVATime(&now);
    return diffORVATimeMs(t, &now, out);
}

int getORVAElapsedSeconds(const ORVATimeValue* t, int* out) {
    if (t == nullptr || out == nullptr) return -1;
    ORVATimeValue now{};
    getORVATime(&now);
    *out = now.seconds - t->seconds;
    return 0;
}

int makeORVADeadline(ORVADeadline* out, int32_t us) {
    if (out == nullptr || us < 0) return -1;
    ORVATimeValue now{}, then{};
    getORVATime(&now);
    addORVATimeUs(&now, us, &then);
    out->seconds = then.seconds;
    // The microseconds are normalised by the add, so the product is at most 999,999,000 and fits
    // in 32 bits.
    out->nanoseconds = then.microseconds * 1000;
    return 0;
}

int hasORVAElapsedUs(const ORVATimeValue* t, int32_t n) {
    if (t == nullptr || n < 0) return -1;
    int elapsed = 0;
    getORVAElapsedUs(t, &elapsed);
    // A wall clock set back below t makes elapsed negative, which reads as not yet elapsed.
    return elapsed >= n ? 1 : 0;
}

int hasORVAElapsedMs(const ORVATimeValue* t, int32_t n) {
    if (t == nullptr || n < 0) return -1;
    int elapsed = 0;
    getORVAElapsedMs(t, &elapsed);
    return elapsed >= n ? 1 : 0;
}

// ---- threads ------------------------------------------------------------------------------
// The record is shared by the handle and the running thread; whichever lets go last frees it.
struct ORVAThread {
    ORVAThreadProc procedure = nullptr;
    void* argument = nullptr;
    std::atomic<uint32_t> tid{0};
    // Guards started, finished and exitCode; `changed` is notified after started or finished is
    // set.
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
    uint32_t exitCode = 0;
    // One reference for the handle and one for the running thread.
    std::atomic<int> references{2};
    char name[16] = {};  // given to the thread before its procedure runs; empty: none
};

namespace {

void releaseThreadRecord(ORVAThread* t) {
    if (t->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

// Stays null in threads not started through startORVANamedThread, so joinORVAThread's self test
// cannot match there.
thread_local ORVAThread* t_currentThread = nullptr;

// Marks the thread finished however it leaves its procedure (return or exitORVAThread, which
// unwinds the stack).
struct FinishGuard {
    ORVAThread* t;
    // Keeps 0 when the procedure leaves through exitORVAThread, because the assignment in
    // threadMain is then never reached.
    uint32_t code = 0;
    ~FinishGuard() {
        {
            std::lock_guard<std::mutex> g(t->lock);
            t->finished = true;
            t->exitCode = code;
        }
        // Must come before the release: the thread's own reference keeps the condition alive
        // during the notification, even if a joiner wakes and closes the handle at once.
        t->changed.notify_all();
        releaseThreadRecord(t);
    }
};

void* threadMain(void* arg) {
    auto* t = static_cast<ORVAThread*>(arg);
    t_currentThread = t;
    platform::setCurrentThreadName(t->name);
    // Stored before `started` is set, so the starter released by that flag finds the id in place.
    t->tid.store(platform::currentThreadId());
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->started = true;
    }
    t->changed.notify_all();
    FinishGuard guard{t};
    guard.code = t->procedure(t->argument);
    return nullptr;
}

}  // namespace

int startORVAThread(ORVAThreadHandle* out, ORVAThreadProc procedure, void* argument) {
    return startORVANamedThread(out, procedure, argument, nullptr);
}

int startORVANamedThread(ORVAThreadHandle* out, ORVAThreadProc procedure, void* argument, const char* name) {
    if (procedure == nullptr) return -1;
    auto* t = new ORVAThread;
    t->procedure = procedure;
    t->argument = argument;
    if (name != nullptr) std::snprintf(t->name, sizeof t->name, "%s", name);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached because joins wait on the record's `finished` flag, never on pthread_join.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t pt;
    int rc = pthread_create(&pt, &attr, threadMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to share the record, so it is deleted directly without counting
        // references down.
        delete t;
        if (out != nullptr) *out = nullptr;
        return -1;
    }
    {
        // The id is known once the thread runs; wait for it so getORVAThreadId works at once.
        std::unique_lock<std::mutex> g(t->lock);
        // The predicate covers a thread that set `started` and notified before this wait began.
        t->changed.wait(g, [t] { return t->started; });
    }
    if (out != nullptr) {
        *out = t;
    } else {
        // Without a handle nobody will call closeORVAThread, so its reference is dropped here. It
        // had to last until now because the wait above uses the record.
        releaseThreadRecord(t);
    }
    return 0;
}

void exitORVAThread() { pthread_exit(nullptr); }

uint32_t getORVAThreadId(const ORVAThreadHandle* handle) {
    if (handle == nullptr) return platform::currentThreadId();
    // A null handle names no thread: 0, never the caller's id.
    if (*handle == nullptr) return 0;
    return (*handle)->tid.load();
}

int joinORVAThread(ORVAThreadHandle handle) {
    // A thread waiting for itself would block forever, since `finished` is set only as it leaves
    // its procedure.
    if (handle == nullptr || handle == t_currentThread) return 0;
    std::unique_lock<std::mutex> g(handle->lock);
    handle->changed.wait(g, [handle] { return handle->finished; });
    return 0;
}

// Call once per handle: a second close would drop the reference that belongs to the running
// thread.
int closeORVAThread(ORVAThreadHandle handle) {
    if (handle == nullptr) return 0;
    releaseThreadRecord(handle);
    return 0;
}

int getORVAThreadExitCode(ORVAThreadHandle handle, uint32_t* out) {
    if (handle == nullptr || out == nullptr) return -1;
    std::lock_guard<std::mutex> g(handle->lock);
    // `out` is left untouched while the thread still runs.
    if (!handle->finished) return -1;
    *out = handle->exitCode;
    return 0;
}

int sleepORVAUs(int32_t us) {
    if (us > ORVA_MAX_SLEEP_US) return -1;
    return platform::sleepUs(us);
}

int raiseORVAThreadPriority() {
    // "Highest" below real time: nice -2 for this thread. Needs CAP_SYS_NICE when lowering nice.
    errno = 0;
    // Linux keeps the nice value per thread, so passing a thread id changes this thread alone.
    int rc = setpriority(PRIO_PROCESS, static_cast<id_t>(platform::currentThreadId()), -2);
    return rc == 0 ? 0 : -1;
}

namespace {

int setRoundRobinScheduling(uint32_t tid, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    // Reset on fork: threads and processes started from this thread begin at normal priority.
    return sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : -1;
}

int setNiceValue(uint32_t tid, int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : -1;
}

constexpr ORVAPriorityCalls kSystemPriorityCalls{setRoundRobinScheduling, setNiceValue};

}  // namespace

int raiseORVAThreadToRealTime(uint32_t tid, const ORVAPriorityCalls* calls) {
    const ORVAPriorityCalls& c = calls != nullptr ? *calls : kSystemPriorityCalls;
    if (tid == 0) tid = platform::currentThreadId();
    // Tries the strongest level first and stops at the first success. If round robin gives -1 and
    // nice gives 0, the result is ORVA_PRIORITY_RAISED; a null member counts as a failed call.
    if (c.setRoundRobin != nullptr && c.setRoundRobin(tid, ORVA_REAL_TIME_PRIORITY) == 0) return ORVA_PRIORITY_REAL_TIME;
    if (c.setNice != nullptr && c.setNice(tid, -2) == 0) return ORVA_PRIORITY_RAISED;
    return ORVA_PRIORITY_NORMAL;
}

// ---- helpers ------------------------------------------------------------------------------
float clampToNonNegative(float x) { return x >= 0.0f ? x : 0.0f; }
// When either argument is NaN the comparison is false and b is returned; minFloat does the same.
float maxFloat(float a, float b) { return b < a ? a : b; }
float minFloat(float a, float b) { return b > a ? a : b; }

int rollPercentChance(float percent) {
    if (percent <= 0.0f) return 0;
    // Needed for certainty: r can be exactly 1, and 100 > 100 would fail. Neither shortcut draws a
    // number, so the random sequence does not advance.
    if (percent >= 100.0f) return 1;
    float r = static_cast<float>(orvaRand()) / static_cast<float>(ORVA_RAND_MAX);
    // For 50 percent a draw of 16383 gives about 49.998 and succeeds, while 16384 gives about
    // 50.002 and fails.
    return percent > 100.0f * r ? 1 : 0;
}

// Returns a pointer into `text` at the first match. An empty pattern matches at the start, even in
// an empty text.
const char* findORVASubstringNoCase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    if (*pattern == '\0') return text;
    for (const char* start = text; *start != '\0'; ++start) {
        const char* t = start;
        const char* p = pattern;
        while (*t != '\0' && *p != '\0' &&
               std::toupper(static_cast<unsigned char>(*t)) == std::toupper(static_cast<unsigned char>(*p))) {
            ++t;
            ++p;
        }
        // Tested after the loop so that a match ending exactly at the end of the text counts too.
        if (*p == '\0') return start;
    }
    return nullptr;
}

namespace {
std::atomic<uint32_t> g_randState{1};
}

// Linear congruential generator with the classic 15-bit output.
int orvaRand() {
    uint32_t cur = g_randState.load(std::memory_order_relaxed);
    uint32_t next;
    // A failed exchange reloads `cur`, so the step is recomputed from the state another thread
    // left and no two draws use the same step.
    do {
        next = cur * 1103515245u + 12345u;
    } while (!g_randState.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    // Drops the low 16 bits and keeps the next 15: from state 1, next is 1103527590 and the result
    // 16838.
    return static_cast<int>((next / 65536u) % 32768u);
}

// Restarts the sequence for all threads; the same seed repeats the same draws.
void orvaSrand(uint32_t seed) { g_randState.store(seed, std::memory_order_relaxed); }
