/*
 * Keeps a node's services and the sessions opened on them. Each service owns a table of agent
 * records, and the crossbar owns a second table that maps a service id to the address of the
 * registered service. Opening a session finds the service by type, lets its openSession callback
 * make the agent and packs type and agent index into a handle; closing unpacks the handle and goes
 * through the same lookup to closeSession. A service has to be initialised and then given both
 * callbacks before registerORVADataXBarService accepts it.
 */
#include "ORVAService.h"

#include "CSLog.h"
#include "ORVADataXBar.h"
#include "ORVARateLimit.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const kServiceSource = "ORVAService";

// Key entry of the crossbar's service table: {slot index, service id}, ordered by service id.
struct ServiceKey {
    // Lookups pass 0 here, because the comparison looks at the id alone.
    int32_t slot;
    int32_t serviceId;
};

// Ignores the slot, so a probe key {0, id} matches the stored entry whichever slot that entry has.
// The keys are copied out with memcpy because a void pointer promises no alignment, and they are
// compared rather than subtracted so that ids of opposite sign cannot overflow.
int compareServiceKeys(const void* a, const void* b) {
    ServiceKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.serviceId < y.serviceId ? -1 : (x.serviceId > y.serviceId ? 1 : 0);
}

// Keeps a table locked for a scope, so each return path unlocks it. The constructor calls through
// the table's own function pointer, so the table must have been initialised before a hold is made;
// the callers here check that first.
struct TableHold {
    ORVAResourceTable* t;
    explicit TableHold(ORVAResourceTable* table) : t(table) { t->lockTable(t); }
    ~TableHold() { t->unlockTable(t); }
};

// A set method pointer is taken as the mark of an initialised table. For that to tell anything,
// the object's memory has to be zeroed before its first init.
bool serviceReady(const ORVAService* s) { return s != nullptr && s->agents.getResourceRecord != nullptr; }
bool tableReady(const ORVADataXBarContext* c) { return c != nullptr && c->serviceTable.findResourceByKey != nullptr; }

}  // namespace

// ---- service object -----------------------------------------------------------------------

int initORVAService(ORVAService* service, const ServiceDescriptor* descriptor) {
    // The record size has no default, so 0 or less is refused, while the agent count and the key
    // size below are corrected instead.
    if (service == nullptr || descriptor == nullptr || descriptor->agentRecordSize <= 0) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    service->serviceId = descriptor->serviceId;
    service->typeWord = descriptor->typeWord;
    std::snprintf(service->name, sizeof service->name, "%s", descriptor->name);
    service->owner = descriptor->owner;
    service->crossbar = descriptor->crossbar;
    // A count of 0 or -5 becomes 256; a count of 1 stays 1.
    const int32_t maximum = descriptor->maxAgents < 1 ? ORVA_SERVICE_DEFAULT_AGENTS : descriptor->maxAgents;
    const int32_t keySize = descriptor->agentKeySize < 4 ? 4 : descriptor->agentKeySize;
    if (initORVAResourceTable(&service->agents, maximum, 0, maximum, keySize, descriptor->agentRecordSize,
                              descriptor->compare) != 0) {
        return -1;
    }
    if (initORVARecursiveMutex(&service->mutex) != 0) {
        // The table already exists at this point, so it is given back before the failure is
        // reported.
        freeORVAResourceTable(&service->agents);
        return -1;
    }
    service->agents.setLock(&service->agents, &service->mutex);
    service->reserved = 0;
    // The creator sets both callbacks after this call. Until then registerORVADataXBarService
    // refuses the service, and a session request treats it as not offered.
    service->openSession = nullptr;
    service->closeSession = nullptr;
    service->running.store(1);
    return 0;
}

// Visits the agents first, while their records still exist, then frees the table, and destroys the
// mutex last because the table locks with it. Results are ORed, so one failing agent does not keep
// the others from being visited. The crossbar's table is not touched: a registered service has to
// be unregistered separately, or lookups would still return its address.
int releaseORVAService(ORVAService* service, ORVAServiceAgentFunction perAgent) {
    if (service == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    int rc = 0;
    if (perAgent != nullptr) {
        if (service->agents.getUsedCount == nullptr) return 0;
        const int32_t slots = service->agents.getSlotCount(&service->agents);
        // Walks the slots rather than the used count, since a live agent can sit above an empty
        // slot; empty slots give a null record and are skipped.
        for (int32_t i = 0; i < slots; ++i) {
            void* record = service->agents.getResourceRecord(&service->agents, i);
            if (record != nullptr) rc |= perAgent(service, record);
        }
    }
    if (service->agents.getResourceRecord != nullptr) rc |= freeORVAResourceTable(&service->agents);
    // The destroy call reports success as non-zero, unlike the table calls, so its result is
    // turned into 0 or -1 before it is ORed in.
    if (service->mutex != nullptr) rc |= destroyORVARecursiveMutex(&service->mutex) != 0 ? 0 : -1;
    service->mutex = nullptr;
    service->running.store(0);
    service->openSession = nullptr;
    service->closeSession = nullptr;
    return rc;
}

int32_t addORVAServiceAgent(ORVAService* service, void* key) {
    if (!serviceReady(service) || key == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    return service->agents.acquireORVAResource(&service->agents, key);
}

int updateORVAServiceAgent(ORVAService* service, int32_t index, const void* key) {
    if (!serviceReady(service) || key == nullptr || index < 0) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    return service->agents.rekeyResource(&service->agents, index, key);
}

// A service whose table was never set up has nothing to remove and gives 0, while an empty slot in
// an existing table gives -1.
int removeORVAServiceAgent(ORVAService* service, int32_t index) {
    if (service == nullptr || index < 0) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    if (service->agents.getResourceRecord == nullptr) return 0;
    // Held over both the check and the release, so no other thread can free the slot between them.
    TableHold hold(&service->agents);
    if (service->agents.getResourceRecord(&service->agents, index) == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    return service->agents.releaseORVAResource(&service->agents, index);
}

int32_t countORVAServiceAgents(ORVAService* service) {
    if (!serviceReady(service)) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    return service->agents.getUsedCount(&service->agents);
}

// The lock covers the key lookup and the fetch of the record, so the index cannot be released or
// reused in between. It ends on return, so the caller must see to it that the agent is not removed
// while the pointer is in use.
void* findORVAServiceEntry(ORVAService* service, const void* key) {
    if (!serviceReady(service) || key == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return nullptr;
    }
    TableHold hold(&service->agents);
    const int32_t index = service->agents.findResourceByKey(&service->agents, key);
    return index < 0 ? nullptr : service->agents.getResourceRecord(&service->agents, index);
}

void* getORVAServiceEntryAt(ORVAService* service, int32_t index) {
    if (!serviceReady(service) || index < 0) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return nullptr;
    }
    TableHold hold(&service->agents);
    return service->agents.getResourceRecord(&service->agents, index);
}

int getORVAServiceName(ORVAService* service, char* buffer, int32_t size) {
    if (service == nullptr || buffer == nullptr || size <= 0) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    const size_t length = strnlen(service->name, sizeof service->name);
    // The terminating NUL needs room too: a name of 4 characters fits a buffer of 5 bytes, while a
    // size of 4 gives -1 and leaves the buffer untouched. A name is never cut short.
    if (length + 1 > static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, service->name, length + 1);
    return 0;
}

int32_t getORVAServiceId(ORVAService* service) { return service == nullptr ? -1 : service->serviceId; }
void* getORVAServiceOwner(ORVAService* service) { return service == nullptr ? nullptr : service->owner; }
ORVADataXBarContext* getORVAServiceCrossbar(ORVAService* service) {
    return service == nullptr ? nullptr : service->crossbar;
}

// ---- the crossbar's service table ---------------------------------------------------------

int initORVAServiceTable(ORVADataXBarContext* crossbar, const int32_t* capacity) {
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    const int32_t n = capacity != nullptr && *capacity >= 1 ? *capacity : ORVA_SERVICE_TABLE_CAPACITY;
    // Records are pointer-sized: each holds the registered ORVAService's address.
    if (initORVAResourceTable(&crossbar->serviceTable, n, 0, n, static_cast<int32_t>(sizeof(ServiceKey)),
                              static_cast<int32_t>(sizeof(ORVAService*)), compareServiceKeys) != 0) {
        return -1;
    }
    if (initORVARecursiveMutex(&crossbar->serviceTableLock) != 0) {
        // Undoes the table, so a failed init does not leave the crossbar with a table that has no
        // lock.
        freeORVAResourceTable(&crossbar->serviceTable);
        return -1;
    }
    crossbar->serviceTable.setLock(&crossbar->serviceTable, &crossbar->serviceTableLock);
    return 0;
}

// Frees just what exists, so it can also follow an init that failed. The table goes before the
// mutex it locks with. The services are not released, as the records hold only their addresses.
int freeORVAServiceTable(ORVADataXBarContext* crossbar) {
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    int rc = 0;
    if (tableReady(crossbar)) rc |= freeORVAResourceTable(&crossbar->serviceTable);
    if (crossbar->serviceTableLock != nullptr) {
        rc |= destroyORVARecursiveMutex(&crossbar->serviceTableLock) != 0 ? 0 : -1;
        crossbar->serviceTableLock = nullptr;
    }
    return rc;
}

// Registering an id again replaces the service in the slot it already has instead of taking a
// second one. The lock spans the lookup and the acquire, so two threads cannot both find the id
// absent and add it twice.
int32_t registerORVAService(ORVADataXBarContext* crossbar, int32_t serviceId, ORVAService* service) {
    if (!tableReady(crossbar) || service == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    ORVAResourceTable* t = &crossbar->serviceTable;
    TableHold hold(t);
    // Not const, unlike the keys of the other lookups, because acquireORVAResource takes a
    // writable key.
    ServiceKey key{0, serviceId};
    int32_t slot = t->findResourceByKey(t, &key);
    if (slot < 0) slot = t->acquireORVAResource(t, &key);
    if (slot < 0) return -1;
    // The record is the pointer itself, so the address of the pointer variable is passed, not the
    // service.
    return t->setResourceRecord(t, slot, &service) == 0 ? serviceId : -1;
}

int unregisterORVAService(ORVADataXBarContext* crossbar, int32_t serviceId) {
    if (!tableReady(crossbar)) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    ORVAResourceTable* t = &crossbar->serviceTable;
    TableHold hold(t);
    const ServiceKey key{0, serviceId};
    const int32_t slot = t->findResourceByKey(t, &key);
    if (slot < 0) return -1;
    // The address is cleared before the slot is released, so a free slot does not keep a pointer
    // to a service that may be gone.
    ORVAService* none = nullptr;
    t->setResourceRecord(t, slot, &none);
    return t->releaseORVAResource(t, slot);
}

// The lock ends with the lookup, so the returned service is used without it. Its owner must keep
// it alive while a caller may still be working with it.
ORVAService* findORVAServiceByType(ORVADataXBarContext* crossbar, int32_t serviceType) {
    if (!tableReady(crossbar)) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return nullptr;
    }
    ORVAResourceTable* t = &crossbar->serviceTable;
    TableHold hold(t);
    const ServiceKey key{0, serviceType};
    const int32_t slot = t->findResourceByKey(t, &key);
    if (slot < 0) return nullptr;
    ORVAService* service = nullptr;
    if (const void* record = t->getResourceRecord(t, slot)) std::memcpy(&service, record, sizeof service);
    return service;
}

int32_t registerORVADataXBarService(ORVADataXBarContext* crossbar, int32_t serviceId, ORVAService* service) {
    if (crossbar == nullptr || service == nullptr || service->openSession == nullptr ||
        service->closeSession == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    const int32_t result = registerORVAService(crossbar, serviceId, service);
    // Logged for a failure as well: id 5 prints "[5 5]" when it is registered and "[5 -1]" when it
    // is not.
    CSLOG(com_kelmo::CSLOG_INFO, "ORVADataXBar") << "XBar Service Registered ID = [" << serviceId << " " << result
                                                 << "] provider = " << static_cast<const void*>(service);
    return result;
}

int unregisterORVADataXBarService(ORVADataXBarContext* crossbar, int32_t serviceId) {
    return unregisterORVAService(crossbar, serviceId);
}

// ---- sessions -----------------------------------------------------------------------------

int32_t openORVADataXBarSession(ORVADataXBarContext* crossbar, int32_t serviceType, int32_t connection) {
    // Connection 0 is valid, and -1 is the one negative service type let through, since it asks
    // for the default.
    if (crossbar == nullptr || connection < 0 || serviceType < -1) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    const int32_t type = serviceType == -1 ? ORVA_DEFAULT_SERVICE_TYPE : serviceType;
    ORVAService* service = findORVAServiceByType(crossbar, type);
    // Tested before the refusal below, so a request that comes during start-up is neither logged
    // nor answered with -1. A service registered without an open callback counts as not offered.
    if ((service == nullptr || service->openSession == nullptr) && crossbar->servicesStarting.load() != 0) {
        // The node is still registering its services: the request is held, unanswered, and the
        // client's repeat of it (once a second, as the tools do) finds the service once offered.
        // Nothing is refused: the caller says it once for the connection.
        return ORVA_SESSION_NOT_OFFERED_YET;
    }
    if (service == nullptr || service->openSession == nullptr) {
        // A client can repeat it as fast as it connects: a few lines per sender address per
        // window, the rest counted ("[N more]", with the next line or the housekeeping flush).
        static ORVASenderRateLimit limit("ORVADataXBar");
        const std::string peer = describeORVADataXBarConnectionPeer(crossbar, connection);
        const std::string line =
            "Session request for service " + std::to_string(type) + " from " + peer + " refused: no such service is offered";
        int64_t heldBack = 0;
        if (limit.due(orvaSenderOf(peer), line, &heldBack)) {
            com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, "ORVADataXBar", __LINE__, 0);
            entry.stream() << line;
            // Added after the limiter has seen the line, so the count is not part of the text it
            // is given. With 3 lines held back the entry ends in " [3 more]".
            if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
        }
        return -1;
    }
    ORVADataXBarFlowControl* flow = getORVADataXBarFlowControl(crossbar);
    const ORVASessionRequest request{type, -1, connection, getORVADataXBarConnectionPeerValue(flow, connection)};
    const ORVASessionContext context{0, crossbar};
    // No table lock is held during the callback, because the lookup released it on return.
    const int index = service->openSession(service, &context, &request);
    if (index < 0) return -1;
    // Type 2 with agent index 5 gives 0x02000005, which is 33554437.
    const int32_t handle = makeORVASessionHandle(type, getORVASessionAgentIndex(index));
    // Reached only after a successful open, so a refused request does not change the connection's
    // owner id.
    setORVADataXBarConnectionOwnerId(flow, connection, handle);
    return handle;
}

void setORVADataXBarServicesStarting(ORVADataXBarContext* crossbar, int starting) {
    if (crossbar != nullptr) crossbar->servicesStarting.store(starting != 0 ? 1 : 0);
}

// Splits the handle again: 33554437 gives type 2 and agent index 5. The service is looked up anew
// by type, so if it was unregistered since the open, the result is -1 and no close callback runs.
int closeORVADataXBarSession(ORVADataXBarContext* crossbar, int32_t sessionHandle) {
    if (crossbar == nullptr || sessionHandle < 0) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    const int32_t type = getORVASessionServiceType(sessionHandle);
    ORVAService* service = findORVAServiceByType(crossbar, type);
    if (service == nullptr || service->closeSession == nullptr) {
        CS_ARGCHECK_TRACE(kServiceSource);
        return -1;
    }
    const ORVASessionRequest request{type, getORVASessionAgentIndex(sessionHandle), -1, -1};
    const ORVASessionContext context{0, crossbar};
    return service->closeSession(service, &context, &request);
}
