/*
 * Keeps a process-wide table of patient-data agents for in-process parties and carries those
 * parties' subscribe, publish, control and drug calls to the patient. The neighbour callbacks
 * create an agent, register it and hand out its raw pointer; later calls turn that pointer back
 * into a shared reference before they touch the agent. Data flows out through updateParty, which
 * the agent's worker runs to pass changed values to the gateway or the component. Calls flow in
 * through prepareCall, which finds the agent by address and patient and builds service callbacks
 * that lead the shared actions back to that same agent. Lists are checked in full before an action
 * sees them.
 */
#include "ORVAEnginePatientAgents.h"

#include "CSLog.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACSCompService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceActions.h"
#include "ORVAPatientDataController.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr const char* kEnginePatientAgentsSource = "ORVAEnginePatientAgents";

// A null service gives a null manager, so callers need to test only one pointer.
ORVACoreDataManager* managerOf(ORVACoreService* cs) {
    return cs == nullptr ? nullptr : static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
}

// The agents made and not released, by the pointer handed to the core service. The lock guards
// the map only; no agent operation runs under it.
std::mutex g_agentsLock;
std::map<const void*, std::shared_ptr<EnginePatientAgent>> g_agents;

// The handed pointer is only compared as a map key, so one that was already released gives null
// instead of being dereferenced. The returned copy keeps the agent alive after the lock is
// dropped.
std::shared_ptr<EnginePatientAgent> agentOf(const void* handed) {
    std::lock_guard<std::mutex> g(g_agentsLock);
    auto it = g_agents.find(handed);
    return it == g_agents.end() ? nullptr : it->second;
}

// The last reference: the worker is joined (unless this is the worker itself, which then runs
// on without its record: it never is, the engines' callbacks make no in-process calls), then
// the controller is released.
void destroyAgent(EnginePatientAgent* e) {
    if (e == nullptr) return;
    stopPatientDataServiceAgent(&e->agent);
    if (e->agent.worker.joinable()) e->agent.worker.detach();
    releasePatientDataServiceAgent(&e->agent);
    delete e;
}

// The update of the agent's party: the controller's changed and forced lists as a patient
// update, on the agent's worker thread.
int32_t updateParty(PatientDataServiceAgent* agent, PatientDataController* pdc) {
    // makeAgent stored the enclosing record as owner, which is how the worker's callback gets from
    // the inner agent back to its party.
    auto* e = static_cast<EnginePatientAgent*>(agent->owner);
    if (e == nullptr || pdc == nullptr) return -1;
    // With nothing changed and nothing forced the party is not called at all, and the update
    // counts as done.
    if (pdc->changed.empty() && pdc->forced.empty()) return 0;
    // The vectors live in the agent and are refilled for each update, so their storage is reused
    // from one update to the next.
    e->changed.clear();
    e->forced.clear();
    for (const PublishedValue& v : pdc->changed) e->changed.push_back(PatientValueChange{v.handle, v.value});
    for (const PublishedValue& v : pdc->forced) e->forced.push_back(PatientValueChange{v.handle, v.value});
    // The update only borrows pointers into the agent's two vectors. They hold until the next
    // update clears the vectors, so a receiver that needs the values longer must copy them.
    const PatientAgentUpdate update{e->changed.data(), static_cast<int32_t>(e->changed.size()), e->forced.data(),
                                    static_cast<int32_t>(e->forced.size())};
    // Each create function sets only its own kind of party, so at most one of these two branches
    // applies to an agent.
    if (e->gatewayUpdate != nullptr) return e->gatewayUpdate(e->gateway, agent->patientId, &update);
    if (e->componentUpdate != nullptr) return e->componentUpdate(e->component, agent->patientId, &update);
    return 0;
}

// Makes, initialises and registers an agent of `kind` for the patient; null on failure.
EnginePatientAgent* makeAgent(ORVACoreService* cs, int32_t kind, int32_t slot, int32_t patientId, void* patientObject,
                              int32_t address) {
    ORVACoreDataManager* cdm = managerOf(cs);
    auto* patient = static_cast<ORVACoreManagerPatient*>(patientObject);
    // The patient object must be the very one the manager holds under this id. A pointer to a
    // patient that has since been replaced under the same id is refused here.
    if (cdm == nullptr || patient == nullptr || cdmFindPatient(cdm, patientId) != patient) {
        CS_ARGCHECK_TRACE(kEnginePatientAgentsSource);
        return nullptr;
    }
    auto* e = new (std::nothrow) EnginePatientAgent();
    if (e == nullptr) return nullptr;
    PatientInfo info{};
    cmpGetPatientInfo(patient, &info);
    PatientDataServiceAgentInitArgs init{};
    init.homeNodeId = cdm->idBase;
    init.slotIndex = slot;
    init.kind = kind;
    init.patientSlot = info.slot;
    init.patientId = info.id;
    init.patient = patient;
    init.owner = e;
    // The agent is not yet owned by a shared pointer at this point, so a failed initialisation is
    // undone with a plain delete and not through destroyAgent, which would stop and release an
    // agent that never came up.
    if (initPatientDataServiceAgent(&e->agent, &init) != 0) {
        delete e;
        return nullptr;
    }
    e->coreService = cs;
    e->address = address;
    e->agent.coreService = cs;
    e->agent.address = address;
    // Installed before the agent is returned, so the update function is in place before a caller
    // can start the worker.
    setPatientDataServiceAgentUpdateFunc(&e->agent, updateParty);
    return e;
}

// Ownership passes to a shared pointer whose deleter is destroyAgent. The raw pointer serves both
// as the map key and as the handle the core service passes back later.
void* registerAgent(EnginePatientAgent* e) {
    if (e == nullptr) return nullptr;
    std::shared_ptr<EnginePatientAgent> shared(e, destroyAgent);
    std::lock_guard<std::mutex> g(g_agentsLock);
    g_agents.emplace(e, std::move(shared));
    return e;
}

int findPatient(ORVACoreService* cs, int32_t patientId, CompServiceAttachRecord* record) {
    ORVACoreDataManager* cdm = managerOf(cs);
    // Negative ids and INT_MAX are refused before the look-up; cdmFindEnginePatientAgent applies
    // the same limits.
    if (cdm == nullptr || record == nullptr || patientId < 0 || patientId == INT_MAX) return -1;
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, patientId);
    if (patient == nullptr) return -1;
    PatientInfo info{};
    cmpGetPatientInfo(patient, &info);
    // The record is written only once the patient is found, so a failed call leaves it as it was.
    record->summary = info.slot;
    record->patient = patient;
    return 0;
}

void* createGatewayPatientAgent(ORVACoreService* cs, const GatewayPatientAgentRecord* r) {
    // The slot must fit in 16 bits because it is packed below the kind in the address. Gateway,
    // update function and data are all required for this kind of agent.
    if (r == nullptr || r->gateway == nullptr || r->update == nullptr || r->data == nullptr || r->slot < 0 ||
        r->slot > 0xFFFF) {
        CS_ARGCHECK_TRACE(kEnginePatientAgentsSource);
        return nullptr;
    }
    // The kind goes into the top byte and the slot into the low bits: kind 2 with slot 5 gives
    // 0x02000005. A kind up to 0x7F keeps the address non-negative, which
    // cdmFindEnginePatientAgent demands.
    const int32_t address = static_cast<int32_t>((static_cast<uint32_t>(r->gateway->kind) << 24) |
                                                 static_cast<uint32_t>(r->slot));
    EnginePatientAgent* e = makeAgent(cs, PDSA_KIND_GATEWAY, r->slot, r->patientId, r->patient, address);
    if (e == nullptr) return nullptr;
    // The party's fields are filled before registerAgent, because once the agent is in the table
    // another thread can find it.
    e->gateway = r->gateway;
    e->gatewayUpdate = r->update;
    setPatientDataServiceAgentData(&e->agent, r->data);
    return registerAgent(e);
}

void* createPatientDataAgent(ORVACoreService* cs, const CompServiceAttachRecord* r) {
    if (r == nullptr || r->agent == nullptr) {
        CS_ARGCHECK_TRACE(kEnginePatientAgentsSource);
        return nullptr;
    }
    EnginePatientAgent* e =
        makeAgent(cs, PDSA_KIND_COMPONENT, r->slot, r->patientId, r->patient, compServiceAgentGetAddress(r->agent));
    if (e == nullptr) return nullptr;
    e->component = r->agent;
    // A component without an update function of its own gets the default one, so updateParty has a
    // function to call for component agents.
    e->componentUpdate = r->update != nullptr ? r->update : compServiceDefaultUpdate;
    // Data is optional here, while a gateway agent is refused without it.
    if (r->data != nullptr) setPatientDataServiceAgentData(&e->agent, r->data);
    return registerAgent(e);
}

// The local reference outlives the table lock, so the start runs unlocked and a release on another
// thread cannot destroy the agent halfway through.
int startAgent(void* handed) {
    std::shared_ptr<EnginePatientAgent> e = agentOf(handed);
    return e == nullptr ? -1 : startPatientDataServiceAgent(&e->agent);
}

// Stopping leaves the agent in the table: it can still be found and counted until it is released.
int stopAgent(void* handed) {
    std::shared_ptr<EnginePatientAgent> e = agentOf(handed);
    return e == nullptr ? -1 : stopPatientDataServiceAgent(&e->agent);
}

int releaseAgent(void* handed) {
    // Declared outside the locked block so that dropping the last reference, which runs
    // destroyAgent and joins the worker, does not happen under the table lock.
    std::shared_ptr<EnginePatientAgent> gone;
    {
        std::lock_guard<std::mutex> g(g_agentsLock);
        auto it = g_agents.find(handed);
        // Of two releases of the same pointer only the first finds the entry; the second returns
        // -1.
        if (it == g_agents.end()) return -1;
        gone = std::move(it->second);
        g_agents.erase(it);
    }
    // Joined here; the controller goes with the last reference (an engine call may hold one).
    return stopPatientDataServiceAgent(&gone->agent);
}

// The reference is dropped on return, so the controller pointer lasts only as long as the agent
// stays registered or is held elsewhere. Do not use it after the agent's release.
void* controllerOf(void* handed) {
    std::shared_ptr<EnginePatientAgent> e = agentOf(handed);
    return e == nullptr ? nullptr : getPatientDataServiceAgentController(&e->agent);
}

// ---- the engines' calls ------------------------------------------------------------------------

// One request of an engine: the actions find the requester's agent (this one, by address and
// patient) and run its controller's operations.
struct EngineCall {
    // Held for the length of the call, so a session closed on another thread does not take the
    // agent away in the middle of an action.
    std::shared_ptr<EnginePatientAgent> agent;
    CSRequestHeader header{};
    CSActionServices services{};
    CSActionCoreService actions{};
};

// Hands out the inner agent only when both address and patient match, so an action run with this
// record cannot reach the agent of another session or patient. The result comes back to
// runOperation as its agentPointer.
void* findRequester(void* context, int32_t handle, int32_t patientId) {
    auto* call = static_cast<EngineCall*>(context);
    EnginePatientAgent* e = call->agent.get();
    return e != nullptr && e->address == handle && e->agent.patientId == patientId ? &e->agent : nullptr;
}

// Turns an action's operation code into the matching controller call. Non-negative results of the
// subscribe and control calls become 0 and negative ones -1, while the unsubscribe result is
// passed on unchanged. The trailing float is not used by these operations.
int runOperation(void* context, void* agentPointer, int32_t operation, const void* input, void* output, int32_t mode,
                 float) {
    auto* call = static_cast<EngineCall*>(context);
    auto* agent = static_cast<PatientDataServiceAgent*>(agentPointer);
    PatientDataController* pdc = getPatientDataServiceAgentController(agent);
    auto* in = const_cast<ORVAArray*>(static_cast<const ORVAArray*>(input));
    switch (operation) {
    case CS_PDC_SUBSCRIBE_PUBLISHED:
        return pdcSubscribePublished(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
    case CS_PDC_SUBSCRIBE_CONTROLLED:
        return pdcSubscribeControlled(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
    case CS_PDC_UNSUBSCRIBE_PUBLISHED: return pdcUnsubscribePublished(pdc, agent->patientId, in);
    case CS_PDC_CONTROL: return pdcControlVariables(pdc, &call->header, agent->patientId, mode, in) < 0 ? -1 : 0;
    case CS_PDC_CONTROL_WITH_DURATION:
        return pdcControlVariablesWithDuration(pdc, &call->header, agent->patientId, mode, in) < 0 ? -1 : 0;
    default: return -1;
    }
}

// The call's record, or false when no engine agent lives at (address, patient) or the core
// service is not bound to its actions.
bool prepareCall(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId, EngineCall* call) {
    call->agent = cdmFindEnginePatientAgent(cs, address, patientId);
    if (call->agent == nullptr) return false;
    CSActionCoreService* bound = csAppProtoActionCoreService(cs);
    ORVACoreDataManager* cdm = managerOf(cs);
    if (bound == nullptr || cdm == nullptr) {
        // Dropping the reference leaves the record without an agent, as when none was found; the
        // callers return -2 in both cases.
        call->agent.reset();
        return false;
    }
    initCSRequestHeader(&call->header, address, value);
    // Only the patient-data members: the other services take the core service as their context.
    call->services = CSActionServices{};
    // The context and the services pointer below point into this very record, so it must not be
    // copied or moved between this call and the end of the action.
    call->services.context = call;
    call->services.findPatientDataAgent = findRequester;
    call->services.patientDataOperation = runOperation;
    // Takes the service id from the bound actions but substitutes the services above, so
    // patient-data operations end in runOperation on the agent just found.
    call->actions = CSActionCoreService{bound->coreServiceId, cdm, &call->services};
    return true;
}

// A refused list: logged once per agent, counted always.
int refuse(EnginePatientAgent* e, const char* what) {
    // fetch_add returns the count before the addition, so only the one call that moves it from 0
    // to 1 logs, even when several threads are refused at once.
    if (e->refusedLists.fetch_add(1) == 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kEnginePatientAgentsSource)
            << "Refused " << what << " of session " << com_kelmo::csHexId(static_cast<uint32_t>(e->address)) << " for patient "
            << com_kelmo::csHexId(e->agent.patientId) << " (later refusals are counted only)";
    }
    return -1;
}

// An empty list is refused too. The element size must match exactly because the callers copy a
// whole structure out of each element.
bool validList(const ORVAArray* list, int32_t elementSize) {
    return list != nullptr && list->data != nullptr && list->get != nullptr && list->count > 0 &&
           list->elementSize == elementSize;
}

// The results list belongs to the caller and may use the short form or the full form, but no size
// in between.
bool validResults(ORVAArray* results, int32_t shortSize, int32_t fullSize) {
    return results != nullptr && results->insert != nullptr &&
           (results->elementSize == shortSize || results->elementSize == fullSize);
}

// strnlen gives 32 when no terminator is found, so a name of 31 characters passes and one that
// fills all 32 bytes does not.
bool nameEnds(const char (&name)[32]) { return strnlen(name, sizeof name) < sizeof name; }

}  // namespace

void cdmFillEngineAgentNeighbours(CoreServiceNeighbours* n) {
    if (n == nullptr) return;
    n->findPatient = findPatient;
    n->createPatientDataAgent = createPatientDataAgent;
    n->createGatewayPatientAgent = createGatewayPatientAgent;
    n->startPatientDataAgent = startAgent;
    n->stopPatientDataAgent = stopAgent;
    n->releasePatientDataAgent = releaseAgent;
    n->patientDataAgentController = controllerOf;
}

std::shared_ptr<EnginePatientAgent> cdmFindEnginePatientAgent(ORVACoreService* cs, int32_t address, int32_t patientId) {
    if (cs == nullptr || address < 0 || patientId < 0 || patientId == INT_MAX) return nullptr;
    std::lock_guard<std::mutex> g(g_agentsLock);
    // The map is keyed by pointer, so an address needs a scan. The table is shared by all core
    // services, hence the comparison of the service as well.
    for (auto& [handed, e] : g_agents) {
        if (e->coreService == cs && e->address == address && e->agent.patientId == patientId) return e;
    }
    return nullptr;
}

int32_t cdmCountEnginePatientAgents(ORVACoreService* cs) {
    std::lock_guard<std::mutex> g(g_agentsLock);
    int32_t n = 0;
    // Stopped agents still count; only a release takes one out.
    for (auto& [handed, e] : g_agents) n += e->coreService == cs ? 1 : 0;
    return n;
}

int cdmEngineSubscribe(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                       const ORVAArray* items, ORVAArray* results) {
    EngineCall call;
    if (!prepareCall(cs, address, value, patientId, &call)) return -2;
    EnginePatientAgent* e = call.agent.get();
    // The short form stops before the name, so an engine that asks for it gets just the numbers.
    constexpr int32_t kShort = 16;
    if (!validList(items, static_cast<int32_t>(sizeof(PublishedSubscribeItem))) ||
        !validResults(results, kShort, static_cast<int32_t>(sizeof(PublishedSubscribeResult)))) {
        return refuse(e, "a subscription list");
    }
    // The whole list is checked before the first subscription is made, so one bad item leaves the
    // patient untouched.
    for (int32_t i = 0; i < items->count; ++i) {
        PublishedSubscribeItem item;
        std::memcpy(&item, items->get(const_cast<ORVAArray*>(items), i), sizeof item);
        if (item.batchDuration != 0 || !nameEnds(item.name)) return refuse(e, "a subscription list");
    }
    // Results are collected in full form whatever the caller asked for, because the index and the
    // name are both needed below.
    ORVAArray granted{};
    if (initORVAArrayOf<PublishedSubscribeResult>(&granted, items->count, 0) != 0) return -1;
    int result = csaSubscribePatientVariables(&call.actions, &call.header, patientId, items, &granted);
    // The engine reads the values at their index in its engine agent: an index it cannot hold is
    // no subscription for it.
    int32_t room = 0;
    // A gateway session can hold as many values as its engine agent has places: with a size of
    // 100, indexes 0 to 99 pass and 100 is taken back. Without an engine agent the room is 0, so
    // no subscription is kept.
    if (e->gateway != nullptr) {
        EngineAgent* values = csGatewayFindEngineAgent(e->gateway, patientId);
        room = values != nullptr ? values->size : 0;
    } else {
        room = SUBSCRIPTION_MAX_RECORDS;
    }
    int32_t reported = 0;
    for (int32_t i = 0; result != -1 && i < granted.count; ++i) {
        PublishedSubscribeResult r;
        std::memcpy(&r, granted.get(&granted, i), sizeof r);
        if (r.handle < 0 || r.handle >= room) {
            ORVAArray gone{};
            if (initORVAArrayOf<int32_t>(&gone, 1, 0) == 0) {
                gone.insert(&gone, -1, &r.handle);
                csaUnsubscribePatientVariables(&call.actions, &call.header, patientId, &gone);
                freeORVAArray(&gone);
            }
            CSLOG(com_kelmo::CSLOG_WARNING, kEnginePatientAgentsSource)
                << "Subscription of '" << std::string(r.name, strnlen(r.name, sizeof r.name)) << "' for session "
                << com_kelmo::csHexId(static_cast<uint32_t>(address)) << " refused: index " << r.handle << " beyond its " << room
                << " values";
            continue;
        }
        if (results->insert(results, -1, &r) != 0) result = -1;  // the first elementSize bytes
        ++reported;
    }
    freeORVAArray(&granted);
    // When nothing could be reported the whole call fails, even if the action itself succeeded.
    if (result != -1 && reported == 0) result = -1;
    return result;
}

int cdmEnginePublish(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                     const ORVAArray* items, ORVAArray* results) {
    EngineCall call;
    if (!prepareCall(cs, address, value, patientId, &call)) return -2;
    EnginePatientAgent* e = call.agent.get();
    constexpr int32_t kShort = 12;
    if (!validList(items, static_cast<int32_t>(sizeof(ControlSubscribeItem))) ||
        !validResults(results, kShort, static_cast<int32_t>(sizeof(ControlSubscribeResult)))) {
        return refuse(e, "a publication list");
    }
    // As with subscriptions, each name is checked before the action runs, so a refused list
    // publishes nothing.
    for (int32_t i = 0; i < items->count; ++i) {
        ControlSubscribeItem item;
        std::memcpy(&item, items->get(const_cast<ORVAArray*>(items), i), sizeof item);
        if (!nameEnds(item.name)) return refuse(e, "a publication list");
    }
    ORVAArray granted{};
    if (initORVAArrayOf<ControlSubscribeResult>(&granted, items->count, 0) != 0) return -1;
    int result = csaSubscribeControlVariables(&call.actions, &call.header, patientId, items, &granted);
    // Every granted record is passed on without an index filter. The first insert that fails ends
    // the loop and turns the result into -1.
    for (int32_t i = 0; result != -1 && i < granted.count; ++i) {
        if (results->insert(results, -1, granted.get(&granted, i)) != 0) result = -1;
    }
    freeORVAArray(&granted);
    return result;
}

int cdmEngineControl(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                     const ORVAArray* changes, int32_t mode, bool withDuration) {
    EngineCall call;
    if (!prepareCall(cs, address, value, patientId, &call)) return -2;
    EnginePatientAgent* e = call.agent.get();
    const auto size = static_cast<int32_t>(withDuration ? sizeof(VariableChangeWithDuration) : sizeof(VariableChange));
    if (!validList(changes, size)) return refuse(e, "a change list");
    PatientDataController* pdc = getPatientDataServiceAgentController(&e->agent);
    for (int32_t i = 0; i < changes->count; ++i) {
        // For entries without a duration only the first 8 bytes are overwritten, so durationMs
        // stays 0 and passes the check below. This relies on both structures beginning with the
        // same index and value.
        VariableChangeWithDuration c{0, 0.0f, 0};
        std::memcpy(&c, changes->get(const_cast<ORVAArray*>(changes), i), static_cast<size_t>(size));
        char name[32];
        // NaN and infinities are refused along with negative durations. The name look-up is done
        // only to prove that the index belongs to this agent's control table; the name itself is
        // not used.
        if (!std::isfinite(c.value) || c.durationMs < 0 || c.handle < 0 || c.handle >= PDC_TABLE_CAPACITY ||
            pdcGetControlVariableName(pdc, c.handle, name) != 0) {
            return refuse(e, "a change list");
        }
    }
    return withDuration ? csaControlPatientVariablesWithDuration(changes, &call.actions, &call.header, patientId, mode)
                        : csaControlPatientVariables(changes, &call.actions, &call.header, patientId, mode);
}

int cdmEngineDrug(ORVACoreService* cs, int32_t address, const uint32_t* value, int32_t patientId,
                  const CdmDrugRequest* request) {
    EngineCall call;
    if (!prepareCall(cs, address, value, patientId, &call)) return -2;
    // A refused drug request raises the same counter as a refused list, so it may also be the one
    // refusal that is logged.
    if (request == nullptr || request->name == nullptr || !std::isfinite(request->dose)) {
        return refuse(call.agent.get(), "a drug");
    }
    return csaGivePatientDrug(&call.actions, &call.header, patientId, request);
}
