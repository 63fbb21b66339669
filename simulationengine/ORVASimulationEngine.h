// The simulation engine object (log source "ORVASimulationEngine"): the one engine of a process
// that drives simulators without a DAVOZ host. It owns the simulation-engine patient, the
// general service, its path endpoint to the core service and the module list; it registers with
// the core service as the gateway of kind 17 (simulation protocol 4, event class 3, accepting
// the application protocol), attaches to one running patient at a time, subscribes the patient
// variables its components read and publishes those they write.
//
// The engine never owns the core service. Start-up, in order:
//   allocORVASimulationEngine, initORVASimulationEngine (core-service id, mode 0, the module
//   list), attachORVASimulationEngineCoreService, startORVASimulationEngineRHMService,
//   advertiseORVASimulationEngineRHMService (only with an advertised address),
//   startORVASimulationEngine.
// The process end (and tests) call stopORVASimulationEngine and releaseORVASimulationEngine.
//
// Patients are reached only through the core service's gateway calls: the engine session
// (coreServiceRequestPeerObject / coreServiceReleasePeerObject with a GatewaySessionRequest of
// kind 17), csGatewaySubscribeVariables, csGatewayPublishVariables and csGatewayUpdate.
//
// Threads: init and start run on the start-up thread; attach, detach, pause and resume on the
// general service's receive thread; the update callback on the gateway patient agent's thread
// (it touches only the item store and the variable map's lock).
#pragma once

#include "CSLog.h"
#include "ORVAArray.h"
#include "ORVAPhyChannel.h"
#include "ORVASEControlComponent.h"
#include "ORVASimulationEngineGeneralService.h"
#include "ORVASimulationEnginePatient.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct ORVACoreService;

constexpr int32_t SE_GATEWAY_KIND = 17;
constexpr uint8_t SE_EVENT_CLASS = 3;
constexpr int32_t SE_PATIENT_VARIABLES = 168;
constexpr int32_t SE_MODULE_NAME_LENGTH = 256;

struct SEModuleEntry {
    int32_t moduleId;
    char name[SE_MODULE_NAME_LENGTH];  // not read
};

struct ORVASimulationEngineInit {
    int32_t coreServiceId;
    int32_t mode;
    ORVAArray* modules;  // of SEModuleEntry, or null
    SEGSSettings generalService;  // filled by initORVASimulationEngine
};

// The patient's variable table for this engine: the engine agent's value array that the core
// service handed over at attach (its size is the session's variable count) and the map from its
// identifier indexes to SEPIDs.
struct SEVariableMap {
    std::atomic<float>* values = nullptr;
    int32_t count = 0;
    std::vector<int32_t> sepIds;  // capacity 168, grown by 84; -1 where unmapped
    std::mutex lock;
};

// The room of the engine's patient session: it holds SE_PATIENT_VARIABLES distinct subscribed
// patient variables (publications are not counted against it). The control components take
// theirs at every attach, the RHM peers share the rest. The peers' subscriptions are held here
// from their grant to their removal, whether a patient runs or not, so that what a peer is
// granted before a start is what the next session can take up.
struct SESessionRoom {
    std::mutex lock;
    std::set<std::string> components;  // what the components subscribe, named at the attaches
    bool componentsKnown = false;      // false until a compile ran whole: the module's share stands in
    int32_t moduleShare = 0;           // the listed modules' share, for the time before that
    std::map<std::string, int32_t> peers;  // variable -> number of peer table records holding it
    // What the running session has subscribed at the core service: it stays taken until the
    // session ends, also when the peer that asked for it let it go.
    std::set<std::string> session;
};

struct ORVASimulationEngine {
    int32_t coreServiceId = -1;
    int32_t mode = -1;
    ORVASimulationEngineGeneralService generalService;
    int32_t gatewayKind = SE_GATEWAY_KIND;
    uint8_t protocolId = 4;
    std::atomic<int32_t> gatewayHandle{-1};
    ORVAPhyChannel endpoint;
    bool endpointReady = false;
    SEVariableMap variableMap;
    ORVACoreService* coreService = nullptr;
    ORVASimulationEnginePatient sep;
    SEControlComponentArray componentArray;
    std::vector<SEModuleEntry> modules;
    bool initialised = false;
    // One patient at a time: attach and detach run one after the other under this lock, and the
    // generation counts them (odd while one runs). A peer's data controller compares it with the
    // generation it last subscribed under to know when to subscribe its patient variables again.
    std::mutex attachLock;
    // The attached patient's state: pause and resume take only this lock, and attach and detach
    // take it (inside attachLock) just to record the attachment and the state, never while they
    // call the core service. A pause can arrive holding the core data manager's patient lock,
    // which an attach's subscriptions take under attachLock.
    std::mutex stateLock;
    // Under stateLock: the patient an attach is requesting a session for (SEP_NO_PATIENT when
    // none), and the pause (1) or resume (0) that arrived for it meanwhile (-1: none).
    int32_t attachingPatient = 0x7FFFFFFF;
    int32_t attachingPaused = -1;
    std::atomic<uint32_t> attachGeneration{0};
    std::atomic<std::thread::id> attachThread{};
    // Set by the attaching thread when a subscription or publication of its component set-up is
    // refused because the patient it attaches was stopped meanwhile (the core service's list no
    // longer shows it running or paused): the set-up is left off there, said once (INFO), and the
    // patient's own stop event detaches it as usual. Cleared at every attach.
    std::atomic<bool> attachCutShort{false};
    SESessionRoom room;
};

// ---- life cycle ------------------------------------------------------------------------------
ORVASimulationEngine* allocORVASimulationEngine();
int initORVASimulationEngine(ORVASimulationEngine* engine, ORVASimulationEngineInit* init);
int attachORVASimulationEngineCoreService(ORVASimulationEngine* engine, ORVACoreService* coreService);
int startORVASimulationEngineRHMService(ORVASimulationEngine* engine, const uint32_t* address, int32_t port);
int advertiseORVASimulationEngineRHMService(ORVASimulationEngine* engine, const uint32_t* address, int32_t port);
int startORVASimulationEngine(ORVASimulationEngine* engine);
// Stops the engine's threads: the attached patient is detached, the publication and receive
// threads and the scheduler are joined. Runtime behaviour never calls it; the process end and
// tests do, before the core service is released.
int stopORVASimulationEngine(ORVASimulationEngine* engine);
// After stop: frees the tables, the tree and the endpoint, and the engine itself.
int releaseORVASimulationEngine(ORVASimulationEngine* engine);

// ---- patient attachment ----------------------------------------------------------------------
// replyAddress: seven words (the event's six address words and the message's next word), or null.
int32_t startORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t* replyAddress,
                                         const int32_t* patientId);
int32_t stopORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t* replyAddress,
                                        const int32_t* patientId);
int attachORVASimulationEnginePatient(ORVASimulationEngine* engine, const int32_t* patientId);
int detachORVASimulationEnginePatient(ORVASimulationEngine* engine);
// The attached patient's id, SEP_NO_PATIENT when none.
int32_t getSEAttachedPatient(ORVASimulationEngine* engine);
// Even while no attach or detach runs; changes with each.
uint32_t getSEAttachGeneration(ORVASimulationEngine* engine);
// Pause, resume and speed act on the attached patient only: for any other patient (or with no
// patient attached) they return 0 and change nothing.
int pauseORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t* replyAddress,
                                     const int32_t* patientId);
int resumeORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t* replyAddress,
                                      const int32_t* patientId);
// The state the core service's patient list shows for the patient (5 running, 7 paused, ...),
// asked under the engine's own gateway registration; -1 when the list cannot be had or does not
// hold the patient. A reset's event does not carry the state the reset left, the list does.
int32_t getSEListedPatientState(ORVASimulationEngine* engine, int32_t patientId);
// True on the attaching thread once the patient it attaches was found stopped during its
// component set-up (see attachCutShort): what fails then is the stop's doing, no fault.
bool isSEAttachCutShort(ORVASimulationEngine* engine);
// The level of a component set-up's failure: INFO while the attach is cut short by the
// patient's stop, ERROR otherwise.
com_kelmo::CSLogLevel seSetupFailureLevel(ORVASimulationEngine* engine);

// ---- variables -------------------------------------------------------------------------------
int32_t subscribeSEPatientItemByName(ORVASimulationEngine* engine, const char* name, int32_t* period);
int32_t publishSEPatientItemByName(ORVASimulationEngine* engine, const char* name, int32_t* period);
// The engine session's change function: (engine, patient id, identifier index, old, new).
void onSEPatientVariableUpdate(void* engine, int32_t patientId, int32_t index, float oldValue, float value);
int setSEVariableMapEntry(ORVASimulationEngine* engine, int32_t index, int32_t sepId);
int32_t getSEVariableMapEntry(ORVASimulationEngine* engine, int32_t index);
// 2 when the core service forced the value at the index (the forced flag of the engine agent),
// else 0; -1 when no table is bound or the index lies outside.
int32_t getSEVariableUpdateType(ORVASimulationEngine* engine, int32_t index);

// ---- the session's room ------------------------------------------------------------------------
// A control component subscribes the patient variable (during the compile of an attach).
void noteSEComponentVariable(ORVASimulationEngine* engine, const char* name);
// A peer subscribes the variable: true when it fits the session's room (a variable the components or
// another peer already hold always fits), false when the session would have no index left for
// it. Each true is given back once with releaseSEPeerVariable.
bool holdSEPeerVariable(ORVASimulationEngine* engine, const char* name);
void releaseSEPeerVariable(ORVASimulationEngine* engine, const char* name);
// The distinct variables the components, the peers and the running session hold (the
// components' share counted from the module table until the first attach).
int32_t countSESessionVariables(ORVASimulationEngine* engine);
// The distinct patient variables a module's components take at an attach; 0 for an unknown id.
int32_t getSEModuleVariableShare(int32_t moduleId);

// ---- components and modules ------------------------------------------------------------------
int compileORVASimulationEngineModules(ORVASimulationEngine* engine);
int startORVASimulationEngineComponents(ORVASimulationEngine* engine);

// ---- accessors -------------------------------------------------------------------------------
ORVACoreService* getORVASimulationEngineCoreService(ORVASimulationEngine* engine);
ORVASimulationEnginePatient* getORVASimulationEnginePatient(ORVASimulationEngine* engine);
int32_t getORVASimulationEngineCoreServiceId(ORVASimulationEngine* engine);
ORVASimulationEngineGeneralService* getEngineGeneralService(ORVASimulationEngine* engine);

// The message action context: {code, agent}. The parent of the agent when that parent has
// protocol id 4, holds the agent as a child and the agent has a row for the code; else null.
struct SEMessageActionContext {
    int32_t code;
    ProtocolAgentNode* agent;
};
ProtocolAgentNode* checkSimulationProtocolMessage(const SEMessageActionContext* context);
