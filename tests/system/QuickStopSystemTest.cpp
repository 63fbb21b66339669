// A patient stopped at once after its start, over and over, on a running Pellamar driven over its
// UI port (the stop sent right behind the start): the stop often reaches the core service while
// the simulation engine is still setting up its control components for the patient (their
// subscriptions are then refused). That is no fault: the simulation engine logs no ERROR, every patient ends stopped, and
// the engine, detached, takes the next patient.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace quick_stop_system_test {

using namespace std::chrono;

namespace {

constexpr int kCycles = 40;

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

}  // namespace

TEST(QuickStopSystem, APatientStoppedWhileTheEngineSetsItUpStopsWithoutAnErrorAndTheEngineTakesTheNext) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0;
    int32_t first = instructor::NO_ID;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 91, base, first));
    auto stopped = client.stop(first, seconds(30));
    ASSERT_TRUE(stopped.has_value()) << p.output();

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
    // The engine was let go by each and takes a patient started now.
    const size_t before = p.lines().size();
    const systemtest::ToolRun opened = systemtest::runTool(base, "open 6", "quick-open-last");
    ASSERT_EQ(opened.code, 0) << opened.err;
    const systemtest::ToolRun started = systemtest::runTool(base, "start " + trimmed(opened.out), "quick-start-last");
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_TRUE(p.waitForLine("control component is being compiled", seconds(60), before).has_value())
        << "the engine did not set up the last patient\n" << p.output();

    int cutShort = 0;
    std::string errors;
    std::map<std::string, int> otherErrors;  // by source: said, not this test's matter
    for (const std::string& line : p.lines()) {
        std::string source;
        if (line.find("was stopped while the simulation engine set up its control components") != std::string::npos)
            ++cutShort;
        if (line.find("not attached: the simulation engine drives patient") != std::string::npos)
            ADD_FAILURE() << "the engine kept a stopped patient: " << line;
        if (!isLine(line, "ERROR", &source)) continue;
        if (ofTheSimulationEngine(source)) {
            errors += line + "\n";
        } else {
            ++otherErrors[source];
        }
    }
    EXPECT_EQ(errors, "") << "ERRORs of the simulation engine in " << kCycles << " quick start/stop cycles";
    std::printf("[ info ] %d of %d stops met the engine's set-up\n", cutShort, kCycles);
    for (const auto& [source, n] : otherErrors) std::printf("[ info ] %d ERROR lines of %s\n", n, source.c_str());

    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace quick_stop_system_test
