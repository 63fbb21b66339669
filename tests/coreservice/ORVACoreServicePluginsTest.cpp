#include "ORVACoreServicePlugins.h"

#include "LogCapture.h"
#include "ORVACoreService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

// The general service stays opaque here: only the plugins' calls are faked.
struct ORVACoreDataGeneralService;

namespace {

std::map<int32_t, ServiceComponentDescriptor> g_components;
std::vector<std::pair<int32_t, int32_t>> g_queued;

int registerComponent(ORVACoreDataGeneralService*, const ServiceComponentDescriptor* d) {
    if (g_components.count(d->type) != 0) return -1;
    g_components[d->type] = *d;
    return 0;
}
ServiceComponentDescriptor* findComponent(ORVACoreDataGeneralService*, int32_t type) {
    auto it = g_components.find(type);
    return it == g_components.end() ? nullptr : &it->second;
}
int queue(ORVACoreDataGeneralService*, int32_t id, int32_t index) {
    g_queued.emplace_back(id, index);
    return 0;
}
ORVACoreDataGeneralService* create(ORVACoreService*, const CoreServiceInitRecord*) {
    static char token;
    return reinterpret_cast<ORVACoreDataGeneralService*>(&token);
}

// Both plugins on an initialised crossbar that is never started: sessions can be asked for,
// but no connection exists.
class Plugins : public ::testing::Test {
protected:
    void SetUp() override {
        g_components.clear();
        g_queued.clear();
        crossbar = newORVADataXBar();
        ORVADataXBarInitArgs args{};
        args.nodeAddress = 0x00070000;
        args.nodeType = 4;
        std::snprintf(args.nodeName, sizeof args.nodeName, "plugins");
        ASSERT_EQ(initORVADataXBar(crossbar, &args), 0);
        cs = coreServiceCreate();
        CoreServiceNeighbours n{};
        n.generalServiceCreate = create;
        n.registerComponent = registerComponent;
        n.findComponent = findComponent;
        n.queueAgentEvent = queue;
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ASSERT_EQ(registerCSApplicationServicePlugin(cs), 0);
        ASSERT_EQ(registerCSCoreServicePlugin(cs), 0);
        application = buildCSApplicationService(cs, nullptr, crossbar);
        core = buildCSCoreService(cs, nullptr, crossbar);
        ASSERT_NE(application, nullptr);
        ASSERT_NE(core, nullptr);
        char name[64];
        ASSERT_EQ(getORVAServiceName(core, name, sizeof name), 0);
        EXPECT_STREQ(name, "CS Core Service");
        ASSERT_EQ(getORVAServiceName(application, name, sizeof name), 0);
        EXPECT_STREQ(name, "CS Application Service");
    }
    void TearDown() override {
        for (ORVAService* s : {application, core}) {
            findComponent(nullptr, getORVAServiceId(s))->destroy(s);
            delete s;
        }
        releaseORVADataXBar(crossbar);
        deleteORVADataXBar(crossbar);
        coreServiceRelease(cs);
        coreServiceDelete(cs);
    }
    ORVADataXBarContext* crossbar = nullptr;
    ORVACoreService* cs = nullptr;
    ORVAService* application = nullptr;
    ORVAService* core = nullptr;
};

TEST_F(Plugins, SessionsMustMatchTheServiceAndComeFromTheCrossbar) {
    const ORVASessionContext fromCrossbar{0, crossbar};
    const ORVASessionContext fromComponent{5, crossbar};
    const ORVASessionRequest type3{3, -1, 4, 0};
    EXPECT_EQ(pluginOpenSession(core, &fromCrossbar, &type3), -1);
    EXPECT_EQ(pluginOpenSession(application, &fromComponent, &type3), -1);
    EXPECT_EQ(countORVAServiceAgents(core), 0);
    EXPECT_EQ(countORVAServiceAgents(application), 0);
}

TEST_F(Plugins, AConnectThatCannotBindLeavesNoAgent) {
    LogCapture log;
    const ORVASessionContext fromCrossbar{0, crossbar};
    const ORVASessionRequest request{3, -1, 4, 0};  // connection 4 does not exist
    EXPECT_EQ(pluginOpenSession(application, &fromCrossbar, &request), -1);
    EXPECT_EQ(countORVAServiceAgents(application), 0);
    EXPECT_TRUE(log.contains("Application Service refused a session from connection 4 (agent 0): its connection is "
                             "closed or gone"));
    const ORVASessionRequest toCore{2, -1, 4, 0x00080000};
    EXPECT_EQ(pluginOpenSession(core, &fromCrossbar, &toCore), -1);
    EXPECT_EQ(countORVAServiceAgents(core), 0);
}

TEST_F(Plugins, ClosingAnEmptySlotQueuesNothing) {
    const ORVASessionContext fromCrossbar{0, crossbar};
    const ORVASessionRequest close{3, 5, -1, -1};
    EXPECT_EQ(pluginCloseSession(application, &fromCrossbar, &close), 5);
    EXPECT_TRUE(g_queued.empty());
    const ORVASessionRequest wrongType{2, 5, -1, -1};
    EXPECT_EQ(pluginCloseSession(application, &fromCrossbar, &wrongType), -1);
    EXPECT_EQ(appServicePluginDisconnect(application, nullptr, 5), 0);
    EXPECT_EQ(coreServicePluginDisconnect(core, nullptr, 5), 0);
}

TEST_F(Plugins, RegisteringTwiceFailsAndRemovalChecksThePatient) {
    EXPECT_EQ(registerCSApplicationServicePlugin(cs), -1);
    EXPECT_EQ(coreServicePluginRemovePatientAgents(core, INT_MAX), -1);
    EXPECT_EQ(coreServicePluginRemovePatientAgents(core, -1), -1);
    EXPECT_EQ(coreServicePluginRemovePatientAgents(core, 0x00070001), 0);
    const ServiceComponentDescriptor* d = csApplicationServiceDescriptor();
    EXPECT_EQ(d->type, 3);
    EXPECT_EQ(d->sessionType, 3);
    EXPECT_EQ(csCoreServiceDescriptor()->sessionType, 2);
}

// A bare agent in the core plugin's table, published as a started one is (made with new: the
// plugin frees the agents it drops). Its key names `patient` for `peer`.
CSServiceAgent* placeAgent(ORVAService* service, int32_t peer, int32_t connection, int32_t patient) {
    CSPluginAgentKey key{0, peer, connection, patient};
    const int32_t index = addORVAServiceAgent(service, &key);
    if (index < 0) return nullptr;
    auto* agent = new CSServiceAgent();
    agent->index = index;
    agent->serviceType = getORVAServiceId(service);
    agent->service = service;
    agent->connection = connection;
    agent->keyPeer = peer;
    agent->keyPatient = patient;
    const CSServiceAgentSlot slot{agent};
    service->agents.lockTable(&service->agents);
    service->agents.setResourceRecord(&service->agents, index, &slot);
    agent->published = true;
    service->agents.unlockTable(&service->agents);
    return agent;
}

CSServiceAgent* agentInSlot(ORVAService* service, int32_t index) {
    service->agents.lockTable(&service->agents);
    auto* slot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, index));
    CSServiceAgent* agent = slot != nullptr ? slot->agent : nullptr;
    service->agents.unlockTable(&service->agents);
    return agent;
}

constexpr int32_t kPeer = 0x00090000;  // neither this service nor the patients' owner
constexpr int32_t kPatient = 0x00080001;
constexpr int32_t kOtherPatient = 0x00080002;

// A session that ended (its end queued for the housekeeping thread, its key no longer naming the
// patient) still holds its patient's agents: a removal of the patient takes it, and the queued end
// then finds nothing. Also for an agent that was given its patient after it was made (an incoming
// session whose peer mirrors one of our patients).
TEST_F(Plugins, AnAgentWhoseSessionEndedGoesWithItsPatient) {
    const ORVASessionContext fromCrossbar{0, crossbar};
    CSServiceAgent* made = placeAgent(core, kPeer, 11, kPatient);
    CSServiceAgent* incoming = placeAgent(core, kPeer, 12, INT_MAX);
    CSServiceAgent* other = placeAgent(core, kPeer, 13, kOtherPatient);
    ASSERT_TRUE(made != nullptr && incoming != nullptr && other != nullptr);
    ASSERT_EQ(csPluginSetAgentPatient(incoming, kPeer, kPatient), 0);
    const int32_t ended[] = {made->index, incoming->index};
    for (int32_t index : ended) {
        const ORVASessionRequest close{2, index, -1, -1};
        ASSERT_EQ(pluginCloseSession(core, &fromCrossbar, &close), index);
    }
    ASSERT_EQ(g_queued.size(), 2u);
    EXPECT_EQ(coreServicePluginRemovePatientAgents(core, kPatient), 0);
    EXPECT_EQ(countORVAServiceAgents(core), 1);  // the other patient's agent stays
    for (int32_t index : ended) {
        EXPECT_EQ(agentInSlot(core, index), nullptr);
        EXPECT_EQ(coreServicePluginDisconnect(core, nullptr, index), 0);
    }
    EXPECT_EQ(agentInSlot(core, other->index), other);
    EXPECT_EQ(countORVAServiceAgents(core), 1);
}

// An agent taken by another thread (the housekeeping thread ending its session) drops its
// patient's agents as it goes: the patient's removal returns only once that drop is over, while
// the removal of another patient does not wait for it.
TEST_F(Plugins, APatientsRemovalWaitsForTheDropOfItsAgentUnderWay) {
    const ORVASessionContext fromCrossbar{0, crossbar};
    CSServiceAgent* agent = placeAgent(core, kPeer, 11, kPatient);
    ASSERT_NE(agent, nullptr);
    const int32_t index = agent->index;
    agent->holds.store(1);  // a delivery under way: the drop waits for it
    const ORVASessionRequest close{2, index, -1, -1};
    ASSERT_EQ(pluginCloseSession(core, &fromCrossbar, &close), index);
    std::thread housekeeping([this, index] { coreServicePluginDisconnect(core, nullptr, index); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (agentInSlot(core, index) != nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(agentInSlot(core, index), nullptr) << "the drop never began";
    EXPECT_EQ(coreServicePluginRemovePatientAgents(core, kOtherPatient), 0);
    std::atomic<int> removed{1};
    std::atomic<bool> returned{false};
    std::thread removal([&] {
        removed = coreServicePluginRemovePatientAgents(core, kPatient);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "the removal did not wait for the drop under way";
    agent->holds.store(0);
    housekeeping.join();
    removal.join();
    EXPECT_EQ(removed.load(), 0);
    EXPECT_EQ(countORVAServiceAgents(core), 0);
}

// A stop holds its patient's lock while its chain step removes the patient's agents; an agent's
// thread may be waiting for that lock (a peer's give-back), so ending the agent there would wait
// for ever. A thread that defers its drops takes the agent out of its slot and returns without
// waiting for it (the hold stands for that busy thread), and ends it once it stops deferring
// (the stop, after letting the lock go). Another patient's agent stays.
TEST_F(Plugins, AStopHoldingThePatientTakesItsAgentOutAndEndsItOnlyAfterLettingGo) {
    CSServiceAgent* agent = placeAgent(core, kPeer, 11, kPatient);
    CSServiceAgent* other = placeAgent(core, kPeer, 13, kOtherPatient);
    ASSERT_TRUE(agent != nullptr && other != nullptr);
    const int32_t index = agent->index;
    agent->holds.store(1);  // busy: ending it now waits until it is not
    std::atomic<bool> returned{false}, deferred{false}, letGo{false}, ended{false};
    std::atomic<int> removed{1};
    std::thread stop([&] {
        csPluginDeferAgentDrops(kPatient);
        removed = coreServicePluginRemovePatientAgents(core, kPatient);
        deferred = csPluginHasDeferredAgentDrops();
        returned = true;
        while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        csPluginStopDeferringAgentDrops();
        ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!returned.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(returned.load()) << "the removal waited for the busy agent while the stop holds the patient";
    if (returned.load()) {
        EXPECT_EQ(removed.load(), 0);
        EXPECT_TRUE(deferred.load());
        EXPECT_EQ(agentInSlot(core, index), nullptr) << "the agent still gets deliveries";
        EXPECT_FALSE(ended.load());
    }
    agent->holds.store(0);  // the agent's thread got the lock and finished
    letGo = true;
    stop.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(countORVAServiceAgents(core), 1);  // the other patient's agent stays
    EXPECT_EQ(agentInSlot(core, other->index), other);
}

// A full table counts only live sessions. Its 128 slots held, one by a client whose session ended
// (its end queued, not yet done): a new client is not refused at once but waits for that slot, and
// when it does not come back within the wait, the refusal says so. A slot given back during the
// wait (its drop held up by a delivery under way, then let go) goes to the waiting client: it is
// refused only for its own connection, which this crossbar does not have.
TEST_F(Plugins, AFullTableWaitsForTheSlotOfADepartedClient) {
    const ORVASessionContext fromCrossbar{0, crossbar};
    std::vector<CSServiceAgent*> placed;
    for (int32_t i = 0; i < CS_PLUGIN_MAX_AGENTS; ++i) {
        CSServiceAgent* agent = placeAgent(application, -1, 1000 + i, INT_MAX);
        ASSERT_NE(agent, nullptr) << "slot " << i;
        placed.push_back(agent);
    }
    ASSERT_EQ(countORVAServiceAgents(application), CS_PLUGIN_MAX_AGENTS);
    const int32_t departed = placed[17]->index;
    const ORVASessionRequest close{3, departed, -1, -1};
    ASSERT_EQ(pluginCloseSession(application, &fromCrossbar, &close), departed);
    ASSERT_EQ(g_queued.size(), 1u);
    {
        LogCapture log;
        const ORVASessionRequest request{3, -1, 4, 0};
        EXPECT_EQ(pluginOpenSession(application, &fromCrossbar, &request), -1);
        EXPECT_TRUE(log.contains("Application Service refused a session from connection 4: all 128 agents are in use "
                                 "(1 of them by clients that left and were not given back within 5 s)"))
            << "refused at once, as if the departed client's slot were in use";
        EXPECT_FALSE(log.contains("taken by another agent"));
    }
    // The housekeeping thread ends the departed session; a delivery under way holds the drop. The
    // slot may come back at any point of the waiting client's tries (before, between or after its
    // count of the departed), so the round is run many times, the table refilled after each.
    CSServiceAgent* leaving = placed[17];
    int32_t gone = departed;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            leaving = placeAgent(application, -1, 3000 + round, INT_MAX);
            ASSERT_NE(leaving, nullptr);
            ASSERT_EQ(countORVAServiceAgents(application), CS_PLUGIN_MAX_AGENTS);
            gone = leaving->index;
            const ORVASessionRequest leave{3, gone, -1, -1};
            ASSERT_EQ(pluginCloseSession(application, &fromCrossbar, &leave), gone);
        }
        leaving->holds.store(1);
        std::thread housekeeping([this, gone] { appServicePluginDisconnect(application, nullptr, gone); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (agentInSlot(application, gone) != nullptr && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(agentInSlot(application, gone), nullptr) << "the drop never began";
        LogCapture log;
        std::atomic<int> opened{0};
        const int32_t connection = 5 + round;
        std::thread waiting([&] {
            const ORVASessionRequest request{3, -1, connection, 0};
            opened = pluginOpenSession(application, &fromCrossbar, &request);
        });
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        leaving->holds.store(0);
        housekeeping.join();
        waiting.join();
        EXPECT_EQ(opened.load(), -1);
        EXPECT_TRUE(log.contains("Application Service refused a session from connection " + std::to_string(connection) +
                                 " (agent " + std::to_string(gone) + "): its connection is closed or gone"))
            << "the waiting client did not get the slot given back";
        EXPECT_FALSE(log.contains("agents are in use"));
        EXPECT_EQ(countORVAServiceAgents(application), CS_PLUGIN_MAX_AGENTS - 1);
    }
}

// A full table whose last slot another thread gives back and takes again all the time: each new
// client either gets a slot (and is then refused for its connection, which this crossbar does not
// have) or finds the table full; never is a slot given back between its failed try and a later look
// taken for a key held by another agent. Each client comes from a connection of its own, so that
// each refusal is said.
TEST_F(Plugins, AFullTableIsNeverToldAsATakenKeyWhileASlotComesAndGoes) {
    const ORVASessionContext fromCrossbar{0, crossbar};
    for (int32_t i = 0; i + 1 < CS_PLUGIN_MAX_AGENTS; ++i) ASSERT_NE(placeAgent(application, -1, 1000 + i, INT_MAX), nullptr);
    std::atomic<bool> cycling{true};
    std::thread cycler([&] {
        while (cycling.load()) {
            CSServiceAgent* agent = placeAgent(application, -1, 5000, INT_MAX);
            if (agent == nullptr) continue;
            const int32_t index = agent->index;
            application->agents.lockTable(&application->agents);
            const CSServiceAgentSlot empty{nullptr};
            application->agents.setResourceRecord(&application->agents, index, &empty);
            removeORVAServiceAgent(application, index);
            application->agents.unlockTable(&application->agents);
            delete agent;
        }
    });
    LogCapture log;
    constexpr int kClients = 200;
    for (int i = 0; i < kClients; ++i) {
        const ORVASessionRequest request{3, -1, 100000 + i, 0};
        EXPECT_EQ(pluginOpenSession(application, &fromCrossbar, &request), -1);
    }
    cycling = false;
    cycler.join();
    EXPECT_EQ(log.count("is taken by another agent"), 0);
    EXPECT_EQ(log.count("its connection is closed or gone") + log.count("agents are in use"), kClients);
}

// Two sessions can be keyed alike only by one connection asked twice (the crossbar gives each
// live connection its own number): the refusal names the agent that holds the key. A full table
// is never told as a taken key.
TEST_F(Plugins, AKeyHeldByAnotherAgentIsRefusedNamingThatAgent) {
    const ORVASessionContext fromCrossbar{0, crossbar};
    CSServiceAgent* holder = placeAgent(application, -1, 7, INT_MAX);
    ASSERT_NE(holder, nullptr);
    LogCapture log;
    const ORVASessionRequest again{3, -1, 7, -1};
    EXPECT_EQ(pluginOpenSession(application, &fromCrossbar, &again), -1);
    EXPECT_TRUE(log.contains("Application Service refused a session from connection 7: its key (peer 0xFFFFFFFF, "
                             "connection 7) is taken by another agent (agent " +
                             std::to_string(holder->index) + ")"));
    EXPECT_EQ(countORVAServiceAgents(application), 1);
}


// The session's opener (the crossbar's request thread) marks the connection as the session's only
// once the plugin's connect has returned. On a loaded machine that thread may come to it late:
// its client has closed meanwhile, and the housekeeping thread is already stopping the agent. The
// stop lets go of the connection and closes it; a mark that came between the two made the
// connection a session's again, so the close was taken for a session's close (its result, the
// agent's index, taken as the stop's failure: the session's normal end said as a WARNING) and the
// connection record was never removed. Here the stop is held right after letting go (a reader
// still in the agent's channel, which the stop waits to leave) while the opener marks it.
namespace late_mark {
std::shared_ptr<ORVADataXBarConnection> g_record;
std::thread g_housekeeping;
std::atomic<int> g_dropped{INT_MIN};
bool g_stopLetGo = false;

// The plugin's own connect; then, before the opener goes on, the client leaves and the
// housekeeping thread ends its session until the stop has let go of the connection.
int connectThenLeave(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue, int32_t connection) {
    const int32_t index = appServicePluginConnect(service, crossbar, peerValue, connection);
    if (index < 0) return index;
    CSServiceAgent* agent = agentInSlot(service, index);
    if (agent == nullptr || agent->phy == nullptr) return index;
    if (closeORVADataXBarConnection(getORVADataXBarFlowControl(crossbar), connection) != index) return index;
    g_housekeeping = std::thread([service, index] { g_dropped = appServicePluginDisconnect(service, nullptr, index); });
    // The stop waits for the reader to leave the channel it let go of, interrupting it meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (agent->phy->interrupts.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_stopLetGo = agent->phy->interrupts.load() != 0;
    return index;
}
}  // namespace late_mark

TEST_F(Plugins, AnOpenersLateMarkNeverMakesAnEndingSessionsConnectionASessionsAgain) {
    using namespace late_mark;
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(crossbar);
    // Slot 0 taken, so that the session's index is not 0 (an index OR-ed into a result).
    ASSERT_NE(placeAgent(application, -1, 900, INT_MAX), nullptr);
    const int32_t connection = createORVADataXBarConnection(flow, 0x00010021, -1, -1);
    ASSERT_GE(connection, 0);
    g_record = flow->connections[static_cast<size_t>(connection)];
    g_record->fetching.fetch_add(1);  // a reader in the owner's channel: holds the stop after letting go
    g_components[3].connect = connectThenLeave;
    LogCapture log;
    const int32_t handle = openORVADataXBarSession(crossbar, 3, connection);
    ASSERT_TRUE(g_stopLetGo) << "the stop never let go of the connection";
    g_record->fetching.fetch_sub(1);
    g_housekeeping.join();
    ASSERT_GE(handle, 0);
    const int32_t index = getORVASessionAgentIndex(handle);
    EXPECT_NE(index, 0);
    EXPECT_EQ(g_dropped.load(), 0) << "the session's end was taken for a failed removal";
    EXPECT_EQ(log.count("remove agent"), 0) << "the session's normal end said as a WARNING";
    EXPECT_EQ(getORVADataXBarConnectionFramed(flow, connection), -1) << "the ended session's connection stays";
    EXPECT_EQ(agentInSlot(application, index), nullptr);
    EXPECT_EQ(countORVAServiceAgents(application), 1);  // the placed one
    g_record.reset();
}

}  // namespace
