// Route look-up in a table of 64 routes through 32 neighbours, alone and while another thread
// runs ageing passes (which take the route lock for writing) and renews what they age.
#include "ORVADataXBarNetwork.h"
#include "ORVAPhy.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

constexpr int32_t kSelf = 1 << 16;

struct Tables {
    ORVAPhy phy{};
    ORVADataXBarNetwork network{};
    std::vector<int32_t> destinations;
    Tables() {
        initORVAPhy(&phy);
        const ORVADataXBarNetworkSettings s{kSelf, 4, &phy, 32, 64, 81920, 64};
        initORVADataXBarNetwork(&network, &s);
        // 32 neighbours, each over a path of its own, with their direct routes ...
        for (int32_t i = 0; i < 32; ++i) {
            const int32_t path = allocateORVAPhyPath(&phy, -1, nullptr);
            const int32_t neighbor = (2 + i) << 16;
            addORVADataXBarNeighborLocked(&network, neighbor, 4, path);
            destinations.push_back(neighbor);
        }
        // ... and 32 more destinations two hops away.
        const auto routes = snapshotORVADataXBarRoutes(&network);
        for (int32_t i = 0; i < 32; ++i) {
            const ORVADataXBarRoute& via = routes[static_cast<size_t>(i)];
            const ORVADataXBarRoute r{(100 + i) << 16, via.nextHop, via.pathId, 2, ORVA_ROUTE_LIFE, 0};
            addORVADataXBarRoute(&network, &r, 1);
            destinations.push_back(r.destination);
        }
    }
    ~Tables() {
        releaseORVADataXBarNetwork(&network);
        releaseORVAPhy(&phy);
    }
    // Puts every life back to full so the tables keep their size under ageing.
    void renew() {
        writeLockORVARWLock(&network.routeLock);
        writeLockORVARWLock(&network.neighborLock);
        for (auto& r : network.routes) r.life = ORVA_ROUTE_LIFE;
        for (auto& n : network.neighbors) n.life = n.lifeReset;
        writeUnlockORVARWLock(&network.neighborLock);
        writeUnlockORVARWLock(&network.routeLock);
    }
};

void BM_RouteLookup(benchmark::State& state) {
    Tables t;
    std::atomic<bool> stop{false};
    std::thread ageing;
    if (state.range(0) == 1) {
        ageing = std::thread([&] {
            while (!stop.load()) {
                ageORVADataXBarNetwork(&t.network);
                t.renew();
            }
        });
    }
    size_t i = 0;
    ORVADataXBarRoute r{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(findORVADataXBarRoute(&t.network, t.destinations[i], &r));
        i = (i + 1) % t.destinations.size();
    }
    stop.store(true);
    if (ageing.joinable()) ageing.join();
    state.SetLabel(state.range(0) == 1 ? "while ageing" : "alone");
}
BENCHMARK(BM_RouteLookup)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

