// The records of one attached simulator as the translator reaches them: the connection to one of
// its DAVOZ processes, the simulator's host, its service agent (an agent of the adaptor's service
// of type 20) and one patient data agent per simulation control process. The patient data agent
// embeds the core data manager's PatientDataServiceAgent (kind 10) through which the translator
// acts on the patient, and names it to the core service by a crossbar address of type 20.
//
// Ownership: the simulator agent owns its patient data agents (slots of `patientAgents`, guarded
// by `mutex`); a patient data agent points at the process connection it serves and never owns it.
#pragma once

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

struct CSHASimulatorHost {
    CSHASimulatorHostProcessConnection registrar;  // role 0: the host's registrar
    CSHAHIDEPAdaptor* adaptor;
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
    uint8_t running;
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
