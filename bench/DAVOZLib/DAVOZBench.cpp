// DAVOZ transport costs: one frame built and parsed, one acknowledged packet between two
// connections over an in-memory pipe, and walking a list by index.
#include "DAVOZLib.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace davoz;

// The length returned by the build bounds the scan, and the scan result then tells
// unstuffDAVOZFrame where to read, so the three calls form one dependent chain. The frame lives in
// one stack buffer that every round overwrites.
static void BM_FrameBuildAndParse(benchmark::State& state) {
    uint8_t frame[DAVOZ_MAX_FRAME];
    const float value = 98.6f;
    for (auto _ : state) {
        const int n = buildDAVOZFrame(frame, DAVOZ_MAX_FRAME, 9, "PATIENT_TEMPERATURE", DAVOZ_TYPE_FLOAT, &value, 4);
        const DAVOZFrameScan scan = scanDAVOZFrame(frame, static_cast<size_t>(n), false);
        DAVOZFrameFields fields{};
        benchmark::DoNotOptimize(unstuffDAVOZFrame(frame, scan, &fields));
        benchmark::DoNotOptimize(fields.value);
    }
}
BENCHMARK(BM_FrameBuildAndParse);

static void BM_AcknowledgedPacketOverPipe(benchmark::State& state) {
    auto pair = PipeConduit::CreatePair(1 << 16);
    DAVOZConnection a("A", pair.first.get()), b("B", pair.second.get());
    // Alternating receives before the timed loop let both ends take whatever was exchanged at
    // start-up, so that it is not charged to the first iterations.
    for (int i = 0; i < 4; ++i) {
        b.ReceivePacket();
        a.ReceivePacket();
    }
    const float value = 1.0f;
    // One thread plays both ends, so the order matters: b can only acknowledge after a has sent,
    // and a must take that acknowledgement before its next send.
    for (auto _ : state) {
        a.SendPacket("HR", DAVOZ_TYPE_FLOAT, &value, 4, DAVOZ_MODE_ACKNOWLEDGED);
        benchmark::DoNotOptimize(b.ReceivePacket());  // delivers and acknowledges
        a.ReceivePacket();                            // takes the acknowledgement
    }
    if (a.HasPendingFrame()) state.SkipWithError("a frame stayed unacknowledged");
}
BENCHMARK(BM_AcknowledgedPacketOverPipe);

static void BM_ListWalkByIndex(benchmark::State& state) {
    DoubleLinkedList list("walk");
    std::vector<std::unique_ptr<NamedObject>> objects;
    for (int64_t i = 0; i < state.range(0); ++i) {
        objects.push_back(std::make_unique<NamedObject>("o"));
        list.Append(objects.back().get());
    }
    for (auto _ : state) {
        for (int32_t i = 0; i < list.GetCount(); ++i) benchmark::DoNotOptimize(list.GetAt(i));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // The list holds raw pointers owned by objects, which is declared later and therefore
    // destroyed first; emptying the list here drops those pointers while the objects still exist.
    list.RemoveAll();
}
BENCHMARK(BM_ListWalkByIndex)->Arg(100)->Arg(10000);
