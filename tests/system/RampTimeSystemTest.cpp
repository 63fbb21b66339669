// Linear ramps at speed 50 over the real UI port of a running Pellamar (-simtype valdo, the
// private database, a started resting adult): a ramp's duration is patient time. Several ramps of
// different variables and durations (the longest FIO2 over 300,000 ms, one of them downwards) are
// started together while the patient is paused, so that they start at one known patient time, and
// run at speed 50 once it resumes. The patient's time (PATIENT_TIME) is watched with the values,
// in the same published updates. A pass of the patient's values reads the clock for the ramps,
// writes them into the model and then reads the model's outputs, its time among them; the model
// runs on meanwhile (50 ticks in 12 ms at speed 50, more when the pass waits on a loaded machine),
// so a ramp's value belongs to a patient time between the time of the update before and that of
// the update after its own. At every update each ramp stands on the line from its start to its
// target within that stretch of patient time, it has not reached its target before its duration
// can have passed, and it holds its target exactly once its duration has surely passed. Besides,
// a few patient ticks of tolerance, whatever the wall clock did (a loaded machine may not keep
// speed 50; the patient's time is the judge). A ramp that runs at another rate (one tick a pass)
// leaves the stretch within a minute of patient time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace ramp_time_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr float kSpeed = 50.0f;
constexpr int32_t kOutputPeriodUs = 120000;  // the watch's period
constexpr double kTickMs = 12.0;             // one patient tick
// A few patient ticks (a value and the patient's time are read in one pass, the time from the
// model's last step) and one output period (an update shows the state of its pass).
constexpr double kToleranceMs = 5 * kTickMs + kOutputPeriodUs / 1000.0;

struct Ramp {
    const char* name;
    float target;
    int32_t durationMs;
};

// Different variables and durations; RR_FACTOR moves down.
const Ramp kRamps[] = {
    {"FIO2", 60.0f, 300000},
    {"HR_FACTOR", 2.0f, 60000},
    {"SVR_FACTOR", 1.5f, 30000},
    {"RR_FACTOR", 0.5f, 120000},
};

// What one update showed: the patient's time and each ramped variable's value.
struct Sample {
    double timeMs;
    std::map<std::string, float> values;
};

class RampTimeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p_, launched_, client_, 153, base_, patient_));
    }
    void TearDown() override {
        reader_.close();
        client_.close();
        if (!launched_) return;
        p_.signal(SIGTERM);
        EXPECT_EQ(p_.waitExit(seconds(90)), 0) << p_.output();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out{"PATIENT_TIME"};
        for (const Ramp& r : kRamps) out.push_back(r.name);
        return out;
    }
    // The named values of one pass, read by a subscription of their own.
    std::map<std::string, float> valuesNow() {
        instructor::InstructorClient once;
        std::string error;
        std::map<std::string, float> out;
        if (!once.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) return out;
        auto got = once.subscribe(patient_, names(), kOutputPeriodUs, kAnswer);
        if (got)
            for (const auto& v : *got) out[v.name] = v.value;
        return out;
    }

    pellamartest::PellamarProcess p_;
    bool launched_ = false;
    instructor::InstructorClient client_;
    instructor::InstructorClient reader_;
    int32_t base_ = 0;
    int32_t patient_ = instructor::NO_ID;
};

}  // namespace

TEST_F(RampTimeSystem, LinearRampsKeepToThePatientsTimeAtSpeed50) {
    auto fast = client_.speed(patient_, kSpeed, kAnswer);
    ASSERT_TRUE(fast) << "no speed event\n" << p_.output();
    int32_t success = 0;
    ASSERT_TRUE(fast->integer(8, &success));
    ASSERT_EQ(success, 1) << p_.output();
    // The ramps start from a time the patient has reached: on a loaded machine its first ticks may
    // not have come yet when the speed is answered.
    {
        const auto deadline = steady_clock::now() + seconds(60);
        while (valuesNow()["PATIENT_TIME"] <= 0.0f) {
            ASSERT_LT(steady_clock::now(), deadline) << "the patient's time never ran\n" << p_.output();
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    ASSERT_TRUE(client_.pause(patient_, true, kAnswer)) << "no pause event\n" << p_.output();
    // Paused, the patient's time stands: read it (and the values the ramps start from) until two
    // reads agree, the last pass before the pause having come.
    std::map<std::string, float> at;
    {
        const auto deadline = steady_clock::now() + seconds(60);
        std::map<std::string, float> before = valuesNow();
        for (;;) {
            std::this_thread::sleep_for(milliseconds(300));
            at = valuesNow();
            if (at.size() == names().size() && at == before) break;
            ASSERT_LT(steady_clock::now(), deadline) << "the paused patient's time did not stand\n" << p_.output();
            before = at;
        }
    }
    const double t0 = at["PATIENT_TIME"];
    ASSERT_GT(t0, 0.0) << "the patient's time never ran";
    for (const Ramp& r : kRamps) ASSERT_NE(at[r.name], r.target) << r.name << " starts at its target";

    // The watch: one subscription of the patient's time and the ramped variables, kept while
    // the ramps run.
    std::string error;
    ASSERT_TRUE(reader_.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) << error;
    auto subscribed = reader_.subscribe(patient_, names(), kOutputPeriodUs, kAnswer);
    ASSERT_TRUE(subscribed && subscribed->size() == names().size()) << p_.output();
    std::map<int32_t, std::string> byHandle;
    Sample known{t0, {}};
    for (const auto& v : *subscribed) {
        byHandle[v.handle] = v.name;
        if (v.name != "PATIENT_TIME") known.values[v.name] = v.value;
    }

    std::vector<instructor::NamedValue> asked;
    for (const Ramp& r : kRamps) asked.push_back({r.name, r.target, r.durationMs});
    const auto started = client_.controlVariables(patient_, instructor::MODE_CHANGE, asked, true, kAnswer);
    ASSERT_EQ(started.status, instructor::CommandStatus::Done) << p_.output();
    ASSERT_TRUE(client_.pause(patient_, false, kAnswer)) << "no resume event\n" << p_.output();

    // Every update until the patient's time has passed the longest ramp's end by a margin.
    int32_t longest = 0;
    for (const Ramp& r : kRamps) longest = std::max(longest, r.durationMs);
    const double until = t0 + longest + 3000.0;
    std::vector<Sample> samples;
    const auto deadline = steady_clock::now() + minutes(10);
    while (known.timeMs < until) {
        ASSERT_LT(steady_clock::now(), deadline)
            << "the patient's time reached only " << known.timeMs - t0 << " ms of " << until - t0 << " ms\n"
            << p_.output();
        auto m = reader_.next(seconds(5));
        if (!m || m->protocol != 1 || m->category != 2 || m->code != 8) continue;
        std::vector<instructor::VariableUpdate> updates;
        if (!instructor::decodeUpdates(*m, &updates)) continue;
        bool timed = false;
        for (const auto& u : updates) {
            if (u.patientId != patient_ || byHandle.count(u.handle) == 0) continue;
            const std::string& name = byHandle[u.handle];
            if (name == "PATIENT_TIME") {
                known.timeMs = u.value;
                timed = true;
            } else {
                known.values[name] = u.value;
            }
        }
        if (timed) samples.push_back(known);
    }

    for (const Ramp& r : kRamps) {
        SCOPED_TRACE(r.name);
        const float from = at[r.name];
        const double span = static_cast<double>(r.target) - from;
        const auto lineAt = [&](double elapsed) { return from + span * std::clamp(elapsed / r.durationMs, 0.0, 1.0); };
        // Float rounding of the values.
        const double rounding = 1e-5 * std::fabs(r.target) + 1e-6;
        int32_t during = 0;
        std::optional<double> firstAtTarget, lastBeforeTarget;
        for (size_t i = 0; i < samples.size(); ++i) {
            const Sample& s = samples[i];
            const double elapsed = s.timeMs - t0;
            // The stretch of patient time the value may belong to: from the update before to the
            // update after (the first and last updates: their own time), widened by the tolerance.
            const double earliest = (i > 0 ? samples[i - 1].timeMs - t0 : elapsed) - kToleranceMs;
            const double latest = (i + 1 < samples.size() ? samples[i + 1].timeMs - t0 : elapsed) + kToleranceMs;
            const float v = s.values.at(r.name);
            const double low = std::min(lineAt(earliest), lineAt(latest)) - rounding;
            const double high = std::max(lineAt(earliest), lineAt(latest)) + rounding;
            EXPECT_TRUE(v >= low && v <= high)
                << v << " at " << elapsed << " ms of patient time of " << r.durationMs << ": off the line between "
                << lineAt(earliest) << " (" << earliest << " ms) and " << lineAt(latest) << " (" << latest << " ms)";
            if (v == r.target) {
                if (!firstAtTarget) firstAtTarget = latest;
            } else {
                lastBeforeTarget = earliest;
                ++during;
            }
            if (earliest >= r.durationMs) {
                EXPECT_EQ(v, r.target) << "not at its target at " << elapsed << " ms of patient time of "
                                       << r.durationMs;
            }
        }
        EXPECT_GE(during, 10) << "too few updates while the ramp ran";
        ASSERT_TRUE(firstAtTarget.has_value()) << "never reached its target";
        EXPECT_GE(*firstAtTarget, r.durationMs) << "reached its target before its duration";
        ASSERT_TRUE(lastBeforeTarget.has_value());
        EXPECT_LT(*lastBeforeTarget, r.durationMs) << "still short of its target after its duration";
    }
}

}  // namespace ramp_time_system_test
