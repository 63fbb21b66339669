// Start-up cost of the effect normalisation of a drug master of about 300 drugs (the unit-bolus
// peak search of every record), database time excluded; and one PK step of one drug.
#include "DrugSet.h"
#include "pk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

using namespace com_kelmo::model;

namespace {

// A spread of drug kinetics: fast and slow compartments, quick and slow effect sites, and a few
// records without PK parameters (their search runs the full hour).
std::vector<DrugRecord> drugMaster(int n) {
    std::vector<DrugRecord> drugs(n);
    for (int i = 0; i < n; ++i) {
        DrugRecord& r = drugs[i];
        std::snprintf(r.name, sizeof r.name, "Drug %03d", i);
        std::snprintf(r.name2, sizeof r.name2, "Drug %03d", i);
        r.unitScale = 1000;
        r.volume = 5.0f + static_cast<float>(i % 20);
        if (i % 25 == 0) continue;  // no PK parameters
        r.k1 = 0.1f + 0.02f * static_cast<float>(i % 40);
        r.k2 = r.k1 / 10.0f;
        r.k3 = r.k1 / 100.0f;
        r.a1 = 0.6f;
        r.a2 = 0.3f;
        r.ke0 = (i % 7 == 0) ? 0.0f : 0.05f + 0.05f * static_cast<float>(i % 15);
    }
    return drugs;
}

void BM_NormalizeDrugMaster(benchmark::State& state) {
    const std::vector<DrugRecord> master = drugMaster(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<DrugRecord> drugs = master;
        for (DrugRecord& r : drugs) normalizeDrugEffect(&r);
        benchmark::DoNotOptimize(drugs.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NormalizeDrugMaster)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_AdvancePKState(benchmark::State& state) {
    DrugRecord r = drugMaster(2)[1];
    PKState s{};
    s.c1 = s.c2 = s.c3 = 1.0f;
    s.rate = 0.1f;
    for (auto _ : state) {
        advancePKState(&r, &s, 0.002f);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_AdvancePKState);

}  // namespace
