// An instructor's set of a model input that a model's output also writes (the patient position, a
// heart rate, a blood pressure, a rhythm, a gas pressure): such an input reaches its model only
// forced, and the output is written over the identifier every tick. Every member of that class,
// generated from the wiring's own links, is set through the patient data controller of an
// instructor on a whole patient whose models run, and read back after the models ran.
#include "CoreDataManagerTestSupport.h"
#include "DataIdentifier.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelWiring.h"
#include "ORVAPatientDataController.h"
#include "ORVAPatientDataServiceAgent.h"
#include "PhysiologyRanges.h"
#include "SanitizerBuild.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace cdmtest;

namespace {

// A patient of the given type on a real physiology whose models are initialised and ticked by the
// test, with one controller whose agent kind the test chooses.
class HeldSet : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = com_kelmo::model::createPatientWithDefaults(GetParam());
        ASSERT_NE(physiology, nullptr);
        ASSERT_EQ(com_kelmo::model::createModelEngine(physiology, nullptr), 0);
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
    // Ticks of a running patient: outputs into the store, the agent's passes, inputs out, and the
    // models' own tick.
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

// A value of the variable's range away from `now`: a whole-number range's far end, else a point
// well inside the range that is not `now`.
float anotherValue(const char* name, float now) {
    com_kelmo::model::VariableRange r{};
    EXPECT_TRUE(com_kelmo::model::findVariableRange(name, &r)) << name;
    if (r.whole) return std::fabs(r.max - now) >= std::fabs(now - r.min) ? r.max : r.min;
    const float a = r.min + 0.37f * (r.max - r.min);
    const float b = r.min + 0.63f * (r.max - r.min);
    return std::fabs(a - now) >= std::fabs(b - now) ? a : b;
}

// Long enough for every model of the class to run several times (the slowest run once per heart
// period or once per breath, which at the slowest rate a resting patient breathes is 5 s).
constexpr int kTicks = 1500;

TEST_P(HeldSet, EveryInputThatAnOutputAlsoWritesHoldsTheValueSetUntilItIsReset) {
    const auto members = com_kelmo::model::getInstructorInputsOfOutputs(GetParam());
    std::set<std::string> names;
    for (const auto& m : members) names.insert(m.name);
    // The class as the wiring makes it: the position and the vital signs an instructor gives,
    // the maternal-fetal heart rate pattern for the mother only.
    for (const char* expected : {"PATIENT_POSITION", "HR", "BP_SYS", "BP_DIA", "SAO2", "RHYTHM_OVERRIDE", "ppO2lung"}) {
        EXPECT_EQ(names.count(expected), 1u) << expected;
    }
    EXPECT_EQ(names.count("FHR_BASELINE"), GetParam() == 3 ? 1u : 0u);
    EXPECT_EQ(members.size(), GetParam() == 3 ? 29u : 24u);

    run(20);
    struct Asked {
        std::string name;
        int32_t handle;
        float value;
    };
    std::vector<Asked> asked;
    for (const auto& m : members) {
        SCOPED_TRACE(m.name);
        const int32_t handle = control(m.name);
        ASSERT_GE(handle, 0);
        // Within the patient type's own limits, which a value entering the physiology is clamped to.
        const float value = com_kelmo::model::clampIdentifierValue(
            GetParam(), m.index, anotherValue(m.name, physiologyValue(physiology, m.name)));
        ASSERT_NE(value, physiologyValue(physiology, m.name));
        ASSERT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_CHANGE, value), 0) << value;
        asked.push_back({m.name, handle, value});
    }
    run(kTicks);
    for (const Asked& a : asked) {
        SCOPED_TRACE(a.name + " set to " + std::to_string(a.value));
        PatientDataAttributes attributes{};
        EXPECT_EQ(physiologyValue(physiology, a.name.c_str()), a.value) << "the models did not keep the value set";
        EXPECT_EQ(storeValue(patient, a.name.c_str(), &attributes), a.value) << "the value read back is not the one set";
        EXPECT_EQ(attributes.flag, 2);
    }
    // A reset gives each back to its model: unforced, the model's own value shows again.
    for (const Asked& a : asked) ASSERT_EQ(pdcApplyVariable(&pdc, a.handle, VARIABLE_CONTROL_RESET, 0.0f), 0);
    run(kTicks);
    for (const Asked& a : asked) {
        SCOPED_TRACE(a.name);
        EXPECT_NE(physiologyFlag(physiology, a.name.c_str()), 2);
        EXPECT_TRUE(std::isfinite(physiologyValue(physiology, a.name.c_str())));
    }
    EXPECT_EQ(physiologyValue(physiology, "PATIENT_POSITION"), 0.0f) << "the position detected on the mannequin";
}

// A model that reads several members of the class may take them together (the venous wave takes its
// amplitude and its respiratory swing as one override): whichever of a model's held inputs are held
// together and then reset, every one of that model's values returns to the model's own. Every
// combination of every model's members, generated from the class, each on a fresh patient (a gas
// forced into the lungs would otherwise stay in the body's stores for the next combination).
TEST_P(HeldSet, EveryCombinationOfAModelsHeldInputsReturnsToTheModelOnReset) {
    struct Member {
        std::string name;
        float resting;
        float held;
    };
    constexpr int kWarm = 20;
    std::map<int32_t, std::vector<Member>> byModel;
    run(kWarm);
    for (const auto& m : com_kelmo::model::getInstructorInputsOfOutputs(GetParam())) {
        const float resting = physiologyValue(physiology, m.name);
        ASSERT_TRUE(std::isfinite(resting)) << m.name;
        const float held = com_kelmo::model::clampIdentifierValue(GetParam(), m.index, anotherValue(m.name, resting));
        ASSERT_NE(held, resting) << m.name;
        byModel[m.model].push_back({m.name, resting, held});
    }
    std::erase_if(byModel, [](const auto& entry) { return entry.second.size() < 2; });
    ASSERT_FALSE(byModel.empty()) << "no model reads more than one member of the class";
    // A beat and more: long enough for a model to take an override (the venous wave takes it at an
    // atrial beat) and to drop it.
    constexpr int kPhase = 120;
    constexpr int kReturnDeadline = 500 * kPhase;
    for (const auto& [model, members] : byModel) {
        ASSERT_LT(members.size(), 16u);
        const uint32_t all = (1u << members.size()) - 1;
        for (uint32_t combination = 1; combination <= all; ++combination) {
            // Under ThreadSanitizer (many times the cost, and nothing for it to find in the models'
            // own arithmetic, which runs on the test's thread) the combinations of one and two
            // members and the whole set: the held set of a model taken together is among them.
            if (kThreadSanitizer && std::popcount(combination) > 2 && combination != all) continue;
            TearDown();
            tick = 0;
            SetUp();
            run(kWarm);
            // Held by an instructor's set or by an override, in turn.
            const auto mode = combination % 2 != 0 ? VARIABLE_CONTROL_CHANGE : VARIABLE_CONTROL_OVERRIDE;
            std::string held;
            std::vector<int32_t> handles;
            for (size_t i = 0; i < members.size(); ++i) {
                if ((combination & (1u << i)) == 0) continue;
                held += " " + members[i].name;
                handles.push_back(control(members[i].name.c_str()));
                ASSERT_GE(handles.back(), 0) << members[i].name;
                ASSERT_EQ(pdcApplyVariable(&pdc, handles.back(), mode, members[i].held), 0) << members[i].name;
            }
            run(kPhase);
            for (const int32_t handle : handles) ASSERT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_RESET, 0.0f), 0);
            // Given back, each is nearer its own value than the one held (the model's values move
            // with the beat and the breath, a gas washes out over breaths), within a generous
            // deadline.
            const auto returned = [&](const Member& m) {
                const float value = physiologyValue(physiology, m.name.c_str());
                return std::fabs(value - m.resting) < std::fabs(value - m.held) &&
                       physiologyFlag(physiology, m.name.c_str()) != 2;
            };
            run(kPhase);
            for (int waited = 0; waited < kReturnDeadline && !std::all_of(members.begin(), members.end(), returned);
                 waited += kPhase) {
                run(kPhase);
            }
            SCOPED_TRACE("model " + std::to_string(model) + ", held and reset:" + held +
                         (mode == VARIABLE_CONTROL_CHANGE ? " (set)" : " (override)"));
            for (const Member& m : members) {
                EXPECT_TRUE(returned(m)) << m.name << " reads " << physiologyValue(physiology, m.name.c_str())
                                         << ", its own " << m.resting << ", held " << m.held;
            }
            if (HasFailure()) return;
        }
    }
}

// What an instructor may set is what the patient shows: every member of the class, set at each edge
// of its range (within the patient type's own limits, an infant's heart beating faster than an
// adult's), reads back as given once the models ran (no model's clamp moves it), and a value past
// the edge is refused rather than accepted and moved. Every patient type.
class HeldSetEdges : public HeldSet {};

TEST_P(HeldSetEdges, EveryMemberAtEachEdgeOfItsRangeReadsBackAsGiven) {
    const auto members = com_kelmo::model::getInstructorInputsOfOutputs(GetParam());
    ASSERT_FALSE(members.empty());
    run(20);
    for (const bool top : {false, true}) {
        struct Asked {
            std::string name;
            float value;
        };
        std::vector<Asked> asked;
        for (const auto& m : members) {
            SCOPED_TRACE(m.name);
            com_kelmo::model::VariableRange r{};
            ASSERT_TRUE(com_kelmo::model::findVariableRange(m.name, &r));
            const int32_t handle = control(m.name);
            ASSERT_GE(handle, 0);
            const float edge = com_kelmo::model::clampIdentifierValue(GetParam(), m.index, top ? r.max : r.min);
            // Past the edge: the next float out and a whole step out, each refused.
            for (const float past : {std::nextafter(edge, top ? HUGE_VALF : -HUGE_VALF), top ? edge + 1.0f : edge - 1.0f}) {
                LogCapture log;
                EXPECT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_CHANGE, past), -1) << past;
                EXPECT_TRUE(log.contains(std::string("Refused value of ") + m.name + " (instructor)")) << past;
            }
            ASSERT_EQ(pdcApplyVariable(&pdc, handle, VARIABLE_CONTROL_CHANGE, edge), 0) << edge;
            asked.push_back({m.name, edge});
        }
        run(kTicks);
        for (const Asked& a : asked) {
            SCOPED_TRACE(a.name + (top ? " at its top " : " at its bottom ") + std::to_string(a.value));
            PatientDataAttributes attributes{};
            EXPECT_EQ(physiologyValue(physiology, a.name.c_str()), a.value) << "the models did not keep the value set";
            EXPECT_EQ(storeValue(patient, a.name.c_str(), &attributes), a.value) << "the value read back is not the one set";
        }
    }
}

// Only the class is held, and only an instructor's set: a parameter stays a plain change, and an
// engine's CHANGE (the scenario engine forces its own SET of these) keeps its mode.
TEST_P(HeldSet, AParameterAndAnEnginesChangeAreNotForced) {
    const int32_t factor = control("HR_FACTOR");
    ASSERT_GE(factor, 0);
    ASSERT_EQ(pdcApplyVariable(&pdc, factor, VARIABLE_CONTROL_CHANGE, 1.5f), 0);
    run(1);
    PatientDataAttributes attributes{};
    EXPECT_EQ(storeValue(patient, "HR_FACTOR", &attributes), 1.5f);
    EXPECT_NE(attributes.flag, 2);
    EXPECT_NE(physiologyFlag(physiology, "HR_FACTOR"), 2);

    pdc.agentKind = PDSA_KIND_GATEWAY;
    const int32_t hr = control("HR");
    ASSERT_GE(hr, 0);
    ASSERT_EQ(pdcApplyVariable(&pdc, hr, VARIABLE_CONTROL_CHANGE, 150.0f), 0);
    run(10);
    storeValue(patient, "HR", &attributes);
    EXPECT_NE(attributes.flag, 2);
    EXPECT_NE(physiologyFlag(physiology, "HR"), 2);
    pdc.agentKind = PDSA_KIND_APPLICATION;
}

INSTANTIATE_TEST_SUITE_P(PatientTypes, HeldSet, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 3 ? std::string("MaternalFetal") : std::string("Standard");
                         });
INSTANTIATE_TEST_SUITE_P(PatientTypes, HeldSetEdges, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 3 ? std::string("MaternalFetal") : "Type" + std::to_string(info.param);
                         });

}  // namespace
