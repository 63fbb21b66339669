// Pharmacodynamic clamps and the sums of all drugs' effects. Results 0, or -1 (with the
// argument trace, source "pd") for a null out pointer, drug-set table or list.
#pragma once

#include "DrugTypes.h"

namespace com_kelmo::model {

// clamp(value, lo, hi) - offset; the lower bound wins when lo > hi.
int pdClampOffset(float lo, float hi, float offset, float value, float* out);
// 0 when value <= lo; else min(hi, value) - lo (negative when hi < lo < value, kept as is).
int pdExcess(float lo, float hi, float value, float* out);
// lo when value <= lo; else hi when value >= hi; else value.
int pdClamp(float lo, float hi, float value, float* out);
// Sum over the live drug states of effect[effectIndex] x pdExcess(threshold, ceiling, level),
// level = the entry's normalised effect-site level. The caller holds the list's lock.
int pdSumDrugEffect(int32_t effectIndex, DrugSet* const* drugSets, ORVAArray* liveStates, float* out);
// As pdSumDrugEffect with potencyCR (index 0) or potencyResp (index 1).
int pdSumDrugPotency(DrugSet* const* drugSets, ORVAArray* liveStates, int32_t potencyIndex, float* out);

}  // namespace com_kelmo::model
