// The main of every test program: GoogleTest's, with two guards against a run that ends inside a
// test (code under test ending the process) passing with the rest of its checks unmade:
// - a run that came to its end with every test passed or skipped prints PELLAMAR_TEST_RAN_TO_ITS_END
//   last, and CTest passes a test only when it sees that line (PASS_REGULAR_EXPRESSION): an exit
//   status of 0 from _exit(0) or quick_exit(0) inside a test is no pass;
// - exit() inside a test fails at once: the program says which test was running and exits 1.
// A death test's child (a process GoogleTest starts to end that way) is left to its own end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool gInsideTheRun = false;
pid_t gRunner = 0;

void endedInsideTheRun() {
    if (!gInsideTheRun || getpid() != gRunner) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "the program ended inside the test %s%s%s before its checks were all made\n",
                 test != nullptr ? test->test_suite_name() : "run", test != nullptr ? "." : "",
                 test != nullptr ? test->name() : "");
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Read before GoogleTest takes its own flags out of the arguments.
    bool deathTestChild = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) deathTestChild = true;
    }
    ::testing::InitGoogleMock(&argc, argv);
    if (!deathTestChild) {
        gRunner = getpid();
        std::atexit(endedInsideTheRun);
    }
    gInsideTheRun = true;
    const int status = RUN_ALL_TESTS();
    gInsideTheRun = false;
    if (status == 0) {
        std::printf("%s\n", PELLAMAR_TEST_RAN_TO_ITS_END);
        std::fflush(stdout);
    }
    return status;
}
