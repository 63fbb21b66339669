// The control side of the patient data controller: changes by control-table handle in the
// modes CHANGE, OVERRIDE and RESET, queued in the control table's update groups and written into
// the patient by the apply pass of the tick on which their group is due.
#include "CSLog.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreServiceGateway.h"
#include "ORVAPatientDataServiceAgent.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreServiceDataSubscription.h"
#include "ORVAPatientDataController.h"
#include "ORVAPatientControlQueue.h"
#include "ORVAPatientVariables.h"
#include "RecursiveMutexGuard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <vector>

namespace {

constexpr const char* kPatientVariableControlSource = "ORVAPatientDataController";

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

// The engine a gateway agent serves, from the gateway kind its session address carries (the top
// byte): the scenario engine's SET and ONSET, the simulation engine's values from the mannequin,
// the log engine (which writes nothing); another gateway is named an engine.
const char* gatewayPathOf(const PatientDataServiceAgent* agent) {
    if (agent == nullptr || agent->coreService == nullptr || agent->address < 0) return "engine";
    const int32_t kind = static_cast<int32_t>(static_cast<uint32_t>(agent->address) >> 24);
    const ORVACoreService* cs = agent->coreService;
    if (cs->scenarioGateway != nullptr && kind == cs->scenarioGateway->kind) return "scenario";
    if (cs->simulationGateway != nullptr && kind == cs->simulationGateway->kind) return "mannequin";
    if (cs->logGateway != nullptr && kind == cs->logGateway->kind) return "log engine";
    return "engine";
}

// Whether a controller's values are an instructor's: an application's here, or one a peer core
// service passes on from its own applications for a patient of ours it mirrors (a peer forwards
// nothing else; its engines write their own core service's patients only).
bool instructorsValues(const PatientDataController* pdc) {
    if (pdc->agentKind == PDSA_KIND_APPLICATION) return true;
    // The agent that carries a mirror here writes its owner's values, never through this path.
    return pdc->agentKind == PDSA_KIND_CORE_SERVICE &&
           static_cast<int32_t>(static_cast<uint32_t>(pdc->patientId) & 0xFFFF0000u) == pdc->nodeId;
}

// The path a controller's values come by, named in their refusals: for an engine's gateway the
// engine it serves (above); a component attached through the component service; a simulator's
// link; another core service (a mirrored patient's owner); an application is an instructor's.
const char* valuePathOf(const PatientDataController* pdc) {
    switch (pdc->agentKind) {
    case PDSA_KIND_GATEWAY: return gatewayPathOf(static_cast<const PatientDataServiceAgent*>(pdc->agent));
    case PDSA_KIND_COMPONENT: return "component";
    case PDSA_KIND_SIMULATOR_LINK: return "simulator";
    case PDSA_KIND_CORE_SERVICE: return "core service";
    default: return "instructor";
    }
}

}  // namespace

int pdcApplyVariable(PatientDataController* pdc, int32_t handle, int32_t mode, float value) {
    if (pdc == nullptr || !pdc->initialised || handle < 0) {
        CS_ARGCHECK_TRACE(kPatientVariableControlSource);
        return -1;
    }
    if (mode < 0) mode = 0;
    DataSubscriptionTable* t = &pdc->control;
    RecursiveMutexGuard guard(&t->mutex);
    auto* record = reinterpret_cast<PdcSubscriptionRecord*>(getSubscriptionRecord(t, handle));
    UpdateGroup* group = record != nullptr ? t->findGroupByPeriod(t, record->common.period) : nullptr;
    if (record == nullptr || group == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariableControlSource);
        return -1;
    }
    ORVACoreManagerPatient* patient = pdc->patient;
    const int32_t code = record->variableCode;
    if (mode != VARIABLE_CONTROL_RESET) {
        // Refused now, so the requester's count of applied changes leaves it out.
        char name[sizeof record->common.name + 1] = {};
        memcpy(name, record->common.name, sizeof record->common.name);
        // Instructors' values: one that is not finite or outside the variable's range never
        // reaches the patient (the refusal says which and why).
        if (!cmpPlausibleValue(patient, name, value, valuePathOf(pdc))) return -1;
        // An instructor's set of a model input that a model's output also writes (the patient
        // position, a heart rate, a blood pressure) reaches the model only forced: unforced, the
        // output would overwrite it at once and the set would do nothing. It is held as given,
        // as a scenario's SET of it is, until a reset gives it back. Engines keep their own modes.
        // The same holds for an instructor's set that came through a peer core service mirroring
        // the patient.
        if (mode == VARIABLE_CONTROL_CHANGE && instructorsValues(pdc) && cmpSetIsHeld(patient, name)) {
            mode = VARIABLE_CONTROL_OVERRIDE;
        }
        // A value the models compute every tick and nobody else sets (MAP, CO...): a plain change
        // would be announced, shown for one publication and overwritten by the model's own value.
        // An instructor's or a scenario's SET is refused with its cause; an override holds it. The
        // other engines keep their modes (the mannequin's measurements are its own values).
        const bool asked = instructorsValues(pdc) ||
                           (pdc->agentKind == PDSA_KIND_GATEWAY && std::strcmp(valuePathOf(pdc), "scenario") == 0);
        if (mode == VARIABLE_CONTROL_CHANGE && asked && cmpSetIsComputed(patient, name)) {
            return cmpRefuseComputedSet(patient, name, value, valuePathOf(pdc)) ? 0 : -1;
        }
        // A state whose model runs every tick is written over even forced: an override of it
        // would be taken and never shown, so it is refused with that cause.
        if (mode == VARIABLE_CONTROL_OVERRIDE && asked && !cmpOverrideHolds(patient, name)) {
            return cmpRefuseComputedSet(patient, name, value, valuePathOf(pdc), true) ? 0 : -1;
        }
    }
    if (record->common.period == 0) {
        return cmpWriteValuesNow(patient, 1, &code, &value, 0);
    }
    const int32_t state = cmpGetState(patient);
    if (const char* word = modeWord(mode); word != nullptr) {
        char name[33] = {};
        memcpy(name, record->common.name, 32);
        const char* prefix = state == PATIENT_STATE_OPENED ? "Baseline : " : "Parameter: ";
        if (mode == VARIABLE_CONTROL_RESET) {
            CSTRACE(com_kelmo::TRACE_BASELINE, kPatientVariableControlSource) << prefix << std::right << std::setw(8) << word << " for variable '" << name
                                                        << "'.";
        } else {
            CSTRACE(com_kelmo::TRACE_BASELINE, kPatientVariableControlSource) << prefix << std::right << std::setw(8) << word << " for variable '" << name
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
    // The worker sleeps through ticks with nothing due: it now has this change's tick to wake on.
    wakeORVAWakeWord(&pdc->wake);
    return cmpStopRamp(patient, code);
}

int pdcApplyPass(PatientDataController* pdc, int32_t tick) {
    return pdcApplyPassSince(pdc, tick - 1, tick);
}

namespace {

// Writes one queued change (its flag: CHANGE, OVERRIDE or RESET) into the patient; true when
// there was one to write (`result` takes the write's outcome).
bool writeQueued(PatientDataController* pdc, int32_t code, const float* value, int32_t flag, int* result) {
    switch (flag) {
    case VARIABLE_CONTROL_CHANGE: *result |= cmpWriteValues(pdc->patient, 1, &code, value, 0); return true;
    case VARIABLE_CONTROL_OVERRIDE: *result |= cmpOverrideValues(pdc->patient, 1, &code, value, 0); return true;
    case VARIABLE_CONTROL_RESET:
        // The override ends and the model's own value shows again; the overriding value
        // is not written back (it would show once more after the reset).
        *result |= cmpReleaseOverride(pdc->patient, code);
        return true;
    default: return false;
    }
}

// Writes the group's pending changes into the patient and clears them; the control table's lock
// is held by the caller.
int applyGroup(PatientDataController* pdc, UpdateGroup* group) {
    const int32_t count = group->handles.array.count;
    if (group->wordsA.count != count || group->wordsB.count != count || group->wordsC.count != count) return -1;
    const auto* codes = static_cast<const int32_t*>(group->wordsA.data);
    const auto* values = static_cast<const float*>(group->wordsB.data);
    auto* flags = static_cast<int32_t*>(group->wordsC.data);
    int result = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (writeQueued(pdc, codes[i], &values[i], flags[i], &result)) flags[i] = 0;
    }
    return result;
}

}  // namespace

int pdcApplyPassSince(PatientDataController* pdc, int32_t after, int32_t tick) {
    if (pdc == nullptr || !pdc->initialised) {
        CS_ARGCHECK_TRACE(kPatientVariableControlSource);
        return -1;
    }
    DataSubscriptionTable* t = &pdc->control;
    RecursiveMutexGuard guard(&t->mutex);
    int result = 0;
    const int32_t groups = countUpdateGroups(t);
    for (int32_t g = 0; g < groups; ++g) {
        UpdateGroup* group = getUpdateGroupAt(t, g);
        if (!updateGroupDueSince(group, static_cast<uint32_t>(after), static_cast<uint32_t>(tick))) continue;
        result |= applyGroup(pdc, group);
    }
    return result;
}

int pdcApplyPending(PatientDataController* pdc) {
    if (pdc == nullptr || !pdc->initialised || pdc->patient == nullptr) return 0;
    DataSubscriptionTable* t = &pdc->control;
    RecursiveMutexGuard guard(&t->mutex);
    int result = 0;
    const int32_t groups = countUpdateGroups(t);
    for (int32_t g = 0; g < groups; ++g) result |= applyGroup(pdc, getUpdateGroupAt(t, g));
    return result;
}

int pdcApplyPendingOf(PatientDataController* pdc, int32_t handle) {
    if (pdc == nullptr || !pdc->initialised || pdc->patient == nullptr || handle < 0) return 0;
    DataSubscriptionTable* t = &pdc->control;
    RecursiveMutexGuard guard(&t->mutex);
    const auto* record = reinterpret_cast<const PdcSubscriptionRecord*>(getSubscriptionRecord(t, handle));
    UpdateGroup* group = record != nullptr ? t->findGroupByPeriod(t, record->common.period) : nullptr;
    UpdateGroupWords words{};
    if (group == nullptr || group->getWords == nullptr || group->getWords(group, handle, &words) != 0) return 0;
    int result = 0;
    if (writeQueued(pdc, words.a, &words.b, words.c, &result)) group->setFlag(group, handle, 0);
    return result;
}

int32_t pdcListRamps(PatientDataController* pdc, ORVAArray* list) {
    if (pdc == nullptr || !pdc->initialised || list == nullptr ||
        list->elementSize != static_cast<int32_t>(sizeof(PdcRampListEntry))) {
        CS_ARGCHECK_TRACE(kPatientVariableControlSource);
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

// ---- changes from the core-service actions ----------------------------------------------------

namespace {

struct ControlLinks {
    ORVACoreDataManager* cdm;
    ORVACoreDataGeneralService* gs;
};

// The agent's core service, its core data manager and general service; false without a core
// service.
bool linksOf(PatientDataController* pdc, ControlLinks* links) {
    ORVACoreService* cs = getPatientDataServiceAgentCoreService(static_cast<PatientDataServiceAgent*>(pdc->agent));
    if (cs == nullptr) return false;
    links->cdm = static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
    links->gs = coreServiceGetGeneralService(cs);
    return true;
}

bool controlNameOf(PatientDataController* pdc, int32_t handle, char (&name)[32]) {
    return handle >= 0 && pdcGetControlVariableName(pdc, handle, name) == 0;
}

template <typename T>
bool validList(ORVAArray* list) {
    return list != nullptr && list->count > 0 && list->elementSize == static_cast<int32_t>(sizeof(T)) &&
           list->data != nullptr;
}

int32_t nodeOf(int32_t id) {
    return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u);
}

// One fluid entry given through `room` (a one-entry list, emptied here): true when the model
// took it. Each entry is given on its own, so that one the model refuses (a volume out of its
// range, a fluid it does not know) is neither counted nor announced.
bool giveOneFluid(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t patientId, int32_t mode,
                  ORVAArray* room, const CdmFluidEntry& entry) {
    while (room->count > 0) room->remove(room, room->count - 1);
    if (room->insert(room, -1, &entry) < 0) return false;
    return cdmAdministerFluids(cdm, header, patientId, mode, room) > 0;
}

}  // namespace

int32_t pdcControlVariables(PatientDataController* pdc, const CSRequestHeader* header, int32_t patientId,
                            int32_t mode, ORVAArray* changes) {
    if (pdc == nullptr || !pdc->initialised || header == nullptr || !validList<VariableChange>(changes)) {
        CS_ARGCHECK_TRACE(kPatientVariableControlSource);
        return -1;
    }
    ControlLinks links{};
    if (patientId != pdc->patientId || !linksOf(pdc, &links)) return -1;
    const auto* items = static_cast<const VariableChange*>(changes->data);
    const int32_t count = changes->count;
    int32_t applied = 0;
    std::vector<bool> taken(static_cast<size_t>(count), false);
    if (mode == VARIABLE_CONTROL_FLUIDS) {
        ORVAArray fluids{};
        if (initORVAArrayOf<CdmFluidEntry>(&fluids, count, 0) == 0) {
            for (int32_t i = 0; i < count; ++i) {
                CdmFluidEntry entry{-1, items[i].value, 0, {}};
                if (!std::isfinite(items[i].value) || !controlNameOf(pdc, items[i].handle, entry.name)) continue;
                if (giveOneFluid(links.cdm, header, patientId, 0, &fluids, entry)) {
                    ++applied;
                    taken[static_cast<size_t>(i)] = true;
                }
            }
            freeORVAArray(&fluids);
        }
    } else {
        // An application's, or a peer core service's passing on its instructors' changes of a
        // patient of ours (its instructor is answered by this change's event as well).
        const bool instructors = instructorsValues(pdc);
        for (int32_t i = 0; i < count; ++i) {
            if (pdcApplyVariable(pdc, items[i].handle, mode, items[i].value) == 0) {
                ++applied;
                taken[static_cast<size_t>(i)] = true;
                // An instructor's change is in the value store before the event below answers
                // the request: a save, save-as or bookmark asked for once the tool has its answer
                // reads it, and a rewind asked for then comes after it (queued, it would wait for
                // its group's pass and could land after the rewind). Engines' changes (the
                // mannequin's sensors among them) keep the group's pass.
                if (instructors) pdcApplyPendingOf(pdc, items[i].handle);
            }
        }
    }
    // The event names only what was taken: a refused value (not finite, unknown handle) was
    // never applied, and announcing it would tell the parties of a change that did not happen.
    if ((header->value & 1u) == 0 && links.gs != nullptr &&
        std::find(taken.begin(), taken.end(), true) != taken.end()) {
        ORVAArray notes{};
        if (initORVAArrayOf<AppProtoNamedId>(&notes, count, 0) == 0) {
            for (int32_t i = 0; i < count; ++i) {
                AppProtoNamedId note{};
                if (!taken[static_cast<size_t>(i)] || !controlNameOf(pdc, items[i].handle, note.name)) continue;
                memcpy(&note.id, &items[i].value, sizeof(float));
                notes.insert(&notes, -1, &note);
            }
            ChainStepRecord record{};
            record.header = *header;
            record.changeList = &notes;
            record.success = 1;
            record.value1 = mode;
            chainVariablesChanged(links.gs, patientId, &record);
            freeORVAArray(&notes);
        }
    }
    return applied;
}

int32_t pdcControlVariablesWithDuration(PatientDataController* pdc, const CSRequestHeader* header, int32_t patientId,
                                        int32_t mode, ORVAArray* changes) {
    if (pdc == nullptr || !pdc->initialised || header == nullptr ||
        !validList<VariableChangeWithDuration>(changes)) {
        CS_ARGCHECK_TRACE(kPatientVariableControlSource);
        return -1;
    }
    ControlLinks links{};
    if (patientId != pdc->patientId || nodeOf(patientId) != pdc->nodeId || !linksOf(pdc, &links)) return -1;
    const auto* items = static_cast<const VariableChangeWithDuration*>(changes->data);
    const int32_t count = changes->count;
    int32_t started = 0;
    std::vector<bool> taken(static_cast<size_t>(count), false);
    if (mode == VARIABLE_CONTROL_FLUIDS) {
        ORVAArray fluids{};
        if (initORVAArrayOf<CdmFluidEntry>(&fluids, count, 0) == 0) {
            for (int32_t i = 0; i < count; ++i) {
                CdmFluidEntry entry{-1, items[i].value, items[i].durationMs, {}};
                if (!std::isfinite(items[i].value) || items[i].durationMs < 0 ||
                    !controlNameOf(pdc, items[i].handle, entry.name)) {
                    continue;
                }
                // Run to its end within the patient's session, or not at all.
                if (!cmpPlausibleDuration(pdc->patient, entry.name, items[i].durationMs, "fluids")) continue;
                if (giveOneFluid(links.cdm, header, patientId, 1, &fluids, entry)) {
                    ++started;
                    taken[static_cast<size_t>(i)] = true;
                }
            }
            freeORVAArray(&fluids);
        }
    } else {
        DataSubscriptionTable* t = &pdc->control;
        for (int32_t i = 0; i < count; ++i) {
            int32_t code = -1;
            char name[SUBSCRIPTION_NAME_LENGTH + 1] = {};
            {
                RecursiveMutexGuard guard(&t->mutex);
                auto* record = items[i].handle >= 0 ? reinterpret_cast<PdcSubscriptionRecord*>(
                                                          getSubscriptionRecord(t, items[i].handle))
                                                    : nullptr;
                if (record == nullptr) {
                    CS_ARGCHECK_TRACE(kPatientVariableControlSource);
                    continue;
                }
                code = record->variableCode;
                memcpy(name, record->common.name, sizeof record->common.name);
            }
            if (items[i].durationMs < 0) continue;
            // The target passes the same check as a value set at once, before the ramp starts: a
            // ramp to a refused value is refused whole (it never runs part of the way); likewise a
            // ramp that would not reach its target before the patient's session ends, and one of a
            // variable that does not move gradually.
            if (!cmpPlausibleRamp(pdc->patient, name, items[i].value, items[i].durationMs, valuePathOf(pdc))) continue;
            // An instructor's ramp of such an input moves it forced, step by step, and holds its
            // target (each unforced step would be overwritten by the model's output at once).
            const bool held = mode == VARIABLE_CONTROL_CHANGE && instructorsValues(pdc) &&
                              cmpSetIsHeld(pdc->patient, name);
            const RampWrite write{held ? static_cast<int32_t>(VARIABLE_CONTROL_OVERRIDE) : mode, 0};
            if (cmpStartRamp(pdc->patient, code, items[i].value, items[i].durationMs, &write) == 0) {
                ++started;
                taken[static_cast<size_t>(i)] = true;
            }
        }
    }
    // As for event 30: only the changes taken are announced.
    if (links.gs != nullptr && std::find(taken.begin(), taken.end(), true) != taken.end()) {
        ORVAArray notes{};
        if (initORVAArrayOf<AppProtoNamedValue>(&notes, count, 0) == 0) {
            for (int32_t i = 0; i < count; ++i) {
                AppProtoNamedValue note{};
                if (!taken[static_cast<size_t>(i)] || !controlNameOf(pdc, items[i].handle, note.name)) continue;
                memcpy(&note.id, &items[i].value, sizeof(float));
                note.value = items[i].durationMs;
                notes.insert(&notes, -1, &note);
            }
            ChainStepRecord record{};
            record.header = *header;
            record.changeList = &notes;
            record.success = 1;
            record.value1 = mode;
            chainVariablesChangedWithDuration(links.gs, patientId, &record);
            freeORVAArray(&notes);
        }
    }
    return started;
}

namespace {

// Registers a labour variable for writing and writes a value to it when it exists.
void writeLaborVariable(ORVACoreManagerPatient* patient, const char* name, float value) {
    int32_t period = 0;
    cmpSubscribeVariable(patient, name, 1, &period);
    const int32_t index = cmpFindVariableIndex(patient, name);
    if (index >= 0) cmpWriteValues(patient, 1, &index, &value, 0);
}

int32_t readApgar(ORVACoreManagerPatient* patient, const char* name) {
    int32_t period = 0;
    cmpSubscribeVariable(patient, name, 0, &period);
    const int32_t index = cmpFindVariableIndex(patient, name);
    float value = -1.0f;
    if (index < 0 || cmpReadValues(patient, 1, &index, &value, nullptr, nullptr) != 0) value = -1.0f;
    if (!std::isfinite(value) || std::fabs(value) > 1.0e6f) return -1;
    return static_cast<int32_t>(std::lround(value));
}

}  // namespace

int pdcControlLabor(PatientDataController* pdc, const CSRequestHeader* header, int32_t patientId, int32_t kind,
                    int32_t value) {
    if (pdc == nullptr || !pdc->initialised || header == nullptr) {
        CS_ARGCHECK_TRACE(kPatientVariableControlSource);
        return -1;
    }
    ControlLinks links{};
    if (patientId != pdc->patientId || !linksOf(pdc, &links)) return -1;
    if (kind != 0 && kind != 1 && kind != 3) return -1;
    ChainStepRecord record{};
    record.header = *header;
    record.success = 1;
    switch (kind) {
    case 0:
        writeLaborVariable(pdc->patient, "BABY_DELIVERED", 1.0f);
        record.value1 = readApgar(pdc->patient, "APGAR_1");
        record.value2 = readApgar(pdc->patient, "APGAR_5");
        return links.gs != nullptr ? chainBabyDelivered(links.gs, patientId, &record) : 0;
    case 3:
        writeLaborVariable(pdc->patient, "PATIENT_IN_POSTPARTUM", 1.0f);
        return links.gs != nullptr ? chainPatientPostpartum(links.gs, patientId, &record) : 0;
    default:
        writeLaborVariable(pdc->patient, "LABOR_PAUSED", static_cast<float>(value));
        record.value1 = value;
        return links.gs != nullptr ? chainLaborPaused(links.gs, patientId, &record) : 0;
    }
}
