// Timeliness of running patients on the wall clock: N standard adults (1 and 32) run in real
// time on their own schedulers and model threads for 60 s, while a plain thread in the same
// process sleeps to absolute 12 ms deadlines. For both it reports how late each tick started
// against an exact 12 ms grid (median, p99, max, in ms) and, for the patients, how far patient
// time (12 ms per tick run) is behind wall time at the end, per minute. The grid of a patient
// starts at its first scheduled tick, so ticks lost to a late wake-up show as growing lateness.
// Run it on its own: it takes a minute per size and needs the cores it measures.
#include "CRBSModel.h"
#include "ModelCatalog.h"
#include "ModelFactory.h"
#include "ModelScheduler.h"
#include "Models.h"
#include "PatientPhysiology.h"
#include "UCVModel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

using namespace com_kelmo::model;

namespace {

constexpr int64_t kTickNs = 12'000'000;
constexpr int kMaxPatients = 32;

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The start time of every tick of one patient, written by its model thread only.
struct TickLog {
    std::vector<int64_t> startNs;
    std::atomic<size_t> count{0};
};
TickLog g_logs[kMaxPatients];
std::atomic<int> g_nextLog{0};

// The beat source model runs early in every tick of the standard adult; this one also notes
// the time its tick starts, into the log of the patient it was built for (patients are built
// one after the other).
class TimedCRBSModel : public CRBSModel {
public:
    TimedCRBSModel(int32_t uid, const ModelExecutionSpec& execution, TickLog* log_)
        : CRBSModel(uid, execution), log(log_) {}
    void computePhaseA() override {
        if (subStep == 0 && log != nullptr) {
            const size_t n = log->count.load(std::memory_order_relaxed);
            if (n < log->startNs.size()) {
                log->startNs[n] = monotonicNs();
                log->count.store(n + 1, std::memory_order_release);
            }
        }
        CRBSModel::computePhaseA();
    }

private:
    TickLog* log;
};

BaseModel* createTimedCRBS(int32_t uid, const ModelExecutionSpec& execution) {
    const int k = g_nextLog.fetch_add(1);
    return new (std::nothrow) TimedCRBSModel(uid, execution, k < kMaxPatients ? &g_logs[k] : nullptr);
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0.0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void report(benchmark::State& state, const char* prefix, std::vector<double>& lateMs) {
    state.counters[std::string(prefix) + "_late_med_ms"] = percentile(lateMs, 0.5);
    state.counters[std::string(prefix) + "_late_p99_ms"] = percentile(lateMs, 0.99);
    state.counters[std::string(prefix) + "_late_max_ms"] =
        lateMs.empty() ? 0.0 : *std::max_element(lateMs.begin(), lateMs.end());
}

// range(0): patients; range(1): seconds.
void BM_PatientTimeliness(benchmark::State& state) {
    const int patients = static_cast<int>(state.range(0));
    const int64_t runNs = state.range(1) * 1'000'000'000;
    initPhysiologyLibrary();
    setUcvBeatSourceFunctions(nullptr);
    ModelCatalog catalog = *getPhysiologyModelCatalog();
    catalog.create[MODEL_CRBS] = createTimedCRBS;
    setModelCatalog(&catalog);
    const size_t capacity = static_cast<size_t>(runNs / kTickNs) * 2 + 1000;
    for (auto _ : state) {
        g_nextLog = 0;
        for (TickLog& log : g_logs) {
            log.startNs.assign(capacity, 0);
            log.count = 0;
        }
        std::vector<PatientPhysiology*> running;
        for (int i = 0; i < patients; ++i) {
            PatientPhysiology* p = createPatientWithDefaults(0);
            if (p == nullptr || createModelEngine(p, nullptr) != 0) {
                state.SkipWithError("patient not built");
                return;
            }
            running.push_back(p);
        }
        std::vector<int64_t> plainWakes;
        plainWakes.reserve(capacity);
        std::atomic<bool> plainGo{false};
        std::thread plain([&] {
            while (!plainGo.load()) std::this_thread::yield();
            const int64_t start = monotonicNs();
            for (int64_t k = 1; k * kTickNs <= runNs; ++k) {
                const int64_t due = start + k * kTickNs;
                timespec t{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
                }
                plainWakes.push_back(monotonicNs() - due);
            }
        });
        for (PatientPhysiology* p : running) startPatient(p);
        plainGo = true;
        plain.join();  // the minute
        // What the schedulers counted against the wall clock: their timer 0 expiries (patient
        // time as scheduled) and the model ticks run on them.
        double scheduledBehindMs = 0.0, lostTicks = 0.0;
        for (int i = 0; i < patients; ++i) {
            PatientPhysiology* p = running[i];
            SchedulerTimer* timer = modelSchedulerTimer(p->scheduler, MODEL_TIMER_SLOT);
            lockORVAExclusive(&timer->event);
            const int32_t expiries = timer->tickCount;
            unlockORVAExclusive(&timer->event);
            const size_t n = g_logs[i].count.load(std::memory_order_acquire);
            const double wallMs = static_cast<double>(monotonicNs() - g_logs[i].startNs[std::min<size_t>(1, n)]) / 1e6;
            scheduledBehindMs += wallMs - 12.0 * (expiries - 1);
            lostTicks += static_cast<double>(expiries) - static_cast<double>(n > 0 ? n - 1 : 0);
        }
        for (PatientPhysiology* p : running) stopPatient(p);
        for (PatientPhysiology* p : running) destroyPatient(p);

        std::vector<double> patientLate;
        double driftSum = 0.0, driftMax = 0.0;
        for (int i = 0; i < patients; ++i) {
            const TickLog& log = g_logs[i];
            const size_t n = log.count.load(std::memory_order_acquire);
            if (n < 3) continue;
            // Tick 0 is the one the start runs on the caller's thread; the grid starts at the
            // first tick of the model thread.
            const int64_t origin = log.startNs[1];
            for (size_t k = 1; k < n; ++k) {
                patientLate.push_back(static_cast<double>(log.startNs[k] - origin - static_cast<int64_t>(k - 1) * kTickNs) / 1e6);
            }
            // Patient time behind wall time at the last tick, scaled to one minute.
            const double wallMs = static_cast<double>(log.startNs[n - 1] - origin) / 1e6;
            const double behindMs = wallMs - static_cast<double>(n - 2) * 12.0;
            const double perMinute = wallMs > 0.0 ? behindMs * 60000.0 / wallMs : 0.0;
            driftSum += perMinute;
            driftMax = std::max(driftMax, perMinute);
        }
        // PELLAMAR_TIMELINESS_SERIES=<file>: the first patient's lateness per tick, for a plot.
        if (const char* path = std::getenv("PELLAMAR_TIMELINESS_SERIES"); path != nullptr && g_logs[0].count > 2) {
            if (std::FILE* f = std::fopen(path, "w")) {
                const int64_t origin = g_logs[0].startNs[1];
                for (size_t k = 1; k < g_logs[0].count; ++k) {
                    std::fprintf(f, "%.3f %.3f\n", static_cast<double>(g_logs[0].startNs[k] - origin) / 1e6,
                                 static_cast<double>(g_logs[0].startNs[k] - origin - static_cast<int64_t>(k - 1) * kTickNs) / 1e6);
                }
                std::fclose(f);
            }
        }
        std::vector<double> plainLate;
        for (int64_t ns : plainWakes) plainLate.push_back(static_cast<double>(ns) / 1e6);
        report(state, "patient", patientLate);
        report(state, "plain", plainLate);
        state.counters["drift_ms_per_min_mean"] = driftSum / patients;
        state.counters["drift_ms_per_min_max"] = driftMax;
    state.counters["sched_behind_ms_per_min"] = scheduledBehindMs / patients * 60.0 / static_cast<double>(state.range(1));
    state.counters["lost_ticks_per_min"] = lostTicks / patients * 60.0 / static_cast<double>(state.range(1));
    }
    setModelCatalog(nullptr);
}
BENCHMARK(BM_PatientTimeliness)
    ->ArgNames({"patients", "seconds"})
    ->Args({1, 60})
    ->Args({32, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
