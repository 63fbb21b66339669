// Vantrel's settings file: a fresh file equals the golden one, and user edits live on.
#include "CIniFile.h"
#include "CProperties.h"

#include "CalibrationTestSupport.h"
#include "SettingsFormsTable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A settings file the program cannot read whole is never written over: a section header it
// cannot read, a file in UTF-16 with or without its byte-order mark, or nothing readable at all
// leave the file's bytes as they were after a start and an end of the program, and the operator
// is told which lines (or why the whole file) were not read. A setting changed while the
// program ran is not written either.
TEST(VantrelSettings, AFileNotReadWholeIsNeverWrittenOver) {
    const auto utf16 = [](const std::string& text, bool bigEndian) {
        std::string out;
        for (char c : text) {
            out.push_back(bigEndian ? '\0' : c);
            out.push_back(bigEndian ? c : '\0');
        }
        return out;
    };
    struct Case {
        const char* name;
        int operatorChange;  // NUM_MONITORS set by the operator, 0: none
        std::vector<const char*> told;  // what the operator's message holds
    };
    const std::vector<Case> cases{
        {"no-break space before [Connection]", 0, {"line", "1-", "could not be read"}},
        {"no-break space before [Connection], operator's change", 2, {"line", "1-"}},
        {"UTF-16 with its byte-order mark", 0, {"UTF-16", "byte-order mark"}},
        {"UTF-16 with its byte-order mark, operator's change", 3, {"UTF-16"}},
        {"UTF-16 big-endian without a byte-order mark", 0, {"UTF-16 without a byte-order mark"}},
        {"nothing readable", 0, {"lines 1-3"}},
        {"nothing readable, operator's change", 4, {"lines 1-3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCalibrationDir dir;
        const std::string path = dir.file("Vantrel.ini");
        { CProperties first(path); }
        std::string text = readWholeFile(path);
        const std::string name = c.name;
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"ServerIp=10.127.127.127", "ServerIp=10.1.2.3"}, {"TELNET_PORT=80", "TELNET_PORT=2323"}}) {
            ASSERT_NE(text.find(from), std::string::npos);
            text.replace(text.find(from), from.size(), to);
        }
        if (name.rfind("no-break", 0) == 0) {
            ASSERT_EQ(text.rfind("[Connection]", 0), 0u);
            text = "\xC2\xA0" + text;
        } else if (name.rfind("UTF-16 with", 0) == 0) {
            text = "\xFF\xFE" + utf16(text, false);
        } else if (name.rfind("UTF-16 big", 0) == 0) {
            text = utf16(text, true);
        } else {
            text = "\x01[Connection]\r\n\xC2\xA0ServerIp=10.1.2.3\r\n\x7F TELNET_PORT=2323\r\n";
        }
        writeWholeFile(path, text);
        {
            // The reader's own lines go to standard output; the failures of this test are not
            // to go there with them.
            ::testing::internal::CaptureStdout();
            std::optional<CProperties> loaded;
            loaded.emplace(path);
            const std::string out = ::testing::internal::GetCapturedStdout();
            // Every line not read is named on standard output, or the file's refusal in one line.
            const auto times = [&](const std::string& words) {
                int n = 0;
                for (size_t at = out.find(words); at != std::string::npos; at = out.find(words, at + 1)) ++n;
                return n;
            };
            if (name.rfind("UTF-16", 0) == 0) {
                EXPECT_EQ(times("Settings file " + path + " is not read: it "), 1) << out;
                EXPECT_EQ(times("\n"), 1) << out;
                EXPECT_NE(out.find("UTF-16"), std::string::npos) << out;
            } else if (name.rfind("no-break", 0) == 0) {
                EXPECT_EQ(times("Failing on char -62 (0xC2) in line 1; the line is skipped\n"), 1) << out;
                int lineNumber = 1;
                for (size_t from = text.find("\r\n") + 2; from < text.size(); ++lineNumber) {
                    size_t end = text.find("\r\n", from);
                    if (end == std::string::npos) end = text.size();
                    const std::string line = text.substr(from, end - from);
                    from = end + 2;
                    if (line.rfind("[", 0) == 0) break;
                    if (line.empty()) continue;
                    EXPECT_EQ(times("Line " + std::to_string(lineNumber + 1) +
                                    " is skipped: it is under the section header of line 1, which could not be read\n"),
                              1)
                        << line << "\n" << out;
                }
                EXPECT_GT(lineNumber, 2);
            } else {
                EXPECT_EQ(out,
                          "Failing on char 1 (0x01) in line 1; the line is skipped\n"
                          "Failing on char -62 (0xC2) in line 2; the line is skipped\n"
                          "Failing on char 127 (0x7F) in line 3; the line is skipped\n");
            }
            CProperties& props = *loaded;
            // Nothing that stood under the unreadable header was taken for another section's.
            EXPECT_EQ(props.ServerIp, "10.127.127.127");
            EXPECT_EQ(props.TELNET_PORT, 80u);
            const std::string told = props.skippedLinesText();
            for (const char* words : c.told) EXPECT_NE(told.find(words), std::string::npos) << told;
            EXPECT_EQ(told.find("were read from the file"), std::string::npos) << told;
            if (c.operatorChange != 0) props.NUM_MONITORS = c.operatorChange;
        }
        // Not written, not even for a setting changed while the program ran.
        EXPECT_EQ(readWholeFile(path), text) << "the file was written over";
    }

    // The operator mends the file while the program runs: the defaults that stood in for the
    // lines it could not read are not written over the mended lines.
    ScopedCalibrationDir dir;
    const std::string path = dir.file("Vantrel.ini");
    { CProperties first(path); }
    std::string mended = readWholeFile(path);
    mended.replace(mended.find("ServerIp=10.127.127.127"), 23, "ServerIp=10.1.2.3");
    writeWholeFile(path, "\xC2\xA0" + mended);
    ::testing::internal::CaptureStdout();
    std::optional<CProperties> running;
    running.emplace(path);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(running->ServerIp, "10.127.127.127");
    writeWholeFile(path, mended);
    running.reset();
    EXPECT_EQ(readWholeFile(path), mended);
}

// Every malformed form an edit of the file takes: the file is left byte for byte as it was, the
// line is named once, and the run's settings are said.
TEST(VantrelSettings, AFileItCannotWriteIsNamedOnceWithItsCause) {
    runUnwritableSettingsTable<CProperties>("Vantrel.ini");
}

TEST(VantrelSettings, AFileWithALineThatCannotBePlacedIsLeftAsItWasAndTheLineNamedOnce) {
    runSettingsFormsTable<CProperties>(
        "Vantrel.ini",
        {"ServerIp=10.127.127.127", "ServerIp=10.1.2.3", "TELNET_PORT=80", "TELNET_PORT=2323", "TELNET_PORT", "2323"},
        "10.127.127.127");
}

}  // namespace

namespace {

// A settings folder the program may not use (open to others, under a file) is said once, on
// standard output and in the start's message, with its cause; the run has its defaults and no
// file is made anywhere.
TEST(VantrelSettings, ASettingsFolderItMayNotUseIsSaidWithItsCause) {
    ScopedCalibrationDir dir;
    const std::string open = dir.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0755);
    const std::string plain = dir.file("plain");
    { std::ofstream(plain) << "x"; }
    const std::vector<std::pair<std::string, std::string>> folders{
        {open, open + " is not used: it is open to other users (mode 0755; it must be the user's own with mode 0700)"},
        {plain + "/sub", plain + "/sub is not used: it could not be made (Not a directory)"},
    };
    for (const auto& [folder, problem] : folders) {
        SCOPED_TRACE(folder);
        ::setenv("PELLAMAR_CALIBRATION_DIR", folder.c_str(), 1);
        ::testing::internal::CaptureStdout();
        std::string message;
        {
            CProperties props;
            message = props.skippedLinesText();
            EXPECT_EQ(props.NUM_MONITORS, 6);
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string line = "Settings folder " + problem +
                                 ": no settings file is read or saved, every setting has its default for this run.\n";
        EXPECT_EQ(out, line);
        EXPECT_NE(message.find("The settings folder " + problem + ". Every setting has its default"), std::string::npos)
            << message;
        EXPECT_FALSE(std::filesystem::exists(folder + "/Vantrel.ini"));
    }
}

}  // namespace
