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
#include "InstructorToolRun.h"
#include "ModelWiring.h"
#include "Models.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVADataControlGroup.h"
#include "PatientPhysiology.h"
#include "PellamarProcess.h"
#include "PhysiologyRanges.h"
#include "RestingAdultSession.h"

#include <cstdio>
#include <set>
#include <sstream>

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

// Every variable the patient carries that the program's own tables say is ramped (a row of the
// core service's identifier table with a ramp, a range, no clock, not a value the models compute
// every tick, a value in its range now) is asked one ramp at speed 1, all of them together, over
// 30 s of patient time, to a quarter of its range away. Each ramp is either refused (said by name
// in the reply, its cause in the log) or it does what its row's ramp kind says: a linear ramp
// stands between its start and its target midway, near the line at the patient's time, and holds
// its target once its duration has passed; unit steps stand between the two midway and hold the
// target after; a jump holds its start midway and the target after; a pulse (the venous CO2
// shift, the head's fluid volume, a shock, a pacer's stimulus, a sound, a request) reads its
// target midway and 0 once its duration has passed. A pulse asked through the tool is said as one.
TEST_F(RampTimeSystem, EveryRampedVariableStandsOnItsLineAndHoldsItsTarget) {
    namespace model = com_kelmo::model;
    ASSERT_EQ(model::initPhysiologyLibrary(), 0);
    ASSERT_EQ(copyBuiltInIdentifiers(), 0);
    ASSERT_EQ(buildCoreServiceIdentifiers(), 0);
    constexpr int32_t kDurationMs = 30000;
    constexpr size_t kBatch = 150;
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%08X", static_cast<uint32_t>(patient_));
    const systemtest::ToolRun listed = systemtest::runTool(base_, std::string("variables ") + idText, "ramp-line");
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::vector<std::string> carried;
    {
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) carried.push_back(line);
    }
    ASSERT_GT(carried.size(), 600u) << listed.out;
    // Reads the named values and the patient's time, in subscriptions of their own.
    auto readAll = [&](const std::vector<std::string>& names, std::map<std::string, float>* out, float* timeMs) {
        instructor::InstructorClient once;
        std::string error;
        ASSERT_TRUE(once.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) << error;
        auto clock = once.subscribe(patient_, {"PATIENT_TIME"}, 1000000, kAnswer);
        ASSERT_TRUE(clock && clock->size() == 1) << p_.output();
        *timeMs = clock->front().value;
        for (size_t from = 0; from < names.size(); from += kBatch) {
            const std::vector<std::string> part(names.begin() + from,
                                                names.begin() + std::min(names.size(), from + kBatch));
            auto got = once.subscribe(patient_, part, 1000000, kAnswer);
            ASSERT_TRUE(got) << "the subscription was not answered\n" << p_.output();
            for (const auto& v : *got) (*out)[v.name] = v.value;
        }
    };
    // Each candidate's ramp kind, as its identifier row gives it.
    std::map<std::string, int32_t> kindOf;
    std::vector<std::string> candidates;
    for (const std::string& name : carried) {
        const CoreServiceIdentifierRecord* row = findCoreServiceIdentifier(name.c_str());
        model::VariableRange r{};
        if (row == nullptr || (row->rampKind & 1) != 0 || !model::findVariableRange(name.c_str(), &r)) continue;
        const bool linear = row->rampKind != RAMP_UNIT_STEPS && row->rampKind != RAMP_JUMP && row->rampKind != RAMP_PULSE;
        // A linear ramp of a whole-number value is refused (and tested so by the range sweep); the
        // other kinds deliver whole values.
        if (r.clock || (linear && (!r.ramps || r.whole))) continue;
        const int32_t identifier = model::findIdentifierIndex(name.c_str());
        if (r.what == model::VariableClass::IDENTIFIER && identifier >= 0 &&
            model::computedEveryTickKind(0, identifier) != model::ComputedKind::NONE)
            continue;
        // The fluids' volumes are given by their own administration path.
        if (model::isFluid(identifier)) continue;
        // The mannequin's cuffs, bleeding controls and pacer states, which the simulation engine
        // writes back at once (a set of them does not hold either).
        if (name == "CUFFL" || name == "CUFFR" || name.rfind("HEMCTRL_", 0) == 0 || name == "PCC" || name == "PM")
            continue;
        candidates.push_back(name);
        kindOf[name] = linear ? RAMP_LINEAR : row->rampKind;
    }
    std::map<std::string, float> start;
    float t0 = 0.0f;
    ASSERT_NO_FATAL_FAILURE(readAll(candidates, &start, &t0));
    std::map<std::string, float> target;
    std::vector<instructor::NamedValue> asked;
    for (const std::string& name : candidates) {
        model::VariableRange r{};
        model::findVariableRange(name.c_str(), &r);
        const float now = start[name];
        if (!std::isfinite(now) || now == r.marker || !model::isVariableValueInRange(r, now)) continue;
        float step = 0.25f * (r.max - r.min);
        if (r.whole) step = std::max(1.0f, std::round(step));
        const float to = now + step <= r.max ? now + step : now - step;
        if (!(step > 0.0f) || !model::isVariableValueInRange(r, to)) continue;
        // A pulse to 0 could not be told from its end.
        if (kindOf[name] == RAMP_PULSE && to == 0.0f) continue;
        target[name] = to;
        asked.push_back({name, to, kDurationMs});
    }
    ASSERT_GT(asked.size(), 250u);
    // The venous CO2 shift is pulsed through the tool, which says what it does.
    const std::string toolPulse = "VENOUS_CO2_SHIFT";
    ASSERT_EQ(kindOf.count(toolPulse), 1u);
    ASSERT_EQ(kindOf[toolPulse], RAMP_PULSE);
    ASSERT_EQ(target.count(toolPulse), 1u);
    std::set<std::string> refused;
    for (size_t from = 0; from < asked.size(); from += kBatch) {
        std::vector<instructor::NamedValue> part;
        for (size_t i = from; i < std::min(asked.size(), from + kBatch); ++i)
            if (asked[i].name != toolPulse) part.push_back(asked[i]);
        const auto r = client_.controlVariables(patient_, instructor::MODE_CHANGE, part, true, kAnswer);
        ASSERT_NE(r.status, instructor::CommandStatus::TimedOut) << p_.output();
        ASSERT_NE(r.status, instructor::CommandStatus::UnknownVariable) << r.unknownName;
        refused.insert(r.refusedNames.begin(), r.refusedNames.end());
    }
    {
        const std::string to = instructor::exactNumber(target[toolPulse]);
        const systemtest::ToolRun pulsed = systemtest::runTool(
            base_, "ramp " + std::string(idText) + " " + toolPulse + " " + to + " " + std::to_string(kDurationMs),
            "ramp-pulse");
        EXPECT_EQ(pulsed.code, 0) << pulsed.err;
        EXPECT_EQ(pulsed.out, std::string(idText) + " pulse " + toolPulse + " " + to + " for " +
                                  std::to_string(kDurationMs) + " ms, then 0\n")
            << pulsed.err;
        if (pulsed.code != 0) refused.insert(toolPulse);
    }
    std::vector<std::string> ramped;
    std::map<int32_t, int32_t> rampedOfKind;
    for (const auto& v : asked)
        if (refused.count(v.name) == 0) {
            ramped.push_back(v.name);
            ++rampedOfKind[kindOf[v.name]];
        }
    EXPECT_GT(ramped.size(), 250u) << "most of the variables ramp";
    // The pulses are ramped as the designed pulses they are: the venous CO2 shift, the head's fluid
    // volume and the shock at least.
    for (const char* pulse : {"VENOUS_CO2_SHIFT", "HBF_VOLUME", "DEFIB"})
        EXPECT_EQ(refused.count(pulse), 0u) << pulse << " was refused a pulse";
    EXPECT_GE(rampedOfKind[RAMP_PULSE], 3);

    // Midway: where its kind stands at the patient's time of the read (a read of some hundred
    // values spans a few passes; a tenth of the ramp is far more).
    auto elapsedNow = [&] {
        std::map<std::string, float> none;
        float t = 0.0f;
        readAll({}, &none, &t);
        return static_cast<double>(t) - t0;
    };
    const auto deadline = steady_clock::now() + minutes(5);
    while (elapsedNow() < 0.4 * kDurationMs) {
        ASSERT_LT(steady_clock::now(), deadline) << "the patient's time did not run\n" << p_.output();
        std::this_thread::sleep_for(milliseconds(250));
    }
    std::map<std::string, float> midway;
    float tm = 0.0f;
    ASSERT_NO_FATAL_FAILURE(readAll(ramped, &midway, &tm));
    const double elapsed = static_cast<double>(tm) - t0;
    ASSERT_LT(elapsed, 0.7 * kDurationMs) << "the midway read came too late to tell";
    for (const std::string& name : ramped) {
        const double from = start[name], to = target[name], v = midway[name];
        const double line = from + (to - from) * elapsed / kDurationMs;
        const std::string what = name + " (ramp kind " + std::to_string(kindOf[name]) + ") reads " +
                                 std::to_string(v) + " at " + std::to_string(elapsed) + " ms of its " +
                                 std::to_string(kDurationMs) + " ms ramp from " + std::to_string(from) + " to " +
                                 std::to_string(to);
        switch (kindOf[name]) {
        case RAMP_PULSE: EXPECT_EQ(v, to) << what << " (a pulse reads its target)"; break;
        case RAMP_JUMP: EXPECT_EQ(v, from) << what << " (a jump holds its start)"; break;
        case RAMP_UNIT_STEPS:
            EXPECT_TRUE(v >= std::min(from, to) && v <= std::max(from, to)) << what << " (steps stand between)";
            break;
        default:
            EXPECT_TRUE(v > std::min(from, to) && v < std::max(from, to) &&
                        std::fabs(v - line) <= 0.1 * std::fabs(to - from))
                << what << " (the line: " << line << ")";
            break;
        }
    }
    // Once its duration has surely passed, each holds its target, and a pulse is over: 0.
    while (elapsedNow() < kDurationMs + 3000.0) {
        ASSERT_LT(steady_clock::now(), deadline) << "the patient's time did not run\n" << p_.output();
        std::this_thread::sleep_for(milliseconds(250));
    }
    std::map<std::string, float> after;
    float ta = 0.0f;
    ASSERT_NO_FATAL_FAILURE(readAll(ramped, &after, &ta));
    for (const std::string& name : ramped) {
        const float expected = kindOf[name] == RAMP_PULSE ? 0.0f : target[name];
        EXPECT_NEAR(after[name], expected, 1e-5 * std::fabs(expected) + 1e-6)
            << name << " (ramp kind " << kindOf[name] << ") after its ramp from " << start[name] << " to "
            << target[name];
    }
}

}  // namespace ramp_time_system_test
