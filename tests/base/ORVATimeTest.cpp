/*
 * Exercises the ORVA time, thread, thread priority, random number and string helpers through their
 * public functions. Time checks compare fixed tables with exact results, or bracket a clock
 * reading between bounds a busy machine can still meet. Thread checks start small worker functions
 * that report through an exit code, an atomic or a struct, which the test reads after joining or
 * by polling. Priority checks run twice: with fake system calls that record what was asked and
 * fail on demand, then with the real ones, where the outcome depends on the process's privileges.
 */
#include "ORVATime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <vector>

#include <cerrno>
#include <sched.h>
#include <sys/resource.h>

// Results are end minus start, so swapping the two flips the sign. Microsecond results saturate at
// the int limits: 3000 s is 3000000000 us, beyond 2147483647, while the same gap fits in
// milliseconds as 3000000. For 10.999999 to 11.0 the millisecond result is 1000 + 0 - 999 = 1,
// although only 1 us has passed.
TEST(ORVATime, Differences) {
    struct Case {
        ORVATimeValue a, b;
        int us, ms;
    } cases[] = {
        {{0, 0}, {0, 1}, 1, 0},
        {{10, 999999}, {11, 0}, 1, 1},  // whole seconds minus truncated microseconds
        {{11, 0}, {10, 999999}, -1, -1},
        {{100, 500000}, {102, 250000}, 1750000, 1750},
        {{0, 0}, {3000, 0}, 2147483647, 3000000},
        {{3000, 0}, {0, 0}, -2147483647 - 1, -3000000},
        // 64-bit millisecond arithmetic: no wrap over the whole 32-bit second range
        {{-2147483647 - 1, 0}, {2147483647, 0}, 2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        int us = 0, ms = 0;
        ASSERT_EQ(diffORVATimeUs(&c.a, &c.b, &us), 0);
        ASSERT_EQ(diffORVATimeMs(&c.a, &c.b, &ms), 0);
        EXPECT_EQ(us, c.us) << c.a.seconds << "." << c.a.microseconds << " -> " << c.b.seconds;
        EXPECT_EQ(ms, c.ms) << c.a.seconds << "." << c.a.microseconds << " -> " << c.b.seconds;
    }
    int out = 0;
    ORVATimeValue t{0, 0};
    // A null argument is reported as -1 by the return value, which is why the difference itself
    // travels through an out-parameter: -1 is also a valid difference.
    EXPECT_EQ(diffORVATimeUs(nullptr, &t, &out), -1);
    EXPECT_EQ(diffORVATimeMs(&t, &t, nullptr), -1);
}

// The result keeps its microseconds within 0 to 999999 whatever the sign of the offset, borrowing
// from or carrying into the seconds. 10.2 s minus 1.5 s gives {8, 700000}, and {10, 0} minus 1 us
// gives {9, 999999} rather than a negative microsecond part.
TEST(ORVATime, AddNormalises) {
    struct Case {
        ORVATimeValue t;
        int32_t us;
        ORVATimeValue expected;
    } cases[] = {
        {{10, 200000}, -1500000, {8, 700000}},
        {{10, 700000}, 2500000, {13, 200000}},
        {{10, 0}, -1, {9, 999999}},
        {{10, 999999}, 1, {11, 0}},
        {{10, 5}, 0, {10, 5}},
        {{0, 0}, -1000000, {-1, 0}},
    };
    for (const auto& c : cases) {
        ORVATimeValue out{};
        ASSERT_EQ(addORVATimeUs(&c.t, c.us, &out), 0);
        EXPECT_EQ(out.seconds, c.expected.seconds) << c.us;
        EXPECT_EQ(out.microseconds, c.expected.microseconds) << c.us;
    }
}

TEST(ORVATime, DeadlinesAndElapsed) {
    ORVADeadline d{};
    EXPECT_EQ(makeORVADeadline(&d, -1), -1);
    EXPECT_EQ(makeORVADeadline(nullptr, 5), -1);
    ORVATimeValue now{};
    ASSERT_EQ(getORVATime(&now), 0);
    ASSERT_EQ(makeORVADeadline(&d, 1500000), 0);
    // The deadline counts nanoseconds and the time value microseconds, so both are brought to
    // microseconds before subtracting. Since now was read before the deadline was made, the delta
    // can exceed the requested 1500000 but not fall short of it unless the clock is set back.
    int64_t deltaUs = (d.seconds - now.seconds) * 1000000 + d.nanoseconds / 1000 - now.microseconds;
    EXPECT_GE(deltaUs, 1500000);
    EXPECT_LT(deltaUs, 1500000 + 5000000);  // generous: the machine may be busy
    EXPECT_EQ(d.nanoseconds % 1000, 0);

    // Five seconds back against limits of four leaves a second of margin in both units.
    ORVATimeValue past{now.seconds - 5, now.microseconds};
    EXPECT_EQ(hasORVAElapsedMs(&past, 4000), 1);
    EXPECT_EQ(hasORVAElapsedUs(&past, 4000000), 1);
    // A start time still ahead has a negative elapsed time, so even a limit of 0 ms has not been
    // reached.
    ORVATimeValue future{now.seconds + 100, 0};
    EXPECT_EQ(hasORVAElapsedMs(&future, 0), 0);
    // The answer has three values: 1 elapsed, 0 not yet, -1 bad argument. A caller that tests it
    // as a plain boolean would take an error for elapsed.
    EXPECT_EQ(hasORVAElapsedMs(nullptr, 1), -1);
    EXPECT_EQ(hasORVAElapsedUs(&past, -1), -1);
    int secs = 0;
    ASSERT_EQ(getORVAElapsedSeconds(&past, &secs), 0);
    EXPECT_GE(secs, 5);
    int until = 0;
    // The time left is counted from now plus 10 s, so it has already shrunk by whatever ran since
    // now was read and can at most equal the full 10000000.
    ASSERT_EQ(getORVATimeUntilUs(&now, 10000000, &until), 0);
    EXPECT_GT(until, 0);
    EXPECT_LE(until, 10000000);
}

// 134217729 is 2^27 + 1, a little over 134 s. An overlong sleep is refused with -1 instead of
// being shortened, whereas a negative one counts as already over and succeeds.
TEST(ORVATime, SleepRefusesTooLong) {
    EXPECT_EQ(sleepORVAUs(134217729), -1);
    EXPECT_EQ(sleepORVAUs(0x7fffffff), -1);
    EXPECT_EQ(sleepORVAUs(-5000000), 0);  // in the past: returns at once
    // Measured on the steady clock so that an adjustment of the wall clock during the sleep cannot
    // distort the result.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sleepORVAUs(20000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(ORVATime, MonotonicNeverGoesBack) {
    int64_t a = getORVAMonotonicMs();
    sleepORVAUs(2000);
    int64_t b = getORVAMonotonicMs();
    EXPECT_GE(a, 0);
    EXPECT_GE(b, a);
}

namespace {
// Counts runs of countingThread. For a thread started without a handle it is the test's sign that
// the thread ran, as there is nothing to join.
std::atomic<int> g_ran{0};
// Hands the pointed-to number back as the exit code. The argument is read after the count goes up,
// so it must outlive the moment a poller sees the new count.
uint32_t countingThread(void* arg) {
    g_ran.fetch_add(1);
    return *static_cast<uint32_t*>(arg);
}
// Joins its own handle, which it has to receive through the slot: the thread may be running before
// its creator has stored the handle, hence the polling until it is non-null. Exit code 7 means the
// self-join returned 0, and 8 that it did not.
uint32_t selfJoiningThread(void* arg) {
    auto* slot = static_cast<std::atomic<ORVAThreadHandle>*>(arg);
    ORVAThreadHandle self;
    while ((self = slot->load()) == nullptr) sleepORVAUs(100);
    return joinORVAThread(self) == 0 ? 7u : 8u;  // must not wait for itself
}
uint32_t exitingThread(void*) {
    exitORVAThread();
}
}  // namespace

TEST(ORVAThread, StartJoinCloseAndExitCodes) {
    uint32_t code = 42;
    ORVAThreadHandle h = nullptr;
    ASSERT_EQ(startORVAThread(&h, &countingThread, &code), 0);
    ASSERT_NE(h, nullptr);
    // The argument is a pointer to a handle. A null pointer asks for the calling thread, whereas a
    // pointer to a null handle names no thread and gives 0.
    EXPECT_NE(getORVAThreadId(&h), 0u);
    EXPECT_NE(getORVAThreadId(&h), getORVAThreadId(nullptr));
    ORVAThreadHandle none = nullptr;
    EXPECT_EQ(getORVAThreadId(&none), 0u);  // names no thread, least of all the caller
    EXPECT_EQ(joinORVAThread(h), 0);
    EXPECT_EQ(joinORVAThread(h), 0);  // the handle stays usable until closed
    uint32_t exitCode = 0;
    ASSERT_EQ(getORVAThreadExitCode(h, &exitCode), 0);
    EXPECT_EQ(exitCode, 42u);
    EXPECT_EQ(closeORVAThread(h), 0);
    EXPECT_EQ(closeORVAThread(nullptr), 0);
    EXPECT_EQ(joinORVAThread(nullptr), 0);

    // A marker value that is compared but not used as a handle. It shows that a refused start
    // leaves the caller's variable as it was.
    ORVAThreadHandle untouched = reinterpret_cast<ORVAThreadHandle>(0x1);
    EXPECT_EQ(startORVAThread(&untouched, nullptr, nullptr), -1);
    EXPECT_EQ(untouched, reinterpret_cast<ORVAThreadHandle>(0x1));

    // Started without keeping a handle: runs and cleans up on its own.
    int before = g_ran.load();
    ASSERT_EQ(startORVAThread(nullptr, &countingThread, &code), 0);
    // Polls for at least 5 s in 1 ms sleeps before giving up, leaving a loaded machine time to
    // schedule the thread.
    for (int i = 0; i < 5000 && g_ran.load() == before; ++i) sleepORVAUs(1000);
    EXPECT_EQ(g_ran.load(), before + 1);

    ASSERT_EQ(startORVAThread(&h, &exitingThread, nullptr), 0);
    joinORVAThread(h);
    ASSERT_EQ(getORVAThreadExitCode(h, &exitCode), 0);
    // exitCode still held 42 from the first thread, so reading 0 proves it was written for this
    // one.
    EXPECT_EQ(exitCode, 0u);
    closeORVAThread(h);
}

TEST(ORVAThread, SelfJoinReturnsAtOnce) {
    std::atomic<ORVAThreadHandle> slot{nullptr};
    ORVAThreadHandle h = nullptr;
    ASSERT_EQ(startORVAThread(&h, &selfJoiningThread, &slot), 0);
    slot.store(h);
    joinORVAThread(h);
    uint32_t exitCode = 0;
    ASSERT_EQ(getORVAThreadExitCode(h, &exitCode), 0);
    EXPECT_EQ(exitCode, 7u);
    closeORVAThread(h);
}

namespace {
// The system calls a real-time raise makes, recorded and answered as each case says.
struct PriorityCall {
    char kind;  // 'r' round robin, 'n' nice
    uint32_t tid;
    int value;
};
std::vector<PriorityCall> g_priorityCalls;
int g_roundRobinErrno = 0;  // 0: the call succeeds
int g_niceErrno = 0;
// Records the request before answering, so a refused attempt shows up in the list too. Failure
// follows the system call convention of -1 with the reason in errno.
int fakeRoundRobin(uint32_t tid, int priority) {
    g_priorityCalls.push_back({'r', tid, priority});
    if (g_roundRobinErrno == 0) return 0;
    errno = g_roundRobinErrno;
    return -1;
}
int fakeNice(uint32_t tid, int nice) {
    g_priorityCalls.push_back({'n', tid, nice});
    if (g_niceErrno == 0) return 0;
    errno = g_niceErrno;
    return -1;
}

// Reports the scheduling a thread started from a raised thread begins with.
uint32_t policyOfChild(void*) { return static_cast<uint32_t>(sched_getscheduler(0)); }
// Filled in by the raised thread and read by the test after the join, so the plain fields need no
// lock. The -1 defaults stand for values not yet obtained.
struct RaisedThread {
    int level = -1;
    int policy = -1;       // of the raised thread, after the raise
    int nice = 0;          // of the raised thread, after the raise
    int childPolicy = -1;  // of a thread the raised one starts
};
// Raises itself by passing thread 0, notes what the kernel then reports, and starts a child to see
// what it inherits. Returns 1 if the child cannot be started, in which case childPolicy stays
// unset.
uint32_t raiseSelfAndStartChild(void* arg) {
    auto* r = static_cast<RaisedThread*>(arg);
    r->level = raiseORVAThreadToRealTime(0);
    r->policy = sched_getscheduler(0);
    errno = 0;
    // On Linux the nice value belongs to a thread, and PRIO_PROCESS accepts a thread id. The
    // process id would give the main thread's value instead.
    r->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getORVAThreadId(nullptr)));
    ORVAThreadHandle child = nullptr;
    if (startORVAThread(&child, &policyOfChild, nullptr) != 0) return 1;
    joinORVAThread(child);
    uint32_t code = 0;
    // The child's policy comes back as its exit code, so it has to be fetched after the join and
    // before the handle is closed.
    getORVAThreadExitCode(child, &code);
    closeORVAThread(child);
    r->childPolicy = static_cast<int>(code);
    return 0;
}
}  // namespace

// Real-time scheduling is tried first and nice is asked for after a refusal. With EPERM from the
// first call and success from the second, the level is RAISED and the record reads 'r', 'n'; if
// both fail, the level is NORMAL rather than an error.
TEST(ORVAThreadPriority, RealTimeFallsBackToNiceThenToNothing) {
    const struct {
        int roundRobinErrno, niceErrno;
        int level;
        std::vector<char> calls;
    } cases[] = {
        {0, 0, ORVA_PRIORITY_REAL_TIME, {'r'}},
        {EPERM, 0, ORVA_PRIORITY_RAISED, {'r', 'n'}},
        {EPERM, EACCES, ORVA_PRIORITY_NORMAL, {'r', 'n'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        g_priorityCalls.clear();
        g_roundRobinErrno = c.roundRobinErrno;
        g_niceErrno = c.niceErrno;
        const ORVAPriorityCalls calls{fakeRoundRobin, fakeNice};
        EXPECT_EQ(raiseORVAThreadToRealTime(4321, &calls), c.level);
        ASSERT_EQ(g_priorityCalls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(g_priorityCalls[i].kind, c.calls[i]);
            EXPECT_EQ(g_priorityCalls[i].tid, 4321u);
            EXPECT_EQ(g_priorityCalls[i].value, c.calls[i] == 'r' ? ORVA_REAL_TIME_PRIORITY : -2);
        }
    }
    // Thread 0 is the caller.
    g_priorityCalls.clear();
    // The last case left EPERM here, which would send this call down the nice path and add a
    // second record.
    g_roundRobinErrno = 0;
    const ORVAPriorityCalls calls{fakeRoundRobin, fakeNice};
    EXPECT_EQ(raiseORVAThreadToRealTime(0, &calls), ORVA_PRIORITY_REAL_TIME);
    ASSERT_EQ(g_priorityCalls.size(), 1u);
    // The 0 is replaced by the caller's real thread id before the system call is made.
    EXPECT_EQ(g_priorityCalls[0].tid, getORVAThreadId(nullptr));
}

// With the real system calls: the level reported is the one the thread has (whatever this
// process may do), and a thread started from a real-time thread begins at normal scheduling.
TEST(ORVAThreadPriority, TheReportedLevelIsTheThreadsAndIsNotInherited) {
    RaisedThread r;
    ORVAThreadHandle h = nullptr;
    ASSERT_EQ(startORVAThread(&h, &raiseSelfAndStartChild, &r), 0);
    joinORVAThread(h);
    uint32_t code = 1;
    ASSERT_EQ(getORVAThreadExitCode(h, &code), 0);
    closeORVAThread(h);
    // A non-zero code means the child was not started, so childPolicy would hold nothing to check.
    ASSERT_EQ(code, 0u);
    switch (r.level) {
        case ORVA_PRIORITY_REAL_TIME:
            // Linux reports the reset-on-fork flag combined with the policy, so it is masked out
            // before comparing. That flag is what makes children of a real-time thread start as
            // SCHED_OTHER.
            EXPECT_EQ(r.policy & ~SCHED_RESET_ON_FORK, SCHED_RR);
            EXPECT_EQ(r.childPolicy, SCHED_OTHER);
            break;
        case ORVA_PRIORITY_RAISED:
            EXPECT_EQ(r.policy, SCHED_OTHER);
            EXPECT_EQ(r.nice, -2);
            break;
        default:
            EXPECT_EQ(r.level, ORVA_PRIORITY_NORMAL);
            EXPECT_EQ(r.policy, SCHED_OTHER);
            break;
    }
}

TEST(ORVAHelpers, FloatHelpers) {
    EXPECT_EQ(clampToNonNegative(-1.5f), 0.0f);
    EXPECT_EQ(clampToNonNegative(2.5f), 2.5f);
    // Comparisons with NaN are false, so a clamp that only tests for values below zero would let
    // it through. The result must be 0.
    EXPECT_EQ(clampToNonNegative(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(maxFloat(1.0f, 2.0f), 2.0f);
    EXPECT_EQ(maxFloat(3.0f, 2.0f), 3.0f);
    EXPECT_EQ(minFloat(1.0f, 2.0f), 1.0f);
    EXPECT_EQ(minFloat(3.0f, 2.0f), 2.0f);
}

TEST(ORVAHelpers, RandomIs15BitAndSeedable) {
    orvaSrand(12345);
    int first[16];
    std::set<int> seen;
    for (int& v : first) {
        v = orvaRand();
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 32767);
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 10u);
    orvaSrand(12345);
    // The same seed replays the same sequence, provided nothing else draws from the generator in
    // between.
    for (int v : first) EXPECT_EQ(orvaRand(), v);
    int maxSeen = 0;
    // About 2.3 % of evenly spread 15-bit values lie above 32000, some 4700 of these 200000 draws,
    // so missing them all would mean the range is cut short.
    for (int i = 0; i < 200000; ++i) maxSeen = std::max(maxSeen, orvaRand());
    EXPECT_GT(maxSeen, 32000);  // the full 15-bit range is used

    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(rollPercentChance(100.0f), 1);
        EXPECT_EQ(rollPercentChance(0.0f), 0);
        EXPECT_EQ(rollPercentChance(-3.0f), 0);
    }
    int hits = 0;
    // Each roll adds 1 or 0, so about 5000 hits are expected at 25 %. The bounds allow 1000 either
    // way, far beyond ordinary random spread.
    for (int i = 0; i < 20000; ++i) hits += rollPercentChance(25.0f);
    EXPECT_GT(hits, 4000);
    EXPECT_LT(hits, 6000);
}

TEST(ORVAHelpers, SubstringNoCase) {
    const char* text = "PATIENT HEART RATE heart";
    // The first match wins whatever its case: offset 8 is the upper-case HEART, while a
    // case-sensitive search would find the lower-case word at 19.
    EXPECT_EQ(findORVASubstringNoCase(text, "heart"), text + 8);
    EXPECT_EQ(findORVASubstringNoCase(text, ""), text);
    EXPECT_EQ(findORVASubstringNoCase(text, "lung"), nullptr);
    // The text runs out while everything so far still matches, so the comparison has to stop at
    // the terminator and report no match.
    EXPECT_EQ(findORVASubstringNoCase(text, "heart rate heart x"), nullptr);
    EXPECT_EQ(findORVASubstringNoCase(nullptr, "a"), nullptr);
    EXPECT_EQ(findORVASubstringNoCase(text, nullptr), nullptr);
}
