// TCOModel: thermodilution cardiac output (model type 5, "TCO"). Cold injectate enters the
// right atrium at flow FTH; two well-mixed compartments (right atrium, pulmonary artery) carry
// the temperature change downstream with the cardiac output, and the thermistor reading TB mixes
// the pulmonary-artery temperature with the arterial one. Temperatures in deg C, flows in ml/s,
// volumes in ml; one step of 0.12 s per 120 ms tick.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class TCOModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> F1{this, "F1", 1.8f};   // CO to the flow through the compartments
        ModelVariable<float> F2{this, "F2", 0.45f};  // share of the PA deviation at the thermistor
        ModelVariable<float> TI{this, "TI", 20.0f};  // injectate temperature
        ModelVariable<float> VRACONST{this, "VRACONST", 180.0f};  // mixing volumes
        ModelVariable<float> VPACONST{this, "VPACONST", 180.0f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> FTH{this, "FTH", 0.0f};                  // injectate flow
        ModelVariable<float> CODETERMINE{this, "CODETERMINE", 0.0f};  // linked, not used
        ModelVariable<float> TA{this, "TA", 37.0f};                   // arterial temperature
        ModelVariable<float> CO{this, "CO", 96.083f};                 // cardiac output
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> TRA{this, "TRA", 37.0f};
        ModelVariable<float> TPA{this, "TPA", 37.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> TB{this, "TB", 37.0f};
    };

    TCOModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_TCO; }
    const char* getName() override { return "TCO"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    // TB = TA + (TPA - TA) F2.
    void computePhaseA() override;
    void computePhaseB() override;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

private:
    FiniteStateGuard stateGuard;
};

// Factory entry (model type 5).
BaseModel* createTCOModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
