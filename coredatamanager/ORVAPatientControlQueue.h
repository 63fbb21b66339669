// The queue of changes in the control table's update groups, shared by the controller's
// subscription side and its control side only.
#pragma once

#include "ORVAPatientDataController.h"

#include <cstdint>

// Writes the change queued on control handle `handle`, if any, into the patient now and clears
// it, due or not: for a handle about to go (given back) or moved to a group that is never due
// (period 0), where the change taken (and announced) would otherwise never reach the patient
// before the agent stops. Takes the control table's lock (recursive). 0 when nothing failed.
int pdcApplyPendingOf(PatientDataController* pdc, int32_t handle);
