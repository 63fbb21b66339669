/*
 * Checks how values get into and out of a patient's exchange, model and current blocks. A single
 * write reaches exchange and marks its block dirty; a tick then imports input blocks into model
 * and current, and the change flag settles whether a written value or the model's output is shown.
 * Other tests write all three blocks at once, switch the lung models, create a patient from a
 * profile and pull a slot's inputs. Tests that tick hand a catalogue of toy models to
 * PatientWithModels, whose engine runs them.
 */
#include "LogCapture.h"
#include "PhysiologyTestSupport.h"

#include <algorithm>
#include <cstring>

using namespace com_kelmo::model;
using namespace testmodels;

namespace {

// GoogleTest calls SetUpTestSuite once, before the first test here. The library's tables are
// therefore shared, and a mark set in one test lasts into the next unless it is undone.
class PatientValues : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initLibraryOnce(); }
};

}  // namespace

// Each run of the toy model raises HR by one, so 201 and 202 tell how often it ran. The forced 150
// covers that count in exchange and current on both later ticks, while HP's changed value replaces
// the output for a single tick.
TEST_F(PatientValues, ForcedOutputKeepsOverridingChangedOutputIsTakenOnce) {
    ModelCatalog catalog = shapedCatalog();
    PatientWithModels pw(0, {{MODEL_CRRHY, 1, 1, 1}}, &catalog);
    PatientPhysiology* p = pw.patient;
    pw.engine->runTick();
    // Outputs in block order RHYTHM, MITRALREGURGE, HR, HP: HR = 200 + phase A runs.
    EXPECT_EQ(exchangeOf(p, idx::HR), 201.0f);

    // Both writes fall between two ticks, so the second tick is the first to meet them and puts
    // 150 and 0.5 over the new outputs.
    ASSERT_EQ(writeOne(p, codeOf(idx::HR), 150.0f, CHANGE_FORCED), 0);
    ASSERT_EQ(writeOne(p, codeOf(idx::HP), 0.5f, CHANGE_CHANGED), 0);
    pw.engine->runTick();
    EXPECT_EQ(exchangeOf(p, idx::HR), 150.0f);
    EXPECT_EQ(loadPatientValue(p->current.value[idx::HR]), 150.0f);
    EXPECT_EQ(loadPatientValue(p->model.value[idx::HR]), 202.0f);  // the model keeps its own
    EXPECT_EQ(flagOf(p, idx::HR), CHANGE_FORCED);
    EXPECT_EQ(exchangeOf(p, idx::HP), 0.5f);
    EXPECT_EQ(loadPatientValue(p->current.value[idx::HP]), 0.5f);
    // Taking the value clears the flag, which lets the next tick show the model's HP again.
    EXPECT_EQ(flagOf(p, idx::HP), CHANGE_NONE);

    pw.engine->runTick();
    EXPECT_EQ(exchangeOf(p, idx::HR), 150.0f);
    EXPECT_EQ(flagOf(p, idx::HR), CHANGE_FORCED);
    // Back to the model's value (the toy model's 303 s, within HP's domain of a period).
    const float model = std::min(303.0f, getIdentifierRange(idx::HP)->domainMax);
    EXPECT_EQ(exchangeOf(p, idx::HP), model);
    EXPECT_EQ(loadPatientValue(p->current.value[idx::HP]), model);
}

// The clamp also writes back into the caller's batch: for HR of type 0, v starts as 300 and reads
// 220 after the call. The three blocks then hold that same figure without a tick.
TEST_F(PatientValues, BatchWriteClampsBlockAndBatchByPatientType) {
    struct Case {
        int32_t type;
        int32_t index;
        float in, out;
    };
    const Case cases[] = {
        {0, idx::HR, 300, 220}, {1, idx::HR, 300, 275}, {2, idx::HR, 300, 275}, {3, idx::HR, 10, 30},
        {2, idx::RRPM, 90, 80}, {0, idx::RRPM, 90, 40}, {0, idx::PEEP, 45.0f, 45.0f},
    };
    for (const Case& c : cases) {
        PatientPhysiology* p = createPatientWithDefaults(c.type);
        ASSERT_NE(p, nullptr);
        uint32_t code = codeOf(c.index);
        float v = c.in;
        ValueBatch batch{1, &code, nullptr, &v, nullptr};
        ASSERT_EQ(writePatientValuesAllBlocks(p, &batch), 0);
        EXPECT_EQ(v, c.out) << c.type << " " << c.index;
        EXPECT_EQ(exchangeOf(p, c.index), c.out);
        EXPECT_EQ(loadPatientValue(p->model.value[c.index]), c.out);
        EXPECT_EQ(loadPatientValue(p->current.value[c.index]), c.out);
        EXPECT_EQ(flagOf(p, c.index), CHANGE_CHANGED);  // no flags in the batch means 1
        destroyPatient(p);
    }
    // A parameter's range lies within its clamp limits: a value the clamp would move is refused
    // whole, never written clamped.
    PatientPhysiology* p = createPatientWithDefaults(0);
    ASSERT_NE(p, nullptr);
    uint32_t code = codeOf(idx::FRBL);
    // The clamp for type 0 would raise FRBL's 0.1 to 0.3, but the call returns -1 and the earlier
    // value stays.
    float v = 0.1f;
    const float before = exchangeOf(p, idx::FRBL);
    ValueBatch batch{1, &code, nullptr, &v, nullptr};
    EXPECT_EQ(writePatientValuesAllBlocks(p, &batch), -1);
    EXPECT_EQ(exchangeOf(p, idx::FRBL), before);
    EXPECT_EQ(loadPatientValue(p->model.value[idx::FRBL]), before);
    destroyPatient(p);
}

// A skipped entry does not fail the batch: four of the five are passed over and the write still
// returns 0, so the result alone does not show that something was left out.
TEST_F(PatientValues, BatchEntriesAreSkippedByCodeFlagPositionAndIndex) {
    PatientPhysiology* p = createPatientWithDefaults(0);
    ASSERT_NE(p, nullptr);
    const float peep = exchangeOf(p, idx::PEEP);
    const float sf = exchangeOf(p, idx::SF);
    // Entry 1 has no code, and entry 3 pairs block 96 with index 1227, one past the last
    // identifier. Entries 0 and 2 have good codes and are stopped by their flag and position
    // instead.
    uint32_t codes[] = {codeOf(idx::PEEP), NO_IDENTIFIER_CODE, codeOf(idx::SF), (96u << 16) | 1227u, codeOf(idx::TA)};
    int32_t positions[] = {0, 1, -1, 3, 4};
    float values[] = {11, 12, 13, 14, 15};
    int32_t flags[] = {0, 1, 1, 1, 2};
    ValueBatch batch{5, codes, positions, values, flags};
    ASSERT_EQ(writePatientValues(p, &batch), 0);
    EXPECT_EQ(exchangeOf(p, idx::PEEP), peep);  // flag 0
    EXPECT_EQ(exchangeOf(p, idx::SF), sf);      // position -1
    EXPECT_EQ(exchangeOf(p, idx::TA), 15.0f);
    EXPECT_EQ(flagOf(p, idx::TA), CHANGE_FORCED);
    EXPECT_EQ(flagOf(p, idx::PEEP), CHANGE_NONE);

    // Read: only entries whose flag is 0 are filled.
    float out[] = {-1, -1, -1, -1, -1};
    // Flags work the other way round on a read: 0 asks for the value and a set flag leaves the
    // slot alone. PEEP, skipped by the write, is filled here, while TA's slot keeps -1 although
    // the patient holds 15.
    int32_t readFlags[] = {0, 0, 0, 0, 1};
    ValueBatch read{5, codes, positions, out, readFlags};
    ASSERT_EQ(readPatientValues(p, &read), 0);
    EXPECT_EQ(out[0], peep);
    EXPECT_EQ(out[1], -1);  // code -1
    EXPECT_EQ(out[2], -1);  // position -1
    EXPECT_EQ(out[3], -1);  // index 1227
    EXPECT_EQ(out[4], -1);  // flag set

    // The preset -7 shows whether the output was written. An index past the end returns 0 and
    // leaves it alone, whereas the missing code returns -1.
    float one = -7;
    EXPECT_EQ(readPatientValue(p, (96u << 16) | 1227u, &one), 0);
    EXPECT_EQ(one, -7);
    EXPECT_EQ(readPatientValue(p, codeOf(idx::TA), &one), 0);
    EXPECT_EQ(one, 15.0f);
    EXPECT_EQ(readPatientValue(p, NO_IDENTIFIER_CODE, &one), -1);
    ValueBatch empty{0, codes, nullptr, values, nullptr};
    EXPECT_EQ(writePatientValues(p, &empty), -1);
    EXPECT_EQ(readPatientValues(p, &empty), -1);
    destroyPatient(p);
}

// A code holds the block in its high 16 bits and the index in its low 16. PEEP sent with block 5
// must still mark block 96; 0x7FFF, or 32767, lies far past the last block and would reach outside
// the marks if it were used.
TEST_F(PatientValues, DirtyBlockComesFromTheIndexNotTheCallersCode) {
    PatientPhysiology* p = createPatientWithDefaults(0);
    ASSERT_NE(p, nullptr);
    const uint32_t wrongBlock = (5u << 16) | static_cast<uint32_t>(idx::PEEP);
    const uint32_t hugeBlock = (0x7FFFu << 16) | static_cast<uint32_t>(idx::PACING);
    ASSERT_EQ(writeOne(p, wrongBlock, 4.0f, 1), 0);
    ASSERT_EQ(writeOne(p, hugeBlock, 1.0f, 1), 0);
    EXPECT_EQ(dirtyOf(p, 96), 1);
    EXPECT_EQ(dirtyOf(p, 73), 1);  // CRBS inputs
    EXPECT_EQ(dirtyOf(p, 5), 0);
    EXPECT_EQ(exchangeOf(p, idx::PEEP), 4.0f);
    destroyPatient(p);
}

// The global block 96 is imported on the next tick, but block 73 has to wait until its model,
// CRBS, is due, which here is on ticks 0 and 10.
TEST_F(PatientValues, TickImportsDirtyGlobalAndDueInputBlocks) {
    ModelCatalog catalog = shapedCatalog();
    PatientWithModels pw(0, {{MODEL_CRBS, 1, 1, 2}}, &catalog);
    PatientPhysiology* p = pw.patient;
    pw.engine->runTick();  // tick 0: group 2 due
    const float oldPeep = loadPatientValue(p->model.value[idx::PEEP]);
    ASSERT_EQ(writeOne(p, codeOf(idx::PEEP), oldPeep + 3, 1), 0);
    ASSERT_EQ(writeOne(p, codeOf(idx::PACING), 1.0f, 1), 0);
    // The write has reached exchange alone; the model block keeps the old value until a tick runs.
    EXPECT_EQ(loadPatientValue(p->model.value[idx::PEEP]), oldPeep);
    pw.engine->runTick();  // tick 1: global block imported, CRBS not due
    EXPECT_EQ(loadPatientValue(p->model.value[idx::PEEP]), oldPeep + 3);
    EXPECT_EQ(loadPatientValue(p->current.value[idx::PEEP]), oldPeep + 3);
    EXPECT_EQ(dirtyOf(p, 96), 0);
    EXPECT_EQ(flagOf(p, idx::PEEP), CHANGE_CHANGED);  // import leaves flags alone
    // The mark has to outlast the ticks on which CRBS is not due, since the new PACING is not yet
    // in the model block.
    EXPECT_EQ(dirtyOf(p, 73), 1);
    EXPECT_NE(loadPatientValue(p->model.value[idx::PACING]), 1.0f);
    for (int t = 2; t <= 10; ++t) {
        pw.engine->runTick();
    }
    EXPECT_EQ(dirtyOf(p, 73), 0);  // imported on tick 10, when CRBS was due
    EXPECT_EQ(loadPatientValue(p->model.value[idx::PACING]), 1.0f);
}

namespace {

// The two functions below have no access to a test's locals, so what they saw is kept here, and
// the test resets the counts itself.
int lcwmCalls = 0;
int pgeCalls = 0;
int lastLcwmType = -1;
int testLcwmSetType(ModelSlot* slot, int32_t type) {
    EXPECT_EQ(slot->type, MODEL_LCWM);
    ++lcwmCalls;
    lastLcwmType = type;
    return 0;
}
int testPgeSetType(ModelSlot* slot, int32_t) {
    EXPECT_EQ(slot->type, MODEL_PGE);
    ++pgeCalls;
    return 0;
}

}  // namespace

// The second argument of applySimulatorAttachment tells attaching (1) from detaching (0), the
// third is the kind. Kinds 2 and 6 switch the lungs here, kinds 3 and 4 do not.
TEST_F(PatientValues, AttachmentAndLungTypeRules) {
    ModelCatalog catalog = shapedCatalog();
    catalog.lcwmSetType = testLcwmSetType;
    catalog.pgeSetType = testPgeSetType;
    setModelCatalog(&catalog);
    lcwmCalls = pgeCalls = 0;
    PatientWithModels pw(0, {{MODEL_LCWM, 1, 1, 1}, {MODEL_PGE, 2, 1, 1}}, &catalog);
    PatientPhysiology* p = pw.patient;
    pw.engine->runTick();
    storePatientValue(p->exchange.value[idx::SPO2PROBE], 1.0f);

    // Detaching another kind of simulator: SPO2PROBE changed (even though it was 1), lungs alone.
    ASSERT_EQ(applySimulatorAttachment(p, 0, 3), 0);
    EXPECT_EQ(exchangeOf(p, idx::SPO2PROBE), 1.0f);
    EXPECT_EQ(flagOf(p, idx::SPO2PROBE), CHANGE_CHANGED);
    EXPECT_EQ(dirtyOf(p, 96), 1);
    ASSERT_EQ(applySimulatorAttachment(p, 1, 4), 0);
    EXPECT_EQ(lcwmCalls + pgeCalls, 0);

    // Attaching kind 2: both models switch to type 1 and take the model's lung values.
    ASSERT_EQ(applySimulatorAttachment(p, 1, 2), 0);
    EXPECT_EQ(exchangeOf(p, idx::LCWMTYPE), 1.0f);
    EXPECT_EQ(flagOf(p, idx::LCWMTYPE), CHANGE_FORCED);
    EXPECT_EQ(dirtyOf(p, 84), 1);
    // The switch copies the model block's values to the matching inputs in exchange, so type 1
    // starts from what the models last computed.
    EXPECT_EQ(exchangeOf(p, idx::HWVAL), loadPatientValue(p->model.value[idx::VAL]));
    EXPECT_EQ(exchangeOf(p, idx::HWVAR), loadPatientValue(p->model.value[idx::VAR]));
    EXPECT_EQ(exchangeOf(p, idx::PGETYPE), 1.0f);
    EXPECT_EQ(exchangeOf(p, idx::PAO2_H), loadPatientValue(p->model.value[idx::PAO2]));
    EXPECT_EQ(exchangeOf(p, idx::PAHALO_H), loadPatientValue(p->model.value[idx::PAHALO]));
    EXPECT_EQ(lcwmCalls, 1);
    EXPECT_EQ(pgeCalls, 1);

    // Already type 1: nothing changes and the models are not called.
    EXPECT_EQ(setLCWMType(p, 1), 0);
    ASSERT_EQ(applySimulatorAttachment(p, 1, 6), 0);
    EXPECT_EQ(lcwmCalls, 1);
    EXPECT_EQ(pgeCalls, 1);

    // Detaching kind 6 undoes what attaching kind 2 set: the type returns to 0 and each model is
    // called a second time.
    ASSERT_EQ(applySimulatorAttachment(p, 0, 6), 0);
    EXPECT_EQ(exchangeOf(p, idx::LCWMTYPE), 0.0f);
    EXPECT_EQ(lastLcwmType, 0);
    EXPECT_EQ(lcwmCalls, 2);
    EXPECT_EQ(pgeCalls, 2);
    // The catalogue is a local of this test, so its use is ended before the function returns.
    setModelCatalog(nullptr);

    // Without the lung models the switch is refused.
    PatientPhysiology* bare = createPatientWithDefaults(0);
    EXPECT_EQ(setLungModelType(bare, 1), -1);
    EXPECT_EQ(setLungModelType(p, 2), -1);
    EXPECT_EQ(administerFluid(bare, 1, 100, 10), -1);
    destroyPatient(bare);
}

TEST_F(PatientValues, IdentityReflexesAndLifeCycleWithoutThreads) {
    LogCapture log;
    EXPECT_EQ(createPatient(4), nullptr);
    EXPECT_EQ(createPatient(-1), nullptr);
    PatientPhysiology* p = createPatientWithDefaults(1);
    ASSERT_NE(p, nullptr);
    // A new patient has id -1. The id can be set once and not to a negative number: after 7 is
    // accepted, 8 is refused and 7 stays.
    EXPECT_EQ(p->id, -1);
    EXPECT_EQ(getPatientType(p), 1);
    EXPECT_EQ(setPatientId(p, -5), -1);
    EXPECT_EQ(setPatientId(p, 7), 0);
    EXPECT_EQ(setPatientId(p, 8), -1);
    EXPECT_EQ(p->id, 7);

    // Indices 744 to 800 make 57 values. Each is its position plus 0.5, so 744 must get 0.5 and
    // 800 must get 56.5; a copy shifted by one would show at 801.
    std::vector<float> reflex(57);
    for (int i = 0; i < 57; ++i) {
        reflex[i] = 0.5f + static_cast<float>(i);
    }
    ASSERT_EQ(setPatientReflexParameters(p, reflex.data()), 0);
    for (DataBlock* b : {&p->current, &p->model, &p->exchange}) {
        EXPECT_EQ(loadPatientValue(b->value[744]), 0.5f);
        EXPECT_EQ(loadPatientValue(b->value[800]), 56.5f);
    }
    EXPECT_NE(exchangeOf(p, 801), 56.5f);

    log.clear();
    // The patient was never started, so stopping succeeds with the first message alone and logs
    // nothing about a model thread.
    EXPECT_EQ(stopPatient(p), 0);
    EXPECT_EQ(log.count("Stopping the patient physiology..."), 1);
    EXPECT_EQ(log.count("Stopping the patient physiology model thread..."), 0);
    EXPECT_EQ(log.count("Patient stopped"), 0);

    EXPECT_NE(getExternalDataTimer(p), nullptr);
    EXPECT_EQ(getPatientSpeedFactor(nullptr), -1.0f);
    EXPECT_EQ(getPatientSimulationTime(nullptr), -1.0f);
    EXPECT_EQ(setPatientSpeedFactor(p, 0.0f), -1);
    EXPECT_EQ(startPatient(nullptr), -1);
    EXPECT_EQ(destroyPatient(p), 0);
}

// Profile entries are matched by name. PEEP goes into all three blocks with its own flag, 2, while
// an unknown name is passed over without failing the creation.
TEST_F(PatientValues, CreateFromProfileSetsValuesFlagsAndStoredMarks) {
    ORVAArray profile{};
    ASSERT_EQ(initORVAArrayOf<ProfileVariable>(&profile, 4, 4), 0);
    EXPECT_EQ(createPatientFromValues(0, &profile), nullptr);  // empty
    ProfileVariable a{};
    std::strcpy(a.name, "PEEP");
    a.value = 7.5f;
    a.changeFlag = 2;
    ProfileVariable b{};
    std::strcpy(b.name, "NOT_AN_IDENTIFIER");
    b.value = 1.0f;
    profile.insert(&profile, -1, &a);
    profile.insert(&profile, -1, &b);
    EXPECT_EQ(createPatientFromValues(4, &profile), nullptr);
    PatientPhysiology* p = createPatientFromValues(2, &profile);
    ASSERT_NE(p, nullptr);
    for (DataBlock* blk : {&p->current, &p->model, &p->exchange}) {
        EXPECT_EQ(loadPatientValue(blk->value[idx::PEEP]), 7.5f);
    }
    EXPECT_EQ(flagOf(p, idx::PEEP), 2);
    // No import is pending, because model and current already hold the 7.5.
    EXPECT_EQ(dirtyOf(p, 96), 0);
    EXPECT_TRUE(isIdentifierStoredWithPatient(2, idx::PEEP));
    destroyPatient(p);
    freeORVAArray(&profile);
}

// The source depends on the owner: a global comes from the model block, an output of a model in
// the slot's dependency lists from the current block, and another model's output is not taken.
TEST_F(PatientValues, SlotInputPullTakesGlobalsAndDependencyOutputs) {
    ModelCatalog catalog = shapedCatalog();
    PatientWithModels pw(0, {{MODEL_PK, 5, 1, 1}}, &catalog);
    PatientPhysiology* p = pw.patient;
    ModelSlot* slot = p->modelSlots[MODEL_PK];
    ASSERT_NE(slot, nullptr);
    // The buffer runs parallel to the list, and -1 marks a place that the pull did not write.
    slot->workBuffer = new float[3]{-1, -1, -1};
    storePatientValue(p->model.value[idx::PEEP], 4.0f);
    storePatientValue(p->current.value[idx::PAPN2O], 0.7f);  // DAG: in the PK model's lists
    storePatientValue(p->current.value[idx::HR], 80.0f);     // CRRHY: not
    const int32_t list[] = {idx::PEEP, idx::PAPN2O, idx::HR};
    ASSERT_EQ(initSlotInputs(slot, list, 3), 0);
    EXPECT_EQ(slot->workBuffer[0], 4.0f);
    EXPECT_EQ(slot->workBuffer[1], 0.7f);
    EXPECT_EQ(slot->workBuffer[2], -1.0f);
    // Changing the source after the first pull shows that the update reads the block again instead
    // of keeping the earlier value.
    storePatientValue(p->current.value[idx::PAPN2O], 0.9f);
    ASSERT_EQ(updateSlotInputs(slot, list, 3), 0);
    EXPECT_EQ(slot->workBuffer[1], 0.9f);
    EXPECT_EQ(initSlotInputs(nullptr, list, 3), -1);
    EXPECT_EQ(initSlotInputs(slot, list, 0), -1);
}
