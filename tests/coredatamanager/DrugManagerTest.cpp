// The drug manager and the drug barcode banks without the database: set precedence, private
// copies of stored drug lists, replacing a patient's list, the bank table's bookkeeping, the
// plugin on a core service, and concurrent patients.
#include "DrugTestSupport.h"
#include "LogCapture.h"
#include "ORVACoreService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

using namespace drugtest;

namespace {

constexpr int32_t kP1 = 0x00050001;
constexpr int32_t kP2 = 0x00050002;

class DrugManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        banks.system(0, {barcode(101, "Adrenaline"), barcode(102, "Propofol sys"), barcode(103, "Atropine")});
        banks.list(7, 0, {barcode(102, "Propofol list"), barcode(104, "Ketamine")});
        banks.list(8, 0, {barcode(105, "Midazolam")});
    }
    Banks banks;
    Manager m;
};

TEST_F(DrugManagerTest, ListBankTakesPrecedenceOverTheSystemBankUntilThePatientIsReopened) {
    const DrugManagerListRequest noList{0, -1};
    ASSERT_EQ(dmOpenPatient(m.get(), kP1, &noList), 0);
    EXPECT_EQ(idOf(m.get(), kP1, 102), drugId(0, 1));
    EXPECT_EQ(idOf(m.get(), kP1, 104), -1);

    const DrugManagerListRequest own{DRUG_MANAGER_NO_ID, 7};
    const int32_t slot = dmSetDrugList(m.get(), kP1, &own);
    const DrugBarcodeBankKey seven{0, -1, 7, 0};
    EXPECT_GE(slot, 0);
    EXPECT_EQ(slot, findBankEntryIndex(banks.table, &seven));
    EXPECT_EQ(idOf(m.get(), kP1, 101), drugId(0, 0));
    EXPECT_EQ(idOf(m.get(), kP1, 102), drugId(1, 0));  // set 1 over set 0
    EXPECT_EQ(idOf(m.get(), kP1, 104), drugId(1, 1));
    using L = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(listing(m.get(), kP1),
              (L{{101, "Adrenaline"}, {102, "Propofol list"}, {103, "Atropine"}, {104, "Ketamine"}}));
    ASSERT_EQ(banks.entry(7, 0)->users.getCount(&banks.entry(7, 0)->users), 1);

    ASSERT_EQ(dmClosePatient(m.get(), kP1), 0);
    EXPECT_EQ(banks.entry(7, 0)->users.getCount(&banks.entry(7, 0)->users), 0);
    EXPECT_EQ(dmClosePatient(m.get(), kP1), -1);  // no record any more
    ASSERT_EQ(dmOpenPatient(m.get(), kP1, &noList), 0);
    EXPECT_EQ(idOf(m.get(), kP1, 102), drugId(0, 1));
    EXPECT_EQ(listing(m.get(), kP1), (L{{101, "Adrenaline"}, {102, "Propofol sys"}, {103, "Atropine"}}));
}

TEST_F(DrugManagerTest, ReplacingTheListBankLeavesNothingOfTheOldList) {
    const DrugManagerListRequest noList{0, -1};
    ASSERT_EQ(dmOpenPatient(m.get(), kP1, &noList), 0);
    const DrugManagerListRequest seven{0, 7}, eight{0, 8};
    ASSERT_GE(dmSetDrugList(m.get(), kP1, &seven), 0);
    ASSERT_GE(dmSetDrugList(m.get(), kP1, &eight), 0);
    // Ketamine was only in list 7; Propofol falls back to the system bank; index 0 of the new
    // list bank is Midazolam, which an old slot-1 index would have named.
    EXPECT_EQ(idOf(m.get(), kP1, 104), -1);
    EXPECT_EQ(idOf(m.get(), kP1, 102), drugId(0, 1));
    EXPECT_EQ(idOf(m.get(), kP1, 105), drugId(1, 0));
    using L = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(listing(m.get(), kP1),
              (L{{101, "Adrenaline"}, {102, "Propofol sys"}, {103, "Atropine"}, {105, "Midazolam"}}));
    EXPECT_EQ(banks.entry(7, 0)->users.getCount(&banks.entry(7, 0)->users), 0);
    EXPECT_EQ(banks.entry(8, 0)->users.getCount(&banks.entry(8, 0)->users), 1);
}

TEST_F(DrugManagerTest, StoredListIsCopiedOnceIntoThePatientsPrivateBank) {
    banks.list(9, 0, {barcode(201, "First"), barcode(202, "Other"), barcode(201, "Second")});
    const DrugManagerListRequest stored{0, 9};
    ASSERT_EQ(dmOpenPatient(m.get(), kP1, &stored), 0);
    EXPECT_EQ(idOf(m.get(), kP1, 201), drugId(2, 0));
    EXPECT_EQ(idOf(m.get(), kP1, 202), drugId(2, 1));
    using L = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(listing(m.get(), kP1),
              (L{{101, "Adrenaline"}, {102, "Propofol sys"}, {103, "Atropine"}, {201, "Second"}, {202, "Other"}}));
    // The shared bank is left as it was loaded.
    EXPECT_EQ(banks.entry(9, 0)->bank.records.count, 3);
    EXPECT_STREQ(orvaArrayAt<DrugBarcodeRecord>(&banks.entry(9, 0)->bank.records, 0)->name, "First");
    // A second load into the same patient is refused: slot 2 is taken.
    DrugManagerPatient key{};
    key.patientId = kP1;
    auto* record = static_cast<DrugManagerPatient*>(m->patients.getByKey(&m->patients, &key));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(dmpLoadDrugList(record, &stored), -1);
    EXPECT_EQ(record->slots[2]->records.count, 2);
}

TEST_F(DrugManagerTest, RefusalsAndEmptyPatients) {
    const DrugManagerListRequest noList{0, -1};
    ASSERT_EQ(dmOpenPatient(m.get(), kP1, &noList), 0);
    EXPECT_EQ(dmOpenPatient(m.get(), kP1, &noList), -1);  // the first record stays
    EXPECT_EQ(idOf(m.get(), kP1, 101), drugId(0, 0));
    // A type whose system bank is empty: nothing to list, and that is no failure.
    const DrugManagerListRequest type3{3, -1};
    ASSERT_EQ(dmOpenPatient(m.get(), kP2, &type3), 0);
    int result = -1;
    EXPECT_TRUE(listing(m.get(), kP2, &result).empty());
    EXPECT_EQ(result, 0);
    // No record, no id, bad list ids.
    EXPECT_TRUE(listing(m.get(), 0x00050009, &result).empty());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(dmOpenPatient(m.get(), INT_MAX, &noList), -1);
    EXPECT_EQ(dmClosePatient(m.get(), 0x00050009), -1);
    const DrugManagerListRequest negative{0, -2}, absent{0, 4711}, badType{9, 7};
    EXPECT_EQ(dmSetDrugList(m.get(), kP1, &negative), -1);
    EXPECT_EQ(dmSetDrugList(m.get(), 0x00050009, &absent), -1);
    EXPECT_EQ(dmSetDrugList(m.get(), kP1, &badType), -1);  // type 9 is no patient type: nothing loaded
    // Only slots 0 and 1 take shared banks.
    DrugManagerPatient key{};
    key.patientId = kP1;
    auto* record = static_cast<DrugManagerPatient*>(m->patients.getByKey(&m->patients, &key));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(dmpSetBank(record, 2, &banks.entry(7, 0)->bank), -1);
    EXPECT_EQ(dmpResolveDrugId(record, -1), nullptr);
    EXPECT_EQ(dmpResolveDrugId(record, drugId(0, 3)), nullptr);  // past the end
    EXPECT_EQ(dmpResolveDrugId(record, drugId(1, 0)), nullptr);  // empty slot
    EXPECT_EQ(dmpResolveDrugId(record, 0x60000000), nullptr);    // no such set
    EXPECT_EQ(dmpResolveDrugId(record, drugId(0, 2))->key, 103);
}

TEST_F(DrugManagerTest, BankTableBookkeeping) {
    DrugBarcodeBankEntry* seven = banks.entry(7, 0);
    ASSERT_NE(seven, nullptr);
    // Keys that differ only in their reserved words find the same entry.
    const DrugBarcodeBankKey a{0, -1, 7, 0}, b{55, 99, 7, 0}, other{0, -1, 7, 1};
    EXPECT_EQ(findBankEntryIndex(banks.table, &a), findBankEntryIndex(banks.table, &b));
    EXPECT_EQ(findBankEntryIndex(banks.table, &other), -1);
    EXPECT_EQ(ensureDrugListBank(banks.table, &b), 0);  // present: nothing loaded
    EXPECT_EQ(findKeyedPoolEntry(banks.table, &b), seven);
    EXPECT_EQ(findKeyedPoolEntry(nullptr, &b), nullptr);
    // Users: a system bank has no entry; a patient is counted once.
    EXPECT_EQ(useORVADrugBarcodeBankDrugs(banks.table, getSystemDrugBarcodeBank(0), kP1), -1);
    EXPECT_EQ(useORVADrugBarcodeBankDrugs(banks.table, &seven->bank, kP1), 0);
    EXPECT_EQ(useORVADrugBarcodeBankDrugs(banks.table, &seven->bank, kP1), -1);
    EXPECT_EQ(seven->users.getCount(&seven->users), 1);
    EXPECT_EQ(unuseORVADrugBarcodeBankDrugs(banks.table, &seven->bank, kP1), 0);
    EXPECT_EQ(unuseORVADrugBarcodeBankDrugs(banks.table, &seven->bank, kP1), -1);
    // A patient type outside 0..3 is never loaded.
    const DrugBarcodeBankKey badType{0, -1, 3, 4};
    EXPECT_EQ(ensureDrugListBank(banks.table, &badType), -1);
    const DrugBarcodeLoadKey flagged{0, 7, 0, 1};
    EXPECT_EQ(loadDrugListBank(&flagged), -1);
    // LoadSystemsDrug of a type that does not exist changes nothing.
    DrugBarcodeLoadKey key{9, 9, 9, 9};
    EXPECT_EQ(LoadSystemsDrug(4, &key), -1);
    EXPECT_EQ(key.patientType, 9);
    EXPECT_EQ(getSystemDrugBarcodeBank(0)->records.count, 3);
    EXPECT_EQ(getSystemDrugBarcodeBank(4), nullptr);
    // Bank kinds: 0 and 1 start at 128 records, 2..4 at 16; 5 does not exist.
    DrugBarcodeBank bank{};
    ASSERT_EQ(initDrugBarcodeBank(&bank, 2), 0);
    EXPECT_EQ(bank.records.capacity, 16);
    EXPECT_EQ(bank.records.growth, 8);
    EXPECT_EQ(bank.id[3], -1);
    freeDrugBarcodeBank(&bank);
    EXPECT_EQ(initDrugBarcodeBank(&bank, 5), -1);
}

TEST(DrugManagerPlugin, RegistersOnceAndDestroyFreesRemainingPatients) {
    Banks banks;
    banks.system(1, {barcode(301, "Heparin")});
    banks.list(12, 1, {barcode(302, "Insulin")});
    ORVACoreService* cs = coreServiceCreate();
    EXPECT_EQ(getDrugManager(cs), nullptr);
    DrugManagerInitData init{0, 0x00050000, 0, cs};
    const DrugManagerInitData noCore{0, 0x00050000, 0, nullptr};
    EXPECT_EQ(registerORVADrugManager(cs, &noCore), -1);
    ASSERT_EQ(registerORVADrugManager(cs, &init), 0);
    EXPECT_EQ(registerORVADrugManager(cs, &init), -1);
    ORVADrugManager* m = getDrugManager(cs);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->coreServiceIdShifted, 0x00050000);
    EXPECT_EQ(m->coreService, cs);
    EXPECT_EQ(m->patients.getCapacity(&m->patients), 32);  // capacity 0 asks for the default
    CoreServicePluginDescriptor* plugin = coreServiceGetPluginByName(cs, "Drug Manager");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->noStart, 0);
    EXPECT_EQ(plugin->type, 0x7F);
    EXPECT_EQ(plugin->subType, 0x7F);
    // Two patients with shared and private banks; the release must free them (ASan sees leaks).
    const DrugManagerListRequest stored{1, 12};
    ASSERT_EQ(dmOpenPatient(m, kP1, &stored), 0);
    ASSERT_EQ(dmOpenPatient(m, kP2, &stored), 0);
    ASSERT_GE(dmSetDrugList(m, kP2, &stored), 0);
    EXPECT_EQ(idOf(m, kP2, 302), drugId(2, 0));  // set 2 over set 1
    // Unloading frees the shared banks: the patients keep only their private copies.
    EXPECT_EQ(dmUnload(m), 0);
    EXPECT_EQ(getDrugBarcodeBankTable(), nullptr);
    using L = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(listing(m, kP1), (L{{302, "Insulin"}}));
    EXPECT_EQ(listing(m, kP2), (L{{302, "Insulin"}}));
    EXPECT_EQ(idOf(m, kP1, 301), -1);
    EXPECT_EQ(coreServiceRelease(cs), 0);
    EXPECT_EQ(plugin = coreServiceGetPluginByName(cs, "Drug Manager"), nullptr);
    coreServiceDelete(cs);
}

// Open, list, change lists and close from several threads on one manager: every thread's own
// patient always lists its drugs, and the shared entry's users end empty.
TEST_F(DrugManagerTest, ConcurrentOpenListAndStop) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int32_t id = 0x00050010 + t;
            for (int r = 0; r < kRounds; ++r) {
                // Both lists hold one drug the system bank lacks: four drugs either way.
                const DrugManagerListRequest noList{0, -1};
                if (dmOpenPatient(m.get(), id, &noList) != 0) ++failures;
                const DrugManagerListRequest list{0, (r % 2) == 0 ? 7 : 8};
                if (dmSetDrugList(m.get(), id, &list) < 0) ++failures;
                int result = -1;
                if (listing(m.get(), id, &result).size() != 4u || result != 0) ++failures;
                listing(m.get(), 0x00050010 + (t + 1) % kThreads);  // another thread's patient, may be gone
                if (dmClosePatient(m.get(), id) != 0) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m->patients.getCount(&m->patients), 0);
    EXPECT_EQ(banks.entry(7, 0)->users.getCount(&banks.entry(7, 0)->users), 0);
    EXPECT_EQ(banks.entry(8, 0)->users.getCount(&banks.entry(8, 0)->users), 0);
}

}  // namespace
