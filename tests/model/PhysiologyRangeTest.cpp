// A model's output or state that leaves its physical domain is brought back to the domain's
// edge (the model goes on from there); saved drug states that are not plausible amounts are
// refused; the models' drug links find a drug whatever the case of its listed name.
#include "LogCapture.h"
#include "PKTestSupport.h"
#include "PatientDrugs.h"
#include "PhysiologyRanges.h"
#include "PhysiologyTestSupport.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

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

// The WARNING of a value brought back names the value, the domain and the value kept as the floats
// they are: a value one float past an edge reads back as itself, distinct from the edge, and each
// edge reads back as the edge.
TEST_F(PhysiologyRange, AValueJustPastADomainEdgeIsNamedApartFromTheEdge) {
    const IdentifierRange* domain = getIdentifierRange(idx::MAP);
    ASSERT_NE(domain, nullptr);
    const struct {
        const char* what;
        float edge;
        float written;
    } cases[] = {
        {"above", domain->domainMax, std::nextafter(domain->domainMax, kInf)},
        {"below", domain->domainMin, std::nextafter(domain->domainMin, -kInf)},
        {"far above", domain->domainMax, domain->domainMax * 1.0000001f + 0.001f},
    };
    // The number standing between `before` and `after` in a line, read back as a float.
    auto numberIn = [](const std::string& line, const std::string& before, const std::string& after, float* out) {
        const size_t at = line.find(before);
        if (at == std::string::npos) return false;
        const size_t from = at + before.size();
        const size_t to = line.find(after, from);
        if (to == std::string::npos) return false;
        const std::string text = line.substr(from, to - from);
        char* end = nullptr;
        *out = std::strtof(text.c_str(), &end);
        return end == text.c_str() + text.size() && !text.empty();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.written, c.edge);
        // A patient each: the model says its first value brought back only.
        ModelCatalog catalog = shapedCatalog();
        catalog.create[MODEL_UCV] = +[](int32_t uid, const ModelExecutionSpec& e) -> BaseModel* {
            return new PressureModel(uid, e);
        };
        PatientWithModels pw(0, {{MODEL_UCV, 1, 1, 1}}, &catalog);
        auto* m = static_cast<PressureModel*>(pw.engine->findModel(1));
        ASSERT_NE(m, nullptr);
        LogCapture log;
        m->nextMap = c.written;
        pw.engine->runTick();
        std::string line;
        for (const std::string& l : log.lines())
            if (l.find("of MAP in model UCV outside its domain") != std::string::npos) line = l;
        ASSERT_FALSE(line.empty());
        float value = 0.0f, low = 0.0f, high = 0.0f, kept = 0.0f;
        ASSERT_TRUE(numberIn(line, "Value ", " of MAP", &value)) << line;
        ASSERT_TRUE(numberIn(line, "outside its domain ", "..", &low)) << line;
        ASSERT_TRUE(numberIn(line, "..", "; brought back to ", &high)) << line;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        ASSERT_TRUE(numberIn(line + "|", "; brought back to ", "|", &kept)) << line;
        EXPECT_EQ(value, c.written) << line;
        EXPECT_NE(value, c.edge) << line;
        EXPECT_EQ(low, domain->domainMin) << line;
        EXPECT_EQ(high, domain->domainMax) << line;
        EXPECT_EQ(kept, c.edge) << line;
    }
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
        // The pupils an instructor sets read 0 while the neurology model does not set them.
        {"USER_LEFT_PUPIL_DIAMETER", 0, 10}, {"USER_RIGHT_PUPIL_DIAMETER", 0, 10},
        {"EYESBML", 0, 2},           {"RHYTHM_OVERRIDE", 0, 69}, {"PEA", 0, 1},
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

namespace {

// Every variable of the program's own lists by the name an instructor uses: each built-in name,
// then each physiology identifier of the standard adult's table by its external name.
struct Listed {
    std::string name;
    int32_t identifier;  // -1 for a variable of the variable table
};
std::vector<Listed> everyVariable() {
    std::vector<Listed> out;
    std::set<std::string> seen;
    dataIdentifierInit();
    for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) {
        const char* name = g_dataIdentifierTable[i].name;
        if (seen.insert(name).second) out.push_back({name, -1});
    }
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) {
        const DataIdentifier* row = getPatientIdentifier(0, i);
        if (row == nullptr) continue;
        const char* name = row->binding != nullptr ? row->binding->name : row->name;
        if (seen.insert(name).second) out.push_back({name, -1});
    }
    for (Listed& l : out) {
        const DataIdentifier* row = findPatientIdentifierByAlias(0, l.name.c_str());
        if (row == nullptr) row = findPatientIdentifierByName(0, l.name.c_str());
        VariableRange r{};
        if (row != nullptr && findVariableRange(l.name.c_str(), &r) && r.what == VariableClass::IDENTIFIER) {
            l.identifier = row->index;
        }
    }
    return out;
}

bool wholeClass(VariableClass what) {
    return what == VariableClass::FLAG || what == VariableClass::CHOICE || what == VariableClass::SOUND_ID ||
           what == VariableClass::HEMORRHAGE_GRADE || what == VariableClass::HEMORRHAGE_LOCATION;
}

}  // namespace

// What a patient starts with passes its own door. Every identifier's default, for every patient
// type, lies within its range (a whole number where the identifier takes only those). A built-in
// variable no identifier binds starts at its built-in default: within its range, or its own "no
// value" marker, and only the labour positions' -99999 and the listed markers are admitted so.
// (A built-in name an identifier binds starts at its identifier's default: the store is seeded
// from the physiology.)
TEST_F(PhysiologyRange, EveryDefaultLiesWithinItsRangeOrIsItsListedNoValueMarker) {
    ASSERT_EQ(dataIdentifierInit(), 0);
    std::vector<float> defaults(PATIENT_VALUE_COUNT);
    int32_t identifiers = 0;
    for (int32_t type = 0; type < PATIENT_TYPE_COUNT; ++type) {
        copyPatientTypeDefaults(type, defaults.data());
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
            const DataIdentifier* row = getPatientIdentifier(type, i);
            if (row == nullptr) continue;
            ++identifiers;
            const IdentifierRange* r = getIdentifierRange(i);
            ASSERT_NE(r, nullptr) << row->name;
            EXPECT_TRUE(isIdentifierValueInRange(i, defaults[i]))
                << "type " << type << ": " << row->name << " starts at " << defaults[i] << ", outside " << r->min
                << ".." << r->max << (r->whole ? " (whole numbers)" : "");
        }
    }
    EXPECT_GT(identifiers, 4 * 1200);
    std::set<std::string> listed;
    for (const NoValueMarker& m : variableNoValueMarkers()) listed.insert(m.name);
    std::set<std::string> startingAtTheirMarker;
    int32_t own = 0;
    for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) {
        const DataIdentifierEntry& row = g_dataIdentifierTable[i];
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(row.name, &r)) << row.name;
        if (r.what == VariableClass::IDENTIFIER) continue;
        ++own;
        EXPECT_TRUE(isVariableValueInRange(r, row.defaultValue))
            << row.name << " starts at " << row.defaultValue << ", outside " << r.min << ".." << r.max;
        if (row.defaultValue >= r.min && row.defaultValue <= r.max) continue;
        EXPECT_TRUE(row.defaultValue == -99999.0f || listed.count(row.name) == 1)
            << row.name << " starts at a marker nobody listed: " << row.defaultValue;
        if (row.defaultValue != -99999.0f) startingAtTheirMarker.insert(row.name);
    }
    EXPECT_GT(own, 300);
    // Each listed marker is one a default needs: none admits a value for nothing.
    EXPECT_EQ(startingAtTheirMarker, listed);
}

// A flag takes 0 or 1, an enumeration's member, a score, a sound's number or a hemorrhage's grade
// or location a whole number of its range: a fraction between two members is refused like a value
// outside the range, at the variable table's door and at the physiology's own (a profile's and a
// snapshot's values pass it). Every other variable takes a fraction of its range.
TEST_F(PhysiologyRange, WholeNumberVariablesRefuseAFractionBetweenTwoMembers) {
    LogCapture log;
    PatientPhysiology* p = createPatientWithDefaults(0);
    ASSERT_NE(p, nullptr);
    int32_t whole = 0, wholeIdentifiers = 0, flags = 0, fractional = 0;
    for (const Listed& v : everyVariable()) {
        SCOPED_TRACE(v.name);
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(v.name.c_str(), &r));
        if (r.what != VariableClass::IDENTIFIER) {
            EXPECT_EQ(r.whole, wholeClass(r.what)) << variableClassName(r.what);
        }
        if (r.what == VariableClass::FLAG) {
            ++flags;
            EXPECT_EQ(r.min, 0.0f);
            EXPECT_EQ(r.max, 1.0f);
        }
        if (!r.whole) {
            // A value a third of the way into the range, which is no whole number in any range
            // this wide, is taken.
            const float inside = r.min + (r.max - r.min) / 3.0f;
            EXPECT_TRUE(isVariableValueInRange(r, inside)) << inside;
            if (inside != std::trunc(inside)) ++fractional;
            continue;
        }
        ++whole;
        EXPECT_EQ(r.min, std::trunc(r.min));
        EXPECT_EQ(r.max, std::trunc(r.max));
        EXPECT_TRUE(isVariableValueInRange(r, r.min) && isVariableValueInRange(r, r.max));
        // 0.5 of a flag, 2.5 of an enumeration that reaches 3, the first half step of any other.
        const float between = r.min <= 2.0f && r.max >= 3.0f ? 2.5f : r.min + 0.5f;
        EXPECT_FALSE(isVariableValueInRange(r, between)) << between;
        if (v.identifier < 0) continue;
        ++wholeIdentifiers;
        EXPECT_FALSE(isIdentifierValueInRange(v.identifier, between));
        float value = between;
        EXPECT_EQ(validatePatientValue(p, v.identifier, &value, "instructor"), -1) << between;
        EXPECT_GE(log.count(std::string(" is not a whole number of its plausible range")), 1);
        float member = r.min;
        EXPECT_EQ(validatePatientValue(p, v.identifier, &member, "instructor"), 0);
    }
    EXPECT_GT(flags, 70);
    EXPECT_GT(whole, 200);
    EXPECT_GT(wholeIdentifiers, 35);
    EXPECT_GT(fractional, 1000);
    destroyPatient(p);
}

// The models' clocks, counters and running sums (the fluid administrations' sub-step counts, the
// patient's time, the beat and breath counters) are the one list the domains exempt: each is an
// output or a state with the exemption's +-1e15, no other identifier has it, and none is ramped.
// The variable table's clocks are not ramped either; neither is a whole-number value, save the
// enumerations a scenario's ONSET moves through their members.
TEST_F(PhysiologyRange, ClocksAndCountersAreTheDomainsExemptionsAndAreNeverRamped) {
    int32_t clocks = 0;
    for (const Listed& v : everyVariable()) {
        SCOPED_TRACE(v.name);
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(v.name.c_str(), &r));
        const bool exempt = r.min == -1.0e15f && r.max == 1.0e15f;
        if (v.identifier >= 0) {
            const IdentifierRange* ir = getIdentifierRange(v.identifier);
            const bool computed = (getIdentifierBlockCode(v.identifier) >> 16) < 48;
            EXPECT_EQ(ir->clock, exempt);
            EXPECT_TRUE(!ir->clock || computed) << "a setting taken for a clock";
            EXPECT_TRUE(!ir->clock || (ir->domainMin <= -1.0e15f && ir->domainMax >= 1.0e15f));
        } else {
            EXPECT_EQ(r.clock, r.what == VariableClass::CLOCK);
        }
        if (r.clock) ++clocks;
        const bool steps = v.identifier >= 0 && getIdentifierRange(v.identifier)->steps;
        EXPECT_EQ(r.ramps, !r.clock && (!r.whole || steps));
    }
    EXPECT_GT(clocks, 30);
    for (const char* name : {"DURCRYSTALI", "DURBL", "PATIENT_TIME", "HRCLK", "ACCU_FLUID_BALANCE", "TIME_IN_LABOR"}) {
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(name, &r)) << name;
        EXPECT_TRUE(r.clock && !r.ramps) << name;
    }
    // A count threshold is a setting: it has the range of one.
    for (const char* name : {"PULSE_COUNT_THRESH", "DEFIB_CNT_THRESHOLD"}) {
        VariableRange r{};
        ASSERT_TRUE(findVariableRange(name, &r)) << name;
        EXPECT_FALSE(r.clock) << name;
        EXPECT_LT(r.max, 1.0e6f) << name;
    }
}

namespace {

// The physiology identifiers an instructor, a profile, a baseline or a scenario may write (the
// built-in names an identifier binds) that keep the generic envelope of their block and default:
// none today, every one has a row from what it means. A new writable identifier is on neither
// side until it is decided: given a row of its own, or listed here with the reason no row can say
// what it means.
// clang-format off
const std::set<std::string> kEnvelopeKept = {
};
// clang-format on

// The identifier a built-in name writes, or -1 for a variable of the variable table.
int32_t writtenIdentifier(const char* name) {
    VariableRange r{};
    if (!findVariableRange(name, &r) || r.what != VariableClass::IDENTIFIER) return -1;
    const DataIdentifier* row = findPatientIdentifierByAlias(0, name);
    if (row == nullptr) row = findPatientIdentifierByName(0, name);
    return row != nullptr ? row->index : -1;
}

}  // namespace

// Every physiology identifier a patient's writers reach (the built-in names an identifier binds)
// has a range from what it means (a row of its own: a physical or entry range, a flag, a class by
// its name, a clock) or keeps the generic envelope by a decision listed in kEnvelopeKept; the
// list names nothing else. Then the classes the rows give, on the program's own names: a flag
// refuses 0.5 and 2, a gas fraction (%) 101, an analyser's tension more than the largest total
// pressure, a shock or a pacer current past what a device gives; an enumeration (a rhythm code,
// a position, a probe, a catheter's tip) takes each member and refuses the half step above it and
// the number past its last.
TEST_F(PhysiologyRange, EveryWritableVariableHasARangeFromWhatItMeansOrIsAListedEnvelope) {
    ASSERT_EQ(dataIdentifierInit(), 0);
    std::set<std::string> onEnvelope, writable;
    for (int32_t i = 0; i < DATA_IDENTIFIER_BUILTIN_COUNT; ++i) {
        const char* name = g_dataIdentifierTable[i].name;
        const int32_t index = writtenIdentifier(name);
        if (index < 0) continue;
        writable.insert(name);
        const IdentifierRange* r = getIdentifierRange(index);
        ASSERT_NE(r, nullptr) << name;
        if (r->envelope) onEnvelope.insert(name);
        EXPECT_EQ(r->envelope, kEnvelopeKept.count(name) == 1)
            << name << (r->envelope ? " keeps the envelope " : " has a row of its own but is listed as an envelope ")
            << r->min << ".." << r->max;
    }
    for (const std::string& name : kEnvelopeKept) {
        EXPECT_EQ(writable.count(name), 1u) << name << " is listed but no writable identifier";
    }
    EXPECT_GT(writable.size(), 300u);
    EXPECT_EQ(onEnvelope.size(), kEnvelopeKept.size());

    const struct {
        const char* what;
        std::vector<const char*> names;
        float min, max;
        std::vector<float> refused;  // besides min - 1, max + 1, 1e30, NaN
        float taken = 0.0f;          // a value inside, besides the edges
        bool members = false;        // an enumeration: every whole number from min to max, none between
    } classes[] = {
        {"airway switch", {"INTUBATION", "LARYN", "LEFT_BR_CLOSED", "RIGHT_BR_CLOSED", "OCC_PHAR", "SWOLLEN_TONGUE"},
         0, 1, {0.5f, 2.0f, 7.0f}},
        {"switch", {"PEA", "CRANIECTOMY", "VAD_SUCTION", "BABY_DELIVERED", "PGE_TYPE"}, 0, 1, {0.5f, 2.0f}},
        {"inspired agent (%)", {"FIISO", "FISEVO", "FIENFL", "FIHALO"}, 0, 100, {101.0f, 900.0f}, 2.5f},
        {"gas analyser (mmHg)", {"GASAN_O2", "GASAN_CO2", "GASAN_N2O", "GASAN_ISO", "GASAN_SEVO", "GASAN_ENF",
                                 "GASAN_HALO"}, 0, 1200, {1201.0f, -1.0f}, 713.0f},
        {"shock energy (J)", {"DEFIB"}, 0, 1000, {1001.0f, -200.0f}, 200.0f},
        {"pacer current (mA)", {"PACING", "PACING_CAPTURE_CONTROL"}, 0, 250, {251.0f, -1.0f}, 50.0f},
        {"pump speed (1/min)", {"VAD_RPM"}, 0, 20000, {20001.0f, -1.0f}, 9000.0f},
        {"head elevation (deg)", {"HEAD_ELEVATION"}, -90, 90, {91.0f, -91.0f, 180.0f}, 30.0f},
        {"intracranial volume (ml)", {"HBF_VOLUME"}, -100, 100, {101.0f}, -20.0f},
        {"Apgar score", {"APGAR_1", "APGAR_5"}, -1, 10, {-2.0f, 11.0f, 7.5f}, 9.0f},
        {"blood temperature (deg C)", {"Tra", "Tpa"}, 15, 45, {46.0f, 0.0f}, 37.0f},
        {"probability", {"VDPROB"}, 0, 1, {1.5f, 50.0f}, 0.3f},
        {"percent", {"PVCPROBABILITY", "FHR_PROBE_SIGNAL_LOST", "FHR_HW_PROBE_SIGNAL_LOST", "EyeClosureSaO2Thresh"},
         0, 100, {101.0f, -1.0f}, 25.0f},
        {"rate alarm (1/min)", {"FHR_ALARM_HIGH", "FHR_ALARM_LOW"}, 0, 400, {401.0f, -1.0f}, 160.0f},
        {"pleural or lung volume (ml)", {"LEFT_IPL_VOL", "RIGHT_IPL_VOL", "L_LUNG_VOL_H", "R_LUNG_VOL_H"}, 0, 12000,
         {-1.0f, 12001.0f}, 90.0f},
        {"pressure (mmHg)", {"ARTLINE", "CVPLINE", "PLINE", "EXT_SABP", "EXT_DABP", "EXT_MAP", "EXT_SPAP", "EXT_DPAP",
                             "PCWP", "BP_CV", "EXT_AOP"}, -100, 400, {401.0f, -101.0f}, 80.0f},
        {"ventricular volume (ml)", {"EXT_LVV", "EXT_LVV1", "EXT_LVV7"}, 0, 20000, {-1.0f, 20001.0f}, 120.0f},
        {"rhythm code", {"RHYTHM_OVERRIDE"}, 0, 69, {37.5f, 1000.0f}, 37.0f, true},
        {"patient position", {"PATIENT_POSITION", "PATIENT_POSITION_DETECTED"}, 0, 4, {7.0f}, 2.0f, true},
        {"mode 0..2", {"LEFT_PUPIL_DIAMETER_MODE", "RIGHT_PUPIL_DIAMETER_MODE"}, 0, 2, {}, 2.0f, true},
        {"blocker kind", {"NMBTYPE"}, 0, 2, {}, 2.0f, true},
        {"two-member setting", {"WEDGE", "MSPO2_PROBE", "MNIBP_PROBE", "ICP_CATHETER_DEPTH"}, 0, 1, {}, 1.0f, true},
        {"pump model", {"VAD_TYPE"}, 0, 3, {}, 2.0f, true},
        {"cannulation or catheter tip code", {"VAD_POSITION", "ARTERIAL_CATHETER_DEPTH", "CVP_CATHETER_DEPTH",
                                              "PA_CATHETER_DEPTH"}, 0, 8, {40.0f, 4.5f}, 4.0f, true},
        {"CTG probe", {"FHR_PROBE", "MHR_PROBE", "UA_PROBE"}, 0, 2, {}, 1.0f, true},
        {"report interval code", {"VITAL_FREQUENCY_MNIBP", "VITAL_FREQUENCY_MSPO2"}, 0, 9, {10.0f}, 5.0f, true},
        {"delivery type", {"DELIVERY_TYPE"}, 0, 5, {}, 4.0f, true},
        {"newborn sound class", {"NEONATE_SOUNDS"}, 0, 3, {}, 3.0f, true},
        {"fetal state or deceleration shape", {"FETALSTATE", "VDSHAPE"}, 0, 2, {}, 1.0f, true},
        {"pericardial fluid (ml)", {"TAMPONADE"}, 0, 100, {-0.5f}, 50.0f},
        {"venous compression (mmHg)", {"SUPINE_HYPO"}, 0, 100, {-0.5f}, 20.0f},
        {"factor (a tenth to ten times)", {"AORTIC_VALVE_RES_FACTOR", "MITRAL_VALVE_RES_FACTOR", "HR_FACTOR",
                                           "SVR_FACTOR", "PVR_FACTOR", "UV_FACTOR", "RR_FACTOR", "VT_FACTOR",
                                           "CO2_PRODUCTION_FACTOR", "UCFACTOR", "GAUTfactor", "ODFACTOR_F"},
         0.1f, 10, {0.0f, 0.05f, 11.0f, 100.0f}, 1.0f},
        {"factor in percent", {"UA_NOISE_FACTOR_HEIGHT", "UA_TUA_AMPLITUDE_FACTOR"}, 10, 1000, {0.0f, 5.0f}, 100.0f},
        {"fraction of the tidal volume", {"NMBVT_FACTOR"}, 0, 1, {1.5f}, 0.5f},
        {"ECG (the model's units)", {"ECG_I", "ECG_II", "ECG_III", "ECG_V1", "ECG_AVR", "ECG_RA"}, -1000, 1000, {1.0e4f}, -62.0f},
        {"pleth (% of full scale)", {"PLETH"}, 0, 100, {101.0f, -1.0f}, 50.0f},
        {"left ventricular pressure (mmHg)", {"EXT_LVP", "EXT_LVP1", "EXT_LVP7"}, -100, 1000, {1001.0f}, 494.0f},
        {"uterine bleeding level (the model drops the fraction)", {"UBLFACTOR"}, 0, 4, {-1.0f, 4.5f, 5.0f}, 2.9f},
        {"patient creator (an id)", {"PATIENT_CREATOR"}, 0, 16777215.0f, {-1.0f, 2.5f, 1.0e9f}, 4711.0f},
        {"CTG sample (one byte)", {"CTG_FHR", "CTG_MHR"}, 0, 255, {256.0f, 120.5f}, 140.0f},
    };
    for (const auto& c : classes) {
        for (const char* name : c.names) {
            SCOPED_TRACE(std::string(c.what) + " " + name);
            VariableRange r{};
            ASSERT_TRUE(findVariableRange(name, &r));
            ASSERT_GE(writtenIdentifier(name), 0) << "no identifier's";
            EXPECT_FALSE(getIdentifierRange(writtenIdentifier(name))->envelope);
            EXPECT_EQ(r.min, c.min);
            EXPECT_EQ(r.max, c.max);
            std::vector<float> refused = c.refused;
            refused.insert(refused.end(), {c.min - 1.0f, c.max + 1.0f, 1.0e30f, -1.0e30f, kNaN, kInf});
            for (float v : refused) EXPECT_FALSE(isVariableValueInRange(r, v)) << v;
            for (float v : {c.min, c.max, c.taken}) EXPECT_TRUE(isVariableValueInRange(r, v)) << v;
            if (!c.members) continue;
            // An enumeration: each member taken, the half step above each refused, at the variable
            // table's door and at the physiology's own.
            EXPECT_TRUE(r.whole);
            for (float m = c.min; m <= c.max; m += 1.0f) {
                EXPECT_TRUE(isVariableValueInRange(r, m)) << m;
                EXPECT_FALSE(isVariableValueInRange(r, m + 0.5f)) << m + 0.5f;
                EXPECT_TRUE(isIdentifierValueInRange(writtenIdentifier(name), m)) << m;
                EXPECT_FALSE(isIdentifierValueInRange(writtenIdentifier(name), m + 0.5f)) << m + 0.5f;
            }
        }
    }
}
