// The mannequin stand-in's script of sensor values and its frames.
#include "MannequinClient.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace mannequin;

TEST(MannequinScript, ReadsStepsInTimeOrder) {
    std::istringstream in(
        "# defibrillation, then compressions\n"
        "\n"
        "at 1500 set HW_DEFIB 200\n"
        "at 0 set HW_CPR_DEPTH 4.5\n"
        "  at 1500 set HW_CPR_DEPTH -0.25\n");
    std::vector<ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(parseScript(in, &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 3u);
    // The step at 0 ms is written after a 1500 ms step yet comes first, so steps are ordered by
    // time, not by line. The comment line, the blank line and the leading spaces add no step and
    // cause no error.
    EXPECT_EQ(steps[0].atMs, 0);
    EXPECT_EQ(steps[0].name, "HW_CPR_DEPTH");
    EXPECT_EQ(steps[0].value, 4.5f);
    EXPECT_EQ(steps[1].name, "HW_DEFIB") << "equal times keep their order";
    EXPECT_EQ(steps[2].value, -0.25f);
}

TEST(MannequinScript, RefusesABadLineNamingIt) {
    const struct {
        const char* line;
    } cases[] = {
        {"at -5 set HW_DEFIB 1"},   {"at soon set HW_DEFIB 1"}, {"at 5 put HW_DEFIB 1"},
        {"at 5 set HW_DEFIB"},      {"at 5 set HW_DEFIB one"},  {"at 5 set HW_DEFIB nan"},
        {"at 5 set HW_DEFIB inf"},  {"at 5 set HW_DEFIB 1 2"},
        {"at 5 set ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 1"},  // 32 characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::istringstream in(std::string("at 1 set HW_DEFIB 1\n") + c.line + "\n");
        std::vector<ScriptStep> steps;
        std::string error;
        EXPECT_FALSE(parseScript(in, &steps, &error));
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix.
        EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
    }
}

TEST(MannequinFrames, ValuesAndScaledEntries) {
    // A values frame: path header {total, 32, 0, element code, -1 x 4}, simulation header, payload.
    const auto f = frame(2, SIM_VALUES, valuesPayload(5, {valueEntry(3, 36.79f, 10), valueEntry(4, -2.0f)}));
    // 32 + 12 + 12 + 24 = 80 bytes: two headers, then a 36-byte payload of 12 bytes ahead of two
    // 12-byte entries. 80 fits in one byte, so f[3] alone can be compared with the size.
    ASSERT_EQ(f.size(), 32u + 12u + 12u + 24u);
    EXPECT_EQ(f[3], f.size());
    EXPECT_EQ(f[7], 32);
    EXPECT_EQ(f[32], 4);
    EXPECT_EQ(f[33], 2);
    EXPECT_EQ(f[43], SIM_VALUES);
    Received r;
    r.simClass = 2;
    r.code = SIM_VALUES;
    // The payload starts at 44, after the 32-byte and 12-byte headers.
    r.payload.assign(f.begin() + 44, f.end());
    uint32_t controller = 0;
    std::vector<ValueEntry> e;
    ASSERT_TRUE(r.values(&controller, &e));
    EXPECT_EQ(controller, 5u);
    ASSERT_EQ(e.size(), 2u);
    // 36.79 x 10 is about 367.9; rounding would give 368.
    EXPECT_EQ(e[0].word, 367u) << "scaled values are truncated toward zero";
    EXPECT_EQ(e[1].value(), -2.0f);
    // One byte less leaves 35, while the count still says two entries.
    r.payload.pop_back();
    EXPECT_FALSE(r.values(&controller, &e)) << "a count that does not match the length";
}
