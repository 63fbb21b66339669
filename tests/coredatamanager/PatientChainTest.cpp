// The patient operations through the core-service actions with the general service's own chain
// steps: the events the applications, the log engine and the engines receive, the general
// service's patient list following the patient, the hardware link's calls, and the end of a
// remote patient's mirror.
#include "CoreDataManagerTestSupport.h"
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceActions.h"
#include "ORVARequestRefusals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace patient_chain_test {

namespace {

using cdmtest::kIdBase;
using gsfake::Delivery;
using gsfake::FakeCore;

std::string patientHexText(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

int32_t eventCode(const Delivery& d) {
    uint16_t c;
    std::memcpy(&c, d.data.data() + 10, 2);  // host-order header of an event built without an agent
    return c;
}
int32_t bodyWord(const Delivery& d, int index) {
    const uint8_t* p = d.data.data() + 12 + 4 * index;
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}
float bodyFloat(const Delivery& d, int index) {
    const int32_t word = bodyWord(d, index);
    float f;
    std::memcpy(&f, &word, sizeof f);
    return f;
}

// The patient's state each time the stop step drops the patient's agents (the stop step's own
// call, made before the patient object is destroyed).
ORVACoreDataManager* gWatched = nullptr;
std::vector<int32_t> gStatesAtDrop;

class PatientChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        ASSERT_NE(cdm, nullptr);
        ORVACoreDataGeneralServiceHooks hooks = FakeCore::hooks();
        hooks.sendGroup = nullptr;
        hooks.dropGatewayPatients = [](void* c, int32_t id) {
            FakeCore::of(c)->note("dropGateways " + std::to_string(id));
            if (gWatched != nullptr) gStatesAtDrop.push_back(cmpGetState(cdmFindPatient(gWatched, id)));
            return 0;
        };
        GeneralServiceCreateRecord r{};
        r.nodeId = kIdBase;
        r.coreService = &core;
        r.peerCapacity = 8;
        r.hooks = &hooks;
        ASSERT_EQ(cdgsCreate(&core.gs, &r), 0);
        cdgsSetXBarAddress(&core.gs, kIdBase);
        core.gateways = {CDGS_GATEWAY_SCENARIO, CDGS_GATEWAY_SIMULATION, CDGS_GATEWAY_LOG};
        ops.generalService = &core.gs;
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
        cs = CSActionCoreService{kIdBase, cdm, nullptr};
        initCSRequestHeader(&header, 7, nullptr);
        gWatched = cdm;
        gStatesAtDrop.clear();
    }
    void TearDown() override {
        gWatched = nullptr;
        if (cdm != nullptr) cdmDestroy(cdm);
    }
    std::vector<int32_t> codes(const std::vector<Delivery>& deliveries) {
        std::vector<int32_t> out;
        for (const Delivery& d : deliveries) out.push_back(eventCode(d));
        return out;
    }
    const Delivery* lastPublished(int32_t code) {
        for (auto it = core.published.rbegin(); it != core.published.rend(); ++it)
            if (eventCode(*it) == code) return &*it;
        return nullptr;
    }
    PatientInfoEntry entryOf(int32_t id) {
        PatientInfoEntry copy{};
        cdgsLockPatientList(&core.gs, id);
        if (PatientInfoEntry* e = findObjectRecordById(&core.gs, id); e != nullptr) copy = *e;
        cdgsUnlockPatientList(&core.gs, id);
        return copy;
    }
    int32_t state(int32_t id) { return cmpGetState(cdmFindPatient(cdm, id)); }

    FakeCore core;
    CdmPatientOpsServices ops{};
    ORVACoreDataManager* cdm = nullptr;
    CSActionCoreService cs{};
    CSRequestHeader header{};
};

TEST_F(PatientChainTest, TheInstructorsScriptReachesEveryReceiverInOrderThroughTheGeneralService) {
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    std::vector<int32_t> states{state(id)};
    EXPECT_EQ(entryOf(id).head.id, id);  // the open step listed the patient

    int32_t started = -1;
    ASSERT_EQ(csaStartPatient(&cs, &header, id, &started), 0);
    EXPECT_EQ(started, 1);
    states.push_back(state(id));
    EXPECT_EQ(entryOf(id).state, PATIENT_STATE_RUNNING);

    const int32_t bookmark = csaBookmarkPatient(&cs, &header, id, "Before induction");
    ASSERT_EQ(bookmark, ((id & 0xFF) << 16) | 1);
    EXPECT_EQ(csaSetPatientSpeed(&cs, &header, id, 2.0f), 0);
    EXPECT_EQ(entryOf(id).speed, 2.0f);
    EXPECT_EQ(csaPausePatient(&cs, &header, id), 0);
    states.push_back(state(id));
    EXPECT_EQ(entryOf(id).state, PATIENT_STATE_PAUSED);
    EXPECT_EQ(csaRewindPatient(&cs, &header, id, bookmark), 0);
    EXPECT_EQ(csaResetPatient(&cs, &header, id, 0), 0);
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
    EXPECT_EQ(cdmFindPatient(cdm, id), nullptr);
    EXPECT_EQ(entryOf(id).head.id, 0);  // the stop step took the patient off the list

    EXPECT_EQ(states, (std::vector<int32_t>{PATIENT_STATE_OPENED, PATIENT_STATE_RUNNING, PATIENT_STATE_PAUSED}));
    // The stop drops the gateways' agents of the patient once it is stopped: in its step, and again
    // for any attached meanwhile when the stop let the lock go for its deferred simulator detach.
    ASSERT_FALSE(gStatesAtDrop.empty());
    for (int32_t s : gStatesAtDrop) EXPECT_EQ(s, PATIENT_STATE_STOPPED);

    const std::vector<int32_t> expected{272, 274, 280, 279, 275, 281, 277, 276};
    EXPECT_EQ(codes(core.published), expected);
    EXPECT_EQ(codes(core.sent[CDGS_GATEWAY_LOG]), expected);
    EXPECT_EQ(codes(core.sent[CDGS_GATEWAY_SIMULATION]), expected);
    // The scenario engine also gets the start and reset commands; the events among them keep
    // their order.
    std::vector<int32_t> scenarioEvents;
    for (int32_t c : codes(core.sent[CDGS_GATEWAY_SCENARIO]))
        if (c >= 272 && c <= 282) scenarioEvents.push_back(c);
    EXPECT_EQ(scenarioEvents, expected);
    EXPECT_EQ(core.sent[CDGS_GATEWAY_SCENARIO].size(), expected.size() + 2);

    for (const Delivery& d : core.published) {
        SCOPED_TRACE(::testing::Message() << "event " << eventCode(d));
        EXPECT_EQ(d.address.word[0], 7u);  // the request's address words
        EXPECT_EQ(d.address.word[3], 7u);
        EXPECT_EQ(bodyWord(d, 0), id);
    }
    // Bodies as the applications read them.
    EXPECT_EQ(bodyWord(core.published[0], 1), 1);            // 272 {id, success}
    EXPECT_EQ(bodyWord(core.published[1], 1), 1);            // 274 {id, success}
    EXPECT_EQ(bodyWord(core.published[2], 1), 1);            // 280 {id, success, length, name}
    EXPECT_EQ(bodyWord(core.published[2], 2), 16);
    EXPECT_EQ(std::memcmp(core.published[2].data.data() + 24, "Before induction", 16), 0);
    EXPECT_EQ(bodyFloat(core.published[3], 1), 2.0f);        // 279 {id, speed, success}
    EXPECT_EQ(bodyWord(core.published[3], 2), 1);
    EXPECT_EQ(bodyWord(core.published[4], 1), 1);            // 275 {id, pause, success}
    EXPECT_EQ(bodyWord(core.published[4], 2), 1);
    EXPECT_EQ(bodyWord(core.published[5], 2), 16);           // 281 names the bookmark
    EXPECT_EQ(std::memcmp(core.published[5].data.data() + 24, "Before induction", 16), 0);

    // The hardware link heard the pause, the speed, the rewind, the reset and the stop.
    const std::string sid = std::to_string(id);
    for (const std::string& call : {"pauseResume " + sid + " 1", "speed " + sid + " 2.000000",
                                    "detachIfZEP " + sid, "detachIfZEPTwin " + sid, "detach " + sid,
                                    "removeSubscriber " + sid, "dropGateways " + sid}) {
        EXPECT_TRUE(core.called(call)) << call;
    }
}

// A reset leaves the patient running (flags bit 0 set) or paused (clear), whatever state it was
// reset from; the general service's list, which applications read, shows the patient's own state.
TEST_F(PatientChainTest, AResetLeavesTheListInThePatientsOwnState) {
    struct Case {
        const char* what;
        bool pausedBefore;
        int32_t flags;
        int32_t expected;
    };
    for (const Case& c : {Case{"running, flags 0", false, 0, PATIENT_STATE_PAUSED},
                          Case{"running, flags 1", false, 1, PATIENT_STATE_RUNNING},
                          Case{"paused, flags 1", true, 1, PATIENT_STATE_RUNNING},
                          Case{"paused, flags 0", true, 0, PATIENT_STATE_PAUSED},
                          Case{"running, flags 2 (bit 0 clear)", false, 2, PATIENT_STATE_PAUSED}}) {
        SCOPED_TRACE(c.what);
        const int32_t id = csaOpenPatient(&cs, &header, nullptr);
        ASSERT_NE(id, INT_MAX);
        ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
        if (c.pausedBefore) {
            ASSERT_EQ(csaPausePatient(&cs, &header, id), 0);
        }
        EXPECT_EQ(csaResetPatient(&cs, &header, id, c.flags), 0);
        EXPECT_EQ(state(id), c.expected);
        EXPECT_EQ(entryOf(id).state, c.expected);
        // The physiology's clock runs or stands as the list says.
        PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
        ASSERT_NE(physiology, nullptr);
        ASSERT_EQ(lockORVARecursiveMutex(&physiology->scheduler->mutex), 0);
        const int32_t clock = physiology->scheduler->state;
        unlockORVARecursiveMutex(&physiology->scheduler->mutex);
        EXPECT_EQ(clock, c.expected == PATIENT_STATE_RUNNING ? SCHEDULER_RUNNING : SCHEDULER_PAUSED);
        EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
    }
}

TEST_F(PatientChainTest, RefusedOperationsPublishTheirFailureAndLeaveTheListAlone) {
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    struct Case {
        const char* what;
        float speed;
    };
    for (const Case& c : {Case{"zero", 0.0f}, Case{"negative", -1.0f}, Case{"not a number", NAN},
                          Case{"infinite", INFINITY}}) {
        SCOPED_TRACE(c.what);
        core.published.clear();
        EXPECT_EQ(csaSetPatientSpeed(&cs, &header, id, c.speed), -1);
        ASSERT_EQ(codes(core.published), std::vector<int32_t>{279});
        EXPECT_EQ(bodyWord(core.published[0], 2), 0);  // success 0
        EXPECT_EQ(entryOf(id).speed, 0.0f);            // the open step's speed, untouched
    }
    // A second start publishes nothing. A rewind to a bookmark that does not exist fails; its
    // step has no bookmark name to report, so the general service sends no 281.
    core.published.clear();
    EXPECT_EQ(csaStartPatient(&cs, &header, id), 0);
    EXPECT_TRUE(core.published.empty());
    EXPECT_EQ(csaRewindPatient(&cs, &header, id, ((id & 0xFF) << 16) | 9), -1);
    EXPECT_TRUE(core.published.empty());
    EXPECT_EQ(state(id), PATIENT_STATE_RUNNING);

    // Resetting every drug level publishes 35 with the request's name.
    core.published.clear();
    CdmDrugRequest all{INT_MAX, 0, 0.0f, "ALL"};
    EXPECT_EQ(csaResetPatientDrugs(&cs, &header, id, &all), 0);
    ASSERT_EQ(codes(core.published), std::vector<int32_t>{35});
    // Quiet flags of the request reach the steps: 0x2 sends no event at all.
    core.published.clear();
    core.sent.clear();
    CSRequestHeader quiet = header;
    quiet.value = 0x2;
    EXPECT_EQ(csaPausePatient(&cs, &quiet, id), 0);
    EXPECT_TRUE(core.published.empty());
    EXPECT_TRUE(core.sent[CDGS_GATEWAY_LOG].empty());
    EXPECT_EQ(entryOf(id).state, PATIENT_STATE_PAUSED);  // the list still follows
}

// A stop lets the patient's lock go after its own event, while it ends the agents that carried
// the patient (the patient is stopped then, and still in the table): a bookmark that takes the
// lock in that moment is refused with that cause and announces nothing, so that no row of a
// bookmark follows the stop's row. A bookmark made says its times from the same hold of the lock.
TEST_F(PatientChainTest, ABookmarkOfAStoppingPatientIsRefusedAndAnnouncesNothing) {
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    auto bookmarkEvents = [&] {
        std::vector<Delivery> out;
        for (const Delivery& d : core.published)
            if (eventCode(d) == 280) out.push_back(d);
        return out;
    };

    core.published.clear();
    BookmarkOutcome made{};
    const int32_t first = csaBookmarkPatient(&cs, &header, id, "while it runs", &made);
    ASSERT_NE(first, INT_MAX);
    EXPECT_TRUE(made.made);
    EXPECT_FALSE(made.ended);
    const PatientBookmark* b = cmpGetBookmark(cdmFindPatient(cdm, id), first);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(made.capturedAtMs, b->capturedAtMs);
    EXPECT_EQ(made.snapshotTimeMs, b->snapshotTimeMs);
    ASSERT_EQ(bookmarkEvents().size(), 1u);
    EXPECT_EQ(bodyWord(bookmarkEvents()[0], 1), 1);  // made

    // The state the stop leaves the patient in while it has let the lock go.
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    ASSERT_NE(patient, nullptr);
    cmpSetState(patient, PATIENT_STATE_STOPPED);
    core.published.clear();
    {
        LogCapture log;
        BookmarkOutcome late{};
        EXPECT_EQ(csaBookmarkPatient(&cs, &header, id, "during the stop", &late), INT_MAX);
        EXPECT_TRUE(late.ended);
        EXPECT_FALSE(late.made);
        EXPECT_TRUE(log.contains("Refused bookmark: patient " + patientHexText(id) + " is stopping")) << id;
    }
    EXPECT_TRUE(bookmarkEvents().empty());
    EXPECT_EQ(cmpFindBookmark(patient, "during the stop"), nullptr);

    cmpSetState(patient, PATIENT_STATE_RUNNING);
    ASSERT_EQ(csaStopPatient(&cs, &header, id), 0);
    // Once it is gone: refused as stopped, nothing announced.
    core.published.clear();
    BookmarkOutcome gone{};
    const int32_t after = csaBookmarkPatient(&cs, &header, id, "after the stop", &gone);
    EXPECT_TRUE(after == INT_MAX || after == -1) << after;  // -1: its lock went with it
    EXPECT_FALSE(gone.made);
    EXPECT_TRUE(bookmarkEvents().empty());
}

// Every action that changes a patient, taken while the patient's stop has let its lock go (the
// patient stopped and still in the table), is refused with the cause "is stopping", announces
// nothing and reaches nothing of the patient: answered as done, it would be undone by the
// destroy that follows. Once the stop lets it be, the same actions are carried out again.
TEST_F(PatientChainTest, EveryAnnouncedRequestOfAStoppingPatientIsRefusedWithItsCause) {
    // The variable changes go to the requester's patient data agent: one that counts what it
    // is asked stands in for it.
    struct DataAgent {
        int operations = 0;
    } agent;
    CSActionServices services{};
    services.context = &agent;
    services.findPatientDataAgent = [](void* context, int32_t, int32_t) -> void* { return context; };
    services.patientDataOperation = [](void*, void* a, int32_t, const void*, void*, int32_t, float) {
        ++static_cast<DataAgent*>(a)->operations;
        return 0;
    };
    cs.services = &services;
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    const int32_t bookmark = csaBookmarkPatient(&cs, &header, id, "kept");
    ASSERT_NE(bookmark, INT_MAX);
    ORVAArray changes{};
    ASSERT_EQ(initORVAArray(&changes, 4, 0, 8), 0);
    const CdmDrugRequest drug{0, 0, 1.0f, "Adrenaline"};
    const CdmDrugRequest allDrugs{INT_MAX, 0, 0.0f, "ALL"};

    // What each action is called in its refusal, its call, and its result for a refusal.
    struct Action {
        const char* what;
        std::function<int()> run;
        int refused;
    };
    const std::vector<Action> actions{
        {"start", [&] { return csaStartPatient(&cs, &header, id); }, -1},
        {"save", [&] { return csaSavePatient(&cs, &header, id, -1); }, -1},
        {"save-as", [&] { return csaSaveAsPatient(&cs, &header, id, -1, 4, "late"); }, INT_MAX},
        {"reset", [&] { return csaResetPatient(&cs, &header, id, 1); }, -1},
        {"speed", [&] { return csaSetPatientSpeed(&cs, &header, id, 2.0f); }, -1},
        {"pause", [&] { return csaPausePatient(&cs, &header, id); }, -1},
        {"resume", [&] { return csaResumePatient(&cs, &header, id); }, -1},
        {"rewind", [&] { return csaRewindPatient(&cs, &header, id, bookmark); }, -1},
        {"drug", [&] { return csaGivePatientDrug(&cs, &header, id, &drug); }, -1},
        {"drug reset", [&] { return csaResetPatientDrugs(&cs, &header, id, &allDrugs); }, -1},
        {"change of variables", [&] { return csaChangePatientVariables(&cs, &header, id, &changes); }, -1},
        {"override of variables", [&] { return csaOverridePatientVariables(&cs, &header, id, &changes); }, -1},
        {"reset of variables", [&] { return csaResetPatientVariables(&cs, &header, id, &changes); }, -1},
        {"fluids", [&] { return csaAdministerPatientFluids(&cs, &header, id, &changes); }, -1},
        {"change of variables", [&] { return csaChangePatientVariablesWithDuration(&cs, &header, id, &changes); }, -1},
        {"override of variables",
         [&] { return csaOverridePatientVariablesWithDuration(&cs, &header, id, &changes); }, -1},
        {"fluids", [&] { return csaAdministerPatientFluidsWithDuration(&cs, &header, id, &changes); }, -1},
        {"labor control", [&] { return csaControlLabor(&cs, &header, id, 1, 1.0f); }, -1},
    };

    // The state the stop leaves the patient in while it has let the lock go.
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    ASSERT_NE(patient, nullptr);
    cmpSetState(patient, PATIENT_STATE_STOPPED);
    for (const Action& a : actions) {
        SCOPED_TRACE(a.what);
        core.published.clear();
        core.sent.clear();
        agent.operations = 0;
        cdmForgetAnnouncedEvent();
        CdmRefusalScope said;
        EXPECT_EQ(a.run(), a.refused);
        EXPECT_EQ(said.reason(), std::string("Refused ") + a.what + ": patient " + patientHexText(id) + " is stopping");
        EXPECT_EQ(cdmAnnouncedEvent(), -1);
        EXPECT_TRUE(core.published.empty()) << codes(core.published).front();
        EXPECT_TRUE(core.sent[CDGS_GATEWAY_LOG].empty());
        EXPECT_EQ(agent.operations, 0);
        EXPECT_EQ(state(id), PATIENT_STATE_STOPPED);
    }

    // Living again, the variable changes reach the agent and the others act (pause: announced).
    cmpSetState(patient, PATIENT_STATE_RUNNING);
    {
        CdmRefusalScope said;
        EXPECT_EQ(csaChangePatientVariables(&cs, &header, id, &changes), 0);
        EXPECT_EQ(agent.operations, 1);
        core.published.clear();
        EXPECT_EQ(csaPausePatient(&cs, &header, id), 0);
        EXPECT_EQ(codes(core.published), std::vector<int32_t>{275});
        EXPECT_EQ(said.reason(), "");
    }
    freeORVAArray(&changes);
    ASSERT_EQ(csaStopPatient(&cs, &header, id), 0);
    // Once it is gone: refused as stopped (its lock went with it).
    for (const Action& a : actions) {
        SCOPED_TRACE(a.what);
        core.published.clear();
        agent.operations = 0;
        const int result = a.run();
        EXPECT_TRUE(result == a.refused || result == -1) << result;
        EXPECT_TRUE(core.published.empty());
        EXPECT_EQ(agent.operations, 0);
    }
    cs.services = nullptr;
}

TEST_F(PatientChainTest, WithoutAGeneralServiceTheOperationsRefuse) {
    ORVACoreDataManager* bare = cdmtest::makeManager();
    ASSERT_NE(bare, nullptr);
    CSActionCoreService alone{kIdBase, bare, nullptr};
    EXPECT_EQ(csaOpenPatient(&alone, &header, nullptr), INT_MAX);
    // A patient made without the operations: every operation that publishes refuses it.
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    CdmPatientOpsServices none{};
    ASSERT_EQ(cdmSetPatientOpsServices(cdm, &none), 0);
    core.published.clear();
    EXPECT_EQ(cdmStartPatient(cdm, &header, id), -1);
    EXPECT_EQ(cdmPausePatient(cdm, &header, id), -1);
    EXPECT_EQ(cdmSetPatientSpeed(cdm, &header, id, 2.0f), -1);
    EXPECT_EQ(cdmBookmarkPatient(cdm, &header, id, "A"), -1);
    EXPECT_EQ(state(id), PATIENT_STATE_OPENED);
    EXPECT_TRUE(core.published.empty());
    ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
    EXPECT_EQ(cdmStartPatient(cdm, &header, id), 0);
    cdmDestroy(bare);
}

TEST_F(PatientChainTest, SharedActionsFromManyThreadsAndOneStopPublishThroughTheGeneralService) {
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    std::atomic<int32_t> done{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                switch ((t + i) % 3) {
                case 0: csaPausePatient(&cs, &header, id); break;
                case 1: csaResumePatient(&cs, &header, id); break;
                default: csaSetPatientSpeed(&cs, &header, id, 1.5f); break;
                }
                done.fetch_add(1);
            }
        });
    }
    int stopResult = -2;
    std::thread stopper([&] {
        while (done.load() < 60) std::this_thread::yield();
        stopResult = csaStopPatient(&cs, &header, id);
    });
    go.store(true);
    for (auto& t : threads) t.join();
    stopper.join();
    EXPECT_EQ(stopResult, 0);
    EXPECT_EQ(cdmFindPatient(cdm, id), nullptr);
    const std::vector<int32_t> seen = codes(core.published);
    // Open, start, at least the 60 actions before the stop, and the stop; an action that locked
    // the patient before it went publishes its failure, later ones find no patient to lock.
    EXPECT_GE(seen.size(), 63u);
    EXPECT_LE(seen.size(), 203u);
    ASSERT_EQ(std::count(seen.begin(), seen.end(), 276), 1);
    const auto stop = static_cast<size_t>(std::find(seen.begin(), seen.end(), 276) - seen.begin());
    EXPECT_GE(stop, 62u);
    for (size_t i = stop + 1; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i] == 275 || seen[i] == 279) << seen[i];
        EXPECT_EQ(bodyWord(core.published[i], 2), 0) << "event " << i << " after the stop";
    }
    EXPECT_EQ(entryOf(id).head.id, 0);  // no later step put the stopped patient back
}

int openMirror(void*, ORVACoreDataManager*, int32_t, int32_t, int32_t, ORVACoreManagerPatient*) { return 0; }

TEST_F(PatientChainTest, TheMirrorOfARemotePatientEndsThroughTheRemoteRelease) {
    CoreDataManagerServices remote{nullptr, openMirror, nullptr};
    ASSERT_EQ(cdmSetServices(cdm, &remote), 0);
    ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);
    const int32_t foreign = 0x00060003;
    ASSERT_EQ(cdmCreateRemotePatient(cdm, foreign), foreign);
    const int32_t own = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(own, INT_MAX);

    // Refusals: bad ids, our own patient, no general service.
    EXPECT_EQ(xL_stopPatient(nullptr, &header, foreign), -1);
    EXPECT_EQ(xL_stopPatient(cdm, &header, -1), -1);
    EXPECT_EQ(xL_stopPatient(cdm, &header, INT_MAX), -1);
    EXPECT_EQ(xL_stopPatient(cdm, &header, own), -1);
    EXPECT_NE(cdmFindPatient(cdm, own), nullptr);
    CdmPatientOpsServices stepOnly{};
    stepOnly.chainStep = [](void*, ORVACoreDataManager*, int32_t, const CdmChainRecord*) { return 0; };
    ASSERT_EQ(cdmSetPatientOpsServices(cdm, &stepOnly), 0);
    EXPECT_EQ(xL_stopPatient(cdm, &header, foreign), -1);  // the release needs the general service
    EXPECT_NE(cdmFindPatient(cdm, foreign), nullptr);
    ASSERT_EQ(cdmSetPatientOpsServices(cdm, &ops), 0);

    core.calls.clear();
    EXPECT_EQ(xL_stopPatient(cdm, &header, foreign), 0);
    EXPECT_EQ(cdmFindPatient(cdm, foreign), nullptr);
    const std::string sid = std::to_string(foreign);
    EXPECT_TRUE(core.called("detach " + sid));
    EXPECT_TRUE(core.called("removeSubscriber " + sid));
    EXPECT_TRUE(core.called("dropGateways " + sid));
    EXPECT_TRUE(core.published.size() == 1u && eventCode(core.published[0]) == 272);  // only our open
    // A mirror already gone: the release runs again, the destruction has nothing to do.
    core.calls.clear();
    EXPECT_EQ(xL_stopPatient(cdm, &header, foreign), 0);
    EXPECT_TRUE(core.called("detach " + sid));
    EXPECT_NE(cdmFindPatient(cdm, own), nullptr);
}

}  // namespace

namespace {

TEST_F(PatientChainTest, ASpeedThePhysiologyCannotKeepIsCappedAndTheListNamesTheSpeedSet) {
    const int32_t id = csaOpenPatient(&cs, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    ASSERT_EQ(csaStartPatient(&cs, &header, id), 0);
    struct Case {
        float requested;
        int result;
        float running;  // the physiology's speed afterwards
    };
    const Case cases[] = {{2.0f, 0, 2.0f},
                          {1000.0f, 0, CDM_MAX_PATIENT_SPEED},
                          {50.000004f, 0, CDM_MAX_PATIENT_SPEED},
                          {CDM_MAX_PATIENT_SPEED, 0, CDM_MAX_PATIENT_SPEED},
                          {0.5f, 0, 0.5f},
                          {std::numeric_limits<float>::infinity(), -1, 0.5f},
                          {-3.0f, -1, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        LogCapture log;
        EXPECT_EQ(csaSetPatientSpeed(&cs, &header, id, c.requested), c.result);
        EXPECT_EQ(com_kelmo::model::getPatientSpeedFactor(cdmGetPatientPhysiology(cdm, id)), c.running);
        if (c.result == 0) {
            EXPECT_EQ(entryOf(id).speed, c.running);
        }
        const bool capped = std::isfinite(c.requested) && c.requested > CDM_MAX_PATIENT_SPEED;
        EXPECT_EQ(log.contains("running at speed 50"), capped);
        // The capped line names the speed as given, exactly (50.000004 is no 50).
        EXPECT_EQ(log.contains("Speed " + com_kelmo::model::exactNumberText(c.requested) + " for patient"), capped);
    }
    EXPECT_EQ(csaStopPatient(&cs, &header, id), 0);
}

}  // namespace

}  // namespace patient_chain_test
