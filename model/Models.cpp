// Data block table look-ups, model periods and dependency lists, and the start-up of the
// physiology library.
#include "Models.h"

#include "CSLog.h"
#include "DrugSet.h"

#include <iterator>
#include <mutex>

namespace com_kelmo::model {

namespace {

const char* const kModelsSource = "Models";

// Milliseconds between two computations of each model type.
const int32_t kModelPeriodsMs[MODEL_TYPE_COUNT] = {
    12,    // UCV
    12,    // CRBS
    12,    // CRECG
    1000,  // CRRHY
    1000,  // MOB
    120,   // TCO
    1000,  // RRWPC
    12,    // RRMPG
    12,    // PGE
    12,    // DRG
    12,    // DAG
    120,   // PK
    12,    // LCWM
    1000,  // PDNMB
    1000,  // PDCB
    12,    // PDCC
    120,   // ICP
    120,   // NEUROLOGY
    12,    // HEMODYN
    12,    // RGT
    12,    // ANS
    12,    // MI
    12,    // LA
    12,    // CTG
};

// Models whose outputs a model reads when its inputs are first filled...
const ModelDependencyRow kInitialDependencies[MODEL_TYPE_COUNT] = {
    {4, {MODEL_CRRHY, MODEL_LCWM, MODEL_PDCC, MODEL_CRBS}},                          // UCV
    {1, {MODEL_CRRHY}},                                                              // CRBS
    {1, {MODEL_CRBS}},                                                               // CRECG
    {3, {MODEL_MOB, MODEL_DRG, MODEL_PDCC}},                                         // CRRHY
    {3, {MODEL_UCV, MODEL_CRRHY, MODEL_DRG}},                                        // MOB
    {1, {MODEL_UCV}},                                                                // TCO
    {3, {MODEL_CRRHY, MODEL_PDNMB, MODEL_PDCB}},                                     // RRWPC
    {1, {MODEL_RRWPC}},                                                              // RRMPG
    {4, {MODEL_UCV, MODEL_DRG, MODEL_DAG, MODEL_LCWM}},                              // PGE
    {3, {MODEL_UCV, MODEL_CRBS, MODEL_PGE}},                                         // DRG
    {2, {MODEL_UCV, MODEL_PGE}},                                                     // DAG
    {1, {MODEL_DAG}},                                                                // PK
    {1, {MODEL_RRMPG}},                                                              // LCWM
    {1, {MODEL_PK}},                                                                 // PDNMB
    {2, {MODEL_DRG, MODEL_PK}},                                                      // PDCB
    {3, {MODEL_UCV, MODEL_DRG, MODEL_PK}},                                           // PDCC
    {2, {MODEL_UCV, MODEL_DRG}},                                                     // ICP
    {3, {MODEL_RRWPC, MODEL_DRG, MODEL_PDNMB}},                                      // NEUROLOGY
    {3, {MODEL_UCV, MODEL_ANS, MODEL_LA}},                                           // HEMODYN
    {3, {MODEL_DRG, MODEL_HEMODYN, MODEL_MI}},                                       // RGT
    {4, {MODEL_HEMODYN, MODEL_RGT, MODEL_LA, MODEL_MI}},                             // ANS
    {3, {MODEL_HEMODYN, MODEL_RGT, MODEL_ANS}},                                      // MI
    {1, {MODEL_MOB}},                                                                // LA
    {6, {MODEL_ANS, MODEL_LA, MODEL_MI, MODEL_CRECG, MODEL_UCV, MODEL_DRG}},         // CTG
};

// ...and at every later update.
const ModelDependencyRow kUpdateDependencies[MODEL_TYPE_COUNT] = {
    {4, {MODEL_CRRHY, MODEL_LCWM, MODEL_PDCC, MODEL_CRBS}},                          // UCV
    {0, {}},                                                                         // CRBS
    {1, {MODEL_CRBS}},                                                               // CRECG
    {3, {MODEL_MOB, MODEL_DRG, MODEL_PDCC}},                                         // CRRHY
    {0, {}},                                                                         // MOB
    {0, {}},                                                                         // TCO
    {3, {MODEL_CRRHY, MODEL_PDNMB, MODEL_PDCB}},                                     // RRWPC
    {1, {MODEL_RRWPC}},                                                              // RRMPG
    {3, {MODEL_UCV, MODEL_DRG, MODEL_DAG}},                                          // PGE
    {1, {MODEL_CRBS}},                                                               // DRG
    {0, {}},                                                                         // DAG
    {1, {MODEL_DAG}},                                                                // PK
    {1, {MODEL_RRMPG}},                                                              // LCWM
    {1, {MODEL_PK}},                                                                 // PDNMB
    {2, {MODEL_DRG, MODEL_PK}},                                                      // PDCB
    {3, {MODEL_UCV, MODEL_DRG, MODEL_PK}},                                           // PDCC
    {2, {MODEL_UCV, MODEL_DRG}},                                                     // ICP
    {3, {MODEL_RRWPC, MODEL_DRG, MODEL_PDNMB}},                                      // NEUROLOGY
    {3, {MODEL_UCV, MODEL_ANS, MODEL_LA}},                                           // HEMODYN
    {2, {MODEL_DRG, MODEL_HEMODYN}},                                                 // RGT
    {3, {MODEL_RGT, MODEL_LA, MODEL_MI}},                                            // ANS
    {2, {MODEL_HEMODYN, MODEL_RGT}},                                                 // MI
    {1, {MODEL_MOB}},                                                                // LA
    {6, {MODEL_ANS, MODEL_LA, MODEL_MI, MODEL_CRECG, MODEL_UCV, MODEL_DRG}},         // CTG
};

// A model's four blocks lie MODEL_TYPE_COUNT apart: type 11 (PK) gets 11, 35, 59 and 83.
// MODEL_NONE is handled first, because the arithmetic would give it block 24, which holds the
// states of UCV.
ModelBlocks makeModelBlocks(int32_t type) {
    if (type == MODEL_NONE) return {-1, -1, -1, GLOBAL_DATA_BLOCK};
    return {type, MODEL_TYPE_COUNT + type, 2 * MODEL_TYPE_COUNT + type, 3 * MODEL_TYPE_COUNT + type};
}

// Has one row more than there are model types, so that MODEL_NONE finds the global block. A row's
// position is its type, so the arguments must run from 0 to 24 without a gap.
const ModelBlocks kModelBlocks[MODEL_TYPE_COUNT + 1] = {
    makeModelBlocks(0),  makeModelBlocks(1),  makeModelBlocks(2),  makeModelBlocks(3),  makeModelBlocks(4),
    makeModelBlocks(5),  makeModelBlocks(6),  makeModelBlocks(7),  makeModelBlocks(8),  makeModelBlocks(9),
    makeModelBlocks(10), makeModelBlocks(11), makeModelBlocks(12), makeModelBlocks(13), makeModelBlocks(14),
    makeModelBlocks(15), makeModelBlocks(16), makeModelBlocks(17), makeModelBlocks(18), makeModelBlocks(19),
    makeModelBlocks(20), makeModelBlocks(21), makeModelBlocks(22), makeModelBlocks(23), makeModelBlocks(24),
};

// Block of an index, -1 when none: the last row whose first index is not above the index (the
// rows' first indices never decrease), so a shared range reports its last block and an empty
// block gives way to the following block with the same first index.
int32_t blockOfIndex(int32_t index) {
    // The search has no upper limit of its own, so without this test the last block would claim an
    // index past the final slot.
    if (index < 0 || index >= IDENTIFIER_SLOT_COUNT) return -1;
    int32_t found = -1;
    // With first indices 1, 10, 10 and 15, index 12 passes the second row and stops on the third;
    // index 0 fails at the first row and leaves -1. Counts are not looked at, so a block is
    // reported up to the start of the next one.
    for (int32_t b = 0; b < DATA_BLOCK_COUNT && g_dataBlocks[b].first <= index; ++b) found = b;
    return found;
}

// Held for the whole start-up, so a second caller waits for the first to finish and then sees its
// outcome in g_initDone.
std::mutex g_initMutex;
bool g_initDone = false;  // under g_initMutex

}  // namespace

const DataBlockRow* getDataBlock(int32_t block) {
    if (block < 0 || block >= DATA_BLOCK_COUNT) return nullptr;
    return &g_dataBlocks[block];
}

// Accepts MODEL_NONE, unlike the dependency look-ups. That row holds -1 in three fields, so a
// caller must test a block number before indexing with it; getDataBlock does so and returns null.
const ModelBlocks* getModelBlocks(int32_t type) {
    if (type < 0 || type > MODEL_NONE) return nullptr;
    return &kModelBlocks[type];
}

// Only the first count entries of a row's types mean anything. The rest are zero, which equals
// MODEL_UCV and would read as a real dependency.
const ModelDependencyRow* getModelInitialDependencies(int32_t type) {
    if (type < 0 || type >= MODEL_TYPE_COUNT) return nullptr;
    return &kInitialDependencies[type];
}

// Can differ from the initial list: CRBS has CRRHY there and nothing here, so a count of 0 is a
// normal row.
const ModelDependencyRow* getModelUpdateDependencies(int32_t type) {
    if (type < 0 || type >= MODEL_TYPE_COUNT) return nullptr;
    return &kUpdateDependencies[type];
}

// Puts the block above bit 15 and the index in the low 16 bits. The largest index, 1226, needs 11
// bits, so the two never overlap: block 11 with index 300 would give 11 * 65536 + 300 = 721196.
IdentifierCode getIdentifierBlockCode(int32_t index) {
    int32_t block = blockOfIndex(index);
    if (block < 0) return NO_IDENTIFIER_CODE;
    return (static_cast<IdentifierCode>(block) << 16) | static_cast<IdentifierCode>(index);
}

int32_t getIdentifierOwnerModel(int32_t index) {
    int32_t block = blockOfIndex(index);
    return block < 0 ? MODEL_NONE : g_dataBlocks[block].owner;
}

// Leaves out untouched for a bad type, so the result must be checked before out is read.
int32_t getModelPeriodUs(int32_t type, int32_t* out) {
    if (type < 0 || type >= MODEL_TYPE_COUNT) return -1;
    int32_t period = kModelPeriodsMs[type] * 1000;
    if (out != nullptr) *out = period;
    return period;
}

IdentifierCode getIdentifierModelInfo(const char* name, int32_t* out) {
    if (name == nullptr) {
        CS_ARGCHECK_TRACE(kModelsSource);
        return NO_IDENTIFIER_CODE;
    }
    int32_t index = findIdentifierIndex(name);
    if (index < 0) return NO_IDENTIFIER_CODE;
    if (out != nullptr) {
        // A period of 120000 does not prove that no model owns the identifier: TCO, PK, ICP and
        // NEUROLOGY run every 120 ms, which comes to the same number.
        int32_t owner = getIdentifierOwnerModel(index);
        *out = owner == MODEL_NONE ? UNOWNED_IDENTIFIER_PERIOD_US : getModelPeriodUs(owner, nullptr);
    }
    return getIdentifierBlockCode(index);
}

// Writes out only on success, so the caller's value survives a failure. The period comes from the
// two fixed constants and not from kModelPeriodsMs, where LCWM and PGE both have 12 ms.
int getIdentifierUpdatePeriod(const char* name, int32_t fast, int32_t* out) {
    if (name == nullptr || out == nullptr || (fast != 0 && fast != 1)) return -1;
    // The alias goes first: a text that is one identifier's alias and another's name resolves to
    // the alias.
    const DataIdentifier* row = findPatientIdentifierByAlias(0, name);
    if (row == nullptr) row = findPatientIdentifierByName(0, name);
    if (row == nullptr) return -1;
    int32_t owner = getIdentifierOwnerModel(row->index);
    if (owner != MODEL_LCWM && owner != MODEL_PGE) return -1;
    *out = fast == 1 ? FAST_UPDATE_PERIOD_US : SLOW_UPDATE_PERIOD_US;
    return 0;
}

// 25 rows of four blocks, less the three -1 fields of the MODEL_NONE row, make 97, so every block,
// the global one included, is compared once.
int32_t getMaxBlockSize() {
    int32_t largest = 0;
    for (const ModelBlocks& blocks : kModelBlocks) {
        for (int32_t block : {blocks.outputs, blocks.states, blocks.parameters, blocks.inputs}) {
            if (block >= 0 && g_dataBlocks[block].count > largest) largest = g_dataBlocks[block].count;
        }
    }
    return largest;
}

void applyDerivedValues(float* values) {
    if (values == nullptr) return;
    // Pairs work on the one array, so a later pair can pick up an earlier result: with 5 := 3
    // followed by 7 := 5, slot 7 ends with slot 3's value. Reordering the table can change the
    // outcome.
    for (const DerivedValue& pair : g_derivedValues) values[pair.destination] = values[pair.source];
}

int initPhysiologyLibrary() {
    std::lock_guard<std::mutex> lock(g_initMutex);
    // A finished start-up is not repeated, even one whose drug tables failed to load, as that
    // failure does not enter result.
    if (g_initDone) return 0;
    // Without the drug tables (no database) patients still run, only without system drugs: the
    // failure is reported here and does not stop the start-up.
    if (initPhysiologyDrugs() != 0) {
        CSLOG(CSLOG_ERROR, kModelsSource) << "Unable to load the system drug sets from the database; "
                                        "patients have no system drugs";
    }
    // The default block is needed by buildIdentifierRanges further down. Joining the steps with |=
    // lets the later ones run after a failure, and a single -1, having all bits set, keeps result
    // at -1.
    int result = buildDefaultBlock();
    result |= bindPhysiologyIdentifiers();
    result |= createPatientIdentifierTables();
    if (result == 0) result = buildIdentifierRanges();
    // Stays false after a failed step, so the next call runs all the steps again, the drug loading
    // too.
    g_initDone = result == 0;
    return result;
}

const char* getModelTypeName(int32_t type) {
    // The order must follow ModelType, because the type is the index: names[11] is "PK". The texts
    // live for the whole run, so a caller may keep the pointer.
    static const char* const names[MODEL_TYPE_COUNT] = {
        "UCV", "CRBS", "CRECG", "CRRHY", "MOB",  "TCO",       "RRWPC",   "RRMPG", "PGE", "DRG", "DAG", "PK",
        "LCWM", "PDNMB", "PDCB", "PDCC", "ICP", "NEUROLOGY", "HEMODYN", "RGT",   "ANS", "MI",  "LA",  "CTG"};
    return type >= 0 && type < MODEL_TYPE_COUNT ? names[type] : "?";
}

}  // namespace com_kelmo::model
