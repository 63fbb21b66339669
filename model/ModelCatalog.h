// What the engine and the patient need from the physiology models: the factory callback of
// each model type, the wiring of a patient type, and the plain-function entries the patient
// calls on its fluid, lung and gas-exchange models. The models library installs its catalog
// once at start-up, before any patient exists; until then a patient has no models, and the
// calls that need a model entry fail with -1.
#pragma once

#include "BaseModel.h"

#include <cstdint>

namespace com_kelmo::model {

class ModelEngine;
struct ModelSlot;
struct FluidsUnderWay;

// Builds one model of the callback's type with its uid and execution settings; null when it cannot.
typedef BaseModel* (*ModelFactoryCallback)(int32_t uid, const ModelExecutionSpec& execution);

struct ModelCatalog {
    ModelFactoryCallback create[24];  // by model type; null where the type has no model
    // Registers the patient type's models, links and execution groups on the engine.
    void (*wireModels)(ModelEngine* engine, int32_t patientType);
    // Plain-function entries of UCV, LCWM and PGE (slot 0, 12 and 8).
    int (*ucvAdministerFluid)(ModelSlot* slot, int32_t fluid, float volume, float duration);
    // The circulation's fluids under way, copied out and put back (the caller holds the patient
    // mutex); null where the catalog has no circulation, whose snapshots then hold none.
    int (*ucvCopyFluidsUnderWay)(ModelSlot* slot, FluidsUnderWay* out);
    int (*ucvRestoreFluidsUnderWay)(ModelSlot* slot, const FluidsUnderWay* in);
    int (*lcwmSetType)(ModelSlot* slot, int32_t type);
    int (*pgeSetType)(ModelSlot* slot, int32_t type);
};

// Installs the process-wide catalog (null removes it). Call before patients are created.
void setModelCatalog(const ModelCatalog* catalog);
const ModelCatalog* getModelCatalog();

}  // namespace com_kelmo::model
