// Equations of the ECG beat shapes. Times in ms, levels in lead units (x 5 on output).
#include "ECGBeatAmplitude.h"

#include <cmath>

namespace com_kelmo::model {

namespace {

constexpr float PI_F = 3.1415927f;
constexpr float HALF_PI_F = 1.5707964f;
constexpr float TWO_PI_F = 2.0f * PI_F;

// Transcendentals in double, rounded to single precision.
inline float fsin(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }
inline float fpow(float x, float e) { return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(e))); }
inline float fasin(float x) { return static_cast<float>(std::asin(static_cast<double>(x))); }
inline float fsqrt(float x) { return static_cast<float>(std::sqrt(static_cast<double>(x))); }

// min(a, b) = b > a ? a : b and max(a, b) = b < a ? a : b: a NaN in b passes through.
inline float minOf(float a, float b) { return b > a ? a : b; }
inline float maxOf(float a, float b) { return b < a ? a : b; }

using Wave = ECGVBeatAmplitude::Wave;

// Eased segment from knot a to knot b with exponent e:
//   u = (t - a.time) / (b.time - a.time)
//   value = a.level + (sin(u^e * pi - pi/2) + 1) * (b.level - a.level) / 2
// A zero-length segment is taken at its end (u = 1), so it is never divided by zero.
inline float easedSegment(const Wave& a, const Wave& b, float e, float t) {
    const float span = b.time - a.time;
    const float u = span != 0.0f ? (t - a.time) / span : 1.0f;
    return a.level + (fsin(fpow(u, e) * PI_F - HALF_PI_F) + 1.0f) * (b.level - a.level) / 2.0f;
}

// The point of the eased segment a -> b (exponent e) where its steepness, on the falling half,
// equals the slope s, and the tangent line there:
//   r = clamp(s / ((b.level - a.level) / (b.time - a.time)), 0, 1)
//   p = ((pi - asin r) / pi)^(1/e);  h = a.time + (b.time - a.time) * p
//   slope = (3*y(h + 0.002) - 2*y(h) - y(h + 0.004)) / 0.002;  intercept = y(h) - slope * h
// A 0/0 ratio leaves r, and so h, NaN: every later comparison with h then fails.
void tangentPoint(const Wave& a, const Wave& b, float e, float s, float* h, float* slope, float* intercept) {
    const float r = maxOf(0.0f, minOf(1.0f, s / ((b.level - a.level) / (b.time - a.time))));
    const float p = fpow((PI_F - fasin(r)) / PI_F, 1.0f / e);
    const float x = a.time + (b.time - a.time) * p;
    const float y0 = easedSegment(a, b, e, x);
    const float y1 = easedSegment(a, b, e, x + 0.002f);
    const float y2 = easedSegment(a, b, e, x + 0.004f);
    *h = x;
    *slope = (3.0f * y1 - 2.0f * y0 - y2) / 0.002f;
    *intercept = y0 - *slope * x;
}

}  // namespace

float nearestTick(float ms) {
    const float q = ms / ECG_TICK_MS;
    const float n = q >= 0.0f ? std::floor(q + 0.5f) : std::ceil(q - 0.5f);
    return ECG_TICK_MS * n;
}

// ---- ventricular shape ------------------------------------------------------------------------

void ECGVBeatAmplitude::QRSRTobject::prepare() {
    Wave* w = waves;
    // Knot order; knot 5 (T onset) is not raised to the J point.
    for (int i = 1; i <= 4; ++i) {
        w[i].time = maxOf(w[i - 1].time, w[i].time);
    }
    for (int i = 6; i <= 8; ++i) {
        w[i].time = maxOf(w[i - 1].time, w[i].time);
    }
    uWave.end = maxOf(uWave.start, uWave.end);

    // ST slope from the J point to the T onset.
    const float s = (w[5].level - w[4].level) / (w[5].time - w[4].time);

    // The QRS segment that leads into the J point.
    const Wave* a = &w[1];
    const Wave* b = &w[2];
    if (w[3].time != w[4].time) {
        a = &w[3];
        b = &w[4];
    } else if (w[2].time != w[4].time) {
        a = &w[2];
        b = &w[3];
    }
    tangentPoint(*a, *b, b->exponent, s, &st.start, &st.slopeIn, &st.interceptIn);
    tangentPoint(w[5], w[6], w[6].exponent, s, &st.end, &st.slopeOut, &st.interceptOut);

    // Every knot becomes a sample time, so each knot level is drawn exactly.
    for (Wave& k : waves) {
        k.time = nearestTick(k.time);
    }
    uWave.start = nearestTick(uWave.start);
    uWave.end = nearestTick(uWave.end);
    st.start = nearestTick(st.start);
    st.end = nearestTick(st.end);
}

float ECGVBeatAmplitude::QRSRTobject::getAmplitude(float t) const {
    if (t <= 0.0f) {
        return 0.0f;
    }
    const Wave* w = waves;
    float b = 0.0f;
    // QRS: the first segment rises from level 0 at time 0; a segment includes its end knot.
    if (t <= st.start) {
        if (t <= w[0].time) {
            b = (fsin(fpow(t / w[0].time, w[0].exponent) * PI_F - HALF_PI_F) + 1.0f) * w[0].level / 2.0f;
        } else {
            for (int i = 1; i <= 4; ++i) {
                if (t <= w[i].time) {
                    b = easedSegment(w[i - 1], w[i], w[i].exponent, t);
                    break;
                }
            }
        }
    }
    // ST: blend from the entry tangent to the exit tangent with g = (sin(x * pi - pi/2) + 1) / 2.
    if (st.start < t && t <= st.end) {
        const float g = (fsin(((t - st.start) / (st.end - st.start)) * PI_F - HALF_PI_F) + 1.0f) / 2.0f;
        b = g * (st.slopeOut * t + st.interceptOut) + (1.0f - g) * (st.slopeIn * t + st.interceptIn) + b;
    }
    // T: onset -> peak (strict bounds), peak -> knot 7, then the return from knot 7 to 0.
    if (t > st.end) {
        if (w[5].time < t && t < w[6].time) {
            b += easedSegment(w[5], w[6], w[6].exponent, t);
        }
        if (w[6].time <= t && t <= w[7].time) {
            b += easedSegment(w[6], w[7], w[7].exponent, t);
        } else if (w[7].time <= t && t <= w[8].time) {
            const float span = w[8].time - w[7].time;
            const float u = span != 0.0f ? (t - w[7].time) / span : 1.0f;
            b += w[7].level - (fsin(fpow(u, w[8].exponent) * PI_F - HALF_PI_F) + 1.0f) * w[7].level / 2.0f;
        }
    }
    // U: one full raised-cosine period between start and end (strict bounds).
    if (uWave.start < t && t < uWave.end) {
        const float x = (t - uWave.start) / (uWave.end - uWave.start);
        b += (fsin(x * TWO_PI_F - HALF_PI_F) + 1.0f) * uWave.amplitude / 2.0f;
    }
    return 5.0f * b;
}

ECGVBeatAmplitude::ECGVBeatAmplitude() {
    // Limb leads: component 1 along II, component 4 along aVL; components 2 and 3 reach only
    // the chest rows, which the presets set. I = II - III, aVR = -(I + II)/2,
    // aVL = (I - III)/2, aVF = (II + III)/2.
    static constexpr float LIMB[6][4] = {
        {0.5f, 0.0f, 0.0f, 1.0f},   {1.0f, 0.0f, 0.0f, 0.0f},  {0.5f, 0.0f, 0.0f, -1.0f},
        {-0.75f, 0.0f, 0.0f, -0.5f}, {0.0f, 0.0f, 0.0f, 1.0f}, {0.75f, 0.0f, 0.0f, -0.5f},
    };
    for (int r = 0; r < ECG_LEAD_COUNT; ++r) {
        for (int k = 0; k < 4; ++k) {
            leadWeights[r][k] = r < 6 ? LIMB[r][k] : 0.0f;
        }
    }
}

void ECGVBeatAmplitude::addNextSample(float leads[ECG_LEAD_COUNT]) {
    float c[4];
    for (int k = 0; k < 4; ++k) {
        c[k] = components[k].getAmplitude(timeMs);
    }
    for (int r = 0; r < ECG_LEAD_COUNT; ++r) {
        leads[r] += leadWeights[r][0] * c[0] + leadWeights[r][1] * c[1] + leadWeights[r][2] * c[2] +
                    leadWeights[r][3] * c[3];
    }
    timeMs += ECG_TICK_MS;
}

float ECGVBeatAmplitude::getDurationMs() {
    float m = components[0].waves[8].time;
    for (int k = 1; k < 4; ++k) {
        m = maxOf(m, components[k].waves[8].time);
    }
    return m;
}

// hr < 0: 1. Otherwise the smaller of
//   s1 = sqrt(110) / sqrt(hr + 40)        (Bazett-like QT law, 1 at 70 beats/min)
//   s2 = (60000 / hr - 48) / M            (latest T end 48 ms before the next beat)
// with M the latest knot-8 time; s1 when equal, and for hr = 0 (60000 / 0 is infinite).
float ECGVBeatAmplitude::getQTScale(float hr) const {
    if (hr < 0.0f) {
        return 1.0f;
    }
    float m = components[0].waves[8].time;
    for (int k = 1; k < 4; ++k) {
        m = maxOf(m, components[k].waves[8].time);
    }
    const float s1 = fsqrt(110.0f) / fsqrt(hr + 40.0f);
    const float s2 = (60000.0f / hr - 48.0f) / m;
    return s2 < s1 ? s2 : s1;
}

void ECGVBeatAmplitude::adaptToHeartRate(float hr) {
    // QRS times (knots 1..4): a = 110^0.3 / (hr + 40)^0.3.
    const float a = fpow(110.0f, 0.3f) / fpow(hr + 40.0f, 0.3f);
    for (QRSRTobject& c : components) {
        for (int i = 1; i <= 4; ++i) {
            c.waves[i].time *= a;
        }
    }
    // T and U times by the QT scale of the preset's own T ends.
    const float q = getQTScale(hr);
    for (QRSRTobject& c : components) {
        for (int i = 5; i <= 8; ++i) {
            c.waves[i].time *= q;
        }
        c.uWave.start *= q;
        c.uWave.end *= q;
    }
    // Level laws, each 1 (or 0 for the shift) at 70 beats/min.
    const float first = hr * hr / 30000.0f + 0.83666664f;
    const float mainDeflection = (hr - 70.0f) / 1000.0f + 1.0f;
    const float third = hr * hr / 20000.0f + 0.755f;
    const float stShift = 0.2f - hr * hr / 24500.0f;
    for (int k = 0; k < 3; ++k) {
        Wave* w = components[k].waves;
        w[0].level *= first;
        w[1].level *= mainDeflection;
        w[2].level *= third;
        w[3].level += stShift;
        w[4].level += stShift;
        w[5].level += stShift;
    }
    {
        Wave* w = components[3].waves;
        w[1].level *= first;
        w[2].level *= mainDeflection;
        w[3].level *= third;
    }
    // U wave: x10 at and below 10 beats/min, gone from 100, (100 - hr)^1.5 / 250 between.
    float uFactor;
    if (hr <= 10.0f) {
        uFactor = 10.0f;
    } else if (hr >= 100.0f) {
        uFactor = 0.0f;
    } else {
        uFactor = fpow(100.0f - hr, 1.5f) / 250.0f;
    }
    for (QRSRTobject& c : components) {
        c.uWave.amplitude *= uFactor;
    }
    for (QRSRTobject& c : components) {
        c.prepare();
    }
}

// ---- atrial shape -----------------------------------------------------------------------------

ECGABeatAmplitude::ECGABeatAmplitude() {
    // Lead directions in the (x, y, z) space of the P-wave vectors; x and y play the roles of
    // the ventricular components 1 and 4.
    static constexpr float VECTORS[ECG_LEAD_COUNT][3] = {
        {0.5f, 1.0f, 0.0f},    {1.0f, 0.0f, 0.0f},    {0.5f, -1.0f, 0.0f},  {-0.75f, -0.5f, 0.0f},
        {0.0f, 1.0f, 0.0f},    {0.75f, -0.5f, 0.0f},  {-0.3f, -0.4f, 0.4f}, {0.2f, 0.0f, 1.0f},
        {0.6f, 0.05f, 0.08f},  {0.7f, 0.1f, 0.6f},    {0.75f, 0.3f, 0.2f},  {0.8f, 0.5f, -0.2f},
    };
    for (int r = 0; r < ECG_LEAD_COUNT; ++r) {
        for (int k = 0; k < 3; ++k) {
            leadVectors[r][k] = VECTORS[r][k];
        }
    }
}

// bump(p) = (sin(u^e * 2pi - pi/2) + 1) * (v . p.amplitude) / 2 for start < t < end, else 0,
// with u = (t - start) / (end - start); each lead adds 5 * (bump(second) + bump(first)).
void ECGABeatAmplitude::addNextSample(float leads[ECG_LEAD_COUNT]) {
    float shape[2] = {0.0f, 0.0f};  // the raised-cosine factor of each P wave at timeMs
    bool active[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        const PWave& p = pWaves[i];
        if (p.start < timeMs && timeMs < p.end) {
            const float u = (timeMs - p.start) / (p.end - p.start);
            shape[i] = fsin(fpow(u, p.exponent) * TWO_PI_F - HALF_PI_F) + 1.0f;
            active[i] = true;
        }
    }
    for (int r = 0; r < ECG_LEAD_COUNT; ++r) {
        const float* v = leadVectors[r];
        float s = 0.0f;
        for (int i = 1; i >= 0; --i) {
            if (active[i]) {
                const float* a = pWaves[i].amplitude;
                s += shape[i] * (v[0] * a[0] + v[1] * a[1] + v[2] * a[2]) / 2.0f;
            }
        }
        leads[r] += 5.0f * s;
    }
    timeMs += ECG_TICK_MS;
}

}  // namespace com_kelmo::model
