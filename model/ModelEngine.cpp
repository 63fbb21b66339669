/*
 * Builds the models, execution groups and input links of one patient and computes them tick by
 * tick. buildModels hands the engine to the catalog's wiring, which calls back into registerModel,
 * the connect methods and the group methods; a model has to be registered before the links and
 * variable groups that name its uid. Each runTick works under the patient mutex: it serves a
 * pending reinitialisation, imports exchange data, runs phase A of the due models, then their
 * phase B, then leftover sub-steps, and advances the groups after unlocking. A registration clears
 * groupsResolved, which makes the next tick rebuild the lists it indexes.
 */
#include "ModelEngine.h"

#include "CSLog.h"
#include "DataIdentifier.h"
#include "PatientPhysiology.h"

#include <atomic>
#include <cstring>
#include <set>
#include <string>

namespace com_kelmo::model {

namespace {

const char* const kModelEngineSource = "ModelEngine";

std::atomic<const ModelCatalog*> installedCatalog{nullptr};

}  // namespace

// An engine reads this pointer once, in its constructor, so a later call affects only engines
// built after it. The catalog is not owned and has to outlive the engines that use it.
void setModelCatalog(const ModelCatalog* catalog) { installedCatalog.store(catalog); }

const ModelCatalog* getModelCatalog() { return installedCatalog.load(); }

// The system timer resolution the engine would raise to 1 ms needs no setting on Linux: the
// patient threads sleep on absolute monotonic deadlines.
ModelEngine::ModelEngine(PatientPhysiology* patient_, const ModelCatalog* catalog_)
    : patient(patient_), catalog(catalog_ != nullptr ? catalog_ : getModelCatalog()) {}

ModelEngine::~ModelEngine() {
    // The map holds the same pointers as models, so the models are deleted through the vector
    // only; deleting through both would free each one twice.
    modelsByUid.clear();
    for (BaseModel* model : models) {
        delete model;
    }
    models.clear();
    for (auto& [uid, group] : groupsByUid) {
        delete group;
    }
    groupsByUid.clear();
}

BaseModel* ModelEngine::findModel(int32_t uid) const {
    auto it = modelsByUid.find(uid);
    return it == modelsByUid.end() ? nullptr : it->second;
}

ModelExecutionGroup* ModelEngine::findGroup(int32_t uid) const {
    auto it = groupsByUid.find(uid);
    return it == groupsByUid.end() ? nullptr : it->second;
}

void ModelEngine::buildModels() {
    if (patient == nullptr) {
        return;
    }
    if (catalog != nullptr && catalog->wireModels != nullptr) {
        catalog->wireModels(this, patient->type);
    }
    if (!absentModels.empty()) {
        std::string names;
        for (const auto& [uid, type] : absentModels) {
            names += std::string(names.empty() ? "" : ", ") + getModelTypeName(type);
        }
        CSLOG(CSLOG_WARNING, kModelEngineSource) << "Patient type " << patient->type << ": " << absentModels.size()
                                     << " models of its wiring are absent (" << names << "); their "
                                     << absentModelLinks
                                     << " input links are not connected and the patient runs without them";
    }
    std::set<int32_t, UidLess> reported;
    for (BaseModel* model : models) {
        attachModelSlot(patient, model->getType());
        model->attachPatient(patient);
        int32_t group = model->getExecutionGroupUid();
        // insert().second is true only for a uid not seen yet, so three models in an unregistered
        // group 4 give one error line, not three.
        if (findGroup(group) == nullptr && reported.insert(group).second) {
            CSLOG(CSLOG_ERROR, kModelEngineSource) << "No model execution group registered with the UID "
                                       << static_cast<uint32_t>(group) << ": its models never run";
        }
    }
}

void ModelEngine::initializeAllModels() {
    for (BaseModel* model : models) {
        model->initialize();
    }
}

void ModelEngine::resolveGroups() {
    groupOfModel.clear();
    groupOfModel.reserve(models.size());
    for (BaseModel* model : models) {
        groupOfModel.push_back(findGroup(model->getExecutionGroupUid()));
    }
    groupList.clear();
    groupList.reserve(groupsByUid.size());
    for (auto& [uid, group] : groupsByUid) {
        groupList.push_back(group);
    }
    groupsResolved = true;
}

void ModelEngine::runTick() {
    if (patient == nullptr) {
        return;
    }
    utils::Mutex* mutex = patient->mutex;
    // The early return also skips advance(), so a group that was due stays due for the next tick.
    if (mutex != nullptr && mutex->lock() == 2) {
        return;  // not owned (already logged by the mutex): computing now could race a restore
    }
    if (patient->reinitialise.load() != 0) {
        initializeAllModels();
        patient->reinitialise.store(0);
    }
    // The loops below index groupOfModel up to models.size(), so the lists must be rebuilt after a
    // registration before they are read.
    if (!groupsResolved) {
        resolveGroups();
    }
    importExchangeBlock(patient, GLOBAL_DATA_BLOCK, patient->stagingRows[0]);
    const size_t count = models.size();
    for (size_t i = 0; i < count; ++i) {
        ModelExecutionGroup* group = groupOfModel[i];
        if (group == nullptr || !group->isDue()) {
            continue;
        }
        BaseModel* model = models[i];
        int type = model->getType();
        // The range check protects stagingRows only: type 5 imports block 77 into row 5, while a
        // type outside the range skips the import and still runs.
        if (type >= 0 && type < MODEL_TYPE_COUNT) {
            importExchangeBlock(patient, 72 + type, patient->stagingRows[type]);
        }
        model->runPhaseA();
    }
    // Phase B waits until all due models have finished phase A. advance() runs after these loops,
    // so the groups give the same answer in both and a model gets both phases in a tick or
    // neither.
    for (size_t i = 0; i < count; ++i) {
        ModelExecutionGroup* group = groupOfModel[i];
        if (group != nullptr && group->isDue()) {
            models[i]->runPhaseB();
        }
    }
    for (BaseModel* model : models) {
        // Finishes one model's remaining sub-steps, phase A and B in turn, before moving to the
        // next model. The loop relies on the phases bringing getSubStep() back to 0.
        while (model->getSubStep() != 0) {
            model->runPhaseA();
            model->runPhaseB();
        }
    }
    if (mutex != nullptr) {
        mutex->unlock();
    }
    for (ModelExecutionGroup* group : groupList) {
        group->advance();
    }
}

void ModelEngine::registerModel(int32_t type, int32_t uid, const ModelExecutionSpec& execution) {
    if (modelsByUid.count(uid) != 0) {
        CSLOG(CSLOG_ERROR, kModelEngineSource) << "A model was already registered with the same UID "
                                   << static_cast<uint32_t>(uid);
        return;
    }
    if (patient == nullptr || patient->modelSlots == nullptr || type < 0 || type >= MODEL_TYPE_COUNT ||
        catalog == nullptr) {
        return;
    }
    if (catalog->create[type] == nullptr) {
        absentModels[uid] = type;  // reported once by buildModels
        return;
    }
    BaseModel* model = catalog->create[type](uid, execution);
    if (model == nullptr) {
        return;
    }
    ModelSlot* slot = createModelSlot();
    if (slot == nullptr) {
        delete model;
        return;
    }
    slot->type = model->getType();
    // Copies at most sizeof(slot->name) - 1 characters and leaves the last byte as createModelSlot
    // set it.
    std::strncpy(slot->name, model->getName() != nullptr ? model->getName() : "", sizeof(slot->name) - 1);
    slot->model = model;
    slot->patient = patient;
    // The slot goes under the type the built model reports, not the type asked for, so the range
    // is checked again.
    int32_t at = slot->type;
    if (at < 0 || at >= MODEL_TYPE_COUNT) {
        freeModelSlot(slot);
        delete model;
        return;
    }
    // A second model of the same type under another uid takes over the slot, but the first stays
    // in models and still runs.
    if (patient->modelSlots[at] != nullptr) {
        freeModelSlot(patient->modelSlots[at]);  // the slot only refers to its model
    }
    patient->modelSlots[at] = slot;
    modelsByUid[uid] = model;
    models.push_back(model);
    groupsResolved = false;
}

void ModelEngine::registerExecutionGroup(ModelExecutionGroup* group) {
    if (group == nullptr) {
        return;
    }
    if (group->getUid() == 0) {
        delete group;  // ownership was handed over: an ignored group is not leaked
        return;
    }
    groupsResolved = false;
    // emplace keeps the group already there. The rejected one is deleted last because the log line
    // still reads its uid.
    if (!groupsByUid.emplace(group->getUid(), group).second) {
        CSLOG(CSLOG_ERROR, kModelEngineSource) << "A model execution group was already registered with the same UID "
                                   << static_cast<uint32_t>(group->getUid());
        delete group;
    }
}

// The model uid only gates the call. The group keeps a pointer into patient->exchange, so the
// patient has to stay alive while the groups advance.
void ModelEngine::addVariableExecutionGroup(int32_t groupUid, int32_t modelUid, const char* identifierName) {
    if (patient == nullptr || findModel(modelUid) == nullptr) {
        return;
    }
    DataIdentifier* row = findPatientIdentifierByName(patient->type, identifierName);
    if (row == nullptr || row->index < 0 || row->index >= PATIENT_VALUE_COUNT) {
        return;
    }
    registerExecutionGroup(new VariableExecutionGroup(groupUid, &patient->exchange.value[row->index]));
}

void ModelEngine::connectModelInput(int32_t modelUid, const char* inputName, DataAccessor* accessor, int list) {
    BaseModel* model = findModel(modelUid);
    if (model == nullptr && absentModels.count(modelUid) != 0) {
        ++absentModelLinks;  // counted in the one WARNING about absent models
        delete accessor;
        return;
    }
    if (model == nullptr) {
        CSLOG(CSLOG_ERROR, kModelEngineSource) << "Unable to resolve undefined model data: '" << (inputName ? inputName : "")
                                   << "' model UID: " << static_cast<uint32_t>(modelUid);
        delete accessor;
        return;
    }
    if (!model->connectInput(inputName, accessor, list)) {
        delete accessor;
    }
}

void ModelEngine::connectExternalData(int32_t modelUid, const char* inputName, const char* externalName, int list) {
    DataIdentifier* row = patient != nullptr ? findPatientIdentifierByAlias(patient->type, externalName) : nullptr;
    if (row == nullptr) {
        CSLOG(CSLOG_ERROR, kModelEngineSource) << "Unable to resolve external data for '" << (externalName ? externalName : "")
                                   << "'";
        return;
    }
    connectModelInput(modelUid, inputName, new ExternalDataAccessor(patient, row->index), list);
}

// The source uid is ignored: the row is found by name alone, so an input can be linked to a source
// model that is registered later or that the catalog cannot build.
void ModelEngine::connectModelData(int32_t modelUid, const char* inputName, int32_t /*sourceModelUid*/,
                                   const char* sourceName, int list) {
    // The value comes from the exchange block, where the source model publishes its output.
    DataIdentifier* row = patient != nullptr ? findPatientIdentifierByName(patient->type, sourceName) : nullptr;
    if (row == nullptr) {
        CSLOG(CSLOG_ERROR, kModelEngineSource) << "Unable to resolve model data for '" << (sourceName ? sourceName : "") << "'";
        return;
    }
    connectModelInput(modelUid, inputName, new CompatibilityModelDataAccessor(patient, row->index), list);
}

}  // namespace com_kelmo::model
