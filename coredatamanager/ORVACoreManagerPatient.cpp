/*
 * Runs one patient from set-up to teardown and moves its values while it lives. The order is
 * cmpInit, cmpSetPhysiology, cmpStart, cmpStop, cmpRelease, and a patient with a physiology gets
 * two threads between start and stop. The tick thread follows the patient's timer, moves ramps and
 * values and wakes the tick readers, while the drug thread copies drug levels into the variable
 * store at a fixed pace. Both end on the shared running flag, which cmpStop clears before it wakes
 * and joins them. Owner updates and tick readers have a mutex each, so other threads may use them
 * while the patient runs.
 */
#include "ORVACoreManagerPatient.h"
#include "Platform.h"

#include "ORVAPatientBookmarks.h"

#include "CSLog.h"
#include "Models.h"
#include "ORVACoreDataManager.h"
#include "PatientDrugs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace model = com_kelmo::model;

namespace {

constexpr const char* kCoreManagerPatientSource = "ORVACoreManagerPatient";

// While no tick comes (a paused patient) the tick thread sleeps in waits this long: nothing is
// due then, and a stop wakes it at once (cmpStop broadcasts the timer's event under its lock).
constexpr int32_t kQuietTickWaitUs = 500000;

// One thread per running patient follows the physiology's external data timer. Per tick it runs,
// in this order, the ramps and the due inputs into the physiology, then the due outputs out of the
// physiology and PATIENT_SYSTEMTIME, and then wakes the data agents with work due on the tick.
// Both halves once ran on threads of their own that woke on the same expiry and did nothing the
// other waited for; one thread halves the wake-ups and the fight for the timer's lock.
void tickLoop(ORVACoreManagerPatient* patient) {
    platform::setCurrentThreadName("patient-io");
    SchedulerTimer* timer = patient->timer;
    // Without a physiology or a timer there is nothing to follow, so the thread ends at once and
    // cmpStop merely joins it.
    if (patient->physiology == nullptr || timer == nullptr || patient->running.load() == 0) return;
    PatientSubscriptions* inputs = &patient->variables.write;
    PatientSubscriptions* outputs = &patient->variables.read;
    // Starting from 0 means that a timer which has already counted, say to 5, makes the first pass
    // run without waiting and covers ticks 1 to 5.
    int32_t lastTick = 0;
    int64_t elapsedTicks = 0;
    int32_t rampClock = std::max(cmpPatientClockTick(patient), 0);
    for (;;) {
        // Worked out again on each pass, so a changed speed sets the length of the next wait.
        const PatientTickWaits waits = cmpTickWaits(timer->period, model::getPatientSpeedFactor(patient->physiology));
        int32_t waitUs = waits.firstWaitUs;
        lockORVAExclusive(&timer->event);
        // The tick count is compared again after each wake-up, so a wait that merely ran out does
        // not start a pass. Only a new tick or a stop leads out of the loop.
        while (timer->tickCount == lastTick && patient->running.load() == 1) {
            waitORVAEventUs(&timer->event, waitUs);
            waitUs = kQuietTickWaitUs;
        }
        const int32_t tick = timer->tickCount;
        const int32_t previousTick = lastTick;
        const int64_t elapsedBefore = elapsedTicks;
        elapsedTicks = cmpAdvanceElapsedTicks(elapsedTicks, lastTick, tick);
        lastTick = tick;
        unlockORVAExclusive(&timer->event);
        // Checked after the timer's lock is released, so a stop never leaves it locked. A stop
        // ends the wait with the tick unchanged, and this return keeps that false step out of the
        // exchanges.
        if (patient->running.load() != 1) return;
        // The ramps follow the patient's own clock: the model may be some ticks behind the
        // timer (at a high speed, after a late wake-up) or let ticks slip, and a ramp's time is
        // the patient's. A pass that cannot read that clock goes on from its last reading by the
        // timer's ticks.
        const int32_t patientTick = cmpPatientClockTick(patient);
        // The addition is unsigned so that a very long run wraps instead of overflowing a signed
        // number. With the last reading at 1000 and elapsed ticks going from 500 to 503, the clock
        // goes on at 1003.
        rampClock = patientTick >= 0 ? patientTick
                                     : static_cast<int32_t>(static_cast<uint32_t>(rampClock) +
                                                            static_cast<uint32_t>(elapsedTicks - elapsedBefore));
        cmpTickControlGroup(patient, static_cast<uint32_t>(rampClock));
        // Every group that fell due since the last pass: a late wake-up skips no input or output.
        cmpExchangeValuesSince(inputs, patient, 1, static_cast<uint32_t>(previousTick), static_cast<uint32_t>(tick));
        cmpExchangeValuesSince(outputs, patient, 0, static_cast<uint32_t>(previousTick), static_cast<uint32_t>(tick));
        if (patient->systemTimeIndex != -1) {
            // The product is formed in double and narrowed once, so rounding errors do not add up
            // from tick to tick. A period of 12000 µs and 250 elapsed ticks give 12.0 * 250 = 3000
            // ms.
            const float ms =
                static_cast<float>(static_cast<double>(timer->period) / 1000.0 * static_cast<double>(elapsedTicks));
            cmpWriteValues(patient, 1, &patient->systemTimeIndex, &ms, -1);
        }
        cmpSignalTickRead(patient, tick);
        if (patient->running.load() == 0) return;
    }
}

// Copies the physiology's published drug levels into the variables of the same names until the
// patient stops. A drug whose name has no variable is passed over, and a failed copy skips the
// round and is tried again after the next wait.
void drugStateLoop(ORVACoreManagerPatient* patient) {
    platform::setCurrentThreadName("patient-drugs");
    ORVAArray* list = &patient->variables.drugStates;
    while (patient->running.load() != 0) {
        list->clear(list);
        if (model::copyPublishedDrugStates(patient->physiology, list) == 0) {
            for (int32_t i = 0; i < list->count; ++i) {
                auto* level = orvaArrayAt<PatientDrugLevel>(list, i);
                if (level == nullptr) continue;
                char name[DATA_IDENTIFIER_NAME_LENGTH] = {};
                // One byte less than the zeroed buffer is copied, so the name stays terminated
                // even when the source fills its whole field.
                memcpy(name, level->name, sizeof(name) - 1);
                const int32_t index = cmpFindVariableIndex(patient, name);
                if (index >= 0) cmpWriteValues(patient, 1, &index, &level->value, 0);
            }
        }
        // The period is real time and does not shrink or grow with the patient's speed. The
        // predicate ends the wait early on a stop and sends a spurious wake-up back to sleep.
        std::unique_lock guard(patient->pauseMutex);
        patient->pauseCondition.wait_for(guard, std::chrono::microseconds(PATIENT_DRUG_STATE_PERIOD_US),
                                         [patient] { return patient->running.load() == 0; });
    }
}

// Frees the scheduler the patient owns and its thread handle. Both pointers are cleared, so a
// second call does nothing. The timer made by cmpInit belongs to this scheduler, which is why
// callers also clear patient->timer.
void releaseScheduler(ORVACoreManagerPatient* patient) {
    if (patient->scheduler != nullptr) {
        destroyScheduler(patient->scheduler);
        delete patient->scheduler;
        patient->scheduler = nullptr;
    }
    if (patient->schedulerThread != nullptr) {
        closeORVAThread(patient->schedulerThread);
        patient->schedulerThread = nullptr;
    }
}

}  // namespace

// Turns a tick period in patient time into two real-time waits, the plain period and one a quarter
// longer. A period of 12000 µs at speed 2 gives 6000 and 7500. A speed that is zero, negative or
// not finite counts as 1. With the cap at 1.0e9 the longer wait is at most 1.25e9, which still
// fits an int32_t.
PatientTickWaits cmpTickWaits(int32_t periodUs, float speed) {
    const double divisor = std::isfinite(speed) && speed > 0.0f ? static_cast<double>(speed) : 1.0;
    double scaled = static_cast<double>(periodUs) / divisor;
    if (scaled > 1.0e9) scaled = 1.0e9;  // a tiny speed must not overflow the wait
    const int32_t t = static_cast<int32_t>(scaled);
    return PatientTickWaits{t, t + t / 4};
}

// Adds the ticks passed since the last pass: 10 elapsed with the timer going from 5 to 8 gives 13.
// When the counter has gone back, as from 5 to 2, the distance is unknown and one tick is counted,
// giving 11, so the elapsed time never runs backwards.
int64_t cmpAdvanceElapsedTicks(int64_t elapsed, int32_t lastTick, int32_t tick) {
    return tick > lastTick ? elapsed + (static_cast<int64_t>(tick) - lastTick) : elapsed + 1;
}

// Prepares a slot for a new patient and refuses one still in use. Since a slot is used again after
// cmpRelease, fields of its last patient are reset here. On failure, what was already made is
// released and the slot stays uninitialised.
int cmpInit(ORVACoreManagerPatient* patient, const PatientCreationRecord* record) {
    if (patient == nullptr || record == nullptr || patient->initialised) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    // A result equal to the field's length means there is no terminator. Such a record is refused
    // before anything in the slot changes, so the whole-array copies below always bring a
    // terminator along.
    if (strnlen(record->name, PATIENT_NAME_LENGTH) >= static_cast<size_t>(PATIENT_NAME_LENGTH) ||
        strnlen(record->description, PATIENT_DESCRIPTION_LENGTH) >= static_cast<size_t>(PATIENT_DESCRIPTION_LENGTH)) {
        return -1;
    }
    memcpy(patient->name, record->name, sizeof(patient->name));
    memcpy(patient->description, record->description, sizeof(patient->description));
    getORVATime(&patient->createdAt);
    patient->kind = record->kind;
    patient->maxSessionSeconds = record->maxSessionSeconds;
    if (cmpInitVariableStore(&patient->variables, record->valueCapacity) != 0) return -1;
    patient->variables.patient = patient;
    patient->currentBookmark = nullptr;
    patient->keptProfileRows.clear();
    patient->controlGroup = DataControlGroup{};
    patient->controlGroupStarted = false;
    patient->physiology = nullptr;
    patient->timer = nullptr;
    patient->scheduler = nullptr;
    if (initORVAEvent(&patient->dataChange) != 0) {
        cmpReleaseVariableStore(&patient->variables);
        return -1;
    }
    setORVAEventValue(&patient->dataChange, 0);
    patient->dataChangeReady = true;
    patient->lastTickRead.store(0);  // the slot's last patient's ticks are not this one's
    patient->lastTickReadAtUs.store(0);
    patient->cdm = record->cdm;
    patient->slot = record->slot;
    patient->id = record->id;
    patient->state.store(PATIENT_STATE_CREATED);
    patient->ownerSent.store(0);
    {
        std::lock_guard<std::mutex> guard(patient->ownerUpdatesMutex);
        patient->ownerUpdates.clear();  // the slot's last patient's updates are not this one's
    }
    patient->life.store(0);  // the slot's last patient's life is not this one's: no start yet
    patient->lock = nullptr;
    // Set before any start, so a cmpStop on a patient that was never started does not return early
    // and still signals the data change.
    patient->running.store(1);
    patient->schedulerThread = nullptr;
    // An active patient gets its timer from the physiology in cmpSetPhysiology, while the other
    // kinds bring their own scheduler. If that cannot be made, initialisation goes on with a null
    // timer, and cmpSetPhysiology with a null physiology then returns -1.
    if (patient->kind != PATIENT_KIND_ACTIVE) {
        auto* scheduler = new (std::nothrow) Scheduler{};
        if (scheduler != nullptr && initScheduler(scheduler) == 0) {
            patient->scheduler = scheduler;
            patient->timer = addSchedulerTimer(scheduler, 0, "CMP Timer", 0, CMP_TIMER_PERIOD_US, CMP_TIMER_PHASE_US);
        } else {
            delete scheduler;
        }
    }
    patient->bookmarks = cmpCreateBookmarkTable();
    patient->initialised = true;
    cmpAddVariable(patient, "PATIENT_TIME");
    cmpAddVariable(patient, "PATIENT_SYSTEMTIME");
    patient->systemTimeIndex = cmpFindVariableIndex(patient, "PATIENT_SYSTEMTIME");
    // Undoes the steps above. The timer pointer is cleared because its scheduler has gone, and
    // dataChangeReady falls before the event is destroyed so that cmpSignalDataChange refuses to
    // touch it.
    if (patient->systemTimeIndex < 0 || patient->bookmarks == nullptr) {
        patient->initialised = false;
        cmpReleaseBookmarkTable(patient->bookmarks);
        patient->bookmarks = nullptr;
        releaseScheduler(patient);
        patient->timer = nullptr;
        patient->dataChangeReady = false;
        destroyORVAEvent(&patient->dataChange);
        cmpReleaseVariableStore(&patient->variables);
        patient->running.store(0);
        return -1;
    }
    return 0;
}

// Must come before cmpStart for an active patient. A physiology's external data timer takes the
// place of the patient's own, and the variable store is told which timer counts. A null physiology
// is accepted for the other kinds as long as cmpInit made them a timer. The pointer is kept even
// when -1 is returned.
int cmpSetPhysiology(ORVACoreManagerPatient* patient, PatientPhysiologyRecord* physiology) {
    if (patient == nullptr || !patient->initialised) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    patient->physiology = physiology;
    if (physiology != nullptr) patient->timer = model::getExternalDataTimer(physiology);
    if ((physiology != nullptr || patient->kind != PATIENT_KIND_ACTIVE) && patient->timer != nullptr) {
        return cmpSetVariableTimer(&patient->variables, patient->timer);
    }
    CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
    return -1;
}

int cmpStartControlGroup(ORVACoreManagerPatient* patient) {
    if (patient == nullptr || !patient->initialised) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    // A repeated start keeps the ramps already running instead of setting up the group afresh.
    if (patient->controlGroupStarted) return 0;
    DataControlGroupSettings settings{};
    settings.capacity = PATIENT_RAMP_CAPACITY;
    settings.entrySize = sizeof(PatientRampEntry);
    // Uses the same fallback period as cmpPatientClockTick, so the ramps and the clock that moves
    // them count in the same unit.
    settings.tickPeriod = patient->timer != nullptr ? patient->timer->period : PATIENT_TIMER_PERIOD_US;
    settings.owner = patient;
    settings.step = cmpRampStep;
    settings.compare = compareRampEntries;
    if (dcgInit(&patient->controlGroup, &settings) != 0) return -1;
    // Ramps count the patient's ticks from here on: none can be started before.
    patient->controlGroupTick = std::max(cmpPatientClockTick(patient), 0);
    patient->controlGroupStarted = true;
    return 0;
}

int cmpStopControlGroup(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    if (!patient->controlGroupStarted) return 0;
    // Cleared before the release, so later ticks are refused, and the second call that cmpRelease
    // makes after cmpStop returns 0 without releasing twice.
    patient->controlGroupStarted = false;
    return dcgRelease(&patient->controlGroup);
}

// Moves the ramps by the distance between the given tick and the one of the last pass. From 100 to
// 103 they advance 3 ticks; from 100 to 98 they advance 0. The difference is taken in 64 bits and
// then limited, so extreme ticks cannot overflow it.
int cmpTickControlGroup(ORVACoreManagerPatient* patient, uint32_t tick) {
    if (patient == nullptr || !patient->controlGroupStarted) return -1;
    DataControlGroup* group = &patient->controlGroup;
    if (dcgLock(group) != 0) return -1;
    const int32_t now = static_cast<int32_t>(tick);
    const int64_t covered = static_cast<int64_t>(now) - patient->controlGroupTick;
    // Stored even when the clock went back. After a step from 103 to 98, tick 99 then advances the
    // ramps by 1; otherwise they would stand still until the clock passed 103 again.
    patient->controlGroupTick = now;
    const int result = dcgAdvance(group, covered <= 0 ? 0 : covered > INT32_MAX ? INT32_MAX : static_cast<int32_t>(covered));
    dcgUnlock(group);
    return result;
}

// Gives the patient's own time in whole ticks, or -1 when it cannot be read, so callers must check
// the sign or clamp to 0. With a period of 12000 µs, 36 ms gives 36000 / 12000 = tick 3.
int32_t cmpPatientClockTick(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    // Looked up once for the whole process and shared by all patients, as the code belongs to the
    // name and not to a patient.
    static const model::IdentifierCode code = model::getIdentifierModelInfo("PATIENT_TIME", nullptr);
    const int32_t periodUs = patient->timer != nullptr ? patient->timer->period : PATIENT_TIMER_PERIOD_US;
    float ms = 0.0f;
    if (patient->physiology == nullptr || code == static_cast<model::IdentifierCode>(-1) || periodUs <= 0 ||
        model::readPatientValue(patient->physiology, code, &ms) != 0 || !std::isfinite(ms) ||
        ms < 0.0f) {
        return -1;
    }
    // Rounded and not cut off, because a float time can lie just under a tick: 35.999 ms is 2.9999
    // periods and must count as tick 3, not 2.
    const double ticks = std::round(static_cast<double>(ms) * 1000.0 / periodUs);
    return ticks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ticks);
}

// Tells how far the patient's clock has run past the last ramp pass. With that pass at 40, a clock
// of 43 gives 3, while a clock set back to 38 or an unreadable one (-1) gives 0.
int32_t cmpTicksSinceControlGroupPass(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return 0;
    }
    const int64_t passed = static_cast<int64_t>(cmpPatientClockTick(patient)) - patient->controlGroupTick;
    if (passed <= 0) return 0;
    return passed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(passed);
}

// Starts what the patient's kind needs. A remote patient gets at most its scheduler thread, other
// kinds also the ramps, and the two worker threads run only with a physiology. Call cmpStop before
// starting again: assigning to a std::thread that is still joinable terminates the process.
int cmpStart(ORVACoreManagerPatient* patient) {
    if (patient == nullptr || !patient->initialised) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    if (patient->kind != PATIENT_KIND_ACTIVE) {
        int result = 0;
        if (patient->scheduler != nullptr && patient->schedulerThread == nullptr) {
            result = startScheduler(&patient->schedulerThread, patient->scheduler);
        }
        if (patient->kind == PATIENT_KIND_REMOTE) return result;
    } else if (patient->physiology == nullptr) {
        return -1;
    }
    if (cmpStartControlGroup(patient) != 0) return -1;
    // Must be 1 before the threads are made, since both loops end as soon as they read 0.
    patient->running.store(1);
    if (patient->physiology == nullptr) return 0;
    int result = 0;
    try {
        patient->tickThread = std::thread(tickLoop, patient);
        patient->drugStateThread = std::thread(drugStateLoop, patient);
    } catch (const std::system_error&) {
        // One of the threads may already be running here. The running flag stays 1, so a following
        // cmpStop still ends and joins it.
        result = -1;
    }
    return result;
}

// Ends the threads in a fixed order: clear the flag, wake the sleepers, join, then take down what
// the threads used. A second call returns 0 at once. It must not be called from the tick or drug
// thread, which would then join itself.
int cmpStop(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    if (patient->running.load() == 0) return 0;
    int result = 0;
    {
        // The flag changes under the mutex the drug thread waits with. Otherwise the stop could
        // fall between its check and its sleep, and the thread would sleep out a full period.
        std::lock_guard guard(patient->pauseMutex);
        patient->running.store(0);
    }
    patient->pauseCondition.notify_all();
    if (patient->kind != PATIENT_KIND_ACTIVE && patient->scheduler != nullptr) {
        result |= stopScheduler(patient->scheduler);
    }
    // Wake the tick thread at once instead of after its bounded wait.
    if (patient->timer != nullptr) {
        // The flag is already 0 when this lock is taken, so the tick thread either sees it before
        // sleeping or is asleep and gets the broadcast.
        lockORVAExclusive(&patient->timer->event);
        broadcastORVAEvent(&patient->timer->event);
        unlockORVAExclusive(&patient->timer->event);
    }
    for (std::thread* t : {&patient->tickThread, &patient->drugStateThread}) {
        // A thread that was never started is not joinable and is passed over.
        if (t->joinable()) t->join();
    }
    if (patient->schedulerThread != nullptr) {
        result |= joinORVAThread(patient->schedulerThread);
        closeORVAThread(patient->schedulerThread);
        patient->schedulerThread = nullptr;
    }
    // The ramps go only once the tick thread, which ticks them, has ended.
    result |= cmpStopControlGroup(patient);
    result |= cmpSignalDataChange(patient);
    return result;
}

// Frees what cmpInit made and empties the slot for the next patient. It does not join the tick and
// drug threads, which use the variable store freed first here, so cmpStop must have ended them.
// The id, slot number and state keep their last values until the next cmpInit.
int cmpRelease(ORVACoreManagerPatient* patient) {
    if (patient == nullptr || !patient->initialised) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    int result = 0;
    result |= cmpReleaseVariableStore(&patient->variables);
    result |= cmpStopControlGroup(patient);
    patient->currentBookmark = nullptr;
    if (patient->bookmarks != nullptr) result |= cmpReleaseBookmarkTable(patient->bookmarks);
    patient->bookmarks = nullptr;
    releaseScheduler(patient);
    // Waiters are woken while the event still exists; the flag then bars further signals before
    // the event is destroyed.
    if (patient->dataChangeReady) {
        result |= cmpSignalDataChange(patient);
        patient->dataChangeReady = false;
        destroyORVAEvent(&patient->dataChange);
    }
    memset(patient->name, 0, sizeof(patient->name));
    memset(patient->description, 0, sizeof(patient->description));
    patient->keptProfileRows.clear();
    patient->physiology = nullptr;
    patient->timer = nullptr;
    patient->currentBookmark = nullptr;
    patient->cdm = nullptr;
    patient->running.store(0);
    patient->lock = nullptr;
    patient->systemTimeIndex = -1;
    patient->initialised = false;
    return result;
}

int32_t cmpGetPatientRef(ORVACoreManagerPatient* patient) { return patient == nullptr ? PATIENT_NO_ID : patient->id; }

int32_t cmpGetPatientSlot(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    return patient->slot;
}

int32_t cmpGetState(ORVACoreManagerPatient* patient) {
    return patient == nullptr ? PATIENT_STATE_NONE : patient->state.load();
}

int cmpSetState(ORVACoreManagerPatient* patient, int32_t state) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    // Stored before the wake-up, so a reader that wakes finds the new state and not the old one.
    patient->state.store(state);
    // A paused agent publishes once more and then sleeps until the ticks come back.
    cmpWakeTickReaders(patient);
    return 0;
}

// The result holds pointers to the patient's own timer and event, so it must not be used after
// cmpRelease. With a null argument the caller's struct is left as it was.
void cmpGetPatientInfo(ORVACoreManagerPatient* patient, PatientInfo* out) {
    if (patient == nullptr || out == nullptr) return;
    *out = PatientInfo{patient->slot, patient->id, patient->kind, patient->timer, &patient->dataChange};
}

float cmpGetSpeed(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) return -1.0f;
    // The patient's own scheduler goes before the physiology, here as in cmpGetPatientTimeMs, so
    // speed and time come from the same source. With neither, the answer is -1.
    if (patient->scheduler != nullptr) return getSchedulerSpeedFactor(patient->scheduler);
    if (patient->physiology != nullptr) return model::getPatientSpeedFactor(patient->physiology);
    return -1.0f;
}

float cmpGetPatientTimeMs(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) return -1.0f;
    double seconds = -1.0;
    if (patient->scheduler != nullptr) {
        seconds = getSchedulerClock(patient->scheduler);
    } else if (patient->physiology != nullptr) {
        seconds = model::getPatientSimulationTime(patient->physiology);
    }
    // The -1 mark is passed on unscaled, as it would otherwise come out as -1000 ms. A real time
    // of 2.5 s gives 2500.
    return seconds == -1.0 ? -1.0f : static_cast<float>(seconds * 1000.0);
}

// Writes the value and, if update is set, raises the variable's count under one mutex, so
// cmpReadOwnerValue never pairs a new value with an old count. A failed write is not counted.
int cmpSetOwnerValue(ORVACoreManagerPatient* patient, int32_t variableIndex, float value, int32_t changeFlag,
                     bool update) {
    if (patient == nullptr || variableIndex < 0) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(patient->ownerUpdatesMutex);
    if (cmpSetVariableValue(&patient->variables, variableIndex, value, changeFlag, -2) != 0) return -1;
    if (update) ++patient->ownerUpdates[variableIndex];
    return 0;
}

int cmpReadOwnerValue(ORVACoreManagerPatient* patient, int32_t variableIndex, float* value, int32_t* changeFlag,
                      uint32_t* updates) {
    if (patient == nullptr || value == nullptr || updates == nullptr || variableIndex < 0) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(patient->ownerUpdatesMutex);
    int32_t flag = 0;
    if (cmpReadValues(patient, 1, &variableIndex, value, &flag, nullptr) != 0) return -1;
    if (changeFlag != nullptr) *changeFlag = flag;
    // A variable without counted updates has no entry and reads as 0; the first counted one makes
    // it 1.
    const auto it = patient->ownerUpdates.find(variableIndex);
    *updates = it != patient->ownerUpdates.end() ? it->second : 0;
    return 0;
}

int cmpSignalDataChange(ORVACoreManagerPatient* patient) {
    if (patient == nullptr || !patient->dataChangeReady) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    lockORVAExclusive(&patient->dataChange);
    // The count moves under the lock and before the broadcast, so a waiter comparing it with the
    // value it last saw notices a change it was not yet waiting for.
    patient->dataChange.value.fetch_add(1);
    const int result = broadcastORVAEvent(&patient->dataChange);
    unlockORVAExclusive(&patient->dataChange);
    return result;
}

// Judges by kind alone, so it is also true before cmpStart and after cmpStop.
bool cmpHasTickThread(const ORVACoreManagerPatient* patient) {
    return patient != nullptr && patient->kind == PATIENT_KIND_ACTIVE;
}

int cmpSignalTickRead(ORVACoreManagerPatient* patient, int32_t tick) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The time is stored before the tick, so a reader that sees the new tick finds a time at least
    // as recent.
    patient->lastTickReadAtUs.store(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    // Stored before the readers are looked at: a reader armed after this look sees this tick.
    patient->lastTickRead.store(tick);
    std::lock_guard guard(patient->tickReadersMutex);
    for (PatientTickReader* reader : patient->tickReaders) {
        if (reader->armed.load() == 0) continue;
        // The signed difference keeps the order right when the counter wraps. At tick 10, a reader
        // due at 12 gives -2 and sleeps on; one due at 10 gives 0 and is woken.
        if (static_cast<int32_t>(static_cast<uint32_t>(tick) - static_cast<uint32_t>(reader->wakeAt.load())) < 0)
            continue;
        // Disarmed first: a reader that wakes late is woken once, not on every tick until then.
        if (reader->armed.exchange(0) != 0) wakeORVAWakeWord(reader->word);
    }
    return 0;
}

// Keeps the pointer, not a copy, so the reader must live until cmpRemoveTickReader has returned.
// Its word must be set because the wake-up loops use it without a check.
int cmpAddTickReader(ORVACoreManagerPatient* patient, PatientTickReader* reader) {
    if (patient == nullptr || reader == nullptr || reader->word == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    std::lock_guard guard(patient->tickReadersMutex);
    patient->tickReaders.push_back(reader);
    return 0;
}

int cmpRemoveTickReader(ORVACoreManagerPatient* patient, PatientTickReader* reader) {
    if (patient == nullptr || reader == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    std::lock_guard guard(patient->tickReadersMutex);
    // Both wake-up loops hold the same mutex, so none still uses the reader once this has
    // returned. A reader that is not in the list is no error.
    std::erase(patient->tickReaders, reader);
    return 0;
}

int cmpWakeTickReaders(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    std::lock_guard guard(patient->tickReadersMutex);
    // Wakes each reader whether armed or due or not, and leaves armed as it is, so a pending tick
    // wake-up still comes.
    for (PatientTickReader* reader : patient->tickReaders) wakeORVAWakeWord(reader->word);
    return 0;
}

int cmpSetLock(ORVACoreManagerPatient* patient, ORVARWLock* lock) {
    if (patient == nullptr || lock == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    // The lock stays the caller's: only the pointer is kept, and cmpRelease drops it without
    // freeing the lock.
    patient->lock = lock;
    return 0;
}

// Until cmpSetLock has been called, this and the three calls below return 0 without locking, so a
// 0 then does not mean that a lock is held.
int cmpReadLock(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    return patient->lock == nullptr ? 0 : readLockORVARWLock(patient->lock);
}

int cmpReadUnlock(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    return patient->lock == nullptr ? 0 : readUnlockORVARWLock(patient->lock);
}

int cmpWriteLock(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    return patient->lock == nullptr ? 0 : writeLockORVARWLock(patient->lock);
}

// Reads patient->lock afresh. After cmpRelease has cleared it this returns 0 and unlocks nothing,
// so whoever releases a patient under its write lock must unlock through the lock itself.
int cmpWriteUnlock(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kCoreManagerPatientSource);
        return -1;
    }
    return patient->lock == nullptr ? 0 : writeUnlockORVARWLock(patient->lock);
}
