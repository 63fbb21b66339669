#include "Scheduler.h"

#include "CSLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kSchedulerSource = "Scheduler";
constexpr int32_t kNoTimer = 2147483647;
constexpr int32_t kIdleIntervalUs = 12000;       // paused, or no timers
constexpr int32_t kClockJumpUs = 10000000;       // beyond this: a fresh time base
constexpr int32_t kMaxLagUs = 5000000;

int64_t toUs(const ORVATimeValue& t) { return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds; }

ORVATimeValue fromUs(int64_t us) {
    ORVATimeValue t{};
    int64_t seconds = us / 1000000, micro = us % 1000000;
    if (micro < 0) {
        micro += 1000000;
        --seconds;
    }
    t.seconds = static_cast<int32_t>(seconds);
    t.microseconds = static_cast<int32_t>(micro);
    return t;
}

int64_t nowUs() {
    ORVATimeValue now{};
    getORVATime(&now);
    return toUs(now);
}

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

std::mutex g_warningMutex;
int64_t g_warningWindowStart = 0;
int32_t g_warningLines = 0;  // written in the window
int32_t g_warningHeld = 0;   // held back since the last line written

// " [N more not logged]" after a lateness WARNING when lines were held back before it.
std::string heldText(int32_t held) {
    return held > 0 ? " [" + std::to_string(held) + " more not logged]" : std::string();
}

// Scheduled microseconds -> real microseconds, truncated.
int32_t toReal(int32_t scheduledUs, float factor) {
    return clamp32(static_cast<int64_t>(static_cast<double>(scheduledUs) / static_cast<double>(factor)));
}

// Holds the scheduler mutex for a scope.
class Hold {
public:
    explicit Hold(Scheduler* s) : slot_(&s->mutex) { ok_ = lockORVARecursiveMutex(slot_) != -1; }
    ~Hold() {
        if (ok_) unlockORVARecursiveMutex(slot_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool ok() const { return ok_; }

private:
    ORVARecursiveMutex* slot_;
    bool ok_;
};

// The waiters are woken after the event lock is given back, so none of them wakes only to
// block on that lock again (the count is changed under it, so no waiter can miss it).
void expire(SchedulerTimer* timer) {
    lockORVAExclusive(&timer->event);
    ++timer->tickCount;
    unlockORVAExclusive(&timer->event);
    broadcastORVAEvent(&timer->event);
}

// Asks the thread to end its wait now. The count is changed under the event's lock: the thread
// compares it with the count its last step saw and starts waiting in one step under that lock,
// so a request is either seen by that comparison or finds the thread waiting; never lost in
// between (lost, it would leave the thread asleep until its next expiry, at a low speed factor
// many minutes away).
void wakeThread(Scheduler* s) {
    lockORVAExclusive(&s->wakeEvent);
    s->wakeEvent.value.fetch_add(1);
    unlockORVAExclusive(&s->wakeEvent);
    signalORVAEvent(&s->wakeEvent);
}

// Waits until `deadline` (wall clock) or a wake-up request. The length of the wait is fixed
// when it starts, so a jump of the wall clock during the wait neither shortens nor stretches it;
// the step that follows notices the jump.
// `seen` is the request count the last step saw, so a request made since then is not lost.
void waitForWake(Scheduler* s, const ORVATimeValue& deadline, int32_t seen) {
    int64_t us = toUs(deadline) - nowUs();
    if (us <= 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    std::unique_lock<std::shared_mutex> held(s->wakeEvent.lock.lock);
    s->wakeEvent.condition.wait_until(held, until, [&] { return s->wakeEvent.value.load() != seen; });
}

uint32_t schedulerThread(void* argument) {
    Scheduler* s = static_cast<Scheduler*>(argument);
    if (s->highPriority > 0) raiseORVAThreadPriority();
    SchedulerLoop loop{};
    if (beginSchedulerLoop(s, &loop) != 0) return 0;
    do {
        waitForWake(s, loop.deadline, loop.wakeSeen);
    } while (stepScheduler(s, &loop) == 1);
    return 0;
}

bool nullScheduler(const Scheduler* s) {
    if (s != nullptr) return false;
    CS_ARGCHECK_TRACE(kSchedulerSource);
    return true;
}

}  // namespace

int initScheduler(Scheduler* s) {
    if (nullScheduler(s)) return -1;
    for (SchedulerTimer*& t : s->timers) t = nullptr;
    s->speedFactor = 1.0f;
    s->baseTime = ORVATimeValue{};
    s->currentInterval = -1;
    s->scheduledMs = 0.0f;
    s->state = SCHEDULER_RUNNING;
    s->highPriority = 0;
    s->catchUpLimitUs = 0;
    s->pausedWaitUs = 0;
    s->retired.clear();
    if (initORVARecursiveMutex(&s->mutex) != 0 || s->mutex == nullptr) return -1;
    return initORVAEvent(&s->wakeEvent);
}

int destroyScheduler(Scheduler* s) {
    if (nullScheduler(s)) return -1;
    int result = 0;
    {
        Hold hold(s);
        if (!hold.ok()) result = -1;
        s->currentInterval = -1;
        s->speedFactor = 1.0f;
        s->state = SCHEDULER_RUNNING;
        s->scheduledMs = 0.0f;
        for (SchedulerTimer*& t : s->timers) {
            if (t != nullptr) {
                result |= destroyORVAEvent(&t->event);
                delete t;
                t = nullptr;
            }
        }
        for (SchedulerTimer* t : s->retired) delete t;
        s->retired.clear();
    }
    result |= destroyORVARecursiveMutex(&s->mutex) != 0 ? 0 : -1;
    return result;
}

SchedulerTimer* addSchedulerTimer(Scheduler* s, int32_t slot, const char* name, int32_t oneShot, int32_t period,
                                  int32_t phase) {
    if (s == nullptr || name == nullptr || slot >= SCHEDULER_TIMER_SLOTS || period <= 0) {
        CS_ARGCHECK_TRACE(kSchedulerSource);
        return nullptr;
    }
    SchedulerTimer* timer = new (std::nothrow) SchedulerTimer{};
    if (timer == nullptr) return nullptr;
    std::strncpy(timer->name, name, sizeof timer->name - 1);
    timer->tickCount = 0;
    timer->oneShot = oneShot;
    timer->period = period;
    timer->phase = phase;
    timer->remaining = static_cast<int32_t>((static_cast<int64_t>(phase) + 50) % period);
    initORVAEvent(&timer->event);

    Hold hold(s);
    if (!hold.ok()) {
        delete timer;
        return nullptr;
    }
    if (slot < 0 || s->timers[slot] != nullptr) {
        slot = -1;
        for (int32_t i = 0; i < SCHEDULER_TIMER_SLOTS && slot < 0; ++i) {
            if (s->timers[i] == nullptr) slot = i;
        }
        if (slot < 0) {
            delete timer;
            return nullptr;
        }
    }
    s->timers[slot] = timer;
    if (s->currentInterval != -1) {
        // Align the new countdown with the wait in progress: the thread will subtract the whole
        // currentInterval when it wakes, of which only `elapsed` has passed for this timer.
        int64_t waitEnd = toUs(s->baseTime) + toReal(s->currentInterval, s->speedFactor);
        int32_t left = clamp32(waitEnd - nowUs());
        double leftScheduled = static_cast<double>(left) * s->speedFactor;
        int32_t elapsed = s->currentInterval - clamp32(static_cast<int64_t>(leftScheduled));
        int32_t unaligned = timer->remaining;
        timer->remaining += elapsed;
        if (unaligned < leftScheduled) {
            // Due before the wait ends: end the wait now and count only the elapsed part.
            s->currentInterval = elapsed;
            wakeThread(s);
        }
    }
    return timer;
}

SchedulerTimer* getSchedulerTimer(Scheduler* s, int32_t slot) {
    if (nullScheduler(s)) return nullptr;
    if (slot < 0 || slot >= SCHEDULER_TIMER_SLOTS) return nullptr;
    Hold hold(s);
    return s->timers[slot];
}

int armScheduler(Scheduler* s) {
    if (nullScheduler(s)) return -1;
    Hold hold(s);
    if (!hold.ok()) return -1;
    int32_t smallest = kNoTimer;
    for (SchedulerTimer* t : s->timers) {
        if (t != nullptr) smallest = std::min(smallest, t->remaining);
    }
    s->currentInterval = smallest == kNoTimer ? 0 : smallest;
    s->baseTime = fromUs(nowUs());
    return 0;
}

int beginSchedulerLoop(Scheduler* s, SchedulerLoop* loop) {
    if (nullScheduler(s) || loop == nullptr) return -1;
    if (armScheduler(s) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSchedulerSource) << "Scheduler is not properly set up, Quitting ..... ";
        return -1;
    }
    Hold hold(s);
    loop->lag = 0;
    loop->deadline = s->baseTime;
    loop->wakeSeen = s->wakeEvent.value.load();
    return 0;
}

int stepScheduler(Scheduler* s, SchedulerLoop* loop) {
    if (nullScheduler(s) || loop == nullptr) return -1;
    Hold hold(s);
    if (!hold.ok()) return -1;
    // Read under the lock the state changes are made under (they request a wake-up after it).
    loop->wakeSeen = s->wakeEvent.value.load();
    if (s->state == SCHEDULER_STOPPED) {
        // Every consumer gets one more expiry so none stays blocked; the timers stay in place.
        for (SchedulerTimer* t : s->timers) {
            if (t != nullptr) expire(t);
        }
        return 0;
    }
    int64_t now = nowUs();
    if (s->state != SCHEDULER_RUNNING) {
        // Paused: the base follows the wall clock and the countdowns stand still.
        s->baseTime = fromUs(now);
        loop->deadline = fromUs(now + (s->pausedWaitUs > 0 ? s->pausedWaitUs : kIdleIntervalUs));
        loop->lag = loop->lag > kIdleIntervalUs ? loop->lag - kIdleIntervalUs : 0;
        return 1;
    }

    int32_t next = kNoTimer;
    int32_t shortestPeriod = kNoTimer;  // of the periodic timers left after this step
    for (SchedulerTimer*& t : s->timers) {
        if (t == nullptr) continue;
        t->remaining -= s->currentInterval;
        if (t->remaining <= 0) {
            expire(t);
            if (t->oneShot) {
                s->retired.push_back(t);
                t = nullptr;
                continue;
            }
            t->remaining = t->period;
        }
        next = std::min(next, t->remaining);
        shortestPeriod = std::min(shortestPeriod, t->period);
    }
    int64_t base = toUs(s->baseTime) + toReal(s->currentInterval, s->speedFactor);
    s->scheduledMs += static_cast<float>(s->currentInterval) / 1000.0f;
    if (next == kNoTimer) {
        next = kIdleIntervalUs;
        base = now;
        loop->lag = 0;
    }
    int32_t offset = clamp32(now - base);  // how far the wall clock is ahead of the schedule
    if (offset < -kClockJumpUs || offset > kClockJumpUs) {
        base = now;
        loop->lag = 0;
        int32_t held = 0;
        if (schedulerWarningPermitted(now, &held)) {
            CSLOG(com_kelmo::CSLOG_WARNING, kSchedulerSource)
                << "Huge difference between scheduler expected time and real world clock time detected! Computer "
                   "slept or clock changed??"
                << heldText(held);
        }
    } else if (s->catchUpLimitUs > 0) {
        // Keep the grid: a deadline already past makes the next wait end at once, so the
        // intervals that fell due while the thread was late expire back to back.
        loop->lag = 0;
        if (offset > s->catchUpLimitUs) {
            base = now;
            int32_t held = 0;
            if (schedulerWarningPermitted(now, &held)) {
                CSLOG(com_kelmo::CSLOG_WARNING, kSchedulerSource)
                    << "Scheduler " << static_cast<void*>(s) << " was " << offset / 1000
                    << " ms behind the wall clock, more than the " << s->catchUpLimitUs / 1000
                    << " ms it makes up: " << offset / 1000 << " ms let slip" << heldText(held);
            }
        }
    } else {
        // The interval is one period of the fastest timer. A timer whose phase cuts that period
        // into shorter waits (the patient's 8 ms phase cuts 12 ms into 8 + 4) must change neither
        // how late a wake-up may be before time is skipped nor how much of it is owed: with the
        // next wait instead, a wake-up 1 ms late before a 4 ms wait would already skip time, and
        // one more than 4 ms late would put the schedule behind the wall clock for good.
        const int32_t interval = std::max(next, shortestPeriod == kNoTimer ? next : shortestPeriod);
        offset -= toReal(interval / 4, s->speedFactor);
        if (offset > 0) {
            // More than a quarter interval behind: skip the lost time instead of a burst of ticks
            // (no timer can fall due twice: the quarter is below every period). Up to one
            // interval is owed and paid back.
            loop->lag = std::min(loop->lag + std::min(offset, toReal(interval, s->speedFactor)), kMaxLagUs);
            base += offset;
        } else if (loop->lag > 0) {
            int32_t step = std::min(next / 20, loop->lag);
            base -= step;
            loop->lag -= step;
        }
    }
    s->baseTime = fromUs(base);
    loop->deadline = fromUs(base + toReal(next, s->speedFactor));
    s->currentInterval = next;
    return 1;
}

namespace {
int startInState(ORVAThreadHandle* thread, Scheduler* s, int32_t state) {
    if (nullScheduler(s)) return -1;
    CSLOG(com_kelmo::CSLOG_INFO, kSchedulerSource) << "Starting scheduler..." << static_cast<void*>(s);
    {
        Hold hold(s);
        s->state = state;
    }
    int result = startORVANamedThread(thread, schedulerThread, s, "scheduler");
    CSLOG(com_kelmo::CSLOG_INFO, kSchedulerSource) << "Scheduler started..." << static_cast<void*>(s);
    return result;
}
}  // namespace

int startScheduler(ORVAThreadHandle* thread, Scheduler* s) { return startInState(thread, s, SCHEDULER_RUNNING); }

int startSchedulerPaused(ORVAThreadHandle* thread, Scheduler* s) { return startInState(thread, s, SCHEDULER_PAUSED); }

int stopScheduler(Scheduler* s) {
    if (nullScheduler(s)) return -1;
    CSLOG(com_kelmo::CSLOG_INFO, kSchedulerSource) << "Stopping scheduler... " << static_cast<void*>(s);
    {
        Hold hold(s);
        s->state = SCHEDULER_STOPPED;
        // The thread may sleep until its next expiry or a long paused look: one scaled period,
        // minutes for a slowed patient. The stop ends that sleep; the step then gives every timer
        // its last expiry and the thread returns.
        wakeThread(s);
    }
    CSLOG(com_kelmo::CSLOG_INFO, kSchedulerSource) << "Scheduler stopped " << static_cast<void*>(s);
    return 0;
}

int pauseScheduler(Scheduler* s) {
    if (nullScheduler(s)) return -1;
    Hold hold(s);
    s->state = SCHEDULER_PAUSED;
    return 0;
}

int resumeScheduler(Scheduler* s) {
    if (nullScheduler(s)) return -1;
    Hold hold(s);
    if (s->state == SCHEDULER_REARM && armScheduler(s) != 0) return -1;
    if (s->state == SCHEDULER_PAUSED && s->pausedWaitUs > 0) {
        // The paused look may be long past: the grid restarts now.
        s->baseTime = fromUs(nowUs());
    }
    const bool wasRunning = s->state == SCHEDULER_RUNNING;
    s->state = SCHEDULER_RUNNING;
    if (!wasRunning && s->pausedWaitUs > 0) wakeThread(s);
    return 0;
}

int setSchedulerSpeedFactor(Scheduler* s, float factor) {
    if (nullScheduler(s)) return -1;
    if (!(factor > 0.0f) || !std::isfinite(factor)) {
        CS_ARGCHECK_TRACE(kSchedulerSource);
        return -1;
    }
    int result = -1;
    {
        Hold hold(s);
        if (s->state == SCHEDULER_RUNNING) {
            if (s->currentInterval > 0 && factor != s->speedFactor) {
                // The wait in progress was timed at the old speed: after a slow-down to a tiny
                // factor it may last minutes, and a speed-up would only take effect after it. As
                // for a timer added mid-wait, end the wait now and count only the scheduled part
                // that has passed; the base is put where that part ends at the new speed, so the
                // step that follows is on time and the rest of the schedule runs at the new speed.
                const int64_t now = nowUs();
                const int64_t waitEnd = toUs(s->baseTime) + toReal(s->currentInterval, s->speedFactor);
                const int64_t left = waitEnd - now;
                if (left > 0) {
                    const double leftScheduled = static_cast<double>(left) * s->speedFactor;
                    const int32_t elapsed =
                        std::clamp(s->currentInterval - clamp32(static_cast<int64_t>(leftScheduled)), 0,
                                   s->currentInterval);
                    s->currentInterval = elapsed;
                    s->baseTime = fromUs(now - toReal(elapsed, factor));
                    wakeThread(s);
                }
            }
            s->speedFactor = factor;
            result = 0;
        }
    }
    CSLOG(com_kelmo::CSLOG_INFO, kSchedulerSource) << "Patient Speed Factor changed to " << factor;
    return result;
}

float getSchedulerSpeedFactor(Scheduler* s) {
    if (nullScheduler(s)) return -1.0f;
    Hold hold(s);
    return s->speedFactor;
}

double getSchedulerClock(Scheduler* s) {
    if (nullScheduler(s)) return -1.0;
    Hold hold(s);
    if (!hold.ok()) return -1.0;
    if (s->scheduledMs == 0.0f) return 0.0;
    int64_t elapsed = std::min<int64_t>(nowUs() - toUs(s->baseTime), s->currentInterval);
    return static_cast<double>(s->speedFactor) * static_cast<double>(elapsed) / 1000000.0 +
           static_cast<double>(s->scheduledMs) / 1000.0;
}

int getSchedulerStatus(Scheduler* s, SchedulerStatus* status) {
    if (nullScheduler(s) || status == nullptr) return -1;
    Hold hold(s);
    if (!hold.ok()) return -1;
    *status = SchedulerStatus{};
    for (int i = 0; i < SCHEDULER_TIMER_SLOTS; ++i) {
        const SchedulerTimer* t = s->timers[i];
        if (t == nullptr) continue;
        status->timers[i].tickCount = t->tickCount;
        status->timers[i].remaining = t->remaining;
    }
    status->scheduledMs = s->scheduledMs;
    status->currentInterval = s->currentInterval;
    return 0;
}

bool schedulerWarningPermitted(int64_t now, int32_t* heldBefore) {
    std::lock_guard guard(g_warningMutex);
    if (heldBefore != nullptr) *heldBefore = 0;
    if (g_warningLines == 0 || now - g_warningWindowStart >= SCHEDULER_WARNING_WINDOW_US ||
        now < g_warningWindowStart) {
        g_warningWindowStart = now;
        g_warningLines = 0;
    }
    if (g_warningLines >= SCHEDULER_WARNINGS_PER_WINDOW) {
        ++g_warningHeld;
        return false;
    }
    ++g_warningLines;
    if (heldBefore != nullptr) *heldBefore = g_warningHeld;
    g_warningHeld = 0;
    return true;
}
