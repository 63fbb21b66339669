// The simulation protocol's per-message costs: a SIM_VALUES message of n entries encoded through
// a stand-alone tree and received back into a value list (the RHM data path every 12 ms), and a
// simulator event encoded below an inter-service agent (the components' send path).
#include "ORVAInterServiceProtocol.h"
#include "ORVASESimProtoAction.h"
#include "ORVASimulationEvents.h"
#include "ORVASimulationProtocol.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Times two paths through protocol agent trees. In the round trip a sender agent encodes a
// prepared entry list into a byte buffer, and a receiver agent unwraps the same bytes, with
// readValues as its data-class action filling g_received. That array is shared at file scope, so
// it has to be initialised before the first unwrap and freed after the last. The event benchmark
// only encodes.
ORVAArray g_received{};

int readValues(MessageEntry*, void*, ORVADataXBarMessage* m) {
    // The array is reused by every iteration, so the previous message's values are dropped first.
    g_received.clear(&g_received);
    SimValueListTarget t{0, 0, &g_received};
    return readSimValueList(m->data, m->length, &t);
}

void ValuesRoundTrip(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ProtocolAgentNode sender{}, receiver{};
    initSimulationProtocolAgent(&sender, nullptr);
    initSimulationProtocolAgent(&receiver, nullptr);
    protocolAgentOverrideAllActions(protocolAgentFindChild(&receiver, SIM_CLASS_DATA), readValues);
    initORVAArrayOf<SimValueElement>(&g_received, n, n);
    ORVAArray entries{};
    initORVAArrayOf<SimValueEntry>(&entries, n, 0);
    for (int32_t i = 0; i < n; ++i) {
        // Ids and values both follow i: entry 2 has id 2 and the value 38.79.
        SimValueEntry e{uint32_t(i), 10, simProtoValueWord(10, 36.79f + float(i))};
        entries.insert(&entries, -1, &e);
    }
    SimValuesSource source{7, 0, &entries};
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    for (auto _ : state) {
        // Passed by address, so both start afresh and no iteration depends on what the last encode
        // left.
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        int32_t ct = 0;
        const int32_t length = encodeSimValues(&sender, &ct, &source, buffer.data(), &capacity);
        ORVADataXBarMessage m{nullptr, buffer.data(), length};
        benchmark::DoNotOptimize(protocolAgentUnwrap(&receiver, &m, 0));
    }
    // Counts entries, not messages: 1000 iterations at n = 200 give 200000 items.
    state.SetItemsProcessed(state.iterations() * n);
    freeORVAArray(&entries);
    freeORVAArray(&g_received);
    protocolAgentRelease(&sender);
    protocolAgentRelease(&receiver);
}
BENCHMARK(ValuesRoundTrip)->Arg(1)->Arg(20)->Arg(200)->Arg(830);

void NestedEventEncode(benchmark::State& state) {
    ProtocolAgentNode top{};
    initInterServiceProtocolAgent(&top, nullptr);
    ProtocolAgentNode scratch{};
    initSimulationProtocolAgent(&scratch, nullptr);
    protocolAgentAddChild(&top, &scratch);
    ProtocolAgentNode* sim = protocolAgentFindChild(&top, SIM_PROTOCOL_ID);
    const int32_t pair[2] = {1, -1};
    const SimEventSource source{0x30, 6, pair};
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    for (auto _ : state) {
        // Clearing the whole buffer is inside the timed loop, so its cost is part of the figure.
        std::memset(buffer, 0, sizeof buffer);  // as the senders do
        int32_t capacity = sizeof buffer;
        int32_t ct = 0;
        benchmark::DoNotOptimize(encodeSimEvent(sim, &ct, &source, buffer, &capacity, 28));
    }
    protocolAgentRelease(&top);
}
BENCHMARK(NestedEventEncode);

}  // namespace
