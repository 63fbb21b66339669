// Shared machinery of the db_ operations: one connection per operation, statements built to the
// size they need (never cut short), every result set drained, NULL-safe column conversions.
// Internal to base/db and its tests.
#pragma once

#include "DbConnection.h"

#include <mysql.h>

#include <cstdarg>
#include <cstddef>
#include <string>

namespace dbdetail {

// The client handle of one operation; closes the connection on every path.
class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // mysql_init; false when it fails.
    bool init();
    // mysql_real_connect with the record's settings and CLIENT_MULTI_RESULTS.
    bool connect(const DbConnectionParams& params);
    void close();

    MYSQL* handle() const { return handle_; }
    const char* error() const;

    // mysql_query; every result set of the previous statement must have been drained.
    bool query(const std::string& statement);
    // Releases `current` (may be null) and every further result the server still has for the
    // last statement, so the connection is ready for the next one.
    void drain(MYSQL_RES* current);
    // Text escaped for a quoted SQL literal on this connection.
    std::string escape(const char* text, size_t length) const;
    std::string escape(const char* text) const;

private:
    MYSQL* handle_ = nullptr;
};

// printf-style formatting into a string of the size the result needs.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// WARNING "Error query did not execute. Error: <error> Query: <statement>".
void logQueryFailed(const char* source, const Connection& connection, const std::string& statement);
// WARNING "No data, <error>".
void logNoData(const char* source, const Connection& connection);
// The error the calling thread's last logQueryFailed / logNoData said (or a cause noted with
// noteFailure); cleared by clearFailure. Lets an operation name the database's cause.
const std::string& lastFailure();
void noteFailure(const std::string& cause);
void clearFailure();

// The shape of one procedure's rows, fixed by the columns the operation reads: one character per
// column, in column order.
//   'n'  a number: present and a finite number within float range
//   '?'  NULL or such a number (a column whose NULL the operation reads as absent)
//   's'  present (any text)
//   '.'  anything, NULL included (a NULL number reads as 0, a NULL text as empty)
struct RowShape {
    const char* procedure;  // named in the ERROR line of a mismatch
    const char* columns;
};

// The one way the db_ operations read rows. It checks the result's column count against the
// shape (exactly: a column more or less means the procedure is not the one the operation was
// written for, and a column inserted in the middle would shift every value after it) and every
// row's columns against their kinds, so no column is read past the row and no NULL or malformed
// text silently becomes a number. The first mismatch ends the rows and is logged once as ERROR
// "<procedure> ..."; the operation then returns its failure result. The caller still drains the
// result.
class RowReader {
public:
    RowReader(const char* source, const RowShape& shape, MYSQL_RES* result)
        : source_(source), shape_(shape), result_(result) {}

    // The next row, or null at the end of the rows or at a mismatch (then failed() is true).
    MYSQL_ROW next();
    bool failed() const { return failed_; }
    // Number of columns the shape names.
    int columns() const;

private:
    bool checkColumnCount();
    bool checkRow(MYSQL_ROW row);

    const char* source_;
    RowShape shape_;
    MYSQL_RES* result_;
    bool countChecked_ = false;
    bool failed_ = false;
    long rowNumber_ = 0;
};

// True when `text` is a whole decimal number (leading and trailing blanks allowed) that is finite
// and within float range.
bool isNumberText(const char* text);

// Column conversions of a fetched row. A NULL column is not converted: it reads as 0 or as an
// empty text. Integers out of int range are clamped to it.
inline bool present(MYSQL_ROW row, int column) { return row != nullptr && row[column] != nullptr; }
int colInt(MYSQL_ROW row, int column);
float colFloat(MYSQL_ROW row, int column);
double colDouble(MYSQL_ROW row, int column);
// Copies the column into a field of `size` bytes, cut to size - 1 and NUL-terminated.
void colText(char* field, size_t size, MYSQL_ROW row, int column);
// Copies `length` bytes (cut to size - 1) into a field and NUL-terminates it.
void copyText(char* field, size_t size, const char* text, size_t length);

// Back to the start-up state (no current type, flag clear). For the tests only.
void resetSimulatorState();
// For the tests only: every connection selects `database` (a name that must outlive its use)
// instead of its simulator type's database; null goes back to the table.
void setDatabaseOverride(const char* database);

}  // namespace dbdetail

struct DrugRecord;
namespace dbdetail {
// Fills the numeric fields of a zeroed DrugRecord from a row laid out as the drug master's, every
// numeric column number raised by `shift` (0 for the drug master, 3 for a stored patient's saved
// drug states).
void fillDrugNumbers(MYSQL_ROW row, int shift, DrugRecord* record);
// name, name2 and name3 from one column.
void setDrugNames(DrugRecord* record, MYSQL_ROW row, int column);
}  // namespace dbdetail

struct PKDrugState;
struct ProfileVariable;
namespace dbdetail {
// Statement builders, kept apart from the execution so their output can be checked without a
// server. Texts are escaped on `connection` (which needs only mysql_init, not a connection).

// Unit scale as the drug save writes it: 1.0, 1000.0, or -1.0 for any other value.
double unitScaleValue(int32_t unitScale);
// "CALL api_PARAMETER_SAVE(%d,'%s',%f,%d)", or with the value quoted ('%f') for save as new.
std::string parameterStatement(const Connection& connection, int id, const ProfileVariable& variable,
                               bool quotedValue);
// "CALL api_PARAMETER_DRUG_SAVE(...)" or "CALL api_PARAMETER_DRUG_SAVEAS(...)" of one state.
std::string drugParameterStatement(const Connection& connection, const PKDrugState& state, int profileId,
                                   bool saveAs);
}  // namespace dbdetail

#include <vector>
struct LogWriteRequest;
namespace dbdetail {
// The statements of one log write. `perElement`: one statement per array element, each run on
// its own; `elementFailureFails`: a failed element statement makes the write return -1.
struct LogStatements {
    std::vector<std::string> statements;
    bool perElement = false;
    bool elementFailureFails = false;
};
// Builds the statements of a log write (none for a code that writes nothing). False with the
// argument trace when the request lacks what its code needs.
bool buildLogStatements(const Connection& connection, const LogWriteRequest& request, LogStatements* out);
// The usage statement, or an empty text for an empty item.
std::string usageStatement(const Connection& connection, const char* procedure, const char* category,
                           const char* item, float value, int count);
// P(x): x x 100 to the nearest integer, halves away from zero, limited to 0..100.
int cprPercent(float x);
}  // namespace dbdetail
