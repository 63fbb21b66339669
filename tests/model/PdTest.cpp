/*
 * Checks the arithmetic that turns drug levels into effects. A level is held between threshold and
 * ceiling, the threshold is taken off, and the sums weight this excess by an effect or potency
 * from the drug's record. The fixture supplies one drug set and a list of live states.
 */
#include "pd.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace com_kelmo::model;

TEST(PdClamps, TableOfCases) {
    struct Case {
        float lo, hi, value, clamp, excess;
    };
    // The excess is the clamped value less the lower bound: 7 in 2..5 gives 5 and 3. With crossed
    // bounds 5 and 2, the value 5 stops at the lower bound, but 5.5 passes it, meets the upper one
    // and gives 2 and -3.
    const Case cases[] = {
        {2, 5, 7, 5, 3},  {2, 5, 1, 2, 0},  {2, 5, 3, 3, 1},  {2, 5, 4, 4, 2},  {2, 5, 9, 5, 3},
        {2, 5, 2, 2, 0},  {5, 2, 5, 5, 0},  {5, 2, -3, 5, 0}, {5, 2, 5.5f, 2, -3},  // lower bound wins
    };
    for (const Case& c : cases) {
        float out = -99;
        ASSERT_EQ(pdClamp(c.lo, c.hi, c.value, &out), 0);
        EXPECT_EQ(out, c.clamp) << c.lo << " " << c.hi << " " << c.value;
        ASSERT_EQ(pdExcess(c.lo, c.hi, c.value, &out), 0);
        EXPECT_EQ(out, c.excess) << c.lo << " " << c.hi << " " << c.value;
    }
    float out = 0;
    // The offset comes off after the clamp: 12 is held to 10, less 1 is 9. The other order would
    // give 10.
    ASSERT_EQ(pdClampOffset(0, 10, 1, 12, &out), 0);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(pdClamp(0, 1, 0.5f, nullptr), -1);
    EXPECT_EQ(pdExcess(0, 1, 0.5f, nullptr), -1);
    EXPECT_EQ(pdClampOffset(0, 1, 0, 0.5f, nullptr), -1);
}

class PdSums : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initORVAArrayOf<DrugRecord>(&set0.records, 4, 4), 0);
        ASSERT_EQ(initORVAArrayOf<DrugStateEntry>(&live, 4, 4), 0);
        sets[0] = &set0;
    }
    void TearDown() override {
        freeORVAArray(&set0.records);
        freeORVAArray(&live);
    }
    // Position -1 appends, so a drug's id within set 0 is its order of adding.
    void addDrug(float threshold, float ceiling, float effect2, float potencyCR, float potencyResp) {
        DrugRecord r{};
        r.threshold = threshold;
        r.ceiling = ceiling;
        r.effect[2] = effect2;
        r.potencyCR = potencyCR;
        r.potencyResp = potencyResp;
        set0.records.insert(&set0.records, -1, &r);
        set0.count++;
    }
    void addState(DrugId id, float level) {
        DrugStateEntry e{};
        e.id = static_cast<int32_t>(id);
        e.value[3] = level;
        live.insert(&live, -1, &e);
    }
    DrugSet set0{};
    // Entries other than 0 stay null and stand for sets that are missing.
    DrugSet* sets[DRUG_SET_COUNT] = {};
    ORVAArray live{};
};

TEST_F(PdSums, WeightedExcessOverLiveDrugs) {
    float out = -1;
    EXPECT_EQ(pdSumDrugEffect(2, sets, &live, &out), 0);
    EXPECT_EQ(out, 0.0f);  // empty list

    addDrug(2, 5, 10, 1, 3);  // id 0
    addDrug(1, 9, 2, 4, 0);   // id 1
    addState(0, 4.0f);        // excess 2
    addState(1, 0.5f);        // at or below threshold: nothing
    addState((2u << 28) | 0, 100.0f);  // set 2 missing: skipped
    addState(7, 100.0f);               // no such record: skipped
    // Only drug 0 counts: level 4 less threshold 2 is 2, times its effect 10 is 20. The same 2
    // gives potencies 2 * 1 and 2 * 3 below.
    ASSERT_EQ(pdSumDrugEffect(2, sets, &live, &out), 0);
    EXPECT_EQ(out, 20.0f);
    ASSERT_EQ(pdSumDrugPotency(sets, &live, 0, &out), 0);
    EXPECT_EQ(out, 2.0f);
    ASSERT_EQ(pdSumDrugPotency(sets, &live, 1, &out), 0);
    EXPECT_EQ(out, 6.0f);

    EXPECT_EQ(pdSumDrugEffect(2, nullptr, &live, &out), -1);
    EXPECT_EQ(pdSumDrugEffect(2, sets, nullptr, &out), -1);
    EXPECT_EQ(pdSumDrugEffect(2, sets, &live, nullptr), -1);
    EXPECT_EQ(pdSumDrugEffect(8, sets, &live, &out), -1);
    EXPECT_EQ(pdSumDrugPotency(sets, &live, 2, &out), -1);
}
