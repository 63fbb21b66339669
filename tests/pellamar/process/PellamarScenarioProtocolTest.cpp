// An instructor application runs a stored scenario on a started patient of a running Pellamar over
// the UI-client port: the scenario list, open (scenario 90 of the development database), start,
// stop and close, each answered by the scenario engine's event, and the scenario's first state
// reaching the patient (its event sets BP_SYS to 100, which the instructor's subscription shows).
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellamar_scenario_protocol_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql
constexpr int32_t kScenario = 90;             // "Parsed by the engine", Quorvane_Valdo only
constexpr int32_t kStatusOpened = 1;
constexpr int32_t kStatusRunning = 2;

// The list entry of a scenario ref, if the list holds it.
std::optional<instructor::ScenarioEntry> entryOf(const std::vector<instructor::ScenarioEntry>& list, int32_t ref) {
    for (const auto& e : list)
        if (e.ref == ref) return e;
    return std::nullopt;
}

// The second word of a Start, Stop or Close event {ref, done}: 1 done, 0 refused; -1 when absent.
int32_t doneOf(const instructor::AppMessage& m) {
    int32_t done = -1;
    return m.integer(4, &done) ? done : -1;
}

// The latest value of `handle` among the updates that arrive within `limit`, once one satisfies
// `wanted`; nothing when none did.
std::optional<float> updateOf(instructor::InstructorClient& c, int32_t handle, const std::function<bool(float)>& wanted,
                              seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        auto m = c.waitFor([](const instructor::AppMessage& x) { return x.protocol == 1 && x.category == 2 && x.code == 8; },
                           seconds(5));
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        if (!instructor::decodeUpdates(*m, &list)) return std::nullopt;
        for (const auto& u : list)
            if (u.handle == handle && wanted(u.value)) return u.value;
    }
    return std::nullopt;
}

TEST(PellamarScenarioProtocol, AStoredScenarioOpensRunsOnThePatientAndCloses) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".81";
    PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));
    const uint16_t port = static_cast<uint16_t>(base + 57);

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", port, kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID);
    const int32_t id = *patient;
    ASSERT_TRUE(client.subscribeEvents(id));
    auto started = client.start(id, kAnswer);
    ASSERT_TRUE(started);
    ASSERT_EQ(*started, 1);

    // Nothing is open yet.
    auto before = client.scenarioList(kAnswer);
    ASSERT_TRUE(before) << "no scenario list reply\n" << p.output();
    EXPECT_TRUE(before->empty());

    // The instructor watches the variable the scenario's first state sets: no override yet.
    auto subscribed = client.subscribe(id, {"BP_SYS"}, 120000, kAnswer);
    ASSERT_TRUE(subscribed) << "the subscription was not answered";
    ASSERT_EQ(subscribed->size(), 1u);
    const int32_t bpSys = (*subscribed)[0].handle;
    EXPECT_NE((*subscribed)[0].value, 100.0f);

    // Open: the event of this request's tag, valid, with a ref; the list shows it opened.
    constexpr int32_t kTag = 0x5CE;
    auto opened = client.scenarioOpen(id, kScenario, kTag, kAnswer);
    ASSERT_TRUE(opened) << "no Open event\n" << p.output();
    int32_t ref = instructor::NO_ID, patientOf = 0, valid = 0;
    ASSERT_TRUE(opened->integer(8, &ref) && opened->integer(12, &patientOf) && opened->integer(16, &valid));
    ASSERT_NE(ref, instructor::NO_ID) << "scenario " << kScenario << " was refused\n" << p.output();
    EXPECT_EQ(patientOf, id);
    EXPECT_NE(valid, 0);
    auto list = client.scenarioList(kAnswer);
    ASSERT_TRUE(list);
    auto entry = entryOf(*list, ref);
    ASSERT_TRUE(entry) << "the opened scenario is not listed";
    EXPECT_EQ(entry->databaseId, kScenario);
    EXPECT_EQ(entry->patientId, id);
    EXPECT_EQ(entry->status, kStatusOpened);
    EXPECT_EQ(entry->name, "Parsed by the engine");

    // Start: the event, the list shows it running, and the first state's event reaches the
    // patient (BP_SYS = 100).
    auto run = client.scenarioStart(ref, kAnswer);
    ASSERT_TRUE(run) << "no Start event\n" << p.output();
    EXPECT_EQ(doneOf(*run), 1);
    list = client.scenarioList(kAnswer);
    ASSERT_TRUE(list);
    entry = entryOf(*list, ref);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, kStatusRunning);
    auto set = updateOf(client, bpSys, [](float v) { return std::fabs(v - 100.0f) < 1e-3f; }, seconds(60));
    EXPECT_TRUE(set) << "the scenario's first state did not set BP_SYS to 100\n" << p.output();

    // Stop, then close: each answered; the list is empty again.
    auto halted = client.scenarioStop(ref, kAnswer);
    ASSERT_TRUE(halted) << "no Stop event\n" << p.output();
    EXPECT_EQ(doneOf(*halted), 1);
    auto closed = client.scenarioClose(ref, kAnswer);
    ASSERT_TRUE(closed) << "no Close event\n" << p.output();
    EXPECT_EQ(doneOf(*closed), 1);
    auto after = client.scenarioList(kAnswer);
    ASSERT_TRUE(after);
    EXPECT_FALSE(entryOf(*after, ref)) << "the closed scenario is still listed";
    // A second close of the same ref is answered as not done.
    auto again = client.scenarioClose(ref, kAnswer);
    ASSERT_TRUE(again) << "no Close event for a closed scenario";
    EXPECT_EQ(doneOf(*again), 0);

    EXPECT_EQ(p.output().find("Error in Subscribing for patient variable"), std::string::npos) << p.output();
    auto stopped = client.stop(id, kAnswer);
    EXPECT_TRUE(stopped);
    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace

}  // namespace pellamar_scenario_protocol_test
