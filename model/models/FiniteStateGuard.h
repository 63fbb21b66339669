// Keeps a model's float variables finite: save() before a step (a model with sub-steps saves
// once per tick), keep() after it puts back the saved value of every variable that came out NaN
// or infinite, so a saved patient never carries
// one. The first repair of a guard logs one WARNING line naming the variable; later repairs are
// silent (a model stuck on a bad input would otherwise log 2000 lines a second).
#pragma once

#include "ModelData.h"

#include <vector>

namespace com_kelmo::model {

class FiniteStateGuard {
public:
    // Watches the float variables of the group (int and bool ones cannot hold NaN).
    void watch(ModelDataGroup* group);
    void save();
    // Returns the number of values put back. source: the model's name for the log line.
    int keep(const char* source);
    bool hasRepaired() const { return logged; }

private:
    std::vector<ModelDataType<float>*> variables;
    std::vector<float> saved;
    bool logged = false;
};

}  // namespace com_kelmo::model
