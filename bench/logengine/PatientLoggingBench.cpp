// Patient logging under load, against the private database server (source scripts/db.sh and
// call pellamar_db_start <dir> first): 32 logged patients, each producing in one second of
// patient time four CTG samples, ten neck-traction samples and a vital-sign row, and a
// physiology record every five seconds. One iteration delivers one such second to every
// patient and runs the worker's 50 rounds of that second back to back.
//
//   rows_produced    rows per second of patient time (32 x 3.2)
//   rows_written/s   rows written per second of wall time
//   sim_s/wall_s     seconds of patient time logged per second of wall time: at 1 or more the
//                    log engine keeps up with 32 running patients
#include "DbConnection.h"
#include "ORVALogEngine.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int32_t kPatients = 32;
constexpr int32_t kFirstPatient = 0x00050010;

// The core service as the patient manager uses it: sessions with a value array and ids granted
// per name.
struct BenchLink : LogEngineCoreLink {
    std::map<std::string, int32_t> ids;
    std::map<int32_t, std::unique_ptr<std::atomic<float>[]>> sessions;
    int32_t next = 1;
    int32_t coreServiceId() override { return 0x00050000; }
    int32_t addGateway(const ComponentGatewayRecord&) override { return 7; }
    int deliver(int32_t, XServiceMessage*, const std::vector<AddressBlock>&, std::vector<LogDeliveryResult>*) override {
        return 0;
    }
    int patients(int32_t, std::vector<LEGSPatientEntry>* out) override {
        out->clear();
        return 0;
    }
    int32_t openPatientSession(ORVALogEngine*, int32_t, int32_t count, std::atomic<float>** values) override {
        auto array = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(count));
        *values = array.get();
        sessions[next] = std::move(array);
        return next++;
    }
    int closePatientSession(int32_t handle) override { return sessions.erase(handle) == 1 ? 0 : -1; }
    int subscribeVariables(int32_t, int32_t, const std::vector<LogVariableRequest>& requests,
                           std::vector<LogVariableResult>* results) override {
        results->clear();
        for (const LogVariableRequest& r : requests) {
            const std::string name(r.name, strnlen(r.name, sizeof r.name));
            auto [it, added] = ids.emplace(name, static_cast<int32_t>(ids.size()));
            LogVariableResult result{};
            result.id = it->second;
            result.period = r.period;
            results->push_back(result);
        }
        return 0;
    }
};

void BM_ThirtyTwoPatientsPerSecondOfPatientTime(benchmark::State& state) {
    db_setSimulatorType(nullptr, 17);
    if (!db_testDatabase(17)) {
        state.SkipWithError("no database server (start it with scripts/db.sh)");
        return;
    }
    ORVALogEngine* engine = allocORVALogEngine();
    const LogEngineSettings settings{0x00050000, 0x00050000, 5000};
    auto ownedLink = std::make_unique<BenchLink>();
    BenchLink* link = ownedLink.get();
    if (initORVALogEngine(engine, &settings) != 0 || attachORVALogEngineCoreService(engine, std::move(ownedLink)) != 0) {
        state.SkipWithError("engine not initialised");
        return;
    }
    // The generator's own queue is drained by its thread, here every 50 ms.
    getLogEngineGenerator(engine)->roundPauseMs.store(50);
    startORVALogGenerator(getLogEngineGenerator(engine));
    ORVALogEnginePatient* m = getLogEnginePatientManager(engine);
    m->writeUsage = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m->lock);
        for (int32_t i = 0; i < kPatients; ++i) addLogEnginePatient(m, kFirstPatient + i);
    }
    auto id = [link](const char* name) { return link->ids.at(name); };
    const int32_t time = id("PATIENT_TIME"), clock = id("CTG_CLK"), fhr = id("CTG_FHR"), vsClock = id("CTG_VSCLK"),
                  systolic = id("CTG_VSSYS"), ntClock = id("NECKT_CLOCK"), force = id("NECKT_FORCE");
    int64_t second = 0;
    int64_t produced = 0;
    const int64_t lostBefore = m->lostRecords.load();
    for (auto _ : state) {
        ++second;
        for (int32_t i = 0; i < kPatients; ++i) {
            const int32_t p = kFirstPatient + i;
            onLogEngineVariableUpdate(engine, p, time, 0, float(second * 1000));
            for (int q = 0; q < 4; ++q) {
                onLogEngineVariableUpdate(engine, p, clock, 0, float(second * 4 + q));
                onLogEngineVariableUpdate(engine, p, fhr, 0, float(130 + q));
            }
            onLogEngineVariableUpdate(engine, p, systolic, 0, float(110 + second % 10));
            onLogEngineVariableUpdate(engine, p, vsClock, 0, float(second));
            for (int t = 0; t < 10; ++t) {
                onLogEngineVariableUpdate(engine, p, ntClock, 0, float(second * 10 + t));
                onLogEngineVariableUpdate(engine, p, force, 0, float(t));
            }
        }
        // one CTG, one vital-sign and one neck-traction row per patient, a physiology record
        // every fifth second (the first second's rows open their buffers only)
        if (second > 1) produced += kPatients * 3 + (second % 5 == 0 ? kPatients : 0);
        for (int round = 0; round < 50; ++round) runLogEnginePatientRound(m, 0);
    }
    state.counters["rows_produced"] = kPatients * 3.2;
    state.counters["rows_written/s"] = benchmark::Counter(double(produced), benchmark::Counter::kIsRate);
    state.counters["sim_s/wall_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["lost"] = double(m->lostRecords.load() - lostBefore);
    releaseLogEnginePatientManager(m);
    stopORVALogGenerator(getLogEngineGenerator(engine));
}
BENCHMARK(BM_ThirtyTwoPatientsPerSecondOfPatientTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
