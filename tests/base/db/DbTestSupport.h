// Shared fixture of the database tests that need the private server that scripts/test starts
// (scripts/db.sh). Without it they fail with a message that says so.
#pragma once

#include "DbConnection.h"
#include "DbInternal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>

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

// A unique number per test process, so tests running side by side write rows of their own.
inline int uniqueId() { return 100000 + static_cast<int>(::getpid() % 800000); }
