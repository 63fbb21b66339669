// Physiology identifiers: bindings to external names, the per-type tables and their look-ups.
#include "DataIdentifier.h"

#include "CSLog.h"
#include "IdentifierIndex.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace com_kelmo::model {

// The identifier-set functions receive these rows as raw entries with a stride of
// sizeof(DataIdentifier) and see the start of each row as a DataIdentifierSetEntry. Moving or
// resizing index, name or binding would make them read the wrong bytes, so a mismatch stops the
// build here.
static_assert(offsetof(DataIdentifier, index) == offsetof(DataIdentifierSetEntry, id));
static_assert(offsetof(DataIdentifier, name) == offsetof(DataIdentifierSetEntry, name));
static_assert(offsetof(DataIdentifier, binding) == offsetof(DataIdentifierSetEntry, reference));
static_assert(sizeof(DataIdentifier) >= sizeof(DataIdentifierSetEntry));

namespace {

const char* const kDataIdentifierSource = "DataIdentifier";

// Base table limits (both bounds) and stored-with-patient marks; types 0 and 3 keep them. The
// ventricles' contractility factors stop at 5 (they stopped at 50): a minute at 50 left the
// heart ischaemic for good.
const IdentifierLimit kBaseLimits[] = {
    {idx::HRPM, 3, 0.0f, 220.0f},         {idx::HR, 3, 30.0f, 220.0f},
    {idx::FN, 3, 0.0f, 40.0f},            {idx::RRPM, 3, 0.0f, 40.0f},
    {idx::FCSYSART, 3, 0.5f, 5.0f},       {idx::FCPULART, 3, 0.2f, 5.0f},
    {idx::FCONTRACTVL, 3, 0.0f, 5.0f},    {idx::FCONTRACTVR, 3, 0.0f, 5.0f},
    {idx::FRBL, 3, 0.3f, 300000.0f},      {idx::FRBR, 3, 0.3f, 300000.0f},
};
// Marks set on the base rows reach every patient type, because the per-type tables are copied from
// the base table afterwards.
const int32_t kBaseStoredWithPatient[] = {idx::FCSYSART, idx::FCPULART, idx::FCONTRACTVL,
                                          idx::FCONTRACTVR, idx::FRBL, idx::FRBR};

// Type 1 and type 2 patients allow faster hearts, type 2 also faster breathing.
const IdentifierLimit kType1Limits[] = {
    {idx::HRPM, 3, 0.0f, 275.0f},
    {idx::HR, 3, 30.0f, 275.0f},
};
// An override replaces the flags and both bounds together, so the lower bound is repeated even
// where only the upper one differs from the base.
const IdentifierLimit kType2Limits[] = {
    {idx::HRPM, 3, 0.0f, 275.0f},
    {idx::HR, 3, 30.0f, 275.0f},
    {idx::RRPM, 3, 0.0f, 80.0f},
    {idx::FN, 3, 0.0f, 80.0f},
};

// Binding i belongs to row i of the base table; every per-type copy points at the same bindings.
std::unique_ptr<DataIdentifierEntry[]> g_bindings;
DataIdentifierSet g_baseSet{};
// Owns the rows that the set of the same type points into. A null pointer here means the type has
// no table, which is what typeSet tests.
std::unique_ptr<DataIdentifier[]> g_typeTables[PATIENT_TYPE_COUNT];
DataIdentifierSet g_typeSets[PATIENT_TYPE_COUNT]{};

// Kind of an identifier without a built-in entry, by where its index lies.
int32_t kindByIndex(int32_t index) {
    // Both ends of each range count: 323 gives 1, 324 gives 4, 1045 gives 2.
    if (index >= 1 && index <= 323) return 1;
    if (index >= 1045 && index <= 1227) return 2;
    return 4;
}

// Zeroes the whole field first and copies at most one byte less than its length, so the result is
// terminated and a longer name is cut off.
void copyName(char (&to)[DATA_IDENTIFIER_NAME_LENGTH], const char* from) {
    std::memset(to, 0, sizeof to);
    std::memcpy(to, from, strnlen(from, DATA_IDENTIFIER_NAME_LENGTH - 1));
}

// The length bound keeps the comparison inside the array even for a name that fills it without a
// terminator.
int compareNames(const char* a, const char* b) { return std::strncmp(a, b, DATA_IDENTIFIER_NAME_LENGTH); }

// Binary search, valid only once the alias table has been sorted by model name with this same
// comparison, which bindPhysiologyIdentifiers does before its first call.
const IdentifierAlias* findAliasByModelName(const char* modelName) {
    const auto* begin = std::begin(g_identifierAliases);
    const auto* end = std::end(g_identifierAliases);
    const auto* it = std::lower_bound(begin, end, modelName, [](const IdentifierAlias& a, const char* name) {
        return compareNames(a.modelName, name) < 0;
    });
    // lower_bound gives the first row not below the name, which may be a different name or the
    // end, so equality is tested as well.
    return it != end && compareNames(it->modelName, modelName) == 0 ? it : nullptr;
}

// Drops the indexes while the rows still exist, then clears the set so that its entries pointer
// does not outlive the table. A type that has no table yet may be passed.
void releaseTypeTable(int32_t type) {
    dataIdentifierReleaseIndexes(&g_typeSets[type]);
    g_typeSets[type] = DataIdentifierSet{};
    g_typeTables[type].reset();
}

DataIdentifierSet* typeSet(int32_t type) {
    if (type < 0 || type >= PATIENT_TYPE_COUNT || g_typeTables[type] == nullptr) return nullptr;
    return &g_typeSets[type];
}

}  // namespace

// The built-in identifiers must be numbered first, since the loop looks them up by name. The
// binding array is allocated once and rewritten in place on a repeated call, so pointers to it
// held by the tables stay valid.
int bindPhysiologyIdentifiers() {
    if (dataIdentifierInit() != 0) return -1;
    if (g_bindings == nullptr) {
        g_bindings.reset(new (std::nothrow) DataIdentifierEntry[IDENTIFIER_COUNT]);
        if (g_bindings == nullptr) return -1;
    }
    std::sort(std::begin(g_identifierAliases), std::end(g_identifierAliases),
              [](const IdentifierAlias& a, const IdentifierAlias& b) {
                  return compareNames(a.modelName, b.modelName) < 0;
              });
    for (int32_t i = 0; i < IDENTIFIER_COUNT; ++i) {
        const DataIdentifier& row = g_physiologyIdentifiers[i];
        DataIdentifierEntry& binding = g_bindings[i];
        const IdentifierAlias* alias = findAliasByModelName(row.name);
        // Only an alias can lead to a built-in row. A model name without an alias is not tried
        // against the built-in names.
        const DataIdentifierEntry* builtIn = alias != nullptr ? dataIdentifierFindByName(alias->externalName) : nullptr;
        if (builtIn != nullptr) {
            binding = *builtIn;
        } else {
            // No built-in row: id -1 marks that. Without an alias the model name also serves as
            // the external name, so a row with index 1100 and no alias gets its own name, kind 2
            // and default 0.
            binding.id = -1;
            copyName(binding.name, alias != nullptr ? alias->externalName : row.name);
            binding.kind = kindByIndex(row.index);
            binding.defaultValue = 0.0f;
        }
    }
    return 0;
}

// Needs the bindings from bindPhysiologyIdentifiers. Limits and marks are reset on every row
// before the base values are applied, so a repeated call leaves nothing behind from earlier
// settings.
int linkIdentifierBindings() {
    if (g_bindings == nullptr) {
        CS_ARGCHECK_TRACE(kDataIdentifierSource);
        return -1;
    }
    for (int32_t i = 0; i < IDENTIFIER_COUNT; ++i) {
        DataIdentifier& row = g_physiologyIdentifiers[i];
        // Pairing goes by position in the table, not by identifier index. The two differ because
        // some indices carry no identifier.
        row.binding = &g_bindings[i];
        row.clampFlags = 0;
        row.min = 0.0f;
        row.max = 0.0f;
        row.storedWithPatient = 0;
    }
    for (const IdentifierLimit& limit : kBaseLimits) {
        // Searches by the index field, since position and index differ and the base set's indexes
        // are built only at the end. Every index in the two base lists must exist in the table,
        // because the row found is written directly.
        DataIdentifier* row = std::find_if(std::begin(g_physiologyIdentifiers), std::end(g_physiologyIdentifiers),
                                           [&](const DataIdentifier& r) { return r.index == limit.index; });
        row->clampFlags = limit.clampFlags;
        row->min = limit.min;
        row->max = limit.max;
    }
    for (int32_t index : kBaseStoredWithPatient) {
        std::find_if(std::begin(g_physiologyIdentifiers), std::end(g_physiologyIdentifiers),
                     [&](const DataIdentifier& r) { return r.index == index; })
            ->storedWithPatient = 1;
    }
    // The old indexes are released before the set is filled in again and indexed anew. On the
    // first call the set is still all zero.
    dataIdentifierReleaseIndexes(&g_baseSet);
    g_baseSet.count = IDENTIFIER_COUNT;
    g_baseSet.entries = g_physiologyIdentifiers;
    g_baseSet.entrySize = sizeof(DataIdentifier);
    return dataIdentifierRebuildIndexes(&g_baseSet);
}

// The base table has to be complete first, as each copy takes its binding pointers, limits and
// marks from it. Rows handed out by earlier look-ups become invalid, because all old tables are
// released before new ones are made.
int createPatientIdentifierTables() {
    if (linkIdentifierBindings() != 0) return -1;
    for (int32_t type = 0; type < PATIENT_TYPE_COUNT; ++type) releaseTypeTable(type);
    for (int32_t type = 0; type < PATIENT_TYPE_COUNT; ++type) {
        g_typeTables[type].reset(new (std::nothrow) DataIdentifier[IDENTIFIER_COUNT]);
        if (g_typeTables[type] == nullptr) {
            // Leaves no type with a table: if type 2 cannot be allocated, types 0 and 1 are
            // released here and type 3 was already released above.
            for (int32_t made = 0; made < type; ++made) releaseTypeTable(made);
            return -1;
        }
        std::copy(std::begin(g_physiologyIdentifiers), std::end(g_physiologyIdentifiers), g_typeTables[type].get());
        g_typeSets[type].count = IDENTIFIER_COUNT;
        g_typeSets[type].entries = g_typeTables[type].get();
        g_typeSets[type].entrySize = sizeof(DataIdentifier);
    }
    // Results are combined rather than returned at once, so a failure in one step does not keep
    // the other types from getting their indexes.
    int result = applyIdentifierLimits(kType1Limits, 1, static_cast<int32_t>(std::size(kType1Limits)));
    result |= applyIdentifierLimits(kType2Limits, 2, static_cast<int32_t>(std::size(kType2Limits)));
    // Built before the tables are shared, so concurrent look-ups only read them.
    for (int32_t type = 0; type < PATIENT_TYPE_COUNT; ++type) result |= dataIdentifierRebuildIndexes(&g_typeSets[type]);
    return result;
}

// Works on the type's own copy, leaving the base table and the other types alone. A row with an
// unknown index is passed over and the call still returns 0.
int applyIdentifierLimits(const IdentifierLimit* overrides, int32_t type, int32_t n) {
    DataIdentifierSet* set = typeSet(type);
    if (overrides == nullptr || n <= 0 || set == nullptr) {
        CS_ARGCHECK_TRACE(kDataIdentifierSource);
        return -1;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (overrides[i].index == -1) continue;
        auto* row = static_cast<DataIdentifier*>(dataIdentifierIndexFindById(set, overrides[i].index));
        if (row == nullptr) continue;
        row->clampFlags = overrides[i].clampFlags;
        row->min = overrides[i].min;
        row->max = overrides[i].max;
    }
    return 0;
}

int32_t findIdentifierIndex(const char* name) { return dataIdentifierGetId(&g_baseSet, name); }

// The set's alias index is keyed by the name stored in the row, which is the model name, hence the
// look-up by alias here and by name in the next function.
DataIdentifier* findPatientIdentifierByName(int32_t type, const char* name) {
    DataIdentifierSet* set = typeSet(type);
    if (set == nullptr || name == nullptr) return nullptr;
    return static_cast<DataIdentifier*>(dataIdentifierIndexFindByAlias(set, name));
}

DataIdentifier* findPatientIdentifierByAlias(int32_t type, const char* name) {
    DataIdentifierSet* set = typeSet(type);
    if (set == nullptr || name == nullptr) return nullptr;
    return static_cast<DataIdentifier*>(dataIdentifierIndexFindByName(set, name));
}

// Index -1 means no identifier and is turned away before the look-up.
DataIdentifier* getPatientIdentifier(int32_t type, int32_t index) {
    DataIdentifierSet* set = typeSet(type);
    if (set == nullptr || index == -1) return nullptr;
    return static_cast<DataIdentifier*>(dataIdentifierIndexFindById(set, index));
}

// Each bound applies only if its flag is set. For idx::HR, 250 becomes 220 in type 0 but stays 250
// in type 1, whose upper bound is 275, and 20 becomes 30 in both.
float clampIdentifierValue(int32_t type, int32_t index, float value) {
    const DataIdentifier* row = getPatientIdentifier(type, index);
    if (row == nullptr) return value;
    if ((row->clampFlags & IDENTIFIER_CLAMP_MIN) != 0 && value < row->min) value = row->min;
    if ((row->clampFlags & IDENTIFIER_CLAMP_MAX) != 0 && row->max < value) value = row->max;
    return value;
}

int markIdentifierStoredWithPatient(int32_t type, int32_t index) {
    DataIdentifier* row = getPatientIdentifier(type, index);
    if (row == nullptr) return -1;
    // Other threads may read this byte at the same time, so it is written atomically. Relaxed
    // order is enough because the mark announces no other data.
    std::atomic_ref<uint8_t>(row->storedWithPatient).store(1, std::memory_order_relaxed);
    return 0;
}

bool isIdentifierStoredWithPatient(int32_t type, int32_t index) {
    // The row is not const because the atomic reference needs a modifiable byte, even for a load.
    DataIdentifier* row = getPatientIdentifier(type, index);
    return row != nullptr && std::atomic_ref<uint8_t>(row->storedWithPatient).load(std::memory_order_relaxed) != 0;
}

}  // namespace com_kelmo::model
