// Containers of the core data manager: one ramp tick of a patient with 256 running ramps, and
// one peer announcement replacing its 64 entries in an information list.
#include "ORVADataControlGroup.h"
#include "ORVAInformationList.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// ---- ramps ---------------------------------------------------------------------------------

struct BenchRamp {
    // The ramp state comes first, so each element starts with its RampEntry; the group learns the
    // full element size from the settings and the key only through compareCodes.
    RampEntry control;
    int32_t code;
    char name[32];
};

int compareCodes(const void* a, const void* b) {
    int32_t x = static_cast<const BenchRamp*>(a)->code;
    int32_t y = static_cast<const BenchRamp*>(b)->code;
    return x < y ? -1 : (x > y ? 1 : 0);
}

struct Sink {
    float sum = 0;
};

// Stands in for the owner's store: summing the values gives each step a visible effect at almost
// no cost, and 0 is returned every time.
int sinkStep(void* owner, RampEntry*, float value) {
    static_cast<Sink*>(owner)->sum += value;
    return 0;
}

// longRamps 0: ramps that step every tick (linear, one step per 12 ms tick); 1: long unit-step
// ramps where a tick mostly counts.
void dcgTick(benchmark::State& state) {
    const bool everyTick = state.range(0) == 0;
    Sink sink;
    DataControlGroup group{};
    DataControlGroupSettings settings{256, sizeof(BenchRamp), 12000, &sink, sinkStep, compareCodes};
    if (dcgInit(&group, &settings) != 0) {
        state.SkipWithError("dcgInit failed");
        return;
    }
    RampWrite write{1, 0};
    // Used for the initial fill and again during the run, with the same 256 codes each time. Both
    // kinds of ramp go from 0 to 10 over the same duration, so only the stepping differs.
    auto restart = [&] {
        for (int32_t code = 0; code < 256; ++code) {
            BenchRamp k{};
            k.code = code;
            dcgAddEntry(&group, &k, everyTick ? RAMP_LINEAR : RAMP_UNIT_STEPS);
            // Linear: 100,000 steps of one tick each; unit steps: 10 steps over 20 minutes.
            dcgStartRamp(&group, &k, 0.0f, 10.0f, 1200000, &write);
        }
    };
    restart();
    int64_t ticks = 0;
    for (auto _ : state) {
        dcgTick(&group);
        // A ramp lasts 100,000 ticks, so restarting after 90,000 keeps all 256 running: a linear
        // one has only reached about 9 of 10. The restart is left out of the timing.
        if (++ticks % 90000 == 0) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(sink.sum);
    state.counters["ramps"] = 256;
    dcgRelease(&group);
}
BENCHMARK(dcgTick)->Arg(0)->Arg(1)->ArgName("longRamps");

// ---- information list ----------------------------------------------------------------------

struct PeerEntry {
    int32_t timeToLive;
    int32_t owner;
    int32_t id;
    int32_t state;
    char name[64];
};

struct PeerRecord {
    int32_t id;
    int32_t state;
    char name[64];
};

// Ordering by owner before id keeps one peer's entries next to each other, which the bounds made
// by rangePeer depend on.
int comparePeerEntries(const void* a, const void* b) {
    const auto* x = static_cast<const PeerEntry*>(a);
    const auto* y = static_cast<const PeerEntry*>(b);
    if (x->owner != y->owner) return x->owner < y->owner ? -1 : 1;
    if (x->id != y->id) return x->id < y->id ? -1 : 1;
    return 0;
}

// The owner is the upper half of the id: record 0x00030005 gets owner 0x00030000, the same value
// the callers put in their pattern. The id keeps all its bits, and timeToLive is left untouched.
int importPeer(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<PeerEntry*>(entry);
    const auto* r = static_cast<const PeerRecord*>(record);
    e->owner = r->id & static_cast<int32_t>(0xFFFF0000);
    e->id = r->id;
    e->state = r->state;
    std::memcpy(e->name, r->name, sizeof e->name);
    return 0;
}

// Turns the pattern into the two ends of a peer's range. For owner 0x00030000 the bounds are
// (0x00030000, 0) and (0x00030001, 0), which enclose ids 0x00030001 to 0x00030040 and stop short
// of the next peer. The pattern is changed in place, so the restore stage must follow the upper
// one exactly once.
int rangePeer(ORVAInformationList*, void* pattern, int32_t stage) {
    auto* p = static_cast<PeerEntry*>(pattern);
    switch (stage) {
        case INFOLIST_RANGE_LOWER: p->id = 0; return 0;
        case INFOLIST_RANGE_UPPER: p->owner += 1; p->id = 0; return 0;
        case INFOLIST_RANGE_RESTORE: p->owner -= 1; p->id = 0; return 0;
        default: return -1;
    }
}

// Compares owners only, because the pattern stands for a whole peer and its id is just a search
// bound.
int matchPeer(ORVAInformationList*, const void* pattern, const void* entry) {
    return static_cast<const PeerEntry*>(pattern)->owner == static_cast<const PeerEntry*>(entry)->owner ? 1 : 0;
}

int countEvents(ORVAInformationList* list, int32_t, void*) {
    // userValue is the address of the benchmark's local counter, handed over in the settings, so
    // that counter must outlive the list.
    ++*static_cast<int64_t*>(list->userValue);
    return 0;
}

// Eight peers of 64 entries each; every iteration one peer's announcement of 64 records
// replaces its entries (each record changes its state, so every entry is updated).
void infoListReplaceMatching64(benchmark::State& state) {
    int64_t events = 0;
    ORVAInformationList list{};
    InformationListSettings settings{64,          sizeof(PeerEntry), sizeof(PeerRecord), 8, nullptr, importPeer,
                                     countEvents, rangePeer,         matchPeer,          comparePeerEntries, &events};
    if (initORVAInformationList(&list, &settings) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    ORVARecursiveMutex mutex = nullptr;
    initORVARecursiveMutex(&mutex);
    infoListSetMutex(&list, &mutex);
    std::vector<PeerRecord> records(64);
    // Fills the list with 8 * 64 = 512 entries in state 0 before timing, so the loop measures
    // replacement in a full list and not its growth.
    for (int32_t peer = 1; peer <= 8; ++peer) {
        for (int32_t i = 0; i < 64; ++i) records[i] = PeerRecord{(peer << 16) | (i + 1), 0, "patient"};
        PeerEntry pattern{};
        pattern.owner = peer << 16;
        infoListReplaceMatching(&list, &pattern, 64, records.data());
    }
    int32_t round = 0;
    for (auto _ : state) {
        int32_t peer = 1 + (round % 8);
        // Advancing round before the records are built makes the first state 1, different from the
        // initial 0. A peer comes up again after eight rounds, so its new state also differs from
        // its last.
        ++round;
        for (int32_t i = 0; i < 64; ++i) records[i] = PeerRecord{(peer << 16) | (i + 1), round, "patient"};
        PeerEntry pattern{};
        pattern.owner = peer << 16;
        benchmark::DoNotOptimize(infoListReplaceMatching(&list, &pattern, 64, records.data()));
    }
    state.counters["entries"] = infoListCount(&list);
    // The list was given the mutex's address, so it is freed before the mutex is destroyed.
    freeORVAInformationList(&list);
    destroyORVARecursiveMutex(&mutex);
}
BENCHMARK(infoListReplaceMatching64);

}  // namespace
