// The scenario engine's twenty patient places on a running Pellamar, driven over its UI port by the
// instructor tool: a patient holds a place while it has a scenario open, and the close of its last
// scenario frees it (not only the patient's stop). With every place held, an open for one more
// patient is refused: the tool says why (exit 1) and the service writes one WARNING naming who
// asked, the patient and the stored scenario; once one scenario is closed the same open succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace scenario_patient_places_system_test {

using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;
constexpr int32_t kScenario = 90;  // a stored scenario of the Valdo database
// The engine's places, as many as its scenarios: each patient below has one scenario.
constexpr int kPlaces = 20;

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

class ScenarioPatientPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 187, kStartup));
        launched = true;
        std::string error;
        ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        auto code = p.waitExit(seconds(90));
        ASSERT_TRUE(code.has_value()) << p.output();
        EXPECT_EQ(*code, 0) << p.output();
    }
    int32_t openPatient() {
        const auto id = client.openFromProfile(kRestingAdultProfile, kAnswer);
        EXPECT_TRUE(id && *id != instructor::NO_ID) << "no patient\n" << p.output();
        return id ? *id : instructor::NO_ID;
    }
    // Whether the engine lists a scenario of `patient`.
    bool listed(int32_t patient) {
        const auto list = client.scenarioList(kAnswer);
        EXPECT_TRUE(list.has_value()) << p.output();
        if (!list) return false;
        for (const instructor::ScenarioEntry& e : *list)
            if (e.patientId == patient) return true;
        return false;
    }

    pellamartest::PellamarProcess p;
    bool launched = false;
    int32_t base = 0;
    instructor::InstructorClient client;
};

}  // namespace

TEST_F(ScenarioPatientPlaces, ClosingAPatientsLastScenarioFreesItsPlaceForTheNextPatient) {
    std::vector<int32_t> patients, references;
    for (int i = 0; i < kPlaces; ++i) {
        const int32_t patient = openPatient();
        ASSERT_NE(patient, instructor::NO_ID);
        auto opened = client.scenarioOpen(patient, kScenario, 0x200 + i, kAnswer);
        ASSERT_TRUE(opened) << i << "\n" << p.output();
        int32_t ref = instructor::NO_ID;
        ASSERT_TRUE(opened->integer(8, &ref));
        ASSERT_NE(ref, instructor::NO_ID) << "open " << i << " refused\n" << p.output();
        patients.push_back(patient);
        references.push_back(ref);
    }
    const int32_t next = openPatient();
    ASSERT_NE(next, instructor::NO_ID);
    const std::string openNext = "scenario-open " + hexId(next) + " " + std::to_string(kScenario);

    // Every place held, none closed: refused, the tool naming both limits that hold, the service
    // one WARNING naming who asked, the patient and the stored scenario.
    const size_t from = p.lines().size();
    const systemtest::ToolRun refused = systemtest::runTool(base, openNext, "places-21st-refused");
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("refused: the scenario engine could not open scenario " + std::to_string(kScenario) +
                               " for patient " + hexId(next) + ": the scenario engine holds 20 scenarios, its most "
                               "(20), and its table of patients is full: it runs scenarios of 20 patients, its most "
                               "(20): close one first"),
              std::string::npos)
        << refused.err;
    const std::string said = "Cannot open new scenario. (requested by application 0x";
    ASSERT_TRUE(p.waitForLine(said, kAnswer, from)) << p.output();
    std::vector<std::string> warnings;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find("WARNING") != std::string::npos || lines[i].find("ERROR") != std::string::npos)
            warnings.push_back(lines[i]);
    ASSERT_EQ(warnings.size(), 1u) << p.output();
    EXPECT_NE(warnings[0].find(said), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("(patient " + hexId(next) + ", stored scenario " + std::to_string(kScenario) + ")"),
              std::string::npos)
        << warnings[0];
    EXPECT_FALSE(listed(next));

    // One patient's only scenario closed with the tool: its place is free, and the same open
    // for the next patient succeeds and is listed.
    const systemtest::ToolRun closed = systemtest::runTool(base, "scenario-close " + hexId(references[4]), "places-close");
    ASSERT_EQ(closed.code, 0) << closed.out << closed.err << p.output();
    EXPECT_FALSE(listed(patients[4]));
    const systemtest::ToolRun accepted = systemtest::runTool(base, openNext, "places-21st-accepted");
    EXPECT_EQ(accepted.code, 0) << accepted.out << accepted.err << p.output();
    EXPECT_TRUE(listed(next)) << p.output();
}

}  // namespace scenario_patient_places_system_test
