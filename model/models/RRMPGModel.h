// Respiratory muscle pressure generator: the pressure the breathing muscles apply within one
// breath, a linear rise to the breath's peak during inspiration and an exponential decay during
// expiration. The breathing pattern controller sets the peak and the two durations once per
// breath and advances its breath counter RRCLK; a new counter value restarts the breath timer.
// Runs every 12 ms tick (model type 7); pressures in mmHg, times in s.
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class RRMPGModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> KE{this, "KE", 4.0f};  // expiratory decay, per expiratory duration
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> TIN{this, "TIN", 2.099f};    // inspiratory time, s
        ModelVariable<float> TEN{this, "TEN", 2.901f};    // expiratory time, s
        ModelVariable<float> PMUSN{this, "PMUSN", 5.7f};  // peak muscle pressure, mmHg
        ModelVariable<int> RRCLK{this, "RRCLK", -1};      // breath counter of the pattern controller
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> TR{this, "TR", 0.0f};     // time since the breath started, s
        ModelVariable<int> RRCLK_S{this, "RRCLK_S", 0};  // counter of the breath in progress
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> PMUS{this, "PMUS", 5.7f};  // respiratory muscle pressure, mmHg
    };

    RRMPGModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_RRMPG; }
    const char* getName() override { return "RRMPG"; }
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
};

// Factory entry (model type 7): the new model, or null when it cannot be allocated.
BaseModel* createRRMPGModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
