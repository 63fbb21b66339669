#include "LCWMModel.h"

#include "PatientPhysiology.h"

#include <new>

namespace com_kelmo::model {

const float kUpperAirwayFactor[8] = {1.0f, 5.0f, 5.0f, 5.0f, 30.0f, 60.0f, 60.0f, 70.0f};

namespace {

// Factor on a bronchus that is closed (or shut off by a main-stem intubation).
constexpr float kClosedBronchusFactor = 1e8f;
// Compliance factors are instructor-set patient variables without limits; a factor of 0 would
// divide by zero, so they act as at least this much.
constexpr float kMinComplianceFactor = 1e-3f;

float complianceFactor(float f) { return f < kMinComplianceFactor ? kMinComplianceFactor : f; }

}  // namespace

int LCWMModel::lungRecoil(int side, float volume, float* out) const {
    if (side > 1) return -1;
    const bool left = side == 0;
    const float c = (left ? parameterData.CLUNGL.value : parameterData.CLUNGR.value) *
                    complianceFactor(left ? inputData.FCLL.value : inputData.FCLR.value);
    const float vsat = left ? parameterData.VSATLUNGL.value : parameterData.VSATLUNGR.value;
    const float csat = left ? parameterData.CSATLUNGL.value : parameterData.CSATLUNGR.value;
    const float half = inputData.FRC.value / 2.0f;
    const float iplee = parameterData.IPLEE.value;
    if (volume <= vsat) {
        // P = (V - FRC/2) / (FCL * CLUNG) - IPLEE
        *out = (volume - half) / c - iplee;
    } else {
        // P = (VSAT - FRC/2) / (FCL * CLUNG) - IPLEE + (V - VSAT) / CSAT
        *out = (vsat - half) / c - iplee + (volume - vsat) / csat;
    }
    return 0;
}

int LCWMModel::chestWallRecoil(int side, float volume, float* out) const {
    if (side > 1) return -1;
    const float half = inputData.FRC.value / 2.0f;
    const float satHalf = inputData.VSATCW.value / 2.0f;
    const float c = complianceFactor(inputData.FCCW.value) * parameterData.CCW.value * 0.5f;  // one half
    const float iplee = parameterData.IPLEE.value;
    if (volume <= satHalf) {
        // P = (V - FRC/2) / (FCCW * CCW / 2) + IPLEE
        *out = (volume - half) / c + iplee;
    } else {
        // P = (V - VSATCW/2) / (FCCWD * CSATCW / 2) + (VSATCW/2 - FRC/2) / (FCCW * CCW / 2) + IPLEE
        const float csat = complianceFactor(inputData.FCCWD.value) * parameterData.CSATCW.value * 0.5f;
        *out = (volume - satHalf) / csat + (satHalf - half) / c + iplee;
    }
    return 0;
}

void LCWMModel::airwayFactors() {
    const InputData& in = inputData;
    int mask = 0;
    if (in.SWLLTONG.value > 0.0f) mask |= 1;
    if (in.AWOCCLU.value > 0.0f) mask |= 2;
    if (in.LARYNSPASM.value > 0.0f) mask |= 4;
    kBL = in.BROCCLUL.value > 0.0f ? kClosedBronchusFactor : in.FRBL.value;
    kBR = in.BROCCLUR.value > 0.0f ? kClosedBronchusFactor : in.FRBR.value;
    if (in.INTUBATION.value == 1.0f) kBL = kClosedBronchusFactor;  // tube in the right main bronchus
    kUA = kUpperAirwayFactor[mask];
}

void LCWMModel::computePhaseA() {
    float& peep = inputData.PEEP.value;
    if (peep < 0.0f) peep = 0.0f;
    if (peep > 25.0f) peep = 25.0f;
    if (inputData.LCWMTYPE.value == 1.0f) {
        hardwareLungStep();
    } else {
        modelLungStep();
    }
}

void LCWMModel::modelLungStep() {
    const InputData& in = inputData;
    const ParameterData& p = parameterData;
    StateData& s = stateData;
    OutputData& o = outputData;
    airwayFactors();

    // Pleural pressure Ppl = PCC * efficacy - PMUS + Pcw; alveolar pressure Palv = Ppl + Pl.
    const float external = in.PCC.value * in.CHEST_COMP_EFFICACY.value;
    float pl = 0.0f;
    float pcw = 0.0f;
    lungRecoil(0, s.VAL_S.value, &pl);
    chestWallRecoil(0, s.VIPLL_S.value + s.VAL_S.value, &pcw);
    const float pplL = external - in.PMUS.value + pcw;
    PalvL = pplL + pl;
    lungRecoil(1, s.VAR_S.value, &pl);
    chestWallRecoil(1, s.VIPLR_S.value + s.VAR_S.value, &pcw);
    const float pplR = external - in.PMUS.value + pcw;
    PalvR = pplR + pl;

    // Resistor ratios and the node pressure at which the upper-airway flow equals the sum of
    // the bronchial flows: Pn = (PM + aL*PalvL + aR*PalvR) / (aL + 1 + aR).
    const float rbl = p.RBL.value * kBL;
    const float rbr = kBR * p.RBR.value;
    const float rua = kUA * p.RUA.value;
    const float aL = rua / rbl;
    const float aR = rua / rbr;
    Pn = (in.PM.value + aL * PalvL + aR * PalvR) / (aL + 1.0f + aR);

    // Spontaneous pair: no chest compression, 0 at the mouth.
    lungRecoil(0, s.VAESBL_S.value, &pl);
    chestWallRecoil(0, s.VIPLL_S.value + s.VAESBL_S.value, &pcw);
    PalvLS = pcw - in.PMUS.value + pl;
    lungRecoil(1, s.VAESBR_S.value, &pl);
    chestWallRecoil(1, s.VIPLR_S.value + s.VAESBR_S.value, &pcw);
    PalvRS = pcw - in.PMUS.value + pl;
    PnS = (0.0f + aL * PalvLS + aR * PalvRS) / (aL + 1.0f + aR);

    o.VAL.value = s.VAL_S.value;
    o.VAR.value = s.VAR_S.value;
    // PTH = (PTHOFFSET - 2) + ((PplL + PplR)/2 + PEEP) * KLCWM, mmHg
    o.PTH.value = (p.PTHOFFSET.value - 2.0f) + ((pplL + pplR) * 0.5f + in.PEEP.value) * p.KLCWM.value;
    o.FAL.value = (Pn - PalvL) / rbl;  // ml/s
    o.VCWL.value = s.VIPLL_S.value + s.VAL_S.value;
    o.FESBL.value = (PnS - PalvLS) / rbl;
    o.RBLEFF.value = rbl;
    o.FAR.value = (Pn - PalvR) / rbr;
    o.VCWR.value = s.VIPLR_S.value + s.VAR_S.value;
    o.FESBR.value = (PnS - PalvRS) / rbr;
    o.RBREFF.value = rbr;
    o.RUAEFF.value = rua;
}

void LCWMModel::hardwareLungStep() {
    const InputData& in = inputData;
    const ParameterData& p = parameterData;
    OutputData& o = outputData;
    airwayFactors();
    float pth = 0.0f;

    // Per side: the pistons must apply -(Ppl + Pl) for the measured volume, with
    // Ppl = Pcw - FPMUS * PMUS + efficacy * PCC.
    const float muscle = p.FPMUS.value * in.PMUS.value;
    const float external = in.CHEST_COMP_EFFICACY.value * in.PCC.value;
    float pcw = 0.0f;
    float pl = 0.0f;
    o.VAL.value = in.HWVAL.value;
    o.VCWL.value = in.VIPLL.value + in.HWVAL.value;
    chestWallRecoil(0, o.VCWL.value, &pcw);
    lungRecoil(0, o.VAL.value, &pl);
    float ppl = pcw - muscle + external;
    o.PPISTONL.value = -ppl - pl;
    pth += ppl;
    o.RBLEFF.value = kBL * p.RBL.value;

    o.VAR.value = in.HWVAR.value;
    o.VCWR.value = in.VIPLR.value + in.HWVAR.value;
    chestWallRecoil(1, o.VCWR.value, &pcw);
    lungRecoil(1, o.VAR.value, &pl);
    ppl = pcw - muscle + external;
    o.PPISTONR.value = -ppl - pl;
    pth += ppl;
    o.RBREFF.value = kBR * p.RBR.value;

    o.PTH.value = (pth * 0.5f + in.PEEP.value) * p.KLCWM.value;  // no PTHOFFSET in this mode
    o.RUAEFF.value = p.RUA.value * kUA;
}

void LCWMModel::computePhaseB() {
    if (inputData.LCWMTYPE.value != 0.0f) return;  // measured lung, or frozen
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    const ParameterData& p = parameterData;
    StateData& s = stateData;
    auto integrate = [dt](float& volume, float flow) {
        volume += dt * flow;  // ml += s * ml/s
        if (volume < 10.0f) volume = 10.0f;
    };
    integrate(s.VAL_S.value, (Pn - PalvL) / (kBL * p.RBL.value));
    s.VIPLL_S.value = inputData.VIPLL.value;
    integrate(s.VAR_S.value, (Pn - PalvR) / (kBR * p.RBR.value));
    s.VIPLR_S.value = inputData.VIPLR.value;
    integrate(s.VAESBL_S.value, (PnS - PalvLS) / (kBL * p.RBL.value));
    integrate(s.VAESBR_S.value, (PnS - PalvRS) / (kBR * p.RBR.value));
}

BaseModel* createLCWMModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) LCWMModel(uid, execution);
}

int lcwmSetType(ModelSlot* slot, int32_t type) {
    if (slot == nullptr || slot->type != MODEL_LCWM || slot->model == nullptr) return -1;
    LCWMModel* model = static_cast<LCWMModel*>(slot->model);
    if (type == 1) {
        model->inputData.HWVAL.value = model->stateData.VAL_S.value;
        model->inputData.HWVAR.value = model->stateData.VAR_S.value;
    } else {
        model->stateData.VAL_S.value = model->inputData.HWVAL.value;
        model->stateData.VAR_S.value = model->inputData.HWVAR.value;
    }
    return 0;
}

}  // namespace com_kelmo::model
