// The scenario engine's refusals on a running Pellamar, driven over its UI port: a command for a
// scenario that is closed (a second close, a read back) is refused with the engine's WARNING,
// which names the application that asked.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "InstructorClient.h"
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

}  // namespace

}  // namespace scenario_refusal_system_test
