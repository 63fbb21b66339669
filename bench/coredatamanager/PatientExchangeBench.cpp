// One 12 ms tick of a patient's variable exchange: the output thread's read pass and the input
// thread's write pass over 300 read and 100 write subscriptions spread over the update groups,
// on a real physiology engine (not running: the benchmark supplies the tick numbers).
#include "ModelFactory.h"
#include "Models.h"
#include "ORVACoreDataManager.h"
#include "PatientPhysiology.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_allocations{0};

}  // namespace

// Counts every allocation made through operator new in this program.
void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

void exchangePerTick(benchmark::State& state) {
    namespace model = com_kelmo::model;
    static const int init = [] {
        model::initPhysiologyLibrary();
        model::installPhysiologyModelCatalog();
        return 0;
    }();
    (void)init;
    ORVACoreDataManager* cdm = allocORVACoreDataManager();
    CoreDataManagerInit settings{0x00050000, 0, 0, 0, 0, nullptr};
    cdmInit(cdm, &settings);
    PatientPhysiologyRecord* physiology = model::createPatientWithDefaults(0);
    model::createModelEngine(physiology, nullptr);
    const int32_t id = cdmCreatePatient(cdm, physiology);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    if (patient == nullptr) {
        state.SkipWithError("no patient");
        return;
    }
    // Physiology-bound variables in table order; the first 300 readable ones are read and the
    // first 100 writable ones written, cycling through the nine periodic groups.
    int32_t reads = 0, writes = 0;
    for (int32_t slot = 0; slot < cdmCountVariables(cdm) && (reads < 300 || writes < 100); ++slot) {
        VariableRecord* v = cdmGetVariableRecord(cdm, slot);
        const char* name = v->identifier.row->name;
        CdmSubscriptionRecord* entry = cdmFindDataSubscription(cdm, name);
        if (entry == nullptr || entry->code < 0) continue;
        int32_t period = kPatientUpdatePeriods[static_cast<size_t>(1 + reads % 9)];
        if (reads < 300 && cmpSubscribeVariable(patient, name, PATIENT_TABLE_READ, &period) == 0) ++reads;
        period = kPatientUpdatePeriods[static_cast<size_t>(1 + writes % 9)];
        if (writes < 100 && v->identifier.row->kind == 2 &&
            cmpSubscribeVariable(patient, name, PATIENT_TABLE_WRITE, &period) == 0) {
            ++writes;
        }
    }
    uint32_t tick = 0;
    const int64_t allocationsBefore = g_allocations.load();
    // allDue 1: every tick is a multiple of every divisor (6,000 ticks = 72 s): the worst tick.
    const uint32_t step = state.range(0) == 1 ? 6000u : 1u;
    for (auto _ : state) {
        tick += step;
        cmpExchangeValues(&patient->variables.write, patient, 1, tick);
        cmpExchangeValues(&patient->variables.read, patient, 0, tick);
    }
    const int64_t allocations = g_allocations.load() - allocationsBefore;
    state.counters["reads"] = reads;
    state.counters["writes"] = writes;
    state.counters["allocationsPerTick"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(tick / step ? tick / step : 1));
    cdmDestroy(cdm);
}

}  // namespace

BENCHMARK(exchangePerTick)->Arg(0)->Arg(1)->ArgName("allDue")->Unit(benchmark::kMicrosecond);
