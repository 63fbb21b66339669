// SE data, alias and binding tables: content, kinds, bindings and the two finders.
#include "ORVASimulationEngineDataIdentifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

class SEDataTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(buildSEDataTables(), 0);
        ASSERT_EQ(bindSEDataTable(), 0);
    }
};

TEST_F(SEDataTable, RowsIdsAndKinds) {
    std::set<int32_t> ids;
    std::set<std::string> names;
    int kinds[3] = {0, 0, 0};
    const SEDataBinding* bindings = getSEDataBindingTable();
    ASSERT_NE(bindings, nullptr);
    for (int32_t n = 0; n < SE_DATA_ITEM_COUNT; ++n) {
        const SEDataItem& row = g_seDataTable[n];
        ASSERT_GE(row.seId, 0);
        ASSERT_LE(row.seId, 584);
        ids.insert(row.seId);
        names.insert(row.name);
        ASSERT_LT(strnlen(row.name, SE_NAME_LENGTH), size_t(SE_NAME_LENGTH));
        ASSERT_EQ(row.binding, &bindings[n]) << "row " << n;
        // Rows 0 to 287 are the patient-side items, 288 on the engine's own.
        EXPECT_EQ(row.seId < 292, n < 288) << "row " << n << " " << row.name;
        const int32_t kind = row.binding->kind;
        const int32_t expected = row.seId < 208 ? 2 : (row.seId <= 291 ? 3 : 48);
        EXPECT_EQ(kind, expected) << row.name;
        kinds[kind == 2 ? 0 : (kind == 3 ? 1 : 2)]++;
    }
    EXPECT_EQ(ids.size(), 580u);
    EXPECT_EQ(names.size(), 580u);
    EXPECT_EQ(kinds[0], 205);
    EXPECT_EQ(kinds[1], 83);
    EXPECT_EQ(kinds[2], 292);

    // The registration order is fixed: a few rows at the seams of the table.
    struct Row {
        int32_t index, seId;
        const char* name;
    };
    for (const Row& r : {Row{0, 144, "MAP"}, Row{1, 0, "ABP_SYNC"}, Row{14, 15, "RR"}, Row{96, 98, "FN"},
                         Row{97, 214, "MEDICS"}, Row{287, 291, "VAD_SUCTION"}, Row{288, 294, "HW_VIPLL"},
                         Row{506, 509, "HW_RESET"}, Row{512, 517, "HW_FLUSH"}, Row{579, 584, "HW_VAD_LOWBLOODVOL"}}) {
        EXPECT_EQ(g_seDataTable[r.index].seId, r.seId) << r.index;
        EXPECT_STREQ(g_seDataTable[r.index].name, r.name) << r.index;
    }
}

TEST_F(SEDataTable, AliasTableAgreesWithBuiltInIdentifiersAndItems) {
    std::set<std::string> items;
    for (const SEDataItem& row : g_seDataTable) items.insert(row.name);
    int rowsNamingItems = 0;
    for (int32_t i = 0; i < SE_ALIAS_COUNT; ++i) {
        const SEAliasEntry& a = g_seAliasTable[i];
        const bool known = dataIdentifierFindByName(a.identifierName) != nullptr;
        const bool item = items.count(a.itemName) == 1;
        if (std::string(a.itemName) == "SCENT_COMP") {
            // The one row that names neither an SE item nor a built-in identifier: never used.
            EXPECT_FALSE(item);
            EXPECT_FALSE(known);
            continue;
        }
        EXPECT_TRUE(known) << a.identifierName << " -> " << a.itemName;
        EXPECT_TRUE(item) << a.itemName;
        ++rowsNamingItems;
        if (i > 0) {
            EXPECT_LE(compareAliasItemNames(&g_seAliasTable[i - 1], &a), 0) << "sorted at " << i;
        }
    }
    EXPECT_EQ(rowsNamingItems, 280);  // PATIENT_TIME has two rows

    int bound = 0;
    const SEDataBinding* bindings = getSEDataBindingTable();
    for (int32_t n = 0; n < SE_DATA_ITEM_COUNT; ++n) {
        if (bindings[n].id == -1) {
            EXPECT_STREQ(bindings[n].name, g_seDataTable[n].name);
            continue;
        }
        ++bound;
        const DataIdentifierEntry* identifier = dataIdentifierFindByName(bindings[n].name);
        ASSERT_NE(identifier, nullptr) << bindings[n].name;
        EXPECT_EQ(identifier->id, bindings[n].id);
    }
    EXPECT_EQ(bound, 279);
    EXPECT_EQ(SE_DATA_ITEM_COUNT - bound, 301);
}

TEST_F(SEDataTable, FindersResolveItems) {
    struct Case {
        const char* item;
        int32_t seId;
        const char* bound;
        int32_t kind;
    };
    const Case cases[] = {
        {"FN", 98, "RR", 2},          {"RR", 15, "RR", 2},         {"ECGLL", 1, "ECG_LL", 2},
        {"BATTERY", 219, "BATTERY", 3}, {"HW_RESET", 509, "HW_RESET", 48}, {"PULEN_RADIAL_R", 122, "RADIAL", 2},
        {"BL", 211, "user_vethv", 3},  {"VTN", 16, "vt", 2},          {"ROQIMAGINGMODE", 283, "VIXIMAGINGMODE", 3},
        {"ROQECGTIMING", 200, "VIXECGTIMING", 2},
    };
    for (const Case& c : cases) {
        SEDataItem* row = findSEDataItemByAlias(c.item);
        ASSERT_NE(row, nullptr) << c.item;
        EXPECT_EQ(row->seId, c.seId) << c.item;
        EXPECT_STREQ(row->binding->name, c.bound) << c.item;
        EXPECT_EQ(row->binding->kind, c.kind) << c.item;
        // The second step of resolving a component's item: by bound name, a row of that binding.
        SEDataItem* byName = findSEDataItemByName(row->binding->name);
        ASSERT_NE(byName, nullptr) << c.bound;
        EXPECT_STREQ(byName->binding->name, c.bound);
        EXPECT_EQ(byName->binding->kind, c.kind);
    }
    // RR and FN share one bound name: a name search gives one of the two rows.
    SEDataItem* rr = findSEDataItemByName("RR");
    ASSERT_NE(rr, nullptr);
    EXPECT_TRUE(std::string(rr->name) == "RR" || std::string(rr->name) == "FN");

    // Every row is found by its own name; every bound name leads to a row bound to it.
    for (SEDataItem& row : g_seDataTable) {
        EXPECT_EQ(findSEDataItemByAlias(row.name), &row);
        SEDataItem* byName = findSEDataItemByName(row.binding->name);
        ASSERT_NE(byName, nullptr) << row.name;
        EXPECT_STREQ(byName->binding->name, row.binding->name);
    }

    // Names that are not items, or that are only identifier names, are not found.
    for (const char* name : {"SCENT_COMP", "ECG_LL_X", "", "hw_reset"}) EXPECT_EQ(findSEDataItemByAlias(name), nullptr) << name;
    EXPECT_EQ(findSEDataItemByAlias("ECG_LL"), nullptr);  // an identifier name, not an item name
    EXPECT_EQ(findSEDataItemByName("ECGLL"), nullptr);    // an item name hidden behind its binding
    EXPECT_EQ(findSEDataItemByName("SCENT_COMP"), nullptr);
    EXPECT_EQ(findSEDataItemByName(nullptr), nullptr);
    EXPECT_EQ(findSEDataItemByAlias(nullptr), nullptr);
    const std::string tooLong = std::string("HW_RESET") + std::string(40, 'X');
    EXPECT_EQ(findSEDataItemByAlias(tooLong.c_str()), nullptr);
}

TEST_F(SEDataTable, BuildingAgainChangesNothing) {
    const SEDataBinding* before = getSEDataBindingTable();
    SEDataItem* fn = findSEDataItemByAlias("FN");
    EXPECT_EQ(buildSEDataTables(), 0);
    EXPECT_EQ(bindSEDataTable(), 0);
    EXPECT_EQ(getSEDataBindingTable(), before);
    EXPECT_EQ(findSEDataItemByAlias("FN"), fn);
    EXPECT_STREQ(fn->binding->name, "RR");
}

TEST(SEAliasCompare, UnsignedBytesUpToTheFirstNul) {
    auto entry = [](const char* item) {
        SEAliasEntry e{};
        std::memcpy(e.itemName, item, strnlen(item, SE_NAME_LENGTH));
        return e;
    };
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"ABC", "ABC", 0}, {"ABC", "ABD", -1}, {"ABD", "ABC", 1}, {"AB", "ABC", -1},
        {"\xC3", "Z", 1},  // unsigned: a byte above 127 sorts after ASCII
        {"", "A", -1},
    };
    for (const Case& c : cases) {
        SEAliasEntry a = entry(c.a), b = entry(c.b);
        int r = compareAliasItemNames(&a, &b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // Bytes after the NUL do not count; a full 32-byte name without NUL compares all 32.
    SEAliasEntry a = entry("AB"), b = entry("AB");
    a.itemName[5] = 'x';
    EXPECT_EQ(compareAliasItemNames(&a, &b), 0);
    SEAliasEntry full1{}, full2{};
    std::memset(full1.itemName, 'Q', SE_NAME_LENGTH);
    std::memset(full2.itemName, 'Q', SE_NAME_LENGTH);
    EXPECT_EQ(compareAliasItemNames(&full1, &full2), 0);
    full2.itemName[31] = 'R';
    EXPECT_LT(compareAliasItemNames(&full1, &full2), 0);
}

// In a fresh process: binding before building fails, and nothing is found.
TEST(SEDataTableDeathTest, BindBeforeBuildFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool refused = bindSEDataTable() == -1;
            const bool nothing = findSEDataItemByAlias("HW_RESET") == nullptr && findSEDataItemByName("RR") == nullptr;
            std::exit(refused && nothing ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
