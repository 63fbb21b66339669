// Drug ids, the unit-bolus normalisation, the refusal of records that cannot be simulated and
// the precedence of drug sets in a patient's drug index.
#include "PKTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pktest;

namespace {

// An id holds the set number from bit 28 up and the index below it, so set 2, index 5 gives
// 0x20000005. Splitting is the exact inverse.
TEST(DrugIdTest, MakeAndSplit) {
    DrugId id = 0;
    ASSERT_EQ(makeDrugId(&id, 2, 5), 0);
    EXPECT_EQ(id, (2u << 28) + 5u);
    int32_t set = -1, index = -1;
    ASSERT_EQ(splitDrugId(id, &set, &index), 0);
    EXPECT_EQ(set, 2);
    EXPECT_EQ(index, 5);
    // The bits from 28 up read 6 here, which is no valid set, so the split fails instead of
    // handing back 6. A negative set or index is refused when the id is made.
    EXPECT_EQ(splitDrugId(0x60000000u, &set, &index), -1);
    EXPECT_EQ(makeDrugId(&id, -1, 0), -1);
    EXPECT_EQ(makeDrugId(&id, 0, -1), -1);
}

// Set 4 ranks below sets 0 to 3 although its number is higher. A plain comparison of set numbers
// would keep the set-4 id in the fourth and fifth rows and let set 4 win in the sixth.
TEST(DrugIdTest, MergeKeepsTheHighestSetBelowFour) {
    struct Case {
        DrugId start;
        int32_t set, index;
        int result;
        DrugId expected;
    };
    const Case cases[] = {
        {(2u << 28) + 3, 1, 9, 0, (2u << 28) + 3},  // a lower set keeps the id
        {(2u << 28) + 3, 3, 0, 0, (3u << 28) + 0},  // a higher set replaces it
        {(2u << 28) + 3, 2, 7, 0, (2u << 28) + 7},  // the same set re-points it
        {(4u << 28) + 1, 0, 4, 0, 4u},              // any set 0..3 replaces a set-4 id
        {(4u << 28) + 1, 3, 2, 0, (3u << 28) + 2},
        {(1u << 28) + 1, 4, 2, 0, (1u << 28) + 1},  // a set-4 record never replaces an id
        {0x60000000u, 1, 0, -1, 0x60000000u},
        {5u, 5, 0, -1, 5u},
        {5u, 1, -1, -1, 5u},
    };
    // Each row works on a copy of its start id, and the refused rows (result -1) must leave that
    // id as it was.
    for (const Case& c : cases) {
        DrugId id = c.start;
        EXPECT_EQ(mergeDrugId(&id, c.set, c.index), c.result) << std::hex << c.start << " " << c.set;
        EXPECT_EQ(id, c.expected) << std::hex << c.start << " " << c.set;
    }
}

// The step is x * exp(-k * dt) + input * (1 - exp(-k * dt)) / k, which divides by k, so a rate of
// zero is answered with 0 even for level 5 and input 3. A negative level also gives 0, where the
// formula would give about -0.95. The last two lines take one term each: about 0.195 from the
// input alone and 1.47 from decay alone.
TEST(PKMathTest, FirstOrderStep) {
    EXPECT_EQ(firstOrderStep(5.0f, 0.0f, 3.0f, 0.1f), 0.0f);
    EXPECT_EQ(firstOrderStep(0.0f, 0.5f, 0.0f, 0.1f), 0.0f);
    EXPECT_EQ(firstOrderStep(-1.0f, 0.5f, 0.0f, 0.1f), 0.0f);
    EXPECT_NEAR(firstOrderStep(0.0f, 0.5f, 2.0f, 0.1f), 2.0f * (1.0f - std::exp(-0.05f)) / 0.5f, 1e-7f);
    EXPECT_NEAR(firstOrderStep(4.0f, 0.5f, 0.0f, 2.0f), 4.0f * std::exp(-1.0f), 1e-6f);
}

TEST(PKMathTest, NormalisationFindsTheUnitBolusPeak) {
    // ke0 = 0: the effect follows the plasma, which only falls, so the peak is the first step.
    DrugRecord direct = drugRecord("Direct", 0.5f, 0.05f, 0.005f, 0.6f, 0.3f, 12.5f, 0.0f);
    ASSERT_EQ(normalizeDrugEffect(&direct), 0);
    EXPECT_FLOAT_EQ(direct.timeToPeak, 0.002f);
    // Repeats the search's first step by hand: 1 in each compartment, advanced by 0.002 minutes.
    // The scale is the reciprocal of the peak level, so that a unit bolus peaks at 1.
    PKState s{};
    s.c1 = s.c2 = s.c3 = 1.0f;
    advancePKState(&direct, &s, 0.002f);
    EXPECT_FLOAT_EQ(direct.effectScale, 1.0f / s.plasma);

    // Still rising after an hour: the search stops at its limit with the last level.
    DrugRecord slow = drugRecord("Slowly", 0.0001f, 0.0001f, 0.0001f, 0.5f, 0.3f, 10.0f, 0.0001f);
    ASSERT_EQ(normalizeDrugEffect(&slow), 0);
    EXPECT_NEAR(slow.timeToPeak, 59.998f, 1e-3f);
    EXPECT_GT(slow.effectScale, 0.0f);
    EXPECT_TRUE(std::isfinite(slow.effectScale));

    // With all rates zero no level ever appears, and the scale must stay 0 instead of becoming 1 /
    // 0.
    DrugRecord none = drugRecord("Nothing", 0, 0, 0, 0, 0, 1.0f, 0);
    ASSERT_EQ(normalizeDrugEffect(&none), 0);
    EXPECT_EQ(none.effectScale, 0.0f);

    // The numbers equal those of the record above and only the name differs, so it is the name
    // that gives this record a scale of 1.
    DrugRecord agent = drugRecord("SEVOFLURANE", 0, 0, 0, 0, 0, 1.0f, 0);
    ASSERT_EQ(normalizeDrugEffect(&agent), 0);
    EXPECT_EQ(agent.effectScale, 1.0f);
    EXPECT_EQ(normalizeDrugEffect(nullptr), -1);
}

// Three of the five records go: a zero volume, a NaN rate and an infinite ceiling. Placebo shows
// that rates of zero are no ground for refusal. The two that stay close up in their old order, at
// positions 0 and 1.
TEST(DrugLoadTest, RecordsThatCannotBeSimulatedAreRefusedWithAWarning) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    DrugRecord records[] = {slowDrug("Good"), slowDrug("NoVolume"), slowDrug("NanRate"), slowDrug("InfCeiling"),
                            drugRecord("Placebo", 0, 0, 0, 0, 0, 1.0f, 0)};
    records[1].volume = 0.0f;
    records[2].k1 = nan;
    records[3].ceiling = inf;
    ORVAArray array{};
    initORVAArrayOf<DrugRecord>(&array, 8, 8);
    for (auto& r : records) array.insert(&array, -1, &r);
    // The capture has to exist before the call, since the warnings are written while the records
    // are dropped.
    LogCapture log;
    EXPECT_EQ(dropUnusableDrugRecords(&array), 3);
    ASSERT_EQ(array.count, 2);
    EXPECT_STREQ(orvaArrayAt<DrugRecord>(&array, 0)->name, "Good");
    EXPECT_STREQ(orvaArrayAt<DrugRecord>(&array, 1)->name, "Placebo");
    EXPECT_TRUE(log.contains("WARNING"));
    EXPECT_TRUE(log.contains("Drug NoVolume refused"));
    EXPECT_TRUE(log.contains("Drug NanRate refused"));
    freeORVAArray(&array);
}

class DrugIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testmodels::initLibraryOnce(); }

    // Tells which set the index currently points to for a name, or -1 when the name is not in the
    // index.
    static int32_t setOf(PatientPhysiology* p, const char* name) {
        DrugId id = 0;
        int32_t set = -1;
        if (findPatientDrugId(p, name, &id) != 0) return -1;
        splitDrugId(id, &set, nullptr);
        return set;
    }
    // Adds an own copy of the records as set 2.
    static int addStoredPatientSet(PatientPhysiology* p, std::vector<DrugRecord> records) {
        auto* set = new DrugSet{};
        initDrugSet(set, DRUG_SET_STORED_PATIENT);
        // The merge below is told the set's number and not its address, so the set must already be
        // in the patient's slot.
        p->drugSets[DRUG_SET_STORED_PATIENT] = set;
        for (DrugRecord& r : records) normalizeDrugEffect(&r);
        // The records were normalised first, so the copies carry their effect scale. The set needs
        // copies because this vector is a by-value parameter and is gone when the function
        // returns.
        return mergeDrugRecordsIntoSet(p, DRUG_SET_STORED_PATIENT, records.data(),
                                       static_cast<int32_t>(records.size()), DRUG_MERGE_OWN_COPY);
    }
};

// Follows one index through three sources: the patient's set 0, then set 4, then set 2. The names
// go in as Mu, Alpha, Kappa and must be listed alphabetically.
TEST_F(DrugIndexTest, TheIndexIsSortedAndTheHighestSetWins) {
    PKPatient p({slowDrug("Mu"), slowDrug("Alpha"), slowDrug("Kappa")});
    PatientPhysiology* patient = p.patient;
    ASSERT_EQ(patient->drugIndexCount, 3);
    ORVAArray listed{};
    initORVAArrayOf<DrugIndexEntry>(&listed, 4, 4);
    ASSERT_EQ(listPatientDrugs(patient, &listed), 0);
    ASSERT_EQ(listed.count, 3);
    EXPECT_STREQ(orvaArrayAt<DrugIndexEntry>(&listed, 0)->name, "Alpha");
    EXPECT_STREQ(orvaArrayAt<DrugIndexEntry>(&listed, 1)->name, "Kappa");
    EXPECT_STREQ(orvaArrayAt<DrugIndexEntry>(&listed, 2)->name, "Mu");
    freeORVAArray(&listed);

    // Set-4 records: a new drug enters, a known one keeps its id.
    DrugRecord added[] = {slowDrug("Zeta"), slowDrug("Alpha")};
    // A different k1 shows which record a lookup reaches: 0.5 is the one in set 0, 0.9 would be
    // the one in set 4.
    added[1].k1 = 0.9f;
    ASSERT_EQ(addPatientDrugs(patient, added, 2), 0);
    EXPECT_EQ(setOf(patient, "Zeta"), 4);
    EXPECT_EQ(setOf(patient, "Alpha"), 0);
    DrugRecord r{};
    getDrugRecordByName(patient, "Alpha", &r);
    EXPECT_FLOAT_EQ(r.k1, 0.5f);

    // The stored patient's own copy replaces sets 0 and 4.
    DrugRecord kappa = slowDrug("Kappa");
    kappa.k1 = 0.7f;
    ASSERT_EQ(addStoredPatientSet(patient, {kappa, slowDrug("Zeta")}), 0);
    EXPECT_EQ(setOf(patient, "Kappa"), 2);
    EXPECT_EQ(setOf(patient, "Zeta"), 2);
    getDrugRecordByName(patient, "Kappa", &r);
    EXPECT_FLOAT_EQ(r.k1, 0.7f);
    // Three drugs at the start plus Zeta make four. Set 2 re-points the entries of Kappa and Zeta
    // and adds none.
    EXPECT_EQ(patient->drugIndexCount, 4);
    char name[32] = {};
    DrugId id = 0;
    ASSERT_EQ(findPatientDrugId(patient, "Zeta", &id), 0);
    ASSERT_EQ(getPatientDrugName(patient, id, name), 0);
    EXPECT_STREQ(name, "Zeta");
}

// Set 2 would normally replace set 0, as it does for Kappa above. Here the bolus comes before the
// merge, so a live state already exists under the set-0 id. The merge still succeeds but leaves
// that entry alone; re-pointing it would part the running state from its record.
TEST_F(DrugIndexTest, ADrugBeingSimulatedKeepsItsRecord) {
    PKPatient p({slowDrug("Alpha")});
    ASSERT_EQ(administerDrugByName(p.patient, "Alpha", DRUG_BOLUS, 70.0f), 0);
    DrugRecord changed = slowDrug("Alpha");
    changed.k1 = 0.9f;
    ASSERT_EQ(addStoredPatientSet(p.patient, {changed}), 0);
    EXPECT_EQ(setOf(p.patient, "Alpha"), 0);
    DrugRecord r{};
    getDrugRecordByName(p.patient, "Alpha", &r);
    EXPECT_FLOAT_EQ(r.k1, 0.5f);
    p.step(3);
    EXPECT_GT(p.level("Alpha", 1), 0.0f);  // the live state still matches the index
}

// The access is fetched while no drug has been given and is not fetched again. It must still find
// Alpha after the bolus, so it has to follow the patient's list and not a snapshot.
TEST_F(DrugIndexTest, ModelsReadTheNormalisedLevelThroughTheLiveList) {
    PKPatient p({slowDrug("Alpha")});
    DrugStateAccess access{};
    ASSERT_EQ(getPatientDrugStates(p.patient, &access), 0);
    // Starting from -1 proves that a failed read writes 0 to the output as well as returning -1.
    float v = -1.0f;
    EXPECT_EQ(readDrugStateValue(&access, "Alpha", &v), -1);
    EXPECT_EQ(v, 0.0f);
    ASSERT_EQ(administerDrugByName(p.patient, "Alpha", DRUG_BOLUS, 70.0f), 0);
    p.step(200);
    ASSERT_EQ(readDrugStateValue(&access, "Alpha", &v), 0);
    // Exact equality holds because no step runs between the two reads.
    EXPECT_EQ(v, p.level("Alpha", 3));
    EXPECT_GT(v, 0.0f);
}

}  // namespace
