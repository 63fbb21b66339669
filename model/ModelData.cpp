/*
 * Registers model variables in a name-ordered map that holds bare pointers, so variables and their
 * name strings must outlive the group's lookups.
 */
#include "ModelData.h"

#include "CSLog.h"

namespace com_kelmo::model {

ModelData::ModelData(ModelDataGroup* group, const char* name_) : name(name_) {
    if (group != nullptr) {
        group->registerData(this);
    }
}

bool ModelData::bind(ModelDataGroup* group, const char* newName) {
    // Renaming would leave the group's map keyed by the old name.
    if (name != nullptr) {
        return false;
    }
    name = newName;
    if (group != nullptr) {
        group->registerData(this);
    }
    return true;
}

// Drops the map's entries only; the variables themselves are not deleted.
ModelDataGroup::~ModelDataGroup() { byName.clear(); }

void ModelDataGroup::registerData(ModelData* data) {
    if (data == nullptr || data->getName() == nullptr) {
        return;
    }
    const char* key = data->getName();
    // emplace leaves an existing entry alone, so a duplicate keeps its name but findByName returns
    // the first.
    if (!byName.emplace(key, data).second) {
        CSLOG(CSLOG_ERROR, "ModelDataGroup") << "Model Data ID already registered: " << key;
    }
}

ModelData* ModelDataGroup::findByName(const char* name) const {
    // The map's ordering calls strcmp, which must not receive null.
    if (name == nullptr) {
        return nullptr;
    }
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

void ModelDataGroup::listData(std::vector<ModelData*>* out) const {
    if (out == nullptr) {
        return;
    }
    for (const auto& entry : byName) {
        out->push_back(entry.second);
    }
}

}  // namespace com_kelmo::model
