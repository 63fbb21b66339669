// Drug records of the physiology engine, and the drug sets, drug index entries and drug-state
// lists a patient holds. A DrugRecord is loaded from the simulator database (the drug master, a
// drug list or a stored patient's drug states), kept in drug sets, copied whole into saved drug
// states and handed to the core data manager: it is copied as raw bytes. The patient record owns
// the sets, index and lists; the drug loaders and the PK model fill them.
#pragma once

#include "ORVAArray.h"
#include "ORVASync.h"
#include "PatientRecords.h"

#include <cstdint>
#include <type_traits>

namespace com_kelmo::model {

using ::DrugRecord;

// (drug set << 28) | position of the record in the set.
typedef uint32_t DrugId;

// 0 bolus, 1 infusion per kg, 2 infusion, 3 bolus per kg.
enum DrugAdministrationKind : int32_t {
    DRUG_BOLUS = 0,
    DRUG_INFUSION_PER_KG = 1,
    DRUG_INFUSION = 2,
    DRUG_BOLUS_PER_KG = 3,
};

constexpr int32_t DRUG_SET_COUNT = 5;

struct DrugSet {
    int32_t key[4];      // drug-list cache key; -1 x4 for the static system sets
    int32_t count;
    ORVAArray records;   // of DrugRecord
};

struct DrugIndexEntry {
    char name[32];
    DrugId id;
    int32_t position[DRUG_SET_COUNT];  // position in each set, -1 when absent
};

// value[kind]: 0 effect-site level x unitScale, 1 plasma level x unitScale, 2 normalised effect
// x unitScale, 3 normalised effect-site level.
struct DrugStateEntry {
    int32_t id;
    char name[32];
    float value[4];
};

struct DrugStateList {
    ORVAArray entries;  // of DrugStateEntry
    ORVARWLock lock;
};

// The record of a DrugId among a patient's five sets; null for a set above 4, a missing set or
// an index not below the set's count.
DrugRecord* getDrugRecordById(DrugSet* const* drugSets, DrugId id);

}  // namespace com_kelmo::model
