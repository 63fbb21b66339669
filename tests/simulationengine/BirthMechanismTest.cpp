// The birthing mechanism stand-in: motion toward the targets at the commanded rates inside the
// limits, and the grip.
#include "BirthMechanism.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct Motion {
    const char* what;
    float station, rotation;
    BirthMechanismCommand command;
    float seconds;
    float expectStation, expectRotation;
};

}  // namespace

TEST(BirthMechanism, MovesTowardTheTargetsInsideTheLimits) {
    const Motion cases[] = {
        {"descends at the rate", 5.0f, 0.0f, {10.0f, 0.0f, 0.5f, 0.0f, -99.0f, 99.0f, 0.0f}, 2.0f, 6.0f, 0.0f},
        {"stops at the target", 5.0f, 0.0f, {5.5f, 0.0f, 0.5f, 0.0f, -99.0f, 99.0f, 0.0f}, 4.0f, 5.5f, 0.0f},
        {"stops at the lower limit", 5.0f, 0.0f, {10.0f, 0.0f, 1.0f, 0.0f, -99.0f, 6.5f, 0.0f}, 4.0f, 6.5f, 0.0f},
        {"a rate away from the target moves nothing", 5.0f, 0.0f, {10.0f, 0.0f, -1.0f, 0.0f, -99.0f, 99.0f, 0.0f},
         2.0f, 5.0f, 0.0f},
        {"retracts to the upper limit", 19.0f, 0.0f, {10.0f, 0.0f, -0.8f, 0.0f, 17.5f, 99.0f, 0.0f}, 4.0f, 17.5f, 0.0f},
        {"rate limited to 4 units/s", 0.0f, 0.0f, {24.0f, 0.0f, 100.0f, 0.0f, -99.0f, 99.0f, 0.0f}, 1.0f, 4.0f, 0.0f},
        {"never past the carriage's end", 23.0f, 0.0f, {30.0f, 0.0f, 4.0f, 0.0f, -99.0f, 99.0f, 0.0f}, 1.0f, 24.0f,
         0.0f},
        {"turns down toward the target", 0.0f, 225.0f, {0.0f, 180.0f, 0.0f, -10.0f, -99.0f, 99.0f, 0.0f}, 2.0f, 0.0f,
         205.0f},
        {"stops turning at the target", 0.0f, 225.0f, {0.0f, 180.0f, 0.0f, -35.0f, -99.0f, 99.0f, 0.0f}, 5.0f, 0.0f,
         180.0f},
        {"turns up through 360", 0.0f, 350.0f, {0.0f, 20.0f, 0.0f, 20.0f, -99.0f, 99.0f, 0.0f}, 1.0f, 0.0f, 10.0f},
        {"turn rate limited to 35", 0.0f, 180.0f, {0.0f, 270.0f, 0.0f, 90.0f, -99.0f, 99.0f, 0.0f}, 1.0f, 0.0f,
         215.0f},
        {"a target behind the turn is not chased", 0.0f, 180.0f, {0.0f, 170.0f, 0.0f, 20.0f, -99.0f, 99.0f, 0.0f},
         1.0f, 0.0f, 180.0f},
    };
    for (const Motion& c : cases) {
        BirthMechanism m;
        initBirthMechanism(&m, nullptr);
        loadBirthMechanismBaby(&m, c.station, c.rotation);
        m.command = c.command;
        for (int i = 0; i < int(c.seconds * 10.0f + 0.5f); ++i) stepBirthMechanism(&m, 0.1f);
        EXPECT_NEAR(m.station, c.expectStation, 1e-3f) << c.what;
        EXPECT_NEAR(m.rotation, c.expectRotation, 1e-3f) << c.what;
    }
}

TEST(BirthMechanism, ItemsInAndOutAndTheGrip) {
    BirthMechanism m;
    BirthMechanismLimits limits;
    limits.releaseSeconds = 0.5f;
    initBirthMechanism(&m, &limits);
    EXPECT_FALSE(m.gripped) << "no baby loaded";
    loadBirthMechanismBaby(&m, 3.8f, 225.0f);
    EXPECT_EQ(setBirthMechanismItem(&m, "HW_TARGET_FETAL_STATION", 10.0f), 0);
    EXPECT_EQ(setBirthMechanismItem(&m, "HW_DESCENT_RATE", 0.2f), 0);
    EXPECT_EQ(setBirthMechanismItem(&m, "HW_DESCENT_RATE", std::nanf("")), 0);
    EXPECT_EQ(m.command.descentRate, 0.2f) << "a value that is not finite is ignored";
    EXPECT_EQ(setBirthMechanismItem(&m, "HW_FETAL_STATION", 1.0f), -1) << "a state item is not a command";
    stepBirthMechanism(&m, std::nanf(""));
    stepBirthMechanism(&m, -1.0f);
    EXPECT_EQ(m.station, 3.8f);
    stepBirthMechanism(&m, 1.0f);
    EXPECT_NEAR(m.station, 4.0f, 1e-5f);

    BirthMechanismItem items[3];
    ASSERT_EQ(getBirthMechanismItems(&m, items, 3), 3);
    EXPECT_STREQ(items[0].name, "HW_FETAL_STATION");
    EXPECT_STREQ(items[1].name, "HW_FETAL_ROTATION");
    EXPECT_EQ(items[1].value, 225.0f);
    EXPECT_STREQ(items[2].name, "HW_BABY_GRIPPED");
    EXPECT_EQ(items[2].value, 1.0f);

    // A release request opens the grip after the release time; a withdrawn request restarts it.
    setBirthMechanismItem(&m, "HW_RELEASE_BABY", 1.0f);
    for (int i = 0; i < 3; ++i) stepBirthMechanism(&m, 0.1f);
    setBirthMechanismItem(&m, "HW_RELEASE_BABY", 0.0f);
    stepBirthMechanism(&m, 0.1f);
    setBirthMechanismItem(&m, "HW_RELEASE_BABY", 1.0f);
    for (int i = 0; i < 4; ++i) stepBirthMechanism(&m, 0.1f);
    EXPECT_TRUE(m.gripped);
    stepBirthMechanism(&m, 0.1f);
    EXPECT_FALSE(m.gripped);
    // Released stays released, also without the request, until a baby is loaded again.
    setBirthMechanismItem(&m, "HW_RELEASE_BABY", 0.0f);
    stepBirthMechanism(&m, 1.0f);
    EXPECT_FALSE(m.gripped);
    loadBirthMechanismBaby(&m, 0.0f, 0.0f);
    EXPECT_TRUE(m.gripped);
}
