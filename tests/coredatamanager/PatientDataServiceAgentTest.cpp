#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVACoreServiceGateway.h"
#include "ORVACSServiceAgent.h"
#include "ORVAApplicationProtocolHandlers.h"
#include "ORVACoreService.h"
#include "ORVAPatientDataServiceAgent.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

using namespace cdmtest;

namespace {

// A plain control variable: a factor no model computes (a plain change of it stays, unlike a
// value the models compute every tick, which only an override holds).
constexpr const char* kPlainChanged = "HR_FACTOR";

// An application agent (kind 0) on an active patient with a real physiology; its owner is a
// service agent of a core service that holds the manager and no general service.
class PatientDataServiceAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = makePhysiology();
        ASSERT_NE(physiology, nullptr);
        id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        patient = cdmFindPatient(cdm, id);
        ASSERT_NE(patient, nullptr);
        cs.coreDataManager = cdm;
        owner.coreService = &cs;
        const PatientDataServiceAgentInitArgs init{kIdBase, 3, PDSA_KIND_APPLICATION, patient->slot, id, patient,
                                                   0,       0, 0, 0, 0, 0, &owner};
        ASSERT_EQ(initPatientDataServiceAgent(&agent, &init), 0);
        pdc = getPatientDataServiceAgentController(&agent);
    }
    void TearDown() override {
        EXPECT_EQ(stopPatientDataServiceAgent(&agent), 0);
        EXPECT_EQ(releasePatientDataServiceAgent(&agent), 0);
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    // Moves the patient's timer to `tick`, as its scheduler does, and waits until the patient's
    // tick thread has read it (that read wakes the workers whose groups fell due). The test never
    // signals the read itself: the tick thread's own signal, coming late, would take the patient's
    // ticks backwards.
    bool moveTimerTo(int32_t tick) {
        SchedulerTimer* timer = pdc->timer;
        lockORVAExclusive(&timer->event);
        timer->tickCount = tick;
        broadcastORVAEvent(&timer->event);
        unlockORVAExclusive(&timer->event);
        cmpSignalDataChange(patient);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (patient->lastTickRead.load() != tick && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return patient->lastTickRead.load() == tick;
    }
    int32_t control(const char* name, int32_t period) {
        const PdcSubscribeRequest request{nullptr, name, &period, nullptr, nullptr};
        return pdcSubscribeVariable(pdc, &request, PDC_TABLE_CONTROL);
    }

    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    int32_t id = INT_MAX;
    ORVACoreService cs;
    CSServiceAgent owner;
    PatientDataServiceAgent agent;
    PatientDataController* pdc = nullptr;
    CSRequestHeader header{};
};

TEST(PatientDataServiceAgentWait, TheWaitScalesWithTheSpeedAndABadSpeedCountsAsOne) {
    const struct {
        float speed;
        int32_t wait;
    } cases[] = {
        {1.0f, 15000},
        {2.0f, 7500},
        {0.5f, 30000},
        {0.0f, 15000},
        {-1.0f, 15000},
        {std::numeric_limits<float>::quiet_NaN(), 15000},
        {std::numeric_limits<float>::infinity(), 15000},
        {1e-30f, INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(patientDataServiceAgentWaitUs(12000, c.speed), c.wait) << c.speed;
}

TEST_F(PatientDataServiceAgentTest, ChangeListsApplyCountAndRefuseOtherPatients) {
    const int32_t co = control(kPlainChanged, 120000);
    ASSERT_GE(co, 0);
    ORVAArray list{};
    initORVAArrayOf<VariableChange>(&list, 4, 4);
    const VariableChange good{co, 4.5f};
    const VariableChange unknown{co + 50, 1.0f};
    list.insert(&list, -1, &good);
    list.insert(&list, -1, &unknown);
    EXPECT_EQ(pdcControlVariables(pdc, &header, id + 1, VARIABLE_CONTROL_CHANGE, &list), -1);
    EXPECT_EQ(pdcControlVariables(pdc, &header, id, VARIABLE_CONTROL_CHANGE, &list), 1);
    EXPECT_EQ(pdcApplyPass(pdc, 10), 0);
    EXPECT_EQ(storeValue(patient, kPlainChanged), 4.5f);
    EXPECT_EQ(pdcControlVariables(pdc, &header, id, VARIABLE_CONTROL_FLUIDS, &list), 0);
    ORVAArray empty{};
    initORVAArrayOf<VariableChange>(&empty, 1, 1);
    EXPECT_EQ(pdcControlVariables(pdc, &header, id, VARIABLE_CONTROL_CHANGE, &empty), -1);
    freeORVAArray(&list);
    freeORVAArray(&empty);
}

TEST_F(PatientDataServiceAgentTest, ChangeListsAreAnnouncedUnlessTheHeaderSaysNot) {
    gsfake::FakeCore core;
    ASSERT_TRUE(core.create(2, false));
    cs.generalService = &core.gs;
    const int32_t co = control(kPlainChanged, 120000);
    ASSERT_GE(co, 0);
    const int32_t hr = control("HR", 12000);
    ASSERT_GE(hr, 0);
    cmpAddRampEntry(patient, cmpFindVariableIndex(patient, "HR"), RAMP_LINEAR);
    ORVAArray list{}, ramps{}, unrampable{}, refused{}, computedSet{};
    initORVAArrayOf<VariableChange>(&list, 2, 2);
    initORVAArrayOf<VariableChangeWithDuration>(&ramps, 2, 2);
    initORVAArrayOf<VariableChangeWithDuration>(&unrampable, 2, 2);
    initORVAArrayOf<VariableChange>(&refused, 2, 2);
    initORVAArrayOf<VariableChange>(&computedSet, 2, 2);
    const VariableChange change{co, 4.5f};
    const VariableChangeWithDuration ramp{hr, 80.0f, 500};
    const int32_t computed = control("CO", 120000);
    ASSERT_GE(computed, 0);
    const VariableChangeWithDuration coRamp{computed, 6.0f, 500};  // the models compute CO every tick
    const VariableChange notFinite{co, std::numeric_limits<float>::quiet_NaN()};
    list.insert(&list, -1, &change);
    ramps.insert(&ramps, -1, &ramp);
    unrampable.insert(&unrampable, -1, &coRamp);
    refused.insert(&refused, -1, &notFinite);
    const VariableChange plainComputed{computed, 4.5f};  // only an override holds it
    computedSet.insert(&computedSet, -1, &plainComputed);
    resetXServiceAddress(&header.address);
    // Only what was applied is announced: a refused value or a ramp that could not start is not.
    const struct {
        uint32_t headerValue;
        ORVAArray* changes;
        bool withDuration;
        int32_t applied;
        size_t published;
    } cases[] = {{0, &list, false, 1, 1},       {1, &list, false, 1, 0},  {1, &ramps, true, 1, 1},
                 {0, &ramps, true, 1, 1},       {0, &unrampable, true, 0, 0}, {0, &refused, false, 0, 0},
                 {0, &computedSet, false, 0, 0}};
    for (const auto& c : cases) {
        core.published.clear();
        header.value = c.headerValue;
        if (c.withDuration) {
            EXPECT_EQ(pdcControlVariablesWithDuration(pdc, &header, id, VARIABLE_CONTROL_CHANGE, c.changes), c.applied);
        } else {
            EXPECT_EQ(pdcControlVariables(pdc, &header, id, VARIABLE_CONTROL_CHANGE, c.changes), c.applied);
        }
        EXPECT_EQ(core.published.size(), c.published) << c.headerValue << " " << c.withDuration;
    }
    cs.generalService = nullptr;
    freeORVAArray(&list);
    freeORVAArray(&ramps);
    freeORVAArray(&unrampable);
    freeORVAArray(&refused);
    freeORVAArray(&computedSet);
}

// What the store holds of CO when the change event goes out (read by the event centre's hook).
struct AtTheEvent {
    static inline ORVACoreManagerPatient* patient = nullptr;
    static inline int32_t index = -1;
    static inline float value = NAN;
    static inline int32_t flag = -1;
    static int publish(void*, const int32_t*, XServiceMessage*) {
        cmpReadValues(patient, 1, &index, &value, &flag, nullptr);
        return 0;
    }
};

// The change event answers an instructor's request: what it announces is in the patient's value
// store when it goes out (where a save, a save-as or a bookmark asked for once the instructor has
// the answer reads it), in every mode, though its group is not due. An engine's change (the
// mannequin's sensors) waits for its group's pass, which writes it.
TEST_F(PatientDataServiceAgentTest, AnInstructorsChangeIsInTheStoreWhenItsEventGoesOut) {
    gsfake::FakeCore core;
    ASSERT_TRUE(core.create(2, false));
    core.gs.hooks.publishEvent = AtTheEvent::publish;
    cs.generalService = &core.gs;
    const int32_t co = control(kPlainChanged, 120000);  // due every tenth tick
    ASSERT_GE(co, 0);
    AtTheEvent::patient = patient;
    AtTheEvent::index = cmpFindVariableIndex(patient, kPlainChanged);
    ASSERT_GE(AtTheEvent::index, 0);
    const float before = 5.0f;
    const struct {
        int32_t kind;
        int32_t mode;
        float value;
        float atEvent;       // CO in the store as the event goes out
        bool forcedAtEvent;  // its change flag then says forced (an override)
    } cases[] = {
        {PDSA_KIND_APPLICATION, VARIABLE_CONTROL_CHANGE, 4.5f, 4.5f, false},
        {PDSA_KIND_APPLICATION, VARIABLE_CONTROL_OVERRIDE, 4.0f, 4.0f, true},
        {PDSA_KIND_APPLICATION, VARIABLE_CONTROL_RESET, 0.0f, 4.0f, false},  // the override released
        {PDSA_KIND_GATEWAY, VARIABLE_CONTROL_CHANGE, 6.0f, before, false},
    };
    int32_t tick = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " mode " + std::to_string(c.mode));
        if (c.mode != VARIABLE_CONTROL_RESET) {
            ASSERT_EQ(cmpStoreValues(patient, 1, &AtTheEvent::index, &before, 0), 0);
        }
        pdc->agentKind = c.kind;
        ORVAArray list{};
        initORVAArrayOf<VariableChange>(&list, 1, 1);
        const VariableChange change{co, c.value};
        list.insert(&list, -1, &change);
        AtTheEvent::value = NAN;
        AtTheEvent::flag = -1;
        core.published.clear();
        EXPECT_EQ(pdcControlVariables(pdc, &header, id, c.mode, &list), 1);
        EXPECT_EQ(AtTheEvent::value, c.atEvent);
        EXPECT_EQ(AtTheEvent::flag == 2, c.forcedAtEvent) << AtTheEvent::flag;
        // The group's pass writes what is still queued: the engine's change, nothing of the others.
        tick += 10;
        EXPECT_EQ(pdcApplyPass(pdc, tick), 0);
        EXPECT_EQ(storeValue(patient, kPlainChanged), c.mode == VARIABLE_CONTROL_RESET ? 4.0f : c.value);
        freeORVAArray(&list);
    }
    pdc->agentKind = PDSA_KIND_APPLICATION;
    cs.generalService = nullptr;
}

// A plain change of a value the models compute every tick (CO) would be shown once and then
// overwritten: an instructor's and a scenario's SET are refused with that cause and announce
// nothing; an override of it is taken; the mannequin's engine keeps its own mode.
TEST_F(PatientDataServiceAgentTest, APlainSetOfAValueTheModelsComputeIsRefusedToInstructorsAndScenarios) {
    gsfake::FakeCore core;
    ASSERT_TRUE(core.create(2, false));
    cs.generalService = &core.gs;
    CoreServiceGateway scenario, mannequin;
    scenario.kind = 16;
    mannequin.kind = 17;
    cs.scenarioGateway = &scenario;
    cs.simulationGateway = &mannequin;
    agent.coreService = &cs;
    const int32_t computed = control("CO", 120000);
    ASSERT_GE(computed, 0);
    const struct {
        const char* who;
        int32_t kind;
        int32_t gateway;  // the session address's top byte
        int32_t mode;
        int32_t applied;
        const char* path;  // in the refusal's WARNING; null: taken
    } cases[] = {
        {"instructor", PDSA_KIND_APPLICATION, -1, VARIABLE_CONTROL_CHANGE, 0, "instructor"},
        {"scenario", PDSA_KIND_GATEWAY, 16, VARIABLE_CONTROL_CHANGE, 0, "scenario"},
        {"mannequin", PDSA_KIND_GATEWAY, 17, VARIABLE_CONTROL_CHANGE, 1, nullptr},
        {"instructor's override", PDSA_KIND_APPLICATION, -1, VARIABLE_CONTROL_OVERRIDE, 1, nullptr},
        {"scenario's override", PDSA_KIND_GATEWAY, 16, VARIABLE_CONTROL_OVERRIDE, 1, nullptr},
    };
    const int32_t address = agent.address;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        pdc->agentKind = c.kind;
        agent.address = c.gateway < 0 ? address : static_cast<int32_t>(static_cast<uint32_t>(c.gateway) << 24 | 5u);
        ORVAArray list{};
        initORVAArrayOf<VariableChange>(&list, 1, 1);
        const VariableChange change{computed, 4.5f};
        list.insert(&list, -1, &change);
        core.published.clear();
        LogCapture log;
        EXPECT_EQ(pdcControlVariables(pdc, &header, id, c.mode, &list), c.applied);
        EXPECT_EQ(core.published.size(), static_cast<size_t>(c.applied)) << "only what was taken is announced";
        if (c.path != nullptr) {
            EXPECT_EQ(log.count(std::string("Refused value of CO (") + c.path +
                                "): 4.5 is not taken: CO is computed every tick"),
                      1);
        }
        freeORVAArray(&list);
    }
    pdc->agentKind = PDSA_KIND_APPLICATION;
    agent.address = address;
    cs.scenarioGateway = nullptr;
    cs.simulationGateway = nullptr;
    cs.generalService = nullptr;
}

TEST_F(PatientDataServiceAgentTest, ARampOverOneSecondReachesItsTargetOnTick83) {
    const int32_t hr = control("HR", 12000);
    ASSERT_GE(hr, 0);
    const int32_t index = cmpFindVariableIndex(patient, "HR");
    cmpAddRampEntry(patient, index, RAMP_LINEAR);
    const float start = 60.0f;
    ASSERT_EQ(cmpStoreValues(patient, 1, &index, &start, 0), 0);
    ORVAArray list{};
    initORVAArrayOf<VariableChangeWithDuration>(&list, 2, 2);
    const VariableChangeWithDuration ramp{hr, 120.0f, 1000};
    list.insert(&list, -1, &ramp);
    EXPECT_EQ(pdcControlVariablesWithDuration(pdc, &header, id, VARIABLE_CONTROL_CHANGE, &list), 1);
    uint32_t reached = 0;
    for (uint32_t t = 1; t <= 100 && reached == 0; ++t) {
        cmpTickControlGroup(patient, t);
        if (storeValue(patient, "HR") == 120.0f) reached = t;
    }
    EXPECT_EQ(reached, 83u);
    // Another core service's patient id: nothing started.
    EXPECT_EQ(pdcControlVariablesWithDuration(pdc, &header, id + 0x10000, VARIABLE_CONTROL_CHANGE, &list), -1);
    freeORVAArray(&list);
}

TEST_F(PatientDataServiceAgentTest, LaborEventsWriteTheirVariables) {
    EXPECT_EQ(pdcControlLabor(pdc, &header, id, 2, 0), -1);
    EXPECT_EQ(pdcControlLabor(pdc, &header, id + 1, 0, 0), -1);
    EXPECT_EQ(pdcControlLabor(pdc, &header, id, 1, 1), 0);  // no general service: 0 after the write
    EXPECT_EQ(storeValue(patient, "LABOR_PAUSED"), 1.0f);
}

TEST_F(PatientDataServiceAgentTest, TheWorkerFollowsTheRunningPatientAndStopsPromptly) {
    static std::atomic<int32_t> cycles{0};
    static std::atomic<int32_t> coPublished{0};
    static std::atomic<int32_t> coHandle{-1};
    cycles = 0;
    coPublished = 0;
    int32_t period = 1200000;
    const PdcSubscribeRequest request{nullptr, "CO", &period, nullptr, nullptr};
    coHandle = pdcSubscribeVariable(pdc, &request, PDC_TABLE_PUBLICATION);
    ASSERT_GE(coHandle.load(), 0);
    const int32_t hr = control("HR", 12000);
    ASSERT_GE(hr, 0);
    ASSERT_EQ(setPatientDataServiceAgentUpdateFunc(&agent, [](PatientDataServiceAgent*, PatientDataController* c) {
                  cycles.fetch_add(1);
                  for (const PublishedValue& v : c->changed) {
                      if (v.handle == coHandle.load()) coPublished.fetch_add(1);
                  }
                  return int32_t{0};
              }),
              0);
    ASSERT_EQ(startPatientDataServiceAgent(&agent), 0);
    ASSERT_EQ(startPatientDataServiceAgent(&agent), 0);  // one worker
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    ASSERT_EQ(pdcApplyVariable(pdc, hr, VARIABLE_CONTROL_CHANGE, 97.0f), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((coPublished.load() < 2 || storeValue(patient, "HR") != 97.0f) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(coPublished.load(), 2);
    EXPECT_EQ(storeValue(patient, "HR"), 97.0f);
    EXPECT_GT(cycles.load(), coPublished.load());
    // Stop with the physiology halted: no ticks arrive, the worker still ends.
    ASSERT_EQ(com_kelmo::model::stopPatient(physiology), 0);
    const auto stopStart = std::chrono::steady_clock::now();
    EXPECT_EQ(stopPatientDataServiceAgent(&agent), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    EXPECT_LT(seconds, 2.0);
    EXPECT_FALSE(agent.worker.joinable());
    EXPECT_EQ(stopPatientDataServiceAgent(&agent), 0);
}

TEST_F(PatientDataServiceAgentTest, ReleaseClearsThePatientAndRefusals) {
    EXPECT_TRUE(hasPatientDataServiceAgentPatient(&agent));
    EXPECT_EQ(getPatientDataServiceAgentCoreService(&agent), &cs);
    owner.index = 5;
    owner.serviceType = 3;
    EXPECT_EQ(getPatientDataServiceAgentAddress(&agent), csServiceAgentGetAddress(&owner));
    EXPECT_NE(getPatientDataServiceAgentAddress(&agent), -1);
    agent.kind = PDSA_KIND_SIMULATOR_LINK;
    EXPECT_EQ(getPatientDataServiceAgentAddress(&agent), -1);
    EXPECT_EQ(getPatientDataServiceAgentCoreService(&agent), nullptr);
    agent.kind = PDSA_KIND_APPLICATION;
    EXPECT_EQ(getPatientDataServiceAgentAddress(nullptr), -1);
    EXPECT_EQ(setPatientDataServiceAgentData(&agent, nullptr), -1);
    int word = 0;
    EXPECT_EQ(setPatientDataServiceAgentData(&agent, &word), 0);
    EXPECT_EQ(releasePatientDataServiceAgent(&agent), 0);
    EXPECT_FALSE(hasPatientDataServiceAgentPatient(&agent));
    EXPECT_EQ(agent.patientId, INT_MAX);
    EXPECT_EQ(agent.patientSlot, -1);
    EXPECT_EQ(startPatientDataServiceAgent(&agent), 0);  // nothing to run
    EXPECT_FALSE(agent.worker.joinable());
    EXPECT_EQ(releasePatientDataServiceAgent(&agent), 0);  // holds no patient: nothing released
    EXPECT_EQ(initCompPatientDataServiceAgent(&agent, nullptr), -1);
    PatientDataServiceAgentInitArgs channel{kIdBase, 0, 0, 0, id, patient, 1, 0, 0, 0, 0, 0, &owner};
    EXPECT_EQ(initPatientDataServiceAgent(&agent, &channel), -1);
    EXPECT_EQ(getPatientDataServiceAgentController(nullptr), nullptr);
}

}  // namespace

// ---- a worker that wakes late catches up ----------------------------------------------------

namespace {

TEST(UpdateGroupDueSince, AGroupIsDueWhenAMultipleOfItsDivisorLiesInTheTicksSlept) {
    struct Case {
        int32_t divisor;
        uint32_t after, tick;
        bool due;
    };
    const Case cases[] = {
        {10, 9, 10, true},    {10, 10, 11, false}, {10, 11, 19, false}, {10, 19, 25, true},  {10, 0, 25, true},
        {10, 20, 29, false},  {10, 25, 30, true},  {10, 30, 30, false}, {1, 4, 5, true},     {0, 0, 100, false},
        {10, 0xFFFFFFF0u, 0xFFFFFFF6u, false},
        {-1, 0, 100, false},  {10, 0xFFFFFFF0u, 0xFFFFFFFBu, true},     {7, 14, 20, false},  {7, 13, 14, true},
    };
    for (const Case& c : cases) {
        UpdateGroup group{};
        group.divisor = c.divisor;
        EXPECT_EQ(updateGroupDueSince(&group, c.after, c.tick), c.due)
            << "divisor " << c.divisor << " after " << c.after << " tick " << c.tick;
        // One tick later than the last is the plain rule.
        if (c.tick - c.after == 1) {
            EXPECT_EQ(updateGroupDue(&group, c.tick), c.due);
        }
    }
    EXPECT_FALSE(updateGroupDueSince(nullptr, 0, 10));
}

// The patient's timer is driven by hand (the physiology does not run): the worker wakes on tick
// counts that jump, as it would after a late wake-up.
TEST_F(PatientDataServiceAgentTest, ALateWorkerPublishesEveryGroupThatFellDueOnceWithTheNewestValue) {
    static std::atomic<int32_t> cycles{0};
    static std::atomic<int32_t> coPublished{0};
    static std::atomic<int32_t> coHandle{-1};
    cycles = 0;
    coPublished = 0;
    int32_t period = 10 * PATIENT_TIMER_PERIOD_US;  // due every 10th tick
    const PdcSubscribeRequest request{nullptr, "CO", &period, nullptr, nullptr};
    coHandle = pdcSubscribeVariable(pdc, &request, PDC_TABLE_PUBLICATION);
    ASSERT_GE(coHandle.load(), 0);
    ASSERT_EQ(setPatientDataServiceAgentUpdateFunc(&agent, [](PatientDataServiceAgent*, PatientDataController* c) {
                  for (const PublishedValue& v : c->changed) {
                      if (v.handle == coHandle.load()) coPublished.fetch_add(1);
                  }
                  cycles.fetch_add(1);
                  return int32_t{0};
              }),
              0);
    SchedulerTimer* timer = pdc->timer;
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(startPatientDataServiceAgent(&agent), 0);
    // Each step sets the tick count the worker finds when it wakes, and waits for that cycle
    // (a tick with nothing due is slept through: no cycle).
    struct Step {
        int32_t tick;
        bool cycle;
        int32_t published;  // CO publications so far
    };
    const Step steps[] = {
        {25, true, 1},   // ticks 10 and 20 fell due while the worker slept: one publication
        {29, false, 1},  // nothing due in 26..29
        {30, true, 2},   // due on its own tick
        {75, true, 3},   // 40, 50, 60, 70: once
    };
    int32_t expectedCycles = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("tick " + std::to_string(s.tick));
        ASSERT_TRUE(moveTimerTo(s.tick)) << "the patient's tick thread never read the tick";
        if (s.cycle) ++expectedCycles;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (cycles.load() < expectedCycles && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(cycles.load(), expectedCycles);
        EXPECT_EQ(coPublished.load(), s.published);
    }
}

// A value the patient took after the last cycle before a pause reaches the subscribers: once it is
// paused after a cycle, the worker publishes every group once more without waiting for a tick,
// also a group that was not due.
TEST_F(PatientDataServiceAgentTest, APauseAfterACyclePublishesTheValuesThePatientStaysAt) {
    static std::atomic<int32_t> cycles{0};
    static std::atomic<int32_t> hrHandle{-1};
    static std::atomic<float> hrPublished{-1.0f};
    static std::atomic<int32_t> hrPublications{0};
    cycles = 0;
    hrPublished = -1.0f;
    hrPublications = 0;
    int32_t period = 10 * PATIENT_TIMER_PERIOD_US;  // due every 10th tick
    const PdcSubscribeRequest request{nullptr, "HR", &period, nullptr, nullptr};
    hrHandle = pdcSubscribeVariable(pdc, &request, PDC_TABLE_PUBLICATION);
    ASSERT_GE(hrHandle.load(), 0);
    ASSERT_EQ(setPatientDataServiceAgentUpdateFunc(&agent, [](PatientDataServiceAgent*, PatientDataController* c) {
                  for (const PublishedValue& v : c->changed) {
                      if (v.handle != hrHandle.load()) continue;
                      hrPublished.store(v.value);
                      hrPublications.fetch_add(1);
                  }
                  cycles.fetch_add(1);
                  return int32_t{0};
              }),
              0);
    ASSERT_EQ(cmpSetState(patient, PATIENT_STATE_RUNNING), 0);
    SchedulerTimer* timer = pdc->timer;
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(startPatientDataServiceAgent(&agent), 0);
    auto tickTo = [&](int32_t tick, int32_t expectedCycles) {
        if (!moveTimerTo(tick)) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (cycles.load() < expectedCycles && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cycles.load() == expectedCycles;
    };
    ASSERT_TRUE(tickTo(10, 1));
    ASSERT_EQ(hrPublications.load(), 1);
    const float before = hrPublished.load();
    const float asked = before == 97.0f ? 98.0f : 97.0f;
    // A value stored after the cycle's publication (as the model's last step before the pause
    // and the cycle's own apply pass store theirs), then a tick on which the publication is not
    // due (slept through: no cycle).
    const int32_t index = cmpFindVariableIndex(patient, "HR");
    ASSERT_EQ(cmpStoreValues(patient, 1, &index, &asked, 0), 0);
    const int32_t served = 1;
    ASSERT_TRUE(tickTo(11, served));
    EXPECT_EQ(hrPublications.load(), 1);
    ASSERT_EQ(cmpSetState(patient, PATIENT_STATE_PAUSED), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((hrPublished.load() != asked || cycles.load() <= served) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(hrPublished.load(), asked) << "published before the pause: " << before;
    EXPECT_EQ(cycles.load(), served + 1);  // the one publication, no tick served
}

}  // namespace

// ---- what wakes a worker --------------------------------------------------------------------

namespace {

// Whether the one worker thread ("pat-agent") of this process is asleep (state S in its stat).
bool workerAsleep() {
    bool asleep = false;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != "pat-agent") continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        asleep = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    }
    closedir(dir);
    return asleep;
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A running patient wakes each of its workers once per tick on which one of the worker's groups
// is due, and not on the other ticks: the tick thread wakes a worker when the tick it read is the
// one the worker is armed for. Three workers on one patient, each subscribed at the period of the
// case; a worker's own count of its wake-ups (not the kernel's switches, which preemptions on a
// loaded machine add to) must stay at one per cycle served. Woken on every tick, a worker
// subscribed at 120 ms would wake ten times per cycle.
TEST_F(PatientDataServiceAgentTest, ARunningPatientWakesEachWorkerOnlyOnTicksWithWorkDue) {
    const struct {
        const char* name;  // a variable its model computes at the period
        int32_t period;    // µs
        int32_t cycles;    // to count over, all three workers together
    } cases[] = {
        {"MAP", PATIENT_TIMER_PERIOD_US, 300},     // due on every tick
        {"HR", 10 * PATIENT_TIMER_PERIOD_US, 60},  // due on every tenth tick
    };
    static std::atomic<int32_t> cycles{0};
    const auto count = [](PatientDataServiceAgent*, PatientDataController*) {
        cycles.fetch_add(1);
        return int32_t{0};
    };
    ASSERT_EQ(com_kelmo::model::startPatient(physiology), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.period) + " us");
        cycles = 0;
        PatientDataServiceAgent others[2];
        PatientDataServiceAgent* workers[3] = {&agent, &others[0], &others[1]};
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                const PatientDataServiceAgentInitArgs init{kIdBase, 3 + i, PDSA_KIND_APPLICATION, patient->slot, id, patient,
                                                           0,       0,     0,     0,     0,  0,       &owner};
                ASSERT_EQ(initPatientDataServiceAgent(workers[i], &init), 0);
            }
            int32_t period = c.period;
            const PdcSubscribeRequest request{nullptr, c.name, &period, nullptr, nullptr};
            ASSERT_GE(pdcSubscribeVariable(getPatientDataServiceAgentController(workers[i]), &request,
                                           PDC_TABLE_PUBLICATION),
                      0);
            ASSERT_EQ(period, c.period) << c.name;
            ASSERT_EQ(setPatientDataServiceAgentUpdateFunc(workers[i], count), 0);
            ASSERT_EQ(startPatientDataServiceAgent(workers[i]), 0);
        }
        ASSERT_TRUE(waitFor([] { return cycles.load() >= 6; }, std::chrono::seconds(30)));
        const int32_t cycles0 = cycles.load();
        int64_t wakeUps0 = 0;
        for (PatientDataServiceAgent* w : workers) wakeUps0 += w->wakeUps.load();
        ASSERT_TRUE(waitFor([&] { return cycles.load() >= cycles0 + c.cycles; }, std::chrono::seconds(120)));
        int64_t wakeUps = -wakeUps0;
        for (PatientDataServiceAgent* w : workers) wakeUps += w->wakeUps.load();
        const int32_t served = cycles.load() - cycles0;
        // A worker that finds its tick already read when it looks serves it without sleeping;
        // a sleep that ends without a cycle is a wake-up too many. The slack is one per worker
        // (the wake-up of a cycle that fell before the first count).
        EXPECT_LE(wakeUps, served + 3) << served << " cycles";
        EXPECT_GT(wakeUps, 0);
        for (PatientDataServiceAgent* w : workers) EXPECT_EQ(stopPatientDataServiceAgent(w), 0);
        for (PatientDataServiceAgent& a : others) EXPECT_EQ(releasePatientDataServiceAgent(&a), 0);
        if (HasFatalFailure()) break;
        // The fixture's agent serves the next case afresh.
        ASSERT_EQ(releasePatientDataServiceAgent(&agent), 0);
        const PatientDataServiceAgentInitArgs init{kIdBase, 3, PDSA_KIND_APPLICATION, patient->slot, id, patient,
                                                   0,       0, 0, 0, 0, 0, &owner};
        ASSERT_EQ(initPatientDataServiceAgent(&agent, &init), 0);
        pdc = getPatientDataServiceAgentController(&agent);
    }
    ASSERT_EQ(com_kelmo::model::stopPatient(physiology), 0);
}

// A worker with nothing due sleeps through every tick; what its party does next must wake it
// at once, so that the new work is served on its first due tick. The ticks are driven by hand
// (the physiology does not run): with no wake, the worker would sleep past the due tick.
TEST_F(PatientDataServiceAgentTest, ASubscriptionOrChangeWakesAWorkerThatHadNothingDue) {
    static std::atomic<int32_t> hrPublications{0};
    static std::atomic<int32_t> hrHandle{-1};
    hrPublications = 0;
    ASSERT_EQ(setPatientDataServiceAgentUpdateFunc(&agent, [](PatientDataServiceAgent*, PatientDataController* c) {
                  for (const PublishedValue& v : c->changed)
                      if (v.handle == hrHandle.load()) hrPublications.fetch_add(1);
                  return int32_t{0};
              }),
              0);
    const int32_t co = control(kPlainChanged, 10 * PATIENT_TIMER_PERIOD_US);  // due every tenth tick
    ASSERT_GE(co, 0);
    ASSERT_EQ(cmpSetState(patient, PATIENT_STATE_RUNNING), 0);
    ASSERT_EQ(startPatientDataServiceAgent(&agent), 0);
    cmpSignalTickRead(patient, 3);  // slept through: nothing is due
    ASSERT_TRUE(waitFor(workerAsleep, std::chrono::seconds(30)));

    // A change: applied on tick 10, its group's next due tick.
    const float asked = storeValue(patient, kPlainChanged) == 4.5f ? 5.5f : 4.5f;
    ASSERT_EQ(pdcApplyVariable(pdc, co, VARIABLE_CONTROL_CHANGE, asked), 0);
    cmpSignalTickRead(patient, 10);
    EXPECT_TRUE(waitFor([&] { return storeValue(patient, kPlainChanged) == asked; }, std::chrono::seconds(30)))
        << "the change was not applied on its due tick";

    // A subscription: published on tick 20, its group's next due tick.
    cmpSignalTickRead(patient, 14);
    ASSERT_TRUE(waitFor(workerAsleep, std::chrono::seconds(30)));
    int32_t period = 10 * PATIENT_TIMER_PERIOD_US;
    const PdcSubscribeRequest request{nullptr, "HR", &period, nullptr, nullptr};
    hrHandle = pdcSubscribeVariable(pdc, &request, PDC_TABLE_PUBLICATION);
    ASSERT_GE(hrHandle.load(), 0);
    cmpSignalTickRead(patient, 20);
    // Its first value may go out with the pass the wake runs, before its group falls due: at
    // least one by the due tick, none without the wake (no tick follows to end the sleep).
    EXPECT_TRUE(waitFor([] { return hrPublications.load() >= 1; }, std::chrono::seconds(30)))
        << "the subscription was not published by its due tick";
}

// How long a worker of a patient with a tick thread sleeps: until woken while the patient runs
// (a timed sleep would end, with nothing to do, whenever a loaded machine makes a tick late) and
// once a paused patient's last publication is out; before that publication, the rest of a period
// and a quarter after the last tick.
TEST(PatientDataServiceAgentSleep, TheSleepFollowsThePause) {
    const struct {
        const char* what;
        PatientDataServiceAgentLook look;
        int32_t sleepUs;
    } cases[] = {
        {"running, just after a tick", {false, false, 0, 12000, 1.0f}, INT32_MAX},
        {"running, long after a tick", {false, false, 900000, 12000, 1.0f}, INT32_MAX},
        {"paused, published", {true, true, 100000, 12000, 1.0f}, INT32_MAX},
        {"paused just after a tick", {true, false, 0, 12000, 1.0f}, 15000},
        {"paused, 10 ms after the tick", {true, false, 10000, 12000, 1.0f}, 5000},
        {"paused, at twice the speed", {true, false, 1000, 12000, 2.0f}, 6500},
        {"paused, a speed that is not finite", {true, false, 0, 12000, NAN}, 15000},
        {"paused, a tiny speed", {true, false, 0, 12000, 1e-30f}, INT32_MAX},
        {"paused, the wait is over", {true, false, 15000, 12000, 1.0f}, 0},
        {"paused long ago", {true, false, 900000, 12000, 1.0f}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(patientDataServiceAgentSleepUs(c.look), c.sleepUs) << c.what;
}

// The stop wakes the worker's sleep on its wake word (a sleep that can last until the next due
// tick, or until woken when nothing is due) without passing for a tick.
TEST_F(PatientDataServiceAgentTest, TheStopWakesTheTickReadSleepWithoutATick) {
    ASSERT_TRUE(cmpHasTickThread(patient));
    ASSERT_EQ(startPatientDataServiceAgent(&agent), 0);
    const uint32_t seen = readORVAWakeWord(&pdc->wake);
    const int32_t tick = patient->lastTickRead.load();
    EXPECT_EQ(stopPatientDataServiceAgent(&agent), 0);
    EXPECT_FALSE(agent.worker.joinable());
    EXPECT_NE(readORVAWakeWord(&pdc->wake), seen) << "a sleeper would sleep its time out";
    EXPECT_EQ(patient->lastTickRead.load(), tick);
}

// A patient with no tick thread here (a passive patient, or a mirror of another core service's
// patient) has no tick-read wake: its agents follow its own timer, and the data change that the
// core-service agent of a patient homed elsewhere raises after a cycle that follows values its
// owner sent (and only then: a silent owner's last values are not published again as new).
TEST(PatientDataServiceAgentNoTickThread, TheAgentsCycleOnTheTimerAndTheMirrorsDataChange) {
    ORVACoreDataManager* cdm = makeManager();
    ASSERT_NE(cdm, nullptr);
    const int32_t id = cdmCreatePatient(cdm, nullptr);
    ASSERT_NE(id, INT_MAX);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    ASSERT_NE(patient, nullptr);
    ASSERT_FALSE(cmpHasTickThread(patient));
    ORVACoreService cs;
    cs.coreDataManager = cdm;
    CSServiceAgent owner;
    owner.coreService = &cs;
    static std::atomic<int32_t> cycles[2];
    PatientDataServiceAgent agents[2];
    const int32_t kinds[2] = {PDSA_KIND_APPLICATION, PDSA_KIND_CORE_SERVICE};
    const int32_t homes[2] = {kIdBase, kIdBase + 0x10000};  // the core-service agent's home is another node
    for (int i = 0; i < 2; ++i) {
        cycles[i] = 0;
        const PatientDataServiceAgentInitArgs init{homes[i], 3 + i, kinds[i], patient->slot, id, patient, 0, 0, 0,
                                                   0,        0,     0,        &owner};
        ASSERT_EQ(initPatientDataServiceAgent(&agents[i], &init), 0);
        ASSERT_EQ(setPatientDataServiceAgentUpdateFunc(&agents[i],
                                                       [](PatientDataServiceAgent* a, PatientDataController*) {
                                                           cycles[a->kind == PDSA_KIND_APPLICATION ? 0 : 1].fetch_add(1);
                                                           return int32_t{0};
                                                       }),
                  0);
        ASSERT_EQ(startPatientDataServiceAgent(&agents[i]), 0);
    }
    EXPECT_TRUE(waitFor([] { return cycles[1].load() >= 10; }, std::chrono::seconds(60)))
        << "core-service agent " << cycles[1].load() << " cycles";
    // The application agent's start may serve the data change it found; then, while the owner
    // sends nothing, it waits however often the core-service agent cycles.
    const int32_t idle = cycles[0].load();
    EXPECT_LE(idle, 1);
    const int32_t coreCycles = cycles[1].load();
    EXPECT_TRUE(waitFor([coreCycles] { return cycles[1].load() >= coreCycles + 10; }, std::chrono::seconds(60)));
    EXPECT_EQ(cycles[0].load(), idle) << "the application agent cycled though the owner sent nothing";
    // Each set of values from the owner is published after the core-service agent's next cycle.
    for (int32_t sent = 1; sent <= 10; ++sent) {
        patient->ownerSent.store(1);
        EXPECT_TRUE(waitFor([idle, sent] { return cycles[0].load() >= idle + sent; }, std::chrono::seconds(60)))
            << "application agent " << cycles[0].load() << " cycles after " << sent << " sets of values";
    }
    for (PatientDataServiceAgent& a : agents) {
        EXPECT_EQ(stopPatientDataServiceAgent(&a), 0);
        EXPECT_EQ(releasePatientDataServiceAgent(&a), 0);
    }
    EXPECT_EQ(cdmDestroy(cdm), 0);
}

}  // namespace
