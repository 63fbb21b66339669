#include "CRRHYModel.h"

#include "DataIdentifier.h"
#include "IdentifierIndex.h"
#include "ModelConvert.h"
#include "PatientPhysiology.h"

#include <new>

namespace com_kelmo::model {

namespace {

// Fixed rates by rhythm code (beats/min); -1 (codes 0..62) or 0 (63..69) where THR applies.
struct RhythmRates {
    float rate[70];
    constexpr RhythmRates() : rate{} {
        for (int i = 0; i < 70; ++i) {
            rate[i] = i < 63 ? -1.0f : 0.0f;
        }
        rate[2] = 120, rate[4] = 40, rate[20] = 80, rate[21] = 120, rate[23] = 150, rate[26] = 151;
        rate[27] = 151, rate[29] = 120, rate[30] = 151, rate[33] = 50, rate[35] = 130;
    }
};
constexpr RhythmRates RHYTHM_RATES;

}  // namespace

float crrhyRhythmRate(int rhythm) { return rhythm >= 0 && rhythm < 70 ? RHYTHM_RATES.rate[rhythm] : -1.0f; }

void CRRHYModel::computePhaseA() {
    InputData& in = inputData;
    OutputData& out = outputData;
    const float cii = in.CII.value;

    // Ischaemic mitral regurgitation: (0.7 - CII) / 2 below CII 0.7.
    out.MITRALREGURGE.value = cii < 0.7f ? (0.7f - cii) * 0.5f : 0.0f;

    // Rhythm from the ischaemia bands (strict bounds); below 0.4 the counters decide.
    const int tmvtach = stateData.TMVTACH.value;
    const int tmvfib = stateData.TMVFIB.value;
    if (cii > 0.9f) {
        out.RHYTHM.value = 0;
    } else if (cii > 0.7f) {
        out.RHYTHM.value = 14;
    } else if (cii > 0.6f) {
        out.RHYTHM.value = 15;
    } else if (cii > 0.4f) {
        out.RHYTHM.value = 16;
    } else if (tmvfib >= parameterData.VFIBTHRESHOLD.value) {
        out.RHYTHM.value = 24;
    } else if (tmvfib > 0) {
        out.RHYTHM.value = 30;
    } else if (tmvtach > 0) {
        out.RHYTHM.value = 26;
    }  // else the previous rhythm stays

    // Hypercapnia turns the sinus rhythms into 5 (PAPCO2 > 50) or 6 (> 60).
    const int r = out.RHYTHM.value;
    if (r == 0 || r == 5 || r == 18) {
        if (in.PAPCO2.value > 60.0f) {
            out.RHYTHM.value = 6;
        } else if (in.PAPCO2.value > 50.0f) {
            out.RHYTHM.value = 5;
        }
    }

    // Rate: the fixed rate of the overriding or computed rhythm, else THR; clamped to HR's
    // limits for the patient type.
    const int rateIndex = std::isnan(in.RHYTHM.value) ? out.RHYTHM.value : truncateToInt32(in.RHYTHM.value);
    const float fixed = crrhyRhythmRate(rateIndex);
    const float rate = fixed > 0.0f ? fixed : in.THR.value;
    const int32_t patientType = getPatientType(patient);
    out.HR.value = clampIdentifierValue(patientType, idx::HR, rate);

    // HP = 60 / HR (s); an HR override paces the beats without changing the HR output.
    if (!std::isnan(in.HR.value)) {
        out.HP.value = 60.0f / clampIdentifierValue(patientType, idx::HR, in.HR.value);
    } else {
        out.HP.value = 60.0f / out.HR.value;
    }
}

void CRRHYModel::computePhaseB() {
    StateData& st = stateData;
    if (inputData.CII.value > 0.4f) {
        st.TMVTACH.value = 0;
        // Without a rhythm override the fibrillation count is kept.
        if (st.TMVFIB.value != 0 && !std::isnan(inputData.RHYTHM.value)) {
            st.TMVFIB.value = 0;
        }
    } else {
        if (st.TMVTACH.value < parameterData.VTACHTHRESHOLD.value) {
            st.TMVTACH.value += 1;
        }
        if (st.TMVTACH.value >= parameterData.VTACHTHRESHOLD.value &&
            st.TMVFIB.value < parameterData.VFIBTHRESHOLD.value) {
            st.TMVFIB.value += 1;
        }
    }
}

BaseModel* createCRRHYModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) CRRHYModel(uid, execution);
}

}  // namespace com_kelmo::model
