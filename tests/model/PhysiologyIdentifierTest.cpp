/*
 * Checks the fixed tables that describe the physiology identifiers and the look-ups built on them.
 * An identifier has an index, a model name and, through its binding, an external name; the index
 * leads to a data block, and the block to the model that owns it and to that model's period.
 * Further tests cover clamping by patient type, stored marks, default values and derived copies.
 * The library has to be initialised first, since that is when the bindings are made. The tables
 * belong to the whole process, so a test that alters a row puts it back.
 */
#include "DataIdentifier.h"
#include "IdentifierIndex.h"
#include "Models.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

using namespace com_kelmo::model;

namespace {

class PhysiologyTables : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initPhysiologyLibrary(), 0); }
};

// Indices run from 1 to 1226 with a gap at 1217, which leaves 1225. They must rise strictly, so a
// repeated or misplaced row fails here, and the two sets shrink below 1225 if a name occurs twice.
TEST_F(PhysiologyTables, HoldThe1225IdentifiersWithUniqueModelAndExternalNames) {
    std::set<std::string> modelNames, externalNames;
    int32_t previous = 0;
    int bound = 0;
    for (const DataIdentifier& row : g_physiologyIdentifiers) {
        EXPECT_GT(row.index, previous);
        EXPECT_NE(row.index, 1217);
        previous = row.index;
        // This stops the test at a row without a binding, because the lines below read through the
        // pointer.
        ASSERT_NE(row.binding, nullptr) << row.name;
        modelNames.insert(row.name);
        externalNames.insert(row.binding->name);
        // The comparison adds 1 for a row with a built-in id and 0 for one whose id is -1.
        bound += row.binding->id != -1;
    }
    EXPECT_EQ(g_physiologyIdentifiers[0].index, 1);
    EXPECT_EQ(previous, 1226);
    EXPECT_EQ(modelNames.size(), 1225u);
    EXPECT_EQ(externalNames.size(), 1225u);
    EXPECT_EQ(bound, 230);  // identifiers bound to a built-in data identifier
    EXPECT_EQ(std::size(g_identifierAliases), 390u);
    EXPECT_EQ(std::size(g_derivedValues), 67u);
}

// The order is strict, so the check also rules out a model name that occurs twice. The count at
// the end takes the rows whose external name differs: 242 of 390.
TEST_F(PhysiologyTables, AliasTableIsSortedByModelNameAndHalfOfItRenames) {
    int renamed = 0;
    for (size_t i = 0; i < std::size(g_identifierAliases); ++i) {
        const IdentifierAlias& alias = g_identifierAliases[i];
        if (i > 0) {
            EXPECT_LT(std::strcmp(g_identifierAliases[i - 1].modelName, alias.modelName), 0);
        }
        renamed += std::strcmp(alias.externalName, alias.modelName) != 0;
        EXPECT_NE(findPatientIdentifierByName(0, alias.modelName), nullptr) << alias.modelName;
    }
    EXPECT_EQ(renamed, 242);
}

TEST_F(PhysiologyTables, BindingsCarryExternalNamesBuiltInIdsAndKinds) {
    struct Row {
        const char* model;
        int32_t index;
        const char* external;
        int32_t id;
        int32_t kind;
    };
    // Some names cross over: the external PCWP belongs to the model's PCWPPM, while the model's
    // PCWP is INT_PCWP outside. PLETH and PLETHLINE do the same, so a look-up in the wrong set of
    // names can return another identifier instead of failing.
    const Row rows[] = {
        {"CO", idx::CO, "CO", 1, 2},
        {"SBP", idx::SBP, "BP_SYS", 7, 2},
        {"PCWPPM", idx::PCWPPM, "PCWP", 24, 2},
        {"PCWP", idx::PCWP, "INT_PCWP", 23, 2},
        {"FN", idx::FN, "RR", 99, 2},
        {"HRPM", idx::HRPM, "HRPM", 98, 2},
        {"PLETHLINE", idx::PLETHLINE, "PLETH", 212, 1},
        {"FCSYSART", idx::FCSYSART, "SACOMPLIANCE_FACTOR", 138, 2},
        // No built-in row: kind 1 up to index 323, 2 from 1045, 4 between.
        {"PLETH", 81, "PLETH_ABS", -1, 1},
        {"VLA", 323, "vla", -1, 1},
        {"VRA", 324, "vra", -1, 4},
        {"CII_S", 395, "CII_S", -1, 4},
        {"PINO2", idx::PINO2, "PINO2", -1, 2},
        {"FCONT", idx::FCONT, "FCONT", -1, 2},
        {"PTOTAL", 1212, "PTOTAL", -1, 2},
        // In the built-in table but not in the alias table: not bound.
        {"PATIENT_CREATOR", 1226, "PATIENT_CREATOR", -1, 2},
        {"PEA", 1081, "PEA", -1, 2},
    };
    for (const Row& r : rows) {
        const DataIdentifier* row = findPatientIdentifierByName(0, r.model);
        ASSERT_NE(row, nullptr) << r.model;
        EXPECT_EQ(row->index, r.index) << r.model;
        EXPECT_STREQ(row->binding->name, r.external) << r.model;
        EXPECT_EQ(row->binding->id, r.id) << r.model;
        EXPECT_EQ(row->binding->kind, r.kind) << r.model;
        EXPECT_EQ(findIdentifierIndex(r.external), r.index) << r.external;
        // Type 3 is used here and type 0 above, so the row found by alias has to come from the
        // table of the type asked for.
        EXPECT_EQ(findPatientIdentifierByAlias(3, r.external), getPatientIdentifier(3, r.index)) << r.external;
    }
}

TEST_F(PhysiologyTables, LookUpsRefuseUnknownNamesTypesAndIndices) {
    // The messages counted below are trace output, so the filter is opened for these four calls
    // and closed again before the later look-ups. Standard output is captured meanwhile to keep
    // the test's own output readable.
    com_kelmo::setTraceFilter(0x80, 0);
    LogCapture capture;
    testing::internal::CaptureStdout();
    EXPECT_EQ(findIdentifierIndex("SBP"), -1);  // a model name, not an external one
    EXPECT_EQ(findIdentifierIndex("bp_sys"), -1);
    EXPECT_EQ(findIdentifierIndex(nullptr), -1);
    EXPECT_EQ(getIdentifierModelInfo(nullptr, nullptr), NO_IDENTIFIER_CODE);
    testing::internal::GetCapturedStdout();
    com_kelmo::setTraceFilter(0, 0);
    EXPECT_EQ(capture.count("Unknown variable SBP"), 1);
    EXPECT_EQ(capture.count("Unknown variable bp_sys"), 1);
    // Two calls were given a null name, but only one message is expected from them.
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 1);

    // Model names and external names are separate: SBP is found by name and BP_SYS by alias, not
    // the other way round.
    EXPECT_EQ(findPatientIdentifierByName(0, "BP_SYS"), nullptr);
    EXPECT_EQ(findPatientIdentifierByAlias(0, "SBP"), nullptr);
    EXPECT_EQ(findPatientIdentifierByName(4, "SBP"), nullptr);
    EXPECT_EQ(findPatientIdentifierByName(-1, "SBP"), nullptr);
    EXPECT_EQ(findPatientIdentifierByName(0, nullptr), nullptr);
    EXPECT_EQ(findPatientIdentifierByAlias(0, std::string(100, 'R').c_str()), nullptr);
    EXPECT_EQ(getPatientIdentifier(0, -1), nullptr);
    // Index 0 is not used, 1217 is the gap and 1227 is one past the end; these give null just as a
    // negative index does.
    EXPECT_EQ(getPatientIdentifier(0, 0), nullptr);
    EXPECT_EQ(getPatientIdentifier(0, 1217), nullptr);
    EXPECT_EQ(getPatientIdentifier(0, 1227), nullptr);
    EXPECT_EQ(getPatientIdentifier(4, 1), nullptr);
    ASSERT_NE(getPatientIdentifier(3, 1226), nullptr);
    EXPECT_STREQ(getPatientIdentifier(3, 1226)->name, "PATIENT_CREATOR");
}

// Blocks come in groups of 24, one block for each model in a group, so the owner is the block
// number modulo 24: block 60 gives 12, which is LCWM. Block 96 is left over as the global block
// and has no owner.
TEST_F(PhysiologyTables, BlocksCoverEveryIndexOnceApartFromTheSharedParameterRanges) {
    ASSERT_EQ(getDataBlock(97), nullptr);
    ASSERT_EQ(getDataBlock(-1), nullptr);
    int32_t next = 1;
    for (int32_t b = 0; b < DATA_BLOCK_COUNT; ++b) {
        const DataBlockRow* block = getDataBlock(b);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->owner, b == GLOBAL_DATA_BLOCK ? MODEL_NONE : b % MODEL_TYPE_COUNT) << b;
        EXPECT_LE(block->count, getMaxBlockSize());
        // Block 58 repeats the range of 57, and 62 and 63 repeat that of 61. They are compared
        // with the block they share and do not move next, as otherwise the following block would
        // seem to leave a gap or overlap.
        if (b == 58 || b == 62 || b == 63) {
            const DataBlockRow* shared = getDataBlock(b == 58 ? 57 : 61);
            EXPECT_EQ(block->first, shared->first) << b;
            EXPECT_EQ(block->count, shared->count) << b;
            continue;
        }
        EXPECT_EQ(block->first, next) << b;
        next = block->first + block->count;
    }
    // The last block has to end exactly where the slots do, so no index is left without a block at
    // the end.
    EXPECT_EQ(next, IDENTIFIER_SLOT_COUNT);
    EXPECT_EQ(getMaxBlockSize(), 87);  // UCV parameters

    // Every identifier's code names a block whose range holds it.
    for (const DataIdentifier& row : g_physiologyIdentifiers) {
        IdentifierCode code = getIdentifierBlockCode(row.index);
        ASSERT_NE(code, NO_IDENTIFIER_CODE) << row.name;
        // A code carries the index in its low 16 bits and the block in the bits above them.
        EXPECT_EQ(static_cast<int32_t>(code & 0xFFFF), row.index);
        const DataBlockRow* block = getDataBlock(static_cast<int32_t>(code >> 16));
        ASSERT_NE(block, nullptr);
        EXPECT_GE(row.index, block->first);
        EXPECT_LT(row.index, block->first + block->count) << row.name;
    }
}

// Where blocks share a range, the code names the last of them: index 744 lies in 61, 62 and 63 and
// gets 63. This decides the owner too, so 744 belongs to PDCC. The gap at 1217 still gets a code,
// since the look-up goes by block range and not by identifier.
TEST_F(PhysiologyTables, BlockCodesAndOwners) {
    struct Case {
        int32_t index;
        int32_t block;  // -1: no code
        int32_t owner;
    };
    const Case cases[] = {
        {idx::CO, 0, MODEL_UCV},
        {idx::VAD_LOWBLOODVOL, 0, MODEL_UCV},
        {idx::ABEAT, 1, MODEL_CRBS},
        {idx::HR, 3, MODEL_CRRHY},
        {idx::KE, 55, MODEL_RRMPG},
        {idx::MAX_DEFIB_LEAD_POT, 50, MODEL_CRECG},  // empty block 49 starts at the same index
        {idx::FGCAPG, 58, MODEL_DAG},                // 57 and 58 share 721..728
        {idx::VTFG, 58, MODEL_DAG},
        {idx::KLCWM, 60, MODEL_LCWM},
        {idx::CE_HR0, 63, MODEL_PDCC},  // 61, 62 and 63 share 744..800
        {idx::CE_STHD_MAX, 63, MODEL_PDCC},
        {idx::RF, 64, MODEL_ICP},
        {idx::PEEP, 96, MODEL_NONE},
        {1217, 96, MODEL_NONE},  // no identifier, still in the global block
        {idx::PATIENT_CREATOR, 96, MODEL_NONE},
        {0, -1, MODEL_NONE},
        {-1, -1, MODEL_NONE},
        {-70000, -1, MODEL_NONE},
        {1227, -1, MODEL_NONE},
        {65535, -1, MODEL_NONE},
    };
    for (const Case& c : cases) {
        // For HR this gives 3 shifted left by 16, combined with HR's index. A block of -1 in the
        // table stands for no code at all.
        IdentifierCode expected = c.block < 0 ? NO_IDENTIFIER_CODE : (static_cast<IdentifierCode>(c.block) << 16) | c.index;
        EXPECT_EQ(getIdentifierBlockCode(c.index), expected) << c.index;
        EXPECT_EQ(getIdentifierOwnerModel(c.index), c.owner) << c.index;
    }
}

TEST_F(PhysiologyTables, ModelBlocksAndDependencies) {
    for (int32_t t = 0; t < MODEL_TYPE_COUNT; ++t) {
        const ModelBlocks* blocks = getModelBlocks(t);
        ASSERT_NE(blocks, nullptr);
        // A model's four blocks lie 24 apart: type 1 has outputs in 1, states in 25, parameters in
        // 49 and inputs in 73.
        EXPECT_EQ(blocks->outputs, t);
        EXPECT_EQ(blocks->states, 24 + t);
        EXPECT_EQ(blocks->parameters, 48 + t);
        EXPECT_EQ(blocks->inputs, 72 + t);
        // Both dependency lists hold at most eight types, and a model never names itself.
        for (const ModelDependencyRow* row : {getModelInitialDependencies(t), getModelUpdateDependencies(t)}) {
            ASSERT_NE(row, nullptr);
            ASSERT_GE(row->count, 0);
            ASSERT_LE(row->count, 8);
            for (int32_t i = 0; i < row->count; ++i) {
                EXPECT_GE(row->types[i], 0);
                EXPECT_LT(row->types[i], MODEL_TYPE_COUNT);
                EXPECT_NE(row->types[i], t);
            }
        }
        // A model's updates read only models it also read first.
        const ModelDependencyRow* initial = getModelInitialDependencies(t);
        const ModelDependencyRow* update = getModelUpdateDependencies(t);
        for (int32_t i = 0; i < update->count; ++i) {
            EXPECT_NE(std::find(initial->types, initial->types + initial->count, update->types[i]),
                      initial->types + initial->count);
        }
    }
    // MODEL_NONE has a row of its own, with no output block and the global block as its inputs. It
    // has to be told apart from a type that does not exist, which gives null.
    const ModelBlocks* none = getModelBlocks(MODEL_NONE);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->outputs, -1);
    EXPECT_EQ(none->inputs, GLOBAL_DATA_BLOCK);
    EXPECT_EQ(getModelBlocks(25), nullptr);
    EXPECT_EQ(getModelInitialDependencies(24), nullptr);

    // PGE reads four models at the start but three on updates. CRBS reads CRRHY at the start and
    // nothing afterwards.
    const ModelDependencyRow* pge = getModelInitialDependencies(MODEL_PGE);
    EXPECT_EQ(pge->count, 4);
    EXPECT_EQ(pge->types[3], MODEL_LCWM);
    EXPECT_EQ(getModelUpdateDependencies(MODEL_PGE)->count, 3);
    EXPECT_EQ(getModelUpdateDependencies(MODEL_CRBS)->count, 0);
    EXPECT_EQ(getModelInitialDependencies(MODEL_CRBS)->types[0], MODEL_CRRHY);
    EXPECT_EQ(getModelUpdateDependencies(MODEL_CTG)->count, 6);
    EXPECT_EQ(getModelUpdateDependencies(MODEL_ANS)->types[0], MODEL_RGT);
}

// The table is in milliseconds and the calls answer in microseconds, so 12 becomes 12000. The
// period comes back both as the result and through the pointer; a refused type returns -1 and
// leaves the caller's variable as it was.
TEST_F(PhysiologyTables, ModelPeriodsAndModelInfo) {
    const int32_t periodsMs[MODEL_TYPE_COUNT] = {12, 12, 12, 1000, 1000, 120, 1000, 12, 12, 12, 12, 120,
                                                 12, 1000, 1000, 12, 120, 120, 12, 12, 12, 12, 12, 12};
    for (int32_t t = 0; t < MODEL_TYPE_COUNT; ++t) {
        int32_t out = 0;
        EXPECT_EQ(getModelPeriodUs(t, &out), periodsMs[t] * 1000) << t;
        EXPECT_EQ(out, periodsMs[t] * 1000);
    }
    int32_t untouched = 5;
    EXPECT_EQ(getModelPeriodUs(24, &untouched), -1);
    EXPECT_EQ(getModelPeriodUs(-1, nullptr), -1);
    EXPECT_EQ(untouched, 5);

    struct Case {
        const char* name;
        IdentifierCode code;
        int32_t periodUs;
    };
    // The period is that of the model owning the identifier's block: HR lies in block 3, whose
    // model runs every 1000 ms. PEEP has no model and gets 120 ms. BP_SYS lies in block 0, so its
    // code equals its index.
    const Case cases[] = {
        {"PEEP", (96u << 16) | idx::PEEP, 120000},
        {"HR", (3u << 16) | idx::HR, 1000000},
        {"BP_SYS", idx::SBP, 12000},
        {"ppO2lung", (8u << 16) | idx::PAO2, 12000},
        {"PHSHIFT", (81u << 16) | idx::PHSHIFT, 12000},
        {"GASAN_N2", (80u << 16) | idx::PAN2_H, 12000},
    };
    for (const Case& c : cases) {
        int32_t period = 0;
        EXPECT_EQ(getIdentifierModelInfo(c.name, &period), c.code) << c.name;
        EXPECT_EQ(period, c.periodUs) << c.name;
        EXPECT_EQ(getIdentifierModelInfo(c.name, nullptr), c.code) << c.name;
    }
    // SBP is a model name and this call takes external names, so it is refused and the 7 stays.
    int32_t period = 7;
    EXPECT_EQ(getIdentifierModelInfo("SBP", &period), NO_IDENTIFIER_CODE);
    EXPECT_EQ(period, 7);
}

// The fast argument chooses between 12 ms (1) and 120 ms (0), and other numbers are refused.
// Identifiers outside lungs and gas exchange, such as HR and PEEP, give -1 and leave the output at
// 0.
TEST_F(PhysiologyTables, UpdatePeriodsOnlyForLungAndGasExchangeIdentifiers) {
    struct Case {
        const char* name;
        int32_t fast;
        int result;
        int32_t periodUs;
    };
    const Case cases[] = {
        {"VAL", 1, 0, 12000},         {"VAL", 0, 0, 120000},      {"L_LUNG_VOL", 1, 0, 12000},
        {"ppO2lung", 0, 0, 120000},   {"RRPM", 1, 0, 12000},      {"LCWMTYPE", 1, 0, 12000},
        {"HR", 1, -1, 0},             {"PEEP", 1, -1, 0},         {"VAL", 2, -1, 0},
        {"VAL", -1, -1, 0},           {"NO_SUCH", 1, -1, 0},
    };
    for (const Case& c : cases) {
        int32_t out = 0;
        EXPECT_EQ(getIdentifierUpdatePeriod(c.name, c.fast, &out), c.result) << c.name << " " << c.fast;
        EXPECT_EQ(out, c.periodUs) << c.name << " " << c.fast;
    }
    EXPECT_EQ(getIdentifierUpdatePeriod(nullptr, 1, nullptr), -1);
}

TEST_F(PhysiologyTables, ClampingFollowsEachTypesLimitsMinFirst) {
    struct Case {
        int32_t type;
        int32_t index;
        float value;
        float expected;
    };
    // Limits differ by type: 300 for HR becomes 220 for type 0 and 275 for types 1 and 2. A value
    // equal to a limit passes unchanged, and so does one with an unknown type or index, so the
    // caller gets no sign that no limit was applied.
    const Case cases[] = {
        {2, idx::HR, 300.0f, 275.0f},
        {0, idx::HR, 300.0f, 220.0f},
        {3, idx::HR, 10.0f, 30.0f},
        {1, idx::HR, 300.0f, 275.0f},
        {0, idx::HR, 220.0f, 220.0f},
        {0, idx::HR, 30.0f, 30.0f},
        {0, idx::HRPM, -3.0f, 0.0f},
        {1, idx::HRPM, 250.0f, 250.0f},
        {1, idx::RRPM, 60.0f, 40.0f},
        {2, idx::RRPM, 60.0f, 60.0f},
        {2, idx::RRPM, 90.0f, 80.0f},
        {2, idx::FN, 90.0f, 80.0f},
        {3, idx::FN, 90.0f, 40.0f},
        {0, idx::FCSYSART, 0.1f, 0.5f},
        {0, idx::FCPULART, 9.0f, 5.0f},
        {0, idx::FCONTRACTVL, -1.0f, 0.0f},
        {0, idx::FCONTRACTVR, 51.0f, 5.0f},
        {0, idx::FRBL, 0.1f, 0.3f},
        {0, idx::FRBR, 1.0e6f, 300000.0f},
        {0, idx::CO, 1.0e6f, 1.0e6f},    // no limits
        {0, idx::FCONTRACTAL, -5.0f, -5.0f},
        {0, -1, 300.0f, 300.0f},
        {4, idx::HR, 300.0f, 300.0f},
        {0, 1217, 5.0f, 5.0f},
        {0, 5000, 5.0f, 5.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clampIdentifierValue(c.type, c.index, c.value), c.expected)
            << "type " << c.type << " index " << c.index << " value " << c.value;
    }
    // A row whose limits cross: min is applied first, then max wins.
    DataIdentifier* row = getPatientIdentifier(3, idx::CO);
    ASSERT_NE(row, nullptr);
    const DataIdentifier saved = *row;
    row->clampFlags = IDENTIFIER_CLAMP_MIN | IDENTIFIER_CLAMP_MAX;
    row->min = 10.0f;
    row->max = 5.0f;
    // 1 is raised to the minimum 10 and then cut to the maximum 5. The other order would end at
    // 10.
    EXPECT_EQ(clampIdentifierValue(3, idx::CO, 1.0f), 5.0f);
    // The flags decide which limits count: with only the minimum set, 1000 passes although max is
    // still 5.
    row->clampFlags = IDENTIFIER_CLAMP_MIN;
    EXPECT_EQ(clampIdentifierValue(3, idx::CO, 1000.0f), 1000.0f);
    *row = saved;
}

// Rows with an unknown index are skipped and the call still returns 0, while a null list, a count
// of 0 or an unknown type returns -1. HR still clamps at 220 after the first call.
TEST_F(PhysiologyTables, LimitOverridesCheckTheirArgumentsAndSkipUnknownRows) {
    const IdentifierLimit onlyUnknown[] = {{-1, 3, 1.0f, 2.0f}, {1217, 3, 1.0f, 2.0f}, {9999, 3, 1.0f, 2.0f}};
    EXPECT_EQ(applyIdentifierLimits(onlyUnknown, 0, 3), 0);
    EXPECT_EQ(clampIdentifierValue(0, idx::HR, 300.0f), 220.0f);
    EXPECT_EQ(applyIdentifierLimits(nullptr, 0, 3), -1);
    EXPECT_EQ(applyIdentifierLimits(onlyUnknown, 0, 0), -1);
    EXPECT_EQ(applyIdentifierLimits(onlyUnknown, 4, 3), -1);
}

// Marking ETCO2 for type 1 must not show for type 0, as each type has its own copy of the rows. An
// unknown type answers false when asked and -1 when marked.
TEST_F(PhysiologyTables, StoredWithPatientMarksArePerType) {
    for (int32_t type = 0; type < PATIENT_TYPE_COUNT; ++type) {
        for (int32_t index : {idx::FCSYSART, idx::FCPULART, idx::FCONTRACTVL, idx::FCONTRACTVR, idx::FRBL, idx::FRBR}) {
            EXPECT_TRUE(isIdentifierStoredWithPatient(type, index)) << type << " " << index;
        }
    }
    EXPECT_FALSE(isIdentifierStoredWithPatient(1, idx::ETCO2));
    EXPECT_EQ(markIdentifierStoredWithPatient(1, idx::ETCO2), 0);
    EXPECT_TRUE(isIdentifierStoredWithPatient(1, idx::ETCO2));
    EXPECT_FALSE(isIdentifierStoredWithPatient(0, idx::ETCO2));
    EXPECT_EQ(markIdentifierStoredWithPatient(1, 1217), -1);
    EXPECT_EQ(markIdentifierStoredWithPatient(4, idx::ETCO2), -1);
    EXPECT_FALSE(isIdentifierStoredWithPatient(4, idx::FRBL));
    // The tables are the process's: the mark is taken back so that a repeated run starts as this one.
    if (DataIdentifier* row = getPatientIdentifier(1, idx::ETCO2)) row->storedWithPatient = 0;
}

// Having a default of 0 is not the same as having none: PEEP is listed among the known values with
// 0 and must not appear in the missing list, whose members hold 0 as well.
TEST_F(PhysiologyTables, KnownDefaultsAreSetAndTheRestAreListedAsMissing) {
    const float* defaults = getDefaultValues();
    ASSERT_NE(defaults, nullptr);
    struct Case {
        int32_t index;
        float value;
    };
    const Case known[] = {
        {idx::CO, 96.083f},   {idx::COPM, 5.76498f}, {idx::MAP, 78.101f},         {idx::SBP, 120.0f},
        {idx::DBP, 80.0f},    {idx::HR, 72.0f},      {idx::FN, 10.0f},            {idx::TB, 37.0f},
        {idx::PH, 7.4f},      {idx::HCT, 42.3f},     {idx::FIO2, 21.0f},          {idx::PATIENTWEIGHT, 70.0f},
        {idx::SPO2PROBE, 1.0f}, {idx::PGETYPE, 0.0f}, {idx::LCWMTYPE, 0.0f},      {idx::PEEP, 0.0f},
        {idx::PATIENTHEIGHT, 0.0f}, {idx::VAD_TYPE, 0.0f},
        // Cardiac rhythm, beat source and ECG models.
        {idx::VTACHTHRESHOLD, 151.0f}, {idx::HP, 0.8333333f}, {idx::VBEAT_S, 7.0f}, {idx::AVBEATTIME, -1.0f},
        {idx::PACINGRATE, 80.0f}, {idx::V_FFLEADLL_EFF_C, 0.5f}, {idx::HRPM, 72.0f},
    };
    for (const Case& c : known) EXPECT_EQ(defaults[c.index], c.value) << getPatientIdentifier(0, c.index)->name;
    // Slots 0 and 1217 belong to no identifier and stay 0.
    EXPECT_EQ(defaults[0], 0.0f);
    EXPECT_EQ(defaults[1217], 0.0f);

    // Every model exists now, so the only identifiers without a default are those that have none
    // by design: the fetal volume states and beat marks (0 for a new patient; the circulation's
    // conservation step fills the placental bed) and the variable-deceleration inputs.
    std::vector<int32_t> missing = getIdentifiersWithoutDefault();
    std::string names;
    for (int32_t index : missing) {
        const DataIdentifier* row = getPatientIdentifier(0, index);
        ASSERT_NE(row, nullptr) << index;
        EXPECT_EQ(defaults[index], 0.0f) << row->name;
        names += std::string(names.empty() ? "" : " ") + row->name;
    }
    for (const Case& c : known) EXPECT_EQ(std::count(missing.begin(), missing.end(), c.index), 0);
    // The names are compared as one string, so the order in which the missing identifiers are
    // returned counts as well.
    EXPECT_EQ(names,
              "VLA_S VLV_S VAA_S VAD_S VMYO_S VBR_S VUB_S VLB_S VIVC_S VSVC_S VPL_S FDA_S VRA_S VRV_S "
              "VPA_S VLUNG_S VPV_S VPLM_S H_HRSYNC_S FPLMOUT_S MI_HRSYNC_S VDAMP VDSHAPE VDSHOULDER "
              "VDRAND VDPROB");
    EXPECT_EQ(defaults[idx::FHR_BASELINE], 160.0f);
    // The list goes into the test report as a property, so it can be read there without the
    // console output.
    RecordProperty("IdentifiersWithoutDefault", names);
    std::cout << "Identifiers still without a default (" << missing.size() << "): " << names << "\n";
}

TEST_F(PhysiologyTables, DerivedValuesCopyInTableOrder) {
    std::vector<float> values(IDENTIFIER_SLOT_COUNT);
    // Every slot starts with its own index, so after the copies the number in a slot tells which
    // source it came from.
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) values[i] = static_cast<float>(i);
    applyDerivedValues(values.data());
    struct Case {
        int32_t destination;
        int32_t source;
    };
    const Case cases[] = {
        {idx::VAP_S, idx::VAP},       {idx::VAESBL_S, idx::VAL},        {idx::VAESBR_S, idx::VAR},
        {idx::RRPM, idx::FN},         {idx::PCWPPM, idx::PCWP},         {idx::VPL_S, idx::VPL_F_P},
        {idx::H_HRSYNC_S, idx::HRSYNC_F}, {idx::MI_HRSYNC_S, idx::HRSYNC_F},
    };
    for (const Case& c : cases) EXPECT_EQ(values[c.destination], static_cast<float>(c.source));
    int changed = 0;
    // A slot that no longer holds its own index was a destination. 67 changed slots for the 67
    // rows mean that no two rows write the same slot and none copies a slot onto itself.
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) changed += values[i] != static_cast<float>(i);
    EXPECT_EQ(changed, 67);  // every destination differs from every other
    EXPECT_EQ(g_derivedValues[0].destination, idx::VAP_S);
    EXPECT_EQ(g_derivedValues[66].destination, idx::MI_HRSYNC_S);
    // A null array has to be accepted without a crash; there is no result to check.
    applyDerivedValues(nullptr);
}

// The fixture has already initialised the library. A second call must return 0 and leave the
// bindings where they are, since rows of different types point to the same ones and a rebuild
// would leave old pointers behind.
TEST_F(PhysiologyTables, StartUpRunsOnce) {
    const DataIdentifierEntry* binding = getPatientIdentifier(0, idx::HR)->binding;
    EXPECT_EQ(initPhysiologyLibrary(), 0);
    EXPECT_EQ(getPatientIdentifier(0, idx::HR)->binding, binding);
    EXPECT_EQ(getPatientIdentifier(2, idx::HR)->binding, binding);  // copies share the bindings
}

}  // namespace
