// Diagnostic lines are limited per kind: a flood of one line cannot bury the others.
#include "DAVOZRuntime.h"
#include "DAVOZTestSupport.h"

#include <gtest/gtest.h>

using namespace davoz;

TEST(DAVOZDiagnostics, AtMostTwentyLinesOfOneKindGoOutAndOtherKindsStillDo) {
    DiagnosticCapture capture;
    for (int i = 0; i < 100; ++i) davozDiagnostic("DAVOZConnection (%p): Resyncing...\n", static_cast<void*>(&capture));
    davozDiagnostic("DAVOZConnection (%p): Invalid checksum.\n", static_cast<void*>(&capture));
    EXPECT_EQ(capture.count("Resyncing"), 20);
    EXPECT_EQ(capture.count("Invalid checksum"), 1);
    // A new sink starts afresh.
    DiagnosticCapture second;
    davozDiagnostic("DAVOZConnection (%p): Resyncing...\n", static_cast<void*>(&second));
    EXPECT_EQ(second.count("Resyncing"), 1);
}
