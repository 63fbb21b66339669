// The ini file: parsing rules, lookups, number forms and the written layout.
#include "CIniFile.h"

#include "CalibrationTestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

class IniFileTest : public ::testing::Test {
protected:
    ScopedCalibrationDir dir;
    std::string path = dir.file("t.ini");
};

TEST_F(IniFileTest, KeyWithBlanksAndTrailingComment) {
    writeWholeFile(path, "[S]\r\nname = value ; note\r\n");
    CIniFile ini(path);
    ASSERT_TRUE(ini.ReadFile());
    EXPECT_EQ(ini.GetValue("S", "name ", "?"), "value");
    EXPECT_EQ(ini.GetValue("S", "name", "?"), "?");
}

TEST_F(IniFileTest, AnUnreadableLineIsSkippedAndNamedTheOthersAreRead) {
    struct Case {
        const char* name;
        const char* file;
        const char* expectedOutput;
        std::vector<int> skipped;
    };
    const Case cases[] = {
        {"unprintable first character", "[S]\r\na=1\r\n\x01" "b=2\r\nc=3\r\n",
         "Failing on char 1 (0x01) in line 3; the line is skipped\n", {3}},
        {"byte above 0x7E", "[S]\r\na=1\r\n\xC3\xA9=1\r\nc=3\r\n",
         "Failing on char -61 (0xC3) in line 3; the line is skipped\n", {3}},
        {"two bad lines", "[S]\r\n\x02x=9\r\na=1\r\n\x7Fy=1\r\nc=3\r\n",
         "Failing on char 2 (0x02) in line 2; the line is skipped\nFailing on char 127 (0x7F) in line 4; the line is skipped\n",
         {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWholeFile(path, c.file);
        CIniFile ini(path);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(ini.ReadFile());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expectedOutput);
        EXPECT_EQ(ini.SkippedLines(), c.skipped);
        EXPECT_EQ(ini.GetValue("S", "a", "?"), "1");
        EXPECT_EQ(ini.GetValue("S", "c", "?"), "3");  // lines after the bad one are read too
    }
}

// The keys under a section header that cannot be read belong to no section the reader can
// name: they are not read (they would land in the section before), they are listed, and a write
// keeps them as they were. A file in UTF-16 or holding NUL bytes is refused whole and never
// written.
TEST_F(IniFileTest, AnUnreadableSectionIsKeptAndAnUnreadableEncodingRefused) {
    writeWholeFile(path, "[A]\r\nx=1\r\n\xC2\xA0[B]\r\nip=10.1.2.3\r\n\r\n;note\r\n[C]\r\nz=3\r\n");
    CIniFile ini(path);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ini.ReadFile());
    // Every line not read is named: the header (its byte unsigned, in hex) and the lines under it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failing on char -62 (0xC2) in line 3; the line is skipped\n"
              "Line 4 is skipped: it is under the section header of line 3, which could not be read\n"
              "Line 6 is skipped: it is under the section header of line 3, which could not be read\n");
    EXPECT_EQ(ini.SkippedLines(), (std::vector<int>{3, 4, 6}));
    EXPECT_FALSE(ini.ReadWhole());
    EXPECT_EQ(ini.GetValue("A", "ip", "?"), "?");
    EXPECT_EQ(ini.GetValue("B", "ip", "?"), "?");
    EXPECT_EQ(ini.GetValue("C", "z", "?"), "3");
    ASSERT_TRUE(ini.SetValue("C", "z", "4", true));
    ASSERT_TRUE(ini.WriteFile());
    EXPECT_EQ(readWholeFile(path), "[A]\r\nx=1\r\n\xC2\xA0[B]\r\nip=10.1.2.3\r\n;note\r\n\r\n[C]\r\nz=4\r\n\r\n");

    struct Case {
        const char* name;
        std::string bytes;
        const char* refusal;
    };
    const std::vector<Case> refused{
        {"UTF-16LE with its mark", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0", 12), "UTF-16 (it starts"},
        {"UTF-16BE with its mark", std::string("\xFE\xFF\0[\0S\0]\0\r\0\n", 12), "UTF-16 (it starts"},
        {"UTF-16LE without a mark", std::string("[\0S\0]\0\r\0\n\0a\0=\0" "1\0", 16), "UTF-16 without"},
        {"NUL bytes", std::string("[S]\r\na=1\0\0\r\nb=2\r\n", 17), "NUL bytes"},
        {"larger than 4 MiB", "[S]\r\n" + std::string(4 * 1024 * 1024, ';'), "larger than 4 MiB"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        writeWholeFile(path, c.bytes);
        CIniFile file(path);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(file.ReadFile());
        // Said on standard output too, in one line naming the file and the cause.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Settings file " + path + " is not read: " + file.Refusal() + "\n");
        EXPECT_NE(file.Refusal().find(c.refusal), std::string::npos) << file.Refusal();
        EXPECT_FALSE(file.ReadWhole());
        file.SetValue("S", "a", "2", true);
        EXPECT_FALSE(file.WriteFile());
        EXPECT_EQ(readWholeFile(path), c.bytes);
    }

    // A file that is there but cannot be opened or read is refused with the system's own cause,
    // and no write goes through the path either.
    const std::string loop = path + ".loop";
    ::unlink(loop.c_str());
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> unopenable{
        {path + "/settings.ini", "it could not be opened (Not a directory)"},
        {loop, "it could not be opened (Too many levels of symbolic links)"},
        // A folder by the file's name opens, and its read fails.
        {dir.path(), "it could not be read (Is a directory)"},
    };
    for (const auto& [where, refusal] : unopenable) {
        SCOPED_TRACE(where);
        CIniFile file(where);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(file.ReadFile());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Settings file " + where + " is not read: " + refusal + "\n");
        EXPECT_EQ(file.Refusal(), refusal);
        file.SetValue("S", "a", "2", true);
        EXPECT_FALSE(file.WriteFile());
    }
    ::unlink(loop.c_str());

    // A file is made only where its path says: a link naming no file makes none where it points
    // (the settings folder is private, the place it names may not be); a link to a file is
    // written through.
    const std::string elsewhere = path + ".elsewhere";
    const std::string dangling = path + ".dangling";
    ::unlink(elsewhere.c_str());
    ::unlink(dangling.c_str());
    ASSERT_EQ(::symlink(elsewhere.c_str(), dangling.c_str()), 0);
    {
        CIniFile file(dangling);
        file.SetValue("S", "a", "2", true);
        EXPECT_FALSE(file.WriteFile());
        EXPECT_EQ(file.WriteError(), "it is a link to a file that is not there; no file is made through it");
        EXPECT_NE(::access(elsewhere.c_str(), F_OK), 0) << "a file was made through the link";
    }
    writeWholeFile(elsewhere, "[S]\r\na=1\r\n");
    {
        CIniFile file(dangling);
        ASSERT_TRUE(file.ReadFile());
        file.SetValue("S", "a", "3", true);
        EXPECT_TRUE(file.WriteFile()) << file.WriteError();
        EXPECT_EQ(readWholeFile(elsewhere), "[S]\r\na=3\r\n\r\n");
    }
    ::unlink(dangling.c_str());
    ::unlink(elsewhere.c_str());
}

TEST_F(IniFileTest, IndentationAndAByteOrderMarkAreNoPartOfTheLine) {
    struct Case {
        const char* name;
        const char* file;
    };
    const Case cases[] = {
        {"TAB-led key", "[S]\r\na=1\r\n\tb=2\r\nc=3\r\n"},
        {"blank-led key", "[S]\r\na=1\r\n   b=2\r\nc=3\r\n"},
        {"mixed indentation everywhere", " \t[S]\r\n\ta=1\r\n \t b=2\r\n\t\t;note\r\n  c=3\r\n"},
        {"byte-order mark", "\xEF\xBB\xBF[S]\r\na=1\r\nb=2\r\nc=3\r\n"},
        {"byte-order mark and indentation", "\xEF\xBB\xBF\t[S]\r\n\ta=1\r\n\tb=2\r\n\tc=3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWholeFile(path, c.file);
        CIniFile ini(path);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(ini.ReadFile());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(ini.SkippedLines().empty());
        ASSERT_EQ(ini.SectionCount(), 1);
        EXPECT_EQ(ini.SectionName(0), "S");
        EXPECT_EQ(ini.GetValue("S", "a", "?"), "1");
        EXPECT_EQ(ini.GetValue("S", "b", "?"), "2");
        EXPECT_EQ(ini.GetValue("S", "c", "?"), "3");
    }
}

TEST_F(IniFileTest, ParseTable) {
    struct Case {
        const char* name;
        const char* file;
        const char* section;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"lone '=' ignored", "[S]\r\n=\r\na=1\r\n", "S", "", "?"},
        {"unclosed bracket keeps section", "[S]\r\n[T\r\na=1\r\n", "S", "a", "1"},
        {"text around brackets", "[S]\r\nx[T]y\r\na=2\r\n", "T", "a", "2"},
        {"value cut at #", "[S]\r\na=12#34\r\n", "S", "a", "12"},
        {"value cut at ;", "[S]\r\na=ab;cd\r\n", "S", "a", "ab"},
        {"value of blanks", "[S]\r\na=  \t \r\n", "S", "a", ""},
        {"case-insensitive section", "[abc]\r\nk=v\r\n", "ABC", "K", "v"},
        {"keys before any section", "a=1\r\n[S]\r\n", "", "a", "1"},
        {"LF line ends", "[S]\nk=v\n", "S", "k", "v"},
        {"line without marker skipped", "[S]\r\nplain text\r\nk=v\r\n", "S", "k", "v"},
        {"last bracket closes", "[a]b]\r\nk=v\r\n", "a]b", "k", "v"},
    };
    for (const Case& c : cases) {
        writeWholeFile(path, c.file);
        CIniFile ini(path);
        ini.ReadFile();
        EXPECT_EQ(ini.GetValue(c.section, c.key, "?"), c.expected) << c.name;
    }
}

// A section header is understood only as "[name]" with nothing but blanks after it: anything else
// on its line (a key, a comment, a stray character, a bracket more) is named as not understood,
// while the reader still reads the line as the format says.
TEST_F(IniFileTest, AHeaderIsUnderstoodOnlyAloneOnItsLine) {
    struct Case {
        const char* line;
        bool understood;
        const char* section;  // the section the reader still makes of it
    };
    const Case cases[] = {
        {"[S]", true, "S"},
        {"[S] \t ", true, "S"},
        {"  [S]", true, "S"},
        {"[[S]]", false, "[S]"},
        {"[S]]", false, "S]"},
        {"[S]k=1", false, "S"},
        {"[S]x", false, "S"},
        {"[S] ; main", false, "S"},
        {"[S]#main", false, "S"},
        {"x[S]", false, "S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        writeWholeFile(path, std::string(c.line) + "\r\n");
        CIniFile ini(path);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(ini.ReadFile());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ini.FindKey(c.section), 0);
        if (c.understood) {
            EXPECT_TRUE(ini.SkippedLines().empty()) << out;
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(ini.SkippedLines(), std::vector<int>{1});
            EXPECT_EQ(out.rfind("Line 1 is not understood: ", 0), 0u) << out;
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
    }
}

TEST_F(IniFileTest, ReadFailsWithoutSectionsOrFile) {
    CIniFile missing(dir.file("none.ini"));
    EXPECT_FALSE(missing.ReadFile());
    writeWholeFile(path, ";only a comment\r\n\r\nplain\r\n");
    CIniFile comments(path);
    EXPECT_FALSE(comments.ReadFile());
}

TEST_F(IniFileTest, DuplicateSectionHeaderKeepsTwoSections) {
    writeWholeFile(path, "[A]\r\nx=1\r\n[B]\r\ny=2\r\n[A]\r\nz=3\r\n;c\r\n");
    CIniFile ini(path);
    ASSERT_TRUE(ini.ReadFile());
    ASSERT_EQ(ini.SectionCount(), 3);
    EXPECT_EQ(ini.KeyCount(0), 2);  // x and z
    EXPECT_EQ(ini.KeyCount(2), 0);
    ASSERT_TRUE(ini.WriteFile());
    EXPECT_EQ(readWholeFile(path), "[A]\r\n;c\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n\r\n[A]\r\n\r\n");
}

TEST_F(IniFileTest, NumbersReadAndWrittenAsTheFormatSays) {
    writeWholeFile(path, "[S]\r\ndigits=42abc\r\nletters=abc\r\nneg=-10\r\nhuge=99999999999\r\n");
    CIniFile ini(path);
    ASSERT_TRUE(ini.ReadFile());
    EXPECT_EQ(ini.GetValueI("S", "digits", 7), 42);
    EXPECT_EQ(ini.GetValueI("S", "letters", 7), 0);
    EXPECT_EQ(ini.GetValueI("S", "neg", 7), -10);
    EXPECT_EQ(ini.GetValueI("S", "huge", 7), 2147483647);
    EXPECT_EQ(ini.GetValueI("S", "missing", 7), 7);
    EXPECT_DOUBLE_EQ(ini.GetValueF("S", "missing", 0.1234567), 0.123457);
    EXPECT_TRUE(ini.SetValueF("S", "f", 85, true));
    EXPECT_EQ(ini.GetValue("S", "f", "?"), "85.000000");
    EXPECT_TRUE(ini.GetValueB("S", "digits", false));
    EXPECT_FALSE(ini.SetValue("T", "k", "v", false));
    EXPECT_FALSE(ini.SetValue("S", "new", "v", false));
    EXPECT_TRUE(ini.SetValue("s", "DIGITS", "5", false));  // replaced in place, name kept
    EXPECT_EQ(ini.KeyName(0, 0), "digits");
    EXPECT_EQ(ini.GetValueI("S", "digits", 0), 5);
}

TEST_F(IniFileTest, NumberFormsIgnoreTheProgramLocale) {
    // A program whose locale writes decimal commas must still write and read points.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    }
    CIniFile ini(path);
    ini.SetValueF("S", "f", 0.5, true);
    EXPECT_EQ(ini.GetValue("S", "f", "?"), "0.500000");
    EXPECT_DOUBLE_EQ(ini.GetValueF("S", "f", 0.0), 0.5);
    std::setlocale(LC_NUMERIC, "C");
}

TEST_F(IniFileTest, WrittenLayoutAndMode) {
    CIniFile ini(path);
    ini.AddHeaderComment("c");
    ini.AddKey("S");
    EXPECT_TRUE(ini.AddKeyComment("S", "n"));
    EXPECT_FALSE(ini.AddKeyComment("missing", "n"));
    EXPECT_FALSE(ini.AddKeyComment(5, "n"));
    ini.SetValue("S", "a", "1", true);
    ini.SetValue("S", "b", "2", true);
    ASSERT_TRUE(ini.WriteFile());
    EXPECT_EQ(readWholeFile(path), ";c\r\n\r\n[S]\r\n;n\r\na=1\r\nb=2\r\n\r\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // '#' comments come back as ';' comments after their section header.
    writeWholeFile(path, "#top\r\n[S]\r\nk=v\r\n#late\r\n");
    CIniFile again(path);
    ASSERT_TRUE(again.ReadFile());
    ASSERT_TRUE(again.WriteFile());
    EXPECT_EQ(readWholeFile(path), ";top\r\n\r\n[S]\r\n;late\r\nk=v\r\n\r\n");
}

TEST_F(IniFileTest, MultiLineValuesSurviveAWriteAndARead) {
    CIniFile ini(path);
    ini.SetValue("S", "help", "first.\n\nsecond.", true);
    ASSERT_TRUE(ini.WriteFile());
    EXPECT_EQ(readWholeFile(path), "[S]\r\nhelp=first.\\n\\nsecond.\r\n\r\n");
    CIniFile back(path);
    ASSERT_TRUE(back.ReadFile());
    EXPECT_EQ(back.GetValue("S", "help", "?"), "first.\n\nsecond.");
}

TEST_F(IniFileTest, AnyValueReadsBackAsItWasWritten) {
    // Values the unquoted form would cut or trim: comment characters, blanks at either end,
    // quotes, backslashes, line ends; plain values stay unquoted.
    struct Case {
        const char* value;
        bool quoted;
    };
    const Case cases[] = {
        {"#", true},
        {"sync; ls", true},
        {"password : ", true},
        {"  lead", true},
        {"\ttab\t", true},
        {"say \"hi\"", true},
        {"a\\nb", true},  // a backslash and an n, not a line end
        {"C:\\dir\\", true},
        {"\"", true},
        {"x\r\ny", true},
        {"first.\n\nsecond.", false},
        {"Login incorrect", false},
        {"", false},
        {"a=b[c]", false},
    };
    CIniFile ini(path);
    for (size_t i = 0; i < std::size(cases); ++i) ini.SetValue("S", "k" + std::to_string(i), cases[i].value, true);
    ASSERT_TRUE(ini.WriteFile());
    const std::string text = readWholeFile(path);
    CIniFile back(path);
    ASSERT_TRUE(back.ReadFile());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string key = "k" + std::to_string(i);
        EXPECT_EQ(back.GetValue("S", key, "?"), cases[i].value) << key;
        const size_t at = text.find(key + "=");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_EQ(text[at + key.size() + 1] == '"', cases[i].quoted) << key;
    }
    // A second write of what was read is the same file.
    ASSERT_TRUE(back.WriteFile());
    EXPECT_EQ(readWholeFile(path), text);
}

TEST_F(IniFileTest, QuotedValuesAsAUserWritesThem) {
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"k=  \"sync; ls\"  ; note", "sync; ls"},
        {"k=\"#\"", "#"},
        {"k=\"a\\\"b\"", "a\"b"},
        {"k=\"unclosed; x", "\"unclosed"},  // no closing quote: the unquoted rule
        {"k=\"\"", ""},
    };
    for (const Case& c : cases) {
        writeWholeFile(path, std::string("[S]\r\n") + c.line + "\r\n");
        CIniFile ini(path);
        ASSERT_TRUE(ini.ReadFile()) << c.line;
        EXPECT_EQ(ini.GetValue("S", "k", "?"), c.expected) << c.line;
    }
}

}  // namespace
