// Simulator events: class 3 of the simulation protocol. The event number (1 to 30) is the
// message code; every payload starts with {sourceId, patientId} and carries one of three bodies:
//   value       12 bytes   one 32-bit value                       2, 3, 4, 5, 10, 11, 12, 13, 27
//   pair        16 bytes   two 32-bit values                      1, 6-9, 14-26, 28, 30
//   CPR report  148 bytes  the 140-byte report of the CPR session  29
// Event 1 carries two floats (pacing rate, -1.0 when none is given, then the pacing value) and
// event 2 one float (the shock value); every other value is a signed 32-bit integer. Words are
// big-endian on the wire, floats as their bit patterns.
//
// Engine-side senders put the core-service id of the simulation-engine patient in `sourceId`
// and the id of the patient it is attached to (0x7FFFFFFF while none) in `patientId`.
#pragma once

#include "ORVASimulationProtocol.h"

#include <cstdint>

constexpr int32_t SIM_EVENT_FIRST = 1;
constexpr int32_t SIM_EVENT_LAST = 30;
constexpr int32_t SIM_EVENT_VALUE_LENGTH = 12;
constexpr int32_t SIM_EVENT_PAIR_LENGTH = 16;
constexpr int32_t SIM_EVENT_CPR_REPORT_LENGTH = 148;
constexpr int32_t SIM_EVENT_CPR_BODY_LENGTH = 140;

constexpr int32_t SIM_EVENT_PACING = 1;
constexpr int32_t SIM_EVENT_DEFIBRILLATION = 2;
constexpr int32_t SIM_EVENT_SPO2_PROBE = 4;
constexpr int32_t SIM_EVENT_NEEDLE = 5;
constexpr int32_t SIM_EVENT_CHEST_TUBE = 6;
constexpr int32_t SIM_EVENT_BLEEDING_INTERVENTION = 7;
constexpr int32_t SIM_EVENT_CUFF = 8;
constexpr int32_t SIM_EVENT_PULSE_PALPATION = 9;
constexpr int32_t SIM_EVENT_ATTACHMENT = 10;
constexpr int32_t SIM_EVENT_INTUBATION = 13;
constexpr int32_t SIM_EVENT_STOP_SCENARIO = 27;
constexpr int32_t SIM_EVENT_CPR_SESSION = 28;
constexpr int32_t SIM_EVENT_CPR_REPORT = 29;
constexpr int32_t EVT_VADALARM_SIMULATOR = 30;

enum SimEventKind { SIM_EVENT_KIND_NONE = 0, SIM_EVENT_KIND_VALUE, SIM_EVENT_KIND_PAIR, SIM_EVENT_KIND_CPR_REPORT };
// The payload kind of an event code; SIM_EVENT_KIND_NONE outside 1 to 30.
SimEventKind simEventKind(int32_t code);

// ---- payloads (host layout) ---------------------------------------------------------------
struct SimEventValue {  // events 3, 4, 5, 10 to 13, 27
    uint32_t sourceId;
    uint32_t patientId;
    int32_t value;
};
struct SimEventFloatValue {  // event 2
    uint32_t sourceId;
    uint32_t patientId;
    float value;
};
struct SimEventValuePair {  // events 6 to 9, 14 to 26, 28, 30
    uint32_t sourceId;
    uint32_t patientId;
    int32_t first;
    int32_t second;
};
struct SimEventFloatPair {  // event 1
    uint32_t sourceId;
    uint32_t patientId;
    float first;
    float second;
};
// The CPR report body; "60" fields cover the last minute, the unmarked ones the session.
struct SimCPRReportBody {
    int32_t sessionNumber;
    float sessionSeconds;
    int32_t reportNumber;  // 1 first
    float patientTimeMs;
    float handPosition60;
    float maxDepth60;
    float meanDepth60;
    float depthDeviation60;
    float compressionRate60;
    int32_t compressions60;
    float meanRecoil60;
    float compressionFraction60;
    int32_t ventilations60;
    float meanTidalVolume60;
    float meanIERatio60;
    float ventilationRate60;
    float systolicPressure;
    float diastolicPressure;
    float meanPressure;
    float meanCoronaryPerfusion15;
    float meanCerebralPerfusion15;
    float cardiacOutput;
    float minuteVolumeTotal60;
    float minuteVolume60;
    int32_t compressions;
    float compressionRate;
    float meanDepth;
    float maxDepth;
    float depthDeviation;
    float meanRecoil;
    float compressionFraction;
    int32_t ventilations;
    float meanTidalVolume;
    float meanIERatio;
    float ventilationRate;
};
struct SimCPRReport {  // event 29
    uint32_t sourceId;
    uint32_t patientId;
    SimCPRReportBody body;
};
static_assert(sizeof(SimEventValue) == SIM_EVENT_VALUE_LENGTH && sizeof(SimEventFloatValue) == SIM_EVENT_VALUE_LENGTH);
static_assert(sizeof(SimEventValuePair) == SIM_EVENT_PAIR_LENGTH && sizeof(SimEventFloatPair) == SIM_EVENT_PAIR_LENGTH);
static_assert(sizeof(SimCPRReportBody) == SIM_EVENT_CPR_BODY_LENGTH);
static_assert(sizeof(SimCPRReport) == SIM_EVENT_CPR_REPORT_LENGTH);

// What an encoder is given: the two ids and the body (one value, two values or the report
// body, as host-order 32-bit words).
struct SimEventSource {
    uint32_t sourceId;
    uint32_t patientId;
    const void* body;
};

// ---- encoders -----------------------------------------------------------------------------
// (agent or null, conversion type in-out, source, buffer, capacity in-out) -> total length or -1,
// as the class 2 encoders (ORVASimulationProtocol.h). With an agent the event travels through
// the tree (nested below the general service's inter-service agent); without one it gets the
// 12-byte stand-alone header.
int32_t encodeSimEvent1(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent2(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent4(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent5(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent6(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent7(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent8(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent9(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                        uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent10(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                         uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent13(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                         uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent27(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                         uint8_t* buffer, int32_t* capacity);
int32_t encodeSimEvent29(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                         uint8_t* buffer, int32_t* capacity);
// The generic simulator event (14 to 26, 28, 30): a pair under the caller's code. A code whose
// payload is not a pair is refused with the argument trace (its receiver would drop it).
int32_t encodeSimEvent(ProtocolAgentNode* agent, int32_t* conversionType, const SimEventSource* source,
                       uint8_t* buffer, int32_t* capacity, int32_t code);

// ---- decoders -----------------------------------------------------------------------------
// Strip the leaf header, require exactly `payloadLength` bytes, convert the whole payload to host
// order as 32-bit words. 0 (the strip result) or -1.
int decodeSimFixedPayload(MessageEntry* row, ORVADataXBarMessage* message, int conversionType, int32_t payloadLength);
int decodeSimEventValue(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);      // 12
int decodeSimEventValuePair(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);  // 16
int decodeSimCPRReport(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);        // 148

// The class 3 table, one row per code 1 to 30 with the decoder of its kind and no action.
const MessageEntry* simEventMessageTable(int32_t* count);

// ---- the engine-side send sequence --------------------------------------------------------
// Sends one event from the engine to the core service through `generalService` (the engine's
// general service, reached with the engine services of ORVASimulationEngineServices.h): finds
// its simulation-protocol agent (path 4, 127 below its inter-service agent; none: argument trace,
// -1), encodes `source` under `code` into a zeroed 10004-byte buffer on the stack with
// conversion type 0, addresses it from and to the simulation-engine gateway (every address word
// 0xFFFFFFFF, the first of each triple 0x11000000) and sends it. The caller fills the source
// with the simulation-engine patient's core-service id and patient id.
// Returns the send result (the length written), or -1. The generic events (14 to 26, 28, 30) and
// the CPR report log their failures: ERROR "Error m_g_evt_genericsimulatorevent: -1" or
// "Error m_g_evt_cprreport: -1" when encoding fails, "Error sendSimulationEngineCoreServiceData: -1"
// when sending fails; the other events' senders report failures through the result only.
int32_t sendSESimulatorEvent(void* generalService, int32_t code, const SimEventSource* source);

// The address word that names the simulation-engine gateway (kind 17 in the top byte).
constexpr uint32_t SIM_ENGINE_GATEWAY_ADDRESS = 0x11000000u;
