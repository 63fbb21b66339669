// The core data manager's layer joined to a real core service: the general service is created
// through the core service, the plugins' crossbar services become components with storage the
// general service can find, the core data manager is handed over, running patients are stopped
// through the patient operations at the end, and everything is released.
#include "ORVACoreServiceJoin.h"

#include "CoreDataManagerTestSupport.h"
#include "ORVACSCompService.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServicePlugins.h"
#include "ORVAPeerInformation.h"

#include <gtest/gtest.h>

#include <climits>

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

TEST(CoreServiceJoinRefusals, WithoutAJoinNothingIsCreated) {
    ORVACoreService* cs = coreServiceCreate();
    ASSERT_NE(cs, nullptr);
    CoreDataManagerInitRecord record{0, kCoreServiceId, 0, 32, 32, 0, 0, cs};
    EXPECT_EQ(coreServiceInitCoreDataManager(cs, &record), -1);
    EXPECT_EQ(coreServiceStopPatients(cs), -1);
    EXPECT_EQ(coreServiceStopNetworkParts(cs), -1);
    EXPECT_EQ(coreServiceLeaveCoreDataManagerLayer(cs), -1);
    EXPECT_EQ(coreServiceJoinCoreDataManagerLayer(nullptr, nullptr), -1);
    coreServiceDelete(cs);
}

}  // namespace
