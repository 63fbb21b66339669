// Drug sets loaded from the private database server (scripts/test starts it): the system sets of
// the start-up, the shared custom-list cache, a stored patient's own list, and a saved patient
// read back through the database layer.
#include "DbConnection.h"
#include "DbInternal.h"
#include "DbPatient.h"
#include "PKTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace pktest;

namespace {

// Runs the drug code against a live database, with process-wide simulator state that is set up
// once for the suite and reset after it. The tests build patients holding the system set, then add
// a cached custom list or a stored patient's list and look drugs up by name across the sets. The
// last test sends a patient through save, load and restore, comparing values at both ends. Since
// the custom-list cache outlives a single test, the patients use distinct ids.
class DrugDatabaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dbdetail::resetSimulatorState();
        const char* port = std::getenv("PELLAMAR_DB_PORT");
        // A missing port short-circuits the condition, so no connection is tried. A fatal
        // assertion returns from this function, leaving the simulator type and the physiology
        // library uninitialised.
        ASSERT_TRUE(port != nullptr && db_testDatabase(17))
            << "No database server: these tests need the private MariaDB with the development schema. "
               "Run them through scripts/test, or source scripts/db.sh and call pellamar_db_start <dir> "
               "before ctest.";
        db_setSimulatorType(nullptr, 17);
        ASSERT_EQ(initPhysiologyLibrary(), 0);
    }
    static void TearDownTestSuite() { dbdetail::resetSimulatorState(); }

    // A patient of type 0 with the PK model and the system drug set, as a new patient gets it.
    static std::unique_ptr<PKPatient> systemPatient(int32_t id) {
        auto p = std::make_unique<PKPatient>(std::vector<DrugRecord>{});
        setPatientId(p->patient, id);
        // The slot is emptied first, so the set found there afterwards comes from the install
        // call.
        p->patient->drugSets[DRUG_SET_SYSTEM] = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the patient.
        EXPECT_EQ(installSystemDrugSet(p->patient), 0);
        return p;
    }
};

TEST_F(DrugDatabaseTest, StartUpLoadsAndNormalisesTheSystemSets) {
    for (int32_t type = 0; type < 4; ++type) {
        DrugSet* set = getSystemDrugSet(type);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->count, 5) << type;  // the drug master
    }
    DrugSet* adult = getSystemDrugSet(0);
    // Records are fetched by position, so this test depends on the order of the set: Adrenaline at
    // 0, a drug without parameters at 4.
    auto* adrenaline = orvaArrayAt<DrugRecord>(&adult->records, 0);
    EXPECT_STREQ(adrenaline->name, "Adrenaline");
    EXPECT_GT(adrenaline->effectScale, 0.0f);
    EXPECT_GT(adrenaline->timeToPeak, 0.002f);
    auto* named = orvaArrayAt<DrugRecord>(&adult->records, 4);  // no PK parameters
    EXPECT_EQ(named->effectScale, 0.0f);

    auto p = systemPatient(41);
    EXPECT_EQ(p->patient->drugIndexCount, 5);
    ASSERT_EQ(administerDrugByName(p->patient, "Adrenaline", DRUG_BOLUS, 70.0f), 0);
    p->step(600);
    float level = 0.0f;
    ASSERT_EQ(readPatientDrugState(p->patient, "Adrenaline", 3, &level), 0);
    EXPECT_GT(level, 0.1f);
    // The level may reach 1; the extra 0.001 allows for float rounding.
    EXPECT_LE(level, 1.0f + 1e-3f);
}

TEST_F(DrugDatabaseTest, ACustomListIsLoadedOnceAndSharedByItsOwners) {
    auto first = systemPatient(51);
    auto second = systemPatient(52);
    DrugListRequest request{OWN_PATIENT_TYPE, 5};
    int32_t slot = loadCustomDrugSet(first->patient, &request);
    ASSERT_GE(slot, 0);
    // The second patient gets the same slot, and the next check compares pointers: both refer to
    // one set, not to equal copies.
    EXPECT_EQ(loadCustomDrugSet(second->patient, &request), slot);
    EXPECT_EQ(first->patient->drugSets[DRUG_SET_CUSTOM], second->patient->drugSets[DRUG_SET_CUSTOM]);
    DrugListKey key{0, -1, 5, 0};
    DrugListCacheEntry* entry = findDrugListCacheEntry(getDrugListCache(), &key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->set.count, 2);  // Adrenaline and the mix
    ASSERT_EQ(entry->owners.array.count, 2);
    // Owners are kept sorted by patient id, so 51 comes before 52.
    EXPECT_EQ(*orvaSortedAt<int32_t>(&entry->owners, 0), 51);
    EXPECT_EQ(*orvaSortedAt<int32_t>(&entry->owners, 1), 52);
    DrugId id = 0;
    ASSERT_EQ(findPatientDrugId(first->patient, "Adrenaline", &id), 0);
    // The top four bits of a drug id hold the set index: 0x10000000 >> 28 is 1, the custom set.
    EXPECT_EQ(id >> 28, 1u);  // the custom list wins over the system set

    EXPECT_EQ(releasePatientDrugLists(first->patient), 0);
    // Releasing 51 removes only that owner; the entry is read through the same pointer and still
    // lists 52.
    ASSERT_EQ(entry->owners.array.count, 1);
    EXPECT_EQ(*orvaSortedAt<int32_t>(&entry->owners, 0), 52);

    // Differs from the request below only in its last field: 1 is refused with -1, while 0 finds
    // the slot already cached.
    CustomDrugListRequest unknownLoader{0, 5, 0, 1};
    EXPECT_EQ(cacheCustomDrugList(&unknownLoader), -1);
    CustomDrugListRequest same{0, 5, 0, 0};
    EXPECT_EQ(cacheCustomDrugList(&same), slot);
    DrugListRequest badType{9, 5};
    EXPECT_EQ(loadCustomDrugSet(first->patient, &badType), -1);
}

TEST_F(DrugDatabaseTest, AStoredPatientsListIsCopiedIntoItsOwnSet) {
    auto p = systemPatient(61);
    DrugListRequest request{0, 10};
    ASSERT_EQ(loadPatientDrugSet(p->patient, &request), 0);
    EXPECT_EQ(loadPatientDrugSet(p->patient, &request), -1);  // set 2 exists already
    DrugSet* own = p->patient->drugSets[DRUG_SET_STORED_PATIENT];
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->count, 1);
    DrugId id = 0;
    ASSERT_EQ(findPatientDrugId(p->patient, "Oxytocin", &id), 0);
    // Set index 2 in the top bits plus position 0, the only record: 0x20000000.
    EXPECT_EQ(id, (2u << 28) + 0u);
}

TEST_F(DrugDatabaseTest, ASavedPatientReadsBackThroughTheDatabaseLayer) {
    auto p = systemPatient(71);
    ASSERT_EQ(administerDrugByName(p->patient, "Propofol", DRUG_BOLUS, 140.0f), 0);
    p->step(300);
    // Forces a value that must come back from the database as LEFT_BR_RES_FACTOR, checked by name
    // below.
    ASSERT_EQ(testmodels::writeOne(p->patient, testmodels::codeOf(idx::FRBL), 2.0f, CHANGE_FORCED), 0);

    PatientProfileRecord profile{};
    ORVAArray drugs{};
    db_initPatientProfile(&profile);
    db_initPatientDrugStateList(&drugs);
    ASSERT_EQ(savePatient(p->patient, &drugs, &profile.variables), 0);
    ASSERT_EQ(drugs.count, 1);
    // A copy by value, so the later comparisons don't depend on the list handed to the save call.
    const PKDrugState saved = *orvaArrayAt<PKDrugState>(&drugs, 0);
    std::map<std::string, ::ProfileVariable> written;
    // Keyed by name, the comparison doesn't depend on the order in which variables are read back.
    // Duplicate names would collapse into one entry and make the count check below fail.
    for (int32_t i = 0; i < profile.variables.count; ++i) {
        auto* v = orvaArrayAt<::ProfileVariable>(&profile.variables, i);
        written[v->name] = *v;
    }
    profile.id = 1;  // the reference profile
    profile.patientId = 71;
    std::strcpy(profile.name, "Saved by the physiology test");
    int newId = db_savePatientAsNew(&profile, &drugs);
    ASSERT_GT(newId, 5);

    PatientProfileRecord loaded{};
    ReflexParameters reflex{};
    ORVAArray loadedDrugs{};
    db_initPatientProfile(&loaded);
    db_initPatientDrugStateList(&loadedDrugs);
    ASSERT_EQ(db_loadPatient(newId, &loaded, &reflex, &loadedDrugs), 0);
    ASSERT_EQ(loaded.variables.count, static_cast<int32_t>(written.size()));
    for (int32_t i = 0; i < loaded.variables.count; ++i) {
        auto* v = orvaArrayAt<::ProfileVariable>(&loaded.variables, i);
        // Checked before indexing, because operator[] would insert a zeroed entry for an unknown
        // name and the value would be compared with 0.
        ASSERT_EQ(written.count(v->name), 1u) << v->name;
        EXPECT_FLOAT_EQ(v->value, written[v->name].value) << v->name;
    }
    EXPECT_FLOAT_EQ(written["LEFT_BR_RES_FACTOR"].value, 2.0f);
    ASSERT_EQ(loadedDrugs.count, 1);
    auto* drug = orvaArrayAt<PKDrugState>(&loadedDrugs, 0);
    EXPECT_STREQ(drug->name, "Propofol");
    EXPECT_NEAR(drug->compartment1, saved.compartment1, 1e-5f);
    EXPECT_NEAR(drug->effect, saved.effect, 1e-5f);
    EXPECT_FLOAT_EQ(drug->drug.k1, saved.drug.k1);

    // A new patient of the same type restores the saved drug state by name.
    auto restored = systemPatient(72);
    ASSERT_EQ(restorePKDrugStates(restored->slot(), &loadedDrugs), 0);
    // Patient 72 was never given Propofol, so this amount can only come from the restored list.
    EXPECT_NEAR(restored->state("Propofol")->c1, saved.compartment1, 1e-5f);
    // Freed last, since the restore and the pointer into the loaded list need the arrays until
    // here.
    for (auto* r : {&profile, &loaded}) db_freePatientProfile(r);
    for (auto* d : {&drugs, &loadedDrugs}) db_freePatientDrugStateList(d);
}

}  // namespace
