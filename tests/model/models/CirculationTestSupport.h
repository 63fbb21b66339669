// Shared pieces of the circulation tests: the library tables, one engine tick of a lone model,
// beat-type functions standing in for the beat source model's, and a circulation harness that
// runs the circulation, cardiovascular control, myocardial oxygen and thermodilution models
// together the way the standard wiring links them, with a sinus-rhythm beat driver in place of
// the cardiac rhythm and beat source models (HR follows THR as the rhythm model's rhythm 0 does).
#pragma once

#include "BaseModel.h"
#include "MOBModel.h"
#include "Models.h"
#include "PDCCModel.h"
#include "TCOModel.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace circulationtest {

using namespace com_kelmo::model;

inline void initLibraryOnce() {
    static const int result = initPhysiologyLibrary();
    ASSERT_EQ(result, 0);
}

// One engine tick of a lone model: phase A and phase B for every sub-step.
inline void runTick(BaseModel& model) {
    do {
        model.runPhaseA();
        model.runPhaseB();
    } while (model.getSubStep() != 0);
}

// Beat types of sinus rhythm: atrial type 0 (contraction 96 ms), ventricular type 17; type 20
// has a duration but no contraction.
inline float testBeatDuration(int type, float) { return type == 0 ? 96.0f : 0.0f; }
inline float testContractionFactor(int type) { return type == 20 || type > 55 ? 0.0f : 1.0f; }
inline const UcvBeatSourceFunctions kTestBeatFunctions{testBeatDuration, testContractionFactor};

inline void installBeatFunctions() { setUcvBeatSourceFunctions(&kTestBeatFunctions); }

// Sinus rhythm: an atrial beat every 60000 / HR ms, conduction 24 ms into it, the ventricular
// beat 132 ms later; times in ms as the beat source publishes them.
struct BeatDriver {
    float aTime = 0, aPeriod = 0, avTime = -1, vTime = -1, vPeriod = 0;

    void feed(UCVModel::InputData& in, float hr) const {
        in.ABEAT.value = 0;
        in.VBEAT.value = 17;
        in.ABEATTIME.value = aTime;
        in.ABEATPERIOD.value = aPeriod;
        in.VBEATTIME.value = vTime;
        in.VBEATPERIOD.value = vPeriod;
        in.VBEATRATE.value = hr;
        in.HR.value = hr;
    }
    void advance(float hr) {
        aPeriod += 12;
        if (aTime >= 0) aTime += 12;
        if (aPeriod >= 60000.0f / hr) {
            aTime = 0;
            aPeriod = 0;
        }
        if (aTime > 96) aTime = -1;
        if (aTime == 24) avTime = 0;
        if (avTime >= 0) avTime += 12;
        vPeriod += 12;
        if (vTime >= 0) vTime += 12;
        if (avTime >= 132) {
            avTime = -1;
            vTime = 0;
            vPeriod = 0;
        }
        if (vTime > ucvSystolicDuration(17, hr)) vTime = -1;
    }
};

class CirculationHarness {
public:
    CirculationHarness() {
        installBeatFunctions();
        ucv.initialize();
        pdcc.initialize();
        mob.initialize();
        tco.initialize();
    }

    // One 12 ms tick in the engine's order: the per-beat models when their group is due
    // (control, then the rhythm's HR), the circulation, the 120 ms thermodilution.
    void tick() {
        if (beatGroupTime <= 0.0f) {
            pdcc.inputData.MAP.value = ucv.outputData.MAP.value;
            pdcc.runPhaseA();
            pdcc.runPhaseB();
            hr = fixedHr > 0 ? fixedHr : std::clamp(pdcc.outputData.THR.value, 30.0f, 220.0f);
            mob.inputData.DCOPP.value = ucv.outputData.DCOPP.value;
            mob.inputData.CO.value = ucv.outputData.CO.value;
            mob.inputData.MAP.value = ucv.outputData.MAP.value;
            mob.inputData.HR.value = hr;
            mob.runPhaseA();
            mob.runPhaseB();
            beatGroupTime += 60.0f / hr * 1000.0f;
            ++beats;
        }
        beatGroupTime -= 12.0f;
        UCVModel::InputData& in = ucv.inputData;
        beat.feed(in, hr);
        in.SART.value = pdcc.outputData.SART.value;
        in.PART.value = pdcc.outputData.PART.value;
        in.VUV.value = pdcc.outputData.VUV.value;
        in.CONT.value = pdcc.outputData.CONT.value;
        in.HRCLK.value = static_cast<float>(pdcc.outputData.HRCLK.value);
        runTick(ucv);
        beat.advance(hr);
        if (ticks % 10 == 0) {
            tco.inputData.CO.value = ucv.outputData.CO.value;
            tco.runPhaseA();
            tco.runPhaseB();
        }
        ++ticks;
    }
    void run(float seconds) {
        const long n = std::lround(seconds / 0.012f);
        for (long i = 0; i < n; ++i) tick();
    }

    UCVModel ucv{13, ModelExecutionSpec{24, 1}};
    PDCCModel pdcc{6, ModelExecutionSpec{1, 4}};
    MOBModel mob{14, ModelExecutionSpec{1, 4}};
    TCOModel tco{18, ModelExecutionSpec{1, 2}};
    BeatDriver beat;
    float hr = 72.0f;
    float fixedHr = 0.0f;  // > 0: the rhythm holds this rate (an instructor HR)
    float beatGroupTime = 0.0f;
    long ticks = 0;
    long beats = 0;
};

}  // namespace circulationtest
