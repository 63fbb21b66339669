/*
 * Builds serialized scenarios in memory and checks what the form parser makes of them, with no
 * database involved. FormBuilder writes the tags, words and texts, formOf turns the bytes into a
 * ScenarioForm, and populateScenario fills an OwnedScenario with states, events, child commands
 * and transitions. RecordingVariables plays the patient's variable service: it notes each
 * subscribe and publish and can be told to refuse a name. The parser reads the whole structure
 * before it binds a variable, so a malformed form must leave both the scenario and the recorded
 * calls empty. The later tests call the parsers for one event, transition, state or statement,
 * which take a cursor into the form and a slot in an already populated scenario.
 */
#include "ScenarioForm.h"
#include "ScenarioTestSupport.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scenario_form_test {

using scetest::field;
using scetest::FormBuilder;
using scetest::formOf;
using scetest::OwnedScenario;
using scetest::RecordingVariables;

namespace {

// The recorded calls show this id in decimal (@65541), the debug lines in hex (0x00010005).
constexpr int32_t kPatient = 0x10005;

// Two states. "Start": a SET, a medical condition "Apnoea" (id 42) with two children, one GOTO
// transition on HR with an ELSE. "Recov": an INCREMENT, a transition on the custom variable
// whose ELSE must be dropped, and a last, variable-less ALWAYS transition that keeps its ELSE.
FormBuilder goldenForm() {
    FormBuilder f;
    f.scenario(2);
    // The counts are given by hand and must match the objects that follow. "Start" announces 2
    // events and 1 transition: the SET and the medical condition are the 2 events, while the
    // condition's two children are announced by its own word(2) and not counted here.
    f.state("Start", 2, 1);
    f.tag(SCENARIO_KIND_STATEMENT).set("HR", 80.0f);
    f.tag(SCENARIO_KIND_MEDICAL).text("Apnoea").valueInt(42).word(2);
    f.tag(SCENARIO_KIND_STATEMENT).set("RR", 0.0f, SCENARIO_MODE_OVERRIDE);
    f.tag(SCENARIO_KIND_STATEMENT).drug(OPERATOR_BOLUS, "Adrenaline", 1, 0.5f);
    f.transition(COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "HR", 100.0f, "Recov", "Start");
    f.state("Recov", 1, 2);
    f.tag(SCENARIO_KIND_STATEMENT).increment("score");
    // The empty TRUE target stays empty in the record. The ELSE "Start" is written into the form
    // all the same, so the test can see the parser drop it because another transition follows.
    f.transition(COMPARE_GREATER_EQUAL, SCENARIO_NATURE_CUSTOM, "score", 3.0f, "", "Start");
    f.transition(COMPARE_ALWAYS, SCENARIO_NATURE_PATIENT, "", 0.0f, "Start", "Recov");
    return f;
}

}  // namespace

// Follows one valid form through every level of the result: scenario, states, events, children,
// transitions, custom variables and the calls made to the variable service.
TEST(ScenarioForm, GoldenTwoStateFormGivesTheRecordsAndReferences) {
    FormBuilder f = goldenForm();
    ScenarioForm form = formOf(f.bytes());
    RecordingVariables vars;
    OwnedScenario sc;
    // A scenario that already carries a name shows that populating clears it; the form itself
    // holds no scenario name, so the field must end up empty.
    std::strcpy(sc->name, "left over");

    ASSERT_EQ(populateScenario(&vars.service, &form, kPatient, sc.get()), 2);
    EXPECT_EQ(field(sc->name, sizeof sc->name), "");
    EXPECT_EQ(sc->stateCount, 2);
    EXPECT_EQ(sc->stateCounter, 2);
    // The arrays have room beyond what was parsed: 16 states, 32 events and 16 transitions per
    // state, against counts of 2, 2 and 1 here. Code that walks them must stop at the count, not
    // at the capacity.
    EXPECT_EQ(sc->stateCapacity, 16);

    const ScenarioState& start = sc->states[0];
    // Ids and references pack the object's kind, then its state, its event or transition and its
    // child, one byte each and counted from 1. So 0x06010202 is a statement (06) in state 1, event
    // 2, child 2, and a zero byte means that level does not apply, as in this state's own id.
    EXPECT_EQ(start.id, 0x08010000u);
    EXPECT_EQ(field(start.name, sizeof start.name), "Start   ");  // 5 characters, L = 8
    EXPECT_EQ(start.eventCount, 2);
    EXPECT_EQ(start.eventsCreated, 2);
    EXPECT_EQ(start.eventCapacity, 32);
    EXPECT_EQ(start.transitionCount, 1);
    EXPECT_EQ(start.transitionCapacity, 16);

    const ScenarioEvent& set = start.events[0];
    EXPECT_EQ(set.ref, 0x06010100u);
    EXPECT_EQ(set.statement.op, OPERATOR_SET);
    EXPECT_EQ(set.statement.nature, SCENARIO_NATURE_PATIENT);
    EXPECT_EQ(set.statement.mode, SCENARIO_MODE_UPDATE);
    EXPECT_EQ(field(set.statement.variable, 32), "HR");
    EXPECT_FLOAT_EQ(set.statement.value, 80.0f);
    EXPECT_EQ(set.childCount, 0);

    const ScenarioEvent& medical = start.events[1];
    // The kind byte is 0A for the condition itself, yet its children below carry 06, since they
    // are statements. They keep the condition's event number 2 and differ only in the last byte.
    EXPECT_EQ(medical.ref, 0x0A010200u);
    EXPECT_EQ(field(medical.text, sizeof medical.text), "Apnoea  ");
    EXPECT_EQ(medical.conditionId, 42);
    ASSERT_EQ(medical.childCount, 2);
    EXPECT_EQ(medical.children[0].ref, 0x06010201u);
    EXPECT_EQ(medical.children[0].statement.op, OPERATOR_SET);
    EXPECT_EQ(medical.children[0].statement.mode, SCENARIO_MODE_OVERRIDE);
    EXPECT_EQ(field(medical.children[0].statement.variable, 32), "RR");
    EXPECT_EQ(medical.children[1].ref, 0x06010202u);
    EXPECT_EQ(medical.children[1].statement.op, OPERATOR_BOLUS);
    EXPECT_EQ(field(medical.children[1].statement.variable, 32), "Adrenaline");
    EXPECT_EQ(medical.children[1].statement.doseKind, 1);
    EXPECT_FLOAT_EQ(medical.children[1].statement.value, 0.5f);

    const ScenarioTransition& t = start.transitions[0];
    EXPECT_EQ(t.ref, 0x07010100u);
    EXPECT_EQ(t.condition.compare, COMPARE_GREATER);
    EXPECT_EQ(t.condition.nature, SCENARIO_NATURE_PATIENT);
    EXPECT_EQ(t.condition.valueTag, 3);
    EXPECT_FLOAT_EQ(t.condition.constant, 100.0f);
    // The padded GOTO target names the padded state name.
    EXPECT_TRUE(scenarioFieldEquals(t.trueTarget, sc->states[1].name, SCENARIO_NAME_SIZE));
    // This ELSE is kept because the state has a single transition, which is therefore also its
    // last one.
    EXPECT_TRUE(scenarioFieldEquals(t.elseTarget, start.name, SCENARIO_NAME_SIZE));  // the state's last

    const ScenarioState& recov = sc->states[1];
    EXPECT_EQ(recov.id, 0x08020000u);
    EXPECT_EQ(recov.events[0].ref, 0x06020100u);
    EXPECT_EQ(recov.events[0].statement.op, OPERATOR_INCREMENT);
    EXPECT_EQ(recov.events[0].statement.nature, SCENARIO_NATURE_CUSTOM);
    // The builder's increment is given only a name, and the record comes out with a step of 1.
    EXPECT_FLOAT_EQ(recov.events[0].statement.value, 1.0f);
    ASSERT_EQ(recov.transitionCount, 2);
    EXPECT_EQ(recov.transitions[0].ref, 0x07020100u);
    EXPECT_EQ(recov.transitions[0].condition.nature, SCENARIO_NATURE_CUSTOM);
    EXPECT_EQ(field(recov.transitions[0].trueTarget, 128), "");
    EXPECT_EQ(field(recov.transitions[0].elseTarget, 128), "");  // not the last: ELSE dropped
    EXPECT_EQ(recov.transitions[1].ref, 0x07020200u);
    EXPECT_EQ(field(recov.transitions[1].condition.variable, 32), "");
    EXPECT_EQ(field(recov.transitions[1].elseTarget, 128), "Recov   ");  // the last keeps it

    // One custom variable however often it is named; patient variables bound in form order.
    ASSERT_EQ(sc->customCount, 1);
    // "score" is named twice, by the INCREMENT and by the first transition of "Recov", and both
    // share this one entry.
    EXPECT_EQ(field(sc->customVariables[0].name, 32), "score");
    EXPECT_EQ(sc->customVariables[0].value, 0.0f);
    const std::string p = "@" + std::to_string(kPatient);
    // Each use of a patient variable gives a subscribe and then a publish, so HR appears twice:
    // once for the SET and once for the transition's condition. Four uses make eight calls.
    // "score" and the ALWAYS transition without a variable add none.
    EXPECT_EQ(vars.calls, (std::vector<std::string>{"sub HR" + p, "pub HR" + p, "sub RR" + p, "pub RR" + p,
                                                    "sub Adrenaline" + p, "pub Adrenaline" + p, "sub HR" + p,
                                                    "pub HR" + p}));
}

TEST(ScenarioForm, EveryShorterPrefixOfTheGoldenFormIsRefusedWithNothingBuilt) {
    FormBuilder f = goldenForm();
    RecordingVariables vars;
    // Runs from the empty form up to one byte short of the whole, so each possible cut is tried,
    // inside a tag, a count, a text or a number. The recorder is shared by all rounds, which lets
    // the single check after the loop cover every prefix.
    for (size_t n = 0; n < f.size(); ++n) {
        // The prefix gets a vector of its own, so the bytes behind the cut are not simply the rest
        // of the golden form, where an overrun would go unnoticed.
        std::vector<uint8_t> prefix(f.bytes().begin(), f.bytes().begin() + static_cast<long>(n));
        ScenarioForm form = formOf(prefix);
        OwnedScenario sc;
        ASSERT_EQ(populateScenario(&vars.service, &form, kPatient, sc.get()), -1) << "prefix of " << n;
        EXPECT_EQ(sc->states, nullptr);
        EXPECT_EQ(sc->stateCount, 0);
        EXPECT_EQ(sc->customCount, 0);
        // The longer prefixes already contain "score" whole, so this also shows that a custom
        // variable met before the cut is not left behind.
        EXPECT_EQ(sc->customVariables, nullptr);
    }
    // A malformed form binds nothing: the structure is read whole before any variable is bound.
    EXPECT_TRUE(vars.calls.empty());
}

// Each case is a form with one fault and the log text that names it. The text matters as much as
// the -1: a form refused for some other reason, such as being too short, would otherwise pass for
// the right refusal.
TEST(ScenarioForm, MalformedObjectsAreRefusedWithTheirError) {
    struct Case {
        const char* what;
        FormBuilder form;
        const char* logLine;  // expected in the captured log
    };
    std::vector<Case> cases;
    {
        FormBuilder f;
        // This code still has 9 as its top byte, so it gets past the check for an operator object
        // and fails on its range. The case with 0x8000001 lacks that byte and is stopped earlier,
        // with the other message.
        f.scenario(1).state("S", 0, 1).transition(0x900000B, SCENARIO_NATURE_PATIENT, "HR", 1.0f, "S", "");
        cases.push_back({"comparison code above the table", f, "We have an invalid comparison operator"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 0, 1).transition(0x9000000, SCENARIO_NATURE_PATIENT, "HR", 1.0f, "S", "");
        cases.push_back({"comparison code below the table", f, "We have an invalid comparison operator"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 0, 1).transition(0x8000001, SCENARIO_NATURE_PATIENT, "HR", 1.0f, "S", "");
        cases.push_back({"comparison code without byte 9", f, "OPERATOR OBJECT expected but not read"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 0, 1).tag(SCENARIO_KIND_CONDITION);
        // The zero words leave enough bytes behind the wrong tag that the refusal comes from the
        // tag and not from the form running out.
        for (int i = 0; i < 8; ++i) f.word(0);
        cases.push_back({"transition without its tag", f, "TRANSITION OBJECT expected but not read"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 0, 1).tag(SCENARIO_KIND_TRANSITION).tag(SCENARIO_KIND_VALUE);
        for (int i = 0; i < 8; ++i) f.word(0);
        cases.push_back({"transition without its condition", f, "CONDITION OBJECT expected but not read"});
    }
    {
        FormBuilder f;
        // In a SET the variable comes after an integer value, in a BOLUS directly after the
        // operator code. The custom variable therefore sits in a different place in this case and
        // the next, and each is reported under its own message ID.
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_SET).valueInt(0).custom("x").value(1);
        cases.push_back({"SET of a custom variable", f, "Error in reading patient variable object. message ID is 0"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_BOLUS).custom("x").valueInt(0).value(1);
        cases.push_back({"BOLUS of a custom variable", f, "Error in reading patient variable object. message ID is 9"});
    }
    {
        FormBuilder f;
        // Texts are padded to whole words, so 132 is the first length above the 128 bytes a state
        // name may have. AcceptedEdgeForms takes exactly 128.
        f.scenario(1).tag(SCENARIO_KIND_STATE).text(std::string(132, 'n')).word(0).word(0);
        cases.push_back({"state name longer than its field", f, "a text longer than its field"});
    }
    {
        FormBuilder f;
        // The text of a condition may have 132 bytes, four more than a state name, so the first
        // refused length is 136.
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_MEDICAL).text(std::string(136, 'm')).word(0).word(0);
        cases.push_back({"condition name longer than its field", f, "a text longer than its field"});
    }
    {
        FormBuilder f;
        // The second argument replaces the length that is written in front of the text, so the
        // announced length and the real one disagree. The next case uses it to announce 100 bytes
        // that are not there.
        f.scenario(1).tag(SCENARIO_KIND_STATE).text("S", -4).word(0).word(0);
        cases.push_back({"negative text length", f, "a text with a negative length"});
    }
    {
        FormBuilder f;
        f.scenario(1).tag(SCENARIO_KIND_STATE).text("S", 100);
        cases.push_back({"text past the end", f, "a text that runs past the end of the form"});
    }
    {
        FormBuilder f;
        // 200 is within the limit of 255, so only the comparison with the remaining bytes can
        // refuse it.
        f.scenario(1).state("S", 200, 0).tag(SCENARIO_KIND_STATEMENT).increment("c");
        cases.push_back({"event count the form cannot hold", f, "a count larger than the form can hold"});
    }
    {
        FormBuilder f;
        // The form could not hold this many states either, but the fixed limit of 255 is the one
        // reported, so it is tested before the remaining size.
        f.scenario(0x7FFFFFFF);
        cases.push_back({"huge state count", f, "a count above 255"});
    }
    {
        FormBuilder f;
        // Counts are read as signed words, so 0xFFFFFFFF arrives as -1.
        f.scenario(1).state("S", 0xFFFFFFFF, 0);
        cases.push_back({"negative event count", f, "a negative count"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_MEDICAL).text("M").word(0).word(40);
        cases.push_back({"child count the form cannot hold", f, "a count larger than the form can hold"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_RESET).word(0x01000001);
        cases.push_back({"unknown name flag", f, "a variable word with an unknown name flag"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_STATEMENT).set("HR", std::numeric_limits<float>::quiet_NaN());
        cases.push_back({"NaN value", f, "a value that is not a finite number"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_STATEMENT).onset("HR", 1.0f, INFINITY);
        cases.push_back({"infinite duration", f, "a value that is not a finite number"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_STATEMENT).word(0x9010008).patient("HR");
        cases.push_back({"unknown operator", f, "an unknown operator code"});
    }
    {
        FormBuilder f;
        // The two words after the transition tag give the announced child some bytes, so the count
        // is accepted and the refusal comes from the kind of the tag.
        f.scenario(1).state("S", 1, 0).tag(SCENARIO_KIND_MEDICAL).text("M").word(0).word(1).tag(SCENARIO_KIND_TRANSITION).word(0).word(0);
        cases.push_back({"child that is not a statement", f, "a tag of another kind than expected"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 0, 1).transition(COMPARE_EQUAL, 3, "HR", 1.0f, "", "");
        cases.push_back({"condition variable of nature 3", f, "a condition on a variable of unknown nature"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 0, 1).transition(COMPARE_EQUAL, 1, "HR", 1.0f, "", "");
        // With both targets empty the form ends in two zero words, first the TRUE part and then
        // the ELSE part. Setting three bytes of the TRUE word makes it 06 00 01 09, which reads
        // low byte first as 0x09010006.
        f.mutableBytes()[f.size() - 8] = 6;  // TRUE part: the CALL code instead of GOTO
        f.mutableBytes()[f.size() - 5] = 9;
        f.mutableBytes()[f.size() - 6] = 1;
        cases.push_back({"TRUE part that is not a GOTO", f, "a transition part that is neither 0 nor a GOTO"});
    }
    {
        FormBuilder f;
        f.tag(SCENARIO_KIND_STATE).word(0);
        cases.push_back({"no scenario tag", f, "the form does not start with a scenario tag"});
    }
    {
        FormBuilder f;
        f.scenario(1).state("S", 0, 0).word(0);
        cases.push_back({"trailing bytes are ignored", f, nullptr});
    }

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        RecordingVariables vars;
        ScenarioForm form = formOf(c.form.bytes());
        OwnedScenario sc;
        int result = populateScenario(&vars.service, &form, kPatient, sc.get());
        // A case without a log text is one the parser accepts: its single state is returned as the
        // count, and the refusal checks below do not apply.
        if (c.logLine == nullptr) {
            EXPECT_EQ(result, 1);
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        EXPECT_TRUE(log.contains("Serialized scenario refused at byte "));
        EXPECT_EQ(sc->states, nullptr);
        EXPECT_TRUE(vars.calls.empty());
    }
}

TEST(ScenarioForm, AcceptedEdgeForms) {
    RecordingVariables vars;
    {
        SCOPED_TRACE("no states");
        FormBuilder f;
        // An empty scenario is valid and differs from a refused one: it returns 0 and has its
        // state array allocated, where a refusal returns -1 and leaves the pointer null.
        f.scenario(0);
        ScenarioForm form = formOf(f.bytes());
        OwnedScenario sc;
        EXPECT_EQ(populateScenario(&vars.service, &form, kPatient, sc.get()), 0);
        EXPECT_EQ(sc->stateCount, 0);
        EXPECT_EQ(sc->stateCapacity, 16);
        EXPECT_NE(sc->states, nullptr);
    }
    {
        SCOPED_TRACE("medical-condition object with condition id 0 and one with an id");
        FormBuilder f;
        f.scenario(2);
        // A medical condition may stand where a state is expected and counts as one of the
        // scenario's states. Its children become that state's events and it has no transitions.
        // The id is a bare zero word when there is none, and an integer value otherwise.
        f.tag(SCENARIO_KIND_MEDICAL).text("Sepsis").word(0).word(1);
        f.tag(SCENARIO_KIND_STATEMENT).onset("HR", 130.0f, 2.5f);
        f.tag(SCENARIO_KIND_MEDICAL).text("Shock").valueInt(7).word(0);
        ScenarioForm form = formOf(f.bytes());
        OwnedScenario sc;
        ASSERT_EQ(populateScenario(&vars.service, &form, kPatient, sc.get()), 2);
        EXPECT_EQ(sc->states[0].id, 0x0A010000u);
        EXPECT_EQ(sc->states[0].conditionId, 0);
        EXPECT_EQ(sc->states[0].transitionCount, 0);
        EXPECT_EQ(sc->states[0].events[0].statement.op, OPERATOR_ONSET);
        EXPECT_FLOAT_EQ(sc->states[0].events[0].statement.duration, 2.5f);
        EXPECT_EQ(sc->states[1].id, 0x0A020000u);
        EXPECT_EQ(sc->states[1].conditionId, 7);
    }
    {
        SCOPED_TRACE("the custom operators, CALL, RESET and INFUSION; texts that fill their fields");
        FormBuilder f;
        // The name takes up all 128 bytes, which leaves no room for a terminating zero, so its
        // length has to be read with the field size as the limit. The six events announced are the
        // five statements and the condition below.
        f.scenario(1).tag(SCENARIO_KIND_STATE).text(std::string(128, 's')).word(6).word(0);
        f.tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_ASSIGN).custom("a").value(2.5f);
        f.tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_ACCUMULATE).custom("b").patient("SPO2");
        f.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_CALL, std::string(128, 't'));
        f.tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_RESET).patient(std::string(32, 'V'));
        f.tag(SCENARIO_KIND_STATEMENT).drug(OPERATOR_INFUSION, "Propofol", 0, 3.0f);
        f.tag(SCENARIO_KIND_MEDICAL).text(std::string(132, 'c')).word(0).word(0);
        ScenarioForm form = formOf(f.bytes());
        OwnedScenario sc;
        // The recorder is shared with the block before, whose ONSET has already bound HR.
        vars.calls.clear();
        ASSERT_EQ(populateScenario(&vars.service, &form, 9, sc.get()), 1);
        const ScenarioEvent* e = sc->states[0].events;
        EXPECT_EQ(scenarioFieldLength(sc->states[0].name, SCENARIO_NAME_SIZE), 128u);
        EXPECT_EQ(e[0].statement.assignSource, SCENARIO_SOURCE_CONSTANT);
        EXPECT_FLOAT_EQ(e[0].statement.value, 2.5f);
        EXPECT_EQ(e[1].statement.accumulateSource, SCENARIO_SOURCE_PATIENT);
        // For an ACCUMULATE this field holds the patient variable that is read, not the custom
        // variable "b" that receives the value.
        EXPECT_EQ(field(e[1].statement.variable, 32), "SPO2");
        // A CALL names a state and no variable, which is why it leaves no trace in the recorded
        // calls below.
        EXPECT_EQ(e[2].statement.nature, SCENARIO_NATURE_NONE);
        EXPECT_EQ(scenarioFieldLength(e[2].statement.target, SCENARIO_NAME_SIZE), 128u);
        EXPECT_EQ(scenarioFieldLength(e[3].statement.variable, 32), 32u);
        EXPECT_EQ(e[4].statement.op, OPERATOR_INFUSION);
        EXPECT_EQ(scenarioFieldLength(e[5].text, SCENARIO_EVENT_TEXT_SIZE), 132u);
        ASSERT_EQ(sc->customCount, 2);
        // The accumulate source is subscribed only; a 32-byte name reaches the service whole.
        EXPECT_EQ(vars.calls, (std::vector<std::string>{"sub SPO2@9", "sub " + std::string(32, 'V') + "@9",
                                                        "pub " + std::string(32, 'V') + "@9", "sub Propofol@9",
                                                        "pub Propofol@9"}));
    }
}

// A form that is whole but names a variable the patient's service refuses (a patient that
// stops meanwhile) is refused; the refusal is the caller's one line, so the form writes no ERROR
// or WARNING of its own, only debug lines naming the variable and the patient as 0x%08X.
TEST(ScenarioForm, ABindingThatFailsRefusesTheScenarioAndDropsItsCustomVariables) {
    const std::string patientText = com_kelmo::csHexId(kPatient);
    // The pattern for errors has no closing bar, so it also counts a level whose name merely
    // begins with ERROR.
    const auto said = [](const LogCapture& log) {
        return log.count("|ERROR") + log.count("|WARNING|");
    };
    FormBuilder f = goldenForm();
    ScenarioForm form = formOf(f.bytes());
    // The filter is global and the debug lines checked below depend on it. It is switched off
    // again further down, so the checks in between use EXPECT: an ASSERT that failed would return
    // early and leave it on for later tests.
    com_kelmo::setTraceFilter(static_cast<uint32_t>(com_kelmo::TRACE_SCENARIO), 0);
    // The names are refused at different points of the binding. HR fails on the very first call,
    // RR and Adrenaline only after other variables were bound, and the scenario must come out
    // empty each time.
    for (const char* refused : {"RR", "HR", "Adrenaline"}) {
        SCOPED_TRACE(refused);
        RecordingVariables vars;
        vars.refuse.insert(refused);
        OwnedScenario sc;
        LogCapture log;
        EXPECT_EQ(populateScenario(&vars.service, &form, kPatient, sc.get()), -1);
        EXPECT_EQ(sc->states, nullptr);
        EXPECT_EQ(sc->customCount, 0);
        EXPECT_EQ(log.count("Serialized scenario refused"), 1);
        EXPECT_TRUE(log.contains("(patient " + patientText + ")"));
        EXPECT_EQ(said(log), 0);
    }
    // A condition's variable that cannot be subscribed has its own debug line.
    FormBuilder g;
    // The only variable sits in the transition's condition, so the failure can come from nowhere
    // but the binding of conditions.
    g.scenario(1).state("S", 0, 1).transition(COMPARE_LESS, SCENARIO_NATURE_PATIENT, "SAO2", 90.0f, "S", "");
    ScenarioForm gform = formOf(g.bytes());
    RecordingVariables vars;
    vars.refuse.insert("SAO2");
    {
        OwnedScenario sc;
        LogCapture log;
        EXPECT_EQ(populateScenario(&vars.service, &gform, kPatient, sc.get()), -1);
        EXPECT_TRUE(log.contains("Error in subscribing to patient variable: SAO2 of patient " + patientText));
        EXPECT_EQ(said(log), 0);
    }
    com_kelmo::setTraceFilter(0, 0);
    // Without debug lines nothing at all is written: the caller says the refusal.
    OwnedScenario sc;
    LogCapture log;
    EXPECT_EQ(populateScenario(&vars.service, &gform, kPatient, sc.get()), -1);
    // The streamed message is evaluated only when the check fails, and then there is at least one
    // line, so front() is never called on an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(ScenarioForm, PopulatingAgainReplacesTheOldContents) {
    RecordingVariables vars;
    FormBuilder f = goldenForm();
    ScenarioForm form = formOf(f.bytes());
    OwnedScenario sc;
    ASSERT_EQ(populateScenario(&vars.service, &form, kPatient, sc.get()), 2);
    FormBuilder g;
    g.scenario(1).state("Only", 0, 0);
    ScenarioForm gform = formOf(g.bytes());
    // The second form is smaller on purpose: the second state and the custom variable of the first
    // must not show through.
    ASSERT_EQ(populateScenario(&vars.service, &gform, kPatient, sc.get()), 1);  // ASan: nothing leaks
    EXPECT_EQ(sc->customCount, 0);
    EXPECT_EQ(field(sc->states[0].name, 128), "Only");
}

TEST(ScenarioForm, SingleObjectParsersReplaceTheirSlotOnlyOnSuccess) {
    RecordingVariables vars;
    FormBuilder f = goldenForm();
    ScenarioForm form = formOf(f.bytes());
    OwnedScenario sc;
    ASSERT_EQ(populateScenario(&vars.service, &form, kPatient, sc.get()), 2);

    // Modify event 2 of "Start" (the medical condition) into a statement event.
    FormBuilder ok;
    // The leading word is not part of the object. Starting the cursor at 4 shows that the parser
    // reads from the cursor and not from the start of the form.
    ok.word(0xDEAD).tag(SCENARIO_KIND_STATEMENT).word(OPERATOR_ASSIGN).custom("fresh").value(4.0f);
    ScenarioForm okForm = formOf(ok.bytes());
    int32_t cursor = 4;
    // Marked as executed beforehand, so the check below can see that a replaced event counts as
    // not yet run.
    sc->states[0].eventExecuted[1] = 1;
    ASSERT_EQ(parseScenarioEvent(&vars.service, sc.get(), &okForm, &cursor, 0, 1, kPatient), 0);
    EXPECT_EQ(cursor, static_cast<int32_t>(ok.size()));
    // The reference is made anew from the slot: slot 1 is event 2, and the kind byte has changed
    // from 0A to 06 along with the event.
    EXPECT_EQ(sc->states[0].events[1].ref, 0x06010200u);
    EXPECT_EQ(sc->states[0].events[1].childCount, 0);
    EXPECT_EQ(sc->states[0].eventExecuted[1], 0);
    EXPECT_EQ(sc->customCount, 2);

    // A refused event leaves the slot, the cursor and the custom variables as they were.
    FormBuilder bad;
    bad.tag(SCENARIO_KIND_MEDICAL).text("X").word(0).word(1).tag(SCENARIO_KIND_STATEMENT).increment("new").word(0);
    // Eight bytes go: the four of the closing zero word and the last four of the INCREMENT. The
    // condition itself is read without trouble and the failure comes only in its child, when part
    // of the new event already exists.
    bad.mutableBytes().resize(bad.size() - 8);  // cut inside the child's name
    ScenarioForm badForm = formOf(bad.bytes());
    cursor = 0;
    EXPECT_EQ(parseScenarioEvent(&vars.service, sc.get(), &badForm, &cursor, 0, 0, kPatient), -1);
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(sc->states[0].events[0].statement.op, OPERATOR_SET);
    EXPECT_EQ(sc->customCount, 2);

    // A transition parsed into a state's first slot of two drops its ELSE; into the last keeps it.
    FormBuilder t;
    t.transition(COMPARE_LESS, SCENARIO_NATURE_CUSTOM, "late", 1.0f, "Start", "Recov");
    ScenarioForm tForm = formOf(t.bytes());
    for (int32_t index : {0, 1}) {
        // A successful parse moves the cursor past the object, so it has to go back to 0 before
        // the same bytes are read again.
        cursor = 0;
        ASSERT_EQ(parseScenarioTransition(&vars.service, sc.get(), &tForm, &cursor, 1, index, kPatient), 0);
        EXPECT_EQ(field(sc->states[1].transitions[index].elseTarget, 128), index == 1 ? "Recov   " : "");
    }
    // A state into slot 1 replaces the old one (its arrays released).
    FormBuilder s;
    s.state("New", 1, 0).tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_GOTO, "Start");
    ScenarioForm sForm = formOf(s.bytes());
    cursor = 0;
    ASSERT_EQ(parseScenarioState(&vars.service, sc.get(), &sForm, &cursor, 1, kPatient), 0);
    EXPECT_EQ(sc->states[1].transitionCount, 0);
    EXPECT_EQ(sc->states[1].events[0].statement.op, OPERATOR_GOTO);
    // Slots outside the capacity are refused.
    cursor = 0;
    // The same form was accepted for slot 1 just before, so the slot alone causes the refusal:
    // with a capacity of 16 the last valid index is 15.
    EXPECT_EQ(parseScenarioState(&vars.service, sc.get(), &sForm, &cursor, 16, kPatient), -1);
    cursor = 0;
    EXPECT_EQ(parseScenarioEvent(&vars.service, sc.get(), &okForm, &cursor, 0, 32, kPatient), -1);
    // A cursor beyond the end of the form must be refused before anything is read through it.
    cursor = 1000;
    EXPECT_EQ(parseScenarioStatement(&vars.service, &okForm, &cursor, sc.get(), &sc->states[0].events[0], kPatient),
              -1);
}

TEST(ScenarioForm, CustomVariablesComparisonCodesAndBlobReaders) {
    RecordingVariables vars;
    OwnedScenario sc;
    EXPECT_EQ(addScenarioCustomVariable(&vars.service, sc.get(), "alpha"), 0);
    EXPECT_EQ(addScenarioCustomVariable(&vars.service, sc.get(), "alpha"), 0);
    // A name that is too long is cut to the 32 bytes of the field and still reported as success,
    // and adding a name that exists succeeds without a second entry. Four-and-forty characters or
    // two, the caller sees 0, so the count is what tells them apart.
    EXPECT_EQ(addScenarioCustomVariable(&vars.service, sc.get(), std::string(40, 'z').c_str()), 0);
    EXPECT_EQ(sc->customCount, 2);
    EXPECT_EQ(scenarioFieldLength(sc->customVariables[1].name, 32), 32u);
    EXPECT_NE(findScenarioCustomVariable(sc.get(), "alpha"), nullptr);
    EXPECT_EQ(findScenarioCustomVariable(sc.get(), "beta"), nullptr);
    EXPECT_EQ(addScenarioCustomVariable(nullptr, sc.get(), "x"), -1);

    for (int32_t code = COMPARE_EQUAL; code <= COMPARE_ALWAYS_2; ++code) EXPECT_EQ(checkComparisonOperator(code), 1);
    // The codes next to both ends of the table are refused, and so is 0x9010001, which has the
    // right top byte but not a comparison's value. -1 is also what a failed readBlobWord returns,
    // so an unreadable code does not pass as a comparison.
    for (int32_t code : {0x9000000, 0x900000B, 0x9010001, -1, 0}) EXPECT_EQ(checkComparisonOperator(code), -1);

    // Words are stored low byte first: 01 02 03 04 reads as 0x04030201, and 00 00 C0 3F as
    // 0x3FC00000, which is the float 1.5.
    const std::vector<uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0xC0, 0x3F};
    ScenarioForm form = formOf(bytes);
    EXPECT_EQ(readBlobWord(&form, 0), 0x04030201);
    EXPECT_FLOAT_EQ(readBlobFloat(&form, 4), 1.5f);
    EXPECT_EQ(readBlobWord(&form, -1), -1);
    // A word at offset 5 needs bytes 5 to 8 and the form ends with byte 7, so 4 is the last
    // readable offset. The -1 returned here is also what a stored 0xFFFFFFFF gives, so a caller
    // cannot tell failure from that value alone.
    EXPECT_EQ(readBlobWord(&form, 5), -1);  // would read past the end
    EXPECT_EQ(readBlobFloat(&form, -4), -1.0f);
    EXPECT_EQ(readBlobFloat(&form, 8), -1.0f);
    EXPECT_EQ(readBlobWord(nullptr, 0), -1);
}

TEST(ScenarioForm, NullArgumentsAreRefused) {
    RecordingVariables vars;
    FormBuilder f;
    f.scenario(0);
    ScenarioForm form = formOf(f.bytes());
    OwnedScenario sc;
    EXPECT_EQ(populateScenario(nullptr, &form, 1, sc.get()), -1);
    EXPECT_EQ(populateScenario(&vars.service, nullptr, 1, sc.get()), -1);
    EXPECT_EQ(populateScenario(&vars.service, &form, 1, nullptr), -1);
    // The form has no states and would never use the service, so this refusal shows that the
    // service's functions are checked before the form is parsed.
    ScenarioVariableService broken{nullptr, nullptr, nullptr};
    EXPECT_EQ(populateScenario(&broken, &form, 1, sc.get()), -1);
    ScenarioForm negative{f.bytes().data(), -8};
    EXPECT_EQ(populateScenario(&vars.service, &negative, 1, sc.get()), -1);
}

}  // namespace scenario_form_test
