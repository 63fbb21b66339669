// What a patient's circulation still has to give or take that the patient's values do not show:
// the administrations of fluid over a duration given while another of their fluid was under way
// (each with its own rate and sub-steps left; the first of each fluid runs in the circulation's
// states, which the values carry), and the gains and losses given at once that arrive in the next
// sub-step. Plain data: a snapshot copies it whole and a restore puts it back.
#pragma once

#include "IdentifierIndex.h"

#include <cmath>
#include <cstdint>

namespace com_kelmo::model {

// The most administrations of fluid over a duration (gains: crystalloid, colloid, packed cells,
// whole blood; losses: blood loss, fluid loss) that run at once in one patient, of every fluid
// together, gains and losses alike, the ones in the circulation's states included: each runs to
// its end at its own rate beside the others, and one more is refused (REFUSED_FLUIDS_UNDER_WAY)
// until one has ended.
constexpr int32_t MAX_FLUIDS_UNDER_WAY = 32;

struct FluidUnderWay {
    int32_t fluid;     // identifier index: CRYSTALLOIDS, COLLOIDS, PRBCI, WBI (gains), BL, FLUIDLOSS (losses)
    float rate;        // ml/s given (a gain) or taken (a loss), over every sub-step left; 0 or more
    double remaining;  // 0.5 ms sub-steps left, counted exactly
};

// The slots of FluidsUnderWay::atOnce.
enum FluidAtOnceSlot : int32_t {
    AT_ONCE_CRYSTALLOID = 0,
    AT_ONCE_COLLOID = 1,
    AT_ONCE_PACKED_CELLS = 2,
    AT_ONCE_WHOLE_BLOOD = 3,
    AT_ONCE_BLOOD_LOSS = 4,
    AT_ONCE_FLUID_LOSS = 5,
    AT_ONCE_SLOTS = 6,
};

struct FluidsUnderWay {
    int32_t count;  // administrations held in items[0..count)
    FluidUnderWay items[MAX_FLUIDS_UNDER_WAY];
    // ml given or taken at once, arriving in the next sub-step (FluidAtOnceSlot): 0 or more each.
    float atOnce[AT_ONCE_SLOTS];
};

// The longest an administration runs: twice 2147483647 sub-steps (the longest duration a command
// carries).
constexpr double MAX_FLUID_SUBSTEPS = 4294967294.0;

// True when the record is one a circulation can run: a count within the bound, administrations of
// the fluids with a finite rate of 0 or more and sub-steps within the longest duration, and finite
// volumes at once of 0 or more. A snapshot with any other is refused whole.
inline bool isRunnableFluidsUnderWay(const FluidsUnderWay& f) {
    if (f.count < 0 || f.count > MAX_FLUIDS_UNDER_WAY) return false;
    for (int32_t i = 0; i < f.count; ++i) {
        const FluidUnderWay& g = f.items[i];
        const bool fluid = g.fluid == idx::CRYSTALLOIDS || g.fluid == idx::COLLOIDS || g.fluid == idx::PRBCI ||
                           g.fluid == idx::WBI || g.fluid == idx::BL || g.fluid == idx::FLUIDLOSS;
        if (!fluid || !std::isfinite(g.rate) || g.rate < 0.0f || !(g.remaining >= 0.0 && g.remaining <= MAX_FLUID_SUBSTEPS))
            return false;
    }
    for (float v : f.atOnce)
        if (!std::isfinite(v) || v < 0.0f) return false;
    return true;
}

}  // namespace com_kelmo::model
