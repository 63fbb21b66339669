// Execution of started scenarios: the commands of class 3 (start, pause or resume, jump, stop)
// on the main loop thread, and per started scenario its execution thread (execute_scenario),
// which walks the states, and its state-event thread, which publishes the scenario's clocks on
// every tick of the scenario's "SCE Timer".
//
// Commands and the execution thread meet only in the flags under mFlagExecuteMutex (started,
// hold, ScenarioHasPaused, idle, completed, stopRequested) and in wakeEvent. The execution
// thread also holds mFlagExecuteMutex while it walks a state's events or evaluates its
// transitions, and the edits of the main loop hold it while they move the arrays, so a
// statement never runs over an array being moved; it is released for every sleep and wait.
// The clocks (scenarioTime, stateTime) are written under the same mutex.
#include "ScenarioEngine.h"
#include "Platform.h"

#include "CSLog.h"
#include "ORVACoreServiceGateway.h"

#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>

namespace {

const char* const kScenarioExecutionSource = "ScenarioExecution";
// How long a medical condition's event may take to be handed on before its statements run (the
// gateway's thread is a message or two behind; the wait only runs out when it is stopped).
constexpr int32_t kHandedOnWaitMs = 500;

constexpr int32_t kHalfSecondUs = 500000;
constexpr int32_t kTransitionWaitUs = 1000000;
constexpr int32_t kStopPollUs = 1000000;
constexpr int32_t kJumpPolls = 5;
constexpr int32_t kStartPollUs = 10000;
constexpr int32_t kStateEventMaxWaitUs = 2000000;
// The longest look at the gateway's count while a start waits for its Start event to be handed
// on: a stop or close that comes meanwhile is seen within it.
constexpr int32_t kHandedOnLookMs = 20;

const char* const kHaltedText =
    "Scenario halted due to irregular processing requests. Please check Scenario data and try again.";

void trace(const char* text) { CSTRACE(com_kelmo::TRACE_SCENARIO, kScenarioExecutionSource) << text; }

// mFlagExecuteMutex for a scope; ok() false when the lock could not be had.
class FlagLock {
public:
    explicit FlagLock(Scenario* s) : slot_(&s->mFlagExecuteMutex) { ok_ = lockORVARecursiveMutex(slot_) != -1; }
    ~FlagLock() {
        if (ok_) unlockORVARecursiveMutex(slot_);
    }
    FlagLock(const FlagLock&) = delete;
    FlagLock& operator=(const FlagLock&) = delete;
    bool ok() const { return ok_; }

private:
    ORVARecursiveMutex* slot_;
    bool ok_;
};

int64_t nowUs(ScenarioEngine* e) { return e->timing.nowUs(e->timing.context); }
void sleepUs(ScenarioEngine* e, int32_t us) { e->timing.sleepUs(e->timing.context, us); }

int32_t payloadWord(const ScenarioEngine* engine, int32_t i) {
    const int64_t at = static_cast<int64_t>(i) * 4;
    if (i < 0 || at + 4 > engine->message.payloadLength) return 0;
    const uint8_t* p = engine->message.payload + at;
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
}

// A slot is running when it is not closed, its execution thread is set and its scenario has the
// reference.
ScenarioSlot* findRunningSlot(ScenarioEngine* engine, int32_t reference) {
    for (int32_t i = 0; i < engine->slotCount; ++i) {
        ScenarioSlot& slot = engine->slots[i];
        if (slot.closed == 0 && slot.thread != nullptr && slot.scenario != nullptr &&
            slot.scenario->reference == reference) {
            return &slot;
        }
    }
    return nullptr;
}

// A copy of a 32-byte name field with its terminator.
struct Name32 {
    char text[SCENARIO_VARIABLE_SIZE + 1];
    explicit Name32(const char* field) {
        std::memcpy(text, field, SCENARIO_VARIABLE_SIZE);
        text[SCENARIO_VARIABLE_SIZE] = '\0';
    }
};

bool nameIs(const char* field, const char* name) { return scenarioFieldEquals(field, name, SCENARIO_VARIABLE_SIZE); }

bool stateInside(const Scenario* s, int32_t index) { return index >= 0 && index < s->stateCount && s->states != nullptr; }

std::string stateName(const Scenario* s, int32_t index) {
    if (!stateInside(s, index)) return std::string();
    const char* n = s->states[index].name;
    return std::string(n, scenarioFieldLength(n, SCENARIO_NAME_SIZE));
}

// Clears the executed flags of a state's events and of the children of its medical-condition
// events.
void clearStateFlags(ScenarioState& st) {
    for (int32_t e = 0; e < st.eventCount; ++e) {
        if (st.eventExecuted != nullptr) st.eventExecuted[e] = 0;
        ScenarioEvent& ev = st.events[e];
        if (ev.childExecuted != nullptr) {
            for (int32_t c = 0; c < ev.childCount; ++c) ev.childExecuted[c] = 0;
        }
    }
}

void clearCurrentStateFlags(Scenario* s) {
    if (stateInside(s, s->currentState)) clearStateFlags(s->states[s->currentState]);
}

void emptyCallStack(Scenario* s) {
    for (int32_t& entry : s->callStack) entry = -1;
    s->callDepth = 0;
}

// The first state whose name equals the target as a whole text, or -1.
int32_t findStateByName(const Scenario* s, const char* target) {
    for (int32_t i = 0; i < s->stateCount; ++i) {
        if (scenarioFieldEquals(s->states[i].name, target, SCENARIO_NAME_SIZE)) return i;
    }
    return -1;
}

// The StateChange event from state `from` (index) with its state time to state `to`. The
// caller holds mFlagExecuteMutex.
void sendStateChange(ScenarioEngine* engine, Scenario* s, int32_t from, float fromTime, int32_t to) {
    static const char kNone[1] = {'\0'};
    SceStateChangeRecord change{};
    change.fromId = stateInside(s, from) ? static_cast<int32_t>(s->states[from].id) : 0;
    change.fromName = stateInside(s, from) ? s->states[from].name : kNone;
    change.toId = stateInside(s, to) ? static_cast<int32_t>(s->states[to].id) : 0;
    change.toName = stateInside(s, to) ? s->states[to].name : kNone;
    change.stateTime = fromTime;
    if (sendSceReply(s, &change, engine, SCE_CLASS_EVENT, SCE_EVENT_STATE_CHANGE, 0, 0) < 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Error in sending event message: StateChange.";
    }
}

// `hold` read under the mutex; `failedTrace` decides what a failed lock logs and gives.
int32_t readHold(Scenario* s, bool inMainLoop) {
    FlagLock lock(s);
    if (!lock.ok()) {
        if (inMainLoop) {
            trace("Mutex for Pause flag failed within main execution scenario function.");
            return 1;
        }
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Error in obtaining mutex to read Pause flag value";
        return 0;
    }
    return s->hold;
}

int32_t readStarted(Scenario* s) {
    FlagLock lock(s);
    return lock.ok() ? s->started : 0;
}

void markPaused(Scenario* s, const char* failure) {
    FlagLock lock(s);
    if (!lock.ok()) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << failure;
        return;
    }
    s->ScenarioHasPaused = 1;
}

// Waits until `began` + 0.5 s: a state's execution lasts at least half a second.
void keepMinimumTime(ScenarioEngine* engine, int64_t began) {
    const int64_t left = began + kHalfSecondUs - nowUs(engine);
    if (left > 0) sleepUs(engine, static_cast<int32_t>(left));
}

// What a statement result means for the state: 0 go on with the next event, else the state's
// result. A GOTO or CALL is carried out before a hold that came in meanwhile (the next round
// sees the hold), so the move is not lost with the statement's executed flag.
int32_t afterStatement(Scenario* s, int r) {
    if (r == SCENARIO_STATE_GOTO || r == SCENARIO_STATE_CALL) return r;
    if (readHold(s, false) != 0) return SCENARIO_STATE_HOLD;
    return r == 1 ? 0 : r;
}

// True once the scenario's patient has ended: its statements would act on nothing, and are not
// run any more.
bool patientGone(ScenarioEngine* engine, const Scenario* s) {
    const ScenarioPatientGateway& g = engine->gateway;
    return s->patientData != nullptr && g.patientEnded != nullptr && g.patientEnded(g.context, s->patientData) == 1;
}

// Halts the execution: the thread leaves its loop and no longer counts as meant to run, so the
// state-event thread ends too.
// The halt is announced as the scenario's Stop with its cause, so that the instructors and the
// log see the scenario end.
void haltExecution(ScenarioExecutionRun* run) {
    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << kHaltedText;
    run->halted = 1;
    {
        // Its end is announced here: as a stopped one, a halted scenario is not announced again
        // when its patient ends.
        FlagLock lock(run->scenario);
        run->scenario->started = 0;
        run->scenario->stopRequested = 1;
    }
    sendSceReply(run->scenario, nullptr, run->engine, SCE_CLASS_EVENT, SCE_EVENT_STOP, SCE_STOP_HALTED,
                 SCE_EVENT_OWN_END);
}

// GOTO (call false) or CALL (call true) of the state named `target`. The caller holds the mutex.
void moveToState(ScenarioExecutionRun* run, const char* target, bool call) {
    Scenario* s = run->scenario;
    const int32_t from = s->currentState;
    const float fromTime = s->stateTime;
    s->stateTime = 0.0f;
    if (call) {
        trace("Reached a CALL statement--> executing state change.");
        if (s->callDepth >= SCENARIO_CALL_DEPTH_MAX) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
                << "CALL State: More than " << SCENARIO_CALL_DEPTH_MAX
                << " nested CALL statements. Stopping the Scenario execution.";
            haltExecution(run);
            return;
        }
        s->callStack[s->callDepth++] = s->currentState;
    } else {
        emptyCallStack(s);
        clearCurrentStateFlags(s);
    }
    const int32_t to = findStateByName(s, target);
    if (to < 0) {
        if (call) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
                << "CALL State: The state name provided does NOT EXIST. Stopping the Scenario execution.";
        } else {
            trace("GOTO State: The state name provided does NOT EXIST. Stopping the Scenario execution.");
        }
        haltExecution(run);
        return;
    }
    s->currentState = to;
    sendStateChange(run->engine, s, from, fromTime, to);
    run->previous = to;
}

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t realNow(void*) { return steadyUs(); }
void realSleep(void*, int32_t us) { sleepORVAUs(us); }
int realWaitWake(void*, Scenario* s, int64_t deadlineUs) {
    const int64_t left = deadlineUs - steadyUs();
    if (left <= 0) return ORVA_WAIT_TIMEOUT;
    return waitORVAEventUs(&s->wakeEvent, static_cast<int32_t>(left > INT32_MAX ? INT32_MAX : left));
}

}  // namespace

ScenarioExecutionTiming defaultScenarioExecutionTiming() {
    return ScenarioExecutionTiming{nullptr, realNow, realSleep, realWaitWake};
}

// ---- flags ---------------------------------------------------------------------------------

int startScenarioExecution(Scenario* scenario) {
    if (scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    FlagLock lock(scenario);
    if (!lock.ok()) return -1;
    scenario->hold = 0;
    scenario->started = 1;
    scenario->idle = 0;
    scenario->ScenarioHasPaused = 0;
    return 1;
}

int pauseScenarioExecution(Scenario* scenario, int32_t value) {
    if (scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    if (value == 1) {
        trace("Pause Scenario Command: Pausing Scenario.");
    } else if (value == 0) {
        trace("Pause Scenario Command: Resuming Scenario.");
    } else {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource)
            << "Pause Scenario Command: Invalid Pause value sent. Not taking any action.";
        return -1;
    }
    FlagLock lock(scenario);
    if (!lock.ok()) return -1;
    scenario->hold = value;
    scenario->idle = 0;
    scenario->ScenarioHasPaused = value;
    return 1;
}

int pauseScenario(ScenarioEngine* engine, int32_t reference, int32_t value, bool sendEvent) {
    if (engine == nullptr) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource) << "Pause Scenario function: Scenario engine is NULL pointer.";
        return -1;
    }
    if (reference < 0) {
        if (sendEvent) refuseScenarioCommand(engine, kScenarioExecutionSource, "Pause Scenario function: Invalid scenario reference.");
        return -1;
    }
    ScenarioSlot* slot = findRunningSlot(engine, reference);
    if (slot == nullptr) {
        if (sendEvent) {
            refuseScenarioCommand(engine, kScenarioExecutionSource,
                                  std::string(value == 0 ? "Cannot Resume" : "Cannot Pause") + " Scenario with ID " +
                                      std::to_string(static_cast<uint32_t>(reference)) +
                                      ". It has completed execution or has been deallocated or is an Invalid "
                                      "scenario reference.");
            sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_PAUSE, 0, value);
        }
        return 0;
    }
    Scenario* s = slot->scenario;
    bool suppressed = false;
    Scheduler* scheduler = s->sceTimer != nullptr ? &s->scheduler : nullptr;
    auto schedulerPaused = [scheduler]() {
        lockORVARecursiveMutex(&scheduler->mutex);
        const bool paused = scheduler->state == SCHEDULER_PAUSED;
        unlockORVARecursiveMutex(&scheduler->mutex);
        return paused;
    };
    if (value == 1) {
        trace("Pause Scenario: Pausing Scenario Scheduler.");
        if (scheduler != nullptr) {
            suppressed = schedulerPaused();
            pauseScheduler(scheduler);
        }
    } else if (value == 0) {
        trace("Pause Scenario: Resuming Scenario Scheduler.");
        if (scheduler != nullptr) {
            suppressed = !schedulerPaused();
            resumeScheduler(scheduler);
        }
    } else {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource)
            << "Pause Scenario: Invalid Pause value sent. Not taking any action on the Scheduler.";
    }
    int32_t result = 1;
    if (pauseScenarioExecution(s, value) == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Pause Scenario: Error in pausing scenario with ID " << static_cast<uint32_t>(reference);
        result = 0;
    }
    if (sendEvent && !suppressed) sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_PAUSE, result, value);
    return 0;
}

int jumpScenarioState(ScenarioEngine* engine, Scenario* scenario, int32_t stateId) {
    if (engine == nullptr || scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    trace("JUMP STATE command.");
    int32_t previousHold;
    int32_t acknowledged;
    {
        FlagLock lock(scenario);
        if (!lock.ok()) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Locking mutex mFlagExecuteMutex failed!";
            return -1;
        }
        // A target no state has is refused before anything is touched: the scenario is not held,
        // and its current state is not entered again (its events, a drug among them, would run
        // a second time).
        bool known = false;
        for (int32_t i = 0; i < scenario->stateCount && !known; ++i)
            known = scenario->states[i].id == static_cast<uint32_t>(stateId);
        if (!known) return 0;
        previousHold = scenario->hold;
        scenario->idle = 0;
        acknowledged = scenario->ScenarioHasPaused;
        scenario->hold = 1;
    }
    for (int32_t look = 0; acknowledged == 0 && look < kJumpPolls; ++look) {
        sleepUs(engine, kHalfSecondUs);
        FlagLock lock(scenario);
        if (!lock.ok()) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Locking mutex mFlagExecuteMutex failed!";
            return -1;
        }
        acknowledged = scenario->ScenarioHasPaused;
    }
    if (acknowledged == 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource) << "Failing to pause the scenario!";
        return -1;
    }
    FlagLock lock(scenario);
    if (!lock.ok()) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Locking mutex mFlagExecuteMutex failed!";
        return -1;
    }
    emptyCallStack(scenario);
    clearCurrentStateFlags(scenario);
    for (int32_t i = 0; i < scenario->stateCount; ++i) {
        if (scenario->states[i].id == static_cast<uint32_t>(stateId)) {
            scenario->currentState = i;
            break;
        }
    }
    clearCurrentStateFlags(scenario);
    scenario->stateTime = 0.0f;
    scenario->hold = previousHold;
    scenario->idle = 0;
    scenario->ScenarioHasPaused = 0;
    return 1;
}

int stopScenarioExecution(ScenarioEngine* engine, Scenario* scenario) {
    if (engine == nullptr || scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    trace("Stop Scenario Command");
    {
        FlagLock lock(scenario);
        if (!lock.ok()) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "STOP COMMAND: Error in accessing MUTEX";
        } else {
            scenario->hold = 1;
            scenario->started = 0;
            scenario->idle = 0;
            scenario->stopRequested = 1;
        }
    }
    wakeScenarioStartWait(scenario);
    int result = 1;
    for (;;) {
        int32_t completed;
        {
            FlagLock lock(scenario);
            if (!lock.ok()) {
                CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
                    << "STOP COMMAND: Error in accessing MUTEX while checking Executuon Completion";
                result = -1;
                break;
            }
            completed = scenario->completed;
        }
        sleepUs(engine, kStopPollUs);
        if (completed == 1) break;
    }
    FlagLock lock(scenario);
    for (int32_t i = 0; i < scenario->customCount; ++i) scenario->customVariables[i].value = 0.0f;
    emptyCallStack(scenario);
    for (int32_t i = 0; i < scenario->stateCount; ++i) clearStateFlags(scenario->states[i]);
    scenario->currentState = 0;
    return result;
}

void requestScenarioHalt(ScenarioSlot* slot) {
    if (slot == nullptr || slot->scenario == nullptr || slot->thread == nullptr) return;
    Scenario* s = slot->scenario;
    {
        FlagLock lock(s);
        s->hold = 1;
        s->started = 0;
        s->stopRequested = 1;
    }
    wakeScenarioStartWait(s);
    // A thread waiting for a transition sees the hold at once rather than at its next look.
    lockORVAExclusive(&s->wakeEvent);
    s->pendingSignals = 1;
    unlockORVAExclusive(&s->wakeEvent);
    signalORVAEvent(&s->wakeEvent);
}

int haltScenarioSlot(ScenarioEngine* engine, ScenarioSlot* slot) {
    if (engine == nullptr || slot == nullptr || slot->scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    Scenario* s = slot->scenario;
    if (slot->thread != nullptr) {
        requestScenarioHalt(slot);
        if (slot->thread->joinable()) slot->thread->join();
        delete slot->thread;
        slot->thread = nullptr;
    }
    if (s->schedulerThread != nullptr) {
        stopScheduler(&s->scheduler);
        joinORVAThread(s->schedulerThread);
        closeORVAThread(s->schedulerThread);
        s->schedulerThread = nullptr;
    }
    return 0;
}

// ---- the start's handing on ---------------------------------------------------------------

void announceScenarioStart(Scenario* scenario, uint64_t count) {
    if (scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(scenario->startLock);
        scenario->startEventCount = count;
        scenario->startAnnounced = 1;
    }
    scenario->startWake.notify_all();
}

void wakeScenarioStartWait(Scenario* scenario) {
    if (scenario == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(scenario->startLock);
        ++scenario->startWakes;
    }
    scenario->startWake.notify_all();
}

namespace {

// The execution thread is to leave: stopped, closed or halted, or the engine ends.
bool leavingExecution(ScenarioEngine* engine, Scenario* s) {
    if (engine->running != 1) return true;
    FlagLock lock(s);
    return !lock.ok() || s->started != 1 || s->stopRequested != 0;
}

// startWaiting for the scope of a wait.
class StartWaiting {
public:
    explicit StartWaiting(Scenario* s) : s_(s) { set(1); }
    ~StartWaiting() { set(0); }
    StartWaiting(const StartWaiting&) = delete;
    StartWaiting& operator=(const StartWaiting&) = delete;

private:
    void set(int32_t v) {
        std::lock_guard<std::mutex> guard(s_->startLock);
        s_->startWaiting = v;
    }
    Scenario* s_;
};

}  // namespace

bool waitStartHandedOn(ScenarioEngine* engine, Scenario* s) {
    if (engine == nullptr || s == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(SCENARIO_START_HANDED_ON_WAIT_MS);
    // Without a core service the engine's queue is as far as the event goes: written is handed on.
    CoreServiceGateway* g = engine->coreService != nullptr
                                ? coreServiceFindGateway(engine->coreService, SCENARIO_ENGINE_GATEWAY_KIND)
                                : nullptr;
    const StartWaiting waiting(s);
    for (;;) {
        uint32_t wakes;
        int32_t announced;
        uint64_t count;
        {
            std::lock_guard<std::mutex> guard(s->startLock);
            wakes = s->startWakes;
            announced = s->startAnnounced;
            count = s->startEventCount;
        }
        // Read after the wake count: a stop set after this look wakes the wait below.
        if (leavingExecution(engine, s)) return false;
        // A gateway that no longer runs hands nothing on any more: the service is ending, and
        // the scenario with it.
        if (announced != 0 &&
            (count == 0 || g == nullptr || g->dispatched.load() >= count || g->running.load() != 1)) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            char text[224];
            std::snprintf(text, sizeof text,
                          "Scenario 0x%08X of patient 0x%08X: its Start event was not %s within %d ms; the scenario "
                          "acts all the same, and rows of what it does may come before its start row",
                          static_cast<uint32_t>(s->reference), static_cast<uint32_t>(s->patientRef),
                          announced != 0 ? "handed on to the log" : "sent", SCENARIO_START_HANDED_ON_WAIT_MS);
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource) << text;
            return true;
        }
        if (announced == 0) {
            std::unique_lock<std::mutex> guard(s->startLock);
            s->startWake.wait_until(guard, deadline,
                                    [s, wakes] { return s->startAnnounced != 0 || s->startWakes != wakes; });
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            csGatewayWaitDispatched(g, count, static_cast<int32_t>(left < kHandedOnLookMs ? left : kHandedOnLookMs));
        }
    }
}

// ---- the execution thread -----------------------------------------------------------------

int evaluateScenarioCondition(ScenarioEngine* engine, Scenario* scenario, const ScenarioCondition* condition,
                              int32_t patientRef) {
    if (engine == nullptr || scenario == nullptr || condition == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    const int32_t compare = condition->compare;
    if (compare < COMPARE_EQUAL || compare > COMPARE_ALWAYS_2) return -1;
    const float c = condition->constant;
    switch (compare) {
    case COMPARE_CONSTANT_TRUE: return c != 0.0f ? 1 : 0;
    case COMPARE_NO_VARIABLE: {
        const char* n = condition->variable;
        return n[0] == 0 && n[1] == 0 && n[2] == 0 && n[3] == 0 ? 1 : 0;
    }
    case COMPARE_ALWAYS:
    case COMPARE_ALWAYS_2: return 1;
    default: break;
    }
    const Name32 name(condition->variable);
    float v = 0.0f;
    const bool patient = condition->nature == SCENARIO_NATURE_PATIENT;
    if (patient) {
        // A failed read compares 0.0.
        if (readScenarioPatientVariable(engine, name.text, patientRef, &v) != 0) v = 0.0f;
    } else if (condition->nature == SCENARIO_NATURE_CUSTOM) {
        if (readScenarioCustomVariable(engine, scenario, name.text, &v) == -1) return -1;
    } else {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource)
            << "Mismatched variable name and variable nature within data structure.";
        return -1;
    }
    const bool monitorOff = patient && v == 255.0f &&
                            (nameIs(name.text, "CTG_MHR") || nameIs(name.text, "CTG_FHR") || nameIs(name.text, "CTG_UA"));
    const bool unknownLabour =
        patient && v == -99999.0f &&
        (nameIs(name.text, "FETAL_ROTATION") || nameIs(name.text, "FETAL_STATION") ||
         nameIs(name.text, "LB_DESCENT_TIME") || nameIs(name.text, "FETAL_DESCENT") ||
         nameIs(name.text, "CERVIX_DILATION"));
    switch (compare) {
    case COMPARE_EQUAL:
        if (nameIs(name.text, "STATE_TIME") || nameIs(name.text, "SCENARIO_TIME")) return c <= v && v <= c + 1.0f;
        return v == c ? 1 : 0;
    case COMPARE_NOT_EQUAL: return v != c ? 1 : 0;
    case COMPARE_GREATER: return !monitorOff && v > c ? 1 : 0;
    case COMPARE_GREATER_EQUAL: return !monitorOff && v >= c ? 1 : 0;
    case COMPARE_LESS: return !unknownLabour && v < c ? 1 : 0;
    case COMPARE_LESS_EQUAL: return !unknownLabour && v <= c ? 1 : 0;
    default: return -1;
    }
}

int evaluateScenarioTransition(ScenarioEngine* engine, Scenario* scenario, const ScenarioTransition* transition,
                               char* target, int32_t patientRef) {
    if (engine == nullptr || scenario == nullptr || transition == nullptr || target == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    const int holds = evaluateScenarioCondition(engine, scenario, &transition->condition, patientRef);
    if (holds == -1) return -1;
    const char* chosen;
    if (holds == 1) {
        trace("Executing TRUE Statement of Transition");
        chosen = transition->trueTarget;
    } else {
        if (transition->elseTarget[0] == '\0') return 0;
        trace("Executing ELSE Statement of Transition");
        chosen = transition->elseTarget;
    }
    if (chosen[0] == '\0') return 0;
    std::memcpy(target, chosen, SCENARIO_NAME_SIZE);
    return SCENARIO_STATE_GOTO;
}

int executeScenarioState(ScenarioEngine* engine, Scenario* s, char* target) {
    if (engine == nullptr || s == nullptr || target == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    const int64_t began = nowUs(engine);
    const int32_t patient = s->patientRef;
    int32_t result = 0;
    bool hasTransitions = false;
    {
        FlagLock lock(s);
        if (!stateInside(s, s->currentState)) {
            // An edit removed the state being executed: nothing is left to do in it.
            CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource)
                << "The state being executed (index " << s->currentState << ") no longer exists.";
            result = SCENARIO_STATE_DONE;
        } else {
            ScenarioState& st = s->states[s->currentState];
            if (scenarioRefKind(st.id) == SCENARIO_KIND_MEDICAL) {
                if (sendSceReply(s, &st, engine, SCE_CLASS_EVENT, SCE_EVENT_APPLY_MEDICALCOND, 0, 0) < 0) {
                    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
                        << "Error in sending event message: Apply medical condition (state level).";
                    return -1;
                }
                waitScenarioMessageHandedOn(engine, kHandedOnWaitMs);
            }
            for (int32_t e = 0; e < st.eventCount && result == 0; ++e) {
                if (st.eventExecuted[e] != 0) continue;
                if (patientGone(engine, s)) {
                    result = SCENARIO_STATE_HOLD;
                    break;
                }
                ScenarioEvent& ev = st.events[e];
                if (scenarioRefKind(ev.ref) != SCENARIO_KIND_MEDICAL) {
                    const int r = executeScenarioStatement(engine, s, &ev.statement, 0, target, patient);
                    st.eventExecuted[e] = 1;
                    result = afterStatement(s, r);
                    continue;
                }
                if (sendSceReply(s, &ev, engine, SCE_CLASS_EVENT, SCE_EVENT_APPLY_MEDICALCOND, 1, 0) < 0) {
                    CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
                        << "Error in sending event message: Apply medical condition (event level).";
                    return -1;
                }
                // The condition's event reaches the log (through the gateway's thread) before the
                // drugs its statements give (straight through the core service): its row first.
                waitScenarioMessageHandedOn(engine, kHandedOnWaitMs);
                // The event itself stays unmarked: its condition is applied again each time the
                // state is executed.
                for (int32_t c = 0; c < ev.childCount && result == 0; ++c) {
                    if (ev.childExecuted[c] != 0) continue;
                    if (patientGone(engine, s)) {
                        result = SCENARIO_STATE_HOLD;
                        break;
                    }
                    const int r = executeScenarioStatement(engine, s, &ev.children[c].statement, 1, target, patient);
                    ev.childExecuted[c] = 1;
                    result = afterStatement(s, r);
                }
            }
            hasTransitions = st.transitionCount > 0;
        }
    }
    if (result == 0 && !hasTransitions) result = SCENARIO_STATE_DONE;
    if (result != 0) {
        keepMinimumTime(engine, began);
        return result;
    }
    sleepUs(engine, kHalfSecondUs);
    for (;;) {
        const int64_t deadline = nowUs(engine) + kTransitionWaitUs;
        if (patientGone(engine, s)) {
            result = SCENARIO_STATE_HOLD;
            break;
        }
        {
            FlagLock lock(s);
            if (stateInside(s, s->currentState)) {
                ScenarioState& st = s->states[s->currentState];
                for (int32_t t = 0; t < st.transitionCount && result == 0; ++t) {
                    const int r = evaluateScenarioTransition(engine, s, &st.transitions[t], target, patient);
                    if (r == SCENARIO_STATE_GOTO || r == -1) result = r;
                }
            }
        }
        if (result != 0) break;
        trace("In the mutex wait loop for transition ");
        if (readHold(s, false) != 0) {
            result = SCENARIO_STATE_HOLD;
            break;
        }
        lockORVAExclusive(&s->wakeEvent);
        // A signal that came while the transitions were evaluated is not lost: it counts at once.
        const int rc = s->pendingSignals > 0 ? 0 : engine->timing.waitWake(engine->timing.context, s, deadline);
        if (rc == 0) {
            trace("Transition Statement: SIGNAL Received!!!");
            s->pendingSignals = s->pendingSignals > 0 ? s->pendingSignals - 1 : 0;
        } else if (rc == ORVA_WAIT_TIMEOUT) {
            trace("Transition Statement: NO SIGNAL! But WE TIMED OUT");
        } else {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Transition Statement: ERROR!! Error code is: " << rc;
        }
        unlockORVAExclusive(&s->wakeEvent);
    }
    keepMinimumTime(engine, began);
    return result;
}

int beginScenarioExecution(ScenarioExecutionRun* run, ScenarioEngine* engine, Scenario* scenario) {
    if (run == nullptr || engine == nullptr || scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return -1;
    }
    *run = ScenarioExecutionRun{engine, scenario, -1, 0, 0};
    FlagLock lock(scenario);
    scenario->callDepth = 0;
    scenario->currentState = 0;
    scenario->idle = 0;
    scenario->ScenarioHasPaused = 0;
    if (scenario->stateCount <= 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kScenarioExecutionSource)
            << "The scenario asked to be executed has ZERO states. So ending execution of Scenario";
        scenario->completed = 1;
        return -1;
    }
    return 0;
}

int stepScenarioExecution(ScenarioExecutionRun* run) {
    if (run == nullptr || run->engine == nullptr || run->scenario == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return 0;
    }
    ScenarioEngine* engine = run->engine;
    Scenario* s = run->scenario;
    if (patientGone(engine, s)) {
        // The scenario ends with its patient, before any further statement.
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource)
            << "The patient of scenario " << static_cast<uint32_t>(s->reference) << " has ended: the scenario stops.";
        FlagLock lock(s);
        s->started = 0;
        return 0;
    }
    const int32_t hold = readHold(s, true);
    int32_t idle;
    {
        FlagLock lock(s);
        idle = lock.ok() ? s->idle : 0;
    }
    if (idle != 0) {
        sleepUs(engine, kHalfSecondUs);
    } else if (hold != 0) {
        markPaused(s, "Mutex for Pause flag failed when setting ScenarioHasPaused flag in main loop of "
                      "execute_scenario() function Place 2.");
        sleepUs(engine, kHalfSecondUs);
    } else {
        {
            FlagLock lock(s);
            // After a jump or a return from a CALL the change is announced here.
            if (run->previous != -1 && run->previous != s->currentState) {
                sendStateChange(engine, s, run->previous, s->stateTime, s->currentState);
            }
            s->idle = 0;
            run->previous = s->currentState;
        }
        char target[SCENARIO_NAME_SIZE] = {};
        const int r = executeScenarioState(engine, s, target);
        run->result = r;
        if (r == SCENARIO_STATE_GOTO || r == SCENARIO_STATE_CALL) {
            FlagLock lock(s);
            moveToState(run, target, r == SCENARIO_STATE_CALL);
        } else if (r == SCENARIO_STATE_HOLD) {
            markPaused(s, "Mutex for Pause flag failed when setting ScenarioHasPaused flag in main loop of "
                          "execute_scenario() function.");
        } else if (r == -1) {
            {
                FlagLock lock(s);
                CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
                    << "Error occurred during execution of state " << stateName(s, s->currentState);
            }
            sleepUs(engine, kHalfSecondUs);
        } else {
            FlagLock lock(s);
            if (s->callDepth == 0) {
                s->idle = 1;
            } else {
                // Back to the caller; the StateChange follows at the top of the next round.
                clearCurrentStateFlags(s);
                s->currentState = s->callStack[--s->callDepth];
                s->callStack[s->callDepth] = -1;
            }
        }
        if (run->halted != 0) return 0;
    }
    return readStarted(s) == 1 ? 1 : 0;
}

void finishScenarioExecution(const ScenarioExecutionRun* run) {
    if (run == nullptr || run->halted != 0) return;
    // A stop (or the engine's end) in the middle of the scenario is a normal end, whatever the
    // last state did: only a scenario that ended on its own with a result other than done or
    // held was irregular.
    const bool stopped = readStarted(run->scenario) != 1 || (run->engine != nullptr && run->engine->running != 1);
    if (stopped && run->result != SCENARIO_STATE_DONE) {
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "System was halted and asked to close before execution was completed.";
        return;
    }
    switch (run->result) {
    case SCENARIO_STATE_DONE: trace("Scenario has successfully executed and ended."); break;
    case 0:
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Some weird error in executing scenario. This condition should not occur.";
        break;
    case SCENARIO_STATE_HOLD: trace("System was halted and asked to close before execution was completed."); break;
    default: CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << kHaltedText; break;
    }
}

void execute_scenario(ScenarioThreadArgument argument) {
    platform::setCurrentThreadName("scenario-run");
    ScenarioEngine* engine = argument.engine;
    Scenario* s = argument.scenario;
    if (engine == nullptr || s == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return;
    }
    ScenarioExecutionRun run{};
    std::thread stateEvents;
    if (beginScenarioExecution(&run, engine, s) != 0) return;  // `completed` is already 1
    bool begin = false;
    while (engine->running == 1) {
        int32_t started = 0;
        int32_t stopRequested = 0;
        {
            FlagLock lock(s);
            if (lock.ok()) {
                started = s->started;
                stopRequested = s->stopRequested;
            }
        }
        if (started == 1) {
            begin = true;
            break;
        }
        if (stopRequested != 0) break;
        sleepUs(engine, kStartPollUs);
    }
    // The scenario acts only once the log has its start: its statements' rows after the start row.
    if (begin && !waitStartHandedOn(engine, s)) begin = false;
    if (begin) {
        trace("Beginning Execution of Scenario...");
        try {
            stateEvents = std::thread(scenario_state_event_thread, argument);
        } catch (...) {
            CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
                << "Some weird error in executing scenario. This condition should not occur.";
            begin = false;
        }
    }
    if (begin) {
        while (engine->running == 1 && stepScenarioExecution(&run) == 1) {
        }
        finishScenarioExecution(&run);
    }
    if (stateEvents.joinable()) stateEvents.join();
    FlagLock lock(s);
    s->completed = 1;
}

void scenario_state_event_thread(ScenarioThreadArgument argument) {
    platform::setCurrentThreadName("scenario-events");
    ScenarioEngine* engine = argument.engine;
    Scenario* s = argument.scenario;
    if (engine == nullptr || s == nullptr || s->sceTimer == nullptr) return;
    SchedulerTimer* timer = s->sceTimer;
    const int32_t period = timer->period;
    bool first = true;
    int32_t seen = 0;
    auto sendState = [engine, s]() {
        FlagLock lock(s);
        sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_STATE, 0, 0);
    };
    for (;;) {
        lockORVAExclusive(&timer->event);
        if (!first) {
            int64_t waited = 0;
            bool firstPiece = true;
            while (timer->tickCount == seen && readStarted(s) == 1) {
                if (engine->running != 1 || waited >= kStateEventMaxWaitUs) break;
                const int32_t piece = firstPiece ? period : period / 2;
                waitORVAEventUs(&timer->event, piece);
                waited += piece;
                firstPiece = false;
            }
        }
        seen = timer->tickCount;
        unlockORVAExclusive(&timer->event);
        first = false;
        sendState();
        if (readStarted(s) != 1 || engine->running != 1) break;
    }
    sendState();
}

// ---- commands ----------------------------------------------------------------------------

namespace {

void startScenarioCommand(ScenarioEngine* engine) {
    CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "Starting the scenario...";
    const int32_t reference = payloadWord(engine, 0);
    ScenarioSlot* slot = findOpenScenarioSlot(engine, reference);
    if (slot == nullptr) {
        refuseScenarioCommand(engine, kScenarioExecutionSource,
                              "Start Scenario: Scenario Reference not found. So cannot start scenario.");
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_START, 0, 0);
        return;
    }
    Scenario* s = slot->scenario;
    if (slot->thread != nullptr) {
        trace("Start Scenario: Scenario has already started. Not taking any action.");
        sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_START, 1, 0);
        return;
    }
    // A restart: the run before has completed and its threads were waited for by the stop; a
    // scheduler thread still left from it is waited for here.
    {
        FlagLock lock(s);
        s->completed = 0;
        s->stopRequested = 0;
    }
    {
        // This start's Start event is yet to be written: its execution thread waits for it.
        std::lock_guard<std::mutex> guard(s->startLock);
        s->startAnnounced = 0;
        s->startEventCount = 0;
    }
    if (s->schedulerThread != nullptr) {
        stopScheduler(&s->scheduler);
        joinORVAThread(s->schedulerThread);
        closeORVAThread(s->schedulerThread);
        s->schedulerThread = nullptr;
    }
    if (s->sceTimer == nullptr || startScheduler(&s->schedulerThread, &s->scheduler) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Start Scenario: Error in starting the SCHEDULER of scenario with ID "
                                               << static_cast<uint32_t>(reference);
    }
    {
        std::lock_guard<std::recursive_mutex> tables(engine->tablesMutex);
        const ScenarioPatientRegistration* r = findScenarioRegistration(engine, s->patientRef);
        s->patientData = r != nullptr ? r->dataRecord : nullptr;
    }
    float patientTime = 0.0f;
    const bool known = readScenarioPatientVariable(engine, "PATIENT_TIME", s->patientRef, &patientTime) == 0;
    {
        FlagLock lock(s);
        // Unknown: the first time update only takes the patient's time as its starting point.
        s->lastPatientTime = known ? patientTime : std::numeric_limits<float>::quiet_NaN();
        s->scenarioTime = 0.0f;
        s->stateTime = 0.0f;
    }
    try {
        slot->thread = new std::thread(execute_scenario, ScenarioThreadArgument{s, engine});
    } catch (...) {
        slot->thread = nullptr;
    }
    if (slot->thread == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Start Scenario: Error in starting scenario with ID " << static_cast<uint32_t>(reference);
        if (s->schedulerThread != nullptr) {
            stopScheduler(&s->scheduler);
            joinORVAThread(s->schedulerThread);
            closeORVAThread(s->schedulerThread);
            s->schedulerThread = nullptr;
        }
        sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_START, 0, 0);
        return;
    }
    if (startScenarioExecution(s) == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Start Scenario: Error in starting scenario with ID " << static_cast<uint32_t>(reference);
        sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_START, 0, 0);
        return;
    }
    // The execution thread, started already, acts once this event has been handed on.
    const int sent = sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_START, 1, 0);
    announceScenarioStart(s, sent >= 0 ? lastScenarioMessageWritten() : 0);
}

namespace {

// A jump is carried out only while the scenario's patient lives: a patient whose stop has begun
// ends its scenarios, so a jump taken then would be answered as done while the state it names
// never acts on the patient. The patient is looked at before the jump and again once it is
// taken (its wait for the execution thread's hold may last 2.5 s): the work's result, or -2
// with the cause in `stopping` when the stop was seen (the work not run, or run in vain).
template <class Work>
int whilePatientLives(ScenarioEngine* engine, const Scenario* scenario, std::string* stopping, Work&& work) {
    const int32_t patient = scenario->patientRef;
    *stopping = scenarioPatientStopCause(engine, patient);
    if (!stopping->empty()) return -2;
    const int result = work();
    if (result == 1) *stopping = scenarioPatientStopCause(engine, patient);
    return stopping->empty() ? result : -2;
}

}  // namespace

void jumpScenarioCommand(ScenarioEngine* engine) {
    CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "Transition state within a scenario";
    const int32_t reference = payloadWord(engine, 0);
    ScenarioSlot* slot = findRunningSlot(engine, reference);
    if (slot == nullptr) {
        refuseScenarioCommand(engine, kScenarioExecutionSource,
                              "Cannot Jump State in Scenario with ID " + std::to_string(static_cast<uint32_t>(reference)) +
                                  ". It has completed execution or has been deallocated or is an Invalid scenario "
                                  "reference.");
        // Answered at once: the jump was not carried out (State event naming no state).
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_STATE, 0, 0);
        return;
    }
    const int32_t target = payloadWord(engine, 1);
    std::string stopping;
    const int jumped =
        whilePatientLives(engine, slot->scenario, &stopping, [&] { return jumpScenarioState(engine, slot->scenario, target); });
    if (jumped == -2) {
        // Said with its cause, and answered at once as not carried out (State event naming no state).
        refuseScenarioCommand(engine, kScenarioExecutionSource,
                              "Cannot Jump State in Scenario with ID " + std::to_string(static_cast<uint32_t>(reference)) +
                                  ": its patient is stopping or stopped, and the stop ends its scenarios.",
                              stopping);
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_STATE, 0, 0);
        return;
    }
    // The jump's answer to its sender is the scenario's State event: the state it is in now (the
    // target, or the state it stays in when it has no such state), or no state when the jump was
    // not carried out (its execution did not take the hold).
    sendSceReply(jumped == -1 ? nullptr : slot->scenario, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_STATE, 0, 0);
    if (jumped == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "Jump State: scenario %u has no state 0x%08X: refused, it stays in its state",
                      static_cast<uint32_t>(reference), static_cast<uint32_t>(target));
        sayScenarioRefusal(engine, kScenarioExecutionSource, text);
    } else if (jumped == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Jump State: Error in jumping state within scenario with ID "
                                               << static_cast<uint32_t>(reference);
    }
}

void stopScenarioCommand(ScenarioEngine* engine) {
    CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "Stopping a scenario...";
    const int32_t reference = payloadWord(engine, 0);
    ScenarioSlot* slot = findRunningSlot(engine, reference);
    if (slot == nullptr) {
        refuseScenarioCommand(engine, kScenarioExecutionSource,
                              "Cannot Stop Scenario with ID " + std::to_string(static_cast<uint32_t>(reference)) +
                                  ". It has completed execution or has been deallocated or is an Invalid scenario "
                                  "reference.");
        sendSceReply(nullptr, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_STOP, 0, 0);
        return;
    }
    Scenario* s = slot->scenario;
    int32_t result = 1;
    if (stopScenarioExecution(engine, s) == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource) << "Stop Scenario: Error in stopping scenario with ID " << static_cast<uint32_t>(reference);
        result = 0;
    } else {
        // The thread has completed: waiting for it only collects it.
        slot->thread->join();
        delete slot->thread;
        slot->thread = nullptr;
    }
    sendSceReply(s, nullptr, engine, SCE_CLASS_EVENT, SCE_EVENT_STOP, result, 0);
    if (s->sceTimer != nullptr) stopScheduler(&s->scheduler);
    CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "Stopping scenario thread...";
    if (slot->thread != nullptr) {
        slot->thread->join();
        delete slot->thread;
        slot->thread = nullptr;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "Stopping scenario scheduler...";
    if (joinORVAThread(s->schedulerThread) == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kScenarioExecutionSource)
            << "Stop Scenario: Error in stopping the SCHEDULER of scenario with ID " << static_cast<uint32_t>(reference);
    } else {
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "Scenario stopped";
    }
    closeORVAThread(s->schedulerThread);
    s->schedulerThread = nullptr;
}

}  // namespace

void handleScenarioExecutionCommand(ScenarioEngine* engine) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kScenarioExecutionSource);
        return;
    }
    switch (engine->message.code) {
    case CMD_START_SCENARIO: startScenarioCommand(engine); break;
    case CMD_PAUSE_SCENARIO:
        CSLOG(com_kelmo::CSLOG_INFO, kScenarioExecutionSource) << "Pause/resume a scenario...";
        pauseScenario(engine, payloadWord(engine, 0), payloadWord(engine, 1), true);
        break;
    case CMD_JUMP_SCENARIO: jumpScenarioCommand(engine); break;
    case CMD_STOP_SCENARIO: stopScenarioCommand(engine); break;
    default: break;
    }
}
