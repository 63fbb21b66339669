// What a monitor and an instructor see of the circulation: the three invasive pressure lines
// (arterial, pulmonary artery, central venous) sampled every 0.5 ms from where the catheter tip
// lies or from a waveform the instructor dictates, the beat-by-beat extremes, the patient-monitor
// values averaged over a window of beats, the palpable pulse, coronary perfusion, and LV
// pressure-volume samples with an end-systolic elastance estimate. Pressures in mmHg, times in s.
#include "ModelConvert.h"
#include "UCVModel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace com_kelmo::model {

namespace {

constexpr float DT = 0.0005f;
constexpr float PI = std::numbers::pi_v<float>;
constexpr int RHYTHM_VENTRICULAR_FIBRILLATION = 24;

bool isNumber(float v) { return !std::isnan(v); }

// Monitor value: floor(max(0, x) + 0.5).
int monitorValue(float x) { return truncateToInt32(std::floor(std::max(0.0f, x) + 0.5f)); }

}  // namespace

// L11. While a ventricular beat runs, the largest LVP / (LVV - VLVU) of the first sample of
// each tick (the previous tick's); after the beat it is published with the diastolic elastance.
void UCVModel::estimateLvElastance() {
    OutputData& out = outputData;
    if (systolicDurationV > 0.0f && inputData.VBEATTIME.value >= 0.0f) {
        lvElastanceEstimate = std::max(lvElastanceEstimate,
                                       out.EXT_LVP.value / std::max(0.1f, out.EXT_LVV.value - inputData.VLVU.value));
    } else if (lvElastanceEstimate > 0.0f) {
        out.EXT_ELVMINCONT.value = parameterData.ELVMIN.value;
        out.EXT_ELVMAXCONT.value = lvElastanceEstimate;
        lvElastanceEstimate = -1.0f;
    }
}

// L1-L4. Arterial line and pulse detection; b = s since the ventricular beat began.
void UCVModel::arterialLine(float b) {
    const InputData& in = inputData;
    const ParameterData& par = parameterData;
    StateData& st = stateData;
    OutputData& out = outputData;
    // L1. The override latches at the beat start (or while no start value is known).
    if (b <= 0.0f || std::isnan(artStart)) {
        artOverride = isNumber(in.SBP.value) && isNumber(in.DBP.value);
        if (artOverride) {
            artStart = out.ARTLINE.value;
            artSystolic = in.SBP.value;
            artDiastolic = in.DBP.value;
            artPeriod = 60.0f / in.VBEATRATE.value;
            artDecayStart = (artPeriod - 0.09f) * 0.25f + 0.09f;
            if (in.RHYTHM.value == RHYTHM_VENTRICULAR_FIBRILLATION || withoutEjection()) {
                artStart = in.SBP.value;
            }
        }
    }
    // L2. Aortic pressure and eight LV samples per tick.
    out.EXT_AOP.value = pITHA;
    if (subStep % 3 == 0) {
        ModelVariable<float>* lvp[8] = {&out.EXT_LVP,  &out.EXT_LVP1, &out.EXT_LVP2, &out.EXT_LVP3,
                                        &out.EXT_LVP4, &out.EXT_LVP5, &out.EXT_LVP6, &out.EXT_LVP7};
        ModelVariable<float>* lvv[8] = {&out.EXT_LVV,  &out.EXT_LVV1, &out.EXT_LVV2, &out.EXT_LVV3,
                                        &out.EXT_LVV4, &out.EXT_LVV5, &out.EXT_LVV6, &out.EXT_LVV7};
        lvp[subStep / 3]->value = pLV;
        lvv[subStep / 3]->value = st.VLV.value;
    }
    if (subStep == 0) {
        out.EXT_UCVCLK.value = (out.EXT_UCVCLK.value + 1) % 128;
    }
    // L3. The line: the catheter's source, or the dictated beat: a quarter sine from the start
    // value up to SBP in 90 ms, a half cosine down to the mean m = (SBP + DBP) / 2 by
    // artDecayStart, then a straight line to DBP at the end of the beat period.
    if (!artOverride) {
        switch (in.DACATH.value) {
            case 3:
                out.ARTLINE.value = pETHA;
                break;
            case 4:
                out.ARTLINE.value = in.PTH.value + pITHA;
                break;
            case 5:
                out.ARTLINE.value = in.PTH.value + pLV + pPericardium;
                break;
            default:
                out.ARTLINE.value = 0.0f;
                break;
        }
    } else if (in.RHYTHM.value == RHYTHM_VENTRICULAR_FIBRILLATION || withoutEjection()) {
        out.ARTLINE.value = artDiastolic;
    } else if (b < 0.09f) {
        out.ARTLINE.value = artStart + std::sin((b / 0.09f) * PI / 2.0f) * (artSystolic - artStart);
    } else {
        const float m = (artSystolic + artDiastolic) / 2.0f;
        if (b < artDecayStart) {
            const float l = (m - artSystolic) / (std::cos(PI) - 1.0f);
            out.ARTLINE.value = std::cos(PI * (b - 0.09f) / (artDecayStart - 0.09f)) * l + artSystolic - l;
        } else {
            out.ARTLINE.value = m + (artDiastolic - m) / (artPeriod - artDecayStart) * (b - artDecayStart);
        }
    }
    const float c = DT / par.TAUMAPEXT.value;
    artLineMap = (1.0f - c) * artLineMap + c * out.ARTLINE.value;

    // L4. Pulse: ABP_SYNC is 5 for PULSE_COUNT_THRESH + 1 sub-steps after an upstroke that
    // rose more than ABPSYNC_CAPTURE_THRESH within the rising window to above SBPTHRESH.
    if (out.ABP_SYNC.value > 0) {
        st.PULSECOUNT.value += 1;
        if (st.PULSECOUNT.value > par.PULSE_COUNT_THRESH.value) {
            out.ABP_SYNC.value = 0;
            st.PULSECOUNT.value = 0;
        }
    }
    const float aortic = in.PTH.value + pITHA;
    if (!artOverride) {
        if (lastArtSample <= aortic) {
            if (upstrokeCount == UPSTROKE_WINDOW_SIZE) {
                upstrokeFirst = (upstrokeFirst + 1) % UPSTROKE_WINDOW_SIZE;
                --upstrokeCount;
            }
            upstrokeWindow[(upstrokeFirst + upstrokeCount) % UPSTROKE_WINDOW_SIZE] = aortic;
            ++upstrokeCount;
            const float oldest = upstrokeWindow[upstrokeFirst];
            if (out.ABP_SYNC.value == 0 && aortic > par.SBPTHRESH.value &&
                aortic - oldest > par.ABPSYNC_CAPTURE_THRESH.value) {
                out.ABP_SYNC.value = 5;
            }
        }
        if (aortic < lastArtSample) {
            upstrokeFirst = 0;
            upstrokeCount = 0;
        }
        lastArtSample = aortic;
    } else if (withoutEjection()) {
        // A dictated pressure is no pulse while the ventricles do not eject.
        out.PULSE_INTENSITY.value = 0;
    } else if (st.PULSECOUNT.value == 0 && in.ABEATPERIOD.value < 12.0f && in.SBP.value > par.SBPTHRESH.value) {
        out.ABP_SYNC.value = 5;
    }
    st.SABP.value = std::max(st.SABP.value, aortic);
    st.DABP.value = std::min(st.DABP.value, aortic);
    artLineMax = std::max(artLineMax, out.ARTLINE.value);
    artLineMin = std::min(artLineMin, out.ARTLINE.value);
}

// L5. Pulmonary artery line: the catheter's source, or the dictated beat: a quarter sine up to
// SPAP by 0.114 s, a short exponential dip of 0.3 mmHg to 0.15 s, then an exponential fall
// reaching DPAP at the end of the beat period.
void UCVModel::pulmonaryLine(float b) {
    const InputData& in = inputData;
    StateData& st = stateData;
    OutputData& out = outputData;
    if (b <= 0.0f || std::isnan(paStart)) {
        paOverride = isNumber(in.DPAP.value) && isNumber(in.SPAP.value);
        if (paOverride) {
            paStart = out.PLINE.value;
            paSystolic = in.SPAP.value;
            paDiastolic = in.DPAP.value;
        }
    }
    if (!paOverride) {
        switch (in.DPACATH.value) {
            case 2:
                out.PLINE.value = in.PTH.value + pITHV;
                break;
            case 6:
                out.PLINE.value = in.PTH.value + pRV + pPericardium;
                break;
            case 7:
                out.PLINE.value = in.PTH.value + pRA + pPericardium;
                break;
            case 8:
                out.PLINE.value = in.PTH.value + (inputData.WEDGE.value == 1 ? pPV : pPA);
                break;
            default:
                out.PLINE.value = 0.0f;
                break;
        }
    } else if (in.RHYTHM.value == RHYTHM_VENTRICULAR_FIBRILLATION || withoutEjection()) {
        out.PLINE.value = paDiastolic;
    } else if (b <= 0.114f) {
        out.PLINE.value = paStart + std::sin((b / 0.114f) * PI / 2.0f) * (paSystolic - paStart);
    } else if (b <= 0.15f) {
        out.PLINE.value = paSystolic - 0.3f * std::exp(333.0f * (b - 0.114f - 0.036f));
    } else {
        const float g = std::exp(-0.005f * (60.0f / in.VBEATRATE.value - 0.114f - 0.036f));
        const float h = std::exp(-0.005f * (b - 0.114f - 0.036f));
        const float l = (paDiastolic - paSystolic + 0.3f) / (g - 1.0f);
        out.PLINE.value = h * l + paSystolic - 0.3f - l;
    }
    st.SPABP.value = std::max(st.SPABP.value, in.PTH.value + pPA);
    st.DPABP.value = std::min(st.DPABP.value, in.PTH.value + pPA);
    paLineMax = std::max(paLineMax, out.PLINE.value);
    paLineMin = std::min(paLineMin, out.PLINE.value);
}

// L6. Central venous line: the catheter's source, or the dictated wave: a respiratory part
// falling from its top to CVPDBPMIN during inspiration and rising towards CVPDBPMAX during
// expiration, plus a cardiac wave of amplitude CVPAMP at each atrial beat; a = s since the
// atrial beat began.
void UCVModel::centralVenousLine(float a) {
    const InputData& in = inputData;
    OutputData& out = outputData;
    if ((tickCount == 0 && subStep == 0) || a < 0.012f) {
        if (isNumber(in.CVPDBPMIN.value) && isNumber(in.CVPDBPMAX.value) && isNumber(in.CVPAMP.value)) {
            if (!cvpOverride) {
                cvpOwnMin = out.CVPDBPMIN.value;
                cvpOwnMax = out.CVPDBPMAX.value;
                cvpOwnAmplitude = out.CVPAMP.value;
            }
            cvpWaveStart = cvpCardiac;
            cvpAmplitude = in.CVPAMP.value;
            out.CVPAMP.value = in.CVPAMP.value;
            if (!cvpOverride) {
                cvpTop = in.CVPDBPMAX.value;
                cvpWaveStart = 0.0f;
                cvpCardiac = 0.0f;
                cvpRespiratory = in.CVPDBPMAX.value;
                cvpMin = in.CVPDBPMIN.value;
                cvpMax = in.CVPDBPMAX.value;
                out.CVPDBPMIN.value = in.CVPDBPMIN.value;
                out.CVPDBPMAX.value = in.CVPDBPMAX.value;
            }
            cvpOverride = true;
        } else if (cvpOverride) {
            // Released: the outputs stop echoing the values that were forced, and show the
            // model's own again.
            out.CVPDBPMIN.value = cvpOwnMin;
            out.CVPDBPMAX.value = cvpOwnMax;
            out.CVPAMP.value = cvpOwnAmplitude;
            cvpOverride = false;
        }
    }
    if (!cvpOverride) {
        switch (in.DCVPCATH.value) {
            case 1:
                out.CVPLINE.value = pETHV;
                break;
            case 2:
                out.CVPLINE.value = in.PTH.value + pITHV;
                break;
            case 7:
                out.CVPLINE.value = in.PTH.value + pRA + pPericardium;
                break;
            default:
                out.CVPLINE.value = 0.0f;
                break;
        }
        return;
    }
    // Respiratory part.
    if (breathTime <= 0.0f) {
        cvpTop = cvpRespiratory;
        if (isNumber(in.CVPDBPMIN.value) && isNumber(in.CVPDBPMAX.value)) {
            cvpMin = in.CVPDBPMIN.value;
            cvpMax = in.CVPDBPMAX.value;
            out.CVPDBPMIN.value = in.CVPDBPMIN.value;
            out.CVPDBPMAX.value = in.CVPDBPMAX.value;
        } else {
            cvpMin = cvpTop;
            cvpMax = cvpTop;
        }
    } else {
        const float t = breathTime;
        if (in.TIN.value <= 0.0f || in.VTN.value <= 0.0f) {
            cvpRespiratory = cvpMax;
        } else if (t <= in.TIN.value) {
            // Reaches cvpMin at t = TIN: 1 - e^(-1.5 ln 2) = 1 - e^(-1.03965).
            cvpRespiratory = cvpTop - (1.0f - std::exp(-t / (in.TIN.value / 0.6931f / 1.5f))) * (cvpTop - cvpMin) /
                                          (1.0f - std::exp(-1.03965f));
        } else {
            cvpRespiratory =
                cvpMin + (1.0f - std::exp(-(t - in.TIN.value) / (in.TEN.value / 0.6931f / 11.0f))) * (cvpMax - cvpMin);
        }
    }
    // Cardiac part: up to the amplitude at 0.048 s, down to -0.5 amplitude by 0.188 s, then a
    // slow return towards 0.
    if (in.RHYTHM.value == RHYTHM_VENTRICULAR_FIBRILLATION || withoutEjection()) {
        cvpCardiac = 0.0f;
    } else if (a <= 0.048f) {
        cvpCardiac = cvpWaveStart + std::sin(a * (PI / 2.0f) / 0.0533333f) * (cvpAmplitude - cvpWaveStart) /
                                        std::sin(1.4137167f);
    } else if (a <= 0.188f) {
        cvpCardiac = std::cos((a - 0.048f) * (PI / 2.0f) / 0.14f) * 1.5f * cvpAmplitude - 0.5f * cvpAmplitude;
    } else {
        cvpCardiac = -0.05f * cvpAmplitude * std::exp(-(a - 0.188f));
    }
    out.CVPLINE.value = cvpCardiac + cvpRespiratory;
}

// L7. Coronary perfusion pressure = aortic - LV - pericardial; its highest value over 83 ticks
// (about a second) for the resuscitation display.
void UCVModel::coronaryPerfusion() {
    OutputData& out = outputData;
    out.COPP.value = pITHA - pLV - pPericardium;
    coppMax = std::max(coppMax, out.COPP.value);
    if (subStep == 0 && tickCount % 83 == 0) {
        out.CPRCOPP.value = coppMax;
        coppMax = 0.0f;
    }
}

// L8-L10. Once per beat (HRCLK changed): the beat's extremes become SBP/DBP/SPAP/DPAP, the pulse
// intensity follows the pulse pressure, and the monitor means run over EXTVAR_FILTERSIZE beats.
void UCVModel::handleBeat() {
    const InputData& in = inputData;
    StateData& st = stateData;
    OutputData& out = outputData;
    // L8.
    out.SBP.value = st.SABP.value;
    out.DBP.value = st.DABP.value;
    out.SPAP.value = st.SPABP.value;
    out.DPAP.value = st.DPABP.value;
    out.DCOPP.value = st.DBPITHA.value - st.DBPLV.value;
    const float pp = artOverride ? (withoutEjection() ? 0.0f : artSystolic - artDiastolic)
                                 : out.SBP.value - out.DBP.value;
    out.PULSE_INTENSITY.value = pp < 2.0f ? 0 : pp <= 25.0f ? 1 : pp <= 45.0f ? 2 : 3;
    st.CVCLK.value = in.HRCLK.value;

    // L9. Window position n = HRCLK mod EXTVAR_FILTERSIZE; a size below 1 counts as 1 (every
    // beat its own window) instead of dividing by zero.
    const int size = std::max(1, parameterData.EXTVAR_FILTERSIZE.value);
    const int n = std::max(0, truncateToInt32(in.HRCLK.value) % size);
    const float w = static_cast<float>(n);
    sbpMean = (sbpMean * w + artLineMax) / (w + 1.0f);
    dbpMean = (dbpMean * w + artLineMin) / (w + 1.0f);
    spapMean = (spapMean * w + paLineMax) / (w + 1.0f);
    dpapMean = (dpapMean * w + paLineMin) / (w + 1.0f);
    if (in.WEDGE.value == 1) {
        st.EXTAVGPCWP_S.value = paOverride ? in.PTH.value + pPV : spapMean;
        dpapMean = -99999.0f;
    }
    if (n == 0) {
        out.SBPPM.value = static_cast<float>(monitorValue(sbpMean));
        out.DBPPM.value = static_cast<float>(monitorValue(dbpMean));
        out.SPAPPM.value = static_cast<float>(monitorValue(spapMean));
        out.DPAPPM.value = static_cast<float>(monitorValue(dpapMean));
    }
    out.CVPPM.value = out.CVPLINE.value;
    out.PCWPPM.value = st.EXTAVGPCWP_S.value;
    out.MAPPM.value = static_cast<float>(truncateToInt32(std::round(artLineMap)));

    // L10.
    st.SABP.value = 0.0f;
    st.DABP.value = 800.0f;
    st.SPABP.value = 0.0f;
    st.DPABP.value = 800.0f;
    st.DBPITHA.value = 800.0f;
    st.DBPLV.value = 800.0f;
    artLineMax = 0.0f;
    artLineMin = 800.0f;
    paLineMax = 0.0f;
    paLineMin = 800.0f;
}

}  // namespace com_kelmo::model
