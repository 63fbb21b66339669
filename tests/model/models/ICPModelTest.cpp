/*
 * Drives the intracranial pressure model on its own, without an engine or a patient. Each test
 * writes inputs and state directly, then advances either whole 120 ms ticks with run() or a single
 * 3 ms sub-step with computePhaseB(). Phase B moves the pressure in PIC_S, and phase A turns the
 * state into the displayed outputs, so tests that check outputs call computePhaseA() first. The
 * cases cover settling, fluid boluses, CO2, head elevation, the monitor reading, eye signs and
 * unusable inputs.
 */
#include "ICPModel.h"
#include "LogCapture.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace com_kelmo::model;

namespace {

// Puts the captured log into one string, so that a failed count shows what was logged instead.
std::string joined(const LogCapture& log) {
    std::string all;
    for (const std::string& line : log.lines()) all += line + "\n";
    return all;
}

class ICPModelTest : public ::testing::Test {
protected:
    // Runs whole 120 ms ticks (40 sub-steps each) for about `seconds` of model time.
    void run(float seconds) {
        // Rounds to the nearest tick, so run(0.12f) is exactly one tick and run(600.0f) is 5000.
        const int ticks = static_cast<int>(seconds / 0.12f + 0.5f);
        for (int i = 0; i < ticks; ++i) modeltest::runTick(model);
    }
    float pic() const { return model.stateData.PIC_S.value; }
    // Covers the six pressure and regulation states listed here; the head elevation states are not
    // among them.
    bool allFinite() const {
        const auto& s = model.stateData;
        for (float v : {s.PIC_S.value, s.PPA_S.value, s.PV_S.value, s.XAUT_S.value, s.XCO2_S.value, s.PCP_S.value}) {
            if (!std::isfinite(v)) return false;
        }
        return true;
    }
    ICPModel model{16, ModelExecutionSpec{40, 2}};
};

TEST_F(ICPModelTest, DefaultsSettleToANormalPressureAndFlow) {
    run(600.0f);
    ASSERT_TRUE(allFinite());
    EXPECT_GT(pic(), 5.0f);
    EXPECT_LT(pic(), 15.0f);
    const float cpp = model.stateData.PCP_S.value;
    EXPECT_NEAR(cpp, 78.101f - pic(), 0.01f);  // MAP minus ICP (ICP above the sinus pressure)
    // Publishes the state as the last sub-step left it; the exact comparisons below would
    // otherwise see the outputs from before that step.
    model.computePhaseA();
    EXPECT_EQ(model.outputData.INTRACRANIALP.value, pic());
    EXPECT_EQ(model.outputData.CEREBRALPP.value, cpp);
    EXPECT_TRUE(model.outputData.EYE.value);
    EXPECT_FALSE(model.outputData.PUPIL.value);
    // Settled: another minute changes little.
    const float before = pic();
    run(60.0f);
    EXPECT_NEAR(pic(), before, 0.05f);
}

TEST_F(ICPModelTest, OneMillilitreBolusRaisesThePressureAtOnceInProportionToIt) {
    LogCapture log;
    model.stateData.PIC_S.value = 9.4f;
    // HBF is a volume in ml, and a change to a new non-zero value triggers the injection. The
    // whole volume goes in within one 3 ms sub-step, hence the logged rate of 1 / 0.003 = 333.333
    // ml/s.
    model.inputData.HBF.value = 1.0f;
    model.computePhaseB();  // one sub-step
    // Elastance proportional to pressure: dP = V x KE x P = 0.077 x 9.4 = 0.72 mmHg.
    EXPECT_NEAR(pic() - 9.4f, 0.72f, 0.03f);
    EXPECT_EQ(log.count("Fluid Injection/Removal of 1 ml, converted to a rate of 333.333 ml/s"), 1) << joined(log);
    // The same volume again, or back to 0, adds nothing: the pressure only relaxes.
    const float after = pic();
    model.computePhaseB();
    EXPECT_LT(pic(), after);
    EXPECT_GT(pic(), after - 0.05f);
    model.inputData.HBF.value = 0.0f;
    model.computePhaseB();
    EXPECT_LT(pic(), after);
    EXPECT_GT(pic(), after - 0.05f);
    EXPECT_EQ(log.count("Fluid Injection/Removal"), 1);
}

TEST_F(ICPModelTest, RemovalIsLimitedToTheVolumeThereIs) {
    LogCapture log;
    model.stateData.PIC_S.value = 10.0f;
    model.inputData.HBF.value = -100.0f;
    model.computePhaseB();
    // Cic = 1/0.077/10 = 1.2987 ml/mmHg: at most 12.987 ml, bringing the pressure near 0.
    EXPECT_EQ(log.count("Fluid Injection/Removal of -12.987"), 1) << joined(log);
    EXPECT_LT(pic(), 0.5f);
    EXPECT_TRUE(allFinite());
}

TEST_F(ICPModelTest, HypercapniaRaisesThePressure) {
    run(600.0f);
    const float normal = pic();
    // The second half starts from this raised pressure, so its check against `normal` also
    // requires the rise to reverse within 300 s.
    model.inputData.PAPCO2.value = 60.0f;
    run(300.0f);
    EXPECT_GT(pic(), normal + 1.0f);
    ASSERT_TRUE(allFinite());
    model.inputData.PAPCO2.value = 25.0f;  // hyperventilation
    run(300.0f);
    EXPECT_LT(pic(), normal);
}

TEST_F(ICPModelTest, HeadElevationLowersThePressureOverTenSeconds) {
    run(600.0f);
    const float flat = pic();
    model.inputData.DEGELEVATIONHEAD.value = 30.0f;
    // One tick is enough for the model to notice the new angle and record when the change began
    // and by how much.
    run(0.12f);
    EXPECT_NE(model.stateData.ELEV_ONSET_START_S.value, 0.0f);
    EXPECT_FLOAT_EQ(model.stateData.ELEV_DELTA_S.value, 30.0f);
    run(12.0f);
    EXPECT_LT(pic(), flat - 1.0f);
    // The later bound is looser than the one after 12 s: the pressure only has to stay below the
    // flat value, so a partial recovery is allowed.
    run(300.0f);
    EXPECT_LT(pic(), flat);
    ASSERT_TRUE(allFinite());
}

TEST_F(ICPModelTest, ElevationAtStartRampsFromZero) {
    model.inputData.DEGELEVATIONHEAD.value = 30.0f;
    model.initialize();  // no patient: only the elevation bookkeeping matters here
    // Model time starts one 0.12 s tick before zero, so the recorded onset is negative but above
    // -0.13.
    modeltest::runTick(model);  // first tick: model time just before 0
    const float onset = model.stateData.ELEV_ONSET_START_S.value;
    EXPECT_LT(onset, 0.0f);
    EXPECT_GT(onset, -0.13f);
    run(12.0f);
    EXPECT_TRUE(allFinite());
}

TEST_F(ICPModelTest, MonitorReadingFollowsCatheterAndCraniectomy) {
    struct Case {
        int catheter;
        bool craniectomy;
        float pic, shown;
    };
    // Catheter 0 shows 0, and 2 shows the full pressure. With catheter 1 and a craniectomy the
    // reading is capped at 1 mmHg: 12 shows 1, while 0.5 shows as it is. Only phase A runs, so the
    // true pressure in PIC_S must come through unchanged.
    const Case cases[] = {{0, false, 12, 0}, {0, true, 12, 0}, {1, true, 12, 1}, {1, true, 0.5f, 0.5f}, {2, false, 12, 12}};
    for (const Case& c : cases) {
        model.inputData.ICPCATH.value = c.catheter;
        model.inputData.CRANIECTOMY.value = c.craniectomy;
        model.stateData.PIC_S.value = c.pic;
        model.computePhaseA();
        EXPECT_EQ(model.outputData.INTRACRANIALP.value, c.shown) << c.catheter << c.craniectomy << c.pic;
        EXPECT_EQ(model.stateData.PIC_S.value, c.pic);
    }
}

TEST_F(ICPModelTest, SignsAreNeverBothSetAndHighPressureDilatesThePupils) {
    for (int i = 0; i < 40; ++i) {
        // Going back to 0 in between matters: a constant 4 would be injected only once, while this
        // gives 20 boluses, 80 ml in all.
        model.inputData.HBF.value = static_cast<float>(i % 2 == 0 ? 4 : 0);  // a 4 ml bolus every 2nd tick
        modeltest::runTick(model);
        ASSERT_FALSE(model.pupilFlag != 0 && model.eyeFlag != 0);
    }
    run(0.12f);
    EXPECT_GT(pic(), 25.0f);
    model.computePhaseA();
    EXPECT_TRUE(model.outputData.PUPIL.value);
    EXPECT_FALSE(model.outputData.EYE.value);
}

TEST_F(ICPModelTest, DegenerateInputsKeepTheStateFinite) {
    LogCapture log;
    model.inputData.PAPCO2.value = 0.0f;
    model.inputData.PREGULATIONCO2.value = 0.0f;
    model.inputData.KE_FACTOR.value = 0.0f;
    model.inputData.RO_FACTOR.value = 0.0f;
    model.inputData.RVS1_FACTOR.value = 0.0f;
    model.inputData.TCO2_FACTOR.value = 0.0f;
    run(60.0f);
    EXPECT_TRUE(allFinite());
    model.inputData.MAP.value = std::numeric_limits<float>::quiet_NaN();
    const float kept = pic();
    // Ten ticks are 400 sub-steps with an unusable pressure, yet the message may appear only once.
    // The state keeps its last good values, which is why the model can go on as soon as MAP is
    // valid again.
    run(1.2f);
    EXPECT_EQ(pic(), kept);
    EXPECT_EQ(log.count("Intracranial pressure step gave a non-finite value; the previous state is kept"), 1);
    model.inputData.MAP.value = 78.101f;
    run(60.0f);
    EXPECT_TRUE(allFinite());
}

}  // namespace
