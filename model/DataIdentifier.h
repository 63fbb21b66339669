// DataIdentifier: the physiology's identifiers. Every value of a patient sits at a fixed index
// 0..1226 of each of its data blocks; 1225 of the indices carry an identifier with a model name
// (the name the models register their variables under) and an external name (the name every
// other service, the database and the applications use). External names come from the alias
// table; an identifier whose external name is a built-in data identifier is bound to that row.
//
// Tables: the base table and one copy per patient type 0..3 (the copies differ only in their
// clamp limits). All are built once by initPhysiologyLibrary, before any patient exists, and are
// read-only afterwards except the stored-with-patient marks (atomic bytes). Look-ups by name are
// case-sensitive.
#pragma once

#include "ORVADataIdentifier.h"

#include <cstdint>

namespace com_kelmo::model {

constexpr int32_t IDENTIFIER_SLOT_COUNT = 1227;  // indices 0..1226; 0 and 1217 carry no identifier
constexpr int32_t IDENTIFIER_COUNT = 1225;
constexpr int32_t IDENTIFIER_ALIAS_COUNT = 390;
constexpr int32_t PATIENT_TYPE_COUNT = 4;  // 0..3; 3 is the maternal-fetal patient

// (data block number << 16) | identifier index.
using IdentifierCode = uint32_t;
constexpr IdentifierCode NO_IDENTIFIER_CODE = 0xFFFFFFFFu;  // -1: unknown identifier / skip

// clampFlags bits.
constexpr uint8_t IDENTIFIER_CLAMP_MIN = 0x01;
constexpr uint8_t IDENTIFIER_CLAMP_MAX = 0x02;

// One identifier. Its head (index, name, binding) is laid out as a DataIdentifierSetEntry, so the
// tables are identifier sets: the name index finds a row by external name (the binding's name),
// the alias index by model name, the id index by identifier index.
struct DataIdentifier {
    int32_t index;
    char name[DATA_IDENTIFIER_NAME_LENGTH];  // model name
    DataIdentifierEntry* binding;            // external name and built-in id; shared by all copies
    int32_t reserved;
    uint8_t storedWithPatient;  // 1: written by savePatient; set through markIdentifierStoredWithPatient
    uint8_t clampFlags;         // IDENTIFIER_CLAMP_MIN | IDENTIFIER_CLAMP_MAX
    float min;
    float max;
    uint8_t reserved2[8];
};

// Alias table row.
struct IdentifierAlias {
    char externalName[DATA_IDENTIFIER_NAME_LENGTH];
    char modelName[DATA_IDENTIFIER_NAME_LENGTH];
};

// Per-type limit override row (index -1 is skipped).
struct IdentifierLimit {
    int32_t index;
    uint8_t clampFlags;
    float min;
    float max;
};

// Generated tables (PhysiologyIdentifierTable.cpp): the base table in index order and the alias
// table (sorted by model name once bound).
extern DataIdentifier g_physiologyIdentifiers[IDENTIFIER_COUNT];
extern IdentifierAlias g_identifierAliases[IDENTIFIER_ALIAS_COUNT];

// Numbers the built-in data identifiers when needed, allocates the 1225 bindings, sorts the alias
// table by model name and builds each identifier's binding. 0, or -1.
int bindPhysiologyIdentifiers();
// Points row i of the base table at binding i and sets up the base set. 0, or -1 (with the
// argument trace) when the bindings are missing.
int linkIdentifierBindings();
// linkIdentifierBindings, the base limits, the four per-type copies and the type 1 and type 2
// overrides; the sets' indexes are built here so the tables are read-only when shared. 0 or -1.
int createPatientIdentifierTables();
// Sets clampFlags, min and max of every override row whose index exists in the type's table.
// 0, or -1 (with the argument trace) when overrides is null, n <= 0 or the type's table is missing.
int applyIdentifierLimits(const IdentifierLimit* overrides, int32_t type, int32_t n);

// Index of an external name, or -1 (the unknown name is traced by the look-up).
int32_t findIdentifierIndex(const char* name);
// Row of the type's table by model name, by external name, by index; null for a type above 3, a
// null or unknown name, or an index without identifier.
DataIdentifier* findPatientIdentifierByName(int32_t type, const char* name);
DataIdentifier* findPatientIdentifierByAlias(int32_t type, const char* name);
DataIdentifier* getPatientIdentifier(int32_t type, int32_t index);

// The value within the type's limits: raised to min (bit 0), then lowered to max (bit 1).
// Unchanged for index -1, a type above 3 or an index without identifier.
float clampIdentifierValue(int32_t type, int32_t index, float value);

// Stored-with-patient mark of an identifier in the type's table (the base table's marks are the
// start). mark: 0 or -1 for an unknown type or index.
int markIdentifierStoredWithPatient(int32_t type, int32_t index);
bool isIdentifierStoredWithPatient(int32_t type, int32_t index);

}  // namespace com_kelmo::model
