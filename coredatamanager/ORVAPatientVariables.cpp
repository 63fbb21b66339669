#include "ORVAPatientVariables.h"

#include "CSLog.h"
#include "ModelWiring.h"
#include "PatientDrugs.h"
#include "PhysiologyRanges.h"
#include "ORVARequestRefusals.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceDataSubscription.h"
#include "RecursiveMutexGuard.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <string_view>

namespace model = com_kelmo::model;

namespace {

constexpr const char* kPatientVariablesSource = "ORVACoreManagerPatient";

// Names never replayed by cmpApplyVariableList, in the order tested. LABOR_PAUSED is replayed
// only while the patient is not beyond opened (state 3).
constexpr const char* kNeverReplayed[] = {
    "PATIENT_TIME",        "LAB_RESULT",           "LABOR_PAUSED",          "BABY_DELIVERED",
    "BABY_RELEASED",       "PATIENT_IN_POSTPARTUM", "DELIVERY_WARNING",     "APGAR_1",
    "APGAR_5",             "LB_DESCENT_TIME",      "FETAL_STATION",         "FETAL_DESCENT",
    "TIME_IN_LABOR",       "FETAL_POSITION",       "FETAL_ROTATION",        "CERVIX_DILATION",
    "FHR_HW_PROBE_SIGNAL_LOST", "NEONATE_SOUNDS",  "VIXCONNECTIONSTATUS",   "VAD_REQUESTSUCTION",
    "VAD_REQUESTPOSITION", "REQUEST_SNAPSHOT",     "REQUEST_PVLOOP",        "VIXREQUESTFACILITATOR"};

bool neverReplayed(std::string_view name, int32_t state) {
    for (const char* n : kNeverReplayed) {
        if (name == n) {
            return name != "LABOR_PAUSED" || state > PATIENT_STATE_OPENED;
        }
    }
    return false;
}

std::string_view nameView(const char* name) {
    return std::string_view(name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
}

bool validName(const char* name) {
    return name != nullptr && name[0] != '\0' && strnlen(name, DATA_IDENTIFIER_NAME_LENGTH) < DATA_IDENTIFIER_NAME_LENGTH;
}

PatientVariableStore* storeOf(ORVACoreManagerPatient* patient) {
    return patient == nullptr || !patient->variables.initialised ? nullptr : &patient->variables;
}

// The value store and slot of a valueRef; null for -1.
PatientDataStorage* valueStore(PatientVariableStore* store, int32_t valueRef, int32_t* slot) {
    if (valueRef < 0) return nullptr;
    *slot = valueRef & VALUE_REF_SLOT_MASK;
    return (valueRef & ~VALUE_REF_SLOT_MASK) == VALUE_REF_STATE_STORE ? &store->stateValues : &store->mainValues;
}

// Lock-free: entries below `count` are written once before `count` publishes them, so value
// paths that hold a store mutex never need the index mutex (which registration holds while it
// appends a value slot).
bool findRecord(PatientVariableStore* store, int32_t variableIndex, PatientVariableRecord* out) {
    if (variableIndex < 0 || variableIndex >= store->count.load(std::memory_order_acquire)) return false;
    *out = store->records[static_cast<size_t>(variableIndex)];
    return true;
}

int initSubscriptions(PatientSubscriptions* s) {
    DataSubscriptionSettings settings{};
    settings.groupFlag = UPDATE_GROUP_VALUE;
    settings.recordSize = sizeof(PatientSubscriptionRecord);
    settings.kind = 1;
    settings.capacity = PATIENT_SUBSCRIPTION_RECORDS;
    settings.groupCapacity = PATIENT_UPDATE_GROUPS;
    settings.groupEntrySize = sizeof(UpdateGroup);
    settings.initGroup = initUpdateGroup;
    settings.releaseGroup = releaseUpdateGroup;
    settings.addVariable = addGroupVariable;
    settings.removeVariable = removeGroupVariable;
    if (initCoreServiceDataSubscription(&s->table, &settings) != 0) return -1;
    for (int32_t i = 0; i < PATIENT_UPDATE_GROUPS; ++i) {
        UpdateGroupRow row{i, kPatientUpdatePeriods[static_cast<size_t>(i)], UPDATE_GROUP_VALUE};
        if (addUpdateGroup(&s->table, &row) != 1) {
            releaseCoreServiceDataSubscription(&s->table);
            return -1;
        }
    }
    for (PatientGroupBatch& b : s->batches) {
        b.codes.reserve(PATIENT_SUBSCRIPTION_RECORDS);
        b.slots.reserve(PATIENT_SUBSCRIPTION_RECORDS);
        b.count = 0;
    }
    return 0;
}

// Holds the table's mutex. Refills every group's exchange batch in the group's handle order.
void rebuildBatches(PatientSubscriptions* s) {
    for (PatientGroupBatch& b : s->batches) {
        b.codes.clear();
        b.slots.clear();
        b.count = 0;
    }
    const int32_t groups = countUpdateGroups(&s->table);
    for (int32_t g = 0; g < groups; ++g) {
        UpdateGroup* group = getUpdateGroupAt(&s->table, g);
        if (group == nullptr || group->index < 0 || group->index >= PATIENT_UPDATE_GROUPS) continue;
        PatientGroupBatch& b = s->batches[static_cast<size_t>(group->index)];
        const int32_t n = countGroupVariables(group);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t* handle = orvaSortedAt<int32_t>(&group->handles, k);
            auto* record = handle == nullptr ? nullptr
                                             : reinterpret_cast<PatientSubscriptionRecord*>(
                                                   getSubscriptionRecord(&s->table, *handle));
            if (record == nullptr) continue;
            b.codes.push_back(static_cast<uint32_t>(record->code));
            b.slots.push_back(record->storeSlot);
        }
        b.count = static_cast<int32_t>(b.codes.size());
    }
}

float* storeValues(PatientDataStorage* s) { return static_cast<float*>(s->values.data); }
int32_t* storeFlags(PatientDataStorage* s) { return static_cast<int32_t*>(s->flags.data); }

std::string formatValue(float value) { return model::exactNumberText(value); }

std::string patientText(const PatientPhysiologyRecord* physiology) {
    const int32_t owner = physiology == nullptr ? -1 : physiology->ownerId.load(std::memory_order_relaxed);
    if (owner < 0) return {};
    char id[24];
    std::snprintf(id, sizeof id, "; patient 0x%08X", static_cast<unsigned>(owner));
    return id;
}

// False when value may not enter the patient as the variable `name`: not finite, or outside the
// variable's range (a physiology identifier's, a drug level's 0..1e6, or the variable table's for
// the mannequin's and the session's own variables; PhysiologyRanges.h). Names of none of these
// pass. physiology, when given, says the refusal (within the patient's limit of refusal lines)
// and gives its cause to the request being answered, so the requester's refusal line names it.
// The path of the values a rewind or reset puts back (cmpApplyVariableList of a bookmark).
constexpr const char* kBookmarkPath = "bookmark";
// The path of a stored profile's values as its patient opens (cmpApplyVariableList of a profile).
constexpr const char* kProfilePath = "profile";

// The paths of the values an instructor (here or through a peer mirroring the patient), a
// scenario, a training case's baseline or a stored profile asks for, at the doors they come in by
// (cmpPlausibleValue, cmpPlausiblePhysiologyValue, cmpPlausibleRamp): as against the engines', the
// mannequin's and the components' own values, what a bookmark puts back, and the service's own
// writes into the store (the session clock at every tick).
bool askedPath(const char* path) {
    const char* how = path != nullptr ? path : "instructor";
    for (const char* asked : {"instructor", "core service", "scenario", "baseline", "profile"}) {
        if (std::strcmp(how, asked) == 0) return true;
    }
    return false;
}

// Why a value within its range is still not one that may be asked for: empty when it may.
// - A clock or counter the patient or the engine advances itself (PATIENT_SYSTEMTIME, the labour
//   clocks, PATIENT_TIME, the beat clocks, ACCU_FLUID_BALANCE...): a written value does not move
//   the clock, which runs on from its own count, so no write of one is taken.
// - A fluid's own variable (user_cryi ... user_wbi): the model reads it as a rate in ml/s that
//   runs until it is changed, past every bound `fluids` holds an administration to (what the
//   circulation can lose now, twice its first blood volume); 4 ml/s of blood loss left the
//   patient without a circulation for good. A fluid is given or taken as a volume with `fluids`.
//   0 (no rate) is taken: it is what the patient holds.
std::string neverAskedCause(const char* name, const model::VariableRange& range, float value) {
    if (range.clock) {
        return std::string(name) + " is a clock or counter the patient advances itself: it is never set, "
                                   "overridden or ramped (" + formatValue(value) + " would not move it)";
    }
    if (range.what == model::VariableClass::IDENTIFIER && value != 0.0f && model::isFluid(model::findIdentifierIndex(name))) {
        return formatValue(value) + " would run as a rate of ml/s without end, past what the circulation can give or "
                                    "lose: give or take the fluid as a volume with `fluids <patient> " + name +
               " <ml> [<ms>]` (0 alone is taken here)";
    }
    return {};
}

// `asked`: the value is asked for (askedPath), and neverAskedCause applies too.
bool plausibleValue(PatientPhysiologyRecord* physiology, const char* name, float value,
                    const char* path = "instructor", bool asked = false) {
    char terminated[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    std::memcpy(terminated, name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
    const char* how = path != nullptr ? path : "instructor";
    model::VariableRange range{};
    const bool ranged = model::findVariableRange(terminated, &range);
    // The patient type's own limits within the range (a standard patient's heart beats at most
    // 220 times a minute, an infant's 275): a value they would move is refused, not taken and
    // shown as something else. A bookmark's and a profile's values keep their own rules below and
    // in the physiology.
    float typeMin = -FLT_MAX, typeMax = FLT_MAX;
    if (ranged && range.what == model::VariableClass::IDENTIFIER && physiology != nullptr &&
        std::strcmp(how, kBookmarkPath) != 0 && std::strcmp(how, "profile") != 0) {
        const int32_t identifier = model::findIdentifierIndex(terminated);
        const model::DataIdentifier* limits =
            identifier >= 0 ? model::getPatientIdentifier(physiology->type, identifier) : nullptr;
        if (limits != nullptr && (limits->clampFlags & model::IDENTIFIER_CLAMP_MIN) != 0) typeMin = limits->min;
        if (limits != nullptr && (limits->clampFlags & model::IDENTIFIER_CLAMP_MAX) != 0) typeMax = limits->max;
    }
    const bool withinType = value >= typeMin && value <= typeMax;
    // A stored profile's identifier value that lies where profiles could hold it before its range
    // was narrowed opens brought into the range (the physiology says so as it takes the row): its
    // range is passed, what it is still is judged below.
    const bool storedInRange = ranged && range.what == model::VariableClass::IDENTIFIER &&
                               std::strcmp(how, kProfilePath) == 0 &&
                               model::isStoredValueBroughtIntoRange(model::findIdentifierIndex(terminated), value);
    if (ranged && (model::isVariableValueInRange(range, value) || storedInRange) && withinType) {
        const std::string never = asked ? neverAskedCause(terminated, range, value) : std::string();
        if (never.empty()) return true;
        if (physiology != nullptr) {
            model::logPatientRefusal(physiology, "ORVACoreManagerPatient",
                                     std::string(terminated) + "/" + how + (range.clock ? "/clock" : "/fluid"),
                                     std::string("Refused value of ") + terminated + " (" + how + ")", never);
        }
        cdmNoteRefusalReason(std::string("value of ") + terminated + " refused: " + never + patientText(physiology));
        return false;
    }
    if (ranged && range.what == model::VariableClass::IDENTIFIER && std::strcmp(how, kBookmarkPath) == 0) {
        // A bookmark holds what the patient itself had: an identifier's "no value" marker (a cardiac
        // index the model has not computed yet) goes back as it was, and so does a value a model
        // computes anywhere in its domain, such as a perfusion pressure below the range an
        // instructor may set, taken in the middle of a beat. A value no model computes (no domain)
        // came in through the range, and is held to it.
        const int32_t identifier = model::findIdentifierIndex(terminated);
        const model::IdentifierRange* own = identifier >= 0 ? model::getIdentifierRange(identifier) : nullptr;
        if (model::isIdentifierMarker(own, value)) return true;
        const bool computed = own != nullptr && own->domainMin > -FLT_MAX && own->domainMax < FLT_MAX;
        if (computed && std::isfinite(value) && value >= own->domainMin && value <= own->domainMax) return true;
    }
    std::string cause;
    if (ranged && model::isVariableValueInRange(range, value)) {
        // Within the range, outside the patient type's limits.
        cause = formatValue(value) + " is outside its range " + formatValue(std::max(range.min, typeMin)) + ".." +
                formatValue(std::min(range.max, typeMax)) + " for this patient's type";
        if (physiology != nullptr) {
            model::logPatientRefusal(physiology, "ORVACoreManagerPatient", std::string(terminated) + "/" + how + "/type",
                                     std::string("Refused value of ") + terminated + " (" + how + ")", cause);
        }
    } else if (ranged) {
        const bool between = value >= range.min && value <= range.max;
        cause = !std::isfinite(value) ? formatValue(value) + " is not a finite number"
                : between ? formatValue(value) + " is not a whole number of its range " + formatValue(range.min) + ".." +
                                formatValue(range.max)
                          : formatValue(value) + " is outside its range " + formatValue(range.min) + ".." +
                                formatValue(range.max);
        if (range.what != model::VariableClass::IDENTIFIER) {
            cause += std::string(" (") + model::variableClassName(range.what);
            if (range.unit[0] != '\0') cause += std::string(", ") + range.unit;
            cause += ")";
        }
        if (physiology != nullptr) {
            const int32_t identifier = range.what == model::VariableClass::IDENTIFIER
                                           ? model::findIdentifierIndex(terminated)
                                           : -1;
            if (identifier >= 0) {
                // The physiology's own check says it (and records it for a profile being opened).
                float checked = value;
                model::validatePatientValue(physiology, identifier, &checked, how);
            } else {
                model::logPatientRefusal(physiology, "ORVACoreManagerPatient",
                                         std::string(terminated) + "/" + how +
                                             (!std::isfinite(value) ? "/nan" : between ? "/whole" : "/range"),
                                         std::string("Refused value of ") + terminated + " (" + how + ")", cause);
            }
        }
    } else {
        // A variable named after one of the patient's drugs is that drug's level: it passes the
        // bounds a dose of it does.
        const int drug = physiology == nullptr ? (std::isfinite(value) ? 1 : -1)
                                               : model::checkDrugVariableValue(physiology, terminated, value, how);
        if (drug >= 0 && std::isfinite(value)) return true;
        cause = std::isfinite(value) ? formatValue(value) + " is outside its range 0.." + formatValue(model::MAX_DRUG_DOSE)
                                     : formatValue(value) + " is not a finite number";
    }
    cdmNoteRefusalReason(std::string("value of ") + terminated + " refused: " + cause + patientText(physiology));
    return false;
}

// plausibleValue's verdict alone, said nowhere: a value of the range table's variable `name` (a
// terminated name) within its range; any finite value of another name (a drug's level passes the
// dose bounds on its way in).
bool quietlyInRange(const char* name, float value) {
    model::VariableRange range{};
    if (model::findVariableRange(name, &range)) return model::isVariableValueInRange(range, value);
    return std::isfinite(value);
}

// Writes one value with the given flag/tag rules into its store; refuses values that are not
// finite (an instructor's NaN never enters a patient) and values outside the plausible range of
// the physiology identifier the variable names, so the caller hears of the refusal now rather
// than the patient refusing it later. physiology, when given, logs that refusal (once per
// identifier and patient).
int setValue(PatientVariableStore* store, int32_t variableIndex, float value, int32_t flag, int32_t tag,
             PatientPhysiologyRecord* physiology, const char* path = "instructor") {
    if (variableIndex >= 0 && variableIndex < store->count.load(std::memory_order_acquire) &&
        !plausibleValue(physiology, store->names[static_cast<size_t>(variableIndex)].data(), value, path)) {
        return -1;
    }
    if (!std::isfinite(value)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    PatientVariableRecord record{};
    if (!findRecord(store, variableIndex, &record)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int32_t slot = 0;
    PatientDataStorage* s = valueStore(store, record.valueRef, &slot);
    if (s == nullptr) return -1;
    return setPatientDataStorageSlot(s, slot, value, flag, tag);
}

int getValue(PatientVariableStore* store, int32_t variableIndex, float* value, PatientDataAttributes* attributes) {
    PatientVariableRecord record{};
    if (value == nullptr || !findRecord(store, variableIndex, &record)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int32_t slot = 0;
    PatientDataStorage* s = valueStore(store, record.valueRef, &slot);
    if (s == nullptr) return -1;
    return getPatientDataStorageValue(s, slot, value, attributes);
}

bool validList(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const void* values) {
    return storeOf(patient) != nullptr && count >= 0 && (count == 0 || (indexes != nullptr && values != nullptr));
}

// The write table's record of a variable, when its period is 0 (immediate). Holds nothing.
bool writesImmediately(ORVACoreManagerPatient* patient, const char* identifierName) {
    DataSubscriptionTable* table = &patient->variables.write.table;
    lockDataSubscriptionTable(table);
    SubscriptionRecord* record = findSubscriptionByName(table, identifierName);
    const bool immediate = record != nullptr && record->period == 0;
    unlockDataSubscriptionTable(table);
    return immediate;
}

// A variable just subscribed: its store value becomes the physiology's `current`, unless the
// store holds a change the physiology has not taken yet (its change flag is set). That change
// was accepted, and announced to its sender; the physiology's older value must not replace it
// before the next write exchange passes it on. The flag is tested and the value stored under the
// value store's lock, which the write exchange holds while it passes values and clears flags.
// `current` is the model's own value: the instructors' plausible ranges are not applied to it (a
// resting patient's outputs leave them, and a watcher must see what the model computed).
int seedFromPhysiology(ORVACoreManagerPatient* patient, int32_t variableIndex, float current) {
    PatientVariableStore* store = &patient->variables;
    PatientVariableRecord record{};
    int32_t slot = 0;
    PatientDataStorage* s = findRecord(store, variableIndex, &record) ? valueStore(store, record.valueRef, &slot) : nullptr;
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    {
        RecursiveMutexGuard guard(&s->mutex);
        float stored = 0.0f;
        PatientDataAttributes attributes{0, -1};
        if (!guard.ok() || getPatientDataStorageValue(s, slot, &stored, &attributes) != 0) return -1;
        if (attributes.flag != model::CHANGE_NONE) return 0;
        // Flag and tag kept (-1): the value only, as the physiology has it now.
        if (!std::isfinite(current) || setPatientDataStorageSlot(s, slot, current, -1, -1) != 0) return -1;
    }
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    if (cmpGetVariableIdentifierName(patient, variableIndex, name) != 0) return -1;
    // An immediate variable (write period 0) passes its value on at once, as cmpWriteValues does.
    // A value outside the instructors' range is the physiology's already and is not written back
    // (the write path would refuse it as if an instructor had typed it).
    if (writesImmediately(patient, name) && plausibleValue(nullptr, name, current)) {
        return cmpWritePhysiologyValue(patient, 1, &variableIndex, &current);
    }
    return 0;
}

}  // namespace

// ---- store life -----------------------------------------------------------------------------

int cmpInitVariableStore(PatientVariableStore* store, int32_t capacity) {
    if (store == nullptr || store->initialised) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    store->capacity = std::max(capacity, PATIENT_INDEX_DEFAULT_CAPACITY);
    store->records.assign(static_cast<size_t>(store->capacity), PatientVariableRecord{});
    store->names.assign(static_cast<size_t>(store->capacity), std::array<char, DATA_IDENTIFIER_NAME_LENGTH>{});
    store->count.store(0);
    store->byName.clear();
    store->ownsIndex = 1;
    store->mainValues = PatientDataStorage{};
    store->stateValues = PatientDataStorage{};
    if (createPatientDataStorage(&store->mainValues, PATIENT_MAIN_VALUES) != 0) return -1;
    if (createPatientDataStorage(&store->stateValues, store->capacity - PATIENT_MAIN_VALUES) != 0) {
        destroyPatientDataStorage(&store->mainValues);
        return -1;
    }
    if (initSubscriptions(&store->read) != 0) {
        destroyPatientDataStorage(&store->stateValues);
        destroyPatientDataStorage(&store->mainValues);
        return -1;
    }
    if (initSubscriptions(&store->write) != 0) {
        releaseCoreServiceDataSubscription(&store->read.table);
        destroyPatientDataStorage(&store->stateValues);
        destroyPatientDataStorage(&store->mainValues);
        return -1;
    }
    store->drugStates = ORVAArray{};
    if (initORVAArrayOf<PatientDrugLevel>(&store->drugStates, 16, 8) != 0) {
        releaseCoreServiceDataSubscription(&store->write.table);
        releaseCoreServiceDataSubscription(&store->read.table);
        destroyPatientDataStorage(&store->stateValues);
        destroyPatientDataStorage(&store->mainValues);
        return -1;
    }
    store->initialised = true;
    return 0;
}

int cmpReleaseVariableStore(PatientVariableStore* store) {
    if (store == nullptr || !store->initialised) return -1;
    store->initialised = false;
    int result = 0;
    result |= freeORVAArray(&store->drugStates) == 0 ? 0 : -1;
    result |= releaseCoreServiceDataSubscription(&store->write.table);
    result |= releaseCoreServiceDataSubscription(&store->read.table);
    result |= destroyPatientDataStorage(&store->stateValues);
    result |= destroyPatientDataStorage(&store->mainValues);
    std::lock_guard guard(store->indexMutex);
    store->count.store(0);
    store->records.clear();
    store->names.clear();
    store->byName.clear();
    return result;
}

int cmpSetVariableTimer(PatientVariableStore* store, SchedulerTimer* timer) {
    if (store == nullptr || !store->initialised || timer == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    return setDataSubscriptionTimer(&store->read.table, timer) | setDataSubscriptionTimer(&store->write.table, timer);
}

// ---- registration and look-up -------------------------------------------------------------

int cmpAddVariable(ORVACoreManagerPatient* patient, const char* identifierName) {
    PatientVariableStore* store = storeOf(patient);
    if (store == nullptr || !validName(identifierName)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    const std::string_view name = nameView(identifierName);
    {
        std::lock_guard guard(store->indexMutex);
        if (store->byName.find(name) != store->byName.end()) return 0;
    }
    if (patient->cdm == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    VariableRecord* variable = cdmFindVariableByIdentifier(patient->cdm, identifierName);
    if (variable == nullptr) {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kPatientVariablesSource) << "Unknown variable " << name;
        return -1;
    }
    const DataIdentifierEntry* row = variable->identifier.row;
    if (row == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    if (row->kind == 4) return -1;
    std::lock_guard guard(store->indexMutex);
    if (store->byName.find(name) != store->byName.end()) return 0;
    const int32_t index = store->count.load(std::memory_order_relaxed);
    if (index >= store->capacity) return -1;
    const float initial = row->defaultValue;
    int32_t valueRef = -1;
    if (row->kind == 3) {
        const int32_t slot = addPatientDataStorageSlot(&store->stateValues, &initial);
        if (slot < 0) return -1;
        valueRef = slot | VALUE_REF_STATE_STORE;
    } else {
        const int32_t slot = addPatientDataStorageSlot(&store->mainValues, &initial);
        if (slot < 0) return -1;
        valueRef = slot & VALUE_REF_SLOT_MASK;
    }
    store->records[static_cast<size_t>(index)] = PatientVariableRecord{index, variable->slot, valueRef, row->kind};
    std::array<char, DATA_IDENTIFIER_NAME_LENGTH>& stored = store->names[static_cast<size_t>(index)];
    stored = {};
    memcpy(stored.data(), name.data(), name.size());
    store->count.store(index + 1, std::memory_order_release);
    store->byName.emplace(std::string(name), index);
    return 1;
}

int cmpFindVariable(ORVACoreManagerPatient* patient, const char* identifierName, PatientVariableRecord* out) {
    PatientVariableStore* store = storeOf(patient);
    if (store == nullptr || identifierName == nullptr) return -1;
    std::lock_guard guard(store->indexMutex);
    auto it = store->byName.find(nameView(identifierName));
    if (it == store->byName.end()) return -1;
    if (out != nullptr) *out = store->records[static_cast<size_t>(it->second)];
    return 0;
}

int32_t cmpFindVariableIndex(ORVACoreManagerPatient* patient, const char* identifierName) {
    PatientVariableRecord record{};
    return cmpFindVariable(patient, identifierName, &record) == 0 ? record.index : -1;
}

CoreServiceIdentifierRecord* cmpFindIdentifierRow(ORVACoreManagerPatient* patient, const char* identifierName) {
    if (patient == nullptr || patient->cdm == nullptr || identifierName == nullptr) return nullptr;
    VariableRecord* variable = cdmFindVariableByIdentifier(patient->cdm, identifierName);
    return variable == nullptr ? nullptr : &variable->identifier;
}

int cmpGetVariableIdentifierName(ORVACoreManagerPatient* patient, int32_t variableIndex,
                                 char (&out)[DATA_IDENTIFIER_NAME_LENGTH]) {
    PatientVariableStore* store = storeOf(patient);
    if (store == nullptr) return -1;
    if (variableIndex < 0 || variableIndex >= store->count.load(std::memory_order_acquire)) return -1;
    memcpy(out, store->names[static_cast<size_t>(variableIndex)].data(), DATA_IDENTIFIER_NAME_LENGTH);
    return 0;
}

// ---- values ---------------------------------------------------------------------------------

int cmpGetVariableValue(PatientVariableStore* store, int32_t variableIndex, float* value,
                        PatientDataAttributes* attributes) {
    if (store == nullptr || !store->initialised) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    return getValue(store, variableIndex, value, attributes);
}

int cmpSetVariableValue(PatientVariableStore* store, int32_t variableIndex, float value, int32_t changeFlag,
                        int32_t sourceTag) {
    if (store == nullptr || !store->initialised) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    return setValue(store, variableIndex, value, changeFlag, sourceTag, nullptr);
}

int cmpReadValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, float* values,
                  int32_t* changeFlags, int32_t* sourceTags) {
    if (!validList(patient, count, indexes, values)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    PatientVariableStore* store = &patient->variables;
    // A list is read as one picture: both stores are held for the whole list.
    const bool whole = count > 1;
    if (whole) {
        lockPatientDataStorage(&store->mainValues);
        lockPatientDataStorage(&store->stateValues);
    }
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        PatientDataAttributes attributes{0, -1};
        result |= getValue(store, indexes[i], &values[i], &attributes);
        if (changeFlags != nullptr) changeFlags[i] = attributes.flag;
        if (sourceTags != nullptr) sourceTags[i] = attributes.tag;
    }
    if (whole) {
        unlockPatientDataStorage(&store->stateValues);
        unlockPatientDataStorage(&store->mainValues);
    }
    return result;
}

int cmpStoreValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                   int32_t sourceTag) {
    if (!validList(patient, count, indexes, values)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int result = 0;
    const int32_t flag = sourceTag == -1 ? -1 : 1;
    for (int32_t i = 0; i < count; ++i) {
        result |= setValue(&patient->variables, indexes[i], values[i], flag, sourceTag, patient->physiology);
    }
    return result;
}

int cmpWriteValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                   int32_t sourceTag) {
    if (!validList(patient, count, indexes, values)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        // A value the store refused (and said) goes no further.
        if (cmpStoreValues(patient, 1, &indexes[i], &values[i], sourceTag) != 0) {
            result = -1;
            continue;
        }
        char name[DATA_IDENTIFIER_NAME_LENGTH];
        if (cmpGetVariableIdentifierName(patient, indexes[i], name) != 0) continue;
        if (writesImmediately(patient, name)) {
            result |= cmpWritePhysiologyValue(patient, 1, &indexes[i], &values[i]);
        }
    }
    return result;
}

namespace {

// Whether the variable has a physiology identifier to write into (a subscription code).
bool hasPhysiologyCode(ORVACoreManagerPatient* patient, int32_t variableIndex) {
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    if (patient == nullptr || patient->cdm == nullptr || cmpGetVariableIdentifierName(patient, variableIndex, name) != 0) {
        return true;  // the write says what is wrong
    }
    CdmSubscriptionRecord* entry = cdmFindDataSubscription(patient->cdm, name);
    return entry != nullptr && entry->code >= 0;
}

// cmpChangeValues (flag CHANGE_NONE) or cmpOverrideValues (CHANGE_FORCED) of one value, its
// refusal said on `path`.
int changeValue(ORVACoreManagerPatient* patient, int32_t index, float value, int32_t flag, int32_t sourceTag,
                const char* path) {
    if (flag == model::CHANGE_FORCED) {
        return setValue(&patient->variables, index, value, flag, sourceTag, patient->physiology, path);
    }
    PatientDataAttributes attributes{0, -1};
    float current = 0.0f;
    if (getValue(&patient->variables, index, &current, &attributes) != 0) return -1;
    if (attributes.flag == model::CHANGE_FORCED) {
        return setValue(&patient->variables, index, value, model::CHANGE_CHANGED, 0, patient->physiology, path);
    }
    return setValue(&patient->variables, index, value, model::CHANGE_NONE, sourceTag, patient->physiology, path);
}

}  // namespace

int cmpWriteValuesNow(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                      int32_t sourceTag) {
    if (!validList(patient, count, indexes, values)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        // A value the store refused (and said) goes no further.
        if (cmpStoreValues(patient, 1, &indexes[i], &values[i], sourceTag) != 0) {
            result = -1;
            continue;
        }
        // A variable no model computes (the mannequin's, the session's) lives in the store only:
        // stored, it is written.
        if (hasPhysiologyCode(patient, indexes[i])) {
            result |= cmpWritePhysiologyValue(patient, 1, &indexes[i], &values[i]);
        }
    }
    return result;
}

int cmpChangeValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                    int32_t sourceTag) {
    if (!validList(patient, count, indexes, values)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        PatientDataAttributes attributes{0, -1};
        float current = 0.0f;
        if (getValue(&patient->variables, indexes[i], &current, &attributes) != 0) {
            result = -1;
            continue;
        }
        if (attributes.flag == model::CHANGE_FORCED) {
            result |= setValue(&patient->variables, indexes[i], values[i], model::CHANGE_CHANGED, 0, patient->physiology);
        } else {
            result |= setValue(&patient->variables, indexes[i], values[i], model::CHANGE_NONE, sourceTag,
                                patient->physiology);
        }
    }
    return result;
}

int cmpOverrideValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                      int32_t sourceTag) {
    if (!validList(patient, count, indexes, values)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        result |= setValue(&patient->variables, indexes[i], values[i], model::CHANGE_FORCED, sourceTag,
                             patient->physiology);
    }
    return result;
}

int cmpReleaseOverride(ORVACoreManagerPatient* patient, int32_t variableIndex) {
    if (storeOf(patient) == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    PatientDataAttributes attributes{0, -1};
    float current = 0.0f;
    if (getValue(&patient->variables, variableIndex, &current, &attributes) != 0) return -1;
    if (attributes.flag != model::CHANGE_FORCED) {
        // Nothing pinned: the current value written back changes nothing visible.
        return cmpWriteValues(patient, 1, &variableIndex, &current, 0);
    }
    // Unpinned in the store first, so the next read exchange takes the model's value again.
    int result = setValue(&patient->variables, variableIndex, current, model::CHANGE_NONE, 0, nullptr);
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    if (patient->physiology == nullptr || patient->cdm == nullptr ||
        cmpGetVariableIdentifierName(patient, variableIndex, name) != 0) {
        return -1;
    }
    CdmSubscriptionRecord* entry = cdmFindDataSubscription(patient->cdm, name);
    if (entry == nullptr || entry->code < 0) return -1;
    uint32_t code = static_cast<uint32_t>(entry->code);
    // An overridable output is released by NaN: the physiology shows its own value again (the
    // overriding value is never rewritten). Any other variable keeps its value, unforced.
    float value = model::isOverrideIdentifier(static_cast<int32_t>(code & 0xFFFFu))
                      ? std::numeric_limits<float>::quiet_NaN()
                      : current;
    int32_t flag = model::CHANGE_CHANGED;
    int32_t slot = 0;
    model::ValueBatch batch{1, &code, &slot, &value, &flag};
    result |= model::writePatientValues(patient->physiology, &batch);
    return result;
}

int cmpClearChangeFlags(ORVACoreManagerPatient* patient, int32_t count, const int32_t* slots) {
    PatientVariableStore* store = storeOf(patient);
    if (store == nullptr || count < -1 || (count > 0 && slots == nullptr)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    PatientDataStorage* s = &store->mainValues;
    RecursiveMutexGuard guard(&s->mutex);
    int32_t* flags = storeFlags(s);
    const int32_t used = s->flags.count;
    const int32_t n = count == -1 ? used : count;
    int result = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t slot = count == -1 ? i : slots[i];
        if (slot < 0 || slot >= used) {
            result = -1;
            continue;
        }
        if (flags[slot] != model::CHANGE_FORCED) flags[slot] = model::CHANGE_NONE;
    }
    return result;
}

bool cmpPlausibleValue(ORVACoreManagerPatient* patient, const char* identifierName, float value, const char* path) {
    if (patient == nullptr || identifierName == nullptr) return false;
    return plausibleValue(patient->physiology, identifierName, value, path, askedPath(path));
}

bool cmpPlausiblePhysiologyValue(com_kelmo::model::PatientPhysiology* physiology, const char* name, float value,
                                 const char* path) {
    if (physiology == nullptr || name == nullptr) return false;
    return plausibleValue(physiology, name, value, path, askedPath(path));
}

bool cmpSetIsHeld(ORVACoreManagerPatient* patient, const char* name) {
    if (patient == nullptr || name == nullptr || patient->physiology == nullptr) return false;
    char terminated[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    std::memcpy(terminated, name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
    // Only a physiology identifier can be one (not the mannequin's variables, nor a drug's level).
    model::VariableRange range{};
    if (!model::findVariableRange(terminated, &range) || range.what != model::VariableClass::IDENTIFIER) return false;
    const int32_t identifier = model::findIdentifierIndex(terminated);
    return identifier >= 0 && model::findInstructorInputOfOutput(patient->physiology->type, identifier, nullptr);
}

namespace {

// The physiology identifier a variable name stands for, -1 for any other name (the mannequin's
// variables, a drug's level).
int32_t physiologyIdentifierOf(const char* name, char (&terminated)[DATA_IDENTIFIER_NAME_LENGTH + 1]) {
    std::memcpy(terminated, name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
    model::VariableRange range{};
    if (!model::findVariableRange(terminated, &range) || range.what != model::VariableClass::IDENTIFIER) return -1;
    return model::findIdentifierIndex(terminated);
}

// How the physiology's models write over the variable `name` (NONE for a name that is no
// physiology identifier of it).
model::ComputedKind computedKindOf(const PatientPhysiologyRecord* physiology, const char* name) {
    if (physiology == nullptr || name == nullptr) return model::ComputedKind::NONE;
    char terminated[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    const int32_t identifier = physiologyIdentifierOf(name, terminated);
    return identifier >= 0 ? model::computedEveryTickKind(physiology->type, identifier) : model::ComputedKind::NONE;
}
model::ComputedKind computedKindOf(ORVACoreManagerPatient* patient, const char* name) {
    return patient == nullptr ? model::ComputedKind::NONE : computedKindOf(patient->physiology, name);
}

// Why a plain set, a ramp or an override of a value the models write over is refused; `what` is
// "set", "ramped" or "overridden".
std::string computedEveryTickCause(const char* name, const char* what, model::ComputedKind kind) {
    const std::string n(name);
    switch (kind) {
    case model::ComputedKind::STATE:
        return n + " is a state its model integrates (the model copies its own value over it at every run " +
               "and moves on from there): it is never " + what + "; override it to hold a value";
    case model::ComputedKind::STATE_EVERY_TICK:
        return n + " is a state its model integrates every tick (the model copies its own value over it at every " +
               "run, forced or not): it is never " + what + "; an override does not hold it either";
    case model::ComputedKind::FLUID_VOLUME:
        return n + " is a volume its model integrates every tick (the model copies its own value over it at every " +
               "run, forced or not): it is never " + what + "; give or take fluids to change it (an override does " +
               "not hold it either)";
    default:
        return n + " is computed every tick (by the model, or from what the mannequin measures): it is never " + what +
               "; override it to hold a value";
    }
}

// A value the mannequin measures and sends (VENT_VOL_M, CCDEPTH_M...): no physiology identifier,
// named with the mannequin's "_M".
bool isMannequinMeasurement(const char* name) {
    const size_t n = strnlen(name, DATA_IDENTIFIER_NAME_LENGTH);
    return n > 2 && name[n - 2] == '_' && name[n - 1] == 'M' && model::findIdentifierIndex(name) < 0;
}

}  // namespace

bool cmpSetIsComputed(ORVACoreManagerPatient* patient, const char* name) {
    return computedKindOf(patient, name) != model::ComputedKind::NONE;
}

bool cmpOverrideHolds(ORVACoreManagerPatient* patient, const char* name) {
    return model::overrideHoldsComputed(computedKindOf(patient, name));
}

bool cmpRefuseComputedSet(ORVACoreManagerPatient* patient, const char* name, float value, const char* path,
                          bool override) {
    if (patient == nullptr || name == nullptr) return false;
    char terminated[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    std::memcpy(terminated, name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
    const char* how = path != nullptr ? path : "instructor";
    const std::string cause = formatValue(value) + " is not taken: " +
                              computedEveryTickCause(terminated, override ? "overridden" : "set",
                                                     computedKindOf(patient, terminated));
    if (patient->physiology != nullptr) {
        model::logPatientRefusal(patient->physiology, kPatientVariablesSource,
                                 std::string(terminated) + "/" + how + "/computed",
                                 std::string("Refused value of ") + terminated + " (" + how + ")", cause);
    }
    cdmNoteRefusalReason(std::string("value of ") + terminated + " refused: " + cause + patientText(patient->physiology));
    return false;
}

bool cmpPlausibleProfileRow(com_kelmo::model::PatientPhysiology* physiology, const char* name, float value,
                            bool marked) {
    if (physiology == nullptr || name == nullptr) return false;
    if (!plausibleValue(physiology, name, value, kProfilePath, true)) return false;
    char terminated[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    const int32_t identifier = physiologyIdentifierOf(name, terminated);
    if (identifier < 0) return true;
    const model::ComputedKind kind = computedKindOf(physiology, terminated);
    if (marked && !model::overrideHoldsComputed(kind)) {
        // Held as an override, which its model's every run writes over: the patient would show
        // the row's value as held while the model moved on from its own.
        const std::string cause = formatValue(value) + " is not taken: " +
                                  computedEveryTickCause(terminated, "overridden", kind) +
                                  "; a row not marked changed is the value its model starts from";
        model::logPatientRefusal(physiology, kPatientVariablesSource, std::string(terminated) + "/profile/computed",
                                 std::string("Refused value of ") + terminated + " (profile)", cause);
        cdmNoteRefusalReason(std::string("value of ") + terminated + " refused: " + cause + patientText(physiology));
        return false;
    }
    // Unmarked, a value written over at its model's first run (an output, or an input a model's
    // output also writes: HR, PATIENT_POSITION) opens as its model's own value: taken, not
    // refused, and said, so that nobody reads the stored row as the patient's. A state's row is
    // the value its model starts from, and is kept.
    const bool replaced = !marked && (kind == model::ComputedKind::OUTPUT ||
                                      model::findInstructorInputOfOutput(physiology->type, identifier, nullptr));
    if (replaced) {
        model::logPatientRefusal(physiology, kPatientVariablesSource, std::string(terminated) + "/profile/replaced",
                                 std::string("Stored value of ") + terminated + " (profile)",
                                 formatValue(value) + " is not kept: its model replaces it with its own value at "
                                                      "its first run (only a row marked changed is held)");
    }
    return true;
}

int32_t cmpSessionMsLeft(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) return 0;
    const double limitMs = static_cast<double>(patient->maxSessionSeconds) * 1000.0;
    if (!(limitMs > 0.0)) return std::numeric_limits<int32_t>::max();
    const int32_t index = cmpFindVariableIndex(patient, "PATIENT_TIME");
    float now = 0.0f;
    if (index < 0 || cmpReadValues(patient, 1, &index, &now, nullptr, nullptr) != 0 || !std::isfinite(now)) now = 0.0f;
    // The store's PATIENT_TIME trails the model's by up to one output pull (120 ms of real time, 6 s of
    // patient time at speed 50); what the watcher reads is the same store. A margin of 10 s of patient
    // time keeps the end of an accepted duration before the stop at every speed.
    constexpr double kSessionEndMarginMs = 10000.0;
    const double left = std::clamp(limitMs - kSessionEndMarginMs - static_cast<double>(now), 0.0,
                                   static_cast<double>(std::numeric_limits<int32_t>::max()));
    return static_cast<int32_t>(left);
}

bool cmpPlausibleDuration(ORVACoreManagerPatient* patient, const char* name, int32_t durationMs, const char* path) {
    if (patient == nullptr || name == nullptr) return false;
    const int32_t left = cmpSessionMsLeft(patient);
    if (durationMs >= 0 && durationMs <= left) return true;
    char terminated[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    std::memcpy(terminated, name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
    const char* how = path != nullptr ? path : "instructor";
    // The session watcher stops the patient at the end of its session: a ramp or fluid longer than
    // what is left would be accepted and never finish.
    const std::string cause = "a duration of " + std::to_string(durationMs) + " ms is outside what the patient still runs 0.." +
                              std::to_string(left) + " ms (its session ends at " +
                              std::to_string(static_cast<int64_t>(patient->maxSessionSeconds)) +
                              " s of patient time)";
    if (patient->physiology != nullptr) {
        model::logPatientRefusal(patient->physiology, kPatientVariablesSource, std::string(terminated) + "/" + how + "/duration",
                                 std::string("Refused value of ") + terminated + " (" + how + ")", cause);
    }
    cdmNoteRefusalReason(std::string("duration of ") + terminated + " refused: " + cause + patientText(patient->physiology));
    return false;
}

bool cmpPlausibleRamp(ORVACoreManagerPatient* patient, const char* name, float target, int32_t durationMs,
                      const char* path) {
    if (patient == nullptr || name == nullptr) return false;
    char terminated[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    std::memcpy(terminated, name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
    const char* how = path != nullptr ? path : "instructor";
    // How the variable's ramp moves (its entry's kind; linear without one): a pulse or a jump
    // delivers its target whole (a one-shot request's 1 for a time, a sound played), unit steps
    // move by whole ones; only a linear ramp passes through the values between.
    int32_t kind = RAMP_LINEAR;
    bool hasEntry = false;
    const int32_t index = cmpFindVariableIndex(patient, terminated);
    PatientRampEntry key{};
    key.variableIndex = index;
    if (index >= 0 && patient->controlGroupStarted &&
        cmpGetVariableIdentifierName(patient, index, key.name) == 0) {
        if (const RampEntry* entry = dcgFindEntry(&patient->controlGroup, &key); entry != nullptr) {
            kind = entry->kind;
            hasEntry = true;
        }
    }
    const bool linear = kind != RAMP_UNIT_STEPS && kind != RAMP_JUMP && kind != RAMP_PULSE;
    model::VariableRange range{};
    const bool ranged = model::findVariableRange(terminated, &range);
    // A value the models compute every tick (cmpSetIsComputed) is refused first, whatever it
    // holds and whether its row says so or not: each step would be overwritten by the model's own
    // value, and a set of it is refused too.
    const bool computed = cmpSetIsComputed(patient, terminated);
    if (ranged && !computed && durationMs > 0 && (range.clock || (linear && !range.ramps))) {
        // A value between two whole ones means nothing, and a clock's steps would fight the model
        // that advances it: neither is moved gradually (a ramp of no duration is a value set).
        const std::string cause = std::string("a ramp of ") +
                                  (range.clock ? "a clock or counter the patient advances itself"
                                               : "a whole-number value (a flag, an enumeration or a score)") +
                                  " is refused; set it instead";
        if (patient->physiology != nullptr) {
            model::logPatientRefusal(patient->physiology, kPatientVariablesSource,
                                     std::string(terminated) + "/" + how + "/ramp",
                                     std::string("Refused value of ") + terminated + " (" + how + ")", cause);
        }
        cdmNoteRefusalReason(std::string("ramp of ") + terminated + " refused: " + cause + patientText(patient->physiology));
        return false;
    }
    // A variable whose identifier row says it is never ramped (ramp kind bit 0: the quantities the
    // model computes every tick, such as MAP, CO and the lung volumes, and the clocks) gets no ramp
    // entry: its ramp could never start. Refused with that cause, whatever its duration.
    const CoreServiceIdentifierRecord* row = cmpFindIdentifierRow(patient, terminated);
    if (computed || (!hasEntry && row != nullptr && (row->rampKind & 1) != 0)) {
        // A clock's cause comes first (one the models also compute is still a clock), then the
        // mannequin's measurements (its next measurement replaces what was set; a set shows until
        // then), then how the models write over the value.
        std::string cause;
        if (range.clock) {
            cause = std::string(terminated) + " is a clock or counter the patient advances itself: it is never ramped";
        } else if (!computed && isMannequinMeasurement(terminated)) {
            cause = std::string(terminated) +
                    " is what the mannequin measures (its next measurement replaces any value): it is never ramped; "
                    "set it to show a value until then";
        } else {
            const model::ComputedKind kind = computed ? computedKindOf(patient, terminated) : model::ComputedKind::OUTPUT;
            cause = computedEveryTickCause(terminated, "ramped", kind);
            const int32_t identifier = model::findIdentifierIndex(terminated);
            if (!computed && (identifier < 0 || !model::isOverrideIdentifier(identifier))) {
                cause.resize(cause.size() - std::string("; override it to hold a value").size());
            }
        }
        if (patient->physiology != nullptr) {
            model::logPatientRefusal(patient->physiology, kPatientVariablesSource,
                                     std::string(terminated) + "/" + how + "/never-ramped",
                                     std::string("Refused value of ") + terminated + " (" + how + ")", cause);
        }
        cdmNoteRefusalReason(std::string("ramp of ") + terminated + " refused: " + cause + patientText(patient->physiology));
        return false;
    }
    if (!plausibleValue(patient->physiology, terminated, target, how, askedPath(how)) ||
        !cmpPlausibleDuration(patient, terminated, durationMs, how)) {
        return false;
    }
    // A ramp moves from the value the variable holds now. Every value on its way must pass the
    // check a value set passes: from a value inside the range to a target inside it, each does;
    // from a "no value" marker (the labour positions' -99999 before labour, a temperature of 0
    // before one is set) or any other value outside the range, the steps would be refused on
    // their way in and the variable jump at the end. Such a ramp is refused at the door.
    float current = 0.0f;
    if (durationMs > 0 && linear && index >= 0 && getValue(&patient->variables, index, &current, nullptr) == 0) {
        const int32_t identifier = model::findIdentifierIndex(terminated);
        const model::IdentifierRange* own = identifier >= 0 ? model::getIdentifierRange(identifier) : nullptr;
        // A marker is accepted as a value set (it is the variable's own), never as a ramp's start.
        const bool marker = current == range.marker || model::isIdentifierMarker(own, current);
        if (!marker && quietlyInRange(terminated, current)) return true;
        const std::string cause =
            marker ? std::string(terminated) + " has no value yet (marker " + formatValue(current) +
                         "): set it, then ramp it"
                   : std::string(terminated) + " holds " + formatValue(current) + ", outside its range " +
                         formatValue(range.min) + ".." + formatValue(range.max) +
                         ", which a ramp from it would pass through: set it, then ramp it";
        if (patient->physiology != nullptr) {
            model::logPatientRefusal(patient->physiology, kPatientVariablesSource,
                                     std::string(terminated) + "/" + how + (marker ? "/ramp-marker" : "/ramp-from"),
                                     std::string("Refused value of ") + terminated + " (" + how + ")", cause);
        }
        cdmNoteRefusalReason(std::string("ramp of ") + terminated + " refused: " + cause + patientText(patient->physiology));
        return false;
    }
    return true;
}

int cmpWritePhysiologyValue(ORVACoreManagerPatient* patient, int32_t count, const int32_t* variableIndex,
                            const float* value) {
    if (patient == nullptr || variableIndex == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    if (count > 1) return 0;
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    if (patient->physiology == nullptr || patient->cdm == nullptr ||
        cmpGetVariableIdentifierName(patient, *variableIndex, name) != 0) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    CdmSubscriptionRecord* entry = cdmFindDataSubscription(patient->cdm, name);
    if (entry == nullptr || entry->code < 0 || !std::isfinite(*value)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    uint32_t code = static_cast<uint32_t>(entry->code);
    float v = *value;
    model::ValueBatch batch{1, &code, nullptr, &v, nullptr};
    return model::writePatientValuesAllBlocks(patient->physiology, &batch);
}

// ---- exchange and subscriptions -------------------------------------------------------------

namespace {

// The exchange of cmpExchangeValuesSince over the groups that fell due after `after` up to `tick`,
// or over every group.
int exchangeGroups(PatientSubscriptions* subscriptions, ORVACoreManagerPatient* patient, int32_t mode, uint32_t after,
                   uint32_t tick, bool everyGroup) {
    PatientDataStorage* main = &patient->variables.mainValues;
    DataSubscriptionTable* table = &subscriptions->table;
    int result = 0;
    lockDataSubscriptionTable(table);
    const int32_t groups = countUpdateGroups(table);
    for (int32_t g = 0; g < groups; ++g) {
        UpdateGroup* group = getUpdateGroupAt(table, g);
        if ((!everyGroup && !updateGroupDueSince(group, after, tick)) || group->index < 0 || group->index >= PATIENT_UPDATE_GROUPS)
            continue;
        PatientGroupBatch& b = subscriptions->batches[static_cast<size_t>(group->index)];
        if (b.count == 0) continue;
        lockPatientDataStorage(main);
        model::ValueBatch batch{b.count, b.codes.data(), b.slots.data(), storeValues(main), storeFlags(main)};
        if (mode == 0) {
            result = model::readPatientValues(patient->physiology, &batch);
        } else {
            result = model::writePatientValues(patient->physiology, &batch);
            int32_t* flags = storeFlags(main);
            for (int32_t i = 0; i < b.count; ++i) {
                if (flags[b.slots[static_cast<size_t>(i)]] != model::CHANGE_FORCED) {
                    flags[b.slots[static_cast<size_t>(i)]] = model::CHANGE_NONE;
                }
            }
        }
        unlockPatientDataStorage(main);
    }
    unlockDataSubscriptionTable(table);
    return result;
}

}  // namespace

int cmpExchangeValues(PatientSubscriptions* subscriptions, ORVACoreManagerPatient* patient, int32_t mode,
                      uint32_t tick) {
    return cmpExchangeValuesSince(subscriptions, patient, mode, tick - 1u, tick);
}

int cmpExchangeValuesSince(PatientSubscriptions* subscriptions, ORVACoreManagerPatient* patient, int32_t mode,
                           uint32_t after, uint32_t tick) {
    if (subscriptions == nullptr || patient == nullptr || patient->physiology == nullptr || (mode != 0 && mode != 1) ||
        !patient->variables.initialised) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    const int result = exchangeGroups(subscriptions, patient, mode, after, tick, false);
    if (mode == 0) cmpSignalDataChange(patient);
    return result;
}

int cmpPassPendingChanges(ORVACoreManagerPatient* patient) {
    if (patient == nullptr || patient->physiology == nullptr || !patient->variables.initialised) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    return exchangeGroups(&patient->variables.write, patient, 1, 0, 0, true);
}

bool cmpBookmarkReplays(ORVACoreManagerPatient* patient, const char* name) {
    if (patient == nullptr || name == nullptr) return false;
    const int32_t index = cmpFindVariableIndex(patient, name);
    return index != patient->systemTimeIndex && !neverReplayed(nameView(name), cmpGetState(patient));
}

int cmpTakeRestoredValues(ORVACoreManagerPatient* patient) {
    if (patient == nullptr || patient->physiology == nullptr || !patient->variables.initialised) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    // The read exchange leaves a slot with a change flag alone (a forced value keeps its pin).
    int result = exchangeGroups(&patient->variables.write, patient, 0, 0, 0, true);
    result |= exchangeGroups(&patient->variables.read, patient, 0, 0, 0, true);
    return result;
}

int cmpSubscribeVariable(ORVACoreManagerPatient* patient, const char* identifierName, int32_t table,
                         int32_t* period) {
    if (patient == nullptr || !validName(identifierName) || period == nullptr || patient->physiology == nullptr ||
        storeOf(patient) == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    if (table < 0 || table > 1) return -1;
    if (cmpAddVariable(patient, identifierName) == -1) return -1;
    CdmSubscriptionRecord* entry = cdmFindDataSubscription(patient->cdm, identifierName);
    PatientVariableRecord variable{};
    if (entry == nullptr || cmpFindVariable(patient, identifierName, &variable) != 0) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    int32_t mode = 0;
    if (table == PATIENT_TABLE_READ) {
        if (variable.identifierKind != 1 && variable.identifierKind != 2) return -1;
        mode = *period != 0 ? PATIENT_READ_PERIODIC : PATIENT_READ_ON_CHANGE;
    } else {
        if (variable.identifierKind != 2 && variable.identifierKind != 0) return -1;
        mode = PATIENT_WRITE;
    }
    if ((variable.valueRef & ~VALUE_REF_SLOT_MASK) != 0 || variable.valueRef < 0 || entry->code < 0) return -1;
    // Never faster than the model that computes the variable. Period 0 (immediate writes,
    // on-change reads) is not a rate and stays 0: raised, group 0 could never be reached.
    if (*period != 0) *period = std::max(*period, entry->common.period);
    PatientSubscriptions* s = table == PATIENT_TABLE_READ ? &patient->variables.read : &patient->variables.write;
    SubscriptionKey key{};
    memcpy(key.keyName, entry->common.keyName, sizeof(key.keyName));
    memcpy(key.name, entry->common.name, sizeof(key.name));
    key.id = entry->common.id;
    const int32_t storeSlot = variable.valueRef & VALUE_REF_SLOT_MASK;
    lockDataSubscriptionTable(&s->table);
    const int32_t handle = subscribeData(&s->table, period, &key);
    auto* record = handle < 0 ? nullptr
                              : reinterpret_cast<PatientSubscriptionRecord*>(getSubscriptionRecord(&s->table, handle));
    UpdateGroup* group = handle < 0 ? nullptr : findUpdateGroupByPeriod(&s->table, *period);
    if (record == nullptr || group == nullptr) {
        unlockDataSubscriptionTable(&s->table);
        if (handle >= 0) {
            CS_ARGCHECK_TRACE(kPatientVariablesSource);
        }
        return -1;
    }
    record->mode = mode;
    record->storeSlot = storeSlot;
    record->variableIndex = variable.index;
    record->code = entry->code;
    // The subscription already placed the handle in its group; its words carry the physiology
    // code and the store slot.
    UpdateGroupWords words{entry->code, static_cast<float>(storeSlot), 0};
    group->setWords(group, handle, &words);
    rebuildBatches(s);
    unlockDataSubscriptionTable(&s->table);
    float current = 0.0f;
    if (model::readPatientValue(patient->physiology, static_cast<uint32_t>(entry->code), &current) != 0) return -1;
    return seedFromPhysiology(patient, variable.index, current);
}

// ---- lists ------------------------------------------------------------------------------------

int cmpApplyVariableList(ORVAArray* list, ORVACoreManagerPatient* patient, int32_t markProfile) {
    if (list == nullptr || storeOf(patient) == nullptr || patient->cdm == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    const int32_t count = list->count;
    int refused = 0;
    for (int32_t i = 0; i < count; ++i) {
        auto* entry = orvaArrayAt<PatientValueEntry>(list, i);
        if (entry == nullptr || !validName(entry->name)) continue;
        VariableRecord* known = cdmFindVariableByIdentifier(patient->cdm, entry->name);
        if (known == nullptr || known->identifier.row == nullptr || known->identifier.row->kind == 4) continue;
        if (cmpAddVariable(patient, entry->name) == -1) return -1;
        PatientVariableRecord variable{};
        if (cmpFindVariable(patient, entry->name, &variable) != 0) {
            CS_ARGCHECK_TRACE(kPatientVariablesSource);
            return -1;
        }
        CoreServiceIdentifierRecord* row = &known->identifier;
        if (markProfile == 1) std::atomic_ref<uint8_t>(row->profileFlag).store(1, std::memory_order_relaxed);
        if (variable.index == patient->systemTimeIndex || neverReplayed(nameView(entry->name), cmpGetState(patient))) {
            continue;
        }
        const float value = entry->value;
        if (markProfile != 1) {
            // A bookmark's values are said as the bookmark's; one refused makes the restore refused.
            const int32_t flag = entry->mode == 2 ? model::CHANGE_FORCED : model::CHANGE_NONE;
            if ((entry->mode == 2 || row->bookmarkFlag == 1) &&
                changeValue(patient, variable.index, value, flag, -1, kBookmarkPath) != 0) {
                refused = -1;
            }
            if (entry->mode == 2 || row->bookmarkFlag == 1) continue;
        }
        if (markProfile == 1) {
            // A profile's value (held as an override when its row is marked changed) is the
            // profile's: its refusals say so. One its patient type clamped on the way into the
            // physiology (said there) is stored as the patient holds it.
            float held = value;
            const int32_t identifier = model::findIdentifierIndex(entry->name);
            if (identifier >= 0 && patient->physiology != nullptr && std::isfinite(value)) {
                held = model::clampIdentifierValue(patient->physiology->type, identifier, value);
            }
            changeValue(patient, variable.index, held, entry->mode == 2 ? model::CHANGE_FORCED : model::CHANGE_NONE, -1,
                        kProfilePath);
        } else if (entry->mode == 2) {
            cmpOverrideValues(patient, 1, &variable.index, &value, -1);
        } else if (row->bookmarkFlag == 1) {
            cmpChangeValues(patient, 1, &variable.index, &value, -1);
        } else {
            float current = 0.0f;
            if (cmpReadValues(patient, 1, &variable.index, &current, nullptr, nullptr) == 0) {
                cmpWriteValues(patient, 1, &variable.index, &current, 0);
            }
        }
    }
    return refused;
}

int cmpApplyProfileValues(ORVACoreManagerPatient* patient, ORVAArray* list) {
    return cmpApplyVariableList(list, patient, 1);
}

int cmpCollectVariables(ORVAArray* list, ORVACoreManagerPatient* patient, int32_t which) {
    PatientVariableStore* store = storeOf(patient);
    if (list == nullptr || store == nullptr || patient->cdm == nullptr || list->elementSize != sizeof(PatientValueEntry)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    const std::vector<PatientVariableRecord>& records = store->records;
    const std::vector<std::array<char, DATA_IDENTIFIER_NAME_LENGTH>>& names = store->names;
    const size_t used = static_cast<size_t>(store->count.load(std::memory_order_acquire));
    int result = 0;
    for (size_t i = 0; i < used; ++i) {
        VariableRecord* variable = cdmGetVariableRecord(patient->cdm, records[i].variableSlot);
        if (variable == nullptr) continue;
        const CoreServiceIdentifierRecord& row = variable->identifier;
        const bool take =
            which == 1 ? records[i].identifierKind == 3 &&
                             std::atomic_ref<const uint8_t>(row.profileFlag).load(std::memory_order_relaxed) == 1
                       : row.bookmarkFlag == 1;
        if (!take) continue;
        PatientValueEntry entry{};
        memcpy(entry.name, names[i].data(), sizeof(entry.name));
        PatientDataAttributes attributes{0, -1};
        if (getValue(store, records[i].index, &entry.value, &attributes) != 0) continue;
        entry.mode = attributes.flag;
        if (list->insert(list, -1, &entry) != 0) result = -1;
    }
    return result;
}

int cmpCollectProfileVariables(ORVAArray* list, ORVACoreManagerPatient* patient) {
    return cmpCollectVariables(list, patient, 1);
}

// ---- ramps -------------------------------------------------------------------------------------

int compareRampEntries(const void* a, const void* b) {
    const int32_t x = static_cast<const PatientRampEntry*>(a)->variableIndex;
    const int32_t y = static_cast<const PatientRampEntry*>(b)->variableIndex;
    return x < y ? -1 : (x > y ? 1 : 0);
}

namespace {

bool rampKey(ORVACoreManagerPatient* patient, int32_t variableIndex, PatientRampEntry* key) {
    *key = PatientRampEntry{};
    key->variableIndex = variableIndex;
    return cmpGetVariableIdentifierName(patient, variableIndex, key->name) == 0;
}

}  // namespace

int cmpAddRampEntry(ORVACoreManagerPatient* patient, int32_t variableIndex, int32_t kind) {
    PatientRampEntry key{};
    if (patient == nullptr || !patient->controlGroupStarted || !rampKey(patient, variableIndex, &key)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    PatientVariableRecord record{};
    if (!findRecord(&patient->variables, variableIndex, &record) || record.valueRef < 0) return -1;
    return dcgAddEntry(&patient->controlGroup, &key, kind);
}

int cmpStartRamp(ORVACoreManagerPatient* patient, int32_t variableIndex, float target, int32_t durationMs,
                 const RampWrite* write) {
    PatientRampEntry key{};
    if (patient == nullptr || !patient->controlGroupStarted || write == nullptr || !rampKey(patient, variableIndex, &key)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    float current = 0.0f;
    if (getValue(&patient->variables, variableIndex, &current, nullptr) != 0) return -1;
    // The ticks the timer counted since the group's last pass belong to the time before this
    // start: the ramp runs its whole duration of patient time from now. Read and started under
    // the group's lock, so that no pass comes between.
    DataControlGroup* group = &patient->controlGroup;
    if (dcgLock(group) != 0) return -1;
    const int result = dcgStartRampAfter(group, &key, current, target, durationMs, write,
                                         cmpTicksSinceControlGroupPass(patient));
    dcgUnlock(group);
    return result;
}

int cmpStopRamp(ORVACoreManagerPatient* patient, int32_t variableIndex) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    if (patient->kind == PATIENT_KIND_REMOTE) return 0;
    PatientRampEntry key{};
    if (!patient->controlGroupStarted || !rampKey(patient, variableIndex, &key)) return -1;
    return dcgStopRamp(&patient->controlGroup, &key);
}

int32_t cmpListRamps(ORVACoreManagerPatient* patient, PatientRampListCallback callback, void* context) {
    if (patient == nullptr || callback == nullptr || !patient->controlGroupStarted) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    DataControlGroup* group = &patient->controlGroup;
    int32_t reported = 0;
    dcgLock(group);
    const int32_t n = dcgCount(group);
    for (int32_t i = 0; i < n; ++i) {
        auto* entry = reinterpret_cast<PatientRampEntry*>(dcgEntryAt(group, i));
        if (entry == nullptr || entry->control.duration == RAMP_IDLE) continue;
        PatientRampRecord record{};
        memcpy(record.name, entry->name, sizeof(record.name));
        if (dcgSnapshot(group, entry, &record.snapshot) != 0) continue;
        callback(context, &record);
        ++reported;
    }
    dcgUnlock(group);
    return reported;
}

int32_t cmpRestoreRamps(ORVACoreManagerPatient* patient, ORVAArray* list) {
    if (patient == nullptr || list == nullptr || !patient->controlGroupStarted ||
        list->elementSize != sizeof(PatientRampRecord)) {
        CS_ARGCHECK_TRACE(kPatientVariablesSource);
        return -1;
    }
    DataControlGroup* group = &patient->controlGroup;
    int32_t restarted = 0;
    dcgLock(group);
    dcgStopAll(group);
    // The restored ramps are all that run now, and they continue from the patient's clock as it
    // reads after the restore (the bookmarked time): the ticks after it are theirs, none before
    // it, as for a new ramp. A rewind set the clock back behind the group's last pass, and the
    // passes count from that pass: anchored here, the next pass carries exactly the ticks since
    // the bookmarked time, neither none (a clock that went back) nor the ticks of the time left.
    const int32_t clock = cmpPatientClockTick(patient);
    if (clock >= 0) patient->controlGroupTick = clock;
    for (int32_t i = 0; i < list->count; ++i) {
        auto* record = orvaArrayAt<PatientRampRecord>(list, i);
        if (record == nullptr || !validName(record->name)) continue;
        const int32_t index = cmpFindVariableIndex(patient, record->name);
        if (index < 0) continue;
        PatientRampEntry key{};
        if (!rampKey(patient, index, &key)) continue;
        if (dcgFindEntry(group, &key) == nullptr) continue;
        // A saved ramp passes what an asked one does: what it still runs must end within the
        // patient's session, to a target the variable may take.
        if (!cmpPlausibleRamp(patient, record->name, record->snapshot.target, record->snapshot.remainingMs,
                              "bookmark")) {
            continue;
        }
        if (dcgRestoreRamp(group, &key, &record->snapshot) == 0) ++restarted;
    }
    dcgUnlock(group);
    return restarted;
}

int cmpRampStep(void* owner, RampEntry* entry, float value) {
    auto* patient = static_cast<ORVACoreManagerPatient*>(owner);
    if (patient == nullptr || entry == nullptr) return -1;
    const auto* rampEntry = reinterpret_cast<PatientRampEntry*>(entry);
    const int32_t index = rampEntry->variableIndex;
    // A whole-number variable's ramp (one admitted by cmpPlausibleRamp) steps through whole
    // members only: a value between two is refused at the door.
    char name[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
    std::memcpy(name, rampEntry->name, strnlen(rampEntry->name, DATA_IDENTIFIER_NAME_LENGTH));
    model::VariableRange range{};
    if (model::findVariableRange(name, &range) && range.whole) value = std::round(value);
    // A step passes the check every value passes. One refused (a ramp restored from a bookmark,
    // or one whose start the door let through, that leaves the range on its way) ends the ramp
    // where it stands, said once as the ramp's, never step after step.
    if (!quietlyInRange(name, value)) {
        plausibleValue(patient->physiology, name, value, "ramp");
        PatientRampEntry key = *rampEntry;
        dcgStopRamp(&patient->controlGroup, &key);
        return -1;
    }
    if (entry->writeMode == 2) {
        return cmpOverrideValues(patient, 1, &index, &value, entry->writeWord);
    }
    return cmpWriteValues(patient, 1, &index, &value, entry->writeWord);
}
