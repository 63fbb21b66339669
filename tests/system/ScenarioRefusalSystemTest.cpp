// The scenario engine's refusals on a running Pellamar, driven over its UI port: a command for a
// scenario that is closed (a second close, a read back) is refused with the engine's WARNING,
// which names the application that asked.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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
        {"a read back", "Scenario reference NOT FOUND. So not sending a reply to Core Service." + kByApplication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = p.lines().size();
        if (std::string(c.what) == "a second close") {
            EXPECT_TRUE(client.scenarioClose(ref, kAnswer)) << "the close was not answered\n" << p.output();
        } else {
            EXPECT_FALSE(client.scenarioRead(ref, seconds(3)));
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
// opened): the engine answers neither, so the tool asks its scenario list first and says "no such
// scenario" at once (exit 1), well within its time-out; an open scenario is read as before.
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

}  // namespace

}  // namespace scenario_refusal_system_test
