#include "ScenarioCoreServiceGateway.h"

#include "CSLog.h"
#include "ORVAArray.h"
#include "ORVACoreServiceGateway.h"
#include "ORVADataXBarMessage.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kScenarioCoreServiceGatewaySource = "ScenarioEngine";
// The request's value-word bit that asks the core service for no application event.
constexpr uint32_t kNoApplicationEvent = 0x2;

ORVACoreService* coreOf(void* context) { return static_cast<ORVACoreService*>(context); }

// The name of a variable: at most its 32-byte field, the rest of the field zero.
void copyName(char (&out)[SCENARIO_VARIABLE_SIZE], const char* name) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, name, strnlen(name, sizeof out));
}

// One request entry in, one result entry out: the result's first word (the id) and its name.
template <class Item, class Result, class Call>
int oneEntryCall(const Item& item, int32_t* id, char* nameOut, Call call) {
    ORVAArray items{};
    ORVAArray results{};
    if (initORVAArrayOf<Item>(&items, 1, 0) != 0) return -1;
    if (initORVAArrayOf<Result>(&results, 1, 0) != 0) {
        freeORVAArray(&items);
        return -1;
    }
    int result = -1;
    if (items.insert(&items, 0, &item) >= 0 && call(&items, &results) != -1 && results.count == 1) {
        Result r;
        std::memcpy(&r, results.get(&results, 0), sizeof r);
        if (r.id >= 0) {
            *id = r.id;
            if (nameOut != nullptr) std::memcpy(nameOut, r.name, SCENARIO_VARIABLE_SIZE);
            result = 0;
        }
    }
    freeORVAArray(&items);
    freeORVAArray(&results);
    return result;
}

// The session's callback is handed over with the open, before the patient agent's thread runs.
int openListenedSession(void* context, int32_t patientRef, int32_t* handle, void** dataRecord,
                        EngineAgentChanged changed, void* listener) {
    ORVACoreService* cs = coreOf(context);
    CoreServiceGateway* g = coreServiceGetScenarioGateway(cs);
    if (g == nullptr || handle == nullptr || dataRecord == nullptr || patientRef < 0 || patientRef == INT_MAX) {
        CS_ARGCHECK_TRACE(kScenarioCoreServiceGatewaySource);
        return -1;
    }
    std::atomic<float>* values = nullptr;
    GatewaySessionRequest request{SCENARIO_ENGINE_GATEWAY_KIND, -1, patientRef, ENGINE_AGENT_MAX_VALUES, &values,
                                  changed, listener};
    const ORVASessionContext sessionContext{GATEWAY_SESSION_CONTEXT, nullptr};
    const int32_t address = coreServiceRequestPeerObject(cs, SCENARIO_ENGINE_GATEWAY_KIND, &sessionContext,
                                                         reinterpret_cast<const ORVASessionRequest*>(&request));
    if (address == -1) return -1;
    // The engine agent lives until the session is closed; its values are what the engine reads.
    EngineAgent* agent = csGatewayFindEngineAgent(g, patientRef);
    if (agent == nullptr) {
        const ORVASessionRequest close{SCENARIO_ENGINE_GATEWAY_KIND, getORVASessionAgentIndex(address), patientRef, 0};
        coreServiceReleasePeerObject(cs, address, &sessionContext, &close);
        return -1;
    }
    *handle = address;
    *dataRecord = agent;
    return 0;
}

// A patient of another core service is mirrored from that service: one the core service cannot
// reach has no session to give.
std::string sessionRefusal(void* context, int32_t patientRef) {
    ORVACoreService* cs = coreOf(context);
    const auto node = static_cast<int32_t>(static_cast<uint32_t>(patientRef) & 0xFFFF0000u);
    if (cs == nullptr || node == coreServiceGetId(cs) || cs->neighbours.peerCoreServiceReady == nullptr ||
        cs->neighbours.peerCoreServiceReady(cs->generalService, node))
        return {};
    return "it is a patient of core service " + com_kelmo::csCoreServiceName(node) +
           ", which is not reachable: it cannot be mirrored";
}

// A patient of this core service whose stop has begun or ended (the core data manager's table).
std::string stopRefusal(void* context, int32_t patientRef) {
    ORVACoreService* cs = coreOf(context);
    if (cs == nullptr || cs->neighbours.patientEndState == nullptr) return {};
    switch (cs->neighbours.patientEndState(cs, patientRef)) {
    case 1: return "the patient is stopping";
    case 2: return "the patient is stopped: the core service no longer has it";
    default: return {};
    }
}

int openSession(void* context, int32_t patientRef, int32_t* handle, void** dataRecord) {
    return openListenedSession(context, patientRef, handle, dataRecord, nullptr, nullptr);
}

int closeSession(void* context, int32_t handle, int32_t patientRef) {
    if (handle < 0) {
        CS_ARGCHECK_TRACE(kScenarioCoreServiceGatewaySource);
        return -1;
    }
    const ORVASessionContext sessionContext{GATEWAY_SESSION_CONTEXT, nullptr};
    const ORVASessionRequest request{SCENARIO_ENGINE_GATEWAY_KIND, getORVASessionAgentIndex(handle), patientRef, 0};
    return coreServiceReleasePeerObject(coreOf(context), handle, &sessionContext, &request) == -1 ? -1 : 0;
}

int subscribe(void* context, int32_t handle, int32_t patientRef, const char* name, int32_t periodUs, int32_t* id,
              char* nameOut) {
    if (name == nullptr || id == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioCoreServiceGatewaySource);
        return -1;
    }
    ScenarioSubscribeItem item{periodUs, 0, {}};
    copyName(item.name, name);
    const uint32_t value = 0;
    return oneEntryCall<ScenarioSubscribeItem, ScenarioSubscribeResult>(
        item, id, nameOut, [&](ORVAArray* items, ORVAArray* results) {
            return csGatewaySubscribeVariables(coreOf(context), handle, &value, patientRef, items, results);
        });
}

int publish(void* context, int32_t handle, int32_t patientRef, const char* name, int32_t* id, char* nameOut) {
    if (name == nullptr || id == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioCoreServiceGatewaySource);
        return -1;
    }
    ScenarioPublishItem item{0, {}};
    copyName(item.name, name);
    const uint32_t value = 0;
    return oneEntryCall<ScenarioPublishItem, ScenarioPublishResult>(
        item, id, nameOut, [&](ORVAArray* items, ORVAArray* results) {
            return csGatewayPublishVariables(coreOf(context), handle, &value, patientRef, items, results);
        });
}

// The list of one entry, handed with the flag word as the request's value.
template <class Item>
int listCall(ORVACoreService* cs, int32_t handle, int32_t patientRef, const Item& item, int32_t flag,
             int (*call)(ORVACoreService*, int32_t, const uint32_t*, int32_t, void*)) {
    ORVAArray list{};
    if (initORVAArrayOf<Item>(&list, 1, 0) != 0) return -1;
    const auto value = static_cast<uint32_t>(flag);
    const int result = list.insert(&list, 0, &item) >= 0 ? call(cs, handle, &value, patientRef, &list) : -1;
    freeORVAArray(&list);
    return result == -1 ? -1 : 0;
}

int change(void* context, ScenarioGatewayCall call, int32_t handle, int32_t patientRef,
           const ScenarioValueEntry* entry, int32_t flag) {
    if (entry == nullptr || !std::isfinite(entry->value)) {
        CS_ARGCHECK_TRACE(kScenarioCoreServiceGatewaySource);
        return -1;
    }
    ORVACoreService* cs = coreOf(context);
    const ScenarioChangeItem set{entry->publicationId, entry->value};
    const ScenarioOnsetItem onset{entry->publicationId, entry->value, entry->durationMs};
    switch (call) {
    case SCE_CALL_UPDATE: return listCall(cs, handle, patientRef, set, flag, csGatewayUpdate);
    case SCE_CALL_DELTA_UPDATE: return listCall(cs, handle, patientRef, set, flag, csGatewayDeltaUpdate);
    case SCE_CALL_OVERRIDE: return listCall(cs, handle, patientRef, set, flag, csGatewayOverride);
    case SCE_CALL_OVERRIDE_RESET: return listCall(cs, handle, patientRef, set, flag, csGatewayOverrideReset);
    case SCE_CALL_PURE_ONSET: return listCall(cs, handle, patientRef, onset, flag, csGatewayPureOnset);
    case SCE_CALL_DELTA_ONSET: return listCall(cs, handle, patientRef, onset, flag, csGatewayDeltaOnset);
    case SCE_CALL_ONSET_OVERRIDE: return listCall(cs, handle, patientRef, onset, flag, csGatewayOnsetOverride);
    }
    CS_ARGCHECK_TRACE(kScenarioCoreServiceGatewaySource);
    return -1;
}

int drug(void* context, int32_t handle, int32_t patientRef, const ScenarioDrugRecord* record, int32_t flag) {
    if (record == nullptr || record->name == nullptr || record->administration < 0 || record->administration > 3 ||
        !std::isfinite(record->amount)) {
        CS_ARGCHECK_TRACE(kScenarioCoreServiceGatewaySource);
        return -1;
    }
    // The administration kinds of a statement are the request's routes.
    ScenarioDrugRequest request{0, record->administration, record->amount, record->name};
    // A drug is announced (application event 32) and logged whoever gives it: the "no
    // application event" bit that the statements of a medical-condition event carry applies to
    // their value changes, not to a drug, which would otherwise be missing from the session log.
    const auto value = static_cast<uint32_t>(flag) & ~kNoApplicationEvent;
    return csGatewayPatientDataAction(coreOf(context), handle, &value, patientRef, &request) == -1 ? -1 : 0;
}

int readValue(void*, void* dataRecord, int32_t subscriptionId, float* value) {
    auto* agent = static_cast<EngineAgent*>(dataRecord);
    if (agent == nullptr || value == nullptr) return -1;
    // A closed agent's patient has gone: it holds no values any more.
    if (agent->closed.load() != 0) return 0;
    if (subscriptionId >= 0 && subscriptionId < agent->size) *value = agent->values[subscriptionId].load();
    return agent->size;
}

int patientEnded(void*, void* dataRecord) {
    auto* agent = static_cast<EngineAgent*>(dataRecord);
    return agent != nullptr && agent->closed.load() != 0 ? 1 : 0;
}

}  // namespace

ScenarioPatientGateway scenarioCoreServiceGateway(ORVACoreService* coreService) {
    ScenarioPatientGateway g{};
    g.context = coreService;
    g.openSession = openSession;
    g.openListenedSession = openListenedSession;
    g.closeSession = closeSession;
    g.subscribe = subscribe;
    g.publish = publish;
    g.change = change;
    g.drug = drug;
    g.readValue = readValue;
    g.patientEnded = patientEnded;
    g.sessionRefusal = sessionRefusal;
    g.stopRefusal = stopRefusal;
    return g;
}
