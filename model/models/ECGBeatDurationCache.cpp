// The process-wide beat-duration cache: the duration of createBeatShape(type, rate), computed
// once per beat type and rate bucket ceil(rate) and kept for the life of the process. The rhythm
// model of every running patient calls it from its own model thread, so one mutex covers the
// search, the computation of a missing entry and its insertion; entries are never changed.
#include "ECGBeatAmplitude.h"

#include "ModelConvert.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace com_kelmo::model {

namespace {

struct DurationTable {
    std::mutex lock;
    std::map<int32_t, std::map<int32_t, float>> byType;  // type -> rate bucket -> duration (ms)
};

DurationTable& durationTable() {
    static DurationTable table;
    return table;
}

// 12 ms (one tick) for a type without a shape.
float computeDuration(int type, float rate) {
    std::unique_ptr<ECGBeatAmplitude> shape(createBeatShape(type, rate));
    return shape ? shape->getDurationMs() : ECG_TICK_MS;
}

}  // namespace

float beatDurationLookup(int type, float rate) {
    // A rate that is not a number has no bucket: its result is computed and not stored, so it
    // cannot stand in for the rates of bucket 0.
    if (std::isnan(rate)) {
        return computeDuration(type, rate);
    }
    const int32_t bucket = truncateToInt32(std::ceil(static_cast<double>(rate)));
    DurationTable& table = durationTable();
    std::lock_guard<std::mutex> guard(table.lock);
    std::map<int32_t, float>& buckets = table.byType[type];
    auto found = buckets.find(bucket);
    if (found != buckets.end()) {
        return found->second;
    }
    // The first rate seen in a bucket decides its duration.
    const float duration = computeDuration(type, rate);
    buckets.emplace(bucket, duration);
    return duration;
}

}  // namespace com_kelmo::model
