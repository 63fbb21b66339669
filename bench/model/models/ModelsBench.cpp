// Per-tick cost of the intracranial pressure model (40 sub-steps of 3 ms per 120 ms tick) and
// of the 12 ms respiratory models (muscle pressure and lung mechanics).
#include "ICPModel.h"
#include "LCWMModel.h"
#include "RRMPGModel.h"

#include <benchmark/benchmark.h>

using namespace com_kelmo::model;

namespace {

void runTick(BaseModel& model) {
    model.runPhaseA();
    model.runPhaseB();
    while (model.getSubStep() != 0) {
        model.runPhaseA();
        model.runPhaseB();
    }
}

void BM_IcpTick(benchmark::State& state) {
    ICPModel model{16, ModelExecutionSpec{40, 2}};
    for (auto _ : state) {
        runTick(model);
        benchmark::DoNotOptimize(model.stateData.PIC_S.value);
    }
}
BENCHMARK(BM_IcpTick);

void BM_MuscleAndLungTick(benchmark::State& state) {
    RRMPGModel muscles{11, ModelExecutionSpec{1, 1}};
    LCWMModel lungs{12, ModelExecutionSpec{1, 1}};
    muscles.inputData.RRCLK.value = 0;
    int ticks = 0;
    for (auto _ : state) {
        if (++ticks % 455 == 0) muscles.inputData.RRCLK.value = (muscles.inputData.RRCLK.value + 1) % 512;
        runTick(muscles);
        lungs.inputData.PMUS.value = muscles.outputData.PMUS.value;
        runTick(lungs);
        benchmark::DoNotOptimize(lungs.stateData.VAL_S.value);
    }
}
BENCHMARK(BM_MuscleAndLungTick);

}  // namespace

