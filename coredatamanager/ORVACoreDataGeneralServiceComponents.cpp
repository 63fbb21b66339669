// Services, components, sessions and agents of the general service: the internal service table,
// the service plugins, sessions opened for the engines, the agent event queue, relay and
// broadcast to agents, and dropping a patient from every agent that serves it.
#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreServiceChainActions.h"
#include "RecursiveMutexGuard.h"

#include <cstring>

namespace {

constexpr const char* kCoreDataGeneralServiceComponentsSource = "ORVACoreDataGeneralService";
// With this bound a session id fills bits 0 to 14 of a handle, bits 16 to 23 stay zero and bits 24
// to 30 carry the service id. cdgsOpenServiceSession builds handles that way and
// cdgsCloseServiceSession takes the service back out by shifting.
constexpr int32_t kMaxSessionId = 32767;

// Refuses a null service and one whose built flag is still 0, because its tables and locks may not
// exist yet. The hooks are not looked at here, so a function that uses one tests it for null
// itself.
bool argsOk(ORVACoreDataGeneralService* gs) { return gs != nullptr && gs->built; }

}  // namespace

// Puts the service into the table first and into the local information list second, and takes the
// table entry back if the second step fails. The table keeps the bare pointer, so the service has
// to outlive its entry. Returns the service id, or -1.
int32_t cdgsRegisterService(ORVACoreDataGeneralService* gs, int32_t serviceId, ORVAService* service) {
    if (!argsOk(gs) || service == nullptr || serviceId < 0 || service->openSession == nullptr ||
        service->closeSession == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
        // The limit counts new ids. With 16 services in the table a 17th id is refused, while an
        // id already there passes and has its pointer replaced.
        if (gs->serviceTable.count(serviceId) == 0 &&
            static_cast<int32_t>(gs->serviceTable.size()) >= CDGS_MAX_SERVICES)
            return -1;
        gs->serviceTable[serviceId] = service;
    }
    ServiceInfoEntry entry{};
    entry.head = InfoEntryHead{CDGS_INFO_TIME_TO_LIVE, gs->nodeAddress, gs->nodeId, serviceId};
    // The name has to be read before the entry is added, and the order of the two operands ensures
    // it: a failed name leaves the list untouched. Either failure ends in cdgsUnregisterService,
    // so no table entry is left without its announcement.
    if (getORVAServiceName(service, entry.name, sizeof entry.name) != 0 || cdgsAddServiceInfo(gs, &entry) < 0) {
        cdgsUnregisterService(gs, serviceId);
        return -1;
    }
    return serviceId;
}

// Reverses cdgsRegisterService in the same order, table entry first and list entry second. An id
// that is not in the table gives -1 and the list is left alone. The service object itself is
// neither closed nor freed.
int cdgsUnregisterService(ORVACoreDataGeneralService* gs, int32_t serviceId) {
    if (!argsOk(gs) || serviceId < 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
        if (gs->serviceTable.erase(serviceId) == 0) return -1;
    }
    ServiceInfoEntry key{};
    key.head = InfoEntryHead{0, gs->nodeAddress, gs->nodeId, serviceId};
    return cdgsRemoveServiceInfo(gs, &key);
}

// The lock covers the lookup and is released on return, so callers run the service's operations
// without it. The pointer stays usable for as long as the owner keeps the service alive, not for
// as long as it is registered.
ORVAService* cdgsFindService(ORVACoreDataGeneralService* gs, int32_t serviceId) {
    if (!argsOk(gs)) return nullptr;
    std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
    auto it = gs->serviceTable.find(serviceId);
    return it != gs->serviceTable.end() ? it->second : nullptr;
}

// Opens a session with the provider and packs service and session into one handle. Service 3 with
// session 5 gives 0x03000005. Service ids end at 127 because 128 in the top byte would set the
// sign bit, and cdgsCloseServiceSession refuses negative handles.
int32_t cdgsOpenServiceSession(ORVACoreDataGeneralService* gs, int32_t serviceId, const ORVASessionContext* context,
                               const ORVASessionRequest* request) {
    if (!argsOk(gs) || serviceId < 0 || serviceId > 127 || context == nullptr || request == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    ORVAService* service = cdgsFindService(gs, serviceId);
    if (service == nullptr || service->openSession == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    const int32_t session = service->openSession(service, context, request);
    // With -1 the provider reports that nothing was opened, so there is nothing to close. Other
    // ids outside the range stand for a session that does exist, and they go on to the block
    // below, which closes it.
    if (session == -1) return -1;
    if (session < 0 || session > kMaxSessionId) {
        // The handle carries the session id in 16 signed bits: a larger one would change the
        // service part of the handle. The provider's session is closed again.
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataGeneralServiceComponentsSource)
            << "Session id " << session << " of service " << serviceId << " refused: it lies outside 0..32767";
        const ORVASessionRequest close{serviceId, session, -1, -1};
        if (service->closeSession != nullptr) service->closeSession(service, context, &close);
        return -1;
    }
    return static_cast<int32_t>((static_cast<uint32_t>(serviceId) << 24) | static_cast<uint32_t>(session));
}

// Takes the service from the handle and nothing else: the session to close is the one named in the
// request, which goes to the provider as it came. The caller therefore fills the request with the
// session that belongs to the handle.
int cdgsCloseServiceSession(ORVACoreDataGeneralService* gs, int32_t handle, const ORVASessionContext* context,
                            const ORVASessionRequest* request) {
    if (!argsOk(gs) || handle < 0 || context == nullptr || request == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    // The handle was checked to be non-negative, so the shift gives 0 to 127. For 0x03000005 it
    // gives 3.
    ORVAService* service = cdgsFindService(gs, handle >> 24);
    if (service == nullptr || service->closeSession == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    return service->closeSession(service, context, request);
}

// Adds a plugin to the component table and its service to the service table, so cdgsFindService
// finds plugins as well as internal services. The record is copied and the caller may drop its
// own. Returns the service type, or -1 for a type already registered or a full table.
int32_t cdgsRegisterComponent(ORVACoreDataGeneralService* gs, const ComponentRecord* record) {
    if (!argsOk(gs) || record == nullptr || record->start == nullptr || record->release == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    // A plugin without agents (-1) may leave both agent callbacks null. With agents they are
    // required, and the two ids must be equal: the tables are keyed by service type while an agent
    // event carries a service id, and cdgsHandleAgentEvent looks in both tables with that one
    // number.
    if (record->serviceId != -1) {
        if (record->acceptAgent == nullptr || record->agentEnded == nullptr) {
            CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
            return -1;
        }
        if (record->serviceId != record->serviceType) return -1;
    }
    // The checks and both insertions share one hold of the lock, so two threads registering the
    // same type cannot both get past the duplicate test.
    std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
    // The limit also protects the pointers handed out by generalServiceFindServiceSlot: growing
    // the vector beyond its reserved room would move the records.
    if (static_cast<int32_t>(gs->components.size()) >= CDGS_MAX_COMPONENTS) return -1;
    for (const ComponentRecord& c : gs->components)
        if (c.serviceType == record->serviceType) return -1;
    if (gs->serviceTable.count(record->serviceType) == 0 &&
        static_cast<int32_t>(gs->serviceTable.size()) >= CDGS_MAX_SERVICES)
        return -1;
    gs->components.push_back(*record);
    gs->serviceTable[record->serviceType] = gs->components.back().service;
    return record->serviceType;
}

// Collects the components that are due under the lock and starts them after letting it go. Returns
// 0 when the due ones started, also when there were none, and -1 when at least one did not.
int cdgsStartComponents(ORVACoreDataGeneralService* gs, void* coreService) {
    if (!argsOk(gs)) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    // The starts run without the tables' lock: a start takes its owner's locks, which the
    // owner's registration holds while it takes this one (the lock order is owner, then tables).
    std::vector<ComponentRecord*> due;
    {
        std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
        for (ComponentRecord& c : gs->components) {
            if (c.start == nullptr || c.started == 1) continue;
            // Marked before the start runs, so a second call that comes in meanwhile does not
            // start the component again. The mark stays after a failed start, and later calls pass
            // over that component.
            c.started = 1;
            due.push_back(&c);  // slots never move (reserved at creation)
        }
    }
    // Every due component is tried; the causes of those that did not start are kept together.
    int result = 0;
    std::string causes;
    for (ComponentRecord* c : due) {
        // Drops a cause left by an earlier start. Without this, a component that fails and gives
        // no cause would be reported with another one's.
        com_kelmo::csClearFailureCause();
        if (c->start(gs, c->service, coreService) != nullptr) continue;
        result = -1;
        const std::string cause = com_kelmo::csTakeFailureCause();
        causes += (causes.empty() ? "" : "; ") + ("the component of service type " + std::to_string(c->serviceType) +
                                                  " did not start: " + (cause.empty() ? "no cause was given" : cause));
    }
    com_kelmo::csSetFailureCause(causes);
    return result;
}

ComponentRecord* generalServiceFindServiceSlot(ORVACoreDataGeneralService* gs, int32_t serviceType) {
    if (!argsOk(gs)) return nullptr;
    std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
    for (ComponentRecord& c : gs->components)
        if (c.serviceType == serviceType) return &c;  // slots never move (reserved at creation)
    return nullptr;
}

// Looks in the component table, unlike cdgsFindService. An internal service entered through
// cdgsRegisterService alone gives null here.
ORVAService* generalServiceGetService(ORVACoreDataGeneralService* gs, int32_t serviceType) {
    ComponentRecord* c = generalServiceFindServiceSlot(gs, serviceType);
    return c != nullptr ? c->service : nullptr;
}

void* generalServiceGetCoreService(ORVACoreDataGeneralService* gs) { return gs != nullptr ? gs->coreService : nullptr; }

int32_t cdgsCountServiceAgents(ORVACoreDataGeneralService* gs, int32_t serviceId) {
    ORVAService* service = cdgsFindService(gs, serviceId);
    if (service == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    return countORVAServiceAgents(service);
}

// ---- agent events -------------------------------------------------------------------------

int cdgsQueueAgentEvent(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t agentIndex) {
    if (!argsOk(gs) || serviceId < 0 || agentIndex < 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    const AgentEvent event{serviceId, agentIndex};
    {
        // The braces end this hold before sleepLock is taken below, so the two locks are not
        // nested here.
        RecursiveMutexGuard g(&gs->agentEventsLock);
        // An agent's end is never lost: once the fixed queue is full (or older events wait beyond
        // it, which keeps the order), events wait in the overflow list for the next pass.
        if (!gs->agentEventsOverflow.empty() || gs->agentEvents.append(&gs->agentEvents, &event, sizeof event) < 0)
            gs->agentEventsOverflow.push_back(event);
    }
    // The housekeeping thread handles it now (after the queue's lock is let go).
    std::lock_guard<std::mutex> wake(gs->sleepLock);
    // The flag is set under the lock the housekeeping thread sleeps on. A notification sent just
    // before that thread goes to sleep would be lost by itself, but the flag is still there when
    // it checks.
    gs->agentEventsDue = true;
    gs->sleepWake.notify_all();
    return 0;
}

int cdgsDrainAgentEvents(ORVACoreDataGeneralService* gs) {
    if (!argsOk(gs)) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    // Results are joined with a bitwise or, so a failed event shows in the return value while the
    // remaining events are still handled.
    int result = 0;
    for (;;) {
        AgentEvent event{};
        bool have = false;
        {
            RecursiveMutexGuard g(&gs->agentEventsLock);
            // Goes in as the room available and comes back as the record's length. A record of
            // another size is dropped and the loop takes the next one.
            int32_t length = sizeof event;
            // The fixed buffer is emptied before the overflow list because its events are older.
            // With A and B in the buffer and C in the overflow list, a new D also goes to the
            // list, and the order stays A, B, C, D.
            if (gs->agentEvents.takeFirst(&gs->agentEvents, &event, &length) >= 0) {
                have = length == static_cast<int32_t>(sizeof event);
                if (!have) continue;
            } else if (!gs->agentEventsOverflow.empty()) {
                event = gs->agentEventsOverflow.front();
                gs->agentEventsOverflow.erase(gs->agentEventsOverflow.begin());
                have = true;
            } else {
                break;
            }
        }
        // Handled outside the lock, one at a time.
        result |= cdgsHandleAgentEvent(gs, event.serviceId, event.agentIndex);
    }
    return result;
}

// Needs the id in both tables, because the service table gives the object and the component gives
// the callback. The plugin hears of the end first and the chain second, and the chain is told even
// when the plugin's callback fails.
int cdgsHandleAgentEvent(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t agentIndex) {
    ORVAService* service = cdgsFindService(gs, serviceId);
    ComponentRecord* component = generalServiceFindServiceSlot(gs, serviceId);
    if (service == nullptr || component == nullptr || component->agentEnded == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    const int r = component->agentEnded(service, 0, agentIndex);
    return r | chainPublishAgentGone(gs, serviceId, agentIndex);
}

// ---- relay and drop -----------------------------------------------------------------------

int cdgsRelayMessage(ORVACoreDataGeneralService* gs, int32_t address, int32_t mode, XServiceMessage* message) {
    if (!argsOk(gs) || address < 0 || mode < 0 || message == nullptr || message->message.data == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    // The address was checked to be non-negative, so the type is 0 to 127. For 0x03000002 it is 3,
    // with agent index 2.
    const int32_t type = address >> 24;
    // An address such as 0x03007FFF means the agents of service 3 that exist at this moment. A
    // service without agents counts as success.
    if ((address & 0xFFFF) == CDGS_BROADCAST_INDEX) {
        ORVAService* service = cdgsFindService(gs, type);
        if (service == nullptr) {
            CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
            return -1;
        }
        if (countORVAServiceAgents(service) == 0) return 0;
        // Every slot up to the service's maximum, not only as many as are in use: an agent that
        // ended in the middle leaves a hole, and the agents above it still get the message.
        const int32_t slots = service->agents.maximum > 0 ? service->agents.maximum : ORVA_SERVICE_DEFAULT_AGENTS;
        int result = 0;
        // The index stops short of the broadcast index. Reaching it would build the broadcast
        // address again, and the call below would start the whole broadcast anew.
        for (int32_t i = 0; i < slots && i < CDGS_BROADCAST_INDEX; ++i) {
            const int32_t to = static_cast<int32_t>((static_cast<uint32_t>(type) << 24) | static_cast<uint32_t>(i));
            if (gs->hooks.agentExists == nullptr || gs->hooks.agentExists(gs->coreService, to) == 0) continue;
            // A delivery gets its own message structure, so what one agent's relay changes in it
            // does not reach the next agent. A failed delivery is kept in the result and the loop
            // goes on.
            XServiceMessage copy = *message;
            result |= cdgsRelayMessage(gs, to, mode, &copy);
        }
        return result;
    }
    if (gs->hooks.agentExists == nullptr || gs->hooks.relayToAgent == nullptr ||
        gs->hooks.agentExists(gs->coreService, address) == 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    return gs->hooks.relayToAgent(gs->coreService, address, mode, message);
}

// With an address, drops the patient from that one agent. With -1, drops it from the plugin
// services of type 3, 2 and 22 and from the gateways, skipping a hook that is null.
int cdgsDropPatientAgents(ORVACoreDataGeneralService* gs, int32_t address, int32_t patientId) {
    if (!argsOk(gs) || patientId == ORVA_NO_ID) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
        return -1;
    }
    if (address != -1) {
        if (gs->hooks.agentExists == nullptr || gs->hooks.agentExists(gs->coreService, address) == 0 ||
            gs->hooks.dropAgentPatient == nullptr) {
            CS_ARGCHECK_TRACE(kCoreDataGeneralServiceComponentsSource);
            return -1;
        }
        // An existing agent of type 2 is left as it is and reported as success. The existence test
        // comes first, so an unknown address of that type still gives -1.
        if ((address >> 24) == 2) return 0;
        return gs->hooks.dropAgentPatient(gs->coreService, address, patientId);
    }
    int result = 0;
    if (gs->hooks.dropServicePatient != nullptr) {
        for (int32_t type : {3, 2, 22}) {
            const int r = gs->hooks.dropServicePatient(gs->coreService, type, patientId);
            // Joined into the result, -2 would make the whole drop look failed although there was
            // nothing to drop in that service.
            if (r != -2) result |= r;  // -2: that service is not registered
        }
    }
    if (gs->hooks.dropGatewayPatients != nullptr) result |= gs->hooks.dropGatewayPatients(gs->coreService, patientId);
    return result;
}
