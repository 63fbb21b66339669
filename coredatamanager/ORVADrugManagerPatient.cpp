// The per-patient part of the drug manager: a patient's banks by drug set and the table of the
// drug keys found in them. Called with the manager's mutex held.
#include "ORVADrugManager.h"

#include "CSLog.h"
#include "DrugSet.h"

#include <climits>
#include <cstring>
#include <new>

namespace model = com_kelmo::model;

namespace {

const char* const kDrugManagerPatientSource = "ORVADrugManagerPatient";

// Relies on drugKey being the first member of PatientDrugEntry. A plain subtraction would overflow
// for keys such as 2147483647 and -1; the comparison orders them correctly.
int compareDrugKeys(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The getAt pointer is filled in when dmpInit sets up the drug table, so this rejects records that
// were zeroed but not initialised.
bool recordUsable(const DrugManagerPatient* record) {
    return record != nullptr && record->usedDrugs.getAt != nullptr;
}

// Appends a record to a (private) bank and keeps its count; the new index, -1 when the append
// failed.
int32_t appendToBank(DrugBarcodeBank* bank, const DrugBarcodeRecord* source) {
    if (bank->records.insert(&bank->records, -1, source) != 0) return -1;
    // The bank's own count must follow the array's. With five records before the append, both
    // become 6 and the new index is 5.
    bank->count = bank->records.count;
    return bank->count - 1;
}

// The drug id of an entry from the slots that still hold it: the highest set of 0..3 wins, set 4
// only when it is the only one; -1 when no slot holds it.
int32_t recomputeDrugId(const PatientDrugEntry& entry) {
    model::DrugId id = 0;
    bool any = false;
    for (int32_t s = 0; s < DRUG_MANAGER_SLOTS; ++s) {
        if (entry.slotIndex[s] < 0) continue;
        // The first slot that holds the drug starts the id and later ones are merged in. For
        // slotIndex {4, -1, 7, -1, -1} the id starts as 4 from set 0, then set 2 wins with 2 << 28
        // | 7, which is 0x20000007.
        if (!any) {
            any = model::makeDrugId(&id, s, entry.slotIndex[s]) == 0;
        } else {
            model::mergeDrugId(&id, s, entry.slotIndex[s]);
        }
    }
    // The highest set is 4, and 4 << 28 still leaves the sign bit clear, so a real id is not
    // negative and -1 is free to mean that no slot holds the drug.
    return any ? static_cast<int32_t>(id) : -1;
}

// Before a slot takes another bank, no entry may keep an index into the bank it leaves: such an
// index would name whatever record the new bank holds there. Entries that no slot holds any
// more are removed.
void forgetSlot(DrugManagerPatient* record, int32_t slot) {
    // Runs from the end because removeAt moves later entries down; going forward would skip the
    // one after each removal.
    for (int32_t i = record->usedDrugs.getCount(&record->usedDrugs) - 1; i >= 0; --i) {
        auto* entry = orvaSortedAt<PatientDrugEntry>(&record->usedDrugs, i);
        if (entry == nullptr || entry->slotIndex[slot] < 0) continue;
        // Cleared before the id is worked out again, or the old index would be counted. An entry
        // with index 3 in slot 0 and 9 in slot 1 goes back to id 3 when slot 1 is forgotten.
        entry->slotIndex[slot] = -1;
        entry->drugId = recomputeDrugId(*entry);
        if (entry->drugId < 0) record->usedDrugs.removeAt(&record->usedDrugs, i);
    }
}

}  // namespace

// Has to succeed before the other per-patient functions are used, as they test the drug table it
// sets up. It attaches no banks; dmpSetBank and dmpLoadDrugList do that.
int dmpInit(DrugManagerPatient* record, int32_t patientId, int32_t patientType) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    record->patientId = patientId;
    record->patientType = patientType;
    for (DrugBarcodeBank*& bank : record->slots) bank = nullptr;
    record->spare = 0;
    return initORVASortedArrayOf<PatientDrugEntry>(&record->usedDrugs, 128, 8, compareDrugKeys);
}

// Slots 0 and 1 point to shared banks, so the patient just gives up its use of them. Banks in the
// higher slots belong to the record and are destroyed with it.
int dmpFree(DrugManagerPatient* record) {
    if (!recordUsable(record)) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    // The table can be gone already when dmUnload ran first. The shared slots are then empty too,
    // and the private bank does not need the table.
    DrugBarcodeBankTable* table = getDrugBarcodeBankTable();
    for (int32_t slot = 0; slot < DRUG_MANAGER_SLOTS; ++slot) {
        DrugBarcodeBank* bank = record->slots[slot];
        if (bank == nullptr) continue;
        if (slot < 2) {
            // A system bank has no table entry: this only logs the argument trace.
            if (table != nullptr) unuseORVADrugBarcodeBankDrugs(table, bank, record->patientId);
        } else {
            // Two steps, matching dmpLoadDrugList: initDrugBarcodeBank filled the bank and new
            // made the object that holds it.
            freeDrugBarcodeBank(bank);
            delete bank;
        }
        record->slots[slot] = nullptr;
    }
    return freeORVASortedArray(&record->usedDrugs);
}

// Turns an id back into its record: 0x20000007 gives set 2 and index 7, so record 7 of the bank in
// slot 2. The pointer leads into that bank, so it must be used before the bank changes;
// dmListPatientDrugs holds the bank lock for this.
DrugBarcodeRecord* dmpResolveDrugId(DrugManagerPatient* record, int32_t drugId) {
    if (record == nullptr || drugId < 0) return nullptr;
    int32_t set = 0;
    int32_t index = 0;
    if (model::splitDrugId(static_cast<model::DrugId>(drugId), &set, &index) != 0) return nullptr;
    // The set bits of a non-negative id can hold values up to 7 but there are five slots, so the
    // range is tested before the array is read.
    if (set < 0 || set >= DRUG_MANAGER_SLOTS || record->slots[set] == nullptr) return nullptr;
    DrugBarcodeBank* bank = record->slots[set];
    if (index < 0 || index >= bank->records.count) return nullptr;
    return orvaArrayAt<DrugBarcodeRecord>(&bank->records, index);
}

int dmpMapBankDrugs(const DrugBarcodeRecord* records, int32_t slot, DrugManagerPatient* record, int32_t count,
                    int32_t mode) {
    if (records == nullptr || count <= 0 || slot < 0 || slot >= DRUG_MANAGER_SLOTS || !recordUsable(record) ||
        record->slots[slot] == nullptr || (mode != 0 && mode != 1)) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    // In mode 0 the records must be those of this very bank from its start, since the loop counter
    // is stored as the index. In mode 1 they come from another bank and the index is the place of
    // the copy in this one.
    DrugBarcodeBank* bank = record->slots[slot];
    for (int32_t i = 0; i < count; ++i) {
        const DrugBarcodeRecord& source = records[i];
        PatientDrugEntry key{};
        key.drugKey = source.key;
        auto* entry = static_cast<PatientDrugEntry*>(record->usedDrugs.getByKey(&record->usedDrugs, &key));
        if (entry != nullptr) {
            int32_t index = i;
            if (mode == 1) {
                // A drug known from another slot has -1 here and is appended. One already copied
                // to this slot, such as a key repeated in the source, overwrites its copy in
                // place, so the private bank holds it once.
                index = entry->slotIndex[slot];
                if (index < 0) {
                    index = appendToBank(bank, &source);
                } else if (bank->records.set(&bank->records, index, &source) != 0) {
                    index = -1;
                }
            }
            // A copy that could not be stored leaves the entry as it was, and the loop goes on
            // with the next record.
            if (index != -1) {
                entry->slotIndex[slot] = index;
                auto id = static_cast<model::DrugId>(entry->drugId);
                // The merge decides whether this slot's set takes over the id. The stored id
                // changes only when the merge succeeds, while the slot index above is kept either
                // way.
                if (model::mergeDrugId(&id, slot, index) == 0) entry->drugId = static_cast<int32_t>(id);
            }
            continue;
        }
        int32_t index = i;
        if (mode == 1) {
            index = appendToBank(bank, &source);
            // No entry is made for a record that could not be copied, as its index would point to
            // nothing. The function still returns 0.
            if (index < 0) continue;
        }
        PatientDrugEntry fresh{};
        fresh.drugKey = source.key;
        // Zero is a valid index, so the zeroed slots must be set to -1 before the one real index
        // is filled in. With two records already in the private bank, the next new drug gets index
        // 2 in slot 2 and id 0x20000002.
        for (int32_t& s : fresh.slotIndex) s = -1;
        fresh.slotIndex[slot] = index;
        model::DrugId id = 0;
        if (model::makeDrugId(&id, slot, index) != 0) continue;
        fresh.drugId = static_cast<int32_t>(id);
        record->usedDrugs.insert(&record->usedDrugs, &fresh);
    }
    return 0;
}

// Only the shared slots are accepted, because the old bank is dropped without being freed; in slot
// 2 that would leak an owned bank.
int dmpSetBank(DrugManagerPatient* record, int32_t slot, DrugBarcodeBank* bank) {
    if (!recordUsable(record) || bank == nullptr || (slot != 0 && slot != 1)) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    // dmOpenPatient already holds this lock when it calls here, so it has to be recursive.
    std::lock_guard<std::recursive_mutex> banks(drugBarcodeBankLock());
    DrugBarcodeBankTable* table = getDrugBarcodeBankTable();
    if (record->slots[slot] != nullptr) {
        // The old bank's use is given up and its indexes are dropped while the slot still points
        // to it. Skipping forgetSlot would leave entries that name unrelated records of the new
        // bank.
        if (table != nullptr) unuseORVADrugBarcodeBankDrugs(table, record->slots[slot], record->patientId);
        forgetSlot(record, slot);
    }
    record->slots[slot] = bank;
    // An empty bank maps nothing; the slot still holds it.
    const int result = bank->records.count == 0 ? 0
                                                : dmpMapBankDrugs(orvaArrayAt<DrugBarcodeRecord>(&bank->records, 0),
                                                                  slot, record, bank->records.count, 0);
    if (result == 0 && table != nullptr) useORVADrugBarcodeBankDrugs(table, bank, record->patientId);
    return result;
}

// The private bank in slot 2 is kept: drugs also found there remain with an id worked out afresh,
// and those held by the shared banks alone disappear from the table. dmUnload relies on this
// before it frees the banks.
int dmpReleaseSharedBanks(DrugManagerPatient* record) {
    if (!recordUsable(record)) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> banks(drugBarcodeBankLock());
    DrugBarcodeBankTable* table = getDrugBarcodeBankTable();
    for (int32_t slot = 0; slot < 2; ++slot) {
        if (record->slots[slot] == nullptr) continue;
        // Slot 0 is left out because a system bank has no entry in the table whose use could be
        // given up.
        if (slot == 1 && table != nullptr) unuseORVADrugBarcodeBankDrugs(table, record->slots[slot], record->patientId);
        forgetSlot(record, slot);
        record->slots[slot] = nullptr;
    }
    return 0;
}

namespace {

// The shared drug-list bank of {list id, patient type}, loaded when absent; null on failure.
DrugBarcodeBankEntry* sharedListEntry(int32_t listId, int32_t patientType) {
    DrugBarcodeBankTable* table = getDrugBarcodeBankTable();
    if (table == nullptr) return nullptr;
    // dmpUseDrugList builds the same key to find the index, so the two must be changed together.
    const DrugBarcodeBankKey key{0, -1, listId, patientType};
    DrugBarcodeBankEntry* entry = findBankEntry(table, &key);
    // ensureDrugListBank reports a number, not the entry, so a successful load is followed by a
    // second lookup.
    if (entry == nullptr && ensureDrugListBank(table, &key) >= 0) entry = findBankEntry(table, &key);
    return entry;
}

}  // namespace

int dmpUseDrugList(DrugManagerPatient* record, const DrugManagerListRequest* request) {
    if (!recordUsable(record) || request == nullptr || request->listId < 0) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    // With DRUG_MANAGER_NO_ID and a patient of type 2, the list is looked up for type 2.
    const int32_t type = request->patientType == DRUG_MANAGER_NO_ID ? record->patientType : request->patientType;
    DrugBarcodeBankEntry* entry = sharedListEntry(request->listId, type);
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    // Only slot 1 is replaced, so the patient's private copy in slot 2 stays in place beside the
    // newly chosen list.
    if (dmpSetBank(record, 1, &entry->bank) != 0) return -1;
    const DrugBarcodeBankKey key{0, -1, request->listId, type};
    return findBankEntryIndex(getDrugBarcodeBankTable(), &key);
}

// Slot 2 must be empty, since a second load would overwrite the pointer to an owned bank and leak
// it. The patient type is used as given: unlike dmpUseDrugList, DRUG_MANAGER_NO_ID is not replaced
// here.
int dmpLoadDrugList(DrugManagerPatient* record, const DrugManagerListRequest* request) {
    if (!recordUsable(record) || request == nullptr || request->listId < 0 || record->slots[2] != nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    auto* bank = new (std::nothrow) DrugBarcodeBank{};
    if (bank == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    // The bank is not in the record yet, so dmpFree would not find it and it has to be deleted
    // here.
    if (initDrugBarcodeBank(bank, 2) != 0) {
        delete bank;
        return -1;
    }
    // From here the record owns the bank, so the later error returns need no cleanup of their own.
    record->slots[2] = bank;
    DrugBarcodeBankEntry* entry = sharedListEntry(request->listId, request->patientType);
    if (entry == nullptr) {
        // The empty private bank stays in slot 2 until the record is freed.
        CS_ARGCHECK_TRACE(kDrugManagerPatientSource);
        return -1;
    }
    // Held while the shared records are read and copied, so that they do not change halfway under
    // other users of this lock.
    std::lock_guard<std::recursive_mutex> banks(drugBarcodeBankLock());
    // An empty list is a success and leaves an empty private bank; passing it on would be rejected
    // for its count of 0.
    if (entry->bank.records.count == 0) return 0;
    // Mode 1 gives the patient its own copies, so later changes to the shared bank do not reach
    // them.
    return dmpMapBankDrugs(orvaArrayAt<DrugBarcodeRecord>(&entry->bank.records, 0), 2, record,
                           entry->bank.records.count, 1);
}
