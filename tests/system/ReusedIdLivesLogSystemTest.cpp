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
#include <csignal>
#include <cstdio>
#include <future>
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

}  // namespace reused_id_lives_log_system_test
