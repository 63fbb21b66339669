#include "ICPModel.h"

#include "CSLog.h"

#include <cmath>
#include <cstdint>
#include <new>

namespace com_kelmo::model {

namespace {

const char* const kICPModelSource = "icp";

// Guards of the equations against inputs that would divide by zero or take the logarithm of
// zero: the factors are instructor-set patient variables, the tensions come from other models.
constexpr float kMinFactor = 1e-3f;
constexpr float kMinTension = 1.0f;        // mmHg
constexpr float kMinArterialVolume = 1e-3f;  // ml

float atLeast(float lo, float x) { return x < lo ? lo : x; }

}  // namespace

void ICPModel::initialize() {
    BaseModel::initialize();
    previousElevation = inputData.DEGELEVATIONHEAD.value;
}

float ICPModel::modelTime(float dt) const {
    // t = ((tick - 1) * sub-steps + s) * dt. The first tick (tick count 0) runs just before
    // time 0, so time goes on without a gap into the second tick.
    const int64_t step = (static_cast<int64_t>(tickCount) - 1) * subStepsPerTick + subStep;
    return static_cast<float>(step) * dt;
}

void ICPModel::computePhaseA() {
    const InputData& in = inputData;
    const StateData& s = stateData;
    OutputData& o = outputData;
    if (in.ICPCATH.value == 0) {
        o.INTRACRANIALP.value = 0.0f;  // no catheter, nothing measured
    } else if (in.CRANIECTOMY.value && s.PIC_S.value > 1.0f) {
        o.INTRACRANIALP.value = 1.0f;  // open skull: the catheter reads about atmospheric
    } else {
        o.INTRACRANIALP.value = s.PIC_S.value;
    }
    o.PUPIL.value = pupilFlag != 0;
    o.EYE.value = eyeFlag != 0;
    o.CEREBRALPP.value = s.PCP_S.value;
}

void ICPModel::computePhaseB() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    StateData& st = stateData;
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    const float t = modelTime(dt);

    // Head elevation: a change is ramped over 10 s, during which the ICP also falls by
    // 0.1 mmHg per degree of the change in total (volume shift r per sub-step).
    const float elevation = in.DEGELEVATIONHEAD.value;
    if (elevation != lastElevation) {
        previousElevation = lastElevation;
        st.ELEV_DELTA_S.value = elevation - lastElevation;
        lastElevation = elevation;
        // 0 marks "no change": a change at exactly t = 0 is dated one sub-step earlier.
        st.ELEV_ONSET_START_S.value = t != 0.0f ? t : -dt;
    }
    const float onset = st.ELEV_ONSET_START_S.value;
    float e = elevation;
    float r = 0.0f;
    if (onset != 0.0f && t <= onset + 10.0f) {
        e = previousElevation + st.ELEV_DELTA_S.value * (t - onset) / 10.0f;
        r = dt * st.ELEV_DELTA_S.value / 100.0f;
    }

    const float pic = st.PIC_S.value;
    const float ppa = st.PPA_S.value;
    const float pv = st.PV_S.value;
    const float xaut = st.XAUT_S.value;
    const float xco2 = st.XCO2_S.value;
    const float roFactor = atLeast(kMinFactor, in.RO_FACTOR.value);
    const float keFactor = atLeast(kMinFactor, in.KE_FACTOR.value);
    const float rvs1Factor = atLeast(kMinFactor, in.RVS1_FACTOR.value);
    const float tco2Factor = atLeast(kMinFactor, in.TCO2_FACTOR.value);
    const float gautFactor = atLeast(kMinFactor, in.GAUT_FACTOR.value);
    const float gco2Factor = atLeast(kMinFactor, in.GCO2_FACTOR.value);

    // Pressures at head level: Pa = MAP - KMAP*E, Pvs = PVS - KPVS*E.
    const float pa = in.MAP.value - p.KMAP.value * e;
    const float pvs = p.PVS.value - p.KPVS.value * e;

    // Arterial compliance, a sigmoid between CPAN -/+ dC/2 steered by the two activations:
    // k = exp((Xco2 - Xaut) / (dC/4)), Cpa = ((CPAN + dC/2) k + (CPAN - dC/2)) / (k + 1).
    const float dC = xaut < xco2 ? p.DCPA1.value : p.DCPA2.value;
    const float k = std::exp((xco2 - xaut) / (dC / 4.0f));
    const float cpa = ((p.CPAN.value + dC / 2.0f) * k + (p.CPAN.value - dC / 2.0f)) / (k + 1.0f);

    // Arterial volume Va = (Ppa - Pic) Cpa, ml; pial resistance Ra = KR CPAN^2 / Va^2 / 2.
    const float va = atLeast(kMinArterialVolume, (ppa - pic) * cpa);
    const float ra = p.KR.value * p.CPAN.value * p.CPAN.value / (va * va) * 0.5f;

    // Capillary pressure where arterial inflow, venous outflow (and CSF formation, when the
    // capillaries are above the ICP) balance.
    const float num = ppa / ra + pv / p.RPV.value;
    const float den = 1.0f / ra + 1.0f / p.RPV.value;
    float pc = num / den;
    if (pic < pc) pc = (pic / p.RF.value + num) / (den + 1.0f / p.RF.value);

    const float q = (ppa - pc) / ra;  // cerebral blood flow, ml/s
    // CO2 reactivity weakens as flow falls: sA = 1 / (1 + exp(-KCO2 (q - QN)/QN - BCO2)).
    const float sA = 1.0f / (1.0f + std::exp(-p.KCO2.value * (q - p.QN.value) / p.QN.value - p.BCO2.value));
    const float fA = (pa - ppa) / (p.RLA.value + ra) - q;  // arterial inflow balance, ml/s

    // Venous sinus outflow through a collapsible segment, ml/s.
    float qs = 0.0f;
    if (pic >= pv && pic >= pvs) {
        qs = 0.0f;
    } else if (pic < pv && pic >= pvs) {
        qs = (pv - pic) / (rvs1Factor * p.RVS1.value);
    } else {
        qs = (pv - pvs) / (rvs1Factor * p.RVS1.value);
    }
    const float fV = (pc - pv) / p.RPV.value - qs;  // venous balance, ml/s
    const float qf = pic < pc ? (pc - pic) / p.RF.value : 0.0f;                  // CSF formation
    const float qo = pic > pvs ? (pic - pvs) / (roFactor * p.RO.value) : 0.0f;  // CSF absorption

    // Intracranial compliance Cic = 1 / (KE_FACTOR ICP_KE), divided by Pic above 1 mmHg.
    float cic = 1.0f / (keFactor * p.ICP_KE.value);
    if (pic > 1.0f) cic /= pic;
    // Venous compliance, falling as the transmural pressure rises.
    float cv = p.KVEN.value;
    if (pv - p.PV1.value > pic + 1.0f) cv = p.KVEN.value / (pv - pic - p.PV1.value);

    const float pcp = pa - (pic > pvs ? pic : pvs);  // cerebral perfusion pressure

    // Activation rates: dXa = (G_aut (q - QN)/QN - Xaut) / TAUT;
    // dXc = (G_co2 sA log10(PaCO2 / PaCO2n) - Xco2) / TCO2.
    const float dXa = (gautFactor * p.GAUT.value * (q - p.QN.value) / p.QN.value - xaut) / p.TAUT.value;
    const float paco2 = atLeast(kMinTension, in.PAPCO2.value);
    const float preg = atLeast(kMinTension, in.PREGULATIONCO2.value);
    const float dXc =
        (gco2Factor * p.GCO2.value * sA * std::log10(paco2 / preg) - xco2) / (tco2Factor * p.TCO2.value);
    // dCpa/dt = (dC / (dC/4)) k (dXc - dXa) / (1 + k)^2
    const float dCpa = (dC / (dC / 4.0f)) * k * (dXc - dXa) / ((1.0f + k) * (1.0f + k));

    // Fluid injection or removal, once per change of HBF, as a rate over this one sub-step. A
    // volume that is not a number is no volume (NaN differs from every value, so it would count
    // as a new change on every sub-step).
    float w = 0.0f;
    if (std::isfinite(in.HBF.value) && in.HBF.value != st.HBF_S.value) {
        st.HBF_S.value = in.HBF.value;
        if (in.HBF.value != 0.0f) {
            float v = in.HBF.value;
            if (in.HBF.value < 0.0f && pic * cic < -in.HBF.value) v = -pic * cic;  // at most what is there
            w = v * 1000.0f * static_cast<float>(getSubStepsPerTick()) / static_cast<float>(getPeriodMs());
            CSLOG(com_kelmo::CSLOG_WARNING, kICPModelSource)
                << "Fluid Injection/Removal of " << v << " ml, converted to a rate of " << w << " ml/s";
        }
    }

    const float dPic = (w + fA + fV + qf - qo) / cic;  // mmHg/s
    const float newXaut = xaut + dt * dXa;
    const float newXco2 = xco2 + dt * dXc;
    const float newPpa = ppa + dt * (dPic + (fA - (ppa - pic) * dCpa) / cpa);
    const float newPv = pv + dt * (dPic + fV / cv);
    const float newPic = pic + dt * dPic - r;

    if (!std::isfinite(newXaut) || !std::isfinite(newXco2) || !std::isfinite(newPpa) || !std::isfinite(newPv) ||
        !std::isfinite(newPic) || !std::isfinite(pcp)) {
        // Keep the last good state rather than let a NaN spread through the states for good.
        if (!nonFiniteReported) {
            nonFiniteReported = true;
            CSLOG(com_kelmo::CSLOG_WARNING, kICPModelSource)
                << "Intracranial pressure step gave a non-finite value; the previous state is kept";
        }
        return;
    }
    st.PCP_S.value = pcp;
    st.XAUT_S.value = newXaut;
    st.XCO2_S.value = newXco2;
    st.PPA_S.value = newPpa;
    st.PV_S.value = newPv;
    st.PIC_S.value = newPic;

    // Signs for the pupils and the eyes: never both.
    pupilFlag = (newPic > 25.0f || q < 6.0f || pcp < 50.0f) ? 1 : 0;
    eyeFlag = (newPic <= 20.0f && q >= 6.0f && pcp >= 60.0f) ? 1 : 0;
}

BaseModel* createICPModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) ICPModel(uid, execution);
}

}  // namespace com_kelmo::model
