// The process-wide beat-duration cache: the duration of createBeatShape(type, rate), computed
// once per beat type and rate bucket ceil(rate) and kept for the life of the process. The rhythm
// model of every running patient calls it from its own model thread. The table is fixed (types
// 0..55, buckets -1..1023, under 300 KB) so a look-up never allocates; a found entry is
// read without a lock, and one mutex covers the computation and entry of a missing one, so the
// first rate seen in a bucket decides it even when threads race. Entries are never changed.
#include "ECGBeatAmplitude.h"

#include "ModelConvert.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace com_kelmo::model {

namespace {

constexpr int32_t TYPE_COUNT = 56;
constexpr int32_t FIRST_BUCKET = -1;
constexpr int32_t LAST_BUCKET = 1023;
constexpr int32_t BUCKET_COUNT = LAST_BUCKET - FIRST_BUCKET + 1;

struct DurationTable {
    std::mutex lock;  // taken only to fill an entry
    float durationMs[TYPE_COUNT][BUCKET_COUNT] = {};
    std::atomic<uint8_t> filled[TYPE_COUNT][BUCKET_COUNT] = {};  // 1 once durationMs is set (release)
};

DurationTable& durationTable() {
    static DurationTable table;
    return table;
}

// 12 ms (one tick) for a type without a shape. The shape is built on the stack.
float computeDuration(int type, float rate) {
    BeatShapeStore store;
    ECGBeatAmplitude* shape = buildBeatShape(type, rate, &store);
    return shape != nullptr ? shape->getDurationMs() : ECG_TICK_MS;
}

}  // namespace

float beatDurationLookup(int type, float rate) {
    // A rate that is not a number has no bucket, and a type or bucket outside the table has no
    // entry: their result is computed and not stored, so it cannot stand in for other rates.
    if (std::isnan(rate) || type < 0 || type >= TYPE_COUNT) {
        return computeDuration(type, rate);
    }
    const int32_t bucket = truncateToInt32(std::ceil(static_cast<double>(rate)));
    if (bucket < FIRST_BUCKET || bucket > LAST_BUCKET) {
        return computeDuration(type, rate);
    }
    DurationTable& table = durationTable();
    const int32_t b = bucket - FIRST_BUCKET;
    if (table.filled[type][b].load(std::memory_order_acquire) != 0) {
        return table.durationMs[type][b];
    }
    std::lock_guard<std::mutex> guard(table.lock);
    if (table.filled[type][b].load(std::memory_order_relaxed) != 0) {
        return table.durationMs[type][b];
    }
    // The first rate seen in a bucket decides its duration.
    const float duration = computeDuration(type, rate);
    table.durationMs[type][b] = duration;
    table.filled[type][b].store(1, std::memory_order_release);
    return duration;
}

void clearBeatDurationCache() {
    DurationTable& table = durationTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& row : table.filled) {
        for (auto& entry : row) {
            entry.store(0, std::memory_order_relaxed);
        }
    }
}

}  // namespace com_kelmo::model
