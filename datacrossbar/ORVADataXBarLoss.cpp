#include "ORVADataXBarLoss.h"

#include "CSLog.h"
#include "ORVATime.h"

void countORVALoss(ORVALossCounter* counter, const char* source, const char* what) {
    if (counter == nullptr) return;
    const uint64_t total = counter->count.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = getORVAMonotonicMs();
    int64_t last = counter->lastLogMs.load(std::memory_order_relaxed);
    if (last != INT64_MIN && now - last < ORVA_LOSS_LOG_PERIOD_MS) return;
    // One thread wins the line for this period.
    if (!counter->lastLogMs.compare_exchange_strong(last, now)) return;
    CSLOG(com_kelmo::CSLOG_WARNING, source) << "Crossbar lost a message: " << what << " (" << total
                                            << " of this kind so far)";
}
