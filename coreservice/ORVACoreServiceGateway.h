// Gateways (log source "ORVACoreServiceGateway"): how an in-process engine (scenario 16,
// simulation 17, log 19) talks to the core service. The engine writes into direction 1 of the
// shared PHY channel and reads direction 0; the gateway's receive thread dispatches what the
// engine wrote. Each followed patient has an engine agent holding the engine's copy of its
// variables.
#pragma once

#include "ORVAArray.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVAPhyChannel.h"
#include "ORVAProtocolAgent.h"
#include "ORVAService.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

struct ORVACoreService;
struct PatientAgentUpdate;

// One patient of the gateways' patient list (csGatewayPatientRequest), 144 bytes: the patient id,
// its profile id (low 16 bits of the profile reference), the profile reference (INT_MAX when the
// patient was created without a stored profile), its name and its state.
struct PatientListRecord {
    int32_t id;
    int32_t profileId;
    int32_t profileRef;
    char name[128];
    int32_t state;
};
static_assert(sizeof(PatientListRecord) == 144);

struct ComponentGatewayRecord {
    int32_t kind;        // 16 to 62
    uint8_t protocolId;  // the engine's own protocol; 127 none
    uint8_t eventClass;
    ORVAPhyChannel* phy;
    ORVAArray* acceptedProtocols;  // 1-byte protocol ids, or null
    int32_t flags;
    int32_t reserved;
    char name[256];
};

constexpr int32_t ENGINE_AGENT_MAX_VALUES = 2048;

typedef void (*EngineAgentChanged)(void* userData, int32_t patientId, int32_t index, float oldValue, float newValue);

// The engine's view of one patient. The value and flag arrays are sized once at creation and
// never reallocated, so the engine may read `values` through the pointer it was handed while
// the patient agent's thread writes; each entry is stored atomically.
struct EngineAgent {
    int32_t patientId;
    int32_t size;  // entries of both arrays, 1 to 2048
    std::unique_ptr<std::atomic<float>[]> values;
    std::unique_ptr<std::atomic<int32_t>[]> flags;  // 0 changed, 2 forced
    std::atomic<int32_t> closed{0};
    EngineAgentChanged changed;
    void* userData;
};

// Engine sessions: the engines open them on their gateway's service through the general
// service's session calls, with context word 4.
constexpr int32_t GATEWAY_SESSION_CONTEXT = 4;
constexpr int32_t GATEWAY_MAX_AGENTS = 32;

// Open request (the third argument of the open operation), words in order. A close request is
// the plain {service type, agent slot, -1, -1}.
struct GatewaySessionRequest {
    int32_t serviceType;  // the gateway's kind
    int32_t agentIndex;   // -1
    int32_t patientId;
    int32_t count;                  // variables of the engine agent; below 1: 128
    std::atomic<float>** values;    // where the engine agent's value array goes, or null
    EngineAgentChanged changed;     // optional
    void* userData;                 // handed to `changed`; may be null
};

// Agents of the gateway's service: key {index, patient id, 0}, compared on the patient id; the
// gateway's own agent has patient INT_MAX. Each record holds the patient agent (null for the
// gateway's own agent), which the core data manager makes.
struct GatewayAgentKey {
    int32_t index;
    int32_t patientId;
    int32_t word;
};
struct GatewayPatientAgentSlot {
    void* patientAgent;
};

struct CoreServiceGateway;
// The update function of a gateway's patient agents (engineAgentUpdate).
typedef int (*GatewayPatientUpdate)(CoreServiceGateway* g, int32_t patientId, const PatientAgentUpdate* update);

// What a gateway's patient agent is made from: the core data manager initialises a patient-data
// agent of `kind` for the patient, hands it `data` (the gateway's top agent) and calls `update`
// on the agent's own thread with each change of the patient.
struct GatewayPatientAgentRecord {
    int32_t coreServiceId;
    int32_t slot;
    int32_t kind;      // the gateway's patientAgentKind (9)
    int32_t summary;   // the patient's first summary word
    int32_t patientId;
    void* patient;
    CoreServiceGateway* gateway;
    ProtocolAgentNode* data;
    GatewayPatientUpdate update;
};

struct CoreServiceGateway {
    int32_t state = 0;
    int32_t flags = 0;
    int32_t reserved = 0;
    char name[256] = {};
    ORVAPhyChannel* phy = nullptr;
    std::map<int32_t, std::unique_ptr<EngineAgent>> engineAgents;  // by patient id
    std::recursive_mutex engineAgentsLock;
    int32_t registrationId = -1;
    int32_t kind = 0;
    int32_t patientAgentKind = 9;
    ProtocolAgentNode topAgent{};
    uint8_t protocolId = 127;
    uint8_t eventClass = 127;
    std::thread receiveThread;
    std::atomic<int32_t> running{0};
    ORVACoreService* context = nullptr;
    bool topAgentReady = false;
    bool serviceRegistered = false;
    // The gateway's service (type `kind`); its agent table holds the patient agents.
    ORVAService service{};
    bool serviceReady = false;
    // Serialises session opens and closes with the patient-gone path. The patient agents' own
    // threads never take it (they only reach the engine agents).
    std::mutex sessionLock;
    // Told of each service agent whose session ended, on the thread that ends it and before its
    // address can be issued again: an engine that addresses agents by what it remembers (the
    // scenario engine's commanders) forgets the address there. Under agentEndedLock, which the
    // listener may not leave while it runs (the engine clears it before it goes).
    std::mutex agentEndedLock;
    // Messages of the engine the receive thread has dispatched (read and handed on), in the
    // order the engine wrote them; an engine that must know one of its messages has been handed
    // on before it goes on waits for the count (csGatewayWaitDispatched).
    std::atomic<uint64_t> dispatched{0};
    std::mutex dispatchedLock;
    std::condition_variable dispatchedWake;
    void (*agentEnded)(void* context, int32_t address) = nullptr;
    void* agentEndedContext = nullptr;
};

int csGatewayInit(CoreServiceGateway* g, int32_t state, const ComponentGatewayRecord* record, ORVACoreService* cs);
int csGatewaySetPhyChannel(CoreServiceGateway* g, ORVAPhyChannel* channel);
int csGatewayAddProtocol(CoreServiceGateway* g, uint8_t protocol);
// Builds the gateway's service (open gatewayOpenSession, close gatewayCloseSession), adds its own
// agent and registers the service with the general service under the kind.
int csGatewayCreateService(CoreServiceGateway* g, ORVACoreService* cs);
int csGatewayUnregisterService(CoreServiceGateway* g);
int csGatewayStart(CoreServiceGateway* g, void* ignored);
// Clears `running`, wakes the channel and joins the receive thread; safe when never started.
int csGatewayStop(CoreServiceGateway* g);
int csGatewayRelease(CoreServiceGateway* g);
int32_t csGatewayGetRegistrationId(CoreServiceGateway* g);
// Sets (or with null clears) the listener told of each ended service agent. 0 / -1.
int csGatewaySetAgentEndedListener(CoreServiceGateway* g, void (*listener)(void* context, int32_t address),
                                   void* context);
// Waits until the receive thread has dispatched `count` messages of the engine, or `timeoutMs`
// passed: true when it has.
bool csGatewayWaitDispatched(CoreServiceGateway* g, uint64_t count, int32_t timeoutMs);
// Tells the gateway's listener, if any, that the agent at `address` ended.
void csGatewayTellAgentEnded(CoreServiceGateway* g, int32_t address);
uint8_t csGatewayGetProtocolId(CoreServiceGateway* g);
uint8_t csGatewayGetSubProtocolId(CoreServiceGateway* g);
// Wraps the message in the inter-service protocol and writes it to direction `direction`.
int csGatewaySend(CoreServiceGateway* g, int32_t direction, int elementCode, XServiceMessage* message);

// `count` below 1 means 128; above 2048 is refused. Returns 0 also when the agent exists.
int csGatewayAddEngineAgent(CoreServiceGateway* g, int32_t patientId, int32_t count, EngineAgentChanged changed,
                            void* userData);
int csGatewayRemoveEngineAgent(CoreServiceGateway* g, int32_t patientId);
int csGatewayCloseEngineAgent(CoreServiceGateway* g, int32_t patientId);
// Valid until the agent is removed.
EngineAgent* csGatewayFindEngineAgent(CoreServiceGateway* g, int32_t patientId);
// -1 for an index beyond the agent's size or above 2047 (nothing stored, nothing called);
// calls `changed` outside any lock when the value or the flag differs from the stored one.
int engineAgentSetValue(int32_t index, EngineAgent* agent, float value, int32_t flag);
int csGatewaySetVariable(CoreServiceGateway* g, int32_t patientId, int32_t index, float value);
// The update function of the gateway's patient agents: changed values with flag 0, forced ones
// with flag 2, in list order; -1 when the patient's engine agent is missing or closed.
int engineAgentUpdate(CoreServiceGateway* g, int32_t patientId, const PatientAgentUpdate* update);

// ---- the gateway API: in-process calls of the engines --------------------------------------
// Each forwards unchanged to the core data manager's call of the same purpose; -1 (with the
// argument trace) when the core service or that call is missing.
int csGatewayUpdate(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
int csGatewayDeltaUpdate(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
int csGatewayOverride(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
int csGatewayOverrideReset(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
int csGatewayPureOnset(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
int csGatewayDeltaOnset(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
int csGatewayOnsetOverride(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list);
int csGatewayPatientDataAction(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* drug);
int csGatewayUnsubscribeVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId,
                                  void* names);
int csGatewayPatientRequest(ORVACoreService* cs, int32_t handle, const uint32_t* value, void* list);
int csGatewayPatientDataRequest(ORVACoreService* cs, int32_t handle, const uint32_t* value, XServiceMessage* message,
                                void* targets, void* extra);
// Subscribes the names for the gateway of the agent's kind, then writes each result's value
// into the patient's engine agent.
int csGatewaySubscribeVariables(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                                void* names, ORVAArray* results);
// Registers the names as published by the gateway of the agent's kind (request entries {period,
// name[32]}; result entries beginning {variable index, period, current value}), through the core
// data manager's call; -1 (with the argument trace) when the gateway or that call is missing.
int csGatewayPublishVariables(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                              void* names, ORVAArray* results);
// The times a stopped patient had at its stop ({PATIENT_SYSTEMTIME, PATIENT_TIME}), by id and
// life (the count of start events of the id up to the patient's own, 1 for the first): 0, or -1
// when the core service knows of no stop of that life of the id (or has no such call).
int csGatewayStoppedPatientTimes(ORVACoreService* cs, int32_t patientId, uint32_t life, float times[2]);
// Stops the patient's patient agent and closes its engine agent; called when the patient goes.
// The session stays until the engine closes it.
int csGatewayRemovePatientAgent(CoreServiceGateway* g, void* ignored, int32_t patientId);

// ---- engine sessions -------------------------------------------------------------------------
// Open (context word 4, request a GatewaySessionRequest of the gateway's kind): the patient's
// agent slot, made with its engine agent and started patient agent when new; -1 on failure,
// with nothing left behind. A patient of another core service is created as a remote patient
// first.
int gatewayOpenSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
// Close ({kind, slot, ...}, context word 4): stops and releases the slot's patient agent, then
// removes its engine agent and the slot; the slot, or -1. The gateway's own agent cannot be
// closed.
int gatewayCloseSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
// The patient agent at a slot of the gateway's service, or null. Valid until its session closes.
void* csGatewayFindPatientAgent(CoreServiceGateway* g, int32_t slot);
