// Record-buffer queue round trips and sorted-array / resource-table look-ups and insertions at
// the table sizes the system uses.
#include "ORVAArray.h"
#include "ORVARecordBuffer.h"
#include "ORVAResourcePool.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// One 1 KB record written and one read with `depth` records queued: the cost of a queue that
// stays that deep.
void BM_RecordBufferWriteRead(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    ORVARecordBuffer queue{};
    initORVARecordBuffer(&queue, 8192, 4096, 16, 8, -1);
    std::vector<char> record(1024, 'r'), out(1024);
    for (int i = 0; i < depth - 1; ++i) queue.append(&queue, record.data(), 1024);
    for (auto _ : state) {
        queue.append(&queue, record.data(), 1024);
        int32_t length = 1024;
        queue.takeFirst(&queue, out.data(), &length);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * 1024);
    freeORVARecordBuffer(&queue);
}
BENCHMARK(BM_RecordBufferWriteRead)->Arg(1)->Arg(100)->Arg(10000);

struct Key {
    int32_t id;
    int32_t key;
};

int compareKey(const void* a, const void* b) {
    int32_t x = static_cast<const Key*>(a)->key, y = static_cast<const Key*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Keys spread so that insertions land all over the array.
int32_t spread(int32_t i) { return static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u) >> 1); }

void BM_SortedArrayFind(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ORVASortedArray sorted{};
    initORVASortedArrayOf<Key>(&sorted, 1024, 512, compareKey);
    for (int32_t i = 0; i < n; ++i) {
        Key k{i, spread(i)};
        sorted.insert(&sorted, &k);
    }
    int32_t i = 0;
    for (auto _ : state) {
        Key k{0, spread(i)};
        benchmark::DoNotOptimize(sorted.find(&sorted, &k, nullptr));
        i = (i + 1) % n;
    }
    freeORVASortedArray(&sorted);
}
BENCHMARK(BM_SortedArrayFind)->Arg(32)->Arg(1024)->Arg(2048);

// One insertion into an array of n entries and the removal that restores it.
void BM_SortedArrayInsertRemove(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ORVASortedArray sorted{};
    initORVASortedArrayOf<Key>(&sorted, 1024, 512, compareKey);
    for (int32_t i = 0; i < n; ++i) {
        Key k{i, spread(i) | 1};  // odd keys stored, even keys inserted
        sorted.insert(&sorted, &k);
    }
    int32_t i = 0;
    for (auto _ : state) {
        Key k{0, spread(i) & ~1};
        sorted.insert(&sorted, &k);
        sorted.removeByKey(&sorted, &k);
        i = (i + 1) % n;
    }
    freeORVASortedArray(&sorted);
}
BENCHMARK(BM_SortedArrayInsertRemove)->Arg(32)->Arg(1024)->Arg(2048);

void fillTable(ORVAResourceTable* table, int32_t n) {
    initORVAResourceTableOf<Key, int64_t>(table, 1024, 512, 65536, compareKey);
    for (int32_t i = 0; i < n; ++i) {
        Key k{0, spread(i) | 1};
        table->acquireORVAResource(table, &k);
    }
}

void BM_ResourceTableFind(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ORVAResourceTable table{};
    fillTable(&table, n);
    int32_t i = 0;
    for (auto _ : state) {
        Key k{0, spread(i) | 1};
        benchmark::DoNotOptimize(table.findResourceByKey(&table, &k));
        i = (i + 1) % n;
    }
    freeORVAResourceTable(&table);
}
BENCHMARK(BM_ResourceTableFind)->Arg(32)->Arg(1024)->Arg(2048);

// Acquire under a new key and release again, with n resources held.
void BM_ResourceTableAcquireRelease(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ORVAResourceTable table{};
    fillTable(&table, n);
    int32_t i = 0;
    for (auto _ : state) {
        Key k{0, spread(i) & ~1};
        int32_t id = table.acquireORVAResource(&table, &k);
        table.releaseORVAResource(&table, id);
        i = (i + 1) % n;
    }
    freeORVAResourceTable(&table);
}
BENCHMARK(BM_ResourceTableAcquireRelease)->Arg(32)->Arg(1024)->Arg(2048);

}  // namespace
