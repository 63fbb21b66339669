/*
 * Keeps a patient's drugs in two linked stores: a map from drug name to model entry, and the
 * patient's live state list, into which the entries' outputs point. A compute pass steps the
 * entries, sums the states into 24 outputs and stores them. The free functions take a model slot,
 * check it with pkModelOf and then dose, restore, reset or collect drugs. One read-write lock
 * guards the list, the map and the input buffer; attachPatient must run first, because it supplies
 * the list and the lock.
 */
#include "PKModel.h"

#include "CSLog.h"
#include "DrugSet.h"
#include "IdentifierIndex.h"
#include "PatientDrugs.h"
#include "pd.h"
#include "pk.h"

#include <cstring>
#include <new>

namespace com_kelmo::model {

namespace {

const char* const kPKModelSource = "pkwrapper";

// The weight must stay first: administerDrug reads it as element 0 of the buffer filled in this
// order.
const int32_t PK_INPUTS[PK_INPUT_COUNT] = {idx::PATIENTWEIGHT,  idx::PAPN2O,       idx::PAPISOFLURANE,
                                           idx::PAPSEVOFLURANE, idx::PAPENFLURANE, idx::PAPHALOTHANE};

constexpr int32_t PK_OUTPUT_COUNT = 24;  // BASELINE_* x8, POTENCY_CR_* x8, POTENCY_RESP_* x8

// The PK model behind model slot 11, or null (after the trace) when the slot, its patient or
// its model is missing.
PKModel* pkModelOf(ModelSlot* slot) {
    if (slot == nullptr || slot->patient == nullptr || slot->model == nullptr || slot->model->getType() != 11) {
        CS_ARGCHECK_TRACE(kPKModelSource);
        return nullptr;
    }
    return static_cast<PKModel*>(slot->model);
}

// Holds the live list's lock for writing or reading for one scope.
class LiveLock {
public:
    // Keeps the mode in write_, so that the destructor releases the lock the way it was taken.
    // Copying is deleted because a copy would release it a second time.
    LiveLock(ORVARWLock* lock, bool write) : lock_(lock), write_(write) {
        write_ ? writeLockORVARWLock(lock_) : readLockORVARWLock(lock_);
    }
    ~LiveLock() { write_ ? writeUnlockORVARWLock(lock_) : readUnlockORVARWLock(lock_); }
    LiveLock(const LiveLock&) = delete;
    LiveLock& operator=(const LiveLock&) = delete;

private:
    ORVARWLock* lock_;
    bool write_;
};

const char* kindText(int32_t kind) {
    switch (kind) {
        case DRUG_BOLUS: return "bolus";
        case DRUG_INFUSION_PER_KG: return "infusion/kg";
        case DRUG_INFUSION: return "infusion";
        default: return "bolus/kg";
    }
}

}  // namespace

// ---- the model ----------------------------------------------------------------------------------

PKModel::PKModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

PKModel::~PKModel() {
    for (auto& [name, entry] : drugs) {
        freePKDrugEntry(entry);
    }
    drugs.clear();
}

void PKModel::attachPatient(PatientPhysiology* p) {
    BaseModel::attachPatient(p);
    DrugStateAccess access{};
    // On failure the list and lock stay as they were; computePhaseA and the input filling do
    // nothing while the lock is null.
    if (getPatientDrugStates(p, &access) == 0) {
        liveStates = access.list;
        liveLock = access.lock;
    }
    ModelSlot* slot = p != nullptr && p->modelSlots != nullptr ? p->modelSlots[MODEL_PK] : nullptr;
    // Allocated once and zeroed, so the weight reads 0 until the inputs are filled. A failed
    // allocation leaves null, which administerDrug also treats as a weight of 0.
    if (slot != nullptr && slot->workBuffer == nullptr) {
        slot->workBuffer = new (std::nothrow) float[PK_INPUT_COUNT]{};
    }
}

// The input buffer is filled under the live lock: administerDrug reads the weight from it on a
// command thread under the same lock.
void PKModel::initialize() {
    BaseModel::initialize();
    if (patient != nullptr && patient->modelSlots != nullptr && liveLock != nullptr) {
        LiveLock lock(liveLock, true);
        initSlotInputs(patient->modelSlots[MODEL_PK], PK_INPUTS, PK_INPUT_COUNT);
    }
}

// Gives the lock up on return and computePhaseA takes it anew, so a dose from a command thread can
// come between the two.
void PKModel::pullPhaseAInputs() {
    if (patient != nullptr && patient->modelSlots != nullptr && liveLock != nullptr) {
        LiveLock lock(liveLock, true);
        updateSlotInputs(patient->modelSlots[MODEL_PK], PK_INPUTS, PK_INPUT_COUNT);
    }
}

// Steps the drugs before summing, so the outputs show the states of this pass. One write lock
// spans both, so no dose lands in between. Without an output array the drugs still advance and
// only the sums are dropped.
void PKModel::computePhaseA() {
    if (patient == nullptr || liveLock == nullptr) return;
    ModelSlot* slot = patient->modelSlots != nullptr ? patient->modelSlots[MODEL_PK] : nullptr;
    LiveLock lock(liveLock, true);
    for (auto& [name, entry] : drugs) {
        if (entry->step != nullptr) entry->step(entry);
    }
    float sums[PK_OUTPUT_COUNT] = {};
    for (int32_t i = 0; i < 8; ++i) {
        pdSumDrugEffect(i, patient->drugSets, liveStates, &sums[i]);
    }
    float potencyCR = 0.0f;
    float potencyResp = 0.0f;
    pdSumDrugPotency(patient->drugSets, liveStates, 0, &potencyCR);
    pdSumDrugPotency(patient->drugSets, liveStates, 1, &potencyResp);
    // Each potency is one total repeated in eight outputs: with i = 3, potencyCR goes to output 11
    // and potencyResp to output 19. Outputs 0 to 7 hold the drug effects.
    for (int32_t i = 0; i < 8; ++i) {
        sums[8 + i] = potencyCR;
        sums[16 + i] = potencyResp;
    }
    if (slot != nullptr && slot->outputs != nullptr) {
        for (int32_t i = 0; i < PK_OUTPUT_COUNT; ++i) {
            storePatientValue(slot->outputs[i], sums[i]);
        }
    }
}

ModelSlot* PKModel::findDrug(const std::string& name) const {
    auto it = drugs.find(name);
    return it == drugs.end() ? nullptr : it->second;
}

// An entry's outputs point straight into the live array and go stale when it moves. Each state is
// matched to its entry by name, and a state without an entry is skipped.
void PKModel::repointOutputs() {
    for (int32_t i = 0; liveStates != nullptr && i < liveStates->count; ++i) {
        auto* state = orvaArrayAt<DrugStateEntry>(liveStates, i);
        // One character longer than the field and zeroed, so a name that fills the field still
        // ends in a null.
        char name[sizeof state->name + 1] = {};
        std::memcpy(name, state->name, sizeof state->name);
        ModelSlot* entry = findDrug(name);
        if (entry != nullptr) entry->outputs = reinterpret_cast<float*>(state);
    }
}

// Appends a blank state, builds the entry on it and files it by name. The caller must hold the
// live lock for writing and know from findDrug that the name is new, as administerDrug does.
ModelSlot* PKModel::addDrug(const char* name, ModelSlot* slot, DrugId drugId) {
    if (liveStates == nullptr || name == nullptr) return nullptr;
    DrugStateEntry zero{};
    zero.id = static_cast<int32_t>(drugId);
    if (liveStates->insert(liveStates, -1, &zero) != 0) return nullptr;
    auto* state = orvaArrayAt<DrugStateEntry>(liveStates, liveStates->count - 1);
    ModelSlot* entry = createPKDrugEntry(patient, drugId, slot->workBuffer, state);
    if (entry == nullptr) {
        // Takes the appended state back, so that none remains without an entry.
        liveStates->remove(liveStates, liveStates->count - 1);
        return nullptr;
    }
    // Must come before repointOutputs, which finds entries through the map.
    drugs[name] = entry;
    repointOutputs();  // the live array may have moved
    return entry;
}

BaseModel* createPKModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) PKModel(uid, execution);
}

// ---- plain functions ------------------------------------------------------------------------------

ModelSlot* addPKDrugEntry(const char* name, ModelSlot* slot, DrugId drugId) {
    PKModel* pk = pkModelOf(slot);
    return pk == nullptr ? nullptr : pk->addDrug(name, slot, drugId);
}

int administerDrug(ModelSlot* slot, DrugId drugId, int32_t kind, float dose) {
    PKModel* pk = pkModelOf(slot);
    if (pk == nullptr) return -1;
    if (kind < DRUG_BOLUS || kind > DRUG_BOLUS_PER_KG) {
        CS_ARGCHECK_TRACE(kPKModelSource);  // an unknown kind is not a dose of any kind
        return -1;
    }
    LiveLock lock(pk->getLiveLock(), true);
    char name[32] = {};
    if (getPatientDrugName(slot->patient, drugId, name) != 0) return -1;
    ModelSlot* entry = pk->findDrug(name);
    if (entry == nullptr) entry = pk->addDrug(name, slot, drugId);
    if (entry == nullptr) return -1;
    CSLOG(CSLOG_INFO, kPKModelSource) << "Drug administration: " << kindText(kind) << " of " << name << " dose " << dose;
    // Only the two kinds not given per kg are divided: 700 at a weight of 70 becomes 10. A weight
    // of 0 cannot be divided by and is refused, though a newly added entry stays.
    if (kind == DRUG_BOLUS || kind == DRUG_INFUSION) {
        float weight = slot->workBuffer != nullptr ? slot->workBuffer[0] : 0.0f;
        if (weight == 0.0f) return -1;
        dose /= weight;
    }
    return givePKDose(entry, kind, dose);
}

// Adds the drug when the patient does not have it yet. A null saved makes the same setPKState call
// as resetPKDrug with clearRate 0.
int restorePKDrugState(ModelSlot* slot, DrugId drugId, const PKDrugState* saved) {
    PKModel* pk = pkModelOf(slot);
    if (pk == nullptr) return -1;
    LiveLock lock(pk->getLiveLock(), true);
    char name[32] = {};
    if (getPatientDrugName(slot->patient, drugId, name) != 0) return -1;
    ModelSlot* entry = pk->findDrug(name);
    if (entry == nullptr) entry = pk->addDrug(name, slot, drugId);
    if (entry == nullptr) return -1;
    return setPKState(entry, saved, 0);
}

// Takes no lock itself, because restorePKDrugState takes it for each drug. Drugs are matched by
// name, since ids can change (see refreshPKDrugIds). An unknown name is skipped, and the result is
// 0 even when a single restore fails.
int restorePKDrugStates(ModelSlot* slot, ORVAArray* states) {
    if (pkModelOf(slot) == nullptr) return -1;
    if (states == nullptr) {
        CS_ARGCHECK_TRACE(kPKModelSource);
        return -1;
    }
    for (int32_t i = 0; i < states->count; ++i) {
        auto* saved = orvaArrayAt<PKDrugState>(states, i);
        char name[sizeof saved->name + 1] = {};
        std::memcpy(name, saved->name, sizeof saved->name);
        DrugId id = 0;
        if (findPatientDrugId(slot->patient, name, &id) == 0) {
            restorePKDrugState(slot, id, saved);
        }
    }
    return 0;
}

int resetPKDrug(ModelSlot* slot, DrugId drugId, int32_t clearRate) {
    PKModel* pk = pkModelOf(slot);
    if (pk == nullptr) return -1;
    LiveLock lock(pk->getLiveLock(), true);
    char name[32] = {};
    if (getPatientDrugName(slot->patient, drugId, name) != 0) return -1;
    ModelSlot* entry = pk->findDrug(name);
    return entry == nullptr ? -1 : setPKState(entry, nullptr, clearRate);
}

// Goes on after a failure, so one drug does not keep the rest from being reset; the -1 is kept to
// the end. No drugs at all gives 0.
int resetAllPKDrugs(ModelSlot* slot, int32_t clearRate) {
    PKModel* pk = pkModelOf(slot);
    if (pk == nullptr) return -1;
    LiveLock lock(pk->getLiveLock(), true);
    int r = 0;
    for (const auto& [name, entry] : pk->getDrugs()) {
        if (setPKState(entry, nullptr, clearRate) != 0) r = -1;
    }
    return r;
}

int collectPKDrugStates(ModelSlot* slot, DrugId drugId, ORVAArray* sink) {
    PKModel* pk = pkModelOf(slot);
    if (pk == nullptr) return -1;
    if (sink == nullptr || sink->insert == nullptr) {
        CS_ARGCHECK_TRACE(kPKModelSource);
        return -1;
    }
    LiveLock lock(pk->getLiveLock(), false);
    for (const auto& [name, entry] : pk->getDrugs()) {
        DrugStateEntry* state = pkOutputOf(entry);
        if (state == nullptr || (drugId != ALL_DRUGS && static_cast<DrugId>(state->id) != drugId)) continue;
        PKDrugState item{};
        DrugRecord* record = getPatientDrugRecord(slot->patient, static_cast<DrugId>(state->id));
        if (record != nullptr) item.drug = *record;
        // Only a result of 1 adds an item, so sink may gain nothing although the function returns
        // 0.
        if (getPKState(entry, &item) == 1) sink->insert(sink, -1, &item);
    }
    return 0;
}

// Matches by name, which stays put when the drug lists change: a state with id 7 whose name is now
// listed as 5 gets 5. Only ids are written and the array never grows, so the entries' output
// pointers stay valid.
int refreshPKDrugIds(ModelSlot* slot) {
    PKModel* pk = pkModelOf(slot);
    if (pk == nullptr) return -1;
    PatientPhysiology* p = slot->patient;
    ORVAArray* live = &p->liveDrugStates.entries;
    LiveLock lock(pk->getLiveLock(), true);
    for (int32_t i = 0; i < live->count; ++i) {
        auto* state = orvaArrayAt<DrugStateEntry>(live, i);
        char name[sizeof state->name + 1] = {};
        std::memcpy(name, state->name, sizeof state->name);
        DrugIndexEntry* e = findDrugByName(&p->drugIndex, name);
        if (e == nullptr) {
            // The drug left every list: its id would name whatever record now sits at its old
            // position, so it names none (the PK step then finds no record and stops).
            state->id = static_cast<int32_t>(NO_DRUG_ID);
        } else if (static_cast<DrugId>(state->id) != e->id) {
            state->id = static_cast<int32_t>(e->id);
        }
    }
    return 0;
}

}  // namespace com_kelmo::model
