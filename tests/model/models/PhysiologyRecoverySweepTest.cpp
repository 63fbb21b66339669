// Recovery from every value an instructor can enter. Each identifier of a standard adult (type 0)
// and of a maternal-fetal patient (type 3) is put at each edge of its accepted range for 60
// simulated seconds, then given back its original value; ten simulated minutes later the patient
// must be back within the bands of an undisturbed patient at the same time: HR, MAP, SaO2, PaCO2
// and pH (the mother's too), and for type 3 the fetal heart rate (its baseline), umbilical
// arterial pH and PO2. Every identifier is taken, none sampled.
//
// The engine is stepped directly (no real time). A case whose 60 s at the edge left every other
// value of the patient's model block bit for bit as the undisturbed patient's at the moment the
// value is given back (no model of the type reads it) cannot be told from the undisturbed patient
// once it is back, and is not run on. The cases are split over shards by identifier so ctest
// runs them side by side; sanitizer builds, many times slower, skip the sweep.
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
constexpr int kShards = 12;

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

// A resting patient of the type as a profile opens it (the maternal-fetal one needs its weight),
// its engine built and its models initialised; the random source reset so that every case and
// the undisturbed patient draw the same numbers.
PatientPtr openPatient(int32_t type, const ModelCatalog* catalog) {
    orvaSrand(0);
    ORVAArray profile{};
    if (initORVAArrayOf<ProfileVariable>(&profile, 1, 1) != 0) return nullptr;
    ProfileVariable weight = profileEntry("PATIENT_WEIGHT", 70.0f, 0);
    profile.insert(&profile, -1, &weight);
    PatientPtr p(createPatientFromValues(type, &profile));
    freeORVAArray(&profile);
    if (p == nullptr) return nullptr;
    auto* engine = new ModelEngine(p.get(), catalog);
    p->engine = engine;  // released with the patient
    engine->buildModels();
    engine->initializeAllModels();
    return p;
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
};

std::vector<Vital> vitalsOf(int32_t type) {
    std::vector<Vital> v = {
        {idx::HR, "HR", 0.10f, 0.0f},          {idx::MAP, "MAP", 0.10f, 0.0f},
        {idx::SAO2, "SaO2", 0.0f, 2.0f},       {idx::PAPCO2, "PaCO2", 0.10f, 0.0f},
        {idx::PH, "pH", 0.0f, 0.05f},
    };
    if (type == 3) {
        // The fetal rate as its baseline: one beat's rate may fall inside an acceleration.
        v.push_back({idx::FHR_BASELINE, "fetal HR", 0.10f, 0.0f});
        v.push_back({idx::PHAD_F, "fetal pH", 0.0f, 0.05f});
        v.push_back({idx::PADO2_F, "fetal PO2", 0.10f, 0.0f});
    }
    return v;
}

// Empty when every value of the model block is finite and every identifier with a physical
// domain lies within it; else the first one that is not.
std::string firstOutsideDomain(const PatientPhysiology* p) {
    for (int32_t i = 1; i < PATIENT_VALUE_COUNT; ++i) {
        const float v = loadPatientValue(p->model.value[i]);
        const IdentifierRange* r = getIdentifierRange(i);
        if (getPatientIdentifier(p->type, i) == nullptr) continue;
        if (!std::isfinite(v) || (r != nullptr && r->physical && (v < r->min || v > r->max))) {
            return std::string(nameOf(p->type, i)) + " = " + std::to_string(v);
        }
    }
    return {};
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

// The undisturbed patient of a type: its model block when the value would be given back
// (60 s) and its vital signs at the end of a case (11 minutes).
struct Reference {
    std::vector<float> atRestore;
    std::vector<float> atEnd;
};

const Reference& referenceOf(int32_t type, const ModelCatalog* catalog) {
    static Reference refs[PATIENT_TYPE_COUNT];
    static bool made[PATIENT_TYPE_COUNT] = {};
    if (!made[type]) {
        PatientPtr p = openPatient(type, catalog);
        if (p != nullptr) {
            run(p.get(), kTicksPerMinute);
            refs[type].atRestore = modelBlock(p.get());
            run(p.get(), 10 * kTicksPerMinute);
            refs[type].atEnd.resize(PATIENT_VALUE_COUNT);
            for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) refs[type].atEnd[i] = valueOf(p.get(), i);
        }
        made[type] = true;
    }
    return refs[type];
}

class PhysiologyRecoverySweep : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {
protected:
    static void SetUpTestSuite() { modeltest::initLibraryOnce(); }
    void SetUp() override {
#ifdef PELLAMAR_SANITIZED_BUILD
        GTEST_SKIP() << "the recovery sweep runs in the release build only";
#endif
        setUcvBeatSourceFunctions(nullptr);
        catalog = *getPhysiologyModelCatalog();
    }
    void TearDown() override { setUcvBeatSourceFunctions(nullptr); }

    ModelCatalog catalog{};
};

}  // namespace

TEST_P(PhysiologyRecoverySweep, EveryIdentifierAtEachEdgeOfItsRangeRecovers) {
    const auto [type, shard] = GetParam();
    const auto started = std::chrono::steady_clock::now();
    const Reference& ref = referenceOf(type, &catalog);
    ASSERT_EQ(ref.atEnd.size(), static_cast<size_t>(PATIENT_VALUE_COUNT));
    const std::vector<Vital> vitals = vitalsOf(type);

    std::vector<int32_t> ids;
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        if (getPatientIdentifier(type, i) != nullptr) ids.push_back(i);
    }
    int cases = 0, runOn = 0;
    for (size_t k = static_cast<size_t>(shard); k < ids.size(); k += kShards) {
        const int32_t i = ids[k];
        const IdentifierRange* r = getIdentifierRange(i);
        ASSERT_NE(r, nullptr) << nameOf(type, i);
        for (const float edge : {r->min, r->max}) {
            PatientPtr p = openPatient(type, &catalog);
            ASSERT_NE(p, nullptr);
            const float original = valueOf(p.get(), i);
            if (clampIdentifierValue(type, i, edge) == original) continue;  // no disturbance
            ++cases;
            const std::string what = std::string(nameOf(type, i)) + " = " + std::to_string(edge);
            ASSERT_EQ(writeOne(p.get(), i, edge, CHANGE_FORCED), 0) << what;
            run(p.get(), kTicksPerMinute);
            EXPECT_EQ(firstOutsideDomain(p.get()), "") << what << " for 60 s";
            const bool untouched = sameBitsBut(modelBlock(p.get()), ref.atRestore, i);
            // The original value back: an overridden output is released, anything else rewritten.
            if (isOverrideIdentifier(i)) {
                writeOne(p.get(), i, std::nanf(""), CHANGE_FORCED);
            } else {
                writeOne(p.get(), i, original, CHANGE_CHANGED);
            }
            if (untouched) continue;
            ++runOn;
            run(p.get(), 10 * kTicksPerMinute);
            EXPECT_EQ(firstOutsideDomain(p.get()), "") << what << ", 10 minutes after";
            for (const Vital& v : vitals) {
                const float rest = ref.atEnd[v.index];
                const float band = std::max(v.relative * std::fabs(rest), v.absolute);
                EXPECT_NEAR(valueOf(p.get(), v.index), rest, band) << what << ": " << v.what;
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("cases", cases);
    RecordProperty("run_on", runOn);
    std::printf("type %d shard %d: %d cases, %d run for 11 minutes, %.1f s\n", type, shard, cases, runOn, seconds);
}

INSTANTIATE_TEST_SUITE_P(
    ByTypeAndShard, PhysiologyRecoverySweep,
    ::testing::Combine(::testing::Values(0, 3), ::testing::Range(0, kShards)),
    [](const ::testing::TestParamInfo<std::tuple<int32_t, int32_t>>& info) {
        std::ostringstream name;
        name << (std::get<0>(info.param) == 0 ? "StandardAdult" : "MaternalFetal") << "_" << std::get<1>(info.param);
        return name.str();
    });

}  // namespace physiology_recovery_sweep_test
