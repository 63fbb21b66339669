#include "PDCBModel.h"

#include "pd.h"

#include <new>

namespace com_kelmo::model {

void PDCBModel::computePhaseA() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    // o = clamp(PAPO2, CV_PAPO2_MIN, O2SP) - O2SP: hypoxaemia only (0 or negative), mmHg.
    float o = 0.0f;
    pdClampOffset(p.CV_PAPO2_MIN.value, in.O2SP.value, in.O2SP.value, in.PAPO2.value, &o);
    // c = clamp(PAPCO2, CV_PAPCO2_MIN, CV_PAPCO2_MAX) - CO2SP, mmHg.
    float c = 0.0f;
    pdClampOffset(p.CV_PAPCO2_MIN.value, p.CV_PAPCO2_MAX.value, in.CO2SP.value, in.PAPCO2.value, &c);
    // DVE = (POTENCY_RESP_DVE + 1) * FRESPGAIN * (D_O2 * o + D_CO2 * c) + (BASELINE_DVE + 1) * CE_DVE0
    const float chemical = (in.POTENCY_RESP_DVE.value + 1.0f) * in.FRESPGAIN.value *
                           (p.D_DVE_PAPO2_0.value * o + p.D_DVE_PAPCO2_0.value * c);
    pdClamp(p.CE_DVE_MIN.value, p.CE_DVE_MAX.value, chemical + (in.BASELINE_DVE.value + 1.0f) * p.CE_DVE0.value,
            &outputData.DVE.value);
    // VT/f = (BASELINE_VTOVRF + 1) * CE_VTOVRF0
    pdClamp(p.CE_VTOVRF_MIN.value, p.CE_VTOVRF_MAX.value, (in.BASELINE_VTOVRF.value + 1.0f) * p.CE_VTOVRF0.value,
            &outputData.TidalVolOverFreq.value);
}

BaseModel* createPDCBModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) PDCBModel(uid, execution);
}

}  // namespace com_kelmo::model
