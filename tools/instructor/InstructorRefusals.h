// What the instructor tool says when the core service refused a command. The service answers most
// refusals with nothing of their cause (a change is simply not announced, a reply carries a status
// alone) and names the cause in its log's WARNING. A line of the tool states as the cause only what
// the tool knows for certain (a bound the service applies to every request, a state its patient list
// shows, a fact it asked for); otherwise it says what the answer means and where the cause is named.
#pragma once

#include "InstructorClient.h"

#include <cstdint>
#include <string>
#include <vector>

namespace instructor {

// The core service's own bounds of an instructor's request, refused whatever else holds.
constexpr float MAX_DRUG_DOSE = 1e6f;  // a dose: 0 to 1e6
constexpr float MIN_PATIENT_SPEED = 0.1f;  // a speed: from a tenth of real time (above 50 runs at 50)
constexpr float MAX_FLUID_VOLUME_ML = 5000.0f;  // one administration of a fluid: 0 to 5000 ml

// The fluids a patient takes, gains first.
const std::vector<std::string>& fluidNames();

// "the core service's log alone says the cause, in a WARNING "Refused ..." naming <subject>"; for a
// patient of another core service than the session's (`sessionNode`), which this one mirrors and
// whose owner refused the command, "the log of its owner, core service <n> (0x<nnnn>), alone
// says ...". NO_ID for either: the session's own core service is meant.
std::string causeInLog(const std::string& subject, int32_t patientId = NO_ID, int32_t sessionNode = NO_ID);

// What a training case's status (reply 2/336) means.
const char* trainingCaseStatusText(int32_t status);

// The line for a change, override, reset, ramp or fluid that the core service did not take:
// `refusedNames` the names whose values it did not announce (empty: the command as a whole).
// `sessionNode`: the node of the core service the tool talks to (NO_ID: unknown).
std::string variableRefusalLine(const std::string& command, int32_t patientId, const std::vector<NamedValue>& values,
                                const std::vector<std::string>& refusedNames, int32_t sessionNode = NO_ID);

// An id as the tool prints it: 0x%08X.
std::string hexText(int32_t id);

}  // namespace instructor
