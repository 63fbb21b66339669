// PDCCModel: cardiovascular control (model type 15, "PDCC"). Once per heart beat it sets the
// five effectors that drive the circulation - target heart rate THR (1/min), ventricular
// contractility CONT, systemic arterial resistance SART (mmHg*min/l), total venous unstressed
// volume VUV (ml) and pulmonary arterial resistance PART (mmHg*min/l) - from their resting
// values, the drug effects on each, the baroreflex (mean arterial pressure away from its set
// point) and the chemoreflex (arterial O2 below and CO2 away from their set points), and counts
// the beats in HRCLK, by which the circulation recognises a new beat.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class PDCCModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        // Resting effector values.
        ModelVariable<float> CE_HR0{this, "CE_HR0", 72.0f};
        ModelVariable<float> CE_CONT0{this, "CE_CONT0", 13.8f};
        ModelVariable<float> CE_SART0{this, "CE_SART0", 12.3f};
        ModelVariable<float> CE_VUV0{this, "CE_VUV0", 2190.0f};
        ModelVariable<float> CE_PART0{this, "CE_PART0", 1.47f};
        // Sensitivities to the MAP, PaO2 and PaCO2 errors (effector unit per mmHg).
        ModelVariable<float> D_HR_MAP_0{this, "D_HR_MAP_0", -1.9f};
        ModelVariable<float> D_HR_PAPO2_0{this, "D_HR_PAPO2_0", -0.5f};
        ModelVariable<float> D_HR_PAPCO2_0{this, "D_HR_PAPCO2_0", 0.0f};
        ModelVariable<float> D_CONT_MAP_0{this, "D_CONT_MAP_0", -0.038f};
        ModelVariable<float> D_CONT_PAPO2_0{this, "D_CONT_PAPO2_0", 0.0f};
        ModelVariable<float> D_CONT_PAPCO2_0{this, "D_CONT_PAPCO2_0", 0.0f};
        ModelVariable<float> D_SART_MAP_0{this, "D_SART_MAP_0", -0.15f};
        ModelVariable<float> D_SART_PAPO2_0{this, "D_SART_PAPO2_0", 0.0f};
        ModelVariable<float> D_SART_PAPCO2_0{this, "D_SART_PAPCO2_0", 0.0f};
        ModelVariable<float> D_VUV_MAP_0{this, "D_VUV_MAP_0", 28.0f};
        ModelVariable<float> D_VUV_PAPO2_0{this, "D_VUV_PAPO2_0", 0.0f};
        ModelVariable<float> D_VUV_PAPCO2_0{this, "D_VUV_PAPCO2_0", 0.0f};
        ModelVariable<float> D_PART_MAP_0{this, "D_PART_MAP_0", 0.0f};  // not used: PART has no reflex
        ModelVariable<float> D_PART_PAPO2_0{this, "D_PART_PAPO2_0", 0.0f};
        ModelVariable<float> D_PART_PAPCO2_0{this, "D_PART_PAPCO2_0", 0.0f};
        // Reference values (only CV_MAP0 is used) and limits of the sensed values, mmHg.
        ModelVariable<float> CV_MAP0{this, "CV_MAP0", 92.15f};
        ModelVariable<float> CV_PAPO20{this, "CV_PAPO20", 100.0f};
        ModelVariable<float> CV_PAPCO20{this, "CV_PAPCO20", 40.0f};
        ModelVariable<float> CV_MAP_MIN{this, "CV_MAP_MIN", 72.15f};
        ModelVariable<float> CV_PAPO2_MIN{this, "CV_PAPO2_MIN", 20.0f};
        ModelVariable<float> CV_PAPCO2_MIN{this, "CV_PAPCO2_MIN", 20.0f};
        ModelVariable<float> CV_MAP_MAX{this, "CV_MAP_MAX", 112.15f};
        ModelVariable<float> CV_PAPO2_MAX{this, "CV_PAPO2_MAX", 100.0f};  // not used
        ModelVariable<float> CV_PAPCO2_MAX{this, "CV_PAPCO2_MAX", 70.0f};
        // Effector limits.
        ModelVariable<float> CE_HR_MIN{this, "CE_HR_MIN", 20.0f};
        ModelVariable<float> CE_CONT_MIN{this, "CE_CONT_MIN", 0.0f};
        ModelVariable<float> CE_SART_MIN{this, "CE_SART_MIN", 1.0f};
        ModelVariable<float> CE_VUV_MIN{this, "CE_VUV_MIN", 500.0f};
        ModelVariable<float> CE_PART_MIN{this, "CE_PART_MIN", 0.4f};
        ModelVariable<float> CE_HR_MAX{this, "CE_HR_MAX", 180.0f};
        ModelVariable<float> CE_CONT_MAX{this, "CE_CONT_MAX", 20.0f};
        ModelVariable<float> CE_SART_MAX{this, "CE_SART_MAX", 40.0f};
        ModelVariable<float> CE_VUV_MAX{this, "CE_VUV_MAX", 5000.0f};
        ModelVariable<float> CE_PART_MAX{this, "CE_PART_MAX", 5.0f};
    };
    class InputData : public ModelDataGroup {
    public:
        // Baroreflex gain factors: overall, cardiac (HR, CONT), peripheral (SART, VUV).
        ModelVariable<float> FBARGAINALL{this, "FBARGAINALL", 1.0f};
        ModelVariable<float> FBARGAINCARDIAC{this, "FBARGAINCARDIAC", 1.0f};
        ModelVariable<float> FBARGAINPERIPHERAL{this, "FBARGAINPERIPHERAL", 1.0f};
        // Instructor factors on the resting HR, CONT, SART, VUV, PART.
        ModelVariable<float> FHR{this, "FHR", 1.0f};
        ModelVariable<float> FCONT{this, "FCONT", 1.0f};
        ModelVariable<float> FSVR{this, "FSVR", 1.0f};
        ModelVariable<float> FUV{this, "FUV", 1.0f};
        ModelVariable<float> FPVR{this, "FPVR", 1.0f};
        ModelVariable<float> PBRMIN{this, "PBRMIN", 72.0f};  // baroreflex operating range, mmHg
        ModelVariable<float> PBRMAX{this, "PBRMAX", 112.0f};
        ModelVariable<float> FRESPGAIN{this, "FRESPGAIN", 1.0f};  // chemoreflex gain factor
        ModelVariable<float> CO2SP{this, "CO2SP", 40.0f};         // set points, mmHg
        ModelVariable<float> O2SP{this, "O2SP", 100.0f};
        ModelVariable<float> MAP{this, "MAP", 78.101f};
        ModelVariable<float> PAPO2{this, "PAPO2", 104.5f};
        ModelVariable<float> PAPCO2{this, "PAPCO2", 40.1f};
        // Fractional drug effects on the resting values, the baroreflex and the chemoreflex gains.
        ModelVariable<float> BASELINE_HR{this, "BASELINE_HR", 0.0f};
        ModelVariable<float> BASELINE_CONT{this, "BASELINE_CONT", 0.0f};
        ModelVariable<float> BASELINE_SART{this, "BASELINE_SART", 0.0f};
        ModelVariable<float> BASELINE_VUV{this, "BASELINE_VUV", 0.0f};
        ModelVariable<float> BASELINE_PART{this, "BASELINE_PART", 0.0f};
        ModelVariable<float> POTENCY_CR_HR{this, "POTENCY_CR_HR", 0.0f};
        ModelVariable<float> POTENCY_CR_CONT{this, "POTENCY_CR_CONT", 0.0f};
        ModelVariable<float> POTENCY_CR_SART{this, "POTENCY_CR_SART", 0.0f};
        ModelVariable<float> POTENCY_CR_VUV{this, "POTENCY_CR_VUV", 0.0f};
        ModelVariable<float> POTENCY_CR_PART{this, "POTENCY_CR_PART", 0.0f};
        ModelVariable<float> POTENCY_RESP_HR{this, "POTENCY_RESP_HR", 0.0f};
        ModelVariable<float> POTENCY_RESP_CONT{this, "POTENCY_RESP_CONT", 0.0f};
        ModelVariable<float> POTENCY_RESP_SART{this, "POTENCY_RESP_SART", 0.0f};
        ModelVariable<float> POTENCY_RESP_VUV{this, "POTENCY_RESP_VUV", 0.0f};
        ModelVariable<float> POTENCY_RESP_PART{this, "POTENCY_RESP_PART", 0.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> THR{this, "THR", 72.0f};
        ModelVariable<float> CONT{this, "CONT", 13.8f};
        ModelVariable<float> SART{this, "SART", 13.3f};
        ModelVariable<float> VUV{this, "VUV", 2190.0f};
        ModelVariable<float> PART{this, "PART", 1.47f};
        ModelVariable<int> HRCLK{this, "HRCLK", -1};  // beat counter 0..511
    };

    PDCCModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_PDCC; }
    const char* getName() override { return "PDCC"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    // Construction order: parameters, inputs, outputs.
    ParameterData parameterData;
    InputData inputData;
    OutputData outputData;

private:
    FiniteStateGuard outputGuard;  // the effectors are this model's only memory
};

// Factory entry (model type 15).
BaseModel* createPDCCModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
