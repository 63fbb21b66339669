// The per-sender limit of repeated WARNINGs, on a driven clock: what a window held back is due
// when that window ends, its flusher is woken when the window first holds a line back, and the
// flush says it then (not before, and not at some later pass).
#include "ORVARateLimit.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace orva_rate_limit_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_nowNs{0};
Clock::time_point drivenNow() { return Clock::time_point(std::chrono::nanoseconds(g_nowNs.load())); }

class RateLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Whatever another limit of the process held is said first: only this test's lines are held.
        flushORVASenderRateLimits(true);
        g_nowNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(1h).count());
        setORVARateLimitClock(drivenNow);
    }
    void TearDown() override { setORVARateLimitClock(nullptr); }
    static void advance(Clock::duration d) {
        g_nowNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
    LogCapture log;
};

int g_wakes = 0;
void countWake(void*) { ++g_wakes; }

}  // namespace

// Senders whose floods begin at different moments: each one's count is due at the end of its own
// window, said by the flush then and only then, with the last held line and the number held.
TEST_F(RateLimitTest, AHeldCountIsDueAndSaidWhenItsWindowEnds) {
    constexpr auto kWindow = 10s;
    ORVASenderRateLimit limit("RateLimitTest", 2, kWindow);
    struct Case {
        const char* sender;
        Clock::duration startsAfter;  // after the previous sender's flood
        int occurrences;
    };
    const Case cases[] = {
        {"10.0.0.1", 0s, 7},
        {"10.0.0.2", 3s, 3},
        {"10.0.0.3", 2500ms, 12},
    };
    std::vector<Clock::duration> windowEnds;
    Clock::duration at{};
    for (const Case& k : cases) {
        advance(k.startsAfter);
        at += k.startsAfter;
        for (int i = 0; i < k.occurrences; ++i) {
            int64_t held = 0;
            limit.due(k.sender, std::string("refused ") + k.sender + " #" + std::to_string(i), &held);
        }
        windowEnds.push_back(at + kWindow);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.sender);
        const Clock::duration left = windowEnds[i] - at;
        EXPECT_EQ(orvaSenderRateLimitsNextFlushUs(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
        // A millisecond before the window ends, nothing of this sender is said.
        advance(left - 1ms);
        log.clear();
        flushORVASenderRateLimits();
        EXPECT_EQ(log.count(k.sender), 0);
        EXPECT_EQ(orvaSenderRateLimitsNextFlushUs(), 1000);
        advance(1ms);
        at = windowEnds[i];
        EXPECT_EQ(orvaSenderRateLimitsNextFlushUs(), 0);
        flushORVASenderRateLimits();
        // The flushed line stands for itself; the bracket counts the others held with it.
        const int held = k.occurrences - 2;
        std::string said = std::string("refused ") + k.sender + " #" + std::to_string(k.occurrences - 1);
        if (held > 1) said += " [" + std::to_string(held - 1) + " more]";
        EXPECT_EQ(log.count(said), 1) << "lines:\n" << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(orvaSenderRateLimitsNextFlushUs(), -1);
}

// A flusher asleep is woken when a window first holds a line back (its sleep is then cut to that
// window's end); lines that are logged wake nobody, and a removed wake is not called.
TEST_F(RateLimitTest, AWindowsFirstHeldLineWakesTheFlusher) {
    ORVASenderRateLimit limit("RateLimitTest", 2, 10s);
    g_wakes = 0;
    const int token = addORVASenderRateLimitWake(countWake, nullptr);
    ASSERT_NE(token, 0);
    int64_t held = 0;
    EXPECT_TRUE(limit.due("10.0.0.9", "refused", &held));
    EXPECT_TRUE(limit.due("10.0.0.9", "refused", &held));
    EXPECT_EQ(g_wakes, 0);
    EXPECT_FALSE(limit.due("10.0.0.9", "refused", &held));
    EXPECT_GE(g_wakes, 1) << "the window's first held line woke no flusher";
    // The next window holds again: its first held line wakes again.
    advance(10s);
    flushORVASenderRateLimits();
    advance(10s);
    const int before = g_wakes;
    EXPECT_TRUE(limit.due("10.0.0.9", "refused", &held));
    EXPECT_TRUE(limit.due("10.0.0.9", "refused", &held));
    EXPECT_FALSE(limit.due("10.0.0.9", "refused", &held));
    EXPECT_GT(g_wakes, before);
    removeORVASenderRateLimitWake(token);
    const int removed = g_wakes;
    for (int i = 0; i < 3; ++i) limit.due("10.0.0.8", "refused", &held);
    EXPECT_EQ(g_wakes, removed);
}

}  // namespace orva_rate_limit_test
