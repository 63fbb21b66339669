// One instructor overriding the same variable again and again, as a user at the instructor's
// station does: the real Pellamar (-simtype valdo, the private database), one instructor client
// on its UI port sending the overrides and a second client watching the patient's live value.
// The patient ends with the last value asked and keeps it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"

namespace repeated_overrides_system_test {

using namespace std::chrono_literals;
using instructor::InstructorClient;

namespace {

constexpr auto kStartup = 120s;
constexpr auto kAnswer = 60s;    // one command's answer on a loaded machine
constexpr auto kEffect = 120s;   // a patient value to move as asked
constexpr int32_t kProfile = 6;  // "Resting Adult"

// Reads the observer's variable updates until `done` says so for an update of `handle`, or the
// deadline passes: whether it did.
bool watch(InstructorClient& observer, int32_t handle, const std::function<bool(float)>& done,
           std::chrono::milliseconds timeout = kEffect) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = observer.next(200ms);
        std::vector<instructor::VariableUpdate> updates;
        if (!m || m->protocol != 1 || m->category != 2 || m->code != 8 || !instructor::decodeUpdates(*m, &updates))
            continue;
        for (const auto& u : updates)
            if (u.handle == handle && done(u.value)) return true;
    }
    return false;
}

}  // namespace

TEST(RepeatedOverridesSystem, TheLastOfManyOverridesOfOneVariableHolds) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 84, kStartup));
    const auto port = static_cast<uint16_t>(base + 57);
    InstructorClient instructor, observer;
    std::string error;
    ASSERT_TRUE(instructor.connect("127.0.0.1", port, kAnswer, &error)) << error;
    ASSERT_TRUE(observer.connect("127.0.0.1", port, kAnswer, &error)) << error;
    const auto patient = instructor.openFromProfile(kProfile, kAnswer);
    ASSERT_TRUE(patient) << p.output();
    ASSERT_TRUE(instructor.start(*patient, kAnswer)) << p.output();
    const auto watched = observer.subscribe(*patient, {"HR_FACTOR"}, 100000, kAnswer);
    ASSERT_TRUE(watched && watched->size() == 1u) << p.output();
    const int32_t factor = watched->front().handle;

    const std::vector<float> overrides{0.5f, 0.7f, 1.3f, 0.6f, 1.6f, 0.8f, 1.2f, 0.9f};
    for (float v : overrides) {
        const auto r = instructor.controlVariables(*patient, instructor::MODE_OVERRIDE, {{"HR_FACTOR", v, 0}}, false,
                                                   kAnswer);
        ASSERT_EQ(r.status, instructor::CommandStatus::Done)
            << "override " << v << " (unknown: '" << r.unknownName << "')\n" << p.output();
    }
    // The calls added no control entries: a name this connection never asked for gets the next
    // free handle of its table, which holds HR_FACTOR and the client's probe name only.
    const auto fresh = instructor.controlHandles(*patient, {"FIO2"}, kAnswer);
    ASSERT_TRUE(fresh && fresh->size() == 1u) << p.output();
    EXPECT_LE(fresh->front().handle, 2) << "the control table grew with the calls";
    const float last = overrides.back();
    float seen = NAN;
    ASSERT_TRUE(watch(observer, factor, [&](float x) {
        seen = x;
        return x == last;
    })) << "HR_FACTOR " << seen << ", asked " << last;
    // It stays there: the next updates of the patient's value (counted, not timed) all keep it.
    int kept = 0;
    float other = NAN;
    watch(observer, factor, [&](float x) {
        if (x != last) other = x;
        return !std::isnan(other) || ++kept >= 30;
    });
    EXPECT_TRUE(std::isnan(other)) << "HR_FACTOR went back to " << other << " after " << kept << " updates of " << last;
    EXPECT_GE(kept, 30);
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(kEffect), 0) << p.output();
}

}  // namespace repeated_overrides_system_test
