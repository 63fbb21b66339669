/*
 * Runs the anaesthetic agent model alone, tick by tick, and checks how agents pass from the
 * alveoli through arterial blood into the tissues and back in venous blood. Tests set alveolar
 * pressures and other inputs, let ticks advance the compartment states, then compare those states
 * with each other or with a value worked out by hand. Phase A copies the states to the outputs, so
 * a test calls it once more before comparing the two.
 */
#include "DAGModel.h"

#include "ModelTestSupport.h"

#include <gtest/gtest.h>

using namespace com_kelmo::model;

namespace {

class DAGModelTest : public ::testing::Test {
protected:
    void run(float seconds) {
        // The half rounds to the nearest tick, so a quotient just under a whole number loses none:
        // 600 s is 50000 ticks.
        const int n = static_cast<int>(seconds / 0.012f + 0.5f);
        for (int i = 0; i < n; ++i) modeltest::runTick(model);
    }
    DAGModel model{4, ModelExecutionSpec{1, 1}};
};

TEST_F(DAGModelTest, IdentityAndPeriod) {
    EXPECT_EQ(model.getType(), 10);
    EXPECT_STREQ(model.getName(), "DAG");
    EXPECT_EQ(model.getPeriodMs(), 12);
    // The factory hands over ownership, so the test deletes the model itself.
    BaseModel* made = createDAGModel(4, ModelExecutionSpec{1, 1});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getType(), 10);
    delete made;
}

TEST_F(DAGModelTest, NoAgentStaysNoAgent) {
    run(120.0f);
    std::vector<ModelData*> vars;
    model.getStateData()->listData(&vars);
    model.getOutputData()->listData(&vars);
    for (ModelData* v : vars) {
        // Starts at 1 so that a read which leaves it unwritten fails the comparison with 0.
        float x = 1.0f;
        v->getAsFloat(&x);
        EXPECT_EQ(x, 0.0f) << v->getName();
    }
}

// Ten minutes separate the three tissues: about 2.5 time constants of the vessel-rich group (14754
// ml at 62.5 ml/s is 236 s), a sixth of the muscle's hour, and some 0.3 % of the fat's 189000 s.
TEST_F(DAGModelTest, TissuesFillAtTheRateOfTheirCapacity) {
    model.inputData.PAISO.value = 7.6f;
    run(600.0f);
    const auto& s = model.stateData;
    // Vessel-rich group: 1.94 x 7500 + 204 ml at 62.5 ml/s (about 4 min); muscle about an hour;
    // fat (63 x 15000 ml at 5 ml/s) about two days.
    EXPECT_GT(s.PVRISOFLURANE.value, 0.8f * s.PAPISOFLURANE_S.value);
    EXPECT_GT(s.PMISOFLURANE.value, 0.05f * s.PAPISOFLURANE_S.value);
    EXPECT_LT(s.PMISOFLURANE.value, 0.3f * s.PAPISOFLURANE_S.value);
    EXPECT_GT(s.PFISOFLURANE.value, 0.0f);
    EXPECT_LT(s.PFISOFLURANE.value, 0.01f * s.PAPISOFLURANE_S.value);
    // Arterial blood near the alveolar pressure; mixed venous blood between tissues and arteries.
    EXPECT_GT(s.PAPISOFLURANE_S.value, 0.9f * 7.6f);
    EXPECT_LT(s.PAPISOFLURANE_S.value, 7.6f);
    EXPECT_GT(s.PVPISOFLURANE_S.value, s.PMISOFLURANE.value);
    EXPECT_LT(s.PVPISOFLURANE_S.value, s.PAPISOFLURANE_S.value);
    // The other agents are untouched.
    EXPECT_EQ(s.PAPHALOTHANE_S.value, 0.0f);
    // Phase A publishes the states.
    model.computePhaseA();
    EXPECT_EQ(model.outputData.PAPISOFLURANE.value, s.PAPISOFLURANE_S.value);
    EXPECT_EQ(model.outputData.PVPISOFLURANE.value, s.PVPISOFLURANE_S.value);
}

// The expected shunts fit SF less 0.01 per unit of PEEP, with PEEP cut to 25 and the result kept
// at 0.02 or more: 0.3 - 0.25 = 0.05, and 0.5 - 0.1 = 0.4.
TEST_F(DAGModelTest, ShuntMixesVenousBloodIntoTheArteries) {
    struct Case {
        float peep;
        float sf;
        float shunt;
    };
    const Case cases[] = {{40.0f, 0.3f, 0.05f}, {0.0f, 0.01f, 0.02f}, {10.0f, 0.5f, 0.4f}};
    for (const Case& c : cases) {
        DAGModel m{4, ModelExecutionSpec{1, 1}};
        m.inputData.PEEP.value = c.peep;
        m.inputData.SF.value = c.sf;
        m.inputData.PAHALO.value = 100.0f;
        m.stateData.PVPHALOTHANE_S.value = 20.0f;
        modeltest::runTick(m);
        const float mix = 100.0f * (1.0f - c.shunt) + 20.0f * c.shunt;
        // The artery starts empty, so after one tick it holds just that tick's inflow; for the
        // first case the mix is 95 + 1 = 96.
        EXPECT_FLOAT_EQ(m.stateData.PAPHALOTHANE_S.value, mix * 83.3f * 0.012f / 1501.0f) << c.peep;
        EXPECT_LE(m.inputData.PEEP.value, 25.0f);
    }
}

TEST_F(DAGModelTest, TotalAlveolarAgentCountsNitrousOxide) {
    model.inputData.PAN2O.value = 50.0f;
    model.inputData.PAISO.value = 1.0f;
    model.inputData.PASEVO.value = 2.0f;
    model.inputData.PAENFL.value = 3.0f;
    model.inputData.PAHALO.value = 4.0f;
    model.computePhaseA();
    EXPECT_FLOAT_EQ(model.outputData.PAAATOTAL.value, 60.0f);
}

}  // namespace
