#include "ModelExecutionGroup.h"

#include "CSLog.h"

#include <cmath>

namespace com_kelmo::model {

void FixedExecutionGroup::advance() {
    if (countdown > 0) {
        --countdown;
    } else if (periodMs > 12) {
        countdown = periodMs / 12 - 1;
    }
}

void VariableExecutionGroup::advance() {
    if (periodSource == nullptr) {
        return;
    }
    if (due) {
        // The source is a value of the patient's exchange block, written by other threads
        // without a lock: read it whole.
        float p = std::atomic_ref<const float>(*periodSource).load(std::memory_order_relaxed);
        if (p < 0.0f) {
            accumulatorMs = 0.0f;
        } else {
            accumulatorMs = p * 1000.0f + accumulatorMs;
        }
    }
    accumulatorMs = accumulatorMs - 12.0f;
    if (!std::isfinite(accumulatorMs)) {
        // A period that is not a finite number would never count down to 0 again and stop the
        // group for good: start afresh (due on the next tick) and say so once until the source
        // is sound again.
        if (!sourceWarned) {
            CSLOG(CSLOG_WARNING, "ModelExecutionGroup")
                << "Execution group " << static_cast<uint32_t>(uid)
                << ": period source is not a finite number, period reset";
            sourceWarned = true;
        }
        accumulatorMs = 0.0f;
    } else if (due) {
        sourceWarned = false;
    }
    due = accumulatorMs <= 0.0f;
}

}  // namespace com_kelmo::model
