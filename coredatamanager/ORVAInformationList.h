// ORVAInformationList (log source "ORVAInformationList"): a sorted table of fixed-size entries
// whose first word is a time to live, with an observer that hears of every addition, update and
// removal.
//
// The general service keeps what it knows of patients, simulators, services and applications
// (its own and those announced by peers) in such lists: announcements add or refresh entries,
// a periodic ageing counts every time to live down and drops the entries that reach 0. An entry
// whose time to live is INFOLIST_PERMANENT never ages; an update whose new entry carries it
// keeps the entry permanent, and the replace operations keep stored permanent entries
// permanent. Entries convert to and from an external record form (export, import; a plain copy
// when the two sizes are equal).
//
// Pattern ranges: a pattern is an entry whose key fields select a contiguous range of the
// compare order. The range-key function turns it into the lowest key of the range (stage 0),
// the key just above it (stage 1), and restores it (stage 2); the match function says whether
// an entry belongs to the pattern.
//
// Concurrency: once a mutex is installed (infoListSetMutex), every operation but the four
// getters (getByKey, getAt, entries, count) holds it for its whole run and calls the observer
// under it. The observer may call the list's operations again (the mutex is recursive) except
// the three replace operations, which share the list's scratch entry; it must not wait for
// another thread that uses the list. Owners take infoListLock around getter use and walks.
// Entry pointers stay valid until the next operation that adds or removes entries.
#pragma once

#include "ORVAArray.h"
#include "ORVASync.h"

#include <climits>
#include <cstdint>

constexpr int32_t INFOLIST_PERMANENT = INT32_MAX;

enum InfoListEvent : int32_t {
    INFOLIST_ADDED = 0,    // pointer: the stored entry, after the addition
    INFOLIST_REMOVED = 1,  // pointer: the stored entry, before the removal
    INFOLIST_UPDATED = 2,  // pointer: InfoListUpdate {stored, new}, before the replacement
};

enum InfoListRangeStage : int32_t {
    INFOLIST_RANGE_LOWER = 0,
    INFOLIST_RANGE_UPPER = 1,
    INFOLIST_RANGE_RESTORE = 2,
};

struct ORVAInformationList;

// What the observer receives with INFOLIST_UPDATED.
struct InfoListUpdate {
    void* stored;
    const void* incoming;
};

// The head of every entry; the owner's key fields and data follow it.
struct InformationListEntry {
    int32_t timeToLive;
};

typedef int (*InfoListExport)(ORVAInformationList* list, void* record, const void* entry);
// Also the generator of infoListReplaceAllWith: fills `entry` from one source record.
typedef int (*InfoListImport)(ORVAInformationList* list, void* entry, const void* record);
typedef int (*InfoListObserver)(ORVAInformationList* list, int32_t event, void* pointer);
// 0, or -1 when the pattern has no range of that stage.
typedef int (*InfoListRangeKey)(ORVAInformationList* list, void* pattern, int32_t stage);
// 1 when `entry` belongs to `pattern`.
typedef int (*InfoListMatch)(ORVAInformationList* list, const void* pattern, const void* entry);

struct InformationListSettings {
    int32_t capacity;    // entries, > 0; the list grows by half of it
    int32_t entrySize;   // bytes, >= 5
    int32_t copySize;    // bytes of the external record form, > 0
    int32_t timeToLive;  // given to an added or refreshed entry, > 0
    InfoListExport exportEntry;  // null: plain copy
    InfoListImport importEntry;  // null: plain copy (required when the sizes differ)
    InfoListObserver observer;   // may be null
    InfoListRangeKey rangeKey;   // may be null
    InfoListMatch match;         // may be null
    ORVACompareFunction compare; // required; orders by the owner's key fields
    void* userValue;
};

struct ORVAInformationList {
    int32_t entrySize;
    int32_t copySize;
    int32_t timeToLive;
    InfoListExport exportEntry;
    InfoListImport importEntry;
    InfoListObserver observer;
    InfoListRangeKey rangeKey;
    InfoListMatch match;

    // The seventeen operations, each the function of the same role below.
    int (*add)(ORVAInformationList* list, const void* entry);
    int (*remove)(ORVAInformationList* list, const void* key);
    int (*update)(ORVAInformationList* list, const void* entry);
    int (*removeMatching)(ORVAInformationList* list, void* pattern);
    int (*replaceAll)(ORVAInformationList* list, int32_t count, const void* records);
    int (*replaceMatching)(ORVAInformationList* list, void* pattern, int32_t count, const void* records);
    void* (*getByKey)(ORVAInformationList* list, const void* key);
    void* (*getAt)(ORVAInformationList* list, int32_t index);
    void* (*entries)(ORVAInformationList* list);
    int32_t (*count)(ORVAInformationList* list);
    int (*age)(ORVAInformationList* list);
    int (*setAllTimeToLive)(ORVAInformationList* list, int32_t value);
    int (*purgeExpired)(ORVAInformationList* list);
    int (*replaceAllWith)(ORVAInformationList* list, int32_t count, const void* source, int32_t stride,
                          InfoListImport generator);
    int (*setMutex)(ORVAInformationList* list, ORVARecursiveMutex* mutex);
    int (*lock)(ORVAInformationList* list);
    int (*unlock)(ORVAInformationList* list);

    ORVASortedArray sorted;   // the entries, contiguous in compare order
    void* userValue;
    void* scratch;            // one entry of working space for the replace operations
    ORVARecursiveMutex* mutex;  // the owner's slot, or null
    int32_t refusedRecords;   // records a replace-matching skipped because they fall outside its pattern
};

// 0 or -1 (invalid settings: nothing is allocated).
int initORVAInformationList(ORVAInformationList* list, const InformationListSettings* settings);
// Frees the scratch and the entries and clears the operations; the entries' result.
int freeORVAInformationList(ORVAInformationList* list);

// Missing list or pointer arguments give -1 (null for the pointer getters, 0 for count) with the
// argument trace.
// Inserts a copy with the list's time to live; event ADDED. The observer's result (0 without
// one), or -1 when an equal entry is present (unchanged, no event).
int infoListAdd(ORVAInformationList* list, const void* entry);
// Event REMOVED, then removes the equal entry; -1 when absent.
int infoListRemove(ORVAInformationList* list, const void* key);
// Event UPDATED, then replaces the equal entry; the time to live becomes the list's unless the
// new entry carries INFOLIST_PERMANENT. -1 when absent.
int infoListUpdate(ORVAInformationList* list, const void* entry);
// Removes the matching entries of the pattern's range; without range key or match function it
// is infoListRemove. OR of the removals; -1 when a bound cannot be found.
int infoListRemoveMatching(ORVAInformationList* list, void* pattern);
// infoListReplaceAllWith(count, records, copy size, import).
int infoListReplaceAll(ORVAInformationList* list, int32_t count, const void* records);
// Replaces the pattern's matching entries by `count` external records: equal entries are
// updated over their stored fields, new ones added, matching entries the records do not name
// removed. Permanent entries stay. A new record is imported over a copy of the pattern, so the
// fields its import leaves alone carry the pattern's key. A record whose import fails, or whose
// entry does not match the pattern, is skipped (counted in refusedRecords; the first one logs a
// WARNING). OR of the removals; -1 when a bound cannot be found.
int infoListReplaceMatching(ORVAInformationList* list, void* pattern, int32_t count, const void* records);
void* infoListGetByKey(ORVAInformationList* list, const void* key);
void* infoListGetAt(ORVAInformationList* list, int32_t index);
void* infoListEntries(ORVAInformationList* list);
int32_t infoListCount(ORVAInformationList* list);
// Counts every non-permanent time to live down by one; an entry reaching 0 is removed. 0.
int infoListAge(ORVAInformationList* list);
// Every time to live := value (>= 0), permanent ones included. 0.
int infoListSetAllTimeToLive(ORVAInformationList* list, int32_t value);
// Removes every entry whose time to live is exactly 0. OR of the removals.
int infoListPurgeExpired(ORVAInformationList* list);
// count 0: removes every non-permanent entry. count > 0: makes the entry set equal to what the
// generator builds from `count` source records `stride` bytes apart (updating equal entries
// over their stored fields); permanent entries stay. OR of the adds, updates and removals.
int infoListReplaceAllWith(ORVAInformationList* list, int32_t count, const void* source, int32_t stride,
                           InfoListImport generator);
int infoListSetMutex(ORVAInformationList* list, ORVARecursiveMutex* mutex);
int infoListLock(ORVAInformationList* list);    // 0 and nothing while no mutex is set
int infoListUnlock(ORVAInformationList* list);
