// Counters of messages the crossbar lost, and the rate limit of their log lines. Nothing in the
// crossbar acknowledges or retransmits, so a lost message is counted where it is lost and a
// WARNING says so at most once per ORVA_LOSS_LOG_PERIOD_MS for each kind of loss.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int64_t ORVA_LOSS_LOG_PERIOD_MS = 5000;

// One kind of loss: its count and the time of its last log line.
struct ORVALossCounter {
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> lastLogMs{INT64_MIN};
    std::atomic<uint64_t> loggedAt{0};  // the total its last line said
};

// Adds one lost message and, unless a line for this kind went out less than the period ago,
// logs WARNING "Crossbar lost a message: <what> (<total> of this kind so far)", followed by
// " [N more]" when N losses of the kind went unlogged since its last line.
// `source` is the logging component. Safe from any thread.
void countORVALoss(ORVALossCounter* counter, const char* source, const char* what);

// What a caller reads (getORVADataXBarLossCounters): totals since the crossbar was created.
struct ORVADataXBarLossCounters {
    uint64_t sendTimeouts;  // frames the socket did not take within its send time-out
    uint64_t unroutable;    // messages without route, agent or path
    uint64_t queueDrops;    // writes refused by a channel, deliveries without an owner channel
    uint64_t refused;       // received messages refused by the addressing checks
};
