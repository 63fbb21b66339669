/*
 * Keeps the patient agents of one application session and moves messages between that session and
 * the engines. Patient agents sit in a fixed table of shared references behind a recursive mutex:
 * adding builds and stores one under the lock, while stop, drop and release take references under
 * it and stop the workers after letting it go. A started patient agent pushes its controller's
 * changes through the session's send hook. Engine messages take another path, chosen by their
 * first byte: forward hands one to a gateway, and dispatch gives an event to its receivers before
 * relaying the message to its target agent.
 */
#include "ORVACSAppServiceAgent.h"

#include "CSLog.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreService.h"
#include "ORVAPatientMirror.h"
#include "ScenarioProtocol.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace cdmagents {
int32_t encodeValues(ProtocolAgentNode* application, int32_t* mode, int32_t patientId, int32_t word,
                     const std::vector<PublishedValue>& values, uint8_t* buffer);
int32_t encodeSamples(ProtocolAgentNode* application, int32_t* mode, int32_t patientId,
                      const PatientDataController* controller, uint8_t* buffer);
}  // namespace cdmagents

namespace {

constexpr const char* kCSAppServiceAgentSource = "ORVACSAppServiceAgent";
constexpr const char* kEngineSource = "ORVACSEngProtoAction";

// The upper 16 bits of an id name its node: 0x00020005 gives 0x00020000. Attach compares this with
// the data manager's idBase to tell local patients from those of another core service.
int32_t nodeOf(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u); }
int nullHook() { return 0; }

// The last reference releases the agent: its worker was stopped when it left the table.
void releasePatientAgent(PatientDataServiceAgent* agent) {
    stopPatientDataServiceAgent(agent);
    // An agent whose patientId is INT_MAX skips the release step and is only stopped and deleted.
    if (agent->patientId != INT_MAX) releasePatientDataServiceAgent(agent);
    delete agent;
}

}  // namespace

// Checks the service type before the cast, because kindData is untyped and holds this structure
// only for type 3. The result is also null for a type 3 agent whose kind part is not set up yet or
// already released.
CSAppServiceAgent* getCSAppServiceAgent(CSServiceAgent* agent) {
    if (agent == nullptr || agent->serviceType != 3) return nullptr;
    return static_cast<CSAppServiceAgent*>(agent->kindData);
}

int initCSAppServiceAgent(CSServiceAgent* base) {
    // A base that already has a kind part is refused, so a second call cannot replace and leak the
    // first one.
    if (base == nullptr || base->kindData != nullptr || !base->ready) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    // The protocol tree comes first: kindData is assigned only once everything has succeeded, so a
    // failure leaves it null.
    if (initCSAppServiceAgentProtocols(&base->topAgent, base) != 0) return -1;
    auto* agent = new (std::nothrow) CSAppServiceAgent();
    if (agent == nullptr) return -1;
    agent->base = base;
    agent->nullHook = nullHook;
    agent->send = csAppServiceAgentSend;
    agent->receive = csAppServiceAgentReceive;
    base->kindData = agent;
    return 0;
}

int initCSAppServiceAgentFull(CSServiceAgent* base, const CSServiceAgentInit* init, ORVACoreService* cs) {
    if (base == nullptr || init == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    if (csServiceAgentInit(base, init, cs) != 0) return -1;
    if (initCSAppServiceAgent(base) != 0) {
        // csServiceAgentInit has succeeded by now, so its work must be undone here; the caller
        // gets a base that is not initialised.
        csServiceAgentRelease(base);
        return -1;
    }
    return 0;
}

int startCSAppServiceAgent(CSAppServiceAgent* agent, void* argument) {
    if (agent == nullptr || agent->base == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    return csServiceAgentStart(agent->base, argument);
}

int stopCSAppServiceAgent(CSAppServiceAgent* agent) {
    if (agent == nullptr || agent->base == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    // Shared references are copied under the lock and the stops run after it is released, so a
    // worker being joined cannot block on the table. The agents stay in their slots; only release
    // and drop remove them.
    std::vector<std::shared_ptr<PatientDataServiceAgent>> agents;
    {
        std::lock_guard<std::recursive_mutex> guard(agent->tableMutex);
        for (auto& slot : agent->slots)
            if (slot.agent) agents.push_back(slot.agent);
    }
    int result = 0;
    // OR keeps a failure: once one stop returns -1 the result stays -1, yet the remaining agents
    // are still stopped.
    for (auto& a : agents) result |= stopPatientDataServiceAgent(a.get());
    result |= csServiceAgentStop(agent->base);
    return result;
}

int releaseCSAppServiceAgent(CSAppServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    std::vector<std::shared_ptr<PatientDataServiceAgent>> agents;
    {
        std::lock_guard<std::recursive_mutex> guard(agent->tableMutex);
        for (auto& slot : agent->slots) {
            // Moving the reference out and resetting the slot empties the table in one locked
            // pass, so later look-ups find nothing while the agents are being stopped below.
            if (slot.agent) agents.push_back(std::move(slot.agent));
            slot = CSAppServiceAgent::Slot{};
        }
    }
    int result = 0;
    ORVACoreService* cs = agent->base != nullptr ? agent->base->coreService : nullptr;
    for (auto& a : agents) {
        // The worker stops before the mirror is told that this subscriber and controller left, so
        // it is no longer running when they are taken off.
        result |= stopPatientDataServiceAgent(a.get());
        // An application that ends while it subscribes a mirrored patient leaves it as its
        // unsubscribe would (nothing happens for a patient of ours).
        if (cs != nullptr && a->patientId != INT_MAX) {
            cdmMirrorSubscriberLeft(cs, a->patientId, a.get());
            cdmMirrorControllerLeft(cs, a->patientId, a.get(), nullptr, 0);
        }
    }
    // Drops this function's references while the kind part and its base still exist. An agent that
    // a request still holds lives on until that request lets go.
    agents.clear();
    // The pointer is cleared only if it still refers to this agent, so a kind part installed by
    // someone else is left alone.
    if (agent->base != nullptr && agent->base->kindData == agent) agent->base->kindData = nullptr;
    delete agent;
    return result;
}

// Matches on patientId alone; the key's other two fields are not looked at. The reference is
// copied under the lock, so the agent stays valid for the caller even if it is dropped straight
// afterwards.
std::shared_ptr<PatientDataServiceAgent> findCSAppServiceAgentPatientAgent(CSAppServiceAgent* agent,
                                                                           const CSAppServiceAgentPatientKey* key) {
    if (agent == nullptr || key == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(agent->tableMutex);
    for (auto& slot : agent->slots)
        if (slot.agent && slot.patientId == key->patientId) return slot.agent;
    return nullptr;
}

int32_t countCSAppServiceAgentPatientAgents(CSAppServiceAgent* agent) {
    if (agent == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> guard(agent->tableMutex);
    int32_t n = 0;
    for (auto& slot : agent->slots) n += slot.agent ? 1 : 0;
    return n;
}

// Holds the table lock from the duplicate check until the slot is filled, so two requests for the
// same patient cannot both add an agent. The caller's init structure is changed: its slotIndex
// receives the chosen slot.
int addCSAppServiceAgentPatientAgent(CSAppServiceAgent* agent, PatientDataServiceAgentInitArgs* init) {
    if (agent == nullptr || init == nullptr || agent->base == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    std::shared_ptr<PatientDataServiceAgent> added;
    {
        std::lock_guard<std::recursive_mutex> guard(agent->tableMutex);
        int32_t free = -1;
        for (int32_t i = 0; i < CS_APP_AGENT_MAX_PATIENTS; ++i) {
            const auto& slot = agent->slots[static_cast<size_t>(i)];
            if (slot.agent && slot.patientId == init->patientId) return -1;  // keys compare by patient
            // Remembers the first free slot but keeps scanning, since the patient may sit further
            // on: with slot 0 free and the patient in slot 5, the call must still return -1.
            if (!slot.agent && free < 0) free = i;
        }
        if (free < 0) return -1;
        init->slotIndex = free;
        auto* raw = new (std::nothrow) PatientDataServiceAgent();
        if (raw == nullptr) return -1;
        // Nothing has been set up if this fails, so the object is deleted directly instead of
        // going through releasePatientAgent.
        if (initPatientDataServiceAgent(raw, init) != 0) {
            delete raw;
            return -1;
        }
        // From here the shared pointer owns the agent, and its deleter stops, releases and deletes
        // it. The early return below therefore needs no clean-up of its own.
        std::shared_ptr<PatientDataServiceAgent> shared(raw, releasePatientAgent);
        if (setPatientDataServiceAgentData(raw, &agent->base->topAgent) != 0 ||
            setPatientDataServiceAgentUpdateFunc(raw, sendAppPatientDataUpdates) != 0) {
            return -1;
        }
        auto& slot = agent->slots[static_cast<size_t>(free)];
        slot.patientId = init->patientId;
        slot.patientSlot = init->patientSlot;
        slot.agent = shared;
        added = shared;
    }
    // Started outside the lock, with the local reference keeping the agent alive even if another
    // thread drops it from the table meanwhile.
    return startPatientDataServiceAgent(added.get());
}

// Resolves the id to a patient of this data manager, first joining a mirror when the id belongs to
// another node, then fills the init arguments from the patient's own info and leaves the table
// work to the add function.
int attachCSAppServiceAgentPatient(CSAppServiceAgent* agent, int32_t patientId) {
    if (agent == nullptr || agent->base == nullptr || patientId == INT_MAX || patientId < 0) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    ORVACoreService* cs = getServiceAgentCoreService(agent->base);
    // Falls back to the pointer stored in the base when the accessor yields no core service.
    if (cs == nullptr) cs = agent->base->coreService;
    auto* cdm = static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
    if (cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    // Another core service's patient is mirrored, or its mirror joined once it is open: one
    // being opened by another application's request is waited for.
    if (nodeOf(patientId) != cdm->idBase && cdmCreateRemotePatient(cdm, patientId) != patientId) return -1;
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, patientId);
    // A patient that is already ending gets no new agent, even though it can still be found.
    if (patient == nullptr || cdmPatientEnding(cdm, patientId)) return -1;
    PatientInfo info{};
    cmpGetPatientInfo(patient, &info);
    PatientDataServiceAgentInitArgs init{};
    init.homeNodeId = cdm->idBase;
    // Only a placeholder: the add function overwrites it with the free slot it finds.
    init.slotIndex = 0;
    init.kind = PDSA_KIND_APPLICATION;
    init.patientSlot = info.slot;
    init.patientId = info.id;
    init.patient = patient;
    init.wantChannel = 0;
    init.owner = agent->base;
    return addCSAppServiceAgentPatientAgent(agent, &init);
}

// Takes the agent out of the table first, so no new request can find it, and then stops it. A
// patient without an agent gives 0, so dropping twice is no error.
int dropCSAppServiceAgentPatientAgent(CSAppServiceAgent* agent, const CSAppServiceAgentPatientKey* key) {
    if (agent == nullptr || key == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    std::shared_ptr<PatientDataServiceAgent> gone;
    {
        std::lock_guard<std::recursive_mutex> guard(agent->tableMutex);
        for (auto& slot : agent->slots) {
            if (slot.agent && slot.patientId == key->patientId) {
                gone = std::move(slot.agent);
                slot = CSAppServiceAgent::Slot{};
                break;
            }
        }
    }
    if (!gone) return 0;
    // The worker is joined here; the release follows with the last reference.
    return stopPatientDataServiceAgent(gone.get());
}

int setCSAppServiceAgentMessageAddress(CSServiceAgent* agent, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    // The cast relies on the message being the first part of an XServiceMessage; a bare
    // ORVADataXBarMessage here would have the address written past its end.
    auto* x = reinterpret_cast<XServiceMessage*>(message);
    resetXServiceAddress(&x->address);
    const uint32_t address = static_cast<uint32_t>(csServiceAgentGetAddress(agent));
    x->address.word[0] = address;
    x->address.word[3] = address;
    return 0;
}

int sendCSAppServiceAgentMessage(CSServiceAgent* agent, int32_t mode, ORVADataXBarMessage* message) {
    CSAppServiceAgent* app = getCSAppServiceAgent(agent);
    if (app == nullptr || app->send == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    // An empty message counts as sent: nothing goes out and the result is 0.
    if (message->length < 1) return 0;
    // The hook gets its own copy of the descriptor, so a length it changes does not reach the
    // caller. The data bytes are still shared.
    ORVADataXBarMessage copy = *message;
    return app->send(agent, 1, mode, &copy);
}

int csAppServiceAgentSend(CSServiceAgent* agent, int32_t direction, int32_t mode, ORVADataXBarMessage* message) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    return csServiceAgentSend(agent, direction, mode, message);
}

int csAppServiceAgentReceive(CSServiceAgent* agent, int32_t direction, int32_t* mode, ORVADataXBarMessage* message) {
    if (agent == nullptr || getCSAppServiceAgent(agent) == nullptr || getCSAppServiceAgent(agent)->send == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    return csServiceAgentReadOutgoing(agent, direction, mode, message);
}

// Sends up to three messages for one controller: changed values, forced values and sample records.
// An empty list sends nothing. One buffer serves them all, as each is encoded and sent before the
// next is written.
int32_t sendAppPatientDataUpdates(PatientDataServiceAgent* agent, PatientDataController* controller) {
    if (agent == nullptr || controller == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    auto* base = static_cast<CSServiceAgent*>(agent->owner);
    CSAppServiceAgent* owner = getCSAppServiceAgent(base);
    if (owner == nullptr || owner->send == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppServiceAgentSource);
        return -1;
    }
    ProtocolAgentNode* application = protocolAgentFindChild(&base->topAgent, APP_PROTOCOL_ID);
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    int result = 0;
    const std::vector<PublishedValue>* lists[2] = {&controller->changed, &controller->forced};
    // Paired by index with the lists above: 0 goes with the changed values, 2 with the forced
    // ones.
    const int32_t words[2] = {0, 2};
    for (int i = 0; i < 2; ++i) {
        if (lists[i]->empty()) continue;
        // Set afresh for each message because the encoder receives it by pointer and may alter it.
        int32_t mode = APP_ELEMENT_CODE_DEFAULT;
        const int32_t length =
            cdmagents::encodeValues(application, &mode, controller->patientId, words[i], *lists[i], buffer.data());
        if (length <= 0) {
            result = -1;
            continue;
        }
        ORVADataXBarMessage m{nullptr, buffer.data(), length};
        result = owner->send(base, 1, mode, &m) < 0 ? -1 : 0;
    }
    if (!controller->sampleRecordLengths.empty()) {
        int32_t mode = APP_ELEMENT_CODE_DEFAULT;
        const int32_t length =
            cdmagents::encodeSamples(application, &mode, controller->patientId, controller, buffer.data());
        ORVADataXBarMessage m{nullptr, buffer.data(), length};
        if (length <= 0 || owner->send(base, 1, mode, &m) < 0) result = -1;
    }
    return result;
}

// ---- engine protocol action ---------------------------------------------------------------

int csEngProtoActionForward(ORVACoreService* cs, XServiceMessage* message, int32_t mode) {
    if (cs == nullptr || message == nullptr || message->message.data == nullptr || mode < 0) {
        CS_ARGCHECK_TRACE(kEngineSource);
        return -1;
    }
    // Must come before the gateway look-up, which reads byte 0 of the data.
    if (message->message.length < 1) return -1;
    CoreServiceGateway* gateway = coreServiceFindGatewayByProtocol(cs, message->message.data[0]);
    if (gateway == nullptr) {
        CS_ARGCHECK_TRACE(kEngineSource);
        return -1;
    }
    const int result = csGatewaySend(gateway, 0, mode, message);
    // The message is marked as used up whether or not the send succeeded; the return value alone
    // tells the two apart.
    message->message.length = 0;
    return result;
}

namespace {
// The scenario engine's Load event carries the new scenario's reference as a fourth word, from
// which the log engine registers the scenario under its patient. Applications get the event as
// the scenario protocol has it, three words {tag, patient, loaded}: the length that they are
// sent (the header's length word is set to it), or `length` for any other message. `d` is the
// message in host order: {protocol, class, 0x7FFF, length}, {0, 127, code}, payload.
int32_t applicationLengthOf(uint8_t* d, int32_t length) {
    constexpr int32_t kHead = PROTOCOL_HEADER_SIZE + PROTOCOL_SUBHEADER_SIZE;
    // The exact length is part of the test, so an event already cut to three words no longer
    // matches and cannot be shortened twice.
    if (length != kHead + SCE_LOAD_EVENT_SIZE || d[0] != SCE_PROTOCOL_ID || d[1] != SCE_CLASS_EVENT) return length;
    uint16_t code = 0;
    // Copied bytewise because the code sits at an offset in a byte buffer, where a direct 16-bit
    // read could be misaligned.
    std::memcpy(&code, d + PROTOCOL_HEADER_SIZE + 2, sizeof code);
    if (code != SCE_EVENT_LOAD) return length;
    // Drops the last payload word: an 8-byte header, 4-byte subheader and four words make 28
    // bytes, which become 24. The word's bytes stay in the buffer beyond the new length.
    const int32_t trimmed = length - 4;
    std::memcpy(d + 4, &trimmed, sizeof trimmed);
    return trimmed;
}

// True when the agent at `address` is among the subscribers the event centre hands an engine's
// event of {protocol, category} to (that key, or every event).
bool subscribedToEvent(EventDistributionCenter* centre, int32_t address, uint8_t protocol, uint8_t category) {
    if (centre == nullptr || address < 0) return false;
    EventKey wildcard{};
    EventKey any{};
    // Looks under two keys, the wildcard and the exact protocol and category, since a subscriber
    // may be listed under either. A key without subscribers is skipped.
    for (const EventKey* key : {edcInitWildcardKey(&wildcard), edcInitEventKey(&any, protocol, category)}) {
        auto subscribers = edcSubscribers(centre, key);
        if (subscribers == nullptr) continue;
        for (const AddressBlock& s : *subscribers)
            if (static_cast<int32_t>(s.word[0]) == address) return true;
    }
    return false;
}

}  // namespace

int csEngProtoCopyEventToLog(ORVACoreService* cs, const XServiceMessage* message) {
    // The upper bound matters as much as the lower one: the copy below is brought to exactly
    // PROTOCOL_MESSAGE_BUFFER_SIZE, so a longer message would be cut.
    if (cs == nullptr || message == nullptr || message->message.data == nullptr ||
        message->message.length < PROTOCOL_HEADER_SIZE || message->message.length > PROTOCOL_MESSAGE_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kEngineSource);
        return -1;
    }
    const uint8_t* d = message->message.data;
    // The simulation engine's events on this path are its own notices (a shutdown), not logged.
    if (d[0] != SCE_PROTOCOL_ID) return 0;
    CoreServiceGateway* gateway = coreServiceFindGatewayByProtocol(cs, d[0]);
    CoreServiceGateway* log = coreServiceGetLogGateway(cs);
    if (gateway == nullptr || log == nullptr || gateway == log) return 0;
    const uint8_t second = csGatewayGetSubProtocolId(gateway);
    // 255 and PROTOCOL_ID_NONE mean the gateway has no event class to compare with, so they must
    // be ruled out before the match with byte 1.
    if (second == 255 || second == PROTOCOL_ID_NONE || second != d[1]) return 0;
    // The log gateway works on a private buffer, padded with zeros to full size, so nothing it
    // does there touches the caller's bytes.
    std::vector<uint8_t> copy(d, d + message->message.length);
    copy.resize(PROTOCOL_MESSAGE_BUFFER_SIZE);
    XServiceMessage x = *message;
    x.message.data = copy.data();
    x.message.length = message->message.length;
    // A failed send gives 0 like a message that is not logged; -1 is kept for bad arguments.
    return csGatewaySend(log, 0, 0, &x) >= 0 ? 1 : 0;
}

// Handles one message in two stages. An event is first copied to the log, the general service and
// the event centre; then any message, event or not, is relayed to one target agent unless it has
// none or that agent already had the event. Past the argument and target checks, each path leaves
// the length at 0.
int csEngProtoActionDispatch(ORVACoreService* cs, XServiceMessage* message, int32_t mode) {
    if (cs == nullptr || message == nullptr || message->message.data == nullptr || mode < 0 ||
        message->message.length < PROTOCOL_HEADER_SIZE) {
        CS_ARGCHECK_TRACE(kEngineSource);
        return -1;
    }
    uint8_t* d = message->message.data;
    CoreServiceGateway* gateway = coreServiceFindGatewayByProtocol(cs, d[0]);
    if (gateway == nullptr) {
        CS_ARGCHECK_TRACE(kEngineSource);
        return -1;
    }
    if (mode != 0) return -1;
    const uint8_t second = csGatewayGetSubProtocolId(gateway);
    if (second == 255) return -1;
    const bool event = second != PROTOCOL_ID_NONE && second == d[1];
    // Read before the selection below, which gets the address by pointer. When set, this word
    // overrides the selected target.
    const uint32_t remembered = message->address.word[1];
    int32_t target = selectXServiceAddressId(&message->address, 1);
    if (target == -1) return -1;

    int result = 0;
    if (event) {
        // Each receiver works on an unchanged copy of the message.
        int32_t length = message->message.length;
        std::vector<uint8_t> copy(PROTOCOL_MESSAGE_BUFFER_SIZE);
        // Captures length by reference, so a later change to it shapes the copies made afterwards.
        // Refilling the buffer each time also undoes whatever the previous receiver did to it.
        auto fresh = [&](XServiceMessage* out) {
            std::memcpy(copy.data(), d, static_cast<size_t>(length));
            *out = *message;
            out->message.data = copy.data();
            out->message.length = length;
        };
        XServiceMessage x{};
        CoreServiceGateway* log = coreServiceGetLogGateway(cs);
        if (log != nullptr) {
            fresh(&x);
            csGatewaySend(log, 0, 0, &x);
        }
        fresh(&x);
        result = cdgsDispatchMessage(coreServiceGetGeneralService(cs), 0, &x);
        // Must follow the log and general service copies: those carry the scenario Load event with
        // its fourth word, while subscribers and the relayed message get three.
        length = applicationLengthOf(d, length);
        message->message.length = length;
        EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
        if (centre != nullptr && centre->handler != nullptr) {
            fresh(&x);
            // Only protocol and class identify the event here; the other three key fields are
            // filled with INT_MAX.
            const EventKey key{INT_MAX, INT_MAX, INT_MAX, d[0], d[1]};
            centre->handler(centre, message, &key, &x);
        }
    }
    if (remembered == XSERVICE_ADDRESS_UNSET) {
        // With no remembered address, a target equal to the gateway's own registration means there
        // is no agent to relay to, so the message ends here with the general service's result, or
        // 0 if it was no event.
        if (target == csGatewayGetRegistrationId(gateway)) {
            message->message.length = 0;
            return result;
        }
    } else {
        target = static_cast<int32_t>(remembered);
    }
    // An event's addressee that subscribed the event as well had it from the event centre above:
    // it gets each event once.
    if (event && subscribedToEvent(coreServiceGetEventDistributionCenter(cs), target, d[0], d[1])) {
        message->message.length = 0;
        return result;
    }
    // The one conversion of this message's headers on its way to the agent: the relay below
    // sends them as they are.
    if (protocolAgentHeaderToNetwork(nullptr, d, message->message.length, 0) != 0) {
        static std::atomic<int64_t> refused{0};
        // Atomic because the counter is shared by all calls; only the one that sees 0 writes the
        // log line.
        if (refused.fetch_add(1) == 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kEngineSource)
                << "Dropped an engine message to agent " << com_kelmo::csHexId(static_cast<uint32_t>(target))
                << ": its protocol headers cannot be turned to network order (later drops are not logged)";
        }
        message->message.length = 0;
        return -1;
    }
    // Replaces the general service's result: for a relayed message the caller learns only whether
    // the relay worked.
    result = cdgsRelayMessage(coreServiceGetGeneralService(cs), target, 0, message) == 0 ? 0 : -1;
    message->message.length = 0;
    return result;
}
