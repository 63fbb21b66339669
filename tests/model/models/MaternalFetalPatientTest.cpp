// A maternal-fetal patient (type 3) built from its wiring with the program's model catalog and
// run synchronously on its engine: the labour model feeds the CTG through the patient's
// exchange block, instructor settings arrive as patient variables, and a re-initialisation
// (as a snapshot restore asks for) keeps the labour clock going.
#include "CTGModel.h"
#include "IdentifierIndex.h"
#include "LAModel.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerMinute = 5000;

class MaternalFetalPatient : public ::testing::Test {
protected:
    void SetUp() override {
        modeltest::initLibraryOnce();
        setUcvBeatSourceFunctions(nullptr);
        orvaSrand(5);
        catalog = *getPhysiologyModelCatalog();
        patient = createPatientWithDefaults(3);
        ASSERT_NE(patient, nullptr);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        labour = dynamic_cast<LAModel*>(engine->findModel(16));
        ctg = dynamic_cast<CTGModel*>(engine->findModel(21));
        ASSERT_NE(labour, nullptr);
        ASSERT_NE(ctg, nullptr);
    }
    void TearDown() override {
        destroyPatient(patient);
        setUcvBeatSourceFunctions(nullptr);
    }

    float value(int32_t index) const { return loadPatientValue(patient->exchange.value[index]); }
    void set(int32_t index, float v) {
        storePatientValue(patient->exchange.value[index], v);
        storeChangeFlag(patient->changeFlags.flag[index], CHANGE_CHANGED);
    }
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) engine->runTick();
    }

    LogCapture capture;
    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    LAModel* labour = nullptr;
    CTGModel* ctg = nullptr;
};

TEST_F(MaternalFetalPatient, LabourFeedsTheCtgThroughThePatient) {
    EXPECT_EQ(labour->getExecutionGroupUid(), 1);
    EXPECT_EQ(ctg->getExecutionGroupUid(), 1);
    EXPECT_EQ(capture.count("Unable to initialize patient model data"), 0);
    float highestIup = 0.0f;
    int uaMatches = 0, uaSamples = 0;
    for (int tick = 0; tick < 5 * kTicksPerMinute; ++tick) {
        const int clock = static_cast<int>(value(idx::CTG_CLK));
        engine->runTick();
        highestIup = std::max(highestIup, value(idx::IUP_F));
        // A new uterine sample reads the external signal the labour model published before it.
        if (static_cast<int>(value(idx::CTG_CLK)) != clock && ctg->work.sampleCounter % 4 == 0) {
            ++uaSamples;
            if (value(idx::CTG_UA) == static_cast<float>(ctg->inputData.TUA_F.value)) ++uaMatches;
            EXPECT_NEAR(static_cast<float>(ctg->inputData.TUA_F.value), value(idx::TUA_F), 1.0f);
        }
    }
    EXPECT_NEAR(value(idx::TLASP_F), 5 * 60.0f, 0.05f);
    EXPECT_GT(highestIup, 40.0f);  // at least one contraction in five minutes
    EXPECT_GE(value(idx::CTG_CLK), 1198.0f);
    EXPECT_LE(value(idx::CTG_CLK), 1200.0f);
    EXPECT_EQ(uaMatches, uaSamples);
    EXPECT_GT(uaSamples, 290);
    EXPECT_EQ(value(idx::CTG_FHR), 140.0f);  // the fetal rate's default (no fetal heart model here)
    EXPECT_EQ(value(idx::CTG_MHR), 255.0f);  // maternal channel not selected
    EXPECT_EQ(value(idx::FHR_ALARM), 0.0f);

    // Instructor settings arrive as patient variables.
    set(idx::CONTRACTION_FREQ, 5.0f);
    set(idx::MHR_PROBE, 1.0f);
    run(100);
    EXPECT_EQ(value(idx::LA_IFRE), 5.0f);
    EXPECT_NEAR(value(idx::CTG_MHR), value(idx::HRPM), 15.0f);

    // Caesarean section: labour over, no uterine or fetal trace.
    set(idx::DELIVERY_TYPE, 4.0f);
    run(100);
    EXPECT_EQ(value(idx::TLASP_F), -1.0f);
    EXPECT_EQ(value(idx::IUP_F), 0.0f);
    EXPECT_EQ(value(idx::CTG_UA), 255.0f);
    EXPECT_EQ(value(idx::CTG_FHR), 255.0f);
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("|WARNING|LA"), std::string::npos) << line;
    }
}

// A re-initialisation reloads the stored labour clock; the clock then goes on from it instead
// of jumping ahead by the time already run.
TEST_F(MaternalFetalPatient, TheLabourClockContinuesThroughAReinitialisation) {
    run(2 * kTicksPerMinute);
    const float before = value(idx::TLASP_F);
    EXPECT_NEAR(before, 120.0f, 0.05f);
    patient->reinitialise.store(1);
    run(1);
    EXPECT_GE(value(idx::TLASP_F), before);
    EXPECT_LE(value(idx::TLASP_F), before + 0.013f);
    run(kTicksPerMinute);
    EXPECT_NEAR(value(idx::TLASP_F), 180.0f, 0.05f);
}

}  // namespace
