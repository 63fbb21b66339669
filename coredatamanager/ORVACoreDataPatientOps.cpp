#include "ORVACoreDataPatientOps.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "DbPatient.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreServicePlugins.h"
#include "ORVAPatientVariables.h"
#include "ORVAPeerInformation.h"
#include "ORVARequestRefusals.h"
#include "PatientDrugs.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"

#include <algorithm>
#include <cstdio>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace model = com_kelmo::model;

namespace {

constexpr const char* kCoreDataPatientOpsSource = "ORVACoreDataManager";

bool badId(int32_t id) { return id < 0 || id == PATIENT_NO_ID; }

CdmChainRecord makeRecord(const CSRequestHeader* header, int32_t id) {
    CdmChainRecord record{};
    if (header != nullptr) copyCSRequestHeader(&record.header, header, &header->value);
    record.patientId = id;
    return record;
}

ORVACoreDataGeneralService* generalServiceOf(const ORVACoreDataManager* cdm) {
    const CdmPatientOpsServices* services = cdm->patientOps;
    return services != nullptr ? services->generalService : nullptr;
}

// A general service is there when its steps can run: the general service itself, or a step
// installed in its place.
bool hasGeneralService(const ORVACoreDataManager* cdm) {
    const CdmPatientOpsServices* services = cdm->patientOps;
    return services != nullptr && (services->chainStep != nullptr || services->generalService != nullptr);
}

// What a snapshot is taken of (a bookmark) or put back over (a rewind, a reset) is the patient
// with every change asked for before it. A change the value store holds and the physiology has
// not taken yet (an instructor's set, override or reset-var, answered before the next request
// was made; a ramp's step) is passed on first: left for the write exchange of the patient's next
// tick, it would land after a restore, over the restored value. The patient's ramps are held
// still meanwhile (the control group's lock, which the tick takes for its steps), so that no
// step comes between the pass and the snapshot or the restore of the bookmark's ramps.
class PendingChangesPassed {
public:
    explicit PendingChangesPassed(ORVACoreManagerPatient* patient) {
        if (patient == nullptr) return;
        if (patient->controlGroupStarted && dcgLock(&patient->controlGroup) == 0) group_ = &patient->controlGroup;
        if (patient->physiology != nullptr) cmpPassPendingChanges(patient);
    }
    ~PendingChangesPassed() {
        if (group_ != nullptr) dcgUnlock(group_);
    }
    PendingChangesPassed(const PendingChangesPassed&) = delete;
    PendingChangesPassed& operator=(const PendingChangesPassed&) = delete;

private:
    DataControlGroup* group_ = nullptr;
};

// The event the calling thread's operations announced last (cdmAnnouncedEvent).
thread_local int32_t t_announcedEvent = -1;

int runChainStep(ORVACoreDataManager* cdm, int32_t event, const CdmChainRecord& record) {
    const CdmPatientOpsServices* services = cdm->patientOps;
    int result = -1;
    if (services != nullptr && services->chainStep != nullptr) {
        result = services->chainStep(services->context, cdm, event, &record);
    } else if (services != nullptr && services->generalService != nullptr) {
        result = cdmRunGeneralServiceChainStep(services->generalService, event, &record);
    } else {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kCoreDataPatientOpsSource)
            << "Chain step " << event << " for patient " << com_kelmo::csHexId(record.patientId) << " success "
            << record.success;
    }
    if (result != -1) t_announcedEvent = event;
    return result;
}

// Common checks of the operations on one of our patients: -1 when they fail.
// Patients whose stop has let their lock go to end the agents that carried them to peers
// (cdmStopPatient): stopped and out of the patient list, destroyed once those agents are ended.
// Meanwhile an action on such a patient is refused, as it is a moment later when the patient is
// gone: nothing runs on a stopped physiology and nothing is announced after its stop.
std::mutex g_endingLock;
std::vector<std::pair<const ORVACoreDataManager*, int32_t>> g_ending;

bool patientEnding(const ORVACoreDataManager* cdm, int32_t id) {
    std::lock_guard<std::mutex> guard(g_endingLock);
    return std::find(g_ending.begin(), g_ending.end(), std::make_pair(cdm, id)) != g_ending.end();
}

class PatientEnding {
public:
    PatientEnding(const ORVACoreDataManager* cdm, int32_t id) : key_(cdm, id) {
        std::lock_guard<std::mutex> guard(g_endingLock);
        g_ending.push_back(key_);
    }
    ~PatientEnding() {
        std::lock_guard<std::mutex> guard(g_endingLock);
        g_ending.erase(std::find(g_ending.begin(), g_ending.end(), key_));
    }
    PatientEnding(const PatientEnding&) = delete;
    PatientEnding& operator=(const PatientEnding&) = delete;

private:
    std::pair<const ORVACoreDataManager*, int32_t> key_;
};

// While a stop holds a patient's lock, the core-service agents of the patient that its chain step
// removes are taken out of their slots but not joined (csPluginDeferAgentDrops): one of them may be
// waiting for that lock. Whatever is left is ended when this goes.
class DeferredAgentDrops {
public:
    explicit DeferredAgentDrops(int32_t id) { csPluginDeferAgentDrops(id); }
    ~DeferredAgentDrops() { csPluginStopDeferringAgentDrops(); }
    DeferredAgentDrops(const DeferredAgentDrops&) = delete;
    DeferredAgentDrops& operator=(const DeferredAgentDrops&) = delete;
};

std::string patientText(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

int commonChecks(ORVACoreDataManager* cdm, int32_t id) {
    if (cdm == nullptr || badId(id)) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    // Said to the application agent that runs the request, when one does (no WARNING of its own:
    // another core service's patient is no refusal of this one's).
    if (!cdmIsLocalPatientId(cdm, id)) {
        cdmNoteRefusalReason("patient " + patientText(id) + " is not a patient of this core service");
        return -1;
    }
    if (patientEnding(cdm, id)) {
        cdmNoteRefusalReason("patient " + patientText(id) + " is stopping");
        return -1;
    }
    if (!hasGeneralService(cdm)) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    return 0;
}

std::string numberText(float value) { return model::exactNumberText(value); }

// The causes of refusals for a patient's state, said alike by every command.
constexpr const char* kNotStartedCause = "it is not started (opened, not running): start it first";
constexpr const char* kPassiveCause = "the patient has no physiology that this core service runs (a passive patient)";

// Says why an operation on patient `id` was refused, every time, with its true cause: `head`
// names what was refused ("Refused dose of Adrenaline"), `cause` why. The application agent that
// runs the request says it in its refusal line (which names the sender) when one is open on this
// thread; otherwise a WARNING of its own says it, within the physiology's limit of refusal lines
// per key (`key`: what and cause, so another drug's or cause's refusal is never held back).
void sayRefused(PatientPhysiologyRecord* physiology, int32_t id, const std::string& key, const std::string& head,
                const std::string& cause) {
    if (cdmNoteRefusalReason(head + ": " + cause + "; patient " + patientText(id))) return;
    if (physiology != nullptr) {
        model::logPatientRefusal(physiology, kCoreDataPatientOpsSource, key, head, cause);
        return;
    }
    CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataPatientOpsSource) << head << ": " << cause << "; patient " << patientText(id);
}

// Route of a drug request -> the physiology's administration kind; -1 for other routes.
int32_t administrationKind(int32_t route) {
    switch (route) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    default: return -1;
    }
}

int pauseOrResume(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, bool pause) {
    if (commonChecks(cdm, id) != 0) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    const int32_t state = patient != nullptr ? cmpGetState(patient) : -1;
    // Only a started patient pauses or resumes: one opened and not started has no run to hold,
    // and listing it paused or running would leave it never run (a start starts only an opened
    // patient). The failure event (275, success 0) answers the request, and a WARNING of its own
    // says why (the pause handler answers nothing, so no refusal line of the requester's would
    // carry it).
    const bool started = state == PATIENT_STATE_RUNNING || state == PATIENT_STATE_PAUSED;
    int result = -1;
    if (!started) {
        const char* head = pause ? "Refused pause" : "Refused resume";
        const std::string cause = "the patient is not started (it is opened, not running): start it first";
        // Within the physiology's limit of refusal lines (it names the patient).
        if (physiology != nullptr) {
            model::logPatientRefusal(physiology, kCoreDataPatientOpsSource,
                                     std::string(pause ? "pause" : "resume") + "/not-started", head, cause);
        } else {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataPatientOpsSource) << head << ": " << cause << "; patient "
                                                                       << patientText(id);
        }
    } else if (physiology != nullptr) {
        result = pause ? model::pausePatient(physiology) : model::resumePatient(physiology);
        cdmSetPatientState(cdm, id, pause ? PATIENT_STATE_PAUSED : PATIENT_STATE_RUNNING);
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = result != -1;
    record.value1.word = pause ? 1 : 0;
    runChainStep(cdm, CHAIN_EVENT_PAUSE, record);
    return result;
}

}  // namespace

bool cdmPatientEnding(const ORVACoreDataManager* cdm, int32_t id) { return patientEnding(cdm, id); }

int32_t cdmPatientEndState(ORVACoreDataManager* cdm, int32_t id) {
    if (cdm == nullptr || badId(id) || !cdmIsLocalPatientId(cdm, id)) return CDM_PATIENT_LIVE;
    if (patientEnding(cdm, id)) return CDM_PATIENT_STOPPING;
    // The table's slots stay in place for the manager's life: the state read is that of the
    // patient found or of the slot's next patient, never freed memory.
    if (ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id); patient != nullptr)
        return cmpGetState(patient) == PATIENT_STATE_STOPPED ? CDM_PATIENT_STOPPING : CDM_PATIENT_LIVE;
    std::lock_guard<std::mutex> guard(cdm->stoppedTimesLock);
    return cdm->stoppedIds.count(id) != 0 ? CDM_PATIENT_STOPPED : CDM_PATIENT_LIVE;
}

std::string cdmPatientEndCause(ORVACoreDataManager* cdm, int32_t id) {
    switch (cdmPatientEndState(cdm, id)) {
    case CDM_PATIENT_STOPPING: return "patient " + patientText(id) + " is stopping";
    case CDM_PATIENT_STOPPED: return "patient " + patientText(id) + " is stopped: the core service no longer has it";
    default: return {};
    }
}

void cdmForgetAnnouncedEvent() { t_announcedEvent = -1; }
int32_t cdmAnnouncedEvent() { return t_announcedEvent; }

int cdmSetPatientOpsServices(ORVACoreDataManager* cdm, const CdmPatientOpsServices* services) {
    if (cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    cdm->patientOps = services;
    cdm->services.stopPatient = cdmStopPatient;
    return 0;
}

int32_t cdmOpenPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, ORVAArray* valueList) {
    if (cdm == nullptr || !hasGeneralService(cdm)) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return PATIENT_NO_ID;
    }
    PatientPhysiologyRecord* physiology = nullptr;
    if (valueList == nullptr) {
        physiology = model::createPatientWithDefaults(0);
    } else if (valueList->count > 0) {
        physiology = model::createPatientFromValues(0, valueList);
    }
    // Values given for a new patient are a profile given whole: each passes the check a stored
    // profile's row passes (the physiology refused and said those outside their range as it took
    // them), and one refused opens no patient rather than one that differs from what was given.
    int32_t refusedValues = 0;
    std::string refusedNames;
    for (int32_t i = 0; physiology != nullptr && valueList != nullptr &&
                        valueList->elementSize == static_cast<int32_t>(sizeof(ProfileVariable)) && i < valueList->count;
         ++i) {
        ProfileVariable row;
        std::memcpy(&row, valueList->get(valueList, i), sizeof row);
        row.name[sizeof row.name - 1] = '\0';
        const int32_t identifier = model::findIdentifierIndex(row.name);
        const bool refusedOnItsWay =
            identifier >= 0 && identifier < model::PATIENT_VALUE_COUNT &&
            physiology->refusedLogged[static_cast<size_t>(identifier)].load(std::memory_order_relaxed) != 0;
        if (!refusedOnItsWay &&
            cmpPlausibleProfileRow(physiology, row.name, row.value, row.changeFlag == model::CHANGE_FORCED))
            continue;
        if (refusedValues++ < 8) {
            refusedNames += std::string(refusedNames.empty() ? "" : ", ") + row.name + " " +
                            model::exactNumberText(row.value);
        }
    }
    if (refusedValues > 0) {
        model::destroyPatient(physiology);
        physiology = nullptr;
        const std::string cause = std::to_string(refusedValues) + " of the values given are outside what a patient " +
                                  "accepts (refused: " + refusedNames + (refusedValues > 8 ? " and more" : "") +
                                  "; each said above)";
        char asker[16];
        std::snprintf(asker, sizeof asker, "0x%08X", header != nullptr ? header->address.word[0] : 0u);
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataPatientOpsSource)
            << "Refused patient values, asked for by " << asker << ": " << cause << "; no patient opened";
        cdmNoteRefusalReason(cause);
    }
    int32_t id = PATIENT_NO_ID;
    if (physiology != nullptr) {
        if (model::createModelEngine(physiology, nullptr) != 0) {
            model::destroyPatient(physiology);
        } else {
            id = cdmCreatePatient(cdm, physiology);
            if (id == PATIENT_NO_ID) {
                model::destroyPatient(physiology);
            } else {
                model::setPatientId(physiology, id & 0xFF);
                model::setPatientOwnerId(physiology, id);
                cdmSetPatientState(cdm, id, PATIENT_STATE_OPENED);
            }
        }
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = id != PATIENT_NO_ID;
    runChainStep(cdm, CHAIN_EVENT_OPEN, record);
    return id;
}

int cdmStartPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id) {
    if (commonChecks(cdm, id) != 0) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    const int32_t state = patient != nullptr ? cmpGetState(patient) : -1;
    // A start starts an opened patient only. A running one runs already, as asked: nothing to
    // do or announce. A paused one is not started again (a start never resumes: the resume does,
    // and its event is the resume's): the start is refused with the failure event (274, success
    // 0) and a WARNING of its own (the start's reply carries no cause).
    if (state == PATIENT_STATE_PAUSED) {
        const char* head = "Refused start";
        const std::string cause = "the patient is paused (started already, held by a pause): resume it";
        if (physiology != nullptr) {
            model::logPatientRefusal(physiology, kCoreDataPatientOpsSource, "start/paused", head, cause);
        } else {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataPatientOpsSource) << head << ": " << cause << "; patient "
                                                                       << patientText(id);
        }
        CdmChainRecord record = makeRecord(header, id);
        record.success = 0;
        cdmCountPatientStart(cdm, id, patient);
        runChainStep(cdm, CHAIN_EVENT_START, record);
        return -1;
    }
    if (patient != nullptr && state != PATIENT_STATE_OPENED) return 0;
    // A start that waited for the patient's lock behind its stop finds it gone: refused with its
    // cause, and nothing announced (a start event after the patient's stop would be a row of a
    // patient that no longer is, under an id a new patient may take).
    if (patient == nullptr) {
        const std::string ended = cdmPatientEndCause(cdm, id);
        const std::string cause =
            !ended.empty() ? ended : "the core service has no patient " + patientText(id) + " (stopped, or never opened)";
        if (!cdmNoteRefusalReason(cause))
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataPatientOpsSource) << "Refused start: " << cause;
        return -1;
    }
    int result = -1;
    model::PatientSnapshot* snapshot = nullptr;
    if (physiology != nullptr) {
        result = model::startPatient(physiology);
        if (result == 0) {
            cdmSetPatientState(cdm, id, PATIENT_STATE_RUNNING);
            snapshot = model::createPatientSnapshot(physiology);
            if (snapshot == nullptr) result = -1;
        }
    }
    if (result == 0) {
        // PatientZero takes the snapshot; without it the start fails and the state stays opened.
        if (cmpSetPatientZero(patient, snapshot) != 0 || cmpGetCurrentBookmark(patient) == nullptr) {
            result = -1;
            cdmSetPatientState(cdm, id, PATIENT_STATE_OPENED);
        }
        if (cmpGetCurrentBookmark(patient) == nullptr || cmpGetCurrentBookmark(patient)->snapshot != snapshot) {
            model::freePatientSnapshot(snapshot);
        }
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = result != -1;
    // Every start event is counted, refused ones too: the log engine counts every one it hears.
    cdmCountPatientStart(cdm, id, patient);
    runChainStep(cdm, CHAIN_EVENT_START, record);
    return result;
}

int cdmResetPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, int32_t flags) {
    if (commonChecks(cdm, id) != 0) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    PatientBookmark* current = cmpGetCurrentBookmark(patient);
    int result = -1;
    // A reset goes back to the patient's start (its PatientZero): one opened and not started has
    // none yet. Said with its cause; the reset's event (success 0) still answers it.
    if (patient != nullptr && cmpGetState(patient) == PATIENT_STATE_OPENED) {
        sayRefused(physiology, id, "reset/not-started", "Refused reset", kNotStartedCause);
    } else if (patient != nullptr && physiology == nullptr) {
        sayRefused(physiology, id, "reset/passive", "Refused reset", kPassiveCause);
    } else if (patient != nullptr && current == nullptr) {
        sayRefused(physiology, id, "reset/no-start", "Refused reset", "it has no snapshot of its start to go back to");
    }
    if (physiology != nullptr && patient != nullptr && current != nullptr) {
        {
            const PendingChangesPassed passed(patient);
            result = model::restorePatientSnapshot(physiology, current->snapshot);
            cmpRestoreCurrentBookmark(patient);
            if (result == 0) cmpTakeRestoredValues(patient);
        }
        if ((flags & 1) != 0) {
            // Running is the physiology's state too: a patient reset from a pause runs again.
            result |= model::resumePatient(physiology);
            cdmSetPatientState(cdm, id, PATIENT_STATE_RUNNING);
        } else {
            result |= model::pausePatient(physiology);
            cdmSetPatientState(cdm, id, PATIENT_STATE_PAUSED);
        }
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = result != -1;
    record.value1.word = flags;
    runChainStep(cdm, CHAIN_EVENT_RESET, record);
    return result;
}

int cdmSetPatientSpeed(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, float speed) {
    if (commonChecks(cdm, id) != 0) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    int result = -1;
    // A speed below CDM_MIN_PATIENT_SPEED, or not a finite number, is refused (an instructor's
    // value) with the range and the value given; one the physiology cannot keep is capped, and
    // the event names the speed actually set. Every refusal is said, within the patient's limit
    // of refusal lines (a client repeating a bad speed cannot flood the log).
    float applied = speed;
    if (std::isfinite(speed) && speed > CDM_MAX_PATIENT_SPEED) {
        applied = CDM_MAX_PATIENT_SPEED;
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreDataPatientOpsSource)
            << "Speed " << numberText(speed) << " for patient " << patientText(id)
            << " is more than the physiology keeps up with: running at speed " << numberText(applied);
    }
    bool accepted = std::isfinite(applied) && applied >= CDM_MIN_PATIENT_SPEED;
    const std::string head = "Refused speed " + numberText(speed) + " for patient " + patientText(id);
    if (!accepted) {
        std::ostringstream cause;
        cause << "a speed must be a number from " << numberText(CDM_MIN_PATIENT_SPEED) << " to "
              << numberText(CDM_MAX_PATIENT_SPEED) << " (a faster one runs at " << numberText(CDM_MAX_PATIENT_SPEED)
              << ")";
        sayRefused(physiology, id, "speed/range", head, cause.str());
    } else if (physiology == nullptr) {
        sayRefused(physiology, id, "speed/passive", head, kPassiveCause);
    } else if (ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
               patient != nullptr && cmpGetState(patient) == PATIENT_STATE_PAUSED) {
        // The patient's clock keeps its speed while it is held (the scheduler sets a speed only
        // while it runs): refused with that cause rather than said as a failure of the physiology.
        sayRefused(physiology, id, "speed/paused", head,
                   "the patient is paused (its clock is held): its speed is set while it runs; resume it first");
        accepted = false;
    }
    if (accepted && physiology != nullptr) {
        result = model::setPatientSpeedFactor(physiology, applied);
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = result != -1;
    record.value1.speed = applied;
    runChainStep(cdm, CHAIN_EVENT_SPEED, record);
    return result;
}

int cdmPausePatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id) {
    return pauseOrResume(cdm, header, id, true);
}

int cdmResumePatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id) {
    return pauseOrResume(cdm, header, id, false);
}

int cdmStopPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id) {
    if (commonChecks(cdm, id) != 0) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    if (patient != nullptr && cmpGetState(patient) == PATIENT_STATE_STOPPED) return 0;
    // No such patient (never opened, or stopped and destroyed by a stop that came first, such as
    // another instructor's at the same moment): nothing is stopped, so nothing is announced or
    // logged. The stop of the patient is announced once, by the stop that stopped it.
    if (patient == nullptr) {
        // Said to the requester's refusal line (a stop that waited for the lock of the stop that
        // ended the patient finds it gone); the cause stays this thread's for other callers.
        const std::string ended = cdmPatientEndCause(cdm, id);
        cdmNoteRefusalReason(!ended.empty() ? ended
                                            : "the core service has no patient " + patientText(id) +
                                                  " (stopped by another stop, or never opened)");
        com_kelmo::csSetFailureCause("it is no longer in the core data manager's table (ended by another stop)");
        return -1;
    }
    // What did not finish is kept as this thread's failure cause, for the caller's line.
    std::string causes;
    auto note = [&causes](const std::string& cause) { causes += (causes.empty() ? "" : "; ") + cause; };
    int result = 0;
    if (physiology != nullptr) {
        result = model::stopPatient(physiology);
        if (result == 0) cmpSetState(patient, PATIENT_STATE_STOPPED);
        else note("its physiology's threads (model, sync, scheduler) did not all end in order");
    } else {
        cmpSetState(patient, PATIENT_STATE_STOPPED);
    }
    {
        // Once it is gone, a request for the id is refused as one for a stopped patient.
        std::lock_guard<std::mutex> guard(cdm->stoppedTimesLock);
        cdm->stoppedIds.insert(id);
    }
    cmpSignalDataChange(patient);
    // Before its stop is announced: an engine that hears of the patient only after it is gone
    // (the log engine, behind with its events) still learns the time the patient stopped at.
    cdmRememberStoppedPatientTimes(cdm, patient);
    CdmChainRecord record = makeRecord(header, id);
    record.success = result != -1;
    const CdmPatientOpsServices* services = cdm->patientOps;
    if (services != nullptr && services->forgetDrugPatient != nullptr) {
        const int forgot = services->forgetDrugPatient(services->context, id);
        if (forgot != 0) note("the drug manager did not forget it");
        result |= forgot;
    }
    if (services != nullptr && services->stopActivityRecording != nullptr) {
        services->stopActivityRecording(services->context, id);
    } else {
        db_setLogActivityRecording(id, -1, false);  // silent -1 without database parameters
    }
    // The caller holds the patient's lock exclusively. The stop's event and row come from the
    // chain step under it; the agents that carried the patient to peers are ended without it
    // (their receive threads may be waiting for it: a peer giving back its subscription as its
    // last watcher leaves), with any agent attached meanwhile; the patient is destroyed under the
    // lock again. Nothing that needs another lock is done once it is taken again (a thread that
    // holds such a lock may be waiting for the patient's).
    {
        const DeferredAgentDrops deferred(id);
        runChainStep(cdm, CHAIN_EVENT_STOP, record);
        if (csPluginHasDeferredAgentDrops()) {
            const PatientEnding ending(cdm, id);
            const bool held = cdmWriteUnlockPatient(cdm, id) == 0;
            csPluginStopDeferringAgentDrops();  // ends the agents taken out of their slots
            // An agent an application or a peer attached to the patient meanwhile goes too.
            if (ORVACoreDataGeneralService* gs = generalServiceOf(cdm); gs != nullptr)
                cdgsDropPatientAgents(gs, -1, id);
            if (held && cdmWriteLockPatient(cdm, id) != 0) {
                CSLOG(com_kelmo::CSLOG_ERROR, kCoreDataPatientOpsSource)
                    << "Patient " << patientText(id) << ": its lock could not be taken again after its stop";
            }
        }
    }
    const int destroyed = cdmDestroyPatient(cdm, id);
    if (destroyed != 0) note("its record or physiology could not be freed");
    result |= destroyed;
    com_kelmo::csSetFailureCause(causes);
    return result;
}

int xL_stopPatient(ORVACoreDataManager* cdm, const CSRequestHeader*, int32_t id) {
    if (cdm == nullptr || badId(id)) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (cdmIsLocalPatientId(cdm, id)) return -1;
    ORVACoreDataGeneralService* gs = generalServiceOf(cdm);
    if (gs == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id); patient != nullptr) cmpSignalDataChange(patient);
    const CSRequestHeader zeroed{};
    const int result = chainReleaseRemotePatient(gs, id, &zeroed);
    return result | cdmDestroyPatient(cdm, id);
}

int cdmListBookmarks(ORVACoreDataManager* cdm, const CSRequestHeader*, int32_t id, ORVAArray* list) {
    if (cdm == nullptr || badId(id) || list == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (!cdmIsLocalPatientId(cdm, id)) return -1;
    if (list->insert == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    return patient == nullptr ? -1 : cmpListBookmarks(patient, list);
}

int32_t cdmBookmarkPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, const char* name,
                           BookmarkOutcome* outcome) {
    BookmarkOutcome local{};
    BookmarkOutcome& out = outcome != nullptr ? *outcome : local;
    out = BookmarkOutcome{};
    if (cdm == nullptr || badId(id) || name == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (!cdmIsLocalPatientId(cdm, id)) return -1;
    if (!hasGeneralService(cdm)) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    // A stop lets the patient's lock go after its own event and row, while it ends the agents
    // that carried the patient (cdmStopPatient): a bookmark that takes the lock meanwhile finds
    // the patient stopped. Its physiology is stopped: a snapshot of it, and an event after the
    // stop's, would say a bookmark was made in a life that has ended. Refused with that cause,
    // and nothing is announced or logged.
    if (const std::string ended = cdmPatientEndCause(cdm, id); !ended.empty() || patient == nullptr) {
        out.ended = true;
        sayRefused(physiology, id, "bookmark/ended", "Refused bookmark",
                   !ended.empty() ? ended : "the core service has no such patient (stopped, or never opened)");
        return PATIENT_NO_ID;
    }
    // One opened and not started has no run (and no start snapshot) yet: a bookmark of it could
    // be neither listed nor rewound to. Said with its cause, as its list and rewind are; nothing
    // is announced.
    if (patient != nullptr && cmpGetState(patient) == PATIENT_STATE_OPENED) {
        out.notStarted = true;
        sayRefused(physiology, id, "bookmark/not-started", "Refused bookmark", kNotStartedCause);
        return PATIENT_NO_ID;
    }
    BookmarkDescriptor descriptor{};
    descriptor.bookmarkId = PATIENT_NO_ID;
    // Bounded copy: a name of 128 bytes or more is refused and published cut.
    const size_t length = strnlen(name, BOOKMARK_NAME_LENGTH);
    memcpy(descriptor.name, name, length < sizeof(descriptor.name) ? length : sizeof(descriptor.name) - 1);
    if (patient != nullptr && physiology != nullptr && length < static_cast<size_t>(BOOKMARK_NAME_LENGTH)) {
        const PendingChangesPassed passed(patient);
        model::PatientSnapshot* snapshot = model::createPatientSnapshot(physiology);
        if (snapshot != nullptr) {
            descriptor.bookmarkId = cmpAddBookmark(patient, name, snapshot);
            if (descriptor.bookmarkId == PATIENT_NO_ID) model::freePatientSnapshot(snapshot);
        }
        if (const PatientBookmark* b =
                descriptor.bookmarkId == PATIENT_NO_ID ? nullptr : cmpGetBookmark(patient, descriptor.bookmarkId);
            b != nullptr) {
            out.made = true;
            out.snapshotTimeMs = b->snapshotTimeMs;
            out.capturedAtMs = b->capturedAtMs;
        }
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = descriptor.bookmarkId != PATIENT_NO_ID;
    record.bookmarkPointer = &descriptor;
    runChainStep(cdm, CHAIN_EVENT_BOOKMARK, record);
    return descriptor.bookmarkId;
}

int cdmRewindPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, int32_t bookmarkId) {
    if (commonChecks(cdm, id) != 0) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    const std::string head = "Refused rewind to bookmark " + patientText(bookmarkId);
    // Refusals before anything is restored are said with their cause and announce nothing (the
    // rewind's event names a bookmark the patient has); the handler answers its requester.
    if (patient == nullptr) {
        sayRefused(physiology, id, "rewind/unknown", head, "the core service has no such patient");
        return -1;
    }
    if (cmpGetState(patient) == PATIENT_STATE_OPENED) {
        sayRefused(physiology, id, "rewind/not-started", head, kNotStartedCause);
        return -1;
    }
    if (physiology == nullptr) {
        sayRefused(physiology, id, "rewind/passive", head, kPassiveCause);
        return -1;
    }
    PatientBookmark* bookmark = badId(bookmarkId) ? nullptr : cmpGetBookmark(patient, bookmarkId);
    if (bookmark == nullptr || bookmark->snapshot == nullptr || bookmark->bookmarkId != bookmarkId) {
        sayRefused(physiology, id, "rewind/no-bookmark", head,
                   "the patient has no bookmark " + patientText(bookmarkId) + " (its bookmark list names them)");
        return -1;
    }
    BookmarkDescriptor descriptor{};
    descriptor.bookmarkId = bookmarkId;
    int result = -1;
    memcpy(descriptor.name, bookmark->name, sizeof(descriptor.name));
    {
        const PendingChangesPassed passed(patient);
        if (model::restorePatientSnapshot(physiology, bookmark->snapshot) == 0) {
            result = cmpRestoreBookmark(patient, bookmarkId);
            cmpTakeRestoredValues(patient);
        }
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = result != -1;
    record.bookmarkPointer = &descriptor;
    runChainStep(cdm, CHAIN_EVENT_REWIND, record);
    return result;
}

int cdmGivePatientDrug(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id,
                       const CdmDrugRequest* request) {
    if (cdm == nullptr || badId(id) || request == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (!cdmIsLocalPatientId(cdm, id)) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    if (!hasGeneralService(cdm) || physiology == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (request->name == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    // Every refusal names the drug, the dose and the patient with its true cause.
    const std::string drug(request->name, strnlen(request->name, 64));
    const std::string head = "Refused dose " + numberText(request->dose) + " of " + drug;
    if (request->kind == 1) {
        sayRefused(physiology, id, "drug/" + drug + "/kind", head, "a drug is given by its name here, not by kind 1");
        return -1;
    }
    const int32_t kind = administrationKind(request->route);
    if (kind < 0) {
        sayRefused(physiology, id, "drug/" + drug + "/route", head,
                   "route " + std::to_string(request->route) + " is not one of 0 to 3");
        return -1;
    }
    ORVACoreManagerPatient* target = cdmFindPatient(cdm, id);
    if (target != nullptr && cmpGetState(target) == PATIENT_STATE_OPENED) {
        sayRefused(physiology, id, "drug/" + drug + "/opened", head,
                   "the patient is opened, not started: a drug is given to a started patient");
        return -1;
    }
    model::DrugRecord known{};
    const bool knows = model::getDrugRecordByName(physiology, request->name, &known) == 0;
    const bool doseTaken =
        std::isfinite(request->dose) && request->dose >= 0.0f && request->dose <= model::MAX_DRUG_DOSE;
    int result = -1;
    if (!doseTaken || !knows) {
        // The physiology says a refused dose in its own WARNING; the agent's line says it too.
        if (!doseTaken) {
            result = model::administerDrugByName(physiology, request->name, kind, request->dose);
            cdmNoteRefusalReason(head + ": " + numberText(request->dose) + " is not a finite number from 0 to " +
                                 numberText(model::MAX_DRUG_DOSE) + "; patient " + patientText(id));
        } else {
            sayRefused(physiology, id, "drug/" + drug + "/unknown", head,
                       "the patient has no drug named \"" + drug + "\" (none of its drug list)");
        }
        return -1;
    }
    result = model::administerDrugByName(physiology, request->name, kind, request->dose);
    if (result == -1) {
        sayRefused(physiology, id, "drug/" + drug + "/given", head, "the physiology did not take the dose");
        return -1;
    }
    if (ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id); patient != nullptr) {
        result = cmpAddVariable(patient, request->name);
        if (result == -1) return -1;
    }
    CdmChainRecord record = makeRecord(header, id);
    record.success = 1;
    record.requestPointer = request;
    runChainStep(cdm, CHAIN_EVENT_DRUG, record);
    return result;
}

int cdmResetPatientDrugs(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id,
                         const CdmDrugRequest* request) {
    if (cdm == nullptr || badId(id) || request == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (!cdmIsLocalPatientId(cdm, id)) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    if (!hasGeneralService(cdm) || physiology == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    int result = -1;
    if (request->kind == 0) {
        if (request->name == nullptr) {
            CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
            return -1;
        }
        const std::string drug(request->name, strnlen(request->name, 64));
        model::DrugRecord known{};
        if (model::getDrugRecordByName(physiology, request->name, &known) != 0) {
            sayRefused(physiology, id, "drug-reset/" + drug + "/unknown", "Refused reset of drug " + drug,
                       "the patient has no drug named \"" + drug + "\" (none of its drug list)");
            return -1;
        }
        result = model::resetDrugLevel(physiology, request->name);
        if (result == -1)
            sayRefused(physiology, id, "drug-reset/" + drug + "/level", "Refused reset of drug " + drug,
                       "the physiology did not clear its level");
    } else if (request->kind == PATIENT_NO_ID) {
        result = model::resetAllDrugLevels(physiology);
        if (result == -1)
            sayRefused(physiology, id, "drug-reset/all", "Refused reset of every drug",
                       "the physiology did not clear their levels");
    } else {
        sayRefused(physiology, id, "drug-reset/kind", "Refused drug reset of kind " + std::to_string(request->kind),
                   "the kind must be 0 (one drug, by name) or 0x7FFFFFFF (every drug)");
    }
    if (result == -1) return -1;
    CdmChainRecord record = makeRecord(header, id);
    record.success = 1;
    record.requestPointer = request;
    runChainStep(cdm, CHAIN_EVENT_DRUG_RESET, record);
    return result;
}

int cdmAdministerFluids(ORVACoreDataManager* cdm, const CSRequestHeader*, int32_t id, int32_t mode, ORVAArray* list) {
    if (cdm == nullptr || badId(id) || mode < 0 || list == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    if (!cdmIsLocalPatientId(cdm, id)) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    if (!hasGeneralService(cdm) || physiology == nullptr || list->getCount == nullptr ||
        list->elementSize != static_cast<int32_t>(sizeof(CdmFluidEntry))) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    const int32_t count = list->getCount(list);
    if (count <= 0 || mode > 1) return -1;
    int32_t given = 0;
    int last = 0;
    for (int32_t i = 0; i < count; ++i) {
        CdmFluidEntry entry{};
        memcpy(&entry, list->get(list, i), sizeof(entry));
        entry.name[sizeof(entry.name) - 1] = '\0';
        if (entry.physiologyCode == -1) {
            CdmSubscriptionRecord* subscription = cdmFindDataSubscription(cdm, entry.name);
            entry.physiologyCode = subscription != nullptr ? subscription->code : -1;
            if (entry.physiologyCode == -1) {
                sayRefused(physiology, id, std::string("fluids/") + entry.name + "/unknown",
                           std::string("Refused value of ") + entry.name + " (fluids)",
                           "not a fluid: the patient has no fluid of that name");
                continue;
            }
        }
        if (!std::isfinite(entry.volume)) {
            sayRefused(physiology, id, std::string("fluids/") + entry.name + "/finite",
                       std::string("Refused value of ") + entry.name + " (fluids)",
                       "volume " + numberText(entry.volume) + " ml is not a finite number");
            continue;
        }
        // The physiology says a refusal in its WARNING (within its limit of lines); the refusal
        // line of the application that asked says the same cause, not a guess at one.
        std::string refusal;
        last = model::administerFluid(physiology, entry.physiologyCode, entry.volume,
                                      static_cast<float>(entry.duration), &refusal);
        if (last == 0) {
            ++given;
        } else if (!refusal.empty()) {
            cdmNoteRefusalReason(std::string("Refused value of ") + entry.name + " (fluids): " + refusal + "; patient " +
                                 patientText(id));
        }
    }
    return last == -1 ? -1 : given;
}

namespace {

constexpr int32_t kMaternalFetalType = 3;

// The variable list and the drug-state list of one save, freed on every path.
struct SaveLists {
    PatientProfileRecord profile{};
    ORVAArray drugStates{};
    bool ready = false;
    SaveLists() { ready = db_initPatientProfile(&profile) == 0 && db_initPatientDrugStateList(&drugStates) == 0; }
    ~SaveLists() {
        db_freePatientProfile(&profile);
        db_freePatientDrugStateList(&drugStates);
    }
    SaveLists(const SaveLists&) = delete;
    SaveLists& operator=(const SaveLists&) = delete;
};

// The stored profile id of the patient's entry in the general service's patient list; -1 without
// an entry.
int32_t storedProfileId(ORVACoreDataGeneralService* gs, int32_t id) {
    if (gs == nullptr) return -1;
    cdgsLockPatientList(gs, id);
    const PatientInfoEntry* entry = findObjectRecordById(gs, id);
    const int32_t profileId = entry != nullptr ? entry->profileId : -1;
    cdgsUnlockPatientList(gs, id);
    return profileId;
}

}  // namespace

int savePatientProfile(ORVACoreDataManager* cdm, int32_t id, int32_t ctgArgument, int32_t nameLength,
                       const char* name) {
    if (cdm == nullptr || badId(id) || (nameLength > 0 && name == nullptr)) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    // Save as: a name of 1..127 bytes, refused before the database is touched.
    const bool saveAs = name != nullptr;
    if (saveAs && (nameLength < 1 || nameLength >= BOOKMARK_NAME_LENGTH)) return -1;
    SaveLists lists;
    if (!lists.ready) return -1;
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
    if (physiology == nullptr || patient == nullptr) return -1;
    cmpPassPendingChanges(patient);
    if (model::savePatient(physiology, &lists.drugStates, &lists.profile.variables) == -1) return -1;
    if (cmpCollectProfileVariables(&lists.profile.variables, patient) == -1) return -1;
    // The profile's rows that name nothing the patient has go back as they were stored.
    for (const ProfileVariable& row : patient->keptProfileRows)
        if (lists.profile.variables.insert(&lists.profile.variables, -1, &row) != 0) return -1;
    const int32_t profileId = storedProfileId(generalServiceOf(cdm), id);
    if (profileId < 0) return -1;
    lists.profile.id = profileId;
    lists.profile.patientId = id;
    // A maternal-fetal patient's CTG tracings, when asked for, are stored in the save's own
    // transaction: the profile, its rows and the tracings all, or (one refused) none of them.
    const CtgTracingSave tracings{id, ctgArgument};
    const CtgTracingSave* ctg =
        ctgArgument >= 0 && model::getPatientType(physiology) == kMaternalFetalType ? &tracings : nullptr;
    int result;
    if (saveAs) {
        const size_t length = strnlen(name, static_cast<size_t>(nameLength));
        memcpy(lists.profile.name, name, length);
        lists.profile.name[length] = '\0';
        result = db_savePatientAsNew(&lists.profile, &lists.drugStates, ctg);
        // A save that made no profile (no row from the database) is a failure.
        if (result <= 0) result = -1;
    } else {
        result = db_savePatientParameters(&lists.profile, &lists.drugStates, ctg) == -1 ? -1 : 0;
    }
    if (result == -1) {
        // The database refused it: said with its cause (the requester's refusal line names who asked).
        const std::string cause = db_lastSaveFailure();
        sayRefused(physiology, id, saveAs ? "save-as/database" : "save/database",
                   saveAs ? "Refused save-as \"" + std::string(lists.profile.name) + "\"" : "Refused save",
                   "the database did not store it" + (cause.empty() ? std::string() : " (" + cause + ")"));
        return -1;
    }
    if (result != -1) CSLOG(com_kelmo::CSLOG_INFO, kCoreDataPatientOpsSource) << "Patient Saved";
    return result;
}

int savePatientAndNotify(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, int32_t ctgArgument) {
    const int result = savePatientProfile(cdm, id, ctgArgument, 0, nullptr);
    if (cdm == nullptr) return result;
    CdmChainRecord record = makeRecord(header, id);
    record.success = result != -1;
    runChainStep(cdm, CHAIN_EVENT_SAVE, record);
    return result;
}

int32_t saveAsPatientAndNotify(ORVACoreDataManager* cdm, int32_t ctgArgument, const CSRequestHeader* header,
                               int32_t id, int32_t nameLength, const char* name, int32_t value) {
    if (cdm == nullptr || name == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return PATIENT_NO_ID;
    }
    const int result = savePatientProfile(cdm, id, ctgArgument, nameLength, name);
    const int32_t reference =
        result == -1 ? PATIENT_NO_ID : static_cast<int32_t>(static_cast<uint32_t>(cdm->idBase) | (result & 0xFFFF));
    // word[0]: the new profile's whole id, which the patient's list entry keeps for later saves.
    const CSPatientNameRecord nameRecord{reference, name, {result == -1 ? PATIENT_NO_ID : result, 0, 0}};
    CdmChainRecord record = makeRecord(header, id);
    record.nameRecord = &nameRecord;
    record.success = reference != PATIENT_NO_ID;
    record.value1.word = nameLength;
    record.value2 = value;
    runChainStep(cdm, CHAIN_EVENT_SAVE, record);
    return reference;
}

int cdmGetPatientDrugRecord(ORVACoreDataManager* cdm, int32_t id, const char* name, model::DrugRecord* out) {
    if (cdm == nullptr || name == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cdm, id);
    if (!hasGeneralService(cdm) || physiology == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    return model::getDrugRecordByName(physiology, name, out);
}

int cdmRunGeneralServiceChainStep(ORVACoreDataGeneralService* gs, int32_t event, const CdmChainRecord* record) {
    if (gs == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
    ChainStepRecord step{};
    step.header = record->header;
    step.nameRecord = static_cast<const CSPatientNameRecord*>(record->nameRecord);
    step.success = record->success;
    static_assert(sizeof(step.value1) == sizeof(record->value1));
    memcpy(&step.value1, &record->value1, sizeof(step.value1));
    step.value2 = record->value2;
    ChainBookmarkName bookmark{};
    if (record->bookmarkPointer != nullptr) {
        bookmark.name = record->bookmarkPointer->name;
        bookmark.nameLength =
            static_cast<int32_t>(strnlen(record->bookmarkPointer->name, sizeof(record->bookmarkPointer->name) - 1));
        step.bookmark = &bookmark;
    }
    ChainDrugRequest drug{};
    if (record->requestPointer != nullptr) {
        drug = ChainDrugRequest{record->requestPointer->kind, record->requestPointer->route,
                                record->requestPointer->dose, record->requestPointer->name};
        step.request = &drug;
    }
    const int32_t id = record->patientId;
    switch (event) {
    case CHAIN_EVENT_OPEN: return chainPatientOpened(gs, id, &step);
    case CHAIN_EVENT_START: return chainPatientStarted(gs, id, &step);
    case CHAIN_EVENT_PAUSE: return chainPatientPaused(gs, id, &step);
    case CHAIN_EVENT_STOP: return chainPatientStopped(gs, id, &step);
    case CHAIN_EVENT_RESET: return chainPatientReset(gs, id, &step);
    case CHAIN_EVENT_SPEED: return chainPatientSpeed(gs, id, &step);
    case CHAIN_EVENT_BOOKMARK: return chainPatientBookmarked(gs, id, &step);
    case CHAIN_EVENT_REWIND: return chainPatientRewound(gs, id, &step);
    case CHAIN_EVENT_SIMULATOR: return chainSimulatorAttachment(gs, id, &step);
    case CHAIN_EVENT_DRUG: return chainDrugGiven(gs, id, &step);
    case CHAIN_EVENT_DRUG_RESET: return chainDrugReset(gs, id, &step);
    case CHAIN_EVENT_SAVE:
        return step.nameRecord != nullptr ? chainPatientSavedAs(gs, id, &step) : chainPatientSaved(gs, id, &step);
    default:
        CS_ARGCHECK_TRACE(kCoreDataPatientOpsSource);
        return -1;
    }
}
