// ORVAPatientVariables (log source "ORVACoreManagerPatient"): the variable store of a patient
// object. A variable is registered by its identifier name and gets a variable index; its value
// lives in the main store (identifier kinds 1 and 2) or the state store (kind 3) with a change
// flag (0 follows the physiology, 1 changed here, 2 forced) and a source tag. Two subscription
// tables of ten update groups each decide which values are read from (read table) and written
// into (write table) the physiology at which period.
//
// Lock order: the index mutex and the store mutexes are taken alone or store after table: the
// exchange holds a subscription table's mutex and inside it the main store's mutex, so no thread
// takes a table's mutex while it holds a store mutex. Ramp steps run under the control group's
// mutex and take the others inside it.
#pragma once
#include "ORVAArray.h"
#include "ORVADataControlGroup.h"
#include "ORVADataIdentifier.h"
#include "ORVADataSubscription.h"
#include "ORVAPatientDataStorage.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct ORVACoreManagerPatient;
struct CoreServiceIdentifierRecord;
namespace com_kelmo::model {
struct PatientPhysiology;
}

constexpr int32_t PATIENT_INDEX_DEFAULT_CAPACITY = 2048;
constexpr int32_t PATIENT_MAIN_VALUES = 1024;
constexpr int32_t PATIENT_SUBSCRIPTION_RECORDS = 512;
constexpr int32_t PATIENT_UPDATE_GROUPS = 10;
constexpr int32_t PATIENT_TIMER_PERIOD_US = 12000;
constexpr int32_t VALUE_REF_STATE_STORE = 0x01000000;  // valueRef bits 24..31 = 1: state store
constexpr int32_t VALUE_REF_SLOT_MASK = 0x00FFFFFF;

// Update periods of the ten groups of both subscription tables, in microseconds.
constexpr std::array<int32_t, PATIENT_UPDATE_GROUPS> kPatientUpdatePeriods = {
    0, 12000, 60000, 120000, 600000, 1200000, 6000000, 12000000, 36000000, 72000000};

// Subscription modes of the records.
constexpr int32_t PATIENT_READ_ON_CHANGE = 0;
constexpr int32_t PATIENT_READ_PERIODIC = 2;
constexpr int32_t PATIENT_WRITE = 3;

// Record of the variable index: the variable index is its own slot.
struct PatientVariableRecord {
    int32_t index;
    int32_t variableSlot;   // slot of the core data manager's variable table
    int32_t valueRef;       // VALUE_REF_* | store slot; -1 for no value
    int32_t identifierKind;
};

// Owner part of a subscription record of the read and write tables.
struct PatientSubscriptionRecord {
    SubscriptionRecord common;
    int32_t mode;           // PATIENT_READ_* or PATIENT_WRITE
    int32_t storeSlot;      // slot in the main store
    int32_t variableIndex;
    int32_t code;           // physiology identifier code
};

// Exchange batch of one update group: the physiology codes and main-store slots of its
// variables, in the group's handle order. Rebuilt under the table's mutex whenever a
// subscription changes; the exchange hands these arrays to the physiology without copying.
struct PatientGroupBatch {
    std::vector<uint32_t> codes;
    std::vector<int32_t> slots;
    int32_t count = 0;
};

struct PatientSubscriptions {
    DataSubscriptionTable table{};
    std::array<PatientGroupBatch, PATIENT_UPDATE_GROUPS> batches;
};

// Value-list entry (profiles, bookmarks, creation from values): 40 bytes.
struct PatientValueEntry {
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    float value;
    int32_t mode;  // 2: apply as override; collected lists carry the change flag here
};
static_assert(sizeof(PatientValueEntry) == 40);

// A published drug level copied by the drug-state thread (36 bytes).
struct PatientDrugLevel {
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    float value;
};

// Ramp entry of a patient: the group's control words, then the key (variable index) and the
// identifier name.
struct PatientRampEntry {
    RampEntry control;
    int32_t variableIndex;
    char name[DATA_IDENTIFIER_NAME_LENGTH];
};

// What cmpListRamps hands to its callback and cmpRestoreRamps takes.
struct PatientRampRecord {
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    RampSnapshot snapshot;
};
typedef int (*PatientRampListCallback)(void* context, const PatientRampRecord* record);

struct PatientVariableStore {
    uint8_t ownsIndex = 0;
    int32_t capacity = 0;                                  // index entries
    std::recursive_mutex indexMutex;                       // serialises registrations; guards byName
    // Sized to `capacity` at initialisation. Entry i is written once, before `count` passes i,
    // and never changes: readers take it without the mutex once they have seen the count.
    std::vector<PatientVariableRecord> records;            // by variable index
    std::vector<std::array<char, DATA_IDENTIFIER_NAME_LENGTH>> names;  // identifier name per index
    std::atomic<int32_t> count{0};                         // variables registered
    std::map<std::string, int32_t, std::less<>> byName;    // identifier name -> variable index
    PatientDataStorage mainValues{};
    PatientSubscriptions read;
    PatientSubscriptions write;
    PatientDataStorage stateValues{};
    ORVAArray drugStates{};                                // PatientDrugLevel
    ORVACoreManagerPatient* patient = nullptr;
    bool initialised = false;
};

// ---- store life (called by the patient object) ------------------------------------------------
// 0, or -1 (what was made is released). capacity below 2048 gives 2048.
int cmpInitVariableStore(PatientVariableStore* store, int32_t capacity);
int cmpReleaseVariableStore(PatientVariableStore* store);
// Installs the timer in both subscription tables; OR of both results.
int cmpSetVariableTimer(PatientVariableStore* store, SchedulerTimer* timer);

// ---- registration and look-up -------------------------------------------------------------
// 1 registered, 0 already registered, -1 (unknown name, kind 4, full index or store).
int cmpAddVariable(ORVACoreManagerPatient* patient, const char* identifierName);
// The variable's index record (a copy), or -1 when the name is not registered.
int cmpFindVariable(ORVACoreManagerPatient* patient, const char* identifierName, PatientVariableRecord* out);
// The variable index of a registered name, or -1.
int32_t cmpFindVariableIndex(ORVACoreManagerPatient* patient, const char* identifierName);
// The identifier record held in the core data manager's variable table, or null.
CoreServiceIdentifierRecord* cmpFindIdentifierRow(ORVACoreManagerPatient* patient, const char* identifierName);
// Copies the identifier name of a registered variable into out (32 bytes); 0 or -1.
int cmpGetVariableIdentifierName(ORVACoreManagerPatient* patient, int32_t variableIndex,
                                 char (&out)[DATA_IDENTIFIER_NAME_LENGTH]);

// ---- values (0 or -1; over lists the OR of the single results) ------------------------------
// Values that are not finite are refused (-1) and never stored.
int cmpGetVariableValue(PatientVariableStore* store, int32_t variableIndex, float* value,
                        PatientDataAttributes* attributes);
// changeFlag < 0 keeps the stored flag; sourceTag < -1 keeps the stored tag.
int cmpSetVariableValue(PatientVariableStore* store, int32_t variableIndex, float value, int32_t changeFlag,
                        int32_t sourceTag);
int cmpReadValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, float* values,
                  int32_t* changeFlags, int32_t* sourceTags);
// Flag 1 and the tag; with tag -1 the stored flag is kept.
int cmpStoreValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                   int32_t sourceTag);
// cmpStoreValues, then the values of group 0 (immediate) of the write table go into the
// physiology at once.
int cmpWriteValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                   int32_t sourceTag);
// cmpStoreValues, then every value goes into the physiology at once.
int cmpWriteValuesNow(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                      int32_t sourceTag);
// A forced value becomes changed (flag 1, tag 0); any other value is stored with flag 0.
int cmpChangeValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                    int32_t sourceTag);
// Flag 2 (forced) and the tag.
int cmpOverrideValues(ORVACoreManagerPatient* patient, int32_t count, const int32_t* indexes, const float* values,
                      int32_t sourceTag);
// Ends an override of one variable: a pinned (flag 2) value is unpinned in the store and
// released in the physiology, which shows the model's own value again from its next
// publication; an unpinned value is written back unchanged (cmpWriteValues). 0 / -1.
int cmpReleaseOverride(ORVACoreManagerPatient* patient, int32_t variableIndex);
// Flag 0 for each listed main-store slot (count -1: every slot) whose flag is not 2.
int cmpClearChangeFlags(ORVACoreManagerPatient* patient, int32_t count, const int32_t* slots);
// False when the value may not enter the patient as that identifier: not finite, or outside the
// plausible range of the physiology identifier of that name (logged once per identifier and
// patient). Names that are no physiology identifier are not limited here.
// path names the way the value came in the refusal's WARNING ("instructor", "baseline").
bool cmpPlausibleValue(ORVACoreManagerPatient* patient, const char* identifierName, float value,
                       const char* path = "instructor");
// True when a plain change (CHANGE) of `name` would never reach the patient's models: the
// variable is an instructor's input that a model's output also writes
// (model::getInstructorInputsOfOutputs of the patient's type: PATIENT_POSITION, HR, BP_SYS, SAO2,
// RHYTHM_OVERRIDE...). Such an input is taken only forced, and the output overwrites an unforced
// value at once; an instructor's set of it is therefore written as a forced value (as a scenario's
// SET of it is), which holds until a reset gives the variable back to its model.
bool cmpSetIsHeld(ORVACoreManagerPatient* patient, const char* name);
// True when `name` is a value the patient's models compute every tick and nobody else sets
// (model::isComputedEveryTick of the patient's type: MAP, CO, EXT_SABP...): a value written
// unforced is overwritten by the model's own at its next publication, so a plain change of it
// would be taken and lost. The class covers every identifier the patient carries: the models'
// outputs and their states (model::computedEveryTickKind). An override holds it (until a reset
// gives it back to the model) unless cmpOverrideHolds says otherwise.
bool cmpSetIsComputed(ORVACoreManagerPatient* patient, const char* name);
// False for a member of that class that an override does not hold either (a state whose model
// runs every tick: vethv, the agents' compartment pressures); true otherwise.
bool cmpOverrideHolds(ORVACoreManagerPatient* patient, const char* name);
// Says the refusal of a plain set (or, with `override`, of an override) of such a value: the
// patient's WARNING "Refused value of <name> (<path>): <value> is not taken: <cause>" with what
// the value is and what holds or changes it (an output: "<name> is computed every tick (...): it
// is never set; override it to hold a value"), and the request's reason. Always false.
bool cmpRefuseComputedSet(ORVACoreManagerPatient* patient, const char* name, float value,
                          const char* path = "instructor", bool override = false);
// cmpPlausibleValue for a physiology that is no patient's yet (a profile being opened): every
// row a profile holds passes it before the patient is made, the refusal said under `path`.
bool cmpPlausiblePhysiologyValue(com_kelmo::model::PatientPhysiology* physiology, const char* name, float value,
                                 const char* path);
// The one check each row of a stored profile passes as its patient is made from it (before it is
// a patient): cmpPlausiblePhysiologyValue under the path "profile" (range, type, a clock's or a
// fluid's own variable taken at no value), then what the row asks of its models: a row `marked`
// changed (held as an override) of a value no override holds (cmpOverrideHolds: a state its model
// integrates every tick, vethv) is refused as an instructor's override of it is. An unmarked row
// of a value its models write over at their first run (an output computed every tick, or an input
// a model's output also writes, such as HR) is taken and said replaced ("Stored value of <name>
// (profile): <value> is not kept: its model replaces it ..."); an unmarked state's row is the
// value its model starts from. False, with the refusal said and noted, when the row is refused.
bool cmpPlausibleProfileRow(com_kelmo::model::PatientPhysiology* physiology, const char* name, float value,
                            bool marked);
// The patient time (ms) an active patient still runs before its session ends (maxSessionSeconds,
// when the session watcher stops it), read from PATIENT_TIME, less a margin of 10 s for the store's
// lag behind the model; INT32_MAX for a patient without a session limit. 0 once it is used up.
int32_t cmpSessionMsLeft(ORVACoreManagerPatient* patient);
// False when a ramp or a fluid administration of `name` over durationMs would not run to its end
// within what the patient still runs (0..cmpSessionMsLeft): the refusal is said as a value's is
// (the patient's WARNING "Refused value of <name> (<path>): a duration of N ms is outside what the
// patient still runs 0..M ms ..."; the request's reason).
bool cmpPlausibleDuration(ORVACoreManagerPatient* patient, const char* name, int32_t durationMs,
                          const char* path = "instructor");
// The one check a ramp of `name` to `target` over durationMs passes, however it comes (an
// instructor's or a scenario's ramp, a ramp restored from a bookmark): no clock or counter the
// models advance themselves is ramped, and a linear ramp moves a value that changes gradually (not
// a flag, an enumeration's member or a score; their pulses, jumps and unit steps deliver whole
// values): "Refused value of <name> (<path>): a ramp of a ... is refused; set it instead"; the
// target passes cmpPlausibleValue and the duration cmpPlausibleDuration. False, with the refusal
// said, when any fails.
bool cmpPlausibleRamp(ORVACoreManagerPatient* patient, const char* name, float target, int32_t durationMs,
                      const char* path = "instructor");
// Writes one value into every value block of the physiology; a count above 1 does nothing (0).
int cmpWritePhysiologyValue(ORVACoreManagerPatient* patient, int32_t count, const int32_t* variableIndex,
                            const float* value);

// ---- exchange and subscriptions -------------------------------------------------------------
constexpr int32_t PATIENT_TABLE_READ = 0;
constexpr int32_t PATIENT_TABLE_WRITE = 1;
// Mode 0 reads the due outputs (then raises the data-change event), mode 1 writes the due
// inputs. The result of the last physiology call, 0 when nothing was due.
int cmpExchangeValues(PatientSubscriptions* table, ORVACoreManagerPatient* patient, int32_t mode, uint32_t tick);
// The same over every group that fell due on a tick after `after` up to and including `tick`, each
// once: a pass that wakes late (the timer's count moved on by several ticks) still reads and writes
// the groups whose tick it slept through (exact-tick passes would skip them until their next turn,
// and a watcher would get an output of a pull ago beside values of this pass).
int cmpExchangeValuesSince(PatientSubscriptions* table, ORVACoreManagerPatient* patient, int32_t mode, uint32_t after,
                           uint32_t tick);
// Passes every change the store holds and the physiology has not taken yet (the write exchange's
// work, due or not): what was set before a save or a bookmark is the patient's in it, although the
// write exchange runs only with the patient's ticks (not at all while it is paused).
int cmpPassPendingChanges(ORVACoreManagerPatient* patient);
// After a snapshot and its bookmark's values were put back: every subscribed value the store
// holds with no change pending (a forced one, a bookmark's change still to pass, stay) reads the
// restored physiology, so that no reader or later write (a reset-var writes the store's value
// back, a ramp starts from it) finds a value from before the restore; the hardware-driven values
// the restore leaves as the patient has them included.
int cmpTakeRestoredValues(ORVACoreManagerPatient* patient);
// Whether a rewind or a reset puts the bookmark's value of the variable back: false for the
// values the patient advances or decides itself (its time, the labour's course, the APGAR scores,
// one-shot requests), which a bookmark holds but never replays.
bool cmpBookmarkReplays(ORVACoreManagerPatient* patient, const char* name);
// period: requested µs in, granted µs out (raised to the period of the variable's model).
int cmpSubscribeVariable(ORVACoreManagerPatient* patient, const char* identifierName, int32_t table,
                         int32_t* period);

// ---- lists ------------------------------------------------------------------------------------
// list: ORVAArray of PatientValueEntry.
int cmpApplyVariableList(ORVAArray* list, ORVACoreManagerPatient* patient, int32_t markProfile);
int cmpApplyProfileValues(ORVACoreManagerPatient* patient, ORVAArray* list);
// which 1: profile variables (kind 3 with the profile flag), 0: bookmarked variables.
int cmpCollectVariables(ORVAArray* list, ORVACoreManagerPatient* patient, int32_t which);
int cmpCollectProfileVariables(ORVAArray* list, ORVACoreManagerPatient* patient);

// ---- ramps -------------------------------------------------------------------------------------
int compareRampEntries(const void* a, const void* b);
int cmpAddRampEntry(ORVACoreManagerPatient* patient, int32_t variableIndex, int32_t kind);
int cmpStartRamp(ORVACoreManagerPatient* patient, int32_t variableIndex, float target, int32_t durationMs,
                 const RampWrite* write);
int cmpStopRamp(ORVACoreManagerPatient* patient, int32_t variableIndex);
int32_t cmpListRamps(ORVACoreManagerPatient* patient, PatientRampListCallback callback, void* context);
// list: ORVAArray of PatientRampRecord. Stops every ramp and restarts the listed ones from the
// patient's clock as it reads now (after a rewind, the bookmarked time): the control group's next
// pass moves them by the patient ticks since then. The number of ramps restarted.
int32_t cmpRestoreRamps(ORVACoreManagerPatient* patient, ORVAArray* list);
// The step callback given to the control group (owner = the patient).
int cmpRampStep(void* owner, RampEntry* entry, float value);
