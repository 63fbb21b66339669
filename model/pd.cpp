/*
 * Computes clamped values and sums drug effects over a live list. The two sums share one walk: it
 * finds each entry's record by id, asks a small lambda for that record's weight, and adds the
 * weight times the level's excess over the record's threshold. Range checks on the index run
 * before the walk, because the lambdas use the index unchecked.
 */
#include "pd.h"

#include "CSLog.h"

namespace com_kelmo::model {

namespace {

const char* const kPdSource = "pd";

// A NaN value fails both comparisons and is returned unchanged, so callers can get NaN back.
float clampValue(float value, float lo, float hi) {
    if (lo >= value) {
        return lo;
    }
    if (hi <= value) {
        return hi;
    }
    return value;
}

float excess(float lo, float hi, float value) {
    if (lo >= value) {
        return 0.0f;
    }
    return (hi <= value ? hi : value) - lo;
}

// Walks the live list; `coefficient` picks the weight of a record (false: skip the record).
template <typename Pick>
int sumOverDrugs(DrugSet* const* drugSets, ORVAArray* liveStates, float* out, Pick coefficient) {
    if (out == nullptr || drugSets == nullptr || liveStates == nullptr || liveStates->getCount == nullptr) {
        CS_ARGCHECK_TRACE(kPdSource);
        return -1;
    }
    // Summed locally, so the caller's value stays untouched when the argument check fails.
    float sum = 0.0f;
    int32_t count = liveStates->getCount(liveStates);
    for (int32_t i = 0; i < count; ++i) {
        auto* entry = orvaArrayAt<DrugStateEntry>(liveStates, i);
        if (entry == nullptr) {
            continue;
        }
        // An entry whose id has no record adds nothing and is not an error.
        DrugRecord* record = getDrugRecordById(drugSets, static_cast<DrugId>(entry->id));
        if (record == nullptr) {
            continue;
        }
        float weight = 0.0f;
        if (!coefficient(*record, &weight)) {
            continue;
        }
        // With threshold 0.2, ceiling 0.8, level 1.0 and weight 0.5 this adds 0.5 x 0.6 = 0.3. A
        // level at or below the threshold adds 0.
        sum += weight * excess(record->threshold, record->ceiling, entry->value[3]);
    }
    *out = sum;
    return 0;
}

}  // namespace

int pdClampOffset(float lo, float hi, float offset, float value, float* out) {
    if (out == nullptr) {
        CS_ARGCHECK_TRACE(kPdSource);
        return -1;
    }
    *out = clampValue(value, lo, hi) - offset;
    return 0;
}

int pdExcess(float lo, float hi, float value, float* out) {
    if (out == nullptr) {
        CS_ARGCHECK_TRACE(kPdSource);
        return -1;
    }
    *out = excess(lo, hi, value);
    return 0;
}

int pdClamp(float lo, float hi, float value, float* out) {
    if (out == nullptr) {
        CS_ARGCHECK_TRACE(kPdSource);
        return -1;
    }
    *out = clampValue(value, lo, hi);
    return 0;
}

int pdSumDrugEffect(int32_t effectIndex, DrugSet* const* drugSets, ORVAArray* liveStates, float* out) {
    if (effectIndex < 0 || effectIndex > 7) {
        CS_ARGCHECK_TRACE(kPdSource);
        return -1;
    }
    return sumOverDrugs(drugSets, liveStates, out, [effectIndex](const DrugRecord& r, float* w) {
        *w = r.effect[effectIndex];
        return true;
    });
}

int pdSumDrugPotency(DrugSet* const* drugSets, ORVAArray* liveStates, int32_t potencyIndex, float* out) {
    // Must stay ahead of the lambda, which treats every index other than 0 as potencyResp.
    if (potencyIndex < 0 || potencyIndex > 1) {
        CS_ARGCHECK_TRACE(kPdSource);
        return -1;
    }
    return sumOverDrugs(drugSets, liveStates, out, [potencyIndex](const DrugRecord& r, float* w) {
        *w = potencyIndex == 0 ? r.potencyCR : r.potencyResp;
        return true;
    });
}

}  // namespace com_kelmo::model
