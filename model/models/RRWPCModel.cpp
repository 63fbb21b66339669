#include "RRWPCModel.h"

#include "DataIdentifier.h"
#include "IdentifierIndex.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"

#include <cmath>
#include <cstdint>
#include <new>

namespace com_kelmo::model {

namespace {

constexpr float kMaxTidalVolume = 2500.0f;  // ml
constexpr float kMinComputedRate = 4.0f;    // breaths/min
constexpr float kMinBreathingRate = 2.0f;   // below this the breath is an apnoea breath

// 0..hi; a volume that is not a number counts as none.
float clampVolume(float v) {
    if (!(v > 0.0f)) return 0.0f;
    return v > kMaxTidalVolume ? kMaxTidalVolume : v;
}

}  // namespace

bool isArrestRhythm(int rhythm) {
    switch (rhythm) {
        case 24:
        case 27:
        case 28:
        case 29:
        case 30:
        case 31:
        case 62:
            return true;
        default:
            return false;
    }
}

void RRWPCModel::computePhaseA() {
    const InputData& in = inputData;
    OutputData& o = outputData;
    const int32_t type = patient != nullptr ? patient->type : 0;

    // VT = sqrt(DVE * VT/f) * VTF * FVT, ml; f = sqrt(DVE / (VT/f)) * FRR, breaths/min.
    float vt = std::sqrt(in.DVE.value * in.TidalVolOverFreq.value) * (in.VTF.value * in.FVT.value);
    float fn = std::sqrt(in.DVE.value / in.TidalVolOverFreq.value) * in.FRR.value;
    if (in.FVTRR.value > 0.01f) {
        vt *= in.FVTRR.value;
        fn *= in.FVTRR.value;
    }

    // Quantise the breath period to whole 12 ms ticks: n = ceil(5000 / f), f = 5000 / n, so
    // 60 / f = n * 12 ms. Only for a finite positive rate: an infinite or NaN period has no tick
    // count, and n is kept as a float so a tiny rate cannot overflow an integer.
    if (std::isfinite(fn) && fn > 0.0f) {
        const float e = 5000.0f / fn;
        float n = std::trunc(e);
        if (n < e) n += 1.0f;
        fn = 5000.0f / n;
    }

    vt = clampVolume(vt);
    if (!(fn >= kMinComputedRate)) fn = kMinComputedRate;  // also a rate that is not a number
    fn = clampIdentifierValue(type, idx::FN, fn);
    o.VTN.value = vt;
    o.FN.value = fn;

    // Instructor overrides.
    float v = vt;
    bool volumeForced = false;
    if (!std::isnan(in.VTN.value)) {
        v = clampVolume(in.VTN.value);
        volumeForced = true;
    }
    float f = fn;
    bool rateForced = false;
    if (!std::isnan(in.FN.value)) {
        f = clampIdentifierValue(type, idx::FN, in.FN.value < 0.0f ? 0.0f : in.FN.value);
        rateForced = true;
    }

    o.APNEA.value = isArrestRhythm(in.RHYTHM.value) ? true : in.PEA.value;

    if (!(f >= kMinBreathingRate) || (!volumeForced && !rateForced && o.APNEA.value)) {
        // Apnoea breath: checked again every 5 s.
        o.FN.value = 12.0f;
        o.RRATE.value = 5.0f;
        o.TIN.value = 0.0f;
        o.TEN.value = 5.0f;
        o.VTN.value = 0.0f;
        o.PMUSN.value = 0.0f;
    } else {
        // TIN = min(2, 60 / (f * (ITOE + 1))), TEN = 60/f - TIN, s; PMUSN = KPMUS * VT, mmHg.
        o.TIN.value = minFloat(2.0f, 60.0f / (f * (in.ITOE.value + 1.0f)));
        o.TEN.value = 60.0f / f - o.TIN.value;
        o.PMUSN.value = parameterData.KPMUS.value * v;
        o.RRATE.value = 60.0f / f;
    }

    // Every step is a breath, apnoea breaths included; the remainder keeps the dividend's
    // sign, so -1 becomes 0.
    o.RRCLK.value = static_cast<int>((static_cast<int64_t>(o.RRCLK.value) + 1) % 512);
}

BaseModel* createRRWPCModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) RRWPCModel(uid, execution);
}

}  // namespace com_kelmo::model
