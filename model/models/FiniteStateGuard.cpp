/*
 * Pairs pointers to a group's float variables with an array of saved values, matched by index, so
 * watch() must run first, then save(), then keep().
 */
#include "FiniteStateGuard.h"

#include "CSLog.h"

#include <cmath>

namespace com_kelmo::model {

void FiniteStateGuard::watch(ModelDataGroup* group) {
    if (group == nullptr) {
        return;
    }
    std::vector<ModelData*> all;
    group->listData(&all);
    for (ModelData* variable : all) {
        if (auto* f = dynamic_cast<ModelDataType<float>*>(variable)) {
            // The pointer is not owned, so the variable must outlive this guard.
            variables.push_back(f);
        }
    }
    // New slots start at 0, which keep() would put back without an earlier save().
    saved.resize(variables.size());
}

void FiniteStateGuard::save() {
    for (size_t i = 0; i < variables.size(); ++i) {
        saved[i] = variables[i]->value;
    }
}

int FiniteStateGuard::keep(const char* source) {
    int repaired = 0;
    for (size_t i = 0; i < variables.size(); ++i) {
        if (std::isfinite(variables[i]->value)) {
            continue;
        }
        if (!logged) {
            logged = true;
            CSLOG(CSLOG_WARNING, source) << "Non-finite value of " << variables[i]->getName()
                                         << " replaced by its previous value";
        }
        // Saved 2 and current NaN give 2 again; a finite 5 stays.
        variables[i]->value = saved[i];
        ++repaired;
    }
    return repaired;
}

}  // namespace com_kelmo::model
