// ORVACoreServiceActions (log source "ORVACoreServiceActions"): the one door through which
// requests reach the patients of a core service. An action checks its arguments, takes the
// patient's lock (exclusive for start and stop, shared for every other action), refuses to
// change a patient another core service owns (the work is not called; the action returns the
// result fixed for that case), does the work through the core data manager and releases the
// lock. Actions keep no state; they run on their callers' threads.
#pragma once
#include "ORVACoreDataPatientOps.h"

#include <cstdint>

// Drug-set key of csaLoadSystemDrug.
struct CSDrugSetKey {
    int32_t patientType;
    int32_t listId;
};

// Attach request of csaAttachDetachSimulator (flag 1 attach, 0 detach).
struct CSSimulatorAttachRequest {
    int32_t patientId;
    int32_t simulatorRef;  // bit 7 set: a DAVOZ simulator, found by name
    int32_t attachFlag;
};

// Event keys of csaSubscribeEvents.
constexpr int32_t CS_EVENT_KEY_ANY_PROTOCOL = 127, CS_EVENT_KEY_ANY_CATEGORY = 127;
constexpr int32_t CS_EVENT_KEY_APPLICATION_PROTOCOL = 1, CS_EVENT_KEY_APPLICATION_CATEGORY = 3;
constexpr int32_t CS_EVENT_KEY_SCENARIO_PROTOCOL = 3, CS_EVENT_KEY_SCENARIO_CATEGORY = 4;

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
    // The simulator list of the general service, under its lock: 0 with the entry's kind, -1 when
    // absent. byName: the reference carries bit 7 (a DAVOZ simulator).
    int (*findSimulator)(void* context, int32_t simulatorRef, int32_t byName, int32_t* entryKind);
    // DAVOZ adaptor: notifies the hardware simulator of an attach (1) or detach (0). Null: the
    // call is a TRACE line and succeeds (the adaptor is not part of this build yet).
    int (*notifySimulator)(void* context, int32_t patientId, int32_t simulatorRef, int32_t attach);
    // Chain step 282 of the general service: marks the simulator entry in use or free and tells
    // the physiology. Null: a TRACE line.
    int (*simulatorAttachmentStep)(void* context, const CdmChainRecord* record);
    // The system drug set loader; the reference or INT_MAX.
    int32_t (*loadSystemDrugSet)(void* context, int32_t id, const CSDrugSetKey* key);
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

int32_t csaOpenPatient(CSActionCoreService* cs, const CSRequestHeader* header, ORVAArray* valueList);
// started (optional): 1 when this core service's patient was started, 0 when the work was
// skipped (another core service's patient) or failed; the reply reports it.
int csaStartPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t* started = nullptr);
int csaStopPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
int csaResetPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t flags);
int csaSetPatientSpeed(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, float speed);
int csaPausePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
int csaResumePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
int32_t csaBookmarkPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const char* name);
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
// kinds words {kinds, patient id, -, -}.
int csaSubscribeEvents(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* kinds);
int csaLogEngineSend1(CSActionCoreService* cs, const CSRequestHeader* header, const void* data);
int csaLogEngineSend2(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* reference);
int csaSetZEPPatientType(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* type);
