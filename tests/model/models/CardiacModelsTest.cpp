// Cardiac rhythm, beat source and 12-lead ECG models: alone for the rhythm rules, and together
// on the real engine, wired as a standard patient wires them, for what a clinician would check.
#include "CRBSModel.h"
#include "CRECGModel.h"
#include "CRRHYModel.h"
#include "ECGBeatAmplitude.h"
#include "ModelBench.h"

#include "ORVATime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace cardiac_models_test {

using namespace com_kelmo::model;
using modelbench::ModelBench;

namespace {

// ---- the rhythm model on its own ----------------------------------------------------------------

class RhythmAlone : public ::testing::Test {
protected:
    RhythmAlone() : bench({{MODEL_CRRHY, createCRRHYModel}}) {
        bench.add(MODEL_CRRHY, 9, 1, 4);
        bench.start();
        m = bench.model<CRRHYModel>(9);
    }
    void step(float cii, float papco2 = 40.0f) {
        m->inputData.CII.value = cii;
        m->inputData.PAPCO2.value = papco2;
        m->computePhaseA();
        m->computePhaseB();
    }
    ModelBench bench;
    CRRHYModel* m = nullptr;
};

TEST_F(RhythmAlone, IschaemiaBandsAndHypercapnia) {
    ASSERT_NE(m, nullptr);
    const struct {
        float cii, papco2;
        int rhythm;
    } cases[] = {
        {1.0f, 40, 0},  {0.91f, 40, 0}, {0.9f, 40, 14}, {0.8f, 40, 14}, {0.7f, 40, 15}, {0.65f, 40, 15},
        {0.6f, 40, 16}, {0.41f, 40, 16}, {1.0f, 55, 5}, {1.0f, 61, 6},  {1.0f, 50, 0},  {0.8f, 61, 14},
    };
    for (const auto& c : cases) {
        step(c.cii, c.papco2);
        EXPECT_EQ(m->outputData.RHYTHM.value, c.rhythm) << c.cii << " " << c.papco2;
        EXPECT_FLOAT_EQ(m->outputData.MITRALREGURGE.value, c.cii < 0.7f ? (0.7f - c.cii) * 0.5f : 0.0f);
    }
}

TEST_F(RhythmAlone, IschaemiaLeadsToTachycardiaThenFibrillation) {
    ASSERT_NE(m, nullptr);
    m->inputData.THR.value = 80;
    step(1.0f);
    step(0.3f);  // both counters still 0: the rhythm stays
    EXPECT_EQ(m->outputData.RHYTHM.value, 0);
    std::vector<int> seen;
    for (int beat = 2; beat <= 310; ++beat) {
        step(0.3f);
        seen.push_back(m->outputData.RHYTHM.value);
    }
    EXPECT_EQ(seen[0], 26);
    EXPECT_EQ(m->outputData.HR.value, 80);  // rhythm 24 runs at THR
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 26), 150);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 30), 150);
    EXPECT_EQ(seen.back(), 24);
    // Recovery without an override keeps the fibrillation count: a relapse resumes at 24.
    step(1.0f);
    EXPECT_EQ(m->outputData.RHYTHM.value, 0);
    step(0.3f);
    EXPECT_EQ(m->outputData.RHYTHM.value, 24);
}

TEST_F(RhythmAlone, RateFromTableOverridesAndLimits) {
    ASSERT_NE(m, nullptr);
    const float nan = std::nanf("");
    const struct {
        float rhythmOverride, thr, hr;
    } cases[] = {{2, 70, 120}, {33, 70, 50}, {24, 70, 70}, {70, 65, 65}, {-3, 65, 65}, {nan, 90, 90}, {nan, 400, 220},
                 {nan, 10, 30}};
    for (const auto& c : cases) {
        m->inputData.RHYTHM.value = c.rhythmOverride;
        m->inputData.THR.value = c.thr;
        step(1.0f);
        EXPECT_EQ(m->outputData.HR.value, c.hr) << c.rhythmOverride << " " << c.thr;
        EXPECT_FLOAT_EQ(m->outputData.HP.value, 60.0f / c.hr);
    }
    // An HR override paces the beats (HP) but leaves the HR output alone.
    m->inputData.RHYTHM.value = nan;
    m->inputData.THR.value = 70;
    m->inputData.HR.value = 120;
    step(1.0f);
    EXPECT_EQ(m->outputData.HR.value, 70);
    EXPECT_FLOAT_EQ(m->outputData.HP.value, 0.5f);
}

// ---- the three models on the engine ---------------------------------------------------------------

// CRBS (uid 1), CRECG (uid 2) and CRRHY (uid 9, paced by its own HP) with the standard links;
// the outputs of the models not on the bench (CII, PAPCO2, THR) are set as patient values.
class Heart : public ::testing::Test {
protected:
    Heart()
        : bench({{MODEL_CRBS, createCRBSModel}, {MODEL_CRECG, createCRECGModel}, {MODEL_CRRHY, createCRRHYModel}}) {
        orvaSrand(1234);
        bench.add(MODEL_CRBS, 1, 1, 1);
        bench.add(MODEL_CRECG, 2, 1, 1);
        bench.add(MODEL_CRRHY, 9, 1, 4);
        ModelEngine* e = bench.engine;
        e->addVariableExecutionGroup(4, 9, "HP");
        e->connectExternalData(1, "PACING", "PACING", 0);
        e->connectExternalData(1, "PACINGCAPCTRL", "PACING_CAPTURE_CONTROL", 0);
        e->connectExternalData(1, "PACINGCURRENT", "PACING_CURRENT", 0);
        e->connectExternalData(1, "PACINGRATE", "PACING_RATE", 0);
        e->connectModelData(1, "RHYTHM", 9, "RHYTHM", 1);
        e->connectModelData(1, "HR", 9, "HR", 1);
        e->connectExternalData(1, "PVCPROBABILITY", "PVCPROBABILITY", 0);
        e->connectExternalData(2, "DEFIB", "DEFIB", 0);
        for (const char* name : {"ABEAT", "VBEAT", "ABEATTIME", "VBEATTIME"}) {
            e->connectModelData(2, name, 1, name, 0);
        }
        e->connectModelData(2, "HR", 9, "HR", 0);
        e->connectModelData(9, "CII", 14, "CII", 0);
        e->connectModelData(9, "PAPCO2", 3, "PAPCO2", 0);
        e->connectModelData(9, "THR", 6, "THR", 0);
        e->connectExternalData(9, "RHYTHM", "RHYTHM_OVERRIDE", 0);
        e->connectExternalData(9, "HR", "HR", 0);
        bench.set("CII", 1.0f);
        bench.set("PAPCO2", 40.0f);
        bench.set("THR", 60.0f);
        bench.set("PACING_RATE", 0.0f);
        bench.start();
    }

    // Ticks at which a beat of each chamber started (its published time is exactly 0).
    struct Beats {
        std::vector<int> atrial, ventricular, ventricularTypes;
    };
    Beats record(int n) {
        Beats b;
        bench.run(n, [&](int t) {
            if (bench.get("ABEATTIME") == 0.0f) b.atrial.push_back(t);
            if (bench.get("VBEATTIME") == 0.0f) {
                b.ventricular.push_back(t);
                b.ventricularTypes.push_back(static_cast<int>(bench.get("VBEAT")));
            }
        });
        return b;
    }

    ModelBench bench;
};

constexpr int TICKS_PER_SECOND = 1000 / 12 + 1;  // 84 ticks cover a second

TEST_F(Heart, SinusAtSixtyBeatsEverySecondWithConductedVentricles) {
    bench.tick();  // the first step publishes the initial beat, which is no new beat
    const int clkBefore = static_cast<int>(bench.get("ABEATCLK"));
    const Beats b = record(12 * TICKS_PER_SECOND);
    ASSERT_GE(b.atrial.size(), 10u);
    for (size_t i = 1; i < b.atrial.size(); ++i) {
        EXPECT_NEAR((b.atrial[i] - b.atrial[i - 1]) * 12, 1000, 12) << i;
    }
    EXPECT_NEAR((b.atrial.back() - b.atrial[1]) * 12.0 / (b.atrial.size() - 2), 1000.0, 4.0);
    // Each atrial beat conducts: the AV timer starts 24 ms in, the ventricle follows 132 ms later
    // (the first ventricular beat belongs to the atrial beat the patient started with).
    size_t v = 0;
    for (size_t i = 0; i + 1 < b.atrial.size(); ++i) {
        while (v < b.ventricular.size() && b.ventricular[v] < b.atrial[i]) ++v;
        ASSERT_LT(v, b.ventricular.size());
        EXPECT_EQ((b.ventricular[v] - b.atrial[i]) * 12, 156) << i;
        EXPECT_EQ(b.ventricularTypes[v], 17);
    }
    EXPECT_EQ(static_cast<int>(bench.get("ABEATCLK")) - clkBefore, static_cast<int>(b.atrial.size()));
    const float expectedTiming = std::round(std::fmin(996.0f, 24 + 132 + beatDurationLookup(17, bench.get("VBEATRATE"))));
    EXPECT_EQ(bench.get("VIXECGTIMING"), expectedTiming);
    EXPECT_EQ(bench.get("HR"), 60);
    EXPECT_NEAR(bench.get("HRPM"), 60.0f, 1.0f);
    EXPECT_NEAR(bench.get("HP"), 1.0f, 1e-6);
}

TEST_F(Heart, FasterRateShortensTheBeat) {
    auto beatLength = [&](int seconds) {
        int longest = 0, current = 0;
        bench.run(seconds * TICKS_PER_SECOND, [&](int) {
            current = bench.get("VBEATTIME") >= 0.0f ? current + 1 : 0;
            longest = std::max(longest, current);
        });
        return longest * 12;
    };
    const int at60 = beatLength(4);
    bench.set("THR", 120.0f);
    bench.tick(3 * TICKS_PER_SECOND);
    const Beats fast = record(6 * TICKS_PER_SECOND);
    const int at120 = beatLength(4);
    EXPECT_GT(at60, at120);
    EXPECT_NEAR(at120, 396, 12);
    for (size_t i = 1; i < fast.atrial.size(); ++i) {
        EXPECT_NEAR((fast.atrial[i] - fast.atrial[i - 1]) * 12, 500, 12);
    }
    EXPECT_NEAR(bench.get("HRPM"), 120.0f, 3.0f);
}

TEST_F(Heart, WenckebachDropsEveryFourthBeat) {
    bench.force("RHYTHM", 11);
    bench.tick(3 * TICKS_PER_SECOND);
    const Beats b = record(16 * TICKS_PER_SECOND);
    ASSERT_GE(b.atrial.size(), 12u);
    // Walk the atrial beats: the P-R delay grows 156, 216, 276 ms and the fourth is dropped.
    std::vector<int> delays;
    size_t v = 0;
    for (size_t i = 0; i + 1 < b.atrial.size(); ++i) {
        while (v < b.ventricular.size() && b.ventricular[v] < b.atrial[i]) ++v;
        const bool conducted = v < b.ventricular.size() && b.ventricular[v] < b.atrial[i + 1];
        delays.push_back(conducted ? (b.ventricular[v] - b.atrial[i]) * 12 : 0);
    }
    // Find the first dropped beat and check the pattern from there.
    size_t first = 0;
    while (first < delays.size() && delays[first] != 0) ++first;
    ASSERT_LT(first + 8, delays.size());
    for (size_t i = first; i + 4 <= delays.size(); i += 4) {
        EXPECT_EQ(delays[i], 0) << i;
        EXPECT_EQ(delays[i + 1], 156) << i;
        EXPECT_EQ(delays[i + 2], 216) << i;
        EXPECT_EQ(delays[i + 3], 276) << i;
    }
}

TEST_F(Heart, ExternalPacingCapturesAboveThreshold) {
    // A rhythm without beats of its own (ventricular fibrillation, shapeless type 23), then a
    // pacer at 60/min.
    bench.force("RHYTHM", 24);
    bench.set("PACING_CAPTURE_CONTROL", 50.0f);
    bench.set("PACING_CURRENT", 40.0f);
    bench.set("PACING_RATE", 60.0f);
    Beats below = record(5 * TICKS_PER_SECOND);
    int paced = 0;
    for (int type : below.ventricularTypes) paced += type == 18;
    EXPECT_EQ(paced, 0);

    bench.set("PACING_CURRENT", 60.0f);
    Beats above = record(10 * TICKS_PER_SECOND);
    std::vector<int> starts;
    for (size_t i = 0; i < above.ventricular.size(); ++i) {
        if (above.ventricularTypes[i] == 18) starts.push_back(above.ventricular[i]);
    }
    EXPECT_NEAR(static_cast<double>(starts.size()), 10.0, 1.0);
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_NEAR((starts[i] - starts[i - 1]) * 12, 1000, 12);
    }
    EXPECT_EQ(bench.get("VBEATRATE") == 70.0f || bench.get("VBEAT") == 23.0f, true);
}

TEST_F(Heart, HeldStimulusCapturesOnceUntilReleased) {
    bench.force("RHYTHM", 24);
    bench.set("PACING", 80.0f);  // above the threshold of 50 and held
    Beats held = record(3 * TICKS_PER_SECOND);
    int paced = 0;
    for (int type : held.ventricularTypes) paced += type == 18;
    EXPECT_EQ(paced, 1);
    bench.set("PACING", 0.0f);
    bench.tick(2);
    bench.set("PACING", 80.0f);
    held = record(TICKS_PER_SECOND);
    paced = 0;
    for (int type : held.ventricularTypes) paced += type == 18;
    EXPECT_EQ(paced, 1);
}

// Einthoven and Goldberger on every published step while the patient runs through several
// rhythms, with premature beats and a shock, and nothing ever becomes NaN.
TEST_F(Heart, LimbLeadIdentitiesHoldOnEveryStepOfALongRun) {
    const struct {
        float rhythm;
        int seconds;
    } phases[] = {{0, 60}, {5, 60}, {11, 30}, {22, 30}, {29, 30}, {30, 30}, {62, 30}, {9, 30}, {19, 30}, {44, 30}};
    int checked = 0;
    for (const auto& p : phases) {
        bench.force("RHYTHM", p.rhythm);
        bench.set("DEFIB", p.rhythm == 29 ? 1.0f : 0.0f);
        bench.run(p.seconds * TICKS_PER_SECOND, [&](int) {
            const float i = bench.get("ECGI"), ii = bench.get("ECGII"), iii = bench.get("ECGIII");
            const float avr = bench.get("ECGAVR"), avl = bench.get("ECGAVL"), avf = bench.get("ECGAVF");
            const float scale = std::fmax(1.0f, std::fabs(ii) + std::fabs(iii));
            ASSERT_NEAR(i + iii, ii, 1e-5f * scale) << p.rhythm;
            ASSERT_NEAR(avr + avl + avf, 0.0f, 1e-5f * scale) << p.rhythm;
            for (const char* n : {"ECGI", "ECGV1", "ECGV6", "ECGC", "PLETH", "HRPM", "HR", "HP", "VIXECGTIMING"}) {
                ASSERT_FALSE(std::isnan(bench.get(n))) << n << " rhythm " << p.rhythm;
            }
            const float pleth = bench.get("PLETH");
            ASSERT_TRUE(pleth >= 0.0f && pleth <= 100.0f) << pleth;
            const float hrpm = bench.get("HRPM");
            ASSERT_TRUE(hrpm >= 0.0f && hrpm <= 220.0f) << hrpm;
            ++checked;
        });
    }
    EXPECT_GT(checked, 30000);
}

TEST_F(Heart, FibrillationDrawsBoundedNoise) {
    for (float rhythm : {29.0f, 30.0f, 62.0f}) {  // fine (21), coarse (22), flutter-like (31)
        bench.force("RHYTHM", rhythm);
        bench.tick(TICKS_PER_SECOND);
        double sum = 0, sumSq = 0, maxAbs = 0;
        const int n = 20 * TICKS_PER_SECOND;
        bench.run(n, [&](int) {
            const double x = bench.get("ECGII");
            sum += x, sumSq += x * x, maxAbs = std::fmax(maxAbs, std::fabs(x));
        });
        const double sd = std::sqrt(sumSq / n - (sum / n) * (sum / n));
        EXPECT_GT(sd, 1.0) << rhythm;       // a waveform, not a flat line
        EXPECT_LT(maxAbs, 400.0) << rhythm;  // and bounded: the resonators are stable
        EXPECT_NEAR(bench.get("ECGIII"), 1.3f * bench.get("ECGII"), 1e-3f * (1 + std::fabs(bench.get("ECGII"))));
    }
}

TEST_F(Heart, FineFibrillationWithoutNoiseIsFlat) {
    bench.model<CRECGModel>(2)->parameterData.V_FFLEADLL_EFF_C.value = 0.0f;
    bench.force("RHYTHM", 29);
    bench.tick(TICKS_PER_SECOND);
    bench.run(5 * TICKS_PER_SECOND, [&](int) { ASSERT_EQ(bench.get("ECGII"), 0.0f); });
    bench.tick(5 * TICKS_PER_SECOND);
    EXPECT_EQ(bench.get("HRPM"), 0.0f);  // no beats found: no measured rate
}

TEST_F(Heart, ShockArtefactDecaysAfterDefibrillation) {
    bench.tick(3 * TICKS_PER_SECOND);
    bench.set("DEFIB", 1.0f);
    bench.tick();  // the first step of a shock still shows the ECG
    std::vector<float> leadI;
    bench.run(166, [&](int) { leadI.push_back(bench.get("ECGI")); });
    for (int n = 1; n <= 166; ++n) {
        const float h = 166.0f * (1.0f - n / 166.0f);
        ASSERT_NEAR(leadI[n - 1], h / 2, 1e-3f) << n;
    }
    EXPECT_NEAR(bench.get("ECGV1"), 0.0f, 1e-3f);
    EXPECT_EQ(bench.get("ECGIII"), 0.0f);
    // Spent: the ECG is back while DEFIB stays up.
    bench.tick(TICKS_PER_SECOND);
    EXPECT_EQ(bench.get("DEFIBCOUNT"), -1);
}

TEST_F(Heart, SinusEcgShowsPQrsAndTInOrder) {
    bench.tick(3 * TICKS_PER_SECOND);
    // One beat from its atrial start.
    while (bench.get("ABEATTIME") != 0.0f) bench.tick();
    std::vector<float> ii;
    bench.run(80, [&](int) { ii.push_back(bench.get("ECGII")); });  // ~960 ms
    auto peakIn = [&](int fromMs, int toMs) {
        int at = fromMs / 12;
        for (int k = fromMs / 12; k < toMs / 12; ++k) {
            if (ii[k] > ii[at]) at = k;
        }
        return at * 12;
    };
    const int p = peakIn(0, 140), r = peakIn(140, 260), t = peakIn(300, 700);
    EXPECT_LT(p, r);
    EXPECT_LT(r, t);
    EXPECT_GT(ii[p / 12], 2.0f);
    EXPECT_LT(ii[p / 12], 20.0f);
    EXPECT_GT(ii[r / 12], 40.0f);
    EXPECT_LT(ii[r / 12], 90.0f);
    EXPECT_GT(ii[t / 12], 5.0f);
    EXPECT_LT(ii[t / 12], ii[r / 12]);
}

}  // namespace

}  // namespace cardiac_models_test
