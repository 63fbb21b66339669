// 12-lead ECG equations. Potentials in shape units, dt = 12 ms.
#include "CRECGModel.h"

#include "DataIdentifier.h"
#include "IdentifierIndex.h"
#include "PatientPhysiology.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

enum Lead { I, II, III, AVR, AVL, AVF, V1, V2, V3, V4, V5, V6 };

constexpr float DT_MS = 12.0f;

}  // namespace

namespace {

// Beats per minute the measured-rate history may start from (the highest heart-rate limit of
// any patient type is 275).
constexpr float PREFILL_MIN_RATE = 10.0f;
constexpr float PREFILL_MAX_RATE = 300.0f;

}  // namespace

CRECGModel::CRECGModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    initIntervalPeakDetectorDefaults(&detector);
}

CRECGModel::~CRECGModel() {
    freeIntervalPeakDetector(&detector);
}

void CRECGModel::initialize() {
    BaseModel::initialize();
    // Patient time reads completed ticks x 12 ms + origin. The tick count survives a
    // re-initialisation (a snapshot restore: a rewind or a reset), so the origin is taken back by
    // the ticks already counted and the time goes on from the restored PATIENTTIME, the time of
    // the snapshot, instead of running on from where the patient was.
    const float restored = outputData.PATIENTTIME.value;
    patientTimeOriginMs = (std::isfinite(restored) && restored >= 0.0f ? static_cast<double>(restored) : 0.0) -
                          static_cast<double>(tickCount) * DT_MS;
    // The measured rate starts where the patient's last one was: 60000 / HRPM ms per beat, with
    // HRPM (from the patient's values or a restored snapshot) held to a rate a heart can have.
    const float hrpm = outputData.HRPM.value;
    if (std::isfinite(hrpm) && hrpm > 0.0f) {
        const float rate = std::clamp(hrpm, PREFILL_MIN_RATE, PREFILL_MAX_RATE);
        prefillIntervalHistory(&detector, 60000.0f / rate);
    }
}

void CRECGModel::computePhaseA() {
    InputData& in = inputData;
    OutputData& out = outputData;
    StateData& st = stateData;
    const ParameterData& par = parameterData;

    // A new beat replaces the previous shape of its chamber (null for shapeless types).
    if (in.ABEATTIME.value == 0.0f) {
        atrialShape = buildBeatShape(in.ABEAT.value, in.HR.value, &atrialStore);
    }
    if (in.VBEATTIME.value == 0.0f) {
        ventricularShape = buildBeatShape(in.VBEAT.value, in.HR.value, &ventricularStore);
    }

    float leads[ECG_LEAD_COUNT] = {};
    if (ventricularShape != nullptr) {
        ventricularShape->addNextSample(leads);
    }
    if (atrialShape != nullptr) {
        atrialShape->addNextSample(leads);
    }
    float ii = leads[II];
    float iii = leads[III];
    float v[6] = {leads[V1], leads[V2], leads[V3], leads[V4], leads[V5], leads[V6]};

    // Fibrillation noise, a second-order resonator driven by a Gaussian draw:
    //   t = A * LPF1 + B * LPF0 + C * g   (fine: 21, 31; coarse: 22)
    const int vbeat = in.VBEAT.value;
    float t = 0.0f;
    if (vbeat == 21 || vbeat == 31) {
        t = par.V_FFLEADLL_EFF_A.value * st.LPF1.value + par.V_FFLEADLL_EFF_B.value * st.LPF0.value +
            par.V_FFLEADLL_EFF_C.value * randomGaussian();
    } else if (vbeat == 22) {
        t = par.V_CFLEADLL_EFF_A.value * st.LPF1.value + par.V_CFLEADLL_EFF_B.value * st.LPF0.value +
            par.V_CFLEADLL_EFF_C.value * randomGaussian();
    }
    if (vbeat == 21 || vbeat == 22) {
        ii = t;
        iii = 1.3f * t;
        for (float& x : v) {
            x = t;
        }
    } else if (vbeat == 31) {
        // Flutter-like sine pair (4.9 and 4.8 Hz) on the noise; tau in s from the last step.
        const double tau = out.PATIENTTIME.value / 1000.0f;
        const float d = t + 22.0f * static_cast<float>(std::sin(30.787609 * tau)) +
                        8.8f * static_cast<float>(std::sin(30.159292 * tau));
        ii = d;
        iii = 1.3f * d;
        const float chest[6] = {1.2f, 1.3f, 1.3f, 1.0f, 0.85f, 0.5f};
        for (int k = 0; k < 6; ++k) {
            v[k] = chest[k] * d;
        }
    }

    // Electrodes against the left leg: LL = 0, RA = -II, LA = -III; chest k = Vk - (II + III)/3.
    float ll = 0.0f;
    float ra = -ii;
    float la = -iii;
    const float a = (ii + iii) / 3.0f;
    float chest[6];
    for (int k = 0; k < 6; ++k) {
        chest[k] = v[k] - a;
    }

    // Shock artefact, decaying linearly over DEFIB_CNT_THRESHOLD steps:
    //   H = M * (1 - n / T) on LL, LA and the chest electrodes, RA = M * 0.5 * (1 - n / T).
    if (in.DEFIB.value > 0.0f && st.DEFIBCOUNT.value > 0) {
        const float n = static_cast<float>(st.DEFIBCOUNT.value);
        const float m = par.MAX_DEFIB_LEAD_POT.value;
        const float h = m * (1.0f - n / par.DEFIB_CNT_THRESHOLD.value);
        ll = h;
        la = h;
        for (float& c : chest) {
            c = h;
        }
        ra = m * 0.5f * (1.0f - n / par.DEFIB_CNT_THRESHOLD.value);
    }

    // Leads from the electrodes; W = (LA + RA + LL) / 3 is the central terminal.
    const float w = (la + ra + ll) / 3.0f;
    out.ECGLA.value = la;
    out.ECGRA.value = ra;
    out.ECGLL.value = ll;
    out.ECGC.value = chest[4];
    out.ECGI.value = la - ra;
    out.ECGII.value = ll - ra;
    out.ECGIII.value = ll - la;
    ModelVariable<float>* chestLeads[6] = {&out.ECGV1, &out.ECGV2, &out.ECGV3, &out.ECGV4, &out.ECGV5, &out.ECGV6};
    for (int k = 0; k < 6; ++k) {
        chestLeads[k]->value = chest[k] - w;
    }
    out.ECGAVR.value = ra - (la + ll) / 2.0f;
    out.ECGAVL.value = la - (ra + ll) / 2.0f;
    out.ECGAVF.value = ll - (la + ra) / 2.0f;

    out.PATIENTTIME.value = static_cast<float>(static_cast<double>(tickCount) * DT_MS + patientTimeOriginMs);

    // Heart rate from lead II: 60000 / mean R-R interval; 0 when no beats are found.
    if (detector.step != nullptr && detector.step(&detector, out.ECGII.value) == 0) {
        float interval = 0.0f;
        if (detector.getInterval(&detector, &interval) == 0) {
            if (interval == -1.0f) {
                out.HRPM.value = 0.0f;
            } else if (interval != 0.0f) {
                out.HRPM.value = 60000.0f / interval;
            }
        }
    }
    out.HRPM.value = clampIdentifierValue(getPatientType(patient), idx::HRPM, out.HRPM.value);

    st.LPF0.value = st.LPF1.value;
    st.LPF1.value = t;

    // Shock counter: counts the steps of a shock, -1 once spent until DEFIB falls to 0.
    if (in.DEFIB.value > 0.0f) {
        if (st.DEFIBCOUNT.value >= 0) {
            st.DEFIBCOUNT.value += 1;
        }
        if (static_cast<float>(st.DEFIBCOUNT.value) > par.DEFIB_CNT_THRESHOLD.value) {
            st.DEFIBCOUNT.value = -1;
        }
    } else {
        st.DEFIBCOUNT.value = 0;
    }
}

BaseModel* createCRECGModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) CRECGModel(uid, execution);
}

}  // namespace com_kelmo::model
