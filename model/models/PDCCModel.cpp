#include "PDCCModel.h"

#include "pd.h"

#include <algorithm>
#include <new>

namespace com_kelmo::model {

PDCCModel::PDCCModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    outputGuard.watch(&outputData);
}

void PDCCModel::computePhaseA() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    OutputData& out = outputData;
    outputGuard.save();

    // Sensed errors, mmHg. Pressure against the middle of the operating range PBRMIN..PBRMAX
    // (against CV_MAP0 within CV_MAP_MIN..CV_MAP_MAX when either bound is 0); oxygen counts only
    // below its set point; carbon dioxide both ways.
    float eMap = 0.0f;
    if (in.PBRMIN.value == 0.0f || in.PBRMAX.value == 0.0f) {
        pdClampOffset(p.CV_MAP_MIN.value, p.CV_MAP_MAX.value, p.CV_MAP0.value, in.MAP.value, &eMap);
    } else {
        pdClampOffset(in.PBRMIN.value, in.PBRMAX.value, (in.PBRMIN.value + in.PBRMAX.value) / 2.0f, in.MAP.value,
                      &eMap);
    }
    float eO2 = 0.0f;
    pdClampOffset(p.CV_PAPO2_MIN.value, in.O2SP.value, in.O2SP.value, in.PAPO2.value, &eO2);
    float eCO2 = 0.0f;
    pdClampOffset(p.CV_PAPCO2_MIN.value, p.CV_PAPCO2_MAX.value, in.CO2SP.value, in.PAPCO2.value, &eCO2);

    // Per effector X: base = (BASELINE_X + 1) F_X CE_X0;
    // X = base + G gb D_X_MAP eMAP + gc (D_X_PAPO2 eO2 + D_X_PAPCO2 eCO2), with the baroreflex
    // gain gb = max(0, (POTENCY_CR_X + 1) FBARGAINALL), the branch gain G (cardiac or peripheral)
    // and the chemoreflex gain gc = max(0, (POTENCY_RESP_X + 1) FRESPGAIN); PART has no reflex.
    // Then X is clamped to CE_X_MIN..CE_X_MAX.
    struct Effector {
        float baseline, factor, rest, potencyCR, potencyResp, branchGain, dMap, dO2, dCO2, lo, hi;
        ModelVariable<float>* out;
        bool reflex;
    };
    const Effector effectors[5] = {
        {in.BASELINE_HR.value, in.FHR.value, p.CE_HR0.value, in.POTENCY_CR_HR.value, in.POTENCY_RESP_HR.value,
         in.FBARGAINCARDIAC.value, p.D_HR_MAP_0.value, p.D_HR_PAPO2_0.value, p.D_HR_PAPCO2_0.value, p.CE_HR_MIN.value,
         p.CE_HR_MAX.value, &out.THR, true},
        {in.BASELINE_CONT.value, in.FCONT.value, p.CE_CONT0.value, in.POTENCY_CR_CONT.value,
         in.POTENCY_RESP_CONT.value, in.FBARGAINCARDIAC.value, p.D_CONT_MAP_0.value, p.D_CONT_PAPO2_0.value,
         p.D_CONT_PAPCO2_0.value, p.CE_CONT_MIN.value, p.CE_CONT_MAX.value, &out.CONT, true},
        {in.BASELINE_SART.value, in.FSVR.value, p.CE_SART0.value, in.POTENCY_CR_SART.value,
         in.POTENCY_RESP_SART.value, in.FBARGAINPERIPHERAL.value, p.D_SART_MAP_0.value, p.D_SART_PAPO2_0.value,
         p.D_SART_PAPCO2_0.value, p.CE_SART_MIN.value, p.CE_SART_MAX.value, &out.SART, true},
        {in.BASELINE_VUV.value, in.FUV.value, p.CE_VUV0.value, in.POTENCY_CR_VUV.value, in.POTENCY_RESP_VUV.value,
         in.FBARGAINPERIPHERAL.value, p.D_VUV_MAP_0.value, p.D_VUV_PAPO2_0.value, p.D_VUV_PAPCO2_0.value,
         p.CE_VUV_MIN.value, p.CE_VUV_MAX.value, &out.VUV, true},
        {in.BASELINE_PART.value, in.FPVR.value, p.CE_PART0.value, 0, 0, 0, 0, 0, 0, p.CE_PART_MIN.value,
         p.CE_PART_MAX.value, &out.PART, false},
    };
    for (const Effector& e : effectors) {
        float value = (e.baseline + 1.0f) * e.factor * e.rest;
        if (e.reflex) {
            const float gb = std::max(0.0f, (e.potencyCR + 1.0f) * in.FBARGAINALL.value);
            const float gc = std::max(0.0f, (e.potencyResp + 1.0f) * in.FRESPGAIN.value);
            value += e.branchGain * gb * e.dMap * eMap + gc * (e.dO2 * eO2 + e.dCO2 * eCO2);
        }
        pdClamp(e.lo, e.hi, value, &e.out->value);
    }
    out.HRCLK.value = (out.HRCLK.value + 1) % 512;
    // A NaN input (an unset override, a broken link) must not reach the circulation.
    outputGuard.keep("PDCC");
}

BaseModel* createPDCCModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) PDCCModel(uid, execution);
}

}  // namespace com_kelmo::model
