#include "ORVACoreServiceDAVOZAdaptor.h"

#include "CSLog.h"
#include "ORVACSAppProtoActionInternal.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVADataXBar.h"
#include "ORVAPeerInformation.h"
#include "ORVATime.h"
#include "Platform.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const char* const kCoreServiceDAVOZAdaptorSource = "DAVOZAdaptor\\ORVACoreServiceDAVOZAdaptor";

int threeWay(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Discovered processes are keyed by (address, port); word 0, the time to live, is not compared.
int compareDiscovered(const void* a, const void* b) {
    CSHASimulatorConnectionInfoEntry x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (int c = threeWay(x.address, y.address)) return c;
    return threeWay(x.port, y.port);
}

int compareInterfaces(const void* a, const void* b) {
    CSHADiscoveryInterfaceEntry x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return threeWay(x.address, y.address);
}

// Fills a discovered entry from a heard host: name, address and port, and the kind derived from
// the name. A refreshed entry keeps its reference; a new one starts without.
int importHost(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<CSHASimulatorConnectionInfoEntry*>(entry);
    DAVOZHostEntry host;
    std::memcpy(&host, record, sizeof host);
    const bool fresh = e->address != host.address || e->port != host.port || e->name[0] == '\0';
    std::memcpy(e->name, host.name, sizeof e->name);
    e->name[sizeof e->name - 1] = '\0';
    e->address = host.address;
    e->port = host.port;
    e->simulatorKind = cshaSimulatorKind(e->name);
    if (fresh) {
        e->role = 0;
        e->simulatorReference = CSHA_NO_REFERENCE;
    }
    return 0;
}

int importInterface(ORVAInformationList*, void* entry, const void* record) {
    std::memcpy(entry, record, sizeof(CSHADiscoveryInterfaceEntry));
    return 0;
}

ORVACoreDataGeneralService* generalServiceOf(CSHAHIDEPAdaptor* adaptor) {
    return adaptor->coreService != nullptr ? coreServiceGetGeneralService(adaptor->coreService) : nullptr;
}

int32_t coreServiceIdPart(CSHAHIDEPAdaptor* adaptor) {
    const int32_t id = coreServiceGetId(adaptor->coreService);
    return id == -1 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u);
}

std::string dotted(uint32_t address) {
    char text[16];
    haiFormatAddress(address, text);
    return text;
}

int findSimulatorById(ORVACoreDataGeneralService* gs, int32_t reference, SimulatorInfoEntry* out) {
    ORVAInformationList* list = cdgsLocalList(gs, CDGS_INFO_SIMULATORS);
    if (list == nullptr) return -1;
    int found = -1;
    infoListLock(list);
    const int32_t count = infoListCount(list);
    for (int32_t i = 0; i < count && found == -1; ++i) {
        auto* entry = static_cast<const SimulatorInfoEntry*>(infoListGetAt(list, i));
        if (entry != nullptr && entry->head.id == reference) {
            *out = *entry;
            found = 0;
        }
    }
    infoListUnlock(list);
    return found;
}

void logAddress(const CSHASimulatorConnectionInfoEntry* entry) {
    CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource) << "[" << entry->name << "][" << entry->simulatorReference << "] "
                                          << dotted(entry->address) << ": " << entry->port;
}

// Under the simulator list's lock: removes the local row that carries this reference (whatever
// its state). 0 when one was removed, -1 when none carries it.
int removeRowOfReference(ORVACoreDataGeneralService* gs, int32_t reference) {
    SimulatorInfoEntry row{};
    if (!cshaIsValidSimulatorReference(reference) || findSimulatorById(gs, reference, &row) != 0) return -1;
    return cdgsRemoveSimulator(gs, &row) == -1 ? -1 : 0;
}

// Under the simulator list's lock: removes the rows named `name` that stand for the simulator at
// (address, port) or for no simulator at all (their reference no longer held). A row of the same
// name that another live simulator holds is a different mannequin and stays.
void removeStaleRowsNamed(CSHAHIDEPAdaptor* adaptor, ORVACoreDataGeneralService* gs, const char* name, uint32_t address,
                          uint16_t port, int32_t keep) {
    ORVAInformationList* list = cdgsLocalList(gs, CDGS_INFO_SIMULATORS);
    if (list == nullptr) return;
    std::vector<SimulatorInfoEntry> stale;
    infoListLock(list);
    const int32_t count = infoListCount(list);
    for (int32_t i = 0; i < count; ++i) {
        auto* entry = static_cast<const SimulatorInfoEntry*>(infoListGetAt(list, i));
        if (entry == nullptr || entry->head.id == keep || std::strncmp(entry->name, name, sizeof entry->name) != 0 ||
            !cshaIsValidSimulatorReference(entry->head.id))
            continue;
        CSHAReferenceSlot slot{};
        const bool held = cshaGetSimulatorReferenceSlot(adaptor, entry->head.id, &slot) == 0;
        if (!held || (slot.address == address && slot.port == port)) stale.push_back(*entry);
    }
    infoListUnlock(list);
    for (const SimulatorInfoEntry& row : stale) cdgsRemoveSimulator(gs, &row);
}

// Gives the discovered entry a reference and lists it in the core data manager. Without a free
// reference the simulator is not listed here: the listener cycle tries again for it while it is
// heard, frees one for it from an address holding more than its share, and says only of a host
// that stays unlisted that no reference is left (once until a reference is free again).
int listDiscoveredSimulator(CSHAHIDEPAdaptor* adaptor, ORVACoreDataGeneralService* gs,
                            CSHASimulatorConnectionInfoEntry* entry) {
    entry->simulatorReference = cshaNewSimulatorReference(adaptor, entry->simulatorKind, entry->address, entry->port);
    if (entry->simulatorReference == CSHA_NO_REFERENCE) return 0;
    const int32_t csId = coreServiceGetId(adaptor->coreService);
    cdgsLockSimulatorList(gs, csId);
    // A row of the same name is replaced only when it stands for this simulator or for none.
    removeStaleRowsNamed(adaptor, gs, entry->name, entry->address, entry->port, entry->simulatorReference);
    SimulatorInfoEntry added{};
    added.head = InfoEntryHead{0, static_cast<int32_t>(static_cast<uint32_t>(entry->simulatorReference) & 0xFFFF0000u),
                               csId, entry->simulatorReference};
    std::memcpy(added.name, entry->name, sizeof added.name);
    added.status = CSHA_SIMULATOR_DISCOVERED;
    added.patientId = CSHA_NO_PATIENT;
    added.value = -1.0f;
    const int result = cdgsAddSimulator(gs, &added);
    cdgsUnlockSimulatorList(gs, csId);
    CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource) << "Add DAVOZ Simulator (" << entry->simulatorReference << ") ";
    logAddress(entry);
    return result;
}

// A simulator heard for the first time: a reference, and its entry in the core data manager's
// list of local simulators.
int onDiscoveredAdded(CSHAHIDEPAdaptor* adaptor, CSHASimulatorConnectionInfoEntry* entry) {
    ORVACoreDataGeneralService* gs = generalServiceOf(adaptor);
    if (gs == nullptr) return -1;
    entry->simulatorKind = cshaSimulatorKind(entry->name);
    // Heard again while it is still connected (its announcements paused for longer than the
    // ageing): it keeps the reference it was attached under, and its entry (attached) stays.
    int32_t connected = CSHA_NO_REFERENCE;
    if (cshaFindConnectedSimulatorReference(adaptor, entry->address, entry->port, &connected) == 0 &&
        cshaIsValidSimulatorReference(connected)) {
        entry->simulatorReference = connected;
        CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource) << "DAVOZ Simulator (" << connected << ") heard again while connected";
        logAddress(entry);
        return 0;
    }
    const int result = listDiscoveredSimulator(adaptor, gs, entry);
    if (entry->simulatorReference != CSHA_NO_REFERENCE) adaptor->referencesExhaustedSaid = 0;  // one was free
    return result;
}

// A simulator no longer heard: its row in the core data manager goes (a detached one too: a row
// must never outlive its reference, which would name the next simulator given the slot), and its
// reference is given back.
int onDiscoveredRemoved(CSHAHIDEPAdaptor* adaptor, const CSHASimulatorConnectionInfoEntry* entry) {
    ORVACoreDataGeneralService* gs = generalServiceOf(adaptor);
    if (gs == nullptr) return -1;
    if (entry->simulatorReference == CSHA_NO_REFERENCE) return 0;  // never listed
    // Still connected: its reference and its entry stay until it is disconnected, and the
    // disconnect removes them (it looks for the simulator in this list under the list's lock).
    if (cshaFindSimulatorServiceAgent(adaptor, entry->address, entry->port) != nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceDAVOZAdaptorSource)
            << "Simulator (" << entry->simulatorReference << ") is off ID list , but it is connected";
        logAddress(entry);
        return 0;
    }
    const int32_t csId = coreServiceGetId(adaptor->coreService);
    cdgsLockSimulatorList(gs, csId);
    removeRowOfReference(gs, entry->simulatorReference);
    cdgsUnlockSimulatorList(gs, csId);
    cshaReleaseSimulatorReference(adaptor, entry->simulatorReference);
    CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource) << "Remove Simulator (" << entry->simulatorReference << ") ";
    logAddress(entry);
    return 0;
}

// Heard again: a simulator the user detached becomes free for attaching.
int onDiscoveredUpdated(CSHAHIDEPAdaptor* adaptor, const CSHASimulatorConnectionInfoEntry* stored) {
    ORVACoreDataGeneralService* gs = generalServiceOf(adaptor);
    if (gs == nullptr) return -1;
    const int32_t csId = coreServiceGetId(adaptor->coreService);
    int result = 0;
    cdgsLockSimulatorList(gs, csId);
    SimulatorInfoEntry current{};
    if (findSimulatorById(gs, stored->simulatorReference, &current) == 0 && current.status == CSHA_SIMULATOR_DETACHED) {
        current.status = CSHA_SIMULATOR_DISCOVERED;
        current.patientId = CSHA_NO_PATIENT;
        result = cdgsUpdateSimulator(gs, &current);
    }
    cdgsUnlockSimulatorList(gs, csId);
    return result;
}

int cshaDiscoveredProcessAction(ORVAInformationList* list, int32_t action, void* pointer) {
    auto* adaptor = list != nullptr ? static_cast<CSHAHIDEPAdaptor*>(list->userValue) : nullptr;
    if (adaptor == nullptr || adaptor->coreService == nullptr || pointer == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    switch (action) {
    case INFOLIST_ADDED:
        return onDiscoveredAdded(adaptor, static_cast<CSHASimulatorConnectionInfoEntry*>(pointer));
    case INFOLIST_REMOVED:
        return onDiscoveredRemoved(adaptor, static_cast<CSHASimulatorConnectionInfoEntry*>(pointer));
    case INFOLIST_UPDATED:
        return onDiscoveredUpdated(adaptor,
                                   static_cast<const CSHASimulatorConnectionInfoEntry*>(static_cast<InfoListUpdate*>(pointer)->stored));
    default:
        return 0;
    }
}

// A crossbar path appears: the discovery group is joined on its address (never left again).
int cshaDiscoveryInterfaceAction(ORVAInformationList* list, int32_t action, void* pointer) {
    auto* adaptor = list != nullptr ? static_cast<CSHAHIDEPAdaptor*>(list->userValue) : nullptr;
    if (adaptor == nullptr || pointer == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    if (action != INFOLIST_ADDED || adaptor->listener == nullptr) return 0;
    const auto* entry = static_cast<const CSHADiscoveryInterfaceEntry*>(pointer);
    return haiJoinListenerGroup(adaptor->listener, &adaptor->groupAddress, &entry->address);
}

// With every reference held, an address must not keep them all: the simulator `waiting` (heard
// without a reference) takes one from the address that holds the most, when that address holds
// at least two more than the waiting simulator's own. That address gives back the reference of
// one of its simulators that is not connected (its row goes, the simulator waits in turn). So
// any set of addresses leaves each other address at least its share (127 references over the
// addresses heard), and a new host is listed within a listener cycle. Under the discovered
// list's lock; true when a reference was freed.
bool freeAReferenceFor(CSHAHIDEPAdaptor* adaptor, ORVACoreDataGeneralService* gs,
                       const CSHASimulatorConnectionInfoEntry* waiting) {
    const int32_t count = infoListCount(&adaptor->discovered);
    std::vector<std::pair<uint32_t, int32_t>> held;  // address, references
    const auto heldBy = [&](uint32_t address) -> int32_t& {
        for (auto& h : held)
            if (h.first == address) return h.second;
        held.emplace_back(address, 0);
        return held.back().second;
    };
    heldBy(waiting->address);
    for (int32_t i = 0; i < count; ++i) {
        auto* e = static_cast<const CSHASimulatorConnectionInfoEntry*>(infoListGetAt(&adaptor->discovered, i));
        if (e != nullptr && e->simulatorReference != CSHA_NO_REFERENCE) ++heldBy(e->address);
    }
    const int32_t own = heldBy(waiting->address);
    // The addresses holding the most first; the first of them with a simulator to give.
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [address, references] : held) {
        if (references < own + 2) break;
        for (int32_t i = count - 1; i >= 0; --i) {
            auto* e = static_cast<CSHASimulatorConnectionInfoEntry*>(const_cast<void*>(infoListGetAt(&adaptor->discovered, i)));
            if (e == nullptr || e->address != address || e->simulatorReference == CSHA_NO_REFERENCE) continue;
            if (cshaFindSimulatorServiceAgent(adaptor, e->address, e->port) != nullptr) continue;  // connected
            const int32_t csId = coreServiceGetId(adaptor->coreService);
            SimulatorInfoEntry row{};
            cdgsLockSimulatorList(gs, csId);
            const bool attached = findSimulatorById(gs, e->simulatorReference, &row) == 0 &&
                                  (row.status == CSHA_SIMULATOR_ATTACHED || row.status == CSHA_SIMULATOR_REGISTRAR_LOST);
            if (!attached) removeRowOfReference(gs, e->simulatorReference);
            cdgsUnlockSimulatorList(gs, csId);
            if (attached) continue;
            CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource)
                << "Simulator (" << e->simulatorReference << ") unlisted: " << dotted(address) << " holds " << references
                << " simulator references, " << dotted(waiting->address) << " " << own << "; ["
                << std::string(waiting->name).substr(0, 64) << "] " << dotted(waiting->address) << ": " << waiting->port
                << " is listed in its place";
            cshaReleaseSimulatorReference(adaptor, e->simulatorReference);
            e->simulatorReference = CSHA_NO_REFERENCE;
            return true;
        }
    }
    return false;
}

// Heard simulators that found no free reference when they were added try again, in list order;
// with none free, one from an address holding more than its share is freed for it.
void listUnreferencedSimulators(CSHAHIDEPAdaptor* adaptor) {
    ORVACoreDataGeneralService* gs = generalServiceOf(adaptor);
    if (gs == nullptr) return;
    infoListLock(&adaptor->discovered);
    const int32_t count = infoListCount(&adaptor->discovered);
    for (int32_t i = 0; i < count; ++i) {
        // The entry is the list's own: only its reference changes (not its key), under the lock.
        auto* entry = static_cast<CSHASimulatorConnectionInfoEntry*>(const_cast<void*>(infoListGetAt(&adaptor->discovered, i)));
        if (entry == nullptr || entry->simulatorReference != CSHA_NO_REFERENCE) continue;
        listDiscoveredSimulator(adaptor, gs, entry);
        if (entry->simulatorReference != CSHA_NO_REFERENCE) {
            adaptor->referencesExhaustedSaid = 0;  // a reference was free
            continue;
        }
        if (freeAReferenceFor(adaptor, gs, entry)) listDiscoveredSimulator(adaptor, gs, entry);
        if (entry->simulatorReference == CSHA_NO_REFERENCE && adaptor->referencesExhaustedSaid == 0) {
            adaptor->referencesExhaustedSaid = 1;
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceDAVOZAdaptorSource)
                << "DAVOZAdaptor: no simulator reference left (" << (CSHA_REFERENCE_SLOTS - 1) << " in use): ["
                << std::string(entry->name).substr(0, 64) << "] " << dotted(entry->address) << ": " << entry->port
                << " and later hosts are not listed until a reference is free";
        }
    }
    infoListUnlock(&adaptor->discovered);
}

int visitPath(ORVAPhyPathVisitor* visitor, int32_t, const ORVAPhyNetworkInterface* path) {
    auto* scratch = static_cast<ORVAArray*>(visitor->context);
    if (path == nullptr || path->ipv4 == 0) return 0;
    CSHADiscoveryInterfaceEntry entry{};
    entry.address = path->ipv4;
    std::memcpy(entry.text, path->text, sizeof entry.text);
    entry.text[sizeof entry.text - 1] = '\0';
    return scratch->insert(scratch, -1, &entry) == -1 ? -1 : 0;
}

void listenerMain(CSHAHIDEPAdaptor* adaptor) {
    platform::setCurrentThreadName("davoz-listener");
    CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource) << "CSHA Listener is running ....";
    int64_t cycle = 0;
    do {
        cshaListenerCycle(adaptor, cycle++);
        // Between cycles the discovery socket is drained every CSHA_LISTENER_DRAIN_US, so that
        // a flood from one address (cut at its budget) never fills it and costs the other
        // hosts their announcements.
        const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(CSHA_LISTENER_CYCLE_US);
        std::unique_lock<std::mutex> hold(*adaptor->wakeLock);
        while (adaptor->listenerRunning.load() == 1 && std::chrono::steady_clock::now() < next) {
            adaptor->wake->wait_until(hold, std::min(next, std::chrono::steady_clock::now() +
                                                               std::chrono::microseconds(CSHA_LISTENER_DRAIN_US)),
                                      [adaptor] { return adaptor->listenerRunning.load() != 1; });
            if (adaptor->listenerRunning.load() != 1 || adaptor->listener == nullptr) continue;
            hold.unlock();
            haiDrainListener(adaptor->listener);
            hold.lock();
        }
    } while (adaptor->listenerRunning.load() == 1);
    CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource) << "CSHA Listener is quitting ....";
}

int initInfoList(ORVAInformationList* list, int32_t entrySize, InfoListImport import, InfoListObserver observer,
                 ORVACompareFunction compare, void* user) {
    InformationListSettings s{};
    s.capacity = 16;
    s.entrySize = entrySize;
    s.copySize = entrySize;
    s.timeToLive = CSHA_INFO_TIME_TO_LIVE;
    s.importEntry = import;
    s.observer = observer;
    s.compare = compare;
    s.userValue = user;
    return initORVAInformationList(list, &s);
}

}  // namespace

// ---- kinds and references -------------------------------------------------------------------

int32_t cshaSimulatorKind(const char* name) {
    if (name == nullptr) return CSHA_KIND_OTHER;
    struct Row {
        const char* word;
        int32_t kind;
    };
    // PUBREX before UBREX (it contains it); UBREX before BABY.
    static const Row rows[] = {{"VALDO", CSHA_KIND_VALDO}, {"VOV", CSHA_KIND_VOV}, {"PUBREX", CSHA_KIND_VOV},
                               {"UBREX", CSHA_KIND_UBREX}, {"BABY", CSHA_KIND_BABY}, {"ZEP", CSHA_KIND_ZEP}};
    for (const Row& row : rows)
        if (findORVASubstringNoCase(name, row.word) != nullptr) return row.kind;
    return CSHA_KIND_OTHER;
}

bool cshaIsValidSimulatorReference(int32_t reference) {
    return reference > 0 && reference != CSHA_NO_REFERENCE && (reference & 0x80) != 0;
}

int32_t cshaNewSimulatorReference(CSHAHIDEPAdaptor* adaptor, int32_t kind, uint32_t address, uint16_t port) {
    if (adaptor == nullptr || adaptor->coreService == nullptr || kind < 0 || adaptor->references.acquire == nullptr)
        return CSHA_NO_REFERENCE;
    const int32_t idPart = coreServiceIdPart(adaptor);
    if (idPart == -1) return CSHA_NO_REFERENCE;
    const int32_t slot = adaptor->references.acquire(&adaptor->references);
    if (slot < 0) return CSHA_NO_REFERENCE;
    CSHAReferenceSlot value{slot, address, port};
    adaptor->references.update(&adaptor->references, slot, &value);
    const int32_t reference = idPart | ((kind & 0xF) << 12) | (slot & 0x7F) | 0x80;
    // The simulator list shares its rows among the announcing addresses.
    csapp::csAppNoteSimulatorOrigin(reference, address);
    return reference;
}

int cshaReleaseSimulatorReference(CSHAHIDEPAdaptor* adaptor, int32_t reference) {
    if (adaptor == nullptr || !cshaIsValidSimulatorReference(reference) || adaptor->references.release == nullptr)
        return -1;
    const int32_t slot = reference & 0x7F;
    if (slot == 0) return -1;  // the slot taken at init is never handed out
    csapp::csAppForgetSimulatorOrigin(reference);
    return adaptor->references.release(&adaptor->references, slot);
}

int cshaGetSimulatorReferenceSlot(CSHAHIDEPAdaptor* adaptor, int32_t reference, CSHAReferenceSlot* out) {
    if (adaptor == nullptr || out == nullptr || !cshaIsValidSimulatorReference(reference) ||
        adaptor->references.getById == nullptr)
        return -1;
    const int32_t slot = reference & 0x7F;
    auto* value = static_cast<CSHAReferenceSlot*>(adaptor->references.getById(&adaptor->references, slot));
    if (slot == 0 || value == nullptr || value->id != slot) return -1;
    *out = *value;
    return 0;
}

int cshaFindDiscoveredSimulator(CSHAHIDEPAdaptor* adaptor, uint32_t address, uint16_t port,
                                CSHASimulatorConnectionInfoEntry* out) {
    if (adaptor == nullptr || out == nullptr || adaptor->initialised == 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    CSHASimulatorConnectionInfoEntry key{};
    key.address = address;
    key.port = port;
    infoListLock(&adaptor->discovered);
    auto* entry = static_cast<const CSHASimulatorConnectionInfoEntry*>(infoListGetByKey(&adaptor->discovered, &key));
    if (entry != nullptr) *out = *entry;
    infoListUnlock(&adaptor->discovered);
    return entry != nullptr ? 0 : -1;
}

int cshaDropUnheardSimulator(CSHAHIDEPAdaptor* adaptor, int32_t reference, uint32_t address, uint16_t port) {
    ORVACoreDataGeneralService* gs = adaptor != nullptr ? generalServiceOf(adaptor) : nullptr;
    if (gs == nullptr || adaptor->initialised == 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    if (!cshaIsValidSimulatorReference(reference)) return 0;
    CSHASimulatorConnectionInfoEntry key{};
    key.address = address;
    key.port = port;
    infoListLock(&adaptor->discovered);
    auto* heard = static_cast<const CSHASimulatorConnectionInfoEntry*>(infoListGetByKey(&adaptor->discovered, &key));
    const bool keep = heard != nullptr && heard->simulatorReference == reference;
    if (!keep) {
        const int32_t csId = coreServiceGetId(adaptor->coreService);
        cdgsLockSimulatorList(gs, csId);
        removeRowOfReference(gs, reference);
        cdgsUnlockSimulatorList(gs, csId);
        cshaReleaseSimulatorReference(adaptor, reference);
        CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceDAVOZAdaptorSource) << "Remove Simulator (" << reference << ") ";
    }
    infoListUnlock(&adaptor->discovered);
    return keep ? 0 : 1;
}

bool cshaProcessHostAllowed(const CSHAHIDEPAdaptor* adaptor, uint32_t registrar, uint32_t process) {
    if (process == registrar) return true;
    if (adaptor == nullptr) return false;
    const int32_t n = std::min(adaptor->allowedRegistrarCount, CSHA_MAX_ALLOWED_REGISTRARS);
    return std::find(adaptor->allowedRegistrars, adaptor->allowedRegistrars + n, process) != adaptor->allowedRegistrars + n;
}

ORVACoreService* cshaGetAdaptorCoreService(CSHAHIDEPAdaptor* adaptor) {
    if (adaptor == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return nullptr;
    }
    return adaptor->coreService;
}

// ---- life cycle -----------------------------------------------------------------------------

CSHAHIDEPAdaptor* cshaNewDAVOZAdaptor() { return new (std::nothrow) CSHAHIDEPAdaptor{}; }

void cshaDeleteDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor) { delete adaptor; }

int cshaInitDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor, const CSHAHIDEPAdaptorInit* init) {
    if (adaptor == nullptr || init == nullptr || init->coreService == nullptr || adaptor->initialised != 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    adaptor->coreService = init->coreService;
    adaptor->listener = nullptr;
    bool discovered = false, mutex = false, interfaces = false, hosts = false, paths = false;
    int result = 0;
    discovered = initInfoList(&adaptor->discovered, sizeof(CSHASimulatorConnectionInfoEntry), importHost,
                              cshaDiscoveredProcessAction, compareDiscovered, adaptor) == 0;
    mutex = discovered && initORVARecursiveMutex(&adaptor->discoveredMutex) == 0;
    if (mutex) infoListSetMutex(&adaptor->discovered, &adaptor->discoveredMutex);
    interfaces = mutex && initInfoList(&adaptor->interfaces, sizeof(CSHADiscoveryInterfaceEntry), importInterface,
                                       cshaDiscoveryInterfaceAction, compareInterfaces, adaptor) == 0;
    hosts = interfaces && initORVAArrayOf<DAVOZHostEntry>(&adaptor->hostScratch, 16, 8) == 0;
    paths = hosts && initORVAArrayOf<CSHADiscoveryInterfaceEntry>(&adaptor->pathScratch, 16, 0) == 0;
    bool pool = paths && initORVAResourcePool(&adaptor->references, CSHA_REFERENCE_SLOTS, 0, CSHA_REFERENCE_SLOTS,
                                              sizeof(CSHAReferenceSlot)) == 0;
    // Slot 0 is taken now and never given back: references never have slot index 0.
    if (pool && adaptor->references.acquire(&adaptor->references) != 0) {
        freeORVAResourcePool(&adaptor->references);
        pool = false;
    }
    if (!pool) {
        if (paths) freeORVAArray(&adaptor->pathScratch);
        if (hosts) freeORVAArray(&adaptor->hostScratch);
        if (interfaces) freeORVAInformationList(&adaptor->interfaces);
        if (discovered) freeORVAInformationList(&adaptor->discovered);
        if (mutex) destroyORVARecursiveMutex(&adaptor->discoveredMutex);
        adaptor->coreService = nullptr;
        return -1;
    }
    adaptor->groupAddress = init->groupAddress;
    adaptor->groupPort = init->groupPort;
    adaptor->listenerThread = nullptr;
    adaptor->listenerRunning.store(0);
    adaptor->self = adaptor;
    adaptor->wakeLock = new std::mutex;
    adaptor->wake = new std::condition_variable;
    adaptor->translator = createCSHATranslator();
    if (adaptor->translator != nullptr && initCSHATranslator(adaptor->translator, CSHA_KIND_OTHER, adaptor) != 0) {
        releaseCSHATranslator(adaptor->translator);
        adaptor->translator = nullptr;
    }
    if (cshaInitAttachState(adaptor) != 0) {
        if (adaptor->translator != nullptr) releaseCSHATranslator(adaptor->translator);
        adaptor->translator = nullptr;
        freeORVAResourcePool(&adaptor->references);
        freeORVAArray(&adaptor->pathScratch);
        freeORVAArray(&adaptor->hostScratch);
        freeORVAInformationList(&adaptor->interfaces);
        freeORVAInformationList(&adaptor->discovered);
        destroyORVARecursiveMutex(&adaptor->discoveredMutex);
        delete adaptor->wake;
        delete adaptor->wakeLock;
        adaptor->wake = nullptr;
        adaptor->wakeLock = nullptr;
        adaptor->coreService = nullptr;
        return -1;
    }
    adaptor->initialised = 1;
    return result;
}

namespace {

// The listener with the discovery settings: PELLAMAR_DAVOZ_REGISTRARS lists (comma-separated
// dotted IPv4) the registrar hosts that another host may announce; PELLAMAR_DAVOZ_HOST_AGE_S
// (1..3600) the seconds after which a silent host is dropped; PELLAMAR_DAVOZ_REGISTRAR_DEAD_S
// (1..3600) the registrar watchdog's period. A refused value is said once with
// a WARNING and the default kept (no allowed registrars; 20 s).
DAVOZListenerRecord* createListener(CSHAHIDEPAdaptor* adaptor) {
    DAVOZListenerRecord* listener = haiCreateListener("DAVOZAdaptor Listener", &adaptor->groupAddress, adaptor->groupPort);
    if (listener == nullptr) return nullptr;
    std::vector<uint32_t> allowed;
    if (const char* text = std::getenv("PELLAMAR_DAVOZ_REGISTRARS"); text != nullptr && text[0] != '\0') {
        std::string all = text;
        bool good = true;
        size_t start = 0;
        while (good && start <= all.size()) {
            const size_t comma = all.find(',', start);
            const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            in_addr parsed{};
            if (::inet_pton(AF_INET, item.c_str(), &parsed) == 1) allowed.push_back(ntohl(parsed.s_addr));
            else good = false;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (!good || allowed.size() > static_cast<size_t>(CSHA_MAX_ALLOWED_REGISTRARS)) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceDAVOZAdaptorSource)
                << "PELLAMAR_DAVOZ_REGISTRARS refused (comma-separated IPv4 addresses, at most 256): only announcing hosts are taken as registrars";
            allowed.clear();
        }
    }
    float age = 0.0f;
    if (const char* text = std::getenv("PELLAMAR_DAVOZ_HOST_AGE_S"); text != nullptr && text[0] != '\0') {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != nullptr && *end == '\0' && seconds >= 1 && seconds <= 3600) {
            age = static_cast<float>(seconds);
        } else {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceDAVOZAdaptorSource) << "PELLAMAR_DAVOZ_HOST_AGE_S refused (1..3600): hosts age by 20 s";
        }
    }
    // PELLAMAR_DAVOZ_REGISTRAR_DEAD_S (1..3600): the seconds after which an attached simulator
    // whose registrar is not ready is detached (one minute unless set).
    if (const char* text = std::getenv("PELLAMAR_DAVOZ_REGISTRAR_DEAD_S"); text != nullptr && text[0] != '\0') {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != nullptr && *end == '\0' && seconds >= 1 && seconds <= 3600) {
            adaptor->registrarWatchdogMs = static_cast<int32_t>(seconds * 1000);
        } else {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceDAVOZAdaptorSource)
                << "PELLAMAR_DAVOZ_REGISTRAR_DEAD_S refused (1..3600): a registrar is dead after 60 s";
        }
    }
    haiConfigureListener(listener, allowed.data(), static_cast<int32_t>(allowed.size()), age);
    std::copy(allowed.begin(), allowed.end(), adaptor->allowedRegistrars);
    adaptor->allowedRegistrarCount = static_cast<int32_t>(allowed.size());
    return listener;
}

}  // namespace

int cshaStartDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor) {
    if (adaptor == nullptr || adaptor->initialised == 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    if (adaptor->listenerRunning.load() == 1) return 0;
    if (adaptor->listener == nullptr)
        adaptor->listener = createListener(adaptor);
    if (adaptor->listener == nullptr) return -1;
    // The service of type 20; its registration's result is not the start's.
    cshaRegisterAdaptorService(adaptor);
    adaptor->listenerRunning.store(1);
    adaptor->listenerThread = new (std::nothrow) std::thread(listenerMain, adaptor->self);
    if (adaptor->listenerThread == nullptr) {
        adaptor->listenerRunning.store(0);
        return -1;
    }
    return 0;
}

int cshaListenerCycle(CSHAHIDEPAdaptor* adaptor, int64_t cycle) {
    if (adaptor == nullptr || adaptor->initialised == 0) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    if (adaptor->listener == nullptr)
        adaptor->listener = createListener(adaptor);
    if (adaptor->listener == nullptr) return -1;
    // Every host the listener still keeps (20 s after its last announcement) is listed; the
    // discovered-process list becomes exactly that set.
    if (haiListListenerHosts(adaptor->listener, &adaptor->hostScratch) >= 0) {
        const int32_t count = adaptor->hostScratch.getCount(&adaptor->hostScratch);
        infoListReplaceAllWith(&adaptor->discovered, count, adaptor->hostScratch.getData(&adaptor->hostScratch),
                               sizeof(DAVOZHostEntry), importHost);
    }
    adaptor->hostScratch.clear(&adaptor->hostScratch);
    listUnreferencedSimulators(adaptor);
    if (cycle % CSHA_INTERFACE_SYNC_EVERY == 0) {
        ORVADataXBarContext* crossbar = coreServiceGetDataXBar(adaptor->coreService);
        ORVAPhyPathVisitor visitor{visitPath, &adaptor->pathScratch};
        if (crossbar != nullptr && forEachORVADataXBarPath(crossbar, &visitor) != -1) {
            const int32_t count = adaptor->pathScratch.getCount(&adaptor->pathScratch);
            infoListReplaceAllWith(&adaptor->interfaces, count, adaptor->pathScratch.getData(&adaptor->pathScratch),
                                   sizeof(CSHADiscoveryInterfaceEntry), importInterface);
        }
        adaptor->pathScratch.clear(&adaptor->pathScratch);
    }
    return 0;
}

int cshaReleaseDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor) {
    if (adaptor == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceDAVOZAdaptorSource);
        return -1;
    }
    if (adaptor->initialised == 0) return 0;
    // The listener thread uses everything below: it is stopped and joined first.
    if (adaptor->listenerThread != nullptr) {
        {
            std::lock_guard<std::mutex> hold(*adaptor->wakeLock);
            adaptor->listenerRunning.store(0);
        }
        adaptor->wake->notify_all();
        if (adaptor->listenerThread->joinable()) adaptor->listenerThread->join();
        delete adaptor->listenerThread;
        adaptor->listenerThread = nullptr;
    }
    adaptor->listenerRunning.store(0);
    int result = 0;
    // Connected simulators are disconnected (their threads joined) before anything is freed.
    result |= cshaReleaseAttachState(adaptor);
    if (adaptor->listener != nullptr) result |= haiReleaseListener(adaptor->listener);
    adaptor->listener = nullptr;
    // The lists go without observers: releasing the adaptor is not the simulators going away.
    adaptor->discovered.observer = nullptr;
    adaptor->interfaces.observer = nullptr;
    result |= freeORVAInformationList(&adaptor->discovered);
    result |= freeORVAInformationList(&adaptor->interfaces);
    destroyORVARecursiveMutex(&adaptor->discoveredMutex);
    result |= freeORVAArray(&adaptor->hostScratch);
    result |= freeORVAArray(&adaptor->pathScratch);
    result |= freeORVAResourcePool(&adaptor->references);
    if (adaptor->translator != nullptr) result |= releaseCSHATranslator(adaptor->translator);
    adaptor->translator = nullptr;
    delete adaptor->wake;
    delete adaptor->wakeLock;
    adaptor->wake = nullptr;
    adaptor->wakeLock = nullptr;
    adaptor->coreService = nullptr;
    adaptor->initialised = 0;
    return result;
}
