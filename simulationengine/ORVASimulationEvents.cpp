// Simulator events: the encoder family, the decoders, the class 3 table and the engine-side send
// sequence.
#include "ORVASimulationEvents.h"

#include "ORVASimulationEngineServices.h"
#include "ORVASimulationProtocolBody.h"

#include <cstring>

using simproto::convertWords;
using simproto::kSimulationProtocolBodySource;
using simproto::resolveConversion;
using simproto::stripHeader;

// The default branch decides the rest of the range: 14 falls through to it and is a pair, 0 and 31
// are none. A new code that is not a pair needs its own case here, because encodeEvent, the
// decoder table and the send log text all choose by this result.
SimEventKind simEventKind(int32_t code) {
    switch (code) {
        case 2: case 3: case 4: case 5: case 10: case 11: case 12: case 13: case 27:
            return SIM_EVENT_KIND_VALUE;
        case 29:
            return SIM_EVENT_KIND_CPR_REPORT;
        default:
            return code >= SIM_EVENT_FIRST && code <= SIM_EVENT_LAST ? SIM_EVENT_KIND_PAIR : SIM_EVENT_KIND_NONE;
    }
}

namespace {

int32_t payloadLength(SimEventKind kind) {
    switch (kind) {
        case SIM_EVENT_KIND_VALUE:
            return SIM_EVENT_VALUE_LENGTH;
        case SIM_EVENT_KIND_PAIR:
            return SIM_EVENT_PAIR_LENGTH;
        case SIM_EVENT_KIND_CPR_REPORT:
            return SIM_EVENT_CPR_REPORT_LENGTH;
        default:
            return -1;
    }
}

// One member of the family: the payload is {sourceId, patientId, body} converted whole and
// wrapped under `code`.
int32_t encodeEvent(int32_t code, ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                    uint8_t* buffer, int32_t* capacity) {
    // source->body is tested last, after source itself, so the short-circuit keeps a null source
    // from being dereferenced.
    if (buffer == nullptr || capacity == nullptr || source == nullptr || conversionType == nullptr ||
        source->body == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    const int32_t length = payloadLength(simEventKind(code));
    if (length < 0) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    // This counts only the payload; room for the header is checked by the wrap. A pair with
    // capacity 20 passes here (16 bytes) yet fails stand-alone, where 16 + 12 = 28 are needed,
    // after the buffer has been overwritten.
    if (*capacity < length) return -1;
    if (!resolveConversion(conversionType)) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    std::memcpy(buffer, &source->sourceId, 4);
    std::memcpy(buffer + 4, &source->patientId, 4);
    // The body must supply length - 8 readable bytes: 4 for a value, 8 for a pair, 140 for the CPR
    // report. Its size cannot be checked through the void pointer.
    std::memcpy(buffer + 8, source->body, static_cast<size_t>(length - 8));
    // Converting before the wrap leaves the header out of this pass; the wrap is told the
    // conversion type separately.
    if (!convertWords(buffer, length, *conversionType)) return -1;
    return simProtoWrapEventMessage(agent, code, *conversionType, buffer, length, capacity);
}

}  // namespace

// Each expansion fixes one code, and with it the body size encodeEvent reads, so a caller must
// pair encodeSimEvent2 with a 4-byte body and encodeSimEvent1 with an 8-byte one.
#define SIM_EVENT_ENCODER(n)                                                                             \
    int32_t encodeSimEvent##n(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source, \
                              uint8_t* buffer, int32_t* capacity) {                                    \
        return encodeEvent(n, agent, conversionType, source, buffer, capacity);                         \
    }
SIM_EVENT_ENCODER(1)
SIM_EVENT_ENCODER(2)
SIM_EVENT_ENCODER(4)
SIM_EVENT_ENCODER(5)
SIM_EVENT_ENCODER(6)
SIM_EVENT_ENCODER(7)
SIM_EVENT_ENCODER(8)
SIM_EVENT_ENCODER(9)
SIM_EVENT_ENCODER(10)
SIM_EVENT_ENCODER(13)
SIM_EVENT_ENCODER(27)
SIM_EVENT_ENCODER(29)
#undef SIM_EVENT_ENCODER

int32_t encodeSimEvent(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                       uint8_t* buffer, int32_t* capacity, int32_t code) {
    // Only the kind is tested, so the pair codes below 14 (1 and 6 to 9) are accepted here as
    // well.
    if (simEventKind(code) != SIM_EVENT_KIND_PAIR) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }
    return encodeEvent(code, agent, conversionType, source, buffer, capacity);
}

// ---- decoders -----------------------------------------------------------------------------

int decodeSimFixedPayload(MessageEntry*, ORVADataXBarMessage* m, int conversionType, int32_t length) {
    // A negative strip result differs from the lengths passed here too; the payload is converted
    // only once its size is known to fit.
    if (stripHeader(m) != length) return -1;
    return convertWords(m->data, length, conversionType) ? 0 : -1;
}

int decodeSimEventValue(MessageEntry* row, ORVADataXBarMessage* m, int conversionType) {
    return decodeSimFixedPayload(row, m, conversionType, SIM_EVENT_VALUE_LENGTH);
}

int decodeSimEventValuePair(MessageEntry* row, ORVADataXBarMessage* m, int conversionType) {
    return decodeSimFixedPayload(row, m, conversionType, SIM_EVENT_PAIR_LENGTH);
}

int decodeSimCPRReport(MessageEntry* row, ORVADataXBarMessage* m, int conversionType) {
    return decodeSimFixedPayload(row, m, conversionType, SIM_EVENT_CPR_REPORT_LENGTH);
}

namespace {

struct EventTable {
    // Row index is code - 1: code 29 sits in rows[28].
    MessageEntry rows[SIM_EVENT_LAST];
    EventTable() {
        for (int32_t code = SIM_EVENT_FIRST; code <= SIM_EVENT_LAST; ++code) {
            ProtocolDecoder decoder = decodeSimEventValuePair;
            if (simEventKind(code) == SIM_EVENT_KIND_VALUE) decoder = decodeSimEventValue;
            if (simEventKind(code) == SIM_EVENT_KIND_CPR_REPORT) decoder = decodeSimCPRReport;
            rows[code - 1] = MessageEntry{code, nullptr, decoder, nullptr, nullptr};
        }
    }
};

}  // namespace

// The table is built on the first call, which C++ guards against concurrent callers, and the
// returned rows stay valid until program exit.
const MessageEntry* simEventMessageTable(int32_t* count) {
    static const EventTable table;
    if (count != nullptr) *count = SIM_EVENT_LAST;
    return table.rows;
}

// ---- the engine-side send sequence --------------------------------------------------------

int32_t sendSESimulatorEvent(void* generalService, int32_t code, const SimEventSource* source) {
    const SimEventKind kind = simEventKind(code);
    // The senders of the generic events and of the CPR report log their failures.
    const char* encodeError = nullptr;
    // encodeError also serves as the switch for logging: while it is null, both error lines below
    // stay silent, as for events 1 to 13 and 27.
    if (kind == SIM_EVENT_KIND_CPR_REPORT)
        encodeError = "m_g_evt_cprreport";
    else if (code >= 14 && kind == SIM_EVENT_KIND_PAIR)
        encodeError = "m_g_evt_genericsimulatorevent";

    // One copy serves the whole call, so topAgent and sendMessage come from the same installation
    // even when the operations are replaced meanwhile.
    const SEEngineServices services = getSEEngineServices();
    ProtocolAgentNode* top =
        generalService != nullptr && services.topAgent != nullptr ? services.topAgent(generalService) : nullptr;
    ProtocolAgentNode* agent = protocolAgentFindByPath(top, SIM_PROTOCOL_ID, PROTOCOL_ID_NONE);
    if (agent == nullptr || services.sendMessage == nullptr || source == nullptr || kind == SIM_EVENT_KIND_NONE) {
        CS_ARGCHECK_TRACE(kSimulationProtocolBodySource);
        return -1;
    }

    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE] = {};
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t conversionType = 0;
    const int32_t length = encodeEvent(code, agent, &conversionType, source, buffer, &capacity);
    if (length == -1) {
        if (encodeError != nullptr) CSLOG(com_kelmo::CSLOG_ERROR, kSimulationProtocolBodySource) << "Error " << encodeError << ": " << -1;
        return -1;
    }

    // The message points into the stack buffer, which ends with this function, so sendMessage may
    // not keep the pointer.
    XServiceMessage message{};
    message.message.data = buffer;
    message.message.length = length;
    resetXServiceAddress(&message.address);
    // These go in after the reset, which would otherwise overwrite them.
    message.address.word[0] = SIM_ENGINE_GATEWAY_ADDRESS;
    message.address.word[3] = SIM_ENGINE_GATEWAY_ADDRESS;
    const int32_t sent = services.sendMessage(generalService, &message);
    if (sent == -1 && encodeError != nullptr)
        CSLOG(com_kelmo::CSLOG_ERROR, kSimulationProtocolBodySource) << "Error sendSimulationEngineCoreServiceData: " << -1;
    return sent;
}
