#include "ModelFactory.h"

#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelWiring.h"
#include "PKModel.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace com_kelmo::model;

namespace {

void initLibraryOnce() {
    static const int result = initPhysiologyLibrary();
    ASSERT_EQ(result, 0);
}

// The model types the program does not have yet: their factory entries are empty. Taken from
// the factory itself, so a model that lands shrinks it; once it is empty the wiring test below
// requires both wirings to connect every link with no ERROR and no WARNING line.
std::set<int32_t> typesWithoutModel() {
    std::set<int32_t> types;
    for (int32_t type = 0; type < MODEL_TYPE_COUNT; ++type) {
        if (g_modelFactory[type].create == nullptr) types.insert(type);
    }
    return types;
}
const std::set<int32_t> kTypesWithoutModel = typesWithoutModel();

struct FactoryCase {
    const char* name;
    int periodMs;
    int subSteps;
};

const FactoryCase kFactory[MODEL_TYPE_COUNT] = {
    {"UCV", 12, 24},    {"CRBS", 12, 1},       {"CRECG", 12, 1},   {"CRRHY", 1000, 1}, {"MOB", 1000, 1},
    {"TCO", 120, 1},    {"RRWPC", 1000, 1},    {"RRMPG", 12, 1},   {"PGE", 12, 1},     {"DRG", 12, 1},
    {"DAG", 12, 1},     {"PK", 120, 1},        {"LCWM", 12, 1},    {"PDNMB", 1000, 1}, {"PDCB", 1000, 1},
    {"PDCC", 12, 1},    {"ICP", 120, 40},      {"NEUROLOGY", 120, 1}, {"HEMODYN", 12, 12}, {"RGT", 12, 1},
    {"ANS", 12, 12},    {"MI", 12, 1},         {"LA", 12, 1},      {"CTG", 12, 1},
};

const char* c_name(int32_t type) { return getModelTypeName(type); }

TEST(ModelFactory, EachEntryBuildsItsTypeWithNamePeriodSubStepsAndGroup) {
    initLibraryOnce();
    std::set<int32_t> empty;
    for (int32_t type = 0; type < MODEL_TYPE_COUNT; ++type) {
        const ModelFactoryRow& row = g_modelFactory[type];
        const FactoryCase& c = kFactory[type];
        EXPECT_EQ(row.type, type);
        EXPECT_STREQ(row.name, c.name);
        EXPECT_EQ(getModelSubSteps(type), c.subSteps) << c.name;
        EXPECT_EQ(getPhysiologyModelCatalog()->create[type], row.create) << c.name;
        if (row.create == nullptr) {
            empty.insert(type);
            continue;
        }
        BaseModel* model = row.create(42, ModelExecutionSpec{c.subSteps, 7});
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->getType(), type);
        EXPECT_STREQ(model->getName(), c.name);
        EXPECT_EQ(model->getPeriodMs(), c.periodMs) << c.name;
        EXPECT_EQ(model->getSubStepsPerTick(), c.subSteps) << c.name;
        EXPECT_EQ(model->getExecutionGroupUid(), 7) << c.name;
        EXPECT_EQ(model->getUid(), 42) << c.name;
        delete model;
    }
    // Every model of the standard adult exists; only maternal-fetal models may still be absent.
    for (int32_t type : empty) EXPECT_GE(type, MODEL_HEMODYN) << c_name(type);
}

// The identifiers that have no default by design: the fetal volume states and beat marks (a new
// patient starts them at 0 and the circulation's conservation step fills the placental bed) and
// the variable-deceleration inputs, which an instructor sets.
const std::set<std::string> kNoDefaultByDesign = {
    "VLA_S", "VLV_S", "VAA_S", "VAD_S", "VMYO_S", "VBR_S", "VUB_S", "VLB_S", "VIVC_S", "VSVC_S",
    "VPL_S", "FDA_S", "VRA_S", "VRV_S", "VPA_S", "VLUNG_S", "VPV_S", "VPLM_S", "H_HRSYNC_S",
    "FPLMOUT_S", "MI_HRSYNC_S", "VDAMP", "VDSHAPE", "VDSHOULDER", "VDRAND", "VDPROB"};

// Every identifier of a model the factory builds, and of the global block, has its default, but
// those that have none by design; the others still without one all belong to models that do not
// exist yet (a model that lands must bring its defaults with it).
TEST(ModelFactory, OnlyIdentifiersOfModelsNotBuiltYetLackADefault) {
    initLibraryOnce();
    std::vector<std::string> wrong;
    size_t allowed = 0;
    for (int32_t index : getIdentifiersWithoutDefault()) {
        const int32_t owner = getIdentifierOwnerModel(index);
        const DataIdentifier* named = getPatientIdentifier(0, index);
        if (named != nullptr && kNoDefaultByDesign.count(named->name) != 0) continue;
        if (owner >= 0 && owner < MODEL_TYPE_COUNT && kTypesWithoutModel.count(owner) != 0) {
            ++allowed;
            continue;
        }
        const DataIdentifier* row = getPatientIdentifier(0, index);
        wrong.push_back(std::string(row != nullptr ? row->name : "?") + " (" + getModelTypeName(owner) + ")");
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
    if (kTypesWithoutModel.empty()) {
        EXPECT_EQ(allowed, 0u);
    }
}

TEST(ModelFactory, TypeElevenIsThePKModel) {
    ASSERT_NE(g_modelFactory[MODEL_PK].create, nullptr);
    BaseModel* model = g_modelFactory[MODEL_PK].create(5, ModelExecutionSpec{1, 2});
    ASSERT_NE(model, nullptr);
    EXPECT_NE(dynamic_cast<PKModel*>(model), nullptr);
    EXPECT_EQ(model->getType(), 11);
    EXPECT_STREQ(model->getName(), "PK");
    EXPECT_EQ(model->getPeriodMs(), 120);
    EXPECT_EQ(model->getExecutionGroupUid(), 2);
    delete model;
}

// The message after the last field separator of a captured log line.
std::string messageOf(const std::string& line) {
    std::string text = line.substr(line.rfind('|') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Both wirings on a real engine with the program's models: every link whose models exist
// resolves with no ERROR line; the links addressed to models the factory cannot build yet are
// reported together in one WARNING that names those models and counts the links; ERROR lines
// remain only for the execution groups that a missing model would have provided. The patient
// then runs. With every model built, the WARNING disappears and no link stays unresolved.
TEST(ModelFactory, WiringOnTheRealEngineResolvesEveryLinkWhoseModelsExist) {
    initLibraryOnce();
    for (int32_t patientType : {0, 3}) {
        bool maternal = patientType == 3;
        std::vector<std::string> expected;
        std::set<std::string> absentNames;
        for (const WiredModel& m : getWiredModels(maternal)) {
            if (kTypesWithoutModel.count(m.type) != 0) absentNames.insert(getModelTypeName(m.type));
        }
        int absentLinks = 0;
        auto missingTarget = [&](bool maternalOnly, ModelType model) {
            if ((!maternalOnly || maternal) && kTypesWithoutModel.count(model) != 0) ++absentLinks;
        };
        for (const WiringLink& l : getWiringLinks()) missingTarget(l.maternalFetalOnly, l.model);
        for (const WiringDrugLink& l : getWiringDrugLinks()) missingTarget(l.maternalFetalOnly, l.model);
        // Groups 3 and 4 exist only with their period's model (RRWPC, CRRHY).
        std::set<int32_t> groups = {1, 2};
        if (kTypesWithoutModel.count(MODEL_RRWPC) == 0) groups.insert(3);
        if (kTypesWithoutModel.count(MODEL_CRRHY) == 0) groups.insert(4);
        std::set<int32_t> groupless;
        size_t present = 0;
        for (const WiredModel& m : getWiredModels(maternal)) {
            if (kTypesWithoutModel.count(m.type) != 0) continue;
            ++present;
            if (groups.count(m.executionGroup) == 0) groupless.insert(m.executionGroup);
        }
        for (int32_t g : groupless) {
            expected.push_back("No model execution group registered with the UID " + std::to_string(g) +
                               ": its models never run");
        }

        LogCapture log;
        PatientPhysiology* patient = createPatientWithDefaults(patientType);
        ASSERT_NE(patient, nullptr);
        auto* engine = new ModelEngine(patient, getPhysiologyModelCatalog());
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        for (const std::string& line : log.lines()) {
            if (line.find("|ERROR") != std::string::npos) errors.push_back(messageOf(line));
            if (line.find("|WARNING") != std::string::npos && line.find("models of its wiring are absent") != std::string::npos) {
                warnings.push_back(messageOf(line));
            }
        }
        std::sort(expected.begin(), expected.end());
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, expected) << "patient type " << patientType;
        if (absentNames.empty()) {
            EXPECT_TRUE(warnings.empty()) << "patient type " << patientType;
        } else {
            ASSERT_EQ(warnings.size(), 1u) << "patient type " << patientType;
            for (const std::string& name : absentNames) {
                EXPECT_NE(warnings[0].find(name), std::string::npos) << name;
            }
            EXPECT_NE(warnings[0].find(std::to_string(absentNames.size()) + " models"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(" " + std::to_string(absentLinks) + " input links"), std::string::npos)
                << warnings[0];
            EXPECT_GT(absentLinks, 0);
        }

        EXPECT_EQ(engine->getModels().size(), present);
        ModelSlot* pk = patient->modelSlots[MODEL_PK];
        ASSERT_NE(pk, nullptr);
        EXPECT_STREQ(pk->name, "PK");
        EXPECT_EQ(pk->model, engine->findModel(5));
        EXPECT_EQ(engine->findModel(5)->getExecutionGroupUid(), 2);
        engine->initializeAllModels();
        for (int tick = 0; tick < 200; ++tick) engine->runTick();
        destroyPatient(patient);
    }
}

}  // namespace
