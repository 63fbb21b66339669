// Breathing pattern controller: once per breath, the rate, tidal volume, inspiratory and
// expiratory times and peak muscle pressure of the next breath. The ventilation demand comes
// from the breathing drive model (minute ventilation DVE and the ratio TidalVolOverFreq), scaled
// by the instructor factors and the neuromuscular block's tidal-volume factor; instructor
// overrides of rate (FN) and tidal volume (VTN) arrive as non-NaN inputs. Arrest rhythms and PEA
// stop breathing. RRATE (s) paces the execution group this model runs in, and the breath
// counter RRCLK starts each breath of the muscle pressure generator.
// Model type 6; rates in breaths/min, volumes ml, times s, pressures mmHg.
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>
#include <limits>

namespace com_kelmo::model {

class RRWPCModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> KPMUS{this, "KPMUS", 0.0126f};  // peak muscle pressure per ml, mmHg/ml
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> FRR{this, "FRR", 1.0f};      // rate factor
        ModelVariable<float> FVT{this, "FVT", 1.0f};      // tidal volume factor
        ModelVariable<float> FVTRR{this, "FVTRR", 1.0f};  // factor on both (used above 0.01)
        ModelVariable<float> ITOE{this, "ITOE", 2.0f};    // expiratory / inspiratory time
        ModelVariable<int> RHYTHM{this, "RHYTHM", 0};     // rhythm code
        ModelVariable<float> VTF{this, "VTF", 1.0f};      // neuromuscular block factor, 0..1
        ModelVariable<float> DVE{this, "DVE", 5500.0f};   // minute ventilation demand, ml/min
        ModelVariable<float> TidalVolOverFreq{this, "TidalVolOverFreq", 45.45f};
        ModelVariable<float> FN{this, "FN", std::numeric_limits<float>::quiet_NaN()};    // forced rate
        ModelVariable<float> VTN{this, "VTN", std::numeric_limits<float>::quiet_NaN()};  // forced volume
        ModelVariable<bool> PEA{this, "PEA", false};  // pulseless electrical activity
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> FN{this, "FN", 10.0f};       // computed rate, breaths/min
        ModelVariable<float> RRATE{this, "RRATE", 6.0f};  // breath period, s
        ModelVariable<float> VTN{this, "VTN", 500.0f};    // computed tidal volume, ml
        ModelVariable<float> TIN{this, "TIN", 2.099f};    // inspiratory time, s
        ModelVariable<float> TEN{this, "TEN", 2.901f};    // expiratory time, s
        ModelVariable<float> PMUSN{this, "PMUSN", 5.7f};  // peak muscle pressure, mmHg
        ModelVariable<bool> APNEA{this, "APNEA", false};
        ModelVariable<int> RRCLK{this, "RRCLK", -1};  // breath counter 0..511
    };

    RRWPCModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_RRWPC; }
    const char* getName() override { return "RRWPC"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    ParameterData parameterData;
    InputData inputData;
    OutputData outputData;
};

// Rhythm codes in which the heart pumps nothing, so the patient does not breathe.
bool isArrestRhythm(int rhythm);

// Factory entry (model type 6).
BaseModel* createRRWPCModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
