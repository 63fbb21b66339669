#include "RRMPGModel.h"

#include <cmath>
#include <new>

namespace com_kelmo::model {

void RRMPGModel::computePhaseA() {
    float& tr = stateData.TR.value;
    // A new breath (or the model's first tick) restarts the breath timer.
    if (stateData.RRCLK_S.value != inputData.RRCLK.value || tickCount == 0) {
        tr = 0.0f;
        stateData.RRCLK_S.value = inputData.RRCLK.value;
    }
    const float tin = inputData.TIN.value;
    const float ten = inputData.TEN.value;
    const float peak = inputData.PMUSN.value;
    float& pmus = outputData.PMUS.value;
    if (tin <= 0.0f) {
        pmus = 0.0f;  // apnoea breath
    } else if (tr <= tin) {
        pmus = peak * tr / tin;  // inspiration: linear rise, mmHg
    } else if (ten > 0.0f && tr <= tin + ten) {
        // expiration: Pmus = Pmusn * exp(-(tr - tin) * KE / ten), continuous at tr = tin
        pmus = std::exp(-(tr - tin) * parameterData.KE.value / ten) * peak;
    } else {
        pmus = 0.0f;  // the next breath is late
    }
}

void RRMPGModel::computePhaseB() {
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    stateData.TR.value += dt;  // s
}

BaseModel* createRRMPGModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) RRMPGModel(uid, execution);
}

}  // namespace com_kelmo::model
