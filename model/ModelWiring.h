// The two fixed wirings of a patient's models: the standard patient (types 0, 1 and 2; 18
// models) and the maternal-fetal patient (type 3; the same 18 plus six maternal-fetal models).
// A wiring registers the models with their UID, sub-steps per tick and execution group, links
// every model input to its source (an external identifier, another model's published output or
// a drug's state), then registers the four execution groups:
//   1 fixed, 12 ms (every tick)        2 fixed, 120 ms (every tenth tick)
//   3 variable, once per RRATE seconds (model UID 10)
//   4 variable, once per HP seconds (model UID 9)
// The wirings are the tables below, applied in this order: registrations by UID, external and
// model links, drug links, the fixed groups, the variable groups. A link that cannot be
// resolved is logged by the engine and left out; the rest of the wiring goes on.
#pragma once

#include "BaseModel.h"
#include "Models.h"

#include <cstdint>
#include <span>
#include <vector>

namespace com_kelmo::model {

class ModelEngine;

constexpr int32_t MATERNAL_FETAL_PATIENT_TYPE = 3;

struct WiredModel {
    int32_t uid;
    ModelType type;
    int32_t subStepsPerTick;
    int32_t executionGroup;
};

// A model input fed from an external identifier (source MODEL_NONE; name = the identifier's
// external name) or from the source model's published output (name = the output's identifier
// name). The engine resolves a model link by that name alone: the source is named for the
// reader, and in four links it is not the block that holds the value (DRG's PEEP, SF and PTOTAL
// "from DAG" are global values, CRECG's HR "from CRBS" is CRRHY's output).
struct WiringLink {
    bool maternalFetalOnly;
    ModelType model;
    const char* input;
    ModelType source;
    const char* name;
    int32_t list;  // 0: pulled before phase A (always, for external links); 1: before phase B
};

// A model input fed from value[kind] of a drug's live state (0 effect-site level, 1 plasma
// level, 3 normalised effect-site level); pulled before phase A.
struct WiringDrugLink {
    bool maternalFetalOnly;
    ModelType model;
    const char* input;
    const char* drug;
    int32_t kind;
};

// An instructor's input that a model's output also writes: an external link whose identifier lies
// in a model's output block (indices 1..322). The model takes such an input only while it is forced
// (any other value reads as NaN, "none given"), and its output is written over the identifier every
// tick, so a value written unforced is overwritten before any model reads it. The output is the
// instructor's value while one is forced (the patient position, a heart rate, a blood pressure, a
// rhythm, a gas pressure), else the model's own (for the position: what the mannequin detected).
struct InstructorInputOfOutput {
    int32_t index;           // identifier index (the output's)
    const char* name;        // external name, as instructors and the database name it
    ModelType model;         // the model that takes the input
    bool maternalFetalOnly;  // linked in the maternal-fetal wiring only
};

// Every member of that class for a patient type (3: both wirings' links, else the standard ones),
// in link order, each identifier once; generated from the wiring links and the identifier table,
// so it is empty before initPhysiologyLibrary.
std::vector<InstructorInputOfOutput> getInstructorInputsOfOutputs(int32_t patientType);
// The member of that class of `index` for the patient type, or false.
bool findInstructorInputOfOutput(int32_t patientType, int32_t index, InstructorInputOfOutput* out);

// How the models of a patient type write over an identifier that nobody else sets, whatever an
// unforced write put there: the value shows for one publication at most.
enum class ComputedKind {
    NONE,
    // A value of a model's output block whose model the type's wiring runs, that is not an
    // instructor's input of that output (above): the model's own value is published over it each
    // time the model runs.
    OUTPUT,
    // A state its model integrates (a temperature, a compartment's volume or gas pressure): the
    // model's own state is copied over it at every run, forced or not, and the model never reads it
    // back. STATE: its model runs less often than every tick (TCO's Tpa and Tra), so a forced value
    // is what shows between runs and an override holds it.
    STATE,
    // A state as above whose model runs every tick (the agents' compartment pressures ppISOvr...):
    // an override does not hold it either.
    STATE_EVERY_TICK,
    // The state that takes the fluids given or taken (the extrathoracic veins' volume, vethv; its
    // model runs every tick): the fluids change it, an override does not hold it.
    FLUID_VOLUME,
};
// Whether an override holds an identifier of that kind against its model (NONE: nothing to hold
// it against).
constexpr bool overrideHoldsComputed(ComputedKind kind) {
    return kind != ComputedKind::STATE_EVERY_TICK && kind != ComputedKind::FLUID_VOLUME;
}
// The kind of `index` for the patient type (3: the maternal-fetal wiring, else the standard one),
// over every identifier the patient carries. A value of a model the type does not run (a fetal
// value on a standard patient) is NONE: nothing overwrites it.
ComputedKind computedEveryTickKind(int32_t patientType, int32_t index);
// Whether an unforced write of `index` is written over: computedEveryTickKind is not NONE. Only a
// forced value (an override) holds such an identifier.
bool isComputedEveryTick(int32_t patientType, int32_t index);
// Every such identifier of a patient type (3: the maternal-fetal wiring, else the standard one), in
// index order; generated from the wirings and the block table, so empty before
// initPhysiologyLibrary only where those are.
std::vector<int32_t> getComputedEveryTick(int32_t patientType);

// The models of a wiring in UID order; true selects the maternal-fetal wiring.
std::span<const WiredModel> getWiredModels(bool maternalFetal);
// Every link of both wirings; the standard wiring takes the rows not marked maternal-fetal only.
std::span<const WiringLink> getWiringLinks();
std::span<const WiringDrugLink> getWiringDrugLinks();

// What a wiring calls; the engine's adapter forwards to ModelEngine.
class WiringTarget {
public:
    virtual ~WiringTarget() = default;
    virtual void registerModel(int32_t type, int32_t uid, const ModelExecutionSpec& execution) = 0;
    virtual void connectExternalData(int32_t modelUid, const char* input, const char* externalName, int list) = 0;
    virtual void connectModelData(int32_t modelUid, const char* input, int32_t sourceUid, const char* sourceName,
                                  int list) = 0;
    virtual void connectDrugInput(int32_t modelUid, const char* input, const char* drug, int32_t kind) = 0;
    virtual void registerFixedExecutionGroup(int32_t groupUid, uint32_t periodMs) = 0;
    virtual void addVariableExecutionGroup(int32_t groupUid, int32_t modelUid, const char* identifierName) = 0;
};

// Applies the wiring of a patient type: 3 maternal-fetal, 0 to 2 standard; any other type
// gets no models.
void applyWiring(WiringTarget* target, int32_t patientType);

void wireStandardPatient(ModelEngine* engine);
void wireMaternalFetalPatient(ModelEngine* engine);
// The wiring entry of the model catalog: the wiring of the patient type on the engine.
void wireModels(ModelEngine* engine, int32_t patientType);

}  // namespace com_kelmo::model
