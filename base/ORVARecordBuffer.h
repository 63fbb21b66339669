// Byte-block containers for records of varying length (log source "ORVAMisc").
//   ORVARecordBuffer       first-in first-out queue of records in one block that grows in fixed
//                          steps and shrinks by halves as it empties.
//   ORVAKeyedRecordBuffer  records in one block, each addressed through an entry {length, offset,
//                          user's key}; found by key through a caller-given comparison; the gaps
//                          left by removed records are closed by compaction.
// Neither buffer locks: every user serialises its own access.
#pragma once

#include "ORVAArray.h"

#include <cstdint>

struct ORVARecordBuffer {
    int32_t initialBlockSize;  // the block never shrinks below this
    int32_t blockGrowth;       // bytes per growth step; 0 = never grows
    int32_t blockSize;         // bytes allocated
    int32_t count;             // records queued
    int32_t usedBytes;         // bytes of the queued records
    void* data;                // the block, owned
    int32_t lengthEntrySize;   // bytes per length entry (>= 4)
    ORVAArray lengths;         // word 0 of each entry = a record's length, in queue order

    int (*append)(ORVARecordBuffer* buffer, const void* source, int32_t length);
    // *length: room of `destination` in, the record's length out.
    int (*takeFirst)(ORVARecordBuffer* buffer, void* destination, int32_t* length);
    int (*release)(ORVARecordBuffer* buffer);
    int (*grow)(ORVARecordBuffer* buffer);
    int (*clear)(ORVARecordBuffer* buffer);
    int32_t (*getCount)(ORVARecordBuffer* buffer);
    int32_t (*getUsedBytes)(ORVARecordBuffer* buffer);
    int32_t (*getBlockSize)(ORVARecordBuffer* buffer);

    // Internal: the queued records lie back to back from byte `headOffset`, wrapping from the
    // block's end to its start, and their length entries start at entry `headEntry` of
    // `lengths`; taking the first record moves no other record.
    int32_t headOffset;
    int32_t headEntry;
};

struct ORVAKeyedRecordBuffer;

// The operations of the same name in `keyed` do what the base ones do; the keyed getAt needs a
// length pointer and the keyed overwriteAt a source.
struct ORVAKeyedRecordBufferKeyedOps {
    int32_t (*find)(ORVAKeyedRecordBuffer* buffer, const void* key, int32_t* position);
    // -1 when the key exists. Writes the new record's length and offset into words 0 and 1 of
    // `key`, then copies the whole key over the new entry.
    int (*insert)(ORVAKeyedRecordBuffer* buffer, void* key, const void* source, int32_t length);
    void* (*getAt)(ORVAKeyedRecordBuffer* buffer, int32_t index, int32_t* length);
    void* (*getByKey)(ORVAKeyedRecordBuffer* buffer, const void* key, int32_t* length);
    int (*overwriteAt)(ORVAKeyedRecordBuffer* buffer, int32_t index, const void* source, int32_t length);
    int (*overwriteByKey)(ORVAKeyedRecordBuffer* buffer, const void* key, const void* source, int32_t length);
    int (*removeAt)(ORVAKeyedRecordBuffer* buffer, int32_t index);
    int (*removeByKey)(ORVAKeyedRecordBuffer* buffer, const void* key);
    int32_t (*getCount)(ORVAKeyedRecordBuffer* buffer);
    int32_t (*getBlockSize)(ORVAKeyedRecordBuffer* buffer);
    int (*release)(ORVAKeyedRecordBuffer* buffer);  // also clears these operations
};

struct ORVAKeyedRecordBuffer {
    int32_t initialBlockSize;
    int32_t blockGrowth;  // initialBlockSize / 2
    int32_t blockSize;
    int32_t count;
    int32_t usedBytes;    // bytes of live records (gaps excluded)
    int32_t endOffset;    // where the next record is placed
    void* data;           // the block, owned
    int32_t entrySize;    // >= 8: word 0 length, word 1 offset, then the user's key
    ORVAArray entries;    // in `compare` order when records are added by key
    ORVASortedArray offsetIndex;  // copies of the entries ordered by offset, for compaction

    int (*insertAt)(ORVAKeyedRecordBuffer* buffer, int32_t index, const void* source, int32_t length);
    int (*grow)(ORVAKeyedRecordBuffer* buffer);
    void* (*getAt)(ORVAKeyedRecordBuffer* buffer, int32_t index, int32_t* length);
    int (*overwriteAt)(ORVAKeyedRecordBuffer* buffer, int32_t index, const void* source, int32_t length);
    int (*removeAt)(ORVAKeyedRecordBuffer* buffer, int32_t index);
    int32_t (*getCount)(ORVAKeyedRecordBuffer* buffer);
    int32_t (*getBlockSize)(ORVAKeyedRecordBuffer* buffer);
    int (*release)(ORVAKeyedRecordBuffer* buffer);
    int (*compact)(ORVAKeyedRecordBuffer* buffer);

    ORVACompareFunction compare;  // compares the key bytes of two entries
    ORVAKeyedRecordBufferKeyedOps keyed;
};

// lengthEntrySize below 4 (callers pass -1) gives 4; the other sizes must be non-negative.
int initORVARecordBuffer(ORVARecordBuffer* buffer, int32_t blockBytes, int32_t blockGrowth, int32_t lengthCapacity,
                         int32_t lengthGrowth, int32_t lengthEntrySize);
int freeORVARecordBuffer(ORVARecordBuffer* buffer);
// entrySize below 8 gives 8.
int initORVAKeyedRecordBuffer(ORVAKeyedRecordBuffer* buffer, int32_t blockBytes, int32_t capacity, int32_t entrySize,
                              ORVACompareFunction compare);
int freeORVAKeyedRecordBuffer(ORVAKeyedRecordBuffer* buffer);
