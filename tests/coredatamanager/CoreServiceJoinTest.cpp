// The core data manager's layer joined to a real core service: the general service is created
// through the core service, the plugins' crossbar services become components with storage the
// general service can find, the core data manager is handed over, running patients are stopped
// through the patient operations at the end, and everything is released.
#include "ORVACoreServiceJoin.h"

#include "CoreDataManagerTestSupport.h"
#include "ORVACSAppDrugCommands.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACSCompService.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServicePlugins.h"
#include "ORVADrugManager.h"
#include "ORVAPeerInformation.h"
#include "ORVACoreServiceActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kCoreServiceId = 0x00050000;

class CoreServiceJoin : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cs = coreServiceCreate();
        ASSERT_NE(cs, nullptr);
        const CoreServiceNeighbours n = coreDataManagerNeighbours();
        ASSERT_EQ(coreServiceJoinCoreDataManagerLayer(cs, &n), 0);
        EXPECT_EQ(coreServiceJoinCoreDataManagerLayer(cs, &n), -1) << "one join per core service";
        CoreServiceInitRecord init{};
        init.word[0] = kCoreServiceId;
        init.word[2] = 8;
        init.word[3] = 16;
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ASSERT_EQ(coreServiceSetName(cs, "Join test"), 0);
        ASSERT_EQ(coreServiceInitEventDistribution(cs, nullptr), 0);
        resetXServiceAddress(&header.address);
    }
    void TearDown() override {
        if (cs == nullptr) return;
        EXPECT_EQ(coreServiceStopNetworkParts(cs), 0);
        EXPECT_EQ(coreServiceRelease(cs), 0);
        EXPECT_EQ(coreServiceLeaveCoreDataManagerLayer(cs), 0);
        EXPECT_EQ(coreServiceLeaveCoreDataManagerLayer(cs), -1);
        coreServiceDelete(cs);
    }
    ORVACoreDataManager* initManager() {
        CoreDataManagerInitRecord record{0, kCoreServiceId, 0, 32, 32, 0, 0, cs};
        if (coreServiceInitCoreDataManager(cs, &record) != 0) return nullptr;
        return coreServiceCoreDataManager(cs);
    }
    ORVACoreService* cs = nullptr;
    CSRequestHeader header{};
};

TEST_F(CoreServiceJoin, TheGeneralServiceIsTheCoreServicesAndThePluginsAreItsComponents) {
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    ASSERT_NE(gs, nullptr);
    EXPECT_EQ(coreServiceGetId(cs), kCoreServiceId);
    EXPECT_STREQ(gs->name, "Join test");

    ASSERT_EQ(registerCSApplicationServicePlugin(cs), 0);
    ASSERT_EQ(registerCSCoreServicePlugin(cs), 0);
    EXPECT_EQ(registerCSApplicationServicePlugin(cs), -1) << "a type is registered once";
    ASSERT_EQ(registerCompServicePlugin(cs), 0);
    // The plugins' session operations find their descriptors again by type.
    ASSERT_NE(cs->neighbours.findComponent(gs, 3), nullptr);
    EXPECT_EQ(cs->neighbours.findComponent(gs, 3)->sessionType, 3);
    EXPECT_EQ(cs->neighbours.findComponent(gs, 2)->sessionType, 2);
    EXPECT_EQ(cs->neighbours.findComponent(gs, 4), nullptr);
    // The general service's own table holds storage for each (its relays and agent events find
    // the service there), and the component service under 22.
    EXPECT_NE(cdgsFindService(gs, 3), nullptr);
    EXPECT_NE(cdgsFindService(gs, 2), nullptr);
    EXPECT_EQ(cdgsFindService(gs, 22), compServiceGetService(cs));
}

TEST_F(CoreServiceJoin, TheCoreDataManagerIsHandedOverAndItsRunningPatientsAreStoppedAtTheEnd) {
    ORVACoreDataManager* cdm = initManager();
    ASSERT_NE(cdm, nullptr);
    EXPECT_EQ(coreServiceGetCoreDataManager(cs), cdm);
    CoreDataManagerInitRecord again{0, kCoreServiceId, 0, 32, 32, 0, 0, cs};
    EXPECT_EQ(coreServiceInitCoreDataManager(cs, &again), -1) << "a second manager is refused";
    EXPECT_EQ(coreServiceCoreDataManager(cs), cdm);
    CoreDataManagerInitRecord foreign{0, kCoreServiceId, 0, 32, 32, 0, 0, nullptr};
    EXPECT_EQ(coreServiceInitCoreDataManager(cs, &foreign), -1) << "the record names another core service";
    EXPECT_EQ(coreServiceStartCoreDataManager(cs), 0);

    // Two patients through the patient operations: one running, one only opened.
    const int32_t running = cdmOpenPatient(cdm, &header, nullptr);
    const int32_t opened = cdmOpenPatient(cdm, &header, nullptr);
    ASSERT_NE(running, INT_MAX);
    ASSERT_NE(opened, INT_MAX);
    EXPECT_EQ(running >> 16, kCoreServiceId >> 16);
    ASSERT_EQ(cdmStartPatient(cdm, &header, running), 0);
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    EXPECT_TRUE(generalServiceHasPatients(gs)) << "the operations list their patients";

    // The general service's patient hooks see them too.
    int32_t ids[4] = {};
    EXPECT_EQ(gs->hooks.patientIds(cs, ids, 4), 2);
    EXPECT_EQ(gs->hooks.patientIds(cs, ids, 1), 1) << "never more than the room";

    EXPECT_EQ(coreServiceStopPatients(cs), 2);
    EXPECT_EQ(cdmFindPatient(cdm, running), nullptr);
    EXPECT_EQ(cdmFindPatient(cdm, opened), nullptr);
    EXPECT_FALSE(generalServiceHasPatients(gs)) << "stopped patients leave the list";
    EXPECT_EQ(coreServiceStopPatients(cs), 0) << "nothing left to stop";
}

// The application layer on the same core service: the handlers' binding, the gateway API and
// the agents' kinds; the drug commands' services resolve to this core service; event
// subscriptions reach the event centre's fixed keys; a stopped patient leaves the drug manager.
TEST_F(CoreServiceJoin, TheApplicationLayerAndTheDrugManagerAreJoinedToTheCoreService) {
    EXPECT_NE(cs->neighbours.initAgentKind, nullptr) << "the plugins' agents are the agents' layer's";
    EXPECT_NE(cs->neighbours.applicationAgentController, nullptr);
    EXPECT_EQ(csAppProtoActionCoreService(cs), nullptr);
    ApplicationProtocolHandlers handlers{};
    EXPECT_EQ(coreServiceRegisterApplicationCommands(cs, &handlers), -1) << "not before the layer is joined";

    ASSERT_EQ(coreServiceJoinApplicationLayer(cs, kCoreServiceId), 0);
    EXPECT_EQ(coreServiceJoinApplicationLayer(cs, kCoreServiceId), -1) << "joined once";
    CSActionCoreService* actions = csAppProtoActionCoreService(cs);
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->coreServiceId, kCoreServiceId);
    EXPECT_EQ(actions->cdm, nullptr) << "no manager yet";
    EXPECT_NE(cs->neighbours.gatewayApi.changePatientVariables, nullptr);
    EXPECT_NE(cs->neighbours.gatewayApi.subscribePatientVariables, nullptr);

    ORVACoreDataManager* cdm = initManager();
    ASSERT_NE(cdm, nullptr);
    EXPECT_EQ(actions->cdm, cdm) << "the actions reach the manager once it exists";
    EXPECT_NE(cdm->services.openRemotePatientAgent, nullptr);

    ASSERT_EQ(coreServiceRegisterApplicationCommands(cs, &handlers), 0);
    for (ProtocolAction action : {handlers.OpenPatient, handlers.start_patient, handlers.stop_patient,
                                  handlers.subscribe_events, handlers.drug_patient, handlers.resetdrug_patient,
                                  handlers.load_system_drug_patref, handlers.run_training_case}) {
        EXPECT_NE(action, nullptr);
    }
    const CSDrugCommandServices* drugs = resolveDrugCommandServices(cs);
    ASSERT_NE(drugs, nullptr) << "the handlers' context (the core service) resolves";
    EXPECT_EQ(drugs, resolveDrugCommandServices(actions)) << "so does the bound actions' record";
    EXPECT_EQ(drugs->actions, actions);
    EXPECT_EQ(drugs->coreService, cs);
    EXPECT_EQ(drugs->generalService, coreServiceGetGeneralService(cs));
    EXPECT_NE(drugs->openPatientFromProfile, nullptr);
    int unbound = 0;
    EXPECT_EQ(resolveDrugCommandServices(&unbound), nullptr);

    // subscribe events: kinds 0 (every event), 1 (application events), 3 (application and scenario
    // events; the scenario key exists only once a scenario engine offers its events, so the
    // application key is looked at).
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
    ASSERT_NE(centre, nullptr);
    struct Case {
        int32_t kinds;
        uint8_t protocol;
        uint8_t category;
        int32_t agent;
    };
    for (const Case& c : {Case{0, 127, 127, 0x03000001}, Case{1, 1, 3, 0x03000002}, Case{3, 1, 3, 0x03000003}}) {
        CSRequestHeader h{};
        initCSRequestHeader(&h, c.agent, nullptr);
        const int32_t kinds[2] = {c.kinds, 0};
        EXPECT_EQ(csaSubscribeEvents(actions, &h, kinds), 0) << c.kinds;
        EventKey key{};
        edcInitEventKey(&key, c.protocol, c.category);
        auto subscribers = edcSubscribers(centre, &key);
        ASSERT_TRUE(subscribers != nullptr) << c.kinds;
        AddressBlock expected{};
        swapXServiceAddress(&expected, &h.address);
        bool found = false;
        for (const AddressBlock& b : *subscribers) found = found || std::memcmp(&b, &expected, sizeof b) == 0;
        EXPECT_TRUE(found) << "kinds " << c.kinds << ": the asking agent is a subscriber";
        // The subscription is the agent's, whichever patient it names: asked again (for another
        // patient) it is done, not refused, and the agent stays one subscriber.
        const int32_t again[2] = {c.kinds, 1};
        EXPECT_EQ(csaSubscribeEvents(actions, &h, again), 0) << "kinds " << c.kinds << " asked again";
        subscribers = edcSubscribers(centre, &key);
        ASSERT_TRUE(subscribers != nullptr) << c.kinds;
        EXPECT_EQ(std::count_if(subscribers->begin(), subscribers->end(),
                                [&](const AddressBlock& b) { return std::memcmp(&b, &expected, sizeof b) == 0; }),
                  1)
            << "kinds " << c.kinds;
    }

    // A patient the drug manager knows is forgotten by its stop: it can be opened there again.
    const DrugManagerInitData init{0, kCoreServiceId, 0, cs};
    ASSERT_EQ(registerORVADrugManager(cs, &init), 0);
    ORVADrugManager* manager = getDrugManager(cs);
    ASSERT_NE(manager, nullptr);
    const int32_t id = cdmOpenPatient(cdm, &header, nullptr);
    ASSERT_NE(id, INT_MAX);
    const DrugManagerListRequest list{1, -1};
    ASSERT_EQ(dmOpenPatient(manager, id, &list), 0);
    EXPECT_EQ(dmOpenPatient(manager, id, &list), -1) << "known to the drug manager";
    EXPECT_EQ(coreServiceStopPatients(cs), 1);
    EXPECT_EQ(dmOpenPatient(manager, id, &list), 0) << "the stop made the drug manager forget it";
    EXPECT_EQ(dmForgetPatient(manager, id), 0);

    EXPECT_EQ(coreServiceLeaveApplicationLayer(cs), 0);
    EXPECT_EQ(coreServiceLeaveApplicationLayer(cs), -1);
    EXPECT_EQ(csAppProtoActionCoreService(cs), nullptr);
    EXPECT_EQ(cs->neighbours.gatewayApi.changePatientVariables, nullptr);
    EXPECT_EQ(resolveDrugCommandServices(cs), nullptr);
}

TEST_F(CoreServiceJoin, TheGatewaysPatientListIsTheGeneralServicesPatientList) {
    ASSERT_EQ(coreServiceJoinApplicationLayer(cs, kCoreServiceId), 0);
    CSActionCoreService* actions = csAppProtoActionCoreService(cs);
    ASSERT_NE(actions, nullptr);
    ORVACoreDataManager* cdm = initManager();
    ASSERT_NE(cdm, nullptr);
    auto list = [&](int* result) {
        std::vector<PatientListRecord> out;
        ORVAArray a{};
        EXPECT_EQ(initORVAArrayOf<PatientListRecord>(&a, 4, 4), 0);
        *result = csaGetPatientList(actions, &header, &a);
        for (int32_t i = 0; i < a.count; ++i) out.push_back(*orvaArrayAt<PatientListRecord>(&a, i));
        freeORVAArray(&a);
        return out;
    };
    int result = -1;
    EXPECT_TRUE(list(&result).empty());
    EXPECT_EQ(result, 0) << "an empty list is a list";
    const int32_t first = cdmOpenPatient(cdm, &header, nullptr);
    const int32_t second = cdmOpenPatient(cdm, &header, nullptr);
    ASSERT_NE(first, INT_MAX);
    ASSERT_NE(second, INT_MAX);
    const auto records = list(&result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(records.size(), 2u);
    for (const PatientListRecord& r : records) {
        EXPECT_TRUE(r.id == first || r.id == second) << r.id;
        EXPECT_EQ(r.id & 0xFFFF0000, kCoreServiceId);
        EXPECT_NE(std::memchr(r.name, '\0', sizeof r.name), nullptr);
        EXPECT_GT(std::strlen(r.name), 0u);
    }
    EXPECT_NE(records[0].id, records[1].id);
    EXPECT_EQ(coreServiceStopPatients(cs), 2);
    EXPECT_TRUE(list(&result).empty()) << "stopped patients leave the list";
    EXPECT_EQ(coreServiceLeaveApplicationLayer(cs), 0);
}

// The log engine's registration of a requester goes through the core service's log gateway:
// without one it fails, it is not reported as done.
TEST_F(CoreServiceJoin, WithoutALogGatewayTheLogEngineRequestsFail) {
    ASSERT_EQ(coreServiceJoinApplicationLayer(cs, kCoreServiceId), 0);
    CSActionCoreService* actions = csAppProtoActionCoreService(cs);
    ASSERT_NE(actions, nullptr);
    ASSERT_EQ(coreServiceGetLogGateway(cs), nullptr);
    const int32_t block[2] = {8, 4};
    const int32_t reference = 3;
    EXPECT_EQ(csaLogEngineSend1(actions, &header, block), -1);
    EXPECT_EQ(csaLogEngineSend2(actions, &header, &reference), -1);
    EXPECT_EQ(csaLogEngineSend2(actions, &header, nullptr), -1);
    EXPECT_EQ(coreServiceLeaveApplicationLayer(cs), 0);
}

TEST(CoreServiceJoinRefusals, WithoutAJoinNothingIsCreated) {
    ORVACoreService* cs = coreServiceCreate();
    ASSERT_NE(cs, nullptr);
    CoreDataManagerInitRecord record{0, kCoreServiceId, 0, 32, 32, 0, 0, cs};
    EXPECT_EQ(coreServiceInitCoreDataManager(cs, &record), -1);
    EXPECT_EQ(coreServiceStopPatients(cs), -1);
    EXPECT_EQ(coreServiceStopNetworkParts(cs), -1);
    EXPECT_EQ(coreServiceLeaveCoreDataManagerLayer(cs), -1);
    EXPECT_EQ(coreServiceJoinCoreDataManagerLayer(nullptr, nullptr), -1);
    EXPECT_EQ(coreServiceJoinApplicationLayer(cs, kCoreServiceId), -1);
    EXPECT_EQ(coreServiceLeaveApplicationLayer(cs), -1);
    coreServiceDelete(cs);
}

}  // namespace
