// ORVACoreServiceActions (log source "ORVACoreServiceActions"): the one door through which
// requests reach the patients of a core service. An action checks its arguments, takes the
// patient's lock (exclusive for start and stop, shared for every other action), refuses to
// change a patient another core service owns (the work is not called; the action returns the
// result fixed for that case), does the work through the core data manager and releases the
// lock. Actions keep no state; they run on their callers' threads.
#pragma once
#include "ORVACoreDataPatientOps.h"
#include "ORVAPatientDataController.h"
#include "ORVACoreServiceGateway.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

// Drug-set key of csaLoadSystemDrug.
struct CSDrugSetKey {
    int32_t patientType;
    int32_t listId;
};

// Attach request of csaAttachDetachSimulator (flag 1 attach, 0 detach).
constexpr int32_t CS_SIMULATOR_NAME_BYTES = 128;
struct CSSimulatorAttachRequest {
    int32_t patientId;
    int32_t simulatorRef;  // bit 7 set: a DAVOZ simulator, found by name
    int32_t attachFlag;
    // The name the instructor saw in the row it attaches (NUL-terminated within the array). An
    // attach whose name is not the name the reference's row carries now is refused; empty: the
    // reference alone decides (a client that sends no name).
    char simulatorName[CS_SIMULATOR_NAME_BYTES];
};

// Event keys of csaSubscribeEvents.
constexpr int32_t CS_EVENT_KEY_ANY_PROTOCOL = 127, CS_EVENT_KEY_ANY_CATEGORY = 127;
constexpr int32_t CS_EVENT_KEY_APPLICATION_PROTOCOL = 1, CS_EVENT_KEY_APPLICATION_CATEGORY = 3;
constexpr int32_t CS_EVENT_KEY_SCENARIO_PROTOCOL = 3, CS_EVENT_KEY_SCENARIO_CATEGORY = 4;

// A patient entry of the general service's patient list as it is exported (160 bytes).
struct CSPatientEntryLayout {
    int32_t timeToLive;
    int32_t ownerAddress;
    int32_t ownerId;
    int32_t id;
    int32_t profileId;
    int32_t profileRef;
    char name[128];
    int32_t state;
    float speed;
};
static_assert(sizeof(CSPatientEntryLayout) == 160);

// The element of csaGetPatientList's result: PatientListRecord (ORVACoreServiceGateway.h).

typedef int (*CSEntryConverter)(const void* entry, void* record);
struct PatientListDescriptor {
    int32_t entrySize;   // 160
    int32_t recordSize;  // 144
    int32_t word2;       // 8
    int32_t word3;       // 0
    CSEntryConverter convert;
};

// A received message to relay: payload, its length, the address words and the flag word.
struct CSRelayMessage {
    uint8_t* payload;
    int32_t length;
    AddressBlock address;
    uint32_t flags;
};
constexpr int32_t CS_RELAY_BUFFER_SIZE = 10004;
// What csaRelayMessage appends for a destination it could not serve.
struct CSRelayResult {
    uint32_t address[6];
    int32_t status;  // 2 no agent, 0 send failed
};

// What the patient-data actions ask of the requester's patient data agent.
enum CSPatientDataOperation : int32_t {
    CS_PDC_SUBSCRIBE_PUBLISHED = 1,
    CS_PDC_SUBSCRIBE_CONTROLLED = 2,
    CS_PDC_UNSUBSCRIBE_PUBLISHED = 3,
    CS_PDC_UNSUBSCRIBE_CONTROLLED = 4,
    CS_PDC_CONTROL = 5,                // (change list, -, mode)
    CS_PDC_CONTROL_WITH_DURATION = 6,  // (change list, -, mode)
    CS_PDC_CONTROL_LABOR = 7,          // (-, -, kind) with the value in `value`
};

// Modes of the variable changes: VariableControlMode of the patient data controller.

// The core service's neighbours the actions reach. A null member means that neighbour is missing
// (the action fails with the argument-check trace), except where the member says otherwise.
struct CSActionServices {
    void* context;
    // Event distribution centre with its delivery callback: registers the subscriber's address
    // for a (protocol, category) key; 0 or -1.
    int (*subscribeEvents)(void* context, int32_t protocol, int32_t category, const AddressBlock* subscriber);
    // Log-engine gateway: sends log-protocol class 96 code 1 {data, reference INT_MAX} or code 2
    // {no data, reference}, addressed by the header. Null: the call is a TRACE line and succeeds
    // (the log engine is not part of this build yet).
    int (*logEngineSend)(void* context, int32_t code, const void* data, int32_t reference,
                         const CSRequestHeader* header);
    // The general service: whether its local object table holds patients, and the patient type
    // setting (0 or -1).
    int (*generalServiceHasPatients)(void* context);
    int (*setZEPPatientType)(void* context, const int32_t* type);
    // The simulator list of the general service, under its lock: 0 with the entry's kind and,
    // when `name` is not null, the entry's name (CS_SIMULATOR_NAME_BYTES, NUL-terminated); -1
    // when absent. byName: the reference carries bit 7 (a DAVOZ simulator). `attachedTo`, when not
    // null, receives the patient the entry is attached to (0x7FFFFFFF when none).
    int (*findSimulator)(void* context, int32_t simulatorRef, int32_t byName, int32_t* entryKind, char* name,
                         int32_t* attachedTo);
    // DAVOZ adaptor: notifies the hardware simulator of an attach (1) or detach (0). Null: the
    // call is a TRACE line and succeeds (the adaptor is not part of this build yet).
    int (*notifySimulator)(void* context, int32_t patientId, int32_t simulatorRef, int32_t attach);
    // Chain step 282 of the general service: marks the simulator entry in use or free and tells
    // the physiology. Null: a TRACE line.
    int (*simulatorAttachmentStep)(void* context, const CdmChainRecord* record);
    // The general service's patient list export through the descriptor: local (0) or remote (1)
    // list appended to out; 0 or -1.
    int (*exportPatientList)(void* context, int32_t remote, const PatientListDescriptor* descriptor, ORVAArray* out);
    // Relay: the message's protocol headers to network order (0 or -1); the service agent with a
    // destination id (null: none); a send of the payload (copied into a buffer of
    // CS_RELAY_BUFFER_SIZE bytes) and the address block to that agent (0 or -1).
    int (*relayHeadersToNetwork)(void* context, CSRelayMessage* message);
    void* (*findServiceAgent)(void* context, int32_t id);
    int (*relayToServiceAgent)(void* context, void* agent, const uint8_t* buffer, int32_t length,
                               const AddressBlock* address);
    // The patient data agent of (requester's agent handle, patient), null when there is none, and
    // an operation of its controller (the result of that operation).
    void* (*findPatientDataAgent)(void* context, int32_t agentHandle, int32_t patientId);
    int (*patientDataOperation)(void* context, void* agent, int32_t operation, const void* input, void* output,
                                int32_t mode, float value);
    // The system drug set loader; the reference or INT_MAX.
    int32_t (*loadSystemDrugSet)(void* context, int32_t id, const CSDrugSetKey* key);
    // The drug manager's listing of a patient's drugs (INT_MAX: the whole core service) through
    // the result object's append; its result. Null: the core service has no drug manager (the
    // action gives 0).
    int (*listPatientDrugs)(void* context, int32_t id, ORVAArray* out);
};

// What the actions use of the core service.
struct CSActionCoreService {
    int32_t coreServiceId;  // the id base: core-service id << 16
    ORVACoreDataManager* cdm;
    const CSActionServices* services;  // may be null: every neighbour missing
};

// Header from an agent handle: every address word 0xFFFFFFFF, words 0 and 3 the handle, the value
// the pointed value (0 for null). Nothing for a null header.
void initCSRequestHeader(CSRequestHeader* header, int32_t handle, const uint32_t* value);
// The asking agent's handle: address word 4 when it is not -1, else word 3; -1 for null.
int32_t csRequestAgentHandle(const CSRequestHeader* header);

// Whether patient `id` of this core service lives: true unless its stop has begun (or ended it).
// Called under the patient's lock by every action that changes the patient (start, save, save as,
// reset, speed, pause, resume, rewind, drug, drug reset, the variable changes): false refuses the
// request with its cause ("Refused <what>: patient 0x00010000 is stopping"), noted for the
// requester's refusal line, so that nothing is answered as done that the stop undoes. A stop, a
// bookmark (refused in its own work with the same cause) and the readings are not wrapped.
bool csaPatientLives(CSActionCoreService* cs, int32_t id, const char* what);

int32_t csaOpenPatient(CSActionCoreService* cs, const CSRequestHeader* header, ORVAArray* valueList);
// started (optional): 1 when this core service's patient was started, 0 when the work was
// skipped (another core service's patient) or failed; the reply reports it.
int csaStartPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t* started = nullptr);
int csaStopPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
// saved (optional): 1 when this core service's patient was saved, 0 when the work was skipped
// (another core service's patient) or failed; the reply reports it.
int csaSavePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t ctgArgument,
                   int32_t* saved = nullptr);
// The new reference, INT_MAX when nothing was saved (also for another core service's patient).
int32_t csaSaveAsPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t ctgArgument,
                         int32_t nameLength, const char* name);
int csaResetPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t flags);
int csaSetPatientSpeed(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, float speed);
int csaPausePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
int csaResumePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
// outcome (may be null): what the bookmark came to, read under the same hold of the lock.
int32_t csaBookmarkPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const char* name,
                           BookmarkOutcome* outcome = nullptr);
int csaRewindPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t bookmarkId);
int csaListBookmarks(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, ORVAArray* list);
int csaGivePatientDrug(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                       const CdmDrugRequest* request);
int csaResetPatientDrugs(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                         const CdmDrugRequest* request);
int csaGetPatientDrugRecord(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const char* name,
                            com_kelmo::model::DrugRecord* out);

// Attach (flag 1) or detach (flag 0) a simulator; -1 for other flags (after lock and unlock) and
// when the patient or the simulator belongs to another core service.
int csaAttachDetachSimulator(CSActionCoreService* cs, const CSRequestHeader* header,
                             const CSSimulatorAttachRequest* request);
int x_attachSimulatorToPatient(CSActionCoreService* cs, const CSRequestHeader* header,
                               const CSSimulatorAttachRequest* request);
int x_detachSimulatorFromPatient(CSActionCoreService* cs, const CSRequestHeader* header,
                                 const CSSimulatorAttachRequest* request);
// id INT_MAX: the whole core service's set. Another core service's patient: INT_MAX.
int32_t csaLoadSystemDrug(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const CSDrugSetKey* key);
// out: the result object with its append (insert). 0 for another core service's patient and
// without a drug manager.
int csaListPatientDrugs(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, ORVAArray* out);
// The core service's top protocol agent: id 127, room for 2 children, the core service as
// context. 0 or -1.
int initCoreServiceRootProtocolAgent(ProtocolAgentNode* agent, CSActionCoreService* cs);
// kinds words {kinds, patient id, -, -}.
int csaSubscribeEvents(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* kinds);
int csaLogEngineSend1(CSActionCoreService* cs, const CSRequestHeader* header, const void* data);
int csaLogEngineSend2(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* reference);
int csaSetZEPPatientType(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* type);
int csaConvertPatientEntry(const void* entry, void* record);
// out: ORVAArray of PatientListRecord. OR of the local and the remote export.
int csaGetPatientList(CSActionCoreService* cs, const CSRequestHeader* header, ORVAArray* out);
// addresses: ORVAArray of AddressBlock; results (optional): ORVAArray of CSRelayResult.
int csaRelayMessage(CSActionCoreService* cs, const CSRequestHeader* header, CSRelayMessage* message,
                    ORVAArray* addresses, ORVAArray* results);

// Patient-data actions: the requester's patient data agent of the patient does the work; -1
// without an agent (0 for labor). The change list forms serve another core service's patients
// too; the duration forms, subscriptions and labor only this core service's (else 0).
int csaSubscribePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                 const ORVAArray* items, ORVAArray* results);
int csaSubscribeControlVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                 const ORVAArray* items, ORVAArray* results);
int csaUnsubscribePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                   const ORVAArray* handles);
int csaUnsubscribeControlVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                   const ORVAArray* handles);
int csaControlPatientVariables(const ORVAArray* changes, CSActionCoreService* cs, const CSRequestHeader* header,
                               int32_t id, int32_t mode);
int csaControlPatientVariablesWithDuration(const ORVAArray* changes, CSActionCoreService* cs,
                                           const CSRequestHeader* header, int32_t id, int32_t mode);
int csaControlLabor(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t kind, float value);
// Fixed-mode entries.
int csaChangePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                              const ORVAArray* changes);
int csaOverridePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                const ORVAArray* changes);
int csaResetPatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                             const ORVAArray* changes);
int csaAdministerPatientFluids(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                               const ORVAArray* changes);
int csaChangePatientVariablesWithDuration(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                          const ORVAArray* changes);
int csaOverridePatientVariablesWithDuration(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                            const ORVAArray* changes);
int csaAdministerPatientFluidsWithDuration(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                           const ORVAArray* changes);
