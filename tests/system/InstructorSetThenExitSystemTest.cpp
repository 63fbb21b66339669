// An instructor's tool ends as soon as the patient announces its change. The change must still
// arrive and stay, whatever comes right after: the real Pellamar, driven over its UI port by
// one pellamar-instructor after another, each a new session that leaves at once. Every value set
// is read back with a fresh tool, sometimes after another tool has taken the same variable's
// control handle (a refused set); a long-lived subscriber sees the last value stay.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace instructor_set_then_exit_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
// How long a value set may take to show in a fresh read-back: far beyond the change's update
// group and the leaving session's end, for a loaded machine.
constexpr auto kArrival = seconds(20);
constexpr int32_t kRestingAdult = 6;

// The instructor tool as a process, its output files named by this test.
systemtest::ToolRun runTool(int32_t base, const std::string& arguments) {
    return systemtest::runTool(base, arguments, "set-then-exit");
}

// The PEEP a fresh `watch ... --count 1 --csv` prints (its last field), or NaN when it printed
// no value.
float readBack(int32_t base, const std::string& idText, std::string* printed) {
    const systemtest::ToolRun r = runTool(base, "--csv watch " + idText + " PEEP --count 1");
    *printed = r.out + r.err;
    const size_t comma = r.out.find_last_of(',');
    if (r.code != 0 || comma == std::string::npos) return std::nanf("");
    return std::strtof(r.out.c_str() + comma + 1, nullptr);
}

TEST(InstructorSetThenExitSystem, EveryAnnouncedChangeArrivesAndStaysThoughItsToolLeftAtOnce) {
    PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, &base, 84, kStartup));

    instructor::InstructorClient client;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, client, base, kRestingAdult, kAnswer, &id, &idText));

    // PEEP takes 0..50 cmH2O; each value differs from the one before it. Every third set is
    // followed at once by a refused set of PEEP, a tool that takes PEEP's control handle (and
    // so subscribes the variable) while the accepted value may not have reached the model yet.
    const float values[] = {9, 4, 12, 7, 15, 5, 10, 3, 14, 6, 11, 8};
    int lost = 0;
    for (size_t i = 0; i < std::size(values); ++i) {
        const float v = values[i];
        char set[96];
        std::snprintf(set, sizeof set, "set %s PEEP %g", idText.c_str(), static_cast<double>(v));
        SCOPED_TRACE(set);
        const systemtest::ToolRun r = runTool(base, set);
        ASSERT_EQ(r.code, 0) << "out: " << r.out << "\nerr: " << r.err;
        if (i % 3 == 2) {
            const systemtest::ToolRun refused = runTool(base, std::string("set ") + idText + " PEEP 60");
            EXPECT_EQ(refused.code, 1) << "out: " << refused.out << "\nerr: " << refused.err;
        }
        // Read back with fresh tools until the value shows (the change waits for its update group
        // or for the leaving session's end); a lost change never shows.
        const auto deadline = steady_clock::now() + kArrival;
        float seen = std::nanf("");
        std::string printed;
        do {
            seen = readBack(base, idText, &printed);
        } while (seen != v && steady_clock::now() < deadline);
        if (seen != v) ++lost;
        EXPECT_EQ(seen, v) << "read back: " << printed;
    }
    EXPECT_EQ(lost, 0);

    // The last value stays: a subscriber that joins now sees it, and keeps seeing it over the
    // next updates (120 ms apart).
    const float last = values[std::size(values) - 1];
    auto watched = client.subscribe(id, {"PEEP"}, 120000, kAnswer);
    ASSERT_TRUE(watched && watched->size() == 1u) << "the subscription was not answered";
    EXPECT_EQ(watched->front().value, last);
    const int32_t handle = watched->front().handle;
    int updates = 0;
    const auto deadline = steady_clock::now() + kAnswer;
    while (updates < 10 && steady_clock::now() < deadline) {
        auto m = client.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                milliseconds(500));
        std::vector<instructor::VariableUpdate> list;
        if (!m || !instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list) {
            if (u.handle != handle) continue;
            ++updates;
            EXPECT_EQ(u.value, last) << "update " << updates;
        }
    }
    EXPECT_EQ(updates, 10) << "PEEP was not published";
}

}  // namespace

}  // namespace instructor_set_then_exit_system_test
