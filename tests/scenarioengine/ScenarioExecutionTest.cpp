// Execution of scenarios: the rounds of the execution loop driven one at a time on a clock that
// moves only when the loop sleeps, conditions and transitions, the execution commands, and a
// scenario run on its own threads (execution, state events, scheduler) against a patient whose
// time the test advances.
#include "LogCapture.h"
#include "ScenarioEngineSupport.h"
#include "ScenarioTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace scenario_execution_test {

using scetest::Command;
using scetest::FakeClock;
using scetest::FormBuilder;
using scetest::RecordingGateway;
using scetest::Reply;

namespace {

constexpr int32_t kCsid = 1 << 16;
constexpr int32_t kPatient = 7;

struct EngineDeleter {
    void operator()(ScenarioEngine* e) const {
        if (e != nullptr) e->running = 0;
        freeScenarioEngine(e);
    }
};
using EnginePtr = std::unique_ptr<ScenarioEngine, EngineDeleter>;

// Start: ASSIGN score = 5, then score > 3 leads to Work. Work: CALL Check, then STATE_TIME >= 2
// leads to Check. Check: INCREMENT visits, no transitions.
FormBuilder threeStates() {
    FormBuilder f;
    f.scenario(3);
    f.state("Start", 1, 1);
    f.tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_ASSIGN).custom("score").value(5.0f);
    f.transition(COMPARE_GREATER, SCENARIO_NATURE_CUSTOM, "score", 3.0f, "Work", "");
    f.state("Work", 1, 1);
    f.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_CALL, "Check");
    f.transition(COMPARE_GREATER_EQUAL, SCENARIO_NATURE_CUSTOM, "STATE_TIME", 2.0f, "Check", "");
    f.state("Check", 1, 0);
    f.tag(SCENARIO_KIND_STATEMENT).increment("visits");
    return f;
}

// S0 .. S<calls>: each state but the last CALLs the next one.
FormBuilder callChain(int calls) {
    FormBuilder f;
    f.scenario(static_cast<uint32_t>(calls + 1));
    for (int i = 0; i <= calls; ++i) {
        const bool last = i == calls;
        f.state("S" + std::to_string(i), last ? 0 : 1, 0);
        if (!last) f.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_CALL, "S" + std::to_string(i + 1));
    }
    return f;
}

// Names as written in the form: padded with blanks to a multiple of four.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

struct StateChange {
    int32_t fromId;
    int32_t toId;
    std::string from;
    std::string to;
    float stateTime;
};

StateChange stateChangeOf(const Reply& r) {
    StateChange c{};
    c.fromId = r.payload(1);
    c.toId = r.payload(2);
    const int32_t bits = r.payload(4);
    std::memcpy(&c.stateTime, &bits, sizeof c.stateTime);
    size_t at = 40 + 20;
    const int32_t fromLength = r.word(at);
    c.from.assign(reinterpret_cast<const char*>(&r.bytes.at(at + 4)), static_cast<size_t>(fromLength));
    at += 4 + static_cast<size_t>(fromLength);
    const int32_t toLength = r.word(at);
    c.to.assign(reinterpret_cast<const char*>(&r.bytes.at(at + 4)), static_cast<size_t>(toLength));
    return c;
}

class ExecutionTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.reset(allocScenarioEngine());
        ASSERT_NE(engine, nullptr);
        const ScenarioPatientGateway g = gateway.gateway();
        ASSERT_EQ(setupScenarioEngine(engine.get(), kCsid, &g), 0);
        engine->timing = clock.timing();
    }
    // Loads a form for the patient; the new scenario, or null.
    Scenario* load(const FormBuilder& form, int32_t patient = kPatient) {
        const std::vector<uint8_t> command = Command(SCE_CLASS_EDIT, CMD_LOAD_SCENARIO)
                                                 .word(77)
                                                 .word(static_cast<uint32_t>(patient))
                                                 .raw(form.bytes())
                                                 .build();
        if (scetest::handleNow(engine.get(), command) != 0) return nullptr;
        const std::vector<Reply> r = collect();
        if (r.empty() || r.back().code() != SCE_EVENT_LOAD || r.back().payload(2) != 1) return nullptr;
        return engine->slots[engine->slotCount - 1].scenario;
    }
    int command(uint16_t code, int32_t w0, int32_t w1 = 0) {
        return scetest::handleNow(engine.get(), Command(SCE_CLASS_EXECUTION, code).word(static_cast<uint32_t>(w0))
                                                    .word(static_cast<uint32_t>(w1))
                                                    .build());
    }
    // Takes the queued replies into `seen` and returns them.
    std::vector<Reply> collect() {
        std::vector<Reply> r = scetest::takeReplies(engine.get());
        seen.insert(seen.end(), r.begin(), r.end());
        return r;
    }
    std::vector<Reply> events(int code) {
        std::vector<Reply> out;
        for (const Reply& r : seen) {
            if (r.messageClass() == SCE_CLASS_EVENT && r.code() == code) out.push_back(r);
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> moves() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Reply& r : events(SCE_EVENT_STATE_CHANGE)) {
            const StateChange c = stateChangeOf(r);
            out.emplace_back(trimmed(c.from), trimmed(c.to));
        }
        return out;
    }
    std::vector<std::pair<std::string, float>> customValues() {
        std::vector<std::pair<std::string, float>> out;
        for (const Reply& r : events(SCE_EVENT_CUSTOM_VARIABLE)) {
            const int32_t bits = r.payload(2);
            float v;
            std::memcpy(&v, &bits, sizeof v);
            out.emplace_back(std::string(reinterpret_cast<const char*>(&r.bytes.at(52))), v);
        }
        return out;
    }
    int32_t status(Scenario* s) {
        lockORVARecursiveMutex(&s->mFlagExecuteMutex);
        const int32_t code = scenarioStatusCode(s);
        unlockORVARecursiveMutex(&s->mFlagExecuteMutex);
        return code;
    }
    float custom(Scenario* s, const char* name) {
        for (int32_t i = 0; i < s->customCount; ++i) {
            if (scetest::field(s->customVariables[i].name, SCENARIO_VARIABLE_SIZE) == name) {
                return s->customVariables[i].value;
            }
        }
        ADD_FAILURE() << "no custom variable " << name;
        return -1.0f;
    }

    RecordingGateway gateway;
    FakeClock clock;
    EnginePtr engine;
    std::vector<Reply> seen;
};

using Moves = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The rounds of the loop, one at a time: a transition GOTO, a CALL and its return (announced in
// the next round), a STATE_TIME transition, and idle once the last state is done with an empty
// call stack. Each state lasts at least half a second of the loop's clock.
TEST_F(ExecutionTest, RoundsMoveThroughCallAndGotoInOrder) {
    Scenario* s = load(threeStates());
    ASSERT_NE(s, nullptr);
    ScenarioExecutionRun run{};
    ASSERT_EQ(beginScenarioExecution(&run, engine.get(), s), 0);
    ASSERT_EQ(startScenarioExecution(s), 1);
    seen.clear();

    const int64_t before = clock.now.load();
    ASSERT_EQ(stepScenarioExecution(&run), 1);  // Start: score = 5, then score > 3
    EXPECT_EQ(run.result, SCENARIO_STATE_GOTO);
    EXPECT_GE(clock.now.load() - before, 500000);
    ASSERT_EQ(stepScenarioExecution(&run), 1);  // Work: CALL Check
    EXPECT_EQ(run.result, SCENARIO_STATE_CALL);
    EXPECT_EQ(s->callDepth, 1);
    EXPECT_EQ(s->callStack[0], 1);
    ASSERT_EQ(stepScenarioExecution(&run), 1);  // Check: done, back to Work
    EXPECT_EQ(run.result, SCENARIO_STATE_DONE);
    EXPECT_EQ(s->currentState, 1);
    EXPECT_EQ(s->callDepth, 0);
    collect();
    EXPECT_EQ(moves(), (Moves{{"Start", "Work"}, {"Work", "Check"}}));

    s->stateTime = 2500.0f;  // rounds to 3 s
    ASSERT_EQ(stepScenarioExecution(&run), 1);  // the return is announced; STATE_TIME >= 2
    EXPECT_EQ(run.result, SCENARIO_STATE_GOTO);
    ASSERT_EQ(stepScenarioExecution(&run), 1);  // Check again: its flags were cleared on return
    EXPECT_EQ(s->idle, 1);
    ASSERT_EQ(stepScenarioExecution(&run), 1);  // idle: nothing runs
    collect();
    EXPECT_EQ(moves(), (Moves{{"Start", "Work"}, {"Work", "Check"}, {"Check", "Work"}, {"Work", "Check"}}));
    const std::vector<Reply> changes = events(SCE_EVENT_STATE_CHANGE);
    EXPECT_EQ(stateChangeOf(changes[3]).stateTime, 2500.0f);  // the state time of the state left
    EXPECT_EQ(stateChangeOf(changes[0]).fromId, static_cast<int32_t>(makeScenarioRef(SCENARIO_KIND_STATE, 1, 0, 0)));
    EXPECT_EQ(stateChangeOf(changes[0]).toId, static_cast<int32_t>(makeScenarioRef(SCENARIO_KIND_STATE, 2, 0, 0)));
    EXPECT_EQ(customValues(), (std::vector<std::pair<std::string, float>>{{"score", 5.0f}, {"visits", 1.0f}, {"visits", 2.0f}}));
    EXPECT_EQ(status(s), SCENARIO_STATUS_RUNNING);  // idle still reports running

    lockORVARecursiveMutex(&s->mFlagExecuteMutex);
    s->started = 0;
    unlockORVARecursiveMutex(&s->mFlagExecuteMutex);
    EXPECT_EQ(stepScenarioExecution(&run), 0);
}

// 200 nested CALLs unwind back to the first state; the 201st halts the scenario with an ERROR
// instead of writing past the call stack.
TEST_F(ExecutionTest, CallDepthIsBoundedAt200) {
    struct Case {
        int calls;
        bool halts;
    };
    for (const Case c : {Case{200, false}, Case{201, true}}) {
        SCOPED_TRACE(c.calls);
        Scenario* s = load(callChain(c.calls));
        ASSERT_NE(s, nullptr);
        ScenarioExecutionRun run{};
        ASSERT_EQ(beginScenarioExecution(&run, engine.get(), s), 0);
        ASSERT_EQ(startScenarioExecution(s), 1);
        int rounds = 0;
        while (rounds < 1000 && s->idle == 0 && stepScenarioExecution(&run) == 1) ++rounds;
        collect();
        if (c.halts) {
            EXPECT_EQ(run.halted, 1);
            EXPECT_EQ(s->started, 0);
            EXPECT_EQ(s->callDepth, SCENARIO_CALL_DEPTH_MAX);
            EXPECT_EQ(s->currentState, 200);  // the state whose CALL was refused
        } else {
            EXPECT_EQ(run.halted, 0);
            EXPECT_EQ(s->idle, 1);
            EXPECT_EQ(s->callDepth, 0);
            EXPECT_EQ(s->currentState, 0);
            EXPECT_EQ(events(SCE_EVENT_STATE_CHANGE).size(), 400u);  // 200 calls, 200 returns
        }
        seen.clear();
        closeScenario(engine.get(), s->reference, false);
        compactScenarioSlots(engine.get());
    }
}

TEST_F(ExecutionTest, GotoOrCallOfAMissingStateHalts) {
    for (const int32_t op : {OPERATOR_GOTO, OPERATOR_CALL}) {
        SCOPED_TRACE(op);
        FormBuilder f;
        f.scenario(1);
        f.state("Only", 1, 0);
        f.tag(SCENARIO_KIND_STATEMENT).go(op, "Nowhere");
        Scenario* s = load(f);
        ASSERT_NE(s, nullptr);
        ScenarioExecutionRun run{};
        ASSERT_EQ(beginScenarioExecution(&run, engine.get(), s), 0);
        ASSERT_EQ(startScenarioExecution(s), 1);
        EXPECT_EQ(stepScenarioExecution(&run), 0);
        EXPECT_EQ(run.halted, 1);
        EXPECT_EQ(s->started, 0);
        EXPECT_EQ(s->currentState, 0);
        // The halt is announced: the scenario's Stop with the cause 3.
        collect();
        const std::vector<Reply> stops = events(SCE_EVENT_STOP);
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].payload(0), s->reference);
        EXPECT_EQ(stops[0].payload(1), SCE_STOP_HALTED);
        seen.clear();
        closeScenario(engine.get(), s->reference, false);
        compactScenarioSlots(engine.get());
    }
}

// Comparison codes, special values and failures of a condition.
TEST_F(ExecutionTest, ConditionsCompareByTheirCodes) {
    FormBuilder f;
    f.scenario(1);
    f.state("A", 0, 3);
    f.transition(COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "STATE_TIME", 10.0f, "A", "");
    f.transition(COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "x", 10.0f, "A", "");
    f.transition(COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "CTG_FHR", 100.0f, "A", "");
    Scenario* s = load(f);
    ASSERT_NE(s, nullptr);
    for (const char* n : {"FETAL_STATION", "HR"}) ASSERT_GE(subscribeScenarioVariable(engine.get(), n, kPatient), 0);

    struct Case {
        int32_t compare;
        int32_t nature;
        const char* variable;
        float constant;
        const char* patientVariable;  // set to `value` first, when given
        float value;
        float stateTimeMs;
        int expected;
    };
    const std::vector<Case> cases = {
        {COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "STATE_TIME", 10.0f, nullptr, 0, 9499.0f, 0},
        {COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "STATE_TIME", 10.0f, nullptr, 0, 9500.0f, 1},
        {COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "STATE_TIME", 10.0f, nullptr, 0, 11499.0f, 1},
        {COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "STATE_TIME", 10.0f, nullptr, 0, 11500.0f, 0},
        {COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "x", 0.0f, nullptr, 0, 0, 1},
        {COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "x", 1.0f, nullptr, 0, 0, 0},  // no c + 1 window
        {COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "CTG_FHR", 100.0f, "CTG_FHR", 255.0f, 0, 0},
        {COMPARE_GREATER_EQUAL, SCENARIO_NATURE_PATIENT, "CTG_FHR", 100.0f, "CTG_FHR", 255.0f, 0, 0},
        {COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "CTG_FHR", 100.0f, "CTG_FHR", 140.0f, 0, 1},
        {COMPARE_LESS, SCENARIO_NATURE_PATIENT, "FETAL_STATION", 0.0f, "FETAL_STATION", -99999.0f, 0, 0},
        {COMPARE_LESS_EQUAL, SCENARIO_NATURE_PATIENT, "FETAL_STATION", 0.0f, "FETAL_STATION", -99999.0f, 0, 0},
        {COMPARE_LESS, SCENARIO_NATURE_PATIENT, "FETAL_STATION", 0.0f, "FETAL_STATION", -2.0f, 0, 1},
        {COMPARE_LESS, SCENARIO_NATURE_PATIENT, "HR", 0.0f, "HR", -99999.0f, 0, 1},  // only the labour variables
        {COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "HR", 255.0f, "HR", 256.0f, 0, 1},
        {COMPARE_GREATER_EQUAL, SCENARIO_NATURE_PATIENT, "HR", 80.0f, "HR", 80.0f, 0, 1},
        {COMPARE_LESS_EQUAL, SCENARIO_NATURE_PATIENT, "HR", 79.0f, "HR", 80.0f, 0, 0},
        {COMPARE_NOT_EQUAL, SCENARIO_NATURE_PATIENT, "HR", 79.0f, "HR", 80.0f, 0, 1},
        {COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "UNBOUND", -1.0f, nullptr, 0, 0, 1},  // failed read: 0.0
        {COMPARE_CONSTANT_TRUE, 0, "", 0.0f, nullptr, 0, 0, 0},
        {COMPARE_CONSTANT_TRUE, 0, "", 2.0f, nullptr, 0, 0, 1},
        {COMPARE_NO_VARIABLE, 0, "", 0.0f, nullptr, 0, 0, 1},
        {COMPARE_NO_VARIABLE, 0, "HR", 0.0f, nullptr, 0, 0, 0},
        {COMPARE_ALWAYS, 0, "", 0.0f, nullptr, 0, 0, 1},
        {COMPARE_ALWAYS_2, 0, "", 0.0f, nullptr, 0, 0, 1},
        {COMPARE_EQUAL - 1, SCENARIO_NATURE_PATIENT, "HR", 0.0f, nullptr, 0, 0, -1},
        {COMPARE_ALWAYS_2 + 1, 0, "", 0.0f, nullptr, 0, 0, -1},
        {COMPARE_GREATER, SCENARIO_NATURE_CUSTOM, "missing", 0.0f, nullptr, 0, 0, -1},
        {COMPARE_GREATER, SCENARIO_NATURE_NONE, "HR", 0.0f, nullptr, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " " + std::to_string(c.compare - COMPARE_EQUAL + 1) + " " +
                     std::to_string(c.value) + " " + std::to_string(c.stateTimeMs));
        if (c.patientVariable != nullptr) gateway.setValue(c.patientVariable, c.value);
        s->stateTime = c.stateTimeMs;
        ScenarioCondition condition{};
        std::memcpy(condition.variable, c.variable, std::strlen(c.variable));
        condition.nature = c.nature;
        condition.compare = c.compare;
        condition.constant = c.constant;
        EXPECT_EQ(evaluateScenarioCondition(engine.get(), s, &condition, kPatient), c.expected);
    }

    // A transition: the TRUE target when the condition holds, else the ELSE target or nothing.
    ScenarioTransition t{};
    t.condition.compare = COMPARE_CONSTANT_TRUE;
    std::strcpy(t.trueTarget, "Yes");
    char target[SCENARIO_NAME_SIZE] = {};
    t.condition.constant = 1.0f;
    EXPECT_EQ(evaluateScenarioTransition(engine.get(), s, &t, target, kPatient), SCENARIO_STATE_GOTO);
    EXPECT_STREQ(target, "Yes");
    t.condition.constant = 0.0f;
    EXPECT_EQ(evaluateScenarioTransition(engine.get(), s, &t, target, kPatient), 0);
    std::strcpy(t.elseTarget, "No");
    EXPECT_EQ(evaluateScenarioTransition(engine.get(), s, &t, target, kPatient), SCENARIO_STATE_GOTO);
    EXPECT_STREQ(target, "No");
    t.condition.compare = 0;
    EXPECT_EQ(evaluateScenarioTransition(engine.get(), s, &t, target, kPatient), -1);
}

// A state's events run once per entry; a medical-condition event is applied on every execution
// while its children run once, with the medical flag; a hold stops the state after the
// statement that saw it, but a GOTO that saw the hold is still carried out.
TEST_F(ExecutionTest, EventsRunOncePerEntryAndAHoldStopsTheState) {
    FormBuilder f;
    f.scenario(2);
    f.state("A", 3, 0);
    f.tag(SCENARIO_KIND_MEDICAL).text("Apnoea").valueInt(42).word(1);
    f.tag(SCENARIO_KIND_STATEMENT).set("RR", 0.0f, SCENARIO_MODE_OVERRIDE);
    f.tag(SCENARIO_KIND_STATEMENT).set("HR", 80.0f);
    f.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_GOTO, "B");
    f.state("B", 0, 0);
    Scenario* s = load(f);
    ASSERT_NE(s, nullptr);
    seen.clear();
    char target[SCENARIO_NAME_SIZE] = {};

    s->hold = 1;
    EXPECT_EQ(executeScenarioState(engine.get(), s, target), SCENARIO_STATE_HOLD);  // after the child
    EXPECT_EQ(executeScenarioState(engine.get(), s, target), SCENARIO_STATE_HOLD);  // after SET HR
    EXPECT_EQ(executeScenarioState(engine.get(), s, target), SCENARIO_STATE_GOTO);  // held, but the GOTO counts
    EXPECT_STREQ(target, "B   ");
    s->hold = 0;
    EXPECT_EQ(executeScenarioState(engine.get(), s, target), SCENARIO_STATE_DONE);  // nothing left but the condition
    collect();
    ASSERT_EQ(gateway.calls.size(), 2u);
    for (const scetest::GatewayCall& c : gateway.calls) {
        SCOPED_TRACE(c.call + " " + c.name + " " + std::to_string(c.value) + " " + std::to_string(c.flag));
    }
    EXPECT_EQ(gateway.calls[0], (scetest::GatewayCall{"OVERRIDE", "RR", 0.0f, 0, 2, 0, 0}));
    EXPECT_EQ(gateway.calls[1], (scetest::GatewayCall{"OVERRIDE", "HR", 80.0f, 0, 0, 0, 0}));
    const std::vector<Reply> applied = events(SCE_EVENT_APPLY_MEDICALCOND);
    ASSERT_EQ(applied.size(), 4u);
    EXPECT_EQ(applied[3].word(48), 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&applied[3].bytes.at(52)), 8), "Apnoea  ");
    EXPECT_GE(clock.now.load(), 1000000 + 4 * 500000);  // each execution lasted half a second
}

// Between evaluations the thread waits for new patient data at most a second; a signal that
// came before the wait is taken at once instead of being lost, and a hold ends the state.
TEST_F(ExecutionTest, TransitionsAreEvaluatedAgainOnNewDataAndEndOnAHold) {
    FormBuilder f;
    f.scenario(1);
    f.state("Wait", 0, 1);
    f.transition(COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "HR", 100.0f, "Wait", "");
    Scenario* s = load(f);
    ASSERT_NE(s, nullptr);
    gateway.setValue("HR", 80.0f);

    // The wait of this clock: counts, lets a second pass, and puts the scenario on hold after
    // the `holdAfter`th wait.
    struct ScriptedWait {
        FakeClock* clock;
        int waits = 0;
        int holdAfter = 1;
        static int wait(void* c, Scenario* scenario, int64_t deadline) {
            auto* self = static_cast<ScriptedWait*>(c);
            self->clock->now = deadline;
            if (++self->waits >= self->holdAfter) scenario->hold = 1;
            return ORVA_WAIT_TIMEOUT;
        }
        static int64_t now(void* c) { return static_cast<ScriptedWait*>(c)->clock->now.load(); }
        static void sleep(void* c, int32_t us) { static_cast<ScriptedWait*>(c)->clock->now += us; }
    };
    ScriptedWait scripted{&clock};
    engine->timing = ScenarioExecutionTiming{&scripted, ScriptedWait::now, ScriptedWait::sleep, ScriptedWait::wait};
    char target[SCENARIO_NAME_SIZE] = {};

    s->hold = 0;  // as started
    s->pendingSignals = 1;  // data arrived while the transitions were evaluated
    const int64_t before = clock.now.load();
    EXPECT_EQ(executeScenarioState(engine.get(), s, target), SCENARIO_STATE_HOLD);
    EXPECT_EQ(scripted.waits, 1);  // the signal was taken without waiting
    EXPECT_EQ(s->pendingSignals, 0);
    EXPECT_EQ(clock.now.load() - before, 500000 + 1000000);  // half a second, then one wait

    s->hold = 0;
    scripted.waits = 0;
    scripted.holdAfter = 3;
    EXPECT_EQ(executeScenarioState(engine.get(), s, target), SCENARIO_STATE_HOLD);
    EXPECT_EQ(scripted.waits, 3);
    s->hold = 0;
    gateway.setValue("HR", 120.0f);  // now the transition holds at its first evaluation
    EXPECT_EQ(executeScenarioState(engine.get(), s, target), SCENARIO_STATE_GOTO);
    EXPECT_EQ(scripted.waits, 3);
}

// Pause sends its event only when the scheduler changes, a value other than 0 and 1 answers 0;
// a patient reset pauses the patient's started scenarios without events; jump waits for the
// execution to acknowledge the hold.
TEST_F(ExecutionTest, PauseJumpAndCommandsForScenariosThatDoNotRun) {
    Scenario* started = load(threeStates());
    Scenario* opened = load(threeStates());
    ASSERT_NE(started, nullptr);
    ASSERT_NE(opened, nullptr);
    const int32_t ref = started->reference;

    // Nothing runs yet: start of an unknown reference, pause, jump and stop refused.
    seen.clear();
    command(CMD_START_SCENARIO, 0x7654321);
    command(CMD_PAUSE_SCENARIO, ref, 1);
    command(CMD_JUMP_SCENARIO, ref, 0x08010000);
    command(CMD_STOP_SCENARIO, ref);
    EXPECT_EQ(pauseScenario(engine.get(), -1, 1, true), -1);
    EXPECT_EQ(pauseScenario(nullptr, ref, 1, true), -1);
    collect();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].code(), SCE_EVENT_START);
    EXPECT_EQ(seen[0].payload(1), 0);
    EXPECT_EQ(seen[1].code(), SCE_EVENT_PAUSE);
    EXPECT_EQ(seen[1].payload(1), 1);
    EXPECT_EQ(seen[1].payload(2), 0);
    // The jump not carried out is answered by the State event naming no state.
    EXPECT_EQ(seen[2].code(), SCE_EVENT_STATE);
    EXPECT_EQ(seen[2].payload(0), ref);
    EXPECT_EQ(seen[2].payload(1), SCE_NONE);
    EXPECT_EQ(seen[3].code(), SCE_EVENT_STOP);
    EXPECT_EQ(seen[3].payload(1), 0);

    // A started scenario whose execution thread stands still (a thread record that ran
    // nothing): the flags are all there is, and this test is their only user.
    engine->slots[0].thread = new std::thread();
    ASSERT_EQ(startScenarioExecution(started), 1);
    seen.clear();
    ASSERT_EQ(command(CMD_START_SCENARIO, ref), 0);  // already started: 1
    collect();
    ASSERT_EQ(events(SCE_EVENT_START).size(), 1u);
    EXPECT_EQ(events(SCE_EVENT_START)[0].payload(1), 1);

    struct PauseCase {
        int32_t value;
        size_t events;   // Pause events sent
        int32_t result;  // of the last one
        int32_t status;
    };
    for (const PauseCase c : {PauseCase{1, 1, 1, SCENARIO_STATUS_PAUSED}, PauseCase{1, 0, 0, SCENARIO_STATUS_PAUSED},
                              PauseCase{0, 1, 1, SCENARIO_STATUS_RUNNING}, PauseCase{0, 0, 0, SCENARIO_STATUS_RUNNING},
                              PauseCase{2, 1, 0, SCENARIO_STATUS_RUNNING}}) {
        SCOPED_TRACE(c.value);
        seen.clear();
        command(CMD_PAUSE_SCENARIO, ref, c.value);
        collect();
        ASSERT_EQ(events(SCE_EVENT_PAUSE).size(), c.events);
        if (c.events > 0) {
            EXPECT_EQ(seen[0].payload(0), ref);
            EXPECT_EQ(seen[0].payload(1), c.value);
            EXPECT_EQ(seen[0].payload(2), c.result);
        }
        EXPECT_EQ(status(started), c.status);
    }

    // Jump without an acknowledging thread: five looks half a second apart, then it gives up
    // and the scenario stays on hold.
    const int64_t slept = clock.slept.load();
    EXPECT_EQ(jumpScenarioState(engine.get(), started, 0x08020000), -1);
    EXPECT_EQ(clock.slept.load() - slept, 5 * 500000);
    EXPECT_EQ(started->hold, 1);
    // Acknowledged (paused): to Work, with its flags and the state time cleared; an id no state
    // has is refused at once (0) and touches nothing: no hold, no flag, no clock.
    started->ScenarioHasPaused = 1;
    started->hold = 0;
    started->stateTime = 700.0f;
    started->callStack[0] = 2;
    started->callDepth = 1;
    started->states[1].eventExecuted[0] = 1;
    EXPECT_EQ(jumpScenarioState(engine.get(), started, 0x08020000), 1);
    EXPECT_EQ(started->currentState, 1);
    EXPECT_EQ(started->callDepth, 0);
    EXPECT_EQ(started->callStack[0], -1);
    EXPECT_EQ(started->states[1].eventExecuted[0], 0);
    EXPECT_EQ(started->stateTime, 0.0f);
    EXPECT_EQ(started->hold, 0);
    EXPECT_EQ(started->ScenarioHasPaused, 0);
    started->states[1].eventExecuted[0] = 1;
    started->stateTime = 300.0f;
    const int64_t before = clock.slept.load();
    EXPECT_EQ(jumpScenarioState(engine.get(), started, 0x08090000), 0);
    EXPECT_EQ(clock.slept.load(), before);  // no wait for an acknowledgement
    EXPECT_EQ(started->currentState, 1);
    EXPECT_EQ(started->states[1].eventExecuted[0], 1);
    EXPECT_EQ(started->stateTime, 300.0f);
    EXPECT_EQ(started->hold, 0);
    EXPECT_EQ(started->ScenarioHasPaused, 0);

    // A reset of the patient pauses the started scenario only, without Pause events.
    seen.clear();
    ASSERT_EQ(scetest::handleNow(engine.get(), Command(SCE_CLASS_INFO, CMD_SCE_RESET_PATIENT).word(kPatient).build()), 0);
    collect();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(started->hold, 1);
    EXPECT_EQ(started->ScenarioHasPaused, 1);
    EXPECT_EQ(opened->hold, 1);  // as loaded
    EXPECT_EQ(opened->ScenarioHasPaused, 0);
    EXPECT_EQ(status(opened), SCENARIO_STATUS_OPENED);
}

// A jump of a scenario whose patient is stopping is refused with that cause and answered at once
// by the State event naming no state: the stop ends the patient's scenarios, so a jump answered
// as done would name a state that never acts on the patient. The patient is looked at before the
// jump and once it is taken (a stop that began during its wait for the hold), and a jump of a
// living patient's scenario is carried out and announced by the State event naming its target.
TEST_F(ExecutionTest, AJumpIsAnnouncedBeforeItsReplyOrRefusedWhileThePatientStops) {
    Scenario* started = load(threeStates());
    ASSERT_NE(started, nullptr);
    const int32_t ref = started->reference;
    engine->slots[0].thread = new std::thread();  // an execution thread that stands still
    ASSERT_EQ(startScenarioExecution(started), 1);
    constexpr int32_t kWork = 0x08020000, kCheck = 0x08030000;
    // The jump's wait for the hold: the clock's sleep is where a stop can begin meanwhile.
    struct JumpWait {
        RecordingGateway* gateway;
        Scenario* scenario;
        std::string stopsDuringWait;
    } wait{&gateway, started, ""};
    ScenarioExecutionTiming timing = clock.timing();
    timing.context = &wait;
    timing.sleepUs = [](void* c, int32_t) {
        auto* w = static_cast<JumpWait*>(c);
        if (!w->stopsDuringWait.empty()) w->gateway->stopping = w->stopsDuringWait;
        w->scenario->ScenarioHasPaused = 1;  // the execution thread takes the hold
    };
    engine->timing = timing;
    int32_t requester = 0x00C10000;
    auto jump = [&](int32_t state) {
        seen.clear();
        EXPECT_EQ(scetest::handleNow(engine.get(), Command(SCE_CLASS_EXECUTION, CMD_JUMP_SCENARIO)
                                                       .from(0x000C0000, static_cast<uint32_t>(++requester), 0)
                                                       .word(static_cast<uint32_t>(ref))
                                                       .word(static_cast<uint32_t>(state))
                                                       .build()),
                  0);
        collect();
        const std::vector<Reply> answers = events(SCE_EVENT_STATE);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? -1 : answers[0].payload(1);
    };
    struct Case {
        const char* what;
        std::string stoppingBefore;
        std::string stoppingDuringWait;
    };
    const std::string stopping = "the patient is stopping";
    for (const Case& c : {Case{"stopping before the jump", stopping, ""}, Case{"stopping during its wait", "", stopping},
                          Case{"stopped", "the patient is stopped: the core service no longer has it", ""}}) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        gateway.stopping = c.stoppingBefore;
        wait.stopsDuringWait = c.stoppingDuringWait;
        started->ScenarioHasPaused = 0;
        const int32_t before = started->currentState;
        EXPECT_EQ(jump(before == 1 ? kCheck : kWork), SCE_NONE);
        const std::string cause = c.stoppingBefore.empty() ? c.stoppingDuringWait : c.stoppingBefore;
        EXPECT_TRUE(log.contains("Cannot Jump State in Scenario with ID " + std::to_string(ref) +
                                 ": its patient is stopping or stopped"))
            << (log.lines().empty() ? std::string() : log.lines().back());
        EXPECT_TRUE(log.contains(cause)) << (log.lines().empty() ? std::string() : log.lines().back());
        // Refused before the jump: nothing was touched.
        if (c.stoppingDuringWait.empty()) {
            EXPECT_EQ(started->currentState, before);
        }
    }
    // The patient lives: the jump is carried out and its State event names the target.
    gateway.stopping.clear();
    wait.stopsDuringWait.clear();
    started->ScenarioHasPaused = 0;
    EXPECT_EQ(jump(kCheck), kCheck);
    EXPECT_EQ(started->currentState, 2);
    started->ScenarioHasPaused = 0;
    EXPECT_EQ(jump(kWork), kWork);
    EXPECT_EQ(started->currentState, 1);
}

// A pause or resume of a scenario that does not run is refused in the words of what was asked;
// a reset of a patient with no scenario (the core service says every reset) is no refusal.
TEST_F(ExecutionTest, RefusalsOfScenariosThatDoNotRunSayWhatWasAsked) {
    LogCapture log;
    struct Case {
        int32_t value;
        const char* said;
        const char* notSaid;
    };
    for (const Case c : {Case{1, "Cannot Pause Scenario with ID 4660", "Cannot Resume"},
                         Case{0, "Cannot Resume Scenario with ID 4660", "Cannot Pause"}}) {
        SCOPED_TRACE(c.value);
        log.clear();
        seen.clear();
        // A requester of its own: the refusal limiter is the process's, other tests fill it.
        ASSERT_EQ(scetest::handleNow(engine.get(), Command(SCE_CLASS_EXECUTION, CMD_PAUSE_SCENARIO)
                                                       .from(0x000B0000, 0x00B10000 + static_cast<uint32_t>(c.value), 0)
                                                       .word(0x1234)
                                                       .word(static_cast<uint32_t>(c.value))
                                                       .build()),
                  0);
        collect();
        ASSERT_EQ(events(SCE_EVENT_PAUSE).size(), 1u);
        EXPECT_EQ(events(SCE_EVENT_PAUSE)[0].payload(1), c.value);
        EXPECT_EQ(log.count(c.said), 1);
        EXPECT_FALSE(log.contains(c.notSaid));
    }
    log.clear();
    ASSERT_EQ(scetest::handleNow(engine.get(),
                                 Command(SCE_CLASS_INFO, CMD_SCE_RESET_PATIENT).word(kPatient + 1).word(0).build()),
              0);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// A loaded scenario keeps time like an opened one: the patient's clock is subscribed and the
// scenario has its "SCE Timer".
TEST_F(ExecutionTest, ALoadedScenarioGetsTheClockOfAnOpenedOne) {
    Scenario* s = load(threeStates());
    ASSERT_NE(s, nullptr);
    ASSERT_GE(gateway.subscriptions.size(), 2u);
    EXPECT_EQ(gateway.subscriptions[0], "PATIENT_TIME@7");
    EXPECT_EQ(gateway.subscriptions[1], "PATIENT_SYSTEMTIME@7");
    ASSERT_NE(s->sceTimer, nullptr);
    EXPECT_EQ(std::string(s->sceTimer->name), "SCE Timer");
    EXPECT_EQ(s->sceTimer->period, 504000);
    EXPECT_EQ(s->sceTimer->phase, 10000);
}

// The scenario on its own threads. The test thread plays the main loop: it hands commands to
// the engine and advances the patient's time.
class RunningExecutionTest : public ExecutionTest {
protected:
    void SetUp() override {
        ExecutionTest::SetUp();
        clock.realDivisor = 250;
        engine->timing = clock.timing();
        engine->running = 1;
    }
    void advancePatient(float ms) {
        patientTime += ms;
        gateway.setValue("PATIENT_TIME", patientTime);
        updateScenarioTimes(engine.get());
        onScenarioPatientData(engine.get(), kPatient);
    }
    // Collects replies until the predicate holds (generous bound).
    template <typename F>
    bool until(F f) {
        return scetest::eventually([&] {
            collect();
            return f();
        });
    }
    float patientTime = 10000.0f;
};

TEST_F(RunningExecutionTest, AStartedScenarioRunsPausesJumpsStopsAndRestarts) {
    Scenario* s = load(threeStates());
    ASSERT_NE(s, nullptr);
    const int32_t ref = s->reference;
    gateway.setValue("PATIENT_TIME", patientTime);
    seen.clear();

    ASSERT_EQ(command(CMD_START_SCENARIO, ref), 0);
    ASSERT_TRUE(until([&] { return moves().size() >= 3; })) << moves().size();
    ASSERT_EQ(events(SCE_EVENT_START).size(), 1u);
    EXPECT_EQ(events(SCE_EVENT_START)[0].payload(1), 1);
    EXPECT_EQ(moves(), (Moves{{"Start", "Work"}, {"Work", "Check"}, {"Check", "Work"}}));
    EXPECT_EQ(status(s), SCENARIO_STATUS_RUNNING);

    // Work waits for its state time: three seconds of patient time take it to Check.
    advancePatient(3000.0f);
    ASSERT_TRUE(until([&] { return moves().size() >= 4; }));
    EXPECT_EQ(moves().back(), (std::pair<std::string, std::string>{"Work", "Check"}));
    ASSERT_TRUE(until([&] { return customValues().size() >= 3; }));
    EXPECT_EQ(customValues().back(), (std::pair<std::string, float>{"visits", 2.0f}));

    // State events come with the timer: the scenario's reference, a state id and the clocks.
    ASSERT_TRUE(until([&] { return events(SCE_EVENT_STATE).size() >= 3; }));
    for (const Reply& r : events(SCE_EVENT_STATE)) {
        EXPECT_EQ(r.payload(0), ref);
        EXPECT_EQ(scenarioRefKind(static_cast<uint32_t>(r.payload(1))), SCENARIO_KIND_STATE);
    }

    // Pause, jump back to Start while paused, resume: Start's events run again.
    seen.clear();
    ASSERT_EQ(command(CMD_PAUSE_SCENARIO, ref, 1), 0);
    EXPECT_EQ(status(s), SCENARIO_STATUS_PAUSED);
    ASSERT_EQ(command(CMD_JUMP_SCENARIO, ref, static_cast<int32_t>(makeScenarioRef(SCENARIO_KIND_STATE, 1, 0, 0))), 0);
    ASSERT_TRUE(until([&] { return status(s) == SCENARIO_STATUS_PAUSED; }));  // the thread took up the hold again
    EXPECT_TRUE(moves().empty());
    ASSERT_EQ(command(CMD_PAUSE_SCENARIO, ref, 0), 0);
    ASSERT_TRUE(until([&] { return moves().size() >= 4; }));
    EXPECT_EQ(moves(), (Moves{{"Check", "Start"}, {"Start", "Work"}, {"Work", "Check"}, {"Check", "Work"}}));
    ASSERT_EQ(events(SCE_EVENT_PAUSE).size(), 2u);

    // Stop: the thread completes, the scenario goes back to state 0 with its variables at 0.
    seen.clear();
    const int64_t slept = clock.slept.load();
    ASSERT_EQ(command(CMD_STOP_SCENARIO, ref), 0);
    collect();
    ASSERT_EQ(events(SCE_EVENT_STOP).size(), 1u);
    EXPECT_EQ(events(SCE_EVENT_STOP)[0].payload(1), 1);
    EXPECT_GE(clock.slept.load() - slept, 1000000);  // the stop looks once a second
    EXPECT_EQ(engine->slots[0].thread, nullptr);
    EXPECT_EQ(s->schedulerThread, nullptr);
    EXPECT_EQ(status(s), SCENARIO_STATUS_ENDED);
    EXPECT_EQ(s->currentState, 0);
    EXPECT_EQ(custom(s, "score"), 0.0f);
    EXPECT_EQ(custom(s, "visits"), 0.0f);
    const size_t stateEvents = events(SCE_EVENT_STATE).size();
    EXPECT_GE(stateEvents, 1u);  // the state-event thread's last one
    command(CMD_STOP_SCENARIO, ref);
    collect();
    EXPECT_EQ(events(SCE_EVENT_STOP).back().payload(1), 0);  // no longer running

    // Restart: it runs from Start again and stops cleanly.
    seen.clear();
    ASSERT_EQ(command(CMD_START_SCENARIO, ref), 0);
    ASSERT_TRUE(until([&] { return moves().size() >= 3; }));
    EXPECT_EQ(events(SCE_EVENT_START)[0].payload(1), 1);
    EXPECT_EQ(moves()[0], (std::pair<std::string, std::string>{"Start", "Work"}));
    EXPECT_EQ(status(s), SCENARIO_STATUS_RUNNING);
    ASSERT_EQ(command(CMD_STOP_SCENARIO, ref), 0);
    collect();
    EXPECT_EQ(events(SCE_EVENT_STOP).back().payload(1), 1);
    EXPECT_EQ(status(s), SCENARIO_STATUS_ENDED);

    // Start again and close while running: the close waits for the threads.
    ASSERT_EQ(command(CMD_START_SCENARIO, ref), 0);
    ASSERT_EQ(closeScenario(engine.get(), ref, true), 0);
    EXPECT_EQ(engine->slots[0].closed, 1);
    EXPECT_EQ(engine->slots[0].thread, nullptr);
}

TEST_F(RunningExecutionTest, AMissingGotoTargetEndsTheThreadWithStatus4) {
    FormBuilder f;
    f.scenario(2);
    f.state("First", 2, 0);
    f.tag(SCENARIO_KIND_STATEMENT).set("HR", 90.0f);
    f.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_GOTO, "Gone");
    f.state("Second", 0, 0);
    Scenario* s = load(f);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(command(CMD_START_SCENARIO, s->reference), 0);
    ASSERT_TRUE(until([&] { return status(s) == SCENARIO_STATUS_ENDED; }));
    EXPECT_TRUE(moves().empty());
    // The thread has ended on its own; a stop only collects it.
    seen.clear();
    ASSERT_EQ(command(CMD_STOP_SCENARIO, s->reference), 0);
    collect();
    ASSERT_EQ(events(SCE_EVENT_STOP).size(), 1u);
    EXPECT_EQ(events(SCE_EVENT_STOP)[0].payload(1), 1);
}

TEST_F(RunningExecutionTest, AScenarioWithoutStatesCompletesAtOnce) {
    FormBuilder f;
    f.scenario(0);
    Scenario* s = load(f);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(command(CMD_START_SCENARIO, s->reference), 0);
    ASSERT_TRUE(until([&] { return status(s) == SCENARIO_STATUS_ENDED; }));
    ASSERT_EQ(command(CMD_STOP_SCENARIO, s->reference), 0);
    collect();
    EXPECT_EQ(events(SCE_EVENT_STOP).back().payload(1), 1);
}

namespace {

// A and B set HR and lead to each other at once: the scenario runs statements for as long as it
// is let.
FormBuilder pingPong() {
    FormBuilder f;
    f.scenario(2);
    f.state("A", 1, 1);
    f.tag(SCENARIO_KIND_STATEMENT).set("HR", 90.0f);
    f.transition(COMPARE_ALWAYS, SCENARIO_NATURE_PATIENT, "", 0.0f, "B", "");
    f.state("B", 1, 1);
    f.tag(SCENARIO_KIND_STATEMENT).set("HR", 91.0f);
    f.transition(COMPARE_ALWAYS, SCENARIO_NATURE_PATIENT, "", 0.0f, "A", "");
    return f;
}

size_t callCount(RecordingGateway& g) {
    std::lock_guard<std::mutex> guard(g.lock);
    return g.calls.size();
}

// The calls made on one session, and whether each named the variable its statement sets.
size_t callCount(RecordingGateway& g, int32_t handle, bool* named = nullptr) {
    std::lock_guard<std::mutex> guard(g.lock);
    size_t n = 0;
    for (const scetest::GatewayCall& c : g.calls) {
        if (c.handle != handle) continue;
        ++n;
        if (named != nullptr && c.name != "HR") *named = false;
    }
    return n;
}

}  // namespace

// When the patient ends, its scenario runs no further statement: the execution thread sees it
// before its next statement and ends on its own, without waiting for the main loop's close.
TEST_F(RunningExecutionTest, APatientEndingMidScenarioStopsItsStatementsAtOnce) {
    Scenario* s = load(pingPong());
    ASSERT_NE(s, nullptr);
    gateway.setValue("PATIENT_TIME", patientTime);
    ASSERT_EQ(command(CMD_START_SCENARIO, s->reference), 0);
    ASSERT_TRUE(until([&] { return callCount(gateway) >= 4; })) << callCount(gateway);

    gateway.ended = true;
    const size_t atEnd = callCount(gateway);
    ASSERT_TRUE(until([&] { return status(s) == SCENARIO_STATUS_ENDED; })) << "the scenario still runs";
    // A statement already under way when the patient ended may finish; none starts after.
    EXPECT_LE(callCount(gateway), atEnd + 1);
    const size_t after = callCount(gateway);
    // The main loop's time update closes the ended patient's scenario and its session.
    updateScenarioTimes(engine.get());
    EXPECT_EQ(engine->slots[0].closed, 1);
    EXPECT_EQ(engine->registrationCount, 0);
    EXPECT_EQ(callCount(gateway), after);
}

// One of two patients ends while both run their scenarios: the main loop closes the ended
// patient's scenario and compacts the registration and variable tables while the other patient's
// execution thread goes on reading them (under ThreadSanitizer this is the race to catch). The
// other patient's statements keep reaching its own session with the variable they name.
TEST_F(RunningExecutionTest, APatientEndingWhileAnotherRunsLeavesTheOtherScenarioRunning) {
    constexpr int32_t kOther = kPatient + 1;
    Scenario* ending = load(pingPong());
    ASSERT_NE(ending, nullptr);
    Scenario* staying = load(pingPong(), kOther);
    ASSERT_NE(staying, nullptr);
    ASSERT_EQ(engine->registrationCount, 2);
    const int32_t endingSession = engine->registrations[0].sessionHandle;
    const int32_t stayingSession = engine->registrations[1].sessionHandle;
    ASSERT_NE(endingSession, stayingSession);
    gateway.setValue("PATIENT_TIME", patientTime);
    ASSERT_EQ(command(CMD_START_SCENARIO, ending->reference), 0);
    ASSERT_EQ(command(CMD_START_SCENARIO, staying->reference), 0);
    ASSERT_TRUE(until([&] {
        return callCount(gateway, endingSession) >= 4 && callCount(gateway, stayingSession) >= 4;
    }));

    gateway.endedPatient = kPatient;
    const size_t atEnd = callCount(gateway, endingSession);
    // The main loop's rounds, as they come while the other scenario runs.
    ASSERT_TRUE(until([&] {
        updateScenarioTimes(engine.get());
        return engine->registrationCount == 1;
    }));
    EXPECT_EQ(engine->slots[0].closed, 1);
    EXPECT_EQ(engine->registrations[0].patientRef, kOther);
    EXPECT_LE(callCount(gateway, endingSession), atEnd + 1);

    // The other scenario runs on, its statements still naming HR on its own session.
    const size_t before = callCount(gateway, stayingSession);
    ASSERT_TRUE(until([&] {
        updateScenarioTimes(engine.get());
        return callCount(gateway, stayingSession) >= before + 6;
    })) << callCount(gateway, stayingSession);
    EXPECT_EQ(status(staying), SCENARIO_STATUS_RUNNING);
    bool named = true;
    callCount(gateway, stayingSession, &named);
    EXPECT_TRUE(named);
    ASSERT_EQ(command(CMD_STOP_SCENARIO, staying->reference), 0);
}

// A stop of a scenario that is moving between its states is a normal end: no ERROR about
// irregular requests (that line stays for a missing target, as the test above shows).
TEST_F(RunningExecutionTest, AStopInTheMiddleOfAGotoIsANormalEnd) {
    LogCapture log;
    Scenario* s = load(pingPong());
    ASSERT_NE(s, nullptr);
    gateway.setValue("PATIENT_TIME", patientTime);
    ASSERT_EQ(command(CMD_START_SCENARIO, s->reference), 0);
    ASSERT_TRUE(until([&] { return moves().size() >= 3; }));
    ASSERT_EQ(command(CMD_STOP_SCENARIO, s->reference), 0);
    collect();
    ASSERT_EQ(events(SCE_EVENT_STOP).size(), 1u);
    EXPECT_EQ(events(SCE_EVENT_STOP)[0].payload(1), 1);
    EXPECT_FALSE(log.contains("Scenario halted due to irregular processing requests")) << log.lines().size();
    EXPECT_TRUE(log.contains("System was halted and asked to close before execution was completed."));
}

// The engine opens each patient's data session with its callback: new data of the patient wakes
// the patient's scenarios (their transitions are evaluated at once), and no other patient's.
TEST_F(ExecutionTest, TheDataSessionCallbackWakesThePatientsScenarios) {
    Scenario* s = load(threeStates());
    ASSERT_NE(s, nullptr);
    ASSERT_NE(gateway.listenerCall, nullptr) << "the data session was opened without its callback";
    s->pendingSignals = 0;
    gateway.notifyChange(kPatient + 1);
    EXPECT_EQ(s->pendingSignals, 0);
    gateway.notifyChange(kPatient);
    EXPECT_EQ(s->pendingSignals, 1);
}

// A scenario of 100 states loads in one message, is read back in parts (its object tree does not
// fit one reply) and runs through every state.
TEST_F(RunningExecutionTest, AHundredStateScenarioLoadsReadsBackAndRuns) {
    constexpr int kStates = 100;
    FormBuilder f;
    f.scenario(kStates);
    for (int i = 0; i < kStates; ++i) {
        const bool last = i + 1 == kStates;
        f.state("State number " + std::to_string(i), last ? 0 : 1, 0);
        if (!last) f.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_GOTO, "State number " + std::to_string(i + 1));
    }
    ASSERT_LE(f.size() + 48, size_t(SCENARIO_MESSAGE_CAPACITY));
    Scenario* s = load(f);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->stateCount, kStates);

    // Read back: every part repeats the head words and the whole count; together they hold the
    // states in order.
    seen.clear();
    ASSERT_EQ(scetest::handleNow(engine.get(), Command(SCE_CLASS_EDIT, CMD_GET_SCENARIO)
                                                   .word(1).word(2).word(uint32_t(s->reference)).build()),
              0);
    std::vector<Reply> parts;
    for (const Reply& r : collect())
        if (r.messageClass() == SCE_CLASS_EDIT && r.code() == SCE_REPLY_SCENARIO) parts.push_back(r);
    ASSERT_GE(parts.size(), 2u);
    std::vector<uint32_t> ids;
    for (const Reply& r : parts) {
        EXPECT_LE(r.size(), size_t(SCENARIO_MESSAGE_CAPACITY));
        EXPECT_EQ(r.payload(2), s->reference);
        EXPECT_EQ(r.payload(3), kPatient);
        EXPECT_EQ(r.payload(4), s->reference);
        EXPECT_EQ(r.payload(5), kStates);
        for (size_t at = 40 + 24; at + 148 <= r.size();) {
            ids.push_back(uint32_t(r.word(at + 136)));
            const int32_t events = r.word(at + 140), transitions = r.word(at + 144);
            at += 148 + 4 * size_t(events + transitions);
        }
    }
    ASSERT_EQ(ids.size(), size_t(kStates));
    for (int i = 0; i < kStates; ++i) EXPECT_EQ(ids[size_t(i)], s->states[i].id) << i;

    gateway.setValue("PATIENT_TIME", patientTime);
    ASSERT_EQ(command(CMD_START_SCENARIO, s->reference), 0);
    ASSERT_TRUE(until([&] { return moves().size() >= size_t(kStates - 1); })) << moves().size();
    EXPECT_EQ(moves().back().second, "State number " + std::to_string(kStates - 1));
    ASSERT_EQ(command(CMD_STOP_SCENARIO, s->reference), 0);
}

}  // namespace scenario_execution_test
