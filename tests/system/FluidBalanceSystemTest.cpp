// The whole patient's fluid balance over the real UI port of a running Pellamar (-simtype valdo,
// the private database), driven with pellamar-instructor: administrations of 1 s, 60 s, 500 s and
// an hour run to their ends at their constant rates, one of the longest accepted duration (what is
// left of the patient's session, about 86,400 s) runs at its rate, a longer one is refused with
// its range, gains given within a second give their sum up to what the circulation holds (gains
// of one fluid over durations too, each beside the others), and the largest loss accepted leaves
// a circulation that still fills. The patient runs at speed 50 to
// cover an hour of its time in about 72 s; the longest administration is judged on that hour (the
// model's own test, WholePatientLoss in models_tests, runs it to its end). The balance is read
// with the patient's time in one subscription.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace fluid_balance_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(60);
constexpr int32_t kRestingAdultProfile = 6;
constexpr double kSessionMs = 86400000.0;  // a patient's whole session

class FluidBalanceSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(pellamartest::startValdoService(pellamar_, &base_, 109, seconds(180)));
        launched_ = true;
    }
    void TearDown() override {
        if (!launched_) return;
        pellamar_.signal(SIGTERM);
        pellamar_.waitExit(seconds(120));
    }
    void openPatient(float speed) {
        std::string idText;
        ASSERT_NO_FATAL_FAILURE(
            systemtest::openAndStartPatient(pellamar_, client_, base_, kRestingAdultProfile, kAnswer, &patient_, &idText));
        hex_ = idText;
        client_.subscribeEvents(patient_);
        ASSERT_TRUE(client_.speed(patient_, speed, kAnswer).has_value()) << pellamar_.output();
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
            const double t = balanceNow().first;
            if (t >= s) return true;
            std::this_thread::sleep_for(milliseconds(500));
        }
        return false;
    }
    // Tool commands run side by side (they reach the service within a second).
    std::vector<systemtest::ToolRun> together(const std::vector<std::string>& commands, const std::string& tag) {
        std::vector<systemtest::ToolRun> runs(commands.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < commands.size(); ++i) {
            threads.emplace_back([&, i] { runs[i] = systemtest::runTool(base_, commands[i], tag + std::to_string(i)); });
        }
        for (std::thread& t : threads) t.join();
        return runs;
    }
    void expectNoVitalAtAnEdge() {
        auto v = valuesNow({"HR", "MAP", "CO", "SAO2"});
        ASSERT_EQ(v.size(), 4u) << pellamar_.output();
        EXPECT_GT(v["HR"], 31.0f);
        EXPECT_LT(v["HR"], 250.0f);
        EXPECT_GT(v["MAP"], 20.0f);
        EXPECT_LT(v["MAP"], 300.0f);
        EXPECT_GT(v["CO"], 0.0f);
        EXPECT_LT(v["CO"], 900.0f);
        EXPECT_GT(v["SAO2"], 50.0f);
    }

    pellamartest::PellamarProcess pellamar_;
    bool launched_ = false;
    int32_t base_ = 0;
    instructor::InstructorClient client_;
    int32_t patient_ = 0;
    std::string hex_;
};

// One administration of each duration, all running together on one patient (a fluid of each
// kind: a new one of a kind would take the place of the one running). At every look the balance
// is what each has given by then at its constant rate, within 1 % of what was given.
TEST_F(FluidBalanceSystem, EachDurationRunsToItsEndAtItsConstantRate) {
    ASSERT_NO_FATAL_FAILURE(openPatient(1.0f));  // given at speed 1: all within a second of patient time
    struct Administration {
        const char* fluid;
        float volume;  // ml, negative for a loss
        double durationMs;
    };
    // A whole session is more than a started patient still runs: refused with what it still runs,
    // and so is a ramp of that length; nothing of either is given.
    const auto [tr, br] = balanceNow();
    ASSERT_FALSE(std::isnan(tr)) << pellamar_.output();
    const std::string whole = std::to_string(static_cast<long long>(kSessionMs));
    for (const std::string& command : {"fluids " + hex_ + " user_fl 1000 " + whole, "ramp " + hex_ + " HR_FACTOR 1.5 " + whole}) {
        SCOPED_TRACE(command);
        const systemtest::ToolRun refused = systemtest::runTool(base_, command, "fluid-session");
        EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
    }
    const auto said = pellamar_.waitForLine("(fluids): a duration of " + whole + " ms is outside what the patient still runs 0..",
                                            kAnswer);
    ASSERT_TRUE(said.has_value()) << pellamar_.output();
    EXPECT_TRUE(pellamar_.waitForLine("Refused value of HR_FACTOR (instructor): a duration of " + whole +
                                          " ms is outside what the patient still runs 0..",
                                      kAnswer))
        << pellamar_.output();
    // What it still runs, as the refusal said it: the longest accepted a moment later is that, less
    // the minute the commands below may take.
    const std::string marker = "ms is outside what the patient still runs 0..";
    const std::string line = pellamar_.lines().at(*said);
    const size_t at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line;
    const double left = std::stod(line.substr(at + marker.size()));
    ASSERT_GT(left, kSessionMs - 600000.0) << "the patient has just started";
    ASSERT_LT(left, kSessionMs);
    const double longest = left - 60000.0;
    EXPECT_NEAR(balanceNow().second, br, 0.5f) << "a refused administration gave something";
    const Administration given[] = {
        {"user_cryi", 300.0f, 1000.0},     {"user_coli", 300.0f, 60000.0}, {"user_prbci", 300.0f, 500000.0},
        {"user_wbi", 500.0f, 3600000.0}, {"user_fl", -1000.0f, longest},
    };
    const auto [t0, b0] = balanceNow();
    ASSERT_FALSE(std::isnan(t0)) << pellamar_.output();
    std::vector<std::string> commands;
    for (const Administration& a : given) {
        commands.push_back("fluids " + hex_ + " " + a.fluid + " " + std::to_string(static_cast<int>(std::fabs(a.volume))) +
                           " " + std::to_string(static_cast<long long>(a.durationMs)));
    }
    const auto runs = together(commands, "fluid-duration");
    const double t1 = balanceNow().first;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].code, 0) << commands[i] << "\n" << runs[i].out << runs[i].err;
        EXPECT_NE(runs[i].out.find("over " + std::to_string(static_cast<long long>(given[i].durationMs)) + " ms"),
                  std::string::npos)
            << runs[i].out;
    }
    ASSERT_LT(t1 - t0, 2.0) << "the administrations did not start within two seconds of patient time";
    ASSERT_TRUE(client_.speed(patient_, 50.0f, kAnswer).has_value());
    // Given by `t` s after the start, each at its constant rate; the start is known within t1 - t0.
    auto expectedAt = [&](double t, double* spread) {
        double sum = 0.0, total = 0.0;
        *spread = 0.0;
        for (const Administration& a : given) {
            const double d = a.durationMs / 1000.0;
            sum += a.volume * std::min(1.0, t / d);
            total += std::fabs(a.volume) * std::min(1.0, t / d);
            if (t < d + (t1 - t0)) *spread += std::fabs(a.volume) / d * (t1 - t0);
        }
        *spread += 0.01 * total;
        return sum;
    };
    for (double at : {30.0, 250.0, 1800.0, 3605.0}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(waitForPatientTime(t0 + at)) << "the patient's time did not reach " << at << " s\n"
                                                 << pellamar_.output();
        const auto [t, b] = balanceNow();
        double spread = 0.0;
        const double want = expectedAt(t - t0, &spread);
        // The balance is whole millilitres: half of one besides.
        EXPECT_NEAR(b - b0, want, spread + 0.5) << "at " << t - t0 << " s";
        expectNoVitalAtAnEdge();
    }
    // The one of a whole session still runs: the service said nothing of a domain.
    EXPECT_EQ(pellamar_.output().find("of DURFL in model UCV outside its domain"), std::string::npos);
    EXPECT_EQ(pellamar_.output().find("in model UCV outside its domain"), std::string::npos) << pellamar_.output();
}

// Gains given within a second: 2, 4 and 6 of them give their sum; a gain that would take the blood
// volume past twice its first is refused whole with its cause and gives nothing.
TEST_F(FluidBalanceSystem, GainsWithinASecondGiveTheirSumUpToWhatTheBodyHolds) {
    ASSERT_NO_FATAL_FAILURE(openPatient(20.0f));
    struct Batch {
        int gains;
        int volume;
        int accepted;
    };
    // An adult of about 5 l holds about 10: 1000 + 2000 + 1800 fit, then a 5000 no more.
    const Batch batches[] = {{2, 500, 2}, {4, 500, 4}, {6, 300, 6}, {6, 5000, 0}};
    const char* kinds[] = {"user_coli", "user_cryi", "user_wbi", "user_prbci"};
    for (const Batch& batch : batches) {
        SCOPED_TRACE(std::to_string(batch.gains) + " x " + std::to_string(batch.volume));
        const auto [t0, b0] = balanceNow();
        ASSERT_FALSE(std::isnan(t0)) << pellamar_.output();
        std::vector<std::string> commands;
        for (int i = 0; i < batch.gains; ++i) {
            commands.push_back("fluids " + hex_ + " " + kinds[i % 4] + " " + std::to_string(batch.volume));
        }
        const auto runs = together(commands, "fluid-gain");
        int accepted = 0;
        for (const auto& r : runs) {
            if (r.code == 0) {
                ++accepted;
            } else {
                EXPECT_EQ(r.code, 1) << r.out << r.err;
                // Not the bound of one command that 5000 ml is within, nor a cause guessed: the
                // core service's WARNING (awaited below) names it.
                EXPECT_NE(r.err.find("the core service took none of it; the core service's log alone says the cause"),
                          std::string::npos)
                    << r.err;
                EXPECT_EQ(r.err.find("0 to 5000"), std::string::npos) << r.err;
            }
        }
        EXPECT_EQ(accepted, batch.accepted);
        if (batch.accepted < batch.gains) {
            EXPECT_TRUE(pellamar_.waitForLine("ml is more than the circulation can hold now", kAnswer))
                << pellamar_.output();
        }
        ASSERT_TRUE(waitForPatientTime(t0 + 120.0)) << pellamar_.output();
        const float given = static_cast<float>(accepted * batch.volume);
        const float b = balanceNow().second;
        EXPECT_NEAR(b - b0, given, 0.01f * given + 0.5f) << "balance " << b0 << " -> " << b;
        expectNoVitalAtAnEdge();
    }
    EXPECT_EQ(pellamar_.output().find("in model UCV outside its domain"), std::string::npos) << pellamar_.output();
}

// Six gains of one fluid, each over its own duration, given in quick succession (side by side,
// within a second) while the others run: each runs to its end at its own rate, so the balance is
// their sum, within 1 %. A new gain used to take the place of the one under way, and what that one
// had not yet given was never given.
TEST_F(FluidBalanceSystem, SixGainsOfOneFluidInQuickSuccessionGiveTheirSum) {
    ASSERT_NO_FATAL_FAILURE(openPatient(1.0f));  // given at speed 1: all within a second of patient time
    const auto [t0, b0] = balanceNow();
    ASSERT_FALSE(std::isnan(t0)) << pellamar_.output();
    constexpr int kGains = 6;
    constexpr int kVolume = 500;
    std::vector<std::string> commands;
    for (int i = 0; i < kGains; ++i) {
        commands.push_back("fluids " + hex_ + " user_coli " + std::to_string(kVolume) + " " +
                           std::to_string(20000 + 5000 * i));
    }
    const auto runs = together(commands, "fluid-six");
    const double t1 = balanceNow().first;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].code, 0) << commands[i] << "\n" << runs[i].out << runs[i].err;
    }
    // Each is given while the others run (the shortest runs 20 s); a loaded machine may spread the
    // six commands over some seconds of patient time, which the sum does not depend on.
    ASSERT_LT(t1 - t0, 15.0) << "the gains were not given while one another ran";
    ASSERT_TRUE(client_.speed(patient_, 20.0f, kAnswer).has_value());
    // The longest runs 45 s; a minute more lets the circulation settle.
    ASSERT_TRUE(waitForPatientTime(t0 + 110.0)) << pellamar_.output();
    const float given = static_cast<float>(kGains * kVolume);
    const float b = balanceNow().second;
    EXPECT_NEAR(b - b0, given, 0.01f * given + 0.5f) << "balance " << b0 << " -> " << b;
    expectNoVitalAtAnEdge();
    EXPECT_EQ(pellamar_.output().find("in model UCV outside its domain"), std::string::npos) << pellamar_.output();
}

// Losses given in quick succession take their sum too: two `user_vethv 500 60000` a few seconds
// apart and four more losses of both fluids within a second, each over its own duration, run side
// by side to their ends. A new loss used to take the place of the one of its fluid under way (two
// such blood losses took about 540 ml, not 1000).
TEST_F(FluidBalanceSystem, LossesInQuickSuccessionTakeTheirSum) {
    ASSERT_NO_FATAL_FAILURE(openPatient(1.0f));
    const auto [t0, b0] = balanceNow();
    ASSERT_FALSE(std::isnan(t0)) << pellamar_.output();
    const systemtest::ToolRun first = systemtest::runTool(base_, "fluids " + hex_ + " user_vethv 500 60000", "loss-first");
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_TRUE(waitForPatientTime(t0 + 3.0)) << pellamar_.output();
    std::vector<std::string> commands = {"fluids " + hex_ + " user_vethv 500 60000"};
    const char* kinds[] = {"user_fl", "user_vethv"};
    for (int i = 0; i < 4; ++i) {
        commands.push_back("fluids " + hex_ + " " + kinds[i % 2] + " 200 " + std::to_string(20000 + 5000 * i));
    }
    const auto runs = together(commands, "loss-quick");
    const double t1 = balanceNow().first;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].code, 0) << commands[i] << "\n" << runs[i].out << runs[i].err;
    }
    // Each is given while the others run (the shortest runs 20 s), however loaded the machine.
    ASSERT_LT(t1 - t0, 15.0) << "the losses were not given while one another ran";
    ASSERT_TRUE(client_.speed(patient_, 20.0f, kAnswer).has_value());
    // The longest runs a minute from about 3 s; two more let the veins refill.
    ASSERT_TRUE(waitForPatientTime(t0 + 200.0)) << pellamar_.output();
    const float taken = 500.0f + 500.0f + 4 * 200.0f;
    const float b = balanceNow().second;
    EXPECT_NEAR(b - b0, -taken, 0.01f * taken + 0.5f) << "balance " << b0 << " -> " << b;
    expectNoVitalAtAnEdge();
    EXPECT_EQ(pellamar_.output().find("in model UCV outside its domain"), std::string::npos) << pellamar_.output();
}

// At most 32 gains over a duration run at once: given side by side, 32 are taken and one more is
// refused on its path, exit 1 with the refusal, nothing of it given, and the service's WARNING
// names the fluid, the cause and the patient.
TEST_F(FluidBalanceSystem, AGainPastTheMostUnderWayIsRefusedWithItsCause) {
    ASSERT_NO_FATAL_FAILURE(openPatient(1.0f));
    constexpr int kMost = 32;
    const char* kinds[] = {"user_coli", "user_cryi", "user_wbi", "user_prbci"};
    for (int batch = 0; batch < kMost / 8; ++batch) {
        std::vector<std::string> commands;
        for (int i = 0; i < 8; ++i) commands.push_back("fluids " + hex_ + " " + kinds[i % 4] + " 5 600000");
        const auto runs = together(commands, "fluid-most");
        for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].code, 0) << runs[i].out << runs[i].err;
    }
    const systemtest::ToolRun over = systemtest::runTool(base_, "fluids " + hex_ + " user_coli 5 600000", "fluid-over");
    EXPECT_EQ(over.code, 1) << over.out << over.err;
    EXPECT_NE(over.err.find("did not take the fluids user_coli 5 over 600000 ms: the core service took none of it"),
              std::string::npos)
        << over.err;
    const auto said = pellamar_.waitForLine("Refused value of user_coli (fluids): 32 gains and losses are under way", kAnswer);
    ASSERT_TRUE(said.has_value()) << pellamar_.output();
    EXPECT_NE(pellamar_.lines().at(*said).find("; patient " + hex_), std::string::npos) << pellamar_.lines().at(*said);
}

// The largest loss the circulation accepts leaves a body whose heart still fills: a larger one is
// refused with its cause, and after the largest taken the balance says what was lost and no vital
// sign sits at an edge or at the chest's pressure (a circulation that collapsed reads MAP and CVP
// of about -1 mmHg for good).
TEST_F(FluidBalanceSystem, TheLargestLossAcceptedLeavesACirculationThatStillFills) {
    ASSERT_NO_FATAL_FAILURE(openPatient(20.0f));
    ASSERT_TRUE(waitForPatientTime(30.0)) << pellamar_.output();
    const auto [t0, b0] = balanceNow();
    ASSERT_FALSE(std::isnan(t0)) << pellamar_.output();
    // A standard adult of about 5.1 l may lose 40 % of it: about 2040 ml.
    const systemtest::ToolRun over = systemtest::runTool(base_, "fluids " + hex_ + " user_vethv 2500", "loss-over");
    EXPECT_EQ(over.code, 1) << over.out << over.err;
    EXPECT_NE(over.err.find("did not take the fluids user_vethv 2500: the core service took none of it"), std::string::npos)
        << over.err;
    EXPECT_TRUE(pellamar_.waitForLine("Refused value of user_vethv (fluids): a loss of 2500 ml is more than the circulation can lose now",
                                      kAnswer))
        << pellamar_.output();
    const systemtest::ToolRun taken = systemtest::runTool(base_, "fluids " + hex_ + " user_vethv 2000 60000", "loss-taken");
    EXPECT_EQ(taken.code, 0) << taken.out << taken.err;
    ASSERT_TRUE(waitForPatientTime(t0 + 300.0)) << pellamar_.output();
    const float b = balanceNow().second;
    EXPECT_NEAR(b - b0, -2000.0f, 20.5f) << "balance " << b0 << " -> " << b;
    expectNoVitalAtAnEdge();
    auto v = valuesNow({"MAP", "CVP"});
    EXPECT_GT(v["MAP"], 20.0f) << "the circulation collapsed";
    EXPECT_GT(v["CVP"], -20.0f);
    EXPECT_EQ(pellamar_.output().find("in model UCV outside its domain"), std::string::npos) << pellamar_.output();
}

}  // namespace

}  // namespace fluid_balance_system_test
