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
// One patient a round; the requests begin right after its start, within its first time period
// once B mirrors at once (the log engine keeps the patient's first rows until it hears its time,
// and loses none of them however many come), and those of a kind stop once the stop has been
// answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

Outcome byEvent(const std::optional<instructor::AppMessage>& event, size_t successOffset) {
    if (!event) return Outcome::Unanswered;
    int32_t success = 1;
    if (successOffset > 0 && event->integer(successOffset, &success) && success == 0) return Outcome::Refused;
    return Outcome::Done;
}

// How a kind's rows before the stop are held against its requests answered as done.
enum class Rows { AtLeastDone, EqualDone };

// A kind of request: the command its refusal line names, the log row its event writes, and one
// request fired (its outcome as its requester is told it).
struct Kind {
    const char* name;
    const char* command;  // as the refusal WARNING names the command
    int32_t rowCode;      // 0: its rows are not looked at
    Rows rows;
    // Whether a row of the code ({id, code, c4, c5}) is one of this kind's requests' (null: every
    // row of the code is).
    std::function<bool(const std::vector<std::string>&)> ownRow;
    std::function<Outcome(instructor::InstructorClient&, int32_t patient, int n)> fire;
};

// The speeds the speed requester asks for, in turn, and the one the instructor sets before the
// requests (none of them).
constexpr float kRequestedSpeeds[2] = {1.0f, 1.5f};
constexpr float kInstructorSpeed = 1.25f;

std::string speedText(float speed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(speed));
    return text;
}

// A speed request and its own answer: the patient's event 279 naming the speed asked for. Every
// application event of the core service reaches a connection that subscribed to them once (for
// whatever patient), so from the second round on the requester's connection also hears the
// instructor's speed of the patient, set before the requests: taken as the answer to the first
// request, it would make each later answer the previous request's, and leave the last done
// unread.
Outcome speedAnswered(instructor::InstructorClient& c, int32_t patient, float speed) {
    int32_t bits = 0;
    std::memcpy(&bits, &speed, sizeof bits);
    if (!c.send(2, 4, instructor::wordsBody({patient, bits}))) return Outcome::Unanswered;
    return byEvent(c.waitFor(
                       [patient, speed](const instructor::AppMessage& m) {
                           int32_t id = 0;
                           float named = 0.0f;
                           return m.protocol == 1 && m.category == 3 && m.code == 279 && m.integer(0, &id) &&
                                  id == patient && m.real(4, &named) && named == speed;
                       },
                       kRequestWait),
                   8);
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
        {"drug", "drug_patient", 0x3000001, Rows::AtLeastDone, nullptr,
         [](instructor::InstructorClient& c, int32_t id, int) {
             return byEvent(c.giveDrug(id, "Adrenaline", 0.01f, 0, kRequestWait), 0);
         }},
        {"change", "", 0x200000F, Rows::AtLeastDone, nullptr,
         [](instructor::InstructorClient& c, int32_t id, int n) {
             return byVariableResult(c.controlVariables(id, instructor::MODE_CHANGE,
                                                        {{"BODY_TEMP", 36.5f + 0.001f * static_cast<float>(n % 100), 0}},
                                                        false, kRequestWait));
         }},
        {"override", "", 0x2000010, Rows::AtLeastDone, nullptr,
         [](instructor::InstructorClient& c, int32_t id, int n) {
             return byVariableResult(c.controlVariables(id, instructor::MODE_OVERRIDE,
                                                        {{"HR", 70.0f + static_cast<float>(n % 10), 0}}, false,
                                                        kRequestWait));
         }},
        // A speed is logged whether or not it changes the patient's: one row with success 1 for
        // each speed answered as done, the instructor's own left aside.
        {"speed", "speed_patient", 0x2000008, Rows::EqualDone,
         [](const std::vector<std::string>& row) {
             return row.size() > 3 && row[2] == "1" &&
                    (row[3] == speedText(kRequestedSpeeds[0]) || row[3] == speedText(kRequestedSpeeds[1]));
         },
         [](instructor::InstructorClient& c, int32_t id, int n) {
             return speedAnswered(c, id, kRequestedSpeeds[n % 2]);
         }},
        // Resumes of a running patient: a pause would hold the patient and refuse the speeds for
        // that instead.
        {"resume", "pause_patient", 0, Rows::AtLeastDone, nullptr,
         [](instructor::InstructorClient& c, int32_t id, int) { return byEvent(c.pause(id, false, kRequestWait), 8); }},
    };
    return list;
}

// The rows of `patient` written after row `after`, {id, code, c4, c5}, read until its stop row is
// there.
std::vector<std::vector<std::string>> rowsUntilStop(int32_t patient, int64_t after) {
    const std::string sql = "SELECT id, code, IFNULL(c4, ''), IFNULL(c5, '') FROM log_message WHERE id > " +
                            std::to_string(after) + " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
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
    for (const auto& r : rows) {
        for (size_t i = 0; i < r.size(); ++i) text += (i == 0 ? "" : " ") + r[i];
        text += "\n";
    }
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
        // The instructor's own speed, just before the requests: from the second round on the
        // requesters' connections hear its event too, and no requester takes it for its answer.
        main.subscribeEvents(patient);
        ASSERT_TRUE(main.speed(patient, kInstructorSpeed, kAnswer).has_value()) << a.output();
        for (auto& r : requesters) r->subscribeEvents(patient);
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

        const auto rows = rowsUntilStop(patient, before);
        size_t stopAt = rows.size();
        for (size_t i = 0; i < rows.size() && stopAt == rows.size(); ++i)
            if (rows[i].size() > 1 && rows[i][1] == std::to_string(kStopRow)) stopAt = i;
        ASSERT_LT(stopAt, rows.size()) << "no stop row\n" << dump(rows);
        // The log engine drops none of the patient's event records (it keeps its first ones
        // until it hears the patient's time): every round's rows are counted.
        for (const std::string& l : a.lines())
            EXPECT_EQ(l.find("of patient " + hexId(patient) + " dropped"), std::string::npos) << l;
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
            if (list[k].rowCode != 0) {
                int rowsBefore = 0, rowsAfter = 0;
                for (size_t i = 0; i < rows.size(); ++i) {
                    if (rows[i].size() < 2 || rows[i][1] != std::to_string(list[k].rowCode)) continue;
                    if (list[k].ownRow && !list[k].ownRow(rows[i])) continue;
                    (i < stopAt ? rowsBefore : rowsAfter) += 1;
                }
                // Every request answered as done has its row before the stop's; none follows it.
                if (list[k].rows == Rows::EqualDone) {
                    EXPECT_EQ(rowsBefore, done) << dump(rows);
                } else {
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
