/*
 * Fills plain records from scenario payloads by copying words and floats at fixed indexes, with
 * array entries passed to the insert operation of the caller's own array. A payload goes through
 * usable first and then a size check that is either an exact length or a Fits function. Events of
 * fixed size are written in one assignment, so a refusal leaves their record untouched. Those with
 * texts or entries are filled step by step, so a late -1 can leave a record partly written. No
 * state is kept between calls.
 */
#include "ScenarioEventConversion.h"

#include "CSLog.h"

#include <cstring>

namespace {

constexpr const char* kScenarioEventConversionSource = "ScenarioEventConversion";

// The index counts words, so index 3 reads bytes 12 to 15. Copying with memcpy keeps the read
// valid at an address not aligned for int32_t. Nothing is bounds-checked here: the caller must
// have checked the length.
inline int32_t word(const uint8_t* payload, int64_t index) {
    int32_t v;
    std::memcpy(&v, payload + 4 * index, sizeof v);
    return v;
}
inline float real(const uint8_t* payload, int64_t index) {
    float v;
    std::memcpy(&v, payload + 4 * index, sizeof v);
    return v;
}

// Rejects only null pointers and a negative length. A length of 0 passes, so the size check in the
// caller is still needed.
bool usable(const ORVADataXBarMessage* payload, const void* record) {
    if (payload == nullptr || record == nullptr || payload->data == nullptr || payload->length < 0) {
        CS_ARGCHECK_TRACE(kScenarioEventConversionSource);
        return false;
    }
    return true;
}

// A text of `length` bytes at `text`: copied into the caller's buffer (capacity *fieldLength)
// or pointed to. False when the buffer is too small.
bool takeText(uint8_t* text, int32_t length, char** field, int32_t* fieldLength) {
    if (*field != nullptr) {
        // Here *fieldLength is still the capacity; it becomes the text's length only on success. A
        // caller that reuses a record must therefore set pointer and length again, or the last
        // text's length is taken as the capacity.
        if (*fieldLength < length) return false;
        std::memcpy(*field, text, static_cast<size_t>(length));
    } else {
        *field = reinterpret_cast<char*>(text);
    }
    *fieldLength = length;
    return true;
}

}  // namespace

int copySceScenarioList(const ORVADataXBarMessage* payload, SceScenarioListRecord* record) {
    if (!usable(payload, record)) return -1;
    if (record->entries == nullptr || record->entries->insert == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEventConversionSource);
        return -1;
    }
    const uint8_t* d = payload->data;
    if (!sceScenarioListFits(d, payload->length)) return -1;
    const int32_t count = word(d, 0);
    record->count = 0;
    for (int32_t i = 0; i < count; ++i) {
        SceScenarioListEntry entry;
        std::memcpy(&entry, d + 4 + static_cast<int64_t>(SCE_SCENARIO_LIST_ENTRY_SIZE) * i, sizeof entry);
        if (record->entries->insert(record->entries, -1, &entry) != 0) return -1;
        // Counted after each successful insert, so if the third insert fails, count is 2 and those
        // two entries stay in the array.
        record->count += 1;
    }
    return 0;
}

int decodeSceEvent2(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record) {
    if (!usable(payload, record)) return -1;
    if (payload->length != SCE_OPEN_EVENT_SIZE) return -1;
    // The first two words change places: {7, 42, 3, 9, 1} gives databaseId 42, requestTag 7,
    // scenarioRef 3, patientRef 9 and flag 1.
    const uint8_t* d = payload->data;
    *record = SceScenarioResultRecord{word(d, 1), word(d, 0), word(d, 2), word(d, 3), word(d, 4)};
    return 0;
}

int decodeSceEvent3(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record) {
    if (!usable(payload, record)) return -1;
    if (payload->length != SCE_LOAD_EVENT_SIZE) return -1;
    const uint8_t* d = payload->data;
    *record = SceScenarioResultRecord{0, word(d, 0), word(d, 3), word(d, 1), word(d, 2)};
    return 0;
}

int decodeSceRefPairEvent(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record) {
    if (!usable(payload, record)) return -1;
    if (payload->length != SCE_TWO_WORD_EVENT_SIZE) return -1;
    const uint8_t* d = payload->data;
    *record = SceScenarioResultRecord{SCE_NONE, -1, word(d, 0), SCE_NONE, word(d, 1)};
    return 0;
}

int decodeSceEvent10(const ORVADataXBarMessage* payload, SceScenarioResultRecord* record) {
    return decodeSceRefPairEvent(payload, record);
}

int decodeSceEvent258(const ORVADataXBarMessage* payload, ScePauseRecord* record) {
    if (!usable(payload, record)) return -1;
    if (payload->length != SCE_PAUSE_EVENT_SIZE) return -1;
    const uint8_t* d = payload->data;
    *record = ScePauseRecord{word(d, 0), SCE_NONE, word(d, 1), word(d, 2)};
    return 0;
}

int decodeSceEvent262(const ORVADataXBarMessage* payload, SceMedicalConditionRecord* record) {
    if (!usable(payload, record)) return -1;
    uint8_t* d = payload->data;
    if (!sceMedicalConditionFits(d, payload->length)) return -1;
    record->scenarioRef = word(d, 0);
    record->patientRef = SCE_NONE;
    // Word 1 selects the form: at 0, word 2 is the condition id and text is left as it was;
    // otherwise word 2 is the byte length of the name that follows the fixed part.
    if (word(d, 1) == 0) {
        record->conditionId = word(d, 2);
        record->textLength = 0;
        return 0;
    }
    record->conditionId = SCE_NONE;
    return takeText(d + SCE_MEDICAL_FIXED_SIZE, word(d, 2), &record->text, &record->textLength) ? 0 : -1;
}

int decodeSceEvent11(const ORVADataXBarMessage* payload, SceStateChangeRecord* record) {
    if (!usable(payload, record)) return -1;
    uint8_t* d = payload->data;
    if (!sceStateChangeFits(d, payload->length)) return -1;
    record->scenarioRef = word(d, 0);
    record->patientRef = SCE_NONE;
    record->leftStateId = word(d, 1);
    record->enteredStateId = word(d, 2);
    record->scenarioTime = real(d, 3);
    record->stateTime = real(d, 4);
    int64_t at = SCE_STATE_CHANGE_FIXED_SIZE;
    int32_t n;
    std::memcpy(&n, d + at, sizeof n);
    if (!takeText(d + at + 4, n, &record->leftName, &record->leftNameLength)) return -1;
    // The second length sits right after the first name, so its place depends on n: a 5-byte name
    // moves it on by 9 bytes, which need not be a multiple of 4.
    at += 4 + n;
    std::memcpy(&n, d + at, sizeof n);
    return takeText(d + at + 4, n, &record->enteredName, &record->enteredNameLength) ? 0 : -1;
}

int decodeSceEvent12(const ORVADataXBarMessage* payload, SceCustomVariableRecord* record) {
    if (!usable(payload, record)) return -1;
    const uint8_t* d = payload->data;
    if (!sceCustomVariableFits(d, payload->length)) return -1;
    record->scenarioRef = word(d, 0);
    record->patientRef = SCE_NONE;
    if (record->entries == nullptr) return 0;
    if (record->entries->insert == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioEventConversionSource);
        return -1;
    }
    const int32_t count = word(d, 1);
    for (int32_t i = 0; i < count; ++i) {
        SceCustomVariableEntry entry;
        // The 8 bytes skipped are the reference and the count. Entries are 36 bytes (a float and
        // 32 characters), so entry 2 starts at 8 + 72 = 80.
        std::memcpy(&entry, d + 8 + static_cast<int64_t>(SCE_CUSTOM_VARIABLE_ENTRY_SIZE) * i, sizeof entry);
        if (record->entries->insert(record->entries, -1, &entry) != 0) return -1;
    }
    return 0;
}
