// Catheter lines, instructor waveform overrides, monitor values and pulse detection of the
// circulation model.
#include "CirculationTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace ucv_lines_test {

using namespace com_kelmo::model;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

class UCVLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        circulationtest::initLibraryOnce();
        circulationtest::installBeatFunctions();
        ucv.initialize();
        ucv.inputData.VBEATRATE.value = 60.0f;
    }
    // One tick with the ventricular beat `ms` old (VBEATPERIOD); returns ARTLINE after the
    // first sub-step, as the tick publishes it.
    float tickAt(float ms) {
        ucv.inputData.VBEATPERIOD.value = ms;
        ucv.runPhaseA();
        const float line = ucv.outputData.ARTLINE.value;
        ucv.runPhaseB();
        while (ucv.getSubStep() != 0) {
            ucv.runPhaseA();
            ucv.runPhaseB();
        }
        return line;
    }
    UCVModel ucv{13, ModelExecutionSpec{24, 1}};
};

TEST_F(UCVLinesTest, CatheterPositionSelectsTheLineSource) {
    struct Case {
        int art, pa, cvp, wedge;
    };
    const Case cases[] = {{3, 6, 1, 0}, {4, 7, 7, 0}, {5, 8, 2, 0}, {9, 8, 9, 1}, {0, 2, 0, 0}};
    for (const Case& c : cases) {
        ucv.inputData.DACATH.value = c.art;
        ucv.inputData.DPACATH.value = c.pa;
        ucv.inputData.DCVPCATH.value = c.cvp;
        ucv.inputData.WEDGE.value = c.wedge;
        ucv.runPhaseA();
        const float pth = ucv.inputData.PTH.value;
        const float artExpected[] = {0, 0, 0, ucv.pETHA, pth + ucv.pITHA, pth + ucv.pLV + ucv.pPericardium, 0, 0, 0, 0};
        float paExpected = 0;
        switch (c.pa) {
            case 2: paExpected = pth + ucv.pITHV; break;
            case 6: paExpected = pth + ucv.pRV + ucv.pPericardium; break;
            case 7: paExpected = pth + ucv.pRA + ucv.pPericardium; break;
            case 8: paExpected = pth + (c.wedge == 1 ? ucv.pPV : ucv.pPA); break;
        }
        float cvpExpected = 0;
        switch (c.cvp) {
            case 1: cvpExpected = ucv.pETHV; break;
            case 2: cvpExpected = pth + ucv.pITHV; break;
            case 7: cvpExpected = pth + ucv.pRA + ucv.pPericardium; break;
        }
        EXPECT_FLOAT_EQ(ucv.outputData.ARTLINE.value, artExpected[c.art]) << c.art;
        EXPECT_FLOAT_EQ(ucv.outputData.PLINE.value, paExpected) << c.pa;
        EXPECT_FLOAT_EQ(ucv.outputData.CVPLINE.value, cvpExpected) << c.cvp;
        ucv.runPhaseB();
    }
}

TEST_F(UCVLinesTest, ArterialOverrideDrawsTheDictatedBeatAndNaNReleasesIt) {
    ucv.inputData.SBP.value = 140.0f;
    ucv.inputData.DBP.value = 70.0f;
    const float start = tickAt(0.0f);  // beat start: latches the override from the line's value
    EXPECT_FLOAT_EQ(start, ucv.outputData.ARTLINE.value);
    // 60/min: period 1 s; decay starts at (1 - 0.09) / 4 + 0.09 = 0.3175 s.
    const float p0 = start;
    EXPECT_NEAR(tickAt(45.0f), p0 + std::sin(std::numbers::pi_v<float> / 4) * (140.0f - p0), 0.01f);
    EXPECT_NEAR(tickAt(90.0f), 140.0f, 0.01f);     // top of the half cosine
    EXPECT_NEAR(tickAt(317.5f), 105.0f, 0.05f);    // mean reached at the decay start
    EXPECT_NEAR(tickAt(999.0f), 70.0f, 0.1f);      // straight line to DBP at the period's end
    // NaN ends the override at the next beat start: the catheter source (aorta) is back.
    ucv.inputData.SBP.value = NaN;
    EXPECT_NEAR(tickAt(500.0f), 105.0f - 35.0f * (500.0f - 317.5f) / (1000.0f - 317.5f), 0.05f);
    ucv.inputData.VBEATPERIOD.value = 0.0f;
    ucv.runPhaseA();
    EXPECT_FLOAT_EQ(ucv.outputData.ARTLINE.value, ucv.inputData.PTH.value + ucv.pITHA);
}

TEST_F(UCVLinesTest, FibrillationFlattensTheOverriddenLines) {
    ucv.inputData.RHYTHM.value = 24;
    ucv.inputData.SBP.value = 120.0f;
    ucv.inputData.DBP.value = 60.0f;
    ucv.inputData.SPAP.value = 30.0f;
    ucv.inputData.DPAP.value = 12.0f;
    ucv.inputData.CVPDBPMIN.value = 2.0f;
    ucv.inputData.CVPDBPMAX.value = 6.0f;
    ucv.inputData.CVPAMP.value = 3.0f;
    for (float ms : {0.0f, 60.0f, 200.0f}) {
        ucv.inputData.ABEATPERIOD.value = ms;
        tickAt(ms);
        EXPECT_EQ(ucv.outputData.ARTLINE.value, 60.0f);
        EXPECT_EQ(ucv.outputData.PLINE.value, 12.0f);
        // Only the respiratory part is left: between the dictated minimum and maximum.
        EXPECT_GE(ucv.outputData.CVPLINE.value, 2.0f - 1e-4f);
        EXPECT_LE(ucv.outputData.CVPLINE.value, 6.0f + 1e-4f);
    }
}

TEST_F(UCVLinesTest, CentralVenousOverrideAddsTheCardiacWaveAtEachAtrialBeat) {
    ucv.inputData.CVPDBPMIN.value = 2.0f;
    ucv.inputData.CVPDBPMAX.value = 6.0f;
    ucv.inputData.CVPAMP.value = 3.0f;
    ucv.inputData.ABEATPERIOD.value = 0.0f;
    tickAt(0.0f);
    EXPECT_EQ(ucv.outputData.CVPAMP.value, 3.0f);
    EXPECT_EQ(ucv.outputData.CVPDBPMAX.value, 6.0f);
    // At 48 ms the cardiac part peaks at the amplitude over the respiratory part.
    ucv.inputData.ABEATPERIOD.value = 48.0f;
    ucv.runPhaseA();
    const float peak = ucv.outputData.CVPLINE.value;
    ucv.inputData.ABEATPERIOD.value = 188.0f;  // -0.5 amplitude at 188 ms
    ucv.runPhaseB();
    ucv.runPhaseA();
    const float trough = ucv.outputData.CVPLINE.value;
    EXPECT_NEAR(peak - trough, 4.5f, 0.05f);
    ucv.runPhaseB();
    // NaN in one of the three ends the override at the next atrial beat.
    ucv.inputData.CVPAMP.value = NaN;
    ucv.inputData.ABEATPERIOD.value = 0.0f;
    ucv.runPhaseA();
    EXPECT_FLOAT_EQ(ucv.outputData.CVPLINE.value, ucv.inputData.PTH.value + ucv.pITHV);
}

TEST_F(UCVLinesTest, WedgedCatheterShowsPulmonaryVenousPressure) {
    ucv.inputData.WEDGE.value = 1;
    ucv.inputData.DPACATH.value = 8;
    ucv.parameterData.EXTVAR_FILTERSIZE.value = 1;  // every beat its own window
    ucv.inputData.HRCLK.value = 0.0f;
    tickAt(0.0f);
    EXPECT_EQ(ucv.outputData.DPAPPM.value, 0);
    EXPECT_NEAR(ucv.outputData.PCWPPM.value, ucv.inputData.PTH.value + ucv.pPV, 0.5f);
}

TEST_F(UCVLinesTest, PulseIntensityFollowsThePulsePressureAtEachBeat) {
    struct Case {
        float systolic, diastolic;
        int intensity;
    };
    const Case cases[] = {{81, 80, 0}, {82, 80, 1}, {105, 80, 1}, {105.5f, 80, 2}, {125, 80, 2}, {125.5f, 80, 3}};
    float clock = 0.0f;
    for (const Case& c : cases) {
        ucv.stateData.SABP.value = c.systolic;  // extremes of the beat so far
        ucv.stateData.DABP.value = c.diastolic;
        ucv.inputData.HRCLK.value = ++clock;
        ucv.runPhaseA();
        EXPECT_EQ(ucv.outputData.PULSE_INTENSITY.value, c.intensity) << c.systolic - c.diastolic;
        EXPECT_EQ(ucv.stateData.SABP.value, 0.0f);  // reset for the next beat
        EXPECT_EQ(ucv.stateData.DABP.value, 800.0f);
        ucv.runPhaseB();
    }
}

TEST_F(UCVLinesTest, MonitorWindowOfOneBeatAndSizesBelowOneCountAsOne) {
    // With one beat per window the monitor's systolic value is the beat's own (the arterial line
    // sits in the aorta, so its maximum is SBP).
    for (int size : {1, 0, -3}) {
        SCOPED_TRACE(size);
        circulationtest::CirculationHarness h;
        h.ucv.parameterData.EXTVAR_FILTERSIZE.value = size;
        h.run(5.0f);
        for (int i = 0; i < 800; ++i) {
            h.tick();
            ASSERT_EQ(h.ucv.outputData.SBPPM.value, static_cast<int>(std::floor(h.ucv.outputData.SBP.value + 0.5f)));
            ASSERT_EQ(h.ucv.outputData.DBPPM.value, static_cast<int>(std::floor(h.ucv.outputData.DBP.value + 0.5f)));
        }
    }
}

TEST_F(UCVLinesTest, MonitorWindowOfThreeBeatsPublishesEveryThirdBeat) {
    circulationtest::CirculationHarness h;
    h.run(5.0f);
    int updates = 0;
    float lastValue = h.ucv.outputData.SBPPM.value;
    float lastClock = h.ucv.stateData.CVCLK.value;
    for (int i = 0; i < 1700; ++i) {  // about 24 beats
        h.tick();
        if (h.ucv.stateData.CVCLK.value == lastClock) continue;
        lastClock = h.ucv.stateData.CVCLK.value;
        if (static_cast<int>(lastClock) % 3 == 0) {
            // A window opens with this beat: its mean restarts at this beat's value.
            EXPECT_EQ(h.ucv.outputData.SBPPM.value, static_cast<int>(std::floor(h.ucv.outputData.SBP.value + 0.5f)));
            ++updates;
        } else {
            EXPECT_EQ(h.ucv.outputData.SBPPM.value, lastValue);
        }
        lastValue = h.ucv.outputData.SBPPM.value;
    }
    EXPECT_GE(updates, 6);
}

TEST_F(UCVLinesTest, UpstrokeSetsThePulseOncePerBeat) {
    circulationtest::CirculationHarness h;
    h.run(10.0f);
    int detections = 0;
    int previous = h.ucv.outputData.ABP_SYNC.value;
    const long beatsBefore = h.beats;
    for (int i = 0; i < 2500; ++i) {  // 30 s
        h.tick();
        const int now = h.ucv.outputData.ABP_SYNC.value;
        if (now == 5 && previous == 0) ++detections;
        previous = now;
    }
    const long beats = h.beats - beatsBefore;
    EXPECT_NEAR(static_cast<float>(detections), static_cast<float>(beats), 2.0f);
    // A pulseless heart gives no pulse.
    h.ucv.inputData.PEA.value = true;
    h.run(5.0f);
    detections = 0;
    for (int i = 0; i < 500; ++i) {
        h.tick();
        const int now = h.ucv.outputData.ABP_SYNC.value;
        if (now == 5 && previous == 0) ++detections;
        previous = now;
    }
    EXPECT_EQ(detections, 0);
}

}  // namespace

}  // namespace ucv_lines_test
