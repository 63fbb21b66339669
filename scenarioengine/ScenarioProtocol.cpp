/*
 * Builds and checks the scenario protocol's messages. An encoder turns its source record into
 * host-order words at the start of the caller's buffer, converts them in place, then puts a header
 * in front, either through the class's child agent or directly when no agent is given. In the
 * other direction, the two init functions register a decoder per message code. A validating
 * decoder strips the leaf header, converts the words and returns the payload length, or -1 when
 * the size does not match the layout. Conversion has to precede the size rules, because they read
 * counts and lengths as host words.
 */
#include "ScenarioProtocol.h"

#include "CSLog.h"

#include <cstring>

namespace {

constexpr const char* kScenarioProtocolSource = "ScenarioProtocol";

// Rows are looked up by class and code together, so a code number only has to be unique within its
// own class. A new message needs a row here before findSceCodeInfo can name it.
const SceCodeInfo kCodeTable[] = {
    {SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST, "CMD_GET_SCENARIO_LIST", SCE_COMMAND},
    {SCE_CLASS_INFO, CMD_GET_CONDITION_OBJECT_LIST, "CMD_GET_CONDITION_OBJECT_LIST", SCE_COMMAND},
    {SCE_CLASS_INFO, CMD_GET_SCENARIO_FILE_LIST, "CMD_GET_SCENARIO_FILE_LIST", SCE_COMMAND},
    {SCE_CLASS_INFO, CMD_GET_PATIENT_SCENARIO_LIST, "CMD_GET_PATIENT_SCENARIO_LIST", SCE_COMMAND},
    {SCE_CLASS_INFO, CMD_GET_CONDITION_OBJECT, "CMD_GET_CONDITION_OBJECT", SCE_COMMAND},
    {SCE_CLASS_INFO, CMD_SCE_START_PATIENT, "CMD_SCE_START_PATIENT", SCE_COMMAND},
    {SCE_CLASS_INFO, CMD_SCE_RESET_PATIENT, "CMD_SCE_RESET_PATIENT", SCE_COMMAND},
    {SCE_CLASS_INFO, SCE_REPLY_SCENARIO_LIST, "scenario list", SCE_REPLY},
    {SCE_CLASS_INFO, SCE_REPLY_CONDITION_OBJECT_LIST, "condition-object list", SCE_REPLY},
    {SCE_CLASS_INFO, SCE_REPLY_SCENARIO_FILE_LIST, "scenario file list", SCE_REPLY},
    {SCE_CLASS_INFO, SCE_REPLY_PATIENT_SCENARIO_LIST, "patient scenario list", SCE_REPLY},
    {SCE_CLASS_INFO, SCE_REPLY_CONDITION_OBJECTS, "condition objects", SCE_REPLY},
    {SCE_CLASS_EDIT, CMD_LOAD_SCENARIO, "load scenario", SCE_COMMAND},
    {SCE_CLASS_EDIT, CMD_OPEN_SCENARIO, "open scenario", SCE_COMMAND},
    {SCE_CLASS_EDIT, CMD_GET_SCENARIO, "CMD_GET_SCENARIO", SCE_COMMAND},
    {SCE_CLASS_EDIT, CMD_GET_SCENARIO_OBJECT, "CMD_GET_SCENARIO_OBJECT", SCE_COMMAND},
    {SCE_CLASS_EDIT, CMD_MODIFY_SCENARIO, "CMD_MODIFY_SCENARIO", SCE_COMMAND},
    {SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO, "close scenario", SCE_COMMAND},
    {SCE_CLASS_EDIT, SCE_REPLY_OPENED_OBJECTS, "scenario objects of an opened scenario", SCE_REPLY},
    {SCE_CLASS_EDIT, SCE_REPLY_SCENARIO, "scenario", SCE_REPLY},
    {SCE_CLASS_EDIT, SCE_REPLY_SCENARIO_OBJECTS, "scenario objects", SCE_REPLY},
    {SCE_CLASS_EDIT, SCE_REPLY_MODIFY, "modify result", SCE_REPLY},
    {SCE_CLASS_EXECUTION, CMD_START_SCENARIO, "start scenario", SCE_COMMAND},
    {SCE_CLASS_EXECUTION, CMD_PAUSE_SCENARIO, "pause or resume scenario", SCE_COMMAND},
    {SCE_CLASS_EXECUTION, CMD_JUMP_SCENARIO, "jump to state", SCE_COMMAND},
    {SCE_CLASS_EXECUTION, CMD_STOP_SCENARIO, "stop scenario", SCE_COMMAND},
    {SCE_CLASS_EVENT, SCE_EVENT_STATE, "State", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_OPEN, "Open", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_LOAD, "Load", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_CLOSE, "Close", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_STATE_CHANGE, "StateChange", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_CUSTOM_VARIABLE, "Custom variable", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_START, "Start", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_PAUSE, "Pause", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_STOP, "Stop", SCE_EVENT},
    {SCE_CLASS_EVENT, SCE_EVENT_APPLY_MEDICALCOND, "Apply Medicalcond", SCE_EVENT},
};

// Copied with memcpy because a word need not be aligned: in a state change event the second length
// word follows a block of arbitrary byte length.
inline int32_t hostWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void putHostWord(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }
inline void putHostHalf(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Converts `bytes` bytes of whole 32-bit words in place; nothing to convert is success for a
// known conversion type.
bool convertWords(uint8_t* p, int64_t bytes, int conversionType) {
    // The type is still checked when there are no bytes, so an unknown conversion type fails in
    // the same way whether or not there is data. The conversion is in place, so a word must pass
    // through here once only; a byte-swapping type applied twice would restore the wire order.
    if (bytes == 0) return conversionType >= 0 && conversionType <= PROTOCOL_ELEMENT_CODE_MAX;
    // A length such as 6 is refused as a whole rather than converting the first word and leaving
    // two bytes over. The upper bound keeps the narrowing cast below exact.
    if (bytes < 0 || bytes > INT32_MAX || bytes % 4 != 0) return false;
    return protocolArrayToHost32(p, static_cast<int32_t>(bytes), conversionType) == 0;
}

// Removes the leaf header: the payload length, or -1.
int32_t stripHeader(ORVADataXBarMessage* message) {
    // A missing message or data pointer is a caller error and is traced; a message that is merely
    // too short fails silently with -1.
    if (message == nullptr || message->data == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    // Checked before the strip so that the header is known to be present. The message is changed
    // from here on, so callers must take its data pointer and length after this call.
    if (message->length < PROTOCOL_HEADER_SIZE) return -1;
    if (protocolMessageStripHeader(message) != 0) return -1;
    return message->length;
}

// Exactly `size` bytes, all of them words.
int validateExact(ORVADataXBarMessage* message, int conversionType, int32_t size) {
    // A failed strip gives -1, which differs from every valid size, so one comparison covers both
    // a bad header and a wrong length. The size must be a multiple of 4, or convertWords refuses
    // it.
    const int32_t n = stripHeader(message);
    if (n != size) return -1;
    if (!convertWords(message->data, n, conversionType)) return -1;
    return n;
}

// Resolves the conversion type an encoder works with; false (with the trace for a null pointer)
// when there is none it knows.
bool resolveConversion(int32_t* conversionType, int32_t fallback) {
    if (conversionType == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return false;
    }
    // The resolved type is written back, so the caller learns which conversion was applied to the
    // payload even though it asked for the default.
    if (*conversionType == SCE_CONVERSION_DEFAULT) *conversionType = fallback;
    return *conversionType >= 0 && *conversionType <= PROTOCOL_ELEMENT_CODE_MAX;
}

// On entry *length is the capacity of the buffer and on success it is the size of the whole
// message. The payload must already be at the start of the buffer and already converted. The
// result is read back from *length in the agent case, not taken from the return value of the
// agent's wrap.
int32_t wrapClass(uint8_t messageClass, uint8_t* buffer, int32_t* length, int32_t payloadLength,
                  ProtocolAgentNode* agent, int32_t code, int conversionType) {
    if (buffer == nullptr || length == nullptr || payloadLength < 0) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    // Without an agent the header is written directly. With one, the child registered for this
    // class must exist and have a wrap function; there is no fallback to the direct header when it
    // does not.
    if (agent == nullptr) return prependSceMessageHeader(messageClass, code, payloadLength, buffer, length);
    ProtocolAgentNode* classAgent = protocolAgentFindChild(agent, messageClass);
    if (classAgent == nullptr || classAgent->wrap == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    if (classAgent->wrap(classAgent, PROTOCOL_ID_NONE, static_cast<uint16_t>(code), buffer, payloadLength, length,
                         conversionType) == -1)
        return -1;
    return *length;
}

// Shared signature of the three class wraps below, so that encodeWords can be given the message
// class as a function.
typedef int32_t (*WrapFunction)(uint8_t*, int32_t*, int32_t, ProtocolAgentNode*, int32_t, int);

// The common encoder steps: the payload words (host order) at the start of the buffer,
// converted, then wrapped.
int32_t encodeWords(ProtocolAgentNode* agent, int32_t* conversionType, int32_t fallback, uint8_t* buffer,
                    int32_t* length, const int32_t* words, int32_t count, WrapFunction wrap, int32_t code) {
    // Tested before the conversion type is resolved, so a call with a null buffer or length leaves
    // the caller's type untouched.
    if (buffer == nullptr || length == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    if (!resolveConversion(conversionType, fallback)) return -1;
    const int32_t payload = count * 4;
    // Covers only the words written here; room for the header is left to the wrap. A buffer of
    // exactly 8 bytes takes a two-word payload at this point, yet the direct wrap then refuses it,
    // by which time the buffer has been overwritten.
    if (*length < payload) return -1;
    for (int32_t i = 0; i < count; ++i) putHostWord(buffer + 4 * i, words[i]);
    // Skipped for an empty payload, which is also why words may be null when count is 0.
    if (payload > 0 && protocolArrayToNetwork32(buffer, payload, *conversionType) != 0) return -1;
    return wrap(buffer, length, payload, agent, code, *conversionType);
}

// Stops at the first failure and leaves the earlier rows in place, so the caller has to release
// the agent.
int addRows(ProtocolAgentNode* agent, const int32_t* codes, int32_t count, ProtocolDecoder decoder) {
    for (int32_t i = 0; i < count; ++i) {
        MessageEntry row{codes[i], nullptr, decoder, nullptr, nullptr};
        if (protocolAgentAddMessage(agent, &row) != 0) return -1;
    }
    return 0;
}

}  // namespace

// ---- code table ---------------------------------------------------------------------------

const SceCodeInfo* sceProtocolCodeTable(int32_t* count) {
    // A null count is allowed for callers that want only the table pointer.
    if (count != nullptr) *count = static_cast<int32_t>(sizeof kCodeTable / sizeof kCodeTable[0]);
    return kCodeTable;
}

// A linear search returning a pointer into the static table, which stays valid for the whole run.
// Null means that the pair is unknown, even if the code exists in another class.
const SceCodeInfo* findSceCodeInfo(int32_t messageClass, int32_t code) {
    for (const SceCodeInfo& row : kCodeTable) {
        if (row.messageClass == messageClass && row.code == code) return &row;
    }
    return nullptr;
}

// ---- headers and wraps --------------------------------------------------------------------

int initSceMessageHeader(void* header, int32_t messageClass, int32_t code) {
    // Writes 12 bytes without knowing the buffer's size, so the caller must have made sure of the
    // room. The fields are in host order.
    if (header == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    auto* p = static_cast<uint8_t*>(header);
    p[0] = SCE_PROTOCOL_ID;
    p[1] = static_cast<uint8_t>(messageClass);
    // The first code field is set to the none value; the actual message code goes into bytes 10
    // and 11, cut to 16 bits.
    putHostHalf(p + 2, PROTOCOL_CODE_NONE);
    // Right only for a message without payload. prependSceMessageHeader overwrites this word with
    // the full size.
    putHostWord(p + 4, SCE_HEADER_SIZE);
    p[8] = 0;
    p[9] = PROTOCOL_ID_NONE;
    putHostHalf(p + 10, static_cast<uint16_t>(code));
    return 0;
}

int32_t prependSceMessageHeader(int32_t messageClass, int32_t code, int32_t payloadLength, uint8_t* buffer,
                                int32_t* length) {
    if (buffer == nullptr || length == nullptr || payloadLength < 0) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    // Summed in 64 bits, so a payload length close to INT32_MAX cannot wrap round to a small total
    // and pass the capacity test.
    const int64_t total = static_cast<int64_t>(payloadLength) + SCE_HEADER_SIZE;
    if (total > *length) return -1;
    // The payload moves up before the header is written, since the header takes its place at the
    // start. The two ranges can overlap, hence memmove.
    std::memmove(buffer + SCE_HEADER_SIZE, buffer, static_cast<size_t>(payloadLength));
    initSceMessageHeader(buffer, messageClass, code);
    // The length word counts header and payload together: a payload of 8 bytes gives 8 +
    // SCE_HEADER_SIZE, the same value that is returned and stored in *length.
    putHostWord(buffer + 4, static_cast<int32_t>(total));
    *length = static_cast<int32_t>(total);
    return *length;
}

int32_t wrapSceInfoMessage(uint8_t* buffer, int32_t* length, int32_t payloadLength, ProtocolAgentNode* agent,
                           int32_t code, int conversionType) {
    return wrapClass(SCE_CLASS_INFO, buffer, length, payloadLength, agent, code, conversionType);
}
int32_t wrapSceEditMessage(uint8_t* buffer, int32_t* length, int32_t payloadLength, ProtocolAgentNode* agent,
                           int32_t code, int conversionType) {
    return wrapClass(SCE_CLASS_EDIT, buffer, length, payloadLength, agent, code, conversionType);
}
int32_t wrapSceExecutionMessage(uint8_t* buffer, int32_t* length, int32_t payloadLength, ProtocolAgentNode* agent,
                                int32_t code, int conversionType) {
    return wrapClass(SCE_CLASS_EXECUTION, buffer, length, payloadLength, agent, code, conversionType);
}

// ---- encoders -----------------------------------------------------------------------------

int32_t encodeSceGetScenarioList(ProtocolAgentNode* agent, int32_t* conversionType, const void*, uint8_t* buffer,
                                 int32_t* length) {
    // With no payload, the capacity test in encodeWords would accept even a zero-length buffer, so
    // room for the header is required here. Null pointers pass on to encodeWords, which traces
    // them.
    if (buffer != nullptr && length != nullptr && *length < SCE_HEADER_SIZE) return -1;
    return encodeWords(agent, conversionType, 0, buffer, length, nullptr, 0, wrapSceInfoMessage,
                       CMD_GET_SCENARIO_LIST);
}

int32_t encodeSceStartPatient(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                              uint8_t* buffer, int32_t* length) {
    if (source == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    const auto* s = static_cast<const SceStartPatientSource*>(source);
    const int32_t words[1] = {s->patientRef};
    return encodeWords(agent, conversionType, 2, buffer, length, words, 1, wrapSceInfoMessage, CMD_SCE_START_PATIENT);
}

int32_t encodeSceResetPatient(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                              uint8_t* buffer, int32_t* length) {
    if (source == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    const auto* s = static_cast<const SceResetPatientSource*>(source);
    // The order of the words is the wire layout. For patientRef 7 and value 1 the payload is the
    // two words 7, 1, which is 8 bytes before the header.
    const int32_t words[2] = {s->patientRef, s->value};
    return encodeWords(agent, conversionType, 2, buffer, length, words, 2, wrapSceInfoMessage, CMD_SCE_RESET_PATIENT);
}

int32_t encodeSceOpenScenario(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                              uint8_t* buffer, int32_t* length) {
    const auto* s = static_cast<const SceOpenScenarioSource*>(source);
    // Both levels are tested because two of the three words come from the scenario record and the
    // third from the source itself.
    if (s == nullptr || s->scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    const int32_t words[3] = {s->scenario->requestTag, s->scenario->databaseId, s->patientRef};
    return encodeWords(agent, conversionType, 2, buffer, length, words, 3, wrapSceEditMessage, CMD_OPEN_SCENARIO);
}

int32_t encodeSceStartScenario(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                               uint8_t* buffer, int32_t* length) {
    if (source == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    const auto* s = static_cast<const SceStartScenarioSource*>(source);
    const int32_t words[1] = {s->scenarioRef};
    return encodeWords(agent, conversionType, 2, buffer, length, words, 1, wrapSceExecutionMessage,
                       CMD_START_SCENARIO);
}

// ---- agents -------------------------------------------------------------------------------

int sceAcceptUnchanged(MessageEntry*, ORVADataXBarMessage*, int) { return 0; }

// Leaves either a complete agent or a released one: if any row cannot be added, the rows already
// added go with the agent. A failed protocolAgentInit returns without a release.
int initSceProtoInfoAgent(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    ProtocolAgentDescriptor d{SCE_CLASS_INFO, 0, 262, context, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    static const int32_t kAccepted[] = {CMD_GET_SCENARIO_LIST,
                                        CMD_GET_CONDITION_OBJECT_LIST,
                                        CMD_GET_SCENARIO_FILE_LIST,
                                        CMD_GET_PATIENT_SCENARIO_LIST,
                                        CMD_GET_CONDITION_OBJECT,
                                        SCE_REPLY_CONDITION_OBJECT_LIST,
                                        SCE_REPLY_SCENARIO_FILE_LIST,
                                        SCE_REPLY_PATIENT_SCENARIO_LIST,
                                        SCE_REPLY_CONDITION_OBJECTS};
    static const int32_t kList[] = {SCE_REPLY_SCENARIO_LIST};
    // The counts are written by hand and must follow the arrays above. The first group is accepted
    // with its header still on and its words unconverted; only the scenario list is stripped,
    // converted and checked.
    if (addRows(agent, kAccepted, 9, sceAcceptUnchanged) != 0 ||
        addRows(agent, kList, 1, validateSceScenarioList) != 0) {
        protocolAgentRelease(agent);
        return -1;
    }
    return 0;
}

int initSceProtoEventAgent(ProtocolAgentNode* agent, void* context) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioProtocolSource);
        return -1;
    }
    ProtocolAgentDescriptor d{SCE_CLASS_EVENT, 0, 272, context, 0};
    if (protocolAgentInit(agent, &d) != 0) return -1;
    struct Row {
        int32_t code;
        ProtocolDecoder decoder;
    };
    // Every event code has a decoder that checks its size. Close, start and stop share one because
    // their payloads have the same size.
    static const Row kRows[] = {
        {SCE_EVENT_STATE, validateSceStateEvent},
        {SCE_EVENT_OPEN, validateSceOpenEvent},
        {SCE_EVENT_LOAD, validateSceLoadEvent},
        {SCE_EVENT_CLOSE, validateSceTwoWordEvent},
        {SCE_EVENT_START, validateSceTwoWordEvent},
        {SCE_EVENT_STOP, validateSceTwoWordEvent},
        {SCE_EVENT_STATE_CHANGE, validateSceStateChangeEvent},
        {SCE_EVENT_CUSTOM_VARIABLE, validateSceCustomVariableEvent},
        {SCE_EVENT_PAUSE, validateScePauseEvent},
        {SCE_EVENT_APPLY_MEDICALCOND, validateSceMedicalConditionEvent},
    };
    // Rows are added one at a time since the decoder differs from code to code; a failure at any
    // of them releases the whole agent.
    for (const Row& r : kRows) {
        if (addRows(agent, &r.code, 1, r.decoder) != 0) {
            protocolAgentRelease(agent);
            return -1;
        }
    }
    return 0;
}

// ---- size rules ---------------------------------------------------------------------------

bool sceScenarioListFits(const uint8_t* payload, int32_t length) {
    // The payload's count word must already be in host order, as for the other size rules here.
    if (payload == nullptr || length < 4) return false;
    const int64_t count = hostWord(payload);
    // The 64-bit count keeps the product from overflowing. Bytes after the last entry are
    // tolerated, unlike in the other size rules, which demand an exact length.
    return count >= 0 && length >= 4 + SCE_SCENARIO_LIST_ENTRY_SIZE * count;
}

bool sceStateChangeFits(const uint8_t* payload, int32_t length) {
    if (payload == nullptr || length < SCE_STATE_CHANGE_FIXED_SIZE) return false;
    // Two blocks follow the fixed part, each a length word and that many bytes without padding.
    // With lengths 5 and 3 the position advances by 9 and then by 7, so the payload must be
    // exactly 16 bytes longer than the fixed part.
    int64_t at = SCE_STATE_CHANGE_FIXED_SIZE;
    for (int block = 0; block < 2; ++block) {
        if (at + 4 > length) return false;
        const int64_t n = hostWord(payload + at);
        if (n < 0 || at + 4 + n > length) return false;
        at += 4 + n;
    }
    return at == length;
}

bool sceMedicalConditionFits(const uint8_t* payload, int32_t length) {
    if (payload == nullptr || length < 8) return false;
    const int32_t flag = hostWord(payload + 4);
    // With flag 0 the third word is not a length, so nothing may follow the fixed part. With flag
    // 1 it counts the text bytes: a value of 20 requires SCE_MEDICAL_FIXED_SIZE + 20 bytes.
    if (flag == 0) return length == SCE_MEDICAL_FIXED_SIZE;
    if (flag != 1 || length < SCE_MEDICAL_FIXED_SIZE) return false;
    const int64_t n = hostWord(payload + 8);
    return n >= 0 && length == SCE_MEDICAL_FIXED_SIZE + n;
}

bool sceCustomVariableFits(const uint8_t* payload, int32_t length) {
    if (payload == nullptr || length < 8) return false;
    // The count is the second word, and the entries begin at byte 8. A count of 0 is valid and
    // needs exactly 8 bytes.
    const int64_t count = hostWord(payload + 4);
    return count >= 0 && length == 8 + SCE_CUSTOM_VARIABLE_ENTRY_SIZE * count;
}

// ---- validators ---------------------------------------------------------------------------

int validateSceScenarioList(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    const int32_t n = stripHeader(message);
    if (n < 4) return -1;
    uint8_t* d = message->data;
    // The count has to be converted before the size rule can read it, and the rule has to pass
    // before the loop touches the entries. A message refused after this point stays stripped and
    // partly converted, so it must not be validated again.
    if (!convertWords(d, 4, conversionType)) return -1;
    if (!sceScenarioListFits(d, n)) return -1;
    const int32_t count = hostWord(d);
    for (int32_t i = 0; i < count; ++i) {
        // Only the first 16 bytes of an entry are treated as words; the rest stays as received.
        // The offset is computed in 64 bits.
        if (!convertWords(d + 4 + static_cast<int64_t>(SCE_SCENARIO_LIST_ENTRY_SIZE) * i, 16, conversionType))
            return -1;
    }
    return n;
}

int validateSceStateEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    return validateExact(message, conversionType, SCE_STATE_EVENT_SIZE);
}
int validateSceOpenEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    return validateExact(message, conversionType, SCE_OPEN_EVENT_SIZE);
}
int validateSceLoadEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    return validateExact(message, conversionType, SCE_LOAD_EVENT_SIZE);
}
int validateSceTwoWordEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    return validateExact(message, conversionType, SCE_TWO_WORD_EVENT_SIZE);
}
int validateScePauseEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    return validateExact(message, conversionType, SCE_PAUSE_EVENT_SIZE);
}

int validateSceStateChangeEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    const int32_t n = stripHeader(message);
    if (n < SCE_STATE_CHANGE_FIXED_SIZE) return -1;
    uint8_t* d = message->data;
    if (!convertWords(d, SCE_STATE_CHANGE_FIXED_SIZE, conversionType)) return -1;
    int64_t at = SCE_STATE_CHANGE_FIXED_SIZE;
    // Repeats the walk of sceStateChangeFits instead of calling it, because the second length word
    // can be located only after the first has been converted. Each length is checked against the
    // remaining bytes before the position moves past it.
    for (int block = 0; block < 2; ++block) {
        if (at + 4 > n) return -1;
        if (!convertWords(d + at, 4, conversionType)) return -1;
        const int64_t count = hostWord(d + at);
        if (count < 0 || at + 4 + count > n) return -1;
        at += 4 + count;
    }
    // Bytes left over after the second block make the event invalid.
    return at == n ? n : -1;
}

int validateSceMedicalConditionEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    const int32_t n = stripHeader(message);
    if (n < 8) return -1;
    uint8_t* d = message->data;
    if (!convertWords(d, 8, conversionType)) return -1;
    const int32_t flag = hostWord(d + 4);
    // Any other flag value is refused before the third word is converted, since its meaning
    // depends on the flag.
    if (flag != 0 && flag != 1) return -1;
    if (n < SCE_MEDICAL_FIXED_SIZE) return -1;
    // The third word is the condition id (flag 0) or the text length (flag 1): converted either way.
    if (!convertWords(d + 8, 4, conversionType)) return -1;
    // Called last because it reads the third word as a host-order text length when the flag is 1.
    return sceMedicalConditionFits(d, n) ? n : -1;
}

int validateSceCustomVariableEvent(MessageEntry*, ORVADataXBarMessage* message, int conversionType) {
    const int32_t n = stripHeader(message);
    if (n < 8) return -1;
    uint8_t* d = message->data;
    if (!convertWords(d, 8, conversionType)) return -1;
    if (!sceCustomVariableFits(d, n)) return -1;
    const int32_t count = hostWord(d + 4);
    for (int32_t i = 0; i < count; ++i) {
        // Only the leading word of each entry is converted. The size rule has already shown that
        // the count matches the payload exactly, so each offset lies inside it.
        if (!convertWords(d + 8 + static_cast<int64_t>(SCE_CUSTOM_VARIABLE_ENTRY_SIZE) * i, 4, conversionType))
            return -1;
    }
    return n;
}
