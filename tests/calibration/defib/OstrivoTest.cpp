// Ostrivo's settings, lookup tables and their upload.
#include "CProperties.h"
#include "LookupTable.h"
#include "ResultsUpload.h"

#include "CalibrationTestSupport.h"
#include "SettingsFormsTable.h"
#include "FakeTelnetServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace com_kelmo::defib::utility;
using namespace com_kelmo::defib::command;

namespace {

// Flattens a list to (key, value) pairs so that one EXPECT_EQ compares content and order. Which
// number is the key depends on the list: captured pairs are keyed by setting, while sorted pairs
// and lookup tables are keyed by digital reading.
std::vector<std::pair<float, float>> rows(const PairList& list) {
    std::vector<std::pair<float, float>> out;
    for (const AssociativePair& p : list) out.emplace_back(p.getKey(), p.getValue());
    return out;
}

using Rows = std::vector<std::pair<float, float>>;

// The file is compared as a whole, so key order, section order, CRLF line ends and the blank line
// after each section are all fixed here. A new setting or a changed default has to be entered in
// this text too.
TEST(OstrivoSettings, FreshFileHoldsTheSixDefaults) {
    ScopedCalibrationDir dir;
    const std::string path = dir.file("Ostrivo.ini");
    {
        CProperties props(path);
        EXPECT_EQ(props.TOTAL_PACE_EVENTS, 5);
        EXPECT_EQ(props.ServerIp, "127.0.0.1");
    }
    // Read only after props has gone out of scope, so the text is what remains once the settings
    // object is finished with the file.
    EXPECT_EQ(readWholeFile(path),
              "[Connection]\r\nServerIp=127.0.0.1\r\nServerPort=502\r\nUseEthernet=1\r\nServerTimeout=1000\r\n\r\n"
              "[UI]\r\nMinimumDigitalValueDistance=85\r\nTOTAL_PACE_EVENTS=5\r\nUPLOAD_FILES_KEPT=20\r\n\r\n");
    // 10 differs from the default 5, so the value checked below can only have come from the file.
    writeWholeFile(path, "[UI]\r\nTOTAL_PACE_EVENTS=10\r\nServerIp=x\r\n");
    CProperties edited(path);
    EXPECT_EQ(edited.TOTAL_PACE_EVENTS, 10);
}

TEST(OstrivoSettings, AFileItCannotWriteIsNamedOnceWithItsCause) {
    runUnwritableSettingsTable<CProperties>("Ostrivo.ini");
}

TEST(OstrivoSettings, AFileWithALineThatCannotBePlacedIsLeftAsItWasAndTheLineNamedOnce) {
    runSettingsFormsTable<CProperties>(
        "Ostrivo.ini", {"ServerIp=127.0.0.1", "ServerIp=10.1.2.3", "ServerPort=502", "ServerPort=503", "ServerPort", "503"},
        "127.0.0.1");
}

// Each case needs settings that strictly rise with the digital reading, and loses one pair at
// most. With 200 at 500, 50 at 1000 and 100 at 2000, the 200 goes; keeping whatever comes first
// would have cost the two others. Where dropping either of two pairs would do, as with 150 at 2000
// and 100 at 3000, the one with the higher reading goes.
TEST(LookupTable, PairsThatKeepTheTableFromAscendingAreTakenOutAndNamed) {
    struct Case {
        const char* name;
        Rows captured;  // (setting, digital) in capture order
        Rows kept;
        Rows takenOut;
    };
    const Case cases[] = {
        {"ascending: nothing", {{50, 1000}, {100, 2000}}, {{50, 1000}, {100, 2000}}, {}},
        {"last setting falls", {{50, 1000}, {150, 2000}, {100, 3000}}, {{50, 1000}, {150, 2000}}, {{100, 3000}}},
        {"captured out of order", {{100, 3000}, {50, 1000}, {150, 2000}}, {{50, 1000}, {150, 2000}}, {{100, 3000}}},
        {"equal readings", {{50, 1000}, {60, 1000}, {70, 2000}}, {{50, 1000}, {70, 2000}}, {{60, 1000}}},
        {"one high setting early", {{200, 500}, {50, 1000}, {100, 2000}}, {{50, 1000}, {100, 2000}}, {{200, 500}}},
        {"one low setting in the middle", {{50, 1000}, {10, 2000}, {100, 3000}, {150, 4000}},
         {{50, 1000}, {100, 3000}, {150, 4000}}, {{10, 2000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairList captured;
        for (const auto& [setting, digital] : c.captured) addCapturedPair(captured, setting, digital);
        // The list is changed in place and the removed pairs are returned, so both halves are
        // checked: a pair must end up in exactly one of them.
        const PairList out = takeOutFallingPairs(captured);
        EXPECT_EQ(rows(captured), c.kept);
        EXPECT_EQ(rows(out), c.takenOut);
    }
    PairList out;
    out.emplace_back(100.0f, 3000.0f);
    // The 2 is the number of pairs kept, which the function cannot work out from the removed ones
    // it is given.
    EXPECT_EQ(takenOutText(out, 2, "J"),
              "These pairs were taken out of the calibration:\n100 J (measured 3000)\n"
              "The other 2 pairs are kept. Capture the settings taken out again, then press Done.");
}

// Each reading becomes the midpoint between it and the one before, the first being halved against
// 0: 1000, 2000 and 3000 give 500, 1500 and 2500. A {0,0} row opens the table and a 30000 row
// repeating the last setting closes it, so three captures make five rows.
TEST(LookupTable, ThreeShocksGiveTheMidpointTable) {
    CalibrationTables t;
    AddDefibPairCommand(t, 50, 1000).execute();
    AddDefibPairCommand(t, 100, 2000).execute();
    AddDefibPairCommand(t, 150, 3000).execute();
    CalculateLookupTableCommand(t).execute();
    // Calculating uses the captures up; a second calculation needs new ones.
    EXPECT_TRUE(t.capturedPairs.empty());
    EXPECT_EQ(rows(t.lookupTable), (Rows{{0, 0}, {500, 50}, {1500, 100}, {2500, 150}, {30000, 150}}));
    std::string report;
    EXPECT_TRUE(checkMinimumGap(t.lookupTable, "J", &report));
    EXPECT_EQ(report, "");
    // The upload text has no decimals or spaces, whereas the text for display below pads each
    // number to ten characters with two decimals.
    EXPECT_EQ(uploadTableText(t.lookupTable), "{0,0}{500,50}{1500,100}{2500,150}{30000,150}");
    EXPECT_EQ(lookupTableText(t.lookupTable),
              "Lookup Table Generated: \n----------------------------- \n"
              "{      0.00 -       0.00}\n{    500.00 -      50.00}\n{   1500.00 -     100.00}\n"
              "{   2500.00 -     150.00}\n{  30000.00 -     150.00}\n----------------------------- \n");
}

TEST(LookupTable, CapturesAndSortingRules) {
    CalibrationTables t;
    addCapturedPair(t.capturedPairs, 100, 2000);
    addCapturedPair(t.capturedPairs, 100, 2100);  // the latest capture for a setting wins
    EXPECT_EQ(rows(t.capturedPairs), (Rows{{100, 2100}}));

    PairList captured;
    addCapturedPair(captured, 30, 3000);
    addCapturedPair(captured, 10, 1000);
    addCapturedPair(captured, 20, 2000);
    addCapturedPair(captured, 25, 2000);  // tie: capture order
    // Sorting also swaps each pair, from (setting, digital) to (digital, setting).
    EXPECT_EQ(rows(sortCalibrationPairs(captured)), (Rows{{1000, 10}, {2000, 20}, {2000, 25}, {3000, 30}}));

    // Values the minimum search can never choose still end the sort, last and in capture order.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    addCapturedPair(captured, 1, nan);
    addCapturedPair(captured, 2, 2e6f);
    addCapturedPair(captured, 3, 500);
    const Rows sorted = rows(sortCalibrationPairs(captured));
    // Three and not seven: the first sort emptied the list it was given, so only the pairs added
    // since are here.
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], std::make_pair(500.0f, 3.0f));
    // NaN is not equal even to itself, so it needs isnan instead of a comparison of pairs.
    EXPECT_TRUE(std::isnan(sorted[1].first));
    EXPECT_EQ(sorted[2], std::make_pair(2e6f, 2.0f));
    // Without captures there is no table at all, not even the 0 and 30000 rows.
    EXPECT_TRUE(buildLookupTable(PairList{}).empty());
}

// The distance is measured between the table's midpoints, not between the captured readings.
// Captures at 1000, 1050 and 1100 give 500, 1025 and 1075: settings 1 and 2 are 525 apart and
// pass, 2 and 3 only 50 apart and are reported. The first row counts as setting 0, so a first
// reading of 160 fails with 80, while 170 gives exactly 85 and passes.
TEST(LookupTable, GapCheckReportsPairsTooClose) {
    struct Case {
        std::vector<std::pair<float, float>> captures;  // (setting, digital)
        bool passes;
        std::string report;
    };
    const Case cases[] = {
        {{{1, 1000}, {2, 1050}, {3, 1100}}, false, "2 - 3 (unit = J) (minimum distance threshold = 85)\n"},
        {{{5, 160}, {10, 2000}}, false, "0 - 5 (unit = J) (minimum distance threshold = 85)\n"},
        {{{5, 170}, {10, 2000}}, true, ""},
        {{{5, 100}, {6, 2000}, {7, 9000}}, false, "0 - 5 (unit = J) (minimum distance threshold = 85)\n"},
    };
    for (const Case& c : cases) {
        CalibrationTables t;
        for (const auto& [setting, digital] : c.captures) AddDefibPairCommand(t, setting, digital).execute();
        CalculateLookupTableCommand(t).execute();
        std::string report;
        EXPECT_EQ(checkMinimumGap(t.lookupTable, "J", &report), c.passes);
        EXPECT_EQ(report, c.report);
    }
    EXPECT_EQ(minimumGapErrorText("x\n"), "ERROR: The calibration pairs below are too close together:\n x\n");
}

TEST(ResultsUpload, ScriptForBothTypesAndRefusals) {
    PairList table;
    table.emplace_back(0, 0);
    table.emplace_back(500, 50);
    table.emplace_back(30000, 50);
    std::string script, error;
    ASSERT_TRUE(buildResultsScript("10.1.2.3", kCalibrationDefib, table, &script, &error));
    EXPECT_EQ(script,
              "10.1.2.3\nWAIT \"login:\"\nSEND \"root\\m\"\nWAIT \"#\"\n"
              "SEND \"/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf DEFIB_TABLE "
              "\\'{0,0}{500,50}{30000,50}\\'\\m\"\n"
              "WAIT \"#\"\nSEND \"sync;ls\\m\"\nWAIT \"#\"\nSEND \"exit\\m\"\n");
    ASSERT_TRUE(buildResultsScript("10.1.2.3", kCalibrationPacing, table, &script, &error));
    // Both types update the same configuration file; the variable name is what tells them apart.
    EXPECT_NE(script.find("net_defib.conf PACE_TABLE \\'"), std::string::npos);
    // 2 is neither calibration type, so there is no variable to write and no script is built.
    EXPECT_FALSE(buildResultsScript("10.1.2.3", 2, table, &script, &error));
    // The host is copied into the script as its first line, so one with a character such as the
    // semicolon is refused.
    EXPECT_FALSE(buildResultsScript("h;reboot", 0, table, &script, &error));
}

TEST(ResultsUpload, TstDeliversBothTablesToTheTelnetTarget) {
    ScopedCalibrationDir dir;
    FakeTelnetServer server;
    ASSERT_TRUE(server.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(server.port()).c_str(), 1);
    CalibrationTables t;
    AddDefibPairCommand(t, 50, 1000).execute();
    AddDefibPairCommand(t, 100, 2000).execute();
    AddDefibPairCommand(t, 150, 3000).execute();
    CalculateLookupTableCommand(t).execute();
    std::string error;
    ASSERT_TRUE(uploadResults("127.0.0.1", kCalibrationDefib, t.lookupTable, nullptr, &error, TST_PATH)) << error;
    // The first session must end before the second upload starts, or the order of the lines
    // compared below would not be fixed. The count is a running total, hence 2 after the next
    // upload.
    ASSERT_TRUE(server.waitForSessions(1, 30000));
    ASSERT_TRUE(uploadResults("127.0.0.1", kCalibrationPacing, t.lookupTable, nullptr, &error, TST_PATH)) << error;
    ASSERT_TRUE(server.waitForSessions(2, 30000));
    ::unsetenv("PELLAMAR_TELNET_PORT");
    const std::string table = "\\'{0,0}{500,50}{1500,100}{2500,150}{30000,150}\\'";
    // The server keeps the lines of both sessions in one list, four for each. The backslashes
    // before the quotes arrive as sent; the \m that ends each SEND does not show up in the line.
    const std::vector<std::string> expected = {
        "root",
        "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf DEFIB_TABLE " + table,
        "sync;ls",
        "exit",
        "root",
        "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf PACE_TABLE " + table,
        "sync;ls",
        "exit",
    };
    EXPECT_EQ(server.lines(), expected);
}

TEST(ResultsUpload, AFailedUploadIsReportedWithItsCauseAndTheSameTableGoesThroughOnRetry) {
    ScopedCalibrationDir dir;
    CalibrationTables t;
    AddDefibPairCommand(t, 50, 1000).execute();
    AddDefibPairCommand(t, 100, 2000).execute();
    CalculateLookupTableCommand(t).execute();
    // A copy taken before the failing upload, to show afterwards that the failure left the table
    // as it was and the retry needs no new capture.
    const PairList table = t.lookupTable;

    // The telnet stand-in is down: a port that was just given up.
    uint16_t downPort = 0;
    {
        // Starting a server and stopping it again yields a port number that was valid a moment ago
        // and has no listener now.
        FakeTelnetServer gone;
        ASSERT_TRUE(gone.start());
        downPort = gone.port();
        gone.stop();
    }
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(downPort).c_str(), 1);
    com_kelmo::calibration::UploadFiles files;
    std::string error;
    EXPECT_FALSE(uploadResults("127.0.0.1", kCalibrationDefib, table, &files, &error, TST_PATH));
    // The message has to carry the cause given by tst itself, including the port, and also say
    // that something was kept.
    EXPECT_NE(error.find("tst: cannot connect to 127.0.0.1 port " + std::to_string(downPort)), std::string::npos) << error;
    EXPECT_NE(error.find("kept"), std::string::npos) << error;
    EXPECT_EQ(files.exitStatus, 2);
    EXPECT_EQ(uploadTableText(t.lookupTable), uploadTableText(table));

    FakeTelnetServer server;
    ASSERT_TRUE(server.start());
    ::setenv("PELLAMAR_TELNET_PORT", std::to_string(server.port()).c_str(), 1);
    error.clear();
    EXPECT_TRUE(uploadResults("127.0.0.1", kCalibrationDefib, t.lookupTable, &files, &error, TST_PATH)) << error;
    ::unsetenv("PELLAMAR_TELNET_PORT");
    // The same files object still held 2 from the failed run, so 0 shows that each upload sets the
    // status anew.
    EXPECT_EQ(files.exitStatus, 0);
    const std::vector<std::string> lines = server.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "/usr/local/ORVA/bin/scripts/config_update /usr/local/ORVA/conf/net_defib.conf DEFIB_TABLE \\'" +
                            uploadTableText(table) + "\\'");
}

}  // namespace
