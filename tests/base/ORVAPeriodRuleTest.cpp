// The period rule every path grants by: request -> granted, edges included.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "ORVAPeriodRule.h"

namespace {

TEST(ORVAPeriodRule, EveryRequestIsGrantedAGroupPeriodWithinTheEdges) {
    const struct {
        int64_t requested;
        int32_t granted;
        int32_t group;
    } cases[] = {
        // Below the minimum, nonsense included: the minimum.
        {INT64_MIN, 12000, 0},
        {INT_MIN, 12000, 0},
        {-600000, 12000, 0},
        {-1, 12000, 0},
        {0, 12000, 0},
        {1, 12000, 0},
        {11999, 12000, 0},
        // Rounded down to the largest group period not above the request.
        {12000, 12000, 0},
        {100000, 12000, 0},
        {119999, 12000, 0},
        {120000, 120000, 1},
        {500000, 120000, 1},
        {1199999, 120000, 1},
        {1200000, 1200000, 2},
        {5000000, 1200000, 2},
        {6000000, 6000000, 3},
        {11999999, 6000000, 3},
        {12000000, 12000000, 4},
        {35999999, 12000000, 4},
        {36000000, 36000000, 5},
        {50000000, 36000000, 5},
        {71999999, 36000000, 5},
        {72000000, 72000000, 6},
        // Above the maximum, nonsense included: the maximum.
        {72000001, 72000000, 6},
        {2147483000, 72000000, 6},
        {INT_MAX, 72000000, 6},
        {int64_t{1} << 40, 72000000, 6},
        {INT64_MAX, 72000000, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(orvaGrantPeriod(c.requested), c.granted);
        EXPECT_EQ(orvaPeriodGroupOf(c.requested), c.group);
        EXPECT_EQ(kORVAPeriodGroups[c.group], c.granted);
        // A granted period asked for again is granted as it is.
        EXPECT_EQ(orvaGrantPeriod(c.granted), c.granted);
    }
    EXPECT_EQ(ORVA_PERIOD_MIN_US, 12000);
    EXPECT_EQ(ORVA_PERIOD_MAX_US, 72000000);
}

}  // namespace
