#include "ORVASync.h"
#include "ORVAWakeWord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(ORVAWakeWord, WaitResults) {
    ORVAWakeWord word;
    const uint32_t seen = readORVAWakeWord(&word);
    const struct {
        uint32_t seen;
        int32_t us;
        int result;
    } cases[] = {
        {seen + 1, 60000000, 0},  // already moved on: no sleep
        {seen, 0, ORVA_WAIT_TIMEOUT},
        {seen, -5, ORVA_WAIT_TIMEOUT},
        {seen, 2000, ORVA_WAIT_TIMEOUT},  // slept its time, nothing came
    };
    for (const auto& c : cases) EXPECT_EQ(waitORVAWakeWordUs(&word, c.seen, c.us), c.result) << c.seen << " " << c.us;
    EXPECT_EQ(wakeORVAWakeWord(&word), 0);
    EXPECT_EQ(readORVAWakeWord(&word), seen + 1);
    EXPECT_EQ(waitORVAWakeWordUs(&word, seen, 60000000), 0);
    EXPECT_EQ(waitORVAWakeWordUs(nullptr, 0, 1000), -1);
    EXPECT_EQ(wakeORVAWakeWord(nullptr), -1);
    EXPECT_EQ(readORVAWakeWord(nullptr), 0u);
}

// One wake ends every sleep on the word, and each sleeper sees what the waker stored before it.
// A sleeper that missed the wake would sleep its whole minute and report a time-out.
TEST(ORVAWakeWord, OneWakeEndsEverySleepAndShowsWhatWasStoredBeforeIt) {
    ORVAWakeWord word;
    std::atomic<int32_t> value{0};
    constexpr int kSleepers = 4;
    constexpr int kRounds = 50;
    for (int round = 1; round <= kRounds; ++round) {
        const uint32_t seen = readORVAWakeWord(&word);
        std::atomic<int> results[kSleepers];
        int32_t valuesSeen[kSleepers] = {};
        std::thread sleepers[kSleepers];
        for (int i = 0; i < kSleepers; ++i) {
            results[i].store(-2);
            sleepers[i] = std::thread([&, i] {
                results[i].store(waitORVAWakeWordUs(&word, seen, 60000000));
                valuesSeen[i] = value.load(std::memory_order_relaxed);
            });
        }
        // Some sleepers may not be asleep yet: the kernel's look at the word covers them.
        value.store(round, std::memory_order_relaxed);
        ASSERT_EQ(wakeORVAWakeWord(&word), 0);
        for (int i = 0; i < kSleepers; ++i) {
            sleepers[i].join();
            EXPECT_EQ(results[i].load(), 0) << "round " << round << " sleeper " << i;
            EXPECT_EQ(valuesSeen[i], round) << "round " << round << " sleeper " << i;
        }
    }
}
