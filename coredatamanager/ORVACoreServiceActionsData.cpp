// The patient-data actions: subscriptions and changes go to the requester's patient data agent.
#include "CSLog.h"
#include "ORVACoreServiceActions.h"

#include <climits>

namespace {

constexpr const char* kCoreServiceActionsDataSource = "ORVACoreServiceActions";

// What a change asks, for its refusal line.
const char* controlText(int32_t operation, int32_t mode) {
    // Tested before the mode because a labor call carries its kind in mode: a kind equal to
    // VARIABLE_CONTROL_RESET would otherwise be worded as a reset of variables.
    if (operation == CS_PDC_CONTROL_LABOR) return "labor control";
    switch (mode) {
    case VARIABLE_CONTROL_CHANGE: return "change of variables";
    case VARIABLE_CONTROL_OVERRIDE: return "override of variables";
    case VARIABLE_CONTROL_RESET: return "reset of variables";
    case VARIABLE_CONTROL_FLUIDS: return "fluids";
    default: return "variable control";
    }
}

// Argument check, shared lock, owner check (when ownerRule), the agent's operation, unlock.
int patientDataAction(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, bool argumentsGiven,
                      bool ownerRule, int32_t operation, const void* input, void* output, int32_t mode, float value,
                      int withoutAgent) {
    // Refused before any lock is taken, so nothing has to be undone here. argumentsGiven is the
    // caller's own test of its lists, since which of input and output may be null differs by
    // operation.
    if (cs == nullptr || cs->cdm == nullptr || header == nullptr || id < 0 || !argumentsGiven) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsDataSource);
        return -1;
    }
    // One context serves both calls: only its phase changes between lock and unlock. Once the lock
    // is granted every path must reach the unlock below, which is why a refusal sets result
    // instead of returning.
    CSLockContext lock{};
    initCSLockContext(&lock, header, id, PATIENT_LOCK_SHARED);
    lock.request.phase = PATIENT_LOCK;
    if (!cdmApplyObjectLock(cs->cdm, &lock.request, header)) return -1;
    // Stays 0 for another core service's patient under ownerRule: with coreServiceId 0x00030000,
    // id 0x00040002 masks to 0x00040000, no operation runs, and the requester is answered 0 rather
    // than -1.
    int result = 0;
    // A change of the patient's values (set, override, reset-var, fluids, their ramps, labor)
    // runs only while the patient lives: one that takes the lock while a stop has let it go would
    // be answered as taken by a patient about to be destroyed. Subscriptions are not changes.
    const bool changes = operation == CS_PDC_CONTROL || operation == CS_PDC_CONTROL_WITH_DURATION ||
                         operation == CS_PDC_CONTROL_LABOR;
    if (changes && !csaPatientLives(cs, id, controlText(operation, mode))) {
        result = -1;
    } else if (!ownerRule || static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u) == cs->coreServiceId) {
        // The lookup takes the requester's handle and the patient id together, with the lock held.
        // A missing table, a missing lookup function and an agent that is not found all end as a
        // null agent.
        const CSActionServices* services = cs->services;
        void* agent = services != nullptr && services->findPatientDataAgent != nullptr
                          ? services->findPatientDataAgent(services->context, csRequestAgentHandle(header), id)
                          : nullptr;
        // withoutAgent is also the answer when an agent was found but the table has no
        // patientDataOperation. The callers pass -1 for it, except labor control, which passes 0.
        result = agent != nullptr && services->patientDataOperation != nullptr
                     ? services->patientDataOperation(services->context, agent, operation, input, output, mode, value)
                     : withoutAgent;
    }
    lock.request.phase = PATIENT_UNLOCK;
    // A failed unlock replaces the result, so -1 can follow an operation that has already taken
    // effect. A caller cannot take -1 as proof that nothing changed.
    if (!cdmApplyObjectLock(cs->cdm, &lock.request, header)) return -1;
    return result;
}

}  // namespace

int csaSubscribePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                 const ORVAArray* items, ORVAArray* results) {
    return patientDataAction(cs, header, id, items != nullptr && results != nullptr, true, CS_PDC_SUBSCRIBE_PUBLISHED,
                             items, results, 0, 0.0f, -1);
}

int csaSubscribeControlVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                 const ORVAArray* items, ORVAArray* results) {
    return patientDataAction(cs, header, id, items != nullptr && results != nullptr, true, CS_PDC_SUBSCRIBE_CONTROLLED,
                             items, results, 0, 0.0f, -1);
}

int csaUnsubscribePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                   const ORVAArray* handles) {
    // The handles are the whole input and there is no list to fill, so the operation gets a null
    // output and the return value is all that tells how it went.
    return patientDataAction(cs, header, id, handles != nullptr, true, CS_PDC_UNSUBSCRIBE_PUBLISHED, handles, nullptr,
                             0, 0.0f, -1);
}

int csaUnsubscribeControlVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                   const ORVAArray* handles) {
    return patientDataAction(cs, header, id, handles != nullptr, true, CS_PDC_UNSUBSCRIBE_CONTROLLED, handles,
                             nullptr, 0, 0.0f, -1);
}

// PATIENT_NO_ID is refused by hand because, with the owner rule off, no later test here asks which
// core service the id belongs to.
int csaControlPatientVariables(const ORVAArray* changes, CSActionCoreService* cs, const CSRequestHeader* header,
                               int32_t id, int32_t mode) {
    // Patients of other core services are served too: the agent mirrors them.
    return patientDataAction(cs, header, id, changes != nullptr && id != PATIENT_NO_ID, false, CS_PDC_CONTROL, changes,
                             nullptr, mode, 0.0f, -1);
}

// Here the owner rule is on, unlike in the plain control above: for another core service's living
// patient the agent is not called and the answer is 0.
int csaControlPatientVariablesWithDuration(const ORVAArray* changes, CSActionCoreService* cs,
                                           const CSRequestHeader* header, int32_t id, int32_t mode) {
    return patientDataAction(cs, header, id, changes != nullptr, true, CS_PDC_CONTROL_WITH_DURATION, changes, nullptr,
                             mode, 0.0f, -1);
}

// There is no list to test, so argumentsGiven is simply true. The kind travels in the mode slot
// and value in the float slot, which the other callers leave at 0.0f.
int csaControlLabor(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t kind, float value) {
    return patientDataAction(cs, header, id, true, true, CS_PDC_CONTROL_LABOR, nullptr, nullptr, kind, value, 0);
}

int csaChangePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                              const ORVAArray* changes) {
    // The mode is all that sets the four plain calls apart, the agent's operation being the same.
    // A further kind of change needs its own mode and its wording in controlText.
    return csaControlPatientVariables(changes, cs, header, id, VARIABLE_CONTROL_CHANGE);
}

int csaOverridePatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                const ORVAArray* changes) {
    return csaControlPatientVariables(changes, cs, header, id, VARIABLE_CONTROL_OVERRIDE);
}

int csaResetPatientVariables(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                             const ORVAArray* changes) {
    // A reset needs its list too: null gives -1 before the lock and is not read as a reset of
    // everything.
    return csaControlPatientVariables(changes, cs, header, id, VARIABLE_CONTROL_RESET);
}

int csaAdministerPatientFluids(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                               const ORVAArray* changes) {
    return csaControlPatientVariables(changes, cs, header, id, VARIABLE_CONTROL_FLUIDS);
}

int csaChangePatientVariablesWithDuration(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                          const ORVAArray* changes) {
    // Goes through the variant with the owner rule, so the same foreign patient that
    // csaChangePatientVariables passes on to the agent is not passed on here.
    return csaControlPatientVariablesWithDuration(changes, cs, header, id, VARIABLE_CONTROL_CHANGE);
}

int csaOverridePatientVariablesWithDuration(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                            const ORVAArray* changes) {
    return csaControlPatientVariablesWithDuration(changes, cs, header, id, VARIABLE_CONTROL_OVERRIDE);
}

int csaAdministerPatientFluidsWithDuration(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                                           const ORVAArray* changes) {
    return csaControlPatientVariablesWithDuration(changes, cs, header, id, VARIABLE_CONTROL_FLUIDS);
}
