// The circulation on a patient's model engine: instructor overrides reach it through the
// patient variables BP_SYS and BP_DIA, and fluids through the patient's fluid entry.
#include "CirculationTestSupport.h"
#include "IdentifierIndex.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace com_kelmo::model;

namespace {

void wireCirculation(ModelEngine* e, int32_t) {
    e->registerModel(MODEL_UCV, 13, ModelExecutionSpec{24, 1});
    e->connectExternalData(13, "SBP", "BP_SYS", 0);
    e->connectExternalData(13, "DBP", "BP_DIA", 0);
    e->registerExecutionGroup(new FixedExecutionGroup(1, 12));
}

class CirculationEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        circulationtest::initLibraryOnce();
        circulationtest::installBeatFunctions();
        catalog.create[MODEL_UCV] = createUCVModel;
        catalog.wireModels = wireCirculation;
        catalog.ucvAdministerFluid = ucvAdministerFluid;
        setModelCatalog(&catalog);
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        ucv = static_cast<UCVModel*>(engine->findModel(13));
        ASSERT_NE(ucv, nullptr);
    }
    void TearDown() override {
        destroyPatient(patient);
        setModelCatalog(nullptr);
    }
    // An instructor's value on a model output: written into the exchange block, forced or not.
    void setPatientValue(int32_t index, float v, int32_t flag) {
        storePatientValue(patient->exchange.value[index], v);
        storeChangeFlag(patient->changeFlags.flag[index], flag);
    }
    // Ticks with the ventricular beat `ms` old.
    void tickAt(float ms) {
        ucv->inputData.VBEATRATE.value = 60.0f;
        ucv->inputData.VBEATPERIOD.value = ms;
        engine->runTick();
    }

    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    UCVModel* ucv = nullptr;
};

TEST_F(CirculationEngineTest, ForcedBloodPressureShapesTheArterialLineUntilReleased) {
    engine->runTick();
    EXPECT_TRUE(std::isnan(ucv->inputData.SBP.value));  // not forced: no override
    setPatientValue(idx::SBP, 150.0f, CHANGE_FORCED);
    setPatientValue(idx::DBP, 60.0f, CHANGE_FORCED);
    tickAt(0.0f);
    EXPECT_EQ(ucv->inputData.SBP.value, 150.0f);
    tickAt(90.0f);
    EXPECT_NEAR(ucv->outputData.ARTLINE.value, 150.0f, 0.01f);
    // Released (the variable follows the model again): the line goes back to the aorta at the
    // next beat start.
    setPatientValue(idx::SBP, 120.0f, CHANGE_NONE);
    tickAt(500.0f);
    EXPECT_TRUE(std::isnan(ucv->inputData.SBP.value));
    tickAt(0.0f);
    EXPECT_FLOAT_EQ(ucv->outputData.ARTLINE.value, ucv->inputData.PTH.value + ucv->pITHA);
}

TEST_F(CirculationEngineTest, FluidGivenToThePatientEntersTheCirculation) {
    engine->runTick();
    const float volume = ucv->totalBloodVolume();
    ASSERT_EQ(administerFluid(patient, UCV_FLUID_CRYSTALLOID, 500.0f, 1000.0f), 0);
    for (int i = 0; i < 100; ++i) engine->runTick();
    EXPECT_NEAR(ucv->totalBloodVolume() - volume, 500.0f, 1.0f);
    EXPECT_NEAR(loadPatientValue(patient->exchange.value[idx::ACCU_FLUID_BALANCE]), 500.0f, 1.0f);
    EXPECT_EQ(administerFluid(patient, UCV_FLUID_CRYSTALLOID, -5.0f, 1000.0f), -1);
    // Nor can a volume or duration that is not finite.
    for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(administerFluid(patient, UCV_FLUID_CRYSTALLOID, bad, 1000.0f), -1);
        EXPECT_EQ(administerFluid(patient, UCV_FLUID_CRYSTALLOID, 500.0f, bad), -1);
    }
}

}  // namespace
