// An imposed fetal baseline through the whole maternal-fetal patient (type 3, opened as the
// program opens a stored profile and run on its engine): the baseline a clinician reads off the
// CTG trace is the one the instructor imposed, whatever the accelerations and the variability add
// to the rate the trace shows.
#include "ANSModel.h"
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVAArray.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace ans_imposed_baseline_patient_test {

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerMinute = 5000;  // 12 ms ticks

// The baseline the reader takes off the trace over the ten minutes before `at` (one CTG sample a
// second, 255 while it records none).
float traceBaseline(const std::vector<float>& trace) {
    std::vector<float> v;
    for (size_t s = trace.size() > 600 ? trace.size() - 600 : 0; s < trace.size(); ++s) {
        if (trace[s] < 255.0f) v.push_back(trace[s]);
    }
    return modeltest::readTraceBaseline(v);
}

struct Imposed {
    float baseline;  // beats/min the instructor forces on FHR_BASELINE
    float accelerationHeight;  // beats/min set on FHR_ACCEL_AMP; NaN: the fetus's own
    unsigned seed;
};

class AnImposedFetalBaseline : public ::testing::TestWithParam<Imposed> {};

// 12 simulated minutes after the instructor forces FHR_BASELINE (as `override` does): the
// patient reports the imposed value, and the trace's baseline over its last ten minutes lies
// within 3 beats/min of it, read both ways: as a clinician reads the CTG trace, and as the mean
// of the beats (HR_F at each beat) outside accelerations and decelerations of 15 beats/min or
// more, as the model's own tracker takes it when no baseline is imposed; that mean, the rate
// steered on, within 1 beat/min. (The mean of every beat, printed, lies higher by the
// accelerations.) Rows with the fetus's own accelerations and with small ones (10 beats/min,
// below the cut, so part of the baseline). Steering the mean heart period alone to 60/FB left the trace
// 4-5 beats/min above FB (150 read as 154.6).
TEST_P(AnImposedFetalBaseline, IsTheBaselineTheTraceShows) {
    const Imposed imposed = GetParam();
    modeltest::initLibraryOnce();
    setUcvBeatSourceFunctions(nullptr);
    orvaSrand(imposed.seed);
    LogCapture capture;
    ModelCatalog catalog = *getPhysiologyModelCatalog();
    ORVAArray profile{};
    ASSERT_EQ(initORVAArrayOf<ProfileVariable>(&profile, 1, 1), 0);
    ProfileVariable weight{};
    std::strcpy(weight.name, "PATIENT_WEIGHT");
    weight.value = 70.0f;
    profile.insert(&profile, -1, &weight);
    PatientPhysiology* patient = createPatientFromValues(3, &profile);
    freeORVAArray(&profile);
    ASSERT_NE(patient, nullptr);
    auto* engine = new ModelEngine(patient, &catalog);
    patient->engine = engine;  // released with the patient
    engine->buildModels();
    engine->initializeAllModels();
    auto* autonomic = dynamic_cast<ANSModel*>(engine->findModel(19));
    ASSERT_NE(autonomic, nullptr);
    auto value = [&](int32_t index) { return loadPatientValue(patient->exchange.value[index]); };

    for (int tick = 0; tick < kTicksPerMinute; ++tick) engine->runTick();
    storePatientValue(patient->exchange.value[idx::FHR_BASELINE], imposed.baseline);
    storeChangeFlag(patient->changeFlags.flag[idx::FHR_BASELINE], CHANGE_FORCED);
    if (!std::isnan(imposed.accelerationHeight)) {
        storePatientValue(patient->exchange.value[idx::FHR_ACCEL_AMP], imposed.accelerationHeight);
        storeChangeFlag(patient->changeFlags.flag[idx::FHR_ACCEL_AMP], CHANGE_CHANGED);
    }
    std::vector<float> trace;
    double rateSum = 0.0, baseSum = 0.0;
    int rateCount = 0, baseCount = 0;
    int lastBeat = autonomic->outputData.HRSYNC_F.value;
    for (int second = 0; second < 12 * 60; ++second) {
        for (int tick = 0; tick < kTicksPerMinute / 60; ++tick) {
            engine->runTick();
            if (second >= 2 * 60 && autonomic->outputData.HRSYNC_F.value != lastBeat) {
                const float rate = autonomic->outputData.HR_F.value;
                rateSum += rate;
                ++rateCount;
                // The beats of the baseline: those not inside an acceleration or deceleration
                // that stands 15 beats/min or more off it.
                const ANSModel::StateData& st = autonomic->stateData;
                if (std::fabs(st.ACCEL_S.value + st.LDECEL_S.value + st.VDECEL_S.value) < 15.0f) {
                    baseSum += rate;
                    ++baseCount;
                }
            }
            lastBeat = autonomic->outputData.HRSYNC_F.value;
        }
        trace.push_back(value(idx::CTG_FHR));
    }
    const float read = traceBaseline(trace);
    const double beats = baseCount > 0 ? baseSum / baseCount : 0.0;
    std::cout << "imposed " << imposed.baseline << ": reported " << value(idx::FHR_BASELINE)
              << ", the trace's baseline read " << read << ", its beats' mean " << beats << " (HR_F mean "
              << rateSum / std::max(rateCount, 1) << " over " << rateCount << " beats)\n";
    EXPECT_EQ(value(idx::FHR_BASELINE), imposed.baseline);
    EXPECT_NEAR(read, imposed.baseline, 3.0f);
    // The rate steered on: its excess is taken out, not only kept below what a reader notices.
    EXPECT_NEAR(beats, imposed.baseline, 1.0);
    EXPECT_GT(baseCount, 600);  // the heart beat all along (a beat a second at the slowest)
    destroyPatient(patient);
    setUcvBeatSourceFunctions(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Baselines, AnImposedFetalBaseline,
                         ::testing::Values(Imposed{120.0f, NAN, 5}, Imposed{150.0f, NAN, 7}, Imposed{160.0f, NAN, 9},
                                           Imposed{120.0f, 10.0f, 11}, Imposed{150.0f, 10.0f, 13},
                                           Imposed{160.0f, 10.0f, 15}),
                         [](const ::testing::TestParamInfo<Imposed>& info) {
                             return "Fhr" + std::to_string(static_cast<int>(info.param.baseline)) +
                                    (std::isnan(info.param.accelerationHeight) ? std::string("")
                                                                               : "SmallAccelerations");
                         });

}  // namespace
}  // namespace ans_imposed_baseline_patient_test
