// The scenario engine's refusals on a running Pellamar, driven over its UI port: a command for a
// scenario that is closed (a second close, a read back) is refused with the engine's WARNING,
// which names the application that asked; a jump to a state the scenario does not have is refused
// at once and the scenario stays in its state (its clock runs on, nothing entered again); an open
// beyond the engine's twenty scenarios is refused with a WARNING naming the requester, the patient
// and the scenario, a few lines for a requester that repeats it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace scenario_refusal_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int32_t kScenario = 90;  // a stored scenario of the Valdo database
const std::string kByApplication = " (requested by application 0x03";

TEST(ScenarioRefusal, ACommandForAClosedScenarioIsRefusedNamingTheApplicationThatAsked) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 95, base, patient));
    auto opened = client.scenarioOpen(patient, kScenario, 0x61, kAnswer);
    ASSERT_TRUE(opened) << p.output();
    int32_t ref = instructor::NO_ID;
    ASSERT_TRUE(opened->integer(8, &ref));
    ASSERT_NE(ref, instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.scenarioClose(ref, kAnswer)) << p.output();

    const struct {
        const char* what;
        std::string said;
    } cases[] = {
        {"a second close", "Scenario has already been closed OR Scenario memory has been de-allocated." + kByApplication},
        {"a read back", "Scenario reference NOT FOUND." + kByApplication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = p.lines().size();
        if (std::string(c.what) == "a second close") {
            EXPECT_TRUE(client.scenarioClose(ref, kAnswer)) << "the close was not answered\n" << p.output();
        } else {
            // Answered at once as no scenario: no patient, no state.
            const auto tree = client.scenarioRead(ref, kAnswer);
            ASSERT_TRUE(tree) << "the read was not answered\n" << p.output();
            EXPECT_EQ(tree->patientId, instructor::NO_ID);
            EXPECT_TRUE(tree->states.empty());
        }
        EXPECT_TRUE(p.waitForLine(c.said, kAnswer, from)) << p.output();
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// The instructor tool's read and jump of a scenario the engine does not list (closed, never
// opened): the tool asks its scenario list first and says "no such scenario" at once (exit 1),
// well within its time-out; an open scenario is read as before.
TEST(ScenarioRefusal, TheToolSaysAtOnceThatAClosedScenarioCannotBeReadOrJumped) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 95, base, patient));
    auto opened = client.scenarioOpen(patient, kScenario, 0x62, kAnswer);
    ASSERT_TRUE(opened) << p.output();
    int32_t ref = instructor::NO_ID;
    ASSERT_TRUE(opened->integer(8, &ref));
    ASSERT_NE(ref, instructor::NO_ID) << p.output();
    auto text = [](int32_t id) {
        char t[16];
        std::snprintf(t, sizeof t, "0x%08X", static_cast<uint32_t>(id));
        return std::string(t);
    };
    // Open: read back.
    const systemtest::ToolRun open = systemtest::runTool(base, "scenario-read " + text(ref), "scenario-read-open");
    EXPECT_EQ(open.code, 0) << open.err << p.output();
    ASSERT_TRUE(client.scenarioClose(ref, kAnswer)) << p.output();

    const int32_t neverOpened = (ref & 0xFF) | 0x7F00;  // a reference the engine never issued
    for (int32_t scenario : {ref, neverOpened}) {
        for (const std::string& command : {std::string("scenario-read ") + text(scenario),
                                           std::string("scenario-jump ") + text(scenario) + " 0x01000001"}) {
            SCOPED_TRACE(command);
            const auto began = steady_clock::now();
            const systemtest::ToolRun r = systemtest::runTool(base, command, "scenario-closed");
            EXPECT_EQ(r.code, 1) << r.out << r.err;
            const std::string said = "refused: " + command.substr(0, command.find(' ')) + ": no such scenario 0x";
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
            EXPECT_LT(steady_clock::now() - began, seconds(20)) << "not said at once (the tool's time-out is 60 s)";
        }
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

std::string hex(int32_t id) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", static_cast<uint32_t>(id));
    return t;
}

// An open of a stored scenario the database does not hold, through the instructor tool: refused
// (exit 1, the tool says so), and the engine's one WARNING names the application that asked, the
// patient and the stored scenario.
TEST(ScenarioRefusal, AnOpenOfAStoredScenarioTheDatabaseHasNotNamesWhoAskedWhatAndWhy) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 96, base, patient));
    constexpr int32_t kNotStored = 9999;
    const size_t from = p.lines().size();
    const systemtest::ToolRun r =
        systemtest::runTool(base, "scenario-open " + hex(patient) + " " + std::to_string(kNotStored), "scenario-open-9999");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("refused: "), std::string::npos) << r.err;
    const std::string said = "Error in loading scenario from local database." + kByApplication;
    const auto at = p.waitForLine(said, kAnswer, from);
    ASSERT_TRUE(at.has_value()) << p.output();
    const std::string line = p.lines()[*at];
    EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
    EXPECT_NE(line.find("(patient " + hex(patient) + ", stored scenario " + std::to_string(kNotStored)),
              std::string::npos)
        << line;
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// The scenario's next State event (published with its timer): {ref, state id, scenario time,
// state time}.
std::optional<instructor::AppMessage> nextStateEvent(instructor::InstructorClient& client, int32_t ref) {
    return client.waitFor(
        [ref](const instructor::AppMessage& m) {
            int32_t r = 0;
            return m.protocol == instructor::SCENARIO_PROTOCOL && m.category == 4 && m.code == 1 && m.integer(0, &r) &&
                   r == ref;
        },
        kAnswer);
}

TEST(ScenarioRefusal, AJumpToAStateTheScenarioHasNotIsRefusedAtOnceAndNothingIsEnteredAgain) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 98, base, patient));
    auto opened = client.scenarioOpen(patient, kScenario, 0x63, kAnswer);
    ASSERT_TRUE(opened) << p.output();
    int32_t ref = instructor::NO_ID;
    ASSERT_TRUE(opened->integer(8, &ref));
    ASSERT_NE(ref, instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
    // The first state waits: its clock (ms) has run for a second and a half.
    int32_t state = 0;
    float stateTime = 0.0f;
    for (auto end = steady_clock::now() + kAnswer; stateTime < 1500.0f && steady_clock::now() < end;) {
        auto event = nextStateEvent(client, ref);
        ASSERT_TRUE(event) << p.output();
        ASSERT_TRUE(event->integer(4, &state) && event->real(12, &stateTime));
    }
    ASSERT_GE(stateTime, 1500.0f) << p.output();

    const int32_t unknown = static_cast<int32_t>(0x01000FFF);
    const size_t from = p.lines().size();
    const auto asked = steady_clock::now();
    ASSERT_TRUE(client.scenarioJump(ref, unknown));
    const std::string said = "has no state " + hex(unknown) + ": refused, it stays in its state" + kByApplication;
    EXPECT_TRUE(p.waitForLine(said, kAnswer, from)) << p.output();
    EXPECT_LT(steady_clock::now() - asked, seconds(5)) << "not refused at once";
    // The state's clock runs on from where it was: the state was not entered again.
    for (int i = 0; i < 3; ++i) {
        auto event = nextStateEvent(client, ref);
        ASSERT_TRUE(event) << p.output();
        int32_t now = 0;
        float t = 0.0f;
        ASSERT_TRUE(event->integer(4, &now) && event->real(12, &t));
        EXPECT_EQ(now, state);
        EXPECT_GE(t, stateTime) << "the state was entered again (its clock went back to " << t << " ms)";
        stateTime = t;
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

TEST(ScenarioRefusal, AnOpenBeyondTheEnginesScenariosIsAWarningNamingRequesterPatientAndScenario) {
    constexpr int kMaximum = 20;  // the scenario engine's scenarios
    constexpr int kRefused = 8;
    constexpr int kLinesPerWindow = 3;  // a requester's refusal lines per 10 s
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 99, base, patient));
    for (int i = 0; i < kMaximum; ++i) {
        auto opened = client.scenarioOpen(patient, kScenario, 0x20 + i, kAnswer);
        ASSERT_TRUE(opened) << "scenario " << i << "\n" << p.output();
        int32_t ref = instructor::NO_ID;
        ASSERT_TRUE(opened->integer(8, &ref));
        ASSERT_NE(ref, instructor::NO_ID) << "scenario " << i << "\n" << p.output();
    }
    const size_t from = p.lines().size();
    const auto began = steady_clock::now();
    for (int i = 0; i < kRefused; ++i) {
        auto opened = client.scenarioOpen(patient, kScenario, 0x40 + i, kAnswer);
        ASSERT_TRUE(opened) << "the refused open was not answered\n" << p.output();
        int32_t ref = 0;
        ASSERT_TRUE(opened->integer(8, &ref));
        EXPECT_EQ(ref, instructor::NO_ID) << p.output();
    }
    const bool withinOneWindow = steady_clock::now() - began < seconds(9);
    const std::string said = "Cannot open new scenario." + kByApplication;
    const std::string asked = "(patient " + hex(patient) + ", stored scenario " + std::to_string(kScenario) + ")";
    ASSERT_TRUE(p.waitForLine(said, kAnswer, from)) << p.output();
    size_t warnings = 0;
    const auto lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(said) == std::string::npos) continue;
        EXPECT_NE(lines[i].find("WARNING"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(asked), std::string::npos) << lines[i];
        ++warnings;
    }
    if (withinOneWindow) {
        EXPECT_LE(warnings, size_t(kLinesPerWindow)) << "a repeated refusal is not limited\n" << p.output();
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// Ids of 2^31 and above are said as the unsigned words they are (never negative), and an open
// refused for the engine's limit of 20 scenarios is told so by the tool, not only in the log.
TEST(ScenarioRefusal, IdsAreSaidUnsignedAndAnOpenPastTheEnginesLimitIsToldItsCause) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 97, base, patient));
    const struct {
        const char* what;
        std::string said;
    } high[] = {
        {"scenario-open", "(patient " + hex(patient) + ", stored scenario 4294967295"},
        {"stop", "Cannot Stop Scenario with ID 2147483649."},
    };
    for (const auto& c : high) {
        SCOPED_TRACE(c.what);
        const size_t from = p.lines().size();
        if (std::string(c.what) == "stop") {
            client.scenarioStop(static_cast<int32_t>(0x80000001u), seconds(3));
        } else {
            const systemtest::ToolRun r =
                systemtest::runTool(base, "scenario-open " + hex(patient) + " 4294967295", "scenario-open-high");
            EXPECT_EQ(r.code, 1) << r.out << r.err;
        }
        EXPECT_TRUE(p.waitForLine(c.said, kAnswer, from)) << p.output();
        for (size_t i = from; i < p.lines().size(); ++i)
            EXPECT_EQ(p.lines()[i].find("-2147483647"), std::string::npos) << p.lines()[i];
    }
    constexpr int kEngineMost = 20;
    for (int i = 0; i < kEngineMost; ++i) {
        auto opened = client.scenarioOpen(patient, kScenario, 0x100 + i, kAnswer);
        ASSERT_TRUE(opened) << i << p.output();
        int32_t ref = instructor::NO_ID;
        ASSERT_TRUE(opened->integer(8, &ref));
        ASSERT_NE(ref, instructor::NO_ID) << i << p.output();
    }
    const systemtest::ToolRun r =
        systemtest::runTool(base, "scenario-open " + hex(patient) + " " + std::to_string(kScenario), "scenario-open-21st");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("refused: the scenario engine could not open scenario " + std::to_string(kScenario) +
                         " for patient " + hex(patient) + ": the scenario engine holds 20 scenarios, its most (20): "
                         "close one first"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(p.waitForLine("Reached max limit (20) of opened and running scenarios", kAnswer)) << p.output();
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace

}  // namespace scenario_refusal_system_test
