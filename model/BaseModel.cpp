#include "BaseModel.h"

#include "CSLog.h"
#include "DataIdentifier.h"
#include "Models.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

namespace com_kelmo::model {

namespace {

const char* const kBaseModelSource = "BaseModel";

// The value an unforced external input reads: a NaN with all 32 bits set.
const float ALL_ONES_NAN = std::bit_cast<float>(0xFFFFFFFFu);

bool validIndex(int32_t index) { return index >= 0 && index < PATIENT_VALUE_COUNT; }

// The value as getAsFloat gives it, without the virtual call for plain variables.
inline float readValue(const ModelValueRef& ref, ModelData* variable) {
    switch (ref.kind) {
        case ModelValueKind::Float:
            return *static_cast<const float*>(ref.value);
        case ModelValueKind::Int:
            return static_cast<float>(*static_cast<const int*>(ref.value));
        case ModelValueKind::Bool:
            return static_cast<float>(*static_cast<const bool*>(ref.value));
        case ModelValueKind::Other:
            break;
    }
    float v = 0.0f;
    variable->getAsFloat(&v);
    return v;
}

// The value as setFromFloat stores it, without the virtual call for plain variables.
inline void writeValue(const ModelValueRef& ref, ModelData* variable, float x) {
    switch (ref.kind) {
        case ModelValueKind::Float:
            *static_cast<float*>(ref.value) = x;
            return;
        case ModelValueKind::Int:
            *static_cast<int*>(ref.value) = truncateToInt32(x);
            return;
        case ModelValueKind::Bool:
            *static_cast<bool*>(ref.value) = x != 0.0f;
            return;
        case ModelValueKind::Other:
            break;
    }
    variable->setFromFloat(x);
}

}  // namespace

// ---- accessors ----------------------------------------------------------------------------

void DataAccessor::getAsUnsigned(unsigned* out) {
    float v = 0.0f;
    getAsFloat(&v);
    *out = truncateToUnsigned32(v);
}

void DataAccessor::getAsBool(bool* out) {
    int v = 0;
    getAsInt(&v);
    *out = v != 0;
}

void DataAccessor::getAsInt(int* out) {
    float v = 0.0f;
    getAsFloat(&v);
    *out = truncateToInt32(v);
}

void ExternalDataAccessor::getAsFloat(float* out) {
    if (patient == nullptr || !validIndex(index)) {
        *out = ALL_ONES_NAN;
        return;
    }
    if (index >= 1 && index <= 323 && loadChangeFlag(patient->changeFlags.flag[index]) != CHANGE_FORCED) {
        *out = ALL_ONES_NAN;
        return;
    }
    *out = loadPatientValue(patient->exchange.value[index]);
}

const float* ExternalDataAccessor::directValue(const int32_t** forcedFlag) const {
    *forcedFlag = nullptr;
    if (patient == nullptr || !validIndex(index)) {
        return nullptr;
    }
    if (index >= 1 && index <= 323) {
        *forcedFlag = &patient->changeFlags.flag[index];
    }
    return &patient->exchange.value[index];
}

const float* CompatibilityModelDataAccessor::directValue(const int32_t** forcedFlag) const {
    *forcedFlag = nullptr;
    if (patient == nullptr || !validIndex(index)) {
        return nullptr;
    }
    return &patient->exchange.value[index];
}

void CompatibilityModelDataAccessor::getAsFloat(float* out) {
    if (patient == nullptr || !validIndex(index)) {
        *out = ALL_ONES_NAN;
        return;
    }
    *out = loadPatientValue(patient->exchange.value[index]);
}

void DrugDataAccessor::getAsFloat(float* out) {
    float v = 0.0f;
    if (readPatientDrugState(patient, drugName.c_str(), valueKind, &v) != 0) {
        v = 0.0f;
    }
    *out = v;
}

// ---- BaseModel ----------------------------------------------------------------------------

BaseModel::BaseModel(int32_t uid_, const ModelExecutionSpec& execution)
    : uid(uid_), subStepsPerTick(execution.subStepsPerTick), executionGroupUid(execution.executionGroupUid) {}

BaseModel::~BaseModel() {
    for (auto& list : inputLinks) {
        for (InputLink* link : list) {
            if (link != nullptr) {
                delete link->source;
                delete link;
            }
        }
        list.clear();
    }
}

void BaseModel::initialize() {
    initFromPatient(getParameterData());
    initFromPatient(getStateData());
    initFromPatient(getOutputData());
    if (getInputData() != nullptr) {
        pullPhaseBInputs();
        pullPhaseAInputs();
    }
    publishModelRow(patient, getType());
}

void BaseModel::initFromPatient(ModelDataGroup* group) {
    if (group == nullptr || patient == nullptr) {
        return;
    }
    std::vector<ModelData*> variables;
    group->listData(&variables);
    for (ModelData* variable : variables) {
        DataIdentifier* row = findPatientIdentifierByName(patient->type, variable->getName());
        if (row == nullptr || !validIndex(row->index)) {
            CSLOG(CSLOG_ERROR, kBaseModelSource) << "Unable to initialize patient model data for '" << variable->getName()
                                       << "'";
            continue;
        }
        variable->setFromFloat(loadPatientValue(patient->model.value[row->index]));
    }
}

void BaseModel::writeOutputs() { writeGroup(getOutputData(), &outputTargets); }

void BaseModel::writeStates() { writeGroup(getStateData(), &stateTargets); }

void BaseModel::writeGroup(ModelDataGroup* group, TargetList* targets) {
    if (group == nullptr || patient == nullptr) {
        return;
    }
    if (!targets->resolved) {
        std::vector<ModelData*> variables;
        group->listData(&variables);
        std::map<int32_t, ModelData*> byIndex;  // index order; the last variable named for an index wins
        for (ModelData* variable : variables) {
            DataIdentifier* row = findPatientIdentifierByName(patient->type, variable->getName());
            if (row == nullptr || !validIndex(row->index)) {
                CSLOG(CSLOG_ERROR, kBaseModelSource) << "Unable to resolve patient model data for '" << variable->getName()
                                           << "'";
                continue;
            }
            byIndex[row->index] = variable;
        }
        targets->slots.reserve(byIndex.size());
        for (const auto& [index, variable] : byIndex) {
            float min = -FLT_MAX;
            float max = FLT_MAX;
            float marker = std::numeric_limits<float>::quiet_NaN();
            // Ints and bools are counts, modes and switches: only floats carry physical quantities.
            const IdentifierRange* range = getIdentifierRange(index);
            if (range != nullptr && variable->valueRef().kind == ModelValueKind::Float) {
                min = range->domainMin;
                max = range->domainMax;
                marker = range->marker;
            }
            targets->slots.push_back(TargetSlot{index, variable->valueRef(), variable, min, max, marker});
        }
        targets->plain = true;
        for (size_t k = 0; k < targets->slots.size(); ++k) {
            const TargetSlot& slot = targets->slots[k];
            switch (slot.ref.kind) {
                case ModelValueKind::Float:
                    targets->floats.push_back(FloatTarget{static_cast<const float*>(slot.ref.value), slot.index,
                                                          static_cast<int32_t>(k), slot.min, slot.max, slot.marker});
                    break;
                case ModelValueKind::Int:
                case ModelValueKind::Bool:
                    targets->integers.push_back(slot);
                    break;
                case ModelValueKind::Other:
                    targets->plain = false;
                    break;
            }
        }
        if (!targets->plain) {
            targets->floats.clear();
            targets->integers.clear();
        }
        // A group none of whose names resolve is tried again, with its messages, on every write.
        targets->resolved = !targets->slots.empty();
    }
    // No block lock: the engine holds the patient mutex; values are stored whole. Each index
    // is written once, so the order of the stores does not matter.
    float* block = patient->model.value;
    if (targets->plain) {
#pragma GCC unroll 4
        for (const FloatTarget& target : targets->floats) {
            float v = *target.value;
            // Also false for NaN, and for an infinity (beyond +-FLT_MAX). The model's own "no
            // value" marker passes unchanged.
            if (!(v >= target.min && v <= target.max) && v != target.marker) [[unlikely]] {
                v = repairValue(targets->slots[target.slot], v);  // the model goes on from it
            }
            storePatientValue(block[target.index], v);
        }
        for (const TargetSlot& slot : targets->integers) {
            storePatientValue(block[slot.index], readValue(slot.ref, slot.variable));
        }
        return;
    }
    for (const TargetSlot& slot : targets->slots) {
        float v = readValue(slot.ref, slot.variable);
        if (!(v >= slot.min && v <= slot.max) && v != slot.marker) [[unlikely]] {
            v = repairValue(slot, v);  // the model goes on from it
        }
        storePatientValue(block[slot.index], v);
    }
}

float BaseModel::repairValue(const TargetSlot& slot, float v) {
    const bool finite = std::isfinite(v);
    ++repairedValues;
    // The last good value lies within the domain unless the domain was left before the model
    // block was first written (a restored or initial value): the clamp covers that too.
    const float kept = std::clamp(finite ? v : lastGoodValue(slot.index), slot.min, slot.max);
    writeValue(slot.ref, slot.variable, kept);
    const char* model = getName() != nullptr ? getName() : "?";
    if (!finite && !nonFiniteRepaired) {
        nonFiniteRepaired = true;
        CSLOG(CSLOG_WARNING, kBaseModelSource) << "Non-finite value of " << slot.variable->getName() << " in model " << model
                                     << " replaced by its previous value";
    } else if (finite && !domainRepaired) {
        domainRepaired = true;
        // Exact numbers: rounded to six digits, a value just past an edge read as the edge itself.
        CSLOG(CSLOG_WARNING, kBaseModelSource) << "Value " << exactNumberText(v) << " of " << slot.variable->getName()
                                     << " in model " << model << " outside its domain " << exactNumberText(slot.min)
                                     << ".." << exactNumberText(slot.max) << "; brought back to " << exactNumberText(kept);
    }
    return kept;
}

// Outputs computed in the later sub-steps are published only at the next tick's first one; a
// non-finite one is put back now so the model never carries it into the next tick.
void BaseModel::repairOutputs() {
    if (getOutputData() == nullptr || patient == nullptr) {
        return;
    }
    if (outputTargets.plain) {
#pragma GCC unroll 4
        for (const FloatTarget& target : outputTargets.floats) {
            if (!(*target.value >= target.min && *target.value <= target.max) && *target.value != target.marker)
                [[unlikely]] {
                repairValue(outputTargets.slots[target.slot], *target.value);
            }
        }
        return;
    }
    for (const TargetSlot& slot : outputTargets.slots) {
        const float v = readValue(slot.ref, slot.variable);
        if (!(v >= slot.min && v <= slot.max) && v != slot.marker) [[unlikely]] {
            repairValue(slot, v);
        }
    }
}

// The value a repaired output or state goes back to: what the model last wrote (the model
// block, which only ever receives finite values from here), else the patient default, else 0.
float BaseModel::lastGoodValue(int32_t index) const {
    float v = loadPatientValue(patient->model.value[index]);
    if (std::isfinite(v)) return v;
    const float* defaults = getDefaultValues();
    v = defaults != nullptr ? defaults[index] : 0.0f;
    return std::isfinite(v) ? v : 0.0f;
}

// The hot loop reads float inputs in place; the general path and the refusal of a non-finite
// value are kept out of line so the loop stays short.
void BaseModel::pullInputs(int list) {
    for (const InputSlot& slot : inputSlots[list]) {
        float v;
        if (slot.path == InputPath::PlainFloat) [[likely]] {
            v = loadPatientValue(*slot.value);
        } else if (slot.path == InputPath::OverrideFloat) {
            if (loadChangeFlag(*slot.forcedFlag) == CHANGE_FORCED) {
                v = loadPatientValue(*slot.value);
            } else if (slot.noOverrideNaN) {
                // Not forced: the source reads the all-ones NaN, which this input takes.
                *static_cast<float*>(slot.ref.value) = ALL_ONES_NAN;
                continue;
            } else {
                v = ALL_ONES_NAN;
            }
        } else {
            pullGeneralInput(slot);
            continue;
        }
        if (std::isfinite(v)) [[likely]] {
            *static_cast<float*>(slot.ref.value) = v;
        } else {
            takeNonFiniteInput(slot, v);
        }
    }
}

void BaseModel::pullGeneralInput(const InputSlot& slot) {
    float v;
    if (slot.value != nullptr) {
        v = slot.forcedFlag != nullptr && loadChangeFlag(*slot.forcedFlag) != CHANGE_FORCED
                ? ALL_ONES_NAN
                : loadPatientValue(*slot.value);
    } else {
        v = 0.0f;
        slot.link->source->getAsFloat(&v);
    }
    if (std::isfinite(v) || (std::isnan(v) && slot.noOverrideNaN)) [[likely]] {
        writeValue(slot.ref, slot.link->input, v);
        return;
    }
    refuseInput(slot);
}

void BaseModel::takeNonFiniteInput(const InputSlot& slot, float v) {
    if (std::isnan(v) && slot.noOverrideNaN) {
        *static_cast<float*>(slot.ref.value) = v;
        return;
    }
    refuseInput(slot);
}

// Not finite, and not the NaN of an override not in force: the input keeps its value.
void BaseModel::refuseInput(const InputSlot& slot) {
    if (!nonFiniteInputSeen) {
        nonFiniteInputSeen = true;
        CSLOG(CSLOG_WARNING, kBaseModelSource) << "Non-finite input " << slot.link->input->getName() << " of model "
                                     << (getName() != nullptr ? getName() : "?") << " ignored; its last value is kept";
    }
}

bool BaseModel::connectInput(const char* inputName, DataAccessor* accessor, int list) {
    const char* shown = inputName != nullptr ? inputName : "";
    if (accessor == nullptr) {
        CSLOG(CSLOG_ERROR, kBaseModelSource) << "Invalid null data accessor as source for: '" << shown << "'";
        return false;
    }
    ModelDataGroup* group = getInputData();
    ModelData* input = group != nullptr ? group->findByName(inputName) : nullptr;
    if (input == nullptr || list < 0 || list > 1) {
        CSLOG(CSLOG_ERROR, kBaseModelSource) << "Attempt to connect to undefined model data: " << shown;
        return false;
    }
    auto* link = new InputLink{input, accessor};
    inputLinks[list].push_back(link);
    const int32_t* forcedFlag = nullptr;
    const float* value = accessor->directValue(&forcedFlag);
    const ModelValueRef ref = input->valueRef();
    InputPath path = InputPath::General;
    if (value != nullptr && ref.kind == ModelValueKind::Float && ref.value != nullptr) {
        path = forcedFlag != nullptr ? InputPath::OverrideFloat : InputPath::PlainFloat;
    }
    inputSlots[list].push_back(InputSlot{value, forcedFlag, accessor->carriesNoOverrideNaN(), path, ref, link});
    return true;
}

void BaseModel::runPhaseA() {
    if (subStep == 0) {
        pullPhaseAInputs();
    }
    computePhaseA();
    if (subStep == 0) {
        writeOutputs();
        publishModelRow(patient, getType());
    }
}

void BaseModel::runPhaseB() {
    if (subStep == 0) {
        pullPhaseBInputs();
    }
    computePhaseB();
    subStep += 1;
    if (subStep >= static_cast<uint32_t>(getSubStepsPerTick())) {
        repairOutputs();
        writeStates();
        tickCount += 1;
        subStep = 0;
    }
}

int BaseModel::getPeriodMs() { return getModelPeriodMs(getType()); }

bool BaseModel::isSampleTick() {
    int period = getPeriodMs();
    if (period == 12) {
        return tickCount % 40 == 0;
    }
    if (period == 120) {
        return tickCount % 4 == 0;
    }
    return true;
}

// ---- helpers ------------------------------------------------------------------------------

float randomGaussian() {
    int u1 = 0;
    do {
        u1 = orvaRand();
    } while (u1 == 0);
    int u2 = orvaRand();
    float c = std::cos(static_cast<float>(u2 * 6.2831854820251465 / 32767));
    float l = static_cast<float>(std::log(static_cast<float>(u1 / 32767.0)));
    float r = std::sqrt(static_cast<float>(-2.0 * l));
    return static_cast<float>(r * c);
}

float randomUniform() { return static_cast<float>(orvaRand() / 32767.0); }

int getModelPeriodMs(int type) {
    int32_t us = 0;
    if (getModelPeriodUs(type, &us) < 0) {
        return -1;
    }
    return us / 1000;
}

int getModelSubSteps(int type) {
    switch (type) {
        case 0:
            return 24;
        case 16:
            return 40;
        case 18:
        case 20:
            return 12;
        default:
            return 1;
    }
}

}  // namespace com_kelmo::model
