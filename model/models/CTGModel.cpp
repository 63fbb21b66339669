#include "CTGModel.h"

#include "CSLog.h"
#include "ModelConvert.h"
#include "ORVATime.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

const char* const kCTGModelSource = "CTGModel";

constexpr float kSamplePeriod = 0.25f;  // s
constexpr int32_t kMaxFetalAverage = 250;  // beats/min
constexpr uint32_t kMissingAge = 720;      // samples: 3 minutes
constexpr uint32_t kLowAge = 240;          // 1 minute
constexpr uint32_t kHighAge = 1200;        // 5 minutes
constexpr uint32_t kMissingCount = 360;
constexpr uint32_t kLowCount = 120;
constexpr uint32_t kHighCount = 600;

// Channel states of the fetal trace.
constexpr int32_t kChannelNormal = -1;
constexpr int32_t kChannelNone = 1;
constexpr int32_t kChannelMaternal = 2;

// Probe reports: first one at second 10 of every 10 minutes, at least 121 s apart; a changed
// probe is reported 10 s after the change, never within 30 s of the previous report.
constexpr int32_t kProbeReportSecond = 10;
constexpr int32_t kProbeReportEvery = 600;
constexpr int32_t kProbeReportSpacing = 121;
constexpr int32_t kProbeChangeDelay = 10;
constexpr int32_t kProbeReportQuiet = 30;

const char* onOff(int32_t alarm, int32_t bit) { return (alarm & bit) != 0 ? "ON" : "OFF"; }

// Half away from zero; NaN reads 0.
int32_t roundHalfAway(float v) { return truncateToInt32(std::round(static_cast<double>(v))); }

}  // namespace

int32_t vitalIntervalSeconds(int32_t code) {
    static const int32_t kSeconds[9] = {60, 120, 180, 300, 600, 900, 1800, 3600, 5400};
    if (code < 1 || code > 9) {
        return -1;
    }
    return kSeconds[code - 1];
}

bool CTGModel::monitorable() const {
    return !inputData.BABY_DELIVERED.value && !inputData.PATIENT_IN_POSTPARTUM.value &&
           inputData.DELIVERY_TYPE.value < 4;
}

int32_t CTGModel::clampSample(int64_t v) const {
    const int64_t top = parameterData.P_CTG_MAX_DATA.value;
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::max<int64_t>(top, 0)));
}

void CTGModel::pushFhrHistory(int32_t value) {
    work.fhrHistory[work.historyNext] = static_cast<uint8_t>(std::clamp(value, 0, 255));
    work.historyNext = (work.historyNext + 1) % CTG_HISTORY_SIZE;
    if (work.historyCount < CTG_HISTORY_SIZE) {
        work.historyCount += 1;
    }
}

int32_t CTGModel::classifyFhrHistory(int32_t high, int32_t low) const {
    const int32_t noData = parameterData.P_CTG_NO_DATA.value;
    uint32_t missing = 0;
    uint32_t lows = 0;
    uint32_t highs = 0;
    const uint32_t count = std::min(work.historyCount, CTG_HISTORY_SIZE);
    for (uint32_t age = 0; age < count; ++age) {
        const uint32_t slot = (work.historyNext + CTG_HISTORY_SIZE - 1 - age) % CTG_HISTORY_SIZE;
        const int32_t sample = work.fhrHistory[slot];
        if (sample == noData) {
            // A missing sample is never a rate: older than 3 minutes it counts for nothing.
            if (age < kMissingAge) {
                ++missing;
            }
        } else if (sample < low && age < kLowAge) {
            ++lows;
        } else if (sample > high && age < kHighAge) {
            ++highs;
        }
    }
    int32_t alarm = 0;
    if (missing >= kMissingCount) alarm |= CTG_ALARM_NO_DATA;
    if (lows >= kLowCount) alarm |= CTG_ALARM_LOW;
    if (highs >= kHighCount) alarm |= CTG_ALARM_HIGH;
    return alarm;
}

// One step of a beat-period walk towards 60/H with a random spread; the rate it gives, 0 when
// the period is not positive.
int32_t CTGModel::walkPulse(float* period, float spread) {
    const int32_t hr = inputData.HRPM.value;
    const float g = randomGaussian();
    if (*period <= 0.0f) {
        *period = 60.0f / static_cast<float>(hr);
    }
    // P += ((240 - H)/480 x g x spread + (60/H - P)) / 60, seconds.
    *period += ((240.0f - static_cast<float>(hr)) / 480.0f * g * spread + (60.0f / static_cast<float>(hr) - *period)) /
               60.0f;
    return *period > 0.0f ? truncateToInt32(60.0f / *period) : 0;
}

void CTGModel::computePhaseA() {
    const InputData& in = inputData;
    StateData& st = stateData;
    OutputData& out = outputData;
    if (in.DELIVERY_TYPE.value == 5) {
        return;  // everything frozen
    }
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    work.hrSum += in.HR_INSTANT_F.value;
    work.hrCount += 1;
    work.tickCount += 1;
    // A sample at the first tick, then whenever another quarter second of model time has passed.
    if (work.sampleTime != 0.0f && static_cast<float>(work.tickCount) * dt < work.sampleTime + kSamplePeriod) {
        return;
    }
    const int32_t noData = parameterData.P_CTG_NO_DATA.value;
    const bool fetusMonitorable = monitorable();

    // Uterine activity, once a second.
    if (work.uaPhase == 0) {
        int64_t v = noData;
        if (in.UA_PROBE.value != 0 && !in.PATIENT_IN_POSTPARTUM.value && in.DELIVERY_TYPE.value < 4) {
            v = in.UA_PROBE.value == 2 ? static_cast<int64_t>(in.IUP_F.value)
                                       : static_cast<int64_t>(in.TOCO_OFFSET.value) + in.TUA_F.value;
            if (v != noData && (in.UA_PROBE_SIGNAL_LOST.value || in.BABY_DELIVERED.value)) {
                v = 0;
            }
            if (v < 0) {
                v = 0;
            }
        }
        work.uterineSample = static_cast<int32_t>(std::min<int64_t>(v, parameterData.P_CTG_MAX_DATA.value));
    }

    // Fetal rate: the average of the ticks since the last sample, at most 250.
    int32_t average = 0;
    if (work.hrSum > 0.0f) {
        average = std::min(truncateToInt32(work.hrSum / static_cast<float>(work.hrCount)), kMaxFetalAverage);
    }
    work.hrSum = 0.0f;
    work.hrCount = 0;

    // Maternal pulse.
    int32_t maternal = 0;
    if (in.HRPM.value <= 0) {
        st.MHRPREVIOUSMHP_S.value = 0.0f;
    } else {
        maternal = walkPulse(&st.MHRPREVIOUSMHP_S.value, 0.75f);
    }

    // Fetal channel.
    int32_t sigma = kChannelNone;
    int32_t fetal = noData;
    const int32_t fhrProbe = in.FHR_PROBE.value;
    if (fhrProbe != 0) {
        if (in.MHR_FHR_COINCIDENCE.value) {
            sigma = kChannelMaternal;
            if (in.HRPM.value <= 0) {
                st.MHRCOINCIDENCEPREVIOUSMHP_S.value = 0.0f;
                fetal = 0;
            } else {
                fetal = walkPulse(&st.MHRCOINCIDENCEPREVIOUSMHP_S.value, 1.0f);
            }
        } else if (fetusMonitorable) {
            sigma = kChannelNormal;
            fetal = average;
        }
        // Dropouts: L percent signal loss; once a second an episode is drawn when none runs
        // (length 60u + L samples, dropout chance L(u' + 0.6)/100) and the trace shown or hidden.
        const float lost = maxFloat(in.FHR_HW_PROBE_SIGNAL_LOST.value, in.FHR_PROBE_SIGNAL_LOST.value);
        if (lost > 0.0f) {
            if (out.CTG_CLK.value % 4 == 0) {
                if (st.NODATAFHRDURATION_S.value <= 0.0f) {
                    const float u = randomUniform();
                    const float u2 = randomUniform();
                    st.NODATAFHRDURATION_S.value = 60.0f * u + lost;
                    st.NODATAFHRLOSSRATIO_S.value = lost * (u2 + 0.6f) / 100.0f;
                }
                work.fhrVisible = lost < 100.0f && randomUniform() > st.NODATAFHRLOSSRATIO_S.value;
            }
            if (!work.fhrVisible) {
                fetal = noData;
            }
        } else {
            st.NODATAFHRDURATION_S.value = 0.0f;
        }
        fetal = clampSample(fetal);
        // A change of channel state leaves one gap in the trace.
        if (sigma != st.CURRENTFHRSTATE_S.value) {
            st.CURRENTFHRSTATE_S.value = sigma;
            fetal = noData;
        }
    }
    st.NODATAFHRDURATION_S.value -= 1.0f;

    const int32_t maternalSample = in.MHR_PROBE.value == 1 ? clampSample(maternal) : noData;

    work.sampleCounter += 1;
    work.sampleTime += kSamplePeriod;
    work.fetalSample = fetal;
    work.maternalSample = maternalSample;
    work.uaPhase = (work.uaPhase + 1) % 4;

    // Without a fetal probe the history holds the middle of the alarm band, so no alarm builds up.
    if (fhrProbe == 0) {
        const float middle =
            (static_cast<float>(in.FHR_ALARM_LOW.value) + static_cast<float>(in.FHR_ALARM_HIGH.value)) * 0.5f;
        pushFhrHistory(truncateToInt32(middle));
    } else {
        pushFhrHistory(fetal);
    }

    int32_t alarm = out.FHR_ALARM.value;
    if (work.sampleCounter % 4 == 0) {
        alarm = (fhrProbe == 0 || !fetusMonitorable)
                    ? 0
                    : classifyFhrHistory(in.FHR_ALARM_HIGH.value, in.FHR_ALARM_LOW.value);
    }
    if (sigma != kChannelMaternal) {
        st.MHRCOINCIDENCEPREVIOUSMHP_S.value = 0.0f;
    }

    out.CTG_CLK.value = work.sampleCounter;
    out.CTG_FHR.value = work.fetalSample;
    out.CTG_MHR.value = work.maternalSample;
    out.CTG_UA.value = work.uterineSample;

    if (alarm != out.FHR_ALARM.value) {
        CSLOG(CSLOG_INFO, kCTGModelSource) << "FHR ALARM: Low " << onOff(alarm, CTG_ALARM_LOW) << ". High "
                                  << onOff(alarm, CTG_ALARM_HIGH) << ". No Data " << onOff(alarm, CTG_ALARM_NO_DATA);
        out.FHR_ALARM.value = alarm;
    }

    if (out.CTG_CLK.value % 4 == 0) {
        reportVitalSigns(out.CTG_CLK.value / 4);
    }
}

// At whole second s of the CTG clock: the maternal cuff and oximeter readings due at whole
// minutes by their interval codes, and the probe report.
void CTGModel::reportVitalSigns(int32_t s) {
    const InputData& in = inputData;
    OutputData& out = outputData;

    bool cuff = false;
    const int32_t cuffCode = in.VITAL_FREQUENCY_MNIBP.value;
    if (cuffCode >= 1 && s % 60 == 0 &&
        static_cast<int64_t>(s) - work.lastCuffReport >= vitalIntervalSeconds(cuffCode)) {
        work.lastCuffReport = s;
        cuff = in.MNIBP_PROBE.value == 1;
    }
    bool oximeter = false;
    const int32_t oximeterCode = in.VITAL_FREQUENCY_MSPO2.value;
    if (oximeterCode >= 1 && s % 60 == 0 &&
        static_cast<int64_t>(s) - work.lastOximeterReport >= vitalIntervalSeconds(oximeterCode)) {
        work.lastOximeterReport = s;
        oximeter = in.MSPO2_PROBE.value == 1;
    }

    bool probeDue = false;
    const int32_t fhrProbe = in.FHR_PROBE.value;
    const int32_t uaProbe = in.UA_PROBE.value;
    if (fhrProbe == work.lastFhrProbe && uaProbe == work.lastUaProbe) {
        work.probeReportDelay = -1;
        probeDue = s >= 11 && s % kProbeReportEvery == kProbeReportSecond &&
                   static_cast<int64_t>(s) - work.lastProbeReport >= kProbeReportSpacing;
    } else if (work.probeReportDelay > 0) {
        work.probeReportDelay -= 1;
        probeDue = work.probeReportDelay == 0;
    } else {
        // No countdown runs (none yet, or the last one came due within the quiet time and was
        // not sent): start one, so the change is reported once the quiet time is over.
        work.probeReportDelay = kProbeChangeDelay;
    }
    const bool probe =
        probeDue && (work.lastProbeReport == -1 || static_cast<int64_t>(s) - work.lastProbeReport > kProbeReportQuiet);

    if (!cuff && !oximeter && !probe) {
        return;
    }
    out.CTG_VSSYS.value = cuff ? roundHalfAway(in.SBP.value) : -1;
    out.CTG_VSDIA.value = cuff ? roundHalfAway(in.DBP.value) : -1;
    out.CTG_VSMEAN.value = cuff ? roundHalfAway(in.MAP.value) : -1;
    out.CTG_VSSPO2.value = oximeter ? roundHalfAway(in.SPO2PM.value) : -1;
    out.CTG_VSPULSE.value = (cuff || oximeter) ? in.HRPM.value : -1;
    out.CTG_VSPROBE.value = -1;
    if (probe) {
        const int32_t fetalCode = fhrProbe == 2 ? 1 : fhrProbe == 1 ? 2 : 0;
        const int32_t uterineCode = uaProbe == 2 ? 4 : uaProbe == 1 ? 8 : 0;
        out.CTG_VSPROBE.value = fetalCode | uterineCode;
        work.lastFhrProbe = fhrProbe;
        work.lastUaProbe = uaProbe;
        work.lastProbeReport = s;
        work.probeReportDelay = -1;
    }
    out.CTG_VSCLK.value = s;
}

BaseModel* createCTGModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) CTGModel(uid, execution);
}

}  // namespace com_kelmo::model
