// The test programs' main: a program that the code under test ends inside a test (exit(0)) fails,
// naming the test, where GoogleTest's own main would have passed it with the rest unmade.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

TEST(TestMain, AProgramEndedInsideATestFailsNamingIt) {
    FILE* pipe = popen("'" ENDS_INSIDE_A_TEST "' 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> chunk{};
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("the program ended inside the test EndsInside.CallsExitZero before its checks were all made"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("NeverReached"), std::string::npos) << output;
}

}  // namespace
