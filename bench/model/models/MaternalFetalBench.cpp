// Per-tick cost of the labour model and the CTG model (both 12 ms, one sub-step), alone and with
// the labour model's signals fed to the CTG as the engine would; the four fetal models alone; and
// one 12 ms tick of the whole maternal-fetal patient (type 3, 24 models) beside the standard
// adult (type 0, 18 models), both opened from a stored profile and run on their engines.
#include "ANSModel.h"
#include "CTGModel.h"
#include "HEMODYNModel.h"
#include "LAModel.h"
#include "MIModel.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ORVAArray.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"
#include "RGTModel.h"
#include "UCVModel.h"

#include <benchmark/benchmark.h>

#include <cstring>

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

// The fetal circulation (12 sub-steps), gas transport, autonomic control (12 sub-steps) and
// myocardial oxygen models, one tick each, fed each other's outputs as the engine would.
void BM_FetalModelsTick(benchmark::State& state) {
    orvaSrand(1);
    HEMODYNModel circulation{17, ModelExecutionSpec{12, 1}};
    RGTModel gases{18, ModelExecutionSpec{1, 1}};
    ANSModel autonomic{19, ModelExecutionSpec{12, 1}};
    MIModel myocardium{20, ModelExecutionSpec{1, 1}};
    HEMODYNModel::StateData& s = circulation.stateData;
    s.VLA_S.value = 7.72f;
    s.VLV_S.value = 6.14f;
    s.VAA_S.value = 15.08f;
    s.VAD_S.value = 15.64f;
    s.VMYO_S.value = 4.32f;
    s.VBR_S.value = 14.9f;
    s.VUB_S.value = 22.35f;
    s.VLB_S.value = 39.0f;
    s.VPL_S.value = 148.5f;
    s.VSVC_S.value = 10.5f;
    s.VIVC_S.value = 31.1f;
    s.VRA_S.value = 11.1f;
    s.VRV_S.value = 8.7f;
    s.VPA_S.value = 31.5f;
    s.VLUNG_S.value = 17.45f;
    s.VPV_S.value = 21.9f;
    s.VPLM_S.value = 280.7f;
    for (auto _ : state) {
        for (BaseModel* m : {static_cast<BaseModel*>(&circulation), static_cast<BaseModel*>(&gases),
                             static_cast<BaseModel*>(&autonomic), static_cast<BaseModel*>(&myocardium)}) {
            m->runPhaseA();
            m->runPhaseB();
            while (m->getSubStep() != 0) {
                m->runPhaseA();
                m->runPhaseB();
            }
        }
        circulation.inputData.HP_F.value = autonomic.outputData.HP_F.value;
        circulation.inputData.HRSYNC_F.value = static_cast<float>(autonomic.outputData.HRSYNC_F.value);
        autonomic.inputData.MPAA_F.value = circulation.outputData.MPAA_F.value;
        myocardium.inputData.HRSYNC_F.value = autonomic.outputData.HRSYNC_F.value;
        benchmark::DoNotOptimize(gases.outputData.PHAD_F.value);
    }
}
BENCHMARK(BM_FetalModelsTick);

// One engine tick of a whole patient of the given type after a simulated minute of settling.
void BM_WholePatientTick(benchmark::State& state) {
    initPhysiologyLibrary();
    setUcvBeatSourceFunctions(nullptr);
    orvaSrand(1);
    const int32_t type = static_cast<int32_t>(state.range(0));
    const ModelCatalog catalog = *getPhysiologyModelCatalog();
    ORVAArray profile{};
    initORVAArrayOf<ProfileVariable>(&profile, 1, 1);
    ProfileVariable weight{};
    std::strcpy(weight.name, "PATIENT_WEIGHT");
    weight.value = 70.0f;
    profile.insert(&profile, -1, &weight);
    PatientPhysiology* patient = createPatientFromValues(type, &profile);
    freeORVAArray(&profile);
    if (patient == nullptr) {
        state.SkipWithError("no patient");
        return;
    }
    ModelEngine* engine = new ModelEngine(patient, &catalog);
    patient->engine = engine;  // released with the patient
    engine->buildModels();
    engine->initializeAllModels();
    for (int i = 0; i < 5000; ++i) engine->runTick();
    for (auto _ : state) {
        engine->runTick();
    }
    state.counters["models"] = static_cast<double>(engine->getModels().size());
    destroyPatient(patient);
    setUcvBeatSourceFunctions(nullptr);
}
BENCHMARK(BM_WholePatientTick)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
