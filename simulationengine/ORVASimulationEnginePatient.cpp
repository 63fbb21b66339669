/*
 * Keeps the item values of one simulated patient and reports changes to the core service on a
 * timer tick. Each item gets a consecutive id that indexes parallel arrays of value, change flag
 * and origin, guarded by storeLock. Writers set the flag; the publication thread, woken by a
 * scheduler timer, gathers flagged items that are published, clears their flags and sends them as
 * one batch to the attached agent. The same tick wakes waiters on tickEvent and advances the
 * shutdown sequence. Under tickDemandLock the scheduler is paused or resumed as holders and the
 * attachment change. Creation comes first, then items and publications, then the start;
 * destruction stops the threads before it frees what they use.
 */
#include "ORVASimulationEnginePatient.h"

#include "CSLog.h"
#include "ORVACoreServiceGateway.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEvents.h"
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char* const kSimulationEnginePatientSource = "ORVASimulationEnginePatient";

// Float items also carry raw bit patterns (sound identifiers, bit fields): identical bits are
// equal even when they spell NaN, and 0.0 equals -0.0 as numbers.
bool sameValue(float a, float b) { return a == b || std::memcmp(&a, &b, sizeof a) == 0; }

// The size of values is the bound, and SEP_NO_PATIENT is refused whatever the size. Other threads
// may be adding items, so the caller holds storeLock across this test and the indexing that
// follows it.
bool validSepId(const ORVASimulationEnginePatient* sep, int32_t sepId) {
    return sepId >= 0 && sepId != SEP_NO_PATIENT && static_cast<size_t>(sepId) < sep->values.size();
}

// Does nothing when the item has not been registered, so a state change can be made before the
// item table is filled. It goes through the ordinary write, so repeating the stored value normally
// raises no new change flag.
void writeControlItem(ORVASimulationEnginePatient* sep, const char* name, float value, int32_t origin) {
    const SEPatientDataInfo* item = findSEPatientItem(sep, name);
    if (item == nullptr) return;
    writeSEPatientItems(sep, 1, &item->sepId, &value, origin);
}

// Pauses or resumes the scheduler after a change of who uses the ticks. Caller holds
// tickDemandLock (before the scheduler's own lock).
bool ticksWanted(const ORVASimulationEnginePatient* sep) {
    // Without on-demand mode the ticks are wanted unconditionally. With it, one holder or an agent
    // address other than -1 is enough: 0 holders and address -1 pause the scheduler, 1 holder and
    // address -1 keep it running.
    return !sep->ticksOnDemand || sep->tickHolders > 0 || sep->agentAddress.load() != -1;
}

// Does nothing until the scheduler is initialised, so the demand fields may change earlier;
// startSEPatientPublication evaluates them again once the scheduler thread exists.
void applyTickDemand(ORVASimulationEnginePatient* sep) {
    if (!sep->schedulerReady) return;
    const bool wanted = ticksWanted(sep);
    if (lockORVARecursiveMutex(&sep->scheduler.mutex) == -1) return;
    // A stopped scheduler stays stopped: its thread is ending (or gone), and a pause or resume
    // now would keep a joining stop waiting.
    if (sep->scheduler.state != SCHEDULER_STOPPED) {
        if (wanted) {
            resumeScheduler(&sep->scheduler);
        } else {
            pauseScheduler(&sep->scheduler);
        }
    }
    unlockORVARecursiveMutex(&sep->scheduler.mutex);
}

// Runs one publication per observed change of the timer's tickCount. Ticks that pass while a
// publication is under way collapse into one: with seen at 5 and the counter at 8 on return, the
// loop does not wait, sets seen to 8 and publishes once.
uint32_t publicationThreadMain(ORVASimulationEnginePatient* sep) {
    platform::setCurrentThreadName("se-publish");
    SchedulerTimer* timer = sep->publicationTimer;
    if (timer == nullptr) return 0;
    // Only a tick or the stop's wake-up (made under the event lock after `running` is cleared)
    // ends the wait; the time-out is a safety net, long so a paused scheduler costs no wake-ups.
    const int32_t waitUs = SEP_PAUSED_WAIT_US;
    // A tick thread: it holds the publication timer's event lock, which the scheduler takes at
    // every expiry, and the tick event the data controllers wait on.
    raiseSEPatientDeliveryThread(sep, 0);
    int32_t seen;
    // The starting count is taken under the event lock, so ticks from before this thread came up
    // do not trigger a publication.
    lockORVAExclusive(&timer->event);
    seen = timer->tickCount;
    unlockORVAExclusive(&timer->event);
    while (sep->running.load() == 1) {
        // The count and running are tested under the event lock that the wait uses, so a tick or a
        // stop cannot slip in unnoticed between test and wait.
        lockORVAExclusive(&timer->event);
        while (timer->tickCount == seen && sep->running.load() == 1) waitORVAEventUs(&timer->event, waitUs);
        seen = timer->tickCount;
        unlockORVAExclusive(&timer->event);
        // The wait also ends on a stop; leaving here keeps that wake-up from being taken for a
        // tick and sending a last batch.
        if (sep->running.load() != 1) break;
        sePatientPublicationTick(sep);
    }
    return 0;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------------------------

int createSEPatient(ORVASimulationEnginePatient* sep, const SEPatientCreateRecord* record) {
    if (sep == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    // strnlen gives the full field size when there is no terminator, so a name that fills its
    // field is refused, not truncated. This happens before anything in the patient is changed.
    if (strnlen(record->name, sizeof record->name) >= sizeof record->name ||
        strnlen(record->secondName, sizeof record->secondName) >= sizeof record->secondName) {
        return -1;
    }
    std::memcpy(sep->name, record->name, sizeof sep->name);
    std::memcpy(sep->secondName, record->secondName, sizeof sep->secondName);
    sep->shutdownStep = 0;
    sep->tickCount = 0;

    sep->capacity = std::max(record->capacity, SEP_MIN_CAPACITY);
    sep->infoByName.clear();
    sep->info.clear();
    // The reserve matters for more than speed: findSEPatientItem hands out pointers into info, and
    // they stay good because additions beyond capacity are refused and the storage therefore never
    // moves.
    sep->info.reserve(static_cast<size_t>(sep->capacity));
    sep->values.clear();
    sep->flags.clear();
    sep->origins.clear();
    sep->componentDriven.clear();
    sep->values.reserve(static_cast<size_t>(sep->capacity));
    sep->flags.reserve(static_cast<size_t>(sep->capacity));
    sep->origins.reserve(static_cast<size_t>(sep->capacity));

    if (initORVAEvent(&sep->tickEvent) != 0) return -1;
    setORVAEventValue(&sep->tickEvent, 0);
    sep->sepId = record->sepId;
    sep->coreServiceId = record->coreServiceId;
    sep->engine = record->engine;
    sep->speed.store(0.0f);
    sep->resetState.store(SEP_STATE_CREATED);
    sep->patientId.store(SEP_NO_PATIENT);
    sep->agentAddress.store(-1);

    sep->publications.clear();
    sep->publications.reserve(128);
    if (initORVAArrayOf<SEPatientUpdateEntry>(&sep->updateBatch, 128, 64) != 0) return -1;
    sep->running.store(1);

    // From here on each failure path has to free updateBatch itself: created is still false, and
    // destroySEPatient frees the batch only when it is true.
    if (initScheduler(&sep->scheduler) != 0) {
        freeORVAArray(&sep->updateBatch);
        return -1;
    }
    sep->scheduler.catchUpLimitUs = SEP_CATCH_UP_LIMIT_US;
    sep->scheduler.pausedWaitUs = SEP_PAUSED_WAIT_US;
    {
        // Ticks start out as not on demand, which counts as wanted. A caller that wants an idle
        // patient to cost no ticks switches the mode with setSEPatientTicksOnDemand.
        std::lock_guard<std::mutex> demand(sep->tickDemandLock);
        sep->tickHolders = 0;
        sep->ticksOnDemand = false;
    }
    sep->schedulerReady = true;
    sep->publicationTimer =
        addSchedulerTimer(&sep->scheduler, SEP_PUBLICATION_TIMER_SLOT, "SEP Publication Timer", 0, SEP_TIMER_PERIOD_US,
                          10000);
    // A timer already present in this slot is kept; the same goes for the data controller slot
    // below. The check after them then asks only whether each slot is filled.
    if (getSchedulerTimer(&sep->scheduler, SEP_COMPONENT_TIMER_SLOT) == nullptr) {
        addSchedulerTimer(&sep->scheduler, SEP_COMPONENT_TIMER_SLOT, "SEP ComponentArray Timer", 0,
                          SEP_TIMER_PERIOD_US, 6000);
    }
    if (getSchedulerTimer(&sep->scheduler, SEP_DATACONTROLLER_TIMER_SLOT) == nullptr) {
        addSchedulerTimer(&sep->scheduler, SEP_DATACONTROLLER_TIMER_SLOT, "SEP DataController Timer", 0,
                          SEP_TIMER_PERIOD_US, 2000);
    }
    if (sep->publicationTimer == nullptr || getSchedulerTimer(&sep->scheduler, SEP_COMPONENT_TIMER_SLOT) == nullptr ||
        getSchedulerTimer(&sep->scheduler, SEP_DATACONTROLLER_TIMER_SLOT) == nullptr) {
        destroyScheduler(&sep->scheduler);
        sep->schedulerReady = false;
        sep->publicationTimer = nullptr;
        freeORVAArray(&sep->updateBatch);
        return -1;
    }
    // Set last, because adding items, starting the publication and the tick itself refuse to work
    // until it is true.
    sep->created = true;
    return 0;
}

// Brings up the scheduler thread first and the publication thread second. A second start is
// refused while the publication thread is joinable, so a restart needs stopSEPatientPublication in
// between.
int startSEPatientPublication(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr || !sep->created || sep->publicationThread.joinable()) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    // Must precede the thread's creation: its loop ends as soon as it reads anything but 1, and an
    // earlier stop has left 0 here.
    sep->running.store(1);
    // The scheduler thread may still be up from a start whose publication thread could not be
    // created. Such a retry skips this block and creates only the missing thread.
    if (sep->schedulerThread == nullptr) {
        // Nothing uses the ticks yet: the scheduler starts paused, so no tick runs before one is
        // wanted. A demand that changes meanwhile is applied just after.
        bool wanted;
        {
            std::lock_guard<std::mutex> demand(sep->tickDemandLock);
            wanted = ticksWanted(sep);
        }
        const int started = wanted ? startScheduler(&sep->schedulerThread, &sep->scheduler)
                                   : startSchedulerPaused(&sep->schedulerThread, &sep->scheduler);
        if (started != 0) return -1;
        // The scheduler's thread is raised from here by its id, whereas the publication thread
        // raises itself with id 0.
        raiseSEPatientDeliveryThread(sep, getORVAThreadId(&sep->schedulerThread));
        std::lock_guard<std::mutex> demand(sep->tickDemandLock);
        applyTickDemand(sep);
    }
    // The std::thread constructor throws when the system cannot supply a thread; that becomes the
    // -1 result and the reset state stays as it was.
    try {
        sep->publicationThread = std::thread(publicationThreadMain, sep);
    } catch (...) {
        return -1;
    }
    // The started state is not one of the running states, so this also writes 1.0 to HW_RESET if
    // that item is registered by now.
    setSEPatientResetState(sep, SEP_STATE_STARTED);
    return 0;
}

// The publication thread is joined before the scheduler is stopped, since it waits on a timer the
// scheduler owns. Calling it again is harmless, as each thread is checked before it is joined. It
// must not be called on the publication thread, which cannot join itself.
int stopSEPatientPublication(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    sep->running.store(0);
    if (sep->publicationTimer != nullptr) {
        // The broadcast is made under the event lock after running is cleared. The thread has then
        // either not yet tested running and will read 0, or is already waiting and gets the
        // wake-up; without the lock it could sleep until the time-out.
        lockORVAExclusive(&sep->publicationTimer->event);
        broadcastORVAEvent(&sep->publicationTimer->event);
        unlockORVAExclusive(&sep->publicationTimer->event);
    }
    if (sep->publicationThread.joinable()) sep->publicationThread.join();
    if (sep->schedulerThread != nullptr) {
        stopScheduler(&sep->scheduler);
        joinORVAThread(sep->schedulerThread);
        closeORVAThread(sep->schedulerThread);
        sep->schedulerThread = nullptr;
    }
    return 0;
}

// Each step runs even if an earlier one failed; the results are combined with OR, so a single -1
// makes the whole result -1. The threads end first because they use the scheduler, the batch and
// the item arrays released below.
int destroySEPatient(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    int result = stopSEPatientPublication(sep);
    // Waiters on the tick event (data controllers) see one last change and leave.
    lockORVAExclusive(&sep->tickEvent);
    setORVAEventValue(&sep->tickEvent, getORVAEventValue(&sep->tickEvent) + 1);
    broadcastORVAEvent(&sep->tickEvent);
    unlockORVAExclusive(&sep->tickEvent);
    if (sep->schedulerReady) {
        result |= destroyScheduler(&sep->scheduler);
        sep->schedulerReady = false;
    }
    sep->publicationTimer = nullptr;
    // Tied to created because a failed createSEPatient has already freed the batch, and a second
    // destroy must not free it again.
    if (sep->created) result |= freeORVAArray(&sep->updateBatch);
    {
        std::lock_guard<std::recursive_mutex> store(sep->storeLock);
        sep->values.clear();
        sep->flags.clear();
        sep->origins.clear();
        sep->componentDriven.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> list(sep->publicationLock);
        sep->publications.clear();
    }
    sep->infoByName.clear();
    sep->info.clear();
    std::memset(sep->name, 0, sizeof sep->name);
    std::memset(sep->secondName, 0, sizeof sep->secondName);
    sep->engine = nullptr;
    sep->created = false;
    return result;
}

// ---- items ------------------------------------------------------------------------------------

int32_t registerSEPatientItem(ORVASimulationEnginePatient* sep, const SEDataItem* row) {
    return addSEPatientDataDataInfo(sep, row);
}

// Returns the new item's id, -1 on failure or when capacity is reached, and 0 for a name already
// present, whose first registration stays unchanged. As 0 is also the id of the first item, use
// findSEPatientItem when the id of a possible duplicate matters. info and infoByName are not
// covered by storeLock, so add items while no other thread looks names up.
int32_t addSEPatientDataDataInfo(ORVASimulationEnginePatient* sep, const SEDataItem* row) {
    if (sep == nullptr || row == nullptr || row->binding == nullptr || !sep->created) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    // The length is bounded because a name may fill its field with no terminator.
    // findSEPatientItem builds its key in the same way, and the two must stay alike for lookups to
    // match.
    const std::string key(row->binding->name, strnlen(row->binding->name, SE_NAME_LENGTH));
    if (sep->infoByName.count(key) != 0) return 0;
    if (static_cast<int32_t>(sep->info.size()) >= sep->capacity) return -1;
    const int32_t n = static_cast<int32_t>(sep->info.size());
    SEPatientDataInfo record{n, getSEItemKind(row->seId), *row};
    // The kind declared by the binding is the one that counts, whatever was derived from seId.
    record.kind = row->binding->kind;
    sep->info.push_back(record);
    sep->infoByName.emplace(key, n);

    int32_t slot;
    {
        // The four arrays grow together under one lock, so an id that passes the size test on
        // values is a good index into the others too. A new array kept per item belongs here, and
        // in create and destroy.
        std::lock_guard<std::recursive_mutex> store(sep->storeLock);
        slot = static_cast<int32_t>(sep->values.size());
        sep->values.push_back(0.0f);
        sep->flags.push_back(0);
        sep->origins.push_back(SEP_ORIGIN_ENGINE);
        sep->componentDriven.push_back(0);
    }
    if (slot != n) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEnginePatientSource)
            << "PANIC: addSEPatientDataDataInfo Location does NOT match SEPID [" << slot << " " << n << "]";
    }
    return n;
}

// The pointer is borrowed from info and ends with destroySEPatient or a new createSEPatient; the
// caller must not free it.
const SEPatientDataInfo* findSEPatientItem(ORVASimulationEnginePatient* sep, const char* boundName) {
    if (sep == nullptr || boundName == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return nullptr;
    }
    const auto it = sep->infoByName.find(std::string(boundName, strnlen(boundName, SE_NAME_LENGTH)));
    return it == sep->infoByName.end() ? nullptr : &sep->info[static_cast<size_t>(it->second)];
}

int32_t countSEPatientItems(ORVASimulationEnginePatient* sep) {
    return sep == nullptr ? 0 : static_cast<int32_t>(sep->info.size());
}

// The lock is held over the whole list, so the values belong to one moment. A bad id makes the
// result -1 but the rest are still read, and its own place in values is left untouched. Change
// flags are reported, not cleared.
int readSEPatientItems(ORVASimulationEnginePatient* sep, int32_t n, const int32_t* sepIds, float* values,
                       int32_t* changeFlags) {
    if (sep == nullptr || n < 0 || (n > 0 && (sepIds == nullptr || values == nullptr))) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    int result = 0;
    std::lock_guard<std::recursive_mutex> store(sep->storeLock);
    for (int32_t i = 0; i < n; ++i) {
        if (!validSepId(sep, sepIds[i])) {
            result = -1;
            continue;
        }
        const auto at = static_cast<size_t>(sepIds[i]);
        values[i] = sep->values[at];
        if (changeFlags != nullptr) changeFlags[i] = sep->flags[at];
    }
    return result;
}

// Locks item by item, so a reader on another thread may see part of a list written. A bad id gives
// -1 without stopping the others.
int writeSEPatientItems(ORVASimulationEnginePatient* sep, int32_t n, const int32_t* sepIds, const float* values,
                        int32_t origin) {
    if (sep == nullptr || n < 0 || (n > 0 && (sepIds == nullptr || values == nullptr))) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < n; ++i) {
        std::lock_guard<std::recursive_mutex> store(sep->storeLock);
        if (!validSepId(sep, sepIds[i])) {
            result = -1;
            continue;
        }
        const auto at = static_cast<size_t>(sepIds[i]);
        const int32_t flag = sep->flags[at];
        // An equal value is dropped, origin included, unless the flag is something other than 0 or
        // 1. Say the core forced 80, leaving flag 2: when the engine then writes 80, the test lets
        // it through, the flag becomes 1 and the origin the engine's, so the next tick can publish
        // it. A second write of 80 is dropped.
        if (sameValue(sep->values[at], values[i]) && (flag == 0 || flag == 1)) continue;
        sep->values[at] = values[i];
        sep->origins[at] = origin;
        // Setup values are stored without raising a flag, so initial values do not count as
        // changes to publish. A flag already set stays set.
        if (origin != SEP_ORIGIN_SETUP) sep->flags[at] = 1;
    }
    return result;
}

// Stores values that come from the core service, even when they equal the present ones. Flag 2
// marks them as forced, and the core origin keeps the publication tick from sending them back.
int forceSEPatientItems(ORVASimulationEnginePatient* sep, int32_t n, const int32_t* sepIds, const float* values) {
    if (sep == nullptr || n < 0 || (n > 0 && (sepIds == nullptr || values == nullptr))) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    int result = 0;
    for (int32_t i = 0; i < n; ++i) result |= setSEPatientItemValue(sep, sepIds[i], values[i], 2, SEP_ORIGIN_CORE);
    return result;
}

// Stores without comparing. A negative changeFlag keeps the present flag, and an origin below -1
// keeps the present origin; -1 itself is stored as an origin.
int setSEPatientItemValue(ORVASimulationEnginePatient* sep, int32_t sepId, float value, int32_t changeFlag,
                          int32_t origin) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> store(sep->storeLock);
    if (!validSepId(sep, sepId)) return -1;
    const auto at = static_cast<size_t>(sepId);
    if (changeFlag >= 0) sep->flags[at] = changeFlag;
    if (origin >= -1) sep->origins[at] = origin;
    sep->values[at] = value;
    return 0;
}

int getSEPatientItemValue(ORVASimulationEnginePatient* sep, float* value, int32_t sepId, int32_t* changeFlag,
                          int32_t* origin) {
    if (sep == nullptr || value == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> store(sep->storeLock);
    if (!validSepId(sep, sepId)) return -1;
    const auto at = static_cast<size_t>(sepId);
    *value = sep->values[at];
    if (changeFlag != nullptr) *changeFlag = sep->flags[at];
    if (origin != nullptr) *origin = sep->origins[at];
    return 0;
}

// Lets a caller hold the store over several calls; the mutex is recursive, so the item functions
// can lock it again on the same thread. Where publicationLock is needed as well, take it second,
// as the publication tick does, or the two threads can deadlock.
std::recursive_mutex* getSEPatientStoreLock(ORVASimulationEnginePatient* sep) {
    return sep == nullptr ? nullptr : &sep->storeLock;
}

// ---- subscriptions and publications ---------------------------------------------------------

int32_t subscribeSEPatientItem(ORVASimulationEnginePatient* sep, const char* boundName, int32_t* period) {
    if (sep == nullptr || sep->engine == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    return subscribeSEPatientItemByName(sep->engine, boundName, period);
}

// Gets the index from the engine and ties it to the local item id, which is what the tick needs to
// find the value. The item must already be registered here. Publishing the same name again is no
// error: a known index is accepted and returned.
int32_t publishSEPatientItem(ORVASimulationEnginePatient* sep, const char* boundName, int32_t* period) {
    if (sep == nullptr || sep->engine == nullptr || boundName == nullptr || period == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    const int32_t index = publishSEPatientItemByName(sep->engine, boundName, period);
    if (index == -1) return -1;
    const SEPatientDataInfo* item = findSEPatientItem(sep, boundName);
    if (item == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    if (addSEPatientPublication(sep, index, item->sepId) == -1) return -1;
    return index;
}

// Keeps the list sorted by index without duplicates. With 3 and 8 present, 5 goes in before 8 and
// gives 0, while another 8 gives 1 and keeps the item id it was first added with.
int addSEPatientPublication(ORVASimulationEnginePatient* sep, int32_t index, int32_t sepId) {
    if (sep == nullptr || index < 0 || sepId < 0) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> list(sep->publicationLock);
    auto& p = sep->publications;
    const auto at = std::lower_bound(p.begin(), p.end(), index,
                                     [](const SEPatientPublication& e, int32_t key) { return e.index < key; });
    if (at != p.end() && at->index == index) return 1;
    p.insert(at, SEPatientPublication{index, sepId});
    return 0;
}

int32_t countSEPatientPublications(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> list(sep->publicationLock);
    return static_cast<int32_t>(sep->publications.size());
}

int clearSEPatientPublications(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> list(sep->publicationLock);
    sep->publications.clear();
    return 0;
}

bool isSEPatientEngineItem(const char* boundName) {
    // HW_FLUSH is the flush command's, which reaches the engine from the core service only.
    static const char* const kEngineItems[] = {"HW_RESET", "HW_PATSPEED", "HW_SHUTDOWN_NOW", "HW_FLUSH"};
    if (boundName == nullptr) return false;
    for (const char* name : kEngineItems)
        if (std::strcmp(name, boundName) == 0) return true;
    return false;
}

// The mark lasts for the item's lifetime: only create and destroy drop it, by emptying the array.
int markSEPatientItemComponentDriven(ORVASimulationEnginePatient* sep, int32_t sepId) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> store(sep->storeLock);
    if (sepId < 0 || static_cast<size_t>(sepId) >= sep->componentDriven.size()) return -1;
    sep->componentDriven[static_cast<size_t>(sepId)] = 1;
    return 0;
}

bool isSEPatientItemComponentDriven(const ORVASimulationEnginePatient* sep, int32_t sepId) {
    if (sep == nullptr) return false;
    std::lock_guard<std::recursive_mutex> store(sep->storeLock);
    return sepId >= 0 && static_cast<size_t>(sepId) < sep->componentDriven.size() &&
           sep->componentDriven[static_cast<size_t>(sepId)] != 0;
}

// ---- state ------------------------------------------------------------------------------------

int setSEPatientResetState(ORVASimulationEnginePatient* sep, int32_t state) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    sep->resetState.store(state);
    const bool running = state == SEP_STATE_RUNNING_ALT || state == SEP_STATE_ATTACHED;
    // HW_RESET is 0.0 in the two running states and 1.0 in any other. The engine origin lets the
    // tick publish the change, while a move between two states of the same group leaves the item
    // alone.
    writeControlItem(sep, "HW_RESET", running ? 0.0f : 1.0f, SEP_ORIGIN_ENGINE);
    return 0;
}

int32_t getSEPatientResetState(ORVASimulationEnginePatient* sep) {
    return sep == nullptr ? 0 : sep->resetState.load();
}

// Writes the item only; the speed field that getSEPatientSpeed returns is not set here.
int setSEPatientSpeed(ORVASimulationEnginePatient* sep, float value) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    writeControlItem(sep, "HW_PATSPEED", value, SEP_ORIGIN_ENGINE);
    return 0;
}

float getSEPatientSpeed(ORVASimulationEnginePatient* sep) { return sep == nullptr ? 0.0f : sep->speed.load(); }

// An agentAddress of -1 means detached. Storing it under tickDemandLock keeps the demand and the
// scheduler's state in step when holders change at the same time.
int setSEPatientAttachment(ORVASimulationEnginePatient* sep, int32_t patientId, int32_t agentAddress) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::mutex> demand(sep->tickDemandLock);
    sep->patientId.store(patientId);
    sep->agentAddress.store(agentAddress);
    applyTickDemand(sep);
    return 0;
}

int setSEPatientTicksOnDemand(ORVASimulationEnginePatient* sep, bool onDemand) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::mutex> demand(sep->tickDemandLock);
    sep->ticksOnDemand = onDemand;
    applyTickDemand(sep);
    return 0;
}

// Holds are counted, so each needs its own releaseSEPatientTicks. They are counted without
// on-demand mode too and take effect once it is switched on.
int holdSEPatientTicks(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::mutex> demand(sep->tickDemandLock);
    ++sep->tickHolders;
    applyTickDemand(sep);
    return 0;
}

int releaseSEPatientTicks(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    std::lock_guard<std::mutex> demand(sep->tickDemandLock);
    // A surplus release is ignored; a negative count would cancel a later hold.
    if (sep->tickHolders > 0) --sep->tickHolders;
    applyTickDemand(sep);
    return 0;
}

// Takes the two locks in the same order as applyTickDemand. The answer can be out of date by the
// time the caller uses it.
bool areSEPatientTicksRunning(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr || !sep->schedulerReady) return false;
    std::lock_guard<std::mutex> demand(sep->tickDemandLock);
    if (lockORVARecursiveMutex(&sep->scheduler.mutex) == -1) return false;
    const bool running = sep->scheduler.state == SCHEDULER_RUNNING;
    unlockORVARecursiveMutex(&sep->scheduler.mutex);
    return running;
}

int raiseSEPatientDeliveryThread(ORVASimulationEnginePatient* sep, uint32_t tid) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    // Cleared first so that the ESRCH test below cannot see an error left by some earlier call.
    errno = 0;
    const int level = raiseORVAThreadToRealTime(tid, sep->priorityCalls.load());
    // A thread that has already ended (ESRCH) says nothing about what the process may do.
    if (level < ORVA_PRIORITY_REAL_TIME && errno != ESRCH && !sep->priorityWarned.exchange(true)) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEnginePatientSource) << "Unable to give the simulator's tick and delivery threads real-time priority, "
                                      << (level == ORVA_PRIORITY_RAISED ? "running them at nice -2"
                                                                        : "running them at normal priority");
    }
    return level;
}

// ---- the publication tick ---------------------------------------------------------------------

int signalSEPatientTick(ORVASimulationEnginePatient* sep) {
    // The value changes under the event lock, so a waiter that remembers the last value can tell a
    // new tick from a stray wake-up.
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    lockORVAExclusive(&sep->tickEvent);
    setORVAEventValue(&sep->tickEvent, getORVAEventValue(&sep->tickEvent) + 1);
    broadcastORVAEvent(&sep->tickEvent);
    unlockORVAExclusive(&sep->tickEvent);
    return 0;
}

// Waiters are signalled and the shutdown is polled before the attachment is looked at, so both go
// on with no agent attached.
int sePatientPublicationTick(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr || !sep->created) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    ++sep->tickCount;
    signalSEPatientTick(sep);
    if (sep->tickCount % SEP_SHUTDOWN_POLL_TICKS == 0) pollSEPatientShutdown(sep);

    const int32_t patientId = sep->patientId.load();
    const int32_t address = sep->agentAddress.load();
    // Returning before the flags are touched keeps changes made while detached pending; the first
    // tick after an attach can send them.
    if (patientId == SEP_NO_PATIENT || address == -1) return 0;

    ORVAArray* batch = &sep->updateBatch;
    batch->clear(batch);
    {
        // Both locks are released before the gateway call below, so writers are not held up while
        // the batch is sent.
        std::lock_guard<std::recursive_mutex> store(sep->storeLock);
        std::lock_guard<std::recursive_mutex> list(sep->publicationLock);
        for (const SEPatientPublication& p : sep->publications) {
            if (!validSepId(sep, p.sepId)) continue;
            const auto at = static_cast<size_t>(p.sepId);
            // A value last written by the core service is not echoed to it. Its flag stays set
            // until a write from another origin makes the item eligible.
            if (sep->flags[at] == 0 || sep->origins[at] == SEP_ORIGIN_CORE) continue;
            // Clearing the flag and reading the value happen under one lock, so a write that comes
            // later raises the flag again and goes out with a following tick.
            sep->flags[at] = 0;
            const SEPatientUpdateEntry entry{p.index, sep->values[at]};
            batch->insert(batch, -1, &entry);
        }
    }
    ORVACoreService* cs = getORVASimulationEngineCoreService(sep->engine);
    if (cs == nullptr || batch->getCount(batch) == 0) return 0;
    const uint32_t word = SEP_UPDATE_REQUEST_WORD;
    const int result = csGatewayUpdate(cs, address, &word, patientId, batch);
    batch->clear(batch);
    return result;
}

// Moves at most one step per poll. If poll 10 finds the request, polls 11 and 12 only count, poll
// 13 asks the SCE to stop and poll 14 writes HW_SHUTDOWN_NOW; later polls do nothing until
// createSEPatient resets the step. Once begun, the sequence does not look at the request again, so
// taking it back has no effect.
int pollSEPatientShutdown(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    switch (sep->shutdownStep) {
        case 0: {
            const SEPatientDataInfo* item = findSEPatientItem(sep, "HW_SYSTEM_SHUTDOWN");
            float value = 0.0f;
            // An unregistered item gives -1 on each poll and the step stays 0.
            if (item == nullptr || getSEPatientItemValue(sep, &value, item->sepId, nullptr) != 0) {
                CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
                return -1;
            }
            if (value != 0.0f) {
                sep->shutdownStep = 1;
                CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEnginePatientSource)
                    << "Shutdown notification received... Starting shutdown sequence!";
            }
            break;
        }
        case 1:
        case 2:
            ++sep->shutdownStep;
            break;
        case 3:
            // The result is not consulted: the shutdown goes on even if the stop event could not
            // be sent.
            requestSCEStop(sep);
            sep->shutdownStep = 4;
            CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEnginePatientSource) << "Shutdown notification received... Stopping SCE!";
            break;
        case 4:
            // The core origin keeps this item out of the publication tick's batches.
            writeControlItem(sep, "HW_SHUTDOWN_NOW", 1.0f, SEP_ORIGIN_CORE);
            sep->shutdownStep = 5;
            CSLOG(com_kelmo::CSLOG_WARNING, kSimulationEnginePatientSource)
                << "Shutdown notification received... Acknowledge sent to hardware!";
            break;
        default:
            break;
    }
    return 0;
}

int requestSCEStop(ORVASimulationEnginePatient* sep) {
    if (sep == nullptr || sep->engine == nullptr) {
        CS_ARGCHECK_TRACE(kSimulationEnginePatientSource);
        return -1;
    }
    // The event refers to this local by address, so the pointer holds only for the duration of the
    // call.
    const int32_t value = 1;
    const SimEventSource source{static_cast<uint32_t>(sep->coreServiceId), static_cast<uint32_t>(sep->patientId.load()),
                                &value};
    // The send's -1 is passed on and any other result becomes 0, so callers see plain success or
    // failure.
    return sendSESimulatorEvent(getEngineGeneralService(sep->engine), SIM_EVENT_STOP_SCENARIO, &source) == -1 ? -1 : 0;
}
