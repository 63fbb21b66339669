#include "LAModel.h"

#include "ORVATime.h"

#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

constexpr float kUpdateTicks = 80.0f;      // the plan and the signals move every 80 ticks (0.96 s)
constexpr float kArrestCii = 0.2f;         // maternal ischaemia index of a collapse
constexpr float kPushCeiling = 100.0f;     // mmHg: pushing peaks above it are re-drawn
constexpr float kSignalFloor = 0.1f;       // mmHg: lower readings are 0
constexpr float kSignalCeiling = 127.0f;   // mmHg
// Minutes: the shortest relaxation of the uterus between two contractions. A contraction lasts
// at most its cycle less this; centred in its cycle it leaves half of this at either end, so two
// in a row are at least this far apart however often oxytocin makes them come. A cycle shorter
// than twice this keeps half of itself for relaxation.
constexpr float kMinRelaxation = 0.5f;

// Powers and exponentials in double precision, rounded to single precision.
float power(float x, float y) { return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y))); }
float exponential(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }

// Pushing clips peaks above 100 mmHg to a fresh value in 75..100; below 0.1 reads 0; at most 127.
float finishSignal(float v, bool push) {
    if (v > kPushCeiling && push) {
        v = (randomUniform() + 3.0f) * 25.0f;
    }
    if (v < kSignalFloor) {
        v = 0.0f;
    }
    if (v > kSignalCeiling) {
        v = kSignalCeiling;
    }
    return v;
}

}  // namespace

float laOxytocinRise(float x0, float max, float c50, float steep, float x) {
    if (!(max > x0)) {
        return x0;
    }
    const float xg = power(x, steep);
    return x0 + (max - x0) * xg / (xg + power(c50, steep));
}

float laTocolysisDivisor(float a, float b, float c50At, float c50St, float steepAt, float steepSt) {
    const float atosiban = a / c50At;
    const float u = atosiban + b / c50St;
    const float theta = (a > 0.0f || b > 0.0f) ? atosiban / u : 0.0f;
    const float gamma = (steepAt - steepSt) * theta + steepSt;
    return power(u, gamma) + 1.0f;
}

LAModel::LAModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
}

bool LAModel::inLabour() const {
    return !inputData.BABY_DELIVERED.value && !inputData.PATIENT_IN_POSTPARTUM.value &&
           inputData.DELIVERY_TYPE.value < 4;
}

void LAModel::initialize() {
    BaseModel::initialize();
    // The clock reads completed ticks x dt + origin. The tick count survives a re-initialisation
    // (a snapshot restore), so the origin is taken back by the ticks already counted: the clock
    // goes on from the stored TLASP_S instead of jumping ahead by the time run so far.
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    labourClockOrigin = stateData.TLASP_S.value - static_cast<float>(tickCount) * dt;
}

void LAModel::computePhaseA() {
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    stateData.TLASP_S.value = static_cast<float>(tickCount) * dt + labourClockOrigin;
    if (updateCountdown <= 0.0f) {
        updateCountdown = kUpdateTicks;
        if (inLabour()) {
            stateGuard.save();
            update(dt);
            stateGuard.keep("LA");
        }
    }
    updateCountdown -= 1.0f;
    publishOutputs();
}

void LAModel::publishOutputs() {
    OutputData& o = outputData;
    const StateData& s = stateData;
    if (!inLabour()) {
        o.TLASP_F.value = -1.0f;
        o.IUP_F.value = o.TUA_F.value = 0.0f;
        o.CSTART_F.value = o.CPEAK_F.value = o.CEND_F.value = o.CAMPL_F.value = 0.0f;
        o.LA_IRT.value = o.LA_IAMP.value = o.LA_IFRE.value = o.LA_IDUR.value = 0.0f;
        return;
    }
    o.TLASP_F.value = s.TLASP_S.value;
    o.IUP_F.value = s.IUP_S.value;
    o.TUA_F.value = s.TUA_S.value;
    o.CAMPL_F.value = s.AMPIUPN_S.value;
    o.CSTART_F.value = s.T1_S.value;
    o.CPEAK_F.value = s.T2_S.value;
    o.CEND_F.value = s.T3_S.value;
    o.LA_IRT.value = s.RTT_S.value;
    o.LA_IAMP.value = s.AMPT_S.value;
    o.LA_IFRE.value = s.FRET_S.value;
    o.LA_IDUR.value = s.DURT_S.value;
}

// The 0.96 s update; t in labour-clock minutes. Gaussian draws happen in a fixed order (cycle
// plan: frequency, duration, resting tone, amplitude, external resting tone, external
// amplitude; then the signal noise), so a seeded generator replays a labour exactly.
void LAModel::update(float dt) {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    StateData& s = stateData;
    const float t = s.TLASP_S.value / 60.0f;

    // Noise factors (fractions, at least 0): height, signal, timing.
    const float h = maxFloat(static_cast<float>(in.UA_NOISE_FACTOR_HEIGHT.value) / 100.0f, 0.0f);
    float sig = maxFloat(static_cast<float>(in.UA_NOISE_FACTOR_SIGNAL.value) / 100.0f, 0.0f);
    const float k = maxFloat(static_cast<float>(in.UA_NOISE_FACTOR_TIMING.value) / 100.0f, 0.0f);

    // Maternal arrest: a flat uterus once the contractions and tones have died away, and the
    // pending contraction cancelled.
    const bool arrest = in.CII.value < kArrestCii;
    if (arrest && s.AMPIUPN_S.value <= 0.0f && s.AMPTUAN_S.value <= 0.0f && s.RTIUPT_S.value < 5.0f &&
        s.RTTUAT_S.value < 5.0f) {
        sig = 0.0f;
    }
    if (arrest && t < s.T1_S.value && s.AMPIUPN_S.value > 0.0f) {
        s.RTIUPN_S.value = s.AMPIUPN_S.value = s.RTTUAN_S.value = s.AMPTUAN_S.value = 0.0f;
    }

    // Drug effects. Oxytocin raises each target towards its maximum (x = W/1000 x plasma level);
    // then tocolysis divides it (a, b = W x effect-site levels of atosiban and salbutamol).
    const float w = in.PATIENTWEIGHT.value;
    const float x = w / 1000.0f * in.CPL_OT.value;
    const float rest = laOxytocinRise(static_cast<float>(in.CONTRACTION_REST.value), p.RTMAX_F.value,
                                      p.RTC50_OT_F.value, p.RTSTEEP_OT_F.value, x);
    const float amplitude = laOxytocinRise(static_cast<float>(in.CONTRACTION_AMP.value), p.AMPMAX_F.value,
                                           p.AMPC50_OT_F.value, p.AMPSTEEP_OT_F.value, x);
    const float frequency = laOxytocinRise(static_cast<float>(in.CONTRACTION_FREQ.value), p.FREMAX_F.value,
                                           p.FREC50_OT_F.value, p.FRESTEEP_OT_F.value, x);
    const float duration = laOxytocinRise(static_cast<float>(in.CONTRACTION_DUR.value) / 60.0f, p.DURMAX_F.value,
                                          p.DURC50_OT_F.value, p.DURSTEEP_OT_F.value, x);
    const float a = w * in.CE_AT.value;
    const float b = w * in.CE_ST.value;
    s.RTT_S.value = rest / laTocolysisDivisor(a, b, p.RTC50_AT_F.value, p.RTC50_ST_F.value, p.RTSTEEP_AT_F.value,
                                              p.RTSTEEP_ST_F.value);
    s.AMPT_S.value = amplitude / laTocolysisDivisor(a, b, p.AMPC50_AT_F.value, p.AMPC50_ST_F.value,
                                                    p.AMPSTEEP_AT_F.value, p.AMPSTEEP_ST_F.value);
    s.FRET_S.value = (frequency - p.FREMIN_F.value) / laTocolysisDivisor(a, b, p.FREC50_AT_F.value,
                                                                         p.FREC50_ST_F.value, p.FRESTEEP_AT_F.value,
                                                                         p.FRESTEEP_ST_F.value) +
                     p.FREMIN_F.value;
    s.DURT_S.value = (duration - p.DURMIN_F.value) / laTocolysisDivisor(a, b, p.DURC50_AT_F.value,
                                                                        p.DURC50_ST_F.value, p.DURSTEEP_AT_F.value,
                                                                        p.DURSTEEP_ST_F.value) +
                     p.DURMIN_F.value;

    // A frequency target raised since this cycle was planned shortens the cycle at once when
    // that gains more than a quarter minute: the pending contraction (not one about to start or
    // running) moves earlier by up to half the gain, the next cycle by the rest.
    if (t < s.TAUN_S.value && (t < s.T1_S.value - 0.25f || t >= s.T3_S.value) && s.FRETN_S.value < s.FRET_S.value) {
        const float gain = (10.0f / s.FREN_S.value) * (1.0f - s.FRETN_S.value / s.FRET_S.value);  // minutes
        if (gain > 0.25f) {
            // Neither shift eats into the half relaxation kept at either end of the cycle.
            const float cycleStart = s.TAUN_S.value - 10.0f / s.FREN_S.value;
            const float halfRelaxation = kMinRelaxation / 2.0f;
            const float s1 =
                s.T1_S.value <= t
                    ? 0.0f
                    : maxFloat(0.0f, minFloat(minFloat(gain / 2.0f, s.T1_S.value - t),
                                              s.T1_S.value - cycleStart - halfRelaxation));
            const float s2 = maxFloat(0.0f, minFloat(minFloat(gain / 2.0f, s.TAUN_S.value - t),
                                                     s.TAUN_S.value - s.T3_S.value - halfRelaxation));
            s.FRETN_S.value = s.FRET_S.value;
            s.T1_S.value -= s1;
            s.T2_S.value -= s1;
            s.T3_S.value -= s1;
            s.TAUN_S.value -= s1 + s2;
            s.FREN_S.value = 10.0f / (10.0f / s.FREN_S.value - (s1 + s2));
            outputData.CSTART_F.value = s.T1_S.value;
            outputData.CPEAK_F.value = s.T2_S.value;
            outputData.CEND_F.value = s.T3_S.value;
        }
    }

    // A new cycle of period P = 10/f minutes, its contraction of duration d centred in it.
    if (s.TAUN_S.value <= t) {
        const float gFrequency = randomGaussian();
        const float f = maxFloat(p.FREMIN_F.value, s.FRET_S.value + k * p.FRESD_F.value * gFrequency);
        const float period = 10.0f / f;
        const float gDuration = randomGaussian();
        float d = maxFloat(p.DURMIN_F.value, s.DURT_S.value + k * p.DURSD_F.value * gDuration);
        d = minFloat(d, period - minFloat(kMinRelaxation, period / 2.0f));
        const float gRest = randomGaussian();
        const float r = maxFloat(p.RTMIN_F.value, s.RTT_S.value + h * p.RTSD_IUP_F.value * gRest);
        float amp = maxFloat(p.AMPMIN_F.value, 0.0f);
        if (s.AMPT_S.value > 0.0f) {
            const float gAmp = randomGaussian();
            amp = maxFloat(p.AMPMIN_F.value, s.AMPT_S.value + h * p.AMPSD_IUP_F.value * gAmp);
        }
        // External resting tone: a degree-4 polynomial of the intra-uterine target R.
        const float rr = s.RTT_S.value;
        const float poly = p.RTP4_TUA_F.value * rr * rr * rr * rr + p.RTP3_TUA_F.value * rr * rr * rr +
                           p.RTP2_TUA_F.value * rr * rr + p.RTP1_TUA_F.value * rr + p.RTP0_TUA_F.value;
        const float gRestTua = randomGaussian();
        const float restTua = maxFloat(p.RTMIN_F.value, p.RTSD_TUA_F.value * h * gRestTua + rr * (1.0f - h) + h * poly);
        // External amplitude: a cubic of the intra-uterine target M (M itself below 2 mmHg).
        const float m = s.AMPT_S.value;
        float ampTua = maxFloat(p.AMPMIN_F.value, 0.0f);
        if (m > 0.0f) {
            const float q = m >= 2.0f ? p.AMPP3_TUA_F.value * m * m * m + p.AMPP2_TUA_F.value * m * m +
                                            p.AMPP1_TUA_F.value * m + p.AMPP0_TUA_F.value
                                      : m;
            const float gAmpTua = randomGaussian();
            ampTua = maxFloat(p.AMPMIN_F.value,
                              p.AMPSD_TUA_F.value * h * gAmpTua +
                                  (static_cast<float>(in.UA_TUA_AMPLITUDE_FACTOR.value) / 100.0f) *
                                      (h * q * 0.5f + m * (1.0f - h)));
        }
        s.FRETN_S.value = s.FRET_S.value;
        s.T1_S.value = s.TAUN_S.value + (period - d) / 2.0f;
        s.T2_S.value = s.TAUN_S.value + period / 2.0f;
        s.T3_S.value = s.TAUN_S.value + (period + d) / 2.0f;
        s.TAUN_S.value += period;
        s.FREN_S.value = f;
        s.DURN_S.value = d;
        s.RTIUPT_S.value += s.SUMNOISEIUP_S.value;
        s.RTIUPN_S.value = r;
        s.AMPIUPN_S.value = amp;
        s.RTTUAT_S.value += s.SUMNOISETUA_S.value;
        s.RTTUAN_S.value = restTua;
        s.AMPTUAN_S.value = ampTua;
        s.SUMNOISEIUP_S.value = 0.0f;
        s.SUMNOISETUA_S.value = 0.0f;
        if (arrest) {
            s.RTIUPN_S.value = s.AMPIUPN_S.value = s.RTTUAN_S.value = s.AMPTUAN_S.value = 0.0f;
        }
    }

    // The bell: centre c = middle of the cycle, width duration / DURNF (minutes).
    const float centre = s.TAUN_S.value - 5.0f / s.FREN_S.value;
    const float delta = t - centre;
    const float widthIup = s.DURN_S.value / p.DURNF_IUP_F.value;
    const float widthTua = s.DURN_S.value / p.DURNF_TUA_F.value;
    const float eIup = exponential(-(delta * delta) / (2.0f * (widthIup * widthIup)));
    const float eTua = exponential(-(delta * delta) / (2.0f * (widthTua * widthTua)));

    // Resting tones ramp towards this cycle's targets, reaching them when the cycle ends.
    const float secondsLeft = 60.0f * (s.TAUN_S.value - t);
    if (secondsLeft > 0.0f) {
        const float e = minFloat(kUpdateTicks * dt, secondsLeft);
        s.RTIUPT_S.value += (s.RTIUPN_S.value - s.RTIUPT_S.value) * e / secondsLeft;
        s.RTTUAT_S.value += (s.RTTUAN_S.value - s.RTTUAT_S.value) * e / secondsLeft;
    }

    // Signals: during the contraction the bell rises from the drifted baseline with fast noise;
    // between contractions the baseline drifts (a random walk) under small noise.
    float baseIup = 0.0f;
    float baseTua = 0.0f;
    float noiseIup = 0.0f;
    float noiseTua = 0.0f;
    if (s.T1_S.value < t && t < s.T3_S.value) {
        baseIup = (s.AMPIUPN_S.value - s.SUMNOISEIUP_S.value) * eIup + s.SUMNOISEIUP_S.value + s.RTIUPT_S.value;
        baseTua = (s.AMPTUAN_S.value - s.SUMNOISETUA_S.value) * eTua + s.SUMNOISETUA_S.value + s.RTTUAT_S.value;
        if (t > s.T2_S.value) {
            s.SUMNOISEIUP_S.value = 0.0f;
            s.SUMNOISETUA_S.value = 0.0f;
        }
        const float n = randomGaussian() * sig;
        noiseIup = n * p.UCSD_IUP_F.value;
        noiseTua = n * p.UCSD_TUA_F.value;
    } else {
        baseIup = eIup * s.AMPIUPN_S.value + s.RTIUPT_S.value;
        baseTua = eTua * s.AMPTUAN_S.value + s.RTTUAT_S.value;
        const float z = 0.5f * sig * randomGaussian();
        s.SUMNOISEIUP_S.value += z / p.RPNF_IUP_F.value;
        s.SUMNOISETUA_S.value += z / p.RPNF_TUA_F.value;
        const float z2 = sig * randomGaussian();
        noiseIup = s.SUMNOISEIUP_S.value + z2 * p.RPSD_IUP_F.value;
        noiseTua = s.SUMNOISETUA_S.value + z2 * p.RPSD_TUA_F.value;
    }
    s.IUP_S.value = finishSignal(baseIup + noiseIup, in.CONTRACTION_PUSH.value);
    s.TUA_S.value = finishSignal(baseTua + noiseTua, in.CONTRACTION_PUSH.value);
}

BaseModel* createLAModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) LAModel(uid, execution);
}

}  // namespace com_kelmo::model
