// The control side of the patient data controller: changes by control-table handle in the
// modes CHANGE, OVERRIDE and RESET, queued in the control table's update groups and written into
// the patient by the apply pass of the tick on which their group is due.
#include "CSLog.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceDataSubscription.h"
#include "ORVAPatientDataController.h"
#include "ORVAPatientVariables.h"
#include "RecursiveMutexGuard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>

namespace {

constexpr const char* kSource = "ORVAPatientDataController";

const char* modeWord(int32_t mode) {
    switch (mode) {
    case VARIABLE_CONTROL_CHANGE: return "CHANGE";
    case VARIABLE_CONTROL_OVERRIDE: return "OVERRIDE";
    case VARIABLE_CONTROL_RESET: return "RESET";
    default: return nullptr;
    }
}

struct RampListContext {
    ORVAArray* list;
};

int addRamp(void* context, const PatientRampRecord* record) {
    auto* c = static_cast<RampListContext*>(context);
    PdcRampListEntry entry{};
    memcpy(entry.name, record->name, std::min(sizeof(entry.name), sizeof(record->name)));
    entry.name[sizeof(entry.name) - 1] = '\0';
    entry.writeWord = record->snapshot.writeWord;
    entry.currentValue = record->snapshot.currentValue;
    entry.writeMode = record->snapshot.writeMode;
    entry.target = record->snapshot.target;
    entry.durationMs = record->snapshot.duration;
    entry.remainingMs = record->snapshot.remainingMs;
    return c->list->insert(c->list, -1, &entry) == -1 ? -1 : 0;
}

}  // namespace

int pdcApplyVariable(PatientDataController* pdc, int32_t handle, int32_t mode, float value) {
    if (pdc == nullptr || !pdc->initialised || handle < 0) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    if (mode < 0) mode = 0;
    // Instructors' values: a value that is not finite never reaches the patient.
    if (mode != VARIABLE_CONTROL_RESET && !std::isfinite(value)) return -1;
    DataSubscriptionTable* t = &pdc->control;
    RecursiveMutexGuard guard(&t->mutex);
    auto* record = reinterpret_cast<PdcSubscriptionRecord*>(getSubscriptionRecord(t, handle));
    UpdateGroup* group = record != nullptr ? t->findGroupByPeriod(t, record->common.period) : nullptr;
    if (record == nullptr || group == nullptr) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    ORVACoreManagerPatient* patient = pdc->patient;
    const int32_t code = record->variableCode;
    if (record->common.period == 0) {
        return cmpWriteValuesNow(patient, 1, &code, &value, 0);
    }
    const int32_t state = cmpGetState(patient);
    if (const char* word = modeWord(mode); word != nullptr) {
        char name[33] = {};
        memcpy(name, record->common.name, 32);
        const char* prefix = state == PATIENT_STATE_OPENED ? "Baseline : " : "Parameter: ";
        if (mode == VARIABLE_CONTROL_RESET) {
            CSTRACE(com_kelmo::TRACE_BASELINE, kSource) << prefix << std::right << std::setw(8) << word << " for variable '" << name
                                                        << "'.";
        } else {
            CSTRACE(com_kelmo::TRACE_BASELINE, kSource) << prefix << std::right << std::setw(8) << word << " for variable '" << name
                                                        << "'. New value: " << value;
        }
    }
    if (state == PATIENT_STATE_OPENED) {
        if (mode == VARIABLE_CONTROL_CHANGE || mode == VARIABLE_CONTROL_RESET || mode == VARIABLE_CONTROL_OVERRIDE) {
            float now = value;
            if (mode == VARIABLE_CONTROL_RESET) {
                cmpReadValues(patient, 1, &code, &now, nullptr, nullptr);
            }
            cmpWriteValuesNow(patient, 1, &code, &now, 0);
            if (mode == VARIABLE_CONTROL_OVERRIDE) cmpOverrideValues(patient, 1, &code, &value, 0);
        }
    }
    if (mode == VARIABLE_CONTROL_RESET) {
        if (group->setFlag(group, handle, VARIABLE_CONTROL_RESET) != 0) return -1;
    } else {
        const UpdateGroupWords words{code, value, std::clamp(mode, 0, UPDATE_GROUP_MAX_FLAG)};
        if (group->setWords(group, handle, &words) != 0) return -1;
    }
    return cmpStopRamp(patient, code);
}

int pdcApplyPass(PatientDataController* pdc, int32_t tick) {
    if (pdc == nullptr || !pdc->initialised) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    DataSubscriptionTable* t = &pdc->control;
    RecursiveMutexGuard guard(&t->mutex);
    int result = 0;
    const int32_t groups = countUpdateGroups(t);
    for (int32_t g = 0; g < groups; ++g) {
        UpdateGroup* group = getUpdateGroupAt(t, g);
        if (!updateGroupDue(group, static_cast<uint32_t>(tick))) continue;
        const int32_t count = group->handles.array.count;
        if (group->wordsA.count != count || group->wordsB.count != count || group->wordsC.count != count) {
            result = -1;
            continue;
        }
        const auto* codes = static_cast<const int32_t*>(group->wordsA.data);
        const auto* values = static_cast<const float*>(group->wordsB.data);
        auto* flags = static_cast<int32_t*>(group->wordsC.data);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t code = codes[i];
            switch (flags[i]) {
            case VARIABLE_CONTROL_CHANGE:
                result |= cmpWriteValues(pdc->patient, 1, &code, &values[i], 0);
                flags[i] = 0;
                break;
            case VARIABLE_CONTROL_OVERRIDE:
                result |= cmpOverrideValues(pdc->patient, 1, &code, &values[i], 0);
                flags[i] = 0;
                break;
            case VARIABLE_CONTROL_RESET: {
                float current = 0.0f;
                int r = cmpReadValues(pdc->patient, 1, &code, &current, nullptr, nullptr);
                if (r == 0) r = cmpWriteValues(pdc->patient, 1, &code, &current, 0);
                result |= r;
                flags[i] = 0;
                break;
            }
            default: break;
            }
        }
    }
    return result;
}

int32_t pdcListRamps(PatientDataController* pdc, ORVAArray* list) {
    if (pdc == nullptr || !pdc->initialised || list == nullptr ||
        list->elementSize != static_cast<int32_t>(sizeof(PdcRampListEntry))) {
        CS_ARGCHECK_TRACE(kSource);
        return -1;
    }
    RampListContext context{list};
    if (cmpListRamps(pdc->patient, addRamp, &context) < 0) return -1;
    DataSubscriptionTable* t = &pdc->control;
    RecursiveMutexGuard guard(&t->mutex);
    for (int32_t i = list->count - 1; i >= 0; --i) {
        auto* entry = static_cast<PdcRampListEntry*>(list->get(list, i));
        SubscriptionRecord* record = findSubscriptionByName(t, entry->name);
        if (record == nullptr) {
            list->remove(list, i);
            continue;
        }
        memcpy(entry->name, &record->handle, sizeof(int32_t));
    }
    return list->count;
}
