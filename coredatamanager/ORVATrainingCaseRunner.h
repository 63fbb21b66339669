// The training-case runner (log source "ORVACSAppProtoAction"): the application command run
// training case (2/80) sets up and starts a stored training case in one request. It opens the
// case's patient from its stored profile, loads the user's custom drugs, opens every scenario of
// the case in the scenario engine (waiting for each answer on a reply slot of the general
// service), starts the patient, starts the scenarios and registers the run in the database. One
// reply, 2/336 {training case id, user id, patient id, status}, says how far it got:
//   1 started (patient id set)
//   2 the case's scenario list could not be read
//   3 no patient profile for the case (unknown case), or the patient could not be opened
//   4 the patient has no physiology                       5 the custom drugs failed
//   6 the baseline could not be read                      7 a scenario could not be opened
//   8 the patient could not be started                    9 a scenario could not be started
//  10 the database refused to register the run
// From status 4 on the patient is stopped (and so destroyed): a failed run leaves no patient. The
// baseline is written into the opened patient before the scenarios open (its onset and operation
// words are not interpreted). The run blocks its caller's thread:
// a pause before the first scenario opens (CSDrugCommandServices::scenarioPauseUs) and up to the
// reply slot's time-out per scenario (replyTimeoutUs). It holds no lock of its own: the patient
// actions take the patient's lock.
#pragma once

#include "DbPatient.h"
#include "DbScenario.h"
#include "ORVACSAppDrugCommands.h"

#include <cstdint>
#include <string>
#include <vector>

// The stored procedures of a run, each with the contract of the database layer's function of the
// same name; a null member calls that function.
struct CSTrainingCaseDatabase {
    int32_t (*getSceList)(int32_t trainingCase);
    bool (*getTrainingCaseScenarios)(int32_t trainingCase, std::vector<TrainingCaseScenario>* scenarios);
    int (*getCustomDrugKey)(int32_t patientType, int32_t userId, int32_t* key);
    int (*getBaseline)(int32_t trainingCase, std::vector<BaselineEntry>* baseline,
                       std::vector<std::string>* valueTexts);
    bool (*startTrainingCase)(int32_t patientId, int32_t trainingCase, int32_t userId);
};

enum TrainingCaseStatus : int32_t {
    TRAINING_CASE_STARTED = 1,
    TRAINING_CASE_NO_SCENARIO_LIST = 2,
    TRAINING_CASE_OPEN_FAILED = 3,
    TRAINING_CASE_NO_PHYSIOLOGY = 4,
    TRAINING_CASE_CUSTOM_DRUGS_FAILED = 5,
    TRAINING_CASE_NO_BASELINE = 6,
    TRAINING_CASE_SCENARIO_OPEN_FAILED = 7,
    TRAINING_CASE_START_FAILED = 8,
    TRAINING_CASE_SCENARIO_START_FAILED = 9,
    TRAINING_CASE_NOT_REGISTERED = 10,
    // The case's profile holds values a patient does not accept: no patient was opened.
    TRAINING_CASE_PROFILE_REFUSED = 11,
    // A baseline value is refused (no float as stored, not finite, outside its variable's range, or
    // not a whole number of a flag's or an enumeration's range): the patient opened for the case
    // is stopped and nothing of the case is applied or started.
    TRAINING_CASE_BASELINE_REFUSED = 12,
};

// Body: exactly 8 bytes {training case id, user id} in host order. Result: 0 with the reply in
// the message (every outcome after the body was read), -1 for missing arguments, a missing top
// agent or scenario gateway, a refused body, or a reply that could not be written.
int appActionRunTrainingCase(MessageEntry* row, void* context, ORVADataXBarMessage* message);
