// Drug master and drug lists, drug-recognition (barcode) entries and the custom drug key of a
// training case (log source "db_drug"). Each load first lets the adult/paediatric product family
// switch its database by patient type.
#pragma once

#include "ORVAArray.h"
#include "PatientRecords.h"

struct DrugRecognitionEntry {
    int key;
    char name[32];
    float value;
    char code[256];
    float unitScale;      // 1 or 1000
};

// With the family flag set: patient type 0 makes 3 (adult) and 1 makes 9 (paediatric) the
// current simulator type; otherwise nothing.
void db_switchDrugDatabase(int patientType);
// "CALL api_DRUG_MST_LOAD(0)" for system id -1, else "CALL api_DRUG_SYSTEM_LOAD(%d)": appends
// DrugRecord elements. 0 / -1.
int db_loadDrugs(int patientType, int systemId, ORVAArray* drugs);
// "CALL api_LOAD_DRUG_RECOGNITION()" for system id -1, else
// "CALL api_LOAD_DRUG_RECOGNITIONSYSTEM(%d)": appends DrugRecognitionEntry elements. 0 / -1.
int db_loadDrugRecognition(int patientType, int systemId, ORVAArray* entries);
// "call api_GET_CUSTOM_DRUG_KEY(%d)": *key = the first row's value truncated, else -1. 0 / -1.
int db_getCustomDrugKey(int patientType, int id, int* key);
