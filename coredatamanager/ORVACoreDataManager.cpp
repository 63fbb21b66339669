/*
 * Keeps the tables of patients, physiology records, lock entries, variables and data
 * subscriptions, and carries a patient from creation through locking to destruction. cdmInit sizes
 * the tables and must succeed first; cdmDestroy ends the watcher, the patients and the tables in
 * that order and frees the object. A patient's key, lock entry and storage share one slot number,
 * while a local patient's physiology slot is separate and forms the low byte of its id. cdm->mutex
 * guards the patient, physiology and lock tables, waiterMutex the counts of waiters and holders,
 * and variableMutex the variables; cdm->mutex is taken before waiterMutex. A watcher thread stops
 * patients whose time has reached their limit.
 */
#include "ORVACoreDataManager.h"
#include "Platform.h"

#include "CSLog.h"
#include "Models.h"
#include "ORVACoreServiceDataSubscription.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

namespace model = com_kelmo::model;

namespace {

constexpr const char* kCoreDataManagerSource = "ORVACoreDataManager";

bool badId(int32_t id) { return id < 0 || id == PATIENT_NO_ID; }

// Reads at most the field's length, so a field without a terminator is not overrun. Such a field
// gives a view of the full length, which addVariable recognises and refuses. The view points into
// the caller's buffer.
std::string_view nameView(const char* name) {
    return std::string_view(name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
}

// Holds cdm->mutex. The patient-table slot of an id, or -1.
int32_t findPatientSlot(ORVACoreDataManager* cdm, int32_t id) {
    // everUsed is one more than the highest slot taken so far and does not fall when a slot is
    // released. Slots below it may be free again, hence the test of key.used.
    for (int32_t s = 0; s < cdm->patientSlots.everUsed; ++s) {
        const CdmPatientKey& key = cdm->patientKeys[static_cast<size_t>(s)];
        if (key.used && key.id == id) return s;
    }
    return -1;
}

// Holds cdm->waiterMutex.
bool lockEntryBusy(ORVACoreDataManager* cdm, int32_t slot) {
    const CdmLockEntry& entry = cdm->locks[static_cast<size_t>(slot)];
    // Waiters are counted by id, not by entry. While an old entry and a new patient share an id,
    // somebody waiting on either one makes both busy.
    auto it = cdm->waiters.find(entry.id);
    const int32_t waiting = it == cdm->waiters.end() ? 0 : it->second;
    return waiting > 0 || entry.writers > 0 || entry.readers > 0;
}

// Holds cdm->mutex. Releases a lock entry unless somebody waits on its id or holds its lock;
// such an entry stays until a later purge. 0 released, -1 kept.
int releaseLockEntry(ORVACoreDataManager* cdm, int32_t slot) {
    // Held over both the test and the release, because a thread leaving applyLock changes these
    // counts with this mutex alone.
    std::lock_guard waiters(cdm->waiterMutex);
    CdmLockEntry& entry = cdm->locks[static_cast<size_t>(slot)];
    if (!entry.used) return -1;
    if (lockEntryBusy(cdm, slot)) return -1;
    resetORVARWLockReaders(&entry.lock);
    destroyORVAEvent(&entry.lock);
    // Removes the count, which is zero by now, so the map does not keep an item for ids that are
    // gone.
    cdm->waiters.erase(entry.id);
    entry.used = false;
    entry.id = PATIENT_NO_ID;
    cdm->lockSlots.release(slot);
    return 0;
}

// Holds cdm->mutex.
// An entry is its patient's while the key of its own slot holds its id: a patient destroyed while
// held leaves its entry behind, and a new patient may carry the same id on another slot.
void purgeLockEntries(ORVACoreDataManager* cdm) {
    for (int32_t s = 0; s < cdm->lockSlots.everUsed; ++s) {
        const CdmLockEntry& entry = cdm->locks[static_cast<size_t>(s)];
        const CdmPatientKey& key = cdm->patientKeys[static_cast<size_t>(s)];
        // The release may refuse a busy entry. That is no error here: the entry is tried again at
        // the next purge, which the next creation of a patient starts.
        if (entry.used && !(key.used && key.id == entry.id)) releaseLockEntry(cdm, s);
    }
}

// Holds cdm->mutex. A new lock entry without id, or -1. A patient's lock entry and its key share
// one slot: the entry is taken where the key's slot is free too. (The entry of a patient destroyed
// while others still wait on or hold it stays taken after its key's slot is free; a new patient
// then takes another slot free in both, rather than being refused as if the table were full.)
int32_t acquireLockEntry(ORVACoreDataManager* cdm) {
    const int32_t slot = cdm->lockSlots.acquire(&cdm->patientSlots);
    if (slot < 0) return -1;
    CdmLockEntry& entry = cdm->locks[static_cast<size_t>(slot)];
    std::lock_guard waiters(cdm->waiterMutex);
    // The entry has no id yet. The caller writes it once the key is taken, so an entry given back
    // halfway was not tied to a patient.
    entry.id = PATIENT_NO_ID;
    entry.used = true;
    entry.writers = 0;
    entry.readers = 0;
    initORVARWLock(&entry.lock);
    return slot;
}

// Clears the key before freeing the slot, so findPatientSlot no longer finds the id. The caller
// holds cdm->mutex, and the patient at the slot must be stopped and released already.
void releasePatientKey(ORVACoreDataManager* cdm, int32_t slot) {
    cdm->patientKeys[static_cast<size_t>(slot)] = CdmPatientKey{};
    cdm->patientSlots.release(slot);
}

// The key of a patient at the slot of its lock entry (acquireLockEntry), or -1.
int32_t acquirePatientKey(ORVACoreDataManager* cdm, int32_t slot, int32_t id, int32_t kind) {
    if (!cdm->patientSlots.acquireAt(slot)) return -1;
    cdm->patientKeys[static_cast<size_t>(slot)] = CdmPatientKey{id, kind, true};
    return slot;
}

// The record size is that of the larger CdmSubscriptionRecord, which lets cdmSubscribeVariable and
// cdmFindDataSubscription cast the table's records to that type. Changing one without the others
// would break the casts.
int initSubscriptionTable(ORVACoreDataManager* cdm, int32_t capacity) {
    DataSubscriptionSettings settings{};
    settings.groupFlag = UPDATE_GROUP_VALUE;
    settings.recordSize = sizeof(CdmSubscriptionRecord);
    settings.kind = 1;
    settings.capacity = capacity;
    settings.groupCapacity = 0;  // no groups: a record keeps the period it asked for
    settings.initGroup = initUpdateGroup;
    settings.releaseGroup = releaseUpdateGroup;
    settings.addVariable = addGroupVariable;
    settings.removeVariable = removeGroupVariable;
    return initCoreServiceDataSubscription(&cdm->subscriptions, &settings);
}

// The whole lock/unlock call of one id: find the patient and enter the wait under the manager's
// mutex (so its entry cannot go away), block on the lock without it, then leave the wait.
enum class LockOp { ReadLock, ReadUnlock, WriteLock, WriteUnlock };

// Beside the lock itself this keeps counts of readers, writers and waiters in the entry and the
// manager. They tell releaseLockEntry whether an entry can go, and an unlock whether there is a
// hold to release. Returns 0, -1 for a refused call, or the result of the lock operation.
int applyLock(ORVACoreDataManager* cdm, int32_t id, LockOp op) {
    if (cdm == nullptr || badId(id)) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    CdmLockEntry* entry = nullptr;
    {
        std::lock_guard guard(cdm->mutex);
        const int32_t slot = findPatientSlot(cdm, id);
        // The entry at the patient's slot is accepted when it also carries the patient's id.
        // Otherwise entry stays null and the branches below decide what that means for the
        // operation.
        if (slot >= 0 && cdm->locks[static_cast<size_t>(slot)].used && cdm->locks[static_cast<size_t>(slot)].id == id) {
            entry = &cdm->locks[static_cast<size_t>(slot)];
        }
        if (op == LockOp::WriteUnlock) {
            // The action that holds the exclusive lock may have destroyed the patient (or a new
            // patient may carry its id): release the entry of this id that this thread holds
            // exclusively. Another thread's lock is never released here.
            std::lock_guard waiters(cdm->waiterMutex);
            const std::thread::id self = std::this_thread::get_id();
            // For example, a thread holds the lock of a patient and stops it. The key is gone, so
            // no slot is found, but the busy entry was kept and the scan finds it by id and
            // thread.
            if (entry == nullptr || entry->writers == 0 || entry->writer != self) {
                entry = nullptr;
                for (int32_t s = 0; s < cdm->lockSlots.everUsed; ++s) {
                    CdmLockEntry& e = cdm->locks[static_cast<size_t>(s)];
                    if (e.used && e.id == id && e.writers > 0 && e.writer == self) {
                        entry = &e;
                        break;
                    }
                }
            }
        } else if (op == LockOp::ReadUnlock) {
            // The patient may have gone while this thread held it shared (its destruction does
            // not wait for shared holders, and a new patient may carry its id): the shared hold
            // on the entry of this id is still released. Left held, the entry could never be
            // purged, and its slot would stay taken.
            std::lock_guard waiters(cdm->waiterMutex);
            // Shared holders are counted without their threads, so the scan takes the first entry
            // of this id that still has a reader.
            if (entry == nullptr || entry->readers == 0) {
                for (int32_t s = 0; s < cdm->lockSlots.everUsed; ++s) {
                    CdmLockEntry& e = cdm->locks[static_cast<size_t>(s)];
                    if (e.used && e.id == id && e.readers > 0) {
                        entry = &e;
                        break;
                    }
                }
            }
            // Without an entry and without a patient there was nothing to unlock. A patient that
            // exists but has no lock entry goes on and succeeds below.
            if (entry == nullptr && slot < 0) {
                CS_ARGCHECK_TRACE(kCoreDataManagerSource);
                return -1;
            }
        } else if (slot < 0) {
            CS_ARGCHECK_TRACE(kCoreDataManagerSource);
            return -1;
        }
        if (entry == nullptr) {
            if (op == LockOp::WriteUnlock) return -1;
            return 0;  // a patient without a lock succeeds at once
        }
        std::lock_guard waiters(cdm->waiterMutex);
        // An unlock without a matching hold is refused here, before the counts are touched, so
        // they cannot fall below zero.
        if (op == LockOp::ReadUnlock && entry->readers == 0) return -1;
        if (op == LockOp::WriteUnlock && entry->writers == 0) return -1;
        // Counted while cdm->mutex is still held. From here until the count drops again,
        // releaseLockEntry sees the entry as busy, and the pointer stays good after the mutex is
        // released.
        ++cdm->waiters[id];
    }
    // No mutex is held from here while the lock operation may block. The present holder needs
    // cdm->mutex to unlock, so waiting with it held would leave both threads stuck.
    int result = 0;
    switch (op) {
    case LockOp::ReadLock: result = readLockORVARWLock(&entry->lock); break;
    case LockOp::WriteLock: result = writeLockORVARWLock(&entry->lock); break;
    case LockOp::ReadUnlock: {
        {
            std::lock_guard waiters(cdm->waiterMutex);
            --entry->readers;
        }
        result = readUnlockORVARWLock(&entry->lock);
        break;
    }
    case LockOp::WriteUnlock: {
        {
            std::lock_guard waiters(cdm->waiterMutex);
            // The count and the thread id are cleared before the lock is let go. Done afterwards,
            // this could wipe the id of a thread that had taken the lock in between. The waiter
            // count keeps the entry in place meanwhile.
            --entry->writers;
            entry->writer = std::thread::id();
        }
        result = writeUnlockORVARWLock(&entry->lock);
        break;
    }
    }
    // A new hold is recorded and the wait is ended under one hold of this mutex. With a gap
    // between the two, the entry would look idle for a moment and a purge could destroy a lock
    // that is held.
    std::lock_guard waiters(cdm->waiterMutex);
    if (result == 0) {
        if (op == LockOp::ReadLock) ++entry->readers;
        if (op == LockOp::WriteLock) {
            ++entry->writers;
            entry->writer = std::this_thread::get_id();
        }
    }
    auto it = cdm->waiters.find(id);
    if (it != cdm->waiters.end() && it->second > 0) --it->second;
    return result;
}

// Makes a pass first and sleeps afterwards, so patients are checked as soon as the thread runs.
// The pass runs without watcherMutex, and a stop that arrives during it is seen by the wait's
// first test, which returns without sleeping.
void watcherThread(ORVACoreDataManager* cdm) {
    platform::setCurrentThreadName("cdm-watcher");
    for (;;) {
        cdmWatchSessions(cdm);
        std::unique_lock guard(cdm->watcherMutex);
        if (cdm->watcherWake.wait_for(guard, std::chrono::microseconds(CDM_WATCH_PERIOD_US),
                                      [cdm] { return cdm->watcherStop; })) {
            return;
        }
    }
}

}  // namespace

// Prefers slots that were not used yet and turns to released ones after that, so a freed slot
// rests for as long as possible. With four slots, 0 and 1 taken and 1 released, the next ones are
// 2, 3 and then 1. Returns -1 when no slot qualifies.
int32_t CdmSlotTable::acquire(const CdmSlotTable* alsoFree) {
    const int32_t maximum = static_cast<int32_t>(used.size());
    const auto freeThere = [alsoFree](int32_t s) {
        // A slot beyond the end of the other table counts as free there, and without another table
        // the test passes.
        return alsoFree == nullptr || s >= static_cast<int32_t>(alsoFree->used.size()) ||
               alsoFree->used[static_cast<size_t>(s)] == 0;
    };
    for (int32_t s = everUsed; s < maximum; ++s) {
        if (freeThere(s)) {
            used[static_cast<size_t>(s)] = 1;
            everUsed = s + 1;
            return s;
        }
    }
    // Also reaches slots that the first loop skipped because they were taken in the other table:
    // they lie below everUsed now but are still unused here.
    for (int32_t s = 0; s < maximum; ++s) {
        if (used[static_cast<size_t>(s)] == 0 && freeThere(s)) {
            used[static_cast<size_t>(s)] = 1;
            return s;
        }
    }
    return -1;
}

// Takes one given slot, for a caller that has chosen it in another table already. A slot out of
// range or in use gives false and changes nothing.
bool CdmSlotTable::acquireAt(int32_t slot) {
    if (slot < 0 || slot >= static_cast<int32_t>(used.size()) || used[static_cast<size_t>(slot)] != 0) return false;
    used[static_cast<size_t>(slot)] = 1;
    // Raised so that the scans up to everUsed reach this slot. With everUsed 2, taking slot 5
    // makes it 6, and slots 2 to 4 stay free.
    everUsed = std::max(everUsed, slot + 1);
    return true;
}

// everUsed is not lowered, so scans pass over the freed slot by its flag. A slot out of range is
// ignored, which lets a caller hand in -1.
void CdmSlotTable::release(int32_t slot) {
    if (slot >= 0 && slot < static_cast<int32_t>(used.size())) used[static_cast<size_t>(slot)] = 0;
}

// ---- object and tables ------------------------------------------------------------------------

ORVACoreDataManager* allocORVACoreDataManager() { return new (std::nothrow) ORVACoreDataManager(); }

// Checks the sizes, allocates the tables, and builds the variable table last. A capacity of zero
// or less takes the default. A second call on an initialised manager is refused, and a failure
// returns -1 with initialised still false.
int cdmInit(ORVACoreDataManager* cdm, const CoreDataManagerInit* init) {
    if (cdm == nullptr || init == nullptr || cdm->initialised) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    const int32_t patients = init->patientCapacity > 0 ? init->patientCapacity : CDM_DEFAULT_PATIENTS;
    const int32_t physiology = init->physiologyCapacity > 0 ? init->physiologyCapacity : CDM_DEFAULT_PATIENTS;
    const int32_t variables = init->variableCapacity > 0 ? init->variableCapacity : CDM_DEFAULT_VARIABLES;
    const int32_t subscriptions =
        init->subscriptionCapacity > 0 ? init->subscriptionCapacity : CDM_DEFAULT_SUBSCRIPTIONS;
    // A physiology slot must fit the low byte of the id; an id base keeps its low 16 bits clear.
    if (patients > CDM_MAX_PATIENTS || physiology > CDM_MAX_PATIENTS || (init->idBase & 0xFFFF) != 0 ||
        variables > INT32_MAX / 2) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    cdm->idBase = init->idBase;
    // The table holds twice the number asked for: 1000 gives 2000. The check against INT32_MAX / 2
    // above keeps the doubling from overflowing.
    cdm->variableCapacity = 2 * variables;
    cdm->variables.reset(new (std::nothrow) VariableRecord[static_cast<size_t>(cdm->variableCapacity)]);
    if (cdm->variables == nullptr) return -1;
    cdm->variableKeys.assign(static_cast<size_t>(cdm->variableCapacity), VariableKeyEntry{});
    cdm->variableCount = 0;
    if (initSubscriptionTable(cdm, subscriptions) != 0) {
        cdm->variables.reset();
        return -1;
    }
    // Recorded apart from initialised, because the subscription table needs its own release and
    // exists before the rest of the set-up is done.
    cdm->subscriptionsReady = true;
    cdm->physiologyCapacity = physiology;
    cdm->physiologySlots.used.assign(static_cast<size_t>(physiology), 0);
    cdm->physiology.assign(static_cast<size_t>(physiology), nullptr);
    cdm->patientCapacity = patients;
    cdm->patientSlots.used.assign(static_cast<size_t>(patients), 0);
    cdm->patientKeys.assign(static_cast<size_t>(patients), CdmPatientKey{});
    cdm->patients.reset(new (std::nothrow) ORVACoreManagerPatient[static_cast<size_t>(patients)]);
    // As many entries as patients, because a patient's lock entry sits at the same slot as its
    // key.
    cdm->lockSlots.used.assign(static_cast<size_t>(patients), 0);
    cdm->locks.reset(new (std::nothrow) CdmLockEntry[static_cast<size_t>(patients)]);
    if (cdm->patients == nullptr || cdm->locks == nullptr) {
        releaseCoreServiceDataSubscription(&cdm->subscriptions);
        cdm->subscriptionsReady = false;
        cdm->variables.reset();
        return -1;
    }
    cdm->coreService = init->coreService;
    // Set before the variable table is built, because cdmBuildVariableTable and addVariable refuse
    // to work until it is true.
    cdm->initialised = true;
    cdmBuildVariableTable(cdm);
    return 0;
}

// Copies the service functions, and null clears them. Without them remote patients cannot be
// opened, and the watcher uses cdmStopLocalPatient. Users take a copy under the same mutex, so a
// change does not reach a call already under way.
int cdmSetServices(ORVACoreDataManager* cdm, const CoreDataManagerServices* services) {
    if (cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    std::lock_guard guard(cdm->mutex);
    cdm->services = services != nullptr ? *services : CoreDataManagerServices{};
    return 0;
}

// Frees the object as well, whatever the result: a non-zero result reports a failed step, not a
// manager that still exists. It must not be called on the watcher thread, which cannot join
// itself.
int cdmDestroy(ORVACoreDataManager* cdm) {
    if (cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    // The watcher reads the tables: it ends before they go.
    {
        // The flag is set under the watcher's mutex, so it cannot fall between the watcher's test
        // and its sleep. The notification then ends the wait early instead of after a full period.
        std::lock_guard guard(cdm->watcherMutex);
        cdm->watcherStop = true;
    }
    cdm->watcherWake.notify_all();
    if (cdm->watcher.joinable()) cdm->watcher.join();
    int result = 0;
    if (cdm->initialised) {
        // Patients first: their threads use the variable and subscription tables until joined.
        std::lock_guard guard(cdm->mutex);
        for (int32_t s = 0; s < cdm->patientSlots.everUsed; ++s) {
            if (!cdm->patientKeys[static_cast<size_t>(s)].used) continue;
            ORVACoreManagerPatient* patient = &cdm->patients[static_cast<size_t>(s)];
            result |= cmpStop(patient);
            result |= cmpRelease(patient);
        }
        // Physiology records still held are the manager's: destroyed after their patients' threads.
        for (int32_t s = 0; s < cdm->physiologySlots.everUsed; ++s) {
            if (cdm->physiology[static_cast<size_t>(s)] != nullptr) {
                result |= model::destroyPatient(cdm->physiology[static_cast<size_t>(s)]);
                cdm->physiology[static_cast<size_t>(s)] = nullptr;
            }
        }
        // There is no test for holders or waiters here, so other threads must have finished with
        // the patients' locks before the manager is destroyed.
        for (int32_t s = 0; s < cdm->lockSlots.everUsed; ++s) {
            CdmLockEntry& entry = cdm->locks[static_cast<size_t>(s)];
            if (entry.used) {
                resetORVARWLockReaders(&entry.lock);
                destroyORVAEvent(&entry.lock);
                entry.used = false;
            }
        }
        if (cdm->subscriptionsReady) {
            result |= releaseCoreServiceDataSubscription(&cdm->subscriptions);
            cdm->subscriptionsReady = false;
        }
    }
    // The block above has ended and released cdm->mutex. The mutex is part of the object and must
    // not be held when it is deleted.
    delete cdm;
    return result;
}

// An id is local when its upper 16 bits equal the manager's base. With base 0x00050000, 0x00050003
// is local and 0x00060003 belongs to another core service.
bool cdmIsLocalPatientId(const ORVACoreDataManager* cdm, int32_t id) {
    return cdm != nullptr && !badId(id) && (static_cast<uint32_t>(id) & 0xFFFF0000u) == static_cast<uint32_t>(cdm->idBase);
}

// The storage behind the pointer lasts until cdmDestroy, but the mutex is released on return.
// After that the patient in the slot may be destroyed or replaced unless the caller keeps that
// from happening.
ORVACoreManagerPatient* cdmFindPatient(ORVACoreDataManager* cdm, int32_t id) {
    if (cdm == nullptr || badId(id) || !cdm->initialised) return nullptr;
    std::lock_guard guard(cdm->mutex);
    const int32_t slot = findPatientSlot(cdm, id);
    return slot < 0 ? nullptr : &cdm->patients[static_cast<size_t>(slot)];
}

// The low byte of a local id is its physiology slot, as cdmCreatePatient built it: 0x00050003
// means slot 3. Null also comes back for a passive patient, whose slot is taken but holds no
// record.
PatientPhysiologyRecord* cdmGetPatientPhysiology(ORVACoreDataManager* cdm, int32_t id) {
    if (!cdmIsLocalPatientId(cdm, id) || !cdm->initialised) return nullptr;
    std::lock_guard guard(cdm->mutex);
    const int32_t slot = id & 0xFF;
    if (slot >= cdm->physiologyCapacity || cdm->physiologySlots.used[static_cast<size_t>(slot)] == 0) return nullptr;
    return cdm->physiology[static_cast<size_t>(slot)];
}

int cdmSetPatientState(ORVACoreDataManager* cdm, int32_t id, int32_t state) {
    if (cdm == nullptr || id == PATIENT_NO_ID) return -1;
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    return patient == nullptr ? -1 : cmpSetState(patient, state);
}

// ---- variables --------------------------------------------------------------------------------

VariableRecord* cdmGetVariableRecord(ORVACoreDataManager* cdm, int32_t slot) {
    // The variable array has a fixed size and new records go at its end, so the pointer remains
    // valid after the mutex is released, until cdmDestroy.
    if (cdm == nullptr || slot < 0 || !cdm->initialised) return nullptr;
    std::lock_guard guard(cdm->variableMutex);
    return slot < cdm->variableCount ? &cdm->variables[static_cast<size_t>(slot)] : nullptr;
}

VariableRecord* cdmFindVariable(ORVACoreDataManager* cdm, const char* name) {
    if (cdm == nullptr || name == nullptr || !cdm->initialised) return nullptr;
    std::lock_guard guard(cdm->variableMutex);
    auto it = cdm->variablesByName.find(nameView(name));
    return it == cdm->variablesByName.end() ? nullptr : &cdm->variables[static_cast<size_t>(it->second)];
}

// Looks up the name of the identifier row, not the variable's own name, which cdmFindVariable
// uses. Several variables may share an identifier name, and the one entered first is returned.
VariableRecord* cdmFindVariableByIdentifier(ORVACoreDataManager* cdm, const char* identifierName) {
    if (cdm == nullptr || identifierName == nullptr || !cdm->initialised) return nullptr;
    std::lock_guard guard(cdm->variableMutex);
    auto it = cdm->variablesByIdentifierName.find(nameView(identifierName));
    return it == cdm->variablesByIdentifierName.end() ? nullptr : &cdm->variables[static_cast<size_t>(it->second)];
}

CdmSubscriptionRecord* cdmFindDataSubscription(ORVACoreDataManager* cdm, const char* identifierName) {
    if (cdm == nullptr || identifierName == nullptr || !cdm->subscriptionsReady) return nullptr;
    return reinterpret_cast<CdmSubscriptionRecord*>(findSubscriptionByName(&cdm->subscriptions, identifierName));
}

// Gives -1 for a null or uninitialised manager, which a caller can tell from an empty table's 0.
int32_t cdmCountVariables(ORVACoreDataManager* cdm) {
    if (cdm == nullptr || !cdm->initialised) return -1;
    std::lock_guard guard(cdm->variableMutex);
    return cdm->variableCount;
}

namespace {

// Enters a key with its identifier record (or a zeroed one). The record is complete before the
// indexes can find it, all under the table's mutex, so a reader that found it sees it whole.
int addVariable(ORVACoreDataManager* cdm, const VariableKeyEntry* key, const CoreServiceIdentifierRecord* identifier) {
    if (cdm == nullptr || key == nullptr || !cdm->initialised) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    const std::string_view name = nameView(key->name);
    const std::string_view identifierName = nameView(key->identifierName);
    // The name must be non-empty, and both names must leave room for a terminator, since a view of
    // the full length means there was none. An empty identifier name is accepted.
    if (name.empty() || name.size() >= static_cast<size_t>(DATA_IDENTIFIER_NAME_LENGTH) ||
        identifierName.size() >= static_cast<size_t>(DATA_IDENTIFIER_NAME_LENGTH)) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    std::lock_guard guard(cdm->variableMutex);
    // A name that is already there gives 0 and the first record stays unchanged. That differs from
    // 1 for a new variable and -1 for a failure.
    if (cdm->variablesByName.find(name) != cdm->variablesByName.end()) return 0;
    if (cdm->variableCount >= cdm->variableCapacity) return -1;
    const int32_t slot = cdm->variableCount;
    VariableKeyEntry stored = *key;
    stored.slot = slot;
    VariableRecord& record = cdm->variables[static_cast<size_t>(slot)];
    record = VariableRecord{};
    record.slot = slot;
    if (identifier != nullptr) record.identifier = *identifier;
    try {
        cdm->variablesByName.emplace(std::string(name), slot);
        // A name already indexed keeps its first variable, as a sorted index finds the first.
        cdm->variablesByIdentifierName.emplace(std::string(identifierName), slot);
        cdm->variablesByIdentifierId.emplace(key->identifierId, slot);
    } catch (const std::bad_alloc&) {
        cdm->variablesByName.erase(std::string(name));
        cdm->variablesByIdentifierName.erase(std::string(identifierName));
        return -1;
    }
    // The count goes up last. Until then cdmGetVariableRecord does not hand out the slot, and a
    // failed attempt leaves the count as it was, so the next variable takes the same slot.
    cdm->variableKeys[static_cast<size_t>(slot)] = stored;
    ++cdm->variableCount;
    return 1;
}

}  // namespace

// Enters a variable without an identifier record. It can be found and counted, but
// cdmSubscribeVariable refuses it because it has no identifier row.
int cdmAddVariable(ORVACoreDataManager* cdm, const VariableKeyEntry* key) { return addVariable(cdm, key, nullptr); }

namespace {

// Step 2 of building the variable table for one identifier record.
int enterIdentifier(ORVACoreDataManager* cdm, const CoreServiceIdentifierRecord* record) {
    if (record->row == nullptr) return -1;
    VariableKeyEntry key{};
    memcpy(key.name, record->name, sizeof(key.name));
    key.identifierId = record->row->id;
    memcpy(key.identifierName, record->row->name, sizeof(key.identifierName));
    // Forces a terminator after the raw copy. Without it, a row name that fills the whole field
    // would make addVariable refuse the variable.
    key.identifierName[DATA_IDENTIFIER_NAME_LENGTH - 1] = '\0';
    return addVariable(cdm, &key, record);
}

}  // namespace

// Goes through the whole list even when an id is unknown. The result is that of the last id: 1
// when entered, 0 when its name was there already, -1 when unknown or refused. An empty list gives
// 0.
int cdmAddVariables(ORVACoreDataManager* cdm, const int32_t* identifierIds, int32_t count) {
    if (cdm == nullptr || count < 0 || (count > 0 && identifierIds == nullptr)) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        const CoreServiceIdentifierRecord* record = findCoreServiceIdentifierById(identifierIds[i]);
        result = record == nullptr ? -1 : enterIdentifier(cdm, record);
    }
    return result;
}

// Turns a variable's identifier into a subscription key, subscribes it and fills the manager's
// part of the record. The variable must have been entered with its identifier record before.
// Returns the subscription slot, or -1.
int32_t cdmSubscribeVariable(ORVACoreDataManager* cdm, const char* identifierName) {
    VariableRecord* variable = cdmFindVariableByIdentifier(cdm, identifierName);
    if (variable == nullptr || variable->identifier.row == nullptr || !cdm->subscriptionsReady) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    const DataIdentifierEntry* row = variable->identifier.row;
    // Rows of kind 3 and 4 get no subscription. cdmBuildVariableTable passes over the same two
    // kinds, so the two tests have to change together.
    if (row->kind == 3 || row->kind == 4) return -1;
    SubscriptionKey key{};
    memcpy(key.keyName, variable->identifier.name, sizeof(key.keyName));
    key.id = row->id;
    memcpy(key.name, row->name, sizeof(key.name));
    // The starting period, which stays in force unless getIdentifierModelInfo writes another one
    // through the pointer.
    int32_t period = 120000;
    const int32_t code = model::getIdentifierModelInfo(key.name, &period);
    // Held from the subscription until its fields are filled, so another thread that takes this
    // lock does not meet a record with its code and kind still unset. The unlock below is reached
    // on success and on failure.
    lockDataSubscriptionTable(&cdm->subscriptions);
    const int32_t slot = subscribeData(&cdm->subscriptions, &period, &key);
    auto* record = slot < 0 ? nullptr
                            : reinterpret_cast<CdmSubscriptionRecord*>(getSubscriptionRecord(&cdm->subscriptions, slot));
    if (record != nullptr) {
        record->code = code;
        record->word1 = -1;
        record->word2 = -1;
        record->identifierKind = row->kind;
        record->common.timeToLive = 0;
    }
    unlockDataSubscriptionTable(&cdm->subscriptions);
    return record == nullptr ? -1 : slot;
}

// Works in two passes over the base identifiers: first the variables are entered, then they are
// subscribed, because cdmSubscribeVariable looks its variable up by identifier name. The
// identifier lists must be built before they are counted.
int cdmBuildVariableTable(ORVACoreDataManager* cdm) {
    if (cdm == nullptr || !cdm->initialised) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    if (copyBuiltInIdentifiers() != 0 || buildCoreServiceIdentifiers() != 0) return -1;
    const int32_t n = countCoreServiceBaseIdentifiers();
    for (int32_t i = 0; i < n; ++i) {
        const CoreServiceIdentifierRecord* record = getCoreServiceBaseIdentifier(i);
        if (record != nullptr && record->row != nullptr) enterIdentifier(cdm, record);
    }
    // The result is that of the last subscription tried, its slot or -1. It stays -1 when no row
    // qualifies.
    int result = -1;
    for (int32_t i = 0; i < n; ++i) {
        const CoreServiceIdentifierRecord* record = getCoreServiceBaseIdentifier(i);
        if (record == nullptr || record->row == nullptr || record->row->kind == 3 || record->row->kind == 4) continue;
        result = cdmSubscribeVariable(cdm, record->row->name);
        if (result != -1 && cdmFindDataSubscription(cdm, record->row->name) == nullptr) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataManagerSource)
                << "PANIC: subscribe " << i << " [" << record->row->name << "] failed";
        }
    }
    return result;
}

// ---- patients ---------------------------------------------------------------------------------

int32_t cdmCreatePatient(ORVACoreDataManager* cdm, PatientPhysiologyRecord* physiology) {
    if (cdm == nullptr || !cdm->initialised) return PATIENT_NO_ID;
    // A null physiology makes a passive patient. It still takes a physiology slot below, because
    // its id is made from that slot.
    const int32_t kind = physiology != nullptr ? PATIENT_KIND_ACTIVE : PATIENT_KIND_PASSIVE;
    std::lock_guard guard(cdm->mutex);
    // Run before a slot is sought, so entries whose holders have let go since their patient's
    // destruction become available again.
    purgeLockEntries(cdm);
    const int32_t lockSlot = acquireLockEntry(cdm);
    if (lockSlot < 0) return PATIENT_NO_ID;
    const int32_t physiologySlot = cdm->physiologySlots.acquire();
    if (physiologySlot < 0) {
        releaseLockEntry(cdm, lockSlot);
        return PATIENT_NO_ID;
    }
    // The manager takes over the record when creation succeeds, and cdmDestroyPatient destroys it
    // later. On failure undo clears this pointer without destroying the record, which then remains
    // the caller's.
    cdm->physiology[static_cast<size_t>(physiologySlot)] = physiology;
    // Base 0x00050000 with physiology slot 3 gives id 0x00050003. The slot must fit in one byte,
    // which cdmInit ensures by limiting the capacity.
    const int32_t id = static_cast<int32_t>((static_cast<uint32_t>(cdm->idBase) & 0xFFFFFF00u) |
                                            static_cast<uint32_t>(physiologySlot));
    const int32_t slot = acquirePatientKey(cdm, lockSlot, id, kind);
    // Gives back what was taken so far and returns PATIENT_NO_ID. The flag tells whether cmpInit
    // succeeded, since cmpRelease is for a patient that was initialised.
    auto undo = [&](bool initialised) {
        if (initialised) cmpRelease(&cdm->patients[static_cast<size_t>(slot)]);
        releaseLockEntry(cdm, lockSlot);
        cdm->physiology[static_cast<size_t>(physiologySlot)] = nullptr;
        cdm->physiologySlots.release(physiologySlot);
        if (slot >= 0) releasePatientKey(cdm, slot);
        return PATIENT_NO_ID;
    };
    // Also covers -1. Key and lock entry must share the slot, because applyLock and
    // purgeLockEntries use one index for both tables.
    if (slot != lockSlot) return undo(false);
    CdmLockEntry& entry = cdm->locks[static_cast<size_t>(lockSlot)];
    {
        std::lock_guard waiters(cdm->waiterMutex);
        entry.id = id;
    }
    ORVACoreManagerPatient* patient = &cdm->patients[static_cast<size_t>(slot)];
    PatientCreationRecord record{};
    record.slot = slot;
    record.kind = kind;
    record.id = id;
    // A passive patient gets the limit 0, which cdmWatchSessions takes as no limit.
    record.maxSessionSeconds = kind == PATIENT_KIND_ACTIVE ? PATIENT_MAX_SESSION_SECONDS : 0.0f;
    record.valueCapacity = 0;
    record.cdm = cdm;
    if (cmpInit(patient, &record) != 0) return undo(false);
    // The chain ends at the first failure. The start comes last, so the patient has its
    // physiology, state and lock before it runs.
    if (cmpSetPhysiology(patient, physiology) != 0 || cmpSetState(patient, PATIENT_STATE_CREATED) != 0 ||
        cmpSetLock(patient, &entry.lock) != 0 || cmpStart(patient) != 0) {
        cmpStop(patient);
        return undo(true);
    }
    return id;
}

namespace {

// Creates the local mirror of a patient owned by another core service. It is entered in the table
// under cdm->mutex, and its agent is opened after the mutex is released. An id that is already in
// the table is returned as it is.
int32_t openRemotePatient(ORVACoreDataManager* cdm, int32_t id) {
    CoreDataManagerServices services{};
    int32_t slot = -1;
    ORVACoreManagerPatient* patient = nullptr;
    {
        std::lock_guard guard(cdm->mutex);
        services = cdm->services;
        if (services.openRemotePatientAgent == nullptr) return PATIENT_NO_ID;
        if (findPatientSlot(cdm, id) >= 0) return id;
        purgeLockEntries(cdm);
        const int32_t lockSlot = acquireLockEntry(cdm);
        if (lockSlot < 0) return PATIENT_NO_ID;
        slot = acquirePatientKey(cdm, lockSlot, id, PATIENT_KIND_REMOTE);
        if (slot != lockSlot) {
            // A remote patient takes no physiology slot, so the lock entry and the key are what
            // has to be given back.
            releaseLockEntry(cdm, lockSlot);
            if (slot >= 0) releasePatientKey(cdm, slot);
            return PATIENT_NO_ID;
        }
        CdmLockEntry& entry = cdm->locks[static_cast<size_t>(lockSlot)];
        {
            std::lock_guard waiters(cdm->waiterMutex);
            entry.id = id;
        }
        patient = &cdm->patients[static_cast<size_t>(slot)];
        PatientCreationRecord record{};
        record.slot = slot;
        record.kind = PATIENT_KIND_REMOTE;
        record.id = id;
        record.cdm = cdm;
        if (cmpInit(patient, &record) != 0) {
            releaseLockEntry(cdm, lockSlot);
            releasePatientKey(cdm, slot);
            return PATIENT_NO_ID;
        }
        cmpSetLock(patient, &entry.lock);
        cmpSetState(patient, PATIENT_STATE_CREATED);
    }
    // The upper 16 bits of the id name the owner: 0x00060003 belongs to base 0x00060000.
    const int32_t ownerIdBase = static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u);
    if (services.openRemotePatientAgent(services.context, cdm, ownerIdBase, id, slot, patient) != 0 ||
        cmpStart(patient) != 0) {
        // By now the mirror stands in the table and other threads can find it, so a failed opening
        // goes through the full destruction instead of a partial undo.
        cdmDestroyPatient(cdm, id);
        return PATIENT_NO_ID;
    }
    return id;
}

}  // namespace

int32_t cdmCreateRemotePatient(ORVACoreDataManager* cdm, int32_t id) {
    if (cdm == nullptr || !cdm->initialised || badId(id)) return PATIENT_NO_ID;
    // One opening per id at a time; the others wait for its end and then find its mirror.
    {
        std::unique_lock opening(cdm->openingMutex);
        cdm->opened.wait(opening, [&] {
            return std::find(cdm->opening.begin(), cdm->opening.end(), id) == cdm->opening.end();
        });
        // Added under the same hold as the wait above, so two callers for one id cannot both find
        // the list without it.
        cdm->opening.push_back(id);
    }
    const int32_t result = openRemotePatient(cdm, id);
    {
        std::lock_guard opening(cdm->openingMutex);
        cdm->opening.erase(std::find(cdm->opening.begin(), cdm->opening.end(), id));
    }
    // Wakes the waiters together because they may be waiting for different ids. Waking a single
    // one could pick a thread whose id is still being opened, and the thread this was meant for
    // would sleep on.
    cdm->opened.notify_all();
    return result;
}

// Stops and releases the patient, frees its slots and then destroys its physiology. An id that is
// not in the tables gives 0, so a second call does no harm. It does not take the patient's lock
// itself; the caller of a stop holds it.
int cdmDestroyPatient(ORVACoreDataManager* cdm, int32_t id) {
    if (cdm == nullptr || badId(id) || !cdm->initialised) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    int result = 0;
    PatientPhysiologyRecord* physiology = nullptr;
    std::lock_guard guard(cdm->mutex);
    const int32_t slot = findPatientSlot(cdm, id);
    if (slot >= 0) {
        ORVACoreManagerPatient* patient = &cdm->patients[static_cast<size_t>(slot)];
        result |= cmpStop(patient);
        result |= cmpRelease(patient);
        releasePatientKey(cdm, slot);
        // An entry that is still waited on or held (the caller of a stop holds it exclusively)
        // stays until a later purge; that is not a failure of the destruction.
        releaseLockEntry(cdm, slot);
    }
    // Looked at separately from the patient's own slot. The physiology goes after the patient was
    // stopped and released above, so its thread no longer uses the record.
    if (cdmIsLocalPatientId(cdm, id)) {
        const int32_t physiologySlot = id & 0xFF;
        if (physiologySlot < cdm->physiologyCapacity && cdm->physiologySlots.used[static_cast<size_t>(physiologySlot)] != 0) {
            physiology = cdm->physiology[static_cast<size_t>(physiologySlot)];
            cdm->physiology[static_cast<size_t>(physiologySlot)] = nullptr;
            if (physiology != nullptr) result |= model::destroyPatient(physiology);
            cdm->physiologySlots.release(physiologySlot);
        }
    }
    return result;
}

// Stops a patient of this core service and destroys it. The caller holds the patient's exclusive
// lock and releases it afterwards, which applyLock allows although the patient is gone. The
// request header is not used. Remote and unknown ids give -1.
int cdmStopLocalPatient(ORVACoreDataManager* cdm, const CSRequestHeader*, int32_t id) {
    if (cdm == nullptr || badId(id)) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    if (!cdmIsLocalPatientId(cdm, id)) return -1;
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    if (patient == nullptr) return -1;
    // A patient already marked as stopped gives 0 and is not destroyed from here a second time.
    if (cmpGetState(patient) == PATIENT_STATE_STOPPED) return 0;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    int result = 0;
    if (physiology != nullptr) {
        result = model::stopPatient(physiology);
        // A failed stop of the model leaves the state unchanged, but the patient is still
        // destroyed below and the failure stays in the result.
        if (result == 0) cmpSetState(patient, PATIENT_STATE_STOPPED);
    } else {
        cmpSetState(patient, PATIENT_STATE_STOPPED);
    }
    // The change is signalled before the destruction, while the patient still exists.
    cmpSignalDataChange(patient);
    return result | cdmDestroyPatient(cdm, id);
}

// ---- locks ------------------------------------------------------------------------------------

int cdmReadLockPatient(ORVACoreDataManager* cdm, int32_t id) { return applyLock(cdm, id, LockOp::ReadLock); }
int cdmReadUnlockPatient(ORVACoreDataManager* cdm, int32_t id) { return applyLock(cdm, id, LockOp::ReadUnlock); }
// Blocks until the lock is granted, without holding the manager's mutex. A patient that is found
// but has no lock entry succeeds at once, and an unknown id gives -1.
int cdmWriteLockPatient(ORVACoreDataManager* cdm, int32_t id) { return applyLock(cdm, id, LockOp::WriteLock); }
// Must run on the thread that took the exclusive lock, since applyLock compares thread ids.
// Another thread gets -1 and the lock stays held.
int cdmWriteUnlockPatient(ORVACoreDataManager* cdm, int32_t id) { return applyLock(cdm, id, LockOp::WriteUnlock); }

// Counts the threads inside applyLock for this id. That covers those blocked on the lock and, for
// a moment, those just releasing it, but not a thread that already holds it.
int32_t cdmCountLockWaiters(ORVACoreDataManager* cdm, int32_t id) {
    if (cdm == nullptr) return 0;
    std::lock_guard waiters(cdm->waiterMutex);
    auto it = cdm->waiters.find(id);
    return it == cdm->waiters.end() ? 0 : it->second;
}

bool cdmApplyObjectLock(ORVACoreDataManager* cdm, const PatientLockRequest* request, const CSRequestHeader* header) {
    if (cdm == nullptr || request == nullptr || header == nullptr) return false;
    // Phase 0, mode 0 or no patient id means that the request needs no lock, which counts as
    // success.
    if (request->phase == 0 || request->mode == 0 || request->id == PATIENT_NO_ID) return true;
    int result = -1;
    if (request->phase == PATIENT_LOCK && request->mode == PATIENT_LOCK_SHARED) {
        result = cdmReadLockPatient(cdm, request->id);
    } else if (request->phase == PATIENT_LOCK && request->mode == PATIENT_LOCK_EXCLUSIVE) {
        result = cdmWriteLockPatient(cdm, request->id);
    } else if (request->phase == PATIENT_UNLOCK && request->mode == PATIENT_LOCK_SHARED) {
        result = cdmReadUnlockPatient(cdm, request->id);
    } else if (request->phase == PATIENT_UNLOCK && request->mode == PATIENT_LOCK_EXCLUSIVE) {
        result = cdmWriteUnlockPatient(cdm, request->id);
    } else {
        return false;
    }
    // A patient without a lock entry gives 0 for a lock call and so counts as locked. Combinations
    // of phase and mode not listed above were answered with false already.
    return result != -1;
}

// Prepares a request with phase 0, for which cdmApplyObjectLock does nothing until a phase is set.
// The context keeps the header's pointer, so the header has to outlive it.
void initCSLockContext(CSLockContext* context, const CSRequestHeader* header, int32_t id, int32_t mode) {
    if (context == nullptr || header == nullptr) return;
    context->header = header;
    context->request = PatientLockRequest{id, 0, mode};
}

// Copies the address and sets the value from the third argument. When that is null the new value
// is 0, not the source's value.
void copyCSRequestHeader(CSRequestHeader* destination, const CSRequestHeader* source, const uint32_t* value) {
    if (destination == nullptr || source == nullptr) return;
    memset(&destination->address, 0xFF, sizeof(destination->address));
    destination->address = source->address;
    destination->value = value != nullptr ? *value : 0;
}

// ---- times of stopped patients -----------------------------------------------------------------

uint32_t cdmCountPatientStart(ORVACoreDataManager* cdm, int32_t id, ORVACoreManagerPatient* patient) {
    if (cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return 0;
    }
    std::lock_guard<std::mutex> guard(cdm->stoppedTimesLock);
    // Numbers the starts of an id from 1 upwards, so a life of 0 means that no start was counted.
    // When an id is used a second time its patient gets life 2, which keeps the remembered times
    // of the two apart.
    const uint32_t life = ++cdm->startsAnnounced[id];
    if (patient != nullptr) patient->life.store(life);
    return life;
}

// Saves a patient's last times under its id and life, so they can be asked for after it is
// destroyed. It has to run while the patient's values can still be read.
int cdmRememberStoppedPatientTimes(ORVACoreDataManager* cdm, ORVACoreManagerPatient* patient) {
    if (cdm == nullptr || patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    // No start heard of, no life to find it by: nobody asks for the times of such a patient, and
    // kept under the id's last life it would hide that life's own.
    const uint32_t life = patient->life.load();
    if (life == 0) return 0;
    // The first place is the system time and the second PATIENT_TIME. An unknown variable, a
    // failed read or a value that is not finite leaves 0 in its place.
    const int32_t indexes[2] = {patient->systemTimeIndex, cmpFindVariableIndex(patient, "PATIENT_TIME")};
    std::array<float, 2> times{0.0f, 0.0f};
    for (int i = 0; i < 2; ++i) {
        float v = 0.0f;
        if (indexes[i] >= 0 && cmpReadValues(patient, 1, &indexes[i], &v, nullptr, nullptr) == 0 && std::isfinite(v))
            times[static_cast<size_t>(i)] = v;
    }
    const int32_t id = patient->id;
    std::lock_guard<std::mutex> guard(cdm->stoppedTimesLock);
    auto& kept = cdm->stoppedTimes;
    // Removes an earlier entry of the same id and life, so calling this twice replaces the times
    // instead of keeping two sets.
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [id, life](const auto& e) { return e.id == id && e.life == life; }),
               kept.end());
    // Drops the oldest entry when the list is full, so the list does not grow with the number of
    // patients stopped.
    if (kept.size() >= CDM_STOPPED_TIMES_KEPT) kept.pop_front();
    kept.push_back({id, life, times});
    return 0;
}

// Finds the times by id and life together, because ids are used again. Returns -1 when they were
// not kept or were pushed out by newer ones, and then leaves the caller's array unchanged.
int cdmStoppedPatientTimes(ORVACoreDataManager* cdm, int32_t id, uint32_t life, float times[2]) {
    if (cdm == nullptr || times == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(cdm->stoppedTimesLock);
    for (const auto& e : cdm->stoppedTimes) {
        if (e.id != id || e.life != life) continue;
        times[0] = e.times[0];
        times[1] = e.times[1];
        return 0;
    }
    return -1;
}

// ---- watcher ----------------------------------------------------------------------------------

void cdmWatchSessions(ORVACoreDataManager* cdm) {
    if (cdm == nullptr || !cdm->initialised) return;
    std::unique_lock guard(cdm->mutex);
    // Read once at the start. A patient created in a new slot during this pass is checked at the
    // next one.
    const int32_t n = cdm->patientSlots.everUsed;
    for (int32_t s = 0; s < n; ++s) {
        if (!cdm->patientKeys[static_cast<size_t>(s)].used) continue;
        ORVACoreManagerPatient* patient = &cdm->patients[static_cast<size_t>(s)];
        const float limit = patient->maxSessionSeconds;
        double t = 0.0;
        const int32_t index = cmpFindVariableIndex(patient, "PATIENT_TIME");
        float ms = 0.0f;
        // The variable is in milliseconds and the limit in seconds: 3600000 becomes 3600. If the
        // time cannot be read, t stays 0 and the patient is not stopped.
        if (index >= 0 && cmpReadValues(patient, 1, &index, &ms, nullptr, nullptr) == 0) t = ms / 1000.0;
        // Written as negated comparisons so that a limit or time that is not a number counts as
        // not expired. A limit of 0 switches the check off.
        if (!(limit > 0.0f) || !(t >= limit)) continue;
        const int32_t id = patient->id;
        CoreDataManagerServices services = cdm->services;
        // The mutex is let go before the stop, because cdmWriteLockPatient may wait for a holder
        // that needs it to unlock. The id and the service functions were copied first, since the
        // slot may change from here on.
        guard.unlock();
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataManagerSource) << "Patient stopped because maximum session time reached ("
                                                 << static_cast<int64_t>(limit) << " seconds).";
        // Both address triples {0, none, none}, value 0.
        CSRequestHeader header{};
        header.address = AddressBlock{{0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}};
        header.value = 0;
        // Stopping destroys the patient: like every other caller of stop, hold its exclusive lock.
        if (cdmWriteLockPatient(cdm, id) == 0) {
            auto stop = services.stopPatient != nullptr ? services.stopPatient : cdmStopLocalPatient;
            stop(cdm, &header, id);
            // Works although the stop has destroyed the patient: applyLock finds the kept entry by
            // id and by this thread.
            cdmWriteUnlockPatient(cdm, id);
        }
        // The scan goes on with the next slot. The slot count does not shrink, and the key is
        // tested afresh for the next slot, so changes made during the stop do no harm.
        guard.lock();
    }
}

int cdmStartSessionWatcher(ORVACoreDataManager* cdm) {
    if (cdm == nullptr || !cdm->initialised) {
        CS_ARGCHECK_TRACE(kCoreDataManagerSource);
        return -1;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kCoreDataManagerSource) << "Starting up Core Data Manager expired session watcher";
    // A watcher that is already running is kept and the call succeeds, so there is one thread per
    // manager.
    if (cdm->watcher.joinable()) return 0;
    try {
        // The std::thread constructor throws std::system_error when no thread can be created. It
        // is caught here and becomes -1, and the manager goes on without a session limit check.
        cdm->watcher = std::thread(watcherThread, cdm);
    } catch (const std::system_error&) {
        CSLOG(com_kelmo::CSLOG_ERROR, kCoreDataManagerSource) << "Unable to create Core Data Manager watch thread";
        return -1;
    }
    return 0;
}
