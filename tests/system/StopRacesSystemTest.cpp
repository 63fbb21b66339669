// Requests raced against a patient's stop, on a running Pellamar driven over its UI port by the
// instructor tool (as processes) and by a raw client of the application protocol. Whatever order
// the service takes them in, what each requester is told is what happened:
// - a scenario open sent with the stop of a started patient: either refused (tool exit 1) with one
//   WARNING naming the patient and that it is stopping or stopped, and no row of that open; or
//   accepted (exit 0) with its close row (after its open row), the scenario ending with its patient;
// - two stops of one patient: one stops it (one stop row), the other is refused (tool exit 1, or
//   the stop event with success 0 to a raw client) with one WARNING naming the patient and why;
// - a start sent with the stop of an opened patient: either started (a start row before the stop
//   row) or refused (tool exit 1, or started 0 to a raw client) with one WARNING naming the patient
//   and that it is stopping or stopped, and no start row.
// One service a race, a new patient a round. The rounds stay below the refusal lines a sender may
// have in one window, so that every refusal's line is written.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

namespace stop_races_system_test {

using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
constexpr int kRounds = 16;
constexpr int32_t kRestingAdult = 6;
constexpr int32_t kOneBolus = 91;
const std::string kDatabase = "Quorvane_Valdo";
// What the tool says when it refuses a command on a patient its core service no longer lists,
// before sending anything.
const std::string kNotListedByTool = ": the core service has no patient ";
constexpr int32_t kPatientStartCode = 0x2000002, kPatientStopCode = 0x2000005;
constexpr int32_t kScenarioOpenCode = 0x20000002, kScenarioCloseCode = 0x2000000A;

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

void connect(instructor::InstructorClient& c, int32_t base) {
    std::string error;
    ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
}

void endService(pellamartest::PellamarProcess& p) {
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// The log rows of `patient` written after row `after`: {id, code} in order, read until `enough`
// holds for them or the deadline passes.
template <class Enough>
std::vector<std::vector<std::string>> rowsOf(int32_t patient, int64_t after, Enough enough) {
    const std::string sql = "SELECT id, code FROM log_message WHERE id > " + std::to_string(after) + " AND ref = '" +
                            std::to_string(patient) + "' ORDER BY id";
    std::vector<std::vector<std::string>> rows;
    for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline;) {
        if (auto got = pellamartest::queryRows(kDatabase, sql)) rows = *got;
        if (enough(rows)) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return rows;
}

int count(const std::vector<std::vector<std::string>>& rows, int32_t code) {
    int n = 0;
    for (const auto& r : rows) n += r.size() > 1 && r[1] == std::to_string(code) ? 1 : 0;
    return n;
}

// Index of the first row with `code`, or rows.size().
size_t firstOf(const std::vector<std::vector<std::string>>& rows, int32_t code) {
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].size() > 1 && rows[i][1] == std::to_string(code)) return i;
    return rows.size();
}

// Every log row after `after`, whichever patient it names: {id, code, ref, value_b}.
std::string everyRowAfter(int64_t after) {
    std::string text = "every row after " + std::to_string(after) + ":\n";
    if (auto got = pellamartest::queryRows(kDatabase, "SELECT id, code, ref, value_b FROM log_message WHERE id > " +
                                                          std::to_string(after) + " ORDER BY id"))
        for (const auto& r : *got) text += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
    return text;
}

std::string dump(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& r : rows) text += r[0] + " " + r[1] + "\n";
    return text;
}

// The WARNING lines from line `from` on that contain every one of `words`.
std::vector<std::string> warnings(pellamartest::PellamarProcess& p, size_t from, const std::vector<std::string>& words) {
    std::vector<std::string> found;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        bool all = lines[i].find("WARNING") != std::string::npos;
        for (const std::string& w : words) all = all && lines[i].find(w) != std::string::npos;
        if (all) found.push_back(lines[i]);
    }
    return found;
}

// Waits until a WARNING with every one of `words` is written after line `from` (the refusal's
// line is written before its answer leaves, and read from the program's output by a thread).
std::vector<std::string> awaitWarnings(pellamartest::PellamarProcess& p, size_t from,
                                       const std::vector<std::string>& words) {
    for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline;) {
        auto found = warnings(p, from, words);
        if (!found.empty()) return found;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return {};
}

// The lines the scenario engine wrote from line `from` on (its sources all begin "Scenario").
std::vector<std::string> scenarioEngineLines(pellamartest::PellamarProcess& p, size_t from) {
    std::vector<std::string> found;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find("|Scenario") != std::string::npos) found.push_back(lines[i]);
    return found;
}

// Of `lines`, the WARNING and ERROR ones.
std::vector<std::string> saidLines(const std::vector<std::string>& lines) {
    std::vector<std::string> said;
    for (const std::string& line : lines)
        if (line.find("|WARNING|") != std::string::npos || line.find("|ERROR") != std::string::npos) said.push_back(line);
    return said;
}

// A line's message: what follows its time, level, source, line and thread fields.
std::string messageOf(const std::string& line) {
    size_t at = 0;
    for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find('|', at + (field == 0 ? 0 : 1));
    return at == std::string::npos ? line : line.substr(at + 1);
}

bool saysStoppingOrStopped(const std::string& line) {
    return line.find("is stopping") != std::string::npos || line.find("is stopped") != std::string::npos;
}

// Two calls released together; the second leaves `delay` after the first.
template <class A, class B>
auto race(A first, B second, microseconds delay) {
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    auto a = std::async(std::launch::async, [first, released] {
        released.wait();
        return first();
    });
    auto b = std::async(std::launch::async, [second, released, delay] {
        released.wait();
        std::this_thread::sleep_for(delay);
        return second();
    });
    go.set_value();
    return std::make_pair(a.get(), b.get());
}

}  // namespace

TEST(StopRaces, AScenarioOpenSentWithTheStopOfAStartedPatientIsRefusedWithItsCauseOrEndsWithThePatient) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 161, kStartup));
    instructor::InstructorClient main;
    ASSERT_NO_FATAL_FAILURE(connect(main, base));
    int accepted = 0, refused = 0, refusedByTool = 0, openRowsNotWritten = 0, refusalsCounted = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = main.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        const int32_t patient = *id;
        auto started = main.start(patient, kAnswer);
        ASSERT_TRUE(started && *started == 1) << p.output();
        const std::string idText = hexId(patient);
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        const size_t from = p.lines().size();
        const std::string tag = "stop-race-open-" + std::to_string(round);
        // The two tools' start-ups vary by milliseconds; the stop's own delay spreads the orders.
        auto [opened, stopped] = race(
            [&] { return systemtest::runTool(base, "scenario-open " + idText + " " + std::to_string(kOneBolus), tag + "-open"); },
            [&] { return systemtest::runTool(base, "stop " + idText, tag + "-stop"); }, microseconds(500 * (round % 8)));
        ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err << p.output();
        ASSERT_TRUE(opened.code == 0 || opened.code == 1) << opened.out << opened.err;
        const bool wasAccepted = opened.code == 0;
        (wasAccepted ? accepted : refused) += 1;
        const auto rows = rowsOf(patient, before, [wasAccepted](const auto& r) {
            return count(r, kPatientStopCode) == 1 && (!wasAccepted || count(r, kScenarioCloseCode) == 1);
        });
        EXPECT_EQ(count(rows, kPatientStopCode), 1) << dump(rows);
        if (wasAccepted) {
            // Accepted: its open row, then its close row (an open the log engine hears only after
            // it let the stopped patient go is that life's row at its stop time), and the scenario
            // ends with its patient (the engine lists it no more).
            EXPECT_EQ(count(rows, kScenarioOpenCode), 1) << "an accepted open without its open row\n" << dump(rows);
            EXPECT_EQ(count(rows, kScenarioCloseCode), 1) << "an accepted open never closed\n"
                                                          << dump(rows) << everyRowAfter(before) << opened.out;
            if (count(rows, kScenarioOpenCode) == 1) {
                EXPECT_LT(firstOf(rows, kScenarioOpenCode), firstOf(rows, kScenarioCloseCode)) << dump(rows);
            } else {
                ++openRowsNotWritten;
            }
            bool listed = true;
            for (auto deadline = steady_clock::now() + kAnswer; listed && steady_clock::now() < deadline;) {
                auto list = main.scenarioList(kAnswer);
                ASSERT_TRUE(list.has_value());
                listed = false;
                for (const auto& e : *list) listed = listed || e.patientId == patient;
                if (listed) std::this_thread::sleep_for(milliseconds(100));
            }
            EXPECT_FALSE(listed) << "a scenario of the stopped patient " << idText << " is still listed";
        } else if (opened.err.find(kNotListedByTool) != std::string::npos) {
            // The tool found the patient gone from the list before it sent anything: its own
            // refusal, the engine asked nothing.
            ++refusedByTool;
            EXPECT_EQ(count(rows, kScenarioOpenCode), 0) << dump(rows);
            EXPECT_TRUE(warnings(p, from, {"Cannot open scenario", idText}).empty()) << p.output();
        } else {
            // Refused: said by the tool and by one WARNING naming the patient and the cause.
            EXPECT_NE(opened.err.find("refused"), std::string::npos) << opened.err;
            EXPECT_EQ(count(rows, kScenarioOpenCode), 0) << "a refused open has an open row\n" << dump(rows);
            const auto said = awaitWarnings(p, from, {"Cannot open scenario", idText});
            ASSERT_EQ(said.size(), 1u) << "a refused open without its one WARNING\n" << p.output();
            EXPECT_TRUE(saysStoppingOrStopped(said[0])) << said[0];
            // Said once: the scenario engine writes no other WARNING or ERROR for it, and no line
            // of the engine names the patient in decimal.
            const std::vector<std::string> engineLines = scenarioEngineLines(p, from);
            EXPECT_EQ(saidLines(engineLines).size(), 1u) << "a refused open said more than once\n" << p.output();
            for (const std::string& line : engineLines)
                EXPECT_EQ(messageOf(line).find(std::to_string(patient)), std::string::npos) << line;
            ++refusalsCounted;
        }
        if (HasFailure()) break;
    }
    std::printf("%d opens accepted (%d without their open row), %d refused (%d by the tool before it sent the open, "
                "%d counted line by line)\n",
                accepted, openRowsNotWritten, refused, refusedByTool, refusalsCounted);
    main.close();
    endService(p);
}

TEST(StopRaces, OfTwoStopsOfOnePatientOneStopsItAndTheOtherIsRefusedWithItsWarning) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 162, kStartup));
    instructor::InstructorClient main, raw, second;
    ASSERT_NO_FATAL_FAILURE(connect(main, base));
    ASSERT_NO_FATAL_FAILURE(connect(raw, base));
    ASSERT_NO_FATAL_FAILURE(connect(second, base));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = main.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        const int32_t patient = *id;
        // Odd rounds: a started patient; even: one opened only.
        if (round % 2 == 1) {
            auto started = main.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        const std::string idText = hexId(patient);
        ASSERT_TRUE(raw.subscribeEvents(patient));
        ASSERT_TRUE(second.subscribeEvents(patient));
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        const size_t from = p.lines().size();
        const std::string tag = "stop-race-stop-" + std::to_string(round);
        const auto rawStop = [&patient](instructor::InstructorClient& c) {
            int32_t success = -1;
            auto event = c.stop(patient, kAnswer);
            if (event && !event->integer(4, &success)) success = -1;
            return success;
        };
        // Rounds 0 and 1 of every four: two raw clients of the protocol, the second 0 or 0.25 ms
        // behind (it then waits for the patient's lock behind the first); rounds 2 and 3: the
        // tool and a raw client. A tool's stop is said as its exit code (0 stopped, 1 refused).
        systemtest::ToolRun tool;
        int32_t rawStopped = -1;
        if (round % 4 < 2) {
            int32_t secondStopped = -1;
            std::tie(secondStopped, rawStopped) =
                race([&] { return rawStop(second); }, [&] { return rawStop(raw); }, microseconds(250 * (round % 2)));
            ASSERT_TRUE(secondStopped == 0 || secondStopped == 1) << "the second client's stop was not answered";
            tool.code = secondStopped == 1 ? 0 : 1;
        } else {
            std::tie(tool, rawStopped) = race([&] { return systemtest::runTool(base, "stop " + idText, tag); },
                                              [&] { return rawStop(raw); }, microseconds(round % 2 == 0 ? 0 : 1500));
        }
        ASSERT_TRUE(tool.code == 0 || tool.code == 1) << tool.out << tool.err;
        ASSERT_TRUE(rawStopped == 0 || rawStopped == 1) << "the raw client's stop was not answered";
        EXPECT_EQ((tool.code == 0 ? 1 : 0) + rawStopped, 1)
            << "not one stop said stopped: tool " << tool.code << " " << tool.out << tool.err << " raw " << rawStopped;
        const auto rows = rowsOf(patient, before, [](const auto& r) { return count(r, kPatientStopCode) == 1; });
        EXPECT_EQ(count(rows, kPatientStopCode), 1) << dump(rows);
        const auto said = awaitWarnings(p, from, {"stop_patient", idText});
        ASSERT_EQ(said.size(), 1u) << "the refused stop without its one WARNING\n" << p.output();
        EXPECT_NE(said[0].find("Refused request from application"), std::string::npos) << said[0];
        EXPECT_TRUE(saysStoppingOrStopped(said[0])) << said[0];
        if (HasFailure()) break;
    }
    main.close();
    raw.close();
    second.close();
    endService(p);
}

TEST(StopRaces, AStartSentWithTheStopIsStartedBeforeItOrRefusedWithItsCauseAndWarning) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 163, kStartup));
    instructor::InstructorClient main, starter, stopper;
    ASSERT_NO_FATAL_FAILURE(connect(main, base));
    ASSERT_NO_FATAL_FAILURE(connect(starter, base));
    ASSERT_NO_FATAL_FAILURE(connect(stopper, base));
    int started = 0, refused = 0, refusedByTool = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = main.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        const int32_t patient = *id;
        const std::string idText = hexId(patient);
        ASSERT_TRUE(stopper.subscribeEvents(patient));
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        const size_t from = p.lines().size();
        const std::string tag = "stop-race-start-" + std::to_string(round);
        const auto delay = microseconds(250 * (round % 4));
        const auto stop = [&] { return stopper.stop(patient, kAnswer).has_value(); };
        bool wasStarted = false;
        if (round % 4 == 3) {
            // The tool starts, a raw client stops.
            auto [start, stopped] =
                race([&] { return systemtest::runTool(base, "start " + idText, tag); }, stop, delay);
            ASSERT_TRUE(stopped) << "the stop was not answered";
            ASSERT_TRUE(start.code == 0 || start.code == 1) << start.out << start.err;
            wasStarted = start.code == 0;
            if (!wasStarted) {
                EXPECT_NE(start.err.find("refused"), std::string::npos) << start.out << start.err;
            }
            if (!wasStarted && start.err.find(kNotListedByTool) != std::string::npos) {
                // The tool found the patient gone from the list and sent no start: the service
                // owes no WARNING, and acted on no start.
                const auto rows = rowsOf(patient, before, [](const auto& r) { return count(r, kPatientStopCode) == 1; });
                EXPECT_EQ(count(rows, kPatientStartCode), 0) << dump(rows);
                EXPECT_TRUE(warnings(p, from, {"start_patient", idText}).empty()) << p.output();
                ++refused;
                ++refusedByTool;
                if (HasFailure()) break;
                continue;
            }
        } else {
            // Two raw clients of the protocol: the stop leaves first on even rounds (the start
            // then waits for the patient's lock behind it), the start first on odd ones.
            const auto start = [&] { return starter.start(patient, kAnswer); };
            std::optional<int32_t> startReply;
            bool stopped = false;
            if (round % 2 == 0) {
                std::tie(stopped, startReply) = race(stop, start, delay);
            } else {
                std::tie(startReply, stopped) = race(start, stop, delay);
            }
            ASSERT_TRUE(stopped) << "the stop was not answered";
            ASSERT_TRUE(startReply.has_value()) << "the start was not answered";
            wasStarted = *startReply == 1;
        }
        (wasStarted ? started : refused) += 1;
        const auto rows = rowsOf(patient, before, [](const auto& r) { return count(r, kPatientStopCode) == 1; });
        EXPECT_EQ(count(rows, kPatientStopCode), 1) << dump(rows);
        if (wasStarted) {
            EXPECT_EQ(count(rows, kPatientStartCode), 1) << dump(rows);
            EXPECT_LT(firstOf(rows, kPatientStartCode), firstOf(rows, kPatientStopCode)) << dump(rows);
        } else {
            // No start row at all (one after the stop would be a row of a patient gone).
            EXPECT_EQ(count(rows, kPatientStartCode), 0) << "a refused start has a start row\n" << dump(rows);
            const auto said = awaitWarnings(p, from, {"start_patient", idText});
            ASSERT_EQ(said.size(), 1u) << "the refused start without its one WARNING\n" << p.output();
            EXPECT_TRUE(saysStoppingOrStopped(said[0])) << said[0];
        }
        if (HasFailure()) break;
    }
    std::printf("%d starts done, %d refused (%d by the tool before it sent the start)\n", started, refused, refusedByTool);
    main.close();
    starter.close();
    stopper.close();
    endService(p);
}


// A bookmark sent with the stop of a started patient: either made before the stop (its reply
// names the bookmark, and its one row says made, before the stop's row) or refused (the reply
// naming no bookmark, or the tool's exit 1) with the cause that the patient is stopping or
// stopped, and no row of a bookmark made. Raw clients race on most rounds; the tool bookmarks on
// every fourth, and says the cause itself.
TEST(StopRaces, ABookmarkSentWithTheStopIsMadeBeforeItOrRefusedAsStoppingAndNeverLoggedAsMade) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 165, kStartup));
    instructor::InstructorClient main, marker, stopper;
    ASSERT_NO_FATAL_FAILURE(connect(main, base));
    ASSERT_NO_FATAL_FAILURE(connect(marker, base));
    ASSERT_NO_FATAL_FAILURE(connect(stopper, base));
    constexpr int32_t kBookmarkCode = 0x2000009;
    int made = 0, refused = 0, refusedByTool = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = main.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        const int32_t patient = *id;
        auto started = main.start(patient, kAnswer);
        ASSERT_TRUE(started && *started == 1) << p.output();
        const std::string idText = hexId(patient);
        ASSERT_TRUE(stopper.subscribeEvents(patient));
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        const size_t from = p.lines().size();
        const std::string name = "stop-race-bookmark-" + std::to_string(round);
        const auto delay = microseconds(250 * (round % 4));
        const auto stop = [&] { return stopper.stop(patient, kAnswer).has_value(); };
        bool wasMade = false, answeredNone = false;
        if (round % 4 == 3) {
            auto [marked, stopped] =
                race([&] { return systemtest::runTool(base, "bookmark " + idText + " " + name, name); }, stop, delay);
            ASSERT_TRUE(stopped) << "the stop was not answered";
            ASSERT_TRUE(marked.code == 0 || marked.code == 1) << marked.out << marked.err;
            wasMade = marked.code == 0;
            if (!wasMade) {
                // Said with its cause: stopping or stopped (or, found gone before it was sent,
                // the tool's own refusal of a patient the service no longer lists).
                const bool byTool = marked.err.find(kNotListedByTool) != std::string::npos;
                EXPECT_TRUE(byTool || saysStoppingOrStopped(marked.err)) << marked.err;
                refusedByTool += byTool ? 1 : 0;
                answeredNone = !byTool;
            }
        } else {
            const auto mark = [&] { return marker.bookmark(patient, name, kAnswer, &answeredNone); };
            std::optional<instructor::BookmarkEntry> entry;
            bool stopped = false;
            if (round % 2 == 0) {
                std::tie(stopped, entry) = race(stop, mark, delay);
            } else {
                std::tie(entry, stopped) = race(mark, stop, delay);
            }
            ASSERT_TRUE(stopped) << "the stop was not answered";
            wasMade = entry.has_value();
            // A refusal of a patient stopping or stopped is answered at once, never by silence.
            if (!wasMade) {
                EXPECT_TRUE(answeredNone) << "a refused bookmark without its answer\n" << p.output();
            }
        }
        (wasMade ? made : refused) += 1;
        const std::string sql = "SELECT id, code, c4 FROM log_message WHERE id > " + std::to_string(before) +
                                " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
        std::vector<std::vector<std::string>> rows;
        for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline;) {
            if (auto got = pellamartest::queryRows(kDatabase, sql)) rows = *got;
            if (count(rows, kPatientStopCode) == 1 && (!wasMade || count(rows, kBookmarkCode) == 1)) break;
            std::this_thread::sleep_for(milliseconds(200));
        }
        std::string text;
        for (const auto& r : rows) text += r[0] + " " + r[1] + " " + r[2] + "\n";
        ASSERT_EQ(count(rows, kPatientStopCode), 1) << text;
        if (wasMade) {
            ASSERT_EQ(count(rows, kBookmarkCode), 1) << "a bookmark made without its row\n" << text;
            EXPECT_EQ(rows[firstOf(rows, kBookmarkCode)][2], "1") << text;
            EXPECT_LT(firstOf(rows, kBookmarkCode), firstOf(rows, kPatientStopCode)) << "after its stop\n" << text;
        } else {
            // No row that says made; none at all after the stop's.
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i][1] != std::to_string(kBookmarkCode)) continue;
                EXPECT_NE(rows[i][2], "1") << "a refused bookmark logged as made\n" << text;
                EXPECT_LT(i, firstOf(rows, kPatientStopCode)) << "a bookmark row after the stop's\n" << text;
            }
            if (answeredNone) {
                const auto said = awaitWarnings(p, from, {"bookmark_patient", idText});
                ASSERT_EQ(said.size(), 1u) << "the refused bookmark without its one WARNING\n" << p.output();
                EXPECT_TRUE(saysStoppingOrStopped(said[0])) << said[0];
            }
        }
        if (HasFailure()) break;
    }
    std::printf("%d bookmarks made, %d refused (%d by the tool before it sent the bookmark)\n", made, refused,
                refusedByTool);
    main.close();
    marker.close();
    stopper.close();
    endService(p);
}

// A scenario jump sent with the stop of the scenario's patient: the tool is answered at once
// whichever comes first (jumped, or refused as a scenario that no longer runs or is not open),
// never after its whole time-out ("answers but did not carry out", said only when nothing came).
TEST(StopRaces, AScenarioJumpSentWithTheStopIsAnsweredAtOnce) {
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(p, &base, 167, kStartup));
    instructor::InstructorClient main, stopper;
    ASSERT_NO_FATAL_FAILURE(connect(main, base));
    ASSERT_NO_FATAL_FAILURE(connect(stopper, base));
    constexpr int32_t kWaitingScenario = 90;  // its first state waits; it has a second state
    int jumped = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = main.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        const int32_t patient = *id;
        auto started = main.start(patient, kAnswer);
        ASSERT_TRUE(started && *started == 1) << p.output();
        auto opened = main.scenarioOpen(patient, kWaitingScenario, 0x100 + round, kAnswer);
        ASSERT_TRUE(opened) << p.output();
        int32_t ref = instructor::NO_ID;
        ASSERT_TRUE(opened->integer(8, &ref));
        ASSERT_NE(ref, instructor::NO_ID) << p.output();
        ASSERT_TRUE(main.scenarioStart(ref, kAnswer)) << p.output();
        auto tree = main.scenarioRead(ref, kAnswer);
        ASSERT_TRUE(tree && tree->states.size() >= 2) << p.output();
        const int32_t target = tree->states[1].id;
        ASSERT_TRUE(stopper.subscribeEvents(patient));
        const auto stop = [&] { return stopper.stop(patient, kAnswer).has_value(); };
        const auto begun = steady_clock::now();
        auto [jump, stopped] = race(
            [&] {
                return systemtest::runTool(base, "--timeout 120 scenario-jump " + hexId(ref) + " " + hexId(target),
                                           "stop-race-jump-" + std::to_string(round));
            },
            stop, microseconds(20000 * (round % 8)));
        ASSERT_TRUE(stopped) << "the stop was not answered";
        EXPECT_LT(steady_clock::now() - begun, kAnswer) << "the jump waited for its time-out\n" << jump.err;
        ASSERT_TRUE(jump.code == 0 || jump.code == 1) << jump.out << jump.err;
        EXPECT_EQ(jump.err.find("answers but did not carry out"), std::string::npos) << jump.err;
        (jump.code == 0 ? jumped : refused) += 1;
        if (jump.code == 1) {
            EXPECT_NE(jump.err.find("refused: scenario-jump"), std::string::npos) << jump.err;
        }
        if (HasFailure()) break;
    }
    std::printf("%d jumps done, %d refused\n", jumped, refused);
    main.close();
    stopper.close();
    endService(p);
}

}  // namespace stop_races_system_test
