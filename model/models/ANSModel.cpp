#include "ANSModel.h"

#include "ORVATime.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kBeatCounterSize = 1024;  // HRSYNC_F and HRCLK_F run 0..1023
constexpr float kStoppedBeatPeriod = 1.0f;  // s between beats while there is no heart period
// s: the longest beat period reported (20 beats/min) and the slowest imposed baseline steered to.
// An imposed baseline near 0 would otherwise steer the period to hours and hold the next beat,
// and with it the reported rate, that long after the baseline is released.
constexpr float kLongestBeatPeriod = 3.0f;
// beats/min: an acceleration or deceleration this far off the rate is not part of the baseline.
constexpr float kBaselineEventThreshold = 15.0f;
constexpr float kLateDecelerationEnd = 180.0f;    // s after the contraction peak
constexpr float kLateDecelerationPo2 = 18.0f;      // mmHg of left heart PO2 below which they come
// beats/min of depth per mmHg below it: at 4 a fetus whose PO2 fell to 14-15 mmHg with a
// contraction every 90 s decelerated only 12-16 beats/min below its baseline, hardly a late
// deceleration at all; at 8 the same fetus decelerates 25-32, one near 10 mmHg to the cap.
constexpr float kLateDecelerationGain = 8.0f;
constexpr float kLateDecelerationMaxDepth = 40.0f; // beats/min
// s: a hypoxic fetus's late deceleration runs the template at this pace to its nadir, 30 s after
// the contraction peak. The imposed template's 180 s ran into the next contraction's
// deceleration once contractions came more often than every 3 min, a lasting bradycardia.
constexpr float kHypoxicLateDecelerationEnd = 120.0f;
// s after the contraction's end at which a hypoxic late deceleration is back at the baseline: the
// rate recovers only once the uterus has relaxed and the placenta refilled, so the deceleration
// ends after its contraction has, however short or frequent the contractions are. A fixed
// length outlasted contractions 80 s apart, and the trace never came back to its baseline.
constexpr float kHypoxicRecoveryLag = 30.0f;
// s after the peak: the earliest and latest end of a hypoxic late deceleration (at least 30 s of
// recovery after the nadir; no longer than the fixed length it had, which is also the length when
// the contraction's end is not known).
constexpr float kHypoxicLateDecelerationShortest = 60.0f;
constexpr float kVariableDecelerationEnd = 50.0f;  // s
constexpr float kVariableLead = 25.0f;  // s before the contraction peak a variable deceleration starts
// beats/min: depth of the reflex (variable) deceleration of a fully compressed cord when the
// instructor imposes no baseline; it scales with the compression's strength (UCCOMPFACTOR, 0..1).
constexpr float kCordDecelerationDepth = 40.0f;

// Transcendental functions in double precision, rounded to single precision.
float expSingle(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
float lnSingle(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }
float sinSingle(double x) { return static_cast<float>(std::sin(x)); }
float cosSingle(double x) { return static_cast<float>(std::cos(x)); }
float powSingle(float x, float y) { return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y))); }

// First-order filter step: x += (target - x) dt / tau.
void follow(ModelDataType<float>& x, float target, float dt, float tau) { x.value += (target - x.value) * dt / tau; }

// Standard height, duration and interval of an acceleration by fetal state.
struct AccelerationStandard {
    float height;    // beats/min
    float duration;  // s
    float interval;  // min
};
AccelerationStandard accelerationStandard(int fetalState) {
    if (fetalState == 2) return {25.0f, 40.0f, 1.0f};
    if (fetalState == 1) return {20.0f, 25.0f, 2.0f};
    return {9.0f, 22.0f, 10.0f};
}

}  // namespace

bool ansImposed(float value) { return std::isfinite(value); }

bool ansBaselineImposed(float value) { return std::isfinite(value) && value > 0.0f; }

float ansLateDeceleration(float c, float a, float i0) {
    const float w = cosSingle(2.0 * kPi * static_cast<double>(powSingle(c / kLateDecelerationEnd, 0.5f))) - 1.0f;
    if (c >= 45.0f) {
        return 0.5f * a * w;
    }
    float d = 0.5f * (a - i0) * w - i0;
    if (c < 16.2f) {
        // The deceleration that was present at the start fades out over the first seconds.
        d = (i0 + d) * (1.0f - expSingle(-c / 3.6f)) - i0;
    }
    return d;
}

float ansVariableDeceleration(float c, float a, int shape, bool shoulder) {
    const float q = shape == 1 ? 2.0f : 0.25f;
    const float d1 = shape == 1 ? 15.0f : 10.0f;
    const float d2 = shape == 1 ? 60.0f : 35.0f;
    if (c < d1) {
        return shoulder ? sinSingle(kPi * c / d1) * (a * c / d2) : 0.0f;
    }
    if (c < kVariableDecelerationEnd - d1) {
        const float dip = (1.0f - cosSingle(2.0 * kPi * (c - 10.0f) / 30.0f)) / 2.0f;
        float d = -a * powSingle(dip, q);
        if (shape == 2 && c > 20.0f && c < 30.0f) {
            d -= 0.125f * a * (cosSingle(2.0 * kPi * (c - 20.0f) / 10.0f) - 1.0f);  // recovery bump
        }
        return d;
    }
    const float left = kVariableDecelerationEnd - c;
    return shoulder ? sinSingle(kPi * left / d1) * (a * left / d2) : 0.0f;
}

ANSModel::ANSModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
    outputGuard.watch(&outputData);
}

bool ANSModel::fetusActive() const {
    return !inputData.BABY_DELIVERED.value && !inputData.PATIENT_IN_POSTPARTUM.value &&
           inputData.DELIVERY_TYPE.value < 4;
}

float ANSModel::stepSeconds() {
    const auto period = static_cast<unsigned>(getPeriodMs());
    const auto steps = static_cast<unsigned>(getSubStepsPerTick());
    return static_cast<float>(period) / static_cast<float>(steps * 1000u);
}

void ANSModel::initialize() {
    BaseModel::initialize();
    work.fhrBase = outputData.FHR_BASELINE.value;
    work.pkLD = inputData.CPEAK_F.value;
    work.pkVD = inputData.CPEAK_F.value;
}

void ANSModel::variability() {
    const InputData& in = inputData;
    const ParameterData& p = parameterData;
    float v = 0.0f;
    if (ansImposed(in.FHR_VARIABILITY.value)) {
        v = in.FHR_VARIABILITY.value;
    } else if (in.PLHO2_F.value < 15.0f) {
        v = 0.25f;  // a hypoxic fetus loses its variability
    } else if (in.EARLYDECEL.value > 0.0f && in.IUP_F.value >= p.EDTHR_F.value) {
        v = 1.0f;
    } else if (in.UCCOMPFACTOR.value > 0.0f && in.IUP_F.value >= p.VDTHR_F.value) {
        v = 1.25f * in.UCCOMPFACTOR.value + 0.75f;
    } else if (in.FETALSTATE.value == 2) {
        v = 1.2f;
    } else if (in.FETALSTATE.value == 1) {
        v = 0.75f;
    } else {
        v = 0.35f;
    }
    work.v = v;
    work.n = randomGaussian() * v;
}

// Afferent and efferent activities and the targets of the seven effects.
void ANSModel::reflexes() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    const StateData& s = stateData;
    Working& w = work;
    const float e1 = expSingle((s.MPAA_S.value - p.PAAOP_F.value) / p.KB_F.value);
    w.fb = (p.FBMIN_F.value + p.FBMAX_F.value * e1) / (e1 + 1.0f);
    const float e2 = expSingle((in.PLHO2_F.value - p.PLHO2OP_F.value) / p.KC_F.value);
    w.fc = (p.FCMAX_F.value + p.FCMIN_F.value * e2) / (e2 + 1.0f);
    const float e3 = expSingle((w.fb - p.FB0_F.value) / p.KV_F.value);
    w.fv = (p.FV0_F.value + p.FVINF_F.value * e3) / (e3 + 1.0f) + p.WCV_F.value * s.FC.value - p.TETAV_F.value;
    const float span = p.FES0_F.value - p.FESINF_F.value;
    w.fesP = p.FESINF_F.value + span * expSingle(p.KES_F.value * (p.WCSP_F.value * s.FC.value - p.WBSP_F.value * w.fb));
    if (w.fesP > p.FESMAX_F.value) w.fesP = p.FESMAX_F.value;
    w.fesH = p.FESINF_F.value + span * expSingle(p.KES_F.value * (p.WCSH_F.value * s.FC.value - p.WBSH_F.value * w.fb));
    if (w.fesH > p.FESMAX_F.value) w.fesH = p.FESMAX_F.value;

    if (w.fesH >= p.FESMIN_F.value) {
        const float lh = lnSingle(w.fesH - p.FESMIN_F.value + 1.0f);
        w.sTS = p.GTS_F.value * lh;
        w.sCONT = p.GCONT_F.value * lh;
    } else {
        w.sTS = w.sCONT = 0.0f;
    }
    w.sTV = p.GTV_F.value * w.fv + w.n;
    if (w.fesP >= p.FESMIN_F.value) {
        const float lp = lnSingle(w.fesP - p.FESMIN_F.value + 1.0f);
        w.sLB = p.GLBIN_F.value * lp;
        w.sUB = p.GUBIN_F.value * lp;
        w.sIVC = p.GIVC_F.value * lp;
        w.sSVC = p.GSVC_F.value * lp;
    } else {
        w.sLB = w.sUB = w.sIVC = w.sSVC = 0.0f;
    }
}

// Two slots: the running acceleration and one finishing while the next is planned.
void ANSModel::accelerations(float dt) {
    const InputData& in = inputData;
    StateData& s = stateData;
    if (s.ACCELCLK2_S.value > s.ACCELDUR2_S.value) {
        s.ACCELCLK2_S.value = s.ACCELAMP2_S.value = s.ACCELDUR2_S.value = s.ACCELPER2_S.value = 0.0f;
    }
    if (s.ACCELCLK_S.value > s.ACCELPER_S.value) {
        if (s.ACCELCLK_S.value > s.ACCELDUR_S.value) {
            s.ACCELCLK_S.value = s.ACCELAMP_S.value = s.ACCELDUR_S.value = s.ACCELPER_S.value = 0.0f;
        } else if (s.ACCELCLK2_S.value <= 0.0f) {
            s.ACCELCLK2_S.value = s.ACCELCLK_S.value;
            s.ACCELAMP2_S.value = s.ACCELAMP_S.value;
            s.ACCELDUR2_S.value = s.ACCELDUR_S.value;
            s.ACCELPER2_S.value = s.ACCELPER_S.value;
            s.ACCELCLK_S.value = s.ACCELAMP_S.value = s.ACCELDUR_S.value = s.ACCELPER_S.value = 0.0f;
        }
    }
    if (s.ACCELCLK_S.value <= 0.0f) {
        // Plan the next one: height, duration, interval, drawn in this order.
        const int state = in.FETALSTATE.value;
        const AccelerationStandard standard = accelerationStandard(state);
        float height = 0.0f;
        if (in.PLHO2_F.value >= 18.0f || state == 2) {
            if (ansImposed(in.FHR_ACCEL_AMP.value)) {
                height = in.FHR_ACCEL_AMP.value;
                if (height > 0.0f) height += 5.0f * randomGaussian();
            } else {
                height = 5.0f * randomGaussian() + standard.height;
            }
        }
        s.ACCELAMP_S.value = maxFloat(height, 0.0f);
        const float duration = ansImposed(in.FHR_ACCEL_DUR.value) ? 5.0f * randomGaussian() + in.FHR_ACCEL_DUR.value
                                                                  : 5.0f * randomGaussian() + standard.duration;
        s.ACCELDUR_S.value = maxFloat(duration, 0.0f);
        float interval = 0.0f;
        if (ansImposed(in.FHR_ACCEL_PER.value)) {
            interval = 60.0f * in.FHR_ACCEL_PER.value + 5.0f * randomGaussian();
        } else if (state == 2) {
            // The standard interval between one acceleration's end and the next one's start
            // (without it they ran back to back, a tachycardia rather than accelerations).
            interval = (5.0f * randomGaussian() - 5.0f) + s.ACCELDUR_S.value + 60.0f * standard.interval;
        } else if (state == 1) {
            interval = (60.0f * randomGaussian() + 90.0f) + s.ACCELDUR_S.value;
        } else {
            interval = (60.0f * randomGaussian() + 600.0f) + s.ACCELDUR_S.value;
        }
        s.ACCELPER_S.value = maxFloat(interval, 0.0f);
    }
    s.ACCEL_S.value = 0.0f;
    if (s.ACCELCLK_S.value > 0.0f && s.ACCELCLK_S.value < s.ACCELDUR_S.value) {
        s.ACCEL_S.value = sinSingle(kPi * s.ACCELCLK_S.value / s.ACCELDUR_S.value) * s.ACCELAMP_S.value;
    }
    s.ACCELCLK_S.value += dt;
    if (s.ACCELCLK2_S.value > 0.0f) {
        s.ACCEL_S.value += sinSingle(kPi * s.ACCELCLK2_S.value / s.ACCELDUR2_S.value) * s.ACCELAMP2_S.value;
        s.ACCELCLK2_S.value += dt;
    }
    if (in.PLHO2_F.value < 18.0f) {
        s.ACCEL_S.value = maxFloat(0.0f, in.PLHO2_F.value - 17.0f) * s.ACCEL_S.value;
    }
}

// Early deceleration: a sine dip that mirrors the contraction once the pressure passes EDTHR_F
// (labour times are minutes).
void ANSModel::earlyDeceleration(float dt) {
    const InputData& in = inputData;
    const ParameterData& p = parameterData;
    StateData& s = stateData;
    const float start = 60.0f * in.CSTART_F.value;
    const float end = 60.0f * in.CEND_F.value;
    if (in.EARLYDECEL.value <= 0.0f || in.TLASP_F.value <= start || in.TLASP_F.value >= end) {
        s.EDECEL_S.value = s.EDECELCLK_S.value = s.EDECLW_S.value = 0.0f;
    } else if (s.EDECELCLK_S.value > 0.0f || in.IUP_F.value >= p.EDTHR_F.value) {
        if ((start + s.EDECLW_S.value) + s.EDECELCLK_S.value < end - s.EDECLW_S.value) {
            const float span = 60.0f * (in.CEND_F.value - in.CSTART_F.value) - 2.0f * s.EDECLW_S.value;
            s.EDECEL_S.value = sinSingle(kPi * s.EDECELCLK_S.value / span) * p.EDAMP_F.value;
            s.EDECELCLK_S.value += dt;
        }
    } else {
        s.EDECEL_S.value = 0.0f;
        s.EDECLW_S.value += dt;
    }
}

namespace {
constexpr float kLeastDilation = 0.1f;        // least 1 + X of an inflow resistance
constexpr float kShortestFetalPeriod = 0.2f;  // s, 300 beats/min
}  // namespace

void ANSModel::computePhaseA() {
    outputGuard.save();
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    StateData& s = stateData;
    OutputData& o = outputData;
    Working& w = work;
    const float dt = stepSeconds();
    const bool active = fetusActive();
    float hp = 0.0f;
    if (in.BASECONT_F.value > 0.0f && active) {
        variability();
        reflexes();
        accelerations(dt);
        earlyDeceleration(dt);
        // Heart period (s): the operating period plus the variability's and the reflexes' shares
        // and an early deceleration. A wide variability swings the sum through 0; no fetal heart
        // beats faster than 300/min, so the period is never below 0.2 s (a negative one gave a
        // negative rate).
        hp = std::max(kShortestFetalPeriod, (s.TETATV.value + s.TETATS.value + p.HPOP_F.value) +
                                                s.EDECEL_S.value * in.EARLYDECEL.value);
    }

    // The beat: when the clock reaches the last period, report the mean period of its sub-steps.
    s.FHPSUM_S.value += hp;
    s.FHPCNT_S.value += 1.0f;
    s.FHPCLK_S.value += dt;
    const float due = o.HP_F.value > 0.0f ? minFloat(o.HP_F.value, kLongestBeatPeriod) : kStoppedBeatPeriod;
    if (s.FHPCLK_S.value >= due) {
        const float mean = s.FHPSUM_S.value / s.FHPCNT_S.value;
        o.HP_F.value = hp > 0.0f ? mean : 0.0f;
        o.HR_F.value = hp > 0.0f ? 60.0f / mean + s.ACCEL_S.value + s.LDECEL_S.value + s.VDECEL_S.value : 0.0f;
        s.FHPSUM_S.value = s.FHPCNT_S.value = s.FHPCLK_S.value = 0.0f;
        o.HRSYNC_F.value = (o.HRSYNC_F.value + 1) % kBeatCounterSize;
    }

    if (active) {
        const float base = static_cast<float>(w.fhrBase);
        o.FHR_BASELINE.value = base >= 0.0f ? std::floor(base + 0.5f) : std::ceil(base - 0.5f);
        o.FHR_VARIABILITY.value = w.v;
        const AccelerationStandard standard = accelerationStandard(in.FETALSTATE.value);
        o.FHR_ACCEL_AMP.value = standard.height;
        o.FHR_ACCEL_DUR.value = standard.duration;
        o.FHR_ACCEL_PER.value = standard.interval;
        o.ELVMAX_F.value = p.ELVMAXOP_F.value + s.TETACONT.value;
        o.ERVMAX_F.value = p.ERVMAXOP_F.value + s.TETACONT.value;
        o.RLBIN_F.value = s.TETARLBIN.value + p.RLBINOP_F.value;
        o.RUBIN_F.value = s.TETARUBIN.value + p.RUBINOP_F.value;
        o.VIVCU_F.value = s.TETAIVC.value + p.VIVCUOP_F.value;
        o.VSVCU_F.value = s.TETASVC.value + p.VSVCUOP_F.value;
        // Inflow resistances R = Rbas / (1 + X), mmHg s/ml: a resistance stays positive and
        // finite, so 1 + X is taken no lower than 0.1 (at most a tenfold constriction); below
        // -1 the quotient would turn negative or infinite when X is driven far by its input.
        o.RBRIN_F.value = p.RBRINBAS_F.value / std::max(s.XBR.value + 1.0f, kLeastDilation);
        o.RMYOIN_F.value = p.RMYOINBAS_F.value / std::max(s.XMYO.value + 1.0f, kLeastDilation);
        o.HR_INSTANT_F.value = hp > 0.0f ? 60.0f / hp + s.ACCEL_S.value + s.LDECEL_S.value + s.VDECEL_S.value : 0.0f;
        w.tBeat -= dt;
        if (w.tBeat <= 0.0f) {
            if (o.HR_INSTANT_F.value > 0.0f) {
                w.tBeat = 60.0f / o.HR_INSTANT_F.value;
                o.HRCLK_F.value = (o.HRCLK_F.value + 1) % kBeatCounterSize;
            } else {
                w.tBeat = kStoppedBeatPeriod;
            }
        }
    }
    outputGuard.keep("ANS");
}

void ANSModel::lateDeceleration(bool imposed, float dt) {
    const InputData& in = inputData;
    StateData& s = stateData;
    const float peak = 60.0f * in.CPEAK_F.value;
    // A hypoxic fetus (left heart PO2 below the level where accelerations fade) answers each
    // contraction with a late deceleration whose depth grows with the O2 deficit; an imposed
    // baseline takes the instructor's depth instead. (Only the imposed form existed: placental
    // insufficiency gave a flat bradycardia without decelerations.)
    const float hypoxicDepth =
        minFloat(kLateDecelerationMaxDepth, kLateDecelerationGain * maxFloat(0.0f, kLateDecelerationPo2 - in.PLHO2_F.value));
    if ((imposed || hypoxicDepth > 0.0f) && in.CPEAK_F.value != work.pkLD && peak < in.TLASP_F.value &&
        in.TLASP_F.value < peak + 0.1f) {
        s.LDCLK_S.value = 0.0f;
        s.LDAMP_S.value = imposed ? in.LDAMP.value : hypoxicDepth;
        s.LDINIT_S.value = -s.LDECEL_S.value;
        work.pkLD = in.CPEAK_F.value;
        work.ldRate = imposed ? 1.0f : kLateDecelerationEnd / kHypoxicLateDecelerationEnd;
        work.ldRecoveryRate = work.ldRate;
        if (!imposed) {
            // From the nadir (a quarter of the template) back to the baseline by the contraction's
            // end plus the recovery lag; the end the labour model planned for this contraction.
            const float nadir = 0.25f * kHypoxicLateDecelerationEnd;
            const float contractionEnd = 60.0f * (in.CEND_F.value - in.CPEAK_F.value);
            const float end = contractionEnd > 0.0f && std::isfinite(contractionEnd)
                                  ? std::clamp(contractionEnd + kHypoxicRecoveryLag, kHypoxicLateDecelerationShortest,
                                               kHypoxicLateDecelerationEnd)
                                  : kHypoxicLateDecelerationEnd;
            work.ldRecoveryRate = 0.75f * kLateDecelerationEnd / (end - nadir);
        }
    }
    s.LDECEL_S.value = 0.0f;
    if (s.LDCLK_S.value > kLateDecelerationEnd) {
        s.LDCLK_S.value = -1.0f;
    }
    if (s.LDCLK_S.value >= 0.0f) {
        s.LDECEL_S.value = ansLateDeceleration(s.LDCLK_S.value, s.LDAMP_S.value, s.LDINIT_S.value);
        s.LDCLK_S.value += dt * (s.LDCLK_S.value < 0.25f * kLateDecelerationEnd ? work.ldRate : work.ldRecoveryRate);
    }
}

// Variable decelerations: with an imposed baseline, the instructor's (VDPROB, VDAMP, VDSHAPE,
// VDSHOULDER, VDRAND); otherwise a compressed cord (UCCOMPFACTOR > 0) gives the reflex dip of
// an occluded cord with each contraction, with probability UCCOMPFACTOR and a depth of
// kCordDecelerationDepth * UCCOMPFACTOR (strength capped at 1), in the instructor's shape.
// (Only the imposed form existed: cord compression alone left the rate flat while the cord
// closed.)
void ANSModel::variableDeceleration(bool imposed, float dt) {
    const InputData& in = inputData;
    StateData& s = stateData;
    Working& w = work;
    const bool cord = !imposed && in.UCCOMPFACTOR.value > 0.0f;  // false for NaN
    const float strength = cord ? minFloat(in.UCCOMPFACTOR.value, 1.0f) : 0.0f;
    if ((imposed || cord) && s.VDCLK_S.value < 0.0f) {
        const float lead = 60.0f * in.CPEAK_F.value - kVariableLead;
        if (in.CPEAK_F.value != w.pkVD && lead < in.TLASP_F.value &&
            in.TLASP_F.value < (60.0f * in.CPEAK_F.value + 0.1f) - kVariableLead) {
            if (randomUniform() < (imposed ? in.VDPROB.value : strength)) {
                s.VDCLK_S.value = 0.0f;
            }
            w.pkVD = in.CPEAK_F.value;
        }
        if (imposed && in.VDRAND.value > 0 && s.VDCLK_S.value < 0.0f) {
            if (w.tVD < 0.0f) {
                const float mean = in.VDRAND.value == 2 ? 80.0f : 240.0f;
                const float spread = in.VDRAND.value == 2 ? 30.0f : 60.0f;
                w.tVD = in.TLASP_F.value + mean + randomGaussian() * spread;
            }
            if (w.tVD < in.TLASP_F.value) {
                s.VDCLK_S.value = 0.0f;
            }
        }
        if (s.VDCLK_S.value >= 0.0f) {
            s.VDAMP_S.value = imposed ? in.VDAMP.value : kCordDecelerationDepth * strength;
            s.VDSHAPE_S.value = in.VDSHAPE.value;
            s.VDSHOULDER_S.value = in.VDSHOULDER.value;
            s.VDRAND_S.value = in.VDRAND.value;
            w.tVD = -1.0f;
        }
    }
    s.VDECEL_S.value = 0.0f;
    if (s.VDCLK_S.value > kVariableDecelerationEnd) {
        s.VDCLK_S.value = -1.0f;
    }
    if (s.VDCLK_S.value >= 0.0f) {
        s.VDECEL_S.value =
            ansVariableDeceleration(s.VDCLK_S.value, s.VDAMP_S.value, s.VDSHAPE_S.value, s.VDSHOULDER_S.value);
        s.VDCLK_S.value += dt;
    }
}

void ANSModel::computePhaseB() {
    const InputData& in = inputData;
    if (!fetusActive() || !(in.BASECONT_F.value > 0.0f)) {
        return;
    }
    stateGuard.save();
    const ParameterData& p = parameterData;
    StateData& s = stateData;
    Working& w = work;
    const float dt = stepSeconds();
    follow(s.FC, w.fc, dt, p.TAUC_F.value);
    follow(s.TETATS, w.sTS, dt, p.TAUTS_F.value);
    const bool imposed = ansBaselineImposed(in.FHR_BASELINE.value);
    if (imposed) {
        // Steer the heart period so that the trace shows the imposed baseline, keeping the
        // variability noise. The rate the trace shows (60 / period, the accelerations and
        // decelerations below the 15 beats/min cut included) lies above 60 / mean period: the
        // small events count and 60 / x weighs the short beats more. That excess is tracked as
        // the baseline tracker tracks the rate (the same events left out, BASELINEK_F per
        // sub-step) and the steered rate is the imposed one less it:
        //   steered = FB - excess, excess += k (shown - steered), period = 60 / steered s.
        // (Steering the mean period alone to 60 / FB left the trace 4-5 beats/min above FB.)
        const double steered = static_cast<double>(in.FHR_BASELINE.value) - w.imposedExcess;
        const float period = steered > 60.0 / kLongestBeatPeriod ? minFloat(static_cast<float>(60.0 / steered), kLongestBeatPeriod)
                                                                  : minFloat(60.0f / in.FHR_BASELINE.value, kLongestBeatPeriod);
        s.TETATV.value += ((period - s.TETATS.value - p.HPOP_F.value - s.TETATV.value) + w.n) * dt / p.TAUTV_F.value;
        const float events = s.ACCEL_S.value + s.LDECEL_S.value + s.VDECEL_S.value;
        const double beat = static_cast<double>(p.HPOP_F.value) + s.TETATS.value + s.TETATV.value;
        if (std::fabs(events) < kBaselineEventThreshold && beat > 0.0 && w.imposedSteered > 0.0) {
            const double k = p.BASELINEK_F.value;
            const double shown = 60.0 / beat + events;
            w.imposedExcess = (1.0 - k) * w.imposedExcess + k * (shown - w.imposedSteered);
        }
        w.imposedSteered = 60.0 / period;
        w.fhrBase = in.FHR_BASELINE.value;
    } else {
        w.imposedExcess = 0.0;
        w.imposedSteered = 0.0;
        follow(s.TETATV, w.sTV, dt, p.TAUTV_F.value);
        // The baseline as a reader takes it off the trace: the rate the trace shows, its
        // accelerations and decelerations left out while they stand 15 beats/min or more off it,
        // averaged over minutes (BASELINEK_F per sub-step).
        const float events = s.ACCEL_S.value + s.LDECEL_S.value + s.VDECEL_S.value;
        if (std::fabs(events) < kBaselineEventThreshold) {
            const double k = p.BASELINEK_F.value;
            const double shown = 60.0 / (p.HPOP_F.value + s.TETATS.value + s.TETATV.value) + events;
            w.fhrBase = (1.0 - k) * w.fhrBase + k * shown;
        }
    }
    lateDeceleration(imposed, dt);
    variableDeceleration(imposed, dt);
    follow(s.TETACONT, w.sCONT, dt, p.TAUCONT_F.value);
    follow(s.TETARLBIN, w.sLB, dt, p.TAURES_F.value);
    follow(s.TETARUBIN, w.sUB, dt, p.TAURES_F.value);
    follow(s.TETAIVC, w.sIVC, dt, p.TAUVUV_F.value);
    follow(s.TETASVC, w.sSVC, dt, p.TAUVUV_F.value);
    // Autoregulation: less O2 than the reference raises X and lowers the bed's resistance.
    s.XBR.value += (-s.XBR.value - (in.CBRO2_F.value - p.CBRO2BAS_F.value) * p.GBR_F.value) * dt / p.TAUBR_F.value;
    s.XMYO.value += (-s.XMYO.value - (in.CMYOO2_F.value - p.CMYOO2BAS_F.value) * p.GMYO_F.value) * dt / p.TAUMYO_F.value;
    s.MPAA_S.value = in.MPAA_F.value;
    stateGuard.keep("ANS");
    if (!std::isfinite(w.fhrBase)) {
        w.fhrBase = outputData.FHR_BASELINE.value;
    }
    if (!std::isfinite(w.imposedExcess)) {
        w.imposedExcess = 0.0;
    }
}

BaseModel* createANSModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) ANSModel(uid, execution);
}

}  // namespace com_kelmo::model
