// The whole standard adult (18 models, the PK model included) on its model engine: the cost of
// one 12 ms tick (mean and 99th percentile over ten simulated minutes), how many simulated
// minutes one CPU second computes and how often a steady tick (after the first ten) allocates;
// and the tick of the three gas models alone.
#include "CRBSModel.h"
#include "CRECGModel.h"
#include "CRRHYModel.h"
#include "DAGModel.h"
#include "DRGModel.h"
#include "ICPModel.h"
#include "LCWMModel.h"
#include "MOBModel.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelWiring.h"
#include "NEUROLOGYModel.h"
#include "PDCBModel.h"
#include "PDCCModel.h"
#include "PDNMBModel.h"
#include "PGEModel.h"
#include "PKModel.h"
#include "PatientPhysiology.h"
#include "RRMPGModel.h"
#include "RRWPCModel.h"
#include "TCOModel.h"
#include "UCVModel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

// Every allocation of this program is counted, so the benchmark can report those of the ticks.
namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The replacements pair malloc with free; the compiler cannot see that operator new is one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace com_kelmo::model;

namespace {

constexpr int kTenMinutes = 50000;  // 12 ms ticks
constexpr int kSettlingTicks = 10;  // a new patient's first ticks fill its caches

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One iteration = ten simulated minutes of a fresh standard adult, each tick timed.
void BM_StandardAdultTenMinutes(benchmark::State& state) {
    initPhysiologyLibrary();
    setUcvBeatSourceFunctions(nullptr);  // the beat source model's own functions
    const ModelCatalog catalog = *getPhysiologyModelCatalog();
    std::vector<double> tickUs(kTenMinutes);
    double sumUs = 0.0;
    double p99Us = 0.0;
    double cpu = 0.0;
    uint64_t steadyAllocations = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PatientPhysiology* patient = createPatientWithDefaults(0);
        ModelEngine* engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        state.ResumeTiming();
        const double cpuStart = cpuSeconds();
        uint64_t allocationsAfterStart = 0;
        for (int i = 0; i < kTenMinutes; ++i) {
            if (i == kSettlingTicks) allocationsAfterStart = g_allocations.load(std::memory_order_relaxed);
            const auto t0 = std::chrono::steady_clock::now();
            engine->runTick();
            const auto t1 = std::chrono::steady_clock::now();
            tickUs[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
        }
        cpu += cpuSeconds() - cpuStart;
        steadyAllocations += g_allocations.load(std::memory_order_relaxed) - allocationsAfterStart;
        state.PauseTiming();
        for (double us : tickUs) sumUs += us;
        std::nth_element(tickUs.begin(), tickUs.begin() + kTenMinutes * 99 / 100, tickUs.end());
        p99Us += tickUs[kTenMinutes * 99 / 100];
        ++runs;
        destroyPatient(patient);
        state.ResumeTiming();
    }
    state.counters["tick_mean_us"] = sumUs / (static_cast<double>(runs) * kTenMinutes);
    state.counters["tick_p99_us"] = p99Us / runs;
    state.counters["sim_min_per_cpu_s"] = 10.0 * runs / cpu;
    state.counters["steady_allocs_per_tick"] =
        static_cast<double>(steadyAllocations) / (static_cast<double>(runs) * (kTenMinutes - kSettlingTicks));
    setUcvBeatSourceFunctions(nullptr);
}
BENCHMARK(BM_StandardAdultTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

// Gas exchange, blood gases and agent uptake alone, breathing a fixed flow pattern.
void BM_GasModelsTick(benchmark::State& state) {
    initPhysiologyLibrary();
    PGEModel lungs{15, ModelExecutionSpec{1, 1}};
    DRGModel blood{3, ModelExecutionSpec{1, 1}};
    DAGModel agents{4, ModelExecutionSpec{1, 1}};
    lungs.initialize();
    lungs.inputData.FIISO.value = 1.0f;
    int tick = 0;
    for (auto _ : state) {
        const float flow = (tick++ % 500) < 175 ? 150.0f : -100.0f;  // ml/s per lung, 6 s breaths
        lungs.inputData.FAL.value = flow;
        lungs.inputData.FAR.value = flow;
        for (BaseModel* m : {static_cast<BaseModel*>(&lungs), static_cast<BaseModel*>(&blood),
                             static_cast<BaseModel*>(&agents)}) {
            m->runPhaseA();
            m->runPhaseB();
        }
        blood.inputData.PAO2.value = lungs.outputData.PAO2.value;
        blood.inputData.PACO2.value = lungs.outputData.PACO2.value;
        agents.inputData.PAISO.value = lungs.outputData.PAISO.value;
        lungs.inputData.PVPO2.value = blood.outputData.PVPO2.value;
        lungs.inputData.PVPCO2.value = blood.outputData.PVPCO2.value;
        lungs.inputData.PVPISOFLURANE.value = agents.outputData.PVPISOFLURANE.value;
        benchmark::DoNotOptimize(blood.stateData.PAPO2_S.value);
    }
}
BENCHMARK(BM_GasModelsTick);

}  // namespace
