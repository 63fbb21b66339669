#include "Scheduler.h"

#include "CSLog.h"
#include "LogCapture.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> g_fakeNowUs{0};
int64_t fakeClock() { return g_fakeNowUs.load(); }

int64_t toUs(const ORVATimeValue& t) { return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds; }

// Drives a scheduler by hand on an injected wall clock: each step happens exactly at the
// deadline the previous one set, unless a test moves the clock itself.
struct SchedulerFixture : testing::Test {
    std::unique_ptr<Scheduler> scheduler{new Scheduler{}};
    SchedulerLoop loop{};
    int64_t startUs = 1700000000LL * 1000000;
    LogCapture capture;

    void SetUp() override {
        g_fakeNowUs = startUs;
        platform::setWallClockSource(&fakeClock);
        ASSERT_EQ(initScheduler(scheduler.get()), 0);
    }
    void TearDown() override {
        destroyScheduler(scheduler.get());
        platform::setWallClockSource(nullptr);
    }
    SchedulerTimer* add(int32_t period, int32_t phase) {
        return addSchedulerTimer(scheduler.get(), -1, "timer", 0, period, phase);
    }
    void begin() { ASSERT_EQ(beginSchedulerLoop(scheduler.get(), &loop), 0); }
    int stepAtDeadline() {
        g_fakeNowUs = toUs(loop.deadline);
        return stepScheduler(scheduler.get(), &loop);
    }
    // Steps while the next deadline is before `untilUs` (microseconds after the start).
    void runUntil(int64_t untilUs) {
        while (toUs(loop.deadline) < startUs + untilUs) ASSERT_EQ(stepAtDeadline(), 1);
    }
    int64_t nextWaitUs() const { return toUs(loop.deadline) - g_fakeNowUs.load(); }
};

}  // namespace

TEST_F(SchedulerFixture, InitialCountdownIsPhasePlus50ModPeriod) {
    const struct {
        int32_t period, phase, remaining;
    } cases[] = {{12000, 0, 50}, {120000, 8000, 8050}, {12000, 11960, 10}, {12000, 11950, 0}};
    for (const auto& c : cases) {
        SchedulerTimer* t = add(c.period, c.phase);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->remaining, c.remaining);
        EXPECT_EQ(t->tickCount, 0);
    }
}

TEST_F(SchedulerFixture, SlotsFillLowestFirstAndRunOut) {
    EXPECT_EQ(addSchedulerTimer(scheduler.get(), 20, "x", 0, 12000, 0), nullptr);
    EXPECT_EQ(addSchedulerTimer(scheduler.get(), 0, nullptr, 0, 12000, 0), nullptr);
    SchedulerTimer* five = addSchedulerTimer(scheduler.get(), 5, "five", 0, 12000, 0);
    EXPECT_EQ(getSchedulerTimer(scheduler.get(), 5), five);
    // An occupied slot falls back to the lowest free one.
    SchedulerTimer* zero = addSchedulerTimer(scheduler.get(), 5, "zero", 0, 12000, 0);
    EXPECT_EQ(getSchedulerTimer(scheduler.get(), 0), zero);
    for (int i = 2; i < SCHEDULER_TIMER_SLOTS; ++i) ASSERT_NE(add(12000, 0), nullptr);
    EXPECT_EQ(add(12000, 0), nullptr);
    EXPECT_STREQ(getSchedulerTimer(scheduler.get(), 5)->name, "five");
    EXPECT_EQ(getSchedulerTimer(scheduler.get(), 20), nullptr);
}

TEST_F(SchedulerFixture, TicksPerSimulatedSecondFollowTheSpeedFactor) {
    // Ticks counted in the second simulated (wall-clock) second, [1 s, 2 s).
    const struct {
        float factor;
        int fast, slow;
    } cases[] = {{1.0f, 83, 8}, {2.0f, 167, 17}, {0.5f, 42, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        destroyScheduler(scheduler.get());
        ASSERT_EQ(initScheduler(scheduler.get()), 0);
        g_fakeNowUs = startUs;
        SchedulerTimer* fast = addSchedulerTimer(scheduler.get(), -1, "[12ms Phase0 timer]", 0, 12000, 0);
        SchedulerTimer* slow = addSchedulerTimer(scheduler.get(), -1, "[120ms Phase0 timer]", 0, 120000, 8000);
        ASSERT_EQ(setSchedulerSpeedFactor(scheduler.get(), c.factor), 0);
        begin();
        runUntil(1000000);
        int fast0 = fast->tickCount, slow0 = slow->tickCount;
        runUntil(2000000);
        EXPECT_EQ(fast->tickCount - fast0, c.fast);
        EXPECT_EQ(slow->tickCount - slow0, c.slow);
        // Scheduled time advanced by factor * wall time.
        EXPECT_NEAR(getSchedulerClock(scheduler.get()), 2.0 * c.factor, 0.013 * c.factor);
    }
}

TEST_F(SchedulerFixture, FirstWaitEndsAtOnce) {
    SchedulerTimer* fast = add(12000, 0);
    begin();
    EXPECT_EQ(toUs(loop.deadline), startUs);
    EXPECT_EQ(scheduler->currentInterval, 50);
    EXPECT_EQ(getSchedulerClock(scheduler.get()), 0.0);  // before the first tick
    ASSERT_EQ(stepAtDeadline(), 1);
    EXPECT_EQ(fast->tickCount, 1);
    EXPECT_EQ(nextWaitUs(), 12000 + 50);  // the base moved 50 us ahead of the wall clock
}

TEST_F(SchedulerFixture, ClockJumpWarnsOnceAndTicksGoOn) {
    const int64_t jumps[] = {60000000, -60000000};
    for (int64_t jump : jumps) {
        SCOPED_TRACE(jump);
        capture.clear();
        destroyScheduler(scheduler.get());
        ASSERT_EQ(initScheduler(scheduler.get()), 0);
        g_fakeNowUs = startUs;
        SchedulerTimer* fast = add(12000, 0);
        begin();
        runUntil(500000);
        int32_t remainingBefore = fast->remaining;
        int32_t ticksBefore = fast->tickCount;
        g_fakeNowUs = toUs(loop.deadline) + jump;
        ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
        EXPECT_EQ(fast->tickCount, ticksBefore + (remainingBefore <= scheduler->currentInterval ? 1 : 0));
        EXPECT_EQ(toUs(scheduler->baseTime), g_fakeNowUs.load());  // fresh base
        int32_t afterJump = fast->tickCount;
        startUs = g_fakeNowUs.load();
        runUntil(1000000);
        EXPECT_GE(fast->tickCount - afterJump, 83);
        EXPECT_LE(fast->tickCount - afterJump, 84);
        EXPECT_EQ(capture.count("Huge difference between scheduler expected time and real world clock time detected! "
                                "Computer slept or clock changed??"),
                  1);
        startUs = 1700000000LL * 1000000;
    }
}

TEST_F(SchedulerFixture, LateWakeSkipsLostTimeAndPaysTheLagBackSlowly) {
    SchedulerTimer* fast = add(12000, 0);
    begin();
    runUntil(100000);
    int32_t ticks = fast->tickCount;
    g_fakeNowUs = toUs(loop.deadline) + 50000;  // woke 50 ms late
    ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
    EXPECT_EQ(fast->tickCount, ticks + 1);  // one tick, no burst
    // 50 ms late minus a quarter interval is skipped; one interval's worth becomes lag.
    EXPECT_EQ(nextWaitUs(), 9000);
    EXPECT_EQ(loop.lag, 12000);
    // The lag is paid back by 600 us (5 %) per interval.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(stepAtDeadline(), 1);
        EXPECT_EQ(nextWaitUs(), 11400);
    }
    EXPECT_EQ(loop.lag, 0);
    ASSERT_EQ(stepAtDeadline(), 1);
    EXPECT_EQ(nextWaitUs(), 12000);
    EXPECT_EQ(fast->tickCount, ticks + 22);
}

// A second timer at phase 8000 cuts each 12 ms period into waits of 8 and 4 ms. A wake-up
// 10 ms late at the end of the 8 ms wait, with only a 4 ms wait to follow, is still owed in full
// and paid back, so the 12 ms timer returns to its original grid: no wake-up latency is kept as
// lasting lag.
TEST_F(SchedulerFixture, LateWakeBeforeAShortWaitIsOwedInFull) {
    SchedulerTimer* fast = add(12000, 0);
    SchedulerTimer* phased = add(12000, 8000);
    begin();
    runUntil(100000);
    while (nextWaitUs() != 8000) ASSERT_EQ(stepAtDeadline(), 1);  // the wait before the phased timer
    const int64_t due = toUs(loop.deadline);
    const int32_t ticks = phased->tickCount;
    g_fakeNowUs = due + 10000;  // woke 10 ms late
    ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
    EXPECT_EQ(phased->tickCount, ticks + 1);  // one tick, no burst
    EXPECT_EQ(loop.lag, 10000 - 3000);        // all but a quarter of the fastest timer's period
    runUntil(3000000);
    EXPECT_EQ(loop.lag, 0);
    // The fast timer is due on its original grid again: 4 ms after a phased tick, which is a
    // whole number of periods after `due`.
    while (nextWaitUs() != 4000) ASSERT_EQ(stepAtDeadline(), 1);
    EXPECT_EQ((toUs(loop.deadline) - 4000 - due) % 12000, 0);
    EXPECT_GT(fast->tickCount, 0);
}

// How late a wake-up may be before time is skipped is a quarter of the fastest timer's period
// (3 ms for 12 ms timers), whichever wait of the 8 + 4 ms split it ends. Before, a quarter of
// the wait that follows was used: a wake-up 1.5 ms late before the 4 ms wait skipped 0.5 ms, and
// the 12 ms timer then ran behind its grid until the lag was paid back.
TEST_F(SchedulerFixture, SkipThresholdIsAQuarterOfTheFastestPeriodWhicheverWaitFollows) {
    struct Case {
        int64_t waitBefore;  // the wait whose end is late: 8000 ends before the 4 ms wait
        int32_t lateUs;
        int32_t lag;  // expected
    };
    const Case cases[] = {
        {8000, 900, 0},  {8000, 1500, 0},  {8000, 2900, 0},  {8000, 3000, 0},  {8000, 3100, 100},  {8000, 5000, 2000},
        {4000, 900, 0},  {4000, 1900, 0},  {4000, 2900, 0},  {4000, 3100, 100}, {4000, 5000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wait " << c.waitBefore << ", late " << c.lateUs);
        destroyScheduler(scheduler.get());  // a fresh scheduler per case; TearDown destroys the last
        ASSERT_EQ(initScheduler(scheduler.get()), 0);
        g_fakeNowUs = startUs;
        SchedulerTimer* fast = add(12000, 0);
        add(12000, 8000);
        loop = SchedulerLoop{};
        begin();
        runUntil(100000);
        while (nextWaitUs() != c.waitBefore) ASSERT_EQ(stepAtDeadline(), 1);
        const int64_t due = toUs(loop.deadline);
        g_fakeNowUs = due + c.lateUs;
        ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
        EXPECT_EQ(loop.lag, c.lag);
        // Without a skip the next deadline stays on the grid; with one it moves by the skip.
        const int64_t nextWait = c.waitBefore == 8000 ? 4000 : 8000;
        EXPECT_EQ(toUs(loop.deadline), due + nextWait + c.lag);
        // The 12 ms timer keeps its grid once the lag is paid back.
        const int32_t ticks = fast->tickCount;
        runUntil(toUs(loop.deadline) - startUs + 1000000);
        EXPECT_EQ(loop.lag, 0);
        EXPECT_GT(fast->tickCount, ticks + 80);
        while (nextWaitUs() != 4000) ASSERT_EQ(stepAtDeadline(), 1);
        const int64_t fastDue = toUs(loop.deadline);
        EXPECT_EQ(((fastDue - due) % 12000 + 12000) % 12000, c.waitBefore == 8000 ? 4000 : 0);
    }
}

TEST_F(SchedulerFixture, NoTimersTicksEvery12msOnTheWallClock) {
    begin();
    EXPECT_EQ(scheduler->currentInterval, 0);
    for (int i = 0; i < 3; ++i) {
        g_fakeNowUs = toUs(loop.deadline) + 777 * i;  // however late, the base is the wall clock
        ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
        EXPECT_EQ(toUs(scheduler->baseTime), g_fakeNowUs.load());
        EXPECT_EQ(nextWaitUs(), 12000);
        EXPECT_EQ(scheduler->currentInterval, 12000);
    }
}

TEST_F(SchedulerFixture, PauseKeepsBaseAtTheWallClockAndCountdownsStill) {
    SchedulerTimer* fast = add(12000, 0);
    SchedulerTimer* slow = add(120000, 8000);
    begin();
    runUntil(300000);
    ASSERT_EQ(pauseScheduler(scheduler.get()), 0);
    SchedulerStatus before{};
    ASSERT_EQ(getSchedulerStatus(scheduler.get(), &before), 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(stepAtDeadline(), 1);
        EXPECT_EQ(toUs(scheduler->baseTime), g_fakeNowUs.load());
        EXPECT_EQ(nextWaitUs(), 12000);
    }
    SchedulerStatus during{};
    ASSERT_EQ(getSchedulerStatus(scheduler.get(), &during), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(during.timers[i].tickCount, before.timers[i].tickCount);
        EXPECT_EQ(during.timers[i].remaining, before.timers[i].remaining);
    }
    EXPECT_EQ(during.scheduledMs, before.scheduledMs);

    // The factor cannot change while paused; the INFO line is written all the same.
    EXPECT_EQ(setSchedulerSpeedFactor(scheduler.get(), 2.0f), -1);
    EXPECT_EQ(getSchedulerSpeedFactor(scheduler.get()), 1.0f);
    EXPECT_TRUE(capture.contains("Patient Speed Factor changed to 2"));

    ASSERT_EQ(resumeScheduler(scheduler.get()), 0);
    int fast0 = fast->tickCount, slow0 = slow->tickCount;
    int64_t resumedAt = g_fakeNowUs.load();
    startUs = resumedAt;
    runUntil(1000000);
    EXPECT_GE(fast->tickCount - fast0, 83);
    EXPECT_LE(fast->tickCount - fast0, 84);
    EXPECT_GE(slow->tickCount - slow0, 8);
    EXPECT_LE(slow->tickCount - slow0, 9);
}

TEST_F(SchedulerFixture, SpeedFactorMustBePositive) {
    for (float bad : {0.0f, -1.0f}) EXPECT_EQ(setSchedulerSpeedFactor(scheduler.get(), bad), -1);
    EXPECT_EQ(getSchedulerSpeedFactor(scheduler.get()), 1.0f);
    EXPECT_EQ(setSchedulerSpeedFactor(scheduler.get(), 0.25f), 0);
    EXPECT_EQ(getSchedulerSpeedFactor(scheduler.get()), 0.25f);
    EXPECT_EQ(getSchedulerSpeedFactor(nullptr), -1.0f);
    EXPECT_EQ(getSchedulerClock(nullptr), -1.0);
}

// A speed change while a wait is in progress re-times that wait: the scheduled time that has
// passed at the old speed is counted, the rest of the interval runs at the new speed, and the
// thread is woken to step now. A patient slowed to a crawl and set back to speed 1 runs on at
// once instead of after the crawl's 20-minute wait.
TEST_F(SchedulerFixture, ASpeedChangeMidWaitRetimesTheWaitInProgress) {
    struct Case {
        float from, to;
        int64_t afterUs;        // real time into the wait when the speed changes
        int32_t elapsedUs;      // scheduled time of the wait that has passed then
    };
    const Case cases[] = {{1e-5f, 1.0f, 1000000, 10}, {1.0f, 2.0f, 6000, 6000}, {1.0f, 0.5f, 6000, 6000},
                          {2.0f, 1e-5f, 1000, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        destroyScheduler(scheduler.get());
        ASSERT_EQ(initScheduler(scheduler.get()), 0);
        g_fakeNowUs = startUs;
        SchedulerTimer* timer = add(12000, 0);
        ASSERT_EQ(setSchedulerSpeedFactor(scheduler.get(), c.from), 0);
        begin();
        ASSERT_EQ(stepAtDeadline(), 1);  // the first expiry, at once
        if (c.from >= 1.0f) runUntil(100000);
        const float scheduledBefore = scheduler->scheduledMs;
        const int32_t ticksBefore = timer->tickCount;
        const int32_t seen = loop.wakeSeen;
        g_fakeNowUs = toUs(scheduler->baseTime) + c.afterUs;  // the wait in progress began at the base
        ASSERT_EQ(setSchedulerSpeedFactor(scheduler.get(), c.to), 0);
        EXPECT_NE(scheduler->wakeEvent.value.load(), seen) << "the thread would sleep out the old wait";
        // The woken thread steps now: nothing expires, the passed part is counted.
        ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
        EXPECT_EQ(timer->tickCount, ticksBefore);
        EXPECT_NEAR(scheduler->scheduledMs - scheduledBefore, c.elapsedUs / 1000.0f, 0.002f);
        // The rest of the 12 ms interval, at the new speed.
        EXPECT_NEAR(static_cast<double>(nextWaitUs()), (12000 - c.elapsedUs) / static_cast<double>(c.to), 2.0);
        if (c.to < 1.0f) continue;
        // Then on the new speed's grid: 12 ms of scheduled time per 12 ms / speed of real time.
        const int64_t from = g_fakeNowUs.load();
        while (g_fakeNowUs.load() < from + 1200000) ASSERT_EQ(stepAtDeadline(), 1);
        EXPECT_NEAR(timer->tickCount - ticksBefore, 100 * c.to, 1.0);
    }
    // Not running: the factor is refused and no wake-up is asked for.
    const int32_t seen = scheduler->wakeEvent.value.load();
    ASSERT_EQ(pauseScheduler(scheduler.get()), 0);
    EXPECT_EQ(setSchedulerSpeedFactor(scheduler.get(), 3.0f), -1);
    EXPECT_EQ(scheduler->wakeEvent.value.load(), seen);
}

TEST_F(SchedulerFixture, TimerAddedMidWaitWakesTheThreadAndOthersLoseNoTime) {
    SchedulerTimer* slow = add(120000, 0);  // countdown 50
    begin();
    ASSERT_EQ(stepAtDeadline(), 1);  // first tick at once
    ASSERT_EQ(slow->tickCount, 1);
    int64_t slowDue = toUs(loop.deadline);  // the slow timer's next expiry
    EXPECT_EQ(slowDue, startUs + 50 + 120000);

    g_fakeNowUs = slowDue - 90000;  // 30 ms into the 120 ms wait
    int32_t requests = scheduler->wakeEvent.value.load();
    SchedulerTimer* fast = add(12000, 0);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(scheduler->wakeEvent.value.load(), requests + 1);  // woken at once
    EXPECT_EQ(scheduler->currentInterval, 30000);                // only the elapsed part counts
    ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);         // the thread's early wake-up
    EXPECT_EQ(fast->tickCount, 0);
    EXPECT_EQ(fast->remaining, 50);
    EXPECT_EQ(slow->remaining, 90000);

    while (slow->tickCount == 1) ASSERT_EQ(stepAtDeadline(), 1);
    EXPECT_EQ(g_fakeNowUs.load(), slowDue);  // exactly when it was due before the addition

    // A timer due after the wait in progress ends does not wake the thread.
    requests = scheduler->wakeEvent.value.load();
    g_fakeNowUs = toUs(loop.deadline) - 1000;
    ASSERT_NE(add(120000, 60000), nullptr);
    EXPECT_EQ(scheduler->wakeEvent.value.load(), requests);
}

TEST_F(SchedulerFixture, OneShotTimerExpiresOnceAndLeavesItsSlot) {
    SchedulerTimer* once = addSchedulerTimer(scheduler.get(), 3, "once", 1, 12000, 1000);
    SchedulerTimer* fast = add(12000, 0);
    begin();
    runUntil(100000);
    EXPECT_EQ(once->tickCount, 1);  // retired, still readable until destroyScheduler
    EXPECT_EQ(getSchedulerTimer(scheduler.get(), 3), nullptr);
    EXPECT_GT(fast->tickCount, 5);
}

TEST_F(SchedulerFixture, StopGivesEveryTimerItsLastTick) {
    std::vector<SchedulerTimer*> timers = {add(12000, 0), add(120000, 8000), add(12000, 8000)};
    begin();
    runUntil(250000);
    std::vector<int32_t> before;
    for (SchedulerTimer* t : timers) before.push_back(t->tickCount);

    // A consumer blocked on the slow timer is woken by the stop.
    std::atomic<int> woken{0};
    std::atomic<bool> waiting{false};
    std::thread consumer([&] {
        SchedulerTimer* t = timers[1];
        lockORVAExclusive(&t->event);
        int32_t seen = t->tickCount;
        waiting = true;
        for (int i = 0; i < 100 && t->tickCount == seen; ++i) waitORVAEventUs(&t->event, 100000);
        woken = t->tickCount - seen;
        unlockORVAExclusive(&t->event);
    });
    while (!waiting) std::this_thread::yield();
    ASSERT_EQ(stopScheduler(scheduler.get()), 0);
    EXPECT_EQ(stepScheduler(scheduler.get(), &loop), 0);
    consumer.join();
    EXPECT_EQ(woken.load(), 1);
    for (size_t i = 0; i < timers.size(); ++i) EXPECT_EQ(timers[i]->tickCount, before[i] + 1);
    EXPECT_EQ(getSchedulerTimer(scheduler.get(), 0), timers[0]);  // timers stay in place
    EXPECT_TRUE(capture.contains("Stopping scheduler... "));
    EXPECT_TRUE(capture.contains("Scheduler stopped "));
}

TEST_F(SchedulerFixture, NullSchedulerIsRefused) {
    com_kelmo::setTraceFilter(0x80, 0);
    EXPECT_EQ(initScheduler(nullptr), -1);
    EXPECT_EQ(addSchedulerTimer(nullptr, -1, "x", 0, 12000, 0), nullptr);
    EXPECT_EQ(stepScheduler(nullptr, &loop), -1);
    EXPECT_EQ(getSchedulerStatus(nullptr, nullptr), -1);
    com_kelmo::setTraceFilter(0, 0);
    EXPECT_GE(capture.count("Invalid or null argument/variable"), 4);
}

TEST(SchedulerRealTime, RunsTicksAndStopsOnItsThread) {
    LogCapture capture;
    testing::internal::CaptureStdout();
    auto scheduler = std::make_unique<Scheduler>();
    ASSERT_EQ(initScheduler(scheduler.get()), 0);
    SchedulerTimer* fast = addSchedulerTimer(scheduler.get(), -1, "[12ms Phase0 timer]", 0, 12000, 0);
    ORVAThreadHandle thread = nullptr;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(startScheduler(&thread, scheduler.get()), 0);
    // Counts, not a window of time: the timers must tick (a scheduler that does not run never
    // gets there), however long a loaded machine takes to let them.
    auto ticksOf = [](SchedulerTimer* t) {
        lockORVAExclusive(&t->event);
        const int32_t n = t->tickCount;
        unlockORVAExclusive(&t->event);
        return n;
    };
    auto reaches = [&](SchedulerTimer* t, int32_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ticksOf(t) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ticksOf(t) >= n;
    };
    EXPECT_TRUE(reaches(fast, 10)) << ticksOf(fast);
    SchedulerTimer* late = addSchedulerTimer(scheduler.get(), -1, "late", 0, 12000, 0);
    EXPECT_TRUE(reaches(late, 2)) << ticksOf(late);
    ASSERT_EQ(stopScheduler(scheduler.get()), 0);
    joinORVAThread(thread);
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    closeORVAThread(thread);
    testing::internal::GetCapturedStdout();
    // A scheduler that races ticks more often than its 12 ms: a late thread makes up the ticks
    // that fell due meanwhile, never more than the time it ran holds (two more: the tick at its start and one
    // for the edges of the measure).
    EXPECT_LE(ticksOf(fast), static_cast<int32_t>(ran / 0.012) + 2) << ran << " s";
    EXPECT_LE(ticksOf(late), ticksOf(fast));
    EXPECT_GT(getSchedulerClock(scheduler.get()), 0.1);
    EXPECT_TRUE(capture.contains("Starting scheduler..."));
    EXPECT_TRUE(capture.contains("Scheduler started..."));
    EXPECT_EQ(destroyScheduler(scheduler.get()), 0);
}

// A scheduler started paused expires nothing until it is resumed: its thread's paused looks (seen
// as the base time moving on) leave the timer's count at 0, and a resume lets it run.
TEST(SchedulerRealTime, AStartedPausedSchedulerExpiresNothingUntilResumed) {
    LogCapture capture;
    auto scheduler = std::make_unique<Scheduler>();
    ASSERT_EQ(initScheduler(scheduler.get()), 0);
    scheduler->pausedWaitUs = 1000;
    SchedulerTimer* timer = addSchedulerTimer(scheduler.get(), -1, "[12ms Phase0 timer]", 0, 12000, 0);
    auto ticks = [&] {
        lockORVAExclusive(&timer->event);
        const int32_t n = timer->tickCount;
        unlockORVAExclusive(&timer->event);
        return n;
    };
    auto baseUs = [&] {
        lockORVARecursiveMutex(&scheduler->mutex);
        const int64_t us = int64_t(scheduler->baseTime.seconds) * 1000000 + scheduler->baseTime.microseconds;
        unlockORVARecursiveMutex(&scheduler->mutex);
        return us;
    };
    ORVAThreadHandle thread = nullptr;
    ASSERT_EQ(startSchedulerPaused(&thread, scheduler.get()), 0);
    EXPECT_EQ(scheduler->state, SCHEDULER_PAUSED);
    // Three distinct base times: the thread has looked at least twice since it started.
    std::set<int64_t> looks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (looks.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        looks.insert(baseUs());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(looks.size(), 3u);
    EXPECT_EQ(ticks(), 0);
    ASSERT_EQ(resumeScheduler(scheduler.get()), 0);
    while (ticks() < 2 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(ticks(), 2);
    ASSERT_EQ(stopScheduler(scheduler.get()), 0);
    joinORVAThread(thread);
    closeORVAThread(thread);
    EXPECT_EQ(destroyScheduler(scheduler.get()), 0);
}

// A stop ends the sleep of a running scheduler at once, however long its next expiry is away
// (here 12 ms at speed 1e-5: 20 minutes); the consumers get their last expiry and the thread ends.
TEST(SchedulerRealTime, AStopEndsTheSleepUntilAFarExpiry) {
    LogCapture capture;
    auto scheduler = std::make_unique<Scheduler>();
    ASSERT_EQ(initScheduler(scheduler.get()), 0);
    SchedulerTimer* timer = addSchedulerTimer(scheduler.get(), -1, "[12ms Phase0 timer]", 0, 12000, 0);
    ASSERT_EQ(setSchedulerSpeedFactor(scheduler.get(), 1e-5f), 0);
    auto ticks = [&] {
        lockORVAExclusive(&timer->event);
        const int32_t n = timer->tickCount;
        unlockORVAExclusive(&timer->event);
        return n;
    };
    auto waitTicks = [&](int32_t n, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (ticks() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ticks() >= n;
    };
    ORVAThreadHandle thread = nullptr;
    ASSERT_EQ(startScheduler(&thread, scheduler.get()), 0);
    // The thread has made its first step and sleeps towards the far expiry once the interval is set.
    const auto armed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        SchedulerStatus status{};
        ASSERT_EQ(getSchedulerStatus(scheduler.get(), &status), 0);
        if (status.currentInterval > 0 && status.scheduledMs > 0.0f) break;
        ASSERT_LT(std::chrono::steady_clock::now(), armed) << "the scheduler thread never stepped";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int32_t before = ticks();
    ASSERT_EQ(stopScheduler(scheduler.get()), 0);
    const bool ended = waitTicks(before + 1, std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "the stop left the thread asleep until its next expiry";
    if (!ended) {
        // Let the thread go so the test ends.
        scheduler->wakeEvent.value.fetch_add(1);
        signalORVAEvent(&scheduler->wakeEvent);
    }
    joinORVAThread(thread);
    closeORVAThread(thread);
    EXPECT_EQ(destroyScheduler(scheduler.get()), 0);
}

// With a catch-up limit the grid is kept: after a late wake-up every interval that fell due is
// stepped at once (its deadline is already past), so by the time the scheduler waits again each
// timer has expired as often as it would have on time, and it waits for its next grid point.
// A lag beyond the limit is let slip once, with one WARNING saying how much.
TEST_F(SchedulerFixture, CatchUpLimitKeepsTheGridUpToTheLimitThenLetsTimeSlip) {
    struct Case {
        int64_t lateUs;
        bool slips;
    };
    const Case cases[] = {{2000, false}, {50000, false}, {400000, false}, {990000, false}, {3000000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lateUs);
        capture.clear();
        destroyScheduler(scheduler.get());
        ASSERT_EQ(initScheduler(scheduler.get()), 0);
        scheduler->catchUpLimitUs = 1000000;
        g_fakeNowUs = startUs;
        SchedulerTimer* fast = add(12000, 0);
        SchedulerTimer* phased = add(12000, 8000);
        begin();
        // On time, expiry k >= 2 of the fast timer is due at start + 50 + (k - 1) * 12 ms (the
        // first at the start itself), expiry k >= 1 of the phased timer at start + 8050 + (k - 1) * 12 ms.
        auto dueTicks = [&](int64_t atUs, int64_t phaseUs) {
            const int64_t since = atUs - startUs - 50 - phaseUs;
            return since < 0 ? (phaseUs == 0 ? 1 : 0) : static_cast<int32_t>(since / 12000 + 1);
        };
        runUntil(100000);
        EXPECT_EQ(fast->tickCount, dueTicks(g_fakeNowUs.load(), 0));
        const int64_t lateAt = toUs(loop.deadline) + c.lateUs;
        g_fakeNowUs = lateAt;
        int steps = 0;
        do {
            ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
            ++steps;
        } while (toUs(loop.deadline) <= lateAt && steps < 10000);  // back to back while due
        if (!c.slips) {
            EXPECT_EQ(fast->tickCount, dueTicks(lateAt, 0));
            EXPECT_EQ(phased->tickCount, dueTicks(lateAt, 8000));
            // The next wait ends on the grid: 8 ms (before the phased timer) or 4 ms segments.
            const int64_t next = toUs(loop.deadline) - startUs - 50;
            EXPECT_TRUE(next % 12000 == 0 || next % 12000 == 8000) << next;
            EXPECT_EQ(capture.count("let slip"), 0);
        } else {
            EXPECT_LT(fast->tickCount, dueTicks(lateAt, 0) - 100);  // the 3 s were not run
            EXPECT_EQ(capture.count("was 3000 ms behind the wall clock, more than the 1000 ms it makes up: 3000 ms "
                                    "let slip"),
                      1);
            // From there on time again: a fresh grid from the late wake-up.
            const int32_t after = fast->tickCount;
            startUs = lateAt;
            runUntil(1200000);
            EXPECT_GE(fast->tickCount - after, 99);
            EXPECT_LE(fast->tickCount - after, 101);
            EXPECT_EQ(capture.count("let slip"), 1);
            startUs = 1700000000LL * 1000000;
        }
    }
}

// A scheduler that sleeps long while paused (pausedWaitUs): the paused step asks for that long
// a wait; a resume (or stop) made after the step requests a wake-up the next wait sees, since the
// step recorded the request count it saw; and the resume starts the grid anew, so the paused
// time is not expired back to back by the catch-up. A scheduler without it is left as it was:
// 12 ms looks and no wake-up request from resume.
TEST_F(SchedulerFixture, LongPausedLooksAreEndedByResumeAndStopAndThePauseIsNotMadeUp) {
    struct Case {
        int32_t pausedWaitUs;
        bool stop;  // end the pause with a stop instead of a resume
    };
    const Case cases[] = {{1000000, false}, {1000000, true}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pausedWaitUs << (c.stop ? " stop" : " resume"));
        destroyScheduler(scheduler.get());
        ASSERT_EQ(initScheduler(scheduler.get()), 0);
        scheduler->catchUpLimitUs = 1000000;
        scheduler->pausedWaitUs = c.pausedWaitUs;
        g_fakeNowUs = startUs;
        SchedulerTimer* timer = add(12000, 2000);
        begin();
        runUntil(60000);
        ASSERT_EQ(pauseScheduler(scheduler.get()), 0);
        ASSERT_EQ(stepAtDeadline(), 1);
        EXPECT_EQ(nextWaitUs(), c.pausedWaitUs > 0 ? c.pausedWaitUs : 12000);
        const int32_t seen = loop.wakeSeen;
        const int32_t ticksWhenPaused = timer->tickCount;
        // Most of a long paused wait goes by before the resume.
        g_fakeNowUs = g_fakeNowUs.load() + 900000;
        if (c.stop) {
            ASSERT_EQ(stopScheduler(scheduler.get()), 0);
            EXPECT_NE(scheduler->wakeEvent.value.load(), seen);
            EXPECT_EQ(stepScheduler(scheduler.get(), &loop), 0);
            continue;
        }
        ASSERT_EQ(resumeScheduler(scheduler.get()), 0);
        if (c.pausedWaitUs == 0) {
            EXPECT_EQ(scheduler->wakeEvent.value.load(), seen);
            continue;
        }
        EXPECT_NE(scheduler->wakeEvent.value.load(), seen);
        // The woken thread steps now: at most the interval in progress expires, and the next
        // wait lies ahead (no burst for the 900 ms paused).
        ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
        EXPECT_LE(timer->tickCount - ticksWhenPaused, 1);
        EXPECT_GT(nextWaitUs(), 0);
        // Then on time again: 12 ms apart.
        const int32_t resumed = timer->tickCount;
        const int64_t from = g_fakeNowUs.load();
        while (g_fakeNowUs.load() < from + 120000) ASSERT_EQ(stepAtDeadline(), 1);
        EXPECT_GE(timer->tickCount - resumed, 9);
        EXPECT_LE(timer->tickCount - resumed, 11);
    }
}

// The lateness WARNINGs are limited across the process: SCHEDULER_WARNINGS_PER_WINDOW lines in a
// window, the rest counted and said by the first line of a later window ("[N more not logged]").
// Times are given, not waited for; they start far from any window a scheduler of this program
// opened.
TEST(SchedulerWarnings, LatenessWarningsAreLimitedPerWindowAndTheHeldOnesCounted) {
    const int64_t t0 = int64_t{1} << 50;
    int32_t held = -1;
    // A first line opens a window; what earlier tests of this program held back is said by it.
    ASSERT_TRUE(schedulerWarningPermitted(t0, &held));
    for (int i = 1; i < SCHEDULER_WARNINGS_PER_WINDOW; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(schedulerWarningPermitted(t0 + i, &held));
        EXPECT_EQ(held, 0);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(schedulerWarningPermitted(t0 + SCHEDULER_WARNING_WINDOW_US - 1, &held));
        EXPECT_EQ(held, 0);
    }
    EXPECT_TRUE(schedulerWarningPermitted(t0 + SCHEDULER_WARNING_WINDOW_US, &held));
    EXPECT_EQ(held, 5);
    EXPECT_TRUE(schedulerWarningPermitted(t0 + SCHEDULER_WARNING_WINDOW_US + 1, &held));
    EXPECT_EQ(held, 0);
}

// A speed so small that every wait is past the jump threshold made each wake-up a clock jump: a
// WARNING per tick, millions of lines. They are limited by the window and the held ones said.
TEST_F(SchedulerFixture, AClockJumpAtEveryWakeUpIsLimitedAndTheRestCounted) {
    add(12000, 0);
    begin();
    runUntil(100000);
    capture.clear();
    startUs = g_fakeNowUs.load() + 3 * SCHEDULER_WARNING_WINDOW_US;  // a window of its own
    g_fakeNowUs = startUs;
    scheduler->speedFactor = 1.0e-30f;
    for (int i = 0; i < 100; ++i) {
        g_fakeNowUs = startUs + i * 1000;
        ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
    }
    const char* line = "Huge difference between scheduler expected time and real world clock time detected!";
    EXPECT_EQ(capture.count(line), SCHEDULER_WARNINGS_PER_WINDOW);
    g_fakeNowUs = startUs + SCHEDULER_WARNING_WINDOW_US + 200000;
    ASSERT_EQ(stepScheduler(scheduler.get(), &loop), 1);
    EXPECT_EQ(capture.count(line), SCHEDULER_WARNINGS_PER_WINDOW + 1);
    EXPECT_EQ(capture.count("[" + std::to_string(100 - SCHEDULER_WARNINGS_PER_WINDOW) + " more not logged]"), 1)
        << (capture.lines().empty() ? std::string() : capture.lines().back());
}
