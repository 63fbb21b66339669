// MOBModel: myocardial oxygen balance (model type 4, "MOB"). Once per heart beat it updates the
// ischaemia index CII: a smoothed ratio of coronary oxygen supply (arterial O2 content x coronary
// perfusion pressure x diastolic time) to cardiac work (cardiac output x mean arterial pressure),
// lowered for a mean arterial pressure outside its normal band and raised by five antiarrhythmic
// drugs. A high index is a well-supplied heart; the rhythm model turns a falling one into
// ischaemic rhythms.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class MOBModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> HPMIN{this, "HPMIN", 0.5f};  // s: at and below, systole lasts TVSMIN
        ModelVariable<float> HPMAX{this, "HPMAX", 1.5f};  // s: at and above, TVSMAX
        ModelVariable<float> TVSMIN{this, "TVSMIN", 0.285f};  // s
        ModelVariable<float> TVSMAX{this, "TVSMAX", 0.47f};   // s
        ModelVariable<float> DO2MIN{this, "DO2MIN", 2500.0f};  // floor of the work term
        ModelVariable<float> MAPMIN{this, "MAPMIN", 70.0f};    // neutral MAP band, mmHg
        ModelVariable<float> MAPMAX{this, "MAPMAX", 140.0f};
        ModelVariable<float> FPS{this, "FPS", 0.1f};  // penalty per mmHg outside the band
        ModelVariable<float> NI{this, "NI", 3194.0f};  // scale of the index
        ModelVariable<float> P_MOB_CII_MIN{this, "P_MOB_CII_MIN", 0.1f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> CIISENS{this, "CIISENS", 0.45f};  // sensitivity (divides the index)
        ModelVariable<float> CIIAVG{this, "CIIAVG", 0.99f};    // smoothing weight of the old value
        ModelVariable<float> DCOPP{this, "DCOPP", 74.0495f};   // diastolic coronary perfusion, mmHg
        ModelVariable<float> CO{this, "CO", 96.083f};          // ml/s
        ModelVariable<float> MAP{this, "MAP", 78.101f};        // mmHg
        ModelVariable<float> CAPO2{this, "CAPO2", 0.194f};     // arterial O2, ml/ml
        ModelVariable<float> HR{this, "HR", 72.0f};            // 1/min
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> CII_S{this, "CII_S", 1.81f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> CII{this, "CII", 1.81f};
    };

    MOBModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_MOB; }
    const char* getName() override { return "MOB"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override { outputData.CII.value = stateData.CII_S.value; }
    void computePhaseB() override;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

private:
    FiniteStateGuard stateGuard;
};

// Antiarrhythmic drugs raising the index: U = (1 + sum level / divisor) x raw index, with the
// effect-site level of each.
struct MobDrugRow {
    const char* name;
    float divisor;
};
extern const MobDrugRow MOB_DRUG_TABLE[5];

// Factory entry (model type 4).
BaseModel* createMOBModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
