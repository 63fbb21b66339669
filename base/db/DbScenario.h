// Scenarios and training cases (log sources "db_scenario" and "db_sce"): the scenario list, the
// whole scenario serialised into one blob for the scenario engine, and the stored patient and
// scenarios of a training case.
#pragma once

#include "ORVAArray.h"
#include "ScenarioTypes.h"

#include <mysql.h>

#include <vector>

struct ScenarioListEntry {
    int id;
    char name[128];
    char extra[128];
};

// One state row of a scenario; count5..count8 are the row's columns 5..8 (the sizes of the
// state's parts) that the blob carries and sizes itself by.
struct ScenarioStateRow {
    int id;
    char name[128];
    int count5;
    int count6;
    int count7;
    int count8;
};

struct TrainingCaseScenario {
    int reserved;         // always -1
    int scenarioId;
    char name[128];
};

int db_initScenarioStateList(ORVAArray* list);
int db_freeScenarioStateList(ORVAArray* list);
// 0 when each of the row's `fields` columns is present, else the argument trace and -1.
int db_checkRowFields(MYSQL_ROW row, int fields);
// "CALL api_SCENARIO_LIST(%d)" (a negative id is sent as 0): appends ScenarioListEntry elements.
// The last append's result (0 without rows), -1, or -102 for a failed statement.
int db_getScenarioList(int scenarioId, ORVAArray* list);
// Loads scenario `scenarioId` into `blob` (passed with every field 0; its buffer belongs to the
// caller on every return) and, when `header` is given, fills it from the scenario list. 0 / -1.
// An event whose value is no finite float (NULL, "nan", "abc", "1e39") is left out of the form
// with a WARNING naming the text, its variable, the scenario and `patientId` (0: not known), so
// the variable keeps its value.
int db_loadScenario(int scenarioId, ScenarioHeader* header, ScenarioBlob* blob, int32_t patientId = 0);
// The stored patient id of a training case, or -1.
int db_getSceList(int trainingCaseId);
bool db_getTrainingCaseScenarios(int trainingCaseId, std::vector<TrainingCaseScenario>* scenarios);
