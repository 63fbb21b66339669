// The hardware simulators' adaptor sits above the core data manager (it links this library), so
// the core data manager reaches it only through these calls, handed over by whoever created the
// adaptor once it is initialised. Until then (and after cdmSetDAVOZLink(cs, nullptr)) the hooks
// behave as without an adaptor: notices are a TRACE line and succeed, commands by patient do
// nothing, type-20 addresses have no patient data agent.
#pragma once

#include <cstdint>

struct ORVACoreService;
struct PatientDataServiceAgent;

struct CdmDAVOZLink {
    void* adaptor;
    // Attach (patient, reference) and detach (reference) notices: 0 or -1.
    int (*notifyAttached)(void* adaptor, int32_t patientId, int32_t simulatorRef);
    int (*notifyDetached)(void* adaptor, int32_t simulatorRef);
    // Commands to the simulator serving a patient (0 when it has none).
    int (*pauseResume)(void* adaptor, int32_t patientId, int32_t pause);
    int (*speed)(void* adaptor, int32_t patientId, float speed);
    int (*detach)(void* adaptor, int32_t patientId);
    int (*detachIfZEP)(void* adaptor, int32_t patientId);
    int (*detachIfZEPTwin)(void* adaptor, int32_t patientId);
    // The patient data agent at a type-20 address (0x14 | agent << 16 | simulator) for the
    // patient, null when there is none. Called from that agent's own threads.
    PatientDataServiceAgent* (*findPatientDataAgent)(void* adaptor, int32_t address, int32_t patientId);
    // The patient data controller behind a record of the type-20 service (the record as the
    // service's table holds it) for the address; null when there is none.
    void* (*agentController)(void* adaptor, void* agentRecord, int32_t address);
};

// Hands the link to the core service's join (copied); null clears it. 0, or -1 without a join.
// The adaptor must outlive the link: clear it before releasing the adaptor.
int cdmSetDAVOZLink(ORVACoreService* cs, const CdmDAVOZLink* link);
