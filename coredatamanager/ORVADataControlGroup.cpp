/*
 * Moves a set of values towards their targets over time and reports each new value to the owner
 * through its step callback. Entries sit in a sorted array found by key; starting a ramp turns
 * start, target and duration into a number of steps and ticks per step, and dcgAdvance or dcgTick
 * carries that plan out. An entry must be added before it can be ramped, and it returns to idle
 * when its ramp ends. The group's recursive mutex guards the entries and stays held during the
 * callback, so the owner may call back into the group from the same thread. Entry pointers hold
 * only until an insertion moves the array.
 */
#include "ORVADataControlGroup.h"

#include "CSLog.h"
#include "RecursiveMutexGuard.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kDataControlGroupSource = "ORVADataControlGroup";
constexpr int32_t kDefaultCapacity = 256;
constexpr int32_t kMinimumTickPeriod = 1000;  // µs: one whole millisecond per tick at least

// False for a missing group or pointer argument (with the argument trace) and for a group that
// is not initialised.
bool usable(const DataControlGroup* group, bool pointersGiven) {
    if (group == nullptr || !pointersGiven) {
        CS_ARGCHECK_TRACE(kDataControlGroupSource);
        return false;
    }
    // dcgInit accepts no period below kMinimumTickPeriod and sets it as its last step, and
    // dcgRelease clears it, so a positive period marks a group that is ready for use.
    return group->tickPeriod > 0;
}

// Whole milliseconds per tick (L).
int32_t tickMs(const DataControlGroup* group) { return group->tickPeriod / 1000; }

RampEntry* entryAt(DataControlGroup* group, int32_t index) {
    return static_cast<RampEntry*>(group->entries.getAt(&group->entries, index));
}

RampEntry* findEntry(DataControlGroup* group, const void* key) {
    return static_cast<RampEntry*>(group->entries.getByKey(&group->entries, key));
}

// Remaining ticks: (steps - steps done) * ticks per step - tick counter, in 64 bits.
int64_t remainingTicks(const RampEntry* e) {
    // With 10 steps of 4 ticks, 3 steps done and the counter at 1, (10 - 3) * 4 - 1 = 27 ticks
    // remain. A negative counter adds to the remainder, and an idle entry gives 0.
    return static_cast<int64_t>(e->steps - e->stepsDone) * e->ticksPerStep - e->tickCounter;
}

int32_t clampToInt(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Leaves the kind and writeWord alone, so the entry can be started again without being added anew.
// One tick per step, rather than 0, keeps the field at its usual minimum.
void makeIdle(RampEntry* e) {
    e->writeMode = 0;
    e->target = 0.0f;
    e->duration = RAMP_IDLE;
    e->increment = 0.0f;
    e->steps = 0;
    e->ticksPerStep = 1;
    e->tickCounter = 0;
    e->stepsDone = 0;
}

// A missing or idle entry counts as stopped. The owner gets no callback, so the last value it was
// given stands.
int stopEntry(RampEntry* e) {
    if (e != nullptr && e->duration != RAMP_IDLE) makeIdle(e);
    return 0;
}

// Works back from the target instead of adding up increments, so rounding does not build up and a
// finished plan gives the target exactly. From 0 to 10 in 5 steps the increment is 2; after two
// steps 10 - 2 * 3 = 4. For a jump the increment is the whole difference, so the value before the
// step is the start value.
float currentValue(const RampEntry* e) {
    int64_t r = remainingTicks(e);
    int64_t n = static_cast<int64_t>(e->steps) - e->stepsDone;
    switch (e->kind) {
        case RAMP_JUMP: return r > 0 ? e->target - e->increment : e->target;
        case RAMP_PULSE: return r < 1 ? 0.0f : e->target;
        default: return r > 0 ? e->target - e->increment * static_cast<float>(n) : e->target;
    }
}

// Fills the step plan of a found entry. Integer divisions throughout, as the ramp kinds define
// them; ticks per step is at least 1 for every kind.
void planRamp(DataControlGroup* group, RampEntry* e, float start, float target, int32_t durationMs,
              const RampWrite* write) {
    const int32_t L = tickMs(group);
    const float d = target - start;
    e->writeMode = write->writeMode;
    e->writeWord = write->writeWord;
    e->target = target;
    e->duration = durationMs;
    e->tickCounter = 0;
    e->stepsDone = 0;
    int64_t ticksPerStep = 1;
    switch (e->kind) {
        case RAMP_UNIT_STEPS: {
            double magnitude = std::fabs(static_cast<double>(d));
            // The cap comes before the cast, because converting a double beyond the integer range
            // is undefined. A distance below 1 still gets one step, so that the target is reached.
            int64_t steps = magnitude >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(magnitude);
            if (steps < 1) steps = 1;
            e->steps = static_cast<int32_t>(steps);
            e->increment = start < target ? 1.0f : -1.0f;
            // The milliseconds the whole ramp takes at one tick per step. With a 10000 µs period
            // and 5 steps this is 50, so a duration of 500 ms gives 10 ticks per step. It is at
            // least 1, since the period is at least 1000 and there is at least one step. A
            // duration shorter than this ends up at one tick per step, and the ramp then takes
            // longer than asked.
            int64_t ticksPerRampStepMs = (static_cast<int64_t>(group->tickPeriod) * steps) / 1000;
            ticksPerStep = durationMs / ticksPerRampStepMs;
            break;
        }
        case RAMP_JUMP:
            e->steps = 1;
            e->increment = d;
            // The single step falls due after the whole duration: 250 ms at 10 ms per tick is 25
            // ticks.
            ticksPerStep = durationMs / L;
            break;
        case RAMP_PULSE:
            // A pulse holds its target for the duration and then drops to 0, so the start value
            // plays no part in it.
            e->increment = 0.0f;
            e->steps = 1;
            ticksPerStep = durationMs / L;
            break;
        default: {
            // One step per tick. A change of 50 over 250 ms at 10 ms per tick becomes 25 steps of
            // 2. A duration shorter than a tick, 0 included, gives a single step that lands on the
            // target at the next tick.
            int32_t steps = durationMs / L;
            if (steps < 1) steps = 1;
            e->steps = steps;
            e->increment = d / static_cast<float>(steps);
            break;
        }
    }
    e->ticksPerStep = ticksPerStep < 1 ? 1 : clampToInt(ticksPerStep);
}

// `ticksBefore` owner ticks have passed since the group's last advance, which its next advance
// carries: they came before this start and do not count for it (a negative tick counter).
int startRamp(DataControlGroup* group, const void* key, float start, float target, int32_t durationMs,
              const RampWrite* write, int32_t ticksBefore) {
    // The difference is tested as well, since two finite floats of opposite sign can be so far
    // apart that subtracting them gives infinity.
    if (durationMs < 0 || ticksBefore < 0 || !std::isfinite(start) || !std::isfinite(target) ||
        !std::isfinite(target - start)) {
        CS_ARGCHECK_TRACE(kDataControlGroupSource);
        return -1;
    }
    RampEntry* e = findEntry(group, key);
    if (e == nullptr) return -1;
    planRamp(group, e, start, target, durationMs, write);
    // After a start with ticksBefore 3 the counter is -3, so an advance by 5 counts only 2 ticks
    // for this ramp.
    e->tickCounter = -ticksBefore;
    // The pulse's first value goes out at once; the plan is complete before the owner sees it.
    if (e->kind == RAMP_PULSE) group->step(group->owner, e, target);
    return 0;
}

// Moves an active entry on by `ticks` owner ticks: the steps that fell due within them, never
// more than the ramp has left. True when a step was taken (its value in `value`).
bool advanceEntry(RampEntry* e, int32_t ticks, float* value) {
    const int64_t counted = static_cast<int64_t>(e->tickCounter) + ticks;
    if (counted < e->ticksPerStep) {
        e->tickCounter = static_cast<int32_t>(counted);
        return false;
    }
    // One call can cover several steps, and the callback then sees only the last value. With 4
    // ticks per step, a counter of 1 and 10 new ticks, 11 / 4 = 2 steps are due and 3 ticks are
    // carried over.
    const int64_t due = counted / e->ticksPerStep;
    const int64_t left = static_cast<int64_t>(e->steps) - e->stepsDone;
    if (due >= left) {
        // Ticks beyond the end are dropped. With no steps left the formula below gives exactly the
        // target, or 0 for a pulse.
        e->stepsDone = e->steps;
        e->tickCounter = 0;
    } else {
        e->stepsDone += static_cast<int32_t>(due);
        e->tickCounter = static_cast<int32_t>(counted % e->ticksPerStep);
    }
    *value = e->kind == RAMP_PULSE
                 ? 0.0f
                 : e->target - static_cast<float>(static_cast<int64_t>(e->steps) - e->stepsDone) * e->increment;
    return true;
}

}  // namespace

int dcgInit(DataControlGroup* group, const DataControlGroupSettings* settings) {
    if (group == nullptr || settings == nullptr || settings->owner == nullptr || settings->step == nullptr ||
        settings->compare == nullptr) {
        CS_ARGCHECK_TRACE(kDataControlGroupSource);
        return -1;
    }
    // Every element is handled as a RampEntry, so it must be at least that large; a larger size
    // leaves space for the owner's own fields behind it.
    if (settings->tickPeriod < kMinimumTickPeriod || settings->entrySize < static_cast<int32_t>(sizeof(RampEntry))) {
        return -1;
    }
    *group = DataControlGroup{};
    int32_t capacity = settings->capacity > 0 ? settings->capacity : kDefaultCapacity;
    if (initORVARecursiveMutex(&group->mutex) != 0 || group->mutex == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDataControlGroupSource) << "Unable to create the data control group mutex";
        *group = DataControlGroup{};
        return -1;
    }
    // Room for one whole entry, used by dcgAdvance to remember which entry it was at while the
    // callback runs.
    group->scratch = std::calloc(1, static_cast<size_t>(settings->entrySize));
    if (group->scratch == nullptr ||
        initORVASortedArray(&group->entries, capacity, capacity / 2, settings->entrySize, settings->compare) != 0) {
        std::free(group->scratch);
        destroyORVARecursiveMutex(&group->mutex);
        *group = DataControlGroup{};
        return -1;
    }
    group->owner = settings->owner;
    group->step = settings->step;
    // Set last, once the mutex, scratch and array exist, because this is what makes the group
    // usable.
    group->tickPeriod = settings->tickPeriod;
    return 0;
}

int dcgRelease(DataControlGroup* group) {
    if (group == nullptr) {
        CS_ARGCHECK_TRACE(kDataControlGroupSource);
        return -1;
    }
    int result = 0;
    // Skips an array that was never set up, so a group that is all zero can be released too.
    if (group->entries.array.data != nullptr || group->entries.compare != nullptr) {
        result |= freeORVASortedArray(&group->entries);
    }
    std::free(group->scratch);
    // Here 0 from the mutex call means failure, and the unlock in dcgUnlock is read the same way,
    // while for the lock -1 is the failure value.
    if (group->mutex != nullptr && destroyORVARecursiveMutex(&group->mutex) == 0) result = -1;
    *group = DataControlGroup{};
    return result;
}

int32_t dcgCount(DataControlGroup* group) {
    if (!usable(group, true)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    return group->entries.array.count;
}

// For callers that work on entries directly. A successful call needs its own dcgUnlock; the mutex
// is recursive, so the other functions may be called in between.
int dcgLock(DataControlGroup* group) {
    if (!usable(group, true)) return -1;
    return lockORVARecursiveMutex(&group->mutex) == -1 ? -1 : 0;
}

int dcgUnlock(DataControlGroup* group) {
    if (!usable(group, true)) return -1;
    return unlockORVARecursiveMutex(&group->mutex) != 0 ? 0 : -1;
}

// Takes no lock itself. Call it between dcgLock and dcgUnlock and drop the pointer before the
// unlock or before adding an entry.
RampEntry* dcgFindEntry(DataControlGroup* group, const void* key) {
    if (!usable(group, key != nullptr)) return nullptr;
    return findEntry(group, key);
}

// Unlocked like dcgFindEntry. An index is a place in key order, so it may mean another entry after
// an insertion.
RampEntry* dcgEntryAt(DataControlGroup* group, int32_t index) {
    if (!usable(group, true) || index < 0) return nullptr;
    return entryAt(group, index);
}

// Returns 1 for a new entry, 0 when the key is already there and -1 on failure. An existing entry
// keeps its kind and any running ramp.
int dcgAddEntry(DataControlGroup* group, const void* key, int32_t kind) {
    if (!usable(group, key != nullptr)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    if (findEntry(group, key) != nullptr) return 0;
    int32_t position = 0;
    // The search has found no match by now; it is repeated for the position at which the key keeps
    // the array sorted, which findEntry does not report.
    group->entries.find(&group->entries, key, &position);
    // The key itself is handed over as the new element, so it has to be laid out like an entry.
    // The ramp fields are set afterwards.
    if (group->entries.array.insert(&group->entries.array, position, key) != 0) return -1;
    RampEntry* e = entryAt(group, position);
    if (e == nullptr) return -1;
    e->kind = kind;
    e->writeWord = 0;
    makeIdle(e);
    return 1;
}

int dcgStartRamp(DataControlGroup* group, const void* key, float start, float target, int32_t durationMs,
                 const RampWrite* write) {
    if (!usable(group, key != nullptr && write != nullptr)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    return startRamp(group, key, start, target, durationMs, write, 0);
}

int dcgStartRampAfter(DataControlGroup* group, const void* key, float start, float target, int32_t durationMs,
                      const RampWrite* write, int32_t ticksBefore) {
    if (!usable(group, key != nullptr && write != nullptr)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    return startRamp(group, key, start, target, durationMs, write, ticksBefore);
}

// Succeeds for an unknown key as well, because stopEntry accepts null.
int dcgStopRamp(DataControlGroup* group, const void* key) {
    if (!usable(group, key != nullptr)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    return stopEntry(findEntry(group, key));
}

int dcgStopAll(DataControlGroup* group) {
    if (!usable(group, true)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    int result = 0;
    for (int32_t i = 0; i < group->entries.array.count; ++i) result |= stopEntry(entryAt(group, i));
    return result;
}

int dcgRestoreRamp(DataControlGroup* group, const void* key, const RampSnapshot* snapshot) {
    if (!usable(group, key != nullptr && snapshot != nullptr)) return -1;
    // A saved list may come from storage: refuse what a running ramp never reports.
    if (snapshot->duration < 0 || snapshot->remainingMs < 0 || !std::isfinite(snapshot->currentValue) ||
        !std::isfinite(snapshot->target)) {
        CS_ARGCHECK_TRACE(kDataControlGroupSource);
        return -1;
    }
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    // A saved ramp whose entry does not exist in this group is passed over without an error.
    if (findEntry(group, key) == nullptr) return 0;
    RampWrite write{snapshot->writeMode, snapshot->writeWord};
    // The rest of the ramp is planned as a new one. A 1000 ms ramp saved with 400 ms left runs
    // from its saved value to the target in 400 ms; the duration is then put back to 1000 below,
    // so that a later snapshot reports the original length.
    int result = startRamp(group, key, snapshot->currentValue, snapshot->target, snapshot->remainingMs, &write, 0);
    if (result != 0) return result;
    // The pulse's callback may have moved or stopped the entry: look it up again.
    RampEntry* e = findEntry(group, key);
    if (e != nullptr && e->duration != RAMP_IDLE) e->duration = snapshot->duration;
    return 0;
}

int dcgAdvance(DataControlGroup* group, int32_t ticks) {
    if (!usable(group, ticks >= 0)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    int result = 0;
    // No time has passed, so nothing moves and no callback is made.
    if (ticks == 0) return result;
    ORVAArray* entries = &group->entries.array;
    const size_t entrySize = static_cast<size_t>(entries->elementSize);
    for (int32_t i = 0; i < entries->count; ++i) {
        RampEntry* e = entryAt(group, i);
        if (e->duration == RAMP_IDLE) continue;
        float value = 0.0f;
        if (!advanceEntry(e, ticks, &value)) continue;
        // The callback may add entries (moving them) through the recursive mutex; keep the key
        // so the walk can find its place again.
        const void* dataBefore = entries->data;
        const int32_t countBefore = entries->count;
        // The whole entry is copied because it serves as the search key below, so the compare
        // function must accept a full entry as a key.
        std::memcpy(group->scratch, e, entrySize);
        group->step(group->owner, e, value);
        // An insertion shows in the count, and a move of the storage in the data pointer; if
        // neither changed, `e` still points to the same entry.
        if (entries->data != dataBefore || entries->count != countBefore) {
            // Continuing from the new place keeps the walk in step. If the entry was at 3 and the
            // callback inserted one before it, it is found at 4 and the walk goes on with 5; with
            // the old index it would be advanced a second time.
            i = group->entries.find(&group->entries, group->scratch, nullptr);
            if (i < 0) break;
            e = entryAt(group, i);
        }
        // A callback that restarted or stopped this ramp has the last word.
        if (e->duration != RAMP_IDLE && e->stepsDone >= e->steps) result |= stopEntry(e);
    }
    return result;
}

int dcgTick(DataControlGroup* group) { return dcgAdvance(group, 1); }

// An idle entry reads 0, because makeIdle clears its target. This holds after a ramp has finished
// as well, so the reached value has to be taken from the callback.
int dcgCurrentValue(DataControlGroup* group, const void* key, float* value) {
    if (!usable(group, key != nullptr && value != nullptr)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    const RampEntry* e = findEntry(group, key);
    if (e == nullptr) return -1;
    *value = currentValue(e);
    return 0;
}

int dcgSnapshot(DataControlGroup* group, const void* key, RampSnapshot* out) {
    if (!usable(group, key != nullptr && out != nullptr)) return -1;
    RecursiveMutexGuard guard(&group->mutex);
    if (!guard.ok()) return -1;
    const RampEntry* e = findEntry(group, key);
    // A missing or idle entry gives 0 as well and leaves `out` untouched, so a caller that needs
    // to tell the cases apart has to preset it.
    if (e == nullptr || e->duration == RAMP_IDLE) return 0;
    out->writeWord = e->writeWord;
    out->currentValue = currentValue(e);
    out->writeMode = e->writeMode;
    out->target = e->target;
    out->duration = e->duration;
    // 27 remaining ticks of 10000 µs give 270 ms. Multiplying before dividing keeps the part of a
    // period below a millisecond, and a result beyond int32_t is capped.
    out->remainingMs = clampToInt(remainingTicks(e) * group->tickPeriod / 1000);
    return 0;
}
