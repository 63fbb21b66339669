/*
 * Phase B folds one supply-to-demand ratio per beat into the stored index, and phase A turns that
 * index into an on/off output. The two phases meet only in stateData. The beat counter kept there
 * ties the update to beats instead of ticks.
 */
#include "MIModel.h"

#include <new>

namespace com_kelmo::model {

MIModel::MIModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
}

bool MIModel::fetusActive() const {
    return !inputData.BABY_DELIVERED.value && !inputData.PATIENT_IN_POSTPARTUM.value &&
           inputData.DELIVERY_TYPE.value < 4;
}

void MIModel::computePhaseA() {
    outputData.BASECONT_F.value = stateData.MII.value > parameterData.P_MI_CII_MIN.value ? 1.0f : 0.0f;
}

float MIModel::beatRatio() const {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    // Specific pressure-volume area of the left ventricle, then the O2 demand per minute.
    const float x = in.VLVES_F.value - p.VLVU_HEMO_F.value;
    const float e = in.ELVMAX_F.value;
    // Triangle of base x and height e * x, plus the stroke volume times that same height.
    const float area = (0.5f * e * x * x + (in.VLVED_F.value - in.VLVES_F.value) * e * x) / p.LVW_F.value;
    // With the default inputs the demand is about 3.31 and the supply 5.70, giving 1.72, the
    // starting MII.
    const float demand =
        (area * p.FCONSO2PVA_F.value + p.COEFFSEN_F.value * e + p.COEFFBASM_F.value) * p.TVW_F.value * in.HR_F.value;
    // Supply per minute: mean coronary inflow x 60 x left-heart O2 content.
    return demand != 0.0f ? (in.MFMYOIN_F.value * 60.0f * in.CLHO2_F.value) / demand : 0.0f;
}

void MIModel::computePhaseB() {
    StateData& s = stateData;
    // Any change of the counter counts as one beat, even a jump of several.
    if (inputData.HRSYNC_F.value == s.MI_HRSYNC_S.value || !fetusActive()) {
        return;
    }
    stateGuard.save();
    s.MI_HRSYNC_S.value = inputData.HRSYNC_F.value;
    const float avg = parameterData.CIIAVG_F.value;
    // At a weight of 0.996, a ratio of 0 takes 1.72 to 1.713 in one beat and to 0.1 in about 710.
    s.MII.value = s.MII.value * avg + (1.0f - avg) * beatRatio();
    stateGuard.keep("MI");
}

BaseModel* createMIModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) MIModel(uid, execution);
}

}  // namespace com_kelmo::model
