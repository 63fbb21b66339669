// The labour model driven alone, one engine tick at a time, with the system's generator seeded:
// contraction planning, drug effects, the bell, arrest, pushing, the end of labour and bad input.
#include "LAModel.h"

#include "ModelTestSupport.h"
#include "ORVATime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

using namespace com_kelmo::model;

namespace {

constexpr int kUpdateTicks = 80;
constexpr int kTicksPerMinute = 5000;

struct Labour {
    LAModel model{16, ModelExecutionSpec{1, 1}};

    Labour() { orvaSrand(7); }
    void quiet() {
        model.inputData.UA_NOISE_FACTOR_TIMING.value = 0;
        model.inputData.UA_NOISE_FACTOR_HEIGHT.value = 0;
        model.inputData.UA_NOISE_FACTOR_SIGNAL.value = 0;
    }
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) modeltest::runTick(model);
    }
    // Labour-clock minutes of the last tick.
    float minutes() const { return model.outputData.TLASP_F.value / 60.0f; }
    const LAModel::OutputData& out() const { return model.outputData; }
    const LAModel::StateData& state() const { return model.stateData; }
};

size_t groupSize(ModelDataGroup* group) {
    std::vector<ModelData*> vars;
    group->listData(&vars);
    return vars.size();
}

TEST(LAModel, IdentityPeriodAndGroups) {
    LAModel model{16, ModelExecutionSpec{1, 1}};
    EXPECT_EQ(model.getType(), 22);
    EXPECT_STREQ(model.getName(), "LA");
    EXPECT_EQ(model.getPeriodMs(), 12);
    EXPECT_EQ(groupSize(model.getParameterData()), 67u);
    EXPECT_EQ(groupSize(model.getInputData()), 17u);
    EXPECT_EQ(groupSize(model.getStateData()), 22u);
    EXPECT_EQ(groupSize(model.getOutputData()), 11u);
    BaseModel* made = createLAModel(16, ModelExecutionSpec{1, 1});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getUid(), 16);
    delete made;
}

// Without drugs the targets are the instructor's settings (the duration in minutes).
TEST(LAModel, TargetsEqualTheSettingsWithoutDrugs) {
    struct Case {
        int freq, dur, rest, amp;
    };
    const Case cases[] = {{3, 80, 10, 50}, {5, 60, 12, 40}, {1, 30, 0, 0}, {6, 90, 20, 90}};
    for (const Case& c : cases) {
        Labour l;
        l.model.inputData.CONTRACTION_FREQ.value = c.freq;
        l.model.inputData.CONTRACTION_DUR.value = c.dur;
        l.model.inputData.CONTRACTION_REST.value = c.rest;
        l.model.inputData.CONTRACTION_AMP.value = c.amp;
        l.run(1);
        EXPECT_FLOAT_EQ(l.state().FRET_S.value, static_cast<float>(c.freq)) << c.freq;
        EXPECT_FLOAT_EQ(l.state().DURT_S.value, c.dur / 60.0f) << c.dur;
        EXPECT_FLOAT_EQ(l.state().RTT_S.value, static_cast<float>(c.rest)) << c.rest;
        EXPECT_FLOAT_EQ(l.state().AMPT_S.value, static_cast<float>(c.amp)) << c.amp;
        EXPECT_FLOAT_EQ(l.out().LA_IFRE.value, static_cast<float>(c.freq));
        EXPECT_FLOAT_EQ(l.out().LA_IDUR.value, c.dur / 60.0f);
        EXPECT_FLOAT_EQ(l.out().LA_IRT.value, static_cast<float>(c.rest));
        EXPECT_FLOAT_EQ(l.out().LA_IAMP.value, static_cast<float>(c.amp));
    }
}

TEST(LAModel, OxytocinRaisesAndTocolysisLowersTheTargets) {
    // The curves at their landmarks: half the rise at the half-effect level, no rise above the
    // maximum, divisor 2 at a unit sum of either drug.
    EXPECT_FLOAT_EQ(laOxytocinRise(3.0f, 7.0f, 18.5f, 0.76f, 0.0f), 3.0f);
    EXPECT_NEAR(laOxytocinRise(3.0f, 7.0f, 18.5f, 0.76f, 18.5f), 5.0f, 1e-5f);
    EXPECT_FLOAT_EQ(laOxytocinRise(90.0f, 80.0f, 5.34f, 0.76f, 100.0f), 90.0f);
    EXPECT_FLOAT_EQ(laTocolysisDivisor(0.0f, 0.0f, 100.0f, 4.0f, 1.0f, 1.29f), 1.0f);
    EXPECT_NEAR(laTocolysisDivisor(100.0f, 0.0f, 100.0f, 4.0f, 1.0f, 1.29f), 2.0f, 1e-6f);
    EXPECT_NEAR(laTocolysisDivisor(0.0f, 4.0f, 100.0f, 4.0f, 1.0f, 1.29f), 2.0f, 1e-6f);
    // Both at once: U = 2, theta = 1/2, steepness halfway: 2^1.145 + 1.
    EXPECT_NEAR(laTocolysisDivisor(100.0f, 4.0f, 100.0f, 4.0f, 1.0f, 1.29f), std::pow(2.0, 1.145) + 1.0, 1e-5);

    // Through the model (70 kg): oxytocin at the frequency's half-effect level gives 5 per 10 min;
    // atosiban at its resting-tone half-effect level halves the resting tone and the frequency's
    // excess over 1.
    Labour base;
    base.run(1);
    Labour oxytocin;
    oxytocin.model.inputData.CPL_OT.value = 18.5f * 1000.0f / 70.0f;
    oxytocin.run(1);
    EXPECT_NEAR(oxytocin.state().FRET_S.value, 5.0f, 1e-4f);
    Labour atosiban;
    atosiban.model.inputData.CE_AT.value = 100.0f / 70.0f;
    atosiban.run(1);
    EXPECT_NEAR(atosiban.state().RTT_S.value, 5.0f, 1e-4f);
    EXPECT_NEAR(atosiban.state().FRET_S.value, 2.0f, 1e-4f);
    Labour salbutamol;
    salbutamol.model.inputData.CE_ST.value = 1.0f;
    salbutamol.run(1);
    const auto targets = [](const Labour& l) {
        return std::vector<float>{l.state().FRET_S.value, l.state().DURT_S.value, l.state().AMPT_S.value,
                                  l.state().RTT_S.value};
    };
    const std::vector<float> b = targets(base);
    const std::vector<float> o = targets(oxytocin);
    const std::vector<float> s = targets(salbutamol);
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_GT(o[i], b[i]) << i;
        EXPECT_LT(s[i], b[i]) << i;
    }
}

// With every noise factor 0 the cycles repeat exactly: period 10/FREQ minutes, the contraction
// of the set duration centred in the period, a bell of the set amplitude above the resting tone.
TEST(LAModel, WithoutNoiseContractionsArePeriodicWithThePeakAtMidPeriod) {
    struct Case {
        int freq, dur, rest, amp;
    };
    for (const Case& c : {Case{3, 80, 10, 50}, Case{5, 60, 15, 70}}) {
        Labour l;
        l.quiet();
        l.model.inputData.CONTRACTION_FREQ.value = c.freq;
        l.model.inputData.CONTRACTION_DUR.value = c.dur;
        l.model.inputData.CONTRACTION_REST.value = c.rest;
        l.model.inputData.CONTRACTION_AMP.value = c.amp;
        const float period = 10.0f / static_cast<float>(c.freq);
        const float d = c.dur / 60.0f;
        const int cycles = 4;
        std::vector<float> peakValue(cycles, 0.0f), peakTime(cycles, 0.0f), trough(cycles, 1000.0f);
        std::vector<float> peakTua(cycles, 0.0f);
        for (int tick = 0; tick < static_cast<int>(cycles * period * kTicksPerMinute); ++tick) {
            l.run(1);
            const float t = l.minutes();
            const int k = static_cast<int>(t / period);
            if (k >= cycles) break;
            if (tick % kUpdateTicks == 0 && t - k * period > 1e-3f) {
                // Planned at the first update of cycle k.
                EXPECT_NEAR(l.out().CSTART_F.value, k * period + (period - d) / 2.0f, 2e-4f) << t;
                EXPECT_NEAR(l.out().CPEAK_F.value, k * period + period / 2.0f, 2e-4f) << t;
                EXPECT_NEAR(l.out().CEND_F.value, k * period + (period + d) / 2.0f, 2e-4f) << t;
                EXPECT_FLOAT_EQ(l.out().CAMPL_F.value, static_cast<float>(c.amp));
            }
            if (l.out().IUP_F.value > peakValue[k]) {
                peakValue[k] = l.out().IUP_F.value;
                peakTime[k] = t;
            }
            peakTua[k] = std::max(peakTua[k], l.out().TUA_F.value);
            trough[k] = std::min(trough[k], l.out().IUP_F.value);
        }
        // The resting tone starts at its stored 10 mmHg and reaches the setting by the end of the
        // first cycle; from then on every cycle is the same.
        for (int k = 1; k < cycles; ++k) {
            // Sampled every 0.96 s, the highest sample lies within half an update of the peak.
            EXPECT_NEAR(peakTime[k], k * period + period / 2.0f, 0.5f / 60.0f) << k;
            EXPECT_NEAR(peakValue[k], static_cast<float>(c.rest + c.amp), 0.1f) << k;
            EXPECT_NEAR(peakTua[k], static_cast<float>(c.rest + c.amp), 0.1f) << k;
            EXPECT_NEAR(trough[k], static_cast<float>(c.rest), 1e-3f) << k;
            EXPECT_NEAR(peakValue[k], peakValue[1], 0.1f) << k;
        }
        EXPECT_NEAR(peakTime[0], period / 2.0f, 0.5f / 60.0f);
    }
}

// A raised frequency target that shortens the cycle by more than a quarter minute pulls the
// pending contraction earlier at once; one about to start or running keeps its time, and the
// cycle is shortened once it has ended.
TEST(LAModel, OxytocinPullsThePendingContractionEarlier) {
    const float oxytocinAtHalfFrequency = 18.5f * 1000.0f / 70.0f;  // FRET_S = 5
    {
        Labour l;
        l.quiet();
        l.run(13 * kUpdateTicks);  // t = 12.48 s: the first contraction is planned for minute 1
        EXPECT_NEAR(l.out().CSTART_F.value, 1.0f, 1e-5f);
        l.model.inputData.CPL_OT.value = oxytocinAtHalfFrequency;
        l.run(1);
        // Gain (10/3)(1 - 3/5) = 4/3 minute: the contraction 2/3 earlier, the next cycle 4/3.
        EXPECT_NEAR(l.state().FRET_S.value, 5.0f, 1e-4f);
        EXPECT_NEAR(l.out().CSTART_F.value, 1.0f / 3.0f, 1e-4f);
        EXPECT_NEAR(l.out().CPEAK_F.value, 1.0f, 1e-4f);
        EXPECT_NEAR(l.out().CEND_F.value, 5.0f / 3.0f, 1e-4f);
        EXPECT_NEAR(l.state().TAUN_S.value, 2.0f, 1e-4f);
        EXPECT_NEAR(l.state().FREN_S.value, 5.0f, 1e-3f);
        // The next cycle runs at the new frequency: 2 minutes from minute 2.
        l.run(static_cast<int>(2.1f * kTicksPerMinute) - 13 * kUpdateTicks - 1);
        const float d = l.state().DURT_S.value;
        EXPECT_NEAR(l.out().CSTART_F.value, 2.0f + (2.0f - d) / 2.0f, 1e-3f);
        EXPECT_NEAR(l.out().CPEAK_F.value, 3.0f, 1e-3f);
        EXPECT_NEAR(l.state().TAUN_S.value, 4.0f, 1e-3f);
    }
    {
        Labour l;
        l.quiet();
        l.run(50 * kUpdateTicks);  // t = 0.8 min: within a quarter minute of the start
        l.model.inputData.CPL_OT.value = oxytocinAtHalfFrequency;
        l.run(1);
        EXPECT_NEAR(l.out().CSTART_F.value, 1.0f, 1e-5f);
        EXPECT_NEAR(l.state().TAUN_S.value, 10.0f / 3.0f, 1e-5f);
        // After the end (minute 7/3) the rest of the cycle shrinks by 2/3 minute.
        l.run(static_cast<int>(2.4f * kTicksPerMinute) - 50 * kUpdateTicks - 1);
        EXPECT_NEAR(l.out().CSTART_F.value, 1.0f, 1e-5f);
        EXPECT_NEAR(l.state().TAUN_S.value, 10.0f / 3.0f - 2.0f / 3.0f, 1e-4f);
    }
}

// However often oxytocin makes them come, a contraction ends at least half a minute before the
// next begins: without noise at a set seven per ten minutes of 90 s each, each contraction is cut
// to its cycle less half a minute; with the usual noise and oxytocin raising the frequency during
// labour (which also pulls pending contractions earlier), every gap stays at least that long
// while the frequency stays above five per ten minutes.
TEST(LAModel, ContractionsLeaveHalfAMinuteOfRelaxationBetweenThem) {
    struct Case {
        bool noise;
        float oxytocinFrom;  // minute of labour from which oxytocin is at a saturating level
    };
    for (const Case& c : {Case{false, -1.0f}, Case{true, 5.0f}}) {
        SCOPED_TRACE(c.noise);
        Labour l;
        if (!c.noise) l.quiet();
        l.model.inputData.CONTRACTION_FREQ.value = 7;
        l.model.inputData.CONTRACTION_DUR.value = 90;
        if (c.oxytocinFrom >= 0.0f) l.model.inputData.CONTRACTION_FREQ.value = 3;
        std::vector<std::pair<float, float>> contractions;  // start, end; minutes
        float lastPeak = -1.0f;
        for (int tick = 0; tick < 60 * kTicksPerMinute; ++tick) {
            if (c.oxytocinFrom >= 0.0f && tick == static_cast<int>(c.oxytocinFrom * kTicksPerMinute)) {
                l.model.inputData.CPL_OT.value = 1e6f;
            }
            l.run(1);
            const float peak = l.out().CPEAK_F.value;
            if (peak > lastPeak + 1e-4f) {
                contractions.emplace_back(l.out().CSTART_F.value, l.out().CEND_F.value);
            } else if (peak < lastPeak - 1e-6f) {  // pulled earlier
                contractions.back() = {l.out().CSTART_F.value, l.out().CEND_F.value};
            }
            lastPeak = peak;
        }
        ASSERT_GT(contractions.size(), 30u);
        for (size_t i = 1; i < contractions.size(); ++i) {
            EXPECT_GE(contractions[i].first - contractions[i - 1].second, 0.5f - 1e-4f) << i;
            EXPECT_GT(contractions[i].second, contractions[i].first) << i;
        }
        if (!c.noise) {
            const float period = 10.0f / 7.0f;
            EXPECT_NEAR(contractions[3].second - contractions[3].first, period - 0.5f, 1e-4f);
        }
        // Over the last 50 minutes: tachysystole.
        const auto late = std::count_if(contractions.begin(), contractions.end(),
                                        [](const std::pair<float, float>& x) { return x.first >= 10.0f; });
        EXPECT_GT(static_cast<float>(late) / 5.0f, 5.0f);
    }
}

// A collapsing mother (CII < 0.2) cancels the contraction not yet started, and once the tones
// have died away the signal noise stops: both traces read 0.
TEST(LAModel, MaternalCollapseCancelsContractionsAndSilencesTheNoise) {
    Labour normal;
    normal.model.inputData.UA_NOISE_FACTOR_TIMING.value = 0;
    normal.model.inputData.UA_NOISE_FACTOR_HEIGHT.value = 0;
    Labour collapse;
    collapse.model.inputData.UA_NOISE_FACTOR_TIMING.value = 0;
    collapse.model.inputData.UA_NOISE_FACTOR_HEIGHT.value = 0;
    normal.run(13 * kUpdateTicks);
    collapse.run(13 * kUpdateTicks);
    collapse.model.inputData.CII.value = 0.1f;
    float normalPeak = 0.0f, collapsePeak = 0.0f;
    std::vector<float> restNoise;
    for (int tick = 0; tick < 3 * kTicksPerMinute; ++tick) {
        normal.run(1);
        collapse.run(1);
        normalPeak = std::max(normalPeak, normal.out().IUP_F.value);
        collapsePeak = std::max(collapsePeak, collapse.out().IUP_F.value);
        if (tick % kUpdateTicks == 0 && normal.minutes() > 2.5f) restNoise.push_back(normal.out().IUP_F.value);
    }
    EXPECT_EQ(collapse.out().CAMPL_F.value, 0.0f);
    EXPECT_GT(normalPeak, 50.0f);
    EXPECT_LT(collapsePeak, 20.0f);
    // The normal trace is noisy between contractions.
    EXPECT_GT(*std::max_element(restNoise.begin(), restNoise.end()) -
                  *std::min_element(restNoise.begin(), restNoise.end()),
              0.2f);
    collapse.run(12 * kTicksPerMinute);
    for (int tick = 0; tick < 5 * kTicksPerMinute; ++tick) {
        collapse.run(1);
        ASSERT_EQ(collapse.out().IUP_F.value, 0.0f) << collapse.minutes();
        ASSERT_EQ(collapse.out().TUA_F.value, 0.0f) << collapse.minutes();
        ASSERT_EQ(collapse.out().CAMPL_F.value, 0.0f);
    }
}

// Pushing clips peaks above 100 mmHg to a random 75..100; without pushing the traces stop at 127.
TEST(LAModel, PushingClipsPeaksAndTheTracesStayWithinTheirRange) {
    for (bool push : {false, true}) {
        Labour l;
        l.quiet();
        l.model.inputData.CONTRACTION_AMP.value = 120;  // 10 + 120 mmHg at the peak
        l.model.inputData.CONTRACTION_PUSH.value = push;
        float highest = 0.0f, highestTua = 0.0f, atPeak = 0.0f;
        for (int tick = 0; tick < 4 * kTicksPerMinute; ++tick) {
            l.run(1);
            highest = std::max(highest, l.out().IUP_F.value);
            highestTua = std::max(highestTua, l.out().TUA_F.value);
            if (std::fabs(l.minutes() - l.out().CPEAK_F.value) < 0.5f / 60.0f) atPeak = l.out().IUP_F.value;
        }
        if (push) {
            EXPECT_LE(highest, 100.0f);
            EXPECT_LE(highestTua, 100.0f);
            EXPECT_GE(atPeak, 75.0f);
            EXPECT_LE(atPeak, 100.0f);
        } else {
            EXPECT_EQ(highest, 127.0f);
            EXPECT_EQ(highestTua, 127.0f);
            EXPECT_EQ(atPeak, 127.0f);
        }
    }
}

// Baby delivered, postpartum, or delivery type 4 or 5: no labour from the first tick; the
// clock keeps running.
TEST(LAModel, LabourOverGivesMinusOneAndZeroOutputsFromTheFirstTick) {
    struct Case {
        bool delivered, postpartum;
        int deliveryType;
        bool labour;
    };
    const Case cases[] = {{false, false, 0, true},  {false, false, 3, true}, {true, false, 0, false},
                          {false, true, 0, false},  {false, false, 4, false}, {false, false, 5, false}};
    for (const Case& c : cases) {
        Labour l;
        l.model.inputData.BABY_DELIVERED.value = c.delivered;
        l.model.inputData.PATIENT_IN_POSTPARTUM.value = c.postpartum;
        l.model.inputData.DELIVERY_TYPE.value = c.deliveryType;
        for (int tick = 0; tick < 2 * kTicksPerMinute; ++tick) {
            l.run(1);
            const LAModel::OutputData& o = l.out();
            if (c.labour) {
                ASSERT_GE(o.TLASP_F.value, 0.0f);
                continue;
            }
            ASSERT_EQ(o.TLASP_F.value, -1.0f) << tick;
            for (float v : {o.IUP_F.value, o.TUA_F.value, o.CSTART_F.value, o.CPEAK_F.value, o.CEND_F.value,
                            o.CAMPL_F.value, o.LA_IRT.value, o.LA_IAMP.value, o.LA_IFRE.value, o.LA_IDUR.value}) {
                ASSERT_EQ(v, 0.0f) << tick;
            }
        }
        EXPECT_NEAR(l.state().TLASP_S.value, (2 * kTicksPerMinute - 1) * 0.012f, 0.01f) << c.deliveryType;
        if (!c.labour) {
            EXPECT_EQ(l.state().TAUN_S.value, 0.0f);  // nothing was planned
        }
    }
}

// The draws come in a fixed order from the system's generator: a seed replays a labour exactly,
// another seed gives another labour.
TEST(LAModel, ASeedReplaysTheSameLabour) {
    auto trace = [](uint32_t seed) {
        LAModel model{16, ModelExecutionSpec{1, 1}};
        orvaSrand(seed);
        std::vector<float> values;
        for (int tick = 0; tick < 10 * kTicksPerMinute; ++tick) {
            modeltest::runTick(model);
            if (tick % kUpdateTicks == 0) {
                values.push_back(model.outputData.IUP_F.value);
                values.push_back(model.outputData.TUA_F.value);
                values.push_back(model.outputData.CSTART_F.value);
            }
        }
        return values;
    };
    EXPECT_EQ(trace(11), trace(11));
    EXPECT_NE(trace(11), trace(12));
}

// Nothing an instructor or another model sends makes the traces leave [0, 127] or a state
// non-finite.
TEST(LAModel, BadInputsKeepTheTracesInRangeAndTheStatesFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        int freq, dur, rest, amp, noise;
        float weight, oxytocin, cii;
    };
    const Case cases[] = {
        {"huge amplitude", 3, 80, 10, 100000, 100, 70.0f, 0.0f, 1.81f},
        {"negative tone and amplitude", 3, 80, -50, -40, 100, 70.0f, 0.0f, 1.81f},
        {"NaN weight", 3, 80, 10, 50, 100, nan, 10.0f, 1.81f},
        {"infinite oxytocin", 3, 80, 10, 50, 100, 70.0f, inf, 1.81f},
        {"negative oxytocin", 3, 80, 10, 50, 100, 70.0f, -5.0f, 1.81f},
        {"noise 1000 %", 3, 80, 10, 50, 1000, 70.0f, 0.0f, 1.81f},
        {"1000 per 10 min, no duration", 1000, 0, 10, 50, 100, 70.0f, 0.0f, 1.81f},
        {"no contractions asked", 0, 0, 0, 0, 0, 0.0f, 0.0f, 0.0f},
        {"NaN CII", 3, 80, 10, 50, 100, 70.0f, 0.0f, nan},
    };
    for (const Case& c : cases) {
        Labour l;
        LAModel::InputData& in = l.model.inputData;
        in.CONTRACTION_FREQ.value = c.freq;
        in.CONTRACTION_DUR.value = c.dur;
        in.CONTRACTION_REST.value = c.rest;
        in.CONTRACTION_AMP.value = c.amp;
        in.UA_NOISE_FACTOR_SIGNAL.value = c.noise;
        in.UA_NOISE_FACTOR_HEIGHT.value = c.noise;
        in.UA_NOISE_FACTOR_TIMING.value = c.noise;
        in.PATIENTWEIGHT.value = c.weight;
        in.CPL_OT.value = c.oxytocin;
        in.CII.value = c.cii;
        for (int tick = 0; tick < 10 * kTicksPerMinute; ++tick) {
            l.run(1);
            ASSERT_GE(l.out().IUP_F.value, 0.0f) << c.what;
            ASSERT_LE(l.out().IUP_F.value, 127.0f) << c.what;
            ASSERT_GE(l.out().TUA_F.value, 0.0f) << c.what;
            ASSERT_LE(l.out().TUA_F.value, 127.0f) << c.what;
        }
        std::vector<ModelData*> vars;
        l.model.getStateData()->listData(&vars);
        l.model.getOutputData()->listData(&vars);
        for (ModelData* v : vars) {
            float x = 0.0f;
            v->getAsFloat(&x);
            EXPECT_TRUE(std::isfinite(x)) << c.what << ": " << v->getName();
        }
    }
}

}  // namespace
