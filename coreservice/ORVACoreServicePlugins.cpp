#include "ORVACoreServicePlugins.h"

#include "CSLog.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreService.h"
#include "ORVAInterServiceProtocol.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr const char* kSource = "ORVACoreServicePlugin";

int compareWord(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compareAgentKeys(const void* a, const void* b) {
    CSPluginAgentKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    int c = compareWord(x.patient, y.patient);
    if (c == 0) c = compareWord(x.peer, y.peer);
    if (c == 0) c = compareWord(x.connection, y.connection);
    return c;
}

ORVACoreService* coreServiceOf(ORVAService* service) {
    return service == nullptr ? nullptr : static_cast<ORVACoreService*>(getORVAServiceOwner(service));
}

CSServiceAgent* agentAt(ORVAService* service, int32_t index) {
    auto* slot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, index));
    return slot == nullptr ? nullptr : slot->agent;
}

// The tree every plugin agent answers with: under the fan-out top, the application protocol
// (plain messages from instructor applications) and the inter-service protocol carrying it
// (messages relayed by other services).
int buildAgentTree(CSServiceAgent* agent) {
    ProtocolAgentNode application{};
    if (initApplicationProtocolAgent(&application, agent) != 0) return -1;
    ProtocolAgentNode carried{};
    if (initApplicationProtocolAgent(&carried, agent) != 0) {
        protocolAgentRelease(&application);
        return -1;
    }
    ProtocolAgentNode inter{};
    int result = initInterServiceProtocolAgent(&inter, agent);
    result |= protocolAgentAddChild(&inter, &carried);
    result |= protocolAgentAddChild(&agent->topAgent, &inter);
    result |= protocolAgentAddChild(&agent->topAgent, &application);
    return result == 0 ? 0 : -1;
}

// An agent that ends leaves the event distribution centre with it: nothing is relayed to an
// address that is gone (or, later, to whoever takes its slot).
void forgetAgentSubscriptions(ORVACoreService* cs, const CSServiceAgent* agent) {
    EventDistributionCenter* centre = cs != nullptr ? coreServiceGetEventDistributionCenter(cs) : nullptr;
    if (centre != nullptr) edcRemoveAgentSubscriptions(centre, csServiceAgentGetAddress(agent));
}

// Frees an agent and its slot; the agent must be stopped.
int dropAgent(ORVAService* service, int32_t index, CSServiceAgent* agent) {
    ORVACoreService* cs = coreServiceOf(service);
    forgetAgentSubscriptions(cs, agent);
    int result = 0;
    if (cs != nullptr && cs->neighbours.releaseAgentKind != nullptr && agent->kindData != nullptr) {
        result |= cs->neighbours.releaseAgentKind(cs, agent);
    }
    result |= csServiceAgentRelease(agent);
    // Under the agents table's lock: a session opened on another thread inserts into it.
    const CSServiceAgentSlot empty{nullptr};
    service->agents.lockTable(&service->agents);
    service->agents.setResourceRecord(&service->agents, index, &empty);
    result |= removeORVAServiceAgent(service, index);
    service->agents.unlockTable(&service->agents);
    delete agent;
    return result;
}

// Shared by both connects: a slot keyed by `key`, an agent bound to the connection and started.
// Any failure logs an ERROR, frees the slot and gives -1, so the crossbar refuses the session.
int connectAgent(ORVAService* service, ORVADataXBarContext* crossbar, CSPluginAgentKey key, int32_t connection,
                 int32_t peerValue, const char* what) {
    ORVACoreService* cs = coreServiceOf(service);
    const int32_t index = addORVAServiceAgent(service, &key);
    if (index < 0) {
        // A full table is a refusal the peer's user should hear of; the crossbar's failed
        // handshake then closes the connection.
        if (countORVAServiceAgents(service) >= CS_PLUGIN_MAX_AGENTS) {
            CSLOG(com_kelmo::CSLOG_WARNING, kSource)
                << what << " refused a session from " << describeORVADataXBarConnectionPeer(crossbar, connection)
                << ": all " << CS_PLUGIN_MAX_AGENTS << " agents are in use";
        } else {
            CS_ARGCHECK_TRACE(kSource);
        }
        return -1;
    }
    auto* agent = new (std::nothrow) CSServiceAgent();
    if (agent == nullptr) {
        removeORVAServiceAgent(service, index);
        return -1;
    }
    const CSServiceAgentSlot slot{agent};
    service->agents.setResourceRecord(&service->agents, index, &slot);
    agent->index = index;
    agent->serviceType = getORVAServiceId(service);
    const CSServiceAgentInit init{service, connection, 0, 0, 0, 0, 0};
    int result = csServiceAgentInit(agent, &init, cs);
    if (result == 0) result = buildAgentTree(agent);
    if (result == 0 && cs != nullptr && cs->neighbours.initAgentKind != nullptr) {
        result = cs->neighbours.initAgentKind(cs, agent, peerValue, key.patient);
    }
    if (result == 0) result = csServiceAgentBindConnection(agent, crossbar, connection);
    if (result == 0) result = csServiceAgentStart(agent, nullptr);
    if (result != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSource) << what << " connect failed, agent " << index << " not started";
        if (agent->crossbar != nullptr) setORVADataXBarConnectionOwner(agent->crossbar, connection, nullptr);
        agent->crossbar = nullptr;  // the crossbar closes a refused session's connection itself
        dropAgent(service, index, agent);
        return -1;
    }
    return index;
}

ORVAService* buildService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar, int32_t type,
                          const char* name, int32_t keySize, ORVACompareFunction compare) {
    if (cs == nullptr || crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return nullptr;
    }
    const bool allocated = service == nullptr;
    if (allocated) service = new (std::nothrow) ORVAService();
    if (service == nullptr) return nullptr;
    ServiceDescriptor d{};
    d.serviceId = type;
    d.typeWord = -1;
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.maxAgents = CS_PLUGIN_MAX_AGENTS;
    d.agentRecordSize = sizeof(CSServiceAgentSlot);
    d.agentKeySize = keySize;
    d.compare = compare;
    d.owner = cs;
    d.crossbar = crossbar;
    if (initORVAService(service, &d) == 0) {
        service->openSession = pluginOpenSession;
        service->closeSession = pluginCloseSession;
        if (registerORVADataXBarService(crossbar, type, service) == type) return service;
        releaseORVAService(service, nullptr);
    }
    if (allocated) delete service;
    return nullptr;
}

// An agent still in its slot when the service is destroyed: stopped, its kind part released
// (as dropAgent does) and freed.
int releaseAgentRecord(ORVAService* service, void* record) {
    auto* slot = static_cast<CSServiceAgentSlot*>(record);
    if (slot->agent == nullptr) return 0;
    int result = csServiceAgentStop(slot->agent);
    ORVACoreService* cs = coreServiceOf(service);
    forgetAgentSubscriptions(cs, slot->agent);
    if (cs != nullptr && cs->neighbours.releaseAgentKind != nullptr && slot->agent->kindData != nullptr) {
        result |= cs->neighbours.releaseAgentKind(cs, slot->agent);
    }
    result |= csServiceAgentRelease(slot->agent);
    delete slot->agent;
    slot->agent = nullptr;
    return result;
}

int destroyService(ORVAService* service, int32_t type) {
    if (service == nullptr) return -1;
    int result = 0;
    if (service->crossbar != nullptr) result |= unregisterORVADataXBarService(service->crossbar, type) < 0 ? -1 : 0;
    result |= releaseORVAService(service, releaseAgentRecord);
    return result;
}

int destroyApplicationService(ORVAService* service) { return destroyService(service, 3); }
int destroyCoreService(ORVAService* service) { return destroyService(service, 2); }

const ServiceComponentDescriptor kApplicationDescriptor{3,
                                                        nullptr,
                                                        3,
                                                        appServicePluginConnect,
                                                        appServicePluginDisconnect,
                                                        buildCSApplicationService,
                                                        destroyApplicationService,
                                                        0};
const ServiceComponentDescriptor kCoreDescriptor{2,
                                                 nullptr,
                                                 2,
                                                 coreServicePluginConnect,
                                                 coreServicePluginDisconnect,
                                                 buildCSCoreService,
                                                 destroyCoreService,
                                                 0};

int registerDescriptor(ORVACoreService* cs, const ServiceComponentDescriptor* d) {
    if (cs == nullptr || cs->neighbours.registerComponent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    return cs->neighbours.registerComponent(cs->generalService, d);
}

// Marks {service, patient} as having its mirror's agent opened for as long as it lives; waits
// first while another thread opens the same one.
class OpeningMirror {
public:
    OpeningMirror(ORVAService* service, int32_t patientId) : key_(service, patientId) {
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [this] { return std::find(open_.begin(), open_.end(), key_) == open_.end(); });
        open_.push_back(key_);
    }
    ~OpeningMirror() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_.erase(std::find(open_.begin(), open_.end(), key_));
        }
        done_.notify_all();
    }
    OpeningMirror(const OpeningMirror&) = delete;
    OpeningMirror& operator=(const OpeningMirror&) = delete;

private:
    std::pair<ORVAService*, int32_t> key_;
    static inline std::mutex lock_;
    static inline std::condition_variable done_;
    static inline std::vector<std::pair<ORVAService*, int32_t>> open_;
};

}  // namespace

const ServiceComponentDescriptor* csApplicationServiceDescriptor() { return &kApplicationDescriptor; }
const ServiceComponentDescriptor* csCoreServiceDescriptor() { return &kCoreDescriptor; }
int registerCSApplicationServicePlugin(ORVACoreService* cs) { return registerDescriptor(cs, &kApplicationDescriptor); }
int registerCSCoreServicePlugin(ORVACoreService* cs) { return registerDescriptor(cs, &kCoreDescriptor); }

ORVAService* buildCSApplicationService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar) {
    return buildService(cs, service, crossbar, 3, "CS Application Service", sizeof(CSPluginAgentKey), compareAgentKeys);
}

ORVAService* buildCSCoreService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar) {
    return buildService(cs, service, crossbar, 2, "CS Core Service", sizeof(CSPluginAgentKey), compareAgentKeys);
}

int pluginOpenSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    ORVACoreService* cs = coreServiceOf(service);
    if (cs == nullptr || context == nullptr || request == nullptr || cs->neighbours.findComponent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    ServiceComponentDescriptor* slot = cs->neighbours.findComponent(cs->generalService, getORVAServiceId(service));
    if (slot == nullptr || slot->connect == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    if (context->kind != 0 || request->serviceType != slot->sessionType) return -1;
    return slot->connect(service, context->crossbar, request->peerValue, request->connection);
}

int pluginCloseSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    ORVACoreService* cs = coreServiceOf(service);
    if (cs == nullptr || context == nullptr || request == nullptr || cs->neighbours.findComponent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    const int32_t serviceId = getORVAServiceId(service);
    ServiceComponentDescriptor* slot = cs->neighbours.findComponent(cs->generalService, serviceId);
    if (slot == nullptr || slot->disconnect == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    if (context->kind != 0 || request->serviceType != slot->sessionType) return -1;
    CSServiceAgent* agent = request->agentIndex < 0 ? nullptr : agentAt(service, request->agentIndex);
    if (agent == nullptr) return request->agentIndex;
    // One removal per agent, however often its session is closed.
    if (agent->ending.exchange(true)) return request->agentIndex;
    if (cs->neighbours.queueAgentEvent == nullptr ||
        cs->neighbours.queueAgentEvent(cs->generalService, serviceId, request->agentIndex) != 0) {
        return -1;
    }
    CSLOG(com_kelmo::CSLOG_WARNING, kSource)
        << "xbar Enque decline Core Service request !!! remove agent " << request->agentIndex;
    return request->agentIndex;
}

int appServicePluginConnect(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue,
                            int32_t connection) {
    return connectAgent(service, crossbar, CSPluginAgentKey{0, peerValue, connection, INT_MAX}, connection, peerValue,
                        "Application Service");
}

int coreServicePluginConnect(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue,
                             int32_t connection) {
    return connectAgent(service, crossbar, CSPluginAgentKey{0, peerValue, connection, INT_MAX}, connection, peerValue,
                        "Core Service");
}

int appServicePluginDisconnect(ORVAService* service, void*, int32_t index) {
    CSServiceAgent* agent = agentAt(service, index);
    if (agent == nullptr) return 0;
    int result = csServiceAgentStop(agent);
    if (result == 0) result = dropAgent(service, index, agent);
    CSLOG(com_kelmo::CSLOG_WARNING, kSource) << "XBar decline  Application Service request !!! remove agent " << index;
    return result;
}

int coreServicePluginDisconnect(ORVAService* service, void*, int32_t index) {
    CSServiceAgent* agent = agentAt(service, index);
    if (agent == nullptr) return 0;
    CSPluginAgentKey key{};
    {
        // The key entry names the agent's patient and the peer it was made for.
        service->agents.lockTable(&service->agents);
        const int32_t found = index;
        auto* entry = static_cast<const CSPluginAgentKey*>(service->agents.keys.getById(&service->agents.keys, found));
        if (entry != nullptr) key = *entry;
        service->agents.unlockTable(&service->agents);
    }
    const int32_t coreServiceId = agent->coreServiceId;
    int result = csServiceAgentStop(agent);
    if (result == 0) result = dropAgent(service, index, agent);
    const int32_t patient = key.patient;
    const int32_t patientNode = static_cast<int32_t>(static_cast<uint32_t>(patient) & 0xFFFF0000u);
    if (result == 0 && patient != INT_MAX && patientNode != coreServiceId && patientNode == key.peer) {
        ORVACoreService* cs = coreServiceOf(service);
        result = cs != nullptr && cs->neighbours.stopPatient != nullptr ? cs->neighbours.stopPatient(cs, patient) : -1;
    }
    CSLOG(com_kelmo::CSLOG_WARNING, kSource)
        << "xbar decline Core Service request !!! remove agent " << index << " ret " << result;
    return result;
}

int coreServicePluginRemovePatientAgents(ORVAService* service, int32_t patientId) {
    if (service == nullptr || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    // Collected under the table lock; stopped and joined outside it, since an agent's threads
    // may need the table while they finish.
    std::vector<std::pair<int32_t, CSServiceAgent*>> gone;
    service->agents.lockTable(&service->agents);
    const int32_t slots = service->agents.getSlotCount(&service->agents);
    for (int32_t i = 0; i < slots; ++i) {
        auto* key = static_cast<const CSPluginAgentKey*>(service->agents.keys.getById(&service->agents.keys, i));
        CSServiceAgent* agent = key != nullptr && key->index >= 0 ? agentAt(service, i) : nullptr;
        if (agent != nullptr && key->patient == patientId) {
            gone.emplace_back(i, agent);
            const CSServiceAgentSlot empty{nullptr};
            service->agents.setResourceRecord(&service->agents, i, &empty);
        }
    }
    service->agents.unlockTable(&service->agents);
    int result = 0;
    for (auto& [index, agent] : gone) {
        result = csServiceAgentStop(agent);
        if (result == 0) {
            const CSServiceAgentSlot back{agent};
            service->agents.lockTable(&service->agents);
            service->agents.setResourceRecord(&service->agents, index, &back);
            service->agents.unlockTable(&service->agents);
            result = dropAgent(service, index, agent);
        }
    }
    return result;
}

CSServiceAgent* createRemotePatientDataAgent(ORVACoreService* cs, int32_t peerId, int32_t patientId) {
    if (cs == nullptr || cs->neighbours.findService == nullptr || cs->neighbours.peerCoreServiceReady == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return nullptr;
    }
    ORVAService* service = cs->neighbours.findService(cs->generalService, 2);
    const int32_t patientNode = static_cast<int32_t>(static_cast<uint32_t>(patientId) & 0xFFFF0000u);
    if (service == nullptr || patientNode != peerId || peerId == coreServiceGetId(cs)) return nullptr;
    if (!cs->neighbours.peerCoreServiceReady(cs->generalService, peerId)) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSource)
            << "Patient 0x" << std::hex << std::uppercase << patientId << " not mirrored: core service 0x" << peerId
            << std::dec << " is not reachable";
        return nullptr;
    }
    CSPluginAgentKey key{0, peerId, -1, patientId};
    // The look-up, the connect and the insert are one step per {service, patient}: a second
    // caller waits for the first and then finds its agent (the connect is made without a lock).
    OpeningMirror opening(service, patientId);
    service->agents.lockTable(&service->agents);
    auto* existing = static_cast<CSServiceAgentSlot*>(findORVAServiceEntry(service, &key));
    CSServiceAgent* found = existing != nullptr ? existing->agent : nullptr;
    service->agents.unlockTable(&service->agents);
    if (found != nullptr) return found;
    ORVADataXBarContext* crossbar = getORVAServiceCrossbar(service);
    const ORVADataXBarConnectOptions options{0, 0, 0, 0, 2};
    const int32_t connection = connectORVADataXBar(crossbar, &peerId, &options);
    if (connection < 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSource)
            << "Patient 0x" << std::hex << std::uppercase << patientId << " not mirrored: no connection to core service 0x"
            << peerId << std::dec;
        return nullptr;
    }
    // The outgoing agent keeps -1 as its key's connection, so the {peer, patient} look-up
    // above finds it.
    const int32_t index = connectAgent(service, crossbar, key, connection, peerId, "Core Service");
    if (index < 0) {
        disconnectORVADataXBar(crossbar, connection);
        return nullptr;
    }
    CSServiceAgent* agent = agentAt(service, index);
    return agent;
}
