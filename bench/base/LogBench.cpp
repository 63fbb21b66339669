// Cost of one log line built and emitted. The console streams are pointed at /dev/null so the
// figure is the record's own work (prefix, stream, lock, write), not the terminal's.
#include "CSLog.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

struct NullConsole {
    NullConsole() {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
    }
};

void BM_CSLogLine(benchmark::State& state) {
    static NullConsole nullConsole;
    int i = 0;
    for (auto _ : state) {
        com_kelmo::CSLog(com_kelmo::CSLOG_TRACE, "LogBench", __LINE__, 0x80).stream()
            << "benchmark line " << i++ << " value " << 3.25f;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CSLogLine)->Threads(1)->Threads(8)->UseRealTime();
