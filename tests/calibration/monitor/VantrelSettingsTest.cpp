// Vantrel's settings file: a fresh file equals the golden one, and user edits live on.
#include "CIniFile.h"
#include "CProperties.h"

#include "CalibrationTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(VantrelSettings, FreshFileMatchesTheGoldenFile) {
    ScopedCalibrationDir dir;
    const std::string path = dir.file("Vantrel.ini");
    {
        CProperties props(path);
        EXPECT_EQ(props.NUM_MONITORS, 6);
        EXPECT_EQ(props.MONITOR[5], "BODY_TEMP");
        EXPECT_EQ(static_cast<int32_t>(props.SCREEN_MIN_DEFAULT[2]), -10);
        EXPECT_DOUBLE_EQ(props.BUTTON_REPEAT_DELAY, 0.5);
        EXPECT_EQ(props.TELNET_PASS, "");
        // A help text keeps both of its paragraphs through the file.
        EXPECT_NE(props.HELP_GENERAL_CONTENT[1].find("\n\nIt often takes"), std::string::npos);
        // The file as the first start writes it from the defaults.
        EXPECT_EQ(readWholeFile(path), readWholeFile(std::string(GOLDEN_DIR) + "/Vantrel.ini.golden"));
    }

    CIniFile ini(path);
    ASSERT_TRUE(ini.ReadFile());
    ASSERT_EQ(ini.SectionCount(), 8);
    const char* order[] = {"Connection", "UI", "BP_AB", "BP_PA", "BP_CV", "ICP", "TEMP_AB", "BODY_TEMP"};
    int keys = 0;
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(ini.SectionName(s), order[s]);
        keys += ini.KeyCount(s);
    }
    EXPECT_EQ(keys, 185);
}

TEST(VantrelSettings, UserEditsSurviveAndDeletedKeysComeBack) {
    ScopedCalibrationDir dir;
    const std::string path = dir.file("Vantrel.ini");
    { CProperties first(path); }
    std::string text = readWholeFile(path);
    const std::string from = "MONITOR_0_SCREEN_MAX_READING=2150";
    text.replace(text.find(from), from.size(), "MONITOR_0_SCREEN_MAX_READING=2222");
    const std::string gone = "MONITOR_4_UNITS=deg C\r\n";
    text.erase(text.find(gone), gone.size());
    text += "[Mine]\r\nkeep=1\r\n";
    writeWholeFile(path, text);
    {
        CProperties props(path);
        EXPECT_EQ(props.SCREEN_MAX_READING[0], 2222u);
        EXPECT_EQ(props.UNITS[4], "deg C");  // the default stands in for the missing key
    }
    const std::string after = readWholeFile(path);
    EXPECT_NE(after.find("MONITOR_0_SCREEN_MAX_READING=2222"), std::string::npos);
    EXPECT_NE(after.find("MONITOR_4_UNITS=deg C"), std::string::npos);
    EXPECT_NE(after.find("[Mine]\r\nkeep=1"), std::string::npos);
}

TEST(VantrelSettings, DefaultsSurviveTheFileAndTheFileSurvivesAStart) {
    ScopedCalibrationDir dir;
    const std::string path = dir.file("Vantrel.ini");
    { CProperties first(path); }
    const std::string written = readWholeFile(path);
    CProperties props(path);
    // Texts the format would read as comments or trim come back whole.
    EXPECT_EQ(props.TELNET_PROMPT, "#");
    EXPECT_EQ(props.TELNET_TERMINATION_SEQUENCE, "sync; ls");
    EXPECT_EQ(props.TELNET_PASSWORD_PROMPT, "password : ");
    // Every setting equals its default after the round trip through the file.
    CProperties defaults("");
    ASSERT_EQ(props.descriptors().size(), defaults.descriptors().size());
    for (int n = 0; n < CProperties::kMonitors; ++n) {
        EXPECT_EQ(props.HELP_MAX_CONTENT[n], defaults.HELP_MAX_CONTENT[n]) << n;
        EXPECT_EQ(props.HELP_GENERAL_CONTENT[n], defaults.HELP_GENERAL_CONTENT[n]) << n;
    }
    EXPECT_TRUE(props.Store());
    EXPECT_EQ(readWholeFile(path), written);
}

TEST(VantrelSettings, AnIndentedOrUnreadableLineNeverCostsTheOtherSettings) {
    // An edited value, then a line indented by a TAB, a byte-order mark, or a line that cannot be
    // read at all: the edit survives the start and the end of the program in every case.
    struct Case {
        const char* name;
        const char* prefix;  // put before the whole file
        const char* from;    // a line of the fresh file ...
        const char* to;      // ... and what the user made of it
        int numMonitors;
        int skippedLine;     // 0: none
    };
    const Case cases[] = {
        {"TAB-indented line", "", "NUM_MONITORS=6\r\n", "\tNUM_MONITORS=4\r\n", 4, 0},
        {"byte-order mark", "\xEF\xBB\xBF", "NUM_MONITORS=6\r\n", "  NUM_MONITORS=5\r\n", 5, 0},
        {"unreadable line", "", "NUM_MONITORS=6\r\n", "\x01NUM_MONITORS=3\r\n", 6, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCalibrationDir dir;
        const std::string path = dir.file("Vantrel.ini");
        { CProperties first(path); }
        std::string text = readWholeFile(path);
        const std::string edit = "MONITOR_0_SCREEN_MAX_READING=2150";
        text.replace(text.find(edit), edit.size(), "MONITOR_0_SCREEN_MAX_READING=2222");
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        writeWholeFile(path, c.prefix + text);
        ::testing::internal::CaptureStdout();
        {
            CProperties props(path);
            EXPECT_EQ(props.SCREEN_MAX_READING[0], 2222u);
            EXPECT_EQ(props.NUM_MONITORS, c.numMonitors);
            EXPECT_EQ(props.UNITS[4], "deg C");
            if (c.skippedLine == 0) {
                EXPECT_EQ(props.skippedLinesText(), "");
            } else {
                EXPECT_NE(props.skippedLinesText().find("line " + std::to_string(c.skippedLine)), std::string::npos)
                    << props.skippedLinesText();
            }
        }
        ::testing::internal::GetCapturedStdout();
        EXPECT_NE(readWholeFile(path).find("MONITOR_0_SCREEN_MAX_READING=2222"), std::string::npos);
    }
}

}  // namespace
