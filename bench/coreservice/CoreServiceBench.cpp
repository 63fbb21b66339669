// The core service's event path: one published event through the event handler (three
// deliveries, the message restored after each) with 1 and 64 subscribers; an engine-agent
// value write with and without a change callback.
#include "ORVACoreService.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

// Gives the type a body so that g_gs can be a static object; the benchmark does not read the
// member.
struct ORVACoreDataGeneralService {
    int unused;
};

namespace {

ORVACoreDataGeneralService g_gs;
// Hands out the one static object whatever the arguments, so nothing has to be allocated or freed
// for it.
ORVACoreDataGeneralService* create(ORVACoreService*, const CoreServiceInitRecord*) { return &g_gs; }
// Stands at the end of the delivery path: it touches the first byte, so the message data must not
// be null, and returns the address count it was given.
int relay(ORVACoreService*, const CSRequestHeader*, XServiceMessage* m, int32_t count, const AddressBlock*, void*) {
    benchmark::DoNotOptimize(m->message.data[0]);
    return count;
}

void BM_PublishApplicationEvent(benchmark::State& state) {
    ORVACoreService* cs = coreServiceCreate();
    CoreServiceNeighbours n{};
    n.generalServiceCreate = create;
    // The neighbour functions are handed over before coreServiceInit, and the event centre is
    // fetched only after event distribution is initialised.
    n.relayMessage = relay;
    coreServiceSetNeighbours(cs, &n);
    CoreServiceInitRecord init{};
    coreServiceInit(cs, &init);
    coreServiceInitEventDistribution(cs, nullptr);
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
    for (int64_t i = 0; i < state.range(0); ++i) {
        // Puts 3 in the top byte and the index below it, so i = 5 gives 0x03000005. At most 64
        // subscribers are made, so the index cannot reach the top byte and each address is
        // distinct.
        const AddressBlock b{{static_cast<uint32_t>((3 << 24) | i), 0, 0, 0, 0, 0}};
        edcAddWildcardSubscriber(centre, &b);
        edcAddApplicationEventSubscriber(centre, &b);
    }
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    // The first two bytes repeat the 1 and 3 that end the source key below; keep the two places in
    // step.
    buffer[0] = 1;
    buffer[1] = 3;
    XServiceMessage m{};
    m.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(state.range(1))};
    const EventKey source{0x00010001, INT32_MAX, INT32_MAX, 1, 3};
    for (auto _ : state) benchmark::DoNotOptimize(centre->handler(centre, nullptr, &source, &m));
    coreServiceRelease(cs);
    coreServiceDelete(cs);
}
// The first argument is the number of subscribers, the second the message length in bytes.
BENCHMARK(BM_PublishApplicationEvent)->Args({1, 64})->Args({64, 64})->Args({1, 10004});

void noteChange(void* user, int32_t, int32_t, float, float) { ++*static_cast<int64_t*>(user); }

void BM_EngineAgentSetValue(benchmark::State& state) {
    CoreServiceGateway g;
    int64_t changes = 0;
    csGatewayAddEngineAgent(&g, 1, 2048, state.range(0) ? noteChange : nullptr, &changes);
    EngineAgent* agent = csGatewayFindEngineAgent(&g, 1);
    float v = 0;
    int32_t i = 0;
    for (auto _ : state) {
        engineAgentSetValue(i, agent, v, 0);
        // The mask wraps 2047 back to 0, which keeps the index inside the 2048 values the agent
        // was added with; it works because 2048 is a power of two.
        i = (i + 1) & 2047;
        // The value moves with the index, so slot 0 is given 0 on the first pass and 2048 when its
        // turn comes again.
        v += 1.0f;
    }
    benchmark::DoNotOptimize(changes);
}
BENCHMARK(BM_EngineAgentSetValue)->Arg(0)->Arg(1);

}  // namespace
