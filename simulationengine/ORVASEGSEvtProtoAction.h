// The simulation engine's reactions to the core service's patient events (log source
// "ORVASEGSEvtProtoAction"), installed by the general service as overrides of its application
// event rows: 274 started, 275 paused or resumed, 276 stopped, 277 reset, 279 speed (any mode
// but 1) and 282 attach record (mode 1 only).
//
// A reset leaves the patient running or paused (the reset's flags), and every control component
// that follows the patient's speed or state must follow it as it follows 275: the reset's event
// carries only the patient and the outcome, so the action reads the state the reset left from
// the core service's patient list and acts as a resume (running) or a pause (paused).
//
// Each action: (row, general service, message) -> the engine operation's result, 0 when the
// event is ignored (validity word not 1; a pause, speed, stop or detach about another patient
// than the attached one), or -1 (missing arguments or engine: argument trace; a
// body its copy refuses: message length 0, nothing changes). The reply address handed to the
// engine is the message's six inter-service address words and its next word.
//
// Runs on the general service's receive thread, one event at a time. The speed field is atomic:
// component threads read it.
#pragma once

#include "ORVAProtocolAgent.h"

int onPatientStartedEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int onPatientPauseEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int onPatientStoppedEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int onPatientResetEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int onPatientSpeedEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int onPatientAttachEvent(MessageEntry* row, void* context, ORVADataXBarMessage* message);
