// The bleeding control on an attached ORVAman engine: rates and pain from the tables, blood
// loss, the treatment summary, the limb flags, and channels whose items the patient refuses.
#include "TraumaControlTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace setest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kBleeding = "ORVAman Bleeding Control";

struct Bleeding : AttachedModule {
    SEControlComponent* c = nullptr;
    explicit Bleeding(std::vector<std::string> refused = {}) : AttachedModule(255, std::move(refused)) {
        attach();
        c = component(kBleeding);
    }
    void channel(int n, float enabled, float type, float size, float location) {
        const std::string ch = "_CH" + std::to_string(n);
        set(("HEMEN" + ch).c_str(), enabled);
        set(("HEMTYPE" + ch).c_str(), type);
        set(("HEMSIZE" + ch).c_str(), size);
        set(("HEMLOC" + ch).c_str(), location);
    }
};

}  // namespace

TEST(BleedingControl, TablesByTypeSizeAndPressure) {
    // Direct lookups first: any type or size outside 0..3 gives 0 and reads nothing else.
    const struct {
        float map;
        int32_t type, size;
        bool matched;
        float rate, pain;
    } lookups[] = {
        {70.0f, 1, 3, true, 240.0f, 0.7f},  {68.0f, 1, 3, true, 150.0f, 0.7f},   {3.0f, 3, 3, true, 0.0f, 1.0f},
        {3.5f, 3, 1, true, 75.0f, 1.0f},    {48.0f, 2, 2, true, 20.0f, 0.2f},    {500.0f, 2, 3, true, 60.0f, 0.3f},
        {500.5f, 1, 1, false, -1.0f, 0.3f}, {kNaN, 1, 1, false, -1.0f, 0.3f},    {70.0f, 4, 1, true, 0.0f, 0.0f},
        {70.0f, 1, 4, true, 0.0f, 0.0f},    {70.0f, -1, 1, true, 0.0f, 0.0f},    {70.0f, 1, -1, true, 0.0f, 0.0f},
        {70.0f, INT32_MAX, INT32_MAX, true, 0.0f, 0.0f},                         {70.0f, INT32_MIN, 2, true, 0.0f, 0.0f},
        {-1e30f, 0, 3, true, 0.0f, 0.0f},
    };
    for (const auto& l : lookups) {
        float rate = -1.0f;
        EXPECT_EQ(lookUpBleedingRate(l.map, l.type, l.size, &rate), l.matched) << l.map << " " << l.type << " " << l.size;
        EXPECT_EQ(rate, l.rate) << l.map << " " << l.type << " " << l.size;
        EXPECT_FLOAT_EQ(lookUpBleedingPain(l.type, l.size), l.pain) << l.type << " " << l.size;
    }

    // The same through the component, one channel at the left leg, no control: each row's
    // settings after the previous row's (MAP above 500 keeps the last rate).
    Bleeding b;
    ASSERT_NE(b.c, nullptr);
    const struct {
        float map, type, size;
        float rate, bl, pain;
    } rows[] = {
        {70.0f, 1.0f, 3.0f, 240.0f, 4.0f, 0.7f},
        {60.0f, 1.0f, 3.0f, 150.0f, 2.5f, 0.7f},
        {13.0f, 2.0f, 1.0f, 20.0f, 20.0f / 60.0f, 0.1f},
        {600.0f, 2.0f, 2.0f, 20.0f, 20.0f / 60.0f, 0.2f},  // no band: the rate stays, the pain follows the size
        {80.0f, 2.9f, 3.7f, 60.0f, 1.0f, 0.3f},           // truncated to type 2, size 3
        {80.0f, 4.0f, 1.0f, 0.0f, 0.0f, 0.0f},            // type out of the table
        {80.0f, 1.0f, 4.0f, 0.0f, 0.0f, 0.0f},            // size out of the table
        {80.0f, -1.0f, 2.0f, 0.0f, 0.0f, 0.0f},
        {80.0f, 3e9f, 2.0f, 0.0f, 0.0f, 0.0f},            // saturates, still out of the table
        {80.0f, 1.0f, -3e9f, 0.0f, 0.0f, 0.0f},
        {80.0f, kNaN, 2.0f, 0.0f, 0.0f, 0.0f},            // not a number: type 0
        {80.0f, 3.0f, 1.0f, 240.0f, 4.0f, 1.0f},
        {2.0f, 3.0f, 1.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& r : rows) {
        b.channel(1, 1.0f, r.type, r.size, 2.0f);
        b.set("MAP", r.map);
        b.pass();
        EXPECT_EQ(b.get("HW_HEMRATE_CH1"), r.rate) << r.map << " " << r.type << " " << r.size;
        EXPECT_FLOAT_EQ(b.get("BL"), r.bl) << r.map << " " << r.type << " " << r.size;
        EXPECT_FLOAT_EQ(b.get("PAINLEVEL"), r.pain) << r.map << " " << r.type << " " << r.size;
        EXPECT_EQ(b.get("HEMCTRL_LEFTLEG"), 0.0f);
    }
}

TEST(BleedingControl, TourniquetTreatmentAndLimbs) {
    Bleeding b;
    ASSERT_NE(b.c, nullptr);
    b.set("MAP", 70.0f);
    b.channel(1, 1.0f, 1.0f, 3.0f, 2.0f);
    b.pass();
    EXPECT_EQ(b.get("HW_HEMRATE_CH1"), 240.0f);
    EXPECT_EQ(b.get("HW_HEMTYPE_CH1"), 1.0f);
    EXPECT_EQ(b.get("HW_HEMLOC_CH1"), 2.0f);
    EXPECT_FLOAT_EQ(b.get("BL"), 4.0f);
    EXPECT_FLOAT_EQ(b.get("PAINLEVEL"), 0.7f);
    EXPECT_EQ(b.get("PAINLOC"), 2.0f);
    EXPECT_EQ(b.get("PAINTYPE"), 0.0f);
    EXPECT_EQ(b.get("TREATSTAGE"), 0.0f);
    EXPECT_EQ(b.get("HEMCTRL_CH1"), 0.0f);
    EXPECT_EQ(b.get("HEMCTRL_LEFTLEG"), 0.0f);

    // Pressure on the wound, not yet a tourniquet: treated, still bleeding.
    b.set("HW_HEMCTRL_CH1", 0.5f);
    b.pass();
    EXPECT_EQ(b.get("HEMCTRL_CH1"), 0.0f);
    EXPECT_FLOAT_EQ(b.get("BL"), 4.0f);
    EXPECT_EQ(b.get("TREATSTAGE"), 0.5f);

    // The tourniquet: the bleeding stops counting, the rate and pain stay.
    b.set("HW_HEMCTRL_CH1", 0.9f);
    b.pass();
    EXPECT_EQ(b.get("HEMCTRL_CH1"), 1.0f);
    EXPECT_EQ(b.get("HEMCTRL_LEFTLEG"), 1.0f);
    EXPECT_EQ(b.get("BL"), 0.0f);
    EXPECT_EQ(b.get("TREATSTAGE"), 0.9f);
    EXPECT_EQ(b.get("PAINLOC"), 2.0f);
    EXPECT_EQ(b.get("HW_HEMRATE_CH1"), 240.0f);
    EXPECT_FLOAT_EQ(b.get("PAINLEVEL"), 0.7f);

    // The wound moves to the left arm under the tourniquet.
    b.set("HEMLOC_CH1", 0.0f);
    b.pass();
    EXPECT_EQ(b.get("HEMCTRL_LEFTLEG"), 0.0f);
    EXPECT_EQ(b.get("HEMCTRL_LEFTARM"), 1.0f);
    EXPECT_EQ(b.get("PAINLOC"), 0.0f);
    // To a place that is not a limb: the arm is let go, no limb is set.
    b.set("HEMLOC_CH1", 6.0f);
    b.pass();
    EXPECT_EQ(b.get("HEMCTRL_LEFTARM"), 0.0f);
    for (const char* limb : {"HEMCTRL_RIGHTARM", "HEMCTRL_LEFTLEG", "HEMCTRL_RIGHTLEG"}) EXPECT_EQ(b.get(limb), 0.0f) << limb;
    EXPECT_EQ(b.get("PAINLOC"), 4.0f);

    // No pressure left: every rate 0, nothing treated, no pain and no place.
    b.set("MAP", 2.0f);
    b.pass();
    EXPECT_EQ(b.get("HW_HEMRATE_CH1"), 0.0f);
    EXPECT_EQ(b.get("PAINLEVEL"), 0.0f);
    EXPECT_EQ(b.get("BL"), 0.0f);
    EXPECT_EQ(b.get("TREATSTAGE"), 0.0f);
    EXPECT_EQ(b.get("PAINLOC"), 127.0f);
    EXPECT_EQ(b.get("PAINTYPE"), 127.0f);
}

TEST(BleedingControl, SummaryOverTwoChannels) {
    const struct {
        const char* what;
        float en1, type1, size1, loc1, ctrl1;
        float en2, type2, size2, loc2, ctrl2;
        float bl, pain, painLoc, painType, stage;
    } cases[] = {
        {"two arterial bleeds: pain capped", 1, 3, 1, 0, 0, 1, 3, 1, 1, 0, 480.0f / 60, 1, 0, 1, 0},
        {"arterial bleed away from the limbs", 1, 3, 2, 5, 0, 0, 0, 0, 127, 0, 4, 1, 4, 1, 0},
        {"enabled but not exactly 1: a rate, no blood loss", 0.5f, 1, 3, 3, 0, 0, 0, 0, 127, 0, 0, 0.7f, 3, 0, 0},
        {"not set (NaN): no bleeding", kNaN, 1, 3, 3, 0, 0, 0, 0, 127, 0, 0, 0, 127, 127, 0},
        // The treated wound names the place even when another bleeds more.
        {"treated small wound wins", 1, 2, 1, 1, 0.5f, 1, 1, 3, 3, 0, 260.0f / 60, 0.8f, 1, 0, 0.5f},
        {"the largest untreated names the place", 1, 2, 1, 1, 0, 1, 1, 3, 3, 0, 260.0f / 60, 0.8f, 3, 0, 0},
        {"venous bleeds, both under tourniquets", 1, 1, 1, 2, 1, 1, 2, 3, 3, 0.95f, 0, 0.6f, 2, 0, 1},
        {"type 0 at a limb: no rate, no place", 1, 0, 3, 2, 0, 0, 0, 0, 127, 0, 0, 0, 127, 127, 0},
    };
    for (const auto& k : cases) {
        Bleeding b;
        ASSERT_NE(b.c, nullptr);
        b.set("MAP", 80.0f);
        b.channel(1, k.en1, k.type1, k.size1, k.loc1);
        b.set("HW_HEMCTRL_CH1", k.ctrl1);
        b.channel(2, k.en2, k.type2, k.size2, k.loc2);
        b.set("HW_HEMCTRL_CH2", k.ctrl2);
        b.pass();
        EXPECT_FLOAT_EQ(b.get("BL"), k.bl) << k.what;
        EXPECT_FLOAT_EQ(b.get("PAINLEVEL"), k.pain) << k.what;
        EXPECT_EQ(b.get("PAINLOC"), k.painLoc) << k.what;
        EXPECT_EQ(b.get("PAINTYPE"), k.painType) << k.what;
        EXPECT_EQ(b.get("TREATSTAGE"), k.stage) << k.what;
    }
}

TEST(BleedingControl, EachLimbFlagCoversEveryChannel) {
    // Channel settings {enabled, location, control}; an unused channel (not enabled) keeps its
    // default location 0 (the left arm) and stands at no place.
    const struct {
        const char* what;
        float en1, loc1, ctrl1;
        float en2, loc2, ctrl2;
        float leftArm, rightArm, leftLeg, rightLeg;
        float hwLoc2;
    } cases[] = {
        {"tourniquet on channel 1, channel 2 unused at the default place", 1, 0, 0.9f, 0, 0, 0, 1, 0, 0, 0, 127},
        {"both wounds on the left arm, the second untreated", 1, 0, 0.9f, 1, 0, 0, 1, 0, 0, 0, 0},
        {"both wounds on the left arm, the first untreated", 1, 0, 0, 1, 0, 0.9f, 1, 0, 0, 0, 0},
        {"tourniquets on the left arm and the right leg", 1, 0, 0.9f, 1, 3, 1, 1, 0, 0, 1, 3},
        {"a tourniquet on an unused channel holds nothing", 0, 0, 0.9f, 0, 0, 0, 0, 0, 0, 0, 127},
        {"channel 2 alone on the right arm", 0, 0, 0, 1, 1, 0.95f, 0, 1, 0, 0, 1},
    };
    for (const auto& k : cases) {
        Bleeding b;
        ASSERT_NE(b.c, nullptr);
        b.set("MAP", 80.0f);
        b.channel(1, k.en1, 1.0f, 2.0f, k.loc1);
        b.set("HW_HEMCTRL_CH1", k.ctrl1);
        b.channel(2, k.en2, 1.0f, 2.0f, k.loc2);
        b.set("HW_HEMCTRL_CH2", k.ctrl2);
        b.pass();
        // Every pressure change updates every channel in turn: the flags must come out the same.
        for (int i = 0; i <= 10; ++i) {
            if (i > 0) {
                b.set("MAP", 70.0f + float(i));
                b.pass();
            }
            EXPECT_EQ(b.get("HEMCTRL_LEFTARM"), k.leftArm) << k.what << " after MAP change " << i;
            EXPECT_EQ(b.get("HEMCTRL_RIGHTARM"), k.rightArm) << k.what << " after MAP change " << i;
            EXPECT_EQ(b.get("HEMCTRL_LEFTLEG"), k.leftLeg) << k.what << " after MAP change " << i;
            EXPECT_EQ(b.get("HEMCTRL_RIGHTLEG"), k.rightLeg) << k.what << " after MAP change " << i;
        }
        EXPECT_EQ(b.get("HW_HEMLOC_CH2"), k.hwLoc2) << k.what;
    }
}

TEST(BleedingControl, ChannelsKeepTheirItemsWhenThePatientRefusesSome) {
    // The patient has no wound type for channel 1 (a setting: the channel stays, the item is
    // exchanged with the mannequin only) and does not take HEMCTRL_CH2 (an output: channel 2 is
    // removed again).
    Bleeding b({"HEMTYPE_CH1", "HEMCTRL_CH2"});
    ASSERT_NE(b.c, nullptr);
    const std::vector<BleedingChannel>* channels = getBleedingChannels(b.c);
    ASSERT_NE(channels, nullptr);
    ASSERT_EQ(channels->size(), 1u);
    EXPECT_STREQ((*channels)[0].name, "CH1");
    EXPECT_EQ((*channels)[0].firstInput, 2);
    EXPECT_EQ((*channels)[0].firstOutput, 9);
    // Every item kept its place: 2 + 2 x 5 inputs, 9 + 2 x 4 outputs.
    EXPECT_EQ(b.c->io.inputs.sepIds.size(), 12u);
    EXPECT_EQ(b.c->io.outputs.sepIds.size(), 17u);

    // Channel 1 reads each setting from its own item (the type from the type's place, the
    // tourniquet from its own input, not from channel 2's).
    b.set("MAP", 80.0f);
    b.channel(1, 1.0f, 1.0f, 3.0f, 3.0f);
    b.set("HW_HEMCTRL_CH1", 0.9f);
    b.pass();
    EXPECT_EQ(b.get("HW_HEMRATE_CH1"), 240.0f);
    EXPECT_EQ(b.get("HW_HEMTYPE_CH1"), 1.0f);
    EXPECT_EQ(b.get("HEMCTRL_CH1"), 1.0f);
    EXPECT_EQ(b.get("HEMCTRL_RIGHTLEG"), 1.0f);
    // Channel 2's inputs belong to no channel: nothing of channel 1 moves.
    b.set("HW_HEMCTRL_CH2", 0.9f);
    b.set("HEMLOC_CH2", 0.0f);
    b.pass();
    EXPECT_EQ(b.get("HEMCTRL_LEFTARM"), 0.0f);
    EXPECT_EQ(b.get("HEMCTRL_RIGHTLEG"), 1.0f);

    // Refused channel counts and names.
    EXPECT_EQ(addBleedingControlEntrance(b.f.engine, 0), -1);
    EXPECT_EQ(addBleedingControlEntrance(nullptr, 2), -1);
    EXPECT_EQ(addBleedingControlChannel(b.c, "CH_NAME_LONGER_THAN_THIRTY_ONE_CHARS"), -1);
    EXPECT_EQ(bleedingControlInputChanged(nullptr, 0, 0, 0.0f), -1);
}
