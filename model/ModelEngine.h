// The model engine of one patient: owns its models, execution groups and input links and
// computes the patient's physiology one 12 ms tick at a time (runTick, on the patient's model
// thread). Wiring and destruction run before the model thread starts and after it stopped.
#pragma once

#include "BaseModel.h"
#include "ModelCatalog.h"
#include "ModelExecutionGroup.h"

#include <cstdint>
#include <map>
#include <vector>

namespace com_kelmo::model {

struct PatientPhysiology;

class ModelEngine {
public:
    // catalog: the factory and wiring to use; null takes the process-wide catalog.
    explicit ModelEngine(PatientPhysiology* patient, const ModelCatalog* catalog = nullptr);
    virtual ~ModelEngine();
    ModelEngine(const ModelEngine&) = delete;
    ModelEngine& operator=(const ModelEngine&) = delete;

    // Runs the wiring of the patient's type, then attaches every model's slot and patient.
    // A model whose execution group is not registered is reported here, once; it never runs.
    // Models the wiring names but the catalog cannot build are reported in one WARNING that
    // names them and counts their links (which are dropped silently, not one ERROR each).
    void buildModels();
    void initializeAllModels();
    void runTick();

    void registerModel(int32_t type, int32_t uid, const ModelExecutionSpec& execution);
    // Takes ownership; a null group is ignored, one with uid 0 is ignored and destroyed.
    void registerExecutionGroup(ModelExecutionGroup* group);
    // A VariableExecutionGroup on the exchange value of the named identifier, when the model uid
    // is registered and the name is known; else nothing, silently.
    void addVariableExecutionGroup(int32_t groupUid, int32_t modelUid, const char* identifierName);
    // On success the model owns the accessor; otherwise the accessor is destroyed.
    void connectModelInput(int32_t modelUid, const char* inputName, DataAccessor* accessor, int list);
    void connectExternalData(int32_t modelUid, const char* inputName, const char* externalName, int list);
    void connectModelData(int32_t modelUid, const char* inputName, int32_t sourceModelUid, const char* sourceName,
                          int list);

    PatientPhysiology* getPatient() const { return patient; }
    const std::vector<BaseModel*>& getModels() const { return models; }
    BaseModel* findModel(int32_t uid) const;
    ModelExecutionGroup* findGroup(int32_t uid) const;

private:
    struct UidLess {
        bool operator()(int32_t a, int32_t b) const { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); }
    };
    // The group of each model (same order as `models`; null: not registered) and the groups in
    // uid order, resolved at the first tick after a registration, so a tick looks nothing up.
    void resolveGroups();

    PatientPhysiology* patient;
    const ModelCatalog* catalog;
    std::vector<BaseModel*> models;  // owned; registration order is the order of computation
    std::map<int32_t, BaseModel*, UidLess> modelsByUid;
    std::map<int32_t, ModelExecutionGroup*, UidLess> groupsByUid;  // owned
    // Registered by the wiring but not built (no factory entry): uid -> model type, and the
    // input links addressed to them.
    std::map<int32_t, int32_t, UidLess> absentModels;
    int32_t absentModelLinks = 0;
    bool groupsResolved = false;
    std::vector<ModelExecutionGroup*> groupOfModel;
    std::vector<ModelExecutionGroup*> groupList;
};

}  // namespace com_kelmo::model
