// Id-handing containers of the module-style code (log source "ORVAMisc").
//   ORVAResourcePool   an ORVAArray of fixed-size elements; word 0 of an element is its id (its
//                      index) while in use and negative while free. No lock of its own.
//   ORVAResourceTable  a pool of key entries (it hands out the ids), a parallel array of one
//                      record per id, and, with a `compare`, a sorted index of the key entries.
// Both are plain records with operation pointers, called with the record as first argument.
#pragma once

#include "ORVAArray.h"

#include <cstdint>
#include <type_traits>

struct ORVAResourcePool {
    int32_t maximum;     // most elements the pool may hold
    ORVAArray elements;  // elements of at least 4 bytes; word 0 = id, or negative while free

    // New ids run 0, 1, 2, ... while below `maximum`; then the id freed longest ago is reused
    // (a free element's word 0 is -1 - its release stamp), so that an id given back is handed
    // out again last and a holder of a stale id rarely finds it naming something new.
    int32_t (*acquire)(ORVAResourcePool* pool);
    int (*release)(ORVAResourcePool* pool, int32_t id);
    void* (*getById)(ORVAResourcePool* pool, int32_t id);
    int (*update)(ORVAResourcePool* pool, int32_t id, const void* element);
    int32_t (*getCount)(ORVAResourcePool* pool);  // elements created so far, used or free

    int32_t releases;  // release stamp of the next release (renumbered before it could overflow)
};

struct ORVAResourceTable {
    int32_t capacity, growth, maximum;  // sizes in resources
    int32_t keySize;                    // bytes of a key entry (>= 4); word 0 = id, the rest the key
    int32_t recordSize;                 // bytes of a record
    ORVAArray records;                  // record i belongs to id i
    ORVAResourcePool keys;              // key entries; hands out the ids
    ORVASortedArray index;              // key entries in `compare` order (unused without compare)
    ORVARecursiveMutex* lock;           // user's handle slot, or null

    // acquire/find/release/rekey/getUsedCount run under `lock`. getResourceRecord,
    // setResourceRecord and getRecords do not: a caller that uses a record found by key holds
    // the lock (lockTable/unlockTable, recursive) across the find and the use.
    int32_t (*acquireORVAResource)(ORVAResourceTable* table, void* key);
    int32_t (*findResourceByKey)(ORVAResourceTable* table, const void* key);
    int (*releaseORVAResource)(ORVAResourceTable* table, int32_t id);
    void* (*getResourceRecord)(ORVAResourceTable* table, int32_t id);
    int (*setResourceRecord)(ORVAResourceTable* table, int32_t id, const void* source);
    int (*rekeyResource)(ORVAResourceTable* table, int32_t id, const void* key);
    int (*setLock)(ORVAResourceTable* table, ORVARecursiveMutex* lock);
    int (*lockTable)(ORVAResourceTable* table);
    int (*unlockTable)(ORVAResourceTable* table);
    int32_t (*getSlotCount)(ORVAResourceTable* table);
    int32_t (*getUsedCount)(ORVAResourceTable* table);
    void* (*getRecords)(ORVAResourceTable* table);

    // Compares two key entries; must ignore word 0. Null for a table without keys.
    ORVACompareFunction compare;
};

// Requires maximum >= capacity, and growth > 0 unless capacity == maximum; element sizes below
// 4 become 4.
int initORVAResourcePool(ORVAResourcePool* pool, int32_t capacity, int32_t growth, int32_t maximum,
                         int32_t elementSize);
int freeORVAResourcePool(ORVAResourcePool* pool);
// Requires capacity > 0, growth >= 0, maximum > 0, keySize > 3, recordSize > 0.
int initORVAResourceTable(ORVAResourceTable* table, int32_t capacity, int32_t growth, int32_t maximum,
                          int32_t keySize, int32_t recordSize, ORVACompareFunction compare);
int freeORVAResourceTable(ORVAResourceTable* table);

// ---- typed helpers (record and key types must be plain bytes) -----------------------------
template <typename Key, typename Record>
int initORVAResourceTableOf(ORVAResourceTable* table, int32_t capacity, int32_t growth, int32_t maximum,
                            ORVACompareFunction compare) {
    static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Record>,
                  "resource keys and records are copied as raw bytes");
    static_assert(sizeof(Key) >= 4, "word 0 of a key entry holds the id");
    return initORVAResourceTable(table, capacity, growth, maximum, static_cast<int32_t>(sizeof(Key)),
                                 static_cast<int32_t>(sizeof(Record)), compare);
}

template <typename Record>
Record* orvaResourceRecord(ORVAResourceTable* table, int32_t id) {
    static_assert(std::is_trivially_copyable_v<Record>, "resource records are copied as raw bytes");
    return table == nullptr || table->getResourceRecord == nullptr
               ? nullptr
               : static_cast<Record*>(table->getResourceRecord(table, id));
}
