#include "ModelTestSupport.h"
#include "PDCBModel.h"

#include <gtest/gtest.h>

using namespace com_kelmo::model;

namespace {

TEST(PDCBModelTest, DriveAnswersBloodGasesAndDrugs) {
    struct Case {
        const char* name;
        float papo2, papco2, potency, baselineDve, gain, baselineRatio;
        float dve, ratio;
    };
    const Case cases[] = {
        {"initial gases", 104.5f, 40.1f, 0, 0, 1, 0, 5500 + 1680 * 0.1f, 45.45f},
        {"hypoxaemia", 50, 40, 0, 0, 1, 0, 47500, 45.45f},
        {"PaO2 below the floor counts as 20", 10, 40, 0, 0, 1, 0, 5500 + 840 * 80, 45.45f},
        {"PaCO2 above the ceiling counts as 70", 120, 90, 0, 0, 1, 0, 55900, 45.45f},
        {"CO2 slope: 10 mmHg more", 104.5f, 50, 0, 0, 1, 0, 5500 + 16800, 45.45f},
        {"hypocapnia lowers the drive", 104.5f, 30, 0, 0, 1, 0, 5500 - 16800 < 0 ? 0 : 5500 - 16800, 45.45f},
        {"drug removes the chemical drive", 50, 60, -1, -0.5f, 1, 0, 2750, 45.45f},
        {"gain factor doubles the chemical part", 104.5f, 45, 0, 0, 2, 0, 5500 + 2 * 1680 * 5, 45.45f},
        {"above the ceiling of DVE", 20, 70, 0, 0, 1, 0, 80000, 45.45f},
        {"ratio follows its drug effect", 104.5f, 40, 0, 0, 1, 1, 5500, 90.9f},
        {"ratio clamped at 0", 104.5f, 40, 0, 0, 1, -3, 5500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PDCBModel m{7, ModelExecutionSpec{1, 3}};
        m.inputData.PAPO2.value = c.papo2;
        m.inputData.PAPCO2.value = c.papco2;
        m.inputData.POTENCY_RESP_DVE.value = c.potency;
        m.inputData.BASELINE_DVE.value = c.baselineDve;
        m.inputData.FRESPGAIN.value = c.gain;
        m.inputData.BASELINE_VTOVRF.value = c.baselineRatio;
        m.runPhaseA();
        m.runPhaseB();
        EXPECT_NEAR(m.outputData.DVE.value, c.dve, 0.01f);
        EXPECT_NEAR(m.outputData.TidalVolOverFreq.value, c.ratio, 1e-4f);
    }
}

TEST(PDCBModelTest, HypocapniaIsClampedAtZero) {
    PDCBModel m{7, ModelExecutionSpec{1, 3}};
    m.inputData.PAPCO2.value = 25.0f;  // 15 below: -25200 + 5500
    m.computePhaseA();
    EXPECT_EQ(m.outputData.DVE.value, 0.0f);
}

}  // namespace
