/*
 * Runs the message side of one core service: it joins a multicast group, answers requests on a UDP
 * info desk port, and repeats announcements to its peers. cdgsCreate builds the parts, cdgsStart
 * opens both connections and starts the threads, and cdgsStop and cdgsDestroy undo that in turn.
 * Both connections feed one channel; the receive thread copies a message from it, wraps it with
 * its origin and sender, and sends it through a tree of protocol agents to a handler. In-process
 * callers enter the same tree through cdgsDispatchMessage. Handlers answer by changing the message
 * in place, by filling a reply slot on which a requester waits, or by asking the scenario gateway
 * for a fresh list.
 */
#include "ORVACoreDataGeneralService.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreServiceProtocol.h"
#include "ORVADataXBar.h"
#include "ORVAPhyFrame.h"
#include "ORVASimulationProtocol.h"
#include "ScenarioEventConversion.h"
#include "ScenarioProtocol.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kCoreDataGeneralServiceSource = "ORVACoreDataGeneralService";

std::string dottedIpv4(uint32_t ipv4) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr a{htonl(ipv4)};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}
// Marks an address word that carries no value. Zero cannot do this, because 0 is a usable slot or
// requester number.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

// Decides in cdgsAppActionOverride whether the info desk's rule applies and whether the answer is
// sent back over the network.
enum MessageOrigin : int32_t { ORIGIN_IN_PROCESS = 0, ORIGIN_NETWORK = 1 };

// Every message the tree sees is one of these: the inter-service record the handlers read, and
// where it came from (the info desk serves network senders under its own rule).
struct GeneralServiceMessage {
    // Has to stay the first member. The tree is handed the address of x.message, and handlers cast
    // that pointer back to GeneralServiceMessage, which works only while both start at the same
    // address.
    XServiceMessage x;
    int32_t origin;
    // When false, source is just zeroes: the sender is logged as unknown and no info desk reply is
    // sent.
    bool hasSource;
    ORVASocketAddress source;
};

// Commands the info desk serves without the setting: they only read.
const char* const kReadCommands[] = {"GetPatientList", "GetSimulatorList", "GetPatientProfileList",
                                     "bookmarklist_patient", "simulator version"};

// Accepts a message without acting on it. It is put on a whole agent first, so that codes without
// a handler of their own count as handled instead of failing.
int returnZero(MessageEntry*, void*, ORVADataXBarMessage*) { return 0; }

// Asks the hook on each call instead of keeping the pointer. The result is null when the hook is
// not set.
ORVADataXBarContext* crossbarOf(ORVACoreDataGeneralService* gs) {
    return gs->hooks.dataXBar != nullptr ? gs->hooks.dataXBar(gs->coreService) : nullptr;
}

// Address block for messages this service sends on its own behalf. Word 5, where cdgsOnSceEvent2
// looks for a reply slot, stays unset, so an answer carrying this block back would wake no
// requester.
AddressBlock engineAddress() {
    AddressBlock a;
    for (uint32_t& w : a.word) w = kUnset;
    a.word[0] = 0;
    a.word[3] = 0;
    return a;
}

std::string describe(const ORVASocketAddress& a) {
    char text[32];
    const uint32_t ip = ntohl(a.sin_addr.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return text;
}

// Fills an endpoint once: a kind other than -1 means it is taken, and the call fails without
// changing it. The index has to lie within the endpoints array.
int recordEndpoint(ORVACoreDataGeneralService* gs, int32_t index, const GeneralServiceEndpoint& e) {
    if (gs->endpoints[index].kind != -1) return -1;
    gs->endpoints[index] = e;
    return 0;
}

// ---- protocol-agent tree ------------------------------------------------------------------
int initScenarioAgents(ProtocolAgentNode* top, ORVACoreDataGeneralService* gs) {
    // Builds the branch from the inside out: info and event go under scenario, then scenario goes
    // under top. Until a node has been added it belongs to this function, which must release it on
    // failure; afterwards its parent's release covers it.
    ProtocolAgentNode scenario{};
    const ProtocolAgentDescriptor d{SCE_PROTOCOL_ID, 1, 0, gs, 0};
    if (protocolAgentInit(&scenario, &d) != 0) return -1;
    ProtocolAgentNode info{}, event{};
    bool ok = initSceProtoInfoAgent(&info, gs) == 0;
    // A child that could not be added is not reached by releasing scenario at the end, so it is
    // released here.
    if (ok && protocolAgentAddChild(&scenario, &info) != 0) {
        protocolAgentRelease(&info);
        ok = false;
    }
    ok = ok && initSceProtoEventAgent(&event, gs) == 0;
    if (ok && protocolAgentAddChild(&scenario, &event) != 0) {
        protocolAgentRelease(&event);
        ok = false;
    }
    if (ok && protocolAgentAddChild(top, &scenario) == 0) {
        // The nodes are looked up again from top, so that the overrides land on what the tree
        // holds and not on the local variables.
        ProtocolAgentNode* s = protocolAgentFindChild(top, SCE_PROTOCOL_ID);
        ProtocolAgentNode* i = protocolAgentFindChild(s, SCE_CLASS_INFO);
        ProtocolAgentNode* e = protocolAgentFindChild(s, SCE_CLASS_EVENT);
        const ProtocolOverride infoRows[] = {{SCE_REPLY_SCENARIO_LIST, cdgsOnSceScenarioList}};
        const ProtocolOverride eventRows[] = {{SCE_EVENT_OPEN, cdgsOnSceEvent2},
                                              {SCE_EVENT_STOP, cdgsOnSceEvent261},
                                              {SCE_EVENT_CLOSE, cdgsOnSceEvent10}};
        // The order matters: returnZero goes on all actions first and the specific rows replace it
        // afterwards. The other way round, the real handlers would be wiped out. The counts 1 and
        // 3 must match the lengths of the row arrays.
        if (protocolAgentOverrideAllActions(i, returnZero) == 0 &&
            protocolAgentOverrideMessageActions(i, 1, infoRows) == 0 &&
            protocolAgentOverrideAllActions(e, returnZero) == 0 &&
            protocolAgentOverrideMessageActions(e, 3, eventRows) == 0)
            return 0;
        return -1;  // released with the tree
    }
    protocolAgentRelease(&scenario);
    return -1;
}

int initSimulationAgents(ProtocolAgentNode* top, ORVACoreDataGeneralService* gs) {
    ProtocolAgentNode simulation{};
    const ProtocolAgentDescriptor d{4, 1, 0, gs, 0};
    if (protocolAgentInit(&simulation, &d) != 0) return -1;
    ProtocolAgentNode event{};
    bool ok = initSimProtoEventAgent(&event, gs) == 0;
    if (ok && protocolAgentAddChild(&simulation, &event) != 0) {
        protocolAgentRelease(&event);
        ok = false;
    }
    if (ok && protocolAgentAddChild(top, &simulation) == 0) {
        // Follows the path 4, then 3, from the top; PROTOCOL_ID_NONE ends the path. Under that
        // node code 27 reaches cdgsOnSimShutdownEvent, and the other codes get returnZero.
        ProtocolAgentNode* e = protocolAgentFindByPath(top, 4, 3, PROTOCOL_ID_NONE);
        const ProtocolOverride rows[] = {{27, cdgsOnSimShutdownEvent}};
        if (protocolAgentOverrideAllActions(e, returnZero) == 0 && protocolAgentOverrideMessageActions(e, 1, rows) == 0)
            return 0;
        return -1;
    }
    protocolAgentRelease(&simulation);
    return -1;
}

// Once the root exists, a failure in any branch releases the root and with it whatever was already
// attached. cdgsCreate therefore must not release the tree again when this returns non-zero, and
// its step count sees to that.
int cdgsInitProtocolAgents(ORVACoreDataGeneralService* gs) {
    const ProtocolAgentDescriptor d{PROTOCOL_ID_NONE, 4, 0, gs, 1};
    if (protocolAgentInit(&gs->topAgent, &d) != 0) return -1;
    ProtocolAgentNode app{};
    int r = initApplicationProtocolAgent(&app, gs);
    if (r == 0 && protocolAgentAddChild(&gs->topAgent, &app) != 0) {
        protocolAgentRelease(&app);
        r = -1;
    }
    if (r == 0) {
        ProtocolAgentNode* a = protocolAgentFindChild(&gs->topAgent, APP_PROTOCOL_ID);
        // Puts cdgsAppActionOverride in front of the application actions at every depth, so that a
        // network request cannot reach one without passing the info desk's rule.
        r = protocolAgentOverrideAllActionsRecursive(a, cdgsAppActionOverride);
    }
    if (r == 0) r = initScenarioAgents(&gs->topAgent, gs);
    if (r == 0) {
        ProtocolAgentNode cs{};
        r = initCoreServiceProtocolAgent(&cs, gs);
        if (r == 0 && protocolAgentAddChild(&gs->topAgent, &cs) != 0) {
            protocolAgentRelease(&cs);
            r = -1;
        }
    }
    if (r == 0) r = initSimulationAgents(&gs->topAgent, gs);
    if (r != 0) protocolAgentRelease(&gs->topAgent);
    return r;
}

// The four thread procedures differ only in the kind they pass on. A result of -1 becomes
// 0xFFFFFFFF as the thread's exit value.
uint32_t receiveThread(void* argument) {
    return static_cast<uint32_t>(cdgsServiceThread(static_cast<ORVACoreDataGeneralService*>(argument), 0));
}
uint32_t housekeepingThread(void* argument) {
    return static_cast<uint32_t>(cdgsServiceThread(static_cast<ORVACoreDataGeneralService*>(argument), 1));
}
uint32_t idleThread2(void* argument) {
    return static_cast<uint32_t>(cdgsServiceThread(static_cast<ORVACoreDataGeneralService*>(argument), 2));
}
uint32_t idleThread3(void* argument) {
    return static_cast<uint32_t>(cdgsServiceThread(static_cast<ORVACoreDataGeneralService*>(argument), 3));
}

int dispatch(ORVACoreDataGeneralService* gs, GeneralServiceMessage* m, int mode) {
    // A tree without an unwrap function is refused here, so a message that comes before the agents
    // exist fails with -1.
    if (gs->topAgent.unwrap == nullptr) return -1;
    return gs->topAgent.unwrap(&gs->topAgent, &m->x.message, mode);
}

}  // namespace

// ---- life ---------------------------------------------------------------------------------

int cdgsCreate(ORVACoreDataGeneralService* gs, const GeneralServiceCreateRecord* record) {
    if (gs == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    gs->nodeAddress = -1;
    gs->nodeId = record->nodeId;
    gs->running = 1;
    // The node id is printed in hexadecimal: 0x12340001 gives "CoreService_12340001".
    // cdgsSetServiceName can replace the name later.
    std::snprintf(gs->name, sizeof gs->name, "CoreService_%X", static_cast<unsigned>(record->nodeId));
    for (ORVAThreadHandle& t : gs->threads) t = ORVAThreadHandle{};
    gs->coreService = record->coreService;
    gs->hooks = record->hooks != nullptr ? *record->hooks : ORVACoreDataGeneralServiceHooks{};
    gs->infoDeskServesChanges = record->infoDeskServesChanges;
    // A period of zero or less selects the default, which keeps the housekeeping thread from
    // running passes back to back.
    gs->housekeepingUs = record->housekeepingUs > 0 ? record->housekeepingUs : CDGS_HOUSEKEEPING_US;
    gs->refusedAnnouncements = 0;
    gs->refusedInfoDeskCommands = 0;
    gs->built = 0;
    // Kind -1 marks an endpoint as free, which recordEndpoint requires, and slot -1 marks it as
    // not connected.
    for (GeneralServiceEndpoint& e : gs->endpoints) e = GeneralServiceEndpoint{-1, -1, -1, -1, 0, 0, 0};

    // Each part is built only when the ones before it were; a failure undoes them in reverse.
    int step = 0;
    {
        std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
        gs->serviceTable.clear();
        gs->components.clear();
        gs->components.reserve(CDGS_MAX_COMPONENTS);  // slots never move
    }
    step = 1;
    gs->agentEventsLock = nullptr;
    bool ok = initORVARecursiveMutex(&gs->agentEventsLock) == 0;
    if (ok) {
        ok = initORVARecordBuffer(&gs->agentEvents, 1024, 0, 128, 0, 8) == 0;
        // The mutex and the record buffer share one step, so a mutex whose buffer failed has to be
        // undone here; the undo code below sees step 1 and leaves both alone.
        if (!ok) destroyORVARecursiveMutex(&gs->agentEventsLock);
    }
    if (ok) step = 2;
    ok = ok && xServiceReplyPoolInit(&gs->replyPool, -1) == 0;
    if (ok) step = 3;
    // Set even when an earlier part failed, so that topAgent never holds leftovers that dispatch
    // could take for a tree.
    gs->topAgent = ProtocolAgentNode{};
    ok = ok && cdgsInitProtocolAgents(gs) == 0;
    if (ok) step = 4;
    const ORVAPhyChannelSettings settings{80032, 40016, 64, 32, 0, ORVA_CHANNEL_BLOCKING, 1000000};
    ok = ok && initORVAPhyChannel(&gs->channel, &settings) == 0;
    if (ok) step = 5;
    ok = ok && cdgsInitInfoLists(gs) == 0;
    if (ok) step = 6;
    // The last part needs no step number, since nothing follows it in this chain that could fail
    // and call for its removal.
    ok = ok && cdgsInitPeerTable(gs, record->peerCapacity) == 0;
    if (!ok) {
        // Step names the last part that was finished. If the channel fails, step is 4: the tree,
        // the reply pool, the record buffer and the mutex are undone, while the channel and the
        // info lists are skipped.
        if (step >= 6) cdgsFreeInfoLists(gs);
        if (step >= 5) releaseORVAPhyChannel(&gs->channel);
        if (step >= 4) protocolAgentRelease(&gs->topAgent);
        if (step >= 3) xServiceReplyPoolFree(&gs->replyPool);
        if (step >= 2) {
            freeORVARecordBuffer(&gs->agentEvents);
            destroyORVARecursiveMutex(&gs->agentEventsLock);
        }
        return -1;
    }
    // Must be set before the endpoints are recorded, because cdgsDestroy returns without freeing
    // anything while built is 0.
    gs->built = 1;
    int r = 0;
    // A group address of 0 means no group. Endpoint 0 then keeps kind -1, so cdgsStart fails and
    // cdgsSendMulticast refuses to send.
    if (record->groupIpv4 != 0) {
        r |= recordEndpoint(gs, 0, {0, 0, -1, -1, record->groupIpv4, record->interfaceIpv4, record->groupPort});
    }
    r |= recordEndpoint(gs, 1, {1, 1, -1, -1, record->infoDeskIpv4, 0, record->infoDeskPort});
    if (r != 0) {
        cdgsDestroy(gs);
        return -1;
    }
    return 0;
}

// Opens the group, then the info desk, and only then starts the threads, since cdgsServiceThread
// returns at once if endpoint 0 has no slot. After a failure, connections and threads that were
// already set up stay recorded in gs, where cdgsStop finds them.
int cdgsStart(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr || !gs->built) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        com_kelmo::csSetFailureCause("the general service was never built");
        return -1;
    }
    com_kelmo::csClearFailureCause();
    gs->running = 1;
    GeneralServiceEndpoint& group = gs->endpoints[0];
    ORVADataXBarContext* x = crossbarOf(gs);
    if (group.kind != 0 || x == nullptr) {
        com_kelmo::csSetFailureCause(x == nullptr ? "the general service has no crossbar"
                                                  : "the general service has no multicast group");
        return -1;
    }
    const std::string groupText = "multicast group " + dottedIpv4(group.ipv4) + " : " + std::to_string(group.port);
    ORVADataXBarAddress handle = -1;
    const ORVADataXBarGroupOptions options{group.ipv4, static_cast<uint16_t>(group.port), group.interfaceIpv4};
    const int32_t slot = openORVADataXBarMulticastGroup(x, &handle, &options);
    if (slot < 0) {
        com_kelmo::csAddFailureContext(groupText + " could not be opened");
        return -1;
    }
    // Recorded before the owner is set, so that cdgsStop can disconnect the slot even if the next
    // call fails.
    group.slot = slot;
    group.handle = handle;
    // The group and the info desk get the same channel as owner, which is why one receive thread
    // serves both.
    const ORVADataXBarConnectionOwner owner{-1, &gs->channel};
    if (setORVADataXBarConnectionOwner(x, slot, &owner) != 0) {
        com_kelmo::csSetFailureCause("the crossbar connection of the " + groupText + " took no owner");
        return -1;
    }

    GeneralServiceEndpoint& desk = gs->endpoints[1];
    ORVADataXBarAddress deskHandle = -1;
    const int32_t deskRecord[4] = {1, 16, static_cast<int32_t>(desk.ipv4), desk.port & 0xFFFF};
    // Cleared again so that the context added for the info desk port is not joined to a cause left
    // from opening the group.
    com_kelmo::csClearFailureCause();
    const int32_t deskSlot = desk.kind == 1 ? openORVADataXBarUDPGroup(x, &deskHandle, deskRecord) : -1;
    if (deskSlot < 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataGeneralServiceSource) << "Port in use (" << desk.port << "). Cannot setup communications.";
        com_kelmo::csAddFailureContext("info desk port " + std::to_string(desk.port) + " (UDP) could not be opened");
        return -1;
    }
    desk.slot = deskSlot;
    desk.handle = deskHandle;
    if (setORVADataXBarConnectionOwner(x, deskSlot, &owner) != 0) {
        com_kelmo::csSetFailureCause("the crossbar connection of info desk port " + std::to_string(desk.port) +
                                     " took no owner");
        return -1;
    }

    // Procedures and names are paired by index, and the index also picks the handle in
    // gs->threads. The last two threads have no work and end straight away.
    const ORVAThreadProc procedures[4] = {receiveThread, housekeepingThread, idleThread2, idleThread3};
    const char* const names[4] = {"gs-group-rx", "gs-house", "gs-idle2", "gs-idle3"};
    int result = 0;
    for (int i = 0; i < 4; ++i) {
        result = startORVANamedThread(&gs->threads[i], procedures[i], gs, names[i]);
        if (result != 0) {
            com_kelmo::csSetFailureCause(std::string("its thread ") + names[i] + " did not start");
            return -1;
        }
    }
    return result;
}

int cdgsStop(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // Has to come before the wake-ups: a thread woken while running is still 1 would go back to
    // waiting and the join below would not return.
    gs->running = 0;
    if (gs->built) wakeORVAPhyChannel(&gs->channel);
    {
        // The housekeeping thread tests running under this lock. Taking it after the change means
        // the thread either sees the new value before it sleeps or is already waiting and gets the
        // notification.
        std::lock_guard<std::mutex> g(gs->sleepLock);
        gs->sleepWake.notify_all();
    }
    for (ORVAThreadHandle& t : gs->threads) {
        // Skips threads that were not started. Handles are reset after joining, so a second
        // cdgsStop, or the one inside cdgsDestroy, does not join them twice.
        if (t == ORVAThreadHandle{}) continue;
        joinORVAThread(t);
        closeORVAThread(t);
        t = ORVAThreadHandle{};
    }
    // The threads are gone: the crossbar may let go of the endpoints' connections now.
    ORVADataXBarContext* x = crossbarOf(gs);
    for (GeneralServiceEndpoint& e : gs->endpoints) {
        if (x != nullptr && e.slot >= 0) {
            setORVADataXBarConnectionOwner(x, e.slot, nullptr);
            disconnectORVADataXBar(x, e.slot);
        }
        // Kind, address and port are kept, so a later cdgsStart can open the same endpoints again.
        e.slot = -1;
        e.handle = -1;
    }
    return 0;
}

int cdgsDestroy(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    if (!gs->built) return -1;
    // The threads use the tables, tree and channel freed below, so they must have ended first.
    cdgsStop(gs);
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> g(gs->tablesLock);
        gs->serviceTable.clear();
        gs->components.clear();
    }
    // Failures are gathered in result and do not stop the teardown; the remaining parts are still
    // freed.
    result |= freeORVARecordBuffer(&gs->agentEvents);
    // Zero and positive results both count as success here.
    result |= destroyORVARecursiveMutex(&gs->agentEventsLock) < 0 ? -1 : 0;
    gs->agentEventsOverflow.clear();
    result |= xServiceReplyPoolFree(&gs->replyPool);
    result |= protocolAgentRelease(&gs->topAgent);
    result |= releaseORVAPhyChannel(&gs->channel);
    result |= cdgsFreeInfoLists(gs);
    result |= cdgsFreePeerTable(gs);
    gs->built = 0;
    return result;
}

int cdgsSetXBarAddress(ORVACoreDataGeneralService* gs, int32_t address) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // The address is -1 until this is called. The next housekeeping pass announces the new value.
    gs->nodeAddress = address;
    return 0;
}

int cdgsSetServiceName(ORVACoreDataGeneralService* gs, const char* name) {
    // A name that does not fit with its terminator is refused instead of cut, so the longest
    // accepted name has CDGS_NAME_SIZE - 1 characters. strnlen also limits how far an unterminated
    // name is read.
    if (gs == nullptr || name == nullptr || strnlen(name, CDGS_NAME_SIZE) >= static_cast<size_t>(CDGS_NAME_SIZE)) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    std::snprintf(gs->name, sizeof gs->name, "%s", name);
    return 0;
}

// ---- messages -----------------------------------------------------------------------------

int cdgsDispatchMessage(ORVACoreDataGeneralService* gs, int mode, XServiceMessage* message) {
    if (gs == nullptr || message == nullptr || message->message.data == nullptr || message->message.length <= 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // Needed on this path only: a message from the network already has its header in wire form,
    // while an in-process caller's does not.
    if (protocolAgentHeaderToNetwork(&gs->topAgent, message->message.data, message->message.length, mode) != 0)
        return -1;
    GeneralServiceMessage m{};
    // The caller's record is copied into the larger type because handlers cast back to
    // GeneralServiceMessage. Given the bare XServiceMessage, they would read origin and source
    // beyond its end.
    m.x = *message;
    m.origin = ORIGIN_IN_PROCESS;
    const int r = dispatch(gs, &m, mode);
    // Handlers worked on the copy, so a replaced buffer, a new length or a changed address must be
    // carried back. A length of 0 tells the caller that there is no answer.
    message->message.data = m.x.message.data;
    message->message.length = m.x.message.length;
    message->address = m.x.address;
    return r;
}

int cdgsReceiveGroupMessage(ORVACoreDataGeneralService* gs, int32_t mode, const uint8_t* data, int32_t length,
                            const ORVASocketAddress* source) {
    if (gs == nullptr || data == nullptr || length <= 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // An oversized message is refused, not cut. The copy below gives handlers a writable buffer of
    // full size, as an answer may be put where a shorter request was.
    if (length > PROTOCOL_MESSAGE_BUFFER_SIZE) return -1;
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    std::memcpy(buffer, data, static_cast<size_t>(length));
    GeneralServiceMessage m{};
    m.x.message = ORVADataXBarMessage{nullptr, buffer, length};
    // The zeroes from the initialisation are not neutral: a 0 in word 5 would make cdgsOnSceEvent2
    // answer into reply slot 0.
    resetXServiceAddress(&m.x.address);
    m.origin = ORIGIN_NETWORK;
    if (source != nullptr) {
        m.hasSource = true;
        m.source = *source;
        // Points at the copy inside m, which lives as long as the dispatch, and not at the
        // caller's variable.
        m.x.message.address = &m.source;
    }
    return dispatch(gs, &m, mode);
}

int cdgsSendMulticast(ORVACoreDataGeneralService* gs, ORVADataXBarMessage* message, int mode) {
    if (gs == nullptr || message == nullptr || message->data == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    const GeneralServiceEndpoint& group = gs->endpoints[0];
    if (group.kind != 0) return -1;
    // The hook takes precedence over the crossbar and needs no open slot, so with it set sending
    // works even before cdgsStart. The group must still have been recorded.
    if (gs->hooks.sendGroup != nullptr) return gs->hooks.sendGroup(gs->coreService, mode, message->data, message->length);
    ORVADataXBarContext* x = crossbarOf(gs);
    if (group.slot < 0 || x == nullptr) return -1;
    return sendORVADataXBarMessage(x, group.slot, mode, message);
}

int cdgsSendInfoDesk(ORVACoreDataGeneralService* gs, ORVADataXBarMessage* message, int elementCode) {
    if (gs == nullptr || message == nullptr || message->data == nullptr || message->length <= 0 || elementCode < 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // Unlike the group, the desk has no hook to send through, so its slot must be open. The
    // receiver is the address held in the message.
    const GeneralServiceEndpoint& desk = gs->endpoints[1];
    ORVADataXBarContext* x = crossbarOf(gs);
    if (desk.kind != 1 || desk.slot < 0 || x == nullptr) return -1;
    return sendORVADataXBarMessage(x, desk.slot, elementCode, message);
}

// Writes one record for each open endpoint: kind, record size, address and port, in the host's own
// byte order. On entry room is the buffer's capacity, on success the bytes used; with both
// endpoints open the result is 2 and room is twice CDGS_ENDPOINT_RECORD_SIZE. On -1 room is
// unchanged, though the buffer may already hold a record.
int32_t cdgsExportEndpoints(ORVACoreDataGeneralService* gs, uint8_t* buffer, int32_t* room) {
    if (gs == nullptr || buffer == nullptr || room == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    if (*room <= 0) return -1;
    int32_t count = 0;
    int32_t used = 0;
    for (const GeneralServiceEndpoint& e : gs->endpoints) {
        // Endpoints that are unrecorded or not connected are left out. After cdgsStop the result
        // is therefore 0 with room set to 0, which is not an error.
        if (e.kind < 0 || e.variant < 0 || e.variant > 1 || e.slot < 0) continue;
        if (*room - used < CDGS_ENDPOINT_RECORD_SIZE) return -1;
        const int32_t words[4] = {e.kind, CDGS_ENDPOINT_RECORD_SIZE, static_cast<int32_t>(e.ipv4), e.port};
        std::memcpy(buffer + used, words, sizeof words);
        used += CDGS_ENDPOINT_RECORD_SIZE;
        ++count;
    }
    *room = used;
    return count;
}

// ---- threads and housekeeping -------------------------------------------------------------

int cdgsServiceThread(ORVACoreDataGeneralService* gs, int32_t kind) {
    if (gs == nullptr) return -1;
    // Without an open group there is nothing to serve, and the thread ends with 0, whatever its
    // kind.
    if (gs->endpoints[0].kind != 0 || gs->endpoints[0].slot < 0) return 0;
    if (kind == 0) {
        ORVADataXBarContext* x = crossbarOf(gs);
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        ORVASocketAddress source{};
        while (gs->running == 1) {
            // Cleared on each round so that a short message is not followed by bytes of the
            // previous one, and the old sender is not taken for the new one.
            std::fill(buffer.begin(), buffer.end(), 0);
            source = ORVASocketAddress{};
            ORVADataXBarMessage m{&source, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
            int32_t connection = -1;
            int32_t code = -1;
            const int n = receiveORVADataXBarChannelMessage(x, &gs->channel, &connection, &code, &m);
            // Failed or empty receives and the wake-up from cdgsStop end up here; the loop
            // condition then decides whether to go on.
            if (n < 1 || gs->running != 1) continue;
            // The family was zeroed above, so AF_INET shows that the receive filled in a sender.
            // Otherwise the message is handled without one and gets no info desk reply.
            const bool known = source.sin_family == AF_INET;
            cdgsReceiveGroupMessage(gs, code, buffer.data(), m.length > 0 ? m.length : n, known ? &source : nullptr);
        }
        return 0;
    }
    if (kind == 1) {
        // Agents' ends are handled as they are queued (their slots free at once); the rest of
        // the housekeeping keeps its period.
        auto nextPass = std::chrono::steady_clock::now();
        while (gs->running == 1) {
            cdgsDrainAgentEvents(gs);
            if (std::chrono::steady_clock::now() >= nextPass) {
                cdgsHousekeeping(gs);
                // Counted from the end of the pass, so slow passes do not pile up: with a period
                // of 1 s and a pass of 200 ms, passes start about 1.2 s apart.
                nextPass = std::chrono::steady_clock::now() + std::chrono::microseconds(gs->housekeepingUs);
            }
            std::unique_lock<std::mutex> g(gs->sleepLock);
            // Wakes early for a stop or for queued agent events. An early wake for events drains
            // them, but housekeeping still waits until nextPass.
            gs->sleepWake.wait_until(g, nextPass, [gs] { return gs->running != 1 || gs->agentEventsDue; });
            // Cleared before the next drain, not after it, so an event flagged while draining
            // makes the following wait return at once.
            gs->agentEventsDue = false;
        }
    }
    return 0;
}

int cdgsHousekeeping(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr || !gs->built) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // One failed step does not skip the others; it only turns the result negative.
    int result = 0;
    ProtocolAgentNode* agent = protocolAgentFindChild(&gs->topAgent, CSPROTO_ID);
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t capacity = sizeof buffer;
    int32_t mode = CSPROTO_MODE_DEFAULT;
    // Read afresh on each pass, so a changed node address goes out with the next announcement.
    const CSProtoPeerSource peer{gs->nodeAddress, gs->nodeId, gs};
    const int32_t length = csProtoEncodePeerAnnouncement(agent, &mode, &peer, buffer, &capacity);
    if (length > 0) {
        ORVADataXBarMessage m{nullptr, buffer, length};
        result |= cdgsSendMulticast(gs, &m, mode) < 0 ? -1 : 0;
    } else {
        // An encoded length of 0 counts as a failure too, since there is nothing to send.
        result = -1;
    }
    result |= cdgsAnnouncePatients(gs) < 0 ? -1 : 0;
    result |= cdgsAnnounceSimulators(gs) < 0 ? -1 : 0;
    result |= cdgsAnnounceScenarios(gs) < 0 ? -1 : 0;
    result |= cdgsAgePeers(gs);
    result |= cdgsAgeRemoteInfo(gs);
    return result;
}

// ---- reply slots --------------------------------------------------------------------------

int32_t cdgsAllocReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t timeoutUs) {
    if (gs == nullptr || requester < 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // The waiting side allocates a slot, waits, reads and releases it; the answering side writes
    // and then signals. In this and the functions below, requester is only checked for being
    // negative, and the slot number alone selects the entry in the pool.
    return xServiceReplySlotAllocate(&gs->replyPool, timeoutUs);
}
int cdgsReleaseReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot) {
    if (gs == nullptr || requester < 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    return xServiceReplySlotRelease(&gs->replyPool, slot);
}
int32_t cdgsReadReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot, XServiceMessage* message) {
    if (gs == nullptr || requester < 0 || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    return xServiceReplySlotRead(&gs->replyPool, slot, message);
}
int32_t cdgsWriteReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot,
                           const XServiceMessage* message) {
    if (gs == nullptr || requester < 0 || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // A negative result means nothing was stored, and the caller should then not signal the slot.
    return xServiceReplySlotWrite(&gs->replyPool, slot, message);
}
int cdgsSignalReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot) {
    if (gs == nullptr || requester < 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    return xServiceReplySlotSignal(&gs->replyPool, slot);
}
int cdgsWaitReplySlot(ORVACoreDataGeneralService* gs, int32_t requester, int32_t slot) {
    if (gs == nullptr || requester < 0) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // Takes no limit of its own; the time-out was given when the slot was allocated.
    return xServiceReplySlotWait(&gs->replyPool, slot);
}

// ---- scenario and simulation engine messages ----------------------------------------------

int cdgsRequestSceScenarioList(ORVACoreDataGeneralService* gs) {
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    // Having no gateway to ask is a normal state and returns 0, so handlers that end with this
    // call do not report an error.
    if (gs->hooks.hasGateway == nullptr || gs->hooks.sendToGateway == nullptr ||
        gs->hooks.hasGateway(gs->coreService, CDGS_GATEWAY_SCENARIO) == 0)
        return 0;
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    int32_t length = sizeof buffer;
    int32_t mode = SCE_CONVERSION_DEFAULT;
    if (encodeSceGetScenarioList(nullptr, &mode, nullptr, buffer, &length) < 0) return -1;
    XServiceMessage m{};
    m.message = ORVADataXBarMessage{nullptr, buffer, length};
    m.address = engineAddress();
    // This only sends the request. The list comes back through the tree to cdgsOnSceScenarioList.
    return gs->hooks.sendToGateway(gs->coreService, CDGS_GATEWAY_SCENARIO, mode, &m);
}

int cdgsOnSceScenarioList(MessageEntry*, void* context, ORVADataXBarMessage* message) {
    auto* gs = static_cast<ORVACoreDataGeneralService*>(context);
    if (gs == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    ORVAArray elements{};
    if (initORVAArray(&elements, 32, 16, SCE_SCENARIO_LIST_ENTRY_SIZE) != 0) return -1;
    SceScenarioListRecord record{0, &elements};
    int r = copySceScenarioList(message, &record);
    // The stored list is replaced only after the whole message was decoded, so a malformed reply
    // leaves the old one in place. The array is freed on both paths, so the callee must not hold
    // on to it.
    if (r == 0) r = cdgsReplaceScenarioList(gs, &elements);
    freeORVAArray(&elements);
    return r;
}

namespace {
// Compares the upper 16 bits only. With node id 0x00120001, reference 0x00120003 belongs to this
// service and 0x00130001 does not.
bool sameCoreService(ORVACoreDataGeneralService* gs, int32_t reference) {
    return (static_cast<uint32_t>(reference) & 0xFFFF0000u) == (static_cast<uint32_t>(gs->nodeId) & 0xFFFF0000u);
}
int onSceReferenceEvent(void* context, ORVADataXBarMessage* message) {
    auto* gs = static_cast<ORVACoreDataGeneralService*>(context);
    if (gs == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    SceScenarioResultRecord record{};
    if (decodeSceEvent10(message, &record) != 0) return -1;
    // A scenario of this service has changed state, so the list is fetched again. For another
    // service's scenario the length is set to 0, which marks the message as having no answer, and
    // 0 is returned.
    if (sameCoreService(gs, record.scenarioRef)) return cdgsRequestSceScenarioList(gs);
    message->length = 0;
    return 0;
}
}  // namespace

int cdgsOnSceEvent10(MessageEntry*, void* context, ORVADataXBarMessage* message) {
    return onSceReferenceEvent(context, message);
}
int cdgsOnSceEvent261(MessageEntry*, void* context, ORVADataXBarMessage* message) {
    return onSceReferenceEvent(context, message);
}

int cdgsOnSceEvent2(MessageEntry*, void* context, ORVADataXBarMessage* message) {
    auto* gs = static_cast<ORVACoreDataGeneralService*>(context);
    if (gs == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    SceScenarioResultRecord record{};
    if (decodeSceEvent2(message, &record) != 0) return -1;
    // A failed open names no scenario (INT_MAX): it is still the answer its requester waits for,
    // and is handed over at once rather than left to the reply slot's time-out.
    const bool failed = record.scenarioRef == SCE_NONE || record.flag != 1;
    // Testing failed first is essential: INT_MAX has the upper half 0x7FFF, which would not match
    // a node id such as 0x00120001, and the failure would be dropped before it reached its
    // requester.
    if (!failed && !sameCoreService(gs, record.scenarioRef)) {
        message->length = 0;
        return 0;
    }
    // Every message reaching the tree is a GeneralServiceMessage: its address block says which
    // reply slot (word 5) of which requester (word 3) waits for this answer.
    auto* m = reinterpret_cast<GeneralServiceMessage*>(message);
    const uint32_t slot = m->x.address.word[5];
    if (slot != kUnset) {
        const auto requester = static_cast<int32_t>(m->x.address.word[3]);
        // The answer is stored before the signal so that the woken requester finds it, and a write
        // that failed wakes nobody.
        if (cdgsWriteReplySlot(gs, requester, static_cast<int32_t>(slot), &m->x) >= 0)
            cdgsSignalReplySlot(gs, requester, static_cast<int32_t>(slot));
    }
    // A failed open added no scenario, so the list is not requested again.
    if (failed) {
        message->length = 0;
        return 0;
    }
    return cdgsRequestSceScenarioList(gs);
}

int cdgsOnSimShutdownEvent(MessageEntry*, void* context, ORVADataXBarMessage*) {
    auto* gs = static_cast<ORVACoreDataGeneralService*>(context);
    if (gs == nullptr || gs->coreService == nullptr || gs->hooks.patientIds == nullptr ||
        gs->hooks.stopPatient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    int32_t ids[256];
    const int32_t n = gs->hooks.patientIds(gs->coreService, ids, 256);
    CSRequestHeader header{};
    header.address = engineAddress();
    header.value = 0;
    // The id buffer holds 256 entries, so the loop stops there even if the hook reports more. A
    // negative count stops no patient.
    for (int32_t i = 0; i < n && i < 256; ++i) gs->hooks.stopPatient(gs->coreService, ids[i], &header);
    CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataGeneralServiceSource) << "System shutting down...";
    return 0;
}

int cdgsAppActionOverride(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* gs = static_cast<ORVACoreDataGeneralService*>(context);
    if (row == nullptr || gs == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataGeneralServiceSource);
        return -1;
    }
    auto* m = reinterpret_cast<GeneralServiceMessage*>(message);
    // In-process messages skip this block and go straight to the row's own action.
    if (m->origin == ORIGIN_NETWORK) {
        // The info desk answers anyone without a connection: by default it only serves the
        // commands that read, and it logs every command it serves with its sender.
        const int32_t category = row->owner != nullptr ? row->owner->id : 0;
        const char* command = appProtoCommandName(category, row->code);
        bool reads = false;
        // The match is exact and case-sensitive. A code without a name leaves reads false and is
        // refused by default.
        for (const char* name : kReadCommands) reads = reads || (command != nullptr && std::strcmp(command, name) == 0);
        const std::string from = m->hasSource ? describe(m->source) : std::string("an unknown sender");
        // Only the value 1 opens the desk to commands that change something; any other setting
        // keeps it to the read commands.
        if (!reads && gs->infoDeskServesChanges != 1) {
            // fetch_add returns the count before this refusal, so only the first one since
            // cdgsCreate is logged as a warning. Later ones are just traced, which keeps a
            // repeating sender from filling the log.
            if (gs->refusedInfoDeskCommands.fetch_add(1) == 0) {
                CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataGeneralServiceSource)
                    << "Info desk refuses " << (command != nullptr ? command : "a message") << " (category "
                    << category << ", code " << row->code << ") from " << from
                    << ": it serves only list and version requests";
            } else {
                CSTRACE(com_kelmo::TRACE_APPPROTO, kCoreDataGeneralServiceSource) << "Info desk refuses code " << row->code << " from "
                                                            << from;
            }
            // An empty message together with -1 means that the sender gets no reply.
            message->length = 0;
            return -1;
        }
        CSLOG(com_kelmo::CSLOG_INFO, kCoreDataGeneralServiceSource) << "Info desk serves " << (command != nullptr ? command : "a message")
                                               << " from " << from;
    }
    if (row->action == nullptr) return 0;
    // The application action receives the core service as its context, while the scenario and
    // simulation handlers receive gs.
    const int r = row->action(row, gs->coreService, message);
    // The action leaves its answer in message and returns the element code to send it with.
    // In-process callers get theirs through the copy back in cdgsDispatchMessage instead. A failed
    // send does not change the result.
    if (r != -1 && message->length > 0 && m->origin == ORIGIN_NETWORK && m->hasSource) {
        ORVADataXBarMessage reply{&m->source, message->data, message->length};
        cdgsSendInfoDesk(gs, &reply, r);
    }
    return r;
}
