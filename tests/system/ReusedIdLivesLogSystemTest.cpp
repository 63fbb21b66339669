// One patient id taken again and again, fast, on a running Pellamar driven over its UI port: the
// table of patients is filled and emptied but for one id, which then comes back at every open.
// Each cycle opens a patient under that id, starts it, opens two stored scenarios on it and stops
// it at once (the scenario engine closes them after the stop), then opens the next; in every
// other cycle both opens leave, from two other connections, with the stop. The log engine
// hears the core service's events and the scenario engine's from two senders: under load a
// scenario's open is heard after its patient's stop, or after the next patient took the id.
// Every life of the id has its own rows, between its start row and the next life's: an open row
// for each open the scenario engine accepted (before the life's stop row, or after it when heard
// after the stop), its stop, and a close row for each open after both, every row at a time of
// that life (no later than its stop, no earlier than its start; the closes at its stop time; a
// patient stopped before its first step has them all at 0). No row is lost, and the log engine
// says no "dropped" WARNING.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"
#include "RestingAdultSession.h"

namespace reused_id_lives_log_system_test {

using namespace std::chrono;

namespace {

constexpr auto kAnswer = seconds(30);
constexpr int kLives = 30;
constexpr int32_t kScenario = 90;  // a stored scenario whose first state waits
const std::string kDatabase = "Quorvane_Valdo";
constexpr int32_t kPatientStart = 0x2000002, kPatientStop = 0x2000005, kOpen = 0x20000002, kClose = 0x2000000A;

struct Row {
    int64_t id = 0;
    int32_t code = 0;
    double time = 0.0;
};

std::vector<Row> rowsOf(int32_t patient, int64_t after) {
    std::vector<Row> rows;
    const auto got = pellamartest::queryRows(kDatabase, "SELECT id, code, value_b FROM log_message WHERE id > " +
                                                            std::to_string(after) + " AND ref = '" +
                                                            std::to_string(patient) + "' ORDER BY id");
    if (!got) return rows;
    for (const auto& r : *got) {
        if (r.size() != 3) continue;
        rows.push_back({std::stoll(r[0]), std::stoi(r[1]), r[2].empty() ? -1.0 : std::stod(r[2])});
    }
    return rows;
}

size_t count(const std::vector<Row>& rows, int32_t code) {
    size_t n = 0;
    for (const Row& r : rows) n += r.code == code ? 1 : 0;
    return n;
}

std::string dump(const std::vector<Row>& rows) {
    std::string s;
    for (const Row& r : rows) {
        char line[96];
        std::snprintf(line, sizeof line, "%lld 0x%08X %.3f\n", static_cast<long long>(r.id), static_cast<uint32_t>(r.code),
                      r.time);
        s += line;
    }
    return s;
}

}  // namespace

TEST(ReusedIdLivesLog, EveryLifeOfAnIdTakenAgainFastHasAllItsOwnRowsAtItsOwnTimes) {
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 161, base, patient));
    // The service hands out new ids until its table is full, then the lowest free one: the table is
    // filled and emptied but for the first patient, whose id is the lowest and comes back next.
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0) << "the log database cannot be asked";
    const size_t linesBefore = p.lines().size();

    // Two more connections send, in every other life, both opens at the moment of the stop: the
    // scenario engine may accept an open before it sees the stop and report it after the stop (an
    // open it refuses has no row).
    instructor::InstructorClient opener[2];
    for (auto& c : opener) {
        std::string error;
        ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    }
    std::vector<size_t> accepted;  // the opens each life's scenario engine accepted
    auto open = [&](instructor::InstructorClient& c, int tag) {
        auto opened = c.scenarioOpen(patient, kScenario, tag, kAnswer);
        int32_t ref = instructor::NO_ID, valid = 0;
        return opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
               ref != instructor::NO_ID;
    };
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        if (life > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened != instructor::NO_ID) << p.output();
            ASSERT_EQ(*opened, patient) << "the id did not come back";
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        size_t opens = 0;
        if (life % 2 == 0) {
            ASSERT_TRUE(open(client, 0x70)) << "an open was refused\n" << p.output();
            ASSERT_TRUE(open(client, 0x71)) << "an open was refused\n" << p.output();
            opens = 2;
            ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
        } else {
            auto first = std::async(std::launch::async, [&] { return open(opener[0], 0x70); });
            auto second = std::async(std::launch::async, [&] { return open(opener[1], 0x71); });
            const bool stopped = client.stop(patient, kAnswer).has_value();
            opens += first.get() ? 1 : 0;
            opens += second.get() ? 1 : 0;
            ASSERT_TRUE(stopped) << p.output();
        }
        accepted.push_back(opens);
    }
    for (auto& c : opener) c.close();

    // Every row the lives owe, waited for with a generous deadline.
    std::vector<Row> rows;
    const size_t n = accepted.size();
    size_t owed = 0;
    for (size_t a : accepted) owed += a;
    for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline;) {
        rows = rowsOf(patient, before);
        if (count(rows, kPatientStop) >= n && count(rows, kClose) >= owed && count(rows, kOpen) >= owed) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    // The first life's start row was written before `before`: its rows begin the list.
    std::vector<std::vector<Row>> byLife(1);
    for (const Row& r : rows) {
        if (r.code == kPatientStart) byLife.emplace_back();
        byLife.back().push_back(r);
    }
    ASSERT_EQ(byLife.size(), n) << "a start row per life after the first\n" << dump(rows);
    for (size_t life = 0; life < byLife.size(); ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        const std::vector<Row>& own = byLife[life];
        EXPECT_EQ(count(own, kPatientStart), life == 0 ? 0u : 1u) << dump(own);
        EXPECT_EQ(count(own, kOpen), accepted[life]) << "open rows of the life\n" << dump(own);
        EXPECT_EQ(count(own, kPatientStop), 1u) << dump(own);
        EXPECT_EQ(count(own, kClose), accepted[life]) << "close rows of the life\n" << dump(own);
        double started = 0.0, stopped = -1.0;
        for (const Row& r : own) {
            if (r.code == kPatientStart) started = r.time;
            if (r.code == kPatientStop) stopped = r.time;
        }
        // Every close follows the life's stop and an open of the life; an open the scenario engine
        // accepted before the stop may be reported after it, but comes before the closes.
        bool pastStop = false;
        size_t opensSeen = 0, closesSeen = 0;
        for (const Row& r : own) {
            pastStop = pastStop || r.code == kPatientStop;
            opensSeen += r.code == kOpen ? 1 : 0;
            if (r.code == kClose) {
                EXPECT_TRUE(pastStop) << "a close row before its life's stop\n" << dump(own);
                EXPECT_LT(closesSeen++, opensSeen) << "a close row before its open row\n" << dump(own);
                EXPECT_NEAR(r.time, stopped, 0.5) << "a close row not at its life's stop time\n" << dump(own);
            }
            EXPECT_GE(r.time, started) << "row " << r.id << " before the life's start\n" << dump(own);
            if (stopped >= 0.0) {
                EXPECT_LE(r.time, stopped + 0.5) << "row " << r.id << " after the life's stop\n" << dump(own);
            }
        }
    }
    int neverRan = 0;
    for (const auto& own : byLife)
        for (const Row& r : own) neverRan += r.code == kPatientStop && r.time == 0.0 ? 1 : 0;
    size_t lateAccepted = 0;
    for (size_t life = 1; life < accepted.size(); life += 2) lateAccepted += accepted[life];
    std::printf("[ info ] %d of %zu lives stopped before their first step; %zu of %zu opens sent with the stop "
                "were accepted\n", neverRan, n, lateAccepted, 2 * (n / 2));
    std::string dropped;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = linesBefore; i < lines.size(); ++i)
        if (lines[i].find("event record(s) of patient") != std::string::npos ||
            lines[i].find("LE event records of patient") != std::string::npos)
            dropped += lines[i] + "\n";
    EXPECT_EQ(dropped, "") << "the log engine dropped event records";

    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// A started patient with a running scenario is stopped from two connections at once (one stop
// carries out, the other is refused), and at once its id is taken twice more while the scenario
// engine still owes that scenario's stop and close. In even rounds two connections each open a
// patient until they get the id back, start it and stop it at once (the lives mostly stop before
// their first step, or while the log engine opens their data session); in odd rounds the first
// new patient is stopped without a start and the second is started and stopped. Every row of a
// life comes before any row of the next life of the id, each at a time of its own life (a life
// that never started has its stop row alone, at 0); none is lost and no "dropped" WARNING is said.
TEST(ReusedIdLivesLog, ALifeStoppedTwiceAtOnceKeepsItsRowsAheadOfTwoLivesThatTakeItsIdAtOnce) {
    constexpr int kRounds = 6;
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 162, base, patient));
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0) << "the log database cannot be asked";
    const size_t linesBefore = p.lines().size();

    instructor::InstructorClient peer[2];
    for (auto& c : peer) {
        std::string error;
        ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    }
    // Opens patients until the id comes back (any other id it gets is stopped at once), starts it
    // (unless `start` is false) and stops it: the number of the id's lives it ran, 0 or 1.
    auto quickLife = [&](instructor::InstructorClient& c, bool start = true) {
        for (auto deadline = steady_clock::now() + seconds(90); steady_clock::now() < deadline;) {
            auto opened = c.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            if (!opened) return 0;
            if (*opened == instructor::NO_ID) continue;
            if (*opened != patient) {
                if (!c.subscribeEvents(*opened) || !c.stop(*opened, kAnswer)) return 0;
                continue;
            }
            // The stop follows the start at once, without waiting for its answer: the log engine
            // hears the start while the core service is stopping the patient.
            c.subscribeEvents(patient);
            if (start && !c.sendStart(patient)) return 0;
            auto stopped = c.stop(patient, kAnswer);
            auto started = start ? c.startReply(patient, kAnswer) : std::optional<int32_t>(1);
            int32_t success = 0;
            return started && *started == 1 && stopped && stopped->integer(4, &success) && success == 1 ? 1 : 0;
        }
        return 0;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened == patient) << "the id did not come back\n" << p.output();
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        auto opened = client.scenarioOpen(patient, kScenario, 0x72, kAnswer);
        int32_t ref = instructor::NO_ID, valid = 0;
        ASSERT_TRUE(opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
                    ref != instructor::NO_ID)
            << "the scenario was not opened\n" << p.output();
        ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        // Two stops at once: one carries out, the other is refused.
        ASSERT_TRUE(peer[0].subscribeEvents(patient));
        auto second = std::async(std::launch::async, [&] { return peer[0].stop(patient, kAnswer); });
        auto first = client.stop(patient, kAnswer);
        auto other = second.get();
        ASSERT_TRUE(first && other) << p.output();
        int32_t a = 0, b = 0;
        ASSERT_TRUE(first->integer(4, &a) && other->integer(4, &b));
        ASSERT_EQ(a + b, 1) << "not exactly one of the two stops carried out";
        int ran = 0;
        if (round % 2 == 0) {
            // Two lives of the id at once.
            auto third = std::async(std::launch::async, [&] { return quickLife(peer[1]); });
            ran = quickLife(peer[0]) + third.get();
        } else {
            // A life that never starts, then one that does.
            ran = quickLife(peer[0], false);
            ran += quickLife(peer[1]);
        }
        ASSERT_EQ(ran, 2) << "the id was not taken twice more\n" << p.output();
    }
    for (auto& c : peer) c.close();

    // By start row: a round's scenario life (with an odd round's unstarted life's stop after its
    // rows), then one started life in odd rounds and two in even rounds.
    struct Expected {
        bool withScenario;
        size_t stops;
    };
    std::vector<Expected> expected;
    for (int round = 0; round < kRounds; ++round) {
        expected.push_back({true, round % 2 == 0 ? 1u : 2u});
        for (int quick = 0; quick < (round % 2 == 0 ? 2 : 1); ++quick) expected.push_back({false, 1});
    }
    const size_t lives = expected.size();
    std::vector<Row> rows;
    for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline;) {
        rows = rowsOf(patient, before);
        if (count(rows, kPatientStop) >= lives + kRounds / 2 && count(rows, kClose) >= size_t(kRounds)) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    // The first life's start row was written before `before`.
    std::vector<std::vector<Row>> byLife(1);
    for (const Row& r : rows) {
        if (r.code == kPatientStart) byLife.emplace_back();
        byLife.back().push_back(r);
    }
    ASSERT_EQ(byLife.size(), lives) << "a start row per life after the first\n" << dump(rows);
    const auto ofScenario = [](const Row& r) { return (static_cast<uint32_t>(r.code) >> 24) == 0x20; };
    for (size_t life = 0; life < lives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        std::vector<Row> own = byLife[life];
        const bool withScenario = expected[life].withScenario;
        EXPECT_EQ(count(own, kPatientStart), life == 0 ? 0u : 1u) << dump(own);
        EXPECT_EQ(count(own, kPatientStop), expected[life].stops) << dump(own);
        if (expected[life].stops == 2 && !own.empty()) {
            // The life that never started: its stop, at 0, after every row of the life before.
            EXPECT_EQ(own.back().code, kPatientStop) << "a row of the earlier life after the unstarted one's stop\n"
                                                     << dump(own);
            EXPECT_EQ(own.back().time, 0.0) << dump(own);
            own.pop_back();
        }
        EXPECT_EQ(count(own, kOpen), withScenario ? 1u : 0u) << "open rows of the life\n" << dump(own);
        EXPECT_EQ(count(own, kClose), withScenario ? 1u : 0u) << "close rows of the life\n" << dump(own);
        double started = 0.0, stopped = -1.0;
        for (const Row& r : own) {
            if (r.code == kPatientStart) started = r.time;
            if (r.code == kPatientStop) stopped = r.time;
        }
        bool pastStop = false;
        for (const Row& r : own) {
            pastStop = pastStop || r.code == kPatientStop;
            EXPECT_TRUE(withScenario || !ofScenario(r)) << "a scenario row in a life without one\n" << dump(own);
            if (r.code == kClose) {
                EXPECT_TRUE(pastStop) << "a close row before its life's stop\n" << dump(own);
            }
            EXPECT_GE(r.time, started) << "row " << r.id << " before the life's start\n" << dump(own);
            if (stopped >= 0.0) {
                EXPECT_LE(r.time, stopped + 0.5) << "row " << r.id << " after the life's stop\n" << dump(own);
            }
        }
    }
    std::string dropped;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = linesBefore; i < lines.size(); ++i)
        if (lines[i].find("event record(s) of patient") != std::string::npos ||
            lines[i].find("LE event records of patient") != std::string::npos)
            dropped += lines[i] + "\n";
    EXPECT_EQ(dropped, "") << "the log engine dropped event records";

    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

// One follower of an id's lives (one connection, subscribed to the id again at each new life's
// open, before its start): a life with a running scenario is stopped and the id taken at once by
// a new patient while the scenario engine still owes that scenario's stop and close. Every event
// row the follower gets is a row of the table, and it gets them in the table's order of ids: the
// earlier life's owed rows before the new life's start row. No wall time is measured: the rows
// are waited for with a generous deadline.
TEST(ReusedIdLivesLog, AFollowerOfTheIdsLivesGetsTheirRowsInTheTablesOrder) {
    constexpr int kRounds = 6;
    pellamartest::PellamarProcess p;
    bool launched = false;
    instructor::InstructorClient client;
    int32_t base = 0, patient = 0;
    ASSERT_NO_FATAL_FAILURE(pellamartest::startRestingAdult(p, launched, client, 163, base, patient));
    std::vector<int32_t> others;
    for (int i = 0; i < 256; ++i) {
        auto more = client.openFromProfile(pellamartest::kRestingAdultProfile, seconds(10));
        if (!more || *more == instructor::NO_ID) break;
        others.push_back(*more);
    }
    ASSERT_FALSE(others.empty()) << p.output();
    for (int32_t other : others) ASSERT_TRUE(client.stop(other, kAnswer)) << p.output();
    const int64_t before = pellamartest::lastRowId(kDatabase, "log_message");
    ASSERT_GE(before, 0) << "the log database cannot be asked";

    instructor::InstructorClient follower;
    std::string error;
    ASSERT_TRUE(follower.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto subscriber = follower.logRegister(instructor::NO_ID, 1, kAnswer);
    ASSERT_TRUE(subscriber && *subscriber != instructor::NO_ID) << p.output();
    auto follow = [&] {
        auto classes = follower.logSubscribe(*subscriber, patient, {2, 32}, kAnswer);
        return classes && !classes->empty();
    };
    ASSERT_TRUE(follow()) << p.output();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            auto opened = client.openFromProfile(pellamartest::kRestingAdultProfile, kAnswer);
            ASSERT_TRUE(opened && *opened == patient) << "the id did not come back\n" << p.output();
            ASSERT_TRUE(follow()) << p.output();
            ASSERT_TRUE(client.subscribeEvents(patient));
            auto started = client.start(patient, kAnswer);
            ASSERT_TRUE(started && *started == 1) << p.output();
        }
        auto opened = client.scenarioOpen(patient, kScenario, 0x73, kAnswer);
        int32_t ref = instructor::NO_ID, valid = 0;
        ASSERT_TRUE(opened && opened->integer(8, &ref) && opened->integer(16, &valid) && valid == 1 &&
                    ref != instructor::NO_ID)
            << "the scenario was not opened\n" << p.output();
        ASSERT_TRUE(client.scenarioStart(ref, kAnswer)) << p.output();
        ASSERT_TRUE(client.stop(patient, kAnswer)) << p.output();
    }

    // Every life's stop and the scenarios' closes are in the table, and the follower has the
    // last life's close, the last row of the id.
    struct Got {
        int32_t code;
        float systemTime, patientTime;
    };
    std::vector<Got> got;
    std::vector<std::vector<std::string>> table;
    auto closesGot = [&] {
        size_t n = 0;
        for (const Got& g : got) n += g.code == kClose ? 1 : 0;
        return n;
    };
    for (auto deadline = steady_clock::now() + seconds(120); steady_clock::now() < deadline;) {
        while (auto r = follower.nextLogRecord(
                   instructor::NO_ID, [&](const instructor::LogRecordView& x) { return instructor::logRecordOfPatient(x, patient); },
                   milliseconds(100)))
            if (r->logClass == 2 || r->logClass == 32) got.push_back({r->logCode, r->systemTime, r->patientTime});
        auto rows = pellamartest::queryRows(kDatabase, "SELECT id, code, value_a, value_b FROM log_message WHERE id > " +
                                                           std::to_string(before) + " AND ref = '" +
                                                           std::to_string(patient) + "' ORDER BY id");
        if (rows) table = *rows;
        size_t closes = 0;
        for (const auto& r : table) closes += r.size() == 4 && std::stoi(r[1]) == kClose ? 1 : 0;
        if (closes >= size_t(kRounds) && closesGot() == closes) break;
    }
    ASSERT_GE(closesGot(), 1u) << "the follower got no close row";
    // Each row got is matched to the first row of the table not matched yet with its code and
    // times, from the row after the last one matched: the follower gets no row out of order.
    std::string shown;
    for (const auto& r : table)
        if (r.size() == 4) shown += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
    size_t next = 0;
    for (const Got& g : got) {
        char line[96];
        std::snprintf(line, sizeof line, "0x%08X %.3f %.3f", static_cast<uint32_t>(g.code), g.systemTime, g.patientTime);
        size_t at = next;
        for (; at < table.size(); ++at) {
            const auto& r = table[at];
            if (r.size() == 4 && std::stoi(r[1]) == g.code && std::fabs(std::stod(r[2]) - g.systemTime) < 0.01 &&
                std::fabs(std::stod(r[3]) - g.patientTime) < 0.01)
                break;
        }
        ASSERT_LT(at, table.size()) << "row " << line << " got out of the table's order (or not in it)\n" << shown;
        next = at + 1;
    }
    size_t starts = 0;
    for (const Got& g : got) starts += g.code == kPatientStart ? 1 : 0;
    EXPECT_GE(starts, 1u) << "the follower got no later life's start row\n" << shown;
    std::printf("[ info ] the follower got %zu of the %zu rows, %zu of the %d later lives' start rows\n", got.size(),
                table.size(), starts, kRounds - 1);

    follower.close();
    client.close();
    p.signal(SIGTERM);
    auto code = p.waitExit(seconds(90));
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
}

}  // namespace reused_id_lives_log_system_test
