// One simulated patient's physiology and the plain-function interface (source "patient") the
// core data manager uses on it.
//
// The patient's 1227 values are held three times: `current` (merged values, what a snapshot
// saves), `model` (the models' working values) and `exchange` (what the rest of the program
// reads and writes; the only copy with change flags). Outside writers put values into the
// exchange copy with change flag 1 (changed) or 2 (forced) and mark the value's data block
// dirty; every engine tick imports the dirty global and input blocks into the current and model
// copies; when a model publishes its outputs an outside change wins over the model's value
// (flag 1 is consumed, flag 2 keeps overriding).
//
// Values, change flags and dirty bytes are read and written without a lock by several threads;
// every such access is a whole 32-bit (or byte) atomic access, so no value is ever seen half
// written. Lock order: the patient mutex, then one data block's reader-writer lock, or the live
// drug-state list's lock, then the published list's lock. The log lock is innermost.
//
// All functions take the record first and return 0, or -1 (after the trace "Invalid or null
// argument/variable", bit 0x80, when the argument is null or out of range) unless said otherwise.
#pragma once

#include "PatientSnapshot.h"

#include "CSMutex.h"
#include "DataIdentifier.h"
#include "DrugTypes.h"
#include "Models.h"
#include "ORVAArray.h"
#include "ORVASync.h"
#include "ORVATime.h"
#include "ModelScheduler.h"
#include "RefusalLines.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

namespace com_kelmo::model {

class BaseModel;
class ModelEngine;

constexpr int32_t PATIENT_VALUE_COUNT = IDENTIFIER_SLOT_COUNT;  // 1227
constexpr int32_t EMPTY_MODEL_SLOT_TYPE = MODEL_NONE;
constexpr int32_t STAGING_ROW_SIZE = 100;  // no data block may hold more identifiers

// 0 no outside change, 1 changed from outside, 2 forced from outside.
enum ChangeFlag : int32_t { CHANGE_NONE = 0, CHANGE_CHANGED = 1, CHANGE_FORCED = 2 };

struct ChangeFlags {
    int32_t flag[PATIENT_VALUE_COUNT];  // per identifier index
    uint8_t dirty[DATA_BLOCK_COUNT]; // per data block: written from outside, not yet imported
};

struct DataBlock {
    float value[PATIENT_VALUE_COUNT];
    ORVARWLock lock[DATA_BLOCK_COUNT];  // one per data block of the block table
    ChangeFlags* flags;                    // the exchange copy only; null for the others
};

struct PatientPhysiology;

// A model's view of its slices of the model block; shared with the plain-function models.
struct ModelSlot {
    int32_t type;  // model type 0..23; EMPTY_MODEL_SLOT_TYPE when empty
    char name[64];
    float* workBuffer;  // owned, freed with the slot
    float* outputs;
    ORVARWLock* outputsLock;
    float* parameters;
    ORVARWLock* parametersLock;
    float* states;
    ORVARWLock* statesLock;
    BaseModel* model;
    PatientPhysiology* patient;
    int (*step)(ModelSlot* slot);  // used by the PK model's drug entries only
};

// A batch of values addressed by IdentifierCode (NO_IDENTIFIER_CODE = skip). Entry i uses
// values[positions[i]] when positions is given, else values[i] (a position of -1 = skip).
// flags (optional, indexed like values): on read only entries whose flag is 0 are filled; on
// write the flag becomes the identifier's change flag, 0 skips the entry, no flags means 1.
struct ValueBatch {
    int32_t count;
    uint32_t* codes;
    int32_t* positions;
    float* values;
    int32_t* flags;
};

// One value of a stored patient (identifier name, value, change flag) is the database layer's
// ::ProfileVariable, PatientSnapshot.h.
using ::ProfileVariable;

struct PatientStartRecord {
    int32_t id;
    int32_t reserved;
};

struct PatientPhysiology {
    int32_t type;  // 0..3
    int32_t id;    // -1 while unset
    ModelSlot** modelSlots;  // 24 entries by model type; null where there is no such model
    DrugSet* drugSets[DRUG_SET_COUNT];
    int32_t drugIndexCount;
    ORVAArray drugIndex;  // of DrugIndexEntry, sorted by name; guarded by drugIndexLock
    DrugStateList publishedDrugStates;  // the sync thread's copy of liveDrugStates
    DrugStateList liveDrugStates;       // written by the PK model
    ORVAThreadHandle modelThread;
    ORVAThreadHandle syncThread;
    DataBlock current;
    DataBlock model;
    DataBlock exchange;
    float stagingRows[MODEL_TYPE_COUNT][STAGING_ROW_SIZE];
    ChangeFlags changeFlags;
    ORVAThreadHandle schedulerThread;
    ModelScheduler* scheduler;  // owned
    ModelEngine* engine;        // owned
    std::atomic<uint8_t> running;       // 1 while the physiology runs; the threads loop on it
    std::atomic<uint8_t> reinitialise;  // the next tick initialises all models and clears it
    com_kelmo::utils::Mutex* mutex;     // owned; held by every engine tick, snapshot and restore
    // Guards the drug index and which set each of drugSets names: taken for writing by the
    // list loaders (command threads), for reading by every look-up, including the model
    // thread's drug-state reads. Lock order: mutex, drugIndexLock, liveDrugStates.lock.
    ORVARWLock drugIndexLock;
    // Serialises stopPatient: a second caller waits until the first has joined the threads.
    std::mutex stopMutex;
    // Per identifier index, the causes (RefusedValueCause bits) of the values refused so far
    // (a profile with any refused value is refused whole).
    std::atomic<uint8_t> refusedLogged[PATIENT_VALUE_COUNT];
    // Refusals of drug doses, levels and states so far (a profile with one is refused whole).
    std::atomic<int32_t> refusedDrugValues{0};
    // The limit on this patient's refusal WARNINGs (every refusal is said, floods are counted).
    RefusalLineLimit refusalLines;
    // The patient id its owner (the core data manager) gives it, named in the refusal WARNINGs;
    // -1 until set (setPatientOwnerId).
    std::atomic<int32_t> ownerId{-1};
};

// ---- whole-value access to the shared blocks ----------------------------------------------
inline float loadPatientValue(const float& v) {
    return std::atomic_ref<float>(const_cast<float&>(v)).load(std::memory_order_relaxed);
}
inline void storePatientValue(float& v, float x) {
    std::atomic_ref<float>(v).store(x, std::memory_order_relaxed);
}
inline int32_t loadChangeFlag(const int32_t& f) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(f)).load(std::memory_order_acquire);
}
inline void storeChangeFlag(int32_t& f, int32_t x) {
    std::atomic_ref<int32_t>(f).store(x, std::memory_order_release);
}

// ---- validation of values entering a patient ----------------------------------------------
// Why a value from outside was refused (bits of PatientPhysiology::refusedLogged).
enum RefusedValueCause : uint8_t {
    REFUSED_NOT_FINITE = 1,  // NaN or an infinity where no Part gives NaN a meaning
    REFUSED_BAD_FLAG = 2,    // a change flag outside 0..2
    REFUSED_OUT_OF_RANGE = 4,  // finite, but outside the identifier's plausible range (or not a whole number of it)
    REFUSED_FLUID_VOLUME = 8,  // a fluid volume outside what one administration may give or take
    REFUSED_FLUID_CAPACITY = 16,  // a loss larger than the circulation can lose now
    REFUSED_FLUIDS_UNDER_WAY = 32,  // a gain or loss while MAX_FLUIDS_UNDER_WAY of them run already
};
// True when index (1..323, the model outputs) is an identifier for which a written NaN means
// "no override": its external inputs read NaN unless the identifier is forced.
bool isOverrideIdentifier(int32_t index);
// The one check every path by which a value enters a patient uses. Returns 0 with *value
// clamped to the type's limits (a value outside the identifier's plausible range is refused,
// never clamped); 1 when the value is a NaN that releases an override (the
// caller clears the change flag and stores nothing); -1 when the value is refused (logged once
// per patient, identifier and cause: WARNING "Refused value of <name>: ...").
int validatePatientValue(PatientPhysiology* patient, int32_t index, float* value, const char* path);
// Who asked for what the calling thread does while the scope is open ("application 0x0001000A"
// for an application session's request, "profile 12", "training case 3", "scenario 0x..."): the
// refusal lines said meanwhile end with "; asked for by <asker>". Scopes nest (the innermost
// names the asker); a thread with none open (the model's ticks, a ramp's steps) names nobody.
class RefusalAskerScope {
public:
    explicit RefusalAskerScope(std::string asker);
    ~RefusalAskerScope();
    RefusalAskerScope(const RefusalAskerScope&) = delete;
    RefusalAskerScope& operator=(const RefusalAskerScope&) = delete;
    // The innermost open scope's asker on this thread; null when none is open.
    static const std::string* current();

private:
    std::string asker_;
    RefusalAskerScope* outer_;
};
// A number as a refusal line prints it: the shortest text that reads back as the same float
// (1000001 is "1000001", never "1e+06", which is the limit 1e6); "nan", "inf", "-inf" otherwise.
std::string exactNumberText(float value);
// Ends a refusal line with "; patient 0x%08X" (the owner's id as the tools write it), when owned.
void appendPatientOfRefusal(std::ostream& line, const PatientPhysiology* patient);
// Records a refusal of `cause` for index and says it: WARNING "Refused value of <name> (<path>):
// <detail>; patient 0x%08X", within the patient's limit of refusal lines (RefusalLines.h).
void logRefusedValue(PatientPhysiology* patient, int32_t index, RefusedValueCause cause, const char* path,
                     const char* detail);
// Says one refusal of the patient (`source` the log source, `head` what was refused, e.g. "Refused
// value of BODY_TEMP (instructor)", `detail` why), keyed by `key` for the limit: "<head>: <detail>;
// patient 0x%08X", and " [N more not logged]" after refusals of that key the limit held back.
// False when the limit holds this one back.
// nowMs: the steady clock's milliseconds (-1: read it now).
bool logPatientRefusal(PatientPhysiology* patient, const char* source, const std::string& key, const std::string& head,
                       const std::string& detail, int64_t nowMs = -1);
// Says the refusals of `patient` that its limit held back and whose window is over at `nowMs`
// (-1: now; `all`: every one, as the patient ends): the last held line of each key, with
// " [N more not logged]" for the others. The model thread calls it at every tick, the stop and the
// destroy with `all`.
void flushPatientRefusals(PatientPhysiology* patient, int64_t nowMs = -1, bool all = false);

// ---- creation and teardown ----------------------------------------------------------------
PatientPhysiology* createPatient(int32_t type);
PatientPhysiology* createPatientWithDefaults(int32_t type);
// profile: ORVAArray of ProfileVariable.
PatientPhysiology* createPatientFromValues(int32_t type, ORVAArray* profile);
// Creates the engine and lets it build the patient's models; startRecord is optional.
int createModelEngine(PatientPhysiology* patient, const PatientStartRecord* startRecord);
int setPatientId(PatientPhysiology* patient, int32_t id);
// The id the patient's owner knows it by, named in its refusal WARNINGs.
void setPatientOwnerId(PatientPhysiology* patient, int32_t id);
// 57 floats into identifiers 744..800 of all three blocks; a value that is not finite is refused
// (-1, logged once) and that identifier keeps its value.
int setPatientReflexParameters(PatientPhysiology* patient, const float* values);
// Stops the patient when it runs, then releases everything it owns.
int destroyPatient(PatientPhysiology* patient);

// ---- running ------------------------------------------------------------------------------
int startPatient(PatientPhysiology* patient);
int stopPatient(PatientPhysiology* patient);
int setPatientSpeedFactor(PatientPhysiology* patient, float factor);
int pausePatient(PatientPhysiology* patient);
int resumePatient(PatientPhysiology* patient);
float getPatientSimulationTime(PatientPhysiology* patient);
float getPatientSpeedFactor(PatientPhysiology* patient);
int32_t getPatientType(PatientPhysiology* patient);
SchedulerTimer* getExternalDataTimer(PatientPhysiology* patient);

// ---- values -------------------------------------------------------------------------------
int readPatientValues(PatientPhysiology* patient, ValueBatch* batch);
int readPatientValue(PatientPhysiology* patient, uint32_t code, float* out);
int writePatientValues(PatientPhysiology* patient, ValueBatch* batch);
int writePatientValuesAllBlocks(PatientPhysiology* patient, ValueBatch* batch);
// Writes the batch into one block (clamping the batch's own values first); with flags, sets
// each written value's change flag and marks its data block dirty.
int writeValueBatch(ValueBatch* batch, PatientPhysiology* patient, float* blockValues, ChangeFlags* flags);

// ---- fluids, lung models and simulators ---------------------------------------------------
// One administration of a fluid volume (ml) over a duration (ms). The volume is checked first
// (checkFluidVolume), and a loss also against what the circulation can lose now: -1 and one
// WARNING naming the patient and the fluid when refused, nothing given; *refusal (when given)
// then holds the cause as that WARNING says it. An index that names no fluid (isFluid) is
// refused as such.
int administerFluid(PatientPhysiology* patient, int32_t fluid, float volume, float duration,
                    std::string* refusal = nullptr);
// True when the index names a fluid one administration gives or takes: crystalloid, colloid,
// blood loss, fluid loss, packed cells, whole blood.
bool isFluid(int32_t fluid);
// The most one administration may give (crystalloid, colloid, packed cells, whole blood) or take
// (blood loss, fluid loss), ml: about an adult's whole blood volume. A loss is further bounded by
// the circulation (UCVModel::lossCapacity).
constexpr float MAX_FLUID_GAIN_ML = 5000.0f;
// The circulation's answer to a loss larger than it can lose now (ucvAdministerFluid).
constexpr int UCV_FLUID_LOSS_BEYOND_CAPACITY = -2;
// Its answer to a gain that would take the blood volume past what it holds (twice the first).
constexpr int UCV_FLUID_GAIN_BEYOND_CAPACITY = -3;
// Its answer to a gain or loss over a duration while MAX_FLUIDS_UNDER_WAY of them run already.
constexpr int UCV_FLUIDS_UNDER_WAY_FULL = -4;
constexpr float MAX_FLUID_LOSS_ML = 5000.0f;
// True when the fluid index names a loss (blood loss, fluid loss).
bool isFluidLoss(int32_t fluid);
// The plausibility check of a fluid volume (finite, 0..the kind's maximum); 0 or -1, the refusal
// logged once per patient and fluid (WARNING "Refused value of <fluid> (fluids): ...").
int checkFluidVolume(PatientPhysiology* patient, int32_t fluid, float volume, float duration,
                     std::string* refusal = nullptr);
int applySimulatorAttachment(PatientPhysiology* patient, int32_t attached, int32_t simulatorKind);
int setLungModelType(PatientPhysiology* patient, int32_t type);
int setLCWMType(PatientPhysiology* patient, int32_t type);
int setPGEType(PatientPhysiology* patient, int32_t type);

// ---- drug states read by the models -------------------------------------------------------
// Under the live list's read lock: value[kind] of the live entry of the drug of that name (the
// drug index's entry of exactly that name, else the one whose name matches without case), found
// by its DrugId. -1 otherwise.
int readPatientDrugState(PatientPhysiology* patient, const char* name, int32_t kind, float* out);
// The same with drugIndexLock already held by the caller.
int readPatientDrugStateLocked(PatientPhysiology* patient, const char* name, int32_t kind, float* out);

// ---- model slots and block exchange -------------------------------------------------------
ModelSlot* createModelSlot();
void freeModelSlot(ModelSlot* slot);
// Binds the slot's output, state and parameter slices of the model block.
int attachModelSlot(PatientPhysiology* patient, int32_t type);
// Copies a dirty block of the exchange copy into the current and model copies (through
// `buffer`, at least 100 floats) and clears its dirty byte.
int importExchangeBlock(PatientPhysiology* patient, int32_t block, float* buffer);
// Merges the model's outputs into the exchange and current copies (outside changes win) and
// copies its states to both. The caller holds the patient mutex.
int publishModelRow(PatientPhysiology* patient, int32_t type);
// The plain-function input pull (the PK model's): list holds n identifier indices, filled into
// the slot's work buffer (n floats at least) at the same positions. The slot's own input block
// and the global values come from the model block, the outputs of the models of the type's
// initial (or update) dependency list from the current block. -1 for a type without a list.
int initSlotInputs(ModelSlot* slot, const int32_t* list, int32_t n);
int updateSlotInputs(ModelSlot* slot, const int32_t* list, int32_t n);

}  // namespace com_kelmo::model
