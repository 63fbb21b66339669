/*
 * Keeps one process-wide registry of variable records, guarded by a single reader/writer lock.
 * copyBuiltInIdentifiers must run first, because both buildCoreServiceIdentifiers and
 * addCoreServiceIdentifiers fail until the built-in rows have been copied. Building gives every
 * copied row a record with default attributes, then lays the exact-name overrides and the
 * name-part overrides over them, and indexes the result. Additions append rows and records to a
 * second, fixed-size pair of arrays and re-index that set. Look-ups by name or id try the base
 * records before the extra ones.
 */
#include "ORVACoreServiceDataIdentifier.h"

#include "CSLog.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace {

constexpr const char* kCoreServiceDataIdentifierSource = "ORVACoreServiceDataIdentifier";

// Attribute values an override row writes (ramp kind, threshold flags, threshold, mark A,
// bookmark flag).
struct IdentifierAttributes {
    int32_t rampKind;
    uint8_t thresholdFlags;
    float changeThreshold;
    uint8_t markA;
    uint8_t bookmarkFlag;
};

// One set of attribute values shared by a list of names. It only points at the name array, which
// therefore has to live as long as the group.
struct OverrideGroup {
    IdentifierAttributes values;
    const char* const* names;
    int32_t count;
};

constexpr const char* kRampKind16Bookmarked[] = {"user_vethv", "user_fl",  "user_coli",        "user_cryi",
                                                 "user_prbci", "user_wbi", "BL",               "FLUIDLOSS",
                                                 "VENOUS_CO2_SHIFT",       "SPEECH",           "HBF_VOLUME"};
constexpr const char* kRampKind16[] = {"thermoflow",          "DEFIB",
                                       "PACING",              "RESOLVE_BOGGY_UT",
                                       "EXTRACT_POSTERIOR_ARM", "MANUAL_RELEASE_BABY",
                                       "VAD_REQUESTSUCTION",  "VAD_REQUESTPOSITION",
                                       "REQUEST_SNAPSHOT",    "REQUEST_PVLOOP",
                                       "VIXREQUESTFACILITATOR"};
// These names get the values buildRecord already gives, except for the bookmark flag, which goes
// from 1 to 0.
constexpr const char* kRampKind2[] = {"NEEDLESTATE", "PULSE_SENSED", "HEMCTRL_", "CUFFL",      "CUFFR",
                                      "BATTERY",     "POWERSTATE",   "SPO2_PROBE", "CHESTTUBEL", "CHESTTUBER",
                                      "PCC",         "PM",           "INTUBATION", "PGE_TYPE",   "LCWM_TYPE"};
// The three threshold lists get ramp kind 1, whose bit 0 is set, so these variables are never
// ramped. They differ only in the relative threshold: 0.01 here means a change of one percent.
constexpr const char* kThreshold1e2[] = {"CO", "MAP", "R_LUNG_VOL", "L_LUNG_VOL"};
constexpr const char* kThreshold1e6[] = {"LB_DESCENT_TIME", "PATIENT_SYSTEMTIME", "ACCU_FLUID_BALANCE"};
constexpr const char* kThreshold1e9[] = {"CTG_CLK",     "CTG_VSCLK",  "HRCLK_F",      "NECKT_CLOCK", "PATIENT_TIME",
                                         "TLASP_F",     "CCDEPTH_M",  "CCRECOIL_M",   "VENT_VOL_M",  "ItoE_RATIO_M",
                                         "HRCLK",       "ABEATCLK",   "VIXECGTIMING", "VBEATCLK",    "EXT_UCVCLK"};

// N is deduced from the array, so the count follows when a name is added to or removed from a
// list.
template <size_t N>
constexpr OverrideGroup group(IdentifierAttributes values, const char* const (&names)[N]) {
    return OverrideGroup{values, names, static_cast<int32_t>(N)};
}

// Override table 1 (59 names, by exact name; every field but index and row is replaced).
const OverrideGroup kExactOverrides[] = {
    group({16, 0, 0.0f, 1, 1}, kRampKind16Bookmarked),
    group({16, 0, 0.0f, 1, 0}, kRampKind16),
    group({2, 0, 0.0f, 1, 0}, kRampKind2),
    group({1, IDENTIFIER_THRESHOLD_VALID, 0.01f, 0, 0}, kThreshold1e2),
    group({1, IDENTIFIER_THRESHOLD_VALID, 0.000001f, 0, 0}, kThreshold1e6),
    group({1, IDENTIFIER_THRESHOLD_VALID, 0.000000001f, 0, 0}, kThreshold1e9),
};

// Override table 2 (by name part; the fields from ramp kind on are replaced).
constexpr const char* kPartOverrideNames[] = {"NEEDLESTATE", "PULSE_SENSED", "HEMCTRL_"};
// Same values as the kRampKind2 group, but reaching every name that contains one of the parts, for
// example a name that continues after HEMCTRL_.
constexpr IdentifierAttributes kPartOverride{2, 0, 0.0f, 1, 0};

// Rows and records run in parallel: record i points at row i of the same pair of arrays. The sets
// hold plain pointers to the record arrays, so those arrays must not be reallocated while a set
// refers to them.
struct Registry {
    std::shared_mutex lock;
    std::unique_ptr<DataIdentifierEntry[]> baseRows;
    int32_t baseRowCount = 0;
    std::unique_ptr<CoreServiceIdentifierRecord[]> baseRecords;
    DataIdentifierSet baseSet{};
    std::unique_ptr<DataIdentifierEntry[]> extraRows;
    std::unique_ptr<CoreServiceIdentifierRecord[]> extraRecords;
    int32_t extraCount = 0;
    DataIdentifierSet extraSet{};
};

Registry& registry() {
    static Registry* r = new Registry();  // lives as long as the process, past static destruction
    return *r;
}

// Length of a name field without running past its 32 characters.
size_t nameLength(const char* name) { return strnlen(name, DATA_IDENTIFIER_NAME_LENGTH); }

// Starts from a zeroed record, so index, profile flag, threshold flags and threshold are 0. The
// defaults are ramp kind 2, mark A 1 and captured in bookmarks; a variable without an override
// keeps them.
void buildRecord(CoreServiceIdentifierRecord* record, DataIdentifierEntry* row) {
    *record = CoreServiceIdentifierRecord{};
    memcpy(record->name, row->name, sizeof(record->name));
    // A row name that fills the whole field has no terminator, and the string searches over record
    // names need one.
    record->name[DATA_IDENTIFIER_NAME_LENGTH - 1] = '\0';
    record->row = row;
    record->rampKind = 2;
    record->markA = 1;
    record->bookmarkFlag = 1;
}

// With wholeRecord false, the profile flag and the first reserved bytes keep their values;
// everything from the ramp kind on is replaced either way. Index, name and row are never touched,
// so a record still matches its row.
void applyAttributes(CoreServiceIdentifierRecord* record, const IdentifierAttributes& values, bool wholeRecord) {
    if (wholeRecord) {
        // Everything but index, name and row: the profile flag and the reserved bytes become 0.
        record->profileFlag = 0;
        memset(record->reserved0, 0, sizeof(record->reserved0));
    }
    record->rampKind = values.rampKind;
    record->thresholdFlags = values.thresholdFlags;
    memset(record->reserved1, 0, sizeof(record->reserved1));
    record->changeThreshold = values.changeThreshold;
    record->markA = values.markA;
    record->bookmarkFlag = values.bookmarkFlag;
    memset(record->reserved2, 0, sizeof(record->reserved2));
}

// Holds r.lock. The extra set's indexes are rebuilt after every change so that shared look-ups
// never build them.
int rebuildExtraIndexes(Registry& r) {
    r.extraSet.entries = r.extraRecords.get();
    r.extraSet.entrySize = sizeof(CoreServiceIdentifierRecord);
    r.extraSet.count = r.extraCount;
    return r.extraCount > 0 ? dataIdentifierRebuildIndexes(&r.extraSet) : 0;
}

// Scans all the rows, so the result does not depend on their being sorted by id. Without a
// positive id it returns 0.
int32_t largestBuiltInId(const Registry& r) {
    int32_t n = 0;
    for (int32_t i = 0; i < r.baseRowCount; ++i) {
        if (r.baseRows[i].id > n) n = r.baseRows[i].id;
    }
    return n;
}

}  // namespace

int copyBuiltInIdentifiers() {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    // A repeated call must not replace the array, since the base records point into it.
    if (r.baseRows != nullptr) {
        return 0;
    }
    if (dataIdentifierInit() != 0 || dataIdentifierCount() <= 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDataIdentifierSource);
        return -1;
    }
    // Read after dataIdentifierInit has succeeded and the count was checked to be positive, so the
    // allocation is never empty.
    const int32_t n = dataIdentifierCount();
    r.baseRows.reset(new (std::nothrow) DataIdentifierEntry[n]);
    if (r.baseRows == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataIdentifierSource);
        return -1;
    }
    memcpy(r.baseRows.get(), g_dataIdentifierTable, sizeof(DataIdentifierEntry) * static_cast<size_t>(n));
    r.baseRowCount = n;
    return 0;
}

int buildCoreServiceIdentifiers() {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    if (r.baseRecords != nullptr) {
        return 0;
    }
    if (r.baseRows == nullptr || r.baseRowCount <= 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDataIdentifierSource);
        return -1;
    }
    // Built in a local array and moved into the registry only at the end. After a failure
    // baseRecords is still null, so a later call starts afresh.
    std::unique_ptr<CoreServiceIdentifierRecord[]> records(
        new (std::nothrow) CoreServiceIdentifierRecord[r.baseRowCount]);
    if (records == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataIdentifierSource);
        return -1;
    }
    for (int32_t i = 0; i < r.baseRowCount; ++i) {
        buildRecord(&records[i], &r.baseRows[i]);
    }
    DataIdentifierSet set{};
    set.count = r.baseRowCount;
    set.entries = records.get();
    set.entrySize = sizeof(CoreServiceIdentifierRecord);
    for (const OverrideGroup& g : kExactOverrides) {
        for (int32_t k = 0; k < g.count; ++k) {
            auto* record = static_cast<CoreServiceIdentifierRecord*>(dataIdentifierIndexFindByAlias(&set, g.names[k]));
            // An override name that matches no built-in row is skipped without an error.
            if (record != nullptr) {
                applyAttributes(record, g.values, true);
            }
        }
    }
    // Runs after the exact names, so where both tables match a record the values of this one
    // stand.
    for (const char* part : kPartOverrideNames) {
        for (int32_t i = 0; i < r.baseRowCount; ++i) {
            if (strstr(records[i].name, part) != nullptr) {
                applyAttributes(&records[i], kPartOverride, false);
            }
        }
    }
    // The indexes are built here, under the exclusive lock, never by a shared look-up.
    if (dataIdentifierRebuildIndexes(&set) != 0) {
        dataIdentifierReleaseIndexes(&set);
        return -1;
    }
    // Moving the unique_ptr leaves the array at its address, so the entries pointer and the
    // indexes in the set still hold. The registry's copy of the set takes over the indexes.
    r.baseRecords = std::move(records);
    r.baseSet = set;
    return 0;
}

int addCoreServiceIdentifiers(const char (*names)[DATA_IDENTIFIER_NAME_LENGTH], int32_t count) {
    if ((names == nullptr && count != 0) || count < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDataIdentifierSource);
        return -1;
    }
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    if (r.baseRows == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDataIdentifierSource);
        return -1;
    }
    // Both arrays are allocated on the first addition, at full size. If either allocation fails
    // both are dropped, so the next call tries again with neither.
    if (r.extraRows == nullptr) {
        r.extraRows.reset(new (std::nothrow) DataIdentifierEntry[CORE_SERVICE_EXTRA_IDENTIFIERS]);
        r.extraRecords.reset(new (std::nothrow) CoreServiceIdentifierRecord[CORE_SERVICE_EXTRA_IDENTIFIERS]);
        if (r.extraRows == nullptr || r.extraRecords == nullptr) {
            r.extraRows.reset();
            r.extraRecords.reset();
            CS_ARGCHECK_TRACE(kCoreServiceDataIdentifierSource);
            return -1;
        }
    }
    // Ids rise with the row position, so the last extra row holds the highest. With a largest
    // built-in id of 692, the first extra row gets 693 and the next 694.
    int32_t n = r.extraCount > 0 ? r.extraRows[r.extraCount - 1].id : largestBuiltInId(r);
    const int32_t before = r.extraCount;
    for (int32_t i = 0; i < count && r.extraCount < CORE_SERVICE_EXTRA_IDENTIFIERS; ++i) {
        const size_t length = nameLength(names[i]);
        // A length of 32 means that no terminator was found within the field. The longest accepted
        // name has 31 characters.
        if (length == 0 || length >= static_cast<size_t>(DATA_IDENTIFIER_NAME_LENGTH)) {
            continue;
        }
        const std::string_view name(names[i], length);
        bool known = false;
        // Goes through the rows because the indexes are rebuilt only after the loop; a name listed
        // twice is thus caught the second time.
        for (int32_t k = 0; k < r.extraCount && !known; ++k) {
            known = name == r.extraRows[k].name;
        }
        if (known) {
            continue;
        }
        DataIdentifierEntry& row = r.extraRows[r.extraCount];
        // Zeroing the row also supplies the terminator, as the memcpy below copies the characters
        // alone.
        row = DataIdentifierEntry{};
        row.id = ++n;
        memcpy(row.name, name.data(), length);
        row.kind = 3;
        row.defaultValue = 0.0f;
        // Records of earlier rows are left untouched: a reader may hold them.
        buildRecord(&r.extraRecords[r.extraCount], &row);
        ++r.extraCount;
    }
    // Nothing was appended, so the existing indexes still cover all the rows.
    if (r.extraCount == before && before > 0) {
        return 0;
    }
    return rebuildExtraIndexes(r);
}

const CoreServiceIdentifierRecord* findCoreServiceIdentifier(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    // A set with no entries is skipped, so calls made before the registry is built or extended
    // return null. A name held by both sets resolves to the base record.
    if (r.baseSet.count > 0) {
        if (auto* record = static_cast<const CoreServiceIdentifierRecord*>(dataIdentifierIndexFindByName(&r.baseSet, name))) {
            return record;
        }
    }
    if (r.extraSet.count > 0) {
        return static_cast<const CoreServiceIdentifierRecord*>(dataIdentifierIndexFindByName(&r.extraSet, name));
    }
    return nullptr;
}

const CoreServiceIdentifierRecord* findCoreServiceIdentifierById(int32_t id) {
    // The sets' id indexes order by the record's first word (its unused index), so the rows'
    // ids are searched here: rare calls (drug additions) over at most 1,204 records.
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    if (r.baseRecords != nullptr) {
        for (int32_t i = 0; i < r.baseRowCount; ++i) {
            if (r.baseRecords[i].row != nullptr && r.baseRecords[i].row->id == id) return &r.baseRecords[i];
        }
    }
    for (int32_t i = 0; i < r.extraCount; ++i) {
        if (r.extraRows[i].id == id) return &r.extraRecords[i];
    }
    return nullptr;
}

int32_t countCoreServiceBaseIdentifiers() {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    // Stays 0 between copying the rows and building the records, in step with
    // getCoreServiceBaseIdentifier, which returns null until then.
    return r.baseRecords != nullptr ? r.baseRowCount : 0;
}

const CoreServiceIdentifierRecord* getCoreServiceBaseIdentifier(int32_t i) {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    if (r.baseRecords == nullptr || i < 0 || i >= r.baseRowCount) return nullptr;
    return &r.baseRecords[static_cast<size_t>(i)];
}

int32_t countCoreServiceExtraIdentifiers() {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    return r.extraCount;
}

// The arrays stay allocated, so later additions overwrite the same rows and records from position
// 0, and ids start again after the largest built-in one. A record pointer kept from before would
// then show another variable.
void clearCoreServiceExtraIdentifiers() {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    // Has to come before the set is zeroed, which would lose the pointers to the indexes.
    dataIdentifierReleaseIndexes(&r.extraSet);
    r.extraSet = DataIdentifierSet{};
    r.extraCount = 0;
}
