// ORVAService: what a peer connects to on a node. A service keeps its agents (one per session)
// in a keyed resource table guarded by the service's own recursive mutex, and is registered with
// the crossbar under its service type. When a connection to that type comes up, flow control
// opens a session: the service's open operation makes an agent and returns its index, and the
// crossbar hands back the session handle (type << 24) | (index & 0xFFFF). When the connection
// ends, the close operation is called with the type and the index.
//
// The crossbar's service table (a resource table of {slot, service id} keys and pointer-sized
// records, guarded by its own recursive mutex) lives in the crossbar object; its functions here
// take the crossbar.
#pragma once

#include "ORVAResourcePool.h"
#include "ORVASync.h"

#include <atomic>
#include <cstdint>

struct ORVADataXBarContext;
struct ORVAService;

constexpr int32_t ORVA_SERVICE_NAME_SIZE = 256;
constexpr int32_t ORVA_SERVICE_DEFAULT_AGENTS = 256;
constexpr int32_t ORVA_SERVICE_TABLE_CAPACITY = 32;

// Second argument of the session operations: {0, the crossbar}.
struct ORVASessionContext {
    int32_t kind;  // 0: a session opened by the crossbar
    ORVADataXBarContext* crossbar;
};

// Third argument of the session operations. Open: {service type, -1, connection id, peer value
// of the connection}. Close: {service type, agent index, -1, -1}.
struct ORVASessionRequest {
    int32_t serviceType;
    int32_t agentIndex;
    int32_t connection;
    int32_t peerValue;
};

// Open returns the new agent's index or -1; close returns 0 or -1.
typedef int (*ORVASessionOperation)(ORVAService* service, const ORVASessionContext* context,
                                    const ORVASessionRequest* request);
// Called by releaseORVAService for each agent record; results are ORed.
typedef int (*ORVAServiceAgentFunction)(ORVAService* service, void* agentRecord);

struct ServiceDescriptor {
    int32_t serviceId;        // the type the service is registered under
    int32_t typeWord;
    char name[ORVA_SERVICE_NAME_SIZE];
    int32_t maxAgents;        // below 1: 256
    int32_t agentRecordSize;  // bytes, above 0
    int32_t agentKeySize;     // bytes; below 4: 4 (word 0 of a key is the agent index)
    ORVACompareFunction compare;
    void* owner;
    ORVADataXBarContext* crossbar;
};

struct ORVAService {
    int32_t serviceId;
    char name[ORVA_SERVICE_NAME_SIZE];
    int32_t typeWord;
    ORVAResourceTable agents;  // its lock is `mutex`
    ORVARecursiveMutex mutex;
    int32_t reserved;
    ORVASessionOperation openSession;   // set by the service's creator after init
    ORVASessionOperation closeSession;  // set by the service's creator after init
    std::atomic<int32_t> running;       // 1 after init, 0 after release
    void* owner;
    ORVADataXBarContext* crossbar;
};

// ---- service object -----------------------------------------------------------------------
int initORVAService(ORVAService* service, const ServiceDescriptor* descriptor);
int releaseORVAService(ORVAService* service, ORVAServiceAgentFunction perAgent);
// key: a key entry of the table's key size; its word 0 becomes the index. -1 when the table is
// full or the key is present.
int32_t addORVAServiceAgent(ORVAService* service, void* key);
int updateORVAServiceAgent(ORVAService* service, int32_t index, const void* key);
int removeORVAServiceAgent(ORVAService* service, int32_t index);
int32_t countORVAServiceAgents(ORVAService* service);
// The agent record for a key, null when absent. The record stays valid while the agent does.
void* findORVAServiceEntry(ORVAService* service, const void* key);
void* getORVAServiceEntryAt(ORVAService* service, int32_t index);
int getORVAServiceName(ORVAService* service, char* buffer, int32_t size);
int32_t getORVAServiceId(ORVAService* service);
void* getORVAServiceOwner(ORVAService* service);
ORVADataXBarContext* getORVAServiceCrossbar(ORVAService* service);

// ---- the crossbar's service table ---------------------------------------------------------
// capacity: null or a value below 1 keeps 32.
int initORVAServiceTable(ORVADataXBarContext* crossbar, const int32_t* capacity);
int freeORVAServiceTable(ORVADataXBarContext* crossbar);
// Finds the id's entry or takes a new one, and stores the service there: the id, or -1 when
// the table is full.
int32_t registerORVAService(ORVADataXBarContext* crossbar, int32_t serviceId, ORVAService* service);
int unregisterORVAService(ORVADataXBarContext* crossbar, int32_t serviceId);
ORVAService* findORVAServiceByType(ORVADataXBarContext* crossbar, int32_t serviceType);
// Refuses a service without both session operations; logs the registration.
int32_t registerORVADataXBarService(ORVADataXBarContext* crossbar, int32_t serviceId, ORVAService* service);
int unregisterORVADataXBarService(ORVADataXBarContext* crossbar, int32_t serviceId);

// ---- sessions -----------------------------------------------------------------------------
// serviceType -1 selects type 2. The session handle (also stored as the connection's owner id
// in flow control), or -1; ORVA_SESSION_NOT_OFFERED_YET while the node is still registering its
// services and none of that type is offered yet (the request is held, not refused).
constexpr int32_t ORVA_SESSION_NOT_OFFERED_YET = -2;
int32_t openORVADataXBarSession(ORVADataXBarContext* crossbar, int32_t serviceType, int32_t connection);
// Whether a session request for a service not offered is held (1, while the node registers its
// services) or refused (0, the default).
void setORVADataXBarServicesStarting(ORVADataXBarContext* crossbar, int starting);
int closeORVADataXBarSession(ORVADataXBarContext* crossbar, int32_t sessionHandle);
