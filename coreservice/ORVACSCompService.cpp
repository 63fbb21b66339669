/*
 * Runs sessions in which an in-process component follows patients. An open request without an
 * index or handle creates a heap agent and stores its pointer in the service's table; later opens
 * whose handle matches that index attach patients to it, each through a patient-data agent
 * obtained from the core service's neighbour callbacks. Updates come back through
 * compServiceDefaultUpdate to the component's callback. Closing detaches one patient or ends the
 * whole session. The service must be registered before it can be looked up, and patient agents are
 * stopped before the agent they report to is deleted.
 */
#include "ORVACSCompService.h"

#include "CSLog.h"
#include "ORVACoreService.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kCSCompServiceSource = "ORVACSCompServiceAgent";

// Guards g_services alone; the patients of an agent have their own lock.
std::mutex g_servicesLock;
std::map<ORVACoreService*, ORVAService*> g_services;  // one component service per core service
// Gives each new agent the next number as its table key, so agents are told apart by order of
// creation.
std::atomic<int32_t> g_serial{0};

struct AgentKey {
    int32_t index;
    int32_t serial;
};

// Orders keys by serial alone; index takes no part. The untyped keys are copied out with memcpy,
// so they need no particular alignment, and comparing instead of subtracting avoids integer
// overflow.
int compareKeys(const void* a, const void* b) {
    AgentKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.serial < y.serial ? -1 : (x.serial > y.serial ? 1 : 0);
}

// The cast relies on registerCompServicePlugin, which sets the core service as the descriptor's
// owner.
ORVACoreService* coreServiceOf(const ORVAService* service) {
    return service == nullptr ? nullptr : static_cast<ORVACoreService*>(service->owner);
}

// Release is attempted even when stopping failed. Results are ORed and a missing callback counts
// as -1, so 0 means that both steps succeeded.
int stopAndRelease(ORVACoreService* cs, void* patientAgent) {
    if (cs == nullptr || patientAgent == nullptr) return -1;
    int result = cs->neighbours.stopPatientDataAgent != nullptr ? cs->neighbours.stopPatientDataAgent(patientAgent) : -1;
    result |= cs->neighbours.releasePatientDataAgent != nullptr ? cs->neighbours.releasePatientDataAgent(patientAgent)
                                                               : -1;
    return result;
}

// Releases every patient-data agent of the agent (outside its lock) and the agent itself.
int releaseAgent(CompServiceAgent* agent) {
    // Taking the whole map in one swap keeps the lock short. Stopping a patient agent under the
    // lock could deadlock if its thread were in a callback waiting for that same lock.
    std::map<int32_t, void*> patients;
    {
        std::lock_guard<std::recursive_mutex> guard(agent->lock);
        patients.swap(agent->patients);
    }
    int result = 0;
    for (auto& [id, patientAgent] : patients) result |= stopAndRelease(coreServiceOf(agent->service), patientAgent);
    // Comes last because the patient agents were created with a pointer to this agent and may use
    // it until they are stopped.
    delete agent;
    return result;
}

// Compares the low 16 bits of the handle, read as signed, with the index: handle 0x16000005 fits
// agentIndex 5 but not 4. A -1 in either field never matches.
bool handleMatches(const CompServiceRequest* r) {
    return r->agentIndex != -1 && r->handle != -1 && static_cast<int16_t>(r->handle & 0xFFFF) == r->agentIndex;
}

// Record callback for releaseORVAService. Clearing the pointer makes a second visit to the same
// slot a harmless 0.
int releaseAgentRecord(ORVAService*, void* record) {
    auto* slot = static_cast<CompServiceAgentSlot*>(record);
    if (slot->agent == nullptr) return 0;
    const int result = releaseAgent(slot->agent);
    slot->agent = nullptr;
    return result;
}

}  // namespace

// Gives null for an index outside 0 to 7, a missing entry or an emptied slot. The pointer is
// borrowed: compServiceClose deletes the agent behind it.
CompServiceAgent* compServiceFindAgent(ORVAService* service, int32_t index) {
    if (service == nullptr || index < 0 || index >= COMP_SERVICE_MAX_AGENTS) return nullptr;
    auto* slot = static_cast<CompServiceAgentSlot*>(getORVAServiceEntryAt(service, index));
    return slot == nullptr ? nullptr : slot->agent;
}

int registerCompServicePlugin(ORVACoreService* cs) {
    if (cs == nullptr || cs->neighbours.registerService == nullptr) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    auto* service = new (std::nothrow) ORVAService();
    if (service == nullptr) return -1;
    ServiceDescriptor d{};
    d.serviceId = COMP_SERVICE_TYPE;
    d.typeWord = -1;
    d.maxAgents = COMP_SERVICE_MAX_AGENTS;
    d.agentRecordSize = sizeof(CompServiceAgentSlot);
    d.agentKeySize = sizeof(AgentKey);
    d.compare = compareKeys;
    d.owner = cs;  // the general service is reached through its core service
    if (initORVAService(service, &d) != 0) {
        delete service;
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    // Set before registration, so the general service never holds this service without its session
    // operations.
    service->openSession = compServiceOpenOp;
    service->closeSession = compServiceCloseOp;
    if (cs->neighbours.registerService(cs->generalService, COMP_SERVICE_TYPE, service) < 0) {
        // After a successful init the service has to be released before it is deleted. No session
        // exists yet, so no record callback is needed.
        releaseORVAService(service, nullptr);
        delete service;
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_servicesLock);
    g_services[cs] = service;
    return 0;
}

ORVAService* compServiceGetService(ORVACoreService* cs) {
    std::lock_guard<std::mutex> guard(g_servicesLock);
    auto it = g_services.find(cs);
    return it == g_services.end() ? nullptr : it->second;
}

// Removes the map entry under the lock first, so compServiceGetService stops returning the service
// before it is torn down. A core service without an entry gives 0, which makes a repeated call
// harmless.
int compServiceReleaseService(ORVACoreService* cs) {
    ORVAService* service = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_servicesLock);
        auto it = g_services.find(cs);
        if (it == g_services.end()) return 0;
        service = it->second;
        g_services.erase(it);
    }
    const int result = releaseORVAService(service, releaseAgentRecord);
    delete service;
    return result;
}

// For service 22 the general service hands the session operations the component's request
// record (a CompServiceRequest) through the request pointer.
int compServiceOpenOp(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    if (context == nullptr || context->kind != 5) return -1;
    return compServiceOpen(service, context->kind, reinterpret_cast<const CompServiceRequest*>(request));
}

int compServiceCloseOp(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    std::fputs("VODURIZ declineCSCompService\n", stdout);
    if (context == nullptr || context->kind != 5) return -1;
    return compServiceClose(service, context->kind, reinterpret_cast<const CompServiceRequest*>(request));
}

// The result depends on the path: a new agent returns its table index, an attached patient returns
// the request's handle, a request naming no patient returns 0, and failure returns -1.
int compServiceOpen(ORVAService* service, int32_t context, const CompServiceRequest* r) {
    if (service == nullptr || context != 5) return -1;
    // One missing field is enough to ask for a new agent. A null request also makes one, but
    // without a component or callback, so its updates are dropped.
    if (r == nullptr || r->agentIndex == -1 || r->handle == -1) {
        AgentKey key{0, g_serial.fetch_add(1)};
        const int32_t index = addORVAServiceAgent(service, &key);
        if (index < 0) {
            CS_ARGCHECK_TRACE(kCSCompServiceSource);
            return -1;
        }
        auto* agent = new (std::nothrow) CompServiceAgent();
        if (agent == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kCSCompServiceSource) << "Component Service agent " << index << " could not be created";
            // Gives the table entry back, which would otherwise stay taken with no agent behind
            // it.
            removeORVAServiceAgent(service, index);
            return -1;
        }
        agent->index = index;
        agent->service = service;
        // The patientId is not read here: attaching a patient takes a further open that names the
        // new agent.
        if (r != nullptr) {
            agent->component = r->component;
            agent->updateCallback = r->updateCallback;
            agent->userData = r->userData;
            agent->requestWord = r->requestWord;
        }
        // The record is just a pointer, so the agent's mutex and map stay at one heap address. It
        // is stored once the fields are set, so compServiceFindAgent finds a complete agent.
        const CompServiceAgentSlot slot{agent};
        service->agents.setResourceRecord(&service->agents, index, &slot);
        CSLOG(com_kelmo::CSLOG_INFO, kCSCompServiceSource) << "Core Service General Agent get Component Service request !!! serid = "
                                               << getORVAServiceId(service) << " assign agent " << index;
        return index;
    }
    if (!handleMatches(r)) return -1;
    CompServiceAgent* agent = compServiceFindAgent(service, r->agentIndex);
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    if (r->patientId == INT_MAX) return 0;
    // Opening the same patient again succeeds here; compServiceAgentAttachPatient would refuse the
    // duplicate with -1.
    if (compServiceAgentFindPatientAgent(agent, r->patientId) != nullptr) return r->handle;
    ORVACoreService* cs = coreServiceOf(service);
    // The slot and the null update are filled in later by compServiceAgentAttachPatient.
    CompServiceAttachRecord record{0, 0, 11, 0, r->patientId, nullptr, agent, nullptr, nullptr};
    if (cs == nullptr || cs->neighbours.findPatient == nullptr || cs->neighbours.findPatient(cs, r->patientId, &record) != 0) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    return compServiceAgentAttachPatient(agent, &record) == -1 ? -1 : r->handle;
}

// A real patientId detaches that patient and keeps the session; INT_MAX ends the session with all
// its patients. An agent that is already gone counts as closed.
int compServiceClose(ORVAService* service, int32_t context, const CompServiceRequest* r) {
    if (service == nullptr || context != 5 || r == nullptr || !handleMatches(r)) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    CompServiceAgent* agent = compServiceFindAgent(service, r->agentIndex);
    if (agent == nullptr) return 0;
    if (r->patientId != INT_MAX) return compServiceAgentDetachPatient(agent, r->patientId);
    const CompServiceAgentSlot empty{nullptr};
    // The slot is emptied before the agent is deleted, so a lookup in between gets null instead of
    // a dangling pointer. The index is given up last, after the agent is gone.
    service->agents.setResourceRecord(&service->agents, r->agentIndex, &empty);
    int result = releaseAgent(agent);
    result |= removeORVAServiceAgent(service, r->agentIndex);
    // A session's normal end: one calm line.
    CSLOG(result == 0 ? com_kelmo::CSLOG_INFO : com_kelmo::CSLOG_WARNING, kCSCompServiceSource)
        << "Component Service session ended: agent " << r->agentIndex
        << (result == 0 ? " removed" : ", but removing it failed (ret " + std::to_string(result) + ")");
    return result;
}

int compServiceAgentAttachPatient(CompServiceAgent* agent, CompServiceAttachRecord* record) {
    if (agent == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    ORVACoreService* cs = coreServiceOf(agent->service);
    if (cs == nullptr || cs->neighbours.createPatientDataAgent == nullptr) return -1;
    void* patientAgent = nullptr;
    {
        // The duplicate check, creation and insertion share one lock, so two attaches of the same
        // patient cannot both pass. An agent that already has 32 patients refuses another.
        std::lock_guard<std::recursive_mutex> guard(agent->lock);
        if (agent->patients.count(record->patientId) != 0 ||
            static_cast<int32_t>(agent->patients.size()) >= COMP_SERVICE_MAX_PATIENTS) {
            return -1;
        }
        // The slot is the patient count before insertion: with three attached, the next gets 3.
        record->slot = static_cast<int32_t>(agent->patients.size());
        record->agent = agent;
        if (record->update == nullptr) record->update = compServiceDefaultUpdate;
        patientAgent = cs->neighbours.createPatientDataAgent(cs, record);
        if (patientAgent == nullptr) return -1;
        agent->patients[record->patientId] = patientAgent;
    }
    // Started after the map entry exists and the lock is free, so an update that arrives at once
    // can already look up its patient agent.
    return cs->neighbours.startPatientDataAgent != nullptr ? cs->neighbours.startPatientDataAgent(patientAgent) : -1;
}

// An unknown patient gives 0, which lets compServiceDetachPatientFromAgents call this for agents
// that do not follow the patient.
int compServiceAgentDetachPatient(CompServiceAgent* agent, int32_t patientId) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    void* patientAgent = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(agent->lock);
        auto it = agent->patients.find(patientId);
        if (it == agent->patients.end()) return 0;
        patientAgent = it->second;
        // Erasing under the lock hands the pointer to one caller only, so two detaches at once
        // cannot both stop the same patient agent.
        agent->patients.erase(it);
    }
    // Stopped (its thread joined) outside the agent's lock.
    return stopAndRelease(coreServiceOf(agent->service), patientAgent);
}

void* compServiceAgentFindPatientAgent(CompServiceAgent* agent, int32_t patientId) {
    if (agent == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(agent->lock);
    auto it = agent->patients.find(patientId);
    return it == agent->patients.end() ? nullptr : it->second;
}

// Goes on after a failure, so one agent's error does not keep the patient attached to the others;
// the ORed result still reports it. INT_MAX is refused because it means no patient in requests.
int compServiceDetachPatientFromAgents(ORVAService* service, int32_t patientId) {
    if (service == nullptr || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < COMP_SERVICE_MAX_AGENTS; ++i) {
        if (CompServiceAgent* agent = compServiceFindAgent(service, i)) result |= compServiceAgentDetachPatient(agent, patientId);
    }
    return result;
}

// Delivers through the component's own send with direction 1; the second parameter is ignored. An
// empty message returns 0 even when there is no component.
int compServiceAgentSendToPatient(CompServiceAgent* agent, int32_t, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    if (message->data == nullptr || message->length <= 0) return 0;
    if (agent->component == nullptr || agent->component->send == nullptr) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    // send works on a copy, so changes it makes to the message's fields do not reach the caller.
    ORVADataXBarMessage copy = *message;
    return agent->component->send(agent->component, 1, &copy);
}

// Builds the form of handle that handleMatches accepts: index 3 with type 22 (0x16) gives
// 0x16000003. A null agent gives -1, the value that stands for no handle in a request.
int32_t compServiceAgentGetAddress(const CompServiceAgent* agent) {
    return agent == nullptr ? -1 : (agent->index & 0xFFFF) | (agent->serviceType << 24);
}

ORVACoreService* compServiceAgentGetCoreService(const CompServiceAgent* agent) {
    return agent == nullptr ? nullptr : coreServiceOf(agent->service);
}

// Passes the changed list first, then the forced list, in separate calls that do not tell the
// callback which list it is getting. Two changed and no forced values make one call with count 2.
int compServiceDefaultUpdate(CompServiceAgent* agent, int32_t patientReference, const PatientAgentUpdate* update) {
    if (agent == nullptr || update == nullptr) {
        CS_ARGCHECK_TRACE(kCSCompServiceSource);
        return -1;
    }
    if (agent->updateCallback == nullptr) return 0;
    int result = 0;
    if (update->changedCount > 0 && update->changed != nullptr) {
        result |= agent->updateCallback(agent->userData, patientReference, update->changed, update->changedCount);
    }
    // Runs even if the first call reported an error, so forced values are not lost; the two
    // results are ORed.
    if (update->forcedCount > 0 && update->forced != nullptr) {
        result |= agent->updateCallback(agent->userData, patientReference, update->forced, update->forcedCount);
    }
    return result;
}
