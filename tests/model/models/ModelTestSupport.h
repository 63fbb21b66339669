// Shared helpers of the physiology model tests: the library tables and one engine tick of a
// lone model (phase A and phase B for every sub-step, as the engine runs a due model).
#pragma once

#include "BaseModel.h"
#include "Models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace modeltest {

inline void initLibraryOnce() {
    static const int result = com_kelmo::model::initPhysiologyLibrary();
    ASSERT_EQ(result, 0);
}

inline void runTick(com_kelmo::model::BaseModel& model) {
    model.runPhaseA();
    model.runPhaseB();
    while (model.getSubStep() != 0) {
        model.runPhaseA();
        model.runPhaseB();
    }
}

// The baseline a clinician reads off a CTG trace's samples (beats/min): the mean of the samples
// less than 15 beats/min from it (accelerations and decelerations left out), found from the
// densest 5 beats/min band, which the flat stretches between decelerations make (not a mean or
// median that decelerations drag down). 0 for no samples.
inline float readTraceBaseline(const std::vector<float>& v) {
    if (v.empty()) return 0.0f;
    int count[256] = {};
    for (float x : v) ++count[std::clamp(static_cast<int>(std::lround(x)), 0, 254)];
    int best = 0, bestCount = -1;
    for (int b = 2; b < 253; ++b) {
        int n = 0;
        for (int k = b - 2; k <= b + 2; ++k) n += count[k];
        if (n > bestCount) {
            bestCount = n;
            best = b;
        }
    }
    float base = static_cast<float>(best);
    for (int pass = 0; pass < 5; ++pass) {
        double sum = 0.0;
        int n = 0;
        for (float x : v) {
            if (std::fabs(x - base) < 15.0f) {
                sum += x;
                ++n;
            }
        }
        if (n == 0) break;
        base = static_cast<float>(sum / n);
    }
    return base;
}

}  // namespace modeltest
