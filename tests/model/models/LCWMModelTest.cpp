/*
 * Checks a two-lung mechanics model with the lungs behind one shared upper airway, comparing it
 * with pressures, flows and volumes worked out by hand. Phase A turns volumes, muscle pressure and
 * airway factors into recoil, alveolar and pleural pressures and flows; phase B then integrates
 * those flows into the volumes, so the tests that follow volumes run A before B on every tick.
 * Tests that need just the pressures or factors call computePhaseA alone, which leaves the volumes
 * at their starting 1150 ml. The type input selects between the integrated model, volumes supplied
 * from outside, and frozen volumes.
 */
#include "LCWMModel.h"
#include "ModelTestSupport.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace com_kelmo::model;

namespace {

class LCWMModelTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so inputs and parameters changed in one test
    // do not reach the next.
    LCWMModel model{12, ModelExecutionSpec{1, 1}};
};

TEST_F(LCWMModelTest, InitialFiguresAtRestWithMusclePressure) {
    float p = 0.0f;
    ASSERT_EQ(model.lungRecoil(0, 1150.0f, &p), 0);
    EXPECT_FLOAT_EQ(p, 4.0f);
    ASSERT_EQ(model.chestWallRecoil(1, 1150.0f, &p), 0);
    EXPECT_FLOAT_EQ(p, -4.0f);
    // Sides are 0 and 1; another index is refused with -1.
    EXPECT_EQ(model.lungRecoil(2, 1150.0f, &p), -1);
    EXPECT_EQ(model.chestWallRecoil(2, 1150.0f, &p), -1);

    model.runPhaseA();
    // Alveolar pressure is pleural plus lung recoil: -9.7 + 4 = -5.7.
    EXPECT_FLOAT_EQ(model.PalvL, -5.7f);
    EXPECT_FLOAT_EQ(model.PalvR, -5.7f);
    // The two bronchi of 0.0037 in parallel equal the upper airway's 0.00185, so with the mouth at
    // 0 the junction sits at half the alveolar pressure.
    EXPECT_FLOAT_EQ(model.Pn, -2.85f);
    EXPECT_NEAR(model.outputData.FAL.value, 2.85f / 0.0037f, 0.05f);
    EXPECT_NEAR(model.outputData.FAR.value, 770.27f, 0.05f);
    EXPECT_FLOAT_EQ(model.outputData.PTH.value, -9.7f * 0.76f);  // pleural -9.7, PEEP 0
    EXPECT_FLOAT_EQ(model.outputData.RUAEFF.value, 0.00185f);
    EXPECT_FLOAT_EQ(model.outputData.VCWL.value, 1150.0f);

    // Phase B moves the volumes by dt x flow: inspiration.
    model.runPhaseB();
    EXPECT_NEAR(model.stateData.VAL_S.value, 1150.0f + 0.012f * 770.27f, 0.01f);
    EXPECT_EQ(model.stateData.VAL_S.value, model.stateData.VAESBL_S.value);  // same drive, mouth at 0
}

TEST_F(LCWMModelTest, UpperAirwayAndBronchialFactors) {
    struct Case {
        float tongue, pharynx, larynx, intubation, leftClosed;
        float kUA, kBL;
    };
    // Tongue and pharynx together count no more than either alone (5), but either one doubles a
    // laryngeal 30 to 60, and all three give 70. Intubation 1 closes the left bronchus as BROCCLUL
    // does, while 2 leaves both bronchi open.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1, 1},    {1, 0, 0, 0, 0, 5, 1},   {0, 1, 0, 0, 0, 5, 1},  {1, 1, 0, 0, 0, 5, 1},
        {0, 0, 1, 0, 0, 30, 1},   {1, 0, 1, 0, 0, 60, 1},  {0, 1, 1, 0, 0, 60, 1}, {1, 1, 1, 0, 0, 70, 1},
        {0, 0, 0, 1, 0, 1, 1e8f}, {0, 0, 0, 2, 0, 1, 1},   {0, 0, 0, 0, 1, 1, 1e8f},
    };
    // The model is reused across cases, so every case must set all five inputs or a value would
    // carry over.
    for (const Case& c : cases) {
        model.inputData.SWLLTONG.value = c.tongue;
        model.inputData.AWOCCLU.value = c.pharynx;
        model.inputData.LARYNSPASM.value = c.larynx;
        model.inputData.INTUBATION.value = c.intubation;
        model.inputData.BROCCLUL.value = c.leftClosed;
        model.computePhaseA();
        EXPECT_EQ(model.kUA, c.kUA) << c.tongue << c.pharynx << c.larynx;
        EXPECT_EQ(model.kBL, c.kBL) << c.intubation << c.leftClosed;
        EXPECT_EQ(model.kBR, 1.0f);
        EXPECT_FLOAT_EQ(model.outputData.RUAEFF.value, 0.00185f * c.kUA);
        EXPECT_FLOAT_EQ(model.outputData.RBLEFF.value, 0.0037f * c.kBL);
    }
}

TEST_F(LCWMModelTest, ClosedLeftLungStopsFillingWhileTheRightBreathes) {
    model.inputData.INTUBATION.value = 1.0f;
    for (int i = 0; i < 100; ++i) {
        model.runPhaseA();
        model.runPhaseB();
    }
    // The factor 1e8 leaves a flow far below 1 ml/s, so 1.2 s of ticks moves the left volume by
    // much less than the tolerance.
    EXPECT_NEAR(model.stateData.VAL_S.value, 1150.0f, 0.01f);
    EXPECT_GT(model.stateData.VAR_S.value, 1300.0f);
}

TEST_F(LCWMModelTest, SaturationVolumeUsesTheLowerComplianceUpToIt) {
    float at = 0.0f;
    float above = 0.0f;
    model.lungRecoil(0, 2080.0f, &at);
    EXPECT_FLOAT_EQ(at, (2080.0f - 1150.0f) / 100.0f + 4.0f);
    // Only the part above 2080 ml uses the new compliance: 10 ml / 10 adds 1 to the 13.3 reached
    // there.
    model.parameterData.CSATLUNGL.value = 10.0f;  // much stiffer above saturation
    model.lungRecoil(0, 2090.0f, &above);
    EXPECT_FLOAT_EQ(above, at + 1.0f);
    model.chestWallRecoil(0, 1950.0f, &at);  // VSATCW / 2
    EXPECT_FLOAT_EQ(at, 800.0f / 100.0f - 4.0f);
    // Halving the factor affects just the 50 ml above 1950, giving 50 / 50 = 1; the first 800 ml
    // still count at 100, so the total is 5.
    model.inputData.FCCWD.value = 0.5f;
    model.chestWallRecoil(0, 2000.0f, &above);
    EXPECT_FLOAT_EQ(above, 50.0f / 50.0f + 800.0f / 100.0f - 4.0f);
}

TEST_F(LCWMModelTest, PeepIsClampedAndRaisesIntrathoracicPressure) {
    model.inputData.PEEP.value = 40.0f;
    model.computePhaseA();
    // The clamped value is written back to the input itself, so readers of PEEP see 25 and not 40.
    EXPECT_EQ(model.inputData.PEEP.value, 25.0f);
    EXPECT_FLOAT_EQ(model.outputData.PTH.value, (-9.7f + 25.0f) * 0.76f);
    model.inputData.PEEP.value = -3.0f;
    model.parameterData.PTHOFFSET.value = 3.0f;
    model.computePhaseA();
    EXPECT_EQ(model.inputData.PEEP.value, 0.0f);
    EXPECT_FLOAT_EQ(model.outputData.PTH.value, 1.0f + -9.7f * 0.76f);
}

TEST_F(LCWMModelTest, FrozenTypeStillPublishesFlows) {
    model.inputData.LCWMTYPE.value = 2.0f;
    for (int i = 0; i < 10; ++i) {
        model.runPhaseA();
        model.runPhaseB();
    }
    EXPECT_EQ(model.stateData.VAL_S.value, 1150.0f);
    EXPECT_NEAR(model.outputData.FAL.value, 770.27f, 0.05f);
}

TEST_F(LCWMModelTest, HardwareLungComputesPistonPressures) {
    model.inputData.LCWMTYPE.value = 1.0f;
    model.inputData.HWVAL.value = 1150.0f;
    model.inputData.HWVAR.value = 1250.0f;
    // A marker value no calculation here would give, so an overwritten flow shows up at the end.
    model.outputData.FAL.value = 123.0f;
    model.runPhaseA();
    model.runPhaseB();
    // Left: Pcw -4, Pl 4, Ppl = -4 - 1.37 x 5.7; piston = -Ppl - Pl.
    const float pplL = -4.0f - 1.37f * 5.7f;
    // Ppl is -11.809, so the piston pressure is 11.809 - 4 = 7.809.
    EXPECT_FLOAT_EQ(model.outputData.PPISTONL.value, -pplL - 4.0f);
    // Right: 100 ml more: Pcw -3, Pl 5.
    const float pplR = -3.0f - 1.37f * 5.7f;
    EXPECT_FLOAT_EQ(model.outputData.PPISTONR.value, -pplR - 5.0f);
    EXPECT_FLOAT_EQ(model.outputData.PTH.value, (pplL + pplR) * 0.5f * 0.76f);
    EXPECT_EQ(model.outputData.VAR.value, 1250.0f);
    EXPECT_EQ(model.outputData.VCWR.value, 1250.0f);
    EXPECT_EQ(model.outputData.FAL.value, 123.0f);       // flows keep their last values
    EXPECT_EQ(model.stateData.VAL_S.value, 1150.0f);     // no integration
}

TEST_F(LCWMModelTest, SetTypeCopiesVolumesBetweenModelAndMannequin) {
    ModelSlot slot{};
    slot.type = MODEL_LCWM;
    slot.model = &model;
    // Unequal volumes would expose swapped sides. Each switch carries the current volumes over, so
    // the side taking over continues from them.
    model.stateData.VAL_S.value = 1300.0f;
    model.stateData.VAR_S.value = 1200.0f;
    ASSERT_EQ(lcwmSetType(&slot, 1), 0);
    EXPECT_EQ(model.inputData.HWVAL.value, 1300.0f);
    EXPECT_EQ(model.inputData.HWVAR.value, 1200.0f);
    model.inputData.HWVAL.value = 900.0f;
    model.inputData.HWVAR.value = 950.0f;
    ASSERT_EQ(lcwmSetType(&slot, 0), 0);
    EXPECT_EQ(model.stateData.VAL_S.value, 900.0f);
    EXPECT_EQ(model.stateData.VAR_S.value, 950.0f);

    EXPECT_EQ(lcwmSetType(nullptr, 1), -1);
    // A slot of another model type is refused even though its pointer is still set.
    slot.type = MODEL_PGE;
    EXPECT_EQ(lcwmSetType(&slot, 1), -1);
}

TEST_F(LCWMModelTest, ZeroComplianceFactorsStayFiniteAndVolumesKeepTheirFloor) {
    model.inputData.FCLL.value = 0.0f;
    model.inputData.FCCW.value = 0.0f;
    model.inputData.FCCWD.value = 0.0f;
    model.inputData.BROCCLUL.value = 1.0f;  // closed: the stiff lung empties only through 1e8
    model.computePhaseA();
    EXPECT_TRUE(std::isfinite(model.outputData.PTH.value));
    EXPECT_TRUE(std::isfinite(model.outputData.FAL.value));

    // With the factors back at 1 and the bronchus open, the floor of 10 ml is tested on an
    // ordinary lung that can really empty.
    model.inputData.BROCCLUL.value = 0.0f;
    model.inputData.FCLL.value = 1.0f;
    model.inputData.FCCW.value = 1.0f;
    model.inputData.FCCWD.value = 1.0f;
    model.inputData.PM.value = -300.0f;  // strong suction at the mouth
    for (int i = 0; i < 200; ++i) {
        model.runPhaseA();
        model.runPhaseB();
        ASSERT_GE(model.stateData.VAL_S.value, 10.0f);
    }
}

}  // namespace
