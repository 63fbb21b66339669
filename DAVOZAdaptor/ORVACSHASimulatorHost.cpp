// The control-process connections of an attached simulator's host: one DAVOZ client and one
// polling thread per simulation control process, each serving the process's patient data agent.
#include "CSLog.h"
#include "DAVOZConnectionManager.h"
#include "ORVACSHASimulatorAgents.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVATime.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

const char* const kSource = "DAVOZAdaptor\\ORVACSHASimulatorHost";

bool sameProcess(const CSHASimulatorConnectionInfoEntry& a, const CSHASimulatorConnectionInfoEntry& b) {
    return a.address == b.address && a.port == b.port;
}

int32_t slotOf(CSHASimulatorHost* host, const CSHASimulatorConnectionInfoEntry* entry) {
    for (int32_t i = 0; i < CSHA_HOST_PROCESSES; ++i)
        if (host->processes[i] != nullptr && sameProcess(host->processes[i]->entry, *entry)) return i;
    return -1;
}

struct TableLock {
    CSHASimulatorHost* host;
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
    connection->running.store(0);
    std::thread* thread = connection->thread;
    connection->thread = nullptr;
    if (thread == nullptr) return 0;
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
    } else if (thread->joinable()) {
        thread->join();
    }
    delete thread;
    return 0;
}

void disconnect(CSHASimulatorHostProcessConnection* connection) {
    if (connection->client != nullptr) haiReleaseClient(connection->client);
    connection->client = nullptr;
}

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
    CSHASimulatorHostProcessConnection* connection = agent->connection;
    CSHATranslator* translator = agent->simulatorAgent != nullptr ? agent->simulatorAgent->translator : nullptr;
    if (translator == nullptr || connection == nullptr || connection->client == nullptr) return;
    auto value = std::make_unique<DAVOZValueRecord>();
    if (haiInitValueRecord(value.get()) != 0) return;
    const std::string name = connection->entry.name;
    CSLOG(com_kelmo::CSLOG_INFO, kSource) << "Simulation Control Process [" << name << "] CONNECTED";
    int state = CSHA_NETCLI_NONE;
    bool pushed = false, pushPending = false;
    while (connection->running.load() == 1 && state != CSHA_NETCLI_DEAD) {
        const auto start = std::chrono::steady_clock::now();
        const int got = haiReceiveValue(connection->client, value.get());
        if (got == 1) {
            CSHATranslatorCall call{agent, value.get()};
            translator->handle(translator, CSHA_FROM_SIMULATOR, CSHA_CALL_ITEM, &call);
            haiResetValueRecord(value.get());
        }
        state = haiWatchClient(connection->client);
        if (state == CSHA_NETCLI_CONNECTED && !pushed) {
            pushed = true;
            pushPending = true;
        }
        // The watchdog's "RESET" and event request of that same check wait for their
        // acknowledgement first; a state sent before they are answered would be dropped.
        if (pushPending && state == CSHA_NETCLI_CONNECTED && !connection->client->client->HasPendingFrame()) {
            pushPending = false;
            cshaPushPatientState(agent);
        }
        if (got != 1) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            if (took.count() < CSHA_CONTROL_CYCLE_US)
                std::this_thread::sleep_for(std::chrono::microseconds(CSHA_CONTROL_CYCLE_US - took.count()));
        }
    }
    haiFreeValueRecord(value.get());
    CSLOG(com_kelmo::CSLOG_INFO, kSource) << "Simulation Control Process [" << name << "] DISCONNECTED";
    if (state == CSHA_NETCLI_DEAD) {
        connection->running.store(0);
        CSTRACE(com_kelmo::TRACE_DAVOZ, kSource)
            << "DAVOZ status goes to CSHA_NETCLI_DEAD, calling cshaDiscardSimulatorProcConnection";
        const CSHASimulatorConnectionInfoEntry entry = connection->entry;
        cshaDiscardSimulatorProcConnection(&entry, host);  // frees the connection: nothing after this
    }
}

}  // namespace

int cshaInitSimulatorHost(CSHASimulatorHost* host, CSHAHIDEPAdaptor* adaptor,
                          const CSHASimulatorConnectionInfoEntry* registrar) {
    if (host == nullptr || registrar == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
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
    return initORVARecursiveMutex(&host->processMutex) == 0 ? 0 : -1;
}

int cshaStopSimulatorHostThreads(CSHASimulatorHost* host) {
    if (host == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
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

int cshaReleaseSimulatorHost(CSHASimulatorHost* host) {
    if (host == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    int result = cshaStopSimulatorHostThreads(host);
    {
        TableLock lock(host);
        for (int32_t i = 0; i < CSHA_HOST_PROCESSES; ++i) {
            CSHASimulatorHostProcessConnection* c = host->processes[i];
            if (c == nullptr) continue;
            if (host->agent != nullptr) cshaRemovePatientDataAgent(host->agent, c);
            disconnect(c);
            delete c;
            host->processes[i] = nullptr;
        }
    }
    disconnect(&host->registrar);
    if (host->processMutex != nullptr) destroyORVARecursiveMutex(&host->processMutex);
    host->processMutex = nullptr;
    host->adaptor = nullptr;
    return result;
}

CSHASimulatorHostProcessConnection* getCSHASimulatorHostProcessConnection(CSHASimulatorHost* host,
                                                                          const CSHASimulatorConnectionInfoEntry* entry) {
    if (host == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return nullptr;
    }
    TableLock lock(host);
    const int32_t slot = slotOf(host, entry);
    return slot < 0 ? nullptr : host->processes[slot];
}

int cshaEstablishSimulatorProcConnection(CSHASimulatorHost* host, const CSHASimulatorConnectionInfoEntry* entry) {
    if (host == nullptr || entry == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kSource) << "Establishing SimulatorProcConnection: CSHASimulatorHost " << host
                                             << " CSHASimulatorConnectionInfoEntry " << entry;
    CSHASimulatorServiceAgent* agent = host->agent;
    if (agent == nullptr) return -1;
    CSHASimulatorHostProcessConnection* connection = nullptr;
    int32_t slot = -1;
    {
        TableLock lock(host);
        if (slotOf(host, entry) >= 0) return 0;
        for (int32_t i = 0; i < CSHA_HOST_PROCESSES && slot < 0; ++i)
            if (host->processes[i] == nullptr) slot = i;
        if (slot < 0) return -1;
        connection = new (std::nothrow) CSHASimulatorHostProcessConnection();
        if (connection == nullptr) return -1;
        connection->entry = *entry;
        connection->entry.name[sizeof connection->entry.name - 1] = '\0';
        connection->entry.role = 1;
        connection->entry.simulatorReference = host->registrar.entry.simulatorReference;
        connection->client = haiCreateClient(connection->entry.name, &connection->entry.address, connection->entry.port);
        host->processes[slot] = connection;
    }
    if (connection->client != nullptr && cshaAddPatientDataAgent(agent, connection) >= 0) {
        CSHAPatientDataServiceAgent* patientAgent = patientAgentOf(agent, connection);
        if (patientAgent != nullptr) {
            connection->running.store(1);
            connection->thread = new (std::nothrow) std::thread(controlProcessMain, patientAgent, host);
            if (connection->thread != nullptr) return 1;
            connection->running.store(0);
            cshaRemovePatientDataAgent(agent, connection);
        }
    }
    TableLock lock(host);
    disconnect(connection);
    host->processes[slot] = nullptr;
    delete connection;
    return -1;
}

int cshaDiscardSimulatorProcConnection(const CSHASimulatorConnectionInfoEntry* entry, CSHASimulatorHost* host) {
    if (entry == nullptr || host == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kSource) << "Discarding SimulatorProcConnection: CSHASimulatorHost " << host
                                             << " CSHASimulatorConnectionInfoEntry " << entry;
    CSHASimulatorServiceAgent* agent = host->agent;
    if (agent == nullptr) return -1;
    CSHASimulatorHostProcessConnection* connection = getCSHASimulatorHostProcessConnection(host, entry);
    if (connection == nullptr) return -1;
    // The thread is stopped before its patient data agent goes: it uses the agent until it ends.
    stopThread(connection);
    const int removed = cshaRemovePatientDataAgent(agent, connection);
    const std::string name = connection->entry.name;
    disconnect(connection);
    CSLOG(com_kelmo::CSLOG_INFO, kSource) << "Simulation Control Process [" << name << "] DISCONNECTED";
    TableLock lock(host);
    const int32_t slot = slotOf(host, entry);
    if (slot >= 0) {
        delete host->processes[slot];
        host->processes[slot] = nullptr;
    }
    return removed == 0 ? 0 : -1;
}
