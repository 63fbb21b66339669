/*
 * Checks typed model variables and the groups that find them by name. A variable joins a group
 * either in its constructor or later through bind, and the group then serves lookups and ordered
 * listings. Values move between float, int, bool, unsigned and double through the getAs and
 * setFrom calls, and the stored type decides what is lost on the way. Floats that fit no integer
 * have fixed results, and the rounding helper is compared with the library's. Each test builds its
 * own groups and variables, so none depends on another.
 */
#include "LogCapture.h"
#include "ModelConvert.h"
#include "ModelData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace com_kelmo::model;

namespace {

// Copies the names into strings so that comparisons look at the text and not at pointers.
std::vector<std::string> names(const ModelDataGroup& g) {
    std::vector<ModelData*> list;
    g.listData(&list);
    std::vector<std::string> out;
    for (ModelData* d : list) {
        out.push_back(d->getName());
    }
    return out;
}

}  // namespace

TEST(ModelDataGroup, DuplicateNameKeepsFirstAndLogsOnce) {
    LogCapture log;
    ModelDataGroup group;
    ModelDataType<float> first(&group, "HR");
    ModelDataType<float> second(&group, "HR");
    EXPECT_EQ(log.count("Model Data ID already registered: HR"), 1);
    EXPECT_EQ(group.findByName("HR"), &first);
    EXPECT_EQ(names(group), std::vector<std::string>{"HR"});
}

TEST(ModelDataGroup, LookupIsCaseSensitiveAndListingIsInNameOrder) {
    ModelDataGroup group;
    ModelDataType<float> a(&group, "SAO2"), b(&group, "HR"), c(&group, "CO");
    EXPECT_EQ(group.findByName("hr"), nullptr);
    EXPECT_EQ(group.findByName("HR"), &b);
    EXPECT_EQ(names(group), (std::vector<std::string>{"CO", "HR", "SAO2"}));
}

// A variable takes one name for life: a second bind fails even with the same group and name. That
// refusal is silent, unlike a clash between two variables, and "OTHER" must not reach the group.
TEST(ModelDataGroup, BindNamesOnceOnly) {
    LogCapture log;
    ModelDataGroup group;
    ModelDataType<int> v;
    EXPECT_EQ(v.getName(), nullptr);
    EXPECT_EQ(group.findByName("FN"), nullptr);
    EXPECT_TRUE(v.bind(&group, "FN"));
    EXPECT_EQ(group.findByName("FN"), &v);
    EXPECT_FALSE(v.bind(&group, "FN"));
    EXPECT_FALSE(v.bind(&group, "OTHER"));
    EXPECT_STREQ(v.getName(), "FN");
    EXPECT_EQ(group.findByName("OTHER"), nullptr);
    EXPECT_EQ(log.count("already registered"), 0);
}

// Conversion to unsigned goes through the signed value: -1.5 truncates to -1, which wraps to
// 4294967295.
TEST(ModelData, FloatConversions) {
    ModelDataType<float> f;
    f.value = -1.5f;
    int i = 0;
    unsigned u = 0;
    bool b = false;
    f.getAsInt(&i);
    f.getAsUnsigned(&u);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(u, 4294967295u);

    // The other direction must not pass through a signed int, which would turn this value into -1.
    f.setFromUnsigned(4294967295u);
    EXPECT_GT(f.value, 4.29e9f);

    // The all-ones NaN the engine feeds into unforced inputs converts to defined integers.
    f.value = std::numeric_limits<float>::quiet_NaN();
    f.getAsInt(&i);
    f.getAsUnsigned(&u);
    f.getAsBool(&b);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(b);
    // A plain cast of a float outside the int range is undefined in C++, so the conversion has to
    // clamp to the nearest limit.
    f.value = 1e20f;
    f.getAsInt(&i);
    EXPECT_EQ(i, INT32_MAX);
    f.value = -1e20f;
    f.getAsInt(&i);
    EXPECT_EQ(i, INT32_MIN);
}

// A bool tests the float itself, before any truncation: 0.25 is 0 as an int but true as a bool.
// NaN is true because it compares unequal to zero.
TEST(ModelData, SetFromFloatTruncatesOrTestsForZero) {
    struct Case {
        float in;
        float intReadsBack;
        float boolReadsBack;
    };
    const Case cases[] = {
        {0.25f, 0.0f, 1.0f}, {2.9f, 2.0f, 1.0f}, {-2.9f, -2.0f, 1.0f}, {0.0f, 0.0f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f}, {3e9f, 2147483647.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ModelDataType<int> i;
        ModelDataType<bool> b;
        i.setFromFloat(c.in);
        b.setFromFloat(c.in);
        float fi = -1, fb = -1;
        i.getAsFloat(&fi);
        b.getAsFloat(&fb);
        EXPECT_EQ(fi, c.intReadsBack) << c.in;
        EXPECT_EQ(fb, c.boolReadsBack) << c.in;
    }
}

// Each assignment keeps only what its target can hold: 7.75 becomes 7, then true, and comes back
// as 1.0.
TEST(ModelData, AssignAndDoubleConvertThroughTheTargetType) {
    ModelDataType<float> f;
    ModelDataType<int> i;
    ModelDataType<bool> b;
    f.value = 7.75f;
    i.assign(f);
    EXPECT_EQ(i.value, 7);
    b.assign(i);
    EXPECT_TRUE(b.value);
    f.assign(b);
    EXPECT_EQ(f.value, 1.0f);

    i.setFromDouble(-3.99);
    EXPECT_EQ(i.value, -3);
    f.setFromDouble(0.1);
    EXPECT_EQ(f.value, 0.1f);
    double d = 0;
    b.setFromDouble(0.0);
    b.getAsDouble(&d);
    EXPECT_EQ(d, 0.0);
    unsigned u = 0;
    i.setFromUnsigned(5u);
    i.getAsUnsigned(&u);
    EXPECT_EQ(u, 5u);
}

// The inline rounding gives what the library's round, then truncateToInt32, gives: halves away
// from zero, the floats just beside each half, both signs, the edge of the exact range, and the
// values that take the library path.
TEST(ModelConvert, RoundToInt32MatchesTheLibraryRound) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f,
                                 8388607.5f, -8388607.5f, 8388608.0f, -8388608.0f, 3.0e9f, -3.0e9f, inf, -inf,
                                 std::nanf("")};
    // The halves start at 0.5, 1.5, 4.5, 8.5 and spread out from there. Their neighbours expose
    // rounding done by adding 0.5 and truncating: 0.49999997f + 0.5f is already 1.0f, while the
    // right answer is 0.
    for (float half = 0.5f; half < 70000.0f; half = half * 1.7f + 1.0f) {
        const float h = std::floor(half) + 0.5f;
        for (float x : {h, std::nextafter(h, 0.0f), std::nextafter(h, inf)}) {
            values.push_back(x);
            values.push_back(-x);
        }
    }
    for (float x : values) {
        EXPECT_EQ(roundToInt32(x), truncateToInt32(std::round(x))) << x;
    }
}
