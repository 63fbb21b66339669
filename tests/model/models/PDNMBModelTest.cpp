#include "DrugTypes.h"
#include "ModelTestSupport.h"
#include "PDNMBModel.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace com_kelmo::model;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A patient whose drug set 4 holds the drugs of the test and whose live drug-state list holds
// their effect-site levels.
class PDNMBModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        modeltest::initLibraryOnce();
        patient = createPatient(0);
        ASSERT_NE(patient, nullptr);
        patient->drugSets[4] = new DrugSet{};  // released with the patient
        ASSERT_EQ(initORVAArrayOf<DrugRecord>(&patient->drugSets[4]->records, 4, 4), 0);
        model.attachPatient(patient);
    }
    void TearDown() override { destroyPatient(patient); }

    // Adds a drug record (blocking potency in the twitch-depression coefficient) and its level.
    void give(const char* name, float potency, float threshold, float level) {
        DrugSet* set = patient->drugSets[4];
        DrugRecord r{};
        std::strncpy(r.name, name, sizeof(r.name) - 1);
        r.effect[7] = potency;
        r.threshold = threshold;
        set->records.insert(&set->records, -1, &r);
        DrugStateEntry e{};
        e.id = static_cast<int32_t>((4u << 28) | static_cast<uint32_t>(set->count));
        std::strncpy(e.name, name, sizeof(e.name) - 1);
        e.value[3] = level;
        set->count++;
        patient->liveDrugStates.entries.insert(&patient->liveDrugStates.entries, -1, &e);
    }
    void step(float sthd) {
        model.inputData.BASELINE_STHD.value = sthd;
        model.computePhaseA();
    }

    PatientPhysiology* patient = nullptr;
    PDNMBModel model{8, ModelExecutionSpec{1, 3}};
};

TEST_F(PDNMBModelTest, NoBlockingDrugFollowsTheTwitchDepression) {
    step(30.0f);
    EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, 30.0f);
    EXPECT_FLOAT_EQ(model.outputData.VTF.value, 0.7f);
    EXPECT_EQ(model.outputData.NMBTYPE.value, NMB_NONE);
    step(150.0f);  // clamped to CE_STHD_MAX
    EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, 100.0f);
    EXPECT_FLOAT_EQ(model.outputData.VTF.value, 0.0f);
    give("morphine", 0.0f, 1.0f, 2.0f);  // no blocking potency: ignored
    step(0.0f);
    EXPECT_EQ(model.outputData.NMBTYPE.value, NMB_NONE);
    EXPECT_FLOAT_EQ(model.outputData.VTF.value, 1.0f);
}

TEST_F(PDNMBModelTest, NonDepolarisingBlockTableWithReversal) {
    give("rocuronium", 1.0f, 0.5f, 0.8f);  // above its threshold: no sub-threshold candidate
    struct Case {
        float sthd, edrophonium, neostigmine;
        float blockade, vtf;
    };
    const Case cases[] = {
        {40, 0, 0, 80, 0.6f},     {80, 0, 0, 95, 0.0f},      {60, 0, 0, 90, 0.2f},   {3, 0, 0.002f, 0, 1},
        {3, 0.02f, 0, 0, 1},      {3, 0, 0.001f, 61.5f, 1},  {6, 0, 0.01f, 63, 1},   {100, 0, 0, 100, 0},
        {0, 0, 0, 0, 1},  // below 0.01: the sub-threshold candidate, none here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sthd << " " << c.edrophonium << " " << c.neostigmine);
        model.inputData.EDROPHONIUM.value = c.edrophonium;
        model.inputData.NEOSTIGMINE.value = c.neostigmine;
        step(c.sthd);
        EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, c.blockade);
        EXPECT_FLOAT_EQ(model.outputData.VTF.value, c.vtf);
        EXPECT_EQ(model.outputData.NMBTYPE.value, NMB_NON_DEPOLARISING);
    }
}

TEST_F(PDNMBModelTest, SubThresholdLevelGivesAPartialBlock) {
    give("vecuronium", 2.0f, 0.4f, 0.2f);  // half its threshold
    step(0.0f);
    EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, 30.0f);
    EXPECT_FLOAT_EQ(model.outputData.VTF.value, 1.0f);
    give("atracurium", 1.0f, 0.0f, 0.3f);  // threshold 0 below the level: no candidate, no division
    step(0.0f);
    EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, 30.0f);
}

TEST_F(PDNMBModelTest, SuccinylcholineIsDepolarisingUnlessAnotherBlockerIsThere) {
    give("succinylcholine", 1.0f, 0.5f, 0.9f);
    step(50.0f);
    EXPECT_EQ(model.outputData.NMBTYPE.value, NMB_DEPOLARISING);
    EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, 50.0f);
    EXPECT_FLOAT_EQ(model.outputData.VTF.value, 0.5f);
    give("cisatracurium", 1.0f, 0.5f, 0.9f);
    step(50.0f);
    EXPECT_EQ(model.outputData.NMBTYPE.value, NMB_NON_DEPOLARISING);
    EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, 85.0f);
}

TEST_F(PDNMBModelTest, OverrideDecidesTheTidalVolumeOnly) {
    model.inputData.BLOCKADE.value = 85.0f;
    step(10.0f);
    EXPECT_EQ(model.outputData.NMBTYPE.value, NMB_NON_DEPOLARISING);
    EXPECT_FLOAT_EQ(model.outputData.VTF.value, 0.4f);
    EXPECT_FLOAT_EQ(model.outputData.BLOCKADE.value, 10.0f);  // the computed value stays
    model.inputData.BLOCKADE.value = NaN;
    step(10.0f);
    EXPECT_EQ(model.outputData.NMBTYPE.value, NMB_NONE);
    EXPECT_FLOAT_EQ(model.outputData.VTF.value, 0.9f);
}

}  // namespace
