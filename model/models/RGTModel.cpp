#include "RGTModel.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

// Powers, roots and logarithms in double precision, rounded to single precision.
float power(float x, float y) { return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y))); }
float root(float x) { return static_cast<float>(std::sqrt(static_cast<double>(x))); }
float log10Single(float x) { return static_cast<float>(std::log10(static_cast<double>(x))); }

constexpr float kNoPressure = 0.1f;  // mmHg used in the contents for a pressure at or below 0
constexpr float kAnoxia = 1.0f;      // mmHg at or below which a compartment stops its metabolism
// mmol/l of base per pH unit of a metabolic (lactic) acidosis at constant PCO2: the bicarbonate
// lost (2.303 x 24 mmol/l per unit) and the blood's other buffers, as the Van Slyke relation
// weighs them (0.93 (55 + 14.8)).
constexpr float kBasePerPhUnit = 65.0f;
// s: time constants of the lactic stores, dL/dt = (level - L) / tau with tau = kLacticBuildUp
// while the level is above the store and kLacticClearance while it is below (a half-time of
// about half an hour, the fetal clearance of lactate).
constexpr float kLacticBuildUp = 60.0f;
constexpr float kLacticClearance = 2700.0f;
// s: time constant of the pH the Apgar scores are given from (see apgarPh).
constexpr double kApgarAveraging = 60.0;

}  // namespace

const float RGT_APGAR_ONE_MINUTE[10] = {6.88f, 6.92f, 6.96f, 7.01f, 7.05f, 7.09f, 7.19f, 7.25f, 7.29f, 7.34f};
const float RGT_APGAR_FIVE_MINUTES[10] = {6.71f, 6.78f, 6.85f, 6.91f, 6.96f, 7.01f, 7.06f, 7.14f, 7.25f, 7.29f};

int rgtApgarScore(const float (&table)[10], float pH) {
    for (int i = 0; i < 10; ++i) {
        if (pH <= table[i]) {
            return i;
        }
    }
    return 10;
}

int rgtApgarScoreFrom(const float (&table)[10], float pH, int previous) {
    const int score = rgtApgarScore(table, pH);
    if (previous < 0 || previous > 10 || score == previous) {
        return score;
    }
    // Risen: only once the pH lies the margin above the entry it crossed; fallen: below it.
    if (score > previous) {
        return rgtApgarScore(table, pH - RGT_APGAR_HYSTERESIS) > previous ? score : previous;
    }
    return rgtApgarScore(table, pH + RGT_APGAR_HYSTERESIS) < previous ? score : previous;
}

int rgtNeonateSounds(int apgar1) {
    if (apgar1 <= 3) {
        return 1;
    }
    return apgar1 <= 7 ? 2 : 3;
}

RGTModel::RGTModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
    outputGuard.watch(&outputData);
}

bool RGTModel::fetusActive() const {
    return !inputData.BABY_DELIVERED.value && !inputData.PATIENT_IN_POSTPARTUM.value &&
           inputData.DELIVERY_TYPE.value < 4;
}

void RGTModel::computeBloodGas(BloodGasRecord* r, float PO2, float PCO2, bool fetal) const {
    const ParameterData& k = parameterData;
    const float hb = fetal ? k.HBF_F.value : k.HBM_F.value;
    const float p50 = fetal ? k.O2K3F_F.value : k.O2K3M_F.value;
    const float n = k.NO2_F.value;

    // O2: Hill saturation S = p^n / (p^n + P50^n); content = K1 Hb S + K2 p and its slope.
    const float p = PO2 > 0.0f ? PO2 : kNoPressure;
    const float x = power(p, n);
    const float y = power(p50, n);
    const float sum = x + y;
    r->cO2 = k.O2K1_F.value * hb * (x / sum) + k.O2K2_F.value * p;
    r->dO2 = k.O2K1_F.value * hb * (n * power(p, n - 1.0f) * y / (sum * sum)) + k.O2K2_F.value;

    // CO2: content from the buffer base and protein, and its slope.
    const float q = PCO2 > 0.0f ? PCO2 : kNoPressure;
    const float a = k.CBB_F.value - k.PRTOTAL_F.value;
    const float g = k.GAMMA_F.value;
    const float alpha = k.CO2ALPHA_F.value;
    const float gaq = g * alpha * q;
    const float d = a * a + 2.0f * g * alpha * (k.PRTOTAL_F.value + k.CBB_F.value) * q + gaq * gaq;
    r->cCO2 = 0.5f * root(d) + 0.5f * a + alpha * (1.0f - 0.5f * g) * q;
    r->dCO2 = 0.25f * power(d, -0.5f) * 2.0f * g * alpha * (k.PRTOTAL_F.value + k.CBB_F.value + gaq) +
              alpha * (1.0f - 0.5f * g);

    // Hydrogen ions from the protein and carbonic acid equilibria; base excess from the pH.
    const float cbb = k.CBB_F.value;
    const float b = k.KPR_F.value * (1.0f - k.PRTOTAL_F.value / cbb) + k.KA_F.value * (1.0f - r->cCO2 / cbb);
    r->H = 0.5f * (root(b * b - 4.0f * k.KA_F.value * k.KPR_F.value * (1.0f - (r->cCO2 + k.PRTOTAL_F.value) / cbb)) - b);
    const float pH = -log10Single(r->H);
    r->BE = 0.02786f * q * power(10.0f, pH - 6.1f) + 13.77f * pH - 124.58f;

    // Turnover: nothing below 1 mmHg of O2 (the given pressure, not the floored one).
    r->VO2 = PO2 > kAnoxia ? k.VO2BASE_F.value : 0.0f;
    r->VCO2 = r->VO2 * k.RQF_F.value * k.PT_F.value / (k.TEMP_F.value * k.UGASCONST_F.value);
}

float RGTModel::lacticLevel(float PO2) const {
    const float deficit = parameterData.PLATHO2_F.value - PO2;
    return deficit > 0.0f ? deficit * parameterData.KLA_F.value : 0.0f;  // 0 for NaN
}

float RGTModel::compartmentPh(float lacticPh, const BloodGasRecord& record) const {
    return -log10Single(record.H) - lacticPh;
}

// The lactic acid that lowers the pH uses up base: the base excess falls with it.
float RGTModel::compartmentBaseExcess(float lacticPh, const BloodGasRecord& record) const {
    return record.BE - kBasePerPhUnit * lacticPh;
}

void RGTModel::updateLactic(float dt) {
    const StateData& s = stateData;
    const float po2[3] = {s.PADO2.value, s.PPLO2.value, s.PIVCO2.value};
    for (int i = 0; i < 3; ++i) {
        const float level = lacticLevel(po2[i]);
        const float tau = level > lactic[i] ? kLacticBuildUp : kLacticClearance;
        lactic[i] += (level - lactic[i]) * dt / tau;
        if (!std::isfinite(lactic[i]) || lactic[i] < 0.0f) lactic[i] = 0.0f;
    }
}

void RGTModel::computePhaseA() {
    outputGuard.save();
    const bool active = fetusActive();
    const bool beating = inputData.BASECONT_F.value > 0.0f;
    StateData& s = stateData;
    OutputData& o = outputData;
    if (active && beating) {
        const InputData& in = inputData;
        computeBloodGas(&records[RGT_LUNG], s.PLUNGO2.value, s.PLUNGCO2.value, true);
        computeBloodGas(&records[RGT_LEFT_HEART], s.PLHO2.value, s.PLHCO2.value, true);
        computeBloodGas(&records[RGT_RIGHT_HEART], s.PRHO2.value, s.PRHCO2.value, true);
        computeBloodGas(&records[RGT_DESCENDING_AORTA], s.PADO2.value, s.PADCO2.value, true);
        computeBloodGas(&records[RGT_MYOCARDIUM], s.PMYOO2.value, s.PMYOCO2.value, true);
        computeBloodGas(&records[RGT_BRAIN], s.PBRO2_S.value, s.PBRCO2_S.value, true);
        computeBloodGas(&records[RGT_UPPER_BODY], s.PUBO2.value, s.PUBCO2.value, true);
        computeBloodGas(&records[RGT_LOWER_BODY], s.PLBO2.value, s.PLBCO2.value, true);
        computeBloodGas(&records[RGT_PLACENTA], s.PPLO2.value, s.PPLCO2.value, true);
        computeBloodGas(&records[RGT_INTERVILLOUS], s.PPLMO2.value, s.PPLMCO2.value, false);
        computeBloodGas(&records[RGT_INFERIOR_VENA_CAVA], s.PIVCO2.value, s.PIVCCO2.value, true);
        computeBloodGas(&records[RGT_MATERNAL_ARTERIAL], in.PAPO2.value, in.PAPCO2.value, false);
        computeBloodGas(&records[RGT_MATERNAL_VENOUS], in.PVPO2.value, in.PVPCO2.value, false);
    }
    if (!beating) {
        // The fetal heart has stopped: a newborn without signs of life, delivered or not.
        o.NEONATE_SOUNDS.value = 1;
        o.APGAR_1.value = 0;
        o.APGAR_5.value = 0;
    } else if (active) {
        o.PHAD_F.value = compartmentPh(lactic[0], records[RGT_DESCENDING_AORTA]);
        o.PHPL_F.value = compartmentPh(lactic[1], records[RGT_PLACENTA]);
        o.PHIVC_F.value = compartmentPh(lactic[2], records[RGT_INFERIOR_VENA_CAVA]);
        // The scores of the inferior vena cava pH averaged over about a minute, with a margin
        // at the tables' entries: a resting fetus keeps its scores.
        const double dt = getPeriodMs() / (getSubStepsPerTick() * 1000.0);
        if (!std::isfinite(apgarPh)) {
            apgarPh = o.PHIVC_F.value;
        } else if (std::isfinite(o.PHIVC_F.value)) {
            apgarPh += (o.PHIVC_F.value - apgarPh) * std::min(1.0, dt / kApgarAveraging);
        }
        const float ph = static_cast<float>(apgarPh);
        o.APGAR_1.value = rgtApgarScoreFrom(RGT_APGAR_ONE_MINUTE, ph, o.APGAR_1.value);
        o.APGAR_5.value = rgtApgarScoreFrom(RGT_APGAR_FIVE_MINUTES, ph, o.APGAR_5.value);
        o.NEONATE_SOUNDS.value = rgtNeonateSounds(o.APGAR_1.value);
        o.PADCO2_F.value = s.PADCO2.value;
        o.PPLCO2_F.value = s.PPLCO2.value;
        o.PADO2_F.value = s.PADO2.value;
        o.PPLO2_F.value = s.PPLO2.value;
        o.PLHO2_F.value = s.PLHO2.value;
        o.CADO2_F.value = records[RGT_DESCENDING_AORTA].cO2;
        o.CPLO2_F.value = records[RGT_PLACENTA].cO2;
        o.CADBE_F.value = compartmentBaseExcess(lactic[0], records[RGT_DESCENDING_AORTA]);
        o.CPLBE_F.value = compartmentBaseExcess(lactic[1], records[RGT_PLACENTA]);
        o.CBRO2_F.value = records[RGT_BRAIN].cO2;
        o.CMYOO2_F.value = records[RGT_MYOCARDIUM].cO2;
        o.CLHO2_F.value = records[RGT_LEFT_HEART].cO2;
    }
    outputGuard.keep("RGT");
}

// Net inflow of one gas into a compartment: contents carried by the flows, upwind by the flow's
// sign (a compartment gains nothing from a flow that leaves it), the organ's metabolism and the
// placental diffusion.
float RGTModel::netTransport(RgtCompartment x, bool oxygen) const {
    const InputData& in = inputData;
    const ParameterData& k = parameterData;
    const StateData& s = stateData;
    auto c = [&](RgtCompartment r) { return oxygen ? records[r].cO2 : records[r].cCO2; };
    // Metabolic term of an organ bed: O2 consumed, CO2 produced.
    auto m = [&](float share) { return oxygen ? -(records[x].VO2 * share) : records[x].VCO2 * share; };
    const float own = c(x);
    const float fad = in.FAD_F.value;
    const float fplin = in.FPLIN.value;
    const float fplout = in.FPLOUT.value;
    const float r = in.FRA1_F.value - in.FFO_F.value;  // the inferior vena cava's return that reaches the right heart
    switch (x) {
        case RGT_LUNG:
            return (c(RGT_RIGHT_HEART) - own) * in.FLUNG_F.value + m(k.FGLUNG_F.value);
        case RGT_LEFT_HEART: {
            const float in0 = c(RGT_INFERIOR_VENA_CAVA) * in.FFO_F.value + in.FPV_F.value * c(RGT_LUNG);
            if (fad >= 0.0f) {
                return in0 - (in.FPV_F.value + in.FFO_F.value) * own;
            }
            return in0 - c(RGT_DESCENDING_AORTA) * fad - ((in.FPV_F.value + in.FFO_F.value) - fad) * own;
        }
        case RGT_DESCENDING_AORTA: {
            const float fda = in.FDA_F.value;
            if (fad >= 0.0f && fplin >= 0.0f) {
                return (c(RGT_RIGHT_HEART) * fda + fad * c(RGT_LEFT_HEART)) - (fad + fda) * own;
            }
            if (fad >= 0.0f) {
                return (c(RGT_RIGHT_HEART) * fda + (fad * c(RGT_LEFT_HEART) - c(RGT_PLACENTA) * fplin)) -
                       ((fad - fplin) + fda) * own;
            }
            if (fplin >= 0.0f) {
                return (c(RGT_RIGHT_HEART) - own) * fda;
            }
            return (c(RGT_RIGHT_HEART) * fda - c(RGT_PLACENTA) * fplin) - (fda - fplin) * own;
        }
        case RGT_MYOCARDIUM:
            return (c(RGT_LEFT_HEART) - own) * in.FMYOIN_F.value + m(k.FMYO_F.value);
        case RGT_BRAIN:
            return (c(RGT_LEFT_HEART) - own) * in.FBRIN_F.value + m(k.FBRAIN_F.value);
        case RGT_UPPER_BODY:
            return (c(RGT_LEFT_HEART) - own) * in.FUBIN_F.value + m(k.FUB_F.value);
        case RGT_LOWER_BODY:
            return (c(RGT_DESCENDING_AORTA) - own) * in.FLBIN_F.value + m(k.FLB_F.value);
        case RGT_PLACENTA: {
            const float e = oxygen ? k.DO2_F.value * (s.PPLMO2.value - s.PPLO2.value)
                                   : -k.DCO2_F.value * (s.PPLCO2.value - s.PPLMCO2.value);
            const float kk = 1.0f - k.SFF_F.value;
            float flow = 0.0f;
            if (fplin >= 0.0f && fplout >= 0.0f) {
                flow = kk * fplin * (c(RGT_DESCENDING_AORTA) - own);
            } else if (fplin >= 0.0f) {
                flow = (fplin * kk * c(RGT_DESCENDING_AORTA) - fplout * kk * c(RGT_INFERIOR_VENA_CAVA)) -
                       own * (fplin - fplout) * kk;
            } else if (fplout < 0.0f) {
                flow = -kk * fplout * (c(RGT_INFERIOR_VENA_CAVA) - own);
            }
            return e + flow;
        }
        case RGT_INTERVILLOUS: {
            // Uses the placenta's pressures as just updated.
            const float e = oxygen ? k.DO2_F.value * (s.PPLMO2.value - s.PPLO2.value)
                                   : -k.DCO2_F.value * (s.PPLCO2.value - s.PPLMCO2.value);
            const float kk = 1.0f - k.SFM_F.value;
            const float fin = in.FPLMIN_F.value;
            const float fout = in.FPLMOUT_F.value;
            float flow = 0.0f;
            if (fin >= 0.0f && fout >= 0.0f) {
                flow = kk * fin * (c(RGT_MATERNAL_ARTERIAL) - own);
            } else if (fin >= 0.0f) {
                flow = kk * ((c(RGT_MATERNAL_ARTERIAL) * fin - c(RGT_MATERNAL_VENOUS) * fout) - (fin - fout) * own);
            } else if (fout < 0.0f) {
                flow = kk * (own * fout - c(RGT_MATERNAL_VENOUS) * fout);
            }
            return -e + flow;
        }
        case RGT_INFERIOR_VENA_CAVA: {
            // Umbilical venous blood: the shunted part of the arterial inflow and the exchanged rest.
            float umbilical = 0.0f;
            if (fplout != 0.0f) {
                const float u = (c(RGT_DESCENDING_AORTA) * fplin * k.SFF_F.value +
                                 c(RGT_PLACENTA) * fplout * (1.0f - k.SFF_F.value)) / fplout;
                umbilical = fplout * u;
            }
            const float lb = in.FLBOUT_F.value;
            if (r >= 0.0f && fplout >= 0.0f) {
                return (lb * c(RGT_LOWER_BODY) + umbilical) - (fplout + lb) * own;
            }
            if (r >= 0.0f) {
                return lb * c(RGT_LOWER_BODY) - lb * own;
            }
            if (fplout >= 0.0f) {
                return ((lb * c(RGT_LOWER_BODY) + umbilical) - c(RGT_RIGHT_HEART) * r) - ((fplout - r) + lb) * own;
            }
            return (lb * c(RGT_LOWER_BODY) - c(RGT_RIGHT_HEART) * r) - (lb - r) * own;
        }
        case RGT_RIGHT_HEART: {
            const float inflow = in.FMYOOUT_F.value * c(RGT_MYOCARDIUM) + c(RGT_BRAIN) * in.FBROUT_F.value +
                                 in.FUBOUT_F.value * c(RGT_UPPER_BODY);
            if (r >= 0.0f) {
                return (inflow + c(RGT_INFERIOR_VENA_CAVA) * r) -
                       (in.FUBOUT_F.value + r + in.FBROUT_F.value + in.FMYOOUT_F.value) * own;
            }
            return inflow - (in.FUBOUT_F.value + in.FBROUT_F.value + in.FMYOOUT_F.value) * own;
        }
        default:
            return 0.0f;
    }
}

void RGTModel::updateCompartment(RgtCompartment x, float volume, float dt) {
    StateData& s = stateData;
    ModelDataType<float>* po2 = nullptr;
    ModelDataType<float>* pco2 = nullptr;
    switch (x) {
        case RGT_LUNG: po2 = &s.PLUNGO2; pco2 = &s.PLUNGCO2; break;
        case RGT_LEFT_HEART: po2 = &s.PLHO2; pco2 = &s.PLHCO2; break;
        case RGT_RIGHT_HEART: po2 = &s.PRHO2; pco2 = &s.PRHCO2; break;
        case RGT_DESCENDING_AORTA: po2 = &s.PADO2; pco2 = &s.PADCO2; break;
        case RGT_MYOCARDIUM: po2 = &s.PMYOO2; pco2 = &s.PMYOCO2; break;
        case RGT_BRAIN: po2 = &s.PBRO2_S; pco2 = &s.PBRCO2_S; break;
        case RGT_UPPER_BODY: po2 = &s.PUBO2; pco2 = &s.PUBCO2; break;
        case RGT_LOWER_BODY: po2 = &s.PLBO2; pco2 = &s.PLBCO2; break;
        case RGT_PLACENTA: po2 = &s.PPLO2; pco2 = &s.PPLCO2; break;
        case RGT_INTERVILLOUS: po2 = &s.PPLMO2; pco2 = &s.PPLMCO2; break;
        case RGT_INFERIOR_VENA_CAVA: po2 = &s.PIVCO2; pco2 = &s.PIVCCO2; break;
        default: return;
    }
    // A compartment without volume (a stored patient without haemodynamic states) or with a
    // flat content curve would divide by zero: it keeps its pressures this step.
    if (!(volume > 0.0f)) {
        return;
    }
    const BloodGasRecord& r = records[x];
    if (r.dO2 > 0.0f) {
        // A tension (mmHg) is never below 0: a compartment that holds less O2 than one explicit
        // step takes stops at 0 (P = max(0, P + dP)) instead of overshooting.
        po2->value = std::max(0.0f, po2->value + inputData.ODFACTOR_F.value * dt * netTransport(x, true) / (r.dO2 * volume));
    }
    if (r.dCO2 > 0.0f) {
        pco2->value = std::max(0.0f, pco2->value + dt * netTransport(x, false) / (r.dCO2 * volume));
    }
}

void RGTModel::computePhaseB() {
    if (!fetusActive() || !(inputData.BASECONT_F.value > 0.0f)) {
        return;
    }
    stateGuard.save();
    const InputData& in = inputData;
    const float dt = static_cast<float>(getPeriodMs()) / static_cast<float>(getSubStepsPerTick() * 1000);
    updateCompartment(RGT_LUNG, in.VLUNG_F.value, dt);
    updateCompartment(RGT_LEFT_HEART, in.VPV_F.value + in.VLA_F.value + in.VLV_F.value + in.VAA_F.value, dt);
    updateCompartment(RGT_DESCENDING_AORTA, in.VAD_F.value, dt);
    updateCompartment(RGT_MYOCARDIUM, in.VMYO_F.value, dt);
    updateCompartment(RGT_BRAIN, in.VBR_F.value, dt);
    updateCompartment(RGT_UPPER_BODY, in.VUB_F.value, dt);
    updateCompartment(RGT_LOWER_BODY, in.VLB_F.value, dt);
    updateCompartment(RGT_PLACENTA, in.VPL_F.value, dt);
    updateCompartment(RGT_INTERVILLOUS, in.VPLM.value, dt);
    updateCompartment(RGT_INFERIOR_VENA_CAVA, in.VIVC_F.value, dt);
    updateCompartment(RGT_RIGHT_HEART, in.VRA_F.value + in.VSVC_F.value + in.VRV_F.value + in.VPA_F.value, dt);
    stateGuard.keep("RGT");
    updateLactic(dt);
}

BaseModel* createRGTModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) RGTModel(uid, execution);
}

}  // namespace com_kelmo::model
