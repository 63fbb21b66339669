/*
 * Drives the blood gas model alone and checks its oxygen, carbon dioxide and nitrogen pressures,
 * saturations, pH and monitor reading. Long runs let the blood and tissue states settle before a
 * test compares them with normal ranges or with an earlier resting value. Tests of phase A write
 * the states directly and call that phase by itself, so nothing moves between setting and reading.
 * The venous CO2 shift depends on its earlier value, so its ticks must run in the order given.
 */
#include "DRGModel.h"

#include "LogCapture.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace com_kelmo::model;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class DRGModelTest : public ::testing::Test {
protected:
    void run(float seconds) {
        const int n = static_cast<int>(seconds / 0.012f + 0.5f);
        for (int i = 0; i < n; ++i) modeltest::runTick(model);
    }
    // Looks at the states as well as the outputs, since a NaN held in a state may not have reached
    // an output yet.
    bool finite() {
        for (ModelDataGroup* g : {model.getOutputData(), model.getStateData()}) {
            std::vector<ModelData*> vars;
            g->listData(&vars);
            for (ModelData* v : vars) {
                float x = 0.0f;
                v->getAsFloat(&x);
                if (!std::isfinite(x)) return false;
            }
        }
        return true;
    }
    DRGModel model{3, ModelExecutionSpec{1, 1}};
};

TEST_F(DRGModelTest, IdentityAndPeriod) {
    EXPECT_EQ(model.getType(), 9);
    EXPECT_STREQ(model.getName(), "DRG");
    EXPECT_EQ(model.getPeriodMs(), 12);
    BaseModel* made = createDRGModel(3, ModelExecutionSpec{1, 1});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getType(), 9);
    delete made;
}

// Ten minutes are enough for the tissues to settle, which the oxygen balance at the end depends
// on. The pH range agrees with the model's line: 7.74 - 0.0075 x 40 = 7.44.
TEST_F(DRGModelTest, NormalAlveolarGasGivesNormalArterialAndVenousBlood) {
    run(600.0f);
    const auto& o = model.outputData;
    ASSERT_TRUE(finite());
    EXPECT_GE(o.PAPO2.value, 90.0f);
    EXPECT_LE(o.PAPO2.value, 110.0f);
    EXPECT_NEAR(o.PAPCO2.value, 40.0f, 1.5f);
    EXPECT_NEAR(o.PAPN2.value, 569.0f, 5.0f);
    EXPECT_GE(o.SAO2.value, 96.0f);
    EXPECT_GE(o.PH.value, 7.40f);
    EXPECT_LE(o.PH.value, 7.45f);
    // Mixed venous blood: about 40 mmHg O2, 46 mmHg CO2, 75 % saturated.
    EXPECT_NEAR(o.PVPO2.value, 40.0f, 5.0f);
    EXPECT_NEAR(o.PVPCO2.value, 46.0f, 2.0f);
    EXPECT_GT(o.SVO2.value, 60.0f);
    EXPECT_LT(o.SVO2.value, 85.0f);
    EXPECT_NEAR(o.CAPO2.value, 0.199f, 0.01f);
    // The monitor shows the computed saturation as a whole percent.
    EXPECT_EQ(o.SPO2PM.value, std::floor(o.SAO2.value + 0.5f));
    // Steady state: the arterial-venous O2 difference carries the consumption.
    GasContentRecord r{760.0f, 37.0f, 14.93f, o.PH.value, 0.0f, o.PVPCO2.value};
    float cv = 0.0f;
    drgGasContent(GAS_O2, 0, o.PVPO2.value, &r, &cv);
    // By conservation of mass, the content difference times the flow must equal the 250 ml/min
    // consumed, 4.17 ml/s, here within 5 %. This fails if the blood is not yet in a steady state.
    EXPECT_NEAR((o.CAPO2.value - cv) * model.inputData.FAP.value, 250.0f / 60.0f, 0.05f * 250.0f / 60.0f);
}

// One model goes through all the stages, so each starts from what the last one left. The alveolar
// pressure is put back and given 300 s to settle before the venous CO2 is taken as the reference
// for the low flow.
TEST_F(DRGModelTest, BloodFollowsTheAlveoliAndTheFlow) {
    run(300.0f);
    const float restPaO2 = model.outputData.PAPO2.value;
    const float restPvO2 = model.outputData.PVPO2.value;
    model.inputData.PAO2.value = 300.0f;
    run(120.0f);
    EXPECT_GT(model.outputData.PAPO2.value, restPaO2 + 150.0f);
    model.inputData.PAO2.value = 110.62f;
    run(300.0f);
    // Half the cardiac output: the tissues extract more, the venous blood has less O2 and more CO2.
    const float restPvCO2 = model.outputData.PVPCO2.value;
    // The tissue inflows and outflows are halved along with the arterial flow; scaling only some
    // of them would upset the balance between the compartments.
    for (ModelVariable<float>* f : {&model.inputData.FAP, &model.inputData.FVR, &model.inputData.FM,
                                    &model.inputData.FF, &model.inputData.FVROUT, &model.inputData.FMOUT,
                                    &model.inputData.FFOUT}) {
        f->value *= 0.5f;
    }
    run(600.0f);
    EXPECT_LT(model.outputData.PVPO2.value, restPvO2 - 5.0f);
    EXPECT_GT(model.outputData.PVPCO2.value, restPvCO2 + 2.0f);
    // More shunt: arterial O2 falls towards the venous blood.
    model.inputData.SF.value = 0.3f;
    run(60.0f);
    // The flows are still halved here, so the shunted venous blood is poorer in oxygen than at
    // rest and pulls the arterial pressure down further.
    EXPECT_LT(model.outputData.PAPO2.value, 70.0f);
    EXPECT_TRUE(finite());
}

// A reading needs a systolic pressure of at least 70, the limit included, and the probe in place.
// Otherwise the saturation and the pleth line both show their no-signal markers, even though the
// blood states are the same in every case.
TEST_F(DRGModelTest, PulseOximeterNeedsPressureAndProbe) {
    struct Case {
        float sbp;
        float probe;
        float forced;
        float reading;
        float pleth;
    };
    // A NaN in the forced column leaves the monitor on the computed saturation.
    const Case cases[] = {
        {70.0f, 1.0f, kNaN, 98.0f, 0.5f},     // computed 97.97 rounds to 98
        {69.9f, 1.0f, kNaN, -99999.0f, -500.0f},
        {120.0f, 0.0f, kNaN, -99999.0f, -500.0f},
        {120.0f, 1.0f, 85.5f, 86.0f, 0.5f},   // a forced saturation, halves away from zero
        {120.0f, 1.0f, 85.4f, 85.0f, 0.5f},
    };
    for (const Case& c : cases) {
        model.stateData.PAPO2_S.value = 98.824f;
        model.stateData.PAPCO2_S.value = 40.222f;
        model.inputData.SBP.value = c.sbp;
        model.inputData.SPO2PROBE.value = c.probe;
        model.inputData.SAO2.value = c.forced;
        model.inputData.PLETH.value = 0.5f;
        model.computePhaseA();
        EXPECT_EQ(model.outputData.SPO2PM.value, c.reading) << c.sbp << " " << c.forced;
        EXPECT_EQ(model.outputData.PLETHLINE.value, c.pleth) << c.sbp;
    }
    // The last case forced 85.4, yet the blood's own saturation is still the computed one: forcing
    // changes the monitor's number only.
    EXPECT_NEAR(model.outputData.SAO2.value, 97.97f, 0.2f);
}

TEST_F(DRGModelTest, PhaseAClampsPeepAndDerivesPh) {
    model.inputData.PEEP.value = 30.0f;
    model.inputData.PHSHIFT.value = -0.1f;
    model.stateData.PAPCO2_S.value = 60.0f;
    model.computePhaseA();
    // The limit is written back to the input itself, so later readers of PEEP in the same tick see
    // 25, not 30.
    EXPECT_EQ(model.inputData.PEEP.value, 25.0f);
    // The shift is added to the CO2 line: 7.74 - 0.45 - 0.1 = 7.19.
    EXPECT_FLOAT_EQ(model.outputData.PH.value, 7.74f - 0.0075f * 60.0f - 0.1f);
    EXPECT_EQ(model.outputData.PAPCO2.value, 60.0f);
    model.inputData.PEEP.value = kNaN;  // not a number: the model default
    model.computePhaseA();
    EXPECT_EQ(model.inputData.PEEP.value, 0.0f);
}

// The shift acts on the change from zero, not on its level. The last accepted value is remembered
// in PVPCO2SHIFT_S, and a return to zero makes the model ready for the next one.
TEST_F(DRGModelTest, VenousCO2ShiftIsAppliedOncePerRise) {
    LogCapture capture;
    run(1.0f);
    float before = model.stateData.PVPCO2_S.value;
    model.inputData.PVPCO2SHIFT.value = 10.0f;
    modeltest::runTick(model);
    // The tolerance leaves room for the ordinary exchange of gas during the same tick.
    EXPECT_NEAR(model.stateData.PVPCO2_S.value - before, 10.0f, 0.2f);
    EXPECT_EQ(capture.count("Venous CO2 shift accepted 10"), 1);
    before = model.stateData.PVPCO2_S.value;
    run(1.0f);  // held above 0: not repeated
    EXPECT_LT(std::fabs(model.stateData.PVPCO2_S.value - before), 1.0f);
    EXPECT_EQ(capture.count("Venous CO2 shift accepted"), 1);
    model.inputData.PVPCO2SHIFT.value = 0.0f;  // re-arms
    // This tick must run while the input is 0; setting 5 straight after 10 would never show the
    // model the return to zero.
    modeltest::runTick(model);
    model.inputData.PVPCO2SHIFT.value = 5.0f;
    before = model.stateData.PVPCO2_S.value;
    modeltest::runTick(model);
    EXPECT_NEAR(model.stateData.PVPCO2_S.value - before, 5.0f, 0.2f);
    EXPECT_EQ(capture.count("Venous CO2 shift accepted"), 2);
    EXPECT_EQ(model.stateData.PVPCO2SHIFT_S.value, 5.0f);
}

// Two models run in step, one with unusable inputs and one with its defaults. If each bad input is
// replaced by its default before use, both do the same arithmetic, so after 60 s the states must
// match exactly and not just closely.
TEST_F(DRGModelTest, MissingPeepShuntAndPressureTakeTheirDefaults) {
    DRGModel reference{3, ModelExecutionSpec{1, 1}};
    model.inputData.PEEP.value = kNaN;
    model.inputData.SF.value = kNaN;
    model.inputData.PTOTAL.value = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 5000; ++i) {
        modeltest::runTick(model);
        modeltest::runTick(reference);
    }
    ASSERT_TRUE(finite());
    EXPECT_EQ(model.stateData.PAPO2_S.value, reference.stateData.PAPO2_S.value);
    EXPECT_EQ(model.stateData.PVPN2_S.value, reference.stateData.PVPN2_S.value);
    // A zero barometric pressure divides nothing by zero.
    model.inputData.PTOTAL.value = 0.0f;
    run(60.0f);
    EXPECT_TRUE(finite());
}

// With all flows at zero the tissue oxygen can change only by consumption. At a venous pressure of
// 0.5 it must stay exactly as it was, which keeps the metabolism from driving it below zero; at 40
// the consumption resumes and the pressure falls.
TEST_F(DRGModelTest, NoOxygenConsumptionOnceTheVenousBloodIsEmpty) {
    // No flow anywhere: only the metabolism changes the tissue pressures.
    for (ModelVariable<float>* f : {&model.inputData.FAP, &model.inputData.FVR, &model.inputData.FM,
                                    &model.inputData.FF, &model.inputData.FVROUT, &model.inputData.FMOUT,
                                    &model.inputData.FFOUT}) {
        f->value = 0.0f;
    }
    model.stateData.PVPO2_S.value = 0.5f;
    const float vr = model.stateData.PVRO2.value;
    modeltest::runTick(model);
    EXPECT_EQ(model.stateData.PVRO2.value, vr);
    model.stateData.PVPO2_S.value = 40.0f;
    modeltest::runTick(model);
    EXPECT_LT(model.stateData.PVRO2.value, vr);
}

}  // namespace
