// Cardiac rhythm: once per heart period, the rhythm code (0..69) and heart rate from the
// myocardial ischaemia index CII and the arterial CO2 tension; ischaemic beats count towards
// ventricular tachycardia and then fibrillation. Publishes the heart period HP (s), which paces
// the per-beat execution group 4. Model type 3; rates in beats/min, tensions in mmHg.
#pragma once

#include "BaseModel.h"
#include "ModelVariable.h"
#include "Models.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace com_kelmo::model {

class CRRHYModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<int> VTACHTHRESHOLD{this, "VTACHTHRESHOLD", 151};  // ischaemic beats of the tachycardia phase
        ModelVariable<int> VFIBTHRESHOLD{this, "VFIBTHRESHOLD", 151};    // beats of the second phase
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> CII{this, "CII", 1.81f};      // myocardial ischaemia index
        ModelVariable<float> PAPCO2{this, "PAPCO2", 40.1f}; // arterial CO2 tension, mmHg
        ModelVariable<float> THR{this, "THR", 70.0f};      // target heart rate, beats/min
        // Instructor overrides: NaN unless forced.
        ModelVariable<float> RHYTHM{this, "RHYTHM", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> HR{this, "HR", std::numeric_limits<float>::quiet_NaN()};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<int> TMVTACH{this, "TMVTACH", 0};  // ischaemic beats of the tachycardia phase
        ModelVariable<int> TMVFIB{this, "TMVFIB", 0};    // beats of the fibrillation phase
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<int> RHYTHM{this, "RHYTHM", 0};
        ModelVariable<float> MITRALREGURGE{this, "MITRALREGURGE", 0.0f};  // 0 .. 0.35
        ModelVariable<float> HR{this, "HR", 72.0f};                       // beats/min
        ModelVariable<float> HP{this, "HP", 0.8333333f};                  // s
    };

    CRRHYModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_CRRHY; }
    const char* getName() override { return "CRRHY"; }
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

// Fixed rate of a rhythm code (beats/min), or a value not above 0 when the rhythm follows THR.
float crrhyRhythmRate(int rhythm);

// Factory entry (model type 3).
BaseModel* createCRRHYModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
