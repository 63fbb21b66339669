/*
 * Carries one patient's published values, forced values and sample records from a data agent to a
 * peer core service. A core service agent is given an aggregate protocol tree and an attached
 * agent object; a patient is bound to that object later, and the embedded patient data agent then
 * calls the update function, which encodes the controller's lists and passes them to the agent's
 * send pointer. The order is init, attach, start, stop, release, with attach serialised by its own
 * lock. The forwarding entries repeat the plain calls, and the messaging functions at the end
 * stamp addresses into messages and send ready-made ones.
 */
#include "ORVACorePatientDataService.h"

#include "CSLog.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAAggregateProtocol.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreService.h"
#include "ORVAPatientMirror.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr const char* kCorePatientDataServiceSource = "ORVACorePatientDataService";
// The three messaging functions at the end trace refused arguments under this name and the rest
// use the one above, so a trace shows which group refused the call.
constexpr const char* kMessagingSource = "ORVACSCoreServiceAgent";

// The upper 16 bits of an id name its node: 0x00030007 gives 0x00030000. Masking is done unsigned
// and cast back, so an id with the top bit set keeps it.
int32_t nodeOf(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u); }

}  // namespace

// ---- sample records as a serialising list (messages 23) ------------------------------------

namespace cdmagents {

// The list's context must be the controller that encodeSamples put there; the cast is not checked.
// One entry in sampleRecordLengths stands for one record.
int32_t sampleCount(const AppProtoSerialisingList* list) {
    auto* pdc = static_cast<const PatientDataController*>(list->context);
    return static_cast<int32_t>(pdc->sampleRecordLengths.size());
}

// Total payload of all records together, which lie back to back in one byte vector; sampleWrite
// relies on the same layout.
int64_t sampleBytes(const AppProtoSerialisingList* list) {
    auto* pdc = static_cast<const PatientDataController*>(list->context);
    return static_cast<int64_t>(pdc->sampleRecords.size());
}

int32_t sampleWrite(const AppProtoSerialisingList* list, int32_t index, uint8_t* out, int32_t room) {
    auto* pdc = static_cast<const PatientDataController*>(list->context);
    // The signed index is tested for below zero first, because the cast to size_t would otherwise
    // turn -1 into a huge value.
    if (index < 0 || static_cast<size_t>(index) >= pdc->sampleRecordLengths.size()) return -1;
    int64_t offset = 0;
    // Records have no stored offsets, so the start is the sum of the lengths before it. With
    // lengths 12, 20 and 8, index 2 starts at 32 and ends at 40. Each call sums from the
    // beginning, so the cost grows with the index.
    for (int32_t i = 0; i < index; ++i) offset += pdc->sampleRecordLengths[static_cast<size_t>(i)];
    const int32_t size = pdc->sampleRecordLengths[static_cast<size_t>(index)];
    // Both limits are checked before the copy: the record must fit in the space left in the
    // message, and must end inside the byte vector should lengths and bytes disagree.
    if (size > room || offset + size > static_cast<int64_t>(pdc->sampleRecords.size())) return -1;
    std::memcpy(out, pdc->sampleRecords.data() + offset, static_cast<size_t>(size));
    return size;
}

// Encodes code 8 {patient, mode word, values} into `buffer`; the length or -1.
int32_t encodeValues(ProtocolAgentNode* application, int32_t* mode, int32_t patientId, int32_t word,
                     const std::vector<PublishedValue>& values, uint8_t* buffer) {
    ORVAArray pairs{};
    // One element more than needed is requested, so an empty list still asks for a capacity of 1
    // and not 0.
    if (initORVAArrayOf<AppProtoPair>(&pairs, static_cast<int32_t>(values.size()) + 1, 0) != 0) return -1;
    for (const PublishedValue& v : values) {
        AppProtoPair p{};
        p.word[0] = v.handle;
        // The float's bits are copied, not converted: 1.0f travels as 0x3F800000, where an
        // assignment to an integer word would cut off the fraction.
        std::memcpy(&p.word[1], &v.value, sizeof(float));
        pairs.insert(&pairs, pairs.count, &p);
    }
    const AppProtoPatientValuesSource source{patientId, word, &pairs};
    // The buffer's size is not passed in; callers must supply at least
    // PROTOCOL_MESSAGE_BUFFER_SIZE bytes, since that is the room the encoder is told it has.
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t length = appProtoEncodePatientMessage8(application, mode, &source, buffer, &capacity);
    // The source only points at the pairs, so they can be freed only once the encoder has
    // returned. This is reached for a failed encode as well, whose length is passed on unchanged.
    freeORVAArray(&pairs);
    return length;
}

int32_t encodeSamples(ProtocolAgentNode* application, int32_t* mode, int32_t patientId,
                      const PatientDataController* controller, uint8_t* buffer) {
    // The list's context is not const, hence the cast; the three callbacks turn it back to const
    // and only read the controller.
    const AppProtoSerialisingList list{const_cast<PatientDataController*>(controller), sampleCount, sampleBytes,
                                       sampleWrite};
    const AppProtoSerialisedSource source{patientId, &list};
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    return appProtoEncodePatientMessage23(application, mode, &source, buffer, &capacity);
}

}  // namespace cdmagents

CorePatientDataServiceAgent* getCorePatientDataServiceAgent(CSServiceAgent* agent) {
    // kindData is untyped, and the service type is what tells that it holds this agent. The result
    // is also null for a type 2 agent before its init has finished or after its release.
    if (agent == nullptr || agent->serviceType != 2) return nullptr;
    return static_cast<CorePatientDataServiceAgent*>(agent->kindData);
}

int initCorePatientDataServiceAgentProtocols(CSServiceAgent* base) {
    if (base == nullptr || !base->ready) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    // The plugin's default tree is replaced by the aggregate top with the inter-service subtree.
    protocolAgentRelease(&base->topAgent);
    // The node is reset to its initial state after the release, so the aggregate init does not
    // start from remains of the old tree.
    base->topAgent = ProtocolAgentNode{};
    if (initAggregateProtocolAgent(&base->topAgent, 1, base) != 0) {
        base->ready = false;
        return -1;
    }
    // The subtree is built in a local node and then added under the top. Once the add succeeds it
    // is not released here, as the tree carries it from then on.
    ProtocolAgentNode inter{};
    if (initCoreServiceAgentSubtree(&inter, base) != 0) return -1;
    if (aggregateProtocolAddChild(&base->topAgent, &inter) != 0) {
        if (!protocolAgentHasChild(&base->topAgent, XSERVICE_PROTOCOL_ID)) protocolAgentRelease(&inter);
        return -1;
    }
    return applyCoreServiceAgentOverrides(base);
}

int initCorePatientDataServiceAgent(CSServiceAgent* base, int32_t peerNodeId, int32_t patientId) {
    // A base that already carries an agent is refused, which prevents a second init from replacing
    // the protocol tree in use and losing the first agent.
    if (base == nullptr || base->kindData != nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    if (initCorePatientDataServiceAgentProtocols(base) != 0) return -1;
    auto* agent = new (std::nothrow) CorePatientDataServiceAgent();
    if (agent == nullptr) return -1;
    agent->base = base;
    agent->reserved = -1;
    agent->peerNodeId = peerNodeId;
    // The embedded agent stays empty until a patient is attached.
    agent->patientId = patientId;
    agent->patientAgent.patientId = patientId;
    agent->send = corePatientDataServiceAgentSend;
    agent->receive = corePatientDataServiceAgentReceive;
    // Set last, so a lookup through the base finds either nothing or an agent with its ids and
    // functions filled in. From here the agent is freed by releaseCorePatientDataServiceAgent.
    base->kindData = agent;
    return 0;
}

int initCorePatientDataServiceAgentFull(CSServiceAgent* base, const CorePatientDataServiceAgentInitArgs* init,
                                        ORVACoreService* cs) {
    if (base == nullptr || init == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    if (csServiceAgentInit(base, &init->base, cs) != 0) return -1;
    if (initCorePatientDataServiceAgent(base, init->peerNodeId, init->patientId) != 0) {
        // The base was initialised by this function, so it is also undone here; a caller that gets
        // -1 has nothing to release.
        csServiceAgentRelease(base);
        return -1;
    }
    return 0;
}

int attachCorePatientDataServiceAgentPatient(CorePatientDataServiceAgent* agent,
                                             const PatientDataServiceAgentInitArgs* init) {
    if (agent == nullptr || init == nullptr || init->patient == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    if (init->kind != PDSA_KIND_CORE_SERVICE) return -1;
    std::lock_guard<std::mutex> guard(agent->attachLock);
    const int32_t carried = agent->patientId.load();
    // INT_MAX means that no patient id is set yet, and then any id is accepted. Otherwise the id
    // must match, and this is tested before the next line, so a different patient gives -1 even
    // when one is already attached.
    if (carried != INT_MAX && carried != init->patientId) return -1;
    // 0 tells the caller that the patient was already attached, 1 at the end that this call
    // attached it.
    if (hasPatientDataServiceAgentPatient(&agent->patientAgent)) return 0;
    // A patient of another node makes that node the peer: with home 0x00010000, id 0x00030007 sets
    // the peer to 0x00030000. A patient of the home node leaves the peer given at init.
    if (nodeOf(init->patientId) != init->homeNodeId) agent->peerNodeId = nodeOf(init->patientId);
    agent->patientId = init->patientId;
    // The steps run in this order and stop at the first failure. An init that succeeded is then
    // undone and both ids go back to the carried value, so the agent can be attached again later.
    if (initPatientDataServiceAgent(&agent->patientAgent, init) != 0 ||
        setPatientDataServiceAgentData(&agent->patientAgent, &agent->base->topAgent) != 0 ||
        setPatientDataServiceAgentUpdateFunc(&agent->patientAgent, sendCorePatientDataUpdates) != 0) {
        if (hasPatientDataServiceAgentPatient(&agent->patientAgent)) releasePatientDataServiceAgent(&agent->patientAgent);
        agent->patientId = carried;
        agent->patientAgent.patientId = carried;
        return -1;
    }
    return 1;
}

int startCorePatientDataServiceAgentPatient(CorePatientDataServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    // Starts only the embedded patient agent, for a patient attached when the base is already
    // running; startCorePatientDataServiceAgent starts both.
    return startPatientDataServiceAgent(&agent->patientAgent);
}

int startCorePatientDataServiceAgent(CorePatientDataServiceAgent* agent, void* argument) {
    if (agent == nullptr || agent->base == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    // The base comes up first because the patient agent's updates are sent through it. Stopping
    // goes the other way round.
    if (csServiceAgentStart(agent->base, argument) != 0) return -1;
    return startPatientDataServiceAgent(&agent->patientAgent);
}

int stopCorePatientDataServiceAgent(CorePatientDataServiceAgent* agent) {
    if (agent == nullptr || agent->base == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    int result = stopPatientDataServiceAgent(&agent->patientAgent);
    // The base is stopped even if the patient agent's stop failed; OR-ing the results keeps a
    // failure of either one visible as a non-zero value.
    result |= csServiceAgentStop(agent->base);
    return result;
}

int releaseCorePatientDataServiceAgent(CorePatientDataServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    // The mirror side is told to forget the base before anything is torn down, while the agent
    // behind it is still whole.
    if (agent->base != nullptr) cdmForgetMirrorAgent(agent->base);
    int result = stopPatientDataServiceAgent(&agent->patientAgent);
    if (hasPatientDataServiceAgentPatient(&agent->patientAgent)) {
        result |= releasePatientDataServiceAgent(&agent->patientAgent);
    }
    // The link is cleared before the delete so that later lookups through the base give null and
    // not a freed agent. The base itself is neither stopped nor released here; that stays with its
    // owner.
    if (agent->base != nullptr && agent->base->kindData == agent) agent->base->kindData = nullptr;
    delete agent;
    return result;
}

int setCorePatientDataServiceAgentData(CorePatientDataServiceAgent* agent, void* data) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    return setPatientDataServiceAgentData(&agent->patientAgent, data);
}

int setCorePatientDataServiceAgentUpdateFunc(CorePatientDataServiceAgent* agent, PatientDataServiceAgentUpdate update) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    return setPatientDataServiceAgentUpdateFunc(&agent->patientAgent, update);
}

int32_t getCorePatientDataServiceAgentPatientId(CorePatientDataServiceAgent* agent) {
    // INT_MAX stands both for a null agent and for an agent that has no patient id yet.
    return agent == nullptr ? INT_MAX : agent->patientId.load();
}

PatientDataController* getCoreServiceAgentController(CorePatientDataServiceAgent* agent) {
    return agent == nullptr ? nullptr : getPatientDataServiceAgentController(&agent->patientAgent);
}

ProtocolAgentNode* getCorePatientDataServiceAgentXServiceAgent(CorePatientDataServiceAgent* agent) {
    if (agent == nullptr || agent->base == nullptr) return nullptr;
    return protocolAgentFindChild(&agent->base->topAgent, XSERVICE_PROTOCOL_ID);
}

ORVACoreService* getServiceAgentCoreService(const CSServiceAgent* agent) {
    if (agent == nullptr || agent->service == nullptr) return nullptr;
    return static_cast<ORVACoreService*>(getORVAServiceOwner(agent->service));
}

int corePatientDataServiceAgentSend(CSServiceAgent* agent, int32_t direction, int32_t mode,
                                    ORVADataXBarMessage* message) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    // The default behind the agent's send pointer. Senders here go through the pointer, so
    // replacing it redirects both updates and ready-made messages.
    return csServiceAgentSend(agent, direction, mode, message);
}

int corePatientDataServiceAgentReceive(CSServiceAgent* agent, int32_t direction, int32_t* mode,
                                       ORVADataXBarMessage* message) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    return csServiceAgentReadOutgoing(agent, direction, mode, message);
}

int32_t sendCorePatientDataUpdates(PatientDataServiceAgent* agent, PatientDataController* controller) {
    if (agent == nullptr || controller == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    // Changed or forced values trigger a message; sample records on their own send nothing, they
    // only go along with values.
    if (controller->changed.empty() && controller->forced.empty()) return 0;
    auto* base = static_cast<CSServiceAgent*>(agent->owner);
    CorePatientDataServiceAgent* owner = getCorePatientDataServiceAgent(base);
    if (owner == nullptr || owner->send == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    ProtocolAgentNode* application =
        protocolAgentFindByPath(&base->topAgent, XSERVICE_PROTOCOL_ID, APP_PROTOCOL_ID, PROTOCOL_ID_NONE);
    if (application == nullptr) {
        CS_ARGCHECK_TRACE(kCorePatientDataServiceSource);
        return -1;
    }
    // One buffer serves all the messages of this call, each encoded over the last, so the send
    // function must be done with the bytes when it returns.
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    int32_t mode = APP_ELEMENT_CODE_DEFAULT;
    int32_t length = 0;
    int result = 0;
    // The mirror shows what the patient shows: a forced value (an override, an instructor's held
    // set) goes out as the applications here get it, under mode word 2, the others under word 0.
    const std::vector<PublishedValue>* lists[2] = {&controller->changed, &controller->forced};
    const int32_t words[2] = {0, 2};
    for (int i = 0; i < 2; ++i) {
        if (lists[i]->empty()) continue;
        // The encoder takes the mode by pointer and may change it, so it is set back to the
        // default before each message.
        mode = APP_ELEMENT_CODE_DEFAULT;
        length = cdmagents::encodeValues(application, &mode, controller->patientId, words[i], *lists[i], buffer.data());
        if (length <= 0) {
            // A failed list is recorded and the loop goes on, so forced values are still tried
            // when the changed ones could not be encoded.
            result = -1;
            continue;
        }
        ORVADataXBarMessage m{nullptr, buffer.data(), length};
        if (owner->send(base, 1, mode, &m) < 0) result = -1;
    }
    // Samples follow the values and do not affect the result: a return of 0 speaks for the value
    // messages only.
    if (!controller->sampleRecordLengths.empty()) {
        mode = APP_ELEMENT_CODE_DEFAULT;
        length = cdmagents::encodeSamples(application, &mode, controller->patientId, controller, buffer.data());
        if (length > 0) {
            ORVADataXBarMessage s{nullptr, buffer.data(), length};
            owner->send(base, 1, mode, &s);
        }
    }
    return result;
}

// ---- forwarding entries -------------------------------------------------------------------

int initPatientDataServiceAgent_fwd(PatientDataServiceAgent* agent, const PatientDataServiceAgentInitArgs* init) {
    // The entries in this group pass arguments and results through unchanged, with no checks of
    // their own, so any change in behaviour belongs in the functions they call.
    return initPatientDataServiceAgent(agent, init);
}
PatientDataController* getPatientDataServiceAgentController_fwd(PatientDataServiceAgent* agent) {
    return getPatientDataServiceAgentController(agent);
}
int setPatientDataServiceAgentData_fwd(PatientDataServiceAgent* agent, void* data) {
    return setPatientDataServiceAgentData(agent, data);
}
int initCorePatientDataServiceAgent_fwd(CSServiceAgent* base, int32_t peerNodeId, int32_t patientId) {
    return initCorePatientDataServiceAgent(base, peerNodeId, patientId);
}
int releaseCorePatientDataServiceAgent_fwd(CorePatientDataServiceAgent* agent) {
    return releaseCorePatientDataServiceAgent(agent);
}
int startCorePatientDataServiceAgent_fwd(CorePatientDataServiceAgent* agent, void* argument) {
    return startCorePatientDataServiceAgent(agent, argument);
}
int stopCorePatientDataServiceAgent_fwd(CorePatientDataServiceAgent* agent) {
    return stopCorePatientDataServiceAgent(agent);
}
int32_t getCorePatientDataServiceAgentPatientId_fwd(CorePatientDataServiceAgent* agent) {
    return getCorePatientDataServiceAgentPatientId(agent);
}

// ---- messaging ----------------------------------------------------------------------------

int setCSCoreServiceAgentReplyAddress(CSServiceAgent* agent, ORVADataXBarMessage* message) {
    if (agent == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kMessagingSource);
        return -1;
    }
    // The message must be the leading part of a real XServiceMessage, since the address written
    // lies outside the plain bar message. Only word 4 of that address changes; the bytes in data
    // are not touched.
    reinterpret_cast<XServiceMessage*>(message)->address.word[4] =
        static_cast<uint32_t>(csServiceAgentGetAddress(agent));
    return 0;
}

int setCSCoreServiceAgentMessageSource(CSServiceAgent* agent, int32_t mode, ORVADataXBarMessage* message,
                                       const AddressBlock* address) {
    if (agent == nullptr || message == nullptr || message->data == nullptr || mode < 0) {
        CS_ARGCHECK_TRACE(kMessagingSource);
        return -1;
    }
    ProtocolAgentNode* inter = getCorePatientDataServiceAgentXServiceAgent(getCorePatientDataServiceAgent(agent));
    if (inter == nullptr) {
        CS_ARGCHECK_TRACE(kMessagingSource);
        return -1;
    }
    if (message->length < XSERVICE_HEADER_SIZE) return -1;
    // The header is worked on in a local copy, so each early return below leaves the caller's
    // message as it was.
    uint8_t header[XSERVICE_HEADER_SIZE];
    std::memcpy(header, message->data, sizeof header);
    if (xServiceHeaderToHost(header, mode) != 0) return -1;
    AddressBlock block{};
    // A given address is written into the header and used as the starting point; without one the
    // header's own address is read. Either way only word 1 is then replaced by this agent's
    // address, and the other words are kept.
    if (address != nullptr) {
        if (setXServiceMessageAddress(inter, header, address) != 0) return -1;
        block = *address;
    } else if (getXServiceMessageAddress(inter, header, &block) != 0) {
        return -1;
    }
    block.word[1] = static_cast<uint32_t>(csServiceAgentGetAddress(agent));
    const int result = setXServiceMessageAddress(inter, header, &block);
    // The same mode is used as for the conversion to host order, so the header returns to the
    // layout it arrived in before it is copied back.
    if (xServiceHeaderToNetwork(header, mode) != 0) return -1;
    std::memcpy(message->data, header, sizeof header);
    return result;
}

int sendCSCoreServiceAgentMessage(CSServiceAgent* agent, int32_t mode, ORVADataXBarMessage* message) {
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    if (core == nullptr || core->send == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kMessagingSource);
        return -1;
    }
    // An empty message counts as handled: nothing is sent and the result is 0, not an error.
    if (message->length < 1) return 0;
    // The send function gets its own copy of the descriptor, so changes to its pointer or length
    // do not reach the caller; the data bytes are still shared.
    ORVADataXBarMessage copy = *message;
    return core->send(agent, 1, mode, &copy);
}
