// The simulation engine's general service (log source "ORVASimulationEngineGeneralService"; the
// chain actions log as "ORVASimulationEngineChainActions"): the message side of the engine.
//   - one receive thread reads what the core service sends to the engine's gateway (kind 17)
//     from the engine's path endpoint and dispatches it through the agent tree:
//       inter-service agent (8) -> simulation protocol (4, classes 1-4, CMD_FLUSH acted on)
//                               -> application protocol (1) -> events (category 3)
//   - sendSEGSMessage queues the engine's own messages (simulator events, replies) for the core
//     service;
//   - it carries the RHM daemon slot and the RHM service (id 64); requireSEGSService turns a
//     mannequin module's connection into an RHM agent;
//   - its chain actions answer an attach or detach with simulator event 10.
//
// The RHM service itself (its agents, server and advertisement) is installed by the RHM module
// through registerSERHMOperations; without it the daemon cannot be opened and every connection
// request is refused.
#pragma once

#include "ORVAInterServiceProtocol.h"
#include "ORVAPhyChannel.h"
#include "ORVAProtocolAgent.h"
#include "ORVAService.h"

#include <atomic>
#include <cstdint>
#include <thread>

struct ORVASimulationEngine;
struct ORVASimulationEngineGeneralService;

constexpr int32_t SEGS_RHM_SERVICE_ID = 64;
constexpr int32_t SEGS_RHM_DAEMON_TYPE = 3;
constexpr uint32_t SEGS_SESSION_SERVICE_BITS = 0x40000000u;  // service id 64 << 24

struct SEGSSettings {
    int32_t coreServiceId;
    int32_t mode;
    int32_t word;  // not read
    ORVASimulationEngine* engine;
    ORVAPhyChannel* endpoint;
};

struct SERHMDaemonSlot {
    int32_t type = -1;  // -1 free, 3 registered
    int32_t second = 0;
    char name[128] = {};
    uint32_t address = 0;  // IPv4, host order
    int32_t word = 0;
    int32_t port = 0;
    void* userReference = nullptr;  // the general service, once the slot is filled
};

// What the RHM module provides. Every operation takes the general service; null operations make
// the calls that need them fail.
struct SERHMOperations {
    // Sets up the RHM service (id 64) in gs->rhmService, its agent-request operation included.
    int (*initService)(ORVASimulationEngineGeneralService* gs);
    int (*releaseService)(ORVASimulationEngineGeneralService* gs);
    int (*openServer)(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port);
    int (*advertiseServer)(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port);
    // Stops every RHM agent and refuses new ones; the engine's stop calls it before the patient's
    // scheduler and item store go away. May be null.
    int (*stopAgents)(ORVASimulationEngineGeneralService* gs);
};
// Installs the RHM module's operations (a copy); null removes them. 0.
int registerSERHMOperations(const SERHMOperations* operations);
// True while operations with an initService are installed.
bool hasSERHMOperations();
// The stopAgents operation when the RHM service is up; 0 otherwise.
int stopSEGSRHMAgents(ORVASimulationEngineGeneralService* gs);

struct SEChainAttachRecord {
    uint32_t replyAddress[7];  // the event's six address words and the record's next word
    int32_t word8;
    int32_t success;  // 1 when the attach or detach did not fail
};

struct ORVASimulationEngineGeneralService {
    int32_t id = 0;
    int32_t mode = 0;
    ProtocolAgentNode topAgent{};
    ORVAPhyChannel* channel = nullptr;
    std::atomic<int32_t> gatewayHandle{0};
    SERHMDaemonSlot rhmDaemon{};
    ORVAService rhmService{};
    std::atomic<bool> rhmServiceReady{false};
    std::thread receiveThread;
    std::atomic<uint8_t> running{0};
    ORVASimulationEngine* owner = nullptr;
    bool treeReady = false;
};

int initSEGS(ORVASimulationEngineGeneralService* gs, const SEGSSettings* settings);
int startSEGS(ORVASimulationEngineGeneralService* gs);
// Clears running, wakes the endpoint and joins the receive thread (process teardown and tests).
int stopSEGS(ORVASimulationEngineGeneralService* gs);
int releaseSEGS(ORVASimulationEngineGeneralService* gs);
int setSEGSId(ORVASimulationEngineGeneralService* gs, int32_t id);
ORVASimulationEngineGeneralService* setSEGSGatewayHandle(ORVASimulationEngineGeneralService* gs, int32_t handle);
ORVASimulationEngine* getSEGSEngine(ORVASimulationEngineGeneralService* gs);
ProtocolAgentNode* getSEGSSimulationAgent(ORVASimulationEngineGeneralService* gs);
// The message already begins with its 32-byte inter-service header. The length written, or -1.
int32_t sendSEGSMessage(ORVASimulationEngineGeneralService* gs, XServiceMessage* message, void* unused = nullptr);
// 0x40000000 | agent index, or -1.
int32_t requireSEGSService(ORVASimulationEngineGeneralService* gs, int32_t serviceId,
                           const ORVASessionContext* context, const ORVASessionRequest* request);
int startSEGSRHMDaemon(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port);
int advertiseSEGSRHMDaemon(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port);
// What the receive thread does with one message read from the endpoint (length bytes in a
// 10004-byte buffer): unwrap it through the tree. The dispatch result, or -1.
int segsDispatchMessage(ORVASimulationEngineGeneralService* gs, uint8_t* buffer, int32_t length);

int segsEventAction(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int32_t chainSEPatientStarted(ORVASimulationEngineGeneralService* gs, int32_t patientId,
                              const SEChainAttachRecord* record);
int32_t chainSEPatientStopped(ORVASimulationEngineGeneralService* gs, int32_t patientId,
                              const SEChainAttachRecord* record);
