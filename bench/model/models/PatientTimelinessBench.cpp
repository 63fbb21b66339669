// Timeliness of running patients on the wall clock: N standard adults (1 and 32) run in real
// time on their own schedulers and model threads for 60 s, while a plain thread in the same
// process sleeps to absolute 12 ms deadlines. For both it reports how late each tick started
// against an exact 12 ms grid (median, p99, max, in ms) and, for the patients, how far patient
// time (12 ms per tick run) falls behind wall time per minute: the drift is the median lateness
// of the last 5 s of ticks less that of the first 5 s, scaled to a minute, so that it shows time
// lost for good and not how late one tick happened to be; the lateness of the last tick alone is
// reported apart (last_tick_late_*).
//
// A patient's grid starts where its scheduler armed (its first expiry of the 12 ms timer), not
// at the first tick its model thread ran: a first tick that is late, or an expiry the model
// thread missed, is then counted instead of moving the grid. The model thread's tick j (j >= 0)
// is due at arm + 50 us + j * 12 ms (the first expiry falls 50 us early, at the arm itself). A
// tick startPatient runs on the caller's thread, if any, is told apart by its expiry count of 0
// and left out (without system drugs loaded, as here, startPatient runs none).
// Ticks lost to a late wake-up therefore show as growing lateness. The scheduler's own lag (the
// time base moved forward by skips, less what was paid back) and the expiries the model thread
// did not run a tick for are reported apart, and by_expiry_* gives the lateness of each tick
// against the grid slot of the expiry it answered, which leaves the lost ticks out.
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
constexpr size_t kDriftWindowTicks = 5'000'000'000 / kTickNs;  // 5 s of ticks

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The start time of every tick of one patient and the expiry count of its 12 ms timer at that
// moment, written by its model thread only.
struct TickLog {
    std::vector<int64_t> startNs;
    std::vector<int32_t> expiry;
    std::atomic<size_t> count{0};
    std::atomic<SchedulerTimer*> timer{nullptr};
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
                // Read without the event lock so the measurement adds no lock to the tick; the
                // scheduler thread writes it under that lock, an aligned int32 store.
                SchedulerTimer* t = log->timer.load(std::memory_order_relaxed);
                log->expiry[n] = t != nullptr ? __atomic_load_n(&t->tickCount, __ATOMIC_RELAXED) : -1;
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

int64_t toUs(const ORVATimeValue& t) { return static_cast<int64_t>(t.seconds) * 1'000'000 + t.microseconds; }

// Index of the model thread's first tick in a log of n: the first tick that saw an expiry.
size_t firstThreadTick(const TickLog& log, size_t n) {
    size_t k = 0;
    while (k < n && log.expiry[k] < 1) ++k;
    return k;
}

// Lateness of the tick at index k, the model thread's tick k - first, against the grid starting
// at `origin`.
double lateMs(const TickLog& log, size_t first, size_t k, int64_t origin) {
    return static_cast<double>(log.startNs[k] - origin - static_cast<int64_t>(k - first) * kTickNs) / 1e6;
}

// Where a scheduler armed, on its own wall clock and on the monotonic clock.
struct Arm {
    int64_t wallUs;
    int64_t monoNs;
    bool exact;  // false: the first step was not seen alone (see armOf)
};

// Waits for the first expiry of the 12 ms timer. The scheduler armed at its base time less the
// 50 us of its first step; when later steps already ran, the base less all scheduled time is
// used instead (exact unless the schedule has skipped already).
Arm armOf(Scheduler* s) {
    SchedulerTimer* timer = modelSchedulerTimer(s, MODEL_TIMER_SLOT);
    const int64_t giveUp = monotonicNs() + 2'000'000'000;
    while (__atomic_load_n(&timer->tickCount, __ATOMIC_RELAXED) < 1 && monotonicNs() < giveUp) {
        std::this_thread::yield();
    }
    lockORVARecursiveMutex(&s->mutex);
    const int64_t baseUs = toUs(s->baseTime);
    const float scheduledMs = s->scheduledMs;
    unlockORVARecursiveMutex(&s->mutex);
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t mono = monotonicNs();
    const int64_t wallNowUs = static_cast<int64_t>(real.tv_sec) * 1'000'000 + real.tv_nsec / 1000;
    const int64_t armWallUs = baseUs - static_cast<int64_t>(static_cast<double>(scheduledMs) * 1000.0 + 0.5);
    return Arm{armWallUs, mono - (wallNowUs - armWallUs) * 1000, scheduledMs == 0.05f};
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
            log.expiry.assign(capacity, 0);
            log.count = 0;
            log.timer = nullptr;
        }
        std::vector<PatientPhysiology*> running;
        for (int i = 0; i < patients; ++i) {
            PatientPhysiology* p = createPatientWithDefaults(0);
            if (p == nullptr || createModelEngine(p, nullptr) != 0) {
                state.SkipWithError("patient not built");
                return;
            }
            g_logs[i].timer = modelSchedulerTimer(p->scheduler, MODEL_TIMER_SLOT);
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
        std::vector<Arm> arms;
        int fallbacks = 0;
        for (PatientPhysiology* p : running) {
            startPatient(p);
            arms.push_back(armOf(p->scheduler));
            fallbacks += arms.back().exact ? 0 : 1;
        }
        plainGo = true;
        plain.join();  // the minute
        // The schedulers' own lag: how far each time base was moved beyond the scheduled time.
        double scheduledBehindMs = 0.0;
        for (int i = 0; i < patients; ++i) {
            Scheduler* s = running[i]->scheduler;
            lockORVARecursiveMutex(&s->mutex);
            const int64_t baseUs = toUs(s->baseTime);
            const double scheduledMs = s->scheduledMs;
            unlockORVARecursiveMutex(&s->mutex);
            scheduledBehindMs += static_cast<double>(baseUs - arms[i].wallUs) / 1000.0 - scheduledMs;
        }
        for (PatientPhysiology* p : running) stopPatient(p);
        for (PatientPhysiology* p : running) destroyPatient(p);

        std::vector<double> patientLate;
        // Against the grid slot of the expiry each tick answered: the same lateness without the
        // ticks the model thread lost (it runs one tick per wake-up, however many expiries passed).
        std::vector<double> expiryLate;
        double driftSum = 0.0, driftMax = -1e300, lastSum = 0.0, lastMax = 0.0, lostTicks = 0.0;
        for (int i = 0; i < patients; ++i) {
            const TickLog& log = g_logs[i];
            const size_t n = log.count.load(std::memory_order_acquire);
            const size_t first = firstThreadTick(log, n);
            if (n < first + 3) continue;
            const int64_t origin = arms[i].monoNs + 50'000;
            for (size_t k = first; k < n; ++k) {
                patientLate.push_back(lateMs(log, first, k, origin));
                expiryLate.push_back(static_cast<double>(log.startNs[k] - origin -
                                                         static_cast<int64_t>(log.expiry[k] - 1) * kTickNs) /
                                     1e6);
            }
            // Patient time behind wall time at the last tick.
            const double lastLate = lateMs(log, first, n - 1, origin);
            lastSum += lastLate;
            lastMax = std::max(lastMax, lastLate);
            // Drift: how much later the ticks of the last window are than those of the first,
            // each window's median, per minute between the windows' middles.
            const size_t window = std::min<size_t>(kDriftWindowTicks, (n - first) / 2);
            std::vector<double> head, tail;
            for (size_t k = first; k < first + window; ++k) head.push_back(lateMs(log, first, k, origin));
            for (size_t k = n - window; k < n; ++k) tail.push_back(lateMs(log, first, k, origin));
            const double spanMs = static_cast<double>(log.startNs[n - 1 - window / 2] - log.startNs[first + window / 2]) / 1e6;
            const double perMinute =
                spanMs > 0.0 ? (percentile(tail, 0.5) - percentile(head, 0.5)) * 60000.0 / spanMs : 0.0;
            driftSum += perMinute;
            driftMax = std::max(driftMax, perMinute);
            // Expiries up to the last tick that ran no tick of their own.
            lostTicks += static_cast<double>(log.expiry[n - 1]) - static_cast<double>(n - first);
        }
        // PELLAMAR_TIMELINESS_GAPS=<file>: every patient's ticks that came more than 20 ms after
        // the one before or skipped an expiry: patient, tick, ms since the origin, the expiry
        // counts of both ticks, the gap and the lateness of both ticks (ms).
        if (const char* path = std::getenv("PELLAMAR_TIMELINESS_GAPS"); path != nullptr) {
            if (std::FILE* f = std::fopen(path, "w")) {
                for (int i = 0; i < patients; ++i) {
                    const TickLog& log = g_logs[i];
                    const size_t n = log.count.load(std::memory_order_acquire);
                    const size_t first = firstThreadTick(log, n);
                    const int64_t origin = arms[i].monoNs + 50'000;
                    for (size_t k = first + 1; k < n; ++k) {
                        const int64_t gapNs = log.startNs[k] - log.startNs[k - 1];
                        if (log.expiry[k] - log.expiry[k - 1] < 2 && gapNs <= 20'000'000) continue;
                        std::fprintf(f, "%d %zu %.3f %d %d %.3f %.3f %.3f\n", i, k,
                                     static_cast<double>(log.startNs[k] - origin) / 1e6, log.expiry[k - 1],
                                     log.expiry[k], static_cast<double>(gapNs) / 1e6,
                                     lateMs(log, first, k - 1, origin), lateMs(log, first, k, origin));
                    }
                }
                std::fclose(f);
            }
        }
        // PELLAMAR_TIMELINESS_SERIES=<file>: the first patient's ticks, one a line: ms since its
        // grid's origin, lateness in ms, the timer's expiry count at the tick's start.
        if (const char* path = std::getenv("PELLAMAR_TIMELINESS_SERIES"); path != nullptr && g_logs[0].count > 2) {
            if (std::FILE* f = std::fopen(path, "w")) {
                const size_t n = g_logs[0].count.load(std::memory_order_acquire);
                const size_t first = firstThreadTick(g_logs[0], n);
                const int64_t origin = arms[0].monoNs + 50'000;
                for (size_t k = first; k < n; ++k) {
                    std::fprintf(f, "%.3f %.3f %d\n", static_cast<double>(g_logs[0].startNs[k] - origin) / 1e6,
                                 lateMs(g_logs[0], first, k, origin), g_logs[0].expiry[k]);
                }
                std::fclose(f);
            }
        }
        std::vector<double> plainLate;
        for (int64_t ns : plainWakes) plainLate.push_back(static_cast<double>(ns) / 1e6);
        report(state, "patient", patientLate);
        report(state, "plain", plainLate);
        report(state, "by_expiry", expiryLate);
        const double perMinute = 60.0 / static_cast<double>(state.range(1));
        state.counters["drift_ms_per_min_mean"] = driftSum / patients;
        state.counters["drift_ms_per_min_max"] = driftMax > -1e300 ? driftMax : 0.0;  // the latest patient's
        state.counters["last_tick_late_ms_mean"] = lastSum / patients;
        state.counters["last_tick_late_ms_max"] = lastMax;
        state.counters["sched_behind_ms_per_min"] = scheduledBehindMs / patients * perMinute;
        state.counters["lost_ticks_per_min"] = lostTicks / patients * perMinute;
        state.counters["arm_fallbacks"] = fallbacks;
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
