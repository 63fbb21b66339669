// A model's output or state that leaves its physical domain is brought back to the domain's
// edge (the model goes on from there); saved drug states that are not plausible amounts are
// refused; the models' drug links find a drug whatever the case of its listed name.
#include "LogCapture.h"
#include "PKTestSupport.h"
#include "PatientDrugs.h"
#include "PhysiologyTestSupport.h"

#include <cmath>
#include <limits>
#include <string>

using namespace com_kelmo::model;
using namespace testmodels;
using namespace pktest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A circulation whose only outputs are MAP (a pressure with a domain) and CVPLINE (a signal
// without one), set by the test before each tick.
class PressureModel : public BaseModel {
public:
    PressureModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}
    int getType() override { return MODEL_UCV; }
    const char* getName() override { return "UCV"; }
    ModelDataGroup* getOutputData() override { return &outputs; }
    void computePhaseA() override {
        map.value = nextMap;
        line.value = nextLine;
    }
    void computePhaseB() override {}
    float nextMap = 80.0f, nextLine = 0.0f;
    ModelDataGroup outputs;
    ModelDataType<float> map{&outputs, "MAP"};
    ModelDataType<float> line{&outputs, "CVPLINE"};
};

class PhysiologyRange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initLibraryOnce(); }
};

}  // namespace

TEST_F(PhysiologyRange, AnOutputOutsideItsDomainIsBroughtBackToTheNearestEdge) {
    ModelCatalog catalog = shapedCatalog();
    catalog.create[MODEL_UCV] = +[](int32_t uid, const ModelExecutionSpec& e) -> BaseModel* {
        return new PressureModel(uid, e);
    };
    PatientWithModels pw(0, {{MODEL_UCV, 1, 1, 1}}, &catalog);
    auto* m = static_cast<PressureModel*>(pw.engine->findModel(1));
    ASSERT_NE(m, nullptr);
    const IdentifierRange* domain = getIdentifierRange(idx::MAP);
    ASSERT_NE(domain, nullptr);
    ASSERT_TRUE(domain->physical);
    auto block = [&](int32_t index) { return loadPatientValue(pw.patient->model.value[index]); };
    LogCapture log;
    const struct {
        float written;
        float kept;
    } cases[] = {
        {90.0f, 90.0f},          // within: untouched
        {1.0e30f, domain->max},  // above: the upper edge, not the absurd value
        {-535.0f, domain->min},  // below: the lower edge
        {kNaN, domain->min},     // not finite: the last good value, itself within the domain
        {75.0f, 75.0f},          // and the model recovers from there
    };
    for (const auto& c : cases) {
        m->nextMap = c.written;
        pw.engine->runTick();
        EXPECT_EQ(block(idx::MAP), c.kept) << c.written;
        EXPECT_EQ(m->map.value, c.kept) << c.written;  // the model goes on from the value kept
    }
    // A value without a physical domain is the model's own business, however large.
    m->nextLine = 1.0e6f;
    pw.engine->runTick();
    EXPECT_EQ(block(idx::CVPLINE), 1.0e6f);
    EXPECT_EQ(log.count("of MAP in model UCV outside its domain"), 1);  // one WARNING per model
    EXPECT_EQ(log.count("Non-finite value of MAP in model UCV"), 1);
}

TEST_F(PhysiologyRange, RestoredDrugStatesMustHoldPlausibleAmounts) {
    PKPatient p({slowDrug("Alpha")});
    ASSERT_NE(p.patient, nullptr);
    LogCapture log;
    const struct {
        const char* what;
        PKDrugState state;
    } bad[] = {
        {"NaN level", {{}, 0, "Alpha", kNaN, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"infinite effect", {{}, 0, "Alpha", 0.0f, 0.0f, 0.0f, kInf, 0.0f}},
        {"negative level", {{}, 0, "Alpha", 0.0f, -1.0f, 0.0f, 0.0f, 0.0f}},
        {"absurd rate", {{}, 0, "Alpha", 0.0f, 0.0f, 0.0f, 0.0f, 1.0e30f}},
        {"NaN rate", {{}, 0, "Alpha", 1.0f, 1.0f, 1.0f, 1.0f, -kNaN}},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(restoreDrugState(p.patient, "Alpha", &c.state), -1) << c.what;
        for (int kind = 0; kind < 4; ++kind) {
            const float level = p.level("Alpha", kind);
            EXPECT_TRUE(std::isfinite(level) && level <= 0.0f) << c.what << " kind " << kind;
        }
    }
    // Said once for the drug, whatever the case of its name in later requests.
    EXPECT_EQ(restoreDrugState(p.patient, "ALPHA", &bad[0].state), -1);
    EXPECT_EQ(log.count("Refused drug state of"), 1);

    const PKDrugState good{{}, 0, "Alpha", 2.0f, 1.0f, 0.5f, 0.25f, 0.0f};
    EXPECT_EQ(restoreDrugState(p.patient, "Alpha", &good), 0);
    EXPECT_FLOAT_EQ(p.state("Alpha")->c1, 2.0f);
}

// The wiring names oxytocin, salbutamol and atosiban in lower case; the drug lists spell them as
// they like. The level read is the same drug's, found by its id.
TEST_F(PhysiologyRange, DrugLevelsAreFoundByTheDrugWhateverTheCaseOfItsName) {
    PKPatient p({slowDrug("Oxytocin"), slowDrug("Salbutamol"), slowDrug("Atosiban")});
    ASSERT_NE(p.patient, nullptr);
    ASSERT_EQ(administerDrugByName(p.patient, "Oxytocin", DRUG_BOLUS, 70.0f), 0);
    ASSERT_EQ(administerDrugByName(p.patient, "Atosiban", DRUG_BOLUS, 7.0f), 0);
    p.step(10);
    const float oxytocin = p.level("Oxytocin", 1);
    const float atosiban = p.level("Atosiban", 1);
    ASSERT_GT(oxytocin, 0.0f);
    ASSERT_GT(atosiban, 0.0f);
    ASSERT_NE(oxytocin, atosiban);
    const struct {
        const char* name;
        float expected;
    } cases[] = {{"oxytocin", oxytocin}, {"OXYTOCIN", oxytocin}, {"atosiban", atosiban}, {"salbutamol", 0.0f}};
    for (const auto& c : cases) {
        float v = -1.0f;
        EXPECT_EQ(readPatientDrugState(p.patient, c.name, 1, &v), c.expected > 0.0f ? 0 : -1) << c.name;
        if (c.expected > 0.0f) {
            EXPECT_EQ(v, c.expected) << c.name;
        }
        // What a model's drug input reads through the wiring's link.
        DrugDataAccessor link(p.patient, c.name, 1);
        float linked = -1.0f;
        link.getAsFloat(&linked);
        EXPECT_EQ(linked, c.expected) << c.name;
    }
    float v = -1.0f;
    EXPECT_EQ(readPatientDrugState(p.patient, "oxytocine", 1, &v), -1);  // no look-alike matches
}
