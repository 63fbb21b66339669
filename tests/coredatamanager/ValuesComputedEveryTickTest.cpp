// Values the models compute every tick and nobody else sets (MAP, CO, EXT_SABP...): a plain change
// would be shown for one publication and overwritten by the model's own value. The class is
// generated from the wirings and the block table (model::getComputedEveryTick); it is checked here
// against what the running models do with an unforced write, and every member is set, ramped and
// overridden through an instructor's patient data controller on a whole patient whose models run.
#include "CoreDataManagerTestSupport.h"
#include "DataIdentifier.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelWiring.h"
#include "ORVAPatientDataController.h"
#include "ORVAPatientDataServiceAgent.h"
#include "PhysiologyRanges.h"

#include <climits>
#include <cmath>
#include <set>
#include <string>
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

// Long enough for every model to run several times (the slowest run once per heart period or
// once per breath).
constexpr int kTicks = 1500;

// The class is what it claims, and all of it: every output identifier of the block table (1..323)
// is written unforced, as a plain change reaches the physiology, with a value other than its own;
// after the models ran, exactly the members of the class and the instructor's inputs that an
// output also writes have lost it. An output of a model the type does not run keeps it.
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
    struct Written {
        int32_t index;
        std::string name;
        float value;
    };
    std::vector<Written> written;
    for (int32_t index = 0; index < model::PATIENT_VALUE_COUNT; ++index) {
        if (!model::isOverrideIdentifier(index)) continue;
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
    ASSERT_GT(written.size(), members.size());
    run(kTicks);
    size_t lostCount = 0;
    for (const Written& w : written) {
        float now = 0.0f;
        ASSERT_EQ(model::readPatientValue(physiology, static_cast<uint32_t>(model::getIdentifierBlockCode(w.index)), &now), 0);
        const bool lost = now != w.value;
        const bool held = model::findInstructorInputOfOutput(type, w.index, nullptr);
        // The first of UCV's states (VLA, 323) lies in the range too: a model's states are copied
        // over the exchange at every publication, forced or not, so no override holds one either;
        // it is no member.
        const model::ModelBlocks* blocks = model::getModelBlocks(model::getIdentifierOwnerModel(w.index));
        const model::DataBlockRow* states = blocks != nullptr ? model::getDataBlock(blocks->states) : nullptr;
        const bool state = states != nullptr && w.index >= states->first && w.index < states->first + states->count;
        EXPECT_FALSE(state && model::isComputedEveryTick(type, w.index)) << w.name;
        EXPECT_EQ(lost, model::isComputedEveryTick(type, w.index) || held || state)
            << w.name << " written " << w.value << ", reads " << now;
        lostCount += lost ? 1 : 0;
    }
    EXPECT_GT(lostCount, members.size() / 2);
}

// Every member an instructor can name: a set is refused (with its cause, the value and the patient)
// and nothing reaches the patient; a ramp of it is refused with the same cause; an override holds
// it against the model, and a reset gives it back.
TEST_P(ComputedEveryTick, EveryMemberSetAndRampRefusedOverrideHolds) {
    const int32_t type = GetParam();
    run(20);
    struct Overridden {
        std::string name;
        int32_t handle;
        float value;
    };
    std::vector<Overridden> overridden;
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
        const std::string cause = name + " is computed every tick (by the model, or from what the mannequin measures)";
        {
            LogCapture log;
            EXPECT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_CHANGE, value), -1) << value;
            EXPECT_TRUE(log.contains("Refused value of " + name + " (instructor): " + model::exactNumberText(value) +
                                     " is not taken: " + cause + ": it is never set; override it to hold a value"))
                << joined(log);
        }
        {
            LogCapture log;
            EXPECT_FALSE(cmpPlausibleRamp(patient, name.c_str(), value, 1000));
            EXPECT_TRUE(log.contains("Refused value of " + name + " (instructor): " + cause + ": it is never ramped"))
                << joined(log);
        }
        ASSERT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_OVERRIDE, value), 0) << value;
        overridden.push_back({name, handle, value});
    }
    ASSERT_FALSE(overridden.empty());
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

// An engine's plain change keeps its mode (a scenario forces what it means to hold), and a
// variable no model computes is still set by an instructor's plain change.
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
