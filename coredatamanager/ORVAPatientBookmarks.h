// Patient bookmarks (log source "ORVAPatientBookmarks"): named points of a patient's session to
// which an instructor can rewind. A bookmark holds a physiology snapshot (owned), the values of
// the variables marked for bookmarks and the ramps that were running. Each patient keeps a
// table of up to 512; slot 0 is "PatientZero", filled when the patient is first started and the
// target of reset.
//
// Bookmark ids: ((patient id & 0xFF) << 16) | slot; INT_MAX for none.
//
// Concurrency: the table's recursive mutex serialises slot acquisition, look-ups and listings; a
// new bookmark is filled before it is placed under that mutex, and a restore updates its times
// under it. Restores (rewind, reset) run under the patient's exclusive lock, taken by the calling
// core-service action, because they write the patient's hardware values into the snapshot.
#pragma once
#include "ORVAArray.h"
#include "ORVACoreManagerPatient.h"
#include "PatientSnapshot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

constexpr int32_t BOOKMARK_CAPACITY = 512;
constexpr int32_t BOOKMARK_NAME_LENGTH = 128;
constexpr int32_t BOOKMARK_VALUE_CAPACITY = 2048;
constexpr int32_t BOOKMARK_RAMP_CAPACITY = 256;
constexpr int32_t BOOKMARK_RAMP_GROWTH = 128;
constexpr int32_t BOOKMARK_HISTORY_CAPACITY = 64;
constexpr int32_t BOOKMARK_HISTORY_GROWTH = 32;
inline constexpr const char* PATIENT_ZERO_NAME = "PatientZero";

using PatientSnapshotRecord = com_kelmo::model::PatientSnapshot;

struct PatientBookmark {
    int32_t slot = -1;
    char name[BOOKMARK_NAME_LENGTH] = {};
    int32_t bookmarkId = PATIENT_NO_ID;
    int32_t patientId = PATIENT_NO_ID;
    float capturedAtMs = -1.0f;    // patient system time (ms) when taken
    float restoredAtMs = -1.0f;    // patient system time (ms) of the last restore
    float snapshotTimeMs = -1.0f;  // simulation time of the snapshot (ms); -1 when it gives none
    ORVAArray restoreHistory{};    // float: the patient system time of each restore
    PatientSnapshotRecord* snapshot = nullptr;  // owned
    ORVAArray values{};            // PatientValueEntry
    ORVAArray ramps{};             // PatientRampRecord
};

// What cmpListBookmarks appends to the caller's list (144 bytes).
struct BookmarkListRecord {
    int32_t bookmarkId;
    float snapshotTimeMs;
    float capturedAtMs;
    float restoredAtMs;
    char name[BOOKMARK_NAME_LENGTH];
};
static_assert(sizeof(BookmarkListRecord) == 144);

struct PatientBookmarkTable {
    std::recursive_mutex mutex;
    std::unique_ptr<PatientBookmark> slots[BOOKMARK_CAPACITY];
    std::map<std::string, int32_t, std::less<>> byName;
};

// Table life, run by cmpInit and cmpRelease. Create adds the "PatientZero" entry.
PatientBookmarkTable* cmpCreateBookmarkTable();
// Frees every bookmark's snapshot and lists, then the table.
int cmpReleaseBookmarkTable(PatientBookmarkTable* table);

PatientBookmark* cmpFindBookmark(ORVACoreManagerPatient* patient, const char* name);
PatientBookmark* cmpGetBookmark(ORVACoreManagerPatient* patient, int32_t bookmarkId);
PatientBookmark* cmpGetCurrentBookmark(ORVACoreManagerPatient* patient);
// Takes ownership of the snapshot on success (0); the snapshot stays with the caller on -1 and
// when the patient already had a current bookmark (0: nothing done).
int cmpSetPatientZero(ORVACoreManagerPatient* patient, PatientSnapshotRecord* snapshot);
// Takes ownership of the snapshot when a bookmark id is returned; INT_MAX otherwise (the
// snapshot stays with the caller). Names of 128 bytes or more are refused.
int32_t cmpAddBookmark(ORVACoreManagerPatient* patient, const char* name, PatientSnapshotRecord* snapshot);
// Restores the bookmark's variables and ramps (the caller restored the physiology).
int cmpRestoreBookmark(ORVACoreManagerPatient* patient, int32_t bookmarkId);
int cmpRestoreCurrentBookmark(ORVACoreManagerPatient* patient);
// list: ORVAArray of BookmarkListRecord. OR of the append results.
int cmpListBookmarks(ORVACoreManagerPatient* patient, ORVAArray* list);
// Patient system time in ms: PATIENT_SYSTEMTIME, else the whole ms since the patient's creation.
float cmpGetPatientSystemTimeMs(ORVACoreManagerPatient* patient);
