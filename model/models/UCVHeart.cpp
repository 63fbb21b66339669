// The circulation's haemodynamic core: time-varying chamber elastances driven by the beat
// source's beat types and timing, compartment pressures from volumes, the flows through valves,
// vessels, lung and tissue beds, and the explicit Euler integration of the volumes with
// dt = 0.0005 s. Units: mmHg, ml, ml/s, mmHg/ml, mmHg*s/ml.
#include "CRBSModel.h"
#include "IdentifierIndex.h"
#include "ModelConvert.h"
#include "Models.h"
#include "UCVModel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <iterator>
#include <numbers>

namespace com_kelmo::model {

namespace {

constexpr float DT = 0.0005f;  // s per sub-step
constexpr float PI = std::numbers::pi_v<float>;
// Per second: how fast the arterial wall's tone moves the systemic compliance factor.
constexpr float kComplianceFactorRate = 0.25f;
// How many times its beat law's steepest rise a chamber's active elastance may rise in a sub-step.
constexpr float kRiseMargin = 4.0f;
constexpr float kComplianceFactorStep = kComplianceFactorRate * DT;  // per sub-step

// The beat source model's own functions unless a test installs others.
const UcvBeatSourceFunctions kBeatSource{crbsBeatDuration, crbsBeatContractionFactor};
std::atomic<const UcvBeatSourceFunctions*> g_beatFunctions{&kBeatSource};

float beatDuration(int type, float rate) {
    const UcvBeatSourceFunctions* f = g_beatFunctions.load(std::memory_order_acquire);
    return f != nullptr && f->beatDuration != nullptr ? f->beatDuration(type, rate) : 0.0f;
}

float contractionFactor(int type) {
    const UcvBeatSourceFunctions* f = g_beatFunctions.load(std::memory_order_acquire);
    return f != nullptr && f->contractionFactor != nullptr ? f->contractionFactor(type) : 0.0f;
}

// Volume raised to at least a tenth of its unstressed volume.

}  // namespace

bool UCVModel::withoutEjection() const {
    return inputData.PEA.value || contractionFactor(inputData.VBEAT.value) == 0.0f;
}

void setUcvBeatSourceFunctions(const UcvBeatSourceFunctions* functions) {
    g_beatFunctions.store(functions != nullptr ? functions : &kBeatSource, std::memory_order_release);
}

float ucvSystolicDuration(int type, float r) {
    if (type < 0 || type > 55) {
        return 0.0f;
    }
    if (type <= 16) {
        return beatDuration(type, r);
    }
    // Rate bands shared by several beat types: {upper rate, ms} ..., else the last ms.
    auto banded = [r](float r1, float d1, float r2, float d2, float d3) { return r <= r1 ? d1 : r <= r2 ? d2 : d3; };
    switch (type) {
        case 17:
        case 24:
            return r <= 40 ? 504.0f : r <= 60 ? 408.0f : r <= 97 ? 372.0f : r <= 187 ? 276.0f : 192.0f;
        case 18:
            return 324.0f;
        case 19:
        case 20:
            return 372.0f;
        case 21:
        case 22:
        case 23:
        case 31:
            return 12.0f;
        case 25:
        case 26:
        case 27:
            return banded(140, 372, 190, 300, 180);
        case 28:
        case 30:
            return 408.0f;
        case 29:
            return 384.0f;
        case 32:
        case 44:
        case 45:
            return banded(140, 408, 190, 300, 216);
        case 36:
        case 52:
        case 53:
        case 54:
        case 55:
            return banded(150, 360, 190, 300, 216);
        case 38:
            return banded(150, 348, 190, 300, 216);
        case 39:
            return 348.0f;
        case 46:
            return banded(140, 420, 190, 300, 216);
        case 48:
            return banded(140, 396, 190, 300, 216);
        case 51:
            return r <= 90 ? 456.0f : r <= 135 ? 396.0f : r <= 165 ? 348.0f : 216.0f;
        default:  // 33, 34, 35, 37, 40 to 43, 47, 49, 50
            return banded(150, 372, 190, 300, 216);
    }
}

// A1. Elastance of each chamber over its beat:
//   E = Emin + (Emax - Emin) k s sin(pi t / T), 0 <= t <= T (ms since the beat began, capped at
//   the contraction time T), k the beat type's contraction factor, s = t / (T SKEWFACTOR) the
//   LV's skew (1 elsewhere); E = Emin outside a beat. LV with TAU_VAF > 0 (ms):
//   E = Emin + 0.5 o (ELVMAX - Emin), o = 1 + sin(2 pi t / T - pi/2) up to 0.75 T, then
//   exp(-(t - 0.75 T) / TAU_VAF).
void UCVModel::computeElastances() {
    const InputData& in = inputData;
    ParameterData& par = parameterData;
    BeatTiming& bt = beatTiming;
    const bool atrialRunning = in.ABEATTIME.value >= 0.0f;
    const bool ventricularRunning = in.VBEATTIME.value >= 0.0f;
    const uint32_t rateBits = std::bit_cast<uint32_t>(in.HR.value);
    const void* source = g_beatFunctions.load(std::memory_order_acquire);
    if (subStep == 0 || !bt.valid || bt.atrialRunning != atrialRunning || bt.ventricularRunning != ventricularRunning ||
        bt.atrialType != in.ABEAT.value || bt.ventricularType != in.VBEAT.value || bt.rateBits != rateBits ||
        bt.source != source) {
        bt.ta = bt.ka = bt.tv = bt.kv = 0.0f;
        if (atrialRunning) {
            bt.ta = ucvSystolicDuration(in.ABEAT.value, in.HR.value);
            bt.ka = contractionFactor(in.ABEAT.value);
        }
        if (ventricularRunning) {
            bt.tv = ucvSystolicDuration(in.VBEAT.value, in.HR.value);
            bt.kv = contractionFactor(in.VBEAT.value);
        }
        bt.atrialRunning = atrialRunning;
        bt.ventricularRunning = ventricularRunning;
        bt.atrialType = in.ABEAT.value;
        bt.ventricularType = in.VBEAT.value;
        bt.rateBits = rateBits;
        bt.source = source;
        bt.valid = true;
    }
    const float ta = bt.ta, ka = bt.ka, tv = bt.tv, kv = bt.kv;
    systolicDurationV = tv;
    const float eMinOf[4] = {par.ELAMIN.value, par.ERAMIN.value, par.ELVMIN.value, par.ERVMIN.value};
    const float offset = 0.5f * static_cast<float>(subStep);  // ms into the tick
    for (int c = 0; c < 4; ++c) {
        const bool atrium = c < 2;
        float eMin = eMinOf[c];
        if (in.PEA.value) {
            elastance[c] = eMin;
            limitActiveRise(c, eMin, 0.0f);
            continue;
        }
        if (c == 2 && in.ELVMIN_K2.value > 0.0f) {
            // Exponential filling stiffness: Emin = (K2 e^(K3 d) + ELVMIN) / d, d = VLV - VLVU.
            // Below 1 ml of filling the division would blow up or turn negative: plain ELVMIN.
            const float d = stateData.VLV.value - in.VLVU.value;
            if (d >= 1.0f) {
                eMin = (in.ELVMIN_K2.value * std::exp(in.ELVMIN_K3.value * d) + eMin) / d;
            }
        }
        const float duration = atrium ? ta : tv;
        const float factor = atrium ? ka : kv;
        float t = atrium ? in.ABEATTIME.value : in.VBEATTIME.value;
        if (t >= 0.0f) {
            t += offset;
        }
        if (t > duration) {
            t = duration;
        }
        float skew = 1.0f;
        if (!atrium) {
            if (newBeat()) {
                // End-systolic elastance of the new beat from the contractility.
                if (c == 2) {
                    par.ELVMAX.value = std::max(eMin, par.MLVENTRICLE.value * in.FCONTRACTVL.value * in.CONT.value);
                } else {
                    par.ERVMAX.value = std::max(eMin, par.MRVENTRICLE.value * in.FCONTRACTVR.value * in.CONT.value);
                }
            }
            if (c == 2 && tv > 0.0f && t >= 0.0f) {
                skew = t / (tv * par.SKEWFACTOR.value);
            }
        }
        float steepest = 0.0f;  // mmHg/ml per ms: the beat's law at its steepest rise
        if (duration <= 0.0f || t < 0.0f) {
            elastance[c] = eMin;
        } else if (c == 2 && par.TAU_VAF.value > 0.0f) {
            const float o = t <= 0.75f * duration ? 1.0f + std::sin(2.0f * PI * t / duration - PI / 2.0f)
                                                  : std::exp(-(t - 0.75f * duration) / par.TAU_VAF.value);
            elastance[c] = eMin + 0.5f * o * (par.ELVMAX.value - eMin);
            // d/dt 0.5 (ELVMAX - Emin)(1 + sin(2 pi t / T - pi/2)) <= pi (ELVMAX - Emin) / T.
            steepest = PI * std::fabs(par.ELVMAX.value - eMin) / duration;
        } else {
            // The chamber's end-systolic elastance, as the new beat above may have set it.
            const float eMax = c == 0   ? par.ELAMAX.value
                               : c == 1 ? par.ERAMAX.value
                               : c == 2 ? par.ELVMAX.value
                                        : par.ERVMAX.value;
            elastance[c] = eMin + (eMax - eMin) * factor * skew * std::sin(PI * t / duration);
            // A = |Emax - Emin| k. Without skew d/dt A sin(pi t / T) <= pi A / T; the LV's
            // d/dt A (t / (T SKEWFACTOR)) sin(pi t / T) = A / (T SKEWFACTOR) (sin x + x cos x),
            // x = pi t / T, at most 1.391 A / (T SKEWFACTOR) (at x = 1.077).
            const float a = std::fabs((eMax - eMin) * factor);
            steepest = c == 2 && skew != 1.0f ? 1.391f * a / (duration * std::fabs(par.SKEWFACTOR.value))
                                              : PI * a / duration;
        }
        limitActiveRise(c, eMin, steepest);
    }
}

// A myocardium contracts as its activation spreads from the beat's start: the active elastance
// E - Emin of a chamber rises per 0.5 ms sub-step by no more than kRiseMargin (4) times its own
// beat law's steepest rise (mmHg/ml per ms x 0.5 ms x 4). A beat's own course rises per sub-step
// by at most a quarter of that; the end-systolic elastance a new beat sets while the previous
// contraction is under way moves it by about three quarters of it (the recorded standard adult),
// so a patient's beats are computed as they always were. The bound acts when the law's clock or
// its beat jumps in the middle of a beat: a beat time or a contracting beat type (or a
// contractility) given back half-way through a beat that the ventricle spent relaxed. Taken at
// its value there, a ventricle that filled for a minute went from Emin to mid-systole in one
// sub-step (LV 560 mmHg, 68 l/s through the aortic valve, COPP -640, the aortic flow 2300 ml/s);
// it now contracts from where it was, a few times as fast as a beat's own contraction, and
// follows its law again once it has caught it up.
void UCVModel::limitActiveRise(int c, float eMin, float steepest) {
    const float active = elastance[c] - eMin;
    if (activeElastanceKnown) {
        // From no less than 0 (the sine's end leaves a rounding's -1e-8), with 1e-6 mmHg/ml for
        // rounding (0.0001 mmHg at 100 ml).
        const float bound = std::max(activeElastance[c], 0.0f) + kRiseMargin * 0.5f * steepest + 1.0e-6f;
        if (active > bound) {
            elastance[c] = eMin + bound;
        }
    }
    activeElastance[c] = elastance[c] - eMin;
    if (c == 3) {
        activeElastanceKnown = true;
    }
}

// A2-A4. Pressures P(V, U, E) of every compartment (ucvCompartmentPressure), the pericardial
// pressure EVCT x (VCT + chambers - VCTU) when positive, and the beat minima of the absolute LV
// and aortic pressures.
void UCVModel::computePressures() {
    const InputData& in = inputData;
    const ParameterData& par = parameterData;
    StateData& st = stateData;
    const float k = par.SCHANS_VTOP_ADJFCTR.value;
    pLA = ucvCompartmentPressure(st.VLA.value, in.VLAU.value, elastance[0], k);
    pRA = ucvCompartmentPressure(st.VRA.value, in.VRAU.value, elastance[1], k);
    pLV = ucvCompartmentPressure(st.VLV.value, in.VLVU.value, elastance[2], k);
    pRV = ucvCompartmentPressure(st.VRV.value, in.VRVU.value, elastance[3], k);
    // The arteries' compliance is their wall's tone: the factor in effect follows FCSYSART by at
    // most kComplianceFactorRate per second (|dC| <= 0.25/s x dt), so a new factor takes seconds,
    // as smooth muscle does, while blood leaves or fills the arteries through the resistances
    // (R C about 1-2 s). A step back in one sub-step squeezed the volume ten times the
    // compliance had held into the normal compliance: 431 mmHg. A constant factor is used as it is.
    if (!complianceFactorKnown || std::fabs(in.FCSYSART.value - systemicComplianceFactor) <= kComplianceFactorStep) {
        systemicComplianceFactor = in.FCSYSART.value;
        complianceFactorKnown = true;
    } else {
        systemicComplianceFactor += in.FCSYSART.value > systemicComplianceFactor ? kComplianceFactorStep
                                                                                 : -kComplianceFactorStep;
    }
    const float systemicCompliance = std::max(0.001f, systemicComplianceFactor);
    pITHA = ucvCompartmentPressure(st.VITHA.value, par.VITHAU.value, par.EITHA.value / systemicCompliance, k);
    pETHA = ucvCompartmentPressure(st.VETHA.value, par.VETHAU.value, par.EETHA.value / systemicCompliance, k);
    // Venous unstressed volumes: shares of VUV (A2).
    pITHV = ucvCompartmentPressure(st.VITHV.value, par.FVITHVU.value * in.VUV.value, par.EITHV.value, k);
    pETHV = ucvCompartmentPressure(st.VETHV.value, par.FVETHVU.value * in.VUV.value, par.EETHV.value, k);
    pVR = ucvCompartmentPressure(st.VVR_S.value, par.VVRU.value, par.EVR.value, k);
    pM = ucvCompartmentPressure(st.VM_S.value, par.VMU.value, par.EM.value, k);
    pF = ucvCompartmentPressure(st.VF_S.value, par.VFU.value, par.EF.value, k);
    const float sac = st.VCT.value + st.VLA.value + st.VRA.value + st.VLV.value + st.VRV.value - par.VCTU.value;
    pPericardium = sac > 0.0f ? par.EVCT.value * sac : 0.0f;
    pPA = ucvCompartmentPressure(st.VPA.value, par.VPAU.value, par.EPA.value / std::max(0.001f, in.FCPULART.value), k);
    pPV = ucvCompartmentPressure(st.VPV.value, par.VPVU.value, par.EPV.value, k);
    st.DBPLV.value = std::min(st.DBPLV.value, pLV + in.PTH.value + pPericardium);
    st.DBPITHA.value = std::min(st.DBPITHA.value, in.PTH.value + pITHA);
    pLLung = ucvCompartmentPressure(st.VLLUNG.value, par.VLLUNGU.value, par.ELLUNG.value, k);
    pRLung = ucvCompartmentPressure(st.VRLUNG.value, par.VRLUNGU.value, par.ERLUNG.value, k);
    pShunt = ucvCompartmentPressure(st.VSHUNT.value, par.VSHUNTU.value, par.ESHUNT.value, k);
}

// A5-A9. Flows = pressure difference / resistance. Systemic resistance Rs = SART x 60 / 1000
// and pulmonary Rp = PART x 60 / 1000 (mmHg*min/l to mmHg*s/ml).
void UCVModel::computeFlows() {
    const InputData& in = inputData;
    const ParameterData& par = parameterData;
    StateData& st = stateData;
    const float rs = in.SART.value * 60.0f / 1000.0f;
    const float rp = in.PART.value * 60.0f / 1000.0f;

    // A5. Atrial inflow: backward flow meets HEARTCHAN_RES_FACTOR times the resistance; the
    // atrioventricular valves pass forward flow only.
    const float gLA = pPV - pLA - pPericardium;
    fLAin = gLA > 0.0f ? gLA / par.RLAIN.value : gLA / (par.RLAIN.value * par.HEARTCHAN_RES_FACTOR.value);
    const float gRA = pITHV - pRA - pPericardium;
    fRAin = gRA > 0.0f ? gRA / par.RRAIN.value : gRA / (par.RRAIN.value * par.HEARTCHAN_RES_FACTOR.value);
    fMitral = std::max(0.0f, (pLA - pLV) / (in.FRMV.value * par.RLAOUT.value));
    fTricuspid = std::max(0.0f, (pRA - pRV) / par.RRAOUT.value);

    // A6. Aortic valve: opens at a gradient of 0, closes below CLOSEP.
    const float g = pLV + pPericardium - pITHA;
    const bool open = st.VOPEN.value == 1 ? g >= par.CLOSEP.value : g >= 0.0f;
    st.VOPEN.value = open ? 1 : 0;
    fAortic = open ? g / (in.FRAV.value * par.RLV.value) : 0.0f;

    // A7. Systemic beds, no sign limit.
    fVRin = (pETHA - pVR) / (par.FRVRIN.value * rs);
    fVRout = (pVR - pETHV) / par.RVROUT.value;
    fMin = (pETHA - pM) / (par.FRMIN.value * rs);
    fMout = (pM - pETHV) / par.RMOUT.value;
    fFin = (pETHA - pF) / (par.FRFIN.value * rs);
    fFout = (pF - pETHV) / par.RFOUT.value;
    fPeripheralReturn = fVRout + fMout + fFout;

    // A8. Position and venous return: max(0, pETHV - PTH - max(pITHV, c)) / (FRVRET RETHV), with
    // c the supine compression pressure, cancelled in position 2.
    int position = 0;
    if (!std::isnan(in.PATIENT_POSITION.value)) {
        position = truncateToInt32(in.PATIENT_POSITION.value);
    } else {
        position = in.PATIENT_POSITION_DETECTED.value;
        if (position < 0 || position > 4) {
            position = 0;
        }
    }
    outputData.PATIENT_POSITION.value = position;
    const float compression = position == 2 ? 0.0f : in.SUPINE_HYPO.value;
    fVenousReturn =
        std::max(0.0f, pETHV - in.PTH.value - std::max(pITHV, compression)) / (in.FRVRET.value * par.RETHV.value);

    // A9. Pulmonary circulation; the pulmonic valve passes forward flow only.
    fLLungIn = (pPA - pLLung) / (par.FRLLUNGIN.value * rp);
    fLLungOut = (pLLung - pPV) / par.RLLUNGOUT.value;
    fRLungIn = (pPA - pRLung) / (par.FRRLUNGIN.value * rp);
    fRLungOut = (pRLung - pPV) / par.RRLUNGOUT.value;
    fShuntIn = (pPA - pShunt) / par.RSHUNTIN.value;
    fShuntOut = (pShunt - pPV) / par.RSHUNTOUT.value;
    fLungOut = fLLungOut + fRLungOut + fShuntOut;
    fPulmonic = std::max(0.0f, (pRV + pPericardium - pPA) / (in.FRPV.value * par.RRV.value));
}

// A10. Outputs of phase A: filtered values, lung flows, the tissue beds' flows and volumes and
// the two pools for the drug and agent models.
void UCVModel::copyPhaseAOutputs() {
    const StateData& st = stateData;
    OutputData& out = outputData;
    out.CO.value = st.CO_S.value;
    out.MAP.value = st.MAP_S.value;
    out.MVP.value = st.MVP_S.value;
    const float a = DT / parameterData.TAUCO.value;
    out.FLUNG.value = (1.0f - a) * out.FLUNG.value + a * fLungOut;
    out.FLLUNG.value = fLLungOut;
    out.FRLUNG.value = fRLungOut;
    out.FAP.value = fLungOut;
    out.FAPOUT.value = 0.0f;
    out.FVR.value = fVRin;
    out.FVROUT.value = fVRout;
    out.VVR.value = st.VVR_S.value;
    out.FM.value = fMin;
    out.FMOUT.value = fMout;
    out.VM.value = st.VM_S.value;
    out.FF.value = fFin;
    out.FFOUT.value = fFout;
    out.VF.value = st.VF_S.value;
    out.VVP.value = st.VETHV.value + st.VITHV.value + st.VRA.value + st.VRV.value + st.VPA.value;
    out.VAP.value = st.VITHA.value + st.VETHA.value + st.VLA.value + st.VLV.value + st.VPV.value;
}

// A11. HGB = HCT x 0.34 (g/dl); CVP and PCWP absolute; COPM l/min; CI = COPM / BSA with the
// body surface 0.007184 W^0.425 H^0.725 (m^2; -999 without weight and height); cardiac power
// CPO = COPM x MAP / 451 (W).
void UCVModel::computeDerivedOutputs() {
    const InputData& in = inputData;
    OutputData& out = outputData;
    out.HCT.value = stateData.HCT_S.value;
    out.HGB.value = stateData.HCT_S.value * 0.34f;
    out.CVP.value = in.PTH.value + pITHV;
    out.PCWP.value = in.PTH.value + pPV;
    out.COPM.value = out.CO.value * 60.0f / 1000.0f;
    if (in.PATIENTWEIGHT.value > 0.0f && in.PATIENTHEIGHT.value > 0.0f) {
        const float bsa =
            0.007184f * std::pow(in.PATIENTWEIGHT.value, 0.425f) * std::pow(in.PATIENTHEIGHT.value, 0.725f);
        out.CI.value = out.COPM.value / bsa;
    } else {
        out.CI.value = -999.0f;
    }
    out.CPO.value = out.COPM.value * out.MAP.value / 451.0f;
}

// B1-B6. Volumes += (inflow - outflow) dt, each compartment then kept above its floor. Each sum is
// compensated (what rounding to the compartment's float drops is added in its next sub-step), so
// the blood a flow takes from one compartment is the blood it gives the next: the blood volume
// moves with the fluids alone. A floor that lifts a compartment drops its carry.
void UCVModel::integrateVolumes() {
    const InputData& in = inputData;
    const ParameterData& par = parameterData;
    StateData& st = stateData;
    float* carry = volumeRoundingCarry;
    auto add = [](float& v, float delta, float& c) {
        const float y = delta - c;
        const float t = v + y;
        c = (t - v) - y;
        if (!std::isfinite(c)) c = 0.0f;
        v = t;
    };
    auto floorAt = [](float& v, float unstressed, float& c) {
        if (v < 0.1f * unstressed) {
            v = 0.1f * unstressed;
            c = 0.0f;
        }
    };
    // B1. Assist device transfer LV -> ITHA: whole flow at position 4, 60 % at 8.
    float q = 0.0f;
    if (in.VAD_POSITION.value == 4) {
        q = outputData.FVAD.value;
    } else if (in.VAD_POSITION.value == 8) {
        q = 0.6f * outputData.FVAD.value;
    }
    // B2. Chambers.
    add(st.VLA.value, (fLAin - fMitral) * DT, carry[0]);
    floorAt(st.VLA.value, in.VLAU.value, carry[0]);
    add(st.VRA.value, (fRAin - fTricuspid) * DT, carry[1]);
    floorAt(st.VRA.value, in.VRAU.value, carry[1]);
    add(st.VLV.value, (fMitral - fAortic - q) * DT, carry[2]);
    floorAt(st.VLV.value, in.VLVU.value, carry[2]);
    add(st.VRV.value, (fTricuspid - fPulmonic) * DT, carry[3]);
    floorAt(st.VRV.value, in.VRVU.value, carry[3]);
    // B3. Arteries.
    add(st.VITHA.value, (q + fAortic - st.FETHA.value) * DT, carry[4]);
    add(st.VETHA.value, (st.FETHA.value - fVRin - fMin - fFin) * DT, carry[5]);
    // B4. Extrathoracic veins with the fluid rate, plasma and administration timers.
    integrateVenousVolumeAndFluids();
    countDownFluids();
    // B5. Intrathoracic veins; vessel floors from the parameters (not the VUV shares).
    add(st.VITHV.value, (fVenousReturn - fRAin) * DT, carry[6]);
    floorAt(st.VITHA.value, par.VITHAU.value, carry[4]);
    floorAt(st.VETHA.value, par.VETHAU.value, carry[5]);
    floorAt(st.VITHV.value, par.VITHVU.value, carry[6]);
    floorAt(st.VETHV.value, par.VETHVU.value, venousRoundingCarry);
    // B6. Aortic inertial flow: dF/dt = (PTH + pITHA - RETHA F - pETHA) / LETHA.
    st.FETHA.value += (in.PTH.value + pITHA - par.RETHA.value * st.FETHA.value - pETHA) * DT / par.LETHA.value;
    add(st.VVR_S.value, (fVRin - fVRout) * DT, carry[7]);
    floorAt(st.VVR_S.value, par.VVRU.value, carry[7]);
    add(st.VM_S.value, (fMin - fMout) * DT, carry[8]);
    floorAt(st.VM_S.value, par.VMU.value, carry[8]);
    add(st.VF_S.value, (fFin - fFout) * DT, carry[9]);
    floorAt(st.VF_S.value, par.VFU.value, carry[9]);
    add(st.VLLUNG.value, (fLLungIn - fLLungOut) * DT, carry[10]);
    floorAt(st.VLLUNG.value, par.VLLUNGU.value, carry[10]);
    add(st.VRLUNG.value, (fRLungIn - fRLungOut) * DT, carry[11]);
    floorAt(st.VRLUNG.value, par.VRLUNGU.value, carry[11]);
    add(st.VSHUNT.value, (fShuntIn - fShuntOut) * DT, carry[12]);
    floorAt(st.VSHUNT.value, par.VSHUNTU.value, carry[12]);
    add(st.VPA.value, (fPulmonic - fLLungIn - fRLungIn - fShuntIn) * DT, carry[13]);
    add(st.VPV.value, (fLungOut - fLAin) * DT, carry[14]);
    st.VCT.value = in.TAMPONADE.value;
    floorAt(st.VPA.value, par.VPAU.value, carry[13]);
    floorAt(st.VPV.value, par.VPVU.value, carry[14]);
    ucvKeepVolumesWithinTheirDomains(&st);
    st.VAP_S.value = st.VLA.value + st.VPV.value + st.VLV.value + st.VITHA.value + st.VETHA.value;
}

namespace {

// Each compartment and the one that feeds it (its main inflow's source).
struct VolumeFeed {
    ModelVariable<float> UCVStateData::*volume;
    int32_t index;
    ModelVariable<float> UCVStateData::*from;
};
const VolumeFeed kVolumeFeeds[] = {
    {&UCVStateData::VLA, idx::VLA, &UCVStateData::VPV},       {&UCVStateData::VLV, idx::VLV, &UCVStateData::VLA},
    {&UCVStateData::VITHA, idx::VITHA, &UCVStateData::VLV},   {&UCVStateData::VETHA, idx::VETHA, &UCVStateData::VITHA},
    {&UCVStateData::VVR_S, idx::VVR_S, &UCVStateData::VETHA}, {&UCVStateData::VM_S, idx::VM_S, &UCVStateData::VETHA},
    {&UCVStateData::VF_S, idx::VF_S, &UCVStateData::VETHA},   {&UCVStateData::VETHV, idx::VETHV, &UCVStateData::VVR_S},
    {&UCVStateData::VITHV, idx::VITHV, &UCVStateData::VETHV}, {&UCVStateData::VRA, idx::VRA, &UCVStateData::VITHV},
    {&UCVStateData::VRV, idx::VRV, &UCVStateData::VRA},       {&UCVStateData::VPA, idx::VPA, &UCVStateData::VRV},
    {&UCVStateData::VLLUNG, idx::VLLUNG, &UCVStateData::VPA}, {&UCVStateData::VRLUNG, idx::VRLUNG, &UCVStateData::VPA},
    {&UCVStateData::VSHUNT, idx::VSHUNT, &UCVStateData::VPA}, {&UCVStateData::VPV, idx::VPV, &UCVStateData::VLLUNG},
};

}  // namespace

// The domain check of the model's states would drop what lies beyond the edge; a body with more
// blood than all the compartments hold keeps the rest where it is.
void ucvKeepVolumesWithinTheirDomains(UCVStateData* states) {
    for (size_t pass = 0; pass < std::size(kVolumeFeeds); ++pass) {
        bool moved = false;
        for (const VolumeFeed& feed : kVolumeFeeds) {
            const IdentifierRange* domain = getIdentifierRange(feed.index);
            float& v = (states->*feed.volume).value;
            if (domain == nullptr || !(v > domain->domainMax)) continue;
            (states->*feed.from).value += v - domain->domainMax;
            v = domain->domainMax;
            moved = true;
        }
        if (!moved) return;
    }
}

float UCVModel::totalBloodVolume() const {
    const StateData& st = stateData;
    return st.VLLUNG.value + st.VETHA.value + st.VITHA.value + st.VITHV.value + st.VETHV.value + st.VRLUNG.value +
           st.VVR_S.value + st.VPV.value + st.VPA.value + st.VSHUNT.value + st.VM_S.value + st.VF_S.value +
           st.VLV.value + st.VLA.value + st.VRA.value + st.VRV.value;
}

// B7-B8. First-order filters x = (1 - a) x + a u with a = dt / tau; fluid balance against the
// first blood volume; HCT = 100 (W - VPLASMA) / W within 5..100 %.
void UCVModel::updateFiltersAndHaematocrit() {
    const InputData& in = inputData;
    const ParameterData& par = parameterData;
    StateData& st = stateData;
    auto filter = [](float& x, float u, float tau) {
        const float a = DT / tau;
        x = (1.0f - a) * x + a * u;
    };
    filter(st.CO_S.value, st.FETHA.value, par.TAUCO.value);
    filter(st.MAP_S.value, in.PTH.value + pITHA, par.TAUMAP.value);
    filter(st.MPAP_S.value, in.PTH.value + pPA, par.TAUMPAP.value);
    filter(st.MPLV_S.value, in.PTH.value + pLV, par.TAUMLVP.value);
    filter(st.MVP_S.value, pETHV, par.TAUMVP.value);

    const float w = totalBloodVolume();
    outputData.ACCU_FLUID_BALANCE.value = roundToInt32(w - initialBloodVolume);
    const float cells = w - st.VPLASMA.value;
    if (w > 0.0f && cells > 0.0f) {
        st.HCT_S.value = std::clamp(100.0f * cells / w, 5.0f, 100.0f);
    } else {
        st.HCT_S.value = 5.0f;
    }
}

}  // namespace com_kelmo::model
