// The simulator data controller's periodic deliveries, as a mannequin module receives them over
// its socket. The engine runs on the stand-in core service with its scheduler and publication
// threads, the RHM server listens on loopback, and a mannequin stand-in subscribes two
// engine-local items in each of the 12 ms, 120 ms, 1.2 s and 6 s rate classes, then counts every
// arrival for the run's length (first argument, seconds). The second argument starts that many
// busy-loop threads beside it (-1: one per core) to load the machine.
//
// The stand-in is the measuring instrument: a mannequin runs on its own hardware, so its receive
// is given the same priority as the engine's delivery threads; otherwise the busy loops would
// delay the stand-in's own reads and the gaps measured would be its own. "client_level" is the
// level it reached (2 real time, 1 nice -2, 0 normal); "rt_threads" names the engine's threads
// that run at real-time priority (the stand-in's own left out).
//
// Counters per class: "<period>_count_pct" the arrivals as a percentage of the nominal count (the
// lower of the class's two items), "<period>_gap_periods" the largest gap between two arrivals in
// periods (the larger of the two); "passed" is 1 when every class is within 5 % of its nominal
// count with no gap over two periods. The nominal count takes the item's phase into account: a
// regular delivery whose first value arrives at `first` brings 1 + (end - first) / period values
// before the end (for the 6 s class, run time / period would be off by one in half the runs).
#include "RHMTestSupport.h"

#include "MannequinTiming.h"
#include "ORVADataXBar.h"
#include "ORVATime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <map>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using setest::EngineFixture;

// The engine with its threads running and its RHM server on a free loopback port.
struct Server {
    EngineFixture f{0, true};
    uint16_t port = 0;
    bool up = false;

    Server() {
        ORVADataXBarContext* xbar = newORVADataXBar();
        ORVADataXBarInitArgs args{};
        args.nodeAddress = setest::kCoreServiceId << 16;
        args.nodeType = 4;
        std::snprintf(args.nodeName, sizeof args.nodeName, "sdcbench");
        if (initORVADataXBar(xbar, &args) != 0 || coreServiceSetDataXBar(f.cs, xbar, true) != 0) {
            deleteORVADataXBar(xbar);
            return;
        }
        port = rhmtest::freePort();
        const uint32_t loopback = 0x7F000001;
        if (startORVASimulationEngineRHMService(f.engine, &loopback, port) != 0) return;
        up = startORVAPhyDaemon(getORVADataXBarPhy(xbar), RHM_DAEMON_SLOT) == 0;
    }
};

// The names of this process's threads that run round robin, the caller's left out.
std::string realTimeThreads() {
    std::string names;
    const pid_t self = static_cast<pid_t>(getORVAThreadId(nullptr));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (tid <= 0 || tid == self || (sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) != SCHED_RR) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ",") + name;
    }
    return names;
}

// Busy loops on their own threads until released.
struct Load {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit Load(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Load() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};

constexpr uint32_t kPeriodsUs[] = {12000, 120000, 1200000, 6000000};

void dataControllerDelivery(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    int hogs = static_cast<int>(state.range(1));
    if (hogs < 0) hogs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (auto _ : state) {
        Server s;
        if (!s.up) {
            state.SkipWithError("the RHM server did not start");
            return;
        }
        mannequin::Client c;
        for (int i = 0; i < 100 && !c.connect("127.0.0.1", s.port, 1000); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint32_t controller = 0;
        if (!c.connected() || !c.learnControllerId(&controller, 10000)) {
            state.SkipWithError("no heartbeat from the RHM server");
            return;
        }
        // Two engine-local items per class (the engine's own control items left out).
        std::vector<mannequin::SubscribeRequest> requests;
        std::vector<std::string> skip{"HW_RESET", "HW_PATSPEED", "HW_FLUSH", "HW_SYSTEM_SHUTDOWN", "HW_SHUTDOWN_NOW"};
        for (uint32_t period : kPeriodsUs) {
            for (int k = 0; k < 2; ++k) {
                const std::string name = rhmtest::itemOfKind(s.f.sep, 48, skip);
                skip.push_back(name);
                requests.push_back({name, period, 0, 0});
            }
        }
        mannequin::DeliveryTimer timer;
        const int clientLevel = raiseORVAThreadToRealTime(0);
        Load load(hogs);
        if (!c.sendSubscribe(controller, requests)) {
            state.SkipWithError("subscribe not sent");
            return;
        }
        mannequin::Received reply;
        std::vector<mannequin::SubscribeGrant> grants;
        if (c.receiveCode(2, mannequin::SIM_SUBSCRIBE_REPLY, &reply, 10000) != 1 ||
            !reply.subscribeReply(nullptr, &grants) || grants.size() != requests.size()) {
            state.SkipWithError("the subscriptions were not all granted");
            return;
        }
        for (const auto& g : grants) timer.watch(g.id, g.name, g.period);
        const std::string realTime = realTimeThreads();
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::seconds(seconds);
        std::map<uint32_t, Clock::time_point> first;  // by id
        while (Clock::now() < end) {
            mannequin::Received r;
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (c.receive(&r, std::max(1, left)) != 1) continue;
            const Clock::time_point at = Clock::now();
            std::vector<mannequin::ValueEntry> entries;
            if (!r.values(nullptr, &entries)) continue;
            // The first entry is the engine's reset state.
            for (size_t i = 1; i < entries.size(); ++i) {
                timer.arrived(entries[i].id, at);
                first.emplace(entries[i].id, at);
            }
        }
        std::map<uint32_t, double> countPct, gapPeriods;
        bool passed = true;
        const auto lines = timer.report(start, end);
        std::map<std::string, uint32_t> idOf;
        for (const auto& g : grants) idOf[g.name] = g.id;
        for (auto l : lines) {
            const auto at = first.find(idOf[l.name]);
            l.nominal = at == first.end() ? 0
                                          : 1 + static_cast<uint64_t>(std::chrono::duration<double, std::micro>(end - at->second).count() /
                                                                      l.periodUs);
            const double off = std::abs(static_cast<double>(l.count) - static_cast<double>(l.nominal));
            l.ok = l.nominal > 0 && off <= 0.05 * static_cast<double>(l.nominal) && l.maxGapMs <= 2.0 * l.periodUs / 1000.0;
            const double pct = l.nominal == 0 ? 0.0 : 100.0 * static_cast<double>(l.count) / static_cast<double>(l.nominal);
            const double gap = l.maxGapMs / (l.periodUs / 1000.0);
            countPct[l.periodUs] = countPct.count(l.periodUs) ? std::min(countPct[l.periodUs], pct) : pct;
            gapPeriods[l.periodUs] = std::max(gapPeriods[l.periodUs], gap);
            passed = passed && l.ok;
            std::fprintf(stderr, "%s period %u us: %llu of %llu nominal, largest gap %.1f ms: %s\n", l.name.c_str(),
                         l.periodUs, static_cast<unsigned long long>(l.count),
                         static_cast<unsigned long long>(l.nominal), l.maxGapMs, l.ok ? "ok" : "off");
        }
        for (const auto& [period, pct] : countPct) {
            const std::string tag = std::to_string(period / 1000) + "ms";
            state.counters[tag + "_count_pct"] = pct;
            state.counters[tag + "_gap_periods"] = gapPeriods[period];
        }
        state.counters["passed"] = passed ? 1 : 0;
        state.counters["hogs"] = hogs;
        state.counters["client_level"] = clientLevel;
        state.SetLabel("rt_threads=" + (realTime.empty() ? std::string("none") : realTime));
    }
}

}  // namespace

BENCHMARK(dataControllerDelivery)
    ->Args({30, 0})
    ->Args({30, -1})
    ->ArgNames({"seconds", "hogs"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
