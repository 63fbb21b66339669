// Per-operation costs of the crossbar's wire level: a frame's encode and decode, and a channel
// write/read pair with the queue already holding a given number of messages.
#include "ORVAPhyChannel.h"
#include "ORVAPhyFrame.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// A 10 KB body of 32-bit elements (code 2) as a short-form message, encoded and decoded again.
void BM_FrameEncodeDecode10KB(benchmark::State& state) {
    constexpr int32_t body = 10200;
    std::vector<uint8_t> buffer(ORVA_PHY_BUFFER_SIZE, 0);
    for (int32_t i = 0; i < body / 4; ++i) std::memcpy(buffer.data() + 12 + 4 * i, &i, 4);
    const int32_t head[3] = {1, 2, 0};
    std::memcpy(buffer.data(), head, 12);
    for (auto _ : state) {
        ORVADataXBarMessage m{nullptr, buffer.data(), 12 + body};
        benchmark::DoNotOptimize(encodeORVAPhyFrame(&m, nullptr));
        benchmark::DoNotOptimize(decodeORVAPhyFrame(&m, 0));
    }
    state.SetBytesProcessed(state.iterations() * body);
}
BENCHMARK(BM_FrameEncodeDecode10KB);

// One write and one read on a channel that already holds depth - 1 messages of 64 bytes.
void BM_ChannelWriteRead(benchmark::State& state) {
    ORVAPhyChannel* channel = newORVAPhyChannel(nullptr);
    std::vector<uint8_t> message(64, 0x5A);
    std::vector<uint8_t> out(ORVA_PHY_BUFFER_SIZE);
    ORVADataXBarMessage w{nullptr, message.data(), 64};
    for (int64_t i = 1; i < state.range(0); ++i) writeORVAPhyChannel(channel, 0, &w);
    for (auto _ : state) {
        writeORVAPhyChannel(channel, 0, &w);
        ORVADataXBarMessage r{nullptr, out.data(), ORVA_PHY_BUFFER_SIZE};
        benchmark::DoNotOptimize(readORVAPhyChannel(channel, 0, &r));
    }
    deleteORVAPhyChannel(channel);
}
BENCHMARK(BM_ChannelWriteRead)->Arg(1)->Arg(10000);

}  // namespace

