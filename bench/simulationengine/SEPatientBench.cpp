// The simulation-engine patient's 12 ms work: one publication tick collecting the changed items
// of a publication list (the engine's own changes, under the store's and the list's locks) into
// the reused batch. No core service is attached, so the figure is the collection alone.
#include "ORVASimulationEngine.h"

#include <benchmark/benchmark.h>

namespace {

void PublicationTick(benchmark::State& state) {
    const int32_t published = static_cast<int32_t>(state.range(0));
    const int32_t changing = static_cast<int32_t>(state.range(1));
    ORVASimulationEngine* engine = allocORVASimulationEngine();
    ORVASimulationEngineInit init{1, 0, nullptr, {}};
    if (initORVASimulationEngine(engine, &init) != 0) {
        state.SkipWithError("engine init failed");
        return;
    }
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(engine);
    for (int32_t i = 0; i < published; ++i) addSEPatientPublication(sep, i, i);
    setSEPatientAttachment(sep, 0x00010003, 0x11000000);
    float value = 0.0f;
    for (auto _ : state) {
        value += 1.0f;
        for (int32_t i = 0; i < changing; ++i) {
            const int32_t id = (i * 7) % published;
            writeSEPatientItems(sep, 1, &id, &value, SEP_ORIGIN_ENGINE);
        }
        benchmark::DoNotOptimize(sePatientPublicationTick(sep));
    }
    state.counters["batch"] = static_cast<double>(sep->updateBatch.count);
    releaseORVASimulationEngine(engine);
}
BENCHMARK(PublicationTick)->Args({200, 0})->Args({200, 20})->Args({500, 100});

}  // namespace
