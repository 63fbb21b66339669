/*
 * Creates, runs, feeds and frees a simulated patient whose values live in three parallel blocks:
 * model, which the models compute into; exchange, where outside reads and writes go; and current,
 * which holds what was last published. An outside write is validated, stored in exchange and
 * marked with a change flag and a dirty block. importExchangeBlock carries dirty blocks inward,
 * and publishModelRow carries results outward unless a flag lets the outside value win. A
 * scheduler paces two threads, one running model ticks and one copying drug states. Call order is
 * create, build the engine, start, stop, destroy.
 */
#include "PatientPhysiology.h"

#include "PatientDrugs.h"
#include "pk.h"

#include "BaseModel.h"
#include "CSLog.h"
#include "IdentifierIndex.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace com_kelmo::model {

namespace {

const char* const kPatientSource = "patient";

// The reflex values are one contiguous run of indices, so the last one is 744 + 57 - 1 = 800.
// setPatientReflexParameters relies on that and addresses them by offset alone.
constexpr int32_t REFLEX_FIRST = idx::CE_HR0;  // 744 .. 800
constexpr int32_t REFLEX_COUNT = 57;

// Data block of every identifier index (-1 for an index before every block), from the block
// table; a batch write marks the block of the index it writes, whatever code it was given.
const int32_t* blockOfIndex() {
    // Built once on first use, since C++ runs a local static's initialiser a single time even when
    // several threads arrive together; after that the table is only read, so no lock is needed.
    static const auto table = [] {
        static int32_t t[PATIENT_VALUE_COUNT];
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) {
            IdentifierCode code = getIdentifierBlockCode(i);
            // The upper 16 bits of a block code are the block number and the lower 16 the value
            // index: a code of 0x00480000 gives 0x48 = 72.
            t[i] = code == NO_IDENTIFIER_CODE ? -1 : static_cast<int32_t>(code >> 16);
        }
        return t;
    }();
    return table;
}

// An out-of-range block, including the -1 that blockOfIndex gives for an index before every block,
// is ignored. The release store pairs with the acquire load in importExchangeBlock: a tick that
// sees the mark also sees the value stored before it, so a writer must store first and mark last.
void markDirty(ChangeFlags* flags, int32_t block) {
    if (block >= 0 && block < DATA_BLOCK_COUNT) {
        std::atomic_ref<uint8_t>(flags->dirty[block]).store(1, std::memory_order_release);
    }
}

// Copies n values whole from one block to another (no lock; see the header).
void copyValues(float* to, const float* from, int32_t n) {
    // Each value is loaded and stored whole, but the run is not one atomic step: a concurrent
    // reader can see some new values beside some old ones.
    for (int32_t k = 0; k < n; ++k) {
        storePatientValue(to[k], loadPatientValue(from[k]));
    }
}

// Gives the three blocks identical contents, so a new patient starts with nothing pending between
// exchange and model and needs no dirty marks.
void copyIntoAllBlocks(PatientPhysiology* p, const float* values) {
    for (DataBlock* b : {&p->current, &p->model, &p->exchange}) {
        copyValues(b->value, values, PATIENT_VALUE_COUNT);
    }
}

// Both initialisers run even if the first fails, and the results are or-ed, so a nonzero return
// means at least one of them failed.
int initDrugStateList(DrugStateList* list) {
    int r = initORVAArrayOf<DrugStateEntry>(&list->entries, 16, 16);
    return r | initORVARWLock(&list->lock);
}

int freeDrugStateList(DrugStateList* list) {
    // A null release pointer marks an array that was never initialised, as happens when
    // createPatient gives up early; it must not be freed.
    int r = list->entries.release != nullptr ? freeORVAArray(&list->entries) : 0;
    return r | destroyORVAEvent(&list->lock);
}

// Gives null for a missing patient, a missing slot table, a type out of range or a slot not yet
// built. Callers use this one test as their whole argument check before touching a model.
ModelSlot* slotOf(PatientPhysiology* p, int32_t type) {
    if (p == nullptr || p->modelSlots == nullptr || type < 0 || type >= MODEL_TYPE_COUNT) {
        return nullptr;
    }
    return p->modelSlots[type];
}

// Waits for the next expiry of `timer` after `lastSeen`, each wait bounded by timeoutUs so the
// running flag is seen at least that often. Returns the counter seen; `lastSeen` when the
// patient stopped.
int32_t waitForExpiry(PatientPhysiology* p, SchedulerTimer* timer, int32_t lastSeen, int32_t timeoutUs) {
    lockORVAExclusive(&timer->event);
    // The counter is tested again after each wake, so a timeout alone never passes for a tick. The
    // test is for inequality rather than "greater than", which keeps it working when the counter
    // wraps.
    while (timer->tickCount == lastSeen && p->running.load() != 0) {
        waitORVAEventUs(&timer->event, timeoutUs);
    }
    int32_t seen = timer->tickCount;
    unlockORVAExclusive(&timer->event);
    return seen;
}

int32_t currentTickCount(SchedulerTimer* timer) {
    lockORVAExclusive(&timer->event);
    int32_t count = timer->tickCount;
    unlockORVAExclusive(&timer->event);
    return count;
}

// Ticks the model thread runs back to back after a late wake-up: the scheduler's catch-up
// limit in patient ticks at the current speed, plus one.
int64_t maxCatchUpTicks(PatientPhysiology* p, int32_t periodUs) {
    // A speed of zero, a negative one, NaN or infinity counts as 1, so the division and the cast
    // below get a usable number.
    float speed = modelSchedulerSpeedFactor(p->scheduler);
    if (!(speed > 0.0f) || !std::isfinite(speed)) speed = 1.0f;
    const double ticks = static_cast<double>(PATIENT_CATCH_UP_LIMIT_US) * static_cast<double>(speed) /
                         static_cast<double>(periodUs > 0 ? periodUs : 1);
    // The cap of one million keeps the cast within range, and the added one means a due tick can
    // run even when the limit is shorter than a period. If the limit were 1,000,000 us, a period
    // of 20,000 us at speed 2 would give 100 + 1 = 101 ticks.
    return static_cast<int64_t>(std::min(ticks, 1.0e6)) + 1;
}

// Body of the model thread: sleeps until the model timer's counter moves, then runs one engine
// tick per count. It ends when running goes to 0, or returns 1 at once if the timer does not
// exist. Failing to raise the priority is only logged, because the ticks still run at normal
// priority.
uint32_t modelThreadProc(void* argument) {
    auto* p = static_cast<PatientPhysiology*>(argument);
    if (raiseORVAThreadPriority() != 0) {
        CSLOG(CSLOG_WARNING, kPatientSource) << "Unable to raise the patient physiology model thread priority, "
                                        "running at normal priority";
    }
    SchedulerTimer* timer = modelSchedulerTimer(p->scheduler, MODEL_TIMER_SLOT);
    if (timer == nullptr) {
        return 1;
    }
    // A quarter longer than the period, so a punctual timer wakes the thread first and the timeout
    // matters only when the timer is silent, as when paused or stopping. A period of 20,000 us
    // gives 25,000 us.
    const int32_t timeoutUs = timer->period + timer->period / 4;
    // Starts from the present count, so expiries from before this thread began are not taken for
    // missed ticks.
    int32_t last = currentTickCount(timer);
    while (p->running.load() != 0) {
        int32_t seen = waitForExpiry(p, timer, last, timeoutUs);
        if (p->running.load() == 0) {
            break;
        }
        if (seen != last && p->engine != nullptr) {
            // One tick per expiry: a thread that woke late runs the ticks it missed back to back,
            // so patient time stays on the scheduler's grid. More than the catch-up limit's worth
            // (the scheduler itself lets larger lags slip) is let slip here too, said once.
            const int64_t missed = static_cast<int64_t>(static_cast<uint32_t>(seen - last));
            const int64_t bound = maxCatchUpTicks(p, timer->period);
            const int64_t run = std::min(missed, bound);
            if (missed > bound) {
                CSLOG(CSLOG_WARNING, kPatientSource) << "Patient model thread was " << missed << " ticks behind, more than the "
                                             << bound << " it makes up: "
                                             << (missed - bound) * timer->period / 1000 << " ms of patient time let slip";
            }
            // running is tested before each tick as well, so a stop during a long catch-up waits
            // for one tick at most and not for the whole backlog.
            for (int64_t i = 0; i < run && p->running.load() != 0; ++i) p->engine->runTick();
        }
        // Set to the count seen even when ticks were let slip; otherwise the same backlog would be
        // counted again on the next round.
        last = seen;
        // Refusals the limit held back are said once their window is over, a later refusal of
        // their key or not (a cheap look at every tick; the lines only when some are held).
        flushPatientRefusals(p, -1, false);
    }
    return 0;
}

// Body of the sync thread: at each expiry of its timer it rebuilds the published drug states from
// the live ones. It makes no attempt to catch up, because one copy of the newest list replaces any
// number of missed copies.
uint32_t syncThreadProc(void* argument) {
    auto* p = static_cast<PatientPhysiology*>(argument);
    SchedulerTimer* timer = modelSchedulerTimer(p->scheduler, SYNC_TIMER_SLOT);
    if (timer == nullptr) {
        return 1;
    }
    const int32_t timeoutUs = timer->period + timer->period / 4;
    int32_t last = currentTickCount(timer);
    while (p->running.load() == 1) {
        int32_t seen = waitForExpiry(p, timer, last, timeoutUs);
        if (p->running.load() != 1) {
            break;
        }
        last = seen;
        ORVAArray* live = &p->liveDrugStates.entries;
        ORVAArray* published = &p->publishedDrugStates.entries;
        // The live list is held for reading and the published one for writing during the whole
        // clear and refill, so a reader that takes the published lock never finds the list empty
        // or half filled. Code that needs both locks must take them in this order, live first, or
        // it can deadlock with this thread.
        readLockORVARWLock(&p->liveDrugStates.lock);
        writeLockORVARWLock(&p->publishedDrugStates.lock);
        published->clear(published);
        int32_t n = live->getCount(live);
        for (int32_t i = 0; i < n; ++i) {
            published->insert(published, -1, live->get(live, i));
        }
        writeUnlockORVARWLock(&p->publishedDrugStates.lock);
        readUnlockORVARWLock(&p->liveDrugStates.lock);
    }
    return 0;
}

// Clears the handle after closing it, so that cleanupPatient, which closes whatever the three
// handle fields hold, does not get a handle that was closed here.
int joinAndClose(ORVAThreadHandle* handle) {
    int r = joinORVAThread(*handle);
    closeORVAThread(*handle);
    *handle = nullptr;
    return r;
}

// Frees everything the record owns but not the record itself, and or-s the failures into *result
// instead of stopping at the first. It serves both destroyPatient and a createPatient that failed
// halfway, which is why pointers and arrays are tested before use. No patient thread may still be
// running, since they use the scheduler, engine and lists released here.
void cleanupPatient(PatientPhysiology* p, int* result) {
    int r = 0;
    p->running.store(0);
    releasePatientDrugLists(p);
    // Sets 0 and 1 are shared (the static system set, a cached list); 2 to 4 are the patient's.
    for (int32_t n = 2; n < DRUG_SET_COUNT; ++n) {
        if (p->drugSets[n] != nullptr) {
            if (p->drugSets[n]->records.release != nullptr) {
                r |= freeORVAArray(&p->drugSets[n]->records);
            }
            delete p->drugSets[n];
            p->drugSets[n] = nullptr;
        }
    }
    // The shared sets are only let go of, never deleted: other users still point at them.
    p->drugSets[0] = nullptr;
    p->drugSets[1] = nullptr;
    if (p->drugIndex.release != nullptr) {
        r |= freeORVAArray(&p->drugIndex);
    }
    p->drugIndexCount = 0;
    r |= freeDrugStateList(&p->publishedDrugStates);
    r |= freeDrugStateList(&p->liveDrugStates);
    r |= destroyORVAEvent(&p->drugIndexLock);
    for (DataBlock* b : {&p->current, &p->model, &p->exchange}) {
        for (auto& lock : b->lock) {
            r |= destroyORVAEvent(&lock);
        }
        b->flags = nullptr;
    }
    closeORVAThread(p->modelThread);
    closeORVAThread(p->syncThread);
    closeORVAThread(p->schedulerThread);
    p->modelThread = p->syncThread = p->schedulerThread = nullptr;
    if (p->scheduler != nullptr) {
        r |= modelSchedulerDestroy(p->scheduler);
        delete p->scheduler;
        p->scheduler = nullptr;
    }
    // The engine goes before the slots, because it was built over this patient and its models work
    // through them.
    delete p->engine;
    p->engine = nullptr;
    if (p->modelSlots != nullptr) {
        for (int32_t t = 0; t < MODEL_TYPE_COUNT; ++t) {
            freeModelSlot(p->modelSlots[t]);
        }
        delete[] p->modelSlots;
        p->modelSlots = nullptr;
    }
    delete p->mutex;
    p->mutex = nullptr;
    *result = r;
}

// Requires at least one entry, so an empty batch is an argument error and not a successful no-op.
// flags and positions may be null; each has a default meaning where it is used.
bool validBatch(const ValueBatch* batch) {
    return batch != nullptr && batch->count > 0 && batch->codes != nullptr && batch->values != nullptr;
}

// Position of entry i in values/flags, or -1 to skip it.
int32_t batchPosition(const ValueBatch* batch, int32_t i) {
    int32_t p = batch->positions != nullptr ? batch->positions[i] : i;
    return p < 0 ? -1 : p;
}

// The type entries copy between the model's own states and inputs, which its tick reads and
// writes: the engine tick holds the patient mutex (recursive) for its whole run, so taking it here
// puts the switch between two ticks, never inside one (as a fluid's new rate is put).
int callTypeEntry(int (*entry)(ModelSlot*, int32_t), ModelSlot* slot, int32_t type) {
    if (entry == nullptr) return -1;
    utils::Mutex* mutex = slot != nullptr && slot->patient != nullptr ? slot->patient->mutex : nullptr;
    // A lock result of 2 is treated as not having the mutex: the entry is not called and nothing
    // is unlocked. A slot without a patient, or a patient without a mutex, is switched without
    // locking.
    if (mutex != nullptr && mutex->lock() == 2) return -1;
    const int result = entry(slot, type);
    if (mutex != nullptr) mutex->unlock();
    return result;
}

// Uses the steady clock so that a change of the system time can neither stretch nor cut the window
// of the refusal limit.
int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string formatG(float value) { return exactNumberText(value); }

// Prefers the name of the identifier's binding, then its own name, and falls back to "?" so that a
// log line can be built for any index.
const char* externalNameOf(int32_t type, int32_t index) {
    const DataIdentifier* row = getPatientIdentifier(type, index);
    if (row == nullptr) return "?";
    return row->binding != nullptr ? row->binding->name : row->name;
}

}  // namespace

// ---- validation of values entering a patient ----------------------------------------------

bool isOverrideIdentifier(int32_t index) { return index >= 1 && index <= 323; }

// Records the cause as a bit in the value's mask, then logs through the limiter. The key joins
// name, path and cause, so a flood of one kind of refusal does not silence a different cause or
// another path for the same value. A bad index or null patient is dropped without a line.
void logRefusedValue(PatientPhysiology* patient, int32_t index, RefusedValueCause cause, const char* path,
                     const char* detail) {
    if (patient == nullptr || index < 0 || index >= PATIENT_VALUE_COUNT) return;
    patient->refusedLogged[index].fetch_or(cause, std::memory_order_relaxed);
    const std::string name = externalNameOf(patient->type, index);
    const std::string how = path != nullptr ? path : "write";
    logPatientRefusal(patient, kPatientSource, name + "/" + how + "/" + std::to_string(cause),
                      "Refused value of " + name + " (" + how + ")", detail != nullptr ? detail : "");
}

// Writes one refusal line, or holds it back when its key has been logged too recently; returns
// whether it was written. A negative nowMs means the steady clock, while any other value is taken
// as the present time. Without a patient there is no limiter, so the line is always written.
bool logPatientRefusal(PatientPhysiology* patient, const char* source, const std::string& key, const std::string& head,
                       const std::string& detail, int64_t nowMs) {
    std::ostringstream text;
    text << head << ": " << detail;
    appendPatientOfRefusal(text, patient);
    if (const std::string* asker = RefusalAskerScope::current()) text << "; asked for by " << *asker;
    int64_t held = 0;
    if (patient != nullptr) {
        const int64_t now = nowMs >= 0 ? nowMs : steadyMilliseconds();
        // The full text is handed over even when the line is refused, because flushPatientRefusals
        // may have to write it later without the caller. On admission, held receives how many
        // earlier lines with this key were kept back.
        if (!patient->refusalLines.admit(key, now, &held, text.str(), source)) return false;
    }
    CSLOG(CSLOG_WARNING, source) << text.str() << (held > 0 ? " [" + std::to_string(held) + " more not logged]" : "");
    return true;
}

// Writes the lines the limiter held back: those whose window is over, or the whole lot when all is
// true. With nothing held it returns before reading the clock, which keeps the call from every
// model tick cheap. A held count of 3 prints one line and "[2 more not logged]".
void flushPatientRefusals(PatientPhysiology* patient, int64_t nowMs, bool all) {
    if (patient == nullptr || !patient->refusalLines.holds()) return;
    const int64_t now = nowMs >= 0 ? nowMs : steadyMilliseconds();
    // The line said stands for itself: the bracket counts the others held back with it.
    for (const RefusalLineLimit::Held& h : patient->refusalLines.takeHeld(now, all)) {
        CSLOG(CSLOG_WARNING, h.source != nullptr ? h.source : kPatientSource)
            << h.line << (h.count > 1 ? " [" + std::to_string(h.count - 1) + " more not logged]" : "");
    }
}

namespace {
// Innermost scope of this thread. One pointer per thread means a refusal never names somebody who
// is asking on another thread.
thread_local RefusalAskerScope* t_refusalAsker = nullptr;
}  // namespace

// Scopes nest as a linked stack: each remembers the one it covers and puts it back on destruction.
// They must therefore end in reverse order and on the thread that opened them, as local variables
// do.
RefusalAskerScope::RefusalAskerScope(std::string asker) : asker_(std::move(asker)), outer_(t_refusalAsker) {
    t_refusalAsker = this;
}
RefusalAskerScope::~RefusalAskerScope() { t_refusalAsker = outer_; }
const std::string* RefusalAskerScope::current() {
    // An empty asker yields null and does not fall back to the outer scope, so an inner scope with
    // an empty name hides the outer one.
    return t_refusalAsker != nullptr && !t_refusalAsker->asker_.empty() ? &t_refusalAsker->asker_ : nullptr;
}

// Gives text that reads back as exactly the same float, so a value just past a limit is not
// printed as the limit itself. For 1000001 the shortest form is 1.000001e+06 with seven digits, so
// "%.7g" gives 1000001; for 0.1 one digit is enough, the minimum of six applies, and the text is
// 0.1.
std::string exactNumberText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0.0f ? "-inf" : "inf";
    // The digits the shortest exact form needs, then %g's own layout with at least that many: a
    // number reads as the lines always wrote it (100000, 0.0999, 1e+06, 1e+30) unless %g's six
    // digits would name another float (1000001, not 1e+06).
    char shortest[64];
    const std::to_chars_result written =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    if (written.ec != std::errc()) return "?";
    // A subnormal float carries fewer digits than %g's six: they would show the binary value's
    // tail (9.99995e-41 for 1e-40), so the shortest form is its text.
    if (std::fpclassify(value) == FP_SUBNORMAL) return std::string(shortest, written.ptr);
    int digits = 0;
    // Counts mantissa digits only: the scan stops at the 'e', and the sign and decimal point are
    // not digits.
    for (const char* c = shortest; c < written.ptr && *c != 'e'; ++c) digits += std::isdigit(static_cast<unsigned char>(*c)) ? 1 : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", std::max(6, digits), static_cast<double>(value));
    // The text is used only if it parses back to the same float; otherwise the shortest form,
    // which is exact by definition, is returned.
    if (std::strtof(text, nullptr) == value) return text;
    return std::string(shortest, written.ptr);
}

// A negative owner id means none was set, and then nothing is added. The id is printed as eight
// hexadecimal digits, so 26 appears as 0x0000001A.
void appendPatientOfRefusal(std::ostream& line, const PatientPhysiology* patient) {
    const int32_t owner = patient == nullptr ? -1 : patient->ownerId.load(std::memory_order_relaxed);
    if (owner < 0) return;
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(owner));
    line << "; patient " << id;
}

// The gate for values entering a patient. Returns 0 when *value may be stored, possibly after
// clamping it in place; 1 when NaN asks to release an override, with *value left as NaN; and -1
// when it is refused. Callers must handle 1 separately, or they would store the NaN. The path goes
// into the log text, and "profile" also relaxes the range rule for stored values.
int validatePatientValue(PatientPhysiology* patient, int32_t index, float* value, const char* path) {
    if (patient == nullptr || value == nullptr || index < 0 || index >= PATIENT_VALUE_COUNT) return -1;
    // This must come before the finite check, which would refuse the NaN. Outside indices 1 to 323
    // a NaN has no such meaning and is refused there.
    if (std::isnan(*value) && isOverrideIdentifier(index)) {
        return 1;  // the model's own value again: the override is released
    }
    if (!std::isfinite(*value)) {
        logRefusedValue(patient, index, REFUSED_NOT_FINITE, path, "not a finite number");
        return -1;
    }
    if (!isIdentifierValueInRange(index, *value)) {
        const IdentifierRange* range = getIdentifierRange(index);
        if (path != nullptr && std::strcmp(path, "profile") == 0 && isStoredValueBroughtIntoRange(index, *value)) {
            // Stored before the clamp limits bounded the range: the profile still opens, with the
            // value clamped (as it always was) and said.
            const float clamped = std::clamp(clampIdentifierValue(patient->type, index, *value), range->min, range->max);
            const std::string name = externalNameOf(patient->type, index);
            logPatientRefusal(patient, kPatientSource, name + "/profile/clamped",
                              "Clamped stored value of " + name + " (profile)",
                              exactNumberText(*value) + " is outside its range " + exactNumberText(range->min) + ".." +
                                  exactNumberText(range->max) + "; opened as " + exactNumberText(clamped));
            *value = clamped;
            return 0;
        }
        // A value can lie between the bounds and still be refused, when the identifier takes whole
        // numbers only: 1.5 in 0..3 gets the "not a whole number" wording, while 4 gets "outside".
        const bool between = *value >= range->min && *value <= range->max;
        const std::string detail = exactNumberText(*value) +
                                   (between ? " is not a whole number of its plausible range "
                                            : " is outside its plausible range ") +
                                   exactNumberText(range->min) + ".." + exactNumberText(range->max);
        logRefusedValue(patient, index, REFUSED_OUT_OF_RANGE, path, detail.c_str());
        return -1;
    }
    // On paths other than "profile" the clamp is silent: the caller learns of it only from the
    // changed *value.
    const float clamped = clampIdentifierValue(patient->type, index, *value);
    if (clamped != *value && path != nullptr && std::strcmp(path, "profile") == 0) {
        // Within the range, outside the patient type's limits (a standard patient's heart rate of
        // 252): the profile opens with the type's limit, and says so.
        const IdentifierRange* range = getIdentifierRange(index);
        const DataIdentifier* limits = getPatientIdentifier(patient->type, index);
        // Narrows the general range by whichever limits the type sets, so the message names the
        // bounds that really applied. A range of 0..300 with a type maximum of 250 and no type
        // minimum is reported as 0..250.
        float low = range->min, high = range->max;
        if (limits != nullptr && (limits->clampFlags & IDENTIFIER_CLAMP_MIN) != 0) low = std::max(low, limits->min);
        if (limits != nullptr && (limits->clampFlags & IDENTIFIER_CLAMP_MAX) != 0) high = std::min(high, limits->max);
        const std::string name = externalNameOf(patient->type, index);
        logPatientRefusal(patient, kPatientSource, name + "/profile/clamped",
                          "Clamped stored value of " + name + " (profile)",
                          exactNumberText(*value) + " is outside its range " + exactNumberText(low) + ".." +
                              exactNumberText(high) + " for this patient's type; opened as " + exactNumberText(clamped));
    }
    *value = clamped;
    return 0;
}

// ---- creation and teardown ----------------------------------------------------------------

PatientPhysiology* createPatient(int32_t type) {
    // Each function that later indexes per-type tables trusts patient->type, so a bad type is
    // stopped here, before anything is allocated.
    if (type < 0 || type >= PATIENT_TYPE_COUNT) {
        return nullptr;
    }
    // Rows are copied through staging buffers of STAGING_ROW_SIZE values, and the copies are cut
    // at that length. A larger block would lose its tail on every tick, so no patient is created
    // at all.
    if (getMaxBlockSize() > STAGING_ROW_SIZE) {
        CSLOG(CSLOG_ERROR, kPatientSource) << "Error in the constant defining the maximum size of inputs, states, "
                                      "parameters and outputs datablock!!";
        return nullptr;
    }
    auto* p = new (std::nothrow) PatientPhysiology{};
    if (p == nullptr) {
        return nullptr;
    }
    p->modelSlots = new (std::nothrow) ModelSlot*[MODEL_TYPE_COUNT]{};
    p->scheduler = new (std::nothrow) ModelScheduler{};
    p->mutex = new (std::nothrow) utils::Mutex();
    p->type = type;
    // -1 means that no id has been given yet; setPatientId accepts an id only in this state.
    p->id = -1;
    // Only the exchange block gets the change flags, because only writes from outside need to be
    // told apart from the model's own results.
    p->exchange.flags = &p->changeFlags;
    bool ok = p->modelSlots != nullptr && p->scheduler != nullptr && p->mutex != nullptr;
    // Each step runs only if all before it succeeded, so the first failure skips the rest and
    // leads to the single cleanup below.
    ok = ok && initORVAArrayOf<DrugIndexEntry>(&p->drugIndex, 128, 8) == 0;
    ok = ok && initDrugStateList(&p->publishedDrugStates) == 0 && initDrugStateList(&p->liveDrugStates) == 0;
    ok = ok && initORVARWLock(&p->drugIndexLock) == 0;
    for (DataBlock* b : {&p->current, &p->model, &p->exchange}) {
        for (auto& lock : b->lock) {
            ok = ok && initORVARWLock(&lock) == 0;
        }
    }
    ok = ok && createPatientTimers(p->scheduler) == 0;
    ok = ok && installSystemDrugSet(p) == 0;
    if (!ok) {
        int ignored = 0;
        cleanupPatient(p, &ignored);
        delete p;
        return nullptr;
    }
    return p;
}

// Without a loaded default table the patient is still returned, with its values at zero.
PatientPhysiology* createPatientWithDefaults(int32_t type) {
    PatientPhysiology* p = createPatient(type);
    if (p != nullptr && getDefaultValues() != nullptr) {
        std::vector<float> values(PATIENT_VALUE_COUNT, 0.0f);
        copyPatientTypeDefaults(type, values.data());
        copyIntoAllBlocks(p, values.data());
    }
    return p;
}

// Builds a patient from stored variables laid over the type's defaults. Unknown names are skipped
// and a refused entry keeps what was there before, so one bad entry does not stop the profile from
// opening. When a name occurs twice, the later accepted value wins.
PatientPhysiology* createPatientFromValues(int32_t type, ORVAArray* profile) {
    if (profile == nullptr || profile->getCount == nullptr || profile->getCount(profile) <= 0 || type < 0 ||
        type >= PATIENT_TYPE_COUNT) {
        return nullptr;
    }
    PatientPhysiology* p = createPatient(type);
    if (p == nullptr) {
        return nullptr;
    }
    std::vector<float> values(PATIENT_VALUE_COUNT, 0.0f);
    copyPatientTypeDefaults(type, values.data());
    int32_t n = profile->getCount(profile);
    for (int32_t i = 0; i < n; ++i) {
        auto* entry = orvaArrayAt<ProfileVariable>(profile, i);
        if (entry == nullptr) {
            continue;
        }
        // The stored name may fill its field without a terminating zero. The extra zeroed byte
        // guarantees an end, so the lookup cannot read past it.
        char name[sizeof(entry->name) + 1] = {};
        std::memcpy(name, entry->name, sizeof(entry->name));
        int32_t index = findIdentifierIndex(name);
        if (index < 0 || index >= PATIENT_VALUE_COUNT) {
            continue;
        }
        if (entry->changeFlag < CHANGE_NONE || entry->changeFlag > CHANGE_FORCED) {
            logRefusedValue(p, index, REFUSED_BAD_FLAG, "profile", "change flag outside 0..2");
            continue;
        }
        float v = entry->value;
        int check = validatePatientValue(p, index, &v, "profile");
        if (check < 0) {
            continue;  // the default stays
        }
        if (check > 0) {
            v = values[index];  // NaN on an overridable output: no override, the default
        }
        values[index] = v;
        // Plain stores are enough while no thread knows this patient. No dirty mark is set,
        // because the values go straight into the three blocks below.
        p->changeFlags.flag[index] = check > 0 ? CHANGE_NONE : entry->changeFlag;
        markIdentifierStoredWithPatient(type, index);
    }
    // Runs after the whole profile is in, so derived values follow from the final inputs and not
    // from defaults that a later entry replaces. It must also precede the copy, or the blocks
    // would hold stale ones.
    applyDerivedValues(values.data());
    copyIntoAllBlocks(p, values.data());
    return p;
}

int createModelEngine(PatientPhysiology* patient, const PatientStartRecord* startRecord) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    if (startRecord != nullptr) {
        // Any negative id becomes -1, the one value setPatientId recognises as not yet set.
        patient->id = startRecord->id < 0 ? -1 : startRecord->id;
    }
    if (patient->engine != nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);  // one engine per patient: a second would orphan the models
        return -1;
    }
    patient->engine = new ModelEngine(patient);
    patient->engine->buildModels();
    return 0;
}

// Stored apart from id and atomically, since refusal lines read it from whichever thread logs
// them. It serves as a label only, so relaxed order is enough.
void setPatientOwnerId(PatientPhysiology* patient, int32_t id) {
    if (patient != nullptr) patient->ownerId.store(id, std::memory_order_relaxed);
}

// The id can be given once: a second call returns -1 and changes nothing, even with the same id.
int setPatientId(PatientPhysiology* patient, int32_t id) {
    if (patient == nullptr || id < 0) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    if (patient->id != -1) {
        return -1;
    }
    patient->id = id;
    return 0;
}

// Each accepted value goes into the three blocks at once, so it holds without waiting for an
// import. A refused one makes the result -1, but the others are still applied. values must hold 57
// floats.
int setPatientReflexParameters(PatientPhysiology* patient, const float* values) {
    if (patient == nullptr || values == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    // The parameters come from the database: each one is checked like any other value entering
    // the patient; a refused one keeps the patient's value.
    int r = 0;
    for (int32_t k = 0; k < REFLEX_COUNT; ++k) {
        float v = values[k];
        // These indices lie above 323, so NaN is never an override release here and is refused
        // like any other non-finite value.
        if (validatePatientValue(patient, REFLEX_FIRST + k, &v, "reflex parameters") != 0) {
            r = -1;
            continue;
        }
        for (DataBlock* b : {&patient->exchange, &patient->model, &patient->current}) {
            storePatientValue(b->value[REFLEX_FIRST + k], v);
        }
    }
    return r;
}

int destroyPatient(PatientPhysiology* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    if (patient->running.load() != 0) {
        stopPatient(patient);  // the threads use the record: they end before it is freed
    }
    // Must come before the cleanup and delete, since the held lines are part of the record.
    flushPatientRefusals(patient, -1, true);  // a patient never started (a profile's check) too
    int r = 0;
    cleanupPatient(patient, &r);
    delete patient;
    return r;
}

// ---- running ------------------------------------------------------------------------------

int startPatient(PatientPhysiology* patient) {
    if (patient == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> stopping(patient->stopMutex);  // not while a stop joins
    if (patient->running.load() != 0) {
        CS_ARGCHECK_TRACE(kPatientSource);  // already running: a second set of threads would race the first
        return -1;
    }
    orvaSrand(0);
    CSLOG(CSLOG_INFO, kPatientSource) << "Starting Patient physiology...";
    if (patient->engine != nullptr) {
        if (initInhaledAgents(patient) == 0) {
            patient->engine->initializeAllModels();
            patient->engine->runTick();
        } else {
            // An agent could not be given: initialise on the first tick rather than run
            // uninitialised models.
            patient->reinitialise.store(1);
        }
    }
    // Set before the threads start, because their loops test it first and would end at once if
    // they found 0. It comes after the first tick, so that tick cannot overlap one from the model
    // thread.
    patient->running.store(1);
    int r = 0;
    if (startORVANamedThread(&patient->modelThread, modelThreadProc, patient, "patient-model") != 0) {
        r = -1;
    }
    if (startORVANamedThread(&patient->syncThread, syncThreadProc, patient, "patient-sync") != 0) {
        r = -1;
    }
    if (modelSchedulerStart(&patient->schedulerThread, patient->scheduler) != 0) {
        r = -1;
    }
    return r;
}

int stopPatient(PatientPhysiology* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    CSLOG(CSLOG_INFO, kPatientSource) << "Stopping the patient physiology...";
    // One stop at a time: a second caller finds running already cleared only after the first
    // has joined and closed every thread handle, so no handle is joined twice.
    std::lock_guard<std::mutex> stopping(patient->stopMutex);
    // The exchange both reads and clears the flag, so the work below is done once per start;
    // stopping a patient that is not running returns 0.
    if (patient->running.exchange(0) == 0) {
        return 0;
    }
    // The scheduler is told to stop before any join. The two worker threads need no further expiry
    // to end: their bounded waits let them see running at 0 within about one and a quarter
    // periods.
    int r = modelSchedulerStop(patient->scheduler);
    CSLOG(CSLOG_INFO, kPatientSource) << "Stopping the patient physiology model thread...";
    r |= joinAndClose(&patient->modelThread);
    CSLOG(CSLOG_INFO, kPatientSource) << "Stopping the patient physiology sync thread...";
    r |= joinAndClose(&patient->syncThread);
    CSLOG(CSLOG_INFO, kPatientSource) << "Stopping the patient physiology scheduler thread...";
    r |= joinAndClose(&patient->schedulerThread);
    flushPatientRefusals(patient, -1, true);  // what its limit still held back goes with it
    CSLOG(CSLOG_INFO, kPatientSource) << "Patient stopped";
    return r;
}

int setPatientSpeedFactor(PatientPhysiology* patient, float factor) {
    // Written as "not greater than zero" so that NaN is refused too, since every comparison with
    // NaN is false.
    if (patient == nullptr || !(factor > 0.0f)) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    return modelSchedulerSetSpeedFactor(patient->scheduler, factor);
}

int pausePatient(PatientPhysiology* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    return modelSchedulerPause(patient->scheduler);
}

int resumePatient(PatientPhysiology* patient) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    return modelSchedulerResume(patient->scheduler);
}

// -1 stands for "no patient".
float getPatientSimulationTime(PatientPhysiology* patient) {
    return patient == nullptr ? -1.0f : modelSchedulerClock(patient->scheduler);
}

float getPatientSpeedFactor(PatientPhysiology* patient) {
    return patient == nullptr ? -1.0f : modelSchedulerSpeedFactor(patient->scheduler);
}

int32_t getPatientType(PatientPhysiology* patient) { return patient == nullptr ? -1 : patient->type; }

SchedulerTimer* getExternalDataTimer(PatientPhysiology* patient) {
    if (patient == nullptr || patient->scheduler == nullptr) {
        return nullptr;
    }
    return modelSchedulerTimer(patient->scheduler, EXTERNAL_DATA_TIMER_SLOT);
}

// ---- values -------------------------------------------------------------------------------

int readPatientValues(PatientPhysiology* patient, ValueBatch* batch) {
    if (patient == nullptr || !validBatch(batch)) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    for (int32_t i = 0; i < batch->count; ++i) {
        uint32_t code = batch->codes[i];
        int32_t p = batchPosition(batch, i);
        if (code == NO_IDENTIFIER_CODE || p < 0) {
            continue;
        }
        // In a read, a nonzero flag means the caller keeps its own value at this position; in a
        // write, the same field says how the value is to be applied.
        if (batch->flags != nullptr && batch->flags[p] != 0) {
            continue;
        }
        uint32_t index = code & 0xFFFFu;
        if (index >= static_cast<uint32_t>(PATIENT_VALUE_COUNT)) {
            continue;
        }
        batch->values[p] = loadPatientValue(patient->exchange.value[index]);
    }
    return 0;
}

int readPatientValue(PatientPhysiology* patient, uint32_t code, float* out) {
    if (patient == nullptr || out == nullptr || code == NO_IDENTIFIER_CODE) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    // Only the lower 16 bits select the value: 0x00480010 reads index 16. The block number in the
    // upper half is not checked against it.
    uint32_t index = code & 0xFFFFu;
    if (index < static_cast<uint32_t>(PATIENT_VALUE_COUNT)) {
        *out = loadPatientValue(patient->exchange.value[index]);
    }
    return 0;
}

// Validates and stores a batch in one block. An entry that is refused makes the result -1 but does
// not stop the loop, so a failed call may have written the rest. With flags null the values are
// stored without being marked as outside changes.
int writeValueBatch(ValueBatch* batch, PatientPhysiology* patient, float* blockValues, ChangeFlags* flags) {
    if (patient == nullptr || blockValues == nullptr || !validBatch(batch)) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    const int32_t* blocks = blockOfIndex();
    int result = 0;
    for (int32_t i = 0; i < batch->count; ++i) {
        uint32_t code = batch->codes[i];
        int32_t p = batchPosition(batch, i);
        if (code == NO_IDENTIFIER_CODE || p < 0) {
            continue;
        }
        // Without a flag array every entry counts as changed; with one, 0 means this entry is not
        // to be written.
        int32_t flag = batch->flags != nullptr ? batch->flags[p] : CHANGE_CHANGED;
        if (flag == 0) {
            continue;
        }
        int32_t index = static_cast<int32_t>(code & 0xFFFFu);
        if (index >= PATIENT_VALUE_COUNT) {
            continue;
        }
        if (flag < CHANGE_NONE || flag > CHANGE_FORCED) {
            logRefusedValue(patient, index, REFUSED_BAD_FLAG, "write", "change flag outside 0..2");
            result = -1;
            continue;
        }
        // The caller sees the clamped value in its own batch.
        float v = batch->values[p];
        int check = validatePatientValue(patient, index, &v, "write");
        if (check < 0) {
            result = -1;
            continue;
        }
        if (check > 0) {
            // NaN on an overridable output: the override ends and the model's value shows again.
            if (flags != nullptr) {
                // Neither the value nor the dirty mark is touched: with the flag gone, the next
                // publishModelRow puts the model's number over the old override.
                storeChangeFlag(flags->flag[index], CHANGE_NONE);
            }
            continue;
        }
        batch->values[p] = v;
        // The order matters: value, then change flag, then dirty mark. If the flag came first,
        // publishModelRow could take the old value, use up the flag and overwrite the new value on
        // its next pass.
        storePatientValue(blockValues[index], v);
        if (flags != nullptr) {
            storeChangeFlag(flags->flag[index], flag);
            markDirty(flags, blocks[index]);
        }
    }
    return result;
}

int writePatientValues(PatientPhysiology* patient, ValueBatch* batch) {
    if (patient == nullptr || !validBatch(batch)) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    return writeValueBatch(batch, patient, patient->exchange.value, patient->exchange.flags);
}

int writePatientValuesAllBlocks(PatientPhysiology* patient, ValueBatch* batch) {
    if (patient == nullptr || !validBatch(batch)) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    // This pass writes clamped values back into the batch, so the two below store the same
    // numbers. They get no flags, because one change mark per write is enough and the flags belong
    // to the exchange block.
    int r = writeValueBatch(batch, patient, patient->exchange.value, patient->exchange.flags);
    r |= writeValueBatch(batch, patient, patient->model.value, nullptr);
    r |= writeValueBatch(batch, patient, patient->current.value, nullptr);
    return r;
}

// ---- fluids, lung models and simulators ---------------------------------------------------

bool isFluidLoss(int32_t fluid) {
    const int32_t kind = fluid & 0xFFFF;
    return kind == idx::BL || kind == idx::FLUIDLOSS;
}

bool isFluid(int32_t fluid) {
    // The sign is tested on the whole number, since masking turns a negative one into a
    // valid-looking value between 0 and 65535.
    const int32_t kind = fluid & 0xFFFF;
    return fluid >= 0 && kind >= idx::CRYSTALLOIDS && kind <= idx::WBI;
}

// Checks one administration against its limits without changing the patient. Losses are also given
// as positive volumes, with the kind telling the direction, and a duration of 0 is allowed. The
// refusal text goes to the log and, if the pointer is set, to the caller.
int checkFluidVolume(PatientPhysiology* patient, int32_t fluid, float volume, float duration, std::string* refusal) {
    if (patient == nullptr || fluid < 0) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    const int32_t kind = fluid & 0xFFFF;
    if (!std::isfinite(volume) || !std::isfinite(duration) || duration < 0.0f) {
        const std::string detail = "not a finite volume and duration";
        logRefusedValue(patient, kind, REFUSED_NOT_FINITE, "fluids", detail.c_str());
        if (refusal != nullptr) *refusal = detail;
        return -1;
    }
    const float max = isFluidLoss(kind) ? MAX_FLUID_LOSS_ML : MAX_FLUID_GAIN_ML;
    // Both bounds are inclusive, and a volume of 0 passes.
    if (!(volume >= 0.0f && volume <= max)) {
        const std::string detail = "volume " + formatG(volume) + " ml is outside what one administration may " +
                                   (isFluidLoss(kind) ? "take" : "give") + " (0.." + formatG(max) + " ml)";
        logRefusedValue(patient, kind, REFUSED_FLUID_VOLUME, "fluids", detail.c_str());
        if (refusal != nullptr) *refusal = detail;
        return -1;
    }
    return 0;
}

// Gives or takes a fluid through the model catalog's entry. The checks run from cheap to specific:
// slot, kind, volume, then the model's own view of capacity and of fluids already running.
// Refusals by the model are turned into text, logged and returned as -1; any other result is
// passed on unchanged.
int administerFluid(PatientPhysiology* patient, int32_t fluid, float volume, float duration, std::string* refusal) {
    ModelSlot* ucv = slotOf(patient, MODEL_UCV);
    if (ucv == nullptr || fluid < 0) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    if (!isFluid(fluid)) {
        const std::string name = externalNameOf(patient->type, fluid & 0xFFFF);
        std::string detail = "not a fluid (the fluids are";
        for (int32_t kind = idx::CRYSTALLOIDS; kind <= idx::WBI; ++kind)
            detail += std::string(kind == idx::CRYSTALLOIDS ? " " : ", ") + externalNameOf(patient->type, kind);
        detail += ")";
        logPatientRefusal(patient, kPatientSource, name + "/fluids/not-a-fluid", "Refused value of " + name + " (fluids)",
                          detail);
        if (refusal != nullptr) *refusal = detail;
        return -1;
    }
    if (checkFluidVolume(patient, fluid, volume, duration, refusal) != 0) return -1;
    const ModelCatalog* catalog = getModelCatalog();
    if (catalog == nullptr || catalog->ucvAdministerFluid == nullptr) {
        return -1;
    }
    const int result = catalog->ucvAdministerFluid(ucv, fluid & 0xFFFF, volume, duration);
    // By the rule in this message, a first volume of 5000 ml, a present one of 4500 ml and 500 ml
    // of losses still running leave 4500 - 3000 - 500 = 1000 ml to lose.
    if (result == UCV_FLUID_LOSS_BEYOND_CAPACITY) {
        const std::string detail = "a loss of " + formatG(volume) +
                                   " ml is more than the circulation can lose now (its blood volume above 60 % of "
                                   "its first, less every loss still running)";
        logRefusedValue(patient, fluid & 0xFFFF, REFUSED_FLUID_CAPACITY, "fluids", detail.c_str());
        if (refusal != nullptr) *refusal = detail;
        return -1;
    }
    // With the same 5000 ml at first, 4500 ml now and 500 ml of gains still running, the message's
    // rule leaves 10000 - 4500 - 500 = 5000 ml to gain.
    if (result == UCV_FLUID_GAIN_BEYOND_CAPACITY) {
        const std::string detail = "a gain of " + formatG(volume) +
                                   " ml is more than the circulation can hold now (twice its first blood volume, "
                                   "less its blood volume and the gains still running)";
        logRefusedValue(patient, fluid & 0xFFFF, REFUSED_FLUID_CAPACITY, "fluids", detail.c_str());
        if (refusal != nullptr) *refusal = detail;
        return -1;
    }
    if (result == UCV_FLUIDS_UNDER_WAY_FULL) {
        const std::string detail = std::to_string(MAX_FLUIDS_UNDER_WAY) +
                                   " gains and losses are under way, the most a patient runs at once: a " +
                                   (isFluidLoss(fluid) ? "loss" : "gain") + " of " + formatG(volume) + " ml over " +
                                   formatG(duration) + " ms is taken once one of them has ended (one at once is taken now)";
        logRefusedValue(patient, fluid & 0xFFFF, REFUSED_FLUIDS_UNDER_WAY, "fluids", detail.c_str());
        if (refusal != nullptr) *refusal = detail;
        return -1;
    }
    return result;
}

int applySimulatorAttachment(PatientPhysiology* patient, int32_t attached, int32_t simulatorKind) {
    if (patient == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    if (attached == 0) {
        storePatientValue(patient->exchange.value[idx::SPO2PROBE], 1.0f);
        storeChangeFlag(patient->changeFlags.flag[idx::SPO2PROBE], CHANGE_CHANGED);
        markDirty(&patient->changeFlags, GLOBAL_DATA_BLOCK);
    }
    // Only these two kinds switch the lung models: to type 1 when attached and back to type 0 when
    // detached.
    if (simulatorKind == 2 || simulatorKind == 6) {
        setLungModelType(patient, attached != 0 ? 1 : 0);
    }
    return 0;
}

int setLungModelType(PatientPhysiology* patient, int32_t type) {
    // Both slots are checked before either model is switched, so a missing second model is found
    // while the first is still unchanged.
    if (slotOf(patient, MODEL_LCWM) == nullptr || slotOf(patient, MODEL_PGE) == nullptr || type < 0 || type > 1) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    int r = setLCWMType(patient, type);
    if (r == 0) {
        r = setPGEType(patient, type);
    }
    return r;
}

namespace {

// Under the exchange lock of `block`: forces `typeIndex` to t when it differs and, for t = 1,
// copies the model values `from` into the exchange values `to`. Then tells the model.
int switchModelType(PatientPhysiology* patient, int32_t slotType, int32_t block, int32_t typeIndex,
                    const int32_t* from, const int32_t* to, int32_t n, int32_t t,
                    int (*entry)(ModelSlot*, int32_t)) {
    ModelSlot* slot = slotOf(patient, slotType);
    if (slot == nullptr || t < 0 || t > 1) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    bool changed = false;
    ORVARWLock* lock = &patient->exchange.lock[block];
    // The type and the copied values change under one hold of the block's lock, which
    // importExchangeBlock also takes, so a tick cannot import the new type with the old values.
    // When the type is already the wanted one, nothing is copied, the model is not told and the
    // result is 0.
    writeLockORVARWLock(lock);
    float wanted = static_cast<float>(t);
    if (loadPatientValue(patient->exchange.value[typeIndex]) != wanted) {
        storePatientValue(patient->exchange.value[typeIndex], wanted);
        storeChangeFlag(patient->changeFlags.flag[typeIndex], CHANGE_FORCED);
        markDirty(&patient->changeFlags, block);
        changed = true;
        if (t == 1) {
            for (int32_t k = 0; k < n; ++k) {
                // Seeds the values used by type 1 with the model's latest results, so the switch
                // starts from the present state and not from leftovers. from and to are parallel
                // lists of n indices.
                storePatientValue(patient->exchange.value[to[k]], loadPatientValue(patient->model.value[from[k]]));
            }
        }
    }
    // Released before the entry is called, because callTypeEntry may wait for the patient mutex. A
    // tick holding that mutex can want this block lock for its import, and keeping both would
    // deadlock.
    writeUnlockORVARWLock(lock);
    return changed ? callTypeEntry(entry, slot, t) : 0;
}

}  // namespace

// Block 72 + type is a model's input block. The pairs in from and to line up by position, VAL to
// HWVAL and VAR to HWVAR, so an entry added to one list needs its partner in the other and a
// larger count.
int setLCWMType(PatientPhysiology* patient, int32_t type) {
    static const int32_t from[] = {idx::VAL, idx::VAR};
    static const int32_t to[] = {idx::HWVAL, idx::HWVAR};
    const ModelCatalog* catalog = getModelCatalog();
    return switchModelType(patient, MODEL_LCWM, 72 + MODEL_LCWM, idx::LCWMTYPE, from, to, 2, type,
                           catalog != nullptr ? catalog->lcwmSetType : nullptr);
}

int setPGEType(PatientPhysiology* patient, int32_t type) {
    static const int32_t from[] = {idx::PAO2,  idx::PACO2,  idx::PAN2,   idx::PAN2O,
                                   idx::PAISO, idx::PASEVO, idx::PAENFL, idx::PAHALO};
    static const int32_t to[] = {idx::PAO2_H,  idx::PACO2_H,  idx::PAN2_H,   idx::PAN2O_H,
                                 idx::PAISO_H, idx::PASEVO_H, idx::PAENFL_H, idx::PAHALO_H};
    const ModelCatalog* catalog = getModelCatalog();
    return switchModelType(patient, MODEL_PGE, 72 + MODEL_PGE, idx::PGETYPE, from, to, 8, type,
                           catalog != nullptr ? catalog->pgeSetType : nullptr);
}

// ---- drug states read by the models -------------------------------------------------------

int readPatientDrugState(PatientPhysiology* patient, const char* name, int32_t kind, float* out) {
    if (patient == nullptr || name == nullptr || out == nullptr || kind < 0 || kind > 3) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    readLockORVARWLock(&patient->drugIndexLock);
    int r = readPatientDrugStateLocked(patient, name, kind, out);
    readUnlockORVARWLock(&patient->drugIndexLock);
    return r;
}

// Finds the drug's id by name, then that id's state in the live list; kind (0 to 3) picks the
// value. It fails with -1 if the name is unknown or the drug has no live state. Locks are taken
// index first, live list second.
int readPatientDrugStateLocked(PatientPhysiology* patient, const char* name, int32_t kind, float* out) {
    // The drug index is sorted by name (byte-wise); the caller holds drugIndexLock.
    const DrugIndexEntry* known = nullptr;
    int32_t lo = 0;
    int32_t hi = patient->drugIndex.count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        auto* e = orvaArrayAt<DrugIndexEntry>(&patient->drugIndex, mid);
        // The comparison is limited to the field's size, as a name may fill it without a
        // terminator. The search is correct only while the index stays sorted in this same byte
        // order; an empty index gives hi = -1 and skips the loop.
        int c = std::strncmp(e->name, name, sizeof(e->name));
        if (c == 0) {
            known = e;
            break;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (known == nullptr) {
        // The wiring names its drugs in its own spelling ("oxytocin"); the drug lists spell them
        // as they like ("Oxytocin"): the drug is the one whose name matches without case.
        for (int32_t i = 0; i < patient->drugIndex.count && known == nullptr; ++i) {
            auto* e = orvaArrayAt<DrugIndexEntry>(&patient->drugIndex, i);
            if (e != nullptr && strncasecmp(e->name, name, sizeof(e->name)) == 0) known = e;
        }
    }
    if (known == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    // The live state is the one of that drug id, whatever its name's spelling.
    int r = -1;
    ORVAArray* live = &patient->liveDrugStates.entries;
    readLockORVARWLock(&patient->liveDrugStates.lock);
    for (int32_t i = 0; i < live->count; ++i) {
        auto* e = orvaArrayAt<DrugStateEntry>(live, i);
        if (e != nullptr && static_cast<DrugId>(e->id) == known->id) {
            *out = e->value[kind];
            r = 0;
            break;
        }
    }
    readUnlockORVARWLock(&patient->liveDrugStates.lock);
    return r;
}

// ---- model slots and block exchange -------------------------------------------------------

ModelSlot* createModelSlot() {
    auto* slot = new (std::nothrow) ModelSlot{};
    if (slot != nullptr) {
        slot->type = EMPTY_MODEL_SLOT_TYPE;
    }
    return slot;
}

// The slot owns its work buffer, but the outputs, parameters and states pointers lead into the
// patient's model block and are not freed here.
void freeModelSlot(ModelSlot* slot) {
    if (slot != nullptr) {
        delete[] slot->workBuffer;
        delete slot;
    }
}

// Points the slot at its rows in the model block. A model of type t has outputs in block t, states
// in 24 + t and parameters in 48 + t, so type 3 uses 3, 27 and 51. An absent or empty block gives
// null pointers, which the model must expect. Inputs (72 + t) are not bound; they are gathered
// into the work buffer.
int attachModelSlot(PatientPhysiology* patient, int32_t type) {
    ModelSlot* slot = slotOf(patient, type);
    if (slot == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    slot->patient = patient;
    auto bind = [patient](int32_t block, float** values, ORVARWLock** lock) {
        const DataBlockRow* row = getDataBlock(block);
        if (row == nullptr || row->count <= 0) {
            *values = nullptr;
            *lock = nullptr;
            return;
        }
        *values = &patient->model.value[row->first];
        *lock = &patient->model.lock[block];
    };
    bind(type, &slot->outputs, &slot->outputsLock);
    bind(48 + type, &slot->parameters, &slot->parametersLock);
    bind(24 + type, &slot->states, &slot->statesLock);
    return 0;
}

// Brings one block of outside writes into model and current, by way of the caller's buffer, which
// must hold STAGING_ROW_SIZE values. A clean block returns 0 and leaves the buffer untouched, so
// its contents are then not the block's.
int importExchangeBlock(PatientPhysiology* patient, int32_t block, float* buffer) {
    const DataBlockRow* row = getDataBlock(block);
    if (patient == nullptr || buffer == nullptr || row == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    ChangeFlags* flags = patient->exchange.flags;
    if (flags == nullptr) {
        return -1;
    }
    std::atomic_ref<uint8_t> dirty(flags->dirty[block]);
    // Tested without the lock, so that a block nobody wrote to costs one atomic load per call.
    if (dirty.load(std::memory_order_acquire) == 0) {
        return 0;
    }
    const int32_t n = row->count < STAGING_ROW_SIZE ? row->count : STAGING_ROW_SIZE;
    ORVARWLock* lock = &patient->exchange.lock[block];
    writeLockORVARWLock(lock);
    // Cleared before the copy: a value written while the block is copied marks it dirty again
    // and is imported on the next tick instead of being lost.
    dirty.store(0, std::memory_order_seq_cst);
    copyValues(buffer, &patient->exchange.value[row->first], n);
    writeUnlockORVARWLock(lock);
    // Done from the private buffer after the lock is released, so outside writers wait for one
    // copy and not three, and both blocks get the same numbers.
    copyValues(&patient->current.value[row->first], buffer, n);
    copyValues(&patient->model.value[row->first], buffer, n);
    return 0;
}

namespace {

// Four values to two blocks, each value read once and stored whole.
inline void copyFour(const float* from, float* to1, float* to2) {
    const float v0 = loadPatientValue(from[0]);
    const float v1 = loadPatientValue(from[1]);
    const float v2 = loadPatientValue(from[2]);
    const float v3 = loadPatientValue(from[3]);
    storePatientValue(to1[0], v0);
    storePatientValue(to1[1], v1);
    storePatientValue(to1[2], v2);
    storePatientValue(to1[3], v3);
    storePatientValue(to2[0], v0);
    storePatientValue(to2[1], v1);
    storePatientValue(to2[2], v2);
    storePatientValue(to2[3], v3);
}

}  // namespace

// Publishes one model's outputs and states to exchange and current. If the model has 72 and
// outside code wrote 90, a changed flag makes current 90 once and is then cleared, so the next
// pass shows the model's number again; a forced flag keeps 90 until it is released.
int publishModelRow(PatientPhysiology* patient, int32_t type) {
    if (slotOf(patient, type) == nullptr) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    const DataBlockRow* out = getDataBlock(type);
    const int32_t f = out->first;
    const int32_t n = out->count < STAGING_ROW_SIZE ? out->count : STAGING_ROW_SIZE;
    // One pass per value: only this thread writes the model block (the patient mutex is held),
    // so reading it value by value gives what a copy made first would.
    const float* model = &patient->model.value[f];
    float* exchange = &patient->exchange.value[f];
    float* current = &patient->current.value[f];
    int32_t* flag = &patient->changeFlags.flag[f];
    auto publish = [&](int32_t k) {
        int32_t seen = loadChangeFlag(flag[k]);
        float v;
        if (seen != CHANGE_NONE) {
            v = loadPatientValue(exchange[k]);  // the outside value wins
            if (seen != CHANGE_FORCED) {
                // Consumed once; a force written meanwhile stays.
                std::atomic_ref<int32_t>(flag[k]).compare_exchange_strong(seen, CHANGE_NONE);
            }
        } else {
            v = loadPatientValue(model[k]);
            storePatientValue(exchange[k], v);
        }
        storePatientValue(current[k], v);
    };
    // Four flags are read before their values are copied: an outside write that lands in
    // between is overwritten, as one landing just after a flag was read always is.
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        // The flags are 0, 1 or 2, so their bitwise or is 0 only when all four are. That common
        // case avoids four separate branches; otherwise the four are handled singly.
        if ((loadChangeFlag(flag[k]) | loadChangeFlag(flag[k + 1]) | loadChangeFlag(flag[k + 2]) |
             loadChangeFlag(flag[k + 3])) == CHANGE_NONE) [[likely]] {
            copyFour(&model[k], &exchange[k], &current[k]);
        } else {
            for (int32_t j = k; j < k + 4; ++j) publish(j);
        }
    }
    // Takes the remainder: with 10 outputs the loop above handles 0 to 7 and this one 8 and 9.
    for (; k < n; ++k) publish(k);
    // States carry no override check: whatever was in exchange is replaced by the model's state on
    // every pass.
    const DataBlockRow* states = getDataBlock(24 + type);
    if (states != nullptr && states->count > 0) {
        const float* from = &patient->model.value[states->first];
        float* toExchange = &patient->exchange.value[states->first];
        float* toCurrent = &patient->current.value[states->first];
        const int32_t count = states->count;
        int32_t k = 0;
        for (; k + 4 <= count; k += 4) copyFour(&from[k], &toExchange[k], &toCurrent[k]);
        for (; k < count; ++k) {
            const float v = loadPatientValue(from[k]);
            storePatientValue(toExchange[k], v);
            storePatientValue(toCurrent[k], v);
        }
    }
    return 0;
}

namespace {

bool inBlock(const DataBlockRow* row, int32_t index) {
    return row != nullptr && index >= row->first && index < row->first + row->count;
}

// The plain-function input pull: the slot's own input block, the global values among the later
// positions, then the outputs of the models it depends on, from the current block.
int pullSlotInputs(ModelSlot* slot, const int32_t* list, int32_t n, const ModelDependencyRow* dependencies) {
    PatientPhysiology* p = slot->patient;
    const DataBlockRow* own = getDataBlock(72 + slot->type);
    const DataBlockRow* global = getDataBlock(GLOBAL_DATA_BLOCK);
    float* out = slot->workBuffer;
    const int32_t ownCount = own->count < n ? own->count : n;
    // Own inputs and global values come from the model block, where importExchangeBlock put them,
    // while other models' outputs come from current, where overrides have already been applied.
    copyValues(out, &p->model.value[own->first], ownCount);
    for (int32_t k = ownCount; k < n; ++k) {
        if (inBlock(global, list[k])) {
            out[k] = loadPatientValue(p->model.value[list[k]]);
        }
    }
    for (int32_t d = 0; d < dependencies->count && d < 8; ++d) {
        const DataBlockRow* outputs = getDataBlock(dependencies->types[d]);
        // Runs over the whole list and after the steps above, so where an index also lies in a
        // dependency's output block, the published output replaces what was put there. At most
        // eight dependencies are followed.
        for (int32_t k = 0; k < n; ++k) {
            if (inBlock(outputs, list[k])) {
                out[k] = loadPatientValue(p->current.value[list[k]]);
            }
        }
    }
    return 0;
}

bool validSlotPull(ModelSlot* slot, const int32_t* list, int32_t n) {
    return slot != nullptr && slot->patient != nullptr && slot->workBuffer != nullptr && list != nullptr && n > 0 &&
           slot->type >= 0 && slot->type < MODEL_TYPE_COUNT;
}

}  // namespace

// Gathers inputs for a model's initialisation. The list of initial dependencies is kept apart from
// the one for updates, as a model may need different outputs to start than to run.
int initSlotInputs(ModelSlot* slot, const int32_t* list, int32_t n) {
    if (!validSlotPull(slot, list, n)) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    const ModelDependencyRow* row = getModelInitialDependencies(slot->type);
    return row == nullptr ? -1 : pullSlotInputs(slot, list, n, row);
}

int updateSlotInputs(ModelSlot* slot, const int32_t* list, int32_t n) {
    if (!validSlotPull(slot, list, n)) {
        CS_ARGCHECK_TRACE(kPatientSource);
        return -1;
    }
    // A model without an initial row is refused for updates too, even if it has an update row.
    if (getModelInitialDependencies(slot->type) == nullptr) {
        return -1;
    }
    const ModelDependencyRow* row = getModelUpdateDependencies(slot->type);
    return row == nullptr ? -1 : pullSlotInputs(slot, list, n, row);
}

}  // namespace com_kelmo::model
