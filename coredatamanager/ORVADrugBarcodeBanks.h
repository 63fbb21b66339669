// Drug barcode banks (log source "ORVADrugBarCode"): the drug-recognition records that the drug
// manager maps onto each patient's drug sets. A bank is a growable array of 300-byte records
// read from the simulator database. Two kinds of banks are shared: the four system banks, one
// per patient type 0..3, loaded when the drug manager is loaded; and the drug-list banks, one
// per (patient type, drug list id), loaded on first demand into a table of at most 64 entries.
// Each drug-list bank remembers the patients that use it.
//
// Locking: the system banks and the bank table are process-wide. Every function below that
// reads or changes them takes one process-wide recursive lock (drugBarcodeBankLock); a caller
// that keeps a bank pointer across calls (the drug manager) holds that lock meanwhile or relies
// on shared banks never moving: the system banks are fixed records and table entries are never
// evicted while the table exists. Database loads run outside the lock.
#pragma once

#include "DbDrug.h"
#include "ORVAArray.h"
#include "ORVAResourcePool.h"

#include <cstdint>
#include <mutex>

// The drug-recognition record as the database layer fills it: key, name[32], value, code[256],
// unit factor. The key identifies the drug; the rest is handed to applications unchanged.
using DrugBarcodeRecord = DrugRecognitionEntry;
static_assert(sizeof(DrugBarcodeRecord) == 300);

constexpr int32_t DRUG_BARCODE_PATIENT_TYPES = 4;
constexpr int32_t DRUG_BARCODE_TABLE_SIZE = 64;
constexpr int32_t DRUG_BARCODE_BANK_KINDS = 5;

struct DrugBarcodeBank {
    int32_t id[4];        // the key: -1 x4 for a system bank; {.., .., list id, patient type} otherwise
    int32_t count;        // records held (kept equal to records.count)
    ORVAArray records;    // of DrugBarcodeRecord, in database order
};

// Key of the bank table (16 bytes): word 0 is the table's slot, word 1 carries nothing; only the
// patient type and then the list id take part in look-ups.
struct DrugBarcodeBankKey {
    int32_t reserved0;
    int32_t reserved1;
    int32_t listId;
    int32_t patientType;
};

// Record of one slot of the bank table.
struct DrugBarcodeBankEntry {
    int32_t reserved1;
    int32_t listId;
    int32_t patientType;
    uint8_t flag;              // always 0
    ORVASortedArray users;     // int32 patient ids, ascending
    DrugBarcodeBank bank;      // kind 0
};

// Load key of loadBarcodes and request of loadDrugListBank: {patient type, list id, spare, flag};
// a non-zero flag loads nothing.
struct DrugBarcodeLoadKey {
    int32_t patientType;
    int32_t listId;
    int32_t spare;
    int32_t flag;
};

using DrugBarcodeBankTable = ORVAResourceTable;

// The process-wide lock of the banks (recursive).
std::recursive_mutex& drugBarcodeBankLock();
// The process-wide system bank of a patient type 0..3, null otherwise, and the bank table
// (null until initBankTable has created it).
DrugBarcodeBank* getSystemDrugBarcodeBank(int32_t patientType);
DrugBarcodeBankTable* getDrugBarcodeBankTable();
// The storage of the process-wide table, for initBankTable.
DrugBarcodeBankTable* drugBarcodeBankTableStorage();

// The entry of a keyed resource table whose key equals `key` (through find-by-key and
// get-by-index), null when absent or for a null argument.
void* findKeyedPoolEntry(ORVAResourceTable* table, const void* key);

// count 0, ids -1, records for the kind 0..4 (capacity 128/128/16/16/16, growth 32/32/8/8/8).
int initDrugBarcodeBank(DrugBarcodeBank* bank, int32_t kind);
int freeDrugBarcodeBank(DrugBarcodeBank* bank);
// Appends one record per database row to `records` (list id -1: the full recognition list);
// nothing and 0 for a key whose flag is set.
int loadBarcodes(const DrugBarcodeLoadKey* key, ORVAArray* records);
// Reloads the system bank of a patient type and logs "LoadSystemsDrug pattype = T total barcode N".
// -1 for a type outside 0..3; else the load's result. key (optional) receives the load key.
int LoadSystemsDrug(int32_t patientType, DrugBarcodeLoadKey* key);
// Frees the four system banks; OR of the results.
int freeSystemDrugBarcodeBanks();

// Creates / frees the process-wide bank table (the argument must be getDrugBarcodeBankTable()'s
// storage, or a table of the caller's for tests). initBankTable on a table that exists keeps it
// (the banks its patients use stay valid) and returns 0.
int initBankTable(DrugBarcodeBankTable* table);
int freeBankTable(DrugBarcodeBankTable* table);
int initBankEntry(DrugBarcodeBankEntry* entry, const DrugBarcodeBankKey* key);
int freeBankEntry(DrugBarcodeBankEntry* entry);
// 0 when the key's bank is present, 1 when it was loaded now, -1 on failure (type outside 0..3,
// a full table, a failed load).
int ensureDrugListBank(DrugBarcodeBankTable* table, const DrugBarcodeBankKey* key);
// The slot of the key's bank, -1 when absent.
int32_t findBankEntryIndex(DrugBarcodeBankTable* table, const DrugBarcodeBankKey* key);
// The entry of the key's bank (stable while the table exists), null when absent.
DrugBarcodeBankEntry* findBankEntry(DrugBarcodeBankTable* table, const DrugBarcodeBankKey* key);
// The bank of request {patient type, list id, -, flag 0} made present in the process-wide table;
// its slot, or -1.
int32_t loadDrugListBank(const DrugBarcodeLoadKey* request);
// Adds / removes a patient in the users of the table entry whose key equals the bank's ids; the
// insert / remove result, -1 (with the trace) when no entry matches, as for every system bank.
int useORVADrugBarcodeBankDrugs(DrugBarcodeBankTable* table, DrugBarcodeBank* bank, int32_t patientId);
int unuseORVADrugBarcodeBankDrugs(DrugBarcodeBankTable* table, DrugBarcodeBank* bank, int32_t patientId);
