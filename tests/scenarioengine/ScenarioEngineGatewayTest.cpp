// The engine registered with a core service: its gateway "Scenario Engine" carries the engine's
// replies to the core service. The general service and the core data manager are stand-ins.
#include "ORVACoreServiceGateway.h"
#include "ScenarioEngineSupport.h"

#include <gtest/gtest.h>

#include <atomic>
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

ORVACoreDataGeneralService* fakeCreate(ORVACoreService*, const CoreServiceInitRecord* r) {
    g_general.id = r->word[0];
    return &g_general;
}
int fakeDestroy(ORVACoreDataGeneralService*) { return 0; }
int fakeStart(ORVACoreDataGeneralService*) { return 0; }
int fakeSetName(ORVACoreDataGeneralService*, const char*) { return 0; }
int32_t fakeGetId(ORVACoreDataGeneralService* gs) { return gs->id; }
int32_t fakeRegisterGateway(ORVACoreDataGeneralService*, int32_t, CoreServiceGateway*) { return 3; }
int fakeUnregister(ORVACoreDataGeneralService*, int32_t) { return 0; }
int fakeDispatch(ORVACoreService*, XServiceMessage* m, int, bool forGeneralService) {
    if (!forGeneralService) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_lastMessage.assign(m->message.data, m->message.data + m->message.length);
        ++g_engineMessages;
    }
    return 0;
}

struct EngineDeleter {
    void operator()(ScenarioEngine* e) const { freeScenarioEngine(e); }
};

}  // namespace

TEST(ScenarioEngineGateway, TheEngineRegistersAndItsRepliesReachTheCoreService) {
    ORVACoreService* cs = coreServiceCreate();
    ASSERT_NE(cs, nullptr);
    CoreServiceNeighbours n{};
    n.generalServiceCreate = fakeCreate;
    n.generalServiceDestroy = fakeDestroy;
    n.generalServiceStart = fakeStart;
    n.generalServiceSetName = fakeSetName;
    n.generalServiceGetId = fakeGetId;
    n.registerGatewayService = fakeRegisterGateway;
    n.unregisterService = fakeUnregister;
    n.dispatchFromEngine = fakeDispatch;
    ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
    CoreServiceInitRecord init{};
    init.word[0] = 0x00050000;
    ASSERT_EQ(coreServiceInit(cs, &init), 0);

    scetest::RecordingGateway patients;
    const ScenarioPatientGateway g = patients.gateway();
    {
        std::unique_ptr<ScenarioEngine, EngineDeleter> engine(allocScenarioEngine());
        EXPECT_EQ(initScenarioEngine(engine.get(), nullptr, &g), -1);
        ASSERT_EQ(initScenarioEngine(engine.get(), cs, &g), 0);
        EXPECT_EQ(engine->gatewayId, (16 << 24) | 3);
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
        // The gateway goes with the core service, before the engine's channel.
        EXPECT_EQ(coreServiceRelease(cs), 0);
    }
    coreServiceDelete(cs);
}
