/*
 * Checks a built-in table of named identifiers and the lookup indexes that can be built over a
 * caller's own entries. The table is initialised once, then searched by exact name. A caller
 * describes its entries with a pointer, a count and an entry size, and the set then answers by
 * name, by alias or by id through indexes created on first use. Those indexes are snapshots:
 * changed entries are seen only after a rebuild, and the caller releases the indexes when done.
 */
#include "ORVADataIdentifier.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>

namespace {

TEST(BuiltInDataIdentifiers, AreNumberedInStoredOrderAndSortedByName) {
    ASSERT_EQ(dataIdentifierInit(), 0);
    ASSERT_EQ(dataIdentifierCount(), 692);

    std::set<int32_t> ids;
    std::set<std::string> names;
    for (int32_t i = 0; i < dataIdentifierCount(); ++i) {
        const DataIdentifierEntry& row = g_dataIdentifierTable[i];
        ids.insert(row.id);
        names.insert(row.name);
        // Together with its terminator, a name must fit the 32-byte name field that entries use.
        EXPECT_LT(std::strlen(row.name), 32u);
        if (i > 0) {
            // Strictly ascending in strcmp order, which is by byte value, so upper case comes
            // before lower case. Equal neighbours would fail too.
            EXPECT_LT(std::strcmp(g_dataIdentifierTable[i - 1].name, row.name), 0) << row.name;
        }
    }
    EXPECT_EQ(names.size(), 692u);  // no duplicate names
    EXPECT_EQ(ids.size(), 692u);
    EXPECT_EQ(*ids.begin(), 1);
    // 692 different ids with a minimum of 1 and a maximum of 692 leave no gaps. The ids do not
    // follow the row order: CHEST_TUBE_FLOW_RATE has id 140 but sorts before CO, which has id 1.
    EXPECT_EQ(*ids.rbegin(), 692);
}

// Pins individual rows, because the id, kind and default of a name could change while the table as
// a whole stayed unique and sorted.
TEST(BuiltInDataIdentifiers, TellingRowsHaveTheirIdsKindsAndDefaults) {
    struct Row {
        const char* name;
        int32_t id;
        int32_t kind;
        float defaultValue;
    };
    const Row rows[] = {
        {"CO", 1, 2, 0.0f},
        {"MAP", 2, 2, 0.0f},
        {"MVP", 50, 2, 0.0f},
        {"thermoflow", 65, 2, 0.0f},
        {"HR", 97, 2, 0.0f},
        {"RR", 99, 2, 0.0f},
        {"LARYN", 116, 2, 0.0f},
        {"OCC_PHAR", 115, 2, 0.0f},
        {"LEFT_CHEST_TUBE_FLOW_RATE", 113, 3, 0.0f},
        {"CHEST_TUBE_FLOW_RATE", 140, 3, 0.0f},
        {"PLETH", 212, 1, 0.0f},
        {"PATIENT_TIME", 264, 1, 0.0f},
        {"PATIENT_CREATOR", 670, 2, 0.0f},
        {"FETAL_STATION", 607, 3, -99999.0f},
        {"FETAL_POSITION", 608, 3, -99999.0f},
        {"FETAL_ROTATION", 609, 3, -99999.0f},
        {"FETAL_DESCENT", 610, 3, -99999.0f},
        {"DELIVERY_TYPE", 611, 2, 0.0f},
        {"CERVIX_DILATION", 615, 3, -99999.0f},
        {"UAOBSTRUCT", 493, 3, 1.0f},  // open: the scenario mapping reads 0 as a closed airway
        {"LB_DESCENT_TIME", 616, 3, -99999.0f},
        {"VIXREQUESTFACILITATOR", 692, 3, 0.0f},
    };
    for (const Row& r : rows) {
        const DataIdentifierEntry* row = dataIdentifierFindByName(r.name);
        ASSERT_NE(row, nullptr) << r.name;
        EXPECT_STREQ(row->name, r.name);
        EXPECT_EQ(row->id, r.id) << r.name;
        EXPECT_EQ(row->kind, r.kind) << r.name;
        EXPECT_EQ(row->defaultValue, r.defaultValue) << r.name;
    }
    int nonZeroDefaults = 0;
    // Adds one for each row whose default is not zero, so a new non-zero default anywhere in the
    // table fails here even if its row is not listed above.
    for (const DataIdentifierEntry& row : g_dataIdentifierTable) nonZeroDefaults += row.defaultValue != 0.0f;
    EXPECT_EQ(nonZeroDefaults, 7);  // the six labour positions without a value yet, and the open airway
}

TEST(BuiltInDataIdentifiers, LookUpIsCaseSensitiveAndRefusesOddNames) {
    EXPECT_EQ(dataIdentifierFindByName("co"), nullptr);
    EXPECT_EQ(dataIdentifierFindByName("Co"), nullptr);
    EXPECT_EQ(dataIdentifierFindByName("THERMOFLOW"), nullptr);
    EXPECT_EQ(dataIdentifierFindByName(nullptr), nullptr);
    EXPECT_EQ(dataIdentifierFindByName(""), nullptr);
    EXPECT_EQ(dataIdentifierFindByName("NO_SUCH_IDENTIFIER"), nullptr);
    // A known name followed by more characters than a key holds must not match its prefix.
    std::string longName = "VIXREQUESTFACILITATOR" + std::string(200, 'X');
    EXPECT_EQ(dataIdentifierFindByName(longName.c_str()), nullptr);
    // 31 characters is the longest name that still fits a 32-byte key, so this one is refused
    // because it is unknown and not because of its length.
    EXPECT_EQ(dataIdentifierFindByName(std::string(31, 'A').c_str()), nullptr);
}

// Ids may be held by callers, so repeating the initialisation must not number the rows again.
TEST(BuiltInDataIdentifiers, SecondInitialisationKeepsTheIds) {
    ASSERT_EQ(dataIdentifierInit(), 0);
    int32_t before[DATA_IDENTIFIER_BUILTIN_COUNT];
    for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) before[i] = g_dataIdentifierTable[i].id;
    ASSERT_EQ(dataIdentifierInit(), 0);
    for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) EXPECT_EQ(g_dataIdentifierTable[i].id, before[i]);
    EXPECT_EQ(dataIdentifierFindByName("CO")->id, 1);
}

// A user's own entry type: the common head, then its own fields.
struct UserEntry {
    // The set steps through entries by the entrySize it is given, so own fields can follow the
    // head. The id, name and reference must stay first and in this order.
    int32_t id;
    char name[32];
    DataIdentifierEntry* reference;
    float value;
    int32_t flags;
};

// Provides five entries that cover a reference to a built-in row, plain names, unsorted ids and a
// negative id. The set points at the fixture's array and does not own it.
class IdentifierSet : public testing::Test {
protected:
    void SetUp() override {
        add(7, "HeartRate", dataIdentifierFindByName("HR"));
        add(3, "ALPHA", nullptr);
        add(-5, "negative", nullptr);
        add(12, "BETA", nullptr);
        add(40, "MAP", nullptr);
        // The set keeps its own copy of the count. A test that adds an entry afterwards has to
        // store the new count again before rebuilding.
        set.count = count;
        set.entries = entries;
        set.entrySize = sizeof(UserEntry);
    }
    void TearDown() override {
        // Lookups allocate indexes inside the set, so they are released here. The trace filter is
        // reset as well, in case a test stopped early while it was on.
        dataIdentifierReleaseIndexes(&set);
        com_kelmo::setTraceFilter(0, 0);
    }
    void add(int32_t id, const char* name, DataIdentifierEntry* reference) {
        UserEntry& e = entries[count++];
        e.id = id;
        // Copies at most 31 characters; the zero-initialised array supplies the terminator for a
        // name that fills the field.
        std::strncpy(e.name, name, sizeof e.name - 1);
        e.reference = reference;
        e.value = static_cast<float>(id) * 0.5f;
    }
    const UserEntry* byName(const char* name) { return static_cast<UserEntry*>(dataIdentifierIndexFindByName(&set, name)); }
    const UserEntry* byAlias(const char* name) { return static_cast<UserEntry*>(dataIdentifierIndexFindByAlias(&set, name)); }
    const UserEntry* byId(int32_t id) { return static_cast<UserEntry*>(dataIdentifierIndexFindById(&set, id)); }

    UserEntry entries[8]{};
    int32_t count = 0;
    DataIdentifierSet set{};
};

TEST_F(IdentifierSet, NameIndexUsesTheReferenceAndAliasIndexTheOwnName) {
    ASSERT_NE(byName("HR"), nullptr);
    // Entry 0 calls itself HeartRate but refers to the built-in HR row, so the name index knows it
    // only as HR and the alias index only as HeartRate.
    EXPECT_EQ(byName("HR"), &entries[0]);
    EXPECT_EQ(byName("HeartRate"), nullptr);
    EXPECT_EQ(byAlias("HeartRate"), &entries[0]);
    EXPECT_EQ(byAlias("HR"), nullptr);
    // Entries without a reference go by their own name in both indexes.
    EXPECT_EQ(byName("BETA"), &entries[3]);
    EXPECT_EQ(byAlias("BETA"), &entries[3]);
    EXPECT_EQ(byName("beta"), nullptr);
    EXPECT_EQ(byName(std::string(64, 'B').c_str()), nullptr);
    // Finds the user's own MAP entry, whose value is 40 * 0.5 = 20, and not the built-in row of
    // the same name.
    EXPECT_FLOAT_EQ(byName("MAP")->value, 20.0f);
}

// The ids are stored as 7, 3, -5, 12, 40. In signed order -5 comes first, so its presence must not
// disturb finding 3 or 40.
TEST_F(IdentifierSet, IdIndexSortsSignedAndRefusesNegativeIds) {
    EXPECT_EQ(byId(3), &entries[1]);
    EXPECT_EQ(byId(40), &entries[4]);
    EXPECT_EQ(byId(8), nullptr);
    EXPECT_EQ(byId(-1), nullptr);
    EXPECT_EQ(byId(-5), nullptr);  // ids below 0 are never looked up
}

TEST_F(IdentifierSet, UnusableSetsFindNothing) {
    EXPECT_EQ(dataIdentifierIndexFindByName(nullptr, "HR"), nullptr);
    EXPECT_EQ(dataIdentifierIndexFindByAlias(&set, nullptr), nullptr);
    DataIdentifierSet empty{};
    EXPECT_EQ(dataIdentifierIndexFindByName(&empty, "HR"), nullptr);
    EXPECT_EQ(dataIdentifierIndexFindById(&empty, 3), nullptr);
    // A lookup on an empty set must not leave an index behind, or entries added later would be
    // searched through it.
    EXPECT_EQ(empty.nameIndex, nullptr);
    // A count of 3 without an entry array must be caught before any entry is read.
    DataIdentifierSet noEntries{3, nullptr, sizeof(UserEntry), nullptr, nullptr, nullptr};
    EXPECT_EQ(dataIdentifierIndexFindByAlias(&noEntries, "ALPHA"), nullptr);
}

TEST_F(IdentifierSet, GetIdTracesUnknownNamesAndNullSets) {
    com_kelmo::setTraceFilter(0x80, 0);
    LogCapture capture;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dataIdentifierGetId(&set, "HR"), 7);
    EXPECT_EQ(dataIdentifierGetId(&set, "ALPHA"), 3);
    EXPECT_EQ(dataIdentifierGetId(&set, "GAMMA"), -1);
    EXPECT_EQ(dataIdentifierGetId(nullptr, "HR"), -1);
    EXPECT_EQ(dataIdentifierRebuildIndexes(nullptr), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture.count("Unknown variable GAMMA"), 1);
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 2);
    // Only GAMMA counts as an unknown variable. The two null sets are reported as invalid
    // arguments instead, one from the id lookup and one from the rebuild.
    EXPECT_EQ(capture.count("Unknown variable"), 1);
}

TEST_F(IdentifierSet, RebuildPicksUpChangedEntries) {
    // The lookup itself matters here: it creates the index from the old names, which the changes
    // below then make stale.
    ASSERT_EQ(byName("ALPHA"), &entries[1]);  // builds the name index
    ASSERT_EQ(byId(3), &entries[1]);
    std::strcpy(entries[1].name, "GAMMA");
    entries[1].id = 99;
    add(5, "DELTA", nullptr);
    set.count = count;
    // The stale indexes still answer from what they were built on...
    EXPECT_EQ(byName("GAMMA"), nullptr);
    // ...until the user rebuilds them.
    ASSERT_EQ(dataIdentifierRebuildIndexes(&set), 0);
    EXPECT_EQ(byName("GAMMA"), &entries[1]);
    EXPECT_EQ(byName("ALPHA"), nullptr);
    EXPECT_EQ(byAlias("DELTA"), &entries[5]);
    EXPECT_EQ(byId(99), &entries[1]);
    EXPECT_EQ(byId(3), nullptr);

    set.count = 0;
    // Rebuilding an empty set fails, but the old indexes are dropped all the same, so no lookup
    // can reach entries that no longer count.
    EXPECT_EQ(dataIdentifierRebuildIndexes(&set), -1);
    EXPECT_EQ(set.nameIndex, nullptr);
}

}  // namespace
