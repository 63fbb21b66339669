// A scenario's whole life on a running Pellamar, seen by the instructor that drives it, by a second
// application that only subscribed the patient's scenario events, and by the session database:
// open, start, pause, resume, jump, stop and close each reach both applications with their event
// and leave their log_message row with the scenario engine as the source; a drug given by the
// instructor and one given by the scenario are logged with their doses as given, and so are the
// instructor's speed and variable changes. A scenario of a hundred states loads, is read back
// whole and runs to its last state.
// The open's row is written though the scenario was opened before the log engine heard the
// patient's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../scenarioengine/ScenarioTestSupport.h"
#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace scenario_log_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int32_t kScenario = 90;             // "Parsed by the engine": "Start" waits for HR above 100
constexpr int32_t kBolusScenario = 91;        // "One bolus": Adrenaline 0.5 once
constexpr uint32_t kStartState = 0x08010000;  // its first state
constexpr uint32_t kRecovState = 0x08020000;  // its second state
const std::string kDatabase = "Quorvane_Valdo";  // where -simtype valdo logs
const std::string kScenarioEngineSource = "3";   // the scenario engine's source code in the log

// The second and third words of a {ref, value[, done]} event.
int32_t wordOf(const instructor::AppMessage& m, size_t index) {
    int32_t v = -1;
    return m.integer(4 * index, &v) ? v : -1;
}

// The log_message rows {code, source_id, c4, c5, c6} of the patient written after `after`, once
// `complete` holds for them (generous deadline); what there is otherwise.
std::vector<std::vector<std::string>> rowsOf(int32_t patient, int64_t after,
                                             const std::function<bool(const std::vector<std::vector<std::string>>&)>& complete,
                                             seconds wait = seconds(60)) {
    const std::string sql = "SELECT code, source_id, c4, c5, c6 FROM log_message WHERE id > " + std::to_string(after) +
                            " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
    std::vector<std::vector<std::string>> rows;
    for (auto deadline = steady_clock::now() + wait; steady_clock::now() < deadline;) {
        if (auto got = queryRows(kDatabase, sql)) rows = *got;
        if (complete(rows)) break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    return rows;
}

std::vector<std::vector<std::string>> withCode(const std::vector<std::vector<std::string>>& rows, int32_t code) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows)
        if (r[0] == std::to_string(code)) out.push_back(r);
    return out;
}

// The patient time (value_b) of the patient's first row of `code` written after `after`, once
// there is one (generous deadline); nothing without one.
std::optional<double> patientTimeOfRow(int32_t patient, int64_t after, int32_t code,
                                       milliseconds wait = seconds(60)) {
    const std::string sql = "SELECT value_b FROM log_message WHERE id > " + std::to_string(after) + " AND ref = '" +
                            std::to_string(patient) + "' AND code = '" + std::to_string(code) + "' ORDER BY id LIMIT 1";
    for (auto deadline = steady_clock::now() + wait; steady_clock::now() < deadline;) {
        if (auto got = queryRows(kDatabase, sql); got && !got->empty()) {
            try {
                return std::stod((*got)[0][0]);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        std::this_thread::sleep_for(milliseconds(500));
    }
    return std::nullopt;
}

class ScenarioLogSystem : public ::testing::Test {
protected:
    void SetUp() override {
        pellamartest::startRestingAdult(p, launched, client, 83, base, patient);
        if (HasFatalFailure()) return;
        messagesBefore = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(messagesBefore, 0);
    }
    void TearDown() override {
        client.close();
        if (!launched) return;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
    }
    // Opens a stored scenario on a patient (the fixture's by default): its reference (NO_ID when
    // refused).
    int32_t openScenario(int32_t tag, int32_t scenario = kScenario, int32_t on = instructor::NO_ID) {
        auto opened = client.scenarioOpen(on == instructor::NO_ID ? patient : on, scenario, tag, kAnswer);
        EXPECT_TRUE(opened) << "no Open event\n" << p.output();
        return opened ? wordOf(*opened, 2) : instructor::NO_ID;
    }
    // Opens another resting adult, subscribes its events and starts it paused: the start and the
    // pause go out in one burst, so the pause is taken up right after the start, well within the
    // patient's first 120 ms. Its id, or NO_ID (with the failure recorded).
    int32_t openPausedAtStart() {
        auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
        EXPECT_TRUE(opened && *opened != instructor::NO_ID) << "no patient\n" << p.output();
        if (!opened || *opened == instructor::NO_ID) return instructor::NO_ID;
        const int32_t id = *opened;
        EXPECT_TRUE(client.subscribeEvents(id));
        EXPECT_TRUE(client.send(2, 3, instructor::wordsBody({id})) && client.send(2, 5, instructor::wordsBody({id, 1})));
        auto started = client.waitFor(
            [id](const instructor::AppMessage& m) {
                int32_t who = 0;
                return m.protocol == 1 && m.category == 2 && m.code == 259 && m.integer(0, &who) && who == id;
            },
            kAnswer);
        int32_t done = 0;
        EXPECT_TRUE(started && started->integer(4, &done) && done == 1) << "the patient did not start\n" << p.output();
        auto paused = client.waitFor(
            [id](const instructor::AppMessage& m) {
                int32_t who = 0, state = 0;
                return m.protocol == 1 && m.category == 3 && m.code == 275 && m.integer(0, &who) && who == id &&
                       m.integer(4, &state) && state == 1;
            },
            kAnswer);
        EXPECT_TRUE(paused) << "no pause event\n" << p.output();
        return started && done == 1 && paused ? id : instructor::NO_ID;
    }

    pellamartest::PellamarProcess p;
    int32_t base = 0;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t patient = instructor::NO_ID;
    int64_t messagesBefore = -1;
};

TEST_F(ScenarioLogSystem, EveryLifecycleStepIsAnsweredAndLoggedWithTheScenarioEngineAsSource) {
    // An application that sends no scenario command: it learns of the scenario only through its
    // subscription to the patient's scenario events.
    instructor::InstructorClient watcher;
    std::string error;
    ASSERT_TRUE(watcher.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;

    // The scenario is opened and started on a patient paused since its start, whose time the log
    // engine has not heard. The log engine takes the scenario engine's events in order, so the
    // start's row tells whether the open met that window: the start waits behind the kept open
    // until the patient's time is heard (no row while the patient is paused), or, where nothing was
    // kept, is written at once with patient time 0. Only a machine so slow that the pause came
    // after the patient's first time update misses the window (the start's row then carries a
    // time); the try is then made again on a fresh patient.
    constexpr int kTries = 4;
    int32_t ref = instructor::NO_ID;
    std::optional<instructor::AppMessage> started;
    bool beforeTheFirstTime = false;
    for (int t = 0; t < kTries && !beforeTheFirstTime; ++t) {
        const int32_t paused = openPausedAtStart();
        ASSERT_NE(paused, instructor::NO_ID);
        patient = paused;
        ASSERT_TRUE(watcher.subscribeEventKinds(patient, 3));
        // The subscription is taken up before the open: an answered command after it shows that.
        ASSERT_TRUE(watcher.listPatients(kAnswer));
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ref = openScenario(0x72, kScenario, patient);
        ASSERT_NE(ref, instructor::NO_ID) << p.output();
        started = client.scenarioStart(ref, kAnswer);
        ASSERT_TRUE(started) << "no Start event\n" << p.output();
        // A start written at once is there within milliseconds; 5 s without it is a start held back.
        const auto time = patientTimeOfRow(patient, before, 0x20000101, seconds(5));
        beforeTheFirstTime = !time || *time == 0.0;
        if (beforeTheFirstTime) break;
        // Too late: this scenario and patient are done with, and the next try starts afresh.
        EXPECT_TRUE(client.scenarioStop(ref, kAnswer));
        EXPECT_TRUE(client.scenarioClose(ref, kAnswer));
        EXPECT_TRUE(client.stop(patient, kAnswer));
    }
    ASSERT_TRUE(beforeTheFirstTime) << "in " << kTries
                                    << " tries the pause never came before the patient's first time update\n"
                                    << p.output();
    EXPECT_EQ(wordOf(*started, 1), 1);
    auto resumed = client.pause(patient, false, kAnswer);
    ASSERT_TRUE(resumed) << "the patient was not resumed\n" << p.output();
    // The first state gives its condition's bolus on entry and then waits: its time grows past
    // three seconds (a state that entered itself again, bolus and all, would start it over).
    auto waited = client.waitFor(
        [ref](const instructor::AppMessage& m) {
            int32_t r = 0, state = 0;
            float stateTime = 0.0f;
            return m.protocol == instructor::SCENARIO_PROTOCOL && m.category == 4 && m.code == 1 && m.integer(0, &r) &&
                   r == ref && m.integer(4, &state) && static_cast<uint32_t>(state) == kStartState &&
                   m.real(12, &stateTime) && stateTime >= 3000.0f;
        },
        seconds(60));
    EXPECT_TRUE(waited) << "the first state's time never reached 3 s\n" << p.output();
    auto paused = client.scenarioPause(ref, true, kAnswer);
    ASSERT_TRUE(paused) << "no Pause event\n" << p.output();
    EXPECT_EQ(wordOf(*paused, 1), 1);  // the value as sent
    EXPECT_EQ(wordOf(*paused, 2), 1);  // done
    auto scenarioResumed = client.scenarioPause(ref, false, kAnswer);
    ASSERT_TRUE(scenarioResumed) << "no Pause event for the resume\n" << p.output();
    EXPECT_EQ(wordOf(*scenarioResumed, 1), 0);
    EXPECT_EQ(wordOf(*scenarioResumed, 2), 1);
    // A jump has no event of its own: the scenario's StateChange into the state jumped to shows it.
    ASSERT_TRUE(client.scenarioJump(ref, static_cast<int32_t>(kRecovState)));
    auto moved = client.waitFor(
        [ref](const instructor::AppMessage& m) {
            int32_t r = 0, to = 0;
            return m.protocol == instructor::SCENARIO_PROTOCOL && m.category == 4 && m.code == 11 &&
                   m.integer(0, &r) && r == ref && m.integer(8, &to) && static_cast<uint32_t>(to) == kRecovState;
        },
        kAnswer);
    EXPECT_TRUE(moved) << "no StateChange into the state jumped to\n" << p.output();
    auto stopped = client.scenarioStop(ref, kAnswer);
    ASSERT_TRUE(stopped) << "no Stop event\n" << p.output();
    EXPECT_EQ(wordOf(*stopped, 1), 1);
    auto closed = client.scenarioClose(ref, kAnswer);
    ASSERT_TRUE(closed) << "no Close event\n" << p.output();
    EXPECT_EQ(wordOf(*closed, 1), 1);

    // Each step's row: code -> {source, c4 (done or valid), c5 (the scenario's database id)}.
    struct Expected {
        const char* step;
        int32_t code;
        const char* c4;
    };
    const std::vector<Expected> expected = {
        {"open", 0x20000002, "1"},  {"start", 0x20000101, "1"}, {"pause", 0x20000102, "1"},
        {"resume", 0x20000004, "1"}, {"stop", 0x20000105, "1"},  {"close", 0x2000000A, "1"},
    };
    const auto rows = rowsOf(patient, messagesBefore, [&](const auto& r) {
        for (const Expected& e : expected)
            if (withCode(r, e.code).empty()) return false;
        return !withCode(r, 0x20000001).empty();
    });
    for (const Expected& e : expected) {
        const auto found = withCode(rows, e.code);
        ASSERT_EQ(found.size(), 1u) << e.step << "\n" << p.output();
        EXPECT_EQ(found[0][1], kScenarioEngineSource) << e.step;
        EXPECT_EQ(found[0][2], e.c4) << e.step;
        EXPECT_EQ(found[0][3], std::to_string(kScenario)) << e.step;
    }
    // The state changes (the jump's among them) are logged by the same source.
    const auto changes = withCode(rows, 0x20000001);
    ASSERT_FALSE(changes.empty());
    for (const auto& r : changes) EXPECT_EQ(r[1], kScenarioEngineSource);
    EXPECT_EQ(p.output().find("Scenario halted due to irregular processing requests"), std::string::npos)
        << "a normal stop logged the irregular-request ERROR\n" << p.output();

    // The watcher saw every step: {event code, word holding the reference, the value word and
    // what it holds}.
    struct Seen {
        const char* step;
        int32_t code;
        size_t refWord;
        size_t valueWord;
        int32_t value;
    };
    const std::vector<Seen> seen = {
        {"open", 2, 2, 4, 1},   {"start", 257, 0, 1, 1}, {"pause", 258, 0, 1, 1},
        {"resume", 258, 0, 1, 0}, {"stop", 261, 0, 1, 1},  {"close", 10, 0, 1, 1},
    };
    for (const Seen& e : seen) {
        auto got = watcher.waitFor(
            [&](const instructor::AppMessage& m) {
                return m.protocol == instructor::SCENARIO_PROTOCOL && m.category == 4 && m.code == e.code &&
                       wordOf(m, e.refWord) == ref;
            },
            kAnswer);
        ASSERT_TRUE(got) << "the subscribed application had no " << e.step << " event\n" << p.output();
        EXPECT_EQ(wordOf(*got, e.valueWord), e.value) << e.step;
    }
    watcher.close();
}

// A published drug record (log class 3 code 1): the item count 3, the dose as a float, the route,
// then the name's length and bytes, in network order. {dose, route, name}, or nothing when the
// payload is not that.
struct PublishedDrug {
    float dose;
    int32_t route;
    std::string name;
};
std::optional<PublishedDrug> publishedDrugOf(const std::vector<uint8_t>& b) {
    auto word = [&](size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
    };
    if (b.size() < 16 || word(0) != 3) return {};
    const uint32_t length = word(12);
    if (length == 0 || length > b.size() - 16) return {};
    PublishedDrug d{};
    const uint32_t bits = word(4);
    std::memcpy(&d.dose, &bits, sizeof d.dose);
    d.route = static_cast<int32_t>(word(8));
    d.name.assign(reinterpret_cast<const char*>(b.data() + 16), length);
    d.name.erase(std::find(d.name.begin(), d.name.end(), '\0'), d.name.end());
    return d;
}

TEST_F(ScenarioLogSystem, DrugsAreLoggedWithTheirDosesAsGiven) {
    // A log subscriber of the patient's texts and named values (class 3): the records it is sent
    // carry the same doses as the rows.
    instructor::InstructorClient subscriber;
    std::string error;
    ASSERT_TRUE(subscriber.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto subscriberId = subscriber.logRegister(instructor::NO_ID, instructor::LOG_SOURCE_APPLICATION, kAnswer);
    ASSERT_TRUE(subscriberId && *subscriberId != instructor::NO_ID) << p.output();
    ASSERT_TRUE(subscriber.logSubscribe(*subscriberId, patient, {3}, kAnswer)) << p.output();

    // The instructor's drug: {dose as a float, route, name}.
    auto given = client.giveDrug(patient, "Adrenaline", 0.25f, 0, kAnswer);
    ASSERT_TRUE(given) << "no drug event\n" << p.output();
    // The scenario's: its one state gives Adrenaline 0.5 once.
    const int32_t ref = openScenario(0x73, kBolusScenario);
    ASSERT_NE(ref, instructor::NO_ID) << p.output();
    ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();

    struct Dose {
        const char* who;
        const char* c4;  // the dose
        const char* c5;  // the route
    };
    const std::vector<Dose> doses = {{"the instructor", "0.250000", "0"}, {"the scenario", "0.500000", "0"}};
    const auto rows = rowsOf(patient, messagesBefore, [&](const auto& r) {
        return withCode(r, 0x3000001).size() >= doses.size();
    });
    const auto drugs = withCode(rows, 0x3000001);
    ASSERT_EQ(drugs.size(), doses.size()) << p.output();
    for (size_t i = 0; i < doses.size(); ++i) {
        EXPECT_EQ(drugs[i][2], doses[i].c4) << doses[i].who;
        EXPECT_EQ(drugs[i][3], doses[i].c5) << doses[i].who;
        EXPECT_EQ(drugs[i][4], "Adrenaline") << doses[i].who;
    }
    const float asGiven[] = {0.25f, 0.5f};
    for (size_t i = 0; i < doses.size(); ++i) {
        auto record = subscriber.nextLogRecord(
            patient, [](const instructor::LogRecordView& r) { return r.logCode == 0x3000001; }, kAnswer);
        ASSERT_TRUE(record) << "no published record of " << doses[i].who << "'s drug\n" << p.output();
        const auto drug = publishedDrugOf(record->payload);
        ASSERT_TRUE(drug) << doses[i].who << ": " << record->payload.size() << " bytes";
        EXPECT_EQ(drug->dose, asGiven[i]) << doses[i].who;
        EXPECT_EQ(std::to_string(drug->route), doses[i].c5) << doses[i].who;
        EXPECT_EQ(drug->name, "Adrenaline") << doses[i].who;
    }
    subscriber.logUnregister(*subscriberId);
    subscriber.close();
    ASSERT_TRUE(client.scenarioStop(ref, kAnswer));
}

// Network-order words of `values`, then a name in its 32-byte field when one is given.
std::vector<uint8_t> networkWords(const std::vector<uint32_t>& values, const std::string& name = "") {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
    if (!name.empty()) {
        out.insert(out.end(), name.begin(), name.end());
        out.resize(out.size() + 32 - name.size(), 0);
    }
    return out;
}
uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}

// The instructor's speed, variable change and ramp, each logged with the numbers given: floats as
// the floats they are, in the row and in the record a log subscriber of the patient is sent.
TEST_F(ScenarioLogSystem, InstructorChangesAreLoggedAndPublishedWithTheirValues) {
    instructor::InstructorClient subscriber;
    std::string error;
    ASSERT_TRUE(subscriber.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto subscriberId = subscriber.logRegister(instructor::NO_ID, instructor::LOG_SOURCE_APPLICATION, kAnswer);
    ASSERT_TRUE(subscriberId && *subscriberId != instructor::NO_ID) << p.output();
    ASSERT_TRUE(subscriber.logSubscribe(*subscriberId, patient, {2}, kAnswer)) << p.output();

    struct Change {
        const char* what;
        std::function<bool()> give;
        int32_t code;
        std::vector<std::string> columns;  // c4, c5, c6
        std::vector<uint8_t> published;    // the record's payload
    };
    const std::vector<Change> changes = {
        {"speed 0.5", [&] { return client.speed(patient, 0.5f, kAnswer).has_value(); }, 0x2000008,
         {"1", "0.500000", ""}, networkWords({2, 1, floatBits(0.5f)})},
        {"HR set to 37.25",
         [&] {
             return client.controlVariables(patient, instructor::MODE_CHANGE, {{"HR", 37.25f, 0}}, false, kAnswer)
                        .status == instructor::CommandStatus::Done;
         },
         0x200000F, {"37.250000", "HR", ""}, networkWords({2, 1, floatBits(37.25f)}, "HR")},
        {"HR ramped to 40.5 over 1500 ms",
         [&] {
             return client.controlVariables(patient, instructor::MODE_CHANGE, {{"HR", 40.5f, 1500}}, true, kAnswer)
                        .status == instructor::CommandStatus::Done;
         },
         0x2000011, {"40.500000", "1500.000000", "HR"}, networkWords({3, floatBits(40.5f), floatBits(1500.0f)}, "HR")},
    };
    for (const Change& c : changes) {
        // A variable change that reaches the log engine before the patient's first time value is
        // not logged (nor published), and the patient has only just started: give it again until
        // one is logged. Every try carries the same values.
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        std::vector<std::vector<std::string>> rows;
        for (auto deadline = steady_clock::now() + seconds(90); rows.empty() && steady_clock::now() < deadline;) {
            ASSERT_TRUE(c.give()) << c.what << "\n" << p.output();
            rows = withCode(rowsOf(
                                patient, before, [&](const auto& r) { return !withCode(r, c.code).empty(); }, seconds(5)),
                            c.code);
        }
        ASSERT_FALSE(rows.empty()) << c.what << "\n" << p.output();
        EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 2, rows[0].end()), c.columns) << c.what;
        auto record = subscriber.nextLogRecord(
            patient, [&](const instructor::LogRecordView& r) { return r.logCode == c.code; }, kAnswer);
        ASSERT_TRUE(record) << "no published record: " << c.what << "\n" << p.output();
        EXPECT_EQ(record->payload, c.published) << c.what;
    }
    subscriber.logUnregister(*subscriberId);
    subscriber.close();
}

// A hundred states, each but the last going to the next: the form fits one load message, its
// object tree does not fit one reply and is read back in parts, and the scenario runs.
TEST_F(ScenarioLogSystem, AHundredStateScenarioLoadsReadsBackAndRuns) {
    constexpr int kStates = 100;
    scetest::FormBuilder form;
    form.scenario(kStates);
    for (int i = 0; i < kStates; ++i) {
        const bool last = i + 1 == kStates;
        form.state("State number " + std::to_string(i), last ? 0 : 1, 0);
        if (!last) form.tag(SCENARIO_KIND_STATEMENT).go(OPERATOR_GOTO, "State number " + std::to_string(i + 1));
    }
    auto loaded = client.scenarioLoad(patient, 0x74, form.bytes(), kAnswer);
    ASSERT_TRUE(loaded) << "no Load event\n" << p.output();
    ASSERT_EQ(wordOf(*loaded, 2), 1) << "the engine refused the form\n" << p.output();
    auto list = client.scenarioList(kAnswer);
    ASSERT_TRUE(list);
    int32_t ref = instructor::NO_ID;
    for (const instructor::ScenarioEntry& e : *list)
        if (e.patientId == patient) ref = e.ref;
    ASSERT_NE(ref, instructor::NO_ID) << p.output();

    auto tree = client.scenarioRead(ref, kAnswer);
    ASSERT_TRUE(tree) << "the scenario was not read back whole\n" << p.output();
    ASSERT_EQ(tree->states.size(), size_t(kStates));
    for (int i = 0; i < kStates; ++i) {
        std::string name = tree->states[size_t(i)].name;
        name.erase(name.find_last_not_of(' ') + 1);  // as the form wrote it: blank-padded to four bytes
        EXPECT_EQ(name, "State number " + std::to_string(i));
    }
    EXPECT_EQ(p.output().find("does not fit"), std::string::npos) << p.output();

    // Each state lasts half a second: the scenario is seen moving through its first states, then
    // sent near its end by a jump, and reaches its last state from there.
    ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
    EXPECT_TRUE(client.scenarioInState(ref, tree->states[3].id, kAnswer)) << "state 3 was never reached\n"
                                                                        << p.output();
    ASSERT_TRUE(client.scenarioJump(ref, tree->states[kStates - 4].id));
    EXPECT_TRUE(client.scenarioInState(ref, tree->states.back().id, kAnswer)) << "the last state was never reached\n"
                                                                            << p.output();
    EXPECT_TRUE(client.scenarioStop(ref, kAnswer));
    EXPECT_TRUE(client.scenarioClose(ref, kAnswer));
}

}  // namespace

}  // namespace scenario_log_system_test
