/*
 * Keeps the drugs a patient can be given and turns a drug name into an action on the PK model.
 * Records lie in up to five sets per patient, some shared with the drug list cache and some owned;
 * a name index holds each drug's position in every set and the DrugId of the record in use.
 * Loading or adding drugs goes through mergeLocked, which updates the index and then refreshes the
 * ids of the live drugs. Giving, restoring and resetting look the name up, fetch the record by id
 * and call the PK functions on the patient's PK slot. The index lock is taken first and the live
 * list's lock inside it; new code has to keep that order, or two threads could block each other.
 */
#include "PatientDrugs.h"

#include "CSLog.h"
#include "PKModel.h"
#include "pk.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace com_kelmo::model {

namespace {

const char* const kPatientDrugsSource = "patient";

// A drug name as a NUL-terminated text (the 32 bytes of a record need not hold a NUL).
struct NameText {
    // A 32-character name fills text[0] to text[31] and the NUL goes to text[32], so no character
    // is lost. A shorter name ends at its own NUL, and the bytes copied behind it do no harm.
    explicit NameText(const char (&name)[32]) {
        std::memcpy(text, name, 32);
        text[32] = '\0';
    }
    char text[33];
};

// A key[3] below 0 marks a set that the drug list cache does not count owners for, so
// addDrugListOwner and removeDrugListOwner are skipped for it.
bool isCachedSet(const DrugSet* set) { return set != nullptr && set->key[3] >= 0; }

// A null result may be passed straight to the PK functions, which answer a missing slot with -1.
// Code that reads the slot's model itself has to test for null first, as mergeLocked does.
ModelSlot* pkSlotOf(PatientPhysiology* p) {
    return p == nullptr || p->modelSlots == nullptr ? nullptr : p->modelSlots[MODEL_PK];
}

// The drug index lock of a patient for the scope (see PatientPhysiology::drugIndexLock).
class IndexLock {
public:
    // Takes the address of a member, so p must not be null; callers check the patient before they
    // build the lock.
    IndexLock(PatientPhysiology* p, bool write) : lock_(&p->drugIndexLock), write_(write) {
        write_ ? writeLockORVARWLock(lock_) : readLockORVARWLock(lock_);
    }
    // Unlocks in the mode that was locked, on every way out of the scope, early returns included.
    ~IndexLock() { write_ ? writeUnlockORVARWLock(lock_) : readUnlockORVARWLock(lock_); }
    // A copy would release the same lock a second time when it is destroyed.
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;

private:
    ORVARWLock* lock_;
    bool write_;
};

// Sets a patient's set pointer where the PK model's readers (under the live lock) see it whole.
void assignDrugSet(PatientPhysiology* p, int32_t n, DrugSet* set) {
    // Callers already hold the index lock for writing, which keeps name look-ups out; this second
    // lock keeps out the model thread, which does not go through the index.
    writeLockORVARWLock(&p->liveDrugStates.lock);
    p->drugSets[n] = set;
    writeUnlockORVARWLock(&p->liveDrugStates.lock);
}

// The id of an index entry from its positions: the highest of sets 0..3 holding the drug, else
// set 4 (records given directly). False when no set holds it any more.
bool recomputeDrugId(DrugIndexEntry* e) {
    // Goes from set 3 down to 0, so the first hit is the highest. With positions {2, -1, 5, -1, 7}
    // set 3 is empty, set 2 gives position 5, and the 7 in set 4 is not looked at. The result is
    // also false when makeDrugId cannot build the id, and the caller then drops the entry.
    for (int32_t n = DRUG_SET_COUNT - 2; n >= 0; --n) {
        if (e->position[n] >= 0) return makeDrugId(&e->id, n, e->position[n]) == 0;
    }
    if (e->position[DRUG_SET_RECORDS] >= 0) return makeDrugId(&e->id, DRUG_SET_RECORDS, e->position[DRUG_SET_RECORDS]) == 0;
    return false;
}

// Before set n is replaced by another list: no entry may keep a position of the old list (it
// would name whatever record the new list holds there). Entries held by no other set go.
// The caller holds the index lock for writing.
void forgetDrugSet(PatientPhysiology* p, int32_t n) {
    ORVAArray* index = &p->drugIndex;
    // Runs backwards because remove closes the gap: the entries that move down have already been
    // visited. A forward loop would skip the one after each removal.
    for (int32_t i = index->count - 1; i >= 0; --i) {
        auto* e = orvaArrayAt<DrugIndexEntry>(index, i);
        // An entry without a position in set n cannot have an id that points into it, so it stays
        // as it is.
        if (e->position[n] < 0) continue;
        e->position[n] = -1;
        if (!recomputeDrugId(e)) index->remove(index, i);
    }
    p->drugIndexCount = index->count;
}

// The index entry of a drug name; null (after the trace) when the name is unknown. The caller
// holds the index lock; the entry is valid while it does.
DrugIndexEntry* knownDrug(PatientPhysiology* p, const char* name) {
    // The trace is written for an unknown name, so the callers return without logging it again.
    DrugIndexEntry* e = findDrugByName(&p->drugIndex, name);
    if (e == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
    }
    return e;
}

bool hasNoPKParameters(const DrugRecord* r) { return r->effectScale == 0.0f; }

// The cache entry of a list, loaded when it is not cached yet; null when neither works.
DrugListCacheEntry* cachedList(int32_t type, int32_t listId, int32_t* slot) {
    DrugListCache* cache = getDrugListCache();
    DrugListKey key{0, -1, listId, type};
    if (cache == nullptr) return nullptr;
    // The cache is asked first and the list is loaded only on a miss; 1 is the loader's success
    // value here, anything else counts as failure. The entry is then looked up anew below, since
    // the first search found none. The slot is written only when the list is present.
    if (findDrugListCacheEntry(cache, &key) == nullptr && loadDrugListIntoCache(cache, &key) != 1) {
        return nullptr;
    }
    *slot = cache->findResourceByKey(cache, &key);
    return findDrugListCacheEntry(cache, &key);
}

}  // namespace

// ---- sets and the drug index --------------------------------------------------------------------

namespace {

// mergeDrugRecordsIntoSet with the index lock held for writing.
int mergeLocked(PatientPhysiology* patient, int32_t n, const DrugRecord* records, int32_t count, DrugMergeMode mode) {
    // Set n must exist already; the callers check or create it. In shared mode the records are
    // those of the set itself, so record i has position i and nothing is copied. In own-copy mode
    // each record is stored in the set and its position comes from store.
    DrugSet* set = patient->drugSets[n];
    ORVAArray* index = &patient->drugIndex;
    ORVARWLock* liveLock = &patient->liveDrugStates.lock;
    const bool own = mode == DRUG_MERGE_OWN_COPY;
    // Appends or overwrites a record of set n under the live list's lock: the PK model reads the
    // records of the drugs it follows on the model thread.
    auto store = [&](const DrugRecord& record, int32_t at) -> int32_t {
        writeLockORVARWLock(liveLock);
        int32_t e = at;
        // A position of 0 or more overwrites in place, which keeps the positions of all other
        // records valid; -1 appends. A failed append leaves e at -1, which tells the caller to
        // skip the record.
        if (at >= 0) {
            set->records.set(&set->records, at, &record);
        } else if (set->records.insert(&set->records, -1, &record) == 0) {
            e = set->records.count - 1;
        }
        set->count = set->records.count;
        writeUnlockORVARWLock(liveLock);
        return e;
    };
    for (int32_t i = 0; i < count; ++i) {
        const DrugRecord record = records[i];  // records may lie in set n itself, which may move
        NameText name(record.name);
        int32_t position = 0;
        // A result other than 0 means the name is new, and position is then the place where its
        // entry has to go in for later searches to find it.
        if (findDrugInIndex(index, name.text, &position) != 0) {
            int32_t e = own ? store(record, -1) : i;
            if (e < 0) continue;
            DrugIndexEntry entry{};
            std::memcpy(entry.name, record.name, sizeof entry.name);
            // Position 0 is a real record, so "not in this set" has to be -1; the zeros of the
            // fresh entry would claim the first record of every set.
            for (int32_t& p : entry.position) p = -1;
            entry.position[n] = e;
            makeDrugId(&entry.id, n, e);
            index->insert(index, position, &entry);
            continue;
        }
        float level = 0.0f;
        // Only the return code counts here, the level is not used. Replacing the record in the
        // middle of a simulation would change the drug's parameters under its current levels, so
        // neither the record nor the index entry is touched.
        if (readPatientDrugStateLocked(patient, name.text, 0, &level) == 0) {
            continue;  // a drug being simulated keeps its record
        }
        // The pointer stays valid for the rest of this pass: store may move the set's records, but
        // only an insert or remove on the index moves its entries.
        auto* entry = orvaArrayAt<DrugIndexEntry>(index, position);
        int32_t e = i;
        if (own) {
            e = store(record, entry->position[n] >= 0 ? entry->position[n] : -1);
            if (e < 0) continue;
        }
        // The position is noted apart from the id, so that recomputeDrugId can fall back on this
        // set if the one named by the id is replaced later.
        entry->position[n] = e;
        mergeDrugId(&entry->id, n, e);
    }
    patient->drugIndexCount = index->count;
    ModelSlot* pk = pkSlotOf(patient);
    // Live drugs carry a DrugId of their own, which the changes above may have outdated; they are
    // matched again by name. This needs the index lock for writing, which the caller holds.
    // Skipped records do not alter the result of 0.
    if (pk != nullptr && pk->model != nullptr) refreshPKDrugIds(pk);
    return 0;
}

}  // namespace

// Takes the index lock itself; functions in this file that already hold it call mergeLocked
// directly. An empty list and a set that has not been created are refused with -1.
int mergeDrugRecordsIntoSet(PatientPhysiology* patient, int32_t n, const DrugRecord* records, int32_t count,
                            DrugMergeMode mode) {
    if (patient == nullptr || records == nullptr || count < 1 || n < 0 || n >= DRUG_SET_COUNT ||
        patient->drugSets[n] == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    IndexLock lock(patient, true);
    return mergeLocked(patient, n, records, count, mode);
}

// Accepts only sets 0 and 1, the ones that may point at a shared list. The old list's positions
// are cleared before the pointer changes and the new records are indexed after it, all under one
// write lock, so a look-up by name sees either the old list or the new one.
int setPatientDrugSet(PatientPhysiology* patient, int32_t n, DrugSet* set) {
    if (patient == nullptr || set == nullptr || n < 0 || n > 1) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    IndexLock lock(patient, true);
    DrugSet* old = patient->drugSets[n];
    // Installing the same set again keeps its owner and its index entries; the merge below then
    // just goes over them once more.
    if (old != nullptr && old != set) {
        if (isCachedSet(old)) removeDrugListOwner(getDrugListCache(), old, patient->id);
        forgetDrugSet(patient, n);
    }
    assignDrugSet(patient, n, set);
    int r = 0;
    if (set->count > 0) {
        r = mergeLocked(patient, n, orvaArrayAt<DrugRecord>(&set->records, 0), set->count, DRUG_MERGE_SHARED);
    } else {
        // With an empty list there is no first record to merge from, yet forgetDrugSet may have
        // removed or redirected entries, so the live drugs' ids still have to be refreshed.
        ModelSlot* pk = pkSlotOf(patient);
        if (pk != nullptr && pk->model != nullptr) refreshPKDrugIds(pk);
    }
    if (r == 0 && isCachedSet(set)) {
        addDrugListOwner(getDrugListCache(), set, patient->id);
    }
    return r;
}

int installSystemDrugSet(PatientPhysiology* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    DrugSet* set = getSystemDrugSet(patient->type);
    // A patient type without a system list is not an error: the result is 0 and the set in place
    // stays.
    if (set == nullptr || set->count <= 0) return 0;
    return setPatientDrugSet(patient, DRUG_SET_SYSTEM, set);
}

int releasePatientDrugLists(PatientPhysiology* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    int r = 0;
    // Only these two sets can come from the cache; the other ones hold records of the patient's
    // own. The set pointers and the index are left as they are, and a failure on one set does not
    // keep the other from being released.
    for (int32_t n : {DRUG_SET_SYSTEM, DRUG_SET_CUSTOM}) {
        if (isCachedSet(patient->drugSets[n])) {
            r |= removeDrugListOwner(getDrugListCache(), patient->drugSets[n], patient->id);
        }
    }
    return r;
}

// Unlike its neighbours it returns the list's slot in the cache, 0 or more, on success; -1 stands
// for every failure. OWN_PATIENT_TYPE in the request is replaced by the patient's type before the
// search.
int32_t loadCustomDrugSet(PatientPhysiology* patient, const DrugListRequest* request) {
    if (patient == nullptr || request == nullptr || request->listId < 0) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    int32_t type = request->patientType == OWN_PATIENT_TYPE ? patient->type : request->patientType;
    int32_t slot = -1;
    DrugListCacheEntry* entry = cachedList(type, request->listId, &slot);
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    return setPatientDrugSet(patient, DRUG_SET_CUSTOM, &entry->set) == 0 ? slot : -1;
}

int loadPatientDrugSet(PatientPhysiology* patient, const DrugListRequest* request) {
    if (patient == nullptr || request == nullptr || request->listId < 0 ||
        patient->drugSets[DRUG_SET_STORED_PATIENT] != nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    int32_t slot = -1;
    DrugListCacheEntry* entry = cachedList(request->patientType, request->listId, &slot);
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    auto* set = new (std::nothrow) DrugSet{};
    // The set is built before the index lock is taken, so look-ups are not held up by loading. On
    // failure the half-built set is deleted; deleting null does nothing.
    if (set == nullptr || initDrugSet(set, DRUG_SET_STORED_PATIENT) != 0) {
        delete set;
        return -1;
    }
    IndexLock lock(patient, true);
    // The first test ran without the lock, so it is repeated now that no other thread can assign
    // the set.
    if (patient->drugSets[DRUG_SET_STORED_PATIENT] != nullptr) {  // another thread was first
        freeDrugSet(set);
        delete set;
        return -1;
    }
    assignDrugSet(patient, DRUG_SET_STORED_PATIENT, set);
    // An empty list still leaves an empty set installed, so a later call for this patient is
    // refused.
    if (entry->set.count <= 0) return 0;
    // Copies the records, so the patient's set does not depend on the cached list and needs no
    // owner entry there.
    return mergeLocked(patient, DRUG_SET_STORED_PATIENT, orvaArrayAt<DrugRecord>(&entry->set.records, 0),
                       entry->set.count, DRUG_MERGE_OWN_COPY);
}

// Unusable records are logged and left out while the others go in, so a result of 0 does not mean
// that all were taken.
int addPatientDrugs(PatientPhysiology* patient, DrugRecord* records, int32_t n) {
    if (patient == nullptr || records == nullptr || n < 1) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    std::vector<DrugRecord> usable;
    for (int32_t i = 0; i < n; ++i) {
        if (!isUsableDrugRecord(&records[i])) {
            CSLOG(CSLOG_WARNING, kPatientDrugsSource) << "Drug " << NameText(records[i].name).text
                                         << " refused: its volume is not above 0 or a parameter is not a number";
            continue;
        }
        // Changes the caller's record in place, before it is copied; the caller gets the
        // normalised values back.
        normalizeDrugEffect(&records[i]);
        usable.push_back(records[i]);
    }
    IndexLock lock(patient, true);
    // The set is created on first use, even if every record was refused.
    if (patient->drugSets[DRUG_SET_RECORDS] == nullptr) {
        auto* set = new (std::nothrow) DrugSet{};
        if (set == nullptr || initDrugSet(set, DRUG_SET_RECORDS) != 0) {
            delete set;
            return -1;
        }
        assignDrugSet(patient, DRUG_SET_RECORDS, set);
    }
    if (usable.empty()) return 0;
    return mergeLocked(patient, DRUG_SET_RECORDS, usable.data(), static_cast<int32_t>(usable.size()),
                       DRUG_MERGE_OWN_COPY);
}

// ---- giving, restoring, resetting -------------------------------------------------------------

namespace {

bool plausibleAmount(float x) { return std::isfinite(x) && x >= 0.0f && x <= MAX_DRUG_DOSE; }

bool plausibleDrugState(const PKDrugState* s) {
    // One bad number refuses the whole state; restoring just the good ones would mix saved levels
    // with current ones.
    return plausibleAmount(s->compartment1) && plausibleAmount(s->compartment2) &&
           plausibleAmount(s->compartment3) && plausibleAmount(s->effect) && plausibleAmount(s->rate);
}

}  // namespace

namespace {

// The limit's key of a drug's refusal of `what` ("dose", "value", "state"): the name in lower case.
std::string drugRefusalKey(const char* name, const char* what) {
    std::string key = std::string("drug:") + what + ":";
    // Stops at 80 characters in all: "drug:dose:" takes 10, so up to 70 characters of the name
    // follow. Lower case lets spellings that differ only in case share one key. The cast is needed
    // because tolower is undefined for negative char values.
    for (const char* c = name; *c != '\0' && key.size() < 80; ++c) {
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return key;
}

std::string formatValue(float value) { return exactNumberText(value); }

}  // namespace

int administerDrugByName(PatientPhysiology* patient, const char* name, int32_t kind, float dose) {
    if (patient == nullptr || name == nullptr || kind < DRUG_BOLUS || kind > DRUG_BOLUS_PER_KG) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    // Both ends are allowed, so a dose of 0 passes. The test comes before the name look-up, so a
    // bad dose is counted and logged for an unknown name too.
    if (!std::isfinite(dose) || dose < 0.0f || dose > MAX_DRUG_DOSE) {
        // A bolus or rate that is not a number, infinite, negative or absurdly large would poison
        // or empty the compartments for good.
        patient->refusedDrugValues.fetch_add(1, std::memory_order_relaxed);
        logPatientRefusal(patient, kPatientDrugsSource, drugRefusalKey(name, "dose"), std::string("Refused dose of ") + name,
                          formatValue(dose) + " is not a finite number from 0 to " + formatValue(MAX_DRUG_DOSE));
        return -1;
    }
    IndexLock lock(patient, false);  // the record stays where it is while the dose is given
    DrugIndexEntry* e = knownDrug(patient, name);
    if (e == nullptr) return -1;
    int32_t set = 0;
    // An id that names the set of directly given records is refused with -1 and no log line; the
    // position is not needed, hence the null.
    if (splitDrugId(e->id, &set, nullptr) != 0 || set == DRUG_SET_RECORDS) return -1;
    DrugRecord* r = getDrugRecordById(patient->drugSets, e->id);
    if (r == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    // With both parameters at 0 there is nothing to simulate: the dose counts as given and the PK
    // model is not called.
    if (r->effectScale == 0.0f && r->k1 == 0.0f) return 0;
    return administerDrug(pkSlotOf(patient), e->id, kind, dose);
}

// Three answers: 1 when the name is not a drug of this patient or an argument is missing, 0 when
// the value may be written, -1 when it was refused and logged. The index lock is released before
// the value is judged, as only the name needs it.
int checkDrugVariableValue(PatientPhysiology* patient, const char* name, float value, const char* path) {
    if (patient == nullptr || name == nullptr) return 1;
    {
        IndexLock lock(patient, false);
        if (knownDrug(patient, name) == nullptr) return 1;
    }
    if (plausibleAmount(value)) return 0;
    // A drug's level set, overridden or ramped by hand passes the same bounds as a dose of it.
    patient->refusedDrugValues.fetch_add(1, std::memory_order_relaxed);
    const std::string how = path != nullptr ? path : "write";
    // The path is part of the key, so refusals by different routes are kept apart: a null path for
    // Atropine gives "drug:value:atropine/write".
    logPatientRefusal(patient, kPatientDrugsSource, drugRefusalKey(name, "value") + "/" + how,
                      std::string("Refused value of ") + name + " (" + how + ")",
                      formatValue(value) + " is outside its plausible range 0.." + formatValue(MAX_DRUG_DOSE));
    return -1;
}

int restoreDrugState(PatientPhysiology* patient, const char* name, const PKDrugState* saved) {
    if (patient == nullptr || name == nullptr || saved == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    if (!plausibleDrugState(saved)) {
        // A stored or snapshotted state read back from outside: NaN, an infinity or a negative
        // amount would stay in the compartments and every drug effect after it.
        patient->refusedDrugValues.fetch_add(1, std::memory_order_relaxed);
        logPatientRefusal(patient, kPatientDrugsSource, drugRefusalKey(name, "state"),
                          std::string("Refused drug state of ") + name,
                          "its levels and rate must be finite numbers from 0 to " + formatValue(MAX_DRUG_DOSE));
        return -1;
    }
    IndexLock lock(patient, false);
    DrugIndexEntry* e = knownDrug(patient, name);
    DrugRecord* r = e == nullptr ? nullptr : getDrugRecordById(patient->drugSets, e->id);
    if (r == nullptr) return -1;
    // Such a drug has no levels to restore, so this counts as success; resetDrugLevel treats it
    // likewise.
    if (hasNoPKParameters(r)) return 0;
    return restorePKDrugState(pkSlotOf(patient), e->id, saved);
}

int resetDrugLevel(PatientPhysiology* patient, const char* name) {
    if (patient == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    IndexLock lock(patient, false);
    DrugIndexEntry* e = knownDrug(patient, name);
    DrugRecord* r = e == nullptr ? nullptr : getDrugRecordById(patient->drugSets, e->id);
    if (r == nullptr) return -1;
    if (hasNoPKParameters(r)) return 0;
    return resetPKDrug(pkSlotOf(patient), e->id, 0);
}

// Needs no index lock, since no name or id is looked up; a patient without a PK slot gets -1.
int resetAllDrugLevels(PatientPhysiology* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    return resetAllPKDrugs(pkSlotOf(patient), 0);
}

// ---- look-ups -----------------------------------------------------------------------------------

int findPatientDrugId(PatientPhysiology* patient, const char* name, DrugId* out) {
    if (patient == nullptr || name == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    IndexLock lock(patient, false);
    DrugIndexEntry* e = knownDrug(patient, name);
    if (e == nullptr) return -1;
    *out = e->id;
    return 0;
}

// Takes no lock, so the caller must keep the sets from changing meanwhile. It writes all 32 bytes
// to out and forces the last to NUL, which cuts a 32-character name to 31.
int getPatientDrugName(PatientPhysiology* patient, DrugId id, char* out) {
    DrugRecord* r = patient == nullptr ? nullptr : getDrugRecordById(patient->drugSets, id);
    if (r == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    std::memcpy(out, r->name, sizeof r->name);
    out[sizeof r->name - 1] = '\0';
    return 0;
}

int getDrugRecordByName(PatientPhysiology* patient, const char* name, DrugRecord* out) {
    if (patient == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    IndexLock lock(patient, false);
    DrugIndexEntry* e = knownDrug(patient, name);
    DrugRecord* r = e == nullptr ? nullptr : getDrugRecordById(patient->drugSets, e->id);
    if (r == nullptr) return -1;
    // Copied while the lock is held, so the caller's record stays good after a set changes. A null
    // out turns the call into a test of whether the drug exists.
    if (out != nullptr) *out = *r;
    return 0;
}

// The pointer leads into the set's own array, which may move when a record is appended; it holds
// only as long as the caller keeps the sets unchanged. For a lasting copy use getDrugRecordByName.
DrugRecord* getPatientDrugRecord(PatientPhysiology* patient, DrugId id) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return nullptr;
    }
    return getDrugRecordById(patient->drugSets, id);
}

int listPatientDrugs(PatientPhysiology* patient, ORVAArray* sink) {
    if (patient == nullptr || sink == nullptr || sink->insert == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    int r = 0;
    IndexLock lock(patient, false);
    for (int32_t i = 0; i < patient->drugIndex.count; ++i) {
        // The sink must be an array of DrugIndexEntry. A failed insert shows in the result but
        // does not end the loop, so the list may be incomplete when the result is not 0.
        r |= sink->insert(sink, -1, orvaArrayAt<DrugIndexEntry>(&patient->drugIndex, i));
    }
    return r;
}

// ---- drug-state lists ---------------------------------------------------------------------------

int copyPublishedDrugStates(PatientPhysiology* patient, ORVAArray* sink) {
    if (patient == nullptr || sink == nullptr || sink->insert == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    int r = 0;
    ORVAArray* published = &patient->publishedDrugStates.entries;
    // Reads the published list under its own lock, so it does not wait for the model thread's work
    // on the live list.
    readLockORVARWLock(&patient->publishedDrugStates.lock);
    for (int32_t i = 0; i < published->count; ++i) {
        auto* e = orvaArrayAt<DrugStateEntry>(published, i);
        PublishedDrugLevel level{};
        std::memcpy(level.name, e->name, sizeof level.name);
        // Of the entry's values only value[3] is passed on, next to the name; the sink must hold
        // PublishedDrugLevel items.
        level.value = e->value[3];
        r |= sink->insert(sink, -1, &level);
    }
    readUnlockORVARWLock(&patient->publishedDrugStates.lock);
    return r;
}

int getPatientDrugStates(PatientPhysiology* patient, DrugStateAccess* out) {
    if (patient == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDrugsSource);
        return -1;
    }
    // Hands out the live list itself, not a copy, and locks nothing: the caller takes out->lock
    // before touching out->list. Both pointers lead into the patient and end with it.
    out->list = &patient->liveDrugStates.entries;
    out->lock = &patient->liveDrugStates.lock;
    return 0;
}

}  // namespace com_kelmo::model
