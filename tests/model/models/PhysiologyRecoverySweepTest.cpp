// Recovery from every value an instructor can enter. The patients are the development data's
// resting adult (profile 6, a standard adult) and resting mother at term (profile 7, a
// maternal-fetal patient), built as the program opens a profile: its values, the model engine, its
// reflex-control rows. Each identifier is put at each edge of its accepted range, and at each of
// the range sweep's values (0, +-1e3, +-1e4) that the range accepts, for 60 simulated seconds,
// then given back its original value. Ten simulated minutes later the patient must be back
// within the bands of an undisturbed patient at the same time: HR, MAP, SaO2, PaO2, PaCO2 and
// pH (the mother's too), the accumulated fluid balance and the intracranial pressure, and for the
// mother the fetal heart rate (its baseline), umbilical arterial pH and PO2. Three minutes later
// it must be on its way back: within twice the band (four times for the fetus), or nearer the
// undisturbed patient than when the value was given back. Every identifier is taken, none
// sampled. A vital one case leaves slower than ten minutes by a law of the body is named, with
// its reason, in kSlowerBack, and must still be moving back. A loss of blood is recovered from by
// giving the volume back, not within ten minutes untreated: after the minute of an input named,
// with its reason, in kReplacedAfterLoss, the volume it took is given back as whole blood, and
// the patient is then judged by the same bands.
//
// The models' own values are judged before the patient's block clamps them: no model may have had
// a value repaired (not finite, or outside its domain) while the case ran; the block, which holds
// only repaired values, could not tell. The only exception is named, with its reason, in
// kToleratedWhileImposed: an imposed value that by its own definition puts one model's value past
// its domain, for the minute it is imposed; after it is given back nothing is tolerated.
//
// The engine is stepped directly (no real time). A case whose 60 s at the edge left every other
// value of the patient's model block bit for bit as the undisturbed patient's at the moment the
// value is given back (no model of the type reads it) cannot be told from the undisturbed patient
// once it is back, and is not run on. The cases are split over shards by identifier so ctest
// runs them side by side; sanitizer builds, many times slower, skip the sweep (named in
// tests/allowed-skips.txt).
#include "IdentifierIndex.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVAArray.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace physiology_recovery_sweep_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLAMAR_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define PELLAMAR_SANITIZED_BUILD 1
#endif
#endif

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerMinute = 5000;  // ticks of 12 ms
constexpr int kShards = 16;
constexpr size_t kReflexValues = 57;  // the reflex-control identifiers 744..800

const char* nameOf(int32_t type, int32_t index) {
    const DataIdentifier* row = getPatientIdentifier(type, index);
    return row->binding != nullptr ? row->binding->name : row->name;
}

ProfileVariable profileEntry(const char* name, float value, int32_t flag) {
    ProfileVariable v{};
    std::memcpy(v.name, name, std::min(std::strlen(name), sizeof v.name - 1));
    v.value = value;
    v.changeFlag = flag;
    return v;
}

struct PatientDeleter {
    void operator()(PatientPhysiology* p) const { destroyPatient(p); }
};
using PatientPtr = std::unique_ptr<PatientPhysiology, PatientDeleter>;

// A profile of the development data (db/fixtures.sql) as the program loads it: the patient type
// (the database's type mapped to the model's), its values, and its reflex-control rows {kind, p2,
// .., p12}.
struct Profile {
    int32_t id;
    const char* name;
    int32_t type;
    float weight;
    float rows[6][12];
};

const Profile kProfiles[] = {
    {6, "RestingAdult", 0, 70.0f,
     {{2, 0, 0, 0, 20, 0, 1, 0.4f, 500, 0, 0, 0},
      {3, 0, 0, 0, 72, 13.8f, 12.3f, 1.47f, 2190, 5500, 45.45f, 0},
      {4, 0, 0, 0, 180, 20, 40, 5, 5000, 80000, 1000, 100},
      {5, 72.15f, 92.15f, 112.15f, -1.9f, -0.038f, -0.15f, 0, 28, 0, 0, 0},
      {6, 20, 100, 100, -0.5f, 0, 0, 0, 0, -840, 0, 0},
      {7, 20, 40, 70, 0, 0, 0, 0, 0, 1680, 0, 0}}},
    {7, "RestingMother", 3, 70.0f,
     {{2, 0, 0, 0, 20, 0, 1, 0.4f, 500, 0, 0, 0},
      {3, 0, 0, 0, 88, 13.8f, 9.0f, 1.47f, 2190, 10200, 45.33f, 0},
      {4, 0, 0, 0, 180, 20, 40, 5, 5000, 80000, 1000, 100},
      {5, 65, 85, 105, -1.9f, -0.038f, -0.15f, 0, 28, 0, 0, 0},
      {6, 20, 100, 100, -0.5f, 0, 0, 0, 0, -840, 0, 0},
      {7, 20, 30, 70, 0, 0, 0, 0, 0, 1680, 0, 0}}},
};

// The 57 reflex-control values of a profile's rows, in the order the database layer's loader
// puts them (kinds 3, then 5..7 by parameter, then 2 and 4; value columns p5, p6, p7, p9, p8, p10,
// p11, p12, the 8th and 9th swapped; the groups' set point p3, minimum p2, maximum p4).
std::vector<float> reflexValuesOf(const Profile& profile) {
    static const int kValueColumns[8] = {5, 6, 7, 9, 8, 10, 11, 12};
    float kind2[8] = {}, kind3[8] = {}, kind4[8] = {}, group[11][3] = {};
    for (const auto& row : profile.rows) {
        auto column = [&row](int k) { return row[k - 1]; };  // row[0] is the kind, row[k - 1] p<k>
        const int kind = static_cast<int>(row[0]);
        if (kind >= 5 && kind <= 7) {
            const int j = kind - 5;
            for (int e = 0; e < 8; ++e) group[e][j] = column(kValueColumns[e]);
            group[8][j] = column(3);
            group[9][j] = column(2);
            group[10][j] = column(4);
            continue;
        }
        float* target = kind == 2 ? kind2 : kind == 3 ? kind3 : kind4;
        for (int e = 0; e < 8; ++e) target[e] = column(kValueColumns[e]);
    }
    std::vector<float> values(kind3, kind3 + 8);
    for (const auto& parameter : group) values.insert(values.end(), parameter, parameter + 3);
    values.insert(values.end(), kind2, kind2 + 8);
    values.insert(values.end(), kind4, kind4 + 8);
    return values;
}

// The profile's patient as the program opens it (its values, the engine, the reflex rows; the
// drug list of profile 7 needs the drug manager and is left out: no drug is given here), then its
// models initialised as its start does; the random source reset so that every case and the
// undisturbed patient draw the same numbers.
PatientPtr openPatient(const Profile& profile) {
    orvaSrand(0);
    ORVAArray values{};
    if (initORVAArrayOf<ProfileVariable>(&values, 1, 1) != 0) return nullptr;
    ProfileVariable weight = profileEntry("PATIENT_WEIGHT", profile.weight, 0);
    values.insert(&values, -1, &weight);
    PatientPtr p(createPatientFromValues(profile.type, &values));
    freeORVAArray(&values);
    if (p == nullptr) return nullptr;
    if (createModelEngine(p.get(), nullptr) != 0 || p->engine->getModels().empty()) return nullptr;
    const std::vector<float> reflex = reflexValuesOf(profile);
    if (reflex.size() != kReflexValues || setPatientReflexParameters(p.get(), reflex.data()) != 0)
        return nullptr;
    p->engine->initializeAllModels();
    return p;
}

// The values the models' repairs changed so far (every model of the patient's engine); the
// models that made them, for a failure's message.
uint64_t repairsOf(const PatientPhysiology* p, std::string* which = nullptr, const char* except = nullptr) {
    uint64_t n = 0;
    for (const BaseModel* m : p->engine->getModels()) {
        if (except != nullptr && std::strcmp(const_cast<BaseModel*>(m)->getName(), except) == 0) continue;
        const uint64_t own = m->getRepairedValueCount();
        n += own;
        if (own != 0 && which != nullptr) *which += std::string(const_cast<BaseModel*>(m)->getName()) + " " + std::to_string(own) + " ";
    }
    return n;
}

// The identifiers whose imposed value itself puts one model's value outside its domain, by the
// value's definition, for as long as it is imposed: that model's repairs are not counted during
// the minute at the edge (every other model's are). Ten minutes after the value is given back no
// model may repair anything, these included, and the patient must be back.
struct ToleratedWhileImposed {
    const char* identifier;
    const char* model;
    const char* why;
};
const ToleratedWhileImposed kToleratedWhileImposed[] = {
    {"PHSHIFT", "DRG", "pH is the buffer line plus the shift: +1 puts it at 8.44, past the 8.0 a blood can have"},
};

const char* toleratedModelOf(const char* identifier) {
    for (const ToleratedWhileImposed& t : kToleratedWhileImposed) {
        if (std::strcmp(t.identifier, identifier) == 0) return t.model;
    }
    return nullptr;
}

// A vital that one case leaves outside its band ten minutes after by a law of the body, not a
// fault: at ten minutes it must lie within twice its band and be nearer the undisturbed patient
// than at three minutes (moving back; a vital stuck or moving away still fails). Only when the
// identifier was imposed above its value at rest; every other case of it keeps the band.
struct SlowerBack {
    int32_t identifier;
    int32_t vital;
    const char* why;
};
const SlowerBack kSlowerBack[] = {
    {idx::PACO2, idx::PAPO2,
     "a minute at an alveolar CO2 of 250 mmHg loads the body's CO2 stores (muscle and fat tissue "
     "CO2 +6..8 mmHg); they unload over tens of minutes, and the excess CO2 output keeps the "
     "alveolar ventilation about 40 % above rest at a PaCO2 within 2 mmHg of rest, so with the O2 "
     "uptake unchanged the alveolar and arterial O2 sit higher (PaO2 135 against 102 three minutes "
     "after, 115 at ten, 106 at 37): a raised PaO2 on air, no hypoxaemia"},
};

const SlowerBack* slowerBackOf(int32_t identifier, bool above) {
    for (const SlowerBack& s : kSlowerBack) {
        if (above && s.identifier == identifier) return &s;
    }
    return nullptr;
}

// An input that takes blood out of the patient. A body does not make good a large loss of volume
// untreated within ten minutes (the fluid shifts from the tissues and the kidneys' saving take
// hours); it is treated by replacing the volume. After such an input's minute, as the value is
// given back, the volume it took is measured from the patient's own fluid balance (its fall over
// the minute beyond the undisturbed patient's) and given back as whole blood over kReplaceOverMs,
// as the fluids command gives it. Every other check stays: the bands three and ten minutes after,
// no model's value repaired; the fluid balance since the value was back must have risen by what
// was given, and otherwise moved as the undisturbed patient's did.
struct ReplacedAfterLoss {
    const char* identifier;
    const char* why;
};
const ReplacedAfterLoss kReplacedAfterLoss[] = {
    {"UBLFACTOR",
     "the uterine bleeding's level 4 bleeds all of the placental inflow, about 15 ml/s at term (861 ml "
     "in its minute): untreated, ten minutes after it the mother's heart rate was 117 against 92 and "
     "her MAP 77 against 89 mmHg, a haemorrhage that is treated by transfusion"},
};
constexpr float kReplaceOverMs = 120000.0f;  // two minutes

bool replacedAfterLoss(const char* identifier) {
    for (const ReplacedAfterLoss& r : kReplacedAfterLoss) {
        if (std::strcmp(r.identifier, identifier) == 0) return true;
    }
    return false;
}

int writeOne(PatientPhysiology* p, int32_t index, float v, int32_t flag) {
    uint32_t code = getIdentifierBlockCode(index);
    ValueBatch batch{1, &code, nullptr, &v, &flag};
    return writePatientValuesAllBlocks(p, &batch);
}

void run(PatientPhysiology* p, int ticks) {
    for (int t = 0; t < ticks; ++t) p->engine->runTick();
}

float valueOf(const PatientPhysiology* p, int32_t index) { return loadPatientValue(p->exchange.value[index]); }

// A vital sign and how far from the undisturbed patient's value it may lie.
struct Vital {
    int32_t index;
    const char* what;
    float relative;  // of the undisturbed value
    float absolute;
    // Judged by its change since the value was given back, not by its value: an accumulated
    // quantity keeps what the disturbance added or took (fluid given stays given).
    bool sinceRestore = false;
    // The band three minutes after, as a multiple of the band: twice, or four times for the
    // fetus, who sees what the mother's value did only through the placenta, a minute or more
    // late (its worst pH and PO2 come after the mother's value is back).
    float threeMinuteWiden = 2.0f;
};

std::vector<Vital> vitalsOf(int32_t type) {
    std::vector<Vital> v = {
        {idx::HR, "HR", 0.10f, 0.0f},          {idx::MAP, "MAP", 0.10f, 0.0f},
        {idx::SAO2, "SaO2", 0.0f, 2.0f},       {idx::PAPCO2, "PaCO2", 0.10f, 0.0f},
        {idx::PH, "pH", 0.0f, 0.05f},
        // PaO2 (mmHg; the mother's own for profile 7): SaO2 sits on the flat top of the
        // dissociation curve at rest, and its +-2 % hides any PaO2 from about 80 mmHg to several
        // hundred. A healthy adult breathing air lies within 80..100 mmHg (about 102 here), and
        // repeated samples of one resting adult differ by up to 5..10 mmHg: +-10 % of the
        // undisturbed value (about +-10 mmHg) accepts that and still fails hypoxaemia (below 80)
        // and an O2 left raised after the inspired O2 is back.
        {idx::PAPO2, "PaO2", 0.10f, 0.0f},
        // The fluid balance (ml): once the value is back, it moves as an undisturbed patient's does
        // (no infusion or loss left running, no volume left over that the kidneys go on shedding
        // beyond the band).
        {idx::ACCU_FLUID_BALANCE, "fluid balance since the value was back", 0.10f, 100.0f, true},
        // ICP (mmHg): the cerebrospinal fluid a disturbance moved is formed again or absorbed over
        // tens of minutes (formation about 0.35 ml/min), so ten minutes after a one-minute change
        // the pressure may still sit at a new equilibrium that is not a fault. A clinician accepts
        // a resting ICP anywhere in the normal adult range, about 5..15 mmHg: the band is +-5 mmHg
        // about the undisturbed value (9..9.5), which still fails intracranial hypertension (> 15)
        // and a pressure near 0.
        {idx::INTRACRANIALP, "ICP", 0.0f, 5.0f},
    };
    if (type == 3) {
        // The fetal rate as its baseline: one beat's rate may fall inside an acceleration.
        v.push_back({idx::FHR_BASELINE, "fetal HR", 0.10f, 0.0f});
        v.push_back({idx::PHAD_F, "fetal pH", 0.0f, 0.05f, false, 4.0f});
        v.push_back({idx::PADO2_F, "fetal PO2", 0.10f, 0.0f, false, 4.0f});
    }
    return v;
}

std::vector<float> modelBlock(const PatientPhysiology* p) {
    std::vector<float> out(PATIENT_VALUE_COUNT);
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) out[i] = loadPatientValue(p->model.value[i]);
    return out;
}

// Whether every value but the written identifier's is bit for bit the same.
bool sameBitsBut(const std::vector<float>& a, const std::vector<float>& b, int32_t written) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (static_cast<int32_t>(i) != written && std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

// The undisturbed patient of a profile: its model block when the value would be given back
// (60 s), its values three minutes later and at the end of a case (11 minutes), and the repairs
// its own models needed meanwhile (none for a resting patient).
struct Reference {
    std::vector<float> atRestore;
    std::vector<float> exchangeAtRestore;
    std::vector<float> atThree;
    std::vector<float> atEnd;
    uint64_t repairs = 0;
    std::string repaired;
};

std::vector<float> exchangeBlock(const PatientPhysiology* p) {
    std::vector<float> out(PATIENT_VALUE_COUNT);
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) out[i] = valueOf(p, i);
    return out;
}

const Reference& referenceOf(size_t profile) {
    static Reference refs[std::size(kProfiles)];
    static bool made[std::size(kProfiles)] = {};
    if (!made[profile]) {
        PatientPtr p = openPatient(kProfiles[profile]);
        if (p != nullptr) {
            run(p.get(), kTicksPerMinute);
            refs[profile].atRestore = modelBlock(p.get());
            refs[profile].exchangeAtRestore = exchangeBlock(p.get());
            run(p.get(), 3 * kTicksPerMinute);
            refs[profile].atThree = exchangeBlock(p.get());
            run(p.get(), 7 * kTicksPerMinute);
            refs[profile].atEnd = exchangeBlock(p.get());
            refs[profile].repairs = repairsOf(p.get(), &refs[profile].repaired);
        }
        made[profile] = true;
    }
    return refs[profile];
}

// The values a case puts an identifier at: the edges of its range, and the range sweep's values
// that the range accepts (those it refuses leave the patient as it was: the range sweep shows it).
std::vector<float> caseValuesOf(int32_t index) {
    const IdentifierRange* r = getIdentifierRange(index);
    std::vector<float> values = {r->min, r->max};
    for (float v : {0.0f, 1.0e3f, -1.0e3f, 1.0e4f, -1.0e4f}) {
        if (v >= r->min && v <= r->max && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
    }
    return values;
}

class PhysiologyRecoverySweep : public ::testing::TestWithParam<std::tuple<size_t, int32_t>> {
protected:
    static void SetUpTestSuite() { modeltest::initLibraryOnce(); }
    void SetUp() override {
#ifdef PELLAMAR_SANITIZED_BUILD
        GTEST_SKIP() << "the recovery sweep runs in the release build only";
#endif
        setUcvBeatSourceFunctions(nullptr);
        // The program installs the physiology's models at its start; a profile's engine is built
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

TEST_P(PhysiologyRecoverySweep, EveryIdentifierAtEachEdgeOfItsRangeRecovers) {
    const auto [profileIndex, shard] = GetParam();
    const Profile& profile = kProfiles[profileIndex];
    const int32_t type = profile.type;
    const auto started = std::chrono::steady_clock::now();
    const Reference& ref = referenceOf(profileIndex);
    ASSERT_EQ(ref.atEnd.size(), static_cast<size_t>(PATIENT_VALUE_COUNT)) << "profile " << profile.id << " did not open";
    EXPECT_EQ(ref.repairs, 0u) << "the undisturbed patient's models left their domains: " << ref.repaired;
    const std::vector<Vital> vitals = vitalsOf(type);

    std::vector<int32_t> ids;
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        if (getPatientIdentifier(type, i) != nullptr) ids.push_back(i);
    }
    // Ten minutes after: within the band. Three minutes after (on its way back, onWay): within
    // twice the band, or nearer the undisturbed patient than when the value was given back (the
    // body's CO2 stores, the fetus behind its placenta, the CSF and a windowed baseline take
    // longer than three minutes after a minute at an edge; moving away from rest still fails).
    // An intracranial volume (HBF_VOLUME) is given once and stays given, as fluid does: its ICP
    // must be moving back (nearer rest at ten minutes than at three) and within 0..20 mmHg, the
    // threshold of treatment, at ten minutes.
    auto expectBack = [&](const PatientPhysiology* p, const std::vector<float>& backAt, const std::vector<float>& rest,
                          bool onWay, const std::vector<float>* atThree, bool volumeGiven, const SlowerBack* slower,
                          float replaced, const std::string& what) {
        for (const Vital& v : vitals) {
            // A volume given back after a loss stays given (and the balance is whole millilitres).
            const float given = v.index == idx::ACCU_FLUID_BALANCE ? replaced : 0.0f;
            const float expected =
                v.sinceRestore ? rest[v.index] - ref.exchangeAtRestore[v.index] + given : rest[v.index];
            const float got = v.sinceRestore ? valueOf(p, v.index) - backAt[v.index] : valueOf(p, v.index);
            const float band = (onWay ? v.threeMinuteWiden : 1.0f) * std::max(v.relative * std::fabs(expected), v.absolute);
            if (!std::isfinite(got)) {
                ADD_FAILURE() << what << ": " << v.what << " is " << got;
                continue;
            }
            if (onWay && !v.sinceRestore) {
                const float wasOff = std::fabs(backAt[v.index] - ref.exchangeAtRestore[v.index]);
                if (std::fabs(got - expected) > band && std::fabs(got - expected) >= wasOff) {
                    ADD_FAILURE() << what << ": " << v.what << " " << got << " is " << std::fabs(got - expected)
                                  << " from the undisturbed " << expected << " (band " << band
                                  << ") and no nearer than when the value was given back (" << wasOff << ")";
                }
                continue;
            }
            if (volumeGiven && v.index == idx::INTRACRANIALP && atThree != nullptr) {
                EXPECT_LT(std::fabs(got - expected), std::fabs((*atThree)[v.index] - ref.atThree[v.index]))
                    << what << ": " << v.what << " not moving back to rest after the volume";
                EXPECT_TRUE(got >= 0.0f && got <= 20.0f) << what << ": " << v.what << " " << got;
                continue;
            }
            if (slower != nullptr && v.index == slower->vital && atThree != nullptr) {
                const float off = std::fabs(got - expected);
                EXPECT_LE(off, 2.0f * band) << what << ": " << v.what << " " << got << " (undisturbed " << expected
                                            << "), slower back than the band because " << slower->why;
                EXPECT_LT(off, std::fabs((*atThree)[v.index] - ref.atThree[v.index]))
                    << what << ": " << v.what << " " << got << " not moving back to rest";
                continue;
            }
            EXPECT_NEAR(got, expected, band) << what << ": " << v.what;
        }
    };
    int cases = 0, runOn = 0;
    for (size_t k = static_cast<size_t>(shard); k < ids.size(); k += kShards) {
        const int32_t i = ids[k];
        const IdentifierRange* r = getIdentifierRange(i);
        ASSERT_NE(r, nullptr) << nameOf(type, i);
        for (const float edge : caseValuesOf(i)) {
            PatientPtr p = openPatient(profile);
            ASSERT_NE(p, nullptr);
            const float original = valueOf(p.get(), i);
            if (clampIdentifierValue(type, i, edge) == original) continue;  // no disturbance
            ++cases;
            const std::string what = std::string(nameOf(type, i)) + " = " + std::to_string(edge);
            ASSERT_EQ(writeOne(p.get(), i, edge, CHANGE_FORCED), 0) << what;
            run(p.get(), kTicksPerMinute);
            std::string repaired;
            const char* tolerated = toleratedModelOf(nameOf(type, i));
            EXPECT_EQ(repairsOf(p.get(), &repaired, tolerated), 0u) << what << " for 60 s: values repaired in " << repaired;
            const bool untouched = sameBitsBut(modelBlock(p.get()), ref.atRestore, i);
            // The original value back: an overridden output is released, anything else rewritten.
            if (isOverrideIdentifier(i)) {
                writeOne(p.get(), i, std::nanf(""), CHANGE_FORCED);
            } else {
                writeOne(p.get(), i, original, CHANGE_CHANGED);
            }
            if (untouched) continue;
            ++runOn;
            const std::vector<float> backAt = exchangeBlock(p.get());
            const uint64_t repairsAtRestore = repairsOf(p.get());
            // A loss of blood: what the minute took beyond the undisturbed patient's change, given back.
            float replaced = 0.0f;
            if (replacedAfterLoss(nameOf(type, i))) {
                const float lost = ref.exchangeAtRestore[idx::ACCU_FLUID_BALANCE] - backAt[idx::ACCU_FLUID_BALANCE];
                std::printf("%s: %.0f ml lost in its minute, given back as whole blood over %.0f s\n", what.c_str(),
                            lost, kReplaceOverMs / 1000.0f);
                if (lost > 0.0f) {
                    std::string refusal;
                    ASSERT_EQ(administerFluid(p.get(), idx::WBI, lost, kReplaceOverMs, &refusal), 0)
                        << what << ": " << lost << " ml of whole blood refused: " << refusal;
                    replaced = lost;
                }
            }
            run(p.get(), 3 * kTicksPerMinute);
            const bool volumeGiven = std::strcmp(nameOf(type, i), "HBF_VOLUME") == 0;
            const SlowerBack* slower = slowerBackOf(i, clampIdentifierValue(type, i, edge) > original);
            expectBack(p.get(), backAt, ref.atThree, true, nullptr, volumeGiven, slower, replaced,
                       what + ", 3 minutes after");
            const std::vector<float> atThree = exchangeBlock(p.get());
            run(p.get(), 7 * kTicksPerMinute);
            repaired.clear();
            EXPECT_EQ(repairsOf(p.get(), &repaired) - repairsAtRestore, 0u)
                << what << ": values repaired in the 10 minutes after it was given back, in all " << repaired;
            expectBack(p.get(), backAt, ref.atEnd, false, &atThree, volumeGiven, slower, replaced,
                       what + ", 10 minutes after");
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("cases", cases);
    RecordProperty("run_on", runOn);
    std::printf("profile %d shard %d: %d cases, %d run for 11 minutes, %.1f s\n", profile.id, shard, cases, runOn,
                seconds);
}

INSTANTIATE_TEST_SUITE_P(
    ByProfileAndShard, PhysiologyRecoverySweep,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kProfiles)), ::testing::Range(0, kShards)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, int32_t>>& info) {
        std::ostringstream name;
        name << kProfiles[std::get<0>(info.param)].name << "_" << std::get<1>(info.param);
        return name.str();
    });

}  // namespace physiology_recovery_sweep_test
