// Two core services that stop at the same moment: A owns patients, B mirrors each of them (an
// instructor on B subscribed its values), and both get SIGTERM at once. B's agents for A's
// patients are ended by B's own stop while A's end disconnects them, and A's agents for B the
// same way: each agent must be ended once, by one thread, and both processes exit 0 within the
// 5 s shutdown bound.
//
// Five repetitions with five mirrored patients each (a hunt by hand runs more): each run starts
// two services and mirrors the patients, which is what takes the time. On the tree this was written
// against, runs of six patients hung or aborted about one in three (a mirror's agent joined under
// its patient's write lock while its receive thread waited for the read lock), runs of three
// patients far less often; five of five is the compromise that still catches it for CI in about
// two minutes. Two stops of one mirror at once (B's own stop and the end of A's connection) once
// corrupted B's heap at the end, about one run in thirty; and A once released a patient while the
// agent that served its mirror to B, whose session B's stop had just ended, still read it. A
// ThreadSanitizer build runs two of three. TWO_SERVICES_STOP_RUNS and TWO_SERVICES_STOP_PATIENTS
// override the numbers for a longer hunt by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

namespace two_services_stop_together_system_test {

using namespace std::chrono_literals;

namespace {

constexpr auto kStartup = 180s;
constexpr auto kAnswer = 30s;
constexpr int32_t kRestingAdultProfile = 6;
#if defined(__SANITIZE_THREAD__)
constexpr int kPatients = 3;  // ThreadSanitizer: its reports need no long hunt
constexpr int kRuns = 2;
#else
constexpr int kPatients = 5;
constexpr int kRuns = 5;
#endif

int fromEnvironment(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : otherwise;
}

std::string groupFor(int32_t base) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".72";
}

TEST(TwoServicesStopTogether, SigtermToBothWithMirroredPatientsEndsBothCleanly) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0') << "The system tests need the private MariaDB.";
    for (int run = 0; run < fromEnvironment("TWO_SERVICES_STOP_RUNS", kRuns); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        pellamartest::PellamarProcess a, b;
        const int32_t baseA = pellamartest::freePortBase();
        ASSERT_NE(baseA, 0);
        const std::string group = groupFor(baseA);
        ASSERT_TRUE(a.start({"-simtype", "valdo", "-csid", "51", "-portbase", std::to_string(baseA), "-serip",
                             "127.0.0.1", "-grpip", group}));
        ASSERT_EQ(pellamartest::waitUntilReady(a, kStartup), "") << a.output();
        int32_t baseB = pellamartest::freePortBase();
        while (baseB == baseA) baseB = pellamartest::freePortBase();
        ASSERT_NE(baseB, 0);
        ASSERT_TRUE(b.start({"-simtype", "valdo", "-csid", "52", "-portbase", std::to_string(baseB), "-serip",
                             "127.0.0.1", "-grpip", group}));
        ASSERT_EQ(pellamartest::waitUntilReady(b, kStartup), "") << b.output();

        instructor::InstructorClient onA, onB;
        std::string error;
        ASSERT_TRUE(onA.connect("127.0.0.1", static_cast<uint16_t>(baseA + 57), kAnswer, &error)) << error;
        ASSERT_TRUE(onB.connect("127.0.0.1", static_cast<uint16_t>(baseB + 57), kAnswer, &error)) << error;
        for (int i = 0; i < fromEnvironment("TWO_SERVICES_STOP_PATIENTS", kPatients); ++i) {
            auto id = onA.openFromProfile(kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(id && *id != instructor::NO_ID) << a.output();
            auto started = onA.start(*id, kAnswer);
            ASSERT_TRUE(started && *started == 1) << a.output();
            // B mirrors the patient once A is known to it (earlier subscriptions are refused).
            std::optional<std::vector<instructor::SubscribedVariable>> granted;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            // A refusal is answered with no variable: asked again until granted.
            while (!(granted && !granted->empty()) && std::chrono::steady_clock::now() < deadline) {
                if (granted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                granted = onB.subscribe(*id, {"HR"}, 120000, 5s);
            }
            ASSERT_TRUE(granted && !granted->empty()) << "B never mirrored A's patient\n--- A\n" << a.output() << "--- B\n" << b.output();
        }
        // Values flow from A to B: the mirrors are in place on both sides.
        ASSERT_TRUE(onB.waitFor([](const instructor::AppMessage& m) { return m.protocol == 1 && m.category == 2 && m.code == 8; },
                                30s))
            << b.output();

        const size_t fromA = a.lines().size(), fromB = b.lines().size();
        a.signal(SIGTERM);
        b.signal(SIGTERM);
        auto takenA = a.waitForLine("received: Core Service shutting down", 60s, fromA);
        auto takenB = b.waitForLine("received: Core Service shutting down", 60s, fromB);
        const auto seenTaken = std::chrono::steady_clock::now();
        auto codeA = a.waitExit(60s);
        auto codeB = b.waitExit(60s);
        const auto took = std::chrono::steady_clock::now() - seenTaken;
        onA.close();
        onB.close();
        ASSERT_TRUE(codeA.has_value()) << "A did not end\n" << a.output();
        ASSERT_TRUE(codeB.has_value()) << "B did not end\n" << b.output();
        EXPECT_EQ(*codeA, 0) << "--- A\n" << a.output();
        EXPECT_EQ(*codeB, 0) << "--- B\n" << b.output();
        // The services' own bound is 5 s from taking the signal (exit 1 and an ERROR past it),
        // read here by each one's own clock: its line that took the signal to its last line.
        ASSERT_TRUE(takenA && takenB) << "--- A\n" << a.output() << "--- B\n" << b.output();
        for (auto* p : {&a, &b}) {
            const std::vector<std::string> lines = p->lines();
            const auto first = pellamartest::loggedSecondsOf(lines[p == &a ? *takenA : *takenB]);
            const auto last = pellamartest::lastLoggedSecondsOf(lines);
            ASSERT_TRUE(first && last) << p->output();
            EXPECT_LE(*last - *first, 5.0) << p->output();
        }
        // As the test saw it, from reading both lines to reaping both: the bound and the slack a
        // loaded machine needs (either process left unscheduled for seconds).
        EXPECT_LE(took, pellamartest::kShutdownPromise + pellamartest::kShutdownLoadSlack)
            << "--- A\n" << a.output() << "--- B\n" << b.output();
        if (HasFailure()) return;
    }
}

}  // namespace

}  // namespace two_services_stop_together_system_test
