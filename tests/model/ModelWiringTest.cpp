#include "ModelWiring.h"

#include "LogCapture.h"
#include "PhysiologyTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace com_kelmo::model;

namespace {

// Records every call a wiring makes, in order.
class RecordingTarget : public WiringTarget {
public:
    // One record serves three kinds of call: source tells them apart, and list holds the list
    // number for data links but the drug kind for drug links.
    struct Link {
        int32_t model;
        std::string input;
        int32_t source;  // -1: external; -2: drug
        std::string name;
        int list;
    };

    void registerModel(int32_t type, int32_t uid, const ModelExecutionSpec& execution) override {
        calls.push_back('R');
        // A UID registered twice overwrites its entry here while calls still gains an R, so
        // checking both against the model count exposes it.
        models[uid] = {type, execution.subStepsPerTick, execution.executionGroupUid};
    }
    void connectExternalData(int32_t modelUid, const char* input, const char* externalName, int list) override {
        calls.push_back('L');
        links.push_back({modelUid, input, -1, externalName, list});
    }
    void connectModelData(int32_t modelUid, const char* input, int32_t sourceUid, const char* sourceName,
                          int list) override {
        calls.push_back('L');
        links.push_back({modelUid, input, sourceUid, sourceName, list});
    }
    void connectDrugInput(int32_t modelUid, const char* input, const char* drug, int32_t kind) override {
        calls.push_back('D');
        links.push_back({modelUid, input, -2, drug, kind});
    }
    void registerFixedExecutionGroup(int32_t groupUid, uint32_t periodMs) override {
        calls.push_back('F');
        fixedGroups.emplace_back(groupUid, periodMs);
    }
    void addVariableExecutionGroup(int32_t groupUid, int32_t modelUid, const char* identifierName) override {
        calls.push_back('V');
        variableGroups.emplace_back(groupUid, modelUid, identifierName);
    }

    // Counts external links for -1, drug links for -2 and model links for any other kind; each
    // comparison adds 0 or 1.
    int count(int32_t kind) const {
        int n = 0;
        for (const Link& l : links) {
            n += kind == -1 ? l.source == -1 : kind == -2 ? l.source == -2 : l.source >= 0;
        }
        return n;
    }
    // Gives the lowest UID with this type, or -1 if the type was not registered.
    int32_t uidOf(int32_t type) const {
        for (const auto& [uid, m] : models) {
            if (std::get<0>(m) == type) return uid;
        }
        return -1;
    }
    // The pointers lead into links, so they hold only while this target lives and gains no further
    // link; call it on a named target, not on the temporary that record returns.
    std::vector<const Link*> linksTo(int32_t type, const std::string& input) const {
        std::vector<const Link*> found;
        for (const Link& l : links) {
            if (l.model == uidOf(type) && l.input == input) found.push_back(&l);
        }
        return found;
    }

    std::string calls;
    std::map<int32_t, std::tuple<int32_t, int32_t, int32_t>> models;  // uid -> type, sub-steps, group
    std::vector<Link> links;
    std::vector<std::pair<int32_t, uint32_t>> fixedGroups;
    std::vector<std::tuple<int32_t, int32_t, std::string>> variableGroups;
};

RecordingTarget record(int32_t patientType) {
    RecordingTarget target;
    applyWiring(&target, patientType);
    return target;
}

TEST(ModelWiring, ModelAndLinkCountsOfEachPatientType) {
    struct Case {
        int32_t patientType;
        size_t models;
        int external, model, drug;
    };
    for (const Case& c : {Case{0, 18, 169, 136, 3}, Case{1, 18, 169, 136, 3}, Case{2, 18, 169, 136, 3},
                          Case{3, 24, 230, 217, 6}}) {
        RecordingTarget t = record(c.patientType);
        EXPECT_EQ(t.models.size(), c.models) << c.patientType;
        EXPECT_EQ(t.count(-1), c.external) << c.patientType;
        EXPECT_EQ(t.count(0), c.model) << c.patientType;
        EXPECT_EQ(t.count(-2), c.drug) << c.patientType;
        EXPECT_EQ(t.links.size(), c.patientType == 3 ? 453u : 308u);
        // Registrations, links, drug links, two fixed groups, two variable groups, in that order.
        std::string expected = std::string(c.models, 'R') + std::string(c.external + c.model, 'L') +
                               std::string(c.drug, 'D') + "FFVV";
        EXPECT_EQ(t.calls, expected) << c.patientType;
        EXPECT_EQ(t.fixedGroups, (std::vector<std::pair<int32_t, uint32_t>>{{1, 12}, {2, 120}}));
        EXPECT_EQ(t.variableGroups,
                  (std::vector<std::tuple<int32_t, int32_t, std::string>>{{3, 10, "RRATE"}, {4, 9, "HP"}}));
    }
    for (int32_t outside : {-1, 4}) {
        EXPECT_TRUE(record(outside).calls.empty()) << outside;
    }
}

TEST(ModelWiring, RegistrationsOfBothWirings) {
    using Row = std::tuple<int32_t, int32_t, int32_t>;  // type, sub-steps, group
    const std::map<int32_t, Row> standard = {
        {1, {MODEL_CRBS, 1, 1}},   {2, {MODEL_CRECG, 1, 1}}, {3, {MODEL_DRG, 1, 1}},        {4, {MODEL_DAG, 1, 1}},
        {5, {MODEL_PK, 1, 2}},     {6, {MODEL_PDCC, 1, 4}},  {7, {MODEL_PDCB, 1, 3}},       {8, {MODEL_PDNMB, 1, 3}},
        {9, {MODEL_CRRHY, 1, 4}},  {10, {MODEL_RRWPC, 1, 3}}, {11, {MODEL_RRMPG, 1, 1}},    {12, {MODEL_LCWM, 1, 1}},
        {13, {MODEL_UCV, 24, 1}},  {14, {MODEL_MOB, 1, 4}},  {15, {MODEL_PGE, 1, 1}},       {16, {MODEL_ICP, 40, 2}},
        {17, {MODEL_NEUROLOGY, 1, 2}}, {18, {MODEL_TCO, 1, 2}},
    };
    EXPECT_EQ(record(0).models, standard);
    // find(16) is an exclusive end, so UIDs 1 to 15 are copied from the standard wiring. ICP,
    // NEUROLOGY and TCO move from 16, 17 and 18 to 22, 23 and 24, and six other models take 16 to
    // 21.
    std::map<int32_t, Row> maternal(standard.begin(), standard.find(16));
    maternal.insert({{16, {MODEL_LA, 1, 1}},      {17, {MODEL_HEMODYN, 12, 1}}, {18, {MODEL_RGT, 1, 1}},
                     {19, {MODEL_ANS, 12, 1}},    {20, {MODEL_MI, 1, 1}},       {21, {MODEL_CTG, 1, 1}},
                     {22, {MODEL_ICP, 40, 2}},    {23, {MODEL_NEUROLOGY, 1, 2}}, {24, {MODEL_TCO, 1, 2}}});
    EXPECT_EQ(record(3).models, maternal);
}

TEST(ModelWiring, SpecialLinks) {
    RecordingTarget standard = record(0);
    RecordingTarget maternal = record(3);
    // ANS reads HEMODYN's MPAA_F before both phases.
    auto mpaa = maternal.linksTo(MODEL_ANS, "MPAA_F");
    ASSERT_EQ(mpaa.size(), 2u);
    // List numbers are 0 or 1, so a sum of 1 means one link in each list, whatever their order.
    EXPECT_EQ(mpaa[0]->list + mpaa[1]->list, 1);
    EXPECT_EQ(mpaa[0]->source, 17);
    // UBL <- UBLM is the only model link whose names differ, and only the maternal-fetal one.
    for (const RecordingTarget* t : {&standard, &maternal}) {
        for (const auto& l : t->links) {
            if (l.source >= 0 && l.input != l.name) {
                EXPECT_EQ(t, &maternal);
                EXPECT_EQ(l.input, "UBL");
                EXPECT_EQ(l.name, "UBLM");
                EXPECT_EQ(l.source, 17);
                EXPECT_EQ(l.model, 13);
            }
        }
    }
    // The loop above would also pass if no UBL link existed, so its presence and absence are
    // checked here.
    EXPECT_EQ(maternal.linksTo(MODEL_UCV, "UBL").size(), 1u);
    EXPECT_TRUE(standard.linksTo(MODEL_UCV, "UBL").empty());
    // The links the maternal-fetal wiring shares go to ICP, NEUROLOGY and TCO under their own UIDs.
    EXPECT_EQ(maternal.linksTo(MODEL_TCO, "FTH").at(0)->model, 24);
    EXPECT_EQ(standard.linksTo(MODEL_TCO, "FTH").at(0)->model, 18);
    EXPECT_EQ(maternal.linksTo(MODEL_NEUROLOGY, "MORPHINEC").at(0)->model, 23);
    // Links that name a source other than the value's block keep the named source.
    EXPECT_EQ(standard.linksTo(MODEL_DRG, "PEEP").at(0)->source, 4);
    EXPECT_EQ(standard.linksTo(MODEL_CRECG, "HR").at(0)->source, 1);
    // Drug inputs with their kinds.
    std::set<std::tuple<int32_t, std::string, std::string, int>> drugs;
    // Collected into a set, so link order does not matter. The UIDs expected below are 16 for LA,
    // 23 for NEUROLOGY and 8 for PDNMB.
    for (const auto& l : maternal.links) {
        if (l.source == -2) drugs.insert({l.model, l.input, l.name, l.list});
    }
    EXPECT_EQ(drugs, (std::set<std::tuple<int32_t, std::string, std::string, int>>{
                         {16, "CPL_OT", "oxytocin", 1},   {16, "CE_ST", "salbutamol", 0},
                         {16, "CE_AT", "atosiban", 0},    {23, "MORPHINEC", "morphine", 3},
                         {8, "EDROPHONIUM", "edrophonium", 3}, {8, "NEOSTIGMINE", "neostigmine", 3}}));
}

TEST(ModelWiring, EveryLinkGoesToARegisteredModelAndNoInputIsFedTwiceInOneList) {
    for (int32_t type : {0, 3}) {
        RecordingTarget t = record(type);
        // The list is part of the key: ANS may take MPAA_F once in list 0 and once in list 1, but
        // a second link in the same list fails the insert.
        std::set<std::tuple<int32_t, std::string, int>> fed;
        for (const auto& l : t.links) {
            EXPECT_EQ(t.models.count(l.model), 1u) << l.input;
            if (l.source >= 0) {
                EXPECT_EQ(t.models.count(l.source), 1u) << l.input;
                EXPECT_TRUE(l.list == 0 || l.list == 1) << l.input;
            } else if (l.source == -1) {
                EXPECT_EQ(l.list, 0) << "external links are pulled before phase A: " << l.input;
            }
            // For a drug link the list field holds its kind, so it is entered under list 0, where
            // it clashes with an external link to the same input.
            int list = l.source == -2 ? 0 : l.list;
            EXPECT_TRUE(fed.insert({l.model, l.input, list}).second) << type << " " << l.model << " " << l.input;
        }
    }
}

// A stand-in for a model of any type: it declares every input the wirings feed its type and
// one output per identifier of its type's output block, which phase A sets to 1000 + position.
class WiredInputsModel : public BaseModel {
public:
    WiredInputsModel(int32_t type_, int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution), type(type_) {
        // This local set hides the member deque of the same name. It drops repeats, so an input
        // fed by both wirings or in both lists is declared once.
        std::set<std::string> names;
        for (const WiringLink& l : getWiringLinks()) {
            if (l.model == type) names.insert(l.input);
        }
        for (const WiringDrugLink& l : getWiringDrugLinks()) {
            if (l.model == type) names.insert(l.input);
        }
        // storeName copies each name into the member deque, because the strings in the local set
        // die with the constructor.
        for (const std::string& n : names) {
            inputs.push_back(std::make_unique<ModelDataType<float>>(&inputGroup, storeName(n)));
        }
        const DataBlockRow* row = getDataBlock(type);
        for (int32_t i = 0; i < row->count; ++i) {
            // Identifiers are looked up for patient type 0; positions with none are skipped, so
            // outputs can be shorter than row->count.
            DataIdentifier* id = getPatientIdentifier(0, row->first + i);
            if (id != nullptr) outputs.push_back(std::make_unique<ModelDataType<float>>(&outputGroup, id->name));
        }
    }
    int getType() override { return type; }
    const char* getName() override { return "wired"; }
    ModelDataGroup* getInputData() override { return &inputGroup; }
    ModelDataGroup* getOutputData() override { return &outputGroup; }
    void computePhaseA() override {
        // Values differ within one model: the third output gets 1002, so a value found in an input
        // can be traced to its output.
        for (size_t k = 0; k < outputs.size(); ++k) outputs[k]->value = 1000.0f + static_cast<float>(k);
    }
    void computePhaseB() override {}

    float in(const char* n) const {
        float v = -1.0f;
        if (ModelData* d = inputGroup.findByName(n)) d->getAsFloat(&v);
        return v;
    }
    float out(const char* n) const {
        float v = -1.0f;
        if (ModelData* d = outputGroup.findByName(n)) d->getAsFloat(&v);
        return v;
    }

private:
    // emplace_back returns the stored string; growing a deque at its end leaves earlier elements
    // where they are, so the pointers handed out stay valid.
    const char* storeName(const std::string& n) { return names.emplace_back(n).c_str(); }

    int32_t type;
    std::deque<std::string> names;  // the inputs' names; a deque keeps them in place
    // Members are destroyed in reverse order: the data objects below go first, then these groups,
    // then the names.
    ModelDataGroup inputGroup, outputGroup;
    std::vector<std::unique_ptr<ModelDataType<float>>> inputs, outputs;
};

// The create call passes no model type, so each type gets its own instance with T fixed at compile
// time.
template <int T>
BaseModel* createWired(int32_t uid, const ModelExecutionSpec& execution) {
    return new WiredInputsModel(T, uid, execution);
}

// The real engine with every model type present: both wirings resolve every identifier and
// model UID with no ERROR line, register every group, and the linked values reach the models.
TEST(ModelWiring, EveryLinkResolvesOnAnEngineWithAllModels) {
    testmodels::initLibraryOnce();
    ModelCatalog catalog{};
    [&]<int... T>(std::integer_sequence<int, T...>) {
        ((catalog.create[T] = &createWired<T>), ...);
    }(std::make_integer_sequence<int, 24>{});
    catalog.wireModels = wireModels;
    for (int32_t type : {0, 1, 2, 3}) {
        LogCapture log;
        PatientPhysiology* patient = createPatientWithDefaults(type);
        ASSERT_NE(patient, nullptr);
        auto* engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;
        engine->buildModels();
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << type << ": " << line;
        }
        EXPECT_EQ(engine->getModels().size(), type == 3 ? 24u : 18u);
        for (int32_t group : {1, 2, 3, 4}) EXPECT_NE(engine->findGroup(group), nullptr) << group;

        // An external value and a model output reach their inputs in the next tick.
        DataIdentifier* rate = findPatientIdentifierByAlias(type, "PACING_RATE");
        ASSERT_NE(rate, nullptr);
        ASSERT_EQ(testmodels::writeOne(patient, testmodels::codeOf(rate->index), 77.0f, 1), 0);
        // The value is written first because external links are pulled in the tick before phase A
        // runs.
        engine->initializeAllModels();
        engine->runTick();
        // UIDs 1 and 2 are CRBS and CRECG in both wirings, and the casts hold because the catalog
        // creates only WiredInputsModel objects.
        auto* crbs = static_cast<WiredInputsModel*>(engine->findModel(1));
        auto* crecg = static_cast<WiredInputsModel*>(engine->findModel(2));
        EXPECT_EQ(crbs->in("PACINGRATE"), 77.0f);
        // Rules out -1, which out() returns for a missing output: if both sides were missing, the
        // equality below would still pass.
        EXPECT_GE(crbs->out("ABEAT"), 1000.0f);
        EXPECT_EQ(crecg->in("ABEAT"), crbs->out("ABEAT"));
        destroyPatient(patient);
    }
}

}  // namespace
