// What the instructor tool and the service say is what happened, one row a case, over the real
// ports of one Pellamar: a `patients` given while the service starts waits for it (never refused
// "no such service is offered"); a start of a patient started before is refused as such (never
// "started" for a start that did nothing); a counted watch whose values do not come ends by its
// deadline saying how many came; a training case's progress is in the service's log (no bare
// line on its standard output); and an orderly SIGTERM logs no lost message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <csignal>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

namespace instructor_says_what_happened_system_test {

using namespace std::chrono;

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdult = 6;
constexpr int32_t kStateRunning = 5;
constexpr int32_t kStatePaused = 7;

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// A line of the service's log: "<seconds>.<us>|<LEVEL>|<source>|<line>|<thread>|<text>".
bool isLogLine(const std::string& line, const std::string& level) {
    const size_t bar = line.find('|');
    return bar != std::string::npos && line.find_first_not_of(" 0123456789.") == bar &&
           line.compare(bar + 1, level.size(), level) == 0;
}

struct Case {
    const char* what;
    std::function<void()> before;  // what the row needs done first
    std::string args;              // {P}: the row's patient
    int code;                      // the tool's exit status
    std::string said;              // in its output (exit 0) or its error output
    std::function<void(const systemtest::ToolRun&, milliseconds)> check;  // the effect; the run's duration
};

TEST(InstructorSaysWhatHappened, EachCaseIsSaidAsItHappened) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    const int32_t base = pellamartest::freePortBase();
    ASSERT_NE(base, 0);
    const std::string group =
        "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".224";
    pellamartest::PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));

    // The UI port listens some seconds before the service offers its application sessions (the
    // crossbar's start, the core data manager's, the core service's): the first `patients` that
    // reaches it comes in that time, and waits for the service instead of being refused.
    systemtest::ToolRun early;
    const auto startDeadline = steady_clock::now() + kStartup;
    for (;;) {
        early = systemtest::runToolWithin(base, "--timeout 120 patients", "says-early", 240);
        if (early.code != 4 || early.err.find("cannot connect") == std::string::npos) break;
        ASSERT_LT(steady_clock::now(), startDeadline) << "the UI port never listened\n" << p.output();
        std::this_thread::sleep_for(milliseconds(100));
    }
    {
        SCOPED_TRACE("patients while the service starts");
        EXPECT_EQ(early.code, 0) << early.out << early.err << p.output();
        EXPECT_FALSE(p.waitForLine("no such service is offered", milliseconds(0)).has_value()) << p.output();
        // The case was met: the request came before the service offered it, and was held.
        EXPECT_TRUE(p.waitForLine("held: the service is starting", milliseconds(0)).has_value())
            << "the tool's session request did not come during the start-up\n" << p.output();
    }
    ASSERT_EQ(pellamartest::waitUntilReady(p, kStartup), "") << p.output();

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto opened = client.openFromProfile(kRestingAdult, kAnswer);
    ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
    const int32_t patient = *opened;
    const std::string P = hexId(patient);
    // Its events answer the pauses and resumes below.
    ASSERT_TRUE(client.subscribeEvents(patient));
    auto stateIs = [&](int32_t expected, const char* why) {
        const auto list = client.listPatients(kAnswer);
        ASSERT_TRUE(list.has_value());
        bool found = false;
        for (const auto& e : *list) {
            if (e.id != patient) continue;
            found = true;
            EXPECT_EQ(e.words[1], expected) << why;
        }
        EXPECT_TRUE(found) << "the patient is no longer listed";
    };
    auto pause = [&](bool paused) { ASSERT_TRUE(client.pause(patient, paused, kAnswer).has_value()); };
    auto valueLines = [](const std::string& out) {
        int n = 0;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) n += line.find(",HR,") != std::string::npos ? 1 : 0;
        return n;
    };

    const std::vector<Case> cases = {
        {"a start of the opened patient", nullptr, "start {P}", 0, "started",
         [&](const systemtest::ToolRun&, milliseconds) { stateIs(kStateRunning, "the start did not start it"); }},
        // The service answers this start as started (1) though it does nothing.
        {"a start of the running patient", nullptr, "start {P}", 1,
         "refused: start: patient {P} is running already (it was started before): nothing was done",
         [&](const systemtest::ToolRun& r, milliseconds) {
             EXPECT_EQ(r.out.find("started"), std::string::npos) << r.out;
             stateIs(kStateRunning, "the refused start changed the patient");
         }},
        {"a start of the paused patient", [&] { pause(true); }, "start {P}", 1,
         "refused: start: patient {P} is paused (it was started before): a start does not resume it",
         [&](const systemtest::ToolRun&, milliseconds) {
             stateIs(kStatePaused, "the refused start changed the patient");
             pause(false);
         }},
        {"a counted watch of the running patient", nullptr, "--csv watch {P} HR --count 3", 0, "",
         [&](const systemtest::ToolRun& r, milliseconds) { EXPECT_EQ(valueLines(r.out), 3) << r.out; }},
        // Paused, its values stop after the first: the watch ends by its deadline (2 s and three
        // periods of 120 ms ten times over: 5.6 s), saying how many came, not at the tool's 2 s
        // answer time-out and never waiting for ever.
        {"a counted watch of the paused patient", [&] { pause(true); }, "--timeout 2 --csv watch {P} HR --count 3", 4,
         "timed out: watch: 3 values of patient {P} were asked (--count 3),",
         [&](const systemtest::ToolRun& r, milliseconds took) {
             EXPECT_NE(r.err.find(std::to_string(valueLines(r.out)) + " arrived within 5600 ms"), std::string::npos)
                 << r.out << r.err;
             EXPECT_LT(valueLines(r.out), 3) << r.out;
             EXPECT_GE(took, milliseconds(5600)) << "ended before its deadline";
             EXPECT_LT(took, seconds(110)) << "not ended by its deadline";
             pause(false);
         }},
        // The runner's progress (its baseline, its scenarios' open and start) is in the log, as
        // INFO lines; nothing of it is printed bare on the service's standard output.
        {"a training case with a baseline and a scenario", nullptr, "training-case 3", 0, "",
         [&](const systemtest::ToolRun&, milliseconds) {
             for (const char* text : {"Applying baseline for refname HR_FACTOR, value 1.25,", "Opening scenario 5A",
                                      "Scenario 5A opened as ref ", "Starting scenario "}) {
                 SCOPED_TRACE(text);
                 const auto at = p.waitForLine(text, kAnswer);
                 ASSERT_TRUE(at.has_value()) << p.output();
                 for (const std::string& line : p.lines()) {
                     if (line.find(text) != std::string::npos) {
                         EXPECT_TRUE(isLogLine(line, "INFO")) << line;
                     }
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        std::string args = c.args, said = c.said;
        for (std::string* s : {&args, &said})
            for (size_t at = s->find("{P}"); at != std::string::npos; at = s->find("{P}")) s->replace(at, 3, P);
        const auto began = steady_clock::now();
        const systemtest::ToolRun r = systemtest::runToolWithin(base, args, "says", 120);
        const auto took = duration_cast<milliseconds>(steady_clock::now() - began);
        EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(said), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
        if (c.check) c.check(r, took);
    }

    // An orderly end with patients running (and an instructor connected, subscribed to the
    // patient's events) loses nothing it should report: no "Crossbar lost a message" line from the signal on.
    const size_t from = p.lines().size();
    p.signal(SIGTERM);
    const auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << "no end within 90 s\n" << p.output();
    EXPECT_EQ(*code, 0) << p.output();
    const std::vector<std::string> lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("Crossbar lost a message"), std::string::npos) << lines[i];
}

}  // namespace instructor_says_what_happened_system_test
