// A set from the instructor tool of a model input that a model's output also writes (the patient
// position, the heart rate) is what the patient then shows: the real Pellamar, a watcher on the UI
// port that controls nothing, and the tool run as a user runs it. The value holds while the
// patient's time runs on, a ramp of such a variable ends at its target and stays there, and
// reset-var gives the variable back to its model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace held_set_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
// How long a value may take to show at the watcher: far beyond the change's update group and the
// tool's session end, for a loaded machine.
constexpr auto kArrival = seconds(20);
constexpr int32_t kRestingAdult = 6;
// Patient time (PATIENT_TIME counts milliseconds) over which a value set must hold.
constexpr float kHeldMs = 5000.0f;

systemtest::ToolRun runTool(int32_t base, const std::string& arguments) {
    return systemtest::runTool(base, arguments, "held-set-tool");
}

// The watcher's published values as they come: the latest of each handle.
class Watch {
public:
    Watch(instructor::InstructorClient& client, std::vector<int32_t> handles) : client_(client), handles_(handles) {
        latest_.assign(handles.size(), std::nanf(""));
    }
    // Reads updates until `done` holds for the latest values, or the deadline passes.
    bool until(const std::function<bool(const std::vector<float>&)>& done, milliseconds within) {
        const auto deadline = steady_clock::now() + within;
        while (steady_clock::now() < deadline) {
            auto m = client_.waitFor([](const instructor::AppMessage& x) { return x.category == 2 && x.code == 8; },
                                     milliseconds(500));
            std::vector<instructor::VariableUpdate> list;
            if (!m || !instructor::decodeUpdates(*m, &list)) continue;
            for (const auto& u : list)
                for (size_t i = 0; i < handles_.size(); ++i)
                    if (u.handle == handles_[i]) latest_[i] = u.value;
            if (done(latest_)) return true;
        }
        return false;
    }
    const std::vector<float>& latest() const { return latest_; }

private:
    instructor::InstructorClient& client_;
    std::vector<int32_t> handles_;
    std::vector<float> latest_;
};

std::string text(const std::vector<float>& v) {
    std::string s;
    for (float x : v) s += std::to_string(x) + " ";
    return s;
}

bool modelHeartRate(float v) { return v > 30.0f && v < 140.0f; }

TEST(HeldSetSystem, ASetPositionAndHeartRateHoldWhilePatientTimeRunsAndResetVarGivesThemBack) {
    PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, &base, 155, kStartup));

    instructor::InstructorClient watcher;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, watcher, base, kRestingAdult, kAnswer, &id, &idText));
    auto watched = watcher.subscribe(id, {"PATIENT_POSITION", "HR", "PATIENT_TIME"}, 120000, kAnswer);
    ASSERT_TRUE(watched && watched->size() == 3u) << "the subscription was not answered\n" << p.output();
    std::vector<int32_t> handles;
    for (const char* name : {"PATIENT_POSITION", "HR", "PATIENT_TIME"})
        for (const auto& s : *watched)
            if (s.name == name) handles.push_back(s.handle);
    ASSERT_EQ(handles.size(), 3u);
    Watch watch(watcher, handles);
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return v[0] == 0.0f && modelHeartRate(v[1]); },
                            duration_cast<milliseconds>(kAnswer)))
        << "no resting patient: " << text(watch.latest());

    // The position set: it shows, and still shows some seconds of patient time later.
    const systemtest::ToolRun position = runTool(base, "set " + idText + " PATIENT_POSITION 2");
    ASSERT_EQ(position.code, 0) << "out: " << position.out << "\nerr: " << position.err;
    EXPECT_NE(position.out.find("set PATIENT_POSITION 2"), std::string::npos) << position.out;
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return v[0] == 2.0f; }, duration_cast<milliseconds>(kArrival)))
        << "the position set never showed: " << text(watch.latest()) << "\n" << p.output();
    float from = watch.latest()[2];
    bool lost = false;
    ASSERT_TRUE(watch.until(
        [&](const std::vector<float>& v) {
            lost = lost || v[0] != 2.0f;
            return lost || v[2] >= from + kHeldMs;
        },
        duration_cast<milliseconds>(kAnswer)));
    EXPECT_FALSE(lost) << "the position set was lost: " << text(watch.latest());

    // The heart rate set: held against the model that computes it.
    const systemtest::ToolRun rate = runTool(base, "set " + idText + " HR 150");
    ASSERT_EQ(rate.code, 0) << "out: " << rate.out << "\nerr: " << rate.err;
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return v[1] == 150.0f; }, duration_cast<milliseconds>(kArrival)))
        << "the heart rate set never showed: " << text(watch.latest()) << "\n" << p.output();
    from = watch.latest()[2];
    ASSERT_TRUE(watch.until(
        [&](const std::vector<float>& v) {
            lost = lost || v[1] != 150.0f || v[0] != 2.0f;
            return lost || v[2] >= from + kHeldMs;
        },
        duration_cast<milliseconds>(kAnswer)));
    EXPECT_FALSE(lost) << "the heart rate set was lost: " << text(watch.latest());

    // A rate past this patient type's limit (a standard adult's heart beats at most 220 a minute)
    // is refused whole, by the tool's exit and the service's WARNING, and the rate held stays.
    const systemtest::ToolRun past = runTool(base, "set " + idText + " HR 252");
    EXPECT_EQ(past.code, 1) << "out: " << past.out << "\nerr: " << past.err;
    EXPECT_NE(past.err.find("refused"), std::string::npos) << past.err;
    EXPECT_TRUE(p.waitForLine("30..220 for this patient's type", kArrival)) << p.output();
    from = watch.latest()[2];
    ASSERT_TRUE(watch.until(
        [&](const std::vector<float>& v) {
            lost = lost || v[1] != 150.0f;
            return lost || v[2] >= from + kHeldMs;
        },
        duration_cast<milliseconds>(kAnswer)));
    EXPECT_FALSE(lost) << "a refused heart rate reached the patient: " << text(watch.latest());

    // A ramp of it runs to its target and stays there.
    const systemtest::ToolRun ramp = runTool(base, "ramp " + idText + " HR 60 2000");
    ASSERT_EQ(ramp.code, 0) << "out: " << ramp.out << "\nerr: " << ramp.err;
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return v[1] == 60.0f; }, duration_cast<milliseconds>(kArrival)))
        << "the ramp never reached its target: " << text(watch.latest()) << "\n" << p.output();
    from = watch.latest()[2];
    ASSERT_TRUE(watch.until(
        [&](const std::vector<float>& v) {
            lost = lost || v[1] != 60.0f;
            return lost || v[2] >= from + kHeldMs;
        },
        duration_cast<milliseconds>(kAnswer)));
    EXPECT_FALSE(lost) << "the ramp's target was lost: " << text(watch.latest());

    // reset-var: the detected position (none on this patient: 0) and the model's heart rate again.
    const systemtest::ToolRun release = runTool(base, "reset-var " + idText + " PATIENT_POSITION HR");
    ASSERT_EQ(release.code, 0) << "out: " << release.out << "\nerr: " << release.err;
    EXPECT_TRUE(watch.until([](const std::vector<float>& v) { return v[0] == 0.0f && modelHeartRate(v[1]) && v[1] != 60.0f; },
                            duration_cast<milliseconds>(kArrival)))
        << "reset-var did not give the variables back to the model: " << text(watch.latest()) << "\n" << p.output();
}

}  // namespace

}  // namespace held_set_system_test
