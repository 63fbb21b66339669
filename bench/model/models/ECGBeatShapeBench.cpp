// Cost of the beat shapes: one sample of a ventricular and an atrial shape, and one shape built
// by the factory (the ECG model builds one per beat and chamber).
#include "ECGBeatAmplitude.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace com_kelmo::model;

namespace {

void sampleShape(benchmark::State& state, int type) {
    std::unique_ptr<ECGBeatAmplitude> shape(createBeatShape(type, 72.0f));
    float leads[ECG_LEAD_COUNT] = {};
    int n = 0;
    for (auto _ : state) {
        shape->addNextSample(leads);
        benchmark::DoNotOptimize(leads);
        if (++n == 60) {  // stay within the beat: replay it from time 0
            shape.reset(createBeatShape(type, 72.0f));
            n = 0;
        }
    }
}

void BM_AddNextSampleVentricular(benchmark::State& state) { sampleShape(state, 17); }
void BM_AddNextSampleAtrial(benchmark::State& state) { sampleShape(state, 0); }

void BM_CreateBeatShape17(benchmark::State& state) {
    const float hr = static_cast<float>(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<ECGBeatAmplitude> shape(createBeatShape(17, hr));
        benchmark::DoNotOptimize(shape.get());
    }
}

void BM_BeatDurationLookupHit(benchmark::State& state) {
    beatDurationLookup(17, 72.0f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(beatDurationLookup(17, 72.0f));
    }
}

}  // namespace

BENCHMARK(BM_AddNextSampleVentricular);
BENCHMARK(BM_AddNextSampleAtrial);
BENCHMARK(BM_CreateBeatShape17)->Arg(60)->Arg(72)->Arg(150);
BENCHMARK(BM_BeatDurationLookupHit);
