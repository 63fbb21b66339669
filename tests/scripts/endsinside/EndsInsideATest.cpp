// A test program whose code under test ends the process inside a test, with the test programs'
// own main: run by TestMainTest, it must fail, naming the test.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(EndsInside, CallsExitZero) {
    std::exit(0);
}

TEST(EndsInside, NeverReached) {
    ADD_FAILURE() << "a test after the one that ended the program ran";
}

TEST(EndsInsideQuickly, CallsQuickExitZero) {
    ADD_FAILURE() << "a check that failed";
    std::quick_exit(0);
}
