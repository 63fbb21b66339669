// 12-lead ECG: every 12 ms the electrode potentials (left arm, right arm, left leg, one chest
// electrode), the twelve standard leads, the patient time (ms) and the heart rate measured from
// lead II. Plays the beat shapes of the beats the beat source announces, replaces them by
// filtered noise or a modulated sine pair for the fibrillation beat types, and overlays a
// decaying artefact after a defibrillation shock. Model type 2; potentials in the units of the
// beat shapes.
#pragma once

#include "BaseModel.h"
#include "ECGBeatAmplitude.h"
#include "ModelVariable.h"
#include "Models.h"
#include "PeakDetector.h"

#include <cstdint>

namespace com_kelmo::model {

class CRECGModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> MAX_DEFIB_LEAD_POT{this, "MAX_DEFIB_LEAD_POT", 166.0f};  // shock artefact peak
        // Fine (FF) and coarse (CF) fibrillation noise: t = A * t[-1] + B * t[-2] + C * gauss.
        ModelVariable<float> V_FFLEADLL_EFF_A{this, "V_FFLEADLL_EFF_A", 1.7372f};
        ModelVariable<float> V_FFLEADLL_EFF_B{this, "V_FFLEADLL_EFF_B", -0.81f};
        ModelVariable<float> V_FFLEADLL_EFF_C{this, "V_FFLEADLL_EFF_C", 0.8f};
        ModelVariable<float> V_CFLEADLL_EFF_A{this, "V_CFLEADLL_EFF_A", 1.6464f};
        ModelVariable<float> V_CFLEADLL_EFF_B{this, "V_CFLEADLL_EFF_B", -0.8102f};
        ModelVariable<float> V_CFLEADLL_EFF_C{this, "V_CFLEADLL_EFF_C", 4.25f};
        ModelVariable<float> DEFIB_CNT_THRESHOLD{this, "DEFIB_CNT_THRESHOLD", 166.0f};  // steps of decay
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> DEFIB{this, "DEFIB", 0.0f};  // positive while a shock is delivered
        ModelVariable<int> ABEAT{this, "ABEAT", 0};
        ModelVariable<int> VBEAT{this, "VBEAT", 7};
        ModelVariable<float> ABEATTIME{this, "ABEATTIME", 0.0f};
        ModelVariable<float> VBEATTIME{this, "VBEATTIME", -1.0f};
        ModelVariable<float> HR{this, "HR", 72.0f};  // beats/min
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> LPF0{this, "LPF0", 0.0f};  // noise two steps ago
        ModelVariable<float> LPF1{this, "LPF1", 0.0f};  // noise of the last step
        ModelVariable<int> DEFIBCOUNT{this, "DEFIBCOUNT", 0};  // 0 armed, 1.. decaying, -1 spent
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> ECGLA{this, "ECGLA", 0.0f};
        ModelVariable<float> ECGRA{this, "ECGRA", 0.0f};
        ModelVariable<float> ECGLL{this, "ECGLL", 0.0f};
        ModelVariable<float> ECGC{this, "ECGC", 0.0f};  // chest electrode at V5
        ModelVariable<float> ECGI{this, "ECGI", 0.0f};
        ModelVariable<float> ECGII{this, "ECGII", 0.0f};
        ModelVariable<float> ECGIII{this, "ECGIII", 0.0f};
        ModelVariable<float> ECGV1{this, "ECGV1", 0.0f};
        ModelVariable<float> ECGV2{this, "ECGV2", 0.0f};
        ModelVariable<float> ECGV3{this, "ECGV3", 0.0f};
        ModelVariable<float> ECGV4{this, "ECGV4", 0.0f};
        ModelVariable<float> ECGV5{this, "ECGV5", 0.0f};
        ModelVariable<float> ECGV6{this, "ECGV6", 0.0f};
        ModelVariable<float> ECGAVL{this, "ECGAVL", 0.0f};
        ModelVariable<float> ECGAVR{this, "ECGAVR", 0.0f};
        ModelVariable<float> ECGAVF{this, "ECGAVF", 0.0f};
        ModelVariable<float> PATIENTTIME{this, "PATIENTTIME", 0.0f};  // ms
        ModelVariable<float> HRPM{this, "HRPM", 72.0f};               // beats/min from lead II
    };

    CRECGModel(int32_t uid, const ModelExecutionSpec& execution);
    ~CRECGModel() override;

    int getType() override { return MODEL_CRECG; }
    const char* getName() override { return "CRECG"; }
    void initialize() override;
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

private:
    PeakDetector detector{};
    double patientTimeOriginMs = 0.0;  // PATIENTTIME = tickCount x 12 ms + this (see initialize)
    // Each chamber's beat is built into its own store; the pointers are null when the current
    // beat has no shape.
    BeatShapeStore atrialStore;
    BeatShapeStore ventricularStore;
    ECGBeatAmplitude* atrialShape = nullptr;
    ECGBeatAmplitude* ventricularShape = nullptr;
};

// Factory entry (model type 2).
BaseModel* createCRECGModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
