// An instructor pins a value with one pellamar-instructor `override` and the tool leaves as soon
// as the patient announces it. The pin must take effect and hold until released: the real
// Pellamar, a long-lived watcher on the UI port that never controls anything, and the tool run as
// a user runs it. `reset-var` from another tool then hands the variable back to the model.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace override_from_the_tool_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
// How long a pin or its release may take to show at the watcher: far beyond the change's update
// group and the leaving session's end, for a loaded machine.
constexpr auto kArrival = seconds(20);
constexpr int32_t kRestingAdult = 6;
constexpr float kPinned = 150.0f;
// Published updates (120 ms apart) that must all show the pin once it arrived.
constexpr int kHeldUpdates = 15;

// The instructor tool as a process, its output files named by this test.
systemtest::ToolRun runTool(int32_t base, const std::string& arguments) {
    return systemtest::runTool(base, arguments, "override-tool");
}

// The watcher's next published value of `handle`, or nothing by the deadline.
std::optional<float> nextValue(instructor::InstructorClient& client, int32_t handle, steady_clock::time_point deadline) {
    while (steady_clock::now() < deadline) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                milliseconds(500));
        std::vector<instructor::VariableUpdate> list;
        if (!m || !instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list)
            if (u.handle == handle) return u.value;
    }
    return std::nullopt;
}

// The first published value of `handle` that satisfies `wanted`, or nothing by the deadline; the
// last value seen goes to *last.
std::optional<float> firstValue(instructor::InstructorClient& client, int32_t handle,
                                const std::function<bool(float)>& wanted, milliseconds within, float* last) {
    const auto deadline = steady_clock::now() + within;
    while (auto v = nextValue(client, handle, deadline)) {
        *last = *v;
        if (wanted(*v)) return v;
    }
    return std::nullopt;
}

bool modelHeartRate(float v) { return v > 30.0f && v < 140.0f; }

TEST(OverrideFromTheTool, APinHoldsThoughItsToolLeftAtOnceUntilResetVarReleasesIt) {
    PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, &base, 85, kStartup));

    instructor::InstructorClient watcher;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, watcher, base, kRestingAdult, kAnswer, &id, &idText));

    auto watched = watcher.subscribe(id, {"HR"}, 120000, kAnswer);
    ASSERT_TRUE(watched && watched->size() == 1u) << "the subscription was not answered\n" << p.output();
    const int32_t hr = watched->front().handle;
    float last = std::nanf("");
    ASSERT_TRUE(firstValue(watcher, hr, modelHeartRate, duration_cast<milliseconds>(kAnswer), &last))
        << "no resting HR from the model; last " << last;

    const systemtest::ToolRun pin = runTool(base, std::string("override ") + idText + " HR 150");
    ASSERT_EQ(pin.code, 0) << "out: " << pin.out << "\nerr: " << pin.err;
    EXPECT_NE(pin.out.find("override HR 150"), std::string::npos) << pin.out;

    auto pinned = firstValue(
        watcher, hr, [](float v) { return v == kPinned; }, duration_cast<milliseconds>(kArrival), &last);
    ASSERT_TRUE(pinned) << "the override announced by the tool never showed; HR last " << last << "\n" << p.output();
    // It holds: the model's own heart rate never shows through while the pin is in place.
    int held = 0;
    const auto holdDeadline = steady_clock::now() + kAnswer;
    while (held < kHeldUpdates) {
        auto v = nextValue(watcher, hr, holdDeadline);
        ASSERT_TRUE(v) << "HR not published after " << held << " pinned updates";
        ASSERT_EQ(*v, kPinned) << "the pin let go after " << held << " updates";
        ++held;
    }

    const systemtest::ToolRun release = runTool(base, std::string("reset-var ") + idText + " HR");
    ASSERT_EQ(release.code, 0) << "out: " << release.out << "\nerr: " << release.err;
    auto back = firstValue(watcher, hr, modelHeartRate, duration_cast<milliseconds>(kArrival), &last);
    ASSERT_TRUE(back) << "HR stayed pinned after reset-var; last " << last << "\n" << p.output();
    // And it stays with the model: the next updates are the model's, never pinned again.
    for (int i = 0; i < 5; ++i) {
        auto v = nextValue(watcher, hr, steady_clock::now() + kAnswer);
        ASSERT_TRUE(v) << "HR not published after the release";
        EXPECT_TRUE(modelHeartRate(*v)) << "update " << i << " after the release: " << *v;
    }
}

}  // namespace

}  // namespace override_from_the_tool_system_test
