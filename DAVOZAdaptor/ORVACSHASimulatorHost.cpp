// The control-process connections of an attached simulator's host: one DAVOZ client and one
// polling thread per simulation control process, each serving the process's patient data agent.
#include "CSLog.h"
#include "DAVOZConnectionManager.h"
#include "ORVACSHASimulatorAgents.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceApplication.h"
#include "ORVAPeerInformation.h"
#include "ORVATime.h"
#include "Platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

const char* const kCSHASimulatorHostSource = "DAVOZAdaptor\\ORVACSHASimulatorHost";

// Address and port alone identify a process; name, role and kind are ignored, so a process
// published again under another name still matches its existing connection.
bool sameProcess(const CSHASimulatorConnectionInfoEntry& a, const CSHASimulatorConnectionInfoEntry& b) {
    return a.address == b.address && a.port == b.port;
}

// Gives the index in the process table, or -1 when the process has no connection. The callers hold
// the table lock, because the slots are read here without taking it.
int32_t slotOf(CSHASimulatorHost* host, const CSHASimulatorConnectionInfoEntry* entry) {
    for (int32_t i = 0; i < CSHA_HOST_PROCESSES; ++i)
        if (host->processes[i] != nullptr && sameProcess(host->processes[i]->entry, *entry)) return i;
    return -1;
}

// Holds the process table's mutex for the length of a scope. A host whose mutex pointer is null,
// as it is after release, passes through without locking.
struct TableLock {
    CSHASimulatorHost* host;
    // Remembers whether the mutex was really taken, so that the destructor does not unlock one
    // this object does not hold.
    bool locked;
    explicit TableLock(CSHASimulatorHost* h)
        : host(h), locked(h->processMutex != nullptr && lockORVARecursiveMutex(&h->processMutex) == 0) {}
    ~TableLock() {
        if (locked) unlockORVARecursiveMutex(&host->processMutex);
    }
};

// Clears the running flag and waits for the thread, unless this is that thread (it ends by
// itself once the caller returns to it); the thread record is freed either way.
int stopThread(CSHASimulatorHostProcessConnection* connection) {
    // The polling loops test this flag on every pass, so it has to be cleared before the join;
    // otherwise the join would wait on a loop that has no reason to end.
    connection->running.store(0);
    std::thread* thread = connection->thread;
    // The pointer is taken out of the record first, so a second stop finds null and returns 0
    // without touching the thread again.
    connection->thread = nullptr;
    if (thread == nullptr) return 0;
    // A thread cannot join itself. When a dying thread discards its own connection it arrives
    // here, is detached, and runs on to its end.
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
    } else if (thread->joinable()) {
        thread->join();
    }
    // Deleting a std::thread that is still joinable terminates the program, which is why the join
    // or detach comes before this.
    delete thread;
    return 0;
}

// Clearing the pointer makes a repeated call harmless. The polling thread uses the client without
// a lock, so callers stop that thread first.
void disconnect(CSHASimulatorHostProcessConnection* connection) {
    if (connection->client != nullptr) haiReleaseClient(connection->client);
    connection->client = nullptr;
}

// Finds the agent by the connection's pointer, not by its address and port. The establishing code
// uses it to get the agent that was just added for a connection; null means none is bound to it.
CSHAPatientDataServiceAgent* patientAgentOf(CSHASimulatorServiceAgent* agent,
                                            const CSHASimulatorHostProcessConnection* connection) {
    for (int32_t i = 0; i < CSHA_PATIENT_DATA_AGENTS; ++i) {
        CSHAPatientDataServiceAgent* p = agent->patientAgents[i];
        if (p != nullptr && p->connection == connection) return p;
    }
    return nullptr;
}

// The polling thread of one control process (12 ms cycle while idle).
void controlProcessMain(CSHAPatientDataServiceAgent* agent, CSHASimulatorHost* host) {
    platform::setCurrentThreadName("davoz-control");
    CSHASimulatorHostProcessConnection* connection = agent->connection;
    CSHATranslator* translator = agent->simulatorAgent != nullptr ? agent->simulatorAgent->translator : nullptr;
    // These exits come before the value record is initialised, so there is nothing to free on the
    // way out.
    if (translator == nullptr || connection == nullptr || connection->client == nullptr) return;
    auto value = std::make_unique<DAVOZValueRecord>();
    if (haiInitValueRecord(value.get()) != 0) return;
    const std::string name = connection->entry.name;
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Simulation Control Process [" << name << "] CONNECTED";
    int state = CSHA_NETCLI_NONE;
    // Set at the first CONNECTED and not cleared again, so the patient state is pushed once in the
    // life of this thread, even if the link drops and returns.
    bool pushed = false;
    while (connection->running.load() == 1 && state != CSHA_NETCLI_DEAD) {
        const auto start = std::chrono::steady_clock::now();
        const int got = haiReceiveValue(connection->client, value.get());
        if (got == 1) {
            // The agent travels with the value, which tells the translator whose item it is. The
            // registrar's cycle passes null in its place.
            CSHATranslatorCall call{agent, value.get()};
            translator->handle(translator, CSHA_FROM_SIMULATOR, CSHA_CALL_ITEM, &call);
            haiResetValueRecord(value.get());
        }
        // The watchdog is run on every pass, including those that received an item, so a busy
        // connection still has its state followed.
        state = haiWatchClient(connection->client);
        // The watchdog's check that found the client ready queued "RESET" first: the state pushed
        // now goes out behind it, through the same queue.
        if (state == CSHA_NETCLI_CONNECTED && !pushed) {
            pushed = true;
            cshaPushPatientState(agent);
        }
        // After a received item the loop goes straight round again, so a burst is drained without
        // pauses between items.
        if (got != 1) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            // The time already spent counts towards the cycle: with 12 ms, an idle pass that took
            // 3 ms sleeps for 9 ms, and one that took 15 ms does not sleep.
            if (took.count() < CSHA_CONTROL_CYCLE_US)
                std::this_thread::sleep_for(std::chrono::microseconds(CSHA_CONTROL_CYCLE_US - took.count()));
        }
    }
    haiFreeValueRecord(value.get());
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Simulation Control Process [" << name << "] DISCONNECTED";
    // Only a dead link makes the thread discard its own connection. When the loop ended because
    // the flag was cleared, whoever cleared it does the cleaning up.
    if (state == CSHA_NETCLI_DEAD) {
        connection->running.store(0);
        CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorHostSource)
            << "DAVOZ status goes to CSHA_NETCLI_DEAD, calling cshaDiscardSimulatorProcConnection";
        // A copy on this thread's stack, because the discard deletes the connection that holds the
        // original entry.
        const CSHASimulatorConnectionInfoEntry entry = connection->entry;
        cshaDiscardSimulatorProcConnection(&entry, host);  // frees the connection: nothing after this
    }
}

// Compares instead of subtracting, since a difference of two unsigned values may not fit an int:
// 3000000000 against 1 differs by 2999999999, yet the answer here is simply 1.
int threeWay(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Orders by address, then by port, so 0 comes back for exactly the fields that sameProcess
// compares. With equal addresses, ports 5000 and 5001 give -1. The list and the connection table
// must agree on what one process is, so change both together.
int compareProcesses(const void* a, const void* b) {
    CSHASimulatorConnectionInfoEntry x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (int c = threeWay(x.address, y.address)) return c;
    return threeWay(x.port, y.port);
}

// A published process: name, address and port; role 1 and the kind from its name.
int importProcess(ORVAInformationList*, void* entry, const void* record) {
    auto* e = static_cast<CSHASimulatorConnectionInfoEntry*>(entry);
    DAVOZHostEntry published;
    std::memcpy(&published, record, sizeof published);
    std::memcpy(e->name, published.name, sizeof e->name);
    // The published name may fill the whole field without a terminator. It is closed here, before
    // cshaSimulatorKind reads it as a string.
    e->name[sizeof e->name - 1] = '\0';
    e->address = published.address;
    e->port = published.port;
    // Role 1 marks a control process; the registrar's own entry gets role 0 when the host is
    // initialised. The simulator reference is not set here but copied from the registrar when the
    // connection is established.
    e->role = 1;
    e->simulatorKind = cshaSimulatorKind(e->name);
    return 0;
}

std::string dotted(const CSHASimulatorConnectionInfoEntry& e) {
    char text[16];
    haiFormatAddress(e.address, text);
    return text;
}

// A host without an agent counts as having no patient, so the state reports can be made before or
// without one.
int32_t patientOf(CSHASimulatorHost* host) { return host->agent != nullptr ? host->agent->patientId : CSHA_NO_PATIENT; }

// The registrar's thread (120 ms pause after an idle cycle).
void registrarMain(CSHASimulatorHost* host) {
    platform::setCurrentThreadName("davoz-registrar");
    CSHASimulatorHostProcessConnection* registrar = &host->registrar;
    if (host->adaptor == nullptr || host->adaptor->translator == nullptr || registrar->client == nullptr) return;
    auto value = std::make_unique<DAVOZValueRecord>();
    if (haiInitValueRecord(value.get()) != 0) return;
    const std::string name = registrar->entry.name;
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Simulator Host [" << name << "]  process starting ....";
    int state = CSHA_NETCLI_NONE;
    while (registrar->running.load() == 1 && state != CSHA_NETCLI_DEAD) {
        // Kept because the cycle overwrites the state, and the reports below depend on the change
        // between two passes, not on the state itself.
        const int previous = state;
        const int got = cshaRegistrarCycle(host, value.get(), &state);
        // Only a drop from CONNECTED to DISCONNECTED and the way back are reported. The first
        // connection, coming from NONE, passes without a report, and DEAD is dealt with after the
        // loop.
        if (previous == CSHA_NETCLI_CONNECTED && state == CSHA_NETCLI_DISCONNECTED)
            cshaSetSimulatorState(host->adaptor, &registrar->entry, CSHA_SIMULATOR_REGISTRAR_LOST, patientOf(host));
        else if (previous == CSHA_NETCLI_DISCONNECTED && state == CSHA_NETCLI_CONNECTED)
            cshaSetSimulatorState(host->adaptor, &registrar->entry, CSHA_SIMULATOR_ATTACHED, patientOf(host));
        // The pause wakes early when the host is stopped.
        for (int i = 0; got == 0 && i < 12 && registrar->running.load() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Simulator Host [" << name << "]  Process Quitting ....";
    haiFreeValueRecord(value.get());
    if (state == CSHA_NETCLI_DEAD) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorHostSource) << "Simulator [" << name << "] is DEAD quitting ....";
        // Cleared before the disconnect or detach below, so the registrar already counts as
        // stopped while those run on this thread.
        registrar->running.store(0);
        // With a patient, the core service is asked to detach the simulator, which leads back
        // to the adaptor's detach notice.
        CSHASimulatorServiceAgent* agent = host->agent;
        if (agent != nullptr && agent->patientId == CSHA_NO_PATIENT) {
            // Without a patient the simulator is disconnected here; that frees the host record,
            // so nothing of it is touched afterwards.
            const CSHASimulatorConnectionInfoEntry entry = registrar->entry;
            // This runs on the registrar's own thread, so a stop of the host reached from here
            // detaches the thread instead of joining it.
            x_cshaDisconnectSimulator(host->adaptor, CSHA_NO_PATIENT, &entry);
        } else if (agent != nullptr && host->adaptor->coreService != nullptr) {
            CSSimulatorAttachRequest request{};
            request.simulatorRef = registrar->entry.simulatorReference;
            request.patientId = agent->patientId;
            // Zero asks for a detach; the same request type serves both directions.
            request.attachFlag = 0;
            // The service type goes in the top byte and the agent index in the low 16 bits, with
            // bits 16 to 23 left zero. A type of 2 with index 5 would give 0x02000005.
            const int32_t address = static_cast<int32_t>((static_cast<uint32_t>(CSHA_SERVICE_TYPE) << 24) |
                                                         (static_cast<uint32_t>(agent->agentIndex) & 0xFFFFu));
            csappAttachDetachSimulator(host->adaptor->coreService, address, nullptr, &request);
        }
    }
}

// A registrar speaks for its own host: a process it names on another host (unless the allow-list
// names that host) is dropped from the scratch, so that no connection is made to it, and said
// once with a WARNING.
void keepProcessesOnTheRegistrarsHost(CSHASimulatorHost* host) {
    ORVAArray* scratch = &host->registrarScratch;
    const uint32_t registrar = host->registrar.entry.address;
    // The index moves on only past an entry that is kept. After a removal the same index is
    // examined again, against the reduced count.
    for (int32_t i = 0; i < scratch->count;) {
        DAVOZHostEntry process;
        std::memcpy(&process, static_cast<const uint8_t*>(scratch->data) + static_cast<size_t>(i) * sizeof process,
                    sizeof process);
        if (cshaProcessHostAllowed(host->adaptor, registrar, process.address)) {
            ++i;
            continue;
        }
        // Packs address and port into one number, the port in the low bits: address 0x0A000001
        // with port 5000 (0x1388) becomes 0x0A0000011388.
        const uint64_t key = (static_cast<uint64_t>(process.address) << 16) | process.port;
        // The registrar repeats its list on every cycle, so a refused process is remembered to
        // keep the log from filling. Once 256 are remembered, further ones are dropped without a
        // warning.
        if (std::find(host->refusedProcesses.begin(), host->refusedProcesses.end(), key) == host->refusedProcesses.end() &&
            host->refusedProcesses.size() < 256) {
            host->refusedProcesses.push_back(key);
            char where[16], own[16];
            haiFormatAddress(process.address, where);
            haiFormatAddress(registrar, own);
            process.name[sizeof process.name - 1] = '\0';
            CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorHostSource)
                << "Simulator Host [" << host->registrar.entry.name << "] process [" << std::string(process.name).substr(0, 64)
                << "] at " << where << " : " << process.port << " refused: the registrar at " << own
                << " may only name processes on its own host";
        }
        // Outside the warning's condition: a refused process is removed on every cycle, whether or
        // not it was logged this time.
        scratch->remove(scratch, i);
    }
}

}  // namespace

// Prepares the record without connecting or starting a thread. The mutex, the process list and the
// scratch array are made in that order, and a failure frees those already made, so -1 leaves none
// of the three behind.
int cshaInitSimulatorHost(CSHASimulatorHost* host, CSHAHIDEPAdaptor* adaptor,
                          const CSHASimulatorConnectionInfoEntry* registrar) {
    if (host == nullptr || registrar == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    host->registrar.entry = *registrar;
    host->registrar.entry.role = 0;
    host->registrar.client = nullptr;
    host->registrar.thread = nullptr;
    host->registrar.running.store(0);
    host->adaptor = adaptor;
    host->agent = nullptr;
    for (auto& p : host->processes) p = nullptr;
    InformationListSettings settings{};
    settings.capacity = 16;
    settings.entrySize = sizeof(CSHASimulatorConnectionInfoEntry);
    settings.copySize = sizeof(CSHASimulatorConnectionInfoEntry);
    settings.timeToLive = CSHA_INFO_TIME_TO_LIVE;
    settings.importEntry = importProcess;
    // The observer is what turns list changes into connections: an added entry opens one and a
    // removed entry closes it.
    settings.observer = cshaSimulatorConnectionInfoAction;
    settings.compare = compareProcesses;
    // The way back from the list to its host, read by the observer.
    settings.userValue = host;
    if (initORVARecursiveMutex(&host->processMutex) != 0) return -1;
    if (initORVAInformationList(&host->processList, &settings) != 0) {
        destroyORVARecursiveMutex(&host->processMutex);
        return -1;
    }
    if (initORVAArrayOf<DAVOZHostEntry>(&host->registrarScratch, 16, 8) != 0) {
        freeORVAInformationList(&host->processList);
        destroyORVARecursiveMutex(&host->processMutex);
        return -1;
    }
    // Set last, once everything exists. The registrar's start and cycle refuse a host that is not
    // ready, and the release frees the list and the scratch array only for one that is.
    host->ready = 1;
    return 0;
}

int cshaStartSimulatorHostRegistrar(CSHASimulatorHost* host) {
    if (host == nullptr || host->ready == 0) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    CSHASimulatorHostProcessConnection* registrar = &host->registrar;
    // Starting a registrar that already runs is a success and leaves its client and thread alone.
    if (registrar->running.load() == 1) return 0;
    if (registrar->client == nullptr)
        registrar->client = haiCreateClient(registrar->entry.name, &registrar->entry.address, registrar->entry.port);
    if (registrar->client == nullptr) return -1;
    // Set before the thread exists, so the first watchdog check already works with the adaptor's
    // time limit.
    if (host->adaptor != nullptr) registrar->client->deadAfterMs = host->adaptor->registrarWatchdogMs;
    // Must precede the thread: registrarMain tests the flag as its loop begins and would quit at
    // once if it were still 0.
    registrar->running.store(1);
    registrar->thread = new (std::nothrow) std::thread(registrarMain, host);
    if (registrar->thread == nullptr) {
        registrar->running.store(0);
        return -1;
    }
    return 0;
}

// One pass of the registrar: at most one value is received, the process list is brought up to date
// and the watchdog is run. A result of 1 tells registrarMain that something came and no pause is
// due; 0 leads to the pause.
int cshaRegistrarCycle(CSHASimulatorHost* host, DAVOZValueRecord* value, int* state) {
    if (host == nullptr || host->ready == 0 || value == nullptr || state == nullptr || host->registrar.client == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    DAVOZClientRecord* client = host->registrar.client;
    int result = haiReceiveValue(client, value);
    if (result == 1) {
        // A registrar's item has no patient data agent: the adaptor's translator refuses it.
        CSHATranslator* translator = host->adaptor != nullptr ? host->adaptor->translator : nullptr;
        CSHATranslatorCall call{nullptr, value};
        if (translator != nullptr) result = translator->handle(translator, CSHA_FROM_SIMULATOR, CSHA_CALL_ITEM, &call);
        haiResetValueRecord(value);
        if (result != 1) result = 1;  // something came: no pause
    }
    // A negative answer leaves the process list as it stands, so a failed listing is not taken for
    // all processes having gone. A successful but empty one does replace the list.
    if (haiListRegistrarHosts(client, "HOST_REGISTRAR", &host->registrarScratch) >= 0) {
        // Has to run before the replacement, because an entry that reaches the process list is
        // reported as added and gets a connection.
        keepProcessesOnTheRegistrarsHost(host);
        infoListReplaceAllWith(&host->processList, host->registrarScratch.count, host->registrarScratch.data,
                               sizeof(DAVOZHostEntry), importProcess);
    }
    // Emptied after failed listings too, so the next cycle does not start with leftovers.
    host->registrarScratch.clear(&host->registrarScratch);
    *state = haiWatchClient(client);
    return result;
}

// Runs on the thread that changes the list, normally the registrar's during its cycle. Removing a
// process therefore makes that thread wait until the process's polling thread has ended.
int cshaSimulatorConnectionInfoAction(ORVAInformationList* list, int32_t action, void* pointer) {
    auto* host = list != nullptr ? static_cast<CSHASimulatorHost*>(list->userValue) : nullptr;
    if (host == nullptr || pointer == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    // Other list actions do not change which processes exist, so they leave the connections
    // untouched and count as success.
    if (action != INFOLIST_ADDED && action != INFOLIST_REMOVED) return 0;
    const auto* entry = static_cast<const CSHASimulatorConnectionInfoEntry*>(pointer);
    int result;
    if (action == INFOLIST_ADDED) {
        result = cshaEstablishSimulatorProcConnection(host, entry);
        CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Add DAVOZ Simulator ";
    } else {
        CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorHostSource)
            << "cshaSimulatorConnectionInfoAction called on CSINFOLIST_ACT_REMOVE, calling cshaDiscardSimulatorProcConnection";
        result = cshaDiscardSimulatorProcConnection(entry, host);
        CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Remove Simulator ";
    }
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Process [" << entry->name << "] " << dotted(*entry) << " : " << entry->port;
    return result;
}

int cshaSetSimulatorState(CSHAHIDEPAdaptor* adaptor, const CSHASimulatorConnectionInfoEntry* entry, int32_t state,
                          int32_t patientId) {
    ORVACoreDataGeneralService* gs =
        adaptor != nullptr && adaptor->coreService != nullptr ? coreServiceGetGeneralService(adaptor->coreService) : nullptr;
    if (gs == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    const int32_t reference = entry->simulatorReference;
    // Held from the search to the update, since the pointer found below leads into the list
    // itself.
    cdgsLockSimulatorList(gs, reference);
    // Stays -1 when the local list has no simulator with this reference.
    int result = -1;
    // The entry carries the reference as its id under the key the discovery gave it (not the
    // general service's node key): found by id in the local list.
    const SimulatorInfoEntry* found = nullptr;
    ORVAInformationList* list = cdgsLocalList(gs, 3);
    for (int32_t i = 0, n = infoListCount(list); i < n && found == nullptr; ++i) {
        const auto* e = static_cast<const SimulatorInfoEntry*>(infoListGetAt(list, i));
        if (e != nullptr && e->head.id == reference) found = e;
    }
    if (found != nullptr) {
        // The changes are made on a copy and handed to the general service, so the list's own
        // entry is not altered behind its back.
        SimulatorInfoEntry updated = *found;
        std::snprintf(updated.name, sizeof updated.name, "%s", entry->name);
        updated.status = state;
        updated.patientId = patientId;
        result = cdgsUpdateSimulator(gs, &updated);
    }
    cdgsUnlockSimulatorList(gs, reference);
    return result;
}

int cshaStopSimulatorHostThreads(CSHASimulatorHost* host) {
    if (host == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    // The registrar goes first because its cycle is what adds and removes processes; with it
    // stopped, the table is not refilled while the other threads are being ended.
    int result = stopThread(&host->registrar);
    // The threads are waited for without the table's lock: a dying thread discards its own
    // connection under it.
    CSHASimulatorHostProcessConnection* running[CSHA_HOST_PROCESSES] = {};
    {
        TableLock lock(host);
        for (int32_t i = 0; i < CSHA_HOST_PROCESSES; ++i) running[i] = host->processes[i];
    }
    for (CSHASimulatorHostProcessConnection* c : running)
        if (c != nullptr) result |= stopThread(c);
    return result;
}

// Takes the host apart in order of use: threads first, then for each connection its agent, client
// and record, then the registrar's client, the list and the mutex. The host record itself is not
// freed here.
int cshaReleaseSimulatorHost(CSHASimulatorHost* host) {
    if (host == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    int result = cshaStopSimulatorHostThreads(host);
    {
        TableLock lock(host);
        for (int32_t i = 0; i < CSHA_HOST_PROCESSES; ++i) {
            CSHASimulatorHostProcessConnection* c = host->processes[i];
            if (c == nullptr) continue;
            // Done while the connection still exists, because the agent is looked up by it and
            // refers to it.
            if (host->agent != nullptr) cshaRemovePatientDataAgent(host->agent, c);
            disconnect(c);
            delete c;
            host->processes[i] = nullptr;
        }
    }
    disconnect(&host->registrar);
    if (host->ready != 0) {
        // Freeing the list is not the processes going away: no observer.
        host->processList.observer = nullptr;
        result |= freeORVAInformationList(&host->processList);
        result |= freeORVAArray(&host->registrarScratch);
        host->ready = 0;
    }
    // The mutex goes last, as the table lock above needs it. The null pointer left behind lets a
    // later TableLock pass without locking.
    if (host->processMutex != nullptr) destroyORVARecursiveMutex(&host->processMutex);
    host->processMutex = nullptr;
    host->adaptor = nullptr;
    return result;
}

// The lock covers the lookup, not the use of the result. The pointer is good only until the
// connection is discarded, so a caller must not keep it beyond that.
CSHASimulatorHostProcessConnection* getCSHASimulatorHostProcessConnection(CSHASimulatorHost* host,
                                                                          const CSHASimulatorConnectionInfoEntry* entry) {
    if (host == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return nullptr;
    }
    TableLock lock(host);
    const int32_t slot = slotOf(host, entry);
    return slot < 0 ? nullptr : host->processes[slot];
}

// Returns 1 for a new connection, 0 when the process already has one and -1 on failure. A slot is
// reserved under the lock, then the agent and the thread are added without it; if either fails,
// the slot is given back.
int cshaEstablishSimulatorProcConnection(CSHASimulatorHost* host, const CSHASimulatorConnectionInfoEntry* entry) {
    if (host == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorHostSource) << "Establishing SimulatorProcConnection: CSHASimulatorHost " << host
                                             << " CSHASimulatorConnectionInfoEntry " << entry;
    CSHASimulatorServiceAgent* agent = host->agent;
    if (agent == nullptr) return -1;
    CSHASimulatorHostProcessConnection* connection = nullptr;
    int32_t slot = -1;
    {
        TableLock lock(host);
        // The duplicate check and the taking of a slot share one hold of the lock, so two callers
        // cannot both add the same process or choose the same slot.
        if (slotOf(host, entry) >= 0) return 0;
        for (int32_t i = 0; i < CSHA_HOST_PROCESSES && slot < 0; ++i)
            if (host->processes[i] == nullptr) slot = i;
        // A full table refuses the process; no existing connection is given up for it.
        if (slot < 0) return -1;
        connection = new (std::nothrow) CSHASimulatorHostProcessConnection();
        if (connection == nullptr) return -1;
        connection->entry = *entry;
        connection->entry.name[sizeof connection->entry.name - 1] = '\0';
        connection->entry.role = 1;
        // A published entry carries no reference of its own, so the process takes that of the
        // simulator whose registrar named it.
        connection->entry.simulatorReference = host->registrar.entry.simulatorReference;
        // A null client is not handled here: the record still enters the table, and the test after
        // the lock leads to the common failure exit, which takes it out again.
        connection->client = haiCreateClient(connection->entry.name, &connection->entry.address, connection->entry.port);
        host->processes[slot] = connection;
    }
    if (connection->client != nullptr && cshaAddPatientDataAgent(agent, connection) >= 0) {
        CSHAPatientDataServiceAgent* patientAgent = patientAgentOf(agent, connection);
        if (patientAgent != nullptr) {
            // Set before the thread starts, since its loop ends as soon as it sees a value other
            // than 1.
            connection->running.store(1);
            connection->thread = new (std::nothrow) std::thread(controlProcessMain, patientAgent, host);
            if (connection->thread != nullptr) return 1;
            connection->running.store(0);
            cshaRemovePatientDataAgent(agent, connection);
        }
    }
    // Common exit for failures after the slot was taken. No thread runs on the connection here, so
    // its client and record can be freed directly.
    TableLock lock(host);
    disconnect(connection);
    host->processes[slot] = nullptr;
    delete connection;
    return -1;
}

// Reached from the list's observer when a process disappears, and from the polling thread itself
// when its link is dead. In the second case the caller must touch nothing of the connection
// afterwards.
int cshaDiscardSimulatorProcConnection(const CSHASimulatorConnectionInfoEntry* entry, CSHASimulatorHost* host) {
    if (entry == nullptr || host == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorHostSource);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorHostSource) << "Discarding SimulatorProcConnection: CSHASimulatorHost " << host
                                             << " CSHASimulatorConnectionInfoEntry " << entry;
    CSHASimulatorServiceAgent* agent = host->agent;
    if (agent == nullptr) return -1;
    CSHASimulatorHostProcessConnection* connection = getCSHASimulatorHostProcessConnection(host, entry);
    if (connection == nullptr) return -1;
    // The thread is stopped before its patient data agent goes: it uses the agent until it ends.
    stopThread(connection);
    const int removed = cshaRemovePatientDataAgent(agent, connection);
    // Configuration values this process asked for are no longer sent to it.
    if (CSHATranslator* translator = agent->translator) {
        // The configuration table belongs to the translator, so its own lock guards it, not the
        // process table's. The entries stay and lose just their connection, which is about to be
        // freed.
        std::lock_guard<std::recursive_mutex> hold(translator->lock);
        for (int32_t i = 0; i < translator->configCount && i < CSHA_TRANSLATOR_CONFIG_ENTRIES; ++i)
            if (translator->config[i].connection == connection) translator->config[i].connection = nullptr;
    }
    const std::string name = connection->entry.name;
    disconnect(connection);
    CSLOG(com_kelmo::CSLOG_INFO, kCSHASimulatorHostSource) << "Simulation Control Process [" << name << "] DISCONNECTED";
    TableLock lock(host);
    // Looked up again because the table was not locked while the thread was being stopped, so the
    // slot may have changed since the first lookup.
    const int32_t slot = slotOf(host, entry);
    if (slot >= 0) {
        delete host->processes[slot];
        host->processes[slot] = nullptr;
    }
    // The connection is gone either way; -1 here reports that its patient data agent could not be
    // removed.
    return removed == 0 ? 0 : -1;
}
