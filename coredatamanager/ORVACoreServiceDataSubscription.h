// ORVACoreServiceDataSubscription: the core service's subscription tables. It completes a
// DataSubscriptionTable with its ten operations and provides the two update-group kinds the
// core service's owners install through the settings (the patient object uses the value kind,
// the patient data controller the pending kind):
//   value kind (flag 0):   per handle word A (int) and word B (float)
//   pending kind (flag 1): per handle words A (int), B (float) and C (int flag 0..4)
// The word arrays stay parallel to the handle array on every add and remove: a failed add
// removes what it inserted, so position i of every array belongs to the i-th handle.
//
// Group operations take no lock; their callers hold the table's mutex (ORVADataSubscription.h).
#pragma once

#include "ORVADataSubscription.h"

constexpr int32_t UPDATE_GROUP_DEFAULT_CAPACITY = 128;
constexpr int32_t UPDATE_GROUP_MAX_FLAG = 4;  // highest value set flag accepts

// initDataSubscriptionTable, then the ten operations; the result of the initialisation.
int initCoreServiceDataSubscription(DataSubscriptionTable* table, const DataSubscriptionSettings* settings);
// releaseDataSubscriptionTable, then clears the ten operations.
int releaseCoreServiceDataSubscription(DataSubscriptionTable* table);

// The four update-group callbacks of the settings.
// Fills index, period and flag, builds the handle and word arrays (capacity 0 or less: 128,
// growing by half) and installs the kind's operations; divisor -1, no timer. A failure frees
// what was made. 0 or -1 (flag other than 0 or 1).
int initUpdateGroup(UpdateGroup* group, const UpdateGroupInit* init);
// Frees the arrays and clears the group: index -1, divisor -1, no timer, no operations.
int releaseUpdateGroup(UpdateGroup* group);
int addGroupVariable(UpdateGroup* group, int32_t handle);     // handle >= 0
int removeGroupVariable(UpdateGroup* group, int32_t handle);  // handle >= 0

// Number of handles in a group (-1 for a null or released group).
int32_t countGroupVariables(const UpdateGroup* group);
