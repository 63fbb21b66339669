// The product-specific components of the QUD and Selvi modules.
//
// QUDActiveControl (kind 769, "QUD Active Controls"): relays the aortic and ventricular
// pressures and the VAD flow with the minimum, maximum and mean of each beat, derives the imaging
// station's connection status from its keep-alive counter (30 s), passes the station's settings
// through, debounces the low-blood-volume condition (4 s) and turns the VAD alarm lines into
// simulator event 30 {alarm, flag}. Its own 2 ms thread reads its inputs.
//
// SelviPassiveControl (kind 1026): relays 94 items by its input-changed handler (input i to output
// i) and sets HW_DELIVERY_MODE to 6 at set-up. SelviActiveControl (kind 1025): its 10 ms thread
// lets the breath sound at the head play only while the patient breathes on its own, holding it
// off for 10 s of patient time after each airway pressure of 3 or more.
//
// The threads are split into step functions (begin, cycle, end) that the thread and the tests
// call; between cycles the caller reads the inputs (processSEControlComponentInputs). The QUD
// control's wall clock is a hook a test replaces before the first step.
#pragma once

#include "ORVASEControlComponent.h"

#include <cstdint>

struct ORVASimulationEngine;

SEControlComponent* createQUDActiveControl();
int setupQUDActiveControl(SEControlComponent* component, ORVASimulationEngine* engine);
// null: the platform's wall clock (microseconds).
int setSEQUDControlClock(SEControlComponent* component, int64_t (*wallClockUs)());
int beginSEQUDControl(SEControlComponent* component);
int cycleSEQUDControl(SEControlComponent* component);
int endSEQUDControl(SEControlComponent* component);

SEControlComponent* createSelviPassiveControl();
int setupSelviPassiveControl(SEControlComponent* component, ORVASimulationEngine* engine);
SEControlComponent* createSelviActiveControl();
int setupSelviActiveControl(SEControlComponent* component, ORVASimulationEngine* engine);
int beginSESelviActiveControl(SEControlComponent* component);
int cycleSESelviActiveControl(SEControlComponent* component);
int endSESelviActiveControl(SEControlComponent* component);
// The hold-off left, in seconds of patient time (for tests and traces).
float getSESelviBreathHoldOff(SEControlComponent* component);
