#include "ORVACoreServiceJoin.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVACSAppDrugCommands.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACSCompService.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceApplication.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreServicePlugins.h"
#include "ORVADAVOZLink.h"
#include "ORVADataXBar.h"
#include "ORVADrugManager.h"
#include "ORVAEnginePatientAgents.h"
#include "ORVAInformationList.h"
#include "ORVAPatientDataController.h"
#include "ORVAPatientDataServiceAgent.h"
#include "ORVAPatientMirror.h"
#include "ORVAPeerInformation.h"
#include "PatientPhysiology.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kCoreServiceJoinSource = "ORVACoreServiceJoin";

// A plugin's crossbar service as a component of the general service: the descriptor the core
// service registered (a copy, which the plugins' session operations find again by type) and the
// service storage the general service's tables point to.
struct JoinedComponent {
    ServiceComponentDescriptor descriptor{};
    std::unique_ptr<ORVAService> storage;
    bool built = false;
};

struct CoreServiceJoin {
    ORVACoreService* cs = nullptr;
    std::recursive_mutex lock;  // guards `components`
    std::map<int32_t, std::unique_ptr<JoinedComponent>> components;
    ORVACoreDataGeneralService* generalService = nullptr;
    CdmPatientOpsServices patientOps{};
    // The application layer: the actions' neighbours and record (bound to the core service by
    // csappInit) and the drug commands' services. Their manager and general service are filled
    // in once those exist (coreServiceInitCoreDataManager).
    CSActionServices actionServices{};
    CSActionCoreService actions{};
    CSDrugCommandServices drugServices{};
    bool applicationJoined = false;
    // The hardware simulators' adaptor (ORVADAVOZLink.h). Calls copy the link and count
    // themselves in `davozCalls` under `davozLock`; clearing the link waits for them, so the
    // adaptor can be released right after.
    std::mutex davozLock;
    std::condition_variable davozIdle;
    CdmDAVOZLink davoz{};
    int32_t davozCalls = 0;
};

std::mutex g_joinsLock;
std::map<const void*, std::unique_ptr<CoreServiceJoin>> g_joins;  // by core service

CoreServiceJoin* joinOf(const void* cs) {
    std::lock_guard<std::mutex> g(g_joinsLock);
    auto it = g_joins.find(cs);
    return it == g_joins.end() ? nullptr : it->second.get();
}

ORVACoreService* coreOf(void* core) { return static_cast<ORVACoreService*>(core); }

ORVACoreDataManager* managerOf(ORVACoreService* cs) {
    return static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
}

// Runs `call` with the adaptor's link of the core service, or gives `none` when there is none.
template <class Call, class R>
R withDAVOZLink(void* cs, R none, Call call) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr) return none;
    CdmDAVOZLink link{};
    {
        std::lock_guard<std::mutex> g(join->davozLock);
        if (join->davoz.adaptor == nullptr) return none;
        link = join->davoz;
        ++join->davozCalls;
    }
    const R result = call(link);
    {
        std::lock_guard<std::mutex> g(join->davozLock);
        --join->davozCalls;
    }
    join->davozIdle.notify_all();
    return result;
}

JoinedComponent* componentByStorage(CoreServiceJoin* join, const ORVAService* storage) {
    std::lock_guard<std::recursive_mutex> g(join->lock);
    for (auto& [type, c] : join->components)
        if (c->storage.get() == storage) return c.get();
    return nullptr;
}

// ---- components ----------------------------------------------------------------------------

ORVAService* startComponent(ORVACoreDataGeneralService* gs, ORVAService* storage, void* core) {
    ORVACoreService* cs = coreOf(core);
    CoreServiceJoin* join = joinOf(cs);
    JoinedComponent* c = join == nullptr ? nullptr : componentByStorage(join, storage);
    if (gs == nullptr || c == nullptr || c->descriptor.create == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        com_kelmo::csSetFailureCause("it was never registered with the core service");
        return nullptr;
    }
    ORVAService* built = c->descriptor.create(cs, storage, coreServiceGetDataXBar(cs));
    if (built == nullptr) return nullptr;  // its builder keeps the cause
    std::lock_guard<std::recursive_mutex> g(join->lock);
    c->descriptor.service = built;
    c->descriptor.started = 1;
    c->built = true;
    return built;
}

int releaseComponent(ORVAService*) { return 0; }  // destroyed by coreServiceStopNetworkParts

int acceptComponentAgent(ORVAService* service, ORVADataXBarContext* crossbar, void*, int32_t connection) {
    CoreServiceJoin* join = service == nullptr ? nullptr : joinOf(service->owner);
    JoinedComponent* c = join == nullptr ? nullptr : componentByStorage(join, service);
    if (c == nullptr || c->descriptor.connect == nullptr) return -1;
    return c->descriptor.connect(service, crossbar, 0, connection);
}

int componentAgentEnded(ORVAService* service, int32_t, int32_t index) {
    CoreServiceJoin* join = service == nullptr ? nullptr : joinOf(service->owner);
    JoinedComponent* c = join == nullptr ? nullptr : componentByStorage(join, service);
    if (c == nullptr || c->descriptor.disconnect == nullptr) return -1;
    return c->descriptor.disconnect(service, nullptr, index);
}

int registerComponent(ORVACoreDataGeneralService* gs, const ServiceComponentDescriptor* descriptor) {
    CoreServiceJoin* join = gs == nullptr ? nullptr : joinOf(gs->coreService);
    if (join == nullptr || descriptor == nullptr || descriptor->create == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(join->lock);
    if (join->components.count(descriptor->type) != 0) return -1;
    auto c = std::make_unique<JoinedComponent>();
    c->descriptor = *descriptor;
    c->descriptor.service = nullptr;
    c->descriptor.started = 0;
    c->storage = std::make_unique<ORVAService>();
    ComponentRecord record{};
    record.serviceType = descriptor->type;
    record.service = c->storage.get();
    record.serviceId = descriptor->type;
    record.acceptAgent = acceptComponentAgent;
    record.agentEnded = componentAgentEnded;
    record.start = startComponent;
    record.release = releaseComponent;
    if (cdgsRegisterComponent(gs, &record) < 0) return -1;
    join->components.emplace(descriptor->type, std::move(c));
    return 0;
}

ServiceComponentDescriptor* findComponent(ORVACoreDataGeneralService* gs, int32_t type) {
    CoreServiceJoin* join = gs == nullptr ? nullptr : joinOf(gs->coreService);
    if (join == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> g(join->lock);
    auto it = join->components.find(type);
    return it == join->components.end() ? nullptr : &it->second->descriptor;
}

int startComponents(ORVACoreDataGeneralService* gs, ORVADataXBarContext*) {
    if (gs == nullptr) return -1;
    return cdgsStartComponents(gs, gs->coreService);
}

// ---- general service -----------------------------------------------------------------------

// A delivery refused because the message's headers could not be turned to network order: the
// first one is a WARNING, later ones are counted only.
std::atomic<int64_t> g_refusedDeliveries{0};

int refuseDelivery(const char* what, int32_t address) {
    if (g_refusedDeliveries.fetch_add(1) == 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceJoinSource)
            << "Dropped " << what << " " << com_kelmo::csHexId(static_cast<uint32_t>(address))
            << ": its protocol headers cannot be turned to network order (later drops are counted only)";
    }
    return -1;
}

// Delivers one message to an agent by address: a service agent of the plugins (types 2 and 3)
// gets it in element code 0 with its headers in network order; an engine's gateway (its kind
// in the upper byte) through the gateway's send. `hostOrder`: the message's headers are still
// in host order (the event centre's events) and are turned here, on a copy; otherwise the caller
// has turned them already (the relays through cdgsRelayMessage) and they go out as they are.
int deliverToAgent(ORVACoreService* cs, int32_t address, XServiceMessage* message, bool hostOrder) {
    if (cs == nullptr || address < 0 || message == nullptr || message->message.data == nullptr ||
        message->message.length <= 0 || message->message.length > CS_EVENT_MESSAGE_MAX) {
        return -1;
    }
    const int32_t type = address >> 24;
    if (type == 2 || type == 3) {
        // Held for the delivery: the agent's end waits for it before it stops and frees it.
        const CSServiceAgentHold hold = holdServiceAgentByAddress(cs, address);
        CSServiceAgent* agent = hold.get();
        if (agent == nullptr) return -1;
        // A peer's core-service agent (subscribed to a patient it mirrors) reads the event below
        // its own levels.
        if (type == 2 && hostOrder && getCorePatientDataServiceAgent(agent) != nullptr)
            return cdmSendEventToPeerAgent(agent, message->message.data, message->message.length);
        std::vector<uint8_t> copy(message->message.data, message->message.data + message->message.length);
        if (hostOrder && protocolAgentHeaderToNetwork(nullptr, copy.data(), static_cast<int32_t>(copy.size()), 0) != 0)
            return refuseDelivery("a message to agent", address);
        ORVADataXBarMessage out{nullptr, copy.data(), static_cast<int32_t>(copy.size())};
        return csServiceAgentSend(agent, 1, 0, &out) > 0 ? 0 : -1;
    }
    CoreServiceGateway* gateway = coreServiceFindGatewayByAddress(cs, address);
    if (gateway == nullptr) return -1;
    return csGatewaySend(gateway, 0, 0, message) >= 0 ? 0 : -1;
}

int relayMessage(ORVACoreService* cs, const CSRequestHeader*, XServiceMessage* message, int32_t count,
                 const AddressBlock* subscribers, void*) {
    if (cs == nullptr || message == nullptr || count < 0 || (count > 0 && subscribers == nullptr)) return -1;
    // Each subscriber gets the message as published: a delivery may change it in place.
    const std::vector<uint8_t> original(message->message.data,
                                        message->message.data + std::max<int32_t>(message->message.length, 0));
    int32_t delivered = 0;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> copy = original;
        XServiceMessage m = *message;
        m.message.data = copy.data();
        if (deliverToAgent(cs, static_cast<int32_t>(subscribers[i].word[0]), &m, true) == 0) ++delivered;
    }
    return delivered;
}

ORVACoreDataGeneralServiceHooks generalServiceHooks();

ORVACoreDataGeneralService* generalServiceCreate(ORVACoreService* cs, const CoreServiceInitRecord* record) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return nullptr;
    }
    auto* gs = new (std::nothrow) ORVACoreDataGeneralService();
    if (gs == nullptr) return nullptr;
    const ORVACoreDataGeneralServiceHooks hooks = generalServiceHooks();
    GeneralServiceCreateRecord r{};
    r.nodeId = record->word[0];
    r.coreService = cs;
    r.peerCapacity = record->word[2];
    r.spareCapacity = record->word[3];
    r.groupIpv4 = static_cast<uint32_t>(record->word[4]);
    r.groupPort = record->word[5];
    r.interfaceIpv4 = static_cast<uint32_t>(record->word[6]);
    r.infoDeskIpv4 = static_cast<uint32_t>(record->word[9]);
    r.infoDeskPort = record->word[10];
    r.hooks = &hooks;
    if (cdgsCreate(gs, &r) != 0) {
        delete gs;
        return nullptr;
    }
    join->generalService = gs;
    return gs;
}

// The general service's object is freed by coreServiceLeaveCoreDataManagerLayer: the core
// service still reads its pointer while it is being released.
int generalServiceDestroy(ORVACoreDataGeneralService* gs) { return cdgsDestroy(gs); }
int generalServiceStart(ORVACoreDataGeneralService* gs) { return cdgsStart(gs); }
int generalServiceSetName(ORVACoreDataGeneralService* gs, const char* name) { return cdgsSetServiceName(gs, name); }
int generalServiceSetXBarAddress(ORVACoreDataGeneralService* gs, int32_t address) {
    return cdgsSetXBarAddress(gs, address);
}
int32_t generalServiceGetId(ORVACoreDataGeneralService* gs) { return gs == nullptr ? -1 : gs->nodeId; }
int registerService(ORVACoreDataGeneralService* gs, int32_t type, ORVAService* service) {
    return cdgsRegisterService(gs, type, service);
}

int releaseCoreDataManager(void* manager) { return cdmDestroy(static_cast<ORVACoreDataManager*>(manager)); }

int dispatchFromEngine(ORVACoreService* cs, XServiceMessage* message, int elementCode, bool forGeneralService) {
    // Engine-protocol requests belong to the agents' layer; only the general service's part is
    // joined here.
    if (!forGeneralService) return -1;
    return cdgsDispatchMessage(coreServiceGetGeneralService(cs), elementCode, message);
}

namespace {

// The one stop of a patient under way, claimed in `cdm->stopping`. A second stop of the same
// patient either waits for the first to end (`wait`: the shutdown, whose next steps release what
// the stop still uses) or is refused at once: it may come from an agent's own thread, which the
// first stop may be joining.
class PatientStopTurn {
public:
    PatientStopTurn(ORVACoreDataManager* cdm, int32_t id, bool wait) : cdm_(cdm), id_(id) {
        std::unique_lock<std::mutex> g(cdm_->openingMutex);
        auto underWay = [this] { return std::find(cdm_->stopping.begin(), cdm_->stopping.end(), id_) != cdm_->stopping.end(); };
        if (underWay()) {
            if (!wait) return;
            waited_ = true;
            cdm_->opened.wait(g, [&] { return !underWay(); });
        }
        cdm_->stopping.push_back(id_);
        held_ = true;
    }
    ~PatientStopTurn() {
        if (!held_) return;
        {
            std::lock_guard<std::mutex> g(cdm_->openingMutex);
            cdm_->stopping.erase(std::find(cdm_->stopping.begin(), cdm_->stopping.end(), id_));
        }
        cdm_->opened.notify_all();
    }
    PatientStopTurn(const PatientStopTurn&) = delete;
    PatientStopTurn& operator=(const PatientStopTurn&) = delete;
    bool held() const { return held_; }
    bool waited() const { return waited_; }

private:
    ORVACoreDataManager* cdm_;
    int32_t id_;
    bool held_ = false;
    bool waited_ = false;
};

}  // namespace

// `mirrorStopped`: for a mirror, whether its owner stopped the patient (our applications hear the
// stop). A mirror let go at our own orderly end was not stopped: the patient runs on at its
// owner, and our applications see the connection close ("the core service went away").
// `gone` (when given) is set when the patient had left the table before this stop could take it
// (another stop, or for a mirror its owner's stop, ended it first): nothing was left to stop.
int stopPatientLocked(ORVACoreDataManager* cdm, int32_t id, const CSRequestHeader* header,
                      bool waitForOtherStop = false, bool mirrorStopped = true, bool* gone = nullptr) {
    if (gone != nullptr) *gone = false;
    const PatientStopTurn turn(cdm, id, waitForOtherStop);
    if (!turn.held()) {
        CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceJoinSource) << "Patient " << com_kelmo::csHexId(static_cast<uint32_t>(id))
                                              << " is being stopped already";
        return -1;
    }
    // The stop waited for was the patient's end: nothing is left to stop.
    if (turn.waited() && cdmFindPatient(cdm, id) == nullptr) return 0;
    const bool local = cdmIsLocalPatientId(cdm, id);
    auto* cs = static_cast<ORVACoreService*>(cdm->coreService);
    ORVACoreDataGeneralService* gs = cs != nullptr ? coreServiceGetGeneralService(cs) : nullptr;
    if (!local && gs != nullptr) {
        // Our applications hear a mirror's stop first, as they would a stop of our own patient,
        // and their agents of the patient end right after it, so that no update follows the stop.
        if (mirrorStopped && cdmFindPatient(cdm, id) != nullptr) cdmMirrorPublishStopped(gs, id);
        // The applications' agents end first (a stopping agent wakes the patient's readers, and an
        // application's agent that woke would publish once more), then the agents that carry the
        // mirror (the core-service plugin's, one per peer connection). Both before the patient's
        // write lock is taken: the receive thread of a carrying agent may be waiting for the
        // patient's read lock (a change from the owner being written into the mirror), and a join
        // under the write lock would wait for ever.
        cdgsDropPatientAgents(gs, -1, id);
    }
    // What did not finish is kept as this thread's failure cause (CSFailureCause.h).
    com_kelmo::csClearFailureCause();
    if (cdmWriteLockPatient(cdm, id) != 0) {
        const bool left = cdmFindPatient(cdm, id) == nullptr;
        if (gone != nullptr) *gone = left;
        com_kelmo::csSetFailureCause(left ? "it is no longer in the core data manager's table (ended by another path)"
                                          : "its write lock could not be taken");
        return -1;
    }
    int result = 0;
    if (local) {
        result = cdmStopPatient(cdm, header, id);
    } else {
        // A mirror's data agents wait on its timers: they are dropped (their threads joined)
        // before the mirror and its timers go, as a local patient's stop step does; under the lock
        // again, for one an application made since the drop above.
        if (gs != nullptr) cdgsDropPatientAgents(gs, -1, id);
        result = cdmDestroyPatient(cdm, id);
        if (result != 0) com_kelmo::csSetFailureCause("its mirror's record could not be freed");
    }
    const int unlocked = cdmWriteUnlockPatient(cdm, id);
    if (unlocked != 0) com_kelmo::csAddFailureContext("its write lock could not be given back");
    return result != 0 || unlocked != 0 ? -1 : 0;
}

std::vector<int32_t> patientIdsOf(ORVACoreDataManager* cdm) {
    std::vector<int32_t> ids;
    if (cdm == nullptr) return ids;
    std::lock_guard<std::recursive_mutex> g(cdm->mutex);
    for (const CdmPatientKey& key : cdm->patientKeys)
        if (key.used && key.id != INT_MAX) ids.push_back(key.id);
    return ids;
}

ORVACoreDataGeneralServiceHooks generalServiceHooks() {
    ORVACoreDataGeneralServiceHooks h{};
    h.dataXBar = [](void* c) { return coreServiceGetDataXBar(coreOf(c)); };
    h.coreServiceId = [](void* c) { return coreServiceGetId(coreOf(c)); };
    h.hasGateway = [](void* c, int32_t kind) { return coreServiceFindGateway(coreOf(c), kind) != nullptr ? 1 : 0; };
    h.sendToGateway = [](void* c, int32_t kind, int32_t mode, XServiceMessage* m) {
        CoreServiceGateway* g = coreServiceFindGateway(coreOf(c), kind);
        return g == nullptr ? -1 : csGatewaySend(g, 0, mode, m);
    };
    h.hasEventCentre = [](void* c) { return coreServiceGetEventDistributionCenter(coreOf(c)) != nullptr ? 1 : 0; };
    h.publishEvent = [](void* c, const int32_t key[3], XServiceMessage* m) {
        EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(coreOf(c));
        if (centre == nullptr || centre->handler == nullptr || key == nullptr) return -1;
        const EventKey source{key[0], key[1], key[2], 1, 3};
        return centre->handler(centre, nullptr, &source, m);
    };
    h.subscribeAll = [](void* c, int32_t id) {
        return edcSubscribeAll(coreServiceGetEventDistributionCenter(coreOf(c)), id);
    };
    h.removeSubscriber = [](void* c, int32_t id) {
        return edcRemoveSubscriber(coreServiceGetEventDistributionCenter(coreOf(c)), id);
    };
    // An agent that ended leaves every event subscription it held.
    h.broadcast = [](void* c, const AddressBlock* block) {
        return edcBroadcast(coreServiceGetEventDistributionCenter(coreOf(c)), block) < 0 ? -1 : 0;
    };
    h.addEventResource = [](void* c, int32_t protocol, int32_t eventClass) {
        if (protocol < 0 || protocol > 127 || eventClass < 0 || eventClass > 127) return -1;
        return edcAddEventResource(coreServiceGetEventDistributionCenter(coreOf(c)), static_cast<uint8_t>(protocol),
                                   static_cast<uint8_t>(eventClass));
    };
    h.subscribe = [](void* c, const int32_t key[5]) {
        if (key == nullptr || key[3] < 0 || key[3] > 127 || key[4] < 0 || key[4] > 127) return -1;
        const EventKey k{key[0], key[1], key[2], static_cast<uint8_t>(key[3]), static_cast<uint8_t>(key[4])};
        return edcSubscribe(coreServiceGetEventDistributionCenter(coreOf(c)), &k);
    };
    h.patientIds = [](void* c, int32_t* ids, int32_t room) {
        if (ids == nullptr || room < 0) return -1;
        int32_t n = 0;
        for (int32_t id : patientIdsOf(managerOf(coreOf(c))))
            if (n < room) ids[n++] = id;
        return n;
    };
    // The caller (the attach/detach action) holds the patient's lock, so the record stays.
    h.applySimulatorAttachment = [](void* c, int32_t id, int32_t attach, int32_t kind) {
        ORVACoreDataManager* cdm = managerOf(coreOf(c));
        PatientPhysiologyRecord* physiology = cdm == nullptr ? nullptr : cdmGetPatientPhysiology(cdm, id);
        return physiology == nullptr ? -1 : com_kelmo::model::applySimulatorAttachment(physiology, attach, kind);
    };
    h.stopPatient = [](void* c, int32_t id, const CSRequestHeader* header) {
        ORVACoreDataManager* cdm = managerOf(coreOf(c));
        return cdm == nullptr ? -1 : stopPatientLocked(cdm, id, header);
    };
    h.agentExists = [](void* c, int32_t address) {
        const int32_t type = address >> 24;
        if (type == 2 || type == 3) return findServiceAgentByAddress(coreOf(c), address) != nullptr ? 1 : 0;
        return 0;
    };
    h.relayToAgent = [](void* c, int32_t address, int32_t mode, XServiceMessage* m) {
        return cdmRelayToAgent(coreOf(c), address, mode, m);
    };
    h.dropServicePatient = [](void* c, int32_t type, int32_t id) {
        ORVACoreService* cs = coreOf(c);
        if (type == 22) {
            ORVAService* service = compServiceGetService(cs);
            return service == nullptr ? -2 : compServiceDetachPatientFromAgents(service, id);
        }
        ORVAService* service = cdgsFindService(coreServiceGetGeneralService(cs), type);
        if (service == nullptr) return -2;
        // The plugins' agents (core-service agents, application agents) drop their patient agents.
        return type == 2 || type == 3 ? cdmDropServicePatientAgents(service, type, id) : 0;
    };
    // The hardware simulators' adaptor, when one is linked (commands to a patient's simulator).
    h.pauseResumeSimulator = [](void* c, int32_t id, int32_t flag) {
        return withDAVOZLink(c, 0, [&](const CdmDAVOZLink& l) { return l.pauseResume != nullptr ? l.pauseResume(l.adaptor, id, flag) : 0; });
    };
    h.speedSimulator = [](void* c, int32_t id, float speed) {
        return withDAVOZLink(c, 0, [&](const CdmDAVOZLink& l) { return l.speed != nullptr ? l.speed(l.adaptor, id, speed) : 0; });
    };
    h.detachSimulator = [](void* c, int32_t id) {
        return withDAVOZLink(c, 0, [&](const CdmDAVOZLink& l) { return l.detach != nullptr ? l.detach(l.adaptor, id) : 0; });
    };
    h.detachIfZEPSimulator = [](void* c, int32_t id) {
        return withDAVOZLink(c, 0, [&](const CdmDAVOZLink& l) { return l.detachIfZEP != nullptr ? l.detachIfZEP(l.adaptor, id) : 0; });
    };
    h.detachIfZEPSimulatorTwin = [](void* c, int32_t id) {
        return withDAVOZLink(c, 0, [&](const CdmDAVOZLink& l) {
            return l.detachIfZEPTwin != nullptr ? l.detachIfZEPTwin(l.adaptor, id) : 0;
        });
    };
    h.dropGatewayPatients = [](void* c, int32_t id) {
        ORVACoreService* cs = coreOf(c);
        int result = 0;
        for (int32_t kind : {16, 17, 19}) {
            CoreServiceGateway* g = coreServiceFindGateway(cs, kind);
            if (g != nullptr) result |= csGatewayRemovePatientAgent(g, nullptr, id);
        }
        return result;
    };
    return h;
}

// ---- the application protocol's default passive patient -------------------------------------

ORVACoreDataManager* passiveManager(ORVACoreDataGeneralService* gs) {
    return gs == nullptr ? nullptr : managerOf(coreOf(gs->coreService));
}
int32_t passiveCreate(ORVACoreDataManager* cdm, const void* creationRecord) {
    // Only the passive form (no physiology record) is offered through this door.
    return creationRecord != nullptr ? INT_MAX : cdmCreatePatient(cdm, nullptr);
}

// ---- the application layer's neighbours --------------------------------------------------------

// Event subscriptions of the application commands: the fixed keys of the event centre.
// An event subscription is the client's, not a patient's: a client already held as a subscriber
// of the key that asks again (as it may for each patient it follows) is subscribed, and the
// request is done. The centre's adds say such a duplicate with -1; only a failure is refused.
int subscribeEvents(void* c, int32_t protocol, int32_t category, const AddressBlock* subscriber) {
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(coreOf(c));
    if (centre == nullptr || subscriber == nullptr) return -1;
    int result = -1;
    if (protocol == CS_EVENT_KEY_ANY_PROTOCOL && category == CS_EVENT_KEY_ANY_CATEGORY) {
        result = edcAddWildcardSubscriber(centre, subscriber);
    } else if (protocol == CS_EVENT_KEY_APPLICATION_PROTOCOL && category == CS_EVENT_KEY_APPLICATION_CATEGORY) {
        result = edcAddApplicationEventSubscriber(centre, subscriber);
    } else if (protocol == CS_EVENT_KEY_SCENARIO_PROTOCOL && category == CS_EVENT_KEY_SCENARIO_CATEGORY) {
        result = edcAddScenarioEventSubscriber(centre, subscriber);
    } else {
        return -1;
    }
    if (result == -1) {
        EventKey key{};
        edcInitEventKey(&key, static_cast<uint8_t>(protocol), static_cast<uint8_t>(category));
        if (edcHoldsSubscriber(centre, &key, subscriber)) result = 0;
    }
    return result;
}

// The general service's local (remote 0) or remote (1) patient list, each entry converted by the
// descriptor and appended to `out`, under that list's lock; 0 or -1.
int exportPatientList(void* c, int32_t remote, const PatientListDescriptor* descriptor, ORVAArray* out) {
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(coreOf(c));
    if (gs == nullptr || descriptor == nullptr || descriptor->convert == nullptr || out == nullptr ||
        out->insert == nullptr || descriptor->recordSize <= 0 || out->elementSize < descriptor->recordSize)
        return -1;
    ORVAInformationList* list = remote != 0 ? cdgsRemoteList(gs, 0) : cdgsLocalList(gs, 0);
    if (list == nullptr || list->entrySize != descriptor->entrySize) return -1;
    std::vector<uint8_t> record(static_cast<size_t>(out->elementSize));
    int result = 0;
    infoListLock(list);
    const int32_t count = infoListCount(list);
    for (int32_t i = 0; i < count && result == 0; ++i) {
        const void* entry = infoListGetAt(list, i);
        std::fill(record.begin(), record.end(), 0);
        if (entry == nullptr || descriptor->convert(entry, record.data()) != 0 || out->insert(out, -1, record.data()) != 0)
            result = -1;
    }
    infoListUnlock(list);
    return result;
}

// The general service's simulator entry, under the simulator list's lock: its state as the
// entry kind (17 in use). The hardware simulators' entries (bit 7) carry their reference as the
// id under a key of their own: they are found by id in the local list.
int findSimulator(void* c, int32_t simulatorRef, int32_t, int32_t* entryKind, char* name, int32_t* attachedTo) {
    ORVACoreService* cs = coreOf(c);
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    if (gs == nullptr || entryKind == nullptr) return -1;
    const int32_t csId = coreServiceGetId(cs);
    cdgsLockSimulatorList(gs, csId);
    const SimulatorInfoEntry* entry = nullptr;
    if ((simulatorRef & 0x80) != 0) {
        ORVAInformationList* l = cdgsLocalList(gs, 3);
        const int32_t n = infoListCount(l);
        for (int32_t i = 0; i < n && entry == nullptr; ++i) {
            const auto* e = static_cast<const SimulatorInfoEntry*>(infoListGetAt(l, i));
            if (e != nullptr && e->head.id == simulatorRef) entry = e;
        }
    } else {
        entry = findObjectRecordById2(gs, simulatorRef);
    }
    const int result = entry == nullptr ? -1 : 0;
    if (entry != nullptr) *entryKind = entry->status;
    if (entry != nullptr && attachedTo != nullptr) *attachedTo = entry->patientId;
    if (entry != nullptr && name != nullptr) {
        static_assert(sizeof entry->name >= CS_SIMULATOR_NAME_BYTES);
        std::memcpy(name, entry->name, CS_SIMULATOR_NAME_BYTES);
        name[CS_SIMULATOR_NAME_BYTES - 1] = '\0';
    }
    cdgsUnlockSimulatorList(gs, csId);
    return result;
}

int notifySimulator(void* c, int32_t patientId, int32_t simulatorRef, int32_t attach) {
    return withDAVOZLink(c, 0, [&](const CdmDAVOZLink& l) {
        if (attach != 0) return l.notifyAttached != nullptr ? l.notifyAttached(l.adaptor, patientId, simulatorRef) : -1;
        return l.notifyDetached != nullptr ? l.notifyDetached(l.adaptor, simulatorRef) : -1;
    });
}

// The actions' patient data agent of a requester: only the adaptor's agents (type 20) are found
// here; applications and engines bring their own per-call services.
void* findDAVOZPatientDataAgent(void* c, int32_t handle, int32_t patientId) {
    if ((static_cast<uint32_t>(handle) >> 24) != 20) return nullptr;
    return withDAVOZLink(c, static_cast<void*>(nullptr), [&](const CdmDAVOZLink& l) -> void* {
        return l.findPatientDataAgent != nullptr ? l.findPatientDataAgent(l.adaptor, handle, patientId) : nullptr;
    });
}

int davozPatientDataOperation(void*, void* agentPointer, int32_t operation, const void* input, void* output,
                              int32_t mode, float value) {
    auto* agent = static_cast<PatientDataServiceAgent*>(agentPointer);
    PatientDataController* pdc = getPatientDataServiceAgentController(agent);
    if (pdc == nullptr) return -1;
    auto* in = const_cast<ORVAArray*>(static_cast<const ORVAArray*>(input));
    // The changes are the agent's own: its address stands in the header.
    CSRequestHeader header{};
    const int32_t address = getPatientDataServiceAgentAddress(agent);
    initCSRequestHeader(&header, address, nullptr);
    switch (operation) {
    case CS_PDC_SUBSCRIBE_PUBLISHED:
        return pdcSubscribePublished(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
    case CS_PDC_SUBSCRIBE_CONTROLLED:
        return pdcSubscribeControlled(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
    case CS_PDC_UNSUBSCRIBE_PUBLISHED: return pdcUnsubscribePublished(pdc, agent->patientId, in);
    case CS_PDC_UNSUBSCRIBE_CONTROLLED: return pdcUnsubscribeControlled(pdc, agent->patientId, in);
    case CS_PDC_CONTROL: return pdcControlVariables(pdc, &header, agent->patientId, mode, in) < 0 ? -1 : 0;
    case CS_PDC_CONTROL_WITH_DURATION:
        return pdcControlVariablesWithDuration(pdc, &header, agent->patientId, mode, in) < 0 ? -1 : 0;
    case CS_PDC_CONTROL_LABOR:
        return pdcControlLabor(pdc, &header, agent->patientId, mode, static_cast<int32_t>(value));
    default: return -1;
    }
}

// The log engine's class-96 service requests of a requester (the DAVOZ adaptor's simulator
// agents): code 1 registers {reference, data block}, code 2 unregisters {reference}. The message
// is built as a log client writes it (log protocol 9, class 96, payload words in network order:
// the reference, the block's L and source code; further block bytes as given) and handed to the
// core service's log gateway with the requester's address. No log gateway, a bad block or a
// failed write: -1.
constexpr uint8_t kLogProtocolId = 9;
constexpr uint8_t kLogServiceClass = 96;
constexpr int32_t kLogDataBlockMin = 8;

void storeNetworkWord(uint8_t* p, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int logEngineSend(void* c, int32_t code, const void* data, int32_t reference, const CSRequestHeader* header) {
    ORVACoreService* cs = coreOf(c);
    if (cs == nullptr || header == nullptr || (code != 1 && code != 2) || (code == 1 && data == nullptr)) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    CoreServiceGateway* gateway = coreServiceGetLogGateway(cs);
    if (gateway == nullptr) return -1;
    int32_t l = 0;
    if (code == 1) {
        std::memcpy(&l, data, sizeof l);
        // The block holds at least L and the source code, and the whole message fits a buffer
        // with the protocol layers the agents and the gateway add.
        if (l < kLogDataBlockMin || static_cast<int64_t>(l) + 4 + 64 > PROTOCOL_MESSAGE_BUFFER_SIZE) {
            CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
            return -1;
        }
    }
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    storeNetworkWord(buffer.data(), reference);
    if (l > 0) {
        std::memcpy(buffer.data() + 4, data, static_cast<size_t>(l));
        int32_t source = 0;
        std::memcpy(&source, static_cast<const uint8_t*>(data) + 4, sizeof source);
        storeNetworkWord(buffer.data() + 4, l);
        storeNetworkWord(buffer.data() + 8, source);
    }
    ProtocolAgentNode log{};
    const ProtocolAgentDescriptor logDescriptor{kLogProtocolId, 1, 0, nullptr, 0};
    ProtocolAgentNode service{};
    const ProtocolAgentDescriptor serviceDescriptor{kLogServiceClass, 0, 2, nullptr, 0};
    if (protocolAgentInit(&log, &logDescriptor) != 0) return -1;
    // The class agent knows the two codes. This tree only wraps: its rows decode nothing.
    MessageEntry rows[2]{};
    rows[0].code = 1;
    rows[1].code = 2;
    rows[0].decoder = rows[1].decoder = [](MessageEntry*, ORVADataXBarMessage*, int) { return -1; };
    if (protocolAgentInit(&service, &serviceDescriptor) != 0 || protocolAgentAddMessage(&service, &rows[0]) != 0 ||
        protocolAgentAddMessage(&service, &rows[1]) != 0 || protocolAgentAddChild(&log, &service) != 0) {
        protocolAgentRelease(&service);
        protocolAgentRelease(&log);
        return -1;
    }
    ProtocolAgentNode* leaf = protocolAgentFindChild(&log, kLogServiceClass);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int wrapped = leaf == nullptr || leaf->wrap == nullptr
                            ? -1
                            : leaf->wrap(leaf, PROTOCOL_ID_NONE, static_cast<uint16_t>(code), buffer.data(), 4 + l,
                                         &capacity, 0);
    protocolAgentRelease(&log);
    if (wrapped == -1) return -1;
    XServiceMessage message{};
    message.message = {nullptr, buffer.data(), capacity};
    message.address = header->address;
    if (csGatewaySend(gateway, 0, 0, &message) < 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceJoinSource)
            << "Log engine: class 96 code " << code << " of " << com_kelmo::csHexId(static_cast<uint32_t>(header->address.word[0]))
            << " could not be sent";
        return -1;
    }
    return 0;
}

CSActionServices applicationServices(ORVACoreService* cs) {
    CSActionServices s{};
    s.context = cs;
    // The log engine's records reach the applications that subscribed to them. The generator
    // publishes them in host order except for its body (data block, stamp and key are written
    // in network order): the protocol headers are turned here.
    s.relayHeadersToNetwork = cdmRelayHeadersToNetwork;
    s.findServiceAgent = cdmRelayFindServiceAgent;
    s.relayToServiceAgent = cdmRelayToServiceAgent;
    s.subscribeEvents = subscribeEvents;
    s.exportPatientList = exportPatientList;
    s.generalServiceHasPatients = [](void* c) {
        ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(coreOf(c));
        return gs == nullptr ? 0 : generalServiceHasPatients(gs);
    };
    s.loadSystemDrugSet = [](void* c, int32_t id, const CSDrugSetKey* key) -> int32_t {
        CoreServiceJoin* join = joinOf(c);
        return join == nullptr ? INT_MAX : loadSystemDrugSet(&join->drugServices, nullptr, id, key);
    };
    s.listPatientDrugs = [](void* c, int32_t id, ORVAArray* out) {
        ORVADrugManager* manager = getDrugManager(coreOf(c));
        return manager == nullptr ? 0 : dmListPatientDrugs(manager, id, out);
    };
    s.findSimulator = findSimulator;
    s.notifySimulator = notifySimulator;
    // Chain step 282: the simulator's entry marked in use (17) or free (25) with the patient, the
    // physiology told, event 282 for hardware simulators (bit 7).
    s.simulatorAttachmentStep = [](void* c, const CdmChainRecord* record) {
        ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(coreOf(c));
        return gs == nullptr ? -1 : cdmRunGeneralServiceChainStep(gs, CHAIN_EVENT_SIMULATOR, record);
    };
    s.logEngineSend = logEngineSend;
    s.findPatientDataAgent = findDAVOZPatientDataAgent;
    s.patientDataOperation = davozPatientDataOperation;
    return s;
}

// The drug commands' services of the core service a handler's context is bound to.
const CSDrugCommandServices* resolveDrugServices(void* context) {
    ORVACoreService* cs = csAppProtoActionOwner(context);
    CoreServiceJoin* join = cs == nullptr ? nullptr : joinOf(cs);
    return join == nullptr || !join->applicationJoined ? nullptr : &join->drugServices;
}

int32_t openFromProfile(const CSDrugCommandServices* services, const CSRequestHeader* header, int32_t profileId) {
    return services == nullptr ? INT_MAX : openPatientFromProfile(services->actions, header, profileId);
}

}  // namespace

int cdmRelayToAgent(ORVACoreService* cs, int32_t address, int32_t, XServiceMessage* message) {
    return deliverToAgent(cs, address, message, false);
}

int64_t cdmRefusedDeliveries() { return g_refusedDeliveries.load(); }

int cdmRelayHeadersToNetwork(void*, CSRelayMessage* message) {
    if (message == nullptr || message->payload == nullptr || message->length <= 0) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    if (protocolAgentHeaderToNetwork(nullptr, message->payload, message->length, 0) != 0)
        return refuseDelivery("a relayed record of", static_cast<int32_t>(message->address.word[0]));
    return 0;
}

CSActionServices cdmApplicationActionServices(ORVACoreService* cs) { return applicationServices(cs); }

void* cdmRelayFindServiceAgent(void* context, int32_t address) {
    const int32_t type = address >> 24;
    if (context == nullptr || address < 0 || (type != 2 && type != 3)) return nullptr;
    return findServiceAgentByAddress(coreOf(context), address);
}

int cdmRelayToServiceAgent(void* context, void* agent, const uint8_t* buffer, int32_t length,
                           const AddressBlock* address) {
    if (context == nullptr || agent == nullptr || buffer == nullptr || length <= 0 || length > CS_EVENT_MESSAGE_MAX) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    // The agent found before may have ended since: it is found again by the address and held
    // for the send (its end waits for the hold before it frees the agent).
    CSServiceAgentHold hold;
    if (address != nullptr) {
        hold = holdServiceAgentByAddress(coreOf(context), selectXServiceAddressId(address, 1));
        if (!hold) return -1;
        agent = hold.get();
    }
    // The agent's send may change the message in place: each target gets its own copy.
    std::vector<uint8_t> copy(buffer, buffer + length);
    ORVADataXBarMessage out{nullptr, copy.data(), length};
    return csServiceAgentSend(static_cast<CSServiceAgent*>(agent), 1, 0, &out) > 0 ? 0 : -1;
}

CoreServiceNeighbours coreDataManagerNeighbours() {
    CoreServiceNeighbours n{};
    n.generalServiceCreate = generalServiceCreate;
    n.generalServiceDestroy = generalServiceDestroy;
    n.generalServiceStart = generalServiceStart;
    n.generalServiceSetName = generalServiceSetName;
    n.generalServiceSetXBarAddress = generalServiceSetXBarAddress;
    n.generalServiceGetId = generalServiceGetId;
    n.startComponents = startComponents;
    n.unregisterService = cdgsUnregisterService;
    n.findService = cdgsFindService;
    n.relayMessage = relayMessage;
    n.registerService = registerService;
    n.openServiceSession = cdgsOpenServiceSession;
    n.closeServiceSession = cdgsCloseServiceSession;
    n.registerComponent = registerComponent;
    n.findComponent = findComponent;
    n.queueAgentEvent = cdgsQueueAgentEvent;
    n.releaseCoreDataManager = releaseCoreDataManager;
    n.createRemotePatient = [](ORVACoreService* cs, int32_t id) {
        ORVACoreDataManager* cdm = managerOf(cs);
        return cdm != nullptr && cdmCreateRemotePatient(cdm, id) != INT_MAX ? 0 : -1;
    };
    // The stop of a mirrored patient (its owner stopped it or fell silent: the core-service plugin
    // removed the agent that carried it). Its patient agents end in the stop itself, before the
    // mirror's timers go (stopPatientLocked).
    n.stopPatient = [](ORVACoreService* cs, int32_t id) {
        ORVACoreDataManager* cdm = managerOf(cs);
        if (cdm == nullptr) return -1;
        CSRequestHeader header{};
        resetXServiceAddress(&header.address);
        const int result = stopPatientLocked(cdm, id, &header);
        // A mirror another stop ended first (its owner's stop was heard, or both services stop
        // together) has nothing left to stop: the session's end is clean.
        return result != 0 && cdmFindPatient(cdm, id) == nullptr ? 0 : result;
    };
    // The engines refuse work for a patient whose stop has begun or ended (a scenario opened as
    // the patient stops would have no patient to run on).
    n.patientEndState = [](ORVACoreService* cs, int32_t id) {
        ORVACoreDataManager* cdm = managerOf(cs);
        return cdm != nullptr ? static_cast<int>(cdmPatientEndState(cdm, id)) : 0;
    };
    n.dispatchFromEngine = dispatchFromEngine;
    // The agents' kinds of the plugins' services, their controllers, and the engine dispatch
    // (engine-protocol messages to the agents, the rest to the general service).
    cdmFillAgentNeighbours(&n);
    // The patient agents of the engines' gateway sessions and of the component service.
    cdmFillEngineAgentNeighbours(&n);
    // The hardware simulators' patient data agents, while the adaptor is linked.
    n.davozAgentController = [](ORVACoreService* cs, void* record, int32_t address) -> void* {
        return withDAVOZLink(cs, static_cast<void*>(nullptr), [&](const CdmDAVOZLink& l) -> void* {
            return l.agentController != nullptr ? l.agentController(l.adaptor, record, address) : nullptr;
        });
    };
    return n;
}

int coreServiceJoinApplicationLayer(ORVACoreService* cs, int32_t idBase) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr || join->applicationJoined) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    join->actionServices = applicationServices(cs);
    join->actions = CSActionCoreService{idBase, managerOf(cs), &join->actionServices};
    join->drugServices = CSDrugCommandServices{};
    join->drugServices.actions = &join->actions;
    join->drugServices.coreService = cs;
    join->drugServices.generalService = coreServiceGetGeneralService(cs);
    join->drugServices.scenarioGateway = csScenarioGatewayOf(cs);
    join->drugServices.openPatientFromProfile = openFromProfile;
    if (csappInit(cs, &join->actions) != 0) return -1;
    join->applicationJoined = true;
    return 0;
}

int coreServiceRegisterApplicationCommands(ORVACoreService* cs, ApplicationProtocolHandlers* handlers) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr || !join->applicationJoined || handlers == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    *handlers = ApplicationProtocolHandlers{};
    csAppProtoActionHandlers(handlers);
    if (registerDrugCommandHandlers(handlers, resolveDrugServices) != 0) return -1;
    return registerCSAppProtoActions(handlers);
}

int coreServiceLeaveApplicationLayer(ORVACoreService* cs) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr || !join->applicationJoined) return -1;
    unregisterCSAppProtoActions();
    const int result = csappRelease(cs);
    join->applicationJoined = false;
    return result;
}

int coreServiceJoinCoreDataManagerLayer(ORVACoreService* cs, const CoreServiceNeighbours* neighbours) {
    if (cs == nullptr || neighbours == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_joinsLock);
        if (g_joins.count(cs) != 0) return -1;
        auto join = std::make_unique<CoreServiceJoin>();
        join->cs = cs;
        g_joins.emplace(cs, std::move(join));
    }
    if (coreServiceSetNeighbours(cs, neighbours) != 0) {
        std::lock_guard<std::mutex> g(g_joinsLock);
        g_joins.erase(cs);
        return -1;
    }
    return 0;
}

int coreServiceInitCoreDataManager(ORVACoreService* cs, const CoreDataManagerInitRecord* record) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr || record == nullptr || record->coreService != cs) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    // One manager per core service: the join's patient-operation neighbours belong to it.
    if (coreServiceGetCoreDataManager(cs) != nullptr) return -1;
    ORVACoreDataManager* cdm = allocORVACoreDataManager();
    if (cdm == nullptr) return -1;
    CoreDataManagerInit init{};
    init.idBase = record->idBase;
    init.patientCapacity = record->patientCapacity;
    init.physiologyCapacity = record->physiologyCapacity;
    init.variableCapacity = record->indexCapacity;
    init.subscriptionCapacity = 0;
    init.coreService = cs;
    if (cdmInit(cdm, &init) != 0) {
        cdmDestroy(cdm);
        return -1;
    }
    // The operations publish through the general service's chain steps; the watcher's stop is
    // the patient operations' stop (installed by cdmSetPatientOpsServices, so it comes last).
    join->patientOps = CdmPatientOpsServices{};
    join->patientOps.context = cs;
    join->patientOps.generalService = coreServiceGetGeneralService(cs);
    // A stopped patient leaves the drug manager (looked up at the stop: the plugin registers
    // after the manager; a core service without one has nothing to forget).
    join->patientOps.forgetDrugPatient = [](void* c, int32_t id) {
        ORVADrugManager* manager = getDrugManager(coreOf(c));
        return manager == nullptr ? 0 : dmForgetPatient(manager, id);
    };
    if (cdmSetPatientOpsServices(cdm, &join->patientOps) != 0) {
        cdmDestroy(cdm);
        return -1;
    }
    // Mirrors of other core services' patients are fed by a core-service agent to their owner.
    CoreDataManagerServices services = cdm->services;
    services.context = cs;
    services.openRemotePatientAgent = cdmOpenRemotePatientAgent;
    if (cdmSetServices(cdm, &services) != 0 || coreServiceSetCoreDataManager(cs, cdm, true) != 0) {
        cdmDestroy(cdm);
        return -1;
    }
    join->actions.cdm = cdm;
    join->drugServices.generalService = coreServiceGetGeneralService(cs);
    ApplicationProtocolPatientServices passive{};
    passive.coreDataManager = passiveManager;
    passive.cdmCreatePatient = passiveCreate;
    passive.cdmSetPatientState = cdmSetPatientState;
    passive.chainPublishPatientAdded = chainPublishPatientAddedFrom;
    appProtoRegisterPatientServices(&passive);
    return 0;
}

ORVACoreDataManager* coreServiceCoreDataManager(ORVACoreService* cs) { return managerOf(cs); }

int coreServiceStartCoreDataManager(ORVACoreService* cs) {
    ORVACoreDataManager* cdm = managerOf(cs);
    if (cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    return cdmStartSessionWatcher(cdm);
}

int32_t coreServiceStopPatients(ORVACoreService* cs) {
    ORVACoreDataManager* cdm = managerOf(cs);
    if (cdm == nullptr) return -1;
    int32_t stopped = 0;
    CSRequestHeader header{};
    resetXServiceAddress(&header.address);
    for (int32_t id : patientIdsOf(cdm)) {
        // Our own patients stop; mirrors are only let go (their owner still runs them).
        bool gone = false;
        if (stopPatientLocked(cdm, id, &header, true, false, &gone) == 0) {
            ++stopped;
        } else if (gone) {
            // Two core services stopping together: a mirror's owner announced its patient's stop,
            // and the mirror went, between the list above and its turn here.
            com_kelmo::csClearFailureCause();
            CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceJoinSource)
                << "Patient " << com_kelmo::csHexId(id) << " had ended before the shutdown came to it";
        } else {
            const std::string cause = com_kelmo::csTakeFailureCause();
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceJoinSource)
                << "Patient " << com_kelmo::csHexId(id)
                << " did not stop cleanly: " << (cause.empty() ? "its stop failed and named no cause" : cause);
        }
    }
    return stopped;
}

int coreServiceStopNetworkParts(ORVACoreService* cs) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr) return -1;
    int result = 0;
    if (join->generalService != nullptr && join->generalService->built) result |= cdgsStop(join->generalService);
    // The application layer is gone from here on: the passive patient's services too.
    appProtoRegisterPatientServices(nullptr);
    std::lock_guard<std::recursive_mutex> g(join->lock);
    for (auto& [type, c] : join->components) {
        if (!c->built || c->descriptor.destroy == nullptr) continue;
        result |= c->descriptor.destroy(c->storage.get());
        c->built = false;
    }
    result |= compServiceReleaseService(cs);
    return result;
}

int coreServiceLeaveCoreDataManagerLayer(ORVACoreService* cs) {
    std::unique_ptr<CoreServiceJoin> join;
    {
        std::lock_guard<std::mutex> g(g_joinsLock);
        auto it = g_joins.find(cs);
        if (it == g_joins.end()) return -1;
        join = std::move(it->second);
        g_joins.erase(it);
    }
    delete join->generalService;
    return 0;
}

int cdmSetDAVOZLink(ORVACoreService* cs, const CdmDAVOZLink* link) {
    CoreServiceJoin* join = joinOf(cs);
    if (join == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceJoinSource);
        return -1;
    }
    std::unique_lock<std::mutex> g(join->davozLock);
    join->davoz = link != nullptr ? *link : CdmDAVOZLink{};
    // Calls made with the old link finish before the caller may release that adaptor.
    join->davozIdle.wait(g, [&] { return join->davozCalls == 0; });
    return 0;
}
