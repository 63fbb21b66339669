// Drug ids, drug sets and the drug-list cache (log source "drug").
//
// A patient knows its drugs through up to five drug sets and a drug index sorted by name that
// maps each name to one DrugId (set << 28 | position in the set). Set 0 is the static system set
// of the patient's type (loaded once at start-up, shared, never freed by a patient), set 1 a
// custom list shared through the drug-list cache, set 2 the stored patient's own copy of a list,
// set 3 is never filled and set 4 holds drug records added one by one.
//
// Sets, the cache and the drug indexes are changed only from the core data manager's command
// handling and at start-up; they take no lock of their own.
#pragma once

#include "DrugTypes.h"
#include "ORVAArray.h"
#include "ORVAResourcePool.h"
#include "ORVASync.h"

#include <cstdint>

namespace com_kelmo::model {

enum DrugSetNumber : int32_t {
    DRUG_SET_SYSTEM = 0,
    DRUG_SET_CUSTOM = 1,
    DRUG_SET_STORED_PATIENT = 2,
    DRUG_SET_UNUSED = 3,
    DRUG_SET_RECORDS = 4,
};

constexpr DrugId LARGEST_DRUG_ID = 0x5FFFFFFFu;  // set 5 and above name no set
constexpr DrugId NO_DRUG_ID = 0xF0000000u;       // resolves to no record (set 15)
constexpr int32_t DRUG_LIST_CACHE_SIZE = 64;
constexpr int32_t SYSTEM_DRUG_LIST = -1;  // list id of a patient type's drug master

// ---- ids --------------------------------------------------------------------------------------
// out := index + (set << 28); -1 with the argument trace for a negative set or index.
int makeDrugId(DrugId* out, int32_t set, int32_t index);
// -1 without a trace for an id above LARGEST_DRUG_ID; set and index may be null.
int splitDrugId(DrugId id, int32_t* set, int32_t* index);
// Merges a record of (set, index) into an existing id: a set-4 record never replaces an id; any
// other replaces an id of a lower set or of set 4 and re-points an id of the same set. -1 with
// the trace for a set outside 0..4 or a negative index, -1 for an existing id above
// LARGEST_DRUG_ID.
int mergeDrugId(DrugId* id, int32_t set, int32_t index);

// ---- sets -------------------------------------------------------------------------------------
// Empty set with the capacity and growth of its set number; key -1 x4.
int initDrugSet(DrugSet* set, int32_t number);
int freeDrugSet(DrugSet* set);
// The static system set of a patient type 0..3, null otherwise.
DrugSet* getSystemDrugSet(int32_t type);
// Re-initialises the type's static set and loads the type's drug master into it.
int loadSystemDrugSet(int32_t type);
// Loads drug list `listId` (SYSTEM_DRUG_LIST: the master) of a patient type from the database,
// drops the records whose PK parameters cannot be simulated (see isUsableDrugRecord) and
// normalises the rest. The database result.
int loadDrugSet(int32_t type, int32_t listId, ORVAArray* records);
// A record can be simulated when all its numbers are finite and its volume is above 0: any other
// would turn every drug effect of the patient into infinities, NaN or negative levels.
bool isUsableDrugRecord(const DrugRecord* record);
// Removes (with a WARNING each) the records of an array of DrugRecord that are not usable.
// The number removed.
int32_t dropUnusableDrugRecords(ORVAArray* records);

// ---- the drug-list cache ----------------------------------------------------------------------
// Cache key (and key entry of the resource table): word 0 is the slot id, then -1, the list id
// and the patient type. Entries are ordered by patient type, then list id.
struct DrugListKey {
    int32_t reserved;
    int32_t unused;  // -1
    int32_t listId;
    int32_t patientType;
};

struct DrugListCacheEntry {
    int32_t key[3];  // words 1 to 3 of the cache key
    int32_t zero;
    ORVASortedArray owners;  // int32 patient ids
    DrugSet set;             // its key = the cache key
};

using DrugListCache = ORVAResourceTable;

// The process-wide cache (set up by initDrugListCache during initPhysiologyLibrary).
DrugListCache* getDrugListCache();
int initDrugListCache(DrugListCache* cache);
// 0 when the key is already cached, 1 when it was loaded now, -1 on failure (type outside 0..3,
// a full cache or a failed database load).
int loadDrugListIntoCache(DrugListCache* cache, const DrugListKey* key);
int32_t findDrugListCacheSlot(DrugListCache* cache, const DrugListKey* key);
DrugListCacheEntry* findDrugListCacheEntry(DrugListCache* cache, const DrugListKey* key);

struct CustomDrugListRequest {
    int32_t patientType;
    int32_t listId;
    int32_t reserved;
    int32_t loader;  // must be 0
};
// Makes sure the list is cached; its slot, or -1.
int32_t cacheCustomDrugList(const CustomDrugListRequest* request);
// Insert or remove a patient id in the owner list of the cache entry that holds the set; -1 with
// the trace when no entry holds it.
int addDrugListOwner(DrugListCache* cache, DrugSet* set, int32_t id);
int removeDrugListOwner(DrugListCache* cache, DrugSet* set, int32_t id);

// ---- look-ups -----------------------------------------------------------------------------------
// Binary search of a drug index (array of DrugIndexEntry sorted by name, byte-wise).
DrugIndexEntry* findDrugByName(ORVAArray* index, const char* name);
// 0 with out = position when present; -1 with out = the insert position when absent.
int findDrugInIndex(ORVAArray* index, const char* name, int32_t* out);
// First DrugStateEntry of that name in a list, or null.
DrugStateEntry* findDrugStateEntry(ORVAArray* list, const char* name);

// A drug-state list and its lock, as getPatientDrugStates hands them to the models.
struct DrugStateAccess {
    ORVAArray* list;
    ORVARWLock* lock;
};
// Under the lock taken for reading: out := the named drug's normalised effect-site level (0 and
// -1 when the drug is not followed).
int readDrugStateValue(const DrugStateAccess* access, const char* name, float* out);

// Start-up drug steps of initPhysiologyLibrary: the cache, then the system set of every patient
// type. 0, or -1 when a step failed.
int initPhysiologyDrugs();

}  // namespace com_kelmo::model
