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

// The summary is made from the format string, not from a printed line. A directive goes together
// with its parentheses and the space before it, "%%" becomes a single percent sign, and the
// trailing line break is removed before the text is quoted.
TEST(DAVOZDiagnostics, TheSummaryOfLinesNotShownNamesTheKindWithoutItsDirectives) {
    const struct {
        const char* format;
        const char* said;
    } cases[] = {
        {"DAVOZConnection (%p): Missing packet end character.\n",
         "DAVOZ: 30 more diagnostic lines like \"DAVOZConnection: Missing packet end character.\" were not shown.\n"},
        {"DAVOZChannel %d: frame of %zu bytes refused\n",
         "DAVOZ: 30 more diagnostic lines like \"DAVOZChannel: frame of bytes refused\" were not shown.\n"},
        {"100%% full\r\n", "DAVOZ: 30 more diagnostic lines like \"100% full\" were not shown.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(davozDiagnosticSummary(30, c.format), c.said);
    }
}
