// The adaptor in a real core service: the core data manager's join, its application actions and
// general-service hooks reach the adaptor through its link, and what the simulator's control
// process sends reaches a running patient through the translator and the core data manager's own
// patient-data operations (no stand-in between them).
#include "TranslatorTestSupport.h"

#include "DAVOZListener.h"
#include "IdentifierIndex.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACSHACoreServiceLink.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceDAVOZAdaptor.h"
#include "ORVACoreServiceJoin.h"
#include "ORVACoreServiceLookups.h"
#include "ORVADAVOZLink.h"
#include "ORVALogEngine.h"
#include "ORVALogEnginePatient.h"
#include "ORVAPatientDataController.h"
#include "ORVAPeerInformation.h"
#include "ORVARequestRefusals.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

namespace core_service_link_test {

using namespace translatortest;

namespace {

constexpr int32_t kCoreServiceId = 0x00050000;

uint16_t freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Threads of this process (entries of /proc/self/task).
int threadCount() {
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// The thread count once it has stayed the same for a second (a started patient brings some of
// its threads up after the start returned); at most 20 s.
int settledThreadCount() {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(20);
    int last = threadCount();
    auto since = Clock::now();
    while (Clock::now() < end && Clock::now() - since < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int n = threadCount();
        if (n != last) {
            last = n;
            since = Clock::now();
        }
    }
    return last;
}

// What the core service's event centre is asked to publish, as its subscribers get it: every
// message is copied, then handed to the centre's own handler.
struct PublishedEvents {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> messages;
    EventHandler forward = nullptr;
};
PublishedEvents g_published;

int recordPublished(EventDistributionCenter* centre, const XServiceMessage* request, const EventKey* source,
                    XServiceMessage* message) {
    if (message != nullptr && message->message.data != nullptr && message->message.length > 0) {
        std::lock_guard<std::mutex> hold(g_published.lock);
        g_published.messages.emplace_back(message->message.data, message->message.data + message->message.length);
    }
    return g_published.forward != nullptr ? g_published.forward(centre, request, source, message) : 0;
}

// The bodies of the application events 282 published so far, as encoded: a 12-byte header with
// the code at 10, then {simulator, patient, flag, success} in network order and the name[128].
std::vector<AppEventPatientName> published282() {
    std::lock_guard<std::mutex> hold(g_published.lock);
    std::vector<AppEventPatientName> found;
    const auto word = [](const std::vector<uint8_t>& m, int i) {
        const uint8_t* p = m.data() + 12 + 4 * i;
        return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
    };
    for (const auto& m : g_published.messages) {
        uint16_t code = 0;
        if (m.size() < 12) continue;
        std::memcpy(&code, m.data() + 10, sizeof code);
        if (code != 282) continue;
        EXPECT_EQ(m.size(), 12u + sizeof(AppEventPatientName));
        if (m.size() < 12u + sizeof(AppEventPatientName)) continue;
        AppEventPatientName body{};
        body.first = word(m, 0);
        body.word = word(m, 1);
        body.flag = word(m, 2);
        body.last = word(m, 3);
        std::memcpy(body.name, m.data() + 28, sizeof body.name);
        body.name[sizeof body.name - 1] = '\0';
        found.push_back(body);
    }
    return found;
}

// One published event 282: {simulator, patient, flag, success}.
void expect282(const AppEventPatientName& e, int32_t simulator, int32_t patient, int32_t flag, int32_t success) {
    EXPECT_EQ(e.first, simulator);
    EXPECT_EQ(e.word, patient);
    EXPECT_EQ(e.flag, flag);
    EXPECT_EQ(e.last, success);
}

std::vector<uint8_t> autoUpdateRequest(float rate, const std::string& name) {
    std::vector<uint8_t> b(4 + name.size() + 1, 0);
    std::memcpy(b.data(), &rate, 4);
    std::memcpy(b.data() + 4, name.data(), name.size());
    return b;
}

class CoreServiceLink : public ::testing::Test {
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
        ASSERT_EQ(coreServiceSetName(cs, "Simulator link test"), 0);
        ASSERT_EQ(coreServiceInitEventDistribution(cs, nullptr), 0);
        CoreDataManagerInitRecord record{0, kCoreServiceId, 0, 32, 32, 0, 0, cs};
        ASSERT_EQ(coreServiceInitCoreDataManager(cs, &record), 0);
        cdm = coreServiceCoreDataManager(cs);
        ASSERT_NE(cdm, nullptr);
        {
            EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
            ASSERT_NE(centre, nullptr);
            std::lock_guard<std::recursive_mutex> hold(centre->lock);
            std::lock_guard<std::mutex> published(g_published.lock);
            g_published.messages.clear();
            g_published.forward = centre->handler;
            centre->handler = recordPublished;
        }
        resetXServiceAddress(&header.address);
        // The log engine as the start-up runs it: its gateway (kind 19) in the core service.
        logEngine = allocORVALogEngine();
        ASSERT_NE(logEngine, nullptr);
        const LogEngineSettings logSettings{kCoreServiceId, kCoreServiceId, 5000};
        ASSERT_EQ(initORVALogEngine(logEngine, &logSettings), 0);
        ASSERT_EQ(attachORVALogEngineCoreService(logEngine, makeLogEngineCoreServiceLink(cs)), 0);
        ASSERT_EQ(startORVALogEngine(logEngine), 0);
        ASSERT_NE(coreServiceGetLogGateway(cs), nullptr);
        builtinSubscribers = countLogSubscribers(&logEngine->generalService.subscribers);

        process = std::make_unique<davozhost::HostProcess>("SIM_CONTROL");
        process->setReadyOnIcc(true);
        ASSERT_TRUE(process->start());
        registrar.addProcess(*process);
        ASSERT_TRUE(registrar.start());

        adaptor = cshaNewDAVOZAdaptor();
        ASSERT_NE(adaptor, nullptr);
        const CSHAHIDEPAdaptorInit adaptorInit{CSHA_DISCOVERY_GROUP, freeUdpPort(), cs};
        ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &adaptorInit), 0);
        ASSERT_EQ(cshaLinkCoreService(adaptor), 0);
        linked = true;
        // The service of type 20 registered with the real general service; the host heard as
        // the listener thread would hear it.
        ASSERT_EQ(cshaRegisterAdaptorService(adaptor), 0);
        ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
        const std::string address = "127.0.0.1:" + std::to_string(registrar.port());
        heard = new davoz::DAVOZHostInfo(address.c_str());
        heard->SetDescription("VALDO trainer");
        ASSERT_TRUE(adaptor->listener->hosts->Add(heard));
        ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
        CSHASimulatorConnectionInfoEntry discovered{};
        ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, kLoopback, registrar.port(), &discovered), 0);
        reference = discovered.simulatorReference;
    }

    void TearDown() override {
        if (adaptor != nullptr) {
            if (linked) {
                EXPECT_EQ(cshaUnlinkCoreService(adaptor), 0);
            }
            EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
            cshaDeleteDAVOZAdaptor(adaptor);
        }
        if (logEngine != nullptr) {
            EXPECT_EQ(stopORVALogEngineGeneralService(&logEngine->generalService), 0);
            EXPECT_EQ(stopORVALogGenerator(&logEngine->generator), 0);
            // The log engine's patient sessions are closed while the core service still holds them.
            stopLogEnginePatientManager(&logEngine->patientManager);
            releaseLogEnginePatientManager(&logEngine->patientManager);
        }
        if (cs != nullptr) {
            coreServiceStopPatients(cs);
            EXPECT_EQ(coreServiceStopNetworkParts(cs), 0);
            coreServiceRelease(cs);
            coreServiceLeaveApplicationLayer(cs);
            EXPECT_EQ(coreServiceLeaveCoreDataManagerLayer(cs), 0);
            coreServiceDelete(cs);
        }
        if (logEngine != nullptr) {
            releaseORVALogGenerator(&logEngine->generator);
            releaseORVALogEngineGeneralService(&logEngine->generalService);
            releaseORVAPhyChannel(&logEngine->endpoint);
            delete logEngine;
        }
        registrar.stop();
        if (process) process->stop();
    }

    // The log engine's subscribers registered from `address` (either word of its triple) with
    // their registration data {L, source code}.
    std::vector<std::vector<uint8_t>> logSubscriptionsOf(int32_t address) {
        LogSubscriberRegistry* r = &logEngine->generalService.subscribers;
        std::lock_guard<std::recursive_mutex> hold(r->lock);
        std::vector<std::vector<uint8_t>> found;
        for (const auto& s : r->slots)
            if (s != nullptr && (s->address.word[0] == static_cast<uint32_t>(address) ||
                                 s->address.word[3] == static_cast<uint32_t>(address)))
                found.push_back(s->data);
        return found;
    }
    int32_t logSubscriberCount() { return countLogSubscribers(&logEngine->generalService.subscribers); }

    int32_t startPatient() {
        const int32_t id = cdmOpenPatient(cdm, &header, nullptr);
        EXPECT_NE(id, INT_MAX);
        // Listed in the general service's patients, running at speed 1, as the open and start
        // commands list it.
        ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
        PatientInfoEntry listed{};
        listed.head = InfoEntryHead{INFOLIST_PERMANENT, gs->nodeAddress, gs->nodeId, id};
        listed.state = 5;
        listed.speed = 1.0f;
        EXPECT_EQ(cdgsAddPatient(gs, &listed), 0);
        EXPECT_NE(findObjectRecordById(gs, id), nullptr);
        EXPECT_EQ(cdmStartPatient(cdm, &header, id), 0);
        return id;
    }
    // The core data manager's own attach/detach action, with the join's neighbours.
    int attachDetach(int32_t patientId, int32_t attach) {
        const CSSimulatorAttachRequest request{patientId, reference, attach, {}};
        return csaAttachDetachSimulator(csAppProtoActionCoreService(cs), &header, &request);
    }
    // The simulator's entry in the general service's local list (-1: none).
    int32_t simulatorStatus() { return simulatorEntry().status; }
    // A copy of the simulator's entry (status -1: none), under the list's lock.
    SimulatorInfoEntry simulatorEntry(int32_t id = -1) {
        if (id == -1) id = reference;
        ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
        SimulatorInfoEntry found{};
        found.status = -1;
        cdgsLockSimulatorList(gs, id);
        ORVAInformationList* l = cdgsLocalList(gs, 3);
        for (int32_t i = 0; i < infoListCount(l); ++i) {
            const auto* e = static_cast<const SimulatorInfoEntry*>(infoListGetAt(l, i));
            if (e != nullptr && e->head.id == id) found = *e;
        }
        cdgsUnlockSimulatorList(gs, id);
        return found;
    }
    CSHASimulatorServiceAgent* simulator() { return cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port()); }
    // The simulator agent's first patient data agent, read under the agent's table lock (the
    // adaptor's connection thread fills the slot).
    static CSHAPatientDataServiceAgent* firstPatientAgent(CSHASimulatorServiceAgent* agent) {
        lockORVARecursiveMutex(&agent->mutex);
        CSHAPatientDataServiceAgent* p = agent->patientAgents[0];
        unlockORVARecursiveMutex(&agent->mutex);
        return p;
    }

    ORVACoreService* cs = nullptr;
    ORVALogEngine* logEngine = nullptr;
    int32_t builtinSubscribers = 0;
    ORVACoreDataManager* cdm = nullptr;
    CSRequestHeader header{};
    std::unique_ptr<davozhost::HostProcess> process;
    davozhost::Registrar registrar;
    CSHAHIDEPAdaptor* adaptor = nullptr;
    davoz::DAVOZHostInfo* heard = nullptr;
    bool linked = false;
    int32_t reference = -1;
};

}  // namespace

// Attach through the core data manager's action, then the simulator's requests and changes
// reach the running patient, and pause and detach come back through the general service's hooks
// and the action.
TEST_F(CoreServiceLink, AnAttachedSimulatorSubscribesAndChangesARunningPatient) {
    const int32_t id = startPatient();
    ASSERT_EQ(simulatorStatus(), 0);
    ASSERT_EQ(attachDetach(id, 1), 0);
    CSHASimulatorServiceAgent* agent = simulator();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(simulatorStatus(), CSHA_SIMULATOR_ATTACHED);
    // The process is connected, its patient data agent serves the patient.
    ASSERT_TRUE(eventually([&] { return !process->receivedNamed("PATIENT_STATE").empty(); })) << "never connected";
    EXPECT_EQ(process->receivedNamed("PATIENT_STATE")[0].packet.number(), 0.0f);
    {
        // The watchdog's "RESET" is on the wire before the pushed state.
        const std::vector<davozhost::ReceivedPacket> received = process->received();
        size_t reset = received.size(), state = received.size();
        for (size_t i = 0; i < received.size(); ++i) {
            if (received[i].packet.name == "RESET" && reset == received.size()) reset = i;
            if (received[i].packet.name == "PATIENT_STATE" && state == received.size()) state = i;
        }
        EXPECT_LT(reset, state);
    }
    CSHAPatientDataServiceAgent* pda = firstPatientAgent(agent);
    ASSERT_NE(pda, nullptr);
    const int32_t address = cshaGetPatientDataAgentAddress(pda);
    EXPECT_EQ(static_cast<uint32_t>(address) >> 24, 20u);
    EXPECT_EQ(getPatientDataServiceAgentCoreService(&pda->patientDataAgent), cs);
    EXPECT_EQ(getPatientDataServiceAgentAddress(&pda->patientDataAgent), address);
    PatientDataController* pdc = cshaGetPatientDataAgentController(pda);
    ASSERT_NE(pdc, nullptr);
    // "^VAR" at 10 per second: BP_CV and CVPLINE subscribed in the patient's controller, and the
    // running patient's values flow to the process.
    process->clearReceived();
    process->sendPacket("^VAR", 0, autoUpdateRequest(10.0f, "BP_CV"));
    ASSERT_TRUE(eventually([&] {
        float v = 0.0f;
        return pdcGetVariableValue(pdc, "CVPLINE", &v) == 0 && pdcGetVariableValue(pdc, "BP_CV", &v) == 0;
    })) << "the subscription did not reach the patient";
    ASSERT_TRUE(eventually([&] { return process->receivedNamed("BP_CV").size() >= 2; }))
        << "no updates from the running patient";
    for (const auto& p : process->receivedNamed("BP_CV")) EXPECT_TRUE(std::isfinite(p.packet.number()));

    // CHEST_COMP 2 on a trainer: PCC 24 is written through the core data manager's own change
    // path into the running patient's physiology.
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ASSERT_NE(physiology, nullptr);
    const auto pccIs = [&](float expected) { return cdmtest::physiologyValue(physiology, "PCC") == expected; };
    ASSERT_FALSE(pccIs(24.0f));
    process->sendPacket("CHEST_COMP", 2, floatBytes(2.0f));
    EXPECT_TRUE(eventually([&] { return pccIs(24.0f); })) << "PCC did not reach the patient";
    // A non-finite value changes nothing; the next one (factor 12) does.
    process->sendPacket("CHEST_COMP", 2, floatBytes(std::numeric_limits<float>::quiet_NaN()));
    process->sendPacket("CHEST_COMP", 2, floatBytes(3.0f));
    EXPECT_TRUE(eventually([&] { return pccIs(36.0f); }));

    // Pause by patient through the general service's hook (the chain actions' path).
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    ASSERT_NE(gs->hooks.pauseResumeSimulator, nullptr);
    process->clearReceived();
    EXPECT_EQ(gs->hooks.pauseResumeSimulator(gs->coreService, id, 1), 0);
    ASSERT_TRUE(eventually([&] { return !process->receivedNamed("PATIENT_STATE").empty(); }));
    EXPECT_EQ(process->receivedNamed("PATIENT_STATE")[0].packet.number(), 1.0f);
    process->clearReceived();
    EXPECT_EQ(gs->hooks.speedSimulator(gs->coreService, id, 4.0f), 0);
    ASSERT_TRUE(eventually([&] { return !process->receivedNamed("PATIENT_STATE").empty(); }));
    EXPECT_EQ(process->receivedNamed("PATIENT_STATE")[0].packet.number(), 2.0f);

    // A second attach is refused (the entry is in use); the detach action disconnects it.
    EXPECT_EQ(attachDetach(id, 1), -1);
    EXPECT_EQ(attachDetach(id, 0), 0);
    EXPECT_EQ(simulator(), nullptr);
    EXPECT_EQ(simulatorStatus(), CSHA_SIMULATOR_DETACHED);
    EXPECT_EQ(cshaFindPatientSimulator(adaptor, id, nullptr), 0);
}

// Attaching a simulator registers its agent with the log engine through the core service's log
// gateway (source code 4); detaching unregisters it.
TEST_F(CoreServiceLink, AnAttachedSimulatorIsRegisteredWithTheLogEngineUntilItIsDetached) {
    const int32_t id = startPatient();
    ASSERT_EQ(logSubscriberCount(), builtinSubscribers);
    ASSERT_EQ(attachDetach(id, 1), 0);
    CSHASimulatorServiceAgent* agent = simulator();
    ASSERT_NE(agent, nullptr);
    const int32_t address = static_cast<int32_t>((20u << 24) | (static_cast<uint32_t>(agent->agentIndex) & 0xFFFFu));
    ASSERT_TRUE(eventually([&] { return logSubscriberCount() == builtinSubscribers + 1; }))
        << "the simulator was never registered";
    const auto registered = logSubscriptionsOf(address);
    ASSERT_EQ(registered.size(), 1u);
    // The registration data {L 8, source code 4}, turned to host order by the log engine.
    ASSERT_EQ(registered[0].size(), 8u);
    int32_t words[2] = {};
    std::memcpy(words, registered[0].data(), sizeof words);
    EXPECT_EQ(words[0], 8);
    EXPECT_EQ(words[1], 4);

    EXPECT_EQ(attachDetach(id, 0), 0);
    EXPECT_TRUE(eventually([&] { return logSubscriberCount() == builtinSubscribers; }))
        << "the simulator stayed registered";
    EXPECT_TRUE(logSubscriptionsOf(address).empty());
}

// Without the link the core data manager's actions find no agent behind a type-20 address and
// the hooks do nothing; the agent's own address is refused for another patient.
TEST_F(CoreServiceLink, TypeTwentyAddressesAreServedOnlyWhileLinkedAndForTheirOwnPatient) {
    const int32_t id = startPatient();
    const int32_t other = startPatient();
    ASSERT_EQ(attachDetach(id, 1), 0);
    CSHASimulatorServiceAgent* agent = simulator();
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(eventually([&] { return firstPatientAgent(agent) != nullptr; }));
    const int32_t address = cshaGetPatientDataAgentAddress(firstPatientAgent(agent));

    const CSActionServices* services = csAppProtoActionCoreService(cs)->services;
    ASSERT_NE(services->findPatientDataAgent, nullptr);
    EXPECT_EQ(services->findPatientDataAgent(services->context, address, id), &firstPatientAgent(agent)->patientDataAgent);
    EXPECT_EQ(services->findPatientDataAgent(services->context, address, other), nullptr);
    EXPECT_EQ(services->findPatientDataAgent(services->context, address + 1, id), nullptr);  // no such agent
    EXPECT_EQ(services->findPatientDataAgent(services->context, (3 << 24) | (address & 0xFFFFFF), id), nullptr);
    // The core service's own look-up of an agent's controller reaches the same agent.
    EXPECT_EQ(findAgentProtocolAgent(cs, address, id), cshaGetPatientDataAgentController(firstPatientAgent(agent)));

    ASSERT_EQ(cshaUnlinkCoreService(adaptor), 0);
    linked = false;
    EXPECT_EQ(services->findPatientDataAgent(services->context, address, id), nullptr);
    EXPECT_EQ(findAgentProtocolAgent(cs, address, id), nullptr);
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    EXPECT_EQ(gs->hooks.pauseResumeSimulator(gs->coreService, id, 1), 0);  // nothing to pause
    // Unlinked, the detach notice is not delivered: the simulator stays connected to the patient
    // (the adaptor's release disconnects it).
    EXPECT_EQ(attachDetach(id, 0), 0);
    EXPECT_NE(simulator(), nullptr);
    EXPECT_EQ(cshaFindPatientSimulator(adaptor, id, nullptr), 1);
}

// Chain step 282 of the attach and detach actions: the entry marked in use and free with the
// patient, event 282 {reference, patient, flag, success, name} published, and the physiology told
// of the detach (the probe is seen as attached again). A refused attach publishes its failure.
TEST_F(CoreServiceLink, AttachAndDetachPublishEvent282AndTellThePhysiology) {
    constexpr int32_t probeIndex = com_kelmo::model::idx::SPO2PROBE;
    const int32_t id = startPatient();
    const std::string name = simulatorEntry().name;
    ASSERT_FALSE(name.empty());
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ASSERT_NE(physiology, nullptr);
    // The probe taken off, as an instructor would write it into the physiology's exchange.
    const auto probe = [&] { return com_kelmo::model::loadPatientValue(physiology->exchange.value[probeIndex]); };
    com_kelmo::model::storePatientValue(physiology->exchange.value[probeIndex], 0.0f);

    // A patient listed as paused takes no simulator: the step publishes the failure and leaves
    // the entry as it was.
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    const auto listState = [&](int32_t state) {
        cdgsLockPatientList(gs, id);
        findObjectRecordById(gs, id)->state = state;
        cdgsUnlockPatientList(gs, id);
    };
    listState(7);
    {
        // Said once, with the reason, in the requester's refusal when an application asked.
        LogCapture log;
        CdmRefusalScope said;
        EXPECT_EQ(attachDetach(id, 1), -1);
        char hex[64];
        std::snprintf(hex, sizeof hex, "Attach of simulator 0x%08X to patient 0x%08X refused: ",
                      static_cast<uint32_t>(reference), static_cast<uint32_t>(id));
        EXPECT_EQ(said.reason(), std::string(hex) + "the patient is paused");
        EXPECT_FALSE(log.contains("refused")) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(simulator(), nullptr);
    EXPECT_EQ(simulatorStatus(), CSHA_SIMULATOR_DISCOVERED);
    auto events = published282();
    ASSERT_EQ(events.size(), 1u);
    expect282(events[0], reference, id, 1, 0);
    EXPECT_STREQ(events[0].name, "");  // not looked up for a failed attach
    listState(5);

    ASSERT_EQ(attachDetach(id, 1), 0);
    ASSERT_NE(simulator(), nullptr);
    SimulatorInfoEntry entry = simulatorEntry();
    EXPECT_EQ(entry.status, CSHA_SIMULATOR_ATTACHED);
    EXPECT_EQ(entry.patientId, id);
    events = published282();
    ASSERT_EQ(events.size(), 2u);
    expect282(events[1], reference, id, 1, 1);
    EXPECT_EQ(std::string(events[1].name), name);
    // A VALDO trainer (kind 3) leaves the physiology as it is on attach.
    EXPECT_EQ(probe(), 0.0f);

    // A refused second attach (the entry is in use) runs no step.
    EXPECT_EQ(attachDetach(id, 1), -1);
    EXPECT_EQ(published282().size(), 2u);

    // While another disconnect has the simulator (a dead registrar's own detach), a second
    // detach leaves the agent to it: nothing is freed twice. The notice still answers with the
    // agent's index (the detach is under way), so the step runs as for a detach.
    CSHASimulatorServiceAgent* agent = simulator();
    CSHASimulatorHost* host = agent->host;
    agent->disconnecting = 1;
    EXPECT_EQ(attachDetach(id, 0), 0);
    EXPECT_EQ(simulator(), agent);
    EXPECT_EQ(agent->host, host);
    EXPECT_EQ(cshaFindPatientSimulator(adaptor, id, nullptr), 1);
    events = published282();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].flag, 0);
    agent->disconnecting = 0;

    ASSERT_EQ(attachDetach(id, 0), 0);
    EXPECT_EQ(simulator(), nullptr);
    entry = simulatorEntry();
    EXPECT_EQ(entry.status, CSHA_SIMULATOR_DETACHED);
    EXPECT_EQ(entry.patientId, id);
    events = published282();
    ASSERT_EQ(events.size(), 4u);
    expect282(events[3], reference, id, 0, 1);
    EXPECT_EQ(std::string(events[3].name), name);
    EXPECT_EQ(probe(), 1.0f);
}

// A simulator of the core service itself (bit 7 clear) runs every patient of it: an attach or a
// detach of it is refused and changes nothing (its entry, the adaptor's simulator), and no event
// 282 says otherwise.
TEST_F(CoreServiceLink, ASimulatorWithoutTheHardwareBitIsRefusedAndLeftAsItWas) {
    const int32_t id = startPatient();
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    const int32_t own = kCoreServiceId | 0x0005;
    SimulatorInfoEntry sim{};
    sim.head = InfoEntryHead{INFOLIST_PERMANENT, gs->nodeAddress, gs->nodeId, own};
    std::snprintf(sim.name, sizeof sim.name, "Engine simulator");
    sim.patientId = CSHA_NO_PATIENT;
    ASSERT_EQ(cdgsAddSimulator(gs, &sim), 0);
    for (const int32_t flag : {1, 0}) {
        SCOPED_TRACE(flag);
        const CSSimulatorAttachRequest request{id, own, flag, {}};
        EXPECT_EQ(csaAttachDetachSimulator(csAppProtoActionCoreService(cs), &header, &request), -1);
        const SimulatorInfoEntry entry = simulatorEntry(own);
        EXPECT_EQ(entry.status, 0);
        EXPECT_EQ(entry.patientId, CSHA_NO_PATIENT);
    }
    EXPECT_TRUE(published282().empty());
    EXPECT_EQ(simulator(), nullptr);
    EXPECT_EQ(simulatorStatus(), CSHA_SIMULATOR_DISCOVERED);  // the hardware simulator untouched
}

// A registrar that falls silent (stopped without a goodbye) for longer than the watchdog's
// period detaches its simulator through the core service: entry 25, the patient's attachment,
// the connections, the agents and the log registration gone, event 282 of the detach, and no
// thread of the simulator left.
TEST_F(CoreServiceLink, ASilentRegistrarDetachesItsSimulator) {
    adaptor->registrarWatchdogMs = 3000;
    const int32_t id = startPatient();
    const int threadsBefore = settledThreadCount();
    ASSERT_GT(threadsBefore, 0);
    ASSERT_EQ(attachDetach(id, 1), 0);
    CSHASimulatorServiceAgent* agent = simulator();
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(eventually([&] { return !process->receivedNamed("PATIENT_STATE").empty(); })) << "never connected";
    ASSERT_TRUE(eventually([&] { return logSubscriberCount() == builtinSubscribers + 1; }));
    const int32_t address = cshaGetPatientDataAgentAddress(firstPatientAgent(agent));
    const CSActionServices* services = csAppProtoActionCoreService(cs)->services;
    ASSERT_NE(services->findPatientDataAgent(services->context, address, id), nullptr);
    ASSERT_EQ(process->clientCount(), 1);
    ASSERT_EQ(published282().size(), 1u);
    ASSERT_GT(threadCount(), threadsBefore);

    // The registrar's server and its one thread end; the control process stays up.
    registrar.stop();
    ASSERT_TRUE(eventually([&] { return simulator() == nullptr; })) << "the simulator was never detached";
    const SimulatorInfoEntry entry = simulatorEntry();
    EXPECT_EQ(entry.status, CSHA_SIMULATOR_DETACHED);
    EXPECT_EQ(entry.patientId, id);
    EXPECT_EQ(cshaFindPatientSimulator(adaptor, id, nullptr), 0);
    EXPECT_EQ(services->findPatientDataAgent(services->context, address, id), nullptr);
    EXPECT_TRUE(eventually([&] { return process->clientCount() == 0; })) << "the control process stayed connected";
    EXPECT_TRUE(eventually([&] { return logSubscriberCount() == builtinSubscribers; }));
    // The detach's chain step publishes on the registrar's thread, after the agent is gone.
    ASSERT_TRUE(eventually([&] { return published282().size() == 2u; })) << published282().size() << " events 282";
    const auto events = published282();
    expect282(events[1], reference, id, 0, 1);
    // The registrar's thread ended itself after the detach; the stand-in's registrar thread is
    // gone too.
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore - 1; }))
        << threadCount() << " threads, " << threadsBefore << " before the attach";
}

}  // namespace core_service_link_test
