// Drug barcode banks filled by hand, for the drug manager and drug command tests that run
// without the database: the process-wide bank table, system banks of chosen records and
// drug-list banks entered into the table as a load from the database would.
#pragma once

#include "ORVADrugBarcodeBanks.h"
#include "ORVADrugManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace drugtest {

inline DrugBarcodeRecord barcode(int32_t key, const char* name, float value = 1.0f) {
    DrugBarcodeRecord r{};
    r.key = key;
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.value = value;
    std::snprintf(r.code, sizeof r.code, "CODE-%d", key);
    r.unitScale = 1000.0f;
    return r;
}

inline void fill(DrugBarcodeBank* bank, const std::vector<DrugBarcodeRecord>& records) {
    for (const DrugBarcodeRecord& r : records) ASSERT_EQ(bank->records.insert(&bank->records, -1, &r), 0);
    bank->count = bank->records.count;
}

// The process-wide table and banks for one test; everything is freed again at the end.
class Banks {
public:
    Banks() {
        EXPECT_EQ(initBankTable(drugBarcodeBankTableStorage()), 0);
        table = getDrugBarcodeBankTable();
    }
    ~Banks() {
        freeSystemDrugBarcodeBanks();
        if (getDrugBarcodeBankTable() != nullptr) freeBankTable(getDrugBarcodeBankTable());
    }
    void system(int32_t type, const std::vector<DrugBarcodeRecord>& records) {
        DrugBarcodeBank* bank = getSystemDrugBarcodeBank(type);
        freeDrugBarcodeBank(bank);
        ASSERT_EQ(initDrugBarcodeBank(bank, 0), 0);
        fill(bank, records);
    }
    // A drug-list bank as ensureDrugListBank leaves it after loading; its slot.
    int32_t list(int32_t listId, int32_t type, const std::vector<DrugBarcodeRecord>& records) {
        DrugBarcodeBankKey key{0, -1, listId, type};
        const int32_t slot = table->acquireORVAResource(table, &key);
        EXPECT_GE(slot, 0);
        auto* entry = static_cast<DrugBarcodeBankEntry*>(table->getResourceRecord(table, slot));
        EXPECT_NE(entry, nullptr);
        if (entry == nullptr) return -1;
        EXPECT_EQ(initBankEntry(entry, &key), 0);
        fill(&entry->bank, records);
        return slot;
    }
    DrugBarcodeBankEntry* entry(int32_t listId, int32_t type) {
        const DrugBarcodeBankKey key{0, -1, listId, type};
        return findBankEntry(table, &key);
    }
    DrugBarcodeBankTable* table = nullptr;
};

// A manager without core service plumbing (the record the plugin's create and init make).
struct Manager {
    ORVADrugManager manager;
    Manager() {
        DrugManagerInitData init{0, 0x00050000, 0, reinterpret_cast<ORVACoreService*>(this)};
        EXPECT_EQ(dmInit(&manager, &init), 0);
    }
    ~Manager() { dmRelease(&manager); }
    ORVADrugManager* operator->() { return &manager; }
    ORVADrugManager* get() { return &manager; }
};

inline int32_t drugId(int32_t set, int32_t index) { return (set << 28) | index; }

// {drug key, name} of every record the patient's listing gives, in order.
inline std::vector<std::pair<int32_t, std::string>> listing(ORVADrugManager* m, int32_t patient, int* result = nullptr) {
    ORVAArray out{};
    initORVAArrayOf<DrugBarcodeRecord>(&out, 8, 8);
    const int r = dmListPatientDrugs(m, patient, &out);
    if (result != nullptr) *result = r;
    std::vector<std::pair<int32_t, std::string>> v;
    for (int32_t i = 0; i < out.count; ++i) {
        auto* rec = orvaArrayAt<DrugBarcodeRecord>(&out, i);
        v.emplace_back(rec->key, rec->name);
    }
    freeORVAArray(&out);
    return v;
}

inline int32_t idOf(ORVADrugManager* m, int32_t patient, int32_t key) {
    PatientDrugEntry e{};
    return dmFindPatientDrug(m, patient, key, &e) == 0 ? e.drugId : -1;
}

}  // namespace drugtest
