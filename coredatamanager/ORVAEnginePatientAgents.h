// Patient-data agents of the in-process parties (log source "ORVAEnginePatientAgents"): the
// patient agents of the engines' gateway sessions (kind 9) and of the component service's
// attachments (kind 11), and the engines' in-process calls on their behalf.
//
// The core service makes these agents through its neighbours (findPatient,
// createGatewayPatientAgent, createPatientDataAgent, start/stop/release, the controller look-up);
// cdmFillEngineAgentNeighbours fills them. Each agent is reference counted: the gateway's release
// takes it out of the table, and the controller goes with the last reference, so an engine call
// that found the agent may finish while the engine closes its session on another thread.
//
// Every value an engine hands over is checked here before it reaches a patient: element sizes
// of its lists, indexes (a handle of this agent's control table), finiteness of values and
// durations. A refused list changes nothing; the first refusal of an agent is logged as a
// WARNING, later ones are counted.
#pragma once

#include "ORVACoreService.h"
#include "ORVAPatientDataServiceAgent.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct CompServiceAgent;

struct EnginePatientAgent {
    PatientDataServiceAgent agent;  // kind 9 (gateway) or 11 (component)
    ORVACoreService* coreService = nullptr;
    int32_t address = -1;  // the session's address: kind << 24 | slot (gateway); the component agent's
    CoreServiceGateway* gateway = nullptr;
    GatewayPatientUpdate gatewayUpdate = nullptr;
    CompServiceAgent* component = nullptr;
    int (*componentUpdate)(CompServiceAgent*, int32_t, const struct PatientAgentUpdate*) = nullptr;
    // The worker's own copies of the controller's lists in the update's form.
    std::vector<struct PatientValueChange> changed;
    std::vector<struct PatientValueChange> forced;
    std::atomic<int64_t> refusedLists{0};
};

// Fills the neighbours' patient and patient-data agent members (see above).
void cdmFillEngineAgentNeighbours(CoreServiceNeighbours* neighbours);

// The live engine patient agent of the core service at `address` for the patient, or null.
std::shared_ptr<EnginePatientAgent> cdmFindEnginePatientAgent(ORVACoreService* cs, int32_t address,
                                                              int32_t patientId);
// Agents made and not yet released (tests: a closed session leaves none).
int32_t cdmCountEnginePatientAgents(ORVACoreService* cs);

// ---- the engines' in-process calls -----------------------------------------------------------
// Each returns -2 when no engine agent lives at (address, patient) (the caller then tries the
// service agents), else the call's result (-1 on refusal).
//
// Subscription: items of 40 bytes {period µs, batch 0, name[32]} (a batch is refused: engines
// take no sample records); results of 16 bytes {index, period, batch, value} or 48 bytes (the
// same followed by the name). The index is the value's place in the session's engine agent;
// a granted index at or past the engine agent's size is unsubscribed again and not reported.
int cdmEngineSubscribe(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                       const ORVAArray* items, ORVAArray* results);
// Publication (a control subscription): items of 36 bytes {period µs, name[32]}; results of
// 12 bytes {index, period, value} or 44 bytes (the same followed by the name).
int cdmEnginePublish(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                     const ORVAArray* items, ORVAArray* results);
// Changes in `mode` (VariableControlMode): entries of 8 bytes {index, value}, or with durations
// 12 bytes {index, value, duration ms}; every index must be a publication index of this agent
// and every value (and duration) finite (not negative).
int cdmEngineControl(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                     const ORVAArray* changes, int32_t mode, bool withDuration);
// A drug for the patient on behalf of the engine's session.
int cdmEngineDrug(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                  const struct CdmDrugRequest* request);
