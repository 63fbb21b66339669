// Drug records, drug sets, the drug index entries and the drug-state lists a patient holds.
// The patient record owns them; the drug loaders and the PK model fill them.
#pragma once

#include "ORVAArray.h"
#include "ORVASync.h"

#include <cstdint>

namespace com_kelmo::model {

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

struct DrugRecord {
    char name[32];
    char name2[32];
    int32_t unitScale;  // 1 or 1000; multiplies the published levels
    float k1, k2, k3;   // compartment rate constants, per minute
    float a1, a2;       // weights of compartments 1 and 2
    float volume;       // compartment amount -> plasma level divisor
    float ke0;          // effect-site rate constant, per minute
    float timeToPeak;   // minutes
    float effectScale;  // 1 / peak effect-site level of a unit bolus; 0 = no PK parameters
    char name3[32];
    float effect[8];    // coefficients on HR, CONT, SART, VUV, PART, DVE, VTOVRF, STHD
    float potencyCR;
    float potencyResp;
    float threshold;    // effect-site level below which the drug has no effect
    float ceiling;      // effect-site level above which the effect no longer grows
};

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
