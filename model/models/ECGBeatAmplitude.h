// ECG beat shapes: one heartbeat's contribution to the twelve leads, one sample per 12 ms
// physiology tick from the moment the beat starts. The ventricular shape mixes four waveform
// components (QRS, ST, T and U) into the leads through a weight table; the atrial shape projects
// two P-wave bumps onto each lead's direction.
//
// Units: times in ms from the start of the beat; levels and amplitudes in lead units, multiplied
// by 5 when a sample is produced. Leads are always in the order I, II, III, aVR, aVL, aVF,
// V1 .. V6. All arithmetic is single precision; sin, pow and asin are evaluated in double and
// rounded to float.
//
// A shape belongs to one model instance and is used only on its patient's model thread; it holds
// no lock. Sampling allocates nothing.
#pragma once

#include <cstdint>

namespace com_kelmo::model {

constexpr int ECG_LEAD_COUNT = 12;
constexpr float ECG_TICK_MS = 12.0f;

// The nearest multiple of 12 ms; halves go away from zero (6 gives 12, -6 gives -12).
float nearestTick(float ms);

class ECGBeatAmplitude {
public:
    virtual ~ECGBeatAmplitude() = default;
    // Adds the beat's value at its current time to each of the twelve leads (never clears
    // them), then advances the beat's time by 12 ms. The first call samples time 0.
    virtual void addNextSample(float leads[ECG_LEAD_COUNT]) = 0;
    // The beat's duration in ms.
    virtual float getDurationMs() = 0;
};

class ECGVBeatAmplitude : public ECGBeatAmplitude {
public:
    // One knot of a component's waveform.
    class Wave {
    public:
        virtual ~Wave() = default;
        float time = 0.0f;      // ms
        float exponent = 0.0f;  // time warp of the segment that ends at this knot
        float level = 0.0f;
    };

    class UWave {
    public:
        virtual ~UWave() = default;
        float start = 0.0f;  // ms
        float end = 0.0f;    // ms
        float amplitude = 0.0f;
    };

    // The ST window and the two tangent lines (value = slope * t + intercept) it blends between;
    // derived by prepare(), never set by a preset.
    class STCalculation {
    public:
        virtual ~STCalculation() = default;
        float start = 0.0f;  // ms
        float slopeIn = 0.0f;
        float interceptIn = 0.0f;
        float end = 0.0f;  // ms
        float slopeOut = 0.0f;
        float interceptOut = 0.0f;
    };

    // One waveform component: knots 0..4 the QRS complex (4 = J point), knots 5..8 the T wave
    // (5 = T onset, 8 = T end), the U wave and the derived ST calculation.
    class QRSRTobject {
    public:
        virtual ~QRSRTobject() = default;
        // Orders the knots, derives the ST calculation and snaps every time to the 12 ms grid.
        void prepare();
        // The component's value at time t (ms), already multiplied by 5.
        float getAmplitude(float t) const;

        Wave waves[9];
        UWave uWave;
        STCalculation st;
    };

    // Everything zero except the limb-lead rows of leadWeights.
    ECGVBeatAmplitude();

    void addNextSample(float leads[ECG_LEAD_COUNT]) override;
    // The latest knot-8 time of the four components (a multiple of 12 once prepared).
    float getDurationMs() override;

    // Bends the preset to the heart rate hr (beats/min) and prepares the four components. Every
    // ventricular preset calls it once, after setting its parameters.
    void adaptToHeartRate(float hr);
    // The factor for the T-wave and U-wave times at hr.
    float getQTScale(float hr) const;

    float leadWeights[ECG_LEAD_COUNT][4];
    QRSRTobject components[4];
    float timeMs = 0.0f;  // time of the next sample
};

class ECGABeatAmplitude : public ECGBeatAmplitude {
public:
    // One P-wave bump: a raised cosine from start to end along the vector amplitude (x, y, z).
    class PWave {
    public:
        virtual ~PWave() = default;
        float start = 0.0f;  // ms
        float end = 0.0f;    // ms
        float exponent = 0.0f;
        float amplitude[3] = {0.0f, 0.0f, 0.0f};
    };

    // P waves, duration and time zero; the lead vectors set.
    ECGABeatAmplitude();

    void addNextSample(float leads[ECG_LEAD_COUNT]) override;
    // Set by the preset; independent of the heart rate.
    float getDurationMs() override { return durationMs; }

    float leadVectors[ECG_LEAD_COUNT][3];
    PWave pWaves[2];
    float durationMs = 0.0f;
    float timeMs = 0.0f;  // time of the next sample
};

// A new shape for beat type 0..55 at heart rate hr (beats/min; callers pass 0 or more, or -1),
// owned by the caller; null for the shapeless types 6, 21, 22, 23, 31 and for any type outside
// 0..55. Safe to call from several patients' model threads at once.
ECGBeatAmplitude* createBeatShape(int type, float hr);

// Storage for the successive beats of one chamber, so a new beat is built in place instead of on
// the heap. Used on one model thread only.
struct BeatShapeStore {
    ECGVBeatAmplitude ventricular;
    ECGABeatAmplitude atrial;
};

// The shape createBeatShape(type, hr) would give, built into the store (the shape it held
// before is gone); a pointer into the store, or null for the shapeless types. Allocates nothing.
ECGBeatAmplitude* buildBeatShape(int type, float hr, BeatShapeStore* store);

// The duration in ms of createBeatShape(type, rate), cached for the whole process per type and
// ceil(rate); 12 for a type without a shape. Safe to call from several threads at once.
float beatDurationLookup(int type, float rate);

// Empties the cache, so a run that must not depend on what earlier patients of the process saw
// starts as the first patient of a fresh process does. Only while no patient runs.
void clearBeatDurationCache();

}  // namespace com_kelmo::model
