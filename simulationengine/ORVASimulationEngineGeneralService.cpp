/*
 * Runs the message side of a simulation engine's general service: a receive thread reads packets
 * from a channel and passes them down a protocol agent tree, and replies and attachment events go
 * back out through one send path. The service object holds the shared state, namely the tree, the
 * channel, the running flag and the daemon slot. A separate table of RHM operations, registered
 * process-wide under a lock, supplies session, server and advertising behaviour. Call initSEGS
 * first, then startSEGS; stopSEGS allows a later restart, while releaseSEGS also gives up the RHM
 * service and the tree.
 */
#include "ORVASimulationEngineGeneralService.h"

#include "CSLog.h"
#include "ORVAApplicationProtocol.h"
#include "ORVASEGSEvtProtoAction.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEvents.h"
#include "ORVASimulationProtocol.h"
#include "Platform.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

const char* const kSimulationEngineGeneralServiceSource = "ORVASimulationEngineGeneralService";
const char* const kChainSource = "ORVASimulationEngineChainActions";
const char* const kRHMDaemonName = "SEngine RHM Service Daemon";

// Guards g_rhm. Callers work on a copy from rhmOperations, so the lock is never held while an
// operation runs and an operation may itself query or replace the table.
std::mutex g_rhmLock;
SERHMOperations g_rhm{};

SERHMOperations rhmOperations() {
    std::lock_guard<std::mutex> guard(g_rhmLock);
    return g_rhm;
}

// Body of the receive thread. It borrows gs, so gs must outlive the thread; stopSEGS ensures this
// by joining.
void receiveThreadMain(ORVASimulationEngineGeneralService* gs) {
    platform::setCurrentThreadName("se-gs-rx");
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    while (gs->running.load() == 1 && gs->channel != nullptr) {
        // Rebuilt on every pass so that each read starts with the full buffer capacity, not the
        // length left by the previous message.
        ORVADataXBarMessage m{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
        const int n = readORVAPhyChannel(gs->channel, 0, &m);
        // stopSEGS wakes a blocked read after clearing the flag, so the flag is tested again here;
        // a message that arrives together with the stop is dropped, not dispatched.
        if (gs->running.load() != 1) break;
        if (n > 0) segsDispatchMessage(gs, buffer.data(), n);
    }
}

// The application-protocol agent: id 1, one child (the event category), no rows, no header
// conversion; every event row overridden by segsEventAction, then the patient events by their
// own actions (274, 275, 276, 277, 279, or 282 alone in mode 1).
int initSEGSApplicationAgent(ProtocolAgentNode* agent, ORVASimulationEngineGeneralService* gs) {
    ProtocolAgentDescriptor d{APP_PROTOCOL_ID, 1, 0, gs, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    ProtocolAgentNode events{};
    if (appProtoInitEventAgent(&events, gs) != 0) {
        protocolAgentRelease(&events);
        protocolAgentRelease(agent);
        return -1;
    }
    if (protocolAgentAddChild(agent, &events) != 0) {
        protocolAgentRelease(&events);
        protocolAgentRelease(agent);
        return -1;
    }
    // The overrides must go to the node inside the tree, not to the local one that was added. From
    // here on, releasing the parent is enough to clean up the child too.
    ProtocolAgentNode* live = protocolAgentFindChild(agent, APP_CATEGORY_EVENT);
    int result = live != nullptr ? protocolAgentOverrideAllActions(live, segsEventAction) : -1;
    if (result == 0) {
        if (gs->mode == 1) {
            const ProtocolOverride rows[1] = {{282, onPatientAttachEvent}};
            result = protocolAgentOverrideMessageActions(live, 1, rows);
        } else {
            const ProtocolOverride rows[5] = {{274, onPatientStartedEvent},
                                              {275, onPatientPauseEvent},
                                              {276, onPatientStoppedEvent},
                                              {277, onPatientResetEvent},
                                              {279, onPatientSpeedEvent}};
            result = protocolAgentOverrideMessageActions(live, 5, rows);
        }
    }
    if (result != 0) protocolAgentRelease(agent);
    return result == 0 ? 0 : -1;
}

// Encodes simulation event 10 for one patient and sends it to the requester kept in the attach
// record. Returns -1 if the engine, patient, simulation agent or record is absent, or if encoding
// fails.
int32_t sendAttachmentEvent(ORVASimulationEngineGeneralService* gs, int32_t patientId, const SEChainAttachRecord* record,
                            int32_t value) {
    ORVASimulationEngine* engine = getSEGSEngine(gs);
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(engine);
    ProtocolAgentNode* agent = getSEGSSimulationAgent(gs);
    if (engine == nullptr || sep == nullptr || agent == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kChainSource);
        return -1;
    }
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t conversion = 0;
    // Holds a pointer to the value parameter, so it is only usable within this call.
    const SimEventSource source{static_cast<uint32_t>(sep->coreServiceId), static_cast<uint32_t>(patientId), &value};
    const int32_t length = encodeSimEvent10(agent, &conversion, &source, buffer.data(), &capacity);
    if (length == -1) return -1;
    XServiceMessage message{};
    message.message = {nullptr, buffer.data(), length};
    // The reply address is copied into a temporary block as if just received, then swapped, so
    // that the outgoing message travels back to where the request came from.
    AddressBlock received{};
    std::memcpy(received.word, record->replyAddress, sizeof received.word);
    swapXServiceAddress(&message.address, &received);
    return sendSEGSMessage(gs, &message);
}

}  // namespace

// Replaces the whole table; null clears it. A service that is already running keeps its state,
// because startSEGS looks at initService only while starting.
int registerSERHMOperations(const SERHMOperations* operations) {
    std::lock_guard<std::mutex> guard(g_rhmLock);
    g_rhm = operations == nullptr ? SERHMOperations{} : *operations;
    return 0;
}

// Judged by initService alone, the same pointer startSEGS tests before it brings the RHM service
// up.
bool hasSERHMOperations() {
    std::lock_guard<std::mutex> guard(g_rhmLock);
    return g_rhm.initService != nullptr;
}

int stopSEGSRHMAgents(ORVASimulationEngineGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    // With no RHM service up there are no agents to stop, which counts as success.
    if (!gs->rhmServiceReady.load()) return 0;
    const SERHMOperations rhm = rhmOperations();
    return rhm.stopAgents != nullptr ? rhm.stopAgents(gs) : 0;
}

// Fills in the service and builds the tree: the inter-service agent on top, with the simulation
// and application agents as its children. Engine and channel are borrowed pointers that nothing
// here frees. Each failure path releases what was built so far and leaves treeReady unset.
int initSEGS(ORVASimulationEngineGeneralService* gs, const SEGSSettings* settings) {
    if (gs == nullptr || settings == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    gs->id = settings->coreServiceId;
    gs->mode = settings->mode;
    gs->running.store(1);
    gs->owner = settings->engine;
    gs->channel = settings->endpoint;

    if (initInterServiceProtocolAgent(&gs->topAgent, gs) != 0) return -1;
    ProtocolAgentNode simulation{};
    if (initSimulationProtocolAgent(&simulation, gs) != 0 || protocolAgentAddChild(&gs->topAgent, &simulation) != 0) {
        protocolAgentRelease(&simulation);
        protocolAgentRelease(&gs->topAgent);
        return -1;
    }
    ProtocolAgentNode application{};
    if (initSEGSApplicationAgent(&application, gs) != 0) {
        // Only the top agent is released, since initSEGSApplicationAgent cleans up its own node
        // when a later step fails.
        protocolAgentRelease(&gs->topAgent);
        return -1;
    }
    if (protocolAgentAddChild(&gs->topAgent, &application) != 0) {
        protocolAgentRelease(&application);
        protocolAgentRelease(&gs->topAgent);
        return -1;
    }
    // Set last, because dispatch, send and agent lookup all take this flag as proof that the tree
    // is complete.
    gs->treeReady = true;
    gs->rhmDaemon = SERHMDaemonSlot{};
    return 0;
}

// Starts receiving, then brings up the RHM service if operations are registered. Needs a built
// tree and no receive thread still waiting to be joined, so a second start without a stop returns
// -1.
int startSEGS(ORVASimulationEngineGeneralService* gs) {
    if (gs == nullptr || !gs->treeReady || gs->receiveThread.joinable()) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    // Set again, and before the thread exists: an earlier stopSEGS leaves it at 0, and the loop
    // would then exit at once.
    gs->running.store(1);
    try {
        gs->receiveThread = std::thread(receiveThreadMain, gs);
    } catch (...) {
        return -1;
    }
    const SERHMOperations rhm = rhmOperations();
    // The ready flag survives stopSEGS, so a restart does not initialise the RHM service twice.
    if (rhm.initService != nullptr && !gs->rhmServiceReady.load()) {
        if (rhm.initService(gs) != 0) {
            stopSEGS(gs);
            return -1;
        }
        gs->rhmServiceReady.store(true);
    }
    return 0;
}

// Ends the receive thread and waits for it; harmless when none is running. Must be called from
// another thread, because a thread cannot join itself. The tree and the RHM service stay in place.
int stopSEGS(ORVASimulationEngineGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    gs->running.store(0);
    if (gs->receiveThread.joinable()) {
        // The flag is cleared before the wake, so the woken reader sees 0 and leaves its loop; in
        // the other order it could go back to a blocking read.
        if (gs->channel != nullptr) wakeORVAPhyChannel(gs->channel);
        gs->receiveThread.join();
    }
    return 0;
}

// Stops the thread first, because dispatch uses the tree that is released below. Later steps still
// run when an earlier one fails, and a failure sticks: 0 | -1 is -1, and a following 0 does not
// clear it.
int releaseSEGS(ORVASimulationEngineGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    int result = stopSEGS(gs);
    // The exchange clears the flag and tests it in one step, so each successful initService is
    // matched by at most one release.
    if (gs->rhmServiceReady.exchange(false)) {
        const SERHMOperations rhm = rhmOperations();
        result |= rhm.releaseService != nullptr ? rhm.releaseService(gs) : -1;
    }
    if (gs->treeReady) {
        result |= protocolAgentRelease(&gs->topAgent);
        gs->treeReady = false;
    }
    return result;
}

int setSEGSId(ORVASimulationEngineGeneralService* gs, int32_t id) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    gs->id = id;
    return 0;
}

ORVASimulationEngineGeneralService* setSEGSGatewayHandle(ORVASimulationEngineGeneralService* gs, int32_t handle) {
    if (gs == nullptr) return nullptr;
    gs->gatewayHandle.store(handle);
    return gs;
}

ORVASimulationEngine* getSEGSEngine(ORVASimulationEngineGeneralService* gs) { return gs == nullptr ? nullptr : gs->owner; }

// Finds the simulation agent by its path below the top agent; null until initSEGS has finished and
// again after releaseSEGS.
ProtocolAgentNode* getSEGSSimulationAgent(ORVASimulationEngineGeneralService* gs) {
    if (gs == nullptr || !gs->treeReady) return nullptr;
    return protocolAgentFindByPath(&gs->topAgent, SIM_PROTOCOL_ID, PROTOCOL_ID_NONE);
}

// Common exit for outgoing messages: adds the address through the tree, then writes to the
// channel. The message must have data and a length of at least 1. The unnamed last parameter is
// ignored.
int32_t sendSEGSMessage(ORVASimulationEngineGeneralService* gs, XServiceMessage* message, void*) {
    if (gs == nullptr || message == nullptr || message->message.data == nullptr || message->message.length < 1) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    // A handle of -1 means there is no gateway to send to, so this fails without an argument
    // trace.
    if (gs->gatewayHandle.load() == -1) return -1;
    if (gs->channel == nullptr || !gs->treeReady) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    if (insertXServiceMessageAddress(&gs->topAgent, 0, message, &message->address) == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSimulationEngineGeneralServiceSource) << "Error doing the insertXServiceMessageAddress!";
        return -1;
    }
    // Taken after the address step so it carries any change made there, while the write works on
    // its own descriptor and leaves the caller's untouched.
    ORVADataXBarMessage copy = message->message;
    return writeORVAPhyChannel(gs->channel, 1, &copy);
}

// Opens a session on the RHM service, the one service id accepted, and returns a handle made from
// that id and the session index, or -1 when refused.
int32_t requireSEGSService(ORVASimulationEngineGeneralService* gs, int32_t serviceId,
                           const ORVASessionContext* context, const ORVASessionRequest* request) {
    if (gs == nullptr || context == nullptr || request == nullptr || serviceId < 0) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    if (serviceId != SEGS_RHM_SERVICE_ID) return -1;
    // A connection that arrives before the RHM service has its request operation is refused
    // (the acceptor closes it) rather than handed to an empty operation.
    int32_t index = -1;
    if (gs->rhmServiceReady.load() && gs->rhmService.openSession != nullptr) {
        index = gs->rhmService.openSession(&gs->rhmService, context, request);
    }
    CSLOG(com_kelmo::CSLOG_INFO, kSimulationEngineGeneralServiceSource) << " requireSEGSService serid = " << SEGS_RHM_SERVICE_ID
                                          << " provider = " << static_cast<const void*>(&gs->rhmService)
                                          << "  agtid = " << index;
    if (index == -1) return -1;
    return makeORVASessionHandle(SEGS_RHM_SERVICE_ID, index);
}

// Claims the daemon slot and opens the server. A type of -1 marks the slot as free, as initSEGS
// leaves it, so a claimed slot is rejected.
int startSEGSRHMDaemon(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port) {
    if (gs == nullptr || gs->owner == nullptr || address == nullptr || gs->rhmDaemon.type != -1) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    SERHMDaemonSlot& slot = gs->rhmDaemon;
    slot.type = SEGS_RHM_DAEMON_TYPE;
    slot.second = 3;
    // Copies at most one byte less than the field, so the last byte is not written and a long name
    // relies on it already being zero.
    std::strncpy(slot.name, kRHMDaemonName, sizeof slot.name - 1);
    slot.address = *address;
    slot.word = 0;
    slot.port = port;
    slot.userReference = gs;
    const SERHMOperations rhm = rhmOperations();
    if (rhm.openServer == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    return rhm.openServer(gs, address, port) == 0 ? 0 : -1;
}

// Valid only after startSEGSRHMDaemon has claimed the slot: a type of -1 or a missing user
// reference is rejected.
int advertiseSEGSRHMDaemon(ORVASimulationEngineGeneralService* gs, const uint32_t* address, int32_t port) {
    if (gs == nullptr || gs->owner == nullptr || address == nullptr || gs->rhmDaemon.type == -1 ||
        gs->rhmDaemon.userReference == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    const SERHMOperations rhm = rhmOperations();
    if (rhm.advertiseServer == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    return rhm.advertiseServer(gs, address, port);
}

// Entry point for one received packet, called from the receive thread. Wraps the buffer without
// copying, so the handlers work directly on the receive buffer, which the next read overwrites.
int segsDispatchMessage(ORVASimulationEngineGeneralService* gs, uint8_t* buffer, int32_t length) {
    if (gs == nullptr || buffer == nullptr || length < 1 || length > PROTOCOL_MESSAGE_BUFFER_SIZE || !gs->treeReady) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    XServiceMessage x{};
    x.message = {nullptr, buffer, length};
    return protocolAgentUnwrapXService(&gs->topAgent, &x, 0);
}

// Runs the row's own action and sends its reply, if any. The action answers by leaving a positive
// length in the message; with a length of 0 its result is returned as it is.
int segsEventAction(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* gs = static_cast<ORVASimulationEngineGeneralService*>(context);
    if (row == nullptr || gs == nullptr || gs->owner == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    if (row->action == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineGeneralServiceSource);
        return -1;
    }
    const int result = row->action(row, gs, message);
    if (result != -1 && message->length > 0) {
        // The cast requires the descriptor to be the one at the start of an XServiceMessage,
        // because the send reads the address from that enclosing object. The send's result
        // replaces the action's.
        return sendSEGSMessage(gs, reinterpret_cast<XServiceMessage*>(message));
    }
    return result;
}

// Reports the attachment state after a start: success equal to 1 sends 1, and any other value
// sends 0.
int32_t chainSEPatientStarted(ORVASimulationEngineGeneralService* gs, int32_t patientId,
                              const SEChainAttachRecord* record) {
    if (gs == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kChainSource);
        return -1;
    }
    return sendAttachmentEvent(gs, patientId, record, record->success == 1 ? 1 : 0);
}

// Mirror of chainSEPatientStarted with the value inverted: success 1 sends 0, while success 0
// sends 1.
int32_t chainSEPatientStopped(ORVASimulationEngineGeneralService* gs, int32_t patientId,
                              const SEChainAttachRecord* record) {
    if (gs == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kChainSource);
        return -1;
    }
    // Event 10 carries the attachment state after the action: a failed detach leaves it attached.
    return sendAttachmentEvent(gs, patientId, record, record->success == 1 ? 0 : 1);
}
