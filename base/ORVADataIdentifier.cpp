// Built-in data identifier table and identifier-set look-ups.
#include "ORVADataIdentifier.h"

#include "CSLog.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

namespace {

const char* const kDataIdentifierSource = "ORVADataIdentifier";

// The numbering must run exactly once: a second pass would number the rows by their sorted places,
// and the ids would change.
std::once_flag g_initOnce;
// Stays 0 until the table is sorted; the release store pairs with the acquire load in
// dataIdentifierCount, so a thread that reads 692 also sees the sorted rows.
std::atomic<int32_t> g_dataIdentifierCount{0};

// The one order used for both sorting and searching. If a sort and its binary search compared
// differently, names would be missed. The bound stops the comparison at the field's end even when
// a name has no NUL.
int compareNames(const char* a, const char* b) { return std::strncmp(a, b, DATA_IDENTIFIER_NAME_LENGTH); }

// Copies name into a zeroed key; false (key untouched beyond zeros) for a null name or one that
// does not fit the key with its NUL, which no table can hold.
bool makeKey(const char* name, char (&key)[DATA_IDENTIFIER_NAME_LENGTH]) {
    std::memset(key, 0, sizeof key);
    if (name == nullptr) return false;
    size_t length = strnlen(name, DATA_IDENTIFIER_NAME_LENGTH);
    // strnlen gives 32 when no NUL lies in the first 32 bytes, so 31 characters is the longest
    // name accepted.
    if (length >= static_cast<size_t>(DATA_IDENTIFIER_NAME_LENGTH)) return false;
    std::memcpy(key, name, length);
    return true;
}

// Entries are reached through their bytes: the set's user declares its own entry type whose head
// matches DataIdentifierSetEntry, so the head fields are read by copying them out.
unsigned char* entryAt(const DataIdentifierSet* set, int32_t position) {
    // The widening happens before the multiplication, so a large set's byte offset is not computed
    // in 32 bits. With 48-byte entries, position 3 starts at byte 144.
    return static_cast<unsigned char*>(set->entries) + static_cast<size_t>(position) * set->entrySize;
}
int32_t entryId(const unsigned char* entry) {
    int32_t id;
    std::memcpy(&id, entry + offsetof(DataIdentifierSetEntry, id), sizeof id);
    return id;
}
const char* entryName(const unsigned char* entry) {
    // Points into the entry itself, so callers must bound their reads by the field length.
    return reinterpret_cast<const char*>(entry + offsetof(DataIdentifierSetEntry, name));
}
const DataIdentifierEntry* entryReference(const unsigned char* entry) {
    DataIdentifierEntry* reference;
    std::memcpy(&reference, entry + offsetof(DataIdentifierSetEntry, reference), sizeof reference);
    return reference;
}

// Every set look-up passes this gate first. The size check keeps reads of the head fields inside
// each entry, and a positive count keeps the index allocation size valid.
bool setUsable(const DataIdentifierSet* set) {
    return set != nullptr && set->count > 0 && set->entries != nullptr &&
           set->entrySize >= static_cast<int32_t>(sizeof(DataIdentifierSetEntry));
}

// Builds a name index over the set: the reference row's name when useReference and the entry has
// one, else the entry's own name. Null when it cannot be allocated.
DataIdentifierNameIndexEntry* buildNameIndex(const DataIdentifierSet* set, bool useReference) {
    // The index holds as many elements as count says now, and later searches use count as its end.
    // After changing count or an indexed field, rebuild or release the indexes.
    auto* index = new (std::nothrow) DataIdentifierNameIndexEntry[set->count];
    if (index == nullptr) return nullptr;
    for (int32_t i = 0; i < set->count; ++i) {
        const unsigned char* entry = entryAt(set, i);
        const DataIdentifierEntry* reference = useReference ? entryReference(entry) : nullptr;
        const char* name = reference != nullptr ? reference->name : entryName(entry);
        std::memset(index[i].name, 0, sizeof index[i].name);
        // At most 31 bytes go over the zeroed field, so the indexed name ends in a NUL even if the
        // source field has none.
        std::memcpy(index[i].name, name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH - 1));
        index[i].position = i;
    }
    // The sort is not stable, so among entries with equal names it is unspecified which one a
    // look-up returns.
    std::sort(index, index + set->count, [](const auto& a, const auto& b) { return compareNames(a.name, b.name) < 0; });
    return index;
}

DataIdentifierIdIndexEntry* buildIdIndex(const DataIdentifierSet* set) {
    auto* index = new (std::nothrow) DataIdentifierIdIndexEntry[set->count];
    if (index == nullptr) return nullptr;
    for (int32_t i = 0; i < set->count; ++i) index[i] = {entryId(entryAt(set, i)), i};
    // Signed ascending order, as the binary search in dataIdentifierIndexFindById expects.
    std::sort(index, index + set->count, [](const auto& a, const auto& b) { return a.id < b.id; });
    return index;
}

// Searches the sorted copies of the names, then uses the stored position to get back to the entry
// in the user's own unsorted array.
void* findInNameIndex(DataIdentifierSet* set, const DataIdentifierNameIndexEntry* index, const char* name) {
    char key[DATA_IDENTIFIER_NAME_LENGTH];
    if (!makeKey(name, key)) return nullptr;
    const DataIdentifierNameIndexEntry* end = index + set->count;
    const auto* it = std::lower_bound(index, end, key,
                                      [](const auto& e, const char* k) { return compareNames(e.name, k) < 0; });
    // lower_bound stops at the first name not below the key, which may be a greater one, so
    // equality still has to be checked.
    if (it == end || compareNames(it->name, key) != 0) return nullptr;
    if (it->position < 0 || it->position >= set->count) return nullptr;
    return entryAt(set, it->position);
}

}  // namespace

int dataIdentifierInit() {
    std::call_once(g_initOnce, [] {
        // Ids are given before the sort and travel with their rows: the row stored first keeps id
        // 1 wherever its name puts it.
        for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) g_dataIdentifierTable[i].id = i + 1;
        std::sort(std::begin(g_dataIdentifierTable), std::end(g_dataIdentifierTable),
                  [](const DataIdentifierEntry& a, const DataIdentifierEntry& b) {
                      return compareNames(a.name, b.name) < 0;
                  });
        g_dataIdentifierCount.store(DATA_IDENTIFIER_BUILTIN_COUNT, std::memory_order_release);
    });
    return 0;
}

int32_t dataIdentifierCount() { return g_dataIdentifierCount.load(std::memory_order_acquire); }

// The result points into the shared table, not to a copy. Changing a row's name through it would
// break the order the search relies on.
DataIdentifierEntry* dataIdentifierFindByName(const char* name) {
    // Must come first: before it the count is 0 and the search range would be empty.
    dataIdentifierInit();
    char key[DATA_IDENTIFIER_NAME_LENGTH];
    if (!makeKey(name, key)) return nullptr;
    auto* begin = std::begin(g_dataIdentifierTable);
    auto* end = begin + dataIdentifierCount();
    auto* it = std::lower_bound(begin, end, key, [](const DataIdentifierEntry& e, const char* k) {
        return compareNames(e.name, k) < 0;
    });
    if (it == end || compareNames(it->name, key) != 0) return nullptr;
    return it;
}

void* dataIdentifierIndexFindByName(DataIdentifierSet* set, const char* name) {
    if (!setUsable(set) || name == nullptr) return nullptr;
    // The index is cached in the set. If the allocation fails the pointer stays null, and the next
    // look-up tries again.
    if (set->nameIndex == nullptr) set->nameIndex = buildNameIndex(set, true);
    if (set->nameIndex == nullptr) return nullptr;
    return findInNameIndex(set, set->nameIndex, name);
}

void* dataIdentifierIndexFindByAlias(DataIdentifierSet* set, const char* name) {
    if (!setUsable(set) || name == nullptr) return nullptr;
    // Passing false ignores the references, so an entry whose reference carries another name is
    // found here by its own.
    if (set->aliasIndex == nullptr) set->aliasIndex = buildNameIndex(set, false);
    if (set->aliasIndex == nullptr) return nullptr;
    return findInNameIndex(set, set->aliasIndex, name);
}

void* dataIdentifierIndexFindById(DataIdentifierSet* set, int32_t id) {
    // Entries with a negative id are indexed too, sorted to the front, but cannot be asked for.
    if (!setUsable(set) || id < 0) return nullptr;
    if (set->idIndex == nullptr) set->idIndex = buildIdIndex(set);
    if (set->idIndex == nullptr) return nullptr;
    const DataIdentifierIdIndexEntry* begin = set->idIndex;
    const DataIdentifierIdIndexEntry* end = begin + set->count;
    const auto* it = std::lower_bound(begin, end, id, [](const auto& e, int32_t k) { return e.id < k; });
    if (it == end || it->id != id) return nullptr;
    if (it->position < 0 || it->position >= set->count) return nullptr;
    return entryAt(set, it->position);
}

void dataIdentifierReleaseIndexes(DataIdentifierSet* set) {
    if (set == nullptr) return;
    delete[] set->nameIndex;
    delete[] set->aliasIndex;
    delete[] set->idIndex;
    // Null pointers make a repeated release do nothing and tell the look-ups to build again.
    set->nameIndex = nullptr;
    set->aliasIndex = nullptr;
    set->idIndex = nullptr;
}

int dataIdentifierRebuildIndexes(DataIdentifierSet* set) {
    if (set == nullptr) {
        CS_ARGCHECK_TRACE(kDataIdentifierSource);
        return -1;
    }
    // Runs before the usability check, so a set that has become empty also loses its outdated
    // indexes.
    dataIdentifierReleaseIndexes(set);
    if (!setUsable(set)) return -1;
    set->nameIndex = buildNameIndex(set, true);
    set->aliasIndex = buildNameIndex(set, false);
    set->idIndex = buildIdIndex(set);
    // After a partial failure the indexes that were built stay, and a later look-up retries the
    // missing one.
    return set->nameIndex != nullptr && set->aliasIndex != nullptr && set->idIndex != nullptr ? 0 : -1;
}

int32_t dataIdentifierGetId(DataIdentifierSet* set, const char* name) {
    if (set == nullptr) {
        CS_ARGCHECK_TRACE(kDataIdentifierSource);
        return -1;
    }
    void* entry = dataIdentifierIndexFindByName(set, name);
    if (entry == nullptr) {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kDataIdentifierSource) << "Unknown variable " << (name != nullptr ? name : "(null)");
        return -1;
    }
    // This is the set entry's own id, not its reference's. An entry that stores -1 cannot be told
    // from an absent name by the result.
    return entryId(static_cast<const unsigned char*>(entry));
}
