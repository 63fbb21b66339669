// The main of every test program: GoogleTest's, and a run that the code under test ends inside a
// test with exit() or quick_exit() (status 0 or not) is a failure: the program says which test was
// running and exits 1, instead of passing with the rest of that test's checks, and every later
// test, unmade. (_exit() ends the process with nothing run on the way: it is not caught.) A death
// test's child (a process GoogleTest starts to end that way) is left to its own end, as is a
// child the test forked.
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
        std::at_quick_exit(endedInsideTheRun);
    }
    gInsideTheRun = true;
    const int status = RUN_ALL_TESTS();
    gInsideTheRun = false;
    return status;
}
