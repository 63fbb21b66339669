// Snapshots of a patient with the PK model, lung, LA and CTG models: what a restore brings back,
// what it keeps live, and what savePatient hands to the database layer.
#include "PKTestSupport.h"

#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "PatientSnapshot.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace pktest;
using testmodels::codeOf;
using testmodels::exchangeOf;
using testmodels::flagOf;
namespace idx = com_kelmo::model::idx;

namespace {

// Checks which parts of a patient a snapshot brings back, which parts stay as they are at the time
// of the restore, and what savePatient collects. The main test sets values, flags and drugs, takes
// a snapshot, changes all of them, restores, and compares block by block. The save test fills two
// caller-owned arrays and checks every entry against the live patient. The other two cover an
// engine without the PK model and one without any models, where the calls must report failure.
class PatientSnapshotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testmodels::initLibraryOnce(); }

};

TEST_F(PatientSnapshotTest, ARestoreBringsBackValuesFlagsAndDrugsAndKeepsWhatIsLive) {
    PKPatient p({slowDrug("Alpha"), slowDrug("Tiny")});
    PatientPhysiology* patient = p.patient;
    p.setAllBlocks(idx::FRC, 2500.0f);
    ASSERT_EQ(testmodels::writeOne(patient, codeOf(idx::FRC), 2500.0f, CHANGE_FORCED), 0);
    p.setAllBlocks(idx::MAP, 91.0f);
    ASSERT_EQ(administerDrugByName(patient, "Alpha", DRUG_BOLUS, 70.0f), 0);
    // Restoring a drug state makes Tiny live without a dose. It is therefore in the live list when
    // the snapshot is taken, and only its low effect level keeps it out.
    PKDrugState tiny{};
    tiny.effect = 1e-9f;  // too small to be kept
    ASSERT_EQ(restoreDrugState(patient, "Tiny", &tiny), 0);
    p.step(50);
    // A copy, not a pointer, because the live state moves on with the ticks and the later restore
    // is compared with this moment.
    const PKState alphaThen = *p.state("Alpha");

    PatientSnapshot* snapshot = createPatientSnapshot(patient);
    ASSERT_NE(snapshot, nullptr);
    ASSERT_EQ(snapshot->drugStates.count, 1);  // only Alpha's effect level is above 1e-8
    EXPECT_STREQ(orvaArrayAt<PKDrugState>(&snapshot->drugStates, 0)->name, "Alpha")
        << orvaArrayAt<PKDrugState>(&snapshot->drugStates, 0)->effect;
    EXPECT_FLOAT_EQ(snapshot->values[idx::MAP], 91.0f);
    EXPECT_EQ(snapshot->flags[idx::FRC], CHANGE_FORCED);
    float seconds = -1.0f;
    ASSERT_EQ(getSnapshotTime(snapshot, &seconds), 0);
    EXPECT_EQ(seconds, snapshot->schedulerStatus.scheduledMs / 1000.0f);

    // The patient goes on: values, flags, drugs, LA/CTG blocks, hardware values, lung type.
    p.setAllBlocks(idx::MAP, 60.0f);
    // Written straight into the flag, so that finding CHANGE_FORCED again later can only come from
    // the restore.
    storeChangeFlag(patient->changeFlags.flag[idx::FRC], CHANGE_NONE);
    p.step(500);
    // 700 mg at 70 kg puts 10 into each compartment, so Tiny now holds an amount that the snapshot
    // knows nothing about.
    ASSERT_EQ(administerDrugByName(patient, "Tiny", DRUG_BOLUS, 700.0f), 0);
    // Index of the first value in the LA output block. Offset by 24, the same lookup gives the CTG
    // model's state block.
    const int32_t laOutput = getDataBlock(MODEL_LA)->first;
    const int32_t ctgState = getDataBlock(24 + MODEL_CTG)->first;
    for (DataBlock* b : {&patient->model, &patient->current, &patient->exchange}) {
        storePatientValue(b->value[laOutput], 123.0f);
    }
    storePatientValue(patient->current.value[ctgState], 7.0f);
    // The two hardware values are changed in the model block only, yet all three blocks are
    // checked after the restore. The restore thus has to carry the live value from the model block
    // into the current and exchange blocks.
    storePatientValue(patient->model.value[idx::SPO2PROBE], 0.0f);
    storePatientValue(patient->model.value[idx::VAD_RPM], 3000.0f);
    setLCWMType(patient, 1);  // the test catalog has no LCWM entry to tell: the value is what counts
    ASSERT_EQ(exchangeOf(patient, idx::LCWMTYPE), 1.0f);
    // Cleared first, so that the 1 found afterwards shows the restore asked for a new
    // initialisation.
    patient->reinitialise.store(0);

    EXPECT_EQ(restorePatientSnapshot(patient, snapshot), 0);
    EXPECT_EQ(patient->reinitialise.load(), 1);
    for (DataBlock* b : {&patient->model, &patient->current, &patient->exchange}) {
        EXPECT_FLOAT_EQ(loadPatientValue(b->value[idx::MAP]), 91.0f);
        EXPECT_FLOAT_EQ(loadPatientValue(b->value[laOutput]), 123.0f);  // LA outputs go on
        EXPECT_FLOAT_EQ(loadPatientValue(b->value[idx::SPO2PROBE]), 0.0f);  // hardware-driven
        EXPECT_FLOAT_EQ(loadPatientValue(b->value[idx::VAD_RPM]), 3000.0f);
    }
    EXPECT_FLOAT_EQ(loadPatientValue(patient->current.value[ctgState]), 7.0f);  // CTG states too
    EXPECT_EQ(flagOf(patient, idx::FRC), CHANGE_FORCED);  // forced again
    // The type was 1 just before the restore, so unlike the hardware values it goes back to what
    // the snapshot holds.
    EXPECT_EQ(exchangeOf(patient, idx::LCWMTYPE), 0.0f);
    EXPECT_EQ(flagOf(patient, idx::LCWMTYPE), snapshot->flags[idx::LCWMTYPE]);  // already 0 from the snapshot

    const PKState* alpha = p.state("Alpha");
    EXPECT_FLOAT_EQ(alpha->c1, alphaThen.c1);
    EXPECT_FLOAT_EQ(alpha->c3, alphaThen.c3);
    EXPECT_FLOAT_EQ(alpha->effect, alphaThen.effect);
    EXPECT_FLOAT_EQ(alpha->plasma, alphaThen.plasma);
    // A drug that is live but absent from the snapshot is emptied, not left alone. Otherwise the
    // bolus given after the snapshot would go on acting in the restored patient.
    const PKState* cleared = p.state("Tiny");
    EXPECT_EQ(cleared->c1, 0.0f);
    EXPECT_EQ(cleared->c2, 0.0f);
    EXPECT_EQ(cleared->effect, 0.0f);
    EXPECT_EQ(cleared->rate, 0.0f);
    EXPECT_EQ(freePatientSnapshot(snapshot), 0);
}

TEST_F(PatientSnapshotTest, WithoutThePKModelThereIsNoSnapshotAndNoSave) {
    PKPatient p({slowDrug("Alpha")}, false);
    EXPECT_EQ(createPatientSnapshot(p.patient), nullptr);
    ORVAArray drugs{}, values{};
    initORVAArrayOf<PKDrugState>(&drugs, 4, 4);
    initORVAArrayOf<::ProfileVariable>(&values, 4, 4);
    // The arrays are valid and empty, so the failure is due to the patient. No value may have been
    // collected when the call gives up.
    EXPECT_EQ(savePatient(p.patient, &drugs, &values), -1);
    EXPECT_EQ(values.count, 0);
    freeORVAArray(&drugs);
    freeORVAArray(&values);
}

TEST_F(PatientSnapshotTest, ARestoreWithoutTheLungModelsReportsFailure) {
    // No models are registered and there is no catalog, so the restore finds no lung model to work
    // with.
    testmodels::PatientWithModels holder(0, {}, nullptr);
    ASSERT_NE(holder.patient, nullptr);
    PatientSnapshot snapshot{};
    initORVAArrayOf<PKDrugState>(&snapshot.drugStates, 1, 1);
    EXPECT_EQ(restorePatientSnapshot(holder.patient, &snapshot), -1);
    // The snapshot lives on the stack, so only its array is freed here, not the whole with
    // freePatientSnapshot.
    freeORVAArray(&snapshot.drugStates);
}

TEST_F(PatientSnapshotTest, SavingWritesStoredIdentifiersByExternalNameAndTheDrugs) {
    PKPatient p({slowDrug("Alpha")});
    // A forced write gives the save both a value and a change flag to carry, which the loop below
    // looks for.
    ASSERT_EQ(testmodels::writeOne(p.patient, codeOf(idx::FCSYSART), 1.5f, CHANGE_FORCED), 0);
    ASSERT_EQ(administerDrugByName(p.patient, "Alpha", DRUG_BOLUS, 70.0f), 0);
    p.step(10);
    ORVAArray drugs{}, values{};
    initORVAArrayOf<PKDrugState>(&drugs, 4, 4);
    initORVAArrayOf<::ProfileVariable>(&values, 4, 4);
    LogCapture log;
    ASSERT_EQ(savePatient(p.patient, &drugs, &values), 0);
    // Collecting is no save yet: "Patient Saved" is the save's, once the database stored it.
    EXPECT_FALSE(log.contains("Patient Saved"));
    ASSERT_EQ(drugs.count, 1);
    auto* alpha = orvaArrayAt<PKDrugState>(&drugs, 0);
    EXPECT_STREQ(alpha->name, "Alpha");
    // The saved entry holds the drug's record along with its state. Its effectScale is above 0, so
    // the record is stored already normalised.
    EXPECT_STREQ(alpha->drug.name, "Alpha");
    EXPECT_FLOAT_EQ(alpha->compartment2, p.state("Alpha")->c2);
    EXPECT_GT(alpha->drug.effectScale, 0.0f);

    std::set<std::string> names;
    for (int32_t i = 0; i < values.count; ++i) {
        auto* v = orvaArrayAt<::ProfileVariable>(&values, i);
        names.insert(v->name);
        // The way back is tested too: each saved name has to resolve to an index, that index must
        // be one stored with the patient, and the value must equal the exchange block exactly. No
        // tick runs in between, so there is nothing to round or drift.
        int32_t index = findIdentifierIndex(v->name);
        ASSERT_GE(index, 0) << v->name;
        EXPECT_TRUE(isIdentifierStoredWithPatient(0, index)) << v->name;
        EXPECT_EQ(v->value, exchangeOf(p.patient, index)) << v->name;
        if (index == idx::FCSYSART) {
            EXPECT_FLOAT_EQ(v->value, 1.5f);
            EXPECT_EQ(v->changeFlag, CHANGE_FORCED);
        }
    }
    for (const char* name : {"SACOMPLIANCE_FACTOR", "PACOMPLIANCE_FACTOR", "LV_CONTRACTILITY_FACTOR",
                             "RV_CONTRACTILITY_FACTOR", "LEFT_BR_RES_FACTOR", "RIGHT_BR_RES_FACTOR"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    freeORVAArray(&drugs);
    freeORVAArray(&values);
}

}  // namespace
