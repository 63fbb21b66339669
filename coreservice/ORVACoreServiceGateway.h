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

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

struct ORVACoreService;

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
};

int csGatewayInit(CoreServiceGateway* g, int32_t state, const ComponentGatewayRecord* record, ORVACoreService* cs);
int csGatewaySetPhyChannel(CoreServiceGateway* g, ORVAPhyChannel* channel);
int csGatewayAddProtocol(CoreServiceGateway* g, uint8_t protocol);
int csGatewayCreateService(CoreServiceGateway* g, ORVACoreService* cs);
int csGatewayUnregisterService(CoreServiceGateway* g);
int csGatewayStart(CoreServiceGateway* g, void* ignored);
// Clears `running`, wakes the channel and joins the receive thread; safe when never started.
int csGatewayStop(CoreServiceGateway* g);
int csGatewayRelease(CoreServiceGateway* g);
int32_t csGatewayGetRegistrationId(CoreServiceGateway* g);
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
struct PatientAgentUpdate;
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
// Closes the patient's engine agent; called when the patient goes.
int csGatewayRemovePatientAgent(CoreServiceGateway* g, void* ignored, int32_t patientId);
