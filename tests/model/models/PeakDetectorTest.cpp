// The peak detector: interval history, prefill, flat-signal loss and measured intervals.
#include "PeakDetector.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace com_kelmo::model;

namespace {

// Set up in the constructor, where a fatal assertion is not allowed, hence EXPECT. The destructor
// frees the detector even when an ASSERT leaves the test early.
struct Interval : ::testing::Test {
    Interval() { EXPECT_EQ(initIntervalPeakDetectorDefaults(&d), 0); }
    ~Interval() override { freeIntervalPeakDetector(&d); }
    PeakDetector d{};
};

// Uses the delayed baseline, and needs the free function of the plain variant.
struct Plain : ::testing::Test {
    Plain() { EXPECT_EQ(initPeakDetector(&d, 1, nullptr), 0); }
    ~Plain() override { freePeakDetector(&d); }
    PeakDetector d{};
};

}  // namespace

TEST_F(Interval, PrefillFillsTheSpanOnce) {
    EXPECT_EQ(prefillIntervalHistory(&d, 1000), 0);
    EXPECT_EQ(d.history.count, 6);
    EXPECT_EQ(d.historyTotalMs, 6000);
    EXPECT_EQ(d.averageMs, 1000);
    EXPECT_EQ(prefillIntervalHistory(&d, 1000), -1);
    // A fresh detector is needed here: d is already filled and would refuse any prefill, which
    // would hide whether the value itself is checked.
    PeakDetector other{};
    ASSERT_EQ(initIntervalPeakDetectorDefaults(&other), 0);
    EXPECT_EQ(prefillIntervalHistory(&other, 0), -1);  // would never fill the span
    EXPECT_EQ(prefillIntervalHistory(&other, -5), -1);
    freeIntervalPeakDetector(&other);
}

TEST_F(Interval, SteadyIntervalKeepsSevenEntriesOfEightHundred) {
    float out = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(updateIntervalHistory(&d, 800, &out), 0);
    }
    // An eighth entry would make 6400 ms, over the span of 6000, so the count settles at seven and
    // the total at 5600 however many intervals follow.
    EXPECT_EQ(d.history.count, 7);
    EXPECT_EQ(d.historyTotalMs, 5600);
    EXPECT_FLOAT_EQ(out, 800);
    EXPECT_EQ(updateIntervalHistory(&d, -1, &out), -1);
}

TEST_F(Interval, MeasuresTheBeatIntervalOfAPulseTrainAndLosesAFlatLine) {
    float interval = 0;
    EXPECT_EQ(d.getInterval(&d, &interval), -1);  // nothing measured yet
    // A spike of 60 units every 800 ms (every 200/3 samples, rounded to the 12 ms grid).
    for (int n = 0; n < 1500; ++n) {
        // The peak sits on the first of the two raised samples, and the pattern repeats after 67
        // samples, or 804 ms; the check below allows one sample of 12 ms either way.
        const float x = (n % 67 == 0) ? 60.0f : (n % 67 == 1 ? 30.0f : 0.0f);
        ASSERT_EQ(d.step(&d, x), 0);
    }
    ASSERT_EQ(d.getInterval(&d, &interval), 0);
    EXPECT_NEAR(interval, 67 * 12, 12);
    for (int n = 0; n < 400; ++n) {
        ASSERT_EQ(d.step(&d, 0.0f), 0);
    }
    // A lost signal is still a successful call: the result is 0 and the interval itself carries
    // the -1, unlike the refusal before the first measurement.
    ASSERT_EQ(d.getInterval(&d, &interval), 0);
    EXPECT_EQ(interval, -1);
}

TEST_F(Plain, DelaySetBaselineAndFlatSignal) {
    // With the delay set the baseline is the signal eight samples earlier.
    for (int n = 0; n < 20; ++n) {
        float b = 0;
        ASSERT_EQ(firFilterStep(&d.baselineFilter, static_cast<float>(n), &b), 0);
        EXPECT_EQ(b, n >= 8 ? static_cast<float>(n - 8) : 0.0f);
    }
    float interval = 0;
    // Has to run past the default flat limit of 300 samples, or getInterval would still return -1.
    for (int n = 0; n < 400; ++n) {
        ASSERT_EQ(d.step(&d, 10.0f + static_cast<float>(n % 2)), 0);  // within 25 either way
    }
    ASSERT_EQ(d.getInterval(&d, &interval), 0);
    EXPECT_EQ(interval, -1);
}

TEST(PeakDetectorArguments, NullAndBadSizesAreRefused) {
    EXPECT_EQ(initIirFilter(nullptr, 4), -1);
    IirFilter iir{};
    EXPECT_EQ(initIirFilter(&iir, 0), -1);
    FirFilter fir{};
    EXPECT_EQ(initFirFilter(&fir, -1), -1);
    MovingAverage avg{};
    EXPECT_EQ(initMovingAverage(&avg, 0), -1);
    EXPECT_EQ(initPeakDetector(nullptr, 0, nullptr), -1);
    EXPECT_EQ(peakStateStep(nullptr, 0, 0, nullptr), -1);
    // The IIR filter's recurrence: y = b0 x + b1 x[-1] - a1 y[-1].
    ASSERT_EQ(initIirFilter(&iir, 1), 0);
    iir.b[0] = 1, iir.b[1] = 0.5f, iir.a[1] = -0.5f;
    float y = 0;
    iirFilterStep(&iir, 2, &y);
    EXPECT_FLOAT_EQ(y, 2);
    // With no new input, the old input and the old output add 1 each. Losing one term would give
    // 1, and adding a[1] instead of subtracting it would give 0.
    iirFilterStep(&iir, 0, &y);
    EXPECT_FLOAT_EQ(y, 1 + 1);  // 0.5 * 2 + 0.5 * 2
    freeIirFilter(&iir);
}
