// Records of a patient's saved state: the drug state of one drug (snapshots, stored patients and
// the database's saved drug states use the same item) and one stored patient variable.
#pragma once

#include "DrugTypes.h"

#include <cstdint>
#include <type_traits>

// One drug's PK state with the record it is simulated from.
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
