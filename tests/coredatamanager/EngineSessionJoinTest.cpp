// The in-process engines joined to a real core service and core data manager: an engine session
// opens on a started patient through the gateway, the session's patient agent (the core data
// manager's) feeds the engine agent, the engine's publications and changes reach the patient,
// refused lists change nothing, and a closed session leaves no agent behind.
#include "CoreDataManagerTestSupport.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACSCompService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceActions.h"
#include "ORVACoreServiceJoin.h"
#include "ORVAEnginePatientAgents.h"
#include "ORVALogEngine.h"
#include "ORVAPatientDataController.h"
#include "ORVAProtocolAgent.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEnginePatient.h"
#include "ScenarioCoreServiceGateway.h"
#include "ScenarioEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
constexpr int32_t kCoreServiceId = 0x00050000;
// The mannequin measures the patient's position and hands it to the patient: a variable the
// physiology takes as input and no model writes.
constexpr const char* kMeasured = "PATIENT_POSITION_DETECTED";

// Generous bounds: the patient's ticks and the engines' threads run on a loaded machine.
bool waitFor(const std::function<bool()>& done, seconds limit = seconds(20)) {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return done();
}

struct ChangeEntry {
    int32_t index;
    float value;
};
struct ChangeWithDurationEntry {
    int32_t index;
    float value;
    int32_t durationMs;
};

class EngineSessionJoin : public ::testing::Test {
protected:
    void SetUp() override {
        cdmtest::initPhysiologyOnce();
        cs = coreServiceCreate();
        ASSERT_NE(cs, nullptr);
        const CoreServiceNeighbours n = coreDataManagerNeighbours();
        ASSERT_EQ(coreServiceJoinCoreDataManagerLayer(cs, &n), 0);
        ASSERT_EQ(coreServiceJoinApplicationLayer(cs, kCoreServiceId), 0);
        CoreServiceInitRecord init{};
        init.word[0] = kCoreServiceId;
        init.word[2] = 8;
        init.word[3] = 16;
        ASSERT_EQ(coreServiceInit(cs, &init), 0);
        ASSERT_EQ(coreServiceSetName(cs, "Engine join test"), 0);
        ASSERT_EQ(coreServiceInitEventDistribution(cs, nullptr), 0);
        CoreDataManagerInitRecord record{0, kCoreServiceId, 0, 32, 32, 0, 0, cs};
        ASSERT_EQ(coreServiceInitCoreDataManager(cs, &record), 0);
        cdm = coreServiceCoreDataManager(cs);
        ASSERT_NE(cdm, nullptr);
        resetXServiceAddress(&header.address);
    }
    void TearDown() override {
        if (cs == nullptr) return;
        // The start-up's order: engine threads, patients, the core service, then the engines.
        if (sim != nullptr) stopORVASimulationEngine(sim);
        coreServiceStopPatients(cs);
        EXPECT_EQ(coreServiceStopNetworkParts(cs), 0);
        coreServiceRelease(cs);
        EXPECT_EQ(cdmCountEnginePatientAgents(cs), 0) << "the sessions' patient agents are released";
        coreServiceLeaveApplicationLayer(cs);
        EXPECT_EQ(coreServiceLeaveCoreDataManagerLayer(cs), 0);
        if (sim != nullptr) {
            sim->coreService = nullptr;
            releaseORVASimulationEngine(sim);
        }
        if (scenario != nullptr) freeScenarioEngine(scenario);
        coreServiceDelete(cs);
    }

    int32_t startPatient() {
        const int32_t id = cdmOpenPatient(cdm, &header, nullptr);
        EXPECT_NE(id, INT_MAX);
        EXPECT_EQ(cdmStartPatient(cdm, &header, id), 0);
        return id;
    }
    float patientValue(int32_t id, const char* name) {
        ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
        return patient == nullptr ? std::numeric_limits<float>::quiet_NaN() : cdmtest::storeValue(patient, name);
    }
    // A simulation engine of the core service without product modules, its threads running.
    void startSimulationEngine() {
        sim = allocORVASimulationEngine();
        ASSERT_NE(sim, nullptr);
        ORVASimulationEngineInit init{kCoreServiceId, 0, nullptr, {}};
        ASSERT_EQ(initORVASimulationEngine(sim, &init), 0);
        ASSERT_EQ(attachORVASimulationEngineCoreService(sim, cs), 0);
        ASSERT_EQ(startORVASimulationEngine(sim), 0);
    }

    ORVACoreService* cs = nullptr;
    ORVACoreDataManager* cdm = nullptr;
    CSRequestHeader header{};
    ORVASimulationEngine* sim = nullptr;
    ScenarioEngine* scenario = nullptr;
};

// A started patient attaches the simulation engine (event 274 through the gateway); the engine's
// subscription gets the patient's values into its items; what the engine measures and publishes
// reaches the patient; the engine's detach closes the session and leaves no agent.
TEST_F(EngineSessionJoin, TheSimulationEngineFollowsAStartedPatientAndFeedsItsMeasurementsBack) {
    startSimulationEngine();
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(sim);
    const int32_t id = startPatient();
    ASSERT_TRUE(waitFor([&] { return sep->agentAddress.load() != -1; })) << "the engine attached on event 274";
    const int32_t address = sep->agentAddress.load();
    EXPECT_EQ(address >> 24, 17) << "a session of the simulation gateway";
    EXPECT_EQ(sep->patientId.load(), id);
    EXPECT_EQ(cdmCountEnginePatientAgents(cs), 1);
    CoreServiceGateway* g = coreServiceGetSimulationGateway(cs);
    ASSERT_NE(g, nullptr);
    EngineAgent* values = csGatewayFindEngineAgent(g, id);
    ASSERT_NE(values, nullptr);

    // Subscribed values arrive in the engine's items (through the patient agent's updates).
    int32_t period = 0;
    const int32_t hrIndex = subscribeSEPatientItemByName(sim, "HR", &period);
    ASSERT_GE(hrIndex, 0);
    ASSERT_LT(hrIndex, values->size);
    const int32_t hrSep = findSEPatientItem(sep, "HR")->sepId;
    ASSERT_TRUE(waitFor([&] {
        float hr = 0.0f;
        getSEPatientItemValue(sep, &hr, hrSep, nullptr);
        return hr > 30.0f && hr < 200.0f && std::fabs(hr - values->values[hrIndex].load()) < 1e-3f;
    })) << "HR of the running patient in the engine's item";

    // The engine's publication: its write reaches the patient on the next ticks.
    int32_t publishedPeriod = 0;
    const int32_t index = publishSEPatientItemByName(sim, kMeasured, &publishedPeriod);
    ASSERT_GE(index, 0) << "the publication is granted";
    const int32_t measuredSep = findSEPatientItem(sep, kMeasured)->sepId;
    ASSERT_EQ(addSEPatientPublication(sep, index, measuredSep), 0);
    const float measured = 3.0f;
    ASSERT_EQ(writeSEPatientItems(sep, 1, &measuredSep, &measured, SEP_ORIGIN_ENGINE), 0);
    EXPECT_TRUE(waitFor([&] { return patientValue(id, kMeasured) == measured; }))
        << "value in the patient: " << patientValue(id, kMeasured);

    // The session closes with the engine's detach: no patient agent, no engine agent left.
    ASSERT_EQ(detachORVASimulationEnginePatient(sim), 0);
    EXPECT_EQ(cdmCountEnginePatientAgents(cs), 0);
    EXPECT_EQ(csGatewayFindEngineAgent(g, id), nullptr);
    EXPECT_EQ(cdmFindEnginePatientAgent(cs, address, id), nullptr);
    // The old session address names nobody now.
    const ChangeEntry late{index, 4.0f};
    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<ChangeEntry>(&list, 1, 0), 0);
    list.insert(&list, -1, &late);
    const uint32_t word = 5;
    EXPECT_EQ(csGatewayUpdate(cs, address, &word, id, &list), -1);
    freeORVAArray(&list);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(patientValue(id, kMeasured), measured);
}

// Lists an engine hands over are checked before anything reaches the patient: one bad entry
// (an index that is no publication of the session, a value that is not finite, a negative
// duration) or a wrong element size refuses the whole list.
TEST_F(EngineSessionJoin, RefusedListsChangeNothing) {
    startSimulationEngine();
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(sim);
    const int32_t id = startPatient();
    ASSERT_TRUE(waitFor([&] { return sep->agentAddress.load() != -1; }));
    const int32_t address = sep->agentAddress.load();
    int32_t period = 0;
    const int32_t index = publishSEPatientItemByName(sim, kMeasured, &period);
    ASSERT_GE(index, 0);
    // A good change first, so "nothing changed" is seen against a known value.
    const uint32_t word = 5;  // quiet: no change event
    {
        ORVAArray list{};
        ASSERT_EQ(initORVAArrayOf<ChangeEntry>(&list, 1, 0), 0);
        const ChangeEntry good{index, 2.0f};
        list.insert(&list, -1, &good);
        EXPECT_EQ(csGatewayUpdate(cs, address, &word, id, &list), 0);
        freeORVAArray(&list);
        ASSERT_TRUE(waitFor([&] { return patientValue(id, kMeasured) == 2.0f; }));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<ChangeEntry> entries;
    };
    const Case cases[] = {
        {"unknown index", {{index + 50, 7.0f}}},
        {"negative index", {{-1, 7.0f}}},
        {"index past the tables", {{100000, 7.0f}}},
        {"NaN", {{index, nan}}},
        {"infinity", {{index, -inf}}},
        {"good entry then a bad one", {{index, 7.0f}, {index, nan}}},
    };
    for (const Case& c : cases) {
        ORVAArray list{};
        ASSERT_EQ(initORVAArrayOf<ChangeEntry>(&list, 2, 0), 0);
        for (const ChangeEntry& e : c.entries) list.insert(&list, -1, &e);
        EXPECT_EQ(csGatewayUpdate(cs, address, &word, id, &list), -1) << c.what;
        EXPECT_EQ(csGatewayOverride(cs, address, &word, id, &list), -1) << c.what;
        freeORVAArray(&list);
    }
    {
        // The change call with entries of the duration form, and the reverse.
        ORVAArray wide{};
        ASSERT_EQ(initORVAArrayOf<ChangeWithDurationEntry>(&wide, 1, 0), 0);
        const ChangeWithDurationEntry entry{index, 7.0f, 1000};
        wide.insert(&wide, -1, &entry);
        EXPECT_EQ(csGatewayUpdate(cs, address, &word, id, &wide), -1) << "12-byte entries in the 8-byte call";
        const ChangeWithDurationEntry negative{index, 7.0f, -5};
        wide.set(&wide, 0, &negative);
        EXPECT_EQ(csGatewayPureOnset(cs, address, &word, id, &wide), -1) << "negative duration";
        freeORVAArray(&wide);
        ORVAArray narrow{};
        ASSERT_EQ(initORVAArrayOf<ChangeEntry>(&narrow, 1, 0), 0);
        const ChangeEntry e{index, 7.0f};
        narrow.insert(&narrow, -1, &e);
        EXPECT_EQ(csGatewayPureOnset(cs, address, &word, id, &narrow), -1) << "8-byte entries in the onset call";
        freeORVAArray(&narrow);
    }
    {
        // Subscription lists: request entries of the wrong size, results of an unknown size,
        // a sampled request (engines take no sample records).
        struct Short {
            int32_t period;
            char name[32];
        };
        struct Request {
            int32_t period;
            int32_t batch;
            char name[32];
        };
        ORVAArray shortItems{}, items{}, results{}, oddResults{};
        ASSERT_EQ(initORVAArrayOf<Short>(&shortItems, 1, 0), 0);
        ASSERT_EQ(initORVAArrayOf<Request>(&items, 1, 0), 0);
        ASSERT_EQ(initORVAArray(&results, 4, 0, 16), 0);
        ASSERT_EQ(initORVAArray(&oddResults, 4, 0, 20), 0);
        Short s{0, "HR"};
        shortItems.insert(&shortItems, -1, &s);
        Request sampled{-1, 1200000, "HR"};
        items.insert(&items, -1, &sampled);
        EXPECT_EQ(csGatewaySubscribeVariables(cs, address, nullptr, id, &shortItems, &results), -1);
        EXPECT_EQ(csGatewaySubscribeVariables(cs, address, nullptr, id, &items, &results), -1) << "sampled";
        Request plain{0, 0, "HR"};
        items.set(&items, 0, &plain);
        EXPECT_EQ(csGatewaySubscribeVariables(cs, address, nullptr, id, &items, &oddResults), -1) << "20-byte results";
        EXPECT_EQ(results.count, 0);
        EXPECT_EQ(oddResults.count, 0);
        // Another patient's id at this session's address is not this session.
        EXPECT_EQ(csGatewaySubscribeVariables(cs, address, nullptr, id + 1, &items, &results), -1);
        EXPECT_EQ(results.count, 0);
        freeORVAArray(&shortItems);
        freeORVAArray(&items);
        freeORVAArray(&results);
        freeORVAArray(&oddResults);
    }
    std::this_thread::sleep_for(milliseconds(300));  // a few ticks for anything queued to land
    EXPECT_EQ(patientValue(id, kMeasured), 2.0f) << "no refused list reached the patient";
    EXPECT_EQ(cdmFindEnginePatientAgent(cs, address, id)->refusedLists.load(), 18);
}

// The scenario engine's gateway over the joined core service: its session, a subscription in the
// 48-byte form read through the engine agent, SET and ONSET statements reaching the patient
// through the 44-byte publication form, and its session's close.
TEST_F(EngineSessionJoin, TheScenarioEnginesSessionSubscribesPublishesAndChangesThePatient) {
    scenario = allocScenarioEngine();
    ASSERT_NE(scenario, nullptr);
    const ScenarioPatientGateway gateway = scenarioCoreServiceGateway(cs);
    ASSERT_EQ(initScenarioEngine(scenario, cs, &gateway), 0);
    const int32_t id = startPatient();

    int32_t handle = -1;
    void* record = nullptr;
    ASSERT_EQ(gateway.openSession(gateway.context, id, &handle, &record), 0);
    EXPECT_EQ(handle >> 24, 16);
    EXPECT_EQ(cdmCountEnginePatientAgents(cs), 1);
    int32_t hr = -1;
    char name[32] = {};
    ASSERT_EQ(gateway.subscribe(gateway.context, handle, id, "HR", 120000, &hr, name), 0);
    EXPECT_STREQ(name, "HR");
    EXPECT_TRUE(waitFor([&] {
        float v = 0.0f;
        return gateway.readValue(gateway.context, record, hr, &v) > 0 && v > 30.0f && v < 200.0f;
    })) << "the patient's HR in the session's engine agent";

    int32_t measured = -1;
    ASSERT_EQ(gateway.publish(gateway.context, handle, id, kMeasured, &measured, name), 0);
    const ScenarioValueEntry set{measured, 1.0f, 0};
    ASSERT_EQ(gateway.change(gateway.context, SCE_CALL_UPDATE, handle, id, &set, 0), 0);
    EXPECT_TRUE(waitFor([&] { return patientValue(id, kMeasured) == 1.0f; }));
    // An ONSET: a ramp to 4 over 300 ms.
    const ScenarioValueEntry onset{measured, 4.0f, 300};
    ASSERT_EQ(gateway.change(gateway.context, SCE_CALL_PURE_ONSET, handle, id, &onset, 0), 0);
    EXPECT_TRUE(waitFor([&] { return std::fabs(patientValue(id, kMeasured) - 4.0f) < 1e-3f; }))
        << patientValue(id, kMeasured);
    // A statement that names a subscription (not a publication) is refused.
    const ScenarioValueEntry wrong{measured + 40, 9.0f, 0};
    EXPECT_EQ(gateway.change(gateway.context, SCE_CALL_UPDATE, handle, id, &wrong, 0), -1);

    ASSERT_EQ(gateway.closeSession(gateway.context, handle, id), 0);
    EXPECT_EQ(cdmCountEnginePatientAgents(cs), 0);
}

// The variables a scenario reads (its conditions, events and transitions, and the patient's
// clocks; scenario 90 of the development database) are subscribed through the session as the
// scenario engine asks for them: each is granted, in the 48-byte form, and read through the
// engine agent. Scenarios name patient variables as applications do, by their external names: a
// model's own name ("SBP", published as "BP_SYS") is no patient variable and is refused.
TEST_F(EngineSessionJoin, TheScenarioEnginesSessionSubscribesTheVariablesAScenarioReads) {
    scenario = allocScenarioEngine();
    ASSERT_NE(scenario, nullptr);
    const ScenarioPatientGateway gateway = scenarioCoreServiceGateway(cs);
    ASSERT_EQ(initScenarioEngine(scenario, cs, &gateway), 0);
    const int32_t id = startPatient();
    int32_t handle = -1;
    void* record = nullptr;
    ASSERT_EQ(gateway.openSession(gateway.context, id, &handle, &record), 0);
    struct Case {
        const char* name;
        int32_t periodUs;  // as the scenario engine asks: the system time sampled every 120 ms
    };
    for (const Case& c : {Case{"PATIENT_TIME", 0}, Case{"PATIENT_SYSTEMTIME", 120000}, Case{"HR", 0}, Case{"BP_SYS", 0}}) {
        SCOPED_TRACE(c.name);
        int32_t index = -1;
        char name[32] = {};
        ASSERT_EQ(gateway.subscribe(gateway.context, handle, id, c.name, c.periodUs, &index, name), 0);
        EXPECT_STREQ(name, c.name);
        EXPECT_GE(index, 0);
        float v = std::numeric_limits<float>::quiet_NaN();
        EXPECT_GT(gateway.readValue(gateway.context, record, index, &v), index);
    }
    int32_t index = -1;
    char name[32] = {};
    EXPECT_EQ(gateway.subscribe(gateway.context, handle, id, "SBP", 0, &index, name), -1);
    ASSERT_EQ(gateway.closeSession(gateway.context, handle, id), 0);
}

// A session's engine agent holds as many values as its engine asked for: a subscription whose
// index it cannot hold is taken back and not reported; the one that fits is, in the 48-byte form.
TEST_F(EngineSessionJoin, ASubscriptionBeyondTheEngineAgentIsTakenBack) {
    scenario = allocScenarioEngine();
    ASSERT_NE(scenario, nullptr);
    const ScenarioPatientGateway gateway = scenarioCoreServiceGateway(cs);
    ASSERT_EQ(initScenarioEngine(scenario, cs, &gateway), 0);
    const int32_t id = startPatient();
    std::atomic<float>* values = nullptr;
    GatewaySessionRequest request{16, -1, id, 1, &values, nullptr, nullptr};  // one value only
    const ORVASessionContext context{GATEWAY_SESSION_CONTEXT, nullptr};
    const int32_t address =
        coreServiceRequestPeerObject(cs, 16, &context, reinterpret_cast<const ORVASessionRequest*>(&request));
    ASSERT_NE(address, -1);
    struct Request {
        int32_t period;
        int32_t batch;
        char name[32];
    };
    struct Result {
        int32_t index;
        int32_t period;
        int32_t batch;
        float value;
        char name[32];
    };
    ORVAArray items{}, results{};
    ASSERT_EQ(initORVAArrayOf<Request>(&items, 2, 0), 0);
    ASSERT_EQ(initORVAArrayOf<Result>(&results, 2, 0), 0);
    const Request hr{0, 0, "HR"}, map{0, 0, "MAP"};
    items.insert(&items, -1, &hr);
    items.insert(&items, -1, &map);
    EXPECT_EQ(csGatewaySubscribeVariables(cs, address, nullptr, id, &items, &results), 0);
    ASSERT_EQ(results.count, 1) << "only the index the engine agent holds";
    Result r;
    std::memcpy(&r, results.get(&results, 0), sizeof r);
    EXPECT_EQ(r.index, 0);
    EXPECT_STREQ(r.name, "HR");
    EXPECT_EQ(values[0].load(), r.value);
    // The taken-back subscription is gone from the controller.
    auto agent = cdmFindEnginePatientAgent(cs, address, id);
    ASSERT_NE(agent, nullptr);
    int32_t handle = -1;
    EXPECT_EQ(pdcFindVariableId(getPatientDataServiceAgentController(&agent->agent), "MAP", &handle), -1);
    EXPECT_EQ(pdcFindVariableId(getPatientDataServiceAgentController(&agent->agent), "HR", &handle), 0);
    agent.reset();
    freeORVAArray(&items);
    freeORVAArray(&results);
    const ORVASessionRequest close{16, getORVASessionAgentIndex(address), id, 0};
    EXPECT_EQ(coreServiceReleasePeerObject(cs, address, &context, &close), getORVASessionAgentIndex(address));
    EXPECT_EQ(cdmCountEnginePatientAgents(cs), 0);
}

// An engine acting on its own behalf (the log engine's patient list and its relay of records)
// names its gateway's registration id: the calls accept it, and no other address of the gateway.
TEST_F(EngineSessionJoin, AGatewaysOwnIdListsPatientsAndRelays) {
    scenario = allocScenarioEngine();
    ASSERT_NE(scenario, nullptr);
    const ScenarioPatientGateway gateway = scenarioCoreServiceGateway(cs);
    ASSERT_EQ(initScenarioEngine(scenario, cs, &gateway), 0);
    const int32_t id = startPatient();
    CoreServiceGateway* g = coreServiceGetScenarioGateway(cs);
    ASSERT_NE(g, nullptr);
    const int32_t own = csGatewayGetRegistrationId(g);
    EXPECT_EQ(own, 16 << 24);

    ORVAArray list{};
    ASSERT_EQ(initORVAArrayOf<PatientListRecord>(&list, 4, 4), 0);
    EXPECT_EQ(csGatewayPatientRequest(cs, own, nullptr, &list), 0);
    ASSERT_EQ(list.count, 1);
    PatientListRecord r;
    std::memcpy(&r, list.get(&list, 0), sizeof r);
    EXPECT_EQ(r.id, id);
    list.clear(&list);
    EXPECT_EQ(csGatewayPatientRequest(cs, own | 7, nullptr, &list), -1) << "an empty slot of the gateway";
    EXPECT_EQ(csGatewayPatientRequest(cs, 40 << 24, nullptr, &list), -1) << "no such gateway";
    freeORVAArray(&list);

    // The relay: a subscriber whose agent is gone is reported unreachable.
    // The record as the log engine publishes it: its headers in host order.
    uint8_t record[16] = {1, 112, 0x7F, 0xFF, 0, 0, 0, 16, 0, 127, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(protocolAgentHeaderToHost(nullptr, record, static_cast<int32_t>(sizeof record), 0), 0);
    XServiceMessage message{};
    message.message = {nullptr, record, static_cast<int32_t>(sizeof record)};
    resetXServiceAddress(&message.address);
    AddressBlock gone{};
    resetXServiceAddress(&gone);
    gone.word[0] = gone.word[3] = (3u << 24) | 9u;
    LogDeliveryTargets targets{1, &gone};
    LogDeliveryResult out[2]{};
    LogDeliveryResults results{2, 0, out};
    EXPECT_EQ(csGatewayPatientDataRequest(cs, own, nullptr, &message, &targets, &results), -1);
    ASSERT_EQ(results.count, 1);
    EXPECT_EQ(out[0].status, 2);
    EXPECT_EQ(out[0].address.word[0], (3u << 24) | 9u);
}

// The component service's attachments are patient-data agents of this layer too: one made per
// attached patient and released at the detach.
TEST_F(EngineSessionJoin, NeighboursFindPatientsAndMakeComponentAgents) {
    const int32_t id = startPatient();
    CompServiceAttachRecord found{0, 0, 11, 0, id, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(cs->neighbours.findPatient(cs, id, &found), 0);
    EXPECT_EQ(found.patient, cdmFindPatient(cdm, id));
    CompServiceAttachRecord unknown{0, 0, 11, 0, id + 7, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(cs->neighbours.findPatient(cs, id + 7, &unknown), -1);
    EXPECT_EQ(cs->neighbours.findPatient(cs, INT_MAX, &unknown), -1);

    // A record naming another patient object than the id's is refused.
    CompServiceAgent component;
    CompServiceAttachRecord forged = found;
    forged.agent = &component;
    forged.patientId = id + 7;
    EXPECT_EQ(cs->neighbours.createPatientDataAgent(cs, &forged), nullptr);
    EXPECT_EQ(cs->neighbours.startPatientDataAgent(&component), -1) << "not an agent of this layer";

    found.agent = &component;
    void* agent = cs->neighbours.createPatientDataAgent(cs, &found);
    ASSERT_NE(agent, nullptr);
    EXPECT_NE(cs->neighbours.patientDataAgentController(agent), nullptr);
    EXPECT_EQ(cs->neighbours.startPatientDataAgent(agent), 0);
    EXPECT_EQ(cs->neighbours.stopPatientDataAgent(agent), 0);
    EXPECT_EQ(cs->neighbours.stopPatientDataAgent(agent), 0) << "a second stop (patient gone, then close)";
    EXPECT_EQ(cs->neighbours.releasePatientDataAgent(agent), 0);
    EXPECT_EQ(cs->neighbours.releasePatientDataAgent(agent), -1) << "released once";
    EXPECT_EQ(cdmCountEnginePatientAgents(cs), 0);
}

}  // namespace
