// The core service object (log source "ORVACoreService"): one per process. It owns (or points
// to) the crossbar, the core data manager, the event distribution centre, the gateways of the
// in-process engines and a registry of internal plugins, and holds the general service through
// `CoreServiceNeighbours`, the seam that the core data manager fills when it creates the core
// service (this layer never includes the core data manager). It has no thread of its own.
#pragma once

#include "ORVAApplicationProtocolHandlers.h"
#include "ORVACoreServiceEventDistribution.h"
#include "ORVACoreServiceGateway.h"
#include "ORVAInterServiceProtocol.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct ORVACoreService;
struct ORVACoreDataGeneralService;  // lives with the core data manager; reached only through ops
struct ORVADataXBarContext;
struct ORVADataXBarInitArgs;
struct ORVAService;
struct ServiceComponentDescriptor;
struct CSServiceAgent;

// Twelve words handed to the general service's creation.
struct CoreServiceInitRecord {
    int32_t word[12];
};


// What the core service needs of the layers above it. Every pointer is optional; a missing one
// makes the call that needs it fail with -1 (or do nothing where the step is optional).
// The core data manager's in-process calls behind the gateway API (each checks that the agent
// handle is live, builds the request header and runs the action). `list` is the caller's list
// in the form the core data manager's call documents.
struct CoreServiceGatewayApi {
    int (*changePatientVariables)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
    // Fluid administration: each listed variable names a fluid, its value the volume.
    int (*administerPatientFluids)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId,
                                   void* list);
    int (*overridePatientVariables)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId,
                                    void* list);
    int (*resetPatientVariables)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
    int (*changePatientVariablesWithDuration)(ORVACoreService* cs, int32_t handle, const uint32_t* value,
                                              int32_t patientId, void* list);
    int (*administerPatientFluidsWithDuration)(ORVACoreService* cs, int32_t handle, const uint32_t* value,
                                               int32_t patientId, void* list);
    int (*overridePatientVariablesWithDuration)(ORVACoreService* cs, int32_t handle, const uint32_t* value,
                                                int32_t patientId, void* list);
    int (*drugPatient)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* drug);
    int (*unsubscribePatientVariables)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId,
                                       void* names);
    // Fills `results` (entries of at least four 32-bit words: word 0 the variable index, word 3
    // its value as a float) with one entry per subscribed name.
    int (*subscribePatientVariables)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId,
                                     void* names, ORVAArray* results);
    int (*getPatientList)(ORVACoreService* cs, int32_t handle, const uint32_t* value, void* list);
    int (*relayMessage)(ORVACoreService* cs, int32_t handle, const uint32_t* value, XServiceMessage* message,
                        void* targets, void* extra);
    // Registers `names` (entries {int32 period, char name[32]}) as published by the engine of the
    // handle for the patient; fills `results` (entries of at least three 32-bit words: the
    // variable index, the granted period, the current value as a float) in request order.
    int (*publishPatientVariables)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId,
                                   void* names, ORVAArray* results);
    // {PATIENT_SYSTEMTIME, PATIENT_TIME} of a patient of this core service at its stop, for an
    // engine that hears of the stop after the patient is gone, by id and life (the number of
    // start events of the id announced up to the patient's own): 0, or -1 when none is known.
    int (*stoppedPatientTimes)(ORVACoreService* cs, int32_t patientId, uint32_t life, float times[2]);
};

struct CoreServiceNeighbours {
    CoreServiceGatewayApi gatewayApi;
    ORVACoreDataGeneralService* (*generalServiceCreate)(ORVACoreService* cs, const CoreServiceInitRecord* record);
    int (*generalServiceDestroy)(ORVACoreDataGeneralService* gs);
    int (*generalServiceStart)(ORVACoreDataGeneralService* gs);
    int (*generalServiceSetName)(ORVACoreDataGeneralService* gs, const char* name);
    int (*generalServiceSetXBarAddress)(ORVACoreDataGeneralService* gs, int32_t nodeAddress);
    int32_t (*generalServiceGetId)(ORVACoreDataGeneralService* gs);
    int (*startComponents)(ORVACoreDataGeneralService* gs, ORVADataXBarContext* crossbar);
    int (*unregisterService)(ORVACoreDataGeneralService* gs, int32_t serviceId);
    // The service registered in the general service's own table under a type, or null.
    ORVAService* (*findService)(ORVACoreDataGeneralService* gs, int32_t serviceType);
    // Sends `message` to each listed subscriber (its address block, words 0-2 naming it) that
    // is live.
    int (*relayMessage)(ORVACoreService* cs, const CSRequestHeader* header, XServiceMessage* message, int32_t count,
                        const AddressBlock* subscribers, void* extra);
    // Registers a service in the general service's own service table under a type (the
    // component service, the gateways); below 0 on failure.
    int (*registerService)(ORVACoreDataGeneralService* gs, int32_t serviceType, ORVAService* service);
    // Sessions with the services of that table: open gives the session handle (type << 24 |
    // session) or -1; close the close operation's result.
    int32_t (*openServiceSession)(ORVACoreDataGeneralService* gs, int32_t serviceType, const ORVASessionContext* context,
                                  const ORVASessionRequest* request);
    int (*closeServiceSession)(ORVACoreDataGeneralService* gs, int32_t handle, const ORVASessionContext* context,
                               const ORVASessionRequest* request);
    // Patients and their patient-data agents, for the component service. findPatient fills the
    // attach record's summary word and patient object; -1 when the patient is unknown.
    int (*findPatient)(ORVACoreService* cs, int32_t patientId, struct CompServiceAttachRecord* record);
    void* (*createPatientDataAgent)(ORVACoreService* cs, const struct CompServiceAttachRecord* record);
    int (*startPatientDataAgent)(void* patientDataAgent);
    int (*stopPatientDataAgent)(void* patientDataAgent);
    int (*releasePatientDataAgent)(void* patientDataAgent);
    // Components of the general service (the plugins and the component service).
    int (*registerComponent)(ORVACoreDataGeneralService* gs, const ServiceComponentDescriptor* descriptor);
    ServiceComponentDescriptor* (*findComponent)(ORVACoreDataGeneralService* gs, int32_t type);
    // Queues an agent's removal; the housekeeping pass later calls the component's disconnect.
    int (*queueAgentEvent)(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t index);
    // Makes a fresh agent a core patient data agent (type 2) or an application agent (type 3):
    // its kind part, handlers and overrides. Optional; without it the agent keeps its bare tree.
    int (*initAgentKind)(ORVACoreService* cs, CSServiceAgent* agent, int32_t peerValue, int32_t patientId);
    int (*releaseAgentKind)(ORVACoreService* cs, CSServiceAgent* agent);
    // What an agent's kind still owes its peer before the agent's connection closes (an owner's
    // last values of a stopped patient, for the peer's mirror). Optional; 0 / -1.
    int (*finishAgentKind)(ORVACoreService* cs, CSServiceAgent* agent);
    // Stops a local patient mirrored for a peer that went away.
    int (*stopPatient)(ORVACoreService* cs, int32_t patientId);
    // True when the peer core service is known and connected (state 4).
    bool (*peerCoreServiceReady)(ORVACoreDataGeneralService* gs, int32_t peerId);
    // Where a patient of this core service stands with its stop: 0 in the table and not stopping
    // (or not this core service's, or never opened), 1 its stop has begun, 2 a stop has ended it.
    // Optional (null: 0 for every patient).
    int (*patientEndState)(ORVACoreService* cs, int32_t patientId);
    // Releases (and frees) parts that the layers above created and handed over as owned.
    int (*releaseCoreDataManager)(void* coreDataManager);
    int (*releaseDAVOZAdaptor)(void* adaptor);
    // Engine sessions: creates the local patient for a patient of another core service (0 / -1),
    // and makes a gateway's patient agent from the record (initialised, its data and update
    // function set, not started; null on failure). It is started, stopped and released with
    // the patient-data agent calls above.
    int (*createRemotePatient)(ORVACoreService* cs, int32_t patientId);
    void* (*createGatewayPatientAgent)(ORVACoreService* cs, const GatewayPatientAgentRecord* record);
    // Look-ups in the general service's tables. Each fills a copy (0), or gives -1 when absent.
    int (*findPeerCoreService)(ORVACoreDataGeneralService* gs, const struct CoreServicePeerKey* key,
                               struct CoreServicePeerRecord* out);
    int (*findPatientRecord)(ORVACoreDataGeneralService* gs, int32_t patientId, struct CoreServicePatientRecord* out);
    int (*findSimulatorRecord)(ORVACoreDataGeneralService* gs, int32_t simulatorId,
                               struct CoreServiceSimulatorRecord* out);
    int (*findSimulatorRecordByName)(ORVACoreDataGeneralService* gs, const char* name,
                                     struct CoreServiceSimulatorRecord* out);
    // True when the local patient list is not empty.
    bool (*hasPatients)(ORVACoreDataGeneralService* gs);
    // Patient data controllers of the agent kinds: of a core patient data agent (type 2), of an
    // application agent's patient agent for a patient (type 3; null when it has none), of the
    // DAVOZ patient-data agent behind a record of service 20 (null when none), and of a
    // patient-data agent (component and gateway patient agents).
    void* (*coreAgentController)(ORVACoreService* cs, CSServiceAgent* agent);
    void* (*applicationAgentController)(ORVACoreService* cs, CSServiceAgent* agent, int32_t patientId);
    void* (*davozAgentController)(ORVACoreService* cs, void* agentRecord, int32_t address);
    void* (*patientDataAgentController)(void* patientDataAgent);
    // Hands an engine's message to the general service or the engine-protocol dispatch.
    int (*dispatchFromEngine)(ORVACoreService* cs, XServiceMessage* message, int elementCode, bool forGeneralService);
    // The last step of a gateway's registration: the engine's event resource and its any-source
    // subscription, and for the simulation engine this core service's own simulator entry.
    int (*addComponentSimulator)(ORVACoreDataGeneralService* gs, const ComponentGatewayRecord* record);
};

struct CoreServicePluginDescriptor {
    char name[256];
    uint8_t noStart;
    uint8_t type;     // protocol id answered for; 127 none
    uint8_t subType;  // 127 none
    uint8_t pad;
    void* instance;
    void* (*create)();
    int (*init)(CoreServicePluginDescriptor* record, void* data);
    int (*destroy)(CoreServicePluginDescriptor* record, void* arg);
    int (*start)(CoreServicePluginDescriptor* record, void* arg);
    int (*stop)(CoreServicePluginDescriptor* record, void* arg);
};

constexpr uint32_t CS_OWNS_DATAXBAR = 0x001;
constexpr uint32_t CS_OWNS_COREDATAMANAGER = 0x002;
constexpr uint32_t CS_OWNS_DAVOZADAPTOR = 0x100;
constexpr uint32_t CS_OWNS_EVENTDISTRIBUTION = 0x200;
constexpr int32_t CS_MAX_GATEWAYS = 32;
constexpr int32_t CS_MAX_PLUGINS = 32;
constexpr int32_t CS_EVENT_MESSAGE_MAX = 10004;  // the protocol layers' buffer size

struct ORVACoreService {
    CoreServiceGateway* simulationGateway = nullptr;  // kind 17
    CoreServiceGateway* scenarioGateway = nullptr;    // kind 16
    CoreServiceGateway* logGateway = nullptr;         // kind 19
    void* coreDataManager = nullptr;
    // Gateways by kind; records never move, so pointers stay valid until removed.
    std::map<int32_t, std::unique_ptr<CoreServiceGateway>> gateways;
    // Plugins in id order (the id is the position of registration, reused after a removal).
    std::map<int32_t, std::unique_ptr<CoreServicePluginDescriptor>> plugins;
    void* davozAdaptor = nullptr;
    EventDistributionCenter* eventDistribution = nullptr;
    ORVACoreDataGeneralService* generalService = nullptr;
    ORVADataXBarContext* dataXBar = nullptr;
    uint32_t ownership = 0;
    CoreServiceNeighbours neighbours{};
    // Guards `gateways` and `plugins`: they change during start-up and are read from the
    // crossbar, agent and engine threads afterwards.
    std::recursive_mutex tableLock;
    // What did not start in the last coreServiceStart that failed, each part named with its own
    // cause; written and read by the thread that starts the service.
    std::string startFailure;
};

ORVACoreService* coreServiceCreate();
void coreServiceDelete(ORVACoreService* cs);  // after coreServiceRelease
// Installs the layers above; before coreServiceInit.
int coreServiceSetNeighbours(ORVACoreService* cs, const CoreServiceNeighbours* neighbours);
int coreServiceInit(ORVACoreService* cs, const CoreServiceInitRecord* record);
int coreServiceSetName(ORVACoreService* cs, const char* name);
int coreServiceStart(ORVACoreService* cs, void* ignored);
// After a coreServiceStart that gave -1: every part that did not start (the general service, a
// component by its service type, a plug-in by its name), each with its own cause; "" otherwise.
std::string coreServiceStartFailure(const ORVACoreService* cs);
int coreServiceRelease(ORVACoreService* cs);
// Releases the engines' gateways (their receive threads stopped and joined, their sessions'
// patient agents released); coreServiceRelease does it first. A shutdown calls it before the
// services those threads deliver to go. 0 / -1.
int coreServiceReleaseGateways(ORVACoreService* cs);

// Creates and initialises the crossbar (ownership flag 0x001, set also when the initialisation
// then fails) and gives the general service its node address; -1 when a crossbar exists.
int coreServiceInitDataXBar(ORVACoreService* cs, const ORVADataXBarInitArgs* args);
// A crossbar created elsewhere; `owned` sets the ownership flag. -1 when a crossbar exists.
int coreServiceSetDataXBar(ORVACoreService* cs, ORVADataXBarContext* crossbar, bool owned);
int coreServiceInitEventDistribution(ORVACoreService* cs, const EventDistributionInitRecord* args);
// The core data manager and the DAVOZ adaptor are created by the layers above and handed over;
// `owned` sets flag 0x002 / 0x100, so that coreServiceRelease releases them through the
// neighbours' release calls. -1 when the part exists.
int coreServiceSetCoreDataManager(ORVACoreService* cs, void* coreDataManager, bool owned);
int coreServiceSetDAVOZAdaptor(ORVACoreService* cs, void* adaptor, bool owned);
void* coreServiceGetDAVOZAdaptor(ORVACoreService* cs);

int coreServiceAddPlugin(ORVACoreService* cs, const CoreServicePluginDescriptor* descriptor, void* data);
CoreServicePluginDescriptor* coreServiceGetPluginByName(ORVACoreService* cs, const char* name);
CoreServicePluginDescriptor* coreServiceGetPluginByType(ORVACoreService* cs, uint8_t type);
int32_t coreServiceForEachPluginType(ORVACoreService* cs, ORVAArray* array);

int32_t coreServiceAddGateway(ORVACoreService* cs, const ComponentGatewayRecord* record);
CoreServiceGateway* coreServiceAllocGateway(ORVACoreService* cs, int32_t kind);
int coreServiceFreeGateway(ORVACoreService* cs, int32_t kind);
CoreServiceGateway* coreServiceFindGateway(ORVACoreService* cs, int32_t kind);
CoreServiceGateway* coreServiceFindGatewayByAddress(ORVACoreService* cs, int32_t address);
CoreServiceGateway* coreServiceFindGatewayByProtocol(ORVACoreService* cs, uint8_t protocol);
int32_t coreServiceForEachGateway(ORVACoreService* cs, ORVAArray* array);
int32_t coreServiceForEachGatewayProtocol(ORVACoreService* cs, ORVAArray* array);
CoreServiceGateway* coreServiceGetScenarioGateway(ORVACoreService* cs);
CoreServiceGateway* coreServiceGetSimulationGateway(ORVACoreService* cs);
CoreServiceGateway* coreServiceGetLogGateway(ORVACoreService* cs);
// Tells every gateway's listener that the service agent at `address` ended (its session is over
// and its address will be issued again).
void coreServiceTellAgentEnded(ORVACoreService* cs, int32_t address);

ORVADataXBarContext* coreServiceGetDataXBar(ORVACoreService* cs);
void* coreServiceGetCoreDataManager(ORVACoreService* cs);
EventDistributionCenter* coreServiceGetEventDistributionCenter(ORVACoreService* cs);
ORVACoreDataGeneralService* coreServiceGetGeneralService(ORVACoreService* cs);
int32_t coreServiceGetId(ORVACoreService* cs);

// Sessions with the general service's own services (a gateway's, the component service's):
// the session handle or -1; the close operation's result or -1.
int32_t coreServiceRequestPeerObject(ORVACoreService* cs, int32_t serviceType, const ORVASessionContext* context,
                                     const ORVASessionRequest* request);
int coreServiceReleasePeerObject(ORVACoreService* cs, int32_t handle, const ORVASessionContext* context,
                                 const ORVASessionRequest* request);

// The default event handler: relays a published event to the wildcard key, to the event's
// any-source key and to its source key, restoring the message bytes between the deliveries.
int coreServiceEventHandler(EventDistributionCenter* centre, const XServiceMessage* requestHeader,
                            const EventKey* source, XServiceMessage* message);
