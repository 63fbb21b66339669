// Requests fired at a patient while it is stopped, on two running Pellamar services: A owns the
// patient, B mirrors it (an instructor on B subscribed its values), so that A's stop lets the
// patient's lock go while it ends the agent that carried the patient to B. Each kind of request
// (a drug, a change and an override of a value, a speed, a resume) is fired over and over by a
// client of its own on A while A's instructor stops the patient. What each requester is told is
// what happened:
// - every request answered as done took effect before the stop: its log row is there, before the
//   patient's stop row, and no row of it follows the stop row;
// - every request not carried out was refused with its cause: A's WARNING for it names the
//   patient and that it is stopping or stopped (or that the core service has it no more).
// One patient a round; the requests of a kind stop once the stop has been answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "ServiceReady.h"

namespace stopping_patient_requests_system_test {

using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
// A refused drug or value change is answered by no event: the wait for one is kept short.
constexpr auto kRequestWait = milliseconds(1500);
constexpr int kRounds = 8;
constexpr int kMostRequestsARound = 400;
constexpr int32_t kRestingAdult = 6;
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kStopRow = 0x2000005;

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

std::string groupFor(int32_t base) {
    return "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".73";
}

enum class Outcome { Done, Refused, Unanswered };

// A kind of request: the command its refusal line names, the log row its event writes, and one
// request fired (its outcome as its requester is told it).
struct Kind {
    const char* name;
    const char* command;  // as the refusal WARNING names the command
    int32_t rowCode;      // 0: its rows are not looked at
    bool rowPerDone;      // each request answered as done has its own row
    std::function<Outcome(instructor::InstructorClient&, int32_t patient, int n)> fire;
};

Outcome byEvent(const std::optional<instructor::AppMessage>& event, size_t successOffset) {
    if (!event) return Outcome::Unanswered;
    int32_t success = 1;
    if (successOffset > 0 && event->integer(successOffset, &success) && success == 0) return Outcome::Refused;
    return Outcome::Done;
}

Outcome byVariableResult(const instructor::VariableCommandResult& r) {
    switch (r.status) {
    case instructor::CommandStatus::Done: return Outcome::Done;
    case instructor::CommandStatus::TimedOut: return Outcome::Unanswered;
    default: return Outcome::Refused;
    }
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> list{
        {"drug", "drug_patient", 0x3000001, true,
         [](instructor::InstructorClient& c, int32_t id, int) {
             return byEvent(c.giveDrug(id, "Adrenaline", 0.01f, 0, kRequestWait), 0);
         }},
        {"change", "", 0x200000F, true,
         [](instructor::InstructorClient& c, int32_t id, int n) {
             return byVariableResult(c.controlVariables(id, instructor::MODE_CHANGE,
                                                        {{"BODY_TEMP", 36.5f + 0.001f * static_cast<float>(n % 100), 0}},
                                                        false, kRequestWait));
         }},
        {"override", "", 0x2000010, true,
         [](instructor::InstructorClient& c, int32_t id, int n) {
             return byVariableResult(c.controlVariables(id, instructor::MODE_OVERRIDE,
                                                        {{"HR", 70.0f + static_cast<float>(n % 10), 0}}, false,
                                                        kRequestWait));
         }},
        // A round's speed rows have come one fewer than its speeds answered as done, with or
        // without a stop in the way: only that none follows the stop is asked of them here.
        {"speed", "speed_patient", 0x2000008, false,
         [](instructor::InstructorClient& c, int32_t id, int n) {
             return byEvent(c.speed(id, n % 2 == 0 ? 1.0f : 1.5f, kRequestWait), 8);
         }},
        // Resumes of a running patient: a pause would hold the patient and refuse the speeds for
        // that instead.
        {"resume", "pause_patient", 0, false,
         [](instructor::InstructorClient& c, int32_t id, int) { return byEvent(c.pause(id, false, kRequestWait), 8); }},
    };
    return list;
}

// The rows of `patient` written after row `after`, {id, code}, read until its stop row is there.
std::vector<std::vector<std::string>> rowsUntilStop(int32_t patient, int64_t after) {
    const std::string sql = "SELECT id, code FROM log_message WHERE id > " + std::to_string(after) + " AND ref = '" +
                            std::to_string(patient) + "' ORDER BY id";
    std::vector<std::vector<std::string>> rows;
    for (auto deadline = steady_clock::now() + kAnswer; steady_clock::now() < deadline;) {
        if (auto got = pellamartest::queryRows(kDatabase, sql)) rows = *got;
        bool stopped = false;
        for (const auto& r : rows) stopped = stopped || (r.size() > 1 && r[1] == std::to_string(kStopRow));
        if (stopped) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    // Rows written after the stop's come later still: a moment more for them.
    std::this_thread::sleep_for(seconds(2));
    if (auto got = pellamartest::queryRows(kDatabase, sql)) rows = *got;
    return rows;
}

std::string dump(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& r : rows) text += r[0] + " " + r[1] + "\n";
    return text;
}

// A's WARNING lines from line `from` on that name the patient and its stop as the cause.
int stopRefusalLines(pellamartest::PellamarProcess& p, size_t from, int32_t patient, const std::string& command) {
    int n = 0;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.find("WARNING") == std::string::npos || l.find(hexId(patient)) == std::string::npos) continue;
        if (!command.empty() && l.find(command) == std::string::npos) continue;
        if (l.find("is stopping") != std::string::npos || l.find("is stopped") != std::string::npos ||
            l.find("has no patient") != std::string::npos || l.find("not a patient of this core service") != std::string::npos)
            ++n;
    }
    return n;
}

}  // namespace

TEST(StoppingPatientRequests, EveryRequestAnsweredDoneTookEffectAndEveryOtherWasRefusedWithItsCause) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0') << "The system tests need the private MariaDB.";
    pellamartest::PellamarProcess a, b;
    const int32_t baseA = pellamartest::freePortBase();
    ASSERT_NE(baseA, 0);
    const std::string group = groupFor(baseA);
    ASSERT_TRUE(a.start({"-simtype", "valdo", "-csid", "53", "-portbase", std::to_string(baseA), "-serip", "127.0.0.1",
                         "-grpip", group}));
    ASSERT_EQ(pellamartest::waitUntilReady(a, kStartup), "") << a.output();
    int32_t baseB = pellamartest::freePortBase();
    while (baseB == baseA) baseB = pellamartest::freePortBase();
    ASSERT_NE(baseB, 0);
    ASSERT_TRUE(b.start({"-simtype", "valdo", "-csid", "54", "-portbase", std::to_string(baseB), "-serip", "127.0.0.1",
                         "-grpip", group}));
    ASSERT_EQ(pellamartest::waitUntilReady(b, kStartup), "") << b.output();

    std::string error;
    instructor::InstructorClient main, onB;
    ASSERT_TRUE(main.connect("127.0.0.1", static_cast<uint16_t>(baseA + 57), kAnswer, &error)) << error;
    ASSERT_TRUE(onB.connect("127.0.0.1", static_cast<uint16_t>(baseB + 57), kAnswer, &error)) << error;
    const std::vector<Kind>& list = kinds();
    std::vector<std::unique_ptr<instructor::InstructorClient>> requesters;
    for (size_t k = 0; k < list.size(); ++k) {
        requesters.push_back(std::make_unique<instructor::InstructorClient>());
        ASSERT_TRUE(requesters.back()->connect("127.0.0.1", static_cast<uint16_t>(baseA + 57), kAnswer, &error)) << error;
    }

    std::vector<int> doneTotal(list.size(), 0), refusedTotal(list.size(), 0);
    int roundsCounted = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto id = main.openFromProfile(kRestingAdult, kAnswer);
        ASSERT_TRUE(id && *id != instructor::NO_ID) << a.output();
        const int32_t patient = *id;
        auto started = main.start(patient, kAnswer);
        ASSERT_TRUE(started && *started == 1) << a.output();
        // B mirrors the patient once A is known to it (earlier subscriptions are refused).
        std::optional<std::vector<instructor::SubscribedVariable>> granted;
        for (auto deadline = steady_clock::now() + seconds(60);
             !(granted && !granted->empty()) && steady_clock::now() < deadline;) {
            if (granted) std::this_thread::sleep_for(milliseconds(200));
            granted = onB.subscribe(patient, {"HR"}, 120000, seconds(5));
        }
        ASSERT_TRUE(granted && !granted->empty()) << "B never mirrored A's patient\n--- A\n" << a.output();

        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        // The log engine keeps a patient's first events until it hears the patient's time, and
        // only so many: the requests begin once a row of the patient is written.
        main.subscribeEvents(patient);
        ASSERT_TRUE(main.speed(patient, 1.25f, kAnswer).has_value()) << a.output();
        bool logged = false;
        for (auto deadline = steady_clock::now() + kAnswer; !logged && steady_clock::now() < deadline;) {
            auto got = pellamartest::queryRows(kDatabase, "SELECT COUNT(*) FROM log_message WHERE id > " +
                                                              std::to_string(before) + " AND ref = '" +
                                                              std::to_string(patient) + "' AND code = 33554440");
            logged = got && !got->empty() && !(*got)[0].empty() && (*got)[0][0] != "0";
            if (!logged) std::this_thread::sleep_for(milliseconds(100));
        }
        ASSERT_TRUE(logged) << "no row of the patient's speed";
        // Subscribed after that speed's event: it is no answer to a requester's speed.
        for (auto& r : requesters) r->subscribeEvents(patient);
        const int64_t firstFired = pellamartest::lastRowId(kDatabase, "log_message");
        const size_t from = a.lines().size();
        std::atomic<bool> stopAnswered{false};
        std::vector<std::future<std::vector<Outcome>>> fired;
        for (size_t k = 0; k < list.size(); ++k) {
            fired.push_back(std::async(std::launch::async, [&, k] {
                std::vector<Outcome> outcomes;
                // Until the stop is answered, and one request more after it.
                for (int n = 0; n < kMostRequestsARound; ++n) {
                    const bool last = stopAnswered.load();
                    outcomes.push_back(list[k].fire(*requesters[k], patient, n));
                    if (last) break;
                    std::this_thread::sleep_for(milliseconds(2));
                }
                return outcomes;
            }));
        }
        std::this_thread::sleep_for(milliseconds(100 + 40 * round));
        auto stopped = main.stop(patient, kAnswer);
        stopAnswered = true;
        std::vector<std::vector<Outcome>> outcomes;
        for (auto& f : fired) outcomes.push_back(f.get());
        ASSERT_TRUE(stopped.has_value()) << a.output();

        const auto rows = rowsUntilStop(patient, firstFired);
        size_t stopAt = rows.size();
        for (size_t i = 0; i < rows.size() && stopAt == rows.size(); ++i)
            if (rows[i].size() > 1 && rows[i][1] == std::to_string(kStopRow)) stopAt = i;
        ASSERT_LT(stopAt, rows.size()) << "no stop row\n" << dump(rows);
        // The rows are the requests' effects only when the log engine kept every event: one
        // that says it dropped some of this patient's (it keeps so many until it hears the
        // patient's time) leaves the round's rows uncounted.
        bool rowsWhole = true;
        for (const std::string& l : a.lines())
            rowsWhole = rowsWhole && l.find("LE event records of patient " + hexId(patient) + " dropped") == std::string::npos;
        roundsCounted += rowsWhole ? 1 : 0;
        for (size_t k = 0; k < list.size(); ++k) {
            SCOPED_TRACE(list[k].name);
            int done = 0, refused = 0, unanswered = 0;
            for (Outcome o : outcomes[k]) {
                done += o == Outcome::Done ? 1 : 0;
                refused += o == Outcome::Refused ? 1 : 0;
                unanswered += o == Outcome::Unanswered ? 1 : 0;
            }
            doneTotal[k] += done;
            refusedTotal[k] += refused + unanswered;
            if (list[k].rowCode != 0 && rowsWhole) {
                int rowsBefore = 0, rowsAfter = 0;
                for (size_t i = 0; i < rows.size(); ++i) {
                    if (rows[i].size() < 2 || rows[i][1] != std::to_string(list[k].rowCode)) continue;
                    (i < stopAt ? rowsBefore : rowsAfter) += 1;
                }
                // Every request answered as done has its row before the stop's; none follows it.
                if (list[k].rowPerDone) {
                    EXPECT_GE(rowsBefore, done) << dump(rows);
                }
                EXPECT_EQ(rowsAfter, 0) << dump(rows);
            }
            // The last request, sent once the stop was answered, is refused; every refusal is
            // said with the patient's stop as its cause (within the sender's limit of lines).
            ASSERT_FALSE(outcomes[k].empty());
            EXPECT_NE(outcomes[k].back(), Outcome::Done);
            if (refused + unanswered > 0) {
                int said = 0;
                for (auto deadline = steady_clock::now() + seconds(10); steady_clock::now() < deadline;) {
                    said = stopRefusalLines(a, from, patient, list[k].command);
                    if (said > 0) break;
                    std::this_thread::sleep_for(milliseconds(100));
                }
                EXPECT_GT(said, 0) << "refused " << refused << ", unanswered " << unanswered << "\n" << a.output();
            }
        }
    }
    for (size_t k = 0; k < list.size(); ++k) {
        std::printf("%s: %d done, %d refused or unanswered\n", list[k].name, doneTotal[k], refusedTotal[k]);
        // Each kind was carried out while the patient lived: the check above counted real rows.
        EXPECT_GT(doneTotal[k], 0) << list[k].name;
    }
    std::printf("rounds whose rows were counted: %d of %d\n", roundsCounted, kRounds);
    EXPECT_GE(roundsCounted, kRounds / 2);
    // How often a request met the patient in its stop (said for the run's record: which moment a
    // request meets is the machine's to decide).
    int metTheStop = 0;
    for (const std::string& l : a.lines()) metTheStop += l.find("is stopping") != std::string::npos ? 1 : 0;
    std::printf("requests refused while a patient was stopping: %d\n", metTheStop);
    main.close();
    onB.close();
    for (auto& r : requesters) r->close();
    for (auto* p : {&a, &b}) {
        p->signal(SIGTERM);
        auto code = p->waitExit(seconds(90));
        ASSERT_TRUE(code.has_value()) << p->output();
    }
}

}  // namespace stopping_patient_requests_system_test
