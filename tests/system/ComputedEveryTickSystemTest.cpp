// A value the models compute every tick (the mean arterial pressure, the arterial line's systolic
// pressure) from the instructor tool, run as a user runs it, on the real Pellamar with a watcher on
// the UI port: a plain set or ramp of it is refused (exit status 1 and the service's WARNING naming
// the value, the patient and who asked), and the patient keeps the model's value; an override is
// what the watcher then reads, held while the patient's time runs on; reset-var gives the value
// back to the model.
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

namespace computed_every_tick_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
constexpr auto kArrival = seconds(20);
constexpr int32_t kRestingAdult = 6;
// Patient time (PATIENT_TIME counts milliseconds) over which a value must hold or stay away.
constexpr float kHeldMs = 5000.0f;

systemtest::ToolRun runTool(int32_t base, const std::string& arguments) {
    return systemtest::runTool(base, arguments, "computed-every-tick-tool");
}

class Watch {
public:
    Watch(instructor::InstructorClient& client, std::vector<int32_t> handles) : client_(client), handles_(handles) {
        latest_.assign(handles.size(), std::nanf(""));
    }
    // Reads updates until `done` holds for the latest values (each update seen), or the deadline.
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

bool modelPressure(float v) { return v > 40.0f && v < 140.0f && v != 90.0f; }

TEST(ComputedEveryTickSystem, SetAndRampOfAComputedValueAreRefusedOverrideHoldsAndResetVarGivesItBack) {
    PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, &base, 171, kStartup));

    instructor::InstructorClient watcher;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, watcher, base, kRestingAdult, kAnswer, &id, &idText));
    const std::vector<std::string> names{"MAP", "EXT_SABP", "PATIENT_TIME"};
    auto watched = watcher.subscribe(id, names, 120000, kAnswer);
    ASSERT_TRUE(watched && watched->size() == 3u) << "the subscription was not answered\n" << p.output();
    std::vector<int32_t> handles;
    for (const std::string& name : names)
        for (const auto& s : *watched)
            if (s.name == name) handles.push_back(s.handle);
    ASSERT_EQ(handles.size(), 3u);
    Watch watch(watcher, handles);
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return modelPressure(v[0]) && v[2] > 0.0f; },
                            duration_cast<milliseconds>(kAnswer)))
        << "no resting patient: " << text(watch.latest());

    // A plain set and a ramp of each: refused by the tool's exit and the service's WARNING.
    for (const char* arguments : {"set %s MAP 90", "set %s EXT_SABP 118", "ramp %s MAP 90 2000", "ramp %s EXT_SABP 118 2000"}) {
        char command[96];
        std::snprintf(command, sizeof command, arguments, idText.c_str());
        const systemtest::ToolRun r = runTool(base, command);
        EXPECT_EQ(r.code, 1) << command << "\nout: " << r.out << "\nerr: " << r.err;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << command << "\n" << r.err;
    }
    EXPECT_TRUE(p.waitForLine("Refused value of MAP (instructor): 90 is not taken: MAP is computed every tick (by the "
                              "model, or from what the mannequin measures): it is never set; override it to hold a "
                              "value; patient " + idText + "; asked for by application 0x",
                              kArrival))
        << p.output();
    EXPECT_TRUE(p.waitForLine("Refused value of EXT_SABP (instructor): EXT_SABP is computed every tick (by the model, or "
                              "from what the mannequin measures): it is never ramped; override it to hold a value",
                              kArrival))
        << p.output();
    // Nothing refused reached the patient: over some seconds of its time the watcher never reads
    // the values asked for.
    float from = watch.latest()[2];
    bool shown = false;
    ASSERT_TRUE(watch.until(
        [&](const std::vector<float>& v) {
            shown = shown || v[0] == 90.0f || v[1] == 118.0f;
            return v[2] >= from + kHeldMs;
        },
        duration_cast<milliseconds>(kAnswer)));
    EXPECT_FALSE(shown) << "a refused value reached the patient: " << text(watch.latest());

    // An override holds against the model while the patient's time runs on.
    const systemtest::ToolRun held = runTool(base, "override " + idText + " MAP 90");
    ASSERT_EQ(held.code, 0) << "out: " << held.out << "\nerr: " << held.err;
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return v[0] == 90.0f; }, duration_cast<milliseconds>(kArrival)))
        << "the override never showed: " << text(watch.latest()) << "\n" << p.output();
    from = watch.latest()[2];
    bool lost = false;
    ASSERT_TRUE(watch.until(
        [&](const std::vector<float>& v) {
            lost = lost || v[0] != 90.0f;
            return lost || v[2] >= from + kHeldMs;
        },
        duration_cast<milliseconds>(kAnswer)));
    EXPECT_FALSE(lost) << "the override was lost: " << text(watch.latest());

    // reset-var: the model's own pressure again.
    const systemtest::ToolRun release = runTool(base, "reset-var " + idText + " MAP");
    ASSERT_EQ(release.code, 0) << "out: " << release.out << "\nerr: " << release.err;
    EXPECT_TRUE(watch.until([](const std::vector<float>& v) { return modelPressure(v[0]); }, duration_cast<milliseconds>(kArrival)))
        << "reset-var did not give MAP back to the model: " << text(watch.latest()) << "\n" << p.output();
}


// The models' states (a temperature, the veins' volume, a compartment's gas pressure), the
// mannequin's measurements and a clock: each refusal from the tool says what the value is and what
// changes it; an override holds a state while the patient's time runs on.
TEST(ComputedEveryTickSystem, StatesMeasurementsAndClocksAreRefusedWithWhatTheyAre) {
    PellamarProcess p;
    int32_t base = 0;
    ASSERT_NO_FATAL_FAILURE(startValdoService(p, &base, 172, kStartup));

    instructor::InstructorClient watcher;
    int32_t id = 0;
    std::string idText;
    ASSERT_NO_FATAL_FAILURE(systemtest::openAndStartPatient(p, watcher, base, kRestingAdult, kAnswer, &id, &idText));
    const std::vector<std::string> names{"Tpa", "PATIENT_TIME"};
    auto watched = watcher.subscribe(id, names, 120000, kAnswer);
    ASSERT_TRUE(watched && watched->size() == 2u) << "the subscription was not answered\n" << p.output();
    std::vector<int32_t> handles;
    for (const std::string& name : names)
        for (const auto& s : *watched)
            if (s.name == name) handles.push_back(s.handle);
    ASSERT_EQ(handles.size(), 2u);
    Watch watch(watcher, handles);
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return std::isfinite(v[0]) && v[1] > 0.0f; },
                            duration_cast<milliseconds>(kAnswer)))
        << "no running patient: " << text(watch.latest());

    struct Row {
        const char* command;
        const char* line;
    };
    const Row rows[] = {
        {"set %s Tpa 40", "Refused value of Tpa (instructor): 40 is not taken: Tpa is a state its model integrates (the "
                          "model copies its own value over it at every run and moves on from there): it is never set; "
                          "override it to hold a value; patient "},
        {"set %s vethv 2500", "Refused value of vethv (instructor): 2500 is not taken: vethv is a volume its model "
                              "integrates every tick (the model copies its own value over it at every run, forced or "
                              "not): it is never set; give or take fluids to change it (an override does not hold it "
                              "either); patient "},
        {"set %s ppISOvr 1", "Refused value of ppISOvr (instructor): 1 is not taken: ppISOvr is a state its model "
                             "integrates every tick (the model copies its own value over it at every run, forced or "
                             "not): it is never set; an override does not hold it either; patient "},
        {"override %s ppISOvr 1", "Refused value of ppISOvr (instructor): 1 is not taken: ppISOvr is a state its model "
                                  "integrates every tick (the model copies its own value over it at every run, forced "
                                  "or not): it is never overridden; an override does not hold it either; patient "},
        {"ramp %s VENT_VOL_M 500 2000", "Refused value of VENT_VOL_M (instructor): VENT_VOL_M is what the mannequin "
                                        "measures (its next measurement replaces any value): it is never ramped; set it "
                                        "to show a value until then; patient "},
        {"ramp %s ACCU_FLUID_BALANCE 500 2000", "Refused value of ACCU_FLUID_BALANCE (instructor): ACCU_FLUID_BALANCE is a "
                                                "clock or counter the patient advances itself: it is never ramped; patient "},
    };
    for (const Row& row : rows) {
        char command[96];
        std::snprintf(command, sizeof command, row.command, idText.c_str());
        const systemtest::ToolRun r = runTool(base, command);
        EXPECT_EQ(r.code, 1) << command << "\nout: " << r.out << "\nerr: " << r.err;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << command << "\n" << r.err;
        EXPECT_TRUE(p.waitForLine(std::string(row.line) + idText + "; asked for by application 0x", kArrival))
            << command << "\n" << p.output();
    }

    // The mannequin's measurement is set, and holds.
    const systemtest::ToolRun measured = runTool(base, "set " + idText + " VENT_VOL_M 500");
    EXPECT_EQ(measured.code, 0) << "out: " << measured.out << "\nerr: " << measured.err;

    // An override holds the temperature while the patient's time runs on.
    const systemtest::ToolRun held = runTool(base, "override " + idText + " Tpa 40");
    ASSERT_EQ(held.code, 0) << "out: " << held.out << "\nerr: " << held.err;
    ASSERT_TRUE(watch.until([](const std::vector<float>& v) { return v[0] == 40.0f; }, duration_cast<milliseconds>(kArrival)))
        << "the override never showed: " << text(watch.latest()) << "\n" << p.output();
    const float from = watch.latest()[1];
    bool lost = false;
    ASSERT_TRUE(watch.until(
        [&](const std::vector<float>& v) {
            lost = lost || v[0] != 40.0f;
            return lost || v[1] >= from + kHeldMs;
        },
        duration_cast<milliseconds>(kAnswer)));
    EXPECT_FALSE(lost) << "the override was lost: " << text(watch.latest());
}

}  // namespace

}  // namespace computed_every_tick_system_test
