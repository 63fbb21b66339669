// A patient stopped at once after its start, over and over, on a running Pellamar driven over its
// UI port (the stop sent right behind the start): the stop often reaches the core service while
// the simulation engine is still setting up its control components for the patient, and the log
// engine still subscribing to the patient's values (their subscriptions are then refused). That
// is no fault: neither engine logs an ERROR, every patient ends stopped with its start and stop
// rows in the log, and the simulation engine, detached, takes the next patient.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace quick_stop_system_test {

using namespace std::chrono;

namespace {

constexpr int kCycles = 40;
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo logs
constexpr int32_t kStartRow = 0x2000002;         // the log's row of event 274
constexpr int32_t kStopRow = 0x2000005;          // the log's row of event 276

// The number of log rows of `code` under `patient` after row `after` (the database outlives the
// runs of the service, which give patient ids again); -1 when the database cannot be asked.
int64_t rowCount(int32_t patient, int32_t code, int64_t after) {
    const std::string sql = "SELECT COUNT(*) FROM log_message WHERE id > " + std::to_string(after) + " AND ref = '" +
                            std::to_string(patient) + "' AND code = " + std::to_string(code);
    const auto rows = pellamartest::queryRows(kDatabase, sql);
    return rows && !rows->empty() ? std::stoll((*rows)[0][0]) : -1;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The source field of a service log line ("  time  |LEVEL  |Source   |line |thread|text"), if the
// line is one of level `level`.
bool isLine(const std::string& line, const std::string& level, std::string* source) {
    const size_t at = line.find("|" + level);
    if (at == std::string::npos) return false;
    const size_t from = line.find('|', at + 1);
    if (from == std::string::npos) return false;
    const size_t to = line.find('|', from + 1);
    *source = trimmed(line.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1));
    return true;
}

bool ofTheSimulationEngine(const std::string& source) {
    return source.rfind("ORVASE", 0) == 0 || source.rfind("ORVASimulation", 0) == 0;
}

bool ofTheLogEngine(const std::string& source) {
    return source.rfind("ORVALog", 0) == 0 || source.rfind("ORVALE", 0) == 0;
}

}  // namespace

TEST(QuickStopSystem, APatientStoppedWhileTheEngineSetsItUpStopsWithoutAnErrorAndTheEngineTakesTheNext) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0;
    int32_t first = instructor::NO_ID;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 91, base, first));
    const int64_t beforeFirstStop = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(beforeFirstStop, 0) << "the log database cannot be asked";
    auto stopped = client.stop(first, seconds(30));
    ASSERT_TRUE(stopped.has_value()) << p.output();
    // The first patient's stop row is written behind its event, and the quick patients take its
    // id again: the rows counted below begin after it.
    for (auto deadline = steady_clock::now() + seconds(60);
         rowCount(first, kStopRow, beforeFirstStop) < 1 && steady_clock::now() < deadline;)
        std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(rowCount(first, kStopRow, beforeFirstStop), 1) << "the first patient's stop row";

    const int64_t since = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(since, 0) << "the log database cannot be asked";
    std::map<int32_t, int64_t> lives;  // the quick cycles of each patient id
    for (int cycle = 0; cycle < kCycles && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto id = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(30));
        ASSERT_TRUE(id && *id != instructor::NO_ID) << p.output();
        ASSERT_TRUE(client.subscribeEvents(*id));
        // The stop is sent right behind the start, on the same connection: the core service
        // carries them out in that order, the stop while the engine sets the patient up.
        ASSERT_TRUE(client.send(2, 3, instructor::wordsBody({*id})));
        const auto stop = client.stop(*id, seconds(30));
        ASSERT_TRUE(stop.has_value()) << "no answer to the stop\n" << p.output();
        int32_t success = 0;
        EXPECT_TRUE(stop->integer(4, &success) && success == 1) << "the stop was refused";
        const int32_t patient = *id;
        ++lives[patient];
        const auto started = client.waitFor(
            [patient](const instructor::AppMessage& m) {
                int32_t replyId = 0;
                return m.protocol == 1 && m.category == 2 && m.code == 259 && m.integer(0, &replyId) &&
                       replyId == patient;
            },
            seconds(30));
        int32_t startedFlag = 0;
        EXPECT_TRUE(started && started->integer(4, &startedFlag) && startedFlag == 1) << "the start was refused";
    }

    // Every patient stopped.
    const systemtest::ToolRun listed = systemtest::runTool(base, "patients", "quick-patients");
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(trimmed(listed.out), "(none)") << "patients left running\n" << listed.out;
    // Each quick patient has its start row and its stop row, as a patient that ran longer (the
    // log engine writes them behind the events: waited for, with a generous deadline). Counted
    // before another patient starts: the ids are given again.
    for (const auto& [patient, n] : lives) {
        int64_t starts = -1, stops = -1;
        for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
            starts = rowCount(patient, kStartRow, since);
            stops = rowCount(patient, kStopRow, since);
            if (starts >= n && stops >= n) break;
            std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_EQ(starts, n) << "start rows of patient " << patient;
        EXPECT_EQ(stops, n) << "stop rows of patient " << patient;
    }

    // The engine was let go by each and takes a patient started now.
    const size_t before = p.lines().size();
    const systemtest::ToolRun opened = systemtest::runTool(base, "open 6", "quick-open-last");
    ASSERT_EQ(opened.code, 0) << opened.err;
    const systemtest::ToolRun started = systemtest::runTool(base, "start " + trimmed(opened.out), "quick-start-last");
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_TRUE(p.waitForLine("control component is being compiled", seconds(60), before).has_value())
        << "the engine did not set up the last patient\n" << p.output();

    int cutShort = 0;
    int logCutShort = 0;
    std::string errors;
    int logErrors = 0;
    std::string firstLogErrors;  // a burst is hundreds of lines: the first few are shown
    std::map<std::string, int> otherErrors;  // by source: said, not this test's matter
    for (const std::string& line : p.lines()) {
        std::string source;
        if (line.find("was stopped while the simulation engine set up its control components") != std::string::npos)
            ++cutShort;
        if (line.find("was stopped while the log engine subscribed to its values") != std::string::npos) ++logCutShort;
        if (line.find("not attached: the simulation engine drives patient") != std::string::npos)
            ADD_FAILURE() << "the engine kept a stopped patient: " << line;
        if (!isLine(line, "ERROR", &source)) continue;
        if (ofTheSimulationEngine(source)) {
            errors += line + "\n";
        } else if (ofTheLogEngine(source)) {
            if (++logErrors <= 5) firstLogErrors += line + "\n";
        } else {
            ++otherErrors[source];
        }
    }
    EXPECT_EQ(errors, "") << "ERRORs of the simulation engine in " << kCycles << " quick start/stop cycles";
    EXPECT_EQ(logErrors, 0) << "ERRORs of the log engine in " << kCycles << " quick start/stop cycles, the first:\n"
                            << firstLogErrors;
    std::printf("[ info ] %d of %d stops met the engine's set-up\n", cutShort, kCycles);
    std::printf("[ info ] %d of %d stops met the log engine's subscriptions\n", logCutShort, kCycles);
    for (const auto& [source, n] : otherErrors) std::printf("[ info ] %d ERROR lines of %s\n", n, source.c_str());

    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace quick_stop_system_test
