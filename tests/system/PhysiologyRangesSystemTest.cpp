// Drugs reach the physiology by the name the drug list gives them: a maternal-fetal patient
// opened from its stored profile (whose drug list spells the drug "Oxytocin") is given an
// oxytocin infusion over the UI port, and the labour model's contraction frequency, followed
// over the same port, rises within five simulated minutes.
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace physiology_ranges_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kMaternalFetalProfile = 2;  // "O'Brien, Mother" of db/fixtures.sql, drug list 10
constexpr int32_t kRouteInfusionPerKg = 2;

// The latest value of the subscribed handle among the updates that come within `wait`; nothing
// when none came.
std::optional<float> latestUpdate(instructor::InstructorClient& client, int32_t handle, milliseconds wait) {
    std::optional<float> latest;
    const auto until = steady_clock::now() + wait;
    while (steady_clock::now() < until) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                milliseconds(500));
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        if (!instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list) {
            if (u.handle == handle) latest = u.value;
        }
    }
    return latest;
}

TEST(PhysiologyRangesSystem, OxytocinGivenByItsListedNameRaisesTheContractionFrequency) {
    PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, &base, 81, kStartup));

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kMaternalFetalProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID);
    const int32_t id = *patient;
    ASSERT_TRUE(client.subscribeEvents(id));
    auto started = client.start(id, kAnswer);
    ASSERT_TRUE(started);
    ASSERT_EQ(*started, 1);

    auto variables = client.subscribe(id, {"LA_IFRE"}, 120000, kAnswer);
    ASSERT_TRUE(variables) << "the subscription was not answered";
    ASSERT_EQ(variables->size(), 1u);
    const int32_t handle = variables->front().handle;

    // The instructor's frequency before the drug (contractions per 10 minutes).
    auto before = latestUpdate(client, handle, seconds(10));
    ASSERT_TRUE(before) << "no update of LA_IFRE\n" << p.output();
    ASSERT_TRUE(std::isfinite(*before) && *before > 0.0f) << "not in labour: LA_IFRE = " << *before;

    auto drug = client.giveDrug(id, "Oxytocin", 2000.0f, kRouteInfusionPerKg, kAnswer);
    ASSERT_TRUE(drug) << "no drug event (32) for the patient\n" << p.output();

    // The patient runs at real time: four wall minutes (the suite's per-test limit is five) are
    // at most four simulated ones. The wait ends as soon as the frequency has risen.
    float last = *before;
    const auto deadline = steady_clock::now() + minutes(4);
    while (steady_clock::now() < deadline && !(last > *before + 0.1f)) {
        if (auto v = latestUpdate(client, handle, seconds(2))) last = *v;
    }
    EXPECT_GT(last, *before + 0.1f) << "the contraction frequency did not rise after oxytocin: before " << *before
                                    << ", now " << last << "\n"
                                    << p.output();
    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace

}  // namespace physiology_ranges_system_test
