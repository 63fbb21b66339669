// The simulation engine's vocabulary: the SE items (hardware and control variables of the
// mannequin, "HW_RESET", "PULEN_RADIAL_L", ...) and how each is tied to a patient variable.
//
//   SE data table   580 fixed rows {SE id, item name, binding}; the row order is the order in
//                   which the simulation-engine patient registers its items.
//   alias table     281 fixed rows {built-in identifier name, item name}: the patient variable
//                   an item stands for; sorted by item name when the tables are built.
//   binding table   580 entries built at start-up, entry n for row n: {identifier id or -1,
//                   bound name (the identifier's name, else the item's own), item kind}.
//
// Item kind, from the SE id alone: below 208 kind 2 (read from the patient), 208 to 291 kind 3
// (read and published back), 292 and above kind 48 (local to the engine).
//
// Resolving a component's item: findSEDataItemByAlias (item name) gives the row, its binding the
// bound name; findSEDataItemByName (bound name) finds a row bound to that name. Items bound to
// the same identifier (RR and FN both stand for RR) share one bound name.
//
// Concurrency: buildSEDataTables and bindSEDataTable run once on the start-up thread before any
// other engine thread exists (a second call changes nothing); afterwards the tables and the
// search indexes (built by bindSEDataTable) are read-only and may be searched from any thread.
#pragma once

#include "ORVADataIdentifier.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t SE_DATA_ITEM_COUNT = 580;
constexpr int32_t SE_ALIAS_COUNT = 281;
constexpr int32_t SE_NAME_LENGTH = DATA_IDENTIFIER_NAME_LENGTH;  // 32, the NUL included

constexpr int32_t SE_ITEM_KIND_PATIENT = 2;     // SE id below 208
constexpr int32_t SE_ITEM_KIND_PUBLISHED = 3;   // SE id 208 to 291
constexpr int32_t SE_ITEM_KIND_LOCAL = 48;      // SE id 292 and above
constexpr int32_t SE_FIRST_PUBLISHED_ID = 208;
constexpr int32_t SE_FIRST_LOCAL_ID = 292;

// A binding entry has the shape of a built-in identifier row: {identifier id (-1 when the item
// has no alias row), bound name, item kind}; the float field is not used (0).
typedef DataIdentifierEntry SEDataBinding;

// An SE data row. Its head is that of an identifier-set entry, so the SE table index can search
// the table: `binding` plays the part of the set entry's reference row.
struct SEDataItem {
    int32_t seId;
    char name[SE_NAME_LENGTH];
    SEDataBinding* binding;  // null until bindSEDataTable
};
static_assert(sizeof(SEDataItem) == sizeof(DataIdentifierSetEntry));
static_assert(offsetof(SEDataItem, seId) == offsetof(DataIdentifierSetEntry, id));
static_assert(offsetof(SEDataItem, name) == offsetof(DataIdentifierSetEntry, name));
static_assert(offsetof(SEDataItem, binding) == offsetof(DataIdentifierSetEntry, reference));

struct SEAliasEntry {
    char identifierName[SE_NAME_LENGTH];
    char itemName[SE_NAME_LENGTH];
};

// The fixed tables (generated content). The alias table is in item-name order once
// buildSEDataTables has run.
extern SEDataItem g_seDataTable[SE_DATA_ITEM_COUNT];
extern SEAliasEntry g_seAliasTable[SE_ALIAS_COUNT];

// Initialises the built-in identifiers when needed, sorts the alias table by item name and
// builds the binding table. 0, or -1 when the identifiers cannot be initialised.
int buildSEDataTables();
// Points every SE data row at its binding entry and makes the SE table index searchable
// (count 580). -1 with the argument trace when the binding table was not built.
int bindSEDataTable();

// The row whose bound name is `boundName`, or null (null name, or before bindSEDataTable).
SEDataItem* findSEDataItemByName(const char* boundName);
// The row whose own item name is `itemName`, or null.
SEDataItem* findSEDataItemByAlias(const char* itemName);
// Bytewise unsigned comparison of the two alias rows' item names up to the first NUL (at most
// 32 bytes): negative, 0 or positive. The order of the alias sort and of its search.
int compareAliasItemNames(const void* a, const void* b);

// Read-only accessors for the engine and tests.
const SEDataBinding* getSEDataBindingTable();  // 580 entries, or null before buildSEDataTables
int32_t getSEItemKind(int32_t seId);           // 2, 3 or 48
DataIdentifierSet* getSEDataTableIndex();      // the SE table index (count 0 until bound)
