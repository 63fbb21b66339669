// An instructor's session with a running Pellamar: open the resting adult from profile 6 of the
// development database, start it, follow HR, MAP, SAO2 and ETCO2, give a drug, stop it, and end
// Pellamar with SIGTERM.
//
// The commands are carried out by the application layer. A build whose start-up names one of
// them among "Application commands not part of this build" skips this test, naming the command;
// in every other build each step must be answered as described.
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace pellamar_patient_session_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql

struct Range {
    float low;
    float high;
};
// Resting values of the standard adult, with room for the first seconds after the start.
const std::map<std::string, Range> kResting{
    {"HR", {45.0f, 110.0f}}, {"MAP", {60.0f, 120.0f}}, {"SAO2", {90.0f, 100.5f}}, {"ETCO2", {25.0f, 50.0f}}};

TEST(PellamarPatientSession, OpenStartFollowDrugStopAndEnd) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".77";
    PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));

    // The commands this session needs, as the running service declares them.
    if (auto line = p.waitForLine("Application commands not part of this build:", seconds(0))) {
        const std::string missing = p.lines()[*line] + ",";
        for (const char* command : {"OpenPatient", "start_patient", "subscribe_events", "drug_patient", "stop_patient"}) {
            if (missing.find(std::string(" ") + command + ",") != std::string::npos) {
                p.signal(SIGTERM);
                EXPECT_EQ(p.waitExit(seconds(90)), 0);
                GTEST_SKIP() << "the running core service does not carry out " << command << " in this build";
            }
        }
    }

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID);
    EXPECT_EQ(*patient >> 16, 1) << "a patient of core service 1";
    const int32_t id = *patient;
    ASSERT_TRUE(client.subscribeEvents(id));
    auto started = client.start(id, kAnswer);
    ASSERT_TRUE(started) << "start_patient was not answered";
    EXPECT_EQ(*started, 1);

    const std::vector<std::string> names{"HR", "MAP", "SAO2", "ETCO2"};
    auto variables = client.subscribe(id, names, 120000, kAnswer);
    ASSERT_TRUE(variables) << "the subscription was not answered";
    ASSERT_EQ(variables->size(), names.size());
    std::map<int32_t, std::string> byHandle;
    for (const auto& v : *variables) byHandle[v.handle] = v.name;

    // At least 10 updates, every value in its resting range. End-tidal CO2 is 0 until the first
    // breath has been breathed out; from then on it must stay in its range too.
    int updates = 0;
    bool breathed = false;
    const auto deadline = steady_clock::now() + seconds(60);
    while (updates < 10 && steady_clock::now() < deadline) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                seconds(5));
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        ASSERT_TRUE(instructor::decodeUpdates(*m, &list));
        for (const auto& u : list) {
            auto name = byHandle.find(u.handle);
            ASSERT_NE(name, byHandle.end()) << "an update for a handle never subscribed: " << u.handle;
            if (name->second == "ETCO2" && !breathed) {
                if (u.value == 0.0f) continue;
                breathed = true;
            }
            const Range r = kResting.at(name->second);
            EXPECT_TRUE(std::isfinite(u.value) && u.value >= r.low && u.value <= r.high)
                << name->second << " = " << u.value;
            ++updates;
        }
    }
    EXPECT_GE(updates, 10);

    auto drug = client.giveDrug(id, "Adrenaline", 1.0f, 0, kAnswer);
    EXPECT_TRUE(drug) << "no drug event (32) for the patient";
    auto stopped = client.stop(id, kAnswer);
    EXPECT_TRUE(stopped) << "no stop event (276) for the patient";
    client.close();

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    EXPECT_FALSE(p.waitForLine("still running after the shutdown", seconds(0))) << p.output();
}

}  // namespace

}  // namespace pellamar_patient_session_test
