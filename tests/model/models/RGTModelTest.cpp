// The fetal gas transport alone, fed the fetal circulation's resting flows and volumes: cord gases
// at rest, the Apgar tables, ODFACTOR_F, anoxic compartments and compartments without volume.
#include "RGTModel.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>

using namespace com_kelmo::model;

namespace {

std::array<float, 11> po2(const RGTModel& m) {
    const RGTModel::StateData& s = m.stateData;
    return {s.PLUNGO2.value, s.PLHO2.value, s.PADO2.value, s.PMYOO2.value, s.PBRO2_S.value, s.PUBO2.value,
            s.PLBO2.value,   s.PPLO2.value, s.PPLMO2.value, s.PIVCO2.value, s.PRHO2.value};
}
std::array<float, 11> pco2(const RGTModel& m) {
    const RGTModel::StateData& s = m.stateData;
    return {s.PLUNGCO2.value, s.PLHCO2.value, s.PADCO2.value, s.PMYOCO2.value, s.PBRCO2_S.value, s.PUBCO2.value,
            s.PLBCO2.value,   s.PPLCO2.value, s.PPLMCO2.value, s.PIVCCO2.value, s.PRHCO2.value};
}

TEST(RGTModel, ApgarTablesAndSoundClass) {
    struct Case {
        float pH;
        int one;
        int five;
        int sounds;
    };
    const Case cases[] = {
        {7.30f, 9, 10, 3}, {7.01f, 3, 5, 1},  // 7.01 is not below the entry 7.01
        {6.5f, 0, 0, 1},   {7.25f, 7, 8, 2}, {7.40f, 10, 10, 3}, {7.09f, 5, 7, 2}, {6.88f, 0, 3, 1},
    };
    for (const Case& c : cases) {
        const int one = rgtApgarScore(RGT_APGAR_ONE_MINUTE, c.pH);
        EXPECT_EQ(one, c.one) << c.pH;
        EXPECT_EQ(rgtApgarScore(RGT_APGAR_FIVE_MINUTES, c.pH), c.five) << c.pH;
        EXPECT_EQ(rgtNeonateSounds(one), c.sounds) << c.pH;
    }
}

// A score once given moves only when the pH has passed the entry it crossed by the margin: a pH
// sitting on an entry (7.29 of both tables) keeps the score, a clear move changes it at once,
// and a first score (-1 before) or one after a stopped heart (0) is the table's.
TEST(RGTModel, AScoreChangesOnlyOnceThePhHasClearlyPassedAnEntry) {
    struct Case {
        float pH;
        int previous;
        int one, five;
    } cases[] = {
        {7.291f, 8, 8, 9},  {7.289f, 9, 9, 10},  // on the 7.29 entries: kept either way
        {7.296f, 8, 9, 10}, {7.284f, 9, 8, 9},   // past the margin: the table's
        {7.30f, -1, 9, 10}, {7.289f, -1, 8, 9},  // the first score
        {7.30f, 0, 9, 10},  {6.5f, 9, 0, 0},     // far moves
        {7.30f, 3, 9, 10},
    };
    for (const Case& c : cases) {
        const int five = c.previous < 0 || c.previous == 0 || c.previous == 3 ? c.previous : c.previous + 1;
        EXPECT_EQ(rgtApgarScoreFrom(RGT_APGAR_ONE_MINUTE, c.pH, c.previous), c.one) << c.pH << " from " << c.previous;
        EXPECT_EQ(rgtApgarScoreFrom(RGT_APGAR_FIVE_MINUTES, c.pH, five), c.five) << c.pH << " from " << five;
    }
}

TEST(RGTModel, RestingFlowsGiveCordGasesOfAHealthyTermFetus) {
    RGTModel m{18, ModelExecutionSpec{1, 1}};
    EXPECT_EQ(m.outputData.APGAR_1.value, -1);  // before the first step
    EXPECT_EQ(m.outputData.NEONATE_SOUNDS.value, 0);
    for (int tick = 0; tick < 10 * 5000; ++tick) modeltest::runTick(m);  // 10 minutes
    // Umbilical artery (descending aorta) and vein (placenta).
    EXPECT_GT(m.outputData.PHAD_F.value, 7.20f);
    EXPECT_LT(m.outputData.PHAD_F.value, 7.35f);
    EXPECT_GT(m.outputData.PHPL_F.value, 7.25f);
    EXPECT_LT(m.outputData.PHPL_F.value, 7.45f);
    EXPECT_GT(m.outputData.PPLO2_F.value, m.outputData.PADO2_F.value);
    EXPECT_LT(m.outputData.PPLCO2_F.value, m.outputData.PADCO2_F.value);
    EXPECT_GT(m.outputData.PADO2_F.value, 12.0f);
    EXPECT_LT(m.outputData.PADCO2_F.value, 70.0f);
    EXPECT_GE(m.outputData.APGAR_1.value, 7);
    EXPECT_EQ(m.outputData.NEONATE_SOUNDS.value, 3 - (m.outputData.APGAR_1.value <= 7));
    // Less maternal oxygen, less fetal oxygen and a lower pH.
    const float before = m.outputData.PHAD_F.value;
    const float o2 = m.outputData.PADO2_F.value;
    m.inputData.PAPO2.value = 60.0f;
    for (int tick = 0; tick < 5 * 5000; ++tick) modeltest::runTick(m);
    EXPECT_LT(m.outputData.PADO2_F.value, o2 - 1.0f);
    EXPECT_LE(m.outputData.PHAD_F.value, before);
}

// Hypoxia below the lactic threshold lowers base excess and pH; once the oxygen is back the
// lactic acid stays for minutes and is cleared over tens of minutes, not at once.
TEST(RGTModel, LacticAcidOutlastsTheHypoxiaAndIsClearedSlowly) {
    RGTModel m{18, ModelExecutionSpec{1, 1}};
    auto minutes = [&](float n) {
        for (int tick = 0; tick < static_cast<int>(n * 5000); ++tick) modeltest::runTick(m);
    };
    minutes(10);
    const float restBe = m.outputData.CADBE_F.value, restPh = m.outputData.PHAD_F.value;
    const float restO2 = m.outputData.PADO2_F.value, maternalO2 = m.inputData.PAPO2.value;
    m.inputData.PAPO2.value = 25.0f;  // a severely hypoxaemic mother
    minutes(5);
    const float lowBe = m.outputData.CADBE_F.value;
    EXPECT_LT(m.outputData.PADO2_F.value, m.parameterData.PLATHO2_F.value);
    EXPECT_LT(lowBe, restBe - 4.0f);
    m.inputData.PAPO2.value = maternalO2;
    // The oxygen comes back above the lactic threshold (a fetus without a lactate store would
    // be back at its resting base excess by then).
    int waited = 0;
    while (m.outputData.PADO2_F.value < m.parameterData.PLATHO2_F.value + 1.0f && waited < 20 * 60) {
        minutes(1.0f / 60.0f);
        ++waited;
    }
    std::printf("BE at rest %.2f, hypoxic %.2f, %d s after %.2f (PO2 %.1f of %.1f)\n", restBe, lowBe, waited,
                m.outputData.CADBE_F.value, m.outputData.PADO2_F.value, restO2);
    ASSERT_LT(waited, 20 * 60);
    EXPECT_LT(m.outputData.CADBE_F.value, restBe - 0.8f * (restBe - lowBe));
    EXPECT_LT(m.outputData.PHAD_F.value, restPh - 0.05f);
    minutes(40);
    std::printf("40 min later %.2f\n", m.outputData.CADBE_F.value);
    EXPECT_GT(m.outputData.CADBE_F.value, restBe - 0.5f * (restBe - lowBe));
    EXPECT_LT(m.outputData.CADBE_F.value, restBe - 0.1f * (restBe - lowBe));
}

TEST(RGTModel, OdFactorZeroFreezesEveryPO2WhileTheCO2Moves) {
    RGTModel m{18, ModelExecutionSpec{1, 1}};
    m.inputData.ODFACTOR_F.value = 0.0f;
    const auto o2 = po2(m);
    const auto co2 = pco2(m);
    for (int tick = 0; tick < 2000; ++tick) modeltest::runTick(m);
    EXPECT_EQ(po2(m), o2);
    EXPECT_NE(pco2(m), co2);
}

TEST(RGTModel, AnoxiaAndPressuresAtOrBelowZero) {
    RGTModel m{18, ModelExecutionSpec{1, 1}};
    BloodGasRecord r{};
    m.computeBloodGas(&r, 1.0f, 50.0f, true);
    EXPECT_EQ(r.VO2, 0.0f);  // at 1 mmHg and below the tissue stops consuming
    EXPECT_EQ(r.VCO2, 0.0f);
    m.computeBloodGas(&r, 1.5f, 50.0f, true);
    EXPECT_FLOAT_EQ(r.VO2, 0.3355f);
    EXPECT_NEAR(r.VCO2, 0.3355f * 0.82f * 760.0f / (310.0f * 62.4f), 1e-6f);
    BloodGasRecord floor{}, negative{};
    m.computeBloodGas(&floor, 0.1f, 0.1f, false);
    m.computeBloodGas(&negative, -5.0f, 0.0f, false);
    EXPECT_EQ(negative.cO2, floor.cO2);
    EXPECT_EQ(negative.cCO2, floor.cCO2);
    EXPECT_EQ(negative.H, floor.H);
    // Fetal blood holds more oxygen than maternal blood at the same pressure.
    BloodGasRecord fetal{}, maternal{};
    m.computeBloodGas(&fetal, 30.0f, 40.0f, true);
    m.computeBloodGas(&maternal, 30.0f, 40.0f, false);
    EXPECT_GT(fetal.cO2, maternal.cO2);
    EXPECT_GT(fetal.dO2, 0.0f);
    EXPECT_GT(fetal.dCO2, 0.0f);
}

// A stored patient without circulation states hands over zero volumes: those compartments keep
// their pressures and nothing becomes NaN.
TEST(RGTModel, CompartmentsWithoutVolumeAreSkipped) {
    RGTModel m{18, ModelExecutionSpec{1, 1}};
    RGTModel::InputData& in = m.inputData;
    for (ModelDataType<float>* v : {&in.VLA_F, &in.VLV_F, &in.VAA_F, &in.VAD_F, &in.VMYO_F, &in.VBR_F, &in.VUB_F,
                                    &in.VLB_F, &in.VSVC_F, &in.VIVC_F, &in.VRA_F, &in.VRV_F, &in.VPA_F, &in.VLUNG_F,
                                    &in.VPV_F}) {
        v->value = 0.0f;
    }
    in.VPLM.value = -1.0f;
    const auto o2 = po2(m);
    for (int tick = 0; tick < 500; ++tick) modeltest::runTick(m);
    const auto after = po2(m);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(std::isfinite(after[i])) << i;
        if (i != 7) {  // only the placenta (index 7) has volume
            EXPECT_EQ(after[i], o2[i]) << i;
        }
    }
    EXPECT_NE(after[7], o2[7]);
    for (float v : {m.outputData.PHAD_F.value, m.outputData.PHPL_F.value, m.outputData.PHIVC_F.value}) {
        EXPECT_TRUE(std::isfinite(v));
    }
    EXPECT_GE(m.outputData.APGAR_1.value, 0);
    EXPECT_LE(m.outputData.APGAR_1.value, 10);
}

TEST(RGTModel, AStoppedHeartScoresZeroEvenAfterDelivery) {
    RGTModel m{18, ModelExecutionSpec{1, 1}};
    modeltest::runTick(m);
    EXPECT_GT(m.outputData.APGAR_1.value, 0);
    m.inputData.DELIVERY_TYPE.value = 4;
    modeltest::runTick(m);
    const int kept = m.outputData.APGAR_1.value;
    EXPECT_GT(kept, 0);  // after delivery the last scores hold
    const auto o2 = po2(m);
    m.inputData.BASECONT_F.value = 0.0f;
    modeltest::runTick(m);
    EXPECT_EQ(m.outputData.APGAR_1.value, 0);
    EXPECT_EQ(m.outputData.APGAR_5.value, 0);
    EXPECT_EQ(m.outputData.NEONATE_SOUNDS.value, 1);
    EXPECT_EQ(po2(m), o2);
}

}  // namespace
