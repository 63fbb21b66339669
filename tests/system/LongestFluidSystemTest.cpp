// A gain and a loss of the longest duration the running service accepts (what is left of the
// patient's session, said by its refusal of a whole session), given together with
// pellamar-instructor over the real UI port of a running Pellamar (-simtype valdo, the private
// database), run through the whole patient at speed 50 for an hour of its time: at every look the
// fluid balance is what the gain gave less what the loss took by then at their constant rates,
// within 1 % of what both moved, and no vital sign sits at an edge of its domain (the program's own
// table) or outside what a clinician reads of a living adult. The model's own test
// (WholePatientLoss.TheLongestDurationRunsExactlyAtItsStartItsMiddleAndItsEnd in models_tests)
// judges the middle and the end of such a duration, which no run here reaches.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "Models.h"
#include "PellamarProcess.h"

namespace longest_fluid_system_test {

using namespace std::chrono;
namespace model = com_kelmo::model;

namespace {

constexpr auto kAnswer = seconds(60);
constexpr int32_t kRestingAdultProfile = 6;
constexpr long long kSessionMs = 86400000;  // a patient's whole session

// The vital signs judged, by the names an instructor reads them by.
const char* const kVitals[] = {"HR", "MAP", "BP_SYS", "BP_DIA", "CVP_NUM", "CO", "SAO2", "PH", "ppCO2ap", "vethv"};

class LongestFluidSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(model::initPhysiologyLibrary(), 0); }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(pellamar_, &base_, 113, seconds(180)));
        launched_ = true;
    }
    void TearDown() override {
        if (!launched_) return;
        pellamar_.signal(SIGTERM);
        pellamar_.waitExit(seconds(120));
    }
    // The named values of one tick, read by a subscription of their own.
    std::map<std::string, float> valuesNow(const std::vector<std::string>& names) {
        instructor::InstructorClient reader;
        std::string error;
        std::map<std::string, float> out;
        if (!reader.connect("127.0.0.1", static_cast<uint16_t>(base_ + 57), kAnswer, &error)) return out;
        auto got = reader.subscribe(patient_, names, 120000, kAnswer);
        if (got)
            for (const auto& v : *got) out[v.name] = v.value;
        return out;
    }
    // Patient time (s) and the fluid balance (ml) of one tick.
    std::pair<double, float> balanceNow() {
        auto v = valuesNow({"PATIENT_TIME", "ACCU_FLUID_BALANCE"});
        if (v.size() != 2) return {NAN, NAN};
        return {v["PATIENT_TIME"] / 1000.0, v["ACCU_FLUID_BALANCE"]};
    }
    // Waits (generously: the machine may not keep speed 50) until the patient's time reaches `s`.
    bool waitForPatientTime(double s) {
        const auto deadline = steady_clock::now() + minutes(12);
        while (steady_clock::now() < deadline) {
            if (balanceNow().first >= s) return true;
            std::this_thread::sleep_for(milliseconds(500));
        }
        return false;
    }
    // Every vital within its domain and off both its edges (a value the domain cut sits exactly on
    // one), and within what a living resting adult reads.
    void expectNoVitalAtAnEdge(double at) {
        const std::vector<std::string> names(std::begin(kVitals), std::end(kVitals));
        auto v = valuesNow(names);
        for (const std::string& name : names) {
            ASSERT_EQ(v.count(name), 1u) << name << " was not read\n" << pellamar_.output();
            const int32_t index = model::findIdentifierIndex(name.c_str());
            ASSERT_GE(index, 0) << name;
            const model::IdentifierRange* r = model::getIdentifierRange(index);
            ASSERT_NE(r, nullptr) << name;
            EXPECT_TRUE(v[name] > r->domainMin && v[name] < r->domainMax)
                << name << " " << v[name] << " at " << at << " s: on or past an edge of its domain " << r->domainMin
                << ".." << r->domainMax;
        }
        EXPECT_GT(v["HR"], 31.0f);
        EXPECT_LT(v["HR"], 250.0f);
        EXPECT_GT(v["MAP"], 20.0f);
        EXPECT_LT(v["MAP"], 300.0f);
        EXPECT_GT(v["SAO2"], 50.0f);
    }

    pellamartest::PellamarProcess pellamar_;
    bool launched_ = false;
    int32_t base_ = 0;
    instructor::InstructorClient client_;
    int32_t patient_ = 0;
    std::string hex_;
};

}  // namespace

TEST_F(LongestFluidSystem, AGainAndALossOfTheLongestAcceptedDurationRunAtTheirRatesThroughAnHour) {
    ASSERT_NO_FATAL_FAILURE(
        systemtest::openAndStartPatient(pellamar_, client_, base_, kRestingAdultProfile, kAnswer, &patient_, &hex_));
    client_.subscribeEvents(patient_);
    ASSERT_TRUE(client_.speed(patient_, 1.0f, kAnswer).has_value()) << pellamar_.output();
    // What the patient still runs, as the service says when it refuses a whole session.
    const std::string whole = std::to_string(kSessionMs);
    const systemtest::ToolRun refused = systemtest::runTool(base_, "fluids " + hex_ + " user_cryi 1000 " + whole, "longest-over");
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    const std::string marker = "(fluids): a duration of " + whole + " ms is outside what the patient still runs 0..";
    const auto said = pellamar_.waitForLine(marker, kAnswer);
    ASSERT_TRUE(said.has_value()) << pellamar_.output();
    const std::string line = pellamar_.lines().at(*said);
    const double left = std::stod(line.substr(line.find(marker) + marker.size()));
    ASSERT_GT(left, kSessionMs - 600000.0) << "the patient has just started";
    ASSERT_LT(left, kSessionMs);
    // The longest accepted a moment later: what was left, less the minute the commands may take.
    const long long longest = static_cast<long long>(left) - 60000;
    struct Administration {
        const char* fluid;
        float volume;  // ml; negative, a loss
    };
    const Administration given[] = {{"user_cryi", 4000.0f}, {"user_fl", -2000.0f}};
    const auto [t0, b0] = balanceNow();
    ASSERT_FALSE(std::isnan(t0)) << pellamar_.output();
    std::vector<systemtest::ToolRun> runs(std::size(given));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(given); ++i) {
        threads.emplace_back([&, i] {
            runs[i] = systemtest::runTool(base_,
                                          "fluids " + hex_ + " " + given[i].fluid + " " +
                                              std::to_string(static_cast<int>(std::fabs(given[i].volume))) + " " +
                                              std::to_string(longest),
                                          "longest-" + std::to_string(i));
        });
    }
    for (std::thread& t : threads) t.join();
    const double t1 = balanceNow().first;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].code, 0) << given[i].fluid << "\n" << runs[i].out << runs[i].err;
        EXPECT_NE(runs[i].out.find("over " + std::to_string(longest) + " ms"), std::string::npos) << runs[i].out;
    }
    ASSERT_LT(t1 - t0, 2.0) << "the administrations did not start within two seconds of patient time";
    ASSERT_TRUE(client_.speed(patient_, 50.0f, kAnswer).has_value());
    const double seconds = static_cast<double>(longest) / 1000.0;
    for (double at : {30.0, 900.0, 1800.0, 3600.0}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(waitForPatientTime(t0 + at)) << "the patient's time did not reach " << at << " s\n" << pellamar_.output();
        const auto [t, b] = balanceNow();
        double net = 0.0, moved = 0.0;
        for (const Administration& a : given) {
            net += a.volume * (t - t0) / seconds;
            moved += std::fabs(a.volume) * (t - t0) / seconds;
        }
        // Within 1 % of what both moved; the start is known within t1 - t0, and the balance is whole
        // millilitres (half of one besides).
        const double spread = 0.01 * moved + moved / (t - t0) * (t1 - t0) + 0.5;
        EXPECT_NEAR(b - b0, net, spread) << "at " << t - t0 << " s: gain " << given[0].volume << " and loss "
                                         << -given[1].volume << " over " << seconds << " s";
        expectNoVitalAtAnEdge(t - t0);
    }
    // Both still run, and nothing of the patient was cut at a domain.
    EXPECT_EQ(pellamar_.output().find("outside its domain"), std::string::npos) << pellamar_.output();
    EXPECT_EQ(pellamar_.output().find("Non-finite value"), std::string::npos) << pellamar_.output();
}

}  // namespace longest_fluid_system_test
