/*
 * Implements growable arrays, sorted arrays and linked lists as records whose operations are
 * reached through function pointers installed by the init functions. The sorted array is a thin
 * layer: a binary search picks an index, and the plain array functions do the storage work on the
 * embedded record. Operations such as insert and remove take the lock through ArrayGuard before
 * they touch count and data, and they call each other while holding it, so the lock must be
 * recursive. A sorted insert that grows the storage holds it three deep. Init must come before any
 * call through a record.
 */
#include "ORVAArray.h"

#include "CSLog.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kArraySource = "ORVAMisc";

char* bytes(ORVAArray* a) { return static_cast<char*>(a->data); }
// Both factors are widened before the multiplication: 50,000 elements of 50,000 bytes make
// 2,500,000,000, which an int32_t could not hold. Neither argument may be negative, since the cast
// would turn it into a huge size.
size_t byteSize(int32_t elements, int32_t elementSize) {
    return static_cast<size_t>(elements) * static_cast<size_t>(elementSize);
}

// Holds the array's lock (when one is set) for a scope; `ok` is false when locking failed.
class ArrayGuard {
public:
    // The lock pointer is copied, so the destructor unlocks the same mutex that was locked even if
    // the record's lock field changes within the scope.
    explicit ArrayGuard(ORVAArray* a) : lock_(a->lock) {
        if (lock_ != nullptr) ok_ = lockORVARecursiveMutex(lock_) != -1;
    }
    ~ArrayGuard() {
        if (lock_ != nullptr && ok_) unlockORVARecursiveMutex(lock_);
    }
    ArrayGuard(const ArrayGuard&) = delete;
    ArrayGuard& operator=(const ArrayGuard&) = delete;
    bool ok() const { return ok_; }

private:
    ORVARecursiveMutex* lock_;
    // Starts true so that an array without a lock passes the ok() check.
    bool ok_ = true;
};

// Resolves -1 to the last element; -1 when the index does not name an element.
int32_t elementIndex(const ORVAArray* a, int32_t index) {
    // On an empty array -1 becomes 0 - 1 = -1 again and fails the range check below, so "last
    // element" of nothing is reported as no element.
    if (index == -1) index = a->count - 1;
    if (index < 0 || index >= a->count) return -1;
    return index;
}

// ---- ORVAArray ----------------------------------------------------------------------------

int arrayGrow(ORVAArray* a) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ArrayGuard guard(a);
    // A growth of 0 marks a fixed-size array, so a full one refuses further elements here.
    if (!guard.ok() || a->growth <= 0) return -1;
    // The comparison is arranged as a subtraction because capacity + growth itself could overflow;
    // growth is known to be positive at this point.
    if (a->capacity > INT32_MAX - a->growth) return -1;
    int32_t newCapacity = a->capacity + a->growth;
    // With no storage yet, data is null and realloc acts as malloc. The result goes to a separate
    // variable because a failed realloc keeps the old block alive, and overwriting data would lose
    // it.
    void* grown = std::realloc(a->data, byteSize(newCapacity, a->elementSize));
    if (grown == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kArraySource) << "Error while realloc on the array";
        return -1;
    }
    a->data = grown;
    // Only the new tail is zeroed, and capacity must still hold the old value to find it. Going
    // from 8 to 12 elements of 4 bytes clears 16 bytes starting at byte 32.
    std::memset(bytes(a) + byteSize(a->capacity, a->elementSize), 0, byteSize(a->growth, a->elementSize));
    a->capacity = newCapacity;
    return 0;
}

// Opens a slot at index and copies one element into it; -1 appends, as does an index equal to
// count. The source must not point into this array's own storage, because growing or shifting can
// move the bytes before they are copied.
int arrayInsert(ORVAArray* a, int32_t index, const void* source) {
    if (a == nullptr || index < -1) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ArrayGuard guard(a);
    if (!guard.ok()) return -1;
    // Checked under the lock, since another thread could change count before it is held.
    if (index > a->count) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    if (index == -1) index = a->count;
    // Growing takes the lock again through its own guard, which a recursive mutex allows.
    if (a->count + 1 > a->capacity && a->grow(a) != 0) return -1;
    if (a->data == nullptr) return -1;
    size_t size = static_cast<size_t>(a->elementSize);
    // The slot address is computed after any growth, because realloc may have moved the block.
    char* slot = bytes(a) + byteSize(index, a->elementSize);
    // The ranges overlap, hence memmove. With count 5 and index 2, elements 2 to 4 move up one
    // place; an append has nothing to move.
    if (index < a->count) std::memmove(slot + size, slot, byteSize(a->count - index, a->elementSize));
    // A null source still adds the element, but the slot keeps whatever bytes it already held, to
    // be filled in later by the caller.
    if (source != nullptr) std::memcpy(slot, source, size);
    ++a->count;
    return 0;
}

// Overwrites an element already in use. Unlike get and remove, it rejects -1 instead of resolving
// it to the last element.
int arraySet(ORVAArray* a, int32_t index, const void* source) {
    if (a == nullptr || source == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ArrayGuard guard(a);
    if (!guard.ok()) return -1;
    if (index < 0 || index >= a->count) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    std::memcpy(bytes(a) + byteSize(index, a->elementSize), source, static_cast<size_t>(a->elementSize));
    return 0;
}

// Frees the storage without taking the lock, so no other thread may be using the array. The mutex
// belongs to the user and is only detached. The operations, growth and element size survive, so a
// later insert can allocate again when growth is positive. Repeating the call is harmless because
// free accepts null.
int arrayRelease(ORVAArray* a) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    std::free(a->data);
    a->data = nullptr;
    a->capacity = 0;
    a->count = 0;
    a->lock = nullptr;
    return 0;
}

// Returns a pointer into the storage itself, not a copy. A bad index gives null without a trace,
// unlike in the changing operations.
void* arrayGet(ORVAArray* a, int32_t index) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return nullptr;
    }
    index = elementIndex(a, index);
    if (index < 0 || a->data == nullptr) return nullptr;
    return bytes(a) + byteSize(index, a->elementSize);
}

int arrayRemove(ORVAArray* a, int32_t index) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ArrayGuard guard(a);
    if (!guard.ok()) return -1;
    index = elementIndex(a, index);
    if (index < 0) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    // The last element's bytes stay in the storage; only the count drops.
    if (index < a->count - 1) {
        char* slot = bytes(a) + byteSize(index, a->elementSize);
        // Closes the gap by moving the later elements down one place: with count 5 and index 1,
        // the three elements 2 to 4 move. This keeps their order, which the sorted array depends
        // on.
        std::memmove(slot, slot + a->elementSize, byteSize(a->count - index - 1, a->elementSize));
    }
    --a->count;
    return 0;
}

// Drops the count but keeps storage and capacity for reuse. An array that has no storage yet
// returns -1.
int arrayClear(ORVAArray* a) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ArrayGuard guard(a);
    if (!guard.ok() || a->data == nullptr) return -1;
    a->count = 0;
    return 0;
}

int32_t arrayGetCount(ORVAArray* a) { return a == nullptr ? -1 : a->count; }
int32_t arrayGetElementSize(ORVAArray* a) { return a == nullptr ? -1 : a->elementSize; }
int32_t arrayGetCapacity(ORVAArray* a) { return a == nullptr ? -1 : a->capacity; }
void* arrayGetData(ORVAArray* a) { return a == nullptr ? nullptr : a->data; }

// Swaps the pointer without holding either the old or the new lock, so it belongs in setup, before
// the array is shared.
int arraySetLock(ORVAArray* a, ORVARecursiveMutex* lock) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    a->lock = lock;
    return 0;
}

// Lets a caller hold the lock across several calls, for example while using a pointer from get.
// Without a lock it succeeds and does nothing, so callers need not check first. Each successful
// call needs a matching arrayUnlock.
int arrayLock(ORVAArray* a) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    return a->lock == nullptr ? 0 : lockORVARecursiveMutex(a->lock);
}

int arrayUnlock(ORVAArray* a) {
    if (a == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    return a->lock == nullptr ? 0 : unlockORVARecursiveMutex(a->lock);
}

void fillArrayOperations(ORVAArray* a) {
    a->insert = arrayInsert;
    a->set = arraySet;
    a->release = arrayRelease;
    a->get = arrayGet;
    a->remove = arrayRemove;
    a->clear = arrayClear;
    a->grow = arrayGrow;
    a->getCount = arrayGetCount;
    a->getElementSize = arrayGetElementSize;
    a->getCapacity = arrayGetCapacity;
    a->getData = arrayGetData;
    a->setLock = arraySetLock;
    a->lockArray = arrayLock;
    a->unlockArray = arrayUnlock;
}

// ---- ORVASortedArray ----------------------------------------------------------------------

const char* elementAt(const ORVAArray* a, int32_t index) {
    return static_cast<const char*>(a->data) + byteSize(index, a->elementSize);
}

// Binary search: index of the element equal to `key`, or -1 with *position = the index before
// which `key` belongs (after any elements that compare equal to it).
int32_t sortedSearch(const ORVASortedArray* s, const void* key, int32_t* position) {
    const ORVAArray* a = &s->array;
    int32_t lo = 0, hi = a->count;  // [lo, hi) still open
    while (lo < hi) {
        int32_t mid = lo + ((hi - lo) >> 1);
        // The searched key is always the first argument, so a negative result means it belongs
        // before mid.
        int c = s->compare(key, elementAt(a, mid));
        if (c == 0) return mid;
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (position != nullptr) *position = lo;
    return -1;
}

// A sorted array may be initialised without a comparison function; operations that search refuse
// such a record, while those by index still work.
bool sortedUsable(const ORVASortedArray* s) { return s != nullptr && s->compare != nullptr; }

// Takes no lock, so the index or position stays correct only while no other thread changes the
// array. Callers that act on it should hold lockArray around both steps.
int32_t sortedFind(ORVASortedArray* s, const void* key, int32_t* position) {
    if (!sortedUsable(s) || key == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    return sortedSearch(s, key, position);
}

// Refuses an element that compares equal to a stored one, which keeps keys unique. The guard spans
// search and insertion so that the position cannot go stale in between.
int sortedInsert(ORVASortedArray* s, const void* element) {
    if (!sortedUsable(s) || element == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ArrayGuard guard(&s->array);
    if (!guard.ok()) return -1;
    int32_t position = 0;
    if (sortedSearch(s, element, &position) >= 0) return -1;
    return s->array.insert(&s->array, position, element);
}

int sortedUpdate(ORVASortedArray* s, const void* element) {
    if (!sortedUsable(s) || element == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ArrayGuard guard(&s->array);
    if (!guard.ok()) return -1;
    int32_t index = sortedSearch(s, element, nullptr);
    if (index < 0) return -1;
    // The new bytes compare equal to the ones they replace, so overwriting in place cannot disturb
    // the order.
    return s->array.set(&s->array, index, element);
}

// Resets the whole record, operation pointers included, so a second release must go through
// freeORVASortedArray and not through the record.
int sortedRelease(ORVASortedArray* s) {
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    std::free(s->array.data);
    *s = ORVASortedArray{};
    return 0;
}

// A null record is passed on as a null array, so the argument trace and the -1 come from the array
// function. The other one-line forwarders below do the same.
int sortedClear(ORVASortedArray* s) { return s == nullptr ? arrayClear(nullptr) : arrayClear(&s->array); }

void* sortedGetByKey(ORVASortedArray* s, const void* key) {
    if (!sortedUsable(s) || key == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return nullptr;
    }
    int32_t index = sortedSearch(s, key, nullptr);
    return index < 0 ? nullptr : arrayGet(&s->array, index);
}

void* sortedGetAt(ORVASortedArray* s, int32_t index) { return s == nullptr ? arrayGet(nullptr, 0) : arrayGet(&s->array, index); }
int sortedRemoveAt(ORVASortedArray* s, int32_t index) {
    return s == nullptr ? arrayRemove(nullptr, 0) : arrayRemove(&s->array, index);
}

int sortedRemoveByKey(ORVASortedArray* s, const void* key) {
    if (!sortedUsable(s) || key == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    // Held until after the removal, so the index found still names the same element; arrayRemove
    // locks once more inside.
    ArrayGuard guard(&s->array);
    if (!guard.ok()) return -1;
    int32_t index = sortedSearch(s, key, nullptr);
    if (index < 0) return -1;
    return arrayRemove(&s->array, index);
}

int32_t sortedGetCount(ORVASortedArray* s) { return s == nullptr ? -1 : s->array.count; }
int32_t sortedGetElementSize(ORVASortedArray* s) { return s == nullptr ? -1 : s->array.elementSize; }
int32_t sortedGetCapacity(ORVASortedArray* s) { return s == nullptr ? -1 : s->array.capacity; }
void* sortedGetData(ORVASortedArray* s) { return s == nullptr ? nullptr : s->array.data; }

int sortedSetLock(ORVASortedArray* s, ORVARecursiveMutex* lock) {
    if (s == nullptr || lock == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    return arraySetLock(&s->array, lock);
}

int sortedLock(ORVASortedArray* s) { return s == nullptr ? arrayLock(nullptr) : arrayLock(&s->array); }
int sortedUnlock(ORVASortedArray* s) { return s == nullptr ? arrayUnlock(nullptr) : arrayUnlock(&s->array); }

// ---- ORVAList -----------------------------------------------------------------------------

void freeNode(ORVAListNode* node) {
    std::free(node->data);
    delete node;
}

int listRelease(ORVAList* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ORVAListNode* node = list->head;
    while (node != nullptr) {
        // The link is read before the node is freed, since it is gone afterwards.
        ORVAListNode* next = node->next;
        freeNode(node);
        node = next;
    }
    list->head = nullptr;
    list->count = 0;
    return 0;
}

// Builds a chain of n empty nodes, and only on a list that has none, since writing to head would
// otherwise lose the existing chain.
int listMakeNodes(ORVAList* list, int32_t n) {
    if (list == nullptr || n <= 0 || list->count != 0 || list->head != nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ORVAListNode** link = &list->head;
    for (int32_t i = 0; i < n; ++i) {
        ORVAListNode* node = new (std::nothrow) ORVAListNode{};
        if (node == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kArraySource) << "Error while allocating memory";
            // Each node is linked in as soon as it is made and its next is null, so the partial
            // chain can be walked and freed here.
            listRelease(list);
            return -1;
        }
        *link = node;
        link = &node->next;
    }
    return 0;
}

// Returns the new zeroed block for the caller to fill; the list keeps ownership. A size of 0 adds
// a node without a block and also returns null, so only the count tells that apart from a failure.
void* listAppend(ORVAList* list, int32_t index, int32_t size) {
    if (list == nullptr || index < 0 || index > list->count || size < 0) {
        CS_ARGCHECK_TRACE(kArraySource);
        return nullptr;
    }
    ORVAListNode* node = new (std::nothrow) ORVAListNode{};
    void* block = nullptr;
    if (node != nullptr && size > 0) {
        block = std::calloc(1, static_cast<size_t>(size));
        if (block == nullptr) {
            delete node;
            node = nullptr;
        }
    }
    if (node == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kArraySource) << "Error while allocating memory";
        return nullptr;
    }
    node->size = block != nullptr ? size : 0;
    node->data = block;
    // Whatever the index, the node goes to the end of the chain.
    ORVAListNode** link = &list->head;
    while (*link != nullptr) link = &(*link)->next;
    *link = node;
    ++list->count;
    return block;
}

// The node at `index` (-1 = last) among the `count` nodes, or null.
ORVAListNode* listNode(ORVAList* list, int32_t index, ORVAListNode*** linkOut) {
    if (index == -1) index = list->count - 1;
    if (index < 0 || index >= list->count) return nullptr;
    ORVAListNode** link = &list->head;
    // Walks the links instead of the nodes, so the result is the pointer that leads to the node,
    // be it head or a previous next. Removal can then unlink the first node like any other.
    for (int32_t i = 0; i < index && *link != nullptr; ++i) link = &(*link)->next;
    if (linkOut != nullptr) *linkOut = link;
    return *link;
}

void* listGet(ORVAList* list, int32_t index, int32_t* size) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return nullptr;
    }
    ORVAListNode* node = listNode(list, index, nullptr);
    if (node == nullptr) return nullptr;
    if (size != nullptr) *size = node->size;
    return node->data;
}

// Pointers obtained earlier for this node's data become invalid, because its block is freed with
// it.
int listRemove(ORVAList* list, int32_t index) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    ORVAListNode** link = nullptr;
    ORVAListNode* node = listNode(list, index, &link);
    if (node == nullptr) return -1;
    *link = node->next;
    freeNode(node);
    --list->count;
    return 0;
}

void* listReplace(ORVAList* list, int32_t index, int32_t size) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return nullptr;
    }
    if (listRemove(list, index) != 0) return nullptr;
    // Index 0 passes the range check of append even when the removal has emptied the list. The old
    // block is already freed, so its contents are not carried over.
    return listAppend(list, 0, size);
}

int32_t listGetCount(ORVAList* list) { return list == nullptr ? -1 : list->count; }

}  // namespace

// Overwrites the record without looking at its old contents, so an array that still owns storage
// must be released first. Rejected arguments leave the record untouched.
int initORVAArray(ORVAArray* array, int32_t capacity, int32_t growth, int32_t elementSize) {
    if (array == nullptr || capacity < 0 || growth < 0 || elementSize < 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kArraySource) << "Invalid or null argument/variable";
        return -1;
    }
    // With both at 0 the array could never hold anything, so it is made to grow one element at a
    // time.
    if (capacity == 0 && growth == 0) growth = 1;
    *array = ORVAArray{};
    array->initialCapacity = capacity;
    array->growth = growth;
    array->capacity = capacity;
    array->elementSize = elementSize;
    if (capacity > 0) {
        // An element size of 0 is allocated as 1 byte, because calloc may return null for a zero
        // size and that would look like a failure.
        array->data = std::calloc(static_cast<size_t>(capacity), elementSize > 0 ? static_cast<size_t>(elementSize) : 1);
        if (array->data == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kArraySource) << "Unable to allocate array memory";
            array->capacity = 0;
            return -1;
        }
    }
    // Installed last, so after a failed allocation the operation pointers are still null.
    fillArrayOperations(array);
    return 0;
}

int freeORVAArray(ORVAArray* array) { return arrayRelease(array); }

int initORVASortedArray(ORVASortedArray* sorted, int32_t capacity, int32_t growth, int32_t elementSize,
                        ORVACompareFunction compare) {
    if (sorted == nullptr || (compare == nullptr && (capacity != 0 || growth != 0))) {
        CSLOG(com_kelmo::CSLOG_ERROR, kArraySource) << "Invalid or null argument/variable";
        return -1;
    }
    *sorted = ORVASortedArray{};
    // This also fills the embedded array's own operations, which sortedInsert and sortedUpdate
    // call through.
    if (initORVAArray(&sorted->array, capacity, growth, elementSize) != 0) return -1;
    sorted->compare = compare;
    sorted->insert = sortedInsert;
    sorted->update = sortedUpdate;
    sorted->find = sortedFind;
    sorted->release = sortedRelease;
    sorted->clear = sortedClear;
    sorted->getByKey = sortedGetByKey;
    sorted->getAt = sortedGetAt;
    sorted->removeAt = sortedRemoveAt;
    sorted->removeByKey = sortedRemoveByKey;
    sorted->getCount = sortedGetCount;
    sorted->getElementSize = sortedGetElementSize;
    sorted->getCapacity = sortedGetCapacity;
    sorted->getData = sortedGetData;
    sorted->setLock = sortedSetLock;
    sorted->lockArray = sortedLock;
    sorted->unlockArray = sortedUnlock;
    return 0;
}

int freeORVASortedArray(ORVASortedArray* sorted) { return sortedRelease(sorted); }

// Starts an empty list and frees nothing, so a list that still has nodes must be released first.
int initORVAList(ORVAList* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kArraySource);
        return -1;
    }
    *list = ORVAList{};
    list->makeNodes = listMakeNodes;
    list->append = listAppend;
    list->replace = listReplace;
    list->get = listGet;
    list->remove = listRemove;
    list->release = listRelease;
    list->getCount = listGetCount;
    return 0;
}

int freeORVAList(ORVAList* list) { return listRelease(list); }
