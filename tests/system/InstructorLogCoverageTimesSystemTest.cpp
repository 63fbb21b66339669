// The session log of an instructor's patient actions on a running Pellamar, driven over its UI
// port: a patient's start (with the simulator's event that follows it), a pause, a bookmark, a
// save as a new profile, a drug and its reset, a resume, a rewind to the bookmark, a reset, a
// stored scenario opened from the database and a jump of it. Each gives its row once, the rows come in the order of their events, and each row
// carries the patient's time at its event: the time the patient showed just before the action
// and just after its event came, give or take the log engine's sampling of the patient time
// (every 120 ms of patient time; 0.5 s is allowed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

namespace instructor_log_coverage_times_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo logs
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of the development database
constexpr int32_t kScenario = 90;                // "Parsed by the engine": its second state below
constexpr int32_t kRecovState = 0x08020000;
constexpr double kSampling = 500.0;  // ms of patient time a row's time may lie outside its bracket

// Log codes of the rows looked at, and their sources.
constexpr int32_t kStartRow = 0x2000002, kPauseRow = 0x2000003, kResumeRow = 0x2000004,
                  kResetRow = 0x2000006, kBookmarkRow = 0x2000009, kRewindRow = 0x200000A, kSaveRow = 0x200000B,
                  kDrugRow = 0x3000001, kDrugResetRow = 0x3000003, kScenarioOpenRow = 0x20000002,
                  kScenarioStartRow = 0x20000101, kStateChangeRow = 0x20000001;
constexpr int32_t kSimulatorProbeRow = 0x10000004;  // simulation event 4, the SpO2 probe
constexpr int32_t kCoreSource = 0, kScenarioSource = 3, kSimulationSource = 4;

using Rows = std::vector<std::vector<std::string>>;

int32_t wordOf(const instructor::AppMessage& m, size_t index) {
    int32_t v = -1;
    return m.integer(4 * index, &v) ? v : -1;
}

class InstructorLogCoverageTimes : public ::testing::Test {
protected:
    void SetUp() override {
        // Pellamar is started on a database that is already up: the rows before it are known.
        const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
            << "No database server: the system tests need the private MariaDB that scripts/test starts.";
        before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        base = pellamartest::freePortBase();
        ASSERT_NE(base, 0);
        const std::string group =
            "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".93";
        launched =
            p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group});
        ASSERT_TRUE(launched);
        ASSERT_EQ(pellamartest::waitUntilReady(p, seconds(180)), "") << p.output();
        std::string error;
        ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error))
            << error << "\n" << p.output();
    }
    void TearDown() override {
        stopTimer();
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    // A second client follows the patient's time (every 12 ms as the core service grants it).
    void followTime(int32_t patient) {
        std::string error;
        ASSERT_TRUE(timer.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
        auto v = timer.subscribe(patient, {"PATIENT_TIME"}, 12000, kAnswer);
        ASSERT_TRUE(v && v->size() == 1 && (*v)[0].name == "PATIENT_TIME") << p.output();
        const int32_t handle = (*v)[0].handle;
        {
            std::lock_guard<std::mutex> hold(timeLock);
            latest = (*v)[0].value;
        }
        following = true;
        reader = std::thread([this, handle] {
            while (following.load()) {
                auto m = timer.waitFor([](const instructor::AppMessage& m) { return m.category == 2 && m.code == 8; },
                                       milliseconds(200));
                std::vector<instructor::VariableUpdate> list;
                if (!m || !instructor::decodeUpdates(*m, &list)) continue;
                for (const auto& u : list) {
                    if (u.handle != handle) continue;
                    std::lock_guard<std::mutex> hold(timeLock);
                    latest = u.value;
                    ++samples;
                    timeWake.notify_all();
                }
            }
        });
    }
    void stopTimer() {
        following = false;
        if (reader.joinable()) reader.join();
        timer.close();
    }
    // The patient's time (ms) now: the next sample after this call, or, when none comes within a
    // second (a paused patient's time does not change, and an unchanged value is not sent), the
    // last one.
    std::optional<double> patientTime(int32_t) {
        std::unique_lock<std::mutex> hold(timeLock);
        const int64_t seen = samples;
        timeWake.wait_for(hold, seconds(1), [&] { return samples > seen; });
        return latest;
    }

    instructor::InstructorClient timer;
    std::thread reader;
    std::atomic<bool> following{false};
    std::mutex timeLock;
    std::condition_variable timeWake;
    double latest = 0.0;
    int64_t samples = 0;
    pellamartest::PellamarProcess p;
    int32_t base = 0;
    bool launched = false;
    instructor::InstructorClient client;
    int64_t before = -1;
};

// One action of the run: what it is, the row it gives (code and source), and the patient times
// around it.
struct Step {
    std::string what;
    int32_t code;
    int32_t source;               // 0 the core service, 3 the scenario engine, 4 the simulation engine
    double from = 0.0, to = 0.0;  // patient time before the action, after its event
    int64_t after = -1;           // the step's row comes after this row (besides the step before's)
};

TEST_F(InstructorLogCoverageTimes, EachActionsRowComesInTheOrderOfItsEventWithThePatientsTimeAtIt) {
    std::vector<Step> steps;
    int32_t patient = instructor::NO_ID;
    // Runs `act` (false: the action failed, said by the caller) between two readings of the
    // patient time, and keeps the step.
    const auto step = [&](const std::string& what, int32_t code, int32_t source, const std::function<bool()>& act) {
        const auto from = patientTime(patient);
        ASSERT_TRUE(from) << what << ": no patient time before\n" << p.output();
        ASSERT_TRUE(act()) << what << "\n" << p.output();
        const auto to = patientTime(patient);
        ASSERT_TRUE(to) << what << ": no patient time after\n" << p.output();
        steps.push_back({what, code, source, *from, *to});
    };
    const auto appEvent = [&](int32_t code) {
        return client.waitFor(
            [&, code](const instructor::AppMessage& m) {
                return m.protocol == 1 && m.category == 3 && m.code == code && wordOf(m, 0) == patient;
            },
            kAnswer);
    };
    // Lets the patient run until its time has grown by `ms` (generous deadline).
    const auto runFor = [&](double ms) {
        const auto start = patientTime(patient);
        ASSERT_TRUE(start);
        for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline;) {
            const auto now = patientTime(patient);
            if (now && *now >= *start + ms) return;
        }
        FAIL() << "the patient's time did not grow by " << ms << " ms\n" << p.output();
    };
    // Waits until the patient has a row of `code` from `source` after `after` (generous deadline).
    const auto waitLogged = [&](int32_t code, int32_t source, int64_t after) {
        const std::string sql = "SELECT id FROM log_message WHERE id > " + std::to_string(after) +
                                " AND code = " + std::to_string(code) + " AND source_id = '" +
                                std::to_string(source) + "' AND ref = '" + std::to_string(patient) + "'";
        for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
            auto got = queryRows(kDatabase, sql);
            if (got && !got->empty()) return true;
            std::this_thread::sleep_for(milliseconds(300));
        }
        return false;
    };

    {
        auto opened = client.openFromProfile(kRestingAdultProfile, kAnswer);
        ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
        patient = *opened;
        ASSERT_TRUE(client.subscribeEventKinds(patient, 3));
        followTime(patient);
        ASSERT_FALSE(HasFatalFailure());
    }
    // Started at patient time 0.
    step("start", kStartRow, kCoreSource, [&] {
        auto started = client.start(patient, kAnswer);
        return started && *started == 1;
    });
    // The simulator's event at the start: the simulation engine's component reports the SpO2
    // probe as the patient starts; its row carries the start's time and comes after the start's.
    steps.push_back({"the simulator's SpO2 probe event", kSimulatorProbeRow, kSimulationSource, steps.back().from,
                     steps.back().to});
    runFor(3000.0);
    ASSERT_FALSE(HasFatalFailure());
    // Paused: the actions in between keep the patient's time.
    step("pause", kPauseRow, kCoreSource, [&] { return client.pause(patient, true, kAnswer).has_value(); });
    int32_t bookmarkId = instructor::NO_ID;
    const std::string bookmarkName = "coverage-" + std::to_string(::getpid());
    step("bookmark", kBookmarkRow, kCoreSource, [&] {
        auto b = client.bookmark(patient, bookmarkName, kAnswer);
        if (b) bookmarkId = b->id;
        return b.has_value() && appEvent(280).has_value();
    });
    step("save as a new profile", kSaveRow, kCoreSource, [&] {
        // A profile of its own name: the test leaves the stored profiles it found as they were.
        auto saved = client.saveAs(patient, "coverage " + std::to_string(::getpid()) + " " +
                                                std::to_string(steady_clock::now().time_since_epoch().count()),
                                   kAnswer);
        return saved && *saved != instructor::NO_ID && appEvent(26).has_value();
    });
    step("drug", kDrugRow, kCoreSource,
         [&] { return client.giveDrug(patient, "Adrenaline", 0.5f, 0, kAnswer).has_value(); });
    step("drug reset", kDrugResetRow, kCoreSource, [&] { return client.resetDrug(patient, "", kAnswer).has_value(); });
    step("resume", kResumeRow, kCoreSource, [&] { return client.pause(patient, false, kAnswer).has_value(); });
    runFor(2000.0);
    ASSERT_FALSE(HasFatalFailure());
    step("rewind to the bookmark", kRewindRow, kCoreSource,
         [&] { return client.rewind(patient, bookmarkId, kAnswer).has_value(); });
    runFor(1000.0);
    ASSERT_FALSE(HasFatalFailure());
    step("reset, running on", kResetRow, kCoreSource,
         [&] { return client.resetPatient(patient, 1, kAnswer).has_value(); });
    runFor(2000.0);
    ASSERT_FALSE(HasFatalFailure());
    // A stored scenario opened from the database, started, and jumped to its second state: the
    // open's row and the jump's state change.
    int32_t ref = instructor::NO_ID;
    step("scenario opened from the database", kScenarioOpenRow, kScenarioSource, [&] {
        auto opened = client.scenarioOpen(patient, kScenario, 0x93, kAnswer);
        if (opened) ref = wordOf(*opened, 2);
        return opened.has_value() && ref != instructor::NO_ID;
    });
    ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
    // The scenario's start (and its entry into its first state) is logged before the jump.
    ASSERT_TRUE(waitLogged(kScenarioStartRow, kScenarioSource, before)) << "the scenario's start was not logged\n"
                                                                        << p.output();
    const int64_t beforeJump = pellamartest::lastRowId(kDatabase, "log_message");
    step("scenario jump", kStateChangeRow, kScenarioSource, [&] {
        return client.scenarioJump(ref, kRecovState) && client.scenarioInState(ref, kRecovState, kAnswer).has_value();
    });
    steps.back().after = beforeJump;

    // The patient's rows since the run began (ref: the patient), once each step's row is there.
    const std::string sql = "SELECT id, code, source_id, value_b FROM log_message WHERE id > " +
                            std::to_string(before) + " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
    const auto of = [](const std::vector<std::string>& r, const Step& s) {
        return r[1] == std::to_string(s.code) && r[2] == std::to_string(s.source);
    };
    Rows rows;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        if (auto got = queryRows(kDatabase, sql)) rows = *got;
        if (std::all_of(steps.begin(), steps.end(), [&](const Step& s) {
                return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return of(r, s) && std::stoll(r[0]) > s.after; });
            }))
            break;
        std::this_thread::sleep_for(milliseconds(300));
    }
    std::string seen = "rows {id, code, source, patient time}:\n";
    for (const auto& r : rows) seen += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";

    // The instructor's actions give one row each (the scenario's own state changes and the
    // drugs of its states are rows of the scenario engine).
    for (const Step& s : steps) {
        if (s.code == kStateChangeRow) continue;
        const auto mine = std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return of(r, s); });
        const auto expected = std::count_if(steps.begin(), steps.end(), [&](const Step& t) {
            return t.code == s.code && t.source == s.source;
        });
        EXPECT_EQ(mine, expected) << s.what << ": rows of its code\n" << seen;
    }
    // Each step's row, in the order of the steps: the first of its code after the row of the step
    // before; its patient time within what the patient showed around the step.
    int64_t lastId = -1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::vector<std::string>* row = nullptr;
        for (const auto& r : rows)
            if (of(r, s) && std::stoll(r[0]) > std::max(lastId, s.after)) {
                row = &r;
                break;
            }
        ASSERT_NE(row, nullptr) << "no row after the previous step's\n" << seen;
        lastId = std::stoll((*row)[0]);
        const double time = std::stod((*row)[3]);
        const double low = std::min(s.from, s.to) - kSampling, high = std::max(s.from, s.to) + kSampling;
        EXPECT_GE(time, low) << "row time " << time << " before the patient's time at the event [" << s.from << ", "
                             << s.to << "]\n" << seen;
        EXPECT_LE(time, high) << "row time " << time << " after the patient's time at the event [" << s.from << ", "
                              << s.to << "]\n" << seen;
    }
}

}  // namespace

}  // namespace instructor_log_coverage_times_system_test
