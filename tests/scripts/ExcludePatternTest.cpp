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

std::vector<PatternCase> patternCases() {
    return {
        {"(", kNoRegex},
        {"[z-a]Sweep", kNoRegex},
        // grep reads these (with a warning of its own for the first); CTest cannot compile them.
        {"*Sweep", kNotCTest},
        {"Sweep++", kNotCTest},
        {"Sweep\\", kNoRegex},
        // Both compile them, and CTest reads them as other characters than grep does.
        {"^Suite\\.Case[0-9]{2}$", kNotCTest},
        {"^Suite\\.Case[[:digit:]]$", kNotCTest},
        {"^Suite\\.Case[0-9]{1,}$", kNotCTest},
        // Read alike.
        {"^MaternalFetalPatient\\.(AHealthyFetus|ARestingMother)$", nullptr},
        {"Sweep|Distress", nullptr},
        {"^Suite\\.Case\\{2\\}$", nullptr},
        {ciAsanPattern(), nullptr},
    };
}

// The check of common.sh, on every row: a refusal is one line naming the pattern, and nothing of
// grep's or CMake's own (a warning, an error) is printed beside it.
TEST(ExcludePattern, EachPatternIsRefusedWithOneLineOrAcceptedInSilence) {
    const TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<PatternCase> cases = patternCases();
    ASSERT_FALSE(cases.back().pattern.empty()) << "no asan_skip in .ci/run";
    for (const PatternCase& c : cases) {
        SCOPED_TRACE("pattern " + c.pattern);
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
        EXPECT_TRUE(output.size() >= c.pattern.size() + 1 &&
                    output.compare(output.size() - c.pattern.size() - 1, std::string::npos, c.pattern + "\n") == 0)
            << "the line ends with the pattern: " << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    }
}

// scripts/test itself: a refused pattern ends it before it installs, configures, builds or starts
// anything. The programs it would run for those steps are stand-ins that note each call (CMake's
// script mode, which the check itself uses, runs the real one).
TEST(ExcludePattern, ScriptsTestRefusesAnUnreadablePatternBeforeItBuildsOrStartsAnything) {
    const TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string calls = dir.path + "/calls";
    const std::string bin = dir.path + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string note = "echo \"$(basename \"$0\") $*\" >> '" + calls + "'\n";
    dir.write("bin/cmake",
              "#!/bin/bash\nif [ \"$1\" = -P ]; then exec \"$REAL_CMAKE\" \"$@\"; fi\n" + note + "exit 1\n", true);
    // Every package found installed: nothing is ever installed by this test, whatever the script does.
    dir.write("bin/dpkg-query", "#!/bin/bash\n" + note + "printf 'install ok installed'\n", true);
    for (const char* program : {"ctest", "ninja", "mariadbd", "mysqld", "mariadb-install-db", "apt-get", "sudo"})
        dir.write(std::string("bin/") + program, "#!/bin/bash\n" + note + "exit 1\n", true);
    const std::string script = "export REAL_CMAKE=\"$(command -v cmake)\"\n"
                               "export PATH='" + bin + "':\"$PATH\"\n"
                               "exec bash '" PELLAMAR_SOURCE_DIR "/scripts/test' release\n";
    for (const PatternCase& c : patternCases()) {
        if (c.refusal == nullptr) continue;
        SCOPED_TRACE("pattern " + c.pattern);
        std::remove(calls.c_str());
        std::string output;
        const int code = runWithPattern(dir, script, c.pattern, &output);
        EXPECT_EQ(code, 1) << output;
        EXPECT_EQ(output.rfind(c.refusal, 0), 0u) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line, nothing beside it: " << output;
        std::ifstream called(calls);
        std::stringstream made;
        made << called.rdbuf();
        EXPECT_EQ(made.str(), "") << "run before the pattern was refused";
    }
}

}  // namespace
