// MIModel: oxygen balance of the fetal heart (model type 21, "MI"; maternal-fetal patients only,
// 12 ms). Once per fetal beat it averages the ratio of the coronary O2 supply (mean coronary
// inflow x left-heart O2 content) to the O2 demand of the left ventricle (pressure-volume area,
// contractility and a basal term, per minute) into the index MII. When the index falls to
// P_MI_CII_MIN, BASECONT_F drops from 1 to 0 and the fetal heart stops; it does not restart by
// itself, as every later beat (reported at a rate of 0) lowers the index further.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class MIModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> VLVU_HEMO_F{this, "VLVU_HEMO_F", -3.0f};  // ml
        ModelVariable<float> LVW_F{this, "LVW_F", 0.237f};   // left ventricular weight
        ModelVariable<float> TVW_F{this, "TVW_F", 0.316f};   // total ventricular weight
        ModelVariable<float> FCONSO2PVA_F{this, "FCONSO2PVA_F", 1.8e-05f};
        ModelVariable<float> COEFFSEN_F{this, "COEFFSEN_F", 0.0024f};
        ModelVariable<float> COEFFBASM_F{this, "COEFFBASM_F", 0.014f};
        ModelVariable<float> CIIAVG_F{this, "CIIAVG_F", 0.996f};  // weight of the old index
        ModelVariable<float> P_MI_CII_MIN{this, "P_MI_CII_MIN", 0.1f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> VLVES_F{this, "VLVES_F", 2.03f};  // ml, last beat
        ModelVariable<float> VLVED_F{this, "VLVED_F", 6.51f};
        ModelVariable<float> MFMYOIN_F{this, "MFMYOIN_F", 0.72f};  // ml/s
        ModelVariable<float> CLHO2_F{this, "CLHO2_F", 0.132f};     // ml O2 per ml
        ModelVariable<float> HR_F{this, "HR_F", 140.0f};           // beats/min
        ModelVariable<float> ELVMAX_F{this, "ELVMAX_F", 12.0f};
        ModelVariable<int> HRSYNC_F{this, "HRSYNC_F", 0};
        ModelVariable<bool> BABY_DELIVERED{this, "BABY_DELIVERED", false};
        ModelVariable<bool> PATIENT_IN_POSTPARTUM{this, "PATIENT_IN_POSTPARTUM", false};
        ModelVariable<int> DELIVERY_TYPE{this, "DELIVERY_TYPE", 0};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> MII{this, "MII", 1.72f};
        ModelVariable<int> MI_HRSYNC_S{this, "MI_HRSYNC_S", 0};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> BASECONT_F{this, "BASECONT_F", 1.0f};
    };

    MIModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_MI; }
    const char* getName() override { return "MI"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    bool fetusActive() const;
    // Supply-to-demand ratio of one beat (0 when the demand is 0).
    float beatRatio() const;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

private:
    FiniteStateGuard stateGuard;
};

// Factory entry (model type 21).
BaseModel* createMIModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
