#include "LogCapture.h"
#include "ORVATime.h"
#include "PhysiologyTestSupport.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace com_kelmo::model;
using namespace testmodels;

namespace {

class ModelEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initLibraryOnce(); }
    ModelCatalog catalog = shapedCatalog();
};

// A model whose output and state names are not identifiers.
class UnresolvableModel : public BaseModel {
public:
    UnresolvableModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}
    int getType() override { return MODEL_MOB; }
    const char* getName() override { return "MOB"; }
    ModelDataGroup* getOutputData() override { return &outputs; }
    ModelDataGroup* getStateData() override { return &states; }
    ModelDataGroup* getParameterData() override { return &parameters; }
    void computePhaseA() override {}
    void computePhaseB() override {}
    ModelDataGroup outputs, states, parameters;
    ModelDataType<float> bogus{&outputs, "NOT_AN_OUTPUT"};
    ModelDataType<float> bogusState{&states, "NOT_A_STATE"};
    ModelDataType<float> bogusParameter{&parameters, "NOT_A_PARAMETER"};
};

BaseModel* createUnresolvable(int32_t uid, const ModelExecutionSpec& execution) { return new UnresolvableModel(uid, execution); }

// A float variable that moves its value through getAsFloat / setFromFloat (kind Other).
class IndirectFloat : public ModelDataType<float> {
public:
    using ModelDataType<float>::ModelDataType;
    ModelValueRef valueRef() override { return {}; }
};

// A MOB whose first four outputs are a float, an int, a bool and, when `indirect`, an
// IndirectFloat (else a second float). Phase A writes `a`, `d` and fixed int and bool values;
// phase B writes `lateA`, so an output spoiled in the last sub-step is seen by repairOutputs.
class MixedKindsModel : public BaseModel {
public:
    MixedKindsModel(int32_t uid, const ModelExecutionSpec& execution, bool indirect) : BaseModel(uid, execution) {
        const DataBlockRow* row = getDataBlock(MODEL_MOB);
        for (int k = 0; k < 4; ++k) names[k] = getPatientIdentifier(0, row->first + k)->name;
        a.bind(&outputs, names[0]);
        b.bind(&outputs, names[1]);
        c.bind(&outputs, names[2]);
        if (indirect) {
            dIndirect.bind(&outputs, names[3]);
        } else {
            dPlain.bind(&outputs, names[3]);
        }
        d = indirect ? static_cast<ModelData*>(&dIndirect) : &dPlain;
    }
    int getType() override { return MODEL_MOB; }
    const char* getName() override { return "MOB"; }
    ModelDataGroup* getOutputData() override { return &outputs; }
    void computePhaseA() override {
        a.value = nextA;
        b.value = 7;
        c.value = true;
        d->setFromFloat(nextD);
    }
    void computePhaseB() override {
        if (!std::isnan(lateA)) a.value = lateA;
    }
    float nextA = 1.0f, nextD = 2.0f, lateA = std::nanf("");
    const char* names[4] = {};
    ModelDataGroup outputs;
    ModelDataType<float> a, dPlain;
    ModelDataType<int> b;
    ModelDataType<bool> c;
    IndirectFloat dIndirect;
    ModelData* d = nullptr;
};

}  // namespace

TEST_F(ModelEngineTest, SubStepsCompleteInTheTickTheirGroupIsDue) {
    PatientWithModels pw(0, {{MODEL_UCV, 13, 24, 1}, {MODEL_ICP, 16, 40, 2}}, &catalog);
    PatientPhysiology* p = pw.patient;
    BlockShapedModel* ucv = pw.model(13);
    BlockShapedModel* icp = pw.model(16);
    ASSERT_NE(ucv, nullptr);
    ASSERT_NE(icp, nullptr);
    struct Expect {
        int afterTicks, ucvRuns, icpRuns;
    };
    int ticks = 0;
    for (const Expect& e : {Expect{1, 24, 40}, Expect{2, 48, 40}, Expect{10, 240, 40}, Expect{11, 264, 80}}) {
        while (ticks < e.afterTicks) {
            pw.engine->runTick();
            ++ticks;
        }
        EXPECT_EQ(ucv->phaseACalls, e.ucvRuns) << ticks;
        EXPECT_EQ(ucv->phaseBCalls, e.ucvRuns) << ticks;
        EXPECT_EQ(ucv->getTickCount(), static_cast<uint32_t>(ticks));
        EXPECT_EQ(ucv->getSubStep(), 0u);
        EXPECT_EQ(icp->phaseACalls, e.icpRuns) << ticks;
        EXPECT_EQ(icp->getTickCount(), static_cast<uint32_t>(e.icpRuns / 40));
    }
    // Outputs are written on sub-step 0 only (CO = 0 * 100 + the run count then); states into
    // the model block after the last sub-step, and published with the next tick's outputs.
    EXPECT_EQ(exchangeOf(p, idx::CO), 241.0f);
    EXPECT_EQ(loadPatientValue(p->model.value[idx::VLA]), 264.0f);
    EXPECT_EQ(exchangeOf(p, idx::VLA), 240.0f);
    EXPECT_EQ(exchangeOf(p, idx::INTRACRANIALP), 41.0f);
}

TEST_F(ModelEngineTest, LinksSeeOutputsOfEarlierModelsInTheSameTick) {
    LogCapture log;
    // 1 (CRRHY) publishes HR; 2 (MOB) after it and 3 (TCO) before it read HR through links.
    PatientWithModels pw(0, {{MODEL_TCO, 3, 1, 1}, {MODEL_CRRHY, 1, 1, 1}, {MODEL_MOB, 2, 1, 1}}, &catalog);
    pw.engine->connectModelData(2, "IN_0", 1, "HR", 0);
    pw.engine->connectModelData(2, "IN_1", 1, "HR", 1);
    pw.engine->connectModelData(3, "IN_0", 1, "HR", 0);
    pw.engine->connectExternalData(2, "IN_2", "HR", 0);     // an output: NaN unless forced
    pw.engine->connectExternalData(3, "IN_1", "PEEP", 0);   // global: always the exchange value
    pw.engine->connectExternalData(3, "IN_2", "SPO2_PROBE", 0);  // by external name
    EXPECT_EQ(log.lines().size(), 0u);
    BlockShapedModel* mob = pw.model(2);
    BlockShapedModel* tco = pw.model(3);
    PatientPhysiology* p = pw.patient;

    pw.engine->runTick();
    EXPECT_EQ(mob->in("IN_0"), 201.0f);
    EXPECT_EQ(mob->in("IN_1"), 201.0f);
    EXPECT_TRUE(isAllOnesNaN(mob->in("IN_2")));
    EXPECT_EQ(tco->in("IN_1"), exchangeOf(p, idx::PEEP));
    EXPECT_EQ(tco->in("IN_2"), exchangeOf(p, idx::SPO2PROBE));
    pw.engine->runTick();
    EXPECT_EQ(mob->in("IN_0"), 202.0f);
    EXPECT_EQ(tco->in("IN_0"), 201.0f);  // registered before the source: one tick behind

    ASSERT_EQ(writeOne(p, codeOf(idx::HR), 99.0f, CHANGE_FORCED), 0);
    pw.engine->runTick();
    EXPECT_EQ(mob->in("IN_2"), 99.0f);
    EXPECT_EQ(mob->in("IN_0"), 99.0f);  // the forced value is what the exchange block holds
}

TEST_F(ModelEngineTest, ModelThatIsNotDueKeepsItsValues) {
    PatientWithModels pw(0, {{MODEL_CRRHY, 1, 1, 1}, {MODEL_MOB, 2, 1, 2}}, &catalog);
    pw.engine->connectModelData(2, "IN_0", 1, "HR", 0);
    BlockShapedModel* mob = pw.model(2);
    pw.engine->runTick();
    const float in = mob->in("IN_0");
    const float cii = exchangeOf(pw.patient, idx::CII);
    const float state = exchangeOf(pw.patient, idx::CII_S);
    for (int t = 1; t < 10; ++t) {
        pw.engine->runTick();
        EXPECT_EQ(mob->in("IN_0"), in);
        EXPECT_EQ(exchangeOf(pw.patient, idx::CII), cii);
        EXPECT_EQ(exchangeOf(pw.patient, idx::CII_S), state);
        EXPECT_EQ(mob->phaseACalls, 1);
    }
    pw.engine->runTick();
    EXPECT_EQ(mob->phaseACalls, 2);
    EXPECT_EQ(mob->in("IN_0"), 211.0f);
}

TEST_F(ModelEngineTest, ReinitialiseInitialisesThenComputesInTheSameTick) {
    PatientWithModels pw(0, {{MODEL_CRRHY, 1, 1, 1}}, &catalog);
    PatientPhysiology* p = pw.patient;
    BlockShapedModel* m = pw.model(1);
    storePatientValue(p->model.value[idx::TMVTACH], 42.0f);
    p->reinitialise.store(1);
    pw.engine->runTick();
    EXPECT_EQ(m->initializeCalls, 1);
    EXPECT_EQ(m->phaseACalls, 1);
    EXPECT_EQ(p->reinitialise.load(), 0);
    pw.engine->runTick();
    EXPECT_EQ(m->initializeCalls, 1);

    // initialize takes parameters, states and outputs from the model block.
    storePatientValue(p->model.value[idx::TMVFIB], 7.0f);
    m->initialize();
    EXPECT_EQ(m->state("TMVFIB"), 7.0f);
}

TEST_F(ModelEngineTest, RegistrationAndWiringFailuresAreLoggedAndLeftOut) {
    LogCapture log;
    catalog.create[MODEL_TCO] = nullptr;  // a type without a factory entry
    PatientWithModels pw(0, {{MODEL_CRRHY, 1, 1, 1}, {MODEL_MOB, 1, 1, 1}, {MODEL_TCO, 2, 1, 1}, {MODEL_MOB, 3, 1, 9},
                             {MODEL_CRBS, 4, 1, 9}, {99, 5, 1, 1}},
                         &catalog);
    ModelEngine* e = pw.engine;
    EXPECT_EQ(log.count("A model was already registered with the same UID 1"), 1);
    EXPECT_EQ(e->getModels().size(), 3u);
    EXPECT_EQ(e->findModel(2), nullptr);
    EXPECT_EQ(pw.patient->modelSlots[MODEL_TCO], nullptr);
    EXPECT_EQ(pw.model(1)->getType(), MODEL_CRRHY);
    // Group 9 does not exist: reported once at build time, its models never run.
    EXPECT_EQ(log.count("No model execution group registered with the UID 9"), 1);

    e->registerExecutionGroup(new FixedExecutionGroup(1, 12));
    EXPECT_EQ(log.count("A model execution group was already registered with the same UID 1"), 1);
    e->registerExecutionGroup(new FixedExecutionGroup(0, 12));  // ignored (and freed)
    e->registerExecutionGroup(nullptr);

    e->connectModelData(99, "IN_0", 1, "HR", 0);
    EXPECT_EQ(log.count("Unable to resolve undefined model data: 'IN_0' model UID: 99"), 1);
    e->connectExternalData(1, "IN_0", "NOPE", 0);
    EXPECT_EQ(log.count("Unable to resolve external data for 'NOPE'"), 1);
    e->connectModelData(1, "IN_0", 3, "NOPE", 0);
    EXPECT_EQ(log.count("Unable to resolve model data for 'NOPE'"), 1);
    e->connectModelData(1, "NOT_AN_INPUT", 3, "CII", 0);
    EXPECT_EQ(log.count("Attempt to connect to undefined model data: NOT_AN_INPUT"), 1);
    e->connectModelInput(1, "IN_0", nullptr, 0);
    EXPECT_EQ(log.count("Invalid null data accessor as source for: 'IN_0'"), 1);
    e->connectModelInput(-1, "IN_0", new CompatibilityModelDataAccessor(pw.patient, 1), 0);
    EXPECT_EQ(log.count("model UID: 4294967295"), 1);

    e->runTick();
    e->runTick();
    EXPECT_EQ(pw.model(1)->phaseACalls, 2);
    EXPECT_EQ(pw.model(3)->phaseACalls, 0);
    EXPECT_EQ(pw.model(4)->phaseACalls, 0);
}

TEST_F(ModelEngineTest, VariableGroupFollowsAnExchangeValue) {
    PatientWithModels pw(0, {{MODEL_CRRHY, 1, 1, 1}, {MODEL_RRWPC, 10, 1, 3}}, &catalog);
    storePatientValue(pw.patient->exchange.value[idx::RRATE], 0.036f);  // three ticks
    pw.engine->addVariableExecutionGroup(3, 10, "RRATE");
    pw.engine->addVariableExecutionGroup(4, 10, "NOT_AN_IDENTIFIER");
    pw.engine->addVariableExecutionGroup(5, 77, "HP");
    EXPECT_NE(pw.engine->findGroup(3), nullptr);
    EXPECT_EQ(pw.engine->findGroup(4), nullptr);
    EXPECT_EQ(pw.engine->findGroup(5), nullptr);
    BlockShapedModel* rr = pw.model(10);
    std::vector<int> ran;
    for (int t = 0; t < 7; ++t) {
        int before = rr->phaseACalls;
        // RRATE is the model's own output: keep it forced so the period stays put. Placed as the
        // model would hold it (three ticks is far below what an instructor may force).
        storePatientValue(pw.patient->exchange.value[idx::RRATE], 0.036f);
        storeChangeFlag(pw.patient->changeFlags.flag[idx::RRATE], CHANGE_FORCED);
        pw.engine->runTick();
        if (rr->phaseACalls != before) {
            ran.push_back(t);
        }
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 3, 6}));
}

TEST_F(ModelEngineTest, UnresolvableNamesAreReportedOnEveryWrite) {
    LogCapture log;
    catalog.create[MODEL_MOB] = createUnresolvable;
    PatientWithModels pw(0, {{MODEL_MOB, 1, 1, 1}}, &catalog);
    pw.engine->runTick();
    pw.engine->runTick();
    EXPECT_EQ(log.count("Unable to resolve patient model data for 'NOT_AN_OUTPUT'"), 2);
    EXPECT_EQ(log.count("Unable to resolve patient model data for 'NOT_A_STATE'"), 2);
    pw.engine->initializeAllModels();
    EXPECT_EQ(log.count("Unable to initialize patient model data for 'NOT_A_PARAMETER'"), 1);
    EXPECT_EQ(log.count("Unable to initialize patient model data for 'NOT_A_STATE'"), 1);
}

TEST_F(ModelEngineTest, SampleTicksFollowThePeriod) {
    PatientWithModels pw(0, {{MODEL_CRBS, 1, 1, 1}, {MODEL_TCO, 2, 1, 1}, {MODEL_MOB, 3, 1, 1}}, &catalog);
    std::vector<uint32_t> fast, medium;
    bool slowAlways = true;
    for (int t = 0; t < 90; ++t) {
        if (pw.model(1)->isSampleTick()) fast.push_back(pw.model(1)->getTickCount());
        if (pw.model(2)->isSampleTick() && t < 10) medium.push_back(pw.model(2)->getTickCount());
        slowAlways = slowAlways && pw.model(3)->isSampleTick();
        pw.engine->runTick();
    }
    EXPECT_EQ(fast, (std::vector<uint32_t>{0, 40, 80}));
    EXPECT_EQ(medium, (std::vector<uint32_t>{0, 4, 8}));
    EXPECT_TRUE(slowAlways);
}

TEST_F(ModelEngineTest, DrugInputWithoutTheDrugReadsZero) {
    PatientWithModels pw(0, {{MODEL_NEUROLOGY, 17, 1, 1}}, &catalog);
    pw.engine->connectModelInput(17, "IN_0", new DrugDataAccessor(pw.patient, "morphine", 3), 0);
    pw.engine->runTick();
    EXPECT_EQ(pw.model(17)->in("IN_0"), 0.0f);

    // With the drug in the index and a live state of the same id, the kind is read.
    DrugIndexEntry entry{};
    std::strcpy(entry.name, "morphine");
    entry.id = 3;
    pw.patient->drugIndex.insert(&pw.patient->drugIndex, -1, &entry);
    DrugStateEntry state{};
    state.id = 3;
    std::strcpy(state.name, "morphine");
    state.value[3] = 0.25f;
    pw.patient->liveDrugStates.entries.insert(&pw.patient->liveDrugStates.entries, -1, &state);
    pw.engine->runTick();
    EXPECT_EQ(pw.model(17)->in("IN_0"), 0.25f);
}

TEST(ModelRandom, DrawsAreInRangeAndShaped) {
    orvaSrand(0);
    double sum = 0, squares = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        float u = randomUniform();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
        float g = randomGaussian();
        ASSERT_TRUE(std::isfinite(g));
        sum += g;
        squares += static_cast<double>(g) * g;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    EXPECT_NEAR(squares / n, 1.0, 0.1);
    EXPECT_EQ(getModelSubSteps(0), 24);
    EXPECT_EQ(getModelSubSteps(16), 40);
    EXPECT_EQ(getModelSubSteps(20), 12);
    EXPECT_EQ(getModelSubSteps(11), 1);
}

// Outputs are written through a split float / int-and-bool path when every variable is plain,
// and through the general path when one is not: both publish ints and bools as they are and put
// a non-finite output back to its last written value (model and block), naming the first one in
// index order once.
TEST_F(ModelEngineTest, NonFiniteOutputsArePutBackOnBothWritePaths) {
    const float inf = std::numeric_limits<float>::infinity();
    for (bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "general path" : "split path");
        LogCapture log;
        catalog.create[MODEL_MOB] = indirect ? +[](int32_t uid, const ModelExecutionSpec& e) -> BaseModel* {
            return new MixedKindsModel(uid, e, true);
        }
                                             : +[](int32_t uid, const ModelExecutionSpec& e) -> BaseModel* {
                                                   return new MixedKindsModel(uid, e, false);
                                               };
        PatientWithModels pw(0, {{MODEL_MOB, 1, 1, 1}}, &catalog);
        auto* m = static_cast<MixedKindsModel*>(pw.engine->findModel(1));
        ASSERT_NE(m, nullptr);
        const int32_t first = getDataBlock(MODEL_MOB)->first;
        auto block = [&](int k) { return loadPatientValue(pw.patient->model.value[first + k]); };

        pw.engine->runTick();
        EXPECT_EQ(block(0), 1.0f);
        EXPECT_EQ(block(1), 7.0f);
        EXPECT_EQ(block(2), 1.0f);
        EXPECT_EQ(block(3), 2.0f);

        m->nextA = std::nanf("");
        m->nextD = -inf;
        pw.engine->runTick();
        EXPECT_EQ(block(0), 1.0f);
        EXPECT_EQ(m->a.value, 1.0f);  // the model goes on from the value put back
        EXPECT_EQ(block(1), 7.0f);
        EXPECT_EQ(block(2), 1.0f);
        EXPECT_EQ(block(3), 2.0f);
        float d = 0.0f;
        m->d->getAsFloat(&d);
        EXPECT_EQ(d, 2.0f);
        EXPECT_EQ(log.count(std::string("Non-finite value of ") + m->names[0] + " in model MOB"), 1);
        EXPECT_EQ(log.count("Non-finite value of "), 1);

        // Spoiled in phase B: put back before the tick ends, not carried into the next one.
        m->nextA = 3.0f;
        m->nextD = 4.0f;
        m->lateA = inf;
        pw.engine->runTick();
        EXPECT_EQ(m->a.value, 3.0f);
        EXPECT_EQ(block(0), 3.0f);
        EXPECT_EQ(block(3), 4.0f);
    }
}

// A model's row goes to the exchange and current blocks four values at a time while no change
// flag is set; a flagged value inside such a group or in the tail lets the outside value win,
// a change is consumed once and a force stays.
TEST_F(ModelEngineTest, PublishedRowsLetFlaggedOutsideValuesWinAnywhereInTheRow) {
    int type = -1;
    for (int t = 0; t < MODEL_TYPE_COUNT && type < 0; ++t) {
        const DataBlockRow* row = getDataBlock(t);
        if (row == nullptr || row->count < 9 || row->count % 4 == 0 || row->count > STAGING_ROW_SIZE) continue;
        // The toy outputs (100 k + 2) are no physical values: a row without physical ranges
        // whose domains all hold them.
        bool physical = false;
        for (int32_t k = 0; k < row->count; ++k) {
            const IdentifierRange* r = getIdentifierRange(row->first + k);
            const float toy = 100.0f * static_cast<float>(k) + 3.0f;
            physical = physical || (r != nullptr && (r->physical || toy > r->domainMax || toy - 1.0f < r->domainMin));
        }
        if (!physical) type = t;
    }
    ASSERT_GE(type, 0);
    PatientWithModels pw(0, {{type, 1, 1, 1}}, &catalog);
    PatientPhysiology* p = pw.patient;
    const int32_t first = getDataBlock(type)->first;
    const int32_t n = getDataBlock(type)->count;
    const int32_t forced = 1, changed = 6, tail = n - 1;
    // Outside values the identifiers' plausible ranges take, none of them a value of the model.
    auto outside = [&](int32_t k, float part) {
        const IdentifierRange* r = getIdentifierRange(first + k);
        return r == nullptr ? -part : r->min + (r->max - r->min) * part / 10.0f;
    };
    const float forcedValue = outside(forced, 5.0f), changedValue = outside(changed, 6.0f),
                tailValue = outside(tail, 7.0f);
    for (float v : {forcedValue, changedValue, tailValue}) {
        ASSERT_NE(std::fmod(v, 100.0f), 2.0f);
        ASSERT_NE(std::fmod(v, 100.0f), 3.0f);
    }
    pw.engine->runTick();
    ASSERT_EQ(writeOne(p, codeOf(first + forced), forcedValue, CHANGE_FORCED), 0);
    ASSERT_EQ(writeOne(p, codeOf(first + changed), changedValue, CHANGE_CHANGED), 0);
    ASSERT_EQ(writeOne(p, codeOf(first + tail), tailValue, CHANGE_CHANGED), 0);

    pw.engine->runTick();  // the model's second phase A: output k is 100 k + 2
    for (int32_t k = 0; k < n; ++k) {
        const float expected = k == forced    ? forcedValue
                               : k == changed ? changedValue
                               : k == tail    ? tailValue
                                              : 100.0f * k + 2.0f;
        EXPECT_EQ(loadPatientValue(p->current.value[first + k]), expected) << k;
        EXPECT_EQ(exchangeOf(p, first + k), expected) << k;
    }
    EXPECT_EQ(flagOf(p, first + forced), CHANGE_FORCED);
    EXPECT_EQ(flagOf(p, first + changed), CHANGE_NONE);
    EXPECT_EQ(flagOf(p, first + tail), CHANGE_NONE);

    pw.engine->runTick();
    for (int32_t k = 0; k < n; ++k) {
        const float expected = k == forced ? forcedValue : 100.0f * k + 3.0f;
        EXPECT_EQ(loadPatientValue(p->current.value[first + k]), expected) << k;
    }
    // The states, as the model wrote them after its second phase B.
    const DataBlockRow* states = getDataBlock(24 + type);
    for (int32_t k = 0; states != nullptr && k < states->count; ++k) {
        EXPECT_EQ(loadPatientValue(p->current.value[states->first + k]), 2.0f) << k;
        EXPECT_EQ(exchangeOf(p, states->first + k), 2.0f) << k;
    }
}
