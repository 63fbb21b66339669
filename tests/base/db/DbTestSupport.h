// Shared fixture of the database tests that need the private server that scripts/test starts
// (scripts/db.sh). Without it they fail with a message that says so.
#pragma once

#include "DbConnection.h"
#include "DbInternal.h"
#include "DbLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Changes environment variables for one test and puts every one back as it was (set or unset)
// when it goes out of scope, so no test leaves its settings to the next.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    void set(const char* name, const std::string& value) {
        save(name);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        save(name);
        unsetenv(name);
    }

private:
    void save(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Hands the log engine's identifier table to the database layer for one test and takes it back
// at the end, also when an assertion ends the test early.
class ScopedLogTable {
public:
    ScopedLogTable(int (*count)(), const LogEngineDataIdentifier* (*table)()) {
        db_setLogEngineIdentifierTable(count, table);
    }
    ~ScopedLogTable() { db_setLogEngineIdentifierTable(nullptr, nullptr); }
    ScopedLogTable(const ScopedLogTable&) = delete;
    ScopedLogTable& operator=(const ScopedLogTable&) = delete;
};

class DbServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbdetail::resetSimulatorState();
        const char* port = std::getenv("PELLAMAR_DB_PORT");
        ASSERT_TRUE(port != nullptr && db_testDatabase(17))
            << "No database server: these tests need the private MariaDB with the development schema. "
               "Run them through scripts/test, or source scripts/db.sh and call "
               "pellamar_db_start <dir> before ctest.";
        db_setSimulatorType(nullptr, 17);
    }
    void TearDown() override { dbdetail::resetSimulatorState(); }
};

// Runs one SQL query on the current simulator type's database and returns the first column of
// the first row ("<none>" without a row, "<NULL>" for NULL, "<error>" on failure).
inline std::string queryOne(const std::string& sql) {
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return "<error>";
    dbdetail::Connection connection;
    if (!connection.init() || !connection.connect(params) || !connection.query(sql)) return "<error>";
    MYSQL_RES* result = mysql_store_result(connection.handle());
    if (result == nullptr) return "<none>";
    MYSQL_ROW row = mysql_fetch_row(result);
    std::string value = row == nullptr ? "<none>" : row[0] == nullptr ? "<NULL>" : row[0];
    connection.drain(result);
    return value;
}

// A number drawn afresh on each call, so tests running side by side, repeated in one process or
// run again against the same server write rows of their own.
inline int uniqueId() {
    static std::mt19937 generator{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_int_distribution<int>(100000, 2000000000)(generator);
}
