#include "ModelTestSupport.h"
#include "RRMPGModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace com_kelmo::model;

namespace {

class RRMPGModelTest : public ::testing::Test {
protected:
    // Steps until TR has reached `tr` (within half a tick); returns the pressure of that step.
    float pressureAt(float tr) {
        while (model.stateData.TR.value + 0.006f < tr) modeltest::runTick(model);
        model.computePhaseA();
        return model.outputData.PMUS.value;
    }
    RRMPGModel model{11, ModelExecutionSpec{1, 1}};
};

TEST_F(RRMPGModelTest, RisesLinearlyThenDecaysContinuously) {
    model.inputData.TIN.value = 1.2f;
    model.inputData.TEN.value = 2.4f;
    model.inputData.PMUSN.value = 6.0f;
    model.inputData.RRCLK.value = 3;
    modeltest::runTick(model);  // the new counter resets TR: first pressure of a breath is 0
    EXPECT_EQ(model.outputData.PMUS.value, 0.0f);
    EXPECT_EQ(model.stateData.RRCLK_S.value, 3);

    EXPECT_NEAR(pressureAt(0.6f), 3.0f, 0.05f);
    // Through TR = TIN: the end of the rise and the start of the decay meet at the peak.
    model.stateData.TR.value = 1.2f;
    model.computePhaseA();
    EXPECT_FLOAT_EQ(model.outputData.PMUS.value, 6.0f);
    model.stateData.TR.value = 1.2f + 1e-4f;
    model.computePhaseA();
    EXPECT_NEAR(model.outputData.PMUS.value, 6.0f, 1e-3f);
    // End of expiration: PMUSN x e^-4.
    model.stateData.TR.value = 3.6f;
    model.computePhaseA();
    EXPECT_NEAR(model.outputData.PMUS.value, 6.0f * std::exp(-4.0f), 1e-4f);
    // A late next breath: nothing until it comes.
    model.stateData.TR.value = 3.7f;
    model.computePhaseA();
    EXPECT_EQ(model.outputData.PMUS.value, 0.0f);
    model.inputData.RRCLK.value = 4;
    modeltest::runTick(model);
    EXPECT_EQ(model.outputData.PMUS.value, 0.0f);
    EXPECT_NEAR(model.stateData.TR.value, 0.012f, 1e-6f);
}

TEST_F(RRMPGModelTest, ApnoeaBreathGivesNoPressure) {
    model.inputData.TIN.value = 0.0f;
    model.inputData.TEN.value = 5.0f;
    model.inputData.PMUSN.value = 0.0f;
    for (int i = 0; i < 500; ++i) {
        modeltest::runTick(model);
        ASSERT_EQ(model.outputData.PMUS.value, 0.0f);
    }
}

TEST_F(RRMPGModelTest, FirstTickRestartsTheBreathEvenWithTheSameCounter) {
    model.stateData.TR.value = 2.0f;
    model.stateData.RRCLK_S.value = -1;  // equal to the input
    modeltest::runTick(model);
    EXPECT_EQ(model.outputData.PMUS.value, 0.0f);
    EXPECT_EQ(model.getTickCount(), 1u);
    modeltest::runTick(model);
    EXPECT_GT(model.outputData.PMUS.value, 0.0f);
}

}  // namespace
