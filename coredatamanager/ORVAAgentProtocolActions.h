// Agent protocol actions: the protocol trees of the application agent and of the core-service
// agent, their overrides of the application protocol's rows, and the patient-data request
// actions both use (log sources "ORVACSAppServiceAppProtoAction", "ORVACSCoreServiceAppProtoAction",
// "ORVAPDCAppProtoAction").
//
// Every action runs on the receiving agent's receive thread with (row, the agent's
// CSServiceAgent, the message). The message is an XServiceMessage: its address block names the
// request's sender and its value word is the request's flag word (bit 0: no logging).
#pragma once

#include "ORVACSAppServiceAgent.h"
#include "ORVACorePatientDataService.h"

#include <cstdint>

struct ORVACoreDataGeneralService;
struct CoreServiceNeighbours;

// ---- application agent ----------------------------------------------------------------------
// Builds the tree on the (initialised) top agent: application protocol, one engine sub-protocol
// per gateway protocol, one component sub-protocol per plugin type. 0 / -1.
int initCSAppServiceAgentProtocols(ProtocolAgentNode* top, CSServiceAgent* agent);
int appServiceAppProtoAction(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appServiceEventUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int mode);
int appServiceEngProtoUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int mode);
int appServiceCompProtoUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int mode);
int appSubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appSubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appControlPatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appControlPatientVariablesQuietly(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appRewindPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appControlPatientVariablesWithDuration(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appUnsubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appUnsubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);

// ---- core-service agent ---------------------------------------------------------------------
// Makes `node` the inter-service agent with the application protocol and one engine
// sub-protocol per gateway protocol below it. 0 / -1.
int initCoreServiceAgentSubtree(ProtocolAgentNode* node, CSServiceAgent* agent);
// Installs the overrides on the live tree (after it was placed under the aggregate agent).
int applyCoreServiceAgentOverrides(CSServiceAgent* agent);
int coreServiceAppProtoAction(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int sendCoreServiceAgentReply(CSServiceAgent* agent, ORVADataXBarMessage* message, int32_t mode,
                              const AddressBlock* address);
int coreServiceEngProtoUnwrap(ProtocolAgentNode* agent, ORVADataXBarMessage* message, int mode);
int coreServiceEngProtoAction(ORVADataXBarMessage* message, CSServiceAgent* agent, int mode);
int coreSubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int coreSubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int coreControlPatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int coreControlPatientVariablesQuietly(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int coreControlPatientVariablesWithDuration(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int coreUnsubscribePatientVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int coreUnsubscribeControlVariables(MessageEntry* row, void* context, ORVADataXBarMessage* message);
// The owner's event 30/31 of the mirror the core-service agent carries, published here.
int coreRelayMirrorEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int corePatientRecordsToEvents(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int coreDeliverPeerReply(MessageEntry* row, void* context, ORVADataXBarMessage* message);
// Attaches the patient to the core-service agent and starts its patient agent: the start's
// result when newly attached, 0 when it was attached already, -1.
int prepareCoreServiceAgentPatient(int32_t patientId, CSServiceAgent* agent);

// ---- patient-data request actions -------------------------------------------------------------
// Entries one reply to a subscription holds: a message of PROTOCOL_MESSAGE_BUFFER_SIZE bytes, of
// which the wrapping into the agent's tree wants 16 bytes of room (for its 12 header bytes), the
// patient and the count, then 48-byte (262) or 44-byte (263) entries. The items of a
// subscription past them are not subscribed (no handle is made that its requester would never
// hear of), and the refusal says so.
constexpr int32_t PDC_PUBLISHED_REPLY_ROOM = (PROTOCOL_MESSAGE_BUFFER_SIZE - 16 - 8) / 48;  // 207
constexpr int32_t PDC_CONTROL_REPLY_ROOM = (PROTOCOL_MESSAGE_BUFFER_SIZE - 16 - 8) / 44;    // 226
// The reply to a subscription of a patient of which nothing was granted (names the patient does
// not carry, no names, a count the body does not hold): 262 (published) or 263 (`control`) with the
// request's reference, count 0 and no entries. The list encoders take non-empty lists only; a
// requester must still hear that its request is done, or it waits for ever. Encoded into
// `buffer` (*capacity bytes; the total length is stored there too) with the element code *mode
// (APP_ELEMENT_CODE_DEFAULT becomes 0, written back): the total length, or -1.
int32_t cdmEncodeNothingGrantedReply(ProtocolAgentNode* application, bool control, int32_t reference, int32_t* mode,
                                     uint8_t* buffer, int32_t* capacity);
// Encodes that reply and sends it to the application of `agent` (the application protocol root
// `application` wraps it): the send's result, or -1.
int cdmSendNothingGrantedReply(CSServiceAgent* agent, ProtocolAgentNode* application, bool control, int32_t reference);
int pdcSubscribeAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message);
int pdcSubscribeControlAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message);
int pdcUnsubscribeAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message);
int pdcUnsubscribeControlAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message);
int pdcControlAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message);
int pdcControlWithDurationAction(MessageEntry* row, PatientDataController* controller, ORVADataXBarMessage* message);
// Encodes reply 284 of the controller's ramps into the message (10004 bytes of room); the length.
int32_t pdcListRampsAction(ProtocolAgentNode* application, int32_t* mode, PatientDataController* controller,
                           ORVADataXBarMessage* message);
// Application mode words to VariableControlMode (code 18 takes no RESET); -1 for any other word.
int32_t pdcControlModeFromWord(uint32_t word, bool withDuration);

// ---- requests to a peer and their replies -------------------------------------------------
// Reply slots awaited through a core-service agent: only a reply that arrives on that agent for
// a slot registered here is written into the slot and wakes its waiter.
int cdmAgentExpectReply(ORVACoreDataGeneralService* gs, int32_t slot, int32_t agentAddress);
int cdmAgentForgetReply(ORVACoreDataGeneralService* gs, int32_t slot);
// Sends an application-protocol request (message wrapped by a tree whose top is the
// inter-service agent, 32-byte header first) through a core-service agent with a fresh reply
// slot in address word 2; the slot (waited on and released by the caller with the general
// service's reply-slot calls and cdmAgentForgetReply) or -1.
int32_t coreServiceAgentSendRequest(CSServiceAgent* agent, ORVADataXBarMessage* message, int32_t mode,
                                    int32_t timeoutUs);

// ---- mirrors of remote patients -----------------------------------------------------------
struct ORVACoreDataManager;
struct ORVACoreManagerPatient;
// Attaches the mirror `patient` (id of another core service) to a core-service agent connected
// to its owner and starts its patient agent. 0 / -1.
int cdmAttachMirrorAgent(CSServiceAgent* agent, ORVACoreDataManager* cdm, int32_t id, int32_t slot,
                         ORVACoreManagerPatient* patient);
// The core data manager's openRemotePatientAgent service (context: the ORVACoreService): a
// core-service agent opened to the owner over the crossbar, with the mirror attached.
int cdmOpenRemotePatientAgent(void* context, ORVACoreDataManager* cdm, int32_t ownerIdBase, int32_t id, int32_t slot,
                              ORVACoreManagerPatient* patient);
// A test's seam into an application's subscription of a mirrored patient: called on the
// application's receive thread once the owner has answered the mirror's subscription there and
// before the application's patient agent (`agent`) subscribes the mirror's values, with no lock
// held, so that a test can order the threads that serve the mirror meanwhile. Null (the
// default): nothing is called.
using CdmMirrorSubscribeSeam = void (*)(void* context, PatientDataServiceAgent* agent, int32_t patientId);
void cdmSetMirrorSubscribeSeam(CdmMirrorSubscribeSeam seam, void* context);

// ---- a patient goes -----------------------------------------------------------------------
// Every application agent of the "CS Application Service" drops its patient agent of the
// patient (OR of the drops).
int appServicePluginRemovePatientAgents(ORVAService* service, int32_t patientId);
// What the general service's per-service patient drop does for the plugins' services: type 3
// the above, type 2 the removal of the core-service agents keyed by the patient; -1 otherwise.
int cdmDropServicePatientAgents(ORVAService* service, int32_t serviceType, int32_t patientId);

// ---- joining ------------------------------------------------------------------------------
// Fills the neighbours' agent-kind members (kind parts of types 2 and 3, their controllers) and
// the engine dispatch with this module's entries.
int cdmFillAgentNeighbours(CoreServiceNeighbours* neighbours);
