#include "ORVACoreServicePlugins.h"

#include "LogCapture.h"
#include "ORVACoreService.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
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
                             "closed or gone (0 more such refusals since the last report)"));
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

}  // namespace
