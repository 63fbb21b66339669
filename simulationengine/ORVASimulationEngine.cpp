/*
 * Connects one patient at a time, held in the engine's item store, to the core service's gateway.
 * Init builds the channel, the item store, the module list and the component array; start
 * registers the gateway and readies the timers; an attach then requests a session, binds its value
 * array and starts the control components. Subscriptions map a core-service variable index to an
 * item id, and incoming updates follow that map back into the store. attachLock serialises attach
 * and detach, stateLock lets a pause overlap a running attach, and the attach generation tells
 * other threads that a patient is changing. A separate room count keeps peers from claiming more
 * variables than a session holds.
 */
#include "ORVASimulationEngine.h"

#include "CSLog.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceGateway.h"
#include "ORVASimulationEngineDataIdentifier.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASERHMService.h"
#include "ORVASimulationEngineServices.h"
#include "ORVASimulationProtocol.h"

#include <cstring>
#include <new>
#include <thread>

namespace {

const char* const kSimulationEngineSource = "ORVASimulationEngine";

// The patient request's variable count, and its growth step in the index map.
constexpr int32_t kVariableMapGrowth = 84;

// Request and result entries of the subscription and publication calls.
struct SubscribeRequest {
    int32_t period;
    int32_t zero;
    // Stays NUL-terminated: the entry is zeroed when it is created and strncpy fills at most
    // SE_NAME_LENGTH - 1 bytes, so a longer name is cut.
    char name[SE_NAME_LENGTH];
};
// One result answers one request. The callers send a single request and read entry 0, after
// checking that the list holds at least one.
struct SubscribeResult {
    int32_t index;
    // The granted period, which may differ from the requested one; it is copied back into the
    // caller's period.
    int32_t period;
    int32_t word;
    // The variable's value at the moment of the grant. It goes into the item store at once, so the
    // item need not wait for the first update.
    float value;
};
struct PublishRequest {
    int32_t period;
    char name[SE_NAME_LENGTH];
};
struct PublishResult {
    int32_t index;
    int32_t period;
    float value;
};

// SEP_NO_PATIENT is ruled out first, because a detached store holds that same id and would
// otherwise match it. The agent address must be set as well.
bool isAttachedPatient(ORVASimulationEngine* engine, int32_t patientId) {
    return patientId != SEP_NO_PATIENT && engine->sep.patientId.load() == patientId &&
           engine->sep.agentAddress.load() != -1;
}

// Marks an attach or detach as running (odd generation) for its scope.
struct GenerationStep {
    // Both users create this while holding attachLock, so steps do not overlap and the parity
    // stays meaningful: a generation of 4 becomes 5 while the work runs and 6 when it ends.
    explicit GenerationStep(ORVASimulationEngine* e) : engine(e) {
        engine->attachThread.store(std::this_thread::get_id());
        engine->attachGeneration.fetch_add(1);
    }
    // Runs on every return path, so an attach or detach that the core service refuses also moves
    // the generation on by two. The number says that something ran, not that it succeeded.
    ~GenerationStep() {
        engine->attachGeneration.fetch_add(1);
        engine->attachThread.store(std::thread::id());
    }
    // A copy would run the destructor a second time and leave the generation odd with nothing
    // running.
    GenerationStep(const GenerationStep&) = delete;
    GenerationStep& operator=(const GenerationStep&) = delete;
    ORVASimulationEngine* engine;
};

// True when an attach or detach ran (or runs) since `generation` was read, on another thread
// than the caller's (the attach's own component set-up subscribes on the attaching thread).
bool inTransition(ORVASimulationEngine* engine, uint32_t generation) {
    // Must come first: on the attaching thread the generation is odd throughout, and its own
    // refused subscriptions would otherwise pass for deferred ones.
    if (engine->attachThread.load() == std::this_thread::get_id()) return false;
    const uint32_t now = engine->attachGeneration.load();
    // An odd starting value means the call began inside a change; a different value now means one
    // began or ended since. Read 6 and now 7: a change is running. Read 6 and now 8: one ran from
    // start to end in between. Read 6 and now 6: nothing changed.
    return (generation & 1u) != 0 || now != generation;
}

// The patient list's states of a started patient.
constexpr int32_t kPatientListedRunning = 5;
constexpr int32_t kPatientListedPaused = 7;

// True during a detach too, since both operations use GenerationStep. Callers that mean an attach
// combine it with attachCutShort.
bool onAttachingThread(ORVASimulationEngine* engine) {
    return (engine->attachGeneration.load() & 1u) != 0 && engine->attachThread.load() == std::this_thread::get_id();
}

// After a refused subscription or publication: true when it was refused because the patient
// being attached was stopped meanwhile (the stop was carried out by the core service; its
// event reaches the engine after this attach). Said once per attach.
bool attachingPatientStopped(ORVASimulationEngine* engine) {
    if (!onAttachingThread(engine)) return false;
    // The flag answers for the rest of this attach, so the patient list is requested no further
    // and the message is not repeated.
    if (engine->attachCutShort.load()) return true;
    const int32_t patientId = engine->sep.patientId.load();
    const int32_t listed = getSEListedPatientState(engine, patientId);
    // Both states belong to a patient that still runs, so the refusal had another cause and the
    // caller logs it as such. Any other result counts as stopped, including the -1 for a patient
    // that is not in the list.
    if (listed == kPatientListedRunning || listed == kPatientListedPaused) return false;
    engine->attachCutShort.store(true);
    CSLOG(com_kelmo::CSLOG_INFO, kSimulationEngineSource)
        << "Patient " << com_kelmo::csHexId(patientId)
        << " was stopped while the simulation engine set up its control components; the set-up is left off";
    return true;
}

// ---- the operations the protocol code reaches the engine through ------------------------------
ProtocolAgentNode* servicesTopAgent(void* gs) {
    auto* g = static_cast<ORVASimulationEngineGeneralService*>(gs);
    // Null until the agent tree has been built, so protocol code cannot walk a half-built tree.
    return g != nullptr && g->treeReady ? &g->topAgent : nullptr;
}
int32_t servicesSend(void* gs, XServiceMessage* message) {
    return sendSEGSMessage(static_cast<ORVASimulationEngineGeneralService*>(gs), message);
}
void* servicesPatientOf(void* gs) {
    return getORVASimulationEnginePatient(getSEGSEngine(static_cast<ORVASimulationEngineGeneralService*>(gs)));
}
int32_t servicesFindItem(void* sep, const char* name) {
    const SEPatientDataInfo* item = findSEPatientItem(static_cast<ORVASimulationEnginePatient*>(sep), name);
    return item == nullptr ? -1 : item->sepId;
}
int servicesWriteItems(void* sep, int32_t n, const int32_t* ids, const float* values, int32_t origin) {
    return writeSEPatientItems(static_cast<ORVASimulationEnginePatient*>(sep), n, ids, values, origin);
}

// With a null value array both map functions answer -1, so an update that arrives late finds no
// item. Taking the lock makes the pointer, count and ids change together for such a reader.
void unbindVariableMap(ORVASimulationEngine* engine) {
    std::lock_guard<std::mutex> guard(engine->variableMap.lock);
    engine->variableMap.values = nullptr;
    engine->variableMap.count = 0;
    engine->variableMap.sepIds.clear();
}

// The steps of init after the general service, undone in reverse on failure.
int initRest(ORVASimulationEngine* engine, const ORVASimulationEngineInit* init) {
    unbindVariableMap(engine);
    // Room for every index a session can have, so mapping variables later need not reallocate.
    // Clearing the vector at a detach keeps this capacity.
    engine->variableMap.sepIds.reserve(SE_PATIENT_VARIABLES);
    engine->coreService = nullptr;
    // Receive queue 10240 bytes and 32 messages, send queue 5120 bytes and 16 messages.
    ORVAPhyChannelSettings channel{10240, 5120, 32, 16, ORVA_CHANNEL_MODE_BOTH, ORVA_CHANNEL_BLOCKING, 1000000};
    if (initORVAPhyChannel(&engine->endpoint, &channel) != 0) return -1;
    // Tells the failure path of init, and later the release, that there is a channel to give back.
    engine->endpointReady = true;

    SEPatientCreateRecord record{};
    record.sepId = 0;
    record.coreServiceId = engine->coreServiceId;
    record.capacity = -1;
    record.engine = engine;
    if (createSEPatient(&engine->sep, &record) != 0) return -1;

    engine->modules.clear();
    // A missing module list is allowed and leaves the engine without modules.
    if (init->modules != nullptr && init->modules->get != nullptr) {
        // The entries are reached by a cast, so a list with another element size would be misread;
        // it fails the whole init instead of being skipped.
        if (init->modules->elementSize != static_cast<int32_t>(sizeof(SEModuleEntry))) {
            CS_ARGCHECK_TRACE(kSimulationEngineSource);
            return -1;
        }
        for (int32_t i = 0; i < init->modules->count; ++i) {
            const auto* entry = static_cast<const SEModuleEntry*>(init->modules->get(init->modules, i));
            if (entry != nullptr) addSEModule(&engine->modules, entry);  // unknown ids are refused, the rest go on
        }
    }
    {
        std::lock_guard<std::mutex> hold(engine->room.lock);
        engine->room.components.clear();
        // No compile has named the components' variables yet. Until one has run whole, the sum of
        // the module shares stands in for them, so peers cannot take the room the components will
        // need at the first attach.
        engine->room.componentsKnown = false;
        engine->room.moduleShare = 0;
        for (const SEModuleEntry& m : engine->modules) engine->room.moduleShare += getSEModuleVariableShare(m.moduleId);
    }
    // The component timer belongs to the item store's scheduler, so the store must have been
    // created before this point.
    const SEControlComponentArrayInit array{SE_COMPONENT_ARRAY_CAPACITY,
                                            getSchedulerTimer(&engine->sep.scheduler, SEP_COMPONENT_TIMER_SLOT), engine};
    if (initSEControlComponentArray(&engine->componentArray, &array) != 0) return -1;

    // The tables must be built and bound before the loop below, which reads each row's binding to
    // decide what is registered.
    if (buildSEDataTables() != 0 || bindSEDataTable() != 0) return -1;
    for (int32_t row = 0; row < SE_DATA_ITEM_COUNT; ++row) {
        // A row without a binding is left out and gets no item; a bound row that cannot be
        // registered fails the init.
        if (g_seDataTable[row].binding == nullptr) continue;
        if (registerSEPatientItem(&engine->sep, &g_seDataTable[row]) == -1) return -1;
    }
    setSEPatientResetState(&engine->sep, SEP_STATE_CREATED);
    setSEPatientSpeed(&engine->sep, -1.0f);
    return 0;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------------------------

ORVASimulationEngine* allocORVASimulationEngine() { return new (std::nothrow) ORVASimulationEngine{}; }

int initORVASimulationEngine(ORVASimulationEngine* engine, ORVASimulationEngineInit* init) {
    // A second init of a live engine is refused, since it would rebuild the channel, store and
    // tables under their users.
    if (engine == nullptr || init == nullptr || engine->initialised) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    // The RHM module of this library serves the mannequin's modules unless another one was
    // installed before.
    registerDefaultRHMServiceOperations();
    engine->coreServiceId = init->coreServiceId;
    engine->mode = init->mode;
    engine->gatewayKind = SE_GATEWAY_KIND;
    engine->protocolId = SIM_PROTOCOL_ID;
    // Stays -1 until start has registered the gateway; getSEListedPatientState relies on that to
    // refuse a list request before then.
    engine->gatewayHandle.store(-1);

    // The settings carry the address of the endpoint, while the channel itself is set up
    // afterwards in initRest.
    init->generalService = SEGSSettings{init->coreServiceId, init->mode, 0, engine, &engine->endpoint};
    if (initSEGS(&engine->generalService, &init->generalService) != 0) return -1;
    if (initRest(engine, init) != 0) {
        // initRest may have stopped at any of its steps, so each part is undone only if its flag
        // says it exists. The general service came first and is released last.
        if (engine->sep.created) destroySEPatient(&engine->sep);
        if (engine->endpointReady) {
            releaseORVAPhyChannel(&engine->endpoint);
            engine->endpointReady = false;
        }
        releaseSEGS(&engine->generalService);
        return -1;
    }
    const SEEngineServices services{servicesTopAgent, servicesSend, servicesPatientOf, servicesFindItem,
                                    servicesWriteItems};
    // Registered last, once the general service and the item store exist, so protocol code does
    // not reach the engine through these functions while it is half built.
    registerSEEngineServices(&services);
    engine->initialised = true;
    return 0;
}

// Needed between init and start: start, attach and detach refuse to run while coreService is null.
// The general service takes over the core service's id here as well.
int attachORVASimulationEngineCoreService(ORVASimulationEngine* engine, ORVACoreService* coreService) {
    if (engine == nullptr || coreService == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    engine->coreService = coreService;
    return setSEGSId(&engine->generalService, coreServiceGetId(coreService));
}

int startORVASimulationEngineRHMService(ORVASimulationEngine* engine, const uint32_t* address, int32_t port) {
    if (engine == nullptr || address == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    return startSEGSRHMDaemon(&engine->generalService, address, port);
}

int advertiseORVASimulationEngineRHMService(ORVASimulationEngine* engine, const uint32_t* address, int32_t port) {
    if (engine == nullptr || address == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    return advertiseSEGSRHMDaemon(&engine->generalService, address, port);
}

// Order matters: the general service runs before the gateway is registered, and the timers are
// readied last. If the gateway is refused, the general service is stopped again and the engine can
// be started anew.
int startORVASimulationEngine(ORVASimulationEngine* engine) {
    if (engine == nullptr || !engine->initialised || engine->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    if (startSEGS(&engine->generalService) != 0) return -1;

    ORVAArray accepted{};
    if (initORVAArray(&accepted, 16, 0, 1) != 0) {
        stopSEGS(&engine->generalService);
        return -1;
    }
    // The gateway's list of accepted protocols has one-byte elements and holds this single entry.
    const uint8_t application = 1;
    accepted.insert(&accepted, -1, &application);
    ComponentGatewayRecord record{};
    record.kind = SE_GATEWAY_KIND;
    record.protocolId = SIM_PROTOCOL_ID;
    record.eventClass = SE_EVENT_CLASS;
    record.phy = &engine->endpoint;
    record.acceptedProtocols = &accepted;
    record.flags = engine->mode == 1 ? 1 : 0;
    const int32_t handle = coreServiceAddGateway(engine->coreService, &record);
    freeORVAArray(&accepted);
    if (handle == -1) {
        stopSEGS(&engine->generalService);
        return -1;
    }
    // The handle is kept twice: here for the engine's own patient list requests, and in the
    // general service for its use.
    engine->gatewayHandle.store(handle);
    setSEGSGatewayHandle(&engine->generalService, handle);
    // No patient and no peer: nothing reads the ticks, and the timers sleep until one comes. Set
    // before the start, so the scheduler starts paused and no tick runs before anyone wants it.
    setSEPatientTicksOnDemand(&engine->sep, true);
    if (startSEPatientPublication(&engine->sep) != 0) {
        stopSEGS(&engine->generalService);
        return -1;
    }
    return 0;
}

// Each step runs even if an earlier one failed. The results are combined with a bitwise or, so one
// -1 makes the total -1, whatever the others returned.
int stopORVASimulationEngine(ORVASimulationEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    // The RHM agents read the patient's items and wait on its timer: they go first. Then the
    // receive thread: its event actions attach and detach too, and a detach of its own running
    // beside this one would stop (join) the same component threads twice.
    int result = stopSEGSRHMAgents(&engine->generalService);
    result |= stopSEGS(&engine->generalService);
    if (engine->sep.agentAddress.load() != -1) result |= detachORVASimulationEnginePatient(engine);
    // Repeated after the detach on purpose: an engine without a patient skips the detach, and a
    // detach the core service refuses returns before it stops the components.
    result |= stopSEControlComponentArray(&engine->componentArray);
    result |= freeSEControlComponentArrayComponents(&engine->componentArray);
    result |= stopSEPatientPublication(&engine->sep);
    return result;
}

// Frees the engine whatever the result, so the caller's pointer is dead even after -1. A null
// engine is the one case in which nothing is released.
int releaseORVASimulationEngine(ORVASimulationEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    int result = stopORVASimulationEngine(engine);
    if (engine->initialised) {
        // Comes before the item store and the general service are destroyed, because the
        // registered functions hand out pointers into both.
        registerSEEngineServices(nullptr);
        result |= destroySEPatient(&engine->sep);
        result |= releaseSEGS(&engine->generalService);
        if (engine->endpointReady) result |= releaseORVAPhyChannel(&engine->endpoint);
        engine->endpointReady = false;
        engine->initialised = false;
    }
    delete engine;
    return result;
}

// ---- patient attachment -----------------------------------------------------------------------

int32_t startORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t* replyAddress,
                                         const int32_t* patientId) {
    if (engine == nullptr || patientId == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    // A failed attach does not end this call: the outcome travels in the record as success 1 or 0,
    // and the return value is that of the chained message. A caller must not read it as the attach
    // result.
    const int attached = attachORVASimulationEnginePatient(engine, patientId);
    SEChainAttachRecord record{};
    // Without a reply address the field keeps the zeros the record was created with.
    if (replyAddress != nullptr) std::memcpy(record.replyAddress, replyAddress, sizeof record.replyAddress);
    record.success = attached != -1 ? 1 : 0;
    return chainSEPatientStarted(&engine->generalService, *patientId, &record);
}

int32_t stopORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t* replyAddress,
                                        const int32_t* patientId) {
    if (engine == nullptr || patientId == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    // Handled as in the start: the detach result, -1 also when no patient is attached, goes into
    // the record's success field and not into the return value.
    const int detached = detachORVASimulationEnginePatient(engine);
    SEChainAttachRecord record{};
    if (replyAddress != nullptr) std::memcpy(record.replyAddress, replyAddress, sizeof record.replyAddress);
    record.success = detached != -1 ? 1 : 0;
    return chainSEPatientStopped(&engine->generalService, *patientId, &record);
}

int attachORVASimulationEnginePatient(ORVASimulationEngine* engine, const int32_t* patientId) {
    if (engine == nullptr || patientId == nullptr || engine->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    // Held until the components have started, so a detach waits for the whole attach. Pause and
    // resume do not take it and can act meanwhile.
    std::lock_guard<std::mutex> owner(engine->attachLock);
    // The engine drives one patient at a time: the attached one keeps it, paused or not, until
    // its stop detaches it.
    const int32_t attached = engine->sep.patientId.load();
    if (attached != SEP_NO_PATIENT || engine->sep.agentAddress.load() != -1) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEngineSource)
            << "Patient " << com_kelmo::csHexId(*patientId) << " not attached: the simulation engine drives patient " << com_kelmo::csHexId(attached)
            << " until it is stopped";
        return -1;
    }
    // Created only after the check above, so an attach turned away because another patient is
    // attached leaves the generation alone and does not make peers establish their items again.
    const GenerationStep step(engine);
    engine->attachCutShort.store(false);
    {
        std::lock_guard<std::mutex> state(engine->stateLock);
        // While the session is requested the store does not know the patient yet. These two fields
        // let a pause or resume for it leave its wish: -1 none, 0 resumed last, 1 paused last.
        engine->attachingPatient = *patientId;
        engine->attachingPaused = -1;
    }

    std::atomic<float>* values = nullptr;
    GatewaySessionRequest request{SE_GATEWAY_KIND, -1,     *patientId, SE_PATIENT_VARIABLES, &values,
                                  onSEPatientVariableUpdate, engine};
    const ORVASessionContext context{GATEWAY_SESSION_CONTEXT, nullptr};
    // Called without stateLock, so a pause arriving during the request is recorded instead of
    // blocked.
    const int32_t address = coreServiceRequestPeerObject(engine->coreService, SE_GATEWAY_KIND, &context,
                                                         reinterpret_cast<const ORVASessionRequest*>(&request));
    int result = 0;
    {
        // Reading the recorded pause and showing the attachment happen under one lock. A pause
        // therefore comes either before, and is read here, or after, and finds the patient
        // attached; none falls in between.
        std::lock_guard<std::mutex> state(engine->stateLock);
        const bool paused = engine->attachingPaused == 1;
        engine->attachingPatient = SEP_NO_PATIENT;
        engine->attachingPaused = -1;
        // Nothing has been bound or attached yet, and the pending fields are already reset, so the
        // engine is ready for another attach.
        if (address == -1) return -1;
        // The session's value array is bound before the attachment shows: a thread that sees the
        // agent address (a module's data controller, the engine's own callers) may subscribe at once.
        if (values != nullptr) {
            std::lock_guard<std::mutex> guard(engine->variableMap.lock);
            engine->variableMap.values = values;
            engine->variableMap.count = SE_PATIENT_VARIABLES;
            // Indexes of an earlier session must not lead this session's updates to the wrong
            // items.
            engine->variableMap.sepIds.clear();
        }
        result = setSEPatientAttachment(&engine->sep, *patientId, address);
        // A pause that came while the session was being granted holds.
        setSEPatientResetState(&engine->sep, paused ? SEP_STATE_PAUSED : SEP_STATE_ATTACHED);
    }
    setSEPatientSpeed(&engine->sep, engine->sep.speed.load());
    // The components subscribe the patient's variables: no lock a pause takes is held here but
    // attachLock, which pause and resume do not take.
    startORVASimulationEngineComponents(engine);
    // The result of the component start is not part of this: a patient whose components failed to
    // start remains attached.
    return result;
}

int detachORVASimulationEnginePatient(ORVASimulationEngine* engine) {
    if (engine == nullptr || engine->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    std::lock_guard<std::mutex> owner(engine->attachLock);
    // The address is the sign of an attachment. Without one there is nothing to release, and the
    // generation stays unchanged.
    const int32_t address = engine->sep.agentAddress.load();
    if (address == -1) return -1;
    const GenerationStep step(engine);
    const int32_t patientId = engine->sep.patientId.load();
    const ORVASessionContext context{GATEWAY_SESSION_CONTEXT, nullptr};
    const ORVASessionRequest request{SE_GATEWAY_KIND, getORVASessionAgentIndex(address), patientId, 0};
    // A release the core service refuses leaves the patient attached (event 10 says so); the
    // patient's stop is then to be tried again, and no other patient takes the engine meanwhile.
    if (coreServiceReleasePeerObject(engine->coreService, address, &context, &request) == -1) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEngineSource)
            << "Patient " << com_kelmo::csHexId(patientId) << ": the core service did not release the engine session " << com_kelmo::csHexId(address);
        return -1;
    }
    int result = 0;
    // The components are stopped before the map and the publications are cleared, so they do not
    // work on a session that is being taken apart.
    result |= stopSEControlComponentArray(&engine->componentArray);
    result |= freeSEControlComponentArrayComponents(&engine->componentArray);
    // The session's value array is gone and its indexes mean nothing to the next session.
    unbindVariableMap(engine);
    {
        std::lock_guard<std::mutex> hold(engine->room.lock);
        // Only the session's own names go. What peers hold is kept, because their subscriptions
        // outlive the patient and are taken up again at the next attach.
        engine->room.session.clear();
    }
    clearSEPatientPublications(&engine->sep);
    {
        // Patient, address and state change together under the lock that pause and resume take, so
        // a pause cannot put a detached store back into the paused state.
        std::lock_guard<std::mutex> state(engine->stateLock);
        result |= setSEPatientAttachment(&engine->sep, SEP_NO_PATIENT, -1);
        result |= setSEPatientResetState(&engine->sep, SEP_STATE_DETACHED);
    }
    result |= setSEPatientSpeed(&engine->sep, -1.0f);
    return result;
}

int32_t getSEAttachedPatient(ORVASimulationEngine* engine) {
    return engine == nullptr ? SEP_NO_PATIENT : engine->sep.patientId.load();
}

// Lets a caller notice that sessions have changed by comparing with the number it kept. It is odd
// while an attach or detach runs, so an odd number is not a settled one.
uint32_t getSEAttachGeneration(ORVASimulationEngine* engine) {
    return engine == nullptr ? 0 : engine->attachGeneration.load();
}

// Covers both phases of a patient: during the session request the wish is recorded for the attach
// to apply, afterwards the state is set directly.
int pauseORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t*, const int32_t* patientId) {
    if (engine == nullptr || patientId == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    std::lock_guard<std::mutex> state(engine->stateLock);
    if (*patientId != SEP_NO_PATIENT && engine->attachingPatient == *patientId) engine->attachingPaused = 1;
    // A patient this engine does not drive is no error; the call answers 0 and changes nothing.
    if (!isAttachedPatient(engine, *patientId)) return 0;
    return setSEPatientResetState(&engine->sep, SEP_STATE_PAUSED);
}

int resumeORVASimulationEnginePatient(ORVASimulationEngine* engine, const uint32_t*, const int32_t* patientId) {
    if (engine == nullptr || patientId == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    std::lock_guard<std::mutex> state(engine->stateLock);
    // Overwrites an earlier pause, so a pause followed by a resume during the request ends in the
    // attached state.
    if (*patientId != SEP_NO_PATIENT && engine->attachingPatient == *patientId) engine->attachingPaused = 0;
    if (!isAttachedPatient(engine, *patientId)) return 0;
    return setSEPatientResetState(&engine->sep, SEP_STATE_ATTACHED);
}

// Fetches the gateway's whole patient list and searches it by id. The answer is -1 when the
// patient is not listed, when the request fails and when no gateway is registered yet.
int32_t getSEListedPatientState(ORVASimulationEngine* engine, int32_t patientId) {
    if (engine == nullptr || engine->coreService == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    const int32_t handle = engine->gatewayHandle.load();
    if (handle < 0) return -1;
    ORVAArray list{};
    if (initORVAArrayOf<PatientListRecord>(&list, 16, 8) != 0) return -1;
    int32_t state = -1;
    // The element size is checked after the call, before entries are copied out as records of this
    // type.
    if (csGatewayPatientRequest(engine->coreService, handle, nullptr, &list) != -1 &&
        list.elementSize == static_cast<int32_t>(sizeof(PatientListRecord))) {
        for (int32_t i = 0; i < list.count; ++i) {
            PatientListRecord r;
            std::memcpy(&r, list.get(&list, i), sizeof r);
            if (r.id == patientId) state = r.state;
        }
    }
    freeORVAArray(&list);
    return state;
}

// True only on the thread that carries out the attach; a subscription made by another thread
// meanwhile is judged on its own.
bool isSEAttachCutShort(ORVASimulationEngine* engine) {
    return engine != nullptr && engine->attachCutShort.load() && onAttachingThread(engine);
}

// A set-up that fails because its patient was stopped is an expected end, so it is logged as
// information instead of an error.
com_kelmo::CSLogLevel seSetupFailureLevel(ORVASimulationEngine* engine) {
    return isSEAttachCutShort(engine) ? com_kelmo::CSLOG_INFO : com_kelmo::CSLOG_ERROR;
}

// ---- variables --------------------------------------------------------------------------------

int32_t subscribeSEPatientItemByName(ORVASimulationEngine* engine, const char* name, int32_t* period) {
    // Looked up before the argument check, with the null tests inside, so that an unknown name is
    // refused in the same way as a missing argument. On success the function returns the core
    // service's variable index, not the item id.
    const SEPatientDataInfo* item =
        engine != nullptr && name != nullptr ? findSEPatientItem(&engine->sep, name) : nullptr;
    if (engine == nullptr || period == nullptr || engine->coreService == nullptr || item == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    const int32_t sepId = item->sepId;
    // The patient being attached was stopped: nothing more is asked of the core service for it.
    if (onAttachingThread(engine) && engine->attachCutShort.load()) return -1;
    ORVAArray requests{};
    ORVAArray results{};
    if (initORVAArrayOf<SubscribeRequest>(&requests, 16, 0) != 0) return -1;
    if (initORVAArrayOf<SubscribeResult>(&results, 16, 0) != 0) {
        freeORVAArray(&requests);
        return -1;
    }
    // The period is in and out: the requested one goes into the entry, and the granted one
    // replaces it further down. After a refusal the caller's value is unchanged.
    SubscribeRequest entry{*period, 0, {}};
    std::strncpy(entry.name, name, SE_NAME_LENGTH - 1);
    requests.insert(&requests, -1, &entry);
    // Read before the address and the patient id. A change that starts after this line is then
    // noticed as a different generation; read later, an outdated address could look like a real
    // failure.
    const uint32_t generation = engine->attachGeneration.load();
    const int32_t address = engine->sep.agentAddress.load();
    const int called = csGatewaySubscribeVariables(engine->coreService, address, nullptr, engine->sep.patientId.load(),
                                                   &requests, &results);
    int32_t index = -1;
    if (called == -1 || results.count < 1) {
        // The order of these cases decides what is logged. The attaching thread has to be tested
        // first, because inTransition answers false for it, and the missing address comes after
        // the transition, since a patient who is just starting has no address yet.
        if (attachingPatientStopped(engine)) {
            // Said once by the check; the patient's stop event detaches it.
        } else if (inTransition(engine, generation)) {
            // A patient started or stopped meanwhile: the subscription is made again under the
            // patient that is attached once it settles, nothing the operator must act on.
            CSLOG(com_kelmo::CSLOG_INFO, kSimulationEngineSource)
                << "Subscription deferred - a patient is starting or stopping: " << name << ": SEPatient SEPID = "
                << sepId;
        } else if (address == -1) {
            CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEngineSource)
                << "Subscription Failed - no patient running: " << name << ": SEPatient SEPID = " << sepId;
        } else {
            CSLOG(com_kelmo::CSLOG_ERROR, kSimulationEngineSource) << "Subscription Failed: " << name << ": SEPatient SEPID = " << sepId;
        }
    } else {
        // Copied out, because the result list is freed before the function returns.
        const SubscribeResult first = *static_cast<const SubscribeResult*>(results.get(&results, 0));
        *period = first.period;
        // Written before the index is mapped. Updates for an unmapped index are dropped, so none
        // can reach the item first and then be overwritten by this older value.
        const bool written = writeSEPatientItems(&engine->sep, 1, &sepId, &first.value, SEP_ORIGIN_CORE) == 0;
        const bool mapped = setSEVariableMapEntry(engine, first.index, sepId) == 0;
        // The mapping fails when the session was unbound meanwhile; the caller then gets -1
        // although the core service had granted the variable.
        index = written && mapped ? first.index : -1;
        std::lock_guard<std::mutex> hold(engine->room.lock);
        // Counted even if the mapping failed, because the core service did grant it. The set keeps
        // a name subscribed twice from counting twice.
        engine->room.session.insert(name);
    }
    freeORVAArray(&requests);
    freeORVAArray(&results);
    return index;
}

// Runs like the subscription and judges refusals by the same order of cases, but the granted value
// is not written to the store and no map entry is made: this path prepares for sending values, not
// for receiving them.
int32_t publishSEPatientItemByName(ORVASimulationEngine* engine, const char* name, int32_t* period) {
    const SEPatientDataInfo* item =
        engine != nullptr && name != nullptr ? findSEPatientItem(&engine->sep, name) : nullptr;
    if (engine == nullptr || period == nullptr || engine->coreService == nullptr || item == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    const int32_t sepId = item->sepId;
    if (onAttachingThread(engine) && engine->attachCutShort.load()) return -1;
    ORVAArray requests{};
    ORVAArray results{};
    if (initORVAArrayOf<PublishRequest>(&requests, 16, 0) != 0) return -1;
    if (initORVAArrayOf<PublishResult>(&results, 16, 0) != 0) {
        freeORVAArray(&requests);
        return -1;
    }
    PublishRequest entry{*period, {}};
    std::strncpy(entry.name, name, SE_NAME_LENGTH - 1);
    requests.insert(&requests, -1, &entry);
    // Taken before the address for the same reason as in the subscription.
    const uint32_t generation = engine->attachGeneration.load();
    const int32_t address = engine->sep.agentAddress.load();
    const int called = csGatewayPublishVariables(engine->coreService, address, nullptr, engine->sep.patientId.load(),
                                                 &requests, &results);
    int32_t index = -1;
    if (called == -1 || results.count < 1) {
        if (attachingPatientStopped(engine)) {
            // Said once by the check; the patient's stop event detaches it.
        } else if (inTransition(engine, generation)) {
            CSLOG(com_kelmo::CSLOG_INFO, kSimulationEngineSource)
                << "Publication deferred - a patient is starting or stopping: " << name
                << ": SEPatient value SEPID = " << sepId;
        } else if (address == -1) {
            CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEngineSource)
                << "Publication Failed - no patient running: " << name << ": SEPatient value SEPID = " << sepId;
        } else {
            CSLOG(com_kelmo::CSLOG_ERROR, kSimulationEngineSource)
                << "Publication Failed: " << name << ": SEPatient value SEPID = " << sepId << " Failed";
        }
    } else {
        const PublishResult first = *static_cast<const PublishResult*>(results.get(&results, 0));
        *period = first.period;
        index = first.index;
    }
    freeORVAArray(&requests);
    freeORVAArray(&results);
    return index;
}

int setSEVariableMapEntry(ORVASimulationEngine* engine, int32_t index, int32_t sepId) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    SEVariableMap& map = engine->variableMap;
    std::lock_guard<std::mutex> guard(map.lock);
    // The index must lie inside the bound session's value array; without a session there is no
    // valid index.
    if (map.values == nullptr || index < 0 || sepId < 0 || index >= map.count) return -1;
    // The vector is only as long as the highest index mapped so far. Slots skipped on the way are
    // filled with -1, which reads as not mapped.
    if (static_cast<int32_t>(map.sepIds.size()) <= index) {
        // Grows in whole steps until the index fits. With a capacity of 84, index 83 needs no
        // step, while index 84 or 100 leads to 168; the size then becomes index + 1. Capacity
        // reserved at init normally makes the loop do nothing.
        size_t wanted = map.sepIds.capacity();
        while (wanted <= static_cast<size_t>(index)) wanted += kVariableMapGrowth;
        map.sepIds.reserve(wanted);
        map.sepIds.resize(static_cast<size_t>(index) + 1, -1);
    }
    map.sepIds[static_cast<size_t>(index)] = sepId;
    return 0;
}

// Answers -1 for an unbound map, for an index beyond the highest one mapped and for a skipped
// slot, so a caller has one value to test.
int32_t getSEVariableMapEntry(ORVASimulationEngine* engine, int32_t index) {
    if (engine == nullptr) return -1;
    SEVariableMap& map = engine->variableMap;
    std::lock_guard<std::mutex> guard(map.lock);
    if (map.values == nullptr || index < 0 || index >= static_cast<int32_t>(map.sepIds.size())) return -1;
    return map.sepIds[static_cast<size_t>(index)];
}

// Tells whether the core service marks the variable with flag 2. The map lock is released before
// the gateway is asked, so it is not held during a call into the core service.
int32_t getSEVariableUpdateType(ORVASimulationEngine* engine, int32_t index) {
    if (engine == nullptr || engine->coreService == nullptr) return -1;
    {
        std::lock_guard<std::mutex> guard(engine->variableMap.lock);
        if (engine->variableMap.values == nullptr || index < 0 || index >= engine->variableMap.count) return -1;
    }
    CoreServiceGateway* g = coreServiceGetSimulationGateway(engine->coreService);
    // Called on the patient agent's thread, which the session close joins before it removes the
    // engine agent: the agent outlives this read.
    EngineAgent* agent = g == nullptr ? nullptr : csGatewayFindEngineAgent(g, engine->sep.patientId.load());
    // The agent has its own size, which is checked apart from the map's count before its flags are
    // indexed.
    if (agent == nullptr || index >= agent->size) return -1;
    return agent->flags[index].load() == 2 ? 2 : 0;
}

// Called by the core service with the engine as context, as registered in the session request. The
// way in is index to item id to store; an update that fails at any point is dropped without a log
// line.
void onSEPatientVariableUpdate(void* context, int32_t patientId, int32_t index, float, float value) {
    auto* engine = static_cast<ORVASimulationEngine*>(context);
    // Drops updates meant for another patient, and those that arrive before the attachment has
    // been set.
    if (engine == nullptr || patientId != engine->sep.patientId.load()) return;
    const int32_t sepId = getSEVariableMapEntry(engine, index);
    if (sepId == -1) return;
    // Flag 2 takes the forced write. Anything else, including -1 when the flag could not be read,
    // takes the ordinary write with the core service as origin.
    if (getSEVariableUpdateType(engine, index) == 2) {
        forceSEPatientItems(&engine->sep, 1, &sepId, &value);
    } else {
        writeSEPatientItems(&engine->sep, 1, &sepId, &value, SEP_ORIGIN_CORE);
    }
}

// ---- components and modules ---------------------------------------------------------------------

int compileORVASimulationEngineModules(ORVASimulationEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    return compileSEModules(&engine->modules, engine);
}

int startORVASimulationEngineComponents(ORVASimulationEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEngineSource);
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(engine->room.lock);
        // Names from an earlier session no longer occupy room. This comes before the compile,
        // whose components subscribe and fill the set anew.
        engine->room.session.clear();
    }
    // A failed compile does not stop the start. The components name what they subscribe (the
    // module's components are the same at every attach); a compile cut short (a stop that came
    // meanwhile) names only some, and the module's share keeps standing in for them.
    const int compiled = compileORVASimulationEngineModules(engine);
    if (compiled != -1) {
        std::lock_guard<std::mutex> hold(engine->room.lock);
        // From here on the real names are counted instead of the shares. A later compile that
        // fails does not set this back, and the names collected earlier remain.
        engine->room.componentsKnown = true;
    }
    return startSEControlComponentArray(&engine->componentArray);
}

// ---- the session's room -------------------------------------------------------------------------

namespace {

// Under room.lock. Until a compile has run whole, the module's share counts every component
// variable (those named so far among them) and every other name is counted on top.
int32_t heldVariables(const SESessionRoom& room) {
    // Collected in a set so that a name held by both the session and a peer counts once.
    std::set<std::string> names(room.session);
    for (const auto& [name, holds] : room.peers) names.insert(name);
    if (!room.componentsKnown) {
        int32_t n = room.moduleShare;
        // With a share of 92, component A named so far, A and B in the session and B and C held by
        // peers, only B and C are added: 94. A component variable that no compile has named yet
        // counts on top of the share, so the estimate errs towards too many.
        for (const std::string& name : names) n += room.components.count(name) == 0 ? 1 : 0;
        return n;
    }
    // With every component name known the result is the size of the union, and a variable wanted
    // by several sides takes one place.
    names.insert(room.components.begin(), room.components.end());
    return static_cast<int32_t>(names.size());
}

// The distinct patient variables each module's control components subscribe or publish at an
// attach (ModuleCompileTest compiles every module and checks these against what it takes).
struct ModuleShare {
    int32_t moduleId;
    int32_t variables;
};
// The shares are added per module, so modules 255 and 511 together reserve 132 + 92 = 224 places,
// even if they have variables in common. A change to a module's variables needs its number here
// adjusted.
constexpr ModuleShare kModuleShares[] = {{255, 132}, {511, 92}, {767, 160}, {1023, 26}, {1279, 130}};

}  // namespace

// The names are kept across detaches, because the components ask for the same ones at the next
// attach. Noting a name again has no effect.
void noteSEComponentVariable(ORVASimulationEngine* engine, const char* name) {
    if (engine == nullptr || name == nullptr) return;
    std::lock_guard<std::mutex> hold(engine->room.lock);
    engine->room.components.insert(name);
}

// Reserves a place for a peer's variable before it is subscribed, with or without a patient. Every
// call that returns true needs one releaseSEPeerVariable with the same name, or the place stays
// taken.
bool holdSEPeerVariable(ORVASimulationEngine* engine, const char* name) {
    if (engine == nullptr || name == nullptr) return false;
    SESessionRoom& room = engine->room;
    std::lock_guard<std::mutex> hold(room.lock);
    auto held = room.peers.find(name);
    if (held != room.peers.end()) {
        // Further holders of a name cost no room. With two holders the count is 2; the first
        // release leaves 1, and the second frees the place.
        ++held->second;
        return true;
    }
    // A variable the components or the session already have is in the count, so a peer may join it
    // even when the room is full.
    const bool shared = room.components.count(name) != 0 || room.session.count(name) != 0;
    // A new name would add one, so it is refused once the count has reached the limit; at one
    // below the limit it is still granted.
    if (!shared && heldVariables(room) >= SE_PATIENT_VARIABLES) return false;
    // Recorded for a shared name too, so the place remains counted after the session's names are
    // cleared.
    room.peers.emplace(name, 1);
    return true;
}

void releaseSEPeerVariable(ORVASimulationEngine* engine, const char* name) {
    if (engine == nullptr || name == nullptr) return;
    std::lock_guard<std::mutex> hold(engine->room.lock);
    auto held = engine->room.peers.find(name);
    // Releasing a name that nobody holds does nothing. The entry goes with its last holder, since
    // its mere presence would keep the place counted.
    if (held != engine->room.peers.end() && --held->second <= 0) engine->room.peers.erase(held);
}

int32_t countSESessionVariables(ORVASimulationEngine* engine) {
    if (engine == nullptr) return 0;
    std::lock_guard<std::mutex> hold(engine->room.lock);
    return heldVariables(engine->room);
}

// A module id that is not in the table gets 0 and so reserves nothing before the first whole
// compile.
int32_t getSEModuleVariableShare(int32_t moduleId) {
    for (const ModuleShare& m : kModuleShares)
        if (m.moduleId == moduleId) return m.variables;
    return 0;
}

// ---- accessors ----------------------------------------------------------------------------------

ORVACoreService* getORVASimulationEngineCoreService(ORVASimulationEngine* engine) {
    return engine == nullptr ? nullptr : engine->coreService;
}
ORVASimulationEnginePatient* getORVASimulationEnginePatient(ORVASimulationEngine* engine) {
    return engine == nullptr ? nullptr : &engine->sep;
}
int32_t getORVASimulationEngineCoreServiceId(ORVASimulationEngine* engine) {
    return engine == nullptr ? -1 : engine->coreServiceId;
}
ORVASimulationEngineGeneralService* getEngineGeneralService(ORVASimulationEngine* engine) {
    return engine == nullptr ? nullptr : &engine->generalService;
}

// Gives the protocol's agent if the message belongs to it, null otherwise. The checks climb from
// the addressed agent to its parent, so each pointer is tested before the next step uses it.
ProtocolAgentNode* checkSimulationProtocolMessage(const SEMessageActionContext* context) {
    if (context == nullptr || context->agent == nullptr) return nullptr;
    ProtocolAgentNode* parent = context->agent->parent;
    if (parent == nullptr || parent->id != SIM_PROTOCOL_ID) return nullptr;
    // The link must hold in both directions: the agent names this parent, and the parent must also
    // list the agent as its child. After that the agent itself must know the message code.
    if (!protocolAgentHasChild(parent, context->agent->id)) return nullptr;
    if (!protocolAgentHasMessage(context->agent, static_cast<uint16_t>(context->code))) return nullptr;
    return parent;
}
