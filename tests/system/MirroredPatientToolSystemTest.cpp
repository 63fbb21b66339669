// The instructor tool on core service B working a patient of core service A (two Pellamar
// processes on one multicast group over loopback): B passes A's change announcements to its own
// applications, so the tool confirms what A took (exit 0) and still says a refusal (exit 1); when
// the tool's connection ends, B gives A back the control handles it held for it; and B's orderly
// end lets its mirror go without a stop: a `watch` on B says the core service went away (exit
// 4), not that the patient stopped, while A runs the patient on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace mirrored_patient_tool_system_test {

using namespace std::chrono_literals;

namespace {

constexpr auto kStartup = 180s;
constexpr auto kAnswer = 30s;
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of the development database
constexpr int32_t kIdA = 0x2B, kIdB = 0x2C;

std::string groupFor(int32_t base, int last) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + "." + std::to_string(last);
}

// The instructor tool as a process, its output files named by this test.
systemtest::ToolRun runTool(int32_t base, const std::string& arguments) {
    return systemtest::runTool(base, arguments, "mirrored-tool");
}

// Updates of `handle` on `client` until one is within 1e-3 of `value` (or the time is up).
bool reaches(instructor::InstructorClient& client, int32_t handle, float value, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = client.waitFor(
            [](const instructor::AppMessage& x) { return x.protocol == 1 && x.category == 2 && x.code == 8; }, 5s);
        if (!m) continue;
        std::vector<instructor::VariableUpdate> list;
        if (!instructor::decodeUpdates(*m, &list)) continue;
        for (const auto& u : list)
            if (u.handle == handle && std::fabs(u.value - value) < 1e-3f) return true;
    }
    return false;
}

TEST(MirroredPatientTool, SetAndRampOnBAreConfirmedRefusalsSaidAndControlsGivenBackToA) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    pellamartest::PellamarProcess a, b;
    const int32_t baseA = pellamartest::freePortBase();
    ASSERT_NE(baseA, 0);
    const std::string group = groupFor(baseA, 72);
    ASSERT_TRUE(a.start({"-simtype", "valdo", "-csid", std::to_string(kIdA), "-portbase", std::to_string(baseA),
                         "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(a, kStartup));
    const int32_t baseB = pellamartest::freePortBase();
    ASSERT_NE(baseB, 0);
    ASSERT_NE(baseB, baseA);
    ASSERT_TRUE(b.start({"-simtype", "valdo", "-csid", std::to_string(kIdB), "-portbase", std::to_string(baseB),
                         "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(b, kStartup));

    instructor::InstructorClient onA, onB;
    std::string error;
    ASSERT_TRUE(onA.connect("127.0.0.1", static_cast<uint16_t>(baseA + 57), kAnswer, &error)) << error;
    auto opened = onA.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(opened && *opened != instructor::NO_ID) << a.output();
    const int32_t patient = *opened;
    auto started = onA.start(patient, kAnswer);
    ASSERT_TRUE(started && *started == 1) << a.output();
    auto factor = onA.subscribe(patient, {"HR_FACTOR"}, 120000, kAnswer);
    ASSERT_TRUE(factor && factor->size() == 1u) << a.output();
    const int32_t factorOnA = (*factor)[0].handle;

    // B mirrors A's patient once A's announcements made A known to B (before, B refuses).
    ASSERT_TRUE(onB.connect("127.0.0.1", static_cast<uint16_t>(baseB + 57), kAnswer, &error)) << error;
    std::optional<std::vector<instructor::SubscribedVariable>> mirrored;
    const auto known = std::chrono::steady_clock::now() + kStartup;
    // A refusal is answered with no variable: asked again until granted.
    while (!(mirrored && !mirrored->empty()) && std::chrono::steady_clock::now() < known) {
        if (mirrored) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        mirrored = onB.subscribe(patient, {"HR"}, 120000, 10s);
    }
    ASSERT_TRUE(mirrored && !mirrored->empty()) << "B never mirrored A's patient\n--- A\n" << a.output() << "--- B\n" << b.output();

    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<uint32_t>(patient));
    struct Case {
        std::string arguments;
        int code;
        const char* said;   // a part of what the tool writes (standard error when refused)
        float onA;          // the factor A's patient must reach; NaN: nothing to check on A
    };
    const Case cases[] = {
        {std::string("set ") + id + " HR_FACTOR 1.25", 0, " set HR_FACTOR 1.25", 1.25f},
        {std::string("ramp ") + id + " HR_FACTOR 0.875 1500", 0, " ramp HR_FACTOR 0.875 over 1500 ms", 0.875f},
        // PEEP takes 0..50 cmH2O: A refuses, and the tool must say so rather than confirm.
        {std::string("set ") + id + " PEEP 10000", 1, "did not take the set of PEEP", NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const size_t fromA = a.lines().size(), fromB = b.lines().size();
        const systemtest::ToolRun r = runTool(baseB, c.arguments);
        EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err << "\n--- A\n" << a.output() << "--- B\n"
                                  << b.output();
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.said), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
        if (!std::isnan(c.onA)) {
            EXPECT_TRUE(reaches(onA, factorOnA, c.onA, 60s)) << "A's patient did not take it";
        }
        if (c.code != 0) {
            // A refused what B passed on: A's WARNING names B as who asked, and the tool sends the
            // reader to A's log, the only one that holds the cause.
            EXPECT_NE(r.err.find("the log of its owner, core service 43 (0x002B), alone says the cause"),
                      std::string::npos)
                << r.err;
            const auto refused = a.waitForLine("; asked for by core service 44 (0x002C)", 60s, fromA);
            ASSERT_TRUE(refused.has_value()) << "--- A\n" << a.output();
            EXPECT_NE(a.lines()[*refused].find("Refused value of PEEP"), std::string::npos) << a.lines()[*refused];
        }
        // The tool's connection ended: it was B's only controller of the patient, so B gave A
        // back every control handle, and A's agent for B holds none.
        EXPECT_TRUE(b.waitForLine("its last controller here left", 60s, fromB)) << b.output();
        EXPECT_TRUE(a.waitForLine("the peer core service that mirrors it no longer controls its variables", 60s, fromA))
            << "--- A\n" << a.output() << "--- B\n" << b.output();
    }

    // B ends in order (SIGTERM) while a `watch` of A's patient runs on B.
    const std::string tag = "mirrored-watch-end";
    const std::string watchOut = ::testing::TempDir() + tag + "-" + std::to_string(::getpid()) + ".out";
    auto watching = std::async(std::launch::async, [baseB, id, tag] {
        return systemtest::runTool(baseB, std::string("--csv watch ") + id + " HR", tag);
    });
    const auto header = std::chrono::steady_clock::now() + 60s;
    while (systemtest::slurp(watchOut).find("seconds,patient,variable,value") == std::string::npos &&
           std::chrono::steady_clock::now() < header)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(systemtest::slurp(watchOut).find("seconds,patient,variable,value"), std::string::npos) << b.output();
    onB.close();
    b.signal(SIGTERM);
    ASSERT_EQ(watching.wait_for(120s), std::future_status::ready) << "the watch on B did not end\n" << b.output();
    const systemtest::ToolRun w = watching.get();
    EXPECT_EQ(w.code, 4) << w.err << "--- B\n" << b.output();
    EXPECT_NE(w.err.find("the core service went away"), std::string::npos) << w.err;
    EXPECT_EQ(w.err.find("stopped"), std::string::npos) << w.err;
    const auto exitB = b.waitExit(90s);
    ASSERT_TRUE(exitB.has_value()) << b.output();
    EXPECT_EQ(*exitB, 0) << b.output();
    // A runs its patient on: its updates still come to A's own client.
    auto onAHR = onA.subscribe(patient, {"HR"}, 120000, kAnswer);
    ASSERT_TRUE(onAHR && onAHR->size() == 1u) << a.output();
    EXPECT_TRUE(onA.waitFor(
        [](const instructor::AppMessage& x) { return x.protocol == 1 && x.category == 2 && x.code == 8; }, kAnswer))
        << a.output();
}

}  // namespace

}  // namespace mirrored_patient_tool_system_test
