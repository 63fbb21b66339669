// Compound, condition and service commands of the application protocol: compound_patient,
// applycond_patient, attach_detach_simulator_to_patient, subscribe events,
// set_zep_patient_type, control_labor and simulator version.
#include "ORVACSAppProtoActionInternal.h"

#include "ORVACSServiceAgent.h"
#include "ORVACoreServiceChainActions.h"

#include <climits>
#include <cstring>
#include <vector>

using namespace csapp;

namespace {

// Twelve 32-bit words precede the inner messages; the handler reads word 0, which must be 1, word
// 10 with flags and word 11 with the count.
constexpr int32_t kCompoundHeadBytes = 48;
// Three words precede the single inner command; only word 1 is checked, and it must be 1.
constexpr int32_t kConditionHeadBytes = 12;

// Valid only because handlers are given a message that is the first part of an XServiceMessage;
// address and value are reached through it.
inline XServiceMessage* recordOf(ORVADataXBarMessage* message) { return reinterpret_cast<XServiceMessage*>(message); }

// Length word of an inner message's generic header, which arrives in network order.
int64_t innerLength(const uint8_t* p) {
    // Bytes 00 00 01 2C give 300. The 64-bit result keeps a huge length positive: FF FF FF FF
    // becomes 4294967295 and fails the limit checks instead of turning into -1.
    return static_cast<int64_t>((uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7]);
}

}  // namespace

// Walks the inner messages packed behind the head and runs each through the root agent's unwrap,
// as if it had arrived alone. With inner lengths 20 and 30 the 50 remaining bytes fall to 30 and
// then 0; a count of 3 would then fail for want of another header.
int appActionCompoundPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("compound_patient", true);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyAtLeast(message, kCompoundHeadBytes)) return refuse(message);
    const int32_t count = word(message, 11);
    if (count <= 0 || word(message, 0) != 1) return refuse(message);
    XServiceMessage* outer = recordOf(message);
    std::vector<uint8_t> buffer(static_cast<size_t>(PROTOCOL_MESSAGE_BUFFER_SIZE));
    XServiceMessage inner{};
    inner.message.address = outer->message.address;
    inner.address = outer->address;
    // The head's flags are merged with the outer message's, so each inner command runs with both.
    inner.value = outer->value | static_cast<uint32_t>(word(message, 10));

    // Each inner message is a whole application-protocol message of L bytes, 8 <= L <= what is
    // left of the body and L <= 10004; a message that breaks this ends the walk with -1.
    int64_t remaining = static_cast<int64_t>(message->length) - kCompoundHeadBytes;
    const uint8_t* position = message->data + kCompoundHeadBytes;
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Ensures that the length word about to be read lies inside the body.
        if (remaining < PROTOCOL_HEADER_SIZE) {
            result = -1;
            break;
        }
        const int64_t length = innerLength(position);
        if (length < PROTOCOL_HEADER_SIZE || length > remaining || length > PROTOCOL_MESSAGE_BUFFER_SIZE) {
            result = -1;
            break;
        }
        // After a failed inner command the rest is walked but no longer dispatched.
        if (result != -1 && frame.root->unwrap != nullptr) {
            // Clears what a longer earlier message left behind, so no stale bytes follow the
            // current one.
            std::fill(buffer.begin(), buffer.end(), 0);
            // The header conversion and the handler work in place, so they get a copy and the
            // packed body stays intact for the walk.
            std::memcpy(buffer.data(), position, static_cast<size_t>(length));
            inner.message.data = buffer.data();
            inner.message.length = static_cast<int32_t>(length);
            // The header must be in host order before unwrap sees it. OR makes -1 stick, since -1
            // combined with anything is still -1.
            result |= protocolAgentHeaderToHost(frame.root, buffer.data(), inner.message.length, 0);
            if (result != -1) result |= frame.root->unwrap(frame.root, &inner.message, 0);
        }
        position += length;
        remaining -= length;
    }
    message->length = 0;
    return result;
}

// Strips the condition head and runs the rest as an ordinary command in the same buffer. What the
// inner handler leaves in the message, and its result, go straight back to the caller.
int appActionApplyConditionPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("applycond_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyAtLeast(message, kConditionHeadBytes + PROTOCOL_HEADER_SIZE) || word(message, 1) != 1)
        return refuse(message);
    const int32_t length = message->length - kConditionHeadBytes;
    // Source and target overlap, so memmove is required: a 60-byte body moves down by 12 and
    // leaves a 48-byte command.
    std::memmove(message->data, message->data + kConditionHeadBytes, static_cast<size_t>(length));
    message->length = length;
    // The inner command is applied as a condition: its chain step sends no application event.
    recordOf(message)->value |= CHAIN_FLAG_NO_EVENT;
    if (protocolAgentHeaderToHost(frame.root, message->data, length, 0) == -1) return refuse(message);
    if (frame.root->unwrap == nullptr) return refuse(message);
    return frame.root->unwrap(frame.root, message, 0);
}

int appActionAttachDetachSimulator(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("attach_detach_simulator_to_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    // {simulator reference, patient reference, flag, char name[128]}.
    if (!bodyExactly(message, 140)) return refuse(message);
    // The request starts with the patient, the wire format with the simulator, hence word 1 before
    // word 0.
    CSSimulatorAttachRequest request{word(message, 1), word(message, 0), word(message, 2), {}};
    // The name the instructor saw in its row: the action refuses the attach when the reference
    // names another simulator now.
    std::memcpy(request.simulatorName, message->data + 12, sizeof request.simulatorName);
    // The name comes from the client and may fill all 128 bytes, so the last one is forced to end
    // the string.
    request.simulatorName[sizeof request.simulatorName - 1] = '\0';
    if (request.attachFlag != 0 && request.attachFlag != 1) return refuse(message);
    const int result =
        request.patientId == PATIENT_NO_ID ? 0 : csaAttachDetachSimulator(frame.cs, &frame.header, &request);
    return noReply(message, result);
}

int appActionSubscribeEvents(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("subscribe events", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 16)) return refuse(message);
    const int32_t kinds[4] = {word(message, 0), word(message, 1), word(message, 2), word(message, 3)};
    return noReply(message, csaSubscribeEvents(frame.cs, &frame.header, kinds));
}

// The action's own result is not used. The reply carries the type read back afterwards, so the
// client sees what is in force even if its request was not taken over.
int appActionSetZEPPatientType(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("set_zep_patient_type", true);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 4)) return refuse(message);
    const int32_t requested = word(message, 0);
    csaSetZEPPatientType(frame.cs, &frame.header, &requested);
    const int32_t inForce = getZEPPatientType();
    return csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeSetZEPPatientTypeReply(frame.root, ec, &inForce, buffer, capacity);
    });
}

int appActionControlLabor(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("control_labor", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 12)) return refuse(message);
    const int32_t id = word(message, 0);
    // A missing patient id skips the action, and the reply is 0 in either case. The third word
    // arrives as an integer and is converted to float by value.
    if (id != PATIENT_NO_ID)
        csaControlLabor(frame.cs, &frame.header, id, word(message, 1), static_cast<float>(word(message, 2)));
    return noReply(message, 0);
}

int appActionSimulatorVersion(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("simulator version", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    AppProtoSimulatorVersion version{};
    // Copies at most one byte less than the field holds; the structure starts zeroed, so the text
    // stays terminated even when it is cut.
    std::strncpy(version.version, CS_SIMULATOR_VERSION, sizeof version.version - 1);
    version.word[0] = 0;
    version.word[1] = 1;
    const int result = csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeSimulatorVersionReply(frame.root, ec, &version, buffer, capacity);
    });
    // Any result other than -1 is reported as 0.
    return result == -1 ? -1 : 0;
}
