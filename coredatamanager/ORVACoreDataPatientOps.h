// Patient operations of the core data manager (log source "ORVACoreDataManager"): open, start,
// reset, speed, pause, resume, stop, bookmark, rewind, bookmark list, drugs, drug resets and
// fluids. The core-service actions call them while holding the patient's lock (exclusive for
// start and stop, shared for the others) and only for patients of this core service; the
// expired-session watcher calls the stop.
//
// Most operations end in a chain step of the general service that publishes the matching
// application event (272 open, 274 start, 275 pause/resume, 276 stop, 277 reset, 279 speed,
// 280 bookmark, 281 rewind, 32 drug, 35 drug reset, 26 save and save as). The steps are the
// general service's (CdmPatientOpsServices::generalService); a chainStep installed beside it
// takes their place (tests watch the operations through it). With neither, the operations that
// need the general service refuse.
#pragma once
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVAPatientBookmarks.h"
#include "PatientDrugs.h"

#include <cstdint>
#include <string>

enum CdmChainEvent : int32_t {
    CHAIN_EVENT_SAVE = 26,
    CHAIN_EVENT_DRUG = 32,
    CHAIN_EVENT_DRUG_RESET = 35,
    CHAIN_EVENT_OPEN = 272,
    CHAIN_EVENT_START = 274,
    CHAIN_EVENT_PAUSE = 275,
    CHAIN_EVENT_STOP = 276,
    CHAIN_EVENT_RESET = 277,
    CHAIN_EVENT_SPEED = 279,
    CHAIN_EVENT_BOOKMARK = 280,
    CHAIN_EVENT_REWIND = 281,
    CHAIN_EVENT_SIMULATOR = 282,  // value1 attach flag, value2 simulator reference
};

// Filled by bookmark and rewind for their chain step.
struct BookmarkDescriptor {
    int32_t bookmarkId;
    int32_t reserved[2];
    char name[BOOKMARK_NAME_LENGTH];
};

// A drug request of the actions. kind: 1 refused; 0 one drug (reset); INT_MAX all drugs (reset).
// route 0..3 -> administration kind 0, 2, 1, 3.
struct CdmDrugRequest {
    int32_t kind;
    int32_t route;
    float dose;
    const char* name;
};

// A fluid entry (44 bytes): physiologyCode -1 looks the code up by name.
struct CdmFluidEntry {
    int32_t physiologyCode;
    float volume;
    int32_t duration;
    char name[32];
};
static_assert(sizeof(CdmFluidEntry) == 44);

// What a patient operation hands to its chain step; zeroed before use.
struct CdmChainRecord {
    CSRequestHeader header;        // copy of the caller's header, zero when none was given
    int32_t patientId;
    const void* nameRecord;        // save as: the CSPatientNameRecord {new reference, name}
    const BookmarkDescriptor* bookmarkPointer;
    const CdmDrugRequest* requestPointer;
    const void* changeList;        // not set by these operations
    int32_t success;               // 1 succeeded, 0 not
    union {
        int32_t word;              // pause 1 / resume 0, reset flags, save as: name length
        float speed;               // speed factor
    } value1;
    int32_t value2;                // save as: the value argument (1 from the action)
};

struct CdmPatientOpsServices {
    void* context;
    // Takes the place of the general service's chain step for the event; null: the general
    // service's own step. 0 or -1 (the operations do not use it).
    int (*chainStep)(void* context, ORVACoreDataManager* cdm, int32_t event, const CdmChainRecord* record);
    // The drug manager forgets a stopped patient; null: the core service has no drug manager.
    int (*forgetDrugPatient)(void* context, int32_t id);
    // Stops the patient's activity recording; null: db_setLogActivityRecording(id, -1, stop).
    int (*stopActivityRecording)(void* context, int32_t id);
    // The general service whose chain steps publish the operations and whose lists hold the
    // patients; null: the core service has none.
    ORVACoreDataGeneralService* generalService;
};

// Runs the general service's chain step of `event` for the record (272..282, 32, 35, 26; a
// record with a nameRecord runs the save-as step for 26). The step's result, -1 for an unknown
// event or a missing general service.
int cdmRunGeneralServiceChainStep(ORVACoreDataGeneralService* gs, int32_t event, const CdmChainRecord* record);

int cdmSetPatientOpsServices(ORVACoreDataManager* cdm, const CdmPatientOpsServices* services);

// The chain event (CHAIN_EVENT_*) that the calling thread's patient operations announced since
// the last cdmForgetAnnouncedEvent, or -1 when none did. A command answered by its event asks it
// after the action: a request refused before anything was announced (no such patient, one
// stopping, one not started, no such bookmark) is answered to its requester alone by the handler.
void cdmForgetAnnouncedEvent();
int32_t cdmAnnouncedEvent();

// valueList: ORVAArray of ProfileVariable or null (defaults). New id or INT_MAX. The values are a
// profile given whole: each passes cmpPlausibleProfileRow, and one refused opens no patient (its
// WARNING "Refused patient values, asked for by 0x...: ... (refused: <name> <value>...)").
int32_t cdmOpenPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, ORVAArray* valueList);
int cdmStartPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id);
int cdmResetPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, int32_t flags);
// The fastest a patient runs: a tick every 240 µs of real time. The physiology and the process
// around it do not keep a faster grid (a speed of 1000 ran at about 100); a faster request is
// capped to this with a WARNING, and the speed event names the speed set.
constexpr float CDM_MAX_PATIENT_SPEED = 50.0f;
// The slowest a patient runs: a tenth of real time. The slowest timer of a patient's clocks (the
// scenario's, 504 ms) then waits 5 s of real time, within the 10 s past which a scheduler takes
// a wait for a clock jump; a slower request (and 0, a negative number, NaN, an infinity) is
// refused with this range and a WARNING, and the speed event says the change failed.
constexpr float CDM_MIN_PATIENT_SPEED = 0.1f;
int cdmSetPatientSpeed(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, float speed);
int cdmPausePatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id);
int cdmResumePatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id);
// Called with the patient's exclusive lock held; destroys the patient. 0 when already stopped.
int cdmStopPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id);
// True while a stopped patient's stop has let its lock go to end the agents that carried it to
// peers (it is destroyed next): no new agent may attach to it.
bool cdmPatientEnding(const ORVACoreDataManager* cdm, int32_t id);
// Where a patient of this core service stands with its stop, for those that must refuse new work
// for it: CDM_PATIENT_LIVE when it is in the table and its stop has not begun (or when the id is
// not one of this core service's, or was never opened), CDM_PATIENT_STOPPING from the moment its
// stop marks it stopped until it is gone, CDM_PATIENT_STOPPED once a stop has ended it (until a
// new patient takes the id). Read without the patient's lock: a stop may begin just after.
constexpr int32_t CDM_PATIENT_LIVE = 0;
constexpr int32_t CDM_PATIENT_STOPPING = 1;
constexpr int32_t CDM_PATIENT_STOPPED = 2;
int32_t cdmPatientEndState(ORVACoreDataManager* cdm, int32_t id);
// The cause a refusal for that state gives: "patient 0x00010000 is stopping" or "patient
// 0x00010000 is stopped: the core service no longer has it"; empty for CDM_PATIENT_LIVE.
std::string cdmPatientEndCause(ORVACoreDataManager* cdm, int32_t id);
// Ends the local mirror of a patient of another core service (our own ids are refused): wakes
// its data agents, runs the general service's remote-patient release and destroys the mirror.
// The OR of both results.
int xL_stopPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id);
// list: ORVAArray of BookmarkListRecord.
int cdmListBookmarks(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, ORVAArray* list);
// What a bookmark request came to, read under the same hold of the patient's lock as the
// bookmark was made under (a stop cannot come between the bookmark and what its reply says).
struct BookmarkOutcome {
    bool made = false;          // the bookmark was made: its times follow
    float snapshotTimeMs = -1.0f;
    float capturedAtMs = -1.0f;
    bool notStarted = false;    // refused: the patient is opened, not started
    bool ended = false;         // refused: the patient is stopping or stopped (nothing announced)
};
// The new bookmark's id, or PATIENT_NO_ID (the refusal's cause noted). A patient that is stopping
// or stopped takes no bookmark and announces none: its stop's event is its life's last.
int32_t cdmBookmarkPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, const char* name,
                           BookmarkOutcome* outcome = nullptr);
int cdmRewindPatient(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, int32_t bookmarkId);
// 0 or 1 (the drug's variable already known / added), -1.
int cdmGivePatientDrug(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id,
                       const CdmDrugRequest* request);
int cdmResetPatientDrugs(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id,
                         const CdmDrugRequest* request);
// list: ORVAArray of CdmFluidEntry; mode 0 or 1. The number of fluids given, -1 when the last
// fluid given failed.
int cdmAdministerFluids(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, int32_t mode,
                        ORVAArray* list);
// Saves a running patient into its stored profile (name null: save; the result 0 or -1) or as a
// new profile named by the first nameLength bytes of name (1..127; the new profile id or -1).
// The stored profile is the one of the patient's entry in the general service's patient list.
// ctgArgument 0 or more also stores the CTG tracings of a maternal-fetal patient.
int savePatientProfile(ORVACoreDataManager* cdm, int32_t id, int32_t ctgArgument, int32_t nameLength,
                       const char* name);
// Save, then chain step 26 with success = (result is not -1). The save's result.
int savePatientAndNotify(ORVACoreDataManager* cdm, const CSRequestHeader* header, int32_t id, int32_t ctgArgument);
// Save as, then the save-as chain step {new reference, name, nameLength, value}. The new
// reference (our id base | new profile id & 0xFFFF), INT_MAX when the save failed.
int32_t saveAsPatientAndNotify(ORVACoreDataManager* cdm, int32_t ctgArgument, const CSRequestHeader* header,
                               int32_t id, int32_t nameLength, const char* name, int32_t value);
int cdmGetPatientDrugRecord(ORVACoreDataManager* cdm, int32_t id, const char* name,
                            com_kelmo::model::DrugRecord* out);
