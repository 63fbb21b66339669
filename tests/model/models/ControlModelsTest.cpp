// Cardiovascular control, myocardial oxygen balance and thermodilution, each alone.
#include "CirculationTestSupport.h"
#include "LogCapture.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace control_models_test {

using namespace com_kelmo::model;

namespace {

// Stands for a missing or invalid input in the cases below.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// One execution without an engine. The tests rely on the order: phase A publishes outputs from the
// inputs and the states as they stand, then phase B advances the states. A value phase B computes
// therefore reaches the outputs only at the next step.
void step(BaseModel& m) {
    m.runPhaseA();
    m.runPhaseB();
}

// Each case runs one step on a fresh model and checks the five effectors. The expected values
// follow the distance between the sensed and the reference pressure, which counts for at most 20
// mmHg either way. MAP 60 against a reference of 92 is sensed at 72, so the rate is 72 + 1.9 x 20
// = 110, the contractility 13.8 + 0.76 = 14.56, SART 12.3 + 3 = 15.3 and VUV 2190 - 560 = 1630.
// PART stays at 1.47 in every case.
TEST(PDCCModelTest, EffectorsAnswerPressureGasesDrugsAndFactors) {
    struct Case {
        const char* name;
        float map, papo2, papco2;
        float pbrmin, gainAll, potencyCrHr, baselineSart, fhr;
        float thr, cont, sart, vuv, part;
    };
    // Apart from the pressure, each case isolates one path: hypoxaemia adds 25 to the rate alone,
    // a zero gain returns every effector to rest at MAP 60, a resting SART change of 0.5 scales
    // 12.3 by 1.5 to 18.45, and a rate factor of 3 would give 216 but stops at 180.
    const Case cases[] = {
        {"at rest", 92, 104.5f, 40, 72, 1, 0, 0, 1, 72, 13.8f, 12.3f, 2190, 1.47f},
        {"MAP 60: sensed at 72", 60, 104.5f, 40, 72, 1, 0, 0, 1, 110, 14.56f, 15.3f, 1630, 1.47f},
        {"MAP 120: sensed at 112", 120, 104.5f, 40, 72, 1, 0, 0, 1, 34, 13.04f, 9.3f, 2750, 1.47f},
        {"PBRMIN 0: reference 92.15", 60, 104.5f, 40, 0, 1, 0, 0, 1, 72 + 1.9f * 20, 13.8f + 0.76f, 15.3f, 1630, 1.47f},
        {"hypoxaemia raises the rate", 92, 50, 40, 72, 1, 0, 0, 1, 97, 13.8f, 12.3f, 2190, 1.47f},
        {"no baroreflex", 60, 104.5f, 40, 72, 0, 0, 0, 1, 72, 13.8f, 12.3f, 2190, 1.47f},
        {"drug removes the HR reflex only", 60, 104.5f, 40, 72, 1, -1.5f, 0, 1, 72, 14.56f, 15.3f, 1630, 1.47f},
        {"drug on resting SART", 92, 104.5f, 40, 72, 1, 0, 0.5f, 1, 72, 13.8f, 18.45f, 2190, 1.47f},
        {"HR factor clamped at 180", 92, 104.5f, 40, 72, 1, 0, 0, 3, 180, 13.8f, 12.3f, 2190, 1.47f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PDCCModel m{6, ModelExecutionSpec{1, 4}};
        m.inputData.MAP.value = c.map;
        m.inputData.PAPO2.value = c.papo2;
        m.inputData.PAPCO2.value = c.papco2;
        m.inputData.PBRMIN.value = c.pbrmin;
        m.inputData.FBARGAINALL.value = c.gainAll;
        m.inputData.POTENCY_CR_HR.value = c.potencyCrHr;
        m.inputData.BASELINE_SART.value = c.baselineSart;
        m.inputData.FHR.value = c.fhr;
        step(m);
        EXPECT_NEAR(m.outputData.THR.value, c.thr, 1e-3f);
        EXPECT_NEAR(m.outputData.CONT.value, c.cont, 1e-4f);
        EXPECT_NEAR(m.outputData.SART.value, c.sart, 1e-4f);
        EXPECT_NEAR(m.outputData.VUV.value, c.vuv, 1e-2f);
        EXPECT_NEAR(m.outputData.PART.value, c.part, 1e-5f);
    }
}

// The clock starts at -1 so that the first step counts as beat 0, and it runs from 0 to 511 before
// starting again.
TEST(PDCCModelTest, BeatClockCountsFromItsStartAndWraps) {
    PDCCModel m{6, ModelExecutionSpec{1, 4}};
    EXPECT_EQ(m.outputData.HRCLK.value, -1);
    step(m);
    EXPECT_EQ(m.outputData.HRCLK.value, 0);
    m.outputData.HRCLK.value = 511;
    step(m);
    EXPECT_EQ(m.outputData.HRCLK.value, 0);
    // The model has no state group: the beat count lives in the output itself, which is why
    // writing 511 there is enough to set up the wrap.
    EXPECT_EQ(m.getStateData(), nullptr);
}

// Two kinds of non-finite result are told apart. NaN cannot be ordered against a limit, so the
// previous effector is kept, while infinity can be clamped like any large value.
TEST(PDCCModelTest, NonFiniteInputKeepsTheLastEffectors) {
    LogCapture log;
    PDCCModel m{6, ModelExecutionSpec{1, 4}};
    m.inputData.MAP.value = 60.0f;
    step(m);
    m.inputData.MAP.value = NaN;
    step(m);
    // 110 is the rate the first step computed for MAP 60. A fall back to the resting 72 would show
    // that the model had used a default instead of the last value.
    EXPECT_EQ(m.outputData.THR.value, 110.0f);
    EXPECT_EQ(m.outputData.HRCLK.value, 1);  // the beat is still counted
    m.inputData.FHR.value = std::numeric_limits<float>::infinity();
    m.inputData.MAP.value = 60.0f;
    step(m);
    EXPECT_EQ(m.outputData.THR.value, 180.0f);  // infinity is clamped, not kept
    // Only the NaN step is reported; the clamped infinity adds no second message.
    EXPECT_EQ(log.count("replaced by its previous value"), 1);
}

class MOBModelTest : public ::testing::Test {
protected:
    void SetUp() override { circulationtest::initLibraryOnce(); }
    // The raw index of the model's formula for the given inputs (defaults otherwise).
    static float raw(float hr, float map, float co, float dcopp, float capo2, float sens) {
        // The beat lasts p seconds and its systole s, which grows linearly from 0.285 s at p = 0.5
        // to 0.47 s at p = 1.5 and is flat outside. At 72 beats a minute p is 0.833 and s is
        // 0.347, leaving a diastole of 0.487 s.
        const float p = 60.0f / hr;
        const float s = p <= 0.5f ? 0.285f : p >= 1.5f ? 0.47f : 0.285f + 0.185f * (p - 0.5f);
        const float work = std::max(co * map, 2500.0f);
        // The divisor is 1 between 70 and 140 mmHg and grows by 0.1 for each mmHg outside: 3 at
        // MAP 50, 2 at MAP 150.
        const float b = map <= 70 ? 1 - 0.1f * (map - 70) : map >= 140 ? (map - 140) * 0.1f + 1 : 1;
        // Supply during diastole over work, scaled by the sensitivity and never below 0.1. The
        // defaults at 72 give a work of 96.083 x 78.101 = 7504 and an index of about 6.61.
        return std::max(0.1f, 3194.0f / b * (capo2 * dcopp * (p - s) / work) / sens);
    }
};

// The expected state is 1 % of the raw index plus 99 % of the initial 1.81. With the defaults this
// is 0.066 + 1.792 = 1.858; without perfusion the floor gives 0.001 + 1.792 = 1.793.
TEST_F(MOBModelTest, IndexMovesOnePercentPerBeatTowardsTheRawValue) {
    struct Case {
        const char* name;
        float hr, map, co, dcopp;
    };
    // The low work case has 20 x 60 = 1200, raised to 2500, and its MAP of 60 also brings in a
    // divisor of 2. At 200 beats a minute only 0.3 - 0.285 = 0.015 s of diastole is left.
    const Case cases[] = {
        {"defaults at 72", 72, 78.101f, 96.083f, 74.0495f},
        {"MAP 50 divides by 3", 72, 50, 96.083f, 74.0495f},
        {"MAP 150 divides by 2", 72, 150, 96.083f, 74.0495f},
        {"low work counts as 2500", 72, 60, 20, 74.0495f},
        {"fast heart: short diastole", 200, 78.101f, 96.083f, 74.0495f},
        {"no perfusion: floor 0.1", 72, 78.101f, 96.083f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MOBModel m{14, ModelExecutionSpec{1, 4}};
        m.inputData.HR.value = c.hr;
        m.inputData.MAP.value = c.map;
        m.inputData.CO.value = c.co;
        m.inputData.DCOPP.value = c.dcopp;
        step(m);
        const float t = raw(c.hr, c.map, c.co, c.dcopp, 0.194f, 0.45f);
        EXPECT_NEAR(m.stateData.CII_S.value, 0.01f * t + 0.99f * 1.81f, 1e-4f);
        // A second phase A is needed because the first one ran before phase B had moved the state.
        m.runPhaseA();
        EXPECT_EQ(m.outputData.CII.value, m.stateData.CII_S.value);  // published at the next beat
    }
}

// The sensitivity is a divisor, so zero, negative and NaN values must leave the index exactly at
// its initial 1.81 instead of blending in a meaningless target.
TEST_F(MOBModelTest, SensitivityOfZeroOrBelowSkipsTheUpdate) {
    for (float sens : {0.0f, -1.0f, NaN}) {
        MOBModel m{14, ModelExecutionSpec{1, 4}};
        m.inputData.CIISENS.value = sens;
        step(m);
        EXPECT_EQ(m.stateData.CII_S.value, 1.81f) << sens;
    }
}

// The drug's effect multiplies the raw index before the 1 % blend, so only that term doubles:
// about 0.132 + 1.792 = 1.924, against 1.858 without the drug.
TEST_F(MOBModelTest, AntiarrhythmicDrugRaisesTheIndex) {
    PatientPhysiology* patient = createPatientWithDefaults(0);
    ASSERT_NE(patient, nullptr);
    MOBModel m{14, ModelExecutionSpec{1, 4}};
    m.attachPatient(patient);
    DrugIndexEntry entry{};
    std::strcpy(entry.name, "lidocaine");
    entry.id = 5;
    // The index entry and the live state below describe one drug and share the id 5 and the name;
    // a change to one must be made in the other.
    patient->drugIndex.insert(&patient->drugIndex, -1, &entry);
    DrugStateEntry state{};
    state.id = 5;
    std::strcpy(state.name, "lidocaine");
    state.value[3] = 0.75f;  // effect-site level = its divisor: U doubles
    patient->liveDrugStates.entries.insert(&patient->liveDrugStates.entries, -1, &state);
    step(m);
    const float t = raw(72, 78.101f, 96.083f, 74.0495f, 0.194f, 0.45f);
    EXPECT_NEAR(m.stateData.CII_S.value, 0.01f * 2.0f * t + 0.99f * 1.81f, 1e-4f);
    destroyPatient(patient);
}

TEST(TCOModelTest, BodyTemperatureStaysWithoutInjection) {
    TCOModel m{18, ModelExecutionSpec{1, 2}};
    for (int i = 0; i < 100; ++i) step(m);
    EXPECT_EQ(m.stateData.TRA.value, 37.0f);
    EXPECT_EQ(m.stateData.TPA.value, 37.0f);
    EXPECT_EQ(m.outputData.TB.value, 37.0f);
}

// The same injection is given at two outputs, and the area under each cooling curve is summed.
// Halving the output should double the area, the principle by which thermodilution measures
// cardiac output.
TEST(TCOModelTest, InjectionCoolsAtriumThenArteryAndLowOutputGivesALargerCurve) {
    float areas[2] = {0, 0};
    const float outputs[2] = {96.083f, 48.0f};
    for (int k = 0; k < 2; ++k) {
        TCOModel m{18, ModelExecutionSpec{1, 2}};
        m.inputData.CO.value = outputs[k];
        m.inputData.FTH.value = 40.0f;
        step(m);
        // One step: the atrium has cooled, the artery not yet.
        EXPECT_LT(m.stateData.TRA.value, 37.0f);
        EXPECT_EQ(m.stateData.TPA.value, 37.0f);
        m.inputData.FTH.value = 0.0f;
        for (int i = 0; i < 400; ++i) {
            const float tpa = m.stateData.TPA.value;  // phase A shows the temperature before the step
            step(m);
            // The sum starts after the injection step, which loses nothing because the artery was
            // still at 37 then. The factor 0.12 is common to both curves and cancels in the ratio.
            areas[k] += (37.0f - m.outputData.TB.value) * 0.12f;
            EXPECT_NEAR(m.outputData.TB.value - 37.0f, 0.45f * (tpa - 37.0f), 1e-5f);
        }
        // The curve must have returned to baseline, or the slower one would be cut short and the
        // ratio would come out too low.
        EXPECT_NEAR(m.stateData.TPA.value, 37.0f, 1e-3f);
    }
    EXPECT_NEAR(areas[1] / areas[0], 2.0f, 0.05f);  // area ~ 1 / CO
}

// The thermistor reads TA + 0.45 x (TPA - TA). With TA at 38 and the artery still at 37 it shows
// 37.55 at first, and reaches 38 only once the artery has warmed too.
TEST(TCOModelTest, ArterialTemperatureReachesTheThermistorThroughTheArtery) {
    TCOModel m{18, ModelExecutionSpec{1, 2}};
    m.inputData.TA.value = 38.0f;
    m.runPhaseA();
    EXPECT_FLOAT_EQ(m.outputData.TB.value, 38.0f + 0.45f * (37.0f - 38.0f));
    m.runPhaseB();
    for (int i = 0; i < 400; ++i) step(m);
    EXPECT_NEAR(m.outputData.TB.value, 38.0f, 1e-3f);
}

}  // namespace

}  // namespace control_models_test
