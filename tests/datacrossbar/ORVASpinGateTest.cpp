/*
 * Checks the rules that decide whether a thread may busy-wait, mostly through pure functions fed
 * with fixed gaps and loads. A load record's text gives the runnable count, with -1 for unknown,
 * and that count feeds both the decision to start spinning and the one to keep the processor. Gap
 * samples are capped before they enter a running average, which stands in for the recent gap. The
 * last test uses the live spinner count and machine load, so it asserts just what holds under any
 * load.
 */
#include "ORVASpinGate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ORVASpinGate, SpinsOnShortGapsOrWhileAProcessorIsFree) {
    struct Case {
        const char* what;
        // Here spinners leaves out the caller, who needs a place of its own: 4 others + 3 spinners
        // + 1 fits 8 processors, 5 + 3 + 1 does not.
        int32_t recentUs, othersRunnable, spinners, processors;
        bool spins;
    };
    const Case cases[] = {
        {"gaps within the budget, machine full", 99, 40, 8, 8, true},
        {"gaps within the budget, load unknown", 0, -1, 0, 8, true},
        {"just past the budget, a processor free", 100, 3, 3, 8, true},
        {"room for exactly one more spinner", 500, 4, 3, 8, true},
        {"no room for one more spinner", 500, 5, 3, 8, false},
        {"machine loaded by others alone", 150, 8, 0, 8, false},
        {"load unknown past the budget", 150, -1, 0, 8, false},
        {"just inside the spare window", 999, 0, 0, 8, true},
        {"gaps past the spare window, machine idle", 1000, 0, 0, 8, false},
        {"one processor, our own spinner holds it", 200, 0, 1, 1, false},
        {"one processor, nobody else", 200, 0, 0, 1, true},
    };
    for (const Case& c : cases) {
        // With the budget fixed at 100, a gap of 99 spins whatever the load, 100 to 999 needs a
        // known load with room, and 1000 is refused even on an idle machine.
        EXPECT_EQ(orvaSpinAllowed(c.recentUs, 100, c.othersRunnable, c.spinners, c.processors), c.spins) << c.what;
    }
}

TEST(ORVASpinGate, KeepsItsProcessorOnlyWhileNoThreadWaitsForOne) {
    struct Case {
        const char* what;
        // Unlike the spin decision, spinners already includes the caller, so 4 + 4 on 8 processors
        // keeps and 5 + 4 gives way.
        int32_t othersRunnable, spinners, processors;
        bool keeps;
    };
    const Case cases[] = {
        {"idle machine, the caller the only spinner", 0, 1, 8, true},
        {"every processor busy, none waiting", 4, 4, 8, true},
        {"one thread more than processors", 5, 4, 8, false},
        {"others alone fill the machine", 8, 1, 8, false},
        {"load unknown", -1, 1, 8, false},
        {"one processor, the caller alone", 0, 1, 1, true},
        {"one processor shared with one other thread", 1, 1, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvaKeepProcessorAllowed(c.othersRunnable, c.spinners, c.processors), c.keeps) << c.what;
    }
}

TEST(ORVASpinGate, ReadsTheRunnableCountOfALoadRecord) {
    struct Case {
        const char* text;
        // A count of 0 is a valid reading, distinct from the -1 that closes the gate past the
        // budget.
        int32_t runnable;
    };
    const Case cases[] = {
        {"0.50 0.40 0.30 3/456 789\n", 3},
        {"12.01 9.87 6.54 17/1203 44021", 17},
        {"0.00 0.00 0.00 0/1 1", 0},
        {"0.50 0.40 0.30 3 456", -1},        // no slash
        {"0.50 0.40 0.30 /456 789", -1},     // no count
        {"0.50 0.40 0.30 -3/456 789", -1},   // negative
        {"0.50 0.40", -1},                    // cut short
        {"", -1},
        {"0.50 0.40 0.30 99999999999/4 1", -1},  // absurd count
    };
    for (const Case& c : cases) EXPECT_EQ(orvaParseRunnable(c.text), c.runnable) << c.text;
    EXPECT_EQ(orvaParseRunnable(nullptr), -1);
}

TEST(ORVASpinGate, SamplesAreCappedSoOneStallDoesNotShutTheGateForLong) {
    EXPECT_EQ(orvaSpinSample(-5, 100), 0);
    EXPECT_EQ(orvaSpinSample(37, 100), 37);
    // The input exceeds 32 bits, so the cap has to apply before the value is narrowed.
    EXPECT_EQ(orvaSpinSample(int64_t{1} << 40, 100), 100 * ORVA_SPIN_SAMPLE_BUDGETS);
    // An idle stream's average (every sample at the cap) stays outside the spare window, so an
    // idle path never spins however free the machine is.
    EXPECT_FALSE(orvaSpinAllowed(orvaSpinSample(5000000, 100) - 1, 100, 0, 0, 64));
    // A running average (weight 1/8) of short gaps hit by one stall stays in the window.
    int32_t average = 20;
    // Uncapped, this one stall would lift the average from 20 to 625017, far outside the window.
    average += (orvaSpinSample(5000000, 100) - average) / 8;
    EXPECT_TRUE(orvaSpinAllowed(average, 100, 0, 0, 8));
    // The same average is refused on a full machine, which shows the stall did push it past the
    // budget of 100.
    EXPECT_FALSE(orvaSpinAllowed(average, 100, 8, 0, 8));
}

TEST(ORVASpinGate, SpinnersAreCountedWhileTheyHoldTheScope) {
    // Counts are compared with this starting value, so the test does not depend on it being zero.
    const int32_t before = orvaSpinnersNow();
    {
        const ORVASpinning a;
        {
            const ORVASpinning b;
            EXPECT_EQ(orvaSpinnersNow(), before + 2);
        }
        EXPECT_EQ(orvaSpinnersNow(), before + 1);
    }
    EXPECT_EQ(orvaSpinnersNow(), before);
    // Whatever the machine does, gaps within the budget spin and gaps past the spare window do not.
    EXPECT_TRUE(mayORVASpin(10, 100));
    EXPECT_FALSE(mayORVASpin(100 * ORVA_SPIN_SPARE_BUDGETS, 100));
}

}  // namespace
