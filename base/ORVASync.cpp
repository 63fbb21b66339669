/*
 * Provides the recursive mutexes, events, reader-writer locks and stoppable sleeps that threads
 * here use to wait for each other. An event joins a lock, a condition and an atomic value: the
 * caller locks it, waits, and still holds the lock afterwards. The stop sleeps instead take their
 * own lock and test flags under it, so a wake sent just before the sleep still counts.
 */
#include "ORVASync.h"

#include <chrono>
#include <mutex>

int initORVARecursiveMutex(ORVARecursiveMutex* slot) {
    if (slot == nullptr) return -1;
    *slot = platform::createRecursiveMutex();
    return 0;
}

// Returns 1 when a mutex was destroyed and 0 when there was none; clearing the slot makes a second
// call harmless.
int destroyORVARecursiveMutex(ORVARecursiveMutex* slot) {
    if (slot == nullptr || *slot == nullptr) return 0;
    platform::destroyRecursiveMutex(*slot);
    *slot = nullptr;
    return 1;
}

int lockORVARecursiveMutex(ORVARecursiveMutex* slot) {
    if (slot == nullptr) return -1;
    switch (platform::lockRecursiveMutex(*slot)) {
        case platform::MUTEX_OK: return 0;
        case platform::MUTEX_ABANDONED: return ORVA_MUTEX_ABANDONED;
        default: return -1;
    }
}

int unlockORVARecursiveMutex(ORVARecursiveMutex* slot) {
    if (slot == nullptr) return 0;
    return platform::unlockRecursiveMutex(*slot) ? 1 : 0;
}

int lockORVAExclusive(ORVASRWLock* lock) {
    if (lock == nullptr) return -1;
    lock->lock.lock();
    return 0;
}

int unlockORVAExclusive(ORVASRWLock* lock) {
    if (lock == nullptr) return -1;
    lock->lock.unlock();
    return 0;
}

int lockORVAExclusive(ORVAEvent* event) { return event == nullptr ? -1 : lockORVAExclusive(&event->lock); }
int unlockORVAExclusive(ORVAEvent* event) { return event == nullptr ? -1 : unlockORVAExclusive(&event->lock); }

int initORVAEvent(ORVAEvent* event) {
    if (event == nullptr) return -1;
    event->value.store(-1);
    return 0;
}

int destroyORVAEvent(ORVAEvent* event) { return event == nullptr ? -1 : 0; }

int32_t getORVAEventValue(ORVAEvent* event) { return event == nullptr ? -1 : event->value.load(); }

// Storing a value wakes nobody; waiters need a signal or broadcast as well.
int setORVAEventValue(ORVAEvent* event, int32_t value) {
    if (event == nullptr) return -1;
    event->value.store(value);
    return 0;
}

namespace {
int waitMs(ORVAEvent* event, int64_t ms) {
    // The caller holds the lock; adopt it for the wait and hand it back held.
    std::unique_lock<std::shared_mutex> held(event->lock.lock, std::adopt_lock);
    std::cv_status st = event->condition.wait_for(held, std::chrono::milliseconds(ms));
    // Without this the destructor of held would unlock the mutex the caller still expects to own.
    held.release();
    // A condition can also wake spuriously, so 0 doesn't prove a signal and the caller has to
    // check its own state again.
    return st == std::cv_status::timeout ? ORVA_WAIT_TIMEOUT : 0;
}
}  // namespace

int waitORVAEventUntil(ORVAEvent* event, const ORVADeadline* deadline) {
    if (event == nullptr || deadline == nullptr) return -1;
    ORVATimeValue now{};
    getORVATime(&now);
    // With the deadline at 10 s 500000000 ns and now at 9 s 800000 us, this is 1000 - 300 = 700
    // ms.
    int64_t ms = (deadline->seconds - now.seconds) * 1000 +
                 (static_cast<int64_t>(deadline->nanoseconds / 1000) - now.microseconds) / 1000;
    // A deadline already passed still gives a 1 ms wait, during which the lock is let go.
    if (ms < 0) ms = 1;
    return waitMs(event, ms);
}

int waitORVAEventUs(ORVAEvent* event, int32_t us) {
    if (event == nullptr) return -1;
    // Whole milliseconds only: 2500 us waits 2 ms and 999 us waits 0. A negative time means no
    // wait, not an endless one.
    return waitMs(event, us < 0 ? 0 : us / 1000);
}

int signalORVAEvent(ORVAEvent* event) {
    if (event == nullptr) return -1;
    event->condition.notify_one();
    return 0;
}

int broadcastORVAEvent(ORVAEvent* event) {
    if (event == nullptr) return -1;
    event->condition.notify_all();
    return 0;
}

int initORVARWLock(ORVARWLock* rw) {
    if (rw == nullptr) return -1;
    rw->readers.store(0);
    rw->value.store(-1);
    return 0;
}

int writeLockORVARWLock(ORVARWLock* rw) {
    if (rw == nullptr) return 0;
    rw->lock.lock.lock();
    // The count is only kept beside the lock; exclusion comes from the mutex itself.
    rw->readers.store(0);
    return 0;
}

int writeUnlockORVARWLock(ORVARWLock* rw) {
    if (rw == nullptr) return -1;
    rw->readers.store(0);
    rw->lock.lock.unlock();
    return 0;
}

int readLockORVARWLock(ORVARWLock* rw) {
    if (rw == nullptr) return 0;
    rw->lock.lock.lock_shared();
    rw->readers.fetch_add(1);
    return 0;
}

int readUnlockORVARWLock(ORVARWLock* rw) {
    if (rw == nullptr) return 0;
    rw->lock.lock.unlock_shared();
    rw->readers.fetch_sub(1);
    return 0;
}

// Resets the count only and releases no lock.
int resetORVARWLockReaders(ORVARWLock* rw) {
    if (rw == nullptr) return -1;
    rw->readers.store(0);
    return 0;
}

// Returns true while running is still 1, whether the time ran out or not. A null sleep returns at
// once without sleeping.
bool sleepORVAWhileRunning(ORVAStopSleep* sleep, const std::atomic<uint8_t>& running, int32_t us) {
    if (sleep == nullptr) return running.load() == 1;
    std::unique_lock held(sleep->lock);
    // The flag is read under the lock the wake takes after clearing it: no wake is missed.
    sleep->condition.wait_for(held, std::chrono::microseconds(us > 0 ? us : 0), [&] { return running.load() != 1; });
    return running.load() == 1;
}

// Clear the running flag before calling. The brief lock waits out a sleeper that has tested the
// flag but not yet begun to wait, so the notification reaches it.
void wakeORVAStopSleep(ORVAStopSleep* sleep) {
    if (sleep == nullptr) return;
    { std::lock_guard held(sleep->lock); }
    sleep->condition.notify_all();
}

bool sleepORVAUntilWork(ORVAStopSleep* sleep, const std::atomic<uint8_t>& running, int32_t us) {
    if (sleep == nullptr) return running.load() == 1;
    std::unique_lock held(sleep->lock);
    // Both flags are read under the lock their wakes take after setting them: none is missed.
    const auto woken = [&] { return running.load() != 1 || sleep->workWanted.load() != 0; };
    // Negative means no time limit here, unlike in sleepORVAWhileRunning, where it means no wait.
    if (us < 0) {
        sleep->condition.wait(held, woken);
    } else {
        sleep->condition.wait_for(held, std::chrono::microseconds(us), woken);
    }
    // Requests made before this point merge into one and are used up. True is also returned after
    // a timeout, so it doesn't promise that there is work.
    sleep->workWanted.store(0);
    return running.load() == 1;
}

void wakeORVAStopSleepForWork(ORVAStopSleep* sleep) {
    if (sleep == nullptr) return;
    {
        std::lock_guard held(sleep->lock);
        // The flag stays set if nobody is sleeping, so the next sleepORVAUntilWork returns at
        // once.
        sleep->workWanted.store(1);
    }
    sleep->condition.notify_all();
}
