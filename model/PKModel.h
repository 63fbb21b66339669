// The pharmacokinetic model (model type 11, "PK"): follows every drug a patient has been given,
// steps each drug's pharmacokinetics once per 120 ms tick, publishes one DrugStateEntry per drug
// in the patient's live drug-state list and sums the drugs' effect-site levels into the 24
// drug-effect outputs (BASELINE_*, POTENCY_CR_*, POTENCY_RESP_*).
//
// Beside the class stand the plain functions (log source "pkwrapper") through which the patient
// interface gives doses, resets and restores drug levels and collects drug states. They take the
// PK model's slot (the patient's model slot 11) and the live list's lock: for writing while they
// change drugs, for reading while they collect. The model thread's computePhaseA holds the same
// lock for writing, so the drug map and the PK states are never seen half changed.
#pragma once

#include "BaseModel.h"
#include "DrugTypes.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"

#include <map>
#include <string>

namespace com_kelmo::model {

class PKModel : public BaseModel {
public:
    PKModel(int32_t uid, const ModelExecutionSpec& execution);
    ~PKModel() override;

    int getType() override { return 11; }
    const char* getName() override { return "PK"; }
    // Fetches the live drug-state list and gives model slot 11 its 6-value input buffer.
    void attachPatient(PatientPhysiology* p) override;
    void initialize() override;
    void pullPhaseBInputs() override {}
    void pullPhaseAInputs() override;
    void computePhaseA() override;
    void computePhaseB() override {}

    // The entry of a drug name, or null. The caller holds the live list's lock.
    ModelSlot* findDrug(const std::string& name) const;
    // Creates the drug's DrugStateEntry and PK entry (caller holds the lock for writing).
    ModelSlot* addDrug(const char* name, ModelSlot* slot, DrugId drugId);
    const std::map<std::string, ModelSlot*>& getDrugs() const { return drugs; }
    ORVARWLock* getLiveLock() const { return liveLock; }

private:
    // Points every PK entry at its DrugStateEntry again (the live array moves when it grows).
    void repointOutputs();

    std::map<std::string, ModelSlot*> drugs;  // owned entries, by drug name
    ORVAArray* liveStates = nullptr;
    ORVARWLock* liveLock = nullptr;
};

// The factory's creation callback of model type 11.
BaseModel* createPKModel(int32_t uid, const ModelExecutionSpec& execution);

// ---- plain functions on model slot 11 (-1 when the slot, its patient or its model is missing) ---
// Gives a dose of kind 0..3 (others refused); kinds 0 and 2 are divided by PATIENTWEIGHT first
// (a weight of 0 refuses the dose).
int administerDrug(ModelSlot* slot, DrugId drugId, int32_t kind, float dose);
int restorePKDrugState(ModelSlot* slot, DrugId drugId, const PKDrugState* saved);
// For every item of an array of PKDrugState whose name is in the drug index.
int restorePKDrugStates(ModelSlot* slot, ORVAArray* states);
int resetPKDrug(ModelSlot* slot, DrugId drugId, int32_t clearRate);
int resetAllPKDrugs(ModelSlot* slot, int32_t clearRate);
// Appends a PKDrugState per drug (or for the one drug; ALL_DRUGS = 0x7FFFFFFF for all) whose
// effect level exceeds 1e-8.
int collectPKDrugStates(ModelSlot* slot, DrugId drugId, ORVAArray* sink);
// Re-resolves the DrugId of every live drug state by name in the drug index (a name no longer
// there gets NO_DRUG_ID). The caller holds the patient's drug index lock for writing.
int refreshPKDrugIds(ModelSlot* slot);
ModelSlot* addPKDrugEntry(const char* name, ModelSlot* slot, DrugId drugId);

}  // namespace com_kelmo::model
