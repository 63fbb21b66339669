// ORVADataSubscription (log source "ORVADataSubscription"): the variables one party has
// subscribed, one record per variable, found by handle, id, name or key name, and sorted into
// update groups by update period so that a periodic worker visits only the groups due at its
// tick.
//
// A subscription request is a SubscriptionKey {handle 0, key name, id, name}. The handle given
// back is the record's slot in the records table; handles are reused after an unsubscribe.
// A table of kind 0 moves a repeated subscription to the newly requested period; kind 1 moves
// it only to a faster one. A table without update groups records the requested period as is.
//
// Update groups are owner-shaped: the table keeps them in a sorted array ordered by period and
// leaves their contents to four callbacks from the settings (the core service's kinds are in
// ORVACoreServiceDataSubscription.h). Every group starts with the UpdateGroup fields.
//
// Concurrency: subscribe, unsubscribe, group changes, set timer and the look-ups by key name,
// id and name hold the table's recursive mutex (also the records table's lock). The pointers
// they return stay valid only while the caller holds the mutex (lockDataSubscriptionTable) and
// no subscription moves the records: an owner that uses a record, walks the groups or changes
// group words holds the mutex around that use. Group operations take no lock of their own; the
// callbacks run under the table's mutex.
#pragma once

#include "ORVAArray.h"
#include "ORVAResourcePool.h"
#include "ORVASync.h"
#include "Scheduler.h"

#include <climits>
#include <cstdint>

constexpr int32_t SUBSCRIPTION_NAME_LENGTH = 32;       // characters, a NUL included when shorter
constexpr int32_t SUBSCRIPTION_NO_ID = INT32_MAX;       // "no id" in keys and records
constexpr int32_t SUBSCRIPTION_MAX_RECORDS = 2048;      // records a table can ever hold
constexpr int32_t SUBSCRIPTION_STATE_NEW = 5;           // state of a new record
constexpr int32_t SUBSCRIPTION_DEFAULT_CAPACITY = 256;
constexpr int32_t SUBSCRIPTION_DEFAULT_GROUPS = 32;

// Key of a record and form of a request. Names need not be NUL-terminated when 32 characters
// long; an empty name has a NUL first.
struct SubscriptionKey {
    int32_t handle;  // 0 in a request; the record's handle in the indexes
    char keyName[SUBSCRIPTION_NAME_LENGTH];
    int32_t id;      // SUBSCRIPTION_NO_ID for none
    char name[SUBSCRIPTION_NAME_LENGTH];
};

// The common part of every record; owner fields follow it (record size from the settings).
struct SubscriptionRecord {
    int32_t timeToLive;  // INT32_MAX
    int32_t handle;
    int32_t id;
    char name[SUBSCRIPTION_NAME_LENGTH];
    char keyName[SUBSCRIPTION_NAME_LENGTH];
    int32_t ownerWord;   // never touched by the table
    int32_t state;       // SUBSCRIPTION_STATE_NEW at creation; owners may reuse it
    int32_t period;      // µs: the period of its update group (the requested one without groups)
};
static_assert(sizeof(SubscriptionRecord) == 88, "the common record part is 88 bytes");

// Static rows from which owners add their groups.
struct UpdateGroupRow {
    int32_t index;
    int32_t period;     // µs, >= 0; 0 is never due
    int32_t groupFlag;  // must equal the table's group flag
};

// Kinds of update group (the table's group flag).
enum UpdateGroupKind : int32_t {
    UPDATE_GROUP_VALUE = 0,    // words A (int) and B (float) per handle
    UPDATE_GROUP_PENDING = 1,  // words A (int), B (float) and C (int flag 0..4) per handle
};

// The three words of a pending-kind group for one handle.
struct UpdateGroupWords {
    int32_t a;
    float b;
    int32_t c;
};

struct UpdateGroup;

struct UpdateGroupInit {
    int32_t groupFlag;  // 0 or 1
    int32_t index;
    int32_t period;     // µs
    int32_t capacity;   // handles; 0 or less gives 128
};

// Word arrays are parallel to the handle array: position i of each belongs to the i-th handle
// in ascending handle order. An add inserts zeroed words for the handle; owners set them after.
// Operations return 0 or -1; a failed add leaves the group as it was.
struct UpdateGroup {
    int32_t index;          // the row's index; -1 after release
    int32_t period;         // µs
    int32_t groupFlag;      // UpdateGroupKind
    ORVASortedArray handles;  // int32 handles, ascending
    int32_t divisor;        // period / timer period; -1 until a timer is set, 0 never due
    SchedulerTimer* timer;  // the owner's timer, not owned
    ORVAArray wordsA;       // int32 per handle
    ORVAArray wordsB;       // float per handle
    ORVAArray wordsC;       // int32 per handle (pending kind only)

    int (*add)(UpdateGroup* group, int32_t handle);
    int (*remove)(UpdateGroup* group, int32_t handle);
    // Pending kind: {A, B, C}; value kind: C is ignored.
    int (*setWords)(UpdateGroup* group, int32_t handle, const UpdateGroupWords* words);
    // Pending kind only (null for the value kind).
    int (*getWords)(UpdateGroup* group, int32_t handle, UpdateGroupWords* out);
    int (*setFlag)(UpdateGroup* group, int32_t handle, int32_t value);  // 0..4; others refused
};

// True when a group takes part in tick `tick` of its timer: its divisor is above 0 and divides
// the tick count (period 0, and a group without timer, are never due).
inline bool updateGroupDue(const UpdateGroup* group, uint32_t tick) {
    return group != nullptr && group->divisor > 0 && tick % static_cast<uint32_t>(group->divisor) == 0;
}
// Whether the group fell due on any tick after `after` up to and including `tick`: the last
// multiple of the divisor at or below `tick` lies after `after`. A worker that wakes late uses
// it to serve every group that fell due meanwhile once.
inline bool updateGroupDueSince(const UpdateGroup* group, uint32_t after, uint32_t tick) {
    if (group == nullptr || group->divisor <= 0) return false;
    const uint32_t elapsed = tick - after;
    return elapsed != 0 && tick % static_cast<uint32_t>(group->divisor) < elapsed;
}

typedef int (*UpdateGroupInitFunction)(UpdateGroup* group, const UpdateGroupInit* init);
typedef int (*UpdateGroupReleaseFunction)(UpdateGroup* group);
typedef int (*UpdateGroupVariableFunction)(UpdateGroup* group, int32_t handle);

struct DataSubscriptionSettings {
    int32_t groupFlag;       // UpdateGroupKind of every group of this table
    int32_t recordSize;      // bytes; smaller than 88 gives 88
    int32_t kind;            // 0 or 1
    int32_t capacity;        // records; 0 or less gives 256, at most 2048
    int32_t groupCapacity;   // update groups; negative gives 32, 0 a table without groups
    int32_t groupEntrySize;  // bytes per group; smaller than sizeof(UpdateGroup) gives that size
    UpdateGroupInitFunction initGroup;
    UpdateGroupReleaseFunction releaseGroup;
    UpdateGroupVariableFunction addVariable;
    UpdateGroupVariableFunction removeVariable;
};

struct DataSubscriptionTable {
    int32_t kind;
    ORVAResourceTable records;  // SubscriptionKey keys ordered by key name (by id when empty)
    int32_t groupFlag;
    ORVASortedArray groups;     // UpdateGroup-headed entries ordered by period
    int32_t groupCapacity;      // the group array never holds more
    UpdateGroupInitFunction initGroup;
    UpdateGroupReleaseFunction releaseGroup;
    UpdateGroupVariableFunction addVariable;
    UpdateGroupVariableFunction removeVariable;
    ORVASortedArray idIndex;    // SubscriptionKey by id (by name when both ids are none)
    ORVASortedArray nameIndex;  // SubscriptionKey by name (by id when the name is empty)
    ORVARecursiveMutex mutex;

    // Installed by initCoreServiceDataSubscription; each calls the function of the same role.
    int32_t (*subscribe)(DataSubscriptionTable* table, int32_t* period, const SubscriptionKey* request);
    int (*unsubscribe)(DataSubscriptionTable* table, const SubscriptionKey* request);
    int (*setTimer)(DataSubscriptionTable* table, SchedulerTimer* timer);
    int (*addGroup)(DataSubscriptionTable* table, const UpdateGroupRow* row);
    int (*removeGroup)(DataSubscriptionTable* table, int32_t period);
    UpdateGroup* (*findGroupByPeriod)(DataSubscriptionTable* table, int32_t period);
    SubscriptionRecord* (*recordByHandle)(DataSubscriptionTable* table, int32_t handle);
    SubscriptionRecord* (*recordByKeyName)(DataSubscriptionTable* table, const char* keyName);
    SubscriptionRecord* (*recordById)(DataSubscriptionTable* table, int32_t id);
    SubscriptionRecord* (*recordByName)(DataSubscriptionTable* table, const char* name);
};

// 0, or -1 (a kind other than 0 or 1, a missing pointer, a part that
// cannot be made; what was made is undone).
int initDataSubscriptionTable(DataSubscriptionTable* table, const DataSubscriptionSettings* settings);
// Releases every group (release callback), the records, the indexes and the mutex; OR of the
// results. No other thread may be using the table.
int releaseDataSubscriptionTable(DataSubscriptionTable* table);

// The handle, or -1 (insufficient or conflicting request, table full, no group would take it).
// `period` holds the requested µs on entry and the granted µs on success.
int32_t subscribeData(DataSubscriptionTable* table, int32_t* period, const SubscriptionKey* request);
// 0, or -1 when the request is insufficient, conflicting or names no record (or a step failed).
int unsubscribeData(DataSubscriptionTable* table, const SubscriptionKey* request);
// Installs the timer (period above 0) in every group: divisor := group period / timer period.
int setDataSubscriptionTimer(DataSubscriptionTable* table, SchedulerTimer* timer);
// 1 added, 0 a group with that period exists, -1.
int addUpdateGroup(DataSubscriptionTable* table, const UpdateGroupRow* row);
// 0, -1 when no group has that period. The handles it held keep their records.
int removeUpdateGroup(DataSubscriptionTable* table, int32_t period);
UpdateGroup* findUpdateGroupByPeriod(DataSubscriptionTable* table, int32_t period);
int32_t countUpdateGroups(DataSubscriptionTable* table);
UpdateGroup* getUpdateGroupAt(DataSubscriptionTable* table, int32_t index);
SubscriptionRecord* getSubscriptionRecord(DataSubscriptionTable* table, int32_t handle);
// Texts of more than 32 characters, and empty ones, find nothing.
SubscriptionRecord* findSubscriptionByKeyName(DataSubscriptionTable* table, const char* keyName);
SubscriptionRecord* findSubscriptionById(DataSubscriptionTable* table, int32_t id);
SubscriptionRecord* findSubscriptionByName(DataSubscriptionTable* table, const char* name);
// 1 found (handle written), 0 not found, -1 conflicting or insufficient request.
int findDataSubscription(int32_t* handle, const SubscriptionKey* request, DataSubscriptionTable* table);
int lockDataSubscriptionTable(DataSubscriptionTable* table);
int unlockDataSubscriptionTable(DataSubscriptionTable* table);

// Copies a text of at most 32 characters into a name field (NUL-padded); -1 when longer.
int setSubscriptionName(char (&field)[SUBSCRIPTION_NAME_LENGTH], const char* text);
