// A stored scenario whose SET and ONSET events hold values that are no finite float (a text that
// is no number, NaN, an infinity, a number beyond float range, an empty text, NULL), opened and
// started for a running resting adult (with drug and custom-variable events of such values too):
// each such event is refused at the scenario's load with a WARNING that names the text as stored,
// the variable, the patient and the scenario, and the variable keeps the value the instructor set
// before. The valid event of the same state is carried out, so the state did run; a number
// outside its variable's range passes the load and is refused at the patient's door, named as the
// scenario's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "Models.h"
#include "PhysiologyRanges.h"
#include "RestingAdultSession.h"

namespace scenario_set_value_system_test {

using namespace std::chrono;
namespace model = com_kelmo::model;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // the scenarios of -simtype valdo
// Scenario ids are 16-bit on the engine's wire; this one is the test's own.
constexpr int kScenario = 3108;
constexpr int kState = 31081;

bool sql(const std::string& statement) { return pellamartest::queryRows(kDatabase, statement).has_value(); }

void removeScenario() {
    sql("DELETE FROM state_event WHERE state_id = " + std::to_string(kState));
    sql("DELETE FROM scenario_state WHERE id = " + std::to_string(kState));
    sql("DELETE FROM scenario WHERE id = " + std::to_string(kScenario));
}

// Value texts that hold no finite float, as a scenario's author may store them (nullopt: NULL).
const std::optional<std::string> kNoNumbers[] = {"nan", "NaN", "abc", "inf", "-inf", "1e39", "-1e39", "40abc", "",
                                                 std::nullopt};

// Variables no model computes and the engine does not write back, from the patient's own list
// (the instructor tool's `variables`) and the program's range table.
bool heldStill(const std::string& name) {
    for (const char* prefix : {"PULSE_SENSED_", "REQUEST_", "VAD_REQUEST", "VIXREQUEST", "CPR_", "NECKT_", "HEMCTRL_",
                               "NEEDLESTATE", "CUFF"})
        if (name.rfind(prefix, 0) == 0) return false;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "_M") == 0) return false;
    for (const char* n : {"PATIENT_SYSTEMTIME", "LB_DESCENT_TIME", "TIME_IN_LABOR", "SPEECH", "RESOLVE_BOGGY_UT",
                          "EXTRACT_POSTERIOR_ARM", "MANUAL_RELEASE_BABY"})
        if (name == n) return false;
    model::VariableRange r{};
    return model::findVariableRange(name.c_str(), &r) && r.what != model::VariableClass::IDENTIFIER &&
           r.max > r.min;
}

std::string hex(int32_t id) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", static_cast<uint32_t>(id));
    return t;
}

struct Row {
    int kind;  // 1 SET, 11 ONSET
    std::string name;
    std::optional<std::string> text;
    float instructorValue;  // set before the scenario; the refused event must leave it
};

TEST(ScenarioSetValue, AValueThatIsNoFiniteFloatIsRefusedByNameAndTheVariableKeepsItsValue) {
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 108, base, patient));

    const systemtest::ToolRun listed = systemtest::runTool(base, "variables " + hex(patient), "scenario-set-value");
    ASSERT_EQ(listed.code, 0) << listed.err;
    // The issue's own names first, then the patient's list.
    std::vector<std::string> names = {"BR_SOUND_VOL", "BOWEL_SOUND", "HR_FACTOR"};
    {
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);)
            if (heldStill(line) && line != "BR_SOUND_VOL" && line != "BOWEL_SOUND") names.push_back(line);
    }
    const size_t needed = 2 * std::size(kNoNumbers) + 2;
    ASSERT_GE(names.size(), needed) << listed.out;

    // One row per value text and event kind, each on its own variable; the last variable gets a
    // valid SET (its range's low end), which shows that the state ran.
    std::vector<Row> rows;
    size_t next = 0;
    for (int kind : {1, 11}) {
        for (const auto& text : kNoNumbers) {
            const std::string& name = names[next++];
            model::VariableRange r{};
            ASSERT_TRUE(model::findVariableRange(name.c_str(), &r)) << name;
            // HR_FACTOR is a physiology identifier: a factor in its range that is not its default.
            const float value = name == "HR_FACTOR" ? 1.3f : r.max;
            rows.push_back({kind, name, text, value});
        }
    }
    const std::string control = names[next];
    model::VariableRange controlRange{};
    ASSERT_TRUE(model::findVariableRange(control.c_str(), &controlRange));
    // A number outside its variable's range passes the load and is refused at the patient's door,
    // named as the scenario's.
    const std::string outside = names[next + 1];
    model::VariableRange outsideRange{};
    ASSERT_TRUE(model::findVariableRange(outside.c_str(), &outsideRange));

    // The instructor's values, taken and read back.
    std::vector<instructor::NamedValue> batch;
    for (const Row& r : rows) batch.push_back({r.name, r.instructorValue, 0});
    batch.push_back({control, controlRange.max, 0});
    batch.push_back({outside, outsideRange.max, 0});
    const auto set = client.controlVariables(patient, instructor::MODE_CHANGE, batch, false, kAnswer);
    ASSERT_EQ(set.status, instructor::CommandStatus::Done) << set.unknownName << p.output();
    std::vector<std::string> read;
    for (const auto& v : batch) read.push_back(v.name);
    auto valuesNow = [&] {
        std::map<std::string, float> out;
        auto reply = client.subscribe(patient, read, 1000000, kAnswer);
        if (reply)
            for (const auto& v : *reply) out[v.name] = v.value;
        return out;
    };
    std::map<std::string, float> before;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        before = valuesNow();
        bool all = before[control] == controlRange.max;
        for (const Row& r : rows) all = all && before[r.name] == r.instructorValue;
        if (all) break;
        std::this_thread::sleep_for(milliseconds(300));
    }
    for (const Row& r : rows) ASSERT_EQ(before[r.name], r.instructorValue) << r.name << "\n" << p.output();

    // The scenario: one state with every row and the valid SET last.
    removeScenario();
    ASSERT_TRUE(sql("INSERT INTO scenario (id, name, extra) VALUES (" + std::to_string(kScenario) +
                    ", 'Values that are no number', 'one state')"));
    ASSERT_TRUE(sql("INSERT INTO scenario_state (id, scenario_id, seq, name) VALUES (" + std::to_string(kState) + ", " +
                    std::to_string(kScenario) + ", 1, 'Set')"));
    std::string events = "INSERT INTO state_event (state_id, kind, name, value, value_b, i8, i9) VALUES ";
    for (const Row& r : rows) {
        events += "(" + std::to_string(kState) + ", " + std::to_string(r.kind) + ", '" + r.name + "', " +
                  (r.text ? "'" + *r.text + "'" : std::string("NULL")) + ", " + (r.kind == 11 ? "1" : "NULL") +
                  ", 0, NULL), ";
    }
    char valid[32];
    std::snprintf(valid, sizeof valid, "%.9g", static_cast<double>(controlRange.min));
    // The other events whose value is a number: an infusion and a bolus of a drug, the
    // accumulation of a constant (kinds 15 and 13 with value_b 1) and an assignment of one.
    const struct {
        int kind;
        const char* name;
        const char* valueB;
    } others[] = {{2, "Adrenaline", "NULL"}, {3, "Adrenaline", "NULL"}, {15, "total", "NULL"},
                  {13, "score", "1"}, {14, "level", "1"}};
    for (const auto& o : others)
        events += "(" + std::to_string(kState) + ", " + std::to_string(o.kind) + ", '" + o.name + "', 'nan', " +
                  o.valueB + ", NULL, 0), ";
    events += "(" + std::to_string(kState) + ", 1, '" + outside + "', '1e30', NULL, 0, NULL), ";
    events += "(" + std::to_string(kState) + ", 1, '" + control + "', '" + valid + "', NULL, 0, NULL)";
    ASSERT_TRUE(sql(events));
    struct Cleanup {
        ~Cleanup() { removeScenario(); }
    } cleanup;

    const size_t from = p.lines().size();
    auto opened = client.scenarioOpen(patient, kScenario, 0x71, kAnswer);
    ASSERT_TRUE(opened) << p.output();
    int32_t ref = instructor::NO_ID;
    ASSERT_TRUE(opened->integer(8, &ref));
    ASSERT_NE(ref, instructor::NO_ID) << "the scenario was not opened\n" << p.output();
    ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();

    // The valid event is carried out.
    std::map<std::string, float> after;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        after = valuesNow();
        if (after[control] == controlRange.min) break;
        std::this_thread::sleep_for(milliseconds(300));
    }
    ASSERT_EQ(after[control], controlRange.min) << control << ": the scenario's state did not run\n" << p.output();

    // Every refused event: said with the text as stored, the variable untouched.
    const std::string where = "; patient " + hex(patient) + ", scenario " + std::to_string(kScenario);
    for (const Row& r : rows) {
        const std::string text = r.text ? "'" + *r.text + "'" : "NULL";
        SCOPED_TRACE((r.kind == 1 ? "SET " : "ONSET ") + r.name + " " + text);
        EXPECT_TRUE(p.waitForLine("Refused value of " + r.name + " (scenario): " + text +
                                      " is not a finite number within float range" + where,
                                  seconds(5), from))
            << p.output();
        EXPECT_EQ(after[r.name], r.instructorValue) << r.name << " changed";
    }
    for (const auto& o : others) {
        EXPECT_TRUE(p.waitForLine("Refused value of " + std::string(o.name) +
                                      " (scenario): 'nan' is not a finite number within float range" + where,
                                  seconds(5), from))
            << "kind " << o.kind << "\n" << p.output();
    }
    EXPECT_TRUE(p.waitForLine("Refused value of " + outside + " (scenario): 1e+30 is outside its range", seconds(5), from))
        << p.output();
    EXPECT_EQ(after[outside], outsideRange.max) << outside << " changed";
    // Nothing of them reached the door as a number ("0 is outside", "3.40282e+38").
    const std::vector<std::string> lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(line.find("3.40282e+38"), std::string::npos) << line;
        for (const Row& r : rows)
            EXPECT_EQ(line.find("Refused value of " + r.name + " (scenario): 0 "), std::string::npos) << line;
    }

    ASSERT_TRUE(client.scenarioClose(ref, kAnswer)) << p.output();
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace

}  // namespace scenario_set_value_system_test
