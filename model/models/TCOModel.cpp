#include "TCOModel.h"

#include <algorithm>
#include <new>

namespace com_kelmo::model {

TCOModel::TCOModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
}

void TCOModel::computePhaseA() {
    const InputData& in = inputData;
    outputData.TB.value = in.TA.value + (stateData.TPA.value - in.TA.value) * parameterData.F2.value;
}

// Q = F1 CO through both compartments, both updates from the temperatures before the step:
//   dTPA/dt = (TRA - TPA) Q / VPACONST
//   dTRA/dt = ((TA - TRA) Q + (TI - TRA) FTH) / VRACONST
void TCOModel::computePhaseB() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    StateData& st = stateData;
    stateGuard.save();
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    const float q = p.F1.value * in.CO.value;
    const float tra = st.TRA.value;
    const float tpa = st.TPA.value;
    st.TPA.value = tpa + (tra - tpa) * q * dt / p.VPACONST.value;
    // The injectate flows in or not at all (ml/s >= 0): a negative flow would take injectate out
    // of the atrium and warm the blood past any body temperature.
    const float injectate = std::max(0.0f, in.FTH.value);
    st.TRA.value = tra + dt * ((in.TA.value - tra) * q + (p.TI.value - tra) * injectate) / p.VRACONST.value;
    stateGuard.keep("TCO");
}

BaseModel* createTCOModel(int32_t uid, const ModelExecutionSpec& execution) { return new (std::nothrow) TCOModel(uid, execution); }

}  // namespace com_kelmo::model
