/*
 * Feeds patient item values into control components and carries their results back to the
 * simulation session. Binding resolves an alias or bound name to a session item and appends it to
 * a component's input or output set, where ids, values and flags are parallel vectors sharing one
 * index. An array thread waits for scheduler timer ticks and runs the process hook of each
 * registered IO, which rereads the inputs and reports changes through a callback; outputs go to
 * the session when a write function is called. A component may also run its own thread, governed
 * by an atomic flag. The array's recursive lock covers slots, name index and passes, so input
 * callbacks run with it held. Stop the array before freeing its components, because freeing joins
 * their threads under that lock.
 */
#include "ORVASEControlComponent.h"

#include "CSLog.h"
#include "ORVASimulationEngine.h"
#include "Platform.h"

#include <algorithm>
#include <string>
#include <cstring>

namespace {

const char* const kSEControlComponentSource = "ORVASEControlComponent";

// Zeroing first and copying at most size minus one bytes keeps the result terminated: a longer
// name is cut, and a null name becomes an empty one.
void copyName(char (&out)[SE_COMPONENT_NAME_LENGTH], const char* name) {
    std::memset(out, 0, sizeof out);
    if (name != nullptr) std::strncpy(out, name, sizeof out - 1);
}

// The requested count only sizes the reservation, with a floor of SE_COMPONENT_SET_MIN_CAPACITY;
// it is not a limit. Items added beyond it make the vectors grow, which moves their storage.
void initSet(SEControlComponentSet* set, int32_t requested, SEControlComponentCallback callback) {
    const size_t capacity = static_cast<size_t>(std::max(requested, SE_COMPONENT_SET_MIN_CAPACITY));
    set->sepIds.clear();
    set->values.clear();
    set->flags.clear();
    set->sepIds.reserve(capacity);
    set->values.reserve(capacity);
    set->flags.reserve(capacity);
    set->callback = callback;
}

void freeSet(SEControlComponentSet* set) {
    set->sepIds = {};
    set->values = {};
    set->flags = {};
    set->callback = nullptr;
}

// The byte comparison makes a NaN equal to itself when its bits match; with == alone, an input
// stuck at NaN would count as changed on every pass. The == half keeps 0.0 and -0.0 equal although
// their bits differ.
bool sameValue(float a, float b) { return a == b || std::memcmp(&a, &b, sizeof a) == 0; }

// Translates the alias to the bound name of its row and leaves the real work to
// addSEControlComponentInOut. Direction 0 is input, anything else is worded as output in the logs.
// Failure gives -1, success the new size of the set.
int32_t addByAlias(SEControlComponent* component, const char* itemName, int32_t direction) {
    if (component == nullptr || itemName == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    const SEDataItem* row = findSEDataItemByAlias(itemName);
    if (row == nullptr || row->binding == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSEControlComponentSource)
            << (direction == 0 ? "PANIC: addSEControlComponentInputByAlias, Alias ["
                               : "PANIC: addSEControlComponentOutputByAlias, Alias [")
            << itemName << "] does not exist";
        return -1;
    }
    CSTRACE(com_kelmo::TRACE_SECOMPONENT, kSEControlComponentSource)
        << (direction == 0 ? "SE Input Subscription for alias: " : "SE Output Subscription for alias: ") << itemName
        << " mapped to: " << row->binding->name;
    return addSEControlComponentInOut(row->binding->name, component, direction);
}

}  // namespace

// ---- component record -------------------------------------------------------------------------

int initSEControlComponent(SEControlComponent* component) {
    if (component == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    // The io and thread members are not touched here; initSEControlComponentIO prepares the
    // former. With threadProcedure left null, starting the component succeeds without creating a
    // thread.
    component->id = -1;
    std::memset(component->displayName, 0, sizeof component->displayName);
    component->kind = SEComponentKind{};
    component->privateData = nullptr;
    component->threadFlag.store(0);
    component->threadProcedure = nullptr;
    component->setup = nullptr;
    component->release = nullptr;
    component->engine = nullptr;
    return 0;
}

// Ends by deleting the component, so it must come from new and the pointer is dead afterwards,
// even when the release hook reports an error through the return value. Call it from a thread
// other than the component's own, since destroying a std::thread that is still joinable terminates
// the process.
int freeSEControlComponent(SEControlComponent* component) {
    if (component == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    // The thread has to be joined before the release hook runs, or it could still be using what
    // the hook tears down.
    stopSEControlComponentThread(component);
    int result = component->release != nullptr ? component->release(component) : 0;
    component->id = -1;
    std::memset(component->displayName, 0, sizeof component->displayName);
    component->privateData = nullptr;
    component->threadFlag.store(0);
    component->threadProcedure = nullptr;
    component->setup = nullptr;
    component->release = nullptr;
    delete component;
    return result;
}

// Returns 0 without doing anything when there is no procedure or the flag already says running, so
// repeated starts are harmless.
int startSEControlComponentThread(SEControlComponent* component) {
    if (component == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    if (component->threadProcedure == nullptr || component->threadFlag.load() == 1) return 0;
    // A procedure that returned after its flag was cleared leaves a joinable thread behind.
    // Assigning a new std::thread over it would terminate the process, so it is joined first.
    if (component->thread.joinable()) component->thread.join();
    // Raised before the thread exists, so a procedure that tests the flag sees 1 from its first
    // look.
    component->threadFlag.store(1);
    try {
        // "se-<display name>" (cut to the 15 characters a thread name holds): top -H, gdb and
        // sanitizer reports say which control it is.
        component->thread = std::thread([component] {
            // strnlen bounds the read to the array. The prefix takes 3 characters and leaves 12
            // for the control: "Ventilator Main" becomes "se-Ventilator M".
            const std::string name = ("se-" + std::string(component->displayName,
                                                          strnlen(component->displayName, SE_COMPONENT_NAME_LENGTH)))
                                         .substr(0, 15);
            platform::setCurrentThreadName(name.c_str());
            component->threadProcedure(component);
        });
    } catch (...) {
        // Thread creation failed, so the flag goes back to 0; otherwise the next start would take
        // the component for running and return early.
        component->threadFlag.store(0);
        return -1;
    }
    return 0;
}

// Stopping is cooperative: the flag is cleared and the join waits until the procedure returns, so
// a procedure that ignores the flag blocks the caller.
int stopSEControlComponentThread(SEControlComponent* component) {
    if (component == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    component->threadFlag.store(0);
    // A thread cannot join itself. When a component stops itself only the flag is cleared, and the
    // join is left to a later stop or start from another thread.
    if (component->thread.joinable() && component->thread.get_id() != std::this_thread::get_id()) {
        component->thread.join();
    }
    return 0;
}

// ---- IO ---------------------------------------------------------------------------------------

int initSEControlComponentIO(SEControlComponentIO* io, const SEControlComponentDescriptor* descriptor) {
    if (io == nullptr || descriptor == nullptr || descriptor->inputs < 0 || descriptor->outputs < 0) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    io->id = -1;
    copyName(io->name, descriptor->displayName);
    initSet(&io->inputs, descriptor->inputs, descriptor->inputChanged);
    initSet(&io->outputs, descriptor->outputs, descriptor->outputCallback);
    io->sep = descriptor->sep;
    io->owner = descriptor->owner;
    // This hook is what an array pass calls; detachSEControlComponentIOProcessing sets it to null
    // to take the IO out of the passes.
    io->process = processSEControlComponentInputs;
    return 0;
}

// Takes no lock, so no array pass may be working on this IO at the time. The owner pointer is
// kept, and a null IO counts as already released.
int releaseSEControlComponentIO(SEControlComponentIO* io) {
    if (io == nullptr) return 0;
    io->id = -1;
    std::memset(io->name, 0, sizeof io->name);
    freeSet(&io->inputs);
    freeSet(&io->outputs);
    io->sep = nullptr;
    io->process = nullptr;
    return 0;
}

int32_t addSEControlComponentInputByAlias(SEControlComponent* component, const char* itemName) {
    return addByAlias(component, itemName, 0);
}

int32_t addSEControlComponentOutputByAlias(SEControlComponent* component, const char* itemName) {
    return addByAlias(component, itemName, 1);
}

// Binds one item: find its row, register it with the session, publish or subscribe where its kind
// calls for it, then append its session id to the set. Every failure returns -1 before the
// component's IO has gained an entry.
int32_t addSEControlComponentInOut(const char* boundName, SEControlComponent* component, int32_t direction) {
    if (direction != 0 && direction != 1) return -1;
    if (boundName == nullptr || component == nullptr || component->engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    const SEDataItem* row = findSEDataItemByName(boundName);
    if (row == nullptr || row->binding == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSEControlComponentSource)
            << "PANIC: addSEControlComponentInOut, Name [" << boundName << "] does not exist";
        return -1;
    }
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(component->engine);
    // Registration precedes the publish, subscribe and lookup calls below, which address the item
    // in this session by name.
    registerSEPatientItem(sep, row);
    const int32_t kind = row->binding->kind;
    int32_t period = 0;
    // Only these combinations of direction and kind involve publishing or subscribing. Any other
    // kind skips both branches and is still looked up and added to the set.
    if (direction == 1 && (kind == 1 || kind == SE_ITEM_KIND_PUBLISHED)) {
        if (publishSEPatientItem(sep, boundName, &period) == -1) return -1;
    } else if (direction == 0 && (kind == SE_ITEM_KIND_PATIENT || kind == SE_ITEM_KIND_PUBLISHED)) {
        // The session's room is the components' first (granted or not, they ask for it at
        // every attach).
        noteSEComponentVariable(component->engine, boundName);
        if (subscribeSEPatientItem(sep, boundName, &period) == -1) return -1;
    }
    const SEPatientDataInfo* item = findSEPatientItem(sep, boundName);
    if (item == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    const int32_t sepId = item->sepId;
    float value = 0.0f;
    getSEPatientItemValue(sep, &value, sepId, nullptr);
    // A local output starts from zero on both sides: if the session held 7.5, 0 is written there
    // and 0 is stored in the set. Other outputs start from the value just read.
    if (direction == 1 && kind == SE_ITEM_KIND_LOCAL) {
        value = 0.0f;
        writeSEPatientItems(sep, 1, &sepId, &value, SEP_ORIGIN_ENGINE);
    }
    return addSEControlComponentIOItem(&component->io, sepId, value, direction);
}

// Returns the size of the set after the append, not the index: the first item gives 1 and sits at
// index 0, the third gives 3 and sits at index 2.
int32_t addSEControlComponentIOItem(SEControlComponentIO* io, int32_t sepId, float value, int32_t direction) {
    if (io == nullptr || (direction != 0 && direction != 1)) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    SEControlComponentSet& set = direction == 0 ? io->inputs : io->outputs;
    // The input pass compares against a copy of at most 128 values.
    if (direction == 0 && static_cast<int32_t>(set.sepIds.size()) >= SE_COMPONENT_MAX_INPUTS) {
        CSLOG(com_kelmo::CSLOG_WARNING, kSEControlComponentSource) << io->name << ": more than " << SE_COMPONENT_MAX_INPUTS
                                                 << " inputs refused";
        return -1;
    }
    try {
        set.sepIds.push_back(sepId);
        // Inputs ignore the value passed in and start at 0, so the first pass reports whatever
        // differs from zero. An item at 72 triggers the callback on that pass; one at 0 does not.
        set.values.push_back(direction == 0 ? 0.0f : value);
        set.flags.push_back(1);
    } catch (...) {
        // If a push_back throws, the vectors may differ in length. Cutting all to the shortest
        // restores the shared index: sizes 4, 3 and 3 become 3 each.
        const size_t n = std::min({set.sepIds.size(), set.values.size(), set.flags.size()});
        set.sepIds.resize(n);
        set.values.resize(n);
        set.flags.resize(n);
        return -1;
    }
    // The engine writes this item from now on: no peer may publish it.
    if (direction == 1 && io->sep != nullptr) markSEPatientItemComponentDriven(io->sep, sepId);
    return static_cast<int32_t>(set.sepIds.size());
}

// Runs once per array pass. Returns -1 without any callback if the read fails, and 0 for an empty
// set.
int processSEControlComponentInputs(SEControlComponentIO* io) {
    if (io == nullptr || io->sep == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    SEControlComponentSet& in = io->inputs;
    const int32_t n = static_cast<int32_t>(in.sepIds.size());
    if (n == 0) return 0;
    // This fixed buffer relies on the limit enforced in addSEControlComponentIOItem; code that
    // grows the input set another way must keep to it.
    float before[SE_COMPONENT_MAX_INPUTS];
    std::memcpy(before, in.values.data(), sizeof(float) * static_cast<size_t>(n));
    const int result = readSEPatientItems(io->sep, n, in.sepIds.data(), in.values.data(), in.flags.data());
    if (result == -1) return -1;
    if (in.callback != nullptr) {
        // The whole set has been read before the first callback, so a callback can look at other
        // inputs and find this pass's values. An input going from 5 to 6 is reported once, then
        // stays quiet until it changes again.
        for (int32_t i = 0; i < n; ++i) {
            if (!sameValue(before[i], in.values[static_cast<size_t>(i)])) {
                in.callback(io, i, in.sepIds[static_cast<size_t>(i)], in.values[static_cast<size_t>(i)]);
            }
        }
    }
    return result;
}

// Sends every stored output, changed or not, which suits code that filled the array from
// getSEControlComponentOutputValues directly.
int writeSEControlComponentOutputs(SEControlComponentIO* io) {
    if (io == nullptr || io->sep == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    return writeSEPatientItems(io->sep, static_cast<int32_t>(io->outputs.sepIds.size()), io->outputs.sepIds.data(),
                               io->outputs.values.data(), SEP_ORIGIN_ENGINE);
}

int writeSEControlComponentOutputRange(SEControlComponentIO* io, int32_t count, int32_t first) {
    if (io == nullptr || io->sep == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    // The sum is formed in 64 bits so that large arguments cannot overflow. With 8 outputs, first
    // 6 and count 2 passes, while count 3 reaches 9 and is refused.
    const int64_t total = static_cast<int64_t>(io->outputs.sepIds.size());
    if (count < 0 || first < 0 || count > total || static_cast<int64_t>(first) + count > total) return -1;
    return writeSEPatientItems(io->sep, count, io->outputs.sepIds.data() + first, io->outputs.values.data() + first,
                               SEP_ORIGIN_ENGINE);
}

// Stores and sends a single output only if it differs from the stored value; an unchanged one
// returns 0 without a write.
int setSEControlComponentOutput(SEControlComponentIO* io, int32_t index, int32_t sepId, float value) {
    if (io == nullptr || io->sep == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    SEControlComponentSet& out = io->outputs;
    if (index < 0 || index >= static_cast<int32_t>(out.sepIds.size())) return -1;
    const auto at = static_cast<size_t>(index);
    // The id is a cross-check that the caller's index still means the expected item.
    // SEP_NO_PATIENT skips the check.
    if (sepId != SEP_NO_PATIENT && sepId != out.sepIds[at]) return -1;
    if (sameValue(out.values[at], value)) return 0;
    out.values[at] = value;
    return writeSEPatientItems(io->sep, 1, &out.sepIds[at], &value, SEP_ORIGIN_ENGINE);
}

int clearSEControlComponentOutputs(SEControlComponentIO* io) {
    if (io == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    std::fill(io->outputs.values.begin(), io->outputs.values.end(), 0.0f);
    return writeSEControlComponentOutputs(io);
}

// Points into the vector itself, so adding another input can invalidate it; fetch it again after
// binding. The same holds for the output pointer below.
float* getSEControlComponentInputValues(SEControlComponentIO* io) {
    return io == nullptr ? nullptr : io->inputs.values.data();
}

float* getSEControlComponentOutputValues(SEControlComponentIO* io) {
    return io == nullptr ? nullptr : io->outputs.values.data();
}

// Flag value 2 means forced. Each pass hands the flags to the session read along with the values;
// a newly added input carries 1 and so reports false.
bool isSEControlComponentInputForced(SEControlComponentIO* io, int32_t index) {
    if (io == nullptr || index < 0 || index >= static_cast<int32_t>(io->inputs.flags.size())) return false;
    return io->inputs.flags[static_cast<size_t>(index)] == 2;
}

// Goes straight to the session and leaves the component's stored outputs alone. If the item is
// also one of them, the next full output write replaces this value. Unknown names are ignored
// silently.
void writeSEPatientItemByName(SEControlComponent* component, const char* boundName, float value) {
    if (component == nullptr || component->io.sep == nullptr || boundName == nullptr) return;
    const SEPatientDataInfo* item = findSEPatientItem(component->io.sep, boundName);
    if (item == nullptr) return;
    writeSEPatientItems(component->io.sep, 1, &item->sepId, &value, SEP_ORIGIN_ENGINE);
}

int detachSEControlComponentIOProcessing(SEControlComponentIO* io) {
    if (io == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    ORVASimulationEngine* engine = io->owner != nullptr ? io->owner->engine : nullptr;
    if (engine != nullptr) {
        // Taking the array lock waits out a pass in progress, so once this returns no later pass
        // calls the old hook. The lock is recursive, which lets an input callback detach its own
        // IO from inside a pass.
        std::lock_guard<std::recursive_mutex> guard(engine->componentArray.lock);
        io->process = nullptr;
    } else {
        io->process = nullptr;
    }
    return 0;
}

// ---- array ------------------------------------------------------------------------------------

int initSEControlComponentArray(SEControlComponentArray* array, const SEControlComponentArrayInit* init) {
    if (array == nullptr || init == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    // Zero, negative or oversized requests fall back to the full capacity. A smaller valid one
    // limits how many slots are handed out, while the slot array keeps its fixed size.
    array->capacity = init->capacity < 1 || init->capacity > SE_COMPONENT_ARRAY_CAPACITY
                          ? SE_COMPONENT_ARRAY_CAPACITY
                          : init->capacity;
    array->byName.clear();
    array->slots.fill(nullptr);
    array->timer = init->timer;
    array->threadProcedure = seControlComponentArrayThread;
    array->engine = init->engine;
    array->running.store(1);
    return 0;
}

int32_t addSEControlComponent(ORVASimulationEngine* engine, SEControlComponentIO* io) {
    if (engine == nullptr || io == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    const int32_t id = addSEControlComponentToArray(&engine->componentArray, io);
    CSTRACE(com_kelmo::TRACE_SECOMPONENT, kSEControlComponentSource) << "SE Adding new Control: " << io->name;
    return id;
}

// The returned id is the lowest free slot. A name already present or a full array gives -1. Only
// the pointer is stored, so the IO must outlive its place in the array.
int32_t addSEControlComponentToArray(SEControlComponentArray* array, SEControlComponentIO* io) {
    if (array == nullptr || io == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(array->lock);
    const std::string key(io->name, strnlen(io->name, sizeof io->name));
    if (array->byName.count(key) != 0) return -1;
    for (int32_t slot = 0; slot < array->capacity; ++slot) {
        if (array->slots[static_cast<size_t>(slot)] != nullptr) continue;
        array->slots[static_cast<size_t>(slot)] = io;
        array->byName.emplace(key, slot);
        return slot;
    }
    return -1;
}

int startSEControlComponentArray(SEControlComponentArray* array) {
    if (array == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    int result = 0;
    // Set before the thread is created, because its loop exits as soon as it finds anything other
    // than 1.
    array->running.store(1);
    if (!array->thread.joinable()) {
        try {
            array->thread = std::thread([array] {
                platform::setCurrentThreadName("se-controls");
                (array->threadProcedure != nullptr ? array->threadProcedure : seControlComponentArrayThread)(array);
            });
        } catch (...) {
            result = -1;
        }
    }
    std::lock_guard<std::recursive_mutex> guard(array->lock);
    for (SEControlComponentIO* io : array->slots) {
        // Combining with OR keeps going after a failure and still reports it, as -1 | 0 is -1.
        if (io != nullptr && io->owner != nullptr) result |= startSEControlComponentThread(io->owner);
    }
    return result;
}

// Not to be called from the array thread, for instance in an input callback, since it joins that
// thread. A second call after a completed stop returns 0 at once.
int stopSEControlComponentArray(SEControlComponentArray* array) {
    if (array == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    if (array->running.load() != 1 && !array->thread.joinable()) return 0;
    array->running.store(0);
    int result = 0;
    std::vector<SEControlComponent*> components;
    {
        std::lock_guard<std::recursive_mutex> guard(array->lock);
        for (SEControlComponentIO* io : array->slots) {
            if (io != nullptr && io->owner != nullptr) components.push_back(io->owner);
        }
    }
    // Joined without the array lock: a component thread may be waiting for it.
    for (SEControlComponent* c : components) result |= stopSEControlComponentThread(c);
    if (array->timer != nullptr) {
        // Broadcasting under the event lock, after running was cleared, closes the gap between the
        // loop's test and its wait: the array thread either sees 0 or is already waiting and gets
        // woken.
        lockORVAExclusive(&array->timer->event);
        broadcastORVAEvent(&array->timer->event);
        unlockORVAExclusive(&array->timer->event);
    }
    if (array->thread.joinable()) array->thread.join();
    return result;
}

int freeSEControlComponentArrayComponents(SEControlComponentArray* array) {
    if (array == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(array->lock);
    int result = 0;
    for (SEControlComponentIO*& io : array->slots) {
        if (io == nullptr) continue;
        SEControlComponent* owner = io->owner;
        // The slot is emptied before the component is deleted, so nothing can reach the dead IO
        // through the array. An IO without an owner is merely dropped.
        io = nullptr;
        if (owner != nullptr) result |= freeSEControlComponent(owner);
    }
    array->byName.clear();
    return result;
}

int32_t countSEControlComponents(SEControlComponentArray* array) {
    if (array == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> guard(array->lock);
    return static_cast<int32_t>(array->byName.size());
}

// The lock covers the lookup only; the returned pointer is good until the component is freed.
SEControlComponent* findSEControlComponent(SEControlComponentArray* array, const char* name) {
    if (array == nullptr || name == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(array->lock);
    const auto it = array->byName.find(name);
    if (it == array->byName.end()) return nullptr;
    SEControlComponentIO* io = array->slots[static_cast<size_t>(it->second)];
    return io == nullptr ? nullptr : io->owner;
}

// Visits slots in order with the lock held throughout, so a slow callback delays adding, finding
// and detaching. Hook results are ignored, and one failing component does not stop the rest.
int runSEControlComponentArrayPass(SEControlComponentArray* array) {
    if (array == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentSource);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(array->lock);
    for (SEControlComponentIO* io : array->slots) {
        if (io != nullptr && io->process != nullptr) io->process(io);
    }
    return 0;
}

void seControlComponentArrayThread(SEControlComponentArray* array) {
    SchedulerTimer* timer = array->timer;
    if (timer == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kSEControlComponentSource) << "SEControlComponentArray Process Inputs failed";
        return;
    }
    // The wait times out after a period and a quarter, for example 12500 for a period of 10000. A
    // timeout only rechecks the tick count and the running flag; it does not cause a pass.
    const int32_t waitUs = timer->period + timer->period / 4;
    // A tick thread: the scheduler takes this timer's event lock at every expiry, so this thread
    // must not be held off while it holds that lock.
    ORVASimulationEnginePatient* sep = getORVASimulationEnginePatient(array->engine);
    if (sep != nullptr) raiseSEPatientDeliveryThread(sep, 0);
    lockORVAExclusive(&timer->event);
    // Starting from the current count makes the first pass wait for a fresh tick.
    int32_t seen = timer->tickCount;
    unlockORVAExclusive(&timer->event);
    while (array->running.load() == 1) {
        lockORVAExclusive(&timer->event);
        while (timer->tickCount == seen && array->running.load() == 1) waitORVAEventUs(&timer->event, waitUs);
        // Taking the latest count merges ticks missed during a slow pass: if seen was 5 and the
        // count is now 8, one pass runs, not three.
        seen = timer->tickCount;
        // Released before the pass so that component work never holds up the scheduler at this
        // timer's expiry.
        unlockORVAExclusive(&timer->event);
        // The wait also ends on a stop, and then no further pass may begin.
        if (array->running.load() != 1) break;
        runSEControlComponentArrayPass(array);
    }
}
