// The birthing mechanism of the maternal-fetal mannequin: a carriage that holds the baby and moves
// it down the birth canal (station, mechanism-station units 0 to 24) and turns it (rotation,
// degrees in [0, 360)), commanded by the delivery control through SE items:
//   in   HW_TARGET_FETAL_STATION, HW_TARGET_FETAL_ROTATION, HW_DESCENT_RATE (units/s, signed),
//        HW_ROTATION_RATE (degrees/s, signed), HW_UPPER_STATION, HW_LOWER_STATION, HW_RELEASE_BABY
//   out  HW_FETAL_STATION, HW_FETAL_ROTATION, HW_BABY_GRIPPED
// The station moves at the commanded rate toward the target, only in the rate's direction, and
// never past the target, the limit on that side (lower limit going down, upper going up) or the
// carriage's own range; the rotation turns the same way toward its target angle. A release
// request opens the grip after the release time; the grip closes again only when a baby is loaded.
//
// No clock and no network: the caller advances the mechanism with stepBirthMechanism(dt). Values
// that are not finite are ignored (the previous value stays). Not thread-safe: one owner.
#pragma once

#include <cstdint>

struct BirthMechanismLimits {
    float maxDescentRate = 4.0f;    // units/s
    float maxRotationRate = 35.0f;  // degrees/s
    float minStation = 0.0f;
    float maxStation = 24.0f;
    float releaseSeconds = 0.3f;    // from the request to an open grip
};

struct BirthMechanismCommand {
    float targetStation = 0.0f;
    float targetRotation = 0.0f;
    float descentRate = 0.0f;
    float rotationRate = 0.0f;
    float upperStation = -99.0f;
    float lowerStation = 99.0f;
    float releaseBaby = 0.0f;
};

struct BirthMechanism {
    BirthMechanismLimits limits;
    BirthMechanismCommand command;
    float station = 0.0f;
    float rotation = 0.0f;
    bool gripped = false;
    float releaseElapsed = 0.0f;  // seconds the current release request has been held
};

struct BirthMechanismItem {
    const char* name;
    float value;
};

constexpr int32_t BIRTH_MECHANISM_INPUT_COUNT = 7;
constexpr int32_t BIRTH_MECHANISM_OUTPUT_COUNT = 3;

// The item names the mechanism reads (commands) and writes (state), in a fixed order.
const char* const* birthMechanismInputNames();
const char* const* birthMechanismOutputNames();

void initBirthMechanism(BirthMechanism* m, const BirthMechanismLimits* limits);
// A baby is placed in the carriage at this station and rotation and gripped.
void loadBirthMechanismBaby(BirthMechanism* m, float station, float rotation);
// One command item by name: 0 when the name is a command item, -1 otherwise (or null arguments).
int setBirthMechanismItem(BirthMechanism* m, const char* name, float value);
// Moves the mechanism on by dtSeconds (below 0 or not finite: nothing moves).
void stepBirthMechanism(BirthMechanism* m, float dtSeconds);
// The three state items in output-name order; returns the count written (at most `capacity`).
int32_t getBirthMechanismItems(const BirthMechanism* m, BirthMechanismItem* out, int32_t capacity);
