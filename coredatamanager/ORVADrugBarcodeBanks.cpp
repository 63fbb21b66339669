/*
 * Loads drug-recognition records from the database into arrays and shares them between patients,
 * either as fixed system banks or as slots of a keyed table. A drug-list request passes through
 * loadDrugListBank to ensureDrugListBank, which reads the rows, acquires a slot and hands the
 * filled array to the slot's entry; the slot is then looked up by the same key. The use and unuse
 * calls rebuild that key from the ids stored in a bank, so those ids must stay as the entry's
 * initialisation wrote them. Shared state is changed under one recursive lock, while database
 * reads run before it is taken. The table has to be created before drug-list requests can succeed.
 */
#include "ORVADrugBarcodeBanks.h"

#include "CSLog.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const kDrugBarcodeBanksSource = "ORVADrugBarCode";

struct BankKindSizes {
    int32_t capacity;
    int32_t growth;
};
// Indexed by the bank kind, so the number of rows has to follow DRUG_BARCODE_BANK_KINDS. The loads
// in this file use row 0.
constexpr BankKindSizes kKindSizes[DRUG_BARCODE_BANK_KINDS] = {{128, 32}, {128, 32}, {16, 8}, {16, 8}, {16, 8}};

// Static storage starts zeroed, so records.insert is null until a bank is first loaded;
// LoadSystemsDrug relies on that to tell whether there is an old array to free.
DrugBarcodeBank g_systemBanks[DRUG_BARCODE_PATIENT_TYPES];
DrugBarcodeBankTable g_bankTable;
// Read and written under the bank lock; true only after g_bankTable was initialised successfully
// and until it is freed.
bool g_bankTableReady = false;

// Banks are ordered by patient type, then list id; the two reserved words take no part.
int compareBankKeys(const void* a, const void* b) {
    // The keys arrive as untyped pointers, so they are copied into locals, which assumes nothing
    // about their alignment.
    DrugBarcodeBankKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // With the reserved words ignored, {0, -1, 7, 2} and {5, 9, 7, 2} are the same bank: list 7 of
    // patient type 2.
    if (x.patientType != y.patientType) return x.patientType < y.patientType ? -1 : 1;
    if (x.listId != y.listId) return x.listId < y.listId ? -1 : 1;
    return 0;
}

// Orders patient ids ascending. Comparing instead of subtracting keeps the sign right for ids far
// apart, where a difference would overflow int32.
int compareUsers(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A zeroed table has null function pointers, so this refuses storage that was never initialised as
// well as a null pointer.
bool tableUsable(const DrugBarcodeBankTable* table) {
    return table != nullptr && table->findResourceByKey != nullptr && table->getResourceRecord != nullptr;
}

// Inverse of the id assignments in initBankEntry: words 0 to 3 are reserved0, reserved1, list id
// and patient type. A system bank gives -1 in all four.
DrugBarcodeBankKey keyOfBank(const DrugBarcodeBank* bank) {
    return DrugBarcodeBankKey{bank->id[0], bank->id[1], bank->id[2], bank->id[3]};
}

// The users operation shared by use and unuse.
int changeUsers(DrugBarcodeBankTable* table, DrugBarcodeBank* bank, int32_t patientId, bool add) {
    if (!tableUsable(table) || bank == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    // Held from the look-up through the change, so the entry cannot be freed by freeBankTable
    // between finding it and editing its users.
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    const DrugBarcodeBankKey key = keyOfBank(bank);
    auto* entry = static_cast<DrugBarcodeBankEntry*>(findKeyedPoolEntry(table, &key));
    // System banks end here: their key has patient type -1, and ensureDrugListBank refuses to
    // create an entry for a type outside 0..3.
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    const int result = add ? entry->users.insert(&entry->users, &patientId)
                           : entry->users.removeByKey(&entry->users, &patientId);
    if (add) {
        // The cast matches %X, which takes an unsigned value; patient id -1 would print as
        // FFFFFFFF.
        std::printf("useORVADrugBarcodeBankDrugs dbid = %d actually used by patient %X ret %d\n", bank->id[2],
                    static_cast<unsigned>(patientId), result);
    } else {
        std::printf("unuseORVADrugBarcodeBankDrugs dbid = %d Actually unused by patient %X ret %d\n", bank->id[2],
                    static_cast<unsigned>(patientId), result);
    }
    // Pushes the line out at once even when stdout is buffered, as it is when redirected to a
    // file.
    std::fflush(stdout);
    return result;
}

}  // namespace

// The function-local static is constructed on first call, and C++ makes that thread-safe, so the
// lock is usable even from initialisers that run before this file's globals. Being recursive, it
// lets a caller that already holds it call the functions here.
std::recursive_mutex& drugBarcodeBankLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Takes no lock. The returned address is stable, but LoadSystemsDrug replaces the array inside the
// bank, so its contents must be read with the bank lock held.
DrugBarcodeBank* getSystemDrugBarcodeBank(int32_t patientType) {
    if (patientType < 0 || patientType >= DRUG_BARCODE_PATIENT_TYPES) return nullptr;
    return &g_systemBanks[patientType];
}

DrugBarcodeBankTable* getDrugBarcodeBankTable() {
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    return g_bankTableReady ? &g_bankTable : nullptr;
}

DrugBarcodeBankTable* drugBarcodeBankTableStorage() { return &g_bankTable; }

// Takes no lock itself; changeUsers and findBankEntry hold the bank lock around the call. A
// negative slot means the key is absent and becomes null.
void* findKeyedPoolEntry(ORVAResourceTable* table, const void* key) {
    if (table == nullptr || key == nullptr || table->findResourceByKey == nullptr ||
        table->getResourceRecord == nullptr)
        return nullptr;
    const int32_t slot = table->findResourceByKey(table, key);
    return slot < 0 ? nullptr : table->getResourceRecord(table, slot);
}

int initDrugBarcodeBank(DrugBarcodeBank* bank, int32_t kind) {
    if (bank == nullptr || kind < 0 || kind >= DRUG_BARCODE_BANK_KINDS) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    bank->count = 0;
    for (int32_t& id : bank->id) id = -1;
    return initORVAArrayOf<DrugBarcodeRecord>(&bank->records, kKindSizes[kind].capacity, kKindSizes[kind].growth);
}

// Resetting the ids to -1 also means a freed bank no longer matches the table entry it came from.
int freeDrugBarcodeBank(DrugBarcodeBank* bank) {
    if (bank == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    const int result = freeORVAArray(&bank->records);
    bank->count = 0;
    for (int32_t& id : bank->id) id = -1;
    return result;
}

// The array must already be initialised, since a null insert pointer is refused. Rows are added to
// whatever it holds, so callers pass an empty one.
int loadBarcodes(const DrugBarcodeLoadKey* key, ORVAArray* records) {
    if (key == nullptr || records == nullptr || records->insert == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    if (key->flag != 0) return 0;
    return db_loadDrugRecognition(key->patientType, key->listId, records);
}

int LoadSystemsDrug(int32_t patientType, DrugBarcodeLoadKey* key) {
    if (patientType < 0 || patientType >= DRUG_BARCODE_PATIENT_TYPES) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    DrugBarcodeLoadKey local{};
    // The load key is always built in full, in the caller's structure when one is given, so any
    // previous contents there are overwritten.
    DrugBarcodeLoadKey* load = key != nullptr ? key : &local;
    *load = DrugBarcodeLoadKey{patientType, -1, 0, 0};
    // Read into a fresh bank outside the lock, then swap it in: the records of a bank that was
    // loaded before are freed, not lost, and readers never see a half-filled bank.
    DrugBarcodeBank fresh{};
    if (initDrugBarcodeBank(&fresh, 0) != 0) return -1;
    // The swap below follows whatever this returns, so the result is how a caller learns that the
    // load failed.
    const int result = loadBarcodes(load, &fresh.records);
    fresh.count = fresh.records.count;
    int32_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
        DrugBarcodeBank& bank = g_systemBanks[patientType];
        if (bank.records.insert != nullptr) freeORVAArray(&bank.records);
        // A plain structure copy hands the array's storage to the shared bank; fresh must not be
        // freed afterwards. The count is copied to a local so that logging needs no lock.
        bank = fresh;
        count = bank.count;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kDrugBarcodeBanksSource) << "LoadSystemsDrug pattype = " << patientType << " total barcode " << count;
    return result;
}

int freeSystemDrugBarcodeBanks() {
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    int result = 0;
    for (DrugBarcodeBank& bank : g_systemBanks) result |= freeDrugBarcodeBank(&bank);
    return result;
}

int initBankTable(DrugBarcodeBankTable* table) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    // Initialising again would abandon the entries already loaded and the pointers held to them.
    // Only the process-wide table has this flag; another table is initialised on each call.
    if (table == &g_bankTable && g_bankTableReady) return 0;
    const int result = initORVAResourceTableOf<DrugBarcodeBankKey, DrugBarcodeBankEntry>(
        table, DRUG_BARCODE_TABLE_SIZE, 0, DRUG_BARCODE_TABLE_SIZE, compareBankKeys);
    // After a failed creation the flag stays false and getDrugBarcodeBankTable keeps returning
    // null.
    if (table == &g_bankTable) g_bankTableReady = result == 0;
    return result;
}

int freeBankTable(DrugBarcodeBankTable* table) {
    if (!tableUsable(table)) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    int result = 0;
    const int32_t slots = table->getSlotCount != nullptr ? table->getSlotCount(table) : 0;
    // Entries own their user and record arrays, so these are released while the slots can still be
    // reached, before the table itself goes.
    for (int32_t slot = 0; slot < slots; ++slot) {
        auto* entry = static_cast<DrugBarcodeBankEntry*>(table->getResourceRecord(table, slot));
        if (entry != nullptr) result |= freeBankEntry(entry);
    }
    result |= freeORVAResourceTable(table);
    if (table == &g_bankTable) g_bankTableReady = false;
    return result;
}

// Allocates the users first and the bank second; if the bank fails, the users are freed again, so
// a failed call leaves the caller no arrays to release.
int initBankEntry(DrugBarcodeBankEntry* entry, const DrugBarcodeBankKey* key) {
    if (entry == nullptr || key == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    entry->reserved1 = key->reserved1;
    entry->listId = key->listId;
    entry->patientType = key->patientType;
    entry->flag = 0;
    if (initORVASortedArrayOf<int32_t>(&entry->users, 8, 4, compareUsers) != 0) return -1;
    if (initDrugBarcodeBank(&entry->bank, 0) != 0) {
        freeORVASortedArray(&entry->users);
        return -1;
    }
    // Has to follow initDrugBarcodeBank, which sets the ids to -1. changeUsers later finds the
    // entry through these values.
    entry->bank.id[0] = key->reserved0;
    entry->bank.id[1] = key->reserved1;
    entry->bank.id[2] = key->listId;
    entry->bank.id[3] = key->patientType;
    return 0;
}

int freeBankEntry(DrugBarcodeBankEntry* entry) {
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    entry->reserved1 = entry->listId = entry->patientType = -1;
    entry->flag = 0;
    // The users array is freed only if it has a release function, which a zeroed entry lacks.
    int result = entry->users.release != nullptr ? freeORVASortedArray(&entry->users) : 0;
    result |= freeDrugBarcodeBank(&entry->bank);
    return result;
}

int ensureDrugListBank(DrugBarcodeBankTable* table, const DrugBarcodeBankKey* key) {
    if (!tableUsable(table) || key == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
        // The quick path: a list already present costs no database read.
        if (table->findResourceByKey(table, key) >= 0) return 0;
    }
    if (key->patientType < 0 || key->patientType >= DRUG_BARCODE_PATIENT_TYPES) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    // The database is read outside the lock; another caller that loaded the same list meanwhile
    // wins and this copy is dropped.
    ORVAArray loaded{};
    if (initORVAArrayOf<DrugBarcodeRecord>(&loaded, kKindSizes[0].capacity, kKindSizes[0].growth) != 0) return -1;
    const DrugBarcodeLoadKey load{key->patientType, key->listId, 0, 0};
    // No slot has been acquired yet, so a failed load only has to drop the local array and leaves
    // the table unchanged.
    if (loadBarcodes(&load, &loaded) != 0) {
        freeORVAArray(&loaded);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    if (table->findResourceByKey(table, key) >= 0) {
        freeORVAArray(&loaded);
        return 0;
    }
    // The table gets its own copy of the key to work on, so the caller's const key is left alone.
    DrugBarcodeBankKey slotKey = *key;
    const int32_t slot = table->acquireORVAResource(table, &slotKey);
    auto* entry = slot < 0 ? nullptr : static_cast<DrugBarcodeBankEntry*>(table->getResourceRecord(table, slot));
    if (entry == nullptr || initBankEntry(entry, key) != 0) {
        // Clears what a failed initBankEntry had already written before the slot goes back to the
        // table, so no stale pointers to freed arrays stay in the record.
        if (entry != nullptr) std::memset(entry, 0, sizeof *entry);
        if (slot >= 0) table->releaseORVAResource(table, slot);
        freeORVAArray(&loaded);
        return -1;
    }
    // initBankEntry gave the bank an empty array; it is freed first because the assignment below
    // overwrites its pointers. Ownership of loaded then passes to the entry, so this path does not
    // free it.
    freeORVAArray(&entry->bank.records);
    entry->bank.records = loaded;
    entry->bank.count = loaded.count;
    entry->bank.id[0] = key->reserved0;
    entry->bank.id[1] = key->reserved1;
    entry->bank.id[2] = key->listId;
    entry->bank.id[3] = key->patientType;
    return 1;
}

int32_t findBankEntryIndex(DrugBarcodeBankTable* table, const DrugBarcodeBankKey* key) {
    if (!tableUsable(table) || key == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    return table->findResourceByKey(table, key);
}

DrugBarcodeBankEntry* findBankEntry(DrugBarcodeBankTable* table, const DrugBarcodeBankKey* key) {
    std::lock_guard<std::recursive_mutex> guard(drugBarcodeBankLock());
    return static_cast<DrugBarcodeBankEntry*>(findKeyedPoolEntry(table, key));
}

int32_t loadDrugListBank(const DrugBarcodeLoadKey* request) {
    if (request == nullptr || request->flag != 0) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    DrugBarcodeBankTable* table = getDrugBarcodeBankTable();
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDrugBarcodeBanksSource);
        return -1;
    }
    // The two structures order their fields differently: request {2, 7, 0, 0}, type 2 and list 7,
    // becomes key {0, -1, 7, 2}.
    const DrugBarcodeBankKey key{0, -1, request->listId, request->patientType};
    // Both 0 (already present) and 1 (loaded now) are success. Neither is a slot number, hence the
    // separate look-up that follows.
    if (ensureDrugListBank(table, &key) < 0) return -1;
    return findBankEntryIndex(table, &key);
}

int useORVADrugBarcodeBankDrugs(DrugBarcodeBankTable* table, DrugBarcodeBank* bank, int32_t patientId) {
    return changeUsers(table, bank, patientId, true);
}

// Removing the last user does not unload the bank; its entry stays in the table until
// freeBankTable, ready for the next patient.
int unuseORVADrugBarcodeBankDrugs(DrugBarcodeBankTable* table, DrugBarcodeBank* bank, int32_t patientId) {
    return changeUsers(table, bank, patientId, false);
}
