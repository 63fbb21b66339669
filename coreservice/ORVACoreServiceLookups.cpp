/*
 * Turns agent addresses, ids and names into controllers or copied records. An address carries a
 * service type in its top byte and a slot index in its low 16 bits; the type decides which table
 * is searched and which neighbour callback yields the controller. The record look-ups check their
 * arguments, then leave the search to one callback. Callbacks are tested for null before use, so a
 * core service with only some neighbours set answers null, -1 or false. No state is kept here
 * between calls.
 */
#include "ORVACoreServiceLookups.h"

#include "CSLog.h"
#include "ORVACSCompService.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreService.h"

#include <climits>
#include <cstring>

namespace {

constexpr const char* kCoreServiceLookupsSource = "ORVACSServiceAgent";

constexpr int32_t kCoreServiceAgents = 2;
constexpr int32_t kApplicationAgents = 3;
constexpr int32_t kNoController = 18;
constexpr int32_t kDAVOZAgents = 20;

// Passes a null agent through as null, so callers can hand over a find result without testing it
// first.
void* controllerOf(ORVACoreService* cs, void* patientDataAgent) {
    if (patientDataAgent == nullptr || cs->neighbours.patientDataAgentController == nullptr) return nullptr;
    return cs->neighbours.patientDataAgentController(patientDataAgent);
}

// The record at the address's index in the general service's service of the address's type.
void* recordAt(ORVACoreService* cs, int32_t address) {
    // Needs findService to be set and the address non-negative; findAgentProtocolAgent checks both
    // before it calls. For 0x14000003 the type is 20 and the index 3.
    ORVAService* service = cs->neighbours.findService(cs->generalService, address >> 24);
    if (service == nullptr) return nullptr;
    // The low half is read as signed, so 0x1400FFFF gives -1 and is refused below instead of being
    // taken as slot 65535.
    const int32_t index = static_cast<int16_t>(address & 0xFFFF);
    if (index < 0 || service->agents.getSlotCount == nullptr || index >= service->agents.getSlotCount(&service->agents)) {
        return nullptr;
    }
    return getORVAServiceEntryAt(service, index);
}

}  // namespace

void* findAgentProtocolAgent(ORVACoreService* cs, int32_t address, int32_t patientId) {
    // Refusing negative addresses keeps the shifted type within 0 to 127. Only bad arguments are
    // traced; an address that finds nothing returns null silently.
    if (cs == nullptr || address < 0 || cs->neighbours.findService == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceLookupsSource);
        return nullptr;
    }
    const int32_t type = address >> 24;
    const int32_t index = static_cast<int16_t>(address & 0xFFFF);
    switch (type) {
        case kCoreServiceAgents: {
            CSServiceAgent* agent = findServiceAgentByAddress(cs, address);
            if (agent == nullptr || cs->neighbours.coreAgentController == nullptr) return nullptr;
            return cs->neighbours.coreAgentController(cs, agent);
        }
        case kApplicationAgents: {
            CSServiceAgent* agent = findServiceAgentByAddress(cs, address);
            if (agent == nullptr || cs->neighbours.applicationAgentController == nullptr) return nullptr;
            return cs->neighbours.applicationAgentController(cs, agent, patientId);
        }
        // Without its own case this type would fall to the default and be searched for among the
        // gateways.
        case kNoController:
            return nullptr;
        case kDAVOZAgents: {
            void* record = recordAt(cs, address);
            if (record == nullptr || cs->neighbours.davozAgentController == nullptr) return nullptr;
            return cs->neighbours.davozAgentController(cs, record, address);
        }
        // Two steps: the index picks the component agent, then patientId picks the patient agent
        // within it.
        case COMP_SERVICE_TYPE: {
            ORVAService* service = cs->neighbours.findService(cs->generalService, COMP_SERVICE_TYPE);
            CompServiceAgent* agent = compServiceFindAgent(service, index);
            return agent == nullptr ? nullptr : controllerOf(cs, compServiceAgentFindPatientAgent(agent, patientId));
        }
        default: {
            // The other agents with patients are the gateways' patient agents; an address of a
            // type that is no gateway's names no patient-data agent.
            CoreServiceGateway* g = coreServiceFindGatewayByAddress(cs, address);
            return g == nullptr ? nullptr : controllerOf(cs, csGatewayFindPatientAgent(g, index));
        }
    }
}

int findPeerCoreService(ORVACoreService* cs, CoreServicePeerKey key, CoreServicePeerRecord* out) {
    if (cs == nullptr || out == nullptr || cs->neighbours.findPeerCoreService == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceLookupsSource);
        return -1;
    }
    // Any non-zero result of the callback becomes -1, so callers can't tell one failure from
    // another. The key's address points at this call's own copy.
    return cs->neighbours.findPeerCoreService(cs->generalService, &key, out) == 0 ? 0 : -1;
}

int findObjectRecordById(ORVACoreService* cs, int32_t patientId, CoreServicePatientRecord* out) {
    if (cs == nullptr || out == nullptr || patientId == INT_MAX || cs->neighbours.findPatientRecord == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceLookupsSource);
        return -1;
    }
    return cs->neighbours.findPatientRecord(cs->generalService, patientId, out) == 0 ? 0 : -1;
}

int findObjectRecordById2(ORVACoreService* cs, int32_t simulatorId, CoreServiceSimulatorRecord* out) {
    if (cs == nullptr || out == nullptr || simulatorId == INT_MAX || cs->neighbours.findSimulatorRecord == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceLookupsSource);
        return -1;
    }
    return cs->neighbours.findSimulatorRecord(cs->generalService, simulatorId, out) == 0 ? 0 : -1;
}

int findObjectRecordByName(ORVACoreService* cs, int32_t, const char* name, CoreServiceSimulatorRecord* out) {
    // The null test must precede strnlen, which reads at most 128 bytes. A name of 127 characters
    // passes; one of 128 leaves no room for its terminator in a record and is refused.
    if (cs == nullptr || out == nullptr || name == nullptr || strnlen(name, CS_RECORD_NAME_SIZE) >= CS_RECORD_NAME_SIZE ||
        cs->neighbours.findSimulatorRecordByName == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceLookupsSource);
        return -1;
    }
    return cs->neighbours.findSimulatorRecordByName(cs->generalService, name, out) == 0 ? 0 : -1;
}

// False can also mean a missing core service or callback, which the trace tells apart from an
// empty list.
bool generalServiceHasPatients(ORVACoreService* cs) {
    if (cs == nullptr || cs->neighbours.hasPatients == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceLookupsSource);
        return false;
    }
    return cs->neighbours.hasPatients(cs->generalService);
}
