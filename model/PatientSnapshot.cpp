#include "PatientSnapshot.h"

#include "CSLog.h"
#include "IdentifierIndex.h"
#include "ModelCatalog.h"
#include "PKModel.h"
#include "PatientDrugs.h"
#include "PatientPhysiology.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <string>
#include <new>

namespace com_kelmo::model {

namespace {

const char* const kPatientSnapshotSource = "patient";

static_assert(SNAPSHOT_VALUE_COUNT == PATIENT_VALUE_COUNT);

// Identifiers driven by the hardware: a restore keeps their live model-block values.
constexpr int32_t HARDWARE_VALUES[] = {
    idx::SPO2PROBE, idx::PCC,     idx::PM,      idx::FIPLL,        idx::FIPLR,        idx::HWVAL,  idx::HWVAR,
    idx::PATIENT_POSITION_DETECTED, idx::VAD_RPM, idx::VAD_TYPE, idx::VAD_POSITION, idx::VAD_SUCTION,
    idx::VAD_SUCTIONDROP};

// The outputs and states of the LA and CTG models go on unchanged through a restore.
bool keptThroughRestore(int32_t block) {
    return block == MODEL_LA || block == MODEL_CTG || block == 24 + MODEL_LA || block == 24 + MODEL_CTG;
}

ModelSlot* slotOf(PatientPhysiology* p, int32_t type) {
    return p == nullptr || p->modelSlots == nullptr ? nullptr : p->modelSlots[type];
}

// A snapshot (or a bookmark read back from the database) may carry what nobody should have
// written: the inputs, parameters and global values, every value set from outside, and every
// value with a physical domain are checked against their ranges. The models' other outputs and
// states are their own computed values and go back as they were.
bool checkedOnRestore(int32_t block, int32_t index, int32_t flag) {
    if (block >= 48 || flag != CHANGE_NONE) return true;
    const IdentifierRange* range = getIdentifierRange(index);
    return range != nullptr && range->physical;
}

// Why a snapshot cannot be restored into this patient, or null when it can.
const char* snapshotFault(const PatientPhysiology* patient, const PatientSnapshot* snapshot, int32_t* at) {
    *at = -1;
    if (snapshot->patientType != patient->type) return "it was taken from a patient of another type";
    if (!isRunnableFluidsUnderWay(snapshot->fluids)) return "fluids under way that no circulation runs";
    for (int32_t b = 0; b < DATA_BLOCK_COUNT; ++b) {
        const DataBlockRow* row = getDataBlock(b);
        if (keptThroughRestore(b) || row == nullptr || row->count <= 0) continue;
        for (int32_t k = row->first; k < row->first + row->count; ++k) {
            if (snapshot->flags[k] < CHANGE_NONE || snapshot->flags[k] > CHANGE_FORCED) {
                *at = k;
                return "a change flag outside 0..2";
            }
            if (!std::isfinite(snapshot->values[k])) {
                *at = k;
                return "a value that is not a finite number";
            }
            if (checkedOnRestore(b, k, snapshot->flags[k]) && !isIdentifierValueInRange(k, snapshot->values[k])) {
                *at = k;
                return "a value outside its plausible range";
            }
        }
    }
    return nullptr;
}

void copyBlockValues(float* to, const float* from, int32_t n) {
    for (int32_t k = 0; k < n; ++k) {
        storePatientValue(to[k], from[k]);
    }
}

}  // namespace

PatientSnapshot* createPatientSnapshot(PatientPhysiology* patient) {
    if (patient == nullptr || patient->scheduler == nullptr || patient->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSnapshotSource);
        return nullptr;
    }
    auto* snapshot = new (std::nothrow) PatientSnapshot{};
    if (snapshot == nullptr) return nullptr;
    getSchedulerStatus(patient->scheduler, &snapshot->schedulerStatus);
    snapshot->patientType = patient->type;
    if (initORVAArrayOf<PKDrugState>(&snapshot->drugStates, 16, 16) != 0) {
        delete snapshot;
        return nullptr;
    }
    patient->mutex->lock();
    // A value written from outside that the model has not taken yet (its change flag is set) is
    // the patient's as the writer was told: it is what the snapshot keeps, not the value it replaces.
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        snapshot->flags[i] = patient->exchange.flags != nullptr ? loadChangeFlag(patient->exchange.flags->flag[i]) : 0;
        snapshot->values[i] = loadPatientValue(snapshot->flags[i] != CHANGE_NONE ? patient->exchange.value[i]
                                                                                 : patient->current.value[i]);
    }
    int r = collectPKDrugStates(slotOf(patient, MODEL_PK), ALL_DRUGS, &snapshot->drugStates);
    // The gains under way beside the circulation's states, which the values above carry.
    const ModelCatalog* catalog = getModelCatalog();
    if (ModelSlot* ucv = slotOf(patient, MODEL_UCV);
        ucv != nullptr && catalog != nullptr && catalog->ucvCopyFluidsUnderWay != nullptr) {
        r |= catalog->ucvCopyFluidsUnderWay(ucv, &snapshot->fluids);
    }
    patient->mutex->unlock();
    if (r != 0) {
        freePatientSnapshot(snapshot);
        return nullptr;
    }
    return snapshot;
}

int freePatientSnapshot(PatientSnapshot* snapshot) {
    if (snapshot == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSnapshotSource);
        return -1;
    }
    int r = snapshot->drugStates.release != nullptr ? freeORVAArray(&snapshot->drugStates) : 0;
    delete snapshot;
    return r;
}

int getSnapshotTime(const PatientSnapshot* snapshot, float* out) {
    if (snapshot == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSnapshotSource);
        return -1;
    }
    *out = snapshot->schedulerStatus.scheduledMs / 1000.0f;
    return 0;
}

int restorePatientSnapshot(PatientPhysiology* patient, PatientSnapshot* snapshot) {
    if (patient == nullptr || snapshot == nullptr || patient->mutex == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSnapshotSource);
        return -1;
    }
    int32_t at = -1;
    if (const char* fault = snapshotFault(patient, snapshot, &at)) {
        const DataIdentifier* row = at >= 0 ? getPatientIdentifier(patient->type, at) : nullptr;
        if (at >= 0 && std::isfinite(snapshot->values[at]) && !isIdentifierValueInRange(at, snapshot->values[at])) {
            // Said once per identifier and patient, like every other refused value.
            logRefusedValue(patient, at, REFUSED_OUT_OF_RANGE, "snapshot", "outside its plausible range");
            return -1;
        }
        CSLOG(CSLOG_WARNING, kPatientSnapshotSource) << "Refused snapshot: " << fault
                                     << (row != nullptr ? std::string(" (") + row->name + ")" : std::string())
                                     << "; the patient is left as it was";
        return -1;
    }
    patient->mutex->lock();
    patient->reinitialise.store(1);
    // A hardware value written into the exchange that the models have not taken yet (its change
    // flag still set) is the patient's newest, as a snapshot takes it: it goes through the restore
    // with its flag, for the models to take, rather than being replaced by the older model value.
    int32_t pending[std::size(HARDWARE_VALUES)] = {};
    for (size_t h = 0; h < std::size(HARDWARE_VALUES); ++h) {
        const int32_t index = HARDWARE_VALUES[h];
        pending[h] = patient->exchange.flags != nullptr ? loadChangeFlag(patient->exchange.flags->flag[index])
                                                        : CHANGE_NONE;
        snapshot->values[index] = loadPatientValue(pending[h] != CHANGE_NONE ? patient->exchange.value[index]
                                                                             : patient->model.value[index]);
    }
    for (int32_t b = 0; b < DATA_BLOCK_COUNT; ++b) {
        const DataBlockRow* row = getDataBlock(b);
        if (keptThroughRestore(b) || row == nullptr || row->count <= 0) continue;
        const int32_t f = row->first;
        const int32_t n = row->count;
        writeLockORVARWLock(&patient->model.lock[b]);
        copyBlockValues(&patient->model.value[f], &snapshot->values[f], n);
        writeUnlockORVARWLock(&patient->model.lock[b]);
        writeLockORVARWLock(&patient->current.lock[b]);
        copyBlockValues(&patient->current.value[f], &snapshot->values[f], n);
        writeUnlockORVARWLock(&patient->current.lock[b]);
        writeLockORVARWLock(&patient->exchange.lock[b]);
        copyBlockValues(&patient->exchange.value[f], &snapshot->values[f], n);
        if (patient->exchange.flags != nullptr) {
            for (int32_t k = f; k < f + n; ++k) {
                storeChangeFlag(patient->exchange.flags->flag[k], snapshot->flags[k]);
            }
            for (size_t h = 0; h < std::size(HARDWARE_VALUES); ++h) {
                const int32_t index = HARDWARE_VALUES[h];
                if (pending[h] != CHANGE_NONE && index >= f && index < f + n) {
                    storeChangeFlag(patient->exchange.flags->flag[index], pending[h]);
                }
            }
        }
        writeUnlockORVARWLock(&patient->exchange.lock[b]);
    }
    ModelSlot* pk = slotOf(patient, MODEL_PK);
    int r = resetAllPKDrugs(pk, 1);
    // The fluids under way become the snapshot's (checked above): none given after it goes on.
    const ModelCatalog* catalog = getModelCatalog();
    if (ModelSlot* ucv = slotOf(patient, MODEL_UCV);
        ucv != nullptr && catalog != nullptr && catalog->ucvRestoreFluidsUnderWay != nullptr) {
        r |= catalog->ucvRestoreFluidsUnderWay(ucv, &snapshot->fluids);
    }
    r |= restorePKDrugStates(pk, &snapshot->drugStates);
    if (slotOf(patient, MODEL_LCWM) != nullptr && slotOf(patient, MODEL_PGE) != nullptr) {
        setLCWMType(patient, 0);
        setPGEType(patient, 0);
    } else {
        r = -1;
    }
    patient->mutex->unlock();
    return r;
}

bool isHardwareDrivenIdentifier(int32_t index) {
    return std::find(std::begin(HARDWARE_VALUES), std::end(HARDWARE_VALUES), index) != std::end(HARDWARE_VALUES);
}

int savePatient(PatientPhysiology* patient, ORVAArray* drugSink, ORVAArray* valueSink) {
    if (patient == nullptr || drugSink == nullptr || valueSink == nullptr || valueSink->insert == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSnapshotSource);
        return -1;
    }
    if (collectPKDrugStates(slotOf(patient, MODEL_PK), ALL_DRUGS, drugSink) != 0) return -1;
    int r = 0;
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        if (!isIdentifierStoredWithPatient(patient->type, i)) continue;
        DataIdentifier* row = getPatientIdentifier(patient->type, i);
        if (row == nullptr) continue;
        ::ProfileVariable v{};
        const char* name = row->binding != nullptr ? row->binding->name : row->name;
        std::memcpy(v.name, name, strnlen(name, sizeof v.name - 1));
        v.value = loadPatientValue(patient->exchange.value[i]);
        v.changeFlag = loadChangeFlag(patient->changeFlags.flag[i]);
        r |= valueSink->insert(valueSink, -1, &v);
    }
    // "Patient Saved" is said by the save once the database stored it: this only collects.
    return r;
}

}  // namespace com_kelmo::model
