// Anaesthetic agent uptake: follows N2O, isoflurane, sevoflurane, enflurane and halothane (agent
// index 0..4) through the arterial pool, the vessel-rich group, muscle, fat and the venous pool,
// as partial pressures. Blood leaving the lungs mixes the alveolar agent pressure with shunted
// venous blood; each tissue fills from the arterial pool with the capacity of its blood plus its
// tissue volume times the agent's tissue/blood partition; the venous pool collects the outflows.
// The blood/gas solubility acts only in the lungs (gas exchange model).
//
// Units: pressures mmHg, flows ml/s, volumes ml. Runs every 12 ms tick (model type 10).
#pragma once

#include "BaseModel.h"
#include "BloodGasContent.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class DAGModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> FGCAPG{this, "FGCAPG", 1.0f};  // metabolic shares: not read here
        ModelVariable<float> FGCVRG{this, "FGCVRG", 0.75f};
        ModelVariable<float> FGCMG{this, "FGCMG", 0.19f};
        ModelVariable<float> FGCFG{this, "FGCFG", 0.06f};
        ModelVariable<float> VTAPG{this, "VTAPG", 1.0f};  // not read
        ModelVariable<float> VTVRG{this, "VTVRG", 7500.0f};  // tissue volumes, ml
        ModelVariable<float> VTMG{this, "VTMG", 37500.0f};
        ModelVariable<float> VTFG{this, "VTFG", 15000.0f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> PEEP{this, "PEEP", 0.0f};  // mmHg, used within 0..25
        ModelVariable<float> SF{this, "SF", 0.02f};
        ModelVariable<float> PTOTAL{this, "PTOTAL", 760.0f};  // mmHg
        ModelVariable<float> FAP{this, "FAP", 83.3f};  // inflows, ml/s
        ModelVariable<float> FVR{this, "FVR", 62.5f};
        ModelVariable<float> FM{this, "FM", 15.8f};
        ModelVariable<float> FF{this, "FF", 5.0f};
        ModelVariable<float> FAPOUT{this, "FAPOUT", 0.0f};  // outflows into the venous pool, ml/s
        ModelVariable<float> FVROUT{this, "FVROUT", 62.5f};
        ModelVariable<float> FMOUT{this, "FMOUT", 15.8f};
        ModelVariable<float> FFOUT{this, "FFOUT", 5.0f};
        ModelVariable<float> VAP{this, "VAP", 1501.0f};  // blood volumes, ml
        ModelVariable<float> VVR{this, "VVR", 204.0633f};
        ModelVariable<float> VM{this, "VM", 51.0463f};
        ModelVariable<float> VF{this, "VF", 16.3615f};
        ModelVariable<float> VVP{this, "VVP", 3269.0f};
        ModelVariable<float> PAN2O{this, "PAN2O", 0.0f};  // alveolar agent pressures, mmHg
        ModelVariable<float> PAISO{this, "PAISO", 0.0f};
        ModelVariable<float> PASEVO{this, "PASEVO", 0.0f};
        ModelVariable<float> PAENFL{this, "PAENFL", 0.0f};
        ModelVariable<float> PAHALO{this, "PAHALO", 0.0f};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> PAPN2O_S{this, "PAPN2O_S", 0.0f};  // N2O in AP, VR, M, F
        ModelVariable<float> PVRN2O{this, "PVRN2O", 0.0f};
        ModelVariable<float> PMN2O{this, "PMN2O", 0.0f};
        ModelVariable<float> PFN2O{this, "PFN2O", 0.0f};
        ModelVariable<float> PAPISOFLURANE_S{this, "PAPISOFLURANE_S", 0.0f};
        ModelVariable<float> PVRISOFLURANE{this, "PVRISOFLURANE", 0.0f};
        ModelVariable<float> PMISOFLURANE{this, "PMISOFLURANE", 0.0f};
        ModelVariable<float> PFISOFLURANE{this, "PFISOFLURANE", 0.0f};
        ModelVariable<float> PAPSEVOFLURANE_S{this, "PAPSEVOFLURANE_S", 0.0f};
        ModelVariable<float> PVRSEVOFLURANE{this, "PVRSEVOFLURANE", 0.0f};
        ModelVariable<float> PMSEVOFLURANE{this, "PMSEVOFLURANE", 0.0f};
        ModelVariable<float> PFSEVOFLURANE{this, "PFSEVOFLURANE", 0.0f};
        ModelVariable<float> PAPENFLURANE_S{this, "PAPENFLURANE_S", 0.0f};
        ModelVariable<float> PVRENFLURANE{this, "PVRENFLURANE", 0.0f};
        ModelVariable<float> PMENFLURANE{this, "PMENFLURANE", 0.0f};
        ModelVariable<float> PFENFLURANE{this, "PFENFLURANE", 0.0f};
        ModelVariable<float> PAPHALOTHANE_S{this, "PAPHALOTHANE_S", 0.0f};
        ModelVariable<float> PVRHALOTHANE{this, "PVRHALOTHANE", 0.0f};
        ModelVariable<float> PMHALOTHANE{this, "PMHALOTHANE", 0.0f};
        ModelVariable<float> PFHALOTHANE{this, "PFHALOTHANE", 0.0f};
        ModelVariable<float> PVPN2O_S{this, "PVPN2O_S", 0.0f};  // venous pool
        ModelVariable<float> PVPISOFLURANE_S{this, "PVPISOFLURANE_S", 0.0f};
        ModelVariable<float> PVPSEVOFLURANE_S{this, "PVPSEVOFLURANE_S", 0.0f};
        ModelVariable<float> PVPENFLURANE_S{this, "PVPENFLURANE_S", 0.0f};
        ModelVariable<float> PVPHALOTHANE_S{this, "PVPHALOTHANE_S", 0.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> PAPN2O{this, "PAPN2O", 0.0f};  // arterial
        ModelVariable<float> PAPISOFLURANE{this, "PAPISOFLURANE", 0.0f};
        ModelVariable<float> PAPSEVOFLURANE{this, "PAPSEVOFLURANE", 0.0f};
        ModelVariable<float> PAPENFLURANE{this, "PAPENFLURANE", 0.0f};
        ModelVariable<float> PAPHALOTHANE{this, "PAPHALOTHANE", 0.0f};
        ModelVariable<float> PVPN2O{this, "PVPN2O", 0.0f};  // mixed venous
        ModelVariable<float> PVPISOFLURANE{this, "PVPISOFLURANE", 0.0f};
        ModelVariable<float> PVPSEVOFLURANE{this, "PVPSEVOFLURANE", 0.0f};
        ModelVariable<float> PVPENFLURANE{this, "PVPENFLURANE", 0.0f};
        ModelVariable<float> PVPHALOTHANE{this, "PVPHALOTHANE", 0.0f};
        ModelVariable<float> PAAATOTAL{this, "PAAATOTAL", 0.0f};  // sum of the alveolar agents
    };

    DAGModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_DAG; }
    const char* getName() override { return "DAG"; }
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

    // The five compartment states of one agent.
    struct AgentStates {
        float* arterial;
        float* vesselRich;
        float* muscle;
        float* fat;
        float* venous;
    };
    AgentStates agentStates(int32_t agent);
};

// Factory entry (model type 10).
BaseModel* createDAGModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
