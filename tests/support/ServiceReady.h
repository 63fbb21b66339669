// When a started Pellamar is ready for a test, and how long its end took.
//
// Ready: not at its "Core Service started and running..." alone, but once every engine it started has said so. The start-up's last line comes when the
// steps have run; the simulation engine's RHM server opens on its own thread some seconds later,
// and the engines' threads name themselves after they start. A test that looks at the running
// program (its threads, its descriptors, an engine's answers) before then depends on how fast
// the machine is.
//
// Only the engines this start-up said it started are awaited: a program whose simulation engine
// was not started (a simulator type without one), or whose RHM server failed its step, is ready
// without that line.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellamartest {

// The start-up's last line.
inline constexpr const char* kStartedLine = "Core Service started and running";
// Each engine's own line, in the order the start-up writes them; `startedBy` is the line that
// says the engine was started at all (empty: always started with the core service).
struct EngineStartLine {
    const char* engine;
    const char* startedBy;
    const char* line;
    const char* failedStep;  // the start-up's line when the engine's part failed (nothing awaited)
};
inline constexpr EngineStartLine kEngineStartLines[] = {
    {"core data manager", "", "Starting up Core Data Manager expired session watcher", nullptr},
    {"simulation engine", "Initializing ", "Simulation Engine Control Started Successfully", nullptr},
    {"simulation engine RHM server", "Simulation Engine Control Started Successfully",
     "Simulation Engine RHM Server] has started", "Start-up step 'RHM server' failed"},
    {"log engine generator", "", "Starting the log generator...", nullptr},
    {"log engine patient manager", "", "Starting Log Engine Patient Manager", nullptr},
};

// Waits (up to `limit` in all) for the start-up's last line and then for the start line of every
// engine it started. Empty when ready; else what was not seen, for the failure's message.
// `Process` is the tests' PellamarProcess (a template so that its header can use this one).
template <class Process>
std::string waitUntilReady(Process& p, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now >= deadline ? std::chrono::milliseconds(0)
                               : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    };
    if (!p.waitForLine(kStartedLine, left())) return std::string("no \"") + kStartedLine + "\" line";
    for (const EngineStartLine& e : kEngineStartLines) {
        // Whether the engine was started comes before the start-up's last line: looked at once.
        if (*e.startedBy != '\0' && !p.waitForLine(e.startedBy, std::chrono::milliseconds(0))) continue;
        if (e.failedStep != nullptr && p.waitForLine(e.failedStep, std::chrono::milliseconds(0))) continue;
        if (!p.waitForLine(e.line, left())) return std::string("the ") + e.engine + " never said \"" + e.line + "\"";
    }
    return {};
}

// The same as a bool, for the start helpers that return one.
template <class Process>
bool startedAndReady(Process& p, std::chrono::milliseconds limit) {
    return waitUntilReady(p, limit).empty();
}

// The same for ASSERT_TRUE: on failure its message names what was not seen within `limit` and
// carries the program's output.
template <class Process>
::testing::AssertionResult isReady(Process& p, std::chrono::milliseconds limit) {
    const std::string missing = waitUntilReady(p, limit);
    if (missing.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Pellamar not ready within " << limit.count() << " ms: " << missing
                                         << "\n" << p.output();
}

}  // namespace pellamartest

namespace pellamartest {

// The program's own time stamp of one of its log lines ("  <seconds>.<microseconds>   |INFO |..."
// with the microseconds written without leading zeros), in seconds; nothing when the line has none.
inline std::optional<double> loggedSecondsOf(const std::string& line) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const long long seconds = std::strtoll(line.c_str() + start, &end, 10);
    if (end == line.c_str() + start || *end != '.') return std::nullopt;
    char* after = nullptr;
    const long long micro = std::strtoll(end + 1, &after, 10);
    if (after == end + 1 || micro < 0 || micro > 999999) return std::nullopt;
    return static_cast<double>(seconds) + static_cast<double>(micro) / 1e6;
}

// The stamp of the last stamped line of `lines` (a sanitizer's report has none).
inline std::optional<double> lastLoggedSecondsOf(const std::vector<std::string>& lines) {
    for (size_t i = lines.size(); i-- > 0;)
        if (auto t = loggedSecondsOf(lines[i])) return t;
    return std::nullopt;
}

// The shutdown bound the program promises: its own end within 5 s of taking SIGTERM (past it the
// program says so and exits 1). The program's part is measured by its own clock, from its line
// that took the signal to its last line; the test's view, from the moment it read that line to
// the exit it reaped, adds how long a loaded machine may leave either process unscheduled.
inline constexpr std::chrono::milliseconds kShutdownPromise{5000};
inline constexpr std::chrono::milliseconds kShutdownLoadSlack{25000};

struct Ending {
    std::optional<int> code;              // nothing: no end within the test's deadline
    std::optional<double> programSeconds;  // from its "received" line to its last line, its clock
    std::chrono::milliseconds seen{0};     // from the test reading the "received" line to the exit
    // The program's own measure of its end, from its "shutdown ended in <n> ms of its own time"
    // line: the wall time less what its threads waited for a processor (nothing without the line).
    std::optional<double> ownSeconds;
};

// The "<n>" of the program's "Core Service shutdown ended in <n> ms of its own time" line, in
// seconds; nothing when `lines` has none.
inline std::optional<double> ownShutdownSecondsOf(const std::vector<std::string>& lines) {
    static const std::string kEnded = "Core Service shutdown ended in ";
    for (size_t i = lines.size(); i-- > 0;) {
        const size_t at = lines[i].find(kEnded);
        if (at == std::string::npos) continue;
        char* end = nullptr;
        const long long ms = std::strtoll(lines[i].c_str() + at + kEnded.size(), &end, 10);
        if (end == lines[i].c_str() + at + kEnded.size() || ms < 0) return std::nullopt;
        return static_cast<double>(ms) / 1000.0;
    }
    return std::nullopt;
}

// SIGTERM (or `number`), then the exit code and how long the end took, from when the program
// took the signal.
template <class Process>
Ending terminateAndMeasure(Process& p, int number = SIGTERM,
                                  std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    Ending e;
    const size_t from = p.lines().size();
    const auto asked = std::chrono::steady_clock::now();
    p.signal(number);
    const auto taken = p.waitForLine("received: Core Service shutting down", limit, from);
    const auto takenAt = std::chrono::steady_clock::now();
    e.code = p.waitExit(limit);
    const auto endedAt = std::chrono::steady_clock::now();
    e.seen = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - (taken ? takenAt : asked));
    const std::vector<std::string> lines = p.lines();
    if (taken && !lines.empty()) {
        const auto first = loggedSecondsOf(lines[*taken]);
        const std::optional<double> last = lastLoggedSecondsOf(lines);
        if (first && last) e.programSeconds = *last - *first;
    }
    e.ownSeconds = ownShutdownSecondsOf(lines);
    return e;
}

}  // namespace pellamartest
