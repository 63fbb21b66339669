// A model's output or state that leaves its physical domain is brought back to the domain's
// edge (the model goes on from there); saved drug states that are not plausible amounts are
// refused; the models' drug links find a drug whatever the case of its listed name.
#include "LogCapture.h"
#include "PKTestSupport.h"
#include "PatientDrugs.h"
#include "PhysiologyRanges.h"
#include "PhysiologyTestSupport.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace com_kelmo::model;
using namespace testmodels;
using namespace pktest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A circulation whose only outputs are MAP (a pressure with a physical range) and CVPLINE (a
// line pressure whose domain is its class's), set by the test before each tick.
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
    // The computed arterial pressure is absolute and reaches below the 0 an instructor may set
    // (an aorta at its unstressed volume sits at the pleural pressure), as the line's samples do.
    EXPECT_EQ(domain->min, 0.0f);
    EXPECT_EQ(domain->domainMin, -100.0f);
    EXPECT_EQ(domain->domainMax, domain->max);
    auto block = [&](int32_t index) { return loadPatientValue(pw.patient->model.value[index]); };
    LogCapture log;
    const struct {
        float written;
        float kept;
    } cases[] = {
        {90.0f, 90.0f},          // within: untouched
        {1.0e30f, domain->domainMax},  // above: the upper edge, not the absurd value
        {-535.0f, domain->domainMin},  // below: the lower edge
        {kNaN, domain->domainMin},     // not finite: the last good value, itself within the domain
        {75.0f, 75.0f},          // and the model recovers from there
    };
    for (const auto& c : cases) {
        m->nextMap = c.written;
        pw.engine->runTick();
        EXPECT_EQ(block(idx::MAP), c.kept) << c.written;
        EXPECT_EQ(m->map.value, c.kept) << c.written;  // the model goes on from the value kept
    }
    // A computed value without a physical range has a domain too: the central venous line is a
    // pressure (mmHg).
    const IdentifierRange* line = getIdentifierRange(idx::CVPLINE);
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->physical);
    m->nextLine = 1.0e6f;
    pw.engine->runTick();
    EXPECT_EQ(block(idx::CVPLINE), line->domainMax);
    EXPECT_LE(line->domainMax, 1000.0f);  // the pressures' 400, or what an instructor may force
    EXPECT_EQ(log.count("of MAP in model UCV outside its domain"), 1);  // one WARNING per model
    EXPECT_EQ(log.count("Non-finite value of MAP in model UCV"), 1);
}

// Every value a model computes has a domain a model's output is brought back into: its physical
// range's, its class's (pressures, flows, volumes, rates, periods, contents, temperatures) or a
// bound on its magnitude; never the absurd sizes a divisor near 0 made (an intracranial pressure
// of 3.8e27). Each domain holds the value's range, so what an instructor may set a model may
// reach; values no model computes (inputs, parameters) have none.
TEST_F(PhysiologyRange, EveryComputedValueHasABoundedDomainHoldingItsRange) {
    const struct {
        int32_t index;
        float low, high;  // the domain at least reaches these and goes no further than
    } classes[] = {
        {idx::CVP, -100.0f, 400.0f},    {idx::SPAP, -100.0f, 400.0f},     {idx::MPAA_F, -100.0f, 400.0f},
        {idx::IUP_F, -100.0f, 400.0f},  {idx::FLUNG, -2000.0f, 2000.0f},  {idx::FPLIN, -2000.0f, 2000.0f},
        {idx::VVP, 0.0f, 20000.0f},     {idx::VPL_F, 0.0f, 20000.0f},     {idx::HR_INSTANT_F, 0.0f, 400.0f},
        {idx::THR, 0.0f, 400.0f},       {idx::HP, 0.0f, 60.0f},           {idx::TPA, 15.0f, 45.0f},
        {idx::CMYOO2_F, 0.0f, 1.0f},    {idx::CADBE_F, -50.0f, 50.0f},    {idx::INTRACRANIALP, -50.0f, 200.0f},
        {idx::SAO2, 0.0f, 100.0f},      {idx::PHIVC_F, 6.3f, 8.0f},
    };
    for (const auto& c : classes) {
        const IdentifierRange* r = getIdentifierRange(c.index);
        ASSERT_NE(r, nullptr) << c.index;
        const float low = std::min(c.low, r->min), high = std::max(c.high, r->max);
        EXPECT_EQ(r->domainMin, low) << getPatientIdentifier(0, c.index)->name;
        EXPECT_EQ(r->domainMax, high) << getPatientIdentifier(0, c.index)->name;
    }
    int computed = 0;
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) {
        const IdentifierRange* r = getIdentifierRange(i);
        const DataIdentifier* row = getPatientIdentifier(0, i) != nullptr ? getPatientIdentifier(0, i) : getPatientIdentifier(3, i);
        if (r == nullptr || row == nullptr) continue;
        const IdentifierCode code = getIdentifierBlockCode(i);
        const bool byModel = code != NO_IDENTIFIER_CODE && static_cast<int32_t>(code >> 16) < 48;
        if (!byModel) {
            if (!r->physical) {
                EXPECT_EQ(r->domainMax, FLT_MAX) << row->name;
            }
            continue;
        }
        ++computed;
        EXPECT_LE(r->domainMin, r->min) << row->name;
        EXPECT_GE(r->domainMax, r->max) << row->name;
        // Clocks and counters run up to 1e15 (no run reaches it); nothing else beyond 1e6.
        const float bound = std::max({1.0e6f, std::fabs(r->min), std::fabs(r->max)});
        EXPECT_GE(r->domainMin, -bound) << row->name;
        EXPECT_LE(r->domainMax, bound) << row->name;
        EXPECT_LE(bound, 1.0e15f) << row->name;
    }
    EXPECT_GT(computed, 500);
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
    // Said each time, within the limit of lines of the drug (whatever the case of its name in
    // later requests): the repeats past it are held.
    EXPECT_EQ(restoreDrugState(p.patient, "ALPHA", &bad[0].state), -1);
    EXPECT_EQ(log.count("Refused drug state of"), std::min<int32_t>(REFUSAL_LINES_PER_KEY, std::size(bad) + 1));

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

// Every built-in variable (the names every service speaks of a patient's values by) has a range:
// a physiology identifier's, or a row of the variable table; every range is finite with min below
// max, and the labour positions keep their "no value" marker. The table has no row for a name an
// identifier binds (its identifier's range holds), none twice, and is in name order.
TEST_F(PhysiologyRange, EveryBuiltInVariableHasAFiniteRange) {
    ASSERT_EQ(dataIdentifierInit(), 0);
    int32_t checked = 0;
    for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) {
        const DataIdentifierEntry& row = g_dataIdentifierTable[i];
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(row.name, &r)) << row.name << " has no range";
        EXPECT_TRUE(std::isfinite(r.min) && std::isfinite(r.max) && r.min < r.max)
            << row.name << ": " << r.min << ".." << r.max;
        EXPECT_FALSE(isVariableValueInRange(r, 1.0e30f)) << row.name;
        EXPECT_FALSE(isVariableValueInRange(r, kNaN)) << row.name;
        EXPECT_FALSE(isVariableValueInRange(r, kInf)) << row.name;
        EXPECT_TRUE(isVariableValueInRange(r, r.min) && isVariableValueInRange(r, r.max)) << row.name;
        if (row.defaultValue == -99999.0f) {
            EXPECT_TRUE(isVariableValueInRange(r, -99999.0f)) << row.name << " refuses its own marker";
        }
        ++checked;
    }
    EXPECT_EQ(checked, DATA_IDENTIFIER_BUILTIN_COUNT);
    const auto rows = variableRangeRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(findPatientIdentifierByAlias(0, rows[i].name), nullptr) << rows[i].name << " is an identifier's";
        EXPECT_NE(dataIdentifierFindByName(rows[i].name), nullptr) << rows[i].name << " is no built-in name";
        if (i > 0) {
            EXPECT_LT(std::strcmp(rows[i - 1].name, rows[i].name), 0) << rows[i].name;
        }
        EXPECT_STRNE(variableClassName(rows[i].what), "?") << rows[i].name;
    }
    // A drug's or an unknown name has none here (a drug's level is bounded as a dose).
    VariableRange r{};
    EXPECT_FALSE(findVariableRange("Adrenaline", &r));
    EXPECT_FALSE(findVariableRange("NO_SUCH_VARIABLE", &r));
}

// What the classes mean, on the variables the instructors reach most: a sound volume 0..100, a
// temperature in deg C, an age, a flag 0/1, a hemorrhage's size 0..3, a pupil in mm, the cervix's
// dilation in cm with its "no value" marker, an alarm limit.
TEST_F(PhysiologyRange, VariablesNoModelComputesHaveTheRangeOfWhatTheyMean) {
    const struct {
        const char* name;
        float min, max;
    } cases[] = {
        {"SPEECHVOICE_VOL", 0, 100}, {"BODY_TEMP", 15, 45},        {"PATIENT_AGE", 0, 150},
        {"PNEUMO_ENABLE", 0, 1},     {"CH1_HEMORRHAGE_SIZE", 0, 3}, {"PUPIL_DIAMETER_LEFT", 0, 10},
        {"CERVIX_DILATION", 0, 10},  {"MNIBP_ALARM_SYS_HIGH", 0, 400}, {"MSPO2_ALARM_LOW", 0, 100},
    };
    for (const auto& c : cases) {
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(c.name, &r)) << c.name;
        EXPECT_EQ(r.min, c.min) << c.name;
        EXPECT_EQ(r.max, c.max) << c.name;
    }
    VariableRange cervix{};
    ASSERT_TRUE(findVariableRange("CERVIX_DILATION", &cervix));
    EXPECT_TRUE(isVariableValueInRange(cervix, -99999.0f));
    EXPECT_FALSE(isVariableValueInRange(cervix, -1.0f));
    // A physiology identifier's range is its identifier's, by its external name.
    VariableRange peep{};
    ASSERT_TRUE(findVariableRange("PEEP", &peep));
    EXPECT_EQ(peep.what, VariableClass::IDENTIFIER);
    EXPECT_EQ(peep.max, 50.0f);
}
