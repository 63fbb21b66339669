// What a patient's circulation still has to give that the patient's values do not show: the
// gains of fluid given over a duration while another of their fluid was under way (each with its
// own rate and sub-steps left; the first of each fluid runs in the circulation's states, which
// the values carry), and the gains given at once that arrive in the next sub-step. Plain data:
// a snapshot copies it whole and a restore puts it back.
#pragma once

#include "IdentifierIndex.h"

#include <cmath>
#include <cstdint>

namespace com_kelmo::model {

// The most gains of fluid over a duration (crystalloid, colloid, packed cells, whole blood) that
// run at once in one patient, of every fluid together, the ones in the circulation's states
// included: each runs to its end at its own rate beside the others, and one more is refused
// (REFUSED_FLUIDS_UNDER_WAY) until one has ended.
constexpr int32_t MAX_FLUID_GAINS_UNDER_WAY = 32;

struct FluidGainUnderWay {
    int32_t fluid;     // identifier index: CRYSTALLOIDS, COLLOIDS, PRBCI or WBI
    float rate;        // ml/s, over every sub-step left
    double remaining;  // 0.5 ms sub-steps left, counted exactly
};

struct FluidsUnderWay {
    int32_t count;  // gains held in gains[0..count)
    FluidGainUnderWay gains[MAX_FLUID_GAINS_UNDER_WAY];
    // ml given at once, arriving in the next sub-step: crystalloid, colloid, packed cells, whole blood.
    float atOnce[4];
};

// The longest a gain runs: twice 2147483647 sub-steps (the longest duration a command carries).
constexpr double MAX_FLUID_SUBSTEPS = 4294967294.0;

// True when the record is one a circulation can run: a count within the bound, gains of the
// fluids that give with a finite rate of 0 or more and sub-steps within the longest duration,
// and finite volumes at once of 0 or more. A snapshot with any other is refused whole.
inline bool isRunnableFluidsUnderWay(const FluidsUnderWay& f) {
    if (f.count < 0 || f.count > MAX_FLUID_GAINS_UNDER_WAY) return false;
    for (int32_t i = 0; i < f.count; ++i) {
        const FluidGainUnderWay& g = f.gains[i];
        const bool gain = g.fluid == idx::CRYSTALLOIDS || g.fluid == idx::COLLOIDS || g.fluid == idx::PRBCI ||
                          g.fluid == idx::WBI;
        if (!gain || !std::isfinite(g.rate) || g.rate < 0.0f || !(g.remaining >= 0.0 && g.remaining <= MAX_FLUID_SUBSTEPS))
            return false;
    }
    for (float v : f.atOnce)
        if (!std::isfinite(v) || v < 0.0f) return false;
    return true;
}

}  // namespace com_kelmo::model
