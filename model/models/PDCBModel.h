// Breathing drive pharmacodynamics: once per breath, the minute ventilation the patient wants
// (DVE, ml/min) from the arterial O2 and CO2 tensions measured against the instructor set
// points, scaled by the drug effects of the pharmacokinetic model, and the ratio of tidal volume
// to rate (TidalVolOverFreq, ml per breath/min). Model type 14; tensions in mmHg.
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class PDCBModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> CV_PAPO2_MIN{this, "CV_PAPO2_MIN", 20.0f};  // mmHg
        ModelVariable<float> CV_PAPCO2_MIN{this, "CV_PAPCO2_MIN", 20.0f};
        ModelVariable<float> CV_PAPCO2_MAX{this, "CV_PAPCO2_MAX", 70.0f};
        ModelVariable<float> CE_DVE0{this, "CE_DVE0", 5500.0f};  // baseline ventilation, ml/min
        ModelVariable<float> CE_VTOVRF0{this, "CE_VTOVRF0", 45.45f};
        ModelVariable<float> D_DVE_PAPO2_0{this, "D_DVE_PAPO2_0", -840.0f};   // ml/min per mmHg
        ModelVariable<float> D_DVE_PAPCO2_0{this, "D_DVE_PAPCO2_0", 1680.0f};  // ml/min per mmHg
        ModelVariable<float> CE_DVE_MIN{this, "CE_DVE_MIN", 0.0f};
        ModelVariable<float> CE_DVE_MAX{this, "CE_DVE_MAX", 80000.0f};
        ModelVariable<float> CE_VTOVRF_MIN{this, "CE_VTOVRF_MIN", 0.0f};
        ModelVariable<float> CE_VTOVRF_MAX{this, "CE_VTOVRF_MAX", 1000.0f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> FRESPGAIN{this, "FRESPGAIN", 1.0f};  // instructor gain factor
        ModelVariable<float> CO2SP{this, "CO2SP", 40.0f};         // CO2 set point, mmHg
        ModelVariable<float> O2SP{this, "O2SP", 100.0f};          // O2 set point, mmHg
        ModelVariable<float> PAPO2{this, "PAPO2", 104.5f};        // arterial tensions, mmHg
        ModelVariable<float> PAPCO2{this, "PAPCO2", 40.1f};
        ModelVariable<float> BASELINE_DVE{this, "BASELINE_DVE", 0.0f};  // drug effects
        ModelVariable<float> BASELINE_VTOVRF{this, "BASELINE_VTOVRF", 0.0f};
        ModelVariable<float> POTENCY_RESP_DVE{this, "POTENCY_RESP_DVE", 0.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> DVE{this, "DVE", 5500.0f};  // ml/min
        ModelVariable<float> TidalVolOverFreq{this, "TidalVolOverFreq", 45.45f};
    };

    PDCBModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_PDCB; }
    const char* getName() override { return "PDCB"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    ParameterData parameterData;
    InputData inputData;
    OutputData outputData;
};

// Factory entry (model type 14).
BaseModel* createPDCBModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
