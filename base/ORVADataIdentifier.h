// ORVADataIdentifier: the master list of built-in data identifiers (the names and ids by which
// every service speaks of a patient variable) and the generic look-up over identifier sets,
// the tables of identifiers the other components keep for themselves.
//
// Names are case-sensitive and compared byte by byte (as unsigned characters). A name of 32
// characters or more is found nowhere.
//
// Concurrency: the built-in table is numbered and sorted once (the first dataIdentifierInit or
// dataIdentifierFindByName) and read-only afterwards. A set's indexes are built on the first
// look-up of their kind without a lock: a set's user serialises its own look-ups, or builds the
// indexes with dataIdentifierRebuildIndexes before it shares the set.
#pragma once

#include <cstdint>

constexpr int32_t DATA_IDENTIFIER_NAME_LENGTH = 32;  // characters, the NUL included
constexpr int32_t DATA_IDENTIFIER_BUILTIN_COUNT = 692;

// A built-in identifier row. Other components copy whole rows into their own tables.
struct DataIdentifierEntry {
    int32_t id;  // -1 as stored; 1..692 (the stored position + 1) once numbered
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    int32_t kind;        // category code; its meaning belongs to the tables that copy the rows
    float defaultValue;  // 0, or -99999 for the labour positions that have no value yet
};

// The head every identifier-set entry starts with; the user's own fields follow it.
struct DataIdentifierSetEntry {
    int32_t id;
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    DataIdentifierEntry* reference;  // row whose name the name index uses, or null
};

struct DataIdentifierNameIndexEntry {
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    int32_t position;
};

struct DataIdentifierIdIndexEntry {
    int32_t id;
    int32_t position;
};

// An identifier set, owned by its user. `entries` holds `count` entries of `entrySize` bytes,
// each starting with the fields of DataIdentifierSetEntry (same types, same offsets). The three
// indexes are null until first needed and owned by the set (freed by
// dataIdentifierReleaseIndexes or replaced by dataIdentifierRebuildIndexes).
struct DataIdentifierSet {
    int32_t count;
    void* entries;
    int32_t entrySize;  // bytes from one entry to the next, at least sizeof(DataIdentifierSetEntry)
    DataIdentifierNameIndexEntry* nameIndex;   // by the reference's name, else the entry's own
    DataIdentifierNameIndexEntry* aliasIndex;  // by the entry's own name
    DataIdentifierIdIndexEntry* idIndex;       // by id (signed)
};

// The process-wide built-in table: 692 rows in stored order until dataIdentifierInit, sorted by
// name afterwards.
extern DataIdentifierEntry g_dataIdentifierTable[DATA_IDENTIFIER_BUILTIN_COUNT];

// Numbers the built-in rows 1..692 in stored order, then sorts them by name; does nothing when
// already done. 0.
int dataIdentifierInit();
// Number of rows of the built-in table: 0 until initialised, then 692.
int32_t dataIdentifierCount();
// Initialises when needed; the built-in row with that name, or null (also for a null name).
DataIdentifierEntry* dataIdentifierFindByName(const char* name);

// Set look-ups: the entry found (cast it back to the user's own entry type), or null when the
// set or the name is null, count <= 0, entries is null, the index cannot be allocated, or the
// position found lies outside 0..count-1. Each builds its index when missing.
void* dataIdentifierIndexFindByName(DataIdentifierSet* set, const char* name);
void* dataIdentifierIndexFindByAlias(DataIdentifierSet* set, const char* name);
void* dataIdentifierIndexFindById(DataIdentifierSet* set, int32_t id);
// Frees and rebuilds all three indexes; 0, or -1 when the set is null or count <= 0 (or an index
// cannot be allocated).
int dataIdentifierRebuildIndexes(DataIdentifierSet* set);
// Frees the three indexes (they are built again on the next look-up).
void dataIdentifierReleaseIndexes(DataIdentifierSet* set);
// The id of the entry found by dataIdentifierIndexFindByName; -1 (with a trace line) when absent.
int32_t dataIdentifierGetId(DataIdentifierSet* set, const char* name);
