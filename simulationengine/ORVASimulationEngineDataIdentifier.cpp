// SE binding table, the SE table index and the two finders.
#include "ORVASimulationEngineDataIdentifier.h"

#include "CSLog.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kSimulationEngineDataIdentifierSource = "ORVASimulationEngineDataIdentifier";

// The start-up thread builds and binds once; the lock keeps a repeated or concurrent call from
// seeing a half-built table.
std::mutex g_tableLock;
// Both flags are read and written under g_tableLock and go from false to true once; g_bound can
// only follow g_built.
bool g_built = false;
bool g_bound = false;
SEDataBinding g_bindingTable[SE_DATA_ITEM_COUNT];
DataIdentifierSet g_seTableIndex{0, nullptr, static_cast<int32_t>(sizeof(SEDataItem)), nullptr, nullptr, nullptr};

// The alias row of `itemName` in the sorted alias table, or null.
const SEAliasEntry* findAlias(const char* itemName) {
    // The zeroed key and the 31-byte copy limit guarantee a terminating NUL, even for a longer
    // name.
    SEAliasEntry key{};
    std::strncpy(key.itemName, itemName, SE_NAME_LENGTH - 1);
    const SEAliasEntry* begin = g_seAliasTable;
    const SEAliasEntry* end = g_seAliasTable + SE_ALIAS_COUNT;
    const SEAliasEntry* it = std::lower_bound(begin, end, key, [](const SEAliasEntry& a, const SEAliasEntry& b) {
        return compareAliasItemNames(&a, &b) < 0;
    });
    // lower_bound only gives the first row not less than the key, so equality must be checked:
    // HW_RESET has no alias row and lands on INTUBATION.
    if (it == end || compareAliasItemNames(it, &key) != 0) return nullptr;
    return it;
}

void copyName(char (&to)[SE_NAME_LENGTH], const char* from) {
    std::memset(to, 0, sizeof to);
    std::memcpy(to, from, strnlen(from, SE_NAME_LENGTH - 1));
}

}  // namespace

// Comparing as unsigned char keeps the order independent of the platform's char signedness. A
// prefix sorts first: HR precedes HRCLK_F because its NUL meets 'C' at index 2.
int compareAliasItemNames(const void* a, const void* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(static_cast<const SEAliasEntry*>(a)->itemName);
    const auto* y = reinterpret_cast<const unsigned char*>(static_cast<const SEAliasEntry*>(b)->itemName);
    for (int32_t i = 0; i < SE_NAME_LENGTH; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0) return 0;
    }
    return 0;
}

// The tests run in ascending order, so the second one already implies an id of at least 208: HR
// (193) gives 2, MEDICS (214) gives 3, HW_RESET (509) gives 48.
int32_t getSEItemKind(int32_t seId) {
    if (seId < SE_FIRST_PUBLISHED_ID) return SE_ITEM_KIND_PATIENT;
    if (seId < SE_FIRST_LOCAL_ID) return SE_ITEM_KIND_PUBLISHED;
    return SE_ITEM_KIND_LOCAL;
}

int buildSEDataTables() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (g_built) return 0;
    // A failure here leaves g_built false, so a later call tries again.
    if (dataIdentifierCount() == 0 && dataIdentifierInit() != 0) return -1;
    std::memset(g_bindingTable, 0, sizeof g_bindingTable);
    // The sort must come before the loop below, since findAlias does a binary search with this
    // same ordering.
    std::sort(g_seAliasTable, g_seAliasTable + SE_ALIAS_COUNT, [](const SEAliasEntry& a, const SEAliasEntry& b) {
        return compareAliasItemNames(&a, &b) < 0;
    });
    for (int32_t n = 0; n < SE_DATA_ITEM_COUNT; ++n) {
        const SEDataItem& row = g_seDataTable[n];
        SEDataBinding& entry = g_bindingTable[n];
        const SEAliasEntry* alias = findAlias(row.name);
        const DataIdentifierEntry* identifier =
            alias != nullptr ? dataIdentifierFindByName(alias->identifierName) : nullptr;
        // SBP has the alias BP_SYS and takes that identifier's id and name. An item without an
        // alias row, or whose alias names an unknown identifier, keeps its own name with id -1.
        if (identifier != nullptr) {
            entry.id = identifier->id;
            copyName(entry.name, identifier->name);
        } else {
            entry.id = -1;
            copyName(entry.name, row.name);
        }
        entry.kind = getSEItemKind(row.seId);
        entry.defaultValue = 0.0f;
    }
    g_built = true;
    return 0;
}

int bindSEDataTable() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (!g_built) {
        CS_ARGCHECK_TRACE(kSimulationEngineDataIdentifierSource);
        return -1;
    }
    if (g_bound) return 0;
    // The bindings must be in place before the indexes are built, because the search by bound name
    // depends on them.
    for (int32_t n = 0; n < SE_DATA_ITEM_COUNT; ++n) g_seDataTable[n].binding = &g_bindingTable[n];
    dataIdentifierReleaseIndexes(&g_seTableIndex);
    g_seTableIndex.entries = g_seDataTable;
    g_seTableIndex.entrySize = static_cast<int32_t>(sizeof(SEDataItem));
    g_seTableIndex.count = SE_DATA_ITEM_COUNT;
    // Built here rather than on the first search: components resolve their items from more than
    // one thread, and a search never builds an index that exists. A failed build is retried by
    // the first search.
    dataIdentifierRebuildIndexes(&g_seTableIndex);
    g_bound = true;
    return 0;
}

// Takes no lock, so binding must be finished before other threads search.
SEDataItem* findSEDataItemByName(const char* boundName) {
    if (boundName == nullptr) return nullptr;
    return static_cast<SEDataItem*>(dataIdentifierIndexFindByName(&g_seTableIndex, boundName));
}

SEDataItem* findSEDataItemByAlias(const char* itemName) {
    if (itemName == nullptr) return nullptr;
    return static_cast<SEDataItem*>(dataIdentifierIndexFindByAlias(&g_seTableIndex, itemName));
}

// The lock covers only the flag check; the returned pointer refers to a static array and stays
// valid after the lock is released.
const SEDataBinding* getSEDataBindingTable() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    return g_built ? g_bindingTable : nullptr;
}

DataIdentifierSet* getSEDataTableIndex() { return &g_seTableIndex; }
