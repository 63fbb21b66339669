// What the simulation protocol's engine-side code needs of the simulation engine object, its
// general service and its simulation-engine patient: the flush command writes one SE item, the
// event senders send through the general service. The engine installs these operations once at
// start-up (before its general service receives or any component sends); until it does, the
// flush command and the event send sequence fail with the argument trace.
//
// Every operation takes the general service (or the patient it leads to) as an opaque record:
// the engine defines them.
#pragma once

#include "ORVAInterServiceProtocol.h"
#include "ORVAProtocolAgent.h"

#include <cstdint>

struct SEEngineServices {
    // The inter-service agent at the top of the general service's tree, or null.
    ProtocolAgentNode* (*topAgent)(void* generalService);
    // sendSEGSMessage: writes the address block into the message's inter-service header and
    // queues it for the core service. The length written, or -1.
    int32_t (*sendMessage)(void* generalService, XServiceMessage* message);
    // The simulation-engine patient of the general service's engine, or null.
    void* (*patientOf)(void* generalService);
    // findSEPatientItem: the SEPID of the item with that bound name, or -1.
    int32_t (*findItem)(void* patient, const char* boundName);
    // writeSEPatientItems: writes `count` values under the item-store rule; `origin` -1 leaves
    // each item's change flag as it was. 0 or -1.
    int (*writeItems)(void* patient, int32_t count, const int32_t* sepIds, const float* values, int32_t origin);
};

// Installs the operations (a copy is kept); null removes them. 0.
int registerSEEngineServices(const SEEngineServices* services);
// A copy of the installed operations (all null when none are installed).
SEEngineServices getSEEngineServices();
