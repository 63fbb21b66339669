// ORVADataControlGroup (log source "ORVADataControlGroup"): ramps that move values towards
// targets over time.
//
// A DataControlGroup holds a sorted set of ramp entries, ordered by the owner's compare
// function. A start gives an entry a start value, a target and a duration; each pass of the
// owner (dcgAdvance) advances every active entry by the owner's ticks that passed since its last
// pass, and hands the newest step value to the owner's step callback, which writes it wherever
// the owner keeps its values. Entries are added once (idle) and live until the group is released.
//
// Time: a ramp's duration is in the owner's ticks (a patient's are the ticks of its own clock,
// patient time), not in passes. A pass at a high speed, or a late one, covers several ticks and
// moves each ramp by all of them, so a ramp reaches its target once its duration of ticks has
// passed, whatever the pass rate; it takes at most the steps it has left (never past its target).
//
// Arithmetic: all step counts are integers precomputed at start from the tick length
// L = tick period / 1000 (whole milliseconds); a pass only counts and computes a value when a
// step is due. A step value is anchored on the target: target - (steps - steps done) * increment,
// so a linear ramp ends exactly on its target.
//
// Concurrency: every operation but dcgFindEntry and dcgEntryAt takes the group's recursive
// mutex. The step callback runs under that mutex, on the ticking thread (and on the starting
// thread for the first value of a pulse); it may call the group's operations again. Owners take
// dcgLock around dcgFindEntry/dcgEntryAt and the use of what they return, and around a series
// of operations that must appear as one. Entry pointers stay valid until the next dcgAddEntry
// (an insertion may move the entries).
#pragma once

#include "ORVAArray.h"
#include "ORVASync.h"

#include <cstdint>

// Ramp kinds. Any kind not listed (the owners use 2) ramps linearly.
enum RampKind : int32_t {
    RAMP_LINEAR = 2,
    RAMP_UNIT_STEPS = 4,  // moves by 1.0 every ticks-per-step ticks
    RAMP_JUMP = 8,        // delivers the target once, after the duration
    RAMP_PULSE = 16,      // delivers the target at start and 0 after the duration
};

constexpr int32_t RAMP_IDLE = -1;  // duration of an entry without a running ramp

// The ten control words that start every ramp entry; the owner's part (key and data) follows
// them in the same entry (entry size from the settings).
struct RampEntry {
    int32_t kind;          // RampKind
    int32_t writeMode;     // given at start; the group does not interpret it
    int32_t writeWord;     // given at start; the group does not interpret it
    float target;          // value reached at the end
    int32_t duration;      // ms given at start; RAMP_IDLE while no ramp runs
    int32_t steps;         // steps of the ramp
    int32_t ticksPerStep;  // ticks between two steps, at least 1
    float increment;       // value change per step
    int32_t tickCounter;   // ticks since the last step; negative while the owner's next pass
                           // carries ticks that came before the start (dcgStartRampAfter)
    int32_t stepsDone;     // steps taken so far
};

// The {write mode, write word} pair a start carries to the owner's callback.
struct RampWrite {
    int32_t writeMode;
    int32_t writeWord;
};

// What a running ramp looks like from outside; enough to start it again later.
struct RampSnapshot {
    int32_t writeWord;
    float currentValue;
    int32_t writeMode;
    float target;
    int32_t duration;     // ms, as given at start
    int32_t remainingMs;  // remaining ticks * tick period / 1000
};

// Receives every step value; runs under the group's mutex. Its result is not used by the group.
typedef int (*DataControlGroupStep)(void* owner, RampEntry* entry, float value);

struct DataControlGroupSettings {
    int32_t capacity;    // entries; 0 or less gives 256 (growth is half the capacity)
    int32_t entrySize;   // bytes per entry, at least sizeof(RampEntry)
    int32_t tickPeriod;  // µs per owner tick; at least 1,000 (the patient object gives 12,000)
    void* owner;         // passed to the step callback
    DataControlGroupStep step;
    ORVACompareFunction compare;  // orders entries by the owner's part
};

struct DataControlGroup {
    ORVASortedArray entries;  // RampEntry-headed entries in compare order
    ORVARecursiveMutex mutex;
    int32_t tickPeriod;       // µs; above 0 once initialised
    void* owner;
    DataControlGroupStep step;
    void* scratch;            // one entry: the key of the entry whose callback is running
};

// All operations give -1 (null for the two look-ups) for a missing group, a group that is not
// initialised, or a missing pointer argument; argument faults write the argument trace.

// 0; -1 when the owner, callback or compare is missing, the tick period is below 1,000 µs,
// the entry size is too small or the mutex cannot be made.
int dcgInit(DataControlGroup* group, const DataControlGroupSettings* settings);
// Frees everything and zeroes the group; afterwards every operation returns -1. No other thread
// may be using the group.
int dcgRelease(DataControlGroup* group);
int32_t dcgCount(DataControlGroup* group);
int dcgLock(DataControlGroup* group);
int dcgUnlock(DataControlGroup* group);
// No lock taken: hold dcgLock across the call and the use of the entry.
RampEntry* dcgFindEntry(DataControlGroup* group, const void* key);
RampEntry* dcgEntryAt(DataControlGroup* group, int32_t index);
// `key` is a whole entry (entry size bytes) carrying the owner's part; its control words are
// ignored. 1 added (idle, of this kind), 0 already present (kind unchanged), -1.
int dcgAddEntry(DataControlGroup* group, const void* key, int32_t kind);
// Starts (or restarts) the ramp of the entry equal to `key`. 0; -1 when there is no such entry,
// the duration is negative or the start or target is not finite (the entry is left as it was).
// A pulse calls the step callback with the target before returning.
int dcgStartRamp(DataControlGroup* group, const void* key, float start, float target, int32_t durationMs,
                 const RampWrite* write);
// dcgStartRamp for an owner whose clock has run `ticksBefore` (>= 0) ticks since the group's last
// pass: the next dcgAdvance carries them, and they came before this start, so they do not count
// for its ramp (which then runs its whole duration from the start). -1 as dcgStartRamp, and for
// a negative `ticksBefore`.
int dcgStartRampAfter(DataControlGroup* group, const void* key, float start, float target, int32_t durationMs,
                      const RampWrite* write, int32_t ticksBefore);
// Makes the entry idle without a callback; 0 also when absent or idle.
int dcgStopRamp(DataControlGroup* group, const void* key);
int dcgStopAll(DataControlGroup* group);
// Starts the entry's ramp again from a snapshot: from its current value to its target over its
// remaining ms, then gives the entry the snapshot's duration. 0 (also when the entry is absent);
// -1 for a snapshot that could not have come from a running ramp (negative times, values that
// are not finite).
int dcgRestoreRamp(DataControlGroup* group, const void* key, const RampSnapshot* snapshot);
// One pass of the owner that covers `ticks` (>= 0) of its ticks: every active entry takes
// the steps that fell due within them (at most those it has left) and the step callback gets its
// newest value once. OR of the stops made at ramp ends; -1 for a negative count.
int dcgAdvance(DataControlGroup* group, int32_t ticks);
// dcgAdvance by one tick.
int dcgTick(DataControlGroup* group);
int dcgCurrentValue(DataControlGroup* group, const void* key, float* value);
// 0; `out` is left untouched when the entry is absent or idle.
int dcgSnapshot(DataControlGroup* group, const void* key, RampSnapshot* out);
