// ORVACSAppServiceAgent (log source "ORVACSAppServiceAgent"): the agent of one instructor
// application connected to the "CS Application Service" (type 3). It is the kind part of that
// session's CSServiceAgent (kept in `kindData`) and holds one patient data service agent (kind
// 0) per patient the application works with, at most 32.
//
// Patient agents are reference counted: a look-up hands out a shared reference, and a drop takes
// the agent out of the table and stops its worker, while its release (controller included) runs
// when the last reference goes. A request that found a patient agent can therefore finish with
// it while the patient is dropped under it, and no lock is held across the request (the patient
// drop runs under the patient's exclusive lock, which the request's action also needs).
//
// Engine protocol action (log source "ORVACSEngProtoAction"): moves engine-protocol messages
// (scenario 3, simulation 4, log 9) between agents and the engines' gateways.
#pragma once

#include "ORVACorePatientDataService.h"
#include "ORVAPatientDataServiceAgent.h"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

constexpr int32_t CS_APP_AGENT_MAX_PATIENTS = 32;

struct CSAppServiceAgentPatientKey {
    int32_t zero;
    int32_t patientId;
    int32_t patientSlot;
};

struct CSAppServiceAgent {
    CSServiceAgent* base = nullptr;
    struct Slot {
        int32_t patientId = INT_MAX;  // INT_MAX: free
        int32_t patientSlot = -1;
        std::shared_ptr<PatientDataServiceAgent> agent;
    };
    std::array<Slot, CS_APP_AGENT_MAX_PATIENTS> slots;
    std::recursive_mutex tableMutex;  // guards `slots`
    int (*nullHook)() = nullptr;
    CSAgentSendHook send = nullptr;
    CSAgentReceiveHook receive = nullptr;
};

// The kind part of a service agent of type 3, or null.
CSAppServiceAgent* getCSAppServiceAgent(CSServiceAgent* agent);

// Makes `base` (initialised by csServiceAgentInit) an application agent: its protocol tree and
// kind part. 0 / -1 (nothing kept).
int initCSAppServiceAgent(CSServiceAgent* base);
// csServiceAgentInit, then the above; the base is released on a failure.
int initCSAppServiceAgentFull(CSServiceAgent* base, const CSServiceAgentInit* init, ORVACoreService* cs);
int startCSAppServiceAgent(CSAppServiceAgent* agent, void* argument);
// Stops every patient agent, then the service agent; OR of the results.
int stopCSAppServiceAgent(CSAppServiceAgent* agent);
// Stops and drops every patient agent and frees the kind part (base->kindData cleared).
int releaseCSAppServiceAgent(CSAppServiceAgent* agent);
std::shared_ptr<PatientDataServiceAgent> findCSAppServiceAgentPatientAgent(CSAppServiceAgent* agent,
                                                                           const CSAppServiceAgentPatientKey* key);
// A slot keyed by the patient, its agent initialised, given the data and the update callback and
// started; -1 when the table is full or any step fails (the slot is freed).
int addCSAppServiceAgentPatientAgent(CSAppServiceAgent* agent, PatientDataServiceAgentInitArgs* init);
// Finds (or mirrors, for another core service's id) the patient and adds its patient agent.
int attachCSAppServiceAgentPatient(CSAppServiceAgent* agent, int32_t patientId);
int dropCSAppServiceAgentPatientAgent(CSAppServiceAgent* agent, const CSAppServiceAgentPatientKey* key);
int32_t countCSAppServiceAgentPatientAgents(CSAppServiceAgent* agent);
// Every address word 0xFFFFFFFF, then words 0 and 3 := this agent's address. `message` is an
// XServiceMessage.
int setCSAppServiceAgentMessageAddress(CSServiceAgent* agent, ORVADataXBarMessage* message);
int sendCSAppServiceAgentMessage(CSServiceAgent* agent, int32_t mode, ORVADataXBarMessage* message);
int csAppServiceAgentSend(CSServiceAgent* agent, int32_t direction, int32_t mode, ORVADataXBarMessage* message);
int csAppServiceAgentReceive(CSServiceAgent* agent, int32_t direction, int32_t* mode, ORVADataXBarMessage* message);
// Update callback of the application's patient agents: code 8 of the changed list (mode word
// 0), code 8 of the forced list (mode word 2), code 23 of the sample records.
int32_t sendAppPatientDataUpdates(PatientDataServiceAgent* agent, PatientDataController* controller);

// ---- engine protocol action ---------------------------------------------------------------
// From an agent towards the engine whose gateway speaks the message's protocol (byte 0).
int csEngProtoActionForward(ORVACoreService* cs, XServiceMessage* message, int32_t mode);
// From an engine's gateway into the core service: events go to the log engine, the general
// service and the event subscribers; the message is then relayed to its target agent.
int csEngProtoActionDispatch(ORVACoreService* cs, XServiceMessage* message, int32_t mode);
// An event of the scenario engine (class 4 of the scenario protocol) that is addressed to
// the general service alone (an answer to a request of the core service's own, such as a
// training case's scenario open and start) still reaches the log engine: a copy goes to the log
// gateway, the message itself is left as it was. 1 when a copy was sent, 0 when the message is
// no such event, -1 on a bad argument.
int csEngProtoCopyEventToLog(ORVACoreService* cs, const XServiceMessage* message);
