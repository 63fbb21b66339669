#include "PGEModel.h"

#include "ORVATime.h"
#include "PatientPhysiology.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace com_kelmo::model {

const float kVapourYield[5] = {0.0f, 200.0f, 182.0f, 198.0f, 227.0f};

PGEModel::PGEModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

PGEModel::~PGEModel() { releaseCapnography(); }

void PGEModel::initialize() {
    BaseModel::initialize();
    setUpCapnography();
}

// ---- per-gas variables --------------------------------------------------------------------

float* PGEModel::deadSpace(int32_t g) {
    StateData& s = stateData;
    float* const v[PGE_GAS_COUNT] = {&s.PDO2.value,  &s.PDCO2.value,  &s.PDN2.value,   &s.PDN2O.value,
                                     &s.PDISO.value, &s.PDSEVO.value, &s.PDENFL.value, &s.PDHALO.value};
    return v[g];
}

float* PGEModel::leftAlveolus(int32_t g) {
    StateData& s = stateData;
    float* const v[PGE_GAS_COUNT] = {&s.PAO2L.value,  &s.PACO2L.value,  &s.PAN2L.value,   &s.PAN2OL.value,
                                     &s.PAISOL.value, &s.PASEVOL.value, &s.PAENFLL.value, &s.PAHALOL.value};
    return v[g];
}

float* PGEModel::rightAlveolus(int32_t g) {
    StateData& s = stateData;
    float* const v[PGE_GAS_COUNT] = {&s.PAO2R.value,  &s.PACO2R.value,  &s.PAN2R.value,   &s.PAN2OR.value,
                                     &s.PAISOR.value, &s.PASEVOR.value, &s.PAENFLR.value, &s.PAHALOR.value};
    return v[g];
}

float* PGEModel::inspired(int32_t g) {
    InputData& in = inputData;
    float* const v[PGE_GAS_COUNT] = {&in.PINO2.value,  &in.PINCO2.value,  &in.PINN2.value,   &in.PINN2O.value,
                                     &in.PINISO.value, &in.PINSEVO.value, &in.PINENFL.value, &in.PINHALO.value};
    return v[g];
}

float* PGEModel::alveolarOutput(int32_t g) {
    OutputData& o = outputData;
    float* const v[PGE_GAS_COUNT] = {&o.PAO2.value,  &o.PACO2.value,  &o.PAN2.value,   &o.PAN2O.value,
                                     &o.PAISO.value, &o.PASEVO.value, &o.PAENFL.value, &o.PAHALO.value};
    return v[g];
}

float* PGEModel::analyser(int32_t g) {
    InputData& in = inputData;
    float* const v[PGE_GAS_COUNT] = {&in.PAO2_H.value,  &in.PACO2_H.value,  &in.PAN2_H.value,
                                     &in.PAN2O_H.value, &in.PAISO_H.value,  &in.PASEVO_H.value,
                                     &in.PAENFL_H.value, &in.PAHALO_H.value};
    return v[g];
}

float* PGEModel::setPoint(int32_t g) {
    OutputData& o = outputData;
    float* const v[PGE_GAS_COUNT] = {&o.MFCO2.value,  &o.MFCCO2.value,  &o.MFCN2.value,   &o.MFCN2O.value,
                                     &o.MFCISO.value, &o.MFCSEVO.value, &o.MFCENFL.value, &o.MFCHALO.value};
    return v[g];
}

float PGEModel::mixedVenous(int32_t g) const {
    const InputData& in = inputData;
    const float v[PGE_GAS_COUNT] = {in.PVPO2.value,          in.PVPCO2.value,         in.PVPN2.value,
                                    in.PVPN2O.value,         in.PVPISOFLURANE.value,  in.PVPSEVOFLURANE.value,
                                    in.PVPENFLURANE.value,   in.PVPHALOTHANE.value};
    return v[g];
}

void PGEModel::contentRecord(GasContentRecord* r, float totalPressure) const {
    r->totalPressure = totalPressure;
    r->temperature = inputData.TA.value;
    r->haemoglobin = inputData.HGB.value;
    r->pH = inputData.PH.value;
    r->spare = 0.0f;
    r->PCO2 = 0.0f;
}

// Blood content of gas g (O2, CO2, N2 by the blood gas functions, the agents by theirs).
float PGEModel::content(int32_t g, float pressure, const GasContentRecord* r) const {
    float c = 0.0f;
    if (g <= GAS_N2) {
        drgGasContent(g, COMPARTMENT_BLOOD, pressure, r, &c);
    } else {
        dagAgentContent(g - 3, COMPARTMENT_BLOOD, pressure, r, &c);
    }
    return c;
}

// ---- phases -------------------------------------------------------------------------------

void PGEModel::computePhaseA() {
    inputData.PEEP.value = clampRespiratoryPeep(inputData.PEEP.value);
    if (inputData.PGETYPE.value == 1.0f) {
        hardwareLungStep();
    } else {
        modelLungStep();
    }
}

void PGEModel::modelLungStep() {
    InputData& in = inputData;
    OutputData& o = outputData;
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);

    // An inspired O2 fraction outside 0..100 % (or not a number) takes the model default, in the
    // input itself, until the next pull.
    if (!std::isfinite(in.FIO2.value) || in.FIO2.value < 0.0f || in.FIO2.value > 100.0f) {
        in.FIO2.value = parameterData.PGE_DEFAULT_FIO2.value;
    }
    const float ptotal = finiteOrDefault(in.PTOTAL.value, DEFAULT_TOTAL_PRESSURE);
    // Inspired pressure = barometric pressure x fraction, mmHg.
    in.PINO2.value = ptotal * in.FIO2.value / 100.0f;
    // An agent's fraction below 0 % is no agent: an inspired pressure is never negative.
    in.PINN2O.value = std::max(0.0f, in.FIN2O.value) * ptotal / 100.0f;
    in.PINISO.value = std::max(0.0f, in.FIISO.value) * ptotal / 100.0f;
    in.PINSEVO.value = std::max(0.0f, in.FISEVO.value) * ptotal / 100.0f;
    in.PINENFL.value = std::max(0.0f, in.FIENFL.value) * ptotal / 100.0f;
    in.PINHALO.value = std::max(0.0f, in.FIHALO.value) * ptotal / 100.0f;

    const float s = effectiveShuntFraction(in.SF.value, in.PEEP.value);

    GasContentRecord r{};
    contentRecord(&r, ptotal);
    r.PCO2 = in.PVPCO2.value;
    float cv[PGE_GAS_COUNT];
    for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) cv[g] = content(g, mixedVenous(g), &r);

    for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) {
        *alveolarOutput(g) = 0.5f * *leftAlveolus(g) + 0.5f * *rightAlveolus(g);
    }

    // Uptake per lung: (Ce - Cv) x FLUNG x (1 - s) / 2, ml/s, with the end-capillary blood at the
    // lung's alveolar pressure; the CO2 exchange is divided by FETCO2.
    for (int lung = 0; lung < 2; ++lung) {
        r.PCO2 = lung == 0 ? stateData.PACO2L.value : stateData.PACO2R.value;
        float& exchange = lung == 0 ? o.EXCHGLUNGL.value : o.EXCHGLUNGR.value;
        exchange = 0.0f;
        for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) {
            const float pa = lung == 0 ? *leftAlveolus(g) : *rightAlveolus(g);
            const float ce = content(g, pa, &r);
            float u = (ce - cv[g]) * in.FLUNG.value * (1.0f - s) * 0.5f;
            if (in.FETCO2.value > 0.0f && g == GAS_CO2) u /= in.FETCO2.value;
            uptake[lung][g] = u;
            exchange += u;
        }
    }

    capnographyStep(dt);
}

namespace {
constexpr float kLeastAlveolarVolume = 1.0f;  // ml
}  // namespace

void PGEModel::computePhaseB() {
    if (inputData.PGETYPE.value != 0.0f) return;  // hardware lung, or frozen
    const InputData& in = inputData;
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    const float fal = in.FAL.value;
    const float far = in.FAR.value;
    const float fa = fal + far;
    const float vd = parameterData.VD.value;
    const float pt = parameterData.PT.value;
    // The flows into and out of each space, the same for every gas.
    const float outLeft = clampToNonNegative(-fal), inLeft = clampToNonNegative(fal);
    const float outRight = clampToNonNegative(-far), inRight = clampToNonNegative(far);
    const float inNet = clampToNonNegative(fa), outNet = clampToNonNegative(-fa);
    float sum = 0.0f;
    for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) {
        if (g == GAS_N2) continue;  // the balance gas, set below
        float& pd = *deadSpace(g);
        float& pal = *leftAlveolus(g);
        float& par = *rightAlveolus(g);
        const float pin = *inspired(g);
        const float pdOld = pd;
        // Dead space: each lung's expiration brings its alveolar gas, net inspiration brings
        // inspired gas; it empties through the mouth on net expiration and into each lung on
        // that lung's inspiration. mmHg/s = ml/s x mmHg / ml.
        // A tension is never below 0 (the explicit step can overshoot 0 on a large flow):
        // P = max(0, P + dP).
        pd = std::max(0.0f, pd + dt * (outLeft * pal + inNet * pin + outRight * par - outNet * pd -
                                       (inLeft + inRight) * pd) / vd);
        // Alveoli: inspired dead-space gas in, uptake out (ml/s x PT / ml = mmHg/s). A lung with
        // no alveolar volume (collapsed, or set to 0) holds no gas to mix: its tensions keep
        // their last values instead of dividing by 0.
        if (in.VAL.value >= kLeastAlveolarVolume) {
            pal = std::max(0.0f, pal + dt * (inLeft * (pdOld - pal) - uptake[0][g] * pt) / in.VAL.value);
        }
        if (in.VAR.value >= kLeastAlveolarVolume) {
            par = std::max(0.0f, par + dt * (inRight * (pdOld - par) - uptake[1][g] * pt) / in.VAR.value);
        }
        sum += 0.5f * pal + 0.5f * par;
    }
    // N2 fills what the other gases and the water vapour leave, at least 1 mmHg.
    const float x = finiteOrDefault(in.PTOTAL.value, DEFAULT_TOTAL_PRESSURE) - parameterData.PGE_PAH2O.value - sum;
    const float n2 = x > 1.0f ? x : 1.0f;
    stateData.PAN2L.value = n2;
    stateData.PAN2R.value = n2;
}

void PGEModel::hardwareLungStep() {
    InputData& in = inputData;
    const ParameterData& p = parameterData;
    OutputData& o = outputData;

    const float sample = volumeSample();
    const float s = effectiveShuntFraction(in.SF.value, in.PEEP.value);

    bool overridden = false;
    const float forced[PGE_GAS_COUNT] = {in.PAO2.value,  in.PACO2.value,  in.PAN2.value,   in.PAN2O.value,
                                         in.PAISO.value, in.PASEVO.value, in.PAENFL.value, in.PAHALO.value};
    for (float v : forced) overridden = overridden || !std::isnan(v);
    for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) *alveolarOutput(g) = *analyser(g);

    // N2 balance over the measured gases, at least 1 mmHg.
    float n2 = p.PT.value - o.PAO2.value - o.PACO2.value - o.PAN2O.value - o.PAISO.value - o.PASEVO.value -
               o.PAENFL.value - o.PAHALO.value;
    if (!(n2 > 1.0f)) n2 = 1.0f;
    o.PAN2.value = n2;

    // The pump and the lung gas divide by the total pressure; a zero one reads as 760 mmHg.
    const float pt = gasContentTotalPressure(p.PT.value);
    GasContentRecord r{};
    contentRecord(&r, p.PT.value);
    // CO2 release, ml/s: (PACO2 - PvCO2) x (1 - s) x FLUNG x 4.7 / PT
    float uCO2 = (o.PACO2.value - in.PVPCO2.value) * (1.0f - s) * in.FLUNG.value * 4.7f / pt;
    if (in.FETCO2.value > 0.0f) uCO2 /= in.FETCO2.value;
    float u[PGE_GAS_COUNT] = {};
    for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) {
        if (g == GAS_CO2) continue;
        r.PCO2 = in.PVPCO2.value;
        const float cv = content(g, mixedVenous(g), &r);
        r.PCO2 = o.PACO2.value;
        const float ce = content(g, *alveolarOutput(g), &r);
        u[g] = (ce - cv) * in.FLUNG.value * (1.0f - s);
    }
    u[GAS_O2] *= p.FEO2.value;
    uCO2 *= p.FECO2.value;

    // The volatile agent in use, by its mixed venous pressure.
    int32_t agent = 1;
    if (in.PVPHALOTHANE.value > 0.06f) {
        agent = 4;
    } else if (in.PVPENFLURANE.value > 0.13f) {
        agent = 3;
    } else if (in.PVPSEVOFLURANE.value > 0.14f) {
        agent = 2;
    }

    // Set point = flow of the gas through the lungs at the pump flow minus the blood's uptake.
    for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) {
        if (g == GAS_CO2) continue;
        *setPoint(g) = *alveolarOutput(g) * p.FPUMP.value / pt - u[g];
    }
    if (in.FETCO2.value > 0.0f) {
        o.MFCCO2.value = o.PACO2.value * p.FPUMP.value / (in.FETCO2.value * pt) - uCO2;
    } else {
        o.MFCCO2.value = o.PACO2.value * p.FPUMP.value / pt - uCO2;
    }
    // Agent as liquid: its set point over its vapour yield; none while any alveolar gas is forced.
    o.SPRAA.value = *setPoint(agent + 3) / kVapourYield[agent];
    if (o.SPRAA.value < 0.0f || overridden) o.SPRAA.value = 0.0f;

    breathRate(sample);
}

// ---- lung type ----------------------------------------------------------------------------

BaseModel* createPGEModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) PGEModel(uid, execution);
}

int pgeSetType(ModelSlot* slot, int32_t type) {
    if (slot == nullptr || slot->type != MODEL_PGE || slot->model == nullptr) return -1;
    PGEModel* model = static_cast<PGEModel*>(slot->model);
    for (int32_t g = 0; g < PGE_GAS_COUNT; ++g) {
        if (type == 1) {
            *model->analyser(g) = *model->alveolarOutput(g);
        } else {
            *model->leftAlveolus(g) = *model->analyser(g);
            *model->rightAlveolus(g) = *model->analyser(g);
        }
    }
    return 0;
}

}  // namespace com_kelmo::model
