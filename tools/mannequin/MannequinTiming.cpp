/*
 * Keeps a running count, the last arrival and the widest gap for each watched id, and judges them
 * against the granted period only when a report is asked for.
 */
#include "MannequinTiming.h"

#include <cmath>

namespace mannequin {

void DeliveryTimer::watch(uint32_t id, const std::string& name, uint32_t periodUs) {
    // report() divides by the period, so a zero must not get in.
    if (periodUs == 0 || periodUs == 0x7FFFFFFFu) return;
    watched_[id] = Watched{name, periodUs, 0, {}, 0.0};
}

void DeliveryTimer::arrived(uint32_t id, Clock::time_point at) {
    const auto it = watched_.find(id);
    if (it == watched_.end()) return;
    Watched& w = it->second;
    // A gap needs two arrivals; the first only sets `last`.
    if (w.count > 0) {
        const double gapMs = std::chrono::duration<double, std::milli>(at - w.last).count();
        if (gapMs > w.maxGapMs) w.maxGapMs = gapMs;
    }
    w.last = at;
    ++w.count;
}

std::vector<DeliveryTimer::Line> DeliveryTimer::report(Clock::time_point start, Clock::time_point end) const {
    const double runUs = std::chrono::duration<double, std::micro>(end - start).count();
    std::vector<Line> lines;
    for (const auto& [id, w] : watched_) {
        Line l;
        l.name = w.name;
        l.periodUs = w.periodUs;
        l.count = w.count;
        l.nominal = runUs > 0 ? static_cast<uint64_t>(std::floor(runUs / w.periodUs)) : 0;
        l.maxGapMs = w.maxGapMs;
        const double allowed = 0.05 * static_cast<double>(l.nominal);
        const double off = std::fabs(static_cast<double>(l.count) - static_cast<double>(l.nominal));
        // A 10 s run at 20000 us has a nominal count of 500: 475 to 525 arrivals pass, with gaps
        // up to 40 ms. Below a nominal 20 the count must match exactly.
        l.ok = l.nominal > 0 && off <= allowed && l.maxGapMs <= 2.0 * w.periodUs / 1000.0;
        lines.push_back(l);
    }
    return lines;
}

}  // namespace mannequin
