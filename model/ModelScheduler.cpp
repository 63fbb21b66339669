/*
 * Sets up one patient's scheduler with its three timers and forwards the control calls to the
 * generic scheduler. createPatientTimers has to succeed before modelSchedulerStart, since it
 * initialises the scheduler and adds the timers its thread serves. Except for modelSchedulerTimer,
 * the public functions go through checked(), which turns a null scheduler into a trace and an
 * error result.
 */
#include "ModelScheduler.h"

#include "CSLog.h"

namespace com_kelmo::model {

namespace {

const char* const kModelSchedulerSource = "ModelScheduler";

struct PatientTimer {
    int32_t slot;
    const char* name;
    int32_t periodUs;
    int32_t phaseUs;
};

// The phase shifts a timer within its period: model ticks fall at 0, 12000 and 24000, external
// data at 8000, 20000 and 32000, so the two do not coincide. The sync timer falls at 8000 and
// 128000, together with an external data tick.
const PatientTimer PATIENT_TIMERS[3] = {
    {MODEL_TIMER_SLOT, "[12ms Phase0 timer]", 12000, 0},
    {SYNC_TIMER_SLOT, "[120ms Phase0 timer]", 120000, 8000},
    {EXTERNAL_DATA_TIMER_SLOT, "[12ms External Data timer]", 12000, 8000},
};

bool checked(ModelScheduler* scheduler) {
    if (scheduler == nullptr) {
        CS_ARGCHECK_TRACE(kModelSchedulerSource);
        return false;
    }
    return true;
}

}  // namespace

int createPatientTimers(ModelScheduler* scheduler) {
    if (!checked(scheduler)) {
        return -1;
    }
    if (initScheduler(scheduler) != 0) {
        return -1;
    }
    scheduler->highPriority = 1;
    scheduler->catchUpLimitUs = PATIENT_CATCH_UP_LIMIT_US;
    for (const PatientTimer& t : PATIENT_TIMERS) {
        if (addSchedulerTimer(scheduler, t.slot, t.name, 0, t.periodUs, t.phaseUs) == nullptr) {
            CS_ARGCHECK_TRACE(kModelSchedulerSource);
            return -1;
        }
    }
    return 0;
}

// Returns null without a trace, unlike the calls that use checked(), so a caller can probe for a
// timer quietly.
SchedulerTimer* modelSchedulerTimer(ModelScheduler* scheduler, int32_t slot) {
    if (scheduler == nullptr || slot < 0 || slot >= 20) {
        return nullptr;
    }
    return getSchedulerTimer(scheduler, slot);
}

int modelSchedulerStart(ORVAThreadHandle* thread, ModelScheduler* scheduler) {
    if (!checked(scheduler)) {
        return -1;
    }
    if (thread == nullptr) {
        return 0;
    }
    return startScheduler(thread, scheduler);
}

int modelSchedulerPause(ModelScheduler* scheduler) { return checked(scheduler) ? pauseScheduler(scheduler) : -1; }

int modelSchedulerResume(ModelScheduler* scheduler) { return checked(scheduler) ? resumeScheduler(scheduler) : -1; }

int modelSchedulerSetSpeedFactor(ModelScheduler* scheduler, float factor) {
    return checked(scheduler) ? setSchedulerSpeedFactor(scheduler, factor) : -1;
}

int modelSchedulerStop(ModelScheduler* scheduler) { return checked(scheduler) ? stopScheduler(scheduler) : -1; }

int modelSchedulerDestroy(ModelScheduler* scheduler) {
    return checked(scheduler) ? destroyScheduler(scheduler) : -1;
}

float modelSchedulerClock(ModelScheduler* scheduler) {
    return checked(scheduler) ? static_cast<float>(getSchedulerClock(scheduler)) : -1.0f;
}

float modelSchedulerSpeedFactor(ModelScheduler* scheduler) {
    return checked(scheduler) ? getSchedulerSpeedFactor(scheduler) : -1.0f;
}

}  // namespace com_kelmo::model
