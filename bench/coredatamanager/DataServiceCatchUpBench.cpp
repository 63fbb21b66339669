// The data service under load: 32 running patients, each with one application's patient agent
// holding 20 variables published every 120 ms (every 10th tick), for 10 s of wall time. Every
// publication is recorded with the tick count the worker served; afterwards each 120 ms slot
// (a multiple of 10 ticks) of each patient is checked: served by a publication made before the
// next slot began ("on time"), served only later together with the next ("missed": the update
// of that slot never went out on its own), or never ("lost"). "catch_up" counts publications made on a tick that is not itself a multiple of 10:
// the updates a worker that only looks at the tick it wakes on would have skipped.
#include "ModelFactory.h"
#include "Models.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreService.h"
#include "ORVAPatientDataServiceAgent.h"
#include "PatientPhysiology.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace model = com_kelmo::model;

constexpr int kPatients = 32;
constexpr int kSubscriptions = 20;
constexpr int32_t kDivisor = 10;

struct PatientRecord {
    PatientPhysiologyRecord* physiology = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    PatientDataServiceAgent agent;
    std::mutex lock;
    std::vector<int32_t> servedTicks;  // tick count at each cycle that published our variables
};

const char* const kNames[] = {"HR",    "CO",    "BP_SYS", "BP_DIA", "RR",   "CVP_NUM", "SPA",
                              "DPA",   "ART_TEMP", "HEMATOCRIT", "HEMOGLOBIN", "PLETH_ABS", "EXT_MAP",
                              "TVM",   "TVF",   "PLUNG",  "CONSO2", "PACO2N", "HR_FACTOR", "SVR_FACTOR",
                              "RR_FACTOR", "VT_FACTOR", "UV_FACTOR", "PVR_FACTOR", "O2_SETPOINT",
                              "CO2_SETPOINT", "PATIENT_WEIGHT", "PATIENT_HEIGHT"};

int32_t onUpdate(PatientDataServiceAgent* agent, PatientDataController* c) {
    auto* record = static_cast<PatientRecord*>(agent->userData);
    if (record == nullptr || c->changed.empty()) return 0;
    SchedulerTimer* timer = c->timer;
    lockORVAExclusive(&timer->event);
    const int32_t tick = timer->tickCount;
    unlockORVAExclusive(&timer->event);
    std::lock_guard guard(record->lock);
    record->servedTicks.push_back(tick);
    return 0;
}

void dataServiceCatchUp(benchmark::State& state) {
    static const int init = [] {
        model::initPhysiologyLibrary();
        model::installPhysiologyModelCatalog();
        return 0;
    }();
    (void)init;
    ORVACoreDataManager* cdm = allocORVACoreDataManager();
    CoreDataManagerInit settings{0x00050000, 0, 0, 0, 0, nullptr};
    cdmInit(cdm, &settings);
    ORVACoreService cs;
    cs.coreDataManager = cdm;
    CSServiceAgent owner;
    owner.coreService = &cs;
    std::vector<std::unique_ptr<PatientRecord>> records;
    bool ok = true;
    for (int p = 0; p < kPatients && ok; ++p) {
        auto r = std::make_unique<PatientRecord>();
        r->physiology = model::createPatientWithDefaults(0);
        ok = r->physiology != nullptr && model::createModelEngine(r->physiology, nullptr) == 0;
        const int32_t id = ok ? cdmCreatePatient(cdm, r->physiology) : INT_MAX;
        r->patient = cdmFindPatient(cdm, id);
        ok = ok && r->patient != nullptr;
        if (!ok) break;
        const PatientDataServiceAgentInitArgs args{0x00050000, p, PDSA_KIND_APPLICATION, r->patient->slot, id,
                                                   r->patient, 0, 0, 0, 0, 0, 0, &owner};
        ok = initPatientDataServiceAgent(&r->agent, &args) == 0;
        int32_t subscribed = 0;
        for (const char* name : kNames) {
            if (subscribed == kSubscriptions) break;
            int32_t period = kDivisor * 12000;
            const PdcSubscribeRequest request{nullptr, name, &period, nullptr, nullptr};
            if (ok && pdcSubscribeVariable(&r->agent.controller, &request, PDC_TABLE_PUBLICATION) >= 0 &&
                period == kDivisor * 12000) {
                ++subscribed;
            }
        }
        r->agent.userData = r.get();
        setPatientDataServiceAgentUpdateFunc(&r->agent, onUpdate);
        state.counters["subscriptions"] = subscribed;
        records.push_back(std::move(r));
    }
    if (!ok) {
        state.SkipWithError("patients could not be made");
    } else {
        for (auto& r : records) {
            startPatientDataServiceAgent(&r->agent);
            model::startPatient(r->physiology);
        }
        for (auto _ : state) {
            std::this_thread::sleep_for(std::chrono::seconds(10));
        }
        for (auto& r : records) {
            model::stopPatient(r->physiology);
            stopPatientDataServiceAgent(&r->agent);
        }
        int64_t onTime = 0, missed = 0, lost = 0, catchUp = 0;
        for (auto& r : records) {
            std::lock_guard guard(r->lock);
            const std::vector<int32_t>& t = r->servedTicks;
            if (t.size() < 2) continue;
            for (int32_t tick : t) catchUp += tick % kDivisor != 0 ? 1 : 0;
            // Slots strictly between the first and the last publication.
            size_t next = 0;
            for (int32_t slot = (t.front() / kDivisor + 1) * kDivisor; slot <= t.back() - kDivisor; slot += kDivisor) {
                while (next < t.size() && t[next] < slot) ++next;
                if (next == t.size()) ++lost;
                else if (t[next] < slot + kDivisor) ++onTime;
                else ++missed;
            }
        }
        state.counters["slots_on_time"] = static_cast<double>(onTime);
        state.counters["slots_missed"] = static_cast<double>(missed);
        state.counters["slots_lost"] = static_cast<double>(lost);
        state.counters["catch_up"] = static_cast<double>(catchUp);
    }
    for (auto& r : records) releasePatientDataServiceAgent(&r->agent);
    cdmDestroy(cdm);
}

BENCHMARK(dataServiceCatchUp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
