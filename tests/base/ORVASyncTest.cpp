#include "CSMutex.h"
#include "ORVASync.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

TEST(ORVARecursiveMutex, RecursionAndOwnership) {
    ORVARecursiveMutex m = nullptr;
    ASSERT_EQ(initORVARecursiveMutex(&m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lockORVARecursiveMutex(&m), 0);
    EXPECT_EQ(lockORVARecursiveMutex(&m), 0);

    std::atomic<bool> got{false};
    std::thread other([&] {
        EXPECT_EQ(lockORVARecursiveMutex(&m), 0);
        got = true;
        // Not the owner any more after this unlock; a second unlock fails.
        EXPECT_NE(unlockORVARecursiveMutex(&m), 0);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    EXPECT_NE(unlockORVARecursiveMutex(&m), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());  // still held once
    EXPECT_NE(unlockORVARecursiveMutex(&m), 0);
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(unlockORVARecursiveMutex(&m), 0);  // not owned
    EXPECT_NE(destroyORVARecursiveMutex(&m), 0);
    EXPECT_EQ(lockORVARecursiveMutex(nullptr), -1);
}

TEST(ORVARecursiveMutex, AbandonedOwnerGives16) {
    ORVARecursiveMutex m = nullptr;
    ASSERT_EQ(initORVARecursiveMutex(&m), 0);
    std::thread([&] { EXPECT_EQ(lockORVARecursiveMutex(&m), 0); }).join();  // ends holding it
    EXPECT_EQ(lockORVARecursiveMutex(&m), ORVA_MUTEX_ABANDONED);
    EXPECT_EQ(lockORVARecursiveMutex(&m), 0);  // owned and usable again
    EXPECT_NE(unlockORVARecursiveMutex(&m), 0);
    EXPECT_NE(unlockORVARecursiveMutex(&m), 0);
    destroyORVARecursiveMutex(&m);
}

TEST(UtilsMutex, AbandonedAndBadUnlockAreLogged) {
    LogCapture capture;
    testing::internal::CaptureStderr();
    com_kelmo::utils::Mutex mutex;
    std::thread([&] { EXPECT_EQ(mutex.lock(), 0); }).join();
    EXPECT_EQ(mutex.lock(), 1);
    EXPECT_EQ(mutex.unlock(), 0);
    EXPECT_EQ(mutex.unlock(), 2);  // not owned any more
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.count("|ERROR  |CSMutex"), 2);
    EXPECT_EQ(capture.count("Mutex lock failed, ERROR code: WAIT_ABANDONED"), 1);
    EXPECT_EQ(capture.count("Mutex unlock failed, ERROR code: ERR_UNKNOWN"), 1);
    EXPECT_NE(err.find("WAIT_ABANDONED"), std::string::npos);
}

TEST(ORVAEvent, WaitResults) {
    ORVAEvent ev;
    ASSERT_EQ(initORVAEvent(&ev), 0);
    EXPECT_EQ(getORVAEventValue(&ev), -1);

    // A deadline in the past times out after about a millisecond.
    ORVADeadline past{};
    ORVATimeValue now{};
    getORVATime(&now);
    past.seconds = now.seconds - 10;
    lockORVAExclusive(&ev);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitORVAEventUntil(&ev, &past), ORVA_WAIT_TIMEOUT);
    // 999 microseconds truncate to a zero-millisecond wait.
    EXPECT_EQ(waitORVAEventUs(&ev, 999), ORVA_WAIT_TIMEOUT);
    unlockORVAExclusive(&ev);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // Signalled while waiting: woken with 0 and the value seen.
    std::thread signaller([&] {
        std::this_thread::sleep_for(30ms);
        lockORVAExclusive(&ev);
        setORVAEventValue(&ev, 5);
        unlockORVAExclusive(&ev);
        signalORVAEvent(&ev);
    });
    lockORVAExclusive(&ev);
    int rc = 0;
    while (getORVAEventValue(&ev) != 5 && rc == 0) rc = waitORVAEventUs(&ev, 30000000);
    unlockORVAExclusive(&ev);
    signaller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getORVAEventValue(&ev), 5);

    ORVADeadline d{};
    EXPECT_EQ(waitORVAEventUntil(nullptr, &d), -1);
    EXPECT_EQ(waitORVAEventUntil(&ev, nullptr), -1);
    EXPECT_EQ(destroyORVAEvent(&ev), 0);
}

TEST(ORVAEvent, BroadcastWakesAll) {
    ORVAEvent ev;
    initORVAEvent(&ev);
    setORVAEventValue(&ev, 0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            lockORVAExclusive(&ev);
            while (getORVAEventValue(&ev) == 0) waitORVAEventUs(&ev, 1000000);
            unlockORVAExclusive(&ev);
            woken++;
        });
    }
    std::this_thread::sleep_for(20ms);
    lockORVAExclusive(&ev);
    setORVAEventValue(&ev, 1);
    unlockORVAExclusive(&ev);
    broadcastORVAEvent(&ev);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(ORVARWLock, ReadersShareWritersExclude) {
    ORVARWLock rw;
    ASSERT_EQ(initORVARWLock(&rw), 0);
    EXPECT_EQ(readLockORVARWLock(&rw), 0);
    EXPECT_EQ(readLockORVARWLock(&rw), 0);
    EXPECT_EQ(rw.readers.load(), 2);
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        writeLockORVARWLock(&rw);
        wrote = true;
        EXPECT_EQ(rw.readers.load(), 0);
        writeUnlockORVARWLock(&rw);
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(wrote.load());
    readUnlockORVARWLock(&rw);
    readUnlockORVARWLock(&rw);
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_EQ(writeLockORVARWLock(nullptr), 0);
    EXPECT_EQ(readLockORVARWLock(nullptr), 0);
    EXPECT_EQ(readUnlockORVARWLock(nullptr), 0);
    EXPECT_EQ(resetORVARWLockReaders(nullptr), -1);
}

// A long sleep returns once its owner stops, whether the stop comes before the sleep starts or
// during it; a sleep that runs its time out while running reports running.
TEST(ORVAStopSleep, AStopEndsTheSleepAndATimedOutSleepReportsRunning) {
    {
        ORVAStopSleep sleep;
        std::atomic<uint8_t> running{1};
        EXPECT_TRUE(sleepORVAWhileRunning(&sleep, running, 1000));
        EXPECT_TRUE(sleepORVAWhileRunning(&sleep, running, 0));
        running.store(0);
        EXPECT_FALSE(sleepORVAWhileRunning(nullptr, running, 1000));
    }
    struct Shared {
        ORVAStopSleep sleep;
        std::atomic<uint8_t> running{1};
        std::atomic<int> result{-1};
        std::atomic<bool> entering{false};
    };
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped before the sleep" : "stopped during the sleep");
        auto shared = std::make_shared<Shared>();
        if (stopFirst) {
            shared->running.store(0);
            wakeORVAStopSleep(&shared->sleep);
        }
        std::thread sleeper([shared] {
            shared->entering = true;
            shared->result = sleepORVAWhileRunning(&shared->sleep, shared->running, 2000000000) ? 1 : 0;
        });
        if (!stopFirst) {
            while (!shared->entering.load()) std::this_thread::yield();
            shared->running.store(0);
            wakeORVAStopSleep(&shared->sleep);
        }
        // Generous: the sleep itself would last 33 minutes.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (shared->result.load() == -1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(shared->result.load(), 0);
        if (shared->result.load() == -1) {
            sleeper.detach();  // joining would block the program for the sleep's whole length
        } else {
            sleeper.join();
        }
    }
}

// A thread that sleeps until it is handed work: an unbounded sleep ends at a wake for work or
// at the stop, whether it came before the sleep began (none is lost) or during it. The wake is
// used up by the sleep it ends, and a timed sleep with nothing to do reports running.
TEST(ORVAStopSleep, ASleepUntilWorkEndsAtTheWorkOrTheStopAndLosesNeither) {
    {
        ORVAStopSleep sleep;
        std::atomic<uint8_t> running{1};
        EXPECT_TRUE(sleepORVAUntilWork(&sleep, running, 1000));
        EXPECT_TRUE(sleepORVAUntilWork(&sleep, running, 0));
        running.store(0);
        EXPECT_FALSE(sleepORVAUntilWork(nullptr, running, -1));
    }
    struct Case {
        const char* name;
        bool work;         // a wake for work, else the stop
        bool beforeSleep;  // made before the sleeper begins
    };
    const Case cases[] = {
        {"work handed over before the sleep", true, true},
        {"work handed over during the sleep", true, false},
        {"stopped before the sleep", false, true},
        {"stopped during the sleep", false, false},
    };
    struct Shared {
        ORVAStopSleep sleep;
        std::atomic<uint8_t> running{1};
        std::atomic<int> result{-1};
        std::atomic<bool> entering{false};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = std::make_shared<Shared>();
        const auto wake = [&] {
            if (c.work) {
                wakeORVAStopSleepForWork(&shared->sleep);
            } else {
                shared->running.store(0);
                wakeORVAStopSleep(&shared->sleep);
            }
        };
        if (c.beforeSleep) wake();
        std::thread sleeper([shared] {
            shared->entering = true;
            shared->result = sleepORVAUntilWork(&shared->sleep, shared->running, -1) ? 1 : 0;
        });
        if (!c.beforeSleep) {
            while (!shared->entering.load()) std::this_thread::yield();
            wake();
        }
        // Generous: the sleep itself has no end.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (shared->result.load() == -1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(shared->result.load(), c.work ? 1 : 0);
        if (shared->result.load() == -1) {
            // Joining would block the program for ever; end the sleep for the detached thread.
            shared->running.store(0);
            wakeORVAStopSleep(&shared->sleep);
            sleeper.detach();
            continue;
        }
        sleeper.join();
        // The wake was used up: it does not end the next sleep too.
        EXPECT_EQ(shared->sleep.workWanted.load(), 0);
    }
}

// Many hand-overs in a row to a thread that goes back to sleep after each: every one is seen
// (a wake lost between the sleeper's last look and its sleep would leave it asleep for ever).
TEST(ORVAStopSleep, EveryHandOverWakesASleeperThatLooksThenSleeps) {
    ORVAStopSleep sleep;
    std::atomic<uint8_t> running{1};
    std::atomic<int> handed{0}, done{0};
    std::thread worker([&] {
        while (sleepORVAUntilWork(&sleep, running, -1)) {
            // Takes all work that is there, as a housekeeper's pass does.
            done.store(handed.load());
        }
    });
    constexpr int kRounds = 500;
    int missed = 0;
    for (int i = 1; i <= kRounds && missed == 0; ++i) {
        handed.store(i);
        wakeORVAStopSleepForWork(&sleep);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (done.load() < i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (done.load() < i) missed = i;
    }
    EXPECT_EQ(missed, 0) << "a hand-over was not seen";
    running.store(0);
    wakeORVAStopSleep(&sleep);
    worker.join();
}
