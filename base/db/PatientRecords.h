// Records of a stored patient that the database layer reads and writes and the physiology engine
// keeps: the drug record (drug master, drug lists, saved drug states), one drug's PK state with its
// record, and one stored patient variable. They live here, below both, so that neither layer
// reaches up into the other for them. Copied as raw bytes: keep them trivially copyable.
#pragma once

#include <cstdint>
#include <type_traits>

struct DrugRecord {
    char name[32];        // drug name, NUL-terminated; the key of the patient's drug index
    char name2[32];       // second copy of the name (same database column)
    int32_t unitScale;    // 1 when the database's unit value is 1, else 1000; scales published levels
    float k1, k2, k3;     // first-order rate constants of the three compartments, 1/min
    float a1, a2;         // weights of compartments 1 and 2 (compartment 3 weighs 1 - a1 - a2)
    float volume;         // divisor from compartment amounts to plasma level
    float ke0;            // effect-site rate constant, 1/min (0: the effect follows the plasma)
    float timeToPeak;     // min from a unit bolus to the peak effect-site level
    float effectScale;    // 1 / peak effect-site level of a unit bolus; 0 = no PK parameters yet
    char name3[32];       // third copy of the name
    float effect[8];      // effect on HR, CONT, SART, VUV, PART, DVE, VTOVRF, STHD
    float potencyCR;      // coefficient of the POTENCY_CR_* outputs
    float potencyResp;    // coefficient of the POTENCY_RESP_* outputs
    float threshold;      // effect-site level below which the drug has no effect
    float ceiling;        // effect-site level above which the effect no longer grows
};
static_assert(std::is_trivially_copyable_v<DrugRecord>);

// One drug's PK state with the record it is simulated from (snapshots, stored patients and the
// database's saved drug states use the same item).
struct PKDrugState {
    DrugRecord drug;
    int32_t reserved;     // 0 in snapshots; the database's own value when loaded from a profile
    char name[32];        // drug name, NUL-terminated
    float compartment1;
    float compartment2;
    float compartment3;
    float effect;         // effect-site level
    float rate;           // infusion rate
};
static_assert(std::is_trivially_copyable_v<PKDrugState>);

// One stored patient variable (40 bytes, the element of a profile's variable array).
struct ProfileVariable {
    char name[32];        // patient variable name, NUL-terminated
    float value;
    int32_t changeFlag;   // 2: changed in the profile (forced when applied); 0: not changed
};
static_assert(sizeof(ProfileVariable) == 40);
static_assert(std::is_trivially_copyable_v<ProfileVariable>);
