// The patient's scheduler (source "ModelScheduler"): one Scheduler with the three patient timers
// in patient time. Every operation checks its scheduler and forwards to the scheduler operation
// of the same meaning; a null scheduler gives -1 (-1.0 for the float results) after the trace
// "Invalid or null argument/variable" (bit 0x80).
#pragma once

#include "ORVATime.h"
#include "Scheduler.h"

#include <cstdint>

namespace com_kelmo::model {

using ModelScheduler = Scheduler;

// Timer slots of the patient's scheduler (periods and phases in microseconds of patient time).
constexpr int32_t MODEL_TIMER_SLOT = 0;          // "[12ms Phase0 timer]": 12000, phase 0; the model thread
constexpr int32_t SYNC_TIMER_SLOT = 1;           // "[120ms Phase0 timer]": 120000, phase 8000; the sync thread
constexpr int32_t EXTERNAL_DATA_TIMER_SLOT = 2;  // "[12ms External Data timer]": 12000, phase 8000

// Wall time a late patient makes up by running its ticks back to back; beyond it the patient's
// time is let slip (one WARNING).
constexpr int32_t PATIENT_CATCH_UP_LIMIT_US = 1000000;

// Initialises the scheduler (its thread at the highest priority, keeping its grid up to
// PATIENT_CATCH_UP_LIMIT_US behind) and adds the three timers.
int createPatientTimers(ModelScheduler* scheduler);
// The timer in slot 0..19; null for a null scheduler or any other slot.
SchedulerTimer* modelSchedulerTimer(ModelScheduler* scheduler, int32_t slot);
// Starts the scheduler thread; 0 without starting anything when thread is null.
int modelSchedulerStart(ORVAThreadHandle* thread, ModelScheduler* scheduler);
int modelSchedulerPause(ModelScheduler* scheduler);
int modelSchedulerResume(ModelScheduler* scheduler);
int modelSchedulerSetSpeedFactor(ModelScheduler* scheduler, float factor);
int modelSchedulerStop(ModelScheduler* scheduler);
int modelSchedulerDestroy(ModelScheduler* scheduler);
// Patient time in seconds.
float modelSchedulerClock(ModelScheduler* scheduler);
float modelSchedulerSpeedFactor(ModelScheduler* scheduler);

}  // namespace com_kelmo::model
