// Look-ups on the core service's general service (log source "ORVACSServiceAgent"): the patient
// data controller behind an agent address, the peers and the information records. The general
// service lives with the core data manager; its tables are read through the core service's
// neighbours, and every record comes back as a copy, so no caller holds a pointer into a list
// that another thread changes.
#pragma once

#include <cstdint>

struct ORVACoreService;

constexpr int32_t CS_RECORD_NAME_SIZE = 128;

// A peer core service: {core-service id << 16, object id}, compared on the first word, then the
// second.
struct CoreServicePeerKey {
    int32_t nodeAddress;
    int32_t nodeId;
};
struct CoreServicePeerRecord {
    int32_t nodeAddress;
    int32_t nodeId;
    int32_t neighbourValue;
    char name[CS_RECORD_NAME_SIZE];
    int32_t timeToLive;
};
// A patient information entry.
struct CoreServicePatientRecord {
    int32_t patientId;
    int32_t profileId;
    int32_t profileRef;
    char name[CS_RECORD_NAME_SIZE];
    int32_t state;
    float speed;
};
// A simulator information entry.
struct CoreServiceSimulatorRecord {
    int32_t simulatorId;
    char name[CS_RECORD_NAME_SIZE];
    int32_t status;
    int32_t patientId;
    float value;
};

// The patient data controller that serves the agent at `address` for the patient, or null:
// type 2 the core patient data agent's, type 3 that of the application's patient agent for the
// patient, 18 none, 20 the DAVOZ patient-data agent's, 22 that of the component agent's
// patient-data agent for the patient, a gateway's kind that of the patient agent at the index.
// The controller stays valid while its agent does.
void* findAgentProtocolAgent(ORVACoreService* cs, int32_t address, int32_t patientId);
// 0 with a copy of the peer's record, or -1.
int findPeerCoreService(ORVACoreService* cs, CoreServicePeerKey key, CoreServicePeerRecord* out);
// The patient entry of an id (local list when the id's upper 16 bits are ours, else remote):
// 0 with a copy, or -1; INT_MAX is never found.
int findObjectRecordById(ORVACoreService* cs, int32_t patientId, CoreServicePatientRecord* out);
// The same for a simulator entry.
int findObjectRecordById2(ORVACoreService* cs, int32_t simulatorId, CoreServiceSimulatorRecord* out);
// The first local simulator entry, in list order, whose name equals `name` exactly.
int findObjectRecordByName(ORVACoreService* cs, int32_t ignored, const char* name, CoreServiceSimulatorRecord* out);
// True when the local patient list is not empty.
bool generalServiceHasPatients(ORVACoreService* cs);
