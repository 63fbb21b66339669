// The drug manager (log sources "ORVADrugManager" and "ORVADrugManagerPatient"): the core-service
// component named "Drug Manager". For every opened patient it keeps a DrugManagerPatient record
// that mirrors the patient's drug sets with drug barcode banks: for each drug key found in the
// patient's banks, where the drug sits in each bank and the combined drug id (set << 28 | index)
// under which the physiology knows it. Applications list a patient's drugs as barcode records
// and resolve a recognised drug to the patient's drug id through it.
//
// Start-up: registerORVADrugManager(core service, init data) adds the plugin (the core service
// calls create and init at once), coreServiceStart calls its load (the bank table and the four
// system banks), coreServiceRelease its destroy. The patient operations call dmOpenPatient when a
// stored patient has been opened and dmClosePatient when a patient is stopped; the drug-list
// command calls dmSetDrugList; the drug listing calls dmListPatientDrugs.
//
// Locking: every operation on a manager runs under the manager's own recursive mutex (callers
// come from command handlers, patient stops and the engines' threads); under it the bank lock
// of ORVADrugBarcodeBanks is taken where shared banks are read. The per-patient dmp* functions
// are called with the manager's mutex held.
#pragma once

#include "ORVADrugBarcodeBanks.h"

#include <cstdint>
#include <mutex>

struct ORVACoreService;

constexpr const char* DRUG_MANAGER_PLUGIN_NAME = "Drug Manager";
constexpr int32_t DRUG_MANAGER_SLOTS = 5;
constexpr int32_t DRUG_MANAGER_NO_ID = 0x7FFFFFFF;

// Init data handed by the start-up to registerORVADrugManager.
struct DrugManagerInitData {
    int32_t reserved;              // 0
    int32_t coreServiceIdShifted;  // core-service id << 16
    int32_t patientCapacity;       // below 3: 32
    ORVACoreService* coreService;  // must not be null
};

// One drug key of a patient's banks.
struct PatientDrugEntry {
    int32_t drugKey;
    int32_t drugId;                          // set << 28 | index in that set's bank
    int32_t slotIndex[DRUG_MANAGER_SLOTS];   // index of the record in each slot's bank, -1 absent
};

struct DrugManagerPatient {
    int32_t patientId;
    int32_t patientType;
    // 0 the system bank of the type (shared), 1 a drug-list bank of the table (shared), 2 a
    // private bank (kind 2) holding this patient's copy of its stored drug list (owned); 3 and 4
    // stay empty.
    DrugBarcodeBank* slots[DRUG_MANAGER_SLOTS];
    ORVASortedArray usedDrugs;  // PatientDrugEntry by drug key
    int32_t spare;
};

struct ORVADrugManager {
    int32_t reserved = 0;
    int32_t coreServiceIdShifted = 0;
    ORVASortedArray patients{};  // DrugManagerPatient by patient id
    ORVACoreService* coreService = nullptr;
    std::recursive_mutex lock;
};

// {patient type, drug list id}: for dmOpenPatient the stored patient's list (-1: none); for
// dmSetDrugList the patient type may be DRUG_MANAGER_NO_ID (the patient's own).
struct DrugManagerListRequest {
    int32_t patientType;
    int32_t listId;
};

// ---- component ----------------------------------------------------------------------------
// Adds the "Drug Manager" plugin to the core service with the init data; coreServiceAddPlugin's
// result (-1 also for a second registration or a null core service in the init data).
int registerORVADrugManager(ORVACoreService* cs, const DrugManagerInitData* init);
// The plugin's private record; null without a core service or such a plugin.
ORVADrugManager* getDrugManager(ORVACoreService* cs);
// The plugin operations, as the descriptor holds them (exposed for the start-up's tests).
void* dmCreate();
int dmInit(ORVADrugManager* manager, const DrugManagerInitData* init);
// Bank table, then LoadSystemsDrug for types 0..3: OR of the four (-1 without a table).
int dmLoad(ORVADrugManager* manager);
// Frees the four system banks and the bank table; the patients' shared slots are emptied first,
// so no patient keeps a pointer into a freed bank.
int dmUnload(ORVADrugManager* manager);
// Frees every remaining patient (tables and private banks) and the patients array; the record
// itself is freed by the plugin's destroy.
int dmRelease(ORVADrugManager* manager);

// ---- patients -----------------------------------------------------------------------------
int dmOpenPatient(ORVADrugManager* manager, int32_t patientId, const DrugManagerListRequest* request);
int dmClosePatient(ORVADrugManager* manager, int32_t patientId);
// What the patient stop calls: dmClosePatient when the manager holds the patient, else 0 (a
// patient that was not opened from a stored profile has no record, and its stop is no failure).
int dmForgetPatient(ORVADrugManager* manager, int32_t patientId);
// The slot of the list's bank in the bank table, or -1.
int dmSetDrugList(ORVADrugManager* manager, int32_t patientId, const DrugManagerListRequest* request);
// Appends a copy of each used drug's barcode record (in drug-key order) to `out` (elements of
// DrugBarcodeRecord); the OR of the appends, 0 when nothing was appended, -1 without a record.
int dmListPatientDrugs(ORVADrugManager* manager, int32_t patientId, ORVAArray* out);
// loadDrugListBank under the manager's mutex (the command that loads a list for the whole core
// service): the slot of the list's bank, or -1.
int32_t dmLoadDrugListBank(ORVADrugManager* manager, const DrugBarcodeLoadKey* request);
// A copy of the patient's entry for a drug key: 0, or -1 when absent.
int dmFindPatientDrug(ORVADrugManager* manager, int32_t patientId, int32_t drugKey, PatientDrugEntry* out);

// ---- per-patient functions (manager's mutex held) -------------------------------------------
int dmpInit(DrugManagerPatient* record, int32_t patientId, int32_t patientType);
int dmpFree(DrugManagerPatient* record);
DrugBarcodeRecord* dmpResolveDrugId(DrugManagerPatient* record, int32_t drugId);
int dmpSetBank(DrugManagerPatient* record, int32_t slot, DrugBarcodeBank* bank);
// Empties slots 0 and 1 (the shared banks) and drops what only they held; before the shared
// banks are freed.
int dmpReleaseSharedBanks(DrugManagerPatient* record);
int dmpUseDrugList(DrugManagerPatient* record, const DrugManagerListRequest* request);
int dmpLoadDrugList(DrugManagerPatient* record, const DrugManagerListRequest* request);
// mode 0 indexes a shared bank in place; mode 1 copies each record into the slot's (private)
// bank, keeping each drug key once.
int dmpMapBankDrugs(const DrugBarcodeRecord* records, int32_t slot, DrugManagerPatient* record, int32_t count,
                    int32_t mode);
