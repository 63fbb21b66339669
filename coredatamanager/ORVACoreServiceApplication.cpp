// In-process application interface: the csapp* calls and the engines' gateway API.
#include "ORVACoreServiceApplication.h"

#include "CSLog.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreDataManager.h"
#include "ORVAEnginePatientAgents.h"
#include "ORVALogEngine.h"
#include "ORVAPatientDataController.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr const char* kCoreServiceApplicationSource = "ORVACoreServiceApplication";

// Steps 1 to 3 of every call: the arguments, a live agent, the header. The actions' record, or
// null (argument trace for bad arguments; silent for an agent that is not live).
CSActionCoreService* prepare(ORVACoreService* cs, int32_t handle, const uint32_t* value, bool argumentsGiven,
                             CSRequestHeader* header) {
    // The argument test comes first and is traced as the caller's mistake. Each csapp call folds
    // its own pointer tests into argumentsGiven, so they all fail in the same way.
    if (cs == nullptr || handle < 0 || !argumentsGiven) {
        CS_ARGCHECK_TRACE(kCoreServiceApplicationSource);
        return nullptr;
    }
    // The actions' record is the one csappInit binds; a core service without one fails here,
    // before the handle is looked at.
    CSActionCoreService* actions = csAppProtoActionCoreService(cs);
    if (actions == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceApplicationSource);
        return nullptr;
    }
    if (!csappIsKnownAgent(cs, handle)) return nullptr;
    // Written only once all checks have passed. From here on the action sees the in-process caller
    // through this header, as it sees a requester, by handle and value.
    initCSRequestHeader(header, handle, value);
    return actions;
}

// A patient call: the id must name a patient (not INT_MAX) and the list must be given.
template <class Action>
int patientCall(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, bool given, Action action) {
    // The header lives in this frame and the action runs before it ends, so the callers' lambdas
    // may capture their arguments by reference. Neither may be kept for later use.
    CSRequestHeader header{};
    CSActionCoreService* actions = prepare(cs, handle, value, given && id != INT_MAX, &header);
    return actions == nullptr ? -1 : action(actions, &header);
}

}  // namespace

bool csappIsKnownAgent(ORVACoreService* cs, int32_t handle) {
    // Without a general service no handle counts as known, so the calls are refused before any
    // agent lookup.
    if (cs == nullptr || handle < 0 || cs->generalService == nullptr) return false;
    if (findServiceAgentByAddress(cs, handle) != nullptr) return true;
    // An in-process engine acting on its own behalf (the log engine's patient list and relay):
    // its gateway's own agent, registered under the gateway's id.
    CoreServiceGateway* g = coreServiceFindGatewayByAddress(cs, handle);
    // Finding a gateway is not enough: its registration id must equal the handle, so a handle that
    // leads to a gateway registered under another id stays unknown.
    return g != nullptr && csGatewayGetRegistrationId(g) == handle;
}

// Only the list pointer is tested here; that it has an insert function is tested by
// csaGetPatientList, so both faults give -1.
int csappGetPatientList(ORVACoreService* cs, int32_t handle, const uint32_t* value, ORVAArray* out) {
    CSRequestHeader header{};
    CSActionCoreService* actions = prepare(cs, handle, value, out != nullptr, &header);
    return actions == nullptr ? -1 : csaGetPatientList(actions, &header, out);
}

// results is not part of the check because it is optional: with null the relay still runs and only
// the list of failed addresses is lost.
int csappRelayMessage(ORVACoreService* cs, int32_t handle, const uint32_t* value, CSRelayMessage* message,
                      ORVAArray* addresses, ORVAArray* results) {
    CSRequestHeader header{};
    CSActionCoreService* actions = prepare(cs, handle, value, message != nullptr && addresses != nullptr, &header);
    return actions == nullptr ? -1 : csaRelayMessage(actions, &header, message, addresses, results);
}

int csappAttachDetachSimulator(ORVACoreService* cs, int32_t handle, const uint32_t* value,
                               const CSSimulatorAttachRequest* request) {
    // This call does not go through patientCall, because the patient id sits inside the request;
    // the action tests it after the header has been built.
    CSRequestHeader header{};
    CSActionCoreService* actions = prepare(cs, handle, value, request != nullptr, &header);
    return actions == nullptr ? -1 : csaAttachDetachSimulator(actions, &header, request);
}

int csappLogEngineSend1(ORVACoreService* cs, int32_t handle, const uint32_t* value, const void* data) {
    CSRequestHeader header{};
    // Passes true because data may be null at this level: it is handed on as it is.
    CSActionCoreService* actions = prepare(cs, handle, value, true, &header);
    return actions == nullptr ? -1 : csaLogEngineSend1(actions, &header, data);
}

int csappLogEngineSend2(ORVACoreService* cs, int32_t handle, const uint32_t* value, const int32_t* reference) {
    CSRequestHeader header{};
    // A null reference is accepted here too, since csaLogEngineSend2 sends it as PATIENT_NO_ID.
    CSActionCoreService* actions = prepare(cs, handle, value, true, &header);
    return actions == nullptr ? -1 : csaLogEngineSend2(actions, &header, reference);
}

int csappSubscribePatientVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                   const ORVAArray* items, ORVAArray* results) {
    // Both lists are tested here and again in the action. This first test keeps a bad call from
    // reaching the agent lookup.
    return patientCall(cs, handle, value, id, items != nullptr && results != nullptr,
                       [&](CSActionCoreService* a, const CSRequestHeader* h) {
                           return csaSubscribePatientVariables(a, h, id, items, results);
                       });
}

int csappSubscribeControlVariables(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                                   const ORVAArray* items, ORVAArray* results) {
    return patientCall(cs, handle, value, id, items != nullptr && results != nullptr,
                       [&](CSActionCoreService* a, const CSRequestHeader* h) {
                           return csaSubscribeControlVariables(a, h, id, items, results);
                       });
}

// Gives every change call the same signature, which gatewayChange relies on: it takes such a
// function as a template argument. action must take the actions' record, the header, the id and
// the list, in that order.
#define CSAPP_CHANGE_CALL(name, action)                                                                         \
    int name(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const ORVAArray* changes) { \
        return patientCall(cs, handle, value, id, changes != nullptr,                                          \
                           [&](CSActionCoreService* a, const CSRequestHeader* h) { return action(a, h, id, changes); }); \
    }
CSAPP_CHANGE_CALL(csappChangePatientVariables, csaChangePatientVariables)
CSAPP_CHANGE_CALL(csappOverridePatientVariables, csaOverridePatientVariables)
CSAPP_CHANGE_CALL(csappResetPatientVariables, csaResetPatientVariables)
CSAPP_CHANGE_CALL(csappAdministerPatientFluids, csaAdministerPatientFluids)
CSAPP_CHANGE_CALL(csappChangePatientVariablesWithDuration, csaChangePatientVariablesWithDuration)
CSAPP_CHANGE_CALL(csappOverridePatientVariablesWithDuration, csaOverridePatientVariablesWithDuration)
CSAPP_CHANGE_CALL(csappAdministerPatientFluidsWithDuration, csaAdministerPatientFluidsWithDuration)
#undef CSAPP_CHANGE_CALL

int csappDrugPatient(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                     const CdmDrugRequest* request) {
    // Refused when the request is null or the id is INT_MAX; the fields of the request are left to
    // csaGivePatientDrug.
    return patientCall(cs, handle, value, id, request != nullptr,
                       [&](CSActionCoreService* a, const CSRequestHeader* h) {
                           return csaGivePatientDrug(a, h, id, request);
                       });
}

int csappListPatientDrugs(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, ORVAArray* out) {
    // The insert function is tested as well as the list, because the drugs can be returned only by
    // inserting them.
    return patientCall(cs, handle, value, id, out != nullptr && out->insert != nullptr,
                       [&](CSActionCoreService* a, const CSRequestHeader* h) {
                           return csaListPatientDrugs(a, h, id, out);
                       });
}

int csappGetPatientDrugRecord(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                              const char* name, com_kelmo::model::DrugRecord* out) {
    // The name and the record to fill are both required, so a caller that only wants to know
    // whether a drug exists still has to supply a record.
    return patientCall(cs, handle, value, id, name != nullptr && out != nullptr,
                       [&](CSActionCoreService* a, const CSRequestHeader* h) {
                           return csaGetPatientDrugRecord(a, h, id, name, out);
                       });
}

// ---- the engines' gateway API -----------------------------------------------------------------
namespace {

// Each call first looks for an engine session's patient agent at the handle (the engines'
// list forms, checked there); a handle that names none is a service agent's.
template <int (*Call)(ORVACoreService*, int32_t, const uint32_t*, int32_t, const ORVAArray*), int32_t Mode,
          bool WithDuration>
int gatewayChange(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, void* list) {
    // The gateway table passes lists as void pointers, so the compiler cannot check them: the
    // engine must hand over an ORVAArray.
    const auto* changes = static_cast<const ORVAArray*>(list);
    // Only -2 means that the handle is not an engine session's. Any other answer is final, so a -1
    // from the engine's side is returned and not tried again as a service agent's call.
    const int engine = cdmEngineControl(cs, handle, value, id, changes, Mode, WithDuration);
    return engine != -2 ? engine : Call(cs, handle, value, id, changes);
}

int gatewayDrug(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, void* drug) {
    const auto* request = static_cast<const CdmDrugRequest*>(drug);
    // Follows the same -2 rule as the changes, so a drug refused for an engine session is not
    // given a second time through csappDrugPatient.
    const int engine = cdmEngineDrug(cs, handle, value, id, request);
    return engine != -2 ? engine : csappDrugPatient(cs, handle, value, id, request);
}

int gatewaySubscribe(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, void* names,
                     ORVAArray* results) {
    const auto* items = static_cast<const ORVAArray*>(names);
    // The engine form gets the same items and results as the fallback. On -2 the same results list
    // is used again by csappSubscribePatientVariables.
    const int engine = cdmEngineSubscribe(cs, handle, value, id, items, results);
    return engine != -2 ? engine : csappSubscribePatientVariables(cs, handle, value, id, items, results);
}

// An engine's publication is a control subscription: the engine changes the variable through
// the handle it gets back ({period, name} in; {handle, period, value, name} out).
int gatewayPublish(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, void* names,
                   ORVAArray* results) {
    const auto* items = static_cast<const ORVAArray*>(names);
    // The fallback is the control subscription and not the plain one, which would go to the agent
    // as CS_PDC_SUBSCRIBE_PUBLISHED.
    const int engine = cdmEnginePublish(cs, handle, value, id, items, results);
    return engine != -2 ? engine : csappSubscribeControlVariables(cs, handle, value, id, items, results);
}

int gatewayPatientList(ORVACoreService* cs, int32_t handle, const uint32_t* value, void* list) {
    return csappGetPatientList(cs, handle, value, static_cast<ORVAArray*>(list));
}

int gatewayStoppedTimes(ORVACoreService* cs, int32_t id, uint32_t life, float times[2]) {
    // Reads from the core data manager directly, with no handle, header or known-agent check,
    // unlike the other gateway calls. Without a data manager the answer is -1.
    auto* cdm = static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
    return cdm == nullptr ? -1 : cdmStoppedPatientTimes(cdm, id, life, times);
}

// The log engine's delivery: {count, address blocks} in, one result per unreachable target out.
int gatewayRelay(ORVACoreService* cs, int32_t handle, const uint32_t* value, XServiceMessage* message, void* targets,
                 void* extra) {
    // extra may be null, and then the outcome per target is not reported. targets may not be null,
    // though its count may be 0.
    auto* t = static_cast<LogDeliveryTargets*>(targets);
    auto* r = static_cast<LogDeliveryResults*>(extra);
    if (message == nullptr || message->message.data == nullptr || t == nullptr || t->count < 0 ||
        (t->count > 0 && t->addresses == nullptr) || (r != nullptr && (r->capacity < 0 || (r->capacity > 0 && r->entries == nullptr)))) {
        CS_ARGCHECK_TRACE(kCoreServiceApplicationSource);
        return -1;
    }
    ORVAArray addresses{};
    ORVAArray failures{};
    // At least one element is asked for even when count is 0, so the arrays are never initialised
    // with a capacity of zero.
    if (initORVAArray(&addresses, std::max(t->count, 1), 0, static_cast<int32_t>(sizeof(AddressBlock))) != 0) return -1;
    if (initORVAArray(&failures, std::max(t->count, 1), 0, static_cast<int32_t>(sizeof(CSRelayResult))) != 0) {
        // The first array is already set up when the second fails, so it has to be freed on this
        // path; the later paths free both at the end.
        freeORVAArray(&addresses);
        return -1;
    }
    for (int32_t i = 0; i < t->count; ++i) addresses.insert(&addresses, addresses.count, &t->addresses[i]);
    // Points at the message's own data without copying it, so the message must stay unchanged
    // until the relay returns.
    CSRelayMessage relay{message->message.data, message->message.length, message->address, message->value};
    // An empty target list comes back as 0 from csaRelayMessage if the handle is known and the
    // arguments are good.
    const int result = csappRelayMessage(cs, handle, value, &relay, &addresses, &failures);
    if (r != nullptr) {
        // Reset even when the relay was refused as a whole, so the caller does not read entries
        // left from an earlier delivery.
        r->count = 0;
        // Stops at the caller's capacity: with 5 failures and room for 3, count ends at 3 and the
        // other two are dropped, while result still tells that the relay failed.
        for (int32_t i = 0; i < failures.count && r->count < r->capacity; ++i) {
            CSRelayResult f;
            std::memcpy(&f, failures.get(&failures, i), sizeof f);
            // The entry is cleared before it is filled, so fields not set here do not keep old
            // contents from the caller's array.
            LogDeliveryResult& out = r->entries[r->count++];
            out = LogDeliveryResult{};
            std::memcpy(out.address.word, f.address, sizeof out.address.word);
            out.status = f.status;
        }
    }
    freeORVAArray(&addresses);
    freeORVAArray(&failures);
    return result;
}

}  // namespace

void csappFillGatewayApi(CoreServiceGatewayApi* api) {
    if (api == nullptr) return;
    // Each row names its change twice: the csapp function serves service agents, the mode and the
    // duration flag serve engine sessions. They must agree, or the same table entry would act
    // differently depending on whose handle is given.
    api->changePatientVariables = gatewayChange<csappChangePatientVariables, VARIABLE_CONTROL_CHANGE, false>;
    api->administerPatientFluids = gatewayChange<csappAdministerPatientFluids, VARIABLE_CONTROL_FLUIDS, false>;
    api->overridePatientVariables = gatewayChange<csappOverridePatientVariables, VARIABLE_CONTROL_OVERRIDE, false>;
    api->resetPatientVariables = gatewayChange<csappResetPatientVariables, VARIABLE_CONTROL_RESET, false>;
    api->changePatientVariablesWithDuration =
        gatewayChange<csappChangePatientVariablesWithDuration, VARIABLE_CONTROL_CHANGE, true>;
    api->administerPatientFluidsWithDuration =
        gatewayChange<csappAdministerPatientFluidsWithDuration, VARIABLE_CONTROL_FLUIDS, true>;
    api->overridePatientVariablesWithDuration =
        gatewayChange<csappOverridePatientVariablesWithDuration, VARIABLE_CONTROL_OVERRIDE, true>;
    api->drugPatient = gatewayDrug;
    api->unsubscribePatientVariables = nullptr;
    api->subscribePatientVariables = gatewaySubscribe;
    api->getPatientList = gatewayPatientList;
    api->relayMessage = gatewayRelay;
    api->publishPatientVariables = gatewayPublish;
    api->stoppedPatientTimes = gatewayStoppedTimes;
}

int csappInit(ORVACoreService* cs, CSActionCoreService* actions) {
    if (cs == nullptr || actions == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceApplicationSource);
        return -1;
    }
    // Bound before the table is filled, so a failed bind leaves the gateway table as it was and
    // engines get no entries whose calls could find no actions.
    if (csAppProtoActionBind(cs, actions) != 0) return -1;
    csappFillGatewayApi(&cs->neighbours.gatewayApi);
    return 0;
}

int csappRelease(ORVACoreService* cs) {
    if (cs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceApplicationSource);
        return -1;
    }
    // Emptied before the unbind, the reverse of csappInit, so the table does not offer calls whose
    // actions are gone. It stays empty even if the unbind then fails.
    cs->neighbours.gatewayApi = CoreServiceGatewayApi{};
    return csAppProtoActionUnbind(cs);
}
