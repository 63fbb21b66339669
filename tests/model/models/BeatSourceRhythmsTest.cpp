// Beat source on its own, stepped by the real engine one 12 ms tick at a time with its rhythm
// and rate inputs set directly: premature ventricular beats and their override, the rhythms
// with their own timing rules (9: atria and ventricles dissociated; 18: premature atrial beats
// with a compensatory pause; 22: atria at twice the rate, every second beat conducted) and the
// shape of the pulse wave.
#include "CRBSModel.h"
#include "ECGBeatAmplitude.h"
#include "ModelBench.h"

#include "ORVATime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace com_kelmo::model;
using modelbench::ModelBench;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

struct Beat {
    int tick;
    int type;
    float rate;    // VBEATRATE_S when the ventricular beat started
    float period;  // VBEATPERIOD_S when it started
    int clk;       // beat counter of the chamber after the step
};

struct Trace {
    std::vector<Beat> atrial, ventricular;
    bool avTimerEverRan = false;
};

// One beat source (uid 1, the 12 ms group), no links: the test owns its inputs.
class Source {
public:
    Source() : bench({{MODEL_CRBS, createCRBSModel}}) {
        bench.add(MODEL_CRBS, 1, 1, 1);
        bench.start();
        m = bench.model<CRBSModel>(1);
    }
    void drive(int rhythm, float hr, float pvc = NaN) {
        m->inputData.RHYTHM.value = rhythm;
        m->inputData.HR.value = hr;
        m->inputData.PVCPROBABILITY.value = pvc;
    }
    // Runs n ticks; a beat started in a tick when its time is exactly 0 after that tick.
    Trace run(int n) {
        Trace t;
        bench.run(n, [&](int tick) {
            const CRBSModel::StateData& s = m->stateData;
            if (s.ABEATTIME_S.value == 0.0f) {
                t.atrial.push_back({tick, s.ABEAT_S.value, 0.0f, 0.0f, m->outputData.ABEATCLK.value});
            }
            if (s.VBEATTIME_S.value == 0.0f) {
                t.ventricular.push_back({tick, s.VBEAT_S.value, s.VBEATRATE_S.value, s.VBEATPERIOD_S.value,
                                         m->outputData.VBEATCLK.value});
            }
            t.avTimerEverRan = t.avTimerEverRan || s.AVBEATTIME.value != -1.0f;
        });
        return t;
    }

    ModelBench bench;
    CRBSModel* m = nullptr;
};

constexpr int TICKS_PER_SECOND = 84;

int countType(const std::vector<Beat>& beats, int type) {
    return static_cast<int>(std::count_if(beats.begin(), beats.end(), [&](const Beat& b) { return b.type == type; }));
}

// ---- premature ventricular beats ------------------------------------------------------------------

// Probability 100 in sinus rhythm: exactly one premature beat (type 18) 420 ms after every conducted
// beat; it does not restart the ventricular period nor advance the beat counter.
TEST(PrematureBeats, ForcedCertaintyFiresOnce420MsAfterEveryConductedBeat) {
    orvaSrand(11);
    Source src;
    src.drive(0, 60.0f, 100.0f);
    src.run(2 * TICKS_PER_SECOND);
    const Trace t = src.run(30 * TICKS_PER_SECOND);
    EXPECT_EQ(src.m->outputData.PVCPROBABILITY.value, 0.0f);  // the default of rhythm 0, not the override

    const float pvcRate = 1.0f / (2.0f / 60.0f - 0.007f);
    int conducted = 0, premature = 0;
    for (size_t i = 0; i + 1 < t.ventricular.size(); ++i) {
        const Beat& b = t.ventricular[i];
        const Beat& next = t.ventricular[i + 1];
        if (b.type == 17) {
            ++conducted;
            EXPECT_EQ(b.period, 0.0f);
            EXPECT_EQ(next.type, 18) << "beat at tick " << b.tick;
            EXPECT_EQ((next.tick - b.tick) * 12, 420);
        } else {
            ASSERT_EQ(b.type, 18);
            ++premature;
            EXPECT_EQ(b.period, 420.0f);  // the premature beat leaves the ventricular period running
            EXPECT_FLOAT_EQ(b.rate, pvcRate);
            EXPECT_EQ(next.type, 17) << "a second premature beat at tick " << next.tick;
            if (i > 0) {
                EXPECT_EQ(b.clk, t.ventricular[i - 1].clk);  // counter not advanced
            }
        }
    }
    EXPECT_GE(conducted, 25);
    EXPECT_NEAR(premature, conducted, 1);
    EXPECT_EQ(src.m->stateData.VBEATSEGMENT.value, -1.0f);  // rhythm 0 has no escape interval
}

TEST(PrematureBeats, DefaultsOverrideAndExclusions) {
    const struct {
        int rhythm;
        float hr, override;
        bool fires;
        float published;  // PVCPROBABILITY output: the rhythm's default, whatever the override
    } cases[] = {
        {5, 60, NaN, true, 10},     {16, 60, NaN, true, 10},   {6, 60, NaN, true, 25},    {13, 60, NaN, true, 25},
        {0, 60, NaN, false, 0},     {5, 60, 0, false, 10},     {6, 60, 0, false, 25},     {0, 60, 100, true, 0},
        {0, 142, 100, true, 0},     {0, 143, 100, false, 0},   {0, 200, 100, false, 0},   {25, 60, 100, false, 0},
        {27, 60, 100, false, 0},
    };
    for (const auto& c : cases) {
        orvaSrand(7);
        Source src;
        src.drive(c.rhythm, c.hr, c.override);
        const Trace t = src.run(60 * TICKS_PER_SECOND);
        const int premature = countType(t.ventricular, 18);
        if (c.fires) {
            EXPECT_GT(premature, 0) << "rhythm " << c.rhythm << " hr " << c.hr << " p " << c.override;
        } else {
            EXPECT_EQ(premature, 0) << "rhythm " << c.rhythm << " hr " << c.hr << " p " << c.override;
        }
        EXPECT_GT(t.ventricular.size(), 30u) << c.rhythm;  // the ventricles did beat meanwhile
        EXPECT_EQ(src.m->outputData.PVCPROBABILITY.value, c.published) << c.rhythm;
    }
}

// The default probabilities are per chance: about one conducted beat in ten (rhythm 5) or in four
// (rhythm 6) is followed by a premature one.
TEST(PrematureBeats, DefaultRatesAreRoughlyTheirPercentages) {
    const struct {
        int rhythm;
        double percent;
    } cases[] = {{5, 10}, {6, 25}};
    for (const auto& c : cases) {
        orvaSrand(99);
        Source src;
        src.drive(c.rhythm, 60.0f);
        const Trace t = src.run(600 * TICKS_PER_SECOND);
        const double premature = countType(t.ventricular, 18);
        const double chances = countType(t.ventricular, 17);
        ASSERT_GT(chances, 400);
        EXPECT_NEAR(100.0 * premature / chances, c.percent, c.percent / 3) << c.rhythm;
    }
}

// ---- rhythm 9: atria at HR, no AV conduction, ventricular escape at 40/min ------------------------------

TEST(BeatSourceRhythms, Rhythm9DissociatesAtriaAndVentricles) {
    for (float hr : {60.0f, 100.0f, 150.0f}) {
        orvaSrand(3);
        Source src;
        src.drive(9, hr);
        src.run(2 * TICKS_PER_SECOND);
        const Trace t = src.run(30 * TICKS_PER_SECOND);
        EXPECT_FALSE(t.avTimerEverRan) << hr;

        ASSERT_GE(t.atrial.size(), 25u) << hr;
        for (size_t i = 1; i < t.atrial.size(); ++i) {
            EXPECT_EQ(t.atrial[i].type, 0);
            EXPECT_NEAR((t.atrial[i].tick - t.atrial[i - 1].tick) * 12, 60000.0f / hr, 12.0f) << hr;
        }
        EXPECT_NEAR(static_cast<double>(t.ventricular.size()), 20.0, 1.0) << hr;  // 30 s at 1500 ms
        for (size_t i = 0; i < t.ventricular.size(); ++i) {
            EXPECT_EQ(t.ventricular[i].type, 30);
            EXPECT_EQ(t.ventricular[i].rate, 40.0f);
            if (i > 0) {
                EXPECT_EQ((t.ventricular[i].tick - t.ventricular[i - 1].tick) * 12, 1500) << hr;
                EXPECT_EQ(t.ventricular[i].clk, (t.ventricular[i - 1].clk + 1) % 1024);
            }
        }
        EXPECT_EQ(src.m->stateData.AVBEATSEGMENT.value, 0.0f);
        EXPECT_EQ(src.m->stateData.VBEATSEGMENT.value, 1500.0f);
    }
}

// ---- rhythm 18: premature atrial beats ------------------------------------------------------------------

// Sinus beats (type 0) every 60000/HR ms; 504 or 516 ms after a sinus beat a premature atrial beat
// (type 1) may come with 10 % chance per roll; the next sinus beat then waits 60000/HR + 150 ms. A
// premature atrial beat conducts at 12 ms + 132 ms at rate 1 / (1/HR + 0.0025).
TEST(BeatSourceRhythms, Rhythm18PrematureAtrialBeatsWithCompensatoryPause) {
    const float hr = 60.0f;
    orvaSrand(18);
    Source src;
    src.drive(18, hr);
    src.run(2 * TICKS_PER_SECOND);
    const Trace t = src.run(400 * TICKS_PER_SECOND);
    ASSERT_GT(t.atrial.size(), 300u);
    const float prematureRate = 1.0f / (1.0f / hr + 0.0025f);
    // Whether the ventricle is idle when the premature beat conducts decides its P-R delay.
    const bool ventricleIdle = 156.0f + beatDurationLookup(17, hr) < 504.0f + 144.0f;

    int premature = 0;
    size_t v = 0;
    for (size_t i = 1; i + 1 < t.atrial.size(); ++i) {
        const Beat& prev = t.atrial[i - 1];
        const Beat& a = t.atrial[i];
        const int sincePrevMs = (a.tick - prev.tick) * 12;
        ASSERT_TRUE(a.type == 0 || a.type == 1) << a.type;
        if (a.type == 1) {
            ++premature;
            EXPECT_EQ(prev.type, 0);
            EXPECT_TRUE(sincePrevMs == 504 || sincePrevMs == 516) << sincePrevMs;
        } else if (prev.type == 1) {
            EXPECT_NEAR(sincePrevMs, 1150, 12) << "compensatory pause";
        } else {
            EXPECT_NEAR(sincePrevMs, 1000, 12);
        }
        // The ventricular beat this atrial beat conducts.
        while (v < t.ventricular.size() && t.ventricular[v].tick < a.tick) ++v;
        ASSERT_LT(v, t.ventricular.size());
        const Beat& vb = t.ventricular[v];
        ASSERT_LT(vb.tick, t.atrial[i + 1].tick) << "atrial beat at tick " << a.tick << " not conducted";
        EXPECT_EQ(vb.type, 17);
        if (a.type == 1) {
            EXPECT_FLOAT_EQ(vb.rate, prematureRate);
            if (ventricleIdle) EXPECT_EQ((vb.tick - a.tick) * 12, 144);
            else EXPECT_GE((vb.tick - a.tick) * 12, 144);
        } else {
            EXPECT_EQ(vb.rate, hr);
            EXPECT_EQ((vb.tick - a.tick) * 12, 156);
        }
    }
    // One or two rolls of 10 % per sinus cycle.
    const double share = 100.0 * premature / static_cast<double>(t.atrial.size());
    EXPECT_GT(share, 5.0);
    EXPECT_LT(share, 22.0);
}

// ---- rhythm 22: atria at twice HR, every second beat conducted -----------------------------------------

TEST(BeatSourceRhythms, Rhythm22ConductsEverySecondAtrialBeat) {
    for (float hr : {60.0f, 75.0f, 90.0f}) {
        orvaSrand(22);
        Source src;
        src.drive(22, hr);
        src.run(2 * TICKS_PER_SECOND);
        const Trace t = src.run(30 * TICKS_PER_SECOND);
        ASSERT_GT(t.atrial.size(), 50u);
        const float atrialMs = 60000.0f / (2.0f * hr);
        for (size_t i = 1; i < t.atrial.size(); ++i) {
            EXPECT_EQ(t.atrial[i].type, 3);
            EXPECT_NEAR((t.atrial[i].tick - t.atrial[i - 1].tick) * 12, atrialMs, 12.0f) << hr;
        }
        const double meanMs = (t.atrial.back().tick - t.atrial.front().tick) * 12.0 / (t.atrial.size() - 1);
        EXPECT_NEAR(meanMs, atrialMs, 1.0) << hr;

        // Each ventricular beat follows an atrial beat by 24 + 108 ms, and between two ventricular
        // beats there are exactly two atrial beats.
        ASSERT_GT(t.ventricular.size(), 20u);
        for (size_t k = 0; k < t.ventricular.size(); ++k) {
            const Beat& vb = t.ventricular[k];
            EXPECT_EQ(vb.type, 17);
            EXPECT_EQ(vb.rate, hr);
            if (vb.tick > t.atrial.front().tick) {  // its atrial beat lies in the trace
                const bool afterAtrial = std::any_of(t.atrial.begin(), t.atrial.end(),
                                                     [&](const Beat& a) { return (vb.tick - a.tick) * 12 == 132; });
                EXPECT_TRUE(afterAtrial) << "ventricular beat at tick " << vb.tick;
            }
            if (k > 0) {
                const int between = static_cast<int>(std::count_if(t.atrial.begin(), t.atrial.end(), [&](const Beat& a) {
                    return a.tick > t.ventricular[k - 1].tick && a.tick <= vb.tick;
                }));
                EXPECT_EQ(between, 2) << hr;
            }
        }
    }
}

// ---- the pulse wave -------------------------------------------------------------------------------------

// The pulse wave computed from a chosen ventricular period t and start value B: it starts at B, its
// rising half reaches 80 at T/2 (T = 12 * trunc(60000 / HR / 12)), the falling half is
// 80 sin(pi t / T) down to 0 at T.
TEST(PulseWave, ShapeAtMarkedPoints) {
    Source src;
    CRBSModel* m = src.m;
    const float peak = 100.0f * 0.8f;
    const struct {
        float hr, base, t, pleth;
    } cases[] = {
        // HR 59: T = 1008.
        {59, 80, 0, 80},      {59, 80, 252, 100},  {59, 80, 504, peak},  {59, 80, 756, peak * std::sqrt(0.5f)},
        {59, 80, 1008, 0},    {59, 0, 0, 0},       {59, 0, 504, peak},   {59, 35, 0, 35},
        {59, 35, 504, peak},  {59, 35, 840, peak * 0.5f},
        // HR 58.5: T = 1020; above 80 the rise peaks at 100 when a + 2 (pi - a) t / T = pi / 2.
        {58.5f, 90, 0, 90},   {58.5f, 90, 204, 100}, {58.5f, 90, 510, peak}, {58.5f, 100, 0, 100},
        {58.5f, 100, 255, 80 + 20 * std::sqrt(0.5f)},  // B = 100: 80 + 20 cos(pi t / T)
    };
    for (const auto& c : cases) {
        m->inputData.HR.value = c.hr;
        m->outputData.PLETH.value = c.base;  // B: the wave's value when the beat starts
        m->stateData.VBEATPERIOD_S.value = 0.0f;
        m->computePhaseA();
        m->stateData.VBEATPERIOD_S.value = c.t;
        m->computePhaseA();
        EXPECT_NEAR(m->outputData.PLETH.value, c.pleth, 5e-3f) << "HR " << c.hr << " B " << c.base << " t " << c.t;
    }
}

// Running sinus beats: the wave is continuous, holds its value across a beat start, stays in 0..100,
// peaks near 100 in every beat and falls without rising again in the second half.
TEST(PulseWave, SinusBeatsDrawOnePulseEach) {
    Source src;
    src.drive(0, 59.0f);  // T = 1008
    src.run(3 * TICKS_PER_SECOND);
    float prev = src.m->outputData.PLETH.value, prevPeriod = src.m->outputData.VBEATPERIOD.value;
    float beatMax = 0.0f;
    int beats = 0;
    src.bench.run(20 * TICKS_PER_SECOND, [&](int) {
        const float p = src.m->outputData.PLETH.value, t = src.m->outputData.VBEATPERIOD.value;
        ASSERT_GE(p, 0.0f);
        ASSERT_LE(p, 100.0f);
        ASSERT_LE(std::fabs(p - prev), 6.0f) << "jump at t " << t;
        if (t == 0.0f) {
            EXPECT_EQ(p, prev) << "a beat starts where the wave is";
            if (beats++ > 0) {
                EXPECT_GT(beatMax, 99.0f);
            }
            beatMax = 0.0f;
        }
        if (t >= 504.0f && prevPeriod >= 504.0f && t > prevPeriod) {
            EXPECT_LE(p, prev) << t;
        }
        beatMax = std::max(beatMax, p);
        prev = p, prevPeriod = t;
    });
    EXPECT_GE(beats, 19);
}

// Rhythms whose ventricular beats do not contract (their period restarts every step in 24):
// there is no pulse wave, so the wave no longer holds the value it had mid-pulse but is 0 from
// the first step of the rhythm's beats, and it comes back with the next contracting beat.
TEST(PulseWave, IsZeroWhileTheVentricularBeatsDoNotContract) {
    for (int rhythm : {24, 29, 30}) {
        Source src;
        src.drive(0, 60.0f);
        src.run(3 * TICKS_PER_SECOND);
        while (src.m->outputData.VBEATPERIOD.value != 240.0f) src.bench.tick();  // mid-pulse
        ASSERT_GT(src.m->outputData.PLETH.value, 50.0f);
        src.drive(rhythm, 60.0f);
        src.run(TICKS_PER_SECOND);
        src.bench.run(5 * TICKS_PER_SECOND, [&](int) {
            ASSERT_EQ(src.m->outputData.PLETH.value, 0.0f) << rhythm;
        });
        src.drive(0, 60.0f);
        float highest = 0.0f;
        src.bench.run(3 * TICKS_PER_SECOND, [&](int) { highest = std::max(highest, src.m->outputData.PLETH.value); });
        EXPECT_GT(highest, 50.0f) << rhythm;
    }
}

// Between beats that are further apart than the wave's period T (ventricles slower than HR), the
// wave ends at T and stays at 0 until the next beat: no pulse without a beat.
TEST(PulseWave, NoPulseBetweenSlowVentricularBeats) {
    for (float hr : {60.0f, 80.0f, 100.0f, 150.0f}) {
        Source src;
        src.drive(9, hr);  // ventricles at 40/min
        const float period = 12.0f * std::trunc(60000.0f / hr / 12.0f);
        int steps = 0;
        float highest = 0.0f;  // the wave's highest value once a period T has passed since the beat
        src.bench.run(20 * TICKS_PER_SECOND, [&](int) {
            if (src.m->outputData.VBEATPERIOD.value >= period) {
                highest = std::max(highest, src.m->outputData.PLETH.value);
                ++steps;
            }
        });
        EXPECT_GT(steps, 0) << hr;
        EXPECT_EQ(highest, 0.0f) << "HR " << hr;
    }
}

}  // namespace
