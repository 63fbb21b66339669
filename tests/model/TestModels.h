// Models written for the framework's tests and benchmarks. A BlockShapedModel has one float
// variable for every identifier of its type's output, state, parameter and input blocks (so
// it has the real block sizes), plus three free inputs IN_0..IN_2 for links. Phase A sets every
// output to 100 * position + the number of phase A runs; phase B sets every state to the
// number of phase B runs.
#pragma once

#include "BaseModel.h"
#include "DataIdentifier.h"
#include "ModelCatalog.h"
#include "ModelData.h"
#include "Models.h"

#include <memory>
#include <string>
#include <vector>

namespace testmodels {

using namespace com_kelmo::model;

class BlockShapedModel : public BaseModel {
public:
    BlockShapedModel(int type_, int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution), type(type_) {
        static const char* const NAMES[24] = {"UCV",   "CRBS", "CRECG", "CRRHY", "MOB",       "TCO",
                                              "RRWPC", "RRMPG", "PGE",  "DRG",   "DAG",       "PK",
                                              "LCWM",  "PDNMB", "PDCB", "PDCC",  "ICP",       "NEUROLOGY",
                                              "HEMODYN", "RGT", "ANS",  "MI",    "LA",        "CTG"};
        name = NAMES[type];
        fill(&outputGroup, &outputs, type);
        fill(&stateGroup, &states, 24 + type);
        fill(&parameterGroup, &parameters, 48 + type);
        fill(&inputGroup, &inputs, 72 + type);
        for (const char* extra : {"IN_0", "IN_1", "IN_2"}) {
            inputs.push_back(std::make_unique<ModelDataType<float>>(&inputGroup, extra));
        }
    }

    int getType() override { return type; }
    const char* getName() override { return name; }
    ModelDataGroup* getInputData() override { return &inputGroup; }
    ModelDataGroup* getOutputData() override { return &outputGroup; }
    ModelDataGroup* getStateData() override { return &stateGroup; }
    ModelDataGroup* getParameterData() override { return &parameterGroup; }

    void initialize() override {
        ++initializeCalls;
        BaseModel::initialize();
    }
    void computePhaseA() override {
        ++phaseACalls;
        for (size_t k = 0; k < outputs.size(); ++k) {
            outputs[k]->value = 100.0f * static_cast<float>(k) + static_cast<float>(phaseACalls);
        }
    }
    void computePhaseB() override {
        ++phaseBCalls;
        for (auto& s : states) {
            s->value = static_cast<float>(phaseBCalls);
        }
    }

    float in(const char* n) const { return valueOf(inputGroup, n); }
    float out(const char* n) const { return valueOf(outputGroup, n); }
    float state(const char* n) const { return valueOf(stateGroup, n); }
    float parameter(const char* n) const { return valueOf(parameterGroup, n); }
    size_t outputCount() const { return outputs.size(); }

    int initializeCalls = 0;
    int phaseACalls = 0;
    int phaseBCalls = 0;

private:
    using Vars = std::vector<std::unique_ptr<ModelDataType<float>>>;
    static void fill(ModelDataGroup* group, Vars* vars, int32_t block) {
        const DataBlockRow* row = getDataBlock(block);
        for (int32_t i = 0; row != nullptr && i < row->count; ++i) {
            DataIdentifier* id = getPatientIdentifier(0, row->first + i);
            if (id != nullptr) {
                vars->push_back(std::make_unique<ModelDataType<float>>(group, id->name));
            }
        }
    }
    static float valueOf(const ModelDataGroup& group, const char* n) {
        ModelData* d = group.findByName(n);
        float v = -12345.0f;
        if (d != nullptr) {
            d->getAsFloat(&v);
        }
        return v;
    }

    int type;
    const char* name;
    ModelDataGroup inputGroup, outputGroup, stateGroup, parameterGroup;
    Vars inputs, outputs, states, parameters;
};

template <int T>
BaseModel* createShaped(int32_t uid, const ModelExecutionSpec& execution) {
    return new BlockShapedModel(T, uid, execution);
}

// A catalog whose factory builds a BlockShapedModel for every type; wiring and model entries
// are left to the test.
inline ModelCatalog shapedCatalog() {
    ModelCatalog c{};
    [&]<int... T>(std::integer_sequence<int, T...>) {
        ((c.create[T] = &createShaped<T>), ...);
    }(std::make_integer_sequence<int, 24>{});
    return c;
}

}  // namespace testmodels
