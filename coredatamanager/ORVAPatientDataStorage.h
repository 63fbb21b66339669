// ORVAPatientDataStorage (log source "ORVAPatientDataStorage"): a fixed-capacity store of float
// values in numbered slots, each with two integer attributes, under one recursive mutex.
//
// The patient object keeps its variables' values in such stores and addresses a value by store
// and slot; it puts the value's change flag (0 none, 1 changed, 2 forced) in the first attribute
// and a source tag in the second. Slots are handed out 0, 1, 2, ... and live as long as the
// store. The three arrays never grow, so their data pointers are stable for the store's life:
// an owner that hands them to a batch exchange holds lockPatientDataStorage around it.
//
// Invariant: values, flags and tags hold the same count, the number of slots handed out; slot s
// is valid when s < count.
#pragma once

#include "ORVAArray.h"
#include "ORVAResourcePool.h"
#include "ORVASync.h"

#include <cstdint>

constexpr int32_t PATIENT_DATA_NEW_FLAG = 0;
constexpr int32_t PATIENT_DATA_NEW_TAG = -1;

struct PatientDataStorage {
    ORVAArray values;         // float per slot
    ORVAResourcePool slots;   // hands out slot numbers 0 .. n-1
    ORVAArray flags;          // int32 per slot, first attribute
    ORVAArray tags;           // int32 per slot, second attribute
    ORVARecursiveMutex mutex;
};

// The attributes of one slot, as getPatientDataStorageValue hands them out.
struct PatientDataAttributes {
    int32_t flag;
    int32_t tag;
};

// Every operation gives -1 for a missing store or pointer (with the argument trace).
// 0; -1 when n is not above 0 or a part cannot be made (the parts made are freed).
int createPatientDataStorage(PatientDataStorage* store, int32_t n);
// Frees every part and closes the mutex; OR of the results. No other thread may use the store.
int destroyPatientDataStorage(PatientDataStorage* store);
// The new slot (value = *initial, flag 0, tag -1), or -1 when all n slots are handed out.
int32_t addPatientDataStorageSlot(PatientDataStorage* store, const float* initial);
// flag >= 0 replaces the flag (a negative flag keeps it); tag >= -1 replaces the tag (below -1
// keeps it); the value is always written. -1 for a slot not below the count.
int setPatientDataStorageSlot(PatientDataStorage* store, int32_t slot, float value, int32_t flag, int32_t tag);
// `attributes` may be null.
int getPatientDataStorageValue(PatientDataStorage* store, int32_t slot, float* value, PatientDataAttributes* attributes);
int lockPatientDataStorage(PatientDataStorage* store);
int unlockPatientDataStorage(PatientDataStorage* store);
