// The adaptor's side of the core data manager's hooks (ORVADAVOZLink.h).
#include "ORVACSHACoreServiceLink.h"

#include "CSLog.h"
#include "ORVACSHASimulatorAgents.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreServiceDAVOZAdaptor.h"
#include "ORVADAVOZLink.h"
#include "ORVAPatientDataServiceAgent.h"

namespace {

constexpr const char* kCSHACoreServiceLinkSource = "CSHIDEPAdaptor";

// Hooks receive the adaptor as an untyped pointer, the one stored in link.adaptor, so this cast
// must match the type stored there.
CSHAHIDEPAdaptor* adaptorOf(void* a) { return static_cast<CSHAHIDEPAdaptor*>(a); }

// The service of type 20 holds the simulator agents themselves in its slots.
PatientDataServiceAgent* findPatientDataAgent(void* a, int32_t address, int32_t patientId) {
    ORVACoreService* cs = cshaGetAdaptorCoreService(adaptorOf(a));
    // Bits 24-31 of the address name the service: 0x14030005 gives 0x14, which is 20. The shift is
    // done unsigned so that a negative address does not smear its sign into the comparison.
    if (cs == nullptr || (static_cast<uint32_t>(address) >> 24) != static_cast<uint32_t>(CSHA_SERVICE_TYPE)) return nullptr;
    auto* simulator = reinterpret_cast<CSHASimulatorServiceAgent*>(findServiceAgentByAddress(cs, address));
    if (simulator == nullptr) return nullptr;
    // The first lookup picked the simulator; this one picks its patient data agent from bits 16-23
    // of the same address.
    PatientDataServiceAgent* agent = cshaGetServiceAgentById(simulator, address);
    // The patient must match too, so an address whose agent now serves another patient finds
    // nothing.
    return agent != nullptr && agent->patientId == patientId ? agent : nullptr;
}

// A record of the type-20 service is a pointer to its simulator agent.
void* agentController(void*, void* record, int32_t address) {
    if (record == nullptr) return nullptr;
    // The record is the slot holding the pointer, hence one dereference before the agent can be
    // used.
    CSHASimulatorServiceAgent* simulator = *static_cast<CSHASimulatorServiceAgent**>(record);
    if (simulator == nullptr) return nullptr;
    PatientDataServiceAgent* agent = cshaGetServiceAgentById(simulator, address);
    return agent == nullptr ? nullptr : getPatientDataServiceAgentController(agent);
}

}  // namespace

int cshaLinkCoreService(CSHAHIDEPAdaptor* adaptor) {
    ORVACoreService* cs = cshaGetAdaptorCoreService(adaptor);
    if (cs == nullptr) {
        CS_ARGCHECK_TRACE(kCSHACoreServiceLinkSource);
        return -1;
    }
    // Value-initialised, so a hook that is not assigned below stays null. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    CdmDAVOZLink link{};
    link.adaptor = adaptor;
    link.notifyAttached = [](void* a, int32_t patientId, int32_t reference) {
        return cshaNotifySimulatorAttached(adaptorOf(a), patientId, reference);
    };
    // The detach notice gives the agent's index; the core data manager wants 0 or -1.
    link.notifyDetached = [](void* a, int32_t reference) {
        // The 0 stands in for a patient: the notice ignores that argument and takes the patient
        // from the agent itself. An index of 5 becomes 0, and -1 stays -1.
        return cshaNotifySimulatorDetached(adaptorOf(a), 0, reference) == -1 ? -1 : 0;
    };
    link.pauseResume = [](void* a, int32_t patientId, int32_t pause) {
        return cshaPauseResumeSimulatorById(adaptorOf(a), patientId, pause);
    };
    link.speed = [](void* a, int32_t patientId, float speed) { return cshaSpeedSimulatorById(adaptorOf(a), patientId, speed); };
    link.detach = [](void* a, int32_t patientId) { return cshaDetachSimulator(adaptorOf(a), patientId); };
    link.detachIfZEP = [](void* a, int32_t patientId) { return cshaDetachIfZEPSimulator(adaptorOf(a), patientId); };
    link.detachIfZEPTwin = [](void* a, int32_t patientId) { return cshaDetachIfZEPSimulatorTwin(adaptorOf(a), patientId); };
    link.findPatientDataAgent = findPatientDataAgent;
    link.agentController = agentController;
    return cdmSetDAVOZLink(cs, &link);
}

int cshaUnlinkCoreService(CSHAHIDEPAdaptor* adaptor) {
    ORVACoreService* cs = cshaGetAdaptorCoreService(adaptor);
    if (cs == nullptr) {
        CS_ARGCHECK_TRACE(kCSHACoreServiceLinkSource);
        return -1;
    }
    // A null link is what clears the hooks set by cshaLinkCoreService.
    return cdmSetDAVOZLink(cs, nullptr);
}
