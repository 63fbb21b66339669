/*
 * Moves a carriage's station and rotation toward commanded targets in caller-timed steps and
 * reports the result as named items. Commands are set by name and stay in force until overwritten,
 * so one setting acts on every later step. Each step reads them with the limits and updates the
 * state that the item getter copies out. Initialise first, because that resets commands and state
 * alike; loading a baby afterwards leaves the commands as they are.
 */
#include "BirthMechanism.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Order matters: setBirthMechanismItem pairs each name with the command field at the same index.
const char* const kInputs[BIRTH_MECHANISM_INPUT_COUNT] = {
    "HW_TARGET_FETAL_STATION", "HW_TARGET_FETAL_ROTATION", "HW_DESCENT_RATE", "HW_ROTATION_RATE",
    "HW_UPPER_STATION",        "HW_LOWER_STATION",         "HW_RELEASE_BABY"};
const char* const kOutputs[BIRTH_MECHANISM_OUTPUT_COUNT] = {"HW_FETAL_STATION", "HW_FETAL_ROTATION",
                                                            "HW_BABY_GRIPPED"};

// Into [0, 360).
float normalize(float a) {
    a = std::fmod(a, 360.0f);
    if (a < 0.0f) a += 360.0f;
    // Adding 360 to a tiny negative remainder can round to exactly 360, which must become 0 to
    // stay in range.
    return a >= 360.0f ? 0.0f : a;
}

// a - b brought into (-180, 180].
float difference(float a, float b) {
    // For a = 350 and b = 10 the raw 340 becomes -20, the short way round.
    const float d = normalize(a - b);
    return d > 180.0f ? d - 360.0f : d;
}

float clampMagnitude(float v, float limit) { return std::max(-limit, std::min(limit, v)); }

}  // namespace

const char* const* birthMechanismInputNames() { return kInputs; }
const char* const* birthMechanismOutputNames() { return kOutputs; }

void initBirthMechanism(BirthMechanism* m, const BirthMechanismLimits* limits) {
    if (m == nullptr) return;
    *m = BirthMechanism{};
    if (limits != nullptr) m->limits = *limits;
}

void loadBirthMechanismBaby(BirthMechanism* m, float station, float rotation) {
    if (m == nullptr) return;
    if (std::isfinite(station)) m->station = std::max(m->limits.minStation, std::min(m->limits.maxStation, station));
    if (std::isfinite(rotation)) m->rotation = normalize(rotation);
    // Clearing the elapsed time gives a new baby the full release time even if a release request
    // is still held.
    m->gripped = true;
    m->releaseElapsed = 0.0f;
}

int setBirthMechanismItem(BirthMechanism* m, const char* name, float value) {
    if (m == nullptr || name == nullptr) return -1;
    float* fields[BIRTH_MECHANISM_INPUT_COUNT] = {&m->command.targetStation, &m->command.targetRotation,
                                                  &m->command.descentRate,   &m->command.rotationRate,
                                                  &m->command.upperStation,  &m->command.lowerStation,
                                                  &m->command.releaseBaby};
    for (int32_t i = 0; i < BIRTH_MECHANISM_INPUT_COUNT; ++i) {
        if (std::strcmp(name, kInputs[i]) != 0) continue;
        // A non-finite value is dropped, yet the known name still returns 0.
        if (std::isfinite(value)) *fields[i] = value;
        return 0;
    }
    return -1;
}

void stepBirthMechanism(BirthMechanism* m, float dt) {
    if (m == nullptr || !std::isfinite(dt) || dt <= 0.0f) return;
    const BirthMechanismCommand& c = m->command;

    // Station: toward the target in the rate's direction, stopped by the limit on that side.
    const float rate = clampMagnitude(c.descentRate, m->limits.maxDescentRate);
    if (rate > 0.0f) {
        // The nearest bound wins. A station already past it stays put rather than being pulled
        // back.
        const float stop = std::min({c.targetStation, c.lowerStation, m->limits.maxStation});
        if (m->station < stop) m->station = std::min(stop, m->station + dt * rate);
    } else if (rate < 0.0f) {
        const float stop = std::max({c.targetStation, c.upperStation, m->limits.minStation});
        if (m->station > stop) m->station = std::max(stop, m->station + dt * rate);
    }

    // Rotation: a positive rate turns toward increasing angles, a negative one toward decreasing
    // ones; a target less than 90 degrees behind the direction of turn is not chased round.
    const float turn = clampMagnitude(c.rotationRate, m->limits.maxRotationRate);
    float d = difference(normalize(c.targetRotation), m->rotation);
    if (turn > 0.0f) {
        // From 200 toward 80, d is -120 and becomes 240, the long way round; toward 150, d is -50
        // and nothing turns.
        if (d < -90.0f) d += 360.0f;
        if (d > 0.0f) m->rotation = normalize(m->rotation + std::min(dt * turn, d));
    } else if (turn < 0.0f) {
        if (d > 90.0f) d -= 360.0f;
        // Both operands are negative, so max picks the smaller move and prevents overshoot.
        if (d < 0.0f) m->rotation = normalize(m->rotation + std::max(dt * turn, d));
    }

    // Grip: a held release request opens it after the release time.
    if (c.releaseBaby != 0.0f && m->gripped) {
        m->releaseElapsed += dt;
        if (m->releaseElapsed >= m->limits.releaseSeconds) m->gripped = false;
    } else if (c.releaseBaby == 0.0f) {
        // Dropping the request early discards the time held so far; an open grip stays open.
        m->releaseElapsed = 0.0f;
    }
}

int32_t getBirthMechanismItems(const BirthMechanism* m, BirthMechanismItem* out, int32_t capacity) {
    if (m == nullptr || out == nullptr || capacity <= 0) return 0;
    const float values[BIRTH_MECHANISM_OUTPUT_COUNT] = {m->station, m->rotation, m->gripped ? 1.0f : 0.0f};
    const int32_t n = std::min(capacity, BIRTH_MECHANISM_OUTPUT_COUNT);
    for (int32_t i = 0; i < n; ++i) out[i] = {kOutputs[i], values[i]};
    return n;
}
