/*
 * Works in one pass from drug levels to tidal volume factor. The patient's live drug list, walked
 * under its read lock, gives the kind of block and a blockade estimate for drugs that have not
 * passed their threshold. The clamped twitch depression then selects how the blockade is computed,
 * and the blockade or its override gives the factor. Nothing carries over between calls.
 */
#include "PDNMBModel.h"

#include "DrugTypes.h"
#include "PatientPhysiology.h"
#include "pd.h"

#include <cmath>
#include <cstring>
#include <new>

namespace com_kelmo::model {

namespace {

// Index of the twitch-depression coefficient in DrugRecord::effect.
constexpr int kTwitchDepressionEffect = 7;

}  // namespace

float neuromuscularPotency(const DrugRecord& record) { return record.effect[kTwitchDepressionEffect]; }
float neuromuscularThreshold(const DrugRecord& record) { return record.threshold; }

void PDNMBModel::computePhaseA() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    OutputData& o = outputData;

    // Kind of block and the blockade b of drugs still below their threshold level.
    int32_t kind = NMB_NONE;
    float b = 0.0f;
    if (patient != nullptr) {
        DrugStateList& live = patient->liveDrugStates;
        readLockORVARWLock(&live.lock);
        const int32_t n = live.entries.count;
        for (int32_t i = 0; i < n; ++i) {
            const DrugStateEntry* entry = orvaArrayAt<DrugStateEntry>(&live.entries, i);
            if (entry == nullptr) continue;
            const float level = entry->value[3];  // normalised effect-site level
            // The negated test also skips a NaN level.
            if (!(level > 0.0f)) continue;
            const DrugRecord* record = getDrugRecordById(patient->drugSets, static_cast<DrugId>(entry->id));
            if (record == nullptr || !(neuromuscularPotency(*record) > 0.0f)) continue;
            // Any other blocker outranks succinylcholine, whatever the list order.
            if (std::strncmp(entry->name, "succinylcholine", sizeof(entry->name)) != 0) {
                kind = NMB_NON_DEPOLARISING;
            } else if (kind != NMB_NON_DEPOLARISING) {
                kind = NMB_DEPOLARISING;
            }
            const float threshold = neuromuscularThreshold(*record);
            // A zero threshold fails here because the level is positive, so the division is never
            // by 0. Level 0.5 against threshold 1 gives 30 %.
            if (threshold >= 0.0f && !(threshold < level)) {
                const float candidate = level * 60.0f / threshold;  // % of blockade, up to 60
                if (candidate > b) b = candidate;
            }
        }
        readUnlockORVARWLock(&live.lock);
    }

    // Twitch depression S = clamp(BASELINE_STHD + CE_STHD0, CE_STHD_MIN, CE_STHD_MAX), %.
    float s = 0.0f;
    pdClamp(p.CE_STHD_MIN.value, p.CE_STHD_MAX.value, in.BASELINE_STHD.value + p.CE_STHD0.value, &s);

    float d = s;
    if (kind == NMB_NON_DEPOLARISING) {
        // Tested first, so reversal also cancels the sub-threshold estimate.
        if (s < 5.0f && (in.EDROPHONIUM.value > 0.01f || in.NEOSTIGMINE.value > 0.001f)) {
            d = 0.0f;  // reversed
        } else if (s < 0.01f) {
            d = b;
        } else if (s <= 60.0f) {
            // Continues from the sub-threshold ceiling of 60 %; both formulas give 90 % at s = 60,
            // and s = 100 gives 100 %.
            d = 0.5f * s + 60.0f;
        } else {
            d = 0.25f * (s - 60.0f) + 90.0f;
        }
    }
    pdClamp(0.0f, 100.0f, d, &o.BLOCKADE.value);

    // The tidal volume follows the computed blockade unless the instructor forces one.
    float e = o.BLOCKADE.value;
    // The override changes only the factor and possibly the kind; the BLOCKADE output keeps the
    // computed value.
    if (!std::isnan(in.BLOCKADE.value)) {
        pdClamp(0.0f, 100.0f, in.BLOCKADE.value, &e);
        if (kind == NMB_NONE) kind = NMB_NON_DEPOLARISING;
    }
    // Non-depolarising: breathing fades between 70 and 95 % blockade; otherwise linear.
    const float f = kind == NMB_NON_DEPOLARISING ? (e - 70.0f) / 25.0f : e / 100.0f;
    // A non-depolarising blockade of 80 % gives f = 0.4 and a factor of 0.6; below 70 % the clamp
    // holds it at 1.
    pdClamp(0.0f, 1.0f, 1.0f - f, &o.VTF.value);
    o.NMBTYPE.value = kind;
}

BaseModel* createPDNMBModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) PDNMBModel(uid, execution);
}

}  // namespace com_kelmo::model
