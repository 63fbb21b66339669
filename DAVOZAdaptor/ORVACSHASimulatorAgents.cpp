/*
 * Manages the table of patient data agents that one simulator agent keeps, a slot per control
 * process, and carries traffic from the core service to the simulator. Adding an agent builds its
 * record completely, places it in a free slot and then starts it; removal stops it before anything
 * it uses is freed. Once started, its update callback gathers changed variables and passes them to
 * the simulator's translator, the same exit that pause, resume and speed commands take. Table
 * changes and broadcasts run under the simulator agent's mutex, while commands are dropped quietly
 * once its running flag is cleared.
 */
#include "ORVACSHASimulatorAgents.h"

#include "CSLog.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVAPeerInformation.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

const char* const kCSHASimulatorAgentsSource = "DAVOZAdaptor\\ORVACSHASimulatorServiceAgent";

}  // namespace

int32_t cshaGetPatientDataAgentAddress(CSHAPatientDataServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    const CSHASimulatorServiceAgent* simulator = agent->simulatorAgent;
    // The index is limited to 0x7F because cshaGetServiceAgentById reads it back as a signed byte,
    // where 0x80 and above would turn negative.
    if (simulator == nullptr || simulator->agentIndex == -1 || agent->index < 0 || agent->index > 0x7F) return -1;
    // Patient data agent 3 of simulator agent 5 gives 0x14000000 | 0x00030000 | 0x0005 =
    // 0x14030005.
    return static_cast<int32_t>((static_cast<uint32_t>(CSHA_SERVICE_TYPE) << 24) |
                                (static_cast<uint32_t>(agent->index) << 16) |
                                (static_cast<uint32_t>(simulator->agentIndex) & 0xFFFFu));
}

CSHAHIDEPAdaptor* cshaGetPatientDataAgentAdaptor(CSHAPatientDataServiceAgent* agent) {
    if (agent == nullptr || agent->simulatorAgent == nullptr || agent->simulatorAgent->host == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return nullptr;
    }
    // May itself be null, without a trace, when the host has no adaptor; callers have to test the
    // result.
    return agent->simulatorAgent->host->adaptor;
}

ORVACoreService* cshaGetPatientDataAgentCoreService(CSHAPatientDataServiceAgent* agent) {
    CSHAHIDEPAdaptor* adaptor = cshaGetPatientDataAgentAdaptor(agent);
    return adaptor != nullptr ? cshaGetAdaptorCoreService(adaptor) : nullptr;
}

int cshaGetPatientDataAgentHostName(CSHAPatientDataServiceAgent* agent, const int32_t* size, char* buffer) {
    if (agent == nullptr || size == nullptr || buffer == nullptr || agent->simulatorAgent == nullptr ||
        agent->simulatorAgent->host == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    const char* name = agent->simulatorAgent->host->registrar.entry.name;
    const size_t length = strnlen(name, sizeof agent->simulatorAgent->host->registrar.entry.name);
    // The terminator needs room as well: a name of 7 characters needs a *size of at least 8. The
    // sign is tested first, since a negative size cast to size_t would pass as a huge one. Nothing
    // is written to the buffer on refusal.
    if (*size <= 0 || length >= static_cast<size_t>(*size)) return -1;
    std::memcpy(buffer, name, length + 1);
    return 0;
}

PatientDataServiceAgent* cshaGetServiceAgentById(CSHASimulatorServiceAgent* agent, int32_t id) {
    if (agent == nullptr || id < 0 || (static_cast<uint32_t>(id) >> 24) != static_cast<uint32_t>(CSHA_SERVICE_TYPE)) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return nullptr;
    }
    // For 0x14030005 this yields 3. A byte of 0x80 or more becomes negative and is refused below,
    // as is 32 or more. The low 16 bits are not compared with the simulator agent's own index, so
    // the caller must already have the right simulator.
    const int32_t index = static_cast<int8_t>((static_cast<uint32_t>(id) >> 16) & 0xFF);
    if (index < 0 || index >= CSHA_PATIENT_DATA_AGENTS) return nullptr;
    PatientDataServiceAgent* found = nullptr;
    const bool locked = agent->mutex != nullptr && lockORVARecursiveMutex(&agent->mutex) == 0;
    CSHAPatientDataServiceAgent* record = agent->patientAgents[index];
    // A record without a connection counts as removed and is not returned.
    if (record != nullptr && record->connection != nullptr) found = &record->patientDataAgent;
    if (locked) unlockORVARecursiveMutex(&agent->mutex);
    return found;
}

PatientDataController* cshaGetPatientDataAgentController(CSHAPatientDataServiceAgent* agent) {
    return agent != nullptr ? getPatientDataServiceAgentController(&agent->patientDataAgent) : nullptr;
}

// ---- patient data agents ----------------------------------------------------------------------

namespace {

// Walks agent, host and adaptor, giving null at the first missing link and writing no trace, so
// each caller reports the failure in its own way.
ORVACoreService* coreServiceOf(CSHASimulatorServiceAgent* agent) {
    return agent != nullptr && agent->host != nullptr && agent->host->adaptor != nullptr
               ? agent->host->adaptor->coreService
               : nullptr;
}

// Runs `f` with the simulator agent's table locked (when it has its mutex).
template <typename F>
auto withTable(CSHASimulatorServiceAgent* agent, F f) {
    // The mutex is released below only if this call took it. It is recursive, so `f` may call back
    // into functions that lock the same table.
    const bool locked = agent->mutex != nullptr && lockORVARecursiveMutex(&agent->mutex) == 0;
    auto result = f();
    if (locked) unlockORVARecursiveMutex(&agent->mutex);
    return result;
}

// Matches by address and port rather than by pointer, so a different connection record for the
// same process still finds its agent. Call it with the table locked.
int32_t findAgentOf(CSHASimulatorServiceAgent* agent, const CSHASimulatorHostProcessConnection* connection) {
    for (int32_t i = 0; i < CSHA_PATIENT_DATA_AGENTS; ++i) {
        const CSHAPatientDataServiceAgent* p = agent->patientAgents[i];
        if (p != nullptr && p->connection != nullptr && p->connection->entry.address == connection->entry.address &&
            p->connection->entry.port == connection->entry.port) {
            return i;
        }
    }
    return -1;
}

// Call it with the table locked. Failures are collected but do not stop the teardown: the record
// is freed and its slot emptied even when the result is -1.
int releaseSlot(CSHASimulatorServiceAgent* agent, int32_t index) {
    CSHAPatientDataServiceAgent* p = agent->patientAgents[index];
    if (p == nullptr) return -1;
    // Stopping comes first because the update callback uses this record and its `changes` array,
    // both of which are freed below.
    int result = stopPatientDataServiceAgent(&p->patientDataAgent);
    result |= releasePatientDataServiceAgent(&p->patientDataAgent);
    result |= freeORVAArray(&p->changes);
    p->connection = nullptr;
    agent->patientAgents[index] = nullptr;
    delete p;
    return result == 0 ? 0 : -1;
}

}  // namespace

int32_t cshaAddPatientDataAgent(CSHASimulatorServiceAgent* agent, CSHASimulatorHostProcessConnection* connection) {
    // Computed before the null test on `agent`, which coreServiceOf tolerates, so that the warning
    // can show all three pointers.
    ORVACoreService* cs = coreServiceOf(agent);
    if (agent == nullptr || cs == nullptr || connection == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAgentsSource)
            << "NULL parameters: " << agent << ", " << cs << ", " << connection;
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorAgentsSource) << "Adding CSHASimulatorServiceDataAgent: CSHASimulatorServiceAgent "
                                             << agent << " CSHASimulatorConnectionInfoEntry " << &connection->entry;
    return withTable(agent, [&]() -> int32_t {
        // The search and the slot claim share one hold of the table lock, so two threads adding
        // the same process cannot both create an agent.
        if (findAgentOf(agent, connection) >= 0) return 0;
        int32_t index = -1;
        // Takes the lowest free slot: with 0, 1 and 3 in use, the new agent gets 2. Slots emptied
        // by a removal are therefore used again.
        for (int32_t i = 0; i < CSHA_PATIENT_DATA_AGENTS && index < 0; ++i)
            if (agent->patientAgents[i] == nullptr) index = i;
        // A full table leaves index at -1 and record null, so it ends in the same warning as a
        // failed allocation.
        auto* record = index >= 0 ? new (std::nothrow) CSHAPatientDataServiceAgent() : nullptr;
        if (record == nullptr) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAgentsSource) << "Unable to acquire a new CSHAPatientDataServiceAgent";
            return -1;
        }
        record->index = index;
        record->connection = connection;
        record->patientId = agent->patientId;
        record->simulatorAgent = agent;
        // From here on every failure path must undo exactly what has been set up so far: first the
        // record alone, then also the array, and finally the embedded agent as well.
        if (initORVAArrayOf<CSHAChangeEntry>(&record->changes, CSHA_CHANGES_CAPACITY, CSHA_CHANGES_GROWTH) != 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAgentsSource) << "initORVAArray failed: " << -1;
            delete record;
            return -1;
        }
        auto* cdm = static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
        // A patient that is not found does not prevent the agent from being made; it is then
        // initialised with slot -1 and a null patient.
        ORVACoreManagerPatient* patient = cdm != nullptr ? cdmFindPatient(cdm, agent->patientId) : nullptr;
        // Keeps the upper half of the patient id: 0x00030012 becomes 0x00030000. The mask is
        // applied unsigned to avoid sign trouble.
        const int32_t idPart = static_cast<int32_t>(static_cast<uint32_t>(agent->patientId) & 0xFFFF0000u);
        const PatientDataServiceAgentInitArgs init{idPart, index, PDSA_KIND_SIMULATOR_LINK,
                                                   patient != nullptr ? patient->slot : -1, agent->patientId, patient,
                                                   0, 0, 0, 0, 0, 0, record};
        if (initPatientDataServiceAgent(&record->patientDataAgent, &init) != 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAgentsSource) << "initPatientDataServiceAgent failed: " << -1;
            freeORVAArray(&record->changes);
            delete record;
            return -1;
        }
        // The update callback finds its record through this pointer, so it has to be set before
        // the agent is started.
        setPatientDataServiceAgentData(&record->patientDataAgent, record);
        // The agent's changes act in this core service, under the agent's own address.
        record->patientDataAgent.coreService = cs;
        // Built from the record's index and simulator agent, which is why both were assigned
        // earlier.
        record->patientDataAgent.address = cshaGetPatientDataAgentAddress(record);
        if (setPatientDataServiceAgentUpdateFunc(&record->patientDataAgent, cshaPatientDataUpdate) != 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCSHASimulatorAgentsSource) << "setPatientDataServiceAgentUpdateFunc failed: " << -1;
            releasePatientDataServiceAgent(&record->patientDataAgent);
            freeORVAArray(&record->changes);
            delete record;
            return -1;
        }
        // The record enters the table only when fully set up, so none of the failure paths above
        // has a slot to clear. It is there before the start, so a running agent can already be
        // found.
        agent->patientAgents[index] = record;
        // An agent whose start failed keeps its slot (it is removed with the process).
        if (startPatientDataServiceAgent(&record->patientDataAgent) != 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kCSHASimulatorAgentsSource) << "startPatientDataServiceAgent failed: " << -1;
            // Here -1 does not mean that nothing was kept: the record is still in its slot, and
            // another add for the same process finds it and returns 0.
            return -1;
        }
        return index;
    });
}

int cshaRemovePatientDataAgent(CSHASimulatorServiceAgent* agent, CSHASimulatorHostProcessConnection* connection) {
    if (agent == nullptr || connection == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_DAVOZ, kCSHASimulatorAgentsSource) << "Removing CSHASimulatorServiceDataAgent: CSHASimulatorServiceAgent "
                                             << agent << " CSHASimulatorConnectionInfoEntry " << &connection->entry;
    // Lookup and release happen under one hold of the lock, so the index cannot be given to
    // another process in between.
    return withTable(agent, [&] {
        const int32_t index = findAgentOf(agent, connection);
        return index < 0 ? -1 : releaseSlot(agent, index);
    });
}

int cshaRemoveAllPatientDataAgents(CSHASimulatorServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    // The lock is held for the whole sweep, so no agent can be added to a slot already passed. A
    // failing slot does not keep the later ones from being released.
    return withTable(agent, [&] {
        int result = 0;
        for (int32_t i = 0; i < CSHA_PATIENT_DATA_AGENTS; ++i)
            if (agent->patientAgents[i] != nullptr) result |= releaseSlot(agent, i);
        return result;
    });
}

int32_t cshaPatientDataUpdate(PatientDataServiceAgent* agent, PatientDataController* controller) {
    auto* record = agent != nullptr ? static_cast<CSHAPatientDataServiceAgent*>(agent->userData) : nullptr;
    CSHATranslator* translator =
        record != nullptr && record->simulatorAgent != nullptr ? record->simulatorAgent->translator : nullptr;
    if (record == nullptr || translator == nullptr || controller == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    // The array is reused between updates, so leftovers of the previous one must go first. The
    // pointer handed to the translator below is thus good only until the next update.
    record->changes.clear(&record->changes);
    // Changed values go in before forced ones; a variable present in both lists is entered twice,
    // with its forced value later.
    for (const std::vector<PublishedValue>* list : {&controller->changed, &controller->forced}) {
        for (const PublishedValue& v : *list) {
            CSHAChangeEntry entry{};
            // A value whose handle has no name is skipped, since the translator gets variables by
            // name, and the rest of the update still goes out.
            if (pdcGetVariableName(controller, v.handle, entry.name) != 0) continue;
            entry.value = v.value;
            record->changes.insert(&record->changes, -1, &entry);
        }
    }
    // With nothing to report the translator is not called, and the update counts as a success.
    if (record->changes.count == 0) return 0;
    CSHATranslatorCall call{record, &record->changes};
    return translator->handle(translator, CSHA_TO_SIMULATOR, CSHA_CALL_CHANGES, &call) == -1 ? -1 : 0;
}

int cshaSendPatientDataAgentCommand(CSHAPatientDataServiceAgent* agent, int32_t type, const void* value) {
    CSHASimulatorServiceAgent* simulator = agent != nullptr ? agent->simulatorAgent : nullptr;
    if (simulator == nullptr || simulator->host == nullptr || simulator->translator == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    // Tested before the type, so even an unknown command type returns 0 while the simulator is
    // stopped and -1 only while it runs.
    if (simulator->running == 0) return 0;
    if (type != CSHA_CALL_PAUSE && type != CSHA_CALL_RESUME && type != CSHA_CALL_SPEED) return -1;
    // The call structure carries a plain pointer for every kind of payload, hence the cast. The
    // value belongs to the caller and may be a local, so it must outlive this call.
    CSHATranslatorCall call{agent, const_cast<void*>(value)};
    return simulator->translator->handle(simulator->translator, CSHA_TO_SIMULATOR, type, &call);
}

int cshaSendSimulatorAgentCommand(CSHASimulatorServiceAgent* agent, int32_t type, const void* value) {
    if (agent == nullptr || agent->host == nullptr || agent->translator == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    // Checked before the table is locked, so a stopped simulator costs no lock. Each send below
    // checks again, so a stop halfway through turns the remaining sends into quiet zeros.
    if (agent->running == 0) return 0;
    return withTable(agent, [&] {
        // Every agent is tried even after a failure. Since -1 has all bits set, a single -1 makes
        // the combined result -1 whatever the others return.
        int result = 0;
        for (int32_t i = 0; i < CSHA_PATIENT_DATA_AGENTS; ++i)
            if (agent->patientAgents[i] != nullptr)
                result |= cshaSendPatientDataAgentCommand(agent->patientAgents[i], type, value);
        return result;
    });
}

int cshaPushPatientState(CSHAPatientDataServiceAgent* agent) {
    ORVACoreService* cs = agent != nullptr ? coreServiceOf(agent->simulatorAgent) : nullptr;
    ORVACoreDataGeneralService* gs = cs != nullptr ? coreServiceGetGeneralService(cs) : nullptr;
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kCSHASimulatorAgentsSource);
        return -1;
    }
    bool found = false, paused = false;
    float speed = 1.0f;
    // State and speed are copied out under the patient list's lock and sent after it is released,
    // so the translator never runs with the list held.
    cdgsLockPatientList(gs, agent->patientId);
    if (const PatientInfoEntry* patient = findObjectRecordById(gs, agent->patientId)) {
        found = true;
        paused = patient->state == 7;
        speed = patient->speed;
    }
    cdgsUnlockPatientList(gs, agent->patientId);
    if (!found) return -1;
    // A paused patient gets the pause alone and its speed is not sent. Otherwise only the speed
    // goes out, without a resume.
    if (paused) {
        const int32_t pause = 1;
        return cshaSendPatientDataAgentCommand(agent, CSHA_CALL_PAUSE, &pause);
    }
    return cshaSendPatientDataAgentCommand(agent, CSHA_CALL_SPEED, &speed);
}
