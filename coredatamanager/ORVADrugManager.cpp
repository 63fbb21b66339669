// The "Drug Manager" component: its plugin operations and the patient table.
#include "ORVADrugManager.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVACoreService.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace {

const char* const kDrugManagerSource = "ORVADrugManager";

// Only the first four bytes of each element are compared, so patientId must stay the first member
// of DrugManagerPatient. Comparing instead of subtracting keeps the order right for any two ids,
// as a difference could overflow.
int comparePatientIds(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A filled-in getByKey is the sign that dmInit has set up the patients array. A manager straight
// from dmCreate has it null, so patient operations reject it instead of calling through a null
// function pointer.
bool managerUsable(const ORVADrugManager* manager) {
    return manager != nullptr && manager->patients.getByKey != nullptr;
}

// Accepts 0 to 0x7FFFFFFE. The largest int32_t is DRUG_MANAGER_NO_ID and means no id, so it cannot
// name a patient.
bool validId(int32_t id) { return id >= 0 && id != DRUG_MANAGER_NO_ID; }

// The key needs no more than patientId because comparePatientIds reads nothing else. The result is
// null when the id is absent, and callers use it while they hold the manager's mutex.
DrugManagerPatient* findPatient(ORVADrugManager* manager, int32_t patientId) {
    DrugManagerPatient key{};
    key.patientId = patientId;
    return static_cast<DrugManagerPatient*>(manager->patients.getByKey(&manager->patients, &key));
}

// ---- plugin operations (descriptor form) ----------------------------------------------------

void* pluginCreate() { return dmCreate(); }

// The instance is what pluginCreate returned. If that allocation failed it is null, and dmInit
// turns it into -1, as it does for null init data.
int pluginInit(CoreServicePluginDescriptor* record, void* data) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    return dmInit(static_cast<ORVADrugManager*>(record->instance), static_cast<const DrugManagerInitData*>(data));
}

// The manager is deleted even when dmRelease reports a failure; its result is still returned. A
// null instance counts as already destroyed and gives 0.
int pluginDestroy(CoreServicePluginDescriptor* record, void*) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    auto* manager = static_cast<ORVADrugManager*>(record->instance);
    const int result = manager != nullptr ? dmRelease(manager) : 0;
    // dmRelease has let go of the manager's mutex by now. The mutex is a member of the manager, so
    // deleting while it was locked would be undefined behaviour.
    delete manager;
    // With the pointer cleared, a repeated destroy does not delete twice and getDrugManager yields
    // null for this plugin.
    record->instance = nullptr;
    return result;
}

int pluginLoad(CoreServicePluginDescriptor* record, void*) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    return dmLoad(static_cast<ORVADrugManager*>(record->instance));
}

int pluginUnload(CoreServicePluginDescriptor* record, void*) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    return dmUnload(static_cast<ORVADrugManager*>(record->instance));
}

CoreServicePluginDescriptor makeDescriptor() {
    CoreServicePluginDescriptor d{};
    // The descriptor starts zeroed and at most size - 1 characters are copied, so the name stays
    // terminated whatever its length.
    std::strncpy(d.name, DRUG_MANAGER_PLUGIN_NAME, sizeof d.name - 1);
    d.noStart = 0x00;
    d.type = 0x7F;
    d.subType = 0x7F;
    d.pad = 0x00;
    d.create = pluginCreate;
    d.init = pluginInit;
    d.destroy = pluginDestroy;
    d.start = pluginLoad;
    d.stop = pluginUnload;
    return d;
}

}  // namespace

// ---- component ----------------------------------------------------------------------------

int registerORVADrugManager(ORVACoreService* cs, const DrugManagerInitData* init) {
    // A null core service is refused here, before the plugin is added, although dmInit checks for
    // it again.
    if (cs == nullptr || init == nullptr || init->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    // Built once, on the first valid call, and kept for the life of the process, so the address
    // handed over does not dangle after this function returns.
    static const CoreServicePluginDescriptor kDescriptor = makeDescriptor();
    // The core service hands the init data to init as a mutable pointer; init only reads it.
    DrugManagerInitData copy = *init;
    // The copy is gone when this function returns. That is enough because create and init run
    // inside the call; an init that was put off would read a dead local.
    return coreServiceAddPlugin(cs, &kDescriptor, &copy);
}

ORVADrugManager* getDrugManager(ORVACoreService* cs) {
    if (cs == nullptr) return nullptr;
    CoreServicePluginDescriptor* plugin = coreServiceGetPluginByName(cs, DRUG_MANAGER_PLUGIN_NAME);
    return plugin == nullptr ? nullptr : static_cast<ORVADrugManager*>(plugin->instance);
}

// Returns null instead of throwing when memory runs out. The new manager is not usable for
// patients until dmInit has succeeded.
void* dmCreate() { return new (std::nothrow) ORVADrugManager{}; }

int dmInit(ORVADrugManager* manager, const DrugManagerInitData* init) {
    if (manager == nullptr || init == nullptr || init->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    // The new init data is ignored as a whole: the core service and the shifted id also stay as
    // the first init set them.
    if (managerUsable(manager)) return 0;  // a second init keeps the patients
    manager->reserved = init->reserved;
    manager->coreServiceIdShifted = init->coreServiceIdShifted;
    manager->coreService = init->coreService;
    // Values below 3, negative ones included, become 32. The next argument is half of the result:
    // a request of 0 gives 32 and 16, one of 64 gives 64 and 32.
    const int32_t capacity = init->patientCapacity < 3 ? 32 : init->patientCapacity;
    return initORVASortedArrayOf<DrugManagerPatient>(&manager->patients, capacity, capacity / 2, comparePatientIds);
}

// Works on the shared bank table and system banks, not on the patients array, so it needs a
// non-null manager but not an initialised one.
int dmLoad(ORVADrugManager* manager) {
    if (manager == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    // Without the table the function stops here, before any system bank is tried.
    if (initBankTable(drugBarcodeBankTableStorage()) != 0) {
        com_kelmo::csSetFailureCause("its table of drug barcode banks could not be made");
        return -1;
    }
    // Every patient type's bank is tried; the causes of those that were not read are kept together.
    int result = 0;
    std::string causes;
    for (int32_t type = 0; type < DRUG_BARCODE_PATIENT_TYPES; ++type) {
        // Clearing first keeps a cause left by an earlier step from being blamed on this patient
        // type.
        com_kelmo::csClearFailureCause();
        if (LoadSystemsDrug(type, nullptr) == 0) continue;
        // One failed type makes the whole result -1, but the loop goes on, so the banks of the
        // other types can still be loaded and used.
        result = -1;
        const std::string cause = com_kelmo::csTakeFailureCause();
        // If types 1 and 3 fail, the text names type 1 with its cause, then "; ", then type 3 with
        // its own. A load that left no cause is still listed.
        causes += (causes.empty() ? "" : "; ") + ("the system drug bank of patient type " + std::to_string(type) +
                                                  " was not read: " + (cause.empty() ? "no cause was given" : cause));
    }
    com_kelmo::csSetFailureCause(causes);
    return result;
}

int dmUnload(ORVADrugManager* manager) {
    if (manager == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    // The bank lock is taken after the manager's mutex, the same order as in dmOpenPatient and
    // dmListPatientDrugs; the reverse order could deadlock against them. It must be recursive,
    // since dmpReleaseSharedBanks takes it again for each patient.
    std::lock_guard<std::recursive_mutex> banks(drugBarcodeBankLock());
    // An uninitialised manager has no patients to detach, but the shared banks are freed all the
    // same.
    if (managerUsable(manager)) {
        for (int32_t i = 0; i < manager->patients.getCount(&manager->patients); ++i)
            dmpReleaseSharedBanks(orvaSortedAt<DrugManagerPatient>(&manager->patients, i));
    }
    // The patients have dropped their pointers by now, so freeing is in order. Results are
    // combined with OR: 0 | -1 stays -1, and a failure here does not keep the table from being
    // freed.
    int result = freeSystemDrugBarcodeBanks();
    DrugBarcodeBankTable* table = getDrugBarcodeBankTable();
    if (table != nullptr) result |= freeBankTable(table);
    return result;
}

// Each record owns its drug table and private bank, so these are freed before the array that holds
// the records. After dmUnload the shared slots are already empty and dmpFree has just the owned
// parts left.
int dmRelease(ORVADrugManager* manager) {
    if (manager == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    // A manager whose init never ran has nothing to free, which counts as success.
    if (!managerUsable(manager)) return 0;
    int result = 0;
    for (int32_t i = 0; i < manager->patients.getCount(&manager->patients); ++i) {
        auto* patient = orvaSortedAt<DrugManagerPatient>(&manager->patients, i);
        if (patient != nullptr) result |= dmpFree(patient);
    }
    result |= freeORVASortedArray(&manager->patients);
    return result;
}

// ---- patients -----------------------------------------------------------------------------

int dmOpenPatient(ORVADrugManager* manager, int32_t patientId, const DrugManagerListRequest* request) {
    if (!managerUsable(manager) || !validId(patientId) || request == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    if (findPatient(manager, patientId) != nullptr) return -1;  // the first record stays
    DrugManagerPatient fresh{};
    if (dmpInit(&fresh, patientId, request->patientType) != 0) return -1;
    // Until the insert succeeds, the local record is the sole owner of its drug table and must
    // free it on failure. Afterwards the stored record owns the table, so the local one is left
    // alone.
    if (manager->patients.insert(&manager->patients, &fresh) != 0) {
        dmpFree(&fresh);
        return -1;
    }
    // Looked up again because later changes must go to the stored record, not to the local one it
    // was made from.
    DrugManagerPatient* record = findPatient(manager, patientId);
    {
        std::lock_guard<std::recursive_mutex> banks(drugBarcodeBankLock());
        DrugBarcodeBank* system = getSystemDrugBarcodeBank(request->patientType);
        // A missing or empty system bank is no failure: slot 0 stays null and the patient can
        // still get its drug list.
        if (system != nullptr && system->records.count > 0) dmpSetBank(record, 0, system);
    }
    // No list means the record is complete. If a list is asked for and its load fails, the record
    // stays in the array, and opening the same id again gives -1 until dmClosePatient removes it.
    if (request->listId == -1) return 0;
    return dmpLoadDrugList(record, request);
}

int dmClosePatient(ORVADrugManager* manager, int32_t patientId) {
    if (!managerUsable(manager) || !validId(patientId)) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    DrugManagerPatient key{};
    key.patientId = patientId;
    // The position is needed, not just the record, because removeAt works by index.
    const int32_t at = manager->patients.find(&manager->patients, &key, nullptr);
    if (at < 0) return -1;
    // The record's tables and banks are freed before it is removed; removing it first would lose
    // the pointers to them. The removal happens even when dmpFree fails, and that failure is
    // returned.
    const int result = dmpFree(orvaSortedAt<DrugManagerPatient>(&manager->patients, at));
    manager->patients.removeAt(&manager->patients, at);
    return result;
}

int dmForgetPatient(ORVADrugManager* manager, int32_t patientId) {
    if (!managerUsable(manager) || !validId(patientId)) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    // dmClosePatient locks the same mutex again, which works because it is recursive. Holding it
    // across both steps keeps another thread from closing the patient in between.
    return findPatient(manager, patientId) == nullptr ? 0 : dmClosePatient(manager, patientId);
}

int dmSetDrugList(ORVADrugManager* manager, int32_t patientId, const DrugManagerListRequest* request) {
    if (!managerUsable(manager) || !validId(patientId) || request == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    DrugManagerPatient* record = findPatient(manager, patientId);
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    // Success is a table index of zero or more, so callers must test for a negative result, not
    // for nonzero.
    return dmpUseDrugList(record, request);
}

int dmListPatientDrugs(ORVADrugManager* manager, int32_t patientId, ORVAArray* out) {
    if (!managerUsable(manager) || !validId(patientId) || out == nullptr || out->insert == nullptr ||
        out->elementSize != static_cast<int32_t>(sizeof(DrugBarcodeRecord))) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    DrugManagerPatient* record = findPatient(manager, patientId);
    if (record == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> banks(drugBarcodeBankLock());
    int result = 0;
    // Each entry has one drug id, so a drug present in several banks is listed once, from the bank
    // its id names. Ids that resolve to nothing are skipped without an error, and records already
    // appended stay in the output if a later append fails.
    for (int32_t i = 0; i < record->usedDrugs.getCount(&record->usedDrugs); ++i) {
        auto* entry = orvaSortedAt<PatientDrugEntry>(&record->usedDrugs, i);
        DrugBarcodeRecord* found = entry == nullptr ? nullptr : dmpResolveDrugId(record, entry->drugId);
        if (found != nullptr) result |= out->insert(out, -1, found);
    }
    return result;
}

// The patients are not touched, so the manager serves for its mutex alone and may be
// uninitialised.
int32_t dmLoadDrugListBank(ORVADrugManager* manager, const DrugBarcodeLoadKey* request) {
    if (manager == nullptr || request == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    return loadDrugListBank(request);
}

int dmFindPatientDrug(ORVADrugManager* manager, int32_t patientId, int32_t drugKey, PatientDrugEntry* out) {
    if (!managerUsable(manager) || !validId(patientId) || out == nullptr) {
        CS_ARGCHECK_TRACE(kDrugManagerSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(manager->lock);
    DrugManagerPatient* record = findPatient(manager, patientId);
    if (record == nullptr) return -1;
    PatientDrugEntry key{};
    key.drugKey = drugKey;
    auto* entry = static_cast<PatientDrugEntry*>(record->usedDrugs.getByKey(&record->usedDrugs, &key));
    if (entry == nullptr) return -1;
    *out = *entry;
    return 0;
}
