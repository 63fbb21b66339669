// Every writable identifier of a standard adult (type 0) and a maternal-fetal patient (type 3)
// against a table of bad values (0, +-1e3, +-1e4, +-1e30, the values just beyond its range's
// edges and, for a whole-number identifier, a half step between two members), through the three
// ways values enter a patient: an instructor's write, a profile and a snapshot. Each value outside
// the identifier's plausible range (or between two members) is refused and leaves the patient as
// it was; each value inside is taken.
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVAArray.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"
#include "UCVModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace com_kelmo::model;

namespace {

// The identifier indices of the type's table (0 and 1217 carry none).
std::vector<int32_t> identifiersOf(int32_t type) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        if (getPatientIdentifier(type, i) != nullptr) out.push_back(i);
    }
    return out;
}

const char* nameOf(int32_t type, int32_t index) {
    const DataIdentifier* row = getPatientIdentifier(type, index);
    return row->binding != nullptr ? row->binding->name : row->name;
}

// A step beyond an edge that a float can tell from the edge.
float beyond(float edge, float direction) {
    const float step = std::max(std::fabs(edge) * 1.0e-3f, 1.0e-3f);
    return edge + direction * step;
}

std::vector<float> badValuesOf(int32_t index) {
    const IdentifierRange* r = getIdentifierRange(index);
    std::vector<float> v = {0.0f, 1.0e3f, -1.0e3f, 1.0e4f, -1.0e4f, 1.0e30f, -1.0e30f};
    if (r != nullptr) {
        v.push_back(beyond(r->min, -1.0f));
        v.push_back(beyond(r->max, 1.0f));
        // A flag's, an enumeration's or a score's half step between its two lowest members.
        if (r->whole) v.push_back(r->min + 0.5f);
    }
    return v;
}

bool inRange(int32_t index, float v) {
    const IdentifierRange* r = getIdentifierRange(index);
    return r != nullptr && v >= r->min && v <= r->max && (!r->whole || v == std::trunc(v));
}

ProfileVariable profileEntry(const char* name, float value, int32_t flag) {
    ProfileVariable v{};
    std::memcpy(v.name, name, std::min(std::strlen(name), sizeof v.name - 1));
    v.value = value;
    v.changeFlag = flag;
    return v;
}

// A patient of the type opened from a profile (the maternal-fetal one needs its weight), with
// its engine built and its models initialised: at rest.
PatientPhysiology* openPatient(int32_t type, const ModelCatalog* catalog) {
    ORVAArray profile{};
    if (initORVAArrayOf<ProfileVariable>(&profile, 1, 1) != 0) return nullptr;
    ProfileVariable weight = profileEntry("PATIENT_WEIGHT", 70.0f, 0);
    profile.insert(&profile, -1, &weight);
    PatientPhysiology* p = createPatientFromValues(type, &profile);
    freeORVAArray(&profile);
    if (p == nullptr) return nullptr;
    auto* engine = new ModelEngine(p, catalog);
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

class PhysiologyRangeSweep : public ::testing::TestWithParam<int32_t> {
protected:
    static void SetUpTestSuite() { modeltest::initLibraryOnce(); }
    void SetUp() override {
        setUcvBeatSourceFunctions(nullptr);
        orvaSrand(0);
        catalog = *getPhysiologyModelCatalog();
        type = GetParam();
    }
    void TearDown() override { setUcvBeatSourceFunctions(nullptr); }

    ModelCatalog catalog{};
    int32_t type = 0;
};

}  // namespace

// The ranges hold every patient's starting values and the types' clamp limits, so no resting
// patient and no value the clamp would take is refused.
TEST_P(PhysiologyRangeSweep, DefaultsAndClampLimitsLieWithinTheRanges) {
    ASSERT_NE(getDefaultValues(), nullptr);
    std::vector<float> typeDefaults(PATIENT_VALUE_COUNT);  // a maternal-fetal mother has her own
    copyPatientTypeDefaults(type, typeDefaults.data());
    const float* defaults = typeDefaults.data();
    for (int32_t i : identifiersOf(type)) {
        const IdentifierRange* r = getIdentifierRange(i);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_LT(r->min, r->max) << nameOf(type, i);
        EXPECT_TRUE(inRange(i, defaults[i])) << nameOf(type, i) << " " << defaults[i];
        // A clamp limit is either a value the range takes (what the models compute is clamped
        // there) or lies beyond the range's edge, so that the edge itself is taken unmoved: a value
        // written is never clamped afterwards. Either way a stored profile may hold it.
        const DataIdentifier* row = getPatientIdentifier(type, i);
        if ((row->clampFlags & IDENTIFIER_CLAMP_MIN) != 0) {
            EXPECT_TRUE(inRange(i, row->min) || clampIdentifierValue(type, i, r->min) == r->min) << nameOf(type, i);
            EXPECT_TRUE(row->min >= r->storedMin && row->min <= r->storedMax) << nameOf(type, i);
        }
        if ((row->clampFlags & IDENTIFIER_CLAMP_MAX) != 0) {
            EXPECT_TRUE(inRange(i, row->max) || clampIdentifierValue(type, i, r->max) == r->max) << nameOf(type, i);
            EXPECT_TRUE(row->max >= r->storedMin && row->max <= r->storedMax) << nameOf(type, i);
        }
    }
}

// The instructor's path: a refused value returns -1 and changes no block and no flag; an
// accepted one is stored (the type's clamp may lower it further).
TEST_P(PhysiologyRangeSweep, InstructorWritesOutsideTheRangeAreRefused) {
    LogCapture log;
    PatientPhysiology* p = createPatientWithDefaults(type);
    ASSERT_NE(p, nullptr);
    int refused = 0;
    std::set<int32_t> refusedIdentifiers;
    for (int32_t i : identifiersOf(type)) {
        for (float bad : badValuesOf(i)) {
            const float before = loadPatientValue(p->exchange.value[i]);
            const int32_t flagBefore = loadChangeFlag(p->changeFlags.flag[i]);
            const int r = writeOne(p, i, bad, CHANGE_FORCED);
            if (inRange(i, bad)) {
                EXPECT_EQ(r, 0) << nameOf(type, i) << " " << bad;
                EXPECT_EQ(loadPatientValue(p->exchange.value[i]), clampIdentifierValue(type, i, bad))
                    << nameOf(type, i);
            } else {
                ++refused;
                refusedIdentifiers.insert(i);
                EXPECT_EQ(r, -1) << nameOf(type, i) << " " << bad;
                for (DataBlock* b : {&p->current, &p->model, &p->exchange}) {
                    EXPECT_EQ(loadPatientValue(b->value[i]), before) << nameOf(type, i) << " " << bad;
                }
                EXPECT_EQ(loadChangeFlag(p->changeFlags.flag[i]), flagBefore) << nameOf(type, i);
            }
            // Back to where it was for the next value.
            float restore = before;
            writeOne(p, i, restore, flagBefore == CHANGE_NONE ? CHANGE_CHANGED : flagBefore);
            storeChangeFlag(p->changeFlags.flag[i], flagBefore);
        }
    }
    // 1e30 is outside every range, so every identifier was refused at least once, and each
    // refusal was said, up to the limit of lines of an identifier and cause (the sweep's values
    // come within one window).
    EXPECT_EQ(refusedIdentifiers.size(), identifiersOf(type).size());
    EXPECT_GT(refused, 0);
    EXPECT_GE(log.count("outside its plausible range"), static_cast<int>(refusedIdentifiers.size()));
    EXPECT_LE(log.count("outside its plausible range"),
              static_cast<int>(REFUSAL_LINES_PER_KEY * refusedIdentifiers.size()));
    destroyPatient(p);
}

// A profile: a refused entry leaves the default (and no stored-with-patient mark is needed to
// see it); an accepted one is the patient's value.
TEST_P(PhysiologyRangeSweep, ProfileValuesOutsideTheRangeAreRefused) {
    LogCapture log;
    const std::vector<int32_t> ids = identifiersOf(type);
    ASSERT_NE(getDefaultValues(), nullptr);
    std::vector<float> typeDefaults(PATIENT_VALUE_COUNT);  // a maternal-fetal mother has her own
    copyPatientTypeDefaults(type, typeDefaults.data());
    const float* defaults = typeDefaults.data();
    for (size_t k = 0; k < badValuesOf(ids.front()).size(); ++k) {
        ORVAArray profile{};
        ASSERT_EQ(initORVAArrayOf<ProfileVariable>(&profile, 64, 64), 0);
        std::vector<float> written(PATIENT_VALUE_COUNT, 0.0f);
        std::vector<bool> derived(PATIENT_VALUE_COUNT, false);
        for (const DerivedValue& d : g_derivedValues) derived[d.destination] = derived[d.source] = true;
        for (int32_t i : ids) {
            written[i] = badValuesOf(i)[k];
            ProfileVariable v = profileEntry(nameOf(type, i), written[i], 1);
            profile.insert(&profile, -1, &v);
        }
        PatientPhysiology* p = createPatientFromValues(type, &profile);
        freeORVAArray(&profile);
        ASSERT_NE(p, nullptr);
        for (int32_t i : ids) {
            if (derived[i]) continue;  // copied from another identifier after the entries
            const float got = loadPatientValue(p->exchange.value[i]);
            const IdentifierRange* r = getIdentifierRange(i);
            if (inRange(i, written[i])) {
                EXPECT_EQ(got, clampIdentifierValue(type, i, written[i])) << nameOf(type, i) << " " << written[i];
            } else if (!r->whole && written[i] >= r->storedMin && written[i] <= r->storedMax) {
                // Stored before the clamp limits bounded the range: opened, brought into the range.
                EXPECT_EQ(got, std::clamp(clampIdentifierValue(type, i, written[i]), r->min, r->max))
                    << nameOf(type, i) << " " << written[i];
            } else {
                EXPECT_EQ(got, defaults[i]) << nameOf(type, i) << " " << written[i];
            }
        }
        destroyPatient(p);
    }
    EXPECT_GT(log.count("(profile): "), 0);
}

// A snapshot (or a bookmark read back) carrying an instructor's forced value: restored when the
// value lies within its range, refused as a whole (the patient left as it was) when not.
TEST_P(PhysiologyRangeSweep, SnapshotValuesOutsideTheRangeAreRefused) {
    LogCapture log;
    PatientPhysiology* p = openPatient(type, &catalog);
    ASSERT_NE(p, nullptr);
    PatientSnapshot* original = createPatientSnapshot(p);
    ASSERT_NE(original, nullptr);
    PatientSnapshot* copy = createPatientSnapshot(p);
    ASSERT_NE(copy, nullptr);
    for (int32_t i : identifiersOf(type)) {
        IdentifierCode code = getIdentifierBlockCode(i);
        const int32_t block = static_cast<int32_t>(code >> 16);
        // The LA and CTG outputs and states are never restored, nor the hardware's values.
        if (block == MODEL_LA || block == MODEL_CTG || block == 24 + MODEL_LA || block == 24 + MODEL_CTG) continue;
        for (float bad : badValuesOf(i)) {
            std::memcpy(copy->values, original->values, sizeof copy->values);
            std::memcpy(copy->flags, original->flags, sizeof copy->flags);
            copy->values[i] = bad;
            copy->flags[i] = CHANGE_FORCED;
            const float live = loadPatientValue(p->current.value[i]);
            const int r = restorePatientSnapshot(p, copy);
            if (inRange(i, bad)) {
                EXPECT_EQ(r, 0) << nameOf(type, i) << " " << bad;
            } else {
                EXPECT_EQ(r, -1) << nameOf(type, i) << " " << bad;
                EXPECT_EQ(loadPatientValue(p->current.value[i]), live) << nameOf(type, i) << " " << bad;
            }
        }
    }
    EXPECT_GT(log.count("Refused value of"), 0);
    freePatientSnapshot(copy);
    freePatientSnapshot(original);
    destroyPatient(p);
}

// The recovery sweep (PhysiologyRecoverySweepTest.cpp) runs every identifier at each value here it accepts.

INSTANTIATE_TEST_SUITE_P(StandardAdultAndMaternalFetal, PhysiologyRangeSweep, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? std::string("StandardAdult") : std::string("MaternalFetal");
                         });
