// ORVACoreServiceActions (log source "ORVACoreServiceActions"): the one door through which
// requests reach the patients of a core service. An action checks its arguments, takes the
// patient's lock (exclusive for start and stop, shared for every other action), refuses to
// change a patient another core service owns (the work is not called; the action returns the
// result fixed for that case), does the work through the core data manager and releases the
// lock. Actions keep no state; they run on their callers' threads.
#pragma once
#include "ORVACoreDataPatientOps.h"

#include <cstdint>

// What the actions use of the core service.
struct CSActionCoreService {
    int32_t coreServiceId;  // the id base: core-service id << 16
    ORVACoreDataManager* cdm;
};

// Header from an agent handle: every address word 0xFFFFFFFF, words 0 and 3 the handle, the value
// the pointed value (0 for null). Nothing for a null header.
void initCSRequestHeader(CSRequestHeader* header, int32_t handle, const uint32_t* value);
// The asking agent's handle: address word 4 when it is not -1, else word 3; -1 for null.
int32_t csRequestAgentHandle(const CSRequestHeader* header);

int32_t csaOpenPatient(CSActionCoreService* cs, const CSRequestHeader* header, ORVAArray* valueList);
// started (optional): 1 when this core service's patient was started, 0 when the work was
// skipped (another core service's patient) or failed; the reply reports it.
int csaStartPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t* started = nullptr);
int csaStopPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
int csaResetPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t flags);
int csaSetPatientSpeed(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, float speed);
int csaPausePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
int csaResumePatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id);
int32_t csaBookmarkPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const char* name);
int csaRewindPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int32_t bookmarkId);
int csaListBookmarks(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, ORVAArray* list);
int csaGivePatientDrug(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                       const CdmDrugRequest* request);
int csaResetPatientDrugs(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id,
                         const CdmDrugRequest* request);
int csaGetPatientDrugRecord(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const char* name,
                            com_kelmo::model::DrugRecord* out);
