/*
 * Holds the gateways (by kind) and plug-ins (by id) of one core service, with its crossbar, core
 * data manager, DAVOZ adaptor, event distribution centre and general service, and takes them from
 * creation through start to release. The general service is reached through the function pointers
 * in cs->neighbours, so coreServiceSetNeighbours has to come before coreServiceInit. After the
 * init, both tables are read and changed under the recursive tableLock, which lets a function that
 * holds it call another that takes it. The ownership bits tell the release which parts to free and
 * which to merely forget. Events enter at coreServiceEventHandler, which offers an event to
 * subscribers under up to three keys.
 */
#include "ORVACoreService.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVADataXBar.h"

#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kCoreServiceSource = "ORVACoreService";

// Accepts 1 to 255 characters. The scan stops at 256 bytes, so a longer or unterminated name gives
// 256 and is refused without reading further.
bool nameOk(const char* name) {
    if (name == nullptr) return false;
    const size_t n = strnlen(name, 256);
    return n >= 1 && n <= 255;
}

// The range of gateway kinds, both ends included. A kind is also the top byte of an address (see
// coreServiceFindGatewayByAddress), and up to 62 it leaves the address's sign bit clear, so the
// address is never negative.
bool kindOk(int32_t kind) { return kind >= 16 && kind <= 62; }

// Delivers the event to one key: the event must be a resource and the key subscribed.
int deliver(ORVACoreService* cs, EventDistributionCenter* centre, const XServiceMessage* requestHeader,
            const EventKey& key, XServiceMessage* message) {
    auto subscribers = edcSubscribers(centre, &key);
    if (subscribers == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    // The relay gets the address from the message itself; the value comes from the request's
    // header, or is 0 for an event that no request caused.
    CSRequestHeader header{message->address, requestHeader != nullptr ? requestHeader->value : 0u};
    if (cs->neighbours.relayMessage == nullptr) return -1;
    return cs->neighbours.relayMessage(cs, &header, message, static_cast<int32_t>(subscribers->size()),
                                       subscribers->data(), nullptr);
}

}  // namespace

// Null when the memory cannot be had. The new object is usable after coreServiceSetNeighbours and
// then coreServiceInit.
ORVACoreService* coreServiceCreate() { return new (std::nothrow) ORVACoreService(); }

// Does not call coreServiceRelease: the caller does that first, while the neighbours' functions
// can still take the parts down.
void coreServiceDelete(ORVACoreService* cs) { delete cs; }

int coreServiceSetNeighbours(ORVACoreService* cs, const CoreServiceNeighbours* neighbours) {
    if (cs == nullptr || neighbours == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    // The table is copied, so the caller's record need not outlive the call. coreServiceInit
    // leaves it as it is.
    cs->neighbours = *neighbours;
    return 0;
}

// Resets the fields without releasing what they pointed to, so it is meant for a new core service
// or one that coreServiceRelease has emptied. The general service is created last because it is
// handed `cs`, which by then holds no stale parts.
int coreServiceInit(ORVACoreService* cs, const CoreServiceInitRecord* record) {
    if (cs == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    cs->simulationGateway = cs->scenarioGateway = cs->logGateway = nullptr;
    cs->coreDataManager = nullptr;
    cs->davozAdaptor = nullptr;
    cs->eventDistribution = nullptr;
    cs->dataXBar = nullptr;
    cs->ownership = 0;
    cs->gateways.clear();
    cs->plugins.clear();
    cs->generalService = nullptr;
    if (cs->neighbours.generalServiceCreate == nullptr) return -1;
    cs->generalService = cs->neighbours.generalServiceCreate(cs, record);
    return cs->generalService == nullptr ? -1 : 0;
}

int coreServiceSetName(ORVACoreService* cs, const char* name) {
    // At most 127 characters: strnlen gives 128 for anything longer. An empty name is passed on.
    if (cs == nullptr || name == nullptr || strnlen(name, 128) >= 128) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    if (cs->neighbours.generalServiceSetName == nullptr) return -1;
    return cs->neighbours.generalServiceSetName(cs->generalService, name);
}

// Starts the general service, then its components, then the plug-ins. A -1 from either of the
// first two ends the start at once, while a plug-in that fails does not keep the next from
// starting. Results are combined by OR, so a single -1 makes the whole result -1 whatever the
// others returned. Nothing already started is stopped here on failure; that is left to the caller.
int coreServiceStart(ORVACoreService* cs, void*) {
    if (cs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    cs->startFailure.clear();
    // The parts below keep their causes per thread (CSFailureCause.h); each failure is named here
    // with the part it belongs to.
    auto failed = [cs](const std::string& part) {
        // Taking the cause must come right after the part failed, on the same thread. Two failed
        // plug-ins read, for example, "plug-in 'a' did not start: <cause>; plug-in 'b' did not
        // start: no cause was given".
        const std::string cause = com_kelmo::csTakeFailureCause();
        if (!cs->startFailure.empty()) cs->startFailure += "; ";
        cs->startFailure += part + (cause.empty() ? ": no cause was given" : ": " + cause);
    };
    // Cleared before each part is started, so that a cause left over from earlier work on this
    // thread is not blamed on the part that fails next.
    com_kelmo::csClearFailureCause();
    int result = cs->neighbours.generalServiceStart == nullptr ? 0 : cs->neighbours.generalServiceStart(cs->generalService);
    if (result == -1) {
        failed("the general service did not start");
        return -1;
    }
    if (cs->neighbours.startComponents != nullptr) {
        com_kelmo::csClearFailureCause();
        const int components = cs->neighbours.startComponents(cs->generalService, cs->dataXBar);
        if (components == -1) {
            // The components' own start names each one that did not start.
            const std::string cause = com_kelmo::csTakeFailureCause();
            cs->startFailure = cause.empty() ? "a component of the general service did not start: no cause was given"
                                             : cause;
            return -1;
        }
        result |= components;
    }
    // The plug-ins start with the table locked: their start may look up gateways and plug-ins on
    // this thread, but must not wait for another thread that needs the table.
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    for (auto& [id, plugin] : cs->plugins) {
        // A plug-in without a start function, or one marked noStart, stays registered and counts
        // as no failure.
        if (plugin->start == nullptr || plugin->noStart == 1) continue;
        com_kelmo::csClearFailureCause();
        const int started = plugin->start(plugin.get(), nullptr);
        if (started < 0) failed(std::string("plug-in '") + plugin->name + "' did not start");
        result |= started;
    }
    // Results that are not -1 themselves can still combine to it, as -2 | 1 does; then no part has
    // been named above, and the caller would find an empty reason.
    if (result == -1 && cs->startFailure.empty()) cs->startFailure = "a part of the core service failed and named no cause";
    return result;
}

std::string coreServiceStartFailure(const ORVACoreService* cs) { return cs == nullptr ? std::string() : cs->startFailure; }

// Stops the gateways, then releases and frees them. One failure does not spare the rest: the
// results are combined and the loops go on. Called again, it finds an empty table and returns 0.
int coreServiceReleaseGateways(ORVACoreService* cs) {
    if (cs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    int result = 0;
    // The receive threads end before the table's lock is taken: a receive thread that is
    // dispatching an engine's message looks gateways up under that lock, so joining it with the
    // lock held would wait for ever. No gateway is added or freed while the service is released.
    std::vector<CoreServiceGateway*> gateways;
    {
        // Only the pointers are copied. The gateways live on the heap behind the table's entries,
        // so the pointers hold after the lock is let go, as long as no entry is erased.
        std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
        for (auto& [kind, gateway] : cs->gateways) gateways.push_back(gateway.get());
    }
    for (CoreServiceGateway* g : gateways) result |= csGatewayStop(g);
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    for (auto& [kind, gateway] : cs->gateways) result |= csGatewayRelease(gateway.get());
    cs->gateways.clear();
    // These pointed into the table just cleared, so they must go with it.
    cs->scenarioGateway = cs->simulationGateway = cs->logGateway = nullptr;
    return result;
}

// Takes the parts down in a fixed order and carries on past failures, returning the combined
// result. Parts whose ownership bit is not set belong to someone else: their pointer is dropped
// and they are not touched.
int coreServiceRelease(ORVACoreService* cs) {
    if (cs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    // Gateways go first: each one's receive thread is stopped and joined, and the patient
    // agents of its sessions (the core data manager's) are stopped and released while the
    // core data manager still exists.
    int result = coreServiceReleaseGateways(cs);
    if (cs->dataXBar != nullptr && (cs->ownership & CS_OWNS_DATAXBAR) != 0) {
        result |= releaseORVADataXBar(cs->dataXBar);
        deleteORVADataXBar(cs->dataXBar);
    }
    cs->dataXBar = nullptr;
    if (cs->coreDataManager != nullptr && (cs->ownership & CS_OWNS_COREDATAMANAGER) != 0) {
        // An owned part with no function to release it counts as a failure, since it cannot be
        // freed here.
        result |= cs->neighbours.releaseCoreDataManager != nullptr ? cs->neighbours.releaseCoreDataManager(cs->coreDataManager)
                                                                    : -1;
    }
    cs->coreDataManager = nullptr;
    if (cs->davozAdaptor != nullptr && (cs->ownership & CS_OWNS_DAVOZADAPTOR) != 0) {
        result |= cs->neighbours.releaseDAVOZAdaptor != nullptr ? cs->neighbours.releaseDAVOZAdaptor(cs->davozAdaptor) : -1;
    }
    cs->davozAdaptor = nullptr;
    // coreServiceInitEventDistribution sets this bit together with the pointer, even when the
    // centre's init then fails, so a half-made centre is freed here too.
    if (cs->eventDistribution != nullptr && (cs->ownership & CS_OWNS_EVENTDISTRIBUTION) != 0) {
        result |= edcRelease(cs->eventDistribution);
        edcDelete(cs->eventDistribution);
        cs->eventDistribution = nullptr;
    }
    cs->ownership = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
        // Each plug-in is destroyed before the table is cleared, as the clear frees the very
        // record that its destroy function is handed.
        for (auto& [id, plugin] : cs->plugins) {
            if (plugin->destroy != nullptr) result |= plugin->destroy(plugin.get(), nullptr);
        }
        cs->plugins.clear();
    }
    // Last, because the steps above may still need it: the gateways' services, for one, were made
    // with this core service.
    if (cs->generalService != nullptr && cs->neighbours.generalServiceDestroy != nullptr) {
        result |= cs->neighbours.generalServiceDestroy(cs->generalService);
    }
    cs->generalService = nullptr;
    return result;
}

// Attaches an existing crossbar. One already attached is not replaced: the call returns -1 and
// takes no ownership, so the caller still has to dispose of its own.
int coreServiceSetDataXBar(ORVACoreService* cs, ORVADataXBarContext* crossbar, bool owned) {
    if (cs == nullptr || crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    if (cs->dataXBar != nullptr) return -1;
    cs->dataXBar = crossbar;
    if (owned) cs->ownership |= CS_OWNS_DATAXBAR;
    return 0;
}

int coreServiceInitDataXBar(ORVACoreService* cs, const ORVADataXBarInitArgs* args) {
    if (cs == nullptr || args == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    if (cs->dataXBar != nullptr) return -1;
    ORVADataXBarContext* crossbar = newORVADataXBar();
    if (crossbar == nullptr) return -1;
    // Attached and marked as owned before the init, so that a crossbar whose init fails is still
    // freed by coreServiceRelease. Until then a second call returns -1.
    cs->dataXBar = crossbar;
    cs->ownership |= CS_OWNS_DATAXBAR;
    if (initORVADataXBar(crossbar, args) != 0) return -1;
    // The general service learns the node address only now, because the crossbar has been
    // initialised by this point. Without a neighbour that takes the address, the crossbar alone is
    // enough for success.
    if (cs->neighbours.generalServiceSetXBarAddress == nullptr) return 0;
    return cs->neighbours.generalServiceSetXBarAddress(cs->generalService, getORVADataXBarNodeAddress(crossbar));
}

namespace {
// Sets a part once: a field already filled is left alone and -1 returned. `flag` is recorded only
// for an owned part, so coreServiceRelease leaves a borrowed one to its owner.
int setPart(ORVACoreService* cs, void** field, void* part, bool owned, uint32_t flag) {
    if (cs == nullptr || part == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    if (*field != nullptr) return -1;
    *field = part;
    if (owned) cs->ownership |= flag;
    return 0;
}
}  // namespace

int coreServiceSetCoreDataManager(ORVACoreService* cs, void* coreDataManager, bool owned) {
    // Null is checked here as well as in setPart, because the address of the field is formed from
    // `cs` before setPart runs.
    return cs == nullptr ? -1 : setPart(cs, &cs->coreDataManager, coreDataManager, owned, CS_OWNS_COREDATAMANAGER);
}

int coreServiceSetDAVOZAdaptor(ORVACoreService* cs, void* adaptor, bool owned) {
    return cs == nullptr ? -1 : setPart(cs, &cs->davozAdaptor, adaptor, owned, CS_OWNS_DAVOZADAPTOR);
}

void* coreServiceGetDAVOZAdaptor(ORVACoreService* cs) { return cs == nullptr ? nullptr : cs->davozAdaptor; }

// Null `args` means the default: coreServiceEventHandler with this core service as its context. A
// caller's own record must name a handler.
int coreServiceInitEventDistribution(ORVACoreService* cs, const EventDistributionInitRecord* args) {
    if (cs == nullptr || (args != nullptr && args->handler == nullptr)) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    if (cs->eventDistribution != nullptr) return -1;
    EventDistributionInitRecord init = args != nullptr ? *args : EventDistributionInitRecord{0, 0, coreServiceEventHandler, cs};
    EventDistributionCenter* centre = edcCreate();
    if (centre == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    // Stored before its init, so that the release finds and frees it if a step below fails. A
    // second call is then refused, even after a failure.
    cs->eventDistribution = centre;
    cs->ownership |= CS_OWNS_EVENTDISTRIBUTION;
    if (edcInit(centre, &init) != 0) return -1;
    ProtocolAgentDescriptor top{127, 2, -1, centre, 0};
    int result = protocolAgentInit(&centre->topAgent, &top);
    // The events become resources before keys are subscribed, as a delivery needs both. Every step
    // from here runs even if an earlier one failed, and the combined result tells. Protocol 17,
    // category 3 gets a resource but no subscription of its own here.
    result |= edcAddEventResource(centre, 1, 3);
    result |= edcAddEventResource(centre, 17, 3);
    result |= edcAddEventResource(centre, 127, 127);
    EventKey key{};
    result |= edcSubscribe(centre, edcInitWildcardKey(&key));
    result |= edcSubscribe(centre, edcInitEventKey(&key, 1, 3));
    return result;
}

// Registers a copy of the descriptor under a free id and then runs its init, returning what that
// returns. The plug-in stays in the table whatever its init returns.
int coreServiceAddPlugin(ORVACoreService* cs, const CoreServicePluginDescriptor* descriptor, void* data) {
    if (cs == nullptr || descriptor == nullptr || !nameOk(descriptor->name) || descriptor->create == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    CoreServicePluginDescriptor* record = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
        // The check and the insertion share one lock, so two threads cannot both add the same
        // name. The look-up takes the lock again, which the recursive mutex allows.
        if (coreServiceGetPluginByName(cs, descriptor->name) != nullptr) return -1;
        if (static_cast<int32_t>(cs->plugins.size()) >= CS_MAX_PLUGINS) return -1;
        // The lowest free id: with 0, 1 and 3 taken, the loop stops at 2. The table's limit was
        // checked above, so the search is short.
        int32_t id = 0;
        while (cs->plugins.count(id) != 0) ++id;
        auto copy = std::make_unique<CoreServicePluginDescriptor>(*descriptor);
        copy->name[255] = '\0';
        // An instance brought by the caller is kept. If create gives none, the copy is dropped on
        // return and the table is unchanged.
        if (copy->instance == nullptr) {
            copy->instance = copy->create();
            if (copy->instance == nullptr) return -1;
        }
        // Taken before the move below, which empties `copy`; the record itself does not move.
        record = copy.get();
        cs->plugins.emplace(id, std::move(copy));
    }
    // Run after the lock is let go, so an init that takes long or waits for another thread does
    // not hold up the table.
    return record->init != nullptr ? record->init(record, data) : 0;
}

CoreServicePluginDescriptor* coreServiceGetPluginByName(ORVACoreService* cs, const char* name) {
    if (cs == nullptr || !nameOk(name)) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    for (auto& [id, plugin] : cs->plugins) {
        if (std::strcmp(plugin->name, name) == 0) return plugin.get();
    }
    return nullptr;
}

// 127 stands for no type here and is never matched. If several plug-ins share a type, the first
// one met is returned.
CoreServicePluginDescriptor* coreServiceGetPluginByType(ORVACoreService* cs, uint8_t type) {
    if (cs == nullptr || type == 127) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    for (auto& [id, plugin] : cs->plugins) {
        if (plugin->type == type) return plugin.get();
    }
    return nullptr;
}

int32_t coreServiceForEachPluginType(ORVACoreService* cs, ORVAArray* array) {
    if (cs == nullptr || array == nullptr || array->insert == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    int32_t n = 0;
    for (auto& [id, plugin] : cs->plugins) {
        // Counts what the array took: a refused insertion is skipped and the loop goes on, so the
        // count may be below the number of typed plug-ins.
        if (plugin->type != 127 && array->insert(array, -1, &plugin->type) == 0) ++n;
    }
    return n;
}

// Reserves the entry of a kind with a gateway that is not yet initialised; null when the kind is
// taken or the table is full. A caller that must not let others see it unfinished holds tableLock
// from before this call until it is filled, as coreServiceAddGateway does.
CoreServiceGateway* coreServiceAllocGateway(ORVACoreService* cs, int32_t kind) {
    if (cs == nullptr || !kindOk(kind)) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    if (cs->gateways.count(kind) != 0 || static_cast<int32_t>(cs->gateways.size()) >= CS_MAX_GATEWAYS) return nullptr;
    auto gateway = std::make_unique<CoreServiceGateway>();
    CoreServiceGateway* g = gateway.get();
    cs->gateways.emplace(kind, std::move(gateway));
    return g;
}

// Drops the entry and destroys the gateway without stopping or releasing it, so a started gateway
// has to be stopped and released first. The shortcuts that point to it are cleared before the
// erase, or they would be left dangling.
int coreServiceFreeGateway(ORVACoreService* cs, int32_t kind) {
    if (cs == nullptr || !kindOk(kind)) return -1;
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    auto it = cs->gateways.find(kind);
    if (it == cs->gateways.end()) return -1;
    CoreServiceGateway* g = it->second.get();
    if (cs->scenarioGateway == g) cs->scenarioGateway = nullptr;
    if (cs->simulationGateway == g) cs->simulationGateway = nullptr;
    if (cs->logGateway == g) cs->logGateway = nullptr;
    cs->gateways.erase(it);
    return 0;
}

// The lock covers the look-up, not the use: the pointer is good for as long as the gateway stays
// in the table.
CoreServiceGateway* coreServiceFindGateway(ORVACoreService* cs, int32_t kind) {
    if (cs == nullptr || !kindOk(kind)) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    auto it = cs->gateways.find(kind);
    return it == cs->gateways.end() ? nullptr : it->second.get();
}

CoreServiceGateway* coreServiceFindGatewayByAddress(ORVACoreService* cs, int32_t address) {
    if (address < 0) return nullptr;
    // The kind is in bits 24 and up, the lower 24 bits are ignored: 0x11000003 gives 17. A kind
    // outside 16 to 62 finds nothing.
    return coreServiceFindGateway(cs, address >> 24);
}

void coreServiceTellAgentEnded(ORVACoreService* cs, int32_t address) {
    if (cs == nullptr || address < 0) return;
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    // The address does not say which gateways dealt with the agent, so each one is told.
    for (auto& [kind, g] : cs->gateways) csGatewayTellAgentEnded(g.get(), address);
}

CoreServiceGateway* coreServiceFindGatewayByProtocol(ORVACoreService* cs, uint8_t protocol) {
    if (cs == nullptr || protocol == 127) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    for (auto& [kind, g] : cs->gateways) {
        if (g->protocolId == protocol) return g.get();
    }
    return nullptr;
}

int32_t coreServiceForEachGateway(ORVACoreService* cs, ORVAArray* array) {
    if (cs == nullptr || array == nullptr || array->insert == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    int32_t n = 0;
    for (auto& [kind, g] : cs->gateways) {
        CoreServiceGateway* p = g.get();
        // The element inserted is the pointer itself, read from a local that is gone after this
        // round, so the array has to copy it during the call.
        if (array->insert(array, -1, &p) == 0) ++n;
    }
    return n;
}

int32_t coreServiceForEachGatewayProtocol(ORVACoreService* cs, ORVAArray* array) {
    if (cs == nullptr || array == nullptr || array->insert == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
    int32_t n = 0;
    for (auto& [kind, g] : cs->gateways) {
        if (g->protocolId != 127 && array->insert(array, -1, &g->protocolId) == 0) ++n;
    }
    return n;
}

// Registers a component's gateway and brings it up: entry and init under the lock, then channel,
// protocols, service and start without it. Returns the registration id, or -1 with the entry
// removed again. The check for an existing kind here is an early refusal; coreServiceAllocGateway
// repeats it under the lock, in case another thread added the kind in between.
int32_t coreServiceAddGateway(ORVACoreService* cs, const ComponentGatewayRecord* record) {
    if (cs == nullptr || record == nullptr || coreServiceFindGateway(cs, record->kind) != nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    CoreServiceGateway* g = nullptr;
    {
        // Readers (an application's connect among them) look at the table under its lock, from
        // the moment the UI port listens: the gateway is filled before they can see it.
        std::lock_guard<std::recursive_mutex> guard(cs->tableLock);
        g = coreServiceAllocGateway(cs, record->kind);
        if (g == nullptr) {
            CS_ARGCHECK_TRACE(kCoreServiceSource);
            return -1;
        }
        if (csGatewayInit(g, 0, record, cs) != 0) {
            // Removed under the same lock that added it, so no reader meets a gateway whose init
            // failed.
            coreServiceFreeGateway(cs, record->kind);
            return -1;
        }
    }
    // Shortcuts for the kinds that have a getter of their own. If a later step fails,
    // coreServiceFreeGateway takes them back.
    if (record->kind == 16) cs->scenarioGateway = g;
    if (record->kind == 17) cs->simulationGateway = g;
    if (record->kind == 19) cs->logGateway = g;
    csGatewaySetPhyChannel(g, record->phy);
    int result = 0;
    // A record without a list adds no protocols here, and null entries are passed over. One
    // protocol that cannot be added fails the registration, since the service below is created
    // only when the result is 0.
    if (record->acceptedProtocols != nullptr && record->acceptedProtocols->get != nullptr) {
        for (int32_t i = 0; i < record->acceptedProtocols->count; ++i) {
            auto* id = static_cast<uint8_t*>(record->acceptedProtocols->get(record->acceptedProtocols, i));
            if (id != nullptr) result |= csGatewayAddProtocol(g, *id);
        }
    }
    // Kept apart from the start's result: when the start fails, the service exists and must be
    // unregistered below; when its creation failed, there is nothing to unregister.
    const bool created = result == 0 && csGatewayCreateService(g, cs) == 0;
    if (created && csGatewayStart(g, nullptr) == 0) {
        // The gateway runs; its events and (for the simulation engine) this core service's own
        // simulator are announced. A failure here is named but does not undo the registration.
        if (cs->neighbours.addComponentSimulator == nullptr ||
            cs->neighbours.addComponentSimulator(cs->generalService, record) < 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceSource)
                << "Gateway " << record->kind << ": its events or its simulator could not be registered";
        }
        return csGatewayGetRegistrationId(g);
    }
    if (created) csGatewayUnregisterService(g);
    // The record's channel is taken off before the release, so that the release works on a gateway
    // without it. The entry goes last, because freeing it destroys `g`.
    csGatewaySetPhyChannel(g, nullptr);
    csGatewayRelease(g);
    coreServiceFreeGateway(cs, record->kind);
    return -1;
}

// This and the next two return the shortcuts set by coreServiceAddGateway for kinds 16, 17 and 19;
// null while no such gateway is registered.
CoreServiceGateway* coreServiceGetScenarioGateway(ORVACoreService* cs) { return cs == nullptr ? nullptr : cs->scenarioGateway; }
CoreServiceGateway* coreServiceGetSimulationGateway(ORVACoreService* cs) { return cs == nullptr ? nullptr : cs->simulationGateway; }
CoreServiceGateway* coreServiceGetLogGateway(ORVACoreService* cs) { return cs == nullptr ? nullptr : cs->logGateway; }
ORVADataXBarContext* coreServiceGetDataXBar(ORVACoreService* cs) { return cs == nullptr ? nullptr : cs->dataXBar; }
void* coreServiceGetCoreDataManager(ORVACoreService* cs) { return cs == nullptr ? nullptr : cs->coreDataManager; }
EventDistributionCenter* coreServiceGetEventDistributionCenter(ORVACoreService* cs) {
    return cs == nullptr ? nullptr : cs->eventDistribution;
}
ORVACoreDataGeneralService* coreServiceGetGeneralService(ORVACoreService* cs) {
    return cs == nullptr ? nullptr : cs->generalService;
}
// -1 when the id cannot be asked for. csServiceAgentInit stores the result in each agent it sets
// up.
int32_t coreServiceGetId(ORVACoreService* cs) {
    if (cs == nullptr || cs->neighbours.generalServiceGetId == nullptr) return -1;
    return cs->neighbours.generalServiceGetId(cs->generalService);
}

int32_t coreServiceRequestPeerObject(ORVACoreService* cs, int32_t serviceType, const ORVASessionContext* context,
                                     const ORVASessionRequest* request) {
    if (cs == nullptr || serviceType < 0 || context == nullptr || request == nullptr ||
        cs->neighbours.openServiceSession == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    return cs->neighbours.openServiceSession(cs->generalService, serviceType, context, request);
}

int coreServiceReleasePeerObject(ORVACoreService* cs, int32_t handle, const ORVASessionContext* context,
                                 const ORVASessionRequest* request) {
    if (cs == nullptr || handle < 0 || context == nullptr || request == nullptr ||
        cs->neighbours.closeServiceSession == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    return cs->neighbours.closeServiceSession(cs->generalService, handle, context, request);
}

// Offers one event under up to three keys, from the widest to the narrowest: the wildcard, its
// protocol and category from any source, and its exact source. Bytes {1, 3, ...} from one agent go
// to the wildcard's subscribers, then to those of 1/3, then to those of that agent's 1/3. The
// message is handed back as it came.
int coreServiceEventHandler(EventDistributionCenter* centre, const XServiceMessage* requestHeader,
                            const EventKey* source, XServiceMessage* message) {
    if (centre == nullptr || centre->context == nullptr || source == nullptr || message == nullptr ||
        message->message.data == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    const int32_t length = message->message.length;
    // The first two bytes are the protocol and category that make up the key, so a shorter message
    // names no event.
    if (length < 2 || length > CS_EVENT_MESSAGE_MAX) {
        CS_ARGCHECK_TRACE(kCoreServiceSource);
        return -1;
    }
    auto* cs = static_cast<ORVACoreService*>(centre->context);
    uint8_t* data = message->message.data;
    // A delivery may change the message's bytes and length in place, so without this copy the next
    // key's subscribers would get what the previous relay left behind.
    const std::vector<uint8_t> saved(data, data + length);
    auto restore = [&] {
        std::memcpy(data, saved.data(), saved.size());
        message->message.length = length;
    };
    const EventKey key{source->service, source->agent, source->ref, data[0], data[1]};
    // An event whose key already is the wildcard skips this, or the last delivery would send it to
    // the same subscribers twice. The any-source check below has the same reason.
    if (!edcIsWildcardKey(&key)) {
        EventKey wildcard{};
        deliver(cs, centre, requestHeader, *edcInitWildcardKey(&wildcard), message);
        restore();
    }
    if (!edcIsAnySourceKey(&key)) {
        EventKey any{};
        deliver(cs, centre, requestHeader, *edcInitEventKey(&any, key.protocol, key.category), message);
        restore();
    }
    // Only this delivery decides the result; the two wider ones are extra, and having no
    // subscriber there is no failure. With none for the exact key, the result is -1 even if the
    // wider keys were served.
    const int result = deliver(cs, centre, requestHeader, key, message);
    restore();
    return result;
}
