// ORVACorePatientDataService (log source "ORVACorePatientDataService"): the core-service agent,
// which serves one connection with a peer core service and carries at most one patient through
// one embedded patient data service agent (kind 1). It is the kind part of a CSServiceAgent of
// the "CS Core Service" (type 2): the service agent keeps it in `kindData`, and the embedded
// agent's owner is that service agent.
//
// Messaging (log source "ORVACSCoreServiceAgent"): replies and updates to the peer carry the
// inter-service header, whose first triple names this agent.
//
// Concurrency: the receive thread attaches a patient and runs the actions; a mirror of a remote
// patient is attached from the thread that creates it. `attachLock` serialises attaching; the
// embedded agent is released only by releaseCorePatientDataServiceAgent, after the service
// agent's threads were joined.
#pragma once

#include "ORVACSServiceAgent.h"
#include "ORVAPatientDataServiceAgent.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

typedef int (*CSAgentSendHook)(CSServiceAgent* agent, int32_t direction, int32_t mode, ORVADataXBarMessage* message);
typedef int (*CSAgentReceiveHook)(CSServiceAgent* agent, int32_t direction, int32_t* mode,
                                  ORVADataXBarMessage* message);

struct CorePatientDataServiceAgent {
    CSServiceAgent* base = nullptr;
    int32_t reserved = -1;
    std::atomic<int32_t> peerNodeId{0};
    std::atomic<int32_t> patientId{INT_MAX};
    PatientDataServiceAgent patientAgent;
    CSAgentSendHook send = nullptr;
    CSAgentReceiveHook receive = nullptr;
    std::mutex attachLock;
    // A mirror of another core service's patient: the owner's publication handles (from its
    // answers to this agent's subscriptions) to the mirror's variable indexes, and the peer's
    // updates refused (unknown handle, value not finite, wrong patient or mode). Guarded by
    // `mirrorLock`.
    std::mutex mirrorLock;
    std::map<int32_t, int32_t> mirrorHandles;
    int64_t mirrorRefused = 0;
    bool mirrorRefusalLogged = false;
    // While subscriptions of this agent at the owner are under way (`mirrorAsking`), an update
    // carrying a handle not learnt yet may be the owner's first value, sent before its answer:
    // its last value per handle is kept (`mirrorEarly`, at most MIRROR_EARLY_HANDLES) and written
    // after the answer's value once the answer grants the handle. Guarded by `mirrorLock`.
    int32_t mirrorAsking = 0;
    std::map<int32_t, float> mirrorEarly;
    // The handles of the last give-back to the owner (forgotten from `mirrorHandles` as it went
    // out): an update of one of them that the owner sent before it read the give-back is dropped
    // unsaid, until an answer grants the handle again. Guarded by `mirrorLock`.
    std::set<int32_t> mirrorGivenBack;
    // The value of the moment each answer of the owner's carried, by handle, until the owner's
    // next update of it: an update carrying the same value is that value again (the owner read
    // it before its patient moved on), which the mirror's subscribers already have from the
    // answer. At most one per handle learnt. Guarded by `mirrorLock`.
    std::map<int32_t, float> mirrorAnswered;
};

// The service-agent init record followed by the peer node id and the patient id (INT_MAX: the
// connection starts without a patient).
struct CorePatientDataServiceAgentInitArgs {
    CSServiceAgentInit base;
    int32_t peerNodeId;
    int32_t patientId;
};

// The kind part of a service agent of type 2, or null.
CorePatientDataServiceAgent* getCorePatientDataServiceAgent(CSServiceAgent* agent);

// Makes `base` (already initialised by csServiceAgentInit) a core-service agent: builds its
// protocol tree (aggregate top, inter-service subtree) and the kind part. 0 / -1 (nothing kept).
int initCorePatientDataServiceAgent(CSServiceAgent* base, int32_t peerNodeId, int32_t patientId);
// csServiceAgentInit, then the above; the base is released when the tree cannot be built.
int initCorePatientDataServiceAgentFull(CSServiceAgent* base, const CorePatientDataServiceAgentInitArgs* init,
                                        ORVACoreService* cs);
int initCorePatientDataServiceAgentProtocols(CSServiceAgent* base);
// 1 attached, 0 the same patient is already carried, -1 refused (kind not 1, another patient).
int attachCorePatientDataServiceAgentPatient(CorePatientDataServiceAgent* agent,
                                             const PatientDataServiceAgentInitArgs* init);
int startCorePatientDataServiceAgentPatient(CorePatientDataServiceAgent* agent);
int startCorePatientDataServiceAgent(CorePatientDataServiceAgent* agent, void* argument);
int stopCorePatientDataServiceAgent(CorePatientDataServiceAgent* agent);
// Stops and releases the embedded agent and frees the kind part (base->kindData cleared); the
// service agent itself is its plugin's.
int releaseCorePatientDataServiceAgent(CorePatientDataServiceAgent* agent);
int setCorePatientDataServiceAgentData(CorePatientDataServiceAgent* agent, void* data);
int setCorePatientDataServiceAgentUpdateFunc(CorePatientDataServiceAgent* agent, PatientDataServiceAgentUpdate update);
int32_t getCorePatientDataServiceAgentPatientId(CorePatientDataServiceAgent* agent);
PatientDataController* getCoreServiceAgentController(CorePatientDataServiceAgent* agent);
ProtocolAgentNode* getCorePatientDataServiceAgentXServiceAgent(CorePatientDataServiceAgent* agent);
ORVACoreService* getServiceAgentCoreService(const CSServiceAgent* agent);
int corePatientDataServiceAgentSend(CSServiceAgent* agent, int32_t direction, int32_t mode,
                                    ORVADataXBarMessage* message);
int corePatientDataServiceAgentReceive(CSServiceAgent* agent, int32_t direction, int32_t* mode,
                                       ORVADataXBarMessage* message);
// Update callback of the embedded agent: code 8 of the changed list (nothing when it is empty),
// then code 23 of the sample records; 0 / -1 (the code-23 send does not change the result).
int32_t sendCorePatientDataUpdates(PatientDataServiceAgent* agent, PatientDataController* controller);

// Forwarding entries of the framework.
int initPatientDataServiceAgent_fwd(PatientDataServiceAgent* agent, const PatientDataServiceAgentInitArgs* init);
PatientDataController* getPatientDataServiceAgentController_fwd(PatientDataServiceAgent* agent);
int setPatientDataServiceAgentData_fwd(PatientDataServiceAgent* agent, void* data);
int initCorePatientDataServiceAgent_fwd(CSServiceAgent* base, int32_t peerNodeId, int32_t patientId);
int releaseCorePatientDataServiceAgent_fwd(CorePatientDataServiceAgent* agent);
int startCorePatientDataServiceAgent_fwd(CorePatientDataServiceAgent* agent, void* argument);
int stopCorePatientDataServiceAgent_fwd(CorePatientDataServiceAgent* agent);
int32_t getCorePatientDataServiceAgentPatientId_fwd(CorePatientDataServiceAgent* agent);

// ---- messaging --------------------------------------------------------------------------------
// Address word 4 (the agent word of the second triple) := this agent's address. `message` is an
// XServiceMessage.
int setCSCoreServiceAgentReplyAddress(CSServiceAgent* agent, ORVADataXBarMessage* message);
// Writes `address` (when given) into the message's leading inter-service header and word 1 :=
// this agent's address, in the order the mode names.
int setCSCoreServiceAgentMessageSource(CSServiceAgent* agent, int32_t mode, ORVADataXBarMessage* message,
                                       const AddressBlock* address);
// Nothing is sent for a length below 1 (0).
int sendCSCoreServiceAgentMessage(CSServiceAgent* agent, int32_t mode, ORVADataXBarMessage* message);
