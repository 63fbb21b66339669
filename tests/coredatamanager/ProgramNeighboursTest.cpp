// The core service joined with the neighbours the running program installs (cdmProgramNeighbours,
// the start-up's own set): the core service's look-ups read the real general service's lists, a
// gateway's registration lists the core service's own simulator and its event resource, and an
// ended agent leaves its event subscriptions through the installed broadcast.
#include "ORVACoreServicePeerJoin.h"

#include "CoreDataManagerTestSupport.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreServiceEventDistribution.h"
#include "ORVACoreServiceJoin.h"
#include "ORVACoreServiceLookups.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// The upper 16 bits tell services apart: this one is 0x0006, so 0x00070000 and 0x00070001 in the
// tests below belong to another core service.
constexpr int32_t kCoreServiceId = 0x00060000;

// Each test gets a core service of its own, joined, initialised, given its address and its data
// manager, then started in SetUp; TearDown takes it down again step by step. The tests act through
// cs, cdm and the request header, and see only what the installed neighbours pass between the
// layers.
class ProgramNeighbours : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cs = coreServiceCreate();
        ASSERT_NE(cs, nullptr);
        bool complete = false;
        // An incomplete neighbour set ends the set-up here, before the join, so a missing entry
        // shows up as this failure and not as a puzzling one in a test.
        const CoreServiceNeighbours n = cdmProgramNeighbours(&complete);
        ASSERT_TRUE(complete);
        ASSERT_EQ(coreServiceJoinCoreDataManagerLayer(cs, &n), 0);
        CoreServiceInitRecord init{};
        init.word[0] = kCoreServiceId;
        init.word[2] = 8;
        init.word[3] = 16;
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ASSERT_EQ(coreServiceSetName(cs, "Program neighbours"), 0);
        ASSERT_EQ(coreServiceInitEventDistribution(cs, nullptr), 0);
        // What attaching the crossbar sets: its node address, which is our id.
        ASSERT_EQ(cs->neighbours.generalServiceSetXBarAddress(coreServiceGetGeneralService(cs), kCoreServiceId), 0);
        // The manager gets the same id as the service, and the service itself as its last field.
        CoreDataManagerInitRecord record{0, kCoreServiceId, 0, 32, 32, 0, 0, cs};
        ASSERT_EQ(coreServiceInitCoreDataManager(cs, &record), 0);
        cdm = coreServiceCoreDataManager(cs);
        ASSERT_NE(cdm, nullptr);
        ASSERT_EQ(coreServiceStartCoreDataManager(cs), 0);
        resetXServiceAddress(&header.address);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal assertion in SetUp, so cs may still be null
        // here.
        if (cs == nullptr) return;
        // The result is the number of patients stopped, which differs from test to test (none is
        // left after the first test's own stop), so it is not checked.
        coreServiceStopPatients(cs);
        EXPECT_EQ(coreServiceStopNetworkParts(cs), 0);
        EXPECT_EQ(coreServiceRelease(cs), 0);
        EXPECT_EQ(coreServiceLeaveCoreDataManagerLayer(cs), 0);
        coreServiceDelete(cs);
    }
    ORVACoreService* cs = nullptr;
    ORVACoreDataManager* cdm = nullptr;
    CSRequestHeader header{};
};

// The patient is opened and started through the data manager but looked up through the core
// service, so it is found only if the installed look-ups reach the list the manager's side fills.
TEST_F(ProgramNeighbours, TheLookUpsReadTheGeneralServicesPatientList) {
    CoreServicePatientRecord record{};
    EXPECT_FALSE(generalServiceHasPatients(cs));
    const int32_t patient = cdmOpenPatient(cdm, &header, nullptr);
    // INT_MAX is what a failed open returns in place of a patient id.
    ASSERT_NE(patient, INT_MAX);
    ASSERT_EQ(cdmStartPatient(cdm, &header, patient), 0);

    EXPECT_TRUE(generalServiceHasPatients(cs));
    ASSERT_EQ(findObjectRecordById(cs, patient, &record), 0) << "the started patient is not found through the core service";
    EXPECT_EQ(record.patientId, patient);
    struct Case {
        const char* what;
        int32_t id;
    };
    // The first id shares the patient's service but was never opened; the last must not match,
    // since it stands for having no id.
    const Case absent[] = {
        {"another id of ours", patient + 1},
        {"a peer's patient nobody announced", 0x00070001},
        {"the no-id value", INT_MAX},
    };
    for (const Case& c : absent) EXPECT_EQ(findObjectRecordById(cs, c.id, &record), -1) << c.what;

    // No peer announced itself: none is found, none is ready for remote patients.
    CoreServicePeerRecord peer{};
    EXPECT_EQ(findPeerCoreService(cs, {0x00070000, 0x00070000}, &peer), -1);
    // A fatal check, because calling a null pointer on the next line would crash the whole test
    // program.
    ASSERT_NE(cs->neighbours.peerCoreServiceReady, nullptr) << "the program decides peer readiness";
    EXPECT_FALSE(cs->neighbours.peerCoreServiceReady(coreServiceGetGeneralService(cs), 0x00070000));

    EXPECT_EQ(coreServiceStopPatients(cs), 1);
    EXPECT_FALSE(generalServiceHasPatients(cs)) << "a stopped patient leaves the list";
    EXPECT_EQ(findObjectRecordById(cs, patient, &record), -1);
}

TEST_F(ProgramNeighbours, TheSimulationGatewaysRegistrationListsTheCoreServicesOwnSimulator) {
    CoreServiceSimulatorRecord simulator{};
    // Looking before the registration proves that the simulator found afterwards comes from
    // coreServiceAddGateway.
    EXPECT_EQ(findObjectRecordById2(cs, kCoreServiceId, &simulator), -1) << "no simulator before the engine";
    ComponentGatewayRecord r{};
    r.kind = CDGS_GATEWAY_SIMULATION;
    r.protocolId = 4;
    r.eventClass = 6;
    std::snprintf(r.name, sizeof r.name, "Simulation Engine");
    // Success returns the gateway's kind in the top byte with zeros below it.
    ASSERT_EQ(coreServiceAddGateway(cs, &r), CDGS_GATEWAY_SIMULATION << 24);

    // The simulator is listed under the core service's id, not under the gateway value returned
    // above.
    ASSERT_EQ(findObjectRecordById2(cs, kCoreServiceId, &simulator), 0) << "the registration's last step did not run";
    EXPECT_STREQ(simulator.name, "Simulation Engine");
    EXPECT_EQ(simulator.patientId, INT_MAX) << "attached to no patient yet";
    ASSERT_EQ(findObjectRecordByName(cs, 0, "Simulation Engine", &simulator), 0);
    EXPECT_EQ(simulator.simulatorId, kCoreServiceId);
    // The pair repeats the registration's protocolId 4 and eventClass 6.
    const EventResource engineEvents{4, 6};
    EXPECT_TRUE(edcHasEventResource(coreServiceGetEventDistributionCenter(cs), &engineEvents));
}

TEST_F(ProgramNeighbours, AnEndedAgentLeavesItsEventSubscriptionsThroughTheInstalledBroadcast) {
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
    ASSERT_NE(centre, nullptr);
    // Application agents 3 and 4 of service 3 both subscribe the application events.
    for (uint32_t index : {3u, 4u}) {
        AddressBlock request{};
        resetXServiceAddress(&request);
        // Service type in the top byte, agent index below: 0x03000003, then 0x03000004.
        request.word[0] = (3u << 24) | index;
        AddressBlock subscriber{};
        swapXServiceAddress(&subscriber, &request);
        ASSERT_EQ(edcAddApplicationEventSubscriber(centre, &subscriber), 0);
    }
    const int32_t before = edcCountSubscribers(centre);
    // The count covers every subscriber of the centre, so the checks below compare with it instead
    // of expecting exactly two.
    ASSERT_GE(before, 2);
    EXPECT_EQ(chainPublishAgentGone(coreServiceGetGeneralService(cs), 3, 3), 0);
    EXPECT_EQ(edcCountSubscribers(centre), before - 1) << "agent 3's subscription stayed";
    // Publishing the same end again still succeeds and removes nothing; removal by service alone
    // would have taken agent 4 too and left before - 2.
    EXPECT_EQ(chainPublishAgentGone(coreServiceGetGeneralService(cs), 3, 3), 0);
    EXPECT_EQ(edcCountSubscribers(centre), before - 1) << "agent 4's subscription went with agent 3";
}

}  // namespace
