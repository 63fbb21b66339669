/*
 * Runs component-service sessions against a real core service whose neighbours are replaced by
 * stub functions. The fixture installs the stubs, initialises the core service, registers the
 * plugin and then fetches the service under test; teardown goes the other way. The stubs note what
 * they were asked in two file-level variables, which the tests read back. One test opens and
 * closes sessions and attaches patients to them, and the other follows value updates down to a
 * component's callback.
 */
#include "ORVACSCompService.h"

#include "LogCapture.h"
#include "ORVACoreService.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <vector>

namespace {

// Keeps its own copy of the attach record, so a test can inspect it after the caller's record is
// gone, and counts the starts and stops.
struct PatientAgent {
    CompServiceAttachRecord record;
    int started = 0;
    int stopped = 0;
};
// Owns the stub agents: releaseAgent frees nothing, so the counters stay readable after a detach,
// and TearDown deletes the objects.
std::vector<PatientAgent*> g_patientAgents;
int g_registered = 0;

int registerService(ORVACoreDataGeneralService*, int32_t type, ORVAService*) {
    g_registered = type;
    return 0;
}
// Knows just two patients and fails for the rest. The summary is the low half of the id, so
// 0x00090001 gives 1.
int findPatient(ORVACoreService*, int32_t patientId, CompServiceAttachRecord* r) {
    if (patientId != 0x00090001 && patientId != 0x00090002) return -1;
    r->summary = patientId & 0xFFFF;
    r->patient = &g_registered;
    return 0;
}
void* createAgent(ORVACoreService*, const CompServiceAttachRecord* r) {
    auto* a = new PatientAgent{*r};
    g_patientAgents.push_back(a);
    return a;
}
int startAgent(void* a) {
    ++static_cast<PatientAgent*>(a)->started;
    return 0;
}
int stopAgent(void* a) {
    ++static_cast<PatientAgent*>(a)->stopped;
    return 0;
}
int releaseAgent(void*) { return 0; }
// The address of a static byte serves as an opaque handle; the stubs here never look behind it.
ORVACoreDataGeneralService* create(ORVACoreService*, const CoreServiceInitRecord*) {
    static char token;
    return reinterpret_cast<ORVACoreDataGeneralService*>(&token);
}

class CompService : public ::testing::Test {
protected:
    void SetUp() override {
        g_patientAgents.clear();
        cs = coreServiceCreate();
        CoreServiceNeighbours n{};
        n.generalServiceCreate = create;
        n.registerService = registerService;
        n.findPatient = findPatient;
        n.createPatientDataAgent = createAgent;
        n.startPatientDataAgent = startAgent;
        n.stopPatientDataAgent = stopAgent;
        n.releasePatientDataAgent = releaseAgent;
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ASSERT_EQ(registerCompServicePlugin(cs), 0);
        EXPECT_EQ(g_registered, 22);
        service = compServiceGetService(cs);
        ASSERT_NE(service, nullptr);
    }
    // The stub agents are deleted last, so a stop or release issued while the services shut down
    // still reaches live objects.
    void TearDown() override {
        EXPECT_EQ(compServiceReleaseService(cs), 0);
        coreServiceRelease(cs);
        coreServiceDelete(cs);
        for (PatientAgent* a : g_patientAgents) delete a;
    }
    ORVACoreService* cs = nullptr;
    ORVAService* service = nullptr;
    ORVASessionContext component{5, nullptr};
};

TEST_F(CompService, SessionsAttachAndDetachPatients) {
    LogCapture log;
    const ORVASessionContext crossbar{0, nullptr};
    EXPECT_EQ(compServiceOpenOp(service, &crossbar, nullptr), -1) << "the crossbar's context";
    // A null request opens a new session and returns its index, so four calls give 0 to 3 and the
    // log line checked next names agent 3.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(compServiceOpenOp(service, &component, nullptr), i);
    EXPECT_TRUE(log.contains("Core Service General Agent get Component Service request !!! serid = 22 assign agent 3"));
    auto request = [](int32_t index, int32_t handle, int32_t patient) {
        CompServiceRequest r{index, handle, patient, nullptr, nullptr, nullptr, 0};
        return r;
    };
    // The service takes a generic request pointer, so the component request is passed through a
    // cast.
    auto open = [&](const CompServiceRequest& r) {
        return compServiceOpenOp(service, &component, reinterpret_cast<const ORVASessionRequest*>(&r));
    };
    auto close = [&](const CompServiceRequest& r) {
        return compServiceCloseOp(service, &component, reinterpret_cast<const ORVASessionRequest*>(&r));
    };
    // A handle carries the service id in its top byte (0x16 is 22) and the agent index below it,
    // so 0x16000004 names agent 4 and contradicts index 3.
    EXPECT_EQ(open(request(3, 0x16000004, 0x00090001)), -1) << "index and handle differ";
    EXPECT_EQ(open(request(3, 0x16000003, 0x00090001)), 0x16000003);
    EXPECT_EQ(open(request(3, 0x16000003, 0x00090001)), 0x16000003) << "attached once";
    ASSERT_EQ(g_patientAgents.size(), 1u);
    EXPECT_EQ(g_patientAgents[0]->started, 1);
    EXPECT_EQ(g_patientAgents[0]->record.kind, 11);
    EXPECT_EQ(g_patientAgents[0]->record.summary, 1);
    EXPECT_EQ(g_patientAgents[0]->record.update, compServiceDefaultUpdate);
    EXPECT_EQ(open(request(3, 0x16000003, 0x00090007)), -1) << "an unknown patient";
    // INT_MAX in the patient field means no patient. An open on an existing agent then returns 0
    // instead of the handle.
    EXPECT_EQ(open(request(3, 0x16000003, INT_MAX)), 0);
    EXPECT_EQ(open(request(6, 0x16000006, 0x00090001)), -1) << "no agent 6";

    CompServiceAgent* agent = compServiceFindAgent(service, 3);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(compServiceAgentGetAddress(agent), 0x16000003);
    EXPECT_EQ(compServiceAgentGetCoreService(agent), cs);
    // Closing with a patient id detaches that patient and leaves the session in place; closing
    // with INT_MAX, further down, removes the agent itself.
    EXPECT_EQ(close(request(3, 0x16000003, 0x00090001)), 0);
    EXPECT_EQ(g_patientAgents[0]->stopped, 1);
    EXPECT_EQ(compServiceAgentFindPatientAgent(agent, 0x00090001), nullptr);

    testing::internal::CaptureStdout();
    EXPECT_EQ(close(request(5, 0x16000005, INT_MAX)), 0) << "no agent at 5";
    EXPECT_EQ(close(request(3, 0x16000003, INT_MAX)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VODURIZ declineCSCompService\n"), std::string::npos);
    EXPECT_TRUE(log.contains("Component Service session ended: agent 3 removed"));
    EXPECT_EQ(compServiceFindAgent(service, 3), nullptr);
    // Four sessions were opened and one was removed.
    EXPECT_EQ(countORVAServiceAgents(service), 3);
}

struct Seen {
    int calls = 0;
    int32_t reference = 0;
    int32_t lastCount = 0;
};
int onUpdate(void* user, int32_t reference, const PatientValueChange*, int32_t count) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->reference = reference;
    s->lastCount = count;
    return 0;
}

TEST_F(CompService, UpdatesReachTheComponentPerNonEmptyList) {
    Seen seen;
    // Index and handle of -1 ask for a new session, and the request also carries the callback with
    // its user pointer.
    CompServiceRequest r{-1, -1, INT_MAX, nullptr, onUpdate, &seen, 0};
    const int32_t index = compServiceOpenOp(service, &component, reinterpret_cast<const ORVASessionRequest*>(&r));
    ASSERT_EQ(index, 0);
    CompServiceAgent* agent = compServiceFindAgent(service, index);
    const PatientValueChange changes[2] = {{1, 2.0f}, {3, 4.0f}};
    PatientAgentUpdate update{changes, 2, nullptr, 0};
    EXPECT_EQ(compServiceDefaultUpdate(agent, 0x00090002, &update), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.reference, 0x00090002);
    update.forced = changes;
    update.forcedCount = 1;
    EXPECT_EQ(compServiceDefaultUpdate(agent, 0x00090002, &update), 0);
    // With both lists filled, one update makes two calls, bringing the total from 1 to 3. The last
    // count of 1 shows that the forced list comes after the two changes.
    EXPECT_EQ(seen.calls, 3);
    EXPECT_EQ(seen.lastCount, 1);
    EXPECT_EQ(compServiceDetachPatientFromAgents(service, INT_MAX), -1);
    // No agent holds this patient, which is not an error, whereas INT_MAX is refused.
    EXPECT_EQ(compServiceDetachPatientFromAgents(service, 0x00090002), 0);
}

}  // namespace
