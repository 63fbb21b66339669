// Locks and events of the module-style code: a recursive mutex kept in a handle slot, a bare
// reader/writer lock, ORVAEvent (lock + condition + value word) and ORVARWLock (an ORVAEvent
// taken shared or exclusive, with a reader count). A null record gives -1 unless said otherwise.
// Records holding these are value-initialised (new T{} or a member initialiser), never memset.
#pragma once

#include "ORVATime.h"
#include "Platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

// Result of an event wait that ran out of time.
constexpr int ORVA_WAIT_TIMEOUT = 138;
// Result of lockORVARecursiveMutex when the previous owner ended while holding it.
constexpr int ORVA_MUTEX_ABANDONED = 16;

typedef platform::RecursiveMutex* ORVARecursiveMutex;  // the handle slot holds this

struct ORVASRWLock {
    std::shared_mutex lock;
};

struct ORVAEvent {
    ORVASRWLock lock;
    std::condition_variable_any condition;
    std::atomic<int32_t> value{-1};  // the user's counter, state or flag
};

struct ORVARWLock : ORVAEvent {
    std::atomic<int32_t> readers{0};  // bookkeeping only; nothing here decides on it
};

int initORVARecursiveMutex(ORVARecursiveMutex* slot);
// Non-zero on success, 0 on failure.
int destroyORVARecursiveMutex(ORVARecursiveMutex* slot);
// 0 when owned, 16 when owned after an abandoning owner, -1 when not owned.
int lockORVARecursiveMutex(ORVARecursiveMutex* slot);
// Non-zero on success, 0 on failure (for example when the caller does not own it).
int unlockORVARecursiveMutex(ORVARecursiveMutex* slot);

int lockORVAExclusive(ORVASRWLock* lock);
int unlockORVAExclusive(ORVASRWLock* lock);
int lockORVAExclusive(ORVAEvent* event);
int unlockORVAExclusive(ORVAEvent* event);

int initORVAEvent(ORVAEvent* event);
int destroyORVAEvent(ORVAEvent* event);
int32_t getORVAEventValue(ORVAEvent* event);
int setORVAEventValue(ORVAEvent* event, int32_t value);
// Both waits are entered with the event's lock held exclusively by the caller; they release it
// while sleeping and hold it again on return. 0 woken, 138 time-out.
int waitORVAEventUntil(ORVAEvent* event, const ORVADeadline* deadline);
int waitORVAEventUs(ORVAEvent* event, int32_t us);
int signalORVAEvent(ORVAEvent* event);
int broadcastORVAEvent(ORVAEvent* event);

int initORVARWLock(ORVARWLock* rw);
int writeLockORVARWLock(ORVARWLock* rw);    // null ignored, 0
int writeUnlockORVARWLock(ORVARWLock* rw);
int readLockORVARWLock(ORVARWLock* rw);     // null ignored, 0
int readUnlockORVARWLock(ORVARWLock* rw);   // null ignored, 0
int resetORVARWLockReaders(ORVARWLock* rw);

// The sleep of a thread that does periodic work between sleeps while its owner's `running` flag
// is 1. The owner's stop clears the flag and then calls wakeORVAStopSleep, so the sleeper
// returns at once instead of looking at the flag in short steps (a stop needs no polling).
struct ORVAStopSleep {
    std::mutex lock;
    std::condition_variable condition;
    // Set by wakeORVAStopSleepForWork (under `lock`), cleared by the sleep it ends.
    std::atomic<uint8_t> workWanted{0};
};
// Sleeps `us` microseconds or until a wake finds `running` no longer 1; true while running.
bool sleepORVAWhileRunning(ORVAStopSleep* sleep, const std::atomic<uint8_t>& running, int32_t us);
// Called after `running` was cleared: a sleeper that saw it set is woken; a later one sees it clear.
void wakeORVAStopSleep(ORVAStopSleep* sleep);
// The sleep of a thread that has nothing to do until someone hands it work: as
// sleepORVAWhileRunning, and also ended by wakeORVAStopSleepForWork. `us` < 0 sleeps with no
// time-out. A wake for work made while the thread was busy (before this call) is not lost: the
// sleep returns at once and clears it. True while running.
bool sleepORVAUntilWork(ORVAStopSleep* sleep, const std::atomic<uint8_t>& running, int32_t us);
// Called after the work was made visible to the sleeper (e.g. put into its table).
void wakeORVAStopSleepForWork(ORVAStopSleep* sleep);
