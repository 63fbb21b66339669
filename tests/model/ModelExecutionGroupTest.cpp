/*
 * Steps execution groups tick by tick and compares the ticks on which they were due with listed
 * ones. The helper asks isDue() before each advance(), so tick 0 is seen before any wait is set.
 * The expected numbers rest on a 12 ms tick; fixed periods are given in milliseconds, variable
 * ones in seconds through a float pointer.
 */
#include "LogCapture.h"
#include "ModelExecutionGroup.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace com_kelmo::model;

namespace {

// Ticks (0-based) on which the group was due within the first n ticks.
std::vector<int> dueTicks(ModelExecutionGroup& g, int n) {
    std::vector<int> due;
    for (int t = 0; t < n; ++t) {
        if (g.isDue()) {
            due.push_back(t);
        }
        g.advance();
    }
    return due;
}

}  // namespace

TEST(FixedExecutionGroup, DueEveryPeriodRoundedDownToTicks) {
    struct Case {
        uint32_t periodMs;
        std::vector<int> due;
    };
    // 120 ms is 10 ticks; 5 ms is less than one tick and still runs every tick.
    const Case cases[] = {
        {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {120, {0, 10, 20}},
        {1000, {0}},  // every 83 ticks
    };
    for (const Case& c : cases) {
        FixedExecutionGroup g(1, c.periodMs);
        EXPECT_EQ(dueTicks(g, 21), c.due) << c.periodMs;
    }
    FixedExecutionGroup slow(2, 1000);
    std::vector<int> due = dueTicks(slow, 200);
    EXPECT_EQ(due, (std::vector<int>{0, 83, 166}));
}

TEST(VariableExecutionGroup, FollowsItsSourceWithRemainderCarried) {
    float period = 0.8f;  // seconds
    VariableExecutionGroup g(3, &period);
    // 0.8 s is 66.67 ticks, so the group is due on the first whole ticks after 66.67 and 133.33.
    EXPECT_EQ(dueTicks(g, 140), (std::vector<int>{0, 67, 134}));

    float negative = -1.0f;
    VariableExecutionGroup every(4, &negative);
    EXPECT_EQ(dueTicks(every, 5), (std::vector<int>{0, 1, 2, 3, 4}));

    VariableExecutionGroup never(5, nullptr);
    EXPECT_TRUE(dueTicks(never, 10).empty());
}

TEST(VariableExecutionGroup, PeriodChangeShapesTheWaitAfterTheNextDueTick) {
    float period = 0.12f;  // 10 ticks
    VariableExecutionGroup g(3, &period);
    g.advance();  // tick 0 was due: next due on tick 10
    // Tick 10 is already fixed by the advance above; the new 2-tick period counts only from there.
    period = 0.024f;
    std::vector<int> due;
    for (int t = 1; t < 16; ++t) {
        if (g.isDue()) {
            due.push_back(t);
        }
        g.advance();
    }
    EXPECT_EQ(due, (std::vector<int>{10, 12, 14}));
}

TEST(VariableExecutionGroup, NonFiniteSourceResetsWithOneWarning) {
    LogCapture log;
    float period = std::numeric_limits<float>::quiet_NaN();
    VariableExecutionGroup g(3, &period);
    EXPECT_EQ(dueTicks(g, 5), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(log.count("period source is not a finite number"), 1);
    period = 0.036f;  // sound again: every third tick
    EXPECT_EQ(dueTicks(g, 7), (std::vector<int>{0, 3, 6}));
    period = std::numeric_limits<float>::infinity();
    // Each call counts from 0 again but the group keeps its wait: last due at 6 with a period of
    // 3, it is next due at index 2 here, so four ticks reach the new value.
    dueTicks(g, 4);
    EXPECT_EQ(log.count("period source is not a finite number"), 2);
}
