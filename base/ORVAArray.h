// General containers of the module-style code (log source "ORVAMisc"):
//   ORVAArray        growable array of fixed-size elements with an optional (user-supplied) lock
//   ORVASortedArray  an ORVAArray kept in ascending `compare` order, keys unique
//   ORVAList         singly linked list of owned byte blocks
// Each container is a plain record carrying its own operation pointers. The init function fills
// the record; callers then call through the record with the record itself as first argument.
// Elements are copied in and out as raw bytes of `elementSize`. An index of -1 means the last
// element where an operation says so. Element pointers stay valid only until the storage is
// reallocated by a growing insertion.
#pragma once

#include "ORVASync.h"

#include <cstdint>
#include <type_traits>

// Three-way comparison of two element-shaped records: negative, 0 or positive.
typedef int (*ORVACompareFunction)(const void* a, const void* b);

struct ORVAArray {
    int32_t initialCapacity;  // capacity given at initialisation
    int32_t growth;           // elements added per growth step; 0 = never grows
    int32_t capacity;         // elements the storage holds
    int32_t count;            // elements in use, packed at the front
    int32_t elementSize;      // bytes per element
    void* data;               // capacity * elementSize bytes, owned
    ORVARecursiveMutex* lock; // user's handle slot, or null for an unlocked array

    // insert/set/remove/clear/grow take `lock` when one is set; get and the getters never do.
    int (*insert)(ORVAArray* array, int32_t index, const void* source);
    int (*set)(ORVAArray* array, int32_t index, const void* source);
    int (*release)(ORVAArray* array);
    void* (*get)(ORVAArray* array, int32_t index);
    int (*remove)(ORVAArray* array, int32_t index);
    int (*clear)(ORVAArray* array);
    int (*grow)(ORVAArray* array);
    int32_t (*getCount)(ORVAArray* array);
    int32_t (*getElementSize)(ORVAArray* array);
    int32_t (*getCapacity)(ORVAArray* array);
    void* (*getData)(ORVAArray* array);
    int (*setLock)(ORVAArray* array, ORVARecursiveMutex* lock);
    int (*lockArray)(ORVAArray* array);
    int (*unlockArray)(ORVAArray* array);
};

// Starts with a complete ORVAArray, so a pointer to it can be used as an ORVAArray*.
struct ORVASortedArray {
    ORVAArray array;
    ORVACompareFunction compare;

    // Keys passed to find/getByKey/removeByKey are element-shaped; only the compared bytes count.
    // insert, update and removeByKey hold the lock across their search and change.
    int (*insert)(ORVASortedArray* sorted, const void* element);
    int (*update)(ORVASortedArray* sorted, const void* element);
    // Index of the equal element or -1; when absent and `position` is given it receives the
    // insertion position.
    int32_t (*find)(ORVASortedArray* sorted, const void* key, int32_t* position);
    int (*release)(ORVASortedArray* sorted);  // also clears the operations: init again to reuse
    int (*clear)(ORVASortedArray* sorted);
    void* (*getByKey)(ORVASortedArray* sorted, const void* key);
    void* (*getAt)(ORVASortedArray* sorted, int32_t index);
    int (*removeAt)(ORVASortedArray* sorted, int32_t index);
    int (*removeByKey)(ORVASortedArray* sorted, const void* key);
    int32_t (*getCount)(ORVASortedArray* sorted);
    int32_t (*getElementSize)(ORVASortedArray* sorted);
    int32_t (*getCapacity)(ORVASortedArray* sorted);
    void* (*getData)(ORVASortedArray* sorted);
    int (*setLock)(ORVASortedArray* sorted, ORVARecursiveMutex* lock);  // -1 for null
    int (*lockArray)(ORVASortedArray* sorted);
    int (*unlockArray)(ORVASortedArray* sorted);
};

struct ORVAListNode {
    int32_t size;        // bytes of data
    void* data;          // owned block, or null
    ORVAListNode* next;
};

// No operation takes a lock: a shared list is serialised by its users.
struct ORVAList {
    int32_t count;
    ORVAListNode* head;

    int (*makeNodes)(ORVAList* list, int32_t n);
    void* (*append)(ORVAList* list, int32_t index, int32_t size);
    void* (*replace)(ORVAList* list, int32_t index, int32_t size);
    void* (*get)(ORVAList* list, int32_t index, int32_t* size);
    int (*remove)(ORVAList* list, int32_t index);
    int (*release)(ORVAList* list);
    int32_t (*getCount)(ORVAList* list);
};

int initORVAArray(ORVAArray* array, int32_t capacity, int32_t growth, int32_t elementSize);
int freeORVAArray(ORVAArray* array);
// `compare` may be null only when capacity and growth are both 0 (an index that is never used).
int initORVASortedArray(ORVASortedArray* sorted, int32_t capacity, int32_t growth, int32_t elementSize,
                        ORVACompareFunction compare);
int freeORVASortedArray(ORVASortedArray* sorted);
int initORVAList(ORVAList* list);
int freeORVAList(ORVAList* list);

// ---- typed helpers (element types must be plain bytes) ------------------------------------
template <typename T>
int initORVAArrayOf(ORVAArray* array, int32_t capacity, int32_t growth) {
    static_assert(std::is_trivially_copyable_v<T>, "ORVAArray elements are copied as raw bytes");
    return initORVAArray(array, capacity, growth, static_cast<int32_t>(sizeof(T)));
}

template <typename T>
T* orvaArrayAt(ORVAArray* array, int32_t index) {
    static_assert(std::is_trivially_copyable_v<T>, "ORVAArray elements are copied as raw bytes");
    return array == nullptr || array->get == nullptr ? nullptr : static_cast<T*>(array->get(array, index));
}

template <typename T>
int initORVASortedArrayOf(ORVASortedArray* sorted, int32_t capacity, int32_t growth, ORVACompareFunction compare) {
    static_assert(std::is_trivially_copyable_v<T>, "ORVASortedArray elements are copied as raw bytes");
    return initORVASortedArray(sorted, capacity, growth, static_cast<int32_t>(sizeof(T)), compare);
}

template <typename T>
T* orvaSortedAt(ORVASortedArray* sorted, int32_t index) {
    static_assert(std::is_trivially_copyable_v<T>, "ORVASortedArray elements are copied as raw bytes");
    return sorted == nullptr || sorted->getAt == nullptr ? nullptr : static_cast<T*>(sorted->getAt(sorted, index));
}

template <typename T>
T* orvaSortedByKey(ORVASortedArray* sorted, const T& key) {
    static_assert(std::is_trivially_copyable_v<T>, "ORVASortedArray elements are copied as raw bytes");
    return sorted == nullptr || sorted->getByKey == nullptr ? nullptr : static_cast<T*>(sorted->getByKey(sorted, &key));
}
