// Per-tick cost of the labour model and the CTG model (both 12 ms, one sub-step), alone and with
// the labour model's signals fed to the CTG as the engine would.
#include "CTGModel.h"
#include "LAModel.h"
#include "ORVATime.h"

#include <benchmark/benchmark.h>

using namespace com_kelmo::model;

namespace {

void runTick(BaseModel& model) {
    model.runPhaseA();
    model.runPhaseB();
}

void BM_LabourTick(benchmark::State& state) {
    orvaSrand(1);
    LAModel labour{16, ModelExecutionSpec{1, 1}};
    for (auto _ : state) {
        runTick(labour);
        benchmark::DoNotOptimize(labour.outputData.IUP_F.value);
    }
}
BENCHMARK(BM_LabourTick);

void BM_CtgTick(benchmark::State& state) {
    orvaSrand(1);
    CTGModel ctg{21, ModelExecutionSpec{1, 1}};
    ctg.inputData.MHR_PROBE.value = 1;
    ctg.inputData.FHR_PROBE_SIGNAL_LOST.value = 20.0f;
    for (auto _ : state) {
        runTick(ctg);
        benchmark::DoNotOptimize(ctg.outputData.CTG_FHR.value);
    }
}
BENCHMARK(BM_CtgTick);

void BM_LabourAndCtgTick(benchmark::State& state) {
    orvaSrand(1);
    LAModel labour{16, ModelExecutionSpec{1, 1}};
    CTGModel ctg{21, ModelExecutionSpec{1, 1}};
    for (auto _ : state) {
        runTick(labour);
        ctg.inputData.IUP_F.setFromFloat(labour.outputData.IUP_F.value);
        ctg.inputData.TUA_F.setFromFloat(labour.outputData.TUA_F.value);
        runTick(ctg);
        benchmark::DoNotOptimize(ctg.outputData.CTG_UA.value);
    }
}
BENCHMARK(BM_LabourAndCtgTick);

}  // namespace
