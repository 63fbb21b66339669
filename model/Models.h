// Models: the constant tables of the physiology engine. The data block table cuts the 1227
// value slots into 97 blocks owned by the 24 model types; the model periods; the models'
// dependency lists; the default values of a new patient and the derived value table; and
// initPhysiologyLibrary, which builds the run-time tables once at start-up.
#pragma once

#include "DataIdentifier.h"

#include <cfloat>
#include <limits>
#include <cstdint>
#include <span>
#include <vector>

namespace com_kelmo::model {

// Model types, in the order of the data block table.
enum ModelType : int32_t {
    MODEL_UCV = 0,
    MODEL_CRBS = 1,
    MODEL_CRECG = 2,
    MODEL_CRRHY = 3,
    MODEL_MOB = 4,
    MODEL_TCO = 5,
    MODEL_RRWPC = 6,
    MODEL_RRMPG = 7,
    MODEL_PGE = 8,
    MODEL_DRG = 9,
    MODEL_DAG = 10,
    MODEL_PK = 11,
    MODEL_LCWM = 12,
    MODEL_PDNMB = 13,
    MODEL_PDCB = 14,
    MODEL_PDCC = 15,
    MODEL_ICP = 16,
    MODEL_NEUROLOGY = 17,
    MODEL_HEMODYN = 18,
    MODEL_RGT = 19,
    MODEL_ANS = 20,
    MODEL_MI = 21,
    MODEL_LA = 22,
    MODEL_CTG = 23,
    MODEL_NONE = 24,  // no owner: the global block
};
constexpr int32_t MODEL_TYPE_COUNT = 24;
// The model's name by type ("UCV" .. "CTG"); "?" outside 0..23.
const char* getModelTypeName(int32_t type);

constexpr int32_t DATA_BLOCK_COUNT = 97;
constexpr int32_t GLOBAL_DATA_BLOCK = 96;
constexpr int32_t DERIVED_VALUE_COUNT = 67;
// Periods, in microseconds, of an identifier no model owns and of the fast and slow updates.
constexpr int32_t UNOWNED_IDENTIFIER_PERIOD_US = 120000;
constexpr int32_t FAST_UPDATE_PERIOD_US = 12000;
constexpr int32_t SLOW_UPDATE_PERIOD_US = 120000;

// Block b holds the indices first..first+count-1; blocks may be empty, and the parameter blocks
// 57/58 and 61/62/63 share one index range.
struct DataBlockRow {
    int32_t first;
    int32_t count;
    int32_t owner;  // ModelType, MODEL_NONE for the global block
};

// The blocks of a model type: t, 24 + t, 48 + t, 72 + t; row 24 (no model) is {-1, -1, -1, 96}.
struct ModelBlocks {
    int32_t outputs;
    int32_t states;
    int32_t parameters;
    int32_t inputs;
};

// The model types whose outputs a model may read.
struct ModelDependencyRow {
    int32_t count;
    int32_t types[8];
};

struct IdentifierDefault {
    int32_t index;
    float value;
};

struct DerivedValue {
    int32_t destination;
    int32_t source;
};

extern const DataBlockRow g_dataBlocks[DATA_BLOCK_COUNT];
extern const DerivedValue g_derivedValues[DERIVED_VALUE_COUNT];

// Block table row, null outside 0..96.
const DataBlockRow* getDataBlock(int32_t block);
// Blocks of a model type 0..24 (24: no model), null otherwise.
const ModelBlocks* getModelBlocks(int32_t type);
// Initial and update dependency lists of a model type 0..23, null otherwise.
const ModelDependencyRow* getModelInitialDependencies(int32_t type);
const ModelDependencyRow* getModelUpdateDependencies(int32_t type);

// IdentifierCode of an index: the last block whose first index is not above it. -1 for indices
// outside 0..1226 and for index 0, which lies before every block.
IdentifierCode getIdentifierBlockCode(int32_t index);
// Owner model of the index's block; MODEL_NONE when the index has no block or the block no owner.
int32_t getIdentifierOwnerModel(int32_t index);
// Period of a model type in microseconds (also stored in out when given); -1 for a type outside
// 0..23.
int32_t getModelPeriodUs(int32_t type, int32_t* out);
// IdentifierCode of an external name, -1 when unknown. out (optional) receives the owner model's
// period in microseconds, or 120000 when no model owns the identifier.
IdentifierCode getIdentifierModelInfo(const char* name, int32_t* out);
// Update period of an identifier owned by the LCWM or PGE model: 12000 us when fast is 1, 120000
// when it is 0. The name is an external name or, failing that, a model name. 0, or -1 for any
// other identifier, an unknown name or another fast value.
int getIdentifierUpdatePeriod(const char* name, int32_t fast, int32_t* out);
// Largest count of the blocks the models use.
int32_t getMaxBlockSize();

// The default block: value[index] for every index of a new patient (the same for every type).
// Null until initPhysiologyLibrary has built it.
const float* getDefaultValues();
// Identifiers whose default value is not known yet: they start at 0 in the default block.
std::vector<int32_t> getIdentifiersWithoutDefault();
// The maternal-fetal models' defaults, applied over the common ones.
std::span<const IdentifierDefault> getMaternalFetalDefaults();
// The mother's values of a maternal-fetal patient (type 3) that differ from the common defaults.
std::span<const IdentifierDefault> getTermPregnancyDefaults();
// The default values of a new patient of `type` into `values` (PATIENT_VALUE_COUNT floats).
void copyPatientTypeDefaults(int32_t type, float* values);
// value[destination] := value[source] for every derived pair, in order (values has 1227 floats).
void applyDerivedValues(float* values);

// Plausible range of an identifier: a value from outside that lies outside it is refused. When
// physical, the range is also the identifier's physical domain. A value the models compute has a
// range that contains the types' clamp limits; a parameter no model computes has its range cut to
// its clamp limits, so what is taken is never clamped afterwards (read back as written).
//
// Domain: where a model's float output or state may lie; a value outside is brought back to the
// nearest edge. Every value the models compute has one (a physical range's own, a class's -
// pressures, flows, volumes, rates - or a bound on its magnitude); it always contains the range.
// Values no model computes have none (+-FLT_MAX).
//
// Marker: the model's own "no value" (the pulse oximeter's -99999 without signal, its wave's
// -500, the cardiac index's -999 without a body size). It passes the domain unchanged wherever it
// lies: it is no reading, and bringing it to an edge would turn it into a plausible-looking one.
// NaN when the identifier has none (no value compares equal to it).
//
// Whole: the value is a flag (0 or 1), an enumeration's member or a score, which the models read
// as a whole number; a fraction between two of them means nothing and is refused like a value
// outside the range.
//
// Steps: a whole-number value that a scenario's ONSET moves through its members (the blink modes,
// the patient's position): its ramp steps from one whole member to the next. No other
// whole-number value is ramped.
//
// Clock: a clock, counter or running sum that the models advance themselves with the patient's
// time; no domain cuts it, and it is never an instructor's ramp.
//
// Envelope: no row gives the range from what the value means; it is the generic envelope drawn
// from the identifier's block and default value (wide enough for what the models and screens use,
// narrow enough to refuse a typing error).
struct IdentifierRange {
    float min;
    float max;
    bool physical;
    float domainMin = -FLT_MAX;
    float domainMax = FLT_MAX;
    float marker = std::numeric_limits<float>::quiet_NaN();
    bool whole = false;
    bool steps = false;
    bool clock = false;
    bool envelope = false;
    // Where a stored profile's value may lie: the range, widened for an identifier whose clamp
    // limits narrowed it (a parameter no model computes, such as a compliance factor) back to
    // what profiles could hold before. Such a value opens clamped, with a WARNING, rather than
    // refusing a stored profile; every other path is held to the range.
    float storedMin = -FLT_MAX;
    float storedMax = FLT_MAX;
};
// True when v is the identifier's "no value" marker.
inline bool isIdentifierMarker(const IdentifierRange* range, float v) { return range != nullptr && v == range->marker; }
// Start-up step (after the default block and the identifier tables): builds every identifier's
// range. 0, or -1 without the default block.
int buildIdentifierRanges();
// The identifier's range; null before start-up or outside 0..1226.
const IdentifierRange* getIdentifierRange(int32_t index);
// True when value lies within the range, and is a whole number where the identifier takes only
// those (also true when there is no range yet); false for NaN.
bool isIdentifierValueInRange(int32_t index, float value);
// True when a stored profile's value lies outside the identifier's range but within what profiles
// could hold before (storedMin..storedMax, never for a whole-number identifier): the profile opens
// with it brought into the range (validatePatientValue says so).
bool isStoredValueBroughtIntoRange(int32_t index, float value);
// Start-up step: fills the default block from the known default values. 0.
int buildDefaultBlock();

// Builds the default block, the bindings and the per-type identifier tables, once. 0, or -1 when a
// step failed (the OR of the steps); a failed start-up may be tried again.
int initPhysiologyLibrary();

}  // namespace com_kelmo::model
