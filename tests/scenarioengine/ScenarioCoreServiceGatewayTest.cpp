// The engine's patient gateway over a real core service: sessions are sessions of the engine's
// own gateway (kind 16), subscriptions, publications, changes and drugs go through the core
// service's gateway calls in the list forms the core data manager reads, and reads look at the
// session's engine agent. The general service, the patient agents and the core data manager's
// calls behind the gateway API are stand-ins that record what reaches them.
#include "ORVACSCompService.h"
#include "ORVACoreServiceGateway.h"
#include "ScenarioCoreServiceGateway.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The id the fake general service reports as the core service's own. The two patient ids differ in
// their low bits, and findPatient below accepts the first and refuses the second.
constexpr int32_t kOwnId = 0x00050000;
constexpr int32_t kPatient = 0x00050001;
constexpr int32_t kUnknownPatient = 0x00050009;

// One call to a change, fluids, override or reset entry of the gateway API. The entries are kept
// as raw bytes, back to back, together with the element size, so a test can check the layout
// handed over as well as the values in it.
struct ListCall {
    std::string call;
    int32_t handle;
    uint32_t value;
    int32_t patient;
    int32_t elementSize;
    std::vector<uint8_t> entries;
};

// One drug call. The request and the name are copied while the call runs, so the record does not
// depend on the caller's data afterwards.
struct DrugCall {
    int32_t handle;
    uint32_t value;
    int32_t patient;
    ScenarioDrugRequest request;
    std::string name;
};

// What the fakes record and how they are told to answer, fresh for each test. The fakes are plain
// functions with no context argument, so they reach it through g_world, which must be set before
// the core service first calls one.
struct World {
    std::map<int32_t, ORVAService*> services;
    std::vector<GatewayPatientAgentRecord> agents;
    int started = 0, stopped = 0, released = 0;
    std::vector<ListCall> calls;
    std::vector<DrugCall> drugs;
    std::vector<std::string> subscribedNames, publishedNames;
    // Period of the latest subscribed item. It starts at -1 because 0 is a real period, the one HR
    // is subscribed with.
    int32_t subscribePeriod = -1;
    bool refuseChanges = false;
};
World* g_world = nullptr;

// Has no content because only its address is used: the fakes take the general service pointer and
// pass it on, but don't read through it.
struct FakeGeneralService {};
FakeGeneralService g_general;

ORVACoreDataGeneralService* create(ORVACoreService*, const CoreServiceInitRecord*) {
    return reinterpret_cast<ORVACoreDataGeneralService*>(&g_general);
}
int32_t getId(ORVACoreDataGeneralService*) { return kOwnId; }
int registerService(ORVACoreDataGeneralService*, int32_t type, ORVAService* service) {
    g_world->services[type] = service;
    return type;
}
// Erasing a type that is not registered removes nothing and gives -1, so unregistering twice shows
// up as a failure.
int unregisterService(ORVACoreDataGeneralService*, int32_t type) { return g_world->services.erase(type) == 1 ? 0 : -1; }
ORVAService* findService(ORVACoreDataGeneralService*, int32_t type) {
    auto it = g_world->services.find(type);
    return it == g_world->services.end() ? nullptr : it->second;
}
// Builds the session handle from the service type in the top byte and the service's own session
// number below it: type 16 and session 1 give 0x10000001. A negative session number is turned into
// -1 before the merge, as its high bits would otherwise overwrite the type.
int32_t openSession(ORVACoreDataGeneralService* gs, int32_t type, const ORVASessionContext* context,
                    const ORVASessionRequest* request) {
    ORVAService* service = findService(gs, type);
    if (service == nullptr) return -1;
    const int32_t session = service->openSession(service, context, request);
    return session < 0 ? -1 : (type << 24) | session;
}
// Finds the service again from the handle's top byte, so 0x10000001 leads back to type 16. The
// session number itself is not passed on; the service gets the context and the request.
int closeSession(ORVACoreDataGeneralService* gs, int32_t handle, const ORVASessionContext* context,
                 const ORVASessionRequest* request) {
    ORVAService* service = findService(gs, handle >> 24);
    return service == nullptr ? -1 : service->closeSession(service, context, request);
}
// Decides which patients exist: for an id other than kPatient the lookup fails and no session can
// be opened. The world's address serves as the patient pointer, which the fakes don't look into.
int findPatient(ORVACoreService*, int32_t patientId, CompServiceAttachRecord* r) {
    if (patientId != kPatient) return -1;
    r->summary = 0x101;
    r->patient = g_world;
    return 0;
}
// Keeps a copy of the record, including its update callback, so that a test can play the patient
// agent and push values into the gateway. The returned pointer is the vector's own address, which
// stays the same when the vector grows.
void* createPatientAgent(ORVACoreService*, const GatewayPatientAgentRecord* record) {
    g_world->agents.push_back(*record);
    return &g_world->agents;  // one patient in this test: the list stands for its agent
}
// The comma operator counts the call and then yields 0 for success. The stop and release fakes
// below work the same way.
int startAgent(void*) { return ++g_world->started, 0; }
int stopAgent(void*) { return ++g_world->stopped, 0; }
int releaseAgent(void*) { return ++g_world->released, 0; }

// Reads a fixed-size name field. A name that fills the whole field has no terminating zero, so the
// length is bounded by the field size.
std::string fieldName(const char* field) { return std::string(field, strnlen(field, SCENARIO_VARIABLE_SIZE)); }

// The core data manager's calls behind the gateway API.
int subscribeCall(ORVACoreService*, int32_t, const uint32_t*, int32_t, void* names, ORVAArray* results) {
    auto* items = static_cast<ORVAArray*>(names);
    // The two sizes are the item and result forms this call takes. Any other layout is refused
    // here, before the copy below could read an entry at the wrong size.
    if (items->elementSize != 40 || results->elementSize != 48) return -1;
    for (int32_t i = 0; i < items->count; ++i) {
        ScenarioSubscribeItem item;
        std::memcpy(&item, items->get(items, i), sizeof item);
        const std::string name = fieldName(item.name);
        g_world->subscribedNames.push_back(name);
        g_world->subscribePeriod = item.periodUs;
        // Grants each name an id and a current value: HR gets 7 and 61.0, any other name 9 and
        // 0.5. The tests use 7 as the value's index in the engine agent, so the two must be
        // changed together.
        ScenarioSubscribeResult r{name == "HR" ? 7 : 9, item.periodUs, 0, name == "HR" ? 61.0f : 0.5f, {}};
        std::memcpy(r.name, item.name, sizeof r.name);
        results->insert(results, results->count, &r);
    }
    return 0;
}
int publishCall(ORVACoreService*, int32_t, const uint32_t*, int32_t, void* names, ORVAArray* results) {
    auto* items = static_cast<ORVAArray*>(names);
    if (items->elementSize != 36 || results->elementSize != 44) return -1;
    // Looks at the first entry alone, so a list must hold at least one name, and further names
    // would go unrecorded.
    ScenarioPublishItem item;
    std::memcpy(&item, items->get(items, 0), sizeof item);
    const std::string name = fieldName(item.name);
    // Success with an empty result list is how a refusal looks here. The gateway has to notice the
    // missing entry, as the return code does not tell it.
    if (name == "NOSUCH") return 0;  // nothing granted: no result entry
    g_world->publishedNames.push_back(name);
    // The id counts from the names published so far, this one included, so the first publication
    // of a test gets 101, the second 102 and so on. The cases further down rely on that order.
    ScenarioPublishResult r{static_cast<int32_t>(100 + g_world->publishedNames.size()), 0, 0.0f, {}};
    std::memcpy(r.name, item.name, sizeof r.name);
    results->insert(results, results->count, &r);
    return 0;
}
// One body for the seven list calls. Which is the index into kNames, so the order of the names
// must match the numbers used when SetUp fills the gateway API.
template <int Which>
int changeCall(ORVACoreService*, int32_t handle, const uint32_t* value, int32_t patient, void* list) {
    static const char* const kNames[] = {"change", "fluids", "override", "reset", "change+d", "fluids+d", "override+d"};
    auto* a = static_cast<ORVAArray*>(list);
    // A null flag pointer is recorded as 0xDEAD, so a call without a flag fails the comparison
    // instead of passing for flag 0.
    ListCall c{kNames[Which], handle, value != nullptr ? *value : 0xDEADu, patient, a->elementSize, {}};
    for (int32_t i = 0; i < a->count; ++i) {
        const auto* p = static_cast<const uint8_t*>(a->get(a, i));
        c.entries.insert(c.entries.end(), p, p + a->elementSize);
    }
    // The call is recorded before the answer is chosen, so a refused change also leaves an entry
    // in calls.
    g_world->calls.push_back(c);
    return g_world->refuseChanges ? -1 : 1;
}
int drugCall(ORVACoreService*, int32_t handle, const uint32_t* value, int32_t patient, void* drug) {
    const auto* d = static_cast<const ScenarioDrugRequest*>(drug);
    g_world->drugs.push_back({handle, *value, patient, *d, d->name});
    return 0;
}

// The engine comes from allocScenarioEngine and must go back through freeScenarioEngine, not
// through delete.
struct EngineDeleter {
    void operator()(ScenarioEngine* e) const { freeScenarioEngine(e); }
};

class ScenarioCoreServiceGateway : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: the core service calls the fakes from here on, and they dereference
        // g_world.
        g_world = &world;
        cs = coreServiceCreate();
        ASSERT_NE(cs, nullptr);
        CoreServiceNeighbours n{};
        n.generalServiceCreate = create;
        n.generalServiceGetId = getId;
        n.registerService = registerService;
        n.unregisterService = unregisterService;
        n.findService = findService;
        n.openServiceSession = openSession;
        n.closeServiceSession = closeSession;
        n.findPatient = findPatient;
        n.createGatewayPatientAgent = createPatientAgent;
        n.startPatientDataAgent = startAgent;
        n.stopPatientDataAgent = stopAgent;
        n.releasePatientDataAgent = releaseAgent;
        n.gatewayApi.subscribePatientVariables = subscribeCall;
        n.gatewayApi.publishPatientVariables = publishCall;
        n.gatewayApi.changePatientVariables = changeCall<0>;
        n.gatewayApi.administerPatientFluids = changeCall<1>;
        n.gatewayApi.overridePatientVariables = changeCall<2>;
        n.gatewayApi.resetPatientVariables = changeCall<3>;
        n.gatewayApi.changePatientVariablesWithDuration = changeCall<4>;
        n.gatewayApi.administerPatientFluidsWithDuration = changeCall<5>;
        n.gatewayApi.overridePatientVariablesWithDuration = changeCall<6>;
        n.gatewayApi.drugPatient = drugCall;
        // The neighbours are set before coreServiceInit, and the engine is registered only after
        // both have succeeded.
        ASSERT_EQ(coreServiceSetNeighbours(cs, &n), 0);
        CoreServiceInitRecord init{};
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        engine.reset(allocScenarioEngine());
        ASSERT_NE(engine, nullptr);
        // Kept as a member because the engine is given its address, and because tests call its
        // functions directly to get past the engine's own checks.
        gateway = scenarioCoreServiceGateway(cs);
        ASSERT_EQ(initScenarioEngine(engine.get(), cs, &gateway), 0);
        g = coreServiceGetScenarioGateway(cs);
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override {
        // The core service stops the engine's gateway (which reads the engine's channel) first.
        if (cs != nullptr) {
            EXPECT_EQ(coreServiceRelease(cs), 0);
        }
        // The engine is freed between the release and the deletion of the core service. g_world is
        // cleared last, as closing sessions during the release still runs the fakes.
        engine.reset();
        if (cs != nullptr) coreServiceDelete(cs);
        g_world = nullptr;
    }
    // Registers the patient with the engine (its session opens) and returns its registration.
    ScenarioPatientRegistration* addPatient() {
        // The result is 1 even for a patient without a session, so callers must look at the
        // registration's handle to learn whether one was opened.
        EXPECT_EQ(addScenarioPatient(engine.get(), kPatient), 1);
        return findScenarioRegistration(engine.get(), kPatient);
    }
    // Rebuilds the first entry from the recorded bytes. If there are too few, the item stays
    // zeroed, and its id 0 matches none of the published ids.
    static ScenarioChangeItem changeAt(const ListCall& c) {
        ScenarioChangeItem item{};
        if (c.entries.size() >= sizeof item) std::memcpy(&item, c.entries.data(), sizeof item);
        return item;
    }
    static ScenarioOnsetItem onsetAt(const ListCall& c) {
        ScenarioOnsetItem item{};
        if (c.entries.size() >= sizeof item) std::memcpy(&item, c.entries.data(), sizeof item);
        return item;
    }

    World world;
    ORVACoreService* cs = nullptr;
    std::unique_ptr<ScenarioEngine, EngineDeleter> engine;
    ScenarioPatientGateway gateway{};
    CoreServiceGateway* g = nullptr;
};

TEST_F(ScenarioCoreServiceGateway, APatientsSessionIsASessionOfTheEnginesGateway) {
    ScenarioPatientRegistration* r = addPatient();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sessionHandle, (16 << 24) | 1) << "slot 0 is the gateway's own agent";
    EngineAgent* agent = csGatewayFindEngineAgent(g, kPatient);
    ASSERT_NE(agent, nullptr);
    // The registration's record is the engine agent itself, so later reads take their values
    // straight from it without another lookup.
    EXPECT_EQ(r->dataRecord, agent);
    EXPECT_EQ(agent->size, ENGINE_AGENT_MAX_VALUES);
    // The session carries the engine's callback: a changed value wakes the patient's scenarios
    // at once instead of at their next time-out.
    EXPECT_NE(agent->changed, nullptr);
    EXPECT_EQ(agent->userData, engine.get());
    ASSERT_EQ(world.agents.size(), 1u);
    EXPECT_EQ(world.agents[0].patientId, kPatient);
    EXPECT_EQ(world.agents[0].gateway, g);
    EXPECT_EQ(world.started, 1);

    // The subscription's id is the value's index in the engine agent; the patient agent's
    // updates are what the engine reads.
    ASSERT_EQ(subscribeScenarioVariable(engine.get(), "HR", kPatient), 0);
    EXPECT_EQ(world.subscribedNames, std::vector<std::string>{"HR"});
    EXPECT_EQ(world.subscribePeriod, 0);
    float hr = 0.0f;
    ASSERT_EQ(readScenarioPatientVariable(engine.get(), "HR", kPatient, &hr), 0);
    EXPECT_FLOAT_EQ(hr, 61.0f) << "the subscription's current value is written into the agent";
    // Index 7 is the id subscribeCall granted for HR. Calling the recorded update function does
    // what the patient agent would do when the value changes, and 88.5 replaces the initial 61.0.
    const PatientValueChange changed[] = {{7, 88.5f}};
    const PatientAgentUpdate update{changed, 1, nullptr, 0};
    ASSERT_EQ(world.agents[0].update(g, kPatient, &update), 0);
    ASSERT_EQ(readScenarioPatientVariable(engine.get(), "HR", kPatient, &hr), 0);
    EXPECT_FLOAT_EQ(hr, 88.5f);
    ASSERT_EQ(subscribeScenarioVariable(engine.get(), "PATIENT_SYSTEMTIME", kPatient), 0);
    EXPECT_EQ(world.subscribePeriod, 120000);

    // Unregistering closes the session: the patient agent is stopped and released and the
    // engine agent goes.
    EXPECT_EQ(unregisterScenarioPatient(engine.get(), kPatient), 1);
    EXPECT_EQ(world.stopped, 1);
    EXPECT_EQ(world.released, 1);
    EXPECT_EQ(csGatewayFindEngineAgent(g, kPatient), nullptr);
}

TEST_F(ScenarioCoreServiceGateway, AnUnknownPatientGetsNoSession) {
    // The patient is registered all the same, but with handle -1 and no data record.
    EXPECT_EQ(addScenarioPatient(engine.get(), kUnknownPatient), 1);
    ScenarioPatientRegistration* r = findScenarioRegistration(engine.get(), kUnknownPatient);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sessionHandle, -1);
    EXPECT_EQ(r->dataRecord, nullptr);
    EXPECT_TRUE(world.agents.empty());
    EXPECT_EQ(csGatewayFindEngineAgent(g, kUnknownPatient), nullptr);
    int32_t handle = 0;
    void* record = nullptr;
    EXPECT_EQ(gateway.openSession(gateway.context, INT_MAX, &handle, &record), -1);
    EXPECT_EQ(gateway.openSession(gateway.context, -3, &handle, &record), -1);
}

TEST_F(ScenarioCoreServiceGateway, StatementsReachTheCoreServicesCallsInTheirListForms) {
    ScenarioPatientRegistration* r = addPatient();
    ASSERT_NE(r, nullptr);
    const int32_t session = r->sessionHandle;
    ASSERT_EQ(publishScenarioVariable(engine.get(), "HR", kPatient), 0);          // 101
    ASSERT_EQ(publishScenarioVariable(engine.get(), "FIO2", kPatient), 0);        // 102
    ASSERT_EQ(publishScenarioVariable(engine.get(), "Adrenaline", kPatient), 0);  // 103
    EXPECT_EQ(world.publishedNames, (std::vector<std::string>{"HR", "FIO2", "Adrenaline"}));

    struct Case {
        const char* what;
        // Held as a function so that the statement runs inside the loop, after the earlier calls
        // have been cleared.
        std::function<int()> statement;
        const char* call;
        int32_t id;
        float value;
        int32_t durationMs;  // -1: a SET form
        uint32_t flag;
    };
    ScenarioEngine* e = engine.get();
    // Each row fixes which call a statement ends in. HR goes to override, and to reset when set to
    // -1; FIO2 goes to change, or to fluids with operator 3. The ONSET forms use the "+d" calls
    // and turn seconds into milliseconds, so 2.5 s arrives as 2500.
    const Case cases[] = {
        {"SET HR 80 (an override variable)", [&] { return sceSetPatientVariable(e, "HR", 0, kPatient, 80.0f, 0); },
         "override", 101, 80.0f, -1, 0},
        {"SET HR -1 resets the override", [&] { return sceSetPatientVariable(e, "HR", 0, kPatient, -1.0f, 0); },
         "reset", 101, -1.0f, -1, 0},
        {"SET FIO2 0.4 with the medical flag", [&] { return sceSetPatientVariable(e, "FIO2", 0, kPatient, 0.4f, 2); },
         "change", 102, 0.4f, -1, 2},
        {"SET FIO2 delta", [&] { return sceSetPatientVariable(e, "FIO2", 3, kPatient, 0.1f, 0); }, "fluids", 102, 0.1f,
         -1, 0},
        {"ONSET FIO2 0.6 over 2.5 s",
         [&] { return sceOnsetPatientVariable(e, "FIO2", 0, kPatient, 2.5f, 0.6f, 0); }, "change+d", 102, 0.6f, 2500,
         0},
        {"ONSET HR 120 over 10 s (override)",
         [&] { return sceOnsetPatientVariable(e, "HR", 0, kPatient, 10.0f, 120.0f, 0); }, "override+d", 101, 120.0f,
         10000, 0},
        {"ONSET FIO2 delta", [&] { return sceOnsetPatientVariable(e, "FIO2", 3, kPatient, 1.0f, 0.2f, 0); },
         "fluids+d", 102, 0.2f, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world.calls.clear();
        // The fake answers an accepted change with 1, not 0, so the check is for anything but the
        // failure value.
        EXPECT_NE(c.statement(), -1);
        ASSERT_EQ(world.calls.size(), 1u);
        const ListCall& got = world.calls[0];
        EXPECT_EQ(got.call, c.call);
        EXPECT_EQ(got.handle, session);
        EXPECT_EQ(got.patient, kPatient);
        EXPECT_EQ(got.value, c.flag);
        if (c.durationMs < 0) {
            ASSERT_EQ(got.elementSize, 8);
            ASSERT_EQ(got.entries.size(), 8u) << "one entry";
            EXPECT_EQ(changeAt(got).id, c.id);
            EXPECT_FLOAT_EQ(changeAt(got).value, c.value);
        } else {
            ASSERT_EQ(got.elementSize, 12);
            ASSERT_EQ(got.entries.size(), 12u) << "one entry";
            EXPECT_EQ(onsetAt(got).id, c.id);
            EXPECT_FLOAT_EQ(onsetAt(got).value, c.value);
            EXPECT_EQ(onsetAt(got).durationMs, c.durationMs);
        }
    }

    // A refused change is a failed statement.
    world.refuseChanges = true;
    EXPECT_EQ(sceSetPatientVariable(e, "FIO2", 0, kPatient, 0.3f, 0), -1);
    world.refuseChanges = false;

    // Drugs: one drug by name, the administration kind as the route.
    ASSERT_EQ(sceGiveBolus(e, "Adrenaline", kPatient, 0, 1.0f, 0), 0);
    ASSERT_EQ(sceGiveInfusion(e, "Adrenaline", kPatient, 1, 0.05f, 2), 0);
    ASSERT_EQ(world.drugs.size(), 2u);
    EXPECT_EQ(world.drugs[0].handle, session);
    EXPECT_EQ(world.drugs[0].patient, kPatient);
    EXPECT_EQ(world.drugs[0].request.kind, 0);
    EXPECT_EQ(world.drugs[0].request.route, 0) << "bolus";
    EXPECT_FLOAT_EQ(world.drugs[0].request.dose, 1.0f);
    EXPECT_EQ(world.drugs[0].name, "Adrenaline");
    // The route is not the statement's argument as it stands: the infusion was given 1 and arrives
    // as 2, while the bolus given 0 stays 0.
    EXPECT_EQ(world.drugs[1].request.route, 2) << "infusion by weight";
    // Given inside a medical-condition event (flag 2), the drug is still announced and logged:
    // the "no application event" bit does not reach the core service.
    EXPECT_EQ(world.drugs[0].value, 0u);
    EXPECT_EQ(world.drugs[1].value, 0u);

    // A publication the core service does not grant leaves the variable unpublished.
    EXPECT_EQ(publishScenarioVariable(e, "NOSUCH", kPatient), -1);
    // The refused change above was recorded too, so the list must be emptied before checking that
    // the unpublished variable causes no call.
    world.calls.clear();
    EXPECT_EQ(sceSetPatientVariable(e, "NOSUCH", 0, kPatient, 1.0f, 0), -1);
    EXPECT_TRUE(world.calls.empty());
}

TEST_F(ScenarioCoreServiceGateway, AnEndedPatientIsDroppedAndItsSessionClosed) {
    ScenarioPatientRegistration* r = addPatient();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(subscribeScenarioVariable(engine.get(), "HR", kPatient), 0);
    void* record = r->dataRecord;
    EXPECT_EQ(gateway.patientEnded(gateway.context, record), 0);
    float v = 0.0f;
    // The return value is the number of values the agent holds, not a status. It is the full size
    // while the patient lives and 0 once it has ended.
    EXPECT_EQ(gateway.readValue(gateway.context, record, 7, &v), ENGINE_AGENT_MAX_VALUES);
    EXPECT_FLOAT_EQ(v, 61.0f);

    // The patient goes: the core service closes the engine agent, the session stays.
    ASSERT_EQ(csGatewayRemovePatientAgent(g, nullptr, kPatient), 0);
    EXPECT_EQ(gateway.patientEnded(gateway.context, record), 1);
    EXPECT_EQ(gateway.readValue(gateway.context, record, 7, &v), 0) << "an ended patient holds no values";
    EXPECT_NE(readScenarioPatientVariable(engine.get(), "HR", kPatient, &v), 0);

    // The engine's time round notices it, closes the session and drops the patient.
    EXPECT_EQ(updateScenarioTimes(engine.get()), 0);
    EXPECT_EQ(findScenarioRegistration(engine.get(), kPatient), nullptr);
    EXPECT_EQ(csGatewayFindEngineAgent(g, kPatient), nullptr);
    // Both the patient's removal and the closing of the session have happened by now, yet the
    // patient agent is released exactly once.
    EXPECT_EQ(world.released, 1);
}

TEST_F(ScenarioCoreServiceGateway, BadValuesNeverReachTheCoreService) {
    ScenarioPatientRegistration* r = addPatient();
    ASSERT_NE(r, nullptr);
    const ScenarioValueEntry nan{101, std::nanf(""), 0};
    const ScenarioValueEntry inf{101, INFINITY, 1000};
    EXPECT_EQ(gateway.change(gateway.context, SCE_CALL_UPDATE, r->sessionHandle, kPatient, &nan, 0), -1);
    EXPECT_EQ(gateway.change(gateway.context, SCE_CALL_PURE_ONSET, r->sessionHandle, kPatient, &inf, 0), -1);
    EXPECT_EQ(gateway.change(gateway.context, static_cast<ScenarioGatewayCall>(7), r->sessionHandle, kPatient,
                             &nan, 0),
              -1);
    // Each record has one bad field, the route 4 or the NaN dose; the rest matches the bolus
    // accepted in the statements test.
    const ScenarioDrugRecord badRoute{0, 4, 1.0f, "Adrenaline"};
    const ScenarioDrugRecord badDose{0, 0, std::nanf(""), "Adrenaline"};
    EXPECT_EQ(gateway.drug(gateway.context, r->sessionHandle, kPatient, &badRoute, 0), -1);
    EXPECT_EQ(gateway.drug(gateway.context, r->sessionHandle, kPatient, &badDose, 0), -1);
    // The fakes would have accepted these calls, so the empty lists show that the -1 came from the
    // gateway itself.
    EXPECT_TRUE(world.calls.empty());
    EXPECT_TRUE(world.drugs.empty());
    // A value index outside the agent is no reading.
    float v = 123.0f;
    // The index is one past the last value. The result is still the agent's size and the output
    // keeps its 123, so a caller has to compare the index with the returned count before using the
    // value.
    EXPECT_EQ(gateway.readValue(gateway.context, r->dataRecord, ENGINE_AGENT_MAX_VALUES, &v), ENGINE_AGENT_MAX_VALUES);
    EXPECT_FLOAT_EQ(v, 123.0f);
    // A long name is cut to its 32-byte field, not read past it.
    const std::string longName(40, 'X');
    int32_t id = -1;
    char returned[SCENARIO_VARIABLE_SIZE] = {};
    ASSERT_EQ(gateway.publish(gateway.context, r->sessionHandle, kPatient, longName.c_str(), &id, returned), 0);
    EXPECT_EQ(world.publishedNames.back(), std::string(32, 'X'));
}

}  // namespace
