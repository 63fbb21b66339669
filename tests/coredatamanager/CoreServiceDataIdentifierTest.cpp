/*
 * Checks the identifier table that the core service looks names and ids up in: built-in records
 * with their override values, followed by extra records added at run time from drug names. The
 * table is shared by the whole process, so the fixture copies and builds the built-ins and empties
 * the extras before each test, and empties them again afterwards. Extra ids continue at 693 in
 * order of addition, which lets the tests predict the id of each new name. Records are handed out
 * as pointers, so several tests check that a pointer stays the same across later builds and
 * additions, and one does lookups while another thread adds.
 */
#include "ORVACoreServiceDataIdentifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Name = char[DATA_IDENTIFIER_NAME_LENGTH];

class CoreServiceIdentifiers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(copyBuiltInIdentifiers(), 0);
        ASSERT_EQ(buildCoreServiceIdentifiers(), 0);
        // Makes numbering start afresh, so the first name a test adds gets id 693 whatever ran
        // before it.
        clearCoreServiceExtraIdentifiers();
    }
    void TearDown() override { clearCoreServiceExtraIdentifiers(); }

    // Packs the names into zero-filled fixed-length entries and passes them on as an array of
    // Name. Copying at most one character less than the length keeps a terminator, so a longer
    // name would be cut short here; the test for over-long names builds its array by hand for that
    // reason.
    static int add(const std::vector<std::string>& names) {
        std::vector<std::array<char, DATA_IDENTIFIER_NAME_LENGTH>> list(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            list[i] = {};
            strncpy(list[i].data(), names[i].c_str(), DATA_IDENTIFIER_NAME_LENGTH - 1);
        }
        return addCoreServiceIdentifiers(reinterpret_cast<const Name*>(list.data()), static_cast<int32_t>(list.size()));
    }
};

// Expected values for one built-in record. index and profileFlag are missing because they must be
// 0 for each name in the table.
struct Attributes {
    const char* name;
    int32_t rampKind;
    uint8_t thresholdFlags;
    float threshold;
    uint8_t markA;
    uint8_t bookmarkFlag;
};

TEST_F(CoreServiceIdentifiers, BaseRecordsCarryTheOverrideTables) {
    const Attributes cases[] = {
        {"CO", 1, 0x04, 0.01f, 0, 0},
        {"MAP", 1, 0x04, 0.01f, 0, 0},
        {"HR", 2, 0, 0.0f, 1, 1},                       // no override: the built defaults
        {"NEEDLESTATEL", 2, 0, 0.0f, 1, 0},             // by name part
        {"NEEDLESTATER", 2, 0, 0.0f, 1, 0},
        {"PATIENT_TIME", 1, 0x04, 0.000000001f, 0, 0},
        {"PATIENT_SYSTEMTIME", 1, 0x04, 0.000001f, 0, 0},
        {"user_fl", 16, 0, 0.0f, 1, 1},
        {"SPEECH", 16, 0, 0.0f, 1, 1},
        {"DEFIB", 16, 0, 0.0f, 1, 0},
        {"VIXREQUESTFACILITATOR", 16, 0, 0.0f, 1, 0},
        {"INTUBATION", 2, 0, 0.0f, 1, 0},
    };
    for (const Attributes& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreServiceIdentifierRecord* record = findCoreServiceIdentifier(c.name);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, c.name);
        ASSERT_NE(record->row, nullptr);
        EXPECT_STREQ(record->row->name, c.name);
        EXPECT_EQ(record->index, 0);
        EXPECT_EQ(record->rampKind, c.rampKind);
        EXPECT_EQ(record->thresholdFlags, c.thresholdFlags);
        EXPECT_FLOAT_EQ(record->changeThreshold, c.threshold);
        EXPECT_EQ(record->markA, c.markA);
        EXPECT_EQ(record->bookmarkFlag, c.bookmarkFlag);
        EXPECT_EQ(record->profileFlag, 0);
    }
    EXPECT_EQ(sizeof(CoreServiceIdentifierRecord) >= 64, true);
    EXPECT_EQ(countCoreServiceBaseIdentifiers(), DATA_IDENTIFIER_BUILTIN_COUNT);
    // Every name holding a part of table 2 got its values, whatever table 1 said before.
    int32_t parts = 0;
    for (int32_t i = 0; i < countCoreServiceBaseIdentifiers(); ++i) {
        const CoreServiceIdentifierRecord* r = getCoreServiceBaseIdentifier(i);
        if (strstr(r->name, "PULSE_SENSED") != nullptr || strstr(r->name, "HEMCTRL_") != nullptr) {
            ++parts;
            EXPECT_EQ(r->rampKind, 2) << r->name;
            EXPECT_EQ(r->bookmarkFlag, 0) << r->name;
        }
    }
    // Guards the loop above, which would pass without checking anything if no name held either
    // part.
    EXPECT_GT(parts, 1);
    EXPECT_EQ(findCoreServiceIdentifier(nullptr), nullptr);
    EXPECT_EQ(findCoreServiceIdentifier("NO_SUCH_VARIABLE"), nullptr);
    // Building again changes nothing (records handed out stay as they are).
    const CoreServiceIdentifierRecord* co = findCoreServiceIdentifier("CO");
    EXPECT_EQ(buildCoreServiceIdentifiers(), 0);
    // Compares the pointers, not the contents: code that kept a record from before the second
    // build must still hold the current one.
    EXPECT_EQ(findCoreServiceIdentifier("CO"), co);
}

TEST_F(CoreServiceIdentifiers, DrugNamesBecomeExtraIdentifiersAfterTheBuiltIns) {
    ASSERT_EQ(add({"propofol", "fentanyl", "propofol", "midazolam"}), 0);
    EXPECT_EQ(countCoreServiceExtraIdentifiers(), 3);  // the repeated name is added once
    const char* names[] = {"propofol", "fentanyl", "midazolam"};
    for (int32_t i = 0; i < 3; ++i) {
        const CoreServiceIdentifierRecord* record = findCoreServiceIdentifier(names[i]);
        ASSERT_NE(record, nullptr) << names[i];
        // Ids follow the order of first appearance: 693, 694 and 695. The repeated propofol uses
        // up no number, so midazolam gets 695 and not 696.
        EXPECT_EQ(record->row->id, 693 + i);
        EXPECT_EQ(record->row->kind, 3);
        EXPECT_EQ(record->row->defaultValue, 0.0f);
        EXPECT_EQ(record->rampKind, 2);
        EXPECT_EQ(record->bookmarkFlag, 1);
        EXPECT_EQ(findCoreServiceIdentifierById(693 + i), record);
    }
    const CoreServiceIdentifierRecord* fentanyl = findCoreServiceIdentifier("fentanyl");
    ASSERT_EQ(add({"fentanyl"}), 0);
    EXPECT_EQ(countCoreServiceExtraIdentifiers(), 3);
    // Mixes a new name with a known one. ketamine is the fourth extra and gets 693 + 3 = 696,
    // while fentanyl keeps its record.
    ASSERT_EQ(add({"ketamine", "fentanyl"}), 0);
    ASSERT_NE(findCoreServiceIdentifier("ketamine"), nullptr);
    EXPECT_EQ(findCoreServiceIdentifier("ketamine")->row->id, 696);
    EXPECT_EQ(findCoreServiceIdentifier("fentanyl"), fentanyl);  // earlier records never move
    // A drug named like a built-in identifier gets its own id; the name still finds the built-in.
    ASSERT_EQ(add({"HR"}), 0);
    // Three drugs, ketamine and the second HR make five, so this HR has id 693 + 4 = 697. It can
    // be reached by that id only, as the name lookup returns the built-in.
    EXPECT_EQ(countCoreServiceExtraIdentifiers(), 5);
    EXPECT_EQ(findCoreServiceIdentifier("HR")->row->id, findCoreServiceIdentifierById(findCoreServiceIdentifier("HR")->row->id)->row->id);
    ASSERT_NE(findCoreServiceIdentifierById(697), nullptr);
    EXPECT_STREQ(findCoreServiceIdentifierById(697)->name, "HR");
    EXPECT_LT(findCoreServiceIdentifier("HR")->row->id, 693);
}

TEST_F(CoreServiceIdentifiers, RefusalsAndTheLimitOf512) {
    EXPECT_EQ(addCoreServiceIdentifiers(nullptr, 1), -1);
    EXPECT_EQ(addCoreServiceIdentifiers(nullptr, -1), -1);
    // Empty and over-long names are skipped.
    Name odd[2] = {};
    memset(odd[1], 'x', sizeof(odd[1]));  // 32 characters, no terminator
    EXPECT_EQ(addCoreServiceIdentifiers(odd, 2), 0);
    EXPECT_EQ(countCoreServiceExtraIdentifiers(), 0);
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("drug" + std::to_string(i));
    // Offers 600 names for 512 places. The first 512 are kept: drug0 has id 693 and drug511 has
    // 693 + 511 = 1204, while drug512 is the first one left out.
    add(many);
    EXPECT_EQ(countCoreServiceExtraIdentifiers(), CORE_SERVICE_EXTRA_IDENTIFIERS);
    EXPECT_NE(findCoreServiceIdentifier("drug511"), nullptr);
    EXPECT_EQ(findCoreServiceIdentifier("drug512"), nullptr);
    EXPECT_EQ(findCoreServiceIdentifier("drug511")->row->id, 692 + 512);
}

// One thread adds while three look up, with no lock on the test's side, so the functions
// themselves have to keep the readers correct.
TEST_F(CoreServiceIdentifiers, AdditionsOnOneThreadWhileOthersLookUp) {
    std::atomic<bool> done{false};
    // Readers only count what went wrong; the total is checked once, after they have been joined.
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const CoreServiceIdentifierRecord* hr = findCoreServiceIdentifier("HR");
                if (hr == nullptr || hr->rampKind != 2) misses.fetch_add(1);
                const CoreServiceIdentifierRecord* first = findCoreServiceIdentifier("agent0");
                // Not finding agent0 is fine until it has been added. Once it can be found, its
                // row must already hold id 693, so a record that becomes visible before it is
                // complete counts as a miss.
                if (first != nullptr && first->row->id != 693) misses.fetch_add(1);
            }
        });
    }
    // Adds one name per call, which gives the readers 200 separate changes to run into instead of
    // a single one.
    for (int i = 0; i < 200; ++i) add({"agent" + std::to_string(i)});
    // Must come before the joins, because the readers loop until they see it.
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(countCoreServiceExtraIdentifiers(), 200);
    // The 200th name gets 693 + 199 = 892, so no number was skipped or given twice along the way.
    EXPECT_EQ(findCoreServiceIdentifier("agent199")->row->id, 892);
}

}  // namespace
