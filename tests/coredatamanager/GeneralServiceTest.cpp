// The general service without a network: creation and start refusals, messages handed in by the
// engines (scenario list and events, the simulator's shutdown), the info desk's rule for
// application commands, the agent event queue, relay and broadcast, sessions and services.
#include "GeneralServiceFake.h"
#include "LogCapture.h"
#include "ORVAApplicationProtocol.h"
#include "ScenarioProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

using namespace gsfake;

namespace {

// A host-order message of protocol `id`, class `category`, code, with payload words.
std::vector<uint8_t> message(uint8_t id, uint8_t category, uint16_t code, const std::vector<int32_t>& words) {
    std::vector<uint8_t> m(12 + 4 * words.size());
    m[0] = id;
    m[1] = category;
    const uint16_t none = 0x7FFF;
    std::memcpy(&m[2], &none, 2);
    const uint32_t length = static_cast<uint32_t>(m.size());
    std::memcpy(&m[4], &length, 4);
    m[8] = 0;
    m[9] = 127;
    std::memcpy(&m[10], &code, 2);
    if (!words.empty()) std::memcpy(&m[12], words.data(), 4 * words.size());
    return m;
}

int dispatch(FakeCore& core, std::vector<uint8_t>& bytes, AddressBlock* address = nullptr, int mode = 2) {
    XServiceMessage m{};
    m.message = ORVADataXBarMessage{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())};
    resetXServiceAddress(&m.address);
    if (address != nullptr) m.address = *address;
    const int r = cdgsDispatchMessage(&core.gs, mode, &m);
    bytes.resize(static_cast<size_t>(m.message.length));
    return r;
}

std::atomic<int> g_listServed{0};
std::atomic<int> g_startServed{0};
int listHandler(MessageEntry*, void*, ORVADataXBarMessage* m) {
    ++g_listServed;
    m->length = 0;
    return 0;
}
int startHandler(MessageEntry*, void*, ORVADataXBarMessage* m) {
    ++g_startServed;
    m->length = 0;
    return 0;
}

TEST(GeneralServiceLife, CreateNameStartRefusalsAndDestroy) {
    FakeCore withoutGroup;
    ASSERT_TRUE(withoutGroup.create(2, false, 0));
    EXPECT_EQ(withoutGroup.gs.endpoints[0].kind, -1);
    EXPECT_EQ(withoutGroup.gs.endpoints[1].kind, 1);
    EXPECT_EQ(withoutGroup.gs.endpoints[2].kind, -1);
    EXPECT_EQ(cdgsStart(&withoutGroup.gs), -1);  // no group endpoint: nothing useful would run
    EXPECT_EQ(cdgsServiceThread(&withoutGroup.gs, 0), 0);  // returns at once
    FakeCore noCrossbar;
    ASSERT_TRUE(noCrossbar.create(0x7FFF, false));
    EXPECT_STREQ(noCrossbar.gs.name, "CoreService_7FFF0000");
    EXPECT_EQ(cdgsStart(&noCrossbar.gs), -1);
    EXPECT_EQ(cdgsDestroy(&noCrossbar.gs), 0);
    EXPECT_EQ(cdgsDestroy(&noCrossbar.gs), -1);  // once
}

TEST(GeneralServiceInfoDesk, ServesReadsToAnyoneAndChangesOnlyWithTheSetting) {
    ApplicationProtocolHandlers handlers{};
    handlers.GetPatientList = listHandler;
    handlers.start_patient = startHandler;
    appProtoRegisterHandlers(&handlers);
    LogCapture log;
    FakeCore core;
    ASSERT_TRUE(core.create(2, false));
    ORVASocketAddress from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0A000005);
    from.sin_port = htons(40000);

    auto fromNetwork = [&](uint8_t category, uint16_t code, std::vector<int32_t> words) {
        std::vector<uint8_t> m = message(1, category, code, words);
        // As it arrives: headers in network order for mode 2 (first word reversed).
        protocolAgentHeaderToNetwork(&core.gs.topAgent, m.data(), static_cast<int32_t>(m.size()), 2);
        return cdgsReceiveGroupMessage(&core.gs, 2, m.data(), static_cast<int32_t>(m.size()), &from);
    };
    g_listServed = g_startServed = 0;
    EXPECT_EQ(fromNetwork(1, 1, {}), 0);
    EXPECT_EQ(g_listServed.load(), 1);
    EXPECT_TRUE(log.contains("Info desk serves GetPatientList from 10.0.0.5:40000"));
    EXPECT_EQ(fromNetwork(2, 3, {0x20001}), -1);
    EXPECT_EQ(fromNetwork(2, 3, {0x20001}), -1);
    EXPECT_EQ(g_startServed.load(), 0);
    EXPECT_EQ(log.count("Info desk refuses start_patient"), 1);  // logged once, then traced

    // The same command handed in by an engine is not the info desk's business.
    std::vector<uint8_t> inProcess = message(1, 2, 3, {0x20001});
    EXPECT_EQ(dispatch(core, inProcess), 0);
    EXPECT_EQ(g_startServed.load(), 1);

    core.gs.infoDeskServesChanges = 1;
    EXPECT_EQ(fromNetwork(2, 3, {0x20001}), 0);
    EXPECT_EQ(g_startServed.load(), 2);
    EXPECT_TRUE(log.contains("Info desk serves start_patient from 10.0.0.5:40000"));
    appProtoRegisterHandlers(nullptr);
}

TEST(GeneralServiceEngines, ScenarioListAndEventsAndShutdown) {
    LogCapture log;
    FakeCore core;
    ASSERT_TRUE(core.create(2, false));
    core.gateways = {CDGS_GATEWAY_SCENARIO};

    // The scenario engine's list reply replaces the local scenario list.
    std::vector<int32_t> words = {2};
    for (int32_t ref : {0x20001, 0x20002}) {
        std::vector<int32_t> element(36, 0);
        element[0] = ref;
        element[1] = 5;
        element[2] = 6;
        element[3] = 7;
        std::memcpy(&element[4], "Scenario", 9);
        words.insert(words.end(), element.begin(), element.end());
    }
    std::vector<uint8_t> list = message(3, 1, 257, words);
    dispatch(core, list);
    ORVAInformationList* scenarios = cdgsLocalList(&core.gs, 5);
    ASSERT_EQ(infoListCount(scenarios), 2);
    auto* s = static_cast<ScenarioInfoEntry*>(infoListGetAt(scenarios, 1));
    EXPECT_EQ(s->head.id, 0x20002);
    EXPECT_EQ(s->word1, 5);
    EXPECT_EQ(s->word2, 6);
    EXPECT_EQ(s->word3, 7);
    EXPECT_STREQ(s->name, "Scenario");

    // A stop event about another core service's scenario: nothing requested, length 0.
    std::vector<uint8_t> other = message(3, 4, 261, {0x30001, 1});
    EXPECT_EQ(dispatch(core, other), 0);
    EXPECT_TRUE(other.empty());
    EXPECT_TRUE(core.sent[CDGS_GATEWAY_SCENARIO].empty());
    // About ours: the list is requested again, addressed {0, -1, -1, 0, -1, -1}.
    std::vector<uint8_t> ours = message(3, 4, 10, {0x20001, 1});
    dispatch(core, ours);
    ASSERT_EQ(core.sent[CDGS_GATEWAY_SCENARIO].size(), 1u);
    EXPECT_EQ(core.sent[CDGS_GATEWAY_SCENARIO][0].address.word[0], 0u);
    EXPECT_EQ(core.sent[CDGS_GATEWAY_SCENARIO][0].address.word[1], 0xFFFFFFFFu);
    EXPECT_EQ(core.sent[CDGS_GATEWAY_SCENARIO][0].address.word[3], 0u);

    // An open event for a request waiting in a reply slot wakes it.
    const int32_t slot = cdgsAllocReplySlot(&core.gs, 0, -1);
    ASSERT_GE(slot, 0);
    AddressBlock address;
    resetXServiceAddress(&address);
    address.word[3] = 1;
    address.word[5] = static_cast<uint32_t>(slot);
    std::vector<uint8_t> open = message(3, 4, 2, {9, 44, 0x20003, 0x20001, 1});
    dispatch(core, open, &address);
    EXPECT_EQ(cdgsWaitReplySlot(&core.gs, 1, slot), 0);
    XServiceMessage reply{};
    std::vector<uint8_t> room(PROTOCOL_MESSAGE_BUFFER_SIZE);
    reply.message = ORVADataXBarMessage{nullptr, room.data(), static_cast<int32_t>(room.size())};
    EXPECT_EQ(cdgsReadReplySlot(&core.gs, 1, slot, &reply), 20);
    int32_t ref;
    std::memcpy(&ref, reply.message.data + 8, 4);
    EXPECT_EQ(ref, 0x20003);
    EXPECT_EQ(cdgsReleaseReplySlot(&core.gs, 1, slot), 0);
    EXPECT_EQ(core.sent[CDGS_GATEWAY_SCENARIO].size(), 2u);

    // The simulator's shutdown event stops every patient, then says so once.
    core.patients = {0x20001, 0x20002};
    std::vector<uint8_t> shutdown = message(4, 3, 27, {0, 0, 1});
    dispatch(core, shutdown);
    EXPECT_EQ(core.stopped, core.patients);
    EXPECT_EQ(log.count("System shutting down..."), 1);
}

// A service with agent records of one word each, and its agents.
struct TestService {
    ORVAService service{};
    static int compare(const void* a, const void* b) {
        int32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    static int open(ORVAService*, const ORVASessionContext*, const ORVASessionRequest* r) { return r->agentIndex; }
    static int close(ORVAService*, const ORVASessionContext*, const ORVASessionRequest* r) {
        closed.push_back(r->agentIndex);
        return 0;
    }
    static inline std::vector<int32_t> closed;
    explicit TestService(int32_t type, const char* name) {
        ServiceDescriptor d{};
        d.serviceId = type;
        std::snprintf(d.name, sizeof d.name, "%s", name);
        d.maxAgents = 8;
        d.agentRecordSize = 4;
        d.agentKeySize = 8;
        d.compare = compare;
        initORVAService(&service, &d);
        service.openSession = open;
        service.closeSession = close;
    }
    ~TestService() { releaseORVAService(&service, nullptr); }
    int32_t addAgent(int32_t key) {
        int32_t k[2] = {0, key};
        return addORVAServiceAgent(&service, k);
    }
};

std::vector<std::pair<int32_t, int32_t>> g_ended;
int agentEnded(ORVAService*, int32_t, int32_t index) {
    g_ended.push_back({0, index});
    return 0;
}
ORVAService* startPlugin(ORVACoreDataGeneralService*, ORVAService* storage, void*) { return storage; }
int releasePlugin(ORVAService*) { return 0; }
int acceptAgent(ORVAService*, ORVADataXBarContext*, void*, int32_t) { return 0; }

TEST(GeneralServiceAgents, ServicesSessionsEventsRelayAndDrop) {
    FakeCore core;
    ASSERT_TRUE(core.create(2, false));
    TestService app(3, "CS Application Service");
    TestService engine(16, "Scenario Engine");
    core.services[3] = &app.service;

    // A service registers with its list entry; unregistering removes both.
    EXPECT_EQ(cdgsRegisterService(&core.gs, 16, &engine.service), 16);
    ServiceInfoEntry key{};
    key.head = InfoEntryHead{0, 0x20000, 0x20000, 16};
    auto* entry = static_cast<ServiceInfoEntry*>(infoListGetByKey(cdgsLocalList(&core.gs, 4), &key));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "Scenario Engine");
    // Sessions: the handle carries the service and the session id; ids above 32767 are refused
    // (and the provider's session closed again).
    const ORVASessionContext context{0, nullptr};
    ORVASessionRequest request{16, 5, -1, -1};
    EXPECT_EQ(cdgsOpenServiceSession(&core.gs, 16, &context, &request), (16 << 24) | 5);
    request.agentIndex = 40000;
    EXPECT_EQ(cdgsOpenServiceSession(&core.gs, 16, &context, &request), -1);
    EXPECT_EQ(TestService::closed, (std::vector<int32_t>{40000}));
    EXPECT_EQ(cdgsOpenServiceSession(&core.gs, 17, &context, &request), -1);  // not registered
    EXPECT_EQ(cdgsUnregisterService(&core.gs, 16), 0);
    EXPECT_EQ(infoListGetByKey(cdgsLocalList(&core.gs, 4), &key), nullptr);

    // The application plugin as a component: its agents' ends are handled in arrival order,
    // and a burst beyond the queue's 128 slots loses none.
    ComponentRecord plugin{3, &app.service, 3, acceptAgent, agentEnded, startPlugin, releasePlugin, 0};
    EXPECT_EQ(cdgsRegisterComponent(&core.gs, &plugin), 3);
    EXPECT_EQ(cdgsRegisterComponent(&core.gs, &plugin), -1);  // once per type
    EXPECT_EQ(cdgsStartComponents(&core.gs, &core), 0);
    EXPECT_EQ(generalServiceFindServiceSlot(&core.gs, 3)->started, 1);
    g_ended.clear();
    for (int32_t i = 0; i < 200; ++i) EXPECT_EQ(cdgsQueueAgentEvent(&core.gs, 3, i), 0);
    EXPECT_EQ(cdgsDrainAgentEvents(&core.gs), 0);
    ASSERT_EQ(g_ended.size(), 200u);
    for (int32_t i = 0; i < 200; ++i) EXPECT_EQ(g_ended[static_cast<size_t>(i)].second, i);
    EXPECT_TRUE(core.called("broadcast " + std::to_string((3u << 24) | 199u)));

    // Broadcast: no agent gives 0; with agents 0, 1, 2 and agent 0 gone, 1 and 2 both get it.
    std::vector<uint8_t> bytes = {1, 2, 3, 4};
    XServiceMessage m{};
    m.message = ORVADataXBarMessage{nullptr, bytes.data(), 4};
    EXPECT_EQ(cdgsRelayMessage(&core.gs, (3 << 24) | 0x7FFF, 0, &m), 0);
    EXPECT_TRUE(core.relayed.empty());
    ASSERT_EQ(app.addAgent(10), 0);
    ASSERT_EQ(app.addAgent(11), 1);
    ASSERT_EQ(app.addAgent(12), 2);
    ASSERT_EQ(removeORVAServiceAgent(&app.service, 0), 0);
    EXPECT_EQ(cdgsRelayMessage(&core.gs, (3 << 24) | 0x7FFF, 2, &m), 0);
    EXPECT_EQ(core.relayed, (std::vector<std::pair<int32_t, int32_t>>{{(3 << 24) | 1, 2}, {(3 << 24) | 2, 2}}));
    EXPECT_EQ(cdgsRelayMessage(&core.gs, (3 << 24) | 0, 0, &m), -1);  // the ended agent

    // Dropping a patient everywhere without a component service still runs the plugins and the
    // gateways; one agent of type 2 has nothing to drop.
    EXPECT_EQ(cdgsDropPatientAgents(&core.gs, -1, 0x20001), 0);
    EXPECT_TRUE(core.called("dropService 3 131073"));
    EXPECT_TRUE(core.called("dropService 2 131073"));
    EXPECT_FALSE(core.called("dropService 22 131073"));
    EXPECT_TRUE(core.called("dropGateways 131073"));
    EXPECT_EQ(cdgsDropPatientAgents(&core.gs, (3 << 24) | 1, 0x20001), 0);
    EXPECT_TRUE(core.called("dropAgent " + std::to_string((3 << 24) | 1) + " 131073"));
    EXPECT_EQ(cdgsDropPatientAgents(&core.gs, -1, 0x7FFFFFFF), -1);
}

}  // namespace
