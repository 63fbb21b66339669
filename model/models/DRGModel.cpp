#include "DRGModel.h"

#include "CSLog.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

const char* const kDRGModelSource = "DRGModel";

// pH = 7.74 - 0.0075 * PCO2 + shift (a linear buffer line through 7.44 at 40 mmHg) up to
// 80 mmHg. Above it the blood's CO2 titration curve is linear in log PCO2, not in PCO2, and the
// straight line runs off it (5.9 at 250 mmHg, below any blood's pH): there
// pH = 7.14 - 0.0075 * 80 * ln(10) * log10(PCO2 / 80) + shift, the same value and slope
// (-0.0075/mmHg) at 80 mmHg, 6.46 at 250.
float bufferLinePH(float pco2, float shift) {
    constexpr float kLineEnd = 80.0f;  // mmHg
    if (!(pco2 > kLineEnd)) return 7.74f - 0.0075f * pco2 + shift;
    return 7.74f - 0.0075f * kLineEnd - 0.0075f * kLineEnd * std::log(10.0f) * std::log10(pco2 / kLineEnd) + shift;
}

// Nearest whole number, halves away from zero; NaN stays NaN.
float roundHalfAway(float v) { return v >= 0.0f ? std::floor(v + 0.5f) : std::ceil(v - 0.5f); }

}  // namespace

void DRGModel::contentRecord(GasContentRecord* r, float pH) const {
    r->totalPressure = finiteOrDefault(inputData.PTOTAL.value, DEFAULT_TOTAL_PRESSURE);
    r->temperature = inputData.TA.value;
    r->haemoglobin = inputData.HGB.value;
    r->pH = pH;
    r->spare = 0.0f;
    r->PCO2 = 0.0f;
}

void DRGModel::computePhaseA() {
    InputData& in = inputData;
    const StateData& s = stateData;
    OutputData& o = outputData;
    in.PEEP.value = clampRespiratoryPeep(in.PEEP.value);

    o.PH.value = bufferLinePH(s.PAPCO2_S.value, in.PHSHIFT.value);
    GasContentRecord r{};
    contentRecord(&r, o.PH.value);
    r.PCO2 = s.PAPCO2_S.value;
    drgGasContent(GAS_O2, COMPARTMENT_BLOOD, s.PAPO2_S.value, &r, &o.CAPO2.value);

    o.PAPO2.value = s.PAPO2_S.value;
    o.PVPO2.value = s.PVPO2_S.value;
    o.PAPCO2.value = s.PAPCO2_S.value;
    o.PVPCO2.value = s.PVPCO2_S.value;
    o.PAPN2.value = s.PAPN2_S.value;
    o.PVPN2.value = s.PVPN2_S.value;

    o.SAO2.value = drgOxygenSaturation(s.PAPO2_S.value, s.PAPCO2_S.value, in.TA.value, o.PH.value, 40.0f, 7.4f);
    // The mixed venous curve is referred to 46 mmHg and pH 7.52.
    const float venousPH = bufferLinePH(s.PVPCO2_S.value, in.PHSHIFT.value);
    o.SVO2.value = drgOxygenSaturation(s.PVPO2_S.value, s.PVPCO2_S.value, in.TA.value, venousPH, 46.0f, 7.52f);

    // Pulse oximeter: a signal needs a systolic pressure of at least 70 mmHg and the probe on.
    if (in.SBP.value >= 70.0f && in.SPO2PROBE.value != 0.0f) {
        const float v = std::isnan(in.SAO2.value) ? o.SAO2.value : in.SAO2.value;
        o.SPO2PM.value = roundHalfAway(v);
        o.PLETHLINE.value = in.PLETH.value;
    } else {
        o.SPO2PM.value = -99999.0f;
        o.PLETHLINE.value = -500.0f;
    }
}

void DRGModel::computePhaseB() {
    const InputData& in = inputData;
    const ParameterData& p = parameterData;
    StateData& st = stateData;
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);

    const float s = effectiveShuntFraction(in.SF.value, in.PEEP.value);
    GasContentRecord r{};
    contentRecord(&r, outputData.PH.value);
    // O2 consumption, ml/s; none once the venous blood has no O2 left to give.
    float q = in.DVO2.value / 60.0f;
    if (st.PVPO2_S.value < 1.0f) q = 0.0f;

    float* const arterial[3] = {&st.PAPO2_S.value, &st.PAPCO2_S.value, &st.PAPN2_S.value};
    float* const venous[3] = {&st.PVPO2_S.value, &st.PVPCO2_S.value, &st.PVPN2_S.value};
    const float alveolar[3] = {in.PAO2.value, in.PACO2.value, in.PAN2.value};
    float* const tissues[3][3] = {{&st.PVRO2.value, &st.PMO2.value, &st.PFO2.value},
                                  {&st.PVRCO2.value, &st.PMCO2.value, &st.PFCO2.value},
                                  {&st.PVRN2.value, &st.PMN2.value, &st.PFN2.value}};
    const float inflow[3] = {in.FVR.value, in.FM.value, in.FF.value};
    const float outflow[3] = {in.FVROUT.value, in.FMOUT.value, in.FFOUT.value};
    const float share[3] = {p.FGCVRG.value, p.FGCMG.value, p.FGCFG.value};
    const float tissueVolume[3] = {p.VTVRG.value, p.VTMG.value, p.VTFG.value};
    const float bloodVolume[3] = {in.VVR.value, in.VM.value, in.VF.value};

    for (int32_t g = GAS_O2; g <= GAS_N2; ++g) {
        // Metabolic rate, ml/s: O2 consumed, CO2 produced (negative), no N2.
        const float m = g == GAS_O2 ? q : (g == GAS_CO2 ? -in.RQ.value * in.CO2PF.value * q : 0.0f);

        // Pulmonary venous blood: end-capillary blood at the alveolar pressure mixed with the
        // shunted mixed venous blood.
        float ce = 0.0f;
        float cv = 0.0f;
        r.PCO2 = in.PACO2.value;
        drgGasContent(g, COMPARTMENT_BLOOD, alveolar[g], &r, &ce);
        r.PCO2 = st.PVPCO2_S.value;
        drgGasContent(g, COMPARTMENT_BLOOD, *venous[g], &r, &cv);
        const float cpv = cv * s + ce * (1.0f - s);

        // Arterial pool: dP = (Cpv - Ca) FAP dt / (VAP dC/dP)
        float ca = 0.0f;
        float ka = 0.0f;
        r.PCO2 = st.PAPCO2_S.value;
        drgGasContent(g, COMPARTMENT_BLOOD, *arterial[g], &r, &ca);
        drgGasContentSlope(g, COMPARTMENT_BLOOD, *arterial[g], &r, &ka);
        // A tension (mmHg) is never below 0: the explicit step overshoots 0 when a pool holds
        // less gas than one step takes (no O2 left to consume): P = max(0, P + dP).
        *arterial[g] = std::max(0.0f, *arterial[g] + (cpv - ca) * in.FAP.value * dt / (in.VAP.value * ka));

        // Tissues: dP = ((Ca - Cc) inflow - share M) dt / (Vtissue dCt/dP + Vblood dCb/dP)
        float cc[3] = {};
        for (int c = 0; c < 3; ++c) {
            float kb = 0.0f;
            float kt = 0.0f;
            r.PCO2 = *tissues[GAS_CO2][c];
            drgGasContent(g, COMPARTMENT_BLOOD, *tissues[g][c], &r, &cc[c]);
            drgGasContentSlope(g, COMPARTMENT_BLOOD, *tissues[g][c], &r, &kb);
            drgGasContentSlope(g, c + 1, *tissues[g][c], &r, &kt);
            // The tissue consumes O2 only while it has some: P = max(0, P + dP), mmHg.
            *tissues[g][c] = std::max(0.0f, *tissues[g][c] + ((ca - cc[c]) * inflow[c] - share[c] * m) * dt /
                                                                 (tissueVolume[c] * kt + bloodVolume[c] * kb));
        }

        // Venous pool: the outflows of the arterial pool and the tissues, ml gas/s.
        float ret = in.FAPOUT.value * (ca - cv);
        for (int c = 0; c < 3; ++c) ret += outflow[c] * (cc[c] - cv);
        float kv = 0.0f;
        r.PCO2 = st.PVPCO2_S.value;
        drgGasContentSlope(g, COMPARTMENT_BLOOD, *venous[g], &r, &kv);
        *venous[g] = std::max(0.0f, *venous[g] + ret * dt / (in.VVP.value * kv));  // mmHg, >= 0

        // A venous CO2 step, applied once each time the input rises above 0.
        if (st.PVPCO2SHIFT_S.value <= 0.0f && in.PVPCO2SHIFT.value > 0.0f) {
            st.PVPCO2_S.value += in.PVPCO2SHIFT.value;
            CSLOG(CSLOG_INFO, kDRGModelSource) << "Venous CO2 shift accepted " << in.PVPCO2SHIFT.value;
        }
        st.PVPCO2SHIFT_S.value = in.PVPCO2SHIFT.value;
    }
}

BaseModel* createDRGModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) DRGModel(uid, execution);
}

}  // namespace com_kelmo::model
