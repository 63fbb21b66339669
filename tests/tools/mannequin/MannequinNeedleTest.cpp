// The needle sites' hardware carried by the mannequin stand-in: a site the engine opens is
// unlocked once (2 on that side's sensor), a site open at the grant is unlocked at once, a
// script that publishes a sensor itself keeps that publication, and a script's step on an
// unlocked sensor waits until the engine shows the unlock.
#include "MannequinNeedle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace mannequin_needle_test {

using namespace mannequin;

namespace {

uint32_t bits(float value) {
    uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// Enables subscribed as ids 1 (left) and 2 (right) with their values at the grant; sensors
// published as ids 7 (left) and 8 (right).
struct Granted {
    std::vector<SubscribeGrant> subscribed;
    std::vector<PublishGrant> published;
};
Granted grants(float leftEnable, float rightEnable) {
    return {{{1, 12000, 0, 0, bits(leftEnable), "HW_NEEDLEENL"}, {2, 12000, 0, 0, bits(rightEnable), "HW_NEEDLEENR"}},
            {{7, 12000, 0, 0, "HW_NEEDLESTATEL"}, {8, 12000, 0, 0, "HW_NEEDLESTATER"}}};
}

// A change message: the reset entry (id 0) first, then the given enables.
std::vector<ValueEntry> change(std::vector<std::pair<uint32_t, float>> values) {
    std::vector<ValueEntry> entries{valueEntry(0, 0.0f)};
    for (const auto& [id, v] : values) entries.push_back(valueEntry(id, v));
    return entries;
}

TEST(MannequinNeedle, AnOpenedSiteIsUnlockedOnceOnItsOwnSide) {
    const struct {
        const char* what;
        float leftAtGrant, rightAtGrant;
        std::string openedAtGrant;
        std::vector<std::pair<uint32_t, float>> message;
        std::string openedByMessage;
        std::vector<uint32_t> sensorsReported;  // by the message
    } cases[] = {
        {"left opens", 0, 0, "", {{1, 1.0f}}, "L", {7}},
        {"right opens", 0, 0, "", {{2, 1.0f}}, "R", {8}},
        {"both open in one message", 0, 0, "", {{1, 1.0f}, {2, 1.0f}}, "LR", {7, 8}},
        {"left open at the grant: unlocked then, not again", 1, 0, "L", {{1, 1.0f}}, "", {}},
        {"a site that stays closed", 0, 0, "", {{1, 0.0f}}, "", {}},
        {"a value that is not a number opens nothing", 0, 0, "", {{1, std::nanf("")}}, "", {}},
        {"an id of no site", 0, 0, "", {{5, 1.0f}}, "", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        NeedleUnlock n;
        const Granted g = grants(k.leftAtGrant, k.rightAtGrant);
        std::vector<ValueEntry> atGrant;
        std::string opened;
        EXPECT_EQ(n.grant(g.subscribed, g.published, &atGrant, &opened), 4);
        EXPECT_EQ(opened, k.openedAtGrant);
        EXPECT_EQ(atGrant.size(), k.openedAtGrant.size());
        for (const ValueEntry& e : atGrant) EXPECT_EQ(e.value(), NeedleUnlock::kUnlock);

        opened.clear();
        const auto reports = n.apply(change(k.message), &opened);
        EXPECT_EQ(opened, k.openedByMessage);
        ASSERT_EQ(reports.size(), k.sensorsReported.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].id, k.sensorsReported[i]);
            EXPECT_EQ(reports[i].value(), NeedleUnlock::kUnlock);
        }
    }
}

TEST(MannequinNeedle, ASiteClosedAndOpenedAgainIsUnlockedAgain) {
    NeedleUnlock n;
    const Granted g = grants(0, 0);
    ASSERT_EQ(n.grant(g.subscribed, g.published, nullptr, nullptr), 4);
    std::string opened;
    EXPECT_EQ(n.apply(change({{1, 1.0f}}), &opened).size(), 1u);
    EXPECT_TRUE(n.apply(change({{1, 1.0f}}), &opened).empty()) << "still open: no second unlock";
    EXPECT_TRUE(n.apply(change({{1, 0.0f}}), &opened).empty());
    EXPECT_EQ(n.apply(change({{1, 1.0f}}), &opened).size(), 1u);
    EXPECT_EQ(opened, "LL");
}

TEST(MannequinNeedle, SensorsAreNotPublishedTwiceAndUngrantedSensorsReportNothing) {
    NeedleUnlock n;
    EXPECT_EQ(n.subscriptions().size(), 4u);
    const auto both = n.publications({});
    ASSERT_EQ(both.size(), 2u);
    const auto one = n.publications({{"HW_NEEDLESTATEL", 0, 0}, {"HR", 0, 0}});
    ASSERT_EQ(one.size(), 1u) << "a script that sets the left sensor publishes it already";
    EXPECT_EQ(one[0].name, "HW_NEEDLESTATER");

    // The engine refused the right sensor: its site opening unlocks nothing.
    Granted g = grants(0, 0);
    g.published.pop_back();
    EXPECT_EQ(n.grant(g.subscribed, g.published, nullptr, nullptr), 3);
    std::string opened;
    EXPECT_TRUE(n.apply(change({{2, 1.0f}}), &opened).empty());
    EXPECT_EQ(opened, "");
}

// The needle states subscribed as ids 3 (left) and 4 (right), beside the site items, with their
// values at the grant (2: the engine holds the site closed).
Granted withStates(float leftEnable, float rightEnable, float leftState = 2.0f, bool rightState = true) {
    Granted g = grants(leftEnable, rightEnable);
    g.subscribed.push_back({3, 12000, 0, 0, bits(leftState), "NEEDLESTATEL"});
    if (rightState) g.subscribed.push_back({4, 12000, 0, 0, bits(2.0f), "NEEDLESTATER"});
    return g;
}

TEST(MannequinNeedle, AStepOnAnUnlockedSensorWaitsUntilTheEngineShowsTheUnlock) {
    NeedleUnlock n;
    const Granted g = withStates(0, 0);
    ASSERT_EQ(n.grant(g.subscribed, g.published, nullptr, nullptr), 4) << "the states are not site items";
    EXPECT_FALSE(n.holds("HW_NEEDLESTATEL")) << "no site opened yet";

    std::string opened;
    std::string shown;
    ASSERT_EQ(n.apply(change({{1, 1.0f}}), &opened, &shown).size(), 1u);
    EXPECT_TRUE(n.holds("HW_NEEDLESTATEL"));
    EXPECT_FALSE(n.holds("HW_NEEDLESTATER")) << "the right site is still closed";
    EXPECT_FALSE(n.holds("HR"));
    // Any state but 3, or 3 on the other side, leaves the left step waiting.
    const struct {
        const char* what;
        std::vector<std::pair<uint32_t, float>> message;
    } notYet[] = {{"closed", {{3, 2.0f}}}, {"following the sensor", {{3, 0.0f}}}, {"the right unlocked", {{4, 3.0f}}}};
    for (const auto& k : notYet) {
        EXPECT_TRUE(n.apply(change(k.message), &opened, &shown).empty()) << k.what;
        EXPECT_TRUE(n.holds("HW_NEEDLESTATEL")) << k.what;
        EXPECT_EQ(shown, "") << k.what;
    }
    n.apply(change({{3, 3.0f}}), &opened, &shown);
    EXPECT_EQ(shown, "L");
    EXPECT_FALSE(n.holds("HW_NEEDLESTATEL"));
    n.apply(change({{3, 3.0f}}), &opened, &shown);
    EXPECT_EQ(shown, "L") << "shown once per unlock";

    // Closed again (no air: state 2, site 0) and opened again in one message whose state entry
    // comes last: the next unlock waits again.
    n.apply(change({{1, 0.0f}, {3, 2.0f}}), &opened, &shown);
    EXPECT_EQ(n.apply(change({{1, 1.0f}, {3, 2.0f}}), &opened, &shown).size(), 1u);
    EXPECT_TRUE(n.holds("HW_NEEDLESTATEL"));
}

TEST(MannequinNeedle, OnlyASiteTheEngineHeldClosedWaits) {
    const struct {
        const char* what;
        float leftState;       // at the grant
        float leftEnable;      // at the grant
        bool rightState;       // the right state granted
        bool leftHeld, rightHeld;  // after the right site opens by a message
    } cases[] = {
        {"left open at the grant, closed: waits", 2.0f, 1.0f, true, true, true},
        {"left open at the grant, following the sensor (0): the engine shows no unlock", 0.0f, 1.0f, true, false,
         true},
        {"left needle in (1): no wait", 1.0f, 1.0f, true, false, true},
        {"the right state not granted: the right side never waits", 2.0f, 1.0f, false, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        NeedleUnlock n;
        const Granted g = withStates(k.leftEnable, 0, k.leftState, k.rightState);
        std::vector<ValueEntry> reports;
        std::string opened;
        ASSERT_EQ(n.grant(g.subscribed, g.published, &reports, &opened), 4);
        EXPECT_EQ(opened, "L");
        EXPECT_EQ(n.apply(change({{2, 1.0f}}), &opened).size(), 1u);
        EXPECT_EQ(opened, "LR");
        EXPECT_EQ(n.holds("HW_NEEDLESTATEL"), k.leftHeld);
        EXPECT_EQ(n.holds("HW_NEEDLESTATER"), k.rightHeld);
    }
    // Without states subscribed at all (an engine that grants none), nothing ever waits.
    NeedleUnlock bare;
    const Granted b = grants(1, 1);
    ASSERT_EQ(bare.grant(b.subscribed, b.published, nullptr, nullptr), 4);
    EXPECT_FALSE(bare.holds("HW_NEEDLESTATEL"));
    EXPECT_FALSE(bare.holds("HW_NEEDLESTATER"));
}

}  // namespace

}  // namespace mannequin_needle_test
