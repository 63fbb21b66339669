// The instructor tool on core service B working a patient that core service A owns (two Pellamar
// processes on one multicast group over loopback): an `override`, a `set` of a model input that a
// model's output also writes, and a `reset-var` from B each reach A in their own mode. A watcher on
// A and one on B (B's mirror of the patient) read what the patient shows: the override and the set
// hold while the patient's time runs on, and reset-var gives both variables back to their models.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarProcess.h"

namespace mirrored_held_set_system_test {

using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(60);
// How long a value may take to show at a watcher: far beyond the update group, the owner's round
// trip and the mirror's cycle, for a loaded machine.
constexpr auto kArrival = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;
constexpr int32_t kIdA = 0x3B, kIdB = 0x3C;
// Patient time (PATIENT_TIME counts milliseconds) over which a value must hold.
constexpr float kHeldMs = 5000.0f;

std::string groupFor(int32_t base, int last) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + "." + std::to_string(last);
}

// A watcher's published values as they come: the latest of PATIENT_POSITION, HR, PATIENT_TIME.
class Watch {
public:
    explicit Watch(instructor::InstructorClient& client) : client_(client) {}
    bool subscribe(int32_t patient, seconds within) {
        const char* names[] = {"PATIENT_POSITION", "HR", "PATIENT_TIME"};
        const auto deadline = steady_clock::now() + within;
        std::optional<std::vector<instructor::SubscribedVariable>> got;
        // B knows A's patient once A's announcements reached it: before that it refuses.
        // A refusal is answered with no variable: asked again until granted.
        while (!(got && !got->empty()) && steady_clock::now() < deadline) {
            if (got) std::this_thread::sleep_for(milliseconds(200));
            got = client_.subscribe(patient, {names[0], names[1], names[2]}, 120000, seconds(10));
        }
        if (!got || got->size() != 3u) return false;
        for (const char* name : names)
            for (const auto& s : *got)
                if (s.name == name) handles_.push_back(s.handle);
        latest_.assign(handles_.size(), std::nanf(""));
        return handles_.size() == 3u;
    }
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
    // True when `shows` held for every update over kHeldMs of patient time from the first one
    // that showed it.
    bool holds(const std::function<bool(const std::vector<float>&)>& shows) {
        if (!until(shows, duration_cast<milliseconds>(kArrival))) return false;
        const float from = latest_[2];
        bool lost = false;
        const bool ran = until(
            [&](const std::vector<float>& v) {
                lost = lost || !shows(v);
                return lost || v[2] >= from + kHeldMs;
            },
            duration_cast<milliseconds>(kAnswer));
        return ran && !lost;
    }
    std::string text() const {
        return "position " + std::to_string(latest_[0]) + ", HR " + std::to_string(latest_[1]) + ", time " +
               std::to_string(latest_[2]);
    }

private:
    instructor::InstructorClient& client_;
    std::vector<int32_t> handles_;
    std::vector<float> latest_;
};

bool modelHeartRate(float v) { return v > 30.0f && v < 140.0f; }

TEST(MirroredHeldSet, OverrideSetAndResetVarFromBReachTheOwnerAsGivenAndShowOnAAndB) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: the system tests need the private MariaDB that scripts/test starts.";
    pellamartest::PellamarProcess a, b;
    const int32_t baseA = pellamartest::freePortBase();
    ASSERT_NE(baseA, 0);
    const std::string group = groupFor(baseA, 74);
    ASSERT_TRUE(a.start({"-simtype", "valdo", "-csid", std::to_string(kIdA), "-portbase", std::to_string(baseA),
                         "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(a, kStartup));
    const int32_t baseB = pellamartest::freePortBase();
    ASSERT_NE(baseB, 0);
    ASSERT_NE(baseB, baseA);
    ASSERT_TRUE(b.start({"-simtype", "valdo", "-csid", std::to_string(kIdB), "-portbase", std::to_string(baseB),
                         "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(b, kStartup));

    instructor::InstructorClient onA, onB;
    int32_t patient = 0;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(
        systemtest::openAndStartPatient(a, onA, baseA, kRestingAdultProfile, kAnswer, &patient, &id));
    std::string error;
    ASSERT_TRUE(onB.connect("127.0.0.1", static_cast<uint16_t>(baseB + 57), kAnswer, &error)) << error;
    Watch watchA(onA), watchB(onB);
    ASSERT_TRUE(watchA.subscribe(patient, kAnswer)) << a.output();
    ASSERT_TRUE(watchB.subscribe(patient, kStartup)) << "B never mirrored A's patient\n--- A\n" << a.output() << "--- B\n"
                                                     << b.output();
    const auto resting = [](const std::vector<float>& v) { return v[0] == 0.0f && modelHeartRate(v[1]); };
    ASSERT_TRUE(watchA.until(resting, duration_cast<milliseconds>(kAnswer))) << "no resting patient: " << watchA.text();
    ASSERT_TRUE(watchB.until(resting, duration_cast<milliseconds>(kAnswer))) << "no resting mirror: " << watchB.text();

    // Each step from B's tool, in order; what A's patient and B's mirror must then show and keep
    // showing while the patient's time runs on.
    struct Step {
        std::string arguments;
        const char* said;
        std::function<bool(const std::vector<float>&)> shows;
    };
    const Step steps[] = {
        // An override forces the value whatever the model computes.
        {"override " + id + " HR 150", " override HR 150",
         [](const std::vector<float>& v) { return v[1] == 150.0f && v[0] == 0.0f; }},
        // A set of an input a model's output also writes is held, as one made on A is.
        {"set " + id + " PATIENT_POSITION 2", " set PATIENT_POSITION 2",
         [](const std::vector<float>& v) { return v[0] == 2.0f && v[1] == 150.0f; }},
        // reset-var releases both: the detected position (none here: 0) and the model's rate.
        {"reset-var " + id + " PATIENT_POSITION HR", " reset-var PATIENT_POSITION released",
         [](const std::vector<float>& v) { return v[0] == 0.0f && modelHeartRate(v[1]); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.arguments);
        const systemtest::ToolRun r = systemtest::runTool(baseB, s.arguments, "mirrored-held-set-tool");
        ASSERT_EQ(r.code, 0) << "out: " << r.out << "\nerr: " << r.err << "\n--- A\n" << a.output() << "--- B\n"
                             << b.output();
        EXPECT_NE(r.out.find(s.said), std::string::npos) << r.out;
        EXPECT_TRUE(watchA.holds(s.shows)) << "A's patient: " << watchA.text() << "\n--- A\n" << a.output();
        EXPECT_TRUE(watchB.holds(s.shows)) << "B's mirror: " << watchB.text() << "\n--- B\n" << b.output();
    }
}

}  // namespace

}  // namespace mirrored_held_set_system_test
