// Neuromuscular block: once per breath, the degree of blockade (0..100), the kind of block and
// the factor by which the breathing pattern scales the tidal volume, from the twitch depression
// of the pharmacokinetic model and the effect-site levels of the patient's blocking drugs.
// Edrophonium and neostigmine reverse a shallow non-depolarising block; an instructor override of
// BLOCKADE (a non-NaN input) decides the tidal-volume factor. Model type 13.
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>
#include <limits>

struct DrugRecord;  // DrugTypes.h; the database layer fills it

namespace com_kelmo::model {

using ::DrugRecord;

// NMBTYPE values.
enum NeuromuscularBlockKind : int32_t {
    NMB_NONE = 0,
    NMB_DEPOLARISING = 1,     // succinylcholine only
    NMB_NON_DEPOLARISING = 2,
};

class PDNMBModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> CE_STHD0{this, "CE_STHD0", 0.0f};  // offset on the twitch depression, %
        ModelVariable<float> CE_STHD_MIN{this, "CE_STHD_MIN", 0.0f};
        ModelVariable<float> CE_STHD_MAX{this, "CE_STHD_MAX", 100.0f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> BASELINE_STHD{this, "BASELINE_STHD", 0.0f};  // twitch depression, %
        ModelVariable<float> EDROPHONIUM{this, "EDROPHONIUM", 0.0f};      // effect-site levels
        ModelVariable<float> NEOSTIGMINE{this, "NEOSTIGMINE", 0.0f};
        ModelVariable<float> BLOCKADE{this, "BLOCKADE", std::numeric_limits<float>::quiet_NaN()};  // forced
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> VTF{this, "VTF", 1.0f};            // tidal volume factor 0..1
        ModelVariable<float> BLOCKADE{this, "BLOCKADE", 0.0f};  // 0..100
        ModelVariable<int> NMBTYPE{this, "NMBTYPE", NMB_NONE};
    };

    PDNMBModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_PDNMB; }
    const char* getName() override { return "PDNMB"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    ParameterData parameterData;
    InputData inputData;
    OutputData outputData;
};

// What a drug record says about neuromuscular block: its potency (the twitch-depression effect
// coefficient, positive for blockers) and its threshold level.
float neuromuscularPotency(const DrugRecord& record);
float neuromuscularThreshold(const DrugRecord& record);

// Factory entry (model type 13).
BaseModel* createPDNMBModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
