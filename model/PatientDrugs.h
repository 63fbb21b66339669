// The drug functions of the patient interface (log source "patient"): a patient's drug sets and
// drug index, giving, restoring and resetting drugs by name, drug look-ups and the drug-state
// lists. Doses, resets and restores reach the PK model through the patient's model slot 11.
#pragma once

#include "DrugSet.h"
#include "DrugTypes.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"

#include <cstdint>

namespace com_kelmo::model {

enum DrugMergeMode : int32_t {
    DRUG_MERGE_SHARED = 0,    // sets 0 and 1: the index refers to the records in their set
    DRUG_MERGE_OWN_COPY = 1,  // sets 2 and 4: each record is copied into the set
};

// What copyPublishedDrugStates appends per published drug (36 bytes).
struct PublishedDrugLevel {
    char name[32];
    float value;  // normalised effect-site level
};
static_assert(sizeof(PublishedDrugLevel) == 36);

struct DrugListRequest {
    int32_t patientType;  // loadCustomDrugSet: 0x7FFFFFFF = the patient's own type
    int32_t listId;       // >= 0
};
constexpr int32_t OWN_PATIENT_TYPE = 0x7FFFFFFF;
constexpr DrugId ALL_DRUGS = 0x7FFFFFFFu;

// ---- sets and the drug index --------------------------------------------------------------------
// Enters `count` records of set n into the patient's drug index (see the mode); records of a
// drug the PK model follows are not replaced. Re-resolves the live drug states' ids afterwards.
int mergeDrugRecordsIntoSet(PatientPhysiology* patient, int32_t n, const DrugRecord* records, int32_t count,
                            DrugMergeMode mode);
// Replaces shared set n (0 or 1) by `set`, enters its records and moves the patient's ownership.
int setPatientDrugSet(PatientPhysiology* patient, int32_t n, DrugSet* set);
// The static system set of the patient's type becomes set 0 when it holds drugs; done when the
// patient is created.
int installSystemDrugSet(PatientPhysiology* patient);
// Gives up the patient's ownership of the cached list of sets 0 and 1; done when the patient is
// cleaned up.
int releasePatientDrugLists(PatientPhysiology* patient);
// Custom drug list as set 1; the list's cache slot, or -1.
int32_t loadCustomDrugSet(PatientPhysiology* patient, const DrugListRequest* request);
// The stored patient's list copied into set 2 (which must not exist yet).
int loadPatientDrugSet(PatientPhysiology* patient, const DrugListRequest* request);
// Normalises the records in place and enters them into set 4 (created on first use). Records
// that cannot be simulated are refused with a WARNING and not entered.
int addPatientDrugs(PatientPhysiology* patient, DrugRecord* records, int32_t n);

// ---- giving, restoring, resetting -------------------------------------------------------------
// Doses, rates and compartment levels above this (in the drug list's own units) are typing errors.
constexpr float MAX_DRUG_DOSE = 1.0e6f;
// kind: DrugAdministrationKind 0..3; any other kind is refused. A drug known only from set 4 is
// refused without a trace; a drug without PK parameters is accepted and ignored. A dose that is
// not a finite number from 0 to 1e6 is refused (-1; its WARNING names the patient, within the
// patient's limit of refusal lines).
int administerDrugByName(PatientPhysiology* patient, const char* name, int32_t kind, float dose);
// saved: the state part (name, compartments, effect, rate) is used. A state whose levels or rate
// are not finite numbers from 0 to 1e6 is refused (-1; one WARNING, within the limit of lines).
int restoreDrugState(PatientPhysiology* patient, const char* name, const PKDrugState* saved);
// A value an instructor gives a drug variable (the level the patient's drug of that name shows):
// 1 when name is no drug of the patient (not judged here), 0 when it is a finite number from 0 to
// MAX_DRUG_DOSE, else -1 with a WARNING (within the patient's limit of refusal lines)
// ("Refused value of <name> (<path>): <value> is outside its plausible range 0..1e+06; patient 0x...").
int checkDrugVariableValue(PatientPhysiology* patient, const char* name, float value, const char* path);
int resetDrugLevel(PatientPhysiology* patient, const char* name);
int resetAllDrugLevels(PatientPhysiology* patient);

// ---- look-ups -----------------------------------------------------------------------------------
int findPatientDrugId(PatientPhysiology* patient, const char* name, DrugId* out);
int getPatientDrugName(PatientPhysiology* patient, DrugId id, char* out /* char[32] */);
// Copies the drug's record into out (which may be null).
int getDrugRecordByName(PatientPhysiology* patient, const char* name, DrugRecord* out);
DrugRecord* getPatientDrugRecord(PatientPhysiology* patient, DrugId id);
// Appends every DrugIndexEntry to sink.
int listPatientDrugs(PatientPhysiology* patient, ORVAArray* sink);

// ---- drug-state lists ---------------------------------------------------------------------------
// Appends a PublishedDrugLevel per published drug state; the OR of the appends.
int copyPublishedDrugStates(PatientPhysiology* patient, ORVAArray* sink);
// The live list and its lock, for the models that read drug levels (readDrugStateValue).
int getPatientDrugStates(PatientPhysiology* patient, DrugStateAccess* out);

}  // namespace com_kelmo::model
