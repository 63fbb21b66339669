// Stored patient profiles, reflex parameters, saved drug states, child-birth settings, the
// activity log's start and stop, CTG history and the training-case start and baseline
// (log source "db_patient").
#pragma once

#include "ORVAArray.h"
#include "PatientRecords.h"

#include <mysql.h>

#include <string>
#include <vector>

// A stored patient as loaded and saved.
struct PatientProfileRecord {
    int id;               // profile id; on save as new: the reference on entry, the new one after
    char name[384];       // NUL-terminated
    int drugListId;       // -1: none
    int patientType;      // physiology patient type 0..3
    int patientId;        // running patient being saved (read by save as new only)
    ORVAArray variables;  // ProfileVariable elements
};

// The 57 reflex-control values, in the order they are copied to the physiology identifiers
// 744..800.
struct ReflexParameters {
    float kind3[8];
    float group[11][3];   // [parameter][row kind - 5] for row kinds 5, 6, 7
    float kind2[8];
    float kind4[8];
};
static_assert(sizeof(ReflexParameters) == 57 * sizeof(float));

struct ChildBirthSetting {
    char name[32];
    float value;
};

struct BaselineEntry {
    char refname[32];
    float value;
    int onset;
    int override;
    int operation;
};

int db_initPatientProfile(PatientProfileRecord* profile);
int db_freePatientProfile(PatientProfileRecord* profile);
int db_initPatientDrugStateList(ORVAArray* list);
int db_freePatientDrugStateList(ORVAArray* list);

// "CALL api_GET_CHILD_BIRTH_SETTINGS(%d)": appends ChildBirthSetting elements. 0 / -1.
int db_loadChildBirthSettings(int id, ORVAArray* settings);
// "CALL api_START_TRAINING_CASE(%d, %d, %d)".
bool db_startTrainingCase(int patientId, int trainingCaseId, int requestId);
// "CALL api_LOG_CTG_SAVE_TRACINGS_TO_PATIENT(%d, %d,%d)" on a connection of its own. 0 / -1.
int db_saveCtgTracingsToPatient(int patientId, int profileId, int requestValue);
// The CTG tracings a save of a maternal-fetal patient stores with the profile it writes: the
// running patient and the request's value (the tracings are the patient's, the profile the save's).
struct CtgTracingSave {
    int patientId;
    int requestValue;
};
// "CALL api_LOG_ACTIVITY_START(%d, %d)" or "CALL api_LOG_ACTIVITY_STOP(%d)". 0 / -1.
int db_setLogActivityRecording(int patientId, int profileId, bool start);
// "CALL api_PATIENT_PDA_LOAD(%d)": appends PKDrugState elements (rate 0). 0 / -1.
int db_loadPatientDrugStates(int profileId, ORVAArray* drugStates);
// One "CALL api_PARAMETER_DRUG_SAVE(...)" (or ..._SAVEAS) per element, on one connection.
// The number of indices walked, or -1.
int db_saveDrugParameters(ORVAArray* drugStates, int profileId, bool saveAs);
// "CALL api_PATIENT_PCA_LOAD(%d)": 0 only when exactly six rows of kinds 2..7 were applied.
int db_loadPatientReflexParameters(int profileId, ReflexParameters* reflex);
// The profile, its variables, its reflex parameters and its saved drug states. 0 / -1.
int db_loadPatient(int profileId, PatientProfileRecord* profile, ReflexParameters* reflex,
                   ORVAArray* drugStates);
// Saves the variables into profile `id` (replacing those stored), then the drug states, then (given
// `ctg`) the CTG tracings, in one transaction: the number of drug states walked, or -1 with
// nothing of the save stored.
int db_savePatientParameters(PatientProfileRecord* profile, ORVAArray* drugStates,
                             const CtgTracingSave* ctg = nullptr);
// Why the calling thread's last db_savePatientParameters / db_savePatientAsNew failed, in the
// database's words (its error, or that the profile is gone); empty when it gave none.
std::string db_lastSaveFailure();
// Why the calling thread's last db_loadPatient failed where a row named it (a stored value that
// is no float, with its variable and the text stored), else the database's error; empty when it
// gave none.
std::string db_lastLoadFailure();
// Text escaped for a quoted SQL literal on `connection`; empty for a null or empty text.
std::string db_escapeText(MYSQL* connection, const char* text);
// Creates a profile from the reference `id`, then saves the variables, the drug states and (given
// `ctg`) the CTG tracings against it, in one transaction. The new profile id (also left in
// profile->id); 0 when the procedure gave no result set; -1 on failure. With 0 or -1 no profile
// was made, no tracing stored, and profile->id is unchanged.
int db_savePatientAsNew(PatientProfileRecord* profile, ORVAArray* drugStates, const CtgTracingSave* ctg = nullptr);
// "CALL api_GET_BASELINE(%d)". 0 / -1. A value that is no float (NULL, a text, beyond float range)
// is read as NaN; `valueTexts`, when given, gets one text per record appended: the value as the
// row stores it ("NULL" for none), so a refusal can name what was stored.
int db_getBaseline(int trainingCaseId, std::vector<BaselineEntry>* baseline,
                   std::vector<std::string>* valueTexts = nullptr);
