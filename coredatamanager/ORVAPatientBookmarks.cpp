/*
 * Keeps one patient's named rewind points in a fixed table of slots with a name index beside it. A
 * new bookmark is built off the table, filled with variable values and running ramps, and then
 * placed in a free slot, where its id is made from the patient id and the slot. Restoring goes the
 * other way: the id is split back into its slot, the stored values and ramps are applied, and the
 * time is appended to the bookmark's history. PatientZero differs in that table creation places it
 * empty, and cmpSetPatientZero must fill it before its id can be restored.
 */
#include "ORVAPatientBookmarks.h"

#include "CSLog.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace model = com_kelmo::model;

namespace {

constexpr const char* kPatientBookmarksSource = "ORVAPatientBookmarks";

// Frees the snapshot and those lists that were really made, then puts the fields back to their
// unset values, so a second call finds nothing to free. A caller that must keep the snapshot sets
// the pointer to null first.
void releaseBookmarkParts(PatientBookmark* bookmark) {
    if (bookmark->snapshot != nullptr) model::freePatientSnapshot(bookmark->snapshot);
    bookmark->snapshot = nullptr;
    // A list that was never initialised has a null release pointer and is skipped, which lets a
    // half-built bookmark from initBookmark come through here.
    if (bookmark->values.release != nullptr) freeORVAArray(&bookmark->values);
    if (bookmark->ramps.release != nullptr) freeORVAArray(&bookmark->ramps);
    if (bookmark->restoreHistory.release != nullptr) freeORVAArray(&bookmark->restoreHistory);
    bookmark->values = ORVAArray{};
    bookmark->ramps = ORVAArray{};
    bookmark->restoreHistory = ORVAArray{};
    bookmark->capturedAtMs = bookmark->restoredAtMs = bookmark->snapshotTimeMs = -1.0f;
    bookmark->bookmarkId = PATIENT_NO_ID;
    bookmark->patientId = PATIENT_NO_ID;
}

// A fresh bookmark with its empty lists; null when a list cannot be made (nothing is kept).
std::unique_ptr<PatientBookmark> initBookmark(int32_t slot, std::string_view name) {
    auto bookmark = std::make_unique<PatientBookmark>();
    // The chain stops at the first list that fails; the later ones stay zeroed, and
    // releaseBookmarkParts passes over them.
    if (initORVAArrayOf<PatientValueEntry>(&bookmark->values, BOOKMARK_VALUE_CAPACITY, 0) != 0 ||
        initORVAArrayOf<PatientRampRecord>(&bookmark->ramps, BOOKMARK_RAMP_CAPACITY, BOOKMARK_RAMP_GROWTH) != 0 ||
        initORVAArrayOf<float>(&bookmark->restoreHistory, BOOKMARK_HISTORY_CAPACITY, BOOKMARK_HISTORY_GROWTH) != 0) {
        releaseBookmarkParts(bookmark.get());
        return nullptr;
    }
    bookmark->slot = slot;
    // There is no length check here: name must be shorter than BOOKMARK_NAME_LENGTH so that the
    // terminator fits. Callers pass either PATIENT_ZERO_NAME or a name validName has accepted.
    memcpy(bookmark->name, name.data(), name.size());
    bookmark->name[name.size()] = '\0';
    return bookmark;
}

// Places a filled bookmark in a free slot keyed by its name and gives it its id; -1 when the
// name exists or the table is full (the bookmark stays with the caller). Under the table mutex,
// so a listing sees a bookmark either whole or not at all.
int32_t placeBookmark(PatientBookmarkTable* table, std::unique_ptr<PatientBookmark>& bookmark, int32_t patientId) {
    std::lock_guard guard(table->mutex);
    const std::string_view name(bookmark->name);
    if (table->byName.find(name) != table->byName.end()) return -1;
    // The lowest free slot wins, so the first bookmark placed in a new table gets slot 0.
    for (int32_t slot = 0; slot < BOOKMARK_CAPACITY; ++slot) {
        if (table->slots[slot] != nullptr) continue;
        bookmark->slot = slot;
        if (patientId != PATIENT_NO_ID) {
            bookmark->patientId = patientId;
            // Patient 259 and slot 5 give 259 & 0xFF = 3, then 3 << 16 | 5 = 196613.
            // cmpGetBookmark undoes this with a shift and a mask.
            bookmark->bookmarkId = ((patientId & 0xFF) << 16) | slot;
        }
        // The index gets its own copy of the name, while the view still points into the bookmark's
        // buffer.
        table->byName.emplace(std::string(name), slot);
        table->slots[slot] = std::move(bookmark);
        return slot;
    }
    return -1;
}

// Takes a free slot keyed by name and puts a fresh (empty) bookmark there; -1 when the name
// exists, the table is full or the bookmark cannot be made.
int32_t acquireSlot(PatientBookmarkTable* table, std::string_view name) {
    auto bookmark = initBookmark(-1, name);
    return bookmark == nullptr ? -1 : placeBookmark(table, bookmark, PATIENT_NO_ID);
}

// Callback for cmpListRamps; context is the list that receives the records, and index -1 appends.
int appendRamp(void* context, const PatientRampRecord* record) {
    auto* list = static_cast<ORVAArray*>(context);
    return list->insert(list, -1, record);
}

// Collects the bookmarked variables and the running ramps into the bookmark's lists.
int captureBookmark(ORVACoreManagerPatient* patient, PatientBookmark* bookmark) {
    if (bookmark->values.insert == nullptr || bookmark->ramps.insert == nullptr) {
        CS_ARGCHECK_TRACE(kPatientBookmarksSource);
        return -1;
    }
    // Both lists are emptied first, so a repeated capture replaces the earlier contents instead of
    // adding to them.
    bookmark->values.clear(&bookmark->values);
    bookmark->ramps.clear(&bookmark->ramps);
    const int collected = cmpCollectVariables(&bookmark->values, patient, 0);
    if (cmpListRamps(patient, appendRamp, &bookmark->ramps) < 0) return -1;
    return collected;
}

// Looks at no more than 128 bytes, so an unterminated name is not read past that. 127 characters
// pass and 128 are refused; length is written only on success, and an empty name is accepted.
bool validName(const char* name, size_t* length) {
    const size_t n = strnlen(name, BOOKMARK_NAME_LENGTH);
    if (n >= static_cast<size_t>(BOOKMARK_NAME_LENGTH)) return false;
    *length = n;
    return true;
}

}  // namespace

// PatientZero has to land in slot 0; any other result discards the table and returns null. The
// entry has no patient or bookmark id yet, as no patient is known here.
PatientBookmarkTable* cmpCreateBookmarkTable() {
    auto* table = new (std::nothrow) PatientBookmarkTable;
    if (table == nullptr) return nullptr;
    if (acquireSlot(table, PATIENT_ZERO_NAME) != 0) {
        delete table;
        return nullptr;
    }
    return table;
}

// The bookmark's parts are released by hand before each slot is reset, because destroying a
// PatientBookmark does not free its snapshot or lists. The inner block ends the lock before the
// table that holds the mutex is deleted. No other thread may still be using the table.
int cmpReleaseBookmarkTable(PatientBookmarkTable* table) {
    if (table == nullptr) return -1;
    {
        std::lock_guard guard(table->mutex);
        for (auto& slot : table->slots) {
            if (slot != nullptr) releaseBookmarkParts(slot.get());
            slot.reset();
        }
        table->byName.clear();
    }
    delete table;
    return 0;
}

// Uses the system time variable when it has an index, can be read and is finite; otherwise falls
// back to the clock time since createdAt. A null patient gives 0.
float cmpGetPatientSystemTimeMs(ORVACoreManagerPatient* patient) {
    if (patient == nullptr) return 0.0f;
    float value = 0.0f;
    if (patient->systemTimeIndex >= 0 &&
        cmpGetVariableValue(&patient->variables, patient->systemTimeIndex, &value, nullptr) == 0 &&
        std::isfinite(value)) {
        return value;
    }
    ORVATimeValue now{};
    getORVATime(&now);
    int elapsedMs = 0;
    diffORVATimeMs(&patient->createdAt, &now, &elapsedMs);
    return static_cast<float>(elapsedMs);
}

// The returned pointer is used after the mutex is released. That works because a placed bookmark
// leaves its slot only in cmpReleaseBookmarkTable.
PatientBookmark* cmpFindBookmark(ORVACoreManagerPatient* patient, const char* name) {
    if (patient == nullptr || name == nullptr || patient->bookmarks == nullptr) return nullptr;
    size_t length = 0;
    if (!validName(name, &length)) return nullptr;
    std::lock_guard guard(patient->bookmarks->mutex);
    auto it = patient->bookmarks->byName.find(std::string_view(name, length));
    return it == patient->bookmarks->byName.end() ? nullptr : patient->bookmarks->slots[it->second].get();
}

PatientBookmark* cmpGetBookmark(ORVACoreManagerPatient* patient, int32_t bookmarkId) {
    if (patient == nullptr || patient->bookmarks == nullptr || bookmarkId < 0 || bookmarkId == PATIENT_NO_ID) {
        return nullptr;
    }
    // An id made for a patient with a different low byte is refused before the table is touched.
    if ((bookmarkId >> 16) != (patient->id & 0xFF)) return nullptr;
    const int32_t slot = bookmarkId & 0xFFFF;
    // The low 16 bits can hold up to 65535, far beyond the 512 slots.
    if (slot >= BOOKMARK_CAPACITY) return nullptr;
    std::lock_guard guard(patient->bookmarks->mutex);
    return patient->bookmarks->slots[slot].get();
}

PatientBookmark* cmpGetCurrentBookmark(ORVACoreManagerPatient* patient) {
    return patient == nullptr ? nullptr : patient->currentBookmark;
}

int cmpSetPatientZero(ORVACoreManagerPatient* patient, PatientSnapshotRecord* snapshot) {
    if (patient == nullptr || snapshot == nullptr) {
        CS_ARGCHECK_TRACE(kPatientBookmarksSource);
        return -1;
    }
    // Only the first successful call fills PatientZero; later calls leave both it and the passed
    // snapshot untouched.
    if (patient->currentBookmark != nullptr) return 0;
    PatientBookmark* zero = cmpFindBookmark(patient, PATIENT_ZERO_NAME);
    if (zero == nullptr) {
        CS_ARGCHECK_TRACE(kPatientBookmarksSource);
        return -1;
    }
    zero->patientId = patient->id;
    // The id is made here because the entry was placed without a patient. With slot 0, patient 3
    // gets 3 << 16 = 196608.
    zero->bookmarkId = ((patient->id & 0xFF) << 16) | zero->slot;
    captureBookmark(patient, zero);
    zero->snapshotTimeMs = 0.0f;
    zero->snapshot = snapshot;
    zero->restoredAtMs = zero->capturedAtMs = 0.0f;
    patient->currentBookmark = zero;
    return 0;
}

int32_t cmpAddBookmark(ORVACoreManagerPatient* patient, const char* name, PatientSnapshotRecord* snapshot) {
    if (patient == nullptr || name == nullptr || snapshot == nullptr || patient->bookmarks == nullptr) {
        return PATIENT_NO_ID;
    }
    size_t length = 0;
    if (!validName(name, &length)) return PATIENT_NO_ID;
    // Filled first, then placed whole under the table mutex that listings read under.
    auto bookmark = initBookmark(-1, std::string_view(name, length));
    if (bookmark == nullptr) return PATIENT_NO_ID;
    bookmark->snapshot = snapshot;
    captureBookmark(patient, bookmark.get());
    float seconds = 0.0f;
    // The snapshot reports seconds, so 12.5 is stored as 12500 ms; a failed or non-finite reading
    // is stored as -1.
    bookmark->snapshotTimeMs =
        model::getSnapshotTime(snapshot, &seconds) == 0 && std::isfinite(seconds) ? seconds * 1000.0f : -1.0f;
    bookmark->capturedAtMs = bookmark->restoredAtMs = cmpGetPatientSystemTimeMs(patient);
    // Placing moves the bookmark into the table and empties the local pointer, so the address is
    // kept here to read the id afterwards.
    PatientBookmark* placed = bookmark.get();
    if (placeBookmark(patient->bookmarks, bookmark, patient->id) < 0) {
        bookmark->snapshot = nullptr;  // stays with the caller
        releaseBookmarkParts(bookmark.get());
        return PATIENT_NO_ID;
    }
    return placed->bookmarkId;
}

// Applies the values first, then the ramps, and stops at the first negative result. After both,
// the return value is that of the history append.
int cmpRestoreBookmark(ORVACoreManagerPatient* patient, int32_t bookmarkId) {
    if (patient == nullptr || bookmarkId < 0 || bookmarkId == PATIENT_NO_ID) {
        CS_ARGCHECK_TRACE(kPatientBookmarksSource);
        return -1;
    }
    PatientBookmark* bookmark = cmpGetBookmark(patient, bookmarkId);
    // Comparing the whole id also refuses a PatientZero that is not yet filled: slot 0 is found,
    // but its stored id is still PATIENT_NO_ID.
    if (bookmark == nullptr || bookmark->bookmarkId != bookmarkId) {
        CS_ARGCHECK_TRACE(kPatientBookmarksSource);
        return -1;
    }
    if (cmpApplyVariableList(&bookmark->values, patient, 0) < 0) return -1;
    if (cmpRestoreRamps(patient, &bookmark->ramps) < 0) return -1;
    float at = 0.0f;
    // A return to PatientZero is logged in the history as time 0 and leaves restoredAtMs as
    // cmpSetPatientZero set it.
    const bool zero = strcmp(bookmark->name, PATIENT_ZERO_NAME) == 0;
    if (!zero) at = cmpGetPatientSystemTimeMs(patient);
    std::lock_guard guard(patient->bookmarks->mutex);
    if (!zero) bookmark->restoredAtMs = at;
    return bookmark->restoreHistory.insert(&bookmark->restoreHistory, -1, &at);
}

int cmpRestoreCurrentBookmark(ORVACoreManagerPatient* patient) {
    PatientBookmark* current = cmpGetCurrentBookmark(patient);
    if (current == nullptr) {
        CS_ARGCHECK_TRACE(kPatientBookmarksSource);
        return -1;
    }
    return cmpRestoreBookmark(patient, current->bookmarkId);
}

// The list's element size must equal the record size, since insert is handed a bare pointer to the
// record.
int cmpListBookmarks(ORVACoreManagerPatient* patient, ORVAArray* list) {
    if (patient == nullptr || list == nullptr || list->insert == nullptr || patient->bookmarks == nullptr ||
        list->elementSize != static_cast<int32_t>(sizeof(BookmarkListRecord))) {
        CS_ARGCHECK_TRACE(kPatientBookmarksSource);
        return -1;
    }
    int result = 0;
    std::lock_guard guard(patient->bookmarks->mutex);
    for (auto& slot : patient->bookmarks->slots) {
        // Empty slots are skipped, but a PatientZero still unfilled is listed, with PATIENT_NO_ID
        // and times of -1.
        if (slot == nullptr) continue;
        BookmarkListRecord record{};
        record.bookmarkId = slot->bookmarkId;
        record.snapshotTimeMs = slot->snapshotTimeMs;
        record.capturedAtMs = slot->capturedAtMs;
        record.restoredAtMs = slot->restoredAtMs;
        memcpy(record.name, slot->name, sizeof(record.name));
        result |= list->insert(list, -1, &record);
    }
    return result;
}
