// The birthing mechanism carried by the mannequin stand-in: grants map ids to items, change
// messages command it, and each step publishes only the state that changed.
#include "MannequinBirthing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace mannequin;

namespace {

struct Granted {
    std::vector<SubscribeGrant> subscribed;
    std::vector<PublishGrant> published;
    std::map<std::string, uint32_t> subscriptionId;
};

// Subscription ids from 1 (0 is the reset entry), publication ids from 0, as the engine gives them.
Granted grantAll(const BirthingModule& b, float initialTarget) {
    Granted g;
    uint32_t id = 1;
    for (const auto& r : b.subscriptions()) {
        const float value = r.name == "HW_TARGET_FETAL_STATION" ? initialTarget : 0.0f;
        uint32_t word;
        std::memcpy(&word, &value, sizeof word);
        g.subscribed.push_back({id, 12000, 0, 0, word, r.name});
        g.subscriptionId[r.name] = id++;
    }
    id = 0;
    for (const auto& r : b.publications()) g.published.push_back({id++, 12000, 0, 0, r.name});
    return g;
}

std::map<uint32_t, float> byId(const std::vector<ValueEntry>& entries) {
    std::map<uint32_t, float> m;
    for (const auto& e : entries) m[e.id] = e.value();
    return m;
}

TEST(MannequinBirthing, CommandsFromChangeMessagesMoveTheMechanismAndChangesArePublished) {
    BirthingModule b(3.0f, 90.0f);
    ASSERT_EQ(b.subscriptions().size(), 7u);
    ASSERT_EQ(b.publications().size(), 3u);
    const Granted g = grantAll(b, 3.0f);
    // One unknown grant is not counted.
    auto subscribed = g.subscribed;
    subscribed.push_back({99, 12000, 0, 0, 0, "HW_SOMETHING_ELSE"});
    EXPECT_EQ(b.grant(subscribed, g.published), 10);

    // The first step publishes the whole state: station 3, rotation 90, gripped.
    auto first = byId(b.step(0.1f));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FLOAT_EQ(first[0], 3.0f);
    EXPECT_FLOAT_EQ(first[1], 90.0f);
    EXPECT_FLOAT_EQ(first[2], 1.0f);
    EXPECT_TRUE(b.step(0.1f).empty()) << "nothing moved, nothing published";

    // A change message (reset entry first) commands a descent to 5 at 2 units/s.
    b.apply({valueEntry(0, 0.0f), valueEntry(g.subscriptionId.at("HW_TARGET_FETAL_STATION"), 5.0f),
             valueEntry(g.subscriptionId.at("HW_DESCENT_RATE"), 2.0f),
             valueEntry(g.subscriptionId.at("HW_LOWER_STATION"), 24.0f)});
    auto moved = byId(b.step(0.5f));
    ASSERT_EQ(moved.size(), 1u) << "only the station changed";
    EXPECT_FLOAT_EQ(moved[0], 4.0f);
    moved = byId(b.step(5.0f));
    EXPECT_FLOAT_EQ(moved[0], 5.0f) << "never past the target";
    EXPECT_TRUE(b.step(1.0f).empty());

    // An entry of an id the module does not know, or the reset entry's id, commands nothing.
    b.apply({valueEntry(0, 1.0f), valueEntry(99, 20.0f), valueEntry(0, 20.0f)});
    EXPECT_TRUE(b.step(1.0f).empty());

    // A release request opens the grip after the release time (0.3 s).
    b.apply({valueEntry(0, 0.0f), valueEntry(g.subscriptionId.at("HW_RELEASE_BABY"), 1.0f)});
    EXPECT_TRUE(b.step(0.1f).empty());
    auto released = byId(b.step(0.3f));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_FLOAT_EQ(released[2], 0.0f);
}

TEST(MannequinBirthing, SubscriptionValuesAreTheCommandsInForce) {
    BirthingModule b(2.0f, 0.0f);
    Granted g = grantAll(b, 6.0f);
    // A descent rate already commanded when the stand-in subscribed.
    for (auto& s : g.subscribed) {
        const float value = s.name == "HW_DESCENT_RATE" ? 4.0f : s.name == "HW_LOWER_STATION" ? 24.0f : s.value();
        std::memcpy(&s.word, &value, sizeof value);
    }
    ASSERT_EQ(b.grant(g.subscribed, g.published), 10);
    auto state = byId(b.step(0.5f));
    EXPECT_FLOAT_EQ(state[0], 4.0f) << "2 + 4 units/s x 0.5 s";
}

}  // namespace
