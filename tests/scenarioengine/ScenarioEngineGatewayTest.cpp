// The engine registered with a core service: its gateway "Scenario Engine" carries the engine's
// replies to the core service and its commands to the engine. The general service and the
// core data manager are stand-ins.
#include "DbConnection.h"
#include "DbInternal.h"
#include "LogCapture.h"
#include "ORVACoreServiceGateway.h"
#include "ScenarioEngineSupport.h"
#include "ScenarioTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>

// The stand-in for the core data manager's general service.
struct ORVACoreDataGeneralService {
    int32_t id = 0;
};

namespace {

ORVACoreDataGeneralService g_general;
std::atomic<int> g_engineMessages{0};
std::mutex g_lock;
std::vector<uint8_t> g_lastMessage;
std::vector<std::vector<uint8_t>> g_messages;
// A log engine that is slow to take a scenario's Start event: while g_holdStart is set, the
// dispatch of a Start event waits (g_startHeld set) until g_startReleased, on the gateway's
// receive thread, as a busy core service would keep it. Under g_holdLock.
std::mutex g_holdLock;
std::condition_variable g_holdWake;
bool g_holdStart = false;
bool g_startHeld = false;
bool g_startReleased = false;

ORVACoreDataGeneralService* fakeCreate(ORVACoreService*, const CoreServiceInitRecord* r) {
    g_general.id = r->word[0];
    return &g_general;
}
int fakeDestroy(ORVACoreDataGeneralService*) { return 0; }
int fakeStart(ORVACoreDataGeneralService*) { return 0; }
int fakeSetName(ORVACoreDataGeneralService*, const char*) { return 0; }
int32_t fakeGetId(ORVACoreDataGeneralService* gs) { return gs->id; }
int fakeRegisterService(ORVACoreDataGeneralService*, int32_t, ORVAService*) { return 0; }
int fakeUnregister(ORVACoreDataGeneralService*, int32_t) { return 0; }
int fakeDispatch(ORVACoreService*, XServiceMessage* m, int, bool forGeneralService) {
    if (!forGeneralService && m->message.length >= 12 && m->message.data[1] == SCE_CLASS_EVENT) {
        uint16_t code;
        std::memcpy(&code, m->message.data + 10, 2);
        std::unique_lock<std::mutex> hold(g_holdLock);
        if (g_holdStart && code == SCE_EVENT_START) {
            g_startHeld = true;
            g_holdWake.notify_all();
            g_holdWake.wait(hold, [] { return g_startReleased; });
        }
    }
    if (!forGeneralService) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_lastMessage.assign(m->message.data, m->message.data + m->message.length);
        g_messages.push_back(g_lastMessage);
        ++g_engineMessages;
    }
    return 0;
}

struct EngineDeleter {
    void operator()(ScenarioEngine* e) const { freeScenarioEngine(e); }
};

ORVACoreService* makeCoreService() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_engineMessages = 0;
        g_lastMessage.clear();
        g_messages.clear();
    }
    {
        std::lock_guard<std::mutex> hold(g_holdLock);
        g_holdStart = false;
        g_startHeld = false;
        g_startReleased = false;
    }
    ORVACoreService* cs = coreServiceCreate();
    if (cs == nullptr) return nullptr;
    CoreServiceNeighbours n{};
    n.generalServiceCreate = fakeCreate;
    n.generalServiceDestroy = fakeDestroy;
    n.generalServiceStart = fakeStart;
    n.generalServiceSetName = fakeSetName;
    n.generalServiceGetId = fakeGetId;
    n.registerService = fakeRegisterService;
    n.unregisterService = fakeUnregister;
    n.dispatchFromEngine = fakeDispatch;
    CoreServiceInitRecord init{};
    init.word[0] = 0x00050000;
    if (coreServiceSetNeighbours(cs, &n) != 0 || coreServiceInit(cs, &init) != 0) {
        coreServiceDelete(cs);
        return nullptr;
    }
    return cs;
}

// A command in the protocol's own form (host-order header, big-endian payload words) sent
// through the gateway as the core service would.
int sendThroughGateway(CoreServiceGateway* gateway, uint8_t messageClass, uint16_t code, std::vector<uint32_t> words) {
    std::vector<uint8_t> buffer(10004, 0);
    const int32_t length = 12 + 4 * static_cast<int32_t>(words.size());
    buffer[0] = SCE_PROTOCOL_ID;
    buffer[1] = messageClass;
    buffer[2] = 0xFF;
    buffer[3] = 0x7F;
    std::memcpy(&buffer[4], &length, 4);
    buffer[9] = 127;
    std::memcpy(&buffer[10], &code, 2);
    for (size_t i = 0; i < words.size(); ++i) {
        for (int b = 0; b < 4; ++b) buffer[12 + 4 * i + static_cast<size_t>(b)] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
    }
    XServiceMessage x{};
    x.message.data = buffer.data();
    x.message.length = length;
    for (int i = 0; i < 6; ++i) x.address.word[i] = 0x31 + static_cast<uint32_t>(i);
    return csGatewaySend(gateway, 0, 0, &x);
}

}  // namespace

TEST(ScenarioEngineGateway, TheEngineRegistersAndItsRepliesReachTheCoreService) {
    ORVACoreService* cs = makeCoreService();
    ASSERT_NE(cs, nullptr);
    scetest::RecordingGateway patients;
    const ScenarioPatientGateway g = patients.gateway();
    {
        std::unique_ptr<ScenarioEngine, EngineDeleter> engine(allocScenarioEngine());
        EXPECT_EQ(initScenarioEngine(engine.get(), nullptr, &g), -1);
        ASSERT_EQ(initScenarioEngine(engine.get(), cs, &g), 0);
        EXPECT_EQ(engine->gatewayId, 16 << 24);  // the gateway's own service, its agent at slot 0
        EXPECT_EQ(engine->csid, coreServiceGetId(cs));
        CoreServiceGateway* gateway = coreServiceGetScenarioGateway(cs);
        ASSERT_NE(gateway, nullptr);
        EXPECT_EQ(std::string(gateway->name), "Scenario Engine");
        EXPECT_EQ(gateway->phy, &engine->channel);

        // A list reply put into the engine's send queue is carried to the core service.
        ASSERT_EQ(scetest::handleNow(engine.get(), scetest::Command(SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST).build()), 0);
        ASSERT_TRUE(scetest::eventually([] { return g_engineMessages.load() >= 1; }));
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_FALSE(g_lastMessage.empty());

        // The last four bytes are the empty list's count.
        EXPECT_EQ(std::vector<uint8_t>(g_lastMessage.end() - 4, g_lastMessage.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
        // A command sent through the gateway in the protocol's own form reaches the engine's queue
        // in the inter-service form, with the address words given.
        std::vector<uint8_t> buffer(10004, 0);
        const uint8_t top[12] = {3, 1, 0xFF, 0x7F, 12, 0, 0, 0, 0, 127, 1, 0};
        std::memcpy(buffer.data(), top, sizeof top);
        XServiceMessage x{};
        x.message.data = buffer.data();
        x.message.length = 12;
        for (int i = 0; i < 6; ++i) x.address.word[i] = 0x31 + i;
        ASSERT_GT(csGatewaySend(gateway, 0, 0, &x), 0);
        std::vector<uint8_t> in(10004);
        ORVADataXBarMessage m{nullptr, in.data(), 10004};
        const int n = readORVAPhyChannel(&engine->channel, 0, &m);
        ASSERT_EQ(n, 40);
        in.resize(40);
        const std::vector<uint8_t> expected = {8, 3, 0x7F, 0xFF, 0, 0, 0, 40, 0, 0, 0, 0x31, 0, 0, 0, 0x32, 0, 0, 0, 0x33,
                                               0, 0, 0, 0x34, 0, 0, 0, 0x35, 0, 0, 0, 0x36, 0, 1, 0x7F, 0xFF, 0, 127, 0, 1};
        EXPECT_EQ(in, expected);
        ASSERT_EQ(decodeScenarioMessage(engine.get(), in.data(), n), 0);
        EXPECT_EQ(engine->message.replyAddress[0], 0x34);
        // The gateway goes with the core service, before the engine's channel.
        EXPECT_EQ(coreServiceRelease(cs), 0);
    }
    coreServiceDelete(cs);
}

namespace {

int32_t bigWord(const std::vector<uint8_t>& m, size_t at) {
    return static_cast<int32_t>(static_cast<uint32_t>(m.at(at)) << 24 | static_cast<uint32_t>(m.at(at + 1)) << 16 |
                                static_cast<uint32_t>(m.at(at + 2)) << 8 | static_cast<uint32_t>(m.at(at + 3)));
}
uint16_t codeOf(const std::vector<uint8_t>& m) {
    uint16_t code;
    std::memcpy(&code, &m.at(10), 2);
    return code;
}

}  // namespace

// Needs the private MariaDB with the development schema (scenario 90, simulator type 2).
TEST(ScenarioEngineGateway, OpeningADatabaseScenarioThroughTheRunningCoreService) {
    dbdetail::resetSimulatorState();
    ASSERT_TRUE(std::getenv("PELLAMAR_DB_PORT") != nullptr && db_testDatabase(2))
        << "No database server: this test needs the private MariaDB with the development schema.";
    db_setSimulatorType(nullptr, 2);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_messages.clear();
    }
    ORVACoreService* cs = makeCoreService();
    ASSERT_NE(cs, nullptr);
    scetest::RecordingGateway patients;
    const ScenarioPatientGateway g = patients.gateway();
    auto received = [](size_t count) {
        return scetest::eventually([count] {
            std::lock_guard<std::mutex> guard(g_lock);
            return g_messages.size() >= count;
        });
    };
    {
        std::unique_ptr<ScenarioEngine, EngineDeleter> engine(allocScenarioEngine());
        ASSERT_EQ(initScenarioEngine(engine.get(), cs, &g), 0);
        ASSERT_EQ(startScenarioEngine(engine.get(), nullptr), 0);
        CoreServiceGateway* gateway = coreServiceGetScenarioGateway(cs);
        ASSERT_NE(gateway, nullptr);
        const int32_t ref = (1 << 8) | engine->csid;

        ASSERT_GT(sendThroughGateway(gateway, SCE_CLASS_EDIT, CMD_OPEN_SCENARIO, {0x55, 90, 7}), 0);
        ASSERT_TRUE(received(2));
        ASSERT_GT(sendThroughGateway(gateway, SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST, {}), 0);
        ASSERT_TRUE(received(3));
        ASSERT_GT(sendThroughGateway(gateway, SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO, {static_cast<uint32_t>(ref)}), 0);
        ASSERT_TRUE(received(4));
        EXPECT_EQ(stopScenarioEngine(engine.get()), 0);

        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_EQ(g_messages.size(), 4u);
        const std::vector<uint8_t>& objects = g_messages[0];
        EXPECT_EQ(objects[0], SCE_PROTOCOL_ID);
        EXPECT_EQ(objects[1], SCE_CLASS_EDIT);
        EXPECT_EQ(codeOf(objects), SCE_REPLY_OPENED_OBJECTS);
        EXPECT_EQ(bigWord(objects, 12), 0x55);
        EXPECT_EQ(bigWord(objects, 16), 90);
        EXPECT_EQ(bigWord(objects, 20), ref);
        EXPECT_EQ(bigWord(objects, 24), 7);
        EXPECT_EQ(bigWord(objects, 28), ref);
        EXPECT_EQ(bigWord(objects, 32), 2);  // two states
        const std::vector<uint8_t>& opened = g_messages[1];
        EXPECT_EQ(opened[1], SCE_CLASS_EVENT);
        EXPECT_EQ(codeOf(opened), SCE_EVENT_OPEN);
        ASSERT_EQ(opened.size(), 32u);
        EXPECT_EQ(bigWord(opened, 12), 0x55);
        EXPECT_EQ(bigWord(opened, 16), 90);
        EXPECT_EQ(bigWord(opened, 20), ref);
        EXPECT_EQ(bigWord(opened, 24), 7);
        EXPECT_EQ(bigWord(opened, 28), 1);
        const std::vector<uint8_t>& list = g_messages[2];
        EXPECT_EQ(codeOf(list), SCE_REPLY_SCENARIO_LIST);
        ASSERT_EQ(list.size(), 12u + 4u + 144u);
        EXPECT_EQ(bigWord(list, 12), 1);
        EXPECT_EQ(bigWord(list, 16), ref);
        const std::vector<uint8_t>& closed = g_messages[3];
        EXPECT_EQ(codeOf(closed), SCE_EVENT_CLOSE);
        ASSERT_EQ(closed.size(), 20u);
        EXPECT_EQ(bigWord(closed, 12), ref);
        EXPECT_EQ(bigWord(closed, 16), 1);
        EXPECT_EQ(coreServiceRelease(cs), 0);
    }
    coreServiceDelete(cs);
    dbdetail::resetSimulatorState();
}

namespace {

// Lets a held Start event go on.
void releaseHeldStart() {
    {
        std::lock_guard<std::mutex> hold(g_holdLock);
        g_startReleased = true;
    }
    g_holdWake.notify_all();
}

bool startHeld() {
    std::lock_guard<std::mutex> hold(g_holdLock);
    return g_startHeld;
}

// An engine on a core service whose dispatch holds Start events, the test thread playing the
// engine's main loop (the execution threads run while `running`). However the test ends, the held
// event is let go, the scenarios are closed and the gateway (with its receive thread) is released
// before the engine's channel goes, the core service last.
struct HeldStartRig {
    ORVACoreService* cs = makeCoreService();
    scetest::RecordingGateway patients;
    std::unique_ptr<ScenarioEngine, EngineDeleter> engine{allocScenarioEngine()};

    ~HeldStartRig() {
        releaseHeldStart();
        if (engine != nullptr) {
            for (int32_t i = 0; i < engine->slotCount; ++i) {
                if (engine->slots[i].closed == 0 && engine->slots[i].scenario != nullptr)
                    closeScenario(engine.get(), engine->slots[i].scenario->reference, true);
            }
            engine->running = 0;
        }
        if (cs != nullptr) coreServiceRelease(cs);
        engine.reset();
        if (cs != nullptr) coreServiceDelete(cs);
    }
    bool ready() {
        if (cs == nullptr || engine == nullptr) return false;
        const ScenarioPatientGateway g = patients.gateway();
        if (initScenarioEngine(engine.get(), cs, &g) != 0) return false;
        engine->running = 1;
        return true;
    }
    // A scenario of patient 7 whose one state sets HR at once: the scenario, or null.
    Scenario* loadActingAtOnce() {
        scetest::FormBuilder form;
        form.scenario(1);
        form.state("Go", 1, 0);
        form.tag(SCENARIO_KIND_STATEMENT).set("HR", 80.0f);
        const std::vector<uint8_t> load =
            scetest::Command(SCE_CLASS_EDIT, CMD_LOAD_SCENARIO).word(77).word(7).raw(form.bytes()).build();
        if (scetest::handleNow(engine.get(), load) != 0 || engine->slotCount != 1) return nullptr;
        return engine->slots[0].scenario;
    }
    int command(uint16_t code, const Scenario* s) {
        return scetest::handleNow(engine.get(), scetest::Command(SCE_CLASS_EXECUTION, code)
                                                    .word(static_cast<uint32_t>(s->reference))
                                                    .build());
    }
    size_t acted() {
        std::lock_guard<std::mutex> guard(patients.lock);
        return patients.calls.size();
    }
};

void holdStartEvents() {
    std::lock_guard<std::mutex> hold(g_holdLock);
    g_holdStart = true;
}

// What the execution thread says when its wait for the Start event runs to its bound.
const char* const kBoundRanOut = "its Start event was not";

bool waitingForStart(Scenario* s) {
    std::lock_guard<std::mutex> guard(s->startLock);
    return s->startWaiting == 1;
}

}  // namespace

// The core service takes a while to hand a started scenario's Start event on (to the log
// engine): the scenario's statements, which reach the patient straight through the core service,
// wait for it, so that no row of what the scenario does comes before its start row. Once the
// event has been handed on, the statement acts.
TEST(ScenarioEngineGateway, AStartedScenarioActsOnlyOnceItsStartEventHasBeenHandedOn) {
    LogCapture log;
    HeldStartRig rig;
    ASSERT_TRUE(rig.ready());
    Scenario* s = rig.loadActingAtOnce();
    ASSERT_NE(s, nullptr);
    holdStartEvents();
    ASSERT_EQ(rig.command(CMD_START_SCENARIO, s), 0);
    // The Start event is held on its way; the execution thread either waits for it or acts.
    ASSERT_TRUE(scetest::eventually(startHeld));
    ASSERT_TRUE(scetest::eventually([&] { return rig.acted() > 0 || waitingForStart(s); }));
    EXPECT_EQ(rig.acted(), 0u) << "the scenario acted before its Start event was handed on";
    EXPECT_TRUE(waitingForStart(s));

    releaseHeldStart();
    ASSERT_TRUE(scetest::eventually([&] { return rig.acted() > 0; })) << "the scenario never acted";
    {
        std::lock_guard<std::mutex> guard(rig.patients.lock);
        EXPECT_EQ(rig.patients.calls[0], (scetest::GatewayCall{"OVERRIDE", "HR", 80.0f, 0, 0, 0, 0}));
    }
    // The Start event answering the start was handed on.
    EXPECT_TRUE(scetest::eventually([] {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& m : g_messages)
            if (m[1] == SCE_CLASS_EVENT && codeOf(m) == SCE_EVENT_START) return true;
        return false;
    }));
    EXPECT_FALSE(log.contains(kBoundRanOut)) << "the scenario acted because its wait ran out, not on the event";
}

// A stop that comes while the execution thread waits for its Start event to be handed on ends
// the wait: the stop returns with the event still held, and the scenario has not acted.
TEST(ScenarioEngineGateway, AStopWhileTheStartEventIsHeldEndsTheWaitWithoutActing) {
    LogCapture log;
    HeldStartRig rig;
    ASSERT_TRUE(rig.ready());
    scetest::FakeClock clock;  // the stop's 1-s looks cost no real time
    clock.realDivisor = 500;
    rig.engine->timing = clock.timing();
    Scenario* s = rig.loadActingAtOnce();
    ASSERT_NE(s, nullptr);
    holdStartEvents();
    ASSERT_EQ(rig.command(CMD_START_SCENARIO, s), 0);
    ASSERT_TRUE(scetest::eventually([s] { return waitingForStart(s); }));
    ASSERT_EQ(rig.command(CMD_STOP_SCENARIO, s), 0);
    EXPECT_EQ(rig.engine->slots[0].thread, nullptr);
    {
        std::lock_guard<std::mutex> hold(g_holdLock);
        EXPECT_FALSE(g_startReleased);
    }
    EXPECT_EQ(rig.acted(), 0u) << "the stopped scenario acted";
    EXPECT_FALSE(log.contains(kBoundRanOut)) << "the wait ran to its bound instead of ending with the stop";
}
