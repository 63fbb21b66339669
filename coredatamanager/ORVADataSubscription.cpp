/*
 * Keeps data subscriptions that can be found by key name, id or name, and places each one in the
 * update group that suits its requested period. A subscribe request is first looked up: a hit only
 * changes the period, and a miss creates a record, two index entries and a group membership,
 * undone together if a step fails. The handle from the record table ties these parts together,
 * while the owner's callbacks keep the membership of each group. Lookups, subscriptions and group
 * changes take the table's recursive mutex, and addVariable and removeVariable run under it.
 * Adding a group moves no existing subscription by itself, so groups are best added before the
 * subscriptions meant for them.
 */
#include "ORVADataSubscription.h"

#include "CSLog.h"
#include "RecursiveMutexGuard.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kDataSubscriptionSource = "ORVADataSubscription";

// Compares instead of subtracting, because a difference of two int32_t values can overflow and
// give the wrong sign.
int compareInts(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The length limit is needed because a name that fills its field has no terminating zero; a plain
// strcmp would read on into the next field.
int compareNames(const char* a, const char* b) {
    return std::strncmp(a, b, static_cast<size_t>(SUBSCRIPTION_NAME_LENGTH));
}

bool emptyName(const char* name) { return name[0] == '\0'; }

// Records table: by key name, by id when the key name is empty. Word 0 (the handle) is ignored.
int compareRecordKeys(const void* a, const void* b) {
    const auto* x = static_cast<const SubscriptionKey*>(a);
    const auto* y = static_cast<const SubscriptionKey*>(b);
    int c = compareNames(x->keyName, y->keyName);
    if (c != 0) return c;
    // Two different non-empty key names have already been told apart above, so equal ones count as
    // the same record whatever their ids are. That makes a key name unique in the table.
    return emptyName(x->keyName) ? compareInts(x->id, y->id) : 0;
}

// Id index: by id, by name when both ids are "no id".
int compareIdIndex(const void* a, const void* b) {
    const auto* x = static_cast<const SubscriptionKey*>(a);
    const auto* y = static_cast<const SubscriptionKey*>(b);
    int c = compareInts(x->id, y->id);
    if (c != 0) return c;
    // Many subscriptions may have no id, so the name keeps them apart here. Removing such an entry
    // therefore needs its name as well as its id.
    return x->id == SUBSCRIPTION_NO_ID ? compareNames(x->name, y->name) : 0;
}

// Name index: by name, by id when the name is empty.
int compareNameIndex(const void* a, const void* b) {
    const auto* x = static_cast<const SubscriptionKey*>(a);
    const auto* y = static_cast<const SubscriptionKey*>(b);
    int c = compareNames(x->name, y->name);
    if (c != 0) return c;
    // The mirror of the id index: entries without a name would all be equal, so their ids keep
    // them distinct and removable.
    return emptyName(x->name) ? compareInts(x->id, y->id) : 0;
}

int compareGroupPeriods(const void* a, const void* b) {
    return compareInts(static_cast<const UpdateGroup*>(a)->period, static_cast<const UpdateGroup*>(b)->period);
}

// A zeroed table has no mutex, so this check also refuses a table whose initialisation failed or
// that has been released.
bool usable(const DataSubscriptionTable* table) { return table != nullptr && table->mutex != nullptr; }

// A text that fits a name field (at most 32 characters), not empty.
bool searchable(const char* text) {
    // The limit of one past the field length bounds the read and still tells a text that just fits
    // from one that is too long.
    if (text == nullptr) return false;
    size_t n = strnlen(text, static_cast<size_t>(SUBSCRIPTION_NAME_LENGTH) + 1);
    return n > 0 && n <= static_cast<size_t>(SUBSCRIPTION_NAME_LENGTH);
}

// Accepts the -1 of a failed lookup and turns it into null, so the find functions can pass a
// lookup result straight in.
SubscriptionRecord* recordOf(DataSubscriptionTable* table, int32_t handle) {
    if (handle < 0) return nullptr;
    return static_cast<SubscriptionRecord*>(table->records.getResourceRecord(&table->records, handle));
}

UpdateGroup* groupAt(DataSubscriptionTable* table, int32_t index) {
    return static_cast<UpdateGroup*>(table->groups.getAt(&table->groups, index));
}

// Exact match only, unlike groupForPeriod. It finds a subscription's group because records store
// the period of the group they joined, not the one that was asked for.
UpdateGroup* groupOfPeriod(DataSubscriptionTable* table, int32_t period) {
    UpdateGroup key{};
    key.period = period;
    return static_cast<UpdateGroup*>(table->groups.getByKey(&table->groups, &key));
}

// The group a request for `period` joins: the one with that period, else the one with the
// largest period below it, else the first. Null without groups.
UpdateGroup* groupForPeriod(DataSubscriptionTable* table, int32_t period) {
    if (table->groups.array.count == 0) return nullptr;
    UpdateGroup key{};
    key.period = period;
    int32_t position = 0;
    int32_t at = table->groups.find(&table->groups, &key, &position);
    if (at >= 0) return groupAt(table, at);
    // Without an exact match, position is where the period would be inserted, so the entry before
    // it has the largest smaller period. With groups of 100, 500 and 1000, a request for 700 gives
    // position 2 and joins 500; a request for 50 gives position 0 and joins 100.
    return groupAt(table, position > 0 ? position - 1 : 0);
}

int32_t lookUpHandle(ORVASortedArray* index, const SubscriptionKey* key) {
    const auto* entry = static_cast<const SubscriptionKey*>(index->getByKey(index, key));
    return entry == nullptr ? -1 : entry->handle;
}

// The request's usable fields: -1 when it can name no record.
int findSubscription(int32_t* handle, const SubscriptionKey* request, DataSubscriptionTable* table) {
    if (emptyName(request->name) && (emptyName(request->keyName) || request->id == SUBSCRIPTION_NO_ID)) return -1;
    int32_t byId = -1, byName = -1;
    if (request->id != SUBSCRIPTION_NO_ID) byId = lookUpHandle(&table->idIndex, request);
    if (!emptyName(request->name)) byName = lookUpHandle(&table->nameIndex, request);
    if (byId >= 0 && byName >= 0) {
        if (byId != byName) return -1;  // id and name belong to two different records
        *handle = byId;
        return 1;
    }
    if (byId < 0 && byName < 0) return 0;
    *handle = byId >= 0 ? byId : byName;
    return 1;
}

// Puts `handle` into the group for *period (and writes that group's period back); without
// groups the handle joins none and the period stays. 0 or -1.
int joinGroup(DataSubscriptionTable* table, int32_t handle, int32_t* period, UpdateGroup** joined) {
    *joined = nullptr;
    UpdateGroup* group = groupForPeriod(table, *period);
    if (group == nullptr) return 0;
    if (table->addVariable == nullptr) return -1;
    // Read before the callback, because addVariable runs the owner's code and the group entry may
    // have moved by the time it returns.
    int32_t granted = group->period;
    if (table->addVariable(group, handle) != 0) return -1;
    *period = granted;
    *joined = group;
    return 0;
}

// The period must be the one stored in the record. Finding no group counts as success, so a
// subscription can still be changed or removed after its group has gone.
int leaveGroup(DataSubscriptionTable* table, int32_t handle, int32_t period) {
    UpdateGroup* group = groupOfPeriod(table, period);
    if (group == nullptr) return 0;  // no group (a table without groups, or one removed since)
    if (table->removeVariable == nullptr) return -1;
    return table->removeVariable(group, handle);
}

// A repeated subscription of `handle` asks for *period.
int changePeriod(DataSubscriptionTable* table, int32_t handle, int32_t* period) {
    SubscriptionRecord* record = recordOf(table, handle);
    if (record == nullptr) return -1;
    const int32_t old = record->period;
    int32_t requested = *period;
    // With kind 1 a repeated request can only shorten the period: a record at 500 stays there when
    // 1000 is asked for. With kind 0 the latest request wins, in either direction.
    if (table->kind == 1) requested = std::min(old, requested);
    if (requested == old) {
        *period = old;
        return 0;
    }
    if (table->groups.array.count == 0) {
        record->period = requested;
        *period = requested;
        return 0;
    }
    UpdateGroup* current = groupOfPeriod(table, old);
    UpdateGroup* target = groupForPeriod(table, requested);
    // Different periods can lead to one group. With groups of 100 and 500, a record at 500 that
    // asks for 700 gets 500 again, and that value is reported back.
    if (target == current) {
        // Same group: moving out and in again would only wipe the owner's words.
        *period = old;
        return 0;
    }
    // Join the new group first, so a refusal leaves the subscription where it was.
    UpdateGroup* joined = nullptr;
    int32_t granted = requested;
    if (joinGroup(table, handle, &granted, &joined) != 0) return -1;
    if (leaveGroup(table, handle, old) != 0) {
        if (joined != nullptr && table->removeVariable != nullptr) {
            // Takes the handle out of the new group again, so it isn't a member of two. The group
            // is looked up afresh by its period because the callbacks may have moved the entries;
            // the joined pointer only tells that a group was joined.
            table->removeVariable(groupOfPeriod(table, granted), handle);
        }
        return -1;
    }
    record = recordOf(table, handle);  // callbacks may have moved the records
    if (record == nullptr) return -1;
    record->period = granted;
    *period = granted;
    return 0;
}

// Copies the whole field, padding included, so the source must be a full name field and not an
// ordinary string, which could be shorter.
void copyName(char* field, const char* source) {
    std::memcpy(field, source, static_cast<size_t>(SUBSCRIPTION_NAME_LENGTH));
}

}  // namespace

// Gives -1 for a null or overlong text and leaves the field unchanged. A text of exactly the field
// length is accepted and stored without a terminating zero, so readers of the field must limit
// their length.
int setSubscriptionName(char (&field)[SUBSCRIPTION_NAME_LENGTH], const char* text) {
    if (text == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    size_t n = strnlen(text, static_cast<size_t>(SUBSCRIPTION_NAME_LENGTH) + 1);
    if (n > static_cast<size_t>(SUBSCRIPTION_NAME_LENGTH)) return -1;
    // Clears the rest of a longer earlier name; without this, writing "ab" over "abcd" would leave
    // "abcd".
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text, n);
    return 0;
}

// Builds the mutex, the record table, the group array and the two indexes in that order. A failure
// frees what was already made, in reverse, and zeroes the table so that later calls refuse it. A
// null argument or an unknown kind is refused before the table is touched.
int initDataSubscriptionTable(DataSubscriptionTable* table, const DataSubscriptionSettings* settings) {
    if (table == nullptr || settings == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    if (settings->kind != 0 && settings->kind != 1) return -1;
    *table = DataSubscriptionTable{};
    // The owner may append its own data to a record or group entry, so larger sizes are kept and
    // smaller ones are raised to the size this code needs.
    const int32_t recordSize = std::max<int32_t>(settings->recordSize, sizeof(SubscriptionRecord));
    const int32_t capacity = settings->capacity <= 0 ? SUBSCRIPTION_DEFAULT_CAPACITY
                                                      : std::min(settings->capacity, SUBSCRIPTION_MAX_RECORDS);
    // Zero is kept and means a table without groups, where subscriptions simply keep the period
    // they ask for. Only a negative value selects the default.
    const int32_t groupCapacity = settings->groupCapacity < 0 ? SUBSCRIPTION_DEFAULT_GROUPS : settings->groupCapacity;
    const int32_t groupEntrySize = std::max<int32_t>(settings->groupEntrySize, sizeof(UpdateGroup));
    const int32_t growth = capacity / 2;

    if (initORVARecursiveMutex(&table->mutex) != 0 || table->mutex == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDataSubscriptionSource) << "Unable to create the subscription table mutex";
        *table = DataSubscriptionTable{};
        return -1;
    }
    if (initORVAResourceTable(&table->records, capacity, growth, SUBSCRIPTION_MAX_RECORDS, sizeof(SubscriptionKey),
                              recordSize, compareRecordKeys) != 0) {
        destroyORVARecursiveMutex(&table->mutex);
        *table = DataSubscriptionTable{};
        return -1;
    }
    table->records.setLock(&table->records, &table->mutex);
    // Growth is 0, so the group array stays at this capacity; addUpdateGroup checks the limit
    // itself.
    if (initORVASortedArray(&table->groups, groupCapacity, 0, groupEntrySize, compareGroupPeriods) != 0) {
        freeORVAResourceTable(&table->records);
        destroyORVARecursiveMutex(&table->mutex);
        *table = DataSubscriptionTable{};
        return -1;
    }
    if (initORVASortedArrayOf<SubscriptionKey>(&table->idIndex, capacity, growth, compareIdIndex) != 0) {
        freeORVASortedArray(&table->groups);
        freeORVAResourceTable(&table->records);
        destroyORVARecursiveMutex(&table->mutex);
        *table = DataSubscriptionTable{};
        return -1;
    }
    if (initORVASortedArrayOf<SubscriptionKey>(&table->nameIndex, capacity, growth, compareNameIndex) != 0) {
        freeORVASortedArray(&table->idIndex);
        freeORVASortedArray(&table->groups);
        freeORVAResourceTable(&table->records);
        destroyORVARecursiveMutex(&table->mutex);
        *table = DataSubscriptionTable{};
        return -1;
    }
    table->kind = settings->kind;
    table->groupFlag = settings->groupFlag;
    table->groupCapacity = groupCapacity;
    table->initGroup = settings->initGroup;
    table->releaseGroup = settings->releaseGroup;
    table->addVariable = settings->addVariable;
    table->removeVariable = settings->removeVariable;
    return 0;
}

// Takes no lock, so no other thread may be using the table. Errors are collected rather than
// ending the work, and parts that were never set up are skipped.
int releaseDataSubscriptionTable(DataSubscriptionTable* table) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    int result = 0;
    if (table->mutex != nullptr && destroyORVARecursiveMutex(&table->mutex) == 0) result = -1;
    if (table->records.getResourceRecord != nullptr) result |= freeORVAResourceTable(&table->records);
    for (int32_t i = 0; i < table->groups.array.count; ++i) {
        UpdateGroup* group = groupAt(table, i);
        // The owner's callback gets each group while its entry still exists, but the subscription
        // records have already been freed by then.
        if (group != nullptr && table->releaseGroup != nullptr) result |= table->releaseGroup(group);
    }
    if (table->groups.compare != nullptr) result |= freeORVASortedArray(&table->groups);
    if (table->idIndex.compare != nullptr) result |= freeORVASortedArray(&table->idIndex);
    if (table->nameIndex.compare != nullptr) result |= freeORVASortedArray(&table->nameIndex);
    *table = DataSubscriptionTable{};
    return result;
}

// The mutex is recursive, so a caller can hold it across several calls here, and should while it
// uses a record or group pointer.
int lockDataSubscriptionTable(DataSubscriptionTable* table) {
    if (!usable(table)) return -1;
    return lockORVARecursiveMutex(&table->mutex) == -1 ? -1 : 0;
}

int unlockDataSubscriptionTable(DataSubscriptionTable* table) {
    if (!usable(table)) return -1;
    // The mutex call reports success as non-zero; this turns it into the 0 or -1 used by the rest
    // of the table's functions.
    return unlockORVARecursiveMutex(&table->mutex) != 0 ? 0 : -1;
}

int findDataSubscription(int32_t* handle, const SubscriptionKey* request, DataSubscriptionTable* table) {
    if (handle == nullptr || request == nullptr || !usable(table)) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return -1;
    return findSubscription(handle, request, table);
}

// Returns the handle, or -1 with *period unchanged. A repeated request for a known id or name
// returns the existing handle and adds no second record, so one unsubscribe ends it however often
// it was requested.
int32_t subscribeData(DataSubscriptionTable* table, int32_t* period, const SubscriptionKey* request) {
    if (!usable(table) || period == nullptr || request == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return -1;
    int32_t handle = -1;
    int found = findSubscription(&handle, request, table);
    if (found < 0) return -1;
    if (found == 1) return changePeriod(table, handle, period) == 0 ? handle : -1;

    SubscriptionKey key{};
    // A request without a key name uses its name as one. It then fails if another record already
    // holds that text as its key name, even when the names differ.
    copyName(key.keyName, emptyName(request->keyName) ? request->name : request->keyName);
    key.id = request->id;
    copyName(key.name, request->name);
    handle = table->records.acquireORVAResource(&table->records, &key);  // a taken key name fails
    if (handle < 0) return -1;
    // The index entries must carry the handle, so the record has to be acquired before either
    // insertion.
    key.handle = handle;
    if (table->idIndex.insert(&table->idIndex, &key) != 0) {
        table->records.releaseORVAResource(&table->records, handle);
        return -1;
    }
    if (table->nameIndex.insert(&table->nameIndex, &key) != 0) {
        table->idIndex.removeByKey(&table->idIndex, &key);
        table->records.releaseORVAResource(&table->records, handle);
        return -1;
    }
    int32_t granted = *period;
    UpdateGroup* joined = nullptr;
    SubscriptionRecord* record = nullptr;
    if (joinGroup(table, handle, &granted, &joined) != 0 || (record = recordOf(table, handle)) == nullptr) {
        // joined is set only when the group accepted the handle, so this runs just for the case
        // where the join worked but the record could not be found afterwards.
        if (joined != nullptr && table->removeVariable != nullptr) {
            table->removeVariable(groupOfPeriod(table, granted), handle);
        }
        table->nameIndex.removeByKey(&table->nameIndex, &key);
        table->idIndex.removeByKey(&table->idIndex, &key);
        table->records.releaseORVAResource(&table->records, handle);
        return -1;
    }
    record->timeToLive = INT32_MAX;
    record->handle = handle;
    record->id = key.id;
    copyName(record->name, key.name);
    copyName(record->keyName, key.keyName);
    // State and period are written only after the group has been joined, so an addVariable
    // callback can't rely on them for a new subscription.
    record->state = SUBSCRIPTION_STATE_NEW;
    record->period = granted;
    *period = granted;
    return handle;
}

int unsubscribeData(DataSubscriptionTable* table, const SubscriptionKey* request) {
    if (!usable(table) || request == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return -1;
    int32_t handle = -1;
    if (findSubscription(&handle, request, table) != 1) return -1;
    SubscriptionRecord* record = recordOf(table, handle);
    if (record == nullptr) return -1;
    // The request may hold only an id or only a name, while the indexes compare both in some
    // cases. The full key is therefore copied from the record, and before the release, after which
    // the record must not be read.
    SubscriptionKey key{};
    key.handle = handle;
    copyName(key.keyName, record->keyName);
    key.id = record->id;
    copyName(key.name, record->name);
    // A failure here doesn't stop the removal: the record and both index entries still go, and the
    // combined result reports the error.
    int result = leaveGroup(table, handle, record->period);
    result |= table->records.releaseORVAResource(&table->records, handle);
    result |= table->idIndex.removeByKey(&table->idIndex, &key);
    result |= table->nameIndex.removeByKey(&table->nameIndex, &key);
    return result;
}

int setDataSubscriptionTimer(DataSubscriptionTable* table, SchedulerTimer* timer) {
    if (!usable(table) || timer == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    // The period is used as a divisor below, so zero must be refused.
    if (timer->period <= 0) return -1;
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return -1;
    for (int32_t i = 0; i < table->groups.array.count; ++i) {
        UpdateGroup* group = groupAt(table, i);
        if (group->period < 0) continue;
        // Integer division drops the remainder: a group of 1000 on a timer of 300 gets 3. Only
        // groups present now are set, so a group added later needs another call.
        group->divisor = group->period / timer->period;
        group->timer = timer;
    }
    return 0;
}

// Gives 1 when the group was added, 0 when one with this period already exists (the row's index is
// then ignored), and -1 on failure. The row must carry the table's group flag.
int addUpdateGroup(DataSubscriptionTable* table, const UpdateGroupRow* row) {
    if (!usable(table) || row == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    if (row->groupFlag != table->groupFlag || row->period < 0 || table->initGroup == nullptr) return -1;
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return -1;
    if (groupOfPeriod(table, row->period) != nullptr) return 0;
    if (table->groups.array.count >= table->groupCapacity) return -1;  // the group array never grows
    // Group entries can be larger than UpdateGroup, so the buffer has the full entry size and the
    // owner's part starts as zeros.
    std::vector<char> entry(static_cast<size_t>(table->groups.array.elementSize), 0);
    auto* fresh = reinterpret_cast<UpdateGroup*>(entry.data());
    fresh->index = row->index;
    fresh->period = row->period;
    fresh->groupFlag = row->groupFlag;
    if (table->groups.insert(&table->groups, entry.data()) != 0) return -1;
    // The owner must initialise the entry inside the array, not the temporary buffer, so it is
    // looked up again after the insertion.
    UpdateGroup* stored = groupOfPeriod(table, row->period);
    UpdateGroupInit init{row->groupFlag, row->index, row->period, 0};
    if (stored == nullptr || table->initGroup(stored, &init) != 0) {
        table->groups.removeByKey(&table->groups, entry.data());
        return -1;
    }
    return 1;
}

// Subscriptions of the group are not moved elsewhere; their records keep the old period. The
// owner's callback runs first, while the entry is still in place.
int removeUpdateGroup(DataSubscriptionTable* table, int32_t period) {
    if (!usable(table)) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return -1;
    UpdateGroup key{};
    key.period = period;
    int32_t at = table->groups.find(&table->groups, &key, nullptr);
    if (at < 0) return -1;
    int result = 0;
    if (table->releaseGroup != nullptr) result |= table->releaseGroup(groupAt(table, at));
    result |= table->groups.removeAt(&table->groups, at);
    return result;
}

// The mutex is released on return, so hold lockDataSubscriptionTable across the call and the use
// of the group. Adding or removing a group can shift the entries.
UpdateGroup* findUpdateGroupByPeriod(DataSubscriptionTable* table, int32_t period) {
    if (!usable(table)) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return nullptr;
    }
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return nullptr;
    return groupOfPeriod(table, period);
}

// Takes no lock. A walk that uses this count with getUpdateGroupAt needs lockDataSubscriptionTable
// around the whole loop, or the groups may change in between.
int32_t countUpdateGroups(DataSubscriptionTable* table) {
    if (!usable(table)) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return -1;
    }
    return table->groups.array.count;
}

UpdateGroup* getUpdateGroupAt(DataSubscriptionTable* table, int32_t index) {
    if (!usable(table) || index < 0) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return nullptr;
    }
    return groupAt(table, index);
}

// The lock ends with the call, so a caller that reads or changes the record must hold the table
// lock itself; another thread could otherwise unsubscribe it meanwhile.
SubscriptionRecord* getSubscriptionRecord(DataSubscriptionTable* table, int32_t handle) {
    if (!usable(table) || handle < 0) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return nullptr;
    }
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return nullptr;
    return recordOf(table, handle);
}

SubscriptionRecord* findSubscriptionByKeyName(DataSubscriptionTable* table, const char* keyName) {
    if (!usable(table) || keyName == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return nullptr;
    }
    // An empty or overlong name is a plain miss without an argument trace. The check also ensures
    // that setSubscriptionName succeeds below.
    if (!searchable(keyName)) return nullptr;
    SubscriptionKey key{};
    setSubscriptionName(key.keyName, keyName);
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return nullptr;
    return recordOf(table, table->records.findResourceByKey(&table->records, &key));
}

SubscriptionRecord* findSubscriptionById(DataSubscriptionTable* table, int32_t id) {
    if (!usable(table)) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return nullptr;
    }
    // Subscriptions without an id share this value, so it can't identify one of them.
    if (id == SUBSCRIPTION_NO_ID) return nullptr;
    SubscriptionKey key{};
    key.id = id;
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return nullptr;
    return recordOf(table, lookUpHandle(&table->idIndex, &key));
}

SubscriptionRecord* findSubscriptionByName(DataSubscriptionTable* table, const char* name) {
    if (!usable(table) || name == nullptr) {
        CS_ARGCHECK_TRACE(kDataSubscriptionSource);
        return nullptr;
    }
    if (!searchable(name)) return nullptr;
    SubscriptionKey key{};
    key.id = SUBSCRIPTION_NO_ID;
    setSubscriptionName(key.name, name);
    RecursiveMutexGuard guard(&table->mutex);
    if (!guard.ok()) return nullptr;
    // The name is never empty here, so compareNameIndex decides by the name alone and the id in
    // the key has no effect.
    return recordOf(table, lookUpHandle(&table->nameIndex, &key));
}
