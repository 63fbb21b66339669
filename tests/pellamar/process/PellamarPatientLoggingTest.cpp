// A patient started and stopped on a running Pellamar is logged to the session database: the
// message rows of its start and stop events and the physiology rows of its running time, written
// by the log engine in the same process (its patient session is a gateway session of the core
// service), and the simulation engine attaches to it.
#include "InstructorClient.h"
#include "PellamarProcess.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pellamar_patient_logging_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr auto kStartup = seconds(180);
constexpr auto kAnswer = seconds(30);
constexpr int32_t kRestingAdultProfile = 6;  // "Resting Adult" of db/fixtures.sql

// Rows of one query on the private server's database `database` (every column as text).
std::optional<std::vector<std::vector<std::string>>> query(const std::string& database, const std::string& sql) {
    auto env = [](const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr && *v != '\0' ? v : fallback);
    };
    MYSQL* c = mysql_init(nullptr);
    if (c == nullptr) return std::nullopt;
    const std::string host = env("PELLAMAR_DB_HOST", "127.0.0.1"), user = env("PELLAMAR_DB_USER", "deri_rov"),
                      password = env("PELLAMAR_DB_PASSWORD", "deri_rov");
    const unsigned port = static_cast<unsigned>(std::atoi(env("PELLAMAR_DB_PORT", "0").c_str()));
    std::optional<std::vector<std::vector<std::string>>> out;
    if (mysql_real_connect(c, host.c_str(), user.c_str(), password.c_str(), database.c_str(), port, nullptr, 0) !=
            nullptr &&
        mysql_query(c, sql.c_str()) == 0) {
        out.emplace();
        if (MYSQL_RES* r = mysql_store_result(c)) {
            const unsigned columns = mysql_num_fields(r);
            while (MYSQL_ROW row = mysql_fetch_row(r)) {
                std::vector<std::string> line;
                for (unsigned i = 0; i < columns; ++i) line.emplace_back(row[i] != nullptr ? row[i] : "<NULL>");
                out->push_back(std::move(line));
            }
            mysql_free_result(r);
        }
    }
    mysql_close(c);
    return out;
}

int64_t lastId(const std::string& database, const std::string& table) {
    auto rows = query(database, "SELECT COALESCE(MAX(id), 0) FROM " + table);
    return rows && !rows->empty() ? std::stoll((*rows)[0][0]) : -1;
}

TEST(PellamarPatientLogging, ItsStartAndStopAreLoggedToTheSessionDatabase) {
    const char* dbPort = std::getenv("PELLAMAR_DB_PORT");
    ASSERT_TRUE(dbPort != nullptr && *dbPort != '\0')
        << "No database server: these tests need the private MariaDB with the development schema.";
    // -simtype valdo logs to the valdo simulator's database.
    const std::string db = "Quorvane_Valdo";
    const int64_t messagesBefore = lastId(db, "log_message");
    ASSERT_GE(messagesBefore, 0) << "the log tables cannot be read";
    const int64_t parametersBefore = lastId(db, "log_parameter");
    ASSERT_GE(parametersBefore, 0);

    const int32_t base = freePortBase();
    ASSERT_NE(base, 0);
    const std::string group = "239." + std::to_string((base >> 8) & 0xFF) + "." + std::to_string(base & 0xFF) + ".78";
    PellamarProcess p;
    ASSERT_TRUE(p.start({"-simtype", "valdo", "-portbase", std::to_string(base), "-serip", "127.0.0.1", "-grpip", group}));
    ASSERT_TRUE(pellamartest::isReady(p, kStartup));

    instructor::InstructorClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(base + 57), kAnswer, &error)) << error;
    auto patient = client.openFromProfile(kRestingAdultProfile, kAnswer);
    ASSERT_TRUE(patient) << "OpenPatient was not answered\n" << p.output();
    ASSERT_NE(*patient, instructor::NO_ID);
    const int32_t id = *patient;
    ASSERT_TRUE(client.subscribeEvents(id));
    auto started = client.start(id, kAnswer);
    ASSERT_TRUE(started) << "start_patient was not answered";
    EXPECT_EQ(*started, 1);

    // The simulation engine attaches to the started patient: its product module is compiled.
    EXPECT_TRUE(p.waitForLine("ORVAman Simulation Engine control component is being compiled", seconds(30)))
        << p.output();

    // Physiology rows (code 0x1000001) from patient time 0 every 5 s: one value per logged
    // identifier after the patient's two times, MAP first, SAO2 the 14th.
    const std::string parameters = "SELECT code, vals, v0 FROM log_parameter WHERE id > " +
                                   std::to_string(parametersBefore) + " AND ref = '" + std::to_string(id) + "' ORDER BY id";
    std::vector<std::vector<std::string>> physiology;
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
        auto got = query(db, parameters);
        if (got && !got->empty()) {
            physiology = *got;
            break;
        }
        std::this_thread::sleep_for(milliseconds(500));
    }
    ASSERT_FALSE(physiology.empty()) << "no physiology row for the running patient\n" << p.output();
    EXPECT_EQ(physiology[0][0], std::to_string(0x1000001));
    std::vector<double> values;
    {
        std::stringstream in(physiology[0][1]);
        for (std::string field; std::getline(in, field, ',');) values.push_back(std::stod(field));
    }
    ASSERT_EQ(values.size(), 49u) << physiology[0][1];
    EXPECT_GT(values[0], 50.0) << "MAP";
    EXPECT_LT(values[0], 150.0) << "MAP";
    EXPECT_GT(values[13], 85.0) << "SAO2";
    EXPECT_LE(values[13], 100.0) << "SAO2";
    EXPECT_GE(std::stod(physiology[0][2]), 0.0) << "the row's patient time (ms)";

    auto stopped = client.stop(id, kAnswer);
    EXPECT_TRUE(stopped) << "no stop event (276) for the patient";
    client.close();

    // Start (0x2000002) and stop (0x2000005) of this patient, each once, with the core service as
    // the source (the instructor client has not registered with the log engine). The open
    // (0x2000001) happens at patient time 0, when the log engine drops it.
    const std::string messages = "SELECT code, source_id, c4, log_time FROM log_message WHERE id > " +
                                 std::to_string(messagesBefore) + " AND ref = '" + std::to_string(id) + "' ORDER BY id";
    std::vector<std::vector<std::string>> rows;
    auto has = [&](int32_t code) {
        int n = 0;
        for (const auto& r : rows) n += r[0] == std::to_string(code) ? 1 : 0;
        return n;
    };
    for (auto deadline = steady_clock::now() + seconds(30); steady_clock::now() < deadline;) {
        auto got = query(db, messages);
        if (got) rows = *got;
        if (has(0x2000005) > 0) break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    for (int32_t code : {0x2000002, 0x2000005}) EXPECT_EQ(has(code), 1) << std::hex << code << "\n" << p.output();
    EXPECT_EQ(has(0x2000001), 0) << "an open at patient time 0 is not logged";
    for (const auto& r : rows) {
        // The simulation engine's simulator events (class 0x10000000, e.g. the SpO2 probe that the
        // system monitor reports attached) come from the engine, not from the core service.
        if ((std::stoll(r[0]) & 0x7F000000) != 0x2000000) continue;
        EXPECT_EQ(r[1], "0") << "source of code " << r[0];
        EXPECT_EQ(r[2], "1") << "the event's success word, code " << r[0];
        EXPECT_EQ(r[3].rfind("20", 0), 0u) << "a date and time: " << r[3];
    }

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(90)), 0) << p.output();
}

}  // namespace

}  // namespace pellamar_patient_logging_test
