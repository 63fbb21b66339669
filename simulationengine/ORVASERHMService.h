// The RHM service (log source "ORVASimulationEngineRHMPlugin"): the mannequin's own modules (RHM
// peers) connect over TCP and exchange SE items with the simulation engine.
//   server   a crossbar TCP daemon on phy slot 7, "<host> Simulation Engine RHM Server", on the
//            "-rhmip" address (all interfaces without it) and the RHM port (base + 80)
//   service  the general service's ORVAService of id 64, at most 8 agents
//   agent    one per accepted connection: its channel (queue 0 from the socket, queue 1 to it),
//            the connection's path, a simulation-protocol tree acting on the peer's requests,
//            its simulator data controller, and three threads: receive, data controller (one
//            pass per 12 ms tick of the "SEP DataController Timer") and heartbeat (one values
//            message with the reset entry every second)
//
// On the stream every message is a 32-byte communication-path header and a stand-alone
// simulation-protocol message (class 2 from and to the peer). Peers are not authenticated by
// the protocol: only the controller id (the core service's id) in their requests is checked.
// Every accepted peer's address is logged at INFO; bind the RHM server ("-rhmip") to the
// mannequin's interface.
//
// A frame the agent cannot take (a header other than the path's 32 bytes, an element code other
// than 0-4, a payload above 10004 bytes, a message the tree cannot decode, a list entry whose
// name has no terminator) closes that connection only, with a WARNING naming the peer and why.
// Class 3 (events) and class 4 (setup commands) from a peer are consumed and dropped; the first
// of them per connection is logged.
//
// Agent life: created on the daemon's accept thread; stopped by its receive thread when the
// connection ends (or by the service's release); the stop is one atomic test-and-clear, so it
// runs once. A stopped agent leaves its slot at once (the next connection may take it) and is
// released later by a thread that can join its threads: the next accept, or the service's stop.
#pragma once

#include "ORVAPhy.h"
#include "ORVAPhyChannel.h"
#include "ORVAProtocolAgent.h"
#include "ORVASESimulatorDataController.h"
#include "ORVAService.h"
#include "ORVASimulationEngineGeneralService.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct ORVASimulationEngine;

constexpr int32_t RHM_SERVICE_ID = 64;
constexpr int32_t RHM_MAX_AGENTS = 8;
constexpr int32_t RHM_DAEMON_SLOT = 7;
constexpr int32_t RHM_MESSAGE_SIZE = 10004;            // the protocol's largest message
constexpr int32_t RHM_FRAME_BUFFER_SIZE = 10240;       // a frame with its path header
constexpr int32_t RHM_HEARTBEAT_US = 1000000;
constexpr int32_t RHM_VALUES_PER_MESSAGE = 831;        // (10004 - 12 - 12) / 12 entries, the reset one included
constexpr const char* RHM_SERVER_SUFFIX = " Simulation Engine RHM Server";
constexpr const char* RHM_VERSION_TEXT = "4.1.63";

struct ORVASERHMAgent;

struct ORVASERHMAgent {
    int32_t index = -1;
    int32_t serviceId = RHM_SERVICE_ID;
    ORVAPhyChannel channel{};
    ORVAPhyPath* path = nullptr;  // the connection's path, owned once the agent runs
    std::atomic<bool> ownsPath{false};
    ProtocolAgentNode tree{};
    ORVASimulatorDataController sdc;
    int (*sendChanges)(ORVASERHMAgent* agent, ORVASimulatorDataController* sdc) = nullptr;
    ORVAThreadProc receiveProcedure = nullptr;
    ORVAThreadHandle threads[3] = {nullptr, nullptr, nullptr};  // receive, data controller, heartbeat
    std::atomic<uint8_t> running{0};
    int (*send)(ORVASERHMAgent* agent, int32_t queue, int32_t elementCode, ORVADataXBarMessage* message) = nullptr;
    int (*receive)(ORVASERHMAgent* agent, int32_t queue, int32_t* elementCode, ORVADataXBarMessage* message) = nullptr;
    ORVAService* service = nullptr;

    // What the agent keeps besides: the peer's address for its log lines, the heartbeat's wake,
    // the outcome of the message being handled, and counters the tests read.
    char peer[64] = {};
    std::mutex threadLock;  // guards the thread handles while they are written
    std::mutex wakeLock;
    std::condition_variable wake;
    bool channelReady = false, treeReady = false, sdcReady = false;
    bool actionRan = false;          // receive thread only
    const char* malformed = nullptr;  // receive thread only: why the message is refused
    std::vector<uint8_t> scratch;     // receive thread only: the frame being handled
    std::atomic<uint64_t> dropped{0};     // class 3 and 4 messages from the peer
    std::atomic<uint64_t> heartbeats{0};  // heartbeats sent
};

// Request record of requestRHMServiceAgent: an ORVASessionRequest {64, -1, RHM_PATH_REQUEST,
// token}, the token naming the accepted path handed over by acceptRHMConnection.
constexpr int32_t RHM_PATH_REQUEST = -64;

struct RHMAgentSettings {
    ORVAService* service;
    ORVAPhyPath* path;
    int32_t receiveBytes, sendBytes, receiveMessages, sendMessages;  // 0 or less: defaults
};

// ---- module registration --------------------------------------------------------------------
// The RHM module's operations for the general service (registerSERHMOperations).
const SERHMOperations* getRHMServiceOperations();
// Registers them when the general service has none; the engine's init calls it. 0.
int registerDefaultRHMServiceOperations();

// ---- server ---------------------------------------------------------------------------------
int openRHMServer(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port);
int advertiseRHMServer(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port);
uint32_t rhmDaemonAcceptThread(void* daemon);
int acceptRHMConnection(ORVAPhyPath* serverPath, int32_t socket, int32_t reserved);

// ---- service --------------------------------------------------------------------------------
ORVAService* initRHMService(ORVASimulationEngineGeneralService* gs, ORVAService* service);
int requestRHMServiceAgent(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
int releaseRHMServiceAgent(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
// Refuses new agents, stops and releases every agent. 0 / OR of the results.
int stopRHMServiceAgents(ORVAService* service);
int releaseRHMService(ORVAService* service);
// Agents in the table (running or stopping), -1 without a service.
int32_t countRHMAgents(ORVAService* service);
// The agent of a slot (valid while it is in its slot), or null.
ORVASERHMAgent* getRHMAgentAt(ORVAService* service, int32_t index);

// ---- agent ----------------------------------------------------------------------------------
int32_t createRHMAgent(ORVAService* service, ORVAPhyPath* path);
int initRHMAgent(ORVASERHMAgent* agent, const RHMAgentSettings* settings);
int linkRHMAgentPath(ORVAPhyPath* path, ORVASERHMAgent* agent);
int startRHMAgent(ORVASERHMAgent* agent);
int stopRHMAgent(ORVASERHMAgent* agent);
int removeRHMAgent(int32_t index, ORVAService* service);
int releaseRHMAgent(ORVASERHMAgent* agent);
int subscribeRHMResetFirst(ORVASimulatorDataController* sdc);

uint32_t rhmReceiveThread(void* agent);
uint32_t rhmDataControllerThread(void* agent);
uint32_t rhmHeartbeatThread(void* agent);
// One tick of the data-controller thread: publication pass, subscription pass, send changes.
int runRHMAgentTick(ORVASERHMAgent* agent, uint32_t tick);
// What the receive thread does with one frame read from the channel (path header included; the
// frame is copied, the caller's buffer may be exactly its size). 0 handled (or dropped), -1
// when the frame is malformed: the caller closes the connection.
int handleRHMFrame(ORVASERHMAgent* agent, uint8_t* frame, int32_t length);

int rhmAgentSend(ORVASERHMAgent* agent, int32_t queue, int32_t elementCode, ORVADataXBarMessage* message);
// Checks and strips the path header of a frame the receive thread read from the channel (the
// message holds the frame): header length 32, total length equal to the frame's, element code
// 0-4 (-1 reads as 0), payload at most 10004 bytes. The payload length, or -1 (the reason in
// agent->malformed).
int rhmAgentReceive(ORVASERHMAgent* agent, int32_t queue, int32_t* elementCode, ORVADataXBarMessage* message);
int getRHMReadyFlag(ORVASERHMAgent* agent);
int makeRHMResetEntry(ORVASERHMAgent* agent, SimValueEntry* entry, int32_t value);
int sendRHMHeartbeat(ORVASERHMAgent* agent, int32_t value);
int sendRHMChanges(ORVASERHMAgent* agent, ORVASimulatorDataController* sdc);
ORVASimulatorDataController* getRHMAgentController(ORVASERHMAgent* agent);
ORVASimulationEngine* getRHMAgentEngine(ORVASERHMAgent* agent);
