/*
 * Implements a sorted list of fixed-size entries that begin with a four-byte time to live, with an
 * optional observer and an optional shared lock. Functions that change entries check their
 * arguments, take the lock and work through the helpers for the locked state; the look-up
 * functions take no lock. Incoming records are imported into the list's single scratch entry and
 * from there added or used to update a stored entry. Replacement marks entries with a time to live
 * of 0, refreshes those that appear among the new records and removes what is still 0. The list
 * must be initialised first, which the presence of the scratch buffer shows.
 */
#include "ORVAInformationList.h"

#include "CSLog.h"
#include "RecursiveMutexGuard.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kInformationListSource = "ORVAInformationList";
// The time to live takes the first four bytes, so the smallest entry leaves one byte of content.
constexpr int32_t kMinimumEntrySize = 5;

// The key of an entry held while the observer runs (it may move the entries); small entries
// stay on the stack.
class EntryCopy {
public:
    // An entry of 256 bytes stays in the inline buffer and one of 257 goes to the vector. For
    // small entries data_ points into this object itself, so the object must be used where it was
    // made and not copied.
    EntryCopy(const void* entry, size_t size) {
        if (size <= sizeof small_) {
            data_ = small_;
        } else {
            large_.resize(size);
            data_ = large_.data();
        }
        std::memcpy(data_, entry, size);
    }
    const void* data() const { return data_; }

private:
    // Aligned so that a compare function can read the copied bytes as a structure with 8-byte
    // members.
    alignas(8) char small_[256];
    std::vector<char> large_;
    void* data_;
};

// Copied bytewise because an entry is raw memory here, with no type or alignment assumed.
int32_t timeToLiveOf(const void* entry) {
    int32_t ttl;
    std::memcpy(&ttl, entry, sizeof ttl);
    return ttl;
}

void setTimeToLive(void* entry, int32_t ttl) { std::memcpy(entry, &ttl, sizeof ttl); }

// A bytewise copy makes sense only when record and entry have the same size; otherwise the call
// fails and the record stays as it was.
int plainExport(ORVAInformationList* list, void* record, const void* entry) {
    if (list == nullptr || record == nullptr || entry == nullptr || list->entrySize != list->copySize) return -1;
    std::memcpy(record, entry, static_cast<size_t>(list->entrySize));
    return 0;
}

// The record's time to live is copied as well. addLocked then overwrites it, and updateLocked does
// so unless the record carries the permanent value.
int plainImport(ORVAInformationList* list, void* entry, const void* record) {
    if (list == nullptr || record == nullptr || entry == nullptr || list->entrySize != list->copySize) return -1;
    std::memcpy(entry, record, static_cast<size_t>(list->entrySize));
    return 0;
}

// The scratch buffer is allocated by the initialisation and cleared when the list is freed, so a
// null or freed list is refused here.
bool usable(const ORVAInformationList* list) { return list != nullptr && list->scratch != nullptr; }

size_t entryBytes(const ORVAInformationList* list) { return static_cast<size_t>(list->entrySize); }

int32_t entryCount(ORVAInformationList* list) { return list->sorted.array.count; }

// The pointer leads into the array's own storage and must be fetched again after anything that can
// add or remove entries, observer calls included.
void* entryAt(ORVAInformationList* list, int32_t index) { return list->sorted.getAt(&list->sorted, index); }

// Without an observer the result is 0. Only addLocked passes the observer's result on; the update
// and removal steps ignore it.
int notify(ORVAInformationList* list, int32_t event, void* pointer) {
    return list->observer != nullptr ? list->observer(list, event, pointer) : 0;
}

// ---- steps run with the list's lock held ---------------------------------------------------

int addLocked(ORVAInformationList* list, const void* entry) {
    int32_t position = 0;
    // An equal key is a refusal, so keys stay unique. When none is found, position receives the
    // place that keeps the array sorted.
    if (list->sorted.find(&list->sorted, entry, &position) >= 0) return -1;
    if (list->sorted.array.insert(&list->sorted.array, position, entry) != 0) return -1;
    void* stored = entryAt(list, position);
    // The list's own time to live replaces whatever the caller's entry carried, and it is set
    // before the observer sees the entry.
    setTimeToLive(stored, list->timeToLive);
    // A non-zero result from the observer is returned, but the entry stays in the list.
    return notify(list, INFOLIST_ADDED, stored);
}

// Event REMOVED for the entry at `index`, then its removal. The observer may change the list;
// the entry is then found again by its key.
int removeAtLocked(ORVAInformationList* list, int32_t index) {
    void* stored = entryAt(list, index);
    if (stored == nullptr) return -1;
    if (list->observer == nullptr) return list->sorted.removeAt(&list->sorted, index);
    // The stored entry may move or vanish while the observer runs, so its key is saved first for
    // the second search.
    EntryCopy key(stored, entryBytes(list));
    const void* dataBefore = list->sorted.array.data;
    const int32_t countBefore = entryCount(list);
    notify(list, INFOLIST_REMOVED, stored);
    // A different buffer or count means the index may be out of date. If the observer removed
    // entry 1 while entry 3 was being removed, the wanted entry now sits at 2.
    if (list->sorted.array.data != dataBefore || entryCount(list) != countBefore) {
        index = list->sorted.find(&list->sorted, key.data(), nullptr);
        if (index < 0) return 0;  // the observer removed it already
    }
    return list->sorted.removeAt(&list->sorted, index);
}

int removeLocked(ORVAInformationList* list, const void* key) {
    int32_t index = list->sorted.find(&list->sorted, key, nullptr);
    if (index < 0) return -1;
    return removeAtLocked(list, index);
}

int updateLocked(ORVAInformationList* list, const void* entry) {
    int32_t index = list->sorted.find(&list->sorted, entry, nullptr);
    if (index < 0) return -1;
    if (list->observer != nullptr) {
        // The observer gets the stored entry and its replacement before the copy, so it can
        // compare old and new values.
        InfoListUpdate pair{entryAt(list, index), entry};
        notify(list, INFOLIST_UPDATED, &pair);
        index = list->sorted.find(&list->sorted, entry, nullptr);  // the observer may have moved it
        if (index < 0) return -1;
    }
    void* stored = entryAt(list, index);
    // A caller may pass the stored entry itself after changing it in place; copying memory onto
    // itself with memcpy is undefined, so that case is skipped.
    if (stored != entry) std::memcpy(stored, entry, entryBytes(list));
    // An update restarts the entry's time to live. An entry that carries the permanent value keeps
    // it through the copy above.
    if (timeToLiveOf(entry) != INFOLIST_PERMANENT) setTimeToLive(stored, list->timeToLive);
    return 0;
}

// Bounds [lo, hi] of the pattern's range: the position of each bound key (the index of an equal
// entry, else its insertion position). The pattern is restored before returning.
int rangeOf(ORVAInformationList* list, void* pattern, int32_t* lo, int32_t* hi) {
    // With keys 10, 20 and 30 and bounds 15 and 25, lo is 1 and hi is 2, the position of 30. So hi
    // may name an entry outside the range or lie one past the end, and callers must still match
    // each entry and check the count.
    int32_t position = 0;
    if (list->rangeKey(list, pattern, INFOLIST_RANGE_LOWER) != 0) {
        list->rangeKey(list, pattern, INFOLIST_RANGE_RESTORE);
        return -1;
    }
    int32_t at = list->sorted.find(&list->sorted, pattern, &position);
    *lo = at >= 0 ? at : position;
    if (list->rangeKey(list, pattern, INFOLIST_RANGE_UPPER) != 0) {
        list->rangeKey(list, pattern, INFOLIST_RANGE_RESTORE);
        return -1;
    }
    at = list->sorted.find(&list->sorted, pattern, &position);
    *hi = at >= 0 ? at : position;
    return list->rangeKey(list, pattern, INFOLIST_RANGE_RESTORE) == 0 ? 0 : -1;
}

// Multiplied in 64 bits, because index 70000 with a stride of 40000 gives 2.8 billion, more than
// an int32_t holds.
const char* recordAt(const void* base, int32_t index, int32_t stride) {
    return static_cast<const char*>(base) + static_cast<int64_t>(index) * static_cast<int64_t>(stride);
}

// Fills the scratch from one record (over `prefill` when given, else over zeros). When an equal
// entry is stored, it is imported again over a copy of that entry so the fields the import does
// not write keep their stored values, and a stored permanent entry stays permanent. Returns the
// stored entry's index, -1 for a new entry, -2 when the import fails.
int32_t importIntoScratch(ORVAInformationList* list, const void* record, InfoListImport import, const void* prefill) {
    // The list has just one scratch entry, so the lock must be held and the result used before the
    // next import overwrites it.
    void* scratch = list->scratch;
    if (prefill != nullptr) {
        std::memmove(scratch, prefill, entryBytes(list));
    } else {
        std::memset(scratch, 0, entryBytes(list));
    }
    // This first import serves to obtain the key for the search; if an entry is found, its outcome
    // is replaced by the second import.
    if (import(list, scratch, record) != 0) return -2;
    int32_t index = list->sorted.find(&list->sorted, scratch, nullptr);
    if (index < 0) return -1;
    const void* stored = entryAt(list, index);
    const bool permanent = timeToLiveOf(stored) == INFOLIST_PERMANENT;
    std::memcpy(scratch, stored, entryBytes(list));
    if (import(list, scratch, record) != 0) return -2;
    // The import may have written its own time to live, so the permanent mark is put back last.
    if (permanent) setTimeToLive(scratch, INFOLIST_PERMANENT);
    return index;
}

// ---- operations ----------------------------------------------------------------------------

int opAdd(ORVAInformationList* list, const void* entry) { return infoListAdd(list, entry); }
int opRemove(ORVAInformationList* list, const void* key) { return infoListRemove(list, key); }
int opUpdate(ORVAInformationList* list, const void* entry) { return infoListUpdate(list, entry); }
int opRemoveMatching(ORVAInformationList* list, void* pattern) { return infoListRemoveMatching(list, pattern); }
int opReplaceAll(ORVAInformationList* list, int32_t count, const void* records) {
    return infoListReplaceAll(list, count, records);
}
int opReplaceMatching(ORVAInformationList* list, void* pattern, int32_t count, const void* records) {
    return infoListReplaceMatching(list, pattern, count, records);
}
void* opGetByKey(ORVAInformationList* list, const void* key) { return infoListGetByKey(list, key); }
void* opGetAt(ORVAInformationList* list, int32_t index) { return infoListGetAt(list, index); }
void* opEntries(ORVAInformationList* list) { return infoListEntries(list); }
int32_t opCount(ORVAInformationList* list) { return infoListCount(list); }
int opAge(ORVAInformationList* list) { return infoListAge(list); }
int opSetAll(ORVAInformationList* list, int32_t value) { return infoListSetAllTimeToLive(list, value); }
int opPurge(ORVAInformationList* list) { return infoListPurgeExpired(list); }
int opReplaceAllWith(ORVAInformationList* list, int32_t count, const void* source, int32_t stride,
                     InfoListImport generator) {
    return infoListReplaceAllWith(list, count, source, stride, generator);
}
int opSetMutex(ORVAInformationList* list, ORVARecursiveMutex* mutex) { return infoListSetMutex(list, mutex); }
int opLock(ORVAInformationList* list) { return infoListLock(list); }
int opUnlock(ORVAInformationList* list) { return infoListUnlock(list); }

}  // namespace

// Replaces the whole structure, so a list already in use must be freed first or its buffers are
// lost. Each failure after that point leaves the list empty and unusable.
int initORVAInformationList(ORVAInformationList* list, const InformationListSettings* settings) {
    if (list == nullptr || settings == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    // The time to live must be positive because 0 is the mark for removal: new entries would
    // otherwise be swept out by the very replacement that added them.
    if (settings->capacity <= 0 || settings->entrySize < kMinimumEntrySize || settings->copySize <= 0 ||
        settings->timeToLive <= 0) {
        return -1;
    }
    // Different record and entry sizes need an import function, since the plain copy refuses them.
    // A missing export function is accepted, but exporting then fails for such a list.
    if (settings->compare == nullptr || (settings->entrySize != settings->copySize && settings->importEntry == nullptr)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    *list = ORVAInformationList{};
    list->entrySize = settings->entrySize;
    list->copySize = settings->copySize;
    list->timeToLive = settings->timeToLive;
    list->observer = settings->observer;
    list->rangeKey = settings->rangeKey;
    list->match = settings->match;
    list->userValue = settings->userValue;
    list->exportEntry = settings->exportEntry != nullptr ? settings->exportEntry : plainExport;
    list->importEntry = settings->importEntry != nullptr ? settings->importEntry : plainImport;
    list->scratch = std::calloc(1, static_cast<size_t>(settings->entrySize));
    if (list->scratch == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        *list = ORVAInformationList{};
        return -1;
    }
    if (initORVASortedArray(&list->sorted, settings->capacity, settings->capacity / 2, settings->entrySize,
                            settings->compare) != 0) {
        std::free(list->scratch);
        *list = ORVAInformationList{};
        return -1;
    }
    // These members lead to the infoList functions, so both ways of calling share the same checks
    // and locking.
    list->add = opAdd;
    list->remove = opRemove;
    list->update = opUpdate;
    list->removeMatching = opRemoveMatching;
    list->replaceAll = opReplaceAll;
    list->replaceMatching = opReplaceMatching;
    list->getByKey = opGetByKey;
    list->getAt = opGetAt;
    list->entries = opEntries;
    list->count = opCount;
    list->age = opAge;
    list->setAllTimeToLive = opSetAll;
    list->purgeExpired = opPurge;
    list->replaceAllWith = opReplaceAllWith;
    list->setMutex = opSetMutex;
    list->lock = opLock;
    list->unlock = opUnlock;
    return 0;
}

int freeORVAInformationList(ORVAInformationList* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    std::free(list->scratch);
    // A compare function is present only once the sorted array was set up, so a cleared list has
    // nothing to free and gives 0. The mutex is not touched; it stays with whoever supplied it.
    int result = list->sorted.compare != nullptr ? freeORVASortedArray(&list->sorted) : 0;
    *list = ORVAInformationList{};
    return result;
}

// Adds only new keys: an entry equal to a stored one gives -1 and leaves the stored one unchanged.
int infoListAdd(ORVAInformationList* list, const void* entry) {
    if (!usable(list) || entry == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    return addLocked(list, entry);
}

// The key is handed to the compare function, so it must be laid out like an entry, with at least
// the compared fields filled.
int infoListRemove(ORVAInformationList* list, const void* key) {
    if (!usable(list) || key == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    return removeLocked(list, key);
}

// Never inserts: a key that is not stored gives -1.
int infoListUpdate(ORVAInformationList* list, const void* entry) {
    if (!usable(list) || entry == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    return updateLocked(list, entry);
}

int infoListRemoveMatching(ORVAInformationList* list, void* pattern) {
    if (!usable(list) || pattern == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    if (entryCount(list) == 0) return 0;
    // Without range and match functions the pattern is taken as an exact key and at most one entry
    // goes. A missing key gives -1 here, whereas an empty list gave 0 above.
    if (list->rangeKey == nullptr || list->match == nullptr) return removeLocked(list, pattern);
    int32_t lo = 0, hi = 0;
    if (rangeOf(list, pattern, &lo, &hi) != 0) return -1;
    int result = 0;
    // Removal shifts the next entry down to lo, so lo stays fixed and the count limits the loop:
    // lo 2 and hi 4 allow three removals at most. The first entry that does not match ends it.
    for (int64_t look = 0; look < static_cast<int64_t>(hi) - lo + 1; ++look) {
        void* entry = entryAt(list, lo);
        if (entry == nullptr || list->match(list, pattern, entry) != 1) break;
        // Results are combined with OR, so one failed removal shows in the result while the loop
        // goes on.
        result |= removeAtLocked(list, lo);
    }
    return result;
}

int infoListReplaceAll(ORVAInformationList* list, int32_t count, const void* records) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    // The import function reads records laid end to end, copySize bytes apart.
    return infoListReplaceAllWith(list, count, records, list->copySize, list->importEntry);
}

int infoListReplaceMatching(ORVAInformationList* list, void* pattern, int32_t count, const void* records) {
    if (!usable(list) || pattern == nullptr || list->rangeKey == nullptr || list->match == nullptr || count < 0 ||
        (count > 0 && records == nullptr)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    int32_t lo = 0, hi = 0;
    if (rangeOf(list, pattern, &lo, &hi) != 0) return -1;
    // Marks the old entries of the range with 0. Permanent ones are left alone, and the count
    // check covers a hi that lies past the last entry.
    for (int32_t i = lo; i <= hi && i < entryCount(list); ++i) {
        void* entry = entryAt(list, i);
        if (list->match(list, pattern, entry) == 1 && timeToLiveOf(entry) != INFOLIST_PERMANENT) setTimeToLive(entry, 0);
    }
    // The pattern may live in the caller's record of the peer; keep a copy to prefill new entries.
    EntryCopy prefill(pattern, entryBytes(list));
    for (int32_t i = 0; i < count; ++i) {
        int32_t index = importIntoScratch(list, recordAt(records, i, list->copySize), list->importEntry, prefill.data());
        // A record that fails to import or falls outside the pattern is skipped, so a replacement
        // cannot alter entries of another range. Skipped records do not affect the result, and
        // only the first one is logged.
        if (index == -2 || list->match(list, pattern, list->scratch) != 1) {
            if (list->refusedRecords++ == 0) {
                CSLOG(com_kelmo::CSLOG_WARNING, kInformationListSource)
                    << "Information list record refused: it does not belong to the range it replaces";
            }
            continue;
        }
        if (index >= 0) {
            // Storing the record gives it the list's time to live, or keeps it permanent, which
            // takes it out of reach of the sweep below.
            updateLocked(list, list->scratch);
        } else {
            addLocked(list, list->scratch);
        }
    }
    // The additions may have shifted the range, so its bounds are worked out again before the
    // sweep.
    if (rangeOf(list, pattern, &lo, &hi) != 0) return -1;
    int result = 0;
    for (int32_t i = lo; i <= hi && i < entryCount(list);) {
        void* entry = entryAt(list, i);
        if (list->match(list, pattern, entry) == 1 && timeToLiveOf(entry) == 0) {
            // After a removal the next entry has moved to i, so i stays and hi shrinks: with i at
            // 1 and hi at 3, the sweep goes on at 1 with hi at 2. The returned result covers these
            // removals only.
            result |= removeAtLocked(list, i);
            --hi;
        } else {
            ++i;
        }
    }
    return result;
}

// Takes no lock and returns a pointer into the list's storage. When other threads can change the
// list, the caller holds infoListLock for as long as the pointer is in use.
void* infoListGetByKey(ORVAInformationList* list, const void* key) {
    if (!usable(list) || key == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return nullptr;
    }
    return list->sorted.getByKey(&list->sorted, key);
}

void* infoListGetAt(ORVAInformationList* list, int32_t index) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return nullptr;
    }
    if (index < 0) return nullptr;
    return entryAt(list, index);
}

// The pointer is good only until the array changes. Read it together with infoListCount under one
// lock, so that pointer and count belong to the same state.
void* infoListEntries(ORVAInformationList* list) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return nullptr;
    }
    return list->sorted.array.data;
}

// An unusable list counts as empty, so a loop over the count does nothing.
int32_t infoListCount(ORVAInformationList* list) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return 0;
    }
    return entryCount(list);
}

// Each call takes one from the time to live: an entry at 3 is removed by the third call unless an
// update restarts it in between. Permanent entries do not age.
int infoListAge(ORVAInformationList* list) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    for (int32_t i = 0; i < entryCount(list);) {
        void* entry = entryAt(list, i);
        int32_t ttl = timeToLiveOf(entry);
        // The lower limit keeps the decrement from overflowing.
        if (ttl != INFOLIST_PERMANENT && ttl > INT32_MIN) {
            // The lowered value is stored before the removal, so the observer sees an expiring
            // entry with 0.
            setTimeToLive(entry, --ttl);
            if (ttl == 0) {
                removeAtLocked(list, i);
                continue;  // the next entry has moved to position i
            }
        }
        ++i;
    }
    return 0;
}

// Sets permanent entries as well, unlike the marking step of the replace functions. A value of 0
// makes the whole list ready for infoListPurgeExpired.
int infoListSetAllTimeToLive(ORVAInformationList* list, int32_t value) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    if (value < 0) return -1;
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    for (int32_t i = 0; i < entryCount(list); ++i) setTimeToLive(entryAt(list, i), value);
    return 0;
}

int infoListPurgeExpired(ORVAInformationList* list) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    int result = 0;
    // The index advances only past entries that stay, because a removal brings the next one to the
    // same position.
    for (int32_t i = 0; i < entryCount(list);) {
        if (timeToLiveOf(entryAt(list, i)) == 0) {
            result |= removeAtLocked(list, i);
        } else {
            ++i;
        }
    }
    return result;
}

int infoListReplaceAllWith(ORVAInformationList* list, int32_t count, const void* source, int32_t stride,
                           InfoListImport generator) {
    // A count of 0 needs no source or import function; it removes everything that is not
    // permanent.
    if (!usable(list) || count < 0 || (count > 0 && (source == nullptr || stride <= 0 || generator == nullptr))) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    RecursiveMutexGuard guard(list->mutex);
    if (!guard.ok()) return -1;
    int result = 0;
    for (int32_t i = 0; i < entryCount(list); ++i) {
        void* entry = entryAt(list, i);
        if (timeToLiveOf(entry) != INFOLIST_PERMANENT) setTimeToLive(entry, 0);
    }
    for (int32_t i = 0; i < count; ++i) {
        // The stride is the distance between source records and need not equal copySize, so
        // records of another layout can be read through their own import function.
        int32_t index = importIntoScratch(list, recordAt(source, i, stride), generator, nullptr);
        // A record that cannot be imported is passed over, so a stored entry that only it would
        // have refreshed keeps its 0 and is removed below.
        if (index == -2) continue;
        // Two source records with the same key give one entry: the first adds it and the second
        // updates it.
        result |= index >= 0 ? updateLocked(list, list->scratch) : addLocked(list, list->scratch);
    }
    for (int32_t i = 0; i < entryCount(list);) {
        if (timeToLiveOf(entryAt(list, i)) == 0) {
            result |= removeAtLocked(list, i);
        } else {
            ++i;
        }
    }
    return result;
}

int infoListSetMutex(ORVAInformationList* list, ORVARecursiveMutex* mutex) {
    if (!usable(list) || mutex == nullptr) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    // Only the pointer is kept, so the mutex must outlive its use by the list. Set it before other
    // threads reach the list, since the functions lock whatever is stored here.
    list->mutex = mutex;
    return 0;
}

int infoListLock(ORVAInformationList* list) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    // A list without a mutex reports success without locking, so callers can bracket their access
    // in the same way for shared and unshared lists.
    if (list->mutex == nullptr || *list->mutex == nullptr) return 0;
    return lockORVARecursiveMutex(list->mutex) == -1 ? -1 : 0;
}

// The lock is recursive, so each successful infoListLock needs its own unlock.
int infoListUnlock(ORVAInformationList* list) {
    if (!usable(list)) {
        CS_ARGCHECK_TRACE(kInformationListSource);
        return -1;
    }
    if (list->mutex == nullptr || *list->mutex == nullptr) return 0;
    // The mutex function reports success with a non-zero value, which is turned here into the
    // list's convention of 0 for success.
    return unlockORVARecursiveMutex(list->mutex) != 0 ? 0 : -1;
}
