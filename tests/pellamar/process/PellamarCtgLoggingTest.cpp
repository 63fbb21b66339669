// A maternal-fetal patient started on a running Pellamar gets CTG rows in the session database:
// one row per second of the tracing, four fetal heart rate samples packed in a word (the first
// in the top byte; 255 for a sample not taken yet), four maternal ones in the next (255 where
// the profile gives none) and the uterine activity, written by the log engine in the same process.
#include "InstructorClient.h"
#include "PellamarDatabase.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kMaternalFetalProfile = 2;  // "O'Brien, Mother" of db/fixtures.sql, patient type 4

TEST(PellamarCtgLogging, AMaternalFetalPatientWritesPlausibleCtgRows) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    const std::string db = "Quorvane_Valdo";  // -simtype valdo logs there
    const int64_t before = lastRowId(db, "log_ctg");
    ASSERT_GE(before, 0) << "log_ctg cannot be read";

    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".80";
    PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kMaternalFetalProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID);
    const int32_t id = *patient;
    ASSERT_TRUE(client.subscribeEvents(id));
    auto started = client.start(id, kAnswer);
    ASSERT_TRUE(started);
    ASSERT_EQ(*started, 1);

    const std::string sql = "SELECT w0, w1, w2, b FROM log_ctg WHERE id > " + std::to_string(before) + " AND ref = " +
                            std::to_string(id) + " ORDER BY id";
    std::vector<std::vector<std::string>> rows;
    for (auto deadline = steady_clock::now() + seconds(90); steady_clock::now() < deadline;) {
        auto got = queryRows(db, sql);
        if (got && got->size() >= 5) {
            rows = *got;
            break;
        }
        std::this_thread::sleep_for(milliseconds(500));
    }
    ASSERT_GE(rows.size(), 5u) << "fewer than 5 CTG rows for the running maternal-fetal patient\n" << p.output();
    int64_t lastSecond = -1;
    bool sampled = false;  // an FHR sample was taken: the tracing has begun
    for (const auto& r : rows) {
        const int64_t second = std::stoll(r[0]);
        const uint64_t fhr = std::stoull(r[1]);
        const uint64_t mhr = std::stoull(r[2]);
        const int64_t ua = std::stoll(r[3]);
        EXPECT_GT(second, lastSecond) << "the tracing's seconds rise row by row";
        lastSecond = second;
        ASSERT_LE(fhr, 0xFFFFFFFFull);
        ASSERT_LE(mhr, 0xFFFFFFFFull);
        for (int shift : {24, 16, 8, 0}) {
            const unsigned sample = static_cast<unsigned>((fhr >> shift) & 0xFF);
            // 255 marks a sample not taken yet: only the tracing's start may hold it (its first
            // second, or more on a loaded machine where the first samples come late); once a
            // sample was taken, every later one is.
            if (sample == 255u && !sampled) continue;
            sampled = true;
            EXPECT_GE(sample, 100u) << "FHR sample of second " << second;
            EXPECT_LE(sample, 180u) << "FHR sample of second " << second;
            const unsigned maternal = static_cast<unsigned>((mhr >> shift) & 0xFF);
            EXPECT_TRUE(maternal == 255u || (maternal >= 40u && maternal <= 200u)) << "MHR sample " << maternal;
        }
        EXPECT_GE(ua, 0);
        EXPECT_LE(ua, 255);
    }

    auto stopped = client.stop(id, kAnswer);
    EXPECT_TRUE(stopped);
    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace
