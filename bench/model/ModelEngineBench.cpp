// The engine's own cost per 12 ms tick (imports, publishes, phase driving) with the 24 models of
// a maternal-fetal patient in their real groups and sub-steps and with their real block sizes;
// the models' own computation is trivial here. And the value batches of the patient interface,
// per value, for batches of 100 and of all 1227 slots.
#include "../../tests/model/TestModels.h"

#include "ModelEngine.h"
#include "Models.h"
#include "PatientPhysiology.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace com_kelmo::model;

namespace {

struct Row {
    int32_t uid, type, subSteps, group;
};

// UID, model type, sub-steps per tick and execution group of the maternal-fetal patient.
const Row MATERNAL_FETAL[24] = {
    {1, 1, 1, 1},   {2, 2, 1, 1},   {3, 9, 1, 1},    {4, 10, 1, 1},  {5, 11, 1, 2},  {6, 15, 1, 4},
    {7, 14, 1, 3},  {8, 13, 1, 3},  {9, 3, 1, 4},    {10, 6, 1, 3},  {11, 7, 1, 1},  {12, 12, 1, 1},
    {13, 0, 24, 1}, {14, 4, 1, 4},  {15, 8, 1, 1},   {16, 22, 1, 1}, {17, 18, 12, 1}, {18, 19, 1, 1},
    {19, 20, 12, 1}, {20, 21, 1, 1}, {21, 23, 1, 1}, {22, 16, 40, 2}, {23, 17, 1, 2}, {24, 5, 1, 2},
};

void wireMaternalFetalShape(ModelEngine* engine, int32_t) {
    for (const Row& r : MATERNAL_FETAL) {
        engine->registerModel(r.type, r.uid, ModelExecutionSpec{r.subSteps, r.group});
    }
    // Three links per model: two published outputs of other models and one outside value.
    static const char* const SOURCES[] = {"HR", "MAP", "PAPCO2", "SAO2", "VAL", "RRATE", "CII", "THR"};
    for (const Row& r : MATERNAL_FETAL) {
        engine->connectModelData(r.uid, "IN_0", 0, SOURCES[r.uid % 8], 0);
        engine->connectModelData(r.uid, "IN_1", 0, SOURCES[(r.uid + 3) % 8], 1);
        engine->connectExternalData(r.uid, "IN_2", "PEEP", 0);
    }
    engine->registerExecutionGroup(new FixedExecutionGroup(1, 12));
    engine->registerExecutionGroup(new FixedExecutionGroup(2, 120));
    engine->addVariableExecutionGroup(3, 10, "RRATE");
    engine->addVariableExecutionGroup(4, 9, "HP");
}

void BM_EngineTick24Models(benchmark::State& state) {
    initPhysiologyLibrary();
    ModelCatalog catalog = testmodels::shapedCatalog();
    catalog.wireModels = wireMaternalFetalShape;
    setModelCatalog(&catalog);
    PatientPhysiology* p = createPatientWithDefaults(3);
    createModelEngine(p, nullptr);
    p->engine->initializeAllModels();
    uint32_t peep = getIdentifierBlockCode(findPatientIdentifierByName(3, "PEEP")->index);
    float value = 5.0f;
    ValueBatch outside{1, &peep, nullptr, &value, nullptr};
    for (auto _ : state) {
        writePatientValues(p, &outside);  // one dirty global block per tick
        p->engine->runTick();
    }
    state.counters["models"] = static_cast<double>(p->engine->getModels().size());
    destroyPatient(p);
    setModelCatalog(nullptr);
}
BENCHMARK(BM_EngineTick24Models);

struct BatchFixture {
    explicit BatchFixture(int32_t n) : codes(n), values(n, 1.0f) {
        initPhysiologyLibrary();
        patient = createPatientWithDefaults(0);
        for (int32_t i = 0; i < n; ++i) {
            int32_t index = n == PATIENT_VALUE_COUNT ? i : 1 + (i * 12) % (PATIENT_VALUE_COUNT - 1);
            IdentifierCode code = getIdentifierBlockCode(index);
            codes[i] = code == NO_IDENTIFIER_CODE ? static_cast<uint32_t>(index) : code;
        }
        batch = ValueBatch{n, codes.data(), nullptr, values.data(), nullptr};
    }
    ~BatchFixture() { destroyPatient(patient); }
    PatientPhysiology* patient = nullptr;
    std::vector<uint32_t> codes;
    std::vector<float> values;
    ValueBatch batch{};
};

void BM_ReadPatientValues(benchmark::State& state) {
    BatchFixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        readPatientValues(f.patient, &f.batch);
        benchmark::DoNotOptimize(f.values.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadPatientValues)->Arg(100)->Arg(PATIENT_VALUE_COUNT);

void BM_WritePatientValues(benchmark::State& state) {
    BatchFixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        writePatientValues(f.patient, &f.batch);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WritePatientValues)->Arg(100)->Arg(PATIENT_VALUE_COUNT);

}  // namespace
