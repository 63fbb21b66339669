/*
 * Keeps the drug records of each patient type in memory, as one system set per type and a cache of
 * custom lists shared between patients. Both are filled through loadDrugSet, which throws out
 * unusable records and normalizes the rest. A cached list is found by patient type and list id and
 * carries a sorted list of its owners. A drug is addressed by an id that packs a set number above
 * a position in that set. initPhysiologyDrugs has to run first, because until then the getters for
 * the system sets and the cache return null.
 */
#include "DrugSet.h"

#include "CSLog.h"
#include "DbDrug.h"
#include "pk.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace com_kelmo::model {

namespace {

const char* const kDrugSetSource = "drug";

// Initial capacity and growth of the records of each set number.
constexpr int32_t SET_CAPACITY[DRUG_SET_COUNT] = {128, 128, 16, 16, 16};
constexpr int32_t SET_GROWTH[DRUG_SET_COUNT] = {32, 32, 8, 8, 8};

DrugSet g_systemSets[4];
// Set by the first system load, whatever its type. From then on a type that has not been loaded
// yet yields an empty set instead of null.
bool g_systemSetsReady = false;
std::mutex g_startupMutex;  // start-up loads only; patients never take it

DrugListCache g_cache;
// True only after g_cache was initialised successfully; getDrugListCache returns null otherwise.
bool g_cacheReady = false;
// Guards every cache's table and owner lists: command threads of several patients load lists
// and add or remove owners at once. Never held across a database load.
std::mutex g_cacheMutex;

// Orders by patient type, then list id. The other two key fields are ignored, so a key built from
// a set, which holds its slot number, matches one built from a request with 0 there.
int compareCacheKeys(const void* a, const void* b) {
    auto* x = static_cast<const DrugListKey*>(a);
    auto* y = static_cast<const DrugListKey*>(b);
    if (x->patientType != y->patientType) return x->patientType < y->patientType ? -1 : 1;
    if (x->listId != y->listId) return x->listId < y->listId ? -1 : 1;
    return 0;
}

int compareOwners(const void* a, const void* b) {
    int32_t x = *static_cast<const int32_t*>(a);
    int32_t y = *static_cast<const int32_t*>(b);
    // Compared rather than subtracted, since a difference of two large ids could overflow.
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Frees only the parts whose release pointer is set, so a half-built entry can be passed as long
// as it was zeroed first. The record is cleared before its slot goes back to the table. The caller
// holds g_cacheMutex.
void releaseCacheEntry(DrugListCache* cache, int32_t slot) {
    auto* entry = orvaResourceRecord<DrugListCacheEntry>(cache, slot);
    if (entry != nullptr) {
        if (entry->owners.release != nullptr) freeORVASortedArray(&entry->owners);
        if (entry->set.records.release != nullptr) freeDrugSet(&entry->set);
        std::memset(entry, 0, sizeof *entry);
    }
    cache->releaseORVAResource(cache, slot);
}

bool usableCache(const DrugListCache* cache) { return cache != nullptr && cache->findResourceByKey != nullptr; }

// Cache entry holding the set (by the set's key), or null.
DrugListCacheEntry* entryOfSet(DrugListCache* cache, const DrugSet* set) {
    if (!usableCache(cache) || set == nullptr) return nullptr;
    DrugListKey key{set->key[0], set->key[1], set->key[2], set->key[3]};
    int32_t slot = cache->findResourceByKey(cache, &key);  // the caller holds g_cacheMutex
    return slot < 0 ? nullptr : orvaResourceRecord<DrugListCacheEntry>(cache, slot);
}

// Bounded by the name field of an index entry, so a name that fills the field needs no terminator.
int compareNames(const char* a, const char* b) {
    return std::strncmp(a, b, sizeof(DrugIndexEntry::name));
}

}  // namespace

// ---- ids --------------------------------------------------------------------------------------

int makeDrugId(DrugId* out, int32_t set, int32_t index) {
    // The set number goes into the top four bits and the index into the lower 28: set 2 with index
    // 5 gives 0x20000005. An index has to stay below 0x10000000 to leave the set bits intact.
    if (out == nullptr || set < 0 || index < 0) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    *out = static_cast<DrugId>(index) + (static_cast<DrugId>(set) << 28);
    return 0;
}

// Reverses makeDrugId: 0x20000005 gives set 2 and index 5. Either output may be null when it is
// not wanted, and neither is written for an id above the largest one.
int splitDrugId(DrugId id, int32_t* set, int32_t* index) {
    if (id > LARGEST_DRUG_ID) return -1;
    if (set != nullptr) *set = static_cast<int32_t>(id >> 28);
    if (index != nullptr) *index = static_cast<int32_t>(id & 0x0FFFFFFFu);
    return 0;
}

// Lets several sets compete for one drug id: the higher set number wins, except that an id in
// DRUG_SET_RECORDS yields to any other set. An id that keeps its old value is still a success.
int mergeDrugId(DrugId* id, int32_t set, int32_t index) {
    if (id == nullptr || set < 0 || set >= DRUG_SET_COUNT || index < 0) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    // The records set never takes over an id, so this returns before the id itself is looked at.
    if (set == DRUG_SET_RECORDS) return 0;
    if (*id > LARGEST_DRUG_ID) return -1;
    int32_t current = static_cast<int32_t>(*id >> 28);
    // The same set re-points the id: a replaced custom list holds the drug at another position.
    if (current <= set || current == DRUG_SET_RECORDS) {
        *id = (static_cast<DrugId>(set) << 28) + static_cast<DrugId>(index);
    }
    return 0;
}

// ---- sets -------------------------------------------------------------------------------------

int initDrugSet(DrugSet* set, int32_t number) {
    // The number only selects capacity and growth and is not stored in the set. The key stays at
    // -1 until the set is placed in the cache.
    if (set == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    if (number < 0 || number >= DRUG_SET_COUNT) return -1;
    set->count = 0;
    for (int32_t& k : set->key) k = -1;
    return initORVAArrayOf<DrugRecord>(&set->records, SET_CAPACITY[number], SET_GROWTH[number]);
}

int freeDrugSet(DrugSet* set) {
    if (set == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    int r = set->records.release != nullptr ? freeORVAArray(&set->records) : 0;
    // Clearing the array also clears its release pointer, which other code tests to see whether
    // there is anything to free. That makes a second call on the same set harmless.
    std::memset(&set->records, 0, sizeof set->records);
    set->count = 0;
    for (int32_t& k : set->key) k = -1;
    return r;
}

DrugSet* getSystemDrugSet(int32_t type) {
    if (type < 0 || type > 3 || !g_systemSetsReady) return nullptr;
    return &g_systemSets[type];
}

// May be called again for the same type: the old records are freed and loaded anew into the same
// DrugSet object, so pointers to the set stay valid but pointers to its records do not.
int loadSystemDrugSet(int32_t type) {
    if (type < 0 || type > 3) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_startupMutex);
    if (!g_systemSetsReady) {
        for (DrugSet& s : g_systemSets) {
            std::memset(&s, 0, sizeof s);
            for (int32_t& k : s.key) k = -1;
        }
        g_systemSetsReady = true;
    }
    DrugSet* set = &g_systemSets[type];
    if (set->records.release != nullptr) freeDrugSet(set);
    if (initDrugSet(set, DRUG_SET_SYSTEM) != 0) return -1;
    int r = loadDrugSet(type, SYSTEM_DRUG_LIST, &set->records);
    // After a failed load the set stays initialised but empty, so rows that arrived before the
    // failure are not used.
    set->count = r == 0 ? set->records.count : 0;
    if (r != 0) set->records.clear(&set->records);
    return r;
}

bool isUsableDrugRecord(const DrugRecord* d) {
    if (d == nullptr) return false;
    const float numbers[] = {d->k1, d->k2, d->k3, d->a1, d->a2, d->volume, d->ke0, d->timeToPeak,
                             d->effectScale, d->effect[0], d->effect[1], d->effect[2], d->effect[3],
                             d->effect[4], d->effect[5], d->effect[6], d->effect[7], d->potencyCR,
                             d->potencyResp, d->threshold, d->ceiling};
    for (float x : numbers) {
        // A single NaN or infinity would spread through every value calculated from the record, so
        // one is enough to refuse the drug.
        if (!std::isfinite(x)) return false;
    }
    return d->volume > 0.0f;  // a plasma level divides by it: 0 or a negative volume is no drug
}

int32_t dropUnusableDrugRecords(ORVAArray* records) {
    if (records == nullptr || records->get == nullptr) return 0;
    int32_t dropped = 0;
    // Runs from the end, because removing a record moves only those behind it, which have already
    // been checked.
    for (int32_t i = records->count - 1; i >= 0; --i) {
        auto* d = orvaArrayAt<DrugRecord>(records, i);
        if (!isUsableDrugRecord(d)) {
            // One byte longer than the field and zero-filled, so a name that fills the whole field
            // is still terminated for the log.
            char name[sizeof d->name + 1] = {};
            std::memcpy(name, d->name, sizeof d->name);
            CSLOG(CSLOG_WARNING, kDrugSetSource) << "Drug " << name
                                         << " refused: its volume is not above 0 or a parameter is not a number";
            records->remove(records, i);
            ++dropped;
        }
    }
    return dropped;
}

// Common path for system and custom lists. The clean-up also runs on rows delivered by a failed
// load, and the database result is passed on so that the caller can discard them. Dropped records
// do not count as a failure.
int loadDrugSet(int32_t type, int32_t listId, ORVAArray* records) {
    if (records == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    int r = db_loadDrugs(type, listId, records);
    dropUnusableDrugRecords(records);
    for (int32_t i = 0; i < records->count; ++i) {
        normalizeDrugEffect(orvaArrayAt<DrugRecord>(records, i));
    }
    return r;
}

// ---- the drug-list cache ----------------------------------------------------------------------

DrugListCache* getDrugListCache() { return g_cacheReady ? &g_cache : nullptr; }

int initDrugListCache(DrugListCache* cache) {
    if (cache == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    int r = initORVAResourceTableOf<DrugListKey, DrugListCacheEntry>(cache, DRUG_LIST_CACHE_SIZE, 0,
                                                                     DRUG_LIST_CACHE_SIZE, compareCacheKeys);
    // Only the shared cache has a ready flag; a cache owned by a caller is recognised as usable by
    // its function pointers.
    if (cache == &g_cache) g_cacheReady = r == 0;
    return r;
}

// Returns a negative value both for bad arguments and for a list that is not cached, but only bad
// arguments are traced.
int32_t findDrugListCacheSlot(DrugListCache* cache, const DrugListKey* key) {
    if (!usableCache(cache) || key == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    return cache->findResourceByKey(cache, key);
}

// Entries are never released once loaded and their sets never change, so the pointer stays
// valid after the lock is released.
DrugListCacheEntry* findDrugListCacheEntry(DrugListCache* cache, const DrugListKey* key) {
    if (!usableCache(cache) || key == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    int32_t slot = cache->findResourceByKey(cache, key);
    return slot < 0 ? nullptr : orvaResourceRecord<DrugListCacheEntry>(cache, slot);
}

// Returns 1 when this call added the list, 0 when it was already cached and -1 on failure, so
// callers test for a negative result.
int loadDrugListIntoCache(DrugListCache* cache, const DrugListKey* key) {
    if (!usableCache(cache) || key == nullptr || key->patientType < 0 || key->patientType > 3) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    {
        // The inner block ends the lock before the database load, so other patients can use the
        // cache while this list is read.
        std::lock_guard<std::mutex> guard(g_cacheMutex);
        if (cache->findResourceByKey(cache, key) >= 0) return 0;
    }
    // Loaded outside the lock; when another thread cached the same list meanwhile, its copy wins.
    DrugSet loaded{};
    if (initDrugSet(&loaded, DRUG_SET_CUSTOM) != 0) return -1;
    if (loadDrugSet(key->patientType, key->listId, &loaded.records) != 0) {
        freeORVAArray(&loaded.records);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    // Second check, needed because the lock was free during the load. If threads A and B both miss
    // the list and A stores it first, B finds it here, frees its own copy and returns 0.
    if (cache->findResourceByKey(cache, key) >= 0) {
        freeORVAArray(&loaded.records);
        return 0;
    }
    DrugListKey k{0, -1, key->listId, key->patientType};
    int32_t slot = cache->acquireORVAResource(cache, &k);
    auto* entry = slot < 0 ? nullptr : orvaResourceRecord<DrugListCacheEntry>(cache, slot);
    if (entry == nullptr) {
        if (slot >= 0) cache->releaseORVAResource(cache, slot);
        freeORVAArray(&loaded.records);
        return -1;
    }
    // Everything must read as unset before the first step that can fail, since releaseCacheEntry
    // decides by the release pointers what to free.
    std::memset(entry, 0, sizeof *entry);
    entry->key[0] = -1;
    entry->key[1] = key->listId;
    entry->key[2] = key->patientType;
    if (initORVASortedArrayOf<int32_t>(&entry->owners, 8, 4, compareOwners) != 0) {
        // The records still belong to the local set and the entry's own set is zero, so they are
        // freed here and releaseCacheEntry does not free them again.
        freeORVAArray(&loaded.records);
        releaseCacheEntry(cache, slot);
        return -1;
    }
    // Ownership of the record array moves to the entry with this copy, so the local set must not
    // be freed from here on.
    entry->set = loaded;
    entry->set.count = entry->set.records.count;
    // entryOfSet rebuilds the cache key from these four values, so list id and patient type must
    // stay in this order for owners to be added or removed through the set.
    entry->set.key[0] = slot;
    entry->set.key[1] = -1;
    entry->set.key[2] = key->listId;
    entry->set.key[3] = key->patientType;
    return 1;
}

// Returns the slot of the list, loading it first if necessary. Only loader 0 is accepted. Without
// a ready cache the load call refuses the null pointer and this returns -1.
int32_t cacheCustomDrugList(const CustomDrugListRequest* request) {
    if (request == nullptr || request->loader != 0) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    DrugListCache* cache = getDrugListCache();
    DrugListKey key{0, -1, request->listId, request->patientType};
    if (loadDrugListIntoCache(cache, &key) < 0) return -1;
    return findDrugListCacheSlot(cache, &key);
}

// Owners form a set, not a count: adding the same id twice keeps one entry and a single removal
// takes it out.
int addDrugListOwner(DrugListCache* cache, DrugSet* set, int32_t id) {
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    // entryOfSet relies on the lock taken above and takes none itself, because locking the same
    // mutex twice in one thread is not allowed.
    DrugListCacheEntry* entry = entryOfSet(cache, set);
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    if (entry->owners.find(&entry->owners, &id, nullptr) >= 0) return 0;
    return entry->owners.insert(&entry->owners, &id);
}

// Removing an id that is not an owner succeeds without change. The list stays cached even when its
// last owner has gone.
int removeDrugListOwner(DrugListCache* cache, DrugSet* set, int32_t id) {
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    DrugListCacheEntry* entry = entryOfSet(cache, set);
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    if (entry->owners.find(&entry->owners, &id, nullptr) < 0) return 0;
    return entry->owners.removeByKey(&entry->owners, &id);
}

// ---- look-ups -----------------------------------------------------------------------------------

int findDrugInIndex(ORVAArray* index, const char* name, int32_t* out) {
    // The index must be sorted by name in compareNames order. On a miss the output still receives
    // the position where the name belongs: with A, C, E, a search for D returns -1 and position 2.
    // An empty index gives position 0.
    if (index == nullptr || index->get == nullptr || name == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    int32_t lo = 0;
    int32_t hi = index->count;
    while (lo < hi) {  // first entry not below the name
        int32_t mid = lo + (hi - lo) / 2;
        if (compareNames(orvaArrayAt<DrugIndexEntry>(index, mid)->name, name) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < index->count && compareNames(orvaArrayAt<DrugIndexEntry>(index, lo)->name, name) == 0) {
        *out = lo;
        return 0;
    }
    *out = lo;
    return -1;
}

// A null name or an unknown one gives null without a trace, while a null or uninitialised index is
// traced by the search.
DrugIndexEntry* findDrugByName(ORVAArray* index, const char* name) {
    int32_t position = 0;
    if (name == nullptr || findDrugInIndex(index, name, &position) != 0) return nullptr;
    return orvaArrayAt<DrugIndexEntry>(index, position);
}

// Scans from the start and returns the first match, so the list needs no order. The pointer leads
// into the list itself, so a caller sharing the list must hold its lock while using it.
DrugStateEntry* findDrugStateEntry(ORVAArray* list, const char* name) {
    if (list == nullptr || list->get == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return nullptr;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        auto* e = orvaArrayAt<DrugStateEntry>(list, i);
        if (compareNames(e->name, name) == 0) return e;
    }
    return nullptr;
}

// Copies the value out while the read lock is held, so no pointer into the list is used after
// unlocking. An unknown name gives 0.0 together with -1, which tells it apart from a stored zero.
int readDrugStateValue(const DrugStateAccess* access, const char* name, float* out) {
    if (access == nullptr || access->list == nullptr || access->lock == nullptr || name == nullptr ||
        out == nullptr) {
        CS_ARGCHECK_TRACE(kDrugSetSource);
        return -1;
    }
    readLockORVARWLock(access->lock);
    DrugStateEntry* e = findDrugStateEntry(access->list, name);
    *out = e != nullptr ? e->value[3] : 0.0f;
    readUnlockORVARWLock(access->lock);
    return e != nullptr ? 0 : -1;
}

// The cache is set up once, while the system sets are loaded anew on every call. A failure for one
// type does not stop the others from loading, but makes the result nonzero.
int initPhysiologyDrugs() {
    int r = 0;
    if (!g_cacheReady) r |= initDrugListCache(&g_cache);
    for (int32_t type = 0; type < 4; ++type) {
        r |= loadSystemDrugSet(type);
    }
    return r;
}

}  // namespace com_kelmo::model
