// Neurological eye signs: the pupil diameters, narrowed by morphine, and whether the eyes
// blink, which stops with hypoxaemia, deep neuromuscular block or too little ventilation.
// Runs every 120 ms (model type 17); no states.
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class NEUROLOGYModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> EYESPO2{this, "EYESPO2", 75.0f};  // lowest SAO2 at which the eyes blink, %
        ModelVariable<float> EYEVT{this, "EYEVT", 1500.0f};    // lowest FN x VTN, ml/min
        ModelVariable<float> EYENMB{this, "EYENMB", 30.0f};    // highest BLOCKADE, %
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<int> PUPILDIAMODEL{this, "PUPILDIAMODEL", 0};  // 2: the model sets the pupil
        ModelVariable<int> PUPILDIAMODER{this, "PUPILDIAMODER", 0};
        ModelVariable<float> FN{this, "FN", 10.0f};      // breaths/min
        ModelVariable<float> VTN{this, "VTN", 500.0f};   // ml
        ModelVariable<float> SAO2{this, "SAO2", 98.0f};  // %
        ModelVariable<float> BLOCKADE{this, "BLOCKADE", 0.0f};  // %
        ModelVariable<float> MORPHINEC{this, "MORPHINEC", 0.0f};  // normalised effect-site level
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> EYESPDL{this, "EYESPDL", 4.7f};  // pupil diameters, mm
        ModelVariable<float> EYESPDR{this, "EYESPDR", 4.7f};
        ModelVariable<int> EYESBML{this, "EYESBML", 1};  // 1 blinks
        ModelVariable<int> EYESBMR{this, "EYESBMR", 1};
    };

    NEUROLOGYModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_NEUROLOGY; }
    const char* getName() override { return "NEUROLOGY"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    ParameterData parameterData;
    InputData inputData;
    OutputData outputData;
};

// Pupil diameter (mm) at a morphine level m: 4.7 - 1.9 m^4.5 / (0.06666667^4.5 + m^4.5); 4.7
// for m <= 0.
float morphinePupilDiameter(float morphine);

// Factory entry (model type 17).
BaseModel* createNEUROLOGYModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
