// What the running program costs: the real Pellamar started against the private MariaDB, with N
// resting adults (N = 0, 1, 8, 32) opened and started, each by an application of its own that
// subscribes to HR every 120 ms and reads everything it is sent. After a settling time it
// measures, over a window of wall time:
//   cpu_pct             the process's CPU time (user + system, every thread) per wall second, in
//                       percent of one core (/proc/<pid>/stat)
//   threads, rss_mb     the process's thread count and resident memory at the end
//   wakeups_per_s       voluntary + involuntary context switches of all its threads per second
//                       (/proc/<pid>/task/*/status): how often its threads sleep and wake
//   sleeps_per_s        the voluntary part alone: how often a thread blocked (a wait, a lock met
//                       taken); the rest are preemptions, which grow with the machine's load
//   updates_per_s       HR updates each application received per second (8.33 when every
//                       update due at 120 ms arrives)
//   load1               the machine's one-minute load average at the window's start
// The per-patient figures are (value at N - value at 0) / N from the same run, printed by
// bench/pellamar/process_cost.sh, which also interleaves runs of two builds.
//
// Environment: PELLAMAR_DB_* (scripts/db.sh), PELLAMAR_BENCH_BINARY (another Pellamar program
// to measure instead of the one built beside this benchmark), PELLAMAR_BENCH_SECONDS (window,
// default 10), PELLAMAR_BENCH_TOP=<file> (per thread name: how many threads, their CPU ticks and
// their context switches over the window, for finding where the cost goes).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"

namespace pellamarbench {
inline std::string binary() {
    const char* other = std::getenv("PELLAMAR_BENCH_BINARY");
    return other != nullptr && *other != '\0' ? other : PELLAMAR_BUILT_BINARY;
}
}  // namespace pellamarbench
#define PELLAMAR_BINARY pellamarbench::binary()
#include "PellamarProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr int32_t kRestingAdultProfile = 6;
constexpr int32_t kUpdatePeriodUs = 120000;

// utime + stime of a /proc stat line, in clock ticks (the command field may hold spaces).
long long cpuTicks(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string line;
    if (!std::getline(in, line)) return -1;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

std::string statusField(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            const size_t v = line.find_first_not_of(" \t", name.size() + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
    }
    return {};
}

struct ThreadSample {
    std::string name;
    long long ticks = 0;
    long long switches = 0;
    long long sleeps = 0;  // the voluntary part of `switches`: the thread blocked
};

// Every thread of the process: name, CPU ticks, context switches.
std::map<int, ThreadSample> sampleThreads(pid_t pid) {
    std::map<int, ThreadSample> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        ThreadSample s;
        s.name = statusField(task + "/status", "Name");
        s.ticks = cpuTicks(task + "/stat");
        s.sleeps = std::atoll(statusField(task + "/status", "voluntary_ctxt_switches").c_str());
        s.switches = s.sleeps + std::atoll(statusField(task + "/status", "nonvoluntary_ctxt_switches").c_str());
        out[std::atoi(e->d_name)] = s;
    }
    ::closedir(d);
    return out;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double l = 0.0;
    in >> l;
    return l;
}

// One application: its connection, its patient and a thread that reads what it is sent.
struct Application {
    instructor::InstructorClient client;
    int32_t patient = instructor::NO_ID;
    std::atomic<long long> updates{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    void startReading() {
        reader = std::thread([this] {
            while (!stop.load()) {
                auto m = client.next(200ms);
                std::vector<instructor::VariableUpdate> list;
                if (m && m->protocol == 1 && m->category == 2 && m->code == 8 && instructor::decodeUpdates(*m, &list)) {
                    updates += static_cast<long long>(list.size());
                }
            }
        });
    }
    ~Application() {
        stop = true;
        if (reader.joinable()) reader.join();
        client.close();
    }
};

void BM_ProcessCost(benchmark::State& state) {
    const int patients = static_cast<int>(state.range(0));
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    if (dbPort == nullptr || *dbPort == '\0') {
        state.SkipWithError("no database: source scripts/db.sh and pellamar_db_start first");
        return;
    }
    const char* seconds = std::getenv("PELLAMAR_BENCH_SECONDS");
    const double windowS = seconds != nullptr && std::atof(seconds) > 0.0 ? std::atof(seconds) : 10.0;
    for (auto _ : state) {
        const int32_t base = pellamartest::freePortBase();
        const std::string group =
            "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".79";
        pellamartest::PellamarProcess process;
        if (base == 0 || !process.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip",
                                         "127.0.0.1", "-grpip", group}) ||
            !process.waitForLine("Core Service started and running", 60s)) {
            state.SkipWithError("Pellamar did not start");
            return;
        }
        const pid_t pid = process.pid();
        std::vector<std::unique_ptr<Application>> apps;
        for (int i = 0; i < patients; ++i) {
            auto app = std::make_unique<Application>();
            std::string error;
            if (!app->client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), 30s, &error)) {
                state.SkipWithError(("no session: " + error).c_str());
                return;
            }
            auto id = app->client.openFromProfile(kRestingAdultProfile, 30s);
            auto started = id && *id != instructor::NO_ID ? app->client.start(*id, 30s) : std::nullopt;
            auto subscribed = started && *started == 1 ? app->client.subscribe(*id, {"HR"}, kUpdatePeriodUs, 30s)
                                                       : std::nullopt;
            if (!subscribed || subscribed->size() != 1) {
                state.SkipWithError("patient not opened, started or subscribed");
                return;
            }
            app->patient = *id;
            app->startReading();
            apps.push_back(std::move(app));
        }
        std::this_thread::sleep_for(3s);  // start-up work done, every thread in its steady state
        const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
        const double load1 = loadAverage();
        const auto threadsBefore = sampleThreads(pid);
        long long updatesBefore = 0;
        for (auto& a : apps) updatesBefore += a->updates.load();
        const long long ticksBefore = cpuTicks(stat);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(windowS));
        const long long ticksAfter = cpuTicks(stat);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto threadsAfter = sampleThreads(pid);
        long long updatesAfter = 0;
        for (auto& a : apps) updatesAfter += a->updates.load();

        const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
        long long switches = 0;
        long long sleeps = 0;
        std::map<std::string, std::pair<long long, long long>> byName;  // ticks, switches
        std::map<std::string, int> threadsByName;
        std::map<std::string, long long> sleepsByName;
        for (const auto& [tid, after] : threadsAfter) {
            auto before = threadsBefore.find(tid);
            const long long dt = after.ticks - (before != threadsBefore.end() ? before->second.ticks : 0);
            const long long ds = after.switches - (before != threadsBefore.end() ? before->second.switches : 0);
            const long long dv = after.sleeps - (before != threadsBefore.end() ? before->second.sleeps : 0);
            switches += ds;
            sleeps += dv;
            byName[after.name].first += dt;
            byName[after.name].second += ds;
            sleepsByName[after.name] += dv;
            ++threadsByName[after.name];
        }
        if (const char* top = std::getenv("PELLAMAR_BENCH_TOP"); top != nullptr && *top != '\0') {
            if (std::FILE* f = std::fopen(top, "a")) {
                std::fprintf(f, "# patients %d, %.1f s\n", patients, wall);
                for (const auto& [name, v] : byName)
                    std::fprintf(f, "%-20s threads %3d cpu_pct %6.2f switches_per_s %8.1f voluntary_per_s %8.1f\n",
                                 name.c_str(), threadsByName[name], 100.0 * static_cast<double>(v.first) / hz / wall,
                                 static_cast<double>(v.second) / wall,
                                 static_cast<double>(sleepsByName[name]) / wall);
                std::fclose(f);
            }
        }
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        state.counters["cpu_pct"] = 100.0 * static_cast<double>(ticksAfter - ticksBefore) / hz / wall;
        state.counters["threads"] = std::atof(statusField(status, "Threads").c_str());
        state.counters["rss_mb"] = std::atof(statusField(status, "VmRSS").c_str()) / 1024.0;
        state.counters["wakeups_per_s"] = static_cast<double>(switches) / wall;
        state.counters["sleeps_per_s"] = static_cast<double>(sleeps) / wall;
        state.counters["updates_per_s"] =
            patients > 0 ? static_cast<double>(updatesAfter - updatesBefore) / wall / patients : 0.0;
        state.counters["load1"] = load1;

        apps.clear();
        process.signal(SIGTERM);
        if (!process.waitExit(60s)) state.SkipWithError("Pellamar did not end after SIGTERM");
    }
}
BENCHMARK(BM_ProcessCost)
    ->ArgName("patients")
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
