// Blood gases: carries O2, CO2 and N2 through the circulation. Blood leaving the lungs mixes
// end-capillary blood (at the alveolar pressures of the gas exchange model) with shunted mixed
// venous blood and fills the arterial pool; the arterial pool perfuses the vessel-rich group,
// muscle and fat, which consume O2 and produce CO2 in fixed shares of the whole body's
// metabolism; their outflows and the arterial pool's own outflow fill the venous pool. Each gas
// is kept as a partial pressure per compartment; the contents come from BloodGasContent.h.
//
// Units: partial pressures mmHg, flows ml/s, volumes ml, contents ml gas / ml blood, O2
// consumption ml/min. Runs every 12 ms tick (model type 9).
#pragma once

#include "BaseModel.h"
#include "BloodGasContent.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>
#include <limits>

namespace com_kelmo::model {

class DRGModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        // Shares of the metabolism: arterial pool (not read), vessel-rich group, muscle, fat.
        ModelVariable<float> FGCAPG{this, "FGCAPG", 1.0f};
        ModelVariable<float> FGCVRG{this, "FGCVRG", 0.75f};
        ModelVariable<float> FGCMG{this, "FGCMG", 0.19f};
        ModelVariable<float> FGCFG{this, "FGCFG", 0.06f};
        // Tissue volumes, ml (the arterial pool's is not read).
        ModelVariable<float> VTAPG{this, "VTAPG", 1.0f};
        ModelVariable<float> VTVRG{this, "VTVRG", 7500.0f};
        ModelVariable<float> VTMG{this, "VTMG", 37500.0f};
        ModelVariable<float> VTFG{this, "VTFG", 15000.0f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> PHSHIFT{this, "PHSHIFT", 0.0f};  // added to arterial and venous pH
        ModelVariable<float> RQ{this, "RQ", 0.8f};            // respiratory quotient
        ModelVariable<float> DVO2{this, "DVO2", 250.0f};      // O2 consumption, ml/min
        ModelVariable<float> CO2PF{this, "CO2PF", 1.0f};      // CO2 production factor
        ModelVariable<float> PVPCO2SHIFT{this, "PVPCO2SHIFT", 0.0f};  // one-shot venous CO2 step, mmHg
        ModelVariable<float> PEEP{this, "PEEP", 0.0f};        // mmHg, used within 0..25
        ModelVariable<float> SF{this, "SF", 0.02f};           // shunt fraction
        ModelVariable<float> PTOTAL{this, "PTOTAL", 760.0f};  // barometric pressure, mmHg
        ModelVariable<float> TA{this, "TA", 37.0f};           // blood temperature, deg C
        ModelVariable<float> SPO2PROBE{this, "SPO2PROBE", 1.0f};  // 0: probe off
        ModelVariable<float> FAP{this, "FAP", 83.3f};         // inflows of AP, VR, M, F, ml/s
        ModelVariable<float> FVR{this, "FVR", 62.5f};
        ModelVariable<float> FM{this, "FM", 15.8f};
        ModelVariable<float> FF{this, "FF", 5.0f};
        ModelVariable<float> FAPOUT{this, "FAPOUT", 0.0f};    // outflows into the venous pool, ml/s
        ModelVariable<float> FVROUT{this, "FVROUT", 62.5f};
        ModelVariable<float> FMOUT{this, "FMOUT", 15.8f};
        ModelVariable<float> FFOUT{this, "FFOUT", 5.0f};
        ModelVariable<float> VAP{this, "VAP", 1501.0f};       // blood volumes, ml
        ModelVariable<float> VVR{this, "VVR", 204.0633f};
        ModelVariable<float> VM{this, "VM", 51.0463f};
        ModelVariable<float> VF{this, "VF", 16.3615f};
        ModelVariable<float> VVP{this, "VVP", 3269.0f};
        ModelVariable<float> SBP{this, "SBP", 120.0f};        // systolic pressure, mmHg
        ModelVariable<float> HGB{this, "HGB", 14.93f};        // g/dl
        ModelVariable<float> PLETH{this, "PLETH", 0.0f};      // pulse wave
        ModelVariable<float> PAO2{this, "PAO2", 110.62f};     // alveolar pressures, mmHg
        ModelVariable<float> PACO2{this, "PACO2", 39.85f};
        ModelVariable<float> PAN2{this, "PAN2", 569.0f};
        // A forced saturation for the pulse oximeter; NaN when not forced.
        ModelVariable<float> SAO2{this, "SAO2", std::numeric_limits<float>::quiet_NaN()};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> PAPO2_S{this, "PAPO2_S", 98.824f};  // PO2 of AP, VR, M, F
        ModelVariable<float> PVRO2{this, "PVRO2", 43.684f};
        ModelVariable<float> PMO2{this, "PMO2", 45.693f};
        ModelVariable<float> PFO2{this, "PFO2", 45.43f};
        ModelVariable<float> PAPCO2_S{this, "PAPCO2_S", 40.222f};  // PCO2 of AP, VR, M, F
        ModelVariable<float> PVRCO2{this, "PVRCO2", 45.575f};
        ModelVariable<float> PMCO2{this, "PMCO2", 45.899f};
        ModelVariable<float> PFCO2{this, "PFCO2", 45.973f};
        ModelVariable<float> PAPN2_S{this, "PAPN2_S", 574.962f};  // PN2 of AP, VR, M, F
        ModelVariable<float> PVRN2{this, "PVRN2", 536.911f};
        ModelVariable<float> PMN2{this, "PMN2", 556.693f};
        ModelVariable<float> PFN2{this, "PFN2", 561.519f};
        ModelVariable<float> PVPO2_S{this, "PVPO2_S", 45.0f};  // venous pool
        ModelVariable<float> PVPCO2_S{this, "PVPCO2_S", 44.959f};
        ModelVariable<float> PVPN2_S{this, "PVPN2_S", 530.028f};
        ModelVariable<float> PVPCO2SHIFT_S{this, "PVPCO2SHIFT_S", 0.0f};  // last shift input seen
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> PH{this, "PH", 7.4f};      // arterial pH
        ModelVariable<float> SAO2{this, "SAO2", 98.0f};  // %
        ModelVariable<float> SVO2{this, "SVO2", 90.0f};
        ModelVariable<float> PAPO2{this, "PAPO2", 104.5f};
        ModelVariable<float> PAPCO2{this, "PAPCO2", 40.1f};
        ModelVariable<float> PAPN2{this, "PAPN2", 575.0f};
        ModelVariable<float> PVPO2{this, "PVPO2", 42.7f};
        ModelVariable<float> PVPCO2{this, "PVPCO2", 44.9f};
        ModelVariable<float> PVPN2{this, "PVPN2", 530.0f};
        ModelVariable<float> CAPO2{this, "CAPO2", 0.194f};  // ml O2 / ml blood
        ModelVariable<float> SPO2PM{this, "SPO2PM", 98.0f};  // whole %; -99999 without signal
        ModelVariable<float> PLETHLINE{this, "PLETHLINE", 0.0f};  // -500 without signal
    };

    DRGModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_DRG; }
    const char* getName() override { return "DRG"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

private:
    void contentRecord(GasContentRecord* r, float pH) const;
};

// Factory entry (model type 9).
BaseModel* createDRGModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
