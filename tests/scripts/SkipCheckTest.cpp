// pellamar_check_skips of scripts/common.sh: which tests that CTest reports as not run (skipped by
// the test itself, or turned off with the DISABLED_ prefix) fail a run of scripts/test, given the
// list of allowed skips and the preset of the run; a disabled test, a run of no test and an entry
// without its reason always do.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A file of the test's own, removed when the test ends.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text) {
        char name[] = SCRIPTS_TEST_WORK_DIR "/skip-check-XXXXXX";
        const int fd = mkstemp(name);
        if (fd == -1) return;
        close(fd);
        path = name;
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// Runs pellamar_check_skips on a CTest output and a list; its exit code, and what it printed with
// the list's path (as the check names it) written as {list}.
int checkSkips(const std::string& ctestOutput, const std::string& allowed, const std::string& preset,
               std::string* output) {
    const TempFile log(ctestOutput);
    const TempFile list(allowed);
    if (log.path.empty() || list.path.empty()) return -1;
    const std::string script = "source '" PELLAMAR_SOURCE_DIR "/scripts/common.sh'\npellamar_check_skips '" +
                               log.path + "' '" + list.path + "'" + (preset.empty() ? "" : " '" + preset + "'") +
                               "\n";
    const TempFile body(script);
    if (body.path.empty()) return -1;
    FILE* pipe = popen(("bash '" + body.path + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 512> chunk{};
    output->clear();
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output->append(chunk.data(), n);
    const int status = pclose(pipe);
    // The check names the list relative to the source tree when it lies inside it.
    std::string shown = list.path;
    const std::string root = PELLAMAR_SOURCE_DIR "/";
    if (shown.compare(0, root.size(), root) == 0) shown.erase(0, root.size());
    for (size_t at; (at = output->find(shown)) != std::string::npos;) output->replace(at, shown.size(), "{list}");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CTest's summary of a run in which the tests given (lines "<n> - <name> (<status>)") did not run.
std::string ctestSummary(const std::vector<std::string>& notRun) {
    std::string text =
        "      Start  1: Suite.Runs\n"
        " 1/3 Test  #1: Suite.Runs .......................   Passed    0.01 sec\n"
        "\n"
        "100% tests passed, 0 tests failed out of 3\n"
        "\n"
        "Label Time Summary:\n"
        "base_tests    =   0.03 sec*proc (3 tests)\n"
        "\n"
        "Total Test time (real) =   0.05 sec\n";
    if (!notRun.empty()) {
        text += "\nThe following tests did not run:\n";
        for (const std::string& line : notRun) text += line + "\n";
    }
    return text;
}

const char* const kAllowed =
    "# Comment lines and empty lines are left out.\n"
    "\n"
    "Multicast\\.HearsTheGroup  no multicast route on the loopback interface\n"
    "Sweep\\.Edges/.*  [asan,tsan]  sanitizer builds leave the sweep to the release build\n"
    "Scenario\\.(Cord|Placenta)  [asan, tsan]  sanitizer builds run the resting case only\n"
    "Later\\.Case  [release]  only the release build leaves it out\n"
    "Parked\\.Case  kept off on purpose\n";

const char* const kNeverAllowed =
    "DISABLED (a disabled test is never allowed; remove its DISABLED_ prefix or the test): ";

struct SkipCase {
    const char* what;
    std::vector<std::string> notRun;  // CTest's lines under "did not run"
    const char* preset;               // "" leaves the preset out (release)
    int exitCode;
    std::vector<std::string> said;  // lines the check prints, each in full
};

TEST(SkipCheck, EachTestThatDidNotRunIsAllowedOnlyByAnEntryOfItsPreset) {
    const std::vector<SkipCase> cases{
        {"no test left out", {}, "release", 0, {}},
        {"an allowed skip in any preset",
         {"\t 12 - Multicast.HearsTheGroup (Skipped)"},
         "tsan",
         0,
         {"skipped (allowed: no multicast route on the loopback interface): Multicast.HearsTheGroup"}},
        {"a disabled test the list does not name",
         {"\t  3 - Sync.WaitsForBoth (Disabled)"},
         "release",
         1,
         {std::string(kNeverAllowed) + "Sync.WaitsForBoth"}},
        {"a disabled test the list names: no entry allows a test turned off",
         {"\t  4 - Parked.Case (Disabled)"},
         "release",
         1,
         {std::string(kNeverAllowed) + "Parked.Case"}},
        {"a disabled test of a suite whose skips are allowed",
         {"\t  4 - Multicast.HearsTheGroup (Disabled)"},
         "release",
         1,
         {std::string(kNeverAllowed) + "Multicast.HearsTheGroup"}},
        {"a skip the list does not name",
         {"\t  5 - Other.Case (Skipped)"},
         "release",
         1,
         {"SKIPPED and not allowed by {list}: Other.Case"}},
        {"another reason CTest did not run a test",
         {"\t  6 - Other.Case (Not Run)"},
         "release",
         1,
         {"NOT RUN (Not Run) and not allowed by {list}: Other.Case"}},
        {"a sanitizer skip in its preset",
         {"\t  7 - Sweep.Edges/3 (Skipped)", "\t  8 - Scenario.Cord (Skipped)"},
         "asan",
         0,
         {"skipped (allowed: sanitizer builds leave the sweep to the release build): Sweep.Edges/3",
          "skipped (allowed: sanitizer builds run the resting case only): Scenario.Cord"}},
        {"the same skip in the other sanitizer preset",
         {"\t  8 - Scenario.Placenta (Skipped)"},
         "tsan",
         0,
         {"skipped (allowed: sanitizer builds run the resting case only): Scenario.Placenta"}},
        {"the same skip in the release build",
         {"\t  8 - Scenario.Cord (Skipped)"},
         "release",
         1,
         {"SKIPPED and not allowed in preset release by {list} (only in asan, tsan): Scenario.Cord"}},
        {"a sanitizer skip with the preset left out",
         {"\t  7 - Sweep.Edges/3 (Skipped)"},
         "",
         1,
         {"SKIPPED and not allowed in preset release by {list} (only in asan,tsan): Sweep.Edges/3"}},
        {"a release-only entry in a sanitizer build",
         {"\t  9 - Later.Case (Skipped)"},
         "asan",
         1,
         {"SKIPPED and not allowed in preset asan by {list} (only in release): Later.Case"}},
        {"a case of the suite that the entry does not name",
         {"\t 10 - Scenario.Rest (Skipped)"},
         "asan",
         1,
         {"SKIPPED and not allowed by {list}: Scenario.Rest"}},
        {"a name that only begins like an allowed one",
         {"\t 11 - Multicast.HearsTheGroupTwice (Skipped)"},
         "release",
         1,
         {"SKIPPED and not allowed by {list}: Multicast.HearsTheGroupTwice"}},
        {"a name that only ends like an allowed one",
         {"\t 12 - XMulticast.HearsTheGroup (Skipped)"},
         "release",
         1,
         {"SKIPPED and not allowed by {list}: XMulticast.HearsTheGroup"}},
        {"a name that differs where the entry has a literal dot",
         {"\t 13 - MulticastXHearsTheGroup (Skipped)"},
         "release",
         1,
         {"SKIPPED and not allowed by {list}: MulticastXHearsTheGroup"}},
        {"one allowed and one not: the run fails and both are said",
         {"\t 12 - Multicast.HearsTheGroup (Skipped)", "\t 14 - Sync.Both (Disabled)"},
         "release",
         1,
         {"skipped (allowed: no multicast route on the loopback interface): Multicast.HearsTheGroup",
          std::string(kNeverAllowed) + "Sync.Both"}},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string output;
        const int code = checkSkips(ctestSummary(c.notRun), kAllowed, c.preset, &output);
        EXPECT_EQ(code, c.exitCode) << output;
        std::vector<std::string> lines;
        size_t from = 0;
        for (size_t end; (end = output.find('\n', from)) != std::string::npos; from = end + 1) {
            lines.push_back(output.substr(from, end - from));
        }
        if (from < output.size()) lines.push_back(output.substr(from));
        EXPECT_EQ(lines, c.said) << output;
    }
}

// "(Skipped)" written by a test's own output, before CTest's summary, is no skip.
TEST(SkipCheck, OnlyCTestsListOfTestsThatDidNotRunCounts) {
    std::string log =
        "      Start  2: Log.SaysSkipped\n"
        "   2 - Log.SaysSkipped (Skipped)\n" +
        ctestSummary({"\t 12 - Multicast.HearsTheGroup (Skipped)"}) + "\nErrors while running CTest\n";
    std::string output;
    EXPECT_EQ(checkSkips(log, kAllowed, "release", &output), 0) << output;
    EXPECT_EQ(output, "skipped (allowed: no multicast route on the loopback interface): Multicast.HearsTheGroup\n");
}

// Every test chosen disabled: CTest prints only its progress lines and "No tests were found!!!",
// exits 0 and lists nothing under "did not run". The run fails, naming each disabled test once.
TEST(SkipCheck, ARunWhoseTestsAreAllDisabledOrNoneFails) {
    const std::string allDisabled =
        "Test project /build/release\n"
        "    Start 579: GroupTest.AnythingAtAll\n"
        "1/3 Test #579: GroupTest.AnythingAtAll ..........***Not Run (Disabled)   0.00 sec\n"
        "    Start 580: Sync.Off\n"
        "2/3 Test #580: Sync.Off ..........***Not Run (Disabled)   0.00 sec\n"
        "    Start 581: Table/Steps.Each/0  # GetParam() = 1\n"
        "3/3 Test #581: Table/Steps.Each/0  # GetParam() = 1 ...***Not Run (Disabled)   0.00 sec\n"
        "No tests were found!!!\n";
    const std::string noneFound = "Test project /build/release\nNo tests were found!!!\n";
    const std::string kNone = "CTest found no test to run: a run that runs nothing proves nothing\n";
    std::string output;
    EXPECT_EQ(checkSkips(allDisabled, kAllowed, "release", &output), 1) << output;
    EXPECT_EQ(output, kNone + kNeverAllowed + "GroupTest.AnythingAtAll\n" + kNeverAllowed + "Sync.Off\n" +
                          kNeverAllowed + "Table/Steps.Each/0  # GetParam() = 1\n");
    EXPECT_EQ(checkSkips(noneFound, kAllowed, "release", &output), 1) << output;
    EXPECT_EQ(output, kNone);
    // A disabled test that CTest lists both in its progress and in its summary is said once.
    const std::string both =
        "1/2 Test #580: Sync.Off ..........***Not Run (Disabled)   0.00 sec\n" + ctestSummary({"\t580 - Sync.Off (Disabled)"});
    EXPECT_EQ(checkSkips(both, kAllowed, "release", &output), 1) << output;
    EXPECT_EQ(output, std::string(kNeverAllowed) + "Sync.Off\n");
}

// The list as people write it: tabs, spaces in the presets, Windows line ends; an entry without
// its reason is a mistake in the list and fails the check even when nothing skipped.
TEST(SkipCheck, TheListIsReadAsWrittenAndAnEntryWithoutAReasonFails) {
    const std::string written =
        "\tMulticast\\.HearsTheGroup\t[asan,\trelease]\tno multicast route\r\n"
        "Sweep\\.Edges/.*  [ asan , tsan ]  sanitizer builds leave the sweep out\r\n";
    std::string output;
    EXPECT_EQ(checkSkips(ctestSummary({"\t 12 - Multicast.HearsTheGroup (Skipped)"}), written, "release", &output), 0)
        << output;
    EXPECT_EQ(output, "skipped (allowed: no multicast route): Multicast.HearsTheGroup\n");
    EXPECT_EQ(checkSkips(ctestSummary({"\t  7 - Sweep.Edges/3 (Skipped)"}), written, "tsan", &output), 0) << output;
    EXPECT_EQ(output, "skipped (allowed: sanitizer builds leave the sweep out): Sweep.Edges/3\n");

    const std::string noReason = std::string(kAllowed) + "Bare\\.Entry\nBracketed\\.Entry  [asan]\n";
    EXPECT_EQ(checkSkips(ctestSummary({}), noReason, "release", &output), 1) << output;
    EXPECT_EQ(output,
              "{list}: the entry \"Bare\\.Entry\" gives no reason for its skip\n"
              "{list}: the entry \"Bracketed\\.Entry\" gives no reason for its skip\n");
    // Nor does such an entry allow the skip it names.
    EXPECT_EQ(checkSkips(ctestSummary({"\t 15 - Bare.Entry (Skipped)"}), noReason, "release", &output), 1) << output;
    EXPECT_EQ(output,
              "{list}: the entry \"Bare\\.Entry\" gives no reason for its skip\n"
              "{list}: the entry \"Bracketed\\.Entry\" gives no reason for its skip\n"
              "SKIPPED and not allowed by {list}: Bare.Entry\n");
}

// A byte-order mark before the first entry and a pattern that is no regular expression: the first
// is read past, the second fails the check by its name (grep's own complaint named nothing).
TEST(SkipCheck, AByteOrderMarkIsReadPastAndAnInvalidPatternIsNamed) {
    const std::string withMark = "\xef\xbb\xbfMulticast\\.HearsTheGroup  no multicast route\n";
    std::string output;
    EXPECT_EQ(checkSkips(ctestSummary({"\t 12 - Multicast.HearsTheGroup (Skipped)"}), withMark, "release", &output), 0)
        << output;
    EXPECT_EQ(output, "skipped (allowed: no multicast route): Multicast.HearsTheGroup\n");
    const std::string markBeforeComment = "\xef\xbb\xbf# the list\nMulticast\\.HearsTheGroup  no multicast route\n";
    EXPECT_EQ(checkSkips(ctestSummary({}), markBeforeComment, "release", &output), 0) << output;
    EXPECT_EQ(output, "");

    const std::string invalid = std::string(kAllowed) + "Broken\\.(Case  a reason\n";
    EXPECT_EQ(checkSkips(ctestSummary({"\t 12 - Multicast.HearsTheGroup (Skipped)"}), invalid, "release", &output), 1)
        << output;
    EXPECT_EQ(output,
              "{list}: the entry \"Broken\\.(Case\" is not a valid regular expression\n"
              "skipped (allowed: no multicast route on the loopback interface): Multicast.HearsTheGroup\n");
}

// Mistakes in the list are named and fail the check (an empty pair of brackets would otherwise
// allow the skip in every preset, a misspelt preset in none; a list saved as UTF-16 would be read
// as garbage but for its first line); a last line without its line end is an entry all the same.
TEST(SkipCheck, AMistakeInTheListIsNamedAndTheLastLineNeedsNoLineEnd) {
    const std::string skipped = ctestSummary({"\t 12 - Multicast.HearsTheGroup (Skipped)"});
    std::string output;
    EXPECT_EQ(checkSkips(skipped, "# the list\nMulticast\\.HearsTheGroup  [release]  no multicast route", "release",
                         &output),
              0)
        << output;
    EXPECT_EQ(output, "skipped (allowed: no multicast route): Multicast.HearsTheGroup\n");

    struct Case {
        const char* what;
        std::string list;
        std::string said;
    };
    const Case cases[] = {
        {"empty brackets", "Multicast\\.HearsTheGroup  []  no multicast route\n",
         "{list}: the entry \"Multicast\\.HearsTheGroup\" names no preset in its brackets (without them it applies "
         "in every preset)\n"},
        {"brackets of spaces and commas", "Multicast\\.HearsTheGroup  [ , ]  no multicast route\n",
         "{list}: the entry \"Multicast\\.HearsTheGroup\" names no preset in its brackets (without them it applies "
         "in every preset)\n"},
        {"brackets never closed", "Multicast\\.HearsTheGroup  [asan,tsan no multicast route\n",
         "{list}: the entry \"Multicast\\.HearsTheGroup\" opens a bracket of presets it does not close\n"},
        {"a misspelt preset", "Multicast\\.HearsTheGroup  [release, asn]  no multicast route\n",
         "{list}: the entry \"Multicast\\.HearsTheGroup\" names a preset that does not exist: asn (the presets: asan "
         "release tsan)\n"},
        {"UTF-16 with its byte-order mark",
         std::string("\xff\xfe" "M\0u\0l\0t\0i\0\n\0", 14),
         "{list}: the list is not UTF-8 text (saved as UTF-16?); save it as UTF-8\n"},
        {"UTF-16 without a byte-order mark", std::string("M\0u\0l\0t\0i\0\n\0", 12),
         "{list}: the list is not UTF-8 text (saved as UTF-16?); save it as UTF-8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checkSkips(skipped, c.list, "release", &output), 1) << output;
        EXPECT_EQ(output, c.said + "SKIPPED and not allowed by {list}: Multicast.HearsTheGroup\n");
    }
}

// pellamar_check_programs_ran: each program named to scripts/test must have run tests, read from
// CTest's label summary; a program not built leaves no line there (CTest's label filter passes
// over its <program>_NOT_BUILT entry in silence).
TEST(SkipCheck, EachProgramNamedMustHaveRunTests) {
    const std::string log =
        "100% tests passed, 0 tests failed out of 107\n"
        "\n"
        "Label Time Summary:\n"
        "base_tests       =  18.44 sec*proc (98 tests)\n"
        "scripts_tests    =  38.35 sec*proc (9 tests)\n"
        "\n"
        "Total Test time (real) =   5.43 sec\n"
        "system_tests = 1 sec*proc (1 tests)\n";  // past the summary: not a program that ran
    struct Case {
        const char* programs;
        int exitCode;
        const char* said;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"base_tests scripts_tests", 0, ""},
        {"base_tests startup_tests", 1, "no test of startup_tests ran (is it built, and are its tests all left out?)\n"},
        {"base", 1, "no test of base ran (is it built, and are its tests all left out?)\n"},
        {"system_tests", 1, "no test of system_tests ran (is it built, and are its tests all left out?)\n"},
    };
    const TempFile logFile(log);
    ASSERT_FALSE(logFile.path.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.programs);
        const TempFile body("source '" PELLAMAR_SOURCE_DIR "/scripts/common.sh'\npellamar_check_programs_ran '" +
                            logFile.path + "' " + c.programs + "\n");
        ASSERT_FALSE(body.path.empty());
        FILE* pipe = popen(("bash '" + body.path + "' 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        std::array<char, 512> chunk{};
        for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), n);
        const int status = pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << output;
        EXPECT_EQ(output, c.said);
    }
}

}  // namespace
