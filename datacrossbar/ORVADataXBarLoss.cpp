/*
 * Counts each loss in an atomic and lets one caller per period log the running total, without a
 * lock.
 */
#include "ORVADataXBarLoss.h"

#include "CSLog.h"
#include "ORVATime.h"

void countORVALoss(ORVALossCounter* counter, const char* source, const char* what) {
    if (counter == nullptr) return;
    const uint64_t total = counter->count.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = getORVAMonotonicMs();
    int64_t last = counter->lastLogMs.load(std::memory_order_relaxed);
    // INT64_MIN means no line yet; it is tested first because subtracting it would overflow.
    if (last != INT64_MIN && now - last < ORVA_LOSS_LOG_PERIOD_MS) return;
    // One thread wins the line for this period.
    if (!counter->lastLogMs.compare_exchange_strong(last, now)) return;
    const uint64_t before = counter->loggedAt.exchange(total);
    // With 3 at the last line and 10 now, 6 went unlogged; the test stops unsigned wrap-around.
    const uint64_t unlogged = total > before + 1 ? total - before - 1 : 0;
    com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, source, __LINE__, 0);
    entry.stream() << "Crossbar lost a message: " << what << " (" << total << " of this kind so far)";
    if (unlogged > 0) entry.stream() << " [" << unlogged << " more]";
}
