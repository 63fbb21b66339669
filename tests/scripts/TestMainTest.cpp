// The test programs' main: a program that the code under test ends inside a test (exit(0),
// quick_exit(0)) fails, naming the test, where GoogleTest's own main would have passed it with the
// rest unmade.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// The program's output and exit status, run with a GoogleTest filter.
int runEndsInside(const std::string& filter, std::string* output) {
    FILE* pipe = popen(("'" ENDS_INSIDE_A_TEST "' --gtest_filter='" + filter + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    output->clear();
    std::array<char, 512> chunk{};
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output->append(chunk.data(), n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TestMain, AProgramEndedInsideATestFailsNamingIt) {
    std::string output;
    const int status = runEndsInside("EndsInside.*", &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("the program ended inside the test EndsInside.CallsExitZero before its checks were all made"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("NeverReached"), std::string::npos) << output;
}

TEST(TestMain, QuickExitInsideATestFailsNamingIt) {
    std::string output;
    EXPECT_EQ(runEndsInside("EndsInsideQuickly.*", &output), 1) << output;
    EXPECT_NE(output.find("the program ended inside the test EndsInsideQuickly.CallsQuickExitZero before its checks "
                          "were all made"),
              std::string::npos)
        << output;
}

}  // namespace
