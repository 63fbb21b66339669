// What the session log and the instructors see of every way a scenario runs and ends, and of the
// requests the core service refuses, on a running Pellamar driven over its UI port:
// - a scenario loaded from its serialized form is logged like an opened one (its load, start,
//   pause, resume, stop and close under its patient), and the drugs of its state are announced
//   and logged with their doses, the one inside a medical condition too;
// - a scenario that halts on a GOTO to a state it does not have, and one whose patient stops,
//   are announced stopped with their cause and logged;
// - a training case's scenario (90) is logged under the training case's patient, its open
//   (made before the patient starts) first and its condition's bolus included;
// - each malformed or refused request gives one WARNING naming the command, the protocol's
//   failure reply where it has one, and changes nothing;
// - the instructor tool's words and exit codes: a fluid taken or refused, an unknown variable, a
//   patient that does not exist, no core service at all;
// - a scenario open the engine refuses is answered as soon as the engine answers, to the tool and
//   to a client of its own, and the session goes on at once; so is a training case whose scenario
//   the engine refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../scenarioengine/ScenarioTestSupport.h"
#include "InstructorClient.h"
#include "InstructorToolRun.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace instructor_log_coverage_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo logs
constexpr int32_t kLoadOrOpen = 0x20000002, kStart = 0x20000101, kPause = 0x20000102, kResume = 0x20000004,
                  kStop = 0x20000105, kClose = 0x2000000A, kDrug = 0x3000001, kPatientStart = 0x2000002,
                  kCondition = 0x2000013;
constexpr int32_t kSpeedEvent = 279;
constexpr int32_t kSpeedLog = 0x2000008;  // the log's row of event 279

using Rows = std::vector<std::vector<std::string>>;

// The patient's log_message rows {code, c4, c5, c6} after `after`, in id order, once `complete`
// holds for them (generous deadline); what there is otherwise.
Rows rowsOf(int32_t patient, int64_t after, const std::function<bool(const Rows&)>& complete) {
    const std::string sql = "SELECT code, c4, c5, c6 FROM log_message WHERE id > " + std::to_string(after) +
                            " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
    Rows rows;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        if (auto got = queryRows(kDatabase, sql)) rows = *got;
        if (complete(rows)) break;
        std::this_thread::sleep_for(milliseconds(300));
    }
    return rows;
}

Rows withCode(const Rows& rows, int32_t code) {
    Rows out;
    for (const auto& r : rows)
        if (r[0] == std::to_string(code)) out.push_back(r);
    return out;
}

// Whether `rows` hold a row of `code` whose c4 (and c5 when given) are those.
bool hasRow(const Rows& rows, int32_t code, const std::string& c4, const char* c5 = nullptr) {
    for (const auto& r : withCode(rows, code))
        if (r[1] == c4 && (c5 == nullptr || r[2] == c5)) return true;
    return false;
}

std::string dump(const Rows& rows) {
    std::string s;
    for (const auto& r : rows) s += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
    return s;
}

int32_t wordOf(const instructor::AppMessage& m, size_t index) {
    int32_t v = -1;
    return m.integer(4 * index, &v) ? v : -1;
}

bool isScenarioEvent(const instructor::AppMessage& m, int32_t code, int32_t ref) {
    return m.protocol == instructor::SCENARIO_PROTOCOL && m.category == 4 && m.code == code && wordOf(m, 0) == ref;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

uint32_t bitsOf(float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}

// A 32-byte name field appended to a body.
void appendName(std::vector<uint8_t>& body, const std::string& name) {
    char field[32] = {};
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), 31));
    body.insert(body.end(), field, field + 32);
}

class InstructorLogCoverageSystem : public ::testing::Test {
protected:
    void SetUp() override {
        pellamartest::startRestingAdult(p, launched, client, 89, base, patient);
        if (HasFatalFailure()) return;
        before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    // Loads `form` for `who`: the new scenario's reference, the one the scenario list did not
    // hold before (NO_ID when refused).
    int32_t load(int32_t who, int32_t tag, const std::vector<uint8_t>& form) {
        auto before = client.scenarioList(kAnswer);
        auto loaded = client.scenarioLoad(who, tag, form, kAnswer);
        EXPECT_TRUE(loaded) << "no Load event\n" << p.output();
        if (!loaded || !before) return instructor::NO_ID;
        EXPECT_EQ(wordOf(*loaded, 1), who);
        EXPECT_EQ(wordOf(*loaded, 2), 1) << "the engine refused the form\n" << p.output();
        auto after = client.scenarioList(kAnswer);
        if (!after) return instructor::NO_ID;
        for (const instructor::ScenarioEntry& e : *after) {
            bool old = false;
            for (const instructor::ScenarioEntry& b : *before) old = old || b.ref == e.ref;
            if (!old && e.patientId == who) return e.ref;
        }
        return instructor::NO_ID;
    }
    // The patient's application event `code`, waited for with the answer's deadline.
    std::optional<instructor::AppMessage> patientEvent(int32_t code) {
        return client.waitFor(
            [&](const instructor::AppMessage& m) {
                return m.protocol == 1 && m.category == 3 && m.code == code && wordOf(m, 0) == patient;
            },
            kAnswer);
    }
    // The scenario event `code` of `ref`, waited for with the answer's deadline.
    std::optional<instructor::AppMessage> scenarioEvent(int32_t code, int32_t ref) {
        return client.waitFor([&](const instructor::AppMessage& m) { return isScenarioEvent(m, code, ref); }, kAnswer);
    }

    pellamartest::PellamarProcess p;
    int32_t base = 0;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t patient = instructor::NO_ID;
    int64_t before = -1;
};

TEST_F(InstructorLogCoverageSystem, EveryScenarioPathIsAnnouncedAndLoggedUnderItsPatient) {
    // A loaded scenario whose one state gives a plain bolus and a medical condition holding
    // another, then rests.
    scetest::FormBuilder drugs;
    drugs.scenario(1).state("Give", 2, 0);
    drugs.tag(SCENARIO_KIND_STATEMENT).drug(OPERATOR_BOLUS, "Adrenaline", 0, 0.25f);
    drugs.tag(SCENARIO_KIND_MEDICAL).text("Shock").word(0).word(1);
    drugs.tag(SCENARIO_KIND_STATEMENT).drug(OPERATOR_BOLUS, "Adrenaline", 0, 0.75f);
    const int32_t loaded = load(patient, 0x89, drugs.bytes());
    ASSERT_NE(loaded, instructor::NO_ID) << p.output();

    // Its life, each step answered by its event; both boluses announced (event 32).
    const auto bothGiven = [&] {
        for (float dose : {0.25f, 0.75f}) {
            auto given = client.waitFor(
                [&](const instructor::AppMessage& m) {
                    int32_t who = 0, bits = 0;
                    float d = 0.0f;
                    if (!(m.protocol == 1 && m.category == 3 && m.code == 32 && m.integer(0, &who) && who == patient &&
                          m.integer(12, &bits)))
                        return false;
                    std::memcpy(&d, &bits, sizeof d);
                    return d == dose;
                },
                kAnswer);
            EXPECT_TRUE(given) << "no drug event for the scenario's bolus of " << dose << "\n" << p.output();
        }
    };
    ASSERT_TRUE(client.scenarioStart(loaded, kAnswer)) << p.output();
    bothGiven();
    ASSERT_TRUE(client.scenarioPause(loaded, true, kAnswer)) << p.output();
    ASSERT_TRUE(client.scenarioPause(loaded, false, kAnswer)) << p.output();
    ASSERT_TRUE(client.scenarioStop(loaded, kAnswer)) << p.output();
    ASSERT_TRUE(client.scenarioClose(loaded, kAnswer)) << p.output();

    // A scenario whose GOTO names a state it does not have halts at once: announced stopped, cause 3.
    scetest::FormBuilder lost;
    lost.scenario(1).state("Lost", 1, 0);
    lost.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_GOTO, "Nowhere");
    const int32_t halting = load(patient, 0x8A, lost.bytes());
    ASSERT_NE(halting, instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.scenarioStart(halting, kAnswer)) << p.output();
    auto halted = scenarioEvent(261, halting);
    ASSERT_TRUE(halted) << "the halt was not announced\n" << p.output();
    EXPECT_EQ(wordOf(*halted, 1), 3);

    // A training case's scenario 90 on its own patient: opened, started and its condition's
    // Adrenaline bolus given, all logged under that patient.
    auto run = client.runTrainingCase(3, 0, seconds(60));
    ASSERT_TRUE(run) << "no training case reply\n" << p.output();
    ASSERT_EQ(run->status, 1) << p.output();
    const int32_t trained = run->patientId;
    ASSERT_NE(trained, instructor::NO_ID);

    // A scenario running when its patient stops ends with it: stopped with cause 2, then closed;
    // the halted one, still open, is closed with it (its end was announced by the halt).
    const int32_t ending = load(patient, 0x8B, drugs.bytes());
    ASSERT_NE(ending, instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.scenarioStart(ending, kAnswer)) << p.output();
    bothGiven();
    const Rows running = rowsOf(patient, before, [&](const Rows& r) { return withCode(r, kStart).size() >= 3; });
    ASSERT_EQ(withCode(running, kStart).size(), 3u) << dump(running) << p.output();
    ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    auto ended = scenarioEvent(261, ending);
    ASSERT_TRUE(ended) << "the scenario's end with its patient was not announced\n" << p.output();
    EXPECT_EQ(wordOf(*ended, 1), 2);
    auto closed = scenarioEvent(10, ending);
    ASSERT_TRUE(closed) << "the scenario's close with its patient was not announced\n" << p.output();
    EXPECT_EQ(wordOf(*closed, 1), 1);

    struct Expected {
        const char* what;
        int32_t code;
        std::string c4;
        const char* c5;
        size_t count;  // rows of that code with those values
    };
    const std::vector<Expected> expected = {
        {"loads (database id 0)", kLoadOrOpen, "1", "0", 3},
        {"starts", kStart, "1", "0", 3},
        {"pause", kPause, "1", "0", 1},
        {"resume", kResume, "1", "0", 1},
        {"stop by command", kStop, "1", "0", 1},
        {"halt on a missing GOTO target", kStop, "3", "0", 1},
        {"end with the patient", kStop, "2", "0", 1},
        {"closes (command; the halted and the running one at the patient's stop)", kClose, "1", "0", 3},
        {"plain bolus 0.25, twice", kDrug, "0.250000", "0", 2},
        {"condition bolus 0.75, twice", kDrug, "0.750000", "0", 2},
    };
    auto count = [](const Rows& rows, const Expected& e) {
        size_t n = 0;
        for (const auto& r : withCode(rows, e.code)) n += r[1] == e.c4 && r[2] == e.c5 ? 1 : 0;
        return n;
    };
    const Rows rows = rowsOf(patient, before, [&](const Rows& r) {
        for (const Expected& e : expected)
            if (count(r, e) < e.count) return false;
        return true;
    });
    for (const Expected& e : expected) EXPECT_EQ(count(rows, e), e.count) << e.what << "\n" << dump(rows);
    // Each time the state runs, its medical condition's row comes before the bolus it holds.
    {
        std::vector<size_t> conditions, held;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i][0] == std::to_string(kCondition)) conditions.push_back(i);
            if (rows[i][0] == std::to_string(kDrug) && rows[i][1] == "0.750000") held.push_back(i);
        }
        ASSERT_EQ(conditions.size(), held.size()) << "a condition row per run of the state\n" << dump(rows);
        for (size_t k = 0; k < held.size(); ++k)
            EXPECT_LT(conditions[k], held[k]) << "the condition's row came after its own drug's\n" << dump(rows);
    }

    // The training case's patient: scenario 90 registered (its start row names it under the
    // patient) and its condition's bolus logged as given. Its open comes before the patient's
    // start: the row waits for the patient's time and is written first, ahead of the patient's
    // start, the scenario's start and its bolus, in the order of their events.
    const Rows trainedRows = rowsOf(trained, before, [&](const Rows& r) {
        return hasRow(r, kLoadOrOpen, "1", "90") && hasRow(r, kStart, "1", "90") && !withCode(r, kDrug).empty();
    });
    EXPECT_TRUE(hasRow(trainedRows, kStart, "1", "90")) << dump(trainedRows) << p.output();
    ASSERT_TRUE(hasRow(trainedRows, kLoadOrOpen, "1", "90")) << "scenario 90's open was not logged\n"
                                                              << dump(trainedRows);
    const auto firstAt = [&](int32_t code, const char* c5) {
        for (size_t i = 0; i < trainedRows.size(); ++i)
            if (trainedRows[i][0] == std::to_string(code) && (c5 == nullptr || trainedRows[i][2] == c5)) return i;
        return trainedRows.size();
    };
    const size_t open = firstAt(kLoadOrOpen, "90");
    EXPECT_LT(open, firstAt(kStart, "90")) << "the scenario's start row went before its open's\n" << dump(trainedRows);
    EXPECT_LT(firstAt(kPatientStart, nullptr), trainedRows.size()) << "no patient start row\n" << dump(trainedRows);
    EXPECT_LT(open, firstAt(kPatientStart, nullptr)) << "the patient's start row went before the open's\n"
                                                     << dump(trainedRows);
    const Rows trainedDrugs = withCode(trainedRows, kDrug);
    ASSERT_FALSE(trainedDrugs.empty()) << "scenario 90's bolus was not logged\n" << dump(trainedRows);
    EXPECT_EQ(trainedDrugs[0][3], "Adrenaline");
    EXPECT_EQ(trainedDrugs[0][1], "0.500000");
}

TEST_F(InstructorLogCoverageSystem, EachRefusedRequestIsSaidOnceAnsweredWhereItCanBeAndChangesNothing) {
    // The client holds control handles (HR_FACTOR's, and the tool's probe) and one bookmark,
    // both announced before the refusals.
    ASSERT_EQ(client.controlVariables(patient, instructor::MODE_CHANGE, {{"HR_FACTOR", 1.0f, 0}}, false, kAnswer).status,
              instructor::CommandStatus::Done)
        << p.output();
    ASSERT_TRUE(client.bookmark(patient, "kept", kAnswer)) << p.output();
    ASSERT_TRUE(patientEvent(280)) << p.output();
    auto bookmarksBefore = client.listBookmarks(patient, kAnswer);
    ASSERT_TRUE(bookmarksBefore) << p.output();
    const auto word = [](std::initializer_list<int32_t> w) { return instructor::wordsBody(w); };
    std::vector<uint8_t> tooMany = word({patient, 1000, 120000});
    appendName(tooMany, "HR");
    std::vector<uint8_t> unknownName = word({patient, 1, 120000});
    appendName(unknownName, "NO_SUCH_VARIABLE");
    const int32_t nan = static_cast<int32_t>(bitsOf(std::nanf("")));
    const int32_t inf = static_cast<int32_t>(bitsOf(std::numeric_limits<float>::infinity()));
    char upperId[16];
    std::snprintf(upperId, sizeof upperId, "0x%08X", static_cast<uint32_t>(patient));
    // The part of a refusal line that names what was asked: the patient, and the handles or
    // names listed.
    const std::string of = std::string("; the request was for patient ") + upperId;
    auto refusedSpeed = [&upperId](const std::string& given) {
        return "Refused speed " + given + " for patient " + upperId +
               ": a speed must be a number from 0.1 to 50 (a faster one runs at 50); patient " + upperId;
    };
    struct Case {
        const char* what;
        int32_t code;
        std::vector<uint8_t> body;
        std::string said;     // a part of the WARNING
        bool speedEvent;      // answered by event 279 with success 0 (and logged with success 0)
    };
    const std::vector<Case> cases = {
        {"a change item without its value", 8, word({patient, 0, 1, 0}), "patient data values (2/8): malformed body",
         false},
        {"a change list counting 5 items with one", 8, word({patient, 0, 5, 0, static_cast<int32_t>(bitsOf(1.0f))}),
         "patient data values (2/8): malformed body", false},
        {"a subscription counting 1000 names with one", 6, tooMany, "patient data request (2/6): malformed body", false},
        {"a change on a handle this client does not hold", 8,
         word({patient, 0, 1, 977, static_cast<int32_t>(bitsOf(1.0f))}),
         "patient data values (2/8): the changes were refused (no subscription of the patient, or a bad list)" + of + ", handles 977", false},
        {"a control subscription of an unknown name", 7, unknownName,
         "patient data request (2/7): no variable of the list could be subscribed" + of + ", names \"NO_SUCH_VARIABLE\"",
         false},
        // A refused speed: said as given, with the accepted range, naming the patient.
        {"speed NaN", 4, word({patient, nan}), "speed_patient (2/4): " + refusedSpeed("nan") + of, true},
        {"speed +inf", 4, word({patient, inf}), "speed_patient (2/4): " + refusedSpeed("inf") + of, true},
        {"speed 0", 4, word({patient, 0}), "speed_patient (2/4): " + refusedSpeed("0") + of, true},
        {"speed -1", 4, word({patient, static_cast<int32_t>(bitsOf(-1.0f))}),
         "speed_patient (2/4): " + refusedSpeed("-1") + of, true},
        {"a bookmark with an empty name", 15, word({patient, 0}), "bookmark_patient (2/15): empty bookmark name" + of,
         false},
    };
    const int64_t speedRowsBefore = pellamartest::lastRowId(kDatabase, "log_message");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t said = occurrences(p.output(), c.said);
        ASSERT_TRUE(client.send(2, c.code, c.body));
        if (c.speedEvent) {
            auto event = patientEvent(kSpeedEvent);
            ASSERT_TRUE(event) << "no speed event\n" << p.output();
            EXPECT_EQ(wordOf(*event, 2), 0) << "success";
        }
        // The client's next question is answered after the request was handled.
        ASSERT_TRUE(client.listPatients(kAnswer));
        bool warned = false;
        for (auto deadline = steady_clock::now() + kAnswer; !warned && steady_clock::now() < deadline;) {
            warned = occurrences(p.output(), c.said) == said + 1;
            if (!warned) std::this_thread::sleep_for(milliseconds(100));
        }
        EXPECT_TRUE(warned) << "no WARNING \"" << c.said << "\"\n" << p.output();
    }
    // Every refused speed is logged alike: its row says it failed (success 0), whatever the speed.
    size_t refusedSpeeds = 0;
    for (const Case& c : cases) refusedSpeeds += c.speedEvent ? 1 : 0;
    const Rows speedRows = rowsOf(patient, speedRowsBefore, [&](const Rows& r) {
        return withCode(r, kSpeedLog).size() >= refusedSpeeds;
    });
    EXPECT_EQ(withCode(speedRows, kSpeedLog).size(), refusedSpeeds) << dump(speedRows);
    for (const auto& r : withCode(speedRows, kSpeedLog)) EXPECT_EQ(r[1], "0") << dump(speedRows);
    // ... and holds the speed as given: a speed that is no number by its word, never NULL.
    std::vector<std::string> speeds;
    for (const auto& r : withCode(speedRows, kSpeedLog)) speeds.push_back(r[2]);
    EXPECT_EQ(speeds, (std::vector<std::string>{"nan", "inf", "0.000000", "-1.000000"})) << dump(speedRows);
    // Nothing changed: no change or bookmark was announced, the speed is 1, no bookmark was made.
    while (auto m = client.next(milliseconds(0))) {
        int32_t who = 0;
        const bool mine = m->protocol == 1 && m->category == 3 && m->integer(0, &who) && who == patient;
        EXPECT_FALSE(mine && (m->code == 30 || m->code == 280)) << "event " << m->code;
        EXPECT_FALSE(m->protocol == 1 && m->category == 2 && m->code == 271) << "a bookmark reply";
    }
    auto list = client.listPatients(kAnswer);
    ASSERT_TRUE(list);
    for (const instructor::ListEntry& e : *list) {
        if (e.id != patient) continue;
        float speed = 0.0f;
        std::memcpy(&speed, &e.words[2], sizeof speed);
        EXPECT_EQ(speed, 1.0f);
    }
    auto bookmarksAfter = client.listBookmarks(patient, kAnswer);
    ASSERT_TRUE(bookmarksAfter);
    EXPECT_EQ(bookmarksAfter->size(), bookmarksBefore->size());
}

// The instructor's variable actions and a speed change, one after the other: each is logged once,
// with the patient's time, in the order they were given (their times never going back).
TEST_F(InstructorLogCoverageSystem, InstructorActionsAreLoggedInTheirOrderWithThePatientsTime) {
    constexpr int32_t kChange = 0x200000F, kOverride = 0x2000010, kResetVar = 0x2000014, kRamp = 0x2000011;
    const auto control = [&](int32_t mode, float value, int32_t durationMs, bool ramp) {
        return client.controlVariables(patient, mode, {{"HR_FACTOR", value, durationMs}}, ramp, kAnswer).status ==
               instructor::CommandStatus::Done;
    };
    // A change that reaches the log before the patient's first time is not logged: the first is
    // given until one is, and the actions start from there.
    int64_t from = before;
    for (auto deadline = steady_clock::now() + seconds(90); steady_clock::now() < deadline;) {
        const int64_t at = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_TRUE(control(instructor::MODE_CHANGE, 1.1f, 0, false)) << p.output();
        const Rows r = rowsOf(patient, at, [](const Rows& rows) { return !withCode(rows, kChange).empty(); });
        if (!withCode(r, kChange).empty()) {
            from = pellamartest::lastRowId(kDatabase, "log_message");
            break;
        }
    }
    struct Action {
        const char* what;
        std::function<bool()> give;
        int32_t code;
    };
    const std::vector<Action> actions = {
        {"change", [&] { return control(instructor::MODE_CHANGE, 1.2f, 0, false); }, kChange},
        {"override", [&] { return control(instructor::MODE_OVERRIDE, 1.3f, 0, false); }, kOverride},
        {"reset-var", [&] { return control(instructor::MODE_RESET, 0.0f, 0, false); }, kResetVar},
        {"ramp", [&] { return control(instructor::MODE_CHANGE, 1.4f, 1500, true); }, kRamp},
        {"speed", [&] { return client.speed(patient, 0.5f, kAnswer).has_value(); }, kSpeedLog},
    };
    for (const Action& a : actions) ASSERT_TRUE(a.give()) << a.what << "\n" << p.output();
    const std::string sql = "SELECT code, value_b FROM log_message WHERE id > " + std::to_string(from) +
                            " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
    Rows rows;
    const auto complete = [&](const Rows& r) {
        size_t next = 0;
        for (const auto& row : r)
            if (next < actions.size() && row[0] == std::to_string(actions[next].code)) ++next;
        return next == actions.size();
    };
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        if (auto got = queryRows(kDatabase, sql)) rows = *got;
        if (complete(rows)) break;
        std::this_thread::sleep_for(milliseconds(300));
    }
    std::string seen;
    for (const auto& r : rows) seen += r[0] + " " + r[1] + "\n";
    // Each action's row, in order, with a patient time that is set and never goes back.
    size_t next = 0;
    double last = 0.0;
    for (const auto& r : rows) {
        if (next >= actions.size() || r[0] != std::to_string(actions[next].code)) continue;
        const double time = std::stod(r[1]);
        EXPECT_GT(time, 0.0) << actions[next].what << " logged without the patient's time\n" << seen;
        EXPECT_GE(time, last) << actions[next].what << " logged at an earlier time than the action before\n" << seen;
        last = time;
        ++next;
    }
    EXPECT_EQ(next, actions.size()) << "the actions' rows are not all there in their order\n" << seen;
    for (const Action& a : actions) {
        size_t n = 0;
        for (const auto& r : rows) n += r[0] == std::to_string(a.code) ? 1 : 0;
        EXPECT_EQ(n, 1u) << a.what << " logged " << n << " times\n" << seen;
    }
}

TEST_F(InstructorLogCoverageSystem, TheToolsExitCodesAndWordsAreTrue) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<uint32_t>(patient));
    const std::string p0 = id;
    struct Case {
        std::string arguments;
        int code;
        const char* said;  // a part of the output (standard error unless the code is 0)
    };
    const std::vector<Case> cases = {
        {"fluids " + p0 + " user_coli 500", 0, "user_coli 500"},
        {"fluids " + p0 + " user_coli -500", 1, "a volume must be from 0 to 5000 ml per command"},
        {"fluids " + p0 + " HR_FACTOR 500", 1, "did not take the fluids HR_FACTOR"},
        {"watch " + p0 + " NO_SUCH_VARIABLE --count 1", 3, "carries no variable named \"NO_SUCH_VARIABLE\""},
        {"watch " + p0 + " HR --count 1 --period-ms 2147484", 2, "usage"},
        {"events 0x7FFE0001 --count 1", 1, "has no patient 0x7FFE0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const systemtest::ToolRun r = systemtest::runTool(base, c.arguments, "instructor-log-coverage");
        EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.said), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
    }
    // A watch shows the period granted; a port with no core service is "nothing answers".
    const systemtest::ToolRun watched = systemtest::runTool(base, "watch " + p0 + " HR --count 1", "instructor-log-coverage");
    EXPECT_EQ(watched.code, 0) << watched.err;
    EXPECT_NE(watched.err.find("# HR every"), std::string::npos) << watched.err;
    // --count N prints N values, though each update of four names carries four.
    for (const int n : {1, 3, 6}) {
        const systemtest::ToolRun counted = systemtest::runTool(
            base, "--csv watch " + p0 + " HR,MAP,SAO2,RR --count " + std::to_string(n), "instructor-log-coverage");
        EXPECT_EQ(counted.code, 0) << counted.err;
        size_t lines = 0;
        for (char ch : counted.out) lines += ch == '\n' ? 1 : 0;
        EXPECT_EQ(lines, static_cast<size_t>(n) + 1) << "a header and " << n << " values:\n" << counted.out;
    }
    const systemtest::ToolRun nobody = systemtest::runTool(pellamartest::freePortBase(), "patients", "instructor-log-coverage");
    EXPECT_EQ(nobody.code, 4) << nobody.err;
}

TEST_F(InstructorLogCoverageSystem, AFailedScenarioOpenIsAnsweredAsSoonAsTheEngineAnswers) {
    // The engine answers a refused open at once; a requester left to a reply slot's time-out
    // waits 6 s more than a question answered at once. What "at once" takes is measured here,
    // on this machine under its present load: the tool's and the client's plain question, each
    // allowed 3 s more (half the time-out) before an answer counts as held up.
    const auto measured = [&] {
        auto started = steady_clock::now();
        const systemtest::ToolRun plain = systemtest::runTool(base, "patients", "instructor-log-coverage");
        EXPECT_EQ(plain.code, 0) << plain.err;
        const auto tool = steady_clock::now() - started;
        started = steady_clock::now();
        EXPECT_TRUE(client.listPatients(kAnswer));
        return std::max(tool, steady_clock::now() - started);
    };
    const auto kPrompt = duration_cast<milliseconds>(measured() + seconds(3));
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<uint32_t>(patient));
    struct Case {
        const char* what;
        std::string patientArg;
        int32_t patientId;
        int32_t scenario;
    };
    const std::vector<Case> cases = {
        {"a scenario that is not stored", id, patient, 0xFFF1},
        // Stored, but it names variables no patient carries: the engine refuses it on opening.
        {"a stored scenario the engine refuses", id, patient, 1},
        {"a patient that does not exist", "0x7FFE0001", 0x7FFE0001, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tool: refused, said, and at once.
        auto started = steady_clock::now();
        const systemtest::ToolRun r = systemtest::runTool(
            base, "scenario-open " + c.patientArg + " " + std::to_string(c.scenario), "instructor-log-coverage");
        const auto toolTook = duration_cast<milliseconds>(steady_clock::now() - started);
        EXPECT_EQ(r.code, 1) << "out: " << r.out << "\nerr: " << r.err;
        EXPECT_NE(r.err.find("could not open scenario " + std::to_string(c.scenario)), std::string::npos) << r.err;
        EXPECT_LT(toolTook, kPrompt) << "the tool's open was answered after " << toolTook.count() << " ms";

        // A client of its own: the Open event, failed, then its next question answered.
        started = steady_clock::now();
        auto opened = client.scenarioOpen(c.patientId, c.scenario, 0x91, kAnswer);
        const auto took = duration_cast<milliseconds>(steady_clock::now() - started);
        ASSERT_TRUE(opened) << "no Open event\n" << p.output();
        EXPECT_EQ(wordOf(*opened, 2), instructor::NO_ID);
        EXPECT_NE(wordOf(*opened, 4), 1);
        EXPECT_LT(took, kPrompt) << "the open was answered after " << took.count() << " ms";
        started = steady_clock::now();
        ASSERT_TRUE(client.listPatients(kAnswer)) << p.output();
        EXPECT_LT(steady_clock::now() - started, kPrompt) << "the session was held up after the failed open";
    }

    // A training case whose scenario is not stored (case 4): the core service opens it itself and
    // waits in a reply slot; the refusal reaches the slot at once, and the case is answered as
    // failed at its scenario's open after the runner's one-second pause, not after the slot's
    // time-out. To the tool and to a client of its own.
    constexpr int32_t kScenarioOpenFailed = 7;
    auto started = steady_clock::now();
    const systemtest::ToolRun r = systemtest::runTool(base, "training-case 4", "instructor-log-coverage");
    const auto toolTook = duration_cast<milliseconds>(steady_clock::now() - started);
    EXPECT_EQ(r.code, 1) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_NE(r.out.find("status " + std::to_string(kScenarioOpenFailed)), std::string::npos) << r.out;
    EXPECT_LT(toolTook, kPrompt) << "the training case was answered after " << toolTook.count() << " ms";
    started = steady_clock::now();
    auto run = client.runTrainingCase(4, 0, kAnswer);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - started);
    ASSERT_TRUE(run) << "no training case reply\n" << p.output();
    EXPECT_EQ(run->status, kScenarioOpenFailed);
    EXPECT_LT(took, kPrompt) << "the training case was answered after " << took.count() << " ms";
    started = steady_clock::now();
    ASSERT_TRUE(client.listPatients(kAnswer)) << p.output();
    EXPECT_LT(steady_clock::now() - started, kPrompt) << "the session was held up after the failed case";
}

}  // namespace

}  // namespace instructor_log_coverage_system_test
