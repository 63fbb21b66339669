#include "ORVACoreServiceActions.h"

#include "CSLog.h"
#include "ORVACoreServicePlugins.h"
#include "ORVARequestRefusals.h"
#include "PatientPhysiology.h"

#include <climits>
#include <cstdio>
#include <string>
#include <utility>

namespace {

constexpr const char* kCoreServiceActionsSource = "ORVACoreServiceActions";

// A patient id carries its core service's id in its upper half; cs->coreServiceId is that id
// base (the service's id << 16), so the upper half is compared as it stands. One test for the
// work and the refusal's cause, so that the two never disagree.
bool ownPatient(const CSActionCoreService* cs, int32_t id) {
    return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u) == cs->coreServiceId;
}

// The common shape of an action on a patient. ownerRule: the work runs only for this core
// service's patients, else the result is `foreign`. A failed unlock turns the result into
// `unlockFailed` although the work was done.
template <class Work>
int runPatientAction(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t mode,
                     bool argumentsGiven, bool ownerRule, int foreign, int unlockFailed, Work&& work) {
    if (cs != nullptr && id < 0) {
        // A negative id is no core service's patient (the upper half names none): said to the
        // requester's refusal line, as an unknown patient is.
        char text[64];
        std::snprintf(text, sizeof text, "the core service has no patient 0x%08X", static_cast<uint32_t>(id));
        cdmNoteRefusalReason(text);
        return -1;
    }
    if (cs == nullptr || cs->cdm == nullptr || header == nullptr || id < 0 || !argumentsGiven) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsSource);
        return -1;
    }
    // Under the exclusive lock, work that takes the patient's lock again (a simulator's detach)
    // is queued and runs here once the lock is let go (csPluginDeferPatientHooks).
    struct HookDeferral {
        int32_t id;
        bool open;
        HookDeferral(int32_t patient, bool exclusive) : id(patient), open(exclusive) {
            if (open) csPluginDeferPatientHooks(id);
        }
        ~HookDeferral() {
            if (open) csPluginRunDeferredPatientHooks(id);
        }
    } deferral(id, mode == PATIENT_LOCK_EXCLUSIVE);
    CSLockContext lock{};
    initCSLockContext(&lock, header, id, mode);
    lock.request.phase = PATIENT_LOCK;
    if (!cdmApplyObjectLock(cs->cdm, &lock.request, header)) {
        // The patient's lock entry went with the patient (a stop that came first ended it while
        // this request waited): the requester's refusal line says so.
        if (ownPatient(cs, id) && !cdmRefusalReasonNoted()) {
            const std::string ended = cdmPatientEndCause(cs->cdm, id);
            char text[64];
            std::snprintf(text, sizeof text, "the core service has no patient 0x%08X", static_cast<uint32_t>(id));
            cdmNoteRefusalReason(!ended.empty() ? ended : text);
        }
        return -1;
    }
    int result = foreign;
    if (!ownerRule || ownPatient(cs, id)) {
        result = work();
    }
    lock.request.phase = PATIENT_UNLOCK;
    if (!cdmApplyObjectLock(cs->cdm, &lock.request, header)) return unlockFailed;
    return result;
}

}  // namespace

// Called under the patient's lock. A stop marks its patient stopped under the exclusive lock,
// announces the stop, and may let the lock go while it ends the agents that carried the patient
// before it destroys it: a request that takes the lock in that moment finds a patient whose life
// is over. Its work would act on a stopped physiology, or announce after the stop's event, and
// the patient is destroyed a moment later: nothing of it would last. It is refused with its
// cause instead, said to the requester's refusal line (or in a WARNING within the patient's
// limit of refusal lines when no application asked), and nothing is announced.
bool csaPatientLives(CSActionCoreService* cs, int32_t id, const char* what) {
    if (cs == nullptr || cs->cdm == nullptr) return false;
    const std::string cause = cdmPatientEndCause(cs->cdm, id);
    if (cause.empty()) return true;
    const std::string head = std::string("Refused ") + what;
    if (!cdmNoteRefusalReason(head + ": " + cause)) {
        if (PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cs->cdm, id); physiology != nullptr) {
            com_kelmo::model::logPatientRefusal(physiology, kCoreServiceActionsSource, std::string(what) + "/ended",
                                                head, cause);
        } else {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceActionsSource) << head << ": " << cause;
        }
    }
    return false;
}

namespace {

// The work of an action that changes a live patient, run only while the patient lives (see
// csaPatientLives); `refused` is the action's result for a refusal.
template <class Work>
auto whileLive(CSActionCoreService* cs, int32_t id, const char* what, decltype(std::declval<Work>()()) refused,
               Work&& work) -> decltype(work()) {
    if (!csaPatientLives(cs, id, what)) return refused;
    return work();
}

// A start or save names a patient of this core service; another's id is refused, and the cause
// goes to the requester's refusal line (the reply itself says only "not done").
void noteForeignPatient(const CSActionCoreService* cs, int32_t id) {
    if (cs == nullptr || id < 0 || ownPatient(cs, id)) return;
    char text[96];
    std::snprintf(text, sizeof text, "patient 0x%08X is not a patient of this core service", static_cast<uint32_t>(id));
    cdmNoteRefusalReason(text);
}

}  // namespace

void initCSRequestHeader(CSRequestHeader* header, int32_t handle, const uint32_t* value) {
    if (header == nullptr) return;
    for (auto& word : header->address.word) word = 0xFFFFFFFFu;
    header->address.word[0] = static_cast<uint32_t>(handle);
    header->address.word[3] = static_cast<uint32_t>(handle);
    header->value = value != nullptr ? *value : 0;
}

int32_t csRequestAgentHandle(const CSRequestHeader* header) {
    if (header == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsSource);
        return -1;
    }
    const auto word4 = static_cast<int32_t>(header->address.word[4]);
    return word4 != -1 ? word4 : static_cast<int32_t>(header->address.word[3]);
}

int32_t csaOpenPatient(CSActionCoreService* cs, const CSRequestHeader* header, ORVAArray* valueList) {
    if (cs == nullptr || cs->cdm == nullptr || header == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsSource);
        return PATIENT_NO_ID;
    }
    return cdmOpenPatient(cs->cdm, header, valueList);
}

int csaStartPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t* started) {
    if (started != nullptr) *started = 0;
    noteForeignPatient(cs, id);
    return runPatientAction(cs, header, id, PATIENT_LOCK_EXCLUSIVE, true, true, 0, -1, [&] {
        return whileLive(cs, id, "start", -1, [&] {
            const int result = cdmStartPatient(cs->cdm, header, id);
            if (started != nullptr) *started = result == 0 ? 1 : 0;
            return result;
        });
    });
}

int csaStopPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_EXCLUSIVE, true, true, 0, -1,
                            [&] { return cdmStopPatient(cs->cdm, header, id); });
}

int csaSavePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t ctgArgument,
                   int32_t* saved) {
    if (saved != nullptr) *saved = 0;
    noteForeignPatient(cs, id);
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, true, true, 0, -1, [&] {
        return whileLive(cs, id, "save", -1, [&] {
            const int result = savePatientAndNotify(cs->cdm, header, id, ctgArgument);
            if (saved != nullptr) *saved = result != -1 ? 1 : 0;
            return result;
        });
    });
}

int32_t csaSaveAsPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t ctgArgument,
                         int32_t nameLength, const char* name) {
    noteForeignPatient(cs, id);
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, name != nullptr, true, PATIENT_NO_ID, PATIENT_NO_ID,
                            [&] {
        return whileLive(cs, id, "save-as", PATIENT_NO_ID,
                         [&] { return saveAsPatientAndNotify(cs->cdm, ctgArgument, header, id, nameLength, name, 1); });
    });
}

// Reset and rewind rewrite the whole physiology from a bookmark's snapshot (and write the
// patient's hardware values into that snapshot): they hold the patient exclusively, so no other
// restore, bookmark or listing of the patient runs meanwhile.
int csaResetPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t flags) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_EXCLUSIVE, true, true, 0, -1,
                            [&] { return whileLive(cs, id, "reset", -1, [&] { return cdmResetPatient(cs->cdm, header, id, flags); }); });
}

int csaSetPatientSpeed(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, float speed) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, true, true, 0, -1,
                            [&] { return whileLive(cs, id, "speed", -1, [&] { return cdmSetPatientSpeed(cs->cdm, header, id, speed); }); });
}

int csaPausePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, true, true, 0, -1,
                            [&] { return whileLive(cs, id, "pause", -1, [&] { return cdmPausePatient(cs->cdm, header, id); }); });
}

int csaResumePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, true, true, 0, -1,
                            [&] { return whileLive(cs, id, "resume", -1, [&] { return cdmResumePatient(cs->cdm, header, id); }); });
}

int32_t csaBookmarkPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const char* name,
                           BookmarkOutcome* outcome) {
    if (outcome != nullptr) *outcome = BookmarkOutcome{};
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, name != nullptr, true, PATIENT_NO_ID, PATIENT_NO_ID,
                            [&] { return cdmBookmarkPatient(cs->cdm, header, id, name, outcome); });
}

int csaRewindPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t bookmarkId) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_EXCLUSIVE, true, true, 0, -1,
                            [&] {
        return whileLive(cs, id, "rewind", -1, [&] { return cdmRewindPatient(cs->cdm, header, id, bookmarkId); });
    });
}

int csaListBookmarks(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, ORVAArray* list) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, list != nullptr, true, 0, -1,
                            [&] { return cdmListBookmarks(cs->cdm, header, id, list); });
}

int csaGivePatientDrug(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                       const CdmDrugRequest* request) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, request != nullptr, true, 0, -1,
                            [&] {
        return whileLive(cs, id, "drug", -1, [&] { return cdmGivePatientDrug(cs->cdm, header, id, request); });
    });
}

int csaResetPatientDrugs(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                         const CdmDrugRequest* request) {
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, request != nullptr, true, 0, -1,
                            [&] {
        return whileLive(cs, id, "drug reset", -1, [&] { return cdmResetPatientDrugs(cs->cdm, header, id, request); });
    });
}

int csaGetPatientDrugRecord(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const char* name,
                            com_kelmo::model::DrugRecord* out) {
    // INT_MAX is the whole core service: no lock, no owner test.
    const bool wholeService = id == PATIENT_NO_ID;
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, name != nullptr && out != nullptr, !wholeService, 0,
                            -1, [&] { return cdmGetPatientDrugRecord(cs->cdm, id, name, out); });
}

int csaListPatientDrugs(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, ORVAArray* out) {
    // INT_MAX is the whole core service: no lock, no owner test.
    const bool wholeService = id == PATIENT_NO_ID;
    return runPatientAction(cs, header, id, PATIENT_LOCK_SHARED, out != nullptr && out->insert != nullptr,
                            !wholeService, 0, -1, [&] {
                                const CSActionServices* services = cs->services;
                                if (services == nullptr || services->listPatientDrugs == nullptr) return 0;
                                return services->listPatientDrugs(services->context, id, out);
                            });
}

int initCoreServiceRootProtocolAgent(ProtocolAgentNode* agent, CSActionCoreService* cs) {
    if (agent == nullptr || cs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsSource);
        return -1;
    }
    const ProtocolAgentDescriptor descriptor{127, 2, -1, cs, 0};
    return protocolAgentInit(agent, &descriptor);
}
