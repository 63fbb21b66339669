// The periodic clock (log source "Scheduler"): one Scheduler owns up to 20 timers with periods
// and phases in microseconds of scheduled time and runs one thread that sleeps until the next
// expiry. Each expiry increments the timer's tickCount under its event lock and wakes every
// waiter. Scheduled time runs `speedFactor` times as fast as the wall clock; the thread keeps an
// absolute time base, absorbs short lags (catching them up by at most 5 % per interval) and
// starts a fresh base after a clock jump of more than 10 seconds. The interval is one period of
// the fastest timer, however other timers' phases cut it into shorter waits: a wake-up up to a
// quarter of it late moves nothing; a later one skips the excess and owes at most one interval.
// A scheduler with a catch-up limit (`catchUpLimitUs` > 0) keeps its grid instead: after a late
// wake-up it expires the timers of every interval that fell due, back to back, until it is on
// time again; when it is more than the limit behind, that lag is let slip (one WARNING saying
// how much) and the grid starts anew from the wall clock.
// A paused scheduler's thread looks at the clock every 12 ms, or only every `pausedWaitUs` when
// that is set; resume and stop end such a wait at once, and a resume after one starts the grid
// anew from the wall clock (the paused time is neither made up nor skipped tick by tick).
//
// A timer's consumer keeps the timer pointer, takes the timer's `event` lock, remembers
// tickCount and waits on the event until tickCount differs.
//
// Lock order: `mutex` before a timer's event lock, never the other way.
#pragma once

#include "ORVASync.h"
#include "ORVATime.h"

#include <cstdint>
#include <vector>

constexpr int SCHEDULER_TIMER_SLOTS = 20;

enum SchedulerState : int32_t {
    SCHEDULER_RUNNING = 0,
    SCHEDULER_PAUSED = 1,
    SCHEDULER_STOPPED = 2,
    SCHEDULER_REARM = 3,  // running once the countdowns have been re-armed
};

struct SchedulerTimer {
    char name[128];     // NUL-terminated
    int32_t tickCount;  // expiries so far; guarded by `event`'s lock
    int32_t oneShot;    // 1: expires once and is then discarded
    int32_t phase;      // microseconds
    int32_t period;     // microseconds, > 0
    int32_t remaining;  // scheduled microseconds until the next expiry
    ORVAEvent event;
};

struct Scheduler {
    SchedulerTimer* timers[SCHEDULER_TIMER_SLOTS];
    float speedFactor;       // scheduled time per real time
    ORVATimeValue baseTime;  // real time at which the last tick was due
    int32_t currentInterval; // scheduled microseconds of the wait in progress; -1 before arming
    float scheduledMs;       // scheduled milliseconds over all ticks
    ORVARecursiveMutex mutex;  // guards everything above and `state`
    ORVAEvent wakeEvent;       // the thread waits on it; its value counts wake-up requests
    int32_t state;             // SchedulerState
    int32_t highPriority;      // > 0: the thread raises its priority to the highest level
    int32_t catchUpLimitUs;    // > 0: real microseconds of lag made up by back-to-back expiries;
                               // 0: lost time is skipped (see above). Set before the thread starts.
    int32_t pausedWaitUs;      // > 0: real microseconds the thread sleeps per look while paused;
                               // 0: 12 ms. Set before the thread starts.

    // Expired one-shot timers leave their slot at once but are freed by destroyScheduler, so a
    // consumer still waking up on the event never touches freed memory.
    std::vector<SchedulerTimer*> retired;
};

struct SchedulerStatus {
    struct {
        int32_t tickCount;
        int32_t remaining;
    } timers[SCHEDULER_TIMER_SLOTS];  // zero for empty slots
    float scheduledMs;
    int32_t currentInterval;
};

int initScheduler(Scheduler* scheduler);
int destroyScheduler(Scheduler* scheduler);
// slot 0..19 or -1; -1, a value below -1 or an occupied slot take the lowest free one. Null when the scheduler or
// name is null, the slot is 20 or more, the period is not positive, memory is short or no slot
// is free. Names longer than 127 characters are cut.
SchedulerTimer* addSchedulerTimer(Scheduler* scheduler, int32_t slot, const char* name, int32_t oneShot,
                                  int32_t period, int32_t phase);
SchedulerTimer* getSchedulerTimer(Scheduler* scheduler, int32_t slot);
int startScheduler(ORVAThreadHandle* thread, Scheduler* scheduler);
// As startScheduler, but the thread starts paused: no timer expires before resumeScheduler.
int startSchedulerPaused(ORVAThreadHandle* thread, Scheduler* scheduler);
// The thread ends after its current wait; callers join it.
int stopScheduler(Scheduler* scheduler);
int pauseScheduler(Scheduler* scheduler);
int resumeScheduler(Scheduler* scheduler);
// Stored only while running (else -1, the INFO line is still written); a factor of 0 or below
// is refused with -1.
int setSchedulerSpeedFactor(Scheduler* scheduler, float factor);
float getSchedulerSpeedFactor(Scheduler* scheduler);
// Scheduled seconds; 0.0 before the first tick; -1.0 for a null scheduler or a clock failure.
double getSchedulerClock(Scheduler* scheduler);
int getSchedulerStatus(Scheduler* scheduler, SchedulerStatus* status);

// The schedulers' lateness WARNINGs (a clock jump, time let slip) are limited across the process:
// at most SCHEDULER_WARNINGS_PER_WINDOW lines in a window of SCHEDULER_WARNING_WINDOW_US real
// microseconds, the rest counted. True when a line may be written at `nowUs`; *heldBefore is then
// the number held back since the last line written (said as "[N more not logged]"), else 0.
constexpr int32_t SCHEDULER_WARNINGS_PER_WINDOW = 20;
constexpr int64_t SCHEDULER_WARNING_WINDOW_US = 10000000;
bool schedulerWarningPermitted(int64_t nowUs, int32_t* heldBefore);
int armScheduler(Scheduler* scheduler);

// ---- the scheduler thread's body, split so it can be driven one wake-up at a time ------------
// The thread runs: beginSchedulerLoop, then { wait until loop.deadline or a wake-up request;
// stepScheduler } until stepScheduler returns 0. Tests call the two directly with an injected
// wall clock (platform::setWallClockSource) instead of starting the thread.
struct SchedulerLoop {
    int32_t lag;             // microseconds of credit still to be paid back
    ORVATimeValue deadline;  // wall-clock time the next wait ends
    int32_t wakeSeen;        // wake-up requests counted when the step looked at the state: a
                             // request made after that ends the next wait at once
};
// Arms the scheduler; the first deadline is the base time itself. -1 (with the ERROR line) when
// arming fails.
int beginSchedulerLoop(Scheduler* scheduler, SchedulerLoop* loop);
// Everything the thread does after one wait. 1 to go on; 0 once stopped, after giving every
// timer its last expiry; -1 for a null argument.
int stepScheduler(Scheduler* scheduler, SchedulerLoop* loop);
