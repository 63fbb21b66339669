// PELLAMAR_CTEST_EXCLUDE, the pattern of test names a run of scripts/test leaves out: one that grep
// cannot read, or that CTest cannot read as grep does, is refused with one line and exit 1 before
// anything is installed, built or started; a pattern both read alike passes without a word.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A folder of the test's own, removed with what it holds when the test ends.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = SCRIPTS_TEST_WORK_DIR "/exclude-XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string write(const std::string& name, const std::string& text, bool executable = false) const {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        if (executable) chmod(file.c_str(), 0755);
        return file;
    }
};

// Runs a bash script with the pattern in the environment's PELLAMAR_CTEST_EXCLUDE; its exit code
// and everything it printed (both streams).
int runWithPattern(const TempDir& dir, const std::string& script, const std::string& pattern, std::string* output) {
    const std::string body = dir.write("run.sh", script);
    const std::string patternFile = dir.write("pattern", pattern);
    const std::string command = "PELLAMAR_CTEST_EXCLUDE=\"$(cat '" + patternFile + "')\" bash '" + body + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 512> chunk{};
    output->clear();
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output->append(chunk.data(), n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The asan stage's pattern as .ci/run writes it (asan_skip='...').
std::string ciAsanPattern() {
    std::ifstream in(PELLAMAR_SOURCE_DIR "/.ci/run");
    std::string line;
    const std::string head = "asan_skip='";
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0 && line.size() > head.size() + 1 && line.back() == '\'')
            return line.substr(head.size(), line.size() - head.size() - 1);
    return {};
}

struct PatternCase {
    std::string pattern;
    const char* refusal;  // the start of its one line; nullptr: accepted in silence
};

const char* const kNoRegex = "PELLAMAR_CTEST_EXCLUDE is not a valid regular expression: ";
const char* const kNotCTest = "PELLAMAR_CTEST_EXCLUDE is not read by CTest as written (";
const char* const kEveryName = "PELLAMAR_CTEST_EXCLUDE matches every test name (";

// The pattern as a refusal writes it: a control byte as \xNN (the rows are ASCII).
std::string shown(const std::string& pattern) {
    std::string out;
    for (const unsigned char c : pattern) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<PatternCase> patternCases() {
    std::vector<PatternCase> cases = {
        {"(", kNoRegex},
        {"(\x1b[2J", kNoRegex},
        {"[z-a]Sweep", kNoRegex},
        // grep reads these (with a warning of its own for the first); CTest cannot compile them.
        {"*Sweep", kNotCTest},
        {"Sweep++", kNotCTest},
        {"Sweep\\", kNoRegex},
        // Both compile them, and CTest reads them as other characters than grep does.
        {"^Suite\\.Case[0-9]{2}$", kNotCTest},
        {"^Suite\\.Case[[:digit:]]$", kNotCTest},
        {"^Suite\\.Case[0-9]{1,}$", kNotCTest},
        {"a{,2}", kNotCTest},
        {"Sweep{,3}", kNotCTest},
        {"Sweep{,}", kNotCTest},
        {"{2}Sweep", kNotCTest},
        {"a\\\\{2}", kNotCTest},  // a backslash, twice
        {"[[.a.]]", kNotCTest},
        {"[[=a=]]", kNotCTest},
        {"Sweep[^[:digit:]]", kNotCTest},
        {"(Sweep)\\1", kNotCTest},
        // Other dialects' escapes: both read \d as the letter d, never as the digit its writer meant.
        {"Suite\\d", kNotCTest},
        {"Case\\D+", kNotCTest},
        {"Sweep\\0", kNotCTest},
        // A line end splits grep's pattern in two; CTest reads it as a character.
        {"Sweep\nDistress", kNotCTest},
        {"Sweep\x1b]0;title\x07\nX{2}", kNotCTest},
        // Each matches every name: every test would be left out.
        {"()", kEveryName},
        {"a|", kEveryName},
        {"|a", kEveryName},
        {"(|Sweep)", kEveryName},
        {".*", kEveryName},
        // Read alike.
        {"^MaternalFetalPatient\\.(AHealthyFetus|ARestingMother)$", nullptr},
        {"Sweep|Distress", nullptr},
        {"^Suite\\.Case\\{2\\}$", nullptr},
        {"^Suite\\.Case[a{2}]$", nullptr},  // a { in brackets is the character
        {"^Suite\\.Case[]{2}]$", nullptr},
        {"Sweep\\{2}", nullptr},
        {"a{", nullptr},
        {"^$", nullptr},  // matches the empty name only: no test
    };
    // grep's escapes of words, boundaries and back-references, which CTest reads as the character.
    for (const char escaped : std::string("wWsSbB<>`'"))
        cases.push_back({std::string("Sweep\\") + escaped, kNotCTest});
    for (const char group : std::string("123456789"))
        cases.push_back({std::string("(a)(b)(c)(d)(e)(f)(g)(h)(i)\\") + group, kNotCTest});
    cases.push_back({ciAsanPattern(), nullptr});
    return cases;
}

// The check of common.sh, on every row: a refusal is one line naming the pattern, and nothing of
// grep's or CMake's own (a warning, an error) is printed beside it.
TEST(ExcludePattern, EachPatternIsRefusedWithOneLineOrAcceptedInSilence) {
    const TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<PatternCase> cases = patternCases();
    ASSERT_FALSE(cases.back().pattern.empty()) << "no asan_skip in .ci/run";
    for (const PatternCase& c : cases) {
        SCOPED_TRACE("pattern " + shown(c.pattern));
        std::string output;
        const int code = runWithPattern(dir,
                                        "source '" PELLAMAR_SOURCE_DIR "/scripts/common.sh'\n"
                                        "pellamar_check_ctest_exclude \"$PELLAMAR_CTEST_EXCLUDE\"\n",
                                        c.pattern, &output);
        if (c.refusal == nullptr) {
            EXPECT_EQ(code, 0) << output;
            EXPECT_EQ(output, "");
            continue;
        }
        EXPECT_EQ(code, 1) << output;
        EXPECT_EQ(output.rfind(c.refusal, 0), 0u) << output;
        const std::string written = shown(c.pattern) + "\n";
        EXPECT_TRUE(output.size() >= written.size() &&
                    output.compare(output.size() - written.size(), std::string::npos, written) == 0)
            << "the line ends with the pattern, its control bytes written \\xNN: " << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_EQ(std::count_if(output.begin(), output.end(),
                                [](unsigned char b) { return (b < 0x20 && b != '\n') || b == 0x7F; }),
                  0)
            << "no control byte reaches the terminal: " << shown(output);
    }
}

// Stand-ins for the programs scripts/test runs to install, configure, build and start, each of
// which notes its call in the folder's "calls" (CMake's script mode, which the pattern's check
// uses, runs the real one): the lines that put them first on the PATH.
std::string standIns(const TempDir& dir) {
    const std::string calls = dir.path + "/calls";
    const std::string bin = dir.path + "/bin";
    mkdir(bin.c_str(), 0755);
    const std::string note = "echo \"$(basename \"$0\") $*\" >> '" + calls + "'\n";
    dir.write("bin/cmake",
              "#!/bin/bash\nif [ \"$1\" = -P ]; then exec \"$REAL_CMAKE\" \"$@\"; fi\n" + note + "exit 1\n", true);
    // Every package found installed: nothing is ever installed by this test, whatever the script does.
    dir.write("bin/dpkg-query", "#!/bin/bash\n" + note + "printf 'install ok installed'\n", true);
    for (const char* program : {"ctest", "ninja", "mariadbd", "mysqld", "mariadb-install-db", "apt-get", "sudo"})
        dir.write(std::string("bin/") + program, "#!/bin/bash\n" + note + "exit 1\n", true);
    return "export REAL_CMAKE=\"$(command -v cmake)\"\n"
           "export PATH='" + bin + "':\"$PATH\"\n";
}

// What the stand-ins noted since the last call (and forgets it).
std::string takeCalls(const TempDir& dir) {
    const std::string calls = dir.path + "/calls";
    std::ifstream called(calls);
    std::stringstream made;
    made << called.rdbuf();
    std::remove(calls.c_str());
    return made.str();
}

// scripts/test itself: a refused pattern ends it before it installs, configures, builds or starts
// anything.
TEST(ExcludePattern, ScriptsTestRefusesAnUnreadablePatternBeforeItBuildsOrStartsAnything) {
    const TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string script = standIns(dir) + "exec bash '" PELLAMAR_SOURCE_DIR "/scripts/test' release\n";
    for (const PatternCase& c : patternCases()) {
        if (c.refusal == nullptr) continue;
        SCOPED_TRACE("pattern " + shown(c.pattern));
        takeCalls(dir);
        std::string output;
        const int code = runWithPattern(dir, script, c.pattern, &output);
        EXPECT_EQ(code, 1) << output;
        EXPECT_EQ(output.rfind(c.refusal, 0), 0u) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line, nothing beside it: " << output;
        EXPECT_EQ(takeCalls(dir), "") << "run before the pattern was refused";
    }
}

// scripts/test --help prints its usage and ends (0); an option it does not have, wherever it
// stands, is refused with the usage (2), written as one line may hold it. Neither builds or
// starts anything.
TEST(ExcludePattern, ScriptsTestSaysItsUsageAndRefusesAnUnknownOption) {
    const TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string prefix = standIns(dir);
    struct Case {
        std::string words;  // scripts/test's arguments, as the shell reads them
        int code;
        const char* said;   // a line the output holds
    };
    const std::vector<Case> cases = {
        {"--help", 0, nullptr},
        {"-h", 0, nullptr},
        {"release base_tests --help", 0, nullptr},
        {"--bogus", 2, "scripts/test: unknown option: --bogus\n"},
        {"release -x", 2, "scripts/test: unknown option: -x\n"},
        {"release $'-\\x1b[2J\\nX'", 2, "scripts/test: unknown option: -\\x1B[2J\\x0AX\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("scripts/test " + c.words);
        std::string output;
        const int code =
            runWithPattern(dir, prefix + "exec bash '" PELLAMAR_SOURCE_DIR "/scripts/test' " + c.words + "\n", "", &output);
        EXPECT_EQ(code, c.code) << output;
        const size_t usage = output.find("usage: scripts/test [preset [test programs...]]\n");
        EXPECT_NE(usage, std::string::npos) << output;
        EXPECT_NE(output.find("PELLAMAR_CTEST_EXCLUDE"), std::string::npos) << output;
        if (c.said != nullptr) {
            EXPECT_EQ(output.rfind(c.said, 0), 0u) << "the refusal comes first: " << shown(output);
        } else {
            EXPECT_EQ(usage, 0u) << output;
        }
        EXPECT_EQ(output.find("CMake"), std::string::npos) << output;
        EXPECT_EQ(output.find('\x1b'), std::string::npos) << shown(output);
        EXPECT_EQ(takeCalls(dir), "") << "run for a usage";
    }
}

}  // namespace
