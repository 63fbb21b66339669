// The records of one attached simulator as the translator reaches them: the connection to one of
// its DAVOZ processes, the simulator's host, its service agent (an agent of the adaptor's service
// of type 20) and one patient data agent per simulation control process. The patient data agent
// embeds the core data manager's PatientDataServiceAgent (kind 10) through which the translator
// acts on the patient, and names it to the core service by a crossbar address of type 20.
//
// Ownership: the simulator agent owns its patient data agents (slots of `patientAgents`, guarded
// by `mutex`); a patient data agent points at the process connection it serves and never owns it.
#pragma once

#include <vector>

#include "ORVACoreServiceDAVOZAdaptor.h"
#include "ORVAPatientDataServiceAgent.h"
#include "ORVASync.h"

#include <atomic>
#include <cstdint>
#include <thread>

struct CSHATranslator;
struct ORVAService;

constexpr int32_t CSHA_SERVICE_TYPE = 20;
constexpr int32_t CSHA_PATIENT_DATA_AGENTS = 32;
constexpr int32_t CSHA_CHANGES_CAPACITY = 64;
constexpr int32_t CSHA_CHANGES_GROWTH = 32;

// One DAVOZ process of an attached simulator: its entry, its client record (null until
// connected) and its polling thread.
struct CSHASimulatorHostProcessConnection {
    CSHASimulatorConnectionInfoEntry entry;
    DAVOZClientRecord* client;
    std::thread* thread;
    std::atomic<uint8_t> running;
};

struct CSHASimulatorServiceAgent;
constexpr int32_t CSHA_HOST_PROCESSES = 32;
constexpr int32_t CSHA_CONTROL_CYCLE_US = 12000;

struct CSHASimulatorHost {
    CSHASimulatorHostProcessConnection registrar;  // role 0: the host's registrar
    CSHAHIDEPAdaptor* adaptor;
    // The service agent under the host's key, set when the simulator is attached.
    CSHASimulatorServiceAgent* agent;
    // The process table: one connection per control process, owned; guarded by processMutex.
    CSHASimulatorHostProcessConnection* processes[CSHA_HOST_PROCESSES];
    ORVARecursiveMutex processMutex;
    // The processes the registrar publishes (CSHASimulatorConnectionInfoEntry by address and
    // port; its observer connects and discards them) and the registrar thread's scratch.
    ORVAInformationList processList;
    ORVAArray registrarScratch;  // DAVOZHostEntry
    // Processes the registrar named on another host, refused (each said once): address << 16 | port.
    // Registrar thread only.
    std::vector<uint64_t> refusedProcesses;
    uint8_t ready;
};

struct CSHAPatientDataServiceAgent;

struct CSHASimulatorServiceAgent {
    int32_t agentIndex;  // index in the adaptor's service; -1 after destruction
    int32_t serviceId;
    CSHASimulatorHost* host;
    int32_t patientId;
    CSHAPatientDataServiceAgent* patientAgents[CSHA_PATIENT_DATA_AGENTS];  // by index; owned
    ORVARecursiveMutex mutex;                                              // guards patientAgents
    CSHATranslator* translator;
    uint8_t ownsTranslator;
    // Cleared by a disconnect while the control processes' threads may still read it.
    std::atomic<uint8_t> running;
    // Set by the one disconnect that takes the agent down (under the adaptor's attach lock): a
    // second disconnect of the same simulator at the same time (an instructor's detach while a
    // dead registrar's own detach runs) finds it taken and leaves it alone.
    uint8_t disconnecting;
    ORVAService* service;
};

// One changed patient variable handed to the translator (36 bytes).
struct CSHAChangeEntry {
    float value;
    char name[32];
};
static_assert(sizeof(CSHAChangeEntry) == 36);

struct CSHAPatientDataServiceAgent {
    int32_t index;
    CSHASimulatorHostProcessConnection* connection;  // null once removed
    int32_t patientId;
    PatientDataServiceAgent patientDataAgent;        // kind 10, user data: this record
    CSHASimulatorServiceAgent* simulatorAgent;
    ORVAArray changes;                               // CSHAChangeEntry
};

// 0x14000000 | (patient data agent index << 16) | (simulator agent index & 0xFFFF); -1 when the
// agent has no simulator agent or that agent's index is -1.
int32_t cshaGetPatientDataAgentAddress(CSHAPatientDataServiceAgent* agent);
// The adaptor owning the agent's simulator (through its host), or null.
CSHAHIDEPAdaptor* cshaGetPatientDataAgentAdaptor(CSHAPatientDataServiceAgent* agent);
// The core service of that adaptor, or null.
ORVACoreService* cshaGetPatientDataAgentCoreService(CSHAPatientDataServiceAgent* agent);
// 0 when the simulator host's name, shorter than *size, was copied into buffer; -1 otherwise.
int cshaGetPatientDataAgentHostName(CSHAPatientDataServiceAgent* agent, const int32_t* size, char* buffer);
// The patient data agent embedded in the simulator agent's patient data agent whose index is
// bits 16-23 of id (read as a signed byte); id must be non-negative with 0x14 in bits 24-31.
PatientDataServiceAgent* cshaGetServiceAgentById(CSHASimulatorServiceAgent* agent, int32_t id);
// The patient data controller the translator looks variables up in, or null.
PatientDataController* cshaGetPatientDataAgentController(CSHAPatientDataServiceAgent* agent);

// ---- patient data agents of a simulator agent --------------------------------------------------
// A patient data agent for one control process of the simulator: its slot, the kind-10 agent on
// the simulator agent's patient (started; its worker hands changed variables to the translator).
// The index; 0 when the process has one already; -1 on failure (WARNING lines as they happen).
int32_t cshaAddPatientDataAgent(CSHASimulatorServiceAgent* agent, CSHASimulatorHostProcessConnection* connection);
// Stops and releases the process's patient data agent and frees its slot; 0 / -1 (none).
int cshaRemovePatientDataAgent(CSHASimulatorServiceAgent* agent, CSHASimulatorHostProcessConnection* connection);
// Stops and removes every patient data agent (the simulator agent's end); results ORed.
int cshaRemoveAllPatientDataAgents(CSHASimulatorServiceAgent* agent);
// The update callback of the embedded agents: the controller's changed and forced variables by
// name to the translator (direction 0, type 2). -1 when the translator refuses, else 0.
int32_t cshaPatientDataUpdate(PatientDataServiceAgent* agent, PatientDataController* controller);
// Pause (3, int32 1), resume (4, int32 0) or speed (5, float) to one patient data agent; 0 and
// nothing sent while the simulator agent is not running; -1 without host or translator.
int cshaSendPatientDataAgentCommand(CSHAPatientDataServiceAgent* agent, int32_t type, const void* value);
// The same to every patient data agent of the simulator agent, in index order; results ORed.
int cshaSendSimulatorAgentCommand(CSHASimulatorServiceAgent* agent, int32_t type, const void* value);
// The patient's state as the simulator should know it: paused (7) sends pause, otherwise its
// speed. -1 when the patient is not in the core data manager's list.
int cshaPushPatientState(CSHAPatientDataServiceAgent* agent);

// ---- control-process connections of a host ----------------------------------------------------
// A host record for the registrar entry (its name, address, port and reference), without
// threads; 0 / -1.
int cshaInitSimulatorHost(CSHASimulatorHost* host, CSHAHIDEPAdaptor* adaptor,
                          const CSHASimulatorConnectionInfoEntry* registrar);
// Stops every thread, disconnects and frees every connection; 0 / -1.
int cshaReleaseSimulatorHost(CSHASimulatorHost* host);
// Connects the registrar (when it has no client yet) and starts the registrar thread: 0, also when
// it runs already; -1 when the client cannot be made.
int cshaStartSimulatorHostRegistrar(CSHASimulatorHost* host);
// The process list's observer: ADD connects the process, REMOVE discards it.
int cshaSimulatorConnectionInfoAction(ORVAInformationList* list, int32_t action, void* entry);
// One pass of the registrar thread without its pause: an item received (refused by the adaptor's
// translator: it has no patient data agent), the published processes synchronised into the
// process list, the watchdog. The receive result (1 an item, 0 none, -1); *state the watchdog's.
int cshaRegistrarCycle(CSHASimulatorHost* host, DAVOZValueRecord* value, int* state);
// The simulator's entry in the core data manager's list: state and patient written back under
// the list's lock (the reference and the process entry's name); 0 / -1 (no such entry).
int cshaSetSimulatorState(CSHAHIDEPAdaptor* adaptor, const CSHASimulatorConnectionInfoEntry* entry, int32_t state,
                          int32_t patientId);
// A connection to one control process (role 1, the host's reference), its patient data agent on
// the host's agent and its polling thread: 1; 0 when the process has a connection already; -1.
int cshaEstablishSimulatorProcConnection(CSHASimulatorHost* host, const CSHASimulatorConnectionInfoEntry* entry);
// Ends one control process's connection: its thread stopped (not waited for when called from it),
// its patient data agent removed, the client released and the connection freed. 0 / -1.
int cshaDiscardSimulatorProcConnection(const CSHASimulatorConnectionInfoEntry* entry, CSHASimulatorHost* host);
CSHASimulatorHostProcessConnection* getCSHASimulatorHostProcessConnection(CSHASimulatorHost* host,
                                                                          const CSHASimulatorConnectionInfoEntry* entry);
// Clears the running flags of the registrar and every process connection and waits for their
// threads; results ORed.
int cshaStopSimulatorHostThreads(CSHASimulatorHost* host);
