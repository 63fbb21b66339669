// Queries on the private MariaDB the process tests run Pellamar against (PELLAMAR_DB_*).
#pragma once

#include <mysql.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pellamartest {

// Rows of one query on the database `database` (every column as text, NULL as "<NULL>");
// nothing when the server cannot be reached or the query fails.
inline std::optional<std::vector<std::vector<std::string>>> queryRows(const std::string& database,
                                                                      const std::string& sql) {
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

inline int64_t lastRowId(const std::string& database, const std::string& table) {
    auto rows = queryRows(database, "SELECT COALESCE(MAX(id), 0) FROM " + table);
    return rows && !rows->empty() ? std::stoll((*rows)[0][0]) : -1;
}

}  // namespace pellamartest
