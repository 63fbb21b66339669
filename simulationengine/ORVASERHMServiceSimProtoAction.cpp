/*
 * Answers the simulation-protocol messages a peer sends by overriding actions in the agent's
 * protocol tree. An RHM action gets the agent as context, marks it, looks up its data controller
 * and hands over to an SDC action. That one reads the request from the message record into lists,
 * calls the controller and encodes the reply into the same record, so reading must end before
 * encoding starts. The record's length carries the outcome back: above 0, with a result other than
 * -1, there is a reply to send. Replies too long for one message partly go out from inside the SDC
 * action.
 */
#include "ORVASERHMServiceSimProtoAction.h"

#include "CSLog.h"
#include "ORVASERHMService.h"
#include "ORVASESimProtoAction.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationProtocol.h"

#include <cstring>
#include <vector>

namespace {

const char* const kSERHMServiceSimProtoActionSource = "ORVASERHMServiceSimProtoAction";
const char* const kSDCSource = "ORVASDCSimProtoAction";

// Reply entries one message holds: (10004 - 12 header - 8 list head) / entry size.
constexpr int32_t kSubscribeRepliesPerMessage =
    (RHM_MESSAGE_SIZE - SIM_HEADER_SIZE - SIM_SUBSCRIBE_REPLY_HEAD) / SIM_SUBSCRIBE_REPLY_ENTRY;
constexpr int32_t kPublishRepliesPerMessage =
    (RHM_MESSAGE_SIZE - SIM_HEADER_SIZE - SIM_PUBLISH_REPLY_HEAD) / SIM_PUBLISH_REPLY_ENTRY;
// With 9984 bytes left for entries this is 9984 / 52 = 192 subscribe replies and 9984 / 48 = 208
// publish replies, both without remainder. A size change that alters either number stops the build
// here instead of quietly moving the point where replies are split.
static_assert(kSubscribeRepliesPerMessage == 192 && kPublishRepliesPerMessage == 208);

// An ORVA array of T for one action, freed with the scope.
template <typename T>
struct ActionList {
    // Reader targets keep the address of this array, so the object must stay in place while a
    // target refers to it.
    ORVAArray array{};
    // False when the array could not be set up. The actions test it before they touch the array,
    // and the destructor then frees nothing.
    bool ready;
    ActionList() { ready = initORVAArrayOf<T>(&array, 128, 64) == 0; }
    ~ActionList() {
        if (ready) freeORVAArray(&array);
    }
};

ORVASERHMAgent* agentOf(void* context) { return static_cast<ORVASERHMAgent*>(context); }

// The RHM actions call this before their own argument checks, so a message that is then refused
// still counts as handled.
void markHandled(ORVASERHMAgent* agent) {
    if (agent != nullptr) agent->actionRan = true;
}

// SDC actions are not given the agent, so it is reached through the controller. Without a
// controller or an agent the mark is skipped and the caller still returns its -1.
void markMalformed(ORVASimulatorDataController* sdc, const char* why) {
    auto* agent = sdc == nullptr ? nullptr : static_cast<ORVASERHMAgent*>(sdc->agent);
    if (agent != nullptr) agent->malformed = why;
}

template <typename Entry>
bool namesTerminated(ORVAArray* list) {
    for (int32_t i = 0; i < list->count; ++i) {
        const auto* e = static_cast<const Entry*>(list->get(list, i));
        // strnlen gives 32 only when none of the 32 bytes is NUL: a name of 31 characters passes,
        // one of 32 fails. The bound matters because the readers copy such a name without adding a
        // terminator. An empty list passes.
        if (strnlen(e->name, SIM_NAME_LENGTH) == SIM_NAME_LENGTH) return false;
    }
    return true;
}

// Shared tail of the RHM actions around one SDC action.
int runSDCAction(int (*action)(MessageEntry*, ORVASimulatorDataController*, ORVADataXBarMessage*), MessageEntry* row,
                 void* context, ORVADataXBarMessage* message) {
    ORVASERHMAgent* agent = agentOf(context);
    markHandled(agent);
    if (agent == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
        return -1;
    }
    ORVASimulatorDataController* sdc = getRHMAgentController(agent);
    if (sdc == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
        return -1;
    }
    int result = action(row, sdc, message);
    // The -1 test comes first because a failed action may leave the request itself in the record,
    // with its length still above 0, and that must not go back to the peer. Actions without a
    // reply set the length to 0, so a result such as 3 accepted values is never taken for an
    // element code. When a reply is sent, the send's result replaces the action's.
    if (result != -1 && message->length > 0) result = sendRHMReply(message, agent, result);
    message->length = 0;
    return result;
}

// Encodes a reply list into the message record. The element code left by the encoder, or -1.
template <typename Source, typename Encoder>
int encodeReply(ProtocolAgentNode* protocol, Encoder encode, const Source* source, ORVADataXBarMessage* message) {
    // Encoding goes to a separate buffer, so the record's data changes only after the encoder has
    // succeeded. The record must have room for a full encoded message.
    std::vector<uint8_t> buffer(RHM_MESSAGE_SIZE);
    int32_t capacity = RHM_MESSAGE_SIZE;
    int32_t elementCode = SIM_CONVERSION_DEFAULT;
    const int32_t length = encode(protocol, &elementCode, source, buffer.data(), &capacity);
    // A length of 0 counts as failure too. Emptying the record keeps the request, which may still
    // be in it, from being taken for a reply.
    if (length <= 0) {
        message->length = 0;
        return -1;
    }
    std::memcpy(message->data, buffer.data(), static_cast<size_t>(length));
    message->length = length;
    return elementCode;
}

// Sends a reply list in messages of at most `perMessage` entries: all but the last go out here,
// the last is left in the message record for the caller to send. Its element code, or -1 when
// an encode or a send failed (the message is then emptied).
template <typename Entry, typename SourceRecord, typename Encoder>
int encodeReplies(ProtocolAgentNode* protocol, Encoder encode, uint32_t controllerId, ORVAArray* replies,
                  int32_t perMessage, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message) {
    auto* agent = static_cast<ORVASERHMAgent*>(sdc->agent);
    // Runs on across the chunks. With 400 subscribe replies the parts hold 192, 192 and 16
    // entries: the first two are sent here and the 16 are left in the record.
    int32_t next = 0;
    for (;;) {
        ORVAArray chunk{};
        if (initORVAArrayOf<Entry>(&chunk, perMessage, 0) != 0) {
            message->length = 0;
            return -1;
        }
        for (; next < replies->count && chunk.count < perMessage; ++next) chunk.insert(&chunk, -1, replies->get(replies, next));
        const SourceRecord source{controllerId, &chunk};
        const int elementCode = encodeReply(protocol, encode, &source, message);
        // The source record points at the chunk only during the encode, so it can be freed here,
        // ahead of all the exits below.
        freeORVAArray(&chunk);
        // Testing for the end after the encode has two effects: an empty reply list still yields
        // one message with no entries, and exactly 192 replies yield one message, not a second
        // empty one. If a later part fails, the parts before it have already gone out.
        if (elementCode == -1 || next >= replies->count) return elementCode;
        // More entries follow: this part goes out now.
        if (agent == nullptr || sendRHMReply(message, agent, elementCode) == -1) {
            message->length = 0;
            return -1;
        }
    }
}

// Null for a missing row or one the protocol check does not accept. Actions without a reply call
// it only for that check; the others also need the node for encoding.
ProtocolAgentNode* protocolOfRow(MessageEntry* row) {
    if (row == nullptr) return nullptr;
    const SEMessageActionContext c{row->code, row->owner};
    return checkSimulationProtocolMessage(&c);
}

}  // namespace

int initRHMProtocolAgents(ProtocolAgentNode* tree, ORVASERHMAgent* agent) {
    if (tree == nullptr || agent == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
        return -1;
    }
    // When this fails there is no release here; once it has succeeded, each failure below releases
    // the tree before returning.
    if (initSimulationProtocolAgent(tree, agent) != 0) return -1;
    int result = 0;
    ProtocolAgentNode* general = protocolAgentFindChild(tree, SIM_CLASS_GENERAL);
    ProtocolAgentNode* data = protocolAgentFindChild(tree, SIM_CLASS_DATA);
    ProtocolAgentNode* events = protocolAgentFindChild(tree, SIM_CLASS_EVENT);
    ProtocolAgentNode* setup = protocolAgentFindChild(tree, SIM_CLASS_SETUP);
    if (general == nullptr || data == nullptr || events == nullptr || setup == nullptr) {
        protocolAgentRelease(tree);
        return -1;
    }
    // Results are combined with OR, so one failed override is enough to make the whole setup fail
    // at the end.
    result |= protocolAgentOverrideAllActions(general, rhmDefaultAction);
    result |= protocolAgentOverrideAllActions(data, rhmDefaultAction);
    const ProtocolOverride rows[6] = {{SIM_SUBSCRIBE, rhmSubscribeAction},     {SIM_PUBLISH, rhmPublishAction},
                                      {SIM_VALUES, rhmValuesAction},           {SIM_UNSUBSCRIBE, rhmUnsubscribeAction},
                                      {SIM_UNPUBLISH, rhmUnpublishAction},     {SIM_VERSION, rhmVersionAction}};
    // Must follow the blanket override of the data class: in the other order rhmDefaultAction
    // would replace these six.
    result |= protocolAgentOverrideMessageActions(data, 6, rows);
    // Events and setup commands are the engine's own traffic with the core service: from a peer
    // they are consumed and dropped (a peer's CMD_FLUSH never reaches the flush action).
    result |= protocolAgentOverrideAllActions(events, rhmDropAction);
    result |= protocolAgentOverrideAllActions(setup, rhmDropAction);
    if (result != 0) {
        protocolAgentRelease(tree);
        return -1;
    }
    return 0;
}

int sendRHMReply(ORVADataXBarMessage* message, ORVASERHMAgent* agent, int32_t elementCode) {
    if (message == nullptr || agent == nullptr || agent->send == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
        return -1;
    }
    // An empty message is no error: 0 is returned and the agent's send is not called.
    if (message->length < 1) return 0;
    // The send works on its own copy of the record, so changes it makes to the fields do not reach
    // the caller, which still resets the length itself.
    ORVADataXBarMessage copy = *message;
    return agent->send(agent, 1, elementCode, &copy);
}

int rhmDefaultAction(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASERHMAgent* agent = agentOf(context);
    markHandled(agent);
    ORVASimulationEngine* engine = getRHMAgentEngine(agent);
    if (row == nullptr || agent == nullptr || message == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
        if (message != nullptr) message->length = 0;
        return -1;
    }
    int result = -1;
    if (row->action == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
    } else {
        // The row's own action expects the engine as context, not the agent this function was
        // given. Its result doubles as the element code when it leaves a reply, and it is returned
        // whether or not the send succeeds.
        result = row->action(row, engine, message);
        if (result != -1 && message->length > 0) sendRHMReply(message, agent, result);
    }
    message->length = 0;
    return result;
}

int rhmDropAction(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASERHMAgent* agent = agentOf(context);
    markHandled(agent);
    if (message != nullptr) message->length = 0;
    if (agent == nullptr || row == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
        return -1;
    }
    // fetch_add returns the count before the increment, so only the first drop sees 0 and logs.
    // Later drops still raise the counter, which keeps a busy peer from filling the log.
    if (agent->dropped.fetch_add(1) == 0) {
        const int simClass = row->owner != nullptr ? row->owner->id : -1;
        CSLOG(com_kelmo::CSLOG_WARNING, kSERHMServiceSimProtoActionSource) << "RHM agent " << agent->index << " (" << agent->peer
                                                 << "): class " << simClass << " message " << row->code
                                                 << " from the peer dropped; further ones are dropped silently";
    }
    // Dropping is the intended outcome, so it reports success; -1 is kept for missing arguments.
    return 0;
}

int rhmSubscribeAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message) {
    return runSDCAction(sdcSubscribeAction, row, agent, message);
}
int rhmPublishAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message) {
    return runSDCAction(sdcPublishAction, row, agent, message);
}
int rhmValuesAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message) {
    return runSDCAction(sdcValuesAction, row, agent, message);
}
int rhmUnsubscribeAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message) {
    return runSDCAction(sdcUnsubscribeAction, row, agent, message);
}
int rhmUnpublishAction(MessageEntry* row, void* agent, ORVADataXBarMessage* message) {
    return runSDCAction(sdcUnpublishAction, row, agent, message);
}

int rhmVersionAction(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ORVASERHMAgent* agent = agentOf(context);
    markHandled(agent);
    ProtocolAgentNode* protocol = protocolOfRow(row);
    if (protocol == nullptr || agent == nullptr || message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kSERHMServiceSimProtoActionSource);
        if (message != nullptr) message->length = 0;
        return -1;
    }
    // The record still holds the request at this point; from here on its length stands for the
    // reply only.
    message->length = 0;
    SimVersionReply reply{};
    reply.controllerId = static_cast<uint32_t>(agent->sdc.controllerId);
    // The copy stops one byte short of the field and the reply starts zeroed, so the text stays
    // terminated even if it had to be cut.
    std::strncpy(reply.version, RHM_VERSION_TEXT, sizeof reply.version - 1);
    reply.word1 = 1;
    reply.word2 = 1;
    const int elementCode = encodeReply(protocol, encodeSimVersionReply, &reply, message);
    if (elementCode == -1) return -1;
    const int sent = sendRHMReply(message, agent, elementCode);
    message->length = 0;
    // The send's result is reduced to 0 or -1, so callers never see an element code from this
    // action.
    return sent == -1 ? -1 : 0;
}

// ---- data-controller actions --------------------------------------------------------------

int sdcSubscribeAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message) {
    ProtocolAgentNode* protocol = protocolOfRow(row);
    if (sdc == nullptr || protocol == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kSDCSource);
        return -1;
    }
    ActionList<SimSubscribeEntry> requests;
    SimSubscribeListTarget target{0, &requests.array};
    // The entries are copied out into the list here, which is what lets the reply be encoded into
    // the same record later.
    if (!requests.ready || readSimSubscribeList(message->data, message->length, &target) != 0) return -1;
    if (!namesTerminated<SimSubscribeEntry>(&requests.array)) {
        markMalformed(sdc, "an item name without a terminator");
        message->length = 0;
        return -1;
    }
    ActionList<SimSubscribeReplyEntry> replies;
    // -1 means the whole request was refused, for example for another controller id or an empty
    // list. Refused entries alone do not give -1: if none is granted the count is 0 and an empty
    // reply follows.
    if (!replies.ready || subscribeSDCList(sdc, target.controllerId, &requests.array, &replies.array) == -1) {
        message->length = 0;
        return -1;
    }
    for (int32_t i = 0; i < replies.array.count; ++i) {
        auto* e = static_cast<SimSubscribeReplyEntry*>(replies.array.get(&replies.array, i));
        float value;
        std::memcpy(&value, &e->valueWord, 4);
        // The controller left the plain float bits in valueWord. They are turned into the word for
        // the entry's scale in place, so this must run exactly once per entry and before the
        // encode.
        e->valueWord = simProtoValueWord(e->scale, value);
    }
    return encodeReplies<SimSubscribeReplyEntry, SimSubscribeReplySource>(
        protocol, encodeSimSubscribeReply, target.controllerId, &replies.array, kSubscribeRepliesPerMessage, sdc,
        message);
}

int sdcPublishAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message) {
    ProtocolAgentNode* protocol = protocolOfRow(row);
    if (sdc == nullptr || protocol == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kSDCSource);
        return -1;
    }
    ActionList<SimPublishEntry> requests;
    SimPublishListTarget target{0, &requests.array};
    if (!requests.ready || readSimPublishList(message->data, message->length, &target) != 0) return -1;
    if (!namesTerminated<SimPublishEntry>(&requests.array)) {
        markMalformed(sdc, "an item name without a terminator");
        message->length = 0;
        return -1;
    }
    ActionList<SimPublishReplyEntry> replies;
    if (!replies.ready || publishSDCList(sdc, target.controllerId, &requests.array, &replies.array) == -1) {
        message->length = 0;
        return -1;
    }
    for (int32_t i = 0; i < replies.array.count; ++i) {
        auto* e = static_cast<SimPublishReplyEntry*>(replies.array.get(&replies.array, i));
        float value;
        std::memcpy(&value, &e->valueWord, 4);
        // As for subscriptions: float bits become the scaled word once, ahead of the encode.
        e->valueWord = simProtoValueWord(e->scale, value);
    }
    return encodeReplies<SimPublishReplyEntry, SimPublishReplySource>(
        protocol, encodeSimPublishReply, target.controllerId, &replies.array, kPublishRepliesPerMessage, sdc, message);
}

namespace {
// Shared by unsubscribe and unpublish, which differ only in the controller operation passed in.
// The operation goes through the whole list even if an id is unknown: the others are still removed
// and the result is -1.
int idListAction(int (*operation)(ORVASimulatorDataController*, uint32_t, ORVAArray*), MessageEntry* row,
                 ORVASimulatorDataController* sdc, ORVADataXBarMessage* message) {
    if (sdc == nullptr || protocolOfRow(row) == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kSDCSource);
        return -1;
    }
    ActionList<uint32_t> ids;
    SimItemIdListTarget target{0, &ids.array};
    int result = -1;
    if (ids.ready && readSimItemIdList(message->data, message->length, &target) == 0)
        result = operation(sdc, target.controllerId, &ids.array);
    // Runs on success and failure alike, so the request is not mistaken for a reply by the RHM
    // action.
    message->length = 0;
    return result;
}
}  // namespace

int sdcUnsubscribeAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message) {
    return idListAction(unsubscribeSDCList, row, sdc, message);
}

int sdcUnpublishAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message) {
    return idListAction(unpublishSDCList, row, sdc, message);
}

int sdcValuesAction(MessageEntry* row, ORVASimulatorDataController* sdc, ORVADataXBarMessage* message) {
    if (sdc == nullptr || protocolOfRow(row) == nullptr || message == nullptr) {
        CS_ARGCHECK_TRACE(kSDCSource);
        return -1;
    }
    ActionList<SimValueElement> values;
    // The reader sets the change mode to 1, and the controller stores it as the pending mark of
    // each value. The values are not written to the patient here: the publication pass later picks
    // up the items whose mark is 1.
    SimValueListTarget target{0, 0, &values.array};
    int result = -1;
    if (values.ready && readSimValueList(message->data, message->length, &target) == 0)
        result = writeSDCValueList(sdc, target.controllerId, target.changeMode, &values.array);
    message->length = 0;
    return result;
}
