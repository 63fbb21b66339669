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

// The model types the program does not have yet: their factory entries are empty. The one
// place to change as models arrive; empty, the wiring test below requires both wirings to
// connect every link with no ERROR line.
const std::set<int32_t> kTypesWithoutModel = {};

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
    EXPECT_EQ(empty, kTypesWithoutModel);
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

// Both wirings on a real engine with the program's models: the only ERROR lines are the links
// whose target model is missing, and the execution groups that a missing model would have
// provided; every other link resolves. The patient then runs.
TEST(ModelFactory, WiringOnTheRealEngineResolvesEveryLinkWhoseModelsExist) {
    initLibraryOnce();
    for (int32_t patientType : {0, 3}) {
        bool maternal = patientType == 3;
        std::vector<std::string> expected;
        auto uidOf = [&](ModelType type) {
            for (const WiredModel& m : getWiredModels(maternal)) {
                if (m.type == type) return m.uid;
            }
            return -1;
        };
        auto missingTarget = [&](bool maternalOnly, ModelType model, const char* input) {
            if ((!maternalOnly || maternal) && kTypesWithoutModel.count(model) != 0) {
                expected.push_back("Unable to resolve undefined model data: '" + std::string(input) +
                                   "' model UID: " + std::to_string(uidOf(model)));
            }
        };
        for (const WiringLink& l : getWiringLinks()) missingTarget(l.maternalFetalOnly, l.model, l.input);
        for (const WiringDrugLink& l : getWiringDrugLinks()) missingTarget(l.maternalFetalOnly, l.model, l.input);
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
        for (const std::string& line : log.lines()) {
            if (line.find("|ERROR") != std::string::npos) errors.push_back(messageOf(line));
        }
        std::sort(expected.begin(), expected.end());
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, expected) << "patient type " << patientType;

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
