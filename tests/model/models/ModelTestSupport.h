// Shared helpers of the physiology model tests: the library tables and one engine tick of a
// lone model (phase A and phase B for every sub-step, as the engine runs a due model).
#pragma once

#include "BaseModel.h"
#include "Models.h"

#include <gtest/gtest.h>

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

}  // namespace modeltest
