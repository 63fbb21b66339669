// The fetal autonomic model alone, at the circulation's resting values: the imposed baseline,
// guarded imposed values, deceleration shapes, the stopped heart, the beat counters,
// accelerations and a late deceleration after a contraction peak.
#include "ANSModel.h"
#include "ModelTestSupport.h"
#include "ORVATime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerSecond = 83;  // 83 x 12 ms ~ 1 s
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ANSModel, AnImposedBaselineOf150GivesAHeartPeriodOf04Seconds) {
    orvaSrand(11);
    ANSModel m{19, ModelExecutionSpec{12, 1}};
    m.initialize();
    m.inputData.FHR_BASELINE.value = 150.0f;
    for (int tick = 0; tick < 60 * kTicksPerSecond; ++tick) modeltest::runTick(m);
    double sum = 0.0;
    int n = 0;
    for (int tick = 0; tick < 20 * kTicksPerSecond; ++tick) {
        modeltest::runTick(m);
        sum += m.outputData.HP_F.value;
        ++n;
    }
    EXPECT_NEAR(sum / n, 0.4, 0.005);
    EXPECT_EQ(m.outputData.FHR_BASELINE.value, 150.0f);
}

// Not imposed: NaN (the unforced patient variable), 0 or below, infinite. The heart period stays
// finite and the baseline follows the reflex rate near 140.
TEST(ANSModel, ABaselineThatIsNotAPositiveFiniteRateIsNotImposed) {
    for (float baseline : {std::numeric_limits<float>::quiet_NaN(), 0.0f, -20.0f, kInf}) {
        SCOPED_TRACE(baseline);
        orvaSrand(3);
        ANSModel m{19, ModelExecutionSpec{12, 1}};
        m.inputData.FHR_BASELINE.value = baseline;
        m.inputData.FHR_ACCEL_AMP.value = 0.0f;  // no accelerations
        for (int tick = 0; tick < 30 * kTicksPerSecond; ++tick) modeltest::runTick(m);
        EXPECT_TRUE(std::isfinite(m.outputData.HP_F.value));
        EXPECT_GT(m.outputData.HP_F.value, 0.35f);
        EXPECT_LT(m.outputData.HP_F.value, 0.5f);
        EXPECT_GE(m.outputData.FHR_BASELINE.value, 125.0f);
        EXPECT_LE(m.outputData.FHR_BASELINE.value, 155.0f);
        EXPECT_EQ(m.stateData.LDCLK_S.value, -1.0f);
        EXPECT_TRUE(std::isfinite(m.outputData.HR_F.value));
    }
}

TEST(ANSModel, DecelerationShapesAtFixedClockValues) {
    // Late: deepest 45 s after the peak, over at 180 s; the deceleration present at the start
    // (negated, i0) fades out.
    EXPECT_NEAR(ansLateDeceleration(45.0f, 30.0f, 0.0f), -30.0f, 1e-4f);
    EXPECT_NEAR(ansLateDeceleration(180.0f, 30.0f, 0.0f), 0.0f, 1e-4f);
    EXPECT_NEAR(ansLateDeceleration(0.0f, 30.0f, 10.0f), -10.0f, 1e-5f);
    EXPECT_NEAR(ansLateDeceleration(112.5f, 30.0f, 0.0f), 0.5f * 30.0f * (std::cos(2 * M_PI * std::sqrt(0.625)) - 1), 1e-3f);
    const float early = ansLateDeceleration(20.0f, 30.0f, 0.0f);
    EXPECT_LT(early, 0.0f);
    EXPECT_GT(early, -30.0f);
    // Variable: the dip at 25 s is the full depth for shapes 0 and 1; shape 2 recovers a quarter
    // of it in the middle; shoulders only when asked for.
    struct Case {
        float clock;
        int shape;
        bool shoulder;
        float value;
    };
    const Case cases[] = {
        {25.0f, 0, false, -40.0f},
        {25.0f, 1, false, -40.0f},
        {25.0f, 2, false, -30.0f},
        {5.0f, 0, false, 0.0f},
        {5.0f, 0, true, 40.0f * 5.0f / 35.0f},
        {45.0f, 0, true, 40.0f * 5.0f / 35.0f},
        {7.5f, 1, true, 40.0f * 7.5f / 60.0f},
        {10.0f, 0, false, 0.0f},  // the dip starts at 10 s
        {20.0f, 0, false, -40.0f * std::pow(0.75f, 0.25f)},
        {20.0f, 1, false, -40.0f * 0.75f * 0.75f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ansVariableDeceleration(c.clock, 40.0f, c.shape, c.shoulder), c.value, 1e-3f)
            << c.clock << " shape " << c.shape << " shoulder " << c.shoulder;
    }
}

TEST(ANSModel, AStoppedHeartReportsZeroAndBeatsOncePerSecond) {
    orvaSrand(4);
    ANSModel m{19, ModelExecutionSpec{12, 1}};
    for (int tick = 0; tick < 5 * kTicksPerSecond; ++tick) modeltest::runTick(m);
    EXPECT_GT(m.outputData.HR_F.value, 100.0f);
    m.inputData.BASECONT_F.value = 0.0f;
    for (int tick = 0; tick < kTicksPerSecond; ++tick) modeltest::runTick(m);
    EXPECT_EQ(m.outputData.HP_F.value, 0.0f);
    EXPECT_EQ(m.outputData.HR_F.value, 0.0f);
    EXPECT_EQ(m.outputData.HR_INSTANT_F.value, 0.0f);
    const int start = m.outputData.HRSYNC_F.value;
    for (int tick = 0; tick < 10 * kTicksPerSecond; ++tick) modeltest::runTick(m);
    const int beats = (m.outputData.HRSYNC_F.value - start + 1024) % 1024;
    EXPECT_GE(beats, 9);
    EXPECT_LE(beats, 11);
}

TEST(ANSModel, BeatCountersWrapFrom1023ToZero) {
    orvaSrand(4);
    ANSModel m{19, ModelExecutionSpec{12, 1}};
    m.outputData.HRSYNC_F.value = 1023;
    m.outputData.HRCLK_F.value = 1023;
    for (int tick = 0; tick < kTicksPerSecond; ++tick) modeltest::runTick(m);
    EXPECT_GE(m.outputData.HRSYNC_F.value, 0);
    EXPECT_LE(m.outputData.HRSYNC_F.value, 3);
    EXPECT_GE(m.outputData.HRCLK_F.value, 0);
    EXPECT_LE(m.outputData.HRCLK_F.value, 3);
}

// Fetal state 2: about 25 beats/min for about 40 s, a new one about 35 s after each start; at a
// left-heart PO2 of 17.5 the same draws give half the height, below 17 none.
TEST(ANSModel, AccelerationsOfAnActiveFetusAndTheirOxygenLimit) {
    auto run = [](float plho2, int* starts) {
        orvaSrand(21);
        ANSModel m{19, ModelExecutionSpec{12, 1}};
        m.inputData.PLHO2_F.value = plho2;
        float highest = 0.0f;
        float lastClock = 0.0f;
        *starts = 0;
        for (int tick = 0; tick < 300 * kTicksPerSecond; ++tick) {
            modeltest::runTick(m);
            highest = std::max(highest, m.stateData.ACCEL_S.value);
            if (m.stateData.ACCELCLK_S.value < lastClock) ++*starts;
            lastClock = m.stateData.ACCELCLK_S.value;
        }
        return highest;
    };
    int starts = 0;
    const float full = run(20.4f, &starts);
    EXPECT_GT(full, 20.0f);
    EXPECT_LT(full, 45.0f);
    // One every ~95 s: a 40 s acceleration and the state's standard minute before the next.
    EXPECT_GE(starts, 2);
    EXPECT_LE(starts, 4);
    int halfStarts = 0;
    EXPECT_NEAR(run(17.5f, &halfStarts), 0.5f * full, 0.01f * full);
    EXPECT_EQ(run(16.9f, &halfStarts), 0.0f);
}

// A late deceleration (imposed baseline) starts at the contraction peak, is deepest 45 s later
// and is over at 180 s; without an imposed baseline a well-oxygenated fetus has none.
TEST(ANSModel, ALateDecelerationFollowsTheContractionPeak) {
    for (bool imposed : {true, false}) {
        SCOPED_TRACE(imposed);
        orvaSrand(8);
        ANSModel m{19, ModelExecutionSpec{12, 1}};
        m.inputData.PLHO2_F.value = 20.0f;
        m.inputData.CPEAK_F.value = 0.5f;  // a peak already passed: no deceleration
        m.initialize();
        m.inputData.CPEAK_F.value = 1.0f;  // the next peak, at 60 s of the labour clock
        m.inputData.LDAMP.value = 30.0f;
        if (imposed) m.inputData.FHR_BASELINE.value = 140.0f;
        float deepest = 0.0f, when = 0.0f, over = -1.0f;
        for (int tick = 0; tick < 20000; ++tick) {
            const float clock = 50.0f + tick * 0.012f;
            m.inputData.TLASP_F.value = clock;
            modeltest::runTick(m);
            if (m.stateData.LDECEL_S.value < deepest) {
                deepest = m.stateData.LDECEL_S.value;
                when = clock;
            }
            if (over < 0.0f && deepest < 0.0f && m.stateData.LDCLK_S.value < 0.0f) over = clock;
        }
        if (!imposed) {
            EXPECT_EQ(deepest, 0.0f);
            continue;
        }
        EXPECT_NEAR(deepest, -30.0f, 0.1f);
        EXPECT_NEAR(when, 105.0f, 0.5f);
        EXPECT_NEAR(over, 240.0f, 0.5f);
    }
}

// A hypoxic fetus (left heart PO2 below 18 mmHg) answers a contraction peak with a late
// deceleration 8 beats/min deep per mmHg below 18, at most 40, without an imposed baseline:
// deepest 30 s after the peak, and back at the baseline 30 s after the contraction has ended,
// within 60..120 s of the peak (120 s when the contraction's end is not known), so that
// contractions a minute and a half apart leave a baseline between their decelerations.
TEST(ANSModel, AHypoxicFetusDeceleratesLateAfterAContraction) {
    const struct {
        float po2, depth;
        float end;   // labour-clock minutes: the contraction's end (the peak is at 1 min)
        float over;  // s of the labour clock: the deceleration's end
    } cases[] = {
        {17.9f, 0.8f, 0.0f, 180.0f},   // no contraction end known
        {14.0f, 32.0f, 1.6f, 126.0f},  // ends 36 s after the peak: back 30 s later
        {5.0f, 40.0f, 1.2f, 120.0f},   // a short contraction: at least 30 s of recovery after the nadir
        {14.0f, 32.0f, 2.5f, 180.0f},  // a long contraction: no longer than 120 s after the peak
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.po2 << " mmHg, contraction end " << c.end);
        orvaSrand(8);
        ANSModel m{19, ModelExecutionSpec{12, 1}};
        m.inputData.PLHO2_F.value = c.po2;
        m.inputData.CPEAK_F.value = 0.5f;
        m.initialize();
        m.inputData.CPEAK_F.value = 1.0f;  // the next peak, at 60 s of the labour clock
        m.inputData.CEND_F.value = c.end;
        float deepest = 0.0f, when = 0.0f, over = -1.0f;
        for (int tick = 0; tick < 20000; ++tick) {
            const float clock = 50.0f + tick * 0.012f;
            m.inputData.TLASP_F.value = clock;
            modeltest::runTick(m);
            if (m.stateData.LDECEL_S.value < deepest) {
                deepest = m.stateData.LDECEL_S.value;
                when = clock;
            }
            if (over < 0.0f && deepest < 0.0f && m.stateData.LDCLK_S.value < 0.0f) over = clock;
        }
        EXPECT_NEAR(deepest, -c.depth, 0.01f * c.depth + 0.01f);
        EXPECT_NEAR(when, 90.0f, 0.5f);
        EXPECT_NEAR(over, c.over, 0.5f);
    }
}

// A compressed cord without an imposed baseline: the contraction brings a variable
// deceleration 40 beats/min deep per unit of compression (capped at full compression), deepest
// with the peak; no compression, or a value that is not a number, brings none.
TEST(ANSModel, ACompressedCordDeceleratesWithTheContraction) {
    const struct {
        float factor, depth;
    } cases[] = {{1.0f, 40.0f}, {0.5f, 20.0f}, {1e30f, 40.0f}, {0.0f, 0.0f}, {-1.0f, 0.0f}, {std::nanf(""), 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        int draws = 0;
        const bool partial = c.factor > 0.0f && c.factor < 1.0f;  // the dip comes with one in two
        const unsigned seeds = partial ? 20 : 3;
        for (unsigned seed = 1; seed <= seeds; ++seed) {
            orvaSrand(seed);
            ANSModel m{19, ModelExecutionSpec{12, 1}};
            m.inputData.PLHO2_F.value = 20.0f;
            m.inputData.CPEAK_F.value = 0.5f;
            m.initialize();
            m.inputData.CPEAK_F.value = 1.0f;  // the next peak, at 60 s of the labour clock
            m.inputData.UCCOMPFACTOR.value = c.factor;
            float deepest = 0.0f, when = 0.0f;
            for (int tick = 0; tick < 6000; ++tick) {
                const float clock = 25.0f + tick * 0.012f;
                m.inputData.TLASP_F.value = clock;
                modeltest::runTick(m);
                if (m.stateData.VDECEL_S.value < deepest) {
                    deepest = m.stateData.VDECEL_S.value;
                    when = clock;
                }
            }
            if (deepest == 0.0f) continue;
            ++draws;
            EXPECT_NEAR(deepest, -c.depth, 0.01f * c.depth);
            EXPECT_NEAR(when, 60.0f, 1.0f);  // starts 25 s before the peak, deepest 25 s later
            EXPECT_EQ(m.stateData.LDECEL_S.value, 0.0f);
        }
        if (c.depth == 0.0f) {
            EXPECT_EQ(draws, 0);
        } else if (!partial) {
            EXPECT_EQ(draws, 3);
        } else {
            EXPECT_GT(draws, 3);
            EXPECT_LT(draws, 17);
        }
    }
}

// A baseline imposed near 0 (as a model input, whatever the entry ranges let through) steers
// the period no further than 3 s, and once released the heart reports its own rate again
// within a minute (the next beat was due hours later).
TEST(ANSModel, TheHeartRecoversFromATinyImposedBaseline) {
    orvaSrand(3);
    ANSModel m{19, ModelExecutionSpec{12, 1}};
    m.inputData.FHR_ACCEL_AMP.value = 0.0f;
    m.inputData.FHR_BASELINE.value = 0.001f;
    for (int tick = 0; tick < 60 * kTicksPerSecond; ++tick) modeltest::runTick(m);
    EXPECT_LT(m.outputData.HP_F.value, 3.1f);
    m.inputData.FHR_BASELINE.value = 0.0f;  // released: no baseline imposed
    for (int tick = 0; tick < 60 * kTicksPerSecond; ++tick) modeltest::runTick(m);
    EXPECT_GE(m.outputData.HR_F.value, 110.0f);
    EXPECT_LE(m.outputData.HR_F.value, 170.0f);
}

}  // namespace
