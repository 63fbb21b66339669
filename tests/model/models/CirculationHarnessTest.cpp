// The circulation with cardiovascular control, myocardial oxygen and thermodilution, beating in
// sinus rhythm: what a clinician would check of a resting adult, a bleed, fluids and a
// thermodilution measurement. Time is driven tick by tick (12 ms), never by the clock.
#include "CirculationTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace com_kelmo::model;
using circulationtest::CirculationHarness;

namespace {

struct Vitals {
    float map, sbp, dbp, copm, strokeVolume, cvp, hr;
};

Vitals vitalsOf(const CirculationHarness& h) {
    const UCVModel::OutputData& o = h.ucv.outputData;
    return {o.MAP.value, o.SBP.value, o.DBP.value, o.COPM.value, o.COPM.value * 1000.0f / h.hr, o.CVP.value, h.hr};
}

bool allFinite(const UCVModel& ucv) {
    std::vector<ModelData*> all;
    ucv.stateData.listData(&all);
    ucv.outputData.listData(&all);
    for (ModelData* d : all) {
        float v = 0.0f;
        d->getAsFloat(&v);
        if (!std::isfinite(v)) {
            ADD_FAILURE() << d->getName() << " = " << v;
            return false;
        }
    }
    return true;
}

class CirculationHarnessTest : public ::testing::Test {
protected:
    void SetUp() override { circulationtest::initLibraryOnce(); }
};

TEST_F(CirculationHarnessTest, RestingAdultSettlesToPlausibleVitalsAndKeepsItsBloodVolume) {
    CirculationHarness h;
    const float volume0 = h.ucv.totalBloodVolume();
    h.run(60.0f);
    const Vitals v = vitalsOf(h);
    EXPECT_NEAR(v.sbp, 120.0f, 12.0f);
    EXPECT_NEAR(v.dbp, 80.0f, 10.0f);
    EXPECT_GE(v.map, 65.0f);
    EXPECT_LE(v.map, 105.0f);
    EXPECT_GE(v.copm, 4.0f);
    EXPECT_LE(v.copm, 8.0f);
    EXPECT_GE(v.strokeVolume, 60.0f);
    EXPECT_LE(v.strokeVolume, 100.0f);
    EXPECT_GE(v.cvp, -2.0f);  // absolute, with the resting intrathoracic pressure of -4
    EXPECT_LE(v.cvp, 8.0f);
    EXPECT_NEAR(v.hr, 72.0f, 6.0f);
    // Monitor values follow the beat values.
    EXPECT_NEAR(static_cast<float>(h.ucv.outputData.SBPPM.value), v.sbp, 6.0f);
    EXPECT_NEAR(static_cast<float>(h.ucv.outputData.DBPPM.value), v.dbp, 6.0f);
    EXPECT_GT(h.mob.outputData.CII.value, 0.9f);  // a well-supplied heart: no ischaemic rhythm

    // Five minutes: no infusion, no loss, the blood volume stays; nothing turns non-finite.
    h.run(240.0f);
    EXPECT_NEAR(h.ucv.totalBloodVolume(), volume0, 5.0f);
    EXPECT_EQ(h.ucv.outputData.ACCU_FLUID_BALANCE.value, 0);
    const Vitals late = vitalsOf(h);
    EXPECT_GE(late.map, 65.0f);
    EXPECT_LE(late.map, 105.0f);
    EXPECT_GE(late.copm, 4.0f);
    EXPECT_LE(late.copm, 8.0f);
    EXPECT_TRUE(allFinite(h.ucv));
}

TEST_F(CirculationHarnessTest, FixedRateOf72KeepsCardiacOutputAndPressureInRange) {
    CirculationHarness h;
    h.fixedHr = 72.0f;
    h.run(300.0f);
    const Vitals v = vitalsOf(h);
    EXPECT_GE(v.copm, 4.0f);
    EXPECT_LE(v.copm, 8.0f);
    EXPECT_GE(v.map, 65.0f);
    EXPECT_LE(v.map, 105.0f);
    EXPECT_GE(v.strokeVolume, 60.0f);
    EXPECT_LE(v.strokeVolume, 100.0f);
    EXPECT_TRUE(allFinite(h.ucv));
}

TEST_F(CirculationHarnessTest, HaemorrhageLowersPressureAndRaisesRateFluidsRestoreIt) {
    CirculationHarness h;
    h.run(60.0f);
    const Vitals before = vitalsOf(h);
    const float volumeBefore = h.ucv.totalBloodVolume();

    // 1000 ml of blood lost over 60 s.
    ASSERT_EQ(h.ucv.administerFluid(UCV_FLUID_BLOOD_LOSS, 1000.0f, 60000.0f), 0);
    h.run(90.0f);
    const Vitals bled = vitalsOf(h);
    EXPECT_NEAR(h.ucv.totalBloodVolume(), volumeBefore - 1000.0f, 10.0f);
    EXPECT_NEAR(static_cast<float>(h.ucv.outputData.ACCU_FLUID_BALANCE.value), -1000.0f, 10.0f);
    EXPECT_LT(bled.map, before.map - 10.0f);
    EXPECT_GT(bled.hr, before.hr + 10.0f);
    EXPECT_LT(bled.copm, before.copm);
    EXPECT_NEAR(h.ucv.outputData.HCT.value, 42.3f, 1.0f);  // whole blood lost: haematocrit kept

    // 1000 ml of crystalloid over 30 s brings the pressure back up and the rate down.
    ASSERT_EQ(h.ucv.administerFluid(UCV_FLUID_CRYSTALLOID, 1000.0f, 30000.0f), 0);
    h.run(90.0f);
    const Vitals filled = vitalsOf(h);
    EXPECT_NEAR(h.ucv.totalBloodVolume(), volumeBefore, 10.0f);
    EXPECT_GT(filled.map, bled.map + 10.0f);
    EXPECT_LT(filled.hr, bled.hr - 10.0f);
    EXPECT_LT(h.ucv.outputData.HCT.value, 40.0f);  // diluted
    EXPECT_TRUE(allFinite(h.ucv));
}

TEST_F(CirculationHarnessTest, CrystalloidOfFiveHundredMillilitresOverOneSecondAddsFiveHundred) {
    CirculationHarness h;
    h.run(10.0f);
    const float volume = h.ucv.totalBloodVolume();
    ASSERT_EQ(h.ucv.administerFluid(UCV_FLUID_CRYSTALLOID, 500.0f, 1000.0f), 0);
    h.run(3.0f);
    EXPECT_NEAR(h.ucv.totalBloodVolume() - volume, 500.0f, 1.0f);
    EXPECT_NEAR(static_cast<float>(h.ucv.outputData.ACCU_FLUID_BALANCE.value), 500.0f, 1.0f);
}

TEST_F(CirculationHarnessTest, ThermodilutionCurveRecoversCardiacOutput) {
    struct Case {
        const char* name;
        float bleed;  // ml lost before the measurement
    };
    for (const Case c : {Case{"resting", 0.0f}, Case{"after a bleed", 800.0f}}) {
        SCOPED_TRACE(c.name);
        CirculationHarness h;
        if (c.bleed > 0.0f) {
            h.ucv.administerFluid(UCV_FLUID_BLOOD_LOSS, c.bleed, 20000.0f);
        }
        h.run(60.0f);
        const float co = h.ucv.outputData.CO.value;  // ml/s
        const TCOModel::ParameterData& p = h.tco.parameterData;
        const float ta = h.tco.inputData.TA.value;
        // 10 ml of injectate at 20 deg C over 0.24 s (two 120 ms steps).
        const float injectate = 10.0f;
        h.tco.inputData.FTH.value = injectate / 0.24f;
        float area = 0.0f;  // integral of (TA - TB) dt, deg C * s
        float lowest = ta;
        for (int step = 0; step < 250; ++step) {  // 30 s of 120 ms steps
            if (step == 2) h.tco.inputData.FTH.value = 0.0f;
            for (int i = 0; i < 10; ++i) h.tick();
            area += (ta - h.tco.outputData.TB.value) * 0.12f;
            lowest = std::min(lowest, h.tco.outputData.TB.value);
        }
        EXPECT_LT(lowest, ta - 0.05f);
        EXPECT_NEAR(h.tco.outputData.TB.value, ta, 0.01f);  // back to body temperature
        // Stewart-Hamilton with the catheter's constants: CO = F2 Vi (TA - TI) / (F1 area).
        const float measured = p.F2.value * injectate * (ta - p.TI.value) / (p.F1.value * area);
        EXPECT_NEAR(measured, co, 0.05f * co);
    }
}

}  // namespace
