// The timing mode's verdict from arrival times given by the test (no clock is read).
#include "MannequinTiming.h"

#include <gtest/gtest.h>

using mannequin::DeliveryTimer;
using namespace std::chrono_literals;

TEST(MannequinTiming, CountsAgainstTheNominalCountAndTheLargestGap) {
    struct Case {
        const char* what;
        uint32_t periodUs;
        std::vector<int> arrivalsMs;  // from the start of a 1200 ms run
        uint64_t count, nominal;
        double maxGapMs;
        bool ok;
    };
    std::vector<int> regular, missingOne, lateOnce;
    for (int t = 0; t < 1200; t += 12) regular.push_back(t);
    missingOne = regular;
    missingOne.erase(missingOne.begin() + 50);
    lateOnce = regular;
    // Five periods fall out and come back as one late burst: the count is short by five.
    lateOnce.erase(lateOnce.begin() + 50, lateOnce.begin() + 55);
    const Case cases[] = {
        {"regular", 12000, regular, 100, 100, 12.0, true},
        {"one lost: within 5 % but a gap of two periods is allowed", 12000, missingOne, 99, 100, 24.0, true},
        {"five lost: a gap of six periods", 12000, lateOnce, 95, 100, 72.0, false},
        {"class 1 regular", 120000, {0, 120, 240, 360, 480, 600, 720, 840, 960, 1080}, 10, 10, 120.0, true},
        {"class 1 one period late: a gap of two periods", 120000, {0, 120, 240, 480, 600, 720, 840, 960, 1080, 1190}, 10, 10,
         240.0, true},
        {"class 1 two periods late", 120000, {0, 120, 480, 600, 720, 840, 960, 1080, 1100, 1190}, 10, 10, 360.0, false},
        {"nothing arrived", 120000, {}, 0, 10, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeliveryTimer timer;
        const auto start = DeliveryTimer::Clock::time_point{} + 1s;
        timer.watch(4, "ITEM", c.periodUs);
        timer.watch(5, "ONCE", 0x7FFFFFFFu);  // not a periodic item: not reported
        for (int ms : c.arrivalsMs) timer.arrived(4, start + std::chrono::milliseconds(ms));
        timer.arrived(9, start);  // not watched
        const auto lines = timer.report(start, start + 1200ms);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].name, "ITEM");
        EXPECT_EQ(lines[0].count, c.count);
        EXPECT_EQ(lines[0].nominal, c.nominal);
        EXPECT_DOUBLE_EQ(lines[0].maxGapMs, c.maxGapMs);
        EXPECT_EQ(lines[0].ok, c.ok);
    }
}
