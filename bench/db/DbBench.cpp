// Database round trips against the private server (source scripts/db.sh and call
// pellamar_db_start <dir> first): one log write and one scenario load, each with its own
// connection as in production.
#include "DbConnection.h"
#include "DbLog.h"
#include "DbScenario.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

bool serverReady(benchmark::State& state) {
    db_setSimulatorType(nullptr, 17);
    if (!db_testDatabase(17)) {
        state.SkipWithError("no database server (start it with scripts/db.sh)");
        return false;
    }
    return true;
}

void BM_WriteLogRecord(benchmark::State& state) {
    if (!serverReady(state)) return;
    int32_t source[2] = {0, 1};
    LogRecord record{};
    record.source = source;
    record.time = {2024, 1, 1, 12, 0, 0};
    record.code = 0x02000001;
    LogWriteRequest request{};
    request.record = &record;
    request.w(1) = LogWord::ofInt(42);
    for (auto _ : state) {
        if (db_writeLogRecord(&request) != 0) {
            state.SkipWithError("log write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogRecord)->UseRealTime();

void BM_LoadScenario(benchmark::State& state) {
    if (!serverReady(state)) return;
    for (auto _ : state) {
        ScenarioBlob blob{};
        int result = db_loadScenario(1, nullptr, &blob);
        std::free(blob.buffer);
        if (result != 0) {
            state.SkipWithError("scenario load failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadScenario)->UseRealTime();

}  // namespace

