// The model factory: one creation callback per model type (0..23), each building its model
// with the engine's (uid, execution); and the physiology model catalog that gives the engine the
// factory, the wirings and the models' plain-function entries. A callback returns null when
// the allocation fails; an exception of the model's constructor goes on to the caller with the
// allocation released. A type whose model is not part of the program has no callback: the
// engine then registers nothing for it and logs its links as unresolved.
#pragma once

#include "ModelCatalog.h"
#include "Models.h"

namespace com_kelmo::model {

struct ModelFactoryRow {
    ModelType type;
    const char* name;              // what the model's getName gives
    ModelFactoryCallback create;   // null while the type has no model
};

// The 24 rows, indexed by model type.
extern const ModelFactoryRow g_modelFactory[MODEL_TYPE_COUNT];

// Factory table, wirings (wireModels) and plain-function entries; valid for the whole process.
const ModelCatalog* getPhysiologyModelCatalog();
// Installs that catalog as the process-wide one; called once at start-up, before any patient.
void installPhysiologyModelCatalog();

}  // namespace com_kelmo::model
