/*
 * Keeps a float and two integer attributes for each numbered slot in three parallel arrays, with a
 * resource pool choosing the slot numbers. A store must be created before use; adding a slot then
 * extends all three arrays together, and later reads and writes address them by that number. Add,
 * set and get each take the store's recursive mutex themselves, so a thread already holding it
 * through the lock call can still use them. Creation and destruction take no lock.
 */
#include "ORVAPatientDataStorage.h"

#include "CSLog.h"
#include "RecursiveMutexGuard.h"

namespace {

constexpr const char* kPatientDataStorageSource = "ORVAPatientDataStorage";

// A null mutex marks a store that is zeroed: its creation failed or it was destroyed. The test
// reads the struct, so it must be zero-initialised or have been through creation first.
bool usable(const PatientDataStorage* store) { return store != nullptr && store->mutex != nullptr; }

// Call with the mutex held, since an add changes the counts. With three slots handed out, 0 to 2
// pass and 3 fails.
bool validSlot(const PatientDataStorage* store, int32_t slot) {
    return slot >= 0 && slot < store->values.count && slot < store->flags.count && slot < store->tags.count;
}

// Gives a slot back after a failed add: its attributes return to those of a new slot.
void returnSlot(PatientDataStorage* store, int32_t slot) {
    const int32_t flag = PATIENT_DATA_NEW_FLAG;
    const int32_t tag = PATIENT_DATA_NEW_TAG;
    if (slot < store->flags.count) store->flags.set(&store->flags, slot, &flag);
    if (slot < store->tags.count) store->tags.set(&store->tags, slot, &tag);
    store->slots.release(&store->slots, slot);
}

// A part's function pointer tells whether it was made, so this works on a half-built store. The
// mutex is left alone.
void freeParts(PatientDataStorage* store) {
    if (store->values.insert != nullptr) freeORVAArray(&store->values);
    if (store->slots.acquire != nullptr) freeORVAResourcePool(&store->slots);
    if (store->flags.insert != nullptr) freeORVAArray(&store->flags);
    if (store->tags.insert != nullptr) freeORVAArray(&store->tags);
}

}  // namespace

int createPatientDataStorage(PatientDataStorage* store, int32_t n) {
    if (store == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataStorageSource);
        return -1;
    }
    if (n <= 0) return -1;
    *store = PatientDataStorage{};
    // The chain stops at the first failure, leaving later parts zeroed so that freeParts skips
    // them. The struct was overwritten just before, so creating over a live store would lose its
    // parts.
    bool made = initORVAArrayOf<float>(&store->values, n, 0) == 0 &&
                initORVAResourcePool(&store->slots, n, 0, n, sizeof(int32_t)) == 0 &&
                initORVAArrayOf<int32_t>(&store->flags, n, 0) == 0 &&
                initORVAArrayOf<int32_t>(&store->tags, n, 0) == 0;
    // A null mutex counts as failure even when the call reports success, because usable() would
    // refuse the store afterwards.
    if (made && (initORVARecursiveMutex(&store->mutex) != 0 || store->mutex == nullptr)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kPatientDataStorageSource) << "Unable to create the storage mutex";
        made = false;
    }
    if (!made) {
        freeParts(store);
        *store = PatientDataStorage{};
        return -1;
    }
    return 0;
}

int destroyPatientDataStorage(PatientDataStorage* store) {
    if (store == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataStorageSource);
        return -1;
    }
    int result = 0;
    if (store->values.insert != nullptr) result |= freeORVAArray(&store->values);
    if (store->slots.acquire != nullptr) result |= freeORVAResourcePool(&store->slots);
    if (store->flags.insert != nullptr) result |= freeORVAArray(&store->flags);
    if (store->tags.insert != nullptr) result |= freeORVAArray(&store->tags);
    // Here 0 means failure, unlike the mutex's init call, where 0 is success.
    if (store->mutex != nullptr && destroyORVARecursiveMutex(&store->mutex) == 0) result = -1;
    *store = PatientDataStorage{};
    return result;
}

int32_t addPatientDataStorageSlot(PatientDataStorage* store, const float* initial) {
    if (!usable(store) || initial == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataStorageSource);
        return -1;
    }
    RecursiveMutexGuard guard(&store->mutex);
    if (!guard.ok()) return -1;
    const int32_t count = store->values.count;
    // Checked before a slot is acquired, so there is nothing to give back on this exit.
    if (store->flags.count != count || store->tags.count != count) return -1;
    const int32_t slot = store->slots.acquire(&store->slots);
    if (slot < 0) return -1;
    // The next unused number: with count 3, slot 3 is appended at index 3 of each array. A failed
    // insert undoes the earlier ones, keeping the counts equal.
    if (slot == count) {
        const int32_t flag = PATIENT_DATA_NEW_FLAG;
        const int32_t tag = PATIENT_DATA_NEW_TAG;
        if (store->flags.insert(&store->flags, -1, &flag) != 0) {
            store->slots.release(&store->slots, slot);
            return -1;
        }
        if (store->tags.insert(&store->tags, -1, &tag) != 0) {
            store->flags.remove(&store->flags, -1);
            store->slots.release(&store->slots, slot);
            return -1;
        }
        if (store->values.insert(&store->values, -1, initial) != 0) {
            store->tags.remove(&store->tags, -1);
            store->flags.remove(&store->flags, -1);
            // Once both removals succeed the counts equal the slot again, so returnSlot skips the
            // resets and only releases the number.
            returnSlot(store, slot);
            return -1;
        }
        return slot;
    }
    if (slot < count) {
        // A slot given back after a failed add: its attributes were reset then.
        store->values.set(&store->values, slot, initial);
        return slot;
    }
    // A slot above the count cannot be appended: with count 3, slot 5 would land at index 3.
    store->slots.release(&store->slots, slot);
    return -1;
}

int setPatientDataStorageSlot(PatientDataStorage* store, int32_t slot, float value, int32_t flag, int32_t tag) {
    if (!usable(store)) {
        CS_ARGCHECK_TRACE(kPatientDataStorageSource);
        return -1;
    }
    RecursiveMutexGuard guard(&store->mutex);
    if (!guard.ok() || !validSlot(store, slot)) return -1;
    if (flag >= 0) store->flags.set(&store->flags, slot, &flag);
    // The limit differs from the flag's because -1 is itself a valid tag, that of a new slot.
    // Passing flag -1 and tag -2 changes only the value.
    if (tag >= -1) store->tags.set(&store->tags, slot, &tag);
    return store->values.set(&store->values, slot, &value);
}

int getPatientDataStorageValue(PatientDataStorage* store, int32_t slot, float* value, PatientDataAttributes* attributes) {
    if (!usable(store) || value == nullptr) {
        CS_ARGCHECK_TRACE(kPatientDataStorageSource);
        return -1;
    }
    RecursiveMutexGuard guard(&store->mutex);
    // Value and attributes are read under one hold, so they belong to the same write.
    if (!guard.ok() || !validSlot(store, slot)) return -1;
    *value = *orvaArrayAt<float>(&store->values, slot);
    if (attributes != nullptr) {
        attributes->flag = *orvaArrayAt<int32_t>(&store->flags, slot);
        attributes->tag = *orvaArrayAt<int32_t>(&store->tags, slot);
    }
    return 0;
}

int lockPatientDataStorage(PatientDataStorage* store) {
    if (!usable(store)) {
        CS_ARGCHECK_TRACE(kPatientDataStorageSource);
        return -1;
    }
    return lockORVARecursiveMutex(&store->mutex) == -1 ? -1 : 0;
}

int unlockPatientDataStorage(PatientDataStorage* store) {
    if (!usable(store)) {
        CS_ARGCHECK_TRACE(kPatientDataStorageSource);
        return -1;
    }
    // The unlock call reports failure as 0, so its result is inverted to this file's 0 or -1.
    return unlockORVARecursiveMutex(&store->mutex) != 0 ? 0 : -1;
}
