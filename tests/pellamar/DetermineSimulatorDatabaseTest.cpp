// The choice of the simulator database at start-up, over a table of reachable databases: which
// type becomes current, which flags are set, and the one line (or two) it writes.
#include "PellamarStartup.h"

#include "CSLog.h"
#include "DbConnection.h"
#include "LogCapture.h"
#include "StartupSettings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The fake server: which types' databases accept a connection, and the calls made.
struct FakeDatabases {
    std::set<int> up;
    int firstAvailable = 0;
    std::vector<int> currentTypes;  // every db_setSimulatorType(null, t)
};
FakeDatabases* g_fake = nullptr;

int findAvailable() { return g_fake->firstAvailable; }
int setType(int* out, unsigned int type) {
    if (out == nullptr) g_fake->currentTypes.push_back(static_cast<int>(type));
    return 0;
}
bool testDatabase(int type) { return g_fake->up.count(type) != 0; }
// What a database client says when a test fails: it ends every line that names a failure.
std::string lastError() { return "refused by the fake"; }

struct Case {
    const char* what;
    int simulatorType;  // as "-simtype" left it
    bool zep;           // "-zep"
    std::set<int> up;
    int firstAvailable;
    bool result;
    int currentType;  // the last type made current; -1: none was
    bool zepAfter;
    std::vector<std::string> lines;  // level and text of every line, in order
};

std::string text(const std::string& line) {
    // "... |LEVEL  |source |line |thread|text": the level and the text after the fifth '|'
    size_t pos = 0;
    for (int i = 0; i < 5; ++i) pos = line.find('|', pos) + 1;
    const size_t first = line.find('|') + 1;
    std::string level = line.substr(first, line.find('|', first) - first);
    while (!level.empty() && level.back() == ' ') level.pop_back();
    std::string rest = line.substr(pos);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    return level + " " + rest;
}

class DetermineSimulatorDatabase : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        reset_startup_settings();
        g_fake = &fake;
        const StartupDatabase db{findAvailable, setType, testDatabase, db_getDatabaseName, lastError};
        setStartupDatabase(&db);
    }
    void TearDown() override {
        setStartupDatabase(nullptr);
        g_fake = nullptr;
        reset_startup_settings();
    }
    FakeDatabases fake;
};

TEST_P(DetermineSimulatorDatabase, ChoosesChecksAndSays) {
    const Case& c = GetParam();
    g_startupSettings.simulatorType = c.simulatorType;
    g_startupSettings.parallelZepEdition = c.zep;
    fake.up = c.up;
    fake.firstAvailable = c.firstAvailable;
    LogCapture capture;
    testing::internal::CaptureStdout();
    const bool result = determine_simulator_database();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.result);
    if (c.currentType < 0) {
        EXPECT_TRUE(fake.currentTypes.empty()) << "a refused override leaves the current type alone";
    } else {
        ASSERT_FALSE(fake.currentTypes.empty());
        EXPECT_EQ(fake.currentTypes.back(), c.currentType);
    }
    EXPECT_EQ(g_startupSettings.parallelZepEdition, c.zepAfter);
    std::vector<std::string> lines;
    for (const std::string& l : capture.lines()) lines.push_back(text(l));
    EXPECT_EQ(lines, c.lines);
}

// The databases' names are those of the simulator type table: 0 and 17 "Quorvane", 3
// "Quorvane_Adult", 9 "Quorvane_Pedia", 2 "Quorvane_Valdo", 7 "Quorvane_TQP".
INSTANTIATE_TEST_SUITE_P(
    Table, DetermineSimulatorDatabase,
    ::testing::Values(
        Case{"first reachable taken", 0, false, {17, 3, 9}, 17, true, 17, false,
             {"INFO Determined Database                    : 'Quorvane'"}},
        Case{"no database reachable: type 0 all the same", 0, false, {}, 0, true, 0, false,
             {"WARNING No simulator database is reachable. refused by the fake",
              "INFO Determined Database                    : 'Quorvane'"}},
        Case{"first reachable is the ZEP family with its twin", 0, false, {3, 9}, 3, true, 0, true,
             {"INFO Determined Database                    : 'Quorvane_Adult'",
              "INFO Determined Database                    : 'Quorvane_Pedia'"}},
        Case{"first reachable is the ZEP family without its twin", 0, false, {3}, 3, false, 3, true,
             {"INFO Determined Database                    : 'Quorvane_Adult'",
              "ERROR Database Service (Quorvane_Pedia) is not ready. refused by the fake"}},
        Case{"-zep with both databases", 0, true, {3, 9}, 0, true, 0, true,
             {"INFO Validated Override for Database           : 'Quorvane'"}},
        Case{"-zep with the twin down names the family's database", 0, true, {3}, 0, false, 3, true,
             {"ERROR Database Service (Quorvane_Adult) is not ready. refused by the fake"}},
        Case{"-zep with the family down", 0, true, {9}, 0, false, 3, true,
             {"ERROR Database Service (Quorvane_Adult) is not ready. refused by the fake"}},
        Case{"-simtype valdo reachable", 2, false, {2}, 17, true, 2, false,
             {"INFO Validated Override for Database           : 'Quorvane_Valdo'"}},
        Case{"-simtype tqp not reachable", 7, false, {2, 17}, 17, false, -1, false,
             {"ERROR Database Service (Quorvane_TQP) is not ready. refused by the fake"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
