// Pharmacokinetics of one drug (log source "pk"): a three-compartment model with an effect site,
// advanced by exact first-order steps; the normalisation of a drug's effect by a unit-bolus peak
// search; dosing, state save and restore; and the five inhaled agents, whose level is the
// alveolar partial pressure the gas-exchange model computes. Time is in minutes.
//
// A PK drug entry is a ModelSlot used for one drug: type 11, name = the drug's name, workBuffer
// = the PK model's 6-value input buffer (shared, not owned), states -> its PKState (owned),
// parameters -> its DrugRecord, outputs -> its DrugStateEntry in the patient's live list, and
// step = pkDrugStep or inhaledAgentStep. The PK model calls the entry operations with the live
// drug-state list's lock held for writing.
#pragma once

#include "DrugTypes.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"

#include <cstdint>

namespace com_kelmo::model {

struct PKState {
    int32_t drugId;  // DrugId the parameters were taken from; 0 for inhaled agents
    float rate;      // infusion rate, dose per minute
    float c1, c2, c3;  // compartment amounts; an inhaled agent's c1 is its agent number
    float plasma;
    float effect;    // effect-site level
    float spare;
};

constexpr int32_t INHALED_AGENT_COUNT = 5;
constexpr int32_t PK_INPUT_COUNT = 6;  // PATIENTWEIGHT, then the five agents' alveolar pressures
constexpr float PK_NORMALIZE_STEP_MIN = 0.002f;
constexpr int32_t PK_NORMALIZE_MAX_STEPS = 29999;
constexpr float PK_SAVED_EFFECT_MIN = 1e-8f;  // effect levels at or below it are not saved

// The entry's parts (null for a null entry).
PKState* pkStateOf(ModelSlot* entry);
DrugStateEntry* pkOutputOf(ModelSlot* entry);
DrugRecord* pkRecordOf(ModelSlot* entry);

// x after dt of dx/dt = u - k x: 0 when k is 0 or when x <= 0 and u <= 0.
float firstOrderStep(float x, float k, float u, float dt);
// One step of dt minutes of the compartments and the effect site.
int advancePKState(const DrugRecord* record, PKState* state, float dt);
// Per PK tick: re-reads the record, publishes the state into the DrugStateEntry, then steps.
int pkDrugStep(ModelSlot* entry);
// Per PK tick for an inhaled agent: level = its alveolar partial pressure / 7.6.
int inhaledAgentStep(ModelSlot* entry);
// Kinds 1 and 2 set the infusion rate, kinds 0 and 3 add the dose to each compartment (per-kg
// conversion happens before). Inhaled agents ignore doses. -1 with the trace for a negative or
// non-number dose, an unknown kind or a missing entry or state.
int givePKDose(ModelSlot* entry, int32_t kind, float dose);
// With saved: compartments, effect and rate from it, the plasma level recomputed. Without: all
// cleared (an inhaled agent keeps its agent number), the rate only when clearRate is 1.
int setPKState(ModelSlot* entry, const PKDrugState* saved, int32_t clearRate);
// 1 with out's name and state part filled when the effect level exceeds 1e-8, else 0.
int getPKState(ModelSlot* entry, PKDrugState* out);
// Sets timeToPeak and effectScale by a unit-bolus peak search (inhaled agents get scale 1).
int normalizeDrugEffect(DrugRecord* record);
// 0..4 for "N2O", "ISOFLURANE", "SEVOFLURANE", "ENFLURANE", "HALOTHANE"; else -1.
int findInhaledAgent(const char* name);
// Gives each inhaled agent as an infusion of 0 so its level is followed from the start.
int initInhaledAgents(PatientPhysiology* patient);
// The PK drug entry of a drug; stateEntry receives the drug's name and id. Null for a null
// patient or state entry, or when the id has no record.
ModelSlot* createPKDrugEntry(PatientPhysiology* patient, DrugId drugId, float* inputBuffer,
                             DrugStateEntry* stateEntry);
void freePKDrugEntry(ModelSlot* entry);

}  // namespace com_kelmo::model
