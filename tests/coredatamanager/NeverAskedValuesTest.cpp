// The values no instructor, scenario, training case or stored profile may write, on every path
// they come by: a fluid's own variable (the model would run it as a rate without end; a fluid is
// given as a volume with its own checks) takes 0 alone, and a clock or counter the patient
// advances itself takes nothing. The engines' own values and a bookmark's keep their way in.
// The rows come from the program's own lists: the physiology's fluids (isFluid) and every
// variable whose range says it is a clock (the variable table's and the models' own).
#include "CoreDataManagerTestSupport.h"
#include "DataIdentifier.h"
#include "ORVAPatientVariables.h"
#include "PatientPhysiology.h"
#include "PhysiologyRanges.h"

#include <algorithm>
#include <string>
#include <vector>

namespace never_asked_values_test {

using namespace cdmtest;
namespace model = com_kelmo::model;

namespace {

// The external name of identifier `index` of the standard patient, or "".
std::string externalName(int32_t index) {
    const model::DataIdentifier* row = model::getPatientIdentifier(0, index);
    if (row == nullptr) return {};
    const char* name = row->binding != nullptr ? row->binding->name : row->name;
    return std::string(name, strnlen(name, DATA_IDENTIFIER_NAME_LENGTH));
}

// A value within the clock's range, so only what the clock is refuses it.
float inClockRange(const model::VariableRange& r) { return std::clamp(1000.0f, r.min, r.max); }

class NeverAskedValues : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        physiology = model::createPatientWithDefaults(0);
        ASSERT_NE(physiology, nullptr);
        model::setPatientOwnerId(physiology, 0x00010042);
        for (int32_t i = 0; i < model::PATIENT_VALUE_COUNT; ++i) {
            const std::string name = externalName(i);
            model::VariableRange r{};
            if (name.empty() || !model::findVariableRange(name.c_str(), &r)) continue;
            if (model::isFluid(i)) fluids.push_back({name, r});
            if (r.clock) clocks.push_back({name, r});
        }
        for (const model::VariableRangeRow& row : model::variableRangeRows()) {
            model::VariableRange r{};
            if (model::findVariableRange(row.name, &r) && r.clock) clocks.push_back({row.name, r});
        }
    }
    void TearDown() override {
        if (physiology != nullptr) model::destroyPatient(physiology);
    }
    bool taken(const std::string& name, float value, const char* path) {
        return cmpPlausiblePhysiologyValue(physiology, name.c_str(), value, path);
    }

    struct Named {
        std::string name;
        model::VariableRange range;
    };
    model::PatientPhysiology* physiology = nullptr;
    std::vector<Named> fluids;
    std::vector<Named> clocks;
};

// What an instructor (here or through a mirroring peer), a scenario, a training case's baseline
// or a stored profile asks for.
const char* const kAskedPaths[] = {"instructor", "core service", "scenario", "baseline", "profile"};
// The patient's own values: what the mannequin measures and its engine keeps, what a rewind puts
// back.
const char* const kOwnPaths[] = {"mannequin", "bookmark"};

TEST_F(NeverAskedValues, AFluidsOwnVariableTakesNoRateOnAnyAskedPath) {
    ASSERT_EQ(fluids.size(), 6u);
    for (const Named& f : fluids) {
        SCOPED_TRACE(f.name);
        ASSERT_GT(f.range.max, 0.0f);
        for (const char* path : kAskedPaths) {
            SCOPED_TRACE(path);
            EXPECT_FALSE(taken(f.name, f.range.max, path)) << "a rate of " << f.range.max << " ml/s without end";
            EXPECT_FALSE(taken(f.name, 0.5f, path));
            // No rate is what the patient holds: taken (a stored profile's row of it too).
            EXPECT_TRUE(taken(f.name, 0.0f, path));
        }
        for (const char* path : kOwnPaths) EXPECT_TRUE(taken(f.name, f.range.max, path)) << path;
    }
}

TEST_F(NeverAskedValues, AClockOrCounterTakesNoValueOnAnyAskedPath) {
    // The variable table's session clock and labour clocks, and the models' clocks and counters.
    const auto has = [&](const char* name) {
        return std::any_of(clocks.begin(), clocks.end(), [&](const Named& c) { return c.name == name; });
    };
    EXPECT_TRUE(has("PATIENT_SYSTEMTIME"));
    EXPECT_TRUE(has("PATIENT_TIME"));
    EXPECT_TRUE(has("ACCU_FLUID_BALANCE"));
    ASSERT_GT(clocks.size(), 10u);
    for (const Named& c : clocks) {
        SCOPED_TRACE(c.name);
        const float value = inClockRange(c.range);
        ASSERT_TRUE(model::isVariableValueInRange(c.range, value));
        for (const char* path : kAskedPaths) EXPECT_FALSE(taken(c.name, value, path)) << path;
        for (const char* path : kOwnPaths) EXPECT_TRUE(taken(c.name, value, path)) << path;
    }
}

}  // namespace

}  // namespace never_asked_values_test
