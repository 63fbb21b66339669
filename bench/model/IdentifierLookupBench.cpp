// Identifier look-ups after start-up: what a writer or reader pays to turn a name into a slot.
#include "DataIdentifier.h"
#include "Models.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace com_kelmo::model;

namespace {

// Ten names looked up in turn, so a timing averages over them instead of resting on one name's
// place in the index.
const char* const kExternalNames[] = {"HR", "BP_SYS", "ppO2lung", "PATIENT_WEIGHT", "L_LUNG_VOL",
                                      "SACOMPLIANCE_FACTOR", "vla", "GASAN_CO2", "RR", "PATIENT_CREATOR"};
constexpr size_t kNameCount = sizeof kExternalNames / sizeof kExternalNames[0];

// The static local runs the initialisation once, at the first call; later benchmarks only test the
// stored result. A failure aborts, since look-ups in a library that did not start would give
// meaningless timings.
void ensureLibrary() {
    static const int result = initPhysiologyLibrary();
    if (result != 0) std::abort();
}

void BM_FindIdentifierIndex(benchmark::State& state) {
    ensureLibrary();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findIdentifierIndex(kExternalNames[i]));
        // Wraps from 9 back to 0; this small step is part of the measured time.
        i = (i + 1) % kNameCount;
    }
}
BENCHMARK(BM_FindIdentifierIndex);

void BM_GetIdentifierModelInfo(benchmark::State& state) {
    ensureLibrary();
    size_t i = 0;
    // Only receives the output; its value is not read here.
    int32_t period = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(getIdentifierModelInfo(kExternalNames[i], &period));
        i = (i + 1) % kNameCount;
    }
}
BENCHMARK(BM_GetIdentifierModelInfo);

void BM_FindPatientIdentifierByAlias(benchmark::State& state) {
    ensureLibrary();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findPatientIdentifierByAlias(3, kExternalNames[i]));
        i = (i + 1) % kNameCount;
    }
}
BENCHMARK(BM_FindPatientIdentifierByAlias);

}  // namespace

