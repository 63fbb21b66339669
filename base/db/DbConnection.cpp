/*
 * Works out which database and connection settings an operation uses, wraps the MySQL client
 * calls, and checks and converts the rows that come back. An operation fills a DbConnectionParams
 * through db_getConnectionParameters, then calls init, connect and query on a Connection in that
 * order, reads rows through a RowReader and finally drains the connection. The selected type, the
 * family flag and the database override are process-wide atomics, while the last failure text is
 * kept per thread. Settings come from environment variables and are read again for every
 * operation, so a changed value takes effect without a restart.
 */
#include "DbConnection.h"
#include "DbInternal.h"

#include "CSLog.h"

#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char* const kDbConnectionSource = "db_reference";

struct SimulatorTypeRow {
    int type;
    const char* database;
};

// Searched in this order; a look-up by type stops at the first match (type 0 repeats row 1's
// database at the end, so probing finds 17 first).
const SimulatorTypeRow SIMULATOR_TYPES[17] = {
    {17, "Quorvane"},
    {3, "Quorvane_Adult"},
    {9, "Quorvane_Pedia"},
    {2, "Quorvane_Valdo"},
    {7, "Quorvane_TQP"},
    {8, "Quorvane_TQN"},
    {4, "Quorvane_UbrexAdult"},
    {5, "Quorvane_UbrexPedia"},
    {6, "Quorvane_UbrexBaby"},
    {10, "Quorvane_Dorvic"},
    {11, "Quorvane_GNX"},
    {12, "Quorvane_QVX"},
    {13, "Quorvane_QUD"},
    {14, "Quorvane_SELVI"},
    {16, "Quorvane_WVN"},
    {15, "Quorvane_WVP"},
    {0, "Quorvane"},
};

// Process-wide: written by db_setSimulatorType from the start-up, command handlers and loaders,
// read by every operation on any thread.
std::atomic<int> currentSimulatorType{0};
// True after db_setSimulatorType has accepted type 3 or 9, false after another type from 2 to 17.
// While it is false, a current type of 17 cannot be replaced by another type.
std::atomic<bool> familyFlag{false};
// Tests only (dbdetail::setDatabaseOverride): the database every connection selects instead.
std::atomic<const char*> databaseOverride{nullptr};

// The override wins over the table, whatever the type. Without one, a type missing from the table
// gives null, and the client then connects with no default database selected.
const char* databaseOf(int type) {
    const char* override = databaseOverride.load();
    return override != nullptr ? override : db_getDatabaseName(type);
}

// The last settings error logged; a setting that stays wrong is reported once, not once per
// operation (the log writers run many a second). Cleared when the settings are right again.
std::mutex settingsErrorMutex;
std::string lastSettingsError;

void reportSettingsError(const std::string& message) {
    std::lock_guard<std::mutex> lock(settingsErrorMutex);
    // Only the immediately preceding message is compared, so two different errors that alternate
    // are each logged every time.
    if (message == lastSettingsError) return;
    lastSettingsError = message;
    CSLOG(com_kelmo::CSLOG_ERROR, kDbConnectionSource) << message;
}

void clearSettingsError() {
    std::lock_guard<std::mutex> lock(settingsErrorMutex);
    lastSettingsError.clear();
}

// A setting's text for a message, cut so a stray value cannot flood the log.
std::string shown(const char* value) {
    std::string text(value, strnlen(value, 40));
    return text.size() < 40 ? text : text + "...";
}

// A text setting: its value, the fallback when unset; false (with *error) when set but empty.
bool textSetting(const char* name, const char* fallback, const char** out, std::string* error) {
    // The pointer handed out belongs to the environment or is a literal. Nothing is copied, so it
    // must not be freed and stays good only while the environment is unchanged.
    const char* value = std::getenv(name);
    if (value == nullptr) {
        *out = fallback;
        return true;
    }
    if (value[0] == '\0') {
        *error = std::string(name) + " is set but empty";
        return false;
    }
    *out = value;
    return true;
}

// A whole number in min..max (decimal digits only); the fallback when unset.
bool numberSetting(const char* name, unsigned int fallback, unsigned int min, unsigned int max, const char* what,
                   unsigned int* out, std::string* error) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        *out = fallback;
        return true;
    }
    unsigned long long number = 0;
    bool digits = value[0] != '\0';
    // The loop ends as soon as the number passes max, which also keeps the multiplication from
    // overflowing on a long digit string. With max 65535, "123456789" stops at 123456 and is
    // refused. Signs, spaces and decimal points fail the digit test.
    for (const char* p = value; *p != '\0' && digits; ++p) {
        if (*p < '0' || *p > '9') {
            digits = false;
        } else {
            number = number * 10 + static_cast<unsigned>(*p - '0');
            if (number > max) digits = false;
        }
    }
    // The lower bound can only be tested once all digits are read: "0" is a valid port here but is
    // refused as a time-out, whose minimum is 1.
    if (!digits || number < min || number > max) {
        *error = std::string(name) + (value[0] == '\0' ? " is set but empty"
                                                        : " is not " + std::string(what) + " (" + std::to_string(min) +
                                                              ".." + std::to_string(max) + "): \"" + shown(value) + "\"");
        return false;
    }
    *out = static_cast<unsigned int>(number);
    return true;
}

// Fills the connection settings; false (logged once) when one is empty or malformed.
bool fillSettings(DbConnectionParams* params) {
    std::string error;
    // The && chain stops at the first bad setting, so the message names just that one and the
    // fields after it keep whatever they held before. The socket may stay null and the port 0,
    // which makes the client library use its own defaults.
    bool ok = textSetting("PELLAMAR_DB_HOST", "127.0.0.1", &params->host, &error) &&
              textSetting("PELLAMAR_DB_USER", "deri_rov", &params->user, &error) &&
              textSetting("PELLAMAR_DB_PASSWORD", "deri_rov", &params->password, &error) &&
              textSetting("PELLAMAR_DB_SOCKET", nullptr, &params->socket, &error) &&
              numberSetting("PELLAMAR_DB_PORT", 0, 0, 65535, "a port number", &params->port, &error) &&
              numberSetting("PELLAMAR_DB_CONNECT_TIMEOUT", 5, 1, 3600, "a time-out in seconds",
                            &params->connectTimeout, &error) &&
              numberSetting("PELLAMAR_DB_READ_TIMEOUT", 30, 1, 3600, "a time-out in seconds", &params->readTimeout,
                            &error) &&
              numberSetting("PELLAMAR_DB_WRITE_TIMEOUT", 30, 1, 3600, "a time-out in seconds",
                            &params->writeTimeout, &error);
    if (!ok) {
        reportSettingsError("Database setting refused: " + error);
        return false;
    }
    clearSettingsError();
    return true;
}

std::mutex probeErrorMutex;
std::string lastProbeError;  // guarded by probeErrorMutex

// One text is shared by all threads, so it describes the latest probe in the process, not
// necessarily the caller's own. A successful probe empties it.
void setProbeError(const std::string& text) {
    std::lock_guard<std::mutex> lock(probeErrorMutex);
    lastProbeError = text;
}

// Connects to the database of `type` with the configured settings and closes at once; a failure
// keeps the client's reason for db_lastProbeError.
bool probe(int type) {
    DbConnectionParams params{};
    params.simulatorType = type;
    if (!fillSettings(&params)) {
        setProbeError("the database settings were refused");
        return false;
    }
    // The database is chosen here directly instead of through db_getConnectionParameters, because
    // that function refuses type 0 while no current type is set, and probing has to work before
    // one is chosen.
    params.database = databaseOf(type);
    dbdetail::Connection connection;
    if (!connection.init()) {
        setProbeError("the database client could not be initialised");
        return false;
    }
    if (!connection.connect(params)) {
        setProbeError(connection.error());
        return false;
    }
    setProbeError("");
    return true;
}

// The column numbers here must agree with the "nn..n" shape given to the RowReader in
// db_getSimulatorTypes: 0, 1 and 4 are checked as numbers, while 2 and 3 may be NULL and then
// become empty strings. The mask is derived from the engine kind and not read from the row.
void convertSimulatorTypeRow(MYSQL_ROW row, SimulatorTypeRecord* record) {
    *record = SimulatorTypeRecord{};
    record->id = dbdetail::colInt(row, 0);
    record->engineKind = dbdetail::colInt(row, 1);
    record->idMask = db_engineKindToIdMask(record->engineKind);
    dbdetail::colText(record->name, sizeof record->name, row, 2);
    dbdetail::colText(record->code, sizeof record->code, row, 3);
    record->active = dbdetail::colInt(row, 4) != 0;
}

}  // namespace

namespace dbdetail {

bool Connection::init() {
    // Releases a handle left from an earlier init, so that calling init again does not leak it.
    close();
    handle_ = mysql_init(nullptr);
    return handle_ != nullptr;
}

bool Connection::connect(const DbConnectionParams& params) {
    if (handle_ == nullptr) return false;
    // Bounded waits: a server that is unreachable or stops answering fails the operation within
    // these times instead of the system's TCP time-out (log writers included).
    unsigned int connectTimeout = params.connectTimeout > 0 ? params.connectTimeout : 5;
    // Parameters that did not pass through fillSettings can hold 0, which takes the same default
    // as an unset variable.
    unsigned int readTimeout = params.readTimeout > 0 ? params.readTimeout : 30;
    unsigned int writeTimeout = params.writeTimeout > 0 ? params.writeTimeout : 30;
    // The client library applies these options while connecting, so they must be set after
    // mysql_init and before mysql_real_connect.
    mysql_options(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(handle_, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    mysql_options(handle_, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    // CLIENT_MULTI_RESULTS is needed for CALL statements: a procedure that returns rows sends at
    // least one result set and then a final status result.
    return mysql_real_connect(handle_, params.host, params.user, params.password, params.database,
                              params.port, params.socket, CLIENT_MULTI_RESULTS) != nullptr;
}

void Connection::close() {
    if (handle_ != nullptr) {
        mysql_close(handle_);
        handle_ = nullptr;
    }
}

// The text belongs to the client handle and can change with the next call on it, so copy it if it
// must outlast that.
const char* Connection::error() const { return handle_ != nullptr ? mysql_error(handle_) : "no connection"; }

// The statement is passed as a C string and ends at its first NUL byte. All results of the
// previous statement must have been drained first, or the client reports commands out of sync.
bool Connection::query(const std::string& statement) {
    return mysql_query(handle_, statement.c_str()) == 0;
}

// Frees the current result and then fetches and frees the ones that follow, so the connection can
// take another statement. Null is accepted for a statement without a result set. For a result
// opened with mysql_use_result, freeing it also reads the rows not yet fetched.
void Connection::drain(MYSQL_RES* current) {
    if (current != nullptr) mysql_free_result(current);
    while (mysql_more_results(handle_)) {
        if (mysql_next_result(handle_) != 0) break;
        MYSQL_RES* next = mysql_store_result(handle_);
        if (next != nullptr) mysql_free_result(next);
    }
}

std::string Connection::escape(const char* text, size_t length) const {
    if (text == nullptr || length == 0) return std::string();
    // In the worst case each byte gains an escape character, and the client also writes a
    // terminating NUL. Three bytes such as a'b reserve 7 and usually yield 4, to which the string
    // is then cut.
    std::string out(length * 2 + 1, '\0');
    unsigned long written = mysql_real_escape_string(handle_, out.data(), text, length);
    out.resize(written);
    return out;
}

std::string Connection::escape(const char* text) const {
    return text == nullptr ? std::string() : escape(text, std::strlen(text));
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The measuring pass consumes its argument list, so it works on a copy and leaves the original
    // for the pass that writes the text.
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed));
        // The size passed includes the terminating NUL, which lands on the string's own
        // terminator. Without the +1 the last character would be lost. A formatting error or an
        // empty result skips this and returns an empty string.
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    va_end(args);
    return out;
}

namespace {
// Each thread has its own text, so a failure on one thread does not overwrite the cause another is
// about to read. The reference from lastFailure follows later changes on the same thread.
thread_local std::string t_lastFailure;
}  // namespace

const std::string& lastFailure() { return t_lastFailure; }
void noteFailure(const std::string& cause) { t_lastFailure = cause; }
void clearFailure() { t_lastFailure.clear(); }

void logQueryFailed(const char* source, const Connection& connection, const std::string& statement) {
    t_lastFailure = connection.error();
    CSLOG(com_kelmo::CSLOG_WARNING, source)
        << "Error query did not execute. Error: " << connection.error() << " Query: " << statement;
}

void logNoData(const char* source, const Connection& connection) {
    t_lastFailure = connection.error();
    CSLOG(com_kelmo::CSLOG_WARNING, source) << "No data, " << connection.error();
}

// The shape string holds one character per expected column, so its length is the column count. In
// checkRow, 'n' requires a number, '?' allows NULL or a number, '.' accepts anything, and any
// other character requires a value that is not NULL.
int RowReader::columns() const { return static_cast<int>(std::strlen(shape_.columns)); }

bool RowReader::checkColumnCount() {
    countChecked_ = true;
    unsigned int got = mysql_num_fields(result_);
    if (got != static_cast<unsigned int>(columns())) {
        CSLOG(com_kelmo::CSLOG_ERROR, source_) << shape_.procedure << " returned " << got << " columns where "
                                               << columns() << " are expected";
        return false;
    }
    return true;
}

bool RowReader::checkRow(MYSQL_ROW row) {
    ++rowNumber_;
    for (int c = 0; shape_.columns[c] != '\0'; ++c) {
        char kind = shape_.columns[c];
        if (kind == '.' || (kind == '?' && row[c] == nullptr)) continue;
        if (row[c] == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, source_) << shape_.procedure << " row " << rowNumber_ << ": column " << c
                                                   << " is NULL where " << (kind == 'n' ? "a number" : "a value")
                                                   << " is expected";
            return false;
        }
        if ((kind == 'n' || kind == '?') && !isNumberText(row[c])) {
            CSLOG(com_kelmo::CSLOG_ERROR, source_) << shape_.procedure << " row " << rowNumber_ << ": column " << c
                                                   << " is not a finite number";
            return false;
        }
    }
    return true;
}

// Null means either the end of the rows or a refused result, so callers must ask failed() after
// the loop. A failure is final: later calls return null without fetching. The column count is
// checked on the first call, before any fetch, so a wrong shape is noticed even when there are no
// rows.
MYSQL_ROW RowReader::next() {
    if (failed_ || result_ == nullptr) return nullptr;
    if (!countChecked_ && !checkColumnCount()) {
        failed_ = true;
        return nullptr;
    }
    MYSQL_ROW row = mysql_fetch_row(result_);
    if (row == nullptr) return nullptr;
    if (!checkRow(row)) {
        failed_ = true;
        return nullptr;
    }
    return row;
}

// Accepts what strtod reads in full, apart from trailing spaces or tabs: "12 " passes, "12x" and
// "" do not. The finite test refuses "nan" and "inf", and the FLT_MAX bound refuses "1e39", which
// a double holds but a float cannot.
bool isNumberText(const char* text) {
    if (text == nullptr) return false;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    return std::isfinite(value) && std::fabs(value) <= static_cast<double>(FLT_MAX);
}

int colInt(MYSQL_ROW row, int column) {
    if (!present(row, column)) return 0;
    // Parsing stops at the first character that is not a digit, so "3.7" gives 3. Values beyond
    // int are clamped instead of wrapping: "3000000000" gives 2147483647.
    long long value = std::strtoll(row[column], nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

double colDouble(MYSQL_ROW row, int column) { return present(row, column) ? std::strtod(row[column], nullptr) : 0.0; }

float colFloat(MYSQL_ROW row, int column) {
    // Out of float range would be undefined when narrowed; a checked column never is.
    double value = colDouble(row, column);
    // NaN has to be caught first, since it compares false with both limits and would otherwise
    // reach the cast.
    if (std::isnan(value)) return 0.0f;
    if (value > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (value < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(value);
}

// Copies at most size - 1 bytes and terminates the field: 10 bytes into a field of 8 keep the
// first 7. The source need not be NUL-terminated, and null text gives an empty field. Size 0
// returns early because size - 1 would wrap around.
void copyText(char* field, size_t size, const char* text, size_t length) {
    if (size == 0) return;
    size_t n = text == nullptr ? 0 : (length < size - 1 ? length : size - 1);
    if (n > 0) std::memcpy(field, text, n);
    field[n] = '\0';
}

void colText(char* field, size_t size, MYSQL_ROW row, int column) {
    const char* text = present(row, column) ? row[column] : nullptr;
    copyText(field, size, text, text != nullptr ? std::strlen(text) : 0);
}

void resetSimulatorState() {
    currentSimulatorType.store(0);
    familyFlag.store(false);
}

// Only the pointer is stored, so the string must outlive its use by every later connection. Null
// restores the look-up by type. resetSimulatorState leaves the override in place.
void setDatabaseOverride(const char* database) { databaseOverride.store(database); }

}  // namespace dbdetail

// Returns null for a type without a row, such as 1.
const char* db_getDatabaseName(int type) {
    for (const SimulatorTypeRow& row : SIMULATOR_TYPES) {
        if (row.type == type) return row.database;
    }
    return nullptr;
}

// A simulatorType of 0 asks for the process-wide current type, and the type found is written back
// so the caller can see which one was used. A nonzero type is taken as given, without a check
// against the table. The strings in params are borrowed, not owned.
int db_getConnectionParameters(DbConnectionParams* params) {
    if (params == nullptr) {
        CS_ARGCHECK_TRACE(kDbConnectionSource);
        return -1;
    }
    int type = params->simulatorType;
    if (type == 0) {
        type = currentSimulatorType.load();
        if (type == 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kDbConnectionSource) << "Simulator platform type missing.. DB access Denied";
            return -1;
        }
        params->simulatorType = type;
    }
    if (!fillSettings(params)) return -1;
    params->database = databaseOf(type);
    return 0;
}

bool db_testDatabase(int type) { return probe(type); }

std::string db_lastProbeError() {
    std::lock_guard<std::mutex> lock(probeErrorMutex);
    return lastProbeError;
}

int db_findAvailableSimulatorType() {
    // Each failed probe can take up to the connect time-out, so with an unreachable server the
    // whole search may last many times that long.
    for (const SimulatorTypeRow& row : SIMULATOR_TYPES) {
        if (probe(row.type)) return row.type;
    }
    return 0;
}

int db_engineKindToIdMask(int engineKind) {
    switch (engineKind) {
        case 1: return 0xFF;
        case 2: return 0x1FF;
        // Kind 4 has no case of its own and gets 0, as unknown kinds do.
        case 3: return 0x2FF;
        case 5: return 0x3FF;
        case 6: return 0x4FF;
        default: return 0;
    }
}

int db_setSimulatorType(int* outType, unsigned int type) {
    int current = currentSimulatorType.load();
    // With 17 selected and the family flag clear, a request for another type is ignored but still
    // returns 0. *outType is not written then, so callers should initialise it.
    if (!familyFlag.load() && current == 17 && type != 17) return 0;
    int result = static_cast<int>(type);
    if (type >= 2 && type <= 17) {
        if (type == 3 || type == 9) {
            familyFlag.store(true);
        } else {
            familyFlag.store(false);
            // Asking for 17 does not displace a type already selected: with 5 current, the result
            // is 5. With nothing selected yet, it is 17.
            if (type == 17 && current != 0) result = current;
        }
    }
    // With an outType the result is only handed back and the current type stays as it was,
    // although the family flag above has already been updated.
    if (outType != nullptr) {
        *outType = result;
    } else {
        currentSimulatorType.store(result);
    }
    return 0;
}

int db_getCurrentSimulatorType() { return currentSimulatorType.load(); }

bool db_getFamilyFlag() { return familyFlag.load(); }

bool db_getSimulatorTypes(std::vector<SimulatorTypeRecord>* list, bool all) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kDbConnectionSource);
        return false;
    }
    DbConnectionParams params{};
    if (db_getConnectionParameters(&params) != 0) return false;
    dbdetail::Connection connection;
    if (!connection.init()) {
        CS_ARGCHECK_TRACE(kDbConnectionSource);
        return false;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbConnectionSource) << connection.error();
        return false;
    }
    if (!connection.query(dbdetail::format("CALL SIMULATOR_TYPE(%d)", all ? 1 : 0))) return false;
    // Rows are streamed from the server instead of being buffered, so they must be read or drained
    // before the connection can run another statement.
    MYSQL_RES* result = mysql_use_result(connection.handle());
    if (result == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbConnectionSource) << connection.error();
        return false;
    }
    dbdetail::RowReader rows(kDbConnectionSource, {"SIMULATOR_TYPE", "nn..n"}, result);
    MYSQL_ROW row;
    while ((row = rows.next()) != nullptr) {
        SimulatorTypeRecord record;
        convertSimulatorTypeRow(row, &record);
        // Records are appended without clearing the list. If a later row is refused, the function
        // returns false but the records before it remain in the list.
        list->push_back(record);
    }
    connection.drain(result);
    return !rows.failed();
}

bool db_getDefaultSimulatorType(SimulatorTypeRecord* out) {
    std::vector<SimulatorTypeRecord> list;
    // The default is simply the first row the procedure returns when called with 0, so its row
    // order decides.
    if (out == nullptr || !db_getSimulatorTypes(&list, false) || list.empty()) return false;
    *out = list.front();
    return true;
}

bool db_getSimulatorTypeRecord(int engineKind, SimulatorTypeRecord* out) {
    std::vector<SimulatorTypeRecord> list;
    if (out == nullptr || !db_getSimulatorTypes(&list, true)) return false;
    for (const SimulatorTypeRecord& record : list) {
        // The first record with this engine kind wins. Its position depends on the order in which
        // the procedure returns the rows.
        if (record.engineKind == engineKind) {
            *out = record;
            return true;
        }
    }
    return false;
}

bool db_initLogActivity(int simulatorType) {
    DbConnectionParams params{};
    params.simulatorType = simulatorType;
    if (db_getConnectionParameters(&params) != 0) return false;
    dbdetail::Connection connection;
    if (!connection.init()) {
        CS_ARGCHECK_TRACE(kDbConnectionSource);
        return false;
    }
    if (!connection.connect(params)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbConnectionSource) << connection.error();
        return false;
    }
    if (!connection.query("CALL api_LOG_ACTIVITY_INITIALIZE()")) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDbConnectionSource) << connection.error();
        return false;
    }
    // The procedure's results are not looked at, but they still have to be read to the end. When
    // there is no result set, mysql_store_result returns null, which drain accepts.
    connection.drain(mysql_store_result(connection.handle()));
    return true;
}
