/*
 * Drives the peak detector from its smallest parts up to whole signals. The filters are checked
 * against recurrences worked out by hand, then the peak state and the interval history are fed
 * directly, so a failure points at one stage rather than at the chain. The last tests push
 * synthetic waves through the detector's own step, getInterval and getPeakCount pointers, as a
 * caller would. A detector has to be initialised before it is stepped and released with the free
 * function of its own variant, since the records own buffers. Time is counted in samples of 12 ms,
 * so expected intervals are sample distances times 12.
 */
#include "PeakDetector.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace com_kelmo::model;

namespace {

// The state's unset marks, compared exactly.
constexpr float kUnsetMax = -500.0f;
constexpr float kUnsetMin = 99999.0f;

// ---- filters ------------------------------------------------------------------------------

TEST(PeakFilters, RefuseBadSizesAndStepsOnFreedRecords) {
    // Zeroed records stand for filters that were never initialised: a refused init must leave them
    // unusable, so the steps below return -1 instead of touching a buffer.
    IirFilter iir{};
    FirFilter fir{};
    MovingAverage avg{};
    EXPECT_EQ(initIirFilter(&iir, 0), -1);
    EXPECT_EQ(initFirFilter(&fir, -1), -1);
    EXPECT_EQ(initMovingAverage(&avg, 0), -1);
    EXPECT_EQ(initIirFilter(nullptr, 4), -1);
    EXPECT_EQ(iirFilterStep(&iir, 1.0f, nullptr), -1);
    EXPECT_EQ(firFilterStep(&fir, 1.0f, nullptr), -1);
    EXPECT_EQ(movingAverageStep(&avg, 1.0f, nullptr), -1);

    // Shows that free returns the record to the unusable state: order and count go back to 0, and
    // the same step that succeeded before is refused after.
    ASSERT_EQ(initFirFilter(&fir, 2), 0);
    EXPECT_EQ(firFilterStep(&fir, 1.0f, nullptr), 0);  // out may be null
    EXPECT_EQ(freeFirFilter(&fir), 0);
    EXPECT_EQ(fir.order, 0);
    EXPECT_EQ(fir.count, 0);
    EXPECT_EQ(firFilterStep(&fir, 1.0f, nullptr), -1);
}

TEST(PeakFilters, RingsFollowTheirRecurrences) {
    // y[n] = x[n] + 0.5 y[n-1]: the impulse response halves each sample, past the ring's wrap.
    IirFilter iir{};
    ASSERT_EQ(initIirFilter(&iir, 1), 0);
    // Feedback coefficients are subtracted, so -0.5 here adds half of the previous output.
    iir.a[1] = -0.5f;
    iir.b[0] = 1.0f;
    float expected = 1.0f;
    // Six samples on a ring for order 1 reuse its slots several times; the outputs run 1, 0.5,
    // 0.25 and so on to 0.03125, and an index that wrapped wrongly would break the halving.
    for (int n = 0; n < 6; ++n) {
        float y = 0.0f;
        ASSERT_EQ(iirFilterStep(&iir, n == 0 ? 1.0f : 0.0f, &y), 0);
        EXPECT_FLOAT_EQ(y, expected) << n;
        expected *= 0.5f;
    }
    freeIirFilter(&iir);

    // Moving average of 3: unwritten slots count as 0.
    MovingAverage avg{};
    ASSERT_EQ(initMovingAverage(&avg, 3), 0);
    // The divisor is 3 from the first sample on: 3/3 = 1, then (3+6)/3 = 3 and 18/3 = 6. The
    // fourth sample pushes out the 3, giving (6+9+12)/3 = 9, and the last gives (9+12+0)/3 = 7.
    const float in[] = {3, 6, 9, 12, 0};
    const float out[] = {1, 3, 6, 9, 7};
    for (int n = 0; n < 5; ++n) {
        float y = 0.0f;
        ASSERT_EQ(movingAverageStep(&avg, in[n], &y), 0);
        EXPECT_FLOAT_EQ(y, out[n]) << n;
    }
    freeMovingAverage(&avg);

    // FIR of order 2: x[n] + 10 x[n-1] + 100 x[n-2], newest tap first, across two wraps.
    FirFilter fir{};
    ASSERT_EQ(initFirFilter(&fir, 2), 0);
    fir.coefficients[0] = 1.0f;
    fir.coefficients[1] = 10.0f;
    fir.coefficients[2] = 100.0f;
    // The inputs are 1 to 7, and the taps put each delay in its own decimal place: input 3 gives 3
    // + 20 + 100 = 123, input 4 gives 4 + 30 + 200 = 234. Swapped taps would show as swapped
    // digits, and whole numbers this small compare exactly.
    const float firOut[] = {1, 12, 123, 234, 345, 456, 567};
    for (int n = 0; n < 7; ++n) {
        float y = 0.0f;
        ASSERT_EQ(firFilterStep(&fir, static_cast<float>(n + 1), &y), 0);
        EXPECT_EQ(y, firOut[n]) << n;
    }
    freeFirFilter(&fir);
}

TEST(PeakFilters, DelayedBaselineIsTheSignalEightSamplesBefore) {
    PeakDetector d{};
    // The second argument of 1 selects the delayed baseline, and the null configuration takes the
    // defaults.
    ASSERT_EQ(initPeakDetector(&d, 1, nullptr), 0);
    std::vector<float> signal;
    for (int n = 0; n < 40; ++n) signal.push_back(static_cast<float>(n * n % 17));
    for (int n = 0; n < 40; ++n) {
        float b = 0.0f;
        ASSERT_EQ(firFilterStep(&d.baselineFilter, signal[n], &b), 0);
        // The first eight outputs are 0 because the ring starts out cleared; sample 8 is the first
        // to give back a real value, signal[0].
        EXPECT_EQ(b, n >= 8 ? signal[n - 8] : 0.0f) << n;
    }
    EXPECT_EQ(freePeakDetector(&d), 0);
}

// ---- peak state ---------------------------------------------------------------------------

// A detector whose state is driven directly against a zero baseline.
PeakDetector stateDetector(float threshold, int32_t timeout) {
    // Returns the detector by value, and the caller has to free it. The operations take the
    // detector as an argument, so they work on the caller's record. EXPECT is used because a fatal
    // assertion cannot return from a function with a result.
    PeakDetector d{};
    PeakDetectorConfig config{};
    config.spanMs = 0;
    config.minRise = 2;
    config.timeout = timeout;
    EXPECT_EQ(initPeakDetector(&d, 0, &config), 0);
    // Assigned directly after init, because setThreshold stores 1.2 when given 1 and the cases
    // need their thresholds exactly as written.
    d.threshold = threshold;
    return d;
}

// Two humps: the first peaks at sample 2, the second at sample 8 and rises 6 above the trough.
const std::vector<float> kTwoPeaks = {1, 2, 3, 2, 1, -1, 1, 2, 5, 2, -1};

TEST(PeakState, SecondConfirmedPeakMeasuresTheInterval) {
    struct Case {
        float threshold;
        int32_t peaks;
        float interval;
        int measured;  // results of the last sample
    };
    // The trough of -1 at sample 5 and the peak of 5 at sample 8 make the rise of 6, so 5.9 and
    // 6.5 bracket it. The peaks are 6 samples apart, which at 12 ms is 72 ms.
    const Case cases[] = {
        {0.0f, 2, 72.0f, 1},   // (8 - 2) x 12 ms
        {5.9f, 2, 72.0f, 1},   // the rise of 6 still counts
        {6.5f, 1, 0.0f, 0},    // too small: the second candidate is dropped
    };
    for (const Case& c : cases) {
        PeakDetector d = stateDetector(c.threshold, 100);
        int last = 0;
        float out = 0.0f;
        for (size_t n = 0; n < kTwoPeaks.size(); ++n) {
            last = peakStateStep(&d, kTwoPeaks[n], 0.0f, &out);
            // Sample 5 is the first one below the zero baseline, and by then the first hump has
            // been counted. One peak has no partner to measure from, so getInterval still refuses.
            if (n == 5) {
                EXPECT_EQ(d.state.peakCount, 1) << "the first peak yields no interval";
                float v = 0.0f;
                EXPECT_EQ(d.getInterval(&d, &v), -1);
            }
        }
        EXPECT_EQ(d.state.peakCount, c.peaks) << c.threshold;
        EXPECT_EQ(last, c.measured) << c.threshold;
        // When the second hump is dropped, nothing is written to out and it keeps its initial 0.
        EXPECT_EQ(out, c.interval) << c.threshold;
        float v = -5.0f;
        EXPECT_EQ(d.getInterval(&d, &v), c.peaks >= 2 ? 0 : -1) << c.threshold;
        if (c.peaks >= 2) {
            EXPECT_EQ(v, c.interval);
        }
        freePeakDetector(&d);
    }
}

// Forgetting the old peak matters because a later peak would otherwise be paired with it across
// the gap and give a far too long interval.
TEST(PeakState, NoPeakForLongerThanTheTimeoutForgetsThePreviousPeak) {
    PeakDetector d = stateDetector(0.0f, 20);
    float out = 0.0f;
    for (float s : kTwoPeaks) peakStateStep(&d, s, 0.0f, &out);
    ASSERT_EQ(out, 72.0f);
    // The time-out counts from the peak before the last candidate (sample 2): 20 samples later
    // the state lets go of it.
    ASSERT_EQ(d.state.prevPeakIndex, 2);
    // Labels the messages only; the loop is governed by the state's own sample index.
    int n = static_cast<int>(kTwoPeaks.size());
    // The limit is exclusive: at a distance of exactly 20 the peak is still held, and the step
    // that brings the distance to 21 lets it go.
    for (; d.state.sampleIndex - 2 <= 20; ++n) {
        EXPECT_NE(d.state.prevPeak, kUnsetMax) << n;
        peakStateStep(&d, -1.0f, 0.0f, &out);
    }
    EXPECT_EQ(d.state.prevPeak, kUnsetMax);
    EXPECT_EQ(d.state.prevMin, kUnsetMin);
    EXPECT_EQ(d.state.counter, -1);
    EXPECT_EQ(out, 72.0f) << "the last interval stays reported";
    float v = 0.0f;
    EXPECT_EQ(d.getInterval(&d, &v), 0);
    EXPECT_EQ(v, 72.0f);
    freePeakDetector(&d);
}

TEST(PeakState, InitRefusesBadArgumentsAndResetClearsTheMarks) {
    PeakState st{};
    EXPECT_EQ(initPeakState(nullptr, 12.0f, 8, 300), -1);
    EXPECT_EQ(initPeakState(&st, 0.0f, 8, 300), -1);
    EXPECT_EQ(initPeakState(&st, 12.0f, 0, 300), -1);
    ASSERT_EQ(initPeakState(&st, 12.0f, 8, 300), 0);
    EXPECT_FLOAT_EQ(st.ratio, 0.3f);
    // Values that differ from the unset marks, so the checks below can pass only if the reset
    // really wrote these fields.
    st.peakCount = 4;
    st.curMax = 9.0f;
    st.prevPeakIndex = 17;
    ASSERT_EQ(resetPeakState(&st), 0);
    EXPECT_EQ(st.peakCount, 0);
    EXPECT_EQ(st.curMax, kUnsetMax);
    EXPECT_EQ(st.prevPeak, kUnsetMax);
    EXPECT_EQ(st.prevPeakIndex, -1);
    EXPECT_EQ(st.counter, -1);
    EXPECT_EQ(st.stepMs, 0.0f);
}

// ---- interval history ---------------------------------------------------------------------

PeakDetector historyDetector(int32_t spanMs) {
    // As with stateDetector, the caller owns the result, but this one must go to
    // freeIntervalPeakDetector.
    PeakDetector d{};
    PeakDetectorConfig config{};
    config.spanMs = spanMs;
    config.historySize = 4;  // small, so the history has to grow
    EXPECT_EQ(initIntervalPeakDetector(&d, &config), 0);
    return d;
}

// Index 0 is the oldest interval, so the result reads in order of arrival.
std::vector<float> historyOf(PeakDetector& d) {
    std::vector<float> values;
    for (int32_t i = 0; i < d.history.count; ++i) values.push_back(*orvaArrayAt<float>(&d.history, i));
    return values;
}

TEST(IntervalHistory, TrimsTheOldestOnlyWhileItIsShortEnough) {
    struct Case {
        const char* name;
        std::vector<float> intervals;
        std::vector<float> kept;
        float average;
    };
    // With 800 ms, seven entries make 5600; the eighth makes 6400, over the 6000 span, and the
    // oldest goes. In the third case 7000 loses its 1000 and lands on 6000. The second case stays
    // at 6500, although over the span, because dropping the 4000 would leave just 2500 of history.
    // A single interval is kept even when it exceeds the span, so there is still something to
    // average.
    const Case cases[] = {
        {"steady 800 ms keeps seven", std::vector<float>(12, 800.0f), std::vector<float>(7, 800.0f), 800.0f},
        {"long oldest stays", {4000, 2500}, {4000, 2500}, 3250.0f},
        {"short oldest goes", {1000, 2000, 2000, 2000}, {2000, 2000, 2000}, 2000.0f},
        {"longer than the span", {7000}, {7000}, 7000.0f},
    };
    for (const Case& c : cases) {
        PeakDetector d = historyDetector(6000);
        float out = 0.0f;
        for (float v : c.intervals) ASSERT_EQ(updateIntervalHistory(&d, v, &out), 0) << c.name;
        EXPECT_EQ(historyOf(d), c.kept) << c.name;
        // Summed afresh from the expected entries, so a running total that drifts from the history
        // when entries are trimmed is caught.
        float total = 0.0f;
        for (float v : c.kept) total += v;
        EXPECT_FLOAT_EQ(d.historyTotalMs, total) << c.name;
        EXPECT_FLOAT_EQ(out, c.average) << c.name;
        EXPECT_FLOAT_EQ(d.averageMs, c.average) << c.name;
        EXPECT_EQ(freeIntervalPeakDetector(&d), 0);
    }
}

TEST(IntervalHistory, WithoutASpanTheIntervalPassesThroughAndALostSignalRestarts) {
    PeakDetector none = historyDetector(0);
    float out = 0.0f;
    EXPECT_EQ(updateIntervalHistory(&none, 640.0f, &out), 0);
    EXPECT_EQ(out, 640.0f);
    EXPECT_EQ(updateIntervalHistory(&none, -1.0f, &out), -1);
    freeIntervalPeakDetector(&none);

    PeakDetector d = historyDetector(6000);
    updateIntervalHistory(&d, 800.0f, &out);
    updateIntervalHistory(&d, 800.0f, &out);
    d.averageMs = -1.0f;  // as after a lost signal
    // The mark of -1 makes the next interval start a new history. Averaged with the two old
    // entries it would give (800 + 800 + 500) / 3 = 700 instead of 500.
    ASSERT_EQ(updateIntervalHistory(&d, 500.0f, &out), 0);
    EXPECT_EQ(historyOf(d), std::vector<float>{500.0f});
    EXPECT_EQ(out, 500.0f);
    EXPECT_EQ(d.historyTotalMs, 500.0f);
    freeIntervalPeakDetector(&d);
}

TEST(IntervalHistory, PrefillFillsTheSpanOnceAndRefusesWhatWouldNeverEnd) {
    PeakDetector d{};
    ASSERT_EQ(initIntervalPeakDetectorDefaults(&d), 0);
    EXPECT_EQ(d.spanMs, 6000.0f);
    EXPECT_EQ(prefillIntervalHistory(&d, 0.0f), -1);
    EXPECT_EQ(prefillIntervalHistory(&d, -5.0f), -1);
    // The refused calls must leave the history empty, or the valid prefill that follows would be
    // refused as well.
    EXPECT_EQ(d.history.count, 0);
    // Six entries of 1000 reach the 6000 ms span exactly, and the filling stops there.
    ASSERT_EQ(prefillIntervalHistory(&d, 1000.0f), 0);
    EXPECT_EQ(historyOf(d), std::vector<float>(6, 1000.0f));
    EXPECT_EQ(d.historyTotalMs, 6000.0f);
    EXPECT_EQ(d.averageMs, 1000.0f);
    EXPECT_EQ(prefillIntervalHistory(&d, 1000.0f), -1) << "only an empty history is prefilled";
    EXPECT_EQ(prefillIntervalHistory(nullptr, 1000.0f), -1);
    freeIntervalPeakDetector(&d);

    PeakDetector plain{};
    PeakDetectorConfig config{};
    config.spanMs = 0;
    ASSERT_EQ(initPeakDetector(&plain, 1, &config), 0);
    EXPECT_EQ(prefillIntervalHistory(&plain, 1000.0f), -1) << "no history to fill";
    freePeakDetector(&plain);
}

// ---- detectors on synthetic signals --------------------------------------------------------

struct SignalCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Selects the init and the matching free together.
    bool intervalVariant;
    std::function<float(int)> signal;
    int samples;
    int getIntervalResult;  // after the last sample
    // Compared only when getIntervalResult is 0. A result of 0 with -1 here means the signal was
    // lost, while a result of -1 means nothing has been measured yet.
    float interval;         // what getInterval gives then
    // A lower bound, since the exact count depends on how the filters settle.
    int32_t minPeaks;
};

// Climbs from 0 to height at half the period and back: with 50 and 100, sample 25 gives 100 and
// sample 49 gives 4. The period should be even, because with an odd one the falling side starts
// above height. The product is a float before the division, so nothing is truncated.
float triangle(int n, int period, float height) {
    int p = n % period;
    int half = period / 2;
    return (p < half ? p : period - p) * height / static_cast<float>(half);
}

// A narrow spike of the given height every period samples, flat in between.
float spike(int n, int period, float height) {
    // The peak is sample 3 of each period: a height of 20 gives about 0, 6.7, 13.3, 20, 13.3, 6.7
    // and then 0. The period must be at least 6 for the spike to be complete.
    int p = n % period;
    return p < 3 ? p * height / 3.0f : (p < 6 ? (6 - p) * height / 3.0f : 0.0f);
}

class PeakDetectorSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(PeakDetectorSignals, MeasuresOrLosesTheSignal) {
    const SignalCase& c = GetParam();
    PeakDetector d{};
    ASSERT_EQ(c.intervalVariant ? initIntervalPeakDetectorDefaults(&d) : initPeakDetector(&d, 1, nullptr), 0);
    for (int n = 0; n < c.samples; ++n) ASSERT_EQ(d.step(&d, c.signal(n)), 0) << n;
    // A value no case expects, so a call that reports success without writing its output fails the
    // comparison.
    float v = 12345.0f;
    EXPECT_EQ(d.getInterval(&d, &v), c.getIntervalResult);
    if (c.getIntervalResult == 0) {
        EXPECT_FLOAT_EQ(v, c.interval);
    }
    EXPECT_GE(d.getPeakCount(&d), c.minPeaks);
    EXPECT_EQ(c.intervalVariant ? freeIntervalPeakDetector(&d) : freePeakDetector(&d), 0);
    // Free clears the operation pointers, so they must not be called again before another init.
    EXPECT_EQ(d.step, nullptr);
    EXPECT_EQ(d.getInterval, nullptr);
    EXPECT_EQ(d.getPeakCount, nullptr);
}

// The peak bounds leave room for settling: 600 samples hold 12 waves of 50 and at least 10 are
// asked for, 3000 hold about 44 beats of 67 and 40 are asked for. Seven beats of 804 ms make 5628,
// and an eighth would pass 6000. In plain_wave_then_flat the tail alternates between 0 and 20,
// inside the threshold of 25, for 400 samples, which is more than the flat limit of 300.
INSTANTIATE_TEST_SUITE_P(
    SyntheticSignals, PeakDetectorSignals,
    testing::Values(
        // Plain variant (gas exchange, delayed baseline): a 50-sample wave is 600 ms.
        SignalCase{"plain_wave", false, [](int n) { return triangle(n, 50, 100.0f); }, 600, 0, 600.0f, 10},
        SignalCase{"plain_wave_too_few_samples", false, [](int n) { return triangle(n, 50, 100.0f); }, 60, -1, 0, 1},
        // Flat within 25 either way for 300 samples: the interval and the average are lost.
        SignalCase{"plain_flat_299", false, [](int) { return 50.0f; }, 299, -1, 0, 0},
        SignalCase{"plain_flat_300", false, [](int) { return 50.0f; }, 300, 0, -1.0f, 0},
        SignalCase{"plain_wave_then_flat", false,
                   [](int n) { return n < 600 ? triangle(n, 50, 100.0f) : triangle(600, 50, 100.0f) + (n % 2) * 20.0f; },
                   1000, 0, -1.0f, 10},
        // Interval variant (ECG): 67-sample beats are 804 ms; seven fit the 6000 ms history.
        SignalCase{"interval_beats", true, [](int n) { return spike(n, 67, 20.0f); }, 3000, 0, 804.0f, 40},
        SignalCase{"interval_beats_then_asystole", true,
                   [](int n) { return n < 1500 ? spike(n, 67, 20.0f) : 0.0f; }, 1900, 0, -1.0f, 20},
        SignalCase{"interval_too_small", true, [](int n) { return spike(n, 67, 0.5f); }, 1000, 0, -1.0f, 0}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST(PeakDetector, PrefilledFromTheHeartRateReportsItUntilBeatsArrive) {
    PeakDetector d{};
    ASSERT_EQ(initIntervalPeakDetectorDefaults(&d), 0);
    ASSERT_EQ(prefillIntervalHistory(&d, 60000.0f / 75.0f), 0);
    // The 200 samples hold three spikes, peaking at samples 3, 70 and 137, so at most two
    // intervals of 804 ms join the prefilled ones. An average of exactly 800 would mean no beat
    // was measured, and 804 that the prefill was gone.
    for (int n = 0; n < 200; ++n) ASSERT_EQ(d.step(&d, spike(n, 67, 20.0f)), 0);
    float v = 0.0f;
    ASSERT_EQ(d.getInterval(&d, &v), 0);
    EXPECT_GT(v, 800.0f);  // the measured 804 ms beats mix into the prefilled 800 ms
    EXPECT_LT(v, 804.0f);
    freeIntervalPeakDetector(&d);
}

TEST(PeakDetector, OperationsAndDefaults) {
    PeakDetector plain{};
    ASSERT_EQ(initPeakDetector(&plain, 0, nullptr), 0);
    EXPECT_EQ(plain.spanMs, 10000.0f);
    EXPECT_EQ(plain.threshold, 25.0f);
    EXPECT_EQ(plain.flatLimit, 300);
    EXPECT_EQ(plain.state.minRise, 16);
    EXPECT_EQ(plain.state.timeout, 2600);
    EXPECT_EQ(plain.history.capacity, 32);
    EXPECT_EQ(plain.history.growth, 16);
    EXPECT_EQ(plain.setThreshold(&plain, 1.0f), 0);
    EXPECT_FLOAT_EQ(plain.threshold, 1.2f);
    EXPECT_EQ(plain.getInterval(&plain, nullptr), -1);
    EXPECT_EQ(plain.getInterval(nullptr, nullptr), -1);
    EXPECT_EQ(plain.getPeakCount(&plain), 0);
    freePeakDetector(&plain);

    PeakDetector interval{};
    // A null configuration gives this variant no span, so intervals pass through unaveraged; the
    // 6000 ms span comes from initIntervalPeakDetectorDefaults.
    ASSERT_EQ(initIntervalPeakDetector(&interval, nullptr), 0);
    EXPECT_EQ(interval.spanMs, 0.0f);
    EXPECT_FLOAT_EQ(interval.threshold, 0.2f);
    EXPECT_EQ(interval.energy.size, 12);
    EXPECT_EQ(interval.state.minRise, 8);
    EXPECT_EQ(interval.state.timeout, 300);
    EXPECT_EQ(interval.bandPass.order, 4);
    EXPECT_FLOAT_EQ(interval.bandPass.a[1], -2.33f);
    EXPECT_EQ(interval.slopeFilter.order, 6);
    freeIntervalPeakDetector(&interval);

    PeakDetectorConfig config{};
    config.spanMs = 3000;
    config.historySize = -1;  // 0 or less: the default
    config.timeout = 50;
    // The record was freed just above and is initialised again, which shows that it can be reused.
    ASSERT_EQ(initIntervalPeakDetector(&interval, &config), 0);
    EXPECT_EQ(interval.spanMs, 3000.0f);
    EXPECT_EQ(interval.history.capacity, 32);
    EXPECT_EQ(interval.state.timeout, 50);
    freeIntervalPeakDetector(&interval);
    EXPECT_EQ(freePeakDetector(nullptr), -1);
}

}  // namespace
