/*
 * Releases the nested arrays of a scenario, derives its status code, sizes its growable arrays and
 * compares its fixed text fields. Freeing runs from scenario to states to events to child events,
 * and each level nulls what it released. The array loops run over capacities rather than counts,
 * which is sound only because the resize code zero-fills every new slot. Nothing here takes a
 * lock, so callers must keep other threads away from a record while it changes.
 */
#include "ScenarioRecords.h"

#include "CSLog.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kScenarioRecordsSource = "ScenarioRecords";

}  // namespace

void freeScenarioState(ScenarioState* state) {
    if (state == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioRecordsSource);
        return;
    }
    if (state->events != nullptr) {
        // Walks the capacity, since clearScenarioStateCounts can set eventCount to 0 while the
        // slots still own children. Unused slots must therefore be zero-filled.
        for (int32_t e = 0; e < state->eventCapacity; ++e) freeScenarioEvent(&state->events[e]);
    }
    std::free(state->eventExecuted);
    std::free(state->events);
    std::free(state->transitions);
    state->eventExecuted = nullptr;
    state->events = nullptr;
    state->transitions = nullptr;
    state->eventCapacity = 0;
    state->transitionCapacity = 0;
    state->eventCount = 0;
    state->transitionCount = 0;
}

void freeScenarioEvent(ScenarioEvent* event) {
    if (event == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioRecordsSource);
        return;
    }
    if (event->children == nullptr && event->childExecuted == nullptr) return;
    std::free(event->childExecuted);
    event->childExecuted = nullptr;
    if (event->children != nullptr) {
        // Children are events themselves, so this recurses; childCount must be exact here, as no
        // separate capacity is kept for them.
        for (int32_t c = 0; c < event->childCount; ++c) freeScenarioEvent(&event->children[c]);
        std::free(event->children);
        event->children = nullptr;
    }
    event->childCount = 0;
}

void freeScenarioContents(Scenario* scenario) {
    if (scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioRecordsSource);
        return;
    }
    if (scenario->customVariables != nullptr) {
        std::free(scenario->customVariables);
        CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioRecordsSource) << "Freed custom variables.";
    }
    scenario->customVariables = nullptr;
    scenario->customCount = 0;
    if (scenario->states != nullptr) {
        for (int32_t s = 0; s < scenario->stateCapacity; ++s) freeScenarioState(&scenario->states[s]);
        std::free(scenario->states);
    }
    scenario->states = nullptr;
    scenario->stateCount = 0;
    scenario->stateCapacity = 0;
    // No thread may still hold this mutex or wait on the event below when the scenario is
    // released.
    destroyORVARecursiveMutex(&scenario->mFlagExecuteMutex);
    destroyORVAEvent(&scenario->wakeEvent);
}

void clearScenarioStateCounts(Scenario* scenario) {
    if (scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioRecordsSource);
        return;
    }
    // Only the counts and condition ids are reset; the event and transition arrays keep their
    // memory and capacities for reuse.
    if (scenario->states == nullptr) return;
    for (int32_t s = 0; s < scenario->stateCapacity; ++s) {
        scenario->states[s].eventCount = 0;
        scenario->states[s].transitionCount = 0;
        scenario->states[s].conditionId = 0;
    }
}

int32_t scenarioStatusCode(const Scenario* scenario) {
    if (scenario == nullptr) return SCENARIO_STATUS_OTHER;
    // Completion is tested first, so an ended scenario reports 4 even if started or
    // ScenarioHasPaused is still 1.
    if (scenario->completed == 1) return SCENARIO_STATUS_ENDED;
    if (scenario->completed != 0) return SCENARIO_STATUS_OTHER;
    // A scenario that is not started but stands in a state other than index 0 matches no case and
    // ends as 255.
    if (scenario->started == 0 && scenario->currentState == 0) return SCENARIO_STATUS_OPENED;
    if (scenario->started == 1 && scenario->ScenarioHasPaused == 0) return SCENARIO_STATUS_RUNNING;
    if (scenario->started == 1 && scenario->ScenarioHasPaused == 1) return SCENARIO_STATUS_PAUSED;
    return SCENARIO_STATUS_OTHER;
}

int32_t scenarioLoadCapacity(int32_t count, int32_t block) {
    if (count < 0 || block <= 0) return -1;
    // Leaves at least one spare slot: with block 16, both 16 and 20 elements give (1 + 1) x 16 =
    // 32. The 64-bit product lets an overflow be caught below.
    const int64_t capacity = (static_cast<int64_t>(count) / block + 1) * block;
    return capacity > INT32_MAX ? -1 : static_cast<int32_t>(capacity);
}

namespace {
int resizeBlock(void** array, int32_t* capacity, int64_t newCapacity, size_t elementSize) {
    if (newCapacity < 0 || newCapacity > INT32_MAX) return -1;
    const size_t oldBytes = static_cast<size_t>(*capacity) * elementSize;
    const size_t newBytes = static_cast<size_t>(newCapacity) * elementSize;
    // Size zero is handled apart because realloc's result for it is not portable.
    if (newBytes == 0) {
        std::free(*array);
        *array = nullptr;
        *capacity = 0;
        return 0;
    }
    void* grown = std::realloc(*array, newBytes);
    // The old block survives a failed realloc, so array and capacity are left untouched and still
    // match.
    if (grown == nullptr) return -1;
    // Zeroing the new tail gives unused slots null pointers, which the freeing loops rely on. When
    // shrinking, the cut-off elements are dropped without freeing what they own, so that must be
    // released beforehand.
    if (newBytes > oldBytes) std::memset(static_cast<uint8_t*>(grown) + oldBytes, 0, newBytes - oldBytes);
    *array = grown;
    *capacity = static_cast<int32_t>(newCapacity);
    return 0;
}
}  // namespace

// Arrays that share one capacity field, such as events and eventExecuted, each need the old
// capacity passed in; otherwise the first call's update makes the second return without growing.
int growScenarioArray(void** array, int32_t* capacity, int32_t count, int32_t block, size_t elementSize) {
    if (array == nullptr || capacity == nullptr || count < 0 || block <= 0 || elementSize == 0) {
        CS_ARGCHECK_TRACE(kScenarioRecordsSource);
        return -1;
    }
    if (count % block != 0 && count < *capacity) return 0;
    // A count that is a multiple of the block grows to count + one block (a freshly loaded array
    // already has that); so does an array that is somehow full, so that an add never writes past
    // the allocation.
    const int64_t wanted = static_cast<int64_t>(count) + block;
    // With block 16, count 16 and capacity 32 need nothing, while count 32 and capacity 32 grow to
    // 48.
    if (wanted <= *capacity) return 0;
    return resizeBlock(array, capacity, wanted, elementSize);
}

int shrinkScenarioArray(void** array, int32_t* capacity, int32_t count, int32_t block, size_t elementSize) {
    if (array == nullptr || capacity == nullptr || count < 0 || block <= 0 || elementSize == 0) {
        CS_ARGCHECK_TRACE(kScenarioRecordsSource);
        return -1;
    }
    // With block 16 and capacity 48, deleting down to 33 changes nothing, but reaching 32 shrinks
    // to 32, and reaching 0 frees the array.
    if (count % block != 0 || count >= *capacity) return 0;
    return resizeBlock(array, capacity, count, elementSize);
}

size_t scenarioFieldLength(const char* field, size_t size) { return field == nullptr ? 0 : strnlen(field, size); }

bool scenarioFieldEquals(const char* a, const char* b, size_t size) {
    if (a == nullptr || b == nullptr) return false;
    // Bytes after a NUL are ignored, and a field filled to its last byte is never read past size.
    return std::strncmp(a, b, size) == 0;
}
