// Statements over a recording gateway: which gateway call each SET, ONSET and drug statement
// makes, with which value, duration and flag; the variable table; custom-variable operators.
#include "ScenarioEngineSupport.h"
#include "ScenarioTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace scenario_statements_test {

using scetest::GatewayCall;
using scetest::RecordingGateway;

namespace {

// Shows up as the "@7" suffix in the recorded subscriptions and publications.
constexpr int32_t kPatient = 7;

// Lets unique_ptr release the engine with its own free function; the deleter is not called for a
// null pointer.
struct EngineDeleter {
    void operator()(ScenarioEngine* e) const { freeScenarioEngine(e); }
};
using EnginePtr = std::unique_ptr<ScenarioEngine, EngineDeleter>;

// Gives each test a new engine with one registered patient and a gateway that records calls
// instead of reaching a simulator. Tests bind the variables they need, then run statements and
// compare the recorded calls.
class StatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.reset(allocScenarioEngine());
        ASSERT_NE(engine, nullptr);
        const ScenarioPatientGateway g = gateway.gateway();
        // The gateway has to be set up before a patient is added, and the patient must be
        // registered before any variable is bound for it.
        ASSERT_EQ(setupScenarioEngine(engine.get(), 1 << 16, &g), 0);
        ASSERT_EQ(addScenarioPatient(engine.get(), kPatient), 1);
    }
    // A statement on a variable without a binding returns -1, so this comes first. Both calls may
    // return 0 for a variable that is already bound, hence the check for at least 0.
    void bind(const std::string& name) {
        ASSERT_GE(subscribeScenarioVariable(engine.get(), name.c_str(), kPatient), 0);
        ASSERT_GE(publishScenarioVariable(engine.get(), name.c_str(), kPatient), 0);
    }
    ScenarioOperator statement(int32_t op, const std::string& name, int32_t mode, float value, float duration = 0) {
        ScenarioOperator s{};
        s.op = op;
        s.nature = SCENARIO_NATURE_PATIENT;
        s.mode = mode;
        s.value = value;
        s.duration = duration;
        // The struct was zeroed, so a shorter name stays terminated. A name that fills the field
        // has no terminator, and code reading the field has to stop at its size.
        std::memcpy(s.variable, name.data(), std::min(name.size(), sizeof s.variable));
        return s;
    }
    // Declared before engine so that it is destroyed after it: the engine was set up with this
    // object's call table.
    RecordingGateway gateway;
    EnginePtr engine;
    scetest::OwnedScenario scenario;
};

struct ChangeCase {
    int32_t op;
    const char* name;
    int32_t mode;
    float value;
    float duration;
    int32_t flag;
    // The complete list of calls in order; an empty list means that the statement succeeds without
    // touching the gateway.
    std::vector<GatewayCall> expected;
};

}  // namespace

// For SET, mode 0 overrides, with -1 meaning a reset; mode 1 overrides, mode 2 resets and mode 3
// sends a delta. Some variables are updated instead: TEMP_BLOOD in mode 0, where -1 is sent as a
// plain value, and EYESBML and PATIENT_POSITION in mode 1. An unhandled mode, such as SET with 9
// or ONSET with 2, makes no call and still returns 1.
TEST_F(StatementTest, SetAndOnsetMakeTheGatewayCallsOfTheirModes) {
    // ONSET durations are seconds cut to whole milliseconds: 2.5 gives 2500 and 0.0015 gives 1,
    // not 2. ppISOlung is scaled by 760 / 100, so 1.5 is sent as 11.4. UAOBSTRUCT at 2 first sends
    // 5 to both resistance factors, while 7 sends only itself. A pupil diameter first switches its
    // mode variable, to 2 when reset with -1 and to 1 for a real value such as 4.
    const std::vector<ChangeCase> cases = {
        {OPERATOR_SET, "HR", 0, 80.0f, 0, 0, {{"OVERRIDE", "HR", 80.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "HR", 0, -1.0f, 0, 0, {{"OVERRIDE_RESET", "HR", -1.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "TEMP_BLOOD", 0, -1.0f, 0, 0, {{"UPDATE", "TEMP_BLOOD", -1.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "TEMP_BLOOD", 0, 37.5f, 0, 0, {{"UPDATE", "TEMP_BLOOD", 37.5f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "HR", 1, 60.0f, 0, 0, {{"OVERRIDE", "HR", 60.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "HR", 3, 10.0f, 0, 0, {{"DELTA_UPDATE", "HR", 10.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "HR", 2, 0.0f, 0, 2, {{"OVERRIDE_RESET", "HR", 0.0f, 0, 2, 0, 0}}},
        {OPERATOR_SET, "ppISOlung", 0, 1.5f, 0, 0, {{"OVERRIDE", "ppISOlung", 1.5f * 760.0f / 100.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "EYESBML", 1, 2.0f, 0, 0, {{"UPDATE", "EYESBML", 2.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "PATIENT_POSITION", 1, 0.0f, 0, 0, {{"UPDATE", "PATIENT_POSITION", 0.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "HR", 9, 80.0f, 0, 0, {}},
        {OPERATOR_ONSET, "TEMP_BLOOD", 0, 38.0f, 2.5f, 0, {{"PURE_ONSET", "TEMP_BLOOD", 38.0f, 2500, 0, 0, 0}}},
        {OPERATOR_ONSET, "TEMP_BLOOD", 0, 38.0f, 0.0015f, 0, {{"PURE_ONSET", "TEMP_BLOOD", 38.0f, 1, 0, 0, 0}}},
        {OPERATOR_ONSET, "HR", 0, 90.0f, 10.0f, 0, {{"ONSET_OVERRIDE", "HR", 90.0f, 10000, 0, 0, 0}}},
        {OPERATOR_ONSET, "EYESBML", 1, 2.0f, 1.0f, 0, {{"ONSET_OVERRIDE", "EYESBML", 2.0f, 1000, 0, 0, 0}}},
        {OPERATOR_ONSET, "HR", 3, 5.0f, 1.0f, 2, {{"DELTA_ONSET", "HR", 5.0f, 1000, 2, 0, 0}}},
        {OPERATOR_ONSET, "HR", 2, 5.0f, 1.0f, 0, {}},
        {OPERATOR_SET, "UAOBSTRUCT", 0, 2.0f, 0, 0,
         {{"UPDATE", "LEFT_BR_RES_FACTOR", 5.0f, 0, 0, 0, 0},
          {"UPDATE", "RIGHT_BR_RES_FACTOR", 5.0f, 0, 0, 0, 0},
          {"UPDATE", "UAOBSTRUCT", 2.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "UAOBSTRUCT", 0, 7.0f, 0, 0, {{"UPDATE", "UAOBSTRUCT", 7.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "USER_LEFT_PUPIL_DIAMETER", 0, -1.0f, 0, 0,
         {{"UPDATE", "LEFT_PUPIL_DIAMETER_MODE", 2.0f, 0, 0, 0, 0},
          {"OVERRIDE_RESET", "USER_LEFT_PUPIL_DIAMETER", -1.0f, 0, 0, 0, 0}}},
        {OPERATOR_SET, "USER_RIGHT_PUPIL_DIAMETER", 0, 4.0f, 0, 0,
         {{"UPDATE", "RIGHT_PUPIL_DIAMETER_MODE", 1.0f, 0, 0, 0, 0},
          {"OVERRIDE", "USER_RIGHT_PUPIL_DIAMETER", 4.0f, 0, 0, 0, 0}}},
    };
    for (const char* n : {"HR", "TEMP_BLOOD", "ppISOlung", "EYESBML", "PATIENT_POSITION", "UAOBSTRUCT",
                          "USER_LEFT_PUPIL_DIAMETER", "USER_RIGHT_PUPIL_DIAMETER"}) {
        bind(n);
    }
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode) + " value " + std::to_string(c.value));
        // The recorder keeps adding calls, so it is emptied to compare this statement's calls
        // alone.
        gateway.calls.clear();
        const ScenarioOperator s = statement(c.op, c.name, c.mode, c.value, c.duration);
        EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &s, c.flag, nullptr, kPatient), 1);
        EXPECT_EQ(gateway.calls, c.expected);
        for (const GatewayCall& call : gateway.calls) EXPECT_EQ(call.handle, 5);
    }
}

TEST_F(StatementTest, StatementsFailWithoutTheirBindingOrNature) {
    bind("HR");
    // SAO2 was never bound for this patient; the statement is otherwise valid.
    ScenarioOperator unbound = statement(OPERATOR_SET, "SAO2", 0, 90.0f);
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &unbound, 0, nullptr, kPatient), -1);
    ScenarioOperator wrongNature = statement(OPERATOR_SET, "HR", 0, 90.0f);
    wrongNature.nature = SCENARIO_NATURE_CUSTOM;
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &wrongNature, 0, nullptr, kPatient), -1);
    ScenarioOperator otherPatient = statement(OPERATOR_SET, "HR", 0, 90.0f);
    // Bindings belong to a patient, so HR bound for patient 7 does not serve patient 8.
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &otherPatient, 0, nullptr, kPatient + 1), -1);
    // The three refusals above must happen before anything is sent, not just return -1.
    EXPECT_TRUE(gateway.calls.empty());
    // HR is bound and the nature fits, so only the operator can be the cause of this failure.
    ScenarioOperator unknown = statement(0x9010099, "HR", 0, 90.0f);
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &unknown, 0, nullptr, kPatient), -1);
}

TEST_F(StatementTest, DrugsSendTheirAdministrationTypes) {
    bind("Adrenaline");
    struct Case {
        int32_t op;
        int32_t doseKind;
        int32_t administration;
    };
    // The administration type depends on both the operator and the dose kind: kinds 0 and 1 give 0
    // and 3 for a bolus but 1 and 2 for an infusion. Other kinds fall back to 0 under both
    // operators, even for an infusion.
    const Case cases[] = {{OPERATOR_BOLUS, 0, 0}, {OPERATOR_BOLUS, 1, 3}, {OPERATOR_BOLUS, 7, 0},
                          {OPERATOR_INFUSION, 0, 1}, {OPERATOR_INFUSION, 1, 2}, {OPERATOR_INFUSION, 4, 0}};
    for (const Case& c : cases) {
        gateway.calls.clear();
        ScenarioOperator s = statement(c.op, "Adrenaline", 0, 0.5f);
        s.doseKind = c.doseKind;
        EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &s, 2, nullptr, kPatient), 1);
        // Fatal, because the first call is indexed below.
        ASSERT_EQ(gateway.calls.size(), 1u);
        EXPECT_EQ(gateway.calls[0].call, "DRUG");
        EXPECT_EQ(gateway.calls[0].name, "Adrenaline");
        EXPECT_EQ(gateway.calls[0].administration, c.administration) << c.op << " dose " << c.doseKind;
        EXPECT_EQ(gateway.calls[0].flag, 2);
        EXPECT_EQ(gateway.calls[0].value, 0.5f);
    }
}

TEST_F(StatementTest, PairedSubscriptionsAndPublicationsComeFirstAndOnce) {
    // A new binding returns 1, a repeated one 0 and a failure -1. A repeat must not reach the
    // gateway again, so the lists below hold one entry per name.
    ASSERT_EQ(subscribeScenarioVariable(engine.get(), "PACING_CURRENT", kPatient), 1);
    EXPECT_EQ(subscribeScenarioVariable(engine.get(), "PACING_CURRENT", kPatient), 0);
    ASSERT_EQ(publishScenarioVariable(engine.get(), "UAOBSTRUCT", kPatient), 1);
    EXPECT_EQ(publishScenarioVariable(engine.get(), "UAOBSTRUCT", kPatient), 0);
    EXPECT_EQ(gateway.subscriptions, (std::vector<std::string>{"PACING@7", "PACING_CURRENT@7"}));
    EXPECT_EQ(gateway.publications,
              (std::vector<std::string>{"LEFT_BR_RES_FACTOR@7", "RIGHT_BR_RES_FACTOR@7", "UAOBSTRUCT@7"}));
    // A patient without registration binds nothing; a refused pair stops the variable.
    EXPECT_EQ(subscribeScenarioVariable(engine.get(), "HR", 99), -1);
    // The pupil mode variable is published ahead of the diameter. Once it is refused the diameter
    // is not tried, and the publication list stays at three.
    gateway.refuse.insert("LEFT_PUPIL_DIAMETER_MODE");
    EXPECT_EQ(publishScenarioVariable(engine.get(), "USER_LEFT_PUPIL_DIAMETER", kPatient), -1);
    EXPECT_EQ(gateway.publications.size(), 3u);

    // PACING_CURRENT reads with PACING added.
    gateway.setValue("PACING", 20.0f);
    gateway.setValue("PACING_CURRENT", 45.0f);
    float v = 0;
    // The result is the sum of the two gateway values, 45 + 20 = 65.
    ASSERT_EQ(readScenarioPatientVariable(engine.get(), "PACING_CURRENT", kPatient, &v), 0);
    EXPECT_EQ(v, 65.0f);
    // A reply with no values counts as a failed read, just like the negative count that follows.
    gateway.valueCount = 0;
    EXPECT_EQ(readScenarioPatientVariable(engine.get(), "PACING", kPatient, &v), -1);
    gateway.valueCount = -1;
    EXPECT_EQ(readScenarioPatientVariable(engine.get(), "PACING", kPatient, &v), -1);
}

TEST_F(StatementTest, TheVariableTableRefusesTheRecordPastItsSize) {
    // Every record in use by another patient: the next name has no record.
    for (int32_t i = 0; i < SCENARIO_ENGINE_MAX_VARIABLES; ++i) {
        ASSERT_NE(findScenarioVariableRecord(engine.get(), ("V" + std::to_string(i)).c_str(), 100 + i), nullptr);
        // The test marks the record as taken by writing its patient and name directly, which
        // avoids subscribing thousands of variables. Each record gets its own patient, 100 + i, so
        // that a single one can be freed later.
        engine->variables[i].patientRef = 100 + i;
        std::snprintf(engine->variables[i].name, SCENARIO_VARIABLE_SIZE, "V%d", i);
    }
    EXPECT_EQ(engine->variableCount, SCENARIO_ENGINE_MAX_VARIABLES);
    EXPECT_EQ(findScenarioVariableRecord(engine.get(), "HR", kPatient), nullptr);
    EXPECT_EQ(subscribeScenarioVariable(engine.get(), "HR", kPatient), -1);
    // A full table has to be noticed before the gateway is asked, or a subscription would exist
    // that no record tracks.
    EXPECT_TRUE(gateway.subscriptions.empty());
    // An existing pair is still found, and a freed record is taken again.
    EXPECT_EQ(findScenarioVariableRecord(engine.get(), "V17", 117), &engine->variables[17]);
    // Patient 3100 owns only record 3000, so the reset frees exactly that one and the next new
    // name must land there.
    resetScenarioPatientVariables(engine.get(), 3000 + 100);
    EXPECT_EQ(findScenarioVariableRecord(engine.get(), "HR", kPatient), &engine->variables[3000]);
}

TEST_F(StatementTest, CustomVariableOperatorsAndTimeVariables) {
    ScenarioVariableService none{};
    for (const char* n : {"score", "STATE_TIME", "SCENARIO_TIME"}) {
        ASSERT_EQ(addScenarioCustomVariable(&none, scenario.get(), n), 0);
    }
    // Sent as the first payload word of the Custom variable events checked below.
    scenario->reference = 0x10100;
    bind("HR");
    gateway.setValue("HR", 72.0f);

    struct Case {
        int32_t op;
        int32_t source;
        float constant;
        float expected;
    };
    // The rows share one "score" and must stay in this order, as each result builds on the last:
    // 4, then 4 + 2.5 = 6.5, plus 1 = 7.5, plus HR's 72 = 79.5, then set to 72. Source 2 is
    // neither constant nor patient, so that row returns 1 and leaves the value alone.
    const Case cases[] = {
        {OPERATOR_ASSIGN, SCENARIO_SOURCE_CONSTANT, 4.0f, 4.0f},
        {OPERATOR_ACCUMULATE, SCENARIO_SOURCE_CONSTANT, 2.5f, 6.5f},
        {OPERATOR_INCREMENT, 0, 0.0f, 7.5f},
        {OPERATOR_ACCUMULATE, SCENARIO_SOURCE_PATIENT, 0.0f, 79.5f},
        {OPERATOR_ASSIGN, SCENARIO_SOURCE_PATIENT, 0.0f, 72.0f},
        {OPERATOR_ASSIGN, 2, 99.0f, 72.0f},
    };
    for (const Case& c : cases) {
        ScenarioOperator s{};
        s.op = c.op;
        s.nature = SCENARIO_NATURE_CUSTOM;
        s.value = c.constant;
        // Both source fields get the same value so that one loop serves ASSIGN and ACCUMULATE.
        s.assignSource = c.source;
        s.accumulateSource = c.source;
        std::strcpy(s.customName, "score");
        std::strcpy(s.variable, "HR");
        EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &s, 0, nullptr, kPatient), 1);
        EXPECT_EQ(findScenarioCustomVariable(scenario.get(), "score")->value, c.expected) << c.op;
    }
    // Each change sent one Custom variable event: "score" = 5 characters, a NUL and 26 blanks.
    std::vector<scetest::Reply> events = scetest::takeReplies(engine.get());
    // Six statements ran but only five events are expected, because the row with source 2 changed
    // nothing.
    ASSERT_EQ(events.size(), 5u);
    const scetest::Reply& last = events.back();
    EXPECT_EQ(last.messageClass(), SCE_CLASS_EVENT);
    EXPECT_EQ(last.code(), SCE_EVENT_CUSTOM_VARIABLE);
    // The payload starts at byte 40: reference, count and value take 12 bytes and the name takes
    // 32. The name therefore begins at byte 52.
    ASSERT_EQ(last.size(), 40u + 12u + 32u);
    EXPECT_EQ(last.payload(0), 0x10100);
    EXPECT_EQ(last.payload(1), 1);
    float v;
    const int32_t bits = last.payload(2);
    std::memcpy(&v, &bits, 4);
    EXPECT_EQ(v, 72.0f);
    // Both sides are std::string objects, so the comparison runs over all 32 bytes and does not
    // stop at the NUL.
    EXPECT_EQ(std::string(last.bytes.begin() + 52, last.bytes.end()), std::string("score") + '\0' + std::string(26, ' '));

    // A read of a patient variable that fails leaves the custom variable alone.
    gateway.valueCount = 0;
    ScenarioOperator failing{};
    failing.op = OPERATOR_ASSIGN;
    failing.nature = SCENARIO_NATURE_CUSTOM;
    failing.assignSource = SCENARIO_SOURCE_PATIENT;
    std::strcpy(failing.customName, "score");
    std::strcpy(failing.variable, "HR");
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &failing, 0, nullptr, kPatient), -1);
    EXPECT_EQ(findScenarioCustomVariable(scenario.get(), "score")->value, 72.0f);

    // STATE_TIME rounds the state's milliseconds to whole seconds, halves away from zero.
    float t = 0;
    // 2500 ms is 2.5 s and rounds to 3, while 2499 ms gives 2. The result comes from the
    // scenario's clock field, although STATE_TIME was added like any other custom variable.
    scenario->stateTime = 2500.0f;
    ASSERT_EQ(readScenarioCustomVariable(engine.get(), scenario.get(), "STATE_TIME", &t), 0);
    EXPECT_EQ(t, 3.0f);
    scenario->stateTime = 2499.0f;
    ASSERT_EQ(readScenarioCustomVariable(engine.get(), scenario.get(), "STATE_TIME", &t), 0);
    EXPECT_EQ(t, 2.0f);
    scenario->scenarioTime = 61400.0f;
    ASSERT_EQ(readScenarioCustomVariable(engine.get(), scenario.get(), "SCENARIO_TIME", &t), 0);
    EXPECT_EQ(t, 61.0f);
    EXPECT_EQ(readScenarioCustomVariable(engine.get(), scenario.get(), "missing", &t), -1);
}

// The return value tells the caller how to go on: 1 to carry on, 2 for a GOTO and 3 for a CALL.
// For the last two the name of the destination is left in the caller's buffer.
TEST_F(StatementTest, GotoAndCallCopyTheirTarget) {
    ScenarioOperator s{};
    char target[SCENARIO_NAME_SIZE] = {};
    s.op = OPERATOR_GOTO;
    std::strcpy(s.target, "Recov");
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &s, 0, target, kPatient), 2);
    EXPECT_STREQ(target, "Recov");
    s.op = OPERATOR_CALL;
    // The new name is shorter than "Recov", so an old letter remains behind the terminator; the
    // name ends at the first NUL.
    std::strcpy(s.target, "Sub");
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &s, 0, target, kPatient), 3);
    EXPECT_STREQ(target, "Sub");
    s.op = OPERATOR_RESET;
    EXPECT_EQ(executeScenarioStatement(engine.get(), scenario.get(), &s, 0, target, kPatient), 1);
}

}  // namespace scenario_statements_test
