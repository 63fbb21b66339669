// The patient data controller's publication pass over 200 subscribed variables (50 tested every
// 12 ms, 150 every 120 ms, a tenth of them changing per tick), and the number of ticks from a
// CHANGE by handle until the value is in the physiology's exchange block. A real physiology
// engine, not running: the benchmark supplies the tick numbers.
#include "ModelFactory.h"
#include "Models.h"
#include "ORVACoreDataManager.h"
#include "ORVAPatientDataController.h"
#include "PatientPhysiology.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <vector>

namespace {

namespace model = com_kelmo::model;

struct Setup {
    ORVACoreDataManager* cdm = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    PatientDataController pdc;
    bool ok = false;

    Setup() {
        static const int init = [] {
            model::initPhysiologyLibrary();
            model::installPhysiologyModelCatalog();
            return 0;
        }();
        (void)init;
        cdm = allocORVACoreDataManager();
        CoreDataManagerInit settings{0x00050000, 0, 0, 0, 0, nullptr};
        cdmInit(cdm, &settings);
        physiology = model::createPatientWithDefaults(0);
        model::createModelEngine(physiology, nullptr);
        patient = cdmFindPatient(cdm, cdmCreatePatient(cdm, physiology));
        if (patient == nullptr) return;
        const PdcInitRecord record{0x00050000, 12000, patient->timer, patient, &patient->dataChange, nullptr, 0};
        ok = pdcInit(&pdc, &record) == 0;
    }
    ~Setup() {
        pdcRelease(&pdc);
        cdmDestroy(cdm);
    }
};

void publishPass200(benchmark::State& state) {
    Setup s;
    if (!s.ok) {
        state.SkipWithError("no patient");
        return;
    }
    std::vector<int32_t> indexes;
    for (int32_t slot = 0; slot < cdmCountVariables(s.cdm) && indexes.size() < 200; ++slot) {
        const char* name = cdmGetVariableRecord(s.cdm, slot)->identifier.row->name;
        CdmSubscriptionRecord* entry = cdmFindDataSubscription(s.cdm, name);
        if (entry == nullptr || entry->code < 0 || entry->common.period > 120000) continue;
        int32_t period = indexes.size() < 50 ? -12000 : -120000;
        const PdcSubscribeRequest request{nullptr, name, &period, nullptr, nullptr};
        if (pdcSubscribeVariable(&s.pdc, &request, PDC_TABLE_PUBLICATION) < 0) continue;
        indexes.push_back(cmpFindVariableIndex(s.patient, name));
    }
    if (indexes.size() < 200) {
        state.SkipWithError("fewer than 200 variables");
        return;
    }
    // range 0: consecutive ticks; 1: only ticks on which both groups are due.
    const uint32_t step = state.range(0) == 1 ? 10u : 1u;
    uint32_t tick = 0;
    float value = 1.0f;
    size_t published = 0;
    for (auto _ : state) {
        tick += step;
        value += 1.0f;
        for (size_t i = tick % 10; i < indexes.size(); i += 10) {
            cmpStoreValues(s.patient, 1, &indexes[i], &value, -1);
        }
        pdcPublishPass(&s.pdc, static_cast<int32_t>(tick));
        published += s.pdc.changed.size();
    }
    state.counters["publishedPerPass"] =
        benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
}
BENCHMARK(publishPass200)->ArgName("allDue")->Arg(0)->Arg(1);

// Ticks from a CHANGE of a 12 ms control variable to its value in the physiology (target: at
// most 2 at speed 1). Each tick runs the agent's apply pass, then the patient's write exchange.
void changeLatencyTicks(benchmark::State& state) {
    Setup s;
    if (!s.ok) {
        state.SkipWithError("no patient");
        return;
    }
    int32_t period = 12000;
    const PdcSubscribeRequest request{nullptr, "CO", &period, nullptr, nullptr};
    const int32_t handle = pdcSubscribeVariable(&s.pdc, &request, PDC_TABLE_CONTROL);
    uint32_t code = static_cast<uint32_t>(cdmFindDataSubscription(s.cdm, "CO")->code);
    uint32_t tick = 0;
    float target = 3.0f;
    int64_t worst = 0;
    int64_t total = 0;
    for (auto _ : state) {
        target += 0.25f;
        pdcApplyVariable(&s.pdc, handle, VARIABLE_CONTROL_CHANGE, target);
        int64_t ticks = 0;
        float seen = 0.0f;
        do {
            ++tick;
            ++ticks;
            pdcApplyPass(&s.pdc, static_cast<int32_t>(tick));
            cmpExchangeValues(&s.patient->variables.write, s.patient, 1, tick);
            model::readPatientValue(s.physiology, code, &seen);
        } while (seen != target && ticks < 100);
        worst = std::max(worst, ticks);
        total += ticks;
    }
    state.counters["worstTicks"] = static_cast<double>(worst);
    state.counters["meanTicks"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(changeLatencyTicks);

}  // namespace
