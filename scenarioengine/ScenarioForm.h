// The serialized scenario form (log source "ScenarioForm") and its parser.
//
// Scenarios reach the engine in one form: the database load builds it (db_loadScenario), an
// application sends it in the load command, and the add and modify sub-commands carry single
// objects in it. Words are 32-bit little-endian, floats IEEE single little-endian; a tag word
// holds its kind in byte 3 (SCENARIO_KIND_*), operator and comparison codes have byte 3 = 9.
//
//   scenario    tag 11 | state count n | n states
//   state       tag 8 or 10 | counted text (name) | kind 10: value tag + condition id, or 0 |
//               event count e | kind 8: transition count t | e events | t transitions
//   event       tag 6 | statement
//               tag 10 | counted text (condition) | value tag + condition id, or 0 |
//               child count k | k x (tag 6 | statement)
//   statement   operator code, then by operator (N = 32-byte name when the variable word says so):
//               SET         value tag | mode | variable word (1) | N | value tag | value
//               ONSET       as SET | value tag | duration (s)
//               BOLUS, INFUSION  variable word (1) | N | value tag | dose kind | value tag | amount
//               RESET       variable word (1) | N
//               CALL, GOTO  counted text (target state)
//               ACCUMULATE, ASSIGN  variable word (2) | N | value tag | constant,
//                                                       or variable word (1) | N (patient variable)
//               INCREMENT   variable word (2) | N
//   transition  tag 7 | tag 5 | comparison code | variable word (1 or 2) | N | value tag |
//               constant | TRUE part | ELSE part; a part is 0, or the GOTO code + counted text
//   counted text  tag 4 | L | L bytes (writers pad with blanks to a multiple of 4; the padding
//               is part of the text, so names and the targets naming them compare equal)
//   variable word  byte 3 the nature; bytes 0-2 (little-endian) 0 when a name follows,
//               0x010000 when none does; anything else is refused
//
// The form comes from applications and the database: every read, and every count before its
// allocation, is checked against the form's length; a text longer than its field is refused; a
// count that the remaining bytes cannot hold is refused. A refused object leaves its slot (and
// a refused scenario leaves the scenario) as it was before the call, with any custom variables
// the attempt created removed again; one ERROR line says where and why.
//
// Parsing binds variables: every patient variable that a statement or a condition names is
// subscribed and then published for the scenario's patient through the engine's variable
// service (a source variable of ACCUMULATE and ASSIGN is only subscribed), and every custom
// variable named is created in the scenario. Bindings made before a refusal stay made.
//
// Concurrency: runs on the engine's main loop thread; the scenario being filled is not executing.
#pragma once

#include "ScenarioRecords.h"
#include "ScenarioTypes.h"

#include <cstdint>

// A read-only view of one serialized form (or of a single object in it).
struct ScenarioForm {
    const uint8_t* data;
    int32_t length;  // bytes
};
inline ScenarioForm scenarioFormOf(const ScenarioBlob& blob) { return ScenarioForm{blob.buffer, blob.length}; }

// How the parser binds patient variables for a patient: the engine's variable table. Each
// operation returns -1 on failure, 0 or more on success (0: already bound).
struct ScenarioVariableService {
    void* context;
    int (*subscribe)(void* context, const char* name, int32_t patientRef);
    int (*publish)(void* context, const char* name, int32_t patientRef);
};

// Fills `scenario` from a whole serialized scenario. Its name, scenarioTime, sceTimer, states
// and custom variables are cleared first (states and custom variables it already held are
// released). -1 on any failure (the scenario then has no states and no custom variables),
// otherwise the number of states (0 or more).
int populateScenario(ScenarioVariableService* engine, const ScenarioForm* form, int32_t patientRef,
                     Scenario* scenario);

// Single objects at *cursor, parsed into the given slot; the cursor moves past the object. The
// slot must exist (state index below the scenario's state capacity, event or transition index
// below the state's capacity). On success the slot's previous arrays are released and replaced;
// on failure the slot and the cursor are unchanged. 0 / -1.
int parseScenarioState(ScenarioVariableService* engine, Scenario* scenario, const ScenarioForm* form,
                       int32_t* cursor, int32_t stateIndex, int32_t patientRef);
int parseScenarioEvent(ScenarioVariableService* engine, Scenario* scenario, const ScenarioForm* form,
                       int32_t* cursor, int32_t stateIndex, int32_t eventIndex, int32_t patientRef);
// One statement (from its operator code) into `event->statement`.
int parseScenarioStatement(ScenarioVariableService* engine, const ScenarioForm* form, int32_t* cursor,
                           Scenario* scenario, ScenarioEvent* event, int32_t patientRef);
int parseScenarioTransition(ScenarioVariableService* engine, Scenario* scenario, const ScenarioForm* form,
                            int32_t* cursor, int32_t stateIndex, int32_t transitionIndex, int32_t patientRef);

// Creates the custom variable `name` (at most 32 bytes are taken) with value 0.0 unless the
// scenario has one of that name. 0, or -1 when the array cannot grow (ERROR "Error in
// allocating space for Custom variable: " and the name).
int addScenarioCustomVariable(ScenarioVariableService* engine, Scenario* scenario, const char* name);
// The custom variable of that name, or null.
ScenarioCustomVariable* findScenarioCustomVariable(Scenario* scenario, const char* name);

// 1 for COMPARE_EQUAL .. COMPARE_ALWAYS_2, else ERROR "We have an invalid comparison operator" and -1.
int checkComparisonOperator(int32_t code);

// The little-endian word or float at a byte offset: -1 and -1.0 for a negative offset or one
// whose four bytes are not all inside the form.
int32_t readBlobWord(const ScenarioForm* form, int32_t offset);
float readBlobFloat(const ScenarioForm* form, int32_t offset);
