// Cost of one circulation tick (24 sub-steps of 0.5 ms) of a beating heart, with and without the
// assist device, and of the per-beat control and ischaemia models.
#include "MOBModel.h"
#include "Models.h"
#include "PDCCModel.h"
#include "UCVModel.h"

#include <benchmark/benchmark.h>

using namespace com_kelmo::model;

namespace {

// Only type 0 has a duration, 96 ms, matching the window in which circulationTick gives an atrial
// beat time.
float beatDuration(int type, float) { return type == 0 ? 96.0f : 0.0f; }
float contractionFactor(int type) { return type > 55 ? 0.0f : 1.0f; }
const UcvBeatSourceFunctions kBeatFunctions{beatDuration, contractionFactor};

// The sub-step count is 0 both before the first and after the last sub-step, so the test must come
// last. With 24 sub-steps this runs 24 pairs of phases, A before B.
void runTick(BaseModel& model) {
    do {
        model.runPhaseA();
        model.runPhaseB();
    } while (model.getSubStep() != 0);
}

// Sinus rhythm at 72/min: a ventricular beat every 833 ms, an atrial one 156 ms before it.
void circulationTick(benchmark::State& state, bool assistDevice) {
    initPhysiologyLibrary();
    setUcvBeatSourceFunctions(&kBeatFunctions);
    UCVModel ucv{13, ModelExecutionSpec{24, 1}};
    ucv.initialize();
    if (assistDevice) {
        ucv.inputData.VAD_TYPE.value = 1;
        ucv.inputData.VAD_RPM.value = 9000;
        ucv.inputData.VAD_POSITION.value = 4;
    }
    // Type 17 is not above 55, so contractionFactor gives it full strength, 1.
    ucv.inputData.VBEAT.value = 17;
    float t = 0.0f;
    int clock = 0;
    for (auto _ : state) {
        // Time since the ventricular beat, negative before it. At t = 144 it is -12: the beat time
        // is -1 (no beat) and the period runs on from the previous beat, 821. At t = 156 both are
        // 0.
        const float inBeat = t - 156.0f;
        ucv.inputData.ABEATTIME.value = t <= 96.0f ? t : -1.0f;
        ucv.inputData.ABEATPERIOD.value = t;
        ucv.inputData.VBEATTIME.value = inBeat >= 0.0f && inBeat <= 372.0f ? inBeat : -1.0f;
        ucv.inputData.VBEATPERIOD.value = inBeat >= 0.0f ? inBeat : inBeat + 833.0f;
        ucv.inputData.HRCLK.value = static_cast<float>(clock);
        runTick(ucv);
        t += 12.0f;
        // t runs from 0 to 828 in 70 ticks; 840 starts the next beat and advances the beat clock,
        // which wraps after 511.
        if (t >= 833.0f) {
            t = 0.0f;
            clock = (clock + 1) % 512;
        }
        benchmark::DoNotOptimize(ucv.outputData.ARTLINE.value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CirculationTick(benchmark::State& state) { circulationTick(state, false); }
void BM_CirculationTickWithAssistDevice(benchmark::State& state) { circulationTick(state, true); }

void BM_ControlAndIschaemiaBeat(benchmark::State& state) {
    PDCCModel pdcc{6, ModelExecutionSpec{1, 4}};
    MOBModel mob{14, ModelExecutionSpec{1, 4}};
    float map = 70.0f;
    for (auto _ : state) {
        pdcc.inputData.MAP.value = map;
        pdcc.runPhaseA();
        pdcc.runPhaseB();
        mob.inputData.MAP.value = map;
        mob.runPhaseA();
        mob.runPhaseB();
        // Sweeps 70 to 110.5 in steps of 0.5, then restarts, so the input changes on every pass.
        map = map > 110.0f ? 70.0f : map + 0.5f;
        benchmark::DoNotOptimize(mob.outputData.CII.value);
    }
}

}  // namespace

BENCHMARK(BM_CirculationTick);
BENCHMARK(BM_CirculationTickWithAssistDevice);
BENCHMARK(BM_ControlAndIschaemiaBeat);
// Defines main, so no other file linked into this program may define one.
BENCHMARK_MAIN();
