// Lung and chest-wall mechanics: turns the muscle, chest-compression and mouth pressures into
// lung volumes and airway flows. Each lung recoils with a compliance that stiffens above its
// saturation volume; each half of the chest wall recoils on the lung volume plus any
// intrapleural volume. Air flows through an upper-airway resistor and one bronchial resistor per
// lung, each scaled by the obstruction, bronchial closure and intubation factors.
//
// Two modes, chosen by LCWMTYPE: model lung (0) integrates the volumes; hardware lung (1) takes
// the mannequin's measured volumes (HWVAL, HWVAR) and computes the pressures its pistons apply.
// Any other value runs the model-lung phase A without integrating (volumes frozen).
//
// The "spontaneous pair" (VAESBL_S, VAESBR_S) is the same lung breathing against 0 at the mouth
// and without chest compressions: the volumes the patient would move on its own.
//
// Units: volumes ml, flows ml/s (positive into the lungs), pressures mmHg, compliances ml/mmHg,
// resistors mmHg*s/ml. Runs every 12 ms tick (model type 12).
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

struct ModelSlot;

class LCWMModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> KLCWM{this, "KLCWM", 0.76f};  // (mean pleural pressure + PEEP) -> PTH
        ModelVariable<float> IPLEE{this, "IPLEE", -4.0f};  // pleural pressure at FRC/2 per lung, mmHg
        ModelVariable<float> CLUNGL{this, "CLUNGL", 100.0f};  // below saturation, ml/mmHg
        ModelVariable<float> CLUNGR{this, "CLUNGR", 100.0f};
        ModelVariable<float> VSATLUNGL{this, "VSATLUNGL", 2080.0f};  // ml
        ModelVariable<float> VSATLUNGR{this, "VSATLUNGR", 2080.0f};
        ModelVariable<float> CSATLUNGL{this, "CSATLUNGL", 100.0f};  // above saturation, ml/mmHg
        ModelVariable<float> CSATLUNGR{this, "CSATLUNGR", 100.0f};
        ModelVariable<float> CCW{this, "CCW", 200.0f};        // chest wall, both halves, ml/mmHg
        ModelVariable<float> CSATCW{this, "CSATCW", 200.0f};  // chest wall above saturation
        ModelVariable<float> RUA{this, "RUA", 0.00185f};      // upper airway, mmHg*s/ml
        ModelVariable<float> RBL{this, "RBL", 0.0037f};       // left bronchus
        ModelVariable<float> RBR{this, "RBR", 0.0037f};       // right bronchus
        ModelVariable<float> PTHOFFSET{this, "PTHOFFSET", 2.0f};  // model lung: PTH offset + 2
        ModelVariable<float> FPMUS{this, "FPMUS", 1.37f};         // hardware lung: factor on PMUS
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> FCCW{this, "FCCW", 1.0f};    // factor on CCW
        ModelVariable<float> FCCWD{this, "FCCWD", 1.0f};  // factor on CSATCW
        ModelVariable<float> FRC{this, "FRC", 2300.0f};   // resting volume of both lungs, ml
        ModelVariable<float> FCLL{this, "FCLL", 1.0f};    // factor on CLUNGL
        ModelVariable<float> FCLR{this, "FCLR", 1.0f};    // factor on CLUNGR
        ModelVariable<float> VSATCW{this, "VSATCW", 3900.0f};  // chest-wall saturation, both halves, ml
        ModelVariable<float> SWLLTONG{this, "SWLLTONG", 0.0f};
        ModelVariable<float> AWOCCLU{this, "AWOCCLU", 0.0f};  // pharyngeal occlusion
        ModelVariable<float> BROCCLUL{this, "BROCCLUL", 0.0f};
        ModelVariable<float> BROCCLUR{this, "BROCCLUR", 0.0f};
        ModelVariable<float> LARYNSPASM{this, "LARYNSPASM", 0.0f};
        ModelVariable<float> INTUBATION{this, "INTUBATION", 0.0f};  // 1: right main-stem (left closed)
        ModelVariable<float> FRBL{this, "FRBL", 1.0f};
        ModelVariable<float> FRBR{this, "FRBR", 1.0f};
        ModelVariable<float> VIPLL{this, "VIPLL", 0.0f};  // intrapleural volumes, ml
        ModelVariable<float> VIPLR{this, "VIPLR", 0.0f};
        ModelVariable<float> CHEST_COMP_EFFICACY{this, "CHEST_COMP_EFFICACY", 1.0f};
        ModelVariable<float> PCC{this, "PCC", 0.0f};  // chest compression pressure, mmHg
        ModelVariable<float> PM{this, "PM", 0.0f};    // pressure at the mouth, mmHg
        ModelVariable<float> FIPLL{this, "FIPLL", 0.0f};  // not read by the equations
        ModelVariable<float> FIPLR{this, "FIPLR", 0.0f};
        ModelVariable<float> HWVAL{this, "HWVAL", 0.0f};  // measured mannequin lung volumes, ml
        ModelVariable<float> HWVAR{this, "HWVAR", 0.0f};
        ModelVariable<float> LCWMTYPE{this, "LCWMTYPE", 0.0f};
        ModelVariable<float> PEEP{this, "PEEP", 0.0f};  // mmHg, used within 0..25
        ModelVariable<float> PMUS{this, "PMUS", 5.7f};  // respiratory muscle pressure, mmHg
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> VAL_S{this, "VAL_S", 1150.0f};  // lung volumes, ml
        ModelVariable<float> VAR_S{this, "VAR_S", 1150.0f};
        ModelVariable<float> VIPLL_S{this, "VIPLL_S", 0.0f};  // intrapleural volumes used by the recoil
        ModelVariable<float> VIPLR_S{this, "VIPLR_S", 0.0f};
        ModelVariable<float> VAESBL_S{this, "VAESBL_S", 1150.0f};  // spontaneous pair, ml
        ModelVariable<float> VAESBR_S{this, "VAESBR_S", 1150.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> VAL{this, "VAL", 1150.0f};
        ModelVariable<float> VAR{this, "VAR", 1150.0f};
        ModelVariable<float> PTH{this, "PTH", -4.0f};  // intrathoracic pressure, mmHg
        ModelVariable<float> VCWL{this, "VCWL", 0.0f};  // chest-wall halves (lung + intrapleural), ml
        ModelVariable<float> VCWR{this, "VCWR", 0.0f};
        ModelVariable<float> FAL{this, "FAL", 0.0f};  // airway flows, ml/s
        ModelVariable<float> FAR{this, "FAR", 0.0f};
        ModelVariable<float> PPISTONL{this, "PPISTONL", 0.0f};  // hardware lung piston pressures
        ModelVariable<float> PPISTONR{this, "PPISTONR", 0.0f};
        ModelVariable<float> FESBL{this, "FESBL", 0.0f};  // spontaneous pair flows, ml/s
        ModelVariable<float> FESBR{this, "FESBR", 0.0f};
        ModelVariable<float> RUAEFF{this, "RUAEFF", 0.00185f};  // effective resistors
        ModelVariable<float> RBLEFF{this, "RBLEFF", 0.0037f};
        ModelVariable<float> RBREFF{this, "RBREFF", 0.0037f};
    };

    LCWMModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_LCWM; }
    const char* getName() override { return "LCWM"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    // Elastic recoil of the lung of side 0 (left) or 1 (right) at volume V (ml), in mmHg. -1
    // (out untouched) for a side above 1.
    int lungRecoil(int side, float volume, float* out) const;
    // Recoil of either chest-wall half at volume V (lung + intrapleural, ml); the side only
    // refuses values above 1.
    int chestWallRecoil(int side, float volume, float* out) const;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

    // Recomputed by every phase A before phase B uses them; not stored with the patient.
    float Pn = 0.0f;      // airway node pressure, mmHg
    float PalvL = 0.0f;   // alveolar pressures, mmHg
    float PalvR = 0.0f;
    float PnS = 0.0f;     // the same for the spontaneous pair
    float PalvLS = 0.0f;
    float PalvRS = 0.0f;
    float kBL = 0.0f;     // bronchial resistor factors
    float kBR = 0.0f;
    float kUA = 0.0f;     // upper-airway resistor factor

private:
    void airwayFactors();
    void modelLungStep();
    void hardwareLungStep();
};

// Upper-airway resistor factor by obstruction mask (bit 0 swollen tongue, bit 1 pharyngeal
// occlusion, bit 2 laryngospasm).
extern const float kUpperAirwayFactor[8];

// Factory entry (model type 12).
BaseModel* createLCWMModel(int32_t uid, const ModelExecutionSpec& execution);

// Lung-type change on the patient's LCWM slot (the runtime has already forced LCWMTYPE): type 1
// starts the measured-volume inputs from the computed volumes, any other type starts the
// computed volumes from the measured ones. 0, or -1 for a null slot, a slot of another model
// type or a slot without a model.
int lcwmSetType(ModelSlot* slot, int32_t type);

}  // namespace com_kelmo::model
