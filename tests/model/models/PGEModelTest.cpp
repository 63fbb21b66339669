#include "PGEModel.h"

#include "ModelTestSupport.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace com_kelmo::model;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDt = 0.012f;

class PGEModelTest : public ::testing::Test {
protected:
    void SetUp() override { modeltest::initLibraryOnce(); }  // identifier limits
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) modeltest::runTick(model);
    }
    // Expected uptake of one lung for gas g at shunt fraction s, from the model's own inputs.
    float expectedUptake(int lung, int32_t g, float s) {
        const auto& in = model.inputData;
        GasContentRecord r{in.PTOTAL.value, in.TA.value, in.HGB.value, in.PH.value, 0.0f, in.PVPCO2.value};
        float cv = 0.0f;
        float ce = 0.0f;
        drgGasContent(g, 0, model.mixedVenous(g), &r, &cv);
        r.PCO2 = lung == 0 ? model.stateData.PACO2L.value : model.stateData.PACO2R.value;
        drgGasContent(g, 0, lung == 0 ? *model.leftAlveolus(g) : *model.rightAlveolus(g), &r, &ce);
        return (ce - cv) * in.FLUNG.value * (1.0f - s) * 0.5f;
    }
    PGEModel model{15, ModelExecutionSpec{1, 1}};
};

TEST_F(PGEModelTest, IdentityAndPeriod) {
    EXPECT_EQ(model.getType(), 8);
    EXPECT_STREQ(model.getName(), "PGE");
    EXPECT_EQ(model.getPeriodMs(), 12);
    BaseModel* made = createPGEModel(15, ModelExecutionSpec{1, 1});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getType(), 8);
    delete made;
}

TEST_F(PGEModelTest, InspiredFractionsBecomeInspiredPressures) {
    struct Case {
        float fio2;
        float used;
    };
    const Case cases[] = {{100.0f, 100.0f}, {100.5f, 21.0f}, {-1.0f, 21.0f}, {0.0f, 0.0f}, {kNaN, 21.0f}, {40.0f, 40.0f}};
    for (const Case& c : cases) {
        model.inputData.FIO2.value = c.fio2;
        model.computePhaseA();
        EXPECT_EQ(model.inputData.FIO2.value, c.used) << c.fio2;
        EXPECT_FLOAT_EQ(model.inputData.PINO2.value, 760.0f * c.used / 100.0f) << c.fio2;
    }
    model.inputData.FIN2O.value = 50.0f;
    model.inputData.FIISO.value = 1.0f;
    model.inputData.FISEVO.value = 2.0f;
    model.inputData.FIENFL.value = 3.0f;
    model.inputData.FIHALO.value = 4.0f;
    model.inputData.PTOTAL.value = 700.0f;
    model.inputData.PINCO2.value = 1.5f;
    model.computePhaseA();
    EXPECT_FLOAT_EQ(model.inputData.PINN2O.value, 350.0f);
    EXPECT_FLOAT_EQ(model.inputData.PINISO.value, 7.0f);
    EXPECT_FLOAT_EQ(model.inputData.PINSEVO.value, 14.0f);
    EXPECT_FLOAT_EQ(model.inputData.PINENFL.value, 21.0f);
    EXPECT_FLOAT_EQ(model.inputData.PINHALO.value, 28.0f);
    EXPECT_EQ(model.inputData.PINCO2.value, 1.5f);  // as pulled
    model.inputData.PTOTAL.value = kNaN;            // not a number: one atmosphere
    model.computePhaseA();
    EXPECT_FLOAT_EQ(model.inputData.PINN2O.value, 380.0f);
}

TEST_F(PGEModelTest, UptakeFollowsTheVenousToAlveolarGradientLessTheShunt) {
    model.inputData.PEEP.value = 25.0f;
    model.inputData.SF.value = 0.1f;  // 0.1 - 0.25 is raised to 0.02
    model.inputData.PVPN2O.value = 10.0f;
    model.stateData.PAN2OL.value = 100.0f;
    model.stateData.PAN2OR.value = 50.0f;
    model.inputData.FETCO2.value = 2.0f;
    model.computePhaseA();
    float total[2] = {};
    for (int lung = 0; lung < 2; ++lung) {
        for (int32_t g = 0; g < 3; ++g) {
            float expected = expectedUptake(lung, g, 0.02f);
            if (g == GAS_CO2) expected /= 2.0f;
            EXPECT_FLOAT_EQ(model.uptake[lung][g], expected) << lung << "/" << g;
            total[lung] += model.uptake[lung][g];
        }
        for (int32_t g = 3; g < 8; ++g) total[lung] += model.uptake[lung][g];
    }
    // O2 into the blood, CO2 out of it, N2O by its solubility (0.47) from the higher left lung.
    EXPECT_GT(model.uptake[0][GAS_O2], 0.0f);
    EXPECT_LT(model.uptake[0][GAS_CO2], 0.0f);
    EXPECT_FLOAT_EQ(model.uptake[0][3], (100.0f - 10.0f) * 0.47f / 760.0f * 83.3f * 0.98f * 0.5f);
    EXPECT_FLOAT_EQ(model.uptake[1][3], (50.0f - 10.0f) * 0.47f / 760.0f * 83.3f * 0.98f * 0.5f);
    EXPECT_FLOAT_EQ(model.outputData.EXCHGLUNGL.value, total[0]);
    EXPECT_FLOAT_EQ(model.outputData.EXCHGLUNGR.value, total[1]);
    EXPECT_FLOAT_EQ(model.outputData.PAN2O.value, 75.0f);  // the mean of both lungs
    EXPECT_EQ(model.inputData.PEEP.value, 25.0f);
    model.inputData.PEEP.value = 30.0f;
    model.computePhaseA();
    EXPECT_EQ(model.inputData.PEEP.value, 25.0f);
}

TEST_F(PGEModelTest, WithoutAirflowOnlyTheBloodChangesTheAlveoli) {
    model.inputData.FAL.value = 0.0f;
    model.inputData.FAR.value = 0.0f;
    float dead[8];
    float left[8];
    for (int32_t g = 0; g < 8; ++g) {
        dead[g] = *model.deadSpace(g);
        left[g] = *model.leftAlveolus(g);
    }
    modeltest::runTick(model);
    for (int32_t g = 0; g < 8; ++g) {
        EXPECT_EQ(*model.deadSpace(g), dead[g]) << g;
        if (g == GAS_N2) continue;
        EXPECT_FLOAT_EQ(*model.leftAlveolus(g), left[g] - kDt * model.uptake[0][g] * 760.0f / 1150.0f) << g;
    }
    EXPECT_LT(model.stateData.PAO2L.value, left[GAS_O2]);
    EXPECT_GT(model.stateData.PACO2L.value, left[GAS_CO2]);
}

TEST_F(PGEModelTest, NitrogenFillsTheRestAndNeverFallsBelowOne) {
    modeltest::runTick(model);
    float sum = 0.0f;
    for (int32_t g = 0; g < 8; ++g) {
        if (g != GAS_N2) sum += 0.5f * *model.leftAlveolus(g) + 0.5f * *model.rightAlveolus(g);
    }
    EXPECT_FLOAT_EQ(model.stateData.PAN2L.value, 760.0f - 47.0f - sum);
    EXPECT_EQ(model.stateData.PAN2L.value, model.stateData.PAN2R.value);
    model.stateData.PAO2L.value = 700.0f;
    model.stateData.PAO2R.value = 700.0f;
    modeltest::runTick(model);
    EXPECT_EQ(model.stateData.PAN2L.value, 1.0f);
    EXPECT_EQ(model.stateData.PAN2R.value, 1.0f);
    EXPECT_EQ(model.stateData.PDN2.value, 606.7719f);  // the dead-space N2 is never changed
}

TEST_F(PGEModelTest, BreathingMovesGasThroughTheDeadSpace) {
    // Inspiration of room air at 200 ml/s per lung: the dead space takes inspired gas, the
    // alveoli take dead-space gas.
    model.inputData.FAL.value = 200.0f;
    model.inputData.FAR.value = 200.0f;
    run(300);
    EXPECT_NEAR(model.stateData.PDO2.value, model.inputData.PINO2.value, 1.0f);
    EXPECT_LT(model.stateData.PDCO2.value, 1.0f);
    EXPECT_GT(model.stateData.PAO2L.value, 115.0f);
    // Expiration: alveolar gas fills the dead space.
    model.inputData.FAL.value = -200.0f;
    model.inputData.FAR.value = -200.0f;
    run(300);
    EXPECT_NEAR(model.stateData.PDCO2.value, model.outputData.PACO2.value, 1.0f);
    EXPECT_NEAR(model.stateData.PDO2.value, model.outputData.PAO2.value, 1.0f);
}

TEST_F(PGEModelTest, OtherLungTypesFreezeTheLungButKeepTheUptake) {
    model.inputData.PGETYPE.value = 2.0f;
    model.inputData.FAL.value = 100.0f;
    const float o2 = model.stateData.PAO2L.value;
    const float dead = model.stateData.PDCO2.value;
    run(50);
    EXPECT_EQ(model.stateData.PAO2L.value, o2);
    EXPECT_EQ(model.stateData.PDCO2.value, dead);
    EXPECT_GT(model.uptake[0][GAS_O2], 0.0f);
    EXPECT_GT(model.outputData.EXCHGLUNGL.value, 0.0f);
}

TEST_F(PGEModelTest, HardwareLungComputesSetPointsFromTheAnalyser) {
    auto& in = model.inputData;
    in.PGETYPE.value = 1.0f;
    in.PAO2_H.value = 100.0f;
    in.PACO2_H.value = 40.0f;
    in.PAISO_H.value = 5.0f;
    in.PVPISOFLURANE.value = 4.5f;
    const float pao2 = model.stateData.PAO2L.value;
    modeltest::runTick(model);
    const auto& o = model.outputData;
    EXPECT_EQ(o.PAO2.value, 100.0f);
    EXPECT_EQ(o.PACO2.value, 40.0f);
    EXPECT_FLOAT_EQ(o.PAN2.value, 760.0f - 100.0f - 40.0f - 5.0f);
    EXPECT_EQ(model.stateData.PAO2L.value, pao2);  // computed lungs frozen
    // O2: alveolar flow at the pump minus the blood's uptake.
    GasContentRecord r{760.0f, 37.0f, 14.93f, 7.4f, 0.0f, in.PVPCO2.value};
    float cv = 0.0f;
    float ce = 0.0f;
    drgGasContent(GAS_O2, 0, in.PVPO2.value, &r, &cv);
    r.PCO2 = 40.0f;
    drgGasContent(GAS_O2, 0, 100.0f, &r, &ce);
    EXPECT_FLOAT_EQ(o.MFCO2.value, 100.0f * 50.0f / 760.0f - (ce - cv) * 83.3f * 0.98f);
    const float uCO2 = (40.0f - in.PVPCO2.value) * 0.98f * 83.3f * 4.7f / 760.0f;
    EXPECT_FLOAT_EQ(o.MFCCO2.value, 40.0f * 50.0f / 760.0f - uCO2);
    const float uIso = (5.0f - 4.5f) * 1.5f / 760.0f * 83.3f * 0.98f;
    EXPECT_FLOAT_EQ(o.MFCISO.value, 5.0f * 50.0f / 760.0f - uIso);
    EXPECT_FLOAT_EQ(o.SPRAA.value, o.MFCISO.value / 200.0f);
    // Any forced alveolar gas stops the agent flow.
    in.PAO2.value = 90.0f;
    modeltest::runTick(model);
    EXPECT_GT(o.MFCISO.value, 0.0f);
    EXPECT_EQ(o.SPRAA.value, 0.0f);
}

TEST_F(PGEModelTest, HardwareLungChoosesTheAgentByItsVenousPressure) {
    struct Case {
        float halo;
        float enfl;
        float sevo;
        float yield;
        int32_t gas;
    };
    const Case cases[] = {
        {0.06f, 0.0f, 0.0f, 200.0f, 4},    // exactly 0.06 is not halothane
        {0.061f, 0.0f, 0.0f, 227.0f, 7},
        {0.0f, 0.131f, 0.0f, 198.0f, 6},
        {0.0f, 0.13f, 0.141f, 182.0f, 5},
        {0.07f, 0.2f, 0.2f, 227.0f, 7},
    };
    for (const Case& c : cases) {
        PGEModel m{15, ModelExecutionSpec{1, 1}};
        m.parameterData.FPUMP.value = 500.0f;  // set points above the uptake
        m.inputData.PGETYPE.value = 1.0f;
        m.inputData.PAISO_H.value = 20.0f;
        m.inputData.PASEVO_H.value = 20.0f;
        m.inputData.PAENFL_H.value = 20.0f;
        m.inputData.PAHALO_H.value = 20.0f;
        m.inputData.PVPHALOTHANE.value = c.halo;
        m.inputData.PVPENFLURANE.value = c.enfl;
        m.inputData.PVPSEVOFLURANE.value = c.sevo;
        m.computePhaseA();
        ASSERT_GT(*m.setPoint(c.gas), 0.0f);
        EXPECT_FLOAT_EQ(m.outputData.SPRAA.value, *m.setPoint(c.gas) / c.yield) << c.halo << " " << c.enfl << " " << c.sevo;
    }
}

TEST_F(PGEModelTest, LungTypeChangesHandTheGasOver) {
    EXPECT_EQ(pgeSetType(nullptr, 1), -1);
    ModelSlot slot{};
    slot.type = MODEL_LCWM;
    slot.model = &model;
    EXPECT_EQ(pgeSetType(&slot, 1), -1);
    slot.type = MODEL_PGE;
    slot.model = nullptr;
    EXPECT_EQ(pgeSetType(&slot, 1), -1);
    slot.model = &model;
    model.computePhaseA();
    ASSERT_EQ(pgeSetType(&slot, 1), 0);
    for (int32_t g = 0; g < 8; ++g) EXPECT_EQ(*model.analyser(g), *model.alveolarOutput(g)) << g;
    model.inputData.PAO2_H.value = 150.0f;
    model.inputData.PACO2_H.value = 30.0f;
    ASSERT_EQ(pgeSetType(&slot, 0), 0);
    EXPECT_EQ(model.stateData.PAO2L.value, 150.0f);
    EXPECT_EQ(model.stateData.PAO2R.value, 150.0f);
    EXPECT_EQ(model.stateData.PACO2R.value, 30.0f);
    EXPECT_EQ(model.stateData.PAHALOL.value, 0.0f);
}

// ---- capnography ------------------------------------------------------------------------

TEST_F(PGEModelTest, MouthCO2IsTheFilteredSourceWhileNotForced) {
    model.inputData.FAL.value = -5.0f;
    model.inputData.FAR.value = -5.0f;
    float mouth = 0.0f;
    for (int i = 0; i < 50; ++i) {
        const float dead = model.stateData.PDCO2.value;  // before this tick's phase B
        modeltest::runTick(model);
        mouth = (1.0f - 0.12f) * mouth + 0.12f * dead;
        EXPECT_FLOAT_EQ(model.outputData.PMOUTHCO2.value, mouth) << i;
        EXPECT_EQ(model.stateData.PMOUTHCO2_S.value, model.outputData.PMOUTHCO2.value);
    }
    // A total flow exactly at the threshold takes inspired gas.
    model.inputData.FAL.value = -0.83f;
    model.inputData.FAR.value = 0.0f;
    model.computePhaseA();
    EXPECT_FLOAT_EQ(model.outputData.PMOUTHCO2.value, 0.88f * mouth + 0.12f * 0.3f);
}

TEST_F(PGEModelTest, EndTidalIsTakenAtTheFirstFallAfterARise) {
    // The sampler alone: inspiration start, a rise to 38, then a fall.
    EXPECT_EQ(model.endTidalSample(0.3f, 10.0f), 0.0f);
    EXPECT_EQ(model.sampleCount, 1);
    for (float c : {5.0f, 20.0f, 38.0f}) EXPECT_EQ(model.endTidalSample(c, -10.0f), 0.0f);
    EXPECT_EQ(model.endTidalSample(37.0f, -10.0f), 38.0f);
    EXPECT_EQ(model.endTidalSample(30.0f, -10.0f), 38.0f);  // no new rise: held
    EXPECT_EQ(model.samplerState, 1);
    // Time-out: 2000 samples after the inspiration start shows 0 and stays on inspired gas.
    while (model.sampleCount < 2000) EXPECT_EQ(model.endTidalSample(30.0f, -10.0f), 38.0f);
    EXPECT_EQ(model.endTidalSample(30.0f, -10.0f), 0.0f);
    EXPECT_EQ(model.samplerState, 2);
    EXPECT_EQ(model.runningMaximum, -1.0f);
    EXPECT_EQ(model.endTidalSample(30.0f, -10.0f), 0.0f);
    EXPECT_EQ(model.samplerState, 2);
    model.endTidalSample(30.0f, 1.0f);  // inspiratory flow ends the time-out
    EXPECT_EQ(model.samplerState, 0);
}

TEST_F(PGEModelTest, TimeOutCountsFromTheInspirationStartEvenWhileInspiring) {
    model.endTidalSample(0.3f, 10.0f);
    for (int i = 1; i < 2000; ++i) model.endTidalSample(0.3f, 10.0f);
    EXPECT_EQ(model.sampleCount, 2000);
    EXPECT_EQ(model.runningMaximum, 0.3f);
    model.endTidalSample(0.3f, 10.0f);  // the 2001st: time-out, then inspiring again
    EXPECT_EQ(model.sampleCount, 1);
    EXPECT_EQ(model.runningMaximum, -1.0f);
    EXPECT_EQ(model.samplerState, 0);
}

TEST_F(PGEModelTest, AForcedEndTidalCO2ShapesTheMouthWaveform) {
    model.inputData.ETCO2.value = 35.0f;
    model.inputData.FAL.value = 0.0f;
    model.inputData.FAR.value = 0.0f;
    model.computePhaseA();  // between breaths: 35 latched
    EXPECT_TRUE(model.forcedEtco2Seen);
    EXPECT_EQ(model.latchedEtco2, 35.0f);
    float p = model.stateData.PMOUTHCO2_S.value;
    for (int i = 0; i < 20; ++i) {
        model.computePhaseA();
        p += (35.0f - p) * kDt * 2.0f;
        EXPECT_FLOAT_EQ(model.outputData.PMOUTHCO2.value, p) << i;
    }
    model.inputData.ETCO2.value = 20.0f;  // not latched while the waveform is up
    model.inputData.FAR.value = 0.2f;     // inspiration in one lung
    for (int i = 0; i < 5; ++i) {
        model.computePhaseA();
        p -= p * kDt * 20.0f;
        EXPECT_FLOAT_EQ(model.outputData.PMOUTHCO2.value, p) << i;
    }
    EXPECT_EQ(model.latchedEtco2, 35.0f);
    for (int i = 0; i < 200 && model.outputData.PMOUTHCO2.value >= 0.5f; ++i) model.computePhaseA();
    model.computePhaseA();
    EXPECT_EQ(model.latchedEtco2, 20.0f);
    model.inputData.ETCO2.value = kNaN;  // released: back to the computed waveform
    model.inputData.FAR.value = 0.0f;
    for (int i = 0; i < 700 && model.forcedEtco2Seen; ++i) model.computePhaseA();  // falls after 6 s of apnoea
    EXPECT_FALSE(model.forcedEtco2Seen);
    model.computePhaseA();
    EXPECT_EQ(model.stateData.PMOUTHCO2_S.value, model.mouthCO2);
}

TEST_F(PGEModelTest, BreathRateComesFromTheLungVolumePeaks) {
    struct Case {
        float periodSeconds;
        float rate;
    };
    const Case cases[] = {{3.0f, 20.0f}, {6.0f, 10.0f}, {1.0f, 40.0f}};  // 60 per minute clamps to 40
    for (const Case& c : cases) {
        PGEModel m{15, ModelExecutionSpec{1, 1}};
        m.initialize();
        for (int i = 0; i < 8000; ++i) {
            const float t = static_cast<float>(i) * kDt;
            const float v = 1150.0f + 250.0f * std::sin(2.0f * std::numbers::pi_v<float> * t / c.periodSeconds);
            m.inputData.VAL.value = v;
            m.inputData.VAR.value = v;
            modeltest::runTick(m);
        }
        EXPECT_NEAR(m.outputData.RRPM.value, c.rate, 0.5f) << c.periodSeconds;
    }
    // A flat volume reads as no breathing; re-initialising starts the detector again.
    PGEModel m{15, ModelExecutionSpec{1, 1}};
    m.initialize();
    m.initialize();
    for (int i = 0; i < 1000; ++i) modeltest::runTick(m);
    EXPECT_EQ(m.outputData.RRPM.value, 0.0f);
}

TEST_F(PGEModelTest, HardwareLungFiltersTheVolumeBeforeCountingBreaths) {
    model.initialize();
    model.inputData.PGETYPE.value = 1.0f;
    for (int i = 0; i < 8000; ++i) {
        const float t = static_cast<float>(i) * kDt;
        const float v = 1150.0f + 250.0f * std::sin(2.0f * std::numbers::pi_v<float> * t / 4.0f);
        model.inputData.VAL.value = v;
        model.inputData.VAR.value = v;
        modeltest::runTick(model);
    }
    EXPECT_NEAR(model.outputData.RRPM.value, 15.0f, 0.5f);
    // The lung-volume filter has unit gain at rest.
    float sum = 0.0f;
    for (int k = 0; k <= 4; ++k) sum += model.volumeFilter.b[k];
    EXPECT_NEAR(sum / (1.0f + model.volumeFilter.a[1]), 1.0f, 1e-4f);
}

}  // namespace
