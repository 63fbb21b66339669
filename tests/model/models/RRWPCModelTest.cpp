/*
 * Pins down how one breath is derived from a demand and a volume-to-rate ratio: the volume is
 * sqrt(demand x ratio), the rate sqrt(demand / ratio), and the rate then sets the breath length,
 * which is split into inspiration and expiration. Forced inputs, arrest and apnoea change that
 * path, and the tests cover each branch, its limits and demands with no usable root or quotient.
 * Tests of successive steps share the fixture's model, while the table-driven ones build a new
 * model per row and call computePhaseA directly.
 */
#include "ModelTestSupport.h"
#include "RRWPCModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace com_kelmo::model;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

class RRWPCModelTest : public ::testing::Test {
protected:
    void SetUp() override { modeltest::initLibraryOnce(); }
    void step() { model.runPhaseA(); model.runPhaseB(); }
    RRWPCModel model{10, ModelExecutionSpec{1, 3}};
};

TEST_F(RRWPCModelTest, DefaultDemandGivesFiveHundredMillilitresAtAQuantisedRate) {
    step();
    const auto& o = model.outputData;
    EXPECT_NEAR(o.VTN.value, 500.0f, 0.05f);  // sqrt(5500 x 45.45) = 499.975
    // sqrt(5500 / 45.45) = 11.0005 a minute is a breath of 454.5 ticks, and a breath lasts whole
    // ticks, so the published rate is 5000 / 455 = 10.989.
    EXPECT_FLOAT_EQ(o.FN.value, 5000.0f / 455.0f);  // 11.000 rounded to 455 ticks of 12 ms
    EXPECT_FLOAT_EQ(o.RRATE.value, 60.0f / (5000.0f / 455.0f));
    EXPECT_NEAR(o.RRATE.value, 455 * 0.012f, 1e-5f);
    // The 3 is 1 + ITOE at an ITOE of 2: inspiration takes a third of the 5.46 s breath, 1.82 s.
    EXPECT_FLOAT_EQ(o.TIN.value, 60.0f / (o.FN.value * 3.0f));  // under the 2 s cap
    EXPECT_FLOAT_EQ(o.TEN.value, o.RRATE.value - o.TIN.value);
    EXPECT_FLOAT_EQ(o.PMUSN.value, 0.0126f * o.VTN.value);
    EXPECT_FALSE(o.APNEA.value);
    EXPECT_EQ(o.RRCLK.value, 0);
}

TEST_F(RRWPCModelTest, OverridesApnoeaAndLimits) {
    struct Case {
        // NaN has two meanings in a row: as a forced rate or volume it means nothing is forced, as
        // an expected value it means the check is skipped.
        const char* name;
        float forcedRate, forcedVolume, dve, ratio;
        int rhythm;
        bool pea;
        float itoe;
        bool apnoeaBreath;   // FN 12, RRATE 5, TIN 0, VTN 0, PMUSN 0
        float rrate, tin, pmusn;  // when breathing (NaN: not checked)
        float fn;                 // computed rate output (NaN: not checked)
    };
    // The limits traced: 900 / 100 gives a rate of 3, raised to 4, so a 15 s breath whose third, 5
    // s, is cut to 2 s. 80000 / 10 gives 89.4, held at 40, so 1.5 s. A forced volume makes the
    // patient breathe even in an arrest rhythm.
    const Case cases[] = {
        {"forced rate 1 is apnoea", 1, NaN, 5500, 45.45f, 0, false, 2, true, 0, 0, 0, NaN},
        {"forced rate 2 breathes", 2, NaN, 5500, 45.45f, 0, false, 2, false, 30, 2, NaN, NaN},
        {"arrest rhythm", NaN, NaN, 5500, 45.45f, 28, false, 2, true, 0, 0, 0, NaN},
        {"PEA", NaN, NaN, 5500, 45.45f, 0, true, 2, true, 0, 0, 0, NaN},
        {"arrest with forced volume", NaN, 300, 5500, 45.45f, 62, false, 2, false, NaN, NaN, 0.0126f * 300, NaN},
        {"short inspiration capped at 2 s", 12, NaN, 5500, 45.45f, 0, false, 0.5f, false, 5, 2, NaN, NaN},
        {"slow computed rate raised to 4", NaN, NaN, 9 * 100, 100, 0, false, 2, false, 15, 2, NaN, 4},
        {"fast computed rate held at 40", NaN, NaN, 80000, 10, 0, false, 2, false, 1.5f, 0.5f, NaN, 40},
        {"forced rate above the limit", 90, NaN, 5500, 45.45f, 0, false, 2, false, 1.5f, 0.5f, NaN, NaN},
        {"negative forced rate is apnoea", -5, NaN, 5500, 45.45f, 0, false, 2, true, 0, 0, 0, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RRWPCModel m{10, ModelExecutionSpec{1, 3}};
        m.inputData.FN.value = c.forcedRate;
        m.inputData.VTN.value = c.forcedVolume;
        m.inputData.DVE.value = c.dve;
        m.inputData.TidalVolOverFreq.value = c.ratio;
        m.inputData.RHYTHM.value = c.rhythm;
        m.inputData.PEA.value = c.pea;
        m.inputData.ITOE.value = c.itoe;
        m.computePhaseA();
        const auto& o = m.outputData;
        if (c.apnoeaBreath) {
            // Apnoea still publishes a 5 s breath (60 / 12), all of it expiration, so the breath
            // length stays positive.
            EXPECT_EQ(o.FN.value, 12.0f);
            EXPECT_EQ(o.RRATE.value, 5.0f);
            EXPECT_EQ(o.TIN.value, 0.0f);
            EXPECT_EQ(o.TEN.value, 5.0f);
            EXPECT_EQ(o.VTN.value, 0.0f);
            EXPECT_EQ(o.PMUSN.value, 0.0f);
        } else {
            // NaN equals nothing, itself included, so an unguarded comparison would fail on every
            // skipped value.
            if (!std::isnan(c.rrate)) {
                EXPECT_FLOAT_EQ(o.RRATE.value, c.rrate);
            }
            if (!std::isnan(c.tin)) {
                EXPECT_FLOAT_EQ(o.TIN.value, c.tin);
            }
            if (!std::isnan(c.pmusn)) {
                EXPECT_FLOAT_EQ(o.PMUSN.value, c.pmusn);
            }
            if (!std::isnan(c.fn)) {
                EXPECT_FLOAT_EQ(o.FN.value, c.fn);
            }
            EXPECT_FLOAT_EQ(o.TEN.value, o.RRATE.value - o.TIN.value);
        }
    }
}

TEST_F(RRWPCModelTest, OverridesDoNotReplaceTheComputedOutputs) {
    // The forced pair shapes the breath (60 / 20 = 3 s, 0.0126 x 800 = 10.08), yet FN and VTN keep
    // the computed values, so here RRATE is not 60 / FN.
    model.inputData.FN.value = 20.0f;
    model.inputData.VTN.value = 800.0f;
    step();
    EXPECT_FLOAT_EQ(model.outputData.RRATE.value, 3.0f);
    EXPECT_FLOAT_EQ(model.outputData.PMUSN.value, 0.0126f * 800.0f);
    EXPECT_NEAR(model.outputData.VTN.value, 500.0f, 0.05f);  // computed, not forced
    EXPECT_FLOAT_EQ(model.outputData.FN.value, 5000.0f / 455.0f);
}

TEST_F(RRWPCModelTest, NeuromuscularBlockAndFactorsScaleTheBreath) {
    model.inputData.VTF.value = 0.4f;
    step();
    EXPECT_NEAR(model.outputData.VTN.value, 200.0f, 0.05f);
    model.inputData.VTF.value = 1.0f;
    model.inputData.FVTRR.value = 0.5f;
    // FVTRR scales volume and rate alike: 500 becomes 250 and the breath doubles from 455 to 910
    // ticks. VTF went back to 1 first so that only this factor acts.
    step();
    EXPECT_NEAR(model.outputData.VTN.value, 250.0f, 0.05f);
    EXPECT_FLOAT_EQ(model.outputData.FN.value, 5000.0f / 910.0f);
    model.inputData.FVTRR.value = 0.01f;  // not above 0.01: ignored
    step();
    EXPECT_NEAR(model.outputData.VTN.value, 500.0f, 0.05f);
}

TEST_F(RRWPCModelTest, BreathCounterWrapsAt512) {
    // The counter lives in the output itself, so presetting it there puts the next step at the
    // wrap.
    model.outputData.RRCLK.value = 511;
    step();
    EXPECT_EQ(model.outputData.RRCLK.value, 0);
    model.inputData.RHYTHM.value = 24;  // apnoea steps count too
    step();
    EXPECT_EQ(model.outputData.RRCLK.value, 1);
}

TEST_F(RRWPCModelTest, DegenerateDemandKeepsEveryOutputFinite) {
    // Besides zeros, a negative and non-finite values, the last two pairs have a product near 1
    // but a quotient beyond float range: 1e-60 underflows to 0 and 1e60 overflows to infinity.
    const float demands[][2] = {{0, 45.45f}, {5500, 0}, {0, 0}, {-100, 45.45f}, {Inf, 45.45f},
                                {5500, Inf}, {NaN, 45.45f}, {1e-30f, 1e30f}, {1e30f, 1e-30f}};
    for (const auto& d : demands) {
        SCOPED_TRACE(testing::Message() << d[0] << " / " << d[1]);
        RRWPCModel m{10, ModelExecutionSpec{1, 3}};
        m.inputData.DVE.value = d[0];
        m.inputData.TidalVolOverFreq.value = d[1];
        m.computePhaseA();
        const auto& o = m.outputData;
        for (float v : {o.FN.value, o.RRATE.value, o.VTN.value, o.TIN.value, o.TEN.value, o.PMUSN.value}) {
            EXPECT_TRUE(std::isfinite(v)) << v;
        }
        // Finite is not enough: a zero or negative breath length would pass the loop above.
        EXPECT_GT(o.RRATE.value, 0.0f);
        EXPECT_GE(o.FN.value, 4.0f);
        EXPECT_LE(o.FN.value, 40.0f);
        EXPECT_GE(o.VTN.value, 0.0f);
        EXPECT_LE(o.VTN.value, 2500.0f);
    }
}

}  // namespace
