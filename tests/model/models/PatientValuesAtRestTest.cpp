// What a resting patient reads lies within the ranges: every identifier of each of the four
// patient types, read as a service reads it (the exchange block), at the start, over the first
// ticks and through a few simulated minutes at rest, lies within its identifier's range (a whole
// number where it takes only those) or is that identifier's own listed "no value" marker. A value
// the models compute at rest is one an instructor may also put back, and a reading outside the
// range is either a range that does not hold what the value means or a model computing what it
// should not. A value that grows steadily at rest is followed to the end of a session.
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
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace patient_values_at_rest_test {

using namespace com_kelmo::model;

namespace {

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

// A patient of the type as the program opens one (the maternal-fetal one needs its weight), its
// engine built from the physiology's models and initialised.
PatientPtr openPatient(int32_t type) {
    orvaSrand(0);
    ORVAArray values{};
    if (initORVAArrayOf<ProfileVariable>(&values, 1, 1) != 0) return nullptr;
    ProfileVariable weight = profileEntry("PATIENT_WEIGHT", 70.0f, 0);
    values.insert(&values, -1, &weight);
    PatientPtr p(createPatientFromValues(type, &values));
    freeORVAArray(&values);
    if (p == nullptr) return nullptr;
    if (createModelEngine(p.get(), nullptr) != 0 || p->engine->getModels().empty()) return nullptr;
    p->engine->initializeAllModels();
    return p;
}

const char* nameOf(int32_t type, int32_t index) {
    const DataIdentifier* row = getPatientIdentifier(type, index);
    return row->binding != nullptr ? row->binding->name : row->name;
}

class PatientValuesAtRest : public ::testing::TestWithParam<int32_t> {
protected:
    static void SetUpTestSuite() { modeltest::initLibraryOnce(); }
    void SetUp() override {
        setUcvBeatSourceFunctions(nullptr);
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

TEST_P(PatientValuesAtRest, EveryValueReadLiesWithinItsRangeOrIsItsListedMarker) {
    const int32_t type = GetParam();
    PatientPtr p = openPatient(type);
    ASSERT_NE(p, nullptr);
    // The looks: the start, each of the first ticks a beat's and a breath's start passes, then
    // every 12 s up to five minutes (ticks of 12 ms).
    std::vector<int> looks = {0, 1, 2, 3, 5, 10, 20, 50, 100, 200, 500};
    for (int t = 1000; t <= 25000; t += 1000) looks.push_back(t);
    std::set<std::string> outside;
    std::set<std::string> markers;
    int32_t identifiers = 0;
    int ticks = 0;
    // Each identifier's reading at the looks of the last minute (every 12 s from 4 minutes on).
    constexpr int kSteadyFrom = 20000;
    std::vector<std::vector<float>> lastMinute(PATIENT_VALUE_COUNT);
    for (int look : looks) {
        for (; ticks < look; ++ticks) p->engine->runTick();
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
            if (getPatientIdentifier(type, i) == nullptr) continue;
            if (look == 0) ++identifiers;
            const IdentifierRange* r = getIdentifierRange(i);
            ASSERT_NE(r, nullptr) << nameOf(type, i);
            const float v = loadPatientValue(p->exchange.value[i]);
            if (look >= kSteadyFrom) lastMinute[static_cast<size_t>(i)].push_back(v);
            if (isIdentifierMarker(r, v)) {
                markers.insert(nameOf(type, i));
                continue;
            }
            if (std::isfinite(v) && isIdentifierValueInRange(i, v)) continue;
            // Each identifier once, at its first look outside.
            if (outside.insert(nameOf(type, i)).second) {
                ADD_FAILURE() << nameOf(type, i) << " reads " << v << " after " << look << " ticks, outside " << r->min
                              << ".." << r->max << (r->whole ? " (whole numbers)" : "") << " and not its marker";
            }
        }
    }
    // A value that grows by the same step every 12 s at rest (a time since something) keeps
    // growing for the whole session of 86400 s. Unless it is a clock, it must stay within its range
    // at the session's end, or a long session refuses its own values (and what an instructor puts
    // back near them).
    constexpr double kSessionS = 86400.0;
    constexpr double kLookS = 12.0;
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
        const std::vector<float>& seen = lastMinute[static_cast<size_t>(i)];
        const IdentifierRange* r = getIdentifierRange(i);
        if (seen.size() < 3 || r == nullptr || r->clock) continue;
        const double step = static_cast<double>(seen[1]) - seen[0];
        bool steady = step != 0.0 && std::isfinite(step);
        for (size_t k = 2; steady && k < seen.size(); ++k) {
            steady = std::fabs((static_cast<double>(seen[k]) - seen[k - 1]) - step) <= 0.01 * std::fabs(step);
        }
        if (!steady) continue;
        const double atEnd = seen.back() + step * (kSessionS - ticks * 0.012) / kLookS;
        EXPECT_TRUE(atEnd >= r->min && atEnd <= r->max)
            << nameOf(type, i) << " grows by " << step << " every 12 s at rest (" << seen.back() << " after " << ticks
            << " ticks): " << atEnd << " at the session's end, outside " << r->min << ".." << r->max
            << ", yet it is not a clock";
    }
    EXPECT_GT(identifiers, 1000);
    // The cardiac index has no body surface without a height (none by default): it reads its marker.
    EXPECT_EQ(markers.count("CI"), 1u);
}

INSTANTIATE_TEST_SUITE_P(EachPatientType, PatientValuesAtRest, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "Type" + std::to_string(info.param);
                         });

}  // namespace patient_values_at_rest_test
