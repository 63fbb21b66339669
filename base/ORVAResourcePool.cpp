/*
 * Hands out small integer ids from an array and builds a keyed resource table on top of it. An
 * element holds its own id in word 0 while in use and a negative release stamp while free, so one
 * word decides both whether an id is valid and which free id is reused next. The table takes ids
 * from such a pool, keeps a parallel array of records under the same ids and, given a comparison,
 * a sorted index holding copies of the key entries. Acquire, release and rekey change the pool and
 * the index together under the table's optional lock, so the two agree on which key belongs to
 * which id.
 */
#include "ORVAResourcePool.h"

#include "CSLog.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kResourcePoolSource = "ORVAMisc";

int32_t wordZero(const void* element) {
    int32_t word;
    std::memcpy(&word, element, sizeof word);
    return word;
}

void setWordZero(void* element, int32_t word) { std::memcpy(element, &word, sizeof word); }

// ---- pool ---------------------------------------------------------------------------------

int32_t poolAcquire(ORVAResourcePool* pool) {
    // Appends a new element while the pool is below its maximum, even when freed ids are waiting,
    // and only then recycles. With maximum 3 and id 0 already released, the next acquires still
    // give 1 and 2 before 0 comes back.
    if (pool == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    ORVAArray* elements = &pool->elements;
    int32_t n = elements->count;
    if (n < pool->maximum) {
        void* element = std::calloc(1, static_cast<size_t>(elements->elementSize));
        if (element == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kResourcePoolSource) << "Error while allocating memory";
            return -1;
        }
        // The id has to equal the index the element lands on, because poolGetById uses the id as
        // the index and then compares it with word 0.
        setWordZero(element, n);
        int result = elements->insert(elements, -1, element);
        std::free(element);
        return result == 0 ? n : -1;
    }
    // The free element released longest ago: the smallest stamp, the largest negative word.
    int32_t chosen = -1, chosenWord = INT32_MIN;
    // With free words -1 and -6 (stamps 0 and 5) the scan picks -1. The test on chosen lets the
    // first free element win whatever its word is.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t word = wordZero(elements->get(elements, i));
        if (word < 0 && (chosen < 0 || word > chosenWord)) {
            chosen = i;
            chosenWord = word;
        }
    }
    if (chosen < 0) return -1;  // full: no line, callers decide
    // Only word 0 is rewritten here. The other bytes stay as the last user left them, unlike those
    // of a new element, which start as zeros.
    setWordZero(elements->get(elements, chosen), chosen);
    return chosen;
}

// Gives the free elements stamps 0, 1, ... in their release order again, so that stamps never
// run past INT32_MAX whatever the number of releases.
void renumberReleases(ORVAResourcePool* pool) {
    ORVAArray* elements = &pool->elements;
    std::vector<std::pair<int32_t, int32_t>> free;  // (word, index)
    for (int32_t i = 0; i < elements->count; ++i) {
        const int32_t word = wordZero(elements->get(elements, i));
        if (word < 0) free.emplace_back(word, i);
    }
    // Descending words mean ascending stamps, so the oldest release comes first. Words -8, -3 and
    // -5 sort to -3, -5, -8 and become -1, -2, -3, and the next release then gets stamp 3.
    std::sort(free.begin(), free.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    int32_t stamp = 0;
    for (const auto& [word, index] : free) setWordZero(elements->get(elements, index), -1 - stamp++);
    pool->releases = stamp;
}

// A free element's word is negative and can't equal a valid id, so a released id yields null until
// it is handed out again.
void* poolGetById(ORVAResourcePool* pool, int32_t id) {
    if (pool == nullptr || id < 0) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return nullptr;
    }
    void* element = pool->elements.get(&pool->elements, id);
    return element != nullptr && wordZero(element) == id ? element : nullptr;
}

// The lookup through poolGetById makes a second release of the same id fail instead of giving it a
// new stamp.
int poolRelease(ORVAResourcePool* pool, int32_t id) {
    void* element = poolGetById(pool, id);
    if (element == nullptr) return -1;
    // The element being released still holds its id at this point, so renumbering skips it and it
    // takes the next stamp as the newest release. The largest stamp used is 2147483645, whose word
    // -2147483646 still fits.
    if (pool->releases < 0 || pool->releases >= INT32_MAX - 1) renumberReleases(pool);
    setWordZero(element, -1 - pool->releases);
    ++pool->releases;
    return 0;
}

// The source must already carry the id in word 0, because it replaces the whole element. Any other
// word would make the id invalid or mark the element free.
int poolUpdate(ORVAResourcePool* pool, int32_t id, const void* source) {
    if (source == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    void* element = poolGetById(pool, id);
    if (element == nullptr || wordZero(source) != id) return -1;
    return pool->elements.set(&pool->elements, id, source);
}

int32_t poolGetCount(ORVAResourcePool* pool) { return pool == nullptr ? -1 : pool->elements.count; }

// ---- table --------------------------------------------------------------------------------

// Holds the table's lock (when one is set) for a scope.
class TableGuard {
public:
    // The lock pointer is copied, so a setLock during the scope can't make the destructor unlock a
    // different mutex. No lock counts as success, and so does any result other than -1.
    explicit TableGuard(ORVAResourceTable* t) : lock_(t->lock) {
        if (lock_ != nullptr) ok_ = lockORVARecursiveMutex(lock_) != -1;
    }
    ~TableGuard() {
        if (lock_ != nullptr && ok_) unlockORVARecursiveMutex(lock_);
    }
    // A copy would unlock the same mutex a second time.
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
    bool ok() const { return ok_; }

private:
    ORVARecursiveMutex* lock_;
    bool ok_ = true;
};

// Removes the index copy of id's key entry. Only a copy carrying this id is removed: an id
// acquired without a key has no copy, and its blank entry may compare equal to another id's key.
void removeFromIndex(ORVAResourceTable* t, int32_t id, const void* entry) {
    if (t->compare == nullptr || t->index.array.count == 0) return;
    int32_t at = t->index.find(&t->index, entry, nullptr);
    if (at < 0) return;
    if (wordZero(t->index.getAt(&t->index, at)) == id) t->index.removeAt(&t->index, at);
}

// The id is read from word 0 of the index copy. The lock is dropped on return, so the id is sure
// to keep naming this key only while the caller holds the lock itself.
int32_t tableFind(ORVAResourceTable* t, const void* key) {
    if (t == nullptr || key == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    if (t->compare == nullptr) return -1;
    TableGuard guard(t);
    if (!guard.ok()) return -1;
    const void* entry = t->index.getByKey(&t->index, key);
    return entry == nullptr ? -1 : wordZero(entry);
}

// Takes an id, makes sure it has a record slot, then stores the key in the pool and in the index.
// A step that fails gives the id back. The caller's key buffer is modified: its word 0 receives
// the id.
int32_t tableAcquire(ORVAResourceTable* t, void* key) {
    if (t == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    if (key != nullptr && t->compare == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kResourcePoolSource) << "!!!!!!!!!!! acquireORVAResource just didn't do anything!";
        return -1;
    }
    TableGuard guard(t);
    if (!guard.ok()) return -1;
    int32_t id = t->keys.acquire(&t->keys);
    if (id < 0) return -1;
    // Records run parallel to the ids, so an id below the record count already has its slot and
    // nothing is appended.
    if (id >= t->records.count && t->records.insert(&t->records, -1, nullptr) != 0) {
        t->keys.release(&t->keys, id);
        return -1;
    }
    // Without a key the id is not indexed and can be reached only by its number, until
    // rekeyResource gives it a key.
    if (key == nullptr) {
        if (t->keys.getById(&t->keys, id) == nullptr) {
            t->keys.release(&t->keys, id);
            return -1;
        }
        return id;
    }
    // This must come before both stores: poolUpdate refuses an entry whose word 0 is not the id,
    // and tableFind later returns word 0 of the index copy.
    setWordZero(key, id);
    if (t->keys.update(&t->keys, id, key) != 0) {
        t->keys.release(&t->keys, id);
        return -1;
    }
    if (t->index.insert(&t->index, key) != 0) {
        t->keys.release(&t->keys, id);
        return -1;
    }
    return id;
}

int tableRelease(ORVAResourceTable* t, int32_t id) {
    if (t == nullptr || id < 0) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    TableGuard guard(t);
    if (!guard.ok()) return -1;
    if (t->compare == nullptr && t->index.array.count > 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kResourcePoolSource) << "!!!!!!!!!!! releaseORVAResource just didn't do anything!";
        return -1;
    }
    void* entry = t->keys.getById(&t->keys, id);
    if (entry == nullptr) return -1;
    // The index is searched by the key bytes of the entry, so the copy goes while this id still
    // owns them.
    removeFromIndex(t, id, entry);
    void* record = t->records.get(&t->records, id);
    // Acquire doesn't clear a recycled slot, so the old holder's data is wiped here, before the id
    // can be handed out again.
    if (record != nullptr) std::memset(record, 0, static_cast<size_t>(t->recordSize));
    int released = t->keys.release(&t->keys, id);
    return record != nullptr && released == 0 ? 0 : -1;
}

void* tableGetRecord(ORVAResourceTable* t, int32_t id) {
    if (t == nullptr || id < 0) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return nullptr;
    }
    // The pool decides whether the id is in use; the record slot of a freed id still exists and
    // would otherwise be returned.
    if (t->keys.getById(&t->keys, id) == nullptr) return nullptr;
    return t->records.get(&t->records, id);
}

int tableSetRecord(ORVAResourceTable* t, int32_t id, const void* source) {
    if (t == nullptr || id < 0 || source == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    if (t->keys.getById(&t->keys, id) == nullptr) return -1;
    return t->records.set(&t->records, id, source);
}

// Moves an id to another key: drops the old index copy, overwrites the pool entry in place and
// inserts the new copy. An id acquired without a key becomes indexed this way.
int tableRekey(ORVAResourceTable* t, int32_t id, const void* key) {
    if (t == nullptr || id < 0 || key == nullptr || t->compare == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    TableGuard guard(t);
    if (!guard.ok()) return -1;
    // tableFind takes the lock again while the guard holds it, which works only because the mutex
    // is recursive. Finding the id itself is fine; another owner refuses the change.
    int32_t owner = tableFind(t, key);
    if (owner >= 0 && owner != id) return -1;
    void* entry = t->keys.getById(&t->keys, id);
    if (entry == nullptr) return -1;
    size_t keySize = static_cast<size_t>(t->keySize);
    // The entry is overwritten in place, so its old bytes are saved for the way back.
    std::vector<char> previous(static_cast<const char*>(entry), static_cast<const char*>(entry) + keySize);
    bool wasIndexed = false;
    // The old copy has to be found before the entry changes, since the search uses the old key
    // bytes. The id check spares a copy that belongs to another id.
    if (t->index.array.count > 0) {
        int32_t at = t->index.find(&t->index, entry, nullptr);
        if (at >= 0 && wordZero(t->index.getAt(&t->index, at)) == id) {
            wasIndexed = t->index.removeAt(&t->index, at) == 0;
        }
    }
    std::memcpy(entry, key, keySize);
    // The copy above also brought in word 0 of the caller's key, which may hold anything.
    setWordZero(entry, id);
    int result = t->index.insert(&t->index, entry);
    if (result != 0) {
        // Keep the id reachable under its old key rather than leaving it unindexed.
        std::memcpy(entry, previous.data(), keySize);
        if (wasIndexed) t->index.insert(&t->index, entry);
    }
    return result;
}

// Swaps the pointer without taking either lock, and the table doesn't own the mutex.
int tableSetLock(ORVAResourceTable* t, ORVARecursiveMutex* lock) {
    if (t == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    t->lock = lock;
    return 0;
}

int tableLock(ORVAResourceTable* t) {
    if (t == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    return t->lock == nullptr ? 0 : lockORVARecursiveMutex(t->lock);
}

// With a lock set, the result is 1 when it was released and 0 when it was not; without one it is
// 0.
int tableUnlock(ORVAResourceTable* t) {
    if (t == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    return t->lock == nullptr ? 0 : unlockORVARecursiveMutex(t->lock);
}

int32_t tableSlotCount(ORVAResourceTable* t) { return t == nullptr ? -1 : t->keys.getCount(&t->keys); }

int32_t tableUsedCount(ORVAResourceTable* t) {
    if (t == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    TableGuard guard(t);
    if (!guard.ok()) return -1;
    int32_t used = 0;
    // Used entries are counted by scanning word 0: words 0, -3 and 2 give 2, while getSlotCount
    // gives 3.
    for (int32_t i = 0; i < t->keys.elements.count; ++i) {
        if (wordZero(t->keys.elements.get(&t->keys.elements, i)) >= 0) ++used;
    }
    return used;
}

void* tableRecords(ORVAResourceTable* t) { return t == nullptr ? nullptr : t->records.data; }

}  // namespace

int initORVAResourcePool(ORVAResourcePool* pool, int32_t capacity, int32_t growth, int32_t maximum,
                         int32_t elementSize) {
    if (pool == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    // An array that can't grow could never reach a larger maximum: capacity 8, growth 0 and
    // maximum 16 is refused.
    if (maximum < capacity || (growth <= 0 && capacity != maximum)) return -1;
    if (elementSize < 4) elementSize = 4;
    *pool = ORVAResourcePool{};
    if (initORVAArray(&pool->elements, capacity, growth, elementSize) != 0) return -1;
    pool->maximum = maximum;
    pool->releases = 0;
    pool->acquire = poolAcquire;
    pool->release = poolRelease;
    pool->getById = poolGetById;
    pool->update = poolUpdate;
    pool->getCount = poolGetCount;
    return 0;
}

int freeORVAResourcePool(ORVAResourcePool* pool) {
    if (pool == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    int result = freeORVAArray(&pool->elements);
    pool->acquire = nullptr;
    pool->release = nullptr;
    pool->getById = nullptr;
    pool->update = nullptr;
    pool->getCount = nullptr;
    return result;
}

int initORVAResourceTable(ORVAResourceTable* table, int32_t capacity, int32_t growth, int32_t maximum,
                          int32_t keySize, int32_t recordSize, ORVACompareFunction compare) {
    if (table == nullptr || capacity <= 0 || growth < 0 || maximum <= 0 || keySize <= 3 || recordSize <= 0) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    *table = ORVAResourceTable{};
    // Both adjustments produce sizes the pool accepts. Capacity 16, growth 0, maximum 64 becomes
    // maximum 16; capacity 16, growth 8, maximum 4 becomes maximum 16 with growth 0.
    if (growth == 0) maximum = capacity;
    if (maximum < capacity) {
        maximum = capacity;
        growth = 0;
    }
    table->capacity = capacity;
    table->growth = growth;
    table->maximum = maximum;
    table->keySize = keySize;
    table->recordSize = recordSize;
    // Each later failure frees the parts built before it and blanks the table, so a failed init
    // leaves nothing to free.
    if (initORVAResourcePool(&table->keys, capacity, growth, maximum, keySize) != 0) {
        *table = ORVAResourceTable{};
        return -1;
    }
    if (initORVAArray(&table->records, capacity, growth, recordSize) != 0) {
        freeORVAResourcePool(&table->keys);
        *table = ORVAResourceTable{};
        return -1;
    }
    int indexed = compare != nullptr ? initORVASortedArray(&table->index, capacity, growth, keySize, compare)
                                     : initORVASortedArray(&table->index, 0, 0, keySize, nullptr);
    if (indexed != 0) {
        freeORVAResourcePool(&table->keys);
        freeORVAArray(&table->records);
        *table = ORVAResourceTable{};
        return -1;
    }
    table->compare = compare;
    table->acquireORVAResource = tableAcquire;
    table->findResourceByKey = tableFind;
    table->releaseORVAResource = tableRelease;
    table->getResourceRecord = tableGetRecord;
    table->setResourceRecord = tableSetRecord;
    table->rekeyResource = tableRekey;
    table->setLock = tableSetLock;
    table->lockTable = tableLock;
    table->unlockTable = tableUnlock;
    table->getSlotCount = tableSlotCount;
    table->getUsedCount = tableUsedCount;
    table->getRecords = tableRecords;
    return 0;
}

int freeORVAResourceTable(ORVAResourceTable* table) {
    if (table == nullptr) {
        CS_ARGCHECK_TRACE(kResourcePoolSource);
        return -1;
    }
    // The results are combined so that one failure doesn't keep the other parts from being freed.
    // The lock belongs to the caller and is not destroyed.
    int result = freeORVAResourcePool(&table->keys);
    result |= freeORVASortedArray(&table->index);
    result |= freeORVAArray(&table->records);
    *table = ORVAResourceTable{};
    return result;
}
