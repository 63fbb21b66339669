// The in-process application interface and the engines' gateway API: a core service whose
// general service holds one live application agent, bound to a real core data manager.
#include "AppCommandTestSupport.h"
#include "CSLog.h"
#include "LogCapture.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreServiceApplication.h"
#include "ORVACoreServiceGateway.h"
#include "ORVALogEngine.h"
#include "ORVAPatientDataController.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

using apptest::AppCore;
using apptest::Body;

constexpr int32_t kLiveAgent = 0x03000000;   // service 3, slot 0
constexpr int32_t kGoneAgent = 0x03000001;   // service 3, slot 1: no agent there

// Orders agent keys by their second int32 alone; the first is ignored. Copying with memcpy avoids
// assuming that the key bytes are aligned for int32, and comparing instead of subtracting cannot
// overflow. The keys {0, 100} and {0, 101} therefore count as different.
int compareWord1(const void* a, const void* b) {
    int32_t x[2], y[2];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return x[1] < y[1] ? -1 : (x[1] > y[1] ? 1 : 0);
}

// One action as the patientDataOperation stub saw it. The stub is not given the agent's handle, so
// handle is taken from the lookup before it, and patient is filled with a fixed 0.
struct Operation {
    int32_t handle;
    int32_t patient;
    int32_t operation;
    int32_t mode;
};

// Holds the core service, its service of type 3 and the recordings of the stubs. The stubs are
// lambdas without captures, so they find the fixture through current(); this limits the tests to
// one live Fixture at a time.
struct Fixture {
    AppCore app;
    ORVACoreService* cs = nullptr;
    ORVAService service{};
    // Set once initORVAService has succeeded, so that the destructor does not release a service
    // that was never initialised.
    bool serviceReady = false;
    CSServiceAgent agent;
    std::vector<Operation> operations;
    std::vector<std::pair<int32_t, int32_t>> relayed;  // {agent id, length}
    // Carries the handle from findPatientDataAgent to the next patientDataOperation, which records
    // it in Operation::handle.
    int32_t pendingHandle = -1;
    // Only its address matters: it serves as the non-null agent pointer that the lookup stubs
    // return.
    int fakeAgent = 0;

    // Returns a reference to the function's static pointer, so that create() and the destructor
    // can assign it as well as read it.
    static Fixture*& current() {
        static Fixture* f = nullptr;
        return f;
    }

    // Stops with false at the first step that fails. The destructor copes with a half-built
    // fixture by looking at cs and serviceReady.
    bool create() {
        if (!app.create()) return false;
        // Has to be set before anything can call a stub, because each stub that records or hands
        // out a pointer dereferences current().
        current() = this;
        // Patient data agents and the relay of the actions, recorded.
        app.services.findPatientDataAgent = [](void* c, int32_t handle, int32_t) -> void* {
            current()->pendingHandle = handle;
            (void)c;
            return &current()->fakeAgent;
        };
        app.services.patientDataOperation = [](void*, void*, int32_t operation, const void* input, void*, int32_t mode,
                                               float) {
            Fixture* f = current();
            (void)input;
            f->operations.push_back(Operation{f->pendingHandle, 0, operation, mode});
            return 0;
        };
        app.services.exportPatientList = [](void*, int32_t remote, const PatientListDescriptor* d, ORVAArray* out) {
            // A non-zero remote succeeds without adding a record, so only a request for remote 0
            // yields the single patient that the list test expects.
            if (remote != 0) return 0;
            std::vector<uint8_t> entry(static_cast<size_t>(d->recordSize), 0);
            const int32_t id = 0x00050003;
            std::memcpy(entry.data(), &id, 4);
            return out->insert(out, out->count, entry.data());
        };
        // Only 0x03000007 resolves. The relay test uses 0x03000008 as the target that cannot be
        // reached.
        app.services.findServiceAgent = [](void*, int32_t id) -> void* {
            return id == 0x03000007 ? &current()->fakeAgent : nullptr;
        };
        app.services.relayToServiceAgent = [](void*, void*, const uint8_t*, int32_t length, const AddressBlock* a) {
            current()->relayed.emplace_back(static_cast<int32_t>(a->word[3]), length);
            return 0;
        };

        cs = coreServiceCreate();
        if (cs == nullptr) return false;
        CoreServiceNeighbours n{};
        // Type 3 is the only service there is, which is why the handle 0x07000000 in the refusal
        // test belongs to no service.
        n.findService = [](ORVACoreDataGeneralService*, int32_t type) -> ORVAService* {
            return type == 3 ? &current()->service : nullptr;
        };
        if (coreServiceSetNeighbours(cs, &n) != 0) return false;
        // Borrowed from app, which keeps ownership. The destructor takes the pointer out again
        // before it deletes the core service.
        cs->generalService = &app.core.gs;

        ServiceDescriptor d{};
        d.serviceId = 3;
        d.typeWord = -1;
        d.maxAgents = 4;
        d.agentRecordSize = sizeof(CSServiceAgentSlot);
        // Two int32 words, the same eight bytes that compareWord1 reads and that the key array
        // below supplies.
        d.agentKeySize = 8;
        d.compare = compareWord1;
        if (initORVAService(&service, &d) != 0) return false;
        serviceReady = true;
        // Both slots are taken, and the returned index must equal i because the two handle
        // constants rely on slots 0 and 1. Only slot 0 is given an agent below, so kGoneAgent
        // names a registered slot with no agent behind it.
        for (int32_t i = 0; i < 2; ++i) {
            int32_t key[2] = {0, 100 + i};
            if (addORVAServiceAgent(&service, key) != i) return false;
        }
        agent.published = true;  // a started agent, as the plugin publishes it
        // The slot stores a pointer to the fixture's own member, so agent has to live until the
        // service is released. The destructor body does that before the members are destroyed.
        const CSServiceAgentSlot slot{&agent};
        service.agents.setResourceRecord(&service.agents, 0, &slot);
        return csappInit(cs, &app.cs) == 0;
    }
    // Undoes create() in reverse: the application interface goes first, while the service it was
    // bound to still exists, then the core service, then the agent table. current() is cleared
    // last, so stubs called during the release still find the fixture.
    ~Fixture() {
        if (cs != nullptr) {
            csappRelease(cs);
            cs->generalService = nullptr;
            coreServiceDelete(cs);
        }
        if (serviceReady) releaseORVAService(&service, nullptr);
        current() = nullptr;
    }
    // Opens a patient through the message path instead of the in-process calls and returns word 1
    // of the reply as its id. The tests take INT_MAX to mean that no patient was opened.
    int32_t openPatient() {
        return app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32)).hostWord(1);
    }
};

// Runs the seven change entries through one table, then the subscriptions. Each call must leave
// exactly one recorded operation, so the recording is cleared before each one.
TEST(CoreServiceApplication, GatewayEntriesReachTheActionsWithTheirModes) {
    Fixture f;
    ASSERT_TRUE(f.create());
    const int32_t id = f.openPatient();
    ASSERT_NE(id, INT_MAX);
    ORVAArray changes{};
    ASSERT_EQ(initORVAArrayOf<VariableChange>(&changes, 4, 4), 0);
    const VariableChange change{3, 80.0f};
    changes.insert(&changes, 0, &change);
    const uint32_t quiet = 1;

    struct Case {
        const char* what;
        int (*entry)(ORVACoreService*, int32_t, const uint32_t*, int32_t, void*);
        int32_t operation;
        int32_t mode;
    };
    // Operation and mode are both needed to tell the entries apart: UPDATE and PURE ONSET share
    // VARIABLE_CONTROL_CHANGE and differ in the operation, while UPDATE and OVERRIDE share
    // CS_PDC_CONTROL and differ in the mode.
    const Case cases[] = {
        {"UPDATE", csGatewayUpdate, CS_PDC_CONTROL, VARIABLE_CONTROL_CHANGE},
        {"DELTA UPDATE", csGatewayDeltaUpdate, CS_PDC_CONTROL, VARIABLE_CONTROL_FLUIDS},
        {"OVERRIDE", csGatewayOverride, CS_PDC_CONTROL, VARIABLE_CONTROL_OVERRIDE},
        {"OVERRIDE RESET", csGatewayOverrideReset, CS_PDC_CONTROL, VARIABLE_CONTROL_RESET},
        {"PURE ONSET", csGatewayPureOnset, CS_PDC_CONTROL_WITH_DURATION, VARIABLE_CONTROL_CHANGE},
        {"DELTA ONSET", csGatewayDeltaOnset, CS_PDC_CONTROL_WITH_DURATION, VARIABLE_CONTROL_FLUIDS},
        {"ONSET OVERRIDE", csGatewayOnsetOverride, CS_PDC_CONTROL_WITH_DURATION, VARIABLE_CONTROL_OVERRIDE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.operations.clear();
        EXPECT_EQ(c.entry(f.cs, kLiveAgent, &quiet, id, &changes), 0);
        // Fatal on purpose, since the next lines read operations[0].
        ASSERT_EQ(f.operations.size(), 1u);
        EXPECT_EQ(f.operations[0].operation, c.operation);
        EXPECT_EQ(f.operations[0].mode, c.mode);
        EXPECT_EQ(f.operations[0].handle, kLiveAgent);  // the header names the asking agent
        // An agent that has gone: -1, no action.
        f.operations.clear();
        EXPECT_EQ(c.entry(f.cs, kGoneAgent, nullptr, id, &changes), -1);
        EXPECT_TRUE(f.operations.empty());
    }
    // Subscription goes to the publication table.
    ORVAArray items{};
    ORVAArray results{};
    ASSERT_EQ(initORVAArrayOf<PublishedSubscribeItem>(&items, 2, 2), 0);
    ASSERT_EQ(initORVAArrayOf<PublishedSubscribeResult>(&results, 2, 2), 0);
    f.operations.clear();
    // create() leaves gatewayApi unset in the neighbours it passes, so calling through this
    // pointer also checks that the set-up filled it in.
    EXPECT_EQ(f.cs->neighbours.gatewayApi.subscribePatientVariables(f.cs, kLiveAgent, nullptr, id, &items, &results), 0);
    ASSERT_EQ(f.operations.size(), 1u);
    EXPECT_EQ(f.operations[0].operation, CS_PDC_SUBSCRIBE_PUBLISHED);
    f.operations.clear();
    // Takes the same arguments as the call above; only the recorded operation shows that
    // controlled variables go to another table than published ones.
    EXPECT_EQ(csappSubscribeControlVariables(f.cs, kLiveAgent, nullptr, id, &items, &results), 0);
    ASSERT_EQ(f.operations.size(), 1u);
    EXPECT_EQ(f.operations[0].operation, CS_PDC_SUBSCRIBE_CONTROLLED);
    // Unsubscribing has no in-process call.
    EXPECT_EQ(csGatewayUnsubscribeVariables(f.cs, kLiveAgent, nullptr, id, &items), -1);
    freeORVAArray(&items);
    freeORVAArray(&results);
    freeORVAArray(&changes);
}

TEST(CoreServiceApplication, RefusalsAndAGoneAgentWithoutALogLine) {
    Fixture f;
    ASSERT_TRUE(f.create());
    const int32_t id = f.openPatient();
    ORVAArray changes{};
    ASSERT_EQ(initORVAArrayOf<VariableChange>(&changes, 4, 4), 0);
    // Zeroed apart from the element size, so it has no insert function to append results with. It
    // owns no storage and needs no freeORVAArray.
    ORVAArray withoutAppend{};
    withoutAppend.elementSize = 36;
    const uint64_t filter = com_kelmo::getTraceFilter();
    // The filter is not part of the fixture, so the old value is saved first and put back below.
    // Only non-fatal checks stand in between, so a failing case cannot skip the restore.
    com_kelmo::setTraceFilter(0x80, 0);
    LogCapture log;
    struct Case {
        const char* what;
        int result;
        bool traced;
    };
    // The calls run while this array is being initialised, not in the loop. The trace filter and
    // the log capture must therefore be in place before it.
    const Case cases[] = {
        {"no core service", csappChangePatientVariables(nullptr, kLiveAgent, nullptr, id, &changes), true},
        {"negative handle", csappChangePatientVariables(f.cs, -1, nullptr, id, &changes), true},
        {"no patient (INT_MAX)", csappChangePatientVariables(f.cs, kLiveAgent, nullptr, INT_MAX, &changes), true},
        {"no list", csappOverridePatientVariables(f.cs, kLiveAgent, nullptr, id, nullptr), true},
        {"no drug request", csappDrugPatient(f.cs, kLiveAgent, nullptr, id, nullptr), true},
        {"result object without append", csappListPatientDrugs(f.cs, kLiveAgent, nullptr, id, &withoutAppend), true},
        {"no attach request", csappAttachDetachSimulator(f.cs, kLiveAgent, nullptr, nullptr), true},
        {"no patient list", csappGetPatientList(f.cs, kLiveAgent, nullptr, nullptr), true},
        {"agent gone", csappChangePatientVariables(f.cs, kGoneAgent, nullptr, id, &changes), false},
        {"agent of a service that does not exist", csappResetPatientVariables(f.cs, 0x07000000, nullptr, id, &changes),
         false},
    };
    // Counts the cases expected to write the trace, eight of the ten, so the log check follows the
    // table when cases are added.
    int traced = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, -1);
        traced += c.traced ? 1 : 0;
    }
    // Only the argument refusals wrote the trace (the two gone agents are silent).
    EXPECT_EQ(log.count("Invalid or null argument/variable"), traced);
    // Splits the saved 64-bit filter into its low and high 32 bits, the order in which
    // setTraceFilter was given 0x80 and 0 above.
    com_kelmo::setTraceFilter(static_cast<uint32_t>(filter), static_cast<uint32_t>(filter >> 32));
    EXPECT_FALSE(csappIsKnownAgent(f.cs, kGoneAgent));
    EXPECT_TRUE(csappIsKnownAgent(f.cs, kLiveAgent));
    EXPECT_FALSE(csappIsKnownAgent(f.cs, -5));
    EXPECT_FALSE(csappIsKnownAgent(nullptr, kLiveAgent));
    freeORVAArray(&changes);
}

TEST(CoreServiceApplication, PatientListAndRelayOfTheLogEngine) {
    Fixture f;
    ASSERT_TRUE(f.create());
    // The patient list through the gateway's patient request.
    ORVAArray list{};
    ASSERT_EQ(initORVAArray(&list, 4, 4, 144), 0);
    EXPECT_EQ(csGatewayPatientRequest(f.cs, kLiveAgent, nullptr, &list), 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(orvaArrayAt<PatientListRecord>(&list, 0)->id, 0x00050003);
    EXPECT_EQ(csGatewayPatientRequest(f.cs, kGoneAgent, nullptr, &list), -1);
    freeORVAArray(&list);

    // The relay: two targets, one reachable, the other reported unreachable.
    std::vector<uint8_t> payload = apptest::message(3, 274, Body{}.w(1).w(1));
    XServiceMessage message{};
    // Holds a raw pointer into payload, so the vector must stay alive and unchanged until the last
    // request below.
    message.message = ORVADataXBarMessage{nullptr, payload.data(), static_cast<int32_t>(payload.size())};
    AddressBlock targets[2];
    for (AddressBlock& t : targets)
        for (auto& w : t.word) w = 0xFFFFFFFFu;
    // Word 3 carries the agent id that the relay stub records; the other words keep the 0xFFFFFFFF
    // filled in above.
    targets[0].word[3] = 0x03000007;  // the agent the log engine names
    targets[1].word[3] = 0x03000008;
    LogDeliveryTargets t{2, targets};
    LogDeliveryResult results[2]{};
    LogDeliveryResults r{2, 0, results};
    csGatewayPatientDataRequest(f.cs, kLiveAgent, nullptr, &message, &t, &r);
    ASSERT_EQ(f.relayed.size(), 1u);
    EXPECT_EQ(f.relayed[0].first, 0x03000007);
    EXPECT_EQ(f.relayed[0].second, static_cast<int32_t>(payload.size()));
    // Only failures are reported. The reachable target leaves no entry, so 0x03000008, the second
    // target, appears in results[0].
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(results[0].address.word[3], 0x03000008u);
    EXPECT_EQ(results[0].status, 2);
    // Targets without addresses, or a negative count: refused before anything is relayed.
    LogDeliveryTargets bad{2, nullptr};
    EXPECT_EQ(csGatewayPatientDataRequest(f.cs, kLiveAgent, nullptr, &message, &bad, &r), -1);
    LogDeliveryTargets negative{-1, targets};
    EXPECT_EQ(csGatewayPatientDataRequest(f.cs, kLiveAgent, nullptr, &message, &negative, &r), -1);
    // Still the one relay from the first request, which shows that neither refused call got as far
    // as the stub.
    EXPECT_EQ(f.relayed.size(), 1u);
}

}  // namespace
