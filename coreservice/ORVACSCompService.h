// The component service (service type 22, log source "ORVACSCompServiceAgent"): lets an
// in-process component follow patients without a crossbar connection. The component opens a
// session (context word 5) and gets a component agent; further opens naming the agent attach it
// to patients, each attachment keeping a patient-data agent whose changes reach the component
// through its update callback. The service lives only in the general service's own table.
#pragma once

#include "ORVADataXBarMessage.h"
#include "ORVAService.h"

#include <cstdint>
#include <map>
#include <mutex>

struct ORVACoreService;

constexpr int32_t COMP_SERVICE_TYPE = 22;
constexpr int32_t COMP_SERVICE_MAX_AGENTS = 8;
constexpr int32_t COMP_SERVICE_MAX_PATIENTS = 32;

// One change of a patient value; a patient update carries a list of changed and a list of
// forced values.
struct PatientValueChange {
    int32_t index;
    float value;
};
struct PatientAgentUpdate {
    const PatientValueChange* changed;
    int32_t changedCount;
    const PatientValueChange* forced;
    int32_t forcedCount;
};

// The component's first operation is its send: (component, direction, message) -> int.
struct CompServiceComponent {
    int (*send)(CompServiceComponent* component, int32_t direction, ORVADataXBarMessage* message);
};

typedef int (*CompServiceUpdateCallback)(void* userData, int32_t patientReference, const PatientValueChange* list,
                                         int32_t count);

struct CompServiceAgent;
// Called by the patient-data agent on its own thread with each update.
typedef int (*CompServicePatientUpdate)(CompServiceAgent* agent, int32_t patientReference,
                                        const PatientAgentUpdate* update);

// Built for each attached patient; the patient-data agent's creation reads it.
struct CompServiceAttachRecord {
    int32_t zero;
    int32_t slot;
    int32_t kind;  // 11
    int32_t summary;
    int32_t patientId;
    void* patient;
    CompServiceAgent* agent;
    void* data;
    CompServicePatientUpdate update;  // null: compServiceDefaultUpdate
};

// Session request, words in order.
struct CompServiceRequest {
    int32_t agentIndex;  // -1: a new agent
    int32_t handle;      // index | 22 << 24, or -1
    int32_t patientId;   // INT_MAX: none
    CompServiceComponent* component;
    CompServiceUpdateCallback updateCallback;
    void* userData;
    int32_t requestWord;
};

struct CompServiceAgent {
    int32_t index = -1;
    int32_t serviceType = COMP_SERVICE_TYPE;
    CompServiceComponent* component = nullptr;
    std::map<int32_t, void*> patients;  // patient id -> patient-data agent; guarded by `lock`
    std::recursive_mutex lock;
    CompServiceUpdateCallback updateCallback = nullptr;
    void* userData = nullptr;
    int32_t requestWord = 0;
    ORVAService* service = nullptr;
};

struct CompServiceAgentSlot {
    CompServiceAgent* agent;
};

int registerCompServicePlugin(ORVACoreService* cs);
// The service made by registerCompServicePlugin (null before).
ORVAService* compServiceGetService(ORVACoreService* cs);
// Releases the service with its agents (the program never does; a core service's owner may).
int compServiceReleaseService(ORVACoreService* cs);
int compServiceOpenOp(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
int compServiceCloseOp(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request);
// The session operations proper; `context` is the first context word (5).
int compServiceOpen(ORVAService* service, int32_t context, const CompServiceRequest* request);
int compServiceClose(ORVAService* service, int32_t context, const CompServiceRequest* request);
int compServiceAgentAttachPatient(CompServiceAgent* agent, CompServiceAttachRecord* record);
int compServiceAgentDetachPatient(CompServiceAgent* agent, int32_t patientId);
void* compServiceAgentFindPatientAgent(CompServiceAgent* agent, int32_t patientId);
int compServiceDetachPatientFromAgents(ORVAService* service, int32_t patientId);
int compServiceAgentSendToPatient(CompServiceAgent* agent, int32_t elementCode, ORVADataXBarMessage* message);
int32_t compServiceAgentGetAddress(const CompServiceAgent* agent);
ORVACoreService* compServiceAgentGetCoreService(const CompServiceAgent* agent);
int compServiceDefaultUpdate(CompServiceAgent* agent, int32_t patientReference, const PatientAgentUpdate* update);
CompServiceAgent* compServiceFindAgent(ORVAService* service, int32_t index);
