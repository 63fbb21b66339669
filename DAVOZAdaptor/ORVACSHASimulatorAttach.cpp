// Attaching and detaching hardware simulators: a host record and a simulator service agent (an
// agent of the adaptor's service of type 20) per connected simulator, the patient map, the
// request handlers behind the core data manager's notices, and pause, resume, speed and detach by
// patient.
//
// Locks: `lock` (recursive) guards the host table, the service's agent records and the patient
// map, and is held across every use of an agent by a thread that did not make it (commands), so
// that a disconnect cannot free the agent under them. It is never held while a simulator's
// threads are waited for. The order of all the adaptor's locks is written in
// ORVACoreServiceDAVOZAdaptor.h.
#include "CSLog.h"
#include "ORVACSHASimulatorAgents.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceApplication.h"
#include "ORVACoreServiceDAVOZAdaptor.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVAPeerInformation.h"
#include "ORVARequestRefusals.h"
#include "ORVAHIDEPAdaptorInterface.h"
#include "ORVAService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kCSHASimulatorAttachSource = "DAVOZAdaptor\\ORVACSHASimulatorAttach";

constexpr int32_t kMaxSimulators = 32;

struct PatientMapEntry {
    int32_t patientId;
    uint32_t address;
    uint16_t port;
};

// The service's key: word 0 the agent index (the table's), then the host's address and port.
struct ServiceKey {
    int32_t index;
    uint32_t address;
    int32_t port;
};

int compareKeys(const void* a, const void* b) {
    ServiceKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x.address != y.address) return x.address < y.address ? -1 : 1;
    return x.port < y.port ? -1 : (x.port > y.port ? 1 : 0);
}

constexpr int kRegistrarAnswerMs = 3000;

// Whether the registrar at the entry's address and port completes the handshake within
// kRegistrarAnswerMs, spoken as its own client speaks it ("DAVOZ_ICC", "DAVOZ_CCR", answered by
// "DAVOZ_RDY" or "DAVOZ_SCR"): a host heard on the group whose registrar is not there, or takes
// the connection and never speaks, is not attached (it would be shown attached until the
// watchdog found it dead). The connection is a client's like any other and is closed once the
// registrar is ready; the registrar's own client connects afterwards. "" when it was ready in
// time, else why not.
std::string registrarAnswers(const CSHASimulatorConnectionInfoEntry& e) {
    DAVOZClientRecord* client = haiCreateClient("REGISTRAR_CHECK", &e.address, e.port);
    if (client == nullptr) return "no client could be made for it";
    DAVOZValueRecord value{};
    if (haiInitValueRecord(&value) != 0) {
        haiReleaseClient(client);
        return "no client could be made for it";
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRegistrarAnswerMs);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end) {
        const int got = haiReceiveValue(client, &value);
        if (got == 1) haiResetValueRecord(&value);
        ready = haiGetClientState(client) == 1;
        if (!ready && got != 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    haiFreeValueRecord(&value);
    haiReleaseClient(client);
    return ready ? std::string()
                 : "no handshake within " + std::to_string(kRegistrarAnswerMs / 1000) +
                       " s: it does not take the connection, or takes it and does not speak";
}

std::string describe(const CSHASimulatorConnectionInfoEntry& e) {
    char text[16];
    haiFormatAddress(e.address, text);
    return std::string("[") + e.name + "] " + text + " : " + std::to_string(e.port);
}

// A refused attach, said once: in the requesting application's refusal WARNING (which names
// who asked) when an application asked, else in a WARNING of its own.
void refuseAttach(int32_t reference, int32_t patientId, const std::string& why) {
    const std::string text = cdmSimulatorRefusal(true, reference, patientId, why);
    if (!cdmNoteRefusalReason(text)) CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAttachSource) << text;
}

}  // namespace

struct CSHAAttachState {
    std::recursive_mutex lock;
    CSHASimulatorHost* hosts[kMaxSimulators] = {};
    ORVAService service{};
    bool serviceReady = false;
    bool registered = false;
    std::vector<PatientMapEntry> patients;
    CSHARequestHandler attachHandler = nullptr;
    CSHARequestHandler detachHandler = nullptr;
};

namespace {

CSHASimulatorHost* findHost(CSHAAttachState* state, uint32_t address, uint16_t port) {
    for (CSHASimulatorHost* h : state->hosts)
        if (h != nullptr && h->registrar.entry.address == address && h->registrar.entry.port == port) return h;
    return nullptr;
}

CSHASimulatorServiceAgent* agentAt(CSHAAttachState* state, uint32_t address, uint16_t port) {
    if (!state->serviceReady) return nullptr;
    const ServiceKey key{0, address, port};
    auto* slot = static_cast<CSHASimulatorServiceAgent**>(findORVAServiceEntry(&state->service, &key));
    return slot != nullptr ? *slot : nullptr;
}

int32_t agentAddress(const CSHASimulatorServiceAgent* agent) {
    return static_cast<int32_t>((static_cast<uint32_t>(CSHA_SERVICE_TYPE) << 24) |
                                (static_cast<uint32_t>(agent->agentIndex) & 0xFFFFu));
}

ORVACoreDataGeneralService* generalServiceOf(CSHAHIDEPAdaptor* adaptor) {
    return adaptor->coreService != nullptr ? coreServiceGetGeneralService(adaptor->coreService) : nullptr;
}

// Stops the agent: no more commands, the host's threads joined, the patient data agents' workers
// stopped. Results ORed.
int stopAgent(CSHASimulatorServiceAgent* agent) {
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorAttachSource) << "Stopping CSHASimulatorServiceAgent: CSHASimulatorServiceAgent " << agent;
    if (agent->host == nullptr) return -1;
    if (agent->running == 0) return 0;
    agent->running = 0;
    int result = cshaStopSimulatorHostThreads(agent->host);
    for (CSHAPatientDataServiceAgent* p : agent->patientAgents)
        if (p != nullptr && p->connection != nullptr) result |= stopPatientDataServiceAgent(&p->patientDataAgent);
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorAttachSource)
        << "Stopping CSHASimulatorServiceAgent: CSHASimulatorServiceAgent " << agent << " DONE: " << result;
    return result;
}

int destroyAgent(CSHASimulatorServiceAgent* agent) {
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorAttachSource) << "Destroying CSHASimulatorServiceAgent: CSHASimulatorServiceAgent " << agent;
    int result = stopAgent(agent);
    result |= cshaRemoveAllPatientDataAgents(agent);
    if (agent->mutex != nullptr) destroyORVARecursiveMutex(&agent->mutex);
    agent->mutex = nullptr;
    if (agent->ownsTranslator != 0 && agent->translator != nullptr) result |= releaseCSHATranslator(agent->translator);
    agent->agentIndex = -1;
    agent->serviceId = -1;
    agent->host = nullptr;
    agent->patientId = CSHA_NO_PATIENT;
    agent->service = nullptr;
    agent->translator = nullptr;
    agent->ownsTranslator = 0;
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorAttachSource)
        << "Destroying CSHASimulatorServiceAgent: CSHASimulatorServiceAgent " << agent << " - DONE: " << result;
    return result;
}

int removeHost(CSHAAttachState* state, CSHASimulatorHost* host) {
    int result = cshaReleaseSimulatorHost(host);
    for (auto& h : state->hosts)
        if (h == host) h = nullptr;
    delete host;
    return result;
}

int requestTo(CSHAHIDEPAdaptor* adaptor, CSHARequestHandler handler, const CSHASimulatorRequest* request) {
    if (handler == nullptr) return -1;
    const int32_t code = CSHA_REQUEST_CODE;
    return handler(adaptor, &code, request);
}

}  // namespace

int cshaInitAttachState(CSHAHIDEPAdaptor* adaptor) {
    if (adaptor == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAttachSource);
        return -1;
    }
    adaptor->attach = new (std::nothrow) CSHAAttachState();
    if (adaptor->attach == nullptr) return -1;
    ServiceDescriptor d{};
    d.serviceId = CSHA_SERVICE_TYPE;
    d.typeWord = -1;
    d.maxAgents = kMaxSimulators;
    // A record is a pointer to the agent, so that the core service reads every service's
    // records alike.
    d.agentRecordSize = sizeof(CSHASimulatorServiceAgent*);
    d.agentKeySize = sizeof(ServiceKey);
    d.compare = compareKeys;
    d.owner = adaptor;
    if (initORVAService(&adaptor->attach->service, &d) != 0) {
        delete adaptor->attach;
        adaptor->attach = nullptr;
        return -1;
    }
    // The service's agents are made by the attach notices, never by a crossbar peer: session
    // requests are refused (the general service takes only services that answer them).
    adaptor->attach->service.openSession = [](ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) { return -1; };
    adaptor->attach->service.closeSession = [](ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) { return -1; };
    adaptor->attach->serviceReady = true;
    return 0;
}

int cshaRegisterAdaptorService(CSHAHIDEPAdaptor* adaptor) {
    if (adaptor == nullptr || adaptor->attach == nullptr || adaptor->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAttachSource);
        return -1;
    }
    CSHAAttachState* state = adaptor->attach;
    state->attachHandler = cshaAttachRequestHandler;
    state->detachHandler = cshaDetachRequestHandler;
    ORVACoreService* cs = adaptor->coreService;
    if (state->registered) return 0;
    if (cs->neighbours.registerService == nullptr ||
        cs->neighbours.registerService(cs->generalService, CSHA_SERVICE_TYPE, &state->service) < 0) {
        return -1;
    }
    state->registered = true;
    return 0;
}

int cshaReleaseAttachState(CSHAHIDEPAdaptor* adaptor) {
    if (adaptor == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAttachSource);
        return -1;
    }
    CSHAAttachState* state = adaptor->attach;
    if (state == nullptr) return 0;
    int result = 0;
    // Every connected simulator is disconnected first: its threads use what follows.
    std::vector<CSHASimulatorConnectionInfoEntry> connected;
    {
        std::lock_guard<std::recursive_mutex> hold(state->lock);
        for (CSHASimulatorHost* h : state->hosts)
            if (h != nullptr) connected.push_back(h->registrar.entry);
    }
    for (const auto& e : connected) result |= x_cshaDisconnectSimulator(adaptor, CSHA_NO_PATIENT, &e) == -1 ? -1 : 0;
    {
        std::lock_guard<std::recursive_mutex> hold(state->lock);
        for (CSHASimulatorHost* h : state->hosts)
            if (h != nullptr) result |= removeHost(state, h);
    }
    ORVACoreService* cs = adaptor->coreService;
    if (state->registered && cs != nullptr && cs->neighbours.unregisterService != nullptr)
        cs->neighbours.unregisterService(cs->generalService, CSHA_SERVICE_TYPE);
    if (state->serviceReady) result |= releaseORVAService(&state->service, nullptr);
    delete state;
    adaptor->attach = nullptr;
    return result;
}

CSHASimulatorServiceAgent* cshaFindSimulatorServiceAgent(CSHAHIDEPAdaptor* adaptor, uint32_t address, uint16_t port) {
    if (adaptor == nullptr || adaptor->attach == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(adaptor->attach->lock);
    return agentAt(adaptor->attach, address, port);
}

int cshaFindConnectedSimulatorReference(CSHAHIDEPAdaptor* adaptor, uint32_t address, uint16_t port, int32_t* reference) {
    if (adaptor == nullptr || adaptor->attach == nullptr || reference == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> hold(adaptor->attach->lock);
    CSHASimulatorHost* host = findHost(adaptor->attach, address, port);
    if (host == nullptr) return -1;
    *reference = host->registrar.entry.simulatorReference;
    return 0;
}

// ---- request handlers -----------------------------------------------------------------------

int cshaAttachRequestHandler(CSHAHIDEPAdaptor* adaptor, const int32_t* code, const CSHASimulatorRequest* request) {
    if (adaptor == nullptr || code == nullptr || request == nullptr || *code != CSHA_REQUEST_CODE ||
        request->serviceId != CSHA_SERVICE_TYPE || request->patientId == CSHA_NO_PATIENT) {
        return -1;
    }
    return x_cshaConnectSimulator(adaptor, request->patientId, &request->entry);
}

int cshaDetachRequestHandler(CSHAHIDEPAdaptor* adaptor, const int32_t* code, const CSHASimulatorRequest* request) {
    if (adaptor == nullptr || code == nullptr || request == nullptr || *code != CSHA_REQUEST_CODE ||
        request->serviceId != CSHA_SERVICE_TYPE) {
        return -1;
    }
    if (request->patientId != CSHA_NO_PATIENT) x_cshaDisconnectSimulator(adaptor, request->patientId, &request->entry);
    return request->agentIndex;
}

// ---- connect and disconnect -----------------------------------------------------------------

int x_cshaConnectSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId, const CSHASimulatorConnectionInfoEntry* entry) {
    if (adaptor == nullptr || adaptor->attach == nullptr || entry == nullptr || adaptor->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAttachSource);
        return -1;
    }
    CSHAAttachState* state = adaptor->attach;
    // The discovered list is read before the attach lock is taken: the listener holds the list's
    // mutex while its observer takes the attach lock.
    CSHASimulatorConnectionInfoEntry discovered{};
    // A request's reference must still name the simulator heard at that address: one heard anew
    // there since carries a new reference, and an old row's reference attaches nothing.
    const bool heard = cshaFindDiscoveredSimulator(adaptor, entry->address, entry->port, &discovered) == 0 &&
                       (!cshaIsValidSimulatorReference(entry->simulatorReference) ||
                        discovered.simulatorReference == entry->simulatorReference);
    // The registrar is asked before the attach lock is taken (the question may take seconds).
    const std::string unanswered = heard ? registrarAnswers(discovered) : std::string();
    std::unique_lock<std::recursive_mutex> hold(state->lock);
    if (findHost(state, entry->address, entry->port) != nullptr) {
        refuseAttach(entry->simulatorReference, patientId, "simulator " + describe(*entry) + " is already in use");
        return -1;
    }
    if (!heard) {
        refuseAttach(entry->simulatorReference, patientId,
                     "simulator " + describe(*entry) + " is not heard under this reference now");
        return -1;
    }
    if (!unanswered.empty()) {
        refuseAttach(entry->simulatorReference, patientId,
                     "simulator " + describe(discovered) + ": its registrar does not answer (" + unanswered + ")");
        return -1;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorAttachSource)
        << "DAVOZAdaptor: " << entry << " simulator " << describe(discovered) << " is available";
    int32_t free = -1;
    for (int32_t i = 0; i < kMaxSimulators && free < 0; ++i)
        if (state->hosts[i] == nullptr) free = i;
    auto* host = free >= 0 ? new (std::nothrow) CSHASimulatorHost() : nullptr;
    if (host == nullptr || cshaInitSimulatorHost(host, adaptor, &discovered) != 0) {
        delete host;
        return -1;
    }
    state->hosts[free] = host;
    ServiceKey key{0, discovered.address, discovered.port};
    const int32_t index = addORVAServiceAgent(&state->service, &key);
    auto* agent = index >= 0 ? new (std::nothrow) CSHASimulatorServiceAgent() : nullptr;
    if (agent == nullptr) {
        if (index >= 0) removeORVAServiceAgent(&state->service, index);
        removeHost(state, host);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorAttachSource) << "Initializing CSHASimulatorServiceAgent: CSHASimulatorServiceAgent "
                                             << agent << " CSHASimulatorServiceAgentInitArg " << &discovered;
    agent->agentIndex = index;
    agent->serviceId = CSHA_SERVICE_TYPE;
    agent->host = host;
    agent->patientId = patientId;
    agent->service = &state->service;
    agent->translator = createCSHATranslator();
    if (initORVARecursiveMutex(&agent->mutex) != 0 || agent->translator == nullptr ||
        initCSHATranslator(agent->translator, discovered.simulatorKind, adaptor) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kCSHASimulatorAttachSource) << "initORVARecursiveMutex failed!";
        if (agent->translator != nullptr) releaseCSHATranslator(agent->translator);
        if (agent->mutex != nullptr) destroyORVARecursiveMutex(&agent->mutex);
        delete agent;
        removeORVAServiceAgent(&state->service, index);
        removeHost(state, host);
        return -1;
    }
    agent->ownsTranslator = 1;
    state->service.agents.setResourceRecord(&state->service.agents, index, &agent);
    host->agent = agent;
    // Start: the registrar's thread connects the published processes.
    agent->running = 1;
    if (cshaStartSimulatorHostRegistrar(host) != 0) {
        // No thread was started: the agent, its service entry and the host go at once, so the
        // simulator is free for the next attach.
        refuseAttach(entry->simulatorReference, patientId,
                     "simulator " + describe(discovered) + ": its registrar connection did not start");
        agent->running = 0;
        destroyAgent(agent);
        host->agent = nullptr;
        removeHost(state, host);
        delete agent;
        removeORVAServiceAgent(&state->service, index);
        return -1;
    }
    state->patients.push_back(PatientMapEntry{patientId, discovered.address, discovered.port});
    const int32_t address = agentAddress(agent);
    hold.unlock();
    // The attach is answered only once the registrar has taken the simulator's own client (its
    // handshake done), within kRegistrarAnswerMs: a registrar that answered the check and not
    // the client is refused and the simulator let go, never shown attached. The host is looked
    // up afresh under the lock each time: a detach may have taken it meanwhile.
    bool ready = false;
    bool gone = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRegistrarAnswerMs);
    while (!ready && !gone && std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::recursive_mutex> again(state->lock);
            CSHASimulatorHost* h = findHost(state, discovered.address, discovered.port);
            gone = h != host || h->registrar.client == nullptr;
            ready = !gone && haiGetClientState(h->registrar.client) == 1;
            if (ready) cshaSetSimulatorState(adaptor, &discovered, CSHA_SIMULATOR_ATTACHED, patientId);
        }
        if (!ready && !gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) {
        refuseAttach(entry->simulatorReference, patientId,
                     "simulator " + describe(discovered) + ": its registrar did not take the simulator's connection within " +
                         std::to_string(kRegistrarAnswerMs / 1000) + " s");
        if (!gone) x_cshaDisconnectSimulator(adaptor, patientId, &discovered);
        return -1;
    }
    const int32_t block[2] = {8, 4};
    // The simulator is connected and serves its patient whether or not the log engine took the
    // record: the attach is reported as it is, and a refused record is said.
    if (csappLogEngineSend1(adaptor->coreService, address, nullptr, block) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(address));
        CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAttachSource) << "DAVOZAdaptor: simulator " << describe(discovered)
                                                 << " attached, but the log engine did not take its record (agent "
                                                 << hex << ")";
    }
    return 0;
}

int x_cshaDisconnectSimulator(CSHAHIDEPAdaptor* adaptor, int32_t, const CSHASimulatorConnectionInfoEntry* entry) {
    if (adaptor == nullptr || adaptor->attach == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAttachSource);
        return -1;
    }
    CSHAAttachState* state = adaptor->attach;
    CSHASimulatorServiceAgent* agent = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(state->lock);
        agent = agentAt(state, entry->address, entry->port);
        if (agent != nullptr && agent->disconnecting != 0) agent = nullptr;  // another disconnect has it
        if (agent != nullptr) agent->disconnecting = 1;
    }
    if (agent == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAttachSource)
            << "CSHAHIDEPAdatptor: x_cshaDisconnectSimulator  agent does not exist or was already removed";
        return -1;
    }
    if (adaptor->coreService != nullptr) csappLogEngineSend2(adaptor->coreService, agentAddress(agent), nullptr, nullptr);
    // The threads are joined without the lock: the registrar's observer may be waiting for it.
    if (stopAgent(agent) == -1) {
        std::lock_guard<std::recursive_mutex> hold(state->lock);
        agent->disconnecting = 0;
        return -1;
    }
    CSHASimulatorHost* host = agent->host;
    if (host == nullptr) return -1;
    const CSHASimulatorConnectionInfoEntry hostEntry = host->registrar.entry;
    cshaSetSimulatorState(adaptor, &hostEntry, CSHA_SIMULATOR_DETACHED, agent->patientId);
    // The discovered list is held (it comes before the attach lock) from here until the agent has
    // left the service and the simulator's row and reference are settled: the listener's removal
    // of a simulator that is no longer heard either ran before (and left both to this disconnect,
    // the agent being there) or runs after (and finds no agent).
    infoListLock(&adaptor->discovered);
    std::unique_lock<std::recursive_mutex> hold(state->lock);
    const int32_t index = agent->agentIndex;
    const int32_t patientId = agent->patientId;
    for (auto it = state->patients.begin(); it != state->patients.end(); ++it) {
        if (it->patientId == patientId && it->address == hostEntry.address && it->port == hostEntry.port) {
            state->patients.erase(it);
            break;
        }
    }
    // The agent's patient data agents go first; the host no longer names it when it is freed.
    int result = destroyAgent(agent);
    host->agent = nullptr;
    result |= removeHost(state, host);
    delete agent;
    result |= removeORVAServiceAgent(&state->service, index) == -1 ? -1 : 0;
    hold.unlock();
    // A simulator that is gone takes its row and its reference with it: neither may be left to
    // name the next simulator given that reference.
    cshaDropUnheardSimulator(adaptor, hostEntry.simulatorReference, hostEntry.address, hostEntry.port);
    infoListUnlock(&adaptor->discovered);
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorAttachSource) << "CSHIDEPAdaptor: remove simulator service agent " << index << " ret = " << result;
    return result == -1 ? -1 : 0;
}

// ---- commands -------------------------------------------------------------------------------

namespace {

// Sends a command to the simulator's agent with the attach lock held throughout, so that a
// disconnect on another thread cannot free the agent while it is in use. An agent that another
// thread is disconnecting counts as gone.
int commandAgent(CSHAHIDEPAdaptor* adaptor, const CSHASimulatorConnectionInfoEntry* entry, int32_t type,
                 const void* value, const char* what) {
    if (adaptor != nullptr && adaptor->attach != nullptr && entry != nullptr) {
        std::lock_guard<std::recursive_mutex> hold(adaptor->attach->lock);
        CSHASimulatorServiceAgent* agent = agentAt(adaptor->attach, entry->address, entry->port);
        if (agent != nullptr && agent->disconnecting == 0) return cshaSendSimulatorAgentCommand(agent, type, value);
    }
    CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAttachSource) << "CSHAHIDEPAdatptor: " << what << "  agent does not exist";
    return -1;
}

}  // namespace

int x_cshaPauseResumeSimulator(CSHAHIDEPAdaptor* adaptor, int32_t, const CSHASimulatorConnectionInfoEntry* entry,
                               int32_t pause) {
    const int32_t value = pause == 1 ? 1 : 0;
    return commandAgent(adaptor, entry, pause == 1 ? CSHA_CALL_PAUSE : CSHA_CALL_RESUME, &value,
                        "x_cshaPauseResumeSimulator");
}

int x_cshaSpeedSimulator(CSHAHIDEPAdaptor* adaptor, int32_t, const CSHASimulatorConnectionInfoEntry* entry,
                         float speed) {
    return commandAgent(adaptor, entry, CSHA_CALL_SPEED, &speed, "x_cshaSpeedSimulator");
}

// ---- notices and commands by patient ----------------------------------------------------------

int cshaNotifySimulatorAttached(CSHAHIDEPAdaptor* adaptor, int32_t patientId, int32_t reference) {
    CSHAReferenceSlot slot{};
    if (adaptor == nullptr || adaptor->coreService == nullptr || adaptor->attach == nullptr) return -1;
    if (!cshaIsValidSimulatorReference(reference) || cshaGetSimulatorReferenceSlot(adaptor, reference, &slot) != 0) {
        refuseAttach(reference, patientId, "no simulator is listed under it");
        return -1;
    }
    ORVACoreDataGeneralService* gs = generalServiceOf(adaptor);
    if (gs == nullptr) return -1;
    bool attachable = false;
    bool listedPatient = false;
    int32_t state = 0;
    float speed = 0.0f;
    cdgsLockPatientList(gs, patientId);
    if (const PatientInfoEntry* patient = findObjectRecordById(gs, patientId)) {
        listedPatient = true;
        state = patient->state;
        speed = patient->speed;
        attachable = patient->state != 7 && patient->speed == 1.0f;
    }
    cdgsUnlockPatientList(gs, patientId);
    if (!attachable) {
        char why[96];
        if (!listedPatient) {
            std::snprintf(why, sizeof why, "the patient is not listed");
        } else if (state == 7) {
            std::snprintf(why, sizeof why, "the patient is paused");
        } else {
            std::snprintf(why, sizeof why, "the patient runs at speed %g, not 1", static_cast<double>(speed));
        }
        refuseAttach(reference, patientId, why);
        return -1;
    }
    CSHASimulatorRequest request{};
    request.serviceId = CSHA_SERVICE_TYPE;
    request.agentIndex = -1;
    request.entry.address = slot.address;
    request.entry.port = slot.port;
    request.entry.simulatorReference = reference;
    request.patientId = patientId;
    return requestTo(adaptor, adaptor->attach->attachHandler, &request);
}

int cshaNotifySimulatorDetached(CSHAHIDEPAdaptor* adaptor, int32_t, int32_t reference) {
    CSHAReferenceSlot slot{};
    if (adaptor == nullptr || adaptor->coreService == nullptr || adaptor->attach == nullptr ||
        !cshaIsValidSimulatorReference(reference) || cshaGetSimulatorReferenceSlot(adaptor, reference, &slot) != 0) {
        return -1;
    }
    CSHASimulatorRequest request{};
    {
        // The agent's words are read under the lock: a disconnect running on another thread
        // frees the agent.
        std::lock_guard<std::recursive_mutex> hold(adaptor->attach->lock);
        CSHASimulatorServiceAgent* agent = agentAt(adaptor->attach, slot.address, slot.port);
        if (agent == nullptr) return -1;
        request.agentIndex = agent->agentIndex;
        request.patientId = agent->patientId;
    }
    request.serviceId = CSHA_SERVICE_TYPE;
    request.entry.address = slot.address;
    request.entry.port = slot.port;
    request.entry.simulatorReference = reference;
    if (adaptor->attach->detachHandler == nullptr) return -1;
    requestTo(adaptor, adaptor->attach->detachHandler, &request);
    return request.agentIndex;
}

int cshaFindPatientSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId, CSHASimulatorConnectionInfoEntry* entryOut) {
    if (adaptor == nullptr || adaptor->attach == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAttachSource);
        return -1;
    }
    CSHAAttachState* state = adaptor->attach;
    std::lock_guard<std::recursive_mutex> hold(state->lock);
    for (const PatientMapEntry& e : state->patients) {
        if (e.patientId != patientId) continue;
        if (entryOut == nullptr) return 1;
        CSHASimulatorHost* host = findHost(state, e.address, e.port);
        if (host == nullptr) return -1;
        *entryOut = host->registrar.entry;
        return 1;
    }
    return 0;
}

int cshaDetachSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId) {
    CSHASimulatorConnectionInfoEntry entry{};
    const int found = cshaFindPatientSimulator(adaptor, patientId, &entry);
    if (found != 1) return found;
    int32_t address = 0;
    {
        // The agent's address is read under the lock: a disconnect may free it meanwhile.
        std::lock_guard<std::recursive_mutex> hold(adaptor->attach->lock);
        CSHASimulatorServiceAgent* agent = agentAt(adaptor->attach, entry.address, entry.port);
        if (agent == nullptr) return -1;
        address = agentAddress(agent);
    }
    CSSimulatorAttachRequest request{};
    request.patientId = patientId;
    request.simulatorRef = entry.simulatorReference;
    request.attachFlag = 0;
    return csappAttachDetachSimulator(adaptor->coreService, address, nullptr, &request);
}

int cshaDetachIfZEPSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId) {
    CSHASimulatorConnectionInfoEntry entry{};
    const int found = cshaFindPatientSimulator(adaptor, patientId, &entry);
    if (found != 1) return found == -1 ? -1 : 0;
    return entry.simulatorKind == CSHA_KIND_ZEP ? cshaDetachSimulator(adaptor, patientId) : 0;
}

int cshaDetachIfZEPSimulatorTwin(CSHAHIDEPAdaptor* adaptor, int32_t patientId) {
    return cshaDetachIfZEPSimulator(adaptor, patientId);
}

int cshaPauseResumeSimulatorById(CSHAHIDEPAdaptor* adaptor, int32_t patientId, int32_t pause) {
    CSHASimulatorConnectionInfoEntry entry{};
    const int found = cshaFindPatientSimulator(adaptor, patientId, &entry);
    if (found != 1) return found;
    if (entry.simulatorKind == CSHA_KIND_ZEP) return cshaDetachSimulator(adaptor, patientId);
    return x_cshaPauseResumeSimulator(adaptor, patientId, &entry, pause);
}

int cshaSpeedSimulatorById(CSHAHIDEPAdaptor* adaptor, int32_t patientId, float speed) {
    CSHASimulatorConnectionInfoEntry entry{};
    const int found = cshaFindPatientSimulator(adaptor, patientId, &entry);
    if (found != 1) return found;
    if (entry.simulatorKind == CSHA_KIND_ZEP) return cshaDetachSimulator(adaptor, patientId);
    return x_cshaSpeedSimulator(adaptor, patientId, &entry, speed);
}
