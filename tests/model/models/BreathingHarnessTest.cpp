// The breathing models together on a patient's model engine: drive, neuromuscular block,
// pattern, muscle pressure and mechanics wired as the standard wiring links them, with the
// blood gases held at the values a test writes into the exchange block.
#include "IdentifierIndex.h"
#include "LCWMModel.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelTestSupport.h"
#include "PDCBModel.h"
#include "PDNMBModel.h"
#include "PatientPhysiology.h"
#include "RRMPGModel.h"
#include "RRWPCModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace com_kelmo::model;

namespace {

// Builds a five-model breathing loop on a real engine and checks lung volume swing and breath
// count against physiological bounds. Each test writes inputs into the patient's exchange block,
// runs the engine through `measure`, and compares the result with a fixed range or with a resting
// measurement from the same run. Drive and block results reach the pattern model through source 0,
// while pattern, muscle pressure and mechanics are linked directly by model id. State carries over
// between successive measurements in a test, so each one settles first.
void wireBreathing(ModelEngine* e, int32_t) {
    e->registerModel(MODEL_PDCB, 7, ModelExecutionSpec{1, 3});
    e->registerModel(MODEL_PDNMB, 8, ModelExecutionSpec{1, 3});
    e->registerModel(MODEL_RRWPC, 10, ModelExecutionSpec{1, 3});
    e->registerModel(MODEL_RRMPG, 11, ModelExecutionSpec{1, 1});
    e->registerModel(MODEL_LCWM, 12, ModelExecutionSpec{1, 1});
    for (const char* name : {"PAPO2", "PAPCO2", "BASELINE_DVE", "BASELINE_VTOVRF", "POTENCY_RESP_DVE"}) {
        e->connectModelData(7, name, 0, name, 0);
    }
    e->connectExternalData(7, "CO2SP", "CO2_SETPOINT", 0);
    e->connectExternalData(7, "O2SP", "O2_SETPOINT", 0);
    e->connectModelData(8, "BASELINE_STHD", 0, "BASELINE_STHD", 0);
    e->connectExternalData(8, "BLOCKADE", "BLOCKADE", 0);
    // Source 0 is the shared exchange rather than a model, so the drive and block outputs are
    // matched here by name, not by the ids 7 and 8.
    for (const char* name : {"VTF", "DVE", "TidalVolOverFreq", "RHYTHM"}) e->connectModelData(10, name, 0, name, 0);
    e->connectExternalData(10, "FN", "RR", 0);
    e->connectExternalData(10, "VTN", "vt", 0);
    // Timing, amplitude and breath clock come straight from model 10, so a value a test writes
    // into the exchange does not replace them.
    for (const char* name : {"TIN", "TEN", "PMUSN", "RRCLK"}) e->connectModelData(11, name, 10, name, 0);
    e->connectModelData(12, "PMUS", 11, "PMUS", 0);
    e->connectExternalData(12, "PM", "PM", 0);
    e->registerExecutionGroup(new FixedExecutionGroup(1, 12));
    e->registerExecutionGroup(new FixedExecutionGroup(2, 120));
    // Group 3 has no fixed period: model 10's own RRATE output sets its pace, which closes a loop
    // between the breathing rate and how often the group runs.
    e->addVariableExecutionGroup(3, 10, "RRATE");
}

// Gives each test a fresh patient and engine. A fatal failure in `SetUp` skips the test body, so
// the tests use `lungs` and `pattern` without checking them.
class BreathingHarness : public ::testing::Test {
protected:
    void SetUp() override {
        modeltest::initLibraryOnce();
        // The catalog has to be filled before `buildModels`, which needs the creators and the
        // wiring function to produce the models looked up below.
        catalog.create[MODEL_RRWPC] = createRRWPCModel;
        catalog.create[MODEL_RRMPG] = createRRMPGModel;
        catalog.create[MODEL_LCWM] = createLCWMModel;
        catalog.create[MODEL_PDNMB] = createPDNMBModel;
        catalog.create[MODEL_PDCB] = createPDCBModel;
        catalog.wireModels = wireBreathing;
        catalog.lcwmSetType = lcwmSetType;
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        setExchange(idx::PAPO2, 104.5f);  // the blood gas model's resting outputs
        setExchange(idx::PAPCO2, 40.1f);
        setExchange(idx::CO2SP, 40.0f);
        setExchange(idx::O2SP, 100.0f);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        // The downcast is unchecked: ids 12 and 10 must stay registered as the LCWM and RRWPC
        // types in `wireBreathing`.
        lungs = static_cast<LCWMModel*>(engine->findModel(12));
        pattern = static_cast<RRWPCModel*>(engine->findModel(10));
        ASSERT_NE(lungs, nullptr);
        ASSERT_NE(pattern, nullptr);
    }
    // Destroying the patient also ends the engine, so `engine`, `lungs` and `pattern` must not be
    // used or deleted afterwards.
    void TearDown() override { destroyPatient(patient); }

    void setExchange(int32_t index, float v) { storePatientValue(patient->exchange.value[index], v); }

    struct Breathing {
        float tidalVolume;  // largest minus smallest lung volume, ml
        float breaths;      // breaths per minute, from the breath counter
        bool finite;
    };
    // Runs `seconds` to settle, then measures over one minute.
    Breathing measure(float seconds) {
        // One tick is 12 ms, so 30 s of settling is about 2500 ticks.
        const int settle = static_cast<int>(seconds / 0.012f);
        for (int i = 0; i < settle; ++i) engine->runTick();
        float lo = 1e9f;
        float hi = -1e9f;
        int breaths = 0;
        bool finite = true;
        // Read after settling, so only breaths that start within the measured minute count.
        int counter = pattern->outputData.RRCLK.value;
        for (int i = 0; i < 5000; ++i) {  // 60 s
            engine->runTick();
            const float v = lungs->outputData.VAL.value + lungs->outputData.VAR.value;
            // A NaN fails both comparisons in `std::min` and `std::max` and leaves `lo` and `hi`
            // untouched. If every sample were NaN the volume would come out as -2e9 and pass an
            // upper-bound check, hence this sticky flag, which tests assert first.
            finite = finite && std::isfinite(v) && std::isfinite(lungs->outputData.PTH.value);
            // The extremes span the whole minute, so one unusually deep breath sets the result; it
            // is not an average per breath.
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            // Any change counts as one breath, whatever its size, so the counter's absolute value
            // does not matter.
            if (pattern->outputData.RRCLK.value != counter) {
                counter = pattern->outputData.RRCLK.value;
                ++breaths;
            }
        }
        return {hi - lo, static_cast<float>(breaths), finite};
    }

    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    LCWMModel* lungs = nullptr;
    RRWPCModel* pattern = nullptr;
};

TEST_F(BreathingHarness, RestingAdultBreathesAPlausibleTidalVolumeAndRate) {
    const Breathing b = measure(30.0f);
    ASSERT_TRUE(b.finite);
    EXPECT_GE(b.tidalVolume, 400.0f);
    EXPECT_LE(b.tidalVolume, 700.0f);
    EXPECT_GE(b.breaths, 10.0f);
    EXPECT_LE(b.breaths, 12.0f);
    EXPECT_FALSE(pattern->outputData.APNEA.value);
    // Stores the measured figures in the test report, so drift inside the accepted range stays
    // visible.
    RecordProperty("TidalVolume", std::to_string(b.tidalVolume));
    RecordProperty("BreathsPerMinute", std::to_string(b.breaths));
}

TEST_F(BreathingHarness, HypercapniaDeepensAndQuickensBreathing) {
    const Breathing rest = measure(30.0f);
    setExchange(idx::PAPCO2, 50.0f);
    const Breathing high = measure(30.0f);
    ASSERT_TRUE(high.finite);
    // Depth and rate must each rise by more than 30 %, so their product grows by more than 1.69
    // times. With 11 breaths at rest, the next check needs at least 15.
    EXPECT_GT(high.tidalVolume, rest.tidalVolume * 1.3f);
    EXPECT_GT(high.breaths, rest.breaths * 1.3f);
}

TEST_F(BreathingHarness, NeuromuscularBlockWeakensBreathingUntilTheTwitchRecovers) {
    const Breathing rest = measure(30.0f);
    // No tick runs between this write and the drug entries below, so the engine first sees the
    // depression and the drug together.
    setExchange(idx::BASELINE_STHD, 80.0f);  // deep twitch depression: 95 % blockade
    // A non-depolarising blocker on the patient so the model sees the kind of block.
    patient->drugSets[4] = new DrugSet{};
    ASSERT_EQ(initORVAArrayOf<DrugRecord>(&patient->drugSets[4]->records, 2, 2), 0);
    DrugRecord rocuronium{};
    std::snprintf(rocuronium.name, sizeof(rocuronium.name), "rocuronium");
    rocuronium.effect[7] = 1.0f;
    rocuronium.threshold = 0.2f;
    patient->drugSets[4]->records.insert(&patient->drugSets[4]->records, -1, &rocuronium);
    // Must agree with the single record inserted above.
    patient->drugSets[4]->count = 1;
    DrugStateEntry level{};
    // The top four bits carry 4, the same index as the slot in `drugSets`; the name also matches
    // the record's.
    level.id = static_cast<int32_t>(4u << 28);
    std::snprintf(level.name, sizeof(level.name), "rocuronium");
    level.value[3] = 1.0f;
    patient->liveDrugStates.entries.insert(&patient->liveDrugStates.entries, -1, &level);

    const Breathing blocked = measure(30.0f);
    ASSERT_TRUE(blocked.finite);
    EXPECT_LT(blocked.tidalVolume, 20.0f);  // paralysed: the muscles move almost nothing
    setExchange(idx::BASELINE_STHD, 40.0f);  // partial recovery: 80 % blockade, VTF 0.6
    const Breathing partial = measure(30.0f);
    // The bounds bracket the expected VTF of 0.6 by 0.15 on either side; a resting volume of 500
    // ml allows 225 to 375 ml.
    EXPECT_GT(partial.tidalVolume, rest.tidalVolume * 0.45f);
    EXPECT_LT(partial.tidalVolume, rest.tidalVolume * 0.75f);
    setExchange(idx::BASELINE_STHD, 3.0f);  // twitch nearly recovered: VTF back to 1
    const Breathing recovered = measure(30.0f);
    EXPECT_NEAR(recovered.tidalVolume, rest.tidalVolume, rest.tidalVolume * 0.05f);
    auto* block = static_cast<PDNMBModel*>(engine->findModel(8));
    EXPECT_EQ(block->outputData.NMBTYPE.value, NMB_NON_DEPOLARISING);
    // Blockade is still above 60 % while VTF is exactly 1: weakness does not follow blockade in
    // proportion, so both are checked.
    EXPECT_FLOAT_EQ(block->outputData.BLOCKADE.value, 61.5f);  // no reversal drug given
    EXPECT_EQ(block->outputData.VTF.value, 1.0f);
}

TEST_F(BreathingHarness, ZeroDemandAndLongRunsStayFinite) {
    setExchange(idx::PAPCO2, 20.0f);  // drive clamped to 0
    Breathing b = measure(60.0f);
    ASSERT_TRUE(b.finite);
    EXPECT_TRUE(std::isfinite(pattern->outputData.RRATE.value));
    // The rate must stay positive even without demand, because it paces execution group 3.
    EXPECT_GT(pattern->outputData.RRATE.value, 0.0f);
    EXPECT_LT(b.tidalVolume, 50.0f);
    setExchange(idx::PAPCO2, 40.1f);
    // Also shows that the loop leaves the zero-drive state by itself once carbon dioxide returns
    // to its resting value.
    b = measure(600.0f);  // ten more minutes
    ASSERT_TRUE(b.finite);
    EXPECT_GE(b.tidalVolume, 400.0f);
}

}  // namespace
