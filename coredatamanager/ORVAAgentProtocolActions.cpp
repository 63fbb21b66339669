#include "ORVAAgentProtocolActions.h"

#include "CSLog.h"
#include "ORVAAggregateProtocol.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceActions.h"
#include "ORVACoreServicePlugins.h"
#include "ORVAPatientMirror.h"
#include "ORVARequestRefusals.h"
#include "PatientPhysiology.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr const char* kAppSource = "ORVACSAppServiceAppProtoAction";
constexpr const char* kCoreSource = "ORVACSCoreServiceAppProtoAction";
constexpr const char* kPdcSource = "ORVAPDCAppProtoAction";

// The patient commands (category 2) that only the patient's own core service carries out, each
// answered by an event: of another core service's id (mirrored here or not) the requester alone
// gets that event with success 0 at once, and the refusal line says why.
struct OwnerOnlyCommand {
    int32_t code;    // the request's code
    int32_t length;  // its body's length: {patient, a word}
    const char* doneBy;  // what only the owner does, after "only its own core service "
    int32_t event;   // the event that answers it
};
constexpr int32_t kSimulatorAttachCode = 16;  // attach or detach a simulator (category 1): {ref, patient, flag, name[128]}
constexpr OwnerOnlyCommand kOwnerOnlyCommands[] = {
    {14, 4, "stops it", 276},        // stop_patient
    {24, 8, "resets it", 277},       // reset_patient {patient, flags}
    {4, 8, "sets its speed", 279},   // speed_patient {patient, speed}
    {16, 8, "rewinds it", 281},      // rewind_patient {patient, bookmark}
    {5, 8, "pauses it", 275},        // pause_patient {patient, 1 pause | 0 resume}
};
constexpr int32_t kPauseCode = 5;

int32_t nodeOf(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u); }

XServiceMessage* asX(ORVADataXBarMessage* message) { return reinterpret_cast<XServiceMessage*>(message); }

CSRequestHeader headerOf(const ORVADataXBarMessage* message) {
    const auto* x = reinterpret_cast<const XServiceMessage*>(message);
    return CSRequestHeader{x->address, x->value};
}

int32_t loadWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The reason said for a request whose action failed without a cause seen beforehand.
std::string refusalReasonOf(int32_t category, int32_t code) {
    if (category == APP_CATEGORY_PATIENT) {
        switch (code) {
        case 19: return "the drug was not given (unknown drug, or a dose or route refused)";
        case 6: case 7: return "no variable of the list could be subscribed";
        case 8: case 56: case 18: return "the changes were refused (no subscription of the patient, or a bad list)";
        case 15: return "the bookmark was not made (name taken, or the table full)";
        case 16: return "no such bookmark of the patient";
        default: break;
        }
    }
    return "the request was not carried out";
}

ORVACoreDataManager* managerOf(CSServiceAgent* agent) {
    if (agent == nullptr) return nullptr;
    ORVACoreService* cs = agent->coreService != nullptr ? agent->coreService : getServiceAgentCoreService(agent);
    return static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
}

// The patient-data actions reach the requester's patient agent through these services: the
// requester of an agent's override is that agent, so the agent found is the one the override
// holds (checked by address and patient).
struct AgentActionContext {
    PatientDataServiceAgent* agent;
    const CSRequestHeader* header;
};

void* findRequesterAgent(void* context, int32_t handle, int32_t patientId) {
    auto* c = static_cast<AgentActionContext*>(context);
    if (c->agent == nullptr || c->agent->patientId != patientId) return nullptr;
    return getPatientDataServiceAgentAddress(c->agent) == handle ? c->agent : nullptr;
}

int runPatientDataOperation(void* context, void* agentPointer, int32_t operation, const void* input, void* output,
                            int32_t mode, float value) {
    auto* c = static_cast<AgentActionContext*>(context);
    auto* agent = static_cast<PatientDataServiceAgent*>(agentPointer);
    PatientDataController* pdc = getPatientDataServiceAgentController(agent);
    auto* in = const_cast<ORVAArray*>(static_cast<const ORVAArray*>(input));
    switch (operation) {
    case CS_PDC_SUBSCRIBE_PUBLISHED:
        return pdcSubscribePublished(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
    case CS_PDC_SUBSCRIBE_CONTROLLED:
        return pdcSubscribeControlled(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
    case CS_PDC_UNSUBSCRIBE_PUBLISHED: return pdcUnsubscribePublished(pdc, agent->patientId, in);
    case CS_PDC_UNSUBSCRIBE_CONTROLLED: return pdcUnsubscribeControlled(pdc, agent->patientId, in);
    // A list of which nothing was taken (no handle of the requester's, values refused) is a
    // refused request: the caller says so.
    case CS_PDC_CONTROL: return pdcControlVariables(pdc, c->header, agent->patientId, mode, in) < 1 ? -1 : 0;
    case CS_PDC_CONTROL_WITH_DURATION:
        return pdcControlVariablesWithDuration(pdc, c->header, agent->patientId, mode, in) < 1 ? -1 : 0;
    case CS_PDC_CONTROL_LABOR:
        return pdcControlLabor(pdc, c->header, agent->patientId, mode, static_cast<int32_t>(value));
    default: return -1;
    }
}

// The action record of one request made by the patient agent behind `controller`.
struct ActionCall {
    AgentActionContext context;
    CSActionServices services{};
    CSActionCoreService cs{};
    CSRequestHeader header{};
    int32_t patientId = INT_MAX;
    bool ready = false;

    ActionCall(PatientDataController* controller, const ORVADataXBarMessage* message) {
        auto* agent = controller != nullptr ? static_cast<PatientDataServiceAgent*>(controller->agent) : nullptr;
        header = headerOf(message);
        context = AgentActionContext{agent, &header};
        services.context = &context;
        services.findPatientDataAgent = findRequesterAgent;
        services.patientDataOperation = runPatientDataOperation;
        ORVACoreDataManager* cdm = managerOf(agent != nullptr ? static_cast<CSServiceAgent*>(agent->owner) : nullptr);
        if (agent == nullptr || cdm == nullptr || getPatientDataServiceAgentAddress(agent) < 0) return;
        cs = CSActionCoreService{cdm->idBase, cdm, &services};
        patientId = agent->patientId;
        ready = true;
    }
};

// Copies an encoded reply over the message: its mode, or -1 (length 0).
int putReply(ORVADataXBarMessage* message, const uint8_t* buffer, int32_t length, int32_t mode) {
    if (length <= 0 || length > PROTOCOL_MESSAGE_BUFFER_SIZE) {
        message->length = 0;
        return -1;
    }
    std::memcpy(message->data, buffer, static_cast<size_t>(length));
    message->length = length;
    return mode;
}

std::string hexWord(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// A patient id as the tools and the other refusal lines write it.
std::string hexPatient(int32_t patientId) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(patientId));
    return text;
}

// Items of a decoded body {patient, count, items} into an array of `size`-byte elements.
bool collectItems(const ORVADataXBarMessage* message, int32_t headWords, int32_t countIndex, int32_t size,
                  ORVAArray* out) {
    const int64_t head = 4 * static_cast<int64_t>(headWords);
    if (message->length < head) return false;
    const int32_t count = loadWord(message->data + 4 * countIndex);
    if (count < 0 || head + static_cast<int64_t>(count) * size > message->length) return false;
    if (initORVAArray(out, count > 0 ? count : 1, 0, size) != 0) return false;
    for (int32_t i = 0; i < count; ++i) out->insert(out, out->count, message->data + head + static_cast<int64_t>(i) * size);
    return true;
}

}  // namespace

// ---- patient-data request actions -------------------------------------------------------------

int32_t cdmEncodeNothingGrantedReply(ProtocolAgentNode* application, bool control, int32_t reference, int32_t* mode,
                                     uint8_t* buffer, int32_t* capacity) {
    if (mode == nullptr || buffer == nullptr || capacity == nullptr) {
        CS_ARGCHECK_TRACE(kPdcSource);
        return -1;
    }
    if (*mode == APP_ELEMENT_CODE_DEFAULT) *mode = 0;
    if (*mode < 0 || *mode > PROTOCOL_ELEMENT_CODE_MAX || *capacity < 8) return -1;
    // {reference, count 0}: the words of a list reply's head, in the element code's order.
    const int32_t words[2] = {reference, 0};
    std::memcpy(buffer, words, sizeof words);
    if (protocolArrayToHost32(buffer, static_cast<int32_t>(sizeof words), *mode) != 0) return -1;
    return appProtoWrapPatientMessage(static_cast<int32_t>(sizeof words), capacity, buffer, application,
                                      control ? 263 : 262, *mode);
}

int cdmSendNothingGrantedReply(CSServiceAgent* agent, ProtocolAgentNode* application, bool control, int32_t reference) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kPdcSource);
        return -1;
    }
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    XServiceMessage reply{};
    reply.message = ORVADataXBarMessage{nullptr, buffer.data(), 0};
    int32_t mode = APP_ELEMENT_CODE_DEFAULT;
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t length = cdmEncodeNothingGrantedReply(application, control, reference, &mode, buffer.data(), &capacity);
    if (length <= 0 || setCSAppServiceAgentMessageAddress(agent, &reply.message) != 0) return -1;
    reply.message.length = length;
    return sendCSAppServiceAgentMessage(agent, mode, &reply.message);
}

int32_t pdcControlModeFromWord(uint32_t word, bool withDuration) {
    switch (word) {
    case 0: return VARIABLE_CONTROL_CHANGE;
    case 2: return VARIABLE_CONTROL_OVERRIDE;
    case 3: return withDuration ? -1 : VARIABLE_CONTROL_RESET;
    case 0x10000: return VARIABLE_CONTROL_FLUIDS;
    default: return -1;
    }
}

namespace {

std::atomic<CdmMirrorSubscribeSeam> g_mirrorSubscribeSeam{nullptr};
std::atomic<void*> g_mirrorSubscribeSeamContext{nullptr};

// The published subscription of a mirrored patient, under its shared lock.
int subscribeMirrored(ActionCall* call, int32_t patientId, ORVAArray* items, ORVAArray* results) {
    auto* cdm = static_cast<ORVACoreDataManager*>(call->cs.cdm);
    void* agent = findRequesterAgent(&call->context, csRequestAgentHandle(&call->header), patientId);
    if (agent == nullptr) return -1;
    if (CdmMirrorSubscribeSeam seam = g_mirrorSubscribeSeam.load(); seam != nullptr)
        seam(g_mirrorSubscribeSeamContext.load(), static_cast<PatientDataServiceAgent*>(agent), patientId);
    if (cdmReadLockPatient(cdm, patientId) == -1) return -1;
    const int result = runPatientDataOperation(&call->context, agent, CS_PDC_SUBSCRIBE_PUBLISHED, items, results, 0, 0.0f);
    // The agent of a mirror publishes when the owner's values move (a data change after the
    // mirror's cycle); the owner's answer and first value may have been taken, and their change
    // served, before this subscription was made. The mirror's values as they stand are news for
    // it: its first value goes out with the mirror's next cycle, not with the owner's next value.
    if (result != -1) {
        if (ORVACoreManagerPatient* mirror = cdmFindPatient(cdm, patientId); mirror != nullptr)
            mirror->ownerSent.store(1);
    }
    cdmReadUnlockPatient(cdm, patientId);
    return result;
}

int subscribeAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message, bool control) {
    ProtocolAgentNode* application = getApplicationProtocolRoot(row);
    if (application == nullptr || controller == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kPdcSource);
        return -1;
    }
    ActionCall call(controller, message);
    if (!call.ready) return -1;
    const int32_t itemSize = control ? 36 : 40;
    ORVAArray items{};
    if (!collectItems(message, 2, 1, itemSize, &items)) return -1;
    const int32_t room = control ? PDC_CONTROL_REPLY_ROOM : PDC_PUBLISHED_REPLY_ROOM;
    while (items.count > room) items.remove(&items, items.count - 1);
    const int32_t patientId = loadWord(message->data);
    ORVAArray results{};
    initORVAArray(&results, 64, 32, control ? 44 : 48);
    int result = -1;
    if (!control && call.context.agent->kind == PDSA_KIND_APPLICATION && nodeOf(patientId) != call.cs.coreServiceId) {
        // A patient mirrored from its owner: the application's agent publishes the mirror's
        // values, which the owner's updates keep current (its subscription there came first).
        result = subscribeMirrored(&call, patientId, &items, &results);
    } else {
        result = control ? csaSubscribeControlVariables(&call.cs, &call.header, patientId, &items, &results)
                         : csaSubscribePatientVariables(&call.cs, &call.header, patientId, &items, &results);
    }
    // Not one name of the list subscribed (the patient carries none of them): a refusal, which the
    // caller says and answers with a reply of count 0 (cdmSendNothingGrantedReply).
    if (result != -1 && results.count == 0 && items.count > 0) result = -1;
    int reply = -1;
    if (result != -1) {
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        int32_t mode = APP_ELEMENT_CODE_DEFAULT;
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        const AppProtoPatientListSource source{patientId, &results};
        const int32_t length = control
                                   ? appProtoEncodePatientMessage263(application, &mode, &source, buffer.data(), &capacity)
                                   : appProtoEncodePatientMessage262(application, &mode, &source, buffer.data(), &capacity);
        reply = putReply(message, buffer.data(), length, mode);
    } else {
        message->length = 0;
    }
    freeORVAArray(&items);
    freeORVAArray(&results);
    // A reply that cannot be encoded (an empty result list: a request of no names) leaves
    // nothing here; the caller answers it with count 0. The action's result stands.
    return result == -1 ? -1 : (reply == -1 ? result : reply);
}

int unsubscribeAction(PatientDataController* controller, ORVADataXBarMessage* message, bool control) {
    if (controller == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kPdcSource);
        return -1;
    }
    ActionCall call(controller, message);
    if (!call.ready) return -1;
    ORVAArray handles{};
    if (!collectItems(message, 2, 1, 4, &handles)) return -1;
    const int32_t patientId = loadWord(message->data);
    int result = -1;
    if (!control && call.context.agent->kind == PDSA_KIND_APPLICATION && nodeOf(patientId) != call.cs.coreServiceId) {
        // A mirrored patient: the application's agent ends its own subscriptions of the mirror,
        // under the mirror's shared lock, as it made them.
        auto* cdm = static_cast<ORVACoreDataManager*>(call.cs.cdm);
        void* agent = findRequesterAgent(&call.context, csRequestAgentHandle(&call.header), patientId);
        if (agent != nullptr && cdmReadLockPatient(cdm, patientId) != -1) {
            result = runPatientDataOperation(&call.context, agent, CS_PDC_UNSUBSCRIBE_PUBLISHED, &handles, nullptr, 0,
                                             0.0f);
            cdmReadUnlockPatient(cdm, patientId);
        }
    } else {
        result = control ? csaUnsubscribeControlVariables(&call.cs, &call.header, patientId, &handles)
                         : csaUnsubscribePatientVariables(&call.cs, &call.header, patientId, &handles);
    }
    freeORVAArray(&handles);
    message->length = 0;
    return result;
}

int controlAction(PatientDataController* controller, ORVADataXBarMessage* message, bool withDuration) {
    if (controller == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kPdcSource);
        return -1;
    }
    if (message->length < 12) return -1;
    const int32_t mode = pdcControlModeFromWord(static_cast<uint32_t>(loadWord(message->data + 4)), withDuration);
    message->length = mode < 0 ? 0 : message->length;
    if (mode < 0) return -1;
    ActionCall call(controller, message);
    if (!call.ready) return -1;
    ORVAArray changes{};
    if (!collectItems(message, 3, 2, withDuration ? 12 : 8, &changes)) {
        message->length = 0;
        return -1;
    }
    const int32_t patientId = loadWord(message->data);
    int result = -1;
    if (withDuration) {
        result = csaControlPatientVariablesWithDuration(&changes, &call.cs, &call.header, patientId, mode);
    } else {
        result = csaControlPatientVariables(&changes, &call.cs, &call.header, patientId, mode);
    }
    freeORVAArray(&changes);
    message->length = 0;
    return result;
}

}  // namespace

int pdcSubscribeAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message) {
    return subscribeAction(row, controller, message, false);
}
int pdcSubscribeControlAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message) {
    return subscribeAction(row, controller, message, true);
}
int pdcUnsubscribeAction(MessageEntry*, PatientDataController* controller, ORVADataXBarMessage* message) {
    return unsubscribeAction(controller, message, false);
}
int pdcUnsubscribeControlAction(MessageEntry*, PatientDataController* controller, ORVADataXBarMessage* message) {
    return unsubscribeAction(controller, message, true);
}
int pdcControlAction(MessageEntry*, PatientDataController* controller, ORVADataXBarMessage* message) {
    return controlAction(controller, message, false);
}
int pdcControlWithDurationAction(MessageEntry*, PatientDataController* controller, ORVADataXBarMessage* message) {
    return controlAction(controller, message, true);
}

int32_t pdcListRampsAction(ProtocolAgentNode* application, int32_t* mode, PatientDataController* controller,
                           ORVADataXBarMessage* message) {
    if (application == nullptr || mode == nullptr || controller == nullptr || message == nullptr ||
        message->data == nullptr) {
        CS_ARGCHECK_TRACE(kPdcSource);
        return -1;
    }
    ORVAArray ramps{};
    if (initORVAArrayOf<PdcRampListEntry>(&ramps, 256, 128) != 0) return -1;
    const int32_t kept = pdcListRamps(controller, &ramps);
    ORVAArray items{};
    initORVAArrayOf<AppProtoDataItem>(&items, kept > 0 ? kept : 1, 0);
    for (int32_t i = 0; i < ramps.count; ++i) {
        const auto* r = static_cast<const uint8_t*>(ramps.get(&ramps, i));
        AppProtoDataItem item{};
        item.word[0] = loadWord(r);
        for (int k = 0; k < 4; ++k) item.word[k + 1] = loadWord(r + 40 + 4 * k);
        items.insert(&items, items.count, &item);
    }
    const AppProtoPatientListSource source{controller->patientId, &items};
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    *mode = APP_ELEMENT_CODE_DEFAULT;
    const int32_t length = items.count > 0
                               ? appProtoEncodePatientMessage284(application, mode, &source, message->data, &capacity)
                               : 0;
    message->length = length > 0 ? length : 0;
    freeORVAArray(&ramps);
    freeORVAArray(&items);
    return length;
}

// ---- application agent ----------------------------------------------------------------------

namespace {

int addSubProtocol(ProtocolAgentNode* top, CSServiceAgent* agent, uint8_t id, ProtocolUnwrapOperation unwrap,
                   bool component) {
    ProtocolAgentNode node{};
    const ProtocolAgentDescriptor d{id, 0, 0, agent, 0};
    if (protocolAgentInit(&node, &d) != 0) return -1;
    node.unwrap = unwrap;
    node.wrap = nullptr;
    if (component) {
        CSLOG(com_kelmo::CSLOG_INFO, kAppSource)
            << "App Service Component Protocol [" << static_cast<int>(id) << "]  Agent initialized";
    }
    if (protocolAgentAddChild(top, &node) != 0) {
        protocolAgentRelease(&node);
        return -1;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kAppSource) << "CSAppServiceAgent add sub-protocol " << static_cast<int>(id);
    return 0;
}

int addSubProtocols(ProtocolAgentNode* top, CSServiceAgent* agent, ORVACoreService* cs, bool component,
                    ProtocolUnwrapOperation unwrap) {
    ORVAArray ids{};
    if (initORVAArray(&ids, 8, 8, 1) != 0) return -1;
    const int32_t n = component ? coreServiceForEachPluginType(cs, &ids) : coreServiceForEachGatewayProtocol(cs, &ids);
    int result = 0;
    for (int32_t i = 0; n > 0 && i < ids.count; ++i) {
        const uint8_t id = *static_cast<uint8_t*>(ids.get(&ids, i));
        if (id == PROTOCOL_ID_NONE || id == APP_PROTOCOL_ID || id == XSERVICE_PROTOCOL_ID) continue;
        result = addSubProtocol(top, agent, id, unwrap, component);
    }
    freeORVAArray(&ids);
    return result;
}

const ProtocolOverride kAppOverrides[] = {
    {6, appSubscribePatientVariables},
    {7, appSubscribeControlVariables},
    {8, appControlPatientVariables},
    {56, appControlPatientVariablesQuietly},
    {16, appRewindPatient},
    {18, appControlPatientVariablesWithDuration},
    {20, appUnsubscribePatientVariables},
    {21, appUnsubscribeControlVariables},
};

const ProtocolOverride kCoreOverrides[] = {
    {6, coreSubscribePatientVariables},
    {7, coreSubscribeControlVariables},
    {8, coreControlPatientVariables},
    {56, coreControlPatientVariablesQuietly},
    {18, coreControlPatientVariablesWithDuration},
    {20, coreUnsubscribePatientVariables},
    {21, coreUnsubscribeControlVariables},
    {23, corePatientRecordsToEvents},
    {262, coreDeliverPeerReply},
    {263, coreDeliverPeerReply},
};
const ProtocolOverride kCoreEventOverrides[] = {
    {30, coreRelayMirrorEvent},
    {31, coreRelayMirrorEvent},
};

}  // namespace

namespace {

// An application's request longer than PROTOCOL_MESSAGE_BUFFER_SIZE, which no handler takes: its
// refusal is said (who, what, why) and, for a request that has a reply carrying what was done
// (the subscriptions 2/6 and 2/7), answered with that reply's refusal: count 0, no entries, the
// request's patient. The body is not carried out in part: its list may be cut anywhere.
void refuseOversizedAppRequest(CSServiceAgent* agent, const uint8_t* data, int32_t length, int32_t elementCode) {
    const ReceivedMessageHeads h = csServiceAgentReadHeads(data, length, elementCode);
    const std::string reason = "the request is " + std::to_string(length) + " bytes, above the " +
                               std::to_string(PROTOCOL_MESSAGE_BUFFER_SIZE) +
                               " bytes a request may have (a list too long for one message)";
    if (h.protocol != APP_PROTOCOL_ID || h.code < 0 || h.bodyOffset < 0) {
        cdmLogRefusalLine(agent, "another protocol",
                          "Refused request from application " +
                              describeORVADataXBarConnectionPeer(agent->crossbar, agent->connection) + " (connection " +
                              std::to_string(agent->connection) + "): protocol " + std::to_string(h.protocol) +
                              ", category " + std::to_string(h.category) + ", code " + std::to_string(h.code) + ": " +
                              reason);
        return;
    }
    // The head words the refusal names (patient and count), in host order; the rest is bytes.
    std::vector<uint8_t> body(data + h.bodyOffset, data + length);
    const int32_t headBytes = static_cast<int32_t>(std::min<size_t>(body.size() / 4 * 4, 8));
    if (headBytes > 0) protocolArrayToHost32(body.data(), headBytes, elementCode);
    const bool patientRequest = h.category == APP_CATEGORY_PATIENT;
    const std::string what =
        patientRequest ? cdmDescribeRequest(h.code, body.data(), static_cast<int32_t>(body.size())) : std::string();
    cdmLogRefusal(agent, h.category, h.code, reason, what);
    if (patientRequest && (h.code == 6 || h.code == 7) && headBytes >= 4) {
        ProtocolAgentNode* application = protocolAgentFindChild(&agent->topAgent, APP_PROTOCOL_ID);
        if (application != nullptr) cdmSendNothingGrantedReply(agent, application, h.code == 7, loadWord(body.data()));
    }
}

}  // namespace

int initCSAppServiceAgentProtocols(ProtocolAgentNode* top, CSServiceAgent* agent) {
    ORVACoreService* cs = agent != nullptr ? agent->coreService : nullptr;
    if (top == nullptr || agent == nullptr || cs == nullptr) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    // The plugin's default tree is replaced by the application agent's own.
    protocolAgentRelease(top);
    *top = ProtocolAgentNode{};
    const ProtocolAgentDescriptor d{PROTOCOL_ID_NONE, 6, 0, agent, 1};
    if (protocolAgentInit(top, &d) != 0) return -1;
    ProtocolAgentNode application{};
    if (initApplicationProtocolAgent(&application, agent) != 0) return -1;
    if (protocolAgentAddChild(top, &application) != 0) {
        protocolAgentRelease(&application);
        return -1;
    }
    ProtocolAgentNode* live = protocolAgentFindChild(top, APP_PROTOCOL_ID);
    int result = live == nullptr ? -1 : 0;
    for (uint8_t category : {APP_CATEGORY_LIST, APP_CATEGORY_PATIENT, APP_CATEGORY_DRUG}) {
        ProtocolAgentNode* c = live != nullptr ? protocolAgentFindChild(live, category) : nullptr;
        result |= c == nullptr ? -1 : protocolAgentOverrideAllActions(c, appServiceAppProtoAction);
    }
    ProtocolAgentNode* patient = live != nullptr ? protocolAgentFindChild(live, APP_CATEGORY_PATIENT) : nullptr;
    result |= patient == nullptr ? -1
                                 : protocolAgentOverrideMessageActions(
                                       patient, static_cast<int32_t>(std::size(kAppOverrides)), kAppOverrides);
    result |= cdmWrapRefusingDecoders(live);
    ProtocolAgentNode* events = live != nullptr ? protocolAgentFindChild(live, APP_CATEGORY_EVENT) : nullptr;
    if (events == nullptr) return -1;
    events->unwrap = appServiceEventUnwrap;
    if (result != 0) return -1;
    addSubProtocols(top, agent, cs, false, appServiceEngProtoUnwrap);
    addSubProtocols(top, agent, cs, true, appServiceCompProtoUnwrap);
    agent->refuseOversized = refuseOversizedAppRequest;
    return 0;
}

int appServiceAppProtoAction(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    if (row == nullptr || row->action == nullptr || agent == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    if (setCSAppServiceAgentMessageAddress(agent, message) != 0) return -1;
    const int32_t category = row->owner != nullptr ? row->owner->id : 0;
    const std::string reason =
        category == APP_CATEGORY_PATIENT ? cdmDiagnoseRequest(agent, row->code, message->data, message->length) : "";
    // Read before the action, which leaves its reply in the message.
    const std::string what =
        category == APP_CATEGORY_PATIENT ? cdmDescribeRequest(row->code, message->data, message->length) : "";
    const std::string variant = cdmRequestVariant(category, row->code, message->data, message->length);
    // A stop, reset, speed, pause (or resume) or rewind of another core service's patient (one mirrored here, or
    // not) does nothing here: only its owner does it. Refused at once with the command's event,
    // success 0, to its requester alone, so that it never takes the owner's event, which the
    // mirror passes on to the patient's watchers, for its own answer.
    if (category == APP_CATEGORY_PATIENT) {
        for (const OwnerOnlyCommand& c : kOwnerOnlyCommands) {
            if (row->code != c.code || message->length != c.length) continue;
            const int32_t patientId = loadWord(message->data);
            ORVACoreDataManager* here = managerOf(agent);
            if (here == nullptr || patientId < 0 || patientId == APP_NO_PATIENT || nodeOf(patientId) == here->idBase)
                break;
            const int32_t second = loadWord(message->data + 4 * (c.length / 4 - 1));
            // The pause command resumes too (its second word 0).
            const char* doneBy = c.code == kPauseCode && second == 0 ? "resumes it" : c.doneBy;
            cdmLogRefusal(agent, category, row->code, cdmNotOwnPatientCause(patientId, doneBy), what,
                          cdmRequestVariant(category, row->code, message->data, message->length));
            // A rewind's event names the bookmark; this service has none of the patient's, so
            // the id asked for stands for its name.
            const std::string bookmark = hexWord(second);
            const AppEventWords words{{patientId, 0, 0}};
            float speed = 0.0f;
            std::memcpy(&speed, &second, sizeof speed);
            const AppEventSpeed speedWords{patientId, speed, 0};
            const AppEventBlock block{patientId, 0, static_cast<int32_t>(bookmark.size()),
                                      reinterpret_cast<const uint8_t*>(bookmark.data())};
            int32_t mode = APP_ELEMENT_CODE_DEFAULT;
            int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
            std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
            ProtocolAgentNode* root = getApplicationProtocolRoot(row);
            int32_t length = -1;
            switch (c.event) {
            case 275: {
                // The state asked for (1 pause, 0 resume), success 0.
                const AppEventWords pauseWords{{patientId, second == 1 ? 1 : 0, 0}};
                length = appProtoEncodeEvent275(root, &mode, &pauseWords, buffer.data(), &capacity);
                break;
            }
            case 276: length = appProtoEncodeEvent276(root, &mode, &words, buffer.data(), &capacity); break;
            case 277: length = appProtoEncodeEvent277(root, &mode, &words, buffer.data(), &capacity); break;
            case 279: length = appProtoEncodeEvent279(root, &mode, &speedWords, buffer.data(), &capacity); break;
            case 281: length = appProtoEncodeEvent281(root, &mode, &block, buffer.data(), &capacity); break;
            default: break;
            }
            int result = -1;
            if (length > 0 && length <= PROTOCOL_MESSAGE_BUFFER_SIZE) {
                std::memcpy(message->data, buffer.data(), static_cast<size_t>(length));
                message->length = length;
                result = sendCSAppServiceAgentMessage(agent, mode, message);
            }
            message->length = 0;
            return result;
        }
    }
    // A detach from a patient this core service has not (another core service's, or none of its
    // own) detaches nothing: refused at once with event 282, success 0, to its requester alone.
    if (category == APP_CATEGORY_LIST && row->code == kSimulatorAttachCode && message->length == 140 &&
        loadWord(message->data + 8) == 0) {
        const int32_t simulator = loadWord(message->data);
        const int32_t patientId = loadWord(message->data + 4);
        ORVACoreDataManager* here = managerOf(agent);
        const bool foreign = here != nullptr && nodeOf(patientId) != here->idBase;
        if (here != nullptr && (foreign || cdmFindPatient(here, patientId) == nullptr)) {
            cdmLogRefusal(agent, category, row->code,
                          foreign ? cdmNotOwnPatientCause(patientId, "detaches a simulator from it")
                                  : "the core service has no patient " + hexWord(patientId),
                          "the detach of simulator " + hexWord(simulator) + " from patient " + hexWord(patientId));
            AppEventPatientName refused{};
            refused.first = simulator;
            std::memcpy(refused.name, message->data + 12, sizeof refused.name);
            refused.name[sizeof refused.name - 1] = '\0';
            refused.word = patientId;
            refused.flag = 0;
            refused.last = 0;
            int32_t mode = APP_ELEMENT_CODE_DEFAULT;
            int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
            std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
            const int32_t length =
                appProtoEncodeEvent282(getApplicationProtocolRoot(row), &mode, &refused, buffer.data(), &capacity);
            int result = -1;
            if (length > 0 && length <= PROTOCOL_MESSAGE_BUFFER_SIZE) {
                std::memcpy(message->data, buffer.data(), static_cast<size_t>(length));
                message->length = length;
                result = sendCSAppServiceAgentMessage(agent, mode, message);
            }
            message->length = 0;
            return result;
        }
    }
    CdmRefusalScope said;
    // The patient's own refusal lines said while the action runs name the session that asked.
    const com_kelmo::model::RefusalAskerScope asker("application " + hexWord(csServiceAgentGetAddress(agent)));
    int result = row->action(row, agent->coreService, message);
    // A cause noted by the action is a refusal even when the action answers (a start's or a
    // save's reply says "not done" and nothing more).
    const std::string actionReason = said.reason();
    if (result == -1 || !reason.empty() || !actionReason.empty()) {
        cdmLogRefusal(agent, category, row->code,
                      !reason.empty()         ? reason
                      : !actionReason.empty() ? actionReason
                                              : refusalReasonOf(category, row->code),
                      what, variant);
    }
    if (result != -1 && message->length > 0) {
        result = sendCSAppServiceAgentMessage(agent, result, message);
    }
    message->length = 0;
    return result;
}

int appServiceEventUnwrap(ProtocolAgentNode* node, ORVADataXBarMessage* message, int mode) {
    if (node == nullptr || message == nullptr || message->data == nullptr || message->length < PROTOCOL_HEADER_SIZE) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    auto* agent = static_cast<CSServiceAgent*>(node->context);
    uint8_t* d = message->data;
    if (node->parent == nullptr) protocolHeaderToHost(d, mode);
    int32_t length;
    std::memcpy(&length, d + 4, sizeof length);
    if (d[0] != node->id || length != message->length) return -1;
    uint16_t code;
    std::memcpy(&code, d + 2, sizeof code);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t body = message->length - PROTOCOL_HEADER_SIZE;
    std::memmove(d, d + PROTOCOL_HEADER_SIZE, static_cast<size_t>(body));
    if (appProtoPrependHeader(APP_CATEGORY_EVENT, code, d, body, &capacity) < 0) return -1;
    message->length = capacity;
    CoreServiceGateway* log = agent != nullptr ? coreServiceGetLogGateway(agent->coreService) : nullptr;
    if (log == nullptr) {
        message->length = 0;
        return 0;
    }
    setCSAppServiceAgentMessageAddress(agent, message);
    const int result = csGatewaySend(log, 0, mode, asX(message));
    message->length = 0;
    return result;
}

int appServiceEngProtoUnwrap(ProtocolAgentNode* node, ORVADataXBarMessage* message, int mode) {
    if (node == nullptr || message == nullptr || message->data == nullptr || message->length < PROTOCOL_HEADER_SIZE) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    auto* agent = static_cast<CSServiceAgent*>(node->context);
    if (node->parent == nullptr) protocolHeaderToHost(message->data, mode);
    int32_t length;
    std::memcpy(&length, message->data + 4, sizeof length);
    if (message->data[0] != node->id || length != message->length || agent == nullptr) return -1;
    setCSAppServiceAgentMessageAddress(agent, message);
    return csEngProtoActionForward(agent->coreService, asX(message), mode);
}

int appServiceCompProtoUnwrap(ProtocolAgentNode* node, ORVADataXBarMessage* message, int) {
    if (node == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    // Plugins of this build carry no message handler: their messages are dropped.
    message->length = 0;
    return 0;
}

namespace {

// Why a mirrored patient's subscription was refused, from what asking its owner gave: the number
// granted (0: the owner refused it) or -1 (not asked, or no answer).
std::string ownerRefusalReason(int32_t patientId, int32_t granted) {
    const std::string owner = "the patient's owner, core service " + com_kelmo::csCoreServiceName(nodeOf(patientId));
    return granted == 0 ? owner + ", refused it (no such patient there, or none of the names)"
                        : owner + ", could not be asked or did not answer";
}

// The control subscription of a mirrored patient, answered with the owner's answer.
int mirrorControlSubscription(MessageEntry* row, CSServiceAgent* agent, int32_t patientId, ORVADataXBarMessage* message,
                              const void* controller, bool* replied) {
    ProtocolAgentNode* application = getApplicationProtocolRoot(row);
    ORVAArray granted{};
    if (application == nullptr || initORVAArray(&granted, 64, 32, 44) != 0) {
        message->length = 0;
        return -1;
    }
    const int32_t owned = cdmMirrorSubscribeControlAtOwner(agent->coreService, patientId, message->data,
                                                           message->length, &granted, controller);
    int result = owned > 0 ? 0 : -1;
    if (result == 0) {
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        int32_t mode = APP_ELEMENT_CODE_DEFAULT;
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        const AppProtoPatientListSource source{patientId, &granted};
        const int32_t length = appProtoEncodePatientMessage263(application, &mode, &source, buffer.data(), &capacity);
        result = putReply(message, buffer.data(), length, mode);
        if (result != -1 && message->length > 0) {
            *replied = true;
            result = sendCSAppServiceAgentMessage(agent, result, message);
        }
    } else {
        // Without the owner's control handles nothing can be granted here: the application is
        // answered with the reply of no entry (it would otherwise wait for ever), and the refusal
        // says why.
        cdmNoteRefusalReason(ownerRefusalReason(patientId, owned));
        if (cdmSendNothingGrantedReply(agent, application, true, patientId) >= 0) *replied = true;
    }
    freeORVAArray(&granted);
    message->length = 0;
    return result;
}

// What became of a request on its way through the steps.
struct RequestPath {
    bool ran = false;      // the patient's own data controller ran the action
    bool replied = false;  // a reply was handed on to be sent
};

// Steps 1-6 of the category-2 overrides of the application agent; fills `path`.
int appPatientRequestSteps(MessageEntry* row, void* context, ORVADataXBarMessage* message, bool attach,
                      int (*action)(MessageEntry*, PatientDataController*, ORVADataXBarMessage*), bool listRamps,
                      RequestPath* path) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CSAppServiceAgent* app = getCSAppServiceAgent(agent);
    if (app == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    if (setCSAppServiceAgentMessageAddress(agent, message) != 0) return -1;
    if (message->length < 4) return -1;
    const int32_t patientId = loadWord(message->data);
    const CSAppServiceAgentPatientKey key{0, patientId, 0};
    std::shared_ptr<PatientDataServiceAgent> patientAgent = findCSAppServiceAgentPatientAgent(app, &key);
    if (!patientAgent && attach) {
        attachCSAppServiceAgentPatient(app, patientId);
        patientAgent = findCSAppServiceAgentPatientAgent(app, &key);
    }
    if (!patientAgent) {
        CS_ARGCHECK_TRACE(kAppSource);
        // A subscription of another core service's patient that could not be mirrored is
        // answered all the same (count 0, no entries), and the refusal says why.
        ORVACoreDataManager* here = managerOf(agent);
        if ((action == pdcSubscribeAction || action == pdcSubscribeControlAction) && here != nullptr) {
            // A patient of this core service that is not here (never opened, or stopped) is
            // answered the same way at once: its requester need not wait out its time-out to
            // learn that nothing was subscribed. (The refusal's reason, "unknown patient", was
            // seen before the action.)
            if (nodeOf(patientId) != here->idBase) {
                cdmNoteRefusalReason("the patient of core service " + com_kelmo::csCoreServiceName(nodeOf(patientId)) +
                                     " could not be mirrored here (that core service is not known, or not reachable)");
            }
            if (cdmSendNothingGrantedReply(agent, getApplicationProtocolRoot(row), action == pdcSubscribeControlAction,
                                           patientId) >= 0)
                path->replied = true;
        }
        message->length = 0;
        return -1;
    }
    ORVACoreDataManager* cdm = managerOf(agent);
    if (action == pdcSubscribeAction && cdm != nullptr && nodeOf(patientId) != cdm->idBase) {
        // The application is noted as subscribing before its request goes to the owner: the
        // last watcher's give-back, made meanwhile, then leaves the owner's subscription alone.
        // One that ends up subscribing nothing is taken off below (or as its application ends).
        cdmMirrorNoteSubscriber(agent->coreService, patientId, patientAgent.get());
        const int32_t granted = cdmMirrorSubscribeAtOwner(agent->coreService, patientId, message->data, message->length);
        if (granted <= 0) {
            PatientDataController* held = getPatientDataServiceAgentController(patientAgent.get());
            if (held != nullptr && held->publication.records.getUsedCount != nullptr &&
                held->publication.records.getUsedCount(&held->publication.records) == 0)
                cdmMirrorSubscriberLeft(agent->coreService, patientId, patientAgent.get());
            // Without the owner's subscription the mirror's values would never move. The
            // application is answered with the reply of no entry, and the refusal says why.
            cdmNoteRefusalReason(ownerRefusalReason(patientId, granted));
            if (cdmSendNothingGrantedReply(agent, getApplicationProtocolRoot(row), false, patientId) >= 0)
                path->replied = true;
            message->length = 0;
            return -1;
        }
    }
    PatientDataController* controller = getPatientDataServiceAgentController(patientAgent.get());
    const bool mirrored = cdm != nullptr && nodeOf(patientId) != cdm->idBase;
    // A mirrored patient's controls belong to its owner: the application's control subscription
    // is the owner's (its handles are the owner's), and its changes are passed on.
    if (mirrored && action == pdcSubscribeControlAction)
        return mirrorControlSubscription(row, agent, patientId, message, patientAgent.get(), &path->replied);
    if (mirrored && action == pdcUnsubscribeControlAction) {
        // The handles are the owner's: this application lets go of them here, and the last
        // controller's going gives them back to the owner. Body {patient, count, handles...}.
        const int32_t count = message->length >= 8 ? loadWord(message->data + 4) : -1;
        if (count < 0 || 8 + 4 * static_cast<int64_t>(count) > message->length) {
            message->length = 0;
            return -1;
        }
        std::vector<int32_t> handles(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) handles[static_cast<size_t>(i)] = loadWord(message->data + 8 + 4 * i);
        const int32_t given =
            cdmMirrorControllerLeft(agent->coreService, patientId, patientAgent.get(), handles.data(), count);
        message->length = 0;
        return given < 0 ? -1 : 0;
    }
    if (mirrored && row != nullptr &&
        ((action == pdcControlAction && (row->code == 8 || row->code == 56)) ||
         (action == pdcControlWithDurationAction && row->code == 18))) {
        const int32_t forwarded =
            cdmMirrorForwardControl(agent->coreService, patientId, row->code, message->data, message->length);
        message->length = 0;
        return forwarded < 0 ? -1 : 0;
    }
    path->ran = true;
    int result = action(row, controller, message);
    if (mirrored && result != -1 && controller != nullptr) {
        // The mirror's values are subscribed at the owner as long as an application here
        // subscribes them: the subscribe notes this patient agent, the unsubscribe that leaves
        // it without any subscription of the patient takes it off (the last one tells the owner).
        if (action == pdcSubscribeAction) {
            cdmMirrorNoteSubscriber(agent->coreService, patientId, patientAgent.get());
        } else if (action == pdcUnsubscribeAction &&
                   controller->publication.records.getUsedCount != nullptr &&
                   controller->publication.records.getUsedCount(&controller->publication.records) == 0) {
            cdmMirrorSubscriberLeft(agent->coreService, patientId, patientAgent.get());
        }
    }
    if (result != -1 && message->length > 0) {
        path->replied = true;
        result = sendCSAppServiceAgentMessage(agent, result, message);
    }
    if (listRamps && result != -1 && getApplicationProtocolRoot(row) != nullptr) {
        message->length = PROTOCOL_MESSAGE_BUFFER_SIZE;
        int32_t mode = 0;
        // The ramp list follows a request already carried out and answered: one that no longer
        // reaches the requester (gone once it had its answer) refuses nothing.
        if (pdcListRampsAction(getApplicationProtocolRoot(row), &mode, controller, message) > 0)
            sendCSAppServiceAgentMessage(agent, mode, message);
    }
    message->length = 0;
    return result;
}

// The override with its refusal said: what is seen wrong before the action, or the action's
// failure.
int appPatientRequest(MessageEntry* row, void* context, ORVADataXBarMessage* message, bool attach,
                      int (*action)(MessageEntry*, PatientDataController*, ORVADataXBarMessage*), bool listRamps) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    const int32_t code = row != nullptr ? row->code : 0;
    const bool body = message != nullptr && message->data != nullptr;
    const std::string reason = body ? cdmDiagnoseRequest(agent, code, message->data, message->length) : "";
    // Read before the action, which leaves its reply in the message.
    const std::string what = body ? cdmDescribeRequest(code, message->data, message->length) : "";
    // A subscription's reference (its patient word), read before the action overwrites the body.
    const bool subscription = action == pdcSubscribeAction || action == pdcSubscribeControlAction;
    const bool referenced = body && message->length >= 4;
    const int32_t reference = referenced ? loadWord(message->data) : 0;
    RequestPath path;
    CdmRefusalScope said;
    const com_kelmo::model::RefusalAskerScope asker(
        agent != nullptr ? "application " + hexWord(csServiceAgentGetAddress(agent)) : std::string());
    const int result = appPatientRequestSteps(row, context, message, attach, action, listRamps, &path);
    if (result == -1 || !reason.empty()) {
        const std::string actionReason = said.reason();
        cdmLogRefusal(agent, APP_CATEGORY_PATIENT, code,
                      !reason.empty()         ? reason
                      : !actionReason.empty() ? actionReason
                                              : refusalReasonOf(APP_CATEGORY_PATIENT, code),
                      what);
    }
    // A subscription the patient's data controller granted nothing of is still answered: count
    // 0, no entries. (A patient this service does not have, or whose owner refused the mirror's
    // subscription, is refused before that and said only.)
    if (subscription && referenced && path.ran && !path.replied) {
        cdmSendNothingGrantedReply(agent, getApplicationProtocolRoot(row), action == pdcSubscribeControlAction,
                                   reference);
    }
    return result;
}

}  // namespace

int appSubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return appPatientRequest(row, context, message, true, pdcSubscribeAction, false);
}
int appSubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return appPatientRequest(row, context, message, true, pdcSubscribeControlAction, true);
}
int appControlPatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return appPatientRequest(row, context, message, false, pdcControlAction, false);
}
int appControlPatientVariablesQuietly(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    if (message != nullptr) asX(message)->value |= 1u;
    return appControlPatientVariables(row, context, message);
}
int appControlPatientVariablesWithDuration(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return appPatientRequest(row, context, message, false, pdcControlWithDurationAction, false);
}
int appUnsubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return appPatientRequest(row, context, message, false, pdcUnsubscribeAction, false);
}
int appUnsubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return appPatientRequest(row, context, message, false, pdcUnsubscribeControlAction, false);
}

int appRewindPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CSAppServiceAgent* app = getCSAppServiceAgent(agent);
    if (app == nullptr || message == nullptr || message->data == nullptr || message->length < 8) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    const int32_t patientId = loadWord(message->data);
    int result = appServiceAppProtoAction(row, context, message);
    const CSAppServiceAgentPatientKey key{0, patientId, 0};
    std::shared_ptr<PatientDataServiceAgent> patientAgent = findCSAppServiceAgentPatientAgent(app, &key);
    if (!patientAgent) {
        CS_ARGCHECK_TRACE(kAppSource);
        message->length = 0;
        return -1;
    }
    ProtocolAgentNode* application = getApplicationProtocolRoot(row);
    if (application != nullptr) {
        message->length = PROTOCOL_MESSAGE_BUFFER_SIZE;
        int32_t mode = 0;
        if (pdcListRampsAction(application, &mode, getPatientDataServiceAgentController(patientAgent.get()),
                               message) > 0) {
            result |= sendCSAppServiceAgentMessage(agent, mode, message);
        }
    }
    message->length = 0;
    return result;
}

// ---- core-service agent ---------------------------------------------------------------------

int initCoreServiceAgentSubtree(ProtocolAgentNode* node, CSServiceAgent* agent) {
    if (node == nullptr || agent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    if (initInterServiceProtocolAgent(node, agent) != 0) return -1;
    ProtocolAgentNode application{};
    if (initApplicationProtocolAgent(&application, agent) != 0 || protocolAgentAddChild(node, &application) != 0) {
        protocolAgentRelease(&application);
        protocolAgentRelease(node);
        return -1;
    }
    ORVAArray ids{};
    if (agent->coreService != nullptr && initORVAArray(&ids, 8, 8, 1) == 0) {
        coreServiceForEachGatewayProtocol(agent->coreService, &ids);
        for (int32_t i = 0; i < ids.count; ++i) {
            const uint8_t id = *static_cast<uint8_t*>(ids.get(&ids, i));
            if (id == PROTOCOL_ID_NONE || id == APP_PROTOCOL_ID) continue;
            ProtocolAgentNode engine{};
            const ProtocolAgentDescriptor d{id, 0, 0, agent, 0};
            if (protocolAgentInit(&engine, &d) != 0) continue;
            engine.unwrap = coreServiceEngProtoUnwrap;
            if (protocolAgentAddChild(node, &engine) != 0) protocolAgentRelease(&engine);
        }
        freeORVAArray(&ids);
    }
    return 0;
}

int applyCoreServiceAgentOverrides(CSServiceAgent* agent) {
    if (agent == nullptr) return -1;
    ProtocolAgentNode* application =
        protocolAgentFindByPath(&agent->topAgent, XSERVICE_PROTOCOL_ID, APP_PROTOCOL_ID, PROTOCOL_ID_NONE);
    if (application == nullptr) return -1;
    int result = 0;
    for (uint8_t category : {APP_CATEGORY_LIST, APP_CATEGORY_PATIENT, APP_CATEGORY_EVENT}) {
        ProtocolAgentNode* c = protocolAgentFindChild(application, category);
        result |= c == nullptr ? -1 : protocolAgentOverrideAllActions(c, coreServiceAppProtoAction);
    }
    ProtocolAgentNode* patient = protocolAgentFindChild(application, APP_CATEGORY_PATIENT);
    result |= patient == nullptr ? -1
                                 : protocolAgentOverrideMessageActions(
                                       patient, static_cast<int32_t>(std::size(kCoreOverrides)), kCoreOverrides);
    ProtocolAgentNode* events = protocolAgentFindChild(application, APP_CATEGORY_EVENT);
    result |= events == nullptr ? -1
                                : protocolAgentOverrideMessageActions(
                                      events, static_cast<int32_t>(std::size(kCoreEventOverrides)), kCoreEventOverrides);
    return result == 0 ? 0 : -1;
}

int sendCoreServiceAgentReply(CSServiceAgent* agent, ORVADataXBarMessage* message, int32_t mode,
                              const AddressBlock* address) {
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    if (core == nullptr || core->send == nullptr || message == nullptr || message->data == nullptr ||
        message->length <= 0) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    if (setCSCoreServiceAgentMessageSource(agent, mode, message, address) != 0) return -1;
    ORVADataXBarMessage copy = *message;
    return core->send(agent, 1, mode, &copy);
}

int coreServiceAppProtoAction(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    if (row == nullptr || row->action == nullptr || agent == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    setCSCoreServiceAgentReplyAddress(agent, message);
    const AddressBlock request = asX(message)->address;
    int result = row->action(row, agent->coreService, message);
    if (result != -1 && message->length > 0) {
        AddressBlock swapped{};
        swapXServiceAddress(&swapped, &request);
        result = sendCoreServiceAgentReply(agent, message, result, &swapped);
    }
    message->length = 0;
    return result;
}

int coreServiceEngProtoUnwrap(ProtocolAgentNode* node, ORVADataXBarMessage* message, int mode) {
    if (node == nullptr || message == nullptr || message->data == nullptr || message->length < PROTOCOL_HEADER_SIZE) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    if (node->parent == nullptr) protocolHeaderToHost(message->data, mode);
    int32_t length;
    std::memcpy(&length, message->data + 4, sizeof length);
    if (message->data[0] != node->id || length != message->length) return -1;
    return coreServiceEngProtoAction(message, static_cast<CSServiceAgent*>(node->context), mode);
}

int coreServiceEngProtoAction(ORVADataXBarMessage* message, CSServiceAgent* agent, int mode) {
    if (message == nullptr || agent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    setCSCoreServiceAgentReplyAddress(agent, message);
    XServiceMessage* x = asX(message);
    const int32_t target = selectXServiceAddressId(&x->address, 0);
    int result;
    if (target == -1) {
        result = csEngProtoActionForward(agent->coreService, x, mode);
    } else {
        result = protocolAgentHeaderToNetwork(nullptr, message->data, message->length, mode);
        if (result == 0) result = cdgsRelayMessage(coreServiceGetGeneralService(agent->coreService), target, mode, x);
    }
    message->length = 0;
    return result;
}

int prepareCoreServiceAgentPatient(int32_t patientId, CSServiceAgent* agent) {
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    ORVACoreDataManager* cdm = managerOf(agent);
    ORVACoreManagerPatient* patient = cdm != nullptr ? cdmFindPatient(cdm, patientId) : nullptr;
    if (core == nullptr || patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    PatientDataServiceAgentInitArgs init{};
    init.homeNodeId = cdm->idBase;
    init.kind = PDSA_KIND_CORE_SERVICE;
    init.patientSlot = cmpGetPatientSlot(patient);
    init.patientId = patientId;
    init.patient = patient;
    init.owner = agent;
    const int attached = attachCorePatientDataServiceAgentPatient(core, &init);
    if (attached != 1) return attached;
    if (agent->service != nullptr && agent->index >= 0) {
        // The plugin's key now names the patient, so the end of the connection stops a mirror.
        csPluginSetAgentPatient(agent, core->peerNodeId.load(), patientId);
    }
    const int started = startCorePatientDataServiceAgentPatient(core);
    // The peer mirrors our patient: its applications hear the patient's events as ours do.
    if (started == 0 && nodeOf(patientId) == cdm->idBase &&
        cdmSubscribePeerToPatientEvents(agent->coreService, agent, patientId) != 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreSource)
            << "Patient " << hexPatient(patientId) << ": the peer core service that mirrors it will not receive its events";
    }
    return started;
}

namespace {

// Refusal lines of peers' subscriptions of patients we do not have, per agent (address): at most
// PEER_REFUSAL_LINES_PER_WINDOW in a window of PEER_REFUSAL_WINDOW, the rest counted and said with
// the next line let through.
constexpr int32_t PEER_REFUSAL_LINES_PER_WINDOW = 20;
constexpr std::chrono::seconds PEER_REFUSAL_WINDOW{10};
struct PeerRefusalWindow {
    std::chrono::steady_clock::time_point start{};
    int32_t lines = 0;
    int64_t held = 0;
};
std::mutex g_peerRefusalLock;
std::map<int32_t, PeerRefusalWindow> g_peerRefusals;

// The peer core service a request came from (its node id): the agent's own record of it where it
// has one, else the requester word of the request.
int32_t requestingPeer(CSServiceAgent* agent, const AddressBlock& request) {
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    const int32_t known = core != nullptr ? core->peerNodeId.load() : 0;
    return known != 0 && nodeOf(known) == known ? known : static_cast<int32_t>(request.word[0]);
}

// A peer's subscription (6 or 7) of a patient this core service does not have: refused at once
// with one WARNING naming the peer, the patient and why, and answered with the reply of no entry
// (262 or 263 {patient, 0}), so that the peer's waiting request ends now rather than at its
// time-out. The peer is named by the agent's own record of it (its node id) where it has one,
// else by the requester word of the request.
int refuseUnknownPatient(MessageEntry* row, CSServiceAgent* agent, int32_t patientId, const AddressBlock& request,
                         ORVADataXBarMessage* message) {
    const int32_t peer = requestingPeer(agent, request);
    const int32_t address = csServiceAgentGetAddress(agent);
    int64_t held = -1;
    {
        std::lock_guard<std::mutex> guard(g_peerRefusalLock);
        PeerRefusalWindow& w = g_peerRefusals[address];
        const auto now = std::chrono::steady_clock::now();
        if (now - w.start >= PEER_REFUSAL_WINDOW) {
            w.start = now;
            w.lines = 0;
        }
        if (w.lines < PEER_REFUSAL_LINES_PER_WINDOW) {
            ++w.lines;
            held = w.held;
            w.held = 0;
        } else {
            ++w.held;
        }
    }
    if (held >= 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreSource)
            << (row->code == 6 ? "Subscription (2/6)" : "Control subscription (2/7)") << " of patient "
            << hexPatient(patientId) << " refused to core service " << com_kelmo::csCoreServiceName(peer) << " (agent " << hexWord(address)
            << "): no such patient here"
            << (held > 0 ? "; " + std::to_string(held) + " more such refusal(s) of this peer were not logged" : "");
    }
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    int32_t mode = 0;  // network order, as the reply is sent
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t length = cdmEncodeNothingGrantedReply(
        protocolAgentFindByPath(&agent->topAgent, XSERVICE_PROTOCOL_ID, APP_PROTOCOL_ID, PROTOCOL_ID_NONE),
        row->code != 6, patientId, &mode, buffer.data(), &capacity);
    if (length > 0 && length <= PROTOCOL_MESSAGE_BUFFER_SIZE) {
        std::memcpy(message->data, buffer.data(), static_cast<size_t>(length));
        message->length = length;
        AddressBlock swapped{};
        swapXServiceAddress(&swapped, &request);
        if (sendCoreServiceAgentReply(agent, message, 0, &swapped) < 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreSource)
                << "The refusal of patient " << hexPatient(patientId) << " could not be sent to core service "
                << com_kelmo::csCoreServiceName(peer);
        }
    }
    message->length = 0;
    // Refused, whether or not its answer could be sent.
    return -1;
}

int coreRequest(MessageEntry* row, void* context, ORVADataXBarMessage* message, bool checkOwner, bool prepare,
                int (*action)(MessageEntry*, PatientDataController*, ORVADataXBarMessage*)) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    ORVACoreDataManager* cdm = managerOf(agent);
    if (core == nullptr || cdm == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    const int32_t carried = core->patientId.load();
    if (checkOwner && carried != INT_MAX && nodeOf(carried) != cdm->idBase) {
        message->length = 0;
        return -1;
    }
    setCSCoreServiceAgentReplyAddress(agent, message);
    const AddressBlock request = asX(message)->address;
    if (message->length < 4) return -1;
    // A peer passes on its applications' requests for our patients it mirrors: a value refused
    // here names that core service as who asked for it (its own log knows no refusal).
    const com_kelmo::model::RefusalAskerScope asker("core service " +
                                                    com_kelmo::csCoreServiceName(requestingPeer(agent, request)));
    if (prepare && prepareCoreServiceAgentPatient(loadWord(message->data), agent) == -1) {
        if (row != nullptr && (row->code == 6 || row->code == 7) && cdmFindPatient(cdm, loadWord(message->data)) == nullptr)
            return refuseUnknownPatient(row, agent, loadWord(message->data), request, message);
        message->length = 0;
        return -1;
    }
    int result = action(row, getCoreServiceAgentController(core), message);
    if (result != -1 && message->length > 0) {
        AddressBlock swapped{};
        swapXServiceAddress(&swapped, &request);
        result = sendCoreServiceAgentReply(agent, message, result, &swapped);
    }
    message->length = 0;
    return result;
}

std::mutex g_replyLock;
std::map<std::pair<ORVACoreDataGeneralService*, int32_t>, int32_t> g_replyAgents;

}  // namespace

int coreSubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return coreRequest(row, context, message, true, true, pdcSubscribeAction);
}
// A peer that mirrors our patient may ask for control before it subscribes any value (a change
// from one of its applications comes first): the agent takes the patient up as a subscription does.
int coreSubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return coreRequest(row, context, message, true, true, pdcSubscribeControlAction);
}
int coreControlPatientVariablesWithDuration(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    return coreRequest(row, context, message, true, true, pdcControlWithDurationAction);
}
// A peer that mirrors one of our patients gives back its subscriptions when its last subscriber
// left: the agent stops sending them.
int coreUnsubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    const int32_t patientId = message != nullptr && message->data != nullptr && message->length >= 4
                                  ? loadWord(message->data)
                                  : INT_MAX;
    const int result = coreRequest(row, context, message, true, false, pdcUnsubscribeAction);
    PatientDataController* controller = core != nullptr ? getCoreServiceAgentController(core) : nullptr;
    if (result != -1 && controller != nullptr && controller->publication.records.getUsedCount != nullptr &&
        controller->publication.records.getUsedCount(&controller->publication.records) == 0) {
        CSLOG(com_kelmo::CSLOG_INFO, kCoreSource)
            << "Patient " << hexPatient(patientId) << ": the peer core service that mirrors it no longer subscribes its variables";
    }
    return result;
}
// The same for the control handles a peer's last controller of the mirror held.
int coreUnsubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    const int32_t patientId = message != nullptr && message->data != nullptr && message->length >= 4
                                  ? loadWord(message->data)
                                  : INT_MAX;
    const int result = coreRequest(row, context, message, true, false, pdcUnsubscribeControlAction);
    PatientDataController* controller = core != nullptr ? getCoreServiceAgentController(core) : nullptr;
    if (result != -1 && controller != nullptr && controller->control.records.getUsedCount != nullptr &&
        controller->control.records.getUsedCount(&controller->control.records) == 0) {
        CSLOG(com_kelmo::CSLOG_INFO, kCoreSource)
            << "Patient " << hexPatient(patientId) << ": the peer core service that mirrors it no longer controls its variables";
    }
    return result;
}
int coreControlPatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    ORVACoreDataManager* cdm = managerOf(agent);
    const int32_t carried = core != nullptr ? core->patientId.load() : INT_MAX;
    if (cdm != nullptr && carried != INT_MAX && nodeOf(carried) != cdm->idBase && message != nullptr &&
        message->data != nullptr) {
        // The owner's updates of the mirror this agent carries: its handles name the mirror's
        // variables; nothing is answered.
        const int32_t written = cdmMirrorWriteValues(core, message->data, message->length);
        message->length = 0;
        return written < 0 ? -1 : 0;
    }
    return coreRequest(row, context, message, false, false, pdcControlAction);
}
int coreControlPatientVariablesQuietly(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    std::cout << "!!!Update without logging" << std::endl;
    if (message != nullptr) asX(message)->value |= 1u;
    return coreControlPatientVariables(row, context, message);
}

// The owner's change announcement of the mirror this agent carries: our applications hear it.
int coreRelayMirrorEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    if (core == nullptr || row == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    const int32_t result = cdmMirrorRelayEvent(core, row->code, message->data, message->length);
    message->length = 0;
    return result < 0 ? -1 : 0;
}

int corePatientRecordsToEvents(MessageEntry*, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    PatientDataController* controller = getCoreServiceAgentController(core);
    ORVACoreService* cs = agent != nullptr ? agent->coreService : nullptr;
    if (core == nullptr || controller == nullptr || cs == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    const int64_t length = message->length;
    if (length < 8) {
        message->length = 0;
        return -1;
    }
    const int32_t patientId = loadWord(message->data);
    const int32_t count = loadWord(message->data + 4);
    // Each record: {handle, time, reserved, period, n} and n samples; at most 532 bytes.
    struct Rebuilt {
        std::vector<uint8_t> bytes;
    };
    std::vector<Rebuilt> records;
    int64_t offset = 8;
    for (int32_t i = 0; i < count; ++i) {
        if (offset + PDC_SAMPLE_HEADER_BYTES > length) break;
        const int32_t n = loadWord(message->data + offset + 16);
        const int64_t size = PDC_SAMPLE_HEADER_BYTES + 4 * static_cast<int64_t>(n);
        if (n < 0 || size > PDC_SAMPLE_RECORD_MAX_BYTES || offset + size > length) break;
        char name[32] = {};
        pdcGetControlVariableName(controller, loadWord(message->data + offset), name);
        Rebuilt r;
        r.bytes.resize(static_cast<size_t>(32 + size - 4));
        std::memcpy(r.bytes.data(), name, 32);
        std::memcpy(r.bytes.data() + 32, message->data + offset + 4, static_cast<size_t>(size - 4));
        records.push_back(std::move(r));
        offset += size;
    }
    int result = 0;
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
    if (!records.empty() && centre != nullptr && centre->handler != nullptr) {
        struct List {
            static int32_t count(const AppProtoSerialisingList* l) {
                return static_cast<int32_t>(static_cast<const std::vector<Rebuilt>*>(l->context)->size());
            }
            static int64_t size(const AppProtoSerialisingList* l) {
                int64_t total = 0;
                for (const auto& r : *static_cast<const std::vector<Rebuilt>*>(l->context)) total += r.bytes.size();
                return total;
            }
            static int32_t write(const AppProtoSerialisingList* l, int32_t index, uint8_t* out, int32_t room) {
                const auto& v = *static_cast<const std::vector<Rebuilt>*>(l->context);
                if (index < 0 || static_cast<size_t>(index) >= v.size()) return -1;
                const auto& b = v[static_cast<size_t>(index)].bytes;
                if (static_cast<int64_t>(b.size()) > room) return -1;
                std::memcpy(out, b.data(), b.size());
                return static_cast<int32_t>(b.size());
            }
        };
        const AppProtoSerialisingList list{&records, List::count, List::size, List::write};
        const AppProtoSerialisedSource source{patientId, &list};
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
        int32_t mode = APP_ELEMENT_CODE_DEFAULT;
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        const int32_t encoded = appProtoEncodeEvent36(nullptr, &mode, &source, buffer.data(), &capacity);
        if (encoded > 0) {
            XServiceMessage event{};
            event.message = ORVADataXBarMessage{nullptr, buffer.data(), encoded};
            event.address = asX(message)->address;
            const EventKey key{patientId, INT_MAX, INT_MAX, APP_PROTOCOL_ID, APP_CATEGORY_EVENT};
            result = centre->handler(centre, asX(message), &key, &event);
        } else {
            result = -1;
        }
    }
    message->length = 0;
    return result;
}

int cdmAgentExpectReply(ORVACoreDataGeneralService* gs, int32_t slot, int32_t agentAddress) {
    if (gs == nullptr || slot < 0 || agentAddress < 0) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_replyLock);
    g_replyAgents[{gs, slot}] = agentAddress;
    return 0;
}

int cdmAgentForgetReply(ORVACoreDataGeneralService* gs, int32_t slot) {
    std::lock_guard<std::mutex> guard(g_replyLock);
    return g_replyAgents.erase({gs, slot}) == 1 ? 0 : -1;
}

int coreDeliverPeerReply(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    auto* agent = static_cast<CSServiceAgent*>(context);
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    ORVACoreDataManager* cdm = managerOf(agent);
    if (core == nullptr || cdm == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    const int32_t carried = core->patientId.load();
    if (carried == INT_MAX || nodeOf(carried) == cdm->idBase) {
        message->length = 0;
        return -1;
    }
    setCSCoreServiceAgentReplyAddress(agent, message);
    XServiceMessage* x = asX(message);
    int result = 0;
    if (x->address.word[5] != XSERVICE_ADDRESS_UNSET) {
        const auto slot = static_cast<int32_t>(x->address.word[5]);
        const auto requester = static_cast<int32_t>(x->address.word[3]);
        ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(agent->coreService);
        bool expected = false;
        {
            // Only the agent the request went out through may complete its slot, and only once.
            std::lock_guard<std::mutex> guard(g_replyLock);
            auto it = g_replyAgents.find({gs, slot});
            if (it != g_replyAgents.end() && it->second == csServiceAgentGetAddress(agent)) {
                expected = true;
                g_replyAgents.erase(it);
            }
        }
        // The owner's handles of a mirror's variables are learnt here, on the thread that also
        // takes its updates, so none arrives before its handle is known.
        if (expected && requester >= 0 && row != nullptr && row->code == 262 && message->data != nullptr &&
            message->length >= 8 && nodeOf(loadWord(message->data)) != cdm->idBase) {
            cdmMirrorLearnHandles(core, message->data, message->length);
        }
        if (!expected || requester < 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreSource) << "Reply for reply slot " << slot << " refused";
            result = -1;
        } else if (cdgsWriteReplySlot(gs, requester, slot, x) < 0) {
            result = -1;
        } else {
            result = cdgsSignalReplySlot(gs, requester, slot);
        }
    }
    message->length = 0;
    return result;
}

int32_t coreServiceAgentSendRequest(CSServiceAgent* agent, ORVADataXBarMessage* message, int32_t mode,
                                    int32_t timeoutUs) {
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    ORVACoreDataGeneralService* gs = agent != nullptr ? coreServiceGetGeneralService(agent->coreService) : nullptr;
    if (core == nullptr || gs == nullptr || message == nullptr || message->data == nullptr ||
        message->length < XSERVICE_HEADER_SIZE) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    const int32_t address = csServiceAgentGetAddress(agent);
    const int32_t slot = cdgsAllocReplySlot(gs, address, timeoutUs);
    if (slot < 0) return -1;
    ORVACoreDataManager* cdm = managerOf(agent);
    AddressBlock block{};
    resetXServiceAddress(&block);
    // The first triple names the requester {core service, agent, reply slot}: the answer comes
    // back with it as its second triple.
    if (cdm != nullptr) block.word[0] = static_cast<uint32_t>(cdm->idBase);
    block.word[1] = static_cast<uint32_t>(address);
    block.word[2] = static_cast<uint32_t>(slot);
    cdmAgentExpectReply(gs, slot, address);
    if (setCSCoreServiceAgentMessageSource(agent, mode, message, &block) != 0 ||
        sendCSCoreServiceAgentMessage(agent, mode, message) < 0) {
        cdmAgentForgetReply(gs, slot);
        cdgsReleaseReplySlot(gs, address, slot);
        return -1;
    }
    return slot;
}

// ---- joining ------------------------------------------------------------------------------

namespace {

int initAgentKind(ORVACoreService*, CSServiceAgent* agent, int32_t peerValue, int32_t patientId) {
    if (agent == nullptr) return -1;
    if (agent->serviceType == 3) return initCSAppServiceAgent(agent);
    if (agent->serviceType == 2) return initCorePatientDataServiceAgent(agent, peerValue, patientId);
    return 0;
}

int releaseAgentKind(ORVACoreService*, CSServiceAgent* agent) {
    if (agent == nullptr) return -1;
    if (CSAppServiceAgent* app = getCSAppServiceAgent(agent)) return releaseCSAppServiceAgent(app);
    if (CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent))
        return releaseCorePatientDataServiceAgent(core);
    return 0;
}

// A flush that could not be completed was said; the agent's end goes on all the same.
int finishAgentKind(ORVACoreService*, CSServiceAgent* agent) {
    cdmFlushStoppedPatientToPeer(agent);
    return 0;
}

void* coreAgentController(ORVACoreService*, CSServiceAgent* agent) {
    return getCoreServiceAgentController(getCorePatientDataServiceAgent(agent));
}

// The pointer stays valid while the application keeps the patient agent (until the patient or
// the application goes).
void* applicationAgentController(ORVACoreService*, CSServiceAgent* agent, int32_t patientId) {
    const CSAppServiceAgentPatientKey key{0, patientId, 0};
    std::shared_ptr<PatientDataServiceAgent> found =
        findCSAppServiceAgentPatientAgent(getCSAppServiceAgent(agent), &key);
    return found ? getPatientDataServiceAgentController(found.get()) : nullptr;
}

int dispatchFromEngine(ORVACoreService* cs, XServiceMessage* message, int elementCode, bool forGeneralService) {
    if (forGeneralService) {
        csEngProtoCopyEventToLog(cs, message);
        return cdgsDispatchMessage(coreServiceGetGeneralService(cs), elementCode, message);
    }
    return csEngProtoActionDispatch(cs, message, elementCode);
}

}  // namespace

int cdmFillAgentNeighbours(CoreServiceNeighbours* neighbours) {
    if (neighbours == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    neighbours->initAgentKind = initAgentKind;
    neighbours->releaseAgentKind = releaseAgentKind;
    neighbours->finishAgentKind = finishAgentKind;
    neighbours->coreAgentController = coreAgentController;
    neighbours->applicationAgentController = applicationAgentController;
    neighbours->dispatchFromEngine = dispatchFromEngine;
    return 0;
}

// ---- mirrors of remote patients -----------------------------------------------------------

int cdmAttachMirrorAgent(CSServiceAgent* agent, ORVACoreDataManager* cdm, int32_t id, int32_t slot,
                         ORVACoreManagerPatient* patient) {
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    if (core == nullptr || cdm == nullptr || patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreSource);
        return -1;
    }
    PatientDataServiceAgentInitArgs init{};
    init.homeNodeId = cdm->idBase;
    init.kind = PDSA_KIND_CORE_SERVICE;
    init.patientSlot = slot;
    init.patientId = id;
    init.patient = patient;
    init.owner = agent;
    if (attachCorePatientDataServiceAgentPatient(core, &init) == -1) return -1;
    const int started = startCorePatientDataServiceAgentPatient(core);
    if (started == 0) cdmRegisterMirrorAgent(agent, id);
    return started;
}

int cdmOpenRemotePatientAgent(void* context, ORVACoreDataManager* cdm, int32_t ownerIdBase, int32_t id, int32_t slot,
                              ORVACoreManagerPatient* patient) {
    auto* cs = static_cast<ORVACoreService*>(context);
    CSServiceAgent* agent = createRemotePatientDataAgent(cs, ownerIdBase, id);
    if (agent == nullptr) return -1;
    return cdmAttachMirrorAgent(agent, cdm, id, slot, patient);
}

// ---- a patient goes: the plugins' agents drop what they keep for it ----------------------

int appServicePluginRemovePatientAgents(ORVAService* service, int32_t patientId) {
    if (service == nullptr || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kAppSource);
        return -1;
    }
    const CSAppServiceAgentPatientKey key{0, patientId, 0};
    int result = 0;
    // The service's table lock keeps every agent alive while its patient agent is dropped (the
    // plugin's disconnect frees agents under it); the workers joined here never take it.
    service->agents.lockTable(&service->agents);
    const int32_t slots = service->agents.getSlotCount(&service->agents);
    for (int32_t i = 0; i < slots; ++i) {
        auto* slot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, i));
        // Only a published agent: one being started builds its parts meanwhile.
        CSAppServiceAgent* app = slot != nullptr && slot->agent != nullptr && slot->agent->published
                                     ? getCSAppServiceAgent(slot->agent)
                                     : nullptr;
        if (app != nullptr) result |= dropCSAppServiceAgentPatientAgent(app, &key);
    }
    service->agents.unlockTable(&service->agents);
    // An agent taken out of its table (its session ended) drops its patient agents as it goes:
    // the patient waits for that.
    if (csPluginWaitForAgentDrops(service, patientId) != 0) result = -1;
    return result;
}

int cdmDropServicePatientAgents(ORVAService* service, int32_t serviceType, int32_t patientId) {
    if (serviceType == 3) return appServicePluginRemovePatientAgents(service, patientId);
    if (serviceType == 2) return coreServicePluginRemovePatientAgents(service, patientId);
    return -1;
}

void cdmSetMirrorSubscribeSeam(CdmMirrorSubscribeSeam seam, void* context) {
    g_mirrorSubscribeSeamContext.store(context);
    g_mirrorSubscribeSeam.store(seam);
}
