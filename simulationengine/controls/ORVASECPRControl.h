// CPRControl (kind 517, "CPR Controls"): watches a resuscitation on the mannequin. From the
// compression depth and hand position, the airway pressure and the lung flows and volumes it
// detects compressions, ventilations and breaths, groups them into sessions (simulator event 28
// {1, -1} at the start, {0, -1} after 60 s of wall-clock time without compression or ventilation),
// publishes per-event measurements and sends a session report (event 29) every 15 s of patient
// time while a session is active.
//
// The component's own thread reads its inputs; the array thread never calls into it. The cycle
// is split into step functions (begin, cycle, end) that the thread and the tests call; the wall
// clock and the usage-log writer are hooks a test replaces before the first step. Patient time
// is the PATIENT_TIME input (ms) and the patient's speed is the engine's.
//
// Hands-off accounting (the report's compression fraction): every gap between successive events
// of a session (the first measured from the session start) that is not a compression interval is
// hands-off time. A compression interval is the gap from a compression to the next compression
// when it is at most 6 s; everything else, including the gap before each ventilation and the gap
// from a ventilation to the next compression, is hands-off. The gap counts in the last-minute
// sums when the event that closes it started less than 60 s before the report. The time since
// the last event, when above 6 s, is hands-off for the last minute only.
#pragma once

#include "ORVASEControlComponent.h"

#include <cstdint>

struct ORVASimulationEngine;

struct SECPRHooks {
    int64_t (*wallClockUs)();  // wall-clock time in microseconds
    int (*writeUsage)(const char* category, const char* item, float value, int count);
};

SEControlComponent* createCPRControl();
int setupCPRControl(SEControlComponent* component, ORVASimulationEngine* engine);
// Replaces the hooks (a null member keeps the default: the platform's wall clock, the database's
// usage log). Only before the thread starts or between test steps.
int setSECPRControlHooks(SEControlComponent* component, const SECPRHooks* hooks);

// The monitoring loop in steps. begin: clears the state, takes the IO out of the array's input
// processing and reads the inputs. cycle: one pass over the inputs last read (detection, samples,
// report) followed by the output write; returns the sleep before the next read in microseconds
// (12000 while a session is active, else 100000). end: stops the session and clears the outputs.
// The caller reads the inputs (processSEControlComponentInputs) between cycles.
int beginSECPRControl(SEControlComponent* component);
int32_t cycleSECPRControl(SEControlComponent* component);
int endSECPRControl(SEControlComponent* component);

// A measurement that must read as new even when it repeats: moved up from `value` until it
// differs from `old` by more than 0.0001, by at least one representable step each time (so it
// always ends, whatever the magnitude). A value that is not finite is returned unchanged.
float nudgeSEMeasurement(float old, float value);
