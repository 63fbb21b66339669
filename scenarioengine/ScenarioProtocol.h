// The scenario protocol (protocol id 3, log source "ScenarioProtocol"): the message language of
// the scenario engine. Commands reach the engine in classes 1 INFO (lists and look-ups), 2 EDIT
// (load, open, read, modify, close) and 3 EXECUTION (start, pause, jump, stop); the engine
// answers INFO and EDIT commands in their class and publishes what happens to scenarios as
// class 4 EVENT messages.
//
// Inside an inter-service message (on the crossbar, in the engine's receive buffer):
//   0 protocol 8 | 1 carried protocol 3 | 2 0x7FFF | 4 total length (40 + payload) |
//   8 six address words | 32 0 | 33 class | 34 0x7FFF | 36 0 | 37 127 | 38 code | 40 payload
// Top-level form (what the encoders build without an agent; header fields in host order):
//   0 protocol 3 | 1 class | 2 0x7FFF | 4 total length (12 + payload) | 8 0 | 9 127 | 10 code |
//   12 payload
// Payload words are converted by the caller's conversion type (0 or 3: to network order; 1: the
// 16-bit halves exchanged; 2 or 4: unchanged); every caller passes 0, so payload words are
// big-endian in both forms. Floats travel as their bit patterns, names as fixed byte fields.
//
// Encoders: (agent or null, pointer to the conversion type, source record, buffer, pointer to
// the length: the capacity on entry, the message's total length on return) -> total length or
// -1. A conversion type of -1 is replaced by the encoder's default and stored back (0 for
// encodeSceGetScenarioList, 2 for the others). Without an agent the message gets the top-level
// header; with one (the scenario-protocol agent, id 3) it is wrapped through the class agent
// below it, whose rows must hold the code.
//
// Row decoders (the validators): (row, message, conversion type) -> payload length, or -1 when
// the payload's size does not match its code. They strip the 8-byte header the agent leaves in
// front of the payload, check every length and count (in 64-bit arithmetic, negative counts
// refused) and convert the payload's words to host order. A refused message runs no handler.
//
// Concurrency: everything here is a pure function of its arguments; an agent tree is built once
// and only read afterwards.
#pragma once

#include "ORVAProtocolAgent.h"

#include <cstdint>

constexpr uint8_t SCE_PROTOCOL_ID = 3;
constexpr uint8_t SCE_CLASS_INFO = 1;
constexpr uint8_t SCE_CLASS_EDIT = 2;
constexpr uint8_t SCE_CLASS_EXECUTION = 3;
constexpr uint8_t SCE_CLASS_EVENT = 4;
constexpr int32_t SCE_HEADER_SIZE = 12;          // top-level form
constexpr int32_t SCE_XSERVICE_HEADER_SIZE = 40; // inside an inter-service message
constexpr int32_t SCE_NONE = 0x7FFFFFFF;         // INT_MAX: a field the message does not carry
constexpr int32_t SCE_CONVERSION_DEFAULT = -1;

// ---- codes --------------------------------------------------------------------------------
// Class 1 INFO.
constexpr int32_t CMD_GET_SCENARIO_LIST = 1;
constexpr int32_t CMD_GET_CONDITION_OBJECT_LIST = 2;
constexpr int32_t CMD_GET_SCENARIO_FILE_LIST = 3;
constexpr int32_t CMD_GET_PATIENT_SCENARIO_LIST = 4;
constexpr int32_t CMD_GET_CONDITION_OBJECT = 5;
constexpr int32_t CMD_SCE_START_PATIENT = 6;
constexpr int32_t CMD_SCE_RESET_PATIENT = 7;
constexpr int32_t SCE_REPLY_SCENARIO_LIST = 257;
constexpr int32_t SCE_REPLY_CONDITION_OBJECT_LIST = 258;
constexpr int32_t SCE_REPLY_SCENARIO_FILE_LIST = 259;
constexpr int32_t SCE_REPLY_PATIENT_SCENARIO_LIST = 260;
constexpr int32_t SCE_REPLY_CONDITION_OBJECTS = 261;
// Class 2 EDIT.
constexpr int32_t CMD_LOAD_SCENARIO = 1;
constexpr int32_t CMD_OPEN_SCENARIO = 2;
constexpr int32_t CMD_GET_SCENARIO = 3;
constexpr int32_t CMD_GET_SCENARIO_OBJECT = 4;
constexpr int32_t CMD_MODIFY_SCENARIO = 6;
constexpr int32_t CMD_CLOSE_SCENARIO = 10;
constexpr int32_t SCE_REPLY_OPENED_OBJECTS = 258;
constexpr int32_t SCE_REPLY_SCENARIO = 259;
constexpr int32_t SCE_REPLY_SCENARIO_OBJECTS = 260;
constexpr int32_t SCE_REPLY_MODIFY = 262;
// Class 3 EXECUTION.
constexpr int32_t CMD_START_SCENARIO = 1;
constexpr int32_t CMD_PAUSE_SCENARIO = 2;  // pause value 1 pauses, 0 resumes
constexpr int32_t CMD_JUMP_SCENARIO = 4;
constexpr int32_t CMD_STOP_SCENARIO = 5;
// Class 4 EVENT.
constexpr int32_t SCE_EVENT_STATE = 1;
constexpr int32_t SCE_EVENT_OPEN = 2;
constexpr int32_t SCE_EVENT_LOAD = 3;
constexpr int32_t SCE_EVENT_CLOSE = 10;
constexpr int32_t SCE_EVENT_STATE_CHANGE = 11;
constexpr int32_t SCE_EVENT_CUSTOM_VARIABLE = 12;
constexpr int32_t SCE_EVENT_START = 257;
constexpr int32_t SCE_EVENT_PAUSE = 258;
constexpr int32_t SCE_EVENT_STOP = 261;
constexpr int32_t SCE_EVENT_APPLY_MEDICALCOND = 262;

// Modify sub-commands and sub-replies.
constexpr uint8_t SCE_MODIFY_ADD = 1;
constexpr uint8_t SCE_MODIFY_MODIFY = 2;
constexpr uint8_t SCE_MODIFY_DELETE = 3;
constexpr uint8_t SCE_MODIFY_SWITCH = 4;
constexpr uint8_t SCE_MODIFY_REPLY_ADD = 0x11;
constexpr uint8_t SCE_MODIFY_REPLY_MODIFY = 0x12;
constexpr uint8_t SCE_MODIFY_REPLY_DELETE = 0x13;
constexpr uint8_t SCE_MODIFY_REPLY_SWITCH = 0x14;

// ---- payload layouts ----------------------------------------------------------------------
constexpr int32_t SCE_SCENARIO_LIST_ENTRY_SIZE = 144;   // {ref, database id, patient, status, name[128]}
constexpr int32_t SCE_CONDITION_LIST_ENTRY_SIZE = 132;  // {object id, name[128]}
constexpr int32_t SCE_FILE_LIST_ENTRY_SIZE = 132;       // {database id, text[128]}
constexpr int32_t SCE_PATIENT_LIST_ENTRY_SIZE = 140;    // {ref, database id, status, name[128]}
constexpr int32_t SCE_OBJECT_TREE_ENTRY_SIZE = 148;     // + 4 per event and transition reference
constexpr int32_t SCE_CUSTOM_VARIABLE_ENTRY_SIZE = 36;  // {value bits, name[32]}
constexpr int32_t SCE_STATE_EVENT_SIZE = 16;            // {ref, state id, scenario time, state time}
constexpr int32_t SCE_OPEN_EVENT_SIZE = 20;             // {tag, database id, ref or INT_MAX, patient, valid}
constexpr int32_t SCE_LOAD_EVENT_SIZE = 16;             // {tag, patient, loaded, ref or INT_MAX}
constexpr int32_t SCE_TWO_WORD_EVENT_SIZE = 8;          // {ref, done}: Close, Start, Stop
constexpr int32_t SCE_STATE_CHANGE_FIXED_SIZE = 20;     // {ref, left, entered, scenario time, state time}
constexpr int32_t SCE_PAUSE_EVENT_SIZE = 12;            // {ref, pause value, done}
constexpr int32_t SCE_MEDICAL_FIXED_SIZE = 12;          // {ref, flag, condition id | text length}

// One entry of the scenario list reply (INFO 257), in host order once decoded.
struct SceScenarioListEntry {
    int32_t scenarioRef;
    int32_t databaseId;
    int32_t patientRef;
    int32_t status;  // SCENARIO_STATUS_*
    char name[128];
};
static_assert(sizeof(SceScenarioListEntry) == SCE_SCENARIO_LIST_ENTRY_SIZE);

// The code table: every (class, code) of the protocol with its name and direction.
enum SceDirection : int32_t { SCE_COMMAND = 0, SCE_REPLY = 1, SCE_EVENT = 2 };
struct SceCodeInfo {
    uint8_t messageClass;
    int32_t code;
    const char* name;
    SceDirection direction;
};
// The table and its row count (in class, then code order).
const SceCodeInfo* sceProtocolCodeTable(int32_t* count);
// The row of (class, code), or null.
const SceCodeInfo* findSceCodeInfo(int32_t messageClass, int32_t code);

// ---- encoder sources ----------------------------------------------------------------------
struct SceStartPatientSource {
    int32_t patientRef;
};
struct SceResetPatientSource {
    int32_t patientRef;
    int32_t value;  // sent, not read by the engine
};
// The scenario record an open request points at.
struct SceOpenScenarioRecord {
    int32_t databaseId;
    int32_t reserved;
    int32_t requestTag;
};
struct SceOpenScenarioSource {
    int32_t patientRef;
    int32_t reserved;
    const SceOpenScenarioRecord* scenario;  // refused when null
};
struct SceStartScenarioSource {
    int32_t patientRef;  // not sent
    int32_t scenarioRef;
};

// ---- encoders -----------------------------------------------------------------------------
int32_t encodeSceGetScenarioList(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                                 uint8_t* buffer, int32_t* length);  // source unused, may be null
int32_t encodeSceStartPatient(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                              uint8_t* buffer, int32_t* length);     // SceStartPatientSource
int32_t encodeSceResetPatient(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                              uint8_t* buffer, int32_t* length);     // SceResetPatientSource
int32_t encodeSceOpenScenario(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                              uint8_t* buffer, int32_t* length);     // SceOpenScenarioSource
int32_t encodeSceStartScenario(ProtocolAgentNode* agent, int32_t* conversionType, const void* source,
                               uint8_t* buffer, int32_t* length);    // SceStartScenarioSource

// ---- headers and wraps --------------------------------------------------------------------
// Writes {3, class, 0x7FFF, 12, 0, 127, code} in host order into a 12-byte header. 0 / -1.
int initSceMessageHeader(void* header, int32_t messageClass, int32_t code);
// Moves the payload 12 bytes up and writes the top-level header with the total length (also
// stored through `length`): the total, or -1 when it exceeds *length.
int32_t prependSceMessageHeader(int32_t messageClass, int32_t code, int32_t payloadLength, uint8_t* buffer,
                                int32_t* length);
// Wrap a payload of class 1, 2 or 3: through the class agent below `agent`, or with the
// top-level header when `agent` is null. Total length, or -1.
int32_t wrapSceInfoMessage(uint8_t* buffer, int32_t* length, int32_t payloadLength, ProtocolAgentNode* agent,
                           int32_t code, int conversionType);
int32_t wrapSceEditMessage(uint8_t* buffer, int32_t* length, int32_t payloadLength, ProtocolAgentNode* agent,
                           int32_t code, int conversionType);
int32_t wrapSceExecutionMessage(uint8_t* buffer, int32_t* length, int32_t payloadLength, ProtocolAgentNode* agent,
                                int32_t code, int conversionType);

// ---- agents -------------------------------------------------------------------------------
// Initialise `agent` as the INFO (id 1) or EVENT (id 4) class agent with the caller's context
// and add the rows below; no row has a handler (the agent's user sets them). The caller adds
// the agent as a child of its scenario-protocol agent (id 3). 0, or -1 after releasing what was
// built.
//   INFO   1 2 3 4 5 258 259 260 261: accepted unchanged; 257: validateSceScenarioList
//   EVENT  1 validateSceStateEvent; 2 validateSceOpenEvent; 10 257 261 validateSceTwoWordEvent;
//          11 validateSceStateChangeEvent; 12 validateSceCustomVariableEvent;
//          258 validateScePauseEvent; 262 validateSceMedicalConditionEvent; 3 validateSceLoadEvent
int initSceProtoInfoAgent(ProtocolAgentNode* agent, void* context);
int initSceProtoEventAgent(ProtocolAgentNode* agent, void* context);
// The decoder of the rows that are accepted as they come: 0, nothing converted.
int sceAcceptUnchanged(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);

// ---- validators ---------------------------------------------------------------------------
int validateSceScenarioList(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateSceStateEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateSceOpenEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateSceLoadEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateSceTwoWordEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateScePauseEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateSceStateChangeEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateSceMedicalConditionEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);
int validateSceCustomVariableEvent(MessageEntry* row, ORVADataXBarMessage* message, int conversionType);

// Size rules of the validators on a host-order payload, without converting anything: true when
// a payload of `length` bytes is well formed for the event or reply. The converters check them
// again, so they never read past a payload handed to them unchecked.
bool sceScenarioListFits(const uint8_t* payload, int32_t length);
bool sceStateChangeFits(const uint8_t* payload, int32_t length);
bool sceMedicalConditionFits(const uint8_t* payload, int32_t length);
bool sceCustomVariableFits(const uint8_t* payload, int32_t length);
