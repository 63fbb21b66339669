// In-process application interface (log source "ORVACoreServiceApplication"): how parts that
// live in the core service's process but act like applications (the engines' gateways, the
// hardware link's translator and adaptor, the log engine) reach the core-service actions
// without the application protocol. Every call takes the core service, the handle of the
// service agent on whose behalf it acts (its index in the low 16 bits, its service type in the
// top byte; never negative) and an optional value word (0x1 quiet, 0x2 condition, 0x4 and 0x8
// for the chain steps). It checks its arguments (argument trace and -1), checks that the agent
// is live (-1 without a log line when it is not), builds the request header {all address words
// 0xFFFFFFFF, words 0 and 3 the handle, the value word} and returns the action's result.
//
// The core service must be bound to its actions' record (csappInit, or csAppProtoActionBind).
// Calls run on their callers' threads; the actions serialise per patient.
#pragma once

#include "ORVACSAppProtoAction.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceActions.h"

#include <cstdint>

// True when the handle is not negative, the core service has a general service and that
// general service has a live service agent at that address, or the handle is the registration id
// of one of the core service's gateways (an in-process engine acting on its own behalf).
bool csappIsKnownAgent(ORVACoreService* cs, int32_t handle);

// out: ORVAArray of PatientListRecord.
int csappGetPatientList(ORVACoreService* cs, int32_t handle, const uint32_t* value, ORVAArray* out);
// addresses: ORVAArray of AddressBlock; results (optional): ORVAArray of CSRelayResult.
int csappRelayMessage(ORVACoreService* cs, int32_t handle, const uint32_t* value, CSRelayMessage* message,
                      ORVAArray* addresses, ORVAArray* results);
int csappAttachDetachSimulator(ORVACoreService* cs, int32_t handle, const uint32_t* value,
                               const CSSimulatorAttachRequest* request);
int csappLogEngineSend1(ORVACoreService* cs, int32_t handle, const uint32_t* value, const void* data);
int csappLogEngineSend2(ORVACoreService* cs, int32_t handle, const uint32_t* value, const int32_t* reference);
// items/results: PublishedSubscribeItem / PublishedSubscribeResult (publication table).
int csappSubscribePatientVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                   const ORVAArray* items, ORVAArray* results);
// items/results: ControlSubscribeItem / ControlSubscribeResult (control table).
int csappSubscribeControlVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                   const ORVAArray* items, ORVAArray* results);
// changes: ORVAArray of VariableChange.
int csappChangePatientVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                const ORVAArray* changes);
int csappOverridePatientVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                  const ORVAArray* changes);
int csappResetPatientVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                               const ORVAArray* changes);
int csappAdministerPatientFluids(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                 const ORVAArray* changes);
// changes: ORVAArray of VariableChangeWithDuration.
int csappChangePatientVariablesWithDuration(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                            const ORVAArray* changes);
int csappOverridePatientVariablesWithDuration(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                              const ORVAArray* changes);
int csappAdministerPatientFluidsWithDuration(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                             const ORVAArray* changes);
int csappDrugPatient(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                     const CdmDrugRequest* request);
// out: the result object with its append (insert).
int csappListPatientDrugs(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, ORVAArray* out);
int csappGetPatientDrugRecord(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                              const char* name, com_kelmo::model::DrugRecord* out);

// ---- the engines' gateway API -----------------------------------------------------------------
// Fills the gateway API of the core service's neighbours with these calls: UPDATE change,
// DELTA UPDATE fluids, OVERRIDE override, OVERRIDE RESET reset, PURE ONSET change with
// durations, DELTA ONSET fluids with durations, ONSET OVERRIDE override with durations, the
// patient-data action the drug call, subscription the publication table, the patient list and
// the relay (whose targets and results are the log engine's LogDeliveryTargets and
// LogDeliveryResults). Unsubscribing has no in-process call: that member is left null.
// A handle that is an engine session's address (with its patient) takes the engines' path of
// ORVAEnginePatientAgents.h: the engines' list forms, checked there, on behalf of the session's
// patient agent; any other handle must name a live service agent.
void csappFillGatewayApi(CoreServiceGatewayApi* api);
// Start-up: binds the core service to its actions' record and fills its gateway API in place
// (after coreServiceSetNeighbours, which copies the neighbours). 0 or -1.
int csappInit(ORVACoreService* cs, CSActionCoreService* actions);
// Undoes csappInit (the binding and the gateway API). 0 or -1.
int csappRelease(ORVACoreService* cs);
