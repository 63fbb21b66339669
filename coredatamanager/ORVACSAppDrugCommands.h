// The drug commands of the application protocol (log source "ORVACSAppProtoAction"):
// drug_patient (2/19) gives a drug, resetdrug_patient (2/25) clears one drug or all, load system
// drug patref (4/4) loads a custom drug list as a drug set for one patient or for the whole core
// service (reply 4/260). The training-case runner (ORVATrainingCaseRunner.h) shares the services
// record below.
//
// Handlers have the protocol's action shape (row, context, message). The message is the
// XServiceMessage the agent received: on entry its data holds the command body as the row's
// decoder left it (numeric words in host order) in a buffer of 10004 bytes; on return it holds
// the reply, or its length is 0. The context is whatever the receiving agent's tree carries;
// the resolver installed by registerDrugCommandHandlers turns it into the services record.
#pragma once

#include "ORVAApplicationProtocol.h"
#include "ORVACoreServiceActions.h"
#include "ORVADrugManager.h"

#include <cstdint>

struct ORVACoreService;
struct ORVACoreDataGeneralService;
struct CSDrugCommandServices;
struct CSTrainingCaseDatabase;

// The scenario engine's gateway as the runner uses it: hands a scenario-protocol message (its
// address words set) to the engine with its conversion type; -1 on failure. A null send means
// the core service has no scenario engine.
struct CSScenarioGateway {
    void* context;
    int (*send)(void* context, int32_t conversionType, XServiceMessage* message);
    // Whether the engine's gateway exists now; null: it exists when send is set.
    bool (*present)(void* context);
};

// What the drug commands and the training-case runner use of the core service.
struct CSDrugCommandServices {
    CSActionCoreService* actions;               // the actions' door (id base, manager, neighbours)
    ORVACoreService* coreService;               // holds the "Drug Manager" plugin; may be null
    ORVACoreDataGeneralService* generalService; // its reply slots carry the scenario engine's answers
    CSScenarioGateway scenarioGateway;
    // Opening a stored profile as a patient (the lifecycle commands' openPatientFromProfile).
    // Null: csDrugOpenPatientFromProfile, the lifecycle commands' routine with this record's parts.
    int32_t (*openPatientFromProfile)(const CSDrugCommandServices* services, const CSRequestHeader* header,
                                      int32_t profileId);
    // The training-case procedures the runner calls; null (or a null member): the database's own.
    const CSTrainingCaseDatabase* database;
    // Reply-slot time-out of the runner's scenario opens in microseconds; 0 or below: 6,000,000.
    int32_t replyTimeoutUs;
    // Pause before the first scenario is opened in microseconds; 0 or below: 1,000,000.
    int32_t scenarioPauseUs;
};

// Maps a handler's context to the services record (null: none, the handler fails with the
// argument-check trace).
typedef const CSDrugCommandServices* (*CSDrugCommandResolver)(void* handlerContext);

// Fills the four command slots of `handlers` (drug_patient, resetdrug_patient,
// load_system_drug_patref, run_training_case) and installs the resolver the handlers use; the
// caller registers the set with appProtoRegisterHandlers together with its own rows. 0, or -1
// for a null argument.
int registerDrugCommandHandlers(ApplicationProtocolHandlers* handlers, CSDrugCommandResolver resolve);
// The installed resolver applied to a context (null without resolver or context).
const CSDrugCommandServices* resolveDrugCommandServices(void* handlerContext);

// The scenario gateway of a core service: sends through coreServiceGetScenarioGateway's gateway
// (present while coreServiceGetScenarioGateway finds one).
CSScenarioGateway csScenarioGatewayOf(ORVACoreService* cs);

// ---- handlers -------------------------------------------------------------------------------
int appActionDrugPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionResetDrugPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionLoadSystemDrug(MessageEntry* row, void* context, ORVADataXBarMessage* message);
// Reply 4/260 received: nothing to do, 0.
int appActionLoadSystemDrugReply(MessageEntry* row, void* context, ORVADataXBarMessage* message);

// ---- body readers (bytes, length: every byte from outside) --------------------------------
// name receives the drug name (kind 0) of at most 31 bytes and its terminator.
// drug_patient: {id, kind, route, float dose} then, kind 0, the name and its terminator (length
// exactly 17 + name length), or, kind 1, one word (length exactly 20). 0 or -1.
int csReadDrugPatientBody(const uint8_t* body, int32_t length, int32_t* patientId, CdmDrugRequest* request,
                          char (&name)[32]);
// resetdrug_patient: {id, kind} then, kind 0, the name with its terminator inside the body;
// kind 0x7FFFFFFF: all drugs, with an empty name (the drug-reset event carries a text). 0 or -1.
int csReadResetDrugBody(const uint8_t* body, int32_t length, int32_t* patientId, CdmDrugRequest* request,
                        char (&name)[32]);

// The routine behind load system drug patref and the runner's custom drugs: the list of `key`
// cached for the whole core service (patientId 0x7FFFFFFF) or loaded as the patient's drug set 1
// (this core service's patients only). The drug-set reference (core-service id << 16 | slot),
// or 0x7FFFFFFF. The header is not read.
int32_t loadSystemDrugSet(const CSDrugCommandServices* services, const CSRequestHeader* header, int32_t patientId,
                          const CSDrugSetKey* key);

// Enters the patient's drug names as core-service identifiers and as variables of the core data
// manager; 0, or the first failing step's -1 (the lifecycle commands' registerPatientDrugIdentifiers).
int csDrugRegisterPatientDrugIdentifiers(PatientPhysiologyRecord* physiology, ORVACoreDataManager* cdm);
// Opens stored profile `profileId & 0xFFFF` as a patient of this core service (physiology from the
// profile's values, reflex parameters, drug list and drug states; patient object opened; drug
// names as variables; the drug manager told), publishes the patient-added step and starts the
// activity recording. New id or 0x7FFFFFFF: the lifecycle commands' routine, with this record's
// general service and drug manager.
int32_t csDrugOpenPatientFromProfile(const CSDrugCommandServices* services, const CSRequestHeader* header,
                                     int32_t profileId);
