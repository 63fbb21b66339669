// Engine sessions on a gateway's service: an engine opens one session per followed patient
// through the general service's session call (context word 4) and gets the patient agent's
// slot; the patient agent's thread keeps the engine agent's values current until the session
// closes or the patient goes.
#include "ORVACSCompService.h"
#include "ORVACoreService.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// The test's stand-in for the general service: its own service table.
struct FakeGeneralService {
    std::map<int32_t, ORVAService*> services;
};
// Every pointer passed in here comes from create, which cast the address of World::gs, so casting
// back restores the original object.
FakeGeneralService* fake(ORVACoreDataGeneralService* gs) { return reinterpret_cast<FakeGeneralService*>(gs); }

// The upper 16 bits name the core service a patient belongs to. kLocalA and kLocalB share 0x0005
// with kOwnId, while kRemote carries 0x0007 and therefore has to be created before it can be
// followed.
constexpr int32_t kOwnId = 0x00050000;
constexpr int32_t kLocalA = 0x00050001;
constexpr int32_t kLocalB = 0x00050002;
constexpr int32_t kRemote = 0x00070003;

// A patient agent as the core data manager would make it: its thread sends an update with a
// growing value at index 3 (changed) and index 5 (forced) until it is stopped.
struct FakePatientAgent {
    // A copy of the gateway's record. The thread calls back through its update, gateway and
    // patientId members, so the gateway must live until the thread is joined.
    GatewayPatientAgentRecord record{};
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<int> updates{0};
    int stops = 0;
    bool engineAgentAtStop = false;  // was the engine agent still there when the thread stopped
};

// Shared state of the fakes below: what they were asked to do and which failures they should play.
// They are plain functions, so they reach it through g_world.
struct World {
    FakeGeneralService gs;
    std::set<int32_t> patients{kLocalA, kLocalB};
    std::vector<int32_t> remoteCreated;
    // Agents stay here after the gateway has released them, so a test can still read their
    // counters; TearDown deletes them.
    std::vector<FakePatientAgent*> made;
    int released = 0;
    int live = 0;  // made and not yet released
    bool failCreate = false;
    bool failStart = false;
    // Stays -1 until the core data manager is released, then holds the value of live at that
    // moment.
    int liveAtCoreDataManagerRelease = -1;
};
// The fakes dereference this without a check, so it must be set before the core service is created
// and cleared only after it has been released.
World* g_world = nullptr;

ORVACoreDataGeneralService* create(ORVACoreService*, const CoreServiceInitRecord*) {
    return reinterpret_cast<ORVACoreDataGeneralService*>(&g_world->gs);
}
int32_t getId(ORVACoreDataGeneralService*) { return kOwnId; }
int registerService(ORVACoreDataGeneralService* gs, int32_t type, ORVAService* service) {
    fake(gs)->services[type] = service;
    return type;
}
int unregisterService(ORVACoreDataGeneralService* gs, int32_t type) {
    return fake(gs)->services.erase(type) == 1 ? 0 : -1;
}
ORVAService* findService(ORVACoreDataGeneralService* gs, int32_t type) {
    auto it = fake(gs)->services.find(type);
    return it == fake(gs)->services.end() ? nullptr : it->second;
}
// Builds the session handle from the service type in the top byte and the slot below it: type 16
// and slot 1 give 0x10000001. A negative answer from the service becomes -1.
int32_t openSession(ORVACoreDataGeneralService* gs, int32_t type, const ORVASessionContext* context,
                    const ORVASessionRequest* request) {
    ORVAService* service = findService(gs, type);
    if (service == nullptr) return -1;
    const int32_t session = service->openSession(service, context, request);
    return session < 0 ? -1 : (type << 24) | session;
}
// Only the top byte of the handle is used here, to pick the service (0x10000001 >> 24 is 16). The
// service learns the slot from the request.
int closeSession(ORVACoreDataGeneralService* gs, int32_t handle, const ORVASessionContext* context,
                 const ORVASessionRequest* request) {
    ORVAService* service = findService(gs, handle >> 24);
    return service == nullptr ? -1 : service->closeSession(service, context, request);
}
// The summary is derived from the id so that a test can recognise it in the agent's record:
// 0x00050001 gives 0x101.
int findPatient(ORVACoreService*, int32_t patientId, CompServiceAttachRecord* r) {
    if (g_world->patients.count(patientId) == 0) return -1;
    r->summary = 0x100 + (patientId & 0xFFFF);
    r->patient = &g_world->patients;
    return 0;
}
// Adding the id to the known patients lets a later findPatient succeed for it.
int createRemotePatient(ORVACoreService*, int32_t patientId) {
    g_world->remoteCreated.push_back(patientId);
    g_world->patients.insert(patientId);
    return 0;
}
void* createPatientAgent(ORVACoreService*, const GatewayPatientAgentRecord* record) {
    if (g_world->failCreate) return nullptr;
    auto* a = new FakePatientAgent();
    a->record = *record;
    g_world->made.push_back(a);
    ++g_world->live;
    return a;
}
// A planned failure returns before the thread exists, so such an agent can be released without a
// stop.
int startPatientAgent(void* p) {
    auto* a = static_cast<FakePatientAgent*>(p);
    if (g_world->failStart) return -1;
    // Set before the thread starts, or the loop could read false on its first pass and end at
    // once.
    a->running = true;
    a->thread = std::thread([a] {
        float v = 0.0f;
        while (a->running.load()) {
            v += 1.0f;
            const PatientValueChange changed[] = {{3, v}};
            const PatientValueChange forced[] = {{5, -v}};
            // The update points at arrays on this thread's stack, so it is valid only for the
            // duration of the call.
            const PatientAgentUpdate update{changed, 1, forced, 1};
            a->record.update(a->record.gateway, a->record.patientId, &update);
            ++a->updates;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    return 0;
}
// Returns only once the thread has ended, so no update can arrive afterwards. The joinable check
// allows a second stop, or a stop of an agent that never started.
int stopPatientAgent(void* p) {
    auto* a = static_cast<FakePatientAgent*>(p);
    a->running = false;
    if (a->thread.joinable()) a->thread.join();
    ++a->stops;
    // Looked up after the join: a non-null result shows that the engine agent was still there when
    // the last update had been delivered.
    a->engineAgentAtStop = csGatewayFindEngineAgent(a->record.gateway, a->record.patientId) != nullptr;
    return 0;
}
// Counts the release without deleting the object. A thread that is still joinable here means the
// gateway skipped the stop, and destroying such a std::thread would end the program.
int releasePatientAgent(void* p) {
    auto* a = static_cast<FakePatientAgent*>(p);
    EXPECT_FALSE(a->thread.joinable()) << "released while its thread runs";
    ++g_world->released;
    --g_world->live;
    return 0;
}
int releaseCoreDataManager(void*) {
    g_world->liveAtCoreDataManagerRelease = g_world->live;
    return 0;
}

// Has no lock. While an agent's thread runs it may report changes here, so read or clear the list
// only when that thread has been joined.
std::vector<float> g_changedIndexes;
void onChange(void*, int32_t, int32_t index, float, float) { g_changedIndexes.push_back(static_cast<float>(index)); }

class GatewaySessions : public ::testing::Test {
protected:
    // The neighbours go in before coreServiceInit and coreServiceAddGateway, because both steps
    // depend on the fakes: the general service comes from create, and the gateway registers
    // through registerService.
    void SetUp() override {
        g_world = &world;
        cs = coreServiceCreate();
        ASSERT_NE(cs, nullptr);
        CoreServiceNeighbours n{};
        n.generalServiceCreate = create;
        n.generalServiceGetId = getId;
        n.registerService = registerService;
        n.unregisterService = unregisterService;
        n.findService = findService;
        n.openServiceSession = openSession;
        n.closeServiceSession = closeSession;
        n.findPatient = findPatient;
        n.createRemotePatient = createRemotePatient;
        n.createGatewayPatientAgent = createPatientAgent;
        n.startPatientDataAgent = startPatientAgent;
        n.stopPatientDataAgent = stopPatientAgent;
        n.releasePatientDataAgent = releasePatientAgent;
        n.releaseCoreDataManager = releaseCoreDataManager;
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ComponentGatewayRecord r{};
        r.kind = 16;
        r.protocolId = 3;
        r.eventClass = 4;
        std::snprintf(r.name, sizeof r.name, "Scenario Engine");
        // The gateway's kind is also its service type, and its own agent takes slot 0, so the
        // address is 16 << 24 with nothing in the low bits.
        ASSERT_EQ(coreServiceAddGateway(cs, &r), 16 << 24);
        g = coreServiceGetScenarioGateway(cs);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(world.gs.services.count(16), 1u);
    }
    // Release runs while g_world is still set because it calls the stop, release and unregister
    // fakes. A test that has released the core service itself sets cs to nullptr to skip this
    // part.
    void TearDown() override {
        if (cs != nullptr) {
            EXPECT_EQ(coreServiceRelease(cs), 0);
            coreServiceDelete(cs);
        }
        // Covers agents that a failed test left running; deleting one with a joinable thread would
        // terminate the whole test program.
        for (FakePatientAgent* a : world.made) {
            a->running = false;
            if (a->thread.joinable()) a->thread.join();
            delete a;
        }
        g_world = nullptr;
    }

    // Opens a session the way the engine does and returns the full handle, or -1. The defaults
    // form a valid request. The type inside the request is separate from the service 16 being
    // addressed, so a test can make the two disagree. If values is given, it receives the address
    // of the engine agent's value array.
    int32_t open(int32_t patientId, std::atomic<float>** values = nullptr, int32_t count = 64, int32_t kind = 4,
                 int32_t type = 16) {
        GatewaySessionRequest request{type, -1, patientId, count, values, nullptr, nullptr};
        const ORVASessionContext context{kind, nullptr};
        return coreServiceRequestPeerObject(cs, 16, &context, reinterpret_cast<const ORVASessionRequest*>(&request));
    }
    // Takes the bare slot, not the handle that open returns, so callers mask with 0xFFFF. A
    // successful close answers with the slot, a refused one with -1.
    int close(int32_t slot, int32_t kind = 4) {
        const ORVASessionRequest request{16, slot, -1, -1};
        const ORVASessionContext context{kind, nullptr};
        return coreServiceReleasePeerObject(cs, (16 << 24) | slot, &context, &request);
    }
    // Polls for about five seconds (1000 times 5 ms) and checks once more at the end, so a slow
    // machine delays a test instead of failing it.
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    World world;
    ORVACoreService* cs = nullptr;
    CoreServiceGateway* g = nullptr;
};

TEST_F(GatewaySessions, OpenMakesTheEngineAgentAndAStartedPatientAgent) {
    std::atomic<float>* values = nullptr;
    EXPECT_EQ(open(kLocalA, &values), (16 << 24) | 1) << "slot 0 is the gateway's own agent";
    ASSERT_EQ(world.made.size(), 1u);
    const GatewayPatientAgentRecord& r = world.made[0]->record;
    EXPECT_EQ(r.coreServiceId, kOwnId);
    EXPECT_EQ(r.slot, 1);
    EXPECT_EQ(r.kind, 9);
    EXPECT_EQ(r.summary, 0x101);
    EXPECT_EQ(r.patientId, kLocalA);
    EXPECT_EQ(r.patient, &world.patients);
    EXPECT_EQ(r.gateway, g);
    EXPECT_EQ(r.data, &g->topAgent);
    EngineAgent* engine = csGatewayFindEngineAgent(g, kLocalA);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->size, 64);
    EXPECT_EQ(values, engine->values.get()) << "the engine reads the values through this address";
    EXPECT_EQ(csGatewayFindPatientAgent(g, 1), world.made[0]);
    // The patient agent's updates reach the engine's copy: changed values with flag 0, forced
    // ones with flag 2.
    ASSERT_TRUE(waitFor([&] { return values[3].load() >= 3.0f; }));
    // Needs no wait of its own: when index 3 shows 3.0, the updates with -1.0 and -2.0 for index 5
    // are already complete, even if the third is still being applied.
    EXPECT_LT(values[5].load(), 0.0f);
    EXPECT_EQ(engine->flags[3].load(), 0);
    EXPECT_EQ(engine->flags[5].load(), 2);
    EXPECT_TRUE(world.remoteCreated.empty()) << "a patient of this core service";

    // A second open for the patient hands back the same slot, with no second agent.
    EXPECT_EQ(open(kLocalA), (16 << 24) | 1);
    EXPECT_EQ(world.made.size(), 1u);
    EXPECT_EQ(open(kLocalB), (16 << 24) | 2);
    // The gateway's own agent in slot 0 plus one agent for each of the two patients.
    EXPECT_EQ(countORVAServiceAgents(&g->service), 3);
}

TEST_F(GatewaySessions, RefusedOpensLeaveNothingBehind) {
    struct Case {
        const char* what;
        int32_t patient, count, kind, type;
    };
    // Each row departs from the valid request (kLocalA, 64, 4, 16) in one value, so a refusal can
    // be traced to that value.
    const Case cases[] = {
        {"context word 0, as the crossbar sends", kLocalA, 64, 0, 16},
        {"context word 5, the component service's", kLocalA, 64, 5, 16},
        {"a request for service 17", kLocalA, 64, 4, 17},
        {"an unknown patient", 0x00050009, 64, 4, 16},
        {"patient INT_MAX", INT_MAX, 64, 4, 16},
        {"a negative patient id", -5, 64, 4, 16},
        {"2049 variables", kLocalA, 2049, 4, 16},
    };
    for (const Case& c : cases) {
        // Starts as nullptr so that a refused open which still wrote an address would be noticed.
        std::atomic<float>* values = nullptr;
        EXPECT_EQ(open(c.patient, &values, c.count, c.kind, c.type), -1) << c.what;
        EXPECT_EQ(values, nullptr) << c.what;
        EXPECT_EQ(csGatewayFindEngineAgent(g, c.patient), nullptr) << c.what;
        EXPECT_EQ(countORVAServiceAgents(&g->service), 1) << c.what;
    }
    EXPECT_TRUE(world.made.empty());
    // INT_MAX and -5 have upper bits that differ from kOwnId, so they would look like patients of
    // another core service if they were not refused first.
    EXPECT_TRUE(world.remoteCreated.empty()) << "no remote patient for a refused request";
}

// The patient set starts without kRemote, so the session can only open after createRemotePatient
// has added it. The second open must find the existing session and make no further agent.
TEST_F(GatewaySessions, APatientOfAnotherCoreServiceIsCreatedFirst) {
    EXPECT_EQ(open(kRemote), (16 << 24) | 1);
    EXPECT_EQ(world.remoteCreated, std::vector<int32_t>{kRemote});
    ASSERT_EQ(world.made.size(), 1u);
    EXPECT_EQ(world.made[0]->record.patientId, kRemote);
    EXPECT_EQ(open(kRemote), (16 << 24) | 1) << "the session that exists";
    EXPECT_EQ(world.made.size(), 1u);
}

TEST_F(GatewaySessions, AnEngineAgentWithoutPatientAgentIsRefused) {
    LogCapture log;
    // Sets up by hand a state that open does not produce: an engine agent for the patient with no
    // patient agent, and so no slot to hand back.
    ASSERT_EQ(csGatewayAddEngineAgent(g, kLocalA, 16, nullptr, nullptr), 0);
    EXPECT_EQ(open(kLocalA), -1);
    EXPECT_TRUE(log.contains("PANIC: It should NOT happen"));
    EXPECT_TRUE(world.made.empty());
    EXPECT_EQ(countORVAServiceAgents(&g->service), 1);
}

TEST_F(GatewaySessions, AFailedPatientAgentUndoesTheSession) {
    // The first round fails when the patient agent is created, the second when it is started. In
    // the second round an agent exists already, so the undo must also release it.
    for (bool failCreate : {true, false}) {
        world.failCreate = failCreate;
        world.failStart = !failCreate;
        LogCapture log;
        std::atomic<float>* values = nullptr;
        EXPECT_EQ(open(kLocalA, &values), -1) << failCreate;
        EXPECT_TRUE(log.contains("Scenario Engine session for patient 0x00050001 failed")) << failCreate;
        EXPECT_EQ(values, nullptr);
        EXPECT_EQ(csGatewayFindEngineAgent(g, kLocalA), nullptr) << "or every later open would hit the PANIC line";
        EXPECT_EQ(countORVAServiceAgents(&g->service), 1);
        EXPECT_EQ(world.live, 0) << "a made agent that did not start is released";
    }
    world.failCreate = world.failStart = false;
    // Checks the slot only for being above 0, since the failed attempts may influence which slot
    // the table gives out next.
    const int32_t handle = open(kLocalA);
    EXPECT_EQ(handle >> 24, 16) << "the patient can be followed once it works";
    EXPECT_GT(handle & 0xFFFF, 0);
    EXPECT_EQ(countORVAServiceAgents(&g->service), 2);
}

TEST_F(GatewaySessions, CloseStopsThePatientAgentBeforeTheEngineAgentGoes) {
    ASSERT_EQ(open(kLocalA), (16 << 24) | 1);
    FakePatientAgent* a = world.made[0];
    // Makes sure the thread is really delivering updates, so that the close below has to stop an
    // active writer.
    ASSERT_TRUE(waitFor([&] { return a->updates.load() > 5; }));
    // The refused close must leave the session untouched; the valid close that follows relies on
    // it.
    EXPECT_EQ(close(1, 0), -1) << "context word 0";
    EXPECT_EQ(close(1), 1);
    EXPECT_EQ(a->stops, 1);
    EXPECT_TRUE(a->engineAgentAtStop) << "stopped while its engine agent still existed";
    EXPECT_EQ(world.released, 1);
    EXPECT_EQ(csGatewayFindEngineAgent(g, kLocalA), nullptr);
    EXPECT_EQ(csGatewayFindPatientAgent(g, 1), nullptr);
    EXPECT_EQ(countORVAServiceAgents(&g->service), 1);
    EXPECT_EQ(close(1), -1) << "an empty slot";
    EXPECT_EQ(close(0), -1) << "the gateway's own agent";
    EXPECT_EQ(close(40), -1);
    EXPECT_EQ(csGatewayGetRegistrationId(g), 16 << 24);
    // The patient can be followed again (in a slot the table chooses).
    const int32_t again = open(kLocalA);
    EXPECT_EQ(again >> 24, 16);
    EXPECT_NE(csGatewayFindPatientAgent(g, again & 0xFFFF), nullptr);
}

TEST_F(GatewaySessions, OpenAndCloseWhileThePatientAgentWrites) {
    // The agent's thread writes into the engine agent until it is joined; a close that removed
    // the engine agent first would let it write into freed memory (the address sanitizer sees
    // that).
    for (int round = 0; round < 25; ++round) {
        const int32_t a = open(kLocalA), b = open(kLocalB);
        ASSERT_EQ(a >> 24, 16) << round;
        ASSERT_EQ(b >> 24, 16) << round;
        // With 200 microseconds between updates, one millisecond is usually enough for some
        // writes, so the closes meet busy threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(close(a & 0xFFFF), a & 0xFFFF) << round;
        ASSERT_EQ(close(b & 0xFFFF), b & 0xFFFF) << round;
    }
    EXPECT_EQ(countORVAServiceAgents(&g->service), 1);
    // 25 rounds with two sessions each. The agents are still listed in world.made, which lets the
    // loop below inspect all of them.
    EXPECT_EQ(world.released, 50);
    for (FakePatientAgent* a : world.made) EXPECT_TRUE(a->engineAgentAtStop);
}

// A session ends in two steps here. When the patient goes, the thread is joined and the engine
// agent is marked closed but kept, because the engine may still hold the address of its values.
// The engine's own close then removes the session.
TEST_F(GatewaySessions, APatientThatGoesStopsItsAgentAndClosesItsEngineAgent) {
    std::atomic<float>* values = nullptr;
    ASSERT_EQ(open(kLocalA, &values), (16 << 24) | 1);
    ASSERT_EQ(open(kLocalB), (16 << 24) | 2);
    FakePatientAgent* a = world.made[0];
    ASSERT_TRUE(waitFor([&] { return a->updates.load() > 2; }));
    EXPECT_EQ(csGatewayRemovePatientAgent(g, nullptr, kLocalA), 0);
    EXPECT_EQ(a->stops, 1);
    EXPECT_FALSE(a->thread.joinable());
    EngineAgent* engine = csGatewayFindEngineAgent(g, kLocalA);
    ASSERT_NE(engine, nullptr) << "the session stays until the engine closes it";
    EXPECT_EQ(engine->closed.load(), 1);
    const PatientValueChange change[] = {{3, 1.0f}};
    const PatientAgentUpdate update{change, 1, nullptr, 0};
    EXPECT_EQ(engineAgentUpdate(g, kLocalA, &update), -1) << "a closed engine agent takes no update";
    EXPECT_TRUE(world.made[1]->running.load()) << "the other patient is untouched";
    // Having no session to end counts as success, so a caller need not check first whether the
    // patient was followed.
    EXPECT_EQ(csGatewayRemovePatientAgent(g, nullptr, 0x00050077), 0) << "a patient without session";
    EXPECT_EQ(close(1), 1);
    EXPECT_EQ(world.released, 1);
}

TEST_F(GatewaySessions, ReleaseStopsOpenSessionsBeforeTheCoreDataManagerGoes) {
    static int manager;
    ASSERT_EQ(coreServiceSetCoreDataManager(cs, &manager, true), 0);
    ASSERT_EQ(open(kLocalA), (16 << 24) | 1);
    ASSERT_EQ(open(kRemote), (16 << 24) | 2);
    EXPECT_EQ(coreServiceRelease(cs), 0);
    // The value -1 would mean that the manager was never released, and a value above 0 that
    // patient agents outlived it.
    EXPECT_EQ(world.liveAtCoreDataManagerRelease, 0);
    EXPECT_EQ(world.released, 2);
    EXPECT_EQ(world.gs.services.count(16), 0u) << "the gateway's service left the general service's table";
    // The test has done the release itself, so it also deletes the core service and clears cs to
    // keep TearDown from doing both again.
    coreServiceDelete(cs);
    cs = nullptr;
}

TEST_F(GatewaySessions, ChangeFunctionSeesEngineAgentChanges) {
    g_changedIndexes.clear();
    // Asks for 8 variables, so indexes 0 to 7 are valid, and passes no address for the values,
    // which open has to accept.
    GatewaySessionRequest request{16, -1, kLocalB, 8, nullptr, onChange, nullptr};
    const ORVASessionContext context{4, nullptr};
    world.failStart = true;  // no thread: the test writes itself
    EXPECT_EQ(coreServiceRequestPeerObject(cs, 16, &context, reinterpret_cast<const ORVASessionRequest*>(&request)), -1);
    world.failStart = false;
    // Open with a change function, then stop the agent's thread so that only the test writes.
    ASSERT_EQ(coreServiceRequestPeerObject(cs, 16, &context, reinterpret_cast<const ORVASessionRequest*>(&request)) >> 24,
              16);
    // Stops the thread behind the gateway's back: the session stays open, and the gateway's later
    // stop finds nothing to join. back() is needed because the failed open above also left an
    // agent in world.made.
    stopPatientAgent(world.made.back());
    // Drops whatever the thread reported between the open and the join.
    g_changedIndexes.clear();
    EngineAgent* engine = csGatewayFindEngineAgent(g, kLocalB);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->size, 8);
    // Read back instead of assumed, because it depends on how many updates the thread managed
    // before it was stopped.
    const float before = engine->values[3].load();
    EXPECT_EQ(engineAgentSetValue(3, engine, before, 0), 0);
    EXPECT_TRUE(g_changedIndexes.empty()) << "same value, same flag";
    EXPECT_EQ(engineAgentSetValue(3, engine, before + 1.0f, 0), 0);
    EXPECT_EQ(g_changedIndexes, std::vector<float>{3.0f});
    EXPECT_EQ(engineAgentSetValue(8, engine, 1.0f, 0), -1) << "beyond the 8 variables asked for";
}

}  // namespace
