// ORVACoreServiceDataIdentifier (log source "ORVACoreServiceDataIdentifier"): the process-wide
// registry of the variables the core service knows by name. Every built-in data identifier gets
// a CoreServiceIdentifierRecord with the attributes the patient object and the patient data
// controllers read (ramp kind, change threshold, bookmark flag); names that only a patient
// brings (its drugs) are added at run time as extra identifiers of kind 3 with ids after 692.
//
// Concurrency: a reader/writer lock guards the registry. Building and additions take it
// exclusively, look-ups shared. Records are never moved or rewritten once built (both record
// arrays are allocated at their final size), so a pointer handed out stays valid and unchanged
// for the life of the process; callers copy what they keep all the same.
#pragma once
#include "ORVADataIdentifier.h"
#include <cstdint>

constexpr int32_t CORE_SERVICE_EXTRA_IDENTIFIERS = 512;  // extra rows that can ever exist
constexpr uint8_t IDENTIFIER_THRESHOLD_VALID = 0x04;     // threshold flags: the threshold is used

// One record per variable; starts with the fields of DataIdentifierSetEntry so that the
// identifier sets can index it (index <-> id, name, row <-> reference).
struct CoreServiceIdentifierRecord {
    int32_t index;              // not used by the registry
    char name[DATA_IDENTIFIER_NAME_LENGTH];
    DataIdentifierEntry* row;   // the identifier row the record stands for
    int32_t rampKind;           // RampKind of the variable's ramp; bit 0 set: never ramped
    uint8_t profileFlag;        // 1: the variable came with a loaded profile (set by patients)
    uint8_t thresholdFlags;     // IDENTIFIER_THRESHOLD_VALID
    uint8_t reserved0[2];
    int32_t reserved1[2];
    float changeThreshold;      // relative change threshold for on-change publication
    uint8_t markA;
    uint8_t bookmarkFlag;       // 1: captured in bookmarks and replayed as a change
    uint8_t reserved2[2];
};

// Copies the framework's built-in rows (numbering them first when needed). 0, or -1. Does
// nothing once done: the copy is made once per process.
int copyBuiltInIdentifiers();
// Builds the base records over the copied rows and applies the two override tables. 0, or -1
// when there are no rows. Does nothing once built.
int buildCoreServiceIdentifiers();
// Adds the names that the registry does not know as extra identifiers {next id, name, kind 3,
// initial value 0}; a name repeated within the list is added once, names of 32 characters or
// more and empty names are skipped, and nothing is added beyond 512 extra rows. 0, or -1 for a
// missing list, a negative count or when the built-in rows are missing.
int addCoreServiceIdentifiers(const char (*names)[DATA_IDENTIFIER_NAME_LENGTH], int32_t count);
// The record whose identifier name equals `name`: the base set first, then the extra set; null
// for a null name or no match.
const CoreServiceIdentifierRecord* findCoreServiceIdentifier(const char* name);
// The record of the base or extra identifier with this id, or null.
const CoreServiceIdentifierRecord* findCoreServiceIdentifierById(int32_t id);
// The base records in row order (the built-in rows' stored order): count, and record i or null.
int32_t countCoreServiceBaseIdentifiers();
const CoreServiceIdentifierRecord* getCoreServiceBaseIdentifier(int32_t i);
// Number of extra identifiers added so far.
int32_t countCoreServiceExtraIdentifiers();
// Forgets every extra identifier. For tests and process teardown only: no record of the extra
// set may be in use and no other thread may use the registry.
void clearCoreServiceExtraIdentifiers();
