// Scenario event conversion (log source "ScenarioEventConversion"): turns the scenario engine's
// replies and events, as a row decoder of the scenario protocol leaves them (header stripped,
// words in host order), into the records the log engine and the core data manager keep.
//
// Every converter is (payload, record) -> 0 / -1, the payload being the message descriptor the
// validator left: its data and its length. Each converter checks the payload's size by the same
// rule as its validator before it reads a byte, so a payload that did not pass the validator is
// refused rather than read past its end. A null payload or record gives the argument trace and -1.
//
// INT_MAX (SCE_NONE) marks a field the event does not carry. Text fields: when the caller gives
// a buffer (pointer set, length = its capacity) the text is copied into it; without one the
// pointer is set to the text inside the payload, which must outlive the record. Texts are not
// NUL-terminated; their lengths say where they end.
#pragma once

#include "ORVAArray.h"
#include "ORVADataXBarMessage.h"
#include "ScenarioProtocol.h"

#include <cstdint>

// INFO 257.
struct SceScenarioListRecord {
    int32_t count;       // entries appended
    ORVAArray* entries;  // SceScenarioListEntry elements; must exist with its insert operation
};

// EVENT 2 Open, and EVENT 10, 257 and 261 (where only scenarioRef and flag are carried).
struct SceScenarioResultRecord {
    int32_t databaseId;   // INT_MAX when not carried
    int32_t requestTag;   // -1 when not carried
    int32_t scenarioRef;
    int32_t patientRef;   // INT_MAX when not carried
    int32_t flag;         // valid (Open) or done (Close, Start, Stop)
};

// EVENT 258 Pause.
struct ScePauseRecord {
    int32_t scenarioRef;
    int32_t patientRef;  // INT_MAX
    int32_t pauseValue;
    int32_t done;
};

// EVENT 262 Apply Medicalcond.
struct SceMedicalConditionRecord {
    int32_t scenarioRef;
    int32_t patientRef;   // INT_MAX
    int32_t conditionId;  // INT_MAX when the event carries the name
    int32_t textLength;   // in: the buffer's capacity when `text` is set; out: the name's length
    char* text;
};

// EVENT 11 StateChange.
struct SceStateChangeRecord {
    int32_t scenarioRef;
    int32_t patientRef;  // INT_MAX
    int32_t leftStateId;
    int32_t enteredStateId;
    float scenarioTime;  // patient-time ms since the scenario started
    float stateTime;     // ms in the state that was left
    int32_t leftNameLength;
    char* leftName;
    int32_t enteredNameLength;
    char* enteredName;
};

// EVENT 12 Custom variable.
struct SceCustomVariableEntry {
    float value;
    char name[32];  // NUL after the name, then blanks
};
static_assert(sizeof(SceCustomVariableEntry) == SCE_CUSTOM_VARIABLE_ENTRY_SIZE);
struct SceCustomVariableRecord {
    int32_t scenarioRef;
    int32_t patientRef;  // INT_MAX
    ORVAArray* entries;  // SceCustomVariableEntry elements; null: the entries are not wanted
};

int copySceScenarioList(const ORVADataXBarMessage* payload, SceScenarioListRecord* record);
int decodeSceEvent2(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record);
// Load: {tag, patient, loaded, ref} -> {database id 0, tag, ref, patient, loaded}.
int decodeSceEvent3(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record);
int decodeSceRefPairEvent(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record);
int decodeSceEvent10(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record);
int decodeSceEvent258(const ORVADataXBarMessage* payload, ScePauseRecord* record);
int decodeSceEvent262(const ORVADataXBarMessage* payload, SceMedicalConditionRecord* record);
int decodeSceEvent11(const ORVADataXBarMessage* payload, SceStateChangeRecord* record);
int decodeSceEvent12(const ORVADataXBarMessage* payload, SceCustomVariableRecord* record);
