#include "ORVACSHASimulatorAgents.h"

#include "CSLog.h"

#include <cstring>

namespace {

const char* const kSource = "DAVOZAdaptor\\ORVACSHASimulatorServiceAgent";

}  // namespace

int32_t cshaGetPatientDataAgentAddress(CSHAPatientDataServiceAgent* agent) {
    if (agent == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    const CSHASimulatorServiceAgent* simulator = agent->simulatorAgent;
    if (simulator == nullptr || simulator->agentIndex == -1 || agent->index < 0 || agent->index > 0x7F) return -1;
    return static_cast<int32_t>((static_cast<uint32_t>(CSHA_SERVICE_TYPE) << 24) |
                                (static_cast<uint32_t>(agent->index) << 16) |
                                (static_cast<uint32_t>(simulator->agentIndex) & 0xFFFFu));
}

CSHAHIDEPAdaptor* cshaGetPatientDataAgentAdaptor(CSHAPatientDataServiceAgent* agent) {
    if (agent == nullptr || agent->simulatorAgent == nullptr || agent->simulatorAgent->host == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return nullptr;
    }
    return agent->simulatorAgent->host->adaptor;
}

ORVACoreService* cshaGetPatientDataAgentCoreService(CSHAPatientDataServiceAgent* agent) {
    CSHAHIDEPAdaptor* adaptor = cshaGetPatientDataAgentAdaptor(agent);
    return adaptor != nullptr ? cshaGetAdaptorCoreService(adaptor) : nullptr;
}

int cshaGetPatientDataAgentHostName(CSHAPatientDataServiceAgent* agent, const int32_t* size, char* buffer) {
    if (agent == nullptr || size == nullptr || buffer == nullptr || agent->simulatorAgent == nullptr ||
        agent->simulatorAgent->host == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    const char* name = agent->simulatorAgent->host->registrar.entry.name;
    const size_t length = strnlen(name, sizeof agent->simulatorAgent->host->registrar.entry.name);
    if (*size <= 0 || length >= static_cast<size_t>(*size)) return -1;
    std::memcpy(buffer, name, length + 1);
    return 0;
}

PatientDataServiceAgent* cshaGetServiceAgentById(CSHASimulatorServiceAgent* agent, int32_t id) {
    if (agent == nullptr || id < 0 || (static_cast<uint32_t>(id) >> 24) != static_cast<uint32_t>(CSHA_SERVICE_TYPE)) {
        CS_ARGCHECK_TRACE(kSource);
        return nullptr;
    }
    const int32_t index = static_cast<int8_t>((static_cast<uint32_t>(id) >> 16) & 0xFF);
    if (index < 0 || index >= CSHA_PATIENT_DATA_AGENTS) return nullptr;
    PatientDataServiceAgent* found = nullptr;
    const bool locked = agent->mutex != nullptr && lockORVARecursiveMutex(&agent->mutex) == 0;
    CSHAPatientDataServiceAgent* record = agent->patientAgents[index];
    if (record != nullptr && record->connection != nullptr) found = &record->patientDataAgent;
    if (locked) unlockORVARecursiveMutex(&agent->mutex);
    return found;
}

PatientDataController* cshaGetPatientDataAgentController(CSHAPatientDataServiceAgent* agent) {
    return agent != nullptr ? getPatientDataServiceAgentController(&agent->patientDataAgent) : nullptr;
}
