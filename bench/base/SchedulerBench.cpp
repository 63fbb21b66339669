// Lateness of a 12 ms scheduler timer on the real clock: how long after its due time a
// consumer waiting on the timer's event wakes up, over 60 seconds. Due times are counted from
// the first tick in whole periods, so drift shows as growing lateness.
#include "Scheduler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

int64_t wallUs() {
    ORVATimeValue now{};
    getORVATime(&now);
    return static_cast<int64_t>(now.seconds) * 1000000 + now.microseconds;
}

void BM_SchedulerTimerLateness(benchmark::State& state) {
    const int64_t runUs = state.range(0) * 1000000;
    for (auto _ : state) {
        auto scheduler = std::make_unique<Scheduler>();
        initScheduler(scheduler.get());
        SchedulerTimer* timer = addSchedulerTimer(scheduler.get(), -1, "[12ms Phase0 timer]", 0, 12000, 0);
        std::vector<int64_t> wakes;
        wakes.reserve(static_cast<size_t>(runUs / 12000 + 100));
        std::atomic<bool> ready{false};
        std::thread consumer([&] {
            lockORVAExclusive(&timer->event);
            ready = true;
            int32_t seen = timer->tickCount;
            int64_t end = wallUs() + runUs;
            while (wallUs() < end) {
                while (timer->tickCount == seen) waitORVAEventUs(&timer->event, 100000);
                wakes.push_back(wallUs());
                seen += 1;
                if (timer->tickCount != seen) seen = timer->tickCount;  // ticks missed: resynchronise
            }
            unlockORVAExclusive(&timer->event);
        });
        while (!ready) std::this_thread::yield();
        ORVAThreadHandle thread = nullptr;
        startScheduler(&thread, scheduler.get());
        consumer.join();
        stopScheduler(scheduler.get());
        joinORVAThread(thread);
        closeORVAThread(thread);
        destroyScheduler(scheduler.get());

        std::vector<int64_t> lateness;
        for (size_t k = 0; k < wakes.size(); ++k) {
            lateness.push_back(wakes[k] - (wakes[0] + static_cast<int64_t>(k) * 12000));
        }
        std::sort(lateness.begin(), lateness.end());
        auto at = [&](double q) { return static_cast<double>(lateness[static_cast<size_t>(q * (lateness.size() - 1))]); };
        state.counters["ticks"] = static_cast<double>(wakes.size());
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = static_cast<double>(lateness.back());
        state.counters["min_us"] = static_cast<double>(lateness.front());
    }
}
BENCHMARK(BM_SchedulerTimerLateness)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
