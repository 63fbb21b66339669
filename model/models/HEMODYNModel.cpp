#include "HEMODYNModel.h"

#include "ORVATime.h"

#include <cfloat>
#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kFactorFloor = 0.0001f;  // conductance scales are used as at least this
constexpr float kSystoleShare = 0.3f;    // atrial systole and the rate-dependent part of the ventricular one
constexpr float kVentricularOnset = 0.02f;  // share of the heart period before the ventricles contract
constexpr float kVentricularFixed = 0.16f;  // s added to the ventricular systole
constexpr float kVenousBackflow = 10.0f;    // a venous inlet lets blood back at ten times its resistance
// ml/s: the fastest a caval vein's tone moves its unstressed volume, its whole resting unstressed
// volume (30 ml) in a second.
constexpr float kVenousToneRate = 30.0f;
constexpr float kCompressedOutflow = 1.25f; // outflow scale while the uterus closes the outlet veins

// sin^2(angle) with the angle, the sine and the square each rounded to single precision.
float sineSquared(float angle) {
    const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
    return s * s;
}

// Forward flow only.
float valve(float up, float down, float r) { return up > down ? (up - down) / r : 0.0f; }
// Backward flow meets ten times the resistance.
float venousInlet(float up, float down, float r) {
    return up > down ? (up - down) / r : (up - down) / (kVenousBackflow * r);
}
float plain(float up, float down, float r) { return (up - down) / r; }

}  // namespace

UmbilicalConductances hemodynCordConductances(float cIn, float cOut, float s, float iup, float thr) {
    UmbilicalConductances c{cIn, cOut};
    if (s > 0.0f && iup >= thr) {
        const float span = 100.0f - thr;
        // Arteries and vein close as the pressure rises to 100 mmHg. (The vein's term once used
        // 2000 mmHg and the uncapped pressure: it opened the vein up to 39 times instead.)
        const float open = (100.0f - minFloat(100.0f, iup)) / span;
        c.in = maxFloat(0.001f, (1.0f - s * (1.0f - open)) * cIn);
        c.out = maxFloat(0.01f, (1.0f - s * (1.0f - open)) * cOut);
    }
    return c;
}

float hemodynBleedingShare(float level) {
    switch (truncateToInt32(level)) {
        case 1:
            return 0.25f;
        case 2:
            return 0.5f;
        case 3:
            return 0.75f;
        case 4:
            return 1.0f;
        default:
            return 0.0f;
    }
}

HEMODYNModel::HEMODYNModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
    outputGuard.watch(&outputData);
}

bool HEMODYNModel::fetusActive() const {
    return !inputData.BABY_DELIVERED.value && !inputData.PATIENT_IN_POSTPARTUM.value &&
           inputData.DELIVERY_TYPE.value < 4;
}

float HEMODYNModel::stepSeconds() {
    const auto period = static_cast<unsigned>(getPeriodMs());
    const auto steps = static_cast<unsigned>(getSubStepsPerTick());
    return static_cast<float>(period) / static_cast<float>(steps * 1000u);
}

float HEMODYNModel::fetalVolumeSum() const {
    const StateData& s = stateData;
    float sum = s.VLA_S.value;
    sum += s.VLV_S.value;
    sum += s.VAA_S.value;
    sum += s.VAD_S.value;
    sum += s.VMYO_S.value;
    sum += s.VBR_S.value;
    sum += s.VLB_S.value;
    sum += s.VUB_S.value;
    sum += s.VIVC_S.value;
    sum += s.VSVC_S.value;
    sum += s.VRA_S.value;
    sum += s.VRV_S.value;
    sum += s.VPA_S.value;
    sum += s.VLUNG_S.value;
    sum += s.VPV_S.value;
    sum += s.VPL_S.value;
    return sum;
}

void HEMODYNModel::computePhaseA() {
    outputGuard.save();
    const float dt = stepSeconds();
    const bool active = fetusActive();
    const float hp = inputData.HP_F.value;
    if (active && hp > 0.0f) {
        computeFetalFlows(dt);
    }
    computeIntervillous();

    // Beat boundary: report the beat just ended, start collecting the next one.
    StateData& s = stateData;
    OutputData& o = outputData;
    if (inputData.HRSYNC_F.value != s.H_HRSYNC_S.value && active && hp > 0.0f) {
        if (s.CCYCLE_S.value > 0.0f) {
            o.VLVES_F.value = s.VLVMIN_S.value;
            o.VLVED_F.value = s.VLVMAX_S.value;
            o.VRVES_F.value = s.VRVMIN_S.value;
            o.VRVED_F.value = s.VRVMAX_S.value;
            o.MFMYOIN_F.value = s.TFMYOIN_S.value / s.CCYCLE_S.value;
            o.MPAA_F.value = s.TPAA_S.value / s.CCYCLE_S.value;
        }
        s.H_HRSYNC_S.value = inputData.HRSYNC_F.value;
        s.CCYCLE_S.value = 0.0f;
        s.TFMYOIN_S.value = 0.0f;
        s.TPAA_S.value = 0.0f;
        s.VLVMIN_S.value = FLT_MAX;
        s.VRVMIN_S.value = FLT_MAX;
        s.VLVMAX_S.value = -FLT_MAX;
        s.VRVMAX_S.value = -FLT_MAX;
    }
    outputGuard.keep("HEMODYN");
}

// Volumes to pressures (elastance x volume above the unstressed one), pressures to flows.
void HEMODYNModel::computeFetalFlows(float dt) {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    const StateData& s = stateData;
    Working& w = work;
    const float hp = in.HP_F.value;

    // Activations: the atria for the first 30 % of the period, the ventricles from 2 % of it
    // for 30 % of it plus 0.16 s.
    const float t = s.CCYCLE_S.value * dt;
    const float atrialEnd = kSystoleShare * hp;
    const float aA = t <= atrialEnd ? sineSquared(static_cast<float>(kPi * t / atrialEnd)) : 0.0f;
    const float t0 = kVentricularOnset * hp;
    const float d = kSystoleShare * hp + kVentricularFixed;
    const float aV = (t >= t0 && t < t0 + d) ? sineSquared(static_cast<float>(kPi * (t - t0) / d)) : 0.0f;

    const float pLA = (p.ELAMIN_F.value + aA * (p.ELAMAX_F.value - p.ELAMIN_F.value)) * (s.VLA_S.value - p.VLAU_F.value);
    const float pLV = (p.ELVMIN_F.value + aV * (in.ELVMAX_F.value - p.ELVMIN_F.value)) * (s.VLV_S.value - p.VLVU_F.value);
    const float pAA = (s.VAA_S.value - p.VAAU_F.value) * p.EAA_F.value;
    const float pAD = (s.VAD_S.value - p.VADU_F.value) * p.EAD_F.value;
    const float pMYO = (s.VMYO_S.value - p.VMYOU_F.value) * p.EMYO_F.value;
    const float pBR = (s.VBR_S.value - p.VBRU_F.value) * p.EBR_F.value;
    const float pUB = (s.VUB_S.value - p.VUBU_F.value) * p.EUB_F.value;
    const float pLB = (s.VLB_S.value - p.VLBU_F.value) * p.ELB_F.value;
    // A vein's unstressed volume is its wall's tone: it follows VIVCU_F / VSVCU_F by at most
    // kVenousToneRate ml/s (dU = min(|U_in - U|, 30 ml/s x dt)). The reflex's own course moves
    // it far slower and is followed exactly; a step does not pass at once: a minute's 90 ml
    // given back to 30 in one sub-step left 60 ml above a stiff vein's unstressed volume,
    // (V - U) x EIVC = 300 mmHg, and emptied it into the atrium at 2700 ml/s.
    if (!unstressedKnown) {
        ivcUnstressed = in.VIVCU_F.value;
        svcUnstressed = in.VSVCU_F.value;
        unstressedKnown = true;
    }
    const float toneStep = kVenousToneRate * dt;
    auto follow = [toneStep](float& u, float target) {
        if (std::fabs(target - u) <= toneStep) {
            u = target;
        } else {
            u += target > u ? toneStep : -toneStep;
        }
    };
    follow(ivcUnstressed, in.VIVCU_F.value);
    follow(svcUnstressed, in.VSVCU_F.value);
    const float pSVC = (s.VSVC_S.value - svcUnstressed) * p.ESVC_F.value;
    const float pIVC = (s.VIVC_S.value - ivcUnstressed) * p.EIVC_F.value;
    const float pRA = (p.ERAMIN_F.value + (p.ERAMAX_F.value - p.ERAMIN_F.value) * aA) * (s.VRA_S.value - p.VRAU_F.value);
    const float pRV = (p.ERVMIN_F.value + (in.ERVMAX_F.value - p.ERVMIN_F.value) * aV) * (s.VRV_S.value - p.VRVU_F.value);
    const float pPA = (s.VPA_S.value - p.VPAU_F.value) * p.EPA_F.value;
    const float pLUNG = (s.VLUNG_S.value - p.VLUNGU_F.value) * p.ELUNG_F.value;
    const float pPV = (s.VPV_S.value - p.VPVU_F.value) * p.EPV_F.value;
    const float pPL = (s.VPL_S.value - p.VPLU_F.value) * p.EPL_F.value;
    w.pAA = pAA;
    w.pAD = pAD;
    w.pPA = pPA;

    w.qLAIN = venousInlet(pPV, pLA, p.RLAIN_F.value);
    w.qLAOUT = valve(pLA, pLV, p.RLAOUT_F.value);
    w.qLVOUT = valve(pLV, pAA, p.RLV_F.value);
    w.qAD = plain(pAA, pAD, p.RAORTA_F.value);
    w.qMYOIN = plain(pAA, pMYO, in.RMYOIN_F.value);
    w.qMYOOUT = plain(pMYO, pRA, p.RMYOOUT_F.value);
    w.qBRIN = plain(pAA, pBR, in.RBRIN_F.value);
    w.qBROUT = plain(pBR, pSVC, p.RBROUT_F.value);
    w.qLBIN = plain(pAD, pLB, in.RLBIN_F.value);
    w.qLBOUT = plain(pLB, pIVC, p.RLBOUT_F.value);
    w.qUBIN = plain(pAA, pUB, in.RUBIN_F.value);
    w.qUBOUT = plain(pUB, pSVC, p.RUBOUT_F.value);
    w.qRAIN1 = venousInlet(pIVC, pRA, p.RRAIN1_F.value);
    w.qRAIN2 = venousInlet(pSVC, pRA, p.RRAIN2_F.value);
    w.qRAOUT = valve(pRA, pRV, p.RRAOUT_F.value);
    w.qRVOUT = valve(pRV, pPA, p.RRV_F.value);
    w.qLUNG = plain(pPA, pLUNG, p.RLUNGIN_F.value);
    w.qPV = plain(pLUNG, pPV, p.RLUNGOUT_F.value);
    w.qFO = valve(pRA, pLA, p.RFO_F.value);

    const UmbilicalConductances c =
        hemodynCordConductances(p.CPLIN_F.value, p.CPLOUT_F.value, in.UCCOMPFACTOR.value, in.IUP_F.value, p.VDTHR_HEMO_F.value);
    const float scale = maxFloat(kFactorFloor, in.UCCFACTOR.value);
    w.qPLIN = (pAD - pPL) * c.in * scale;
    w.qPLOUT = (pPL - pIVC) * c.out * scale;

    OutputData& o = outputData;
    o.FMYOIN_F.value = w.qMYOIN;
    o.VLA_F.value = s.VLA_S.value;
    o.VLV_F.value = s.VLV_S.value;
    o.VAA_F.value = s.VAA_S.value;
    o.VAD_F.value = s.VAD_S.value;
    o.VMYO_F.value = s.VMYO_S.value;
    o.VBR_F.value = s.VBR_S.value;
    o.VUB_F.value = s.VUB_S.value;
    o.VLB_F.value = s.VLB_S.value;
    o.VPL_F.value = s.VPL_S.value;
    o.VSVC_F.value = s.VSVC_S.value;
    o.VIVC_F.value = s.VIVC_S.value;
    o.VRA_F.value = s.VRA_S.value;
    o.VRV_F.value = s.VRV_S.value;
    o.VPA_F.value = s.VPA_S.value;
    o.VLUNG_F.value = s.VLUNG_S.value;
    o.VPV_F.value = s.VPV_S.value;
    o.FPV_F.value = w.qPV;
    o.FMYOOUT_F.value = w.qMYOOUT;
    o.FBRIN_F.value = w.qBRIN;
    o.FBROUT_F.value = w.qBROUT;
    o.FUBIN_F.value = w.qUBIN;
    o.FUBOUT_F.value = w.qUBOUT;
    o.FLBIN_F.value = w.qLBIN;
    o.FLBOUT_F.value = w.qLBOUT;
    o.FPLIN.value = w.qPLIN;
    o.FPLOUT.value = w.qPLOUT;
    o.FAD_F.value = w.qAD;
    o.FRA1_F.value = w.qRAIN1;
    o.FLUNG_F.value = w.qLUNG;
    o.FFO_F.value = w.qFO;
    o.FDA_F.value = s.FDA_S.value;
}

// The intervillous space: filled from the maternal arteries, squeezed by the uterus, drained
// to the maternal veins; it runs whether or not there is a fetus.
void HEMODYNModel::computeIntervillous() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    const StateData& s = stateData;
    Working& w = work;
    const float scale = maxFloat(kFactorFloor, in.UCFACTOR.value);
    w.pPLM = (s.VPLM_S.value - p.VPLMU.value) * p.EPLM.value + in.IUP_F.value;
    w.pPLMOUT = s.FPLMOUT_S.value / (p.CPLMOUT.value * 5.0f * scale) + in.MVP.value;
    w.qPLMIN = (in.MAP.value - w.pPLM) * p.CPLMIN.value * scale;
    w.qBL = w.qPLMIN > 0.0f ? w.qPLMIN * hemodynBleedingShare(in.UBLFACTOR.value) : 0.0f;
    OutputData& o = outputData;
    o.VPLM.value = s.VPLM_S.value;
    o.FPLMIN_F.value = w.qPLMIN;
    o.FPLMOUT_F.value = s.FPLMOUT_S.value;
    o.UBLM.value = w.qBL;
}

void HEMODYNModel::computePhaseB() {
    stateGuard.save();
    const float dt = stepSeconds();
    const bool fetal = fetusActive() && inputData.HP_F.value != 0.0f;
    if (fetal) {
        integrateFetal(dt);
    }
    integrateIntervillous(dt);
    if (fetal) {
        StateData& s = stateData;
        const ParameterData& p = parameterData;
        const Working& w = work;
        // Ductus arteriosus: L dq/dt = pPA - pAD - R q.
        s.FDA_S.value += ((w.pPA - w.pAD - p.RDA_F.value * s.FDA_S.value) / p.LDA_F.value) * dt;
        if (s.VLV_S.value < s.VLVMIN_S.value) s.VLVMIN_S.value = s.VLV_S.value;
        if (s.VLV_S.value > s.VLVMAX_S.value) s.VLVMAX_S.value = s.VLV_S.value;
        if (s.VRV_S.value < s.VRVMIN_S.value) s.VRVMIN_S.value = s.VRV_S.value;
        if (s.VRV_S.value > s.VRVMAX_S.value) s.VRVMAX_S.value = s.VRV_S.value;
        s.TPAA_S.value += w.pAA;
        s.TFMYOIN_S.value += w.qMYOIN;
        s.CCYCLE_S.value += 1.0f;
    }
    stateGuard.keep("HEMODYN");
}

// Explicit Euler on the sixteen volumes, then the placental bed restores the conserved total.
void HEMODYNModel::integrateFetal(float dt) {
    StateData& s = stateData;
    const Working& w = work;
    const float fda = s.FDA_S.value;
    s.VLA_S.value += (w.qLAIN + w.qFO - w.qLAOUT) * dt;
    s.VLV_S.value += (w.qLAOUT - w.qLVOUT) * dt;
    s.VAA_S.value += (w.qLVOUT - w.qMYOIN - w.qBRIN - w.qUBIN - w.qAD) * dt;
    s.VAD_S.value += (fda + w.qAD - w.qLBIN - w.qPLIN) * dt;
    s.VMYO_S.value += (w.qMYOIN - w.qMYOOUT) * dt;
    s.VBR_S.value += (w.qBRIN - w.qBROUT) * dt;
    s.VLB_S.value += (w.qLBIN - w.qLBOUT) * dt;
    s.VUB_S.value += (w.qUBIN - w.qUBOUT) * dt;
    s.VIVC_S.value += (w.qPLOUT + w.qLBOUT - w.qRAIN1) * dt;
    s.VSVC_S.value += (w.qBROUT + w.qUBOUT - w.qRAIN2) * dt;
    s.VRA_S.value += (w.qRAIN1 + w.qRAIN2 + w.qMYOOUT - w.qFO - w.qRAOUT) * dt;
    s.VRV_S.value += (w.qRAOUT - w.qRVOUT) * dt;
    s.VPA_S.value += (w.qRVOUT - fda - w.qLUNG) * dt;
    s.VLUNG_S.value += (w.qLUNG - w.qPV) * dt;
    s.VPV_S.value += (w.qPV - w.qLAIN) * dt;
    s.VPL_S.value += (w.qPLIN - w.qPLOUT) * dt;
    // A compartment cannot give more blood than it holds: the volumes keep their physical
    // domain (>= 0 ml) here, before the conservation step, so the placental bed pays for what a
    // floor adds and the total stays exact. Only a start without circulation states (every
    // volume 0, the whole blood volume in the bed) reaches the floor; a fetus at rest never does.
    for (ModelDataType<float>* v : {&s.VLA_S, &s.VLV_S, &s.VAA_S, &s.VAD_S, &s.VMYO_S, &s.VBR_S, &s.VLB_S, &s.VUB_S,
                                    &s.VIVC_S, &s.VSVC_S, &s.VRA_S, &s.VRV_S, &s.VPA_S, &s.VLUNG_S, &s.VPV_S}) {
        if (v->value < 0.0f) v->value = 0.0f;
    }
    const float sum = fetalVolumeSum();
    s.VPL_S.value = s.VPL_S.value + ((parameterData.VPL_F_P.value + parameterData.VTOTAL_F.value) - sum);
}

void HEMODYNModel::integrateIntervillous(float dt) {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    StateData& s = stateData;
    const Working& w = work;
    s.VPLM_S.value += (w.qPLMIN - w.qBL - s.FPLMOUT_S.value) * dt;
    const float scale = maxFloat(kFactorFloor, in.UCFACTOR.value);
    if (w.pPLMOUT <= in.IUP_F.value) {
        s.FPLMOUT_S.value = (w.pPLM - in.IUP_F.value) * kCompressedOutflow * p.CPLMOUT.value * scale;
    } else {
        s.FPLMOUT_S.value = (w.pPLM - in.MVP.value) * p.CPLMOUT.value * scale;
    }
}

BaseModel* createHEMODYNModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) HEMODYNModel(uid, execution);
}

}  // namespace com_kelmo::model
