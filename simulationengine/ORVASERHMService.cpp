/*
 * Serves simulation values to remote peers over TCP. The accept thread passes a new connection's
 * path by token to the service, which builds an agent around it with a channel, a protocol tree, a
 * data controller and three threads. Incoming frames go from the receive thread through the header
 * checks into the tree; heartbeats and changed values are encoded, framed and queued for the
 * path's send pump. An agent may stop itself from its own threads, but that merely retires it: a
 * later create, remove or stop frees it under the lifecycle lock. The service must be initialised
 * before connections are accepted.
 */
#include "ORVASERHMService.h"

#include "CSLog.h"
#include "ORVAByteOrder.h"
#include "ORVACommunicationPath.h"
#include "ORVACoreService.h"
#include "ORVADataXBar.h"
#include "ORVASERHMServiceSimProtoAction.h"
#include "ORVASimulationEngine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

const char* const kSERHMServiceSource = "ORVASimulationEngineRHMPlugin";

// Slot record of the service's agent table: the agent lives on the heap (it holds threads,
// locks and a channel, none of which may be copied as bytes).
struct RHMAgentSlot {
    ORVASERHMAgent* agent;
};

// Key of a slot: {index (filled by the table), serial number of the connection}.
struct RHMAgentKey {
    int32_t index;
    int32_t serial;
};
// Gives each connection a number of its own; createRHMAgent masks it to 31 bits, so the stored
// serial is not negative.
std::atomic<int32_t> g_serial{0};

// Orders the keys by serial alone, because the index is filled in by the table and says nothing
// about the connection. The copies avoid relying on the alignment of the table's key bytes.
int compareAgentKeys(const void* a, const void* b) {
    RHMAgentKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.serial < y.serial ? -1 : (x.serial > y.serial ? 1 : 0);
}

// What the plugin keeps per RHM service besides the ORVAService.
//   lifecycle  serialises agent creation, external removal, the stop of all agents and the
//              release of stopped agents. It is never taken by an agent's own threads, so its
//              holder may join them.
//   retired    agents that left their slot and wait to be released by a thread that can join
//              their threads (guarded by retiredLock, which agents' threads take briefly).
struct RHMServiceState {
    std::mutex lifecycle;
    // Set by stopRHMServiceAgents and not cleared again: the service takes agents once more only
    // after initRHMService has given it a new state.
    bool closed = false;
    std::mutex retiredLock;
    std::vector<ORVASERHMAgent*> retired;
};

// Guards the map, not the states in it. The pointer from stateOf lives until releaseRHMService or
// a repeated initRHMService deletes the state, so neither may overlap with other use of the same
// service.
std::mutex g_stateLock;
std::map<const ORVAService*, RHMServiceState*> g_states;

RHMServiceState* stateOf(const ORVAService* service) {
    std::lock_guard<std::mutex> hold(g_stateLock);
    const auto it = g_states.find(service);
    return it == g_states.end() ? nullptr : it->second;
}

// Accepted paths handed from the acceptor to the agent request by token.
std::mutex g_pendingLock;
std::map<int32_t, ORVAPhyPath*> g_pending;
int32_t g_nextToken = 1;

int32_t putPending(ORVAPhyPath* path) {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    int32_t token = g_nextToken++;
    // Wraps before the counter can overflow: after token INT32_MAX - 1 comes 1. Old tokens are
    // free again by then, since the acceptor clears its entry after each request.
    if (g_nextToken == INT32_MAX) g_nextToken = 1;
    g_pending[token] = path;
    return token;
}

// Lookup and removal are one step under the lock, so a token yields its path once and whoever gets
// it becomes responsible for it.
ORVAPhyPath* takePending(int32_t token) {
    std::lock_guard<std::mutex> hold(g_pendingLock);
    const auto it = g_pending.find(token);
    if (it == g_pending.end()) return nullptr;
    ORVAPhyPath* path = it->second;
    g_pending.erase(it);
    return path;
}

// Prints the highest byte of peerIPv4 first, so that field must hold the address as a plain number
// in host order.
void describePeer(const ORVAPhyPath* path, char* out, size_t size) {
    const uint32_t ip = path->socket.peerIPv4;
    std::snprintf(out, size, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                  static_cast<unsigned>(path->socket.peerPort));
}

// Waits for both pumps of the agent's path. The stop joins them only when it is the one that
// clears the path's running flag; when a pump ended the connection first, that pump may still be
// closing the path while the agent goes on to close and free it. Joins are repeatable; the
// handles live until the path's release.
void joinPathPumps(ORVAPhyPath* path) {
    joinORVAThread(path->receivePump.load());
    joinORVAThread(path->sendPump.load());
}

// Frees a path that no agent owns, such as that of a refused connection. The delete comes last
// because the three calls before it still work on the record.
void freePath(ORVAPhyPath* path) {
    if (path == nullptr) return;
    stopORVACommunicationPath(path);
    closeORVACommunicationPath(path, nullptr);
    releaseORVACommunicationPath(path);
    delete path;
}

// Read under the agents table's lock: an agent's own receive thread empties its slot under that
// lock when it retires itself. The agent stays valid while the caller holds the lifecycle lock
// (only a reap, under that lock, frees it).
ORVASERHMAgent* slotAgent(ORVAService* service, int32_t index) {
    // A service whose table is not set up has no lock function; calling it would jump through a
    // null pointer.
    if (service->agents.lockTable == nullptr) return nullptr;
    service->agents.lockTable(&service->agents);
    auto* slot = static_cast<RHMAgentSlot*>(getORVAServiceEntryAt(service, index));
    ORVASERHMAgent* agent = slot == nullptr ? nullptr : slot->agent;
    service->agents.unlockTable(&service->agents);
    return agent;
}

// Takes the agent out of its slot when the slot still holds it and queues it for release. Runs
// on any thread (the agent's own receive thread included). True when this call took it out.
bool retireRHMAgent(ORVASERHMAgent* agent) {
    ORVAService* service = agent->service;
    RHMServiceState* state = stateOf(service);
    // Testing service after the lookup is fine: stateOf only compares the pointer, and a null one
    // is simply not found.
    if (service == nullptr || state == nullptr || agent->index < 0) return false;
    bool taken = false;
    service->agents.lockTable(&service->agents);
    auto* slot = static_cast<RHMAgentSlot*>(service->agents.getResourceRecord(&service->agents, agent->index));
    // The slot must still hold this very agent. It may have been emptied by another thread, or
    // given to a newer agent, and then nothing is removed. This makes retiring repeatable: one
    // caller gets true, and the agent is queued for release once.
    if (slot != nullptr && slot->agent == agent) {
        slot->agent = nullptr;
        // Logged before the slot is free, so whoever sees the slot free also finds the line.
        CSLOG(com_kelmo::CSLOG_INFO, kSERHMServiceSource)
            << "RHM simulation engine session ended: agent " << agent->index << " removed";
        removeORVAServiceAgent(service, agent->index);
        taken = true;
    }
    service->agents.unlockTable(&service->agents);
    // Queued after the table lock is dropped, so the two locks are not nested. From here on a reap
    // may free the agent once its threads have ended; any other thread that still uses it must
    // hold the lifecycle lock.
    if (taken) {
        std::lock_guard<std::mutex> hold(state->retiredLock);
        state->retired.push_back(agent);
    }
    return taken;
}

// Releases the retired agents: joins their threads (none of them is the caller's), frees what
// they hold. The caller holds the lifecycle lock.
int reapRHMAgents(RHMServiceState* state) {
    std::vector<ORVASERHMAgent*> done;
    {
        std::lock_guard<std::mutex> hold(state->retiredLock);
        // The list is swapped out so that the joins run without retiredLock. An agent thread needs
        // that lock to finish retiring, and joining it with the lock held would deadlock.
        done.swap(state->retired);
    }
    int result = 0;
    for (ORVASERHMAgent* agent : done) {
        // All three threads must have ended before the release, as they use the channel, the tree
        // and the data controller that it frees.
        for (ORVAThreadHandle t : agent->threads) joinORVAThread(t);
        result |= releaseRHMAgent(agent);
        delete agent;
    }
    return result;
}

// The agent's channel settings: receive queue 10240 bytes / 32 messages, send queue half of
// each, both queues, blocking reads.
ORVAPhyChannelSettings channelSettings(const RHMAgentSettings* s) {
    // Zero or less selects the default, and the send sizes follow the receive sizes in effect.
    // createRHMAgent passes zeros and gets 10240, 5120, 32 and 16; a receiveBytes of 4096 alone
    // would give 2048 for sending.
    const int32_t receiveBytes = s->receiveBytes > 0 ? s->receiveBytes : 10240;
    const int32_t sendBytes = s->sendBytes > 0 ? s->sendBytes : receiveBytes / 2;
    const int32_t receiveMessages = s->receiveMessages > 0 ? s->receiveMessages : 32;
    const int32_t sendMessages = s->sendMessages > 0 ? s->sendMessages : receiveMessages / 2;
    return ORVAPhyChannelSettings{receiveBytes, sendBytes, receiveMessages, sendMessages,
                                  ORVA_CHANNEL_MODE_BOTH, ORVA_CHANNEL_BLOCKING, 1000000};
}

bool connectionUp(const ORVAPhyPath* path) {
    // Read once, so both comparisons judge the same state although a pump may change it meanwhile.
    const int32_t s = path->state.load();
    return s == ORVA_PATH_OPENED || s == ORVA_PATH_ACTIVE;
}

// Encodes one SIM_VALUES message of `entries` and sends it.
int sendValues(ORVASERHMAgent* agent, ORVAArray* entries) {
    // Local to the call, because the heartbeat thread and the data thread of one agent can both be
    // sending at the same time.
    std::vector<uint8_t> buffer(RHM_FRAME_BUFFER_SIZE);
    // The encoder is held to RHM_MESSAGE_SIZE, the largest payload rhmAgentSend accepts, although
    // the buffer itself has the size of a whole frame.
    int32_t capacity = RHM_MESSAGE_SIZE;
    int32_t elementCode = SIM_CONVERSION_DEFAULT;
    const SimValuesSource source{static_cast<uint32_t>(agent->sdc.controllerId), 0, entries};
    const int32_t length = encodeSimValues(&agent->tree, &elementCode, &source, buffer.data(), &capacity);
    if (length <= 0 || agent->send == nullptr) return -1;
    ORVADataXBarMessage m{nullptr, buffer.data(), length};
    // Reduces the result to 0 or -1, so that sendRHMChanges can combine the results of several
    // messages with a bitwise or.
    return agent->send(agent, 1, elementCode, &m) == -1 ? -1 : 0;
}

int startOperationService(ORVASimulationEngineGeneralService* gs) {
    return initRHMService(gs, &gs->rhmService) == nullptr ? -1 : 0;
}
int releaseOperationService(ORVASimulationEngineGeneralService* gs) { return releaseRHMService(&gs->rhmService); }
int stopOperationAgents(ORVASimulationEngineGeneralService* gs) { return stopRHMServiceAgents(&gs->rhmService); }

const SERHMOperations kOperations{startOperationService, releaseOperationService, openRHMServer, advertiseRHMServer,
                                  stopOperationAgents};

ORVADataXBarContext* crossbarOf(ORVASimulationEngineGeneralService* gs) {
    ORVASimulationEngine* engine = getSEGSEngine(gs);
    if (engine == nullptr) return nullptr;
    return coreServiceGetDataXBar(getORVASimulationEngineCoreService(engine));
}

}  // namespace

// ---- registration --------------------------------------------------------------------------

const SERHMOperations* getRHMServiceOperations() { return &kOperations; }

int registerDefaultRHMServiceOperations() {
    // Operations that are already registered stay in place; the defaults fill only an empty
    // registration.
    if (!hasSERHMOperations()) registerSERHMOperations(&kOperations);
    return 0;
}

// ---- server -----------------------------------------------------------------------------------

int openRHMServer(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port) {
    // The range is tested before the port is narrowed to 16 bits, where 65536 would silently
    // become 0. Port 0 itself is accepted.
    if (gs == nullptr || address == nullptr || getSEGSEngine(gs) == nullptr || port < 0 || port > 65535) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    ORVADataXBarContext* crossbar = crossbarOf(gs);
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    const ORVADataXBarDaemonAddress where{0, 0, *address, 0, static_cast<uint16_t>(port)};
    ORVADataXBarDaemonSettings settings{};
    settings.slot = RHM_DAEMON_SLOT;
    // The host name and the suffix in the 128-character field; a long host name is cut.
    std::snprintf(settings.name, sizeof settings.name, "%.*s%s",
                  static_cast<int>(sizeof settings.name - 1 - std::strlen(RHM_SERVER_SUFFIX)),
                  getORVADataXBarName(crossbar), RHM_SERVER_SUFFIX);
    settings.procedure = rhmDaemonAcceptThread;
    // acceptRHMConnection casts the owner of the listening path to the general service, so the
    // object handed over here must be of that type.
    settings.user = gs;
    return openORVADataXBarDaemon(crossbar, &where, &settings) >= 0 ? 0 : -1;
}

int advertiseRHMServer(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port) {
    if (gs == nullptr || address == nullptr || getSEGSEngine(gs) == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    ORVADataXBarContext* crossbar = crossbarOf(gs);
    if (crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    const ORVADataXBarDaemonAddress where{0, 0, *address, 0, static_cast<uint16_t>(port)};
    // Must be the slot that openRHMServer opened the daemon in, or the advertisement would refer
    // to a different daemon.
    const int32_t slot = RHM_DAEMON_SLOT;
    return advertiseORVADataXBarDaemon(crossbar, &where, &slot);
}

uint32_t rhmDaemonAcceptThread(void* argument) {
    auto* daemon = static_cast<ORVAPhyDaemon*>(argument);
    ORVAPhyPath* listening = getORVAPhyPathUserData(daemon);
    if (listening == nullptr) return 0;
    // The crossbar's server loop, watching the daemon's running flag as well: the crossbar stops
    // its daemons by that flag (and a wake of the socket) before it touches their paths.
    if (openORVAPhyTCPSocket(&listening->socket, nullptr) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSERHMServiceSource) << "Open TCPServer Communication Daemon path failed ...";
        // Said on the path: the start-up waits for the listener's outcome.
        listening->state.store(ORVA_PATH_BROKEN);
        return 0;
    }
    listening->state.store(ORVA_PATH_OPENED);
    // Must be set before the loop, whose condition needs both this flag and the daemon's own.
    listening->running.store(1);
    int32_t backoffUs = 0;
    auto running = [&] { return listening->running.load() == 1 && daemon->running.load() != 0; };
    while (running()) {
        const int s = acceptORVAPhyTCPSocket(&listening->socket);
        if (s < 0) {
            // Failed accepts wait longer each time, which keeps a lasting error from spinning the
            // thread: 10, 20, 40, 80, 160, 320 and 640 ms, then 500 ms for each further failure.
            // The limit is tested before the doubling, hence the single wait above it. A
            // successful accept starts again at 10 ms.
            backoffUs = backoffUs == 0 ? 10000 : (backoffUs >= 500000 ? 500000 : backoffUs * 2);
            // The wait is cut into 10 ms slices so that a stop is noticed within about one slice,
            // not after the whole back-off.
            for (int32_t slept = 0; slept < backoffUs && running(); slept += 10000) sleepORVAUs(10000);
            continue;
        }
        backoffUs = 0;
        // Runs on this thread, so the next peer waits until the agent is built or refused. The
        // result can be dropped because a refused connection is closed inside the call.
        acceptRHMConnection(listening, s, 0);
    }
    closeORVAPhyTCPSocket(&listening->socket);
    return 0;
}

// Takes over the socket whatever the outcome: on return it is either closed or in the hands of an
// agent, and the caller must not touch it again.
int acceptRHMConnection(ORVAPhyPath* serverPath, int32_t socket, int32_t) {
    if (serverPath == nullptr || socket < 0 || serverPath->owner == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        if (socket >= 0) {
            // The close function works on a socket record, so the bare descriptor is wrapped in a
            // temporary one.
            ORVAPhyTCPSocket s{};
            s.socket.store(socket);
            closeORVAPhyTCPSocket(&s);
        }
        return -1;
    }
    auto* gs = static_cast<ORVASimulationEngineGeneralService*>(serverPath->owner);
    auto* path = new ORVAPhyPath{};
    const ORVACommunicationPathSettings settings{ORVA_TRANSPORT_TCP, ORVA_SOCKET_TCP_CLIENT, 0};
    if (initORVACommunicationPath(path, &settings) != 0) {
        delete path;
        ORVAPhyTCPSocket s{};
        s.socket.store(socket);
        closeORVAPhyTCPSocket(&s);
        return -1;
    }
    // The agent's receive loop runs only while the path is opened or active, so the state must be
    // set before an agent can get the path.
    path->state.store(ORVA_PATH_OPENED);
    updateORVAPhySocketAddresses(&path->socket, socket);
    char peer[64];
    // The text is made now, while the path is certainly ours. Once the request below has run, an
    // agent may own the path and may already have freed it.
    describePeer(path, peer, sizeof peer);

    // The session request has room for a number but not for a pointer, so the path waits under a
    // token that travels as the request's peer value.
    const int32_t token = putPending(path);
    const ORVASessionContext context{0, nullptr};
    const ORVASessionRequest request{RHM_SERVICE_ID, -1, RHM_PATH_REQUEST, token};
    const int32_t result = requireSEGSService(gs, RHM_SERVICE_ID, &context, &request);
    takePending(token);  // an agent that took the path has removed it already
    // With -1 the path is still the acceptor's and is freed here. Any other result is the agent's
    // index, and the path must be left alone even if that agent is already gone.
    if (result == -1) {
        CSLOG(com_kelmo::CSLOG_INFO, kSERHMServiceSource) << "RHM connection from " << peer << " refused and closed";
        freePath(path);
    }
    return result;
}

// ---- service ------------------------------------------------------------------------------------

ORVAService* initRHMService(ORVASimulationEngineGeneralService* gs, ORVAService* service) {
    if (gs == nullptr || service == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return nullptr;
    }
    ServiceDescriptor d{};
    d.serviceId = RHM_SERVICE_ID;
    d.typeWord = -1;
    d.maxAgents = RHM_MAX_AGENTS;
    // The table stores one pointer per agent; the agents themselves are allocated and deleted by
    // createRHMAgent and the reap.
    d.agentRecordSize = static_cast<int32_t>(sizeof(RHMAgentSlot));
    d.agentKeySize = static_cast<int32_t>(sizeof(RHMAgentKey));
    d.compare = compareAgentKeys;
    d.owner = gs;
    d.crossbar = nullptr;
    if (initORVAService(service, &d) != 0) return nullptr;
    {
        std::lock_guard<std::mutex> hold(g_stateLock);
        auto*& state = g_states[service];
        // A second initialisation at the same address drops the earlier state, so all agents of
        // that service must have been stopped and released before.
        delete state;
        state = new RHMServiceState{};
    }
    // Installed last, when the table and the state that both session functions depend on exist.
    service->openSession = requestRHMServiceAgent;
    service->closeSession = releaseRHMServiceAgent;
    return service;
}

int requestRHMServiceAgent(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    if (service == nullptr || context == nullptr || request == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // Only the low byte of the service type is compared, so a request with further bits above it
    // is still accepted. releaseRHMServiceAgent compares the whole word.
    if ((request->serviceType & 0xFF) != RHM_SERVICE_ID || request->connection != RHM_PATH_REQUEST) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // Taking the path out of the map makes this call its holder; every way out must either give it
    // to an agent or put it back.
    ORVAPhyPath* path = takePending(request->peerValue);
    if (path == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    const int32_t index = createRHMAgent(service, path);
    if (index == -1) {
        // Not taken: hand it back so the acceptor closes it.
        std::lock_guard<std::mutex> hold(g_pendingLock);
        g_pending[request->peerValue] = path;
    }
    return index;
}

int releaseRHMServiceAgent(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    if (service == nullptr || context == nullptr || request == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    if (request->serviceType != RHM_SERVICE_ID || request->agentIndex < 0) return -1;
    return removeRHMAgent(request->agentIndex, service);
}

int stopRHMServiceAgents(ORVAService* service) {
    RHMServiceState* state = stateOf(service);
    if (service == nullptr || state == nullptr) return 0;
    std::lock_guard<std::mutex> hold(state->lifecycle);
    // Set under the lifecycle lock before the loop. A connection that is just being accepted
    // either has its agent already and is found below, or is refused by createRHMAgent.
    state->closed = true;
    int result = 0;
    for (int32_t i = 0; i < RHM_MAX_AGENTS; ++i) {
        ORVASERHMAgent* agent = slotAgent(service, i);
        if (agent == nullptr) continue;
        result |= stopRHMAgent(agent);
        // stopRHMAgent returns at once when the agent's own thread has begun the stop, perhaps
        // before it has retired the agent. Retiring here closes that gap, and does nothing if it
        // has already happened.
        retireRHMAgent(agent);
    }
    // Also releases agents that ended by themselves earlier and no longer have a slot for the loop
    // to find.
    result |= reapRHMAgents(state);
    return result;
}

int releaseRHMService(ORVAService* service) {
    if (service == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // The agents go first, since stopping them needs both the state and the table. The state is
    // deleted next and the table is released last.
    int result = stopRHMServiceAgents(service);
    {
        std::lock_guard<std::mutex> hold(g_stateLock);
        const auto it = g_states.find(service);
        if (it != g_states.end()) {
            delete it->second;
            g_states.erase(it);
        }
    }
    result |= releaseORVAService(service, nullptr);
    return result;
}

int32_t countRHMAgents(ORVAService* service) {
    // -1 tells a table that is not set up from one without agents, which gives 0.
    if (service == nullptr || service->agents.getUsedCount == nullptr) return -1;
    return countORVAServiceAgents(service);
}

// The pointer is not held for the caller: it is good until the next reap, so it must not be kept
// across a create, remove or stop on another thread.
ORVASERHMAgent* getRHMAgentAt(ORVAService* service, int32_t index) {
    if (service == nullptr || index < 0 || index >= RHM_MAX_AGENTS || service->agents.getResourceRecord == nullptr)
        return nullptr;
    return slotAgent(service, index);
}

// ---- agent ------------------------------------------------------------------------------------

int32_t createRHMAgent(ORVAService* service, ORVAPhyPath* path) {
    // Returns the slot index, or -1 with the path left to the caller. The lifecycle lock is held
    // throughout, so no other thread can release the half-built agent.
    RHMServiceState* state = stateOf(service);
    if (service == nullptr || path == nullptr || state == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(state->lifecycle);
    // Agents that ended by themselves wait in the retired list until someone reaps them. Doing it
    // here keeps them from piling up while peers come and go.
    reapRHMAgents(state);
    if (state->closed) return -1;
    // The 0 is a placeholder for the index. The mask keeps the serial positive or zero when the
    // counter passes INT32_MAX: 0x80000000 becomes 0.
    RHMAgentKey key{0, g_serial.fetch_add(1) & 0x7FFFFFFF};
    const int32_t index = addORVAServiceAgent(service, &key);
    if (index < 0) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    auto* agent = new ORVASERHMAgent{};
    agent->index = index;
    agent->serviceId = getORVAServiceId(service);
    service->agents.lockTable(&service->agents);
    auto* slot = static_cast<RHMAgentSlot*>(service->agents.getResourceRecord(&service->agents, index));
    if (slot != nullptr) slot->agent = agent;
    service->agents.unlockTable(&service->agents);

    const RHMAgentSettings settings{service, path, 0, 0, 0, 0};
    // After the unlock the slot pointer is only compared with null, not followed, because the
    // record may change without the lock.
    bool ok = slot != nullptr && initRHMAgent(agent, &settings) == 0;
    // Must come before the start: the pumps that the start sets going carry their data through the
    // linked channel.
    ok = ok && linkRHMAgentPath(agent->path, agent) == 0;
    if (ok) {
        // Logged and owned before the threads run: the peer may be served (and gone) at once.
        CSLOG(com_kelmo::CSLOG_INFO, kSERHMServiceSource) << "RHM peer " << agent->peer << " connected as agent " << index;
        agent->ownsPath.store(true);
    }
    ok = ok && startRHMAgent(agent) == 0;
    if (!ok) {
        // Cleared before the undo, so that stopRHMAgent does not close the path and
        // releaseRHMAgent does not delete it. Otherwise the acceptor would free it a second time.
        agent->ownsPath.store(false);
        // Undo: stop what runs, give the slot back, release what was built. The path stays the
        // acceptor's, which closes it.
        stopRHMAgent(agent);
        // False has two meanings. Either one of the agent's own threads has retired it, and it
        // sits in the queue for the reap below, or it never got into its slot and nobody else will
        // release it.
        if (!retireRHMAgent(agent)) {
            bool queued = false;
            {
                std::lock_guard<std::mutex> retired(state->retiredLock);
                for (ORVASERHMAgent* a : state->retired) queued = queued || a == agent;
            }
            // Released directly only when it is not queued; the reap would otherwise free the same
            // agent again.
            if (!queued) {
                removeORVAServiceAgent(service, index);
                releaseRHMAgent(agent);
                delete agent;
            }
        }
        reapRHMAgents(state);
        return -1;
    }
    return index;
}

// Builds the channel, the tree and the data controller in that order. Each ready flag is set right
// after its step, so releaseRHMAgent undoes exactly what exists when a later step fails. The path
// survives a failure, because ownsPath is not yet set.
int initRHMAgent(ORVASERHMAgent* agent, const RHMAgentSettings* settings) {
    if (agent == nullptr || settings == nullptr || settings->service == nullptr || settings->path == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    agent->service = settings->service;
    agent->path = settings->path;
    describePeer(agent->path, agent->peer, sizeof agent->peer);
    ORVASimulationEngine* engine = getRHMAgentEngine(agent);
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(engine);
    if (engine == nullptr || sep == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    const ORVAPhyChannelSettings channel = channelSettings(settings);
    if (initORVAPhyChannel(&agent->channel, &channel) != 0) return -1;
    agent->channelReady = true;
    if (initRHMProtocolAgents(&agent->tree, agent) != 0) {
        releaseRHMAgent(agent);
        return -1;
    }
    agent->treeReady = true;
    // The controller gets the patient's own timer; rhmDataControllerThread waits on that timer's
    // event and so runs in step with the engine.
    const ORVASimulatorDataControllerInit sdc{getORVASimulationEngineCoreServiceId(engine),
                                              sep->coreServiceId,
                                              SEP_TIMER_PERIOD_US,
                                              getSchedulerTimer(&sep->scheduler, SEP_DATACONTROLLER_TIMER_SLOT),
                                              sep,
                                              &sep->tickEvent,
                                              agent};
    if (initSimulatorDataController(&agent->sdc, &sdc) != 0) {
        releaseRHMAgent(agent);
        return -1;
    }
    // The count is the size of the target, so agent->peer must be at least as large as the
    // controller's field.
    std::memcpy(agent->sdc.peer, agent->peer, sizeof agent->sdc.peer);
    agent->sdcReady = true;
    // Done while no thread of the agent runs, so no request from the peer can take the first
    // subscription before it.
    if (subscribeRHMResetFirst(&agent->sdc) != 0) {
        releaseRHMAgent(agent);
        return -1;
    }
    for (auto& t : agent->threads) t = nullptr;
    agent->running.store(1);
    agent->receiveProcedure = rhmReceiveThread;
    agent->sendChanges = sendRHMChanges;
    agent->send = rhmAgentSend;
    agent->receive = rhmAgentReceive;
    return 0;
}

// HW_RESET must get id 0, because makeRHMResetEntry writes that number into its entry without
// looking it up. With another id the peer would take the ready flag for a different item, so the
// subscription is undone and the agent is not created.
int subscribeRHMResetFirst(ORVASimulatorDataController* sdc) {
    int32_t period = 0;
    int32_t scale = 1;
    const SDCItemRequest request{nullptr, "HW_RESET", &period, nullptr, nullptr, &scale};
    const int32_t id = subscribeSDCItem(sdc, &request);
    if (id == -1) return -1;
    if (id == 0) return 0;
    CSLOG(com_kelmo::CSLOG_WARNING, kSERHMServiceSource) << "PANIC !!! Reset variable is not the first subscription for SDC "
                                             << static_cast<const void*>(sdc);
    unsubscribeSDCItem(sdc, id);
    return -1;
}

int linkRHMAgentPath(ORVAPhyPath* path, ORVASERHMAgent* agent) {
    if (path == nullptr || agent == nullptr || !agent->channelReady) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // One channel serves both directions; its queue 0 holds what was received and queue 1 what is
    // to be sent.
    const ORVACommunicationPathLinks links{&agent->channel, &agent->channel, 0};
    return setORVACommunicationPathLinks(path, &links);
}

int startRHMAgent(ORVASERHMAgent* agent) {
    if (agent == nullptr || agent->path == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    agent->running.store(1);
    // The path starts before the threads. If it fails, no thread exists, the handles are still
    // null and the caller has nothing to join.
    if (startORVACommunicationPath(agent->path) != 0) return -1;
    // The send pump carries every delivery to the socket: it is part of the tick. The path holds
    // the pump's handle until it is released, which cannot happen while the agent starts.
    ORVAThreadHandle sendPump = agent->path->sendPump.load();
    if (sendPump != nullptr && agent->sdc.sep != nullptr)
        raiseSEPatientDeliveryThread(agent->sdc.sep, getORVAThreadId(&sendPump));
    // The handles are written under the thread lock: a receive thread that stops at once (a peer
    // gone or malformed right away) reads them only after all three exist.
    std::lock_guard<std::mutex> hold(agent->threadLock);
    // Index 0 is the receive thread, 1 the data thread and 2 the heartbeat thread, whatever the
    // order of starting. A failed start does not hold back the others, so after a nonzero result
    // the caller must still call stopRHMAgent.
    int result = startORVANamedThread(&agent->threads[0], rhmReceiveThread, agent, "rhm-rx");
    result |= startORVANamedThread(&agent->threads[2], rhmHeartbeatThread, agent, "rhm-heartbeat");
    result |= startORVANamedThread(&agent->threads[1], rhmDataControllerThread, agent, "rhm-data");
    return result;
}

int stopRHMAgent(ORVASERHMAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // One atomic test-and-clear: only the first caller stops and retires the agent.
    if (agent->running.exchange(0) == 0) return 0;
    int result = 0;
    if (agent->path != nullptr) {
        // Stop (wake the socket, join the pumps) before the descriptor is closed.
        result |= stopORVACommunicationPath(agent->path);
        joinPathPumps(agent->path);
        // A path the agent does not own is stopped but left open for the acceptor to close.
        if (agent->ownsPath) closeORVACommunicationPath(agent->path, nullptr);
    }
    // The receive thread may be blocked reading an empty queue; without this wake it would notice
    // the stop only when the read returns by itself.
    if (agent->channelReady) wakeORVAPhyChannel(&agent->channel);
    {
        // The flag is already cleared. Taking the lock before notifying ensures that the heartbeat
        // thread either sees the flag in its check or is already waiting, so the signal cannot
        // fall in between.
        std::lock_guard<std::mutex> hold(agent->wakeLock);
        agent->wake.notify_all();
    }
    ORVAThreadHandle threads[3];
    {
        // Waits until startRHMAgent has stored all three handles. The joins then use the copy,
        // with the lock released.
        std::lock_guard<std::mutex> hold(agent->threadLock);
        std::copy(std::begin(agent->threads), std::end(agent->threads), threads);
    }
    // When an agent thread stops its own agent, its own handle is among these, so joinORVAThread
    // has to cope with being given the calling thread.
    for (ORVAThreadHandle t : threads) joinORVAThread(t);
    retireRHMAgent(agent);
    return result;
}

// Must not be called from one of the agent's threads: it joins them while holding the lifecycle
// lock. An index without an agent gives 0, so removing one that has just ended by itself counts as
// success.
int removeRHMAgent(int32_t index, ORVAService* service) {
    RHMServiceState* state = stateOf(service);
    if (service == nullptr || state == nullptr || index < 0) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    std::lock_guard<std::mutex> hold(state->lifecycle);
    ORVASERHMAgent* agent = slotAgent(service, index);
    if (agent == nullptr) return 0;
    int result = stopRHMAgent(agent);
    retireRHMAgent(agent);
    result |= reapRHMAgents(state);
    return result;
}

// Expects the agent's threads to have ended. What it frees is marked as gone through the ready
// flags and null pointers, so a second call finds nothing left to free.
int releaseRHMAgent(ORVASERHMAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    int result = 0;
    // The exchange lets the path be freed once. It goes before the channel, because its pumps may
    // still be using the channel until they are joined.
    if (agent->ownsPath.exchange(false) && agent->path != nullptr) {
        joinPathPumps(agent->path);
        result |= releaseORVACommunicationPath(agent->path);
        delete agent->path;
    }
    // Cleared even when the path was not owned; the acceptor works with its own pointer.
    agent->path = nullptr;
    if (agent->channelReady) result |= releaseORVAPhyChannel(&agent->channel);
    agent->channelReady = false;
    if (agent->treeReady) result |= protocolAgentDestroy(&agent->tree);
    agent->treeReady = false;
    if (agent->sdcReady) result |= releaseSimulatorDataController(&agent->sdc);
    agent->sdcReady = false;
    for (auto& t : agent->threads) {
        closeORVAThread(t);
        t = nullptr;
    }
    agent->receiveProcedure = nullptr;
    agent->send = nullptr;
    agent->receive = nullptr;
    agent->sendChanges = nullptr;
    agent->running.store(0);
    return result;
}

// ---- threads ------------------------------------------------------------------------------------

uint32_t rhmReceiveThread(void* argument) {
    auto* agent = static_cast<ORVASERHMAgent*>(argument);
    if (agent == nullptr || agent->service == nullptr || agent->path == nullptr) return 0;
    std::vector<uint8_t> buffer(RHM_FRAME_BUFFER_SIZE);
    // Ends on a stop as well as on a path that is no longer up, which is how a connection closed
    // by the peer ends the agent.
    while (agent->running.load() == 1 && connectionUp(agent->path)) {
        ORVADataXBarMessage m{nullptr, buffer.data(), RHM_FRAME_BUFFER_SIZE};
        const int n = readORVAPhyChannel(&agent->channel, 0, &m);
        // An empty or failed read is not an error in itself, for example after the stop's wake;
        // the loop condition decides whether to go on.
        if (n <= 0) continue;
        if (handleRHMFrame(agent, buffer.data(), n) == -1) {
            CSLOG(com_kelmo::CSLOG_WARNING, kSERHMServiceSource)
                << "RHM agent " << agent->index << ": malformed message from " << agent->peer << " ("
                << (agent->malformed != nullptr ? agent->malformed : "refused") << "), closing the connection";
            break;
        }
    }
    // Stops the agent from its own thread. The agent stays valid until this function returns,
    // since a reap joins this thread before it frees anything.
    stopRHMAgent(agent);
    return 0;
}

int handleRHMFrame(ORVASERHMAgent* agent, uint8_t* frame, int32_t length) {
    if (agent == nullptr || frame == nullptr || length < 0) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // Both fields describe a single frame and are cleared first; a leftover actionRan would make a
    // message that no action handled look accepted.
    agent->malformed = nullptr;
    agent->actionRan = false;
    if (length > RHM_FRAME_BUFFER_SIZE) {
        agent->malformed = "a frame longer than the largest one";
        return -1;
    }
    // The actions leave their reply in the message's buffer: work on a copy of full size, so
    // the reply never depends on how much room the caller's buffer had.
    agent->scratch.resize(RHM_FRAME_BUFFER_SIZE);
    std::memcpy(agent->scratch.data(), frame, static_cast<size_t>(length));
    ORVADataXBarMessage m{nullptr, agent->scratch.data(), length};
    int32_t elementCode = 0;
    // Checks and strips the path header in the scratch copy, on queue 0, and returns the length of
    // the payload.
    const int32_t payload = agent->receive != nullptr ? agent->receive(agent, 0, &elementCode, &m) : -1;
    if (payload < 0) {
        if (agent->malformed == nullptr) agent->malformed = "a frame without a valid path header";
        return -1;
    }
    if (payload < SIM_HEADER_SIZE) {
        agent->malformed = "a message shorter than its header";
        return -1;
    }
    // The tree must see the length without the path header, or it would take bytes behind the
    // payload for part of the message.
    m.length = payload;
    protocolAgentUnwrap(&agent->tree, &m, elementCode);
    // Whether the frame was good is read from the two fields that the tree's actions set, not from
    // the call's result. malformed is looked at first so that its more exact reason is the one
    // logged.
    if (agent->malformed != nullptr) return -1;
    if (!agent->actionRan) {
        agent->malformed = "a message the simulation protocol does not accept";
        return -1;
    }
    return 0;
}

uint32_t rhmDataControllerThread(void* argument) {
    auto* agent = static_cast<ORVASERHMAgent*>(argument);
    if (agent == nullptr || agent->service == nullptr || agent->sdc.timer == nullptr) return 0;
    SchedulerTimer* timer = agent->sdc.timer;
    // A quarter longer than one period: a period of 20000 us would give 25000. A regular tick ends
    // the wait early, while the timeout makes the loop look at the running flag even if the timer
    // stands still.
    const int32_t waitUs = SEP_TIMER_PERIOD_US + SEP_TIMER_PERIOD_US / 4;
    int32_t last = 0;
    // The engine's timers run while this thread waits on them.
    ORVASimulationEnginePatient* sep = agent->sdc.sep;
    if (sep != nullptr) {
        raiseSEPatientDeliveryThread(sep, 0);
        holdSEPatientTicks(sep);
    }
    // Gives the hold on the ticks back on every way out of the loop, so holds and releases stay
    // balanced.
    struct Release {
        ORVASimulationEnginePatient* sep;
        ~Release() {
            if (sep != nullptr) releaseSEPatientTicks(sep);
        }
    } release{sep};
    while (agent->running.load() == 1) {
        // The lock covers only the wait and the copy of the count, so the timer is not held up
        // while the agent works.
        lockORVAExclusive(&timer->event);
        while (timer->tickCount == last && agent->running.load() == 1) waitORVAEventUs(&timer->event, waitUs);
        const int32_t tick = timer->tickCount;
        unlockORVAExclusive(&timer->event);
        if (agent->running.load() != 1) break;
        runRHMAgentTick(agent, static_cast<uint32_t>(tick));
        // Ticks that pass during a slow run are skipped, not made up for: if the count goes from 7
        // to 10 meanwhile, one pass runs with 10.
        last = tick;
    }
    return 0;
}

int runRHMAgentTick(ORVASERHMAgent* agent, uint32_t tick) {
    if (agent == nullptr || !agent->sdcReady) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // A patient attached since the last tick: the peer's patient variables follow it.
    refreshSDCPatientItems(&agent->sdc);
    // Both passes run before the send, so one call sends what the list of changes holds at the end
    // of the tick.
    runSDCPublicationPass(&agent->sdc, tick);
    runSDCSubscriptionPass(&agent->sdc, tick);
    return agent->sendChanges != nullptr ? agent->sendChanges(agent, &agent->sdc) : -1;
}

uint32_t rhmHeartbeatThread(void* argument) {
    auto* agent = static_cast<ORVASERHMAgent*>(argument);
    if (agent == nullptr) return 0;
    while (agent->running.load() == 1) {
        // The first heartbeat goes out at once, without waiting a second. The counter counts those
        // that were queued successfully.
        if (sendRHMHeartbeat(agent, getRHMReadyFlag(agent)) == 0) agent->heartbeats.fetch_add(1);
        // The peer's refusals its limit held back are said within about a second of their window's
        // end, whether or not it is refused again.
        if (agent->sdcReady) flushSDCRefusals(&agent->sdc);
        // One second, cut short by the stop.
        std::unique_lock<std::mutex> hold(agent->wakeLock);
        agent->wake.wait_for(hold, std::chrono::microseconds(RHM_HEARTBEAT_US),
                             [agent] { return agent->running.load() != 1; });
    }
    // Does nothing when another thread began the stop, which is the usual way out of the loop.
    stopRHMAgent(agent);
    return 0;
}

// ---- messages -----------------------------------------------------------------------------------

int rhmAgentSend(ORVASERHMAgent* agent, int32_t queue, int32_t elementCode, ORVADataXBarMessage* message) {
    // Queue 1 is the sending side of the channel; the receiving function below accepts queue 0 in
    // the same way.
    if (queue != 1 || elementCode < 0 || elementCode > PROTOCOL_ELEMENT_CODE_MAX) return -1;
    if (agent == nullptr || message == nullptr || message->data == nullptr || message->length < 1 ||
        message->length > RHM_MESSAGE_SIZE || !agent->channelReady) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // The header is added in place, so the copy needs room beyond the message, which the caller's
    // buffer need not have.
    std::vector<uint8_t> frame(RHM_FRAME_BUFFER_SIZE);
    std::memcpy(frame.data(), message->data, static_cast<size_t>(message->length));
    const int length = addORVACommunicationPathHeader(frame.data(), RHM_FRAME_BUFFER_SIZE, message->length, elementCode);
    if (length < 0) return -1;
    ORVADataXBarMessage m{nullptr, frame.data(), length};
    // Success means that the frame is queued. The path's send pump writes it to the socket later,
    // so a broken connection does not show here.
    return writeORVAPhyChannel(&agent->channel, 1, &m);
}

int rhmAgentReceive(ORVASERHMAgent* agent, int32_t queue, int32_t* elementCode, ORVADataXBarMessage* message) {
    if (queue != 0) return -1;
    if (agent == nullptr || elementCode == nullptr || message == nullptr || message->data == nullptr ||
        message->length <= 0) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    const uint8_t* d = message->data;
    const int32_t length = message->length;
    if (length < ORVA_COMMUNICATION_PATH_HEADER_BYTES) {
        agent->malformed = "a frame shorter than the path header";
        return -1;
    }
    // Header words are big-endian: the total length at byte 0, the header's own length at 4 and
    // the element code at 12.
    const uint32_t total = orva_bytes::loadBE32(d);
    const uint32_t headerLength = orva_bytes::loadBE32(d + 4);
    const uint32_t code = orva_bytes::loadBE32(d + 12);
    // The total counts the header too, so a frame of 100 bytes must say 100. The comparison is
    // made in 64 bits, where a total of 0xFFFFFFFF stays a large number and does not turn into -1.
    if (headerLength != static_cast<uint32_t>(ORVA_COMMUNICATION_PATH_HEADER_BYTES) ||
        static_cast<int64_t>(total) != static_cast<int64_t>(length)) {
        agent->malformed = "a path header whose lengths do not match the frame";
        return -1;
    }
    // 0xFFFFFFFF is -1 on the wire and stands for no code; it passes here and is handed on as 0.
    // Other values are compared unsigned, so none slips below the limit as a negative number.
    if (code != 0xFFFFFFFFu && code > static_cast<uint32_t>(PROTOCOL_ELEMENT_CODE_MAX)) {
        agent->malformed = "an element code outside 0-4";
        return -1;
    }
    if (static_cast<int64_t>(length) - ORVA_COMMUNICATION_PATH_HEADER_BYTES > RHM_MESSAGE_SIZE) {
        agent->malformed = "a message longer than 10004 bytes";
        return -1;
    }
    int32_t headerCode = 0;
    // Runs last because it changes the buffer; a refused frame is left as it came.
    const int payload = removeORVACommunicationPathHeader(message->data, length, length, &headerCode);
    if (payload < 0) return -1;
    *elementCode = headerCode == -1 ? 0 : headerCode;
    return payload;
}

int getRHMReadyFlag(ORVASERHMAgent* agent) {
    ORVASimulationEngine* engine = getRHMAgentEngine(agent);
    const int32_t state = getSEPatientResetState(getORVASimulationEnginePatient(engine));
    // 0 while the patient is in one of the two states named here, 1 in any other state.
    return state == SEP_STATE_RUNNING_ALT || state == SEP_STATE_ATTACHED ? 0 : 1;
}

int makeRHMResetEntry(ORVASERHMAgent* agent, SimValueEntry* entry, int32_t value) {
    if (entry == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // -1 asks for the present flag; any other value is sent as given, as the heartbeat thread does
    // with the flag it has just read.
    const int32_t v = value == -1 ? getRHMReadyFlag(agent) : value;
    *entry = SimValueEntry{0, 1, simProtoValueWord(1, static_cast<float>(v))};
    return 0;
}

// Sends a message that holds nothing but the reset entry, so the peer keeps hearing from the agent
// while no value changes.
int sendRHMHeartbeat(ORVASERHMAgent* agent, int32_t value) {
    if (agent == nullptr || !agent->treeReady) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    ORVAArray list{};
    if (initORVAArrayOf<SimValueEntry>(&list, 1, 1) != 0) return -1;
    SimValueEntry entry{};
    makeRHMResetEntry(agent, &entry, value);
    // Position -1 appends to the list; sendRHMChanges relies on the same to keep the reset entry
    // in front.
    int result = list.insert(&list, -1, &entry);
    if (result == 0) result = sendValues(agent, &list);
    freeORVAArray(&list);
    return result;
}

int sendRHMChanges(ORVASERHMAgent* agent, ORVASimulatorDataController* sdc) {
    if (agent == nullptr || sdc == nullptr || !agent->treeReady) {
        CS_ARGCHECK_TRACE(kSERHMServiceSource);
        return -1;
    }
    // A tick without changes sends nothing; the heartbeat thread keeps the connection alive on its
    // own.
    if (sdc->changes.empty()) return 0;
    for (SimValueEntry& e : sdc->changes) {
        // Entries with scale 0 go out with their word unchanged. The others hold the bits of a
        // float, which are replaced by the wire word for their scale. This happens in the list
        // itself, so the same entries must not be passed in twice.
        if (e.scale == 0) continue;
        float value;
        std::memcpy(&value, &e.valueWord, 4);
        e.valueWord = simProtoValueWord(e.scale, value);
    }
    SimValueEntry reset{};
    makeRHMResetEntry(agent, &reset, -1);
    // Every message is led by the reset entry; a tick with more changes than one message holds
    // sends them in several.
    ORVAArray list{};
    if (initORVAArrayOf<SimValueEntry>(&list, RHM_VALUES_PER_MESSAGE, 0) != 0) return -1;
    int result = 0;
    // Runs across all messages. The reset entry takes one place in each, so with room for 10
    // entries, 20 changes would go out as 9, 9 and 2.
    size_t next = 0;
    while (next < sdc->changes.size()) {
        list.clear(&list);
        list.insert(&list, -1, &reset);
        while (next < sdc->changes.size() && list.count < RHM_VALUES_PER_MESSAGE)
            list.insert(&list, -1, &sdc->changes[next++]);
        // A message that fails does not stop the rest; the result only reports that at least one
        // of them failed.
        result |= sendValues(agent, &list);
    }
    freeORVAArray(&list);
    return result;
}

ORVASimulatorDataController* getRHMAgentController(ORVASERHMAgent* agent) {
    // Null until initRHMAgent has set up the controller, and again after releaseRHMAgent, so
    // callers do not reach a controller that is not ready.
    return agent == nullptr || !agent->sdcReady ? nullptr : &agent->sdc;
}

ORVASimulationEngine* getRHMAgentEngine(ORVASERHMAgent* agent) {
    if (agent == nullptr || agent->service == nullptr) return nullptr;
    // The cast matches the owner that initRHMService stored in the service descriptor; a service
    // set up with another owner type must not be used here.
    auto* gs = static_cast<ORVASimulationEngineGeneralService*>(getORVAServiceOwner(agent->service));
    return getSEGSEngine(gs);
}
