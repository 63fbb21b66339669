// Look-ups on the general service through the core service: the patient data controller behind
// an agent address, peers and information records (copies).
#include "ORVACoreServiceLookups.h"

#include "ORVACSCompService.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreService.h"
#include "ORVACoreServicePlugins.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace orva_core_service_lookups_test {

namespace {

struct FakeGeneralService {
    std::map<int32_t, ORVAService*> services;
    int hasPatients = 0;
};
// Valid because create hands out the address of World::gs under this pointer type.
FakeGeneralService* fake(ORVACoreDataGeneralService* gs) { return reinterpret_cast<FakeGeneralService*>(gs); }

// A patient-data agent of the core data manager (component and gateway patient agents).
struct FakePatientDataAgent {
    int32_t patientId;
    // Its content does not matter. The address serves as the agent's controller, so each agent
    // yields a different pointer to compare.
    int controller = 0;
};
// What the application and core patient data agents hand out.
struct KindControllers {
    int core = 0;
    std::map<int32_t, int> perPatient;  // the application's patient agents
};

// What the fakes hand out and what they were asked. Tests compare addresses inside it, so it has
// to outlive the look-ups.
struct World {
    FakeGeneralService gs;
    std::vector<FakePatientDataAgent*> agents;
    // Keyed by the agent's address. Elements of a std::map do not move when others are added, so
    // pointers into it stay valid while later look-ups insert entries.
    std::map<const CSServiceAgent*, KindControllers> kinds;
    int davoz = 0;
    const void* davozRecord = nullptr;
    int32_t davozAddress = -1;
    std::vector<CoreServicePeerKey> peerKeys;
    // Shared by the patient and simulator look-ups, so one list shows the order of both and any id
    // that was held back.
    std::vector<int32_t> recordIds;
    std::string nameAsked;
};
World* g_world = nullptr;

ORVACoreDataGeneralService* create(ORVACoreService*, const CoreServiceInitRecord*) {
    return reinterpret_cast<ORVACoreDataGeneralService*>(&g_world->gs);
}
int32_t getId(ORVACoreDataGeneralService*) { return 0x00050000; }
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
// Fills the record even for an unknown patient; only the return value tells whether the patient
// exists, which is true for 0x00050001 and 0x00050002.
int findPatient(ORVACoreService*, int32_t patientId, CompServiceAttachRecord* r) {
    r->summary = 1;
    r->patient = &g_world->gs;
    return patientId == 0x00050001 || patientId == 0x00050002 ? 0 : -1;
}
// The release call is a no-op in this fixture, so the world keeps each agent and TearDown deletes
// it. The newest agent is at the back of the list.
FakePatientDataAgent* newAgent(int32_t patientId) {
    auto* a = new FakePatientDataAgent{patientId};
    g_world->agents.push_back(a);
    return a;
}
// Component and gateway agents share one fake type, which allows patientDataController to serve
// both.
void* createCompAgent(ORVACoreService*, const CompServiceAttachRecord* r) { return newAgent(r->patientId); }
void* createGatewayAgent(ORVACoreService*, const GatewayPatientAgentRecord* r) { return newAgent(r->patientId); }
int noOp(void*) { return 0; }
void* patientDataController(void* agent) { return &static_cast<FakePatientDataAgent*>(agent)->controller; }
// Creates the entry on first use, so the table of expected pointers and the look-up itself get the
// same address whichever comes first.
void* coreController(ORVACoreService*, CSServiceAgent* agent) { return &g_world->kinds[agent].core; }
// Searches with find instead of the index operator, because a patient the agent does not follow
// must give nullptr and not a fresh entry.
void* applicationController(ORVACoreService*, CSServiceAgent* agent, int32_t patientId) {
    auto& perPatient = g_world->kinds[agent].perPatient;
    auto it = perPatient.find(patientId);
    return it == perPatient.end() ? nullptr : &it->second;
}
// Keeps its arguments so the test can check which record and which address the core service passed
// on.
void* davozController(ORVACoreService*, void* record, int32_t address) {
    g_world->davozRecord = record;
    g_world->davozAddress = address;
    return &g_world->davoz;
}

// Orders keys by their second word only. Comparing instead of subtracting avoids overflow for
// distant values, and memcpy avoids assuming that the records are aligned.
int compareWord1(const void* a, const void* b) {
    int32_t x[2], y[2];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return x[1] < y[1] ? -1 : (x[1] > y[1] ? 1 : 0);
}

// A service of one of the plugin kinds, with plain agent records at slots 0 and 1.
struct PlainService {
    ORVAService service{};
    // Set only after initORVAService has succeeded. The assertion leaves init early on failure,
    // and the destructor must not release a service that was never set up.
    bool ready = false;
    void init(int32_t type, int32_t recordSize) {
        ServiceDescriptor d{};
        d.serviceId = type;
        d.typeWord = -1;
        d.maxAgents = 8;
        d.agentRecordSize = recordSize;
        // Two int32_t words, the size of the keys added below and of what compareWord1 reads.
        d.agentKeySize = 8;
        d.compare = compareWord1;
        ASSERT_EQ(initORVAService(&service, &d), 0);
        ready = true;
        for (int32_t i = 0; i < 2; ++i) {
            // The keys {0, 100} and {0, 101} differ in the word that is compared, so they count as
            // two agents and land in slots 0 and 1.
            int32_t key[2] = {0, 100 + i};
            ASSERT_EQ(addORVAServiceAgent(&service, key), i);
        }
    }
    ~PlainService() {
        if (ready) releaseORVAService(&service, nullptr);
    }
};

// Calls the gateway's session function directly, without the general service, so the result is a
// bare slot. The caller has to add the kind in the top byte to get an address.
int32_t gatewaySessionFor(CoreServiceGateway* g, int32_t patientId) {
    GatewaySessionRequest request{g->kind, -1, patientId, 16, nullptr, nullptr, nullptr};
    const ORVASessionContext context{4, nullptr};
    return gatewayOpenSession(&g->service, &context, reinterpret_cast<const ORVASessionRequest*>(&request));
}

class Lookups : public ::testing::Test {
protected:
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
        n.findPatient = findPatient;
        n.createPatientDataAgent = createCompAgent;
        n.createGatewayPatientAgent = createGatewayAgent;
        n.startPatientDataAgent = noOp;
        n.stopPatientDataAgent = noOp;
        n.releasePatientDataAgent = noOp;
        n.patientDataAgentController = patientDataController;
        n.coreAgentController = coreController;
        n.applicationAgentController = applicationController;
        n.davozAgentController = davozController;
        // Kept so that a test can change the calls in cs and put the full set back before
        // TearDown.
        neighbours = n;
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
    }
    // The component service goes before the core service it belongs to. The call is made after
    // every test, including one that never registered that service. The agents are deleted last,
    // when nothing can reach them through a service.
    void TearDown() override {
        compServiceReleaseService(cs);
        EXPECT_EQ(coreServiceRelease(cs), 0);
        coreServiceDelete(cs);
        for (FakePatientDataAgent* a : world.agents) delete a;
        g_world = nullptr;
    }

    World world;
    CoreServiceNeighbours neighbours{};
    ORVACoreService* cs = nullptr;
};

TEST_F(Lookups, ControllerByAgentType) {
    // Services 2 and 3 hold service agents, 18 some service, 20 the hardware link's records.
    PlainService core, application, other, davoz;
    core.init(2, sizeof(CSServiceAgentSlot));
    application.init(3, sizeof(CSServiceAgentSlot));
    other.init(18, sizeof(CSServiceAgentSlot));
    davoz.init(20, 16);
    CSServiceAgent coreAgent, appAgent;
    coreAgent.published = appAgent.published = true;  // started agents: found by address
    const CSServiceAgentSlot coreSlot{&coreAgent}, appSlot{&appAgent};
    // Slot 1 gets the agent and slot 0 none, which provides the empty-slot case further down.
    core.service.agents.setResourceRecord(&core.service.agents, 1, &coreSlot);
    application.service.agents.setResourceRecord(&application.service.agents, 0, &appSlot);
    // Service 18 gets a record with a valid agent, so a nullptr for it must come from its type and
    // not from an empty slot.
    other.service.agents.setResourceRecord(&other.service.agents, 0, &coreSlot);
    // Puts the services straight into the fake table. They are local to this test, so they have to
    // be taken out again before it ends.
    for (PlainService* s : {&core, &application, &other, &davoz}) world.gs.services[s->service.serviceId] = &s->service;
    // The presence of the key is what counts: this agent follows 0x00050001 and nobody else, and
    // the 7 is never checked.
    world.kinds[&appAgent].perPatient[0x00050001] = 7;

    // Service 22: a component agent following patient 0x00050001.
    ASSERT_EQ(registerCompServicePlugin(cs), 0);
    ORVAService* comp = compServiceGetService(cs);
    // An open without a request attaches nobody and answers 0. The attach that follows returns the
    // agent's address, 22 << 24, which is slot 0.
    ASSERT_EQ(compServiceOpen(comp, 5, nullptr), 0);
    const CompServiceRequest attach{0, 22 << 24, 0x00050001, nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(compServiceOpen(comp, 5, &attach), 22 << 24);
    // Has to be read before the gateway session below adds its own agent to the back of the list.
    FakePatientDataAgent* compPatient = world.agents.back();

    // Gateway kind 17: a session for patient 0x00050002.
    ComponentGatewayRecord r{};
    r.kind = 17;
    r.protocolId = 4;
    std::snprintf(r.name, sizeof r.name, "Simulation Engine");
    ASSERT_EQ(coreServiceAddGateway(cs, &r), 17 << 24);
    const int32_t gatewaySlot = gatewaySessionFor(coreServiceGetSimulationGateway(cs), 0x00050002);
    // Slot 0 is the gateway's own agent, which has no patient controller and is tested as a
    // separate case.
    ASSERT_GT(gatewaySlot, 0);
    FakePatientDataAgent* gatewayPatient = world.agents.back();

    struct Case {
        const char* what;
        int32_t address, patient;
        void* expected;
    };
    // An address holds the service type in the top byte and the slot in the low 16 bits.
    // 0x02AB0001 therefore means type 2, slot 1, the same agent as 0x02000001.
    const Case cases[] = {
        {"core-service agent", (2 << 24) | 1, INT_MAX, &world.kinds[&coreAgent].core},
        {"core-service agent, bits 16-23 ignored", (2 << 24) | 0x00AB0001, 5, &world.kinds[&coreAgent].core},
        {"empty slot of service 2", (2 << 24) | 0, 5, nullptr},
        {"slot beyond service 2", (2 << 24) | 0x7FFF, 5, nullptr},
        {"application with the patient", 3 << 24, 0x00050001, &world.kinds[&appAgent].perPatient[0x00050001]},
        {"application without the patient", 3 << 24, 0x00050002, nullptr},
        {"type 18", 18 << 24, 0x00050001, nullptr},
        {"hardware link agent", (20 << 24) | 1, 0, &world.davoz},
        {"hardware link, no record", (20 << 24) | 5, 0, nullptr},
        {"component agent with the patient", 22 << 24, 0x00050001, &compPatient->controller},
        {"component agent without the patient", 22 << 24, 0x00050002, nullptr},
        {"component agent that does not exist", (22 << 24) | 3, 0x00050001, nullptr},
        {"gateway patient agent", (17 << 24) | gatewaySlot, 0, &gatewayPatient->controller},
        {"gateway's own agent", 17 << 24, 0, nullptr},
        {"kind without gateway", 40 << 24, 0, nullptr},
        {"negative address", -1, 0, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(findAgentProtocolAgent(cs, c.address, c.patient), c.expected) << c.what;
    // The case with slot 5 ran after the one with slot 1. Since the values still belong to slot 1,
    // the controller call was not made for the missing record.
    EXPECT_EQ(world.davozRecord, getORVAServiceEntryAt(&davoz.service, 1));
    EXPECT_EQ(world.davozAddress, (20 << 24) | 1);

    // Without the controller calls nothing is found.
    CoreServiceNeighbours bare = neighbours;
    bare.coreAgentController = nullptr;
    bare.patientDataAgentController = nullptr;
    // Replaces the calls directly in the core service while the services and sessions stay as they
    // are, so a nullptr can only come from the missing calls.
    cs->neighbours = bare;
    EXPECT_EQ(findAgentProtocolAgent(cs, (2 << 24) | 1, 0), nullptr);
    EXPECT_EQ(findAgentProtocolAgent(cs, 22 << 24, 0x00050001), nullptr);
    cs->neighbours = neighbours;
    // The four services are destroyed when this test returns, and TearDown still uses the table,
    // so their entries must go first.
    for (PlainService* s : {&core, &application, &other, &davoz}) world.gs.services.erase(s->service.serviceId);
}

// The record look-ups of the general service's tables, answered with copies.
int findPeer(ORVACoreDataGeneralService*, const CoreServicePeerKey* key, CoreServicePeerRecord* out) {
    // Recorded before the key is judged, so failed look-ups show up as well as successful ones.
    g_world->peerKeys.push_back(*key);
    if (key->nodeAddress != 0x00070000) return -1;
    *out = CoreServicePeerRecord{key->nodeAddress, key->nodeId, 7, "CoreService_70000", 8};
    return 0;
}
int findPatientRecord(ORVACoreDataGeneralService*, int32_t id, CoreServicePatientRecord* out) {
    g_world->recordIds.push_back(id);
    if (id != 0x00070001) return -1;
    *out = CoreServicePatientRecord{id, 1, 0x00070001, "Remote patient", 5, 1.0f};
    return 0;
}
int findSimulatorRecord(ORVACoreDataGeneralService*, int32_t id, CoreServiceSimulatorRecord* out) {
    g_world->recordIds.push_back(id);
    if (id != 0x00050020) return -1;
    *out = CoreServiceSimulatorRecord{id, "New ORVA Simulator 20000", 17, 0x00050001, 0.0f};
    return 0;
}
// Compares the whole name, and nameAsked reveals whether the request got this far at all.
int findSimulatorByName(ORVACoreDataGeneralService*, const char* name, CoreServiceSimulatorRecord* out) {
    g_world->nameAsked = name;
    if (std::strcmp(name, "New ORVA Simulator 20000") != 0) return -1;
    *out = CoreServiceSimulatorRecord{0x00050020, "New ORVA Simulator 20000", 17, 0x00050001, 0.0f};
    return 0;
}
bool hasPatients(ORVACoreDataGeneralService* gs) { return fake(gs)->hasPatients != 0; }

TEST_F(Lookups, RecordsComeBackAsCopies) {
    CoreServicePeerRecord peer{};
    CoreServicePatientRecord patient{};
    CoreServiceSimulatorRecord simulator{};
    // Without the general service's calls every look-up fails.
    EXPECT_EQ(findPeerCoreService(cs, {0x00070000, 0x00070000}, &peer), -1);
    EXPECT_EQ(findObjectRecordById(cs, 0x00070001, &patient), -1);
    EXPECT_EQ(findObjectRecordById2(cs, 0x00050020, &simulator), -1);
    EXPECT_EQ(findObjectRecordByName(cs, 0, "New ORVA Simulator 20000", &simulator), -1);
    EXPECT_FALSE(generalServiceHasPatients(cs));

    // Starts from the fixture's set so that the calls TearDown needs remain in place next to the
    // added ones.
    CoreServiceNeighbours n = neighbours;
    n.findPeerCoreService = findPeer;
    n.findPatientRecord = findPatientRecord;
    n.findSimulatorRecord = findSimulatorRecord;
    n.findSimulatorRecordByName = findSimulatorByName;
    n.hasPatients = hasPatients;
    cs->neighbours = n;

    EXPECT_EQ(findPeerCoreService(cs, {0x00070000, 0x00070000}, &peer), 0);
    EXPECT_EQ(peer.nodeAddress, 0x00070000);
    EXPECT_STREQ(peer.name, "CoreService_70000");
    EXPECT_EQ(findPeerCoreService(cs, {0x00090000, 0x00090000}, &peer), -1);
    EXPECT_EQ(findPeerCoreService(cs, {0x00070000, 0x00070000}, nullptr), -1);
    // Three look-ups were made but only two keys arrived: the one without an output record was
    // refused before the general service was asked.
    ASSERT_EQ(world.peerKeys.size(), 2u);
    EXPECT_EQ(world.peerKeys[1].nodeId, 0x00090000);

    EXPECT_EQ(findObjectRecordById(cs, 0x00070001, &patient), 0);
    EXPECT_STREQ(patient.name, "Remote patient");
    EXPECT_EQ(findObjectRecordById(cs, 0x00070002, &patient), -1);
    EXPECT_EQ(findObjectRecordById(cs, INT_MAX, &patient), -1);
    EXPECT_EQ(findObjectRecordById2(cs, 0x00050020, &simulator), 0);
    EXPECT_EQ(simulator.status, 17);
    EXPECT_EQ(findObjectRecordById2(cs, INT_MAX, &simulator), -1);
    EXPECT_EQ(world.recordIds, (std::vector<int32_t>{0x00070001, 0x00070002, 0x00050020})) << "INT_MAX never asked";

    // Cleared because the look-up by id already filled it with the same simulator; otherwise the
    // check of simulatorId would prove nothing about the look-up by name.
    simulator = {};
    EXPECT_EQ(findObjectRecordByName(cs, 0, "New ORVA Simulator 20000", &simulator), 0);
    EXPECT_EQ(simulator.simulatorId, 0x00050020);
    EXPECT_EQ(findObjectRecordByName(cs, 0, "New ORVA Simulator 2000", &simulator), -1) << "exact names only";
    const std::string tooLong(128, 'x');
    // Removes the name left by the look-ups above, so an empty string afterwards shows that
    // neither bad name was passed on.
    world.nameAsked.clear();
    EXPECT_EQ(findObjectRecordByName(cs, 0, tooLong.c_str(), &simulator), -1);
    EXPECT_EQ(findObjectRecordByName(cs, 0, nullptr, &simulator), -1);
    EXPECT_TRUE(world.nameAsked.empty()) << "a name no entry can hold is not looked up";

    EXPECT_FALSE(generalServiceHasPatients(cs));
    // Changes the answer at its source, which shows that the core service asks each time and does
    // not keep the earlier false.
    world.gs.hasPatients = 1;
    EXPECT_TRUE(generalServiceHasPatients(cs));
    EXPECT_FALSE(generalServiceHasPatients(nullptr));
    cs->neighbours = neighbours;
}

}  // namespace

}  // namespace orva_core_service_lookups_test
