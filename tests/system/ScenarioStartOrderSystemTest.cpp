// A started scenario's rows follow its start row: on a running Pellamar driven over its UI port,
// several stored scenarios whose first state acts at once (a custom variable incremented, HR set
// twice) are started on a patient, life after life; in the session log every scenario's start row
// comes before each of its other rows. The scenario's statements once acted while its Start event
// was still on its way to the log engine, so their rows could come first.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace scenario_start_order_system_test {

using namespace std::chrono;
using pellamartest::queryRows;

namespace {

constexpr auto kAnswer = seconds(30);
const std::string kDatabase = "Quorvane_Valdo";  // the scenarios of -simtype valdo
constexpr int kLives = 16;
constexpr int kScenarios = 4;
// Scenario ids are 16-bit on the engine's wire; these are the test's own.
constexpr int kFirstScenario = 3124;
// A start row names its scenario in c5, a custom variable's row in c6; a SET row is a change or,
// for a variable a SET overrides (HR), an override, with the value in c4 and the name in c5.
constexpr int32_t kStartRow = 0x20000101, kCustomRow = 0x2000000C, kChangeRow = 0x200000F, kOverrideRow = 0x2000010;

int scenarioId(int k) { return kFirstScenario + k; }
int stateId(int k) { return scenarioId(k) * 10; }
// The two HR values scenario k sets: its own, so that its SET rows are told from the others'.
float hrValue(int k, int j) { return 50.0f + static_cast<float>(2 * k + j); }
// A float as the log writes it (c4 of a change row).
std::string logged(float v) {
    char t[32];
    std::snprintf(t, sizeof t, "%f", static_cast<double>(v));
    return t;
}

bool sql(const std::string& statement) { return queryRows(kDatabase, statement).has_value(); }

void removeScenarios() {
    for (int k = 0; k < kScenarios; ++k) {
        sql("DELETE FROM state_event WHERE state_id = " + std::to_string(stateId(k)));
        sql("DELETE FROM scenario_state WHERE id = " + std::to_string(stateId(k)));
        sql("DELETE FROM scenario WHERE id = " + std::to_string(scenarioId(k)));
    }
}

// Scenario k: one state that increments its custom variable and sets HR twice on entry, then rests.
bool storeScenarios() {
    removeScenarios();
    for (int k = 0; k < kScenarios; ++k) {
        const std::string id = std::to_string(scenarioId(k)), state = std::to_string(stateId(k));
        if (!sql("INSERT INTO scenario (id, name, extra) VALUES (" + id + ", 'Acts at once " + std::to_string(k) +
                 "', 'one state')") ||
            !sql("INSERT INTO scenario_state (id, scenario_id, seq, name) VALUES (" + state + ", " + id + ", 1, 'Go')") ||
            !sql("INSERT INTO state_event (state_id, kind, name, value, value_b, i8, i9) VALUES (" + state +
                 ", 6, 'count', NULL, NULL, NULL, NULL), (" + state + ", 1, 'HR', '" + logged(hrValue(k, 0)) +
                 "', NULL, 0, NULL), (" + state + ", 1, 'HR', '" + logged(hrValue(k, 1)) + "', NULL, 0, NULL)"))
            return false;
    }
    return true;
}

using Rows = std::vector<std::vector<std::string>>;  // {id, code, c4, c5, c6}

std::string dump(const Rows& rows) {
    std::string s;
    for (const auto& r : rows) s += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4] + "\n";
    return s;
}

bool is(const std::vector<std::string>& row, int32_t code) { return row[1] == std::to_string(code); }

// Where each row of scenario k stands in `rows` (-1: not there): its start, its custom
// variable's row, its two SET rows.
struct Places {
    long start = -1, custom = -1, set[2] = {-1, -1};
    bool complete() const { return start >= 0 && custom >= 0 && set[0] >= 0 && set[1] >= 0; }
};
Places placesOf(const Rows& rows, int k) {
    Places p;
    const std::string id = std::to_string(scenarioId(k));
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const long at = static_cast<long>(i);
        if (is(r, kStartRow) && r[3] == id && p.start < 0) p.start = at;
        if (is(r, kCustomRow) && r[4] == id && p.custom < 0) p.custom = at;
        for (int j = 0; j < 2; ++j)
            if ((is(r, kChangeRow) || is(r, kOverrideRow)) && r[3] == "HR" && r[2] == logged(hrValue(k, j)) &&
                p.set[j] < 0)
                p.set[j] = at;
    }
    return p;
}

Rows rowsOf(int32_t patient, int64_t after, const std::function<bool(const Rows&)>& complete) {
    const std::string sql = "SELECT id, code, c4, c5, c6 FROM log_message WHERE id > " + std::to_string(after) +
                            " AND ref = '" + std::to_string(patient) + "' ORDER BY id";
    Rows rows;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        if (auto got = queryRows(kDatabase, sql)) rows = *got;
        if (complete(rows)) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return rows;
}

int32_t wordOf(const instructor::AppMessage& m, size_t index) {
    int32_t v = -1;
    return m.integer(4 * index, &v) ? v : -1;
}

TEST(ScenarioStartOrder, EveryScenariosStartRowPrecedesTheRowsOfWhatItDoes) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 124, base, patient));
    ASSERT_TRUE(storeScenarios());
    struct Cleanup {
        ~Cleanup() { removeScenarios(); }
    } cleanup;

    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        if (life > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
            patient = *opened;
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
        ASSERT_GE(before, 0);
        std::vector<int32_t> refs;
        for (int k = 0; k < kScenarios; ++k) {
            auto opened = client.scenarioOpen(patient, scenarioId(k), 0x40 + k, kAnswer);
            ASSERT_TRUE(opened) << "no Open event\n" << p.output();
            refs.push_back(wordOf(*opened, 2));
            ASSERT_NE(refs.back(), instructor::NO_ID) << "scenario " << scenarioId(k) << " was not opened\n" << p.output();
        }
        for (int32_t ref : refs) ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();

        const Rows rows = rowsOf(patient, before, [](const Rows& r) {
            for (int k = 0; k < kScenarios; ++k)
                if (!placesOf(r, k).complete()) return false;
            return true;
        });
        for (int k = 0; k < kScenarios; ++k) {
            SCOPED_TRACE("scenario " + std::to_string(scenarioId(k)));
            const Places at = placesOf(rows, k);
            ASSERT_TRUE(at.complete()) << "a row of the scenario is missing\n" << dump(rows);
            EXPECT_LT(at.start, at.custom) << "its custom variable's row came before its start row\n" << dump(rows);
            EXPECT_LT(at.start, at.set[0]) << "its first SET's row came before its start row\n" << dump(rows);
            EXPECT_LT(at.start, at.set[1]) << "its second SET's row came before its start row\n" << dump(rows);
        }
        for (int32_t ref : refs) ASSERT_TRUE(client.scenarioClose(ref, kAnswer)) << p.output();
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
        if (HasFailure()) break;
    }
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace

}  // namespace scenario_start_order_system_test
