/*
 * Carries messages between one component's channel and the core service, and keeps a table of
 * variable values for each patient session. The receive thread reads the channel and unwraps each
 * message through the protocol tree to dispatchFromEngine; csGatewaySend wraps and writes the
 * other way. Opening a session creates an engine agent, which holds the values, and a patient
 * agent, which writes them through engineAgentUpdate. csGatewayInit comes first, then
 * csGatewaySetPhyChannel and csGatewayCreateService, then csGatewayStart. Where both are needed,
 * sessionLock is taken before engineAgentsLock.
 */
#include "ORVACoreServiceGateway.h"

#include <chrono>

#include "CSLog.h"
#include "ORVACSCompService.h"
#include "ORVACoreService.h"
#include "Platform.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kCoreServiceGatewaySource = "ORVACoreServiceGateway";

// Headers below the top agent are in host order once the tree has unwrapped them.
uint32_t load32(const uint8_t* p) {
    // Copied rather than read through a cast, since the bytes need not be aligned for a 32-bit
    // value.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The unwrap operation of the gateway's own protocol child. The receive thread hands the tree
// XServiceMessage records only, so the address block read here is the message's own.
int dispatchFromEngine(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int elementCode) {
    // Runs on the receive thread, called by the protocol tree. `context` is the gateway that
    // csGatewayInit put into the child's descriptor.
    if (agent == nullptr || message == nullptr || message->data == nullptr || message->length <= 0 ||
        agent->context == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    auto* g = static_cast<CoreServiceGateway*>(agent->context);
    // The cast works only while `message` sits at the very start of XServiceMessage.
    auto* x = reinterpret_cast<XServiceMessage*>(message);
    ORVACoreService* cs = g->context;
    if (cs == nullptr || cs->neighbours.dispatchFromEngine == nullptr) return -1;
    // A block with word 3 zero and word 4 all ones is passed on with `true`, before and without
    // the header checks below.
    if (x->address.word[3] == 0 && x->address.word[4] == 0xFFFFFFFFu) {
        return cs->neighbours.dispatchFromEngine(cs, x, elementCode, true);
    }
    // Byte 0 must hold this child's protocol id and bytes 4 to 7 the full message length, header
    // included: a 24-byte message has to say 24. The minimum of 8 keeps both reads inside the
    // data.
    if (message->length < 8 || message->data[0] != agent->id ||
        static_cast<int32_t>(load32(message->data + 4)) != message->length) {
        return -1;
    }
    const int result = cs->neighbours.dispatchFromEngine(cs, x, elementCode, false);
    // Cleared whatever the dispatch returned, so the caller is left with an empty message. The
    // result is still the one from the core service.
    message->length = 0;
    return result;
}

// Only the patient id counts, so a search key can leave its other fields at 0. Comparing instead
// of subtracting avoids overflow, and the gateway's own key, with INT_MAX, sorts last.
int compareAgentKeys(const void* a, const void* b) {
    GatewayAgentKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.patientId < y.patientId ? -1 : (x.patientId > y.patientId ? 1 : 0);
}

// Keeps the upper 16 bits: 0x00020001 becomes 0x00020000. The unsigned step keeps the mask clear
// of the sign bit.
int32_t nodeOf(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u); }

// The key of a used slot of the gateway's service.
bool keyAt(CoreServiceGateway* g, int32_t slot, GatewayAgentKey* out) {
    // A slot counts as used when the index stored in its key equals the slot number. The key is
    // copied while the table is locked, so the caller can use it after the slot has been removed.
    if (!g->serviceReady || slot < 0 || slot >= GATEWAY_MAX_AGENTS) return false;
    ORVAResourceTable& t = g->service.agents;
    t.lockTable(&t);
    const auto* key = slot < t.getSlotCount(&t) ? static_cast<const GatewayAgentKey*>(t.keys.getById(&t.keys, slot))
                                                : nullptr;
    const bool used = key != nullptr && key->index == slot;
    if (used) *out = *key;
    t.unlockTable(&t);
    return used;
}

// The patient agent of a patient's session and its slot (-1 without a session).
void* patientAgentOf(CoreServiceGateway* g, int32_t patientId, int32_t* slotOut) {
    // The agent can be null while the slot is valid, namely when the slot has no patient agent, so
    // gatewayOpenSession looks at both. The callers hold sessionLock, which keeps the agent from
    // being released while they use it.
    ORVAResourceTable& t = g->service.agents;
    t.lockTable(&t);
    void* agent = nullptr;
    int32_t slot = -1;
    const GatewayAgentKey key{0, patientId, 0};
    slot = t.findResourceByKey(&t, &key);
    if (slot >= 0) {
        if (auto* record = static_cast<GatewayPatientAgentSlot*>(t.getResourceRecord(&t, slot))) agent = record->patientAgent;
    }
    t.unlockTable(&t);
    if (slotOut != nullptr) *slotOut = slot;
    return agent;
}

// Called by releaseORVAService for the service's records. It needs the gateway's context, so
// csGatewayRelease clears that only afterwards. The stop comes before the release, and a missing
// neighbour function counts as a failure; a slot without a patient agent, like the gateway's own,
// has nothing to do.
int releasePatientAgentRecord(ORVAService* service, void* record) {
    auto* slot = static_cast<GatewayPatientAgentSlot*>(record);
    auto* g = static_cast<CoreServiceGateway*>(getORVAServiceOwner(service));
    if (slot->patientAgent == nullptr || g == nullptr || g->context == nullptr) return 0;
    const CoreServiceNeighbours& n = g->context->neighbours;
    int result = n.stopPatientDataAgent != nullptr ? n.stopPatientDataAgent(slot->patientAgent) : -1;
    result |= n.releasePatientDataAgent != nullptr ? n.releasePatientDataAgent(slot->patientAgent) : -1;
    slot->patientAgent = nullptr;
    return result;
}

// Runs until `running` leaves 1, or ends by itself when the gateway has no registration id or no
// channel. That is why both must be set before csGatewayStart.
void receiveLoop(CoreServiceGateway* g) {
    // "gateway<kind>-rx": the component kind behind it (16 scenario, 17 simulation, 19 log...).
    char name[16];
    // The 16 bytes include the terminator: "gateway16-rx" takes 12 characters, and a longer name
    // would be cut, not overrun.
    std::snprintf(name, sizeof name, "gateway%d-rx", g->kind);
    platform::setCurrentThreadName(name);
    if (g->context == nullptr) return;
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    while (g->running.load() == 1) {
        XServiceMessage x{};
        // Pointer and length are set again each round, because the read reports its length there
        // and the dispatch may have cleared it. The length going in is the room in the buffer.
        x.message.data = buffer.data();
        x.message.length = static_cast<int32_t>(buffer.size());
        std::memset(buffer.data(), 0, buffer.size());
        if (g->registrationId == -1 || g->phy == nullptr) return;
        const int n = readORVAPhyChannel(g->phy, 1, &x.message);
        // A time-out, a wake-up or an empty read leads back to the test of `running`, which is how
        // csGatewayStop ends the loop.
        if (n <= 0 || x.message.length <= 0) continue;
        protocolAgentUnwrapXService(&g->topAgent, &x, 0);
        {
            // Counts the message even if the unwrap failed. The lock matters although the counter
            // is atomic: without it the notify could fall between a waiter's test and its sleep
            // and be lost.
            std::lock_guard<std::mutex> guard(g->dispatchedLock);
            g->dispatched.fetch_add(1);
        }
        g->dispatchedWake.notify_all();
    }
}

}  // namespace

// Must come before the other set-up calls, since it resets the channel to null and the
// registration id to -1. A failure on the way releases what was built, so a failed call leaves no
// top agent behind.
int csGatewayInit(CoreServiceGateway* g, int32_t state, const ComponentGatewayRecord* record, ORVACoreService* cs) {
    if (g == nullptr || record == nullptr || state < 0 || state > 3) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    g->kind = record->kind;
    g->protocolId = record->protocolId;
    g->eventClass = record->eventClass;
    g->patientAgentKind = 9;
    if (initInterServiceProtocolAgent(&g->topAgent, g) != 0) return -1;
    g->topAgentReady = true;
    // Protocol 127 means that the gateway has no protocol of its own, so the tree gets no child
    // that leads to dispatchFromEngine.
    if (g->protocolId != 127) {
        ProtocolAgentDescriptor d{g->protocolId, -1, -1, g, 0};
        ProtocolAgentNode child{};
        if (protocolAgentInit(&child, &d) != 0) {
            protocolAgentRelease(&g->topAgent);
            g->topAgentReady = false;
            return -1;
        }
        child.unwrap = dispatchFromEngine;
        if (protocolAgentAddChild(&g->topAgent, &child) != 0) {
            // A child that the tree did not accept still belongs to this function and is released
            // before its intended parent.
            protocolAgentRelease(&child);
            protocolAgentRelease(&g->topAgent);
            g->topAgentReady = false;
            return -1;
        }
    }
    g->phy = nullptr;
    // Already 1 before a thread exists, since csGatewayWaitDispatched stops waiting on any other
    // value.
    g->running = 1;
    g->context = cs;
    g->state = state;
    g->registrationId = -1;
    // Clears the bit of value 2 and keeps the rest: 7 becomes 5.
    g->flags = record->flags & ~2;
    g->reserved = record->reserved;
    std::memcpy(g->name, record->name, sizeof g->name);
    // The copied name may fill the whole field, so the last byte is forced to zero.
    g->name[sizeof g->name - 1] = '\0';
    return 0;
}

// The gateway only borrows the channel: csGatewayRelease forgets the pointer without closing it.
// Set it before csGatewayStart, because the receive thread ends when it finds none.
int csGatewaySetPhyChannel(CoreServiceGateway* g, ORVAPhyChannel* channel) {
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    g->phy = channel;
    return 0;
}

// Adds a further protocol to the tree. Unlike the child made in csGatewayInit, this one keeps the
// unwrap operation that protocolAgentInit gave it. A protocol already present gives 0, and 127 is
// refused.
int csGatewayAddProtocol(CoreServiceGateway* g, uint8_t protocol) {
    if (g == nullptr || protocol == 127 || !g->topAgentReady) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (protocolAgentHasChild(&g->topAgent, protocol)) return 0;
    ProtocolAgentDescriptor d{protocol, -1, -1, g, 0};
    ProtocolAgentNode child{};
    if (protocolAgentInit(&child, &d) != 0) return -1;
    if (protocolAgentAddChild(&g->topAgent, &child) != 0) {
        protocolAgentRelease(&child);
        return -1;
    }
    return 0;
}

// Creates the service that holds the session slots and registers it under the gateway's kind. It
// works once: with a service already in place it returns -1.
int csGatewayCreateService(CoreServiceGateway* g, ORVACoreService* cs) {
    if (g == nullptr || cs == nullptr || cs->neighbours.registerService == nullptr || g->serviceReady) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    ServiceDescriptor d{};
    d.serviceId = g->kind;
    d.typeWord = -1;
    std::snprintf(d.name, sizeof d.name, "%s", g->name);
    d.maxAgents = GATEWAY_MAX_AGENTS;
    d.agentRecordSize = sizeof(GatewayPatientAgentSlot);
    d.agentKeySize = sizeof(GatewayAgentKey);
    d.compare = compareAgentKeys;
    d.owner = g;
    d.crossbar = cs->dataXBar;
    if (initORVAService(&g->service, &d) != 0) return -1;
    g->serviceReady = true;
    // The gateway takes a slot for itself under patient id INT_MAX. Sessions refuse that id, so no
    // patient can collide with it, and gatewayCloseSession will not close it.
    GatewayAgentKey own{0, INT_MAX, 0};
    const int32_t slot = addORVAServiceAgent(&g->service, &own);
    // Set before the service is registered, so that a session request arriving right after
    // registration finds them.
    g->service.openSession = gatewayOpenSession;
    g->service.closeSession = gatewayCloseSession;
    if (slot < 0 || cs->neighbours.registerService(cs->generalService, g->kind, &g->service) < 0) {
        // No session can exist yet, so there are no patient agents to stop and no record callback
        // is given.
        releaseORVAService(&g->service, nullptr);
        g->serviceReady = false;
        return -1;
    }
    g->serviceRegistered = true;
    // Slot in the low 16 bits, kind from bit 24 up: slot 0 of kind 16 gives 0x10000000. It is set
    // last, because csGatewaySend takes any value but -1 as ready.
    g->registrationId = (slot & 0xFFFF) | (g->kind << 24);
    return 0;
}

// Clearing the registration id also makes csGatewaySend refuse and the receive thread end at its
// next round. The flag is cleared before the call, so a repeated call returns 0 even if the first
// one failed.
int csGatewayUnregisterService(CoreServiceGateway* g) {
    if (g == nullptr || g->context == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (!g->serviceRegistered) return 0;
    g->serviceRegistered = false;
    g->registrationId = -1;
    ORVACoreService* cs = g->context;
    return cs->neighbours.unregisterService == nullptr ? -1
                                                       : cs->neighbours.unregisterService(cs->generalService, g->kind);
}

// A thread that has ended by itself stays joinable, so this returns 0 without starting a new one
// until csGatewayStop has joined the old.
int csGatewayStart(CoreServiceGateway* g, void*) {
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (g->receiveThread.joinable()) return 0;
    g->running = 1;
    // std::thread throws when no thread can be created; that becomes -1, with `running` back at 0.
    try {
        g->receiveThread = std::thread(receiveLoop, g);
    } catch (...) {
        g->running = 0;
        return -1;
    }
    return 0;
}

// `running` is cleared before the wake-up, so the thread sees it when its read returns. Must not
// be called from the receive thread itself, which would wait for its own end. Without a thread it
// returns 0.
int csGatewayStop(CoreServiceGateway* g) {
    if (g == nullptr) return -1;
    g->running = 0;
    if (g->receiveThread.joinable()) {
        // The channel's blocking read ends on its time-out at the latest; wake it sooner.
        if (g->phy != nullptr) wakeORVAPhyChannel(g->phy);
        g->receiveThread.join();
    }
    return 0;
}

// The receive thread goes first, because it uses the protocol tree and the channel. Each later
// step runs even if an earlier one failed, and the results are combined.
int csGatewayRelease(CoreServiceGateway* g) {
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    int result = csGatewayStop(g);
    if (g->serviceReady) {
        // No engine can open or close a session once the service is out of the general
        // service's table; the open sessions' patient agents are stopped and released before
        // their engine agents go.
        if (g->context != nullptr) result |= csGatewayUnregisterService(g);
        // Waits for a session being opened or closed to finish, so the release does not meet a
        // half-built one.
        std::lock_guard<std::mutex> sessions(g->sessionLock);
        result |= releaseORVAService(&g->service, releasePatientAgentRecord);
        g->serviceReady = false;
    }
    if (g->topAgentReady) result |= protocolAgentRelease(&g->topAgent) == 0 ? 0 : -1;
    g->topAgentReady = false;
    {
        std::lock_guard<std::recursive_mutex> guard(g->engineAgentsLock);
        // Frees the value arrays, so the pointers handed out by gatewayOpenSession end here at the
        // latest.
        g->engineAgents.clear();
    }
    g->phy = nullptr;
    g->context = nullptr;
    g->state = 3;
    return result;
}

int32_t csGatewayGetRegistrationId(CoreServiceGateway* g) { return g == nullptr ? -1 : g->registrationId; }

// Shares its lock with csGatewayTellAgentEnded: once this returns, the former listener is no
// longer running and its context can be freed. A null listener removes it and drops the context
// too.
int csGatewaySetAgentEndedListener(CoreServiceGateway* g, void (*listener)(void* context, int32_t address),
                                   void* context) {
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g->agentEndedLock);
    g->agentEnded = listener;
    g->agentEndedContext = listener != nullptr ? context : nullptr;
    return 0;
}

// `count` is a total since the gateway was created, not a number of further messages: after 5
// dispatches, waiting for 6 needs one more. The wait also ends when the gateway stops running, so
// the total is tested again and decides the result.
bool csGatewayWaitDispatched(CoreServiceGateway* g, uint64_t count, int32_t timeoutMs) {
    if (g == nullptr) return false;
    std::unique_lock<std::mutex> guard(g->dispatchedLock);
    return g->dispatchedWake.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                      [&] { return g->dispatched.load() >= count || g->running.load() != 1; }) &&
           g->dispatched.load() >= count;
}

// The listener runs on the caller's thread with agentEndedLock held. That lock is not recursive,
// so a listener must not call csGatewaySetAgentEndedListener.
void csGatewayTellAgentEnded(CoreServiceGateway* g, int32_t address) {
    if (g == nullptr) return;
    std::lock_guard<std::mutex> guard(g->agentEndedLock);
    if (g->agentEnded != nullptr) g->agentEnded(g->agentEndedContext, address);
}
// 0xFF stands for a null gateway and differs from 127, the value of a gateway without a protocol.
uint8_t csGatewayGetProtocolId(CoreServiceGateway* g) { return g == nullptr ? 0xFF : g->protocolId; }
uint8_t csGatewayGetSubProtocolId(CoreServiceGateway* g) { return g == nullptr ? 0xFF : g->eventClass; }

// Refuses to send before csGatewayCreateService and after csGatewayUnregisterService, as the
// registration id is -1 then. The message is wrapped through the top agent first, and the result
// is that of the channel write.
int csGatewaySend(CoreServiceGateway* g, int32_t direction, int, XServiceMessage* message) {
    if (g == nullptr || message == nullptr || message->message.data == nullptr || message->message.length <= 0) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (g->registrationId == -1) return -1;
    if (g->phy == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (wrapXServiceMessage(&g->topAgent, message, 0) < 0) return -1;
    return writeORVAPhyChannel(g->phy, direction, &message->message);
}

// Creates the value table for one patient. In state 2 none are created, so opening a session fails
// then as well.
int csGatewayAddEngineAgent(CoreServiceGateway* g, int32_t patientId, int32_t count, EngineAgentChanged changed,
                            void* userData) {
    if (g == nullptr || count > ENGINE_AGENT_MAX_VALUES || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (g->state == 2) return -1;
    // A count of 0 or less becomes 128 values; one above ENGINE_AGENT_MAX_VALUES was refused
    // above.
    if (count < 1) count = 128;
    std::lock_guard<std::recursive_mutex> guard(g->engineAgentsLock);
    // An existing agent is kept with its size and callback, and the new arguments are ignored.
    // Beyond that, a gateway holds at most 32 engine agents.
    if (g->engineAgents.count(patientId) != 0) return 0;
    if (g->engineAgents.size() >= 32) return -1;
    auto agent = std::make_unique<EngineAgent>();
    agent->patientId = patientId;
    agent->size = count;
    agent->values = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(count));
    agent->flags = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        agent->values[i] = 0.0f;
        agent->flags[i] = 0;
    }
    agent->changed = changed;
    agent->userData = userData;
    g->engineAgents.emplace(patientId, std::move(agent));
    return 0;
}

// Destroys the agent and its value array, so the patient agent that writes to it must have been
// stopped. An unknown patient gives -1.
int csGatewayRemoveEngineAgent(CoreServiceGateway* g, int32_t patientId) {
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(g->engineAgentsLock);
    return g->engineAgents.erase(patientId) == 1 ? 0 : -1;
}

// Only marks the agent: engineAgentUpdate refuses it from then on, while the values stay in memory
// for an engine that still holds the pointer. csGatewayRemoveEngineAgent frees them.
int csGatewayCloseEngineAgent(CoreServiceGateway* g, int32_t patientId) {
    // Found and marked under the table lock: the engine's session close may erase the agent
    // at the same time.
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(g->engineAgentsLock);
    EngineAgent* agent = csGatewayFindEngineAgent(g, patientId);
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    agent->closed = 1;
    return 0;
}

// The map keeps ownership, and the pointer is valid until the entry is erased. The lock is free
// again on return unless the caller holds it, which its being recursive allows.
EngineAgent* csGatewayFindEngineAgent(CoreServiceGateway* g, int32_t patientId) {
    if (g == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(g->engineAgentsLock);
    auto it = g->engineAgents.find(patientId);
    return it == g->engineAgents.end() ? nullptr : it->second.get();
}

int engineAgentSetValue(int32_t index, EngineAgent* agent, float value, int32_t flag) {
    if (agent == nullptr || index < 0 || index >= ENGINE_AGENT_MAX_VALUES) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    // The general limit was tested above; this is the agent's own size: with 128 values, index 128
    // is refused.
    if (index >= agent->size) return -1;
    // One writer per agent (the patient agent's thread), so the exchange needs no lock.
    const float oldValue = agent->values[index].exchange(value);
    const int32_t oldFlag = agent->flags[index].exchange(flag);
    // Compares the bytes, not the numbers: a NaN with the same bits is no change, while 0.0 to
    // -0.0 is one. A new flag alone also triggers the callback, with equal old and new values. The
    // callback runs on the writer's thread, after the value is stored.
    if (agent->changed != nullptr && (std::memcmp(&oldValue, &value, sizeof value) != 0 || oldFlag != flag)) {
        agent->changed(agent->userData, agent->patientId, index, oldValue, value);
    }
    return 0;
}

// Writes with flag 0. Unlike engineAgentUpdate, it does not look at `closed`.
int csGatewaySetVariable(CoreServiceGateway* g, int32_t patientId, int32_t index, float value) {
    EngineAgent* agent = csGatewayFindEngineAgent(g, patientId);
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    return engineAgentSetValue(index, agent, value, 0);
}

// The patient agent's way into the value table, given to it in gatewayOpenSession. An update with
// nothing in it returns 0 before the agent is looked up, so it succeeds for an unknown or closed
// patient too.
int engineAgentUpdate(CoreServiceGateway* g, int32_t patientId, const PatientAgentUpdate* update) {
    if (g == nullptr || update == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    // A count without its array is taken as 0, so the loops never touch a null pointer.
    const int32_t changed = update->changed != nullptr ? update->changedCount : 0;
    const int32_t forced = update->forced != nullptr ? update->forcedCount : 0;
    if (changed <= 0 && forced <= 0) return 0;
    EngineAgent* agent = csGatewayFindEngineAgent(g, patientId);
    if (agent == nullptr || agent->closed.load() != 0) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    int result = 0;
    // A bad index turns the result to -1, but the remaining entries are still written.
    for (int32_t i = 0; i < changed; ++i) result |= engineAgentSetValue(update->changed[i].index, agent, update->changed[i].value, 0);
    // Forced values come second and carry flag 2, so they win where both lists name an index:
    // changed 5 = 1.0 and forced 5 = 2.0 leave 2.0 with flag 2.
    for (int32_t i = 0; i < forced; ++i) result |= engineAgentSetValue(update->forced[i].index, agent, update->forced[i].value, 2);
    return result;
}

// ---- the gateway API --------------------------------------------------------------------------

#define CS_GATEWAY_FORWARD(entry, call)                                                                     \
    int entry(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t patientId, void* list) { \
        if (cs == nullptr || cs->neighbours.gatewayApi.call == nullptr) {                                   \
            CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);                                                                     \
            return -1;                                                                                      \
        }                                                                                                   \
        return cs->neighbours.gatewayApi.call(cs, handle, value, patientId, list);                          \
    }
// Each of these passes its arguments unchanged to one function of the core service's gatewayApi
// table and returns its result. An empty entry gives -1, so a caller need not know which functions
// are filled in.
CS_GATEWAY_FORWARD(csGatewayUpdate, changePatientVariables)
CS_GATEWAY_FORWARD(csGatewayDeltaUpdate, administerPatientFluids)
CS_GATEWAY_FORWARD(csGatewayOverride, overridePatientVariables)
CS_GATEWAY_FORWARD(csGatewayOverrideReset, resetPatientVariables)
CS_GATEWAY_FORWARD(csGatewayPureOnset, changePatientVariablesWithDuration)
CS_GATEWAY_FORWARD(csGatewayDeltaOnset, administerPatientFluidsWithDuration)
CS_GATEWAY_FORWARD(csGatewayOnsetOverride, overridePatientVariablesWithDuration)
CS_GATEWAY_FORWARD(csGatewayPatientDataAction, drugPatient)
CS_GATEWAY_FORWARD(csGatewayUnsubscribeVariables, unsubscribePatientVariables)
#undef CS_GATEWAY_FORWARD

int csGatewayPatientRequest(ORVACoreService* cs, int32_t handle, const uint32_t* value, void* list) {
    // Written out because it has no patient id and so does not fit the macro above.
    if (cs == nullptr || cs->neighbours.gatewayApi.getPatientList == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    return cs->neighbours.gatewayApi.getPatientList(cs, handle, value, list);
}

int csGatewayPatientDataRequest(ORVACoreService* cs, int32_t handle, const uint32_t* value, XServiceMessage* message,
                                void* targets, void* extra) {
    // The targets and the extra pointer are passed on untouched; their meaning is settled by
    // relayMessage.
    if (cs == nullptr || cs->neighbours.gatewayApi.relayMessage == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    return cs->neighbours.gatewayApi.relayMessage(cs, handle, value, message, targets, extra);
}

int csGatewaySubscribeVariables(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                                void* names, ORVAArray* results) {
    // Besides subscribing, this copies the returned values into the patient's engine agent, so the
    // engine has them without waiting for the next update. It therefore needs the gateway itself,
    // and the patient's engine agent must exist.
    CoreServiceGateway* g = coreServiceFindGatewayByAddress(cs, address);
    if (g == nullptr || results == nullptr || cs->neighbours.gatewayApi.subscribePatientVariables == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (cs->neighbours.gatewayApi.subscribePatientVariables(cs, address, value, patientId, names, results) == -1) {
        return -1;
    }
    // The loop reads up to byte 16 of an entry, so shorter entries are refused. By then the
    // subscription has been made and stays.
    if (results->elementSize < 16 || results->get == nullptr) return -1;
    int result = 0;
    for (int32_t i = 0; i < results->count; ++i) {
        const auto* entry = static_cast<const uint8_t*>(results->get(results, i));
        if (entry == nullptr) return -1;
        int32_t index;
        float v;
        // The index is at offset 0 and the value at offset 12; the 8 bytes between are not used
        // here. memcpy avoids any demand on alignment.
        std::memcpy(&index, entry, 4);
        std::memcpy(&v, entry + 12, 4);
        result |= csGatewaySetVariable(g, patientId, index, v);
    }
    return result;
}

int csGatewayPublishVariables(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                              void* names, ORVAArray* results) {
    // The gateway is looked up only to make sure that the address belongs to one. The results go
    // back to the caller and, unlike in csGatewaySubscribeVariables, are not written to the engine
    // agent.
    if (coreServiceFindGatewayByAddress(cs, address) == nullptr || results == nullptr ||
        cs->neighbours.gatewayApi.publishPatientVariables == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    return cs->neighbours.gatewayApi.publishPatientVariables(cs, address, value, patientId, names, results);
}

int csGatewayStoppedPatientTimes(ORVACoreService* cs, int32_t patientId, uint32_t life, float times[2]) {
    // `times` must have room for two floats; it is handed on for the core service to fill.
    if (cs == nullptr || times == nullptr || cs->neighbours.gatewayApi.stoppedPatientTimes == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    return cs->neighbours.gatewayApi.stoppedPatientTimes(cs, patientId, life, times);
}

// Ends the updates for a patient without closing the session: the slot, the patient agent and the
// value array stay until gatewayCloseSession. A patient without a session or an engine agent gives
// 0.
int csGatewayRemovePatientAgent(CoreServiceGateway* g, void*, int32_t patientId) {
    if (g == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    int result = 0;
    {
        // The patient agent stops (its thread joined) before the engine agent is closed, so no
        // update lands after the close.
        std::lock_guard<std::mutex> sessions(g->sessionLock);
        void* patientAgent = g->serviceReady ? patientAgentOf(g, patientId, nullptr) : nullptr;
        ORVACoreService* cs = g->context;
        if (patientAgent != nullptr) {
            result |= cs != nullptr && cs->neighbours.stopPatientDataAgent != nullptr
                          ? cs->neighbours.stopPatientDataAgent(patientAgent)
                          : -1;
        }
    }
    {
        // Held over both calls, so the agent cannot be erased between the search and the marking;
        // the nested locking needs the recursive mutex.
        std::lock_guard<std::recursive_mutex> agents(g->engineAgentsLock);
        if (csGatewayFindEngineAgent(g, patientId) != nullptr) result |= csGatewayCloseEngineAgent(g, patientId);
    }
    return result;
}

// ---- engine sessions ----------------------------------------------------------------------------

void* csGatewayFindPatientAgent(CoreServiceGateway* g, int32_t slot) {
    // Returns null both for an empty slot and for one without a patient agent, such as the
    // gateway's own. It takes no session lock, so a caller that goes on to use the agent should
    // hold it, as gatewayCloseSession does.
    if (g == nullptr || !g->serviceReady || slot < 0 || slot >= GATEWAY_MAX_AGENTS) return nullptr;
    auto* record = static_cast<GatewayPatientAgentSlot*>(getORVAServiceEntryAt(&g->service, slot));
    return record == nullptr ? nullptr : record->patientAgent;
}

// Returns the slot of the session, or -1. The engine agent is created first and the patient agent
// started last, because its updates are refused while there is no table to write to. A failure
// undoes the steps in reverse.
int gatewayOpenSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    auto* g = service == nullptr ? nullptr : static_cast<CoreServiceGateway*>(getORVAServiceOwner(service));
    if (g == nullptr || context == nullptr || request == nullptr || g->context == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    // The engine hands its open request through the general service's session call.
    const auto* r = reinterpret_cast<const GatewaySessionRequest*>(request);
    // The cast above is justified only by this test: the context kind says that the request is a
    // GatewaySessionRequest.
    if (context->kind != GATEWAY_SESSION_CONTEXT || r->serviceType != getORVAServiceId(service)) return -1;
    const int32_t patientId = r->patientId;
    if (patientId < 0 || patientId == INT_MAX || r->count > ENGINE_AGENT_MAX_VALUES) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    ORVACoreService* cs = g->context;
    const CoreServiceNeighbours& n = cs->neighbours;
    const int32_t ownId = coreServiceGetId(cs);
    // A patient whose upper 16 bits differ from the core service's id belongs to another node:
    // 0x00020001 is foreign to 0x00010000. The result is not looked at, because the search below
    // shows whether the patient is there.
    if (nodeOf(patientId) != ownId && n.createRemotePatient != nullptr) n.createRemotePatient(cs, patientId);
    CompServiceAttachRecord found{0, 0, 0, 0, patientId, nullptr, nullptr, nullptr, nullptr};
    if (n.findPatient == nullptr || n.findPatient(cs, patientId, &found) != 0) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    // Held to the end, so two requests for one patient cannot both find no session and create two.
    std::lock_guard<std::mutex> sessions(g->sessionLock);
    int32_t slot = -1;
    // patientAgentOf must run first, since it fills `slot`. An existing session is shared: the
    // caller gets its slot and no second agent is made.
    if (patientAgentOf(g, patientId, &slot) != nullptr || slot >= 0) return slot;
    // An engine agent without a session would be silently accepted by csGatewayAddEngineAgent, and
    // a later failure here would then remove an agent that this call did not create.
    if (csGatewayFindEngineAgent(g, patientId) != nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceGatewaySource) << "PANIC: It should NOT happen";
        return -1;
    }
    // Checked before anything is created, so that an agent which fails to start can surely be
    // released.
    if (n.createGatewayPatientAgent == nullptr || n.startPatientDataAgent == nullptr ||
        n.releasePatientDataAgent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (csGatewayAddEngineAgent(g, patientId, r->count, r->changed, r->userData) != 0) return -1;
    GatewayAgentKey key{0, patientId, 0};
    slot = addORVAServiceAgent(service, &key);
    if (slot < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        csGatewayRemoveEngineAgent(g, patientId);
        return -1;
    }
    // Hands the patient agent the gateway, its top agent and engineAgentUpdate, the function
    // through which it delivers values.
    const GatewayPatientAgentRecord record{ownId,         slot, g->patientAgentKind, found.summary, patientId,
                                           found.patient, g,    &g->topAgent,        engineAgentUpdate};
    void* patientAgent = n.createGatewayPatientAgent(cs, &record);
    if (patientAgent != nullptr) {
        const GatewayPatientAgentSlot filled{patientAgent};
        // Stored before the start, so the slot leads to the agent by the time its thread may run.
        service->agents.setResourceRecord(&service->agents, slot, &filled);
        if (n.startPatientDataAgent(patientAgent) == 0) {
            // The engine reads the values straight from this array. It belongs to the engine agent
            // and is gone after gatewayCloseSession or csGatewayRelease.
            if (r->values != nullptr) *r->values = csGatewayFindEngineAgent(g, patientId)->values.get();
            return slot;
        }
        // A failed start: the agent is stopped and released like a closed session's.
        const GatewayPatientAgentSlot empty{nullptr};
        // The slot is emptied first, so it never points to a released agent.
        service->agents.setResourceRecord(&service->agents, slot, &empty);
        if (n.stopPatientDataAgent != nullptr) n.stopPatientDataAgent(patientAgent);
        n.releasePatientDataAgent(patientAgent);
    }
    CSLOG(com_kelmo::CSLOG_ERROR, kCoreServiceGatewaySource) << g->name << " session for patient " << com_kelmo::csHexId(patientId) << " failed";
    // Reached when the patient agent could not be created or started. Slot and engine agent both
    // go, so a new attempt for this patient starts afresh.
    removeORVAServiceAgent(service, slot);
    csGatewayRemoveEngineAgent(g, patientId);
    return -1;
}

// Finds the session by slot, not by patient, and returns that slot on success. The steps go on
// after a failure, so a failed stop does not leave the slot occupied on purpose; the result is
// then -1.
int gatewayCloseSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    auto* g = service == nullptr ? nullptr : static_cast<CoreServiceGateway*>(getORVAServiceOwner(service));
    if (g == nullptr || context == nullptr || request == nullptr || g->context == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    if (context->kind != GATEWAY_SESSION_CONTEXT || request->serviceType != getORVAServiceId(service)) return -1;
    const int32_t slot = request->agentIndex;
    ORVACoreService* cs = g->context;
    std::lock_guard<std::mutex> sessions(g->sessionLock);
    GatewayAgentKey key{};
    // The key is copied because the patient id is still needed for the engine agent further down.
    // INT_MAX marks the gateway's own slot, which is not a session.
    if (!keyAt(g, slot, &key) || key.patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kCoreServiceGatewaySource);
        return -1;
    }
    void* patientAgent = csGatewayFindPatientAgent(g, slot);
    int result = 0;
    if (patientAgent != nullptr) {
        // Stop first: the patient agent's thread writes into the engine agent until it is joined.
        result |= cs->neighbours.stopPatientDataAgent != nullptr ? cs->neighbours.stopPatientDataAgent(patientAgent) : -1;
        result |= cs->neighbours.releasePatientDataAgent != nullptr ? cs->neighbours.releasePatientDataAgent(patientAgent)
                                                                    : -1;
        const GatewayPatientAgentSlot empty{nullptr};
        // Cleared right after the release, so that no later lookup of this slot finds the old
        // pointer.
        service->agents.setResourceRecord(&service->agents, slot, &empty);
    }
    // csGatewayRemoveEngineAgent gives -1 for a missing agent too. The second test turns that into
    // success, since the aim is only that none is left.
    result |= csGatewayRemoveEngineAgent(g, key.patientId) == 0 || csGatewayFindEngineAgent(g, key.patientId) == nullptr
                  ? 0
                  : -1;
    result |= removeORVAServiceAgent(service, slot);
    return result == 0 ? slot : -1;
}
