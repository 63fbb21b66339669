// Capnography and breath rate of the gas exchange model: the mouth CO2 (a first-order filter of
// dead-space gas on expiration and inspired gas otherwise), the end-tidal CO2 held from the peak
// of each expiration, an instructor-forced end-tidal CO2 that shapes the mouth waveform, and the
// breathing rate from the peaks of the total lung volume.
#include "PGEModel.h"

#include "DataIdentifier.h"
#include "IdentifierIndex.h"
#include "PatientPhysiology.h"

#include <cmath>

namespace com_kelmo::model {

namespace {

constexpr float kInspiratoryFlow = 0.1f;      // ml/s per lung
constexpr float kApnoeaSeconds = 6.0f;        // without inspiratory flow, the forced waveform falls
constexpr float kForcedRiseGain = 2.0f;       // 1/s, towards the latched ETCO2 on expiration
constexpr float kForcedFallGain = 20.0f;      // 1/s, towards 0 on inspiration or apnoea
constexpr float kBetweenBreaths = 0.5f;       // mmHg: below it a new forced ETCO2 is latched

}  // namespace

void PGEModel::setUpCapnography() {
    releaseCapnography();
    initPeakDetector(&breathDetector, 1, nullptr);  // a failure leaves the rate unchanged
    designVolumeFilter();                           // a failure leaves the filter as it is
    capnographyReady = true;
}

void PGEModel::releaseCapnography() {
    if (!capnographyReady) return;
    freePeakDetector(&breathDetector);
    freeIirFilter(&volumeFilter);
    breathDetector = PeakDetector{};
    volumeFilter = IirFilter{};
    capnographyReady = false;
}

// Low-pass filter of order n and unit gain at zero frequency, a = dt / ETCO2_TAU:
// B[k] = a^2 (1 - a)^k, A[1] = -(1 - a), all divided by sum(B) - A[1]. 0, or -1 when dt is not
// positive or the filter cannot be made.
int PGEModel::designVolumeFilter() {
    filterStep = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    if (!(filterStep > 0.0f)) return -1;
    const int32_t n = parameterData.VACAPTURE_BANDPASS_ORDER.value;
    if (initIirFilter(&volumeFilter, n) != 0) return -1;
    const float a = filterStep / parameterData.ETCO2_TAU.value;
    float sum = 0.0f;
    for (int32_t k = 0; k <= n; ++k) {
        volumeFilter.b[k] = a * a * static_cast<float>(std::pow(static_cast<double>(1.0f - a), k));
        volumeFilter.a[k] = 0.0f;
        sum += volumeFilter.b[k] - volumeFilter.a[k];
    }
    volumeFilter.a[1] = -(1.0f - a);
    sum -= volumeFilter.a[1];
    for (int32_t k = 0; k <= n; ++k) {
        volumeFilter.b[k] /= sum;
        volumeFilter.a[k] /= sum;
    }
    return 0;
}

// Total lung volume, ml: raw for the integrated model lung, filtered in the other modes.
float PGEModel::volumeSample() {
    const float v = inputData.VAL.value + inputData.VAR.value;
    float filtered = v;
    const bool stepped = volumeFilter.order > 0 && iirFilterStep(&volumeFilter, v, &filtered) == 0;
    if (inputData.PGETYPE.value == 0.0f || !stepped) return v;
    return filtered;
}

// RRPM = 60000 / breath interval (ms), 0 for a flat volume; kept while the detector has no
// interval; always held to the limits of the breathing rate.
void PGEModel::breathRate(float sample) {
    float& rrpm = outputData.RRPM.value;
    float interval = 0.0f;
    if (breathDetector.step != nullptr && breathDetector.getInterval != nullptr &&
        breathDetector.step(&breathDetector, sample) != -1 &&
        breathDetector.getInterval(&breathDetector, &interval) != -1 && interval != 0.0f) {
        rrpm = interval == -1.0f ? 0.0f : 60000.0f / interval;
    }
    const int32_t type = patient != nullptr ? patient->type : 0;
    rrpm = clampIdentifierValue(type, idx::FN, rrpm);
}

// The end-tidal value is the first falling sample after a rise, kept until the next one; the
// maximum restarts at each inspiration start. No inspiration start within
// ETCO2_SAMPLE_MAXIMUM samples shows 0 and keeps the mouth on inspired gas until the flow turns
// inspiratory.
float PGEModel::endTidalSample(float c, float fa) {
    if (runningMaximum < c) runningMaximum = c;
    if (sampleCount < parameterData.ETCO2_SAMPLE_MAXIMUM.value) {
        if (c < mouthCO2 && rising) endTidalHold = runningMaximum;
        rising = c > mouthCO2;
    } else {
        sampleCount = 0;
        endTidalHold = 0.0f;
        samplerState = 2;
        runningMaximum = -1.0f;
    }
    if (fa > 0.0f) {
        if (samplerState == 1) {
            sampleCount = 0;
            runningMaximum = -1.0f;
        }
        samplerState = 0;
    } else if (samplerState != 2) {
        samplerState = 1;
    }
    sampleCount += 1;
    mouthCO2 = c;
    return endTidalHold;
}

void PGEModel::capnographyStep(float dt) {
    const InputData& in = inputData;
    const ParameterData& p = parameterData;
    OutputData& o = outputData;
    float& mouthState = stateData.PMOUTHCO2_S.value;

    const float fa = in.FAL.value + in.FAR.value;
    // The mouth sees dead-space gas on expiration, inspired gas otherwise.
    const float source =
        fa < p.CAPNOGRAM_FA_ZERO_THRESHOLD.value && samplerState != 2 ? stateData.PDCO2.value : in.PINCO2.value;
    const float x = dt / p.ETCO2_TAU.value;
    const float c = (1.0f - x) * mouthCO2 + x * source;
    const float hold = endTidalSample(c, fa);
    const float sample = volumeSample();
    o.ETCO2.value = hold;

    bool inspiratory = false;
    if (in.FAL.value > kInspiratoryFlow || in.FAR.value > kInspiratoryFlow) {
        inspiratory = true;
        timeWithoutInspiration = 0.0f;
    } else {
        timeWithoutInspiration += dt;
    }

    if (!forcedEtco2Seen) {
        mouthState = c;
        latchedEtco2 = 0.0f;
    } else {
        // A forced ETCO2 shapes the waveform: up towards it on expiration, down to 0 on
        // inspiration or apnoea.
        const bool falling = inspiratory || timeWithoutInspiration >= kApnoeaSeconds;
        const float target = falling ? 0.0f : latchedEtco2;
        const float gain = falling ? kForcedFallGain : kForcedRiseGain;
        mouthState += (target - mouthState) * dt * gain;
    }
    o.PMOUTHCO2.value = mouthState;
    if (o.PMOUTHCO2.value < kBetweenBreaths) {
        latchedEtco2 = in.ETCO2.value;
        forcedEtco2Seen = !std::isnan(in.ETCO2.value);
    }

    breathRate(sample);
}

}  // namespace com_kelmo::model
