// One 12 ms tick of the ECG model, and of the beat source, rhythm and ECG models together, on a
// default patient in sinus rhythm (a shape built per beat and chamber included).
#include "CRBSModel.h"
#include "CRECGModel.h"
#include "CRRHYModel.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelExecutionGroup.h"
#include "Models.h"
#include "PatientPhysiology.h"

#include <benchmark/benchmark.h>

using namespace com_kelmo::model;

namespace {

void BM_CRECGTick(benchmark::State& state) {
    initPhysiologyLibrary();
    PatientPhysiology* patient = createPatientWithDefaults(0);
    CRECGModel ecg(2, ModelExecutionSpec{1, 1});
    ecg.attachPatient(patient);
    ecg.initialize();
    int t = 0;
    for (auto _ : state) {
        // Beat times as the beat source gives them at 72/min: atrial start, ventricle 156 ms on.
        const int phase = (t % 69) * 12;
        ecg.inputData.ABEATTIME.value = phase == 0 ? 0.0f : static_cast<float>(phase);
        ecg.inputData.VBEATTIME.value = phase == 156 ? 0.0f : static_cast<float>(phase - 156);
        ecg.computePhaseA();
        benchmark::DoNotOptimize(ecg.outputData.ECGII.value);
        ++t;
    }
    destroyPatient(patient);
}

void BM_HeartEngineTick(benchmark::State& state) {
    initPhysiologyLibrary();
    ModelCatalog catalog{};
    catalog.create[MODEL_CRBS] = createCRBSModel;
    catalog.create[MODEL_CRECG] = createCRECGModel;
    catalog.create[MODEL_CRRHY] = createCRRHYModel;
    PatientPhysiology* patient = createPatientWithDefaults(0);
    auto* engine = new ModelEngine(patient, &catalog);
    patient->engine = engine;
    engine->registerExecutionGroup(new FixedExecutionGroup(1, 12));
    engine->registerModel(MODEL_CRBS, 1, ModelExecutionSpec{1, 1});
    engine->registerModel(MODEL_CRECG, 2, ModelExecutionSpec{1, 1});
    engine->registerModel(MODEL_CRRHY, 9, ModelExecutionSpec{1, 4});
    engine->addVariableExecutionGroup(4, 9, "HP");
    engine->connectModelData(1, "RHYTHM", 9, "RHYTHM", 1);
    engine->connectModelData(1, "HR", 9, "HR", 1);
    for (const char* name : {"ABEAT", "VBEAT", "ABEATTIME", "VBEATTIME"}) {
        engine->connectModelData(2, name, 1, name, 0);
    }
    engine->connectModelData(2, "HR", 9, "HR", 0);
    engine->buildModels();
    engine->initializeAllModels();
    static_cast<CRRHYModel*>(engine->findModel(9))->inputData.CII.value = 1.0f;
    for (auto _ : state) {
        engine->runTick();
    }
    destroyPatient(patient);
}

}  // namespace

BENCHMARK(BM_CRECGTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartEngineTick)->Unit(benchmark::kMicrosecond);
