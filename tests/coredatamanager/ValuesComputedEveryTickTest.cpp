// Values the models compute every tick and nobody else sets (MAP, CO, EXT_SABP...): a plain change would be
// shown for one publication and overwritten by the model's own value. The class is generated from the wirings
// and the block table (model::getComputedEveryTick), over every identifier the patient carries (the models'
// outputs and states); it is checked here against what the running models do with an unforced write, and
// every member is set, ramped and overridden through an instructor's patient data controller on a whole
// patient whose models run.
#include "CoreDataManagerTestSupport.h"
#include "DataIdentifier.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelWiring.h"
#include "ORVAPatientDataController.h"
#include "ORVAPatientDataServiceAgent.h"
#include "PhysiologyRanges.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace computed_every_tick_test {

using namespace cdmtest;
namespace model = com_kelmo::model;

namespace {

class ComputedEveryTick : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = model::createPatientWithDefaults(GetParam());
        ASSERT_NE(physiology, nullptr);
        ASSERT_EQ(model::createModelEngine(physiology, nullptr), 0);
        id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        patient = cdmFindPatient(cdm, id);
        ASSERT_NE(patient, nullptr);
        const PdcInitRecord init{kIdBase, 12000, patient->timer, patient, &patient->dataChange, nullptr,
                                 PDSA_KIND_APPLICATION};
        ASSERT_EQ(pdcInit(&pdc, &init), 0);
        physiology->engine->initializeAllModels();
    }
    void TearDown() override {
        EXPECT_EQ(pdcRelease(&pdc), 0);
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    int32_t control(const char* name) {
        int32_t period = 0;
        const PdcSubscribeRequest request{nullptr, name, &period, nullptr, nullptr};
        return pdcSubscribeVariable(&pdc, &request, PDC_TABLE_CONTROL);
    }
    void run(int n) {
        for (int i = 0; i < n; ++i) {
            ++tick;
            cmpExchangeValues(&patient->variables.read, patient, 0, tick);
            pdcApplyPass(&pdc, static_cast<int32_t>(tick));
            cmpExchangeValues(&patient->variables.write, patient, 1, tick);
            physiology->engine->runTick();
        }
    }

    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    int32_t id = INT_MAX;
    PatientDataController pdc;
    uint32_t tick = 0;
};

// The name instructors and the database use for an identifier.
std::string externalName(int32_t type, int32_t index) {
    const model::DataIdentifier* row = model::getPatientIdentifier(type, index);
    if (row == nullptr) return {};
    return row->binding != nullptr ? row->binding->name : row->name;
}

std::string joined(const LogCapture& log) {
    std::string all;
    for (const std::string& line : log.lines()) all += line + "\n";
    return all;
}

// A value within the identifier's range and the patient type's limits that is far from `now`.
float anotherValue(int32_t type, int32_t index, const std::string& name, float now) {
    model::VariableRange r{};
    if (!model::findVariableRange(name.c_str(), &r)) return now;
    float a = r.min, b = r.max;
    if (!r.whole) {
        a = r.min + 0.37f * (r.max - r.min);
        b = r.min + 0.63f * (r.max - r.min);
    }
    a = model::clampIdentifierValue(type, index, a);
    b = model::clampIdentifierValue(type, index, b);
    return std::fabs(a - now) >= std::fabs(b - now) ? a : b;
}

// Long enough for every model to run several times (the slowest run once per heart period or once per
// breath).
constexpr int kTicks = 1500;

// The class is what it claims, and all of it: every identifier the patient carries (outputs, states, inputs,
// parameters, the global block) is written unforced, as a plain change reaches the physiology, with a value
// other than its own; after the models ran, exactly the members of the class and the instructor's inputs that
// an output also writes have lost it. A value of a model the type does not run keeps it. The members beyond
// the outputs (the models' states: Tpa, vethv, the compartments' gas pressures...) are listed on failure.
TEST_P(ComputedEveryTick, ClassIsExactlyWhatAnUnforcedWriteCannotChange) {
    const int32_t type = GetParam();
    const std::vector<int32_t> members = model::getComputedEveryTick(type);
    ASSERT_FALSE(members.empty());
    const std::set<int32_t> computed(members.begin(), members.end());
    for (const char* name : {"MAP", "CO", "EXT_SABP"}) {
        EXPECT_EQ(computed.count(model::findIdentifierIndex(name)), 1u) << name;
    }
    for (const auto& held : model::getInstructorInputsOfOutputs(type)) {
        EXPECT_EQ(computed.count(held.index), 0u) << held.name << " is held, not refused";
    }
    run(20);
    // In two rounds, the outputs' range (1..323) first, then the rest (the states, inputs, parameters and the
    // global block): written all at once, wild states drive some outputs to their limits, where such an
    // output would read the value written by chance.
    size_t lostCount = 0;
    for (const auto& [from, to] : {std::pair<int32_t, int32_t>{1, 324}, {324, model::PATIENT_VALUE_COUNT}}) {
        SCOPED_TRACE("identifiers " + std::to_string(from) + ".." + std::to_string(to - 1));
        struct Written {
            int32_t index;
            std::string name;
            float value;
        };
        std::vector<Written> written;
        for (int32_t index = from; index < to; ++index) {
            const std::string name = externalName(type, index);
            model::VariableRange r{};
            if (name.empty() || !model::findVariableRange(name.c_str(), &r)) continue;
            float now = 0.0f;
            uint32_t code = static_cast<uint32_t>(model::getIdentifierBlockCode(index));
            ASSERT_EQ(model::readPatientValue(physiology, code, &now), 0) << name;
            const float value = anotherValue(type, index, name, now);
            if (value == now) continue;  // a range of one value
            float v = value;
            int32_t flag = model::CHANGE_CHANGED;
            int32_t slot = 0;
            model::ValueBatch batch{1, &code, &slot, &v, &flag};
            ASSERT_EQ(model::writePatientValues(physiology, &batch), 0) << name << " " << value;
            written.push_back({index, name, value});
        }
        ASSERT_FALSE(written.empty());
        for (const char* name : {"Tpa", "vethv", "ppISOvr", "ppN2Om", "ppHALf"}) {
            EXPECT_EQ(computed.count(model::findIdentifierIndex(name)), 1u) << name << " is written over by its model";
        }
        run(kTicks);
        for (const Written& w : written) {
            float now = 0.0f;
            ASSERT_EQ(model::readPatientValue(physiology, static_cast<uint32_t>(model::getIdentifierBlockCode(w.index)),
                                              &now),
                      0);
            const bool lost = now != w.value;
            const bool held = model::findInstructorInputOfOutput(type, w.index, nullptr);
            EXPECT_EQ(lost, model::isComputedEveryTick(type, w.index) || held)
                << w.name << " (" << w.index << ", kind "
                << static_cast<int>(model::computedEveryTickKind(type, w.index)) << ") written " << w.value
                << ", reads " << now;
            lostCount += lost ? 1 : 0;
        }
    }
    EXPECT_GT(lostCount, members.size() / 2);
}

// Every member an instructor can name: a set is refused (with its cause, the value and the patient) and
// nothing reaches the patient; a ramp of it is refused with the same cause; an override holds it against the
// model, and a reset gives it back.
TEST_P(ComputedEveryTick, EveryMemberSetAndRampRefusedOverrideHolds) {
    const int32_t type = GetParam();
    run(20);
    struct Overridden {
        std::string name;
        int32_t handle;
        float value;
    };
    std::vector<Overridden> overridden;
    std::vector<std::string> refusedOverrides;
    for (const int32_t index : model::getComputedEveryTick(type)) {
        const std::string name = externalName(type, index);
        model::VariableRange r{};
        if (name.empty() || !model::findVariableRange(name.c_str(), &r)) continue;
        SCOPED_TRACE(name);
        const int32_t handle = control(name.c_str());
        if (handle < 0) continue;  // not a variable of the core service's table
        const float now = physiologyValue(physiology, name.c_str());
        const float value = anotherValue(type, index, name, now);
        if (value == now) continue;
        // What it is, and what holds or changes it: an override, or the fluids for the veins' volume; a state
        // whose model runs every tick is not held by an override either.
        const model::ComputedKind kind = model::computedEveryTickKind(type, index);
        std::string what;
        std::string remedy = "override it to hold a value";
        switch (kind) {
            case model::ComputedKind::OUTPUT:
                what =
                    " is computed every tick (by the model, or from what the "
                    "mannequin measures)";
                break;
            case model::ComputedKind::STATE:
                what =
                    " is a state its model integrates (the model copies its own value "
                    "over it at every run and "
                    "moves on from there)";
                break;
            case model::ComputedKind::STATE_EVERY_TICK:
                what =
                    " is a state its model integrates every tick (the model copies "
                    "its own value over it at "
                    "every run, forced or not)";
                remedy = "an override does not hold it either";
                break;
            default:
                ASSERT_EQ(kind, model::ComputedKind::FLUID_VOLUME);
                what =
                    " is a volume its model integrates every tick (the model copies "
                    "its own value over it at "
                    "every run, forced or not)";
                remedy =
                    "give or take fluids to change it (an override does not hold it "
                    "either)";
                break;
        }
        const std::string cause = name + what;
        // A clock or counter the models compute is refused as a clock, whatever the mode: a value
        // written would not move it.
        const std::string clockCause = "Refused value of " + name + " (instructor): " + name +
                                       " is a clock or counter the patient advances itself: it is never set, "
                                       "overridden or ramped (" + model::exactNumberText(value) + " would not move it)";
        {
            LogCapture log;
            EXPECT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_CHANGE, value), -1) << value;
            EXPECT_TRUE(log.contains(r.clock ? clockCause
                                             : "Refused value of " + name + " (instructor): " +
                                                   model::exactNumberText(value) + " is not taken: " + cause +
                                                   ": it is never set; " + remedy))
                << joined(log);
        }
        {
            // A clock the models compute is refused as a clock.
            LogCapture log;
            EXPECT_FALSE(cmpPlausibleRamp(patient, name.c_str(), value, 1000));
            EXPECT_TRUE(log.contains("Refused value of " + name + " (instructor): " +
                                     (r.clock ? name + " is a clock or counter the patient "
                                                       "advances itself: it is never ramped"
                                              : cause + ": it is never ramped; " + remedy)))
                << joined(log);
        }
        if (r.clock) {
            LogCapture log;
            EXPECT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_OVERRIDE, value), -1) << value;
            EXPECT_TRUE(log.contains(clockCause)) << joined(log);
            refusedOverrides.push_back(name);
            continue;
        }
        if (!model::overrideHoldsComputed(kind)) {
            LogCapture log;
            EXPECT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_OVERRIDE, value), -1) << value;
            EXPECT_TRUE(log.contains("Refused value of " + name + " (instructor): " + model::exactNumberText(value) +
                                     " is not taken: " + cause + ": it is never overridden; " + remedy))
                << joined(log);
            refusedOverrides.push_back(name);
            continue;
        }
        ASSERT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_OVERRIDE, value), 0) << value;
        overridden.push_back({name, handle, value});
    }
    ASSERT_FALSE(overridden.empty());
    // The states an instructor can name whose model runs every tick: vethv and the agents' compartment
    // pressures; Tpa and Tra are held.
    for (const char* name : {"vethv", "ppISOvr", "ppN2Om", "ppHALf"}) {
        EXPECT_EQ(std::count(refusedOverrides.begin(), refusedOverrides.end(), name), 1) << name;
    }
    EXPECT_EQ(std::count_if(overridden.begin(), overridden.end(), [](const Overridden& o) { return o.name == "Tpa"; }),
              1);
    run(kTicks);
    for (const Overridden& o : overridden) {
        SCOPED_TRACE(o.name + " overridden to " + std::to_string(o.value));
        PatientDataAttributes attributes{};
        EXPECT_EQ(physiologyValue(physiology, o.name.c_str()), o.value) << "the override did not hold";
        EXPECT_EQ(storeValue(patient, o.name.c_str(), &attributes), o.value);
        EXPECT_EQ(attributes.flag, 2);
    }
    for (const Overridden& o : overridden) ASSERT_EQ(pdcApplyVariable(&pdc, o.handle, VARIABLE_CONTROL_RESET, 0.0f), 0);
    run(kTicks);
    size_t back = 0;
    for (const Overridden& o : overridden) {
        SCOPED_TRACE(o.name);
        EXPECT_NE(physiologyFlag(physiology, o.name.c_str()), 2);
        back += physiologyValue(physiology, o.name.c_str()) != o.value ? 1 : 0;
    }
    EXPECT_GT(back, overridden.size() / 2) << "the reset did not give the values back to the models";
}

// The mannequin's measurements (every variable named with its "_M" that is no physiology identifier and moves
// gradually): a set is taken and holds, a ramp is refused with what they are.
TEST_P(ComputedEveryTick, MannequinMeasurementsAreSetNotRamped) {
    run(20);
    size_t rows = 0;
    for (const model::VariableRangeRow& row : model::variableRangeRows()) {
        const std::string name = row.name;
        model::VariableRange r{};
        if (name.size() < 3 || name.compare(name.size() - 2, 2, "_M") != 0 ||
            model::findIdentifierIndex(row.name) >= 0 || !model::findVariableRange(row.name, &r) || !r.ramps ||
            r.clock) {
            continue;
        }
        SCOPED_TRACE(name);
        const int32_t handle = control(row.name);
        ASSERT_GE(handle, 0);
        const float value = r.min + 0.5f * (r.max - r.min);
        {
            LogCapture log;
            EXPECT_FALSE(cmpPlausibleRamp(patient, row.name, value, 1000));
            EXPECT_TRUE(log.contains("Refused value of " + name + " (instructor): " + name +
                                     " is what the mannequin measures (its next measurement "
                                     "replaces any value): it is "
                                     "never ramped; set it to show a value until then"))
                << joined(log);
            EXPECT_FALSE(log.contains("computed every tick")) << joined(log);
        }
        ASSERT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_CHANGE, value), 0);
        run(50);
        EXPECT_EQ(storeValue(patient, row.name), value);
        ++rows;
    }
    EXPECT_EQ(rows, 4u);  // VENT_VOL_M, ItoE_RATIO_M, CCDEPTH_M, CCRECOIL_M
}

// An engine's plain change keeps its mode (a scenario forces what it means to hold), and a variable no model
// computes is still set by an instructor's plain change.
TEST_P(ComputedEveryTick, EnginesAndOtherVariablesKeepTheirModes) {
    const int32_t factor = control("HR_FACTOR");
    ASSERT_GE(factor, 0);
    ASSERT_EQ(pdcApplyVariable(&pdc, factor, VARIABLE_CONTROL_CHANGE, 1.5f), 0);
    run(1);
    EXPECT_EQ(storeValue(patient, "HR_FACTOR"), 1.5f);
    pdc.agentKind = PDSA_KIND_GATEWAY;
    const int32_t map = control("MAP");
    ASSERT_GE(map, 0);
    EXPECT_EQ(pdcApplyVariable(&pdc, map, VARIABLE_CONTROL_CHANGE, 90.0f), 0);
    pdc.agentKind = PDSA_KIND_APPLICATION;
}

INSTANTIATE_TEST_SUITE_P(PatientTypes, ComputedEveryTick, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 3 ? std::string("MaternalFetal") : std::string("Standard");
                         });

}  // namespace

}  // namespace computed_every_tick_test
