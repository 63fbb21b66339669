// Every value the models compute is bounded by the domain of what it is (a pressure, a flow, a
// volume, a power, a resistance, an index...): a value of such a class never keeps the bare
// magnitude bound, and a domain is only a domain where the models apply it (floats). Then a whole
// patient driven with an extreme but accepted set of values keeps every value it computes within
// its domain.
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVAArray.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "PhysiologyRanges.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace com_kelmo::model;

namespace {

constexpr float kMagnitude = 1.0e6f;  // the bound of a computed value no class bounds

// What the models of the standard adult and the maternal-fetal patient compute: each output's
// and state's identifier, with whether some model holds it as an integer or a switch.
struct Computed {
    std::string name;
    bool integer = false;
    bool floating = false;
};

std::map<int32_t, Computed> computedByModels() {
    std::map<int32_t, Computed> out;
    const ModelCatalog catalog = *getPhysiologyModelCatalog();
    for (int32_t type : {0, 3}) {
        PatientPhysiology* p = createPatientWithDefaults(type);
        if (p == nullptr) continue;
        auto* engine = new ModelEngine(p, &catalog);
        p->engine = engine;  // released with the patient
        engine->buildModels();
        for (BaseModel* m : engine->getModels()) {
            for (ModelDataGroup* group : {m->getOutputData(), m->getStateData()}) {
                if (group == nullptr) continue;
                std::vector<ModelData*> variables;
                group->listData(&variables);
                for (ModelData* v : variables) {
                    const DataIdentifier* row = findPatientIdentifierByName(type, v->getName());
                    if (row == nullptr) continue;
                    Computed& c = out[row->index];
                    c.name = row->name;
                    const ModelValueKind kind = v->valueRef().kind;
                    c.integer = c.integer || kind == ModelValueKind::Int || kind == ModelValueKind::Bool;
                    c.floating = c.floating || kind == ModelValueKind::Float;
                }
            }
        }
        destroyPatient(p);
    }
    return out;
}

bool boundedByMagnitudeOnly(const IdentifierRange* r) {
    return r->domainMin == -kMagnitude && r->domainMax == kMagnitude;
}

// The floats the models compute that keep the bare magnitude bound, each for a reason: none is a
// quantity of a class with a domain of its own (pressures, flows, volumes, rates, periods,
// temperatures, contents, powers, resistances, indices have theirs).
struct Exemption {
    const char* why;
    std::vector<const char*> names;
};
// clang-format off
const Exemption kMagnitudeOnly[] = {
    {"signals in a model's own units: the ECG leads and electrodes and their filters, the pleth "
     "waves (their -500 \"no signal\" a marker)",
     {"ECGLA", "ECGRA", "ECGLL", "ECGC", "ECGI", "ECGII", "ECGIII", "ECGV1", "ECGV2", "ECGV3", "ECGV4", "ECGV5",
      "ECGV6", "ECGAVL", "ECGAVR", "ECGAVF", "LPF0", "LPF1", "PLETH", "PLETHLINE"}},
    {"the beat source's timing (periods, segments and a premature beat's chance in its own "
     "counting, which its pacing and rhythms set)",
     {"ABEATPERIOD", "VBEATPERIOD", "PVCPROBABILITY", "ABEATPERIOD_S", "ABEATSEGMENT", "AVBEATPERIOD",
      "AVBEATSEGMENT", "VBEATPERIOD_S", "VBEATSEGMENT"}},
    {"the breath's period and the time since the breath began: RRATE paces the execution group "
     "the breathing runs in, and both grow without a breath (apnoea); cutting them would change "
     "the group's pacing",
     {"RRATE", "TR"}},
    {"the airways' gas flows: the lung integrates its volumes from them, and a compression at ten "
     "times its efficacy over a resting bronchus drives 270,000 ml/s; a narrower bound would "
     "change the lung's volumes",
     {"FAL", "FAR", "FESBL", "FESBR"}},
    {"the hardware lung's mass flow set points and the vaporiser's agent, the analyser's total "
     "agent: what the hardware is told, in its own units",
     {"MFCO2", "MFCCO2", "MFCN2", "MFCN2O", "MFCISO", "MFCSEVO", "MFCENFL", "MFCHALO", "SPRAA", "PAAATOTAL"}},
    {"the left ventricle's elastance estimates: LVP / max(0.1, LVV - VLVU), -1 before the first "
     "beat; a ventricle emptied to its unstressed volume divides by 0.1",
     {"EXT_ELVMINCONT", "EXT_ELVMAXCONT"}},
    {"the fluid administrations' volumes still to give (an instructor's bolus, counted down with "
     "its DUR* clock) and the circulation's volume adjustments",
     {"VOLCRYSTALI", "VOLCOLI", "VOLBL", "VOLFL", "VOLPRBCI", "VOLWBI", "ADJUSTVL", "ADJUSTPL"}},
    {"the drug-effect models' effectors and the neuromuscular block (factors, fractions, percent "
     "their own models clamp), the mitral regurgitation's fraction",
     {"DVE", "TidalVolOverFreq", "CONT", "SART", "PART", "VTF", "BLOCKADE", "MITRALREGURGE"}},
    {"the pupils' diameters the neurology sets (mm), 0 when it does not",
     {"EYESPDL", "EYESPDR"}},
    {"the fetal autonomic control's effectors and working values (its elastances and resistances "
     "are the control's outputs, limited by its own gains) and the heart-rate patterns' "
     "accelerations and decelerations",
     {"ELVMAX_F", "ERVMAX_F", "RLBIN_F", "RUBIN_F", "RMYOIN_F", "RBRIN_F", "FC", "TETATS", "TETATV", "TETACONT",
      "TETARLBIN", "TETARUBIN", "TETAIVC", "TETASVC", "XBR", "XMYO", "ACCEL_S", "ACCELAMP_S", "ACCELDUR_S",
      "ACCELPER_S", "ACCELAMP2_S", "ACCELDUR2_S", "ACCELPER2_S", "EDECEL_S", "EDECLW_S", "LDAMP_S", "LDECEL_S",
      "LDINIT_S", "VDAMP_S", "VDECEL_S", "BASECONT_F", "MII"}},
    {"labour's times (minutes and seconds of the contraction drawn), frequencies and time "
     "constants, and the instructor's contraction entries as the labour model publishes them (the "
     "drawn amplitude, the starting amplitude and resting tone in mmHg: drawn within their entry "
     "ranges, never a pressure the body computes; its computed amplitudes and tones are pressures)",
     {"CAMPL_F", "LA_IRT", "LA_IAMP", "CSTART_F", "CPEAK_F", "CEND_F", "LA_IFRE", "LA_IDUR", "FRET_S", "DURT_S", "FRETN_S", "TAUN_S", "FREN_S",
      "DURN_S", "T1_S", "T2_S", "T3_S"}},
    {"the intracranial model's activations and onsets, the CTG's timing and loss ratio, the "
     "haemodynamics' beat sync, the venous CO2 shift's state",
     {"XAUT_S", "XCO2_S", "HBF_S", "ELEV_ONSET_START_S", "ELEV_DELTA_S", "MHRPREVIOUSMHP_S",
      "MHRCOINCIDENCEPREVIOUSMHP_S", "NODATAFHRDURATION_S", "NODATAFHRLOSSRATIO_S", "H_HRSYNC_S",
      "PVPCO2SHIFT_S"}},
};
// clang-format on

class ComputedDomains : public ::testing::Test {
protected:
    static void SetUpTestSuite() { modeltest::initLibraryOnce(); }
    void SetUp() override {
        setUcvBeatSourceFunctions(nullptr);
        // The program installs the physiology's models at its start; a patient's engine is built
        // from them.
        previous = getModelCatalog();
        installPhysiologyModelCatalog();
    }
    void TearDown() override {
        setModelCatalog(previous);
        setUcvBeatSourceFunctions(nullptr);
    }
    const ModelCatalog* previous = nullptr;
};

}  // namespace

// From the models' own outputs and states: a float no class bounds is listed above with its
// reason, and the list names nothing else; an integer or switch a model holds has no domain
// narrower than the magnitude (the models apply domains to floats only, so one would never be
// applied: the monitor's pressures held as integers showed 1623 mmHg). Then the classes by name:
// the monitor's pressures, the power, the index, the airways' resistances, the ischaemia index.
TEST_F(ComputedDomains, EveryComputedQuantityHasItsClassDomainOrAListedReason) {
    const std::map<int32_t, Computed> computed = computedByModels();
    ASSERT_GT(computed.size(), 500u);
    std::map<std::string, const char*> exempt;
    for (const Exemption& e : kMagnitudeOnly) {
        for (const char* name : e.names) exempt[name] = e.why;
    }
    std::set<std::string> floatsOnMagnitude;
    for (const auto& [index, c] : computed) {
        const IdentifierRange* r = getIdentifierRange(index);
        ASSERT_NE(r, nullptr) << c.name;
        if (r->clock) continue;
        if (c.integer) {
            EXPECT_TRUE(boundedByMagnitudeOnly(r) && !c.floating)
                << c.name << " is held as an integer by a model, where its domain " << r->domainMin << ".."
                << r->domainMax << " is never applied";
            continue;
        }
        if (!boundedByMagnitudeOnly(r)) continue;
        floatsOnMagnitude.insert(c.name);
        EXPECT_EQ(exempt.count(c.name), 1u) << c.name << " keeps the magnitude bound " << r->domainMin << ".."
                                            << r->domainMax << " (range " << r->min << ".." << r->max
                                            << ") without a class or a listed reason";
    }
    for (const auto& [name, why] : exempt) {
        EXPECT_EQ(floatsOnMagnitude.count(name), 1u) << name << " is listed (" << why
                                                     << ") but is no float on the magnitude bound";
    }

    const struct {
        int32_t index;
        float low, high;
    } classes[] = {
        {idx::SPAPPM, -100.0f, 400.0f},  {idx::DPAPPM, -100.0f, 400.0f},  {idx::SBPPM, -100.0f, 400.0f},
        {idx::DBPPM, -100.0f, 400.0f},   {idx::MAPPM, -100.0f, 400.0f},   {idx::CVPAMP, -100.0f, 400.0f},
        {idx::DABP, -100.0f, 1000.0f},   {idx::PPISTONL, -1000.0f, 1000.0f},
        {idx::CPO, 60.0f * -100.0f / 451.0f, 60.0f * 400.0f / 451.0f},
        {idx::CI, 0.0f, 300.0f},         {idx::RBLEFF, 0.0f, 4.0e6f},     {idx::RBREFF, 0.0f, 4.0e6f},
        {idx::RUAEFF, 0.0f, 20000.0f},     {idx::CII, 0.0f, 1.0e6f},        {idx::CII_S, 0.0f, 1.0e6f},
        {idx::VCWL, 0.0f, 20000.0f},     {idx::VUV, 0.0f, 20000.0f},      {idx::UBLM, -2000.0f, 2000.0f},
        {idx::VBEATRATE, -1000.0f, 1000.0f},
    };
    for (const auto& k : classes) {
        const IdentifierRange* r = getIdentifierRange(k.index);
        ASSERT_NE(r, nullptr) << k.index;
        SCOPED_TRACE(getPatientIdentifier(0, k.index)->name);
        EXPECT_EQ(r->domainMin, k.low);
        EXPECT_EQ(r->domainMax, k.high);
        EXPECT_LE(r->domainMin, r->min);
        EXPECT_GE(r->domainMax, r->max);
    }
    // A closed bronchus at the largest resistance an instructor may set is what the lung computes:
    // its range and domain hold it, so neither an override nor a bookmark of it is refused.
    const IdentifierRange* rbl = getIdentifierRange(idx::RBL);
    EXPECT_GE(getIdentifierRange(idx::RBLEFF)->max, 1.0e8f * rbl->max);
    EXPECT_GE(getIdentifierRange(idx::RBLEFF)->domainMax, 1.0e8f * rbl->max);
    // The cardiac index's "no body size" passes its domain.
    EXPECT_EQ(getIdentifierRange(idx::CI)->marker, -999.0f);
}

namespace {

struct PatientDeleter {
    void operator()(PatientPhysiology* p) const { destroyPatient(p); }
};
using PatientPtr = std::unique_ptr<PatientPhysiology, PatientDeleter>;

PatientPtr openAdult() {
    orvaSrand(0);
    ORVAArray values{};
    if (initORVAArrayOf<ProfileVariable>(&values, 1, 1) != 0) return nullptr;
    ProfileVariable weight{};
    std::strcpy(weight.name, "PATIENT_WEIGHT");
    weight.value = 70.0f;
    values.insert(&values, -1, &weight);
    PatientPtr p(createPatientFromValues(0, &values));
    freeORVAArray(&values);
    if (p == nullptr) return nullptr;
    if (createModelEngine(p.get(), nullptr) != 0 || p->engine->getModels().empty()) return nullptr;
    p->engine->initializeAllModels();
    return p;
}

}  // namespace

// A standard adult given, at once, every value an instructor may move gradually at 75 % of its
// range (accepted, each one; together an extreme no body meets: the circulation pinned at its
// pressures' edge). After half a minute every value a model computes lies within its domain or is
// its "no value" marker, integers included, and what was brought back was said.
TEST_F(ComputedDomains, AnExtremeAcceptedInputSetLeavesEveryComputedValueWithinItsDomain) {
    LogCapture log;
    PatientPtr p = openAdult();
    ASSERT_NE(p, nullptr);
    int written = 0;
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        const DataIdentifier* row = getPatientIdentifier(0, i);
        if (row == nullptr || row->binding == nullptr) continue;  // only what a writer reaches
        VariableRange range{};
        if (!findVariableRange(row->binding->name, &range) || !range.ramps) continue;
        float v = range.min + 0.75f * (range.max - range.min);
        if (range.whole) v = std::round(v);  // an enumeration a scenario steps through: a member
        uint32_t code = getIdentifierBlockCode(i);
        int32_t flag = CHANGE_FORCED;
        ValueBatch batch{1, &code, nullptr, &v, &flag};
        if (writePatientValuesAllBlocks(p.get(), &batch) == 0) ++written;
    }
    ASSERT_GT(written, 250);
    const std::map<int32_t, Computed> computed = computedByModels();
    for (int t = 0; t < 2500; ++t) p->engine->runTick();  // 30 s
    int outside = 0;
    for (const auto& [index, c] : computed) {
        const IdentifierRange* r = getIdentifierRange(index);
        if (getPatientIdentifier(0, index) == nullptr || r->clock) continue;
        const float v = loadPatientValue(p->model.value[index]);
        if (isIdentifierMarker(r, v)) continue;
        const bool within = v >= r->domainMin && v <= r->domainMax;
        if (!within) ++outside;
        EXPECT_TRUE(within) << c.name << " " << v << " outside its domain " << r->domainMin << ".." << r->domainMax;
    }
    EXPECT_EQ(outside, 0);
    // What the body's quantities can be, whatever the domains say: the monitor's pressures at most
    // the pressures' 400 mmHg, the cardiac power at most the largest output (60 l/min) at that
    // pressure, the cardiac index never below 0 (or its "no body size").
    const auto value = [&p](int32_t i) { return loadPatientValue(p->model.value[i]); };
    for (int32_t i : {idx::SBPPM, idx::DBPPM, idx::SPAPPM, idx::DPAPPM, idx::MAPPM}) {
        EXPECT_LE(value(i), 400.0f) << getPatientIdentifier(0, i)->name;
    }
    EXPECT_LE(value(idx::CPO), 60.0f * 400.0f / 451.0f);
    EXPECT_TRUE(value(idx::CI) >= 0.0f || value(idx::CI) == -999.0f) << value(idx::CI);
    // The circulation was pinned at its pressures' edge: brought back, and said.
    EXPECT_GE(log.count("outside its domain"), 1);
}
