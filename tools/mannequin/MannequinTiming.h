// The stand-in's timing mode: how regularly the engine delivers periodic subscriptions. Every
// arrival of a watched item is recorded; the report gives per item the count against the
// nominal count of the run (run time / granted period) and the largest gap between arrivals.
// An item passes when its count lies within 5 % of the nominal one and no gap exceeds two
// periods.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mannequin {

class DeliveryTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Watches an item granted with `periodUs` (0 or the "once" period: not watched).
    void watch(uint32_t id, const std::string& name, uint32_t periodUs);
    void arrived(uint32_t id, Clock::time_point at);

    struct Line {
        std::string name;
        uint32_t periodUs = 0;
        uint64_t count = 0;
        uint64_t nominal = 0;
        double maxGapMs = 0.0;
        bool ok = false;
    };
    // The lines of a run from `start` to `end`, in id order.
    std::vector<Line> report(Clock::time_point start, Clock::time_point end) const;

private:
    struct Watched {
        std::string name;
        uint32_t periodUs = 0;
        uint64_t count = 0;
        Clock::time_point last{};
        double maxGapMs = 0.0;
    };
    std::map<uint32_t, Watched> watched_;
};

}  // namespace mannequin
