// Attaching a discovered simulator to a patient and detaching it: the host stand-in's registrar
// publishes one control process, the adaptor connects both, serves the process through a
// patient data agent and its translator, and takes it all down again on the detach notice.
#include "DAVOZListener.h"
#include "TranslatorTestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace translatortest;

namespace {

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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// A copy of the simulator's entry, taken under the list's lock (the adaptor's threads update it).
std::optional<SimulatorInfoEntry> simulatorEntry(gsfake::FakeCore& core, int32_t reference) {
    cdgsLockSimulatorList(&core.gs, reference);
    const SimulatorInfoEntry* e = findObjectRecordById2(&core.gs, reference);
    std::optional<SimulatorInfoEntry> copy;
    if (e != nullptr) copy = *e;
    cdgsUnlockSimulatorList(&core.gs, reference);
    return copy;
}

}  // namespace

TEST(AdaptorAttach, ANoticedAttachConnectsTheSimulatorAndItsProcessesAndADetachRemovesThem) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.cs->neighbours.generalServiceGetId = [](ORVACoreDataGeneralService* gs) { return gs->nodeId; };
    davozhost::Registrar registrar;
    registrar.addProcess(*s.process);
    ASSERT_TRUE(registrar.start());

    CSHAHIDEPAdaptor* adaptor = cshaNewDAVOZAdaptor();
    const CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, freeUdpPort(), s.cs};
    ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &init), 0);
    cshaRegisterAdaptorService(adaptor);  // the handlers; this core service has no registration
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    const std::string address = "127.0.0.1:" + std::to_string(registrar.port());
    auto* heard = new davoz::DAVOZHostInfo(address.c_str());
    heard->SetDescription("VALDO trainer");
    ASSERT_TRUE(adaptor->listener->hosts->Add(heard));
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    CSHASimulatorConnectionInfoEntry discovered{};
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, kLoopback, registrar.port(), &discovered), 0);
    const int32_t reference = discovered.simulatorReference;
    ASSERT_TRUE(cshaIsValidSimulatorReference(reference));
    ASSERT_TRUE(simulatorEntry(s.core, reference).has_value());

    // A patient that is paused, or runs faster, gets no simulator.
    PatientInfoEntry patient{};
    patient.head = InfoEntryHead{INFOLIST_PERMANENT, s.core.gs.nodeAddress, s.core.gs.nodeId, s.patientId};
    patient.state = 7;
    patient.speed = 1.0f;
    ASSERT_EQ(cdgsAddPatient(&s.core.gs, &patient), 0);
    EXPECT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, reference), -1);
    patient.state = 5;
    patient.speed = 2.0f;
    ASSERT_EQ(cdgsUpdateInfo(&s.core.gs, CDGS_INFO_PATIENTS, &patient), 0);
    EXPECT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, reference), -1);
    patient.speed = 1.0f;
    ASSERT_EQ(cdgsUpdateInfo(&s.core.gs, CDGS_INFO_PATIENTS, &patient), 0);

    EXPECT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, reference), 0);
    LogCapture log;
    EXPECT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, reference), -1);
    EXPECT_TRUE(log.contains("is already in use"));
    CSHASimulatorServiceAgent* agent = cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port());
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->agentIndex, 0);
    EXPECT_EQ(agent->translator->simulatorKind, CSHA_KIND_VALDO);
    ASSERT_TRUE(simulatorEntry(s.core, reference).has_value());
    EXPECT_EQ(simulatorEntry(s.core, reference)->status, CSHA_SIMULATOR_ATTACHED);
    EXPECT_EQ(simulatorEntry(s.core, reference)->patientId, s.patientId);
    CSHASimulatorConnectionInfoEntry found{};
    EXPECT_EQ(cshaFindPatientSimulator(adaptor, s.patientId, &found), 1);
    EXPECT_EQ(found.port, registrar.port());
    EXPECT_EQ(cshaFindPatientSimulator(adaptor, s.patientId + 1, nullptr), 0);

    // The registrar's process is connected and told the patient's state once ready.
    CSHASimulatorConnectionInfoEntry process{};
    process.address = kLoopback;
    process.port = s.process->port();
    ASSERT_TRUE(eventually([&] { return getCSHASimulatorHostProcessConnection(agent->host, &process) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return !s.process->receivedNamed("PATIENT_STATE").empty(); }));
    EXPECT_EQ(s.process->receivedNamed("PATIENT_STATE")[0].packet.number(), 0.0f);  // speed 1
    // Pause by patient reaches it.
    s.process->clearReceived();
    EXPECT_EQ(cshaPauseResumeSimulatorById(adaptor, s.patientId, 1), 0);
    ASSERT_TRUE(eventually([&] { return !s.process->receivedNamed("PATIENT_STATE").empty(); }));
    EXPECT_EQ(s.process->receivedNamed("PATIENT_STATE")[0].packet.number(), 1.0f);
    EXPECT_EQ(cshaPauseResumeSimulatorById(adaptor, s.patientId + 1, 1), 0);  // no simulator: nothing

    // No longer heard while connected: the reference and the entry stay.
    adaptor->listener->hosts->Remove(heard);
    delete heard;
    log.clear();
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    EXPECT_TRUE(log.contains("is off ID list , but it is connected"));
    EXPECT_TRUE(simulatorEntry(s.core, reference).has_value());
    // Heard again while still connected: the same reference, still attached.
    heard = new davoz::DAVOZHostInfo(address.c_str());
    heard->SetDescription("VALDO trainer");
    ASSERT_TRUE(adaptor->listener->hosts->Add(heard));
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    CSHASimulatorConnectionInfoEntry again{};
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, kLoopback, registrar.port(), &again), 0);
    EXPECT_EQ(again.simulatorReference, reference);
    ASSERT_TRUE(simulatorEntry(s.core, reference).has_value());
    EXPECT_EQ(simulatorEntry(s.core, reference)->status, CSHA_SIMULATOR_ATTACHED);
    EXPECT_EQ(cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port()), agent);
    // ... and silent again, so that the detach below gives the reference back.
    adaptor->listener->hosts->Remove(heard);
    delete heard;
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);

    // The detach notice disconnects it: no agent, no host, no patient; a simulator no longer
    // heard takes its row and its reference with it.
    EXPECT_EQ(cshaNotifySimulatorDetached(adaptor, 0, reference), 0);
    EXPECT_EQ(cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port()), nullptr);
    EXPECT_EQ(cshaFindPatientSimulator(adaptor, s.patientId, nullptr), 0);
    EXPECT_FALSE(simulatorEntry(s.core, reference).has_value());
    EXPECT_EQ(cshaNotifySimulatorDetached(adaptor, 0, reference), -1);  // the reference went with it
    EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
    cshaDeleteDAVOZAdaptor(adaptor);
    registrar.stop();
}

TEST(AdaptorAttach, HandlersActOnlyOnTheirOwnRequestsAndPatientsWithoutSimulatorsGetNothing) {
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.cs->neighbours.generalServiceGetId = [](ORVACoreDataGeneralService* gs) { return gs->nodeId; };
    CSHAHIDEPAdaptor* adaptor = cshaNewDAVOZAdaptor();
    const CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, freeUdpPort(), s.cs};
    ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &init), 0);
    // Before the service is registered the notices have no handler.
    const int32_t reference = cshaNewSimulatorReference(adaptor, CSHA_KIND_VALDO, kLoopback, 1);
    ASSERT_TRUE(cshaIsValidSimulatorReference(reference));
    EXPECT_EQ(cshaNotifySimulatorDetached(adaptor, 0, reference), -1);
    cshaRegisterAdaptorService(adaptor);

    CSHASimulatorRequest request{};
    request.serviceId = CSHA_SERVICE_TYPE;
    request.agentIndex = 7;
    request.patientId = CSHA_NO_PATIENT;
    const int32_t five = CSHA_REQUEST_CODE, four = 4;
    struct Case {
        const char* what;
        const int32_t* code;
        int32_t serviceId;
        int attach, detach;
    };
    const Case cases[] = {
        {"no patient", &five, CSHA_SERVICE_TYPE, -1, 7},  // detach: the index, nothing disconnected
        {"another code", &four, CSHA_SERVICE_TYPE, -1, -1},
        {"another service", &five, 21, -1, -1},
    };
    for (const Case& c : cases) {
        request.serviceId = c.serviceId;
        EXPECT_EQ(cshaAttachRequestHandler(adaptor, c.code, &request), c.attach) << c.what;
        EXPECT_EQ(cshaDetachRequestHandler(adaptor, c.code, &request), c.detach) << c.what;
    }
    // An attach for a simulator that was never heard is not valid.
    request.serviceId = CSHA_SERVICE_TYPE;
    request.patientId = s.patientId;
    request.entry.address = kLoopback;
    request.entry.port = 1;
    LogCapture log;
    EXPECT_EQ(cshaAttachRequestHandler(adaptor, &five, &request), -1);
    EXPECT_TRUE(log.contains("refused: simulator [] 127.0.0.1 : 1 is not heard under this reference now"));
    // A patient without a simulator: nothing to detach, pause or speed.
    struct ByPatient {
        const char* what;
        int result;
    };
    const ByPatient byPatient[] = {
        {"detach", cshaDetachSimulator(adaptor, s.patientId)},
        {"detach if ZEP", cshaDetachIfZEPSimulator(adaptor, s.patientId)},
        {"detach if ZEP (twin)", cshaDetachIfZEPSimulatorTwin(adaptor, s.patientId)},
        {"pause", cshaPauseResumeSimulatorById(adaptor, s.patientId, 1)},
        {"speed", cshaSpeedSimulatorById(adaptor, s.patientId, 2.0f)},
    };
    for (const ByPatient& b : byPatient) EXPECT_EQ(b.result, 0) << b.what;
    log.clear();
    EXPECT_EQ(x_cshaPauseResumeSimulator(adaptor, s.patientId, &request.entry, 1), -1);
    EXPECT_TRUE(log.contains("CSHAHIDEPAdatptor: x_cshaPauseResumeSimulator  agent does not exist"));
    EXPECT_EQ(x_cshaSpeedSimulator(adaptor, s.patientId, &request.entry, 2.0f), -1);
    EXPECT_TRUE(log.contains("CSHAHIDEPAdatptor: x_cshaSpeedSimulator  agent does not exist"));
    EXPECT_EQ(x_cshaDisconnectSimulator(adaptor, s.patientId, &request.entry), -1);
    EXPECT_TRUE(log.contains("agent does not exist or was already removed"));
    EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
    cshaDeleteDAVOZAdaptor(adaptor);
}

namespace {

// The adaptor hears the registrar's host announced as a trainer (*heard: the host record, in the
// listener's list) and finds its simulator (*target), and the session's patient is listed running
// at speed 1.
void discoverTheRegistrarAndListThePatient(Session& s, CSHAHIDEPAdaptor* adaptor, davozhost::Registrar& registrar,
                                           CSHASimulatorConnectionInfoEntry* target, davoz::DAVOZHostInfo** heard) {
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    const std::string address = "127.0.0.1:" + std::to_string(registrar.port());
    *heard = new davoz::DAVOZHostInfo(address.c_str());
    (*heard)->SetDescription("VALDO trainer");
    ASSERT_TRUE(adaptor->listener->hosts->Add(*heard));
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, kLoopback, registrar.port(), target), 0);
    PatientInfoEntry patient{};
    patient.head = InfoEntryHead{INFOLIST_PERMANENT, s.core.gs.nodeAddress, s.core.gs.nodeId, s.patientId};
    patient.state = 5;
    patient.speed = 1.0f;
    ASSERT_EQ(cdgsAddPatient(&s.core.gs, &patient), 0);
}

}  // namespace

// An attached simulator that vanishes is detached: its row and its reference go with it, so that
// however many hosts are heard afterwards no row of it is left for an instructor to attach, and
// the reference, once given to another host, names that host alone. An attach request that
// still carries an old reference for a simulator heard anew at that address is refused.
TEST(AdaptorAttach, AVanishedAttachedSimulatorLeavesNoRowAndItsReferenceNamesOnlyTheNextHost) {
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.cs->neighbours.generalServiceGetId = [](ORVACoreDataGeneralService* gs) { return gs->nodeId; };
    davozhost::Registrar registrar;
    registrar.addProcess(*s.process);
    ASSERT_TRUE(registrar.start());
    CSHAHIDEPAdaptor* adaptor = cshaNewDAVOZAdaptor();
    const CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, freeUdpPort(), s.cs};
    ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &init), 0);
    cshaRegisterAdaptorService(adaptor);
    CSHASimulatorConnectionInfoEntry target{};
    davoz::DAVOZHostInfo* heard = nullptr;
    ASSERT_NO_FATAL_FAILURE(discoverTheRegistrarAndListThePatient(s, adaptor, registrar, &target, &heard));
    const int32_t reference = target.simulatorReference;
    ASSERT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, reference), 0);

    // It falls silent while attached (kept), then is detached, as its dead registrar would have it.
    adaptor->listener->hosts->Remove(heard);
    delete heard;
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    ASSERT_TRUE(simulatorEntry(s.core, reference).has_value());
    ASSERT_EQ(cshaNotifySimulatorDetached(adaptor, 0, reference), 0);
    EXPECT_FALSE(simulatorEntry(s.core, reference).has_value());
    CSHAReferenceSlot slot{};
    EXPECT_EQ(cshaGetSimulatorReferenceSlot(adaptor, reference, &slot), -1);

    // 130 hosts heard: the pool runs through its fresh slots and then gives the old one again.
    for (int i = 0; i < 130; ++i) {
        const std::string address = "10.3.0." + std::to_string(i + 1) + ":28999";
        auto* host = new davoz::DAVOZHostInfo(address.c_str());
        host->SetDescription(("VALDO-E" + std::to_string(i)).c_str());
        ASSERT_TRUE(adaptor->listener->hosts->Add(host));
    }
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    ORVAInformationList* rows = cdgsLocalList(&s.core.gs, CDGS_INFO_SIMULATORS);
    int named = 0, underReference = 0;
    cdgsLockSimulatorList(&s.core.gs, reference);
    for (int32_t i = 0; i < infoListCount(rows); ++i) {
        const auto* row = static_cast<const SimulatorInfoEntry*>(infoListGetAt(rows, i));
        named += std::strcmp(row->name, "VALDO trainer") == 0;
        underReference += row->head.id == reference;
    }
    cdgsUnlockSimulatorList(&s.core.gs, reference);
    EXPECT_EQ(named, 0);
    ASSERT_EQ(underReference, 1);
    // The one row under the old reference is the host the reference now leads to.
    ASSERT_EQ(cshaGetSimulatorReferenceSlot(adaptor, reference, &slot), 0);
    CSHASimulatorConnectionInfoEntry holder{};
    ASSERT_EQ(cshaFindDiscoveredSimulator(adaptor, slot.address, slot.port, &holder), 0);
    EXPECT_EQ(holder.simulatorReference, reference);
    ASSERT_TRUE(simulatorEntry(s.core, reference).has_value());
    EXPECT_STREQ(simulatorEntry(s.core, reference)->name, holder.name);
    EXPECT_NE(slot.address, kLoopback);

    // The registrar's host is heard again (under whatever reference is free for it now): a request
    // that still carries the old one for that address attaches nothing.
    heard = new davoz::DAVOZHostInfo(("127.0.0.1:" + std::to_string(registrar.port())).c_str());
    heard->SetDescription("VALDO trainer");
    ASSERT_TRUE(adaptor->listener->hosts->Add(heard));
    ASSERT_EQ(cshaListenerCycle(adaptor, 1), 0);
    CSHASimulatorRequest request{};
    request.serviceId = CSHA_SERVICE_TYPE;
    request.agentIndex = -1;
    request.patientId = s.patientId;
    request.entry.address = kLoopback;
    request.entry.port = registrar.port();
    request.entry.simulatorReference = reference;
    const int32_t five = CSHA_REQUEST_CODE;
    LogCapture log;
    EXPECT_EQ(cshaAttachRequestHandler(adaptor, &five, &request), -1);
    EXPECT_TRUE(log.contains("is not heard under this reference now"));
    EXPECT_EQ(cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port()), nullptr);
    EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
    cshaDeleteDAVOZAdaptor(adaptor);
    registrar.stop();
}

// A registrar speaks for its own host only: a process it names on another address gets no
// connection and is refused with one WARNING, while its own processes are served.
TEST(AdaptorAttach, ARegistrarNamingAProcessOnAnotherHostIsRefused) {
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.cs->neighbours.generalServiceGetId = [](ORVACoreDataGeneralService* gs) { return gs->nodeId; };
    davozhost::Registrar registrar;
    registrar.addProcess(*s.process);
    // The same port as the real process, on another loopback address.
    registrar.addEntry("127.0.0.2:" + std::to_string(s.process->port()), "DA_PROCESS_ELSEWHERE", s.process->port());
    ASSERT_TRUE(registrar.start());
    CSHAHIDEPAdaptor* adaptor = cshaNewDAVOZAdaptor();
    const CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, freeUdpPort(), s.cs};
    ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &init), 0);
    cshaRegisterAdaptorService(adaptor);
    CSHASimulatorConnectionInfoEntry target{};
    davoz::DAVOZHostInfo* heard = nullptr;
    ASSERT_NO_FATAL_FAILURE(discoverTheRegistrarAndListThePatient(s, adaptor, registrar, &target, &heard));
    LogCapture log;
    ASSERT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, target.simulatorReference), 0);
    CSHASimulatorServiceAgent* agent = cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port());
    ASSERT_NE(agent, nullptr);
    CSHASimulatorConnectionInfoEntry own{}, elsewhere{};
    own.address = kLoopback;
    own.port = s.process->port();
    elsewhere.address = 0x7F000002u;
    elsewhere.port = s.process->port();
    ASSERT_TRUE(eventually([&] { return getCSHASimulatorHostProcessConnection(agent->host, &own) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return log.contains("DA_PROCESS_ELSEWHERE"); }));
    // Several registrar cycles later: still no connection there, and said once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(getCSHASimulatorHostProcessConnection(agent->host, &elsewhere), nullptr);
    EXPECT_EQ(log.count("] at 127.0.0.2 : " + std::to_string(s.process->port()) +
                        " refused: the registrar at 127.0.0.1 may only name processes on its own host"),
              1);
    EXPECT_EQ(cshaNotifySimulatorDetached(adaptor, 0, target.simulatorReference), 0);
    adaptor->listener->hosts->Remove(heard);
    delete heard;
    EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
    cshaDeleteDAVOZAdaptor(adaptor);
    registrar.stop();
}

// Pause and speed commands hammer an attached simulator from two threads while the test thread
// detaches it, round after round: every command either reaches the agent or finds it gone, and
// none touches an agent the detach has freed.
TEST(AdaptorAttach, PauseAndSpeedWhileTheSimulatorIsDetachedOnAnotherThread) {
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.cs->neighbours.generalServiceGetId = [](ORVACoreDataGeneralService* gs) { return gs->nodeId; };
    davozhost::Registrar registrar;
    registrar.addProcess(*s.process);
    ASSERT_TRUE(registrar.start());
    CSHAHIDEPAdaptor* adaptor = cshaNewDAVOZAdaptor();
    const CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, freeUdpPort(), s.cs};
    ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &init), 0);
    cshaRegisterAdaptorService(adaptor);
    CSHASimulatorConnectionInfoEntry target{};
    davoz::DAVOZHostInfo* heard = nullptr;
    ASSERT_NO_FATAL_FAILURE(discoverTheRegistrarAndListThePatient(s, adaptor, registrar, &target, &heard));
    const int32_t reference = target.simulatorReference;
    CSHASimulatorConnectionInfoEntry process{};
    process.address = kLoopback;
    process.port = s.process->port();

    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        // Every attach reports success: the simulator is connected (checked below through its
        // agent). This fixture's core service looks agents up in its own stand-in service, which
        // holds index 0 only, so the log record of a later agent is refused here; the adaptor's
        // own service is looked up in EveryReattachIsKnownToTheCoreServiceThroughTheAdaptorsOwnService.
        EXPECT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, reference), 0) << "round " << round;
        // The commands go out only once the control process is connected.
        ASSERT_TRUE(eventually([&] {
            CSHASimulatorServiceAgent* agent = cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port());
            return agent != nullptr && getCSHASimulatorHostProcessConnection(agent->host, &process) != nullptr;
        })) << "round " << round;
        std::atomic<bool> stop{false};
        std::atomic<int> delivered{0}, gone{0}, other{0};
        auto hammer = [&](bool speed) {
            while (!stop.load()) {
                const int r = speed ? x_cshaSpeedSimulator(adaptor, s.patientId, &target, 4.0f)
                                    : x_cshaPauseResumeSimulator(adaptor, s.patientId, &target, round % 2);
                (r == 0 ? delivered : r == -1 ? gone : other).fetch_add(1);
                // A refused command logs a warning: those are not hammered.
                if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        std::thread pauser(hammer, false), speeder(hammer, true);
        const bool started = eventually([&] { return delivered.load() >= 2; });
        const int32_t detached = cshaNotifySimulatorDetached(adaptor, 0, reference);
        // Once the detach has returned, every command finds the agent gone.
        const int goneBefore = gone.load();
        const bool refused = eventually([&] { return gone.load() >= goneBefore + 2; });
        stop.store(true);
        pauser.join();
        speeder.join();
        ASSERT_TRUE(started) << "round " << round;
        EXPECT_GE(detached, 0) << "round " << round;
        EXPECT_TRUE(refused) << "round " << round;
        EXPECT_EQ(other.load(), 0) << "round " << round;
        ASSERT_EQ(cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port()), nullptr) << "round " << round;
        EXPECT_EQ(x_cshaSpeedSimulator(adaptor, s.patientId, &target, 4.0f), -1) << "round " << round;
    }
    adaptor->listener->hosts->Remove(heard);
    delete heard;
    EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
    cshaDeleteDAVOZAdaptor(adaptor);
    registrar.stop();
}

namespace {

// The service the adaptor registers with the core service, as the general service keeps it.
ORVAService*& registeredAdaptorService() {
    static ORVAService* service = nullptr;
    return service;
}

}  // namespace

// The core service finds the adaptor's agents in the service the adaptor itself registered:
// through many attach/detach cycles of one simulator (more than the adaptor has slots) every
// attach gets an agent the core service knows, so the log engine takes each attach's record,
// and a detached agent is no longer known.
TEST(AdaptorAttach, EveryReattachIsKnownToTheCoreServiceThroughTheAdaptorsOwnService) {
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.cs->neighbours.generalServiceGetId = [](ORVACoreDataGeneralService* gs) { return gs->nodeId; };
    registeredAdaptorService() = nullptr;
    s.cs->neighbours.registerService = [](ORVACoreDataGeneralService*, int32_t type, ORVAService* service) -> int {
        if (type != CSHA_SERVICE_TYPE) return -1;
        registeredAdaptorService() = service;
        return type;
    };
    s.cs->neighbours.unregisterService = [](ORVACoreDataGeneralService*, int32_t type) -> int {
        if (type == CSHA_SERVICE_TYPE) registeredAdaptorService() = nullptr;
        return 0;
    };
    s.cs->neighbours.findService = [](ORVACoreDataGeneralService*, int32_t type) -> ORVAService* {
        return type == CSHA_SERVICE_TYPE ? registeredAdaptorService() : nullptr;
    };
    davozhost::Registrar registrar;
    registrar.addProcess(*s.process);
    ASSERT_TRUE(registrar.start());
    CSHAHIDEPAdaptor* adaptor = cshaNewDAVOZAdaptor();
    const CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, freeUdpPort(), s.cs};
    ASSERT_EQ(cshaInitDAVOZAdaptor(adaptor, &init), 0);
    ASSERT_EQ(cshaRegisterAdaptorService(adaptor), 0);
    ASSERT_NE(registeredAdaptorService(), nullptr);
    CSHASimulatorConnectionInfoEntry target{};
    davoz::DAVOZHostInfo* heard = nullptr;
    ASSERT_NO_FATAL_FAILURE(discoverTheRegistrarAndListThePatient(s, adaptor, registrar, &target, &heard));
    const int32_t reference = target.simulatorReference;

    constexpr int kCycles = 40;  // the adaptor has 32 slots
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        LogCapture log;
        ASSERT_EQ(cshaNotifySimulatorAttached(adaptor, s.patientId, reference), 0) << "cycle " << cycle;
        CSHASimulatorServiceAgent* agent = cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port());
        ASSERT_NE(agent, nullptr) << "cycle " << cycle;
        const int32_t index = agent->agentIndex;
        EXPECT_GE(index, 0) << "cycle " << cycle;
        EXPECT_LT(index, 32) << "cycle " << cycle;
        const int32_t agentAddress = (CSHA_SERVICE_TYPE << 24) | index;
        EXPECT_EQ(reinterpret_cast<CSHASimulatorServiceAgent*>(findServiceAgentByAddress(s.cs, agentAddress)), agent)
            << "cycle " << cycle;
        EXPECT_TRUE(csappIsKnownAgent(s.cs, agentAddress)) << "cycle " << cycle;
        EXPECT_FALSE(log.contains("did not take its record")) << "cycle " << cycle;
        ASSERT_GE(cshaNotifySimulatorDetached(adaptor, 0, reference), 0) << "cycle " << cycle;
        EXPECT_EQ(cshaFindSimulatorServiceAgent(adaptor, kLoopback, registrar.port()), nullptr) << "cycle " << cycle;
        EXPECT_FALSE(csappIsKnownAgent(s.cs, agentAddress)) << "cycle " << cycle;
    }
    adaptor->listener->hosts->Remove(heard);
    delete heard;
    EXPECT_EQ(cshaReleaseDAVOZAdaptor(adaptor), 0);
    cshaDeleteDAVOZAdaptor(adaptor);
    registrar.stop();
}
