// A model variable declared with its initial value, so a model's data groups read as the table
// of its identifiers: `ModelVariable<float> KE{this, "KE", 4.0f};` registers KE in the group
// being constructed and starts it at 4. The initial values equal the patient block's defaults;
// initialize() later loads the patient's own values over them.
#pragma once

#include "ModelData.h"

namespace com_kelmo::model {

template <typename T>
class ModelVariable : public ModelDataType<T> {
public:
    ModelVariable(ModelDataGroup* group, const char* name, T initial) : ModelDataType<T>(group, name) {
        this->value = initial;
    }
};

}  // namespace com_kelmo::model
