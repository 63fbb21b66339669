// Records the scenario engine exchanges with the database layer when it loads a scenario. They are
// defined here, in the database layer, because the scenario engine sits above it.
#pragma once

#include <cstdint>

// A scenario's entry in the scenario list.
struct ScenarioHeader {
    int32_t id;           // scenario id
    char name[128];       // NUL-terminated
    char extra[128];      // NUL-terminated
};

// A loaded scenario in its serialised form. Passed to the loader with every field 0; the loader
// allocates `buffer` with malloc (zero-filled) and the scenario engine owns it afterwards and
// releases it with free(), also after a failed load.
//
// Format: 32-bit little-endian words and raw bytes, every element 4-byte aligned. It starts with
// the tag word 11 and the state count; per state a text element of tag 8 (the state name) and two
// count words, then condition groups (tag 10) with commands (tag 6), events (tag 6) and
// transitions (tags 7 and 5). A tag word holds the tag in its most significant byte.
struct ScenarioBlob {
    int32_t reserved;
    uint8_t* buffer;
    int32_t length;       // bytes written
};

// Tag words and operator codes of the blob.
constexpr uint32_t scenarioTagWord(uint32_t tag) { return tag << 24; }
constexpr uint32_t SCENARIO_OP_SET = 0x09010001;
constexpr uint32_t SCENARIO_OP_ONSET = 0x09010002;
constexpr uint32_t SCENARIO_OP_BOLUS = 0x09010003;
constexpr uint32_t SCENARIO_OP_INFUSION = 0x09010004;
constexpr uint32_t SCENARIO_OP_RESET = 0x09010005;
constexpr uint32_t SCENARIO_OP_CALL = 0x09010006;
constexpr uint32_t SCENARIO_OP_GOTO = 0x09010007;
constexpr uint32_t SCENARIO_OP_CUSTOM_ACCUMULATE = 0x09020001;
constexpr uint32_t SCENARIO_OP_CUSTOM_INCREMENT = 0x09020002;
constexpr uint32_t SCENARIO_OP_CUSTOM_ASSIGN = 0x09020003;
constexpr uint32_t SCENARIO_OP_COMPARE_BASE = 0x09000000;  // + the comparison operator 1..127
