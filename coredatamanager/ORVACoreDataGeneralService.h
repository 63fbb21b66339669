// ORVACoreDataGeneralService (log source "ORVACoreDataGeneralService"): the network face of one
// core service and its housekeeper. It owns the service's identity, a message channel with two
// crossbar endpoints (the multicast group where core services announce themselves, and the info
// desk, a UDP port where applications send application-protocol requests without a connection),
// a protocol-agent tree for everything arriving there or handed in by the engines, the peer table
// and the two information-list sets, the internal service and component tables, the agent event
// queue and the inter-service reply slots.
//
// The core service embeds it. What the general service needs of the core service and of the
// core data manager (crossbar, engines' gateways, event centre, hardware link, patients, agents)
// it reaches through ORVACoreDataGeneralServiceHooks, which the core service fills when the two
// are joined; a hook left null means "that part does not exist" (no gateway, no adaptor ...).
//
// Threads: a receive loop (the only reader of the channel) and a housekeeping loop; cdgsStop
// clears running, wakes both and joins them. Announcements from the group and info-desk commands
// run on the receive thread; messages handed to cdgsDispatchMessage run on the caller's thread.
//
// The multicast group is not authenticated: any host on the network can announce itself as a
// peer. Announcements are checked for shape and for ids that claim to be ours, nothing more.
#pragma once

#include "ORVAApplicationProtocolHandlers.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVAPeerInformation.h"
#include "ORVAPhyChannel.h"
#include "ORVAProtocolAgent.h"
#include "ORVARecordBuffer.h"
#include "ORVAResourcePool.h"
#include "ORVAService.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

struct ORVADataXBarContext;
struct ORVACoreServiceChainPayload;

constexpr int32_t CDGS_GROUP_PORT = 55590;
constexpr uint32_t CDGS_GROUP_IPV4 = 0xEF00007Bu;  // 239.0.0.123
constexpr int32_t CDGS_INFO_DESK_PORT_OFFSET = 70;  // port base + 70 (55570 by default)
constexpr int32_t CDGS_HOUSEKEEPING_US = 2000000;
constexpr int32_t CDGS_MAX_COMPONENTS = 16;
constexpr int32_t CDGS_MAX_SERVICES = 16;
constexpr int32_t CDGS_BROADCAST_INDEX = 0x7FFF;

// Engine gateway kinds.
constexpr int32_t CDGS_GATEWAY_SCENARIO = 16;
constexpr int32_t CDGS_GATEWAY_SIMULATION = 17;
constexpr int32_t CDGS_GATEWAY_LOG = 19;

// What the general service needs of the core service, the core data manager and the agents.
// Every hook takes the core service pointer of the create record first.
struct ORVACoreDataGeneralServiceHooks {
    ORVADataXBarContext* (*dataXBar)(void* core);
    int32_t (*coreServiceId)(void* core);  // id << 16
    // Engines' gateways, by kind 16, 17, 19: present, and their send operation (mode, message
    // with its address block); -1 without the gateway.
    int (*hasGateway)(void* core, int32_t kind);
    int (*sendToGateway)(void* core, int32_t kind, int32_t mode, XServiceMessage* message);
    // Event distribution centre.
    int (*hasEventCentre)(void* core);
    int (*publishEvent)(void* core, const int32_t key[3], XServiceMessage* message);
    int (*subscribeAll)(void* core, int32_t patientId);
    int (*removeSubscriber)(void* core, int32_t id);
    int (*broadcast)(void* core, const AddressBlock* address);
    int (*addEventResource)(void* core, int32_t protocolId, int32_t eventClass);
    int (*subscribe)(void* core, const int32_t key[5]);
    // Hardware link adaptor (all null when the simulator has no DAVOZ host).
    int (*pauseResumeSimulator)(void* core, int32_t patientId, int32_t flag);
    int (*speedSimulator)(void* core, int32_t patientId, float speed);
    int (*detachSimulator)(void* core, int32_t patientId);
    int (*detachIfZEPSimulator)(void* core, int32_t patientId);
    int (*detachIfZEPSimulatorTwin)(void* core, int32_t patientId);
    // Core data manager: its patients' ids in table order (count, at most `room`), the stop
    // operation, and the physiology's simulator attachment (-1 without a physiology record).
    int32_t (*patientIds)(void* core, int32_t* ids, int32_t room);
    int (*stopPatient)(void* core, int32_t patientId, const CSRequestHeader* header);
    int (*applySimulatorAttachment)(void* core, int32_t patientId, int32_t attach, int32_t simulatorKind);
    // Agents: 1 when an agent has the address (type << 24 | index), its delivery by type (-1 for a
    // stopped agent), and the patient drops of one agent, of a whole plugin service (2, 3, or 22;
    // -2 when that service is not registered) and of every gateway.
    int (*agentExists)(void* core, int32_t address);
    int (*relayToAgent)(void* core, int32_t address, int32_t mode, XServiceMessage* message);
    int (*dropAgentPatient)(void* core, int32_t address, int32_t patientId);
    int (*dropServicePatient)(void* core, int32_t serviceType, int32_t patientId);
    int (*dropGatewayPatients)(void* core, int32_t patientId);
    // Optional: sends a group message instead of the crossbar (tests wire services together).
    int (*sendGroup)(void* core, int32_t mode, const uint8_t* data, int32_t length);
};

struct GeneralServiceEndpoint {
    int32_t kind;     // -1 not set, 0 multicast group, 1 info desk
    int32_t variant;  // 0 group, 1 info desk; above 1 never announced
    int32_t slot;     // crossbar connection, -1 until opened
    int32_t handle;   // crossbar group address, -1 until opened
    uint32_t ipv4;
    uint32_t interfaceIpv4;  // group only
    int32_t port;
};

struct GeneralServiceCreateRecord {
    int32_t nodeId;  // core-service id << 16
    void* coreService;
    int32_t peerCapacity;   // 0 or less: 8
    int32_t spareCapacity;  // not used
    uint32_t groupIpv4;     // 0 leaves the group endpoint unset
    int32_t groupPort;
    uint32_t interfaceIpv4;
    int32_t reserved0[2];
    uint32_t infoDeskIpv4;
    int32_t infoDeskPort;
    int32_t reserved1;
    const ORVACoreDataGeneralServiceHooks* hooks;  // copied; may be null
    // Setting: 1 lets the info desk serve commands that change patients (default 0: only the
    // list and version commands).
    int32_t infoDeskServesChanges;
    // Housekeeping interval in µs (0 or less: 2,000,000).
    int32_t housekeepingUs;
};

// A component (service plugin) as the core service registers it.
struct ComponentRecord {
    int32_t serviceType;
    ORVAService* service;  // the plugin's service storage
    int32_t serviceId;     // equal to serviceType, -1 for a plugin without agents
    int (*acceptAgent)(ORVAService* service, ORVADataXBarContext* crossbar, void* data, int32_t connection);
    int (*agentEnded)(ORVAService* service, int32_t zero, int32_t agentIndex);
    ORVAService* (*start)(ORVACoreDataGeneralService* gs, ORVAService* storage, void* coreService);
    int (*release)(ORVAService* storage);
    uint8_t started;
};

struct AgentEvent {
    int32_t serviceId;
    int32_t agentIndex;
};

struct ORVACoreDataGeneralService {
    int32_t nodeAddress;  // -1 until cdgsSetXBarAddress
    int32_t nodeId;
    char name[CDGS_NAME_SIZE];
    // internal services by id (service table); guarded by `tablesLock`
    std::map<int32_t, ORVAService*> serviceTable;
    XServiceReplyPool replyPool;
    ProtocolAgentNode topAgent;
    ORVAPhyChannel channel;
    InformationListSet localInfo;
    InformationListSet remoteInfo;
    GeneralServiceEndpoint endpoints[3];
    // peers, sorted by nodeAddress then nodeId, under peersLock
    std::vector<PeerCoreServiceRecord> peers;
    int32_t peerCapacity;
    std::mutex peersLock;
    // components, keyed by service type, under tablesLock
    std::vector<ComponentRecord> components;
    std::recursive_mutex tablesLock;
    // agent event queue and its recursive mutex
    ORVARecordBuffer agentEvents;
    ORVARecursiveMutex agentEventsLock;
    std::vector<AgentEvent> agentEventsOverflow;  // events that did not fit the buffer
    ORVAThreadHandle threads[4];
    std::atomic<uint8_t> running;
    void* coreService;
    ORVACoreDataGeneralServiceHooks hooks;
    int32_t infoDeskServesChanges;
    int32_t housekeepingUs;
    // housekeeping sleeps on this until its interval passes or a stop wakes it
    std::mutex sleepLock;
    std::condition_variable sleepWake;
    // Set (under sleepLock) when an agent's end was queued: the housekeeping thread wakes and
    // handles it at once instead of at its next pass.
    bool agentEventsDue = false;
    std::atomic<int32_t> refusedAnnouncements;
    std::atomic<int32_t> refusedInfoDeskCommands;
    uint8_t built;  // 1 once every part was created
};

// ---- life ---------------------------------------------------------------------------------
// Allocated and freed by the owner (operator new / delete, or embedded).
int cdgsCreate(ORVACoreDataGeneralService* gs, const GeneralServiceCreateRecord* record);
int cdgsStart(ORVACoreDataGeneralService* gs);
// Clears running, wakes the channel and the housekeeping sleep, joins the threads. 0.
int cdgsStop(ORVACoreDataGeneralService* gs);
int cdgsDestroy(ORVACoreDataGeneralService* gs);
int cdgsSetXBarAddress(ORVACoreDataGeneralService* gs, int32_t address);
// Set before cdgsStart: the housekeeping thread reads the name without a lock.
int cdgsSetServiceName(ORVACoreDataGeneralService* gs, const char* name);

// ---- messages -----------------------------------------------------------------------------
// An in-process message (host order): headers turned to network order by the mode, then
// handed to the top agent. The top agent's result.
int cdgsDispatchMessage(ORVACoreDataGeneralService* gs, int mode, XServiceMessage* message);
// What the receive loop does with one message read from the channel: copied into a 10004-byte
// buffer and dispatched with its element code; `source` is its sender (null when unknown).
int cdgsReceiveGroupMessage(ORVACoreDataGeneralService* gs, int32_t mode, const uint8_t* data, int32_t length,
                            const ORVASocketAddress* source);
int cdgsSendMulticast(ORVACoreDataGeneralService* gs, ORVADataXBarMessage* message, int mode);
int cdgsSendInfoDesk(ORVACoreDataGeneralService* gs, ORVADataXBarMessage* message, int elementCode);
// Open endpoints of variant 0 or 1 as 16-byte records {kind, 16, IPv4, port}: their count, room
// set to the bytes written; -1 when the room is too small.
int32_t cdgsExportEndpoints(ORVACoreDataGeneralService* gs, uint8_t* buffer, int32_t* room);

// ---- threads and housekeeping -------------------------------------------------------------
int cdgsServiceThread(ORVACoreDataGeneralService* gs, int32_t kind);
int cdgsHousekeeping(ORVACoreDataGeneralService* gs);

// ---- reply slots --------------------------------------------------------------------------
int32_t cdgsAllocReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t timeoutUs);
int cdgsReleaseReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot);
int32_t cdgsReadReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot, XServiceMessage* message);
int32_t cdgsWriteReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot,
                           const XServiceMessage* message);
int cdgsSignalReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot);
int cdgsWaitReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot);

// ---- scenario and simulation engine messages ----------------------------------------------
int cdgsRequestSceScenarioList(ORVACoreDataGeneralService* gs);
int cdgsOnSceScenarioList(MessageEntry* row, void* gs, ORVADataXBarMessage* message);
int cdgsOnSceEvent2(MessageEntry* row, void* gs, ORVADataXBarMessage* message);
int cdgsOnSceEvent10(MessageEntry* row, void* gs, ORVADataXBarMessage* message);
int cdgsOnSceEvent261(MessageEntry* row, void* gs, ORVADataXBarMessage* message);
int cdgsOnSimShutdownEvent(MessageEntry* row, void* gs, ORVADataXBarMessage* message);
int cdgsAppActionOverride(MessageEntry* row, void* gs, ORVADataXBarMessage* message);

// ---- services, components, sessions and agents --------------------------------------------
int32_t cdgsRegisterService(ORVACoreDataGeneralService* gs, int32_t serviceId, ORVAService* service);
int cdgsUnregisterService(ORVACoreDataGeneralService* gs, int32_t serviceId);
ORVAService* cdgsFindService(ORVACoreDataGeneralService* gs, int32_t serviceId);
// Session handle serviceId << 24 | session id; -1 when the open fails or the session id lies
// outside 0..32767.
int32_t cdgsOpenServiceSession(ORVACoreDataGeneralService* gs, int32_t serviceId, const ORVASessionContext* context,
                               const ORVASessionRequest* request);
int cdgsCloseServiceSession(ORVACoreDataGeneralService* gs, int32_t handle, const ORVASessionContext* context,
                            const ORVASessionRequest* request);
int32_t cdgsRegisterComponent(ORVACoreDataGeneralService* gs, const ComponentRecord* record);
int cdgsStartComponents(ORVACoreDataGeneralService* gs, void* coreService);
ComponentRecord* generalServiceFindServiceSlot(ORVACoreDataGeneralService* gs, int32_t serviceType);
ORVAService* generalServiceGetService(ORVACoreDataGeneralService* gs, int32_t serviceType);
void* generalServiceGetCoreService(ORVACoreDataGeneralService* gs);
int32_t cdgsCountServiceAgents(ORVACoreDataGeneralService* gs, int32_t serviceId);
int cdgsQueueAgentEvent(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t agentIndex);
int cdgsDrainAgentEvents(ORVACoreDataGeneralService* gs);
int cdgsHandleAgentEvent(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t agentIndex);
int cdgsRelayMessage(ORVACoreDataGeneralService* gs, int32_t address, int32_t mode, XServiceMessage* message);
int cdgsDropPatientAgents(ORVACoreDataGeneralService* gs, int32_t address, int32_t patientId);
