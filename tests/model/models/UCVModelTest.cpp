// The circulation's heart and vessels: contraction timing, the pressure rule, valves, venous
// return, derived values, its bond to the patient's identifiers and defaults, re-initialisation
// and the guard against non-finite states.
#include "CirculationTestSupport.h"
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <limits>

namespace ucv_model_test {

using namespace com_kelmo::model;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

class UCVModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        circulationtest::initLibraryOnce();
        circulationtest::installBeatFunctions();
        ucv.initialize();
    }
    // One sub-step (phase A then phase B).
    void subStep() {
        ucv.runPhaseA();
        ucv.runPhaseB();
    }
    UCVModel ucv{13, ModelExecutionSpec{24, 1}};
};

TEST(UCVSystolicDuration, FollowsTheBeatTypeAndRateTable) {
    circulationtest::installBeatFunctions();
    struct Case {
        int type;
        float rate;
        float ms;
    };
    const Case cases[] = {
        {0, 72, 96},    {16, 72, 0},    // 0..16 from the beat source (stand-in: type 0 only)
        {17, 40, 504},  {17, 60, 408},  {24, 97, 372}, {17, 187, 276}, {17, 188, 192},
        {18, 72, 324},  {19, 72, 372},  {20, 72, 372}, {21, 72, 12},   {31, 72, 12},
        {25, 140, 372}, {26, 190, 300}, {27, 191, 180}, {28, 72, 408},  {29, 72, 384},
        {32, 141, 300}, {45, 200, 216}, {36, 150, 360}, {55, 151, 300}, {38, 150, 348},
        {39, 200, 348}, {46, 140, 420}, {48, 140, 396}, {51, 90, 456},  {51, 135, 396},
        {51, 165, 348}, {51, 166, 216}, {33, 150, 372}, {50, 190, 300}, {47, 191, 216},
        {56, 72, 0},    {-1, 72, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ucvSystolicDuration(c.type, c.rate), c.ms) << "type " << c.type << " rate " << c.rate;
    }
}

TEST(UCVCompartmentPressure, FilledCollapsingAndEmpty) {
    EXPECT_FLOAT_EQ(ucvCompartmentPressure(150, 100, 0.5f, 0.05f), 25.0f);
    EXPECT_FLOAT_EQ(ucvCompartmentPressure(100, 100, 0.5f, 0.05f), 0.0f);
    // Below the unstressed volume: k E U (1 - U/V) = 0.05 * 0.5 * 100 * (1 - 2) = -2.5.
    EXPECT_FLOAT_EQ(ucvCompartmentPressure(50, 100, 0.5f, 0.05f), -2.5f);
    EXPECT_EQ(ucvCompartmentPressure(0, 100, 0.5f, 0.05f), 0.0f);
}

TEST_F(UCVModelTest, ChambersContractOnlyWithABeatThatHasAContractionFactor) {
    struct Case {
        const char* name;
        int vbeat;
        bool pea;
        bool contracts;
    };
    const Case cases[] = {
        {"normal ventricular beat", 17, false, true},
        {"beat type without contraction", 20, false, false},
        {"pulseless electrical activity", 17, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UCVModel m{13, ModelExecutionSpec{24, 1}};
        m.initialize();
        m.inputData.PEA.value = c.pea;
        m.inputData.ABEAT.value = 0;
        m.inputData.ABEATTIME.value = 48;  // mid atrial contraction
        m.inputData.VBEAT.value = c.vbeat;
        m.inputData.VBEATTIME.value = 200;  // mid ventricular contraction
        m.runPhaseA();
        const float ela = m.parameterData.ELAMIN.value;
        const float elv = m.parameterData.ELVMIN.value;
        if (c.contracts) {
            EXPECT_GT(m.getElastance(2), 10.0f * elv);
            EXPECT_GT(m.getElastance(0), ela);
        } else {
            EXPECT_FLOAT_EQ(m.getElastance(2), elv);
            EXPECT_FLOAT_EQ(m.getElastance(3), m.parameterData.ERVMIN.value);
        }
        if (c.pea) {
            EXPECT_FLOAT_EQ(m.getElastance(0), ela);
        }
    }
}

TEST_F(UCVModelTest, NewBeatSetsEndSystolicElastanceFromContractility) {
    ucv.inputData.CONT.value = 10.0f;
    ucv.inputData.FCONTRACTVL.value = 0.5f;
    ucv.inputData.HRCLK.value = 7.0f;  // differs from CVCLK (-1): a beat to handle
    ucv.runPhaseA();
    EXPECT_FLOAT_EQ(ucv.parameterData.ELVMAX.value, 5.0f);
    EXPECT_FLOAT_EQ(ucv.parameterData.ERVMAX.value, 0.0355f * 10.0f);
    EXPECT_EQ(ucv.stateData.CVCLK.value, 7.0f);
}

// A ventricle that spent its beat relaxed (a beat type without contraction, or a beat time
// outside the contraction) and is given a contracting beat, or a beat time, half-way through a
// beat contracts from where it is: its active elastance rises per sub-step by at most four times
// its law's steepest rise, then follows the law again. Taken at its value at once, a ventricle
// that had filled for a minute went from its minimum to mid-systole in one sub-step (560 mmHg).
TEST_F(UCVModelTest, AContractionGivenHalfWayThroughABeatRisesAtMostAtItsLawsPace) {
    struct Case {
        const char* name;
        int relaxedType;
        float relaxedTime;
    };
    const Case cases[] = {
        {"beat type without contraction given back", 20, 150.0f},
        {"beat time past the contraction given back", 17, 1000.0f},
        {"beat time before the beat given back", 17, -1000.0f},
    };
    const float pi = std::numbers::pi_v<float>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UCVModel m{13, ModelExecutionSpec{24, 1}};
        m.initialize();
        m.inputData.HR.value = 100.0f;  // 276 ms of contraction for type 17
        m.inputData.HRCLK.value = m.stateData.CVCLK.value;  // no new beat
        m.stateData.VLV.value = 250.0f;  // a ventricle left filling
        m.inputData.VBEAT.value = c.relaxedType;
        m.inputData.VBEATTIME.value = c.relaxedTime;
        for (int k = 0; k < 24; ++k) {
            m.runPhaseA();
            m.runPhaseB();
        }
        m.stateData.VLV.value = 250.0f;
        const float eMin = m.parameterData.ELVMIN.value;
        EXPECT_NEAR(m.getElastance(2), eMin, 1.0e-5f);  // relaxed (sin pi leaves a rounding)
        m.inputData.VBEAT.value = 17;
        m.inputData.VBEATTIME.value = 150.0f;  // the beat as the beat source has it
        const float a = m.parameterData.ELVMAX.value - eMin;
        const float skewFactor = m.parameterData.SKEWFACTOR.value;
        const float steepest = 1.391f * a / (276.0f * skewFactor);  // per ms
        float previous = 0.0f;
        bool caughtUp = false;
        for (int k = 0; k < 144; ++k) {  // six ticks
            if (k > 0 && k % 24 == 0) m.inputData.VBEATTIME.value += 12.0f;
            m.runPhaseA();
            const float t = 150.0f + 0.5f * static_cast<float>(k);
            const float law = eMin + a * (t / (276.0f * skewFactor)) * std::sin(pi * t / 276.0f);
            const float active = m.getElastance(2) - eMin;
            EXPECT_LE(active, previous + 4.0f * 0.5f * steepest + 1.0e-5f) << "sub-step " << k;
            EXPECT_LE(m.getElastance(2), law * (1.0f + 1.0e-6f)) << "sub-step " << k;
            if (k == 0) {
                EXPECT_LT(active, 0.1f * (law - eMin)) << "the law's mid-systole at once";
            }
            caughtUp = caughtUp || std::fabs(m.getElastance(2) - law) <= 1.0e-5f * law;
            previous = active;
            m.runPhaseB();
        }
        // By then it contracts as the beat's law: the bound acts on the jump only.
        EXPECT_TRUE(caughtUp);
    }
}

// Contraction times and factors are reused between sub-steps only while the beat types, the
// rate, the running beats and the beat source stay the same: a change inside a tick counts
// from the next sub-step.
TEST_F(UCVModelTest, BeatTimingFollowsChangesBetweenSubSteps) {
    const UcvBeatSourceFunctions halfContraction{circulationtest::testBeatDuration,
                                                 [](int type) { return type == 17 ? 0.5f : 0.0f; }};
    struct Step {
        float hr;
        int vbeat;
        float vtime;
        bool half;
        float duration;  // 0: the RV stays at its minimum
        float factor;
    };
    const Step steps[] = {
        {50.0f, 17, 100.0f, false, 408.0f, 1.0f},  // then the rate changes
        {100.0f, 17, 100.0f, false, 276.0f, 1.0f}, // then the beat source
        {100.0f, 17, 100.0f, true, 276.0f, 0.5f},  // then the beat type
        {100.0f, 20, 100.0f, true, 0.0f, 0.0f},    // then the beat ends
        {100.0f, 17, -1.0f, true, 0.0f, 0.0f},     {100.0f, 17, 100.0f, false, 276.0f, 1.0f},
        {100.0f, 17, 100.0f, false, 276.0f, 1.0f}, {40.0f, 17, 100.0f, false, 504.0f, 1.0f},
    };
    ucv.inputData.HRCLK.value = ucv.stateData.CVCLK.value;  // no new beat
    float previousActive = 0.0f;
    for (size_t k = 0; k < std::size(steps); ++k) {
        const Step& s = steps[k];
        SCOPED_TRACE(k);
        setUcvBeatSourceFunctions(s.half ? &halfContraction : &circulationtest::kTestBeatFunctions);
        ucv.inputData.HR.value = s.hr;
        ucv.inputData.VBEAT.value = s.vbeat;
        ucv.inputData.VBEATTIME.value = s.vtime;
        ASSERT_EQ(ucv.getSubStep(), k);
        ucv.runPhaseA();
        const float eMin = ucv.parameterData.ERVMIN.value;
        const float eMax = ucv.parameterData.ERVMAX.value;
        float law = eMin;
        float steepest = 0.0f;  // the law's steepest rise, mmHg/ml per ms: pi A / T
        if (s.duration != 0.0f && s.factor != 0.0f) {
            const float t = std::min(s.vtime + 0.5f * static_cast<float>(k), s.duration);
            law = eMin + (eMax - eMin) * s.factor * std::sin(std::numbers::pi_v<float> * t / s.duration);
            steepest = std::numbers::pi_v<float> * (eMax - eMin) * s.factor / s.duration;
        }
        // The law of the new rate, source or type, except that the active elastance rises per
        // 0.5 ms sub-step by at most four times the law's steepest rise (the first sub-step after
        // a start takes the law as it is).
        const float bound = eMin + std::max(previousActive, 0.0f) + 4.0f * 0.5f * steepest + 1.0e-6f;
        const float expected = k == 0 ? law : std::min(law, bound);
        EXPECT_FLOAT_EQ(ucv.getElastance(3), expected);
        previousActive = ucv.getElastance(3) - eMin;
        ucv.runPhaseB();
    }
    circulationtest::installBeatFunctions();
}

TEST_F(UCVModelTest, LvFillingStiffnessFallsBackToPlainMinimumBelowOneMillilitre) {
    ucv.inputData.VBEATTIME.value = -1.0f;  // diastole
    ucv.inputData.ELVMIN_K2.value = 0.5f;
    ucv.inputData.ELVMIN_K3.value = 0.02f;
    struct Case {
        float filling;  // VLV - VLVU, ml
        float expected;
    };
    const float emin = ucv.parameterData.ELVMIN.value;
    const Case cases[] = {
        {0.0f, emin},
        {0.5f, emin},
        {-5.0f, emin},
        {50.0f, (0.5f * std::exp(0.02f * 50.0f) + emin) / 50.0f},
    };
    for (const Case& c : cases) {
        ucv.stateData.VLV.value = ucv.inputData.VLVU.value + c.filling;
        ucv.runPhaseA();
        ucv.runPhaseB();
        EXPECT_FLOAT_EQ(ucv.getElastance(2), c.expected) << c.filling;
        EXPECT_TRUE(std::isfinite(ucv.pLV));
    }
}

TEST_F(UCVModelTest, BackwardAtrialInflowMeetsTenTimesTheResistanceValvesNeverLeak) {
    ucv.inputData.VBEATTIME.value = -1.0f;
    ucv.inputData.ABEATTIME.value = -1.0f;
    ucv.stateData.VLA.value = 200.0f;  // atrium overfilled against the veins
    ucv.stateData.VRA.value = 200.0f;
    ucv.runPhaseA();
    const float g = ucv.pPV - ucv.pLA - ucv.pPericardium;
    ASSERT_LT(g, 0.0f);
    EXPECT_FLOAT_EQ(ucv.fLAin, g / (0.003f * 10.0f));
    EXPECT_LT(ucv.fRAin, 0.0f);
    // Ventricles above their atria: the atrioventricular and pulmonic valves stay shut.
    ucv.stateData.VLA.value = 40.0f;
    ucv.stateData.VRA.value = 70.0f;
    ucv.stateData.VLV.value = 400.0f;
    ucv.stateData.VRV.value = 40.0f;
    ucv.stateData.VPA.value = 400.0f;
    ucv.runPhaseA();
    EXPECT_EQ(ucv.fMitral, 0.0f);
    EXPECT_EQ(ucv.fPulmonic, 0.0f);
}

TEST_F(UCVModelTest, PositionCodeAndSupineCompression) {
    ucv.stateData.VITHV.value = 900.0f;  // low intrathoracic venous pressure
    ucv.inputData.SUPINE_HYPO.value = 8.0f;
    struct Case {
        const char* name;
        float instructor;
        int detected;
        int position;
        bool compressed;
    };
    const Case cases[] = {
        {"detected 7 is out of range", NaN, 7, 0, true},
        {"detected 2 cancels the compression", NaN, 2, 2, false},
        {"instructor position wins", 2.7f, 0, 2, false},
        {"instructor 1 keeps it", 1.0f, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ucv.inputData.PATIENT_POSITION.value = c.instructor;
        ucv.inputData.PATIENT_POSITION_DETECTED.value = c.detected;
        ucv.runPhaseA();
        EXPECT_EQ(ucv.outputData.PATIENT_POSITION.value, c.position);
        const float back = std::max(ucv.pITHV, c.compressed ? 8.0f : 0.0f);
        EXPECT_FLOAT_EQ(ucv.fVenousReturn,
                        std::max(0.0f, ucv.pETHV - ucv.inputData.PTH.value - back) / (1.0f * 0.09f));
        ucv.runPhaseB();
    }
}

TEST_F(UCVModelTest, CardiacIndexNeedsWeightAndHeight) {
    ucv.inputData.PATIENTHEIGHT.value = 0.0f;
    ucv.runPhaseA();
    EXPECT_EQ(ucv.outputData.CI.value, -999.0f);
    ucv.inputData.PATIENTHEIGHT.value = 175.0f;
    ucv.runPhaseA();
    const float bsa = 0.007184f * std::pow(70.0f, 0.425f) * std::pow(175.0f, 0.725f);  // ~1.85 m^2
    EXPECT_NEAR(ucv.outputData.CI.value, ucv.outputData.COPM.value / bsa, 1e-4f);
    EXPECT_NEAR(ucv.outputData.HGB.value, ucv.stateData.HCT_S.value * 0.34f, 1e-5f);
    EXPECT_NEAR(ucv.outputData.CPO.value, ucv.outputData.COPM.value * ucv.outputData.MAP.value / 451.0f, 1e-5f);
}

TEST_F(UCVModelTest, SecondInitializeKeepsCountingTheFluidBalanceFromTheFirstStart) {
    const float first = ucv.getInitialBloodVolume();
    EXPECT_NEAR(first, ucv.totalBloodVolume(), 1e-3f);
    ASSERT_EQ(ucv.administerFluid(UCV_FLUID_COLLOID, 100.0f, 0.0f), 0);
    circulationtest::runTick(ucv);
    ucv.initialize();  // re-initialisation after a snapshot restore
    EXPECT_EQ(ucv.getInitialBloodVolume(), first);
    circulationtest::runTick(ucv);
    EXPECT_EQ(ucv.outputData.ACCU_FLUID_BALANCE.value, 100);
}

TEST_F(UCVModelTest, NonFiniteInputKeepsTheStatesFiniteAndLogsOnce) {
    LogCapture log;
    ucv.inputData.PTH.value = NaN;  // a broken link
    const float map = ucv.stateData.MAP_S.value;
    for (int i = 0; i < 10; ++i) circulationtest::runTick(ucv);
    std::vector<ModelData*> states;
    ucv.stateData.listData(&states);
    for (ModelData* d : states) {
        float v = 0;
        d->getAsFloat(&v);
        EXPECT_TRUE(std::isfinite(v)) << d->getName();
    }
    EXPECT_EQ(log.count("replaced by its previous value"), 1);
    EXPECT_EQ(ucv.stateData.MAP_S.value, map);  // held, not poisoned
    // Once the input is back, the circulation runs on from where it stood.
    ucv.inputData.PTH.value = -4.0f;
    circulationtest::runTick(ucv);
    EXPECT_NE(ucv.stateData.MAP_S.value, map);
    EXPECT_TRUE(std::isfinite(ucv.stateData.MAP_S.value));
}

// The models on a patient: every parameter, state and output resolves to an identifier, and
// the default patient block holds each variable's construction value.
TEST(CirculationModelsOnAPatient, VariablesResolveAndDefaultsMatchTheConstructors) {
    circulationtest::initLibraryOnce();
    PatientPhysiology* patient = createPatientWithDefaults(0);
    ASSERT_NE(patient, nullptr);
    const float* defaults = getDefaultValues();
    ASSERT_NE(defaults, nullptr);
    UCVModel ucv{13, ModelExecutionSpec{24, 1}};
    PDCCModel pdcc{6, ModelExecutionSpec{1, 4}};
    MOBModel mob{14, ModelExecutionSpec{1, 4}};
    TCOModel tco{18, ModelExecutionSpec{1, 2}};
    for (BaseModel* m : std::initializer_list<BaseModel*>{&ucv, &pdcc, &mob, &tco}) {
        SCOPED_TRACE(m->getName());
        for (ModelDataGroup* g : {m->getParameterData(), m->getStateData(), m->getOutputData()}) {
            if (g == nullptr) continue;
            std::vector<ModelData*> vars;
            g->listData(&vars);
            for (ModelData* d : vars) {
                const DataIdentifier* row = findPatientIdentifierByName(0, d->getName());
                ASSERT_NE(row, nullptr) << d->getName();
                float v = 0;
                d->getAsFloat(&v);
                EXPECT_EQ(defaults[row->index], v) << d->getName();
            }
        }
        LogCapture log;
        m->attachPatient(patient);
        m->initialize();
        EXPECT_EQ(log.count("Unable to initialize"), 0);
    }
    destroyPatient(patient);
}

}  // namespace

}  // namespace ucv_model_test
