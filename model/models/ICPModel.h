// Intracranial pressure: a lumped model of the cerebral circulation and the CSF space,
// integrated in 40 sub-steps of 3 ms per 120 ms tick. Pial arterial pressure and compliance with
// autoregulation and CO2 reactivity, capillary pressure, cerebral blood flow, cerebral venous
// pressure with a collapsible sinus outflow, CSF formation and absorption, and an intracranial
// compliance that falls as the pressure rises (elastance proportional to pressure). Inputs: MAP,
// PaCO2, head elevation, craniectomy, ICP catheter depth and one-shot fluid injection or removal.
// Model type 16; pressures mmHg, volumes ml, flows ml/s, times s.
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class ICPModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> RF{this, "RF", 2380.0f};      // CSF formation resistance, mmHg*s/ml
        ModelVariable<float> RPV{this, "RPV", 0.88f};      // capillaries -> cerebral veins
        ModelVariable<float> RLA{this, "RLA", 0.6f};       // large arteries
        ModelVariable<float> KR{this, "KR", 13100.0f};     // pial arterial resistance constant
        ModelVariable<float> DCPA1{this, "DCPA1", 2.87f};  // arterial compliance spans, ml/mmHg
        ModelVariable<float> DCPA2{this, "DCPA2", 0.164f};
        ModelVariable<float> CPAN{this, "CPAN", 0.205f};   // central arterial compliance, ml/mmHg
        ModelVariable<float> KVEN{this, "KVEN", 0.155f};   // venous compliance constant
        ModelVariable<float> PV1{this, "PV1", -2.5f};      // venous collapse offset, mmHg
        ModelVariable<float> PVS{this, "PVS", 6.0f};       // venous sinus pressure, mmHg
        ModelVariable<float> TAUT{this, "TAUT", 20.0f};    // autoregulation time constant, s
        ModelVariable<float> KMAP{this, "KMAP", 0.29f};    // mmHg per degree of head elevation
        ModelVariable<float> KPVS{this, "KPVS", 0.1121f};  // mmHg per degree of head elevation
        ModelVariable<float> QN{this, "QN", 12.5f};        // normal cerebral blood flow, ml/s
        ModelVariable<float> BCO2{this, "BCO2", 0.5f};     // CO2-reactivity sigmoid offset
        ModelVariable<float> KCO2{this, "KCO2", 15.0f};    // CO2-reactivity sigmoid slope
        ModelVariable<float> GAUT{this, "GAUT", 3.0f};     // autoregulation gain
        ModelVariable<float> GCO2{this, "GCO2", 8.0f};     // CO2-reactivity gain
        ModelVariable<float> RO{this, "RO", 526.3f};       // CSF absorption resistance, mmHg*s/ml
        ModelVariable<float> ICP_KE{this, "ICP_KE", 0.077f};  // intracranial elastance, 1/ml
        ModelVariable<float> RVS1{this, "RVS1", 0.366f};   // venous sinus outflow resistance
        ModelVariable<float> TCO2{this, "TCO2", 40.0f};    // CO2-reactivity time constant, s
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> GAUT_FACTOR{this, "GAUT_FACTOR", 1.0f};
        ModelVariable<float> GCO2_FACTOR{this, "GCO2_FACTOR", 1.0f};
        ModelVariable<float> RO_FACTOR{this, "RO_FACTOR", 1.0f};
        ModelVariable<float> KE_FACTOR{this, "KE_FACTOR", 1.0f};
        ModelVariable<float> RVS1_FACTOR{this, "RVS1_FACTOR", 1.0f};
        ModelVariable<float> TCO2_FACTOR{this, "TCO2_FACTOR", 1.0f};
        ModelVariable<float> PREGULATIONCO2{this, "PREGULATIONCO2", 40.0f};  // neutral PaCO2, mmHg
        ModelVariable<float> DEGELEVATIONHEAD{this, "DEGELEVATIONHEAD", 0.0f};  // degrees
        ModelVariable<float> HBF{this, "HBF", 0.0f};  // ml to inject (+) or remove (-), once per change
        ModelVariable<bool> CRANIECTOMY{this, "CRANIECTOMY", false};
        ModelVariable<int> ICPCATH{this, "ICPCATH", 1};  // 0: no ICP catheter
        ModelVariable<float> MAP{this, "MAP", 78.101f};     // mean arterial pressure, mmHg
        ModelVariable<float> PAPCO2{this, "PAPCO2", 40.1f};  // arterial CO2 tension, mmHg
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> PIC_S{this, "PIC_S", 9.4f};    // intracranial pressure
        ModelVariable<float> PPA_S{this, "PPA_S", 54.7f};   // pial arterial pressure
        ModelVariable<float> PV_S{this, "PV_S", 13.9f};     // cerebral venous pressure
        ModelVariable<float> XAUT_S{this, "XAUT_S", -0.03f};  // autoregulation activation
        ModelVariable<float> XCO2_S{this, "XCO2_S", 0.0f};    // CO2-reactivity activation
        ModelVariable<float> PCP_S{this, "PCP_S", 0.0f};      // cerebral perfusion pressure
        ModelVariable<float> HBF_S{this, "HBF_S", 0.0f};      // last fluid volume acted upon, ml
        ModelVariable<float> ELEV_ONSET_START_S{this, "ELEV_ONSET_START_S", 0.0f};  // s; 0: none
        ModelVariable<float> ELEV_DELTA_S{this, "ELEV_DELTA_S", 0.0f};  // degrees
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> INTRACRANIALP{this, "INTRACRANIALP", 8.0f};  // as the monitor reads it
        ModelVariable<bool> PUPIL{this, "PUPIL", false};
        ModelVariable<bool> EYE{this, "EYE", false};
        ModelVariable<float> CEREBRALPP{this, "CEREBRALPP", 0.0f};
    };

    ICPModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_ICP; }
    const char* getName() override { return "ICP"; }
    void initialize() override;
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

    uint8_t pupilFlag = 0;  // pupil sign of the last sub-step
    uint8_t eyeFlag = 0;    // eye sign of the last sub-step
    float lastElevation = 0.0f;      // head elevation last seen, degrees
    float previousElevation = 0.0f;  // elevation before the last change, degrees
    bool nonFiniteReported = false;  // a rejected step has been logged

private:
    // Model time (s) of the current sub-step.
    float modelTime(float dt) const;
};

// Factory entry (model type 16).
BaseModel* createICPModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
